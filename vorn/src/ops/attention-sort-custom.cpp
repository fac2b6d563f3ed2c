// Constant fills, sorting and top-k, ranges, fused attention, user
// callbacks, the cross-entropy loss and the optimiser steps.

#include "ops-impl.h"

#include <cmath>

using namespace vorn_ops;

namespace {

// Both fill forms share these checks: a must be F32 or F16 and contiguous. The constant is stored
// as a 32-bit float for either type.
vorn_tensor * fill_impl(vorn_context * ctx, vorn_tensor * a, float c, bool inplace) {
    VORN_ASSERT(a->type == VORN_TYPE_F32 || a->type == VORN_TYPE_F16);
    VORN_ASSERT(vorn_is_contiguous(a));
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_fill_params{c});
    return node(result, VORN_OP_FILL, {a});
}

// The callback and its user data travel in the parameter words.
void custom_words(vorn_tensor * result, void * fun, int n_tasks, void * userdata) {
    // Only the pointers are stored, not what they point to, so the callback and its user data must
    // stay valid until the graph has finished running.
    const vorn_custom_op_params params = {fun, n_tasks, 0, userdata};
    vorn_set_op_params(result, &params, sizeof(params));
}

// The result is modelled on the first source, so srcs must not be empty; for the two- and
// three-operand maps that makes a the template.
vorn_tensor * map_custom_impl(vorn_context * ctx, vorn_op op, std::initializer_list<vorn_tensor *> srcs,
                              void * fun, int n_tasks, void * userdata, bool inplace) {
    // The task count is either positive or the special value VORN_N_TASKS_MAX, which is let
    // through by name.
    VORN_ASSERT(n_tasks == VORN_N_TASKS_MAX || n_tasks > 0);
    vorn_tensor * result = like(ctx, *srcs.begin(), inplace);
    custom_words(result, fun, n_tasks, userdata);
    return node(result, op, srcs);
}

// The parameter words carry no tag of their own, so reading them under the wrong operator would
// misinterpret them: word 3 is the precision here but the limit in a GLU node.
void assert_flash_attn(const vorn_tensor * a) {
    VORN_ASSERT(a->op == VORN_OP_FLASH_ATTN_EXT);
}

} // namespace

extern "C" {

vorn_tensor * vorn_fill(vorn_context * ctx, vorn_tensor * a, float c) {
    return fill_impl(ctx, a, c, false);
}

vorn_tensor * vorn_fill_inplace(vorn_context * ctx, vorn_tensor * a, float c) {
    return fill_impl(ctx, a, c, true);
}

vorn_tensor * vorn_argsort(vorn_context * ctx, vorn_tensor * a, enum vorn_sort_order order) {
    // The result holds 32-bit indices into a row, so the row length has to fit in that type.
    VORN_ASSERT(a->ne[0] <= INT32_MAX);
    vorn_tensor * result = new_result(ctx, VORN_TYPE_I32, {a->ne[0], a->ne[1], a->ne[2], a->ne[3]});
    vorn_op_params_set(result, vorn_argsort_params{(int32_t) order});
    return node(result, VORN_OP_ARGSORT, {a});
}

vorn_tensor * vorn_argsort_top_k(vorn_context * ctx, vorn_tensor * a, int k) {
    VORN_ASSERT(a->ne[0] >= k);
    VORN_ASSERT(a->ne[0] <= INT32_MAX);
    vorn_tensor * sorted = vorn_argsort(ctx, a, VORN_SORT_ORDER_DESC);
    // The view narrows each row to k but keeps the strides of the full sort. With rows of 10 and k
    // = 3, it shows the first 3 indices of each row while row starts stay 10 indices apart, so the
    // view is not contiguous unless k is the whole row. Offset 0 selects the largest values
    // because the sort is descending.
    return vorn_view_4d(ctx, sorted, k, a->ne[1], a->ne[2], a->ne[3], sorted->nb[1], sorted->nb[2], sorted->nb[3], 0);
}

// In contrast to vorn_argsort_top_k, this is a single operator whose result has room for just k
// indices per row, with no full sort result behind it.
vorn_tensor * vorn_top_k(vorn_context * ctx, vorn_tensor * a, int k) {
    VORN_ASSERT(a->ne[0] >= k);
    return node(new_result(ctx, VORN_TYPE_I32, {k, a->ne[1], a->ne[2], a->ne[3]}), VORN_OP_TOP_K, {a});
}

vorn_tensor * vorn_arange(vorn_context * ctx, float start, float stop, float step) {
    VORN_ASSERT(stop > start);
    // A zero, negative or NaN step would give an infinite, negative or
    // undefined element count.
    VORN_ASSERT(step > 0);
    // Rounding up counts a last partial step: 0 to 1 by 0.3 gives 3.33, hence 4 elements, while 0
    // to 1 by 0.25 gives exactly 4 and leaves out the stop value.
    const float steps = ceilf((stop - start) / step);
    // A wide range over a tiny step can overflow the division to infinity. A finite count may
    // still exceed the 64-bit range, where a plain cast would be undefined, so the conversion goes
    // through vorn_f32_to_i64_sat.
    VORN_ASSERT(std::isfinite(steps));
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {vorn_f32_to_i64_sat(steps)});
    vorn_op_params_set(result, vorn_arange_params{start, stop, step});
    // A range has no operands, and everything it needs is in the three parameter words.
    return node(result, VORN_OP_ARANGE, {});
}

// Axis 1 counts positions, axis 2 heads and axis 3 batches. For q of 64 x 10 x 8 x 1 with k and v
// of 64 x 32 x 8 x 1, the mask needs at least 32 x 10 and the result is 64 x 8 x 10 x 1.
vorn_tensor * vorn_flash_attn_ext(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                  vorn_tensor * mask, float scale, float max_bias, float logit_softcap) {
    VORN_ASSERT(vorn_can_mul_mat(k, q));
    VORN_ASSERT(q->ne[3] == k->ne[3]);
    VORN_ASSERT(q->ne[3] == v->ne[3]);
    // Keys and values pair up position by position, and query heads map onto
    // value heads as they do onto key heads.
    VORN_ASSERT(v->ne[1] == k->ne[1]);
    // Several query heads may share one value head: 8 over 2 passes, 8 over 3 does not.
    VORN_ASSERT_AS(multiple_of(q->ne[2], v->ne[2]), "q->ne[2] % v->ne[2] == 0");
    if (mask) {
        VORN_ASSERT(mask->type == VORN_TYPE_F16);
        VORN_ASSERT(vorn_is_contiguous(mask));
        // A mask may be smaller on the head and batch axes as long as it divides them, so size 1
        // serves every head.
        VORN_ASSERT_AS(multiple_of(q->ne[2], mask->ne[2]), "q->ne[2] % mask->ne[2] == 0");
        VORN_ASSERT_AS(multiple_of(q->ne[3], mask->ne[3]), "q->ne[3] % mask->ne[3] == 0");
        // The kernels read a mask value for every key of every query.
        VORN_ASSERT(mask->ne[0] >= k->ne[1]);
        // These two are lower bounds only: for 32 keys and 10 queries, a mask of 32 x 64 is
        // accepted.
        VORN_ASSERT(mask->ne[1] >= q->ne[1]);
    }
    // A positive max_bias makes the mask compulsory; with zero the mask may be null.
    if (max_bias > 0.0f) {
        VORN_ASSERT(mask);
    }
    // Heads and queries exchanged, so that the heads of a query are adjacent.
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {v->ne[0], q->ne[2], q->ne[1], q->ne[3]});
    // The precision starts as 0 and is changed afterwards through vorn_flash_attn_ext_set_prec.
    vorn_op_params_set(result, vorn_flash_attn_params{scale, max_bias, logit_softcap, 0});
    // The mask keeps its place in the list even when null. Slot 4 is left for the sinks, which
    // vorn_flash_attn_ext_add_sinks attaches later.
    return node(result, VORN_OP_FLASH_ATTN_EXT, {q, k, v, mask});
}

void vorn_flash_attn_ext_set_prec(vorn_tensor * a, enum vorn_prec prec) {
    assert_flash_attn(a);
    // The whole record is read, changed and written back, so scale, max_bias and logit_softcap
    // survive.
    vorn_flash_attn_params p = vorn_op_params_get<vorn_flash_attn_params>(a);
    p.prec = (int32_t) prec;
    vorn_op_params_set(a, p);
}

enum vorn_prec vorn_flash_attn_ext_get_prec(const vorn_tensor * a) {
    assert_flash_attn(a);
    return (enum vorn_prec) vorn_op_params_get<vorn_flash_attn_params>(a).prec;
}

void vorn_flash_attn_ext_add_sinks(vorn_tensor * a, vorn_tensor * sinks) {
    // Passing null detaches the current sinks.
    if (!sinks) {
        a->src[4] = nullptr;
        return;
    }
    assert_flash_attn(a);
    // Sinks are not silently replaced: detach the old ones with a null call before attaching
    // others.
    VORN_ASSERT(a->src[4] == NULL);
    // Source 0 is the query tensor, so there must be one sink entry per query head, 8 for 8 heads.
    VORN_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    VORN_ASSERT(sinks->type == VORN_TYPE_F32);
    a->src[4] = sinks;
}

vorn_tensor * vorn_flash_attn_back(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                   vorn_tensor * d, bool masked) {
    VORN_UNUSED(ctx); VORN_UNUSED(q); VORN_UNUSED(k); VORN_UNUSED(v); VORN_UNUSED(d); VORN_UNUSED(masked);
    VORN_ABORT("TODO: adapt to vorn_flash_attn_ext() changes");
}

vorn_tensor * vorn_map_custom1(vorn_context * ctx, vorn_tensor * a, vorn_custom1_op_t fun, int n_tasks, void * userdata) {
    // The cast drops the callback's signature; from here on the operator code is what tells the
    // one-, two- and three-operand callbacks apart.
    return map_custom_impl(ctx, VORN_OP_MAP_CUSTOM1, {a}, (void *) fun, n_tasks, userdata, false);
}

vorn_tensor * vorn_map_custom1_inplace(vorn_context * ctx, vorn_tensor * a, vorn_custom1_op_t fun, int n_tasks,
                                       void * userdata) {
    return map_custom_impl(ctx, VORN_OP_MAP_CUSTOM1, {a}, (void *) fun, n_tasks, userdata, true);
}

vorn_tensor * vorn_map_custom2(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_custom2_op_t fun,
                               int n_tasks, void * userdata) {
    return map_custom_impl(ctx, VORN_OP_MAP_CUSTOM2, {a, b}, (void *) fun, n_tasks, userdata, false);
}

vorn_tensor * vorn_map_custom2_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_custom2_op_t fun,
                                       int n_tasks, void * userdata) {
    return map_custom_impl(ctx, VORN_OP_MAP_CUSTOM2, {a, b}, (void *) fun, n_tasks, userdata, true);
}

vorn_tensor * vorn_map_custom3(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                               vorn_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, VORN_OP_MAP_CUSTOM3, {a, b, c}, (void *) fun, n_tasks, userdata, false);
}

vorn_tensor * vorn_map_custom3_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                       vorn_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom_impl(ctx, VORN_OP_MAP_CUSTOM3, {a, b, c}, (void *) fun, n_tasks, userdata, true);
}

vorn_tensor * vorn_custom_4d(vorn_context * ctx, enum vorn_type type,
                             int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                             vorn_tensor ** args, int n_args, vorn_custom_op_t fun, int n_tasks, void * userdata) {
    // The strict bound leaves the last source slot unused even with the most arguments allowed.
    VORN_ASSERT(n_args < VORN_MAX_SRC);
    // Type and shape come from the caller, not from a source, so n_args may be 0.
    vorn_tensor * result = new_result(ctx, type, {ne0, ne1, ne2, ne3});
    custom_words(result, (void *) fun, n_tasks, userdata);
    // The operator and sources are set by hand because the number of arguments is known only at
    // run time, while node() is given a fixed list elsewhere.
    result->op = VORN_OP_CUSTOM;
    for (int i = 0; i < n_args; ++i) {
        result->src[i] = args[i];
    }
    return result;
}

vorn_tensor * vorn_custom_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor ** args, int n_args,
                                  vorn_custom_op_t fun, int n_tasks, void * userdata) {
    // One slot fewer than in vorn_custom_4d, because a itself takes slot 0.
    VORN_ASSERT(n_args < VORN_MAX_SRC - 1);
    vorn_tensor * result = like(ctx, a, true);
    custom_words(result, (void *) fun, n_tasks, userdata);
    result->op = VORN_OP_CUSTOM;
    result->src[0] = a;
    for (int i = 0; i < n_args; ++i) {
        // The callback's arguments are shifted by one: args[0] becomes source 1.
        result->src[i + 1] = args[i];
    }
    return result;
}

vorn_tensor * vorn_cross_entropy_loss(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(vorn_are_same_shape(a, b));
    // The loss is a single element of a's type, whatever the shape of the inputs.
    return node(new_result(ctx, a->type, {1}), VORN_OP_CROSS_ENTROPY_LOSS, {a, b});
}

vorn_tensor * vorn_cross_entropy_loss_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c) {
    // a has to be a scalar like the loss itself, while the result takes its shape from b.
    VORN_ASSERT(vorn_is_scalar(a));
    VORN_ASSERT(vorn_are_same_shape(b, c));
    return node(like(ctx, b, false), VORN_OP_CROSS_ENTROPY_LOSS_BACK, {a, b, c});
}

vorn_tensor * vorn_opt_step_adamw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * grad,
                                  vorn_tensor * m, vorn_tensor * v, vorn_tensor * adamw_params) {
    // Only tensors flagged as parameters can be stepped, since the result is requested in place
    // over a.
    VORN_ASSERT(a->flags & VORN_TENSOR_FLAG_PARAM);
    VORN_ASSERT(vorn_are_same_shape(a, grad));
    // m and v are per-element state, so each needs an entry for every element of a.
    VORN_ASSERT(vorn_are_same_shape(a, m));
    VORN_ASSERT(vorn_are_same_shape(a, v));
    VORN_ASSERT(adamw_params->type == VORN_TYPE_F32);
    // The settings arrive as a source tensor, not as parameter words, so their values can change
    // between runs without rebuilding the node.
    VORN_ASSERT(vorn_nelements(adamw_params) == 7);
    return node(like(ctx, a, true), VORN_OP_OPT_STEP_ADAMW, {a, grad, m, v, adamw_params});
}

// This step takes no per-element state beside the gradient, and its settings tensor holds 2 floats
// against 7 for AdamW.
vorn_tensor * vorn_opt_step_sgd(vorn_context * ctx, vorn_tensor * a, vorn_tensor * grad, vorn_tensor * params) {
    VORN_ASSERT(a->flags & VORN_TENSOR_FLAG_PARAM);
    VORN_ASSERT(vorn_are_same_shape(a, grad));
    VORN_ASSERT(params->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_nelements(params) == 2);
    return node(like(ctx, a, true), VORN_OP_OPT_STEP_SGD, {a, grad, params});
}

} // extern "C"
