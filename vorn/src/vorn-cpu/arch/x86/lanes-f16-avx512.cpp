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
// Both operands are widened and laid out lane by lane once per product (the
// packs), so that a tile reads each of them from start to end. Each lane
// takes exactly the fused steps of the recipe's accumulator l; the 32
// accumulators then meet in the recipe's reduction tree, a level at a time
// as their chains end; the elements past the last whole 32 go through the
// recipe's tail. The sums are the recipe's bit for bit.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../vec.h"
#include <immintrin.h>
#include <algorithm>

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "widen-avx512.h"

namespace {

constexpr int lanes = 32;    // accumulators of one F16 dot product
constexpr int group = 16;    // rows of one pack group: one register
constexpr int tile_rows = 4; // groups of one tile, and of a full panel
constexpr int tile_cols = 6;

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
// groups' values from p (16 RV halves a step, widened on load), the columns'
// from c (width floats a step, broadcast).
template <int RV, int C>
inline void chain(int steps, const vorn_fp16_t * p, const float * c, int width, __m512 (&a)[RV][C]) {
    #pragma GCC unroll 8
    for (int q = 0; q < RV; q++) {
        #pragma GCC unroll 8
        for (int k = 0; k < C; k++) a[q][k] = _mm512_setzero_ps();
    }
    // four steps a turn: the chains are short (12 steps at 384 elements), and
    // measured, the fewer turns of the loop gain 2-5%
    #pragma GCC unroll 4
    for (int j = 0; j < steps; j++) {
        __m512 pv[RV];
        #pragma GCC unroll 8
        for (int q = 0; q < RV; q++) pv[q] = vorn_widen16_avx512(p + group * (RV * j + q));
        #pragma GCC unroll 8
        for (int k = 0; k < C; k++) {
            const __m512 b = _mm512_set1_ps(c[width * j + k]);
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

// One tile: a panel of RV groups (prows; rows of them written) by C columns
// of a column group (pcols, width columns, from its column first), the sums
// into out.
template <int RV, int C>
void tile(int steps, const vorn_fp16_t * prows, const float * pcols, int width, int first, int rows, float * out,
          int64_t ldo) {
    const size_t stride = vorn_lanes_col_stride(steps * lanes, width);
    tree<RV, C> w{};
    __m512 a[RV][C];
    // f(q, i) for every accumulator
    auto each = [](auto && f) {
        #pragma GCC unroll 8
        for (int q = 0; q < RV; q++) {
            #pragma GCC unroll 8
            for (int i = 0; i < C; i++) f(q, i);
        }
    };
    for (int k = 0; k < lanes; k++) {
        chain<RV, C>(steps, prows + (size_t) k * steps * group * RV, pcols + k * stride + first, width, a);
        const int m = k / 8, h = (k / 4) % 2;
        switch (k % 4) {
            case 0: each([&](int q, int i) { w.first[q][i] = a[q][i]; }); break;
            case 1: each([&](int q, int i) { w.first[q][i] = _mm512_add_ps(w.first[q][i], a[q][i]); }); break;
            case 2: each([&](int q, int i) { w.second[q][i] = a[q][i]; }); break;
            default:
                each([&](int q, int i) {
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
                        const __m512 s = _mm512_add_ps(w.u01[q][i], _mm512_add_ps(w.u2[q][i], u));
                        float * o = out + i * ldo + group * q;
                        const int left = rows - group * q;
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

template <int RV>
void tile_some_cols(int steps, const vorn_fp16_t * prows, const float * pcols, int width, int first, int rows,
                    int cols, float * out, int64_t ldo) {
    switch (cols) {
        case 6: tile<RV, 6>(steps, prows, pcols, width, first, rows, out, ldo); break;
        case 5: tile<RV, 5>(steps, prows, pcols, width, first, rows, out, ldo); break;
        case 4: tile<RV, 4>(steps, prows, pcols, width, first, rows, out, ldo); break;
        case 3: tile<RV, 3>(steps, prows, pcols, width, first, rows, out, ldo); break;
        case 2: tile<RV, 2>(steps, prows, pcols, width, first, rows, out, ldo); break;
        default: tile<RV, 1>(steps, prows, pcols, width, first, rows, out, ldo); break;
    }
}

// Rows [0, nrows) of x (nrows <= 64) into one panel of RV = ceil(nrows / 16)
// groups of sixteen, read by a tile from start to end: the lane at place k,
// step j holds element lane + 32 j of the panel's rows, 16 RV halves (zero
// past nrows). They stay halves, half the bytes of floats to stream: the
// transposition goes through floats, and back exactly.
void pack_rows(int n, const char * x, size_t bx, int64_t nrows, vorn_fp16_t * dst) {
    const int steps = n / lanes;
    const int64_t rv = (nrows + group - 1) / group;
    for (int64_t g = 0; g < rv; g++) {
        const int64_t nr = nrows - g * group < group ? nrows - g * group : group;
        vorn_fp16_t * d = dst + g * group;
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
                    _mm256_store_si256((__m256i *) (d + ((size_t) lane_place.at[16 * h + e] * steps + j) * group * rv),
                                       _mm512_maskz_cvtps_ph(all16, v[e], _MM_FROUND_TO_NEAREST_INT));
                }
            }
        }
    }
}

// Columns ys[0, ncols) (ncols <= 6) into one group read by a tile from
// start to end: the lane at place k holds, from dst + k * stride, step j of
// each column in turn (element lane + 32 j), stride the steps' ncols floats
// rounded up to whole lines (zero past them). Seen as a matrix whose row
// j * ncols + i is step j of column i, 32 lanes wide, the group is its
// transpose, sixteen rows by sixteen lanes at a time, each stored whole on
// a line.
void pack_cols(int n, const char * const * ys, int ncols, float * dst) {
    const int steps = n / lanes;
    const int nrows = steps * ncols;
    const size_t stride = vorn_lanes_col_stride(n, ncols);
    for (int r0 = 0; r0 < nrows; r0 += 16) {
        const int nr = nrows - r0 < 16 ? nrows - r0 : 16;
        #pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            __m512 v[16];
            #pragma GCC unroll 16
            for (int i = 0; i < 16; i++) {
                const int r = r0 + i;
                v[i] = i < nr ? vorn_widen16_avx512((const vorn_fp16_t *) ys[r % ncols] + lanes * (r / ncols) + 16 * h)
                              : _mm512_setzero_ps();
            }
            transpose16(v);
            #pragma GCC unroll 16
            for (int e = 0; e < 16; e++) {
                _mm512_store_ps(dst + lane_place.at[16 * h + e] * stride + r0, v[e]);
            }
        }
    }
}

void lanes_tile(int n, const vorn_fp16_t * prows, int64_t nrows, const float * pcols, int64_t first, int64_t width,
                int64_t ncols, const char * x, size_t bx, const char * const * ys, float * out, int64_t ldo) {
    const int steps = n / lanes;
    const int np = steps * lanes;
    for (int64_t r0 = 0; r0 < nrows; r0 += tile_rows * group) {
        const int rows = nrows - r0 < tile_rows * group ? (int) (nrows - r0) : tile_rows * group;
        const vorn_fp16_t * pr = prows + (size_t) r0 * np;
        for (int64_t c = first; c < first + ncols;) {
            // the rest of c's group of six, at most the call's columns
            const int64_t g0 = c / tile_cols * tile_cols;
            const int gw = width - g0 < tile_cols ? (int) (width - g0) : tile_cols;
            const int cols = (int) std::min<int64_t>(g0 + gw - c, first + ncols - c);
            const float * pc = pcols + (size_t) (g0 / tile_cols) * vorn_lanes_col_group_floats(n);
            float * o = out + (c - first) * ldo + r0;
            switch ((rows + group - 1) / group) {
                case 4: tile_some_cols<4>(steps, pr, pc, gw, (int) (c - g0), rows, cols, o, ldo); break;
                case 3: tile_some_cols<3>(steps, pr, pc, gw, (int) (c - g0), rows, cols, o, ldo); break;
                case 2: tile_some_cols<2>(steps, pr, pc, gw, (int) (c - g0), rows, cols, o, ldo); break;
                default: tile_some_cols<1>(steps, pr, pc, gw, (int) (c - g0), rows, cols, o, ldo); break;
            }
            c += cols;
        }
    }
    if (np < n) {
        for (int64_t c = 0; c < ncols; c++) {
            for (int64_t r = 0; r < nrows; r++) {
                float * s = out + c * ldo + r;
                *s = vorn_vec_dot_f16_tail(np, n, *s, (const vorn_fp16_t *) (x + r * bx), (const vorn_fp16_t *) ys[c]);
            }
        }
    }
}

} // namespace

const vorn_lanes_f16_forms vorn_lanes_f16_avx512 = {vorn_x86_avx512_usable, pack_rows, pack_cols, lanes_tile};

#pragma GCC pop_options

#endif
