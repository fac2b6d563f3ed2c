// Half-precision dot product on Arm's half-precision vector arithmetic.

#include "../forms.h"

#if VORN_ISA_ARM_FP16
#include "../../simd.h"
#include "../../vec.h"

// Four accumulators of eight half lanes over 32 elements per step; every
// step rounds to half precision, so large partial sums overflow to infinity.
void vorn_vec_dot_f16_neon(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const __fp16 * x = (const __fp16 *) vx;
    const __fp16 * y = (const __fp16 *) vy;
    const int np = n & ~31;
    float sum = 0.0f;
    if (np > 0) {
        float16x8_t a0 = vdupq_n_f16(0), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
            a0 = vfmaq_f16(a0, vld1q_f16(x + i),      vld1q_f16(y + i));
            a1 = vfmaq_f16(a1, vld1q_f16(x + i + 8),  vld1q_f16(y + i + 8));
            a2 = vfmaq_f16(a2, vld1q_f16(x + i + 16), vld1q_f16(y + i + 16));
            a3 = vfmaq_f16(a3, vld1q_f16(x + i + 24), vld1q_f16(y + i + 24));
        }
        const float16x8_t t = vaddq_f16(vaddq_f16(a0, a2), vaddq_f16(a1, a3));
        const float32x4_t u = vaddq_f32(vcvt_f32_f16(vget_low_f16(t)), vcvt_f32_f16(vget_high_f16(t)));
        sum = (vgetq_lane_f32(u, 0) + vgetq_lane_f32(u, 1)) + (vgetq_lane_f32(u, 2) + vgetq_lane_f32(u, 3));
    }
    *s = vorn_vec_dot_f16_tail(np, n, sum, (const vorn_fp16_t *) vx, (const vorn_fp16_t *) vy);
}
#endif
