// The activation quantisers (q8_0, q8_1; q8_K below) on AVX2, the bytes of
// their scalar twins (quantize_row_q8_0_even, quantize_row_q8_1_even) for
// every input: a block of 32 values in four registers. The block maximum is
// exact in any order; a NaN anywhere in the block makes it NaN, as in the
// scalar loop. Each quant is the scalar step's: the one rounded product
// x * id, rounded to the nearest integer with halves to even, then converted
// as vorn_f32_to_i32_sat converts (NaN to 0, saturating) and cut to its low
// eight bits. Quantising a product's activations took a third as long as its
// tiles did with the scalar loop.

#include "../../quants-dot.h"
#include "../../cpu-impl.h"
#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "qact-rows.h"

namespace {

// The block's 32 values in four registers, their largest magnitude (NaN
// where any value is NaN).
inline float block_amax(const __m256 * v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_andnot_ps(sign, v[0]);
    __m256 nan = _mm256_cmp_ps(v[0], v[0], _CMP_UNORD_Q);
    for (int i = 1; i < 4; i++) {
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v[i], v[i], _CMP_UNORD_Q));
    }
    if (_mm256_movemask_ps(nan) != 0) {
        return NAN;
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// Eight quants as 32-bit lanes whose low byte is the quant.
inline __m256i quant_lanes(__m256 x, __m256 id) {
    const __m256 r = _mm256_round_ps(_mm256_mul_ps(x, id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // NaN and both overflows convert to INT32_MIN (low byte 0, as NaN's 0
    // and the negative saturation give); the positive saturation is INT32_MAX
    const __m256 high = _mm256_cmp_ps(r, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
    return _mm256_blendv_epi8(_mm256_cvttps_epi32(r), _mm256_set1_epi32(INT32_MAX), _mm256_castps_si256(high));
}

// The block's scale (*d) and quants; returns the sum of the quants.
inline int quantise_block(const float * x, float * d_out, int8_t * qs) {
    __m256 v[4];
    for (int i = 0; i < 4; i++) v[i] = _mm256_loadu_ps(x + 8 * i);
    const float d = block_amax(v) / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    *d_out = d;
    const __m256 idv = _mm256_set1_ps(id);
    const __m256i low = _mm256_set1_epi32(0xFF);
    __m256i q[4];
    for (int i = 0; i < 4; i++) q[i] = _mm256_and_si256(quant_lanes(v[i], idv), low);
    // unsigned packs keep the bytes (all within 0..255); the lane order is
    // put back by the last permutation
    const __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], q[3]));
    const __m256i bytes = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, bytes);
    // the quants' sum as signed bytes, in 16-bit pair sums
    const __m256i w = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), bytes), _mm256_set1_epi16(1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// q8_K: a block of 256 values in 32 registers.
constexpr int q8k_regs = QK_K / 8;

// The largest magnitude of the block, NaN left out (as the scalar
// comparison leaves it out: a maximum instruction gives its second operand
// where the first is NaN), and the first value of that magnitude.
inline float q8k_signed_max(const __m256 * v, float * amax_out) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps();
    for (int r = 0; r < q8k_regs; r++) m = _mm256_max_ps(_mm256_andnot_ps(sign, v[r]), m);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    *amax_out = amax;
    const __m256 a = _mm256_set1_ps(amax);
    for (int r = 0; r < q8k_regs; r++) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, v[r]), a, _CMP_EQ_OQ));
        if (hit != 0) {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, v[r]);
            return lanes[__builtin_ctz((unsigned) hit)];
        }
    }
    return 0.0f; // (not reached: a lane holds the largest magnitude)
}

// Eight quants of the scalar step, min(127, round_half_even(x * iscale)),
// as 32-bit lanes: the same bit arithmetic (the product plus 1.5 * 2^23,
// its low 23 bits less 2^22), so NaN gives 0 as there.
inline __m256i q8k_quants(__m256 x, __m256 iscale) {
    const __m256 s = _mm256_add_ps(_mm256_mul_ps(iscale, x), _mm256_set1_ps(12582912.0f));
    const __m256i q = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(s), _mm256_set1_epi32(0x007FFFFF)),
                                       _mm256_set1_epi32(0x00400000));
    return _mm256_min_epi32(q, _mm256_set1_epi32(127));
}

} // namespace

// The bytes of quantize_row_q8_K_ref for every input.
void quantize_row_q8_K_avx2(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        __m256 v[q8k_regs];
        for (int r = 0; r < q8k_regs; r++) v[r] = _mm256_loadu_ps(x + 8 * r);
        float amax;
        const float max = q8k_signed_max(v, &amax);
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof y[i]);
            continue;
        }
        const float iscale = -127.0f / max;
        const __m256 is = _mm256_set1_ps(iscale);
        const __m256i low = _mm256_set1_epi32(0xFF), ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
        __m256i w[8]; // per 32 quants: lanes 0-3 the sums of four of the first 16, 4-7 of the next 16
        for (int g = 0; g < 8; g++) {
            __m256i q[4];
            for (int j = 0; j < 4; j++) q[j] = _mm256_and_si256(q8k_quants(v[4 * g + j], is), low);
            // unsigned packs keep the low bytes; the permutation puts the lanes back in order
            const __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], q[3]));
            const __m256i bytes = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            _mm256_storeu_si256((__m256i *) (y[i].qs + 32 * g), bytes);
            w[g] = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, bytes), ones16);
        }
        // the sixteen sums of 16: each half of c[h] holds groups 4h..4h+3's
        // first (low) and second (high) sums; put in order, then narrowed
        __m256i c[2];
        for (int h = 0; h < 2; h++) {
            const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(w[4 * h], w[4 * h + 1]), _mm256_hadd_epi32(w[4 * h + 2], w[4 * h + 3]));
            c[h] = _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        }
        _mm256_storeu_si256((__m256i *) y[i].bsums, _mm256_permute4x64_epi64(_mm256_packs_epi32(c[0], c[1]), 0xD8));
        y[i].d = 1.0f / iscale;
    }
}

void quantize_row_q8_0_avx2(const float * x, void * vy, int64_t k) {
    q8_rows<block_q8_0>(x, vy, k, [](const float * b, float * d, int8_t * qs) { return quantise_block(b, d, qs); });
}

void quantize_row_q8_1_avx2(const float * x, void * vy, int64_t k) {
    q8_rows<block_q8_1>(x, vy, k, [](const float * b, float * d, int8_t * qs) { return quantise_block(b, d, qs); });
}

#endif
