#pragma once

// Operator constructors. Each call adds one node (a few, for the
// convolutions built from smaller nodes) to the graph being described and
// returns its result; nothing is computed. Shape and type rules are fatal
// assertions: a constructor never returns NULL.

#include "vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- enumerations stored in parameter words

typedef enum vorn_mul_mat_hint {
    VORN_MUL_MAT_HINT_NONE = 0,
    VORN_MUL_MAT_HINT_FWHT = 1, // normalised Walsh-Hadamard transform of each row of b
} vorn_mul_mat_hint;

#define VORN_ROPE_TYPE_NORM   0
#define VORN_ROPE_TYPE_NEOX   2
#define VORN_ROPE_TYPE_MULTI  8
#define VORN_ROPE_TYPE_VISION 24
#define VORN_ROPE_TYPE_IMROPE 40
#define VORN_MROPE_SECTIONS   4

typedef enum vorn_op_pool {
    VORN_OP_POOL_MAX   = 0,
    VORN_OP_POOL_AVG   = 1,
    VORN_OP_POOL_COUNT = 2,
} vorn_op_pool;

// A resampling mode in the low byte, optionally or-ed with the flags.
typedef enum vorn_scale_mode {
    VORN_SCALE_MODE_NEAREST  = 0,
    VORN_SCALE_MODE_BILINEAR = 1,
    VORN_SCALE_MODE_BICUBIC  = 2,
    VORN_SCALE_MODE_COUNT    = 3,

    VORN_SCALE_FLAG_ALIGN_CORNERS = 0x100, // corner pixels of input and output coincide
    VORN_SCALE_FLAG_ANTIALIAS     = 0x200, // bilinear only
} vorn_scale_mode;

typedef enum vorn_tri_type {
    VORN_TRI_TYPE_UPPER_DIAG = 0,
    VORN_TRI_TYPE_UPPER      = 1,
    VORN_TRI_TYPE_LOWER_DIAG = 2,
    VORN_TRI_TYPE_LOWER      = 3,
} vorn_tri_type;

typedef enum vorn_sort_order {
    VORN_SORT_ORDER_ASC  = 0,
    VORN_SORT_ORDER_DESC = 1,
} vorn_sort_order;

// ---------------------------------------------------------------- custom operators

#define VORN_N_TASKS_MAX (-1)

typedef void (*vorn_custom1_op_t)(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void * userdata);
typedef void (*vorn_custom2_op_t)(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b,
                                  int ith, int nth, void * userdata);
typedef void (*vorn_custom3_op_t)(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b,
                                  const vorn_tensor * c, int ith, int nth, void * userdata);
typedef void (*vorn_custom_op_t)(vorn_tensor * dst, int ith, int nth, void * userdata);

// The first 24 bytes of a custom node's parameter words; backends read the
// callback and its user data back from there with memcpy (the words are
// only 4-byte aligned inside the tensor record).
typedef struct vorn_custom_op_params {
    void *  fun;
    int32_t n_tasks;
    int32_t unused;
    void *  userdata;
} vorn_custom_op_params;

// ---------------------------------------------------------------- element-wise arithmetic

// A copy of a (same type and extents, contiguous).
vorn_tensor * vorn_dup(vorn_context * ctx, vorn_tensor * a);
// As vorn_dup, writing into a: the result is a view of a.
vorn_tensor * vorn_dup_inplace(vorn_context * ctx, vorn_tensor * a);

// a + b, element by element; b is broadcast: each extent of b must divide the one of a. The result has
// a's type and extents.
vorn_tensor * vorn_add(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// As vorn_add, writing into a: the result is a view of a.
vorn_tensor * vorn_add_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a + b into a new tensor of `type`; a is F16, BF16 or quantised and b repeats along a's rows.
vorn_tensor * vorn_add_cast(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_type type);
// Row i1 of each a[:, :, i2] plus row ids[i1, i2] of b (expert biases). a {n, m, t}, b {n, e}, ids I32
// {m, t}.
vorn_tensor * vorn_add_id(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * ids);
// a + b where b is a one-element tensor added to every element of a.
vorn_tensor * vorn_add1(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// As vorn_add1, writing into a: the result is a view of a.
vorn_tensor * vorn_add1_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a with b added into the window of a at byte `offset` with byte strides nb1..nb3 (F32 only; strides
// and offset below 2^31).
vorn_tensor * vorn_acc(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
// As vorn_acc, writing into a: the result is a view of a.
vorn_tensor * vorn_acc_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
// a - b, broadcasting b as vorn_add does.
vorn_tensor * vorn_sub(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// As vorn_sub, writing into a: the result is a view of a.
vorn_tensor * vorn_sub_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a * b, broadcasting b as vorn_add does.
vorn_tensor * vorn_mul(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// As vorn_mul, writing into a: the result is a view of a.
vorn_tensor * vorn_mul_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a / b, broadcasting b as vorn_add does; division by zero gives infinities or NaN.
vorn_tensor * vorn_div(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// As vorn_div, writing into a: the result is a view of a.
vorn_tensor * vorn_div_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);

// a * a, element by element.
vorn_tensor * vorn_sqr(vorn_context * ctx, vorn_tensor * a);
// As vorn_sqr, writing into a: the result is a view of a.
vorn_tensor * vorn_sqr_inplace(vorn_context * ctx, vorn_tensor * a);
// Square root of each element (NaN for negatives).
vorn_tensor * vorn_sqrt(vorn_context * ctx, vorn_tensor * a);
// As vorn_sqrt, writing into a: the result is a view of a.
vorn_tensor * vorn_sqrt_inplace(vorn_context * ctx, vorn_tensor * a);
// Natural logarithm of each element (-inf at zero, NaN for negatives).
vorn_tensor * vorn_log(vorn_context * ctx, vorn_tensor * a);
// As vorn_log, writing into a: the result is a view of a.
vorn_tensor * vorn_log_inplace(vorn_context * ctx, vorn_tensor * a);
// Sine of each element (radians).
vorn_tensor * vorn_sin(vorn_context * ctx, vorn_tensor * a);
// As vorn_sin, writing into a: the result is a view of a.
vorn_tensor * vorn_sin_inplace(vorn_context * ctx, vorn_tensor * a);
// Cosine of each element (radians).
vorn_tensor * vorn_cos(vorn_context * ctx, vorn_tensor * a);
// As vorn_cos, writing into a: the result is a view of a.
vorn_tensor * vorn_cos_inplace(vorn_context * ctx, vorn_tensor * a);

// ---------------------------------------------------------------- unary activations

// The unary function `op` on each element; a's rows must be contiguous. An op outside the enumeration
// is fatal.
vorn_tensor * vorn_unary(vorn_context * ctx, vorn_tensor * a, enum vorn_unary_op op);
// As vorn_unary, writing into a: the result is a view of a.
vorn_tensor * vorn_unary_inplace(vorn_context * ctx, vorn_tensor * a, enum vorn_unary_op op);

// |x| of each element.
vorn_tensor * vorn_abs(vorn_context * ctx, vorn_tensor * a);
// As vorn_abs, writing into a: the result is a view of a.
vorn_tensor * vorn_abs_inplace(vorn_context * ctx, vorn_tensor * a);
// Sign of each element: -1, 0 or 1.
vorn_tensor * vorn_sgn(vorn_context * ctx, vorn_tensor * a);
// As vorn_sgn, writing into a: the result is a view of a.
vorn_tensor * vorn_sgn_inplace(vorn_context * ctx, vorn_tensor * a);
// -x of each element.
vorn_tensor * vorn_neg(vorn_context * ctx, vorn_tensor * a);
// As vorn_neg, writing into a: the result is a view of a.
vorn_tensor * vorn_neg_inplace(vorn_context * ctx, vorn_tensor * a);
// 1 where x > 0, else 0.
vorn_tensor * vorn_step(vorn_context * ctx, vorn_tensor * a);
// As vorn_step, writing into a: the result is a view of a.
vorn_tensor * vorn_step_inplace(vorn_context * ctx, vorn_tensor * a);
// Hyperbolic tangent of each element.
vorn_tensor * vorn_tanh(vorn_context * ctx, vorn_tensor * a);
// As vorn_tanh, writing into a: the result is a view of a.
vorn_tensor * vorn_tanh_inplace(vorn_context * ctx, vorn_tensor * a);
// x for x > 0, exp(x) - 1 otherwise.
vorn_tensor * vorn_elu(vorn_context * ctx, vorn_tensor * a);
// As vorn_elu, writing into a: the result is a view of a.
vorn_tensor * vorn_elu_inplace(vorn_context * ctx, vorn_tensor * a);
// max(x, 0) of each element.
vorn_tensor * vorn_relu(vorn_context * ctx, vorn_tensor * a);
// As vorn_relu, writing into a: the result is a view of a.
vorn_tensor * vorn_relu_inplace(vorn_context * ctx, vorn_tensor * a);
// 1 / (1 + exp(-x)) of each element.
vorn_tensor * vorn_sigmoid(vorn_context * ctx, vorn_tensor * a);
// As vorn_sigmoid, writing into a: the result is a view of a.
vorn_tensor * vorn_sigmoid_inplace(vorn_context * ctx, vorn_tensor * a);
// GELU, tanh approximation (F16 through a half-precision table).
vorn_tensor * vorn_gelu(vorn_context * ctx, vorn_tensor * a);
// As vorn_gelu, writing into a: the result is a view of a.
vorn_tensor * vorn_gelu_inplace(vorn_context * ctx, vorn_tensor * a);
// x * sigmoid(1.702 x) of each element.
vorn_tensor * vorn_gelu_quick(vorn_context * ctx, vorn_tensor * a);
// As vorn_gelu_quick, writing into a: the result is a view of a.
vorn_tensor * vorn_gelu_quick_inplace(vorn_context * ctx, vorn_tensor * a);
// x * sigmoid(x) of each element.
vorn_tensor * vorn_silu(vorn_context * ctx, vorn_tensor * a);
// As vorn_silu, writing into a: the result is a view of a.
vorn_tensor * vorn_silu_inplace(vorn_context * ctx, vorn_tensor * a);
// x * min(max(x + 3, 0), 6) / 6 of each element.
vorn_tensor * vorn_hardswish(vorn_context * ctx, vorn_tensor * a);
// min(max(x + 3, 0), 6) / 6 of each element.
vorn_tensor * vorn_hardsigmoid(vorn_context * ctx, vorn_tensor * a);
// exp(x) of each element.
vorn_tensor * vorn_exp(vorn_context * ctx, vorn_tensor * a);
// As vorn_exp, writing into a: the result is a view of a.
vorn_tensor * vorn_exp_inplace(vorn_context * ctx, vorn_tensor * a);
// exp(x) - 1 of each element, exact near zero.
vorn_tensor * vorn_expm1(vorn_context * ctx, vorn_tensor * a);
// As vorn_expm1, writing into a: the result is a view of a.
vorn_tensor * vorn_expm1_inplace(vorn_context * ctx, vorn_tensor * a);
// log(1 + exp(x)) of each element.
vorn_tensor * vorn_softplus(vorn_context * ctx, vorn_tensor * a);
// As vorn_softplus, writing into a: the result is a view of a.
vorn_tensor * vorn_softplus_inplace(vorn_context * ctx, vorn_tensor * a);
// GELU with the error function: 0.5 x (1 + erf(x / sqrt 2)).
vorn_tensor * vorn_gelu_erf(vorn_context * ctx, vorn_tensor * a);
// As vorn_gelu_erf, writing into a: the result is a view of a.
vorn_tensor * vorn_gelu_erf_inplace(vorn_context * ctx, vorn_tensor * a);
// Largest integer not above x, as the element type.
vorn_tensor * vorn_floor(vorn_context * ctx, vorn_tensor * a);
// As vorn_floor, writing into a: the result is a view of a.
vorn_tensor * vorn_floor_inplace(vorn_context * ctx, vorn_tensor * a);
// Smallest integer not below x, as the element type.
vorn_tensor * vorn_ceil(vorn_context * ctx, vorn_tensor * a);
// As vorn_ceil, writing into a: the result is a view of a.
vorn_tensor * vorn_ceil_inplace(vorn_context * ctx, vorn_tensor * a);
// x rounded to the nearest integer, halves away from zero.
vorn_tensor * vorn_round(vorn_context * ctx, vorn_tensor * a);
// As vorn_round, writing into a: the result is a view of a.
vorn_tensor * vorn_round_inplace(vorn_context * ctx, vorn_tensor * a);
// x rounded toward zero.
vorn_tensor * vorn_trunc(vorn_context * ctx, vorn_tensor * a);
// As vorn_trunc, writing into a: the result is a view of a.
vorn_tensor * vorn_trunc_inplace(vorn_context * ctx, vorn_tensor * a);

// x for x > 0, negative_slope * x otherwise; in place (a view of a) when `inplace`.
vorn_tensor * vorn_leaky_relu(vorn_context * ctx, vorn_tensor * a, float negative_slope, bool inplace);
// The xIELU activation with its four coefficients (stored prepared in the node).
vorn_tensor * vorn_xielu(vorn_context * ctx, vorn_tensor * a, float alpha_neg, float alpha_pos, float beta, float eps);
// Gradient of SiLU: a is the incoming gradient, b the forward input.
vorn_tensor * vorn_silu_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// Each element limited to [min, max].
vorn_tensor * vorn_clamp(vorn_context * ctx, vorn_tensor * a, float min, float max);

// ---------------------------------------------------------------- gated linear units

// Gated linear unit over the two halves of each row of a (the gate in the first half, or the second
// when `swapped`); the result has half of a's first extent.
vorn_tensor * vorn_glu(vorn_context * ctx, vorn_tensor * a, enum vorn_glu_op op, bool swapped);
// Gated linear unit with the gate in a and the value in b (same shape and type, contiguous rows).
vorn_tensor * vorn_glu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_glu_op op);

// vorn_glu with ReLU as the gate function.
vorn_tensor * vorn_reglu(vorn_context * ctx, vorn_tensor * a);
// vorn_reglu with the halves swapped.
vorn_tensor * vorn_reglu_swapped(vorn_context * ctx, vorn_tensor * a);
// vorn_glu_split with ReLU as the gate function.
vorn_tensor * vorn_reglu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// vorn_glu with GELU (tanh form) as the gate function.
vorn_tensor * vorn_geglu(vorn_context * ctx, vorn_tensor * a);
// vorn_geglu with the halves swapped.
vorn_tensor * vorn_geglu_swapped(vorn_context * ctx, vorn_tensor * a);
// vorn_glu_split with GELU (tanh form) as the gate function.
vorn_tensor * vorn_geglu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// vorn_glu with SiLU as the gate function.
vorn_tensor * vorn_swiglu(vorn_context * ctx, vorn_tensor * a);
// vorn_swiglu with the halves swapped.
vorn_tensor * vorn_swiglu_swapped(vorn_context * ctx, vorn_tensor * a);
// vorn_glu_split with SiLU as the gate function.
vorn_tensor * vorn_swiglu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// vorn_glu with the erf form of GELU as the gate function.
vorn_tensor * vorn_geglu_erf(vorn_context * ctx, vorn_tensor * a);
// vorn_geglu_erf with the halves swapped.
vorn_tensor * vorn_geglu_erf_swapped(vorn_context * ctx, vorn_tensor * a);
// vorn_glu_split with the erf form of GELU as the gate function.
vorn_tensor * vorn_geglu_erf_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// vorn_glu with quick GELU as the gate function.
vorn_tensor * vorn_geglu_quick(vorn_context * ctx, vorn_tensor * a);
// vorn_geglu_quick with the halves swapped.
vorn_tensor * vorn_geglu_quick_swapped(vorn_context * ctx, vorn_tensor * a);
// vorn_glu_split with quick GELU as the gate function.
vorn_tensor * vorn_geglu_quick_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// SwiGLU with gate a and value b, the gate scaled by alpha and both clamped to limit.
vorn_tensor * vorn_swiglu_oai(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float alpha, float limit);

// ---------------------------------------------------------------- reduction, repetition, concatenation

// Sum of all elements, a one-element tensor of a's type.
vorn_tensor * vorn_sum(vorn_context * ctx, vorn_tensor * a);
// Sum of each row: extents {1, ne1, ne2, ne3}, a's type.
vorn_tensor * vorn_sum_rows(vorn_context * ctx, vorn_tensor * a);
// Running sum along each row (F32).
vorn_tensor * vorn_cumsum(vorn_context * ctx, vorn_tensor * a);
// Mean of each row, F32 {1, ne1, ne2, ne3}.
vorn_tensor * vorn_mean(vorn_context * ctx, vorn_tensor * a);
// Index of the largest element of each row of the matrix a, I32 {ne1}.
vorn_tensor * vorn_argmax(vorn_context * ctx, vorn_tensor * a);
// Number of positions where a and b (same shape) are equal, one I64 element.
vorn_tensor * vorn_count_equal(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a tiled to the extents of b (each of a's extents must divide b's). Only b's shape is taken: b is not
// a source and need not hold data.
vorn_tensor * vorn_repeat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a tiled to the given extents (each must be a multiple of a's; an empty a tiles onto any shape).
vorn_tensor * vorn_repeat_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// The gradient of vorn_repeat: a summed down onto the extents of b (only b's shape is taken).
vorn_tensor * vorn_repeat_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a and b (same type, equal extents except along dim) joined along dim (0..3).
vorn_tensor * vorn_concat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int dim);

// ---------------------------------------------------------------- normalisation, matrix products, scale, set

// Each row shifted to zero mean and scaled to unit variance: (x - mean) / sqrt(var + eps).
vorn_tensor * vorn_norm(vorn_context * ctx, vorn_tensor * a, float eps);
// As vorn_norm, writing into a: the result is a view of a.
vorn_tensor * vorn_norm_inplace(vorn_context * ctx, vorn_tensor * a, float eps);
// Each row scaled by 1 / sqrt(mean(x^2) + eps).
vorn_tensor * vorn_rms_norm(vorn_context * ctx, vorn_tensor * a, float eps);
// As vorn_rms_norm, writing into a: the result is a view of a.
vorn_tensor * vorn_rms_norm_inplace(vorn_context * ctx, vorn_tensor * a, float eps);
// Gradient of vorn_rms_norm: a is the incoming gradient, b the forward input.
vorn_tensor * vorn_rms_norm_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float eps);
// vorn_norm over groups of channels (ne2 split into ngrp groups, ngrp > 0), each group with its own
// mean and variance.
vorn_tensor * vorn_group_norm(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps);
// As vorn_group_norm, writing into a: the result is a view of a.
vorn_tensor * vorn_group_norm_inplace(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps);
// Each row divided by its Euclidean length, eps keeping the divisor from zero.
vorn_tensor * vorn_l2_norm(vorn_context * ctx, vorn_tensor * a, float eps);
// As vorn_l2_norm, writing into a: the result is a view of a.
vorn_tensor * vorn_l2_norm_inplace(vorn_context * ctx, vorn_tensor * a, float eps);

// Matrix product: result[i, j] = dot(row i of a, row j of b) over ne0, i.e. b times a transposed, F32
// {a.ne1, b.ne1, b.ne2, b.ne3}; a broadcasts over b in dims 2 and 3 (its extents divide b's). a must
// not be transposed.
vorn_tensor * vorn_mul_mat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// Asks for at least the given accumulation precision in the MUL_MAT node a.
void vorn_mul_mat_set_prec(vorn_tensor * a, enum vorn_prec prec);
// Marks the MUL_MAT node a with a hint the backends may use (see vorn_mul_mat_hint).
void vorn_mul_mat_set_hint(vorn_tensor * a, enum vorn_mul_mat_hint hint);
// Expert-routed product: for each token t and slot s, expert matrix as[:, :, ids[s, t]] times the
// column of b; result F32 {as.ne1, ids.ne0, ids.ne1}. An id outside [0, as.ne2) is fatal when
// computed.
vorn_tensor * vorn_mul_mat_id(vorn_context * ctx, vorn_tensor * as, vorn_tensor * b, vorn_tensor * ids);
// Outer product summed over rows: result[i, j] = sum over k of a[i, k] * b[j, k].
vorn_tensor * vorn_out_prod(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);

// a * s, element by element.
vorn_tensor * vorn_scale(vorn_context * ctx, vorn_tensor * a, float s);
// As vorn_scale, writing into a: the result is a view of a.
vorn_tensor * vorn_scale_inplace(vorn_context * ctx, vorn_tensor * a, float s);
// a * s + b, element by element.
vorn_tensor * vorn_scale_bias(vorn_context * ctx, vorn_tensor * a, float s, float b);
// As vorn_scale_bias, writing into a: the result is a view of a.
vorn_tensor * vorn_scale_bias_inplace(vorn_context * ctx, vorn_tensor * a, float s, float b);

// a with b written into the window at byte `offset` with byte strides nb1..nb3 (strides below 2^31,
// offset below 2^30).
vorn_tensor * vorn_set(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
// As vorn_set, writing into a: the result is a view of a.
vorn_tensor * vorn_set_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
// vorn_set with the window a run of elements at byte `offset`.
vorn_tensor * vorn_set_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t offset);
// As vorn_set_1d, writing into a: the result is a view of a.
vorn_tensor * vorn_set_1d_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t offset);
// vorn_set with rows nb1 bytes apart from byte `offset`.
vorn_tensor * vorn_set_2d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t nb1, size_t offset);
// As vorn_set_2d, writing into a: the result is a view of a.
vorn_tensor * vorn_set_2d_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t nb1, size_t offset);

// ---------------------------------------------------------------- rows, masks, softmax, rotary embeddings

// Rows of a picked by the I32 indices b: result {a.ne0, b.ne0, b.ne1, b.ne2}, F32 (I32 when a is I32).
// An index out of range is fatal when computed.
vorn_tensor * vorn_get_rows(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// Gradient of vorn_get_rows: the rows of a added into a tensor shaped like c at the indices b;
// repeated indices accumulate.
vorn_tensor * vorn_get_rows_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c);
// a with the rows of b (F32 or F16) written at the I64 or I32 indices c, converted to a's type; the
// result is a view of a.
vorn_tensor * vorn_set_rows(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c);
// The square matrix with the row vector a on its diagonal.
vorn_tensor * vorn_diag(vorn_context * ctx, vorn_tensor * a);
// Elements above the diagonal shifted by n_past set to -inf (causal mask).
vorn_tensor * vorn_diag_mask_inf(vorn_context * ctx, vorn_tensor * a, int n_past);
// As vorn_diag_mask_inf, writing into a: the result is a view of a.
vorn_tensor * vorn_diag_mask_inf_inplace(vorn_context * ctx, vorn_tensor * a, int n_past);
// Elements above the diagonal shifted by n_past set to zero.
vorn_tensor * vorn_diag_mask_zero(vorn_context * ctx, vorn_tensor * a, int n_past);
// As vorn_diag_mask_zero, writing into a: the result is a view of a.
vorn_tensor * vorn_diag_mask_zero_inplace(vorn_context * ctx, vorn_tensor * a, int n_past);

// Softmax of each row.
vorn_tensor * vorn_soft_max(vorn_context * ctx, vorn_tensor * a);
// As vorn_soft_max, writing into a: the result is a view of a.
vorn_tensor * vorn_soft_max_inplace(vorn_context * ctx, vorn_tensor * a);
// Softmax of each row of a * scale + mask (mask F16 or F32, broadcast over heads; may be NULL); with
// max_bias > 0 the mask is scaled per head by the ALiBi slope (then a mask is required).
vorn_tensor * vorn_soft_max_ext(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale, float max_bias);
// As vorn_soft_max_ext, writing into a: the result is a view of a.
vorn_tensor * vorn_soft_max_ext_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale, float max_bias);
// Gradient of vorn_soft_max_ext: a is the incoming gradient, b the forward result.
vorn_tensor * vorn_soft_max_ext_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale, float max_bias);
// As vorn_soft_max_ext_back, writing into a: the result is a view of a.
vorn_tensor * vorn_soft_max_ext_back_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale, float max_bias);
// Adds one sink logit per head (sinks, F32 {ne2 of a}) to the SOFT_MAX node a.
void vorn_soft_max_add_sinks(vorn_tensor * a, vorn_tensor * sinks);

// Rotary position embedding of a by the I32 positions b (one per row of dim 2) over the first n_dims
// values; mode picks the pairing (VORN_ROPE_TYPE_*).
vorn_tensor * vorn_rope(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int n_dims, int mode);
// As vorn_rope, writing into a: the result is a view of a.
vorn_tensor * vorn_rope_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int n_dims, int mode);
// vorn_rope with optional frequency factors c and the context-extension parameters.
vorn_tensor * vorn_rope_ext(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                            int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                            float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// As vorn_rope_ext, writing into a: the result is a view of a.
vorn_tensor * vorn_rope_ext_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                    int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                    float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// vorn_rope_ext with multi-section positions (4 per row) and the section sizes.
vorn_tensor * vorn_rope_multi(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                              int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig,
                              float freq_base, float freq_scale, float ext_factor, float attn_factor,
                              float beta_fast, float beta_slow);
// As vorn_rope_multi, writing into a: the result is a view of a.
vorn_tensor * vorn_rope_multi_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                      int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig,
                                      float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                      float beta_fast, float beta_slow);
// vorn_rope_ext without frequency factors.
vorn_tensor * vorn_rope_custom(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                               float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// As vorn_rope_custom, writing into a: the result is a view of a.
vorn_tensor * vorn_rope_custom_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                       int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                       float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// Gradient of vorn_rope_ext: the inverse rotation.
vorn_tensor * vorn_rope_ext_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                 int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                 float ext_factor, float attn_factor, float beta_fast, float beta_slow);
// Gradient of vorn_rope_multi.
vorn_tensor * vorn_rope_multi_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                   int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig,
                                   float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                   float beta_fast, float beta_slow);
// The first and last rotary dimensions the context-extension ramp corrects; writes dims[0..1].
// Computes nothing in a graph.
void vorn_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]);

// ---------------------------------------------------------------- convolution, pooling, resampling, padding

// Unfolds the input b under the kernel a (only a's shape is used) into columns for a convolution as a
// matrix product; is_2D picks 1-D or 2-D.
vorn_tensor * vorn_im2col(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum vorn_type dst_type);
// Gradient of vorn_im2col: the columns a folded back (overlaps added) into a tensor of extents ne.
vorn_tensor * vorn_im2col_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, const int64_t * ne,
                               int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);
// vorn_im2col for 3-D convolutions, IC input channels folded into the last extent of b.
vorn_tensor * vorn_im2col_3d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int64_t IC,
                             int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                             enum vorn_type dst_type);
// Folds columns (K * oc by positions) back into oc channels with stride s0 and padding p0, adding
// overlaps.
vorn_tensor * vorn_col2im_1d(vorn_context * ctx, vorn_tensor * a, int s0, int oc, int p0);

// 1-D convolution of b with kernel a (stride s0, padding p0, dilation d0), through im2col and a matrix
// product.
vorn_tensor * vorn_conv_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0);
// vorn_conv_1d with half padding (the kernel width / 2).
vorn_tensor * vorn_conv_1d_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s, int d);
// Depthwise 1-D convolution: each channel with its own kernel.
vorn_tensor * vorn_conv_1d_dw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0);
// vorn_conv_1d_dw with half padding.
vorn_tensor * vorn_conv_1d_dw_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int d0);
// Transposed 1-D convolution (padding 0 and dilation 1 only).
vorn_tensor * vorn_conv_transpose_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0);
// 2-D convolution of b with kernel a, through im2col and a matrix product.
vorn_tensor * vorn_conv_2d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                           int s0, int s1, int p0, int p1, int d0, int d1);
// vorn_conv_2d with stride equal to the kernel size and no padding.
vorn_tensor * vorn_conv_2d_sk_p0(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// vorn_conv_2d with stride 1 and half padding.
vorn_tensor * vorn_conv_2d_s1_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// Depthwise 2-D convolution through im2col.
vorn_tensor * vorn_conv_2d_dw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                              int s0, int s1, int p0, int p1, int d0, int d1);
// Depthwise 2-D convolution computed directly.
vorn_tensor * vorn_conv_2d_dw_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                     int s0, int s1, int p0, int p1, int d0, int d1);
// 2-D convolution computed directly (kernel a {KW, KH, IC, OC}, input b {W, H, IC, N}).
vorn_tensor * vorn_conv_2d_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                  int s0, int s1, int p0, int p1, int d0, int d1);
// 3-D convolution through im2col and a matrix product, IC input channels.
vorn_tensor * vorn_conv_3d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int64_t IC,
                           int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2);
// 3-D convolution computed directly; c input channels, n batches and oc output channels folded into
// the last extents.
vorn_tensor * vorn_conv_3d_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                  int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                  int c, int n, int oc);
// Transposed 2-D convolution with no padding.
vorn_tensor * vorn_conv_transpose_2d_p0(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int stride);

// Max or average pooling along dim 0 with window k0, stride s0, padding p0.
vorn_tensor * vorn_pool_1d(vorn_context * ctx, vorn_tensor * a, enum vorn_op_pool op, int k0, int s0, int p0);
// Max or average pooling over dims 0 and 1.
vorn_tensor * vorn_pool_2d(vorn_context * ctx, vorn_tensor * a, enum vorn_op_pool op,
                           int k0, int k1, int s0, int s1, float p0, float p1);
// Gradient of vorn_pool_2d: a is the incoming gradient, b the forward input.
vorn_tensor * vorn_pool_2d_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_op_pool op,
                                int k0, int k1, int s0, int s1, float p0, float p1);

// mode: a vorn_scale_mode, optionally or-ed with VORN_SCALE_FLAG_ bits
vorn_tensor * vorn_upscale(vorn_context * ctx, vorn_tensor * a, int scale_factor, uint32_t mode);
// a resampled to the given extents with the resampling mode.
vorn_tensor * vorn_upscale_ext(vorn_context * ctx, vorn_tensor * a, int ne0, int ne1, int ne2, int ne3, uint32_t mode);
// a resampled to the given extents; mode is a vorn_scale_mode with optional flags.
vorn_tensor * vorn_interpolate(vorn_context * ctx, vorn_tensor * a,
                               int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode);

// a with p0..p3 zeros appended at the end of each dimension.
vorn_tensor * vorn_pad(vorn_context * ctx, vorn_tensor * a, int p0, int p1, int p2, int p3);
// a with zeros before (lp) and after (rp) each dimension.
vorn_tensor * vorn_pad_ext(vorn_context * ctx, vorn_tensor * a,
                           int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
// vorn_pad with the padding taken from the other end (wrap-around).
vorn_tensor * vorn_pad_circular(vorn_context * ctx, vorn_tensor * a, int p0, int p1, int p2, int p3);
// vorn_pad_ext with wrap-around padding.
vorn_tensor * vorn_pad_ext_circular(vorn_context * ctx, vorn_tensor * a,
                                    int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
// Rows of a extended by mirroring p0 values at the start and p1 at the end (each shorter than the
// row).
vorn_tensor * vorn_pad_reflect_1d(vorn_context * ctx, vorn_tensor * a, int p0, int p1);
// a shifted cyclically by shift0..shift3 along each dimension.
vorn_tensor * vorn_roll(vorn_context * ctx, vorn_tensor * a, int shift0, int shift1, int shift2, int shift3);
// Sinusoidal embedding of each timestep in a: dim values, periods up to max_period.
vorn_tensor * vorn_timestep_embedding(vorn_context * ctx, vorn_tensor * timesteps, int dim, int max_period);
// a with the part outside the chosen triangle set to zero.
vorn_tensor * vorn_tri(vorn_context * ctx, vorn_tensor * a, enum vorn_tri_type type);

// ---------------------------------------------------------------- fill, sorting, ranges, attention, custom, training

// A tensor like a (F32 or F16, contiguous) with every element c.
vorn_tensor * vorn_fill(vorn_context * ctx, vorn_tensor * a, float c);
// As vorn_fill, writing into a: the result is a view of a.
vorn_tensor * vorn_fill_inplace(vorn_context * ctx, vorn_tensor * a, float c);
// Indices that sort each row ascending or descending, I32.
vorn_tensor * vorn_argsort(vorn_context * ctx, vorn_tensor * a, enum vorn_sort_order order);
// Indices of the k largest elements of each row, in descending order.
vorn_tensor * vorn_argsort_top_k(vorn_context * ctx, vorn_tensor * a, int k);
// Indices of the k largest elements of each row, in no particular order.
vorn_tensor * vorn_top_k(vorn_context * ctx, vorn_tensor * a, int k);
// The values start, start + step, ... below stop, F32; needs stop > start and step > 0.
vorn_tensor * vorn_arange(vorn_context * ctx, float start, float stop, float step);

// Fused attention softmax(q k^T * scale + mask) v per head: q F32 {D, N, H, B}, k and v {D, n_kv,
// H_kv, B} with H a multiple of H_kv, mask F16 {n_kv, >= N} (may be NULL); result F32 {Dv, H, N, B}
// (heads and queries exchanged). max_bias > 0 adds ALiBi slopes, logit_softcap > 0 soft-caps the
// scores.
vorn_tensor * vorn_flash_attn_ext(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                  vorn_tensor * mask, float scale, float max_bias, float logit_softcap);
// Asks for the accumulation precision of the FLASH_ATTN_EXT node a.
void vorn_flash_attn_ext_set_prec(vorn_tensor * a, enum vorn_prec prec);
// The accumulation precision asked of the FLASH_ATTN_EXT node a.
enum vorn_prec vorn_flash_attn_ext_get_prec(const vorn_tensor * a);
// Adds one sink logit per head (F32 {H}) to the FLASH_ATTN_EXT node a.
void vorn_flash_attn_ext_add_sinks(vorn_tensor * a, vorn_tensor * sinks);
// The gradient of fused attention is not built: this stops the process.
vorn_tensor * vorn_flash_attn_back(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                   vorn_tensor * d, bool masked);

// A node computed by fun(dst, a, ith, nth, userdata) on n_tasks threads (VORN_N_TASKS_MAX: all); the
// result is like a. fun and userdata must outlive the graph.
vorn_tensor * vorn_map_custom1(vorn_context * ctx, vorn_tensor * a,
                               vorn_custom1_op_t fun, int n_tasks, void * userdata);
// As vorn_map_custom1, writing into a: the result is a view of a.
vorn_tensor * vorn_map_custom1_inplace(vorn_context * ctx, vorn_tensor * a,
                                       vorn_custom1_op_t fun, int n_tasks, void * userdata);
// vorn_map_custom1 with two operands.
vorn_tensor * vorn_map_custom2(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               vorn_custom2_op_t fun, int n_tasks, void * userdata);
// As vorn_map_custom2, writing into a: the result is a view of a.
vorn_tensor * vorn_map_custom2_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                       vorn_custom2_op_t fun, int n_tasks, void * userdata);
// vorn_map_custom1 with three operands.
vorn_tensor * vorn_map_custom3(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                               vorn_custom3_op_t fun, int n_tasks, void * userdata);
// As vorn_map_custom3, writing into a: the result is a view of a.
vorn_tensor * vorn_map_custom3_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                       vorn_custom3_op_t fun, int n_tasks, void * userdata);
// A node of the given type and extents computed by fun(dst, ith, nth, userdata), with the n_args (<
// VORN_MAX_SRC) tensors of args as sources.
vorn_tensor * vorn_custom_4d(vorn_context * ctx, enum vorn_type type,
                             int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                             vorn_tensor ** args, int n_args, vorn_custom_op_t fun, int n_tasks, void * userdata);
// vorn_custom_4d writing into a (the result is a view of a); args follow a as sources.
vorn_tensor * vorn_custom_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor ** args, int n_args,
                                  vorn_custom_op_t fun, int n_tasks, void * userdata);

// Cross-entropy between the rows of logits a and target distributions b, one F32 value.
vorn_tensor * vorn_cross_entropy_loss(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// Gradient of vorn_cross_entropy_loss: a the incoming gradient, b the logits, c the targets.
vorn_tensor * vorn_cross_entropy_loss_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c);
// One AdamW step on the parameter a (flagged as one) with its gradient, moments m and v and the 7 F32
// hyper-parameters; the result is a view of a.
vorn_tensor * vorn_opt_step_adamw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * grad,
                                  vorn_tensor * m, vorn_tensor * v, vorn_tensor * adamw_params);
// One SGD step on the parameter a with its gradient and the F32 parameters; the result is a view of a.
vorn_tensor * vorn_opt_step_sgd(vorn_context * ctx, vorn_tensor * a, vorn_tensor * grad, vorn_tensor * params);

// ---------------------------------------------------------------- copy, reshape, view, permutation

// Copies a into b (same number of elements), converting to b's type; the result is a view of b.
// Computing it is what writes b.
vorn_tensor * vorn_cpy(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// a converted to `type` in a new tensor.
vorn_tensor * vorn_cast(vorn_context * ctx, vorn_tensor * a, enum vorn_type type);
// a laid out contiguously (a copy of a view, permutation or transposition).
vorn_tensor * vorn_cont(vorn_context * ctx, vorn_tensor * a);
// vorn_cont with the result reshaped to the given extents (same element count).
vorn_tensor * vorn_cont_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0);
// vorn_cont with the result reshaped to the given extents (same element count).
vorn_tensor * vorn_cont_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1);
// vorn_cont with the result reshaped to the given extents (same element count).
vorn_tensor * vorn_cont_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
// vorn_cont with the result reshaped to the given extents (same element count).
vorn_tensor * vorn_cont_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// A view of the contiguous a with b's extents (only b's shape is taken; same element count).
vorn_tensor * vorn_reshape(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
// A view of the contiguous a with the given extents (same element count).
vorn_tensor * vorn_reshape_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0);
// A view of the contiguous a with the given extents (same element count).
vorn_tensor * vorn_reshape_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1);
// A view of the contiguous a with the given extents (same element count).
vorn_tensor * vorn_reshape_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
// A view of the contiguous a with the given extents (same element count).
vorn_tensor * vorn_reshape_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// A view of ne0 elements of a from byte offset (must lie inside a).
vorn_tensor * vorn_view_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, size_t offset);
// A view of a from byte offset with rows nb1 bytes apart (must lie inside a).
vorn_tensor * vorn_view_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
// A view of a from byte offset with the given byte strides (must lie inside a).
vorn_tensor * vorn_view_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                           size_t nb1, size_t nb2, size_t offset);
// A view of a from byte offset with the given byte strides (must lie inside a).
vorn_tensor * vorn_view_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset);

// A view of a with dimension i moved to position axis_i (a permutation of 0..3).
vorn_tensor * vorn_permute(vorn_context * ctx, vorn_tensor * a, int axis0, int axis1, int axis2, int axis3);
// A view of a with dimensions 0 and 1 exchanged.
vorn_tensor * vorn_transpose(vorn_context * ctx, vorn_tensor * a);

// ---------------------------------------------------------------- sequence-model operators

// Short convolution of state-space models: the sequence sx with the kernels c.
vorn_tensor * vorn_ssm_conv(vorn_context * ctx, vorn_tensor * sx, vorn_tensor * c);
// Selective scan of state-space models; the result holds the outputs followed by the final states.
vorn_tensor * vorn_ssm_scan(vorn_context * ctx, vorn_tensor * s, vorn_tensor * x, vorn_tensor * dt,
                            vorn_tensor * A, vorn_tensor * B, vorn_tensor * C, vorn_tensor * ids);
// a cut into w by w windows (padding the edges); the window counts are stored in the node.
vorn_tensor * vorn_win_part(vorn_context * ctx, vorn_tensor * a, int w);
// The inverse of vorn_win_part, back to w0 by h0.
vorn_tensor * vorn_win_unpart(vorn_context * ctx, vorn_tensor * a, int w0, int h0, int w);
// Relative position embeddings for qh query and kh key positions.
vorn_tensor * vorn_get_rel_pos(vorn_context * ctx, vorn_tensor * a, int qh, int kh);
// a with the relative position terms pw and ph added.
vorn_tensor * vorn_add_rel_pos(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph);
// As vorn_add_rel_pos, writing into a: the result is a view of a.
vorn_tensor * vorn_add_rel_pos_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph);
// The RWKV-6 time-mixing recurrence over the sequence; result holds outputs then final states.
vorn_tensor * vorn_rwkv_wkv6(vorn_context * ctx, vorn_tensor * k, vorn_tensor * v, vorn_tensor * r,
                             vorn_tensor * tf, vorn_tensor * td, vorn_tensor * state);
// Gated linear attention over the sequence with the given scale; outputs then final states.
vorn_tensor * vorn_gated_linear_attn(vorn_context * ctx, vorn_tensor * k, vorn_tensor * v, vorn_tensor * q,
                                     vorn_tensor * g, vorn_tensor * state, float scale);
// The RWKV-7 recurrence; outputs then final states.
vorn_tensor * vorn_rwkv_wkv7(vorn_context * ctx, vorn_tensor * r, vorn_tensor * w, vorn_tensor * k,
                             vorn_tensor * v, vorn_tensor * a, vorn_tensor * b, vorn_tensor * state);
// Solves a X = b for X with a triangular (left/right, lower/upper, unit diagonal when uni).
vorn_tensor * vorn_solve_tri(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, bool left, bool lower, bool uni);
// The gated delta-rule recurrence; per sequence the outputs, then K state snapshots.
vorn_tensor * vorn_gated_delta_net(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                   vorn_tensor * g, vorn_tensor * beta, vorn_tensor * state, int K);
// Per-query key scores of the lightning indexer from q, k, weights and mask.
vorn_tensor * vorn_lightning_indexer(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k,
                                     vorn_tensor * weights, vorn_tensor * mask);
// Combination matrices of the hyper-connections from mixes, scale and base (n_iter normalising
// iterations).
vorn_tensor * vorn_dsv4_hc_comb(vorn_context * ctx, vorn_tensor * mixes, vorn_tensor * scale, vorn_tensor * base,
                                int n_iter, float eps);
// Hyper-connection input mix of x with weights.
vorn_tensor * vorn_dsv4_hc_pre(vorn_context * ctx, vorn_tensor * x, vorn_tensor * weights);
// Hyper-connection output mix of x into the residual streams.
vorn_tensor * vorn_dsv4_hc_post(vorn_context * ctx, vorn_tensor * x, vorn_tensor * residual,
                                vorn_tensor * post, vorn_tensor * comb);

#ifdef __cplusplus
}
#endif
