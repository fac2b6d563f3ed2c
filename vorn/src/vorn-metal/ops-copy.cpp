// Encoders and pipeline getters of the copy family: copies with type
// conversion (into and out of block types), row lookups and row stores.

#include "op-table.h"

#include <stdio.h>

#include <algorithm>

// ---------------------------------------------------------------- getters

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_cpy(vorn_metal_library_t lib, enum vorn_type tsrc,
                                                                    enum vorn_type tdst) {
    // The source type comes first in the name and the destination second, so the two directions of
    // a conversion are two different kernels.
    char name[256];
    snprintf(name, sizeof name, "kernel_cpy_%s_%s", vorn_type_name(tsrc), vorn_type_name(tdst));
    return vorn_metal_library_kernel(lib, name);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_get_rows(vorn_metal_library_t lib, enum vorn_type tsrc) {
    char name[256];
    snprintf(name, sizeof name, "kernel_get_rows_%s", vorn_type_name(tsrc));
    return vorn_metal_library_kernel(lib, name);
}

// Three types name the kernel: values, indices, destination. The index type has to be among them
// because set_rows_supported admits both I32 and I64 indices.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_set_rows(vorn_metal_library_t lib, const vorn_tensor * op) {
    char name[256];
    snprintf(name, sizeof name, "kernel_set_rows_%s_%s_%s", vorn_type_name(op->src[0]->type), vorn_type_name(op->src[1]->type),
             vorn_type_name(op->type));
    return vorn_metal_library_kernel(lib, name);
}

// ---------------------------------------------------------------- copies

void vorn_metal_encode_cpy(vorn_metal_op_t op, const vorn_metal_kargs_cpy & args, enum vorn_type tsrc, enum vorn_type tdst,
                           vorn_metal_buffer_id src, vorn_metal_buffer_id dst) {
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_cpy(op->lib, tsrc, tdst);
    const bool plain = !vorn_is_quantized(tsrc) && !vorn_is_quantized(tdst);
    const int64_t nk0 = args.nk0;
    const int maxt = std::min(256, vorn_metal_threads_max(p));

    int64_t nth = std::min<int64_t>(args.src0.ne[1] * nk0, maxt);
    int64_t nrptg = 1;
    // Short plain rows share a group. With nk0 = 100, 50 rows and a limit of 256, nth starts at
    // 256, ceil(256 / 100) gives 3 rows, and 3 * 100 is over the limit, so 2 remain: 25 groups of
    // 100 x 2 threads. One step down is enough, as one row fewer spans less than nth. Copies into
    // or out of block types stay at one row a group.
    if (plain && nk0 < nth) {
        nrptg = vorn_metal_ceil_div(nth, nk0);
        if (nrptg * nk0 > maxt) nrptg--;
        nrptg = std::max<int64_t>(1, nrptg);
        nth = nk0;
    }
    // An empty source makes nth 0, and nth is a divisor in the dispatch below.
    nth = std::max<int64_t>(1, nth);

    vorn_metal_encoder_bind(op->enc, p, args, {src, dst});
    const int tx = (int) std::min(nth, nk0);
    // A row longer than the group is split along x: nk0 = 1000 with nth = 256 takes 4 groups, so
    // 10 rows take 40. Those 4 groups hold 1024 threads, so the last one runs past the row's end.
    // For block types nth may span several rows, 80 for 10 rows of 8 steps; then one group a row
    // remains and tx cuts it to 8 threads.
    if (nrptg == 1) {
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (args.src0.ne[1] * vorn_metal_ceil_div(nk0, nth)), (int) args.src0.ne[2], (int) args.src0.ne[3],
                                                 tx, 1, 1);
    } else {
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) vorn_metal_ceil_div(args.src0.ne[1], nrptg), (int) args.src0.ne[2], (int) args.src0.ne[3], tx,
                                                 (int) nrptg, 1);
    }
}

// Works out how many steps the kernel takes along a row and leaves the thread layout to
// vorn_metal_encode_cpy. The return value is the number of graph nodes consumed, here one;
// encoders that fuse return more.
static int encode_cpy(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    VORN_ASSERT(s0->ne[0] % vorn_blck_size(s0->type) == 0);
    // A block is written whole into one destination row, and 16 dequantised
    // values are placed one by one, so only quantised destinations need rows
    // of one length.
    if (vorn_is_quantized(node->type)) {
        VORN_ASSERT(s0->ne[0] == node->ne[0]);
    }
    VORN_ASSERT(vorn_nelements(s0) == vorn_nelements(node));

    vorn_metal_kargs_cpy args = {};
    // nk0 counts kernel steps, not elements: 16 values a step out of a block type, one block a
    // step into one, one element otherwise. A row of 64 values is thus 4 steps from a block type,
    // 2 into a type with blocks of 32, and 64 between plain types. The shapes keep their lengths
    // in elements.
    if (vorn_is_quantized(s0->type)) {
        args.nk0 = s0->ne[0] / 16;
    } else if (vorn_is_quantized(node->type)) {
        args.nk0 = s0->ne[0] / vorn_blck_size(node->type);
    } else {
        args.nk0 = s0->ne[0];
    }
    args.src0 = vorn_metal_shape64_of(s0);
    args.dst = vorn_metal_shape64_of(node);
    vorn_metal_encode_cpy(op, args, s0->type, node->type, vorn_metal_tensor_id(s0), vorn_metal_tensor_id(node));
    return 1;
}

// ---------------------------------------------------------------- row lookups and stores

// The record of both: the node's sources and result, and the row's items
// as the kernel steps them.
static vorn_metal_kargs_rows rows_args(const vorn_tensor * node, int32_t nk0) {
    return {vorn_metal_shape32_of(node->src[0]), vorn_metal_shape32_of(node->src[1]), vorn_metal_shape32_of(node), nk0};
}

static int encode_get_rows(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(s1->type == VORN_TYPE_I32);
    const bool quantized = vorn_is_quantized(s0->type);
    // A block table is decoded in steps of 16 values; a row length that is not a multiple of 16
    // would lose its tail in the division below.
    if (quantized) VORN_ASSERT(s0->ne[0] % 16 == 0);

    const vorn_metal_kargs_rows args = rows_args(node, (int32_t) (quantized ? s0->ne[0] / 16 : s0->ne[0]));

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_get_rows(op->lib, s0->type);
    const int nth = std::max(1, std::min(args.nk0, vorn_metal_threads_max(p)));
    vorn_metal_encoder_bind(op->enc, p, args, {s0, s1, node});
    // Each index gets its own run of groups, enough to cover one row: nk0 = 4096 with 1024 threads
    // is 4 groups, so 10 indices make 40 along x. y and z walk the second and third extents of the
    // index tensor. A block table of the same width has nk0 = 256 and needs one group per index.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (vorn_metal_ceil_div(args.nk0, nth) * args.src1.ne[0]), (int) s1->ne[1],
                                             (int) s1->ne[2], nth, 1, 1);
    return 1;
}

static int encode_set_rows(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(vorn_is_contiguous_rows(s0));
    VORN_ASSERT(node->ne[0] % vorn_blck_size(node->type) == 0);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_set_rows(op->lib, node);
    const int maxt = vorn_metal_threads_max(p);
    const int nk0 = (int) (node->ne[0] / vorn_blck_size(node->type));
    // The group doubles from 32 until it covers a row or would pass the pipeline's limit. For nk0
    // = 100 and a limit of 1024 it goes 32, 64, 128. That is more than a row, so the block below
    // packs ceil(128 / 100) = 2 rows into a group of 100 x 2 threads. When the packed rows exceed
    // the limit, one is dropped.
    int nth = std::min(32, maxt);
    while (nth < nk0 && 2 * nth <= maxt) nth *= 2;
    int nrptg = 1;
    if (nk0 < nth) {
        nrptg = (int) vorn_metal_ceil_div(nth, nk0);
        if (nrptg * nk0 > maxt) nrptg--;
        nrptg = std::max(1, nrptg);
        nth = nk0;
    }

    const vorn_metal_kargs_rows args = rows_args(node, nk0);

    vorn_metal_encoder_bind(op->enc, p, args, {s0, s1, node});
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) vorn_metal_ceil_div(s0->ne[1], nrptg), (int) s0->ne[2], (int) s0->ne[3],
                                             std::max(1, std::min(nth, nk0)), nrptg, 1);
    return 1;
}

// ---------------------------------------------------------------- set and accumulate into a view

namespace {

// Counts nk0 in elements, which holds only for plain types; a block type would need the step
// counts of encode_cpy. set_supported and acc_supported let no block type through to here.
vorn_metal_kargs_cpy whole_copy_args(const vorn_tensor * s, const vorn_tensor * d) {
    vorn_metal_kargs_cpy a = {};
    a.nk0 = s->ne[0];
    a.src0 = vorn_metal_shape64_of(s);
    a.dst = vorn_metal_shape64_of(d);
    return a;
}

// Unless the node works in place: the whole first source into the
// destination, then a barrier, as the second dispatch reads what it wrote.
void copy_first_source(vorn_metal_op_t op, const vorn_tensor * node, bool inplace) {
    if (inplace) return;
    const vorn_tensor * s0 = node->src[0];
    vorn_metal_encode_cpy(op, whole_copy_args(s0, node), s0->type, node->type, vorn_metal_tensor_id(s0), vorn_metal_tensor_id(node));
    // The barrier and the reset belong together: the tracker lists the ranges of work in flight,
    // and without the reset later nodes would still be checked against work that the barrier has
    // already ordered.
    vorn_metal_encoder_memory_barrier(op->enc);
    vorn_mem_ranges_reset(op->mem_ranges);
}

} // namespace

// Two copies: the first source fills the whole result, then the second overwrites a window of it.
// In the other order the first copy would wipe the window.
static int encode_set(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s1 = node->src[1];
    const vorn_window_params w = vorn_op_params_get<vorn_window_params>(node);
    VORN_ASSERT(s1->ne[0] % vorn_blck_size(s1->type) == 0);
    copy_first_source(op, node, w.inplace != 0);

    vorn_metal_kargs_cpy args = {};
    args.nk0 = s1->ne[0];
    args.src0 = vorn_metal_shape64_of(s1);
    args.dst = args.src0;  // the source's extents at the window's strides
    // The element stride must be the node's, as the line above took it from the source, whose type
    // can differ: an F32 source set into an F16 result steps 4 bytes on one side and 2 on the
    // other. The outer strides come from the window, in bytes.
    args.dst.nb[0] = vorn_element_size(node); args.dst.nb[1] = (uint64_t) w.nb1; args.dst.nb[2] = (uint64_t) w.nb2; args.dst.nb[3] = (uint64_t) w.nb3;
    vorn_metal_buffer_id dst = vorn_metal_tensor_id(node);
    dst.offs += (size_t) w.offset;
    vorn_metal_encode_cpy(op, args, s1->type, node->type, vorn_metal_tensor_id(s1), dst);
    return 1;
}

static int encode_acc(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(s0->type == VORN_TYPE_F32);
    VORN_ASSERT(s1->type == VORN_TYPE_F32);
    VORN_ASSERT(node->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_is_contiguous_rows(s0));
    VORN_ASSERT(vorn_is_contiguous_rows(s1));
    const vorn_window_params w = vorn_op_params_get<vorn_window_params>(node);
    // The copy supplies the result outside the window. The dispatch below reads s0 and s1 and
    // writes its sums over the window, so without the helper's barrier the copy could land last
    // and undo them.
    copy_first_source(op, node, w.inplace != 0);

    vorn_metal_kargs_bin args = {};
    // the window of the first source and of the result: the second source's extents at the window's strides
    args.src1 = vorn_metal_shape32_of(s1);
    args.src0 = args.src1;
    args.src0.nb[0] = s0->nb[0]; args.src0.nb[1] = (uint64_t) w.nb1; args.src0.nb[2] = (uint64_t) w.nb2; args.src0.nb[3] = (uint64_t) w.nb3;
    args.dst = args.src0;
    args.dst.nb[0] = sizeof(float);
    // One byte offset serves the first source and the result, which are each bound at their own
    // start. This works because acc_supported requires both to have the same layout.
    args.offs = (uint64_t) w.offset;

    // the single-operand addition, no row or column broadcast
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_bin_fuse_f32_f32_f32", {
        vorn_metal_constant_int16("op", FC_BIN + 0, OP_BIN_ADD),
        vorn_metal_constant_int16("nf", FC_BIN + 1, 1),
        vorn_metal_constant_bool("rb", FC_BIN + 2, false),
        vorn_metal_constant_bool("cb", FC_BIN + 3, false),
    });
    // The largest power of two below the row length, at least 1: 100 elements give 64, and exactly
    // 64 give 32. The pipeline's limit or 256 may lower it further. Each row is one group whatever
    // its length.
    int m = 1;
    while (2 * m < args.src1.ne[0]) m *= 2;
    m = std::max(1, std::min(m, std::min(256, vorn_metal_threads_max(p))));
    vorn_metal_encoder_bind(op->enc, p, args, {s0, s1, node});
    vorn_metal_encoder_dispatch_threadgroups(op->enc, args.src1.ne[1], args.src1.ne[2], args.src1.ne[3], m, 1, 1);
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

// Source and destination types with a copy kernel.
bool cpy_pair(enum vorn_type src, enum vorn_type dst) {
    // F32 is the hub: every listed source converts to it, and block types are written from F32
    // alone. Other routes, such as F16 to BF16 or one block type to another, are refused. IQ4_NL
    // can be written but not read.
    switch (src) {
        case VORN_TYPE_F32:
            switch (dst) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I32:
                case VORN_TYPE_Q8_0: case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_Q4_0:
                case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_IQ4_NL:
                    return true;
                default: return false;
            }
        case VORN_TYPE_F16:  return dst == VORN_TYPE_F32 || dst == VORN_TYPE_F16;
        case VORN_TYPE_BF16: return dst == VORN_TYPE_F32 || dst == VORN_TYPE_BF16;
        case VORN_TYPE_I32:  return dst == VORN_TYPE_F32 || dst == VORN_TYPE_I32;
        case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1:
        case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0:
            return dst == VORN_TYPE_F32 || dst == VORN_TYPE_F16;
        default: return false;
    }
}

// Table types with a row-lookup kernel.
bool get_rows_table(enum vorn_type t) {
    switch (t) {
        case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I32:
        case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1:
        case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0: case VORN_TYPE_MXFP4:
        case VORN_TYPE_Q2_K: case VORN_TYPE_Q3_K: case VORN_TYPE_Q4_K: case VORN_TYPE_Q5_K: case VORN_TYPE_Q6_K:
        case VORN_TYPE_IQ2_XXS: case VORN_TYPE_IQ2_XS: case VORN_TYPE_IQ3_XXS: case VORN_TYPE_IQ3_S:
        case VORN_TYPE_IQ2_S: case VORN_TYPE_IQ1_S: case VORN_TYPE_IQ1_M: case VORN_TYPE_IQ4_NL: case VORN_TYPE_IQ4_XS:
            return true;
        default: return false;
    }
}

// Value and destination types with a row-store kernel.
bool set_rows_pair(enum vorn_type src, enum vorn_type dst) {
    // Narrower than cpy_pair: Q1_0, Q2_0 and I32 can be copied into from F32 but not stored by
    // row, and F16 and BF16 values go only into their own type.
    switch (src) {
        case VORN_TYPE_F32:
            switch (dst) {
                case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_Q8_0:
                case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_IQ4_NL:
                    return true;
                default: return false;
            }
        case VORN_TYPE_F16:  return dst == VORN_TYPE_F16;
        case VORN_TYPE_BF16: return dst == VORN_TYPE_BF16;
        default: return false;
    }
}

// one kernel per (source, destination) pair; a block is written whole into
// one destination row of the same length
bool cpy_supported(vorn_metal_device_t, const vorn_tensor * op) {
    // Turns away what encode_cpy would otherwise stop on with an assertion, so the two lists of
    // conditions have to be changed together.
    const vorn_tensor * s0 = op->src[0];
    if (!cpy_pair(s0->type, op->type)) return false;
    if (vorn_nelements(s0) != vorn_nelements(op) || !vorn_metal_fits_i32(s0) || !vorn_metal_fits_i32(op)) return false;
    if (s0->ne[0] % vorn_blck_size(s0->type) != 0) return false;
    if (vorn_is_quantized(op->type) && s0->ne[0] != op->ne[0]) return false;
    return true;
}

// plain copies of both sources into the destination's type
bool set_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    // The first source must already have the result's type, because with inplace set no copy runs
    // that could convert it. The second source may still be converted on its way into the window.
    return !vorn_is_quantized(op->type) && !vorn_is_quantized(s0->type) && !vorn_is_quantized(s1->type) &&
           cpy_pair(s0->type, op->type) && cpy_pair(s1->type, op->type) && s0->type == op->type && vorn_metal_fits_i32(op) &&
           vorn_metal_fits_i32(s1);
}

bool acc_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous_rows(s0) &&
           vorn_is_contiguous_rows(s1) && vorn_are_same_layout(s0, op) && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

// kernels for the plain tables and every type with a dequantiser
bool get_rows_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return get_rows_table(s0->type) && s1->type == VORN_TYPE_I32 &&
           op->type == (s0->type == VORN_TYPE_I32 ? VORN_TYPE_I32 : VORN_TYPE_F32) && vorn_is_contiguous_rows(op) &&
           s0->nb[0] == vorn_type_size(s0->type) && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

bool set_rows_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return set_rows_pair(s0->type, op->type) && (s1->type == VORN_TYPE_I64 || s1->type == VORN_TYPE_I32) &&
           vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(op) && op->ne[0] % vorn_blck_size(op->type) == 0 &&
           vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s0);
}

} // namespace

VORN_METAL_OP(dup)      = {.supports = cpy_supported, .encode = encode_cpy};
VORN_METAL_OP(cpy)      = {.supports = cpy_supported, .encode = encode_cpy, .movable = true};
VORN_METAL_OP(cont)     = {.supports = cpy_supported, .encode = encode_cpy, .movable = true};
VORN_METAL_OP(set)      = {.supports = set_supported, .encode = encode_set, .movable = true};
VORN_METAL_OP(acc)      = {.supports = acc_supported, .encode = encode_acc};
VORN_METAL_OP(get_rows) = {.supports = get_rows_supported, .encode = encode_get_rows, .movable = true};
VORN_METAL_OP(set_rows) = {.supports = set_rows_supported, .encode = encode_set_rows, .movable = true};
