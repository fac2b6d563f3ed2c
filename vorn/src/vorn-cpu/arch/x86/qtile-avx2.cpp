// The 32-value quantised formats' tiles (qtile.h) on AVX2: the four-product
// sums by unsigned-by-signed pair products, widened to 32 bits. A pair is
// exact where levels stay below 128 (at most 2 * 127 * 128); wider levels
// (q8_0, iq4_nl) go in as their two nibbles, 16 * high + low. The choice
// between this form and the 8-bit dot-product one is made here, once.
// The wide formats against many columns take float multiply-adds instead
// (qtile-fma.h): two pipes issue those, one the pair products.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "qtile.h"
#include "qtile-k.h"
#include "qtile-row-avx2.h"
#include "qtile-fma.h"
#include "qtile-few-avx2.h"

namespace {

// The K formats' stretch order (qtile-k.h): out byte 4l + j is byte l + 8j.
// Three shuffles: each half's quarters apart, the halves' quarters brought
// together, a 4 x 4 transpose of bytes within each half.
// For the pairs of runs (spread_pairs): the same first two, then byte
// 2e + j of a half (e = 0..7, j = 0, 1) value 16 (e / 4) + 8j + e % 4 of
// the half's (4 more in the high half), whose bytes the first two leave in
// the order 0-3, 8-11, 16-19, 24-27.
struct spread_tables {
    alignas(32) int8_t first[32], last[32], pairs[32];
    constexpr spread_tables() : first(), last(), pairs() {
        const int q[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
        for (int i = 0; i < 32; i++) {
            first[i] = (int8_t) q[i % 16];
            last[i] = (int8_t) (4 * (i % 4) + (i % 16) / 4);
            const int e = (i % 16) / 2, v = 16 * (e / 4) + 8 * (i % 2) + e % 4;
            pairs[i] = (int8_t) (8 * (v / 16) + 4 * (v % 16 / 8) + v % 4);
        }
    }
};
constexpr spread_tables spread_idx;

struct isa_avx2 {
    // columns a block is used for while in registers (sixteen registers: four columns' sums and accumulators beside a block)
    static constexpr int few_cols = 4;
    static constexpr bool pair_rows = false; // K formats: no 512-bit registers for two rows
    static constexpr bool few512 = false;    // K formats: no 512-bit form for a few columns
    // q8_0, q4_0 and iq4_nl against one column: eight rows of whole blocks (qtile-row-avx2.h);
    // one to five columns: each block's products made for all of them at
    // once (qtile-few-avx2.h); *done the rows done
    static constexpr bool few32 = true;
    template <typename Fmt>
    static bool tile_few32(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols,
                           float * out, int64_t ldo, int64_t * done) {
        if constexpr (Fmt::type == VORN_TYPE_Q8_0 || Fmt::type == VORN_TYPE_Q4_0 || Fmt::type == VORN_TYPE_IQ4_NL) {
            if (q1_tile<Fmt>(nb, x, bx, nrows, ys, ncols, out, done)) return true;
        }
        if constexpr (qv_has<Fmt>::value) {
            return qv_tile<Fmt>(nb, x, bx, nrows, ys, ncols, out, ldo, done);
        } else {
            return false;
        }
    }
    // many columns: the blocks' sums by float multiply-adds (qtile-fma.h)
    static constexpr bool many32 = true;
    template <typename Fmt>
    static bool tile_many32(int nb, const char * x, size_t bx, int64_t nrows, const char * const * ys, int64_t ncols,
                            float * out, int64_t ldo) {
        if constexpr (Fmt::wide) {
            qf_tile<Fmt, isa_avx2>(nb, x, bx, nrows, ys, ncols, out, ldo);
            return true;
        } else {
            return false;
        }
    }
    static constexpr bool byte_permute = false; // iq4_nl: levels by a shuffle of masked nibbles
    QT_INLINE static __m256i spread(__m256i v) {
        v = _mm256_shuffle_epi8(v, _mm256_load_si256((const __m256i *) spread_idx.first));
        v = _mm256_permute4x64_epi64(v, 0xD8);
        return _mm256_shuffle_epi8(v, _mm256_load_si256((const __m256i *) spread_idx.last));
    }
    // q4_K, q5_K: paired by interleaving 16-bit elements (qtile-k.h's
    // kt_pair_spread) rather than by 32-bit shifts, which this core issues
    // from one pipe at half the rate of the pair products
    QT_INLINE static __m256i spread_pairs(__m256i v) {
        v = _mm256_shuffle_epi8(v, _mm256_load_si256((const __m256i *) spread_idx.first));
        v = _mm256_permute4x64_epi64(v, 0xD8);
        return _mm256_shuffle_epi8(v, _mm256_load_si256((const __m256i *) spread_idx.pairs));
    }
    // q4_K, q5_K against one column: the minimums' totals by 128-bit adds (qtile-k.h's kt_mins_one)
    static constexpr bool mins_one = true;
    QT_INLINE static __m256i weigh(__m256i acc, __m256i t, __m256i s) {
        return _mm256_add_epi32(acc, _mm256_madd_epi16(t, s));
    }
    template <bool wide>
    QT_INLINE static __m256i dot4w(__m256i acc, __m256i u, __m256i y) {
        const __m256i ones = _mm256_set1_epi16(1);
        if constexpr (!wide) {
            return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, y), ones));
        } else {
            const __m256i m = _mm256_set1_epi8(15);
            const __m256i lo = _mm256_and_si256(u, m), hi = _mm256_and_si256(_mm256_srli_epi16(u, 4), m);
            const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(lo, y), ones),
                                               _mm256_madd_epi16(_mm256_maddubs_epi16(hi, y), _mm256_set1_epi16(16)));
            return _mm256_add_epi32(acc, p);
        }
    }
};

} // namespace

vorn_form_tile_t vorn_qtile_avx2(enum vorn_type type) {
    switch (type) {
        case VORN_TYPE_Q8_0:   return qt_tile<qt_q8_0, isa_avx2>;
        case VORN_TYPE_Q4_0:   return qt_tile<qt_q4_0, isa_avx2>;
        case VORN_TYPE_Q4_1:   return qt_tile<qt_q4_1, isa_avx2>;
        case VORN_TYPE_Q5_0:   return qt_tile<qt_q5_0, isa_avx2>;
        case VORN_TYPE_Q5_1:   return qt_tile<qt_q5_1, isa_avx2>;
        case VORN_TYPE_IQ4_NL: return qt_tile<qt_iq4_nl, isa_avx2>;
        case VORN_TYPE_IQ4_XS: return qt_tile<qt_iq4_xs, isa_avx2>;
        case VORN_TYPE_Q2_K:   return kt_tile<kt_q2_K<isa_avx2>, isa_avx2>;
        case VORN_TYPE_Q3_K:   return kt_tile<kt_q3_K<isa_avx2>, isa_avx2>;
        case VORN_TYPE_Q4_K:   return kt_tile<kt_q4_K<isa_avx2>, isa_avx2>;
        case VORN_TYPE_Q5_K:   return kt_tile<kt_q5_K<isa_avx2>, isa_avx2>;
        case VORN_TYPE_Q6_K:   return kt_tile<kt_q6_K<isa_avx2>, isa_avx2>;
        default:               return nullptr;
    }
}

bool vorn_x86_vnni_usable(void) {
    __builtin_cpu_init();
    static const bool usable = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl") &&
                               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512vbmi");
    return usable;
}

#endif
