// AVX2 row groups and tiles of the matrix-product driver. Every dot product
// here follows its type's recipe step for step (same accumulators, same
// reduction, same remainder), so a row computed here equals the dot
// product's; rows and columns share their loads.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../rows-group.h"
#include "lanes-avx2.h"
#include "rows-lanes.h"
#include <immintrin.h>

namespace {

using V = lanes_avx2;

template <int R>
void tile_rows_f32(int n, const float * const * x, const float * const * y, int64_t ncols, float * out, int64_t ldo) {
    int64_t c = 0;
    for (; c + 2 <= ncols; c += 2) tile_f32<V, R, 2>(n, x, y + c, out + c * ldo, ldo);
    for (; c < ncols; c++) tile_f32<V, R, 1>(n, x, y + c, out + c * ldo, ldo);
}


// A group of rows against one column is a one-column tile.
template <int R>
void rows_f32(int n, float * s, const float * const * x, const float * y) {
    tile_f32<V, R, 1>(n, x, &y, s, 0);
}

// Bytes ahead of the current position that the F16 rows prefetch.
#ifndef VORN_ROWS_F16_PREFETCH
#define VORN_ROWS_F16_PREFETCH 2048
#endif

template <int R>
void rows_f16(int n, float * s, const vorn_fp16_t * const * x, const vorn_fp16_t * y) {
    const int np = n & ~31;
    float sum[R] = {};
    if (np > 0) {
        __m256 a[R][4];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int k = 0; k < 4; k++) {
                a[r][k] = _mm256_setzero_ps();
            }
        }
#define VORN_LD(p) _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (p)))
        for (int i = 0; i < np; i += 32) {
            const __m256 y0 = VORN_LD(y + i), y1 = VORN_LD(y + i + 8);
            const __m256 y2 = VORN_LD(y + i + 16), y3 = VORN_LD(y + i + 24);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                // One line per row per step: weights read once from memory
                // arrive ahead of use instead of one latency per line.
                _mm_prefetch((const char *) (x[r] + i) + VORN_ROWS_F16_PREFETCH, _MM_HINT_T0);
                a[r][0] = _mm256_fmadd_ps(VORN_LD(x[r] + i),      y0, a[r][0]);
                a[r][1] = _mm256_fmadd_ps(VORN_LD(x[r] + i + 8),  y1, a[r][1]);
                a[r][2] = _mm256_fmadd_ps(VORN_LD(x[r] + i + 16), y2, a[r][2]);
                a[r][3] = _mm256_fmadd_ps(VORN_LD(x[r] + i + 24), y3, a[r][3]);
            }
        }
#undef VORN_LD
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            float t[8];
            _mm256_storeu_ps(t, _mm256_add_ps(_mm256_add_ps(a[r][0], a[r][2]), _mm256_add_ps(a[r][1], a[r][3])));
            const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
            sum[r] = (u0 + u1) + (u2 + u3);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        s[r] = vorn_vec_dot_f16_tail(np, n, sum[r], x[r], y);
    }
}

} // namespace

void vorn_mul_mat_rows_f32_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    vorn::arch::rows_in_groups<float, 4, rows_f32<4>, rows_f32<1>>(n, s, nrows, x, bx, y);
}

void vorn_mul_mat_rows_f16_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    vorn::arch::rows_in_groups<vorn_fp16_t, 2, rows_f16<2>, rows_f16<1>>(n, s, nrows, x, bx, y);
}

// Three rows by two columns at a time: each x load serves two columns and
// each y load three rows.
void vorn_mul_mat_tile_f32_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const float * const * y = (const float * const *) ys;
    int64_t r = 0;
    for (; r + 3 <= nrows; r += 3) {
        const float * xs[3] = {(const float *) (x + r * bx), (const float *) (x + (r + 1) * bx), (const float *) (x + (r + 2) * bx)};
        tile_rows_f32<3>(n, xs, y, ncols, out + r, ldo);
    }
    for (; r < nrows; r++) {
        const float * xs[1] = {(const float *) (x + r * bx)};
        tile_rows_f32<1>(n, xs, y, ncols, out + r, ldo);
    }
}

// F16 columns one at a time, each through the row groups.
void vorn_mul_mat_tile_f16_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    for (int64_t c = 0; c < ncols; c++) {
        vorn_mul_mat_rows_f16_avx2(n, out + c * ldo, nrows, x, bx, ys[c]);
    }
}
#endif
