// The AVX2 record's quantised dot products: the forms over a sum code
// (quants-dot-forms.h) with the x86 sum code (qsum.h), and q4_0 with four
// blocks' integer sums at a time and one reduction for all four, the float
// steps still one block after the other in the portable form's order. Every
// result is the portable form's bits; the types without a form over a sum
// code keep the portable forms.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../quants-dot-forms.h"
#include "qsum.h"

#include <immintrin.h>

void vorn_vec_dot_q4_0_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    int i = 0;
    for (; i + 4 <= nb; i += 4) {
        const __m128i S4 = vorn_qreduce4(vorn_q4lanes(x[i].qs, 8, y[i].qs), vorn_q4lanes(x[i + 1].qs, 8, y[i + 1].qs),
                                         vorn_q4lanes(x[i + 2].qs, 8, y[i + 2].qs), vorn_q4lanes(x[i + 3].qs, 8, y[i + 3].qs));
        alignas(16) float S[4];
        _mm_store_ps(S, _mm_cvtepi32_ps(S4));
        for (int j = 0; j < 4; j++) {
            sumf = fmaf(S[j] * vorn_cpu_f16_to_f32(x[i + j].d), vorn_cpu_f16_to_f32(y[i + j].d), sumf);
        }
    }
    for (; i < nb; i++) {
        const int S = vorn_q4sum32(x[i].qs, 8, y[i].qs);
        sumf = fmaf((float) S * vorn_cpu_f16_to_f32(x[i].d), vorn_cpu_f16_to_f32(y[i].d), sumf);
    }
    s[0] = sumf;
}

namespace {

// A form over the sum code as a record's dot product (one row a call).
template <float (*form)(int, const void *, const void *)>
void qdot_row(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    s[0] = form(n, vx, vy);
}

} // namespace

vorn_form_qdot vorn_qdot_avx2(enum vorn_type type) {
    if (type == VORN_TYPE_Q4_0) {
        return {vorn_vec_dot_q4_0_q8_0_avx2, 1};
    }
    switch (type) {
#define QDOT_AVX2(t, name, form) \
    case VORN_TYPE_##t: return {qdot_row<form<vorn_qsum_avx2>>, 1};
        VORN_QDOT_SUM_FORMS(QDOT_AVX2)
#undef QDOT_AVX2
        default: return vorn_qdot_generic(type);
    }
}

#endif
