#pragma once

// q8_0, q4_0, q5_0 and iq4_nl rows against a few columns (matrix-vector
// products, a decoder's beams) with sixteen rows across the lanes of 512-bit
// registers and the 8-bit dot-product instruction. Included by
// qtile-vnni.cpp after qtile.h, whose recipe these follow: each output is
// its vec_dot's number bit for bit (the block's integer sum exact in any
// order, the float steps the recipe's, block after block, one row a lane).
//
// Against eight rows in 256-bit registers (qtile.h) the work per column
// halves: each four-product step and each broadcast of four activation
// bytes serve sixteen rows, and so do the block's float step and its scale
// product. The columns' data is packed once per call, block by block, so
// that one pointer reaches every column's quants, scale and bias term.
// Groups of sixteen whole rows go here; the rows after the last group go
// to qtile.h's eight-row groups.

namespace {

constexpr int qz_rows = 16;
// Columns kept in registers on this path at most (each two integer chains
// and an accumulator beside a block's eight registers), and the column data
// it keeps on the stack at most.
constexpr int    qz_max_cols = 6;
// Columns from which they come here: one column stays with qtile.h's eight
// rows, whose loads the memory keeps up with better (q4_0 from memory 17.4
// against 15.9 GB/s here; in cache 19.6 against 23.4).
constexpr int    qz_min_cols = 2;
constexpr size_t qz_col_bytes = 96 * 1024;

// A block of sixteen rows: w[k] lane r the offset levels of elements
// 4k..4k+3 of row r, d the rows' scales.
struct qz_block {
    __m512i w[8];
    __m512  d;
};

// A block of sixteen rows, rows bx apart: row 4L + j at base[L] + j * bx.
// (Four bases and two strides: sixteen addresses of their own would take
// more registers than there are, and each load would first load its
// address.)
struct qz_rowset {
    const char * base[4];
    size_t       s1, s3; // bx, 3 * bx
    QT_INLINE const char * at(int r, size_t off) const {
        const char * b = base[r >> 2] + off;
        switch (r & 3) {
            case 0: return b;
            case 1: return b + s1;
            case 2: return b + 2 * s1;
            default: return b + s3;
        }
    }
    QT_INLINE void next(size_t bytes) {
#pragma GCC unroll 4
        for (int L = 0; L < 4; L++) base[L] += bytes;
    }
};

// 16 bytes at byte offset off of the rows' blocks, transposed: lane r of
// t[k] is bytes 4k..4k+3 of row r's.
QT_INLINE void qz_transpose16(const qz_rowset & rs, size_t off, __m512i * t) {
    auto four = [&](int j) __attribute__((always_inline)) {
        __m512i v = _mm512_zextsi128_si512(_mm_loadu_si128((const __m128i *) rs.at(j, off)));
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i *) rs.at(j + 4, off)), 1);
        v = _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i *) rs.at(j + 8, off)), 2);
        return _mm512_inserti32x4(v, _mm_loadu_si128((const __m128i *) rs.at(j + 12, off)), 3);
    };
    // 128-bit lane L of a: row 4L; of b: row 4L + 1; ...
    const __m512i a = four(0), b = four(1), c = four(2), d = four(3);
    // (the masked forms: the unmasked ones leave GCC warning of their undefined filler)
    const __mmask16 all = (__mmask16) 0xffff;
    const __m512i t0 = _mm512_maskz_unpacklo_epi32(all, a, b), t1 = _mm512_maskz_unpackhi_epi32(all, a, b);
    const __m512i t2 = _mm512_maskz_unpacklo_epi32(all, c, d), t3 = _mm512_maskz_unpackhi_epi32(all, c, d);
    t[0] = _mm512_maskz_unpacklo_epi64((__mmask8) 0xff, t0, t2);
    t[1] = _mm512_maskz_unpackhi_epi64((__mmask8) 0xff, t0, t2);
    t[2] = _mm512_maskz_unpacklo_epi64((__mmask8) 0xff, t1, t3);
    t[3] = _mm512_maskz_unpackhi_epi64((__mmask8) 0xff, t1, t3);
}

// Nibbles of 16 transposed bytes: elements 0-15 low, 16-31 high.
QT_INLINE void qz_nibbles(const __m512i * t, __m512i * w) {
    const __m512i m = _mm512_set1_epi8(15);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        w[k] = _mm512_and_si512(t[k], m);
        w[k + 4] = _mm512_and_si512(_mm512_srli_epi16(t[k], 4), m);
    }
}

// The sixteen rows' 16-bit words at byte offset 0 of their blocks: four
// rows' words put together in a general register, then moved across (a
// vector insert a word would load the vector port that the unpacking and
// the products already fill).
QT_INLINE __m256i qz_words16(const qz_rowset & rs) {
    auto four = [&](int r) __attribute__((always_inline)) {
        return (long long) ((uint64_t) qt_load16(rs.at(r, 0)) | (uint64_t) qt_load16(rs.at(r + 1, 0)) << 16 |
                            (uint64_t) qt_load16(rs.at(r + 2, 0)) << 32 | (uint64_t) qt_load16(rs.at(r + 3, 0)) << 48);
    };
    return _mm256_setr_epi64x(four(0), four(4), four(8), four(12));
}

// The sixteen rows' halves at byte offset 0 of their blocks, as floats.
QT_INLINE __m512 qz_halves(const qz_rowset & rs) {
    return _mm512_maskz_cvtph_ps((__mmask16) 0xffff, qz_words16(rs));
}

// The sixteen rows' 32-bit words at byte offset off of their blocks.
QT_INLINE __m512i qz_words32(const qz_rowset & rs, size_t off) {
    auto w = [&](int r) __attribute__((always_inline)) { return qt_load32(rs.at(r, off)); };
    return _mm512_setr_epi32(w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7), w(8), w(9), w(10), w(11), w(12), w(13),
                             w(14), w(15));
}

// The fifth bits (bit j of each row's word h: element j) added as 16 to the
// levels of w, as qt_fifth_bits does it in each 128-bit lane.
QT_INLINE void qz_fifth_bits(__m512i h, __m512i * w) {
    const __m512i sixteen = _mm512_set1_epi8(16), two = _mm512_set1_epi8(2);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        const __m512i ix = _mm512_maskz_broadcast_i64x4((__mmask8) 0xff, _mm256_load_si256((const __m256i *) qt_fifth.idx[k]));
        const __m512i bt = _mm512_maskz_broadcast_i64x4((__mmask8) 0xff, _mm256_load_si256((const __m256i *) qt_fifth.bit[k]));
        const __m512i lo = _mm512_shuffle_epi8(h, ix);
        const __m512i hi = _mm512_shuffle_epi8(h, _mm512_add_epi8(ix, two));
        // (nibbles leave bit 4 clear: adding 16 sets it)
        w[k] = _mm512_mask_add_epi8(w[k], _mm512_test_epi8_mask(lo, bt), w[k], sixteen);
        w[k + 4] = _mm512_mask_add_epi8(w[k + 4], _mm512_test_epi8_mask(hi, bt), w[k + 4], sixteen);
    }
}

// The iq4_nl table's levels offset by 128, in every 128-bit lane.
QT_INLINE __m512i qz_iq4nl_table() {
    return _mm512_xor_si512(_mm512_maskz_broadcast_i32x4((__mmask16) 0xffff, _mm_loadu_si128((const __m128i *) kvalues_iq4nl)),
                            _mm512_set1_epi8((char) 0x80));
}

template <vorn_type T> struct qz_fmt;

// Each: its unpacking of sixteen rows' block at p (rows bx apart) and its
// float step F <- F (+) the block's term, S the rows' exact sums as floats,
// dy the column's scale; as qtile.h's format of the same type; and
// ahead_cols, the most columns against which a block is unpacked while the
// one before it is used (qz_groups).
template <> struct qz_fmt<VORN_TYPE_Q8_0> {
    using base = qt_q8_0;
    static constexpr int ahead_cols = 5;
    QT_INLINE static void unpack(const qz_rowset & rs, qz_block & b) {
        __m512i lo[4], hi[4];
        qz_transpose16(rs, offsetof(block_q8_0, qs), lo);
        qz_transpose16(rs, offsetof(block_q8_0, qs) + 16, hi);
        const __m512i flip = _mm512_set1_epi8((char) 0x80);
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            b.w[k] = _mm512_xor_si512(lo[k], flip);
            b.w[k + 4] = _mm512_xor_si512(hi[k], flip);
        }
        b.d = qz_halves(rs);
    }
    // fmaf((float) S, dx * dy, sumf)
    QT_INLINE static __m512 step(__m512 F, __m512 S, __m512 d, float dy) {
        return _mm512_fmadd_ps(S, _mm512_mul_ps(d, _mm512_set1_ps(dy)), F);
    }
};

template <> struct qz_fmt<VORN_TYPE_Q4_0> {
    using base = qt_q4_0;
    static constexpr int ahead_cols = 5;
    QT_INLINE static void unpack(const qz_rowset & rs, qz_block & b) {
        __m512i t[4];
        qz_transpose16(rs, offsetof(block_q4_0, qs), t);
        qz_nibbles(t, b.w);
        b.d = qz_halves(rs);
    }
    // fmaf((float) S * dx, dy, sumf)
    QT_INLINE static __m512 step(__m512 F, __m512 S, __m512 d, float dy) {
        return _mm512_fmadd_ps(_mm512_mul_ps(S, d), _mm512_set1_ps(dy), F);
    }
};

template <> struct qz_fmt<VORN_TYPE_Q5_0> {
    using base = qt_q5_0;
    // (its fifth bits take the registers: from four columns on, two
    // blocks at once ran 3-10% slower; three the same)
    static constexpr int ahead_cols = 2;
    QT_INLINE static void unpack(const qz_rowset & rs, qz_block & b) {
        __m512i t[4];
        qz_transpose16(rs, offsetof(block_q5_0, qs), t);
        qz_nibbles(t, b.w);
        qz_fifth_bits(qz_words32(rs, offsetof(block_q5_0, qh)), b.w);
        b.d = qz_halves(rs);
    }
    // fmaf(dx * dy, (float) S, sumf)
    QT_INLINE static __m512 step(__m512 F, __m512 S, __m512 d, float dy) {
        return _mm512_fmadd_ps(_mm512_mul_ps(d, _mm512_set1_ps(dy)), S, F);
    }
};

template <> struct qz_fmt<VORN_TYPE_IQ4_NL> {
    using base = qt_iq4_nl;
    static constexpr int ahead_cols = 5;
    QT_INLINE static void unpack(const qz_rowset & rs, qz_block & b) {
        __m512i t[4];
        qz_transpose16(rs, offsetof(block_iq4_nl, qs), t);
        // A byte permute reads the low six bits of each index from a table
        // of 64 bytes, here the 16 levels four times over: the nibbles need
        // no mask (the high ones shifted in 16-bit lanes, whose bits from
        // the next byte land above bit 3).
        const __m512i tb = qz_iq4nl_table();
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            b.w[k] = _mm512_maskz_permutexvar_epi8(~(__mmask64) 0, t[k], tb);
            b.w[k + 4] = _mm512_maskz_permutexvar_epi8(~(__mmask64) 0, _mm512_srli_epi16(t[k], 4), tb);
        }
        b.d = qz_halves(rs);
    }
    // fmaf(dx * dy, (float) S, sumf)
    QT_INLINE static __m512 step(__m512 F, __m512 S, __m512 d, float dy) {
        return _mm512_fmadd_ps(_mm512_mul_ps(d, _mm512_set1_ps(dy)), S, F);
    }
};

// The columns' data, block by block: q the NC columns' 32 quants of each
// block, then their scales dy and negated bias terms nc.
struct qz_cols {
    const int8_t *  q;
    const float *   dy;
    const int32_t * nc;
};

// acc plus the four-product sums of w's unsigned bytes with the four signed
// bytes at q in every lane. The product step reads the four bytes itself,
// broadcast from memory: GCC gives the intrinsic a broadcast instruction of
// its own first, and against five columns those were a sixth of a block's
// instructions. (Not volatile: the compiler moves it as it would the
// intrinsic.)
QT_INLINE __m512i qz_dot4_at(__m512i acc, __m512i w, const int8_t * q) {
    asm("vpdpbusd %[q]%{1to16%}, %[w], %[acc]" : [acc] "+v"(acc) : [w] "v"(w), [q] "m"(*(const int32_t *) q));
    return acc;
}

// A block of sixteen rows against NC columns (their data at block i):
// acc[c] through the block's step.
template <typename Z, int NC>
QT_INLINE void qz_block_cols(const qz_block & b, const int8_t * q, const float * dy, const int32_t * nc, __m512 * acc) {
    // a column's sum in independent chains, added at the end (integers:
    // the order changes nothing), so that few columns do not wait on one
    constexpr int CH = NC <= 2 ? 4 : 2;
    __m512i I[NC][CH];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        I[c][0] = _mm512_set1_epi32(nc[c]);
#pragma GCC unroll 4
        for (int h = 1; h < CH; h++) I[c][h] = _mm512_setzero_si512();
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) {
            I[c][k % CH] = qz_dot4_at(I[c][k % CH], b.w[k], q + 32 * c + 4 * k);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        const __m512i S = CH == 4 ? _mm512_add_epi32(_mm512_add_epi32(I[c][0], I[c][1]), _mm512_add_epi32(I[c][CH - 2], I[c][CH - 1]))
                                  : _mm512_add_epi32(I[c][0], I[c][1]);
        acc[c] = Z::step(acc[c], _mm512_maskz_cvtepi32_ps((__mmask16) 0xffff, S), b.d, dy[c]);
    }
}

// Bytes of each row fetched ahead of the block worked, at least. Sixteen
// rows are sixteen streams that the processor does not follow far enough by
// itself; fetching the whole next group while this one is worked, as this
// path did, left the two groups more than the first-level cache holds, and
// the lines of this group fetched first were gone before their turn. From
// memory against five columns (64 MiB, one thread, alternated with the old
// build) q8_0 0.45-0.58 -> 0.63-0.69 of the read loop, q4_0 0.36-0.48 ->
// 0.44-0.52, iq4_nl 0.37-0.46 -> 0.46-0.49. A row's 144 bytes ahead were
// about one memory latency of work, and the waits added to the work's time:
// 576 (alternated with 144, 432 and 768 in one run, load 6) q4_0 0.42-0.47
// -> 0.49-0.55, iq4_nl 0.41-0.47 -> 0.48-0.55, q8_0 0.58-0.62 -> 0.69-0.70;
// 432 and 768 within the noise of 576.
constexpr size_t qz_ahead_bytes = 576;

// Groups of sixteen rows (ngroups of them from x) against NC columns.
template <typename Z, int NC>
void qz_groups(int nb, const char * x, size_t bx, int64_t ngroups, const qz_cols & cd, float * out, int64_t ldo) {
    using block = typename Z::base::block;
    // blocks ahead, and blocks between fetches: no more than a line apart,
    // so that each row's every line is fetched
    constexpr int ahead = (int) ((qz_ahead_bytes + sizeof(block) - 1) / sizeof(block));
    constexpr int step = sizeof(block) >= 64 ? 1 : (int) (64 / sizeof(block));
    // from block i (rs there) past the row's end: the next group's row, block i + ahead - nb
    const size_t wrap = (size_t) ahead * sizeof(block) + qz_rows * bx - (size_t) nb * sizeof(block);
    for (int64_t g = 0; g < ngroups; g++) {
        const char * p = x + (size_t) g * qz_rows * bx;
        __m512 acc[NC];
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) acc[c] = _mm512_setzero_ps();
        qz_rowset rs = {{p, p + 4 * bx, p + 8 * bx, p + 12 * bx}, bx, 3 * bx};
        auto use = [&](const qz_block & b, int i) __attribute__((always_inline)) {
            qz_block_cols<Z, NC>(b, cd.q + (size_t) i * NC * 32, cd.dy + (size_t) i * NC, cd.nc + (size_t) i * NC, acc);
        };
        // at block i, rs there (the last group fetches nothing past its rows)
        auto fetch = [&](int i) __attribute__((always_inline)) {
            if (i % step != 0 || (i + ahead >= nb && g + 1 == ngroups)) return;
            const size_t off = i + ahead < nb ? (size_t) ahead * sizeof(block) : wrap;
#pragma GCC unroll 16
            for (int r = 0; r < qz_rows; r++) __builtin_prefetch(rs.at(r, off));
        };
        if constexpr (NC <= Z::ahead_cols) {
            // Block i + 1 is unpacked before block i is used: its loads and
            // shuffles are then in flight beside block i's products instead
            // of queued behind them. From memory (64 MiB, one thread,
            // alternated with one block at a time, load 6-7) against five
            // columns q4_0 0.51-0.53 -> 0.56-0.59 of the read loop, iq4_nl
            // 0.49-0.51 -> 0.50-0.53, q8_0 0.69-0.72 -> 0.70-0.75; three
            // columns q4_0 0.64-0.65 -> 0.75, iq4_nl 0.61-0.63 -> 0.65-0.72.
            // Against six the two blocks' registers and the columns' are more
            // than there are, and the spills cost more than the overlap
            // gains (q4_0 0.46-0.48 -> 0.45).
            qz_block b0, b1;
            fetch(0);
            Z::unpack(rs, b0);
            int i = 0;
            for (; i + 1 < nb; i += 2) {
                rs.next(sizeof(block));
                fetch(i + 1);
                Z::unpack(rs, b1);
                use(b0, i);
                rs.next(sizeof(block));
                if (i + 2 < nb) {
                    fetch(i + 2);
                    Z::unpack(rs, b0);
                }
                use(b1, i + 1);
            }
            if (i < nb) use(b0, i);
        } else {
            for (int i = 0; i < nb; i++, rs.next(sizeof(block))) {
                fetch(i);
                qz_block b;
                Z::unpack(rs, b);
                use(b, i);
            }
        }
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) _mm512_storeu_ps(out + c * ldo + g * qz_rows, acc[c]);
    }
}

template <typename Z, int NC>
void qz_tile_n(int nb, const char * x, size_t bx, int64_t ngroups, const char * const * ys, float * out, int64_t ldo) {
    using Fmt = typename Z::base;
    alignas(64) int8_t q[qz_col_bytes];
    float * dy = (float *) (q + (size_t) nb * NC * 32);
    int32_t * nc = (int32_t *) (dy + (size_t) nb * NC);
    for (int c = 0; c < NC; c++) {
        const typename Fmt::act * a = (const typename Fmt::act *) ys[c];
        for (int i = 0; i < nb; i++) {
            memcpy(q + ((size_t) i * NC + c) * 32, a[i].qs, 32);
            dy[(size_t) i * NC + c] = qt_scale_of(a[i]);
            nc[(size_t) i * NC + c] = -Fmt::bias * qt_sum_quants(a[i].qs);
        }
    }
    qz_groups<Z, NC>(nb, x, bx, ngroups, qz_cols{q, dy, nc}, out, ldo);
}

// The tile for at most qz_max_cols columns whose data fits qz_col_bytes,
// over the whole groups of sixteen rows; false (nothing done) otherwise.
// *done: the rows it did. (Out of line: inlined into qtile.h's tile, it
// left that tile's one-column groups 2-4% slower.)
template <vorn_type T>
__attribute__((noinline)) bool qz_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols, float * out,
             int64_t ldo, int64_t * done) {
    using Z = qz_fmt<T>;
    const int64_t ngroups = nrows / qz_rows;
    if (ngroups == 0 || ncols < qz_min_cols || ncols > qz_max_cols || (size_t) nb * (size_t) ncols * 40 > qz_col_bytes) return false;
    switch (ncols) {
        case 2: qz_tile_n<Z, 2>(nb, x, bx, ngroups, ys, out, ldo); break;
        case 3: qz_tile_n<Z, 3>(nb, x, bx, ngroups, ys, out, ldo); break;
        case 4: qz_tile_n<Z, 4>(nb, x, bx, ngroups, ys, out, ldo); break;
        case 5: qz_tile_n<Z, 5>(nb, x, bx, ngroups, ys, out, ldo); break;
        default: qz_tile_n<Z, qz_max_cols>(nb, x, bx, ngroups, ys, out, ldo); break;
    }
    *done = ngroups * qz_rows;
    return true;
}

} // namespace
