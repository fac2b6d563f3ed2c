// NEON form of the AdamW step: the portable form's expression on four lanes
// (fused steps where it fuses, IEEE square root and division), the last
// elements through the portable form, so every element gets the same bits.

#include "../forms.h"

#if VORN_ISA_ARM_NEON
#include "../../simd.h"

void vorn_adamw_neon(int64_t n, float * w, const float * g, float * m, float * v, const vorn_adamw_step & c) {
    const float32x4_t omb1 = vdupq_n_f32(c.one_minus_beta1), omb2 = vdupq_n_f32(c.one_minus_beta2);
    const float32x4_t alpha = vdupq_n_f32(c.alpha), neg_beta1h = vdupq_n_f32(-c.beta1h);
    const float32x4_t beta2h = vdupq_n_f32(c.beta2h), eps = vdupq_n_f32(c.eps);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t gi = vld1q_f32(g + i);
        // vfmaq_n_f32(a, b, s) = a + b * s, rounded once
        const float32x4_t mi = vfmaq_n_f32(vmulq_f32(omb1, gi), vld1q_f32(m + i), c.beta1);
        const float32x4_t vi = vfmaq_n_f32(vmulq_f32(omb2, vmulq_f32(gi, gi)), vld1q_f32(v + i), c.beta2);
        vst1q_f32(m + i, mi);
        vst1q_f32(v + i, vi);
        const float32x4_t mh = vmulq_f32(alpha, vmulq_f32(mi, neg_beta1h));
        const float32x4_t vh = vaddq_f32(vsqrtq_f32(vmulq_f32(vi, beta2h)), eps);
        vst1q_f32(w + i, vfmaq_n_f32(vdivq_f32(mh, vh), vld1q_f32(w + i), c.keep));
    }
    vorn_adamw_generic(n - i, w + i, g + i, m + i, v + i, c);
}

#endif
