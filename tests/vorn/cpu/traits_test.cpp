// CPU type traits, row conversions, feature queries, scalar accessors and
// the extra-buffer-type hooks.

#include "cpu-test.h"
#include "vorn-cpu/cpu-impl.h"
#include "backend-impl.h"

#include <limits>

using namespace cpu_test;

// Checks which type each row's dot product takes as its second operand and how many rows the
// kernel handles at once. Q4_0 is the mixed case here, since its rows are multiplied against Q8_0
// rows, so callers must convert to vec_dot_type first.
TEST(CpuTraits, PlainTypesAndRemovedCodes) {
    const vorn_type_traits_cpu * f32 = vorn_get_type_traits_cpu(VORN_TYPE_F32);
    EXPECT_EQ(f32->vec_dot_type, VORN_TYPE_F32);
    EXPECT_EQ(f32->nrows, 1);
    EXPECT_NE(f32->vec_dot, nullptr);
    EXPECT_EQ(vorn_get_type_traits_cpu(VORN_TYPE_F16)->vec_dot_type, VORN_TYPE_F16);
    EXPECT_EQ(vorn_get_type_traits_cpu(VORN_TYPE_BF16)->vec_dot_type, VORN_TYPE_BF16);
    EXPECT_EQ(vorn_get_type_traits_cpu(VORN_TYPE_Q4_0)->vec_dot_type, VORN_TYPE_Q8_0);
    // the two-row tile only where the table holds the Arm forms
    EXPECT_EQ(vorn_get_type_traits_cpu(VORN_TYPE_Q4_0)->nrows, VORN_ISA_ARM_QDOT ? 2 : 1);
    EXPECT_EQ(vorn_get_type_traits_cpu(VORN_TYPE_Q8_1)->vec_dot_type, VORN_TYPE_Q8_1);
    EXPECT_NE(vorn_get_type_traits_cpu(VORN_TYPE_I32)->from_float, nullptr);
    EXPECT_EQ(vorn_get_type_traits_cpu(VORN_TYPE_I32)->vec_dot, nullptr);
    // These codes must still yield a readable entry, because the returned pointer is dereferenced
    // without a null test. nrows is 0 here, not 1, and both function pointers are null, so a
    // caller has to test them before calling.
    for (int removed : {4, 5, 31, 32, 33, 36, 37, 38}) {
        const vorn_type_traits_cpu * t = vorn_get_type_traits_cpu((vorn_type) removed);
        EXPECT_EQ(t->from_float, nullptr);
        EXPECT_EQ(t->vec_dot, nullptr);
        EXPECT_EQ(t->vec_dot_type, VORN_TYPE_F32);
        EXPECT_EQ(t->nrows, 0);
    }
}

TEST(CpuTraits, RowConversionsMatchTheScalarRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // long enough for the vector paths, with NaNs, ties, overflow and subnormals among them
    std::vector<float> x = {1.0f, -2.7f, 3.9e9f, -3.9e9f, nan, -nan, 65520.0f, 65519.0f,
                            ldexpf(1.0f, -25), nextafterf(ldexpf(1.0f, -25), 1.0f), 1.0f + ldexpf(1.0f, -8),
                            1.0f + 3 * ldexpf(1.0f, -8), -0.0f, 1e-40f, 0.1f, 7.0f, 2.5e-8f};
    // The 17 values leave one element over after blocks of 4, 8 or 16, so a vector loop and its
    // scalar tail both run. The index checks below depend on the order of this list.
    const int n = (int) x.size();
    std::vector<vorn_fp16_t> h(n);
    std::vector<vorn_bf16_t> b(n);
    std::vector<int32_t> i32(n);
    std::vector<float> back(n);
    vorn_cpu_fp32_to_fp16(x.data(), h.data(), n);
    vorn_cpu_fp32_to_bf16(x.data(), b.data(), n);
    vorn_cpu_fp32_to_i32(x.data(), i32.data(), n);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(h[i], vorn_fp32_to_fp16(x[i])) << i;
        EXPECT_EQ(b[i].bits, vorn_fp32_to_bf16(x[i]).bits) << i;
        EXPECT_EQ(i32[i], vorn_f32_to_i32_sat(x[i])) << i;
    }
    // Entries 4 to 9 follow the list above. 65520 lies halfway between 65504, the largest half,
    // and 65536, so it rounds to infinity, while 65519 falls back to 0x7BFF. Likewise 2^-25 is
    // halfway to the smallest subnormal and goes to the even zero, and the next float up becomes
    // 1.
    EXPECT_EQ(h[4], 0x7E00);
    EXPECT_EQ(h[5], 0xFE00);
    EXPECT_EQ(h[6], 0x7C00);
    EXPECT_EQ(h[7], 0x7BFF);
    EXPECT_EQ(h[8], 0x0000);
    EXPECT_EQ(h[9], 0x0001);
    EXPECT_EQ(b[10].bits, 0x3F80);  // a tie stays on the even value
    // 1 + 3 * 2^-8 is one and a half bfloat steps above 1, a tie between 0x3F81 and 0x3F82, so
    // here the even neighbour is the upper one.
    EXPECT_EQ(b[11].bits, 0x3F82);
    // Float to integer drops the fraction towards zero, clamps at the int32 limits and maps NaN to
    // 0.
    EXPECT_EQ(i32[1], -2);
    EXPECT_EQ(i32[2], 2147483647);
    EXPECT_EQ(i32[4], 0);

    vorn_cpu_fp16_to_fp32(h.data(), back.data(), n);
    // Bit patterns are compared because NaN never equals itself and -0 equals +0 as floats, so a
    // plain comparison would fail on the first and miss the second.
    for (int i = 0; i < n; i++) EXPECT_EQ(bits(back[i]), bits(vorn_fp16_to_fp32(h[i]))) << i;
    vorn_cpu_bf16_to_fp32(b.data(), back.data(), n);
    for (int i = 0; i < n; i++) EXPECT_EQ(bits(back[i]), bits(b[i].bits ? vorn_bf16_to_fp32(b[i]) : 0.0f)) << i;

    // n = 0 writes nothing
    vorn_fp16_t untouched = 0x1234;
    vorn_cpu_fp32_to_fp16(x.data(), &untouched, 0);
    EXPECT_EQ(untouched, 0x1234);
}

// The row widening the kernels use in place of the portable one (the fused
// attention widens a value row per key with it) gives its bits for every
// half, NaN payloads and subnormals included.
TEST(CpuConversions, HalfRowWideningIsThePortableWideningForEveryHalf) {
    std::vector<vorn_fp16_t> h(65536);
    // The index doubles as the bit pattern, so 65536 entries cover each possible half once. The
    // counter is a size_t because a 16-bit one would wrap and never end the loop.
    for (size_t i = 0; i < h.size(); i++) h[i] = (vorn_fp16_t) i;
    std::vector<float> got(h.size()), want(h.size());
    vorn_cpu_fp16_to_fp32(h.data(), got.data(), (int64_t) h.size());
    vorn_fp16_to_fp32_row(h.data(), want.data(), (int64_t) h.size());
    for (size_t i = 0; i < h.size(); i++) ASSERT_EQ(bits(got[i]), bits(want[i])) << std::hex << i;
}

// The expected answers are fixed by the target of the build, so a machine or build flags without
// these features fail here. The checks after the #endif hold for both targets.
TEST(CpuFeatures, AnswerForTheBuild) {
#if defined(__aarch64__)
    EXPECT_EQ(vorn_cpu_has_neon(), 1);
    EXPECT_EQ(vorn_cpu_has_arm_fma(), 1);
    EXPECT_EQ(vorn_cpu_has_fp16_va(), 1);
    EXPECT_EQ(vorn_cpu_has_dotprod(), 1);
    EXPECT_EQ(vorn_cpu_has_matmul_int8(), 1);
    EXPECT_EQ(vorn_cpu_has_avx2(), 0);
#else
    EXPECT_EQ(vorn_cpu_has_avx2(), 1);
    EXPECT_EQ(vorn_cpu_has_fma(), 1);
    EXPECT_EQ(vorn_cpu_has_f16c(), 1);
    EXPECT_EQ(vorn_cpu_has_neon(), 0);  // NEON here is a translation, not the hardware
    EXPECT_EQ(vorn_cpu_has_fp16_va(), 0);
    EXPECT_EQ(vorn_cpu_has_dotprod(), 0);
#endif
    EXPECT_EQ(vorn_cpu_has_sve(), 0);
    EXPECT_EQ(vorn_cpu_get_sve_cnt(), 0);
    EXPECT_EQ(vorn_cpu_has_riscv_v(), 0);
    EXPECT_EQ(vorn_cpu_has_kerntiles(), 0);
}

TEST(ScalarAccess, ConversionsPerType) {
    context_ptr ctx = make_context();
    vorn_tensor * i = vorn_new_i32(ctx.get(), 7);
    EXPECT_EQ(i->type, VORN_TYPE_I32);
    EXPECT_EQ(vorn_get_i32_1d(i, 0), 7);
    vorn_tensor * f = vorn_new_f32(ctx.get(), 0.5f);
    EXPECT_EQ(vorn_get_f32_1d(f, 0), 0.5f);

    vorn_tensor * i8 = tensor(ctx.get(), VORN_TYPE_I8, 5, 3);
    // Setting an integer wraps to the low byte, 300 - 256 = 44, whereas the float setter below
    // truncates towards zero, so -2.7 becomes -2.
    vorn_set_i32(i8, 300);
    for (int k = 0; k < 15; k++) EXPECT_EQ(vorn_get_i32_1d(i8, k), 44);
    vorn_set_f32(i8, -2.7f);
    EXPECT_EQ(vorn_get_i32_1d(i8, 14), -2);

    vorn_tensor * h = tensor(ctx.get(), VORN_TYPE_F16, 4);
    vorn_set_i32(h, 300);
    EXPECT_EQ(((vorn_fp16_t *) h->data)[3], vorn_fp32_to_fp16(300.0f));

    vorn_tensor * i32 = tensor(ctx.get(), VORN_TYPE_I32, 3);
    vorn_set_f32(i32, -2.7f);
    EXPECT_EQ(vorn_get_i32_1d(i32, 2), -2);
    vorn_set_f32(i32, 3.0e10f);
    EXPECT_EQ(vorn_get_i32_1d(i32, 0), 2147483647);
    vorn_set_f32(i32, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(vorn_get_i32_1d(i32, 1), 0);
    // 2^24 + 1 has no single-precision value, so reading the integer back as a float rounds the
    // tie to the even 2^24.
    vorn_set_i32_1d(i32, 1, 16777217);
    EXPECT_EQ(vorn_get_f32_1d(i32, 1), 16777216.0f);

    vorn_tensor * f32 = tensor(ctx.get(), VORN_TYPE_F32, 2);
    vorn_set_f32_1d(f32, 0, 2.9f);
    vorn_set_f32_1d(f32, 1, -2.9f);
    EXPECT_EQ(vorn_get_i32_1d(f32, 0), 2);
    EXPECT_EQ(vorn_get_i32_1d(f32, 1), -2);

    vorn_tensor * bf = tensor(ctx.get(), VORN_TYPE_BF16, 1);
    vorn_set_f32_1d(bf, 0, 1.00390625f);
    EXPECT_EQ(((vorn_bf16_t *) bf->data)[0].bits, 0x3F80);

    vorn_tensor * none = tensor(ctx.get(), VORN_TYPE_F32, 3, 0);
    vorn_set_f32(none, 1.0f);  // nothing to write
}

TEST(ScalarAccess, ViewsAreAddressedThroughCoordinates) {
    context_ptr ctx = make_context();
    vorn_tensor * base = tensor(ctx.get(), VORN_TYPE_F32, 3, 4);
    for (int k = 0; k < 12; k++) vorn_set_f32_1d(base, k, (float) k);
    vorn_tensor * t = vorn_transpose(ctx.get(), base);  // {4, 3}
    EXPECT_EQ(vorn_get_f32_1d(t, 1), 3.0f);  // element (1, 0) of the view is base (0, 1)
    // The flat index is split by the view's own shape: 5 % 4 = 1 and 5 / 4 = 1. Used directly as a
    // storage offset, 5 would hit base (2, 1) instead.
    vorn_set_i32_1d(t, 5, 99);                // (1, 1) -> base (1, 1)
    EXPECT_EQ(vorn_get_f32_nd(base, 1, 1, 0, 0), 99.0f);

    // a fill over a transposed view reaches every element and nothing else
    vorn_tensor * big = tensor(ctx.get(), VORN_TYPE_F32, 6, 4);
    vorn_set_f32(big, 0.0f);
    // The window is three columns wide but keeps the six-column row stride, so a fill that ran
    // straight through memory would spill into columns 3 to 5.
    vorn_tensor * window = vorn_view_2d(ctx.get(), big, 3, 4, big->nb[1], 0);
    vorn_set_f32(vorn_transpose(ctx.get(), window), 1.0f);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 6; c++)
            EXPECT_EQ(vorn_get_f32_nd(big, c, r, 0, 0), c < 3 ? 1.0f : 0.0f) << c << "," << r;
}

TEST(ScalarAccessDeath, Refusals) {
    context_ptr ctx = make_context();
    vorn_tensor * q = tensor(ctx.get(), VORN_TYPE_Q4_0, 32);
    // Each death statement runs in a child process, so the abort leaves this test's tensors usable
    // for the checks that follow.
    EXPECT_DEATH(vorn_set_f32(q, 1.0f), "fatal error");
    EXPECT_DEATH(vorn_get_i32_nd(q, 0, 0, 0, 0), "fatal error");
    context_ptr noalloc = make_context(1024 * 1024, true);
    EXPECT_DEATH(vorn_new_i32(noalloc.get(), 1), "!vorn_get_no_alloc\\(ctx\\)");
    // a one-column tensor whose elements are spaced wider is fine for floats, not for ints
    vorn_tensor * base = tensor(ctx.get(), VORN_TYPE_F32, 2, 3);
    vorn_tensor * col = vorn_view_tensor(ctx.get(), base);
    // With a single column nb[0] is never stepped over, so the strides describe three adjacent
    // floats, 3 * 4 = 12 bytes. Flat index 1 therefore sits at byte 4. The integer getter insists
    // on nb[0] being 4 and aborts.
    col->ne[0] = 1;
    col->nb[0] = 8;
    col->nb[1] = 4;
    col->nb[2] = col->nb[3] = 12;
    vorn_set_f32_1d(col, 1, 5.0f);
    EXPECT_EQ(vorn_get_f32_1d(col, 1), 5.0f);
    EXPECT_DEATH(vorn_get_i32_1d(col, 1), "tensor->nb\\[0\\] == sizeof\\(float\\)");
}

// ---------------------------------------------------------------- extra buffer types

namespace {

// Returning false hands the node back to the ordinary path. work_size answers the planner and
// compute_forward answers the run, so both must claim the same nodes or a kernel would run with a
// buffer sized for another.
struct marker_traits : vorn::cpu::tensor_traits {
    bool work_size(int, const vorn_tensor * op, size_t & size) override {
        if (op->op != VORN_OP_MUL_MAT) return false;
        size = 12345;
        return true;
    }
    bool compute_forward(vorn_compute_params * params, vorn_tensor * op) override {
        if (op->op != VORN_OP_MUL_MAT) return false;
        // Every thread gets this call and must report the node as handled, but only thread 0
        // writes, so the fill is not done twice at once.
        if (params->ith == 0) vorn_set_f32(op, 42.0f);
        return true;
    }
};

struct marker_buft : vorn::cpu::extra_buffer_type {
    marker_traits traits;
    bool supports_op(vorn_backend_device *, const vorn_tensor *) override { return true; }
    // The returned pointer refers to a member of this object, so the object has to outlive any
    // graph run that uses it. The first test covers nodes that have no source.
    vorn::cpu::tensor_traits * get_tensor_traits(const vorn_tensor * op) override {
        // claims the products whose weights carry its mark
        return op->src[0] && op->src[0]->extra == this ? &traits : nullptr;
    }
};

} // namespace

TEST(ExtraBufferTypes, HooksClaimOnlyTheirNodes) {
    marker_buft ctx_obj;
    vorn_backend_buffer_type without_context = {};
    vorn_backend_buffer_type with_context = {};
    with_context.context = &ctx_obj;
    // This is a reference to the shared list itself, and it will hold pointers to locals. The
    // checks before the pops are all EXPECT, since a failing ASSERT would return early and leave
    // dangling entries behind.
    auto & list = vorn_backend_cpu_get_extra_buffer_types();
    list.push_back(&without_context);  // skipped by both hooks
    list.push_back(&with_context);

    context_ptr ctx = make_context();
    vorn_tensor * w = tensor(ctx.get(), VORN_TYPE_F32, 8, 4);
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 8, 2);
    fill(w, 1);
    fill(x, 2);
    w->extra = &ctx_obj;
    vorn_tensor * claimed = vorn_mul_mat(ctx.get(), w, x);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, claimed);
    vorn_cplan p = vorn_graph_plan(g, 2, nullptr);
    // The hook's size is taken as given and 64 bytes for each of the 2 threads are added: 12345 +
    // 128 = 12473.
    EXPECT_EQ(p.work_size, 12345u + 64 * 2);
    std::vector<uint8_t> work(p.work_size);
    p.work_data = work.data();
    EXPECT_EQ(vorn_graph_compute(g, &p), VORN_STATUS_SUCCESS);
    // Index 7 is the last of the 4 x 2 results, and 42 can only come from the hook's fill.
    EXPECT_EQ(vorn_get_f32_1d(claimed, 7), 42.0f);

    w->extra = nullptr;  // plain weights: the planner's table and the kernel
    vorn_tensor * plain = vorn_mul_mat(ctx.get(), w, x);
    EXPECT_EQ(compute(ctx.get(), plain, 2), VORN_STATUS_SUCCESS);
    double want = 0;
    // Element (1, 0) of the product is row 1 of w times row 0 of x, summed over the 8 shared
    // columns.
    for (int k = 0; k < 8; k++) want += get(w, k, 1) * get(x, k, 0);
    EXPECT_NEAR(get(plain, 1, 0), want, 1e-5);

    // Removes the two entries pushed above, before the objects they point to go out of scope.
    list.pop_back();
    list.pop_back();
}
