// Kernels not built yet: each stops the process, so that the node loop links
// and a graph that reaches one fails loudly. Replace a stub by moving its
// kernel into the file of its family.

#include "../ops.h"

#define VORN_CPU_PENDING(name) \
    VORN_CPU_KERNEL(name) { VORN_UNUSED(params); VORN_UNUSED(dst); VORN_ABORT("fatal error"); }

VORN_CPU_PENDING(out_prod)
VORN_CPU_PENDING(rope)
VORN_CPU_PENDING(rope_back)
VORN_CPU_PENDING(conv_transpose_1d)
VORN_CPU_PENDING(conv_2d_dw)
VORN_CPU_PENDING(conv_transpose_2d)
VORN_CPU_PENDING(pool_1d)
VORN_CPU_PENDING(pool_2d)
VORN_CPU_PENDING(pool_2d_back)
VORN_CPU_PENDING(upscale)
VORN_CPU_PENDING(argsort)
VORN_CPU_PENDING(top_k)
VORN_CPU_PENDING(tri)
VORN_CPU_PENDING(fill)
VORN_CPU_PENDING(ssm_conv)
VORN_CPU_PENDING(ssm_scan)
VORN_CPU_PENDING(win_part)
VORN_CPU_PENDING(win_unpart)
VORN_CPU_PENDING(get_rel_pos)
VORN_CPU_PENDING(add_rel_pos)
VORN_CPU_PENDING(rwkv_wkv6)
VORN_CPU_PENDING(gla)
VORN_CPU_PENDING(rwkv_wkv7)
VORN_CPU_PENDING(solve_tri)
VORN_CPU_PENDING(gated_delta_net)
VORN_CPU_PENDING(lightning_indexer)
VORN_CPU_PENDING(dsv4_hc_comb)
VORN_CPU_PENDING(dsv4_hc_pre)
VORN_CPU_PENDING(dsv4_hc_post)
VORN_CPU_PENDING(cross_entropy_loss)
VORN_CPU_PENDING(cross_entropy_loss_back)
VORN_CPU_PENDING(opt_step_adamw)
VORN_CPU_PENDING(opt_step_sgd)
VORN_CPU_PENDING(fwht)

void vorn_compute_forward_flash_attn_back(const struct vorn_compute_params * params, bool masked, struct vorn_tensor * dst) {
    VORN_UNUSED(params); VORN_UNUSED(masked); VORN_UNUSED(dst);
    VORN_ABORT("fatal error");
}

