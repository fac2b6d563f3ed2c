#pragma once

// Half-precision arithmetic of the attention accumulator: one binary16
// multiply or fused multiply-add per element, each rounded once to nearest
// even. Arm builds with half-precision vectors use the instructions; other
// builds reproduce the same roundings exactly in single precision.

#include "common.h"
#include "../simd.h"

#if defined(__AVX2__) && defined(__F16C__) && !defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
#include <immintrin.h>
#define VORN_HALF_AVX2 1
#endif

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

// y[i] = y[i] + x[i]*w in binary16 for n = a multiple of 8 elements.
inline void half_fma_run(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n) {
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
    const float16x8_t vw = vreinterpretq_f16_u16(vdupq_n_u16(w));
    for (int64_t i = 0; i < n; i += 8) {
        const float16x8_t vy = vreinterpretq_f16_u16(vld1q_u16(y + i));
        const float16x8_t vx = vreinterpretq_f16_u16(vld1q_u16(x + i));
        vst1q_u16(y + i, vreinterpretq_u16_f16(vfmaq_f16(vy, vx, vw)));
    }
#elif defined(VORN_HALF_AVX2)
    const __m256 vw = _mm256_set1_ps(vorn_cpu_f16_to_f32(w));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 inf = _mm256_set1_ps(INFINITY);
    for (int64_t i = 0; i < n; i += 8) {
        const __m256 c = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (y + i)));
        const __m256 p = _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i))), vw);
        const __m256 s = _mm256_add_ps(p, c);
        const __m256 bb = _mm256_sub_ps(s, p);
        const __m256 e = _mm256_add_ps(_mm256_sub_ps(p, _mm256_sub_ps(s, bb)), _mm256_sub_ps(c, bb));
        const __m256i sw = _mm256_castps_si256(s);
        const __m256 inexact = _mm256_cmp_ps(e, zero, _CMP_NEQ_UQ);
        const __m256 finite = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), s), inf, _CMP_LT_OQ);
        const __m256i even = _mm256_cmpeq_epi32(_mm256_and_si256(sw, one), _mm256_setzero_si256());
        const __m256i fix = _mm256_and_si256(_mm256_and_si256(_mm256_castps_si256(_mm256_and_ps(inexact, finite)), even),
                                             _mm256_set1_epi32(-1));
        // +1 when e and s share a sign (away from zero), -1 otherwise.
        const __m256i toward = _mm256_or_si256(_mm256_srai_epi32(_mm256_xor_si256(sw, _mm256_castps_si256(e)), 31), one);
        const __m256 odd = _mm256_castsi256_ps(_mm256_add_epi32(sw, _mm256_and_si256(fix, toward)));
        if (_mm256_movemask_ps(_mm256_cmp_ps(odd, odd, _CMP_UNORD_Q)) != 0) {
            float t[8];
            _mm256_storeu_ps(t, odd);
            for (int k = 0; k < 8; k++) {
                y[i + k] = vorn_cpu_f32_to_f16(t[k]);
            }
            continue;
        }
        _mm_storeu_si128((__m128i *) (y + i), _mm256_cvtps_ph(odd, _MM_FROUND_TO_NEAREST_INT));
    }
#else
    const float wf = vorn_cpu_f16_to_f32(w);
    for (int64_t i = 0; i < n; i++) {
        y[i] = half_round_sum(vorn_cpu_f16_to_f32(x[i]) * wf, vorn_cpu_f16_to_f32(y[i]));
    }
#endif
}

// y[i] = y[i]*s in binary16 for n = a multiple of 8 elements (the product of
// two halves is exact in single precision, so one rounding remains).
inline void half_scale_run(vorn_fp16_t * y, vorn_fp16_t s, int64_t n) {
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
    const float16x8_t vs = vreinterpretq_f16_u16(vdupq_n_u16(s));
    for (int64_t i = 0; i < n; i += 8) {
        const float16x8_t vy = vreinterpretq_f16_u16(vld1q_u16(y + i));
        vst1q_u16(y + i, vreinterpretq_u16_f16(vmulq_f16(vy, vs)));
    }
#else
    const float sf = vorn_cpu_f16_to_f32(s);
    float tmp[8];
    for (int64_t i = 0; i < n; i += 8) {
        vorn_cpu_fp16_to_fp32(y + i, tmp, 8);
        for (int k = 0; k < 8; k++) {
            tmp[k] *= sf;
        }
        vorn_cpu_fp32_to_fp16(tmp, y + i, 8);
    }
#endif
}

// The accumulator of F16 values: blocks of 32 in half precision, the rest in
// single precision and narrowed back.
inline void half_acc_mad(vorn_fp16_t * y, const vorn_fp16_t * x, float w, int64_t n) {
    const int64_t np = n & ~(int64_t) 31;
    half_fma_run(y, x, vorn_cpu_f32_to_f16(w), np);
    for (int64_t i = np; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(vorn_cpu_f16_to_f32(y[i]) + vorn_cpu_f16_to_f32(x[i]) * w);
    }
}

inline void half_acc_scale(vorn_fp16_t * y, float s, int64_t n) {
    const int64_t np = n & ~(int64_t) 31;
    half_scale_run(y, vorn_cpu_f32_to_f16(s), np);
    for (int64_t i = np; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(vorn_cpu_f16_to_f32(y[i]) * s);
    }
}

} // namespace vorn::ops
