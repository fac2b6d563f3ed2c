// Portable forms of the fused attention's inner steps: the half-precision
// accumulator's runs, reproduced exactly in single precision, and the
// product of the tiled path.

#include "../forms.h"
#include "../../kernels/flash-attn-half.h"

void vorn_half_fma_generic(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n) {
    const float wf = vorn_cpu_f16_to_f32(w);
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn::ops::half_round_sum(vorn_cpu_f16_to_f32(x[i]) * wf, vorn_cpu_f16_to_f32(y[i]));
    }
}

// The product of two halves is exact in single precision, so one rounding
// remains; eight at a time through the row conversions.
void vorn_half_scale_generic(vorn_fp16_t * y, vorn_fp16_t s, int64_t n) {
    const float sf = vorn_cpu_f16_to_f32(s);
    float tmp[8];
    for (int64_t i = 0; i < n; i += 8) {
        vorn_cpu_fp16_to_fp32(y + i, tmp, 8);
        for (int k = 0; k < 8; k++) {
            tmp[k] *= sf;
        }
        vorn_cpu_fp32_to_fp16(tmp, y + i, 8);
    }
}

void vorn_acc_steps_generic(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk) {
    for (int64_t k = 0; k < nk; k++) {
        const vorn_half_step & st = steps[k];
        if (st.rescale) {
            for (int64_t d = 0; d < n; d++) acc[d] = acc[d] * st.scale;
        }
        for (int64_t d = 0; d < n; d++) acc[d] = fmaf(st.w, vorn_cpu_f16_to_f32(st.x[d]), acc[d]);
    }
}

void vorn_acc_steps_rows_generic(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk) {
    for (int r = 0; r < k; r++) {
        vorn_acc_steps_generic(acc[r], n, steps[r], nk[r]);
    }
}

void vorn_acc_rows_plain_generic(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                                 const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums) {
    for (int r = 0; r < k; r++) {
        const uint8_t * rise = rises ? rises[r] : nullptr;
        for (int64_t j = 0; j < nk; j++) {
            const vorn_fp16_t * xj = (const vorn_fp16_t *) (x[r] + (size_t) j * stride);
            float wj = w[r][j];
            if (sums) {
                *sums[r] = vorn_running_sum_step(*sums[r], wj, rise && rise[j]);
            }
            if (rise && rise[j]) {
                for (int64_t d = 0; d < n; d++) acc[r][d] = acc[r][d] * wj;
                wj = 1.0f;
            }
            for (int64_t d = 0; d < n; d++) acc[r][d] = fmaf(wj, vorn_cpu_f16_to_f32(xj[d]), acc[r][d]);
        }
    }
}

void vorn_attn_gemm_generic(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                            int64_t rows, int64_t n, int64_t kd, bool accumulate) {
    const int64_t nc = n & ~(int64_t) 3;
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = 0; c < nc; c++) {
            float x = accumulate ? C[r * ldc + c] : 0.0f;
            for (int64_t k = 0; k < kd; k++) {
                x = fmaf(A[r * lda + k], B[k * ldb + c], x);
            }
            C[r * ldc + c] = x;
        }
    }
}
