// Reductions, repetition and concatenation.

#include "ops-impl.h"

using namespace vorn_ops;

extern "C" {

vorn_tensor * vorn_sum(vorn_context * ctx, vorn_tensor * a) {
    // The single element keeps a's type, whereas vorn_mean always yields F32.
    return node(new_result(ctx, a->type, {1}), VORN_OP_SUM, {a});
}

vorn_tensor * vorn_sum_rows(vorn_context * ctx, vorn_tensor * a) {
    // Only dimension 0 collapses: {8, 4, 2, 1} becomes {1, 4, 2, 1}.
    return node(new_result(ctx, a->type, {1, a->ne[1], a->ne[2], a->ne[3]}), VORN_OP_SUM_ROWS, {a});
}

vorn_tensor * vorn_cumsum(vorn_context * ctx, vorn_tensor * a) {
    VORN_ASSERT(a->type == VORN_TYPE_F32);
    return node(like(ctx, a, false), VORN_OP_CUMSUM, {a});
}

vorn_tensor * vorn_mean(vorn_context * ctx, vorn_tensor * a) {
    return node(new_result(ctx, VORN_TYPE_F32, {1, a->ne[1], a->ne[2], a->ne[3]}), VORN_OP_MEAN, {a});
}

vorn_tensor * vorn_argmax(vorn_context * ctx, vorn_tensor * a) {
    VORN_ASSERT(vorn_is_matrix(a));
    // The results are I32 positions along dimension 0, so the row length has to fit that type.
    VORN_ASSERT(a->ne[0] <= INT32_MAX);
    // One index per row: a of {10, 3} gives a vector of 3.
    return node(new_result(ctx, VORN_TYPE_I32, {a->ne[1]}), VORN_OP_ARGMAX, {a});
}

vorn_tensor * vorn_count_equal(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(vorn_are_same_shape(a, b));
    // The count is I64, so it can hold the element count of any tensor.
    return node(new_result(ctx, VORN_TYPE_I64, {1}), VORN_OP_COUNT_EQUAL, {a, b});
}

// b only gives the shape; it is not a source of the node.
vorn_tensor * vorn_repeat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(vorn_can_repeat(a, b));
    return node(vorn_new_tensor_impl(ctx, a->type, VORN_MAX_DIMS, b->ne, nullptr, 0), VORN_OP_REPEAT, {a});
}

// Takes the target extents as numbers instead of from a tensor. The emptiness test comes first and
// short-circuits, so no remainder is taken by a zero extent. An a of {2, 3, 1, 1} fits {4, 3, 5,
// 1} but not {5, 3, 1, 1}.
vorn_tensor * vorn_repeat_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // Unlike vorn_can_repeat, an empty a may be tiled onto any shape.
    const bool can_repeat = vorn_is_empty(a) ||
        (ne0 % a->ne[0] == 0 && ne1 % a->ne[1] == 0 && ne2 % a->ne[2] == 0 && ne3 % a->ne[3] == 0);
    VORN_ASSERT(can_repeat);
    return node(new_result(ctx, a->type, {ne0, ne1, ne2, ne3}), VORN_OP_REPEAT, {a});
}

vorn_tensor * vorn_repeat_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    // The operands are swapped compared with vorn_repeat: here b is the small shape that must tile
    // a, and the result shrinks to b's extents. As there, b is not wired as a source.
    VORN_ASSERT(vorn_can_repeat(b, a));
    return node(vorn_new_tensor_impl(ctx, a->type, VORN_MAX_DIMS, b->ne, nullptr, 0), VORN_OP_REPEAT_BACK, {a});
}

// Joins along dim and requires equal extents elsewhere: {4, 2, 1, 1} and {4, 3, 1, 1} along
// dimension 1 give {4, 5, 1, 1}.
vorn_tensor * vorn_concat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int dim) {
    VORN_ASSERT(dim >= 0 && dim < VORN_MAX_DIMS);
    VORN_ASSERT(a->type == b->type);
    int64_t ne[VORN_MAX_DIMS];
    for (int d = 0; d < VORN_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        VORN_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }
    vorn_tensor * result = vorn_new_tensor_impl(ctx, a->type, VORN_MAX_DIMS, ne, nullptr, 0);
    // The kernel cannot tell the joined dimension from the result's shape alone, so it is stored.
    vorn_op_params_set(result, vorn_dim_params{dim});
    return node(result, VORN_OP_CONCAT, {a, b});
}

} // extern "C"
