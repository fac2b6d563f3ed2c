#pragma once

// What the host and the kernels share: the kernel-argument records (filled
// on the host, read by the kernels), the function-constant bases and the
// shader constants. Written in the common subset of C++ and the shading
// language: the same text is part of the embedded shader source.

#define N_SIMDWIDTH 32

#define FC_UNARY 1200
#define FC_BIN   1300

#define OP_BIN_ADD 0
#define OP_BIN_SUB 1
#define OP_BIN_MUL 2
#define OP_BIN_DIV 3

// A tensor's extents (elements) and strides (bytes) by dimension, as a
// kernel reads them; the host fills one from a tensor in one call
// (vorn_metal_shape32_of / vorn_metal_shape64_of / vorn_metal_strides_of). A record holds one per
// tensor it walks in full (src0, src1, src2, dst, or a scratch tensor tmp)
// and names only its own settings beside them. The two forms differ in the
// extents' width only: the kernels' index arithmetic is fixed by it.
typedef struct {
    int32_t  ne[4];
    uint64_t nb[4];
} vorn_metal_shape32;

typedef struct {
    int64_t  ne[4];
    uint64_t nb[4];
} vorn_metal_shape64;

// A tensor's strides (bytes) alone, for a kernel that takes the extents as
// settings of its own (a convolution's widths and channels, say).
typedef struct {
    uint64_t nb[4];
} vorn_metal_strides;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
    uint64_t offs;
    uint64_t o1[8];
} vorn_metal_kargs_bin;

// NORM and RMS_NORM with up to two fused steps: the rows src0, the
// multiplier src1 and the addend src2 (src0 again where nothing is fused:
// the kernel forms all three row offsets by modulo) and the result dst;
// nk0, a row's items as the kernel steps them (4-vectors when they fit).
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 src2;
    vorn_metal_shape32 dst;
    int32_t  nk0;
    float    eps;
} vorn_metal_kargs_norm;

#define OP_UNARY_NUM_SCALE      10
#define OP_UNARY_NUM_FILL       11
#define OP_UNARY_NUM_CLAMP      12
#define OP_UNARY_NUM_SQR        13
#define OP_UNARY_NUM_SQRT       14
#define OP_UNARY_NUM_SIN        15
#define OP_UNARY_NUM_COS        16
#define OP_UNARY_NUM_LOG        17
#define OP_UNARY_NUM_LEAKY_RELU 18

#define OP_UNARY_NUM_TANH        100
#define OP_UNARY_NUM_RELU        101
#define OP_UNARY_NUM_SIGMOID     102
#define OP_UNARY_NUM_GELU        103
#define OP_UNARY_NUM_GELU_ERF    104
#define OP_UNARY_NUM_GELU_QUICK  105
#define OP_UNARY_NUM_SILU        106
#define OP_UNARY_NUM_ELU         107
#define OP_UNARY_NUM_NEG         108
#define OP_UNARY_NUM_ABS         109
#define OP_UNARY_NUM_SGN         110
#define OP_UNARY_NUM_STEP        111
#define OP_UNARY_NUM_HARDSWISH   112
#define OP_UNARY_NUM_HARDSIGMOID 113
#define OP_UNARY_NUM_EXP         114
#define OP_UNARY_NUM_SOFTPLUS    115
#define OP_UNARY_NUM_EXPM1       116
#define OP_UNARY_NUM_FLOOR       117
#define OP_UNARY_NUM_CEIL        118
#define OP_UNARY_NUM_ROUND       119
#define OP_UNARY_NUM_TRUNC       120
#define OP_UNARY_NUM_XIELU       121

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 dst;
    float    slope;
    float    scale;
    float    bias;
    float    val;
    float    min;
    float    max;
} vorn_metal_kargs_unary;

// The gated units: the gate src0 and the value src1 (src0 again when the two
// are the halves of each row, i00 and i10 then their first elements) and the
// result dst; alpha and limit: SWIGLU_OAI's.
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
    int32_t  i00;
    int32_t  i10;
    float    alpha;
    float    limit;
} vorn_metal_kargs_glu;

// The rows src0, the table src1, the ids src2 (I32, one per row of src0)
// and the result dst.
typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 src1;
    vorn_metal_shape64 src2;
    vorn_metal_shape64 dst;
} vorn_metal_kargs_add_id;

typedef struct {
    int32_t  ne;
} vorn_metal_kargs_silu_back;

typedef struct {
    int32_t  T;
    int32_t  C;
} vorn_metal_kargs_snake;

// ---- convolution, pooling and resampling

#define FC_UPSCALE 1500

// Where a convolution or a column transform samples its input, by axis
// (axis 0 the fastest): output position o and tap k read o*s - p + k*d. The
// words of the operators' own record (vorn_conv_geometry, op-params.h).
typedef struct {
    int32_t  s[2];
    int32_t  p[2];
    int32_t  d[2];
} vorn_metal_conv_geometry2;

typedef struct {
    int32_t  s[3];
    int32_t  p[3];
    int32_t  d[3];
} vorn_metal_conv_geometry3;

// The direct and the depthwise 2-D convolutions: the weights src0 (a
// depthwise kernel's [KW, KH, 1, C], a channel's taps nb[3] apart), the
// input src1 and the result; IC and OC the channels in and out (both the
// channel count for the depthwise kernels).
typedef struct {
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides dst;
    int32_t  IW;
    int32_t  IH;
    int32_t  KW;
    int32_t  KH;
    int32_t  IC;
    int32_t  OC;
    int32_t  OW;
    int32_t  OH;
    int32_t  N;
    vorn_metal_conv_geometry2 g;
} vorn_metal_kargs_conv_2d;

typedef struct {
    int32_t  IW;
    int32_t  IH;
    int32_t  ID;
    int32_t  OW;
    int32_t  OH;
    int32_t  OD;
    int32_t  KW;
    int32_t  KH;
    int32_t  KD;
    vorn_metal_conv_geometry3 g;
    int32_t  IC;
    int32_t  N;
    int32_t  OC;
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides dst;
} vorn_metal_kargs_conv_3d;

typedef struct {
    int32_t  IC;
    int32_t  IL;
    int32_t  K;
    int32_t  s0;
    vorn_metal_strides dst;
} vorn_metal_kargs_conv_transpose_1d;

typedef struct {
    int32_t  IC;
    int32_t  IH;
    int32_t  IW;
    int32_t  KH;
    int32_t  KW;
    int32_t  OC;
    int32_t  s0;
    vorn_metal_strides dst;
} vorn_metal_kargs_conv_transpose_2d;

typedef struct {
    int32_t  T_in;
    int32_t  T_out;
    int32_t  OC;
    int32_t  K;
    int32_t  K_OC;
    int32_t  s0;
    int32_t  p0;
} vorn_metal_kargs_col2im_1d;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 dst;
    float    sf0;
    float    sf1;
    float    sf2;
    float    sf3;
    float    poffs;
} vorn_metal_kargs_upscale;

typedef struct {
    int32_t  k0;
    int32_t  k1;
    int32_t  s0;
    int32_t  s1;
    int32_t  p0;
    int32_t  p1;
    int64_t  IH;
    int64_t  IW;
    int64_t  OH;
    int64_t  OW;
    int64_t  np;
} vorn_metal_kargs_pool_2d;

typedef struct {
    int32_t  k0;
    int32_t  s0;
    int32_t  p0;
    int64_t  IW;
    int64_t  OW;
    int64_t  np;
} vorn_metal_kargs_pool_1d;

// ---------------------------------------------------------------- matrix products

#define FC_MUL_MV 600
#define FC_MUL_MM 700

// Rows of the first source per simdgroup and simdgroups per threadgroup of
// the quantised matrix-vector kernels.
#define N_R0_Q4_0 4
#define N_SG_Q4_0 2
#define N_R0_Q4_1 4
#define N_SG_Q4_1 2
#define N_R0_Q5_0 4
#define N_SG_Q5_0 2
#define N_R0_Q5_1 4
#define N_SG_Q5_1 2
#define N_R0_Q8_0 2
#define N_SG_Q8_0 4
#define N_R0_Q2_K 4
#define N_SG_Q2_K 2
#define N_R0_Q3_K 2
#define N_SG_Q3_K 2
#define N_R0_Q4_K 2
#define N_SG_Q4_K 2
#define N_R0_Q5_K 1
#define N_SG_Q5_K 2
#define N_R0_Q6_K 2
#define N_SG_Q6_K 2
#define N_R0_Q1_0 8
#define N_SG_Q1_0 2
#define N_R0_Q2_0 8
#define N_SG_Q2_0 2
#define N_R0_MXFP4 2
#define N_SG_MXFP4 2
#define N_R0_IQ4_NL 2
#define N_SG_IQ4_NL 2
#define N_R0_IQ2_XXS 4
#define N_SG_IQ2_XXS 2
#define N_R0_IQ2_XS 4
#define N_SG_IQ2_XS 2
#define N_R0_IQ2_S 4
#define N_SG_IQ2_S 2
#define N_R0_IQ3_XXS 4
#define N_SG_IQ3_XXS 2
#define N_R0_IQ3_S 4
#define N_SG_IQ3_S 2
#define N_R0_IQ1_S 4
#define N_SG_IQ1_S 2
#define N_R0_IQ1_M 4
#define N_SG_IQ1_M 2
#define N_R0_IQ4_XS 2
#define N_SG_IQ4_XS 2

// The tensor unit's tiled product: tile unit, K steps per loop and K per
// loop; an output tile of N_MM_BLOCK_X*N_MM_SIMD_GROUP_X*SZ_SIMDGROUP = 128
// src1 rows by N_MM_BLOCK_Y*N_MM_SIMD_GROUP_Y*SZ_SIMDGROUP = 64 src0 rows
// on N_MM_SIMD_GROUP_X*N_MM_SIMD_GROUP_Y = 4 simdgroups.
#define SZ_SIMDGROUP 16
#define N_MM_NK 2
#define N_MM_NK_TOTAL 32
#define N_MM_BLOCK_X 4
#define N_MM_BLOCK_Y 2
#define N_MM_SIMD_GROUP_X 2
#define N_MM_SIMD_GROUP_Y 2

// Every product kernel's record (the tiled, matrix-vector and several-column
// ones): the weights src0, the activations src1 and the result dst. The
// batch, the broadcast ratios and the rows per simdgroup are the kernels'
// function constants.
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_mul_mat;

// The expert-routed product's passes (the row map, the tiled and the
// matrix-vector kernels): as the product, with the expert ids src2 (I32,
// slots by token).
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 src2;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_mul_mat_id;

// ---------------------------------------------------------------- copies, rows, layout, im2col

typedef struct {
    int64_t  nk0;
    vorn_metal_shape64 src0;
    vorn_metal_shape64 dst;
} vorn_metal_kargs_cpy;

// The row lookups and stores: the table or the rows to store src0, the
// I32/I64 row indices src1 and the result dst; nk0, the items of a row the
// kernel steps over (values, a block table's 16-value steps, or the
// destination's blocks). The index range test reads src0's rows (lookups)
// or dst's (stores).
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
    int32_t  nk0;
} vorn_metal_kargs_rows;


typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
    int32_t  dim;
} vorn_metal_kargs_concat;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_repeat;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 dst;
} vorn_metal_kargs_pad;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 dst;
    int32_t  p0;
    int32_t  p1;
} vorn_metal_kargs_pad_reflect_1d;

typedef struct {
    uint64_t ofs0;
    uint64_t ofs1;
    int32_t  IW;
    int32_t  IH;
    int32_t  CHW;
    vorn_metal_conv_geometry2 g;
    int32_t  N;
    int32_t  KH;
    int32_t  KW;
    int32_t  KHW;
} vorn_metal_kargs_im2col;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 dst;
    int32_t  s0;
    int32_t  s1;
    int32_t  s2;
    int32_t  s3;
} vorn_metal_kargs_roll;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_diag;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_tri;

typedef struct {
    vorn_metal_shape64 dst;
    float   start;
    float   step;
} vorn_metal_kargs_arange;

typedef struct {
    vorn_metal_strides dst;
    int      dim;
    int      max_period;
} vorn_metal_kargs_timestep_embedding;

// ---------------------------------------------------------------- attention, normalisation, softmax, rotary

#define FC_FLASH_ATTN_EXT_PAD        100
#define FC_FLASH_ATTN_EXT_BLK        200
#define FC_FLASH_ATTN_EXT            300
#define FC_FLASH_ATTN_EXT_VEC        400
#define FC_FLASH_ATTN_EXT_VEC_REDUCE 500
#define FC_ROPE                      800

#define OP_FLASH_ATTN_EXT_NQPSG     8
#define OP_FLASH_ATTN_EXT_NCPSG     64
#define OP_FLASH_ATTN_EXT_VEC_NQPSG 1
#define OP_FLASH_ATTN_EXT_VEC_NCPSG 32

// Fused attention and all its passes (the key and value pad, the mask-block
// map, the tiled and the single-query kernels): the queries src0 (F32),
// keys src1, values src2, the mask src3 (F16; all zero without one) and
// the result dst. ncols_blk: the mask columns the block map classifies (the
// mask's width, at most the key count); scale: the scores' scale, divided
// by the soft cap when there is one; max_bias, m0, m1, n_head_log2: ALiBi.
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 src2;
    vorn_metal_shape32 src3;
    vorn_metal_shape32 dst;
    int32_t  ncols_blk;
    float    scale;
    float    max_bias;
    float    m0;
    float    m1;
    int32_t  n_head_log2;
    float    logit_softcap;
} vorn_metal_kargs_flash_attn_ext;

typedef struct {
    int32_t  nrows;
} vorn_metal_kargs_flash_attn_ext_vec_reduce;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 dst;
    float    eps;
} vorn_metal_kargs_l2_norm;

// One image (src0, contiguous) in ngrp groups of whole channels.
typedef struct {
    vorn_metal_shape64 src0;
    int32_t  ngrp;
    float    eps;
} vorn_metal_kargs_group_norm;

// The scores src0, the mask src1 (all zero without one) and the result;
// src0's and dst's extents in 4-vectors for the 4-vector kernels.
typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
    float    scale;
    float    max_bias;
    float    m0;
    float    m1;
    int32_t  n_head_log2;
} vorn_metal_kargs_soft_max;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 dst;
    int32_t  n_past;
    int32_t  n_dims;
    int32_t  n_ctx_orig;
    float    freq_base;
    float    freq_scale;
    float    ext_factor;
    float    attn_factor;
    float    beta_fast;
    float    beta_slow;
    int32_t  sect_0;
    int32_t  sect_1;
    int32_t  sect_2;
    int32_t  sect_3;
    bool     src2;
} vorn_metal_kargs_rope;

// ---- reductions, sorting, sequence-model and optimiser operators

#define FC_SSM_CONV        900
#define FC_SOLVE_TRI       1000
#define FC_COUNT_EQUAL     1100
#define FC_SUM_ROWS        1400
#define FC_GATED_DELTA_NET 1600

#define OP_SUM_ROWS_NUM_SUM_ROWS 10
#define OP_SUM_ROWS_NUM_MEAN     11

typedef struct {
    uint64_t np;
} vorn_metal_kargs_sum;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 dst;
} vorn_metal_kargs_sum_rows;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 tmp;
    bool     outb;
} vorn_metal_kargs_cumsum_blk;

typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 tmp;
} vorn_metal_kargs_cumsum_add;

typedef struct {
    vorn_metal_shape64 src0;
} vorn_metal_kargs_argmax;

// The sort of each row of src0: the first pass leaves ncand candidates per
// row (top_k from each of the row's threadgroups), the merges join them.
typedef struct {
    vorn_metal_shape32 src0;
    int32_t  ncand;
    int32_t  top_k;
} vorn_metal_kargs_argsort;

typedef struct {
    vorn_metal_shape64 src0;
    int32_t  ncand;
    int32_t  top_k;
    int32_t  len;
} vorn_metal_kargs_argsort_merge;

typedef struct {
    int64_t  val;
} vorn_metal_kargs_memset;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_strides src1;
} vorn_metal_kargs_count_equal;

typedef struct {
    int64_t  np;
} vorn_metal_kargs_opt_step_adamw;

typedef struct {
    int64_t  np;
} vorn_metal_kargs_opt_step_sgd;

// The state-space layers' short convolution: the padded inputs src0, the
// filters src1 and the result dst.
typedef struct {
    vorn_metal_shape64 src0;
    vorn_metal_shape64 src1;
    vorn_metal_shape64 dst;
} vorn_metal_kargs_ssm_conv;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 src2;
    int32_t  ns02;
    int32_t  ns12;
    int32_t  ns22;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_gated_delta_net;

typedef struct {
    vorn_metal_shape32 src0;
    vorn_metal_shape32 src1;
    vorn_metal_shape32 dst;
} vorn_metal_kargs_solve_tri;

// The hyper-connection mixes: src0 the mixes, src1 the scale, src2 the base.
typedef struct {
    int32_t  n_tokens;
    int32_t  n_iter;
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides src2;
    vorn_metal_strides dst;
    float    eps;
} vorn_metal_kargs_dsv4_hc_comb;

// src0 the streams, src1 the weights.
typedef struct {
    int32_t  n_embd;
    int32_t  n_tokens;
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides dst;
} vorn_metal_kargs_dsv4_hc_pre;

// src0 the layer output, src1 the residual streams, src2 the post weights,
// src3 the combination.
typedef struct {
    int32_t  n_embd;
    int32_t  n_tokens;
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides src2;
    vorn_metal_strides src3;
    vorn_metal_strides dst;
} vorn_metal_kargs_dsv4_hc_post;

// The selective scan: the states src0, the inputs src1, the time steps
// src2, the decays src3 (its width read too), B src4, C src5; the states
// are written s_off bytes into the result, after the outputs.
typedef struct {
    int64_t  d_state;
    int64_t  d_inner;
    int64_t  n_head;
    int64_t  n_group;
    int64_t  n_seq_tokens;
    int64_t  n_seqs;
    uint64_t s_off;
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides src2;
    vorn_metal_shape64 src3;
    vorn_metal_strides src4;
    vorn_metal_strides src5;
    vorn_metal_strides dst;
} vorn_metal_kargs_ssm_scan;

typedef struct {
    int32_t  nrows;
} vorn_metal_kargs_fwht;

// The lightning indexer: heads of 128 values, 64 heads; a threadgroup of 8
// simdgroups scores 64 keys (8 per simdgroup) for up to 8 batch rows, the
// heads taken 8 at a time.
#define OP_LIGHTNING_INDEXER_DK    128
#define OP_LIGHTNING_INDEXER_NH    64
#define OP_LIGHTNING_INDEXER_NHPTG 8
#define OP_LIGHTNING_INDEXER_NKPSG 8
#define OP_LIGHTNING_INDEXER_NSG   8
#define OP_LIGHTNING_INDEXER_NBPTG 8

// The queries src0, keys src1, weights src2, the mask src3 (its planes
// repeat over the result's) and the scores dst.
typedef struct {
    int32_t  n_kv;
    int32_t  n_batch;
    vorn_metal_strides src0;
    vorn_metal_strides src1;
    vorn_metal_strides src2;
    vorn_metal_shape32 src3;
    vorn_metal_strides dst;
} vorn_metal_kargs_lightning_indexer;
