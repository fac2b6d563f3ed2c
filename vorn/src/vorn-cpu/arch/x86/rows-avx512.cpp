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
#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// Sixteen of those reductions at once, as a tree over whole registers: each
// level adds the same pairs of partial sums as the single reduction, for
// four or eight dot products per instruction. A level's two halves are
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
template <int C>
inline void fma4_steps(int len, const float * const * x, const float * const * y, __m512 (&a)[4][C]) {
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

// Up to six columns against every row, the columns' whole steps widened
// once into wide (lines apart) and read from there: each widened column
// serves every row group, a step converts only the rows, and a row group
// meets all six columns (two tiles of three) while it is in L1, so the
// weights pass once for six columns (a five-beam decoder's products read
// them once, not twice).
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
    int64_t r = 0;
    for (; r + 4 <= nrows; r += 4) {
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

// Many columns: the weights too are widened once, a panel of rows at a
// time, and the product runs the F32 tile's loop. The 32-element step of
// the half recipe is two independent 16-lane chains, one over the first
// half of every step and one over the second; widening puts each chain's
// halves side by side (every even 16-element piece first, then every odd
// one), so each chain is a plain run of 16-lane steps and goes through the
// 4 x C tile alone, the first one's accumulators parked while the second
// runs. Their lane-wise sum is the recipe's first reduction step; the rest
// is the F32 tile's. One 16-element load a row per step instead of two
// conversions, and a tile twice as wide.
constexpr int64_t f16_panel = 64;           // rows a panel of long rows (their accumulators parked: 48 KB)
constexpr int64_t f16_panel_max = 256;      // rows a panel of short rows
constexpr size_t f16_panel_floats = 98304;  // widened rows a panel holds at most (384 KB, in L2)
constexpr int64_t f16_widen_rows_cols = 12; // columns that repay widening the rows

// n elements' whole steps (np of them) as the two chains' runs.
inline void widen_chains(const vorn_fp16_t * h, int np, float * w) {
    const int half = np / 2;
    for (int i = 0; i < np; i += 32) {
        _mm512_store_ps(w + i / 2, widen(h + i));
        _mm512_store_ps(w + half + i / 2, widen(h + i + 16));
    }
}

// Four widened rows by C widened columns over len elements of one chain's
// run: the accumulators start at zero on the run's first block and come
// from acc after it. Unless this is the second run's last block they are
// kept in acc; on that block the first run's (first) are added lane by
// lane and the sums reduced into the output, with the remainder past the
// whole steps (xh, yh: the rows and columns as halves) added as the recipe
// adds it.
template <int C>
void tile4_chain_block(int len, const float * const * x, const float * const * y, __m512 * acc, bool start,
                       const __m512 * first, int n, const vorn_fp16_t * const * xh, const vorn_fp16_t * const * yh,
                       float * out, int64_t ldo) {
    __m512 a[4][C];
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = start ? _mm512_setzero_ps() : acc[r * C + c];
    }
    fma4_steps<C>(len, x, y, a);
    if (first == nullptr) {
        #pragma GCC unroll 16
        for (int r = 0; r < 4; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) acc[r * C + c] = a[r][c];
        }
        return;
    }
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = _mm512_add_ps(first[r * C + c], a[r][c]);
    }
    const int np = n & ~31;
    if (np == n) {
        store_sums4<C>(a, out, ldo);
        return;
    }
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) out[c * ldo + r] = vorn_vec_dot_f16_tail(np, n, reduce_f32(a[r][c]), xh[r], yh[c]);
    }
}

// Both runs whole for four widened rows by C widened columns (each run a
// single block): the first run's accumulators parked on the stack while
// the second runs, then as tile4_chain_block's last block.
template <int C>
void tile4_f16_chains(int n, const float * const * xw, const float * const * yw, const vorn_fp16_t * const * xh,
                      const vorn_fp16_t * const * yh, float * out, int64_t ldo) {
    const int np = n & ~31, half = np / 2;
    __m512 park[4][C];
    {
        __m512 a[4][C];
        #pragma GCC unroll 16
        for (int r = 0; r < 4; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) a[r][c] = _mm512_setzero_ps();
        }
        fma4_steps<C>(half, xw, yw, a);
        #pragma GCC unroll 16
        for (int r = 0; r < 4; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) park[r][c] = a[r][c];
        }
    }
    const float * x2[4] = {xw[0] + half, xw[1] + half, xw[2] + half, xw[3] + half};
    const float * y2[C];
    #pragma GCC unroll 16
    for (int c = 0; c < C; c++) y2[c] = yw[c] + half;
    __m512 a[4][C];
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = _mm512_setzero_ps();
    }
    fma4_steps<C>(half, x2, y2, a);
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = _mm512_add_ps(park[r][c], a[r][c]);
    }
    if (np == n) {
        store_sums4<C>(a, out, ldo);
        return;
    }
    #pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) out[c * ldo + r] = vorn_vec_dot_f16_tail(np, n, reduce_f32(a[r][c]), xh[r], yh[c]);
    }
}

// A buffer per thread for the widened rows and the parked accumulators,
// kept for its next call.
struct wide_rows {
    float * p = nullptr;
    size_t size = 0;
    ~wide_rows() { free(p); }
    float * get(size_t n) {
        if (size < n) {
            free(p);
            p = (float *) aligned_alloc(64, n * sizeof(float));
            size = p != nullptr ? n : 0;
        }
        return p;
    }
};

// Runs up to group_run elements go a row group at a time, both runs of a
// group one after the other: six columns whole and a row group (40 KB at
// most) stay in L1. Longer ones go a run at a time over the panel, in
// blocks of chain_block elements, so that a block of six columns (18 KB)
// and of a row group stay in L1 while the panel's rows pass.
constexpr int group_run = 512;
constexpr int chain_block = 768;

// One block [i0, i1) of a chain's run for the row groups of a panel: rows
// (p4 - p0 of them, widened at xw, ldx apart) by nc <= 6 columns (yw).
template <int C>
void chain_block_panel(int n, int i0, int i1, const float * xw, size_t ldx, const char * x, size_t bx, int64_t p0,
                       int64_t p4, const float * const * yw, const vorn_fp16_t * const * yh, __m512 * acc,
                       bool start, const __m512 * first, float * out, int64_t ldo) {
    const float * ys[C];
    for (int c = 0; c < C; c++) ys[c] = yw[c] + i0;
    for (int64_t r = p0; r < p4; r += 4) {
        const float * xs[4];
        const vorn_fp16_t * xh[4];
        for (int k = 0; k < 4; k++) {
            xs[k] = xw + (r - p0 + k) * ldx + i0;
            xh[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
        }
        const int64_t g = (r - p0) / 4 * 4 * C;
        tile4_chain_block<C>(i1 - i0, xs, ys, acc + g, start, first != nullptr ? first + g : nullptr, n, xh, yh,
                             out + r, ldo);
    }
}

// Both chains' runs for a panel's row groups and C columns: one row group
// after the other when the runs are short (its first run's accumulators
// parked only while the second runs), otherwise a run at a time, block by
// block over the panel, every group's accumulators parked in between.
template <int C>
void chains_panel(int n, const float * xw, size_t ldx, const char * x, size_t bx, int64_t p0, int64_t p4,
                  const float * const * yw, const vorn_fp16_t * const * yh, __m512 * acc, float * out, int64_t ldo) {
    const int half = (n & ~31) / 2;
    if (half <= group_run) {
        for (int64_t r = p0; r < p4; r += 4) {
            const float * xs[4];
            const vorn_fp16_t * xh[4];
            for (int k = 0; k < 4; k++) {
                xs[k] = xw + (r - p0 + k) * ldx;
                xh[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
            }
            tile4_f16_chains<C>(n, xs, yw, xh, yh, out + r, ldo);
        }
        return;
    }
    __m512 * acc2 = acc + f16_panel * C; // the second run's, beside the first's
    for (int run = 0; run < 2; run++) {
        for (int i0 = 0, i1; i0 < half; i0 = i1) {
            i1 = half - i0 < 2 * chain_block ? half : i0 + chain_block; // no short last block
            const bool last = run == 1 && i1 == half;
            chain_block_panel<C>(n, run * half + i0, run * half + i1, xw, ldx, x, bx, p0, p4, yw, yh,
                                 run == 0 ? acc : acc2, i0 == 0, last ? acc : nullptr, out, ldo);
        }
    }
}

// Rows a panel takes: as many as fit the panel's bytes when the runs are
// short (the columns then widened once for more rows), f16_panel otherwise
// (the parked accumulators' room).
int64_t panel_rows(int np) {
    if (np / 2 > group_run) {
        return f16_panel;
    }
    const int64_t r = (int64_t) (f16_panel_floats / (size_t) np) & ~(int64_t) 3;
    return std::max(f16_panel, std::min(f16_panel_max, r));
}

// Every row by every column, 32 <= n <= f16_widen_max: false (nothing
// written) when the buffer for the widened rows cannot be had.
bool f16_widened_rows(int n, const char * x, size_t bx, int64_t nrows, const vorn_fp16_t * const * y, int64_t ncols,
                      float * out, int64_t ldo) {
    static thread_local wide_rows rows;
    const int np = n & ~31;
    const size_t ldx = (size_t) np; // a whole number of lines
    const int64_t prows = panel_rows(np);
    const size_t panel = (size_t) std::min<int64_t>(prows, nrows & ~(int64_t) 3);
    // the panel's rows, then two runs' accumulators for 6 columns
    const size_t acc_floats = 2 * (size_t) f16_panel * 6 * 16;
    float * xw = rows.get(ldx * panel + acc_floats);
    if (xw == nullptr) {
        return false;
    }
    __m512 * acc = (__m512 *) (xw + ldx * panel);
    alignas(64) float cw[6 * f16_widen_max];
    for (int64_t p0 = 0; p0 < nrows; p0 += prows) {
        const int64_t p1 = std::min(p0 + prows, nrows);
        const int64_t p4 = p0 + ((p1 - p0) & ~(int64_t) 3);
        for (int64_t r = p0; r < p4; r++) {
            widen_chains((const vorn_fp16_t *) (x + r * bx), np, xw + (r - p0) * ldx);
        }
        for (int64_t c0 = 0; c0 < ncols; c0 += 6) {
            const int64_t nc = std::min<int64_t>(6, ncols - c0);
            const float * yw[6];
            for (int64_t c = 0; c < nc; c++) {
                widen_chains(y[c0 + c], np, cw + c * ldx);
                yw[c] = cw + c * ldx;
            }
            // The next group's halves and output lines on their way while
            // this one runs: widened and written right after, they would be
            // waited for (the output is far larger than the caches, and a
            // tile writes a few floats to each of six lines).
            for (int64_t c = c0 == 0 ? 0 : c0 + 6; c < std::min(c0 + 12, ncols); c++) {
                if (c >= c0 + 6) {
                    for (int i = 0; i < n; i += 32) _mm_prefetch((const char *) (y[c] + i), _MM_HINT_T0);
                }
                for (int64_t r = p0; r < p1; r += 16) __builtin_prefetch(out + c * ldo + r, 1, 3);
            }
            const vorn_fp16_t * const * yh = y + c0;
            float * o = out + c0 * ldo;
            switch (nc) {
                case 6: chains_panel<6>(n, xw, ldx, x, bx, p0, p4, yw, yh, acc, o, ldo); break;
                case 5: chains_panel<5>(n, xw, ldx, x, bx, p0, p4, yw, yh, acc, o, ldo); break;
                case 4: chains_panel<4>(n, xw, ldx, x, bx, p0, p4, yw, yh, acc, o, ldo); break;
                case 3: chains_panel<3>(n, xw, ldx, x, bx, p0, p4, yw, yh, acc, o, ldo); break;
                case 2: chains_panel<2>(n, xw, ldx, x, bx, p0, p4, yw, yh, acc, o, ldo); break;
                case 1: chains_panel<1>(n, xw, ldx, x, bx, p0, p4, yw, yh, acc, o, ldo); break;
                default: break;
            }
            if (p4 < p1) {
                // the last few rows as the narrow tile takes them, the
                // columns widened again in order
                const float * ys[6];
                for (int64_t c = 0; c < nc; c++) {
                    float * w = cw + c * ldx;
                    for (int i = 0; i < np; i += 16) _mm512_store_ps(w + i, widen(y[c0 + c] + i));
                    ys[c] = w;
                }
                const int64_t first = nc < 3 ? nc : 3;
                for (int64_t r = p4; r < p1; r++) {
                    f16_rows_some_cols<1>(n, x, bx, r, y + c0, ys, first, out + c0 * ldo, ldo);
                    f16_rows_some_cols<1>(n, x, bx, r, y + c0 + 3, ys + 3, nc - first, out + (c0 + 3) * ldo, ldo);
                }
            }
        }
    }
    return true;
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
    if (n >= 32 && n <= f16_widen_max && nrows >= 4 && ncols >= f16_widen_rows_cols &&
        f16_widened_rows(n, x, bx, nrows, y, ncols, out, ldo)) {
        return;
    }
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
// from the first element to the last: the sums do not change.
constexpr int inner_block = 384;    // elements: 6 columns' block is 9 KB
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
            i1 = n - i0 < 2 * inner_block ? n : i0 + inner_block; // no short last block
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
    for (; c + 6 <= ncols; c += 6) {
        // the output lines of this group and the next on their way (a tile
        // writes a few floats to each of six lines, rarely in the caches)
        for (int64_t k = c == 0 ? 0 : c + 6; k < std::min(c + 12, ncols); k++) {
            for (int64_t r = 0; r < std::min<int64_t>(nrows, block_panel); r += 16) __builtin_prefetch(out + k * ldo + r, 1, 3);
        }
        cols<6>(n, x, bx, nrows, y + c, out + c * ldo, ldo);
    }
    switch (ncols - c) {
        case 5: cols<5>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 4: cols<4>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 3: cols<3>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 2: cols<2>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
        case 1: cols<1>(n, x, bx, nrows, y + c, out + c * ldo, ldo); break;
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
