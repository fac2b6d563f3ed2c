// AVX2 forms of the normalisation row passes. One 256-bit register
// holds exactly the two four-lane accumulators of the portable form
// (elements i..i+3 in its low half, i+4..i+7 in its high half), and the
// reduction adds the halves, then the pairs: the sums are the portable
// form's bit for bit.

#include "../forms.h"
#include "sum-sq-rest.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

namespace {

inline float reduce8(__m256 s) {
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    float l[4];
    _mm_storeu_ps(l, t);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

template <int K>
void rows_sum(const float * const * xs, int64_t n, float * out) {
    const float * x[K];
    __m256 s[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
        s[r] = _mm256_setzero_ps();
    }
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            s[r] = _mm256_add_ps(s[r], _mm256_loadu_ps(x[r] + i));
        }
    }
    for (int r = 0; r < K; r++) {
        float t = nv > 0 ? reduce8(s[r]) : 0.0f;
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
    __m256 s[K], vb[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
        y[r] = store ? ys[r] : nullptr;
        s[r] = _mm256_setzero_ps();
        vb[r] = _mm256_set1_ps(b[r]);
    }
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            const __m256 a = _mm256_add_ps(_mm256_loadu_ps(x[r] + i), vb[r]);
            if (store) {
                _mm256_storeu_ps(y[r] + i, a);
            }
            s[r] = _mm256_add_ps(s[r], _mm256_mul_ps(a, a));
        }
    }
    for (int r = 0; r < K; r++) {
        float t = nv > 0 ? reduce8(s[r]) : 0.0f;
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

// Groups of four rows, each group's four chains in the lanes of one
// register of doubles: four elements of each row are squared, transposed so
// that one register holds element i of all four rows, widened and added,
// element by element in order. G groups run side by side.
template <int G>
void rows_sum_sq(const float * const * xs, int64_t n, double * out) {
    const float * x[4 * G];
    __m256d s[G];
    for (int r = 0; r < 4 * G; r++) {
        x[r] = xs[r];
    }
    for (int g = 0; g < G; g++) {
        s[g] = _mm256_setzero_pd();
    }
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
#pragma GCC unroll 4
        for (int g = 0; g < G; g++) {
            __m128 a0 = _mm_loadu_ps(x[4 * g] + i), a1 = _mm_loadu_ps(x[4 * g + 1] + i);
            __m128 a2 = _mm_loadu_ps(x[4 * g + 2] + i), a3 = _mm_loadu_ps(x[4 * g + 3] + i);
            a0 = _mm_mul_ps(a0, a0);
            a1 = _mm_mul_ps(a1, a1);
            a2 = _mm_mul_ps(a2, a2);
            a3 = _mm_mul_ps(a3, a3);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            s[g] = _mm256_add_pd(s[g], _mm256_cvtps_pd(a0));
            s[g] = _mm256_add_pd(s[g], _mm256_cvtps_pd(a1));
            s[g] = _mm256_add_pd(s[g], _mm256_cvtps_pd(a2));
            s[g] = _mm256_add_pd(s[g], _mm256_cvtps_pd(a3));
        }
    }
    for (int g = 0; g < G; g++) {
        _mm256_storeu_pd(out + 4 * g, s[g]);
    }
    vorn_sum_sq_rest(4 * G, i, n, x, out);
}

template <bool store>
void rows_shift_sq_k(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) {
        rows_shift_sq<decltype(rows)::value, store>(x + r, b + r, store ? y + r : nullptr, n, out + r);
    });
}

} // namespace

// Four rows a call of the templates: a row's sum does not depend on the
// others beside it.
void vorn_rows_sum_avx2(int k, int64_t n, const float * const * x, float * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) { rows_sum<decltype(rows)::value>(x + r, n, out + r); });
}

void vorn_rows_shift_sq_avx2(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    (y != nullptr ? rows_shift_sq_k<true> : rows_shift_sq_k<false>)(k, n, x, b, y, out);
}

void vorn_shift_scale_avx2(int64_t n, float * y, const float * x, float b, float s) {
    const __m256 vb = _mm256_set1_ps(b), vs = _mm256_set1_ps(s);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(x + i), vb), vs));
    }
    for (; i < n; i++) {
        const float v = x[i] + b;
        y[i] = v * s;
    }
}

void vorn_rows_sum_sq_avx2(int k, int64_t n, const float * const * x, double * out) {
    int r = 0;
    for (; k - r >= 8; r += 8) {
        rows_sum_sq<2>(x + r, n, out + r);
    }
    if (k - r >= 4) {
        rows_sum_sq<1>(x + r, n, out + r);
        r += 4;
    }
    if (r < k) {
        vorn_rows_sum_sq_generic(k - r, n, x + r, out + r);
    }
}
#endif
