// Triangular solve and the hyper-connection stream mixers.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// A lower-triangular matrix per batch with a diagonal away from zero.
vorn_tensor * lower_triangular(vorn_context * ctx, int64_t n, int64_t ne2, int64_t ne3, uint64_t seed) {
    // The first index is the column and the second the row, so c > r lies above the diagonal. The
    // sign applies to the 0.25 term alone, not to the 1.5, which keeps the diagonal between 1 and
    // 2: row 1 of plane i2=1, i3=0 gets 1.5 - 0.5 = 1 and row 2 of plane 0 gets 1.5 + 0.5 = 2.
    // Pivots this far from zero keep the division from magnifying rounding errors.
    vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, n, n, ne2, ne3), seed, 0.5);
    for_each(a, [&](int64_t c, int64_t r, int64_t i2, int64_t i3) {
        if (c > r) set(a, 0.0, c, r, i2, i3);
        if (c == r) set(a, 1.5 + 0.25 * (double) ((r + i2) % 3) * (((r ^ i3) & 1) ? -1 : 1), c, r, i2, i3);
    });
    return a;
}

} // namespace

// The kernel is checked in two ways: against forward substitution in double, and by multiplying A
// with the result, which doesn't lean on the reference solution.
TEST(SolveTriKernel, ForwardSubstitutionAgainstDoubleAndMultipliedBack) {
    const struct { int64_t n, k, ne2, ne3; } cases[] = {
        {1, 1, 1, 1}, {2, 1, 1, 1}, {5, 3, 2, 1}, {17, 4, 3, 2}, {33, 7, 1, 1}, {8, 1, 5, 3},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
        std::vector<double> want, a_vals, b_vals;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = lower_triangular(ctx, c.n, c.ne2, c.ne3, 3);
            vorn_tensor * b = fill(tensor(ctx, VORN_TYPE_F32, c.k, c.n, c.ne2, c.ne3), 4, 2.0);
            // Sized in advance because the loops below fill it column by column and read earlier
            // rows back.
            want.assign((size_t) (c.k * c.n * c.ne2 * c.ne3), 0.0);
            for (int64_t i3 = 0; i3 < c.ne3; i3++)
                for (int64_t i2 = 0; i2 < c.ne2; i2++)
                    for (int64_t col = 0; col < c.k; col++)
                        for (int64_t j = 0; j < c.n; j++) {
                            double s = get(b, col, j, i2, i3);
                            // Row j needs the solutions of rows 0 to j - 1, so j has to rise. The
                            // flat index counts planes, rows, then columns: with n=5, k=3, plane
                            // 1, row 2, column 1 sits at (5 + 2) * 3 + 1 = 22.
                            for (int64_t m = 0; m < j; m++)
                                s -= get(a, m, j, i2, i3) * want[(size_t) (((i3 * c.ne2 + i2) * c.n + m) * c.k + col)];
                            want[(size_t) (((i3 * c.ne2 + i2) * c.n + j) * c.k + col)] = s / get(a, j, j, i2, i3);
                        }
            // Copied out for the product check, which runs after run has returned.
            a_vals = elements(a);
            b_vals = elements(b);
            return vorn_solve_tri(ctx, a, b, true, true, false);
        });
        expect_near(got, want, 1e-5);
        // A·X reproduces B
        for (int64_t i3 = 0; i3 < c.ne3; i3++)
            for (int64_t i2 = 0; i2 < c.ne2; i2++)
                for (int64_t col = 0; col < c.k; col++)
                    for (int64_t j = 0; j < c.n; j++) {
                        double s = 0.0;
                        // Stopping at m = j is enough, because entries of A to the right of the
                        // diagonal are zero.
                        for (int64_t m = 0; m <= j; m++)
                            s += a_vals[(size_t) (((i3 * c.ne2 + i2) * c.n + j) * c.n + m)] *
                                 got[(size_t) (((i3 * c.ne2 + i2) * c.n + m) * c.k + col)];
                        EXPECT_NEAR(s, b_vals[(size_t) (((i3 * c.ne2 + i2) * c.n + j) * c.k + col)], 1e-5);
                    }
    }
}

TEST(SolveTriKernel, DocumentedSmallCaseAndZeroDiagonal) {
    // The trailing 2 is the number of rows. A has rows (2, 0) and (1, 4), so the solution is 4 / 2
    // = 2 and then (6 - 1 * 2) / 4 = 1. These numbers are exact in float, which allows a
    // comparison without tolerance.
    EXPECT_EQ(run([](vorn_context * ctx) {
        return vorn_solve_tri(ctx, values(ctx, VORN_TYPE_F32, {2, 0, 1, 4}, 2), values(ctx, VORN_TYPE_F32, {4, 6}, 2), true, true, false);
    }), (std::vector<double>{2, 1}));
    // three columns, each solved on its own
    EXPECT_EQ(run([](vorn_context * ctx) {
        // B has rows (4, 2, 0) and (6, 9, 4). Its middle column gives 2 / 2 = 1 and (9 - 1) / 4 =
        // 2, and the result is stored row by row, so each solution is spread over both rows.
        return vorn_solve_tri(ctx, values(ctx, VORN_TYPE_F32, {2, 0, 1, 4}, 2),
                              values(ctx, VORN_TYPE_F32, {4, 2, 0, 6, 9, 4}, 2), true, true, false);
    }), (std::vector<double>{2, 1, 0, 1, 2, 1}));
    // a zero pivot is no error: the result carries the infinity
    const std::vector<double> z = run([](vorn_context * ctx) {
        return vorn_solve_tri(ctx, values(ctx, VORN_TYPE_F32, {0, 0, 1, 4}, 2), values(ctx, VORN_TYPE_F32, {4, 6}, 2), true, true, false);
    });
    EXPECT_TRUE(std::isinf(z[0]));
    // The infinity flows into row 1, where (6 - inf) / 4 is again infinite; NaN is accepted there
    // as well.
    EXPECT_TRUE(std::isinf(z[1]) || std::isnan(z[1]));
}

namespace {

// The mixing matrix of one token by the documented recipe, in double.
void comb_reference(const double * z, double eps, int n_iter, double P[4][4]) {
    for (int r = 0; r < 4; r++) {
        // Taking off the row maximum before the exponential keeps large logits from overflowing.
        double m = z[4 * r];
        for (int c = 1; c < 4; c++) m = std::max(m, z[4 * r + c]);
        double e[4], s = 0;
        for (int c = 0; c < 4; c++) s += e[c] = std::exp(z[4 * r + c] - m);
        // eps is added after the division, so each row sums to 1 + 4 * eps, and with a positive
        // eps no entry is zero.
        for (int c = 0; c < 4; c++) P[r][c] = e[c] / s + eps;
    }
    for (int c = 0; c < 4; c++) {
        // eps counts again in the divisor, which leaves the column sums slightly below 1.
        const double k = eps + P[0][c] + P[1][c] + P[2][c] + P[3][c];
        for (int r = 0; r < 4; r++) P[r][c] /= k;
    }
    // The softmax and the column step above count as the first round, so n_iter = 1 skips this
    // loop and 20 runs it 19 times.
    for (int it = 1; it < n_iter; it++) {
        double R[4], K[4];
        for (int r = 0; r < 4; r++) R[r] = 1.0 / (eps + P[r][0] + P[r][1] + P[r][2] + P[r][3]);
        for (int c = 0; c < 4; c++) {
            double s = eps;
            // K is computed from the rows as R would scale them, while P itself is still unscaled.
            // Both factors are then applied together below; scaling P by R before this sum would
            // count R twice.
            for (int r = 0; r < 4; r++) s += P[r][c] * R[r];
            K[c] = 1.0 / s;
        }
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) P[r][c] *= R[r] * K[c];
    }
}

} // namespace

TEST(HyperConnectionKernel, CombAgainstDoubleOverTokensAndIterations) {
    // The last case has eps = 0, where the divisors are plain sums.
    const struct { int64_t n_tokens; int n_iter; float eps; } cases[] = {
        {1, 1, 1e-6f}, {5, 3, 1e-6f}, {13, 20, 1e-3f}, {2, 1, 0.0f},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("tokens=" + std::to_string(c.n_tokens) + " iter=" + std::to_string(c.n_iter));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // mixes as a transposed view: tokens are not adjacent rows
            vorn_tensor * mixes = vorn_transpose(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.n_tokens, 24), 5, 3.0));
            vorn_tensor * scale = fill(tensor(ctx, VORN_TYPE_F32, 3), 6, 2.0);
            vorn_tensor * base = fill(tensor(ctx, VORN_TYPE_F32, 24), 7, 1.0);
            want.clear();
            for (int64_t t = 0; t < c.n_tokens; t++) {
                double z[16], P[4][4];
                // The sixteen logits of a token are slots 8 to 23 of its 24, scaled by the third
                // scale value and shifted by base. Row 1, column 2 of the matrix is z[6], from
                // slot 14. Slots 0 to 7 and the first two scale values have no part in the
                // expected result, so a kernel that picked up the wrong group would miss it.
                for (int i = 0; i < 16; i++) z[i] = get(mixes, 8 + i, t) * get(scale, 2) + get(base, 8 + i);
                comb_reference(z, c.eps, c.n_iter, P);
                for (int r = 0; r < 4; r++)
                    for (int col = 0; col < 4; col++) want.push_back(P[r][col]);
            }
            return vorn_dsv4_hc_comb(ctx, mixes, scale, base, c.n_iter, c.eps);
        });
        // Rounding builds up with the rounds, so the tolerance grows with them: 2e-6 for one and
        // 4e-5 for twenty.
        expect_near(got, want, 2e-6 * c.n_iter);
        if (c.n_iter == 1) {
            // one column normalisation: each column sums to 1 less the eps share
            for (int64_t t = 0; t < c.n_tokens; t++)
                for (int col = 0; col < 4; col++) {
                    double s = 0;
                    // The result is stored token by token and row by row, so a step of 4 walks
                    // down one column. A column that summed to 1 before the division ends at 1 /
                    // (1 + 1e-6), about 0.999999; the upper limit leaves room for float rounding.
                    for (int r = 0; r < 4; r++) s += got[(size_t) (t * 16 + r * 4 + col)];
                    EXPECT_LE(s, 1.0 + 1e-6);
                    EXPECT_NEAR(s, 1.0, 1e-5);
                }
        }
    }
    // equal logits without eps: every entry is a quarter, after any number of rounds
    for (int n_iter : {1, 7}) {
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * mixes = tensor(ctx, VORN_TYPE_F32, 24, 3);
            // Equal logits give exponentials of 1 and a row sum of 4. Rows and columns of quarters
            // already sum to 1, so further rounds change nothing, and since these numbers are
            // exact in binary the check can ask for equality.
            for_each(mixes, [&](int64_t a, int64_t b, int64_t, int64_t) { set(mixes, 0.5, a, b); });
            vorn_tensor * scale = values(ctx, VORN_TYPE_F32, {1, 1, 1});
            vorn_tensor * base = tensor(ctx, VORN_TYPE_F32, 24);
            for_each(base, [&](int64_t a, int64_t, int64_t, int64_t) { set(base, 0.0, a); });
            return vorn_dsv4_hc_comb(ctx, mixes, scale, base, n_iter, 0.0f);
        });
        for (double v : got) EXPECT_EQ(v, 0.25);
    }
}

TEST(HyperConnectionKernel, PreAndPostAgainstDouble) {
    // The widths are odd, so a vector loop leaves a remainder to handle, and hc = 3 shows that the
    // stream count isn't fixed at 4.
    const struct { int64_t n_embd, hc, n_tokens; } cases[] = {{1, 4, 1}, {7, 4, 3}, {33, 4, 5}, {5, 3, 2}};
    for (const auto & c : cases) {
        SCOPED_TRACE("n_embd=" + std::to_string(c.n_embd) + " hc=" + std::to_string(c.hc));
        std::vector<double> want;
        std::vector<double> got = run([&](vorn_context * ctx) {
            // x strided: streams and tokens swapped in memory
            vorn_tensor * x = vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.n_embd, c.n_tokens, c.hc), 8), 0, 2, 1, 3);
            vorn_tensor * w = fill(tensor(ctx, VORN_TYPE_F32, c.hc, c.n_tokens), 9);
            want.clear();
            for (int64_t t = 0; t < c.n_tokens; t++)
                for (int64_t e = 0; e < c.n_embd; e++) {
                    double s = 0;
                    // Each token mixes its streams with its own hc weights, and the stream
                    // dimension disappears from the result.
                    for (int64_t h = 0; h < c.hc; h++) s += get(x, e, h, t) * get(w, h, t);
                    want.push_back(s);
                }
            return vorn_dsv4_hc_pre(ctx, x, w);
        });
        expect_near(got, want, 1e-6);
        got = run([&](vorn_context * ctx) {
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, c.n_embd, c.n_tokens), 10);
            vorn_tensor * res = vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.n_embd, c.n_tokens, c.hc), 11), 0, 2, 1, 3);
            vorn_tensor * post = fill(tensor(ctx, VORN_TYPE_F32, c.hc, c.n_tokens), 12);
            vorn_tensor * comb = fill(tensor(ctx, VORN_TYPE_F32, c.hc, c.hc, c.n_tokens), 13);
            want.clear();
            for (int64_t t = 0; t < c.n_tokens; t++)
                for (int64_t j = 0; j < c.hc; j++)
                    for (int64_t e = 0; e < c.n_embd; e++) {
                        double s = get(x, e, t) * get(post, j, t);
                        // The first index of comb is the output stream j, the second the source
                        // stream h; exchanging them would apply the transposed matrix. This agrees
                        // with the comb kernel, where column j of a token's matrix sums to about
                        // 1: those are the weights that flow into stream j.
                        for (int64_t h = 0; h < c.hc; h++) s += get(res, e, h, t) * get(comb, j, h, t);
                        want.push_back(s);
                    }
            return vorn_dsv4_hc_post(ctx, x, res, post, comb);
        });
        expect_near(got, want, 1e-6);
    }
}

TEST(HyperConnectionKernel, PreSelectsAStreamAndPostWithIdentityCopiesTheResidual) {
    std::vector<double> stream0;
    const std::vector<double> pre = run([&](vorn_context * ctx) {
        vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, 6, 4, 2), 14);
        // One row of weights per token, with 1 for stream 0 and 0 for the others. Multiplying by 1
        // and adding zeros is exact, hence the strict equality below.
        vorn_tensor * w = values(ctx, VORN_TYPE_F32, {1, 0, 0, 0, 1, 0, 0, 0}, 2);
        stream0.clear();
        for (int64_t t = 0; t < 2; t++)
            for (int64_t e = 0; e < 6; e++) stream0.push_back(get(x, e, 0, t));
        return vorn_dsv4_hc_pre(ctx, x, w);
    });
    EXPECT_EQ(pre, stream0);
    std::vector<double> residual;
    const std::vector<double> post = run([&](vorn_context * ctx) {
        vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, 6, 2), 15);
        vorn_tensor * res = fill(tensor(ctx, VORN_TYPE_F32, 6, 4, 2), 16);
        vorn_tensor * p = tensor(ctx, VORN_TYPE_F32, 4, 2);
        vorn_tensor * comb = tensor(ctx, VORN_TYPE_F32, 4, 4, 2);
        // Zero weights in p cancel the x term and the identity in comb passes each stream to
        // itself, so what is left is the residual, bit for bit in value and already in output
        // order.
        for_each(p, [&](int64_t a, int64_t b, int64_t, int64_t) { set(p, 0.0, a, b); });
        for_each(comb, [&](int64_t a, int64_t b, int64_t c, int64_t) { set(comb, a == b ? 1.0 : 0.0, a, b, c); });
        residual = elements(res);
        return vorn_dsv4_hc_post(ctx, x, res, p, comb);
    });
    EXPECT_EQ(post, residual);
}

// The nodes are assembled by hand, so the checks that must fire are those met when the node is
// computed. In the shape cases one size is wrong and the others agree, so the expected message is
// tied to that size.
TEST(SolveHcKernelDeathTest, BadNodesStopWithTheirCheck) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F16, 2, 2);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 1, 2);
        return node(ctx, VORN_OP_SOLVE_TRI, VORN_TYPE_F32, {1, 2}, {a, b});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 3, 2);
        // B's two rows match the second size of A, which leaves the 3 by 2 shape of A as the fault
        // to be caught.
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 1, 2);
        return node(ctx, VORN_OP_SOLVE_TRI, VORN_TYPE_F32, {1, 2}, {a, b});
    }), assert_re("ne00 == ne01"));
    // A of 4 rows against B of 2: the rows would be read past B's end
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4, 4);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 1, 2);
        return node(ctx, VORN_OP_SOLVE_TRI, VORN_TYPE_F32, {1, 2}, {a, b});
    }), assert_re("ne01 == ne11"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * mixes = tensor(ctx, VORN_TYPE_F32, 24, 2);
        vorn_tensor * scale = tensor(ctx, VORN_TYPE_F32, 3);
        vorn_tensor * base = tensor(ctx, VORN_TYPE_F32, 24);
        // The parameters are eps and then n_iter, the reverse of the argument order of
        // vorn_dsv4_hc_comb. Zero rounds are refused, as the first round is part of the
        // definition.
        return node(ctx, VORN_OP_DSV4_HC_COMB, VORN_TYPE_F32, {4, 4, 2}, {mixes, scale, base}, {fbits(1e-6f), 0});
    }), assert_re("n_iter > 0"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * mixes = tensor(ctx, VORN_TYPE_F32, 24, 2);
        // The logits use the third scale value, so a scale of two elements would be read past its
        // end.
        vorn_tensor * scale = tensor(ctx, VORN_TYPE_F32, 2);
        vorn_tensor * base = tensor(ctx, VORN_TYPE_F32, 24);
        return node(ctx, VORN_OP_DSV4_HC_COMB, VORN_TYPE_F32, {4, 4, 2}, {mixes, scale, base}, {fbits(1e-6f), 1});
    }), assert_re("scale->ne[0] >= 3"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F16, 5, 4, 2);
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 4, 2);
        return node(ctx, VORN_OP_DSV4_HC_PRE, VORN_TYPE_F32, {5, 2}, {x, w});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, 5, 4, 2);
        // The stream count comes from x, 4 here, and three weights per token can't cover it.
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 3, 2);
        return node(ctx, VORN_OP_DSV4_HC_PRE, VORN_TYPE_F32, {5, 2}, {x, w});
    }), assert_re("weights->ne[0] == hc"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, 5, 2);
        vorn_tensor * res = tensor(ctx, VORN_TYPE_F32, 5, 4, 2);
        vorn_tensor * post = tensor(ctx, VORN_TYPE_F32, 4, 2);
        // Four output streams are right; the three source streams are one short of the four in
        // res.
        vorn_tensor * comb = tensor(ctx, VORN_TYPE_F32, 4, 3, 2);
        return node(ctx, VORN_OP_DSV4_HC_POST, VORN_TYPE_F32, {5, 4, 2}, {x, res, post, comb});
    }), assert_re("comb->ne[1] == hc"));
}
