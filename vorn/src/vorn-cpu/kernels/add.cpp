// Addition family: ADD (quantised operands here, plain ones in the CPU core),
// ADD_ID, ADD1 and ACC. Quantised rows are widened into the thread's scratch
// row, added in F32 and quantised back.

#include "common.h"

using namespace vorn::ops;

namespace {

// Types whose rows this family adds through the row (de)quantisers.
bool add_quantised_type(vorn_type type, bool allow_q8_1) {
    // This turns away the plain types as well as Q8_K, so a caller that gets false has no row
    // routine to fall back on here and aborts.
    if (!vorn_is_quantized(type) || type == VORN_TYPE_Q8_K) {
        return false;
    }
    // ADD passes false and so refuses Q8_1 operands, while ADD1 passes true and accepts them.
    return allow_q8_1 || type != VORN_TYPE_Q8_1;
}

// The two halves of a round trip through F32. They come from different tables: the dequantiser
// from the general type traits of the source, the quantiser from the CPU traits of the
// destination.
struct q_routines {
    vorn_to_float_t   to_float;
    vorn_from_float_t from_float;
};

// A type without a row dequantiser or CPU quantiser has no result here.
q_routines q_routines_for(vorn_type src_type, vorn_type dst_type) {
    // Both pointers are looked up once per call, before the row loop, so a type that lacks one
    // stops the node before any row of dst is written.
    q_routines r = {vorn_get_type_traits(src_type)->to_float, vorn_get_type_traits_cpu(dst_type)->from_float};
    if (r.to_float == nullptr || r.from_float == nullptr) {
        VORN_FATAL();
    }
    return r;
}

// Adds an F32 tensor to a quantised one, row by row: the src0 row is widened into this thread's
// scratch row, src1 is added there, and the sum is quantised into dst. Threads own separate rows
// of dst and separate scratch rows, so they need no locking.
void add_q_f32(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_type type = src0->type;

    // Unlike the plain kernels in binary.cpp, this path does not repeat src1: the inner loop reads
    // one src1 value for each src0 value, so all three shapes must be equal.
    VORN_ASSERT(vorn_are_same_shape(src0, src1) && vorn_are_same_shape(src0, dst));
    // The row routines take one pointer and a length, so the blocks of a src0 row must be packed.
    // Likewise src1 is indexed as a plain float array, which needs a stride of four bytes.
    VORN_ASSERT_AS(src0->nb[0] == vorn_type_size(type), "nb00 == vorn_type_size(type)");
    VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    // Ascending strides rule out a permuted dst, whose rows could not be written as one packed run
    // of blocks.
    VORN_ASSERT_AS(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    VORN_ASSERT_AS(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    VORN_ASSERT_AS(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    VORN_ASSERT(vorn_is_quantized(src0->type));
    VORN_ASSERT(src1->type == VORN_TYPE_F32);

    // The destination type is looked up separately because ADD does not require it to equal the
    // type of src0; add1_q_f32 does.
    const q_routines q = q_routines_for(type, dst->type);
    const int64_t ne00 = src0->ne[0];
    // Shares are rounded up, so late threads can get less or nothing: 5 rows on 4 threads give
    // [0,2), [2,4), [4,5) and an empty range for thread 3.
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    // A thread without rows leaves before scratch_row, which asserts that the work buffer reaches
    // as far as this thread's slot.
    if (r.empty()) {
        return;
    }
    // One row is enough for the whole share, since each pass of the loop overwrites it completely.
    float * wdata = scratch_row(params, ne00);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const float * y = (const float *) row_ptr(src1, ix.i1, ix.i2, ix.i3);
        q.to_float(row_ptr(src0, ix.i1, ix.i2, ix.i3), wdata, ne00);
        for (int64_t i = 0; i < ne00; i++) {
            wdata[i] = wdata[i] + y[i];
        }
        // By now the whole src0 row has been read into scratch, so writing the result over that
        // same row would not disturb the sum.
        q.from_float(wdata, row_ptr(dst, ix.i1, ix.i2, ix.i3), ne00);
    }
}

// Adds one F32 value to each element of an F32 tensor, with one platform call per row. It needs no
// scratch, and an empty share simply skips the loop.
void add1_f32(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(vorn_is_scalar(src1));
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");

    const float v = *(const float *) src1->data;
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        // Stride 0 on the second operand makes the routine read v again for each element, which
        // turns a vector addition into a scalar one.
        vorn_vdsp_vadd((const float *) row_ptr(src0, ix.i1, ix.i2, ix.i3), 1, &v, 0,
                  (float *) row_ptr(dst, ix.i1, ix.i2, ix.i3), 1, (vorn_vdsp_length) dst->ne[0]);
    }
}

// F16 or BF16 tensor plus a scalar of its own type or F32.
template <typename T, typename S>
void add1_half(const vorn_compute_params * params, vorn_tensor * dst, vorn_type t_type, vorn_type s_type,
               const char * t_check0, const char * s_check1, const char * d_check2, const char * nb0_check,
               const char * nb00_check) {
    // T is the storage type of src0 and dst, S that of the scalar. The strings are the assertion
    // texts spelled with concrete types, because inside the template the conditions name only T,
    // t_type and s_type.
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(vorn_is_scalar(src1));
    VORN_ASSERT_AS(src0->type == t_type, t_check0);
    VORN_ASSERT_AS(src1->type == s_type, s_check1);
    VORN_ASSERT_AS(dst->type == t_type, d_check2);
    VORN_ASSERT_AS(dst->nb[0] == sizeof(T), nb0_check);
    VORN_ASSERT_AS(src0->nb[0] == sizeof(T), nb00_check);

    // The scalar is widened once, outside the loops. An F32 scalar is therefore used at full
    // precision and is not first rounded to the tensor's type.
    const float v = to_f32<S>(*(const S *) src1->data);
    const int64_t ne0 = dst->ne[0];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const T * x = (const T *) row_ptr(src0, ix.i1, ix.i2, ix.i3);
        T * y = (T *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        for (int64_t i = 0; i < ne0; i++) {
            // The sum is formed in F32 and rounded once on storing. With F16, 1.0 + 0.0001 is
            // stored as 1.0 again, as neighbouring F16 values just above 1 lie about 0.001 apart.
            y[i] = from_f32<T>(to_f32<T>(x[i]) + v);
        }
    }
}

// The scalar counterpart of add_q_f32: the same widen, add and quantise steps for each row, with a
// single F32 value in place of a src1 row.
void add1_q_f32(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_type type = src0->type;

    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(vorn_is_scalar(src1));
    VORN_ASSERT_AS(src0->nb[0] == vorn_type_size(type), "nb00 == vorn_type_size(type)");
    VORN_ASSERT_AS(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    VORN_ASSERT_AS(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    VORN_ASSERT_AS(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    VORN_ASSERT(vorn_is_quantized(src0->type));
    VORN_ASSERT(dst->type == src0->type);
    VORN_ASSERT(src1->type == VORN_TYPE_F32);

    // One type serves both directions, which the assertion that dst has the type of src0 makes
    // valid.
    const q_routines q = q_routines_for(type, type);
    const float v = *(const float *) src1->data;
    const int64_t ne0 = dst->ne[0];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    // As in add_q_f32, a thread with no rows must not ask for a scratch row.
    if (r.empty()) {
        return;
    }
    float * wdata = scratch_row(params, ne0);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        q.to_float(row_ptr(src0, ix.i1, ix.i2, ix.i3), wdata, ne0);
        for (int64_t i = 0; i < ne0; i++) {
            wdata[i] = wdata[i] + v;
        }
        q.from_float(wdata, row_ptr(dst, ix.i1, ix.i2, ix.i3), ne0);
    }
}

} // namespace

extern "C" {

// Only the type of src0 picks the path. The types of src1 and dst are checked further down: by the
// type triples of binary_op for plain data, by the assertions and routine lookup of add_q_f32 for
// quantised data.
void vorn_compute_forward_add(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_type type = dst->src[0]->type;
    if (type == VORN_TYPE_F32 || type == VORN_TYPE_F16 || type == VORN_TYPE_BF16) {
        vorn_compute_forward_add_non_quantized(params, dst);
    } else if (add_quantised_type(type, false)) {
        add_q_f32(params, dst);
    } else {
        VORN_FATAL();
    }
}

// Adds to each row of src0 one row of src1, chosen by an I32 index from src2. With indices 2, 0
// the first row of src0 gets row 2 of src1 added and the second gets row 0; several rows may name
// the same one.
void vorn_compute_forward_add_id(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_tensor * src2 = dst->src[2];
    if (src0->type != VORN_TYPE_F32) {
        VORN_ABORT("unsupported type for vorn_compute_forward_add_id: %s", vorn_type_name(src0->type));
    }
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    VORN_ASSERT(src2->type == VORN_TYPE_I32);
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(src1->nb[0] == sizeof(float));
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const int64_t ne0 = dst->ne[0], ne11 = src1->ne[1];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        // The index is addressed by i1 and i2 only, so rows that differ just in i3 share it.
        const int32_t i11 = *(const int32_t *) ((const char *) src2->data + ix.i1 * src2->nb[0] + ix.i2 * src2->nb[1]);
        // The index is data, not shape, so it is checked for each row before a src1 address is
        // formed from it.
        VORN_ASSERT(i11 >= 0 && i11 < ne11);
        const float * a = (const float *) row_ptr(src0, ix.i1, ix.i2, ix.i3);
        const float * b = (const float *) ((const char *) src1->data + i11 * src1->nb[1]);
        float * y = (float *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        for (int64_t i = 0; i < ne0; i++) {
            y[i] = a[i] + b[i];
        }
    }
}

// Chooses the kernel by the type of src0 and, for F16 and BF16, by the scalar's type too. A
// half-precision tensor takes a scalar of its own type or F32, so F16 with a BF16 scalar aborts.
void vorn_compute_forward_add1(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_type type = dst->src[0]->type;
    const vorn_type stype = dst->src[1]->type;
    switch (type) {
        case VORN_TYPE_F32:
            add1_f32(params, dst);
            return;
        case VORN_TYPE_F16:
            if (stype == VORN_TYPE_F16) {
                add1_half<vorn_fp16_t, vorn_fp16_t>(params, dst, VORN_TYPE_F16, VORN_TYPE_F16,
                    "src0->type == VORN_TYPE_F16", "src1->type == VORN_TYPE_F16", "dst->type == VORN_TYPE_F16",
                    "nb0 == sizeof(vorn_fp16_t)", "nb00 == sizeof(vorn_fp16_t)");
            } else if (stype == VORN_TYPE_F32) {
                add1_half<vorn_fp16_t, float>(params, dst, VORN_TYPE_F16, VORN_TYPE_F32,
                    "src0->type == VORN_TYPE_F16", "src1->type == VORN_TYPE_F32", "dst->type == VORN_TYPE_F16",
                    "nb0 == sizeof(vorn_fp16_t)", "nb00 == sizeof(vorn_fp16_t)");
            } else {
                VORN_FATAL();
            }
            return;
        case VORN_TYPE_BF16:
            if (stype == VORN_TYPE_BF16) {
                add1_half<vorn_bf16_t, vorn_bf16_t>(params, dst, VORN_TYPE_BF16, VORN_TYPE_BF16,
                    "src0->type == VORN_TYPE_BF16", "src1->type == VORN_TYPE_BF16", "dst->type == VORN_TYPE_BF16",
                    "nb0 == sizeof(vorn_bf16_t)", "nb00 == sizeof(vorn_bf16_t)");
            } else if (stype == VORN_TYPE_F32) {
                add1_half<vorn_bf16_t, float>(params, dst, VORN_TYPE_BF16, VORN_TYPE_F32,
                    "src0->type == VORN_TYPE_BF16", "src1->type == VORN_TYPE_F32", "dst->type == VORN_TYPE_BF16",
                    "nb0 == sizeof(vorn_bf16_t)", "nb00 == sizeof(vorn_bf16_t)");
            } else {
                VORN_FATAL();
            }
            return;
        default:
            if (add_quantised_type(type, true)) {
                add1_q_f32(params, dst);
                return;
            }
            VORN_FATAL();
    }
}

// Adds src1 into a window of src0 and leaves the result in dst. Elements outside the window keep
// their src0 values, which copy_src0_first puts there unless the node works in place.
void vorn_compute_forward_acc(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(vorn_is_contiguous(dst) && vorn_is_contiguous(src0));

    const window win = read_window(dst);
    const int64_t nb1 = win.nb1, nb2 = win.nb2, nb3 = win.nb3, offset = win.offset;
    // Every thread must reach this call, even one that will own no rows of src1, because it can
    // end in a barrier. That wait also keeps thread 0's copy from overwriting sums already written
    // by other threads.
    copy_src0_first(params, dst, win.inplace);

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Byte offset of the window's last element in dst; the zero tests keep an empty extent from
    // counting as -1. For a 3 by 2 src1 with offset 8 and nb1 32 it is 8 + 2*4 + 1*32 = 48, so dst
    // must hold at least 52 bytes.
    const int64_t last_dst = offset + (ne10 == 0 ? 0 : ne10 - 1) * (int64_t) sizeof(float) + (ne11 == 0 ? 0 : ne11 - 1) * nb1 +
                             (ne12 == 0 ? 0 : ne12 - 1) * nb2 + (ne13 == 0 ? 0 : ne13 - 1) * nb3;
    const int64_t last_src0 = offset + (ne10 == 0 ? 0 : ne10 - 1) * (int64_t) src0->nb[0] + (ne11 == 0 ? 0 : ne11 - 1) * (int64_t) src0->nb[1] +
                              (ne12 == 0 ? 0 : ne12 - 1) * (int64_t) src0->nb[2] + (ne13 == 0 ? 0 : ne13 - 1) * (int64_t) src0->nb[3];
    // The whole last element must lie inside, not only its first byte.
    const bool any = vorn_nelements(src1) > 0;
    VORN_ASSERT_AS(!any || last_dst + (int64_t) sizeof(float) <= (int64_t) vorn_nbytes(dst),
                   "offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 < vorn_nbytes(dst)");
    VORN_ASSERT_AS(!any || last_src0 + (int64_t) sizeof(float) <= (int64_t) vorn_nbytes(src0),
                   "offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < vorn_nbytes(src0)");
    VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");

    // The split is over the rows of src1, since only the window is left to compute. If src1 has no
    // rows the range is empty, and unflatten_row never divides by a zero extent.
    const range r = split_even(vorn_nrows(src1), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, ne11, ne12);
        // The same byte offset serves src0 and dst. With offset 8 and nb1 32, row 2 starts at 8 +
        // 64 = 72 bytes, which is float 18.
        const int64_t w = offset + ix.i3 * nb3 + ix.i2 * nb2 + ix.i1 * nb1;
        vorn_vdsp_vadd((const float *) ((const char *) src0->data + w), 1,
                  (const float *) row_ptr(src1, ix.i1, ix.i2, ix.i3), 1,
                  (float *) ((char *) dst->data + w), 1, (vorn_vdsp_length) ne10);
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// Quantised rows are added in a single-precision scratch row per task.
static size_t add_work_size(const vorn_tensor * node, int n_tasks, int) {
    // The plain types need no work buffer, as their kernels add straight from the operands into
    // dst. ADD_ID shares this function but accepts only F32, so it gets 0.
    return vorn_is_quantized(node->src[0]->type) ? sizeof(float) * (size_t) n_tasks * (size_t) node->src[0]->ne[0] : 0;
}

static size_t acc_work_size(const vorn_tensor * node, int n_tasks, int) {
    return vorn_is_quantized(node->src[0]->type) ? sizeof(float) * (size_t) n_tasks * (size_t) node->src[1]->ne[0] : 0;
}

VORN_CPU_OP(add) = {vorn_compute_forward_add, nullptr, add_work_size, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
// This record and the two below stop after the work size, so their remaining fields take their
// defaults, unlike the ADD record.
VORN_CPU_OP(add_id) = {vorn_compute_forward_add_id, nullptr, add_work_size, nullptr};
VORN_CPU_OP(add1) = {vorn_compute_forward_add1, nullptr, add_work_size, nullptr};
VORN_CPU_OP(acc) = {vorn_compute_forward_acc, nullptr, acc_work_size, nullptr};
