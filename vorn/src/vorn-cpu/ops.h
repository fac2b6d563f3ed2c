/*
 * Declares the compute functions that the operator records point to, with C linkage so that C and
 * C++ sources can name the same symbols. The kernels whose code is shown find their inputs in
 * dst->src and their settings in the node's op_params, and learn which slice they are from
 * params->ith and params->nth. Two entries near the end take other arguments and so are written
 * out without the macro.
 */
#pragma once

// Every CPU operator kernel: (params, dst), called by all threads of a
// computation for each node; each thread computes its own share of dst.

#include "cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Ends without a semicolon, so the same text declares a kernel here and, followed by a body,
// defines one. Such a body relies on the parameter names params and dst.
#define VORN_CPU_KERNEL(name) void vorn_compute_forward_##name(const struct vorn_compute_params * params, struct vorn_tensor * dst)

// Operator kernels of the operator-kernel family (ops/).
VORN_CPU_KERNEL(dup);
VORN_CPU_KERNEL(add);
VORN_CPU_KERNEL(add_id);
VORN_CPU_KERNEL(add1);
VORN_CPU_KERNEL(acc);
VORN_CPU_KERNEL(sum);
VORN_CPU_KERNEL(sum_rows);
VORN_CPU_KERNEL(cumsum);
VORN_CPU_KERNEL(mean);
VORN_CPU_KERNEL(argmax);
VORN_CPU_KERNEL(count_equal);
VORN_CPU_KERNEL(repeat);
VORN_CPU_KERNEL(repeat_back);
VORN_CPU_KERNEL(concat);
VORN_CPU_KERNEL(silu_back);
VORN_CPU_KERNEL(norm);
VORN_CPU_KERNEL(rms_norm);
VORN_CPU_KERNEL(rms_norm_back);
VORN_CPU_KERNEL(group_norm);
VORN_CPU_KERNEL(l2_norm);
VORN_CPU_KERNEL(out_prod);
VORN_CPU_KERNEL(scale);
VORN_CPU_KERNEL(set);
VORN_CPU_KERNEL(cpy);
VORN_CPU_KERNEL(cont);
VORN_CPU_KERNEL(get_rows);
VORN_CPU_KERNEL(get_rows_back);
VORN_CPU_KERNEL(set_rows);
VORN_CPU_KERNEL(diag);
VORN_CPU_KERNEL(diag_mask_inf);
VORN_CPU_KERNEL(diag_mask_zero);
VORN_CPU_KERNEL(soft_max);
VORN_CPU_KERNEL(soft_max_ext_back);
VORN_CPU_KERNEL(rope);
VORN_CPU_KERNEL(rope_back);
VORN_CPU_KERNEL(clamp);
VORN_CPU_KERNEL(conv_transpose_1d);
VORN_CPU_KERNEL(im2col);
VORN_CPU_KERNEL(im2col_back_f32);
VORN_CPU_KERNEL(im2col_3d);
VORN_CPU_KERNEL(col2im_1d);
VORN_CPU_KERNEL(conv_2d);
VORN_CPU_KERNEL(conv_3d);
VORN_CPU_KERNEL(conv_2d_dw);
VORN_CPU_KERNEL(conv_transpose_2d);
VORN_CPU_KERNEL(pool_1d);
VORN_CPU_KERNEL(pool_2d);
VORN_CPU_KERNEL(pool_2d_back);
VORN_CPU_KERNEL(upscale);
VORN_CPU_KERNEL(pad);
VORN_CPU_KERNEL(pad_reflect_1d);
VORN_CPU_KERNEL(roll);
VORN_CPU_KERNEL(arange);
VORN_CPU_KERNEL(timestep_embedding);
VORN_CPU_KERNEL(argsort);
VORN_CPU_KERNEL(top_k);
VORN_CPU_KERNEL(leaky_relu);
VORN_CPU_KERNEL(tri);
VORN_CPU_KERNEL(fill);
VORN_CPU_KERNEL(flash_attn_ext);
VORN_CPU_KERNEL(ssm_conv);
VORN_CPU_KERNEL(ssm_scan);
// Positions past the map's edge become zeros: with W = 5 and w = 3, the second window of a row
// takes columns 3 to 5, and column 5 is zero.
VORN_CPU_KERNEL(win_part);
// Drops that padding again: for W = 5 and w = 3, npx is 2, and position (4, 3) is read from window
// 3 at (1, 0).
VORN_CPU_KERNEL(win_unpart);
// Reads table row k - 1 - i1 + i2: for k = 3, i2 = 0 takes rows 2, 1, 0 and i2 = 2 takes rows 4,
// 3, 2, hence the need for 2k - 1 rows.
VORN_CPU_KERNEL(get_rel_pos);
// Threads split the outermost dimension of src[1], so their additions land in disjoint parts of
// dst.
VORN_CPU_KERNEL(add_rel_pos);
VORN_CPU_KERNEL(rwkv_wkv6);
VORN_CPU_KERNEL(gla);
VORN_CPU_KERNEL(rwkv_wkv7);
VORN_CPU_KERNEL(solve_tri);
VORN_CPU_KERNEL(gated_delta_net);
VORN_CPU_KERNEL(lightning_indexer);
VORN_CPU_KERNEL(dsv4_hc_comb);
VORN_CPU_KERNEL(dsv4_hc_pre);
VORN_CPU_KERNEL(dsv4_hc_post);
VORN_CPU_KERNEL(unary);
VORN_CPU_KERNEL(map_custom1);
VORN_CPU_KERNEL(map_custom2);
VORN_CPU_KERNEL(map_custom3);
// Passes no sources, unlike the map_custom kernels; the user function has to reach them through
// dst.
VORN_CPU_KERNEL(custom);
VORN_CPU_KERNEL(cross_entropy_loss);
VORN_CPU_KERNEL(cross_entropy_loss_back);
VORN_CPU_KERNEL(opt_step_adamw);
VORN_CPU_KERNEL(opt_step_sgd);
VORN_CPU_KERNEL(glu);

// Kernels of the engine itself: element-wise arithmetic, the stand-alone
// unary operators and the matrix products.
VORN_CPU_KERNEL(sub);
VORN_CPU_KERNEL(mul);
VORN_CPU_KERNEL(div);
VORN_CPU_KERNEL(sqr);
VORN_CPU_KERNEL(sqrt);
VORN_CPU_KERNEL(log);
VORN_CPU_KERNEL(sin);
VORN_CPU_KERNEL(cos);
VORN_CPU_KERNEL(mul_mat);
VORN_CPU_KERNEL(mul_mat_id);
VORN_CPU_KERNEL(add_non_quantized);

// The element-wise unary kernels the UNARY kernel hands its node to.
VORN_CPU_KERNEL(abs);
VORN_CPU_KERNEL(sgn);
VORN_CPU_KERNEL(neg);
VORN_CPU_KERNEL(step);
VORN_CPU_KERNEL(tanh);
VORN_CPU_KERNEL(elu);
VORN_CPU_KERNEL(relu);
VORN_CPU_KERNEL(sigmoid);
VORN_CPU_KERNEL(hardsigmoid);
VORN_CPU_KERNEL(exp);
VORN_CPU_KERNEL(hardswish);
VORN_CPU_KERNEL(expm1);
VORN_CPU_KERNEL(softplus);
VORN_CPU_KERNEL(floor);
VORN_CPU_KERNEL(ceil);
VORN_CPU_KERNEL(round);
VORN_CPU_KERNEL(trunc);
VORN_CPU_KERNEL(xielu);

// Entered by name from the node loop and the matrix-product driver.
void vorn_compute_forward_flash_attn_back(const struct vorn_compute_params * params, bool masked, struct vorn_tensor * dst);
// Takes two nodes, so it cannot serve as a record's compute function.
void vorn_compute_forward_rms_norm_mul_fused(const struct vorn_compute_params * params, struct vorn_tensor * rms_norm, struct vorn_tensor * mul);
VORN_CPU_KERNEL(fwht);

#ifdef __cplusplus
}
#endif
