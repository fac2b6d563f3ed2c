// Kernels not built yet: each stops the process, so that the node loop links
// and a graph that reaches one fails loudly. Replace a stub by moving its
// kernel into the file of its family.

#include "../kernels.h"
#include "op-params.h"

#define VORN_CPU_PENDING(name) \
    VORN_CPU_KERNEL(name) { VORN_UNUSED(params); VORN_UNUSED(dst); VORN_ABORT("fatal error"); }

// The declarations need C linkage because the kernels are defined inside extern "C" blocks, as in
// out-prod.cpp and pool.cpp. With a different linkage the records below would refer to symbols the
// linker cannot find.
extern "C" VORN_CPU_KERNEL(out_prod);
extern "C" VORN_CPU_KERNEL(rope);
extern "C" VORN_CPU_KERNEL(rope_back);
extern "C" VORN_CPU_KERNEL(conv_transpose_1d);
extern "C" VORN_CPU_KERNEL(conv_2d_dw);
extern "C" VORN_CPU_KERNEL(conv_transpose_2d);
extern "C" VORN_CPU_KERNEL(pool_1d);
extern "C" VORN_CPU_KERNEL(pool_2d);
extern "C" VORN_CPU_KERNEL(pool_2d_back);
extern "C" VORN_CPU_KERNEL(upscale);
extern "C" VORN_CPU_KERNEL(argsort);
extern "C" VORN_CPU_KERNEL(top_k);
extern "C" VORN_CPU_KERNEL(tri);
extern "C" VORN_CPU_KERNEL(fill);

// ---------------------------------------------------------------- operator records

static size_t out_prod_work_size(const vorn_tensor * node, int n_tasks, int) {
    const vorn_tensor * s0 = node->src[0];
    // One float row of src0's width per task, matching the scratch_row call in out_prod_converted.
    // Four tasks and ne[0] = 100 need 1600 bytes; an F32 source is read in place and needs none.
    return (vorn_is_quantized(s0->type) || s0->type == VORN_TYPE_F16) ? sizeof(float) * (size_t) n_tasks * (size_t) s0->ne[0] : 0;
}

static bool out_prod_supports(const vorn_tensor * node) {
    const vorn_tensor * src0 = node->src[0];
    const vorn_tensor * src1 = node->src[1];
    // Mirrors the assertions of the two kernels: an F32 src0 may be repeated across planes, while
    // a converted src0 must have the same plane counts as src1. Loosening this test alone would
    // let a node reach an assertion.
    return node->type == VORN_TYPE_F32 && src1->type == VORN_TYPE_F32 &&
           (src0->type == VORN_TYPE_F32 ||
            ((src0->type == VORN_TYPE_F16 || vorn_is_quantized(src0->type)) &&
             src0->ne[2] == src1->ne[2] && src0->ne[3] == src1->ne[3]));
}

// Scales with the task count, giving each task one float row as wide as the node's own row.
static size_t row_per_task_work_size(const vorn_tensor * node, int n_tasks, int) {
    return sizeof(float) * (size_t) n_tasks * (size_t) node->ne[0];
}

static size_t conv_transpose_1d_work_size(const vorn_tensor * node, int, int) {
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(node->src[0]->ne[3] == 1);
    VORN_ASSERT(node->src[1]->ne[2] == 1);
    VORN_ASSERT(node->src[1]->ne[3] == 1);
    // Room for the whole kernel tensor plus the whole input. Both are shared by all tasks, so the
    // task count does not enter.
    const size_t nk = (size_t) (s0->ne[0] * s0->ne[1] * s0->ne[2]);
    const size_t ni = (size_t) (s1->ne[0] * s1->ne[1]);
    if (s1->type != VORN_TYPE_F32) {
        VORN_ABORT("fatal error");
    }
    switch (s0->type) {
        // The type of s0 sets the element size for both parts, although s1 must be F32. With nk =
        // 60 and ni = 40 this is 400 bytes for F32 and 200 for the half-width types.
        case VORN_TYPE_F32:  return (nk + ni) * 4;
        case VORN_TYPE_F16:
        case VORN_TYPE_BF16: return (nk + ni) * 2;
        default: VORN_ABORT("fatal error");
    }
}

static size_t conv_transpose_2d_work_size(const vorn_tensor * node, int, int) {
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(node->src[0]->type == VORN_TYPE_F16 || node->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(node->src[1]->type == VORN_TYPE_F32);
    const size_t nk = (size_t) (s0->ne[0] * s0->ne[1] * s0->ne[2] * s0->ne[3]);
    // s1->ne[3] is left out of the product, so the size does not grow with that dimension.
    const size_t ni = (size_t) (s1->ne[0] * s1->ne[1] * s1->ne[2]);
    return (nk + ni) * vorn_type_size(s0->type);
}

// Takes its width from the source row rather than the node's row, because the result of top_k can
// be narrower than the row it selects from.
static size_t source_row_per_task_work_size(const vorn_tensor * node, int n_tasks, int) {
    return sizeof(float) * (size_t) n_tasks * (size_t) node->src[0]->ne[0];
}

VORN_CPU_OP(out_prod) = {vorn_compute_forward_out_prod, nullptr, out_prod_work_size, out_prod_supports};
// The initialiser is positional, so the fifth slot has to be written as nullptr for the flag to
// land in the sixth.
VORN_CPU_OP(rope) = {vorn_compute_forward_rope, nullptr, row_per_task_work_size, nullptr, nullptr, VORN_SLICES_APART};
VORN_CPU_OP(rope_back) = {vorn_compute_forward_rope_back, nullptr, row_per_task_work_size, nullptr};
VORN_CPU_OP(conv_transpose_1d) = {vorn_compute_forward_conv_transpose_1d, nullptr, conv_transpose_1d_work_size, nullptr};
VORN_CPU_OP(conv_2d_dw) = {vorn_compute_forward_conv_2d_dw, nullptr, nullptr, nullptr};
VORN_CPU_OP(conv_transpose_2d) = {vorn_compute_forward_conv_transpose_2d, nullptr, conv_transpose_2d_work_size, nullptr};
// The three pooling kernels return at once on any thread but thread 0, so they are limited to one
// task. For pool_2d_back this matters further: overlapping windows add into the same dst elements.
VORN_CPU_OP(pool_1d) = {vorn_compute_forward_pool_1d, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(pool_2d) = {vorn_compute_forward_pool_2d, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(pool_2d_back) = {vorn_compute_forward_pool_2d_back, vorn_cpu_one_task, nullptr, nullptr};
// upscale divides its planes by ith and nth itself, so it needs no task limit.
VORN_CPU_OP(upscale) = {vorn_compute_forward_upscale, nullptr, nullptr, nullptr};
VORN_CPU_OP(argsort) = {vorn_compute_forward_argsort, nullptr, nullptr, nullptr};
VORN_CPU_OP(top_k) = {vorn_compute_forward_top_k, nullptr, source_row_per_task_work_size, nullptr};
VORN_CPU_OP(tri) = {vorn_compute_forward_tri, nullptr, nullptr, nullptr};
VORN_CPU_OP(fill) = {vorn_compute_forward_fill, nullptr, nullptr, nullptr};
