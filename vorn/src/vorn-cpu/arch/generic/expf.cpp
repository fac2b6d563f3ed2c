// The portable exponential rows (the platform's expf element by element),
// and the probe that lets a vector form stand in for it only where it
// gives this process's expf bits.

#include "../forms.h"
#include "vorn-impl.h"

#include <math.h>
#include <string.h>

void vorn_expf_rows_generic(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = expf(x[i]);
    }
}

namespace {

// Inputs where a library that computes the exponential otherwise would show
// it: zeros, infinities, NaNs (quiet, signalling, with payloads, negative),
// subnormal and extreme inputs, both sides of the overflow, underflow,
// subnormal-result, zero-result, result-one and special-case thresholds; the
// inputs where a library without fused products differs from one with
// them; and inputs where the fused form is not the correctly rounded result
// (so a correctly rounded library differs there), spread over the range.
constexpr uint32_t probes[] = {
    // specials and extremes
    0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u,
    0x7fa00000u, 0x7fffffffu, 0xffffffffu, 0x00000001u, 0x80000001u, 0x007fffffu, 0x807fffffu, 0x00800000u,
    0x80800000u, 0x7f7fffffu, 0xff7fffffu, 0x3f800000u, 0xbf800000u, 0x3f000000u, 0xbf000000u, 0x40000000u,
    // overflow: the last finite result and the first infinite one
    0x42b17216u, 0x42b17217u, 0x42b17218u, 0x42b17219u,
    // underflow by the library's own test, and its neighbours
    0xc2cff1b3u, 0xc2cff1b4u, 0xc2cff1b5u,
    // the threshold of the library's special-case test (|x| >= 88)
    0x42afffffu, 0x42b00000u, 0x42b00001u, 0xc2afffffu, 0xc2b00000u, 0xc2b00001u,
    // either side of each change of the result's class (zero, subnormal, normal,
    // one, infinite)
    0x337fffffu, 0x33800000u, 0x42b17217u, 0x42b17218u,
    0xb3000000u, 0xb3000001u, 0xc2aeac4fu, 0xc2aeac50u,
    0xc2cff1b4u, 0xc2cff1b5u,
    // where the unfused remainder gives other bits
    0x4202422fu, 0xc27c65d9u,
    // not the correctly rounded result (positive, then negative inputs)
    0x37ff7f01u, 0x3b484e8eu, 0x3b8d7d30u, 0x3bb966f9u, 0x3bdc24c4u, 0x3bfd5d19u, 0x3c333dd6u, 0x3c6a0559u,
    0x3c8c778fu, 0x3ce6e05fu, 0x3d156793u, 0x3d537cd9u, 0x3d8fc887u, 0x3dc3a6b7u, 0x3dfb5c8bu, 0x3e334f7au,
    0x3e644266u, 0x3e93511fu, 0x3ec00f2cu, 0x3eea7227u, 0x3f0f350au, 0x3f335968u, 0x3f6a744du, 0x3f96892du,
    0x3fbe582fu, 0x3fed0a6au, 0x4017bb8fu, 0x40414645u, 0x406b652du, 0x40964954u, 0x40c2eb74u, 0x40eeead7u,
    0x41196999u, 0x4145cd1eu, 0x4170a2f5u, 0x419a75c2u, 0x41c54378u, 0x41f13036u, 0x421d3d33u, 0x42491ed5u,
    0x42758f02u, 0x42a02ccau, 0xbadbb01bu, 0xbb379b48u, 0xbb65430au, 0xbb86e73eu, 0xbba06e20u, 0xbbb51d26u,
    0xbbc7a39fu, 0xbbd8bc57u, 0xbbe947d3u, 0xbbfa32a8u, 0xbc0a2e61u, 0xbc30961eu, 0xbc568becu, 0xbc695f9bu,
    0xbc7a5949u, 0xbc8fd798u, 0xbcd7dafcu, 0xbcea7ebcu, 0xbcfea1fdu, 0xbd197100u, 0xbd48ceadu, 0xbd642f1bu,
    0xbd79a9feu, 0xbda037d1u, 0xbdc181ddu, 0xbde8558du, 0xbe013011u, 0xbe28a693u, 0xbe4f861au, 0xbe78143bu,
    0xbe9ebeeeu, 0xbeca7f2au, 0xbefb19e6u, 0xbf327e84u, 0xbf538a6au, 0xbf778df5u, 0xbfa731f4u, 0xbfcc602cu,
    0xbffa5326u, 0xc0243295u, 0xc04ef17bu, 0xc07bd369u, 0xc0a73d21u, 0xc0d2ee46u, 0xc0fdd6beu, 0xc12982dau,
    0xc155642fu, 0xc1815fe8u, 0xc1ad5447u, 0xc1d72b67u, 0xc203a6b9u, 0xc2308cc2u, 0xc25cea86u, 0xc2867b81u,
};

} // namespace

bool vorn_expf_form_agrees(vorn_form_expf_rows_t form, float (*ref)(float)) {
    constexpr size_t n = sizeof(probes) / sizeof(probes[0]);
    float x[n], y[n];
    memcpy(x, probes, sizeof x);
    form((int64_t) n, y, x);
    for (size_t i = 0; i < n; i++) {
        const float want = ref(x[i]);
        if (memcmp(&want, &y[i], sizeof want) != 0) {
            return false;
        }
    }
    return true;
}

vorn_form_expf_rows_t vorn_expf_rows_choose(vorn_form_expf_rows_t form, float (*ref)(float)) {
    if (vorn_expf_form_agrees(form, ref)) {
        return form;
    }
    VORN_LOG_WARN("%s: the vector exponential differs from this system's expf; using expf itself\n", __func__);
    return vorn_expf_rows_generic;
}
