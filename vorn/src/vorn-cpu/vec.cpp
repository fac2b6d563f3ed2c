// Vector routines: the plain-type dot products, SiLU and SwiGLU rows, the
// centred variance and the two softmax sums.

#include "vec.h"
#include "vec-neon.h"

#include "arch/forms.h"

// ---------------------------------------------------------------- F32 and F16 dot products

// The forms this build selected; their recipes are those of the portable
// forms in arch/generic/dot.cpp.
void vorn_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    vorn_forms().dot_f32(n, s, bs, x, bx, y, by, nrc);
}

void vorn_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    vorn_forms().dot_f16(n, s, bs, x, bx, y, by, nrc);
}

// The tail widens the sum once, accumulates in double and rounds to float only at the end. With np
// = 8 and n = 11 it adds elements 8, 9 and 10.
float vorn_vec_dot_f16_tail(int np, int n, float sum, const vorn_fp16_t * x, const vorn_fp16_t * y) {
    if (np == n) {
        return sum;
    }
    double d = sum;
    for (int i = np; i < n; i++) {
        // Two 11-bit significands give at most 22 bits, which fit a float's 24, so the product is
        // exact and only the additions and the final narrowing can round.
        d += (double) (vorn_cpu_f16_to_f32(x[i]) * vorn_cpu_f16_to_f32(y[i]));
    }
    return (float) d;
}

// ---------------------------------------------------------------- BF16 dot product

// Products in single precision (exact), summed in double in index order.
void vorn_vec_dot_bf16(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const vorn_bf16_t * x = (const vorn_bf16_t *) vx;
    const vorn_bf16_t * y = (const vorn_bf16_t *) vy;
    if (n < 1) {
        *s = 0.0f;
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += (double) (vorn_cpu_bf16_to_f32(x[i]) * vorn_cpu_bf16_to_f32(y[i]));
    }
    *s = (float) sum;
}

// ---------------------------------------------------------------- activations

void vorn_vec_silu_f32(int n, float * y, const float * x) {
    int i = 0;
    // With n = 10 the vector loop covers elements 0 to 7 and the scalar loop 8 and 9. The two use
    // different exponentials, so an element's last bits can depend on its position in the row.
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(y + i, vorn_v_silu(vld1q_f32(x + i)));
    }
    for (; i < n; i++) {
        y[i] = vorn_silu_f32(x[i]);
    }
}

void vorn_vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Both loads come before the store, so y may be exactly x or g.
        vst1q_f32(y + i, vmulq_f32(vld1q_f32(g + i), vorn_v_silu(vld1q_f32(x + i))));
    }
    for (; i < n; i++) {
        y[i] = g[i] * vorn_silu_f32(x[i]);
    }
}

// ---------------------------------------------------------------- variance and softmax sums

double vorn_vec_cvar_f32(int n, float * y, const float * x, float mean) {
    double sum = 0.0;
    int i = 0;
    const float32x4_t vmean = vdupq_n_f32(mean);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t d = vsubq_f32(vld1q_f32(x + i), vmean);
        vst1q_f32(y + i, d);
        const float32x4_t q = vmulq_f32(d, d);
        // The four squares are added pairwise in float and widened once: deviations 1, 2, 3, 4
        // give (1 + 4) + (9 + 16) = 30. Another grouping could round differently.
        sum += (double) ((vgetq_lane_f32(q, 0) + vgetq_lane_f32(q, 1)) + (vgetq_lane_f32(q, 2) + vgetq_lane_f32(q, 3)));
    }
    for (; i < n; i++) {
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double) (d * d);
    }
    // Divides by n, not n - 1; n = 0 yields NaN.
    return sum / n;
}

double vorn_vec_soft_max_f32(int n, float * y, const float * x, float max) {
    return vorn_forms().soft_max(n, y, x, max);
}

double vorn_vec_log_soft_max_f32(int n, float * y, const float * x, float max) {
    // The log of an empty sum is minus infinity, and y is left untouched.
    if (n <= 0) {
        return (double) logf(0.0f);
    }
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        // When max is the row's largest value, no exponent is above zero, so expf cannot overflow.
        // For x = {1, 3} and max = 3, y is {-2, 0}, the sum about 1.135 and the result about
        // 0.127.
        const float v = x[i] - max;
        y[i] = v;
        sum += (double) expf(v);
    }
    return (double) logf((float) sum);
}
