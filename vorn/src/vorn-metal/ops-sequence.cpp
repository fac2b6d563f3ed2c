// Encoders and pipeline getters of the sequence-model operators: the short
// convolution of state-space layers, RWKV-6 and RWKV-7, the gated delta
// net, the triangular solve, the hyper-connection mixes and the lightning
// indexer.

#include "op-table.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits.h>

namespace {

// Gives the threads per threadgroup for the batched convolution. Up to 4 rows get 2, so 4 rows
// make two threadgroups of 2; from 5 on it is the smallest power of two from 8 to 128 that holds
// all rows, so 5 gives 8 and 100 gives 128. Beyond 128 it stays at 256 and the encoder adds
// threadgroups instead: 300 rows take two.
int ssm_conv_batch(int64_t n_t) {
    if (n_t <= 4) return 2;
    for (int bs = 8; bs <= 128; bs *= 2) {
        if (n_t <= bs) return bs;
    }
    return 256;
}

} // namespace

// ---------------------------------------------------------------- getters

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_ssm_conv(vorn_metal_library_t lib, const vorn_tensor * op) {
    // The same four conditions are tested without aborting in ssm_conv_supported, so a node that
    // passed it cannot trip them here.
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    VORN_ASSERT(vorn_is_contiguous(op->src[1]));
    char base[128];
    // The row length of src[1] picks the kernel: a length of 4 or 8 takes the "_4" variant, a
    // length of 3 the plain one.
    snprintf(base, sizeof base, "kernel_ssm_conv_%s_%s%s", vorn_type_name(op->src[0]->type), vorn_type_name(op->src[1]->type),
             op->src[1]->ne[0] % 4 == 0 ? "_4" : "");
    return vorn_metal_library_kernel(lib, base);
}

// Same choice of variant as the unbatched getter, with the batch size compiled in as a function
// constant. The caller must dispatch with the same number of threads per threadgroup, which
// encode_ssm_conv does by using one bs for both.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_ssm_conv_batched(vorn_metal_library_t lib, const vorn_tensor * op,
                                                                                 int ssm_conv_bs) {
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    VORN_ASSERT(vorn_is_contiguous(op->src[1]));
    char base[128];
    snprintf(base, sizeof base, "kernel_ssm_conv_%s_%s_batched%s", vorn_type_name(op->src[0]->type),
             vorn_type_name(op->src[1]->type), op->src[1]->ne[0] % 4 == 0 ? "_4" : "");
    return vorn_metal_library_kernel(lib, base, {vorn_metal_constant_int16("ssm_conv_bs", FC_SSM_CONV + 0, ssm_conv_bs)});
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_ssm_scan(vorn_metal_library_t lib, const vorn_tensor * op) {
    char base[128];
    // State length in blocks of 32, rounded up: a state of 16 gives 1, a state of 40 gives 2. It
    // scales the threadgroup memory reported below, 136 bytes for the first case and 272 for the
    // second.
    const int nsg = (int) ((op->src[0]->ne[0] + 31) / 32);
    snprintf(base, sizeof base, "kernel_ssm_scan_%s", vorn_type_name(op->src[0]->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    res.smem = (uint64_t) nsg * 136;
    return res;
}

// kind: "wkv6" or "wkv7"; n_src: the node's sources, the state last
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_rwkv(vorn_metal_library_t lib, const vorn_tensor * op,
                                                                       const char * kind, int n_src) {
    // The head count is taken from src[0] here, while encode_rwkv and rwkv_supported take it from
    // src[1]; the two sources have to agree on ne[1].
    const int64_t C = op->ne[0];
    const int64_t H = op->src[0]->ne[1];
    VORN_ASSERT(C % H == 0);
    // Heads are fixed at 64 channels, so 2048 channels need exactly 32 heads. encode_rwkv calls
    // this getter before it dispatches, so its C / H threads are known to be 64 by then.
    VORN_ASSERT(C / H == 64);
    VORN_ASSERT(op->src[n_src - 1]->type == VORN_TYPE_F32);
    char base[128];
    snprintf(base, sizeof base, "kernel_rwkv_%s_%s", kind, vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

// The block count goes into the kernel's name while the exact sizes go in as 16-bit function
// constants. Value rows of 32, 64 and 128 give suffixes 1, 2 and 4, so each admitted size needs a
// kernel of that name in the library.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_gated_delta_net(vorn_metal_library_t lib, const vorn_tensor * op) {
    const int ne20 = (int) op->src[2]->ne[0];
    const int ne30 = (int) op->src[3]->ne[0];
    const int K = vorn_op_params_get<vorn_gated_delta_net_params>(op).k;
    // Exact only for multiples of 32; encode_gated_delta_net asserts that before it calls here.
    const int nsg = ne20 / 32;
    char base[128];
    snprintf(base, sizeof base, "kernel_gated_delta_net_%s_%d", vorn_type_name(op->src[0]->type), nsg);
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("ne20", FC_GATED_DELTA_NET + 0, ne20),
        vorn_metal_constant_int16("ne30", FC_GATED_DELTA_NET + 1, ne30),
        vorn_metal_constant_int16("K", FC_GATED_DELTA_NET + 2, K),
    });
    res.nsg = nsg;
    return res;
}

// The row lengths of both sources become 16-bit function constants, so every pair (n, k) is its
// own specialization. solve_tri_supported caps both at INT16_MAX to keep the constants from
// wrapping.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_solve_tri(vorn_metal_library_t lib, const vorn_tensor * op) {
    const int nsg = 8;
    const int n = (int) op->src[0]->ne[0];
    const int k = (int) op->src[1]->ne[0];
    char base[128];
    snprintf(base, sizeof base, "kernel_solve_tri_%s", vorn_type_name(op->src[0]->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("nsg", FC_SOLVE_TRI + 0, nsg),
        vorn_metal_constant_int16("n", FC_SOLVE_TRI + 1, n),
        vorn_metal_constant_int16("k", FC_SOLVE_TRI + 2, k),
    });
    res.nsg = nsg;
    // Rounds 8 * n values up to a multiple of 256, then counts four bytes for each. For n = 100
    // that is 800, rounded to 1024, so 4096 bytes. The size_t cast on 8 makes the product 64-bit
    // on a 64-bit platform.
    res.smem = 4 * (((size_t) 8 * n + 255) / 256 * 256);
    return res;
}

// Only the type of the keys, src[1], selects the kernel; the other operands have one fixed type
// each, asserted by the encoder. A new key type therefore needs a kernel, an entry in the
// encoder's assert and a case in lightning_indexer_supported.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_lightning_indexer(vorn_metal_library_t lib, const vorn_tensor * op) {
    VORN_ASSERT(op->op == VORN_OP_LIGHTNING_INDEXER);
    char base[128];
    snprintf(base, sizeof base, "kernel_lightning_indexer_%s", vorn_type_name(op->src[1]->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    // the threadgroup's keys in half precision, then one 8 x 8 tile of
    // scores per simdgroup
    const int nkt = OP_LIGHTNING_INDEXER_NKPSG * OP_LIGHTNING_INDEXER_NSG;
    res.nsg = OP_LIGHTNING_INDEXER_NSG;
    // lightning_indexer_supported computes this same sum to compare it with the device limit. A
    // change to one must be made in the other, or a node could be accepted whose memory does not
    // fit.
    res.smem = (uint64_t) nkt * OP_LIGHTNING_INDEXER_DK * 2 +
               (uint64_t) OP_LIGHTNING_INDEXER_NSG * OP_LIGHTNING_INDEXER_NHPTG * OP_LIGHTNING_INDEXER_NKPSG * 4;
    return res;
}

// ---------------------------------------------------------------- encoders

static int encode_ssm_conv(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const vorn_metal_kargs_ssm_conv args = {vorn_metal_shape64_of(s0), vorn_metal_shape64_of(s1), vorn_metal_shape64_of(node)};

    // One output row uses the plain kernel with a single thread per threadgroup; more rows use the
    // batched kernel, with the rows spread over the threads of a threadgroup.
    const int64_t n_t = node->ne[1];
    const bool batched = n_t > 1;
    const int bs = batched ? ssm_conv_batch(n_t) : 1;
    const vorn_metal_pipeline_with_params p = batched ? vorn_metal_library_get_pipeline_ssm_conv_batched(op->lib, node, bs)
                                                      : vorn_metal_library_get_pipeline_ssm_conv(op->lib, node);
    vorn_metal_encoder_bind(op->enc, p, args, {s0, s1, node});
    // One threadgroup per column, per block of bs rows and per sequence. An output of 1024 x 100 x
    // 1 gets bs = 128 and a grid of 1024 x 1 x 1. The block count rounds up, so the last
    // threadgroup can have more threads than rows left: 300 rows at bs = 256 give 512 thread
    // slots.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) node->ne[0], (int) ((n_t + bs - 1) / bs), (int) node->ne[2], bs, 1, 1);
    return 1;
}

static int encode_ssm_scan(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    // Sources 3 to 6 are dereferenced or bound further down, so a missing one stops here rather
    // than there.
    VORN_ASSERT(op->node(idx)->src[3] && "src3");
    VORN_ASSERT(op->node(idx)->src[4] && "src4");
    VORN_ASSERT(op->node(idx)->src[5] && "src5");
    VORN_ASSERT(op->node(idx)->src[6] && "src6");
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * x = node->src[1];
    const vorn_tensor * dt = node->src[2];
    const vorn_tensor * A = node->src[3];
    const vorn_tensor * B = node->src[4];
    const vorn_tensor * C = node->src[5];

    vorn_metal_kargs_ssm_scan args = {};
    args.d_state = s0->ne[0];
    args.d_inner = s0->ne[1];
    args.n_head = x->ne[1];
    args.n_group = B->ne[1];
    args.n_seq_tokens = x->ne[2];
    args.n_seqs = x->ne[3];
    // The output tensor holds two things in a row: first as many floats as x has, then the updated
    // states. This is the byte offset of the states. With x of 1024 x 1 x 8 x 1 it is 8192 floats,
    // or 32768 bytes.
    args.s_off = (uint64_t) vorn_nelements(x) * sizeof(float);
    args.src0 = vorn_metal_strides_of(s0);
    args.src1 = vorn_metal_strides_of(x);
    args.src2 = vorn_metal_strides_of(dt);
    // A is the one source passed with its shape, since ssm_scan_supported admits rows of either
    // one value or d_state values and the two need different indexing.
    args.src3 = vorn_metal_shape64_of(A);
    args.src4 = vorn_metal_strides_of(B);
    args.src5 = vorn_metal_strides_of(C);
    args.dst = vorn_metal_strides_of(node);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_ssm_scan(op->lib, node);
    // Capped by d_inner so that a small node does not start idle threads: d_inner = 16 runs one
    // threadgroup of 16. With d_inner = 1000 the width is 32 and the rounded-up grid below has 32
    // threadgroups, 1024 slots for 1000 rows.
    const int nth = (int) std::min<int64_t>(32, args.d_inner);
    vorn_metal_encoder_bind(op->enc, p, args, {s0, x, dt, A, B, C, node->src[6], node});
    // the ids are read on the GPU: the kernel checks each against the slots
    const int64_t n_slots = s0->ne[3];
    // Index 9 comes after the argument block and the eight tensors bound above. A tensor added to
    // that list would need this index moved as well.
    vorn_metal_encoder_set_bytes(op->enc, &n_slots, sizeof n_slots, 9);
    // The grid covers the inner rows, heads and sequences but not the tokens. Each token's state
    // depends on the one before, so n_seq_tokens goes to the kernel as an argument only.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) ((args.d_inner + nth - 1) / nth), (int) args.n_head, (int) args.n_seqs,
                                             nth, 1, 1);
    return 1;
}

// WKV6 (kind "wkv6", six sources) or WKV7 ("wkv7", seven); the state is
// the last source.
static int encode_rwkv(vorn_metal_op_t op, int idx, const char * kind, int n_src) {
    // Does the binding by hand instead of through vorn_metal_encoder_bind, because the number of
    // sources varies and these kernels take loose counts rather than one argument block.
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * state = node->src[n_src - 1];
    const int64_t B = state->ne[1];
    const int64_t T = node->src[1]->ne[2];
    const int64_t C = node->ne[0];
    const int64_t H = node->src[1]->ne[1];

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_rwkv(op->lib, node, kind, n_src);
    vorn_metal_encoder_set_pipeline(op->enc, p);
    // Sources take indices 0 to n_src - 1, the output n_src, and the four counts the next four.
    // For wkv6 that puts the output at 6 and B, T, C, H at 7 to 10; for wkv7 each is one higher.
    for (int i = 0; i < n_src; ++i) vorn_metal_encoder_set_buffer(op->enc, vorn_metal_tensor_id(node->src[i]), i);
    vorn_metal_encoder_set_buffer(op->enc, vorn_metal_tensor_id(node), n_src);
    const int64_t counts[4] = {B, T, C, H};
    for (int i = 0; i < 4; ++i) vorn_metal_encoder_set_bytes(op->enc, &counts[i], sizeof counts[i], n_src + 1 + i);
    // One threadgroup per head of each sequence, with one thread per channel of the head. Two
    // sequences of 2048 channels give 64 threadgroups of 64 threads. T is left out of the grid and
    // reaches the kernel only as a count.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (B * H), 1, 1, (int) (C / H), 1, 1);
    return 1;
}

static int encode_gated_delta_net(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * q = node->src[0];
    const vorn_tensor * k = node->src[1];
    const vorn_tensor * v = node->src[2];
    VORN_ASSERT(op->node(idx)->src[5]->type == VORN_TYPE_F32);
    const int32_t ne20 = (int32_t) v->ne[0];
    const int32_t ne21 = (int32_t) v->ne[1];
    // The output stores the heads of a token side by side in one row: 16 heads of 128 values make
    // a row of 2048.
    VORN_ASSERT(op->node(idx)->ne[0] == ne20 * ne21);
    VORN_ASSERT(ne20 % 32 == 0);

    vorn_metal_kargs_gated_delta_net args = {};
    args.src0 = vorn_metal_shape32_of(q);
    args.src1 = vorn_metal_shape32_of(k);
    args.src2 = vorn_metal_shape32_of(v);
    // Strides between tokens in elements rather than bytes: with 4-byte floats, nb[2] = 8192
    // becomes 2048. This lets q, k and v be views with gaps between rows, which is why the support
    // check asks only for contiguous rows of them.
    args.ns02 = (int32_t) (q->nb[2] / q->nb[0]);
    args.ns12 = (int32_t) (k->nb[2] / k->nb[0]);
    args.ns22 = (int32_t) (v->nb[2] / v->nb[0]);
    args.dst = vorn_metal_shape32_of(node);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_gated_delta_net(op->lib, node);
    vorn_metal_encoder_bind(op->enc, p, args, {q, k, v, node->src[3], node->src[4], node->src[5], node});
    // One threadgroup per head and sequence, with a thread for each value of the head. A head of
    // 128 makes four simdgroups of 32, matching the count in the kernel's name.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, ne21, (int) v->ne[3], 1, ne20, 1, 1);
    return 1;
}

static int encode_solve_tri(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * a = node->src[0];
    const vorn_tensor * b = node->src[1];
    vorn_metal_kargs_solve_tri args = {};
    args.src0 = vorn_metal_shape32_of(a);
    args.src1 = vorn_metal_shape32_of(b);
    args.dst = vorn_metal_shape32_of(node);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_solve_tri(op->lib, node);
    const int nth = 32;
    vorn_metal_encoder_bind(op->enc, p, args, {a, b, node});
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.src1.ne[0] + nth - 1) / nth, args.src0.ne[2], args.src0.ne[3], nth, 1, 1);
    return 1;
}

static int encode_lightning_indexer(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * q = node->src[0];
    const vorn_tensor * k = node->src[1];
    const vorn_tensor * w = node->src[2];
    const vorn_tensor * m = node->src[3];
    // The message text is given apart from the condition, so a failure names the node "op"
    // although the local variable here is "node".
    VORN_ASSERT_AS(node->op == VORN_OP_LIGHTNING_INDEXER, "op->op == VORN_OP_LIGHTNING_INDEXER");
    VORN_ASSERT_AS(q->type == VORN_TYPE_F32, "q->type == VORN_TYPE_F32");
    // This list of key types has to match the switch in lightning_indexer_supported; a type found
    // only there would pass the check and then abort here.
    VORN_ASSERT_AS(k->type == VORN_TYPE_F32 || k->type == VORN_TYPE_F16 || k->type == VORN_TYPE_BF16 ||
                       k->type == VORN_TYPE_Q4_0 || k->type == VORN_TYPE_Q4_1 || k->type == VORN_TYPE_Q5_0 ||
                       k->type == VORN_TYPE_Q5_1 || k->type == VORN_TYPE_Q8_0,
                   "k->type == VORN_TYPE_F32 || k->type == VORN_TYPE_F16 || k->type == VORN_TYPE_BF16 || "
                   "k->type == VORN_TYPE_Q4_0 || k->type == VORN_TYPE_Q4_1 || k->type == VORN_TYPE_Q5_0 || "
                   "k->type == VORN_TYPE_Q5_1 || k->type == VORN_TYPE_Q8_0");
    VORN_ASSERT_AS(w->type == VORN_TYPE_F32, "w->type == VORN_TYPE_F32");
    VORN_ASSERT_AS(m->type == VORN_TYPE_F16, "m->type == VORN_TYPE_F16");
    VORN_ASSERT_AS(node->type == VORN_TYPE_F32, "op->type == VORN_TYPE_F32");
    VORN_ASSERT_AS(q->ne[0] == OP_LIGHTNING_INDEXER_DK, "q->ne[0] == OP_LIGHTNING_INDEXER_DK");
    VORN_ASSERT_AS(q->ne[1] == OP_LIGHTNING_INDEXER_NH, "q->ne[1] == OP_LIGHTNING_INDEXER_NH");

    vorn_metal_kargs_lightning_indexer args = {};
    args.n_kv = (int32_t) node->ne[0];
    args.n_batch = (int32_t) node->ne[1];
    args.src0 = vorn_metal_strides_of(q);
    args.src1 = vorn_metal_strides_of(k);
    args.src2 = vorn_metal_strides_of(w);
    args.src3 = vorn_metal_shape32_of(m);
    args.dst = vorn_metal_strides_of(node);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_lightning_indexer(op->lib, node);
    const int nkt = OP_LIGHTNING_INDEXER_NKPSG * OP_LIGHTNING_INDEXER_NSG;
    const int nbt = OP_LIGHTNING_INDEXER_NBPTG;
    vorn_metal_encoder_bind(op->enc, p, args, {q, k, w, m, node});
    // The size comes from the getter, so the kernel's key cache and score tiles get exactly what
    // lightning_indexer_supported compared with the device limit.
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    // Keys are split into runs of nkt and query rows into runs of nbt, both rounded up, with one
    // layer per sequence. The last threadgroup on either axis may be only partly filled, and the
    // kernel gets n_kv and n_batch in args to find the end.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.n_kv + nkt - 1) / nkt, (args.n_batch + nbt - 1) / nbt,
                                             (int) node->ne[3], N_SIMDWIDTH, OP_LIGHTNING_INDEXER_NSG, 1);
    return 1;
}

static int encode_dsv4_hc_comb(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * mixes = node->src[0];
    // Each token brings 24 mix values and yields a 4 x 4 matrix. dsv4_hc_comb_supported tests the
    // same sizes, so these asserts guard against an encode without that check.
    VORN_ASSERT(mixes->ne[0] == 24);
    VORN_ASSERT(node->ne[0] == 4 && node->ne[1] == 4);
    vorn_metal_kargs_dsv4_hc_comb args = {};
    args.n_tokens = (int32_t) mixes->ne[1];
    const vorn_hc_comb_params hp = vorn_op_params_get<vorn_hc_comb_params>(node);
    args.n_iter = hp.n_iter;
    args.eps = hp.eps;
    args.src0 = vorn_metal_strides_of(mixes);
    args.src1 = vorn_metal_strides_of(node->src[1]);
    args.src2 = vorn_metal_strides_of(node->src[2]);
    args.dst = vorn_metal_strides_of(node);
    // The kernel name is fixed and needs no function constants, so the three hyper-connection
    // encoders look their pipelines up directly instead of through a getter.
    vorn_metal_encoder_bind(op->enc, vorn_metal_library_kernel(op->lib, "kernel_dsv4_hc_comb_f32"), args, {mixes, node->src[1], node->src[2], node});
    // One thread per token, at most 32 in a threadgroup: 5 tokens run as one group of 5, 50 tokens
    // as two groups of 32. The lower bound of 1 keeps the division below valid when there are no
    // tokens.
    const int nth = std::max(1, std::min(args.n_tokens, 32));
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.n_tokens + nth - 1) / nth, 1, 1, nth, 1, 1);
    return 1;
}

static int encode_dsv4_hc_pre(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * x = node->src[0];
    const vorn_tensor * w = node->src[1];
    VORN_ASSERT(x->ne[1] == 4);
    vorn_metal_kargs_dsv4_hc_pre args = {};
    args.n_embd = (int32_t) x->ne[0];
    // Tokens are counted on ne[2] because ne[1] holds the four rows that belong to each token.
    // encode_dsv4_hc_post counts them on ne[1], since its x has one row per token.
    args.n_tokens = (int32_t) x->ne[2];
    args.src0 = vorn_metal_strides_of(x);
    args.src1 = vorn_metal_strides_of(w);
    args.dst = vorn_metal_strides_of(node);
    vorn_metal_encoder_bind(op->enc, vorn_metal_library_kernel(op->lib, "kernel_dsv4_hc_pre_f32"), args, {x, w, node});
    // The row length rounded up to a multiple of 32, then held between 32 and 128. An n_embd of 40
    // gives one threadgroup of 64, and 2048 gives 16 threadgroups of 128 for each token.
    const int nth = std::min(128, std::max(32, (args.n_embd + 31) / 32 * 32));
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.n_embd + nth - 1) / nth, args.n_tokens, 1, nth, 1, 1);
    return 1;
}

static int encode_dsv4_hc_post(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * x = node->src[0];
    const vorn_tensor * r = node->src[1];
    const vorn_tensor * po = node->src[2];
    const vorn_tensor * c = node->src[3];
    // Here the four rows per token are in the second source, r; x contributes a single row per
    // token, and so the grid below is n_embd blocks by tokens as in encode_dsv4_hc_pre.
    VORN_ASSERT(r->ne[1] == 4);
    vorn_metal_kargs_dsv4_hc_post args = {};
    args.n_embd = (int32_t) x->ne[0];
    args.n_tokens = (int32_t) x->ne[1];
    args.src0 = vorn_metal_strides_of(x);
    args.src1 = vorn_metal_strides_of(r);
    args.src2 = vorn_metal_strides_of(po);
    args.src3 = vorn_metal_strides_of(c);
    args.dst = vorn_metal_strides_of(node);
    vorn_metal_encoder_bind(op->enc, vorn_metal_library_kernel(op->lib, "kernel_dsv4_hc_post_f32"), args, {x, r, po, c, node});
    const int nth = std::min(128, std::max(32, (args.n_embd + 31) / 32 * 32));
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.n_embd + nth - 1) / nth, args.n_tokens, 1, nth, 1, 1);
    return 1;
}

// ---------------------------------------------------------------- Walsh-Hadamard transform

vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_fwht(vorn_metal_library_t lib, int n) {
    // The transform length is part of the kernel name, so only lengths that exist as kernels may
    // get here; vorn_metal_fwht_supported limits them to 64, 128, 256 and 512.
    char base[64];
    snprintf(base, sizeof base, "kernel_fwht_f32_%d", n);
    return vorn_metal_library_kernel(lib, base);
}

// The data to transform is src[1]; src[0] is not looked at. Both tensors must be packed and of
// equal shape, because the kernel gets nothing but a row count, and that count must fit the 32-bit
// field in its arguments.
bool vorn_metal_fwht_supported(const vorn_tensor * op) {
    const vorn_tensor * s1 = op->src[1];
    const int64_t n = s1->ne[0];
    return (n == 64 || n == 128 || n == 256 || n == 512) && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
           vorn_is_contiguous(s1) && vorn_is_contiguous(op) && op->ne[0] == n && op->ne[1] == s1->ne[1] &&
           op->ne[2] == s1->ne[2] && op->ne[3] == s1->ne[3] && vorn_nrows(s1) <= INT32_MAX;
}

int vorn_metal_op_fwht(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    VORN_ASSERT(vorn_metal_fwht_supported(op->node(idx)));
    const vorn_tensor * s1 = node->src[1];
    vorn_metal_kargs_fwht args = {};
    args.nrows = (int32_t) vorn_nrows(s1);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_fwht(op->lib, (int) s1->ne[0]);
    // Two rows share a threadgroup of 64 threads if the pipeline allows that many, otherwise each
    // row gets its own group of 32. A null pipeline takes the first path without being queried.
    const bool two = !p.pipeline || vorn_metal_pipeline_max_theads_per_threadgroup(p.pipeline) >= 64;
    vorn_metal_encoder_bind(op->enc, p, args, {s1, node});
    if (two) {
        // An odd count rounds up: 5 rows give 3 threadgroups, the last with a single row to do.
        // The other branch would use 5 threadgroups for them.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.nrows + 1) / 2, 1, 1, 64, 1, 1);
    } else {
        vorn_metal_encoder_dispatch_threadgroups(op->enc, args.nrows, 1, 1, 32, 1, 1);
    }
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

// Repeats the type and contiguity asserts of the two getters as a plain test, and adds the limits
// the encoder needs, since it casts the output's sizes to int for the dispatch.
bool ssm_conv_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
           op->type == VORN_TYPE_F32 && vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && vorn_metal_fits_i32(s0) &&
           vorn_metal_fits_i32(op);
}

// the CPU kernel's layout: packed state rows, x rows, B and C groups
bool ssm_scan_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // All seven sources must exist and have no gaps between elements. The last holds sequence ids
    // as I32, the others are F32.
    for (int i = 0; i < 7; ++i) {
        const vorn_tensor * t = op->src[i];
        if (!t || t->type != (i == 6 ? VORN_TYPE_I32 : VORN_TYPE_F32) || t->nb[0] != vorn_type_size(t->type)) return false;
    }
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * x = op->src[1];
    const vorn_tensor * A = op->src[3];
    const vorn_tensor * B = op->src[4];
    const vorn_tensor * C = op->src[5];
    const int64_t nc = s0->ne[0], nr = s0->ne[1], nh = x->ne[1], ns = x->ne[3], ng = B->ne[1];
    // Testing ng > 0 first keeps nh % ng from dividing by zero. The stride tests demand fully
    // packed states but only packed rows for x, B and C. The element count ties the output to
    // outputs plus states: nc = 16, nr = 1024, one head, one sequence and 8 tokens need 8192 +
    // 16384 = 24576 values, the layout that s_off in encode_ssm_scan relies on.
    return dev->props.has_simdgroup_reduction && op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) && ng > 0 && nh % ng == 0 &&
           C->ne[1] == ng && x->ne[0] == nr && (A->ne[0] == 1 || A->ne[0] == nc) && A->ne[1] >= nh && op->src[6]->ne[0] >= ns &&
           s0->nb[1] == (size_t) nc * 4 && s0->nb[2] == (size_t) (nc * nr) * 4 && s0->nb[3] == (size_t) (nc * nr * nh) * 4 &&
           x->nb[1] == (size_t) nr * 4 && B->nb[1] == (size_t) nc * 4 && C->nb[1] == (size_t) nc * 4 &&
           vorn_nelements(x) + nc * nr * nh * ns == vorn_nelements(op) && vorn_metal_fits_i32(op);
}

// packed F32 operands, heads of 64 channels
bool rwkv_supported(const vorn_tensor * op, int n_src) {
    // encode_rwkv binds buffers without passing any strides, so every source has to be packed.
    for (int i = 0; i < n_src; ++i) {
        if (!op->src[i] || op->src[i]->type != VORN_TYPE_F32 || !vorn_is_contiguous(op->src[i])) return false;
    }
    const int64_t H = op->src[1]->ne[1];
    // H > 0 comes before the modulo and the division that use it. The rest is what the pipeline
    // getter asserts about 64 channels per head.
    return op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) && H > 0 && op->ne[0] % H == 0 && op->ne[0] / H == 64 &&
           vorn_metal_fits_i32(op);
}

// The source counts 6 and 7 appear in both the check and the encoder wrappers and must stay equal,
// since the count also fixes which source is the state and where the output is bound.
bool rwkv_wkv6_supported(vorn_metal_device_t, const vorn_tensor * op) { return rwkv_supported(op, 6); }
bool rwkv_wkv7_supported(vorn_metal_device_t, const vorn_tensor * op) { return rwkv_supported(op, 7); }
int encode_rwkv_wkv6(vorn_metal_op_t op, int idx) { return encode_rwkv(op, idx, "wkv6", 6); }
int encode_rwkv_wkv7(vorn_metal_op_t op, int idx) { return encode_rwkv(op, idx, "wkv7", 7); }

// instances for value heads of 32, 64 and 128
bool gated_delta_net_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // Only these three sizes have kernels, so other multiples of 32 are refused here although the
    // encoder's own assert would let them through.
    const int64_t S = op->src[2]->ne[0];
    if (!dev->props.has_simdgroup_reduction || (S != 32 && S != 64 && S != 128)) return false;
    for (int i = 0; i < 6; ++i) {
        if (op->src[i]->type != VORN_TYPE_F32) return false;
    }
    // The first three sources may have gaps between rows, as the encoder passes their strides. The
    // other three must be packed, since they are bound without any shape or stride. K is limited
    // because it becomes a 16-bit function constant.
    return vorn_is_contiguous_rows(op->src[0]) && vorn_is_contiguous_rows(op->src[1]) && vorn_is_contiguous_rows(op->src[2]) &&
           vorn_is_contiguous(op->src[3]) && vorn_is_contiguous(op->src[4]) && vorn_is_contiguous(op->src[5]) &&
           op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) &&
           vorn_op_params_get<vorn_gated_delta_net_params>(op).k <= INT16_MAX && vorn_metal_fits_i32(op);
}

bool solve_tri_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
           op->type == VORN_TYPE_F32 && s0->ne[0] <= INT16_MAX && s1->ne[0] <= INT16_MAX && vorn_metal_fits_i32(op);
}

// heads of 128 values, 64 heads, keys of a type the attention kernels
// decode; shapes as the CPU kernel checks them, since the kernel reads and
// writes by them unchecked
bool lightning_indexer_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_metal_device_props & props = dev->props;
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const vorn_tensor * w = op->src[2];
    const vorn_tensor * m = op->src[3];
    // The null tests have to come before the switch and the shape tests, which dereference all
    // four sources.
    if (!props.has_simdgroup_mm || !s0 || !s1 || !w || !m) return false;
    // the keys in half and a tile of scores per simdgroup
    const uint64_t smem = OP_LIGHTNING_INDEXER_NKPSG * OP_LIGHTNING_INDEXER_NSG * OP_LIGHTNING_INDEXER_DK * 2 +
                          OP_LIGHTNING_INDEXER_NSG * OP_LIGHTNING_INDEXER_NHPTG * OP_LIGHTNING_INDEXER_NKPSG * 4;
    if (smem > props.max_theadgroup_memory_size) return false;
    switch (s1->type) {
        case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_Q4_0:
        case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0:
            break;
        default: return false;
    }
    // Ties every operand to the output's shape: one key block per output column, one query block
    // per output row, one layer per sequence. The mask may be larger than the output but not
    // smaller. Query rows must also start on a float boundary.
    const int64_t n_kv = op->ne[0], n_batch = op->ne[1], n_seq = op->ne[3];
    return s0->ne[0] == OP_LIGHTNING_INDEXER_DK && s0->ne[1] == OP_LIGHTNING_INDEXER_NH && s0->type == VORN_TYPE_F32 &&
           w->type == VORN_TYPE_F32 && m->type == VORN_TYPE_F16 && op->type == VORN_TYPE_F32 &&
           vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) && vorn_is_contiguous_rows(w) &&
           vorn_is_contiguous_rows(m) && vorn_is_contiguous_rows(op) && s0->nb[1] % sizeof(float) == 0 &&
           s1->ne[0] == OP_LIGHTNING_INDEXER_DK && s1->ne[2] == n_kv && s1->ne[3] == n_seq && s0->ne[2] == n_batch &&
           s0->ne[3] == n_seq && w->ne[0] == OP_LIGHTNING_INDEXER_NH && w->ne[1] == n_batch && w->ne[3] == n_seq &&
           m->ne[0] >= n_kv && m->ne[1] >= n_batch && m->ne[3] > 0 && op->ne[2] == 1 && vorn_metal_fits_i32(op) &&
           vorn_metal_fits_i32(m);
}

bool dsv4_hc_comb_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // Besides the 24 mixes per token, src[2] must have rows of 24 as well and src[1] rows of at
    // least 3; the encoder asserts neither of those two, so this is the only test of them.
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && op->src[1]->type == VORN_TYPE_F32 &&
           op->src[2]->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && s0->ne[0] == 24 && op->src[2]->ne[0] == 24 &&
           op->src[1]->ne[0] >= 3 && op->ne[0] == 4 && op->ne[1] == 4 && vorn_metal_fits_i32(s0);
}

bool dsv4_hc_pre_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    // The encoder asserts only the four rows of src[0]; that src[1] carries four weights in a row
    // is tested here alone.
    return dev->props.has_simdgroup_reduction && s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 &&
           op->type == VORN_TYPE_F32 && s0->ne[1] == 4 && s1->ne[0] == 4 && vorn_metal_fits_i32(s0);
}

bool dsv4_hc_post_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    for (int i = 0; i < 4; ++i) {
        if (op->src[i]->type != VORN_TYPE_F32) return false;
    }
    // Four appears on each source but x: four rows per token in src[1], four values in src[2], and
    // a 4 x 4 matrix in src[3], the shape that the comb operator writes.
    return dev->props.has_simdgroup_reduction && op->type == VORN_TYPE_F32 && op->src[1]->ne[1] == 4 &&
           op->src[2]->ne[0] == 4 && op->src[3]->ne[0] == 4 && op->src[3]->ne[1] == 4 && vorn_metal_fits_i32(op);
}

} // namespace

// Each record pairs a check with the encoder that relies on it, so a limit relaxed in one has to
// be followed in the other. Only the two state-space operators set movable; the rest keep the
// member's default. The Walsh-Hadamard functions have no record here and are called by name.
VORN_METAL_OP(ssm_conv)          = {.supports = ssm_conv_supported, .encode = encode_ssm_conv, .movable = true};
VORN_METAL_OP(ssm_scan)          = {.supports = ssm_scan_supported, .encode = encode_ssm_scan, .movable = true};
VORN_METAL_OP(rwkv_wkv6)         = {.supports = rwkv_wkv6_supported, .encode = encode_rwkv_wkv6};
VORN_METAL_OP(rwkv_wkv7)         = {.supports = rwkv_wkv7_supported, .encode = encode_rwkv_wkv7};
VORN_METAL_OP(gated_delta_net)   = {.supports = gated_delta_net_supported, .encode = encode_gated_delta_net};
VORN_METAL_OP(solve_tri)         = {.supports = solve_tri_supported, .encode = encode_solve_tri};
VORN_METAL_OP(lightning_indexer) = {.supports = lightning_indexer_supported, .encode = encode_lightning_indexer};
VORN_METAL_OP(dsv4_hc_comb)      = {.supports = dsv4_hc_comb_supported, .encode = encode_dsv4_hc_comb};
VORN_METAL_OP(dsv4_hc_pre)       = {.supports = dsv4_hc_pre_supported, .encode = encode_dsv4_hc_pre};
VORN_METAL_OP(dsv4_hc_post)      = {.supports = dsv4_hc_post_supported, .encode = encode_dsv4_hc_post};
