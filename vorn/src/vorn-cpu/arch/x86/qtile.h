#pragma once

// Blocks of rows by columns of the 32-value quantised formats (q8_0, q4_0,
// q4_1, q5_0, q5_1, iq4_nl, and iq4_xs, whose super-blocks are worked as
// eight 32-value blocks) against their 8-bit activations, with eight
// weight rows across the lanes of a register. Included by qtile-avx2.cpp and
// qtile-vnni.cpp, each with its own instruction set and its own `isa`:
//   isa::dot4w<wide>(acc, u, y): acc + the sums of four products u * y per
//   32-bit lane (u unsigned bytes, below 128 unless wide; y signed), exact.
//
// Every output is its vec_dot's recipe bit for bit. The block's integer sum
// S is exact whatever order it is formed in: the weights enter as unsigned
// offset levels u = level + bias (0..255), so S = sum(u * y) - bias * sum(y),
// sums of at most 32 products of 255 * 128, far inside 32 bits. The float
// steps are the recipe's, block after block, one row a lane: the same
// products, the same fused steps, in the same order.
//
// A group of eight rows is unpacked a span of blocks at a time: each block
// into eight registers, register k holding elements 4k..4k+3 of every row
// (lane r: row r), and the rows' scales. Every column of a pass then reads
// the span's registers as they are, with its four activation bytes of each
// step broadcast to all lanes: the unpacking is shared by all the columns.

#include "../forms.h"
#include "../../quants-dot.h"

#include <immintrin.h>
#include <string.h>

namespace {

// Everything a block's work calls is inlined into the loops: an unpacking
// left a call apart hands its registers over through memory, which cost a
// format three times its speed.
#define QT_INLINE inline __attribute__((always_inline))

// (no standard template here: an instance made under another file's
// instruction set could be the one the program links)
template <typename T> constexpr T qt_min(T a, T b) { return a < b ? a : b; }

constexpr int qt_rows = 8;  // rows of a group: one a lane
constexpr int qt_cols = 4;  // columns worked together over a span
constexpr int qt_span = 32; // blocks of a group unpacked at once
// Column data a pass keeps (per column and block): the columns of a pass
// are as many as fit.
constexpr int qt_col_data = 2048;
constexpr int qt_max_cols = 96;

// A block of a group of eight rows.
struct qt_block {
    __m256i w[8]; // lane r of w[k]: the offset levels of elements 4k..4k+3 of row r
    __m256  d;    // the rows' scales
    __m256  m;    // the rows' minimums (q4_1, q5_1)
};

// What the float steps read of an activation block.
struct qt_col {
    int32_t corr; // bias * the sum of its quants
    float   dy;   // its scale
    float   sy;   // its recorded sum (q8_1)
};

QT_INLINE int32_t qt_load32(const void * p) {
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

QT_INLINE int32_t qt_load16(const void * p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The eight rows' 32-bit words at byte `off` of their blocks. (Loaded one
// by one: a gather instruction is many times slower on processors with the
// gather-sampling mitigation.)
QT_INLINE __m256i qt_words(const char * const * blk, size_t off) {
    return _mm256_setr_epi32(qt_load32(blk[0] + off), qt_load32(blk[1] + off), qt_load32(blk[2] + off),
                             qt_load32(blk[3] + off), qt_load32(blk[4] + off), qt_load32(blk[5] + off),
                             qt_load32(blk[6] + off), qt_load32(blk[7] + off));
}

// Eight halves in the low 16 bits of 32-bit lanes, as floats.
QT_INLINE __m256 qt_halves_of(__m256i v) {
    v = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
    return _mm256_cvtph_ps(_mm256_castsi256_si128(v));
}

// The eight rows' scale (the half at the start of their blocks) as floats.
// (Four rows' halves put together in a general register, then moved
// across: a vector insert a half would load the shuffle ports that the
// transposing already fills.)
QT_INLINE __m256 qt_scales(const char * const * blk) {
    auto four = [&](int r) __attribute__((always_inline)) {
        return (long long) ((uint64_t) qt_load16(blk[r]) | (uint64_t) qt_load16(blk[r + 1]) << 16 |
                            (uint64_t) qt_load16(blk[r + 2]) << 32 | (uint64_t) qt_load16(blk[r + 3]) << 48);
    };
    return _mm256_cvtph_ps(_mm_set_epi64x(four(4), four(0)));
}

// The eight rows' scale and minimum (the two halves at the start of their blocks).
QT_INLINE void qt_scales_mins(const char * const * blk, __m256 & d, __m256 & m) {
    const __m256i v = qt_words(blk, 0);
    d = qt_halves_of(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
    m = qt_halves_of(_mm256_srli_epi32(v, 16));
}

// 16 bytes at byte `off` of each row's block, transposed: lane r of t[k] is
// bytes 4k..4k+3 of row r's.
QT_INLINE void qt_transpose16(const char * const * blk, size_t off, __m256i * t) {
    auto pair = [&](int lo, int hi) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *) (blk[lo] + off))),
                                       _mm_loadu_si128((const __m128i *) (blk[hi] + off)), 1);
    };
    const __m256i a = pair(0, 4), b = pair(1, 5), c = pair(2, 6), d = pair(3, 7);
    const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpackhi_epi32(a, b);
    const __m256i t2 = _mm256_unpacklo_epi32(c, d), t3 = _mm256_unpackhi_epi32(c, d);
    t[0] = _mm256_unpacklo_epi64(t0, t2);
    t[1] = _mm256_unpackhi_epi64(t0, t2);
    t[2] = _mm256_unpacklo_epi64(t1, t3);
    t[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Nibbles of 16 transposed bytes: elements 0-15 low, 16-31 high.
QT_INLINE void qt_nibbles(const __m256i * t, __m256i * w) {
    const __m256i m = _mm256_set1_epi8(15);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        w[k] = _mm256_and_si256(t[k], m);
        w[k + 4] = _mm256_and_si256(_mm256_srli_epi16(t[k], 4), m);
    }
}

// The fifth bits (bit j of each row's word h: element j) added as 16 to the
// levels of w.
// The fifth bits' shuffle: byte m of lane r of step k takes byte (4k + m) / 8
// of row r's word (elements 16-31: two bytes on), tested at bit (4k + m) % 8.
struct qt_fifth_tables {
    alignas(32) int8_t idx[4][32];
    alignas(32) int8_t bit[4][32];
    constexpr qt_fifth_tables() : idx(), bit() {
        for (int k = 0; k < 4; k++) {
            for (int j = 0; j < 32; j++) {
                const int e = 4 * k + j % 4;
                idx[k][j] = (int8_t) ((j / 4) % 4 * 4 + e / 8);
                bit[k][j] = (int8_t) (1 << (e % 8));
            }
        }
    }
};
constexpr qt_fifth_tables qt_fifth;

// The fifth bits (bit j of each row's word h: element j) added as 16 to the
// levels of w.
QT_INLINE void qt_fifth_bits(__m256i h, __m256i * w) {
    const __m256i sixteen = _mm256_set1_epi8(16), two = _mm256_set1_epi8(2);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        const __m256i ix = _mm256_load_si256((const __m256i *) qt_fifth.idx[k]);
        const __m256i bt = _mm256_load_si256((const __m256i *) qt_fifth.bit[k]);
        const __m256i lo = _mm256_shuffle_epi8(h, ix);
        const __m256i hi = _mm256_shuffle_epi8(h, _mm256_add_epi8(ix, two));
        w[k] = _mm256_or_si256(w[k], _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(lo, bt), bt), sixteen));
        w[k + 4] = _mm256_or_si256(w[k + 4], _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(hi, bt), bt), sixteen));
    }
}

// ---------------------------------------------------------------- formats
//
// Each: the weight and activation blocks, the bias of its offset levels,
// whether levels pass 127 (wide), the block's unpacking and its float step
// F <- F (+) the block's term, with S the rows' exact sums as floats.

struct qt_q8_0 {
    static constexpr vorn_type type = VORN_TYPE_Q8_0;
    using block = block_q8_0;
    using act = block_q8_0;
    static constexpr int  bias = 128;
    static constexpr bool wide = true;
    static constexpr bool mins = false;
    QT_INLINE static void unpack(const char * const * blk, qt_block & b) {
        __m256i lo[4], hi[4];
        qt_transpose16(blk, offsetof(block_q8_0, qs), lo);
        qt_transpose16(blk, offsetof(block_q8_0, qs) + 16, hi);
        const __m256i flip = _mm256_set1_epi8((char) 0x80);
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            b.w[k] = _mm256_xor_si256(lo[k], flip);
            b.w[k + 4] = _mm256_xor_si256(hi[k], flip);
        }
        b.d = qt_scales(blk);
    }
    // fmaf((float) S, dx * dy, sumf)
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return _mm256_fmadd_ps(S, _mm256_mul_ps(b.d, _mm256_set1_ps(c.dy)), F);
    }
};

struct qt_q4_0 {
    static constexpr vorn_type type = VORN_TYPE_Q4_0;
    using block = block_q4_0;
    using act = block_q8_0;
    static constexpr int  bias = 8;
    static constexpr bool wide = false;
    static constexpr bool mins = false;
    QT_INLINE static void unpack(const char * const * blk, qt_block & b) {
        __m256i t[4];
        qt_transpose16(blk, offsetof(block_q4_0, qs), t);
        qt_nibbles(t, b.w);
        b.d = qt_scales(blk);
    }
    // fmaf((float) S * dx, dy, sumf)
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return _mm256_fmadd_ps(_mm256_mul_ps(S, b.d), _mm256_set1_ps(c.dy), F);
    }
};

struct qt_iq4_nl {
    static constexpr vorn_type type = VORN_TYPE_IQ4_NL;
    using block = block_iq4_nl;
    using act = block_q8_0;
    static constexpr int  bias = 128;
    static constexpr bool wide = true;
    static constexpr bool mins = false;
    template <typename Isa>
    QT_INLINE static void unpack(const char * const * blk, qt_block & b) {
        __m256i t[4];
        qt_transpose16(blk, offsetof(block_iq4_nl, qs), t);
        // the table's levels offset by 128, in both halves
        const __m256i tb = _mm256_xor_si256(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl)),
                                            _mm256_set1_epi8((char) 0x80));
        if constexpr (Isa::byte_permute) {
            // the permute reads the low five bits of each index, from the
            // levels twice over: the nibbles need no mask (the high ones
            // shifted in 16-bit lanes, whose bits from the next byte land
            // above bit 3)
#pragma GCC unroll 4
            for (int k = 0; k < 4; k++) {
                b.w[k] = Isa::permute_bytes(t[k], tb);
                b.w[k + 4] = Isa::permute_bytes(_mm256_srli_epi16(t[k], 4), tb);
            }
        } else {
            qt_nibbles(t, b.w);
#pragma GCC unroll 8
            for (int k = 0; k < 8; k++) b.w[k] = _mm256_shuffle_epi8(tb, b.w[k]);
        }
        b.d = qt_scales(blk);
    }
    // fmaf(dx * dy, (float) S, sumf)
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return _mm256_fmadd_ps(_mm256_mul_ps(b.d, _mm256_set1_ps(c.dy)), S, F);
    }
};

// A super-block of 256 values whose eight 32-value groups are the tile's
// blocks: group g's levels are nibbles of bytes 16g..16g+15 through the
// iq4_nl table, its factor the six-bit ls - 32 (a nibble of scales_l, two
// bits of scales_h) under the super-block's half scale.
struct qt_iq4_xs {
    static constexpr vorn_type type = VORN_TYPE_IQ4_XS;
    using block = block_iq4_xs;
    using act = block_q8_K;
    static constexpr int  groups = 8;
    static constexpr int  bias = 128;
    static constexpr bool wide = true;
    static constexpr bool mins = false;
    QT_INLINE static void unpack(const char * const * blk, int g, qt_block & b) {
        __m256i t[4];
        qt_transpose16(blk, offsetof(block_iq4_xs, qs) + 16 * g, t);
        qt_nibbles(t, b.w);
        const __m256i tb = _mm256_xor_si256(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl)),
                                            _mm256_set1_epi8((char) 0x80));
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) b.w[k] = _mm256_shuffle_epi8(tb, b.w[k]);
        // words 0: d, scales_h; 1: scales_l
        const __m256i w0 = qt_words(blk, 0), w1 = qt_words(blk, offsetof(block_iq4_xs, scales_l));
        b.d = qt_halves_of(_mm256_and_si256(w0, _mm256_set1_epi32(0xFFFF)));
        const __m256i lo = _mm256_and_si256(_mm256_srl_epi32(w1, _mm_cvtsi32_si128(4 * g)), _mm256_set1_epi32(15));
        const __m256i hi = _mm256_and_si256(_mm256_srl_epi32(w0, _mm_cvtsi32_si128(16 + 2 * g)), _mm256_set1_epi32(3));
        b.m = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_or_si256(lo, _mm256_slli_epi32(hi, 4)), _mm256_set1_epi32(32)));
    }
    // fmaf(dy * dx * (float) (ls - 32), (float) S, sumf)
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return _mm256_fmadd_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(c.dy), b.d), b.m), S, F);
    }
};

struct qt_q5_0 {
    static constexpr vorn_type type = VORN_TYPE_Q5_0;
    using block = block_q5_0;
    using act = block_q8_0;
    static constexpr int  bias = 16;
    static constexpr bool wide = false;
    static constexpr bool mins = false;
    QT_INLINE static void unpack(const char * const * blk, qt_block & b) {
        __m256i t[4];
        qt_transpose16(blk, offsetof(block_q5_0, qs), t);
        qt_nibbles(t, b.w);
        qt_fifth_bits(qt_words(blk, offsetof(block_q5_0, qh)), b.w);
        b.d = qt_scales(blk);
    }
    // fmaf(dx * dy, (float) S, sumf)
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return _mm256_fmadd_ps(_mm256_mul_ps(b.d, _mm256_set1_ps(c.dy)), S, F);
    }
};

struct qt_q4_1 {
    static constexpr vorn_type type = VORN_TYPE_Q4_1;
    using block = block_q4_1;
    using act = block_q8_1;
    static constexpr int  bias = 0;
    static constexpr bool wide = false;
    static constexpr bool mins = true;
    QT_INLINE static void unpack(const char * const * blk, qt_block & b) {
        __m256i t[4];
        qt_transpose16(blk, offsetof(block_q4_1, qs), t);
        qt_nibbles(t, b.w);
        qt_scales_mins(blk, b.d, b.m);
    }
    // sumf + fmaf(dx * dy, (float) S, mx * sy)
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return _mm256_add_ps(F, _mm256_fmadd_ps(_mm256_mul_ps(b.d, _mm256_set1_ps(c.dy)), S,
                                                _mm256_mul_ps(b.m, _mm256_set1_ps(c.sy))));
    }
};

struct qt_q5_1 {
    static constexpr vorn_type type = VORN_TYPE_Q5_1;
    using block = block_q5_1;
    using act = block_q8_1;
    static constexpr int  bias = 0;
    static constexpr bool wide = false;
    static constexpr bool mins = true;
    QT_INLINE static void unpack(const char * const * blk, qt_block & b) {
        __m256i t[4];
        qt_transpose16(blk, offsetof(block_q5_1, qs), t);
        qt_nibbles(t, b.w);
        qt_fifth_bits(qt_words(blk, offsetof(block_q5_1, qh)), b.w);
        qt_scales_mins(blk, b.d, b.m);
    }
    QT_INLINE static __m256 step(__m256 F, __m256 S, const qt_block & b, const qt_col & c) {
        return qt_q4_1::step(F, S, b, c);
    }
};

// ---------------------------------------------------------------- the tile

// The exact sum of an activation block's 32 quants.
QT_INLINE int32_t qt_sum_quants(const int8_t * q) {
    const __m256i y = _mm256_loadu_si256((const __m256i *) q);
    const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), y), _mm256_set1_epi16(1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

QT_INLINE float qt_half(vorn_half h) { return vorn_cpu_f16_to_f32(h); }
QT_INLINE float qt_sum_of(const block_q8_0 &) { return 0.0f; }
QT_INLINE float qt_sum_of(const block_q8_1 & a) { return qt_half(a.s); }
QT_INLINE float qt_sum_of(const block_q8_K &) { return 0.0f; }
QT_INLINE float qt_scale_of(const block_q8_0 & a) { return qt_half(a.d); }
QT_INLINE float qt_scale_of(const block_q8_1 & a) { return qt_half(a.d); }
QT_INLINE float qt_scale_of(const block_q8_K & a) { return a.d; }

// 32-value blocks a format's block holds (iq4_xs: eight), one elsewhere.
template <typename Fmt, typename = void> struct qt_groups { static constexpr int n = 1; };
template <typename Fmt> struct qt_groups<Fmt, decltype((void) Fmt::groups)> { static constexpr int n = Fmt::groups; };

// 32-value block i of a row: its format block, unpacked for eight rows.
template <typename Fmt, typename Isa>
QT_INLINE void qt_unpack_at(const char * const * rows, int i, qt_block & b) {
    constexpr int G = qt_groups<Fmt>::n;
    const char * blk[qt_rows];
#pragma GCC unroll 8
    for (int r = 0; r < qt_rows; r++) blk[r] = rows[r] + (size_t) (i / G) * sizeof(typename Fmt::block);
    if constexpr (requires { Fmt::template unpack<Isa>(blk, b); }) {
        Fmt::template unpack<Isa>(blk, b);
    } else if constexpr (G == 1) {
        Fmt::unpack(blk, b);
    } else {
        Fmt::unpack(blk, i % G, b);
    }
}

// The quants of a column's 32-value block i.
template <typename Fmt>
QT_INLINE const int8_t * qt_act_at(const char * y, int i) {
    constexpr int G = qt_groups<Fmt>::n;
    return ((const typename Fmt::act *) y)[i / G].qs + 32 * (i % G);
}

// Block i of NC columns against an unpacked block: acc[c] (the columns'
// accumulators, eight rows each) through the block's step.
template <typename Fmt, typename Isa, int NC>
QT_INLINE void qt_block_cols(const qt_block & b, int i, const char * const * ys, const qt_col * const * cd, __m256 * acc) {
    // a column's sum in independent chains (steps k, k + CH, ...), added at
    // the end, so that the block's work is not one long wait: few columns
    // give the processor little else to do meanwhile. Integers, so the order
    // changes nothing.
    constexpr int CH = NC <= 2 ? 4 : 2;
    __m256i I[NC][CH];
    const int8_t * q[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        I[c][0] = _mm256_set1_epi32(-cd[c][i].corr);
#pragma GCC unroll 4
        for (int h = 1; h < CH; h++) I[c][h] = _mm256_setzero_si256();
        q[c] = qt_act_at<Fmt>(ys[c], i);
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) {
            I[c][k % CH] = Isa::template dot4w<Fmt::wide>(I[c][k % CH], b.w[k], _mm256_set1_epi32(qt_load32(q[c] + 4 * k)));
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        __m256i S = CH == 4 ? _mm256_add_epi32(_mm256_add_epi32(I[c][0], I[c][1]), _mm256_add_epi32(I[c][CH - 2], I[c][CH - 1]))
                            : _mm256_add_epi32(I[c][0], I[c][1]);
        acc[c] = Fmt::step(acc[c], _mm256_cvtepi32_ps(S), b, cd[c][i]);
    }
}

// NC columns over blocks [0, nblk) of a span (its first block is block s0
// of the rows): F[c] (the columns' accumulators, eight rows each) through
// the blocks' steps, from zero in the first span (F not read: clearing the
// group's sums first, 3 KB at 96 columns, took 6% of a q8_0 product's time
// at 256 x 1024 by 1500 columns, its rows one span long).
template <typename Fmt, typename Isa, int NC>
inline void qt_span_cols(const qt_block * pk, int nblk, int s0, const char * const * ys, const qt_col * const * cd,
                         float * F) {
    __m256 acc[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) acc[c] = s0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(F + 8 * c);
    for (int i = 0; i < nblk; i++) qt_block_cols<Fmt, Isa, NC>(pk[i], s0 + i, ys, cd, acc);
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) _mm256_storeu_ps(F + 8 * c, acc[c]);
}

// Rows ahead of a group that the group fetches: the next group's, or for
// short rows the group at least 8 KB on, so that enough lines are in
// flight (a whole multiple of the group, so every group is fetched once).
inline int64_t qt_lead_rows(size_t bx) {
    const int64_t rows = (int64_t) ((8192 + bx - 1) / bx);
    return qt_min<int64_t>((rows + qt_rows - 1) / qt_rows, 64) * qt_rows;
}

// A group of rows against at most Isa::few_cols columns: each block unpacked and
// used at once, in registers (the matrix-vector products and the few
// columns of a decoder's beams).
template <typename Fmt, typename Isa, int NC>
inline void qt_group_few(const char * const * rows, int nb, const char * const * ys, const qt_col * const * cd,
                         const char * ahead, size_t ahead_bytes, float * F) {
    __m256 acc[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) acc[c] = _mm256_setzero_ps();
    // the next group's bytes fetched a block's share at a time
    const size_t share = (ahead_bytes + (size_t) nb - 1) / (size_t) nb;
    size_t fetched = 0, due = 0;
    auto unpack = [&](int i, qt_block & b) __attribute__((always_inline)) { qt_unpack_at<Fmt, Isa>(rows, i, b); };
    if constexpr (NC <= 2) {
        // Block i + 1 is unpacked before block i is used: its loads and
        // shuffles are then in flight beside block i's products instead of
        // queued behind them (more columns give the processor that work).
        qt_block b0, b1;
        unpack(0, b0);
        int i = 0;
        for (; i + 1 < nb; i += 2) {
            due = qt_min(due + 2 * share, ahead_bytes);
            for (; fetched < due; fetched += 64) __builtin_prefetch(ahead + fetched);
            unpack(i + 1, b1);
            qt_block_cols<Fmt, Isa, NC>(b0, i, ys, cd, acc);
            if (i + 2 < nb) unpack(i + 2, b0);
            qt_block_cols<Fmt, Isa, NC>(b1, i + 1, ys, cd, acc);
        }
        if (i < nb) qt_block_cols<Fmt, Isa, NC>(b0, i, ys, cd, acc);
    } else {
        for (int i = 0; i < nb; i++) {
            due = qt_min(due + share, ahead_bytes);
            for (; fetched < due; fetched += 64) __builtin_prefetch(ahead + fetched);
            qt_block b;
            unpack(i, b);
            qt_block_cols<Fmt, Isa, NC>(b, i, ys, cd, acc);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) _mm256_storeu_ps(F + 8 * c, acc[c]);
}

// A group of rows against more columns: a span of blocks unpacked at once
// into pk, then every column over the span, four at a time.
template <typename Fmt, typename Isa>
inline void qt_group_many(const char * const * rows, int nb, const char * const * ys, const qt_col * const * cols,
                          int64_t pc, size_t ahead_bytes, const char * ahead, qt_block * pk, float * F) {
    for (int s0 = 0; s0 < nb; s0 += qt_span) {
        const int ns = qt_min(qt_span, nb - s0);
        if (ahead_bytes > 0) {
            // this span's share of the next group's bytes
            const size_t from = ahead_bytes * (size_t) s0 / (size_t) nb;
            const size_t to = ahead_bytes * (size_t) (s0 + ns) / (size_t) nb;
            for (size_t o = from; o < to; o += 64) __builtin_prefetch(ahead + o);
        }
        for (int i = 0; i < ns; i++) qt_unpack_at<Fmt, Isa>(rows, s0 + i, pk[i]);
        int64_t c = 0;
        for (; c + qt_cols <= pc; c += qt_cols) {
            qt_span_cols<Fmt, Isa, qt_cols>(pk, ns, s0, ys + c, cols + c, F + c * qt_rows);
        }
        switch (pc - c) {
            case 1: qt_span_cols<Fmt, Isa, 1>(pk, ns, s0, ys + c, cols + c, F + c * qt_rows); break;
            case 2: qt_span_cols<Fmt, Isa, 2>(pk, ns, s0, ys + c, cols + c, F + c * qt_rows); break;
            case 3: qt_span_cols<Fmt, Isa, 3>(pk, ns, s0, ys + c, cols + c, F + c * qt_rows); break;
            default: break;
        }
    }
}

template <typename Fmt, typename Isa>
void qt_tile(int n, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols, float * out,
             int64_t ldo) {
    using act = typename Fmt::act;
    constexpr int G = qt_groups<Fmt>::n;
    const int nb = n / (32 * G) * G; // 32-value blocks, of whole format blocks
    if (nb == 0 || nrows <= 0) {
        for (int64_t c = 0; c < ncols; c++) {
            for (int64_t r = 0; r < nrows; r++) out[c * ldo + r] = 0.0f;
        }
        return;
    }
    if constexpr (Isa::few32) {
        // a few columns where the set has a form of its own for them: its
        // whole groups there, the rows after them here
        int64_t done = 0;
        if (Isa::template tile_few32<Fmt>(nb, x, bx, nrows, ys, ncols, out, ldo, &done)) {
            if (done == nrows) return;
            x += done * bx;
            out += done;
            nrows -= done;
        }
    }
    if constexpr (Isa::many32) {
        // many columns where the set has a form of its own for them
        if (ncols > Isa::few_cols && Isa::template tile_many32<Fmt>(nb, x, bx, nrows, ys, ncols, out, ldo)) return;
    }
    // columns a pass: as many as their data fits, at least one
    const int64_t per_pass = nb > qt_col_data ? 1 : qt_min<int64_t>(qt_max_cols, qt_col_data / nb);
    if (nb > qt_col_data) {
        // rows longer than the pass's data: one output at a time
        vorn_vec_dot_t dot = vorn_get_type_traits_cpu(Fmt::type)->vec_dot;
        for (int64_t c = 0; c < ncols; c++) {
            for (int64_t r = 0; r < nrows; r++) dot(n, out + c * ldo + r, 0, x + r * bx, 0, ys[c], 0, 1);
        }
        return;
    }
    qt_col cd[qt_col_data];
    qt_block pk[qt_span];
    // two groups' sums: a column's sixteen rows are stored together, so
    // that each output line is written whole at once rather than half of it
    // now and half after the pass over every column
    alignas(32) float FF[2][qt_max_cols * qt_rows];
    const int64_t lead = qt_lead_rows(bx);
    for (int64_t c0 = 0; c0 < ncols; c0 += per_pass) {
        const int64_t pc = qt_min<int64_t>(per_pass, ncols - c0);
        const qt_col * cols[qt_max_cols];
        for (int64_t c = 0; c < pc; c++) {
            qt_col * d = cd + c * nb;
            const act * a = (const act *) ys[c0 + c];
            for (int i = 0; i < nb; i++) {
                d[i].corr = Fmt::bias != 0 ? Fmt::bias * qt_sum_quants(a[i / G].qs + 32 * (i % G)) : 0;
                d[i].dy = qt_scale_of(a[i / G]);
                d[i].sy = qt_sum_of(a[i / G]);
            }
            cols[c] = d;
        }
        for (int64_t g = 0; g < nrows; g += qt_rows) {
            const int second = (int) ((g / qt_rows) & 1);
            float * F = FF[second];
            // rows past the last repeat it; their sums are not stored
            const char * rows[qt_rows];
            for (int r = 0; r < qt_rows; r++) rows[r] = x + qt_min<int64_t>(g + r, nrows - 1) * bx;
            // The next group's rows are fetched while this one is worked: a
            // row of a few kilobytes is too short for the processor to see
            // its stream before it ends, so the loads would wait on memory.
            const int64_t next = qt_min<int64_t>(qt_rows, nrows - (g + lead));
            const char * ahead = next > 0 ? x + (g + lead) * bx : x;
            const size_t ahead_bytes = next > 0 ? (size_t) next * bx : 0;
            if (pc <= Isa::few_cols) {
                switch (pc) {
                    case 1: qt_group_few<Fmt, Isa, 1>(rows, nb, ys + c0, cols, ahead, ahead_bytes, F); break;
                    case 2: qt_group_few<Fmt, Isa, 2>(rows, nb, ys + c0, cols, ahead, ahead_bytes, F); break;
                    case 3: qt_group_few<Fmt, Isa, 3>(rows, nb, ys + c0, cols, ahead, ahead_bytes, F); break;
                    case 4: qt_group_few<Fmt, Isa, 4>(rows, nb, ys + c0, cols, ahead, ahead_bytes, F); break;
                    case 5: qt_group_few<Fmt, Isa, qt_min(5, Isa::few_cols)>(rows, nb, ys + c0, cols, ahead, ahead_bytes, F); break;
                    default: qt_group_few<Fmt, Isa, Isa::few_cols>(rows, nb, ys + c0, cols, ahead, ahead_bytes, F); break;
                }
            } else {
                qt_group_many<Fmt, Isa>(rows, nb, ys + c0, cols, pc, c0 == 0 ? ahead_bytes : 0, ahead, pk, F);
            }
            if (!second && g + qt_rows < nrows) {
                continue; // stored with the next group
            }
            const int64_t g0 = second ? g - qt_rows : g;
            const int nr = (int) qt_min<int64_t>(qt_rows, nrows - g);
            for (int64_t c = 0; c < pc; c++) {
                float * o = out + (c0 + c) * ldo + g0;
                if (second) {
                    _mm256_storeu_ps(o, _mm256_load_ps(FF[0] + c * qt_rows));
                    o += qt_rows;
                }
                if (nr == qt_rows) {
                    // (a copy of a length known only at run time went eight
                    // bytes at a time)
                    _mm256_storeu_ps(o, _mm256_load_ps(F + c * qt_rows));
                } else {
                    memcpy(o, F + c * qt_rows, sizeof(float) * nr);
                }
            }
        }
    }
}

} // namespace
