// Encoders and pipeline getters of the reductions and sorting: the
// whole-tensor sum, row sums and means, running sums, argmax, argsort and
// top-k, count-equal, and the two optimiser steps. Running sums and sorting
// keep their scratch behind the destination (the buffer type allocates it).

#include "op-table.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// The largest power of two within the pipeline's limit (at least 1).
int pow2_floor(int n) {
    // Starts at 1, so a limit of 0 or less still gives 1. A limit of 1000 gives 512, and 1024
    // stays 1024.
    int p = 1;
    while (2 * p <= n) p *= 2;
    return p;
}

// The smallest power of two reaching n, within the largest one the pipeline allows.
int block_threads(int64_t n, int max) {
    // Both bounds are powers of two, so the result is one as well. With a limit of 1000 the cap is
    // 512: 100 elements get 128 threads, 5000 get 512. Any n above the cap leaves several blocks
    // to the caller.
    const int cap = pow2_floor(std::max(1, max));
    int nth = 1;
    while (nth < n && nth < cap) nth *= 2;
    return nth;
}

} // namespace

namespace {

// Dependent dispatches: the later one reads what the earlier one wrote.
void barrier(vorn_metal_op_t op) {
    // The two calls belong together: the barrier orders everything encoded so far before what
    // follows, so the ranges recorded for the earlier dispatches need no longer be held against
    // later ones.
    vorn_metal_encoder_memory_barrier(op->enc);
    vorn_mem_ranges_reset(op->mem_ranges);
}

// Gives the tensor's own buffer, moved on by offset bytes. The space there exists because the op's
// alloc_size record asked for it, so an encoder using this must keep its offset and that size in
// step. An id without a Metal buffer is returned unmoved.
vorn_metal_buffer_id scratch_of(const vorn_tensor * dst, size_t offset) {
    vorn_metal_buffer_id id = vorn_metal_tensor_id(dst);
    if (id.metal) id.offs += offset;
    return id;
}

const char * order_name(const vorn_tensor * op, int32_t order) {
    switch (order) {
        case VORN_SORT_ORDER_ASC: return "asc";
        case VORN_SORT_ORDER_DESC: return "desc";
        default:
            (void) op;
            // argsort_supported turns down other orders, so a node that passed the check does not
            // get here.
            VORN_ABORT("fatal error");
    }
}

} // namespace

// ---------------------------------------------------------------- getters

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_sum(vorn_metal_library_t lib, const vorn_tensor * op) {
    char base[128];
    snprintf(base, sizeof base, "kernel_op_sum_%s", vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

// code: OP_SUM_ROWS_NUM_SUM_ROWS or OP_SUM_ROWS_NUM_MEAN
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_sum_rows(vorn_metal_library_t lib, const vorn_tensor * op,
                                                                           int16_t code) {
    const vorn_tensor * s0 = op->src[0];
    // Four-wide loads need 16-byte aligned rows: a view with another row
    // stride takes the scalar kernel.
    const bool c4 = s0->ne[0] % 4 == 0 && s0->nb[1] % 16 == 0 && s0->nb[2] % 16 == 0 && s0->nb[3] % 16 == 0 &&
                    reinterpret_cast<uintptr_t>(s0->data) % 16 == 0;
    char base[128];
    snprintf(base, sizeof base, "kernel_sum_rows_%s_%s%s", vorn_type_name(s0->type), vorn_type_name(op->type), c4 ? "_4" : "");
    // Sum and mean share one kernel name; the code passed in becomes a function constant and
    // selects between them.
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {vorn_metal_constant_int16("op", FC_SUM_ROWS + 0, code)});
    res.smem = c4 ? 512 : 128;
    res.c4 = c4;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_cumsum_blk(vorn_metal_library_t lib, const vorn_tensor * op) {
    // This pipeline serves two passes of encode_cumsum: the running sums inside each block, and
    // then the running sums over the block totals.
    VORN_ASSERT(op->op == VORN_OP_CUMSUM);
    char base[128];
    snprintf(base, sizeof base, "kernel_cumsum_blk_%s", vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_cumsum_add(vorn_metal_library_t lib, const vorn_tensor * op) {
    // The last pass of encode_cumsum, which adds to each block the total of the blocks before it.
    // It is dispatched when a row needs more than one block.
    VORN_ASSERT(op->op == VORN_OP_CUMSUM);
    char base[128];
    snprintf(base, sizeof base, "kernel_cumsum_add_%s", vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_argmax(vorn_metal_library_t lib, const vorn_tensor * op) {
    // argmax_supported tests the same conditions first; the assertions guard the getter against a
    // node that skipped that check.
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_is_contiguous_1(op->src[0]));
    VORN_ASSERT(op->src[0]->nb[0] == vorn_type_size(op->src[0]->type));
    char base[128];
    snprintf(base, sizeof base, "kernel_argmax_%s", vorn_type_name(op->src[0]->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    res.smem = 256;
    return res;
}

static vorn_metal_pipeline_with_params argsort_pipeline(vorn_metal_library_t lib, const vorn_tensor * op, const char * kind,
                                                        const char * order) {
    // The block sort and the merge must agree on the types and the direction, so all four sorting
    // getters build their names here and differ in kind and order alone.
    char base[128];
    snprintf(base, sizeof base, "kernel_%s_%s_%s_%s", kind, vorn_type_name(op->src[0]->type), vorn_type_name(op->type), order);
    return vorn_metal_library_kernel(lib, base);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_argsort(vorn_metal_library_t lib, const vorn_tensor * op) {
    return argsort_pipeline(lib, op, "argsort", order_name(op, vorn_op_params_get<vorn_argsort_params>(op).order));
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_argsort_merge(vorn_metal_library_t lib, const vorn_tensor * op) {
    return argsort_pipeline(lib, op, "argsort_merge", order_name(op, vorn_op_params_get<vorn_argsort_params>(op).order));
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_top_k(vorn_metal_library_t lib, const vorn_tensor * op) {
    // The order is fixed to descending, because the block pass keeps the leading entries of each
    // block and those must be the largest.
    return argsort_pipeline(lib, op, "argsort", "desc");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_top_k_merge(vorn_metal_library_t lib, const vorn_tensor * op) {
    return argsort_pipeline(lib, op, "argsort_merge", "desc");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_count_equal(vorn_metal_library_t lib, const vorn_tensor * op) {
    const int64_t n = op->src[0]->ne[0];
    // The row length in units of 32, rounded up to a power of two and capped at 32: a row of 100
    // gives 4, one of 5000 gives 32. The value is compiled into the kernel and also returned,
    // since encode_count_equal must dispatch exactly 32 * nsg threads.
    const int16_t nsg = n <= 32 ? 1 : n <= 64 ? 2 : n <= 128 ? 4 : n <= 256 ? 8 : n <= 512 ? 16 : 32;
    char base[128];
    snprintf(base, sizeof base, "kernel_count_equal_%s", vorn_type_name(op->src[0]->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {vorn_metal_constant_int16("nsg", FC_COUNT_EQUAL + 0, nsg)});
    res.nsg = nsg;
    res.smem = 128;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_memset(vorn_metal_library_t lib, const vorn_tensor * op) {
    // Used by encode_count_equal to clear its 64-bit counter before the rows add to it.
    VORN_ASSERT(op->type == VORN_TYPE_I64);
    return vorn_metal_library_kernel(lib, "kernel_memset_i64");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_opt_step_adamw(vorn_metal_library_t lib, const vorn_tensor * op) {
    char base[128];
    snprintf(base, sizeof base, "kernel_opt_step_adamw_%s", vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_opt_step_sgd(vorn_metal_library_t lib, const vorn_tensor * op) {
    char base[128];
    snprintf(base, sizeof base, "kernel_opt_step_sgd_%s", vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

// ---------------------------------------------------------------- encoders

static int encode_sum(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    vorn_metal_kargs_sum args = {};
    args.np = static_cast<uint64_t>(vorn_nelements(s0));

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_sum(op->lib, node);
    const int max = vorn_metal_threads_max(p);
    // A single threadgroup sums the whole tensor, so more threads than elements would have nothing
    // to read. For 100 elements and a limit of 1024 the loop reaches 128 and the clamp gives 100.
    int nth = 32;
    while (static_cast<uint64_t>(nth) < args.np && nth < max) nth *= 2;
    nth = std::min<int64_t>(std::min(nth, max), static_cast<int64_t>(args.np));
    // No elements: one thread writes the sum 0.
    nth = std::max(nth, 1);

    vorn_metal_encoder_bind(op->enc, p, args, {s0, node});
    // One 4-byte slot for each started set of 32 threads: 100 threads need (100 + 31) / 32 = 4
    // slots, or 16 bytes.
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, (nth + 31) / 32 * 4, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, 1, 1, 1, nth, 1, 1);
    return 1;
}

// Row sums (code OP_SUM_ROWS_NUM_SUM_ROWS) or means (OP_SUM_ROWS_NUM_MEAN).
static int encode_sum_rows(vorn_metal_op_t op, int idx, int16_t code) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    VORN_ASSERT(vorn_is_contiguous_rows(op->node(idx)->src[0]));

    vorn_metal_kargs_sum_rows args = {};
    args.src0 = vorn_metal_shape64_of(s0);
    args.dst = vorn_metal_shape64_of(node);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_sum_rows(op->lib, node, code);
    if (p.c4) {
        args.src0.ne[0] /= 4;
        args.dst.ne[0] /= 4;
    }
    const int max = vorn_metal_threads_max(p);
    // The row length compared here is already in 4-vectors for the four-wide kernel, so a row of
    // 400 values counts as 100. The clamp keeps the thread count within both the limit and the
    // row, and at least 1.
    int64_t nth = 32;
    while (nth < args.src0.ne[0] && nth < max) nth *= 2;
    nth = std::max<int64_t>(1, std::min<int64_t>(std::min<int64_t>(max, nth), args.src0.ne[0]));

    vorn_metal_encoder_bind(op->enc, p, args, {s0, node});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], (int) nth, 1, 1);
    return 1;
}

static int encode_cumsum(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    VORN_ASSERT(vorn_is_contiguous_rows(op->node(idx)->src[0]));

    const vorn_metal_pipeline_with_params pb = vorn_metal_library_get_pipeline_cumsum_blk(op->lib, node);
    const vorn_metal_pipeline_with_params pa = vorn_metal_library_get_pipeline_cumsum_add(op->lib, node);
    // A row is cut into nb blocks of nth elements, the last one possibly shorter. With 5000 values
    // and a limit of 1024, nth is 1024 and nb is 6023 / 1024 = 5. The assertion keeps nb within
    // nth, so that one threadgroup can later sum all block totals of a row.
    const int64_t ne00 = s0->ne[0];
    const int nth = block_threads(ne00, vorn_metal_threads_max(pb));
    const int64_t nb = (ne00 + nth - 1) / nth;
    VORN_ASSERT(ne00 <= (int64_t) nth * nth);

    vorn_metal_kargs_cumsum_blk args = {};
    args.src0 = vorn_metal_shape64_of(s0);
    // Describes the scratch as a packed float tensor with one total per block and the row layout
    // of the source.
    args.tmp.ne[0] = nb;
    args.tmp.ne[1] = s0->ne[1];
    args.tmp.ne[2] = s0->ne[2];
    args.tmp.ne[3] = s0->ne[3];
    args.tmp.nb[0] = sizeof(float);
    args.tmp.nb[1] = sizeof(float) * nb;
    args.tmp.nb[2] = sizeof(float) * nb * s0->ne[1];
    args.tmp.nb[3] = sizeof(float) * nb * s0->ne[1] * s0->ne[2];
    // A row that fits one block is finished after the first pass and needs no totals.
    args.outb = nb > 1;

    const vorn_metal_buffer_id id_src = vorn_metal_tensor_id(s0);
    const vorn_metal_buffer_id id_dst = vorn_metal_tensor_id(node);
    // The totals start right behind the result. There are at most as many blocks as elements, so
    // they fit into the second half that twice_the_result allocates.
    const vorn_metal_buffer_id id_tmp = scratch_of(node, vorn_nbytes(node));

    // First pass, one threadgroup per block: running sums within the block go to the result and
    // the block's total to the scratch. With blocks of 4, the row 1 2 3 4 5 6 gives 1 3 6 10 and 5
    // 11, with totals 10 and 11.
    vorn_metal_encoder_bind(op->enc, pb, args, {id_src, id_tmp, id_dst});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, 128, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (nb * s0->ne[1]), (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);

    if (nb > 1) {
        barrier(op);
        // the block totals become their running sums, in place
        vorn_metal_kargs_cumsum_blk t = args;
        // The scratch now plays the source, with nb values per row. In the example the totals 10
        // and 11 become 10 and 21. Writing further totals is switched off, as this pass has one
        // block per row.
        t.src0.ne[0] = nb;
        t.src0.nb[0] = args.tmp.nb[0];
        t.src0.nb[1] = args.tmp.nb[1];
        t.src0.nb[2] = args.tmp.nb[2];
        t.src0.nb[3] = args.tmp.nb[3];
        t.outb = false;
        const int ntt = block_threads(nb, vorn_metal_threads_max(pb));
        vorn_metal_encoder_bind(op->enc, pb, t, {id_tmp, id_tmp, id_tmp});
        vorn_metal_encoder_set_threadgroup_memory_size(op->enc, 128, 0);
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], ntt, 1, 1);

        barrier(op);
        vorn_metal_kargs_cumsum_add a = {};
        // Takes the leading bytes of the block arguments, so the fields of
        // vorn_metal_kargs_cumsum_add must match the start of vorn_metal_kargs_cumsum_blk; change
        // the two structs together. The copy comes from args and not t, because this pass needs
        // the shape of the full rows again.
        memcpy(&a, &args, sizeof a);
        vorn_metal_encoder_bind(op->enc, pa, a, {id_tmp, id_dst});
        // Uses the nth of the first pass, so the threadgroups cover the same blocks. In the
        // example the second block gets 10 added and turns from 5 11 into 15 21.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (nb * s0->ne[1]), (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);
    }
    return 1;
}

static int encode_argmax(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_metal_kargs_argmax args = {vorn_metal_shape64_of(s0)};

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_argmax(op->lib, node);
    const int64_t nrows = vorn_nrows(s0);
    // Widens a row's threadgroup while the rows are long and few: 2 rows of 1000 values stop at
    // 128 threads, since 2 * 128 reaches 256. The pipeline limit is applied afterwards.
    int nth = 32;
    while (nth < args.src0.ne[0] && nrows * nth < 256) nth *= 2;
    nth = std::min(nth, vorn_metal_threads_max(p));

    vorn_metal_encoder_bind(op->enc, p, args, {s0, node});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) nrows, 1, 1, nth, 1, 1);
    return 1;
}

namespace {

// The block pass and merge passes shared by ARGSORT and TOP_K. k: the
// entries kept per row (ne00 for a full sort).
void encode_sort(vorn_metal_op_t op, vorn_tensor * node, int64_t k, bool is_top_k, vorn_metal_pipeline_with_params pb,
                 vorn_metal_pipeline_with_params pm, size_t scratch_offset) {
    const vorn_tensor * s0 = node->src[0];
    const int64_t ne00 = s0->ne[0];
    // A row is sorted in npr blocks of nth elements, each keeping its first top_k indices as a run
    // for the merge passes.
    const int nth = block_threads(ne00, vorn_metal_threads_max(pb));
    const int64_t npr = (ne00 + nth - 1) / nth;
    const int64_t top_k = std::min<int64_t>(nth, k);
    // Counts the entries that all runs of a row hold together; the last block may have fewer
    // elements than top_k. For 2500 values in blocks of 1024, a full sort has 2 * 1024 + 452 =
    // 2500 candidates, while k = 40 leaves 3 * 40 = 120.
    const int64_t ncand = npr > 1 ? std::min<int64_t>(top_k, ne00 - (int64_t) nth * (npr - 1)) + top_k * (npr - 1) : top_k;
    // The passes alternate between the destination and the scratch: the
    // block pass starts where the last merge pass ends in the destination.
    int passes = 0;
    // Must step exactly like the merge loop below, or the result ends in the wrong buffer. The
    // full sort of 2500 has runs of 1024 and then 2048, so 2 passes.
    for (int64_t len = top_k; len < ncand; len *= 2) ++passes;

    const vorn_metal_buffer_id id_src = vorn_metal_tensor_id(s0);
    const vorn_metal_buffer_id id_dst = vorn_metal_tensor_id(node);
    const vorn_metal_buffer_id id_tmp = scratch_of(node, scratch_offset);
    // With an even number of passes the block pass writes to the destination, with an odd number
    // to the scratch. For 2 passes the data goes destination, scratch, destination.
    vorn_metal_buffer_id cur = passes % 2 ? id_tmp : id_dst;
    vorn_metal_buffer_id nxt = passes % 2 ? id_dst : id_tmp;

    vorn_metal_kargs_argsort args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    args.ncand = (int32_t) ncand;
    args.top_k = (int32_t) top_k;

    vorn_metal_encoder_bind(op->enc, pb, args, {id_src, cur});
    // Four bytes of threadgroup memory per thread, one 32-bit index for each element of the block.
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, (size_t) nth * 4, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (npr * s0->ne[1]), (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);

    for (int64_t len = top_k; len < ncand; len *= 2) {
        // Each merge reads the runs that the dispatch before it wrote, so it cannot run alongside
        // it.
        barrier(op);
        // Each threadgroup column merges two neighbouring runs of len entries, and the count is
        // rounded up so that a run without a partner is carried along too. With 2500 candidates,
        // len 1024 gives 2 merges per row and len 2048 gives 1, which marks the last pass.
        const int64_t ngroups = (ncand + 2 * len - 1) / (2 * len);
        vorn_metal_kargs_argsort_merge m = {};
        m.src0 = vorn_metal_shape64_of(s0);
        m.ncand = (int32_t) ncand;
        // The last pass writes k entries per row at the destination's row
        // length; earlier ones keep every candidate.
        m.top_k = (int32_t) (ngroups == 1 ? k : ncand);
        m.len = (int32_t) len;
        // A top-k merge uses no more threads than a run has entries, since runs can be very short
        // there; a full sort takes up to 512 within the pipeline's limit.
        const int nthm = (int) std::min<int64_t>(std::min(512, vorn_metal_threads_max(pm)), is_top_k ? len : 512);

        vorn_metal_encoder_bind(op->enc, pm, m, {id_src, cur, nxt});
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (ngroups * s0->ne[1]), (int) s0->ne[2], (int) s0->ne[3],
                                                 std::max(1, nthm), 1, 1);
        // The output of this pass is the input of the next; after the last swap cur is the
        // destination.
        std::swap(cur, nxt);
    }
}

} // namespace

static int encode_argsort(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    VORN_ASSERT(vorn_is_contiguous_rows(op->node(idx)->src[0]));
    // Keeps every index of the row, so each pass writes exactly as much as the result holds and
    // the scratch can begin right after it.
    encode_sort(op, node, node->src[0]->ne[0], false, vorn_metal_library_get_pipeline_argsort(op->lib, node),
                vorn_metal_library_get_pipeline_argsort_merge(op->lib, node), vorn_nbytes(node));
    return 1;
}

static int encode_top_k(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    VORN_ASSERT(vorn_is_contiguous_rows(op->node(idx)->src[0]));
    // The scratch begins after 4 bytes for each source element, not after the result: intermediate
    // passes may write many more than k entries per row into the destination's buffer. For a 1000
    // by 2 source and k = 10 the result takes 80 bytes, but the scratch starts at 8000.
    encode_sort(op, node, node->ne[0], true, vorn_metal_library_get_pipeline_top_k(op->lib, node),
                vorn_metal_library_get_pipeline_top_k_merge(op->lib, node), 4 * (size_t) vorn_nelements(node->src[0]));
    return 1;
}

static int encode_count_equal(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(op->node(idx)->src[0]->type == op->node(idx)->src[1]->type);
    VORN_ASSERT(op->node(idx)->src[0]->type == VORN_TYPE_I32);
    VORN_ASSERT(op->node(idx)->type == VORN_TYPE_I64);
    VORN_ASSERT(vorn_nelements(op->node(idx)->src[0]) < (1LL << 31));

    const vorn_metal_buffer_id id_dst = vorn_metal_tensor_id(node);
    // The row threadgroups add to one shared counter, so it has to be zero before the first of
    // them runs; the barrier after this dispatch guarantees that order.
    vorn_metal_kargs_memset ms = {0};
    vorn_metal_encoder_set_pipeline(op->enc, vorn_metal_library_get_pipeline_memset(op->lib, node));
    vorn_metal_encoder_set_bytes(op->enc, &ms, sizeof ms, 0);
    vorn_metal_encoder_set_buffer(op->enc, id_dst, 1);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, 1, 1, 1, 1, 1, 1);
    barrier(op);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_count_equal(op->lib, node);
    // The thread count is tied to the nsg compiled into the kernel, so it cannot be lowered to the
    // pipeline's limit as other encoders do; the assertion checks the limit instead.
    const int nth = 32 * p.nsg;
    VORN_ASSERT(!p.pipeline || nth <= vorn_metal_pipeline_max_theads_per_threadgroup(p.pipeline));
    vorn_metal_kargs_count_equal args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    // The strides are enough for the second tensor, because count_equal_supported requires both to
    // have the same shape.
    args.src1 = vorn_metal_strides_of(s1);
    vorn_metal_encoder_bind(op->enc, p, args, {vorn_metal_tensor_id(s0), vorn_metal_tensor_id(s1), id_dst});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);
    return 1;
}

static int encode_opt_step_adamw(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_opt_step_adamw args = {};
    args.np = vorn_nelements(node->src[0]);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_opt_step_adamw(op->lib, node);
    // Element-wise work is split evenly into threadgroups of nth; the lower bound of 1 also keeps
    // the division in the dispatch valid for an empty tensor.
    const int nth = (int) std::max<int64_t>(1, std::min<int64_t>(args.np, vorn_metal_threads_max(p)));
    vorn_metal_encoder_set_pipeline(op->enc, p);
    vorn_metal_encoder_set_bytes(op->enc, &args, sizeof args, 0);
    // Slot 0 holds the arguments, slots 1 to 5 the four parameter-shaped tensors and the
    // hyperparameters. The node itself is not bound, so the step writes through its sources.
    for (int i = 0; i < 5; ++i) vorn_metal_encoder_set_buffer(op->enc, vorn_metal_tensor_id(node->src[i]), i + 1);
    // The group count is rounded up to cover the tail: 5000 elements at 1024 threads give 6023 /
    // 1024 = 5 groups.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) ((args.np + nth - 1) / nth), 1, 1, nth, 1, 1);
    return 1;
}

static int encode_opt_step_sgd(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_opt_step_sgd args = {};
    args.np = vorn_nelements(node->src[0]);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_opt_step_sgd(op->lib, node);
    const int nth = (int) std::max<int64_t>(1, std::min<int64_t>(args.np, vorn_metal_threads_max(p)));
    vorn_metal_encoder_set_pipeline(op->enc, p);
    vorn_metal_encoder_set_bytes(op->enc, &args, sizeof args, 0);
    // Two parameter-shaped tensors and the hyperparameters, in the same slot order as the AdamW
    // step.
    for (int i = 0; i < 3; ++i) vorn_metal_encoder_set_buffer(op->enc, vorn_metal_tensor_id(node->src[i]), i + 1);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) ((args.np + nth - 1) / nth), 1, 1, nth, 1, 1);
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

int encode_row_sums(vorn_metal_op_t op, int idx) { return encode_sum_rows(op, idx, OP_SUM_ROWS_NUM_SUM_ROWS); }
int encode_mean(vorn_metal_op_t op, int idx) { return encode_sum_rows(op, idx, OP_SUM_ROWS_NUM_MEAN); }

// the source read as one packed F32 array
bool sum_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // The kernel is told the element count and no strides, so a source with gaps between its rows
    // would be summed wrongly.
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous(s0);
}

bool sum_rows_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // Rows must be packed inside but may lie apart, as the strides are passed on; the getter then
    // decides whether their alignment permits four-wide loads.
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
           vorn_is_contiguous_rows(s0) && vorn_metal_fits_i32(s0);
}

// The thread limit of the pipeline the getter gives for the node (the
// device's library compiles it once); the executor's limit without a library.
int pipeline_limit(vorn_metal_device_t dev,
                   vorn_metal_pipeline_with_params (*getter)(vorn_metal_library_t, const vorn_tensor *), const vorn_tensor * op) {
    // The value must not exceed what the encoder later finds for the same pipeline, or a row
    // accepted here could fail the assertion in encode_cumsum.
    if (!dev->library) return 1024;
    const vorn_metal_pipeline_with_params p = getter(dev->library, op);
    return vorn_metal_threads_max(p, 1024);
}

// blocks of at most the pipeline's power-of-two thread count, and at most
// that many blocks; the result written packed
bool cumsum_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // The result has to be contiguous because the scratch offset is taken from its byte size.
    if (!dev->props.has_simdgroup_reduction || s0->type != VORN_TYPE_F32 || op->type != VORN_TYPE_F32 ||
        !vorn_is_contiguous_rows(s0) || !vorn_is_contiguous(op) || !vorn_metal_fits_i32(s0)) {
        return false;
    }
    // Rounds the limit the same way block_threads does. A limit of 832 gives 512 threads and rows
    // of up to 262144 values; 1024 allows 1048576.
    const int64_t nth = pow2_floor(pipeline_limit(dev, vorn_metal_library_get_pipeline_cumsum_blk, op));
    return s0->ne[0] <= nth * nth;
}

// one row of a matrix per threadgroup, elements packed
bool argmax_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // The encoder dispatches the rows along one dimension and the result is a packed list of
    // indices, so higher dimensions are turned down here.
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_I32 &&
           vorn_is_contiguous_1(s0) && s0->nb[0] == sizeof(float) && s0->ne[2] == 1 && s0->ne[3] == 1 && vorn_is_contiguous(op) &&
           vorn_metal_fits_i32(s0);
}

// F32 instances; rows of indices written packed
bool top_k_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_I32 && vorn_is_contiguous_rows(s0) && vorn_is_contiguous(op) &&
           vorn_metal_fits_i32(s0);
}

bool argsort_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // The order is tested here because order_name aborts on an unknown one; everything else
    // follows the top-k rules, as both run through encode_sort.
    const int32_t order = vorn_op_params_get<vorn_argsort_params>(op).order;
    return (order == VORN_SORT_ORDER_ASC || order == VORN_SORT_ORDER_DESC) && top_k_supported(dev, op);
}

// the count added in 32 bits
bool count_equal_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_I32 && s1->type == VORN_TYPE_I32 &&
           op->type == VORN_TYPE_I64 && vorn_are_same_shape(s0, s1) && vorn_nelements(s0) < (int64_t(1) << 31);
}

// element by element over packed F32 tensors: n_state of them shaped like
// the parameters, then the hyperparameters (n_hp values)
bool opt_step_supported(vorn_metal_device_t dev, const vorn_tensor * op, int n_state, int64_t n_hp) {
    const vorn_tensor * s0 = op->src[0];
    // The hyperparameters sit directly behind the state tensors, so n_state is also their source
    // index.
    const vorn_tensor * hp = op->src[n_state];
    if (!dev->props.has_simdgroup_reduction || !hp || hp->type != VORN_TYPE_F32 || !vorn_is_contiguous(hp) ||
        vorn_nelements(hp) != n_hp || !vorn_metal_fits_i32(s0)) {
        return false;
    }
    for (int i = 0; i < n_state; ++i) {
        const vorn_tensor * t = op->src[i];
        if (!t || t->type != VORN_TYPE_F32 || !vorn_is_contiguous(t) || !vorn_are_same_shape(t, s0)) return false;
    }
    return true;
}

// The counts here belong to the encoder's binding loop: 4 tensors and 1 hyperparameter tensor make
// its 5 buffers. Adding a source means changing both places.
bool opt_step_adamw_supported(vorn_metal_device_t dev, const vorn_tensor * op) { return opt_step_supported(dev, op, 4, 7); }
bool opt_step_sgd_supported(vorn_metal_device_t dev, const vorn_tensor * op) { return opt_step_supported(dev, op, 2, 2); }

// running sums and sorts keep their block totals or sort runs behind the
// result; top-k its runs of the whole source's indices
size_t twice_the_result(const vorn_tensor * op) { return 2 * vorn_nbytes(op); }
// Two areas of one 4-byte index per source element, between which the passes alternate. The second
// area starts at the offset encode_top_k passes, so the two expressions have to change together.
size_t top_k_alloc_size(const vorn_tensor * op) { return 8 * static_cast<size_t>(vorn_nelements(op->src[0])); }

} // namespace

VORN_METAL_OP(sum)            = {.supports = sum_supported, .encode = encode_sum};
VORN_METAL_OP(sum_rows)       = {.supports = sum_rows_supported, .encode = encode_row_sums, .movable = true};
VORN_METAL_OP(mean)           = {.supports = sum_rows_supported, .encode = encode_mean};
// The encoders of this op and of the two sorts write behind the node's own bytes, so their records
// must keep an alloc_size; without it the scratch would overlap whatever lies next in the buffer.
VORN_METAL_OP(cumsum)         = {.supports = cumsum_supported, .encode = encode_cumsum, .alloc_size = twice_the_result};
VORN_METAL_OP(argmax)         = {.supports = argmax_supported, .encode = encode_argmax};
VORN_METAL_OP(argsort)        = {.supports = argsort_supported, .encode = encode_argsort, .alloc_size = twice_the_result};
VORN_METAL_OP(top_k)          = {.supports = top_k_supported, .encode = encode_top_k, .alloc_size = top_k_alloc_size};
VORN_METAL_OP(count_equal)    = {.supports = count_equal_supported, .encode = encode_count_equal};
VORN_METAL_OP(opt_step_adamw) = {.supports = opt_step_adamw_supported, .encode = encode_opt_step_adamw};
VORN_METAL_OP(opt_step_sgd)   = {.supports = opt_step_sgd_supported, .encode = encode_opt_step_sgd};
