#pragma once

// q8_0, q4_0 and iq4_nl rows against one column (matrix-vector products)
// on AVX2, eight rows at a time, each row's block read whole. Included by
// qtile-avx2.cpp after qtile.h, whose float steps these share: each output
// is its vec_dot's number bit for bit (the block's integer sum exact, the
// float steps the format's, block after block, one row a lane).
//
// The eight-row tiles (qtile.h) transpose each block of eight rows and
// split the offset levels into nibbles for the pair products: against one
// column that work is not shared with other columns, and it ran at a tenth
// of the read loop with its registers spilled. Here a row's 32 levels go
// straight into the pair products (q8_0 by the sign trick, |x| times y with
// x's sign; iq4_nl |y| times x with y's sign; q4_0 as offset levels), two
// rows a register, rows r and r + 4 in its halves, and only the eight rows'
// sums are transposed, by horizontal adds within the halves.

namespace {

constexpr int q1_rows = 8; // rows whose float steps run together, one a lane

// Whether the column's quants hold no -128. Then a pair of products of |x|
// (at most 128) and +-y (at most 127) is at most 32512: the 16-bit pair sums
// are exact. (The library's quantiser never makes -128 from finite values;
// other bytes take the nibble form. iq4_nl's levels are -127..113, so that
// its form takes any column: |y| at most 128 against +-x at most 127.)
QT_INLINE bool q1_pairs_exact(const block_q8_0 * a, int nb) {
    const __m256i low = _mm256_set1_epi8((char) -128);
    __m256i any = _mm256_setzero_si256();
    for (int i = 0; i < nb; i++) any = _mm256_or_si256(any, _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *) a[i].qs), low));
    return _mm256_testz_si256(any, any);
}

// Bytes off..off+15 of the blocks at p and q, in the low and high halves.
QT_INLINE __m256i q1_halves(const char * p, const char * q, size_t off) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) (p + off))),
                                   _mm_loadu_si128((const __m128i *) (q + off)), 1);
}

// Eight 32-bit lanes, four a half, whose sums are the exact sums of x times
// y in each half (|x| times y with x's sign).
QT_INLINE __m256i q1_lanes(__m256i x, __m256i y) {
    const __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(y, x));
    return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
}

// Lane r of the result: the sum of lanes r % 4 .. of q[r % 4]'s half r / 4,
// four registers of two rows each (rows r and r + 4 in the halves of q[r]).
QT_INLINE __m256i q1_sums(const __m256i * q) {
    auto pair32 = [](__m256i u, __m256i w) __attribute__((always_inline)) {
        return _mm256_add_epi32(_mm256_unpacklo_epi32(u, w), _mm256_unpackhi_epi32(u, w));
    };
    const __m256i u = pair32(q[0], q[1]), w = pair32(q[2], q[3]);
    return _mm256_add_epi32(_mm256_unpacklo_epi64(u, w), _mm256_unpackhi_epi64(u, w));
}

// The eight blocks' scales (the half at their start) as floats: qt_scales
// with each four halves kept in a general register until whole (GCC moved
// the shifts and ors of qt_scales into vector registers here, a dozen
// vector steps a block that the products wait behind).
QT_INLINE __m256 q1_scales(const char * const * blk) {
    auto four = [&](int r) __attribute__((always_inline)) {
        uint64_t v = (uint64_t) qt_load16(blk[r]) | (uint64_t) qt_load16(blk[r + 1]) << 16 |
                     (uint64_t) qt_load16(blk[r + 2]) << 32 | (uint64_t) qt_load16(blk[r + 3]) << 48;
        __asm__("" : "+r"(v));
        return (long long) v;
    };
    return _mm256_cvtph_ps(_mm_set_epi64x(four(4), four(0)));
}

// The bytes of the group `lead` rows on (ahead, eight rows), fetched as a
// group is worked: a block's share of them (of whole rows, eight blocks'
// bytes) at a time, by as many fetches as its lines, less where rows are
// further apart than their blocks. (A loop to the share's end took two
// compares and a branch of its own a line; the fetches of a line twice
// cost less.)
template <size_t bsize> struct q1_fetch {
    const char * p;
    size_t share;
    bool on;
    q1_fetch(const char * ahead, size_t ahead_bytes, int nb)
        : p(ahead), share((ahead_bytes + (size_t) nb - 1) / (size_t) nb), on(ahead_bytes != 0) {}
    template <int blocks> QT_INLINE void step() {
        constexpr int lines = (int) ((q1_rows * bsize * blocks + 63) / 64) + 1;
        if (on) {
#pragma GCC unroll 16
            for (int k = 0; k < lines; k++) __builtin_prefetch(p + 64 * k);
        }
        p += blocks * share;
    }
};

// F through blocks 0..nb-1 of a group, block(i, F) each, `per` blocks a
// turn (the loop's own steps and the fetches shared by them: q4_0's groups
// two blocks a turn 7.2 -> 8.0 GB/s; q8_0's, whose blocks are twice as
// long, measured no faster).
template <int per, size_t bsize, typename Block>
QT_INLINE __m256 q1_walk(int nb, q1_fetch<bsize> f, __m256 F, Block && block) {
    int i = 0;
    if constexpr (per == 2) {
        for (; i + 2 <= nb; i += 2) {
            f.template step<2>();
            F = block(i, F);
            F = block(i + 1, F);
        }
    }
    for (; i < nb; i++) {
        f.template step<1>();
        F = block(i, F);
    }
    return F;
}

// The eight rows' blocks i of a group at x (bx apart).
template <typename B> QT_INLINE void q1_blocks(const char * x, size_t bx, int i, const char ** blk) {
#pragma GCC unroll 8
    for (int r = 0; r < q1_rows; r++) blk[r] = x + (size_t) r * bx + (size_t) i * sizeof(B);
}

// Eight rows at x (bx apart), nb blocks each, against the column a: out[r]
// row r's output. Two rows a register, rows r and r + 4 in its halves,
// each block's first and second 16 quants apart against the column's
// (in both halves): the eight rows' sums then need no lane crossing (a
// row a register summed its two halves by two lane-crossing permutes a
// block, which this core issues at a third of the rate of the products;
// q8_0 over 64 MiB 10.1 -> 11.6 GB/s).
QT_INLINE void q1_group(const char * x, size_t bx, int nb, const block_q8_0 * a, const char * ahead, size_t ahead_bytes,
                        float * out) {
    constexpr size_t qs = offsetof(block_q8_0, qs);
    const __m256 F = q1_walk<1>(nb, q1_fetch<sizeof(block_q8_0)>(ahead, ahead_bytes, nb), _mm256_setzero_ps(),
                             [&](int i, __m256 F) __attribute__((always_inline)) {
        const char * blk[q1_rows];
        q1_blocks<block_q8_0>(x, bx, i, blk);
        const __m256i y0 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) a[i].qs));
        const __m256i y1 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) (a[i].qs + 16)));
        __m256i q[4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            q[r] = _mm256_add_epi32(q1_lanes(q1_halves(blk[r], blk[r + 4], qs), y0),
                                    q1_lanes(q1_halves(blk[r], blk[r + 4], qs + 16), y1));
        }
        qt_block b;
        b.d = q1_scales(blk);
        const qt_col c = {0, qt_scale_of(a[i]), 0.0f};
        return qt_q8_0::step(F, _mm256_cvtepi32_ps(q1_sums(q)), b, c);
    });
    _mm256_storeu_ps(out, F);
}

// iq4_nl's eight rows at x against the column a, as q1_group, two rows a
// register: rows r and r + 4 in its halves, their nibbles split by one
// shift (this core's 256-bit shifts go at half the rate of its pair
// products, and a row a register took two) and regrouped as two registers
// of levels, the first elements 0-7 and 16-23 of each row, the second 8-15
// and 24-31, the column's quants in that order. The two registers'
// products, added, are rows r and r + 4 in the low and high four lanes, so
// the eight rows' sums need no lane crossing. The levels take the column's
// signs (x at least -127), and the column's magnitudes are found once a
// block for all eight rows.
QT_INLINE void q1_group_nl(const char * x, size_t bx, int nb, const block_q8_0 * a, const char * ahead, size_t ahead_bytes,
                           float * out) {
    const __m256i tb = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m = _mm256_set1_epi8(15), ones = _mm256_set1_epi16(1);
    // eight 32-bit lanes whose sum is the exact sum of x times y (ay = |y|)
    auto lanes = [&](__m256i x, __m256i y, __m256i ay) __attribute__((always_inline)) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(ay, _mm256_sign_epi8(x, y)), ones);
    };
    const __m256 F = q1_walk<2>(nb, q1_fetch<sizeof(block_iq4_nl)>(ahead, ahead_bytes, nb), _mm256_setzero_ps(),
                             [&](int i, __m256 F) __attribute__((always_inline)) {
        const char * blk[q1_rows];
        q1_blocks<block_iq4_nl>(x, bx, i, blk);
        const __m256i y0 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) a[i].qs));
        const __m256i y1 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) (a[i].qs + 16)));
        const __m256i ya = _mm256_unpacklo_epi64(y0, y1), yb = _mm256_unpackhi_epi64(y0, y1);
        const __m256i aya = _mm256_abs_epi8(ya), ayb = _mm256_abs_epi8(yb);
        __m256i q[4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            const __m256i v = q1_halves(blk[r], blk[r + 4], offsetof(block_iq4_nl, qs));
            const __m256i lo = _mm256_and_si256(v, m), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m);
            q[r] = _mm256_add_epi32(lanes(_mm256_shuffle_epi8(tb, _mm256_unpacklo_epi64(lo, hi)), ya, aya),
                                    lanes(_mm256_shuffle_epi8(tb, _mm256_unpackhi_epi64(lo, hi)), yb, ayb));
        }
        qt_block b;
        b.d = q1_scales(blk);
        const qt_col c = {0, qt_scale_of(a[i]), 0.0f};
        return qt_iq4_nl::step(F, _mm256_cvtepi32_ps(q1_sums(q)), b, c);
    });
    _mm256_storeu_ps(out, F);
}

// q4_0's eight rows at x against the column a, as q1_group, two rows a
// register (rows r and r + 4 in its halves): the low nibbles (elements
// 0-15) against the column's first 16 quants, the high ones against the
// last 16, as offset levels 0..15. A pair of products is at most 2 * 15 *
// 128 in magnitude, two pairs (one of each nibble) 7680: their 16-bit sum
// is exact. The offset's share, 8 times the sum of the column's quants
// (less: neg_corr[i]), is added once a block for all eight rows. The rows'
// outputs so far are read from out where this is not their first span.
QT_INLINE void q1_group_q4(const char * x, size_t bx, int nb, const block_q8_0 * a, const int32_t * neg_corr, bool first,
                           const char * ahead, size_t ahead_bytes, float * out) {
    const __m256i m = _mm256_set1_epi8(15), ones = _mm256_set1_epi16(1);
    const __m256 F = q1_walk<2>(nb, q1_fetch<sizeof(block_q4_0)>(ahead, ahead_bytes, nb),
                             first ? _mm256_setzero_ps() : _mm256_loadu_ps(out), [&](int i, __m256 F) __attribute__((always_inline)) {
        const char * blk[q1_rows];
        q1_blocks<block_q4_0>(x, bx, i, blk);
        const __m256i y0 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) a[i].qs));
        const __m256i y1 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) (a[i].qs + 16)));
        __m256i q[4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            const __m256i v = q1_halves(blk[r], blk[r + 4], offsetof(block_q4_0, qs));
            const __m256i lo = _mm256_and_si256(v, m), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m);
            q[r] = _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo, y0), _mm256_maddubs_epi16(hi, y1)), ones);
        }
        qt_block b;
        b.d = q1_scales(blk);
        const qt_col c = {0, qt_scale_of(a[i]), 0.0f};
        const __m256i S = _mm256_add_epi32(q1_sums(q), _mm256_set1_epi32(neg_corr[i]));
        return qt_q4_0::step(F, _mm256_cvtepi32_ps(S), b, c);
    });
    _mm256_storeu_ps(out, F);
}

// Blocks of a span of q4_0's rows worked against one column: the column's
// offset shares are kept on the stack a span at a time.
constexpr int q1_span = 512;

// The tile for one column over the whole groups of eight rows (q8_0, q4_0
// or iq4_nl); false (nothing done) for other shapes and for q8_0 columns
// whose pair sums could pass 16 bits. *done: the rows it did.
template <typename Fmt>
__attribute__((noinline)) bool q1_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols,
                                       float * out, int64_t * done) {
    const int64_t ngroups = nrows / q1_rows;
    const block_q8_0 * a = (const block_q8_0 *) ys[0];
    if (ncols != 1 || ngroups == 0) return false;
    if (Fmt::type == VORN_TYPE_Q8_0 && !q1_pairs_exact(a, nb)) return false;
    const int64_t lead = qt_lead_rows(bx);
    if constexpr (Fmt::type == VORN_TYPE_Q4_0) {
        int32_t neg_corr[q1_span];
        for (int s0 = 0; s0 < nb; s0 += q1_span) {
            const int ns = qt_min(q1_span, nb - s0);
            for (int i = 0; i < ns; i++) neg_corr[i] = -Fmt::bias * qt_sum_quants(a[s0 + i].qs);
            for (int64_t g = 0; g < ngroups; g++) {
                const int64_t g0 = g * q1_rows;
                const bool next = g0 + lead + q1_rows <= ngroups * q1_rows;
                const char * ahead = next ? x + (size_t) (g0 + lead) * bx : x;
                q1_group_q4(x + (size_t) g0 * bx + (size_t) s0 * sizeof(block_q4_0), bx, ns, a + s0, neg_corr, s0 == 0,
                            ahead, next ? q1_rows * bx : 0, out + g0);
            }
        }
        *done = ngroups * q1_rows;
        return true;
    }
    for (int64_t g = 0; g < ngroups; g++) {
        const int64_t g0 = g * q1_rows;
        // the group `lead` rows on, where it is one of these
        const bool next = g0 + lead + q1_rows <= ngroups * q1_rows;
        const char * ahead = next ? x + (size_t) (g0 + lead) * bx : x;
        if constexpr (Fmt::type == VORN_TYPE_IQ4_NL) {
            q1_group_nl(x + (size_t) g0 * bx, bx, nb, a, ahead, next ? q1_rows * bx : 0, out + g0);
        } else {
            q1_group(x + (size_t) g0 * bx, bx, nb, a, ahead, next ? q1_rows * bx : 0, out + g0);
        }
    }
    *done = ngroups * q1_rows;
    return true;
}

} // namespace
