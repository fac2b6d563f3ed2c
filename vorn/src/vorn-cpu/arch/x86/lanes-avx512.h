#pragma once

// Sixteen float lanes in a 512-bit register: lanes-avx2.h's operations for
// the AVX-512 files, which include it inside their avx512f target region
// (with lanes-avx2.h, whose eight-lane operations it uses on half registers).
// (Masked forms with every lane set stand for the plain intrinsics, whose
// headers trip this compiler's uninitialised-value warning.)

#include "lanes-avx2.h"

#include <immintrin.h>
#include <stdint.h>

namespace {

struct lanes_avx512 {
    static constexpr int lanes = 16;
    static constexpr __mmask16 ALL = 0xffff;
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;

    static F zero() { return _mm512_setzero_ps(); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F bits(uint32_t u) { return _mm512_castsi512_ps(_mm512_set1_epi32((int) u)); }
    static F load(const float * p) { return _mm512_loadu_ps(p); }
    static F load_half(const vorn_fp16_t * p) {
        return _mm512_maskz_cvtph_ps(ALL, _mm256_loadu_si256((const __m256i *) p));
    }
    static void store(float * p, F v) { _mm512_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static F max(F a, F b) { return _mm512_maskz_max_ps(ALL, a, b); }
    static F abs(F v) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff))); }

    static I set1_i(uint32_t u) { return _mm512_set1_epi32((int) u); }
    static I as_int(F v) { return _mm512_castps_si512(v); }
    static F as_float(I v) { return _mm512_castsi512_ps(v); }
    static I add_i(I a, I b) { return _mm512_add_epi32(a, b); }
    static I sub_i(I a, I b) { return _mm512_sub_epi32(a, b); }
    static I shl23(I v) { return _mm512_maskz_slli_epi32(ALL, v, 23); }

    static M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static bool any(M m) { return m != 0; }
    static F select(M m, F a, F b) { return _mm512_mask_mov_ps(a, m, b); }
    static I keep_i(M m, I v) { return _mm512_maskz_mov_epi32(m, v); }

    // Layer normalisation's sums (lanes-avx2.h): two rows a register, row
    // x[0] in the low half and x[1] in the high half; the one row left of an
    // odd count in a 256-bit register.
    static constexpr int rows8 = 2;
    using row8 = lanes_avx2;
    static F load_rows8(const float * const * x, int64_t i) {
        const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(x[0] + i)));
        return _mm512_castpd_ps(_mm512_maskz_insertf64x4((__mmask8) 0xff, lo, _mm256_castps_pd(_mm256_loadu_ps(x[1] + i)), 1));
    }
    static F splat_rows8(const float * b) {
        return _mm512_castpd_ps(_mm512_maskz_insertf64x4((__mmask8) 0xff, _mm512_castps_pd(_mm512_set1_ps(b[0])),
                                                         _mm256_castps_pd(_mm256_set1_ps(b[1])), 1));
    }
    static __m256 half(F v, int j) {
        return _mm256_castpd_ps(j == 0 ? _mm512_maskz_extractf64x4_pd((__mmask8) 0xff, _mm512_castps_pd(v), 0)
                                       : _mm512_maskz_extractf64x4_pd((__mmask8) 0xff, _mm512_castps_pd(v), 1));
    }
    static void store_rows8(float * const * y, int64_t i, F v) {
        _mm256_storeu_ps(y[0] + i, half(v, 0));
        _mm256_storeu_ps(y[1] + i, half(v, 1));
    }
    static float reduce_row8(F s, int j) { return lanes_avx2::reduce_row8(half(s, j), 0); }

    // The F32 dot product's reduction (lanes-avx2.h) of one register that
    // holds both accumulators, one a half: the halves added lane by lane,
    // then reduced as an eight-lane row.
    static float reduce16(const F (&a)[1]) { return lanes_avx2::reduce_row8(_mm256_add_ps(half(a[0], 0), half(a[0], 1)), 0); }

    // RMS normalisation's sums of squares: eight rows a register of doubles.
    static constexpr int rows_d = 8;
    using D = __m512d;
    using Q = __m256;
    static D zero_d() { return _mm512_setzero_pd(); }
    static Q load_q(const float * p) { return _mm256_loadu_ps(p); }
    static Q mul_q(Q a, Q b) { return _mm256_mul_ps(a, b); }
    static void transpose_d(Q a[8]) {
        __m256 t[8], u[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r += 2) {
            t[r] = _mm256_unpacklo_ps(a[r], a[r + 1]);
            t[r + 1] = _mm256_unpackhi_ps(a[r], a[r + 1]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < 8; r += 4) {
            u[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
            u[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xee);
            u[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
            u[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xee);
        }
#pragma GCC unroll 8
        for (int j = 0; j < 4; j++) {
            a[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
            a[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
        }
    }
    static D add_widened(D s, Q a) { return _mm512_add_pd(s, _mm512_maskz_cvtps_pd((__mmask8) 0xff, a)); }
    static void store_d(double * p, D s) { _mm512_storeu_pd(p, s); }

    // The four group sums (v0 + v1) + (v2 + v3), ... of the lanes, in lanes
    // 0-3 of a register, still single precision.
    static __m128 group_sums4(F v) {
        const __m512 t = _mm512_add_ps(v, _mm512_maskz_permute_ps(ALL, v, 0xb1));  // lanes 2j: v2j + v2j+1
        const __m512 u = _mm512_add_ps(t, _mm512_maskz_permute_ps(ALL, t, 0x4e));  // lanes 4j: the group's sum
        const __m512 g = _mm512_maskz_permutexvar_ps(ALL, _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), u);
        return _mm512_maskz_extractf32x4_ps((__mmask8) 0xf, g, 0);
    }
    static void add_groups(double & sum, F v) {
        const __m256d g = _mm256_cvtps_pd(group_sums4(v));
        // four dependent additions, kept as scalars so that the compiler
        // does not reorder them
        const __m128d lo = _mm256_castpd256_pd128(g), hi = _mm256_extractf128_pd(g, 1);
        sum += _mm_cvtsd_f64(lo);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        sum += _mm_cvtsd_f64(hi);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    }
    static __mmask16 groups_mask(int g) { return (__mmask16) ((1u << (4 * g)) - 1); }
    static F load_groups(const float * p, int g) { return _mm512_maskz_loadu_ps(groups_mask(g), p); }
    static void store_groups(float * p, int g, F v) { _mm512_mask_storeu_ps(p, groups_mask(g), v); }
    static void add_first_groups(double & sum, F v, int g) {
        double l[4];
        _mm256_storeu_pd(l, _mm256_cvtps_pd(group_sums4(v)));
        for (int j = 0; j < g; j++) {
            sum += l[j];
        }
    }
};

} // namespace
