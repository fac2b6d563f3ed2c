// The kernels training graphs end with: the cross-entropy loss of row
// softmaxes against target distributions, its gradient, and the AdamW and
// SGD steps that update a parameter in place. Rows are addressed through
// every stride, so views of any layout read and write their own elements.

#include "common.h"
#include "../arch/forms.h"

using namespace vorn::ops;

namespace {

// The result is writable even for a const tensor, which is how the optimiser steps below update
// their sources in place. Callers must first check that the tensor is F32 and packed along
// dimension 0, since they index the result as a plain float array.
inline float * f32_row(const vorn_tensor * t, const row_index & r) {
    return (float *) row_ptr(t, r.i1, r.i2, r.i3);
}

} // namespace

extern "C" {

// Each thread adds up target times log-softmax over its own rows into a private slot of the work
// buffer. After a barrier, thread 0 folds the slots into the scalar dst as the negated mean over
// rows.
void vorn_compute_forward_cross_entropy_loss(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = vorn_nrows(src0);

    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    VORN_ASSERT(src0->nb[0] == vorn_type_size(src0->type));
    VORN_ASSERT(src1->nb[0] == vorn_type_size(src1->type));
    VORN_ASSERT(vorn_are_same_shape(src0, src1));
    VORN_ASSERT(vorn_is_scalar(dst));
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    // The buffer holds nth partial sums followed by nth scratch rows of nc floats. Four threads
    // and ten classes need 4 + 40 = 44 floats, the size cross_entropy_loss_work_size asks for.
    VORN_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    float * sums = (float *) params->wdata;
    // Scratch rows start after all the partial sums, so threads never overlap. Thread 2 of 4 with
    // nc = 10 starts at float 4 + 20 = 24.
    float * st = sums + nth + (size_t) ith * (size_t) nc;
    float partial = 0.0f;

    const range rows = split_even(nr, ith, nth);
    for (int64_t ir = rows.begin; ir < rows.end; ir++) {
        const row_index r = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const float * s = f32_row(src0, r);
        const float * y = f32_row(src1, r);
        const float max = row_max(s, nc);
        const float lse = (float) vorn_vec_log_soft_max_f32((int) nc, st, s, max);
        for (int64_t j = 0; j < nc; j++) {
            // Subtracting lse completes the log-softmax before the target weights it. Four equal
            // logits give log-probabilities of -1.386, so a one-hot target makes the row sum
            // -1.386 and, for a single row, the final loss 1.386.
            st[j] = (st[j] - lse) * y[j];
        }
        float row_sum = 0.0f;
        vorn_vdsp_sve(st, 1, &row_sum, (vorn_vdsp_length) nc);
        partial += row_sum;
    }
    // A thread with no rows still stores its 0 here, because thread 0 reads all nth slots and the
    // work buffer is not cleared first.
    sums[ith] = partial;
    // All partial sums must be in place before thread 0 reads them.
    vorn_barrier(params->threadpool);

    if (ith == 0) {
        float total = 0.0f;
        for (int i = 0; i < nth; i++) {
            total += sums[i];
        }
        *(float *) dst->data = total * (-1.0f / (float) nr);
    }
}

// The gradient for each row is (softmax(s) - y) * d, built step by step in the dst row itself, so
// no work buffer is needed. Rows are independent and no barrier follows.
void vorn_compute_forward_cross_entropy_loss_back(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * grad = dst->src[0];
    const vorn_tensor * src0f = dst->src[1];
    const vorn_tensor * src1f = dst->src[2];
    if (grad->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_is_contiguous(dst));
    VORN_ASSERT(vorn_is_contiguous(src0f));
    VORN_ASSERT(vorn_is_contiguous(src1f));
    VORN_ASSERT(vorn_is_contiguous(grad));
    VORN_ASSERT(vorn_are_same_shape(src0f, src1f) && vorn_are_same_shape(src0f, dst));
    // the kernel reads and writes its rows as floats
    VORN_ASSERT(src0f->type == VORN_TYPE_F32 && src1f->type == VORN_TYPE_F32 && dst->type == VORN_TYPE_F32);

    const int64_t nc = src0f->ne[0];
    const int64_t nr = vorn_nrows(src0f);
    // The loss is a mean over rows, so the incoming scalar gradient is divided by the row count: a
    // gradient of 1 over 4 rows gives d = 0.25.
    const float d = *(const float *) grad->data / (float) nr;

    const range rows = split_even(nr, params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ir++) {
        const row_index r = unflatten_row(ir, src0f->ne[1], src0f->ne[2]);
        float * ds = f32_row(dst, r);
        const float * s = f32_row(src0f, r);
        const float * y = f32_row(src1f, r);
        const float max = row_max(s, nc);
        // ds now holds unnormalised softmax values, and the returned sum is what scales them to
        // add up to 1.
        const double sum = vorn_vec_soft_max_f32((int) nc, ds, s, max);
        const float inv = (float) (1.0 / sum);
        vorn_vdsp_vsmul(ds, 1, &inv, ds, 1, (vorn_vdsp_length) nc);
        // vDSP's vsub takes the subtrahend first, so this computes ds - y, not y - ds. With a
        // probability of 0.7, a target of 1 and d = 0.25, the element ends as -0.3 * 0.25 =
        // -0.075.
        vorn_vdsp_vsub(y, 1, ds, 1, ds, 1, (vorn_vdsp_length) nc);
        vorn_vdsp_vsmul(ds, 1, &d, ds, 1, (vorn_vdsp_length) nc);
    }
}

// The weights are updated in src0's own memory, and nothing is written through dst->data here. The
// two moment tensors go to the row form as writable pointers alongside the weights and the
// gradient.
void vorn_compute_forward_opt_step_adamw(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src0_grad = dst->src[1];
    const vorn_tensor * src0_grad_m = dst->src[2];
    const vorn_tensor * src0_grad_v = dst->src[3];
    const vorn_tensor * adamw_params = dst->src[4];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_are_same_shape(src0, src0_grad));
    VORN_ASSERT(vorn_are_same_shape(src0, src0_grad_m));
    VORN_ASSERT(vorn_are_same_shape(src0, src0_grad_v));
    VORN_ASSERT(vorn_nelements(adamw_params) == 7);
    const size_t nb00 = src0->nb[0];
    VORN_ASSERT(nb00 == sizeof(float));
    // the gradient and the moments are read as floats along their rows
    VORN_ASSERT(src0_grad->type == VORN_TYPE_F32 && src0_grad_m->type == VORN_TYPE_F32 &&
                src0_grad_v->type == VORN_TYPE_F32 && adamw_params->type == VORN_TYPE_F32);
    VORN_ASSERT(src0_grad->nb[0] == sizeof(float) && src0_grad_m->nb[0] == sizeof(float) &&
                src0_grad_v->nb[0] == sizeof(float) && vorn_is_contiguous(adamw_params));

    // The order of the seven values is fixed: alpha, beta1, beta2, eps, weight decay, beta1h,
    // beta2h. The last two are used as supplied, since this kernel keeps no step count to derive
    // them from.
    const float * p = (const float *) adamw_params->data;
    vorn_adamw_step c;
    c.alpha = p[0];
    c.beta1 = p[1];
    c.beta2 = p[2];
    c.eps = p[3];
    const float wd = p[4];
    c.beta1h = p[5];
    c.beta2h = p[6];
    // Weight decay acts as a factor on the weight and is kept apart from the gradient. An alpha of
    // 0.001 and a decay of 0.01 give keep = 0.99999.
    c.keep = fmaf(-c.alpha, wd, 1.0f);
    c.one_minus_beta1 = 1.0f - c.beta1;
    c.one_minus_beta2 = 1.0f - c.beta2;

    const int64_t n = src0->ne[0];
    const range rows = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ir++) {
        const row_index r = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        vorn_forms().adamw(n, f32_row(src0, r), f32_row(src0_grad, r), f32_row(src0_grad_m, r), f32_row(src0_grad_v, r), c);
    }
}

// Like the AdamW step, this writes the new weights into src0's rows, but it carries no moments
// between steps.
void vorn_compute_forward_opt_step_sgd(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src0_grad = dst->src[1];
    const vorn_tensor * sgd_params = dst->src[2];
    if (src0->type != VORN_TYPE_F32) {
        VORN_ABORT("fatal error - sgd is F32 only");
    }
    VORN_ASSERT(vorn_are_same_shape(src0, src0_grad));
    VORN_ASSERT(vorn_nelements(sgd_params) == 2);
    const size_t nb00 = src0->nb[0];
    VORN_ASSERT(nb00 == sizeof(float));
    VORN_ASSERT(src0_grad->type == VORN_TYPE_F32 && sgd_params->type == VORN_TYPE_F32);
    VORN_ASSERT(src0_grad->nb[0] == sizeof(float) && vorn_is_contiguous(sgd_params));

    const float * p = (const float *) sgd_params->data;
    const float alpha = p[0];
    const float wd = p[1];
    const float keep = fmaf(-alpha, wd, 1.0f);

    const int64_t n = src0->ne[0];
    const range rows = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ir++) {
        const row_index r = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        float * w = f32_row(src0, r);
        const float * g = f32_row(src0_grad, r);
        for (int64_t i = 0; i < n; i++) {
            // This is w * keep - alpha * g. With w = 2, alpha = 0.1, wd = 0.5 and g = 1, keep is
            // 0.95 and the new weight is 1.9 - 0.1 = 1.8.
            w[i] = fmaf(w[i], keep, -(alpha * g[i]));
        }
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

static size_t cross_entropy_loss_work_size(const vorn_tensor * node, int n_tasks, int) {
    // The 1 is the task's partial sum and ne[0] its scratch row. The layout must stay in step with
    // the size assertion and the pointer arithmetic in the loss kernel.
    return vorn_type_size(node->type) * (size_t) n_tasks * (size_t) (1 + node->src[0]->ne[0]);
}

VORN_CPU_OP(cross_entropy_loss) = {vorn_compute_forward_cross_entropy_loss, nullptr, cross_entropy_loss_work_size, nullptr};
// The remaining three kernels work directly on tensor rows, so their work-size slot is null.
VORN_CPU_OP(cross_entropy_loss_back) = {vorn_compute_forward_cross_entropy_loss_back, nullptr, nullptr, nullptr};
VORN_CPU_OP(opt_step_adamw) = {vorn_compute_forward_opt_step_adamw, nullptr, nullptr, nullptr};
VORN_CPU_OP(opt_step_sgd) = {vorn_compute_forward_opt_step_sgd, nullptr, nullptr, nullptr};
