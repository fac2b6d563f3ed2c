// Custom operators: each kernel calls the user function stored in the node,
// once on every thread; how the work is shared is the function's business.

#include "common.h"

namespace {

// The parameter block at the start of op_params: function, task count, user data.
vorn_custom_op_params read_block(const vorn_tensor * dst) {
    vorn_custom_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    return p;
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
