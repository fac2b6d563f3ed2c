// AVX2 dot products of the plain float types: the lanes and accumulators of
// the portable recipes held in 256-bit registers.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "../../vec.h"
#include "widen-avx2.h"
#include <immintrin.h>

// Four accumulators of four lanes over 16 elements per step, reduced as
// (a0 + a2) + (a1 + a3) and then (t0 + t1) + (t2 + t3); the rest in order.
// One 256-bit register holds accumulators 0 and 1, the other 2 and 3.
void vorn_vec_dot_f32_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;
    const int np = n & ~15;
    float sum = 0.0f;
    if (np > 0) {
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
    for (int i = np; i < n; i++) {
        sum += x[i] * y[i];
    }
    *s = sum;
}

// Four accumulators of eight widened lanes over 32 elements per step,
// reduced as (a0 + a2) + (a1 + a3), then lanes j and j + 4, then
// (u0 + u1) + (u2 + u3); the rest in double.
void vorn_vec_dot_f16_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const vorn_fp16_t * x = (const vorn_fp16_t *) vx;
    const vorn_fp16_t * y = (const vorn_fp16_t *) vy;
    const int np = n & ~31;
    float sum = 0.0f;
    if (np > 0) {
        float t[8];
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
#define VORN_LD(p) vorn_widen8_avx2(p)
            a0 = _mm256_fmadd_ps(VORN_LD(x + i),      VORN_LD(y + i),      a0);
            a1 = _mm256_fmadd_ps(VORN_LD(x + i + 8),  VORN_LD(y + i + 8),  a1);
            a2 = _mm256_fmadd_ps(VORN_LD(x + i + 16), VORN_LD(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(VORN_LD(x + i + 24), VORN_LD(y + i + 24), a3);
#undef VORN_LD
        }
        _mm256_storeu_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
        const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
        sum = (u0 + u1) + (u2 + u3);
    }
    *s = vorn_vec_dot_f16_tail(np, n, sum, x, y);
}
#endif
