// The portable forms of the softmax row's passes: scale, mask and maximum;
// the exponentials and their sum, four lanes at a time through the NEON
// forms (native on Arm); the final scale.

#include "../forms.h"
#include "../../vec-neon.h"
#include "../../row-max.h"
#include "platform/vdsp.h"

#include <math.h>

// Subtracting max before the exponential puts the largest exponent at 0 when max is the row's true
// maximum, so no term exceeds about 1 and none overflows. The result in y is not yet normalised:
// the returned sum is what it must be divided by.
double vorn_soft_max_generic(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    const float32x4_t vmax = vdupq_n_f32(max);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vorn_v_expf(vsubq_f32(vld1q_f32(x + i), vmax));
        vst1q_f32(y + i, v);
        // Each group of four is added in float, pairs first, and only the group's total is widened
        // to double.
        sum += (double) ((vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) + (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3)));
    }
    // With n = 10 the vector loop covers 0 to 7 and this one takes 8 and 9.
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

float vorn_soft_max_prep_generic(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope) {
    vorn_vdsp_vsmul(x, 1, &scale, d, 1, (vorn_vdsp_length) n);
    if (mask != nullptr) {
        if (mask_f16) {
            const vorn_fp16_t * m = (const vorn_fp16_t *) mask;
            for (int64_t i = 0; i < n; i++) {
                // Reads the scaled value already in d, so the scaling must come first.
                d[i] = fmaf(slope, vorn_cpu_f16_to_f32(m[i]), d[i]);
            }
        } else {
            const float * m = (const float *) mask;
            for (int64_t i = 0; i < n; i++) {
                d[i] = fmaf(slope, m[i], d[i]);
            }
        }
    }
    return row_max(d, n);
}

// Works in place, each row being both input and output; the last two parameters are ignored.
void vorn_soft_max_rows_generic(int k, int n, float * const * y, const float * max, double * sums, const float * const *, int) {
    for (int r = 0; r < k; r++) {
        sums[r] = vorn_soft_max_generic(n, y[r], y[r], max[r]);
    }
}

void vorn_scale_generic(int64_t n, float * y, const float * x, float s) {
    vorn_vdsp_vsmul(x, 1, &s, y, 1, (vorn_vdsp_length) n);
}
