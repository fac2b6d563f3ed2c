#pragma once

// Blocks of rows by columns of the K formats (q2_K ... q6_K) against q8_K
// activations. Included by qtile-avx2.cpp and qtile-vnni.cpp after qtile.h,
// each with its own `isa`:
//   isa::weigh(acc, t, s): acc + the two 16-bit halves of each 32-bit lane
//     of t times those of s (pair products summed), exact;
//   isa::spread(v): the bytes of 32 in the order the lanes take them (below).
//
// The recipe of these formats gathers each super-block's weighted products
// into eight lanes, lane l the elements e with e mod 8 = l, and steps each
// lane's float sum with one fused multiply-add a super-block; the lanes are
// added in order at the end. Here a register is those eight lanes: the 32
// values of a stretch are spread so that 32-bit lane l holds values l, l+8,
// l+16 and l+24 (weights and activations alike), and the integer products
// summed in a lane are exactly the recipe's for that lane. Integer sums are
// exact in any order (every partial sum below stays far inside 16 bits
// where it is held in 16, and inside 32 bits otherwise), and the float steps
// are the recipe's, lane for lane.
//
// q4_K, q5_K: runs of 32 values with unsigned levels (0..15, 0..31), one
// stretch a run, taken in pairs: each 32-bit lane of the pair's two
// registers holds two values of each run in its two 16-bit halves (the low
// half run 2k's, the high half run 2k + 1's), so that the pair products of
// both registers, added as 16 bits, are each lane's four-product sums of
// the two runs (at most 4 * 31 * 128 in magnitude, no pair past 2 * 31 *
// 128), weighted by the runs' scales in one pair product; activations are
// paired the same way. (The four-product instruction would need the two
// runs' sums brought into the halves of a lane after it, two steps more a
// pair of runs for every column.) q6_K: runs of 16 with signed levels
// (-32..31); a stretch holds two runs, each lane two values of each, summed
// in pairs of unsigned activation (+128) by signed level (at most
// 2 * 255 * 32), then weighted; the +128 is taken off as the row's own
// weighted level sums times 128, found once per super-block of the row.
// q3_K: the same, with levels -4..3 and signed scales. q2_K: runs of 16
// with levels 0..3, summed as they are, its recipe one float step a
// super-block on the whole integer sum.
//
// A row's super-blocks are unpacked once for all the columns of a pass;
// each column's activations are spread (and offset, for q6_K) once per pass.

namespace {

constexpr int kt_cols = 4;        // columns worked together
constexpr int kt_span = 8;        // super-blocks of a row unpacked at once
constexpr int kt_ahead = 2;       // the row whose bytes are fetched while a row is worked: this many on
constexpr size_t kt_col_bytes = 32 * 1024; // the columns' data of a pass, on the stack
// Columns of a pass at most, a whole number of kt_cols steps where it holds
// more than two. Each row is unpacked again for every pass, yet passes of
// sixteen columns ran faster than of as many as the data's bytes allowed
// (a tile's call on 1,024 rows by 1,500 columns, one thread, alternated
// call by call: rows of one super-block 2.1x, of four 1.12-1.19x, of six
// 1.01-1.08x, of eight the same; the 256-bit forms 1.3-1.4x at four).
constexpr int64_t kt_pass_cols = 16;

// How a format's super-block is summed: runs of 32 unsigned levels taken
// in pairs with minimums (q4_K, q5_K); runs of 16 of signed levels (q3_K,
// q6_K); runs of 16 of unsigned levels with minimums, closed in one float
// step a super-block rather than in lanes (q2_K).
enum kt_kind { kt_pairs32, kt_signed16, kt_unsigned16 };

// A row's super-block, unpacked.
struct kt_row {
    __m256i w[8];    // the eight stretches' levels, spread (q3_K, q6_K: signed); q4_K, q5_K: paired
    __m256i corr;    // q3_K, q6_K: 128 times the weighted level sums, per lane
    int32_t scp[4];  // scales of stretches (2k, 2k+1) as 16-bit halves (q6_K: of its 16 runs, per stretch pair of runs)
    int32_t scp6[8]; // runs of 16: the scale pairs of stretch k's two runs
    __m256i m16;     // q4_K, q5_K: the eight minimums, each twice (16 bits); q2_K: its sixteen
    float   d, dmin;
};

// A column's super-block, spread.
struct kt_col {
    __m256i a[8];  // the eight stretches' activations, spread (q6_K: +128, unsigned); q4_K, q5_K: paired
    __m256i bs16;  // with minimums: the sixteen sums of 16 quants, as recorded
    float   dy;
};

// The six-bit scales and minimums of q4_K and q5_K, as bytes: sc[0..7] and
// m[0..7] (scales 0-3 and minimums 0-3 the low six bits of the first eight
// bytes; 4-7 a nibble of the last four with two high bits from the first
// eight).
QT_INLINE void kt_k4_scales(const uint8_t * sb, uint64_t & sc, uint64_t & m) {
    uint32_t u0, u1, u2;
    memcpy(&u0, sb, 4);
    memcpy(&u1, sb + 4, 4);
    memcpy(&u2, sb + 8, 4);
    const uint32_t sc_hi = (u2 & 0x0f0f0f0fu) | (((u0 >> 6) & 0x03030303u) << 4);
    const uint32_t m_hi = ((u2 >> 4) & 0x0f0f0f0fu) | (((u1 >> 6) & 0x03030303u) << 4);
    sc = (uint64_t) (u0 & 0x3f3f3f3fu) | (uint64_t) sc_hi << 32;
    m = (uint64_t) (u1 & 0x3f3f3f3fu) | (uint64_t) m_hi << 32;
}

// The scales of stretches (2k, 2k + 1) as the 16-bit halves of scp[k], and
// each minimum twice as 16 bits (against the two recorded sums of its run).
QT_INLINE void kt_k4_unpack_scales(const uint8_t * sb, int32_t * scp, __m256i & m16) {
    uint64_t sc, m;
    kt_k4_scales(sb, sc, m);
    _mm_storeu_si128((__m128i *) scp, _mm_cvtepu8_epi16(_mm_cvtsi64_si128((long long) sc)));
    const __m128i mb = _mm_cvtsi64_si128((long long) m);
    m16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mb, mb));
}

// Stretches 2k and 2k + 1 (spread) paired: lane l of the first holds
// values l and l + 8 of each in its halves, of the second l + 16 and l + 24.
QT_INLINE void kt_pair_runs(__m256i s0, __m256i s1, __m256i & p0, __m256i & p1) {
    p0 = _mm256_blend_epi16(s0, _mm256_slli_epi32(s1, 16), 0xAA);
    p1 = _mm256_blend_epi16(_mm256_srli_epi32(s0, 16), s1, 0xAA);
}

// The same pairs from stretches spread the set's other way
// (Isa::spread_pairs: 16-bit element m of half h values l and l + 8, and
// element m + 4 values l + 16 and l + 24, l = m + 4h), by interleaving
// their 16-bit elements: no shifts, which some cores run on one pipe only.
template <typename Isa>
QT_INLINE void kt_pair_spread(__m256i s0, __m256i s1, __m256i & p0, __m256i & p1) {
    if constexpr (requires { Isa::spread_pairs(s0); }) {
        p0 = _mm256_unpacklo_epi16(s0, s1);
        p1 = _mm256_unpackhi_epi16(s0, s1);
    } else {
        kt_pair_runs(s0, s1, p0, p1);
    }
}

// 32 bytes in the order kt_pair_spread takes them: Isa::spread_pairs where
// the set has it, else Isa::spread.
template <typename Isa>
QT_INLINE __m256i kt_spread_for_pairs(__m256i v) {
    if constexpr (requires { Isa::spread_pairs(v); }) {
        return Isa::spread_pairs(v);
    } else {
        return Isa::spread(v);
    }
}

// Sixteen signed scales of runs of 16 (bytes) as the scale pairs of the
// eight stretches, and (offset) the weighted level sums times 128 that the
// unsigned activations' offset adds.
template <bool offset>
QT_INLINE void kt_signed_runs(__m128i sc, kt_row & r) {
    _mm256_storeu_si256((__m256i *) r.scp6, _mm256_cvtepi8_epi16(sc));
    if constexpr (!offset) return;
    __m256i corr = _mm256_setzero_si256();
    const __m256i u128 = _mm256_set1_epi8((char) 0x80);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        corr = _mm256_add_epi32(corr, _mm256_madd_epi16(_mm256_maddubs_epi16(u128, r.w[k]), _mm256_set1_epi32(r.scp6[k])));
    }
    r.corr = corr;
}

// The four two-bit fields of 32 bytes (bits 2s, 2s + 1 of each, s = 0..3)
// as bytes: each masked where it lies and read through a table (0-3, or 0,
// 4, 8, 12), the high two a nibble on: one shift, not three (some cores
// shift on one pipe only).
QT_INLINE void kt_two_bits(__m256i q, __m256i * v) {
    const __m256i b01 = _mm256_set1_epi8(3), b23 = _mm256_set1_epi8(12);
    const __m256i field = _mm256_setr_epi8(0, 1, 2, 3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                                           0, 1, 2, 3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0);
    const __m256i q4 = _mm256_srli_epi16(q, 4);
    v[0] = _mm256_and_si256(q, b01);
    v[1] = _mm256_shuffle_epi8(field, _mm256_and_si256(q, b23));
    v[2] = _mm256_and_si256(q4, b01);
    v[3] = _mm256_shuffle_epi8(field, _mm256_and_si256(q4, b23));
}

template <typename Isa>
struct kt_q4_K {
    static constexpr vorn_type type = VORN_TYPE_Q4_K;
    using block = block_q4_K;
    static constexpr kt_kind kind = kt_pairs32;
    QT_INLINE static void unpack(const block_q4_K & b, kt_row & r) {
        kt_k4_unpack_scales(b.scales, r.scp, r.m16);
        const __m256i lo = _mm256_set1_epi8(15);
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) {
            const __m256i q = kt_spread_for_pairs<Isa>(_mm256_loadu_si256((const __m256i *) (b.qs + 32 * c)));
            kt_pair_spread<Isa>(_mm256_and_si256(q, lo), _mm256_and_si256(_mm256_srli_epi16(q, 4), lo), r.w[2 * c], r.w[2 * c + 1]);
        }
        r.d = qt_half(b.d);
        r.dmin = qt_half(b.dmin);
    }
};

template <typename Isa>
struct kt_q5_K {
    static constexpr vorn_type type = VORN_TYPE_Q5_K;
    using block = block_q5_K;
    static constexpr kt_kind kind = kt_pairs32;
    QT_INLINE static void unpack(const block_q5_K & b, kt_row & r) {
        kt_k4_unpack_scales(b.scales, r.scp, r.m16);
        const __m256i lo = _mm256_set1_epi8(15), bit4 = _mm256_set1_epi8(16);
        const __m256i h = kt_spread_for_pairs<Isa>(_mm256_loadu_si256((const __m256i *) b.qh));
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) {
            const __m256i q = kt_spread_for_pairs<Isa>(_mm256_loadu_si256((const __m256i *) (b.qs + 32 * c)));
            // bit 2c of qh: the fifth bit of the low run, bit 2c + 1 of the high one
            const __m256i h0 = _mm256_and_si256(2 * c <= 4 ? _mm256_slli_epi16(h, 4 - 2 * c) : _mm256_srli_epi16(h, 2 * c - 4), bit4);
            const __m256i h1 = _mm256_and_si256(2 * c + 1 <= 4 ? _mm256_slli_epi16(h, 3 - 2 * c) : _mm256_srli_epi16(h, 2 * c - 3), bit4);
            kt_pair_spread<Isa>(_mm256_or_si256(_mm256_and_si256(q, lo), h0),
                                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), lo), h1), r.w[2 * c], r.w[2 * c + 1]);
        }
        r.d = qt_half(b.d);
        r.dmin = qt_half(b.dmin);
    }
};

template <typename Isa>
struct kt_q6_K {
    static constexpr vorn_type type = VORN_TYPE_Q6_K;
    using block = block_q6_K;
    static constexpr kt_kind kind = kt_signed16;
    // offset: with the offset activations' correction (kt_signed_runs)
    template <bool offset = true>
    QT_INLINE static void unpack(const block_q6_K & b, kt_row & r) {
        // stretch 4h + j: values 128h + 32j .. +31, runs 8h + 2j and 8h + 2j + 1.
        // A level's two high bits and the offset come from a table, indexed
        // by qh's bits 2j, 2j + 1 where they lie (0-3, or 0, 4, 8, 12), a
        // nibble on for j >= 2: three shifts a half, not nine (some cores
        // shift on one pipe only)
        const __m256i lo = _mm256_set1_epi8(15), b01 = _mm256_set1_epi8(3), b23 = _mm256_set1_epi8(12);
        const __m256i high = _mm256_setr_epi8(-32, -16, 0, 16, -16, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0,
                                              -32, -16, 0, 16, -16, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0);
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            // (spread as bytes: every step below keeps to its byte)
            const __m256i ql0 = Isa::spread(_mm256_loadu_si256((const __m256i *) (b.ql + 64 * h)));
            const __m256i ql1 = Isa::spread(_mm256_loadu_si256((const __m256i *) (b.ql + 64 * h + 32)));
            const __m256i qh = Isa::spread(_mm256_loadu_si256((const __m256i *) (b.qh + 32 * h)));
            const __m256i qh4 = _mm256_srli_epi16(qh, 4);
            r.w[4 * h] = _mm256_add_epi8(_mm256_and_si256(ql0, lo), _mm256_shuffle_epi8(high, _mm256_and_si256(qh, b01)));
            r.w[4 * h + 1] = _mm256_add_epi8(_mm256_and_si256(ql1, lo), _mm256_shuffle_epi8(high, _mm256_and_si256(qh, b23)));
            r.w[4 * h + 2] = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), lo), _mm256_shuffle_epi8(high, _mm256_and_si256(qh4, b01)));
            r.w[4 * h + 3] = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), lo), _mm256_shuffle_epi8(high, _mm256_and_si256(qh4, b23)));
        }
        kt_signed_runs<offset>(_mm_loadu_si128((const __m128i *) b.scales), r);
        r.d = qt_half(b.d);
        r.dmin = 0.0f;
    }
};

template <typename Isa>
struct kt_q3_K {
    static constexpr vorn_type type = VORN_TYPE_Q3_K;
    using block = block_q3_K;
    static constexpr kt_kind kind = kt_signed16;
    template <bool offset = true>
    QT_INLINE static void unpack(const block_q3_K & b, kt_row & r) {
        // stretch 4h + s: bits 2s, 2s + 1 of qs[32h + j], less 4 where bit
        // 4h + s of hmask[j] is clear (kt_two_bits; spread as bytes)
        const __m256i four = _mm256_set1_epi8(4);
        const __m256i hm = Isa::spread(_mm256_loadu_si256((const __m256i *) b.hmask));
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            __m256i v[4];
            kt_two_bits(Isa::spread(_mm256_loadu_si256((const __m256i *) (b.qs + 32 * h))), v);
#pragma GCC unroll 4
            for (int sh = 0; sh < 4; sh++) {
                const __m256i bit = _mm256_set1_epi8((char) (1 << (4 * h + sh)));
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hm, bit), _mm256_setzero_si256());
                r.w[4 * h + sh] = _mm256_sub_epi8(v[sh], _mm256_and_si256(clear, four));
            }
        }
        // scales: low four bits a nibble of bytes 0-7 (scales 0-7 the low
        // nibbles, 8-15 the high ones), high two bits from bytes 8-11
        // (scale 4t + k: bits 2t, 2t + 1 of byte 8 + k)
        uint64_t lo8;
        uint32_t hi4;
        memcpy(&lo8, b.scales, 8);
        memcpy(&hi4, b.scales + 8, 4);
        const __m128i a = _mm_cvtsi64_si128((long long) lo8), m15 = _mm_set1_epi8(15);
        const __m128i low = _mm_unpacklo_epi64(_mm_and_si128(a, m15), _mm_and_si128(_mm_srli_epi16(a, 4), m15));
        const __m128i high = _mm_and_si128(_mm_setr_epi32((int) hi4, (int) (hi4 >> 2), (int) (hi4 >> 4), (int) (hi4 >> 6)),
                                           _mm_set1_epi8(3));
        kt_signed_runs<offset>(_mm_sub_epi8(_mm_or_si128(low, _mm_slli_epi16(high, 4)), _mm_set1_epi8(32)), r);
        r.d = qt_half(b.d);
        r.dmin = 0.0f;
    }
};

template <typename Isa>
struct kt_q2_K {
    static constexpr vorn_type type = VORN_TYPE_Q2_K;
    using block = block_q2_K;
    static constexpr kt_kind kind = kt_unsigned16;
    QT_INLINE static void unpack(const block_q2_K & b, kt_row & r) {
        // stretch 4h + s: bits 2s, 2s + 1 of qs[32h + j] (kt_two_bits)
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) kt_two_bits(Isa::spread(_mm256_loadu_si256((const __m256i *) (b.qs + 32 * h))), r.w + 4 * h);
        // run j's scale the low nibble of scales[j], its minimum the high one
        const __m128i sc = _mm_loadu_si128((const __m128i *) b.scales), m15 = _mm_set1_epi8(15);
        _mm256_storeu_si256((__m256i *) r.scp6, _mm256_cvtepu8_epi16(_mm_and_si128(sc, m15)));
        r.m16 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc, 4), m15));
        r.d = qt_half(b.d);
        r.dmin = qt_half(b.dmin);
    }
};

// (offset: q3_K and q6_K's activations +128, unsigned; else as they are,
// for the sign trick)
template <typename Fmt, typename Isa, bool offset = true>
QT_INLINE void kt_col_of(const block_q8_K & a, kt_col & c) {
    const __m256i flip = _mm256_set1_epi8((char) 0x80);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        const __m256i v = Isa::spread(_mm256_loadu_si256((const __m256i *) (a.qs + 32 * k)));
        c.a[k] = Fmt::kind == kt_signed16 && offset ? _mm256_xor_si256(v, flip) : v;
    }
    if constexpr (Fmt::kind == kt_pairs32) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) kt_pair_runs(c.a[2 * k], c.a[2 * k + 1], c.a[2 * k], c.a[2 * k + 1]);
    }
    // (the recorded sums as they are: in-place activations may hold any)
    c.bs16 = Fmt::kind == kt_signed16 ? _mm256_setzero_si256() : _mm256_loadu_si256((const __m256i *) a.bsums);
    c.dy = a.d;
}

// The lane sums of four columns' registers (zero past NC), in column order.
template <int NC>
QT_INLINE __m128i kt_totals4(const __m256i * p, int g) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i p0 = 4 * g < NC ? p[4 * g] : z, p1 = 4 * g + 1 < NC ? p[4 * g + 1] : z;
    const __m256i p2 = 4 * g + 2 < NC ? p[4 * g + 2] : z, p3 = 4 * g + 3 < NC ? p[4 * g + 3] : z;
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(p0, p1), _mm256_hadd_epi32(p2, p3));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// q4_K, q5_K: the minimums of a row's super-block i (unpacked in r)
// against each column's recorded sums (every product and pair sum exact in
// 32 bits, for any recorded sums), four columns' totals reduced together;
// then each column's fused step, -(dy * dmin) times the total, in lane
// c % 4 of Mv[c / 4].
template <int NC>
QT_INLINE void kt_mins(const kt_row & r, int i, const kt_col * const * cd, __m128 * Mv) {
#pragma GCC unroll 2
    for (int g = 0; g < (NC + 3) / 4; g++) {
        __m256i p[4];
        float ndm[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            const int c = 4 * g + j;
            p[j] = c < NC ? _mm256_madd_epi16(r.m16, cd[c][i].bs16) : _mm256_setzero_si256();
            ndm[j] = c < NC ? -(cd[c][i].dy * r.dmin) : 0.0f;
        }
        const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]), _mm256_hadd_epi32(p[2], p[3]));
        const __m128i summs = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
        // (the factors gathered in registers: put together in memory,
        // four stores read back as one load cannot be forwarded)
        Mv[g] = _mm_fmadd_ps(_mm_setr_ps(ndm[0], ndm[1], ndm[2], ndm[3]), _mm_cvtepi32_ps(summs), Mv[g]);
    }
}

// kt_mins for one column where the set asks for it (Isa::mins_one): its
// total by 128-bit adds rather than by the four columns' horizontal adds,
// which cost this core three times as much and did no other column's work.
QT_INLINE void kt_mins_one(const kt_row & r, const kt_col & col, __m128 * Mv) {
    const __m256i p = _mm256_madd_epi16(r.m16, col.bs16);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    Mv[0] = _mm_fmadd_ps(_mm_setr_ps(-(col.dy * r.dmin), 0.0f, 0.0f, 0.0f), _mm_cvtepi32_ps(s), Mv[0]);
}

// A row's super-block i (unpacked in r) against NC columns: acc[c] (the
// column's eight lane sums) and, for q4_K and q5_K, lane c % 4 of
// Mv[c / 4] (its minimums' sum) through the block's steps; for q2_K only
// Mv, the column's whole sum.
// q3_K and q6_K without offset: the levels' magnitudes against the
// activations with the levels' signs (the sign trick; no activation is
// -128), a pair at most 2 * 32 * 127, and no correction.
template <typename Fmt, typename Isa, int NC, bool offset = true>
QT_INLINE void kt_block_cols(const kt_row & r, int i, const kt_col * const * cd, __m256 * acc, __m128 * Mv) {
    __m256i lane[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) lane[c] = Fmt::kind == kt_signed16 && offset ? _mm256_sub_epi32(_mm256_setzero_si256(), r.corr) : _mm256_setzero_si256();
    if constexpr (Fmt::kind == kt_signed16 && !offset) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            const __m256i m = _mm256_abs_epi8(r.w[k]);
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                const __m256i p = _mm256_maddubs_epi16(m, _mm256_sign_epi8(cd[c][i].a[k], r.w[k]));
                lane[c] = Isa::weigh(lane[c], p, _mm256_set1_epi32(r.scp6[k]));
            }
        }
    } else if constexpr (Fmt::kind != kt_pairs32) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                // (the unsigned operand first: offset activations, or the levels)
                const __m256i p = Fmt::kind == kt_signed16 ? _mm256_maddubs_epi16(cd[c][i].a[k], r.w[k])
                                                           : _mm256_maddubs_epi16(r.w[k], cd[c][i].a[k]);
                lane[c] = Isa::weigh(lane[c], p, _mm256_set1_epi32(r.scp6[k]));
            }
        }
    } else {
#pragma GCC unroll 8
        for (int k = 0; k < 4; k++) {
            const __m256i sc = _mm256_set1_epi32(r.scp[k]);
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                const kt_col & col = cd[c][i];
                const __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(r.w[2 * k], col.a[2 * k]),
                                                   _mm256_maddubs_epi16(r.w[2 * k + 1], col.a[2 * k + 1]));
                lane[c] = Isa::weigh(lane[c], t, sc);
            }
        }
    }
    if constexpr (Fmt::kind == kt_unsigned16) {
        // sumf + fmaf(dy * d, (float) isum, -((float) summs * (dy * dmin))),
        // four columns at a time (their sums exact in 32 bits)
        __m256i mp[NC];
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) mp[c] = _mm256_madd_epi16(r.m16, cd[c][i].bs16);
#pragma GCC unroll 2
        for (int g = 0; g < (NC + 3) / 4; g++) {
            float dyd[4], dym[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                const int c = 4 * g + j;
                dyd[j] = c < NC ? cd[c][i].dy * r.d : 0.0f;
                dym[j] = c < NC ? cd[c][i].dy * r.dmin : 0.0f;
            }
            const __m128 isum = _mm_cvtepi32_ps(kt_totals4<NC>(lane, g));
            const __m128 summs = _mm_cvtepi32_ps(kt_totals4<NC>(mp, g));
            const __m128 neg = _mm_xor_ps(_mm_mul_ps(summs, _mm_setr_ps(dym[0], dym[1], dym[2], dym[3])), _mm_set1_ps(-0.0f));
            Mv[g] = _mm_add_ps(Mv[g], _mm_fmadd_ps(_mm_setr_ps(dyd[0], dyd[1], dyd[2], dyd[3]), isum, neg));
        }
        return;
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        acc[c] = _mm256_fmadd_ps(_mm256_set1_ps(cd[c][i].dy * r.d), _mm256_cvtepi32_ps(lane[c]), acc[c]);
    }
    if constexpr (Fmt::kind == kt_pairs32) {
        if constexpr (NC == 1 && requires { Isa::mins_one; }) {
            kt_mins_one(r, cd[0][i], Mv);
        } else {
            kt_mins<NC>(r, i, cd, Mv);
        }
    }
}

// NC columns' sums F (eight lanes each) and M (their minimums' sums) in
// registers for a stretch of a row's work, loaded and stored around it.
template <int NC>
struct kt_sums {
    __m256 acc[NC];
    __m128 Mv[(NC + 3) / 4];
    QT_INLINE void zero() {
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) acc[c] = _mm256_setzero_ps();
#pragma GCC unroll 2
        for (int g = 0; g < (NC + 3) / 4; g++) Mv[g] = _mm_setzero_ps();
    }
    QT_INLINE void load(const float * F, const float * M) {
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) acc[c] = _mm256_loadu_ps(F + 8 * c);
        load_mins(M);
    }
    QT_INLINE void store(float * F, float * M) const {
#pragma GCC unroll 8
        for (int c = 0; c < NC; c++) _mm256_storeu_ps(F + 8 * c, acc[c]);
        store_mins(M);
    }
    // The minimums' sums alone (a form with lane sums of its own).
    QT_INLINE void load_mins(const float * M) {
        alignas(16) float m4[4 * ((NC + 3) / 4)] = {};
        for (int c = 0; c < NC; c++) m4[c] = M[c];
#pragma GCC unroll 2
        for (int g = 0; g < (NC + 3) / 4; g++) Mv[g] = _mm_load_ps(m4 + 4 * g);
    }
    QT_INLINE void store_mins(float * M) const {
        alignas(16) float m4[4 * ((NC + 3) / 4)];
#pragma GCC unroll 2
        for (int g = 0; g < (NC + 3) / 4; g++) _mm_store_ps(m4 + 4 * g, Mv[g]);
        for (int c = 0; c < NC; c++) M[c] = m4[c];
    }
};

// NC columns through super-blocks [0, nsb) of a row, unpacked in rows
// (the first is super-block s0 of the row): each column's lane sums F
// (eight floats) and, for q4_K and q5_K, its minimums' sum M, from zero
// at the first span (F and M not read).
template <typename Fmt, typename Isa, int NC>
inline void kt_span_cols(const kt_row * rows, int nsb, int s0, const kt_col * const * cd, float * F, float * M) {
    kt_sums<NC> t;
    if (s0 == 0) {
        t.zero();
    } else {
        t.load(F, M);
    }
    for (int i = 0; i < nsb; i++) kt_block_cols<Fmt, Isa, NC>(rows[i], s0 + i, cd, t.acc, t.Mv);
    t.store(F, M);
}

// A row against at most Isa::few_cols columns: each super-block unpacked
// and used at once, in registers (matrix-vector products and a decoder's
// beams); F and M as kt_span_cols leaves them from zero.
template <typename Fmt, typename Isa, int NC, bool offset = true>
inline void kt_row_few(const typename Fmt::block * xb, int nb, const kt_col * const * cd, const char * ahead,
                       size_t ahead_bytes, float * F, float * M) {
    // the bytes ahead fetched a super-block's share at a time
    const size_t share = (ahead_bytes + (size_t) nb - 1) / (size_t) nb;
    size_t fetched = 0, due = 0;
    auto fetch = [&](int blocks) __attribute__((always_inline)) {
        due = qt_min(due + (size_t) blocks * share, ahead_bytes);
        for (; fetched < due; fetched += 64) __builtin_prefetch(ahead + fetched);
    };
    kt_sums<NC> t;
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) t.acc[c] = _mm256_setzero_ps();
#pragma GCC unroll 2
    for (int g = 0; g < (NC + 3) / 4; g++) t.Mv[g] = _mm_setzero_ps();
    if constexpr (NC == 2) {
        // super-block i + 1 unpacked before super-block i is used, so that
        // its loads and shuffles run beside the products (one column keeps
        // each super-block in registers instead: the second unpacked row,
        // stored to the stack and loaded back, cost it 10-25%)
        kt_row r0, r1;
        Fmt::unpack(xb[0], r0);
        int i = 0;
        for (; i + 1 < nb; i += 2) {
            fetch(2);
            Fmt::unpack(xb[i + 1], r1);
            kt_block_cols<Fmt, Isa, NC>(r0, i, cd, t.acc, t.Mv);
            if (i + 2 < nb) Fmt::unpack(xb[i + 2], r0);
            kt_block_cols<Fmt, Isa, NC>(r1, i + 1, cd, t.acc, t.Mv);
        }
        if (i < nb) kt_block_cols<Fmt, Isa, NC>(r0, i, cd, t.acc, t.Mv);
    } else {
        for (int i = 0; i < nb; i++) {
            fetch(1);
            kt_row r;
            if constexpr (Fmt::kind == kt_signed16) {
                Fmt::template unpack<offset>(xb[i], r);
            } else {
                Fmt::unpack(xb[i], r);
            }
            kt_block_cols<Fmt, Isa, NC, offset>(r, i, cd, t.acc, t.Mv);
        }
    }
    t.store(F, M);
}

// A row against more columns: a span of super-blocks unpacked at once
// into rw, then every column over the span, four at a time; F and M as
// kt_span_cols leaves them from zero.
template <typename Fmt, typename Isa>
inline void kt_row_many(const typename Fmt::block * xb, int nb, const kt_col * const * cols, int64_t pc, kt_row * rw,
                        float * F, float * M) {
    for (int s0 = 0; s0 < nb; s0 += kt_span) {
        const int ns = qt_min(kt_span, nb - s0);
        for (int i = 0; i < ns; i++) Fmt::unpack(xb[s0 + i], rw[i]);
        int64_t c = 0;
        for (; c + kt_cols <= pc; c += kt_cols) kt_span_cols<Fmt, Isa, kt_cols>(rw, ns, s0, cols + c, F + 8 * c, M + c);
        switch (pc - c) {
            case 1: kt_span_cols<Fmt, Isa, 1>(rw, ns, s0, cols + c, F + 8 * c, M + c); break;
            case 2: kt_span_cols<Fmt, Isa, 2>(rw, ns, s0, cols + c, F + 8 * c, M + c); break;
            case 3: kt_span_cols<Fmt, Isa, 3>(rw, ns, s0, cols + c, F + 8 * c, M + c); break;
            default: break;
        }
    }
}

// The outputs of one row against pc columns as the recipe closes them:
// column c's sum starts at M[c] and adds its eight lanes F[stride * c + l]
// in lane order. Eight columns side by side (their lanes transposed), the
// additions of each in that order; the last few one by one.
QT_INLINE void kt_close_row(const float * F, int64_t stride, const float * M, int64_t pc, float * out, int64_t ldo) {
    int64_t c = 0;
    for (; c + 8 <= pc; c += 8) {
        __m256 v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) v[j] = _mm256_loadu_ps(F + stride * (c + j));
        // 8 x 8 transpose: t[l] lane j is column c + j's lane l
        const __m256 a0 = _mm256_unpacklo_ps(v[0], v[1]), a1 = _mm256_unpackhi_ps(v[0], v[1]);
        const __m256 a2 = _mm256_unpacklo_ps(v[2], v[3]), a3 = _mm256_unpackhi_ps(v[2], v[3]);
        const __m256 a4 = _mm256_unpacklo_ps(v[4], v[5]), a5 = _mm256_unpackhi_ps(v[4], v[5]);
        const __m256 a6 = _mm256_unpacklo_ps(v[6], v[7]), a7 = _mm256_unpackhi_ps(v[6], v[7]);
        const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
        const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
        const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
        const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
        const __m256 t[8] = {
            _mm256_permute2f128_ps(b0, b4, 0x20), _mm256_permute2f128_ps(b1, b5, 0x20),
            _mm256_permute2f128_ps(b2, b6, 0x20), _mm256_permute2f128_ps(b3, b7, 0x20),
            _mm256_permute2f128_ps(b0, b4, 0x31), _mm256_permute2f128_ps(b1, b5, 0x31),
            _mm256_permute2f128_ps(b2, b6, 0x31), _mm256_permute2f128_ps(b3, b7, 0x31),
        };
        __m256 sum = _mm256_loadu_ps(M + c);
#pragma GCC unroll 8
        for (int l = 0; l < 8; l++) sum = _mm256_add_ps(sum, t[l]);
        alignas(32) float s8[8];
        _mm256_store_ps(s8, sum);
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) out[(c + j) * ldo] = s8[j];
    }
    for (; c < pc; c++) {
        float s = M[c];
        for (int l = 0; l < 8; l++) s = s + F[stride * c + l];
        out[c * ldo] = s;
    }
}

// Whether a column's quants hold no -128 (the library's quantiser makes
// none; bytes in place may).
inline bool kt_no_minus_128(const block_q8_K * a, int nb) {
    const __m256i low = _mm256_set1_epi8((char) -128);
    __m256i any = _mm256_setzero_si256();
    for (int i = 0; i < nb; i++) {
        for (int k = 0; k < QK_K; k += 32) any = _mm256_or_si256(any, _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *) (a[i].qs + k)), low));
    }
    return _mm256_testz_si256(any, any);
}

template <typename Fmt, typename Isa>
void kt_tile(int n, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols, float * out,
             int64_t ldo) {
    using block = typename Fmt::block;
    const int nb = n / QK_K;
    if (nb == 0 || nrows <= 0) {
        for (int64_t c = 0; c < ncols; c++) {
            for (int64_t r = 0; r < nrows; r++) out[c * ldo + r] = 0.0f;
        }
        return;
    }
    if constexpr (Isa::few512) {
        // a few columns where the set has a form of its own for them
        if (Isa::template tile_few<Fmt>(nb, x, bx, nrows, ys, ncols, out, ldo)) return;
    }
    const size_t per_col = (size_t) nb * sizeof(kt_col);
    if (per_col > kt_col_bytes) {
        // rows longer than a pass's data: one output at a time
        vorn_vec_dot_t dot = vorn_get_type_traits_cpu(Fmt::type)->vec_dot;
        for (int64_t c = 0; c < ncols; c++) {
            for (int64_t r = 0; r < nrows; r++) dot(n, out + c * ldo + r, 0, x + r * bx, 0, ys[c], 0, 1);
        }
        return;
    }
    int64_t per_pass = qt_min<int64_t>(kt_pass_cols, (int64_t) (kt_col_bytes / per_col));
    if (per_pass > 2 * kt_cols) per_pass -= per_pass % kt_cols;
    kt_col cd[kt_col_bytes / sizeof(kt_col)];
    kt_row rw[kt_span];
    alignas(32) float F[qt_max_cols * 8];
    float M[qt_max_cols];
    for (int64_t c0 = 0; c0 < ncols; c0 += per_pass) {
        const int64_t pc = qt_min<int64_t>(per_pass, ncols - c0);
        const kt_col * cols[qt_max_cols];
        // q3_K and q6_K against one column without a -128: the sign trick,
        // whose products need no correction for an offset (at one column that
        // correction, eight pair products of each of a row's super-blocks,
        // costs as much as the products)
        const bool sign1 = Fmt::kind == kt_signed16 && pc == 1 && kt_no_minus_128((const block_q8_K *) ys[c0], nb);
        for (int64_t c = 0; c < pc; c++) {
            kt_col * d = cd + c * nb;
            const block_q8_K * a = (const block_q8_K *) ys[c0 + c];
            for (int i = 0; i < nb; i++) {
                if (sign1) {
                    kt_col_of<Fmt, Isa, false>(a[i], d[i]);
                } else {
                    kt_col_of<Fmt, Isa>(a[i], d[i]);
                }
            }
            cols[c] = d;
        }
        for (int64_t r = 0; r < nrows; r++) {
            if constexpr (Isa::pair_rows && Fmt::kind != kt_unsigned16) {
                if (pc > Isa::few_cols && r + 1 < nrows) {
                    // two rows at once where the set works them in one register
                    Isa::template rows_pair<Fmt>((const block *) (x + r * bx), (const block *) (x + (r + 1) * bx), nb,
                                                 cols, pc, out + c0 * ldo + r, ldo);
                    r++;
                    continue;
                }
            }
            const block * xb = (const block *) (x + r * bx);
            // The row after next is fetched while this one is worked: a row
            // of a few kilobytes is too short for the processor to see its
            // stream before it ends, so the loads would wait on memory.
            const bool more = r + kt_ahead < nrows;
            const char * ahead = more ? x + (r + kt_ahead) * bx : x;
            const size_t ahead_bytes = more ? (size_t) nb * sizeof(block) : 0;
            if (sign1) {
                kt_row_few<Fmt, Isa, 1, false>(xb, nb, cols, ahead, ahead_bytes, F, M);
            } else if (pc <= Isa::few_cols) {
                switch (pc) {
                    case 1: kt_row_few<Fmt, Isa, 1>(xb, nb, cols, ahead, ahead_bytes, F, M); break;
                    case 2: kt_row_few<Fmt, Isa, 2>(xb, nb, cols, ahead, ahead_bytes, F, M); break;
                    case 3: kt_row_few<Fmt, Isa, 3>(xb, nb, cols, ahead, ahead_bytes, F, M); break;
                    case 4: kt_row_few<Fmt, Isa, 4>(xb, nb, cols, ahead, ahead_bytes, F, M); break;
                    case 5: kt_row_few<Fmt, Isa, qt_min(5, Isa::few_cols)>(xb, nb, cols, ahead, ahead_bytes, F, M); break;
                    default: kt_row_few<Fmt, Isa, Isa::few_cols>(xb, nb, cols, ahead, ahead_bytes, F, M); break;
                }
            } else {
                kt_row_many<Fmt, Isa>(xb, nb, cols, pc, rw, F, M);
            }
            if constexpr (Fmt::kind != kt_unsigned16) {
                kt_close_row(F, 8, M, pc, out + c0 * ldo + r, ldo);
            } else {
                for (int64_t c = 0; c < pc; c++) out[(c0 + c) * ldo + r] = M[c];
            }
        }
    }
}

} // namespace
