// The fused attention's half-precision accumulator on Arm's half-precision
// vector arithmetic: one rounding per fused multiply-add or multiply.

#include "../forms.h"

#if VORN_ISA_ARM_FP16
#include "../../simd.h"

// Whole vectors only, with no scalar tail: n has to be a multiple of 8, since n = 12 would also
// read and write elements 12 to 15.
void vorn_half_fma_neon(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n) {
    const float16x8_t vw = vreinterpretq_f16_u16(vdupq_n_u16(w));
    for (int64_t i = 0; i < n; i += 8) {
        const float16x8_t vy = vreinterpretq_f16_u16(vld1q_u16(y + i));
        const float16x8_t vx = vreinterpretq_f16_u16(vld1q_u16(x + i));
        vst1q_u16(y + i, vreinterpretq_u16_f16(vfmaq_f16(vy, vx, vw)));
    }
}

// Scales y in place, stepping by whole vectors as vorn_half_fma_neon does, so the same
// multiple-of-8 rule holds for n.
void vorn_half_scale_neon(vorn_fp16_t * y, vorn_fp16_t s, int64_t n) {
    const float16x8_t vs = vreinterpretq_f16_u16(vdupq_n_u16(s));
    for (int64_t i = 0; i < n; i += 8) {
        const float16x8_t vy = vreinterpretq_f16_u16(vld1q_u16(y + i));
        vst1q_u16(y + i, vreinterpretq_u16_f16(vmulq_f16(vy, vs)));
    }
}
#endif
