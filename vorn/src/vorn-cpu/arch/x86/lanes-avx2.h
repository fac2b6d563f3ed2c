#pragma once

// Eight float lanes in a 256-bit register: the operations the forms written
// once for every register width (softmax-lanes.h, norm-lanes.h) ask of a
// width, for the AVX2 files. lanes-avx512.h is the same for sixteen lanes;
// an operation means the same lane by lane in both, so a form's numbers do
// not depend on the width it is instantiated for.

#include "widen-avx2.h"
#include <immintrin.h>
#include <stdint.h>

namespace {

struct lanes_avx2 {
    static constexpr int lanes = 8;
    using F = __m256;   // floats
    using I = __m256i;  // 32-bit integers
    using M = __m256;   // a lane mask: all ones where true

    static F zero() { return _mm256_setzero_ps(); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32((int) u)); }
    static F load(const float * p) { return _mm256_loadu_ps(p); }
    // lanes halves widened (exact)
    static F load_half(const vorn_fp16_t * p) { return vorn_widen8_avx2(p); }
    static void store(float * p, F v) { _mm256_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    // a where a > b, else b (b where either is NaN)
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    static F abs(F v) { return _mm256_and_ps(v, bits(0x7fffffffu)); }

    static I set1_i(uint32_t u) { return _mm256_set1_epi32((int) u); }
    static I as_int(F v) { return _mm256_castps_si256(v); }
    static F as_float(I v) { return _mm256_castsi256_ps(v); }
    static I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
    static I sub_i(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I shl23(I v) { return _mm256_slli_epi32(v, 23); }

    static M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
    // b where m, else a
    static F select(M m, F a, F b) { return _mm256_blendv_ps(a, b, m); }
    // v where m, else 0
    static I keep_i(M m, I v) { return _mm256_and_si256(_mm256_castps_si256(m), v); }

    // Layer normalisation's sums: the registers hold rows8 rows' eight-lane
    // accumulators each (here one); elements i..i+7 of x[0..rows8) as one
    // register, b[0..rows8) splat over their rows' lanes, the store of such
    // a register, and row j's eight lanes reduced (the halves, then the
    // pairs). row8 is the width that holds exactly one row, for a count of
    // rows that leaves one over.
    static constexpr int rows8 = 1;
    using row8 = lanes_avx2;
    static F load_rows8(const float * const * x, int64_t i) { return _mm256_loadu_ps(x[0] + i); }
    static F splat_rows8(const float * b) { return _mm256_set1_ps(b[0]); }
    static void store_rows8(float * const * y, int64_t i, F v) { _mm256_storeu_ps(y[0] + i, v); }
    static float reduce_row8(F s, int) {
        const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        float l[4];
        _mm_storeu_ps(l, t);
        return (l[0] + l[1]) + (l[2] + l[3]);
    }

    // The F32 dot product's reduction of its two eight-lane accumulators
    // (a step's registers, rows-lanes.h): added lane by lane, then the
    // halves, then the pairs.
    static float reduce16(const F (&a)[2]) { return reduce_row8(_mm256_add_ps(a[0], a[1]), 0); }

    // RMS normalisation's sums of squares: a register of doubles holds
    // rows_d rows' sums, one a lane; Q is a register of rows_d floats.
    // transpose_d turns rows_d such registers, row r's elements i.. in
    // a[r], into element i + j of every row in a[j], lane r.
    static constexpr int rows_d = 4;
    using D = __m256d;
    using Q = __m128;
    static D zero_d() { return _mm256_setzero_pd(); }
    static Q load_q(const float * p) { return _mm_loadu_ps(p); }
    static Q mul_q(Q a, Q b) { return _mm_mul_ps(a, b); }
    static void transpose_d(Q a[4]) { _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]); }
    // s + the lanes of a, each widened (exactly)
    static D add_widened(D s, Q a) { return _mm256_add_pd(s, _mm256_cvtps_pd(a)); }
    static void store_d(double * p, D s) { _mm256_storeu_pd(p, s); }

    // The softmax sums: the group sums (v0 + v1) + (v2 + v3), ... of the
    // lanes, each added in lane order to a double sum.
    static void add_groups(double & sum, F v) {
        __m256 h = _mm256_hadd_ps(v, v);
        h = _mm256_hadd_ps(h, h);
        sum += (double) _mm256_cvtss_f32(h);
        sum += (double) _mm_cvtss_f32(_mm256_extractf128_ps(h, 1));
    }
    // The first g groups of four (g < lanes / 4, so one), the other lanes 0;
    // their store; their sums added as add_groups adds them.
    static F load_groups(const float * p, int) { return _mm256_zextps128_ps256(_mm_loadu_ps(p)); }
    static void store_groups(float * p, int, F v) { _mm_storeu_ps(p, _mm256_castps256_ps128(v)); }
    static void add_first_groups(double & sum, F v, int) {
        __m256 h = _mm256_hadd_ps(v, v);
        h = _mm256_hadd_ps(h, h);
        sum += (double) _mm256_cvtss_f32(h);
    }
};

} // namespace
