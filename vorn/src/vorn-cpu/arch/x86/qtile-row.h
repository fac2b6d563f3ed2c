#pragma once

// q8_0, q4_0 and iq4_nl rows against one column (matrix-vector products)
// with sixteen blocks of a row across the lanes of 512-bit registers and
// the 8-bit dot-product instruction. Included by qtile-vnni.cpp after
// qtile-z.h, whose formats' float steps these share: each output is its
// vec_dot's number bit for bit (the block's integer sum exact in any order,
// the float steps the recipe's, block after block, one row a lane).
//
// The tiles of sixteen rows (qtile-z.h) transpose the weights, sixteen rows
// a block at a time, and so do the eight-row tiles (qtile.h): the loads and
// shuffles of that cost more than the products against one column. Here a
// row's sixteen blocks are loaded as whole registers, each byte once, and
// gathered four blocks a register by byte permutes; only their sixteen
// sums (and scales) are transposed, sixteen rows together, before the
// float steps run down the blocks in order. (A row read whole before the
// next, one stream from memory, ran at 0.4-0.65 of the read loop, the
// transposing of its sums through a buffer of the group's rows beside it,
// with fetches ahead or without: slower than fetching the sixteen rows'
// chunks a little ahead.)

namespace {

constexpr int qr_rows = 16;         // rows whose float steps run together
constexpr int qr_chunk = 16;        // blocks of a row worked at once
constexpr int qr_max_blocks = 1024; // rows longer go elsewhere (the column's data is on the stack)
// Rows shorter stay with the eight-row tiles (qtile.h): with the demo
// model's rows of 32 blocks here its decoder step on one thread took
// 1.19 against 1.03 ms (q8_0) and 1.00 against 0.93 ms (q4_0), the
// medians of eight runs alternated with this path switched off; rows of
// 128 blocks ran 1.5-1.8x faster. Not measured in between.
constexpr int qr_min_blocks = 64;

// A chunk's activations: quad q holds blocks 4q..4q+3, one a 128-bit lane;
// lo their quants 0-15, hi 16-31, corr in lane 4L the negated bias term of
// block 4q + L (other lanes 0).
struct qr_quad {
    __m512i lo, hi, corr;
};

// A chunk of one row in registers: r[j] its 64 bytes at 64j, the last
// register the 32 bytes after the whole ones (zero above). Each byte is
// loaded once: loads that overlap, two and more per cache line, fill the
// processor's queue of loads with waits on the same lines, and fewer lines
// are then fetched at once (q8_0 from memory at 0.6 of the read loop).
template <size_t bsize>
struct qr_regs {
    static constexpr int whole = (int) (qr_chunk * bsize / 64);
    static_assert(qr_chunk * bsize == 64 * whole + 32, "a chunk is whole registers and a half");
    static constexpr int count = whole + 1;
    __m512i r[count];
    QT_INLINE explicit qr_regs(const char * p) {
#pragma GCC unroll 8
        for (int j = 0; j < whole; j++) r[j] = _mm512_loadu_si512(p + 64 * j);
        r[whole] = _mm512_maskz_inserti64x4((__mmask8) 0xff, _mm512_setzero_si512(), _mm256_loadu_si256((const __m256i *) (p + 64 * whole)), 0);
    }
};

// Where a register of a chunk's blocks takes its bytes: byte i of lane L is
// the chunk's byte src(L, i), taken from registers j0 and j0 + 1 (index
// idx1), or where `third` from register j0 + 2 (index idx2, mask bits set).
struct qr_pick {
    int           j0 = 0;
    bool          third = false;
    unsigned long long mask = 0;
    alignas(64) int8_t idx1[64] = {}, idx2[64] = {};
};

// Bytes off..off+15 of blocks 4q..4q+3 (one a 128-bit lane) of a chunk of
// `count` registers of bsize-byte blocks.
constexpr qr_pick qr_pick_of(int bsize, int count, int q, int off) {
    qr_pick g;
    const int first = 4 * bsize * q + off;
    g.j0 = first / 64 < count - 2 ? first / 64 : count - 2;
    for (int k = 0; k < 64; k++) {
        const int o = 4 * bsize * q + bsize * (k / 16) + off + k % 16 - 64 * g.j0;
        if (o < 128) {
            g.idx1[k] = (int8_t) o;
        } else {
            g.idx2[k] = (int8_t) (o - 128);
            g.mask |= 1ull << k;
            g.third = true;
        }
    }
    return g;
}

template <int bsize, int count, int off> struct qr_picks {
    qr_pick g[4];
    constexpr qr_picks() : g{qr_pick_of(bsize, count, 0, off), qr_pick_of(bsize, count, 1, off),
                             qr_pick_of(bsize, count, 2, off), qr_pick_of(bsize, count, 3, off)} {}
};
template <int bsize, int count, int off> constexpr qr_picks<bsize, count, off> qr_picks_of;

template <int bsize, int off, int q>
QT_INLINE __m512i qr_take(const qr_regs<bsize> & c) {
    constexpr const qr_pick & g = qr_picks_of<bsize, qr_regs<bsize>::count, off>.g[q];
    __m512i v = _mm512_permutex2var_epi8(c.r[g.j0], _mm512_load_si512(g.idx1), c.r[g.j0 + 1]);
    if constexpr (g.third) {
        static_assert(g.j0 + 2 < qr_regs<bsize>::count, "a block's bytes lie in the chunk");
        v = _mm512_mask_permutexvar_epi8(v, (__mmask64) g.mask, _mm512_load_si512(g.idx2), c.r[g.j0 + 2]);
    }
    return v;
}

// Format pieces: the unsigned levels of a chunk's quad q (blocks 4q..4q+3,
// one a 128-bit lane): lo the levels of elements 0-15, hi 16-31.
template <vorn_type T> struct qr_fmt;

// scaled_sums: the recipe's first product is the sum times the row's scale
// ((float) S * dx), made before the transposing, which then moves one
// register a row instead of two; step(F, P, dy) the rest of the recipe.
template <> struct qr_fmt<VORN_TYPE_Q4_0> {
    static constexpr int  bsize = sizeof(block_q4_0);
    static constexpr bool scaled_sums = true;
    // fmaf((float) S * dx, dy, sumf)
    QT_INLINE static __m512 step(__m512 F, __m512 P, float dy) { return _mm512_fmadd_ps(P, _mm512_set1_ps(dy), F); }
    template <int q>
    QT_INLINE static void quad(const qr_regs<bsize> & c, __m512i & lo, __m512i & hi) {
        const __m512i v = qr_take<bsize, offsetof(block_q4_0, qs), q>(c);
        const __m512i m = _mm512_set1_epi8(15);
        lo = _mm512_and_si512(v, m);
        hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), m);
    }
};

template <> struct qr_fmt<VORN_TYPE_IQ4_NL> {
    static constexpr int  bsize = sizeof(block_iq4_nl);
    static constexpr bool scaled_sums = false;
    template <int q>
    QT_INLINE static void quad(const qr_regs<bsize> & c, __m512i & lo, __m512i & hi) {
        const __m512i v = qr_take<bsize, offsetof(block_iq4_nl, qs), q>(c);
        // (the permute reads the low six bits: the table's 16 levels four
        // times over need no mask of the nibbles)
        const __m512i tb = qz_iq4nl_table();
        lo = _mm512_maskz_permutexvar_epi8(~(__mmask64) 0, v, tb);
        hi = _mm512_maskz_permutexvar_epi8(~(__mmask64) 0, _mm512_srli_epi16(v, 4), tb);
    }
};

template <> struct qr_fmt<VORN_TYPE_Q8_0> {
    static constexpr int  bsize = sizeof(block_q8_0);
    static constexpr bool scaled_sums = false;
    template <int q>
    QT_INLINE static void quad(const qr_regs<bsize> & c, __m512i & lo, __m512i & hi) {
        const __m512i flip = _mm512_set1_epi8((char) 0x80);
        lo = _mm512_xor_si512(qr_take<bsize, offsetof(block_q8_0, qs), q>(c), flip);
        hi = _mm512_xor_si512(qr_take<bsize, offsetof(block_q8_0, qs) + 16, q>(c), flip);
    }
};

// The block of lane k of a chunk's sums, and the lane of block b: the four
// quads' sums come out with lane 4L + q holding block 4q + L.
constexpr int qr_block_of(int k) { return 4 * (k % 4) + k / 4; }
constexpr int qr_lane_of(int b) { return 4 * (b % 4) + b / 4; }

// Where a chunk's scales (the half at the start of each block) come from,
// in the sums' lane order: window w the words of registers j[w] and
// j[w] + 1 (16-bit lanes `mask[w]`, indices idx[w]).
template <int bsize, int count> struct qr_scale_picks {
    int windows = 0;
    int j[qr_chunk] = {};
    uint32_t mask[qr_chunk] = {};
    alignas(64) int16_t idx[qr_chunk][32] = {};
    constexpr qr_scale_picks() {
        uint32_t done = 0;
        while (done != 0xffff) {
            int first = 1 << 30;
            for (int k = 0; k < 16; k++) {
                if (!(done >> k & 1) && bsize * qr_block_of(k) < first) first = bsize * qr_block_of(k);
            }
            const int w = windows++;
            j[w] = first / 64 < count - 2 ? first / 64 : count - 2;
            for (int k = 0; k < 16; k++) {
                const int o = bsize * qr_block_of(k) - 64 * j[w];
                if (!(done >> k & 1) && o >= 0 && o + 2 <= 128) {
                    idx[w][k] = (int16_t) (o / 2);
                    mask[w] |= 1u << k;
                    done |= 1u << k;
                }
            }
        }
    }
};
template <int bsize, int count> constexpr qr_scale_picks<bsize, count> qr_scale_picks_of;

// The chunk's sixteen scales, in the sums' lane order.
template <int bsize>
QT_INLINE __m512 qr_scales(const qr_regs<bsize> & c) {
    constexpr const auto & t = qr_scale_picks_of<bsize, qr_regs<bsize>::count>;
    __m512i h = _mm512_setzero_si512();
#pragma GCC unroll 16
    for (int w = 0; w < t.windows; w++) {
        h = _mm512_mask_mov_epi16(h, (__mmask32) t.mask[w],
                                  _mm512_permutex2var_epi16(c.r[t.j[w]], _mm512_load_si512(t.idx[w]), c.r[t.j[w] + 1]));
    }
    return _mm512_maskz_cvtph_ps((__mmask16) 0xffff, _mm512_maskz_extracti64x4_epi64((__mmask8) 0xff, h, 0));
}

template <typename R, int q>
QT_INLINE __m512i qr_quad_sum(const qr_regs<R::bsize> & c, const qr_quad & a) {
    __m512i lo, hi;
    R::template quad<q>(c, lo, hi);
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(a.corr, lo, a.lo), hi, a.hi);
}

// The exact block sums of a chunk of one row against the chunk's
// activations a[4], in the lane order of qr_block_of, as floats; and the
// chunk's scales in *d.
template <typename R>
QT_INLINE __m512 qr_chunk_sums(const char * p, const qr_quad * a, __m512 * d) {
    const qr_regs<R::bsize> c(p);
    const __m512i s[4] = {qr_quad_sum<R, 0>(c, a[0]), qr_quad_sum<R, 1>(c, a[1]), qr_quad_sum<R, 2>(c, a[2]),
                          qr_quad_sum<R, 3>(c, a[3])};
    *d = qr_scales<R::bsize>(c);
    // each 128-bit lane's four sums of four blocks, added across (the
    // masked forms: the unmasked ones leave GCC warning of their undefined filler)
    const __mmask16 all = (__mmask16) 0xffff;
    const __mmask8 all8 = (__mmask8) 0xff;
    const __m512i t0 = _mm512_add_epi32(_mm512_maskz_unpacklo_epi32(all, s[0], s[1]), _mm512_maskz_unpackhi_epi32(all, s[0], s[1]));
    const __m512i t1 = _mm512_add_epi32(_mm512_maskz_unpacklo_epi32(all, s[2], s[3]), _mm512_maskz_unpackhi_epi32(all, s[2], s[3]));
    const __m512i S = _mm512_add_epi32(_mm512_maskz_unpacklo_epi64(all8, t0, t1), _mm512_maskz_unpackhi_epi64(all8, t0, t1));
    return _mm512_maskz_cvtepi32_ps(all, S);
}

// Sixteen registers transposed: lane j of r[i] goes to lane i of r[j].
QT_INLINE void qr_transpose(__m512 * r) {
    const __mmask16 all = (__mmask16) 0xffff;
    __m512 t[16];
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(all, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(all, r[i], r[i + 1]);
    }
    // t[2a + h], 128-bit lane L: rows 2a, 2a+1 interleaved, elements 4L + 2h, 4L + 2h + 1
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_maskz_shuffle_ps(all, t[i], t[i + 2], 0x44);
        r[i + 1] = _mm512_maskz_shuffle_ps(all, t[i], t[i + 2], 0xEE);
        r[i + 2] = _mm512_maskz_shuffle_ps(all, t[i + 1], t[i + 3], 0x44);
        r[i + 3] = _mm512_maskz_shuffle_ps(all, t[i + 1], t[i + 3], 0xEE);
    }
    // r[4b + e], 128-bit lane L: rows 4b..4b+3 of element 4L + e; then
    // the 128-bit lanes put in place in two steps of pairs: d[a] the even
    // lanes of s[a] and s[b], d[b] the odd ones
    auto pair = [&](const __m512 * s, __m512 * d, int a, int b) __attribute__((always_inline)) {
        d[a] = _mm512_maskz_shuffle_f32x4(all, s[a], s[b], 0x88);
        d[b] = _mm512_maskz_shuffle_f32x4(all, s[a], s[b], 0xDD);
    };
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        pair(r, t, i, i + 4);
        pair(r, t, i + 8, i + 12);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        pair(t, r, i, i + 8);
        pair(t, r, i + 4, i + 12);
    }
}

// Bytes of a row fetched ahead of the chunk worked, at least (whole
// chunks): the sixteen rows' loads are sixteen streams that the processor
// does not follow far enough by itself. Each line of the chunk is fetched
// (lines.h): an address every 64 bytes from its start left the last line
// of about half the chunks to be missed when worked (q8_0 one column from
// memory, 64 MiB, one thread, alternated with that build, load 9:
// 0.68-0.70 -> 0.73-0.80 of the read loop). Fetching further ahead as
// well, into the second-level cache, two to six chunks on, gained nothing
// beyond the noise.
constexpr size_t qr_ahead_bytes = 512;

// A group of sixteen rows at x (bx apart), nb blocks each (a whole number
// of chunks), against one column's chunks act and its scales dy: out[r]
// row r's output.
template <vorn_type T>
QT_INLINE void qr_group(const char * x, size_t bx, int nb, const qr_quad * act, const float * dy, float * out) {
    using R = qr_fmt<T>;
    constexpr size_t cb = qr_chunk * R::bsize;
    constexpr int ahead = (int) ((qr_ahead_bytes + cb - 1) / cb);
    const int nc = nb / qr_chunk;
    __m512 F = _mm512_setzero_ps();
    // the chunk's sums (q4_0: times the scales) and scales, a row of 16 a row
    alignas(64) float U[qr_rows * qr_chunk], D[qr_rows * qr_chunk];
    for (int c = 0; c < nc; c++) {
        for (int r = 0; r < qr_rows; r++) {
            const char * p = x + (size_t) r * bx + (size_t) c * cb;
            // the row's chunk `ahead` on, or past the row's end the next
            // group's row (nothing there is harmless: a fetch never faults)
            const char * f = c + ahead < nc ? p + ahead * cb : p + (ahead - nc) * cb + qr_rows * bx;
            vorn_each_line(f, cb, [](const char * q) __attribute__((always_inline)) { __builtin_prefetch(q); });
            __m512 d;
            const __m512 S = qr_chunk_sums<R>(p, act + 4 * c, &d);
            if constexpr (R::scaled_sums) {
                _mm512_store_ps(U + qr_chunk * r, _mm512_mul_ps(S, d));
            } else {
                _mm512_store_ps(U + qr_chunk * r, S);
                _mm512_store_ps(D + qr_chunk * r, d);
            }
        }
        __m512 Ut[qr_rows], Dt[qr_rows];
#pragma GCC unroll 16
        for (int r = 0; r < qr_rows; r++) Ut[r] = _mm512_load_ps(U + qr_chunk * r);
        qr_transpose(Ut);
        if constexpr (!R::scaled_sums) {
#pragma GCC unroll 16
            for (int r = 0; r < qr_rows; r++) Dt[r] = _mm512_load_ps(D + qr_chunk * r);
            qr_transpose(Dt);
        }
        // the blocks in order, each a register of the sixteen rows
#pragma GCC unroll 16
        for (int b = 0; b < qr_chunk; b++) {
            const int k = qr_lane_of(b);
            const float y = dy[qr_chunk * c + b];
            if constexpr (R::scaled_sums) {
                F = R::step(F, Ut[k], y);
            } else {
                F = qz_fmt<T>::step(F, Ut[k], Dt[k], y);
            }
        }
    }
    _mm512_storeu_ps(out, F);
}

// The tile for one column over the whole groups of sixteen rows, where
// rows are whole chunks, long enough to pay and short enough for the
// column's data; false
// (nothing done) otherwise. *done: the rows it did.
template <vorn_type T>
__attribute__((noinline)) bool qr_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys,
                                       int64_t ncols, float * out, int64_t * done) {
    using Fmt = typename qz_fmt<T>::base;
    const int64_t ngroups = nrows / qr_rows;
    if (ncols != 1 || ngroups == 0 || nb % qr_chunk != 0 || nb < qr_min_blocks || nb > qr_max_blocks) return false;
    qr_quad act[qr_max_blocks / 4];
    alignas(64) float dy[qr_max_blocks];
    const block_q8_0 * a = (const block_q8_0 *) ys[0];
    for (int q = 0; q < nb / 4; q++) {
        alignas(64) int8_t lo[64], hi[64];
        alignas(64) int32_t corr[16] = {};
        for (int L = 0; L < 4; L++) {
            const block_q8_0 & y = a[4 * q + L];
            memcpy(lo + 16 * L, y.qs, 16);
            memcpy(hi + 16 * L, y.qs + 16, 16);
            corr[4 * L] = -Fmt::bias * qt_sum_quants(y.qs);
        }
        act[q] = {_mm512_load_si512(lo), _mm512_load_si512(hi), _mm512_load_si512(corr)};
    }
    for (int i = 0; i < nb; i++) dy[i] = qt_scale_of(a[i]);
    for (int64_t g = 0; g < ngroups; g++) qr_group<T>(x + (size_t) g * qr_rows * bx, bx, nb, act, dy, out + g * qr_rows);
    *done = ngroups * qr_rows;
    return true;
}

} // namespace
