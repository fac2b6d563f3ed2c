// AVX2 row groups and tiles of the matrix-product driver. Every dot product
// here follows its type's recipe step for step (same accumulators, same
// reduction, same remainder), so a row computed here equals the dot
// product's; rows and columns share their loads.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../rows-group.h"
#include "lanes-avx2.h"
#include "rows-lanes.h"
#include "widen-avx2.h"
#include <immintrin.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace {

using V = lanes_avx2;

// A group of rows against one column is a one-column tile.
template <int R>
void rows_f32(int n, float * s, const float * const * x, const float * y) {
    tile_f32<V, R, 1>(n, x, &y, s, 0);
}

// Bytes ahead of the current position that the F16 rows prefetch.
#ifndef VORN_ROWS_F16_PREFETCH
#define VORN_ROWS_F16_PREFETCH 2048
#endif

// The four accumulators of the F16 recipe reduced: (a0 + a2) + (a1 + a3),
// then the lanes' halves paired and summed.
inline float f16_sum(const __m256 (&a)[4]) {
    float t[8];
    _mm256_storeu_ps(t, _mm256_add_ps(_mm256_add_ps(a[0], a[2]), _mm256_add_ps(a[1], a[3])));
    const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
    return (u0 + u1) + (u2 + u3);
}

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
        for (int i = 0; i < np; i += 32) {
            __m256 yk[4];
            #pragma GCC unroll 4
            for (int k = 0; k < 4; k++) {
                yk[k] = vorn_widen8_avx2(y + i + 8 * k);
            }
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                // One line per row per step: weights read once from memory
                // arrive ahead of use instead of one latency per line.
                _mm_prefetch((const char *) (x[r] + i) + VORN_ROWS_F16_PREFETCH, _MM_HINT_T0);
                #pragma GCC unroll 4
                for (int k = 0; k < 4; k++) {
                    a[r][k] = _mm256_fmadd_ps(vorn_widen8_avx2(x[r] + i + 8 * k), yk[k], a[r][k]);
                }
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            sum[r] = f16_sum(a[r]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        s[r] = vorn_vec_dot_f16_tail(np, n, sum[r], x[r], y);
    }
}

// Longest column the matrix-vector rows widen once (32 KB of floats).
constexpr int f16_wide_column_max = 8192;

// One row against a column widened once for all the rows: the conversion
// of eight halves costs as much as six multiply-adds on Zen 1 class cores,
// and the rows of two at a time widened the column again for every pair
// (half again as many conversions as weights). One row at a time keeps a
// single stream of weights, which the prefetches and the processor's own
// follow best (from memory: two rows 4.7, one row 5.6 GB/s, read loop 7.5).
float wide_column_row(int np, const vorn_fp16_t * x, const float * yw) {
    __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int i = 0; i < np; i += 32) {
        _mm_prefetch((const char *) (x + i) + VORN_ROWS_F16_PREFETCH, _MM_HINT_T0);
        #pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            a[k] = _mm256_fmadd_ps(vorn_widen8_avx2(x + i + 8 * k), _mm256_load_ps(yw + i + 8 * k), a[k]);
        }
    }
    return f16_sum(a);
}

// F16 tiles over widened rows and columns. The AVX2 conversion of eight
// halves takes about two cycles on cores that split 256-bit operations in
// two, twice a fused multiply-add: converting the weights for every column
// and the column for every pair of rows held an F16 product at a third of
// the F32 tile's rate. Widened once (exactly), the rows serve every column
// of a group and the columns every row.
constexpr int f16_wide_max  = 2048; // longest row the tiles widen
constexpr int f16_wide_rows = 4;
// The widened columns of a group: 64 KB, as many columns as fit (at most a
// chunk's 96), so that short rows, widened again for every group, are
// widened rarely (a row group's widening took a third of the time with
// sixteen columns of 384), while a group stays in the second-level cache.
constexpr int f16_wide_floats = 16384;
constexpr int f16_wide_cols   = 96;

int wide_cols_of(int np) {
    return std::max(1, std::min(f16_wide_cols, f16_wide_floats / np));
}

// One of a recipe's eight-lane accumulators for every dot of R rows by C
// columns over the whole S-element steps of float rows and columns
// (the F16 recipe's four over steps of 32, the F32 recipe's two over steps
// of 16): accumulator k takes elements 8k..8k+7 of every step, in step
// order. A chain is the same whichever pass runs it, and one accumulator a
// pass lets 4 x 3 dots share their loads in the sixteen registers: each
// row's load serves three columns and each column's four rows. (With all
// of a dot's accumulators at once, the compiler took the rows of a 3 x 2
// tile from memory in every product: eight loads to six multiply-adds,
// and a core that loads one 256-bit register a cycle waited on them.)
template <int R, int C, int S>
void lane_chain(int np, int k, const float * const * x, const float * const * y, __m256 (&out)[R][C]) {
    // in registers: stores through out may alias the loads, and the
    // compiler would write every accumulator back at every step
    __m256 a[R][C];
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = _mm256_setzero_ps();
    }
    for (int i = 8 * k; i < np; i += S) {
        __m256 yv[C];
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) yv[c] = _mm256_loadu_ps(y[c] + i);
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            const __m256 xv = _mm256_loadu_ps(x[r] + i);
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) a[r][c] = _mm256_fmadd_ps(xv, yv[c], a[r][c]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) out[r][c] = a[r][c];
    }
}

// The sums of the four accumulators, as rows_f16 forms them ((0 + 2) +
// (1 + 3), lane by lane).
template <int R, int C>
void wide_f16_sums(int np, const float * const * x, const float * const * y, __m256 (&t)[R][C]) {
    __m256 part[3][R][C];
    const int q = np / 4;
    auto plane = [q](const float * const * v, int k, const float ** out, int m) {
        for (int j = 0; j < m; j++) out[j] = v[j] + k * q;
    };
    const float * xk[R];
    const float * yk[C];
    #pragma GCC unroll 1
    for (int k = 0; k < 3; k++) {
        plane(x, k, xk, R);
        plane(y, k, yk, C);
        lane_chain<R, C, 8>(q, 0, xk, yk, part[k]);
    }
    // the last pass apart, its sums added from the registers it leaves them in
    __m256 a3[R][C];
    plane(x, 3, xk, R);
    plane(y, 3, yk, C);
    lane_chain<R, C, 8>(q, 0, xk, yk, a3);
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            t[r][c] = _mm256_add_ps(_mm256_add_ps(part[0][r][c], part[2][r][c]), _mm256_add_ps(part[1][r][c], a3[r][c]));
        }
    }
}

// Four dots' sums from their eight lanes each (t[r]: row r's lanes), as
// the recipes reduce one: s[j] = t[j] + t[j + 4], then (s0 + s1) + (s2 +
// s3); the four dots side by side through a transpose, stored to out[0..3].
inline void store_sums4(const __m256 (&t)[4], float * out) {
    __m128 s[4];
    #pragma GCC unroll 4
    for (int r = 0; r < 4; r++) s[r] = _mm_add_ps(_mm256_castps256_ps128(t[r]), _mm256_extractf128_ps(t[r], 1));
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}

// R x C dots' sums from their eight lanes each (t[r][c]), each reduced as
// the recipes reduce one (reduce_row8: the halves, then the pairs) and
// handed, all together, to rest for the elements past the whole steps;
// four rows side by side where there are none (whole).
template <int R, int C, typename Rest>
void store_tile_sums(const __m256 (&t)[R][C], bool whole, float * out, int64_t ldo, Rest && rest) {
    if constexpr (R == 4) {
        if (whole) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                const __m256 tc[4] = {t[0][c], t[1][c], t[2][c], t[3][c]};
                store_sums4(tc, out + c * ldo);
            }
            return;
        }
    }
    float sums[R][C];
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) sums[r][c] = V::reduce_row8(t[r][c], 0);
    }
    rest(sums);
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) out[c * ldo + r] = sums[r][c];
    }
}

// The column tiles of nc columns: f(C, c) for tiles of three, then one of
// two or one, with C a compile-time count.
template <typename F>
void in_column_tiles(int64_t nc, F && f) {
    int64_t c = 0;
    for (; c + 3 <= nc; c += 3) f(std::integral_constant<int, 3>{}, c);
    switch (nc - c) {
        case 2: f(std::integral_constant<int, 2>{}, c); break;
        case 1: f(std::integral_constant<int, 1>{}, c); break;
        default: break;
    }
}

// R F32 rows by C columns: tile_f32's sums (the two accumulators added
// lane by lane, then the halves, then the pairs; the remainder one product
// at a time), bit for bit.
template <int R, int C>
void f32_tile(int n, const float * const * x, const float * const * y, float * out, int64_t ldo) {
    const int np = n & ~15;
    __m256 a0[R][C], a1[R][C];
    lane_chain<R, C, 16>(np, 0, x, y, a0);
    lane_chain<R, C, 16>(np, 1, x, y, a1);
    __m256 t[R][C];
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) t[r][c] = _mm256_add_ps(a0[r][c], a1[r][c]);
    }
    store_tile_sums(t, np == n, out, ldo, [&](float (&sums)[R][C]) {
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                for (int i = np; i < n; i++) sums[r][c] += x[r][i] * y[c][i];
            }
        }
    });
}

template <int R>
void f32_rows(int n, const float * const * x, const float * const * y, int64_t nc, float * out, int64_t ldo) {
    in_column_tiles(nc, [&](auto C, int64_t c) { f32_tile<R, C()>(n, x, y + c, out + c * ldo, ldo); });
}

// The F16 recipe's remainder of R x C dots at once: each dot's products
// of the elements past the whole steps (exact in single precision) added
// to its sum in double, in order, as vorn_vec_dot_f16_tail adds them; the
// dots' chains of dependent additions side by side rather than one after
// another (a convolution's rows of 240 halves have sixteen such elements,
// and one dot's chain at a time took four times the product's bound).
template <int R, int C>
void f16_rests(int np, int n, const vorn_fp16_t * const * x, const vorn_fp16_t * const * y, float (&sums)[R][C]) {
    if (np == n) {
        return;
    }
    double d[R][C];
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) d[r][c] = sums[r][c];
    }
    for (int i = np; i < n; i++) {
        float xv[R], yv[C];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) xv[r] = vorn_cpu_f16_to_f32(x[r][i]);
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) yv[c] = vorn_cpu_f16_to_f32(y[c][i]);
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) d[r][c] += (double) (xv[r] * yv[c]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) sums[r][c] = (float) d[r][c];
    }
}

// R rows by C columns, widened (xw, yw) and as halves (x, y, for the
// elements past the whole steps): rows_f16's sums, bit for bit.
template <int R, int C>
void wide_f16_tile(int n, const float * const * xw, const float * const * yw, const vorn_fp16_t * const * x,
                   const vorn_fp16_t * const * y, float * out, int64_t ldo) {
    const int np = n & ~31;
    __m256 t[R][C];
    wide_f16_sums<R, C>(np, xw, yw, t);
    store_tile_sums(t, np == n, out, ldo, [&](float (&sums)[R][C]) { f16_rests<R, C>(np, n, x, y, sums); });
}

// R rows against nc widened columns, three at a time.
template <int R>
void wide_f16_rows(int n, const float * const * xw, const float * const * yw, const vorn_fp16_t * const * x,
                   const vorn_fp16_t * const * y, int64_t nc, float * out, int64_t ldo) {
    in_column_tiles(nc, [&](auto C, int64_t c) {
        wide_f16_tile<R, C()>(n, xw, yw + c, x, y + c, out + c * ldo, ldo);
    });
}

// The whole steps of a row or column widened, each accumulator's elements
// in a plane of their own (elements 8k..8k+7 of step s at k * np / 4 + 8s),
// so that a pass over one accumulator reads whole lines.
void widen_steps(int np, const vorn_fp16_t * p, float * w) {
    const int q = np / 4;
    for (int i = 0, s = 0; i < np; i += 32, s += 8) {
        #pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            _mm256_storeu_ps(w + k * q + s, vorn_widen8_avx2(p + i + 8 * k));
        }
    }
}

// One of the F16 recipe's accumulators (k) for every dot of R half rows,
// widened as they are read, by C widened columns (yk: the columns' planes
// of accumulator k, as widen_steps lays them out). Against a few columns
// a row serves too few of them to repay its widening into a buffer and
// reading it back: converted in registers, each half is converted once
// (the passes read different elements), and a pass of two rows by up to
// six columns keeps its twelve accumulators in registers.
template <int R, int C, bool Fetch>
void half_chain(int np, int k, const vorn_fp16_t * const * x, const float * const * yk, const char * part,
                __m256 (&out)[R][C]) {
    __m256 a[R][C];
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) a[r][c] = _mm256_setzero_ps();
    }
    for (int i = 8 * k, j = 0; i < np; i += 32, j += 8) {
        if (part != nullptr) {
            _mm_prefetch(part + 2 * R * j, _MM_HINT_T0);
        }
        __m256 xv[R];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            if constexpr (Fetch) {
                // the first pass brings the rows' lines; the others find them
                _mm_prefetch((const char *) (x[r] + i) + VORN_ROWS_F16_PREFETCH, _MM_HINT_T0);
            }
            xv[r] = vorn_widen8_avx2(x[r] + i);
        }
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            // one load for the R rows: left to itself the compiler loads
            // it again in every multiply-add, and the loads bound the pass
            __m256 yv = _mm256_load_ps(yk[c] + j);
            __asm__("" : "+x"(yv));
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) a[r][c] = _mm256_fmadd_ps(xv[r], yv, a[r][c]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) out[r][c] = a[r][c];
    }
}

// R half rows by C widened columns (yw, and y as halves for the elements
// past the whole steps): rows_f16's sums, bit for bit.
// next, unless null: R rows further on, fetched a quarter a pass (pass k
// from byte k * R * np / 2 of the rows' whole steps laid end to end), so
// that reading the weights from memory goes on through all four passes: the
// first pass alone fetched, a short way ahead, while the other three read
// the first level of the cache and left memory idle.
template <int R, int C>
void half_f16_tile(int n, const vorn_fp16_t * const * x, const float * const * yw, const vorn_fp16_t * const * y,
                   float * out, int64_t ldo, const vorn_fp16_t * const * next = nullptr) {
    const int np = n & ~31, q = np / 4;
    __m256 part[4][R][C];
    const float * yk[C];
    #pragma GCC unroll 1
    for (int k = 0; k < 4; k++) {
        for (int c = 0; c < C; c++) yk[c] = yw[c] + k * q;
        const char * fetch = nullptr;
        if (next != nullptr) {
            const int64_t at = (int64_t) k * R * np / 2;  // bytes into the rows' concatenation
            fetch = (const char *) next[at / (2 * np)] + at % (2 * np);
        }
        if (k == 0) {
            half_chain<R, C, true>(np, k, x, yk, fetch, part[k]);
        } else {
            half_chain<R, C, false>(np, k, x, yk, fetch, part[k]);
        }
    }
    __m256 t[R][C];
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            t[r][c] = _mm256_add_ps(_mm256_add_ps(part[0][r][c], part[2][r][c]), _mm256_add_ps(part[1][r][c], part[3][r][c]));
        }
    }
    store_tile_sums(t, np == n, out, ldo, [&](float (&sums)[R][C]) { f16_rests<R, C>(np, n, x, y, sums); });
}

// The column tiles of nc <= f16_few_cols columns: all in one tile up to
// six, else two tiles as even as they go; f(C, c) with C a compile-time count.
constexpr int f16_few_cols = 8;
template <typename F>
void in_few_column_tiles(int64_t nc, F && f) {
    using std::integral_constant;
    switch (nc) {
        case 1: f(integral_constant<int, 1>{}, 0); break;
        case 2: f(integral_constant<int, 2>{}, 0); break;
        case 3: f(integral_constant<int, 3>{}, 0); break;
        case 4: f(integral_constant<int, 4>{}, 0); break;
        case 5: f(integral_constant<int, 5>{}, 0); break;
        case 6: f(integral_constant<int, 6>{}, 0); break;
        case 7: f(integral_constant<int, 4>{}, 0); f(integral_constant<int, 3>{}, 4); break;
        case 8: f(integral_constant<int, 4>{}, 0); f(integral_constant<int, 4>{}, 4); break;
        default: break;
    }
}

// Floats of widened columns for rows longer than the stack holds (the
// feed-forward projections of the larger models, 3,072-5,120 halves, which
// beams otherwise multiplied one column at a time): kept by each thread and
// grown once to the longest it has seen, so that computing again allocates
// nothing. 32-byte aligned.
float * long_columns_scratch(size_t floats) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < floats + 8) {
        scratch.assign(floats + 8, 0.0f);
    }
    return (float *) (((uintptr_t) scratch.data() + 31) & ~(uintptr_t) 31);
}

// Rows ahead of a pair that its passes fetch: the pair after next (against
// five columns, fetching the next pair took 0.93 of the time of fetching
// in the first pass alone, the pair after it 0.91, further no less).
constexpr int64_t few_rows_ahead = 4;

// nrows half rows, two at a time, against nc <= f16_few_cols columns
// widened once, n >= 32.
void few_f16_block(int n, const char * x, size_t bx, int64_t nrows, const vorn_fp16_t * const * y, int64_t nc,
                   float * out, int64_t ldo) {
    const int np = n & ~31;
    alignas(32) float stack_cols[f16_few_cols * f16_wide_max];
    float * cols = np <= f16_wide_max ? stack_cols : long_columns_scratch((size_t) nc * np);
    const float * yw[f16_few_cols];
    for (int64_t c = 0; c < nc; c++) {
        widen_steps(np, y[c], cols + c * np);
        yw[c] = cols + c * np;
    }
    int64_t r = 0;
    for (; r + 2 <= nrows; r += 2) {
        const vorn_fp16_t * xs[2] = {(const vorn_fp16_t *) (x + r * bx), (const vorn_fp16_t *) (x + (r + 1) * bx)};
        const int64_t d = few_rows_ahead;
        const vorn_fp16_t * next[2] = {(const vorn_fp16_t *) (x + (r + d) * bx), (const vorn_fp16_t *) (x + (r + d + 1) * bx)};
        const bool ahead = r + d + 2 <= nrows;
        in_few_column_tiles(nc, [&](auto C, int64_t c) {
            // (the rows ahead fetched by the first tile of columns only)
            half_f16_tile<2, C()>(n, xs, yw + c, y + c, out + c * ldo + r, ldo, ahead && c == 0 ? next : nullptr);
        });
    }
    if (r < nrows) {
        const vorn_fp16_t * xs[1] = {(const vorn_fp16_t *) (x + r * bx)};
        in_few_column_tiles(nc, [&](auto C, int64_t c) { half_f16_tile<1, C()>(n, xs, yw + c, y + c, out + c * ldo + r, ldo); });
    }
}

// nrows rows of x against nc <= wide_cols_of(n & ~31) columns, 32 <= n <= f16_wide_max.
void wide_f16_block(int n, const char * x, size_t bx, int64_t nrows, const vorn_fp16_t * const * y, int64_t nc,
                    float * out, int64_t ldo) {
    const int np = n & ~31;
    alignas(32) float cols[f16_wide_floats];
    alignas(32) float rows[f16_wide_rows * f16_wide_max];
    const float * yw[f16_wide_cols];
    for (int64_t c = 0; c < nc; c++) {
        widen_steps(np, y[c], cols + c * np);
        yw[c] = cols + c * np;
    }
    int64_t r = 0;
    for (; r + f16_wide_rows <= nrows; r += f16_wide_rows) {
        const vorn_fp16_t * xs[f16_wide_rows];
        const float *       xw[f16_wide_rows];
        for (int k = 0; k < f16_wide_rows; k++) {
            xs[k] = (const vorn_fp16_t *) (x + (r + k) * bx);
            widen_steps(np, xs[k], rows + k * np);
            xw[k] = rows + k * np;
        }
        wide_f16_rows<f16_wide_rows>(n, xw, yw, xs, y, nc, out + r, ldo);
    }
    for (; r < nrows; r++) {
        const vorn_fp16_t * xs[1] = {(const vorn_fp16_t *) (x + r * bx)};
        widen_steps(np, xs[0], rows);
        const float * xw[1] = {rows};
        wide_f16_rows<1>(n, xw, yw, xs, y, nc, out + r, ldo);
    }
}

// Rows of 64 halves (an attention head's keys, each against one query)
// four at a time, the column widened into registers once for them: through
// wide_column_row a row of two steps spent more on its reduction (its sums
// stored and added one by one), the call for its remainder and the column's
// loads than on its products. The rows eight ahead are fetched: a head's
// key rows sit a kilobyte or more apart, a pattern the processor's own
// prefetchers do not follow, and the attention asks for a head's keys
// eight at a time, so these are the next call's rows.
constexpr int     f16_head_row   = 64;
constexpr int64_t head_rows_ahead = 8;

void head_rows_f16(float * s, int64_t nrows, const char * x, size_t bx, const vorn_fp16_t * y) {
    __m256 yv[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; k++) yv[k] = vorn_widen8_avx2(y + 8 * k);
    // the recipe's four accumulators of row r: two steps of 32, the first
    // added to zero as the recipe's is
    auto row_accs = [&](int64_t r, __m256 (&a)[4]) {
        const vorn_fp16_t * xr = (const vorn_fp16_t *) (x + r * bx);
        const char * ahead = (const char *) xr + head_rows_ahead * bx;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        #pragma GCC unroll 4
        for (int k = 0; k < 4; k++) a[k] = _mm256_fmadd_ps(vorn_widen8_avx2(xr + 8 * k), yv[k], _mm256_setzero_ps());
        #pragma GCC unroll 4
        for (int k = 0; k < 4; k++) a[k] = _mm256_fmadd_ps(vorn_widen8_avx2(xr + 32 + 8 * k), yv[4 + k], a[k]);
    };
    int64_t r = 0;
    for (; r + 4 <= nrows; r += 4) {
        __m256 t[4];
        #pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            __m256 a[4];
            row_accs(r + i, a);
            t[i] = _mm256_add_ps(_mm256_add_ps(a[0], a[2]), _mm256_add_ps(a[1], a[3]));
        }
        store_sums4(t, s + r);
    }
    for (; r < nrows; r++) {
        __m256 a[4];
        row_accs(r, a);
        s[r] = f16_sum(a);
    }
}

} // namespace

void vorn_mul_mat_rows_f32_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    vorn::arch::rows_in_groups<float, 4, rows_f32<4>, rows_f32<1>>(n, s, nrows, x, bx, y);
}

void vorn_mul_mat_rows_f16_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    const int np = n & ~31;
    if (np == 0 || np > f16_wide_column_max) {
        vorn::arch::rows_in_groups<vorn_fp16_t, 2, rows_f16<2>, rows_f16<1>>(n, s, nrows, x, bx, y);
        return;
    }
    const vorn_fp16_t * yh = (const vorn_fp16_t *) y;
    if (n == f16_head_row) {
        head_rows_f16(s, nrows, x, bx, yh);
        return;
    }
    alignas(32) float yw[f16_wide_column_max];
    for (int i = 0; i < np; i += 8) {
        _mm256_store_ps(yw + i, vorn_widen8_avx2(yh + i));
    }
    for (int64_t r = 0; r < nrows; r++) {
        const vorn_fp16_t * xr = (const vorn_fp16_t *) (x + r * bx);
        s[r] = vorn_vec_dot_f16_tail(np, n, wide_column_row(np, xr, yw), xr, yh);
    }
}

// Four rows by three columns at a time, one accumulator of the two a pass:
// each x load serves three columns and each y load four rows.
void vorn_mul_mat_tile_f32_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const float * const * y = (const float * const *) ys;
    int64_t r = 0;
    for (; r + 4 <= nrows; r += 4) {
        const float * xs[4];
        for (int k = 0; k < 4; k++) xs[k] = (const float *) (x + (r + k) * bx);
        f32_rows<4>(n, xs, y, ncols, out + r, ldo);
    }
    for (; r < nrows; r++) {
        const float * xs[1] = {(const float *) (x + r * bx)};
        f32_rows<1>(n, xs, y, ncols, out + r, ldo);
    }
}

// F16 columns in groups widened together, over rows widened a group at a
// time; one column (a matrix-vector product streams its weights once, and
// widening them first would read them twice), or rows too long for the
// buffers, one at a time through the row groups.
void vorn_mul_mat_tile_f16_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo) {
    const vorn_fp16_t * const * y = (const vorn_fp16_t * const *) ys;
    if (ncols > 1 && ncols <= f16_few_cols && n >= 32) {
        few_f16_block(n, x, bx, nrows, y, ncols, out, ldo);
        return;
    }
    if (ncols > 1 && n >= 32 && n <= f16_wide_max) {
        const int group = wide_cols_of(n & ~31);
        for (int64_t c = 0; c < ncols; c += group) {
            wide_f16_block(n, x, bx, nrows, y + c, std::min<int64_t>(group, ncols - c), out + c * ldo, ldo);
        }
        return;
    }
    for (int64_t c = 0; c < ncols; c++) {
        vorn_mul_mat_rows_f16_avx2(n, out + c * ldo, nrows, x, bx, ys[c]);
    }
}
#endif
