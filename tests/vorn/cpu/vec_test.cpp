// Vector kernels: the dot-product recipes (accumulators, reduction order,
// remainder), their overflow behaviour, the vector exponential and the
// row routines built on it.

#include "cpu-test.h"
#include "vorn-cpu/vec.h"
#include "vorn-cpu/vec-neon.h"

#include <limits>

using namespace cpu_test;

namespace {

// The sequence depends only on the seed, so a failing length can be reproduced by itself. A length
// of 0 gives an empty vector.
std::vector<float> randoms(int n, uint64_t seed, float range = 1.0f) {
    lcg g(seed);
    std::vector<float> v(n);
    for (auto & x : v) x = g.next(range);
    return v;
}

// Independent scalar model of the F32 recipe: 4 x 4 fused lanes over 16
// elements per step, (a0 + a2) + (a1 + a3), (t0 + t1) + (t2 + t3), rest in order.
float model_dot_f32(const std::vector<float> & x, const std::vector<float> & y) {
    // Clearing the low four bits rounds down to a multiple of 16, so 33 gives 32 with one element
    // left over, and 15 gives 0, skipping the accumulators altogether.
    const int n = (int) x.size(), np = n & ~15;
    float a[4][4] = {};
    for (int i = 0; i < np; i += 16)
        for (int k = 0; k < 4; k++)
            for (int l = 0; l < 4; l++)
                a[k][l] = fmaf(x[i + 4 * k + l], y[i + 4 * k + l], a[k][l]);
    float t[4];
    for (int l = 0; l < 4; l++) t[l] = (a[0][l] + a[2][l]) + (a[1][l] + a[3][l]);
    float sum = np > 0 ? (t[0] + t[1]) + (t[2] + t[3]) : 0.0f;
    // The tail is added to the reduced total one element at a time, rounding at each step, which
    // is why the order matters to the bit.
    for (int i = np; i < n; i++) sum += x[i] * y[i];
    return sum;
}

#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
// Rounds a double to half precision exactly once: through single precision
// rounded to odd, which cannot create a false tie for the 11-bit rounding.
float half_of(double d) {
    float f = (float) d;
    // Take d = 1 + 2^-11 + 2^-40. Plain narrowing to float loses the last term and leaves an exact
    // tie, which would round to 1. Stepping back towards zero when needed and setting the lowest
    // bit records that something was lost, so the half correctly becomes 1 + 2^-10.
    if ((double) f != d && std::isfinite(f)) {
        if (fabs((double) f) > fabs(d)) f = nextafterf(f, 0.0f);
        uint32_t w = bits(f) | 1u;
        memcpy(&f, &w, 4);
    }
    return vorn_fp16_to_fp32(vorn_fp32_to_fp16(f));
}

// Scalar model of the half-precision recipe: every lane step rounds to half.
float model_dot_f16(const std::vector<vorn_fp16_t> & x, const std::vector<vorn_fp16_t> & y) {
    const int n = (int) x.size(), np = n & ~31;
    double a[4][8] = {};
    for (int i = 0; i < np; i += 32)
        for (int k = 0; k < 4; k++)
            for (int l = 0; l < 8; l++) {
                // The product of two 11-bit significands fits in a double exactly, so the only
                // rounding to half comes after the addition, as in a fused step.
                const double p = (double) vorn_fp16_to_fp32(x[i + 8 * k + l]) * vorn_fp16_to_fp32(y[i + 8 * k + l]);
                a[k][l] = half_of(a[k][l] + p);
            }
    float t[8];
    // Both levels of pairing still round to half, so this is where a large sum can overflow. Only
    // the steps below work in single precision.
    for (int l = 0; l < 8; l++) t[l] = half_of(half_of(a[0][l] + a[2][l]) + half_of(a[1][l] + a[3][l]));
    float u[4];
    for (int j = 0; j < 4; j++) u[j] = t[j] + t[j + 4];
    const float sum = np > 0 ? (u[0] + u[1]) + (u[2] + u[3]) : 0.0f;
    if (np == n) return sum;
    // The tail multiplies in single but accumulates in double, and is narrowed once at the end.
    double d = sum;
    for (int i = np; i < n; i++) d += (double) (vorn_fp16_to_fp32(x[i]) * vorn_fp16_to_fp32(y[i]));
    return (float) d;
}
#endif

double ref_dot(const std::vector<float> & x, const std::vector<float> & y) {
    double s = 0;
    // Each product of two floats is exact in double, 24 + 24 = 48 bits, so only the running sum
    // rounds.
    for (size_t i = 0; i < x.size(); i++) s += (double) x[i] * y[i];
    return s;
}

} // namespace

TEST(VecDot, F32FollowsItsRecipeForEveryLength) {
    // The lengths sit on both sides of the 16-element step, so there are runs with no block, with
    // no tail and with both.
    for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 384, 1001}) {
        const auto x = randoms(n, 1 + n, 3.0f), y = randoms(n, 1000 + n, 3.0f);
        // The starting value is one an empty product cannot return, so n = 0 passes only if the
        // kernel really stores 0.
        float s = -1.0f;
        vorn_vec_dot_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(bits(s), bits(model_dot_f32(x, y))) << n;
        EXPECT_NEAR(s, ref_dot(x, y), 1e-5 * (n + 1)) << n;
    }
}

TEST(VecDot, F32ReductionOrderAndRemainder) {
    // Lanes 2 and 3 of accumulator 0 are paired before they meet 2^24, and
    // element 16 comes last: (2^24 + 0) + (1 + 1), then + 1, rounds to 2^24 + 4.
    std::vector<float> x(17, 1.0f), y(17, 0.0f);
    // As x is all ones, y sets the lanes directly. The reduced total is 2^24 + 2, and adding 1
    // gives a tie that goes to the even 2^24 + 4. Summed in index order, every 1 would be lost and
    // the result would stay at 2^24.
    y[0] = 16777216.0f;
    y[2] = 1.0f;
    y[3] = 1.0f;
    y[16] = 1.0f;
    float s;
    vorn_vec_dot_f32(17, &s, 0, x.data(), 0, y.data(), 0, 1);
    EXPECT_EQ(s, 16777220.0f);
    // Under 16 elements: a single-precision sum in index order.
    std::vector<float> a = {16777216.0f, 1.0f, 1.0f};
    std::vector<float> ones(3, 1.0f);
    vorn_vec_dot_f32(3, &s, 0, a.data(), 0, ones.data(), 0, 1);
    EXPECT_EQ(s, 16777216.0f);
}

TEST(VecDot, F16MatchesReferenceAndItsRecipe) {
    for (int n : {0, 1, 31, 32, 33, 64, 95, 384, 1500}) {
        const auto xf = randoms(n, 7 + n, 2.0f), yf = randoms(n, 70 + n, 2.0f);
        std::vector<vorn_fp16_t> x(n), y(n);
        std::vector<float> xr(n), yr(n);
        for (int i = 0; i < n; i++) {
            x[i] = vorn_fp32_to_fp16(xf[i]);
            y[i] = vorn_fp32_to_fp16(yf[i]);
            // The reference uses the values after narrowing, so the loss from float to half is not
            // charged to the kernel.
            xr[i] = vorn_fp16_to_fp32(x[i]);
            yr[i] = vorn_fp16_to_fp32(y[i]);
        }
        float s = -1.0f;
        vorn_vec_dot_f16(n, &s, 0, x.data(), 0, y.data(), 0, 1);
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
        EXPECT_EQ(bits(s), bits(model_dot_f16(x, y))) << n;
        EXPECT_NEAR(s, ref_dot(xr, yr), 4e-3 * (n + 1)) << n;  // half-precision partial sums
#else
        EXPECT_NEAR(s, ref_dot(xr, yr), 1e-5 * (n + 1)) << n;  // widened lanes
#endif
    }
}

// With 128 elements each lane takes four products, 16384, and the two pairings give 32768 and then
// 65536, above the largest half. With 127 only three blocks fit, so lanes reach 49152, and 8 *
// 49152 + 31 * 4096 = 520192.
TEST(VecDot, F16PartialSumsOverflowOnlyWithHalfArithmetic) {
    // every product is 64 * 64 = 4096
    std::vector<vorn_fp16_t> x(128, vorn_fp32_to_fp16(64.0f));
    float s128, s127;
    vorn_vec_dot_f16(128, &s128, 0, x.data(), 0, x.data(), 0, 1);
    vorn_vec_dot_f16(127, &s127, 0, x.data(), 0, x.data(), 0, 1);
    EXPECT_EQ(s127, 520192.0f);  // 96 through the accumulators, 31 in double
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
    EXPECT_EQ(s128, std::numeric_limits<float>::infinity());  // lanes reach 65536 in half
#else
    EXPECT_EQ(s128, 524288.0f);
#endif
}

TEST(VecDot, BF16SumsInDoubleInIndexOrder) {
    std::vector<vorn_bf16_t> x(5), y(5);
    const float xv[5] = {16777216.0f, 1.0f, 1.0f, 1.0f, 1.0f};  // 2^24, then four ones
    for (int i = 0; i < 5; i++) {
        x[i] = vorn_fp32_to_bf16(xv[i]);
        y[i] = vorn_fp32_to_bf16(1.0f);
    }
    float s;
    vorn_vec_dot_bf16(5, &s, 0, x.data(), 0, y.data(), 0, 1);
    EXPECT_EQ(s, 16777220.0f);  // a single-precision running sum would stay at 2^24
    // s still holds the previous result, so this shows that an empty product overwrites it with 0.
    vorn_vec_dot_bf16(0, &s, 0, x.data(), 0, y.data(), 0, 1);
    EXPECT_EQ(s, 0.0f);
}

TEST(VecExp, LanesAcrossTheRange) {
    const float inf = std::numeric_limits<float>::infinity();
    // The values bracket the limits of a float result: e^88.7 is still finite while e^89 is not,
    // and e^-103 is a subnormal while e^-200 vanishes.
    const float cases[] = {0.0f, 1.0f, -1.0f, 0.5f, 10.0f, -10.0f, 88.0f, 88.7f, -87.0f, -100.0f, -103.0f,
                           89.0f, 100.0f, 200.0f, -200.0f, inf, -inf};
    for (float v : cases) {
        float in[4] = {v, 0.0f, 1.0f, -1.0f};  // an out-of-range lane sends the group the slow way
        float out[4];
        vst1q_f32(out, vorn_v_expf(vld1q_f32(in)));
        const double want = exp((double) v);
        if (want > 3.4028234663852886e38) {
            EXPECT_EQ(out[0], inf) << v;
        } else {
            // The absolute term covers about one subnormal step. e^-103 is about 1.85e-45 and the
            // nearest float 1.4e-45, an error far beyond any relative bound.
            EXPECT_NEAR(out[0], want, want * 2e-7 + 1.5e-45) << v;
        }
        EXPECT_EQ(out[1], 1.0f) << "exp(0) is exact next to " << v;
        EXPECT_NEAR(out[2], exp(1.0), 4e-7);
        EXPECT_NEAR(out[3], exp(-1.0), 1e-7);
    }
    float in[4] = {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, out[4];
    vst1q_f32(out, vorn_v_expf(vld1q_f32(in)));
    EXPECT_TRUE(std::isnan(out[0]));
    // A NaN in one lane must not disturb its neighbours.
    EXPECT_EQ(out[1], 1.0f);
}

TEST(VecRows, SiluSwigluAndSoftmaxSums) {
    for (int n : {0, 3, 4, 7, 64, 257}) {
        const auto x = randoms(n, 3 + n, 12.0f), g = randoms(n, 30 + n, 2.0f);
        // silu never goes below about -0.28, so a -7 left in y marks an element the kernel
        // skipped.
        std::vector<float> y(n, -7.0f), z(n, -7.0f);
        vorn_vec_silu_f32(n, y.data(), x.data());
        vorn_vec_swiglu_f32(n, z.data(), x.data(), g.data());
        float max = -INFINITY;
        for (int i = 0; i < n; i++) {
            const double s = x[i] / (1.0 + exp(-(double) x[i]));
            EXPECT_NEAR(y[i], s, fabs(s) * 6e-7 + 1e-30) << i;
            EXPECT_NEAR(z[i], g[i] * s, fabs(g[i] * s) * 8e-7 + 1e-30) << i;
            max = std::max(max, x[i]);
        }
        std::vector<float> e(n);
        // The routine needs the maximum beforehand, writes exp(x - max) and returns the sum. The
        // values are not yet divided by it, which is why they are compared with the plain
        // exponentials.
        const double sum = vorn_vec_soft_max_f32(n, e.data(), x.data(), max);
        double want = 0;
        for (int i = 0; i < n; i++) {
            const double v = exp((double) (x[i] - max));  // the argument is a float difference
            EXPECT_NEAR(e[i], v, v * 3e-7) << i;
            want += v;
        }
        EXPECT_NEAR(sum, want, want * 1e-6);
        if (n > 0) {
            EXPECT_GE(sum, 1.0);  // the maximum contributes exactly 1
        }

        std::vector<float> l(n);
        const double lse = vorn_vec_log_soft_max_f32(n, l.data(), x.data(), max);
        if (n == 0) {
            // An empty row sums to 0, and the logarithm of that is minus infinity.
            EXPECT_EQ(lse, -std::numeric_limits<double>::infinity());
        } else {
            EXPECT_NEAR(lse, log(want), 1e-6 * (1 + fabs(log(want))));
            // The output holds only the shifted inputs, so the returned logarithm still has to be
            // subtracted to get log probabilities.
            EXPECT_EQ(l[0], x[0] - max);
        }
    }
}

TEST(VecRows, SiluAtTheExtremesAndInPlace) {
    std::vector<float> x = {-200.0f, -100.0f, 200.0f, std::numeric_limits<float>::quiet_NaN(), -90.0f};
    std::vector<float> y = x;
    vorn_vec_silu_f32(5, y.data(), y.data());  // y may be x
    // Equality treats both zeros alike, so the sign is checked separately on the next line. The -0
    // arises because e^200 overflows and -200 is divided by infinity.
    EXPECT_EQ(y[0], -0.0f);
    EXPECT_TRUE(std::signbit(y[0]));
    EXPECT_LE(y[1], 0.0f);
    EXPECT_EQ(y[2], 200.0f);
    EXPECT_TRUE(std::isnan(y[3]));
}

TEST(VecRows, CentredVariance) {
    for (int n : {1, 4, 6, 33}) {
        const auto x = randoms(n, 90 + n, 5.0f);
        std::vector<float> y(n);
        // The mean is supplied by the caller and here is deliberately not that of the data. The
        // result is the mean square distance from the given value, divided by n rather than n - 1.
        const float mean = 0.25f;
        const double v = vorn_vec_cvar_f32(n, y.data(), x.data(), mean);
        double want = 0;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(y[i], x[i] - mean);
            want += ((double) x[i] - mean) * ((double) x[i] - mean);
        }
        EXPECT_NEAR(v, want / n, want / n * 1e-6);
    }
    float dummy = 0;
    // With no elements the division is 0 / 0, so NaN is the expected answer and callers must
    // handle it.
    EXPECT_TRUE(std::isnan(vorn_vec_cvar_f32(0, &dummy, &dummy, 0.0f)));
}
