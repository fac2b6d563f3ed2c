// Custom operators: each kernel calls the user function stored in the node,
// once on every thread; how the work is shared is the function's business.

#include "common.h"

namespace {

using custom1_fn = void (*)(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void * userdata);
using custom2_fn = void (*)(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b, int ith, int nth, void * userdata);
using custom3_fn = void (*)(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * c,
                            int ith, int nth, void * userdata);
using custom_fn  = void (*)(vorn_tensor * dst, int ith, int nth, void * userdata);

// The parameter block at the start of op_params: function, task count, user data.
template <typename F>
struct custom_block {
    F      fun;
    void * userdata;
};

template <typename F>
custom_block<F> read_block(const vorn_tensor * dst) {
    custom_block<F> b;
    memcpy(&b.fun, (const char *) dst->op_params, sizeof(b.fun));
    memcpy(&b.userdata, (const char *) dst->op_params + 16, sizeof(b.userdata));
    return b;
}

} // namespace

extern "C" {

void vorn_compute_forward_map_custom1(const vorn_compute_params * params, vorn_tensor * dst) {
    const auto b = read_block<custom1_fn>(dst);
    b.fun(dst, dst->src[0], params->ith, params->nth, b.userdata);
}

void vorn_compute_forward_map_custom2(const vorn_compute_params * params, vorn_tensor * dst) {
    const auto b = read_block<custom2_fn>(dst);
    b.fun(dst, dst->src[0], dst->src[1], params->ith, params->nth, b.userdata);
}

void vorn_compute_forward_map_custom3(const vorn_compute_params * params, vorn_tensor * dst) {
    const auto b = read_block<custom3_fn>(dst);
    b.fun(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, b.userdata);
}

void vorn_compute_forward_custom(const vorn_compute_params * params, vorn_tensor * dst) {
    const auto b = read_block<custom_fn>(dst);
    b.fun(dst, params->ith, params->nth, b.userdata);
}

} // extern "C"
