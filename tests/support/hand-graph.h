#pragma once

// Graph nodes recorded by hand, so that graph services can be tested without
// the operator constructors: a node of any operator over given sources.

#include "vorn-impl.h"

#include <initializer_list>

inline vorn_tensor * hand_node(vorn_context * ctx, vorn_op op, enum vorn_type type, std::initializer_list<int64_t> ne,
                               std::initializer_list<vorn_tensor *> srcs) {
    int64_t e[VORN_MAX_DIMS] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t v : ne) e[n++] = v;
    vorn_tensor * t = vorn_new_tensor(ctx, type, n, e);
    t->op = op;
    int i = 0;
    for (vorn_tensor * s : srcs) t->src[i++] = s;
    return t;
}

// dst = b * a^T per plane: {a.ne[1], b.ne[1], b.ne[2], b.ne[3]}, F32.
inline vorn_tensor * hand_mul_mat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    return hand_node(ctx, VORN_OP_MUL_MAT, VORN_TYPE_F32, {a->ne[1], b->ne[1], b->ne[2], b->ne[3]}, {a, b});
}

// An element-wise node of a's shape and type.
inline vorn_tensor * hand_binary(vorn_context * ctx, vorn_op op, vorn_tensor * a, vorn_tensor * b) {
    vorn_tensor * t = vorn_dup_tensor(ctx, a);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

inline vorn_tensor * hand_unary(vorn_context * ctx, vorn_op op, vorn_tensor * a) {
    vorn_tensor * t = vorn_dup_tensor(ctx, a);
    t->op = op;
    t->src[0] = a;
    return t;
}

// A view of the whole of a, carrying the VIEW operator.
inline vorn_tensor * hand_view(vorn_context * ctx, vorn_tensor * a) {
    vorn_tensor * t = vorn_view_tensor(ctx, a);
    t->op = VORN_OP_VIEW;
    t->src[0] = a;
    return t;
}
