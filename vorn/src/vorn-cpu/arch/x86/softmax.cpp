// AVX2 forms of the softmax row's passes. The exponentials: the portable
// form's polynomial and range handling on eight lanes at once, and its sum
// of two groups of four per step, so every result is the same bit for bit;
// the scale, mask and maximum pass and the final scale, element by element
// the portable operations.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>

namespace {

inline __m256 bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32((int) u)); }

inline __m256 abs8(__m256 v) { return _mm256_and_ps(v, bits(0x7fffffffu)); }

// e^v: the degree-5 polynomial around the nearest power of two, the
// exponent range handled lane by lane only when some lane leaves it.
inline __m256 exp8(__m256 v) {
    const __m256 shift = bits(0x4b400000u);
    const __m256 z = _mm256_fmadd_ps(v, bits(0x3fb8aa3bu), shift);
    const __m256 k = _mm256_sub_ps(z, shift);
    __m256 r = _mm256_fmadd_ps(k, bits(0xbf317200u), v);
    r = _mm256_fmadd_ps(k, bits(0xb5bfbe8eu), r);
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 scale = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3f800000)));

    const __m256 u = _mm256_mul_ps(r, r);
    const __m256 p = _mm256_mul_ps(bits(0x3f7ffff6u), r);
    __m256 q = _mm256_fmadd_ps(bits(0x3e2aaf33u), r, bits(0x3efffedbu));
    const __m256 w = _mm256_fmadd_ps(bits(0x3c072010u), r, bits(0x3d2b9f17u));
    q = _mm256_fmadd_ps(u, w, q);
    const __m256 j = _mm256_fmadd_ps(u, q, p);

    const __m256 in_range = _mm256_fmadd_ps(scale, j, scale);
    const __m256 out_of_range = _mm256_cmp_ps(abs8(k), _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(out_of_range) == 0) {
        return in_range;
    }
    const __m256i d = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(k, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                       _mm256_set1_epi32((int) 0x82000000u));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(d, _mm256_set1_epi32(0x7f000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, d));
    const __m256 far = _mm256_cmp_ps(abs8(k), _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 near = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    return _mm256_blendv_ps(_mm256_blendv_ps(in_range, near, out_of_range), _mm256_mul_ps(s1, s1), far);
}

} // namespace

namespace {

// The group sums of eight exponentials added to a row's double sum:
// (v0 + v1) + (v2 + v3), then (v4 + v5) + (v6 + v7).
inline void add_groups8(double & sum, __m256 v) {
    __m256 h = _mm256_hadd_ps(v, v);
    h = _mm256_hadd_ps(h, h);
    sum += (double) _mm256_cvtss_f32(h);
    sum += (double) _mm_cvtss_f32(_mm256_extractf128_ps(h, 1));
}

// K rows in step, each with its own sum: the chains of double additions of
// different rows overlap.
template <int K>
void soft_max_rows(int n, float * const * ys, const float * max, double * sums) {
    float * y[K];
    __m256 vmax[K];
    double sum[K];
    for (int r = 0; r < K; r++) {
        y[r] = ys[r];
        vmax[r] = _mm256_set1_ps(max[r]);
        sum[r] = 0.0;
    }
    int i = 0;
    for (; i + 8 <= n; i += 8) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            const __m256 v = exp8(_mm256_sub_ps(_mm256_loadu_ps(y[r] + i), vmax[r]));
            _mm256_storeu_ps(y[r] + i, v);
            add_groups8(sum[r], v);
        }
    }
    for (int r = 0; r < K; r++) {
        int j = i;
        if (j + 4 <= n) {
            // the upper lanes' exponentials are computed and dropped
            const __m256 v = exp8(_mm256_sub_ps(_mm256_zextps128_ps256(_mm_loadu_ps(y[r] + j)), vmax[r]));
            _mm_storeu_ps(y[r] + j, _mm256_castps256_ps128(v));
            __m256 h = _mm256_hadd_ps(v, v);
            h = _mm256_hadd_ps(h, h);
            sum[r] += (double) _mm256_cvtss_f32(h);
            j += 4;
        }
        for (; j < n; j++) {
            const float v = expf(y[r][j] - max[r]);
            y[r][j] = v;
            sum[r] += (double) v;
        }
        sums[r] = sum[r];
    }
}

} // namespace

double vorn_soft_max_avx2(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    const __m256 vmax = _mm256_set1_ps(max);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        _mm256_storeu_ps(y + i, v);
        add_groups8(sum, v);
    }
    if (i + 4 <= n) {
        // the upper lanes' exponentials are computed and dropped
        const __m256 v = exp8(_mm256_sub_ps(_mm256_zextps128_ps256(_mm_loadu_ps(x + i)), vmax));
        _mm_storeu_ps(y + i, _mm256_castps256_ps128(v));
        __m256 h = _mm256_hadd_ps(v, v);
        h = _mm256_hadd_ps(h, h);
        sum += (double) _mm256_cvtss_f32(h);
        i += 4;
    }
    for (; i < n; i++) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

void vorn_soft_max_rows_avx2(int k, int n, float * const * y, const float * max, double * sums, const float * const *, int) {
    for (int r = 0; r < k; r += 4) {
        switch (k - r) {
            case 1: soft_max_rows<1>(n, y + r, max + r, sums + r); break;
            case 2: soft_max_rows<2>(n, y + r, max + r, sums + r); break;
            case 3: soft_max_rows<3>(n, y + r, max + r, sums + r); break;
            default: soft_max_rows<4>(n, y + r, max + r, sums + r); break;
        }
    }
}

float vorn_soft_max_prep_avx2(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope) {
    const __m256 vs = _mm256_set1_ps(scale), vslope = _mm256_set1_ps(slope);
    const float * mf = (const float *) mask;
    const vorn_fp16_t * mh = (const vorn_fp16_t *) mask;
    __m256 mx = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), vs);
        if (mask != nullptr) {
            const __m256 m = mask_f16 ? _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (mh + i))) : _mm256_loadu_ps(mf + i);
            v = _mm256_fmadd_ps(vslope, m, v);
        }
        _mm256_storeu_ps(d + i, v);
        // v where v > mx, else mx: NaNs are passed over
        mx = _mm256_max_ps(v, mx);
    }
    float l[8];
    _mm256_storeu_ps(l, mx);
    float m = -INFINITY;
    for (float v : l) {
        m = v > m ? v : m;
    }
    for (; i < n; i++) {
        float v = x[i] * scale;
        if (mask != nullptr) {
            v = fmaf(slope, mask_f16 ? vorn_cpu_f16_to_f32(mh[i]) : mf[i], v);
        }
        d[i] = v;
        m = v > m ? v : m;
    }
    return m;
}

void vorn_scale_avx2(int64_t n, float * y, const float * x, float s) {
    const __m256 vs = _mm256_set1_ps(s);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), vs));
    }
    for (; i < n; i++) {
        y[i] = x[i] * s;
    }
}

#endif
