// REPEAT, REPEAT_BACK and CONCAT against index-arithmetic references.

#include "kernel-test.h"

using namespace kernel_test;

// The source and destination have the same type in each case. Values are copied without
// arithmetic, which is why the comparison allows no tolerance.
TEST(RepeatKernel, TilesEveryDimension) {
    // Each extent of b is a whole multiple of the one in a. The last case repeats along dimension
    // 2 alone, the second along all but dimension 2.
    const struct { vorn_type type; std::vector<int64_t> a, b; } cases[] = {
        {VORN_TYPE_F32, {2, 1, 1, 1}, {4, 3, 1, 1}},
        {VORN_TYPE_F16, {3, 2, 2, 1}, {6, 4, 2, 3}},
        {VORN_TYPE_I32, {1, 1, 1, 1}, {5, 2, 1, 1}},
        {VORN_TYPE_BF16, {5, 3, 1, 2}, {5, 3, 2, 2}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vorn_type_name(c.type));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, c.type, c.a[0], c.a[1], c.a[2], c.a[3]), 3, 100);
            // b supplies the target shape and is left unfilled; its contents play no part in the
            // expected values.
            vorn_tensor * b = tensor(ctx, c.type, c.b[0], c.b[1], c.b[2], c.b[3]);
            want.clear();
            for_each(b, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // The modulo folds a destination index back into the source. When rows of 2 become
                // rows of 4 and one row becomes 3, element (3, 2) reads element (1, 0).
                want.push_back(get(a, i0 % c.a[0], i1 % c.a[1], i2 % c.a[2], i3 % c.a[3]));
            });
            return vorn_repeat(ctx, a, b);
        });
        expect_near(got, want, 0.0);
    }
}

// Each destination element collects 2 x 2 x 3 x 1 = 12 source values, so the 144 values of a
// shrink to 12.
TEST(RepeatKernel, RepeatBackSumsTheTiles) {
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 6, 4, 3, 2), 2);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 3, 2, 1, 2);
        // Assigned inside the builder and not before it, since the loop below accumulates and must
        // start from zeros on each build.
        want.assign(12, 0.0);
        for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            (void) i2;
            // The flat index of the destination element. i2 drops out because the destination has
            // extent 1 there. Source element (4, 3, 2, 1) goes to ((1 * 2 + 1) * 3 + 1) = 10.
            want[((i3 % 2) * 2 + i1 % 2) * 3 + i0 % 3] += get(a, i0, i1, i2, i3);
        });
        return vorn_repeat_back(ctx, a, b);
    });
    // Unlike the tiling test this one adds values, so single-precision rounding needs a small
    // tolerance.
    expect_near(got, want, 1e-6);
}

TEST(ConcatKernel, JoinsAlongEachDimension) {
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_I8}) {
        for (int dim = 0; dim < 4; dim++) {
            SCOPED_TRACE(std::string(vorn_type_name(type)) + " dim " + std::to_string(dim));
            int64_t na[4] = {3, 2, 2, 2}, nb[4] = {3, 2, 2, 2};
            // The sources may differ in extent along the joined dimension alone. b gets 1, 2, 3 or
            // 4 there, so the joined extents are 4, 4, 5 and 6.
            nb[dim] = dim + 1;
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = fill(tensor(ctx, type, na[0], na[1], na[2], na[3]), 1, 100);
                vorn_tensor * b = fill(tensor(ctx, type, nb[0], nb[1], nb[2], nb[3]), 2, 100);
                // Replaces the filled values by small integers built from the coordinates, which
                // I8 stores exactly. They run from 0 to 22 in a and down to -54 in b, so apart
                // from 0 the sign tells which source a value came from.
                if (type == VORN_TYPE_I8) {
                    for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(a, (double) (i0 + 4 * i1 + 16 * i2), i0, i1, i2, i3); });
                    for_each(b, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set(b, (double) -(i0 + 4 * i1 + 16 * i3), i0, i1, i2, i3); });
                }
                vorn_tensor * out = vorn_concat(ctx, a, b, dim);
                want.clear();
                // The result has not been computed at this point; the loop uses its extents alone
                // and reads the values from a and b.
                for_each(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    int64_t i[4] = {i0, i1, i2, i3};
                    if (i[dim] < na[dim]) {
                        want.push_back(get(a, i0, i1, i2, i3));
                    } else {
                        // Makes the index relative to b. Along dimension 2 a has 2 planes, so
                        // output plane 4 reads plane 2 of b.
                        i[dim] -= na[dim];
                        want.push_back(get(b, i[0], i[1], i[2], i[3]));
                    }
                });
                return out;
            });
            expect_near(got, want, 0.0);
        }
    }
}

TEST(ConcatKernel, QuantisedRowsJoinBlockByBlock) {
    // Blocks are moved whole: along the rows the first source ends after its
    // blocks, not after as many blocks as it has values.
    for (int dim = 0; dim < 2; dim++) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        context_ptr ctx = make_context();
        vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_Q8_0, 64, 2);
        // For dimension 0 the second source is shorter, a single block of 32 values per row
        // against two in a, so mixing up the two row sizes would show.
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_Q8_0, dim == 0 ? 32 : 64, 2);
        // Raw bytes are written instead of quantising real values: the test compares storage, so
        // what the blocks decode to does not matter. The different multipliers keep the two
        // sources apart.
        for (size_t i = 0; i < vorn_nbytes(a); i++) ((uint8_t *) a->data)[i] = (uint8_t) (7 * i + 1);
        for (size_t i = 0; i < vorn_nbytes(b); i++) ((uint8_t *) b->data)[i] = (uint8_t) (13 * i + 5);
        vorn_tensor * out = vorn_concat(ctx.get(), a, b, dim);
        ASSERT_EQ(compute(ctx.get(), out, 3), VORN_STATUS_SUCCESS);
        std::vector<uint8_t> want;
        const uint8_t * pa = (const uint8_t *) a->data, * pb = (const uint8_t *) b->data;
        if (dim == 0) {
            // Joining along the rows interleaves the sources in memory: row 0 of a, row 0 of b,
            // then row 1 of each. nb[1] is the size of one row in bytes, since both tensors are
            // packed.
            for (int64_t r = 0; r < 2; r++) {
                want.insert(want.end(), pa + r * a->nb[1], pa + (r + 1) * a->nb[1]);
                want.insert(want.end(), pb + r * b->nb[1], pb + (r + 1) * b->nb[1]);
            }
        } else {
            // Joining along dimension 1 appends complete rows, so b's storage simply follows a's.
            want.assign(pa, pa + vorn_nbytes(a));
            want.insert(want.end(), pb, pb + vorn_nbytes(b));
        }
        // A size mismatch has to end the test here, because memcmp below reads want.size() bytes
        // from both buffers.
        ASSERT_EQ(vorn_nbytes(out), want.size());
        EXPECT_TRUE(memcmp(out->data, want.data(), want.size()) == 0);
    }
}

TEST(ConcatKernel, ReadsStridedSources) {
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        // In this view neighbours along a row are four floats apart, so copying a whole row as one
        // run of bytes would pick up wrong values. b is packed, which puts both layouts into one
        // result.
        vorn_tensor * a = vorn_transpose(ctx, fill(tensor(ctx, VORN_TYPE_F32, 4, 3), 1));  // 3 x 4 view
        vorn_tensor * b = fill(tensor(ctx, VORN_TYPE_F32, 3, 2), 2);
        vorn_tensor * out = vorn_concat(ctx, a, b, 1);
        want.clear();
        // Rows 0 to 3 come from the view and rows 4 and 5 are rows 0 and 1 of b.
        for (int64_t i1 = 0; i1 < 6; i1++)
            for (int64_t i0 = 0; i0 < 3; i0++)
                want.push_back(i1 < 4 ? get(a, i0, i1) : get(b, i0, i1 - 4));
        return out;
    });
    expect_near(got, want, 0.0);
}

TEST(RepeatConcatKernelDeathTest, BadOperandsStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The shape is a valid repetition, 2 into 4, which leaves the I8 type as the reason to
        // stop.
        vorn_tensor * a = tensor(ctx, VORN_TYPE_I8, 2);
        return node(ctx, VORN_OP_REPEAT, VORN_TYPE_I8, {4}, {a});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 2);
        // 5 is not a multiple of 2, so the last tile would be cut short.
        return node(ctx, VORN_OP_REPEAT, VORN_TYPE_F32, {5}, {a});
    }), assert_re("vorn_can_repeat(src0, dst)"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 2);
        // 4 is one past the last dimension. The destination of 4 values would fit a join along
        // dimension 0, so nothing else is wrong with the node.
        return node(ctx, VORN_OP_CONCAT, VORN_TYPE_F32, {4}, {a, a}, {4});
    }), assert_re("dim >= 0 && dim < 4"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_Q8_0, 32);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_Q8_0, 32);
        // The extent is changed after creation, so the storage still covers the full 32 values.
        a->ne[0] = 16;  // a row that is not a whole number of blocks
        return node(ctx, VORN_OP_CONCAT, VORN_TYPE_Q8_0, {64}, {a, b}, {0});
    }), assert_re("src0->ne[0] % vorn_blck_size(src0->type) == 0"));
}
