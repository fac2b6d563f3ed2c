// AVX-512 forms of the softmax row's passes, the AVX-512 record's (run
// where the processor has it). Each lane of the exponential runs the portable
// form's steps (the out-of-range handling is lane by lane, so which lanes
// share a register changes nothing), and each group of four is summed as
// (y0 + y1) + (y2 + y3) and added to the row's double sum in order: the
// results are the portable form's bit for bit.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>

#include "avx512-begin.h"

namespace {

// Masked forms with every lane set stand for the plain intrinsics, whose
// headers trip the compiler's uninitialised-value warning.
constexpr __mmask16 ALL = 0xffff;

inline __m512 bits(uint32_t u) { return _mm512_castsi512_ps(_mm512_set1_epi32((int) u)); }

inline __m512 abs16(__m512 v) { return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff))); }

inline __m512 exp16(__m512 v) {
    const __m512 shift = bits(0x4b400000u);
    const __m512 z = _mm512_fmadd_ps(v, bits(0x3fb8aa3bu), shift);
    const __m512 k = _mm512_sub_ps(z, shift);
    __m512 r = _mm512_fmadd_ps(k, bits(0xbf317200u), v);
    r = _mm512_fmadd_ps(k, bits(0xb5bfbe8eu), r);
    const __m512i e = _mm512_maskz_slli_epi32(ALL, _mm512_castps_si512(z), 23);
    const __m512 scale = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_set1_epi32(0x3f800000)));

    const __m512 u = _mm512_mul_ps(r, r);
    const __m512 p = _mm512_mul_ps(bits(0x3f7ffff6u), r);
    __m512 q = _mm512_fmadd_ps(bits(0x3e2aaf33u), r, bits(0x3efffedbu));
    const __m512 w = _mm512_fmadd_ps(bits(0x3c072010u), r, bits(0x3d2b9f17u));
    q = _mm512_fmadd_ps(u, w, q);
    const __m512 j = _mm512_fmadd_ps(u, q, p);

    const __m512 in_range = _mm512_fmadd_ps(scale, j, scale);
    const __m512 ak = abs16(k);
    const __mmask16 out_of_range = _mm512_cmp_ps_mask(ak, _mm512_set1_ps(126.0f), _CMP_GT_OQ);
    if (out_of_range == 0) {
        return in_range;
    }
    const __mmask16 nonpositive = _mm512_cmp_ps_mask(k, _mm512_setzero_ps(), _CMP_LE_OQ);
    const __m512i d = _mm512_maskz_mov_epi32(nonpositive, _mm512_set1_epi32((int) 0x82000000u));
    const __m512 s1 = _mm512_castsi512_ps(_mm512_add_epi32(d, _mm512_set1_epi32(0x7f000000)));
    const __m512 s2 = _mm512_castsi512_ps(_mm512_sub_epi32(e, d));
    const __mmask16 far = _mm512_cmp_ps_mask(ak, _mm512_set1_ps(192.0f), _CMP_GT_OQ);
    const __m512 near = _mm512_mul_ps(_mm512_fmadd_ps(s2, j, s2), s1);
    __m512 out = _mm512_mask_mov_ps(in_range, out_of_range, near);
    return _mm512_mask_mov_ps(out, far, _mm512_mul_ps(s1, s1));
}

// The four group sums (v0 + v1) + (v2 + v3), ... of sixteen lanes, in
// lanes 0-3 of a register, still single precision.
inline __m128 group_sums4(__m512 v) {
    const __m512 t = _mm512_add_ps(v, _mm512_maskz_permute_ps(ALL, v, 0xb1));  // lanes 2j: v2j + v2j+1
    const __m512 u = _mm512_add_ps(t, _mm512_maskz_permute_ps(ALL, t, 0x4e));  // lanes 4j: the group's sum
    const __m512 g = _mm512_maskz_permutexvar_ps(ALL, _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), u);
    return _mm512_maskz_extractf32x4_ps((__mmask8) 0xf, g, 0);
}

// Those sums widened to double (exactly), in lane order.
inline __m256d group_sums(__m512 v) {
    return _mm256_cvtps_pd(group_sums4(v));
}

inline void add_in_order(double & sum, __m256d g, int groups) {
    double l[4];
    _mm256_storeu_pd(l, g);
    for (int j = 0; j < groups; j++) {
        sum += l[j];
    }
}

// K rows in step, each with its own sum: the chains of double additions of
// different rows overlap. Each row's chain continues from sums[r].
// Reads x[r], writes y[r] (the same row or another).
template <int K>
void soft_max_rows(int n, float * const * ys, const float * const * xs, const float * max, double * sums) {
    float * y[K];
    const float * x[K];
    __m512 vmax[K];
    double sum[K];
    for (int r = 0; r < K; r++) {
        y[r] = ys[r];
        x[r] = xs[r];
        vmax[r] = _mm512_set1_ps(max[r]);
        sum[r] = sums[r];
    }
    int i = 0;
    for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            const __m512 v = exp16(_mm512_sub_ps(_mm512_loadu_ps(x[r] + i), vmax[r]));
            _mm512_storeu_ps(y[r] + i, v);
            const __m256d g = group_sums(v);
            // four dependent additions, kept as scalars so that the
            // compiler does not reorder them
            const __m128d lo = _mm256_castpd256_pd128(g), hi = _mm256_extractf128_pd(g, 1);
            sum[r] += _mm_cvtsd_f64(lo);
            sum[r] += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
            sum[r] += _mm_cvtsd_f64(hi);
            sum[r] += _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
        }
    }
    // The whole groups of four left, through a masked register (the other
    // lanes' exponentials are computed and dropped), then expf one by one.
    const int groups = (n - i) / 4;
    for (int r = 0; r < K; r++) {
        int j = i;
        if (groups > 0) {
            const __mmask16 m = (__mmask16) ((1u << (4 * groups)) - 1);
            const __m512 v = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x[r] + j), vmax[r]));
            _mm512_mask_storeu_ps(y[r] + j, m, v);
            add_in_order(sum[r], group_sums(v), groups);
            j += 4 * groups;
        }
        for (; j < n; j++) {
            const float v = expf(x[r][j] - max[r]);
            y[r][j] = v;
            sum[r] += (double) v;
        }
        sums[r] = sum[r];
    }
}

// K of 5 to 8 rows in place, their sums in the lanes of one register of
// doubles (lane r row r's), so that the K chains cost one chain of vector
// additions: per sixteen elements the rows' group sums are transposed to
// one register per group and added in group order, the order of each row's
// own chain.
template <int K>
void soft_max_rows_lanes(int n, float * const * ys, const float * max, double * sums, const float * const * ahead, int n_ahead) {
    float * y[8];
    __m512 vmax[8];
    for (int r = 0; r < K; r++) {
        y[r] = ys[r];
        vmax[r] = _mm512_set1_ps(max[r]);
    }
    __m512d sum = _mm512_setzero_pd();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        // the next rows at this pace: one line of each per step
        for (int a = 0; a < n_ahead; a++) {
            if (ahead[a] != nullptr) {
                _mm_prefetch((const char *) (ahead[a] + i), _MM_HINT_T0);
            }
        }
        __m128 g[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            if (r < K) {
                const __m512 v = exp16(_mm512_sub_ps(_mm512_loadu_ps(y[r] + i), vmax[r]));
                _mm512_storeu_ps(y[r] + i, v);
                g[r] = group_sums4(v);
            } else {
                g[r] = _mm_setzero_ps();
            }
        }
        // rows 0-3 and 4-7 transposed: g[j] then g[4 + j] hold group j
        _MM_TRANSPOSE4_PS(g[0], g[1], g[2], g[3]);
        _MM_TRANSPOSE4_PS(g[4], g[5], g[6], g[7]);
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            const __m256 both = _mm256_insertf128_ps(_mm256_castps128_ps256(g[j]), g[4 + j], 1);
            sum = _mm512_add_pd(sum, _mm512_maskz_cvtps_pd((__mmask8) 0xff, both));
        }
    }
    double part[8];
    _mm512_storeu_pd(part, sum);
    // The rest row by row, each continuing its chain.
    for (int r = 0; r < K; r++) {
        float * row = y[r] + i;
        sums[r] = part[r];
        soft_max_rows<1>(n - i, &row, &row, &max[r], &sums[r]);
    }
}

} // namespace

void vorn_soft_max_rows_avx512(int k, int n, float * const * y, const float * max, double * sums, const float * const * ahead,
                               int n_ahead) {
    for (int r = 0; r < k; r++) {
        sums[r] = 0.0;
    }
    switch (k) {
        case 8: soft_max_rows_lanes<8>(n, y, max, sums, ahead, n_ahead); break;
        case 7: soft_max_rows_lanes<7>(n, y, max, sums, ahead, n_ahead); break;
        case 6: soft_max_rows_lanes<6>(n, y, max, sums, ahead, n_ahead); break;
        case 5: soft_max_rows_lanes<5>(n, y, max, sums, ahead, n_ahead); break;
        case 4: soft_max_rows<4>(n, y, y, max, sums); break;
        case 3: soft_max_rows<3>(n, y, y, max, sums); break;
        case 2: soft_max_rows<2>(n, y, y, max, sums); break;
        default: soft_max_rows<1>(n, y, y, max, sums); break;
    }
}

double vorn_soft_max_avx512(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    soft_max_rows<1>(n, &y, &x, &max, &sum);
    return sum;
}

float vorn_soft_max_prep_avx512(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope) {
    const __m512 vs = _mm512_set1_ps(scale), vslope = _mm512_set1_ps(slope);
    const float * mf = (const float *) mask;
    const vorn_fp16_t * mh = (const vorn_fp16_t *) mask;
    __m512 mx = _mm512_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 v = _mm512_mul_ps(_mm512_loadu_ps(x + i), vs);
        if (mask != nullptr) {
            const __m512 m = mask_f16 ? _mm512_maskz_cvtph_ps(ALL, _mm256_loadu_si256((const __m256i *) (mh + i))) : _mm512_loadu_ps(mf + i);
            v = _mm512_fmadd_ps(vslope, m, v);
        }
        _mm512_storeu_ps(d + i, v);
        // v where v > mx, else mx: NaNs are passed over
        mx = _mm512_maskz_max_ps(ALL, v, mx);
    }
    float l[16];
    _mm512_storeu_ps(l, mx);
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

void vorn_scale_avx512(int64_t n, float * y, const float * x, float s) {
    const __m512 vs = _mm512_set1_ps(s);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), vs));
    }
    for (; i < n; i++) {
        y[i] = x[i] * s;
    }
}

#include "avx512-end.h"

#endif
