// AVX-512 forms of the softmax row's passes, the AVX-512 record's:
// softmax-lanes.h on sixteen lanes, and five to eight rows with their sums
// side by side in one register.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#include "avx512-begin.h"

#include "lanes-avx512.h"
#include "softmax-lanes.h"

namespace {

using V = lanes_avx512;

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
                const __m512 v = exp_lanes<V>(_mm512_sub_ps(_mm512_loadu_ps(y[r] + i), vmax[r]));
                _mm512_storeu_ps(y[r] + i, v);
                g[r] = V::group_sums4(v);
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
        soft_max_rows<V, 1>(n - i, &row, &row, &max[r], &sums[r]);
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
        case 4: soft_max_rows<V, 4>(n, y, y, max, sums); break;
        case 3: soft_max_rows<V, 3>(n, y, y, max, sums); break;
        case 2: soft_max_rows<V, 2>(n, y, y, max, sums); break;
        default: soft_max_rows<V, 1>(n, y, y, max, sums); break;
    }
}

double vorn_soft_max_avx512(int n, float * y, const float * x, float max) {
    return soft_max<V>(n, y, x, max);
}

float vorn_soft_max_prep_avx512(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope) {
    return soft_max_prep<V>(n, d, x, scale, mask, mask_f16, slope);
}

void vorn_scale_avx512(int64_t n, float * y, const float * x, float s) {
    scale_row<V>(n, y, x, s);
}

#include "avx512-end.h"

#endif
