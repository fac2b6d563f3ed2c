// SOFT_MAX with masks, ALiBi slopes and sinks; SOFT_MAX_BACK; causal masks.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Slope by which head h multiplies its mask; without a bias it is 1 and the mask is added
// unchanged. Heads up to the largest power of two within n_head use powers of m0, the rest odd
// powers of m1. With 12 heads and a bias of 8, n_log2 is 8, heads 0 to 7 get 1/2 down to 1/256,
// and heads 8 to 11 get 2 to the power -0.5, -1.5, -2.5 and -3.5. n_head must be at least 1 for
// the logarithm.
double alibi_slope(int64_t h, int64_t n_head, double max_bias) {
    if (max_bias <= 0) return 1.0;
    const int64_t n_log2 = (int64_t) 1 << (int64_t) std::floor(std::log2((double) n_head));
    const double m0 = std::pow(2.0, -max_bias / n_log2), m1 = std::pow(2.0, -max_bias / 2 / n_log2);
    return h < n_log2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - n_log2) + 1);
}

} // namespace

TEST(SoftmaxKernel, MaskedScaledRowsWithSlopesAndSinks) {
    // VORN_TYPE_COUNT stands for no mask. The single-element case must give exactly one
    // probability of 1.
    const struct { vorn_type mask; float max_bias; bool sinks; int64_t ne0, ne1, ne2, ne3; } cases[] = {
        {VORN_TYPE_COUNT, 0.0f, false, 37, 5, 3, 2},
        {VORN_TYPE_F32, 0.0f, false, 16, 4, 2, 1},
        {VORN_TYPE_F16, 8.0f, false, 9, 3, 12, 1},   // 12 heads: slopes from m0 and m1
        {VORN_TYPE_F32, 0.0f, true, 7, 6, 4, 1},
        {VORN_TYPE_COUNT, 0.0f, false, 1, 1, 1, 1},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::to_string(c.ne0) + (c.sinks ? " sinks" : ""));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            const float scale = 0.37f;
            vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, c.ne0, c.ne1, c.ne2, c.ne3), 1, 5);
            vorn_tensor * m = nullptr;
            if (c.mask != VORN_TYPE_COUNT) {
                // One two-dimensional mask serves all heads and batches. The minus infinity set
                // below takes column 0 out of row 1, whose probability there must be 0.
                m = fill(tensor(ctx, c.mask, c.ne0, c.ne1 + 2, 1, 1), 2, 3);  // more rows than needed
                set(m, -INFINITY, 0, 1);
            }
            vorn_tensor * out = vorn_soft_max_ext(ctx, a, m, scale, c.max_bias);
            vorn_tensor * sk = nullptr;
            if (c.sinks) {
                // One sink value per head, shared by the rows of that head.
                sk = fill(tensor(ctx, VORN_TYPE_F32, c.ne2), 3, 2);
                vorn_soft_max_add_sinks(out, sk);
            }
            want.clear();
            for (int64_t i3 = 0; i3 < c.ne3; i3++)
                for (int64_t i2 = 0; i2 < c.ne2; i2++)
                    for (int64_t i1 = 0; i1 < c.ne1; i1++) {
                        std::vector<double> w;
                        double mx = -INFINITY;
                        for (int64_t i0 = 0; i0 < c.ne0; i0++) {
                            double v = get(a, i0, i1, i2, i3) * scale;
                            // The mask joins after scaling, so scale doesn't touch it; the slope
                            // does. Minus infinity stays so under a positive slope.
                            if (m) v += alibi_slope(i2, c.ne2, c.max_bias) * get(m, i0, i1);
                            w.push_back(v);
                            mx = std::max(mx, v);
                        }
                        double sum = 0;
                        // The sink acts as one more logit, neither scaled nor masked, that has no
                        // output of its own. It takes its share of the sum, so the row adds up to
                        // less than 1: two logits of 0 and a sink of 0 give 1/3 and 1/3.
                        if (sk) { mx = std::max(mx, get(sk, i2)); sum += std::exp(get(sk, i2) - mx); }
                        // With the maximum taken off, the largest exponential is 1 and none can
                        // overflow.
                        for (double & v : w) { v = std::exp(v - mx); sum += v; }
                        for (double v : w) want.push_back(v / sum);
                    }
            return out;
        });
        expect_near(got, want, 2e-6);
    }
}

TEST(SoftmaxKernel, FullyMaskedRowsGiveNaNOrZerosWithASink) {
    for (bool sinks : {false, true}) {
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = values(ctx, VORN_TYPE_F32, {1, 2, 3});
            vorn_tensor * m = values(ctx, VORN_TYPE_F32, {-INFINITY, -INFINITY, -INFINITY});
            vorn_tensor * out = vorn_soft_max_ext(ctx, a, m, 1.0f, 0.0f);
            if (sinks) vorn_soft_max_add_sinks(out, values(ctx, VORN_TYPE_F32, {0.5}));
            return out;
        });
        for (double v : got) {
            if (sinks) EXPECT_EQ(v, 0.0); else EXPECT_TRUE(std::isnan(v));
        }
    }
}

// The Jacobian of softmax is diag(y) - y * yT, so its product with dy shrinks to y * (dy - dot)
// with one dot product per row, and no matrix is needed. Here y is filler and not a real softmax
// output; the formula is applied to it as it stands.
TEST(SoftmaxKernel, BackwardAgainstTheJacobian) {
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * dy = fill(tensor(ctx, VORN_TYPE_F32, 11, 6), 1);
        vorn_tensor * y = fill(tensor(ctx, VORN_TYPE_F32, 11, 6), 2);
        want.clear();
        for (int64_t r = 0; r < 6; r++) {
            double dot = 0;
            for (int64_t i = 0; i < 11; i++) dot += get(y, i, r) * get(dy, i, r);
            // The 0.5 is the scale handed to vorn_soft_max_ext_back.
            for (int64_t i = 0; i < 11; i++) want.push_back(0.5 * (get(dy, i, r) - dot) * get(y, i, r));
        }
        return vorn_soft_max_ext_back(ctx, dy, y, 0.5f, 0.0f);
    });
    expect_near(got, want, 1e-6);
}

TEST(SoftmaxKernel, CausalMasksAboveTheShiftedDiagonal) {
    for (int n_past : {0, 1, 2}) {
        for (int form = 0; form < 3; form++) {  // inf, zero, inf in place on a permuted view
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 3, 3, 2, 2), 1);
                if (form == 2) {
                    // Both swapped dimensions have size 2, so the shape stays the same and only
                    // the strides change.
                    a = vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, 3, 3, 2, 2), 1), 0, 1, 3, 2);
                }
                want.clear();
                for_each(a, [&](int64_t i, int64_t j, int64_t k, int64_t l) {
                    // Column i of row j is hidden beyond n_past + j. For n_past = 0 row 0 loses
                    // columns 1 and 2 and row 1 loses column 2; for 1 only column 2 of row 0 goes;
                    // for 2 nothing is masked and the result must equal the input.
                    const bool masked = i >= n_past && i > n_past + j;
                    want.push_back(masked ? (form == 1 ? 0.0 : -INFINITY) : get(a, i, j, k, l));
                });
                if (form == 0) return vorn_diag_mask_inf(ctx, a, n_past);
                if (form == 1) return vorn_diag_mask_zero(ctx, a, n_past);
                return vorn_diag_mask_inf_inplace(ctx, a, n_past);
            });
            expect_near(got, want, 0.0);
        }
    }
}

TEST(SoftmaxKernelDeathTest, BadParametersStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 3, 3);
        return node(ctx, VORN_OP_DIAG_MASK_ZERO, VORN_TYPE_F32, {3, 3}, {a}, {-1});
    }), assert_re("n_past >= 0"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 3);
        // The second parameter is max_bias, 1.0f here, while the backward test above passes 0.
        return node(ctx, VORN_OP_SOFT_MAX_BACK, VORN_TYPE_F32, {3}, {a, a}, {fbits(1.0f), fbits(1.0f)});
    }), assert_re("max_bias == 0.0f"));
}
