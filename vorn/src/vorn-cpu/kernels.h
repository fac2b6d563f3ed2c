#pragma once

// The CPU operator kernels' shape, (params, dst), called by all threads of a
// computation for each node; each thread computes its own share of dst.

#include "cpu-impl.h"
#include "op-table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_CPU_KERNEL(name) void vorn_compute_forward_##name(const struct vorn_compute_params * params, struct vorn_tensor * dst)

// Each kernel file defines its operators' kernels together with their
// records (op-table.h), which is how the node loop reaches them; only the
// kernels entered from another file (or by the tests) are declared here.
VORN_CPU_KERNEL(add_id);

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

// The fused-attention kernel's paths, and how many pieces of work (row
// chunks, or threads of a key split) each has done so far in this process,
// so that tests can tell which ran.
enum vorn_fa_path { VORN_FA_PATH_ROW, VORN_FA_PATH_TILED, VORN_FA_PATH_SPLIT, VORN_FA_PATH_COUNT };
uint64_t vorn_cpu_flash_attn_path_runs(enum vorn_fa_path path);

// Entered by name from the node loop and the matrix-product driver.
void vorn_compute_forward_flash_attn_back(const struct vorn_compute_params * params, bool masked, struct vorn_tensor * dst);
void vorn_compute_forward_rms_norm_mul_fused(const struct vorn_compute_params * params, struct vorn_tensor * rms_norm, struct vorn_tensor * mul);
VORN_CPU_KERNEL(fwht);

// Whether product `node`, computed on nth threads after product `earlier`
// with nothing between them that uses the scratch or writes where node's
// activations lie, finds its activations in the scratch as its preparation
// would leave them, so that it may skip that pass: both read the same
// activations tensor into the same partner type, and both prepare nothing
// else (the Q, K and V projections of one normed input; the cross keys and
// values of the encoder's output).
bool vorn_mul_mat_activations_from(const struct vorn_tensor * earlier, const struct vorn_tensor * node, int nth);

// Whether one thread may prepare product `node` (its activations, at most
// VORN_PREPARE_ALONE_MAX_COLS columns and VORN_SOLO_MAX_ELEMENTS elements,
// and nothing of its weights) for a computation on nth threads: the
// scratch then holds what the nth threads' preparation would leave there.
bool vorn_mul_mat_prepare_alone(const struct vorn_tensor * node, int nth);

#ifdef __cplusplus
}
#endif
