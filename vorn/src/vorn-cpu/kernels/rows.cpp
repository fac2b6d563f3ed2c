// Row gather and scatter: GET_ROWS, SET_ROWS, GET_ROWS_BACK, SET and DIAG.
// Every index read from tensor data is range-checked before a row moves.

#include "common.h"

using namespace vorn::ops;

namespace {

// Converts ne00 elements of a table row into an F32 (or I32) row of dst.
using row_to_f32_fn = void (*)(const void * x, float * y, int64_t n);

// Moves raw 4-byte values, so I32 rows keep their integer bits although the destination pointer is
// float; no numeric conversion happens.
void row_copy_4(const void * x, float * y, int64_t n) { memcpy(y, x, (size_t) n * 4); }
void row_f16(const void * x, float * y, int64_t n) { vorn_cpu_fp16_to_fp32((const vorn_fp16_t *) x, y, n); }
void row_bf16(const void * x, float * y, int64_t n) { vorn_cpu_bf16_to_fp32((const vorn_bf16_t *) x, y, n); }

// Picks the converter once per call, so the row loop in get_rows needs no type test.
row_to_f32_fn get_rows_converter(vorn_type type) {
    switch (type) {
        case VORN_TYPE_F32:
        case VORN_TYPE_I32:
            return row_copy_4;
        case VORN_TYPE_F16:
            return row_f16;
        case VORN_TYPE_BF16:
            return row_bf16;
        default:
            // Q8_1 and Q8_K are activation formats without a row dequantiser.
            if (vorn_is_quantized(type) && type != VORN_TYPE_Q8_1 && type != VORN_TYPE_Q8_K) {
                const vorn_to_float_t f = vorn_get_type_traits(type)->to_float;
                // A quantized type without a to_float routine falls through to the fatal error
                // rather than returning a null pointer.
                if (f != nullptr) {
                    return f;
                }
            }
            VORN_FATAL();
    }
}

template <typename I>
void set_rows_impl(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    const vorn_from_float_t from_float = vorn_get_type_traits_cpu(dst->type)->from_float;
    // F16 to F16 is a plain byte copy, so it needs neither from_float nor the scratch row.
    const bool f16_copy = src0->type == VORN_TYPE_F16 && dst->type == VORN_TYPE_F16;
    if (!f16_copy && from_float == nullptr) {
        VORN_NOT_IMPLEMENTED();
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t ne1 = dst->ne[1];
    const range r = split_even(ne01, params->ith, params->nth);
    if (r.empty()) {
        return;
    }
    // Scratch is taken only when F16 must be widened first. set_rows_work_size reserves memory
    // under the same condition, so the two must change together.
    float * tmp = (src0->type == VORN_TYPE_F16 && !f16_copy) ? scratch_row(params, ne00) : nullptr;

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i = r.begin; i < r.end; i++) {
                // The modulo repeats a smaller index tensor over the planes of src0. With ne11 = 1
                // every i02 uses the same index row; with ne11 = 2, i02 = 3 uses index row 1.
                const int64_t i1 = (int64_t) *(const I *) ((const char *) src1->data + i * src1->nb[0] +
                                                           (i02 % ne11) * src1->nb[1] + (i03 % ne12) * src1->nb[2]);
                VORN_ASSERT(i1 >= 0 && i1 < ne1);
                const char * x = (const char *) src0->data + i * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                char * y = row_ptr(dst, i1, i02, i03);
                if (src0->type == VORN_TYPE_F32) {
                    from_float((const float *) x, y, ne00);
                } else if (f16_copy) {
                    memcpy(y, x, vorn_row_size(VORN_TYPE_F16, ne00));
                } else {
                    // from_float takes only float input, so F16 goes through F32 in the thread's
                    // own scratch row before being encoded.
                    vorn_fp16_to_fp32_row((const vorn_fp16_t *) x, tmp, ne00);
                    from_float(tmp, y, ne00);
                }
            }
        }
    }
}

// Adds each src0 row into the dst row named by its index, so repeated indices accumulate: for
// indices 2, 0, 2, dst row 2 gets the sum of src0 rows 0 and 2. The caller must clear dst first.
// Indices are read as one packed int32_t array.
template <typename T>
void get_rows_back_impl(vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const int64_t nc = src0->ne[0];
    const int64_t nr = vorn_nelements(src1);
    const int64_t ne1 = dst->ne[1];
    for (int64_t i = 0; i < nr; i++) {
        const int64_t r = ((const int32_t *) src1->data)[i];
        VORN_ASSERT(r >= 0 && r < ne1);
        float * y = (float *) ((char *) dst->data + r * dst->nb[1]);
        const T * x = (const T *) ((const char *) src0->data + i * src0->nb[1]);
        for (int64_t j = 0; j < nc; j++) {
            y[j] += to_f32<T>(x[j]);
        }
    }
}

} // namespace

extern "C" {

void vorn_compute_forward_get_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const row_to_f32_fn convert_row = get_rows_converter(src0->type);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    // Work is divided by index count: each index yields one dst row, so the threads write separate
    // rows.
    const range r = split_even(vorn_nelements(src1), params->ith, params->nth);
    for (int64_t i = r.begin; i < r.end; i++) {
        // Turns the flat number back into three coordinates. With ne10 = 4 and ne11 = 3, i = 18
        // gives i12 = 1, i11 = 1 and i10 = 2.
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;
        const int64_t i01 = *(const int32_t *) ((const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2]);
        VORN_ASSERT(i01 >= 0 && i01 < ne01);
        // The outer index coordinates also choose the table: i11 and i12 select the plane of src0,
        // while i10 is the row position in dst.
        convert_row((const char *) src0->data + i01 * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3],
                    (float *) row_ptr(dst, i10, i11, i12), ne00);
    }
}

void vorn_compute_forward_set_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    if (src0->type != VORN_TYPE_F16 && src0->type != VORN_TYPE_F32) {
        VORN_ABORT("src0->type = %d (%s) not supported", (int) src0->type, vorn_type_name(src0->type));
    }
    switch (src1->type) {
        case VORN_TYPE_I64: set_rows_impl<int64_t>(params, dst); return;
        case VORN_TYPE_I32: set_rows_impl<int32_t>(params, dst); return;
        default:
            VORN_ABORT("src1->type = %d (%s) not supported", (int) src1->type, vorn_type_name(src1->type));
    }
}

void vorn_compute_forward_get_rows_back(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F16 && src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    // One thread does everything, because two indices may name the same dst row and their
    // additions would collide.
    if (params->ith != 0) {
        return;
    }
    VORN_ASSERT(vorn_is_contiguous(dst));
    // Clears the whole byte range at once, which is only right because dst was just asserted
    // contiguous. Rows that no index names stay zero.
    memset(dst->data, 0, vorn_nbytes(dst));
    VORN_ASSERT(dst->ne[0] == src0->ne[0]);
    if (src0->type == VORN_TYPE_F16) {
        VORN_ASSERT(src0->nb[0] == sizeof(vorn_fp16_t));
        get_rows_back_impl<vorn_fp16_t>(dst);
    } else {
        VORN_ASSERT(src0->nb[0] == sizeof(float));
        get_rows_back_impl<float>(dst);
    }
}

// Makes dst a copy of src0 with a window overwritten by src1. The window's offset and strides come
// from read_window, not from dst's own layout, so the bounds check below works in bytes.
void vorn_compute_forward_set(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    if (src0->type != VORN_TYPE_F32 && src0->type != VORN_TYPE_I32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(vorn_is_contiguous(dst) && vorn_is_contiguous(src0));

    const window win = read_window(dst);
    const int64_t nb1 = win.nb1, nb2 = win.nb2, nb3 = win.nb3, offset = win.offset;
    // Must come before the window is written: a later copy of src0 would wipe out the rows from
    // src1.
    copy_src0_first(params, dst, win.inplace);

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Last index in each dimension, held at 0 for an empty one so that the bound never uses a
    // negative index.
    const int64_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const int64_t im1 = ne11 == 0 ? 0 : ne11 - 1;
    const int64_t im2 = ne12 == 0 ? 0 : ne12 - 1;
    const int64_t im3 = ne13 == 0 ? 0 : ne13 - 1;
    const int64_t nb0 = (int64_t) vorn_element_size(src0);
    // The whole last element must fit, not only its first byte.
    const bool any = vorn_nelements(src1) > 0;
    // With an offset of 16 and a single row of four 4-byte elements, the end is 16 + 3 * 4 + 4 =
    // 32, so dst must have at least 32 bytes. An empty src1 writes nothing and passes.
    VORN_ASSERT_AS(!any || offset + im0 * nb0 + im1 * nb1 + im2 * nb2 + im3 * nb3 + nb0 <= (int64_t) vorn_nbytes(dst),
                   "offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 <= vorn_nbytes(dst)");
    if (src0->type == VORN_TYPE_F32) {
        VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    } else {
        VORN_ASSERT_AS(src1->nb[0] == sizeof(int32_t), "nb10 == sizeof(int32_t)");
    }

    const range r = split_even(vorn_nrows(src1), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, ne11, ne12);
        // The target address uses the window strides while the source uses src1's own. The factor
        // 4 covers both accepted types, F32 and I32, and the packed-row assertion above makes the
        // single copy valid.
        memcpy((char *) dst->data + offset + ix.i1 * nb1 + ix.i2 * nb2 + ix.i3 * nb3,
               row_ptr(src1, ix.i1, ix.i2, ix.i3), (size_t) ne10 * 4);
    }
}

// Expands each row of src0 into a square matrix with that row on the diagonal, plane by plane. The
// size assertions require one source row per plane, as long as each side of the matrix.
void vorn_compute_forward_diag(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    VORN_ASSERT_AS(src0->ne[0] == dst->ne[0], "ne00 == ne0");
    VORN_ASSERT_AS(src0->ne[0] == dst->ne[1], "ne00 == ne1");
    VORN_ASSERT_AS(src0->ne[1] == 1, "ne01 == 1");
    VORN_ASSERT_AS(src0->ne[2] == dst->ne[2], "ne02 == ne2");
    VORN_ASSERT_AS(src0->ne[3] == dst->ne[3], "ne03 == ne3");
    VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");

    const int64_t n = dst->ne[0];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            const float * d = (const float *) ((const char *) src0->data + i2 * src0->nb[2] + i3 * src0->nb[3]);
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                float * y = (float *) row_ptr(dst, i1, i2, i3);
                for (int64_t i0 = 0; i0 < n; i0++) {
                    // Zeros are written explicitly, so dst needs no clearing beforehand. A source
                    // row of 5, 7 gives the rows 5, 0 and 0, 7.
                    y[i0] = i0 == i1 ? d[i1] : 0.0f;
                }
            }
        }
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// Every thread of the computation converts rows in its own scratch row,
// whatever the node's own task count.
static size_t set_rows_work_size(const vorn_tensor * node, int, int n_threads) {
    const vorn_tensor * s0 = node->src[0];
    // One row of floats per thread: 4 threads and rows of 1000 elements need 16000 bytes. F32
    // sources and F16 to F16 copies need none.
    return (s0->type == VORN_TYPE_F16 && node->type != VORN_TYPE_F16) ? sizeof(float) * (size_t) n_threads * (size_t) s0->ne[0] : 0;
}

static bool set_rows_supports(const vorn_tensor * node) {
    return vorn_cpu_type_writable(node->type);
}

// Accepts the same two source types as the kernel's own check, so the two lists must stay in step.
static bool get_rows_back_supports(const vorn_tensor * node) {
    return node->src[0]->type == VORN_TYPE_F32 || node->src[0]->type == VORN_TYPE_F16;
}

VORN_CPU_OP(set) = {vorn_compute_forward_set, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(get_rows) = {vorn_compute_forward_get_rows, vorn_cpu_one_task, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(get_rows_back) = {vorn_compute_forward_get_rows_back, vorn_cpu_one_task, nullptr, get_rows_back_supports};
// The only record here with a work size function, since set_rows is the only kernel in this group
// that takes a scratch row itself.
VORN_CPU_OP(set_rows) = {vorn_compute_forward_set_rows, vorn_cpu_one_task, set_rows_work_size, set_rows_supports};
VORN_CPU_OP(diag) = {vorn_compute_forward_diag, vorn_cpu_one_task, nullptr, nullptr};
