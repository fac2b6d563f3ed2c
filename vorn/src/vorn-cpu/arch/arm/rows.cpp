// NEON row groups of the matrix-product driver for F32: four rows share the
// loads of the activation column; each row's sum is the dot product's.

#include "../forms.h"

#if VORN_ISA_ARM_NEON
#include "../../simd.h"
#include "../rows-group.h"

namespace {

// Computes R single-precision dot products against one column y, sixteen elements at a time, into
// s. The rows share each load of y but keep separate accumulators, which are folded to one float a
// row before the leftover elements are added one by one.
template <int R>
void rows_f32(int n, float * s, const float * const * x, const float * y) {
    // Whole blocks of 16 only: n = 37 gives np = 32, and elements 32 to 36 go through the scalar
    // loop.
    const int np = n & ~15;
    float sum[R];
    if (np > 0) {
        float32x4_t a[R][4];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int k = 0; k < 4; k++) {
                a[r][k] = vdupq_n_f32(0.0f);
            }
        }
        for (int i = 0; i < np; i += 16) {
            const float32x4_t y0 = vld1q_f32(y + i), y1 = vld1q_f32(y + i + 4);
            const float32x4_t y2 = vld1q_f32(y + i + 8), y3 = vld1q_f32(y + i + 12);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                // Each accumulator takes every fourth vector, a[r][0] elements 0-3, 16-19 and so
                // on, so the four chains do not wait on each other.
                a[r][0] = vfmaq_f32(a[r][0], vld1q_f32(x[r] + i),      y0);
                a[r][1] = vfmaq_f32(a[r][1], vld1q_f32(x[r] + i + 4),  y1);
                a[r][2] = vfmaq_f32(a[r][2], vld1q_f32(x[r] + i + 8),  y2);
                a[r][3] = vfmaq_f32(a[r][3], vld1q_f32(x[r] + i + 12), y3);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            // The order of this fold is part of the result: adding the accumulators or lanes in
            // another order can round differently.
            const float32x4_t t = vaddq_f32(vaddq_f32(a[r][0], a[r][2]), vaddq_f32(a[r][1], a[r][3]));
            sum[r] = (vgetq_lane_f32(t, 0) + vgetq_lane_f32(t, 1)) + (vgetq_lane_f32(t, 2) + vgetq_lane_f32(t, 3));
        }
    } else {
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            // Without a whole block there are no accumulators to fold, so the scalar loop starts
            // from zero; n = 0 stores 0.
            sum[r] = 0.0f;
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        for (int i = np; i < n; i++) {
            sum[r] += x[r][i] * y[i];
        }
        s[r] = sum[r];
    }
}

} // namespace

void vorn_mul_mat_rows_f32_neon(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    vorn::arch::rows_in_groups<float, 4, rows_f32<4>, rows_f32<1>>(n, s, nrows, x, bx, y);
}
#endif
