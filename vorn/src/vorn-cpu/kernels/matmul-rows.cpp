// Row groups for the matrix-product driver. Every dot product here follows
// the recipe of its type's vec_dot step for step (same accumulators, same
// reduction, same remainder), so a row computed here equals a row computed
// there; several rows share the loads of the activation column.

#include "matmul.h"
#include "../simd.h"
#include "../vec.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define VORN_ROWS_AVX2 1
#endif

namespace {

// ---------------------------------------------------------------- F32

#if defined(VORN_ROWS_AVX2)

inline float reduce_f32(__m256 a01, __m256 a23) {
    const __m256 b = _mm256_add_ps(a01, a23);
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    float l[4];
    _mm_storeu_ps(l, t);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// R rows by C columns of F32 dot products in registers: each x load serves C
// columns and each y load R rows. Every dot keeps its own two registers
// (accumulators 0|1 and 2|3 of the recipe), so its sum is the recipe's.
template <int R, int C>
void tile_f32(int n, const float * const * x, const float * const * y, float * out, int64_t ldo) {
    const int np = n & ~15;
    float sum[R][C];
    if (np > 0) {
        __m256 a01[R][C], a23[R][C];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                a01[r][c] = _mm256_setzero_ps();
                a23[r][c] = _mm256_setzero_ps();
            }
        }
        for (int i = 0; i < np; i += 16) {
            __m256 yv[C];
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) yv[c] = _mm256_loadu_ps(y[c] + i);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                const __m256 xv = _mm256_loadu_ps(x[r] + i);
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) a01[r][c] = _mm256_fmadd_ps(xv, yv[c], a01[r][c]);
            }
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) yv[c] = _mm256_loadu_ps(y[c] + i + 8);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                const __m256 xv = _mm256_loadu_ps(x[r] + i + 8);
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) a23[r][c] = _mm256_fmadd_ps(xv, yv[c], a23[r][c]);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) sum[r][c] = reduce_f32(a01[r][c], a23[r][c]);
        }
    } else {
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) sum[r][c] = 0.0f;
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            float s = sum[r][c];
            for (int i = np; i < n; i++) s += x[r][i] * y[c][i];
            out[c * ldo + r] = s;
        }
    }
}

template <int R>
void tile_rows_f32(int n, const float * const * x, const float * const * y, int64_t ncols, float * out, int64_t ldo) {
    int64_t c = 0;
    for (; c + 2 <= ncols; c += 2) tile_f32<R, 2>(n, x, y + c, out + c * ldo, ldo);
    for (; c < ncols; c++) tile_f32<R, 1>(n, x, y + c, out + c * ldo, ldo);
}


// A group of rows against one column is a one-column tile.
template <int R>
void rows_f32(int n, float * s, const float * const * x, const float * y) {
    tile_f32<R, 1>(n, x, &y, s, 0);
}

#else

template <int R>
void rows_f32(int n, float * s, const float * const * x, const float * y) {
    const int np = n & ~15;
    float sum[R];
    if (np > 0) {
        float32x4_t a[R][4];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int k = 0; k < 4; k++) {
                a[r][k] = vdupq_n_f32(0.0f);
            }
        }
        for (int i = 0; i < np; i += 16) {
            const float32x4_t y0 = vld1q_f32(y + i), y1 = vld1q_f32(y + i + 4);
            const float32x4_t y2 = vld1q_f32(y + i + 8), y3 = vld1q_f32(y + i + 12);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                a[r][0] = vfmaq_f32(a[r][0], vld1q_f32(x[r] + i),      y0);
                a[r][1] = vfmaq_f32(a[r][1], vld1q_f32(x[r] + i + 4),  y1);
                a[r][2] = vfmaq_f32(a[r][2], vld1q_f32(x[r] + i + 8),  y2);
                a[r][3] = vfmaq_f32(a[r][3], vld1q_f32(x[r] + i + 12), y3);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            const float32x4_t t = vaddq_f32(vaddq_f32(a[r][0], a[r][2]), vaddq_f32(a[r][1], a[r][3]));
            sum[r] = (vgetq_lane_f32(t, 0) + vgetq_lane_f32(t, 1)) + (vgetq_lane_f32(t, 2) + vgetq_lane_f32(t, 3));
        }
    } else {
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            sum[r] = 0.0f;
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        for (int i = np; i < n; i++) {
            sum[r] += x[r][i] * y[i];
        }
        s[r] = sum[r];
    }
}

#endif



// ---------------------------------------------------------------- F16

#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)

constexpr int F16_ROWS = 4;

template <int R>
void rows_f16(int n, float * s, const vorn_fp16_t * const * x, const vorn_fp16_t * y) {
    const int np = n & ~31;
    float sum[R] = {};
    if (np > 0) {
        float16x8_t a[R][4];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int k = 0; k < 4; k++) {
                a[r][k] = vdupq_n_f16(0);
            }
        }
        const __fp16 * yy = (const __fp16 *) y;
        for (int i = 0; i < np; i += 32) {
            const float16x8_t y0 = vld1q_f16(yy + i), y1 = vld1q_f16(yy + i + 8);
            const float16x8_t y2 = vld1q_f16(yy + i + 16), y3 = vld1q_f16(yy + i + 24);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                const __fp16 * xr = (const __fp16 *) x[r];
                a[r][0] = vfmaq_f16(a[r][0], vld1q_f16(xr + i),      y0);
                a[r][1] = vfmaq_f16(a[r][1], vld1q_f16(xr + i + 8),  y1);
                a[r][2] = vfmaq_f16(a[r][2], vld1q_f16(xr + i + 16), y2);
                a[r][3] = vfmaq_f16(a[r][3], vld1q_f16(xr + i + 24), y3);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            const float16x8_t t = vaddq_f16(vaddq_f16(a[r][0], a[r][2]), vaddq_f16(a[r][1], a[r][3]));
            const float32x4_t u = vaddq_f32(vcvt_f32_f16(vget_low_f16(t)), vcvt_f32_f16(vget_high_f16(t)));
            sum[r] = (vgetq_lane_f32(u, 0) + vgetq_lane_f32(u, 1)) + (vgetq_lane_f32(u, 2) + vgetq_lane_f32(u, 3));
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        s[r] = vorn_vec_dot_f16_tail(np, n, sum[r], x[r], y);
    }
}

#elif defined(VORN_ROWS_AVX2)

constexpr int F16_ROWS = 2;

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

#else

constexpr int F16_ROWS = 1;

template <int R>
void rows_f16(int n, float * s, const vorn_fp16_t * const * x, const vorn_fp16_t * y) {
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        vorn_vec_dot_f16(n, s + r, 0, x[r], 0, y, 0, 1);
    }
}

#endif

template <typename T, int G, void (*group)(int, float *, const T * const *, const T *), void (*one)(int, float *, const T * const *, const T *)>
void rows_generic(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    const T * yy = (const T *) y;
    int64_t r = 0;
    for (; r + G <= nrows; r += G) {
        const T * xs[G];
        for (int k = 0; k < G; k++) {
            xs[k] = (const T *) (x + (r + k) * bx);
        }
        group(n, s + r, xs, yy);
    }
    for (; r < nrows; r++) {
        const T * xs[1] = { (const T *) (x + r * bx) };
        one(n, s + r, xs, yy);
    }
}

} // namespace

bool vorn_mul_mat_rows(enum vorn_type type, int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    switch (type) {
        case VORN_TYPE_F32:
            rows_generic<float, 4, rows_f32<4>, rows_f32<1>>(n, s, nrows, x, bx, y);
            return true;
        case VORN_TYPE_F16:
            rows_generic<vorn_fp16_t, F16_ROWS, rows_f16<F16_ROWS>, rows_f16<1>>(n, s, nrows, x, bx, y);
            return true;
        default:
            return false;
    }
}

bool vorn_mul_mat_tile(enum vorn_type type, int n, const char * x, size_t bx, int64_t nrows,
                       const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
#if defined(VORN_ROWS_AVX2)
    if (type != VORN_TYPE_F32) {
        return false;
    }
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
    return true;
#else
    VORN_UNUSED(type); VORN_UNUSED(n); VORN_UNUSED(x); VORN_UNUSED(bx); VORN_UNUSED(nrows);
    VORN_UNUSED(ys); VORN_UNUSED(ncols); VORN_UNUSED(out); VORN_UNUSED(ldo);
    return false;
#endif
}
