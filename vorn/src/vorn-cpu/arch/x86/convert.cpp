// AVX2 row conversions between single and half precision.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "widen-avx2.h"
#include <immintrin.h>

// Whole groups of eight go through vector registers and the last n % 8 elements through the scalar
// conversions, so no access passes the end of a row. Narrowing rounds to nearest even and rewrites
// NaN lanes; widening stores vorn_widen8_avx2's lanes unchanged.
void vorn_cpu_fp32_to_fp16_avx2(const float * x, vorn_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        // The hardware keeps NaN payloads; every NaN here becomes 0x7E00 with its sign.
        const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
        if (_mm256_movemask_ps(nan) != 0) {
            // The arithmetic shift leaves each lane within 16 signed bits, so the pack cannot
            // saturate and bit 15 stays the sign: 0xFFC00001 packs to 0xFFC0, giving 0xFE00.
            const __m128i sign = _mm_and_si128(_mm_packs_epi32(
                _mm256_castsi256_si128(_mm256_srai_epi32(_mm256_castps_si256(v), 16)),
                _mm256_extracti128_si256(_mm256_srai_epi32(_mm256_castps_si256(v), 16), 1)), _mm_set1_epi16((short) 0x8000));
            const __m128i qnan = _mm_or_si128(sign, _mm_set1_epi16(0x7e00));
            // Mask lanes are 0 or -1, which the signed pack keeps, so both bytes of a half blend
            // together.
            const __m128i m = _mm_packs_epi32(_mm256_castsi256_si128(_mm256_castps_si256(nan)),
                                              _mm256_extracti128_si256(_mm256_castps_si256(nan), 1));
            h = _mm_blendv_epi8(h, qnan, m);
        }
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(x[i]);
    }
}

void vorn_cpu_fp16_to_fp32_avx2(const vorn_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, vorn_widen8_avx2(x + i));
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_f16_to_f32(x[i]);
    }
}
#endif
