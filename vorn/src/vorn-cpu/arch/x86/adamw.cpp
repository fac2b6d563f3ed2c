// AVX2 form of the AdamW step: the portable form's expression on eight lanes
// (fused steps where it fuses, IEEE square root and division), the last
// elements through the portable form, so every element gets the same bits.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

void vorn_adamw_avx2(int64_t n, float * w, const float * g, float * m, float * v, const vorn_adamw_step & c) {
    const __m256 beta1 = _mm256_set1_ps(c.beta1), beta2 = _mm256_set1_ps(c.beta2);
    const __m256 omb1 = _mm256_set1_ps(c.one_minus_beta1), omb2 = _mm256_set1_ps(c.one_minus_beta2);
    const __m256 alpha = _mm256_set1_ps(c.alpha), neg_beta1h = _mm256_set1_ps(-c.beta1h);
    const __m256 beta2h = _mm256_set1_ps(c.beta2h), eps = _mm256_set1_ps(c.eps), keep = _mm256_set1_ps(c.keep);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 gi = _mm256_loadu_ps(g + i);
        const __m256 mi = _mm256_fmadd_ps(_mm256_loadu_ps(m + i), beta1, _mm256_mul_ps(omb1, gi));
        const __m256 vi = _mm256_fmadd_ps(_mm256_loadu_ps(v + i), beta2, _mm256_mul_ps(omb2, _mm256_mul_ps(gi, gi)));
        _mm256_storeu_ps(m + i, mi);
        _mm256_storeu_ps(v + i, vi);
        const __m256 mh = _mm256_mul_ps(alpha, _mm256_mul_ps(mi, neg_beta1h));
        const __m256 vh = _mm256_add_ps(_mm256_sqrt_ps(_mm256_mul_ps(vi, beta2h)), eps);
        _mm256_storeu_ps(w + i, _mm256_fmadd_ps(_mm256_loadu_ps(w + i), keep, _mm256_div_ps(mh, vh)));
    }
    vorn_adamw_generic(n - i, w + i, g + i, m + i, v + i, c);
}

#endif
