// Vector routines: the plain-type dot products, SiLU and SwiGLU rows, the
// centred variance and the two softmax sums.

#include "vec.h"
#include "vec-neon.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define VORN_VEC_AVX2 1
#endif

// ---------------------------------------------------------------- F32 dot product

// Four accumulators of four lanes over 16 elements per step, reduced as
// (a0 + a2) + (a1 + a3) and then (t0 + t1) + (t2 + t3); the rest in order.
void vorn_vec_dot_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    const int np = n & ~15;
    float sum = 0.0f;
#if defined(VORN_VEC_AVX2)
    if (np > 0) {
        // One 256-bit register holds accumulators 0 and 1, the other 2 and 3.
        __m256 a01 = _mm256_setzero_ps();
        __m256 a23 = _mm256_setzero_ps();
        for (int i = 0; i < np; i += 16) {
            a01 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i),     _mm256_loadu_ps(y + i),     a01);
            a23 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a23);
        }
        const __m256 b = _mm256_add_ps(a01, a23);
        const __m128 t = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
        float l[4];
        _mm_storeu_ps(l, t);
        sum = (l[0] + l[1]) + (l[2] + l[3]);
    }
#else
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
#endif
    for (int i = np; i < n; i++) {
        sum += x[i] * y[i];
    }
    *s = sum;
}

// ---------------------------------------------------------------- F16 dot product

float vorn_vec_dot_f16_tail(int np, int n, float sum, const vorn_fp16_t * x, const vorn_fp16_t * y) {
    if (np == n) {
        return sum;
    }
    double d = sum;
    for (int i = np; i < n; i++) {
        d += (double) (vorn_cpu_f16_to_f32(x[i]) * vorn_cpu_f16_to_f32(y[i]));
    }
    return (float) d;
}

#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)

// Four accumulators of eight half lanes over 32 elements per step; every
// step rounds to half precision, so large partial sums overflow to infinity.
void vorn_vec_dot_f16(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const __fp16 * x = (const __fp16 *) vx;
    const __fp16 * y = (const __fp16 *) vy;
    const int np = n & ~31;
    float sum = 0.0f;
    if (np > 0) {
        float16x8_t a0 = vdupq_n_f16(0), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
            a0 = vfmaq_f16(a0, vld1q_f16(x + i),      vld1q_f16(y + i));
            a1 = vfmaq_f16(a1, vld1q_f16(x + i + 8),  vld1q_f16(y + i + 8));
            a2 = vfmaq_f16(a2, vld1q_f16(x + i + 16), vld1q_f16(y + i + 16));
            a3 = vfmaq_f16(a3, vld1q_f16(x + i + 24), vld1q_f16(y + i + 24));
        }
        const float16x8_t t = vaddq_f16(vaddq_f16(a0, a2), vaddq_f16(a1, a3));
        const float32x4_t u = vaddq_f32(vcvt_f32_f16(vget_low_f16(t)), vcvt_f32_f16(vget_high_f16(t)));
        sum = (vgetq_lane_f32(u, 0) + vgetq_lane_f32(u, 1)) + (vgetq_lane_f32(u, 2) + vgetq_lane_f32(u, 3));
    }
    *s = vorn_vec_dot_f16_tail(np, n, sum, (const vorn_fp16_t *) vx, (const vorn_fp16_t *) vy);
}

#else

// Without half-precision arithmetic the same lanes accumulate in single
// precision: four accumulators of eight widened lanes over 32 elements per
// step, reduced as (a0 + a2) + (a1 + a3), then lanes j and j + 4, then
// (u0 + u1) + (u2 + u3).
void vorn_vec_dot_f16(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const vorn_fp16_t * x = (const vorn_fp16_t *) vx;
    const vorn_fp16_t * y = (const vorn_fp16_t *) vy;
    const int np = n & ~31;
    float sum = 0.0f;
    if (np > 0) {
        float t[8];
#if defined(VORN_VEC_AVX2)
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
#define VORN_LD(p) _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (p)))
            a0 = _mm256_fmadd_ps(VORN_LD(x + i),      VORN_LD(y + i),      a0);
            a1 = _mm256_fmadd_ps(VORN_LD(x + i + 8),  VORN_LD(y + i + 8),  a1);
            a2 = _mm256_fmadd_ps(VORN_LD(x + i + 16), VORN_LD(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(VORN_LD(x + i + 24), VORN_LD(y + i + 24), a3);
#undef VORN_LD
        }
        _mm256_storeu_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
#else
        float a[4][8] = {};
        for (int i = 0; i < np; i += 32) {
            for (int k = 0; k < 4; k++) {
                for (int l = 0; l < 8; l++) {
                    a[k][l] = fmaf(vorn_cpu_f16_to_f32(x[i + 8*k + l]), vorn_cpu_f16_to_f32(y[i + 8*k + l]), a[k][l]);
                }
            }
        }
        for (int l = 0; l < 8; l++) {
            t[l] = (a[0][l] + a[2][l]) + (a[1][l] + a[3][l]);
        }
#endif
        const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
        sum = (u0 + u1) + (u2 + u3);
    }
    *s = vorn_vec_dot_f16_tail(np, n, sum, x, y);
}

#endif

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
        sum += (double) ((vgetq_lane_f32(q, 0) + vgetq_lane_f32(q, 1)) + (vgetq_lane_f32(q, 2) + vgetq_lane_f32(q, 3)));
    }
    for (; i < n; i++) {
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double) (d * d);
    }
    return sum / n;
}

double vorn_vec_soft_max_f32(int n, float * y, const float * x, float max) {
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

double vorn_vec_log_soft_max_f32(int n, float * y, const float * x, float max) {
    if (n <= 0) {
        return (double) logf(0.0f);
    }
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        const float v = x[i] - max;
        y[i] = v;
        sum += (double) expf(v);
    }
    return (double) logf((float) sum);
}
