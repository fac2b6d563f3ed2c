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

vorn_tensor * vorn_dup(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_dup_inplace(vorn_context * ctx, vorn_tensor * a);

vorn_tensor * vorn_add(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_add_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_add_cast(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_type type);
vorn_tensor * vorn_add_id(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * ids);
vorn_tensor * vorn_add1(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_add1_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_acc(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
vorn_tensor * vorn_acc_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
vorn_tensor * vorn_sub(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_sub_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_mul(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_mul_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_div(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_div_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);

vorn_tensor * vorn_sqr(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sqr_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sqrt(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sqrt_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_log(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_log_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sin(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sin_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_cos(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_cos_inplace(vorn_context * ctx, vorn_tensor * a);

// ---------------------------------------------------------------- unary activations

vorn_tensor * vorn_unary(vorn_context * ctx, vorn_tensor * a, enum vorn_unary_op op);
vorn_tensor * vorn_unary_inplace(vorn_context * ctx, vorn_tensor * a, enum vorn_unary_op op);

vorn_tensor * vorn_abs(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_abs_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sgn(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sgn_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_neg(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_neg_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_step(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_step_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_tanh(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_tanh_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_elu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_elu_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_relu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_relu_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sigmoid(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sigmoid_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_gelu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_gelu_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_gelu_quick(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_gelu_quick_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_silu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_silu_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_hardswish(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_hardsigmoid(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_exp(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_exp_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_expm1(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_expm1_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_softplus(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_softplus_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_gelu_erf(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_gelu_erf_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_floor(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_floor_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_ceil(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_ceil_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_round(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_round_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_trunc(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_trunc_inplace(vorn_context * ctx, vorn_tensor * a);

vorn_tensor * vorn_leaky_relu(vorn_context * ctx, vorn_tensor * a, float negative_slope, bool inplace);
vorn_tensor * vorn_xielu(vorn_context * ctx, vorn_tensor * a, float alpha_neg, float alpha_pos, float beta, float eps);
vorn_tensor * vorn_silu_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_clamp(vorn_context * ctx, vorn_tensor * a, float min, float max);

// ---------------------------------------------------------------- gated linear units

vorn_tensor * vorn_glu(vorn_context * ctx, vorn_tensor * a, enum vorn_glu_op op, bool swapped);
vorn_tensor * vorn_glu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_glu_op op);

vorn_tensor * vorn_reglu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_reglu_swapped(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_reglu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_geglu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_geglu_swapped(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_geglu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_swiglu(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_swiglu_swapped(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_swiglu_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_geglu_erf(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_geglu_erf_swapped(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_geglu_erf_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_geglu_quick(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_geglu_quick_swapped(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_geglu_quick_split(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_swiglu_oai(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float alpha, float limit);

// ---------------------------------------------------------------- reduction, repetition, concatenation

vorn_tensor * vorn_sum(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_sum_rows(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_cumsum(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_mean(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_argmax(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_count_equal(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_repeat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_repeat_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
vorn_tensor * vorn_repeat_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_concat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int dim);

// ---------------------------------------------------------------- normalisation, matrix products, scale, set

vorn_tensor * vorn_norm(vorn_context * ctx, vorn_tensor * a, float eps);
vorn_tensor * vorn_norm_inplace(vorn_context * ctx, vorn_tensor * a, float eps);
vorn_tensor * vorn_rms_norm(vorn_context * ctx, vorn_tensor * a, float eps);
vorn_tensor * vorn_rms_norm_inplace(vorn_context * ctx, vorn_tensor * a, float eps);
vorn_tensor * vorn_rms_norm_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float eps);
vorn_tensor * vorn_group_norm(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps);
vorn_tensor * vorn_group_norm_inplace(vorn_context * ctx, vorn_tensor * a, int ngrp, float eps);
vorn_tensor * vorn_l2_norm(vorn_context * ctx, vorn_tensor * a, float eps);
vorn_tensor * vorn_l2_norm_inplace(vorn_context * ctx, vorn_tensor * a, float eps);

vorn_tensor * vorn_mul_mat(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
void vorn_mul_mat_set_prec(vorn_tensor * a, enum vorn_prec prec);
void vorn_mul_mat_set_hint(vorn_tensor * a, enum vorn_mul_mat_hint hint);
vorn_tensor * vorn_mul_mat_id(vorn_context * ctx, vorn_tensor * as, vorn_tensor * b, vorn_tensor * ids);
vorn_tensor * vorn_out_prod(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);

vorn_tensor * vorn_scale(vorn_context * ctx, vorn_tensor * a, float s);
vorn_tensor * vorn_scale_inplace(vorn_context * ctx, vorn_tensor * a, float s);
vorn_tensor * vorn_scale_bias(vorn_context * ctx, vorn_tensor * a, float s, float b);
vorn_tensor * vorn_scale_bias_inplace(vorn_context * ctx, vorn_tensor * a, float s, float b);

vorn_tensor * vorn_set(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
vorn_tensor * vorn_set_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
vorn_tensor * vorn_set_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t offset);
vorn_tensor * vorn_set_1d_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t offset);
vorn_tensor * vorn_set_2d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t nb1, size_t offset);
vorn_tensor * vorn_set_2d_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, size_t nb1, size_t offset);

// ---------------------------------------------------------------- rows, masks, softmax, rotary embeddings

vorn_tensor * vorn_get_rows(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_get_rows_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c);
vorn_tensor * vorn_set_rows(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c);
vorn_tensor * vorn_diag(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_diag_mask_inf(vorn_context * ctx, vorn_tensor * a, int n_past);
vorn_tensor * vorn_diag_mask_inf_inplace(vorn_context * ctx, vorn_tensor * a, int n_past);
vorn_tensor * vorn_diag_mask_zero(vorn_context * ctx, vorn_tensor * a, int n_past);
vorn_tensor * vorn_diag_mask_zero_inplace(vorn_context * ctx, vorn_tensor * a, int n_past);

vorn_tensor * vorn_soft_max(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_soft_max_inplace(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_soft_max_ext(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale, float max_bias);
vorn_tensor * vorn_soft_max_ext_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale, float max_bias);
vorn_tensor * vorn_soft_max_ext_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale, float max_bias);
vorn_tensor * vorn_soft_max_ext_back_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale, float max_bias);
void vorn_soft_max_add_sinks(vorn_tensor * a, vorn_tensor * sinks);

vorn_tensor * vorn_rope(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int n_dims, int mode);
vorn_tensor * vorn_rope_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int n_dims, int mode);
vorn_tensor * vorn_rope_ext(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                            int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                            float ext_factor, float attn_factor, float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_ext_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                    int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                    float ext_factor, float attn_factor, float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_multi(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                              int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig,
                              float freq_base, float freq_scale, float ext_factor, float attn_factor,
                              float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_multi_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                      int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig,
                                      float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                      float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_custom(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                               float ext_factor, float attn_factor, float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_custom_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                       int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                       float ext_factor, float attn_factor, float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_ext_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                 int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                 float ext_factor, float attn_factor, float beta_fast, float beta_slow);
vorn_tensor * vorn_rope_multi_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                   int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig,
                                   float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                   float beta_fast, float beta_slow);
void vorn_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]);

// ---------------------------------------------------------------- convolution, pooling, resampling, padding

vorn_tensor * vorn_im2col(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum vorn_type dst_type);
vorn_tensor * vorn_im2col_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, const int64_t * ne,
                               int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);
vorn_tensor * vorn_im2col_3d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int64_t IC,
                             int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                             enum vorn_type dst_type);
vorn_tensor * vorn_col2im_1d(vorn_context * ctx, vorn_tensor * a, int s0, int oc, int p0);

vorn_tensor * vorn_conv_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0);
vorn_tensor * vorn_conv_1d_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s, int d);
vorn_tensor * vorn_conv_1d_dw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0);
vorn_tensor * vorn_conv_1d_dw_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int d0);
vorn_tensor * vorn_conv_transpose_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0);
vorn_tensor * vorn_conv_2d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                           int s0, int s1, int p0, int p1, int d0, int d1);
vorn_tensor * vorn_conv_2d_sk_p0(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_conv_2d_s1_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_conv_2d_dw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                              int s0, int s1, int p0, int p1, int d0, int d1);
vorn_tensor * vorn_conv_2d_dw_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                     int s0, int s1, int p0, int p1, int d0, int d1);
vorn_tensor * vorn_conv_2d_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                  int s0, int s1, int p0, int p1, int d0, int d1);
vorn_tensor * vorn_conv_3d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int64_t IC,
                           int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2);
vorn_tensor * vorn_conv_3d_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                  int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                  int c, int n, int oc);
vorn_tensor * vorn_conv_transpose_2d_p0(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int stride);

vorn_tensor * vorn_pool_1d(vorn_context * ctx, vorn_tensor * a, enum vorn_op_pool op, int k0, int s0, int p0);
vorn_tensor * vorn_pool_2d(vorn_context * ctx, vorn_tensor * a, enum vorn_op_pool op,
                           int k0, int k1, int s0, int s1, float p0, float p1);
vorn_tensor * vorn_pool_2d_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_op_pool op,
                                int k0, int k1, int s0, int s1, float p0, float p1);

// mode: a vorn_scale_mode, optionally or-ed with VORN_SCALE_FLAG_ bits
vorn_tensor * vorn_upscale(vorn_context * ctx, vorn_tensor * a, int scale_factor, uint32_t mode);
vorn_tensor * vorn_upscale_ext(vorn_context * ctx, vorn_tensor * a, int ne0, int ne1, int ne2, int ne3, uint32_t mode);
vorn_tensor * vorn_interpolate(vorn_context * ctx, vorn_tensor * a,
                               int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode);

vorn_tensor * vorn_pad(vorn_context * ctx, vorn_tensor * a, int p0, int p1, int p2, int p3);
vorn_tensor * vorn_pad_ext(vorn_context * ctx, vorn_tensor * a,
                           int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
vorn_tensor * vorn_pad_circular(vorn_context * ctx, vorn_tensor * a, int p0, int p1, int p2, int p3);
vorn_tensor * vorn_pad_ext_circular(vorn_context * ctx, vorn_tensor * a,
                                    int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
vorn_tensor * vorn_pad_reflect_1d(vorn_context * ctx, vorn_tensor * a, int p0, int p1);
vorn_tensor * vorn_roll(vorn_context * ctx, vorn_tensor * a, int shift0, int shift1, int shift2, int shift3);
vorn_tensor * vorn_timestep_embedding(vorn_context * ctx, vorn_tensor * timesteps, int dim, int max_period);
vorn_tensor * vorn_tri(vorn_context * ctx, vorn_tensor * a, enum vorn_tri_type type);

// ---------------------------------------------------------------- fill, sorting, ranges, attention, custom, training

vorn_tensor * vorn_fill(vorn_context * ctx, vorn_tensor * a, float c);
vorn_tensor * vorn_fill_inplace(vorn_context * ctx, vorn_tensor * a, float c);
vorn_tensor * vorn_argsort(vorn_context * ctx, vorn_tensor * a, enum vorn_sort_order order);
vorn_tensor * vorn_argsort_top_k(vorn_context * ctx, vorn_tensor * a, int k);
vorn_tensor * vorn_top_k(vorn_context * ctx, vorn_tensor * a, int k);
vorn_tensor * vorn_arange(vorn_context * ctx, float start, float stop, float step);

vorn_tensor * vorn_flash_attn_ext(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                  vorn_tensor * mask, float scale, float max_bias, float logit_softcap);
void vorn_flash_attn_ext_set_prec(vorn_tensor * a, enum vorn_prec prec);
enum vorn_prec vorn_flash_attn_ext_get_prec(const vorn_tensor * a);
void vorn_flash_attn_ext_add_sinks(vorn_tensor * a, vorn_tensor * sinks);
// The gradient of fused attention is not built: this stops the process.
vorn_tensor * vorn_flash_attn_back(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                   vorn_tensor * d, bool masked);

vorn_tensor * vorn_map_custom1(vorn_context * ctx, vorn_tensor * a,
                               vorn_custom1_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_map_custom1_inplace(vorn_context * ctx, vorn_tensor * a,
                                       vorn_custom1_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_map_custom2(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                               vorn_custom2_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_map_custom2_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                       vorn_custom2_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_map_custom3(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                               vorn_custom3_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_map_custom3_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                       vorn_custom3_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_custom_4d(vorn_context * ctx, enum vorn_type type,
                             int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                             vorn_tensor ** args, int n_args, vorn_custom_op_t fun, int n_tasks, void * userdata);
vorn_tensor * vorn_custom_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor ** args, int n_args,
                                  vorn_custom_op_t fun, int n_tasks, void * userdata);

vorn_tensor * vorn_cross_entropy_loss(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_cross_entropy_loss_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c);
vorn_tensor * vorn_opt_step_adamw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * grad,
                                  vorn_tensor * m, vorn_tensor * v, vorn_tensor * adamw_params);
vorn_tensor * vorn_opt_step_sgd(vorn_context * ctx, vorn_tensor * a, vorn_tensor * grad, vorn_tensor * params);

// ---------------------------------------------------------------- copy, reshape, view, permutation

vorn_tensor * vorn_cpy(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_cast(vorn_context * ctx, vorn_tensor * a, enum vorn_type type);
vorn_tensor * vorn_cont(vorn_context * ctx, vorn_tensor * a);
vorn_tensor * vorn_cont_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0);
vorn_tensor * vorn_cont_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1);
vorn_tensor * vorn_cont_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
vorn_tensor * vorn_cont_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

vorn_tensor * vorn_reshape(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b);
vorn_tensor * vorn_reshape_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0);
vorn_tensor * vorn_reshape_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1);
vorn_tensor * vorn_reshape_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
vorn_tensor * vorn_reshape_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

vorn_tensor * vorn_view_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, size_t offset);
vorn_tensor * vorn_view_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
vorn_tensor * vorn_view_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                           size_t nb1, size_t nb2, size_t offset);
vorn_tensor * vorn_view_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset);

vorn_tensor * vorn_permute(vorn_context * ctx, vorn_tensor * a, int axis0, int axis1, int axis2, int axis3);
vorn_tensor * vorn_transpose(vorn_context * ctx, vorn_tensor * a);

// ---------------------------------------------------------------- sequence-model operators

vorn_tensor * vorn_ssm_conv(vorn_context * ctx, vorn_tensor * sx, vorn_tensor * c);
vorn_tensor * vorn_ssm_scan(vorn_context * ctx, vorn_tensor * s, vorn_tensor * x, vorn_tensor * dt,
                            vorn_tensor * A, vorn_tensor * B, vorn_tensor * C, vorn_tensor * ids);
vorn_tensor * vorn_win_part(vorn_context * ctx, vorn_tensor * a, int w);
vorn_tensor * vorn_win_unpart(vorn_context * ctx, vorn_tensor * a, int w0, int h0, int w);
vorn_tensor * vorn_get_rel_pos(vorn_context * ctx, vorn_tensor * a, int qh, int kh);
vorn_tensor * vorn_add_rel_pos(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph);
vorn_tensor * vorn_add_rel_pos_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph);
vorn_tensor * vorn_rwkv_wkv6(vorn_context * ctx, vorn_tensor * k, vorn_tensor * v, vorn_tensor * r,
                             vorn_tensor * tf, vorn_tensor * td, vorn_tensor * state);
vorn_tensor * vorn_gated_linear_attn(vorn_context * ctx, vorn_tensor * k, vorn_tensor * v, vorn_tensor * q,
                                     vorn_tensor * g, vorn_tensor * state, float scale);
vorn_tensor * vorn_rwkv_wkv7(vorn_context * ctx, vorn_tensor * r, vorn_tensor * w, vorn_tensor * k,
                             vorn_tensor * v, vorn_tensor * a, vorn_tensor * b, vorn_tensor * state);
vorn_tensor * vorn_solve_tri(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, bool left, bool lower, bool uni);
vorn_tensor * vorn_gated_delta_net(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                   vorn_tensor * g, vorn_tensor * beta, vorn_tensor * state, int K);
vorn_tensor * vorn_lightning_indexer(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k,
                                     vorn_tensor * weights, vorn_tensor * mask);
vorn_tensor * vorn_dsv4_hc_comb(vorn_context * ctx, vorn_tensor * mixes, vorn_tensor * scale, vorn_tensor * base,
                                int n_iter, float eps);
vorn_tensor * vorn_dsv4_hc_pre(vorn_context * ctx, vorn_tensor * x, vorn_tensor * weights);
vorn_tensor * vorn_dsv4_hc_post(vorn_context * ctx, vorn_tensor * x, vorn_tensor * residual,
                                vorn_tensor * post, vorn_tensor * comb);

#ifdef __cplusplus
}
#endif
