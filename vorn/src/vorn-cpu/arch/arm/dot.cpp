// NEON single-precision dot product.

#include "../forms.h"

#if VORN_ISA_ARM_NEON
#include "../../simd.h"

// Four accumulators of four lanes over 16 elements per step, reduced as
// (a0 + a2) + (a1 + a3) and then (t0 + t1) + (t2 + t3); the rest in order.
void vorn_vec_dot_f32_neon(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    const int np = n & ~15;
    float sum = 0.0f;
    if (np > 0) {
        float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 16) {
            a0 = vfmaq_f32(a0, vld1q_f32(x + i),      vld1q_f32(y + i));
            a1 = vfmaq_f32(a1, vld1q_f32(x + i + 4),  vld1q_f32(y + i + 4));
            a2 = vfmaq_f32(a2, vld1q_f32(x + i + 8),  vld1q_f32(y + i + 8));
            a3 = vfmaq_f32(a3, vld1q_f32(x + i + 12), vld1q_f32(y + i + 12));
        }
        const float32x4_t t = vaddq_f32(vaddq_f32(a0, a2), vaddq_f32(a1, a3));
        sum = (vgetq_lane_f32(t, 0) + vgetq_lane_f32(t, 1)) + (vgetq_lane_f32(t, 2) + vgetq_lane_f32(t, 3));
    }
    for (int i = np; i < n; i++) {
        sum += x[i] * y[i];
    }
    *s = sum;
}
#endif
