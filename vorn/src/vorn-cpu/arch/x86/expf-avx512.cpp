// AVX-512 form of the platform's single-precision exponential, for
// processors that have it: the AVX2 form's steps on eight double lanes at a
// time, the table held in four registers and read by permutes. The same
// bits lane by lane.

#include "../forms.h"
#include "expf-data.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "avx512-begin.h"

namespace {

namespace d = vorn_expf_data;

// Masked forms with every lane set stand for the plain intrinsics, whose
// headers trip the compiler's uninitialised-value warning.
constexpr __mmask8 ALL = 0xff;

struct table_regs {
    __m512i q[4];  // entries 0-7, 8-15, 16-23, 24-31
};

inline table_regs load_table() {
    table_regs t;
    for (int i = 0; i < 4; i++) t.q[i] = _mm512_loadu_si512((const void *) (d::table + 8 * i));
    return t;
}

// Eight lanes: x widened, then the library's double-precision steps.
inline __m256 exp8(__m256 x, const table_regs & tab) {
    const __m512d xd = _mm512_maskz_cvtps_pd(ALL, x);
    const __m512d inv = _mm512_set1_pd(d::inv_ln2_n);
    const __m512d shift = _mm512_set1_pd(d::shift);
    __m512d kd = _mm512_fmadd_pd(inv, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
    // the permutes read the low four bits of the index; bit 4 picks the half
    const __m512i lo = _mm512_permutex2var_epi64(tab.q[0], ki, tab.q[1]);
    const __m512i hi = _mm512_permutex2var_epi64(tab.q[2], ki, tab.q[3]);
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    __m512i t = _mm512_mask_blend_epi64(upper, lo, hi);
    t = _mm512_add_epi64(t, _mm512_maskz_slli_epi64(ALL, ki, 47));
    const __m512d s = _mm512_castsi512_pd(t);
    const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(d::c0), r, _mm512_set1_pd(d::c1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(d::c2), r, _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    return _mm512_maskz_cvtpd_ps(ALL, _mm512_mul_pd(y, s));
}

// The library's results for the lanes out of its range, by blend.
inline __m256 special8(__m256 x, __m256 y) {
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(d::overflow_above), _CMP_GT_OQ);
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(d::underflow_below), _CMP_LT_OQ);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    y = _mm256_blendv_ps(y, _mm256_set1_ps(INFINITY), over);
    y = _mm256_andnot_ps(under, y);
    // x + x: the library's NaN, quiet with the payload kept
    return _mm256_blendv_ps(y, _mm256_add_ps(x, x), nan);
}

inline __m256 exp8_all(__m256 x, const table_regs & tab) { return special8(x, exp8(x, tab)); }

} // namespace

void vorn_expf_rows_avx512(int64_t n, float * y, const float * x) {
    const table_regs tab = load_table();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
        _mm256_storeu_ps(y + i, exp8_all(a, tab));
        _mm256_storeu_ps(y + i + 8, exp8_all(b, tab));
    }
    for (; i < n; i += 8) {
        const int64_t m = n - i < 8 ? n - i : 8;
        float buf[8] = {};
        memcpy(buf, x + i, (size_t) m * sizeof(float));
        _mm256_storeu_ps(buf, exp8_all(_mm256_loadu_ps(buf), tab));
        memcpy(y + i, buf, (size_t) m * sizeof(float));
    }
}

#include "avx512-end.h"

#endif
