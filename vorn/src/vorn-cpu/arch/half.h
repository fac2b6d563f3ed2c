#pragma once

// Single half <-> single conversions, the processor's instruction where the
// build has one (arm/half.h, x86/half.h), else the library's exact software
// rule. Every form gives the same bits; the choice is made here only.
// Included by ../cpu-impl.h.

#include "vorn-impl.h"
#include "platform/isa.h"

struct vorn_half_forms {
    bool        built;
    float       (*to_f32)(vorn_fp16_t h);   // exact
    vorn_fp16_t (*to_f16)(float f);         // nearest even, overflow to infinity; f is not a NaN
};

#include "arm/half.h"
#include "x86/half.h"

inline vorn_fp16_t vorn_half_to_f16_generic(float f) { return vorn_fp32_to_fp16(f); }

inline constexpr vorn_half_forms vorn_half_generic = { true, vorn_fp16_to_fp32, vorn_half_to_f16_generic };

constexpr const vorn_half_forms & vorn_half_pick(const vorn_half_forms & a, const vorn_half_forms & b) {
    return a.built ? a : b;
}

// Most preferred first. (vorn_half itself is the block records' half type.)
inline constexpr vorn_half_forms vorn_half_conv = vorn_half_pick(vorn_half_arm, vorn_half_pick(vorn_half_x86, vorn_half_generic));
