// SCALE, CLAMP, LEAKY_RELU and SILU_BACK: element rules, edge values and
// views whose rows are not evenly spaced.

#include "kernel-test.h"

using namespace kernel_test;

TEST(ScalarKernel, ScaleWithAndWithoutBias) {
    // A bias of -0.0f compares equal to zero, so a shortcut for b == 0 takes it too. A NaN bias
    // compares unequal and must turn the whole result into NaN, even with a scale of 1.
    const struct { float s, b; } cases[] = {{0.5f, 0.0f}, {-1.0f, 0.0f}, {3.0f, -0.0f}, {2.0f, 0.25f}, {1.0f, NAN}};
    for (const auto & c : cases) {
        for (bool inplace : {false, true}) {
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 13, 5, 2), 7);
                want.clear();
                // Worked out while the graph is being built, since the in-place form later
                // overwrites a.
                for (double v : elements(a)) want.push_back((float) v * c.s + c.b);
                return inplace ? vorn_scale_bias_inplace(ctx, a, c.s, c.b) : vorn_scale_bias(ctx, a, c.s, c.b);
            });
            expect_near(got, want, 1e-7);
        }
    }
}

TEST(ScalarKernel, ClampAndLeakyReluEdgeValues) {
    const std::vector<double> in = {2.5, -3, 0.5, NAN, -0.0, 1, -1, 7, -7};
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        SCOPED_TRACE(vorn_type_name(type));
        std::vector<double> got = run([&](vorn_context * ctx) { return vorn_clamp(ctx, values(ctx, type, in), -1, 1); });
        // NaN comes out as the upper bound. This and the swapped bounds below, where everything
        // becomes 1, both fit a min with the upper bound followed by a max with the lower: 2.5
        // goes to -1 and then to 1.
        expect_near(got, {1, -1, 0.5, 1, -0.0, 1, -1, 1, -1}, 0.0);
        got = run([&](vorn_context * ctx) { return vorn_clamp(ctx, values(ctx, type, in), 1, -1); });
        expect_near(got, std::vector<double>(in.size(), 1.0), 0.0);
        got = run([&](vorn_context * ctx) { return vorn_leaky_relu(ctx, values(ctx, type, in), 0.1f, false); });
        for (size_t i = 0; i < in.size(); i++) {
            const double x = in[i];
            // NaN is neither above nor below zero, so neither branch of the function passes it on
            // and the result is 0.
            const double want = std::isnan(x) ? 0.0 : (x > 0 ? x : 0.1 * x);
            // Half-precision values near 0.7, the result for -7, lie 1/2048 apart, hence the wider
            // F16 tolerance.
            EXPECT_NEAR(got[i], want, type == VORN_TYPE_F32 ? 1e-7 : 1e-3) << i;
        }
        // EXPECT_NEAR can't tell -0 from +0, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(got[4])) << "-0 gives +0";
    }
}

TEST(ScalarKernel, RowsOfPermutedViewsAreFoundThroughAllStrides) {
    // A view whose planes are closer together than its rows (nb1 > nb2).
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * base = fill(tensor(ctx, VORN_TYPE_F32, 5, 3, 4), 3, 4);
        // Rows of the view are 60 bytes apart and its planes 20. Stepping 60 bytes for each row
        // across planes would put the fifth row at byte 240, the end of base, instead of at byte
        // 20.
        vorn_tensor * v = vorn_permute(ctx, base, 0, 2, 1, 3);  // {5, 4, 3}
        want.clear();
        for (double x : elements(v)) want.push_back(std::min(1.0, std::max(-1.0, x)));
        return vorn_clamp(ctx, v, -1, 1);
    });
    expect_near(got, want, 0.0);
}

TEST(ScalarKernel, SiluBackAgainstTheDerivative) {
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * x = fill(tensor(ctx, type, 11, 4), 1, 6);
            vorn_tensor * dy = fill(tensor(ctx, type, 11, 4), 2, 2);
            set(x, 0.0, 0, 0);
            set(x, 40.0, 1, 0);
            set(x, -40.0, 2, 0);
            want.clear();
            // Read after the three special values are set and after storage in the tested type, so
            // the formula sees the same inputs as the kernel.
            const std::vector<double> xs = elements(x), dys = elements(dy);
            for (size_t i = 0; i < xs.size(); i++) {
                const double s = 1.0 / (1.0 + std::exp(-xs[i]));
                // The derivative of x * sigmoid(x) times dy. At x = 0 it is half of dy, at 40
                // practically dy, and at -40 practically 0.
                want.push_back(dys[i] * s * (1 + xs[i] * (1 - s)));
            }
            return vorn_silu_back(ctx, dy, x);
        });
        expect_near(got, want, type == VORN_TYPE_F32 ? 1e-5 : 2e-3);
    }
}

TEST(ScalarKernelDeathTest, UnsupportedTypesStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return vorn_scale(ctx, tensor(ctx, VORN_TYPE_F16, 4), 2); }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return vorn_clamp(ctx, tensor(ctx, VORN_TYPE_BF16, 4), 0, 1); }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The type is supported here; only the layout is wrong, as neighbours in a transposed 4 by
        // 4 row lie 16 bytes apart, not 4.
        vorn_tensor * a = vorn_transpose(ctx, tensor(ctx, VORN_TYPE_F32, 4, 4));
        return node(ctx, VORN_OP_CLAMP, VORN_TYPE_F32, {4, 4}, {a});
    }), assert_re("nb00 == sizeof(float)"));
}
