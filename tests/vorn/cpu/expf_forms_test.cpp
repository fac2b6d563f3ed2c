// The exponential rows: every form this processor runs gives the platform's
// expf bits (the attention kernels' results are pinned to them), and a
// vector form is taken only where it agrees with the platform's expf.

#include "cpu-test.h"
#include "vorn-cpu/arch/forms.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace expf_test {

uint32_t ubits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float fbits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Every form of the entry this build and processor have.
std::vector<std::pair<std::string, vorn_form_expf_rows_t>> forms() {
    std::vector<std::pair<std::string, vorn_form_expf_rows_t>> out = {{"generic", vorn_expf_rows_generic},
                                                                      {vorn_forms().name, vorn_forms().expf_rows}};
#if VORN_ISA_X86_AVX2
    out.push_back({"avx2", vorn_expf_rows_avx2});
    if (vorn_x86_avx512_usable()) out.push_back({"avx512", vorn_expf_rows_avx512});
#endif
    return out;
}

// Inputs at the edges: zeros, infinities, NaNs with payloads and signs,
// subnormal inputs, the largest finite ones, the overflow and underflow
// thresholds and their neighbours, the change to subnormal results, the
// inputs that give exactly 1, and the two inputs where a remainder x*32/ln2
// - k formed without a fused product rounds to other bits.
constexpr uint32_t edges[] = {
    0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xffa5a5a5u,
    0x7fbfffffu, 0x7fffffffu, 0x00000001u, 0x80000001u, 0x007fffffu, 0x80800000u, 0x7f7fffffu, 0xff7fffffu,
    0x42b17217u, 0x42b17218u, 0x42b00000u, 0x42afffffu, 0xc2b00000u, 0xc2afffffu, 0xc2cff1b4u, 0xc2cff1b5u,
    0xc2aeac4fu, 0xc2aeac50u, 0xc2ce8ed0u, 0xc2ce8ed1u, 0x337fffffu, 0x33800000u, 0xb3000000u, 0xb3000001u,
    0x4202422fu, 0xc27c65d9u, 0x3f800000u, 0xbf800000u, 0xc2c80000u, 0xc1200000u, 0x41200000u, 0xc3000000u,
};

void expect_expf(const std::vector<float> & x, const std::vector<float> & y, const std::string & what) {
    size_t bad = 0;
    for (size_t i = 0; i < x.size() && bad < 8; i++) {
        if (ubits(y[i]) != ubits(expf(x[i]))) {
            bad++;
            ADD_FAILURE() << what << ": x = " << std::hexfloat << x[i] << " (0x" << std::hex << ubits(x[i]) << "): 0x"
                          << ubits(y[i]) << ", expf 0x" << ubits(expf(x[i]));
        }
    }
}

} // namespace expf_test

using namespace expf_test;

TEST(CpuForms, ExponentialRowsAreThePlatformExpf) {
    // a strided sample of all 2^32 inputs (the stride odd, so every bit of
    // the mantissa varies), then the edges in every position of a vector
    std::vector<float> sample;
    for (uint64_t u = 0; u < (1ull << 32); u += 2039) sample.push_back(fbits((uint32_t) u));
    std::vector<float> edge;
    for (int shift = 0; shift < 17; shift++) {
        for (int i = 0; i < shift; i++) edge.push_back(1.5f);
        for (uint32_t u : edges) edge.push_back(fbits(u));
    }
    for (const auto & [name, form] : forms()) {
        SCOPED_TRACE(name);
        for (const auto * x : {&sample, &edge}) {
            std::vector<float> y(x->size());
            form((int64_t) x->size(), y.data(), x->data());
            expect_expf(*x, y, "sample");
        }
        // every length through the tails, out of place with a guard past
        // the end, and in place
        for (int64_t n = 0; n <= 40; n++) {
            std::vector<float> x;
            for (int64_t i = 0; i < n; i++) x.push_back(fbits(edges[(size_t) (i * 7 + n) % std::size(edges)]));
            std::vector<float> y(x.size() + 1, 1234.5f);
            form(n, y.data(), x.data());
            EXPECT_EQ(y.back(), 1234.5f) << "n=" << n;
            y.pop_back();
            expect_expf(x, y, "n=" + std::to_string(n));
            std::vector<float> z = x;
            form(n, z.data(), z.data());
            expect_expf(x, z, "in place n=" + std::to_string(n));
        }
    }
}

namespace expf_test {

// References that differ from the platform's expf where some other library
// would: results one step up at the two inputs where unfused products
// round otherwise; NaNs made the default NaN; subnormal results flushed to
// zero; overflow to the largest finite value.
float unfused(float x) {
    const float y = expf(x);
    return ubits(x) == 0x4202422fu || ubits(x) == 0xc27c65d9u ? nextafterf(y, INFINITY) : y;
}
float default_nan(float x) { return std::isnan(x) ? fbits(0x7fc00000u) : expf(x); }
float flushed(float x) {
    const float y = expf(x);
    return y < 0x1p-126f ? 0.0f : y;
}
float saturated(float x) { return x > 88.0f ? 0x1.fffffep127f : expf(x); }
float plain(float x) { return expf(x); }

} // namespace expf_test

TEST(CpuForms, ExponentialVectorFormOnlyWhereItAgrees) {
    for (const auto & [name, form] : forms()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(vorn_expf_form_agrees(form, plain));
        for (auto ref : {unfused, default_nan, flushed, saturated}) EXPECT_FALSE(vorn_expf_form_agrees(form, ref));
    }
#if VORN_ISA_X86_AVX2
    // a correctly rounded library differs from this one at inputs the probe holds
    EXPECT_FALSE(vorn_expf_form_agrees(vorn_expf_rows_avx2, [](float x) { return (float) exp((double) x); }));
    for (vorn_form_expf_rows_t vec : {vorn_expf_rows_avx2, vorn_expf_rows_avx512}) {
        if (vec == vorn_expf_rows_avx512 && !vorn_x86_avx512_usable()) continue;
        EXPECT_EQ(vorn_expf_rows_choose(vec, plain), vec);
        for (auto ref : {unfused, default_nan, flushed, saturated}) {
            EXPECT_EQ(vorn_expf_rows_choose(vec, ref), vorn_expf_rows_generic);
        }
    }
    // the records take the vector forms through that check
    EXPECT_EQ(vorn_forms_avx2.expf_rows, vorn_expf_rows_checked<vorn_expf_rows_avx2>);
    EXPECT_EQ(vorn_forms_avx512.expf_rows, vorn_expf_rows_checked<vorn_expf_rows_avx512>);
#endif
}
