// Row groups of the matrix-product driver for F16 on Arm's half-precision
// vector arithmetic: four rows share the loads of the activation column;
// each row's sum is the half-precision dot product's.

#include "../forms.h"

#if VORN_ISA_ARM_FP16
#include "../../simd.h"
#include "../../vec.h"
#include "../rows-group.h"

namespace {

// Computes the dot products of R rows with one shared column y, 32 halves at a time, into s. Each
// row has four half-precision accumulators, so a block of y is loaded once and used by all R rows.
// The accumulators are then folded to one float a row, and the shared tail function finishes the
// elements past the last whole block.
template <int R>
void rows_f16(int n, float * s, const vorn_fp16_t * const * x, const vorn_fp16_t * y) {
    // Rounds n down to whole blocks of 32: n = 70 gives np = 64 and leaves 6 elements to the tail.
    // With n below 32 the vector part is skipped and sum keeps its zeros.
    const int np = n & ~31;
    float sum[R] = {};
    if (np > 0) {
        float16x8_t a[R][4];
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int k = 0; k < 4; k++) {
                a[r][k] = vdupq_n_f16(0);
            }
        }
        const __fp16 * yy = (const __fp16 *) y;
        for (int i = 0; i < np; i += 32) {
            const float16x8_t y0 = vld1q_f16(yy + i), y1 = vld1q_f16(yy + i + 8);
            const float16x8_t y2 = vld1q_f16(yy + i + 16), y3 = vld1q_f16(yy + i + 24);
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                const __fp16 * xr = (const __fp16 *) x[r];
                a[r][0] = vfmaq_f16(a[r][0], vld1q_f16(xr + i),      y0);
                a[r][1] = vfmaq_f16(a[r][1], vld1q_f16(xr + i + 8),  y1);
                a[r][2] = vfmaq_f16(a[r][2], vld1q_f16(xr + i + 16), y2);
                a[r][3] = vfmaq_f16(a[r][3], vld1q_f16(xr + i + 24), y3);
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            // The first two folds stay in half precision and only then are the lanes widened, so
            // regrouping these additions or widening earlier would change the rounding and the
            // result's bits.
            const float16x8_t t = vaddq_f16(vaddq_f16(a[r][0], a[r][2]), vaddq_f16(a[r][1], a[r][3]));
            const float32x4_t u = vaddq_f32(vcvt_f32_f16(vget_low_f16(t)), vcvt_f32_f16(vget_high_f16(t)));
            sum[r] = (vgetq_lane_f32(u, 0) + vgetq_lane_f32(u, 1)) + (vgetq_lane_f32(u, 2) + vgetq_lane_f32(u, 3));
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        s[r] = vorn_vec_dot_f16_tail(np, n, sum[r], x[r], y);
    }
}

} // namespace

void vorn_mul_mat_rows_f16_neon(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    // Both widths come from one template whose arithmetic for a row does not depend on R, so a
    // row's sum is the same in a group of four or alone.
    vorn::arch::rows_in_groups<vorn_fp16_t, 4, rows_f16<4>, rows_f16<1>>(n, s, nrows, x, bx, y);
}
#endif
