#pragma once

// Shared helpers of the operator constructors: result records, node
// wiring, parameter words and the shape predicates the constraints use.

#include "op-params.h"
#include "vorn-impl.h"

#include <initializer_list>

#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

namespace vorn_ops {

// n is a whole multiple of d; an extent of 0 is a multiple only of 0, so no
// rule ever divides by zero.
inline bool multiple_of(int64_t n, int64_t d) {
    return d == 0 ? n == 0 : n % d == 0;
}

// The result record of a node: a new tensor of the given type and extents.
inline vorn_tensor * new_result(vorn_context * ctx, vorn_type type, std::initializer_list<int64_t> ne) {
    return vorn_new_tensor_impl(ctx, type, (int) ne.size(), ne.begin(), nullptr, 0);
}

// The result of a node that keeps its first operand's type and extents: a
// new tensor, or for the in-place form a view of the whole operand.
inline vorn_tensor * like(vorn_context * ctx, vorn_tensor * a, bool inplace) {
    return inplace ? vorn_view_tensor(ctx, a) : vorn_new_tensor_impl(ctx, a->type, VORN_MAX_DIMS, a->ne, nullptr, 0);
}

// Wires a result record as a node: operator and sources in slot order.
inline vorn_tensor * node(vorn_tensor * result, vorn_op op, std::initializer_list<vorn_tensor *> srcs) {
    VORN_ASSERT(srcs.size() <= VORN_MAX_SRC);
    result->op = op;
    int i = 0;
    for (vorn_tensor * s : srcs) {
        result->src[i++] = s;
    }
    return result;
}

// Window strides of ACC and SET travel as 32-bit words; a value at or past
// 2^31 would come back sign-extended and land the window elsewhere.
inline void assert_window_strides(size_t nb1, size_t nb2, size_t nb3) {
    VORN_ASSERT(nb1 <= INT32_MAX);
    VORN_ASSERT(nb2 <= INT32_MAX);
    VORN_ASSERT(nb3 <= INT32_MAX);
}

} // namespace vorn_ops

// Shape predicates of the constraints beyond the core's.
inline bool vorn_can_repeat_rows(const vorn_tensor * b, const vorn_tensor * a) {
    return b->ne[0] == a->ne[0] && vorn_can_repeat(b, a);
}

inline bool vorn_is_padded_1d(const vorn_tensor * a) {
    return a->nb[0] == vorn_type_size(a->type) &&
           a->nb[2] == a->nb[1] * a->ne[1] &&
           a->nb[3] == a->nb[2] * a->ne[2];
}

// a's planes repeat over b's: a.ne[2] and a.ne[3] divide b's.
inline bool vorn_can_mul_mat(const vorn_tensor * a, const vorn_tensor * b) {
    return a->ne[0] == b->ne[0] &&
           vorn_ops::multiple_of(b->ne[2], a->ne[2]) &&
           vorn_ops::multiple_of(b->ne[3], a->ne[3]);
}

inline bool vorn_can_out_prod(const vorn_tensor * a, const vorn_tensor * b) {
    return a->ne[1] == b->ne[1] &&
           vorn_ops::multiple_of(b->ne[2], a->ne[2]) &&
           vorn_ops::multiple_of(b->ne[3], a->ne[3]);
}
