// Which nodes the GPU computes. A node is accepted only when this backend
// has an encoder and a kernel instance for exactly its types and layout;
// everything else the scheduler runs on the CPU.

#include "metal-impl.h"

#include <limits.h>

namespace {

bool is_float(enum vorn_type t) { return t == VORN_TYPE_F32 || t == VORN_TYPE_F16; }

// The kernels index rows and grids with 32-bit counts.
bool fits_i32(const vorn_tensor * t) {
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        if (t->ne[i] > INT32_MAX) return false;
    }
    return vorn_nelements(t) <= INT32_MAX;
}

} // namespace

bool vorn_metal_device_supports_op(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_metal_device_props & props = dev->props;
    if (!props.has_bfloat) {
        if (op->type == VORN_TYPE_BF16) return false;
        for (int i = 0; i < 3; ++i) {
            if (op->src[i] && op->src[i]->type == VORN_TYPE_BF16) return false;
        }
    }
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    switch (op->op) {
        case VORN_OP_NONE:
        case VORN_OP_RESHAPE:
        case VORN_OP_VIEW:
        case VORN_OP_PERMUTE:
        case VORN_OP_TRANSPOSE:
            return true;

        case VORN_OP_ADD:
        case VORN_OP_SUB:
        case VORN_OP_MUL:
        case VORN_OP_DIV:
            // instances: f32/f32/f32 and f16/f16/f16; rows written contiguously
            return vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) && is_float(s0->type) &&
                   s1->type == s0->type && op->type == s0->type && vorn_is_contiguous_rows(op) &&
                   vorn_are_same_shape(op, s0) && fits_i32(op) && fits_i32(s1);

        case VORN_OP_SQR:
        case VORN_OP_SQRT:
        case VORN_OP_LOG:
        case VORN_OP_SIN:
        case VORN_OP_COS:
        case VORN_OP_SCALE:
        case VORN_OP_CLAMP:
        case VORN_OP_FILL:
        case VORN_OP_LEAKY_RELU:
        case VORN_OP_UNARY:
            if (op->op == VORN_OP_UNARY && (vorn_get_unary_op(op) < 0 || vorn_get_unary_op(op) >= VORN_UNARY_OP_COUNT)) return false;
            // instances f32_f32 and f16_f16; the one-element-per-group form
            // takes the destination as contiguous as the source
            return vorn_is_contiguous_rows(s0) && is_float(s0->type) && op->type == s0->type &&
                   vorn_is_contiguous_rows(op) && vorn_are_same_shape(op, s0) &&
                   (!vorn_is_contiguous(s0) || vorn_is_contiguous(op)) && fits_i32(op);

        case VORN_OP_GLU:
            // instances f32 and f16 of the six gate functions; rows read and
            // written through their row strides, elements packed
            if (vorn_get_glu_op(op) < 0 || vorn_get_glu_op(op) >= VORN_GLU_OP_COUNT) return false;
            return vorn_is_contiguous_1(s0) && is_float(s0->type) && op->type == s0->type &&
                   (!s1 || (vorn_are_same_shape(s0, s1) && s1->type == s0->type && vorn_is_contiguous_1(s1))) &&
                   vorn_is_contiguous_1(op) && vorn_is_contiguous_rows(op) && vorn_is_contiguous_rows(s0) &&
                   (!s1 || vorn_is_contiguous_rows(s1)) && fits_i32(op) && fits_i32(s0);

        case VORN_OP_ADD_ID:
            // rows of the first source by its strides; the destination packed
            return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->src[2]->type == VORN_TYPE_I32 &&
                   op->type == VORN_TYPE_F32 && vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) &&
                   vorn_is_contiguous(op) && s0->ne[3] == 1 && s1->ne[2] == 1 && s1->ne[3] == 1 &&
                   vorn_is_contiguous_rows(op->src[2]) && s1->ne[0] == op->ne[0] && fits_i32(op) && fits_i32(s1);

        case VORN_OP_SILU_BACK:
            // one F32 kernel over packed elements
            return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && vorn_is_contiguous(op) &&
                   vorn_are_same_shape(s0, s1) && vorn_are_same_shape(op, s0) && fits_i32(op);

        case VORN_OP_NORM:
        case VORN_OP_RMS_NORM:
        case VORN_OP_L2_NORM:
        case VORN_OP_GROUP_NORM:
        case VORN_OP_SOFT_MAX:
        case VORN_OP_ROPE:
        case VORN_OP_ROPE_BACK:
            return fits_i32(op) && vorn_metal_norm_softmax_rope_supported(props, op);

        case VORN_OP_FLASH_ATTN_EXT:
            // instances for F32, F16 and BF16 K/V at the listed head sizes;
            // the dispatch must fit the device's threadgroup memory
            return fits_i32(op) && vorn_metal_flash_attn_ext_supported(props, op);

        default:
            // no encoder on this backend
            return false;
    }
}
