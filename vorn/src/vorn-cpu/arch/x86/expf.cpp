// AVX2 form of the platform's single-precision exponential: the library's
// steps in double precision on four lanes at a time, its fused products
// fused, so every lane gives its bits. Out-of-range lanes (overflow,
// underflow, NaN) take the library's results by blend. The record takes
// it only where a probe shows it agrees with this process's expf
// (vorn_expf_rows_checked).

#include "../forms.h"
#include "expf-data.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>
#include <string.h>

namespace {

namespace d = vorn_expf_data;

// Four lanes: x widened, then the library's double-precision steps.
inline __m128 exp4(__m128 x) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d inv = _mm256_set1_pd(d::inv_ln2_n);
    const __m256d shift = _mm256_set1_pd(d::shift);
    __m256d kd = _mm256_fmadd_pd(inv, xd, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
    // the index is masked to the table: NaN and huge lanes read in bounds too
    const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    __m256i t = _mm256_i64gather_epi64((const long long *) d::table, idx, 8);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(d::c0), r, _mm256_set1_pd(d::c1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(d::c2), r, _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(z, r2, y);
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

inline __m256 exp8(__m256 x) {
    __m256 y = _mm256_set_m128(exp4(_mm256_extractf128_ps(x, 1)), exp4(_mm256_castps256_ps128(x)));
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(d::overflow_above), _CMP_GT_OQ);
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(d::underflow_below), _CMP_LT_OQ);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    y = _mm256_blendv_ps(y, _mm256_set1_ps(INFINITY), over);
    y = _mm256_andnot_ps(under, y);
    // x + x: the library's NaN, quiet with the payload kept
    return _mm256_blendv_ps(y, _mm256_add_ps(x, x), nan);
}

} // namespace

void vorn_expf_rows_avx2(int64_t n, float * y, const float * x) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
    }
    if (i < n) {
        float buf[8] = {};
        memcpy(buf, x + i, (size_t) (n - i) * sizeof(float));
        _mm256_storeu_ps(buf, exp8(_mm256_loadu_ps(buf)));
        memcpy(y + i, buf, (size_t) (n - i) * sizeof(float));
    }
}

#endif
