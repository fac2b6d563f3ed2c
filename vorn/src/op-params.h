#pragma once

// The parameters of each operator family as a typed record over the node's
// parameter words. Constructors write them, kernels of every backend read
// them, always through vorn_op_params_set/get, so that a family's layout is
// written down once. The layouts are fixed (stored graphs and other
// backends read the same words): fields are 32-bit words in word order,
// integers as themselves, floats by their bits, flags as 0 or 1. A family
// not listed here keeps its words in the constructor's word list; the custom
// operators use the public vorn_custom_op_params.

#include "vorn-impl.h"

#include <stddef.h>
#include <type_traits>

template <typename P>
inline void vorn_op_params_set(vorn_tensor * t, const P & p) {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= VORN_MAX_OP_PARAMS && sizeof(P) % 4 == 0,
                  "parameters are whole words inside op_params");
    vorn_set_op_params(t, &p, sizeof(p));
}

template <typename P>
inline P vorn_op_params_get(const vorn_tensor * t) {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= VORN_MAX_OP_PARAMS, "parameters fit op_params");
    P p;
    memcpy(&p, t->op_params, sizeof(p));
    return p;
}

// ACC and SET: the window into the destination, byte strides and offset.
struct vorn_window_params {
    int32_t nb1, nb2, nb3, offset;
    int32_t inplace;
};

// NORM, RMS_NORM, RMS_NORM_BACK, L2_NORM.
struct vorn_norm_params {
    float eps;
};

struct vorn_group_norm_params {
    int32_t n_groups;
    float   eps;
};

// SCALE: x * s + b.
struct vorn_scale_params {
    float s, b;
};

struct vorn_clamp_params {
    float min, max;
};

struct vorn_leaky_relu_params {
    float negative_slope;
};

// UNARY: the function; xIELU also keeps its prepared coefficients.
struct vorn_unary_params {
    int32_t op;
    float   xielu_slope; // beta + softplus(alpha_neg)
    float   xielu_scale; // softplus(alpha_pos)
    float   xielu_bias;  // beta
    float   xielu_eps;
};

// GLU: the unit, whether the halves are swapped, and SWIGLU_OAI's alpha and limit.
struct vorn_glu_params {
    int32_t op;
    int32_t swapped;
    float   alpha, limit;
};

// SOFT_MAX and SOFT_MAX_BACK.
struct vorn_softmax_params {
    float scale, max_bias;
};

// DIAG_MASK_INF and DIAG_MASK_ZERO.
struct vorn_diag_mask_params {
    int32_t n_past;
};

struct vorn_flash_attn_params {
    float   scale, max_bias, logit_softcap;
    int32_t prec;
};

// FLASH_ATTN_BACK: whether the scores were causally masked (0 or 1).
struct vorn_flash_attn_back_params {
    int32_t masked;
};

struct vorn_mul_mat_params {
    int32_t prec;
    int32_t hint;
};

// CONCAT; also ARGMAX-style reductions along one axis.
struct vorn_dim_params {
    int32_t dim;
};

// Where a convolution, or its column transform, samples its input on N
// axes (axis 0 the fastest): output position o and kernel tap k read input
// position o*s - p + k*d on each axis. Stride and dilation >= 1, padding
// >= 0, elements.
template <int N>
struct vorn_conv_geometry {
    int32_t s[N], p[N], d[N];
};

// IM2COL and IM2COL_BACK: on one axis (is_2d 0) only axis 0 of g counts.
struct vorn_im2col_params {
    vorn_conv_geometry<2> g;
    int32_t is_2d;
};

struct vorn_im2col_3d_params {
    vorn_conv_geometry<3> g;
    int32_t ic;
};

struct vorn_col2im_1d_params {
    int32_t s0, oc, p0;
};

// CONV_2D and CONV_2D_DW.
struct vorn_conv_2d_params {
    vorn_conv_geometry<2> g;
};

// CONV_3D: strides, paddings, dilations by axis, then input channels,
// batch and output channels.
struct vorn_conv_3d_params {
    vorn_conv_geometry<3> g;
    int32_t c, n, oc;
};

struct vorn_conv_transpose_1d_params {
    vorn_conv_geometry<1> g;
};

struct vorn_conv_transpose_2d_params {
    int32_t stride;
};

struct vorn_pool_1d_params {
    int32_t op, k0, s0, p0;
};

struct vorn_pool_2d_params {
    int32_t op, k0, k1, s0, s1, p0, p1;
};

struct vorn_upscale_params {
    int32_t mode;
};

// PAD: left and right padding per axis, then the circular flag.
struct vorn_pad_params {
    int32_t lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3;
    int32_t circular;
};

struct vorn_pad_reflect_1d_params {
    int32_t p0, p1;
};

struct vorn_roll_params {
    int32_t shift[4];
};

struct vorn_arange_params {
    float start, stop, step;
};

struct vorn_timestep_embedding_params {
    int32_t dim, max_period;
};

struct vorn_tri_params {
    int32_t type;
};

struct vorn_fill_params {
    float c;
};

struct vorn_argsort_params {
    int32_t order;
};

// VIEW: the byte offset into the source, low word first.
struct vorn_view_params {
    int32_t offset_lo, offset_hi;
};

struct vorn_permute_params {
    int32_t axis[4];
};

// ROPE and ROPE_BACK; word 0 (a past length, always 0 now) and word 3 are
// read by no kernel, the sections only by the multi-section modes.
struct vorn_rope_params {
    int32_t n_past, n_dims, mode, unused3, n_ctx_orig;
    float   freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    int32_t sections[4];
};

struct vorn_add_rel_pos_params {
    int32_t inplace;
};

struct vorn_win_part_params {
    int32_t npx, npy, w;
};

struct vorn_win_unpart_params {
    int32_t w;
};

struct vorn_gated_linear_attn_params {
    float scale;
};

// GATED_DELTA_NET: state snapshots kept per sequence.
struct vorn_gated_delta_net_params {
    int32_t k;
};

struct vorn_hc_comb_params {
    float   eps;
    int32_t n_iter;
};

// The word positions other backends and stored graphs rely on.
static_assert(offsetof(vorn_window_params, inplace) == 16, "window flag in word 4");
static_assert(offsetof(vorn_unary_params, xielu_eps) == 16, "xIELU eps in word 4");
static_assert(offsetof(vorn_glu_params, limit) == 12, "GLU limit in word 3");
static_assert(offsetof(vorn_flash_attn_params, prec) == 12, "attention precision in word 3");
static_assert(offsetof(vorn_mul_mat_params, hint) == 4, "product hint in word 1");
static_assert(offsetof(vorn_im2col_params, is_2d) == 24, "im2col flag in word 6");
static_assert(offsetof(vorn_im2col_3d_params, ic) == 36, "im2col 3-D channels in word 9");
static_assert(offsetof(vorn_conv_3d_params, oc) == 44, "3-D convolution output channels in word 11");
static_assert(offsetof(vorn_pool_2d_params, p1) == 24, "2-D pooling padding in word 6");
static_assert(offsetof(vorn_pad_params, circular) == 32, "circular flag in word 8");
static_assert(offsetof(vorn_rope_params, beta_slow) == 40 && offsetof(vorn_rope_params, sections) == 44,
              "rotary factors in words 5-10, sections from word 11");
