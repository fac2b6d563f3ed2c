// REPEAT tiles src0 over a larger dst, REPEAT_BACK sums the tiles back, and
// CONCAT joins two tensors along one dimension.

#include "common.h"

using namespace vorn::ops;

namespace {

// Tiles src0 over dst one row at a time, with the tile counters outside the source counters in
// each dimension. The integer divisions need every dst size to be a whole multiple of the src0
// size, which the caller asserts through vorn_can_repeat. T supplies only the element width: the
// bits are copied unread, so uint16_t serves F16, BF16 and I16 alike.
template <typename T>
void repeat_rows(const vorn_tensor * src0, vorn_tensor * dst) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;
    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne03; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne02; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne01; k1++) {
                            const char * x = (const char *) src0->data + k1 * src0->nb[1] + k2 * src0->nb[2] + k3 * src0->nb[3];
                            char * y = row_ptr(dst, i1 * ne01 + k1, i2 * ne02 + k2, i3 * ne03 + k3);
                            // Packed rows are assumed on both sides, as the caller's nb[0]
                            // assertions guarantee. With ne00 = 3 and a dst row of 6, nr0 is 2 and
                            // the same source row lands at elements 0 and 3.
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                memcpy(y + i0 * ne00 * sizeof(T), x, (size_t) ne00 * sizeof(T));
                            }
                        }
                    }
                }
            }
        }
    }
}

// Moves one unit of `size` bytes.
template <size_t size> inline void move_unit(char * y, const char * x) { memcpy(y, x, size); }

// Copies dst unit by unit, fetching each from src0 or src1. A unit is one element, or one whole
// block for block types. A nonzero template argument fixes the copy size at compile time; 0 means
// the size comes from runtime_unit.
template <size_t unit>
void concat_units(const vorn_compute_params * params, vorn_tensor * dst, size_t runtime_unit, int64_t units0_src0) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const int32_t dim = vorn_op_params_get<vorn_dim_params>(dst).dim;

    int64_t o[4] = {0, 0, 0, 0};
    // Where src1 starts inside dst; the other three offsets stay 0. Dimension 0 is counted in
    // units, not elements: 64 elements in blocks of 32 give an offset of 2, so dst unit 3 reads
    // unit 1 of src1.
    o[dim] = dim == 0 ? units0_src0 : src0->ne[dim];

    const int64_t blck = vorn_blck_size(dst->type);
    const int64_t units0 = dst->ne[0] / blck;
    const size_t usize = unit ? unit : runtime_unit;

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        // Threads interleave over dimension 2: with nth = 4, thread 1 takes planes 1, 5, 9 and so
        // on. No two threads write the same plane, and when ne[2] is 1 thread 0 does everything.
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                char * y = row_ptr(dst, i1, i2, i3);
                // Outside dimension 0 the source of a whole row is known at once.
                const bool row_in_src0 = i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                for (int64_t i0 = 0; i0 < units0; i0++) {
                    const char * x;
                    // Both tests are needed. When joining along dimension 0 the unit index
                    // decides; along another dimension the row test decides, since both sources
                    // then have equally long rows.
                    if (row_in_src0 && i0 < units0_src0) {
                        x = (const char *) src0->data + i0 * src0->nb[0] + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                    } else {
                        // Only the joined dimension has a nonzero offset to subtract. Joining
                        // along dimension 1 with 3 rows in src0, dst row 4 reads row 1 of src1.
                        x = (const char *) src1->data + (i0 - o[0]) * src1->nb[0] + (i1 - o[1]) * src1->nb[1] +
                            (i2 - o[2]) * src1->nb[2] + (i3 - o[3]) * src1->nb[3];
                    }
                    if constexpr (unit != 0) {
                        move_unit<unit>(y + i0 * dst->nb[0], x);
                    } else {
                        memcpy(y + i0 * dst->nb[0], x, usize);
                    }
                }
            }
        }
    }
}

} // namespace

extern "C" {

void vorn_compute_forward_repeat(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    size_t width;
    // Only the width matters to a copy, so types are grouped by size. Any other type stops here,
    // on every thread, before work starts.
    switch (src0->type) {
        case VORN_TYPE_F16:
        case VORN_TYPE_BF16:
        case VORN_TYPE_I16:
            width = 2;
            break;
        case VORN_TYPE_F32:
        case VORN_TYPE_I32:
            width = 4;
            break;
        default:
            VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    VORN_ASSERT(vorn_can_repeat(src0, dst));
    if (width == 2) {
        VORN_ASSERT_AS(dst->nb[0] == sizeof(vorn_fp16_t), "nb0 == sizeof(vorn_fp16_t)");
        VORN_ASSERT_AS(src0->nb[0] == sizeof(vorn_fp16_t), "nb00 == sizeof(vorn_fp16_t)");
        repeat_rows<uint16_t>(src0, dst);
    } else {
        VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
        VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
        repeat_rows<uint32_t>(src0, dst);
    }
}

// The reverse of repeat: every dst element receives the sum of the elements at its place in all
// tiles. With ne0 = 2, a src0 row of 1, 2, 3, 4 becomes 4, 6.
void vorn_compute_forward_repeat_back(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    // The arguments are swapped compared with repeat, because here src0 is the larger tensor and
    // dst is the tile.
    VORN_ASSERT(vorn_can_repeat(dst, src0));
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // The loops below accumulate with +=, so dst must start at zero. Without contiguity each row
    // is cleared separately, leaving bytes between rows untouched.
    if (vorn_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t) vorn_nelements(dst) * sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t k2 = 0; k2 < ne2; k2++) {
                for (int64_t k1 = 0; k1 < ne1; k1++) {
                    memset(row_ptr(dst, k1, k2, k3), 0, (size_t) ne0 * sizeof(float));
                }
            }
        }
    }

    const int64_t nr0 = src0->ne[0] / ne0, nr1 = src0->ne[1] / ne1, nr2 = src0->ne[2] / ne2, nr3 = src0->ne[3] / ne3;
    for (int64_t i3 = 0; i3 < nr3; i3++) {
        for (int64_t k3 = 0; k3 < ne3; k3++) {
            for (int64_t i2 = 0; i2 < nr2; i2++) {
                for (int64_t k2 = 0; k2 < ne2; k2++) {
                    for (int64_t i1 = 0; i1 < nr1; i1++) {
                        for (int64_t k1 = 0; k1 < ne1; k1++) {
                            const float * x = (const float *) ((const char *) src0->data + (i1 * ne1 + k1) * src0->nb[1] +
                                                               (i2 * ne2 + k2) * src0->nb[2] + (i3 * ne3 + k3) * src0->nb[3]);
                            // The dst row depends on the k counters alone, so every tile adds into
                            // the same rows. That is why one thread does all the work.
                            float * y = (float *) row_ptr(dst, k1, k2, k3);
                            for (int64_t i0 = 0; i0 < nr0; i0++) {
                                for (int64_t k0 = 0; k0 < ne0; k0++) {
                                    y[k0] += x[i0 * ne0 + k0];
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

void vorn_compute_forward_concat(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_type type = src0->type;

    // The join must fall on a block boundary, since a block is moved whole and cannot hold
    // elements of both sources.
    if (vorn_is_quantized(type)) {
        VORN_ASSERT(vorn_is_contiguous_rows(src0));
        VORN_ASSERT(vorn_is_contiguous_rows(src1));
        VORN_ASSERT(src0->ne[0] % vorn_blck_size(src0->type) == 0);
        VORN_ASSERT(src1->ne[0] % vorn_blck_size(src1->type) == 0);
    }

    // Each case below checks the range of dim before calling concat_units, which uses it to index
    // a four-element array.
    const int32_t dim = vorn_op_params_get<vorn_dim_params>(dst).dim;
    switch (type) {
        case VORN_TYPE_F16:
        case VORN_TYPE_I16:
        case VORN_TYPE_BF16:
            VORN_ASSERT(vorn_type_size(src0->type) == sizeof(vorn_fp16_t));
            VORN_ASSERT(dim >= 0 && dim < 4);
            concat_units<2>(params, dst, 2, src0->ne[0]);
            return;
        case VORN_TYPE_F32:
        case VORN_TYPE_I32:
            VORN_ASSERT(vorn_type_size(src0->type) == sizeof(float));
            VORN_ASSERT(dim >= 0 && dim < 4);
            concat_units<4>(params, dst, 4, src0->ne[0]);
            return;
        case VORN_TYPE_I8:
            VORN_ASSERT(vorn_type_size(src0->type) == sizeof(int8_t));
            VORN_ASSERT(dim >= 0 && dim < 4);
            concat_units<1>(params, dst, 1, src0->ne[0]);
            return;
        default:
            VORN_ASSERT(dim >= 0 && dim < 4);
            // Quantized types arrive here with their block size as the unit, and src0's row length
            // is converted from elements to blocks.
            concat_units<0>(params, dst, vorn_type_size(type), src0->ne[0] / vorn_blck_size(type));
            return;
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

VORN_CPU_OP(repeat) = {vorn_compute_forward_repeat, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(repeat_back) = {vorn_compute_forward_repeat_back, vorn_cpu_one_task, nullptr, nullptr};
// Concat divides its planes by ith and nth, so unlike the two records above it does not name
// vorn_cpu_one_task.
VORN_CPU_OP(concat) = {vorn_compute_forward_concat, nullptr, nullptr, nullptr, nullptr, VORN_SLICES_APART};
