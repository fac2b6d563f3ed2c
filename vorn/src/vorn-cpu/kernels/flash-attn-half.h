#pragma once

// Half-precision arithmetic of the attention accumulator: one binary16
// multiply or fused multiply-add per element, each rounded once to nearest
// even. Arm builds with half-precision vectors use the instructions; other
// builds reproduce the same roundings exactly in single precision (the
// runs' forms are in arch/).

#include "common.h"
#include "../arch/forms.h"

namespace vorn::ops {

// Rounds p + c (p and c floats holding exact products and sums of halves)
// once to binary16: the float sum is moved to round-to-odd, which then
// rounds to half exactly as the unrounded sum would.
inline vorn_fp16_t half_round_sum(float p, float c) {
    const float s = p + c;
    const float bb = s - p;
    const float e = (p - (s - bb)) + (c - bb);
    uint32_t w = vorn_fp32_to_bits(s);
    if (e != 0.0f && (w & 1u) == 0 && isfinite(s)) {
        w += ((w ^ vorn_fp32_to_bits(e)) >> 31) ? (uint32_t) -1 : 1u;
    }
    return vorn_cpu_f32_to_f16(vorn_fp32_from_bits(w));
}

// The accumulator of F16 values: blocks of 32 in half precision, the rest in
// single precision and narrowed back.
inline void half_acc_mad(vorn_fp16_t * y, const vorn_fp16_t * x, float w, int64_t n) {
    const int64_t np = n & ~(int64_t) 31;
    vorn_forms().half_fma(y, x, vorn_cpu_f32_to_f16(w), np);
    for (int64_t i = np; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(vorn_cpu_f16_to_f32(y[i]) + vorn_cpu_f16_to_f32(x[i]) * w);
    }
}

inline void half_acc_scale(vorn_fp16_t * y, float s, int64_t n) {
    const int64_t np = n & ~(int64_t) 31;
    vorn_forms().half_scale(y, vorn_cpu_f32_to_f16(s), np);
    for (int64_t i = np; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(vorn_cpu_f16_to_f32(y[i]) * s);
    }
}

// A run of keys' steps on the accumulator, in order. Through the run form
// where there is one and the accumulator is whole blocks of 32, else a step
// at a time.
inline void half_acc_steps(vorn_fp16_t * y, int64_t n, const vorn_half_step * steps, int64_t nk) {
    if (n % 32 == 0 && vorn_form_present(vorn_forms().half_steps)) {
        vorn_forms().half_steps(y, n, steps, nk);
        return;
    }
    for (int64_t k = 0; k < nk; k++) {
        if (steps[k].rescale) {
            half_acc_scale(y, steps[k].scale, n);
        }
        half_acc_mad(y, steps[k].x, steps[k].w, n);
    }
}

} // namespace vorn::ops
