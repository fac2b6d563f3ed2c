// Attention weights outside the fused kernel: SOFT_MAX with its mask, ALiBi
// slopes and sinks, SOFT_MAX_BACK, and the causal masks DIAG_MASK_INF/ZERO.

#include "common.h"
#include "../arch/forms.h"

using namespace vorn::ops;

namespace {

// This thread's rows in the kernel's order: interleaved within each plane.
struct row_cursor {
    int64_t i1, i2, i3;
    bool    valid;

    void advance(int64_t ith, int64_t nth, const vorn_tensor * t) {
        i1 += nth;
        if (i1 < t->ne[1]) {
            return;
        }
        i1 = ith;
        if (++i2 < t->ne[2]) {
            return;
        }
        i2 = 0;
        valid = ++i3 < t->ne[3];
    }
};

} // namespace

extern "C" {

void vorn_compute_forward_soft_max(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * mask = dst->src[1];
    const vorn_tensor * sinks = dst->src[2];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const vorn_softmax_params prm = vorn_op_params_get<vorn_softmax_params>(dst);
    const float scale = prm.scale;
    const float max_bias = prm.max_bias;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const alibi ab(max_bias, (uint32_t) ne02);
    if (ne03 < 1 || ne02 < 1 || params->ith >= ne01) {
        return;
    }
    const bool mask_f16 = mask != nullptr && mask->type == VORN_TYPE_F16;

    // Rows go eight at a time through the exponential pass, so that their
    // sums, each a chain of double additions in a fixed order, overlap. The
    // scaled and masked row is formed in the destination itself: each
    // element is read before it is written at the same position, so dst may
    // be src0.
    constexpr int GROUP = 8;
    float * d[GROUP];
    float max[GROUP], sink[GROUP];
    int count = 0;
    // The rows of the group after the one being finished (the source, and
    // the destination where it is another row), fetched while it is.
    row_cursor look = {params->ith, 0, 0, true};
    for (int r = 0; r < GROUP && look.valid; r++) {
        look.advance(params->ith, params->nth, src0);
    }
    const bool apart = dst->data != src0->data;
    auto finish = [&]() {
        const float * ahead[2 * GROUP];
        int n_ahead = 0;
        for (int r = 0; r < GROUP && look.valid; r++) {
            ahead[n_ahead++] = (const float *) ((const char *) src0->data + look.i1 * src0->nb[1] + look.i2 * src0->nb[2] +
                                                look.i3 * src0->nb[3]);
            if (apart) {
                ahead[n_ahead++] = (const float *) row_ptr(dst, look.i1, look.i2, look.i3);
            }
            look.advance(params->ith, params->nth, src0);
        }
        double sums[GROUP];
        vorn_forms().soft_max_rows(count, (int) ne00, d, max, sums, ahead, n_ahead);
        for (int r = 0; r < count; r++) {
            double sum = sums[r];
            if (sinks) {
                sum += (double) expf(sink[r] - max[r]);
            }
            vorn_forms().scale(ne00, d[r], d[r], (float) (1.0 / sum));
        }
        count = 0;
    };
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            const float slope = ab.slope((uint32_t) i02);
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                const char * m = nullptr;
                if (mask) {
                    m = (const char *) mask->data + i01 * mask->nb[1] + (i02 % mask->ne[2]) * mask->nb[2] +
                        (i03 % mask->ne[3]) * mask->nb[3];
                }
                d[count] = (float *) row_ptr(dst, i01, i02, i03);
                float mx = vorn_forms().soft_max_prep(ne00, d[count], x, scale, m, mask_f16, slope);
                if (sinks) {
                    const float s = ((const float *) sinks->data)[i02];
                    mx = (mx > s) ? mx : s;
                    sink[count] = s;
                }
                max[count] = mx;
                if (++count == GROUP) {
                    finish();
                }
            }
        }
    }
    if (count > 0) {
        finish();
    }
}

void vorn_compute_forward_soft_max_ext_back(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0]; // dy
    const vorn_tensor * src1 = dst->src[1]; // y
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_is_contiguous(src0));
    VORN_ASSERT(vorn_is_contiguous(src1));
    VORN_ASSERT(vorn_is_contiguous(dst));
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(vorn_are_same_shape(src1, dst));
    const vorn_softmax_params prm = vorn_op_params_get<vorn_softmax_params>(dst);
    float scale = prm.scale;
    const float max_bias = prm.max_bias;
    VORN_ASSERT(max_bias == 0.0f);

    const int64_t nc = src0->ne[0];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t i = r.begin; i < r.end; i++) {
        const float * y = (const float *) ((const char *) src1->data + i * src1->nb[1]);
        const float * dy = (const float *) ((const char *) src0->data + i * src0->nb[1]);
        float * dx = (float *) ((char *) dst->data + i * dst->nb[1]);
        float dot;
        vorn_vec_dot_f32((int) nc, &dot, 0, y, 0, dy, 0, 1);
        copy_bytes(dx, dy, (size_t) nc * sizeof(float));
        for (int64_t k = 0; k < nc; k++) {
            dx[k] = (dx[k] - dot) * y[k];
        }
        vorn_vdsp_vsmul(dx, 1, &scale, dx, 1, (vorn_vdsp_length) nc);
    }
}

void vorn_compute_forward_diag_mask_f32(const vorn_compute_params * params, vorn_tensor * dst, float value) {
    const vorn_tensor * src0 = dst->src[0];
    const int32_t n_past = vorn_op_params_get<vorn_diag_mask_params>(dst).n_past;
    VORN_ASSERT(n_past >= 0);

    if (dst->data != src0->data) {
        if (params->ith == 0) {
            VORN_ASSERT(vorn_nelements(dst) == vorn_nelements(src0));
            VORN_ASSERT(vorn_is_contiguous(dst) && vorn_is_contiguous(src0));
            memcpy(dst->data, src0->data, vorn_nbytes(dst));
        }
        vorn_barrier(params->threadpool);
    }
    VORN_ASSERT(dst->nb[0] == sizeof(float));
    VORN_ASSERT(src0->nb[0] == sizeof(float));

    // Matrices are addressed through both outer strides, so an in-place node
    // on a view of any layout writes only its own elements.
    const int64_t n = dst->ne[0], nr = dst->ne[1];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t j = params->ith; j < nr; j += params->nth) {
                float * y = (float *) row_ptr(dst, j, i2, i3);
                for (int64_t i = n_past; i < n; i++) {
                    if (i > n_past + j) {
                        y[i] = value;
                    }
                }
            }
        }
    }
}

void vorn_compute_forward_diag_mask_inf(const vorn_compute_params * params, vorn_tensor * dst) {
    if (dst->src[0]->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    vorn_compute_forward_diag_mask_f32(params, dst, -INFINITY);
}

void vorn_compute_forward_diag_mask_zero(const vorn_compute_params * params, vorn_tensor * dst) {
    if (dst->src[0]->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    vorn_compute_forward_diag_mask_f32(params, dst, 0.0f);
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// One thread per row at most.
static int soft_max_n_tasks(const vorn_tensor * node, int n_threads) {
    const int64_t rows = vorn_nrows(node->src[0]);
    return rows < n_threads ? (int) rows : n_threads;
}

// A single-precision row per task.
static size_t soft_max_work_size(const vorn_tensor * node, int n_tasks, int) {
    return sizeof(float) * (size_t) n_tasks * (size_t) node->ne[0];
}

// Only the plain gradient: no ALiBi slopes.
static bool soft_max_back_supports(const vorn_tensor * node) {
    return node->src[0]->type == VORN_TYPE_F32 && node->src[1]->type == VORN_TYPE_F32 && vorn_op_params_get<vorn_softmax_params>(node).max_bias == 0.0f;
}

VORN_CPU_OP(diag_mask_inf) = {vorn_compute_forward_diag_mask_inf, nullptr, nullptr, nullptr};
VORN_CPU_OP(diag_mask_zero) = {vorn_compute_forward_diag_mask_zero, nullptr, nullptr, nullptr};
VORN_CPU_OP(soft_max) = {vorn_compute_forward_soft_max, soft_max_n_tasks, soft_max_work_size, nullptr, nullptr, VORN_SLICES_APART};
VORN_CPU_OP(soft_max_back) = {vorn_compute_forward_soft_max_ext_back, nullptr, nullptr, soft_max_back_supports};
