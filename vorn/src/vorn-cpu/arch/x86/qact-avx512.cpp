// The activation quantisers q8_0 and q8_1 in 512-bit registers, the bytes
// of their scalar twins (quantize_row_q8_0_even, quantize_row_q8_1_even)
// and of the AVX2 forms for every input: a block of 32 values in two
// registers. The steps are the AVX2 forms' (qact.cpp), sixteen lanes at a
// time, and each quant is cut to its low eight bits by the narrowing
// move. On AVX2 a quantised encoder spent a twentieth of its time
// quantising its products' activations, the same rows again for each
// product that reads them.

#include "../../quants-dot.h"
#include "../../cpu-impl.h"
#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>

#include "avx512-begin.h"

#include "qact-rows.h"

namespace {

// Every lane: the masked forms, whose plain forms (the reductions' halves
// among them) trip this compiler's uninitialised-value warning inside its
// own header.
constexpr __mmask16 all16 = 0xffff;
constexpr __mmask8  all8 = 0xff;

// Half h of a register as a 256-bit register.
inline __m256 half_of(__m512 v, int h) {
    return _mm256_castpd_ps(h ? _mm512_maskz_extractf64x4_pd(all8, _mm512_castps_pd(v), 1)
                              : _mm512_maskz_extractf64x4_pd(all8, _mm512_castps_pd(v), 0));
}
inline __m256i half_of(__m512i v, int h) {
    return h ? _mm512_maskz_extracti64x4_epi64(all8, v, 1) : _mm512_maskz_extracti64x4_epi64(all8, v, 0);
}

// The largest magnitude of the block's two registers (NaN where any value
// is NaN): exact in any order otherwise.
inline float block_amax(__m512 v0, __m512 v1) {
    if ((_mm512_cmp_ps_mask(v0, v0, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(v1, v1, _CMP_UNORD_Q)) != 0) {
        return NAN;
    }
    const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
    const __m512 a0 = _mm512_castsi512_ps(_mm512_maskz_and_epi32(all16, _mm512_castps_si512(v0), magnitude));
    const __m512 a1 = _mm512_castsi512_ps(_mm512_maskz_and_epi32(all16, _mm512_castps_si512(v1), magnitude));
    const __m512 m = _mm512_maskz_max_ps(all16, a0, a1);
    const __m256 m8 = _mm256_max_ps(half_of(m, 0), half_of(m, 1));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m8), _mm256_extractf128_ps(m8, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// Sixteen quants as 32-bit lanes whose low byte is the quant: x * id
// rounded to the nearest integer, halves to even, converted with NaN and
// both overflows to INT32_MIN and the positive saturation to INT32_MAX.
inline __m512i quant_lanes(__m512 x, __m512 id) {
    const __m512 r = _mm512_maskz_roundscale_ps(all16, _mm512_maskz_mul_ps(all16, x, id),
                                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __mmask16 high = _mm512_cmp_ps_mask(r, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ);
    return _mm512_mask_mov_epi32(_mm512_maskz_cvttps_epi32(all16, r), high, _mm512_set1_epi32(INT32_MAX));
}

// The block's scale (*d) and quants; with Sum, returns the sum of the
// quants as signed bytes.
template <bool Sum>
inline int quantise_block(const float * x, float * d_out, int8_t * qs) {
    const __m512 v0 = _mm512_loadu_ps(x), v1 = _mm512_loadu_ps(x + 16);
    const float d = block_amax(v0, v1) / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    *d_out = d;
    const __m512 idv = _mm512_set1_ps(id);
    const __m512i q0 = quant_lanes(v0, idv), q1 = quant_lanes(v1, idv);
    _mm_storeu_si128((__m128i *) qs, _mm512_maskz_cvtepi32_epi8(all16, q0));
    _mm_storeu_si128((__m128i *) (qs + 16), _mm512_maskz_cvtepi32_epi8(all16, q1));
    if (!Sum) {
        return 0;
    }
    // each lane's low byte, sign-extended
    const __m512i s0 = _mm512_maskz_srai_epi32(all16, _mm512_maskz_slli_epi32(all16, q0, 24), 24);
    const __m512i s1 = _mm512_maskz_srai_epi32(all16, _mm512_maskz_slli_epi32(all16, q1, 24), 24);
    const __m512i t = _mm512_maskz_add_epi32(all16, s0, s1);
    const __m256i t8 = _mm256_add_epi32(half_of(t, 0), half_of(t, 1));
    __m128i u = _mm_add_epi32(_mm256_castsi256_si128(t8), _mm256_extracti128_si256(t8, 1));
    u = _mm_add_epi32(u, _mm_shuffle_epi32(u, 0x4E));
    u = _mm_add_epi32(u, _mm_shuffle_epi32(u, 0xB1));
    return _mm_cvtsi128_si32(u);
}

} // namespace

void quantize_row_q8_0_avx512(const float * x, void * vy, int64_t k) {
    q8_rows<block_q8_0>(x, vy, k, [](const float * b, float * d, int8_t * qs) { return quantise_block<false>(b, d, qs); });
}

void quantize_row_q8_1_avx512(const float * x, void * vy, int64_t k) {
    q8_rows<block_q8_1>(x, vy, k, [](const float * b, float * d, int8_t * qs) { return quantise_block<true>(b, d, qs); });
}

#include "avx512-end.h"

#endif
