// Portable row conversions between single and half precision, element by
// element through the scalar rules.

#include "../forms.h"

void vorn_cpu_fp32_to_fp16_generic(const float * x, vorn_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(x[i]);
    }
}

void vorn_cpu_fp16_to_fp32_generic(const vorn_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_cpu_f16_to_f32(x[i]);
    }
}
