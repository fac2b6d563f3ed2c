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

#include "qtile.h"
#include "qtile-k.h"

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
