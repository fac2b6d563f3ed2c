#pragma once

// Exact sums of int8 products over runs of a 32-value stretch: out[r] is the
// sum of x[i] * y[i] for i in run r (runs of `run` = 4, 8 or 16 consecutive
// values). The repacked portable kernels lay their chunks out as runs, so one
// call gives every chunk's integer sum. 256-bit vectors on x86 with AVX2
// (products sign-extended to 16 bits, no saturation), plain loops elsewhere;
// integer sums are exact, so both give the same values.

#include "../isa.h"

#include <stdint.h>

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

template <int run>
static inline void vorn_qruns32(const int8_t * x, const int8_t * y, int32_t * out) {
    const __m256i x0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x));
    const __m256i x1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (x + 16)));
    const __m256i y0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) y));
    const __m256i y1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y + 16)));
    const __m256i p0 = _mm256_madd_epi16(x0, y0); // pairs of values 0..15
    const __m256i p1 = _mm256_madd_epi16(x1, y1); // pairs of values 16..31
    // quads, per 128-bit half: [q0 q1 q4 q5 | q2 q3 q6 q7]
    const __m256i q = _mm256_hadd_epi32(p0, p1);
    if constexpr (run == 4) {
        alignas(32) int32_t t[8];
        _mm256_store_si256((__m256i *) t, q);
        out[0] = t[0]; out[1] = t[1]; out[2] = t[4]; out[3] = t[5];
        out[4] = t[2]; out[5] = t[3]; out[6] = t[6]; out[7] = t[7];
    } else {
        // octets: [o0 o2 o0 o2 | o1 o3 o1 o3]
        const __m256i o = _mm256_hadd_epi32(q, q);
        alignas(32) int32_t t[8];
        _mm256_store_si256((__m256i *) t, o);
        if constexpr (run == 8) {
            out[0] = t[0]; out[1] = t[4]; out[2] = t[1]; out[3] = t[5];
        } else {
            out[0] = t[0] + t[4];
            out[1] = t[1] + t[5];
        }
    }
}
#else
template <int run>
static inline void vorn_qruns32(const int8_t * x, const int8_t * y, int32_t * out) {
    for (int r = 0; r < 32 / run; r++) {
        int32_t s = 0;
        for (int i = 0; i < run; i++) {
            s += x[run * r + i] * y[run * r + i];
        }
        out[r] = s;
    }
}
#endif
