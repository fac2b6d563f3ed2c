// Element-wise ADD, SUB, MUL and DIV with src1 repeated over src0: one
// generic kernel, instantiated per operation and type triple.

#include "common.h"
#include "platform/vdsp.h"

namespace {

using namespace vorn::ops;

// Each operand comes with its stride, counted in elements rather than bytes.
typedef void (*vdsp_binary_t)(const float *, vorn_vdsp_stride, const float *, vorn_vdsp_stride, float *, vorn_vdsp_stride, vorn_vdsp_length);

// The single value is passed by address and has no stride, so a pointer into the src1 row can be
// handed over directly.
typedef void (*vdsp_scalar_t)(const float *, vorn_vdsp_stride, const float *, float *, vorn_vdsp_stride, vorn_vdsp_length);

// src0 is always the left operand; the platform routine takes src1 first.
// vs: the routine of a row and one value (src0 op value), where the platform
// has one with src0 on the left.
struct op_add { static float f(float a, float b) { return a + b; } static constexpr vdsp_binary_t vdsp = vorn_vdsp_vadd; static constexpr vdsp_scalar_t vs = vorn_vdsp_vsadd; };
// The platform's subtraction computes second operand minus first, so passing src1 first gives src0
// - src1: with 5 in src0 and 3 in src1 the result is 2. Swapping the arguments would flip the
// sign.
struct op_sub { static float f(float a, float b) { return a - b; } static constexpr vdsp_binary_t vdsp = vorn_vdsp_vsub; static constexpr vdsp_scalar_t vs = nullptr; };
struct op_mul { static float f(float a, float b) { return a * b; } static constexpr vdsp_binary_t vdsp = vorn_vdsp_vmul; static constexpr vdsp_scalar_t vs = vorn_vdsp_vsmul; };
// Order matters as it does for subtraction: the platform divides its second operand by its first.
// With vs null, a src1 row of one value goes through the repeat loop instead, one call per
// element.
struct op_div { static float f(float a, float b) { return a / b; } static constexpr vdsp_binary_t vdsp = vorn_vdsp_vdiv; static constexpr vdsp_scalar_t vs = nullptr; };

// Runs one thread's share of rows. Each src0 row is paired with a src1 row found by wrapping the
// row indices, then combined along the row by the fastest route that the types and the layout of
// src1 allow.
template <typename op, typename src0_t, typename src1_t, typename dst_t>
void binary_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    // Only src1 may be repeated; src0 already has the full shape of dst.
    VORN_ASSERT(vorn_can_repeat(src1, src0) && vorn_are_same_shape(src0, dst));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    // Rows of dst and src0 are indexed as packed arrays below. src1 has no such assertion, because
    // its unpacked rows get a loop of their own.
    VORN_ASSERT(nb0 == sizeof(dst_t));
    VORN_ASSERT(nb00 == sizeof(src0_t));

    const int64_t nr  = ne01 * ne02 * ne03;
    const int64_t dr  = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    // The rounded-up share can place a late thread past the end: 5 rows on 4 threads give dr = 2,
    // so thread 3 starts at 6 and has nothing to do.
    if (ir0 >= ir1) {
        return;
    }

    const bool contiguous = vorn_is_contiguous_rows(src1);
    // An empty src1 row repeats zero times: no division by its length.
    const int64_t nr0 = ne10 == 0 ? 0 : ne00 / ne10;
    // nr0 drives only the packed branch; the other one walks the elements of dst, so each layout
    // has its own test for an empty row.
    if (contiguous ? nr0 < 1 : ne0 < 1) {
        return;
    }

    for (int64_t ir = ir0; ir < ir1; ir++) {
        // Splits the flat row number into three indices. With ne01 = 3 and ne02 = 2, row 10 gives
        // i03 = 1, i02 = 1 and i01 = 1.
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;

        // Wrapping the indices repeats src1 without copying it: an extent of 1 maps every row to
        // index 0.
        const int64_t i13 = i03 % ne13;
        const int64_t i12 = i02 % ne12;
        const int64_t i11 = i01 % ne11;

        dst_t *        dst_row  = (dst_t *) ((char *) dst->data + i03 * nb3 + i02 * nb2 + i01 * nb1);
        const src0_t * src0_row = (const src0_t *) ((const char *) src0->data + i03 * nb03 + i02 * nb02 + i01 * nb01);
        const char *   src1_row = (const char *) src1->data + i13 * nb13 + i12 * nb12 + i11 * nb11;

        if (contiguous) {
            const src1_t * b = (const src1_t *) src1_row;
            // The null test belongs in the constexpr condition: for SUB and DIV the branch is
            // discarded at compile time, so no call through a null vs is ever built.
            if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<src1_t, float> && std::is_same_v<dst_t, float> &&
                          op::vs != nullptr) {
                // one value a row (a bias over a channel's positions): the
                // row in one call, not a call per element
                if (ne10 == 1) {
                    op::vs(src0_row, 1, b, dst_row, 1, (vorn_vdsp_length) ne00);
                    continue;
                }
            }
            for (int64_t r = 0; r < nr0; r++) {
                if constexpr (std::is_same_v<src0_t, float> && std::is_same_v<src1_t, float> && std::is_same_v<dst_t, float>) {
                    // Each pass covers one copy of the src1 row. With ne00 = 6 and ne10 = 3, pass
                    // 0 fills elements 0 to 2 and pass 1 fills 3 to 5, both reading b from its
                    // start.
                    op::vdsp(b, 1, src0_row + r * ne10, 1, dst_row + r * ne10, 1, (vorn_vdsp_length) ne10);
                } else {
                    for (int64_t k = 0; k < ne10; k++) {
                        dst_row[r * ne10 + k] = from_f32<dst_t>(op::f(to_f32(src0_row[r * ne10 + k]), to_f32(b[k])));
                    }
                }
            }
        } else {
            // Here the src1 elements lie nb10 bytes apart, as in a transposed tensor, so each is
            // fetched by its own address; i % ne10 does the repeating.
            for (int64_t i = 0; i < ne0; i++) {
                const src1_t b = *(const src1_t *) (src1_row + (i % ne10) * nb10);
                dst_row[i] = from_f32<dst_t>(op::f(to_f32(src0_row[i]), to_f32(b)));
            }
        }
    }
}

// Turns the run-time types into one instantiation of binary_rows. An F32 src0 goes only with F32
// throughout, while F16 and BF16 also take an F32 src1 and may then store the result as F32,
// without rounding back. Any other mix aborts.
template <typename op>
void binary_op(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_type t0 = src0->type, t1 = src1->type, td = dst->type;

    if (t0 == VORN_TYPE_F32 && t1 == VORN_TYPE_F32 && td == VORN_TYPE_F32) {
        binary_rows<op, float, float, float>(params, dst);
    } else if (t0 == VORN_TYPE_F16 && t1 == VORN_TYPE_F16 && td == VORN_TYPE_F16) {
        binary_rows<op, vorn_fp16_t, vorn_fp16_t, vorn_fp16_t>(params, dst);
    } else if (t0 == VORN_TYPE_F16 && t1 == VORN_TYPE_F32 && td == VORN_TYPE_F16) {
        binary_rows<op, vorn_fp16_t, float, vorn_fp16_t>(params, dst);
    } else if (t0 == VORN_TYPE_F16 && t1 == VORN_TYPE_F32 && td == VORN_TYPE_F32) {
        binary_rows<op, vorn_fp16_t, float, float>(params, dst);
    } else if (t0 == VORN_TYPE_BF16 && t1 == VORN_TYPE_BF16 && td == VORN_TYPE_BF16) {
        binary_rows<op, vorn_bf16_t, vorn_bf16_t, vorn_bf16_t>(params, dst);
    } else if (t0 == VORN_TYPE_BF16 && t1 == VORN_TYPE_F32 && td == VORN_TYPE_BF16) {
        binary_rows<op, vorn_bf16_t, float, vorn_bf16_t>(params, dst);
    } else if (t0 == VORN_TYPE_BF16 && t1 == VORN_TYPE_F32 && td == VORN_TYPE_F32) {
        binary_rows<op, vorn_bf16_t, float, float>(params, dst);
    } else {
        VORN_ABORT("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "binary_op",
                   vorn_type_name(td), vorn_type_name(t0), vorn_type_name(t1));
    }
}

} // namespace

// The plain half of ADD, called by vorn_compute_forward_add in add.cpp, which also holds the
// operator's record. This function and those below get their C linkage from the declarations in
// kernels.h.
void vorn_compute_forward_add_non_quantized(const vorn_compute_params * params, vorn_tensor * dst) {
    binary_op<op_add>(params, dst);
}

void vorn_compute_forward_sub(const vorn_compute_params * params, vorn_tensor * dst) {
    binary_op<op_sub>(params, dst);
}

void vorn_compute_forward_mul(const vorn_compute_params * params, vorn_tensor * dst) {
    binary_op<op_mul>(params, dst);
}

void vorn_compute_forward_div(const vorn_compute_params * params, vorn_tensor * dst) {
    binary_op<op_div>(params, dst);
}

// ---------------------------------------------------------------- operator records

VORN_CPU_OP(sub) = {vorn_compute_forward_sub, vorn_cpu_one_task, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
// MUL and DIV leave the second field null where SUB names vorn_cpu_one_task, although all three
// share binary_rows, which splits the rows for any thread count.
VORN_CPU_OP(mul) = {vorn_compute_forward_mul, nullptr, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(div) = {vorn_compute_forward_div, nullptr, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
