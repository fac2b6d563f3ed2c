#pragma once

// q4_K, q5_K and q6_K rows against a few columns (matrix-vector products,
// a decoder's beams) in 512-bit registers with AVX-512 VNNI's pair-product
// step. Included by qtile-vnni.cpp after qtile-k.h, whose lane order
// and recipe these follow: each output is its vec_dot's number bit for bit.
//
// A super-block is unpacked straight into four registers of spread levels
// (qtile-k.h's order, one stretch of 32 values a 256-bit half), with none of
// the pairing the many-column tiles do once for many columns:
//   q4_K, q5_K: each 32-bit lane holds four values of one run that fall in
//   one recipe lane (kz_quad_spread): unsigned levels (0..31) by signed
//   activations in four-product steps, each lane then a run's whole sum of
//   its recipe lane (at most 4 * 31 * 128, a 16-bit word); two registers'
//   sums packed into words and weighed two runs at once by their scales in
//   a pair product. (Against the pair products with one weighting step a
//   register this ran 3-4% faster at two to five columns in one process's
//   alternating rounds.)
//   q6_K against one column: unsigned levels u = level + 32 (0..63) by
//   signed activations in pair products (at most 2 * 63 * 128, no
//   saturation), less 32 times the activations' own pair sums (found once
//   per column), which leaves the pair sums of level * activation exactly;
//   weighted by the runs' scales. Against more: signed levels by unsigned
//   activations (+128, at most 2 * 255 * 32), the +128 taken off as 128
//   times the row's own weighted level sums, found once per super-block of
//   the row for all the columns, the lanes' starting value.
// q6_K's weighting steps against one column run in two chains, added at
// the end (integers: the order changes nothing), so that its sums wait on
// two steps, not four. Its registers hold two stretches of the same lanes,
// in their 256-bit halves against one column, in their even and odd 32-bit
// lanes against more (added by in-lane shuffles, which leave the products'
// vector pipes alone: two columns 4-6% faster, three 2-4%, five the same
// within 1%); their integer sums are added before the super-block's float
// step; q4_K and q5_K's sums of a lane, two in each 128-bit lane, the same
// way.
//
// Against two columns and more, the float steps of two columns share a
// register (in each 128-bit lane k, a column's lanes 2k and 2k + 1, then the
// other's, as the recipe steps each lane),
// and the minimums of every column are summed at once, a column two lanes:
// the pair product of minimums j and j + 4 with the column's sums of runs j
// and j + 4 (each the run's two recorded sums added), j = 0, 2 in the even
// lanes, 1, 3 in the odd ones, two steps a super-block for all the columns
// (each product and sum exact in 32 bits, for any recorded sums), the two
// lanes added, then one fused step a column, as the recipe's. The scales' and minimums' patterns come from the decoded words
// by in-lane shuffles, which run beside the products: broadcast from a
// store of the words, they waited on the store (8-18% slower at two and
// five columns).

namespace {

// Columns kept in registers on this path at most, and the column data it
// keeps on the stack at most (else the tiles take them).
constexpr int    kz_max_cols = 8;
constexpr size_t kz_col_bytes = 96 * 1024;

// The spread order in each 256-bit half: out byte 4l + j is byte l + 8j.
struct kz_spread_table {
    alignas(64) int8_t idx[64];
    constexpr kz_spread_table() : idx() {
        for (int i = 0; i < 64; i++) idx[i] = (int8_t) ((i & 32) + (i & 31) / 4 + 8 * (i % 4));
    }
};
constexpr kz_spread_table kz_spread_idx;

QT_INLINE __m512i kz_spread(__m512i v) {
    return _mm512_maskz_permutexvar_epi8(~(__mmask64) 0, _mm512_load_si512((const void *) kz_spread_idx.idx), v);
}

// q4_K and q5_K's order, a run's four values a lane: of 64 bytes, two
// stretches of 32 (A, B), 32-bit lane 2i holds A[i], A[i + 8], A[i + 16],
// A[i + 24], lane 2i + 1 the same of B. One four-product step then leaves
// each run's sum of recipe lane i whole in a 32-bit lane, small enough for
// a 16-bit word (at most 4 * 31 * 128), so that two registers' sums pack
// into one and a pair product weighs two runs at once with their scales.
struct kz_quad_table {
    alignas(64) int8_t idx[64];
    constexpr kz_quad_table() : idx() {
        for (int o = 0; o < 64; o++) idx[o] = (int8_t) (32 * (o / 4 % 2) + o / 8 + 8 * (o % 4));
    }
};
constexpr kz_quad_table kz_quad_idx;

QT_INLINE __m512i kz_quad_spread(__m512i v) {
    return _mm512_maskz_permutexvar_epi8(~(__mmask64) 0, _mm512_load_si512((const void *) kz_quad_idx.idx), v);
}

// q6_K's stretches (kz_fmt<VORN_TYPE_Q6_K>::unpack): Across in the even and
// odd 32-bit lanes, else in the 256-bit halves.
template <bool Across>
QT_INLINE __m512i kz_q6_spread(__m512i v) {
    return Across ? kz_quad_spread(v) : kz_spread(v);
}

// (the masked forms: the unmasked ones leave GCC warning of their undefined filler)
QT_INLINE __m512i kz_insert(__m512i a, __m256i b, int) {
    return _mm512_maskz_inserti64x4((__mmask8) 0xff, a, b, 1);
}
QT_INLINE __m512i kz_broadcast(__m256i a) {
    return _mm512_maskz_broadcast_i64x4((__mmask8) 0xff, a);
}

// 16-bit counts: a in the low half's lanes, b in the high half's.
QT_INLINE __m512i kz_counts(short a, short b) {
    return kz_insert(_mm512_set1_epi16(a), _mm256_set1_epi16(b), 1);
}

// 16-bit counts: a in the words of the even 32-bit lanes, b in those of the
// odd ones (kz_quad_spread's runs A and B).
QT_INLINE __m512i kz_run_counts(int a, int b) {
    const uint64_t wa = (uint64_t) (a | a << 16), wb = (uint64_t) (b | b << 16);
    return _mm512_set1_epi64((long long) (wa | wb << 32));
}

// Bits of a where m is set, of c elsewhere.
QT_INLINE __m512i kz_select(__m512i m, __m512i a, __m512i c) {
    return _mm512_ternarylogic_epi32(m, a, c, 0xCA);
}

// A column's super-block, in the order of the weights' registers.
struct alignas(64) kz_col {
    __m512i a[4];  // q4_K, q5_K: runs (0|2), (1|3), (4|6), (5|7) by fours (kz_quad_spread); q6_K: stretches (2j|2j+1) as its levels (kz_q6_spread; +128 against more columns than one)
    __m512i z[4];  // q6_K against one column: 32 times the pair sums of a's bytes (16 bits)
    __m256i bs16;  // q4_K, q5_K: the sixteen sums of 16 quants, as recorded
    float   dy;
};

// A row's super-block, unpacked.
struct kz_row {
    __m512i w[4];  // levels, as kz_col::a holds the activations
    __m512i sc[4]; // q6_K: the scales of w[k]'s pair sums, as 16-bit words; q4_K, q5_K: sc[0] and sc[1]
                   // those of the packed sums of w[0], w[1] and of w[2], w[3] (kz_quads)
    __m256i m16;   // q4_K, q5_K: each minimum twice
    int32_t * mq;  // q4_K, q5_K: eight dwords in memory: dword k the scales of w[k]'s two runs (k < 4), dword
                   // 4 + j minimum j in its low half, j + 4 in its high
    __m512i ncorr; // q6_K with signed levels: the lanes' start, less 128 times the weighted level sums
    float   d, dmin;
    __m128  ddm;   // q4_K, q5_K: d and dmin in lanes 0 and 1
};

// A super-block's data of all the columns, for the steps that take the
// columns across lanes (two columns and more).
struct alignas(64) kz_across {
    __m512i bs[2];                // q4_K, q5_K: lane 2c + k of bs[h] column c's sums of runs 2h + k and
                                  // 2h + k + 4 (16-bit halves; each the sum of the run's two recorded sums)
    __m512  dy;                   // lanes 2c and 2c + 1: column c's scale
    __m512  dym;                  // q4_K, q5_K, an odd count: in each 128-bit lane k the last column's scale
                                  // twice, then those of columns 2k and 2k + 1 negated
    __m512  dyq[kz_max_cols / 2]; // pair p: in each 128-bit lane column 2p's scale twice, then
                                  // column 2p + 1's (2p's again past the last column)
    __m512  dy4[kz_max_cols / 4]; // in each 128-bit lane the scales of columns 4q .. 4q + 3 (kz_pair_scales)
};

// dy * d lane by lane, as kz_block_col forms it, for the float steps of
// column pairs 0 .. NC / 2 - 1 (kz_across::dyq's layout): two pairs from
// one product of four columns' scales, in-lane shuffles apart (a vector
// pipe of the products' left to them, for one beside them).
template <int NC>
struct kz_pair_scales {
    static constexpr int nq = NC / 4;
    __m512 v[nq > 0 ? nq : 1];
    QT_INLINE kz_pair_scales(const kz_across & ac, __m512 d) {
#pragma GCC unroll 2
        for (int q = 0; q < nq; q++) v[q] = _mm512_mul_ps(ac.dy4[q], d);
    }
    QT_INLINE __m512 operator()(const kz_across & ac, int p, __m512 d) const {
        if (p / 2 >= nq) return _mm512_mul_ps(ac.dyq[p], d);
        return p % 2 == 0 ? _mm512_shuffle_ps(v[p / 2], v[p / 2], _MM_SHUFFLE(1, 1, 0, 0))
                          : _mm512_shuffle_ps(v[p / 2], v[p / 2], _MM_SHUFFLE(3, 3, 2, 2));
    }
};

template <vorn_type T> struct kz_fmt;

// The word tables of kz_k4_scales: words 0-7 the scales in the order the
// levels' registers pair their runs (kz_k4_order), words 8-15 the minimums
// 0, 4, 1, 5, 2, 6, 3, 7 (the order the pair products of kz_block_quads
// take them: dword 4 + j minimum j in its low half, j + 4 in its high), each
// from the bytes (lo, hi) of the block's first 16 (d, dmin, the 12 scale
// bytes from byte 4), shifted right by sh, cut by lm, with bits 4-5 from the
// high byte's top two bits where hm is 0x30.
struct kz_k4_tables {
    alignas(32) int8_t pick[32];
    alignas(32) int16_t sh[16], lm[16], hm[16];
    alignas(32) int8_t twice[32];
    constexpr kz_k4_tables() : pick(), sh(), lm(), hm(), twice() {
        // register k of levels holds runs order[2k] and order[2k + 1]
        const int order[8] = {0, 2, 1, 3, 4, 6, 5, 7};
        for (int w = 0; w < 8; w++) {
            // scale j: j < 4 the low six bits of byte j; else the low
            // nibble of byte j + 4 and the top bits of byte j - 4
            const int j = order[w];
            pick[2 * w] = (int8_t) (4 + (j < 4 ? j : j + 4));
            pick[2 * w + 1] = (int8_t) (4 + (j < 4 ? j : j - 4));
            sh[w] = 0;
            lm[w] = (int16_t) (j < 4 ? 63 : 15);
            hm[w] = (int16_t) (j < 4 ? 0 : 0x30);
        }
        for (int w = 0; w < 8; w++) {
            // minimum j: j < 4 the low six bits of byte j + 4; else the high
            // nibble of byte j + 4 and the top bits of byte j
            const int j = w / 2 + 4 * (w % 2);
            pick[16 + 2 * w] = (int8_t) (4 + j + 4);
            pick[16 + 2 * w + 1] = (int8_t) (4 + j);
            sh[8 + w] = (int16_t) (j < 4 ? 0 : 4);
            lm[8 + w] = (int16_t) (j < 4 ? 63 : 15);
            hm[8 + w] = (int16_t) (j < 4 ? 0 : 0x30);
        }
        // each minimum twice, in order (minimum j is word 8 + 2 (j % 4) + j / 4, as bytes)
        for (int j = 0; j < 8; j++) {
            const int b = 2 * (8 + 2 * (j % 4) + j / 4);
            twice[4 * j] = twice[4 * j + 2] = (int8_t) b;
            twice[4 * j + 1] = twice[4 * j + 3] = (int8_t) (b + 1);
        }
    }
};
constexpr kz_k4_tables kz_k4;

// (q4_K and q5_K) the scale pairs, minimums, d and dmin of a super-block,
// from its first 16 bytes in registers; Across (for two columns and more),
// the decoded words stored at r.mq.
template <bool Across>
QT_INLINE void kz_k4_head(const void * blk, kz_row & r) {
    const __m128i x = _mm_loadu_si128((const __m128i *) blk);
    const __m256i w = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(x), _mm256_load_si256((const __m256i *) kz_k4.pick));
    const __m256i lo = _mm256_and_si256(_mm256_srlv_epi16(w, _mm256_load_si256((const __m256i *) kz_k4.sh)),
                                        _mm256_load_si256((const __m256i *) kz_k4.lm));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(w, 10), _mm256_load_si256((const __m256i *) kz_k4.hm));
    const __m256i v = _mm256_or_si256(lo, hi); // words: scales 0, 2, 1, 3, 4, 6, 5, 7, minimums 0, 4, 1, 5, 2, 6, 3, 7
    // the levels' registers hold runs (0|2), (1|3), (4|6), (5|7); the
    // packed sums of registers 0 and 1 (2 and 3) are, in each 128-bit lane,
    // words of runs 0, 2, 0, 2, 1, 3, 1, 3 (4, 6, 4, 6, 5, 7, 5, 7): dwords
    // 0, 0, 1, 1 (2, 2, 3, 3) of v. Taken by in-lane shuffles from v's low
    // half in every lane: those run beside the products, where broadcasts
    // from a store of v waited on the store.
    const __m512i v4 = _mm512_maskz_broadcast_i32x4((__mmask16) 0xffff, _mm256_castsi256_si128(v));
    r.sc[0] = _mm512_maskz_shuffle_epi32((__mmask16) 0xffff, v4, (_MM_PERM_ENUM) 0x50);
    r.sc[1] = _mm512_maskz_shuffle_epi32((__mmask16) 0xffff, v4, (_MM_PERM_ENUM) 0xFA);
    // stored, for broadcasts from memory (load steps) that run beside the
    // products: the scale pairs (dwords 0-3) and the minimums (4-7); the
    // barrier keeps the compiler from taking them from the register by
    // shuffles instead
    if constexpr (Across) {
        _mm256_store_si256((__m256i *) r.mq, v);
        asm("" : "+m"(*(int32_t(*)[8]) r.mq));
    }
    r.m16 = _mm256_maskz_permutexvar_epi8((__mmask32) ~0u, _mm256_load_si256((const __m256i *) kz_k4.twice), v);
    const __m128 dd = _mm_cvtph_ps(x);
    r.ddm = dd;
    r.d = _mm_cvtss_f32(dd);
    r.dmin = _mm_cvtss_f32(_mm_movehdup_ps(dd));
}

static_assert(offsetof(block_q4_K, scales) == 4 && offsetof(block_q5_K, scales) == 4 && offsetof(block_q4_K, dmin) == 2 &&
                  offsetof(block_q5_K, dmin) == 2,
              "kz_k4_head reads d, dmin and the scales as a block's first 16 bytes");

template <> struct kz_fmt<VORN_TYPE_Q4_K> {
    using block = block_q4_K;
    static constexpr kt_kind kind = kt_pairs32;
    static constexpr bool pair_columns = true;
    template <bool Across>
    QT_INLINE static void unpack(const block & b, kz_row & r) {
        kz_k4_head<Across>(&b, r);
        const __m512i m = _mm512_set1_epi8(15);
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            // bytes 64h..64h+63: runs 4h and 4h + 2 (low nibbles), 4h + 1
            // and 4h + 3 (high), in pairs
            const __m512i q = kz_quad_spread(_mm512_loadu_si512((const void *) (b.qs + 64 * h)));
            r.w[2 * h] = _mm512_and_si512(q, m);
            r.w[2 * h + 1] = _mm512_and_si512(_mm512_srli_epi16(q, 4), m);
        }
    }
};

template <> struct kz_fmt<VORN_TYPE_Q5_K> {
    using block = block_q5_K;
    static constexpr kt_kind kind = kt_pairs32;
    // (kz_quad_pair measured 1-2% slower here, its unpacking busier)
    static constexpr bool pair_columns = false;
    template <bool Across>
    QT_INLINE static void unpack(const block & b, kz_row & r) {
        kz_k4_head<Across>(&b, r);
        const __m512i m = _mm512_set1_epi8(15), bit4 = _mm512_set1_epi8(16);
        const __m512i hb = kz_quad_spread(kz_broadcast(_mm256_loadu_si256((const __m256i *) b.qh)));
        // bit j of qh: the fifth bit of run j; moved to bit 4 (16-bit
        // shifts, a word one run's: what crosses into the next byte lands
        // below bit 4)
        const __m512i h[4] = {
            _mm512_and_si512(_mm512_sllv_epi16(hb, kz_run_counts(4, 2)), bit4),  // runs 0 | 2
            _mm512_and_si512(_mm512_sllv_epi16(hb, kz_run_counts(3, 1)), bit4),  // runs 1 | 3
            _mm512_and_si512(_mm512_srlv_epi16(hb, kz_run_counts(0, 2)), bit4),  // runs 4 | 6
            _mm512_and_si512(_mm512_srlv_epi16(hb, kz_run_counts(1, 3)), bit4),  // runs 5 | 7
        };
#pragma GCC unroll 2
        for (int k = 0; k < 2; k++) {
            const __m512i q = kz_quad_spread(_mm512_loadu_si512((const void *) (b.qs + 64 * k)));
            r.w[2 * k] = kz_select(m, q, h[2 * k]);
            r.w[2 * k + 1] = kz_select(m, _mm512_srli_epi16(q, 4), h[2 * k + 1]);
        }
    }
};

template <> struct kz_fmt<VORN_TYPE_Q6_K> {
    using block = block_q6_K;
    static constexpr kt_kind kind = kt_signed16;
    static constexpr bool pair_columns = false;
    // Across (two columns and more): each register's two stretches in its
    // even and odd 32-bit lanes, so that a lane's two sums are added by
    // in-lane shuffles; else in its 256-bit halves, which one column adds
    // in fewer steps
    template <bool Across>
    QT_INLINE static void unpack(const block & b, kz_row & r) {
        const __m512i m = _mm512_set1_epi8(15), b45 = _mm512_set1_epi8(0x30);
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            // stretch 4h + j: ql bytes 64h + 32 (j & 1) .. in nibble j >> 1,
            // qh bits 2j, 2j + 1 of bytes 32h ..; the even 32-bit lanes (the
            // low half) of each register stretch 4h or 4h + 2, the odd ones
            // (the high half) the next one
            const __m512i ql = kz_q6_spread<Across>(_mm512_loadu_si512((const void *) (b.ql + 64 * h)));
            const __m512i qh = kz_q6_spread<Across>(kz_broadcast(_mm256_loadu_si256((const __m256i *) (b.qh + 32 * h))));
            const __m512i h0 = _mm512_and_si512(_mm512_sllv_epi16(qh, Across ? kz_run_counts(4, 2) : kz_counts(4, 2)), b45);
            const __m512i h1 = _mm512_and_si512(_mm512_srlv_epi16(qh, Across ? kz_run_counts(0, 2) : kz_counts(0, 2)), b45);
            r.w[2 * h] = kz_select(m, ql, h0);
            r.w[2 * h + 1] = kz_select(m, _mm512_srli_epi16(ql, 4), h1);
        }
        // register j holds stretches 2j and 2j + 1, runs 4j .. 4j + 3, in
        // the order above
        if constexpr (Across) {
            // the pair sums of its even lanes take the scales of runs 4j and
            // 4j + 1, of its odd lanes 4j + 2 and 4j + 3: each 64-bit lane
            // words 4j .. 4j + 3 of the scales widened. Stored, for
            // broadcasts from memory (load steps beside the products, where
            // permutes from the register took a vector pipe of the
            // products'), the barrier keeping the compiler from taking them
            // by shuffles
            _mm256_store_si256((__m256i *) r.mq, _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) b.scales)));
            asm("" : "+m"(*(int32_t(*)[8]) r.mq));
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                r.sc[j] = _mm512_maskz_broadcastq_epi64((__mmask8) 0xff, _mm_loadl_epi64((const __m128i *) (r.mq + 2 * j)));
            }
        } else {
            // dword k of s: the scales of runs 2k and 2k + 1, a half's
            const __m512i s = _mm512_castsi256_si512(_mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) b.scales)));
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                const __m512i idx = kz_insert(_mm512_set1_epi32(2 * j), _mm256_set1_epi32(2 * j + 1), 1);
                r.sc[j] = _mm512_maskz_permutexvar_epi32((__mmask16) 0xffff, idx, s);
            }
        }
        r.d = qt_half(b.d);
        r.dmin = 0.0f;
    }
};

// (q6_K, against more columns than one) the levels signed and the lanes'
// start, once per super-block of the row.
QT_INLINE void kz_signed_levels(kz_row & r) {
    __m512i corr = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
        r.w[j] = _mm512_sub_epi8(r.w[j], _mm512_set1_epi8(32));
        corr = _mm512_dpwssd_epi32(corr, _mm512_maddubs_epi16(_mm512_set1_epi8((char) 0x80), r.w[j]), r.sc[j]);
    }
    r.ncorr = _mm512_sub_epi32(_mm512_setzero_si512(), corr);
}

// A column's super-block in the weights' register order; across: one of
// more columns than one.
template <typename Fmt>
QT_INLINE void kz_col_of(const block_q8_K & a, kz_col & c, bool across) {
    auto pair = [&](int lo, int hi) __attribute__((always_inline)) {
        const __m512i v = kz_insert(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) (a.qs + 32 * lo))),
                                    _mm256_loadu_si256((const __m256i *) (a.qs + 32 * hi)), 1);
        return Fmt::kind == kt_pairs32 ? kz_quad_spread(v) : (across ? kz_q6_spread<true>(v) : kz_q6_spread<false>(v));
    };
    if constexpr (Fmt::kind == kt_pairs32) {
        c.a[0] = pair(0, 2);
        c.a[1] = pair(1, 3);
        c.a[2] = pair(4, 6);
        c.a[3] = pair(5, 7);
        c.bs16 = _mm256_loadu_si256((const __m256i *) a.bsums);
    } else {
        // stretches in the order the levels' registers hold them
        c.a[0] = pair(0, 1);
        c.a[1] = pair(2, 3);
        c.a[2] = pair(4, 5);
        c.a[3] = pair(6, 7);
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            if (across) {
                c.a[j] = _mm512_xor_si512(c.a[j], _mm512_set1_epi8((char) 0x80));
            } else {
                c.z[j] = _mm512_maddubs_epi16(_mm512_set1_epi8(32), c.a[j]);
            }
        }
        c.bs16 = _mm256_setzero_si256();
    }
    c.dy = a.d;
}

// (q6_K) a row's super-block against a column: the sixteen lane sums of
// its integer products (each lane's two halves to be added); Across: the
// levels signed (kz_signed_levels), the activations offset.
template <bool Across>
QT_INLINE __m512i kz_lanes(const kz_row & r, const kz_col & col) {
    const __m512i z = _mm512_setzero_si512();
    __m512i lane[2] = {Across ? r.ncorr : z, z};
    // Against one column two chains, added at the end, so that the sums
    // wait on two steps, not four. Against more the columns' chains run
    // beside each other, and one chain a column leaves out a register's
    // start and the add: five columns of q6_K from memory 2.5% faster.
    constexpr int chains = Across ? 1 : 2;
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
        // (the unsigned operand first: the levels, or the offset activations)
        const __m512i t = Across ? _mm512_maddubs_epi16(col.a[j], r.w[j])
                                 : _mm512_sub_epi16(_mm512_maddubs_epi16(r.w[j], col.a[j]), col.z[j]);
        lane[j % chains] = _mm512_dpwssd_epi32(lane[j % chains], t, r.sc[j]);
    }
    return chains == 1 ? lane[0] : _mm512_add_epi32(lane[0], lane[1]);
}

// (q4_K, q5_K) a row's super-block against a column: each run's sum of
// each recipe lane in one four-product step a register, two registers'
// sums packed into words and weighed two runs at once. In each 128-bit
// lane k the four 32-bit sums are recipe lanes 2k and 2k + 1 over runs 0,
// 2, 4, 6, then the same over runs 1, 3, 5, 7.
QT_INLINE __m512i kz_quads(const kz_row & r, const kz_col & col) {
    __m512i p[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) p[j] = _mm512_dpbusd_epi32(_mm512_setzero_si512(), r.w[j], col.a[j]);
    const __m512i t = _mm512_madd_epi16(_mm512_packs_epi32(p[0], p[1]), r.sc[0]);
    return _mm512_dpwssd_epi32(t, _mm512_packs_epi32(p[2], p[3]), r.sc[1]);
}

// (q4_K) two columns' kz_quads at once, each weighing step on both:
// register k's four-product sums of columns a and b packed into one
// register of words (in each 128-bit lane, a's two recipe lanes of its two
// runs, then b's), weighed by the two runs' scales in pair products, which
// leaves in each 128-bit lane k column a's recipe lanes 2k and 2k + 1, then
// b's, whole: kz_block_quads' layout without the shuffles and adds that
// join kz_quads' halves. From memory (64 MiB, one thread, five columns,
// alternated round by round with kz_quads in one process, load 3-4): 2.6-4%
// faster.
QT_INLINE __m512i kz_quad_pair(const kz_row & r, const kz_col & a, const kz_col & b) {
    __m512i x[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
        x[j] = _mm512_packs_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), r.w[j], a.a[j]),
                                  _mm512_dpbusd_epi32(_mm512_setzero_si512(), r.w[j], b.a[j]));
    // one chain (exact integers in any order)
    const __m512i t = _mm512_dpwssd_epi32(_mm512_madd_epi16(x[0], _mm512_set1_epi32(r.mq[0])), x[1], _mm512_set1_epi32(r.mq[1]));
    return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(t, x[2], _mm512_set1_epi32(r.mq[2])), x[3], _mm512_set1_epi32(r.mq[3]));
}

// The eight recipe lanes of kz_quads' sums, in order.
QT_INLINE __m256i kz_quad_lanes(__m512i q) {
    const __m512i s = _mm512_add_epi32(q, _mm512_maskz_shuffle_epi32((__mmask16) 0xffff, q, (_MM_PERM_ENUM) 0xEE));
    const __m512i idx = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 13, 12, 9, 8, 5, 4, 1, 0);
    return _mm512_maskz_extracti64x4_epi64((__mmask8) 0xf, _mm512_maskz_permutexvar_epi32((__mmask16) 0xffff, idx, s), 0);
}

// A row's super-block against one column: acc the column's eight lane sums
// through the super-block's step; for q4_K and q5_K, *P the eight pair sums
// of its minimums' products (each exact in 32 bits, for any recorded sums),
// left for kz_mins.
template <typename Fmt, bool Across>
QT_INLINE void kz_block_col(const kz_row & r, const kz_col & col, __m256 & acc, __m256i * P) {
    __m256i l8;
    if constexpr (Fmt::kind == kt_pairs32) {
        *P = _mm256_madd_epi16(r.m16, col.bs16);
        l8 = kz_quad_lanes(kz_quads(r, col));
    } else {
        const __m512i lane = kz_lanes<Across>(r, col);
        l8 = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64((__mmask8) 0xf, lane, 0),
                              _mm512_maskz_extracti64x4_epi64((__mmask8) 0xf, lane, 1));
    }
    acc = _mm256_fmadd_ps(_mm256_set1_ps(col.dy * r.d), _mm256_cvtepi32_ps(l8), acc);
}

// (q6_K) a row's super-block i against NC >= 2 columns: acc2[p] columns 2p
// and 2p + 1's eight lane sums (in each 128-bit lane k, column 2p's lanes 2k
// and 2k + 1, then column 2p + 1's, as kz_block_quads leaves them), through
// the super-block's steps. Where NC is odd, the last column's lanes twice in
// the last register (its steps done twice, one kept: against its own
// 256-bit steps, whose sums took a permute and its scale a broadcast, five
// columns 1-2% faster).
template <typename Fmt, int NC>
QT_INLINE void kz_block_across(const kz_row & r, int i, const kz_col * const * cd, const kz_across & ac, __m512 * acc2) {
    const __m512 d = _mm512_set1_ps(r.d);
    const kz_pair_scales<NC> f(ac, d);
#pragma GCC unroll 4
    for (int p = 0; p < (NC + 1) / 2; p++) {
        const __m512i a = kz_lanes<true>(r, cd[2 * p][i]);
        const __m512i b = 2 * p + 1 < NC ? kz_lanes<true>(r, cd[2 * p + 1][i]) : a;
        // each column's two sums of a lane added (in-lane shuffles, which
        // leave the products' vector pipes alone)
        const __m512 fa = _mm512_castsi512_ps(a), fb = _mm512_castsi512_ps(b);
        const __m512i s = _mm512_add_epi32(_mm512_castps_si512(_mm512_shuffle_ps(fa, fb, 0x88)),
                                           _mm512_castps_si512(_mm512_shuffle_ps(fa, fb, 0xDD)));
        acc2[p] = _mm512_fmadd_ps(f(ac, p, d), _mm512_maskz_cvtepi32_ps((__mmask16) 0xffff, s), acc2[p]);
    }
}

// (q4_K, q5_K) a row's super-block i against NC >= 2 columns: acc[p]
// columns 2p and 2p + 1's eight lane sums (in each 128-bit lane k, column
// 2p's lanes 2k and 2k + 1, then column 2p + 1's), and column c's
// minimums' sum in lanes 2c and 2c + 1 of Mv, through the super-block's
// steps. Where NC is odd, the last register is the last column's lanes
// 2k and 2k + 1, then the minimums' sums of columns 2k and 2k + 1, in each
// 128-bit lane k, and Mv is not used. (Their float steps shared, five
// columns 3.4% faster for q4_K, 3.6% for q5_K, from memory, one thread,
// alternated with their own steps five times in a row, load 4-5.)
template <typename Fmt, int NC>
QT_INLINE void kz_block_quads(const kz_row & r, int i, const kz_col * const * cd, const kz_across & ac, __m512 * acc,
                              __m512 & Mv) {
    const __m512 d = _mm512_set1_ps(r.d);
    const kz_pair_scales<NC> f(ac, d);
    // minimums j and j + 4 a pair product against the runs' sums, each
    // exact in 32 bits: minimums 0 (2) and 1 (3) in the even and odd lanes
    // of one step, two steps for all the columns, then a column's two
    // lanes to be added (exact integers). (Four 256-bit steps, a minimum
    // pair each, took as long as the fifth column's weighting.)
    const __m512i mq01 = _mm512_maskz_broadcastq_epi64((__mmask8) 0xff, _mm_loadl_epi64((const __m128i *) (r.mq + 4)));
    const __m512i mq23 = _mm512_maskz_broadcastq_epi64((__mmask8) 0xff, _mm_loadl_epi64((const __m128i *) (r.mq + 6)));
    const __m512i s2 = _mm512_dpwssd_epi32(_mm512_madd_epi16(ac.bs[0], mq01), ac.bs[1], mq23);
#pragma GCC unroll 4
    for (int p = 0; p < (NC + 1) / 2; p++) {
        __m512i s;
        if (Fmt::pair_columns && 2 * p + 1 < NC) {
            s = kz_quad_pair(r, cd[2 * p][i], cd[2 * p + 1][i]);
        } else if (2 * p + 1 < NC) {
            const __m512 a = _mm512_castsi512_ps(kz_quads(r, cd[2 * p][i]));
            const __m512 b = _mm512_castsi512_ps(kz_quads(r, cd[2 * p + 1][i]));
            // each column's two sums of a lane added (exact integers)
            s = _mm512_add_epi32(_mm512_castps_si512(_mm512_shuffle_ps(a, b, 0x44)),
                                 _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0xEE)));
        } else {
            // the last column and the minimums share the float steps: in
            // each 128-bit lane k the column's two sums of lanes 2k and
            // 2k + 1 added, then the two lanes of columns 2k and 2k + 1's
            // minimums, which step by -(dy * dmin) = (-dy) * dmin (exact)
            const __m512 a = _mm512_castsi512_ps(kz_quads(r, cd[2 * p][i])), m = _mm512_castsi512_ps(s2);
            s = _mm512_add_epi32(_mm512_castps_si512(_mm512_shuffle_ps(a, m, _MM_SHUFFLE(2, 0, 1, 0))),
                                 _mm512_castps_si512(_mm512_shuffle_ps(a, m, _MM_SHUFFLE(3, 1, 3, 2))));
            const __m512 dd = _mm512_maskz_permutexvar_ps((__mmask16) 0xffff, _mm512_set4_epi32(1, 1, 0, 0),
                                                          _mm512_zextps128_ps512(r.ddm));
            acc[p] = _mm512_fmadd_ps(_mm512_mul_ps(ac.dym, dd), _mm512_maskz_cvtepi32_ps((__mmask16) 0xffff, s), acc[p]);
            return;
        }
        acc[p] = _mm512_fmadd_ps(f(ac, p, d), _mm512_maskz_cvtepi32_ps((__mmask16) 0xffff, s), acc[p]);
    }
    const __m512i s = _mm512_add_epi32(s2, _mm512_maskz_shuffle_epi32((__mmask16) 0xffff, s2, (_MM_PERM_ENUM) 0xB1));
    // fmaf(-(dy * dmin), (float) summs, M): the negation exact, so one fused negated step
    Mv = _mm512_fnmadd_ps(_mm512_mul_ps(ac.dy, _mm512_set1_ps(r.dmin)), _mm512_maskz_cvtepi32_ps((__mmask16) 0xffff, s), Mv);
}

// The minimums' steps of super-blocks i0 .. i0 + k - 1 (k <= 8) of a row
// against a column: P[j] super-block i0 + j's pair sums, dmin[j] its
// minimums' scale. The eight super-blocks' sums are reduced together (an
// exact integer tree), then M = fmaf(-(dy * dmin), (float) summs, M) one
// super-block after another, as the recipe steps.
QT_INLINE float kz_mins(const __m256i * P, int k, const float * dmin, const kz_col * cd, int i0, float M) {
    __m256i p[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) p[j] = j < k ? P[j] : _mm256_setzero_si256();
    const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]), _mm256_hadd_epi32(p[2], p[3]));
    const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(p[4], p[5]), _mm256_hadd_epi32(p[6], p[7]));
    // a: super-blocks 0-3 in each 128-bit half, b: 4-7
    const __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
    alignas(32) float sf[8];
    _mm256_store_ps(sf, _mm256_cvtepi32_ps(s));
    for (int j = 0; j < k; j++) M = fmaf(-(cd[i0 + j].dy * dmin[j]), sf[j], M);
    return M;
}

// Super-block i of the row `ahead` fetched (nothing where ahead is null):
// the same lines every super-block, with no count kept of the bytes fetched
// (a loop of one to three fetches a super-block mispredicted its branch).
template <typename block>
QT_INLINE void kz_fetch(const char * ahead, int i) {
    if (ahead == nullptr) return;
    vorn_each_line(ahead + (size_t) i * sizeof(block), sizeof(block),
                   [](const char * q) __attribute__((always_inline)) { __builtin_prefetch(q); });
}

// Row xb against one column: F (eight floats) and M as the recipe leaves
// its lanes and minimums' sum.
template <typename Fmt>
inline void kz_row_col(const typename Fmt::block * xb, int nb, const kz_col * cd, const char * ahead, float * F, float * M) {
    __m256 acc = _mm256_setzero_ps();
    float Ms = 0.0f;
    for (int i0 = 0; i0 < nb; i0 += 8) {
        const int k = qt_min(8, nb - i0);
        __m256i P[8];
        float dmin[8];
        for (int j = 0; j < k; j++) {
            kz_fetch<typename Fmt::block>(ahead, i0 + j);
            kz_row r;
            alignas(32) int32_t mq[8];
            r.mq = mq;
            Fmt::template unpack<false>(xb[i0 + j], r);
            kz_block_col<Fmt, false>(r, cd[i0 + j], acc, P + j);
            dmin[j] = r.dmin;
        }
        if constexpr (Fmt::kind == kt_pairs32) Ms = kz_mins(P, k, dmin, cd, i0, Ms);
    }
    _mm256_storeu_ps(F, acc);
    *M = Ms;
}

// The low (high) eight lanes of v at p: masked stores, where the
// extracting forms leave GCC warning of their undefined filler.
QT_INLINE void kz_store_low(float * p, __m512 v) {
    _mm512_mask_storeu_ps(p, (__mmask16) 0x00ff, v);
}
QT_INLINE void kz_store_high(float * p, __m512 v) {
    _mm512_mask_storeu_ps(p - 8, (__mmask16) 0xff00, v);
}

// Row xb against NC >= 2 columns: F (eight floats a column, column c's
// at F + cs * c) and M (column c's at M + cs / 8 * c) as the recipe leaves
// their lanes and minimums' sums.
template <typename Fmt, int NC>
inline void kz_row_cols(const typename Fmt::block * xb, int nb, const kz_col * const * cd, const kz_across * ac,
                        const char * ahead, float * F, int64_t cs, float * M) {
    constexpr int NP = (NC + 1) / 2;
    __m512 acc2[NP];
#pragma GCC unroll 4
    for (int p = 0; p < NP; p++) acc2[p] = _mm512_setzero_ps();
    __m512 Mv = _mm512_setzero_ps();
    auto use = [&](kz_row & r, int i) __attribute__((always_inline)) {
        if constexpr (Fmt::kind == kt_pairs32) {
            kz_block_quads<Fmt, NC>(r, i, cd, ac[i], acc2, Mv);
        } else {
            kz_signed_levels(r);
            kz_block_across<Fmt, NC>(r, i, cd, ac[i], acc2);
        }
    };
    // Super-block i + 1 is unpacked before super-block i is used, as
    // qz_groups does with its blocks: its loads and shuffles then run
    // beside i's products instead of after them. From memory (64 MiB, one
    // thread, alternated round by round with the read loop, load 5-7), five
    // columns q5_K 0.35-0.37 -> 0.39-0.41 of the read loop, q4_K 0.33-0.37
    // -> 0.35-0.37, q6_K 0.39-0.44 -> 0.40-0.43; two columns q4_K
    // 0.62-0.64 -> 0.70-0.72, q5_K 0.66-0.67 -> 0.71-0.72.
    auto load = [&](kz_row & r, int i) __attribute__((always_inline)) {
        kz_fetch<typename Fmt::block>(ahead, i);
        Fmt::template unpack<true>(xb[i], r);
    };
    kz_row r0, r1;
    alignas(32) int32_t mq[2][8];
    r0.mq = mq[0];
    r1.mq = mq[1];
    load(r0, 0);
    int i = 0;
    for (; i + 1 < nb; i += 2) {
        load(r1, i + 1);
        use(r0, i);
        if (i + 2 < nb) load(r0, i + 2);
        use(r1, i + 1);
    }
    if (i < nb) use(r0, i);
    {
        // lane l of column 2p (2p + 1) at 4 (l / 2) + l % 2 (+ 2)
        const __m512i idx = _mm512_set_epi32(15, 14, 11, 10, 7, 6, 3, 2, 13, 12, 9, 8, 5, 4, 1, 0);
#pragma GCC unroll 4
        for (int p = 0; p < NP; p++) {
            const __m512 v = _mm512_maskz_permutexvar_ps((__mmask16) 0xffff, idx, acc2[p]);
            kz_store_low(F + cs * (2 * p), v);
            if (2 * p + 1 < NC) kz_store_high(F + cs * (2 * p + 1), v);
        }
    }
    alignas(64) float m16[16];
    if constexpr (Fmt::kind == kt_pairs32 && NC % 2 == 1) {
        // (the last column's register, which holds them)
        _mm512_store_ps(m16, acc2[NP - 1]);
        for (int c = 0; c < NC; c++) M[cs / 8 * c] = m16[4 * (c / 2) + 2 + c % 2];
    } else {
        _mm512_store_ps(m16, Mv);
        for (int c = 0; c < NC; c++) M[cs / 8 * c] = m16[2 * c];
    }
}

template <typename Fmt, int NC>
void kz_rows(int nb, const char * x, size_t bx, int64_t nrows, const kz_col * const * cd, const kz_across * ac, float * out,
             int64_t ldo) {
    using block = typename Fmt::block;
    // each column's outputs of eight rows closed together, as kt_close_row
    // closes eight columns of a row: column c's lanes of row j at
    // F[64 c + 8 j], its minimums' sum at M[8 c + j]. (Closed a row at a
    // time, five columns one by one, the closing took a tenth of the
    // product's time.)
    alignas(32) float F[NC * 64];
    float M[NC * 8];
    for (int64_t r = 0; r < nrows; r++) {
        const char * ahead = r + kt_ahead < nrows ? x + (r + kt_ahead) * bx : nullptr;
        const block * xb = (const block *) (x + r * bx);
        const int j = (int) (r % 8);
        if constexpr (NC == 1) {
            kz_row_col<Fmt>(xb, nb, cd[0], ahead, F + 8 * j, M + j);
        } else {
            kz_row_cols<Fmt, NC>(xb, nb, cd, ac, ahead, F + 8 * j, 64, M + j);
        }
        if (j == 7 || r + 1 == nrows) {
            for (int c = 0; c < NC; c++) kt_close_row(F + 64 * c, 8, M + 8 * c, j + 1, out + c * ldo + (r - j), 1);
        }
    }
}

// The columns' data: per column its super-blocks (kz_col), then per
// super-block the data of all the columns (kz_across, two columns and more).
constexpr size_t kz_data_bytes(int nb, int64_t ncols) {
    return (size_t) nb * ((size_t) ncols * sizeof(kz_col) + (ncols > 1 ? sizeof(kz_across) : 0));
}

// The tile for at most kz_max_cols columns whose data fits kz_col_bytes;
// false (nothing done) otherwise.
template <vorn_type T>
bool kz_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols, float * out,
             int64_t ldo) {
    using Fmt = kz_fmt<T>;
    if (ncols > kz_max_cols || kz_data_bytes(nb, ncols) > kz_col_bytes) return false;
    static_assert(alignof(kz_across) == alignof(kz_col) && sizeof(kz_col) % alignof(kz_across) == 0, "one buffer holds both");
    kz_col cd[kz_col_bytes / sizeof(kz_col)];
    kz_across * ac = (kz_across *) (cd + (size_t) nb * ncols);
    const kz_col * cols[kz_max_cols];
    for (int64_t c = 0; c < ncols; c++) {
        kz_col * d = cd + c * nb;
        const block_q8_K * a = (const block_q8_K *) ys[c];
        for (int i = 0; i < nb; i++) kz_col_of<Fmt>(a[i], d[i], ncols > 1);
        cols[c] = d;
    }
    if (ncols > 1) {
        for (int i = 0; i < nb; i++) {
            alignas(64) int32_t bs[2][16] = {};
            alignas(64) float dy[8] = {}, dyd[16] = {}, dym[16];
            for (int64_t c = 0; c < ncols; c++) {
                const block_q8_K & a = ((const block_q8_K *) ys[c])[i];
                for (int j = 0; j < 4; j++) {
                    const int lo = a.bsums[2 * j] + a.bsums[2 * j + 1], hi = a.bsums[2 * j + 8] + a.bsums[2 * j + 9];
                    // a run's sum past 16 bits (activations in place may
                    // record any sums; quantised ones at most 32 * 127):
                    // the tiles' way, which takes the recorded sums apart
                    if (Fmt::kind == kt_pairs32 && (lo != (int16_t) lo || hi != (int16_t) hi)) return false;
                    bs[j / 2][2 * c + j % 2] = (int32_t) (uint16_t) lo | (int32_t) ((uint32_t) (uint16_t) hi << 16);
                }
                dy[c] = dyd[2 * c] = dyd[2 * c + 1] = a.d;
            }
            for (int h = 0; h < 2; h++) ac[i].bs[h] = _mm512_load_si512((const void *) bs[h]);
            ac[i].dy = _mm512_load_ps(dyd);
            for (int p = 0; p < kz_max_cols / 2; p++) {
                const float lo = dy[2 * p], hi = 2 * p + 1 < ncols ? dy[2 * p + 1] : lo;
                ac[i].dyq[p] = _mm512_set_ps(hi, hi, lo, lo, hi, hi, lo, lo, hi, hi, lo, lo, hi, hi, lo, lo);
                const float last = dy[ncols - 1];
                dym[4 * p] = dym[4 * p + 1] = last;
                dym[4 * p + 2] = -dy[2 * p];
                dym[4 * p + 3] = -dy[2 * p + 1];
            }
            ac[i].dym = _mm512_load_ps(dym);
            for (int q = 0; q < kz_max_cols / 4; q++) {
                const float * c = dy + 4 * q;
                ac[i].dy4[q] = _mm512_set_ps(c[3], c[2], c[1], c[0], c[3], c[2], c[1], c[0], c[3], c[2], c[1], c[0], c[3], c[2], c[1], c[0]);
            }
        }
    }
    switch (ncols) {
        case 1: kz_rows<Fmt, 1>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        case 2: kz_rows<Fmt, 2>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        case 3: kz_rows<Fmt, 3>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        case 4: kz_rows<Fmt, 4>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        case 5: kz_rows<Fmt, 5>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        case 6: kz_rows<Fmt, 6>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        case 7: kz_rows<Fmt, 7>(nb, x, bx, nrows, cols, ac, out, ldo); break;
        default: kz_rows<Fmt, kz_max_cols>(nb, x, bx, nrows, cols, ac, out, ldo); break;
    }
    return true;
}

} // namespace
