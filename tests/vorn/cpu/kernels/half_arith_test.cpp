// The half-precision accumulator of the fused attention: every multiply-add
// and every rescale must be the IEEE binary16 operation rounded once, on
// builds with half-precision instructions and on builds that reproduce them.

#include "kernel-test.h"
#include "vorn-cpu/kernels/flash-attn-half.h"

using namespace kernel_test;

namespace {

// Rounds a double to binary16, nearest even, overflow to infinity.
double round_half(double e) {
    if (std::isnan(e) || e == 0.0 || std::isinf(e)) return e;
    int ex;
    std::frexp(e, &ex);                    // |e| in [2^(ex-1), 2^ex)
    const int k = std::max(ex - 11, -24);  // weight of the last kept bit
    const double r = std::nearbyint(std::ldexp(e, -k));
    const double v = std::ldexp(r, k);
    return std::fabs(v) > 65504.0 ? std::copysign(INFINITY, v) : v;
}

vorn_fp16_t random_half(lcg & g) {
    // every exponent, subnormals included, and both signs
    vorn_fp16_t h;
    do {
        h = (vorn_fp16_t) ((uint32_t) ((g.next(1.0) + 1.0) * 32768.0) & 0xFFFF);
    } while ((h & 0x7C00) == 0x7C00);  // no infinities or NaN
    return h;
}

} // namespace

TEST(HalfArithmetic, MultiplyAddAndRescaleRoundOnce) {
    lcg g(77);
    constexpr int n = 64;  // two blocks of 32 in half precision
    int checked = 0;
    for (int round = 0; round < 4000; round++) {
        vorn_fp16_t acc[n], x[n], scaled[n];
        for (int i = 0; i < n; i++) {
            acc[i] = random_half(g);
            x[i] = random_half(g);
        }
        // weights near the softmax range mostly, sometimes anything
        const float w = round % 4 == 0 ? vorn_fp16_to_fp32(random_half(g)) : (float) std::fabs(g.next(1.0));
        const float s = (float) std::fabs(g.next(1.0));
        memcpy(scaled, acc, sizeof(acc));
        vorn_fp16_t madded[n];
        memcpy(madded, acc, sizeof(acc));
        vorn::ops::half_acc_mad(madded, x, w, n);
        vorn::ops::half_acc_scale(scaled, s, n);
        const double wh = vorn_fp16_to_fp32(vorn_fp32_to_fp16(w));
        const double sh = vorn_fp16_to_fp32(vorn_fp32_to_fp16(s));
        for (int i = 0; i < n; i++) {
            const double a = vorn_fp16_to_fp32(acc[i]), b = vorn_fp16_to_fp32(x[i]);
            const double want_mad = round_half(std::fma(b, wh, a));
            const double want_scale = round_half(a * sh);
            ASSERT_EQ(vorn_fp16_to_fp32(madded[i]), want_mad) << a << " + " << b << " * " << wh;
            ASSERT_EQ(vorn_fp16_to_fp32(scaled[i]), want_scale) << a << " * " << sh;
            checked++;
        }
    }
    EXPECT_EQ(checked, 4000 * n);
}
