#pragma once

// Every operator code once, in the order of enum vorn_op: its name (the
// code without the prefix), the lower-case stem that names its record in
// each backend, and its symbol for graph listings. Expand with
// X(NAME, stem, symbol); a new operator is one more line here, in enum order
// (the catalogue checks the order at compile time).

#define VORN_OP_LIST(X) \
    X(NONE, none, "none") \
    X(DUP, dup, "x") \
    X(ADD, add, "x+y") \
    X(ADD_ID, add_id, "x[i]+y") \
    X(ADD1, add1, "x+y") \
    X(ACC, acc, "view(x,nb,offset)+=y->x") \
    X(SUB, sub, "x-y") \
    X(MUL, mul, "x*y") \
    X(DIV, div, "x/y") \
    X(SQR, sqr, "x^2") \
    X(SQRT, sqrt, "\u221ax") \
    X(LOG, log, "log(x)") \
    X(SIN, sin, "sin(x)") \
    X(COS, cos, "cos(x)") \
    X(SUM, sum, "\u03a3x") \
    X(SUM_ROWS, sum_rows, "\u03a3x_k") \
    X(CUMSUM, cumsum, "cumsum(x)") \
    X(MEAN, mean, "\u03a3x/n") \
    X(ARGMAX, argmax, "argmax(x)") \
    X(COUNT_EQUAL, count_equal, "count_equal(x)") \
    X(REPEAT, repeat, "repeat(x)") \
    X(REPEAT_BACK, repeat_back, "repeat_back(x)") \
    X(CONCAT, concat, "concat(x, y)") \
    X(SILU_BACK, silu_back, "silu_back(x)") \
    X(NORM, norm, "norm(x)") \
    X(RMS_NORM, rms_norm, "rms_norm(x)") \
    X(RMS_NORM_BACK, rms_norm_back, "rms_norm_back(x)") \
    X(GROUP_NORM, group_norm, "group_norm(x)") \
    X(L2_NORM, l2_norm, "l2_norm(x)") \
    X(MUL_MAT, mul_mat, "X*Y") \
    X(MUL_MAT_ID, mul_mat_id, "X[i]*Y") \
    X(OUT_PROD, out_prod, "X*Y") \
    X(SCALE, scale, "x*v") \
    X(SET, set, "y-\\>view(x)") \
    X(CPY, cpy, "x-\\>y") \
    X(CONT, cont, "cont(x)") \
    X(RESHAPE, reshape, "reshape(x)") \
    X(VIEW, view, "view(x)") \
    X(PERMUTE, permute, "permute(x)") \
    X(TRANSPOSE, transpose, "transpose(x)") \
    X(GET_ROWS, get_rows, "get_rows(x)") \
    X(GET_ROWS_BACK, get_rows_back, "get_rows_back(x)") \
    X(SET_ROWS, set_rows, "set_rows(x)") \
    X(DIAG, diag, "diag(x)") \
    X(DIAG_MASK_INF, diag_mask_inf, "diag_mask_inf(x)") \
    X(DIAG_MASK_ZERO, diag_mask_zero, "diag_mask_zero(x)") \
    X(SOFT_MAX, soft_max, "soft_max(x)") \
    X(SOFT_MAX_BACK, soft_max_back, "soft_max_back(x)") \
    X(ROPE, rope, "rope(x)") \
    X(ROPE_BACK, rope_back, "rope_back(x)") \
    X(CLAMP, clamp, "clamp(x)") \
    X(CONV_TRANSPOSE_1D, conv_transpose_1d, "conv_transpose_1d(x)") \
    X(IM2COL, im2col, "im2col(x)") \
    X(IM2COL_BACK, im2col_back, "im2col_back(x)") \
    X(IM2COL_3D, im2col_3d, "im2col_3d(x)") \
    X(COL2IM_1D, col2im_1d, "col2im_1d(x)") \
    X(CONV_2D, conv_2d, "conv_2d(x)") \
    X(CONV_3D, conv_3d, "conv_3d(x)") \
    X(CONV_2D_DW, conv_2d_dw, "conv_2d_dw(x)") \
    X(CONV_TRANSPOSE_2D, conv_transpose_2d, "conv_transpose_2d(x)") \
    X(POOL_1D, pool_1d, "pool_1d(x)") \
    X(POOL_2D, pool_2d, "pool_2d(x)") \
    X(POOL_2D_BACK, pool_2d_back, "pool_2d_back(x)") \
    X(UPSCALE, upscale, "upscale(x)") \
    X(PAD, pad, "pad(x)") \
    X(PAD_REFLECT_1D, pad_reflect_1d, "pad_reflect_1d(x)") \
    X(ROLL, roll, "roll(x)") \
    X(ARANGE, arange, "arange(start, stop, step)") \
    X(TIMESTEP_EMBEDDING, timestep_embedding, "timestep_embedding(timesteps, dim, max_period)") \
    X(ARGSORT, argsort, "argsort(x)") \
    X(TOP_K, top_k, "top_k(x)") \
    X(LEAKY_RELU, leaky_relu, "leaky_relu(x)") \
    X(TRI, tri, "tri(x)") \
    X(FILL, fill, "fill(x, c)") \
    X(FLASH_ATTN_EXT, flash_attn_ext, "flash_attn_ext(x)") \
    X(FLASH_ATTN_BACK, flash_attn_back, "flash_attn_back(x)") \
    X(SSM_CONV, ssm_conv, "ssm_conv(x)") \
    X(SSM_SCAN, ssm_scan, "ssm_scan(x)") \
    X(WIN_PART, win_part, "win_part(x)") \
    X(WIN_UNPART, win_unpart, "win_unpart(x)") \
    X(GET_REL_POS, get_rel_pos, "get_rel_pos(x)") \
    X(ADD_REL_POS, add_rel_pos, "add_rel_pos(x)") \
    X(RWKV_WKV6, rwkv_wkv6, "rwkv_wkv6(k, v, r, tf, td, s)") \
    X(GATED_LINEAR_ATTN, gated_linear_attn, "gated_linear_attn(k, v, q, gate, s)") \
    X(RWKV_WKV7, rwkv_wkv7, "rwkv_wkv7(r, w, k, v, a, b, s)") \
    X(SOLVE_TRI, solve_tri, "A X = B, A triangular, solve X") \
    X(GATED_DELTA_NET, gated_delta_net, "gated_delta_net(q, k, v, g, beta, s)") \
    X(LIGHTNING_INDEXER, lightning_indexer, "lightning_indexer(q, k, weights, mask)") \
    X(DSV4_HC_COMB, dsv4_hc_comb, "dsv4_hc_comb(mixes, scale, base)") \
    X(DSV4_HC_PRE, dsv4_hc_pre, "dsv4_hc_pre(x, weights)") \
    X(DSV4_HC_POST, dsv4_hc_post, "dsv4_hc_post(x, residual, post, comb)") \
    X(UNARY, unary, "unary(x)") \
    X(MAP_CUSTOM1, map_custom1, "map_custom(x)") \
    X(MAP_CUSTOM2, map_custom2, "map_custom(x,y)") \
    X(MAP_CUSTOM3, map_custom3, "map_custom(x,y,z)") \
    X(CUSTOM, custom, "custom(x)") \
    X(CROSS_ENTROPY_LOSS, cross_entropy_loss, "cross_entropy_loss(x,y)") \
    X(CROSS_ENTROPY_LOSS_BACK, cross_entropy_loss_back, "cross_entropy_loss_back(x,y)") \
    X(OPT_STEP_ADAMW, opt_step_adamw, "adamw(x)") \
    X(OPT_STEP_SGD, opt_step_sgd, "sgd(x)") \
    X(GLU, glu, "glu(x)")

