// Activations (the generic unary node and its named forms, leaky ReLU,
// xIELU, clamping) and the gated linear units.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// The generic entry points and the macro-made named forms all end here. The choice between a fresh
// result and one over a's memory is left to like(), and the function itself is recorded only as a
// code in the parameter words, since every form shares the one operator UNARY.
vorn_tensor * unary_impl(vorn_context * ctx, vorn_tensor * a, vorn_unary_op op, bool inplace) {
    // Catalogue queries and kernels index their tables by the code.
    const int code = op;
    // With 22 functions, codes 0 to 21 pass. Testing an int copy lets a negative value be caught
    // as well.
    VORN_ASSERT(code >= 0 && code < VORN_UNARY_OP_COUNT);
    VORN_ASSERT(vorn_is_contiguous_rows(a));
    vorn_tensor * result = like(ctx, a, inplace);
    // All five words are written, with the xIELU coefficients at zero. Real coefficients are
    // stored only by vorn_xielu.
    vorn_op_params_set(result, vorn_unary_params{code, 0.0f, 0.0f, 0.0f, 0.0f});
    return node(result, VORN_OP_UNARY, {a});
}

// A null b selects the single-operand form, in which each row of a carries both halves; otherwise
// a and b are the two halves and keep their full width.
vorn_tensor * glu_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_glu_op op, bool swapped) {
    const int code = op;
    VORN_ASSERT(code >= 0 && code < VORN_GLU_OP_COUNT);
    VORN_ASSERT(vorn_is_contiguous_1(a));
    // The result takes its type and outer sizes from a alone, so b has to agree with it in both.
    if (b) {
        VORN_ASSERT(vorn_is_contiguous_1(b));
        VORN_ASSERT(vorn_are_same_shape(a, b));
        VORN_ASSERT(a->type == b->type);
    }
    // One operand holds both halves side by side in each row.
    const int64_t ne0 = b ? a->ne[0] : a->ne[0] / 2;
    // A single 8 x 3 operand gives a 4 x 3 result, while two 8 x 3 operands give 8 x 3.
    vorn_tensor * result = new_result(ctx, a->type, {ne0, a->ne[1], a->ne[2], a->ne[3]});
    // The flag is stored as exactly 0 or 1. Alpha and limit stay zero except for SWIGLU_OAI, whose
    // constructor fills them in afterwards.
    vorn_op_params_set(result, vorn_glu_params{code, swapped ? 1 : 0, 0.0f, 0.0f});
    return node(result, VORN_OP_GLU, {a, b});
}

// ln(e^x + 1) in single precision, taken as x where e^x would dominate.
float softplus(float x) {
    // At 20 the dropped term is about 2e-9, far below the spacing of floats of that size, so the
    // shortcut loses nothing; it also keeps expf from overflowing to infinity near 89. An input of
    // 0 gives ln 2, about 0.693.
    return x > 20.0f ? x : logf(expf(x) + 1.0f);
}

} // namespace

extern "C" {

vorn_tensor * vorn_unary(vorn_context * ctx, vorn_tensor * a, enum vorn_unary_op op) {
    return unary_impl(ctx, a, op, false);
}

vorn_tensor * vorn_unary_inplace(vorn_context * ctx, vorn_tensor * a, enum vorn_unary_op op) {
    return unary_impl(ctx, a, op, true);
}

// Named unary activations: the generic node with a fixed code.
#define VORN_UNARY_NAMED(X)                                                                        \
    X(abs, VORN_UNARY_OP_ABS) X(sgn, VORN_UNARY_OP_SGN) X(neg, VORN_UNARY_OP_NEG)                  \
    X(step, VORN_UNARY_OP_STEP) X(tanh, VORN_UNARY_OP_TANH) X(elu, VORN_UNARY_OP_ELU)              \
    X(relu, VORN_UNARY_OP_RELU) X(sigmoid, VORN_UNARY_OP_SIGMOID) X(gelu, VORN_UNARY_OP_GELU)      \
    X(gelu_quick, VORN_UNARY_OP_GELU_QUICK) X(silu, VORN_UNARY_OP_SILU) X(exp, VORN_UNARY_OP_EXP)  \
    X(expm1, VORN_UNARY_OP_EXPM1) X(softplus, VORN_UNARY_OP_SOFTPLUS)                              \
    X(gelu_erf, VORN_UNARY_OP_GELU_ERF) X(floor, VORN_UNARY_OP_FLOOR) X(ceil, VORN_UNARY_OP_CEIL)  \
    X(round, VORN_UNARY_OP_ROUND) X(trunc, VORN_UNARY_OP_TRUNC)

// Each entry makes a pair: X(abs, VORN_UNARY_OP_ABS) defines vorn_abs and vorn_abs_inplace,
// differing only in the last argument.
#define X(name, code)                                                           \
    vorn_tensor * vorn_##name(vorn_context * ctx, vorn_tensor * a) {            \
        return unary_impl(ctx, a, code, false);                                 \
    }                                                                           \
    vorn_tensor * vorn_##name##_inplace(vorn_context * ctx, vorn_tensor * a) {  \
        return unary_impl(ctx, a, code, true);                                  \
    }
// This yields 19 pairs. The three codes left out are HARDSWISH, HARDSIGMOID and XIELU, which have
// their own functions below.
VORN_UNARY_NAMED(X)
#undef X

vorn_tensor * vorn_hardswish(vorn_context * ctx, vorn_tensor * a) {
    // Without a named in-place twin, this one and vorn_hardsigmoid stay outside the list;
    // vorn_unary_inplace accepts their codes.
    return unary_impl(ctx, a, VORN_UNARY_OP_HARDSWISH, false);
}

vorn_tensor * vorn_hardsigmoid(vorn_context * ctx, vorn_tensor * a) {
    return unary_impl(ctx, a, VORN_UNARY_OP_HARDSIGMOID, false);
}

// Leaky ReLU is an operator of its own, not a UNARY code, and its slope sits in word 0, where a
// UNARY node keeps the function code. Readers must therefore check the operator before choosing a
// record.
vorn_tensor * vorn_leaky_relu(vorn_context * ctx, vorn_tensor * a, float negative_slope, bool inplace) {
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_leaky_relu_params{negative_slope});
    return node(result, VORN_OP_LEAKY_RELU, {a});
}

vorn_tensor * vorn_xielu(vorn_context * ctx, vorn_tensor * a, float alpha_neg, float alpha_pos, float beta, float eps) {
    vorn_tensor * result = like(ctx, a, false);
    // The softplus terms are worked out once, when the node is built. With both alphas 0 and beta
    // 1, the slope is 1 + 0.693 = 1.693, the scale 0.693 and the bias 1.
    vorn_op_params_set(result, vorn_unary_params{(int32_t) VORN_UNARY_OP_XIELU, beta + softplus(alpha_neg), softplus(alpha_pos), beta, eps});
    return node(result, VORN_OP_UNARY, {a});
}

vorn_tensor * vorn_silu_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    return node(like(ctx, a, false), VORN_OP_SILU_BACK, {a, b});
}

// Although the name has no _inplace suffix, the result is requested in place, unlike the plain
// named activations. A caller that still needs the unclamped values must copy them first.
vorn_tensor * vorn_clamp(vorn_context * ctx, vorn_tensor * a, float min, float max) {
    vorn_tensor * result = like(ctx, a, true);
    vorn_op_params_set(result, vorn_clamp_params{min, max});
    return node(result, VORN_OP_CLAMP, {a});
}

vorn_tensor * vorn_glu(vorn_context * ctx, vorn_tensor * a, enum vorn_glu_op op, bool swapped) {
    return glu_impl(ctx, a, nullptr, op, swapped);
}

// There is no swapped argument here, because the caller can exchange a and b instead.
vorn_tensor * vorn_glu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_glu_op op) {
    return glu_impl(ctx, a, b, op, false);
}

// Each gated unit comes as a single operand, its swapped halves, and two operands.
#define VORN_GLU_NAMED(X)                                                                      \
    X(reglu, VORN_GLU_OP_REGLU) X(geglu, VORN_GLU_OP_GEGLU) X(swiglu, VORN_GLU_OP_SWIGLU)      \
    X(geglu_erf, VORN_GLU_OP_GEGLU_ERF) X(geglu_quick, VORN_GLU_OP_GEGLU_QUICK)

// Each entry makes three functions, for example vorn_reglu, vorn_reglu_swapped and
// vorn_reglu_split. SWIGLU_OAI is not in the list, as it needs two more parameters.
#define X(name, code)                                                                        \
    vorn_tensor * vorn_##name(vorn_context * ctx, vorn_tensor * a) {                         \
        return glu_impl(ctx, a, nullptr, code, false);                                       \
    }                                                                                        \
    vorn_tensor * vorn_##name##_swapped(vorn_context * ctx, vorn_tensor * a) {               \
        return glu_impl(ctx, a, nullptr, code, true);                                        \
    }                                                                                        \
    vorn_tensor * vorn_##name##_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) { \
        return glu_impl(ctx, a, b, code, false);                                             \
    }
VORN_GLU_NAMED(X)
#undef X

vorn_tensor * vorn_swiglu_oai(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float alpha, float limit) {
    vorn_tensor * result = glu_impl(ctx, a, b, VORN_GLU_OP_SWIGLU_OAI, false);
    // glu_impl has already written the code and swap flag with zero alpha and limit. Reading the
    // record back and changing two fields keeps the first two words intact.
    vorn_glu_params p = vorn_op_params_get<vorn_glu_params>(result);
    p.alpha = alpha;
    p.limit = limit;
    vorn_op_params_set(result, p);
    return result;
}

} // extern "C"
