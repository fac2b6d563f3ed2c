// The gradients of plain scaled dot-product attention softmax(q·kᵀ/√D)·v with
// respect to q, k and v, without storing the attention matrix: each query
// row's scores are recomputed, differentiated and folded into the three
// gradients at once. The result packs the three gradients one after the
// other, each starting at a 16-byte boundary.

#include "common.h"

using namespace vorn::ops;

namespace {

inline size_t pad16(size_t n) { return (n + 15) & ~(size_t) 15; }

inline const float * f32_at(const vorn_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) row_ptr(t, i1, i2, i3);
}

// y[i] += x[i]·s, one rounding per product and per sum.
inline void mad(int64_t n, float * y, const float * x, float s) {
    for (int64_t i = 0; i < n; i++) {
        y[i] += x[i] * s;
    }
}

inline float dot(int64_t n, const float * x, const float * y) {
    float s;
    vorn_vec_dot_f32((int) n, &s, 0, x, 0, y, 0, 1);
    return s;
}

// Floats of scratch one thread needs: the score row and the probability row.
inline int64_t thread_scratch(int64_t D, int64_t M) {
    const int64_t M4 = (M + 3) & ~(int64_t) 3;
    const int64_t row_len = std::max(D, M4);
    return 2 * (row_len + 16);
}

} // namespace

void vorn_compute_forward_flash_attn_back(const vorn_compute_params * params, bool masked, vorn_tensor * dst) {
    const vorn_tensor * q = dst->src[0];
    const vorn_tensor * k = dst->src[1];
    const vorn_tensor * v = dst->src[2];
    const vorn_tensor * d = dst->src[3];
    if (q->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    // k, v and the output gradient are read as floats as well
    if (k->type != VORN_TYPE_F32 || v->type != VORN_TYPE_F32 || d->type != VORN_TYPE_F32 || dst->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }

    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t P = M - N;
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek2 = k->ne[2], nek3 = k->ne[3];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1], ned0 = d->ne[0], ned1 = d->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    VORN_ASSERT(P >= 0);
    VORN_ASSERT(nbq0 == sizeof(float));
    VORN_ASSERT(nbk0 == sizeof(float));
    VORN_ASSERT(nbv0 == sizeof(float));
    VORN_ASSERT(nek0 == D);
    VORN_ASSERT(nev1 == D);
    VORN_ASSERT(ned0 == D);
    VORN_ASSERT(ned1 == N);
    VORN_ASSERT(nb0 == sizeof(float));
    VORN_ASSERT(nb0 <= nb1);
    VORN_ASSERT(nb1 <= nb2);
    VORN_ASSERT(nb2 <= nb3);
    // the head mapping, v's key count and the packed result must fit what is read and written
    VORN_ASSERT(nek2 > 0 && neq2 % nek2 == 0 && neq3 == nek3);
    VORN_ASSERT(v->ne[0] == M && v->ne[2] == nek2 && v->ne[3] == nek3);
    VORN_ASSERT(d->ne[2] == neq2 && d->ne[3] == neq3);

    const size_t k_grad_offset = pad16((size_t) vorn_nelements(q) * sizeof(float));
    const size_t v_grad_offset = k_grad_offset + pad16((size_t) vorn_nelements(k) * sizeof(float));
    VORN_ASSERT(vorn_is_contiguous(dst) && vorn_nbytes(dst) >= v_grad_offset + (size_t) vorn_nelements(v) * sizeof(float));

    const int64_t scratch = thread_scratch(D, M);
    VORN_ASSERT(params->wdata != nullptr &&
                params->wsize >= (size_t) (params->ith + 1) * (size_t) scratch * sizeof(float));

    if (params->ith == 0) {
        memset(dst->data, 0, (size_t) vorn_nelements(dst) * sizeof(float));
    }
    vorn_barrier(params->threadpool);

    VORN_ASSERT(vorn_blck_size(dst->type) == 1);

    float * grad_q = (float *) dst->data;
    float * grad_k = (float *) ((char *) dst->data + k_grad_offset);
    float * grad_v = (float *) ((char *) dst->data + v_grad_offset);

    const int64_t M4 = (M + 3) & ~(int64_t) 3;
    const int64_t row_len = std::max(D, M4);
    float * scores = (float *) params->wdata + (size_t) params->ith * (size_t) scratch;
    float * probs = scores + row_len + 16;

    const float scale = 1.0f / sqrtf((float) D);
    const int64_t groups = neq2 / nek2;

    const range heads = split_even(nek2 * nek3, params->ith, params->nth);
    for (int64_t ih = heads.begin; ih < heads.end; ih++) {
        const int64_t kh = ih % nek2;
        const int64_t b = ih / nek2;
        for (int64_t t = 0; t < groups; t++) {
            const int64_t qh = kh + t * nek2;
            for (int64_t r = 0; r < N; r++) {
                const int64_t visible = masked ? P + r + 1 : M;
                const float * qrow = f32_at(q, r, qh, b);
                const float * drow = f32_at(d, r, qh, b);

                for (int64_t i = M; i < M4; i++) {
                    scores[i] = -INFINITY;
                }
                for (int64_t j = 0; j < visible; j++) {
                    scores[j] = dot(D, f32_at(k, j, kh, b), qrow) * scale;
                }
                for (int64_t j = visible; j < M; j++) {
                    scores[j] = -INFINITY;
                }

                float max = -INFINITY;
                vorn_vdsp_maxv(scores, 1, &max, (vorn_vdsp_length) visible);
                const double sum = vorn_vec_soft_max_f32((int) M4, probs, scores, max);
                const float inv = (float) (1.0 / sum);
                vorn_vdsp_vsmul(probs, 1, &inv, probs, 1, (vorn_vdsp_length) visible);

                // scores becomes the gradient of the probabilities
                memset(scores, 0, (size_t) visible * sizeof(float));
                for (int64_t c = 0; c < D; c++) {
                    mad(visible, scores, f32_at(v, c, kh, b), drow[c]);
                }

                // ... and then of the scaled scores, through the softmax
                const float tdot = dot(visible, probs, scores);
                for (int64_t i = 0; i < M; i++) {
                    scores[i] -= tdot;
                }
                for (int64_t i = 0; i < visible; i++) {
                    scores[i] *= probs[i];
                    scores[i] *= scale;
                }

                float * gq = grad_q + ((b * neq2 + qh) * N + r) * D;
                for (int64_t j = 0; j < visible; j++) {
                    mad(D, gq, f32_at(k, j, kh, b), scores[j]);
                }
                for (int64_t j = 0; j < visible; j++) {
                    mad(D, grad_k + ((b * nek2 + kh) * M + j) * D, qrow, scores[j]);
                }
                for (int64_t c = 0; c < D; c++) {
                    mad(visible, grad_v + ((b * nek2 + kh) * D + c) * M, probs, drow[c]);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- operator record

// The kernel's two rows per thread, at least what the other scratch users of
// this shape are given.
static size_t flash_attn_back_work_size(const vorn_tensor * node, int n_tasks, int) {
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const int64_t d = s0->ne[0];
    const int64_t kv = (s1->ne[1] + 3) & ~(int64_t) 3;
    const size_t m = (size_t) (d > kv ? d : kv);
    const size_t per_thread = std::max(16 * m, 8 * (m + 16));
    return per_thread * (size_t) n_tasks;
}

static void flash_attn_back_compute(const vorn_compute_params * params, vorn_tensor * dst) {
    const int32_t t = vorn_op_params_get<vorn_flash_attn_back_params>(dst).masked;
    VORN_ASSERT(t == 0 || t == 1);
    vorn_compute_forward_flash_attn_back(params, t != 0, dst);
}

VORN_CPU_OP(flash_attn_back) = {flash_attn_back_compute, nullptr, flash_attn_back_work_size, nullptr};
