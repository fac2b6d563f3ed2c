// Element-wise arithmetic: binary operators with broadcasting of the second
// operand, the accumulating forms and the element-wise functions.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// Only b may be broadcast, and the result has the shape of a: a = {8, 4} with b = {8, 1} passes,
// while the reverse order fails. Swapping the operands of an addition can therefore make the
// assertion fail.
vorn_tensor * binary_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_op op, bool inplace) {
    VORN_ASSERT(vorn_can_repeat(b, a));
    return node(like(ctx, a, inplace), op, {a, b});
}

// The inplace flag goes straight to like, and this is all that separates the two public forms of
// each function.
vorn_tensor * function_impl(vorn_context * ctx, vorn_tensor * a, vorn_op op, bool inplace) {
    return node(like(ctx, a, inplace), op, {a});
}

// Here b must be a single value, which gets its own operator code instead of going through the
// broadcasting path.
vorn_tensor * add1_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, bool inplace) {
    VORN_ASSERT(vorn_is_scalar(b));
    VORN_ASSERT(vorn_is_padded_1d(a));
    return node(like(ctx, a, inplace), VORN_OP_ADD1, {a, b});
}

// Adds b into a window of a. The strides nb1 to nb3 and the offset are in bytes and describe where
// the window lies in a, whose contiguity is required above all else.
vorn_tensor * acc_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    VORN_ASSERT(vorn_nelements(b) <= vorn_nelements(a));
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(a->type == VORN_TYPE_F32);
    VORN_ASSERT(b->type == VORN_TYPE_F32);
    assert_window_strides(nb1, nb2, nb3);
    // The parameters store the offset as int32_t, so a larger one would change value in the cast
    // below.
    VORN_ASSERT(offset <= INT32_MAX);
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_window_params{(int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0});
    return node(result, VORN_OP_ACC, {a, b});
}

} // namespace

extern "C" {

// One pair of public constructors per operator code; they differ in nothing else.
#define VORN_BINARY_OPS(X) X(add, VORN_OP_ADD) X(sub, VORN_OP_SUB) X(mul, VORN_OP_MUL) X(div, VORN_OP_DIV)

// Each list entry expands to two functions by token pasting: X(add, VORN_OP_ADD) defines vorn_add
// and vorn_add_inplace.
#define X(name, code)                                                                          \
    vorn_tensor * vorn_##name(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {          \
        return binary_impl(ctx, a, b, code, false);                                            \
    }                                                                                          \
    vorn_tensor * vorn_##name##_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) { \
        return binary_impl(ctx, a, b, code, true);                                             \
    }
// The list expands with whatever X means at this point. X is undefined right afterwards because
// the function list below needs a one-operand version under the same name.
VORN_BINARY_OPS(X)
#undef X

#define VORN_FUNCTION_OPS(X)                                                                  \
    X(dup, VORN_OP_DUP) X(sqr, VORN_OP_SQR) X(sqrt, VORN_OP_SQRT) X(log, VORN_OP_LOG)           \
    X(sin, VORN_OP_SIN) X(cos, VORN_OP_COS)

#define X(name, code)                                                           \
    vorn_tensor * vorn_##name(vorn_context * ctx, vorn_tensor * a) {            \
        return function_impl(ctx, a, code, false);                              \
    }                                                                           \
    vorn_tensor * vorn_##name##_inplace(vorn_context * ctx, vorn_tensor * a) {  \
        return function_impl(ctx, a, code, true);                               \
    }
VORN_FUNCTION_OPS(X)
#undef X

vorn_tensor * vorn_add_cast(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_type type) {
    VORN_ASSERT(vorn_can_repeat_rows(b, a));
    // A plain F32 operand is not accepted for a; the cast is meant for quantized and half-width
    // types.
    VORN_ASSERT(vorn_is_quantized(a->type) || a->type == VORN_TYPE_F16 || a->type == VORN_TYPE_BF16);
    // Takes the extents of a but the requested type, which is why like is not used. The operator
    // code is the one vorn_add uses, so only the result's type sets this node apart.
    return node(vorn_new_tensor_impl(ctx, type, VORN_MAX_DIMS, a->ne, nullptr, 0), VORN_OP_ADD, {a, b});
}

// For a = {E, n, m}, ids is {n, m}: one I32 index per row of a, selecting the row of b to add.
// Rows must therefore have equal length in a and b.
vorn_tensor * vorn_add_id(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * ids) {
    VORN_ASSERT(a->ne[0] == b->ne[0]);
    VORN_ASSERT(a->ne[1] == ids->ne[0]);
    VORN_ASSERT(a->ne[2] == ids->ne[1]);
    VORN_ASSERT(ids->type == VORN_TYPE_I32);
    return node(like(ctx, a, false), VORN_OP_ADD_ID, {a, b, ids});
}

vorn_tensor * vorn_add1(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    return add1_impl(ctx, a, b, false);
}

vorn_tensor * vorn_add1_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    return add1_impl(ctx, a, b, true);
}

// The result is separate from a; vorn_acc_inplace passes the opposite flag, which is also recorded
// in the node's parameters.
vorn_tensor * vorn_acc(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

vorn_tensor * vorn_acc_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

} // extern "C"
