// Element-wise kernels with float parameters: SCALE, CLAMP, LEAKY_RELU and
// SILU_BACK. Rows are found through all three outer strides, so views whose
// rows are not evenly spaced are read and written where their elements are.

#include "common.h"

using namespace vorn::ops;

namespace {

// Clamps this thread's rows, handling each value as float and converting it back to T. Rows are
// dealt out interleaved, j = ith, ith + nth, and so on, so each row has one owner whatever nth is.
// The two strings are the wording of the stride assertions, with the element type spelled out for
// each instantiation.
template <typename T>
void clamp_rows(const vorn_compute_params * params, vorn_tensor * dst, const char * nb0_text, const char * nb00_text) {
    const vorn_tensor * src0 = dst->src[0];
    VORN_ASSERT_AS(dst->nb[0] == sizeof(T), nb0_text);
    VORN_ASSERT_AS(src0->nb[0] == sizeof(T), nb00_text);

    const vorn_clamp_params prm = vorn_op_params_get<vorn_clamp_params>(dst);
    const float min = prm.min;
    const float max = prm.max;
    const int64_t n = vorn_nrows(src0), nc = src0->ne[0];
    for (int64_t j = params->ith; j < n; j += params->nth) {
        const row_index ix = unflatten_row(j, src0->ne[1], src0->ne[2]);
        const T * x = (const T *) row_ptr(src0, ix.i1, ix.i2, ix.i3);
        T * y = (T *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        for (int64_t i = 0; i < nc; i++) {
            float v = to_f32<T>(x[i]);
            // The order of the two comparisons settles the edge cases. A NaN fails v < max and
            // becomes max, and the lower bound, applied last, wins if min is above max: with min 5
            // and max 2, a 3 goes to 2 and then to 5.
            v = (v < max) ? v : max;
            v = (v > min) ? v : min;
            y[i] = from_f32<T>(v);
        }
    }
}

// Takes no params and walks every row itself, so exactly one thread may call it; the entry point
// below lets only thread 0 through.
template <typename T>
void leaky_relu_rows(vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const int64_t n = vorn_nrows(src0), nc = src0->ne[0];
    const float slope = vorn_op_params_get<vorn_leaky_relu_params>(dst).negative_slope;
    for (int64_t j = 0; j < n; j++) {
        const row_index ix = unflatten_row(j, src0->ne[1], src0->ne[2]);
        const T * x = (const T *) row_ptr(src0, ix.i1, ix.i2, ix.i3);
        T * y = (T *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        for (int64_t i = 0; i < nc; i++) {
            const float v = to_f32<T>(x[i]);
            // minNum/maxNum against +0: a NaN is passed over and -0 gives +0.
            const float lo = v < 0.0f ? v : 0.0f;
            // At most one of lo and hi is nonzero, so the fused step yields either slope * v or v
            // without a branch on the sign. With slope 0.1, -2 gives lo = -2, hi = 0 and -0.2,
            // while 3 gives lo = 0, hi = 3 and 3.
            const float hi = v > 0.0f ? v : 0.0f;
            y[i] = from_f32<T>(fmaf(slope, lo, hi));
        }
    }
}

// Gradient of x * sigmoid(x) times the incoming dy. The row count and indices come from x and are
// reused for dy and dst, so all three need the same outer shape.
template <typename T>
void silu_back_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0]; // dy
    const vorn_tensor * src1 = dst->src[1]; // x
    const int64_t nc = src1->ne[0];
    const range r = split_even(vorn_nrows(src1), params->ith, params->nth);
    for (int64_t j = r.begin; j < r.end; j++) {
        const row_index ix = unflatten_row(j, src1->ne[1], src1->ne[2]);
        const T * x = (const T *) row_ptr(src1, ix.i1, ix.i2, ix.i3);
        const T * dy = (const T *) row_ptr(src0, ix.i1, ix.i2, ix.i3);
        T * dx = (T *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        for (int64_t i = 0; i < nc; i++) {
            const float xv = to_f32<T>(x[i]);
            // The derivative is s * (1 + x * (1 - s)); at x = 0, s is 0.5 and dx is dy / 2. For a
            // large negative x such as -100, expf overflows to infinity, s becomes 0 and the
            // result is a zero, not a NaN.
            const float s = 1.0f / (1.0f + expf(-xv));
            dx[i] = from_f32<T>((to_f32<T>(dy[i]) * s) * fmaf(xv, 1.0f - s, 1.0f));
        }
    }
}

} // namespace

extern "C" {

void vorn_compute_forward_scale(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    // Contiguity is what lets the loop reach row ir of any plane as ir * nb[1], without splitting
    // it into three indices.
    VORN_ASSERT(vorn_is_contiguous(src0));
    VORN_ASSERT(vorn_is_contiguous(dst));
    VORN_ASSERT(vorn_are_same_shape(src0, dst));

    const vorn_scale_params prm = vorn_op_params_get<vorn_scale_params>(dst);
    // Not const, because the vector multiply below takes the address of its scalar.
    float s = prm.s;
    const float b = prm.b;
    const int64_t nc = src0->ne[0];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);

    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const float * x = (const float *) ((const char *) src0->data + ir * src0->nb[1]);
        float * y = (float *) ((char *) dst->data + ir * dst->nb[1]);
        // A bias of -0 compares equal to zero and takes the multiply-only path. That path also
        // keeps a product of -0, which adding +0 would turn into +0.
        if (b != 0.0f) { // a NaN bias counts as nonzero
            for (int64_t i = 0; i < nc; i++) {
                y[i] = x[i] * s + b;
            }
        } else {
            copy_bytes(y, x, (size_t) nc * sizeof(float));
            vorn_vdsp_vsmul(y, 1, &s, y, 1, (vorn_vdsp_length) nc);
        }
    }
}

void vorn_compute_forward_clamp(const vorn_compute_params * params, vorn_tensor * dst) {
    switch (dst->src[0]->type) {
        case VORN_TYPE_F32: clamp_rows<float>(params, dst, "nb0 == sizeof(float)", "nb00 == sizeof(float)"); return;
        case VORN_TYPE_F16: clamp_rows<vorn_fp16_t>(params, dst, "nb0 == sizeof(vorn_fp16_t)", "nb00 == sizeof(vorn_fp16_t)"); return;
        default: VORN_FATAL();
    }
}

void vorn_compute_forward_leaky_relu(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_type type = dst->src[0]->type;
    if (type != VORN_TYPE_F32 && type != VORN_TYPE_F16) {
        VORN_FATAL();
    }
    // The type check comes first so that an unsupported type is fatal on every thread; after it,
    // thread 0 does all the work.
    if (params->ith != 0) {
        return;
    }
    if (type == VORN_TYPE_F32) {
        leaky_relu_rows<float>(dst);
    } else {
        leaky_relu_rows<vorn_fp16_t>(dst);
    }
}

void vorn_compute_forward_silu_back(const vorn_compute_params * params, vorn_tensor * dst) {
    // The type of dy picks the instantiation, and x and dst are then accessed as that same type.
    switch (dst->src[0]->type) {
        case VORN_TYPE_F32: silu_back_rows<float>(params, dst); return;
        case VORN_TYPE_F16: silu_back_rows<vorn_fp16_t>(params, dst); return;
        default: VORN_FATAL();
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

VORN_CPU_OP(silu_back) = {vorn_compute_forward_silu_back, nullptr, nullptr, nullptr};
VORN_CPU_OP(scale) = {vorn_compute_forward_scale, vorn_cpu_one_task, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(clamp) = {vorn_compute_forward_clamp, vorn_cpu_one_task, nullptr, nullptr};
// More tasks would gain nothing here, since the kernel returns at once on every thread but 0.
VORN_CPU_OP(leaky_relu) = {vorn_compute_forward_leaky_relu, vorn_cpu_one_task, nullptr, nullptr};
