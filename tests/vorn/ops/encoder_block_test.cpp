// The speech encoder written with the operator constructors: positional
// embedding, pre-norm self-attention and MLP blocks (with and without the
// fused attention node), final normalisation. Checks the node sequence of a
// block and the node and leaf counts of the whole graph.

#include "ops-test.h"

#include <algorithm>

using namespace ops_test;

namespace {

constexpr int64_t S = 64, H = 4, D = S / H; // state width, heads, head width
constexpr int64_t N_CTX = 30;                // frames of the window
// Rounds up to a multiple of 256: 30 + 255 = 285, and clearing the low eight bits leaves 256. A
// block fills just the first N_CTX positions of a cache.
constexpr int64_t P = (N_CTX + 255) & ~255;  // padded key positions
constexpr int64_t N_AUDIO_CTX = 50;
constexpr float EPS = 1e-5f;

// make_block fills this by position and all members have one type, so a change of order compiles
// unnoticed. The key projection has no bias, which leaves the 15 tensors per block that the leaf
// counts rely on.
struct block_weights {
    vorn_tensor *attn_ln_w, *attn_ln_b, *q_w, *q_b, *k_w, *v_w, *v_b, *out_w, *out_b;
    vorn_tensor *mlp_ln_w, *mlp_ln_b, *mlp0_w, *mlp0_b, *mlp2_w, *mlp2_b;
};

// Builds the graph in a context without data, so tensors carry shapes and links but nothing is
// computed. encoder makes the inputs and caches, chains block once per layer and ends with a final
// norm.
class EncoderGraph : public OpsNoAlloc {
protected:
    const vorn_type wtype = VORN_TYPE_F16;

    vorn_tensor * bias(int64_t n) { return f32({n, 1, 1, 1}); }
    // Input width comes first because vorn_mul_mat matches ne[0] of both operands and returns
    // ne[1] of the first: weight(64, 256) turns {64, 30} into {256, 30}.
    vorn_tensor * weight(int64_t in, int64_t out) { return t(wtype, {in, out, 1, 1}); }

    block_weights make_block() {
        return {bias(S), bias(S), weight(S, S), bias(S), weight(S, S), weight(S, S), bias(S), weight(S, S), bias(S),
                bias(S), bias(S), weight(S, 4 * S), bias(4 * S), weight(4 * S, S), bias(S)};
    }

    vorn_tensor * layer_norm(vorn_tensor * x, vorn_tensor * w, vorn_tensor * b) {
        return vorn_add(ctx, vorn_mul(ctx, vorn_norm(ctx, x, EPS), w), b);
    }

    // Returns a tensor shaped like x. gf and the caches matter to the flash path only; the plain
    // path's nodes are collected when encoder expands its final tensor.
    vorn_tensor * block(vorn_cgraph * gf, vorn_tensor * x, const block_weights & w, bool flash,
                        vorn_tensor * kv_k, vorn_tensor * kv_v) {
        const float kq_scale = 1.0f / sqrtf((float) D);
        vorn_tensor * h = layer_norm(x, w.attn_ln_w, w.attn_ln_b);
        vorn_tensor * q = vorn_add(ctx, vorn_mul_mat(ctx, w.q_w, h), w.q_b);
        vorn_tensor * k = vorn_mul_mat(ctx, w.k_w, h);
        vorn_tensor * v = vorn_add(ctx, vorn_mul_mat(ctx, w.v_w, h), w.v_b);
        vorn_tensor * qh = vorn_permute(ctx, vorn_reshape_3d(ctx, q, D, H, N_CTX), 0, 2, 1, 3);

        vorn_tensor * attn;
        if (flash) {
            // The attention reads views whose source is the cache, not the copy, so a walk from
            // the result would miss the copies. Expanding them here puts them in the graph, ahead
            // of the attention that needs them.
            vorn_build_forward_expand(gf, vorn_cpy(ctx, k, vorn_view_1d(ctx, kv_k, N_CTX * S, 0)));
            vorn_build_forward_expand(gf, vorn_cpy(ctx, v, vorn_view_1d(ctx, kv_v, N_CTX * S, 0)));
            const size_t es = vorn_element_size(kv_k);
            // Positions are S elements apart and heads D, so each cached row holds its heads side
            // by side. The last element ends at 255 * 128 + 3 * 32 + 32 = 32768 bytes, exactly the
            // cache size.
            vorn_tensor * kv = vorn_view_3d(ctx, kv_k, D, P, H, S * es, D * es, 0);
            vorn_tensor * vv = vorn_view_3d(ctx, kv_v, D, P, H, S * es, D * es, 0);
            attn = vorn_flash_attn_ext(ctx, qh, kv, vv, nullptr, kq_scale, 0.0f, 0.0f);
            attn = vorn_reshape_2d(ctx, attn, S, N_CTX);
        } else {
            vorn_tensor * kh = vorn_permute(ctx, vorn_cast(ctx, vorn_reshape_3d(ctx, k, D, H, N_CTX), wtype), 0, 2, 1, 3);
            vorn_tensor * kq = vorn_mul_mat(ctx, kh, qh);
            vorn_tensor * s = vorn_soft_max_ext(ctx, kq, nullptr, kq_scale, 0.0f);
            // Axes 1, 2, 0 turn {16, 4, 30} into {30, 16, 4}, so ne[0] matches the 30 weights in a
            // row of s. vorn_mul_mat refuses a transposed first operand, hence the cast after the
            // permute, which writes the values out packed.
            vorn_tensor * vh = vorn_cast(ctx, vorn_permute(ctx, vorn_reshape_3d(ctx, v, D, H, N_CTX), 1, 2, 0, 3), wtype);
            // The product is {16, 30, 4}. The permute to {16, 4, 30} leaves it non-contiguous, so
            // joining the heads into {64, 30} takes a copy, not a reshape.
            attn = vorn_cont_2d(ctx, vorn_permute(ctx, vorn_mul_mat(ctx, vh, s), 0, 2, 1, 3), S, N_CTX);
        }
        x = vorn_add(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.out_w, attn), w.out_b), x);

        h = layer_norm(x, w.mlp_ln_w, w.mlp_ln_b);
        h = vorn_gelu(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.mlp0_w, h), w.mlp0_b));
        return vorn_add(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.mlp2_w, h), w.mlp2_b), x);
    }

    // The whole encoder graph; returns its final tensor.
    vorn_tensor * encoder(vorn_cgraph * gf, int n_layer, bool flash) {
        vorn_tensor * pos = f32({S, N_AUDIO_CTX, 1, 1});
        vorn_tensor * embd_conv = f32({N_CTX, S, 1, 1}); // frames first
        vorn_tensor * kv_k = f16({S * P, 1, 1, 1});
        vorn_tensor * kv_v = f16({S * P, 1, 1, 1});

        // Uses the first 30 of the 50 position rows. The vorn_view_tensor result counts as a leaf,
        // not as a node.
        vorn_tensor * x = vorn_add(ctx, vorn_view_2d(ctx, pos, S, N_CTX, pos->nb[1], 0),
                                   vorn_cont(ctx, vorn_transpose(ctx, vorn_view_tensor(ctx, embd_conv))));
        // All layers share both caches from offset 0. A layer's keys and values depend on the
        // previous layer's output, so that layer's attention comes before the copies that
        // overwrite its cache.
        for (int il = 0; il < n_layer; ++il) {
            x = block(gf, x, make_block(), flash, kv_k, kv_v);
        }
        vorn_tensor * y = layer_norm(x, bias(S), bias(S));
        vorn_build_forward_expand(gf, y);
        return y;
    }
};

// Nodes of one block, in the order they are built.
const std::vector<vorn_op> block_ops_plain = {
    VORN_OP_NORM, VORN_OP_MUL, VORN_OP_ADD,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_MUL_MAT, VORN_OP_MUL_MAT, VORN_OP_ADD,
    VORN_OP_RESHAPE, VORN_OP_PERMUTE,
    VORN_OP_RESHAPE, VORN_OP_CPY, VORN_OP_PERMUTE, VORN_OP_MUL_MAT, VORN_OP_SOFT_MAX,
    VORN_OP_RESHAPE, VORN_OP_PERMUTE, VORN_OP_CPY, VORN_OP_MUL_MAT, VORN_OP_PERMUTE, VORN_OP_CONT,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_ADD,
    VORN_OP_NORM, VORN_OP_MUL, VORN_OP_ADD,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_UNARY,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_ADD,
};

// Against the plain list, 11 attention nodes give way to 8: two views and two copies to fill the
// caches, two views to read them, the fused node and a reshape.
const std::vector<vorn_op> block_ops_flash = {
    VORN_OP_NORM, VORN_OP_MUL, VORN_OP_ADD,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_MUL_MAT, VORN_OP_MUL_MAT, VORN_OP_ADD,
    VORN_OP_RESHAPE, VORN_OP_PERMUTE,
    VORN_OP_VIEW, VORN_OP_CPY, VORN_OP_VIEW, VORN_OP_CPY,
    VORN_OP_VIEW, VORN_OP_VIEW, VORN_OP_FLASH_ATTN_EXT, VORN_OP_RESHAPE,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_ADD,
    VORN_OP_NORM, VORN_OP_MUL, VORN_OP_ADD,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_UNARY,
    VORN_OP_MUL_MAT, VORN_OP_ADD, VORN_OP_ADD,
};

} // namespace

TEST_F(EncoderGraph, OneBlockExpandsToTheExpectedNodes) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        vorn_cgraph * gf = vorn_new_graph_custom(ctx, 4096, false);
        vorn_tensor * y = encoder(gf, 1, flash);
        const std::vector<vorn_op> & block_ops = flash ? block_ops_flash : block_ops_plain;

        // 4 nodes bring the input in (view, transpose, cont, add), 3 normalise the output
        const int n_nodes = vorn_graph_n_nodes(gf);
        // This must be an ASSERT: the loop below indexes nodes on the strength of this count, 40
        // plain or 37 with flash.
        ASSERT_EQ(n_nodes, 4 + (int) block_ops.size() + 3);
        EXPECT_EQ(block_ops.size(), flash ? 30u : 33u);
        // the graph orders nodes by its walk from the result; compare as multisets
        std::vector<vorn_op> got, want = block_ops;
        for (size_t i = 0; i < block_ops.size(); ++i) {
            got.push_back(vorn_graph_node(gf, 4 + (int) i)->op);
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(vorn_graph_node(gf, -1), y);
        EXPECT_EQ(y->type, VORN_TYPE_F32);
        EXPECT_EQ(y->ne[0], S);
        EXPECT_EQ(y->ne[1], N_CTX);
        // leafs: the positional embedding, the convolution output, 15 weights per
        // block, the two of the final norm, and with flash the two padded caches
        EXPECT_EQ(gf->n_leafs, 2 + 15 + 2 + (flash ? 2 : 0));
    }
}

// Four blocks give 139 nodes and 64 leafs plain, 127 and 66 with flash. The shared caches add 2
// leafs in all, not 2 per block; the plain graph doesn't reach them.
TEST_F(EncoderGraph, WholeEncoderGrowsByOneBlockAtATime) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "plain attention");
        const int per_block = flash ? 30 : 33;
        vorn_cgraph * gf = vorn_new_graph_custom(ctx, 4096, false);
        encoder(gf, 4, flash);
        EXPECT_EQ(vorn_graph_n_nodes(gf), 4 + 4 * per_block + 3);
        EXPECT_EQ(gf->n_leafs, 2 + 4 * 15 + 2 + (flash ? 2 : 0));
    }
}
