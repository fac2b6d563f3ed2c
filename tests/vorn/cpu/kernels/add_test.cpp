// The addition family: ADD's dispatch, ADD_ID, ADD1 of every scalar pairing
// and ACC into strided windows, against double references.

#include "kernel-test.h"

using namespace kernel_test;

// Each extent of b divides the matching extent of a, so the reference wraps b's indices with a
// modulo: in the second case b has extent 1 along i0, and all 19 values of a row take the same
// addend.
TEST(AddKernel, PlainTypesBroadcastTheSecondOperand) {
    const struct { vorn_type type; std::vector<int64_t> a, b; } cases[] = {
        {VORN_TYPE_F32, {7, 5, 3, 2}, {7, 1, 3, 1}},
        {VORN_TYPE_F32, {19, 5, 3, 1}, {1, 5, 1, 1}},  // one value a row, as a bias over a channel's positions
        {VORN_TYPE_F16, {9, 4, 1, 1}, {9, 4, 1, 1}},
        {VORN_TYPE_BF16, {5, 3, 2, 1}, {1, 3, 1, 1}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vorn_type_name(c.type));
        std::vector<double> want;
        // The builder fills want as a side effect, because the operands it reads live in ctx.
        // Clearing want first keeps it to a single set of values if the builder is called again.
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, c.type, c.a[0], c.a[1], c.a[2], c.a[3]), 1);
            vorn_tensor * b = fill(tensor(ctx, c.type, c.b[0], c.b[1], c.b[2], c.b[3]), 2);
            want.clear();
            for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // The sum is made in float, not double, and then passed through the 16-bit format
                // where a has one. This repeats the rounding steps expected of the kernel, which
                // the zero tolerance below depends on.
                const float s = (float) get(a, i0, i1, i2, i3) + (float) get(b, i0 % c.b[0], i1 % c.b[1], i2 % c.b[2], i3 % c.b[3]);
                want.push_back(c.type == VORN_TYPE_F16 ? vorn_fp16_to_fp32(vorn_fp32_to_fp16(s))
                             : c.type == VORN_TYPE_BF16 ? vorn_bf16_to_fp32(vorn_fp32_to_bf16(s)) : s);
            });
            return vorn_add(ctx, a, b);
        });
        expect_near(got, want, 0.0);
    }
}

TEST(AddKernel, AddIdPicksRowsByIndex) {
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 6, 4, 3), 1);
        vorn_tensor * b = fill(tensor(ctx, VORN_TYPE_F32, 6, 5), 2);
        vorn_tensor * ids = tensor(ctx, VORN_TYPE_I32, 4, 3);
        // The modulo keeps each index within b's 5 rows. For i1 = 0 the picks are 0, 3, 1, 4 and
        // for i1 = 1 they are 1, 4, 2, 0, so no column is in plain ascending order and a kernel
        // that ignored ids would fail.
        for_each(ids, [&](int64_t i0, int64_t i1, int64_t, int64_t) { set(ids, (double) ((i0 * 3 + i1) % 5), i0, i1); });
        want.clear();
        for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            want.push_back((float) get(a, i0, i1, i2) + (float) get(b, i0, (int64_t) get(ids, i1, i2)));
        });
        return vorn_add_id(ctx, a, b, ids);
    });
    expect_near(got, want, 0.0);
}

TEST(AddKernel, Add1OfEveryScalarPairing) {
    // The result takes the tensor's type t, so the reference rounds to t even when the scalar is
    // F32.
    const struct { vorn_type t, s; } cases[] = {
        {VORN_TYPE_F32, VORN_TYPE_F32}, {VORN_TYPE_F16, VORN_TYPE_F16}, {VORN_TYPE_F16, VORN_TYPE_F32},
        {VORN_TYPE_BF16, VORN_TYPE_BF16}, {VORN_TYPE_BF16, VORN_TYPE_F32},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(c.t)) + " + " + vorn_type_name(c.s));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, c.t, 19, 3, 2), 4, 50);
            // 1.25 is exact in F32, F16 and BF16, so storing the scalar loses nothing and one
            // reference serves both scalar types.
            vorn_tensor * s = tensor(ctx, c.s, 1);
            set(s, 1.25, 0);
            want.clear();
            for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                const float v = (float) get(a, i0, i1, i2) + 1.25f;
                want.push_back(c.t == VORN_TYPE_F16 ? vorn_fp16_to_fp32(vorn_fp32_to_fp16(v))
                             : c.t == VORN_TYPE_BF16 ? vorn_bf16_to_fp32(vorn_fp32_to_bf16(v)) : v);
            });
            return vorn_add1(ctx, a, s);
        });
        expect_near(got, want, 0.0);
    }
    // 2^11 + 1 is a tie in half precision and rounds back to 2^11
    context_ptr ctx = make_context();
    // Half-precision values from 2048 to 4096 are 2 apart, so 2049 lies midway between 2048 and
    // 2050, and ties go to the even significand.
    vorn_tensor * a = values(ctx.get(), VORN_TYPE_F16, {2048});
    vorn_tensor * s = values(ctx.get(), VORN_TYPE_F32, {1.0});
    vorn_tensor * out = vorn_add1(ctx.get(), a, s);
    // A fatal assertion, so that out is not read after a failed compute.
    ASSERT_EQ(compute(ctx.get(), out, 1), VORN_STATUS_SUCCESS);
    EXPECT_EQ(get(out, 0), 2048.0);
}

TEST(AddKernel, AccAddsIntoAWindowInPlaceOrOnACopy) {
    for (bool inplace : {false, true}) {
        SCOPED_TRACE(inplace ? "in place" : "copy");
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 10, 6, 2), 1);
            vorn_tensor * b = fill(tensor(ctx, VORN_TYPE_F32, 3, 4, 2), 2);
            // The window starts at column 5 of row 2. With b of 3 x 4 x 2 it covers columns 5 to 7
            // and rows 2 to 5 in both planes, using a's strides rather than b's own.
            const size_t nb1 = a->nb[1], nb2 = a->nb[2], offset = 2 * a->nb[1] + 5 * sizeof(float);
            // Starting from all of a also checks that elements outside the window stay unchanged.
            // The copy is taken before the op is created, since the in-place form writes over a.
            want = elements(a);
            for_each(b, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                // Bytes become a float index. With 40-byte rows and 240-byte planes the last
                // element gives (100 + 8 + 120 + 240) / 4 = 117, which is column 7, row 5, plane
                // 1.
                const size_t flat = (offset + i0 * 4 + i1 * nb1 + i2 * nb2) / 4;
                want[flat] = (float) want[flat] + (float) get(b, i0, i1, i2);
            });
            return inplace ? vorn_acc_inplace(ctx, a, b, nb1, nb2, a->nb[3], offset)
                           : vorn_acc(ctx, a, b, nb1, nb2, a->nb[3], offset);
        });
        expect_near(got, want, 0.0);
    }
}

// EXPECT_DEATH runs its statement in a child process, so an abort there leaves the test running,
// and the pattern is matched against the child's stderr.
TEST(AddKernelDeathTest, UnsupportedTypesAndWindowsStop) {
    // quantised rows need a row dequantiser and a CPU quantiser
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_add(ctx, tensor(ctx, VORN_TYPE_IQ2_XXS, 256), tensor(ctx, VORN_TYPE_F32, 256));
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_add1(ctx, tensor(ctx, VORN_TYPE_Q8_1, 32), tensor(ctx, VORN_TYPE_F32, 1));
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_add(ctx, tensor(ctx, VORN_TYPE_I32, 4), tensor(ctx, VORN_TYPE_I32, 4));
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The second operand has one row against two, a shape that plain types broadcast but the
        // quantised path refuses.
        return vorn_add(ctx, tensor(ctx, VORN_TYPE_Q4_0, 32, 2), tensor(ctx, VORN_TYPE_F32, 32));
    }), assert_re("vorn_are_same_shape(src0, src1) && vorn_are_same_shape(src0, dst)"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // b has rows 0 and 1, so index 2 is the first one out of range.
        vorn_tensor * ids = values(ctx, VORN_TYPE_I32, {0, 2});
        return vorn_add_id(ctx, tensor(ctx, VORN_TYPE_F32, 4, 2), tensor(ctx, VORN_TYPE_F32, 4, 2), ids);
    }), assert_re("i11 >= 0 && i11 < ne11"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The indices are valid here, leaving the F16 type as the reason to stop.
        return vorn_add_id(ctx, tensor(ctx, VORN_TYPE_F16, 4, 2), tensor(ctx, VORN_TYPE_F32, 4, 2),
                           values(ctx, VORN_TYPE_I32, {0, 1}));
    }), "unsupported type for vorn_compute_forward_add_id: f16");
    // the last element would start inside dst but end past it
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 8);
        // Two floats from byte 28 reach byte 36, while a holds 8 * 4 = 32 bytes.
        return vorn_acc(ctx, a, tensor(ctx, VORN_TYPE_F32, 2), 32, 32, 32, 28);
    }), "VORN_ASSERT\\(offset \\+ \\(ne10 == 0");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 8);
        // The node is built directly with -8 in the offset slot, so the negative value reaches the
        // kernel's own check.
        return node(ctx, VORN_OP_ACC, VORN_TYPE_F32, {8}, {a, tensor(ctx, VORN_TYPE_F32, 2)}, {32, 32, 32, -8, 0});
    }), assert_re("offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0"));
}
