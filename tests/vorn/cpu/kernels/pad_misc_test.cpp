// Padding (zero, circular, reflection), roll, ranges and timestep embeddings.

#include "kernel-test.h"

using namespace kernel_test;

TEST(PadKernel, ZeroAndCircularPaddingOfEveryDimension) {
    for (bool circular : {false, true}) {
        // The amounts differ per dimension and some are zero, so swapped sides or dimensions show
        // up. The {4, 3, 2, 2} source grows to {7, 5, 3, 4}.
        const int lp[4] = {1, 2, 0, 1}, rp[4] = {2, 0, 1, 1};
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = vorn_transpose(ctx, fill(tensor(ctx, VORN_TYPE_F32, 3, 4, 2, 2), 1));  // strided source {4, 3, 2, 2}
            vorn_tensor * out = circular ? vorn_pad_ext_circular(ctx, a, lp[0], rp[0], lp[1], rp[1], lp[2], rp[2], lp[3], rp[3])
                                         : vorn_pad_ext(ctx, a, lp[0], rp[0], lp[1], rp[1], lp[2], rp[2], lp[3], rp[3]);
            want.clear();
            for_each(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const int64_t i[4] = {i0, i1, i2, i3};
                int64_t s[4];
                bool inside = true;
                for (int d = 0; d < 4; d++) {
                    // An output index is moved back by the left amount to find its source index;
                    // anything outside 0 to ne - 1 is padding.
                    s[d] = i[d] - lp[d];
                    // The remainder of a negative number is negative in C++, so the extent is
                    // added and the remainder taken again: for output 0 with 1 on the left and
                    // extent 4, -1 becomes 3, the last element.
                    if (circular) s[d] = ((s[d] % a->ne[d]) + a->ne[d]) % a->ne[d];
                    inside = inside && s[d] >= 0 && s[d] < a->ne[d];
                }
                // get is reached only for an index inside the source; after wrapping, that is the
                // case for all outputs.
                want.push_back(inside ? get(a, s[0], s[1], s[2], s[3]) : 0.0);
            });
            return out;
        });
        // Padding only copies values or writes zeros, so no tolerance is allowed.
        expect_near(got, want, 0.0);
    }
    // the documented small case
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_pad_ext(ctx, values(ctx, VORN_TYPE_F32, {1, 2}), 1, 2, 0, 0, 0, 0, 0, 0); }),
              (std::vector<double>{0, 1, 2, 0, 0}));
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_pad_ext_circular(ctx, values(ctx, VORN_TYPE_F32, {1, 2}), 1, 2, 0, 0, 0, 0, 0, 0); }),
              (std::vector<double>{2, 1, 2, 1, 2}));
}

TEST(PadKernel, CircularLeftAmountBeyondTheSourceWrapsInside) {
    // lp0 = 5 > ne00 = 2: the wrap stays inside the source
    EXPECT_EQ(run([](vorn_context * ctx) {
        vorn_tensor * a = values(ctx, VORN_TYPE_F32, {1, 2});
        // The parameters are a left and right amount for each of four dimensions, then the
        // circular flag. Output 0 maps to -5, and adding the extent once gives -3, still outside;
        // a full remainder is needed, giving index 1 and the value 2.
        return node(ctx, VORN_OP_PAD, VORN_TYPE_F32, {7}, {a}, {5, 0, 0, 0, 0, 0, 0, 0, 1});
    }), (std::vector<double>{2, 1, 2, 1, 2, 1, 2}));
}

TEST(PadKernel, ReflectionMirrorsWithoutRepeatingTheEdge) {
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_pad_reflect_1d(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4}), 2, 1); }),
              (std::vector<double>{3, 2, 1, 2, 3, 4, 3}));
    // An amount of 3 on a row of 4 uses every element except the edge itself, the most that a
    // single mirroring can supply.
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_pad_reflect_1d(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4}), 3, 3); }),
              (std::vector<double>{4, 3, 2, 1, 2, 3, 4, 3, 2, 1}));
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 6, 5, 3), 1);
        want.clear();
        for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            // for_each visits every element, but a padded row is wanted once per source row, so
            // only its first element triggers the inner loop.
            if (i0 == 0) {
                for (int64_t j = 0; j < 6 + 2 + 4; j++) {
                    int64_t s = j - 2;
                    // The left edge mirrors about index 0 and the right edge about index 5, where
                    // s becomes 2 * 5 - s. Output 0 gives -2 and so 2; output 11 gives 9 and so 1.
                    // Neither edge is repeated.
                    if (s < 0) s = -s;
                    if (s > 5) s = 10 - s;
                    want.push_back(get(a, s, i1, i2));
                }
            }
        });
        return vorn_pad_reflect_1d(ctx, a, 2, 4);
    });
    expect_near(got, want, 0.0);
}

TEST(PadKernel, RollShiftsCyclically) {
    // A positive shift moves values to higher indices and the last one comes round to the front; a
    // negative shift does the reverse.
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_roll(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4}), 1, 0, 0, 0); }),
              (std::vector<double>{4, 1, 2, 3}));
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_roll(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4}), -1, 0, 0, 0); }),
              (std::vector<double>{2, 3, 4, 1}));
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 5, 4, 3, 2), 1);
        // These shifts must stay the same as the arguments of the vorn_roll call below.
        const int64_t sh[4] = {2, -1, 1, 1};
        want.clear();
        for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const int64_t i[4] = {i0, i1, i2, i3};
            int64_t s[4];
            // The source lies shift places before the output. For output 0, shift 2 and extent 5,
            // -2 wraps to 3; a shift of -1 needs the outer remainder to bring index ne back to 0.
            for (int d = 0; d < 4; d++) s[d] = ((i[d] - sh[d]) % a->ne[d] + a->ne[d]) % a->ne[d];
            want.push_back(get(a, s[0], s[1], s[2], s[3]));
        });
        return vorn_roll(ctx, a, 2, -1, 1, 1);
    });
    expect_near(got, want, 0.0);
}

TEST(PadKernel, ArangeAndTimestepEmbedding) {
    // The end is exclusive and the count is rounded up: 1 / 0.3 gives 4 values, the last being
    // 0.9.
    expect_near(run([](vorn_context * ctx) { return vorn_arange(ctx, 0.0f, 1.0f, 0.3f); }), {0, 0.3, 0.6, 0.9}, 1e-7);
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * t = values(ctx, VORN_TYPE_F32, {0, 1, 17.5});
        want.clear();
        for (double tv : {0.0, 1.0, 17.5}) {
            // Dimension 5 has two frequencies, exp(0) = 1 and exp(-ln(100) / 2) = 0.1. Each row
            // holds both cosines, then both sines, then a zero for the odd column.
            for (int j = 0; j < 2; j++) want.push_back(std::cos(tv * std::exp(-std::log(100.0) * j / 2)));
            for (int j = 0; j < 2; j++) want.push_back(std::sin(tv * std::exp(-std::log(100.0) * j / 2)));
            want.push_back(0.0);
        }
        // The odd dimension's last column is written, not left as the memory was.
        vorn_tensor * e = vorn_timestep_embedding(ctx, t, 5, 100);
        // Every element is set to NaN before the kernel runs, so one that it skips cannot pass for
        // the expected value, not even where that is 0.
        for_each(e, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set(e, NAN, a, b, c, d); });
        return e;
    });
    expect_near(got, want, 2e-6);
}

TEST(PadKernelDeathTest, WrongTypesStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F16, 4);
        // The shape agrees with the padding, 1 + 4 + 1 = 6, so only the element type is left to
        // stop the run.
        return node(ctx, VORN_OP_PAD_REFLECT_1D, VORN_TYPE_F16, {6}, {a}, {1, 1});
    }), assert_re("src0->type == VORN_TYPE_F32"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F16, 4);
        return node(ctx, VORN_OP_PAD, VORN_TYPE_F16, {6}, {a}, {1, 1});
    }), "fatal error");
}
