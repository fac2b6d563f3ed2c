#pragma once

// The x86 sum code of the quantised dot products (vorn_qsum_avx2, the
// members of vorn_qsum_plain that the forms use, arch/generic/qsum.h):
// sign-extended to 16 bits and multiplied pairwise into 32-bit lanes with
// 256-bit vectors (no saturation at any input). Integer sums are exact, so
// it gives the portable code's values. Only the AVX2 record's forms
// (qdot.cpp) instantiate the forms with it.

#include "platform/isa.h"

#include <stdint.h>

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

// The pair sums of 32 levels held in a register times y: values 0-15 in
// *lo, 16-31 in *hi, eight 32-bit lanes each.
static inline void vorn_qpairs32_reg(__m256i L, const int8_t * y, __m256i * lo, __m256i * hi) {
    const __m256i x0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(L));
    const __m256i x1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(L, 1));
    const __m256i y0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) y));
    const __m256i y1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y + 16)));
    *lo = _mm256_madd_epi16(x0, y0);
    *hi = _mm256_madd_epi16(x1, y1);
}

// The sum for 32 levels held in a register.
static inline int vorn_qsum32_reg(__m256i L, const int8_t * y) {
    __m256i p0, p1;
    vorn_qpairs32_reg(L, y, &p0, &p1);
    const __m256i p = _mm256_add_epi32(p0, p1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

static inline int vorn_qsum32(const int8_t * x, const int8_t * y) {
    const __m256i x0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x));
    const __m256i x1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (x + 16)));
    const __m256i y0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) y));
    const __m256i y1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y + 16)));
    const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(x0, y0), _mm256_madd_epi16(x1, y1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// Nibble levels (element j low nibble of qs[j], j + 16 high, less bias) times y, in registers.
static inline int vorn_q4sum32(const uint8_t * qs, int bias, const int8_t * y) {
    const __m128i q = _mm_loadu_si128((const __m128i *) qs);
    const __m128i m = _mm_set1_epi8(15), b = _mm_set1_epi8((char) bias);
    const __m256i L = _mm256_set_m128i(_mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), m), b), _mm_sub_epi8(_mm_and_si128(q, m), b));
    return vorn_qsum32_reg(L, y);
}

// Eight 32-bit lanes whose sum is vorn_q4sum32(qs, bias, y), left unreduced so
// that several blocks share one reduction (vorn_qreduce4). The nibbles stay
// unsigned for the unsigned-by-signed pair products; each pair is at most
// 2 * 15 * 128 from the nibbles and 2 * 8 * 128 from the bias, so the 16-bit
// difference never saturates and the sum is exact for any quant bytes.
static inline __m256i vorn_q4lanes(const uint8_t * qs, int bias, const int8_t * y) {
    const __m128i q = _mm_loadu_si128((const __m128i *) qs);
    const __m256i n = _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(q, 4), q), _mm256_set1_epi8(15));
    const __m256i Y = _mm256_loadu_si256((const __m256i *) y);
    const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(n, Y), _mm256_maddubs_epi16(_mm256_set1_epi8((char) bias), Y));
    return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
}

// The lane sums of a, b, c and d, in that order.
static inline __m128i vorn_qreduce4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i abcd = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
    return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// The sum of 32 five-bit levels (nibbles of qs, fifth bits of the word qh,
// less bias) times y, in registers only: built in memory, the 32 levels would
// be written in two halves and read whole, a load the processor cannot
// forward from the pending stores, which stalls every block.
static inline int vorn_q5sum32(const uint8_t * qs, const uint8_t * qh, int bias, const int8_t * y) {
    const __m128i q = _mm_loadu_si128((const __m128i *) qs);
    const __m128i m = _mm_set1_epi8(15);
    const __m256i nib = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), m), _mm_and_si128(q, m));
    int32_t h;
    __builtin_memcpy(&h, qh, sizeof h);
    const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x((long long) 0x8040201008040201ull);
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(h), pick);
    v = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit), _mm256_set1_epi8(16));
    return vorn_qsum32_reg(_mm256_sub_epi8(_mm256_add_epi8(nib, v), _mm256_set1_epi8((char) bias)), y);
}

// Codebook levels: four 8-byte grid words, value 8 j + i negated where bit i
// of byte j of `signs` is set (-v as a byte: v XOR 0xFF, plus 1).
static inline __m256i vorn_qgrid32_reg(const uint64_t * grid, uint32_t signs) {
    // from the words, not from memory: words just stored would be read back
    // whole, a load the processor cannot forward from the pending stores
    const __m256i g = _mm256_setr_epi64x((long long) grid[0], (long long) grid[1], (long long) grid[2], (long long) grid[3]);
    const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x((long long) 0x8040201008040201ull);
    const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32((int) signs), pick);
    const __m256i m = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
    return _mm256_sub_epi8(_mm256_xor_si256(g, m), m);
}

// The sum of 32 codebook levels times y.
static inline int vorn_qgrid_sum32(const uint64_t * grid, uint32_t signs, const int8_t * y) {
    return vorn_qsum32_reg(vorn_qgrid32_reg(grid, signs), y);
}

// The sums of levels 0-15 and 16-31 times y, apart.
static inline void vorn_qgrid_sums16(const uint64_t * grid, uint32_t signs, const int8_t * y, int * lo, int * hi) {
    __m256i p0, p1;
    vorn_qpairs32_reg(vorn_qgrid32_reg(grid, signs), y, &p0, &p1);
    // in each 128-bit lane two pair sums of levels 0-15, then two of levels 16-31
    const __m256i p = _mm256_hadd_epi32(p0, p1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_hadd_epi32(s, s);
    *lo = _mm_cvtsi128_si32(s);
    *hi = _mm_extract_epi32(s, 1);
}

struct vorn_qsum_avx2 {
    static int sum32(const int8_t * x, const int8_t * y) { return vorn_qsum32(x, y); }
    static int q4sum32(const uint8_t * qs, int bias, const int8_t * y) { return vorn_q4sum32(qs, bias, y); }
    static int q5sum32(const uint8_t * qs, const uint8_t * qh, int bias, const int8_t * y) {
        return vorn_q5sum32(qs, qh, bias, y);
    }
    static int grid_sum32(const uint64_t * grid, uint32_t signs, const int8_t * y) {
        return vorn_qgrid_sum32(grid, signs, y);
    }
    static void grid_sums16(const uint64_t * grid, uint32_t signs, const int8_t * y, int * lo, int * hi) {
        vorn_qgrid_sums16(grid, signs, y, lo, hi);
    }
};
#endif
