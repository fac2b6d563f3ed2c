#pragma once









// q4_K, q5_K and q6_K rows against a few columns (matrix-vector products,
// a decoder's beams) in 512-bit registers with the 8-bit dot-product
// instruction. Included by qtile-vnni.cpp after qtile-k.h, whose lane order
// and recipe these follow: each output is its vec_dot's number bit for bit.
//
// A super-block is unpacked straight into four registers of spread levels
// (qtile-k.h's order, one stretch of 32 values a 256-bit half), with none of
// the pairing the many-column tiles do once for many columns:
//   q4_K, q5_K: each 32-bit lane of a half holds four values of one run, so
//   one four-product step per register and column gives the runs' lane
//   sums (at most 4 * 31 * 128 in magnitude); the sums of two runs are put
//   into the 16-bit halves of a lane and weighted by their scales in one
//   pair product.
//   q6_K: unsigned levels u = level + 32 (0..63) by signed activations in
//   pair products (at most 2 * 63 * 128, no saturation), less 32 times the
//   activations' own pair sums (found once per column), which leaves the
//   pair sums of level * activation exactly; weighted by the runs' scales.
// A register's two halves hold different stretches of the same lanes: their
// integer sums are added before the super-block's float step.

namespace {

// Columns kept in registers on this path at most, and the column data it
// keeps on the stack at most (else the tiles take them).
constexpr int    kz_max_cols = 6;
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

// Bits of a where m is set, of c elsewhere.
QT_INLINE __m512i kz_select(__m512i m, __m512i a, __m512i c) {
    return _mm512_ternarylogic_epi32(m, a, c, 0xCA);
}

// A column's super-block, in the order of the weights' registers.
struct alignas(64) kz_col {
    __m512i a[4];  // q4_K, q5_K: runs (0|2), (1|3), (4|6), (5|7), spread; q6_K: stretches (2j|2j+1), spread
    __m512i z[4];  // q6_K: 32 times the pair sums of a's bytes (16 bits)
    __m256i bs16;  // q4_K, q5_K: the sixteen sums of 16 quants, as recorded
    float   dy;
};

// A row's super-block, unpacked.
struct kz_row {
    __m512i w[4];  // levels, as kz_col::a holds the activations
    __m512i sc[4]; // q4_K, q5_K: sc[0] runs (0,1) low, (2,3) high; sc[1] (4,5), (6,7); q6_K: stretch pairs' scale pairs
    __m256i m16;   // q4_K, q5_K: each minimum twice
    float   d, dmin;
};

template <vorn_type T> struct kz_fmt;

// The word tables of kz_k4_scales: word j < 8 scale j, word 8 + j minimum
// j, each from the bytes (lo, hi) of the block's first 16 (d, dmin, the 12
// scale bytes from byte 4), shifted right by sh, cut by lm, with bits 4-5
// from the high byte's top two bits where hm is 0x30.
struct kz_k4_tables {
    alignas(32) int8_t pick[32];
    alignas(32) int16_t sh[16], lm[16], hm[16];
    alignas(32) int8_t twice[32];
    constexpr kz_k4_tables() : pick(), sh(), lm(), hm(), twice() {
        for (int j = 0; j < 8; j++) {
            // scale j: j < 4 the low six bits of byte j; else the low
            // nibble of byte j + 4 and the top bits of byte j - 4
            pick[2 * j] = (int8_t) (4 + (j < 4 ? j : j + 4));
            pick[2 * j + 1] = (int8_t) (4 + (j < 4 ? j : j - 4));
            sh[j] = 0;
            lm[j] = (int16_t) (j < 4 ? 63 : 15);
            hm[j] = (int16_t) (j < 4 ? 0 : 0x30);
            // minimum j: j < 4 the low six bits of byte j + 4; else the high
            // nibble of byte j + 4 and the top bits of byte j
            pick[16 + 2 * j] = (int8_t) (4 + j + 4);
            pick[16 + 2 * j + 1] = (int8_t) (4 + j);
            sh[8 + j] = (int16_t) (j < 4 ? 0 : 4);
            lm[8 + j] = (int16_t) (j < 4 ? 63 : 15);
            hm[8 + j] = (int16_t) (j < 4 ? 0 : 0x30);
        }
        // each minimum twice (words 8 + j, as bytes)
        for (int j = 0; j < 8; j++) {
            twice[4 * j] = twice[4 * j + 2] = (int8_t) (16 + 2 * j);
            twice[4 * j + 1] = twice[4 * j + 3] = (int8_t) (16 + 2 * j + 1);
        }
    }
};
constexpr kz_k4_tables kz_k4;

// (q4_K and q5_K) the scale pairs, minimums, d and dmin of a super-block,
// from its first 16 bytes in registers.
QT_INLINE void kz_k4_head(const void * blk, kz_row & r) {
    const __m128i x = _mm_loadu_si128((const __m128i *) blk);
    const __m256i w = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(x), _mm256_load_si256((const __m256i *) kz_k4.pick));
    const __m256i lo = _mm256_and_si256(_mm256_srlv_epi16(w, _mm256_load_si256((const __m256i *) kz_k4.sh)),
                                        _mm256_load_si256((const __m256i *) kz_k4.lm));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(w, 10), _mm256_load_si256((const __m256i *) kz_k4.hm));
    const __m256i v = _mm256_or_si256(lo, hi); // words: scales 0-7, minimums 0-7
    // dword k: scales 2k and 2k + 1 as 16-bit halves
    const __m512i s = _mm512_castsi256_si512(v);
    r.sc[0] = _mm512_maskz_permutexvar_epi32((__mmask16) 0xffff, _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1), s);
    r.sc[1] = _mm512_maskz_permutexvar_epi32((__mmask16) 0xffff, _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3), s);
    r.m16 = _mm256_maskz_permutexvar_epi8((__mmask32) ~0u, _mm256_load_si256((const __m256i *) kz_k4.twice), v);
    const __m128 dd = _mm_cvtph_ps(x);
    r.d = _mm_cvtss_f32(dd);
    r.dmin = _mm_cvtss_f32(_mm_movehdup_ps(dd));
}

static_assert(offsetof(block_q4_K, scales) == 4 && offsetof(block_q5_K, scales) == 4 && offsetof(block_q4_K, dmin) == 2 &&
                  offsetof(block_q5_K, dmin) == 2,
              "kz_k4_head reads d, dmin and the scales as a block's first 16 bytes");

template <> struct kz_fmt<VORN_TYPE_Q4_K> {
    using block = block_q4_K;
    static constexpr kt_kind kind = kt_pairs32;
    QT_INLINE static void unpack(const block & b, kz_row & r) {
        kz_k4_head(&b, r);
        const __m512i m = _mm512_set1_epi8(15);
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            // bytes 64h..64h+63: runs 4h (low nibbles) and 4h + 1 (high) in
            // the low half, 4h + 2 and 4h + 3 in the high half
            const __m512i q = kz_spread(_mm512_loadu_si512((const void *) (b.qs + 64 * h)));
            r.w[2 * h] = _mm512_and_si512(q, m);
            r.w[2 * h + 1] = _mm512_and_si512(_mm512_srli_epi16(q, 4), m);
        }
    }
};

template <> struct kz_fmt<VORN_TYPE_Q5_K> {
    using block = block_q5_K;
    static constexpr kt_kind kind = kt_pairs32;
    QT_INLINE static void unpack(const block & b, kz_row & r) {
        kz_k4_head(&b, r);
        const __m512i m = _mm512_set1_epi8(15), bit4 = _mm512_set1_epi8(16);
        const __m512i hb = kz_spread(kz_broadcast(_mm256_loadu_si256((const __m256i *) b.qh)));
        // bit j of qh: the fifth bit of run j; moved to bit 4 (16-bit
        // shifts: what crosses into the next byte lands below bit 4)
        const __m512i h[4] = {
            _mm512_and_si512(_mm512_sllv_epi16(hb, kz_counts(4, 2)), bit4),  // runs 0 | 2
            _mm512_and_si512(_mm512_sllv_epi16(hb, kz_counts(3, 1)), bit4),  // runs 1 | 3
            _mm512_and_si512(_mm512_srlv_epi16(hb, kz_counts(0, 2)), bit4),  // runs 4 | 6
            _mm512_and_si512(_mm512_srlv_epi16(hb, kz_counts(1, 3)), bit4),  // runs 5 | 7
        };
#pragma GCC unroll 2
        for (int k = 0; k < 2; k++) {
            const __m512i q = kz_spread(_mm512_loadu_si512((const void *) (b.qs + 64 * k)));
            r.w[2 * k] = kz_select(m, q, h[2 * k]);
            r.w[2 * k + 1] = kz_select(m, _mm512_srli_epi16(q, 4), h[2 * k + 1]);
        }
    }
};

template <> struct kz_fmt<VORN_TYPE_Q6_K> {
    using block = block_q6_K;
    static constexpr kt_kind kind = kt_signed16;
    QT_INLINE static void unpack(const block & b, kz_row & r) {
        const __m512i m = _mm512_set1_epi8(15), b45 = _mm512_set1_epi8(0x30);
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            // stretch 4h + j: ql bytes 64h + 32 (j & 1) .. in nibble j >> 1,
            // qh bits 2j, 2j + 1 of bytes 32h ..; the low half of each
            // register stretch 4h or 4h + 2, the high half the next one
            const __m512i ql = kz_spread(_mm512_loadu_si512((const void *) (b.ql + 64 * h)));
            const __m512i qh = kz_spread(kz_broadcast(_mm256_loadu_si256((const __m256i *) (b.qh + 32 * h))));
            const __m512i h0 = _mm512_and_si512(_mm512_sllv_epi16(qh, kz_counts(4, 2)), b45);
            const __m512i h1 = _mm512_and_si512(_mm512_srlv_epi16(qh, kz_counts(0, 2)), b45);
            r.w[2 * h] = kz_select(m, ql, h0);
            r.w[2 * h + 1] = kz_select(m, _mm512_srli_epi16(ql, 4), h1);
        }
        // dword k of s: the scales of runs 2k and 2k + 1; register j holds
        // stretches 2j and 2j + 1 in the order above: (0|1), (2|3), (4|5), (6|7)
        const __m512i s = _mm512_castsi256_si512(_mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) b.scales)));
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            const __m512i idx = kz_insert(_mm512_set1_epi32(2 * j), _mm256_set1_epi32(2 * j + 1), 1);
            r.sc[j] = _mm512_maskz_permutexvar_epi32((__mmask16) 0xffff, idx, s);
        }
        r.d = qt_half(b.d);
        r.dmin = 0.0f;
    }
};

// A column's super-block in the weights' register order.
template <typename Fmt>
QT_INLINE void kz_col_of(const block_q8_K & a, kz_col & c) {
    auto pair = [&](int lo, int hi) __attribute__((always_inline)) {
        return kz_spread(kz_insert(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) (a.qs + 32 * lo))),
                                            _mm256_loadu_si256((const __m256i *) (a.qs + 32 * hi)), 1));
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
        for (int j = 0; j < 4; j++) c.z[j] = _mm512_maddubs_epi16(_mm512_set1_epi8(32), c.a[j]);
        c.bs16 = _mm256_setzero_si256();
    }
    c.dy = a.d;
}

// A row's super-block against NC columns: acc[c] the column's eight lane
// sums through the super-block's step; for q4_K and q5_K, P[c] the eight
// pair sums of its minimums' products (each exact in 32 bits, for any
// recorded sums), left for kz_mins.
template <typename Fmt, int NC>
QT_INLINE void kz_block_cols(const kz_row & r, int i, const kz_col * const * cd, __m256 * acc, __m256i * P) {
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        const kz_col & col = cd[c][i];
        __m512i lane;
        if constexpr (Fmt::kind == kt_pairs32) {
            const __m512i z = _mm512_setzero_si512();
            const __m512i s0 = _mm512_dpbusd_epi32(z, r.w[0], col.a[0]), s1 = _mm512_dpbusd_epi32(z, r.w[1], col.a[1]);
            const __m512i s2 = _mm512_dpbusd_epi32(z, r.w[2], col.a[2]), s3 = _mm512_dpbusd_epi32(z, r.w[3], col.a[3]);
            // each run's lane sums fit 16 bits: the pair's two runs as a lane's halves
            const __mmask32 odd = (__mmask32) 0xAAAAAAAAu;
            const __m512i p0 = _mm512_mask_blend_epi16(odd, s0, _mm512_maskz_slli_epi32((__mmask16) 0xffff, s1, 16));
            const __m512i p1 = _mm512_mask_blend_epi16(odd, s2, _mm512_maskz_slli_epi32((__mmask16) 0xffff, s3, 16));
            lane = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(z, p0, r.sc[0]), p1, r.sc[1]);
            P[c] = _mm256_madd_epi16(r.m16, col.bs16);
        } else {
            lane = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                const __m512i t = _mm512_sub_epi16(_mm512_maddubs_epi16(r.w[j], col.a[j]), col.z[j]);
                lane = _mm512_dpwssd_epi32(lane, t, r.sc[j]);
            }
        }
        const __m256i l8 = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64((__mmask8) 0xf, lane, 0),
                                            _mm512_maskz_extracti64x4_epi64((__mmask8) 0xf, lane, 1));
        acc[c] = _mm256_fmadd_ps(_mm256_set1_ps(col.dy * r.d), _mm256_cvtepi32_ps(l8), acc[c]);
    }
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

// Row xb against NC columns: F (eight floats a column) and M as the recipe
// leaves its lanes and minimums' sum.
template <typename Fmt, int NC>
inline void kz_row_cols(const typename Fmt::block * xb, int nb, const kz_col * const * cd, const char * ahead,
                        size_t ahead_bytes, float * F, float * M) {
    const size_t share = (ahead_bytes + (size_t) nb - 1) / (size_t) nb;
    size_t fetched = 0, due = 0;
    __m256 acc[NC];
    float Ms[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        acc[c] = _mm256_setzero_ps();
        Ms[c] = 0.0f;
    }
    for (int i0 = 0; i0 < nb; i0 += 8) {
        const int k = qt_min(8, nb - i0);
        __m256i P[NC][8];
        float dmin[8];
        for (int j = 0; j < k; j++) {
            due = qt_min(due + share, ahead_bytes);
            for (; fetched < due; fetched += 64) __builtin_prefetch(ahead + fetched);
            kz_row r;
            Fmt::unpack(xb[i0 + j], r);
            __m256i Pj[NC];
            kz_block_cols<Fmt, NC>(r, i0 + j, cd, acc, Pj);
            if constexpr (Fmt::kind == kt_pairs32) {
#pragma GCC unroll 8
                for (int c = 0; c < NC; c++) P[c][j] = Pj[c];
                dmin[j] = r.dmin;
            }
        }
        if constexpr (Fmt::kind == kt_pairs32) {
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) Ms[c] = kz_mins(P[c], k, dmin, cd[c], i0, Ms[c]);
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        _mm256_storeu_ps(F + 8 * c, acc[c]);
        M[c] = Ms[c];
    }
}

template <typename Fmt, int NC>
void kz_rows(int nb, const char * x, size_t bx, int64_t nrows, const kz_col * const * cd, float * out, int64_t ldo) {
    using block = typename Fmt::block;
    // one column: eight rows' lanes closed together, as kt_close_row closes
    // eight columns of a row
    alignas(32) float F[8 * 8];
    float M[8];
    for (int64_t r = 0; r < nrows; r++) {
        const bool more = r + kt_ahead < nrows;
        const char * ahead = more ? x + (r + kt_ahead) * bx : x;
        const size_t ahead_bytes = more ? (size_t) nb * sizeof(block) : 0;
        const block * xb = (const block *) (x + r * bx);
        if constexpr (NC == 1) {
            const int j = (int) (r % 8);
            kz_row_cols<Fmt, 1>(xb, nb, cd, ahead, ahead_bytes, F + 8 * j, M + j);
            if (j == 7 || r + 1 == nrows) kt_close_row(F, 8, M, j + 1, out + (r - j), 1);
        } else {
            kz_row_cols<Fmt, NC>(xb, nb, cd, ahead, ahead_bytes, F, M);
            kt_close_row(F, 8, M, NC, out + r, ldo);
        }
    }
}

// The tile for at most kz_max_cols columns whose data fits kz_col_bytes;
// false (nothing done) otherwise.
template <vorn_type T>
bool kz_tile(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols, float * out,
             int64_t ldo) {
    using Fmt = kz_fmt<T>;
    if (ncols > kz_max_cols || (size_t) nb * (size_t) ncols * sizeof(kz_col) > kz_col_bytes) return false;
    kz_col cd[kz_col_bytes / sizeof(kz_col)];
    const kz_col * cols[kz_max_cols];
    for (int64_t c = 0; c < ncols; c++) {
        kz_col * d = cd + c * nb;
        const block_q8_K * a = (const block_q8_K *) ys[c];
        for (int i = 0; i < nb; i++) kz_col_of<Fmt>(a[i], d[i]);
        cols[c] = d;
    }
    switch (ncols) {
        case 1: kz_rows<Fmt, 1>(nb, x, bx, nrows, cols, out, ldo); break;
        case 2: kz_rows<Fmt, 2>(nb, x, bx, nrows, cols, out, ldo); break;
        case 3: kz_rows<Fmt, 3>(nb, x, bx, nrows, cols, out, ldo); break;
        case 4: kz_rows<Fmt, 4>(nb, x, bx, nrows, cols, out, ldo); break;
        case 5: kz_rows<Fmt, 5>(nb, x, bx, nrows, cols, out, ldo); break;
        default: kz_rows<Fmt, kz_max_cols>(nb, x, bx, nrows, cols, out, ldo); break;
    }
    return true;
}

} // namespace
