// Encoder and pipeline getters of fused attention: the tiled kernel for many
// query rows, the single-query kernel split over workgroups with its merge,
// and the passes that pad the ragged last chunk of keys and classify mask
// blocks. Their scratch lives behind the result in the same buffer.

#include "op-table.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Number of workgroups the single-query pass is split over. It multiplies the dispatch depth, is
// passed to both kernels as a constant and sizes the partial results in extra_tmp, so all of them
// follow a change made here.
constexpr int FA_NWG = 32;

// Rounds a non-negative x up to a multiple of n: pad_to(130, 128) is 256, while pad_to(128, 128)
// stays 128.
int64_t pad_to(int64_t x, int64_t n) { return (x + n - 1) / n * n; }

// The head sizes with a tiled kernel, and the value sizes each has.
struct dk_dv { int dk, dv; };
const dk_dv k_tiled[] = {{32, 32},   {40, 40},   {48, 48},   {64, 64},   {72, 72},   {80, 80},   {96, 96},  {112, 112},
                         {128, 128}, {192, 192}, {192, 128}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};
// A subset of k_tiled: the pairs whose dk is a multiple of 32, which is the only case the
// single-query kernel is chosen for. The two lists are kept apart because a size such as 80 or 112
// can only run tiled.
const dk_dv k_vec[] = {{32, 32},   {64, 64},   {96, 96},   {128, 128}, {192, 192},
                       {192, 128}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};

// Both sizes must match the same entry, so {192, 128} does not admit dk 128 with dv 192. N is
// deduced from the array, so a list can grow without a count to update.
template <size_t N> bool has_pair(const dk_dv (&list)[N], int64_t dk, int64_t dv) {
    for (const dk_dv & p : list) {
        if (p.dk == dk && p.dv == dv) return true;
    }
    return false;
}

// Threadgroup memory of the two attention kernels, in bytes.
size_t smem_tiled(int64_t dk, int64_t dv, bool k_quantized) {
    // For dk = dv = 64 with float K/V this is 2 * (8 * (64 + 128) + 2048) = 7168 bytes; quantized
    // K/V brings it to 11264. The support check and the encoder both call this, so a node that
    // passed the check also passes the encoder's assertion.
    return 2 * (8 * (dk + pad_to(2 * dv, 128)) + 2048 + (k_quantized ? (dk < 512 ? 2048 : 4096) : 0));
}
// Grows linearly with the simdgroup count. For dk = dv = 64 and one simdgroup it is 2 * (128 + 256
// + 128) = 1024 bytes, and 4096 for four.
size_t smem_vec(int64_t dk, int64_t dv, int nsg) { return 2 * nsg * (pad_to(dk, 128) + pad_to(2 * dv, 256) + 128); }

// More keys get more simdgroups: 2048 keys use 1, 2049 use 2 and 4097 use 4. The support check and
// the encoder must both derive the count here, because the threadgroup memory depends on it.
int vec_nsg(int64_t ne11) { return ne11 <= 2048 ? 1 : ne11 <= 4096 ? 2 : 4; }

const char * kv_type_name(enum vorn_type t) { return vorn_type_name(t); }

} // namespace

// ---------------------------------------------------------------- sizes and choice

bool vorn_metal_op_flash_attn_ext_use_vec(const vorn_tensor * op) {
    const int64_t ne00 = op->src[0]->ne[0];
    const int64_t ne01 = op->src[0]->ne[1];
    // One query row with head size 64 takes the single-query kernel; head size 80 (80 % 32 is 16)
    // or 20 rows take the tiled one. The support check, the scratch sizes and the encoder all ask
    // this function, so they agree on the path.
    return ne01 < 20 && ne00 % 32 == 0;
}

// Reserves 64 rows of K, of V and of mask columns for every plane. The size does not depend on
// whether the key count needs padding, so the areas behind it keep their offsets either way.
size_t vorn_metal_op_flash_attn_ext_extra_pad(const vorn_tensor * op) {
    const vorn_tensor * k = op->src[1];
    const vorn_tensor * v = op->src[2];
    const vorn_tensor * m = op->src[3];
    // Mask elements are F16, hence 2 bytes per column for each mask row. Without a mask the term
    // is zero.
    const size_t mask_bytes = m ? 2 * (size_t) (m->ne[1] * m->ne[2] * m->ne[3]) : 0;
    // Uses the row stride nb[1] rather than the packed row size, so gaps between rows are paid for
    // too. With 128-byte K and V rows, one plane each and no mask, this gives 64 * 256 = 16384
    // bytes.
    return 64 * (k->nb[1] * k->ne[2] * k->ne[3] + v->nb[1] * v->ne[2] * v->ne[3] + mask_bytes);
}

// Size of the mask-block map, counted as one byte per block of Q query rows by C key columns in
// each mask plane. Only the tiled path fills the map, but the space is reserved on both and the
// encoder places the partial results behind it.
size_t vorn_metal_op_flash_attn_ext_extra_blk(const vorn_tensor * op) {
    const vorn_tensor * m = op->src[3];
    // With no mask the map is empty, and the area for partial results then starts where the map
    // would have.
    if (!m) return 0;
    const bool vec = vorn_metal_op_flash_attn_ext_use_vec(op);
    const int64_t Q = vec ? OP_FLASH_ATTN_EXT_VEC_NQPSG : OP_FLASH_ATTN_EXT_NQPSG;
    const int64_t C = vec ? OP_FLASH_ATTN_EXT_VEC_NCPSG : OP_FLASH_ATTN_EXT_NCPSG;
    const int64_t ne01 = op->src[0]->ne[1];
    // Rows are counted from the queries and columns from the full mask width. The encoder
    // classifies at most that many columns, so its output fits. With Q = 8 and C = 64, for
    // example, 20 queries by 100 mask columns make 3 * 2 = 6 blocks, padded to 32 bytes.
    const int64_t n = (ne01 + Q - 1) / Q * m->ne[2] * m->ne[3] * ((m->ne[0] + C - 1) / C);
    return (size_t) pad_to(n, 32);
}

// Room for the partial results of the single-query kernel: dv + 2 floats for each query row from
// each workgroup. One row, 8 heads, one batch and dv = 64 need 4 * 8 * 32 * 66 = 67584 bytes. The
// single-query path has fewer than 20 rows, so the cap of 32 never cuts it short; it only limits
// what a tiled node reserves.
size_t vorn_metal_op_flash_attn_ext_extra_tmp(const vorn_tensor * op) {
    const vorn_tensor * q = op->src[0];
    const int64_t dv = op->src[2]->ne[0];
    return 4 * (size_t) (q->ne[2] * FA_NWG * q->ne[3] * std::min<int64_t>(q->ne[1], 32) * (dv + 2));
}

// The encoder lays the three areas out in this same order, each starting where the one before
// ends. A new area needs both a term here and an offset there.
size_t vorn_metal_op_flash_attn_ext_extra(const vorn_tensor * op) {
    return vorn_metal_op_flash_attn_ext_extra_pad(op) + vorn_metal_op_flash_attn_ext_extra_blk(op) +
           vorn_metal_op_flash_attn_ext_extra_tmp(op);
}

// Decides whether the node may run here at all. The encoder asserts many of the same conditions,
// so relaxing one here without the other turns a refused node into an abort.
bool vorn_metal_flash_attn_ext_supported(const vorn_metal_device_props & props, const vorn_tensor * op) {
    const vorn_tensor * q = op->src[0];
    const vorn_tensor * k = op->src[1];
    const vorn_tensor * v = op->src[2];
    const vorn_tensor * m = op->src[3];
    const vorn_tensor * sinks = op->src[4];
    // The mask and the attention sinks are optional and may be null; queries, keys and values may
    // not. Both kernels are refused on a device without simdgroup matrix support.
    if (!q || !k || !v || !props.has_simdgroup_mm) return false;
    // kernels exist for these K/V types
    if (k->type != v->type) return false;
    switch (k->type) {
        case VORN_TYPE_F32: case VORN_TYPE_F16:
        case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0:
            break;
        case VORN_TYPE_BF16:
            if (!props.has_bfloat) return false;
            break;
        default:
            return false;
    }
    const int64_t dk = q->ne[0], dv = v->ne[0];
    // block rows hold whole blocks: the kernels decode them by block
    if (dk % vorn_blck_size(k->type) != 0 || dv % vorn_blck_size(v->type) != 0) return false;
    // Keys must have the head size of the queries, since only one dk goes into the kernel name.
    // Single-query nodes pass through this test too, which costs them nothing because k_vec is a
    // subset of k_tiled.
    if (k->ne[0] != dk || !has_pair(k_tiled, dk, dv)) return false;
    if (q->type != VORN_TYPE_F32 || op->type != VORN_TYPE_F32 || !vorn_is_contiguous(op)) return false;
    // Elements, or blocks for quantized types, must lie next to each other within a row. A tensor
    // permuted so that another dimension is innermost fails here.
    if (q->nb[0] != sizeof(float) || k->nb[0] != vorn_type_size(k->type) || v->nb[0] != vorn_type_size(v->type)) return false;
    // The pipeline getter turns row strides into element counts with an integer division. A stride
    // that is not a whole multiple would be truncated and the kernel would step to the wrong row.
    if (k->nb[1] % k->nb[0] != 0 || v->nb[1] % v->nb[0] != 0) return false;
    if (k->ne[1] != v->ne[1] || k->ne[2] != v->ne[2] || k->ne[3] != v->ne[3]) return false;
    // Query heads and batches may be a multiple of those of K and V, which are then shared: 8
    // query heads over 2 key heads pass, 8 over 3 do not. An empty key sequence is refused.
    if (k->ne[1] < 1 || q->ne[2] % k->ne[2] != 0 || q->ne[3] % k->ne[3] != 0) return false;
    // The encoder works in 32-bit integers and asserts the same bound on queries. Halving the key
    // limit leaves headroom for rounding the count up to whole chunks.
    if (q->ne[1] >= 65536 || k->ne[1] > INT32_MAX / 2) return false;
    if (m) {
        // The mask may be wider or taller than the attention matrix but never smaller, as each
        // query row and key column reads an entry.
        if (m->type != VORN_TYPE_F16 || m->nb[0] != 2 || m->ne[1] < q->ne[1] || m->ne[0] < k->ne[1]) return false;
    }
    // Sinks need at least one packed F32 value for each query head.
    if (sinks && (sinks->type != VORN_TYPE_F32 || sinks->ne[0] < q->ne[2] || !vorn_is_contiguous(sinks))) return false;
    if (vorn_metal_op_flash_attn_ext_use_vec(op)) {
        if (!has_pair(k_vec, dk, dv) || dk < dv) return false;
        // Must use the same simdgroup count as the encoder, which asserts this size against the
        // device limit. Long key sequences can fail here where short ones pass, because more keys
        // mean more simdgroups.
        if ((uint64_t) smem_vec(dk, dv, vec_nsg(k->ne[1])) > props.max_theadgroup_memory_size) return false;
        if ((uint64_t) q->ne[1] * q->ne[2] * q->ne[3] > (1u << 31)) return false;
    } else {
        if ((uint64_t) smem_tiled(dk, dv, vorn_is_quantized(k->type)) > props.max_theadgroup_memory_size) return false;
    }
    return true;
}

// ---------------------------------------------------------------- getters

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_flash_attn_ext_pad(vorn_metal_library_t lib, const vorn_tensor * op,
                                                                                   bool has_mask, int32_t ncpsg) {
    // the bytes of one K and one V row: only those are copied
    const int32_t kb = (int32_t) (op->src[1]->ne[0] * vorn_type_size(op->src[1]->type) / vorn_blck_size(op->src[1]->type));
    // Multiplying before dividing keeps block types exact: with blocks of 32 elements in 18 bytes,
    // a row of 64 is 64 * 18 / 32 = 36 bytes. The support check has already ensured that rows hold
    // whole blocks.
    const int32_t vb = (int32_t) (op->src[2]->ne[0] * vorn_type_size(op->src[2]->type) / vorn_blck_size(op->src[2]->type));
    return vorn_metal_library_kernel(lib, "kernel_flash_attn_ext_pad", {
        vorn_metal_constant_bool("mask", FC_FLASH_ATTN_EXT_PAD + 0, has_mask),
        vorn_metal_constant_int32("kb", FC_FLASH_ATTN_EXT_PAD + 1, kb),
        vorn_metal_constant_int32("vb", FC_FLASH_ATTN_EXT_PAD + 2, vb),
        vorn_metal_constant_int32("ncpsg", FC_FLASH_ATTN_EXT_PAD + 25, ncpsg),
    });
}

// The block shape is the only thing fixed in this pipeline, so nodes of any type and size share
// it. It has to match the shape the attention kernel and extra_blk assume.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_flash_attn_ext_blk(vorn_metal_library_t lib, const vorn_tensor * op,
                                                                                   int32_t nqptg, int32_t ncpsg) {
    (void) op;
    return vorn_metal_library_kernel(lib, "kernel_flash_attn_ext_blk", {
        vorn_metal_constant_int32("nqptg", FC_FLASH_ATTN_EXT_BLK + 24, nqptg),
        vorn_metal_constant_int32("ncpsg", FC_FLASH_ATTN_EXT_BLK + 25, ncpsg),
    });
}

// The attention kernel for the node's K/V type and head sizes: the tiled
// kernel (nwg 0) or the single-query kernel split over nwg workgroups, on
// nsg simdgroups, specialised by the flags.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_flash_attn_ext(vorn_metal_library_t lib, const vorn_tensor * op,
                                                                               bool has_mask, bool has_sinks, bool has_bias,
                                                                               bool has_scap, bool has_kvpad, int32_t nsg,
                                                                               int32_t nwg) {
    const vorn_tensor * k = op->src[1];
    const vorn_tensor * v = op->src[2];
    // The workgroup count doubles as the selector: 0 means the tiled kernel, and it decides the
    // name, the range of constant indices and the last constant together.
    const bool vec = nwg > 0;
    const int32_t fc = vec ? FC_FLASH_ATTN_EXT_VEC : FC_FLASH_ATTN_EXT;
    // the tiled kernel reads the mask in whole 8-row blocks unless told otherwise
    const bool bc_mask = !vec && has_mask && op->src[3]->ne[1] % 8 != 0;
    // Row strides in elements, or in blocks for quantized types. A packed F16 row of 64 has nb[1]
    // = 128 and nb[0] = 2, which gives 64.
    const int32_t ns10 = (int32_t) (k->nb[1] / k->nb[0]);
    const int32_t ns20 = (int32_t) (v->nb[1] / v->nb[0]);
    char base[256];
    // With a type named f16 and both sizes 64, the tiled name is
    // kernel_flash_attn_ext_f16_dk64_dv64. Types and head sizes select by name; the flags and
    // strides below only specialise that kernel.
    snprintf(base, sizeof base, "kernel_%s_%s_dk%d_dv%d", vec ? "flash_attn_ext_vec" : "flash_attn_ext", kv_type_name(k->type),
             (int) k->ne[0], (int) v->ne[0]);
    // the last constant differs: the mask blocks' form for the tiled kernel, the workgroups for the vector one
    const vorn_metal_constant constants[] = {
        vorn_metal_constant_bool("mask", fc + 0, has_mask),
        vorn_metal_constant_bool("sinks", fc + 1, has_sinks),
        vorn_metal_constant_bool("bias", fc + 2, has_bias),
        vorn_metal_constant_bool("scap", fc + 3, has_scap),
        vorn_metal_constant_bool("kvpad", fc + 4, has_kvpad),
        vorn_metal_constant_int32("ns10", fc + 20, ns10),
        vorn_metal_constant_int32("ns20", fc + 21, ns20),
        vorn_metal_constant_int32("nsg", fc + 22, nsg),
        vec ? vorn_metal_constant_int32("nwg", fc + 23, nwg) : vorn_metal_constant_bool("bcm", fc + 10, bc_mask),
    };
    return vorn_metal_library_kernel(lib, base, constants, sizeof constants / sizeof constants[0]);
}

// The merge must be built with the dv and nwg the split pass ran with, since both determine how
// the partial results are laid out.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_flash_attn_ext_vec_reduce(vorn_metal_library_t lib,
                                                                                          const vorn_tensor * op, int32_t dv,
                                                                                          int32_t nwg) {
    (void) op;
    return vorn_metal_library_kernel(lib, "kernel_flash_attn_ext_vec_reduce", {
        vorn_metal_constant_int32("dv", FC_FLASH_ATTN_EXT_VEC_REDUCE + 0, dv),
        vorn_metal_constant_int32("nwg", FC_FLASH_ATTN_EXT_VEC_REDUCE + 1, nwg),
    });
}

// ---------------------------------------------------------------- encoder

static int encode_flash_attn_ext(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * q = node->src[0];
    const vorn_tensor * k = node->src[1];
    const vorn_tensor * v = node->src[2];
    const vorn_tensor * m = node->src[3];
    const vorn_tensor * sinks = node->src[4];

    const int32_t ne00 = (int32_t) q->ne[0], ne01 = (int32_t) q->ne[1], ne02 = (int32_t) q->ne[2], ne03 = (int32_t) q->ne[3];
    const int32_t ne10 = (int32_t) k->ne[0], ne11 = (int32_t) k->ne[1], ne12 = (int32_t) k->ne[2], ne13 = (int32_t) k->ne[3];
    const int32_t ne20 = (int32_t) v->ne[0], ne21 = (int32_t) v->ne[1], ne22 = (int32_t) v->ne[2];

    // These assertions repeat conditions of the support check and stop a node that reached the
    // encoder without passing it. Each head size in k_tiled is a multiple of 4.
    VORN_ASSERT(ne00 % 4 == 0);
    VORN_ASSERT(op->node(idx)->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->node(idx)->src[1]->type == op->node(idx)->src[2]->type);
    VORN_ASSERT(ne11 == ne21);
    VORN_ASSERT(ne12 == ne22);
    VORN_ASSERT(!op->node(idx)->src[3] || op->node(idx)->src[3]->type == VORN_TYPE_F16);
    VORN_ASSERT(!op->node(idx)->src[3] || (op->node(idx)->src[3]->ne[1] >= op->node(idx)->src[0]->ne[1] &&
                "the Flash-Attention Metal kernel requires the mask to be at least n_queries big"));
    VORN_ASSERT(ne01 < 65536);

    const vorn_flash_attn_params fp = vorn_op_params_get<vorn_flash_attn_params>(node);
    const float scale = fp.scale;
    const float max_bias = fp.max_bias;
    const float logit_softcap = fp.logit_softcap;

    // Despite its name this holds the power of two itself, not the exponent: the largest one not
    // above the head count. For 12 heads, log2 is about 3.58, the floor is 3 and the value is 8.
    const uint32_t n_head_log2 = 1u << (uint32_t) floorf(log2f((float) ne02));
    // Bases of the per-head ALiBi slopes. A max_bias of 8 with 8 heads gives m0 = 2^-1 = 0.5 and
    // m1 = 2^-0.5, about 0.707. A max_bias of 0 makes both 1, and hbias then switches the bias
    // off.
    const float m0 = powf(2.0f, -max_bias / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);

    // one record for every pass
    vorn_metal_kargs_flash_attn_ext args = {};
    args.src0 = vorn_metal_shape32_of(q);
    args.src1 = vorn_metal_shape32_of(k);
    args.src2 = vorn_metal_shape32_of(v);
    if (m) {
        args.src3 = vorn_metal_shape32_of(m);
        // The attention kernel finds its row of block codes by the key
        // count; a wider mask is classified over that width only (a block
        // reaching past it is always applied).
        args.ncols_blk = (int32_t) std::min<int64_t>(m->ne[0], ne11);
    }
    args.dst = vorn_metal_shape32_of(node);
    // With a soft cap the scale is divided by it up front: scale 0.125 and cap 50 give 0.0025. A
    // cap of 0 means none, so the test also prevents a division by zero.
    args.scale = logit_softcap != 0.0f ? scale / logit_softcap : scale;
    args.max_bias = max_bias;
    args.m0 = m0;
    args.m1 = m1;
    args.n_head_log2 = (int32_t) n_head_log2;
    args.logit_softcap = logit_softcap;

    const bool hmask = m != nullptr;
    const bool hsinks = sinks != nullptr;
    const bool hbias = max_bias != 0.0f;
    const bool hscap = logit_softcap != 0.0f;

    const vorn_metal_buffer_id id_q = vorn_metal_tensor_id(q);
    const vorn_metal_buffer_id id_k = vorn_metal_tensor_id(k);
    const vorn_metal_buffer_id id_v = vorn_metal_tensor_id(v);
    // An absent mask or sinks tensor borrows the query buffer, which keeps the slot numbers of the
    // other buffers fixed. The mask and sinks constants tell the kernel that the slot has no data
    // of its own.
    const vorn_metal_buffer_id id_m = m ? vorn_metal_tensor_id(m) : id_q;
    const vorn_metal_buffer_id id_s = sinks ? vorn_metal_tensor_id(sinks) : id_q;
    const vorn_metal_buffer_id id_dst = vorn_metal_tensor_id(node);
    // Offsets into the node's own allocation. For a result of 1000 bytes, 16384 of padding and a
    // 32-byte map, the areas start at 1000, 17384 and 17416.
    vorn_metal_buffer_id id_pad = id_dst;
    id_pad.offs += vorn_nbytes(node);
    vorn_metal_buffer_id id_blk = id_pad;
    id_blk.offs += vorn_metal_op_flash_attn_ext_extra_pad(node);
    vorn_metal_buffer_id id_tmp = id_blk;
    id_tmp.offs += vorn_metal_op_flash_attn_ext_extra_blk(node);

    // Runs one threadgroup per column of the padded chunk and per plane. The mask can have more
    // planes than K and V, so the larger count is taken; without a mask args.src3 is zero and the
    // K/V counts win.
    auto encode_pad = [&](int32_t ncpsg) {
        const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_flash_attn_ext_pad(op->lib, node, hmask, ncpsg);
        vorn_metal_encoder_bind(op->enc, p, args, {id_k, id_v, id_m, id_pad});
        vorn_metal_encoder_dispatch_threadgroups(op->enc, ncpsg, std::max(ne12, args.src3.ne[2]), std::max(ne13, args.src3.ne[3]), 32,
                                                 1, 1);
    };
    // Makes later passes wait for the scratch written so far. Everything encoded before is then
    // ordered, so the tracked ranges can start afresh.
    auto barrier = [&]() {
        vorn_metal_encoder_memory_barrier(op->enc);
        vorn_mem_ranges_reset(op->mem_ranges);
    };
    auto bind_common = [&](const vorn_metal_pipeline_with_params & p) {
        vorn_metal_encoder_bind(op->enc, p, args, {id_q, id_k, id_v, id_m, id_s, id_pad});
    };
    const uint64_t smem_max = op->dev->props.max_theadgroup_memory_size;

    if (!vorn_metal_op_flash_attn_ext_use_vec(node)) {
        const int32_t C = OP_FLASH_ATTN_EXT_NCPSG;
        const int32_t Q = OP_FLASH_ATTN_EXT_NQPSG;
        // Set when the last chunk of keys is not full. With chunks of 64, for example, 100 keys
        // leave 36 in the last one.
        const bool kvpad = ne11 % C != 0;
        bool ran = false;
        if (kvpad) {
            encode_pad(C);
            ran = true;
        }
        if (hmask) {
            const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_flash_attn_ext_blk(op->lib, node, Q, C);
            vorn_metal_encoder_bind(op->enc, p, args, {id_m, id_blk});
            vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.ncols_blk + C - 1) / C, (ne01 + Q - 1) / Q,
                                                     args.src3.ne[2] * args.src3.ne[3], 32, 1, 1);
            ran = true;
        }
        // The two preparation passes write separate areas and do not read each other's output, so
        // one barrier after both is enough. It must come before the attention pass, which reads
        // both, and is skipped if neither ran.
        if (ran) barrier();

        const int32_t nsg = ne00 < 512 ? 4 : 8;
        const size_t smem = smem_tiled(ne00, ne20, vorn_is_quantized(k->type));
        VORN_ASSERT(smem <= smem_max);
        const vorn_metal_pipeline_with_params p =
            vorn_metal_library_get_pipeline_flash_attn_ext(op->lib, node, hmask, hsinks, hbias, hscap, kvpad, nsg, 0);
        bind_common(p);
        vorn_metal_encoder_set_buffer(op->enc, id_blk, 7);
        vorn_metal_encoder_set_buffer(op->enc, id_dst, 8);
        vorn_metal_encoder_set_threadgroup_memory_size(op->enc, smem, 0);
        // One threadgroup takes Q query rows of one head and batch. The count is rounded up, so
        // the last group may have fewer real rows than Q.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (ne01 + Q - 1) / Q, ne02, ne03, 32, nsg, 1);
        return 1;
    }

    const int32_t C = OP_FLASH_ATTN_EXT_VEC_NCPSG;
    const bool kvpad = ne11 % C != 0;
    if (kvpad) {
        encode_pad(C);
        // The padded chunk must be complete before the attention pass reads it. This path writes
        // no mask-block map, so padding is its only preparation.
        barrier();
    }
    VORN_ASSERT(ne10 >= ne20);
    const int32_t nsg = vec_nsg(ne11);
    const int32_t nwg = FA_NWG;
    const vorn_metal_pipeline_with_params p =
        vorn_metal_library_get_pipeline_flash_attn_ext(op->lib, node, hmask, hsinks, hbias, hscap, kvpad, nsg, nwg);
    if (p.pipeline) VORN_ASSERT(nsg * 32 <= vorn_metal_pipeline_max_theads_per_threadgroup(p.pipeline));
    const size_t smem = smem_vec(ne00, ne20, nsg);
    VORN_ASSERT(smem <= smem_max);
    VORN_ASSERT(ne01 * ne02 * ne03 == args.dst.ne[1] * args.dst.ne[2] * args.dst.ne[3]);
    VORN_ASSERT((uint64_t) args.dst.ne[1] * args.dst.ne[2] * args.dst.ne[3] <= (1u << 31));
    bind_common(p);
    vorn_metal_encoder_set_buffer(op->enc, id_tmp, 7);
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, smem, 0);
    // Each query row of each head is worked on by nwg threadgroups, which is why the depth is
    // multiplied: 2 batches give a depth of 64.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, ne01, ne02, ne03 * nwg, 32, nsg, 1);
    // The merge below reads the partial results that the dispatch above writes, so it cannot start
    // earlier.
    barrier();

    vorn_metal_kargs_flash_attn_ext_vec_reduce rargs = {};
    rargs.nrows = ne01 * ne02 * ne03;
    const vorn_metal_pipeline_with_params pr = vorn_metal_library_get_pipeline_flash_attn_ext_vec_reduce(op->lib, node, ne20, nwg);
    vorn_metal_encoder_bind(op->enc, pr, rargs, {id_tmp, id_dst});
    // one simdgroup per 4 values of a row at most, bounded by the pipeline
    int nth = 32 * std::min(32, std::max(1, ne20 / 4));
    // A pipeline limit is rounded down to whole simdgroups: a limit of 900 allows 896 threads.
    // Before that, dv = 64 asks for 16 simdgroups or 512 threads, and dv = 512 reaches the cap of
    // 1024.
    if (pr.pipeline) nth = std::min(nth, vorn_metal_pipeline_max_theads_per_threadgroup(pr.pipeline) / 32 * 32);
    // One threadgroup merges one result row. The lower bound of 32 keeps a whole simdgroup even if
    // the rounding above gave zero.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, rargs.nrows, 1, 1, std::max(32, nth), 1, 1);
    return 1;
}

// ---------------------------------------------------------------- record

// instances for F32, F16 and BF16 K/V at the listed head sizes; the
// dispatch must fit the device's threadgroup memory
static bool flash_attn_ext_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    return vorn_metal_fits_i32(op) && vorn_metal_flash_attn_ext_supported(dev->props, op);
}

// the result, then the padded keys, the mask-block map and the partial results
static size_t flash_attn_ext_alloc_size(const vorn_tensor * op) { return vorn_nbytes(op) + vorn_metal_op_flash_attn_ext_extra(op); }

VORN_METAL_OP(flash_attn_ext) = {
    .supports = flash_attn_ext_supported,
    .encode = encode_flash_attn_ext,
    .alloc_size = flash_attn_ext_alloc_size,
};
