// The AVX2 record's quantised dot products: q4_0 with four blocks' integer
// sums at a time and one reduction for all four, the float steps still one
// block after the other in the portable form's order, so the result is its
// bits; every other type the portable form.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../quants-dot.h"
#include "../../cpu-impl.h"
#include "qsum.h"

#include <immintrin.h>
#include <math.h>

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

vorn_form_qdot vorn_qdot_avx2(enum vorn_type type) {
    if (type == VORN_TYPE_Q4_0) {
        return {vorn_vec_dot_q4_0_q8_0_avx2, 1};
    }
    return vorn_qdot_generic(type);
}

#endif
