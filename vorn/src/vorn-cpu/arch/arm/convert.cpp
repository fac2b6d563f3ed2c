// NEON row conversions between single and half precision.

#include "../forms.h"

#if VORN_ISA_ARM_NEON
#include "../../simd.h"

void vorn_cpu_fp32_to_fp16_neon(const float * x, vorn_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(x + i);
        uint16x4_t h = vreinterpret_u16_f16(vcvt_f16_f32(v));
        // The instruction keeps NaN payloads; every NaN here becomes 0x7E00 with its sign.
        const uint16x4_t nan = vmovn_u32(vmvnq_u32(vceqq_f32(v, v)));
        const uint16x4_t sign = vand_u16(vshrn_n_u32(vreinterpretq_u32_f32(v), 16), vdup_n_u16(0x8000));
        h = vbsl_u16(nan, vorr_u16(sign, vdup_n_u16(0x7e00)), h);
        vst1_u16(y + i, h);
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(x[i]);
    }
}

void vorn_cpu_fp16_to_fp32_neon(const vorn_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(y + i, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(x + i))));
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_f16_to_f32(x[i]);
    }
}
#endif
