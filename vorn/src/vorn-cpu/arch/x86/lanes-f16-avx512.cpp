// F16 products over many columns with the weight rows across the register
// lanes. The F16 dot product keeps 32 accumulators (four of 8 lanes), and
// accumulator l sums the products of elements l, l + 32, l + 64, ... in
// order. Laid along the inner dimension, as the row tiles lay them, a dot
// takes two registers and the tile that fits is 4 x 3, whose loads and
// conversions hold the multiply-adds well below the core's rate. Here one
// register holds accumulator l of sixteen rows for one column instead: a
// chain of fused steps over l's elements, sixteen rows' values loaded
// together, the column's value broadcast. A 64-row x 6-column tile keeps 24
// accumulators with 4 loads and 6 broadcasts per 24 multiply-adds.
//
// The weight rows are widened and laid out lane by lane once per product
// (the row packs), so that a tile reads them from start to end, as floats:
// each group's widening in the tile took two of the multiply-add ports'
// slots (measured 10-12% slower with half packs at 256 to 1024 elements,
// although a float panel streams twice the bytes from L2). The columns
// are widened a chunk at a time, as they are where rows are short: a
// chain's broadcasts then come from lines that its neighbours read too, a
// few kilobytes that stay in the first-level cache. Where rows are long the
// columns of a tile fill that cache, and they are laid out lane by lane as
// well (the column packs), each chain's values on lines of their own.
//
// Each lane takes exactly the fused steps of the recipe's accumulator l;
// the 32 accumulators then meet in the recipe's reduction tree, a level at
// a time as their chains end; the elements past the last whole 32 go
// through the recipe's tail. The sums are the recipe's bit for bit.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../vec.h"
#include <immintrin.h>
#include <cstring>

#include "avx512-begin.h"

#include "widen-avx512.h"

namespace {

constexpr int lanes = 32;    // accumulators of one F16 dot product
constexpr int group = 16;    // rows of one pack group: one register
constexpr int tile_rows = 4; // groups of one tile, and of a full panel
constexpr int tile_cols = vorn_lanes_pack_cols;

// Every lane: the zero-masking forms, whose plain forms trip this
// compiler's uninitialised-value warning inside its own header.
constexpr __mmask16 all16 = 0xffff;
constexpr __mmask8  all8 = 0xff;

// The order in which a tile runs its lanes' chains (see tile), and so the
// order of the lanes in the packs: a tile reads them from start to end.
constexpr int lane_order[lanes] = {0, 16, 8, 24, 4, 20, 12, 28, 1, 17, 9, 25, 5, 21, 13, 29,
                                   2, 18, 10, 26, 6, 22, 14, 30, 3, 19, 11, 27, 7, 23, 15, 31};
struct lane_places {
    int at[lanes];
    constexpr lane_places() : at() {
        for (int k = 0; k < lanes; k++) at[lane_order[k]] = k;
    }
};
constexpr lane_places lane_place;

// v[i] holds row i of a 16 x 16 block on entry, column i on return.
inline void transpose16(__m512 (&v)[16]) {
    __m512 a[16], b[16];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        a[2 * i]     = _mm512_maskz_unpacklo_ps(all16, v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm512_maskz_unpackhi_ps(all16, v[2 * i], v[2 * i + 1]);
    }
    // b[4i + s], 128-bit lane k: rows 4i..4i+3 of element 4k + s
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const __m512d a0 = _mm512_castps_pd(a[4 * i]), a1 = _mm512_castps_pd(a[4 * i + 1]);
        const __m512d a2 = _mm512_castps_pd(a[4 * i + 2]), a3 = _mm512_castps_pd(a[4 * i + 3]);
        b[4 * i]     = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(all8, a0, a2));
        b[4 * i + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(all8, a0, a2));
        b[4 * i + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(all8, a1, a3));
        b[4 * i + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(all8, a1, a3));
    }
    #pragma GCC unroll 4
    for (int s = 0; s < 4; s++) {
        const __m512 c01 = _mm512_maskz_shuffle_f32x4(all16, b[s], b[4 + s], 0x44);
        const __m512 c23 = _mm512_maskz_shuffle_f32x4(all16, b[s], b[4 + s], 0xee);
        const __m512 d01 = _mm512_maskz_shuffle_f32x4(all16, b[8 + s], b[12 + s], 0x44);
        const __m512 d23 = _mm512_maskz_shuffle_f32x4(all16, b[8 + s], b[12 + s], 0xee);
        v[s]      = _mm512_maskz_shuffle_f32x4(all16, c01, d01, 0x88);
        v[4 + s]  = _mm512_maskz_shuffle_f32x4(all16, c01, d01, 0xdd);
        v[8 + s]  = _mm512_maskz_shuffle_f32x4(all16, c23, d23, 0x88);
        v[12 + s] = _mm512_maskz_shuffle_f32x4(all16, c23, d23, 0xdd);
    }
}

// Accumulators a of one lane over steps, for RV groups by C columns: the
// groups' values from p (16 RV floats a step), the columns'
// from c, cs floats apart, a step every JS floats (broadcast).
template <int RV, int C, int JS>
[[gnu::always_inline]] inline void chain(int steps, const float * p, const float * c, size_t cs, __m512 (&a)[RV][C]) {
    #pragma GCC unroll 8
    for (int q = 0; q < RV; q++) {
        #pragma GCC unroll 8
        for (int k = 0; k < C; k++) a[q][k] = _mm512_setzero_ps();
    }
    const float * col[C];
    #pragma GCC unroll 8
    for (int k = 0; k < C; k++) col[k] = c + k * cs;
    // four steps a turn: the chains are short (12 steps at 384 elements), and
    // measured, the fewer turns of the loop gain 2-5%
    #pragma GCC unroll 4
    for (int j = 0; j < steps; j++) {
        __m512 pv[RV];
        #pragma GCC unroll 8
        for (int q = 0; q < RV; q++) pv[q] = _mm512_load_ps(p + group * (RV * j + q));
        #pragma GCC unroll 8
        for (int k = 0; k < C; k++) {
            const __m512 b = _mm512_set1_ps(col[k][JS * j]);
            #pragma GCC unroll 8
            for (int q = 0; q < RV; q++) a[q][k] = _mm512_fmadd_ps(pv[q], b, a[q][k]);
        }
    }
}

// The reduction tree's partial results: t[j] = (L[j] + L[j+16]) +
// (L[j+8] + L[j+24]) for j < 8, u[m] = t[m] + t[m+4], and the sum
// (u0 + u1) + (u2 + u3). The chains run in the order m, then j = m and
// m + 4, then lanes j, j + 16, j + 8, j + 24 (lane_order), so each sum is
// formed as soon as both its operands exist and few partial results wait.
template <int RV, int C>
struct tree {
    __m512 first[RV][C];  // L[j], then L[j] + L[j+16]
    __m512 second[RV][C]; // L[j+8]
    __m512 t[RV][C];      // t[m]
    __m512 u01[RV][C];    // u0, then u0 + u1
    __m512 u2[RV][C];
};

// The compiler cannot follow the tree's members through the lanes' order
// and warns that they may be read unset; zeroing them (7.5 KB a tile, a
// memset) measured 2-4% slower.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One tile: a panel of RV groups (prows; rows of them written) by C columns
// from cols (a column pack where Packed, else widened columns), the sums
// into out, each plus its row's bias where bias is given.
template <int RV, int C, bool Packed>
void tile(int steps, const float * prows, const float * cols, int rows, float * out, int64_t ldo, const float * bias) {
    const size_t ls = vorn_lanes_pack_lane_stride(steps * lanes), cs = vorn_lanes_col_stride(steps * lanes);
    // The outputs' lines are rarely cached (a product's outputs span
    // megabytes). Asked for now, they are here when the last chain's sums
    // are stored, thousands of cycles on; else those stores miss and the
    // next tile's spilled partial sums queue behind them (measured: 6-7%
    // of the product at 384 x 384 and 384 x 1536 on one thread).
    #pragma GCC unroll 8
    for (int i = 0; i < C; i++) {
        #pragma GCC unroll 8
        for (int q = 0; q < RV; q++) {
            if (rows > group * q) __builtin_prefetch(out + i * ldo + group * q, 1, 3);
        }
    }
    tree<RV, C> w; // each member written before it is read
    __m512 a[RV][C];
    // f(q, i) for every accumulator. The chains and these steps are forced
    // inline: a sanitizer build otherwise keeps them apart, the accumulators
    // in memory, and checks every multiply-add's load and store.
    auto each = [](auto && f) __attribute__((always_inline)) {
        #pragma GCC unroll 8
        for (int q = 0; q < RV; q++) {
            #pragma GCC unroll 8
            for (int i = 0; i < C; i++) f(q, i);
        }
    };
    for (int k = 0; k < lanes; k++) {
        const float * p = prows + (size_t) k * steps * group * RV;
        if (Packed) {
            chain<RV, C, tile_cols>(steps, p, cols + k * ls, 1, a);
        } else {
            chain<RV, C, lanes>(steps, p, cols + lane_order[k], cs, a);
        }
        const int m = k / 8, h = (k / 4) % 2;
        switch (k % 4) {
            case 0: each([&](int q, int i) __attribute__((always_inline)) { w.first[q][i] = a[q][i]; }); break;
            case 1: each([&](int q, int i) __attribute__((always_inline)) { w.first[q][i] = _mm512_add_ps(w.first[q][i], a[q][i]); }); break;
            case 2: each([&](int q, int i) __attribute__((always_inline)) { w.second[q][i] = a[q][i]; }); break;
            default:
                each([&](int q, int i) __attribute__((always_inline)) {
                    const __m512 t = _mm512_add_ps(w.first[q][i], _mm512_add_ps(w.second[q][i], a[q][i]));
                    if (h == 0) {
                        w.t[q][i] = t;
                        return;
                    }
                    const __m512 u = _mm512_add_ps(w.t[q][i], t);
                    if (m == 0) {
                        w.u01[q][i] = u;
                    } else if (m == 1) {
                        w.u01[q][i] = _mm512_add_ps(w.u01[q][i], u);
                    } else if (m == 2) {
                        w.u2[q][i] = u;
                    } else {
                        __m512 s = _mm512_add_ps(w.u01[q][i], _mm512_add_ps(w.u2[q][i], u));
                        float * o = out + i * ldo + group * q;
                        const int left = rows - group * q;
                        if (bias != nullptr) {
                            const __mmask16 live = left >= group ? all16 : (__mmask16) ((1u << (left > 0 ? left : 0)) - 1);
                            s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(live, bias + group * q));
                        }
                        if (left >= group) {
                            _mm512_storeu_ps(o, s);
                        } else if (left > 0) {
                            _mm512_mask_storeu_ps(o, (__mmask16) ((1u << left) - 1), s);
                        }
                    }
                });
                break;
        }
    }
}

#pragma GCC diagnostic pop

template <int RV, bool Packed>
void tile_some_cols(int steps, const float * prows, const float * pc, int rows, int cols, float * out, int64_t ldo,
                    const float * bias) {
    switch (cols) {
        case 6: tile<RV, 6, Packed>(steps, prows, pc, rows, out, ldo, bias); break;
        case 5: tile<RV, 5, Packed>(steps, prows, pc, rows, out, ldo, bias); break;
        case 4: tile<RV, 4, Packed>(steps, prows, pc, rows, out, ldo, bias); break;
        case 3: tile<RV, 3, Packed>(steps, prows, pc, rows, out, ldo, bias); break;
        case 2: tile<RV, 2, Packed>(steps, prows, pc, rows, out, ldo, bias); break;
        default: tile<RV, 1, Packed>(steps, prows, pc, rows, out, ldo, bias); break;
    }
}

template <bool Packed>
void tile_some_rows(int steps, const float * prows, const float * pc, int rows, int cols, float * out, int64_t ldo,
                    const float * bias) {
    switch ((rows + group - 1) / group) {
        case 4: tile_some_cols<4, Packed>(steps, prows, pc, rows, cols, out, ldo, bias); break;
        case 3: tile_some_cols<3, Packed>(steps, prows, pc, rows, cols, out, ldo, bias); break;
        case 2: tile_some_cols<2, Packed>(steps, prows, pc, rows, cols, out, ldo, bias); break;
        default: tile_some_cols<1, Packed>(steps, prows, pc, rows, cols, out, ldo, bias); break;
    }
}

// Rows [0, nrows) of x (nrows <= 64) into one panel of RV = ceil(nrows / 16)
// groups of sixteen, read by a tile from start to end: the lane at place k,
// step j holds element lane + 32 j of the panel's rows, 16 RV floats (zero
// past nrows), widened exactly. Groups [first, last) only: each group's
// floats are its own, whoever writes the others.
void pack_rows(int n, const char * x, size_t bx, int64_t nrows, int64_t first, int64_t last, float * dst) {
    const int steps = n / lanes;
    const int64_t rv = (nrows + group - 1) / group;
    for (int64_t g = first; g < last && g < rv; g++) {
        const int64_t nr = nrows - g * group < group ? nrows - g * group : group;
        float * d = dst + g * group;
        for (int j = 0; j < steps; j++) {
            #pragma GCC unroll 2
            for (int h = 0; h < 2; h++) {
                __m512 v[16];
                #pragma GCC unroll 16
                for (int i = 0; i < 16; i++) {
                    v[i] = i < nr ? vorn_widen16_avx512((const vorn_fp16_t *) (x + (g * group + i) * bx) + lanes * j + 16 * h)
                                  : _mm512_setzero_ps();
                }
                transpose16(v);
                #pragma GCC unroll 16
                for (int e = 0; e < 16; e++) {
                    _mm512_store_ps(d + ((size_t) lane_place.at[16 * h + e] * steps + j) * group * rv, v[e]);
                }
            }
        }
    }
}

// Sixteen floats rounded to halves and widened back: the bits the
// activations' conversion to halves gives, widened, every NaN the quiet one
// with its sign.
inline __m512 round16(const float * y) {
    const __m512i sign = _mm512_set1_epi32((int) 0x80000000u);
    const __m512i quiet = _mm512_set1_epi32(0x7fc00000);
    const __m512 v = _mm512_loadu_ps(y);
    const __m512 r = _mm512_maskz_cvtph_ps(all16, _mm512_maskz_cvtps_ph(all16, v, _MM_FROUND_TO_NEAREST_INT));
    const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    const __m512i q = _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(v), sign), quiet);
    return _mm512_mask_mov_ps(r, nan, _mm512_castsi512_ps(q));
}

// Columns ys[0, ncols) (ncols <= 6) into one pack read by a tile from
// start to end: the lane at place k holds, from dst + k * stride, step j of
// each of six columns in turn (element lane + 32 j; zero past ncols),
// stride the steps' 6 floats rounded up to whole lines (zero past them).
// Seen as a matrix whose row 6 j + i is step j of column i, 32 lanes wide,
// the pack is its transpose, sixteen rows by sixteen lanes at a time, each
// stored whole on a line. Columns of floats (Rounds) are rounded through
// halves as they are taken.
template <bool Rounds>
void pack_cols_of(int n, const char * const * ys, int ncols, float * dst) {
    const int steps = n / lanes;
    const int nrows = steps * tile_cols;
    const size_t stride = vorn_lanes_pack_lane_stride(n);
    for (int r0 = 0; r0 < nrows; r0 += 16) {
        const int nr = nrows - r0 < 16 ? nrows - r0 : 16;
        #pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            __m512 v[16];
            #pragma GCC unroll 16
            for (int i = 0; i < 16; i++) {
                const int r = r0 + i;
                if (!(i < nr && r % tile_cols < ncols)) {
                    v[i] = _mm512_setzero_ps();
                } else if (Rounds) {
                    v[i] = round16((const float *) ys[r % tile_cols] + lanes * (r / tile_cols) + 16 * h);
                } else {
                    v[i] = vorn_widen16_avx512((const vorn_fp16_t *) ys[r % tile_cols] + lanes * (r / tile_cols) + 16 * h);
                }
            }
            transpose16(v);
            #pragma GCC unroll 16
            for (int e = 0; e < 16; e++) {
                _mm512_store_ps(dst + lane_place.at[16 * h + e] * stride + r0, v[e]);
            }
        }
    }
}

// Rows [0, nrows) of x widened into the columns of dst, sixteen rows by
// sixteen elements at a time through the registers.
void widen_cols(int n, const char * x, size_t bx, int64_t nrows, float * dst, int64_t ldd) {
    for (int64_t r0 = 0; r0 < nrows; r0 += 16) {
        for (int d0 = 0; d0 < n; d0 += 16) {
            __m512 v[16];
            #pragma GCC unroll 16
            for (int i = 0; i < 16; i++) v[i] = vorn_widen16_avx512((const vorn_fp16_t *) (x + (r0 + i) * bx) + d0);
            transpose16(v);
            #pragma GCC unroll 16
            for (int e = 0; e < 16; e++) _mm512_storeu_ps(dst + (d0 + e) * ldd + r0, v[e]);
        }
    }
}

void pack_cols(int n, const char * const * ys, bool rounds, int ncols, float * dst) {
    if (rounds) {
        pack_cols_of<true>(n, ys, ncols, dst);
    } else {
        pack_cols_of<false>(n, ys, ncols, dst);
    }
}

// n floats of y (a whole number of 16) rounded to halves and widened back
// into dst (round16).
void round_cols(int n, const float * y, float * dst) {
    for (int i = 0; i < n; i += 16) {
        _mm512_storeu_ps(dst + i, round16(y + i));
    }
}

// The recipe's tail (each product of halves in single precision, where it
// is exact, added in double in index order to the sum so far, then rounded
// once) for rows [0, nrows) against every column. Sixteen rows' chains run
// side by side in two registers of doubles, and each product is formed in
// double from halves widened once (the columns' for every group of rows,
// the rows' for a chunk of columns): a product of two halves is exact in
// either precision, so it is the single-precision product's value, NaNs'
// payloads included, and no product is widened in the chain. With the
// widening in the chain, once for every group of rows, a product with a
// short inner length (240, a convolution's three taps of 80 bands) spent a
// quarter of its time in its last 16 elements.
constexpr int tail_cols = 64;  // columns whose tails are widened at a time (16 KB of doubles)

// The tails (n - np < 32 halves) of rows x[0, 16) widened: t[i] holds
// element np + i of the sixteen rows as doubles, eight in each half.
void widen_row_tails(int np, int n, const char * x, size_t bx, double (&t)[lanes][16]) {
    const int tail = n - np;
    alignas(64) vorn_fp16_t h[16][lanes] = {};
    for (int k = 0; k < 16; k++) memcpy(h[k], (const vorn_fp16_t *) (x + k * bx) + np, (size_t) tail * sizeof(vorn_fp16_t));
    for (int e0 = 0; e0 < tail; e0 += 16) {
        __m512 v[16];
        #pragma GCC unroll 16
        for (int k = 0; k < 16; k++) v[k] = vorn_widen16_avx512(h[k] + e0);
        transpose16(v);
        for (int e = 0; e < 16 && e0 + e < tail; e++) {
            _mm512_store_pd(t[e0 + e], _mm512_maskz_cvtps_pd(all8, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all8, _mm512_castps_pd(v[e]), 0))));
            _mm512_store_pd(t[e0 + e] + 8, _mm512_maskz_cvtps_pd(all8, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(all8, _mm512_castps_pd(v[e]), 1))));
        }
    }
}

// The recipe's tail for sixteen rows against C columns: the sums so far
// from s (the columns ldo apart), the columns' widened tails from yt.
template <int C>
[[gnu::always_inline]] inline void tail_chains(int tail, const double (&xt)[lanes][16], const double (*yt)[lanes], float * s, int64_t ldo) {
    __m512d lo[C], hi[C];
    #pragma GCC unroll 4
    for (int c = 0; c < C; c++) {
        // (masked forms with every lane set: the plain ones trip this
        // compiler's uninitialised-value warning inside its own header)
        lo[c] = _mm512_maskz_cvtps_pd(all8, _mm256_loadu_ps(s + c * ldo));
        hi[c] = _mm512_maskz_cvtps_pd(all8, _mm256_loadu_ps(s + c * ldo + 8));
    }
    for (int i = 0; i < tail; i++) {
        const __m512d xl = _mm512_load_pd(xt[i]), xh = _mm512_load_pd(xt[i] + 8);
        #pragma GCC unroll 4
        for (int c = 0; c < C; c++) {
            const __m512d yd = _mm512_set1_pd(yt[c][i]);
            lo[c] = _mm512_add_pd(lo[c], _mm512_mul_pd(xl, yd));
            hi[c] = _mm512_add_pd(hi[c], _mm512_mul_pd(xh, yd));
        }
    }
    #pragma GCC unroll 4
    for (int c = 0; c < C; c++) {
        _mm256_storeu_ps(s + c * ldo, _mm512_maskz_cvtpd_ps(all8, lo[c]));
        _mm256_storeu_ps(s + c * ldo + 8, _mm512_maskz_cvtpd_ps(all8, hi[c]));
    }
}

void tails(int np, int n, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols,
           float * out, int64_t ldo) {
    const int tail = n - np;
    alignas(64) double yt[tail_cols][lanes];
    alignas(64) double xt[lanes][16];
    for (int64_t c0 = 0; c0 < ncols; c0 += tail_cols) {
        const int64_t nc = ncols - c0 < tail_cols ? ncols - c0 : tail_cols;
        for (int64_t c = 0; c < nc; c++) {
            const vorn_fp16_t * y = (const vorn_fp16_t *) ys[c0 + c] + np;
            for (int i = 0; i < tail; i++) yt[c][i] = (double) vorn_cpu_f16_to_f32(y[i]);
        }
        int64_t r = 0;
        for (; r + 16 <= nrows; r += 16) {
            widen_row_tails(np, n, x + r * bx, bx, xt);
            float * s = out + c0 * ldo + r;
            int64_t c = 0;
            // four columns' chains at a time: one column's sixteen
            // additions wait on one another
            for (; c + 4 <= nc; c += 4) tail_chains<4>(tail, xt, yt + c, s + c * ldo, ldo);
            for (; c < nc; c++) tail_chains<1>(tail, xt, yt + c, s + c * ldo, ldo);
        }
        for (int64_t c = c0; c < c0 + nc; c++) {
            for (int64_t q = r; q < nrows; q++) {
                float * o = out + c * ldo + q;
                *o = vorn_vec_dot_f16_tail(np, n, *o, (const vorn_fp16_t *) (x + q * bx), (const vorn_fp16_t *) ys[c]);
            }
        }
    }
}

void lanes_tile(int n, const float * prows, int64_t nrows, const float * cols, bool packed, int64_t ncols,
                const char * x, size_t bx, const char * const * ys, float * out, int64_t ldo, const float * bias) {
    const int steps = n / lanes;
    const int np = steps * lanes;
    for (int64_t r0 = 0; r0 < nrows; r0 += tile_rows * group) {
        const int rows = nrows - r0 < tile_rows * group ? (int) (nrows - r0) : tile_rows * group;
        const float * pr = prows + (size_t) r0 * np;
        for (int64_t c = 0; c < ncols; c += tile_cols) {
            const int nc = ncols - c < tile_cols ? (int) (ncols - c) : tile_cols;
            float * o = out + c * ldo + r0;
            const float * b = bias != nullptr ? bias + r0 : nullptr;
            if (packed) {
                tile_some_rows<true>(steps, pr, cols + (size_t) (c / tile_cols) * vorn_lanes_pack_floats(n), rows, nc, o, ldo, b);
            } else {
                tile_some_rows<false>(steps, pr, cols + (size_t) c * vorn_lanes_col_stride(n), rows, nc, o, ldo, b);
            }
        }
    }
    if (np < n) {
        tails(np, n, x, bx, nrows, ys, ncols, out, ldo);
    }
}

} // namespace

const vorn_lanes_f16_forms vorn_lanes_f16_avx512 = {pack_rows, pack_cols, round_cols, lanes_tile, widen_cols};

#include "avx512-end.h"

#endif
