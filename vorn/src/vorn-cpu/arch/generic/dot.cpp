// Portable dot products of the plain float types: scalar loops that spell
// out the lanes and accumulators of the vector recipes, so their sums are
// those recipes' to the bit.

#include "../forms.h"
#include "../../vec.h"

// Four accumulators of four lanes over 16 elements per step, reduced as
// (a0 + a2) + (a1 + a3) and then (t0 + t1) + (t2 + t3); the rest in order.
void vorn_vec_dot_f32_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    const int np = n & ~15;
    float sum = 0.0f;
    if (np > 0) {
        float a[4][4] = {};
        for (int i = 0; i < np; i += 16) {
            for (int k = 0; k < 4; k++) {
                for (int l = 0; l < 4; l++) {
                    a[k][l] = fmaf(x[i + 4*k + l], y[i + 4*k + l], a[k][l]);
                }
            }
        }
        float t[4];
        for (int l = 0; l < 4; l++) {
            t[l] = (a[0][l] + a[2][l]) + (a[1][l] + a[3][l]);
        }
        sum = (t[0] + t[1]) + (t[2] + t[3]);
    }
    for (int i = np; i < n; i++) {
        sum += x[i] * y[i];
    }
    *s = sum;
}

// Four accumulators of eight lanes, widened to single precision, over 32
// elements per step, reduced as (a0 + a2) + (a1 + a3), then lanes j and
// j + 4, then (u0 + u1) + (u2 + u3); the rest in double.
void vorn_vec_dot_f16_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const vorn_fp16_t * x = (const vorn_fp16_t *) vx;
    const vorn_fp16_t * y = (const vorn_fp16_t *) vy;
    const int np = n & ~31;
    float sum = 0.0f;
    if (np > 0) {
        float a[4][8] = {};
        for (int i = 0; i < np; i += 32) {
            for (int k = 0; k < 4; k++) {
                for (int l = 0; l < 8; l++) {
                    a[k][l] = fmaf(vorn_cpu_f16_to_f32(x[i + 8*k + l]), vorn_cpu_f16_to_f32(y[i + 8*k + l]), a[k][l]);
                }
            }
        }
        float t[8];
        for (int l = 0; l < 8; l++) {
            t[l] = (a[0][l] + a[2][l]) + (a[1][l] + a[3][l]);
        }
        const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
        sum = (u0 + u1) + (u2 + u3);
    }
    *s = vorn_vec_dot_f16_tail(np, n, sum, x, y);
}
