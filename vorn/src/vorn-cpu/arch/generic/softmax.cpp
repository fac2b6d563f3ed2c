// The portable form of the softmax row's exponentials and their sum, four
// lanes at a time through the NEON forms (native on Arm).

#include "../forms.h"
#include "../../vec-neon.h"

#include <math.h>

double vorn_soft_max_generic(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    const float32x4_t vmax = vdupq_n_f32(max);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vorn_v_expf(vsubq_f32(vld1q_f32(x + i), vmax));
        vst1q_f32(y + i, v);
        sum += (double) ((vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) + (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3)));
    }
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}
