// FILL (every element one constant) and TRI (one triangle of each matrix
// kept, the rest zero): tensors written from a rule.

#include "common.h"

using namespace vorn::ops;

namespace {

template <typename T>
void fill_rows(const vorn_compute_params * params, vorn_tensor * dst, T v) {
    const range r = split_even(vorn_nrows(dst), params->ith, params->nth);
    const int64_t ne0 = dst->ne[0];
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ri = unflatten_row(ir, dst->ne[1], dst->ne[2]);
        T * y = (T *) row_ptr(dst, ri.i1, ri.i2, ri.i3);
        for (int64_t i0 = 0; i0 < ne0; i0++) {
            y[i0] = v;
        }
    }
}

// Keep predicates by triangle kind, (column, row).
bool keep_upper_diag(int32_t c, int32_t r) { return c >= r; }
bool keep_upper(int32_t c, int32_t r)      { return c > r; }
bool keep_lower_diag(int32_t c, int32_t r) { return c <= r; }
bool keep_lower(int32_t c, int32_t r)      { return c < r; }

using keep_fn = bool (*)(int32_t, int32_t);
constexpr keep_fn tri_keep[4] = {keep_upper_diag, keep_upper, keep_lower_diag, keep_lower};

} // namespace

extern "C" {

VORN_CPU_KERNEL(fill) {
    const vorn_tensor * src0 = dst->src[0];
    const float c = vorn_op_params_get<vorn_fill_params>(dst).c;
    // Elements of the source's size are written into dst's rows.
    if (dst->type != src0->type && (src0->type == VORN_TYPE_F32 || src0->type == VORN_TYPE_F16)) {
        VORN_ASSERT(dst->type == src0->type);
    }
    switch (src0->type) {
        case VORN_TYPE_F32: fill_rows<float>(params, dst, c); break;
        case VORN_TYPE_F16: fill_rows<vorn_fp16_t>(params, dst, vorn_cpu_f32_to_f16(c)); break;
        default: VORN_ABORT("unsupported type for vorn_compute_forward_fill: %s", vorn_type_name(src0->type));
    }
}

VORN_CPU_KERNEL(tri) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_is_contiguous(src0));
    // The destination is written through its own strides: it must be an F32
    // tensor of the source's shape.
    VORN_ASSERT(dst->type == VORN_TYPE_F32 && vorn_are_same_shape(src0, dst) && dst->nb[0] == sizeof(float));
    const uint32_t kind = (uint32_t) vorn_op_params_get<vorn_tri_params>(dst).type;
    if (kind > 3) {
        VORN_ABORT("invalid tri type");
    }
    const keep_fn keep = tri_keep[kind];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    const int64_t ne0 = dst->ne[0];
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ri = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const float * x = (const float *) row_ptr(src0, ri.i1, ri.i2, ri.i3);
        float * y = (float *) row_ptr(dst, ri.i1, ri.i2, ri.i3);
        const int32_t i1 = (int32_t) ri.i1;
        for (int64_t i0 = 0; i0 < ne0; i0++) {
            y[i0] = keep((int32_t) i0, i1) ? x[i0] : 0.0f;
        }
    }
}

} // extern "C"
