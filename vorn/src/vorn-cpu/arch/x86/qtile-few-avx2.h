#pragma once

// The 32-value formats (q8_0, q4_0, q4_1, q5_0, q5_1, iq4_nl) against one to
// five columns on AVX2 (matrix-vector products and a decoder's beams), eight
// rows at a time, each block unpacked across the lanes as the tiles do it
// (qtile.h) and used at once for every column. Included by qtile-avx2.cpp
// after qtile.h, whose unpacking and float steps these share: each output is
// its vec_dot's number bit for bit (the block's integer sum exact, the float
// steps the format's, block after block, one row a lane).
//
// This core has one 128-bit integer multiplier: a 256-bit pair product
// costs two cycles, and the tiles' steps spend two or four of them on every
// four bytes of eight rows and a column (the unsigned-by-signed pair
// products, then their widening by a product with ones; wide levels as two
// nibbles). Here:
// - levels below 32 (q4_0, q4_1: 0..15; q5_0, q5_1: 0..31) add their pair
//   products in 16 bits over a run of steps and widen once a run. A pair is
//   at most 2 * 15 * 128 = 3840 in magnitude (2 * 31 * 128 = 7936), so eight
//   steps (four) stay within 30720 (31744): the 16-bit sums are exact;
// - wide levels (q8_0, iq4_nl) go in signed by the sign trick, |x| times y
//   with x's sign, one pair product a step: a pair is at most 2 * 128 * 127
//   where the column holds no -128 (checked once a call; columns with one
//   take the tiles' nibble form).

namespace {

constexpr int qv_max_cols = 5;
// Rows longer go to the tiles (the columns' data is on the stack).
constexpr int qv_max_blocks = 256;

// How a format's levels enter the products: sign, signed levels by the sign
// trick; else unsigned offset levels whose pair products are added in 16
// bits over `run` steps.
template <typename Fmt> struct qv_way;
template <> struct qv_way<qt_q4_0> { static constexpr bool sign = false; static constexpr int run = 8; };
template <> struct qv_way<qt_q4_1> { static constexpr bool sign = false; static constexpr int run = 8; };
template <> struct qv_way<qt_q5_0> { static constexpr bool sign = false; static constexpr int run = 4; };
template <> struct qv_way<qt_q5_1> { static constexpr bool sign = false; static constexpr int run = 4; };
template <> struct qv_way<qt_q8_0> { static constexpr bool sign = true; static constexpr int run = 1; };
template <> struct qv_way<qt_iq4_nl> { static constexpr bool sign = true; static constexpr int run = 1; };

template <typename Fmt, typename = void> struct qv_has { static constexpr bool value = false; };
template <typename Fmt> struct qv_has<Fmt, decltype((void) qv_way<Fmt>::sign)> { static constexpr bool value = true; };

// A block of eight rows with signed levels (lane r of w[k]: elements
// 4k..4k+3 of row r), for the sign trick.
template <typename Fmt> QT_INLINE void qv_unpack_signed(const char * const * blk, qt_block & b);

template <> QT_INLINE void qv_unpack_signed<qt_q8_0>(const char * const * blk, qt_block & b) {
    qt_transpose16(blk, offsetof(block_q8_0, qs), b.w);
    qt_transpose16(blk, offsetof(block_q8_0, qs) + 16, b.w + 4);
    b.d = qt_scales(blk);
}

template <> QT_INLINE void qv_unpack_signed<qt_iq4_nl>(const char * const * blk, qt_block & b) {
    __m256i t[4];
    qt_transpose16(blk, offsetof(block_iq4_nl, qs), t);
    qt_nibbles(t, b.w);
    const __m256i tb = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) b.w[k] = _mm256_shuffle_epi8(tb, b.w[k]);
    b.d = qt_scales(blk);
}

// A sum held where the program puts it: GCC otherwise makes all of a
// block's products first and adds them after, storing every product to the
// stack and loading it back (two stores a column and step, on a core that
// stores one 128-bit register a cycle).
QT_INLINE void qv_keep(__m256i & v) { __asm__ volatile("" : "+x"(v)); }

// A block of eight rows (unpacked in b) against NC columns, their quants
// at yq (32 bytes a column) and their data at cd: acc[c] through the
// block's float step.
template <typename Fmt, int NC>
QT_INLINE void qv_block(const qt_block & b, const int8_t * yq, const qt_col * cd, __m256 * acc) {
    using W = qv_way<Fmt>;
    const __m256i ones = _mm256_set1_epi16(1);
    const int8_t * q[NC];
    __m256i I[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        q[c] = yq + 32 * c;
        I[c] = W::sign ? _mm256_setzero_si256() : _mm256_set1_epi32(-cd[c].corr);
    }
    if constexpr (W::sign) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            const __m256i a = _mm256_abs_epi8(b.w[k]);
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                const __m256i y = _mm256_sign_epi8(_mm256_set1_epi32(qt_load32(q[c] + 4 * k)), b.w[k]);
                I[c] = _mm256_add_epi32(I[c], _mm256_madd_epi16(_mm256_maddubs_epi16(a, y), ones));
                qv_keep(I[c]);
            }
        }
    } else {
#pragma GCC unroll 8
        for (int k0 = 0; k0 < 8; k0 += W::run) {
            __m256i P[NC];
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) P[c] = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int k = k0; k < k0 + W::run; k++) {
#pragma GCC unroll 8
                for (int c = 0; c < NC; c++) {
                    P[c] = _mm256_add_epi16(P[c], _mm256_maddubs_epi16(b.w[k], _mm256_set1_epi32(qt_load32(q[c] + 4 * k))));
                    qv_keep(P[c]);
                }
            }
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) I[c] = _mm256_add_epi32(I[c], _mm256_madd_epi16(P[c], ones));
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) acc[c] = Fmt::step(acc[c], _mm256_cvtepi32_ps(I[c]), b, cd[c]);
}

// The whole groups of eight rows against NC columns, the columns' blocks
// side by side (block i of column c: quants at qs + 32 * (NC * i + c), data
// at cd[NC * i + c]): out[c * ldo + r].
template <typename Fmt, int NC>
__attribute__((noinline)) void qv_groups(int nb, const char * x, size_t bx, int64_t ngroups, const int8_t * qs,
                                         const qt_col * cd, float * out, int64_t ldo) {
    using block = typename Fmt::block;
    const int64_t lead = qt_lead_rows(bx);
    for (int64_t g = 0; g < ngroups; g++) {
        const int64_t g0 = g * qt_rows;
        const char * p = x + (size_t) g0 * bx;
        // the group `lead` rows on, where it is one of these, fetched a
        // block's share at a time
        const bool next = g0 + lead + qt_rows <= ngroups * qt_rows;
        const char * ahead = next ? x + (size_t) (g0 + lead) * bx : x;
        const size_t ahead_bytes = next ? qt_rows * bx : 0;
        const size_t share = (ahead_bytes + (size_t) nb - 1) / (size_t) nb;
        size_t fetched = 0, due = 0;
        __m256 acc[NC];
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) acc[c] = _mm256_setzero_ps();
        for (int i = 0; i < nb; i++, p += sizeof(block)) {
            due = qt_min(due + share, ahead_bytes);
            for (; fetched < due; fetched += 64) __builtin_prefetch(ahead + fetched);
            const char * blk[qt_rows];
#pragma GCC unroll 8
            for (int r = 0; r < qt_rows; r++) blk[r] = p + (size_t) r * bx;
            qt_block b;
            if constexpr (qv_way<Fmt>::sign) {
                qv_unpack_signed<Fmt>(blk, b);
            } else {
                Fmt::unpack(blk, b);
            }
            qv_block<Fmt, NC>(b, qs + 32 * NC * i, cd + NC * i, acc);
        }
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) _mm256_storeu_ps(out + c * ldo + g0, acc[c]);
    }
}

// The tile for one to five columns over the whole groups of eight rows;
// false (nothing done) for other shapes, and for a format of signed levels
// where a column holds a -128. *done: the rows it did.
template <typename Fmt>
bool qv_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols, float * out,
             int64_t ldo, int64_t * done) {
    using act = typename Fmt::act;
    const int64_t ngroups = nrows / qt_rows;
    if (ncols < 1 || ncols > qv_max_cols || ngroups == 0 || nb > qv_max_blocks) return false;
    if constexpr (qv_way<Fmt>::sign) {
        for (int64_t c = 0; c < ncols; c++) {
            if (!q1_pairs_exact((const block_q8_0 *) ys[c], nb)) return false;
        }
    }
    // the columns' blocks side by side: one pointer for all of a block's
    // columns, and their data packed
    alignas(32) int8_t qs[qv_max_cols * qv_max_blocks * 32];
    qt_col cd[qv_max_cols * qv_max_blocks];
    for (int64_t c = 0; c < ncols; c++) {
        const act * a = (const act *) ys[c];
        for (int i = 0; i < nb; i++) {
            qt_col & d = cd[ncols * i + c];
            memcpy(qs + 32 * (ncols * i + c), a[i].qs, 32);
            d.corr = qv_way<Fmt>::sign ? 0 : Fmt::bias * qt_sum_quants(a[i].qs);
            d.dy = qt_scale_of(a[i]);
            d.sy = qt_sum_of(a[i]);
        }
    }
    switch (ncols) {
        case 1: qv_groups<Fmt, 1>(nb, x, bx, ngroups, qs, cd, out, ldo); break;
        case 2: qv_groups<Fmt, 2>(nb, x, bx, ngroups, qs, cd, out, ldo); break;
        case 3: qv_groups<Fmt, 3>(nb, x, bx, ngroups, qs, cd, out, ldo); break;
        case 4: qv_groups<Fmt, 4>(nb, x, bx, ngroups, qs, cd, out, ldo); break;
        default: qv_groups<Fmt, 5>(nb, x, bx, ngroups, qs, cd, out, ldo); break;
    }
    *done = ngroups * qt_rows;
    return true;
}

} // namespace
