// Reductions along rows: SUM, CUMSUM, SUM_ROWS, MEAN, ARGMAX and COUNT_EQUAL.
// Rows are read through every stride, so views of any layout give the values
// of their elements.

#include "common.h"

using namespace vorn::ops;

namespace {

// Strides nb[] count bytes, so the address is built on a char pointer and cast afterwards. Each
// index uses its own stride, which lets permuted or padded tensors resolve to the right row.
inline const char * src_row(const vorn_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Turns the byte stride of dimension 0 into the element stride the vector routine takes: 4 bytes
// gives 1, 16 bytes gives 4. The division is exact only when nb[0] is a multiple of sizeof(float).
inline vorn_vdsp_stride float_stride(const vorn_tensor * t) {
    return (vorn_vdsp_stride) (t->nb[0] / sizeof(float));
}

// Accumulates in double and rounds to float once, at the final store. A float accumulator holding
// 16777216 would stay there when 1 is added twice; here the result is 16777218. A tensor with no
// elements gives 0.
void sum_f32(const vorn_tensor * src0, vorn_tensor * dst) {
    const size_t nb00 = src0->nb[0];
    double total = 0.0;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; i01++) {
                const char * x = src_row(src0, i01, i02, i03);
                double row = 0.0;
                for (int64_t i00 = 0; i00 < src0->ne[0]; i00++) {
                    row += (double) *(const float *) (x + i00 * nb00);
                }
                total += row;
            }
        }
    }
    *(float *) dst->data = (float) total;
}

// Widens each element to float and narrows only the final total, so intermediate sums may pass the
// range of T. With F16, 60000 + 60000 - 60000 goes through 120000, beyond the F16 maximum of
// 65504, and still ends at 60000. The result is stored as T, so dst must have the element type of
// src0.
template <typename T>
void sum_half(const vorn_tensor * src0, vorn_tensor * dst) {
    const size_t nb00 = src0->nb[0];
    float total = 0.0f;
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; i01++) {
                const char * x = src_row(src0, i01, i02, i03);
                float row = 0.0f;
                for (int64_t i00 = 0; i00 < src0->ne[0]; i00++) {
                    row += to_f32<T>(*(const T *) (x + i00 * nb00));
                }
                total += row;
            }
        }
    }
    *(T *) dst->data = from_f32<T>(total);
}

} // namespace

extern "C" {

void vorn_compute_forward_sum(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_type type = src0->type;
    if (type != VORN_TYPE_F32 && type != VORN_TYPE_F16 && type != VORN_TYPE_BF16) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    switch (type) {
        case VORN_TYPE_F32:  sum_f32(src0, dst);                break;
        case VORN_TYPE_F16:  sum_half<vorn_fp16_t>(src0, dst);  break;
        // Only BF16 can arrive here, because the check at the top rejects other types.
        default:             sum_half<vorn_bf16_t>(src0, dst);  break;
    }
}

// Writes the running sum of each row, restarting at every row: [1, 2, 3] becomes [1, 3, 6]. Rows
// don't depend on each other, so threads take separate row ranges and need no barrier.
void vorn_compute_forward_cumsum(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    // The loop indexes x and y as packed floats, so both need adjacent elements within a row. The
    // strides between rows stay free.
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(dst->nb[0] == sizeof(float));
    VORN_ASSERT_AS(dst->ne[0] == src0->ne[0], "ne0 == ne00");
    VORN_ASSERT_AS(dst->ne[1] == src0->ne[1], "ne1 == ne01");
    VORN_ASSERT_AS(dst->ne[2] == src0->ne[2], "ne2 == ne02");
    VORN_ASSERT_AS(dst->ne[3] == src0->ne[3], "ne3 == ne03");

    const int64_t ne00 = src0->ne[0];
    // x[0] is read before the inner loop starts, so empty rows have to leave here.
    if (ne00 <= 0) {
        return;
    }
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const float * x = (const float *) src_row(src0, ix.i1, ix.i2, ix.i3);
        float * y = (float *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        float s = x[0];
        y[0] = s;
        for (int64_t i = 1; i < ne00; i++) {
            s = s + x[i];
            y[i] = s;
        }
    }
}

void vorn_compute_forward_sum_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    // The sum below is called with a fixed stride of 1, which holds only for packed rows.
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(dst->nb[0] == sizeof(float));
    VORN_ASSERT_AS(dst->ne[0] == 1, "ne0 == 1");
    VORN_ASSERT_AS(dst->ne[1] == src0->ne[1], "ne1 == ne01");
    VORN_ASSERT_AS(dst->ne[2] == src0->ne[2], "ne2 == ne02");
    VORN_ASSERT_AS(dst->ne[3] == src0->ne[3], "ne3 == ne03");

    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                vorn_vdsp_sve((const float *) src_row(src0, i1, i2, i3), 1, (float *) row_ptr(dst, i1, i2, i3),
                         (vorn_vdsp_length) src0->ne[0]);
            }
        }
    }
}

void vorn_compute_forward_mean(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    // Unlike the row sum above, the real element stride is passed on, so src0 may have gaps
    // between the elements of a row.
    const vorn_vdsp_stride stride = float_stride(src0);
    const float n = (float) src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                float * y = (float *) row_ptr(dst, i1, i2, i3);
                vorn_vdsp_sve((const float *) src_row(src0, i1, i2, i3), stride, y, (vorn_vdsp_length) src0->ne[0]);
                *y = *y / n;
            }
        }
    }
}

// Treats src0 as a matrix of ne[1] rows and writes one int32 index per row along dimension 0 of
// dst. An empty row gives index 0.
void vorn_compute_forward_argmax(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    for (int64_t j = 0; j < src0->ne[1]; j++) {
        const char * x = (const char *) src0->data + j * src0->nb[1];
        float m = -INFINITY;
        int32_t idx = 0;
        for (int64_t i = 0; i < ne00; i++) {
            const float v = *(const float *) (x + i * src0->nb[0]);
            m = (m > v) ? m : v;
            // m has already been raised to v when v is at least as large, so equality also holds
            // on a tie and the last maximum wins: [3, 5, 5] gives 2.
            if (m == v) {
                idx = (int32_t) i;
            }
        }
        *(int32_t *) ((char *) dst->data + j * dst->nb[0]) = idx;
    }
}

// Each thread counts matches in its own rows, the other threads hand their counts over through the
// shared work buffer, and thread 0 adds them up and writes dst.
void vorn_compute_forward_count_equal(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    if (src0->type != VORN_TYPE_I32) {
        VORN_FATAL();
    }
    VORN_ASSERT(src1->type == VORN_TYPE_I32);
    VORN_ASSERT(vorn_are_same_shape(src0, src1));
    VORN_ASSERT(vorn_is_scalar(dst));
    VORN_ASSERT(dst->type == VORN_TYPE_I64);

    const int ith = params->ith, nth = params->nth;
    const range r = split_even(vorn_nrows(src0), ith, nth);
    int64_t count = 0;
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const char * a = src_row(src0, ix.i1, ix.i2, ix.i3);
        const char * b = src_row(src1, ix.i1, ix.i2, ix.i3);
        for (int64_t i0 = 0; i0 < src0->ne[0]; i0++) {
            // The comparison adds 0 or 1. Each operand steps by its own nb[0], so the two may
            // differ in layout.
            count += *(const int32_t *) (a + i0 * src0->nb[0]) == *(const int32_t *) (b + i0 * src1->nb[0]);
        }
    }

    int64_t * partial = (int64_t *) params->wdata;
    // Every thread writes a different slot, so no lock is needed. The store happens even for an
    // empty row range, since thread 0 reads all slots from 1 to nth - 1. Thread 0 keeps its count
    // in the local variable.
    if (ith != 0) {
        partial[ith] = count;
    }
    // Thread 0 may read the slots only after all of them are written. The other threads must
    // therefore reach the barrier before they return.
    vorn_barrier(params->threadpool);
    if (ith != 0) {
        return;
    }
    for (int t = 1; t < nth; t++) {
        count += partial[t];
    }
    *(int64_t *) dst->data = count;
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// One partial count per task.
static size_t count_equal_work_size(const vorn_tensor * node, int n_tasks, int) {
    // The kernel requires an I64 node, so a slot is 8 bytes and 4 tasks need 32. Slot 0 is
    // included although unused, which lets a thread index by ith directly.
    return vorn_type_size(node->type) * (size_t) n_tasks;
}

// Kernels that return at once for ith != 0 are registered with one task; cumsum and count_equal
// divide their rows by ith and nth and leave that entry null.
VORN_CPU_OP(sum) = {vorn_compute_forward_sum, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(sum_rows) = {vorn_compute_forward_sum_rows, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(cumsum) = {vorn_compute_forward_cumsum, nullptr, nullptr, nullptr};
VORN_CPU_OP(mean) = {vorn_compute_forward_mean, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(argmax) = {vorn_compute_forward_argmax, vorn_cpu_one_task, nullptr, nullptr};
// The work size entry has to stay with this kernel, which writes its partial counts into wdata.
VORN_CPU_OP(count_equal) = {vorn_compute_forward_count_equal, nullptr, count_equal_work_size, nullptr};
