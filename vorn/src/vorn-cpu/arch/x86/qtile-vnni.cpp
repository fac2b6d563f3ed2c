// The 32-value quantised formats' tiles (qtile.h) with the 8-bit dot-product
// instruction on 256-bit registers (AVX-512 VNNI), for processors that have
// it (asked at run time): four unsigned-by-signed products summed into each
// 32-bit lane in one step, exact for every byte.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
// clang ignores GCC's target pragma; its own form gives every function
// (lambdas included) the target attribute.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512vnni,avx512vbmi")
#endif

#include "../lines.h"
#include "qtile.h"
#include "qtile-k.h"
#include "qtile-k512.h"
#include "qtile-z.h"
#include "qtile-row.h"

namespace {

// The K formats' stretch order (qtile-k.h): out byte 4l + j is byte l + 8j.
struct spread_table {
    alignas(32) int8_t idx[32];
    constexpr spread_table() : idx() {
        for (int i = 0; i < 32; i++) idx[i] = (int8_t) (i / 4 + 8 * (i % 4));
    }
};
constexpr spread_table spread_idx;

struct isa_vnni {
    // columns a block is used for while in registers (32 registers: up to six columns' sums and accumulators beside a block (a decoder's five beams in one pass))
    static constexpr int few_cols = 6;
    // K formats against more than few_cols columns: two rows at once (rows_pair)
    static constexpr bool pair_rows = true;
    // q4_K, q5_K, q6_K against a few columns: super-blocks unpacked into
    // 512-bit registers (qtile-k512.h); false where it does not take them
    static constexpr bool few512 = true;
    template <typename Fmt>
    static bool tile_few(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols,
                         float * out, int64_t ldo) {
        if constexpr (Fmt::type == VORN_TYPE_Q4_K || Fmt::type == VORN_TYPE_Q5_K || Fmt::type == VORN_TYPE_Q6_K) {
            return kz_tile<Fmt::type>(nb, x, bx, nrows, ys, ncols, out, ldo);
        } else {
            return false;
        }
    }
    // the 32-value formats against a few columns: forms of their own (tile_few32)
    static constexpr bool few32 = true;
    // q8_0, q4_0, q5_0 and iq4_nl against a few columns: sixteen rows in
    // 512-bit registers (qtile-z.h) over the whole groups of sixteen; *done
    // the rows done
    template <typename Fmt>
    static bool tile_few32(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols,
                           float * out, int64_t ldo, int64_t * done) {
        if constexpr (Fmt::type == VORN_TYPE_Q8_0 || Fmt::type == VORN_TYPE_Q4_0 || Fmt::type == VORN_TYPE_IQ4_NL) {
            if (qr_tile<Fmt::type>(nb, x, bx, nrows, ys, ncols, out, done)) return true;
        }
        if constexpr (Fmt::type == VORN_TYPE_Q8_0 || Fmt::type == VORN_TYPE_Q4_0 || Fmt::type == VORN_TYPE_Q5_0 ||
                      Fmt::type == VORN_TYPE_IQ4_NL) {
            return qz_tile<Fmt::type>(nb, x, bx, nrows, ys, ncols, out, ldo, done);
        } else {
            return false;
        }
    }
    static constexpr bool many32 = false; // many columns: the tiles of qtile.h
    template <typename Fmt>
    static bool tile_many32(int, const char *, size_t, int64_t, const char * const *, int64_t, float *, int64_t) {
        return false;
    }
    template <typename Fmt>
    static void rows_pair(const typename Fmt::block * xa, const typename Fmt::block * xb, int nb, const kt_col * const * cols,
                          int64_t pc, float * out, int64_t ldo);
    // iq4_nl's levels looked up by a byte permute (permute_bytes: bytes of
    // table t at the low five bits of idx)
    static constexpr bool byte_permute = true;
    QT_INLINE static __m256i permute_bytes(__m256i idx, __m256i t) {
        return _mm256_maskz_permutexvar_epi8((__mmask32) ~0u, idx, t);
    }
    QT_INLINE static __m256i spread(__m256i v) {
        return _mm256_maskz_permutexvar_epi8((__mmask32) ~0u, _mm256_load_si256((const __m256i *) spread_idx.idx), v);
    }
    QT_INLINE static __m256i weigh(__m256i acc, __m256i t, __m256i s) {
        return _mm256_dpwssd_epi32(acc, t, s);
    }
    template <bool wide>
    QT_INLINE static __m256i dot4w(__m256i acc, __m256i u, __m256i y) {
        return _mm256_dpbusd_epi32(acc, u, y);
    }
};

// Two rows' super-block, unpacked: the low half of each 512-bit register
// row A's (kt_row), the high half row B's, so that each instruction works
// both rows against a column. With 256-bit registers the pair products
// kept all three vector ports busy; a 512-bit one does twice the work on
// two.
struct kt_row2 {
    __m512i w[8];
    __m512i sc[8];  // q4_K, q5_K: scp[k] (k < 4); q3_K, q6_K: scp6[k]; each row's across its half
    __m512i corr;   // q3_K, q6_K
    __m512  d;
};

// (the masked forms: the unmasked ones leave GCC warning of their undefined filler)
QT_INLINE __m512i kt_halves(__m256i a, __m256i b) {
    return _mm512_maskz_inserti64x4((__mmask8) 0xff, _mm512_castsi256_si512(a), b, 1);
}

template <typename Fmt>
QT_INLINE void kt_pair_of(const kt_row & A, const kt_row & B, kt_row2 & P) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) P.w[k] = kt_halves(A.w[k], B.w[k]);
    if constexpr (Fmt::kind == kt_pairs32) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) P.sc[k] = kt_halves(_mm256_set1_epi32(A.scp[k]), _mm256_set1_epi32(B.scp[k]));
    } else {
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) P.sc[k] = kt_halves(_mm256_set1_epi32(A.scp6[k]), _mm256_set1_epi32(B.scp6[k]));
        P.corr = kt_halves(A.corr, B.corr);
    }
    P.d = _mm512_castsi512_ps(kt_halves(_mm256_castps_si256(_mm256_set1_ps(A.d)), _mm256_castps_si256(_mm256_set1_ps(B.d))));
}

// kt_block_cols for two rows: acc[c] the column's lanes of both rows (row
// A's low), the minimums' sums of q4_K and q5_K in MvA and MvB.
template <typename Fmt, int NC>
QT_INLINE void kt_block_cols2(const kt_row2 & P, const kt_row & A, const kt_row & B, int i, const kt_col * const * cd,
                              __m512 * acc, __m128 * MvA, __m128 * MvB) {
    __m512i lane[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) lane[c] = Fmt::kind == kt_signed16 ? _mm512_sub_epi32(_mm512_setzero_si512(), P.corr) : _mm512_setzero_si512();
    auto act = [&](int c, int k) __attribute__((always_inline)) {
        return _mm512_maskz_broadcast_i64x4((__mmask8) 0xff, _mm256_load_si256(&cd[c][i].a[k]));
    };
    if constexpr (Fmt::kind == kt_signed16) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                lane[c] = _mm512_dpwssd_epi32(lane[c], _mm512_maddubs_epi16(act(c, k), P.w[k]), P.sc[k]);
            }
        }
    } else {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
#pragma GCC unroll 8
            for (int c = 0; c < NC; c++) {
                const __m512i t = _mm512_add_epi16(_mm512_maddubs_epi16(P.w[2 * k], act(c, 2 * k)),
                                                   _mm512_maddubs_epi16(P.w[2 * k + 1], act(c, 2 * k + 1)));
                lane[c] = _mm512_dpwssd_epi32(lane[c], t, P.sc[k]);
            }
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) {
        // dy * d lane by lane: each row's product as kt_block_cols forms it
        const __m512 f = _mm512_mul_ps(_mm512_set1_ps(cd[c][i].dy), P.d);
        acc[c] = _mm512_fmadd_ps(f, _mm512_maskz_cvtepi32_ps((__mmask16) 0xffff, lane[c]), acc[c]);
    }
    if constexpr (Fmt::kind == kt_pairs32) {
        kt_mins<NC>(A, i, cd, MvA);
        kt_mins<NC>(B, i, cd, MvB);
    }
}

// NC columns through super-blocks [0, nsb) of two rows (the first is
// super-block s0): F2 sixteen floats a column (row A's eight lanes, then
// row B's; from zero at the first span, not read), MA and MB the rows'
// minimums' sums. kt_span_cols for a pair of rows: each lane's steps are
// those of kt_span_cols on its row (the same bits), the two rows' lanes
// side by side in one 512-bit register.
template <typename Fmt, int NC>
inline void kt_span_cols2(const kt_row2 * P, const kt_row * A, const kt_row * B, int nsb, int s0, const kt_col * const * cd,
                          float * F2, float * MA, float * MB) {
    __m512 acc[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) acc[c] = s0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(F2 + 16 * c);
    kt_sums<NC> a, b; // (their minimums only)
    a.load_mins(MA);
    b.load_mins(MB);
    for (int i = 0; i < nsb; i++) kt_block_cols2<Fmt, NC>(P[i], A[i], B[i], s0 + i, cd, acc, a.Mv, b.Mv);
#pragma GCC unroll 8
    for (int c = 0; c < NC; c++) _mm512_storeu_ps(F2 + 16 * c, acc[c]);
    a.store_mins(MA);
    b.store_mins(MB);
}

// Rows xa and xb against pc columns (more than few_cols), as kt_row_many
// works each: out[c * ldo] row A's output for column c, out[c * ldo + 1] row B's.
template <typename Fmt>
void isa_vnni::rows_pair(const typename Fmt::block * xa, const typename Fmt::block * xb, int nb, const kt_col * const * cols,
                         int64_t pc, float * out, int64_t ldo) {
    kt_row A[kt_span], B[kt_span];
    kt_row2 P[kt_span];
    // (F2 is not cleared: the first span's steps start from zero in
    // registers; clearing it took a third of this function's time against
    // rows of four super-blocks)
    alignas(64) float F2[qt_max_cols * 16];
    float MA[qt_max_cols], MB[qt_max_cols];
    for (int64_t c = 0; c < pc; c++) MA[c] = MB[c] = 0.0f;
    for (int s0 = 0; s0 < nb; s0 += kt_span) {
        const int ns = qt_min(kt_span, nb - s0);
        for (int i = 0; i < ns; i++) {
            Fmt::unpack(xa[s0 + i], A[i]);
            Fmt::unpack(xb[s0 + i], B[i]);
            kt_pair_of<Fmt>(A[i], B[i], P[i]);
        }
        int64_t c = 0;
        for (; c + kt_cols <= pc; c += kt_cols) {
            kt_span_cols2<Fmt, kt_cols>(P, A, B, ns, s0, cols + c, F2 + 16 * c, MA + c, MB + c);
        }
        switch (pc - c) {
            case 1: kt_span_cols2<Fmt, 1>(P, A, B, ns, s0, cols + c, F2 + 16 * c, MA + c, MB + c); break;
            case 2: kt_span_cols2<Fmt, 2>(P, A, B, ns, s0, cols + c, F2 + 16 * c, MA + c, MB + c); break;
            case 3: kt_span_cols2<Fmt, 3>(P, A, B, ns, s0, cols + c, F2 + 16 * c, MA + c, MB + c); break;
            default: break;
        }
    }
    // each row's outputs as kt_tile closes them
    kt_close_row(F2, 16, MA, pc, out, ldo);
    kt_close_row(F2 + 8, 16, MB, pc, out + 1, ldo);
}

} // namespace

vorn_form_tile_t vorn_qtile_vnni(enum vorn_type type) {
    switch (type) {
        case VORN_TYPE_Q8_0:   return qt_tile<qt_q8_0, isa_vnni>;
        case VORN_TYPE_Q4_0:   return qt_tile<qt_q4_0, isa_vnni>;
        case VORN_TYPE_Q4_1:   return qt_tile<qt_q4_1, isa_vnni>;
        case VORN_TYPE_Q5_0:   return qt_tile<qt_q5_0, isa_vnni>;
        case VORN_TYPE_Q5_1:   return qt_tile<qt_q5_1, isa_vnni>;
        case VORN_TYPE_IQ4_NL: return qt_tile<qt_iq4_nl, isa_vnni>;
        case VORN_TYPE_IQ4_XS: return qt_tile<qt_iq4_xs, isa_vnni>;
        case VORN_TYPE_Q2_K:   return kt_tile<kt_q2_K<isa_vnni>, isa_vnni>;
        case VORN_TYPE_Q3_K:   return kt_tile<kt_q3_K<isa_vnni>, isa_vnni>;
        case VORN_TYPE_Q4_K:   return kt_tile<kt_q4_K<isa_vnni>, isa_vnni>;
        case VORN_TYPE_Q5_K:   return kt_tile<kt_q5_K<isa_vnni>, isa_vnni>;
        case VORN_TYPE_Q6_K:   return kt_tile<kt_q6_K<isa_vnni>, isa_vnni>;
        default:               return nullptr;
    }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
