// AVX-512 tiles of the matrix-product driver for F32 and F16, chosen at run
// time on processors that have it. One 512-bit register holds exactly the
// lanes of the two 256-bit accumulators of the AVX2 tile (elements i..i+7
// in its low half, i+8..i+15 in its high half), so every lane sees the same
// fused steps and the reduction adds the same pairs: the sums are the
// portable recipe's, bit for bit. With twice the lanes a register, a 4 x 6
// tile fits the 32 registers: 24 accumulators, 6 column loads and one row
// load. What stays around the tile only moves numbers, never changes them:
// sixteen reductions share their shuffles, long rows go through blocks of
// the inner dimension with the accumulators parked in between, data off a
// cache line is copied to one, and half columns are widened once.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../vec.h"
#include <immintrin.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "avx512-begin.h"

#include "widen-avx512.h"
#include "lanes-avx512.h"
#include "rows-lanes.h"

namespace {

using V = lanes_avx512;

// Sixteen of the tile's reductions (V::reduce16) at once, as a tree over
// whole registers: each level adds the same pairs of partial sums as the
// single reduction, for four or eight dot products per instruction. A level's two halves are
// gathered by shuffles, so an addition sees exactly the operands it would
// see alone.
//
// Level one, the halves: [a.b | c.b] with b[j] = l[j] + l[j + 8], j < 8.
inline __m512 sum_halves(__m512 a, __m512 c) {
    return _mm512_add_ps(_mm512_maskz_shuffle_f32x4((__mmask16) 0xffff, a, c, 0x44),
                         _mm512_maskz_shuffle_f32x4((__mmask16) 0xffff, a, c, 0xee));
}
// Level two, the quarters, from [A | B] and [C | D]: 128-bit lane k holds
// t[j] = b[j] + b[j + 4] (j < 4) of the k-th of A, B, C, D.
inline __m512 sum_quarters(__m512 ab, __m512 cd) {
    return _mm512_add_ps(_mm512_maskz_shuffle_f32x4((__mmask16) 0xffff, ab, cd, 0x88),
                         _mm512_maskz_shuffle_f32x4((__mmask16) 0xffff, ab, cd, 0xdd));
}
// Levels three and four, the pairs: within each 128-bit lane,
// [u0 + u1, u2 + u3] of u's lane, then the same of v's.
inline __m512 sum_pairs(__m512 u, __m512 v) {
    return _mm512_add_ps(_mm512_maskz_shuffle_ps((__mmask16) 0xffff, u, v, 0x88),
                         _mm512_maskz_shuffle_ps((__mmask16) 0xffff, u, v, 0xdd));
}

// The sums of four rows by C columns of accumulators a[r][c], stored
// through the output's column stride: four columns at a time, column c's
// four rows ending in 128-bit lane c. Fewer than four columns repeat their
// last one.
template <int C>
inline void store_sums4(const __m512 (&a)[4][C], float * out, int64_t ldo) {
    #pragma GCC unroll 4
    for (int c0 = 0; c0 < C; c0 += 4) {
        const int nc = C - c0 < 4 ? C - c0 : 4;
        __m512 t[4];
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            const __m512 lo = sum_halves(a[r][c0], a[r][c0 + (nc > 1 ? 1 : 0)]);
            const __m512 hi = nc > 2 ? sum_halves(a[r][c0 + 2], a[r][c0 + (nc > 3 ? 3 : 2)]) : lo;
            t[r] = sum_quarters(lo, hi);
        }
        const __m512 s = sum_pairs(sum_pairs(t[0], t[1]), sum_pairs(t[2], t[3]));
        _mm_storeu_ps(out + c0 * ldo, _mm512_maskz_extractf32x4_ps((__mmask8) 0xf, s, 0));
        if (nc > 1) _mm_storeu_ps(out + (c0 + 1) * ldo, _mm512_maskz_extractf32x4_ps((__mmask8) 0xf, s, 1));
        if (nc > 2) _mm_storeu_ps(out + (c0 + 2) * ldo, _mm512_maskz_extractf32x4_ps((__mmask8) 0xf, s, 2));
        if (nc > 3) _mm_storeu_ps(out + (c0 + 3) * ldo, _mm512_maskz_extractf32x4_ps((__mmask8) 0xf, s, 3));
    }
}

// Four rows by C columns of 16-lane fused steps over len elements (whole
// steps), into the accumulators a.
// Forced inline, so that a sanitizer build keeps the accumulators in
// registers too instead of checking a load and store per multiply-add.
template <int C>
[[gnu::always_inline]] inline void fma4_steps(int len, const float * const * x, const float * const * y, __m512 (&a)[4][C]) {
    for (int i = 0; i < len; i += 16) {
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
    fma4_steps<C>(n, x, y, a);
    store_sums4<C>(a, out, ldo);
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
    tile_f32<V, R, C>(n, x, y, out, ldo);
}

// F16 rows and columns widened on load: 32 elements a step in two registers
// per dot, which hold the four 8-lane accumulators of the 256-bit recipe
// (0|1 and 2|3); the reduction and the remainder in double are the recipe's.
inline __m512 widen(const vorn_fp16_t * p) {
    return vorn_widen16_avx512(p);
}

// yw: the columns' whole steps already widened (the same numbers, exact),
// or null to widen them on every load.
template <int R, int C>
void tile_f16(int n, const vorn_fp16_t * const * x, const vorn_fp16_t * const * y, float * out, int64_t ldo,
              const float * const * yw = nullptr) {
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
                y01[c] = yw != nullptr ? _mm512_loadu_ps(yw[c] + i) : widen(y[c] + i);
                y23[c] = yw != nullptr ? _mm512_loadu_ps(yw[c] + i + 16) : widen(y[c] + i + 16);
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
                __m512 a[4][C];
                #pragma GCC unroll 16
                for (int r = 0; r < 4; r++) {
                    #pragma GCC unroll 16
                    for (int c = 0; c < C; c++) a[r][c] = _mm512_add_ps(a01[r][c], a23[r][c]);
                }
                store_sums4<C>(a, out, ldo);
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
// Rows lie next to each other, so a row's fetch lands in a row some groups
// on: 1 KB ahead only reached the rows the group itself was reading, and a
// matrix-vector product over weights streamed from memory (the output
// projection, 40 MB) ran at 2.2x the time of a read pass over them; 8 KB
// keeps enough lines in flight for 1.05-1.15x at rows of 384 and 512
// halves (4 KB 1.4x, 16 KB 1.2x: lines fetched too early leave L1 again).
#ifndef VORN_ROWS_F16_512_PREFETCH
#define VORN_ROWS_F16_512_PREFETCH 8192
#endif

// R F16 rows against one column already widened to floats (yw; y the same
// column as halves, for the remainder): tile_f16<R, 1>'s sums, the column
// widened once for every row group instead of once per group. Each row
// prefetches a line per step, VORN_ROWS_F16_512_PREFETCH bytes ahead, so
// weights streamed from memory arrive before they are used.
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
                const __m512 a[4][1] = {{_mm512_add_ps(a01[0], a23[0])}, {_mm512_add_ps(a01[1], a23[1])},
                                        {_mm512_add_ps(a01[2], a23[2])}, {_mm512_add_ps(a01[3], a23[3])}};
                store_sums4<1>(a, s, 0);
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

// Sixteen F16 rows against one widened column, n a whole number of 32-element
// steps: four times rows_f16_wide<4>'s sums, with one reduction for all
// sixteen instead of one per four (short rows, as attention's keys are,
// spend most of their time there).
void rows16_f16_wide(int n, float * s, const vorn_fp16_t * const * x, const float * yw) {
    __m512 a[4][4];
    #pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        __m512 a01[4], a23[4];
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            a01[r] = _mm512_setzero_ps();
            a23[r] = _mm512_setzero_ps();
        }
        for (int i = 0; i < n; i += 32) {
            const __m512 y01 = _mm512_loadu_ps(yw + i), y23 = _mm512_loadu_ps(yw + i + 16);
            #pragma GCC unroll 4
            for (int r = 0; r < 4; r++) {
                const vorn_fp16_t * xr = x[4 * g + r];
                _mm_prefetch((const char *) (xr + i) + VORN_ROWS_F16_512_PREFETCH, _MM_HINT_T0);
                a01[r] = _mm512_fmadd_ps(widen(xr + i), y01, a01[r]);
                a23[r] = _mm512_fmadd_ps(widen(xr + i + 16), y23, a23[r]);
            }
        }
        // row 4g + r in a[r][g], so that column g of the store is rows 4g..4g+3
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) a[r][g] = _mm512_add_ps(a01[r], a23[r]);
    }
    store_sums4<4>(a, s, 4);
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

// C columns of the widened ones (yw) against the rows [r, r + R) of x.
template <int R, int C>
inline void f16_rows_cols(int n, const char * x, size_t bx, int64_t r, const vorn_fp16_t * const * y,
                          const float * const * yw, float * out, int64_t ldo) {
    const vorn_fp16_t * xs[R];
    for (int k = 0; k < R; k++) xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
    tile_f16<R, C>(n, xs, y, out + r, ldo, yw);
}

template <int R>
inline void f16_rows_some_cols(int n, const char * x, size_t bx, int64_t r, const vorn_fp16_t * const * y,
                               const float * const * yw, int64_t nc, float * out, int64_t ldo) {
    switch (nc) {
        case 3: f16_rows_cols<R, 3>(n, x, bx, r, y, yw, out, ldo); break;
        case 2: f16_rows_cols<R, 2>(n, x, bx, r, y, yw, out, ldo); break;
        case 1: f16_rows_cols<R, 1>(n, x, bx, r, y, yw, out, ldo); break;
        default: break;
    }
}

// Four F16 rows against C widened columns (four to six), n a whole number
// of 32-element steps: tile_f16<4, C>'s sums with every row widened once for
// all the columns instead of once per tile of three (the widening, not the
// products, is what holds a five-column product up: it takes two of the
// cycles a step has). The low sixteen lanes of every step go first, for all
// four rows, then the high sixteen: each lane's chain is the tile's, and a
// half's 4 x C accumulators, the four rows and one column fill the
// registers, so that each column load serves four rows. (Both halves at
// once, a pair of rows at a time, left each load two products; the
// compiler then took the columns from memory in every product, and the
// loads, not the products, held a five-column product up: 2x slower in L1,
// 1.7x from memory.) The low halves' sums wait in memory while the high
// ones are made; the rows, read again from L1, are fetched ahead only in
// the first pass.
// Bytes ahead of each row that rows4_f16_cols fetches, a line a step:
// weights streamed from memory arrive in time (8 rows of 256 halves; the
// whole rows two groups ahead that the tiles of three fetch left the
// five-column product waiting on memory for a good part of its time).
constexpr uintptr_t f16_rows4_ahead = 4096;

template <int C>
void rows4_f16_cols(int n, const vorn_fp16_t * const * x, const float * const * yw, float * out, int64_t ldo) {
    alignas(64) float kept[4][C][16];
    __m512 s[4][C];
    #pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
        __m512 a[4][C];
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) a[r][c] = _mm512_setzero_ps();
        }
        const int off = 16 * h;
        for (int i = 0; i < n; i += 32) {
            // (a fetch never faults, so the lines past the last row are
            // fetched too: addresses, not pointers into the rows)
            #pragma GCC unroll 4
            for (int r = 0; h == 0 && r < 4; r++) {
                _mm_prefetch((const char *) ((uintptr_t) x[r] + f16_rows4_ahead + 2 * (uintptr_t) i), _MM_HINT_T0);
            }
            __m512 xv[4];
            #pragma GCC unroll 4
            for (int r = 0; r < 4; r++) xv[r] = widen(x[r] + i + off);
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                const __m512 y = _mm512_loadu_ps(yw[c] + i + off);
                #pragma GCC unroll 4
                for (int r = 0; r < 4; r++) a[r][c] = _mm512_fmadd_ps(xv[r], y, a[r][c]);
            }
        }
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            #pragma GCC unroll 8
            for (int c = 0; c < C; c++) {
                if (h == 0) {
                    _mm512_store_ps(kept[r][c], a[r][c]);
                } else {
                    // the tile's first reduction step: low and high lanes added
                    s[r][c] = _mm512_add_ps(_mm512_load_ps(kept[r][c]), a[r][c]);
                }
            }
        }
    }
    store_sums4<C>(s, out, ldo);
}

template <int C>
inline void f16_rows4_cols(int n, const char * x, size_t bx, int64_t r, const float * const * yw, float * out,
                           int64_t ldo) {
    const vorn_fp16_t * xs[4];
    for (int k = 0; k < 4; k++) xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
    rows4_f16_cols<C>(n, xs, yw, out + r, ldo);
}

// Rows ahead of the current group that f16_cols fetches.
#ifndef VORN_F16_COLS_AHEAD
#define VORN_F16_COLS_AHEAD 8
#endif
constexpr int64_t f16_cols_ahead = VORN_F16_COLS_AHEAD;

// Up to six columns against every row, the columns' whole steps widened
// once into wide (lines apart) and read from there: each widened column
// serves every row group, a step converts only the rows, and a row group
// meets all six columns while it is in L1 (four to six columns over whole
// steps in one pass, else two tiles of three), so the weights pass once for
// six columns (a five-beam decoder's products read them once, not twice).
void f16_cols(int n, const char * x, size_t bx, int64_t nrows, const vorn_fp16_t * const * y, int64_t ncols,
              float * wide, size_t ldw, float * out, int64_t ldo) {
    const int np = n & ~31;
    const float * yw[6];
    for (int64_t c = 0; c < ncols; c++) {
        float * w = wide + c * ldw;
        for (int i = 0; i < np; i += 16) _mm512_storeu_ps(w + i, widen(y[c] + i));
        yw[c] = w;
    }
    const int64_t first = ncols < 3 ? ncols : 3;
    const size_t row_bytes = (size_t) n * sizeof(vorn_fp16_t);
    int64_t r = 0;
    if (np == n && ncols >= 4) {
        for (; r + 4 <= nrows; r += 4) {
            switch (ncols) {
                case 4: f16_rows4_cols<4>(n, x, bx, r, yw, out, ldo); break;
                case 5: f16_rows4_cols<5>(n, x, bx, r, yw, out, ldo); break;
                default: f16_rows4_cols<6>(n, x, bx, r, yw, out, ldo); break;
            }
        }
    }
    for (; r + 4 <= nrows; r += 4) {
        // the rows a few groups ahead fetched now: a group's few steps end
        // long before rows streamed from memory would arrive on their own
        for (int64_t k = r + f16_cols_ahead; k < r + f16_cols_ahead + 4 && k < nrows; k++) {
            const char * p = x + k * bx;
            for (size_t o = 0; o < row_bytes; o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
        }
        f16_rows_some_cols<4>(n, x, bx, r, y, yw, first, out, ldo);
        f16_rows_some_cols<4>(n, x, bx, r, y + 3, yw + 3, ncols - first, out + 3 * ldo, ldo);
    }
    for (; r < nrows; r++) {
        f16_rows_some_cols<1>(n, x, bx, r, y, yw, first, out, ldo);
        f16_rows_some_cols<1>(n, x, bx, r, y + 3, yw + 3, ncols - first, out + 3 * ldo, ldo);
    }
}

// Rows up to this length take their columns widened (three of them, 24 KB).
constexpr int f16_widen_max = 2048;

} // namespace

void vorn_mul_mat_rows_f16_avx512(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * yc) {
    const vorn_fp16_t * y = (const vorn_fp16_t *) yc;
    // the column widened once: on the stack when short, else in a buffer
    // each thread keeps
    constexpr int short_row = 512;
    alignas(64) float near[short_row];
    static thread_local std::vector<float> far;
    const int np = n & ~31;
    float * wide = near;
    if (np > short_row) {
        if (far.size() < (size_t) np) {
            far.resize((size_t) np);
        }
        wide = far.data();
    }
    for (int i = 0; i < np; i += 16) {
        _mm512_storeu_ps(wide + i, widen(y + i));
    }
    int64_t r = 0;
    if (np == n && np > 0) {
        for (; r + 16 <= nrows; r += 16) {
            const vorn_fp16_t * xs[16];
            for (int k = 0; k < 16; k++) xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
            rows16_f16_wide(n, s + r, xs, wide);
        }
    }
    for (; r + 4 <= nrows; r += 4) {
        const vorn_fp16_t * xs[4];
        for (int k = 0; k < 4; k++) xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
        rows_f16_wide<4>(n, s + r, xs, wide, y);
    }
    for (; r < nrows; r++) {
        const vorn_fp16_t * xs[1] = {(const vorn_fp16_t *) (x + r * bx)};
        rows_f16_wide<1>(n, s + r, xs, wide, y);
    }
}

void vorn_mul_mat_tile_f16_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    if (ncols == 1) {
        vorn_mul_mat_rows_f16_avx512(n, out, nrows, x, bx, ys[0]);
        return;
    }
    const vorn_fp16_t * const * y = (const vorn_fp16_t * const *) ys;
    if (n >= 32 && n <= f16_widen_max) {
        alignas(64) float wide[6 * f16_widen_max];
        const size_t ldw = ((size_t) (n & ~31) + 15) & ~(size_t) 15;
        for (int64_t c = 0; c < ncols; c += 6) {
            f16_cols(n, x, bx, nrows, y + c, std::min<int64_t>(6, ncols - c), wide, ldw, out + c * ldo, ldo);
        }
        return;
    }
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

// Long rows in blocks of the inner dimension. Whole columns and a row group
// no longer fit in L1 together, and every step would wait on L2; a block of
// the columns does fit, and stays there while a panel of rows streams past
// it. The accumulators of the panel's tiles wait in memory from one block to
// the next, so every lane still takes its fused steps in order, one chain
// from the first element to the last: the sums do not change. Rows of up
// to two blocks go whole (six columns and a row group of 1024 take 40 KB),
// longer ones in blocks with no short last one. Measured against blocks of
// 384: 1024 whole 7-9% faster, 1536 as three blocks of 512 4-5%, 1280 and
// 5120 2-3%; 1536 whole, which overflows L1, 15% slower.
constexpr int inner_block = 512;    // elements: 6 columns' block is 12 KB
constexpr int64_t block_panel = 64; // rows: their accumulators take 24 KB at 6 columns

// Four rows by C columns over len elements, whole steps: the accumulators
// start at zero on the first block and come from acc after it; on the last
// they are reduced into the output, otherwise kept in acc.
template <int C>
void tile4_block(int len, const float * const * x, const float * const * y, __m512 * acc, bool first, bool last,
                 float * out, int64_t ldo) {
    __m512 a[4][C];
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = first ? _mm512_setzero_ps() : acc[r * C + c];
    }
    fma4_steps<C>(len, x, y, a);
    if (last) {
        store_sums4<C>(a, out, ldo);
        return;
    }
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) acc[r * C + c] = a[r][c];
    }
}

// A 64-byte load from an address that is not a multiple of 64 spans two
// cache lines and takes two of the load slots the tile lives on.
inline bool line_aligned(const void * p) {
    return (uintptr_t) p % 64 == 0;
}

// C columns against every row, n a whole number of steps: row groups of
// four in panels, each panel through the inner blocks (a single block when
// n is short). Columns off a line boundary are copied a block at a time to
// one that is. The rows left over go whole.
template <int C>
void tile_cols_steps(int n, const char * x, size_t bx, int64_t nrows, const float * const * y, float * out, int64_t ldo) {
    alignas(64) float ybuf[C][2 * inner_block];
    __m512 acc[block_panel / 4][4 * C];
    bool aligned = true;
    for (int c = 0; c < C; c++) aligned = aligned && line_aligned(y[c]);
    const int64_t nrows4 = nrows & ~(int64_t) 3;
    for (int64_t p0 = 0; p0 < nrows4; p0 += block_panel) {
        const int64_t p1 = p0 + block_panel < nrows4 ? p0 + block_panel : nrows4;
        for (int i0 = 0, i1; i0 < n; i0 = i1) {
            i1 = n <= 2 * inner_block || n - i0 < 2 * inner_block ? n : i0 + inner_block;
            const float * yb[C];
            for (int c = 0; c < C; c++) {
                if (aligned) {
                    yb[c] = y[c] + i0;
                } else {
                    memcpy(ybuf[c], y[c] + i0, (size_t) (i1 - i0) * sizeof(float));
                    yb[c] = ybuf[c];
                }
            }
            for (int64_t r = p0; r < p1; r += 4) {
                const float * xs[4];
                for (int k = 0; k < 4; k++) xs[k] = (const float *) (x + (r + k) * bx) + i0;
                tile4_block<C>(i1 - i0, xs, yb, acc[(r - p0) / 4], i0 == 0, i1 == n, out + r, ldo);
            }
        }
    }
    for (int64_t r = nrows4; r < nrows; r++) {
        const float * xs[1] = {(const float *) (x + r * bx)};
        tile<1, C>(n, xs, y, out + r, ldo);
    }
}

template <int C>
void cols(int n, const char * x, size_t bx, int64_t nrows, const float * const * y, float * out, int64_t ldo) {
    if (n % 16 == 0) {
        tile_cols_steps<C>(n, x, bx, nrows, y, out, ldo);
    } else {
        tile_cols<C>(n, x, bx, nrows, y, out, ldo);
    }
}

// The weight rows, when they are off a line boundary and there are columns
// enough to repay a copy, copied once per call to rows that start on one:
// a buffer per thread, kept for its next call. The rows as they are when
// the copy does not pay or the buffer cannot be had.
struct row_copy {
    char * p = nullptr;
    size_t size = 0;
    ~row_copy() { free(p); }
};

constexpr size_t row_copy_max = (size_t) 1 << 20;

const char * line_aligned_rows(int n, const char * x, size_t & bx, int64_t nrows, int64_t ncols) {
    if ((line_aligned(x) && bx % 64 == 0) || ncols < 24 || n % 16 != 0) {
        return x;
    }
    const size_t row = ((size_t) n * sizeof(float) + 63) & ~(size_t) 63;
    const size_t need = row * (size_t) nrows;
    if (need > row_copy_max) {
        return x;
    }
    static thread_local row_copy buf;
    if (buf.size < need) {
        free(buf.p);
        buf.p = (char *) aligned_alloc(64, need);
        buf.size = buf.p != nullptr ? need : 0;
        if (buf.p == nullptr) {
            return x;
        }
    }
    for (int64_t r = 0; r < nrows; r++) {
        memcpy(buf.p + r * row, x + r * bx, (size_t) n * sizeof(float));
    }
    bx = row;
    return buf.p;
}

} // namespace

void vorn_mul_mat_tile_f32_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const float * const * y = (const float * const *) ys;
    x = line_aligned_rows(n, x, bx, nrows, ncols);
    int64_t c = 0;
    for (; c + 6 <= ncols; c += 6) cols<6>(n, x, bx, nrows, y + c, out + c * ldo, ldo);
    switch (ncols - c) {
        case 5: cols<5>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 4: cols<4>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 3: cols<3>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 2: cols<2>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 1: cols<1>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        default: break;
    }
}

#include "avx512-end.h"

bool vorn_x86_avx512_usable(void) {
    // The compiler's run-time check also asks whether the system saves the
    // 512-bit registers. (Initialised here too: the answer may be wanted
    // before the run-time library's own constructor has run.)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif
