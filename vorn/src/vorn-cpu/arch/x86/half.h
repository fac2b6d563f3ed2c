/*
 * Wraps the F16C scalar conversions, narrowing with rounding to nearest even, in one constexpr
 * record; without F16C the record is value-initialised.
 */
#pragma once

// x86 half conversion instructions. Included by ../half.h only.

#if VORN_ISA_X86_F16C
#include <immintrin.h>

inline float       vorn_half_to_f32_x86(vorn_fp16_t h) { return _cvtsh_ss(h); }
inline vorn_fp16_t vorn_half_to_f16_x86(float f)       { return (vorn_fp16_t) _cvtss_sh(f, 0); }

inline constexpr vorn_half_forms vorn_half_x86 = { true, vorn_half_to_f32_x86, vorn_half_to_f16_x86 };
#else
inline constexpr vorn_half_forms vorn_half_x86 = {};
#endif
