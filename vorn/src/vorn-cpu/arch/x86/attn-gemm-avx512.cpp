// The tiled attention's product in 512-bit registers, chosen at run time on
// processors that have them. Every element is the AVX2 form's (and the
// portable form's) chain of fused steps over the inner dimension in order,
// so the bits do not change; a register only holds sixteen of those chains
// side by side instead of eight, and a 4 x 64 block keeps sixteen of them
// in flight, enough to hide the fused step's latency.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#include "avx512-begin.h"

namespace {

// Rows r..r+3 by V registers of columns from c, summed over all kd steps.
template <int V>
inline void block4(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb, int64_t c,
                   int64_t kd, bool accumulate) {
    __m512 x[4][V];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) {
            x[i][v] = accumulate ? _mm512_loadu_ps(C + i * ldc + c + 16 * v) : _mm512_setzero_ps();
        }
    }
    const float * b = B + c;
    for (int64_t k = 0; k < kd; k++, b += ldb) {
        __m512 bv[V];
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) bv[v] = _mm512_loadu_ps(b + 16 * v);
        #pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            const __m512 av = _mm512_set1_ps(A[i * lda + k]);
            #pragma GCC unroll 4
            for (int v = 0; v < V; v++) x[i][v] = _mm512_fmadd_ps(av, bv[v], x[i][v]);
        }
    }
    #pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) _mm512_storeu_ps(C + i * ldc + c + 16 * v, x[i][v]);
    }
}

} // namespace

void vorn_attn_gemm_avx512(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                           int64_t rows, int64_t n, int64_t kd, bool accumulate) {
    const int64_t n16 = n & ~(int64_t) 15;
    for (int64_t r = 0; r < rows; r += 4) {
        float * c0 = C + r * ldc;
        const float * a0 = A + r * lda;
        int64_t c = 0;
        for (; c + 64 <= n16; c += 64) block4<4>(c0, ldc, a0, lda, B, ldb, c, kd, accumulate);
        for (; c < n16; c += 16) block4<1>(c0, ldc, a0, lda, B, ldb, c, kd, accumulate);
    }
    // the last columns (fewer than sixteen) in the AVX2 form's blocks of four
    if (n16 < n) {
        vorn_attn_gemm_avx2(C + n16, ldc, A, lda, B + n16, ldb, rows, n - n16, kd, accumulate);
    }
}

#include "avx512-end.h"

#endif
