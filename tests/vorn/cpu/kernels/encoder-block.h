/*
 * Builds the operator graph of a pre-norm transformer block: attention, then a GELU feed-forward
 * stage, each added back onto its input. make_weights fills the weights from fixed seeds, and
 * build_block chains them onto x, which must be S by n_ctx. No operator runs here; the caller
 * expands the returned node into a graph and computes it. In the fused form the cache copies enter
 * gf inside build_block, so the same gf must take the result afterwards.
 */
#pragma once

// One block of the speech encoder written with the operator constructors, in
// both attention forms: fused over a padded half-precision key/value cache,
// or separate matrix products with softmax. Shared by the test that checks
// it against double precision and the test that pins its bytes.

#include "kernel-test.h"

namespace encoder_block {

using namespace kernel_test;

// This gives d = 64 and M = 512. P rounds n_ctx up to a multiple of 256: (70 + 255) & ~255 = 256.
inline constexpr int64_t S = 128, H = 2, d = S / H, n_ctx = 70, P = (n_ctx + 255) & ~255, M = 4 * S;
inline constexpr float eps = 1e-5f;

struct block_weights {
    vorn_tensor * attn_ln_w, * attn_ln_b, * wq, * bq, * wk, * wv, * bv, * wo, * bo;
    vorn_tensor * mlp_ln_w, * mlp_ln_b, * w0, * b0, * w2, * b2;
};

inline vorn_tensor * weight(vorn_context * ctx, int64_t ne0, int64_t ne1, uint64_t seed, double range) {
    return fill(tensor(ctx, VORN_TYPE_F32, ne0, ne1), seed, range);
}

inline block_weights make_weights(vorn_context * ctx) {
    // The range shrinks with the square root of the row length, about 0.088 for 128 and 0.044 for
    // the 512 of w2, which keeps the products from growing with width.
    const double r = 1.0 / std::sqrt((double) S);
    block_weights w;
    w.attn_ln_w = weight(ctx, S, 1, 10, 1.0); w.attn_ln_b = weight(ctx, S, 1, 11, 0.1);
    w.wq = weight(ctx, S, S, 12, r); w.bq = weight(ctx, S, 1, 13, 0.1);
    w.wk = weight(ctx, S, S, 14, r);
    w.wv = weight(ctx, S, S, 15, r); w.bv = weight(ctx, S, 1, 16, 0.1);
    w.wo = weight(ctx, S, S, 17, r); w.bo = weight(ctx, S, 1, 18, 0.1);
    w.mlp_ln_w = weight(ctx, S, 1, 19, 1.0); w.mlp_ln_b = weight(ctx, S, 1, 20, 0.1);
    w.w0 = weight(ctx, S, M, 21, r); w.b0 = weight(ctx, M, 1, 22, 0.1);
    w.w2 = weight(ctx, M, S, 23, 1.0 / std::sqrt((double) M)); w.b2 = weight(ctx, S, 1, 24, 0.1);
    return w;
}

inline vorn_tensor * norm_affine(vorn_context * ctx, vorn_tensor * x, vorn_tensor * w, vorn_tensor * b) {
    return vorn_add(ctx, vorn_mul(ctx, vorn_norm(ctx, x, eps), w), b);
}

// The block as the encoder graph builds it.
inline vorn_tensor * build_block(vorn_context * ctx, vorn_tensor * x, const block_weights & w, bool flash, vorn_cgraph * gf) {
    const float kq_scale = 1.0f / std::sqrt((float) d);
    vorn_tensor * h = norm_affine(ctx, x, w.attn_ln_w, w.attn_ln_b);
    vorn_tensor * q = vorn_add(ctx, vorn_mul_mat(ctx, w.wq, h), w.bq);
    vorn_tensor * k = vorn_mul_mat(ctx, w.wk, h);
    vorn_tensor * v = vorn_add(ctx, vorn_mul_mat(ctx, w.wv, h), w.bv);
    // [128, 70] becomes [64, 2, 70] and then [64, 70, 2], one matrix per head.
    vorn_tensor * qh = vorn_permute(ctx, vorn_reshape_3d(ctx, q, d, H, n_ctx), 0, 2, 1, 3);
    vorn_tensor * a;
    if (flash) {
        vorn_tensor * kpad = tensor(ctx, VORN_TYPE_F16, P * S);
        vorn_tensor * vpad = tensor(ctx, VORN_TYPE_F16, P * S);
        // The copies fill only the first 70 of 256 rows. No mask is passed, so attention reads the
        // rest too, and they must hold defined values.
        memset(kpad->data, 0, vorn_nbytes(kpad));
        memset(vpad->data, 0, vorn_nbytes(vpad));
        // The views read below do not depend on these copies, so expanding the result alone would
        // miss them. Expanding them first also puts them ahead of the attention.
        vorn_build_forward_expand(gf, vorn_cpy(ctx, k, vorn_view_1d(ctx, kpad, n_ctx * S, 0)));
        vorn_build_forward_expand(gf, vorn_cpy(ctx, v, vorn_view_1d(ctx, vpad, n_ctx * S, 0)));
        const size_t es = vorn_element_size(kpad);
        // Strides alone split the heads: a step in P skips a whole row of S elements, a step in H
        // skips d, so head 1 starts at element 64 of each row.
        vorn_tensor * kv = vorn_view_3d(ctx, kpad, d, P, H, S * es, d * es, 0);
        vorn_tensor * vv = vorn_view_3d(ctx, vpad, d, P, H, S * es, d * es, 0);
        a = vorn_reshape_2d(ctx, vorn_flash_attn_ext(ctx, qh, kv, vv, nullptr, kq_scale, 0.0f, 0.0f), S, n_ctx);
    } else {
        vorn_tensor * kh = vorn_permute(ctx, vorn_cast(ctx, vorn_reshape_3d(ctx, k, d, H, n_ctx), VORN_TYPE_F32), 0, 2, 1, 3);
        vorn_tensor * kq = vorn_mul_mat(ctx, kh, qh);
        vorn_tensor * s = vorn_soft_max_ext(ctx, kq, nullptr, kq_scale, 0.0f);
        // Values become [70, 64, 2], so the product with s sums over positions and yields [64, 70,
        // 2].
        vorn_tensor * vh = vorn_cast(ctx, vorn_permute(ctx, vorn_reshape_3d(ctx, v, d, H, n_ctx), 1, 2, 0, 3), VORN_TYPE_F32);
        a = vorn_cont_2d(ctx, vorn_permute(ctx, vorn_mul_mat(ctx, vh, s), 0, 2, 1, 3), S, n_ctx);
    }
    x = vorn_add(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.wo, a), w.bo), x);
    h = norm_affine(ctx, x, w.mlp_ln_w, w.mlp_ln_b);
    h = vorn_gelu(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.w0, h), w.b0));
    return vorn_add(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.w2, h), w.b2), x);
}

} // namespace encoder_block
