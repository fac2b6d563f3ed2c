#pragma once

// What every CPU kernel sees: its per-thread record, the pool services it may
// call, the process-wide conversion tables and the scalar element conversions.

#include "vorn-impl.h"
#include "vorn-cpu.h"
#include "arch/half.h"

#ifdef __cplusplus
extern "C" {
#endif

// Which part of a node a call computes (kernels of two-pass nodes, see
// VORN_SLICES_TWO_PASSES; the others are always called for the whole).
enum vorn_compute_pass {
    VORN_PASS_WHOLE = 0, // preparation, a barrier, the work
    VORN_PASS_PREPARE,   // this slice's share of the preparation only
    VORN_PASS_WORK,      // this slice's work, every slice's preparation done
};

// Handed to every kernel as its first argument; built on the stack of the
// thread that runs the slice.
struct vorn_compute_params {
    int ith; // index of this slice (the thread's, when slices run together)
    int nth; // slices of this node

    size_t wsize; // bytes of the shared scratch buffer
    void * wdata; // the shared scratch buffer, the same for every thread

    struct vorn_threadpool * threadpool;

    bool use_ref; // take plain reference paths

    enum vorn_compute_pass pass;
};

// Returns once every thread of the current computation has called it.
void vorn_barrier(struct vorn_threadpool * tp);
// The shared work-chunk counter of the node being computed.
void vorn_threadpool_chunk_set(struct vorn_threadpool * tp, int value);
int  vorn_threadpool_chunk_add(struct vorn_threadpool * tp, int value);

// ---------------------------------------------------------------- tables filled by vorn_cpu_init

extern float       vorn_table_f32_f16[1 << 16];
extern vorn_fp16_t vorn_table_gelu_f16[1 << 16];
extern vorn_fp16_t vorn_table_gelu_quick_f16[1 << 16];
extern float       vorn_table_f32_e8m0_half[1 << 8];
extern float       vorn_table_f32_ue4m3[1 << 8];

// ---------------------------------------------------------------- scalar element conversions

// Exact half to single.
static inline float vorn_cpu_f16_to_f32(vorn_fp16_t h) {
    return vorn_half_conv.to_f32(h);
}

// Single to half: nearest even, overflow to infinity, every NaN to 0x7E00
// with its sign (the hardware would keep the payload).
static inline vorn_fp16_t vorn_cpu_f32_to_f16(float f) {
    if (f != f) {
        return (vorn_fp16_t) (0x7E00u | ((vorn_fp32_to_bits(f) >> 16) & 0x8000u));
    }
    return vorn_half_conv.to_f16(f);
}

static inline float vorn_cpu_bf16_to_f32(vorn_bf16_t b) {
    return vorn_fp32_from_bits((uint32_t) b.bits << 16);
}

// Single to bfloat16: nearest even on the dropped half; a NaN keeps its
// sign and upper payload and becomes quiet.
static inline vorn_bf16_t vorn_cpu_f32_to_bf16(float f) {
    const uint32_t w = vorn_fp32_to_bits(f);
    vorn_bf16_t r;
    if ((w & 0x7fffffffu) > 0x7f800000u) {
        r.bits = (uint16_t) ((w >> 16) | 0x40u);
    } else {
        r.bits = (uint16_t) ((w + 0x7fffu + ((w >> 16) & 1u)) >> 16);
    }
    return r;
}

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------- extra buffer types

#ifdef __cplusplus
struct vorn_backend_device;
struct vorn_backend_buffer_type;

namespace vorn::cpu {

// A per-node hook of an extra buffer type: scratch size and computation of
// the nodes whose weights it holds.
class tensor_traits {
  public:
    virtual ~tensor_traits();
    virtual bool work_size(int n_threads, const struct vorn_tensor * op, size_t & size) = 0;
    virtual bool compute_forward(struct vorn_compute_params * params, struct vorn_tensor * op) = 0;
};

// The context object of an extra buffer type of the CPU device.
class extra_buffer_type {
  public:
    virtual ~extra_buffer_type();
    virtual bool            supports_op(struct vorn_backend_device * dev, const struct vorn_tensor * op) = 0;
    virtual tensor_traits * get_tensor_traits(const struct vorn_tensor * op) = 0;
};

} // namespace vorn::cpu

#include <vector>

// The extra buffer types of the CPU device, in order; built once.
std::vector<struct vorn_backend_buffer_type *> & vorn_backend_cpu_get_extra_buffer_types();

// Offer a node to the extra buffer types; true when one of them took it.
bool vorn_cpu_extra_compute_forward(struct vorn_compute_params * params, struct vorn_tensor * op);
// Whether an extra buffer type would claim the node (its kernels run their slices together).
bool vorn_cpu_extra_claims(const struct vorn_tensor * op);
bool vorn_cpu_extra_work_size(int n_threads, const struct vorn_tensor * op, size_t * size);
#endif
