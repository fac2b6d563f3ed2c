// NEON product of the fused attention's tiled path.

#include "../forms.h"

#if VORN_ISA_ARM_NEON
#include "../../simd.h"

// Computes C = A × B, or C += A × B with accumulate, for a rows × kd matrix A and a kd × n matrix
// B. The strides lda, ldb and ldc count floats. Rows go four at a time and columns in blocks of
// 16, then 4, with no scalar tail, so rows and n both have to be multiples of 4.
void vorn_attn_gemm_neon(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                         int64_t rows, int64_t n, int64_t kd, bool accumulate) {
    for (int64_t r = 0; r < rows; r += 4) {
        const float * a0 = A + (r + 0) * lda;
        const float * a1 = A + (r + 1) * lda;
        const float * a2 = A + (r + 2) * lda;
        const float * a3 = A + (r + 3) * lda;
        float * c0 = C + (r + 0) * ldc;
        float * c1 = C + (r + 1) * ldc;
        float * c2 = C + (r + 2) * ldc;
        float * c3 = C + (r + 3) * ldc;
        int64_t c = 0;
        // 4 rows x 16 columns in sixteen registers
        for (; c + 16 <= n; c += 16) {
            // x[i][j] holds row i, columns c + 4j to c + 4j + 3, and stays in registers over the
            // whole k loop.
            float32x4_t x[4][4];
            float * cr[4] = {c0, c1, c2, c3};
            // Starting from the stored C continues the same chain of fused steps, so a product
            // split along k over several calls rounds as one long call would.
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    x[i][j] = accumulate ? vld1q_f32(cr[i] + c + 4 * j) : vdupq_n_f32(0.0f);
            const float * b = B + c;
            // Each k adds one row of B, scaled by A's element k of the row in question. With kd =
            // 0 the starting values are written back.
            for (int64_t k = 0; k < kd; k++, b += ldb) {
                const float32x4_t b0 = vld1q_f32(b), b1 = vld1q_f32(b + 4), b2 = vld1q_f32(b + 8), b3 = vld1q_f32(b + 12);
                const float av[4] = {a0[k], a1[k], a2[k], a3[k]};
                for (int i = 0; i < 4; i++) {
                    const float32x4_t ai = vdupq_n_f32(av[i]);
                    x[i][0] = vfmaq_f32(x[i][0], b0, ai);
                    x[i][1] = vfmaq_f32(x[i][1], b1, ai);
                    x[i][2] = vfmaq_f32(x[i][2], b2, ai);
                    x[i][3] = vfmaq_f32(x[i][3], b3, ai);
                }
            }
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    vst1q_f32(cr[i] + c + 4 * j, x[i][j]);
        }
        // the rest in blocks of 4 columns, the same chain of fused steps
        for (; c + 4 <= n; c += 4) {
            // The four columns of one block, one register per row.
            float32x4_t x0, x1, x2, x3;
            if (accumulate) {
                x0 = vld1q_f32(c0 + c); x1 = vld1q_f32(c1 + c); x2 = vld1q_f32(c2 + c); x3 = vld1q_f32(c3 + c);
            } else {
                x0 = x1 = x2 = x3 = vdupq_n_f32(0.0f);
            }
            const float * b = B + c;
            for (int64_t k = 0; k < kd; k++, b += ldb) {
                const float32x4_t bv = vld1q_f32(b);
                x0 = vfmaq_f32(x0, bv, vdupq_n_f32(a0[k]));
                x1 = vfmaq_f32(x1, bv, vdupq_n_f32(a1[k]));
                x2 = vfmaq_f32(x2, bv, vdupq_n_f32(a2[k]));
                x3 = vfmaq_f32(x3, bv, vdupq_n_f32(a3[k]));
            }
            vst1q_f32(c0 + c, x0); vst1q_f32(c1 + c, x1); vst1q_f32(c2 + c, x2); vst1q_f32(c3 + c, x3);
        }
    }
}
#endif
