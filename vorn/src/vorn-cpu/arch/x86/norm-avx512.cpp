// AVX-512 forms of the normalisations, chosen at run time on processors
// that have them: layer normalisation's last pass, and RMS normalisation's
// double sums of squares.
//
// The sums of squares: chosen at run
// time on processors that have it. Each row's sum is a chain of additions in
// element order, so the work is spread across rows instead: eight rows share
// one register of doubles, lane r holding row r's sum, and several such
// registers run side by side so that no addition waits on the one before.
// Every lane sees the portable form's additions in its order: the sums are
// its bits.

#include "../forms.h"
#include "sum-sq-rest.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace {

// A masked form with every lane set stands for the plain intrinsic, whose
// header trips the compiler's uninitialised-value warning.
constexpr __mmask8 ALL = 0xff;

// An 8 x 8 block: row r's elements i..i+7 in a[r] become element i+j of every
// row in a[j], lane r.
inline void transpose8(__m256 a[8]) {
    __m256 t[8], u[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r += 2) {
        t[r] = _mm256_unpacklo_ps(a[r], a[r + 1]);
        t[r + 1] = _mm256_unpackhi_ps(a[r], a[r + 1]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < 8; r += 4) {
        u[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
        u[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xee);
        u[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
        u[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xee);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 4; j++) {
        a[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
        a[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
    }
}

// G groups of eight rows; each group's eight chains in the lanes of one
// register, every square formed in single precision, widened and added in
// element order.
template <int G>
void rows_sum_sq(const float * const * xs, int64_t n, double * out) {
    const float * x[8 * G];
    __m512d s[G];
    for (int r = 0; r < 8 * G; r++) {
        x[r] = xs[r];
    }
    for (int g = 0; g < G; g++) {
        s[g] = _mm512_setzero_pd();
    }
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 a[G][8];
#pragma GCC unroll 4
        for (int g = 0; g < G; g++) {
#pragma GCC unroll 8
            for (int r = 0; r < 8; r++) {
                const __m256 v = _mm256_loadu_ps(x[8 * g + r] + i);
                a[g][r] = _mm256_mul_ps(v, v);
            }
            transpose8(a[g]);
        }
        // the groups' additions interleaved: independent chains
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
#pragma GCC unroll 4
            for (int g = 0; g < G; g++) {
                s[g] = _mm512_add_pd(s[g], _mm512_maskz_cvtps_pd(ALL, a[g][j]));
            }
        }
    }
    for (int g = 0; g < G; g++) {
        _mm512_storeu_pd(out + 8 * g, s[g]);
    }
    vorn_sum_sq_rest(8 * G, i, n, x, out);
}

} // namespace

void vorn_rows_sum_sq_avx512(int k, int64_t n, const float * const * x, double * out) {
    int r = 0;
    for (; k - r >= 16; r += 16) {
        rows_sum_sq<2>(x + r, n, out + r);
    }
    if (k - r >= 8) {
        rows_sum_sq<1>(x + r, n, out + r);
        r += 8;
    }
    if (r < k) {
        vorn_rows_sum_sq_avx2(k - r, n, x + r, out + r);
    }
}

// Layer normalisation's last pass, sixteen lanes a step.
void vorn_shift_scale_avx512(int64_t n, float * y, const float * x, float b, float s) {
    const __m512 vb = _mm512_set1_ps(b), vs = _mm512_set1_ps(s);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_add_ps(_mm512_loadu_ps(x + i), vb), vs));
    }
    for (; i < n; i++) {
        const float v = x[i] + b;
        y[i] = v * s;
    }
}

#pragma GCC pop_options

// The AVX-512 forms where the processor has them, else the AVX2 ones.
void vorn_rows_sum_sq_x86(int k, int64_t n, const float * const * x, double * out) {
    static const bool wide = vorn_x86_avx512_usable();
    (wide ? vorn_rows_sum_sq_avx512 : vorn_rows_sum_sq_avx2)(k, n, x, out);
}

void vorn_shift_scale_x86(int64_t n, float * y, const float * x, float b, float s) {
    static const bool wide = vorn_x86_avx512_usable();
    (wide ? vorn_shift_scale_avx512 : vorn_shift_scale_avx2)(n, y, x, b, s);
}

#endif
