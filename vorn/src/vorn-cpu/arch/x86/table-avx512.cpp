// A row through a function's table of halves in 512-bit registers: sixteen
// values rounded to halves together (NaNs to 0x7E00 with their sign, as the
// AVX2 conversion makes them), their entries fetched by one gather and
// widened together, the cut-off chosen lane by lane. The gather reads whole
// 32-bit words, each the pair of entries that holds a value's own, so it
// never reads past the table's last entry; the entry is then that word's
// low or high half. The rest of a row (fewer than sixteen) goes through the
// same steps on masked lanes.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#include "avx512-begin.h"

namespace {

constexpr __mmask16 all16 = 0xffff;

// The entries of the sixteen values of x in lanes m (others zero).
inline __m512 lookup(const vorn_fp16_t * table, __m512 x, __mmask16 m) {
    __m512i h = _mm512_maskz_cvtepu16_epi32(all16, _mm512_maskz_cvtps_ph(m, x, _MM_FROUND_TO_NEAREST_INT));
    const __mmask16 nan = _mm512_mask_cmp_ps_mask(m, x, x, _CMP_UNORD_Q);
    if (nan != 0) {
        const __m512i sign = _mm512_maskz_and_epi32(all16, _mm512_maskz_srli_epi32(all16, _mm512_castps_si512(x), 16),
                                                    _mm512_set1_epi32(0x8000));
        h = _mm512_mask_or_epi32(h, nan, sign, _mm512_set1_epi32(0x7e00));
    }
    // word h / 2 holds entries h & ~1 (low half) and h | 1 (high half)
    const __m512i words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, _mm512_maskz_srli_epi32(all16, h, 1),
                                                      (const void *) table, 4);
    const __m512i shift = _mm512_maskz_slli_epi32(all16, _mm512_maskz_and_epi32(all16, h, _mm512_set1_epi32(1)), 4);
    const __m512i entry = _mm512_maskz_srlv_epi32(all16, words, shift);
    return _mm512_maskz_cvtph_ps(all16, _mm512_maskz_cvtepi32_epi16(all16, entry));
}

template <bool CutOff>
inline __m512 cut(__m512 w, __m512 v) {
    if (CutOff) {
        // 0 where v <= -10, v where v >= 10 (NaNs neither)
        w = _mm512_mask_mov_ps(w, _mm512_cmp_ps_mask(v, _mm512_set1_ps(10.0f), _CMP_GE_OQ), v);
        w = _mm512_mask_mov_ps(w, _mm512_cmp_ps_mask(v, _mm512_set1_ps(-10.0f), _CMP_LE_OQ), _mm512_setzero_ps());
    }
    return w;
}

template <bool CutOff>
inline void step(const vorn_fp16_t * table, float * y, const float * x, __mmask16 m) {
    const __m512 v = _mm512_maskz_loadu_ps(m, x);
    _mm512_mask_storeu_ps(y, m, cut<CutOff>(lookup(table, v, m), v));
}

// Four registers' gathers issued before any of their results is used: one
// register at a time, each value's conversion, gather and widening waited
// on one another, and a row ran at the latency of that chain (measured
// 25% faster this way, with the table in the first-level cache or not).
template <bool CutOff>
[[gnu::always_inline]] inline void step4(const vorn_fp16_t * table, float * y, const float * x) {
    __m512 v[4], w[4];
    #pragma GCC unroll 4
    for (int u = 0; u < 4; u++) {
        v[u] = _mm512_loadu_ps(x + 16 * u);
        w[u] = lookup(table, v[u], all16);
    }
    // (every input read before the first result is written: y may be x)
    #pragma GCC unroll 4
    for (int u = 0; u < 4; u++) _mm512_storeu_ps(y + 16 * u, cut<CutOff>(w[u], v[u]));
}

template <bool CutOff>
void rows(const vorn_fp16_t * table, int64_t n, float * y, const float * x) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        step4<CutOff>(table, y + i, x + i);
    }
    for (; i + 16 <= n; i += 16) {
        step<CutOff>(table, y + i, x + i, all16);
    }
    if (i < n) {
        step<CutOff>(table, y + i, x + i, (__mmask16) ((1u << (n - i)) - 1));
    }
}

} // namespace

void vorn_table_rows_avx512(const vorn_fp16_t * table, int64_t n, float * y, const float * x, bool cut_off) {
    if (cut_off) {
        rows<true>(table, n, y, x);
    } else {
        rows<false>(table, n, y, x);
    }
}

#include "avx512-end.h"

#endif
