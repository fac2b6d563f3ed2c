// Element-wise unary kernels: one frame (type pair, checks, row split) and a
// table of scalar functions evaluated in single precision.

#include "common.h"
#include "op-params.h"

#include <type_traits>

namespace {

using namespace vorn::ops;

// Scalar functions. fminf/fmaxf are the IEEE minNum/maxNum: a quiet NaN
// operand yields the other operand.
struct f_abs   { float operator()(float x) const { return fabsf(x); } };
// Both zeros and NaN fail the two comparisons and give 0.
struct f_sgn   { float operator()(float x) const { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); } };
struct f_neg   { float operator()(float x) const { return -x; } };
struct f_step  { float operator()(float x) const { return x > 0.0f ? 1.0f : 0.0f; } };
struct f_tanh  { float operator()(float x) const { return tanhf(x); } };
// The negative side has a fixed scale of 1, so x = -1 gives about -0.632. A NaN takes that side
// too and stays NaN.
struct f_elu   { float operator()(float x) const { return x > 0.0f ? x : expm1f(x); } };
// The comparison is false for NaN, so NaN becomes 0 here.
struct f_relu  { float operator()(float x) const { return x > 0.0f ? x : 0.0f; } };
struct f_sigmoid { float operator()(float x) const { return 1.0f / (1.0f + expf(-x)); } };
// The ramp is 0 up to -3, 0.5 at 0 and 1 from 3 on. A NaN input gives 0, since fmaxf picks its
// other operand.
struct f_hardsigmoid { float operator()(float x) const { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); } };
// The outer factor x keeps a NaN input NaN, unlike f_hardsigmoid. For x = 1 the result is 4/6,
// about 0.667.
struct f_hardswish   { float operator()(float x) const { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); } };
struct f_exp   { float operator()(float x) const { return expf(x); } };
struct f_expm1 { float operator()(float x) const { return expf(x) - 1.0f; } };
// Beyond 20 the exact value exceeds x by less than 3e-9, far below float spacing there, so
// returning x loses nothing. It also keeps expf from overflowing near 89, which would make the
// result infinite.
struct f_softplus { float operator()(float x) const { return x > 20.0f ? x : logf(expf(x) + 1.0f); } };
struct f_floor { float operator()(float x) const { return floorf(x); } };
struct f_ceil  { float operator()(float x) const { return ceilf(x); } };
// Halves round away from zero, whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
struct f_round { float operator()(float x) const { return roundf(x); } };
struct f_trunc { float operator()(float x) const { return truncf(x); } };
struct f_sqr   { float operator()(float x) const { return x * x; } };
struct f_sqrt  { float operator()(float x) const { return sqrtf(x); } };
struct f_sin   { float operator()(float x) const { return sinf(x); } };
struct f_cos   { float operator()(float x) const { return cosf(x); } };
struct f_log   { float operator()(float x) const { return logf(x); } };

// The one functor with state: its four coefficients come from the node's op params, so it has no
// default constructor and cannot go through the kernel macro below.
struct f_xielu {
    float slope, scale, bias, val;
    explicit f_xielu(const vorn_tensor * dst)
        : f_xielu(vorn_op_params_get<vorn_unary_params>(dst)) {}
    explicit f_xielu(const vorn_unary_params & p)
        : slope(p.xielu_slope), scale(p.xielu_scale), bias(p.xielu_bias), val(p.xielu_eps) {}
    float operator()(float x) const {
        if (x > 0.0f) {
            // With scale = 0.5, bias = 0.1 and x = 2 this is 2 + 0.2 = 2.2.
            return scale * x * x + bias * x;
        }
        // Handles zero, negative and NaN input. The fminf caps only the argument of the
        // exponential, so a val of 0 or more changes nothing for x <= 0. A NaN x is replaced by
        // val there but still propagates through the other terms.
        return slope * (expm1f(fminf(x, val)) - x) + bias * x;
    }
};

// Runs one thread's share of rows: each element is widened to float, passed through f and
// converted to dst_t. The row split needs no barrier, as no thread reads another's results.
template <typename src0_t, typename dst_t, typename F>
void unary_rows(const vorn_compute_params * params, vorn_tensor * dst, const F & f) {
    const vorn_tensor * src0 = dst->src[0];

    if constexpr (std::is_same_v<F, f_xielu>) {
        VORN_ASSERT(vorn_is_contiguous_1(src0) && vorn_is_contiguous_1(dst) && vorn_are_same_shape(src0, dst));
    } else {
        VORN_ASSERT(vorn_is_contiguous_rows(src0) && vorn_is_contiguous_rows(dst) && vorn_are_same_shape(src0, dst));
    }
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // The inner loop indexes both rows as plain arrays, so neighbouring elements must be exactly
    // one element size apart.
    VORN_ASSERT(nb0 == sizeof(dst_t));
    VORN_ASSERT(nb00 == sizeof(src0_t));

    const int64_t nr  = vorn_nrows(src0);
    // The division rounds up, so later threads may get less. Ten rows over 4 threads give dr = 3
    // and shares of 3, 3, 3 and 1.
    const int64_t dr  = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int64_t ne0 = dst->ne[0];
    // Rounding up can leave a thread with nothing: with 5 rows and 4 threads dr is 2, so thread 3
    // would start at row 6, past the end.
    if (ir0 >= ir1 || ne0 < 1) {
        return;
    }

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    for (int64_t ir = ir0; ir < ir1; ir++) {
        // Splits the flat row number into its three indices. With ne01 = 4 and ne02 = 3, row 17
        // gives i3 = 1, i2 = 5 / 4 = 1 and i1 = 17 - 12 - 4 = 1.
        const int64_t i3 = ir / (ne01 * ne02);
        const int64_t i2 = (ir - i3 * ne01 * ne02) / ne01;
        const int64_t i1 = ir - i3 * ne01 * ne02 - i2 * ne01;
        const src0_t * x = (const src0_t *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        dst_t *        y = (dst_t *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i0 = 0; i0 < ne0; i0++) {
            y[i0] = from_f32<dst_t>(f(to_f32(x[i0])));
        }
    }
}

// Picks the row template from the run-time types. The output has either the source's type or F32;
// other pairs, such as F32 to F16, are reported and abort.
template <typename F>
void unary_op(const vorn_compute_params * params, vorn_tensor * dst, const F & f) {
    const vorn_type ts = dst->src[0]->type;
    const vorn_type td = dst->type;
    if (ts == VORN_TYPE_F32 && td == VORN_TYPE_F32) {
        unary_rows<float, float>(params, dst, f);
    } else if (ts == VORN_TYPE_F16 && td == VORN_TYPE_F16) {
        unary_rows<vorn_fp16_t, vorn_fp16_t>(params, dst, f);
    } else if (ts == VORN_TYPE_F16 && td == VORN_TYPE_F32) {
        unary_rows<vorn_fp16_t, float>(params, dst, f);
    } else if (ts == VORN_TYPE_BF16 && td == VORN_TYPE_BF16) {
        unary_rows<vorn_bf16_t, vorn_bf16_t>(params, dst, f);
    } else if (ts == VORN_TYPE_BF16 && td == VORN_TYPE_F32) {
        unary_rows<vorn_bf16_t, float>(params, dst, f);
    } else {
        const char * tag = std::is_same_v<F, f_xielu> ? "unary_op_functor" : "unary_op";
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s\n", tag, vorn_type_name(td), vorn_type_name(ts));
        VORN_ABORT("fatal error");
    }
}

} // namespace

// The functor is default-constructed, so this suits only functions without parameters.
#define VORN_UNARY_KERNEL(name, functor) \
    void vorn_compute_forward_##name(const vorn_compute_params * params, vorn_tensor * dst) { \
        unary_op(params, dst, functor{}); \
    }

// The kernels from abs to trunc are reached through the UNARY node's dispatch, whereas sqr, sqrt,
// sin, cos and log have operator records of their own below.
VORN_UNARY_KERNEL(abs,         f_abs)
VORN_UNARY_KERNEL(sgn,         f_sgn)
VORN_UNARY_KERNEL(neg,         f_neg)
VORN_UNARY_KERNEL(step,        f_step)
VORN_UNARY_KERNEL(tanh,        f_tanh)
VORN_UNARY_KERNEL(elu,         f_elu)
VORN_UNARY_KERNEL(relu,        f_relu)
VORN_UNARY_KERNEL(sigmoid,     f_sigmoid)
VORN_UNARY_KERNEL(hardsigmoid, f_hardsigmoid)
VORN_UNARY_KERNEL(hardswish,   f_hardswish)
VORN_UNARY_KERNEL(exp,         f_exp)
VORN_UNARY_KERNEL(expm1,       f_expm1)
VORN_UNARY_KERNEL(softplus,    f_softplus)
VORN_UNARY_KERNEL(floor,       f_floor)
VORN_UNARY_KERNEL(ceil,        f_ceil)
VORN_UNARY_KERNEL(round,       f_round)
VORN_UNARY_KERNEL(trunc,       f_trunc)
VORN_UNARY_KERNEL(sqr,         f_sqr)
VORN_UNARY_KERNEL(sqrt,        f_sqrt)
VORN_UNARY_KERNEL(sin,         f_sin)
VORN_UNARY_KERNEL(cos,         f_cos)
VORN_UNARY_KERNEL(log,         f_log)

void vorn_compute_forward_xielu(const vorn_compute_params * params, vorn_tensor * dst) {
    // Each call builds its own functor from dst, so threads share no mutable state.
    unary_op(params, dst, f_xielu(dst));
}

// ---------------------------------------------------------------- operator records

VORN_CPU_OP(sqr) = {vorn_compute_forward_sqr, vorn_cpu_one_task, nullptr, nullptr};
// With a single task dr equals the row count, so the one thread covers the whole tensor.
VORN_CPU_OP(sqrt) = {vorn_compute_forward_sqrt, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(log) = {vorn_compute_forward_log, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(sin) = {vorn_compute_forward_sin, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(cos) = {vorn_compute_forward_cos, vorn_cpu_one_task, nullptr, nullptr};
