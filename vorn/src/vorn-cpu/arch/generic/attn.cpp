// Portable forms of the fused attention's inner steps: the half-precision
// accumulator's runs, reproduced exactly in single precision, the product
// of the tiled path, and its tile of keys step by step.

#include "../forms.h"
#include "../../kernels/flash-attn-half.h"
#include "../../row-max.h"
#include "platform/vdsp.h"

#include <algorithm>
#include <string.h>

// Updates attention accumulators one element at a time and works a whole tile of keys from scores
// to output. The half-precision kernels widen to float and round back on each store, while the
// step kernels keep a float accumulator and rescale it before adding a key. The tile builds scores
// in its scratch, turns them into weights in place and multiplies those by the values onto the
// output, carrying each row's maximum and sum from call to call.
void vorn_half_fma_generic(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n) {
    const float wf = vorn_cpu_f16_to_f32(w);
    for (int64_t i = 0; i < n; i++) {
        // The product of two halves needs at most 22 significant bits, so it is exact in a float
        // and half_round_sum gets both terms unrounded.
        y[i] = vorn::ops::half_round_sum(vorn_cpu_f16_to_f32(x[i]) * wf, vorn_cpu_f16_to_f32(y[i]));
    }
}

// The product of two halves is exact in single precision, so one rounding
// remains; eight at a time through the row conversions.
void vorn_half_scale_generic(vorn_fp16_t * y, vorn_fp16_t s, int64_t n) {
    const float sf = vorn_cpu_f16_to_f32(s);
    float tmp[8];
    // Each pass loads and stores a full eight, so n must be a multiple of 8; n = 12 would also
    // write y[12] to y[15].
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
            // The sum needs the weight before it is replaced by 1 below. With S = 2 and w = 0.5, a
            // rising key gives 2 * 0.5 + 1 = 2, a plain one 2.5.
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
    // Columns past the last multiple of 4 are left untouched in C: n = 10 writes columns 0 to 7.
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

void vorn_attn_tile_generic(const vorn_attn_tile & t) {
    constexpr int64_t KT = vorn_attn_tile_keys;
    const vorn_cpu_forms & f = vorn_forms();
    f.attn_gemm(t.p, KT, t.q, t.ldq, t.k, t.ldk, t.rows, KT, t.dk, false);
    float sc = t.scale;
    vorn_vdsp_vsmul(t.p, 1, &sc, t.p, 1, (vorn_vdsp_length) (t.rows * KT));
    if (t.softcap != 0.0f) {
        for (int64_t i = 0; i < t.rows * KT; i++) {
            t.p[i] = t.softcap * tanhf(t.p[i]);
        }
    }
    for (int64_t r = 0; r < t.rows; r++) {
        float * st = t.p + r * KT;
        // Columns without a live key become -INF after scaling and the soft cap, so the cap cannot
        // turn them finite, and before the row maximum is taken; with keys = 40 these are columns
        // 40 to 63.
        for (int64_t j = t.keys; j < KT; j++) {
            st[j] = -INFINITY;
        }
        if (t.mask) {
            const float * mt = t.mask + r * KT;
            for (int64_t j = 0; j < KT; j++) {
                st[j] = st[j] + mt[j];
            }
        }
    }

    // Online softmax row by row; a row with no live key this tile takes no
    // weight from it. The live rows' exponentials then go eight rows at a
    // time, their sums' chains side by side.
    int live = 0;
    // These arrays hold 64 entries, so t.rows must not exceed vorn_attn_tile_keys.
    float * rows[KT];
    float row_m[KT];
    int64_t row_t[KT];
    bool dead[KT];
    for (int64_t r = 0; r < t.rows; r++) {
        float * st = t.p + r * KT;
        const float mx = row_max(st, KT);
        dead[r] = mx == -INFINITY;
        if (dead[r]) {
            continue;
        }
        const float mn = fmaxf(t.m[r], mx);
        // A larger maximum shrinks what earlier tiles left in o and s to the new base: m = 1 and
        // mx = 3 give a factor of exp(-2), about 0.135. From m = -INF and a finite mx the factor
        // is 0.
        if (mn > t.m[r]) {
            float ms = expf(t.m[r] - mn);
            vorn_vdsp_vsmul(t.o + r * t.ldo, 1, &ms, t.o + r * t.ldo, 1, (vorn_vdsp_length) t.dv);
            t.s[r] = t.s[r] * ms;
        }
        t.m[r] = mn;
        rows[live] = st;
        row_m[live] = mn;
        // Live rows are packed together, so row_t keeps the way back to m and s: with row 1 dead,
        // rows 0, 2 and 3 take slots 0, 1 and 2.
        row_t[live] = r;
        live++;
    }
    // soft_max_rows takes at most eight rows and sums holds eight, so 20 live rows go as 8, 8 and
    // 4.
    for (int r0 = 0; r0 < live; r0 += 8) {
        const int k = std::min(8, live - r0);
        double sums[8];
        f.soft_max_rows(k, (int) KT, rows + r0, row_m + r0, sums, nullptr, 0);
        for (int r = 0; r < k; r++) {
            const int64_t i = row_t[r0 + r];
            t.s[i] = (float) ((double) t.s[i] + sums[r]);
        }
    }
    for (int64_t r = 0; r < t.rows; r++) {
        if (dead[r]) {
            // The final product runs over dead rows too, and their scratch still holds scores
            // rather than weights; zeros keep those from reaching o.
            memset(t.p + r * KT, 0, sizeof(float) * KT);
        }
    }
    // Accumulates onto o, so it has to follow both the rescaling of o and the replacement of every
    // row's scores by weights or zeros.
    f.attn_gemm(t.o, t.ldo, t.p, KT, t.v, t.dv, t.rows, t.dv, KT, true);
}
