#pragma once

// The 32-value formats' rows against many columns on AVX2 with the block's
// integer sums formed by float multiply-adds. Included by qtile-avx2.cpp
// after qtile.h, whose unpacking and float steps these share.
//
// Where the integer pair products issue from one pipe only (AMD family 17h:
// vpmaddubsw and vpmaddwd take one of the four vector pipes, FMAs two), a
// q8_0 block's sum through nibbles and pair products held the tile at a
// third of the FMA peak. Here the levels and the quants go in as floats:
// each product is at most 128 * 128 = 2^14 and a block's 32 of them add up
// to at most 2^19, below 2^24, so every partial sum is an integer that a
// float holds exactly and S is the recipe's integer sum whatever the order.
// The float steps are the recipe's (Fmt::step), block after block.
//
// A span of blocks at a time: the columns' quants of the span are widened
// to floats once for every row of the panel, each sixteen rows' levels once
// for all the columns (lanes: rows; element by element); then four columns
// by sixteen rows a pass, each element one load of eight rows' levels per
// register, one broadcast per column and eight multiply-adds.

#include <vector>

namespace {

constexpr int qf_rows = 16;     // rows of a group: two registers of eight
constexpr int qf_cols = 4;      // columns of a pass over a group's span
constexpr int qf_span = 8;      // blocks widened at once (16 KB of a group's levels)
constexpr int qf_panel = 64;    // rows whose sums a pass over the columns keeps
constexpr int qf_max_cols = 96; // columns whose quants of a span are widened at once

// A group's span of levels as floats: element e of block i, rows 0-7 in
// lv[i][e][0], rows 8-15 in lv[i][e][1]; the rows' scales and minimums.
struct qf_levels {
    __m256 lv[qf_span][32][2];
    __m256 d[qf_span][2], m[qf_span][2];
};

// Eight rows' offset levels (qt_block::w, less Fmt::bias) as floats:
// element e of every row at out[2 * e].
template <int bias>
QT_INLINE void qf_widen(const qt_block & b, __m256 * out) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        // the levels as signed bytes (u - bias wraps to the level for any u)
        const __m256i v = bias != 0 ? _mm256_sub_epi8(b.w[k], _mm256_set1_epi8((char) bias)) : b.w[k];
        out[2 * (4 * k + 0)] = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 24), 24));
        out[2 * (4 * k + 1)] = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 24));
        out[2 * (4 * k + 2)] = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 8), 24));
        out[2 * (4 * k + 3)] = _mm256_cvtepi32_ps(_mm256_srai_epi32(v, 24));
    }
}

// A column's 32 quants as floats.
QT_INLINE void qf_widen_quants(const int8_t * q, float * out) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
        const __m128i v = _mm_loadl_epi64((const __m128i *) (q + 8 * j));
        _mm256_storeu_ps(out + 8 * j, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)));
    }
}

// NC columns over a group's span of ns blocks: q[c] column c's quants of
// the span as floats (32 a block), cd[c] its blocks' records from the
// span's first; F + 16 c column c's sixteen sums, through the blocks' steps
// (from zero where first: F is then not read).
template <typename Fmt, int NC>
QT_INLINE void qf_span_cols(const qf_levels & L, int ns, const float * const * q, const qt_col * const * cd, float * F,
                            bool first) {
    for (int i = 0; i < ns; i++) {
        __m256 s[NC][2];
        {
            const __m256 w0 = L.lv[i][0][0], w1 = L.lv[i][0][1];
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                const __m256 y = _mm256_broadcast_ss(q[c] + 32 * i);
                s[c][0] = _mm256_mul_ps(w0, y);
                s[c][1] = _mm256_mul_ps(w1, y);
            }
        }
#pragma GCC unroll 32
        for (int e = 1; e < 32; e++) {
            const __m256 w0 = L.lv[i][e][0], w1 = L.lv[i][e][1];
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                const __m256 y = _mm256_broadcast_ss(q[c] + 32 * i + e);
                s[c][0] = _mm256_fmadd_ps(w0, y, s[c][0]);
                s[c][1] = _mm256_fmadd_ps(w1, y, s[c][1]);
            }
        }
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) {
#pragma GCC unroll 2
            for (int h = 0; h < 2; h++) {
                qt_block b;
                b.d = L.d[i][h];
                b.m = L.m[i][h];
                float * f = F + 16 * c + 8 * h;
                const __m256 f0 = first && i == 0 ? _mm256_setzero_ps() : _mm256_load_ps(f);
                _mm256_store_ps(f, Fmt::step(f0, s[c][h], b, cd[c][i]));
            }
        }
    }
}

// Blocks [s0, s0 + ns) of sixteen rows (rows[r], r < 16) as floats into L.
template <typename Fmt, typename Isa>
QT_INLINE void qf_unpack_span(const char * const * rows, int s0, int ns, qf_levels & L) {
    for (int i = 0; i < ns; i++) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            qt_block b;
            b.m = _mm256_setzero_ps(); // (a format without minimums leaves it)
            qt_unpack_at<Fmt, Isa>(rows + 8 * h, s0 + i, b);
            qf_widen<Fmt::bias>(b, &L.lv[i][0][h]);
            L.d[i][h] = b.d;
            L.m[i][h] = b.m;
        }
    }
}

// The tile: nb 32-value blocks a row, rows x (bx apart) against ys, out
// column c at out + c * ldo.
template <typename Fmt, typename Isa>
__attribute__((noinline)) void qf_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys,
                                       int64_t ncols, float * out, int64_t ldo) {
    using act = typename Fmt::act;
    constexpr int G = qt_groups<Fmt>::n;
    // the columns' quants of a span as floats (96 KB: kept off the stack)
    static thread_local std::vector<float> quants((size_t) qf_max_cols * qf_span * 32);
    qt_col cd[qf_max_cols * qf_span];
    alignas(32) float FF[qf_panel / qf_rows][qf_max_cols * qf_rows];
    qf_levels L;
    for (int64_t c0 = 0; c0 < ncols; c0 += qf_max_cols) {
        const int pc = (int) qt_min<int64_t>(qf_max_cols, ncols - c0);
        const float * q[qf_max_cols];
        const qt_col * cr[qf_max_cols];
        for (int c = 0; c < pc; c++) {
            q[c] = quants.data() + (size_t) c * qf_span * 32;
            cr[c] = cd + c * qf_span;
        }
        for (int64_t r0 = 0; r0 < nrows; r0 += qf_panel) {
            const int pr = (int) qt_min<int64_t>(qf_panel, nrows - r0);
            for (int s0 = 0; s0 < nb; s0 += qf_span) {
                const int ns = qt_min(qf_span, nb - s0);
                for (int c = 0; c < pc; c++) {
                    const act * a = (const act *) ys[c0 + c];
                    for (int i = 0; i < ns; i++) {
                        const int ib = s0 + i;
                        qf_widen_quants(qt_act_at<Fmt>(ys[c0 + c], ib), quants.data() + ((size_t) c * qf_span + i) * 32);
                        cd[c * qf_span + i] = {0, qt_scale_of(a[ib / G]), qt_sum_of(a[ib / G])};
                    }
                }
                for (int g = 0; g < pr; g += qf_rows) {
                    // rows past the last repeat it; their sums are not stored
                    const char * rows[qf_rows];
                    for (int r = 0; r < qf_rows; r++) rows[r] = x + qt_min<int64_t>(r0 + g + r, nrows - 1) * bx;
                    qf_unpack_span<Fmt, Isa>(rows, s0, ns, L);
                    float * F = FF[g / qf_rows];
                    int c = 0;
                    for (; c + qf_cols <= pc; c += qf_cols) {
                        qf_span_cols<Fmt, qf_cols>(L, ns, q + c, cr + c, F + qf_rows * c, s0 == 0);
                    }
                    switch (pc - c) {
                        case 1: qf_span_cols<Fmt, 1>(L, ns, q + c, cr + c, F + qf_rows * c, s0 == 0); break;
                        case 2: qf_span_cols<Fmt, 2>(L, ns, q + c, cr + c, F + qf_rows * c, s0 == 0); break;
                        case 3: qf_span_cols<Fmt, 3>(L, ns, q + c, cr + c, F + qf_rows * c, s0 == 0); break;
                        default: break;
                    }
                }
            }
            for (int g = 0; g < pr; g += qf_rows) {
                const int nr = qt_min(qf_rows, pr - g);
                for (int c = 0; c < pc; c++) {
                    float * o = out + (c0 + c) * ldo + r0 + g;
                    const float * f = FF[g / qf_rows] + qf_rows * c;
                    if (nr == qf_rows) {
                        // (a copy of a length known only at run time took
                        // 8% of a q8_0 product at 256 x 1024 by 1500 columns)
                        _mm256_storeu_ps(o, _mm256_load_ps(f));
                        _mm256_storeu_ps(o + 8, _mm256_load_ps(f + 8));
                    } else {
                        memcpy(o, f, sizeof(float) * nr);
                    }
                }
            }
        }
    }
}

} // namespace
