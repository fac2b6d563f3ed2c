// OUT_PROD: dst[i0, i1] = sum over k of src0[i0, k] * src1[i1, k], plane by
// plane; every element is the ascending-k chain of fused multiply-adds from 0.

#include "common.h"

using namespace vorn::ops;

namespace {

// Upper bound on the k terms folded in by one fma_rows call, and the size of the pointer and value
// arrays in out_prod_f32. With ne01 = 70 the blocks are 32, 32 and 6.
constexpr int64_t K_BLOCK = 32;
// Number of dst rows that take the same k block before the next block starts, so a group of src0
// rows is reused while it was recently read.
constexpr int64_t ROW_BLOCK = 16;

// d[i] = fma(a_j[i], v_j, d[i]) for j = 0 .. n-1 in order, four lanes at a time.
void fma_rows(float * d, const float * const * a, const float * v, int64_t n, int64_t ne0) {
    // Clears the two low bits: ne0 = 10 gives nv = 8, and elements 8 and 9 go through the scalar
    // loop.
    const int64_t nv = ne0 & ~(int64_t) 3;
    for (int64_t i = 0; i < nv; i += 4) {
        // The accumulator starts from d rather than from zero, so a second call with the next k
        // block continues the same chain.
        float32x4_t acc = vld1q_f32(d + i);
        for (int64_t j = 0; j < n; j++) {
            acc = vfmaq_f32(acc, vld1q_f32(a[j] + i), vdupq_n_f32(v[j]));
        }
        vst1q_f32(d + i, acc);
    }
    for (int64_t i = nv; i < ne0; i++) {
        float acc = d[i];
        for (int64_t j = 0; j < n; j++) {
            // fmaf rounds once per step, just as a vfmaq_f32 lane does, so an element's arithmetic
            // does not depend on whether it falls in the vector part or the tail.
            acc = fmaf(a[j][i], v[j], acc);
        }
        d[i] = acc;
    }
}

// Goes through all four strides of src1, so src1 needs no contiguous layout. Its dimension 0
// follows the dst row and its dimension 1 follows k.
float src1_value(const vorn_tensor * src1, int64_t i1, int64_t k, int64_t i2, int64_t i3) {
    return *(const float *) ((const char *) src1->data + i1 * src1->nb[0] + k * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3]);
}

void out_prod_f32(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    VORN_ASSERT(ne0 == ne00);
    VORN_ASSERT(ne1 == ne10);
    VORN_ASSERT(ne2 == ne12);
    VORN_ASSERT(ne3 == ne13);
    // src0 may have fewer planes than dst, but only by a whole factor, since each of its planes
    // serves an equal run of dst planes.
    VORN_ASSERT(ne2 % ne02 == 0);
    VORN_ASSERT(ne3 % ne03 == 0);
    // fma_rows indexes both rows as plain float arrays, so neighbouring elements must be adjacent.
    // The outer strides stay free.
    VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");

    // Each thread clears the rows it owns before adding into them, so
    // whatever dst held (or however it is laid out) never leaks into a sum.
    // b is read at every k of a: a shorter b would be read past its end
    VORN_ASSERT(src1->ne[1] == ne01);

    // The work is split over flattened dst rows, and a row is cleared and summed by the thread
    // whose range holds it, so the additions need no locking.
    const range r = split_even(ne1 * ne2 * ne3, params->ith, params->nth);
    // Number of consecutive dst planes per src0 plane. With ne2 = 6 and ne02 = 2, dps2 is 3:
    // planes 0 to 2 read src0 plane 0 and planes 3 to 5 read plane 1.
    const int64_t dps2 = ne2 / ne02, dps3 = ne3 / ne03;
    const float * a[K_BLOCK];
    float v[K_BLOCK];
    for (int64_t rb = r.begin; rb < r.end; rb += ROW_BLOCK) {
        const int64_t re = std::min(r.end, rb + ROW_BLOCK);
        // The whole row block is cleared before the k loop because fma_rows only accumulates. If
        // ne01 is 0, these zeros are the result.
        for (int64_t ir = rb; ir < re; ir++) {
            const row_index ri = unflatten_row(ir, ne1, ne2);
            memset(row_ptr(dst, ri.i1, ri.i2, ri.i3), 0, (size_t) ne0 * sizeof(float));
        }
        // Blocks run in ascending k and each row receives them in that order, so blocking changes
        // the memory access pattern but not the order of rounding.
        for (int64_t kb = 0; kb < ne01; kb += K_BLOCK) {
            const int64_t kn = std::min(K_BLOCK, ne01 - kb);
            for (int64_t ir = rb; ir < re; ir++) {
                const row_index ri = unflatten_row(ir, ne1, ne2);
                const int64_t i02 = ri.i2 / dps2, i03 = ri.i3 / dps3;
                for (int64_t j = 0; j < kn; j++) {
                    // Only the row address is gathered; fma_rows reads the src0 data in place.
                    a[j] = (const float *) ((const char *) src0->data + (kb + j) * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                    v[j] = src1_value(src1, ri.i1, kb + j, ri.i2, ri.i3);
                }
                fma_rows((float *) row_ptr(dst, ri.i1, ri.i2, ri.i3), a, v, kn, ne0);
            }
        }
    }
}

// F16 and quantised sources: each source row widened into the thread's
// scratch row, then added like an F32 row.
void out_prod_converted(const vorn_compute_params * params, vorn_tensor * dst, vorn_to_float_t to_float, size_t elem_size) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Selects the order and wording of the checks only; the conversion itself is entirely up to
    // to_float.
    const bool f16 = src0->type == VORN_TYPE_F16;
    if (f16) {
        VORN_ASSERT(src1->type == VORN_TYPE_F32);
        VORN_ASSERT(dst->type == VORN_TYPE_F32);
    }
    // Unlike out_prod_f32, this path does not repeat src0 planes. The plane counts must match
    // because the loop below uses ri.i2 and ri.i3 directly as src0 indices.
    VORN_ASSERT(ne02 == ne12);
    VORN_ASSERT(ne03 == ne13);
    VORN_ASSERT(ne2 == ne12);
    VORN_ASSERT(ne3 == ne13);
    if (f16) {
        VORN_ASSERT_AS(src0->nb[0] == sizeof(vorn_fp16_t), "nb00 == sizeof(vorn_fp16_t)");
    } else {
        VORN_ASSERT_AS(src0->nb[0] == elem_size, "nb00 == vorn_type_size(type)");
    }
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT(ne0 == ne00);
    VORN_ASSERT(ne1 == ne10);
    if (!f16) {
        // Read as floats and written as floats: anything else is misread.
        VORN_ASSERT(src1->type == VORN_TYPE_F32);
        VORN_ASSERT(dst->type == VORN_TYPE_F32);
    }

    VORN_ASSERT(src1->ne[1] == ne01);

    const range r = split_even(ne1 * ne2 * ne3, params->ith, params->nth);
    if (r.empty()) {
        return;
    }
    // Holds one widened src0 row. out_prod_work_size in pending.cpp reserves ne[0] floats per task
    // for F16 and quantised sources, so the two must change together.
    float * w = scratch_row(params, ne00);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ri = unflatten_row(ir, ne1, ne2);
        float * d = (float *) row_ptr(dst, ri.i1, ri.i2, ri.i3);
        memset(d, 0, (size_t) ne0 * sizeof(float));
        for (int64_t k = 0; k < ne01; k++) {
            // w is overwritten for each k, so fma_rows has to consume it before the next
            // conversion. Each dst row converts the src0 rows again.
            to_float((const char *) src0->data + k * src0->nb[1] + ri.i2 * src0->nb[2] + ri.i3 * src0->nb[3], w, ne00);
            const float * a = w;
            const float v = src1_value(src1, ri.i1, k, ri.i2, ri.i3);
            // With n = 1 the running sum goes through d between calls, which keeps the ascending-k
            // chain.
            fma_rows(d, &a, &v, 1, ne0);
        }
    }
}

// Adapts the half-precision converter to the untyped source pointer that out_prod_converted
// expects.
void f16_row_to_f32(const void * x, float * y, int64_t n) {
    vorn_cpu_fp16_to_fp32((const vorn_fp16_t *) x, y, n);
}

} // namespace

extern "C" {

VORN_CPU_KERNEL(out_prod) {
    const vorn_tensor * src0 = dst->src[0];
    switch (src0->type) {
        case VORN_TYPE_F32:
            out_prod_f32(params, dst);
            return;
        case VORN_TYPE_F16:
            out_prod_converted(params, dst, f16_row_to_f32, sizeof(vorn_fp16_t));
            return;
        // These two types stop here, before the generic lookup of a converter.
        case VORN_TYPE_Q8_1:
        case VORN_TYPE_Q8_K:
            VORN_FATAL();
        default:
            break;
    }
    // A type that is not quantised, or whose traits carry no converter, ends up as nullptr and
    // stops in the check below.
    const vorn_to_float_t to_float = vorn_is_quantized(src0->type) ? vorn_get_type_traits(src0->type)->to_float : nullptr;
    if (to_float == nullptr) {
        VORN_FATAL();
    }
    out_prod_converted(params, dst, to_float, vorn_type_size(src0->type));
}

} // extern "C"
