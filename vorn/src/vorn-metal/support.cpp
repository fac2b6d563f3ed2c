// Which nodes the GPU computes. A node is accepted only when this backend
// has an encoder and a kernel instance for exactly its types and layout;
// everything else the scheduler runs on the CPU.

#include "metal-impl.h"

#include <limits.h>

#include <algorithm>

namespace {

// Answers for one node whether the device can run it. Bfloat tensors are turned away first on
// devices without that type; then a switch on the operation tests types, strides, shapes and
// element counts, partly through the small predicates defined ahead of it. Operations with longer
// rules hand the node to checks of their own, and an operation the switch doesn't list is refused.
// The cumulative sum also looks up its pipeline, since the thread limit bounds the row length it
// can take.
bool is_float(enum vorn_type t) { return t == VORN_TYPE_F32 || t == VORN_TYPE_F16; }

// The kernels index rows and grids with 32-bit counts.
bool fits_i32(const vorn_tensor * t) {
    // Both tests are needed. A 65536 by 32768 tensor passes this loop but has 2147483648 elements,
    // one more than INT32_MAX, and fails on the product. A tensor with a zero dimension has no
    // elements, yet an oversized other dimension still refuses it here.
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        if (t->ne[i] > INT32_MAX) return false;
    }
    return vorn_nelements(t) <= INT32_MAX;
}

// Source and destination types with a copy kernel.
bool cpy_pair(enum vorn_type src, enum vorn_type dst) {
    switch (src) {
        case VORN_TYPE_F32:
            // F32 is the only source that can be written to a quantised type. IQ4_NL appears as a
            // destination only, so it can be produced by a copy but not read back by one.
            switch (dst) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I32:
                case VORN_TYPE_Q8_0: case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_Q4_0:
                case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_IQ4_NL:
                    return true;
                default: return false;
            }
        case VORN_TYPE_F16:  return dst == VORN_TYPE_F32 || dst == VORN_TYPE_F16;
        // F16 and BF16 don't convert into each other directly; either one copies to itself or to
        // F32.
        case VORN_TYPE_BF16: return dst == VORN_TYPE_F32 || dst == VORN_TYPE_BF16;
        case VORN_TYPE_I32:  return dst == VORN_TYPE_F32 || dst == VORN_TYPE_I32;
        // Quantised sources are only decoded, never re-encoded: Q4_0 to F16 is accepted, while
        // Q4_0 to Q8_0 or even to Q4_0 is refused.
        case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1:
        case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0:
            return dst == VORN_TYPE_F32 || dst == VORN_TYPE_F16;
        default: return false;
    }
}

// Table types with a row-lookup kernel.
bool get_rows_table(enum vorn_type t) {
    switch (t) {
        // Wider than the copy sources, since a lookup only has to decode a row. Types are named
        // one by one, so a new enum value is refused until it is added here.
        case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I32:
        case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1:
        case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0: case VORN_TYPE_MXFP4:
        case VORN_TYPE_Q2_K: case VORN_TYPE_Q3_K: case VORN_TYPE_Q4_K: case VORN_TYPE_Q5_K: case VORN_TYPE_Q6_K:
        case VORN_TYPE_IQ2_XXS: case VORN_TYPE_IQ2_XS: case VORN_TYPE_IQ3_XXS: case VORN_TYPE_IQ3_S:
        case VORN_TYPE_IQ2_S: case VORN_TYPE_IQ1_S: case VORN_TYPE_IQ1_M: case VORN_TYPE_IQ4_NL: case VORN_TYPE_IQ4_XS:
            return true;
        default: return false;
    }
}

// Value and destination types with a row-store kernel.
bool set_rows_pair(enum vorn_type src, enum vorn_type dst) {
    switch (src) {
        case VORN_TYPE_F32:
            // Narrower than the F32 copy destinations: I32, Q1_0 and Q2_0 are absent, so a type
            // added to one list doesn't follow into the other.
            switch (dst) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_Q8_0:
                case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_IQ4_NL:
                    return true;
                default: return false;
            }
        case VORN_TYPE_F16:  return dst == VORN_TYPE_F16;
        case VORN_TYPE_BF16: return dst == VORN_TYPE_BF16;
        default: return false;
    }
}

// Largest power of two not above n, found by doubling: for 1000 it climbs to 512 and stops because
// 1024 is too large. Any n below 2 gives 1.
int pow2_floor(int n) {
    int p = 1;
    while (2 * p <= n) p *= 2;
    return p;
}

// The thread limit of the pipeline the getter gives for the node (the
// device's library compiles it once); the executor's limit without a library.
int pipeline_limit(vorn_metal_device_t dev,
                   vorn_metal_pipeline_with_params (*getter)(vorn_metal_library_t, const vorn_tensor *), const vorn_tensor * op) {
    if (!dev->library) return 1024;
    const vorn_metal_pipeline_with_params p = getter(dev->library, op);
    // The floor of 1 keeps a reported limit of zero from reaching the callers' arithmetic. A
    // lookup that yields no pipeline gets the same 1024 as a device without a library.
    return p.pipeline ? std::max(1, vorn_metal_pipeline_max_theads_per_threadgroup(p.pipeline)) : 1024;
}

} // namespace

// Most cases read s0 and s1 without a null test, so the node must already carry the sources its
// operation needs; the cases with optional sources test for null themselves. A true answer lets
// the node reach its kernel, so whatever a kernel assumes about layout has to be tested in its
// case.
bool vorn_metal_device_supports_op(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_metal_device_props & props = dev->props;
    // Done ahead of the switch so that the type lists below can name BF16 without asking about the
    // device each time. It looks at the result and the first three sources.
    if (!props.has_bfloat) {
        if (op->type == VORN_TYPE_BF16) return false;
        for (int i = 0; i < 3; ++i) {
            if (op->src[i] && op->src[i]->type == VORN_TYPE_BF16) return false;
        }
    }
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    switch (op->op) {
        // Accepted whatever their type or strides, though a view of a BF16 tensor was already
        // refused above if the device lacks bfloat.
        case VORN_OP_NONE:
        case VORN_OP_RESHAPE:
        case VORN_OP_VIEW:
        case VORN_OP_PERMUTE:
        case VORN_OP_TRANSPOSE:
            return true;

        // The first source must have the result's shape, but the second is held only to the type
        // and its own row layout, which leaves room for broadcasting. Mixed types such as F32 plus
        // F16 are refused.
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
            // Only UNARY carries a function id to be bounded; the other operations in this group
            // skip the test.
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
            // Without a second source its tests drop out. With one, both must agree in shape and
            // type, because the gate pairs their elements one to one.
            return vorn_is_contiguous_1(s0) && is_float(s0->type) && op->type == s0->type &&
                   (!s1 || (vorn_are_same_shape(s0, s1) && s1->type == s0->type && vorn_is_contiguous_1(s1))) &&
                   vorn_is_contiguous_1(op) && vorn_is_contiguous_rows(op) && vorn_is_contiguous_rows(s0) &&
                   (!s1 || vorn_is_contiguous_rows(s1)) && fits_i32(op) && fits_i32(s0);

        // A row of the second source is added to a row of the result, so their lengths must be
        // equal. The I32 source picks which row, and the limits on the outer dimensions make the
        // second source a plain matrix.
        case VORN_OP_ADD_ID:
            // rows of the first source by its strides; the destination packed
            return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->src[2]->type == VORN_TYPE_I32 &&
                   op->type == VORN_TYPE_F32 && vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) &&
                   vorn_is_contiguous(op) && s0->ne[3] == 1 && s1->ne[2] == 1 && s1->ne[3] == 1 &&
                   vorn_is_contiguous_rows(op->src[2]) && s1->ne[0] == op->ne[0] && fits_i32(op) && fits_i32(s1);

        // Equal shapes and packed data together mean that one index reaches the matching element
        // in all three tensors.
        case VORN_OP_SILU_BACK:
            // one F32 kernel over packed elements
            return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && vorn_is_contiguous(op) &&
                   vorn_are_same_shape(s0, s1) && vorn_are_same_shape(op, s0) && fits_i32(op);

        // Only the element count is tested here; the rules on types and shapes for the whole group
        // sit in the shared function, which runs only if the count fits.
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

        case VORN_OP_CONV_2D:
            // the output's strides are honoured; the kernel is read packed
            return vorn_is_contiguous(s0) && is_float(s0->type) && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   fits_i32(op) && fits_i32(s0) && fits_i32(s1);

        // One input channel per filter is what makes the convolution depthwise, hence the test on
        // ne[2]. Unlike the plain 2D case, the kernel need not be packed.
        case VORN_OP_CONV_2D_DW:
            return is_float(s0->type) && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && s0->ne[2] == 1 &&
                   fits_i32(op) && fits_i32(s1);

        case VORN_OP_CONV_3D:
            return vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && is_float(s0->type) && s1->type == VORN_TYPE_F32 &&
                   op->type == VORN_TYPE_F32 && fits_i32(op) && fits_i32(s1);

        case VORN_OP_CONV_TRANSPOSE_1D:
            // instances: an F32 or F16 kernel over an F32 signal, both packed
            return vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && is_float(s0->type) && s1->type == VORN_TYPE_F32 &&
                   op->type == VORN_TYPE_F32 && fits_i32(op) && fits_i32(s0) && fits_i32(s1);

        // The tap limit counts the kernel's plane: 32 by 32 gives 1024 and passes, 33 by 32 gives
        // 1056 and goes to the CPU.
        case VORN_OP_CONV_TRANSPOSE_2D:
            // one image (the argument record has no batch), one thread per tap
            return vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && is_float(s0->type) && s1->type == VORN_TYPE_F32 &&
                   op->type == VORN_TYPE_F32 && s1->ne[3] == 1 && s0->ne[0] * s0->ne[1] <= 1024 && fits_i32(op) &&
                   fits_i32(s0) && fits_i32(s1);

        case VORN_OP_COL2IM_1D:
            // BF16 is named separately because is_float leaves it out.
            return (s0->type == VORN_TYPE_F32 || s0->type == VORN_TYPE_F16 || s0->type == VORN_TYPE_BF16) &&
                   op->type == s0->type && vorn_is_contiguous(s0) && vorn_is_contiguous(op) && fits_i32(op) && fits_i32(s0);

        case VORN_OP_POOL_1D:
        case VORN_OP_POOL_2D: {
            // planes are read packed; kinds other than max and average, and
            // empty windows, are the CPU's
            const int32_t kind = vorn_get_op_params_i32(op, 0);
            // The window size sits in parameter 1 for the 1D form and in 1 and 2 for the 2D form,
            // so the second is read only for 2D. A window of zero would leave nothing to take a
            // maximum or an average of.
            const bool windows = op->op == VORN_OP_POOL_1D
                                     ? vorn_get_op_params_i32(op, 1) >= 1
                                     : vorn_get_op_params_i32(op, 1) >= 1 && vorn_get_op_params_i32(op, 2) >= 1;
            return vorn_is_contiguous(s0) && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous(op) && (kind == VORN_OP_POOL_MAX || kind == VORN_OP_POOL_AVG) && windows;
        }

        case VORN_OP_UPSCALE: {
            // The mode is the low byte and the higher bits are dropped before the comparison:
            // 0x101 is tested as mode 1. Without the mask, a value with higher bits set would look
            // like an unknown mode.
            const int32_t mode = vorn_get_op_params_i32(op, 0) & 0xFF;
            return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && mode < VORN_SCALE_MODE_COUNT &&
                   !vorn_is_empty(s0);
        }

        // Unlike the other delegated cases, no element count is tested here; the called function
        // makes the whole decision.
        case VORN_OP_MUL_MAT:
        case VORN_OP_MUL_MAT_ID:
            return vorn_metal_mul_mat_supported(props, op);

        case VORN_OP_DUP:
        case VORN_OP_CPY:
        case VORN_OP_CONT:
            // one kernel per (source, destination) pair; a block is written
            // whole into one destination row of the same length
            if (!cpy_pair(s0->type, op->type)) return false;
            // Only the totals must agree, so a copy may also reshape, such as 8 by 4 into 4 by 8.
            if (vorn_nelements(s0) != vorn_nelements(op) || !fits_i32(s0) || !fits_i32(op)) return false;
            // Source rows must be whole blocks: with blocks of 32 elements a row of 64 passes and
            // a row of 48 doesn't.
            if (s0->ne[0] % vorn_blck_size(s0->type) != 0) return false;
            // A quantised destination can't be reshaped along its rows, since its blocks are
            // formed from source rows of that length. Plain destinations are free of this.
            if (vorn_is_quantized(op->type) && s0->ne[0] != op->ne[0]) return false;
            return true;

        // The first source must already have the result's type, while the second may be converted
        // on the way, such as F32 values set into an F16 tensor. The copy table also drops plain
        // types it doesn't list, such as I8.
        case VORN_OP_SET:
            // plain copies of both sources into the destination's type
            return !vorn_is_quantized(op->type) && !vorn_is_quantized(s0->type) && !vorn_is_quantized(s1->type) &&
                   cpy_pair(s0->type, op->type) && cpy_pair(s1->type, op->type) && s0->type == op->type &&
                   fits_i32(op) && fits_i32(s1);

        // The result must share the first source's layout exactly; the second, the part being
        // added, may have a shape of its own.
        case VORN_OP_ACC:
            return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) && vorn_are_same_layout(s0, op) &&
                   fits_i32(op) && fits_i32(s1);

        // An I32 table keeps its type and any other table is read out as F32. The stride test asks
        // for packed elements within a table row but lets the rows themselves lie apart.
        case VORN_OP_GET_ROWS:
            // kernels for the plain tables and every type with a dequantiser
            return get_rows_table(s0->type) && s1->type == VORN_TYPE_I32 &&
                   op->type == (s0->type == VORN_TYPE_I32 ? VORN_TYPE_I32 : VORN_TYPE_F32) && vorn_is_contiguous_rows(op) &&
                   s0->nb[0] == vorn_type_size(s0->type) && fits_i32(op) && fits_i32(s1);

        case VORN_OP_SET_ROWS:
            // Here s0 holds the new values and s1 the row indices, in 32 or 64 bits. The result's
            // rows must be whole blocks because each is encoded as a unit.
            return set_rows_pair(s0->type, op->type) && (s1->type == VORN_TYPE_I64 || s1->type == VORN_TYPE_I32) &&
                   vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(op) &&
                   op->ne[0] % vorn_blck_size(op->type) == 0 && fits_i32(op) && fits_i32(s0);

        case VORN_OP_CONCAT:
            // Joining only moves elements, so integer types are accepted too, but quantised types
            // are not.
            switch (op->type) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I8:
                case VORN_TYPE_I16: case VORN_TYPE_I32: case VORN_TYPE_I64: break;
                default: return false;
            }
            return s0->type == op->type && s1->type == op->type && fits_i32(op);

        case VORN_OP_REPEAT:
            // A shorter list than for CONCAT: I8 and I64 are missing here.
            switch (op->type) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I32: case VORN_TYPE_I16: break;
                default: return false;
            }
            return s0->type == op->type && fits_i32(op);

        case VORN_OP_PAD:
            // right padding only, and no wrap-around
            for (int i : {0, 2, 4, 6, 8}) {
                // Slots 0, 2, 4 and 6 hold the left padding of the four dimensions and slot 8 the
                // wrap-around flag. The odd slots between them are the right padding and may hold
                // any amount.
                if (vorn_get_op_params_i32(op, i) != 0) return false;
            }
            return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && fits_i32(op);

        case VORN_OP_PAD_REFLECT_1D:
            // Reflection doesn't repeat the edge element, so each side can be padded by at most
            // the row length less one: a row of 4 allows 3.
            return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_get_op_params_i32(op, 0) < s0->ne[0] &&
                   vorn_get_op_params_i32(op, 1) < s0->ne[0] && fits_i32(op);

        case VORN_OP_ROLL:
        case VORN_OP_DIAG:
            return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && fits_i32(op);

        case VORN_OP_TRI:
            return (is_float(s0->type) || s0->type == VORN_TYPE_BF16) && op->type == s0->type &&
                   s0->nb[0] == vorn_type_size(s0->type) && vorn_get_op_params_i32(op, 0) >= 0 &&
                   vorn_get_op_params_i32(op, 0) <= 3 && fits_i32(op);

        // This operation has no input tensor, so s0 may be null and must not be read here.
        case VORN_OP_ARANGE:
            return op->type == VORN_TYPE_F32 && fits_i32(op);

        case VORN_OP_TIMESTEP_EMBEDDING:
            // For the result only the element stride is tested, so its rows may lie apart.
            return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous(s0) &&
                   op->nb[0] == sizeof(float) && fits_i32(op);

        // The kernel tensor s0 contributes only its shape to this operation, which is why nothing
        // about it is tested.
        case VORN_OP_IM2COL:
            return s1->type == VORN_TYPE_F32 && vorn_is_contiguous(s1) && is_float(op->type) && vorn_is_contiguous(op) &&
                   fits_i32(op) && fits_i32(s1);

        case VORN_OP_SUM:
            // the source read as one packed F32 array
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous(s0);

        // Each row is reduced by itself, so gaps between rows are fine, unlike in SUM. The count
        // is tested on the source, as the result has just one element per row.
        case VORN_OP_SUM_ROWS:
        case VORN_OP_MEAN:
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous_rows(s0) && fits_i32(s0);

        case VORN_OP_CUMSUM: {
            // blocks of at most the pipeline's power-of-two thread count, and at
            // most that many blocks; the result written packed
            if (!props.has_simdgroup_reduction || s0->type != VORN_TYPE_F32 || op->type != VORN_TYPE_F32 ||
                !vorn_is_contiguous_rows(s0) || !vorn_is_contiguous(op) || !fits_i32(s0)) {
                // Leaving here keeps nodes that fail the cheap tests from causing a pipeline
                // lookup, which may compile.
                return false;
            }
            // Rounded down to a power of two: a limit of 1000 gives 512.
            const int64_t nth = pow2_floor(pipeline_limit(dev, vorn_metal_library_get_pipeline_cumsum_blk, op));
            // With 512 threads the longest row is 512 blocks of 512 elements, 262144 in all; a
            // longer one is refused.
            return s0->ne[0] <= nth * nth;
        }

        case VORN_OP_ARGMAX:
            // one row of a matrix per threadgroup, elements packed
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_I32 &&
                   vorn_is_contiguous_1(s0) && s0->nb[0] == sizeof(float) && s0->ne[2] == 1 && s0->ne[3] == 1 &&
                   vorn_is_contiguous(op) && fits_i32(s0);

        case VORN_OP_ARGSORT:
        case VORN_OP_TOP_K: {
            // F32 instances; rows of indices written packed
            if (op->op == VORN_OP_ARGSORT) {
                // Only ARGSORT carries a sort direction in its parameters, so TOP_K must not be
                // judged by this slot.
                const int32_t order = vorn_get_op_params_i32(op, 0);
                if (order != VORN_SORT_ORDER_ASC && order != VORN_SORT_ORDER_DESC) return false;
            }
            return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_I32 && vorn_is_contiguous_rows(s0) &&
                   vorn_is_contiguous(op) && fits_i32(s0);
        }

        // The result is I64 although the counting is narrower, so the input is kept below
        // 2147483648 elements: even if all pairs match, the count fits. The cast makes the shift a
        // 64-bit one, as 1 << 31 doesn't fit an int.
        case VORN_OP_COUNT_EQUAL:
            // the count added in 32 bits
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_I32 && s1->type == VORN_TYPE_I32 &&
                   op->type == VORN_TYPE_I64 && vorn_are_same_shape(s0, s1) && vorn_nelements(s0) < (int64_t(1) << 31);

        case VORN_OP_OPT_STEP_ADAMW:
        case VORN_OP_OPT_STEP_SGD: {
            // element by element over packed F32 tensors
            const int n_state = op->op == VORN_OP_OPT_STEP_ADAMW ? 4 : 2;
            const vorn_tensor * hp = op->src[n_state];
            if (!props.has_simdgroup_reduction || !hp || hp->type != VORN_TYPE_F32 || !vorn_is_contiguous(hp) ||
                vorn_nelements(hp) != (op->op == VORN_OP_OPT_STEP_ADAMW ? 7 : 2) || !fits_i32(s0)) {
                return false;
            }
            for (int i = 0; i < n_state; ++i) {
                const vorn_tensor * t = op->src[i];
                // Each state tensor must match the parameter tensor s0 in shape, since one element
                // index is used for all of them.
                if (!t || t->type != VORN_TYPE_F32 || !vorn_is_contiguous(t) || !vorn_are_same_shape(t, s0)) return false;
            }
            return true;
        }

        case VORN_OP_SSM_CONV:
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
                   op->type == VORN_TYPE_F32 && vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && fits_i32(s0) && fits_i32(op);

        case VORN_OP_SSM_SCAN: {
            // the CPU kernel's layout: packed state rows, x rows, B and C groups
            for (int i = 0; i < 7; ++i) {
                // The first six sources are F32 and the seventh holds I32 ids. This loop must come
                // before the lines below, which read the sources without a null test.
                const vorn_tensor * t = op->src[i];
                if (!t || t->type != (i == 6 ? VORN_TYPE_I32 : VORN_TYPE_F32) || t->nb[0] != vorn_type_size(t->type)) return false;
            }
            const vorn_tensor * x = s1;
            const vorn_tensor * A = op->src[3];
            const vorn_tensor * B = op->src[4];
            const vorn_tensor * C = op->src[5];
            // Worked example: nc = 16, nr = 4, nh = 2, ns = 1 requires state strides of 64, 256
            // and 512 bytes. An x of 24 elements needs a result of 24 + 16 * 4 * 2 * 1 = 152,
            // because the output and the new states share one tensor.
            const int64_t nc = s0->ne[0], nr = s0->ne[1], nh = x->ne[1], ns = x->ne[3], ng = B->ne[1];
            // The test ng > 0 must stay ahead of nh % ng, which would otherwise divide by zero.
            return props.has_simdgroup_reduction && op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) && ng > 0 &&
                   nh % ng == 0 && C->ne[1] == ng && x->ne[0] == nr && (A->ne[0] == 1 || A->ne[0] == nc) && A->ne[1] >= nh &&
                   op->src[6]->ne[0] >= ns && s0->nb[1] == (size_t) nc * 4 && s0->nb[2] == (size_t) (nc * nr) * 4 &&
                   s0->nb[3] == (size_t) (nc * nr * nh) * 4 && x->nb[1] == (size_t) nr * 4 && B->nb[1] == (size_t) nc * 4 &&
                   C->nb[1] == (size_t) nc * 4 && vorn_nelements(x) + nc * nr * nh * ns == vorn_nelements(op) && fits_i32(op);
        }

        case VORN_OP_RWKV_WKV6:
        case VORN_OP_RWKV_WKV7: {
            // packed F32 operands, heads of 64 channels
            const int n_src = op->op == VORN_OP_RWKV_WKV7 ? 7 : 6;
            for (int i = 0; i < n_src; ++i) {
                if (!op->src[i] || op->src[i]->type != VORN_TYPE_F32 || !vorn_is_contiguous(op->src[i])) return false;
            }
            const int64_t H = s1->ne[1];
            // H > 0 guards the divisions after it. A width of 2048 with 32 heads gives 64 and
            // passes; with 16 heads it gives 128 and is refused.
            return op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) && H > 0 && op->ne[0] % H == 0 && op->ne[0] / H == 64 &&
                   fits_i32(op);
        }

        case VORN_OP_GATED_DELTA_NET: {
            // instances for value heads of 32, 64 and 128
            const int64_t S = op->src[2]->ne[0];
            if (!props.has_simdgroup_reduction || (S != 32 && S != 64 && S != 128)) return false;
            for (int i = 0; i < 6; ++i) {
                if (op->src[i]->type != VORN_TYPE_F32) return false;
            }
            return vorn_is_contiguous_rows(op->src[0]) && vorn_is_contiguous_rows(op->src[1]) &&
                   vorn_is_contiguous_rows(op->src[2]) && vorn_is_contiguous(op->src[3]) && vorn_is_contiguous(op->src[4]) &&
                   vorn_is_contiguous(op->src[5]) && op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) &&
                   vorn_get_op_params_i32(op, 0) <= INT16_MAX && fits_i32(op);
        }

        case VORN_OP_SOLVE_TRI:
            // Row lengths of both sources must fit a signed 16-bit value, so 32767 passes and
            // 32768 doesn't.
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
                   op->type == VORN_TYPE_F32 && s0->ne[0] <= INT16_MAX && s1->ne[0] <= INT16_MAX && fits_i32(op);

        case VORN_OP_LIGHTNING_INDEXER: {
            // heads of 128 values, 64 heads, keys of a type the attention
            // kernels decode; shapes as the CPU kernel checks them, since the
            // kernel reads and writes by them unchecked
            const vorn_tensor * w = op->src[2];
            const vorn_tensor * m = op->src[3];
            // Null sources are ruled out before s1->type and the shapes below are read.
            if (!props.has_simdgroup_mm || !s0 || !s1 || !w || !m) return false;
            // the keys in half and a tile of scores per simdgroup
            const uint64_t smem = OP_LIGHTNING_INDEXER_NKPSG * OP_LIGHTNING_INDEXER_NSG * OP_LIGHTNING_INDEXER_DK * 2 +
                                  OP_LIGHTNING_INDEXER_NSG * OP_LIGHTNING_INDEXER_NHPTG * OP_LIGHTNING_INDEXER_NKPSG * 4;
            if (smem > props.max_theadgroup_memory_size) return false;
            // Quantised types outside this list, such as the K and IQ families, are refused for
            // the keys even though GET_ROWS can decode them.
            switch (s1->type) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_Q4_0:
                case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0:
                    break;
                default: return false;
            }
            // The sizes come from the result, and every source is measured against them. The
            // queries, keys and weights must match exactly, while the mask may be larger than
            // needed in its first two dimensions. The result has a single plane because the scores
            // of the heads are combined.
            const int64_t n_kv = op->ne[0], n_batch = op->ne[1], n_seq = op->ne[3];
            return s0->ne[0] == OP_LIGHTNING_INDEXER_DK && s0->ne[1] == OP_LIGHTNING_INDEXER_NH && s0->type == VORN_TYPE_F32 &&
                   w->type == VORN_TYPE_F32 && m->type == VORN_TYPE_F16 && op->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) && vorn_is_contiguous_rows(w) &&
                   vorn_is_contiguous_rows(m) && vorn_is_contiguous_rows(op) && s0->nb[1] % sizeof(float) == 0 &&
                   s1->ne[0] == OP_LIGHTNING_INDEXER_DK && s1->ne[2] == n_kv && s1->ne[3] == n_seq &&
                   s0->ne[2] == n_batch && s0->ne[3] == n_seq && w->ne[0] == OP_LIGHTNING_INDEXER_NH &&
                   w->ne[1] == n_batch && w->ne[3] == n_seq && m->ne[0] >= n_kv && m->ne[1] >= n_batch && m->ne[3] > 0 &&
                   op->ne[2] == 1 && fits_i32(op) && fits_i32(m);
        }

        // This operation and the two after it are built for a width of four: a 4 by 4 result here,
        // second-source rows of 4 in the next, and a 4 by 4 fourth source in the last. Other
        // widths go to the CPU.
        case VORN_OP_DSV4_HC_COMB:
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
                   op->src[2]->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && s0->ne[0] == 24 &&
                   op->src[2]->ne[0] == 24 && s1->ne[0] >= 3 && op->ne[0] == 4 && op->ne[1] == 4 && fits_i32(s0);

        case VORN_OP_DSV4_HC_PRE:
            return props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
                   op->type == VORN_TYPE_F32 && s0->ne[1] == 4 && s1->ne[0] == 4 && fits_i32(s0);

        case VORN_OP_DSV4_HC_POST:
            // All four sources are read without a null test, so each must be set on the node.
            for (int i = 0; i < 4; ++i) {
                if (op->src[i]->type != VORN_TYPE_F32) return false;
            }
            return props.has_simdgroup_reduction && op->type == VORN_TYPE_F32 && s1->ne[1] == 4 && op->src[2]->ne[0] == 4 &&
                   op->src[3]->ne[0] == 4 && op->src[3]->ne[1] == 4 && fits_i32(op);

        default:
            // no encoder on this backend
            return false;
    }
}
