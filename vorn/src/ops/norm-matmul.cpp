// Row normalisations, matrix products, scaling and window writes.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// NORM, RMS_NORM, L2_NORM: one node shape, the epsilon in word 0.
vorn_tensor * norm_impl(vorn_context * ctx, vorn_tensor * a, float eps, vorn_op op, bool inplace) {
    // For the in-place form the operator, the epsilon and the source go on a new view record, so a
    // keeps its own operator and sources and can still be read as the input of this node.
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_norm_params{eps});
    return node(result, op, {a});
}

// Both public group norm forms end here and differ only in the inplace flag. The group count must
// be positive and is stored next to the epsilon, since neither can be derived from the operand's
// shape.
vorn_tensor * group_norm_impl(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps, bool inplace) {
    // The kernel divides the channels by the group count.
    VORN_ASSERT(ngrp > 0);
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_group_norm_params{ngrp, eps});
    return node(result, VORN_OP_GROUP_NORM, {a});
}

// Shared by the plain and the biased forms; the plain ones pass b as 0, so one operator and one
// parameter record serve all four entry points.
vorn_tensor * scale_impl(vorn_context * ctx, vorn_tensor * a, float s, float b, bool inplace) {
    // Elements must be packed within a row, and planes must follow from nb[1], but nb[1] itself is
    // free. Rows of three F32 values spaced 16 bytes apart pass as long as nb[2] is 16 * ne[1].
    VORN_ASSERT(vorn_is_padded_1d(a));
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_scale_params{s, b});
    return node(result, VORN_OP_SCALE, {a});
}

// Describes a window into a by three byte strides and a byte offset, with b as the data for it.
// The result has the type and extents of a, never those of b.
vorn_tensor * set_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // Compares element counts, not extents, so b may be shaped differently from a, for example a
    // row of 12 values going into a 4 x 3 tensor.
    VORN_ASSERT(vorn_nelements(a) >= vorn_nelements(b));
    assert_window_strides(nb1, nb2, nb3);
    vorn_tensor * result = like(ctx, a, inplace);
    // The limit is 2^30 = 1073741824 bytes, exclusive, which keeps the offset within the 32-bit
    // word it is cast to below.
    VORN_ASSERT(offset < (size_t)(1 << 30));
    // The narrowing casts keep their values because of the checks above. The in-place flag is
    // stored as a word of its own because both forms carry the same operator code.
    vorn_op_params_set(result, vorn_window_params{(int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0});
    return node(result, VORN_OP_SET, {a, b});
}

} // namespace

extern "C" {

// Each entry pairs a public name with its operator code. An entry added here gains both the plain
// and the in-place function without further code.
#define VORN_NORM_OPS(X) X(norm, VORN_OP_NORM) X(rms_norm, VORN_OP_RMS_NORM) X(l2_norm, VORN_OP_L2_NORM)

// Token pasting builds the names, so X(norm, VORN_OP_NORM) defines vorn_norm and
// vorn_norm_inplace, both forwarding to norm_impl.
#define X(name, code)                                                                       \
    vorn_tensor * vorn_##name(vorn_context * ctx, vorn_tensor * a, float eps) {             \
        return norm_impl(ctx, a, eps, code, false);                                         \
    }                                                                                       \
    vorn_tensor * vorn_##name##_inplace(vorn_context * ctx, vorn_tensor * a, float eps) {   \
        return norm_impl(ctx, a, eps, code, true);                                          \
    }
VORN_NORM_OPS(X)
#undef X

vorn_tensor * vorn_rms_norm_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float eps) {
    // The result follows a in type and extents; b is wired as the second source without any shape
    // rule here. The epsilon uses the same record as the forward norms.
    vorn_tensor * result = like(ctx, a, false);
    vorn_op_params_set(result, vorn_norm_params{eps});
    return node(result, VORN_OP_RMS_NORM_BACK, {a, b});
}

vorn_tensor * vorn_group_norm(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps) {
    return group_norm_impl(ctx, a, ngrp, eps, false);
}

vorn_tensor * vorn_group_norm_inplace(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps) {
    return group_norm_impl(ctx, a, ngrp, eps, true);
}

// Dimension 0 is the one summed over and must match. With a of {64, 32, 1, 1} and b of {64, 10, 2,
// 1} the result is {32, 10, 2, 1}, and a's single plane serves both planes of b. The result is F32
// whatever the operand types are.
vorn_tensor * vorn_mul_mat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(vorn_can_mul_mat(a, b));
    VORN_ASSERT(!vorn_is_transposed(a));
    return node(new_result(ctx, VORN_TYPE_F32, {a->ne[1], b->ne[1], b->ne[2], b->ne[3]}), VORN_OP_MUL_MAT, {a, b});
}

// Reads the whole parameter record, changes one field and writes it back, so a hint set earlier
// survives. The assertion also turns away nodes made by vorn_mul_mat_id, which have another
// operator code.
void vorn_mul_mat_set_prec(vorn_tensor * a, enum vorn_prec prec) {
    VORN_ASSERT(a->op == VORN_OP_MUL_MAT);
    vorn_mul_mat_params p = vorn_op_params_get<vorn_mul_mat_params>(a);
    p.prec = (int32_t) prec;
    vorn_op_params_set(a, p);
}

void vorn_mul_mat_set_hint(vorn_tensor * a, enum vorn_mul_mat_hint hint) {
    VORN_ASSERT(a->op == VORN_OP_MUL_MAT);
    // Same read, change and write as for the precision, so the two setters can be called in either
    // order.
    vorn_mul_mat_params p = vorn_op_params_get<vorn_mul_mat_params>(a);
    p.hint = (int32_t) hint;
    vorn_op_params_set(a, p);
}

// Multiplies with matrices picked from the stack as by the indexes in ids. With as of {64, 32, 8},
// b of {64, 1, 10} and ids of {2, 10}, the result is {32, 2, 10, 1}: one row for each index.
vorn_tensor * vorn_mul_mat_id(vorn_context * ctx, vorn_tensor * as, vorn_tensor * b, vorn_tensor * ids) {
    VORN_ASSERT(!vorn_is_transposed(as));
    VORN_ASSERT(ids->type == VORN_TYPE_I32);
    VORN_ASSERT(as->ne[3] == 1);
    VORN_ASSERT(b->ne[3] == 1);
    VORN_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    VORN_ASSERT(ids->ne[1] == b->ne[2]);
    VORN_ASSERT(as->ne[0] == b->ne[0]);
    // Using multiple_of avoids a division by zero for an empty b: when b->ne[1] is 0, only
    // ids->ne[0] == 0 passes.
    VORN_ASSERT_AS(multiple_of(ids->ne[0], b->ne[1]), "ids->ne[0] % b->ne[1] == 0");
    return node(new_result(ctx, VORN_TYPE_F32, {as->ne[1], ids->ne[0], b->ne[2], 1}), VORN_OP_MUL_MAT_ID, {as, b, ids});
}

// Here dimension 1 is the shared one and both dimensions 0 survive: a of {5, 3} and b of {7, 3}
// give {5, 7}.
vorn_tensor * vorn_out_prod(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(vorn_can_out_prod(a, b));
    VORN_ASSERT(!vorn_is_transposed(a));
    return node(new_result(ctx, VORN_TYPE_F32, {a->ne[0], b->ne[0], b->ne[2], b->ne[3]}), VORN_OP_OUT_PROD, {a, b});
}

vorn_tensor * vorn_scale(vorn_context * ctx, vorn_tensor * a, float s) {
    return scale_impl(ctx, a, s, 0.0f, false);
}

vorn_tensor * vorn_scale_inplace(vorn_context * ctx, vorn_tensor * a, float s) {
    return scale_impl(ctx, a, s, 0.0f, true);
}

vorn_tensor * vorn_scale_bias(vorn_context * ctx, vorn_tensor * a, float s, float b) {
    return scale_impl(ctx, a, s, b, false);
}

vorn_tensor * vorn_scale_bias_inplace(vorn_context * ctx, vorn_tensor * a, float s, float b) {
    return scale_impl(ctx, a, s, b, true);
}

vorn_tensor * vorn_set(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

vorn_tensor * vorn_set_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

vorn_tensor * vorn_set_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t offset) {
    // The window takes all its strides from a, so the caller chooses only the offset. These
    // strides still pass through the 32-bit check, so a tensor whose nb[3] exceeds INT32_MAX is
    // rejected even for a one-row write.
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

vorn_tensor * vorn_set_1d_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

vorn_tensor * vorn_set_2d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t nb1, size_t offset) {
    // Only the row stride comes from the caller; the plane strides stay those of a.
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

vorn_tensor * vorn_set_2d_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

} // extern "C"
