#pragma once

// The constants of the platform's single-precision exponential on x86 with
// fused multiply-add, worked in double precision: x/ln2 in steps of 1/32
// split into k and a remainder r, 2^(k mod 32 / 32) from the table with
// the exponent bits of k/32 added, a degree-3 polynomial in r, one final
// rounding to float. The exhaustive comparison (tools/expf-exhaustive.cpp)
// shows which products the library fuses; these constants with those
// fusions give its bits for all 2^32 inputs.

#include <cstdint>

namespace vorn_expf_data {

// 2^(i/32) rounded to double, less i << 47 so that adding k << 47 puts in
// the exponent of 2^(k/32) whatever the low bits of k are.
inline constexpr uint64_t table[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull,
};

inline constexpr double inv_ln2_n = 0x1.71547652b82fep+5;  // 32/ln2
inline constexpr double shift = 0x1.8p+52;                 // rounds to an integer in the low bits
inline constexpr double c0 = 0x1.c6af84b912394p-20;
inline constexpr double c1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double c2 = 0x1.62e42ff0c52d6p-6;

// Above: +inf; below: +0; the library returns these without the polynomial.
inline constexpr float overflow_above = 0x1.62e42ep6f;
inline constexpr float underflow_below = -0x1.9fe368p6f;

} // namespace vorn_expf_data
