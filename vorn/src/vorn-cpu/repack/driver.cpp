// The repacked matrix product on the CPU pool: activations quantised once per
// node into the scratch area (four rows at a time into interleaved group
// records, leftover rows singly), then weight-row chunks claimed dynamically
// by the threads, each running the layout's gemm and gemv kernels.

#include "driver.h"

#include <algorithm>
#include <string.h>

namespace vorn::cpu::repack {

namespace {

// Activation rows with packed elements and rows can be quantised in place;
// others are gathered first into a per-thread area behind the quants.
bool packed_rows(const vorn_tensor * src1) {
    // Rows must follow each other without a gap because quantize_mat reads row r of a group at x +
    // r * ne10. The plane stride is not tested, since a group stays inside one plane.
    return src1->nb[0] == sizeof(float) && src1->nb[1] == (size_t) src1->ne[0] * sizeof(float);
}

// Start of the gather areas, past the quants of the whole activation tensor. Sizing and
// computation both call this, so the two agree on the layout.
size_t gather_offset(const layout & L, const vorn_tensor * src1) {
    return VORN_PAD(vorn_row_size(L.act, vorn_nelements(src1)), 64);
}

// One thread's share: room for the four float rows of a group.
size_t gather_bytes(const vorn_tensor * src1) {
    return 4 * (size_t) src1->ne[0] * sizeof(float);
}

// Where a selected expert was named: i1 is the position within an ids row, i2 the ids row. At 8
// bytes it matches an int64_t, which driver_work_size counts on.
struct mmid_row_mapping {
    int32_t i1;
    int32_t i2;
};

// Both helpers expect a >= 0 and a positive divisor: ceil_div(10, 8) is 2, round_up(10, 8) is 16.
inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t round_up(int64_t a, int64_t m) { return (a + m - 1) / m * m; }

// Multiplies weight rows src0_start .. src0_end by activation rows counted across planes. The
// plane comes from src1_start alone, so the range must stay within one plane and start at a
// multiple of four, where a group record begins. src0_start must be a multiple of R.
void forward_mul_mat_one_chunk(const layout & L, vorn_compute_params * params, vorn_tensor * op, int64_t src0_start,
                               int64_t src0_end, int64_t src1_start, int64_t src1_end) {
    const vorn_tensor * src0 = op->src[0];
    const vorn_tensor * src1 = op->src[1];
    vorn_tensor * dst = op;
    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne1 = dst->ne[1];
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2];
    VORN_ASSERT_AS(ne03 == 1 && ne13 == 1, "ne03 == 1 && ne13 == 1");
    VORN_ASSERT_AS(ne12 % ne02 == 0, "ne12 % ne02 == 0");

    const size_t nbw1 = vorn_row_size(L.act, src1->ne[0]);
    const int64_t i11 = src1_start % ne1, i12 = src1_start / ne1;
    // A group of four occupies the slots of its four rows, so nbw1 per row addresses groups and
    // single rows alike.
    const char * src1_ptr = (const char *) params->wdata + nbw1 * (i11 + i12 * ne11);
    const int64_t nrows = src1_end - src1_start;
    VORN_ASSERT_AS(src1_ptr + nbw1 * nrows <= (const char *) params->wdata + params->wsize,
                   "src1_ptr + src1_col_stride * nrows <= (const char *) params->wdata + params->wsize");

    // Activation planes share weight planes in runs of ne12 / ne02: with 6 and 2, plane 4 uses
    // weight plane 1.
    const int64_t i02 = i12 / (ne12 / ne02);
    // R interleaved rows fill R row strides, so this lands on a group record only when src0_start
    // is a multiple of R.
    const char * src0_ptr = (const char *) src0->data + i02 * src0->nb[2] + src0_start * src0->nb[1];
    char * out = (char *) dst->data + i12 * nb2 + src0_start * sizeof(float);
    const int nc = (int) (src0_end - src0_start);
    // With 7 rows gemm takes the first 4 and gemv rows 4, 5 and 6. The split has to match
    // forward_mul_mat's quantising, because grouped and single rows are stored differently.
    if (nrows >= 4) {
        L.gemm((int) ne00, (float *) (out + i11 * nb1), nb1 / sizeof(float), src0_ptr, src1_ptr, (int) (nrows & ~3), nc);
    }
    for (int64_t i = nrows - nrows % 4; i < nrows; i++) {
        L.gemv((int) ne00, (float *) (out + (i11 + i) * nb1), (size_t) dst->ne[0], src0_ptr, src1_ptr + i * nbw1, 1, nc);
    }
}

// Runs in two phases around a barrier: the threads first quantise disjoint activation rows into
// the shared scratch area, then claim chunks of weight rows that read all of those quants.
void forward_mul_mat(const layout & L, vorn_compute_params * params, vorn_tensor * op) {
    const vorn_tensor * src0 = op->src[0];
    const vorn_tensor * src1 = op->src[1];
    vorn_tensor * dst = op;
    const int ith = params->ith, nth = params->nth;

    VORN_ASSERT_AS(dst->ne[0] == src0->ne[1], "ne0 == ne01");
    VORN_ASSERT_AS(dst->ne[1] == src1->ne[1], "ne1 == ne11");
    VORN_ASSERT_AS(dst->ne[2] == src1->ne[2], "ne2 == ne12");
    VORN_ASSERT_AS(dst->ne[3] == src1->ne[3], "ne3 == ne13");
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT_AS(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    VORN_ASSERT_AS(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    VORN_ASSERT_AS(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    VORN_ASSERT_AS(src0->ne[3] == 1, "ne03 == 1");
    VORN_ASSERT_AS(src1->ne[3] == 1, "ne13 == 1");
    VORN_ASSERT_AS(src1->type == VORN_TYPE_F32, "src1->type == VORN_TYPE_F32");
    VORN_ASSERT_AS(vorn_n_dims(src0) == 2, "vorn_n_dims(op->src[0]) == 2");

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t nbw1 = vorn_row_size(L.act, ne10);
    const vorn_from_float_t from_float = vorn_get_type_traits_cpu(L.act)->from_float;
    char * wdata = (char *) params->wdata;
    const int64_t ne11_4 = ne11 - ne11 % 4;

    // Quantise the activations: groups of four rows, then the leftover rows.
    const bool packed = packed_rows(src1);
    float * gather = nullptr;
    if (!packed) {
        // The areas are indexed by thread, so the scratch size must have been computed for at
        // least nth threads.
        const size_t off = gather_offset(L, src1) + (size_t) ith * gather_bytes(src1);
        VORN_ASSERT_AS(off + gather_bytes(src1) <= params->wsize, "activation gather area fits the scratch buffer");
        gather = (float *) (wdata + off);
    }
    // Row r of plane i12 as packed floats: in place, or gathered at `into`.
    auto row = [&](int64_t i12, int64_t i11, float * into) -> const float * {
        const char * p = (const char *) src1->data + i12 * src1->nb[2] + i11 * src1->nb[1];
        if (packed) {
            return (const float *) p;
        }
        // Elements are picked by byte stride, which lets transposed or otherwise strided
        // activations through.
        for (int64_t i = 0; i < ne10; i++) {
            into[i] = *(const float *) (p + i * src1->nb[0]);
        }
        return into;
    };
    for (int64_t i12 = 0; i12 < ne12; i12++) {
        // Groups are dealt out in turn: with 3 threads, thread 1 takes the groups at rows 4, 16,
        // 28 and so on. No two threads write the same slot, so no locking is needed.
        for (int64_t i11 = 4 * ith; i11 < ne11_4; i11 += 4 * nth) {
            const float * x = row(i12, i11, gather);
            if (!packed) {
                // The call above gathered row 0; the other three go right behind it, ne10 floats
                // apart, as quantize_mat expects.
                for (int r = 1; r < 4; r++) {
                    row(i12, i11 + r, gather + r * ne10);
                }
            }
            L.quantize_mat(x, wdata + (i12 * ne11 + i11) * nbw1, ne10);
        }
        // At most three rows remain per plane. With ne11 = 10, rows 8 and 9 go to threads 0 and 1
        // and further threads get none.
        for (int64_t i11 = ne11_4 + ith; i11 < ne11; i11 += nth) {
            from_float(row(i12, i11, gather), wdata + (i12 * ne11 + i11) * nbw1, ne10);
        }
    }

    // Weight-row chunks: about four per thread, never below one group.
    const int64_t nr0 = vorn_nrows(src0);
    const int64_t R = L.R;
    // Example with 96 rows, 4 threads and R = 8: chunk_size is 6, giving 16 chunks. As 6 rows are
    // less than a group, the count becomes 96 / 8 = 12 and dr0 ends up as 8.
    int64_t chunk_size = ceil_div(nr0, 4 * (int64_t) nth);
    int64_t nchunk0 = ceil_div(nr0, chunk_size);
    if (nchunk0 >= 1 && nr0 >= R && nr0 / nchunk0 < R) {
        nchunk0 = ceil_div(nr0, R);
    }
    int64_t dr0;
    // A lone thread has nobody to balance against, so it takes all rows in one chunk.
    if (nth == 1) {
        nchunk0 = 1;
        dr0 = nr0;
    } else {
        dr0 = ceil_div(nr0, nchunk0);
        // With fewer chunks than threads, or on NUMA machines, each thread gets one chunk,
        // provided that share is at least a group.
        if ((nchunk0 < nth || vorn_is_numa()) && ceil_div(nr0, nth) >= R) {
            nchunk0 = nth;
            dr0 = ceil_div(nr0, nth);
        }
    }
    // Chunk bounds are rounded to whole groups, so chunks beyond the number of groups would have
    // nothing to do.
    nchunk0 = std::min(nchunk0, ceil_div(nr0, R));

    // The counter starts at nth because items 0 .. nth - 1 are taken without it, through k = ith.
    // It has to be set before the barrier, ahead of the first claim.
    if (ith == 0) {
        vorn_threadpool_chunk_set(params->threadpool, nth);
    }
    // Chunks read rows quantised by other threads, so nobody may go on until all quants are
    // written.
    vorn_barrier(params->threadpool);

    const int64_t ne01 = src0->ne[1];
    const int64_t n_items = nchunk0 * ne12;
    int64_t k = ith;
    while (k < n_items) {
        // Items run through the chunks of one plane before the next: with 12 chunks, item 17 is
        // chunk 5 of plane 1.
        const int64_t i12 = k / nchunk0, c = k % nchunk0;
        // Both ends are rounded up alike, so one chunk's end is the next one's start. With dr0 =
        // 10 and R = 8 the chunks are 0 .. 16, 16 .. 24 and 24 .. 32; a chunk may also come out
        // empty.
        const int64_t start = round_up(c * dr0, R);
        const int64_t end = std::min(round_up(std::min(c * dr0 + dr0, nr0), R), ne01);
        if (start < end) {
            forward_mul_mat_one_chunk(L, params, op, start, end, i12 * ne11, i12 * ne11 + ne11);
        }
        k = vorn_threadpool_chunk_add(params->threadpool, 1);
    }
}

// Multiplies activation rows by the experts that ids selects for them. The rows of one expert are
// scattered, so activations are quantised singly and only gemv is used. Weight rows are split
// statically between the threads.
void forward_mul_mat_id(const layout & L, vorn_compute_params * params, vorn_tensor * op) {
    const vorn_tensor * src0 = op->src[0];
    const vorn_tensor * src1 = op->src[1];
    const vorn_tensor * ids = op->src[2];
    vorn_tensor * dst = op;
    const int ith = params->ith, nth = params->nth;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], n_as = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t nbw1 = vorn_row_size(L.act, ne10);
    const size_t nbw3 = nbw1 * ne11 * ne12;

    VORN_ASSERT_AS(src0->nb[0] == vorn_type_size(src0->type), "nb00 == vorn_type_size(src0->type)");
    VORN_ASSERT_AS(src1->nb[0] == vorn_type_size(src1->type), "nb10 == vorn_type_size(src1->type)");
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT_AS(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    VORN_ASSERT_AS(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    VORN_ASSERT_AS(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
    VORN_ASSERT_AS(src0->ne[3] == 1, "ne03 == 1");
    VORN_ASSERT_AS(src1->ne[3] == 1, "ne13 == 1");
    VORN_ASSERT_AS(dst->ne[3] == 1, "ne3 == 1");
    VORN_ASSERT_AS(src1->type == VORN_TYPE_F32, "src1->type == VORN_TYPE_F32");
    // The scratch area holds the quants, n_as counts, then ne12 mappings per expert. With 8
    // experts and ne12 = 10 the tables take 8 * 11 * 8 = 704 bytes.
    VORN_ASSERT_AS(params->wsize >= (VORN_PAD(nbw3, sizeof(int64_t)) + n_as * (ne12 + 1) * sizeof(mmid_row_mapping)),
                   "params->wsize >= (VORN_PAD(nbw3, sizeof(int64_t)) + n_as*(ne12 + 1)*sizeof(mmid_row_mapping))");

    char * wdata = (char *) params->wdata;
    const vorn_from_float_t from_float = vorn_get_type_traits_cpu(L.act)->from_float;
    for (int64_t i12 = 0; i12 < ne12; i12++) {
        for (int64_t i11 = ith; i11 < ne11; i11 += nth) {
            from_float((const float *) ((const char *) src1->data + i12 * src1->nb[2] + i11 * src1->nb[1]),
                       wdata + (i12 * ne11 + i11) * nbw1, ne10);
        }
    }

    // The padding aligns the counts, as the quants may end at any byte.
    int64_t * counts = (int64_t *) (wdata + VORN_PAD(nbw3, sizeof(int64_t)));
    mmid_row_mapping * map = (mmid_row_mapping *) (counts + n_as);
    // One thread builds the table, since the slot order depends on the running counts. Others may
    // still be quantising, which touches a separate region.
    if (ith == 0) {
        memset(counts, 0, n_as * sizeof(int64_t));
        for (int32_t iid1 = 0; iid1 < (int32_t) ids->ne[1]; iid1++) {
            for (int32_t id = 0; id < (int32_t) ids->ne[0]; id++) {
                const int32_t i02 = *(const int32_t *) ((const char *) ids->data + iid1 * ids->nb[1] + id * ids->nb[0]);
                VORN_ASSERT_AS(i02 >= 0 && i02 < n_as, "i02 >= 0 && i02 < n_as");
                // An expert named twice in one ids row would spill into the next expert's slots.
                VORN_ASSERT_AS(counts[i02] < ne12, "count[i02] < ne12");
                map[i02 * ne12 + counts[i02]] = {id, iid1};
                counts[i02]++;
            }
        }
    }
    // Past this point the quants, counts and mappings are read by all threads and no longer
    // written.
    vorn_barrier(params->threadpool);

    const int64_t R = L.R;
    // Neighbouring threads round the same boundary, so their ranges meet: 40 rows, 3 threads and R
    // = 8 give 0 .. 16, 16 .. 32 and 32 .. 40.
    const int64_t start = round_up(ne01 * ith / nth, R);
    const int64_t end = std::min(round_up(ne01 * (ith + 1) / nth, R), ne01);
    // Rounding can leave a thread without rows. It may leave here because no barrier follows.
    if (start >= end) {
        return;
    }
    for (int64_t a = 0; a < n_as; a++) {
        for (int64_t j = 0; j < counts[a]; j++) {
            const mmid_row_mapping e = map[a * ne12 + j];
            // start is added after the cast and so counts floats: threads fill separate stretches
            // of the same output row.
            float * s = (float *) ((char *) dst->data + e.i1 * dst->nb[1] + e.i2 * dst->nb[2]) + start;
            const char * vx = (const char *) src0->data + a * src0->nb[2] + start * src0->nb[1];
            // The modulo lets several ids positions share activation rows: with ne11 = 1, each
            // position of an ids row uses the single row of its plane.
            const char * vy = wdata + ((e.i1 % ne11) + e.i2 * ne11) * nbw1;
            L.gemv((int) ne00, s, (size_t) ne01, vx, vy, 1, (int) (end - start));
        }
    }
}

} // namespace

bool driver_work_size(const layout & L, int n_threads, const vorn_tensor * op, size_t & size) {
    const vorn_tensor * src1 = op->src[1];
    if (op->op == VORN_OP_MUL_MAT) {
        size = vorn_row_size(L.act, vorn_nelements(src1));
        if (!packed_rows(src1)) {
            // A thread count of zero or less still reserves one gather area.
            size = gather_offset(L, src1) + (size_t) (n_threads > 0 ? n_threads : 1) * gather_bytes(src1);
        }
        return true;
    }
    if (op->op == VORN_OP_MUL_MAT_ID) {
        const int64_t n_as = op->src[0]->ne[2];
        // One int64_t per expert for its count and ne12 more for its mappings, which have the same
        // size. This has to cover the scratch assertion in forward_mul_mat_id.
        size = VORN_PAD(vorn_row_size(L.act, vorn_nelements(src1)), sizeof(int64_t)) +
               (size_t) n_as * (src1->ne[2] + 1) * sizeof(int64_t);
        return true;
    }
    return false;
}

// Both products wait at a pool barrier, so all threads must make this call for the same node; one
// that stayed out would leave the others waiting.
bool driver_compute_forward(const layout & L, vorn_compute_params * params, vorn_tensor * op) {
    if (op->op == VORN_OP_MUL_MAT) {
        forward_mul_mat(L, params, op);
        return true;
    }
    if (op->op == VORN_OP_MUL_MAT_ID) {
        forward_mul_mat_id(L, params, op);
        return true;
    }
    return false;
}

} // namespace vorn::cpu::repack
