// The scale searches of the super-block formats: the rounding rule, the
// cases their description singles out, and agreement with the plain
// implementation on random groups.

#include "plain-kquants.h"
#include "quant-cases.h"

#include "vorn-quants/quants.h"

namespace {

// Ties go to the even neighbour, so 1.5 and 2.5 both give 2. The 0.125 step of the closing loop is
// exact in binary, so the sweep meets every half without drift.
TEST(QuantSearch, RoundHalfEven) {
    // 0.49999997f is the float just below one half; adding 0.5 in single precision and truncating
    // would wrongly give 1. The values of 4194303 are 2^22 - 1, the largest magnitude tried.
    const struct { float v; int want; } rows[] = {
        {0.5f, 0}, {1.5f, 2}, {2.5f, 2}, {3.5f, 4}, {-0.5f, 0}, {-2.5f, -2}, {-1.5f, -2},
        {0.49999997f, 0}, {4194303.0f, 4194303}, {-4194303.0f, -4194303}, {126.6f, 127},
    };
    for (const auto & r : rows) EXPECT_EQ(round_half_even(r.v), r.want) << r.v;
    // NaN and infinities stay defined as the bit operation: NaN gives 0
    EXPECT_EQ(round_half_even(std::numeric_limits<float>::quiet_NaN()), 0);
    // Positive infinity comes out as -2^22, so the result is defined but is not a clamp to the
    // positive end.
    EXPECT_EQ(round_half_even(std::numeric_limits<float>::infinity()), -4194304);
    // against the library's own rounding mode over a range
    for (float v = -300.0f; v < 300.0f; v += 0.125f) EXPECT_EQ(round_half_even(v), (int) std::nearbyint(v)) << v;
}

// A value is rebuilt as scale * L - offset: the offset is the negated minimum, so it is positive
// for groups that reach below zero.
struct smin { float scale; float offset; std::vector<uint8_t> L; };

// Levels start at 99, above the nmax of 3 used here, so any level the search fails to write shows
// up in the checks.
smin run_fit_scale_min(const std::vector<float> & x, int nmax, const std::vector<float> & w) {
    smin r{0, 0, std::vector<uint8_t>(x.size(), 99)};
    std::vector<uint8_t> aux(x.size());
    r.scale = fit_scale_min((int) x.size(), nmax, x.data(), w.data(), r.L.data(), &r.offset, aux.data(), -0.5f, 0.1f,
                            15, VORN_FIT_ABS);
    return r;
}

TEST(QuantSearch, FitScaleMinSingledOutCases) {
    const std::vector<float> w(16, 1.0f);
    smin z = run_fit_scale_min(std::vector<float>(16, 0.0f), 3, w);
    EXPECT_EQ(z.scale, 0.0f);
    EXPECT_EQ(z.offset, 0.0f);
    for (uint8_t l : z.L) EXPECT_EQ(l, 0);
    // A constant negative group has no spread: the scale is 0 and the offset alone carries the
    // value, 0 * 0 - 2 = -2.
    smin neg = run_fit_scale_min(std::vector<float>(16, -2.0f), 3, w);
    EXPECT_EQ(neg.scale, 0.0f);
    EXPECT_EQ(neg.offset, 2.0f);
    for (uint8_t l : neg.L) EXPECT_EQ(l, 0);
    // The minimum is never taken above zero, so a constant 3 spans 0 to 3 and gets scale 3 / 3 = 1
    // with every level at the top.
    smin three = run_fit_scale_min(std::vector<float>(16, 3.0f), 3, w);
    EXPECT_EQ(three.scale, 1.0f);
    EXPECT_EQ(three.offset, 0.0f);
    for (uint8_t l : three.L) EXPECT_EQ(l, 3);
    std::vector<float> ramp(16);
    for (int i = 0; i < 16; i++) ramp[i] = (float) (i % 4);
    smin r = run_fit_scale_min(ramp, 3, w);
    EXPECT_EQ(r.scale, 1.0f);
    EXPECT_EQ(r.offset, 0.0f);
    for (int i = 0; i < 16; i++) EXPECT_EQ(r.L[i], i % 4);
}

TEST(QuantSearch, SignedSearchesSingledOutCases) {
    std::vector<float> x = qcases::gaussian(16, 0.1f, 4);
    // Two values tie for the largest magnitude with opposite signs, so the order in the group
    // decides which side each takes.
    x[0] = 1.0f;
    x[5] = -1.0f;
    uint8_t L[16];
    const float s = fit_signed_scale(16, 32, x.data(), L, nullptr);
    EXPECT_LT(s, 0.0f);
    // the first largest value takes the negative side, the opposite one the positive side
    EXPECT_LT(L[0], 32);
    // Levels are stored with 32 added, so 32 stands for zero. The negative scale turns the input
    // -1 into a positive level.
    EXPECT_GE(L[5], 32);
    const plain::fit p0 = plain::signed_scale(x.data(), nullptr, 16, 32);
    EXPECT_TRUE(qcases::same_float(s, p0.scale));
    std::vector<float> tiny(16, 1e-16f);
    // Filling with 7 first proves that the early return for a negligible group still writes the
    // levels.
    memset(L, 7, sizeof L);
    EXPECT_EQ(fit_signed_scale(16, 4, tiny.data(), L, nullptr), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
    memset(L, 7, sizeof L);
    EXPECT_EQ(fit_signed_scale_refined(16, 4, tiny.data(), L), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
    // refinement keeps signed levels while it works: negative levels survive
    std::vector<float> neg = qcases::gaussian(16, 1.0f, 8);
    // Only the levels are compared here; the returned scale is ignored.
    fit_signed_scale_refined(16, 4, neg.data(), L);
    const plain::fit p = plain::signed_refined(neg.data(), 16, 4);
    for (int i = 0; i < 16; i++) EXPECT_EQ(L[i], p.L[i]) << i;
}

TEST(QuantSearch, MakeQpQuantsSingledOutCases) {
    const std::vector<float> w(8, 1.0f);
    uint8_t L[8];
    std::vector<float> small(8, 1e-16f);
    EXPECT_EQ(make_qp_quants(8, 63, small.data(), L, w.data()), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
    // With no positive value there is nothing to scale, so the result is 0 as for a negligible
    // group.
    std::vector<float> negative(8, -1.0f);
    EXPECT_EQ(make_qp_quants(8, 63, negative.data(), L, w.data()), 0.0f);
    // Equal values all sit at the maximum, so each takes level 63 and the scale is close to 0.7 /
    // 63, about 0.0111.
    std::vector<float> equal(8, 0.7f);
    const float s = make_qp_quants(8, 63, equal.data(), L, w.data());
    for (uint8_t l : L) EXPECT_EQ(l, 63);
    EXPECT_NEAR(s, 0.7f / 63, 1e-7f);
}

TEST(QuantSearch, SearchesMatchThePlainImplementation) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (int trial = 0; trial < 300; trial++) {
        SCOPED_TRACE(trial);
        // Odd trials use 32 values with levels up to 15, even trials 16 values with levels up to
        // 3.
        const int n = trial % 2 ? 32 : 16;
        std::vector<float> x = qcases::gaussian(n, trial % 7 == 0 ? 1e-3f : 1.0f, 1000 + trial);
        if (trial % 5 == 0) for (auto & v : x) v = std::fabs(v) + 0.1f;  // no negative value: min 0
        std::vector<float> w(n);
        // Weights are drawn from 0 up to 2, so the searches have to agree under uneven weighting
        // too.
        for (auto & v : w) v = u(rng);
        std::vector<uint8_t> L(n), aux(n);
        const int nmax = n == 32 ? 15 : 3;
        float off = 0;
        const float s = fit_scale_min(n, nmax, x.data(), w.data(), L.data(), &off, aux.data(), -0.9f, 0.05f, 36,
                                      VORN_FIT_SQUARED);
        const plain::fit p = plain::scale_min(x.data(), w.data(), n, nmax, -0.9f, 0.05f, 36, true);
        EXPECT_TRUE(qcases::same_float(s, p.scale));
        EXPECT_TRUE(qcases::same_float(off, p.offset));
        for (int i = 0; i < n; i++) EXPECT_EQ(L[i], p.L[i]);

        // L is reused by all three searches, so each comparison has to finish before the next call
        // overwrites it.
        const float s2 = fit_signed_scale(n, 4, x.data(), L.data(), w.data());
        const plain::fit p2 = plain::signed_scale(x.data(), w.data(), n, 4);
        EXPECT_TRUE(qcases::same_float(s2, p2.scale));
        for (int i = 0; i < n; i++) EXPECT_EQ(L[i], p2.L[i]);

        std::vector<float> pos(n);
        // This search has no offset and no negative levels, so it is given magnitudes.
        for (int i = 0; i < n; i++) pos[i] = std::fabs(x[i]);
        const float s3 = make_qp_quants(n, 15, pos.data(), L.data(), w.data());
        const plain::fit p3 = plain::qp(pos.data(), w.data(), n, 15);
        EXPECT_TRUE(qcases::same_float(s3, p3.scale));
        for (int i = 0; i < n; i++) EXPECT_EQ(L[i], p3.L[i]);
    }
}

}  // namespace
