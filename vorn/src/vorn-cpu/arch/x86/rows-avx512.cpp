// AVX-512 tiles of the matrix-product driver for F32, chosen at run time on
// processors that have it. One 512-bit register holds exactly the lanes of
// the two 256-bit accumulators of the AVX2 tile (elements i..i+7 in its low
// half, i+8..i+15 in its high half), so every lane sees the same fused
// steps and the reduction adds the same pairs: the sums are the portable
// recipe's, bit for bit. With twice the lanes a register, a 4 x 6 tile fits
// the 32 registers: 24 accumulators, 6 column loads and one row load.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../vec.h"
#include <immintrin.h>
#include <vector>

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace {

// The AVX2 tile's reduction, lane by lane: halves, then quarters, then pairs.
inline float reduce_f32(__m512 a) {
    float l[16];
    _mm512_storeu_ps(l, a);
    float t[4];
    for (int j = 0; j < 4; j++) {
        t[j] = (l[j] + l[j + 8]) + (l[j + 4] + l[j + 12]);
    }
    return (t[0] + t[1]) + (t[2] + t[3]);
}

// Four of those reductions at once, the sums of rows 0..3 in that order:
// the same pairs added in the same order, four lanes at a time.
inline __m128 reduce4_f32(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    // (masked extracts with every lane set: the plain extract and the cast
    // trip the same compiler warning as widen below)
    auto half = [](__m512 a, int hi) {
        return _mm256_castpd_ps(hi ? _mm512_maskz_extractf64x4_pd((__mmask8) 0xff, _mm512_castps_pd(a), 1)
                                   : _mm512_maskz_extractf64x4_pd((__mmask8) 0xff, _mm512_castps_pd(a), 0));
    };
    auto quarter = [&](__m512 a) {
        const __m256 h = _mm256_add_ps(half(a, 0), half(a, 1));
        return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    };
    const __m128 q0 = quarter(a0), q1 = quarter(a1), q2 = quarter(a2), q3 = quarter(a3);
    return _mm_hadd_ps(_mm_hadd_ps(q0, q1), _mm_hadd_ps(q2, q3));
}

// Four rows by C columns over whole steps only: the four rows of a column
// reduced and stored together.
template <int C>
void tile4_whole(int n, const float * const * x, const float * const * y, float * out, int64_t ldo) {
    __m512 a[4][C];
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = _mm512_setzero_ps();
    }
    for (int i = 0; i < n; i += 16) {
        __m512 yv[C];
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) yv[c] = _mm512_loadu_ps(y[c] + i);
        #pragma GCC unroll 16
        for (int r = 0; r < 4; r++) {
            const __m512 xv = _mm512_loadu_ps(x[r] + i);
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) a[r][c] = _mm512_fmadd_ps(xv, yv[c], a[r][c]);
        }
    }
    #pragma GCC unroll 16
    for (int c = 0; c < C; c++) {
        _mm_storeu_ps(out + c * ldo, reduce4_f32(a[0][c], a[1][c], a[2][c], a[3][c]));
    }
}

template <int R, int C>
void tile(int n, const float * const * x, const float * const * y, float * out, int64_t ldo) {
    const int np = n & ~15;
    if constexpr (R == 4) {
        if (np == n) {
            tile4_whole<C>(n, x, y, out, ldo);
            return;
        }
    }
    float sum[R][C];
    if (np > 0) {
        __m512 a[R][C];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) a[r][c] = _mm512_setzero_ps();
        }
        for (int i = 0; i < np; i += 16) {
            __m512 yv[C];
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) yv[c] = _mm512_loadu_ps(y[c] + i);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                const __m512 xv = _mm512_loadu_ps(x[r] + i);
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) a[r][c] = _mm512_fmadd_ps(xv, yv[c], a[r][c]);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) sum[r][c] = reduce_f32(a[r][c]);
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

// F16 rows and columns widened on load: 32 elements a step in two registers
// per dot, which hold the four 8-lane accumulators of the 256-bit recipe
// (0|1 and 2|3); the reduction and the remainder in double are the recipe's.
// (The masked form with every lane set: the plain one trips this compiler's
// uninitialised-value warning inside its own header.)
inline __m512 widen(const vorn_fp16_t * p) {
    return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff, _mm256_loadu_si256((const __m256i *) p));
}

template <int R, int C>
void tile_f16(int n, const vorn_fp16_t * const * x, const vorn_fp16_t * const * y, float * out, int64_t ldo) {
    const int np = n & ~31;
    float sum[R][C] = {};
    if (np > 0) {
        __m512 a01[R][C], a23[R][C];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                a01[r][c] = _mm512_setzero_ps();
                a23[r][c] = _mm512_setzero_ps();
            }
        }
        for (int i = 0; i < np; i += 32) {
            __m512 y01[C], y23[C];
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                y01[c] = widen(y[c] + i);
                y23[c] = widen(y[c] + i + 16);
            }
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                const __m512 x01 = widen(x[r] + i), x23 = widen(x[r] + i + 16);
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) {
                    a01[r][c] = _mm512_fmadd_ps(x01, y01[c], a01[r][c]);
                    a23[r][c] = _mm512_fmadd_ps(x23, y23[c], a23[r][c]);
                }
            }
        }
        if constexpr (R == 4) {
            if (np == n) {
                // The two accumulators added lane by lane are the recipe's
                // first reduction step; the rest is the F32 tile's, four
                // rows at once.
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) {
                    _mm_storeu_ps(out + c * ldo,
                                  reduce4_f32(_mm512_add_ps(a01[0][c], a23[0][c]), _mm512_add_ps(a01[1][c], a23[1][c]),
                                              _mm512_add_ps(a01[2][c], a23[2][c]), _mm512_add_ps(a01[3][c], a23[3][c])));
                }
                return;
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                float l01[16], l23[16], t[8];
                _mm512_storeu_ps(l01, a01[r][c]);
                _mm512_storeu_ps(l23, a23[r][c]);
                for (int j = 0; j < 8; j++) {
                    t[j] = (l01[j] + l23[j]) + (l01[j + 8] + l23[j + 8]);
                }
                const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
                sum[r][c] = (u0 + u1) + (u2 + u3);
            }
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            out[c * ldo + r] = vorn_vec_dot_f16_tail(np, n, sum[r][c], x[r], y[c]);
        }
    }
}

// Bytes ahead of the current position that the F16 row groups prefetch.
#ifndef VORN_ROWS_F16_512_PREFETCH
#define VORN_ROWS_F16_512_PREFETCH 1024
#endif

// R F16 rows against one column already widened to floats (yw; y the same
// column as halves, for the remainder): tile_f16<R, 1>'s sums, the column
// widened once for every row group instead of once per group. Each row
// prefetches a line ahead per step, so weights streamed from memory arrive
// before they are used.
template <int R>
void rows_f16_wide(int n, float * s, const vorn_fp16_t * const * x, const float * yw, const vorn_fp16_t * y) {
    const int np = n & ~31;
    float sum[R] = {};
    if (np > 0) {
        __m512 a01[R], a23[R];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            a01[r] = _mm512_setzero_ps();
            a23[r] = _mm512_setzero_ps();
        }
        for (int i = 0; i < np; i += 32) {
            const __m512 y01 = _mm512_loadu_ps(yw + i), y23 = _mm512_loadu_ps(yw + i + 16);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                _mm_prefetch((const char *) (x[r] + i) + VORN_ROWS_F16_512_PREFETCH, _MM_HINT_T0);
                a01[r] = _mm512_fmadd_ps(widen(x[r] + i), y01, a01[r]);
                a23[r] = _mm512_fmadd_ps(widen(x[r] + i + 16), y23, a23[r]);
            }
        }
        if constexpr (R == 4) {
            if (np == n) {
                _mm_storeu_ps(s, reduce4_f32(_mm512_add_ps(a01[0], a23[0]), _mm512_add_ps(a01[1], a23[1]),
                                             _mm512_add_ps(a01[2], a23[2]), _mm512_add_ps(a01[3], a23[3])));
                return;
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            float l01[16], l23[16], t[8];
            _mm512_storeu_ps(l01, a01[r]);
            _mm512_storeu_ps(l23, a23[r]);
            for (int j = 0; j < 8; j++) {
                t[j] = (l01[j] + l23[j]) + (l01[j + 8] + l23[j + 8]);
            }
            const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
            sum[r] = (u0 + u1) + (u2 + u3);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        s[r] = vorn_vec_dot_f16_tail(np, n, sum[r], x[r], y);
    }
}

template <int R>
void tile_rows_f16(int n, const vorn_fp16_t * const * x, const vorn_fp16_t * const * y, int64_t ncols, float * out, int64_t ldo) {
    int64_t c = 0;
    for (; c + 3 <= ncols; c += 3) tile_f16<R, 3>(n, x, y + c, out + c * ldo, ldo);
    switch (ncols - c) {
        case 2: tile_f16<R, 2>(n, x, y + c, out + c * ldo, ldo); break;
        case 1: tile_f16<R, 1>(n, x, y + c, out + c * ldo, ldo); break;
        default: break;
    }
}

} // namespace

void vorn_mul_mat_rows_f16_avx512(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * yc) {
    const vorn_fp16_t * y = (const vorn_fp16_t *) yc;
    // the column widened once, in a buffer each thread keeps
    static thread_local std::vector<float> wide;
    const int np = n & ~31;
    if (wide.size() < (size_t) np) {
        wide.resize((size_t) np);
    }
    for (int i = 0; i < np; i += 16) {
        _mm512_storeu_ps(wide.data() + i, widen(y + i));
    }
    int64_t r = 0;
    for (; r + 4 <= nrows; r += 4) {
        const vorn_fp16_t * xs[4];
        for (int k = 0; k < 4; k++) xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
        rows_f16_wide<4>(n, s + r, xs, wide.data(), y);
    }
    for (; r < nrows; r++) {
        const vorn_fp16_t * xs[1] = {(const vorn_fp16_t *) (x + r * bx)};
        rows_f16_wide<1>(n, s + r, xs, wide.data(), y);
    }
}

void vorn_mul_mat_tile_f16_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const vorn_fp16_t * const * y = (const vorn_fp16_t * const *) ys;
    int64_t r = 0;
    for (; r + 4 <= nrows; r += 4) {
        const vorn_fp16_t * xs[4];
        for (int k = 0; k < 4; k++) xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
        tile_rows_f16<4>(n, xs, y, ncols, out + r, ldo);
    }
    for (; r < nrows; r++) {
        const vorn_fp16_t * xs[1] = {(const vorn_fp16_t *) (x + r * bx)};
        tile_rows_f16<1>(n, xs, y, ncols, out + r, ldo);
    }
}

namespace {

// C columns against every row: the columns stay in L1 while the rows, a
// panel the caller keeps small enough for L2, stream past them.
template <int C>
void tile_cols(int n, const char * x, size_t bx, int64_t nrows, const float * const * y, float * out, int64_t ldo) {
    int64_t r = 0;
    for (; r + 4 <= nrows; r += 4) {
        const float * xs[4];
        for (int k = 0; k < 4; k++) xs[k] = (const float *) (x + (r + k) * bx);
        tile<4, C>(n, xs, y, out + r, ldo);
    }
    for (; r < nrows; r++) {
        const float * xs[1] = {(const float *) (x + r * bx)};
        tile<1, C>(n, xs, y, out + r, ldo);
    }
}

} // namespace

void vorn_mul_mat_tile_f32_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const float * const * y = (const float * const *) ys;
    int64_t c = 0;
    for (; c + 6 <= ncols; c += 6) tile_cols<6>(n, x, bx, nrows, y + c, out + c * ldo, ldo);
    switch (ncols - c) {
        case 5: tile_cols<5>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 4: tile_cols<4>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 3: tile_cols<3>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 2: tile_cols<2>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 1: tile_cols<1>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        default: break;
    }
}

#pragma GCC pop_options

bool vorn_x86_avx512_usable(void) {
    // The compiler's run-time check also asks whether the system saves the
    // 512-bit registers.
    return __builtin_cpu_supports("avx512f");
}
#endif
