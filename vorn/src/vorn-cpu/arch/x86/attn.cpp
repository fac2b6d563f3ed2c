// AVX2 forms of the fused attention's inner steps: the tiled path's
// product and the half-precision accumulator's fused run.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "widen-avx2.h"
#include <immintrin.h>
#include <math.h>

void vorn_attn_gemm_avx2(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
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
        // 4 rows x 16 columns held in eight registers for the whole sum
        for (; c + 16 <= n; c += 16) {
            __m256 x00, x01, x10, x11, x20, x21, x30, x31;
            if (accumulate) {
                x00 = _mm256_loadu_ps(c0 + c); x01 = _mm256_loadu_ps(c0 + c + 8);
                x10 = _mm256_loadu_ps(c1 + c); x11 = _mm256_loadu_ps(c1 + c + 8);
                x20 = _mm256_loadu_ps(c2 + c); x21 = _mm256_loadu_ps(c2 + c + 8);
                x30 = _mm256_loadu_ps(c3 + c); x31 = _mm256_loadu_ps(c3 + c + 8);
            } else {
                x00 = x01 = x10 = x11 = x20 = x21 = x30 = x31 = _mm256_setzero_ps();
            }
            const float * b = B + c;
            for (int64_t k = 0; k < kd; k++, b += ldb) {
                const __m256 b0 = _mm256_loadu_ps(b);
                const __m256 b1 = _mm256_loadu_ps(b + 8);
                __m256 av = _mm256_broadcast_ss(a0 + k);
                x00 = _mm256_fmadd_ps(av, b0, x00); x01 = _mm256_fmadd_ps(av, b1, x01);
                av = _mm256_broadcast_ss(a1 + k);
                x10 = _mm256_fmadd_ps(av, b0, x10); x11 = _mm256_fmadd_ps(av, b1, x11);
                av = _mm256_broadcast_ss(a2 + k);
                x20 = _mm256_fmadd_ps(av, b0, x20); x21 = _mm256_fmadd_ps(av, b1, x21);
                av = _mm256_broadcast_ss(a3 + k);
                x30 = _mm256_fmadd_ps(av, b0, x30); x31 = _mm256_fmadd_ps(av, b1, x31);
            }
            _mm256_storeu_ps(c0 + c, x00); _mm256_storeu_ps(c0 + c + 8, x01);
            _mm256_storeu_ps(c1 + c, x10); _mm256_storeu_ps(c1 + c + 8, x11);
            _mm256_storeu_ps(c2 + c, x20); _mm256_storeu_ps(c2 + c + 8, x21);
            _mm256_storeu_ps(c3 + c, x30); _mm256_storeu_ps(c3 + c + 8, x31);
        }
        // the rest in blocks of 4 columns, the same chain of fused steps
        for (; c + 4 <= n; c += 4) {
            __m128 x0, x1, x2, x3;
            if (accumulate) {
                x0 = _mm_loadu_ps(c0 + c); x1 = _mm_loadu_ps(c1 + c); x2 = _mm_loadu_ps(c2 + c); x3 = _mm_loadu_ps(c3 + c);
            } else {
                x0 = x1 = x2 = x3 = _mm_setzero_ps();
            }
            const float * b = B + c;
            for (int64_t k = 0; k < kd; k++, b += ldb) {
                const __m128 bv = _mm_loadu_ps(b);
                x0 = _mm_fmadd_ps(bv, _mm_set1_ps(a0[k]), x0);
                x1 = _mm_fmadd_ps(bv, _mm_set1_ps(a1[k]), x1);
                x2 = _mm_fmadd_ps(bv, _mm_set1_ps(a2[k]), x2);
                x3 = _mm_fmadd_ps(bv, _mm_set1_ps(a3[k]), x3);
            }
            _mm_storeu_ps(c0 + c, x0); _mm_storeu_ps(c1 + c, x1); _mm_storeu_ps(c2 + c, x2); _mm_storeu_ps(c3 + c, x3);
        }
    }
}

// Each sum of an exact product and the accumulator is moved to
// round-to-odd in single precision, then rounded once to half: the bits of
// a binary16 fused multiply-add.
void vorn_half_fma_avx2(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n) {
    const __m256 vw = _mm256_set1_ps(vorn_cpu_f16_to_f32(w));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t i = 0; i < n; i += 8) {
        const __m256 c = vorn_widen8_avx2(y + i);
        const __m256 p = _mm256_mul_ps(vorn_widen8_avx2(x + i), vw);
        const __m256 s = _mm256_add_ps(p, c);
        const __m256 bb = _mm256_sub_ps(s, p);
        const __m256 e = _mm256_add_ps(_mm256_sub_ps(p, _mm256_sub_ps(s, bb)), _mm256_sub_ps(c, bb));
        const __m256i sw = _mm256_castps_si256(s);
        // An infinite or NaN s (only from an infinite or NaN operand: the
        // products and sums of halves stay far from the float limits) makes
        // e NaN, so the ordered compare leaves it as it is.
        const __m256 inexact = _mm256_cmp_ps(e, zero, _CMP_NEQ_OQ);
        const __m256i even = _mm256_cmpeq_epi32(_mm256_and_si256(sw, one), _mm256_setzero_si256());
        const __m256i fix = _mm256_and_si256(_mm256_castps_si256(inexact), even);
        // +1 when e and s share a sign (away from zero), -1 otherwise.
        const __m256i toward = _mm256_or_si256(_mm256_srai_epi32(_mm256_xor_si256(sw, _mm256_castps_si256(e)), 31), one);
        const __m256 odd = _mm256_castsi256_ps(_mm256_add_epi32(sw, _mm256_and_si256(fix, toward)));
        if (_mm256_movemask_ps(_mm256_cmp_ps(odd, odd, _CMP_UNORD_Q)) != 0) {
            float t[8];
            _mm256_storeu_ps(t, odd);
            for (int k = 0; k < 8; k++) {
                y[i + k] = vorn_cpu_f32_to_f16(t[k]);
            }
            continue;
        }
        _mm_storeu_si128((__m128i *) (y + i), _mm256_cvtps_ph(odd, _MM_FROUND_TO_NEAREST_INT));
    }
}

namespace {

// V vectors of eight lanes (lanes off.. of the accumulator and of every
// step's row) through every step, held in registers.
template <int V>
void acc_steps_block(float * acc, int64_t off, const vorn_half_step * steps, int64_t nk) {
    __m256 a[V];
    #pragma GCC unroll 8
    for (int v = 0; v < V; v++) a[v] = _mm256_loadu_ps(acc + off + 8 * v);
    for (int64_t k = 0; k < nk; k++) {
        const vorn_half_step & st = steps[k];
        if (k + vorn_acc_steps_ahead < nk) {
            vorn_prefetch_lanes(steps[k + vorn_acc_steps_ahead].x + off, 8 * V);
        }
        if (st.rescale) {
            const __m256 s = _mm256_set1_ps(st.scale);
            #pragma GCC unroll 8
            for (int v = 0; v < V; v++) a[v] = _mm256_mul_ps(a[v], s);
        }
        const __m256 w = _mm256_set1_ps(st.w);
        const vorn_fp16_t * x = st.x + off;
        #pragma GCC unroll 8
        for (int v = 0; v < V; v++) {
            a[v] = _mm256_fmadd_ps(w, vorn_widen8_avx2(x + 8 * v), a[v]);
        }
    }
    #pragma GCC unroll 8
    for (int v = 0; v < V; v++) _mm256_storeu_ps(acc + off + 8 * v, a[v]);
}

} // namespace

// Blocks of 64 lanes, then of 8, through every step; the rest a lane at a
// time as the portable form does it.
void vorn_acc_steps_avx2(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk) {
    vorn_acc_steps_avx2_from(acc, 0, n, steps, nk);
}

void vorn_acc_steps_avx2_from(float * acc, int64_t i, int64_t n, const vorn_half_step * steps, int64_t nk) {
    for (; i + 64 <= n; i += 64) acc_steps_block<8>(acc, i, steps, nk);
    for (; i + 8 <= n; i += 8) acc_steps_block<1>(acc, i, steps, nk);
    for (; i < n; i++) {
        for (int64_t k = 0; k < nk; k++) {
            if (steps[k].rescale) acc[i] = acc[i] * steps[k].scale;
            acc[i] = fmaf(steps[k].w, vorn_cpu_f16_to_f32(steps[k].x[i]), acc[i]);
        }
    }
}

void vorn_half_steps_each(vorn_fp16_t * y, int64_t off, int64_t n, const vorn_half_step * steps, int64_t nk,
                          vorn_form_half_fma_t fma) {
    for (int64_t k = 0; k < nk; k++) {
        if (steps[k].rescale) {
            vorn_half_scale_generic(y + off, vorn_cpu_f32_to_f16(steps[k].scale), n);
        }
        fma(y + off, steps[k].x + off, vorn_cpu_f32_to_f16(steps[k].w), n);
    }
}

// The rows one after another.
void vorn_acc_steps_rows_avx2(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk) {
    for (int r = 0; r < k; r++) {
        vorn_acc_steps_avx2(acc[r], n, steps[r], nk[r]);
    }
}

namespace {

// K rows' steps over the same halves (the queries of one head: row r's
// step j adds w[r][j] times the value row at x + j*stride), V vectors of
// eight lanes from off, each half widened once for all the rows; a step
// that raises a row's maximum (rise[r][j] 1) first scales that row's
// accumulator by its weight, then adds the values whole. Every lane takes
// its row's steps in order, as one row's run alone does.
template <int K, int V>
void shared_rows_block(float * const * acc, int64_t off, const char * x, size_t stride, const float * const * w,
                       int64_t nk, const uint8_t * const * rise) {
    __m256 a[K][V];
    #pragma GCC unroll 8
    for (int r = 0; r < K; r++) {
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) a[r][v] = _mm256_loadu_ps(acc[r] + off + 8 * v);
    }
    for (int64_t j = 0; j < nk; j++) {
        if (j + vorn_acc_steps_ahead < nk) {
            vorn_prefetch_lanes((const vorn_fp16_t *) (x + (size_t) (j + vorn_acc_steps_ahead) * stride) + off, 8 * V);
        }
        const vorn_fp16_t * xj = (const vorn_fp16_t *) (x + (size_t) j * stride) + off;
        __m256 xs[V];
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) xs[v] = vorn_widen8_avx2(xj + 8 * v);
        #pragma GCC unroll 8
        for (int r = 0; r < K; r++) {
            const bool up = rise != nullptr && rise[r] != nullptr && rise[r][j] != 0;
            if (up) {
                const __m256 m = _mm256_set1_ps(w[r][j]);
                #pragma GCC unroll 4
                for (int v = 0; v < V; v++) a[r][v] = _mm256_mul_ps(a[r][v], m);
            }
            const __m256 wr = _mm256_set1_ps(up ? 1.0f : w[r][j]);
            #pragma GCC unroll 4
            for (int v = 0; v < V; v++) a[r][v] = _mm256_fmadd_ps(wr, xs[v], a[r][v]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < K; r++) {
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) _mm256_storeu_ps(acc[r] + off + 8 * v, a[r][v]);
    }
}

// Lanes of 16, then of 8, then one at a time (the portable steps).
template <int K>
void shared_rows(float * const * acc, int64_t n, const char * x, size_t stride, const float * const * w, int64_t nk,
                 const uint8_t * const * rise) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) shared_rows_block<K, 2>(acc, i, x, stride, w, nk, rise);
    for (; i + 8 <= n; i += 8) shared_rows_block<K, 1>(acc, i, x, stride, w, nk, rise);
    for (int r = 0; r < K && i < n; r++) {
        for (int64_t l = i; l < n; l++) {
            float & y = acc[r][l];
            for (int64_t j = 0; j < nk; j++) {
                const bool up = rise != nullptr && rise[r] != nullptr && rise[r][j] != 0;
                if (up) y = y * w[r][j];
                y = fmaf(up ? 1.0f : w[r][j], vorn_cpu_f16_to_f32(((const vorn_fp16_t *) (x + (size_t) j * stride))[l]), y);
            }
        }
    }
}

} // namespace

// The steps through the AVX2 run, a block of step records at a time (the
// accumulator between blocks is the floats it holds); two to six rows over
// the same values (the queries of one head: a beam's sequences) side by
// side, each value widened once for all of them (row by row, the widening
// of every row's values bounded the step at five rows).
void vorn_acc_rows_plain_avx2(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                              const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums) {
    bool shared = k >= 2 && k <= 6;
    for (int r = 1; r < k; r++) shared = shared && x[r] == x[0];
    if (shared) {
        for (int r = 0; r < k && sums; r++) {
            const uint8_t * rise = rises ? rises[r] : nullptr;
            for (int64_t j = 0; j < nk; j++) {
                *sums[r] = vorn_running_sum_step(*sums[r], w[r][j], rise && rise[j]);
            }
        }
        switch (k) {
            case 2: shared_rows<2>(acc, n, x[0], stride, w, nk, rises); break;
            case 3: shared_rows<3>(acc, n, x[0], stride, w, nk, rises); break;
            case 4: shared_rows<4>(acc, n, x[0], stride, w, nk, rises); break;
            case 5: shared_rows<5>(acc, n, x[0], stride, w, nk, rises); break;
            default: shared_rows<6>(acc, n, x[0], stride, w, nk, rises); break;
        }
        return;
    }
    constexpr int64_t block = 64;
    vorn_half_step steps[block];
    for (int r = 0; r < k; r++) {
        const uint8_t * rise = rises ? rises[r] : nullptr;
        for (int64_t j = 0; j < nk && sums; j++) {
            *sums[r] = vorn_running_sum_step(*sums[r], w[r][j], rise && rise[j]);
        }
        for (int64_t j0 = 0; j0 < nk; j0 += block) {
            const int64_t m = nk - j0 < block ? nk - j0 : block;
            for (int64_t j = 0; j < m; j++) {
                const float wj = w[r][j0 + j];
                const bool rescale = rise && rise[j0 + j];
                steps[j] = {(const vorn_fp16_t *) (x[r] + (size_t) (j0 + j) * stride), rescale ? 1.0f : wj,
                            rescale ? wj : 1.0f, rescale};
            }
            vorn_acc_steps_avx2(acc[r], n, steps, m);
        }
    }
}

#endif
