// AVX-512 forms of the normalisations, chosen at run time on processors
// that have them: layer normalisation's passes, and RMS normalisation's
// double sums of squares.
//
// Layer normalisation's sums: two rows' eight-lane accumulators share one
// register, row r in the low half and row r + 1 in the high half, so that one
// addition serves both rows while every lane sees the AVX2 form's additions
// in its order, and each half is reduced as that form reduces its register:
// the sums are its bits (and so the portable form's).
//
// RMS normalisation's sums of squares: each row's sum is a chain of
// additions in element order, so the work is spread across rows instead:
// eight rows share one register of doubles, lane r holding row r's sum, and
// several such registers run side by side so that no addition waits on the
// one before. Every lane sees the portable form's additions in its order:
// the sums are its bits.

#include "../forms.h"
#include "sum-sq-rest.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#include "avx512-begin.h"

namespace {

// A masked form with every lane set stands for the plain intrinsic, whose
// header trips the compiler's uninitialised-value warning.
constexpr __mmask8 ALL = 0xff;

// An 8 x 8 block: row r's elements i..i+7 in a[r] become element i+j of every
// row in a[j], lane r.
inline void transpose8(__m256 a[8]) {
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

// G groups of eight rows; each group's eight chains in the lanes of one
// register, every square formed in single precision, widened and added in
// element order.
template <int G>
void rows_sum_sq(const float * const * xs, int64_t n, double * out) {
    const float * x[8 * G];
    __m512d s[G];
    for (int r = 0; r < 8 * G; r++) {
        x[r] = xs[r];
    }
    for (int g = 0; g < G; g++) {
        s[g] = _mm512_setzero_pd();
    }
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 a[G][8];
#pragma GCC unroll 4
        for (int g = 0; g < G; g++) {
#pragma GCC unroll 8
            for (int r = 0; r < 8; r++) {
                const __m256 v = _mm256_loadu_ps(x[8 * g + r] + i);
                a[g][r] = _mm256_mul_ps(v, v);
            }
            transpose8(a[g]);
        }
        // the groups' additions interleaved: independent chains
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
#pragma GCC unroll 4
            for (int g = 0; g < G; g++) {
                s[g] = _mm512_add_pd(s[g], _mm512_maskz_cvtps_pd(ALL, a[g][j]));
            }
        }
    }
    for (int g = 0; g < G; g++) {
        _mm512_storeu_pd(out + 8 * g, s[g]);
    }
    vorn_sum_sq_rest(8 * G, i, n, x, out);
}

// Elements i..i+7 of row a in the low half, of row b in the high half.
inline __m512 load_pair(const float * a, const float * b) {
    const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(a)));
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(ALL, lo, _mm256_castps_pd(_mm256_loadu_ps(b)), 1));
}

inline __m256 low_half(__m512 v) {
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(ALL, _mm512_castps_pd(v), 0));
}

inline __m256 high_half(__m512 v) {
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(ALL, _mm512_castps_pd(v), 1));
}

inline __m512 splat_pair(float a, float b) {
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(ALL, _mm512_castps_pd(_mm512_set1_ps(a)), _mm256_castps_pd(_mm256_set1_ps(b)), 1));
}

// The AVX2 form's reduction of one row's eight lanes.
inline float reduce8(__m256 s) {
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    float l[4];
    _mm_storeu_ps(l, t);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// The eight-lane sums of K rows: the pairs' registers, and for an odd K the
// last row's own half-width one.
template <int K>
struct pair_sums {
    static constexpr int P = K / 2;
    __m512 s[P > 0 ? P : 1];
    __m256 last;

    pair_sums() {
        for (int p = 0; p < P; p++) {
            s[p] = _mm512_setzero_ps();
        }
        last = _mm256_setzero_ps();
    }

    float row(int r) const {
        if (r == K - 1 && K % 2 == 1) {
            return reduce8(last);
        }
        const __m512 v = s[r / 2];
        return reduce8(r % 2 == 0 ? low_half(v) : high_half(v));
    }
};

template <int K>
void rows_sum(const float * const * xs, int64_t n, float * out) {
    const float * x[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
    }
    pair_sums<K> acc;
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int p = 0; p < K / 2; p++) {
            acc.s[p] = _mm512_add_ps(acc.s[p], load_pair(x[2 * p] + i, x[2 * p + 1] + i));
        }
        if (K % 2 == 1) {
            acc.last = _mm256_add_ps(acc.last, _mm256_loadu_ps(x[K - 1] + i));
        }
    }
    for (int r = 0; r < K; r++) {
        float t = nv > 0 ? acc.row(r) : 0.0f;
        for (int64_t i = nv; i < n; i++) {
            t += x[r][i];
        }
        out[r] = t;
    }
}

template <int K, bool store>
void rows_shift_sq(const float * const * xs, const float * b, float * const * ys, int64_t n, float * out) {
    const float * x[K];
    float * y[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
        y[r] = store ? ys[r] : nullptr;
    }
    __m512 vb[K / 2 > 0 ? K / 2 : 1];
    for (int p = 0; p < K / 2; p++) {
        vb[p] = splat_pair(b[2 * p], b[2 * p + 1]);
    }
    const __m256 vlast = _mm256_set1_ps(b[K - 1]);
    pair_sums<K> acc;
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int p = 0; p < K / 2; p++) {
            const __m512 a = _mm512_add_ps(load_pair(x[2 * p] + i, x[2 * p + 1] + i), vb[p]);
            if (store) {
                _mm256_storeu_ps(y[2 * p] + i, low_half(a));
                _mm256_storeu_ps(y[2 * p + 1] + i, high_half(a));
            }
            acc.s[p] = _mm512_add_ps(acc.s[p], _mm512_mul_ps(a, a));
        }
        if (K % 2 == 1) {
            const __m256 a = _mm256_add_ps(_mm256_loadu_ps(x[K - 1] + i), vlast);
            if (store) {
                _mm256_storeu_ps(y[K - 1] + i, a);
            }
            acc.last = _mm256_add_ps(acc.last, _mm256_mul_ps(a, a));
        }
    }
    for (int r = 0; r < K; r++) {
        float t = nv > 0 ? acc.row(r) : 0.0f;
        for (int64_t i = nv; i < n; i++) {
            const float v = x[r][i] + b[r];
            if (store) {
                y[r][i] = v;
            }
            t += v * v;
        }
        out[r] = t;
    }
}

template <bool store>
void rows_shift_sq_k(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    switch (k) {
        case 8: rows_shift_sq<8, store>(x, b, y, n, out); break;
        case 7: rows_shift_sq<7, store>(x, b, y, n, out); break;
        case 6: rows_shift_sq<6, store>(x, b, y, n, out); break;
        case 5: rows_shift_sq<5, store>(x, b, y, n, out); break;
        case 4: rows_shift_sq<4, store>(x, b, y, n, out); break;
        case 3: rows_shift_sq<3, store>(x, b, y, n, out); break;
        case 2: rows_shift_sq<2, store>(x, b, y, n, out); break;
        default: rows_shift_sq<1, store>(x, b, y, n, out); break;
    }
}

} // namespace

void vorn_rows_sum_avx512(int k, int64_t n, const float * const * x, float * out) {
    switch (k) {
        case 8: rows_sum<8>(x, n, out); break;
        case 7: rows_sum<7>(x, n, out); break;
        case 6: rows_sum<6>(x, n, out); break;
        case 5: rows_sum<5>(x, n, out); break;
        case 4: rows_sum<4>(x, n, out); break;
        case 3: rows_sum<3>(x, n, out); break;
        case 2: rows_sum<2>(x, n, out); break;
        default: rows_sum<1>(x, n, out); break;
    }
}

void vorn_rows_shift_sq_avx512(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    (y != nullptr ? rows_shift_sq_k<true> : rows_shift_sq_k<false>)(k, n, x, b, y, out);
}

void vorn_rows_sum_sq_avx512(int k, int64_t n, const float * const * x, double * out) {
    int r = 0;
    for (; k - r >= 16; r += 16) {
        rows_sum_sq<2>(x + r, n, out + r);
    }
    if (k - r >= 8) {
        rows_sum_sq<1>(x + r, n, out + r);
        r += 8;
    }
    if (r < k) {
        vorn_rows_sum_sq_avx2(k - r, n, x + r, out + r);
    }
}

// Layer normalisation's last pass, sixteen lanes a step.
void vorn_shift_scale_avx512(int64_t n, float * y, const float * x, float b, float s) {
    const __m512 vb = _mm512_set1_ps(b), vs = _mm512_set1_ps(s);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_add_ps(_mm512_loadu_ps(x + i), vb), vs));
    }
    for (; i < n; i++) {
        const float v = x[i] + b;
        y[i] = v * s;
    }
}

#include "avx512-end.h"

#endif
