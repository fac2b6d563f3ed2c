// Custom operators: each kernel calls the user function stored in the node,
// once on every thread; how the work is shared is the function's business.

#include "common.h"

namespace {

// The parameter block at the start of op_params: function, task count, user data.
vorn_custom_op_params read_block(const vorn_tensor * dst) {
    return vorn_op_params_get<vorn_custom_op_params>(dst);
}

} // namespace

extern "C" {

void vorn_compute_forward_map_custom1(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_custom_op_params b = read_block(dst);
    ((vorn_custom1_op_t) b.fun)(dst, dst->src[0], params->ith, params->nth, b.userdata);
}

void vorn_compute_forward_map_custom2(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_custom_op_params b = read_block(dst);
    ((vorn_custom2_op_t) b.fun)(dst, dst->src[0], dst->src[1], params->ith, params->nth, b.userdata);
}

void vorn_compute_forward_map_custom3(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_custom_op_params b = read_block(dst);
    ((vorn_custom3_op_t) b.fun)(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, b.userdata);
}

void vorn_compute_forward_custom(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_custom_op_params b = read_block(dst);
    ((vorn_custom_op_t) b.fun)(dst, params->ith, params->nth, b.userdata);
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// The task count the node asked for, VORN_N_TASKS_MAX for all threads.
static int custom_n_tasks(const vorn_tensor * node, int n_threads) {
    const int32_t t = vorn_op_params_get<vorn_custom_op_params>(node).n_tasks;
    if (t == -1) {
        return n_threads;
    }
    return t < n_threads ? t : n_threads;
}

VORN_CPU_OP(map_custom1) = {vorn_compute_forward_map_custom1, custom_n_tasks, nullptr, nullptr};
VORN_CPU_OP(map_custom2) = {vorn_compute_forward_map_custom2, custom_n_tasks, nullptr, nullptr};
VORN_CPU_OP(map_custom3) = {vorn_compute_forward_map_custom3, custom_n_tasks, nullptr, nullptr};
VORN_CPU_OP(custom) = {vorn_compute_forward_custom, custom_n_tasks, nullptr, nullptr};
