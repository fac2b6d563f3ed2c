#pragma once

// Shared vocabulary of the operator kernels: the work splits, the element
// conversions by type and the stops every kernel uses.

#include "../kernels.h"
#include "op-params.h"
#include "../simd.h"
#include "../vec.h"
#include "../row-max.h"
#include "platform/vdsp.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#define VORN_FATAL()           VORN_ABORT("fatal error")
#define VORN_NOT_IMPLEMENTED() VORN_ABORT("not implemented")

namespace vorn::ops {

// The contiguous share [begin, end) of n items that thread ith of nth owns.
struct range {
    int64_t begin;
    int64_t end;
    bool empty() const { return begin >= end; }
};

inline range split_even(int64_t n, int ith, int nth) {
    const int64_t dr = (n + nth - 1) / nth;
    const int64_t b = std::min<int64_t>(n, dr * ith);
    const int64_t e = std::min<int64_t>(n, b + dr);
    return {b, e};
}

// Row number -> (i1, i2, i3) for extents ne1, ne2.
struct row_index {
    int64_t i1, i2, i3;
};

inline row_index unflatten_row(int64_t ir, int64_t ne1, int64_t ne2) {
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    return {i1, i2, i3};
}

inline char * row_ptr(const vorn_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Thread ith's common scratch row: ne00 floats, 16 floats of gap between threads.
inline float * scratch_row(const vorn_compute_params * params, int64_t ne00) {
    const size_t need = (size_t) (params->ith + 1) * (size_t) (ne00 + 16) * sizeof(float);
    VORN_ASSERT_AS(params->wdata != nullptr && params->wsize >= need, "params->wsize >= (ith + 1)*(ne00 + 16)*sizeof(float)");
    return (float *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16);
}

// Element conversions of the kernels, by storage type: the one vocabulary
// of every CPU kernel. Arithmetic on F16 and BF16 data is done in single
// precision and rounded once on the way out.
template <typename T> inline float to_f32(T v);
template <> inline float to_f32<float>(float v) { return v; }
template <> inline float to_f32<vorn_fp16_t>(vorn_fp16_t v) { return vorn_cpu_f16_to_f32(v); }
template <> inline float to_f32<vorn_bf16_t>(vorn_bf16_t v) { return vorn_cpu_bf16_to_f32(v); }
template <> inline float to_f32<int32_t>(int32_t v) { return (float) v; }

template <typename T> inline T from_f32(float v);
template <> inline float from_f32<float>(float v) { return v; }
template <> inline vorn_fp16_t from_f32<vorn_fp16_t>(float v) { return vorn_cpu_f32_to_f16(v); }
template <> inline vorn_bf16_t from_f32<vorn_bf16_t>(float v) { return vorn_cpu_f32_to_bf16(v); }
template <> inline int32_t from_f32<int32_t>(float v) { return vorn_f32_to_i32_sat(v); }

// Converts one value between storage types through single precision
// (I32 to F32 rounds to nearest, F32 to I32 truncates and saturates).
template <typename S, typename D> inline D convert(S v) {
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else {
        return from_f32<D>(to_f32<S>(v));
    }
}

// Packed run of n values from S to D, vectorised where the CPU core offers a
// row routine; identical to convert<S, D> element by element.
template <typename S, typename D> inline void convert_run(const S * x, D * y, int64_t n) {
    if constexpr (std::is_same_v<S, float> && std::is_same_v<D, vorn_fp16_t>) {
        vorn_cpu_fp32_to_fp16(x, y, n);
    } else if constexpr (std::is_same_v<S, vorn_fp16_t> && std::is_same_v<D, float>) {
        vorn_cpu_fp16_to_fp32(x, y, n);
    } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, vorn_bf16_t>) {
        vorn_cpu_fp32_to_bf16(x, y, n);
    } else if constexpr (std::is_same_v<S, vorn_bf16_t> && std::is_same_v<D, float>) {
        vorn_cpu_bf16_to_fp32(x, y, n);
    } else {
        for (int64_t i = 0; i < n; i++) {
            y[i] = convert<S, D>(x[i]);
        }
    }
}

// memcpy that tolerates an in-place call (source and destination equal).
inline void copy_bytes(void * dst, const void * src, size_t n) {
    if (dst != src && n > 0) {
        memcpy(dst, src, n);
    }
}

// ALiBi: the per-head slope that scales the mask, for softmax and fused
// attention alike; 1 for every head without a bias.
struct alibi {
    float max_bias = 0.0f;
    uint32_t n_head_log2 = 1;
    float m0 = 1.0f, m1 = 1.0f;

    alibi() = default;
    alibi(float bias, uint32_t n_head) : max_bias(bias) {
        n_head_log2 = 1u << (uint32_t) floor(log2((double) n_head));
        m0 = exp2f(-max_bias / (float) n_head_log2);
        m1 = exp2f((max_bias * -0.5f) / (float) n_head_log2);
    }

    float slope(uint32_t h) const {
        if (!(max_bias > 0.0f)) {
            return 1.0f;
        }
        return h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
    }
};

// The window of ACC and SET: byte strides nb1..nb3 and offset in words 0-3,
// the in-place flag in word 4. The words are signed: a negative or
// misaligned one would reach outside dst, so it is refused.
struct window {
    int64_t nb1, nb2, nb3, offset;
    bool inplace;
};

inline window read_window(const vorn_tensor * dst) {
    const vorn_window_params w = vorn_op_params_get<vorn_window_params>(dst);
    const window win = {w.nb1, w.nb2, w.nb3, w.offset, w.inplace != 0};
    VORN_ASSERT_AS(win.offset >= 0 && win.nb1 >= 0 && win.nb2 >= 0 && win.nb3 >= 0,
                   "offset >= 0 && nb1 >= 0 && nb2 >= 0 && nb3 >= 0");
    VORN_ASSERT_AS(win.offset % 4 == 0 && win.nb1 % 4 == 0 && win.nb2 % 4 == 0 && win.nb3 % 4 == 0,
                   "offset % 4 == 0 && nb1 % 4 == 0 && nb2 % 4 == 0 && nb3 % 4 == 0");
    return win;
}

// Unless the node works in place, thread 0 copies src0 into dst and every
// thread waits for it (the flag is the same on all threads).
inline void copy_src0_first(const vorn_compute_params * params, vorn_tensor * dst, bool inplace) {
    if (!inplace) {
        if (params->ith == 0) {
            copy_bytes(dst->data, dst->src[0]->data, vorn_nbytes(dst));
        }
        vorn_barrier(params->threadpool);
    }
}

// Sum of f(x[i]) over a packed float row in single precision, eight lanes
// at a time (the order of these sums is free).
template <bool squares>
inline float row_reduce(const float * x, int64_t n) {
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    float s = 0.0f;
    if (nv > 0) {
        float32x4_t s0 = vdupq_n_f32(0.0f), s1 = s0;
        for (int64_t i = 0; i < nv; i += 8) {
            const float32x4_t a = vld1q_f32(x + i), b = vld1q_f32(x + i + 4);
            s0 = vaddq_f32(s0, squares ? vmulq_f32(a, a) : a);
            s1 = vaddq_f32(s1, squares ? vmulq_f32(b, b) : b);
        }
        float l[4];
        vst1q_f32(l, vaddq_f32(s0, s1));
        s = (l[0] + l[1]) + (l[2] + l[3]);
    }
    for (int64_t i = nv; i < n; i++) {
        s += squares ? x[i] * x[i] : x[i];
    }
    return s;
}

inline float row_sum(const float * x, int64_t n) { return row_reduce<false>(x, n); }
inline float row_mean_sq(const float * x, int64_t n) { return n > 0 ? row_reduce<true>(x, n) / (float) n : 0.0f; }

} // namespace vorn::ops
