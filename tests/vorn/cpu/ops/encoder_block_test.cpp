// One block of the speech encoder, built with the operator constructors in
// both attention forms (fused with the padded key/value cache, and the
// separate matrix products with softmax), computed on the CPU and compared
// with the same block worked out in double precision.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// With these sizes a head is d = 64 channels wide, and n_ctx = 70 rounds up to P = (70 + 255) &
// ~255 = 256 cache positions, so 186 of them are padding. S must stay a multiple of H, or the
// reshapes into heads no longer match the element count.
constexpr int64_t S = 128, H = 2, d = S / H, n_ctx = 70, P = (n_ctx + 255) & ~255, M = 4 * S;
constexpr float eps = 1e-5f;

// Matrices hold inputs along ne0 and outputs along ne1. The key projection has no bias, hence no
// field for one.
struct block_weights {
    vorn_tensor * attn_ln_w, * attn_ln_b, * wq, * bq, * wk, * wv, * bv, * wo, * bo;
    vorn_tensor * mlp_ln_w, * mlp_ln_b, * w0, * b0, * w2, * b2;
};

vorn_tensor * weight(vorn_context * ctx, int64_t ne0, int64_t ne1, uint64_t seed, double range) {
    return fill(tensor(ctx, VORN_TYPE_F32, ne0, ne1), seed, range);
}

// Each tensor has its own seed, and the seeds are the same on each call, which the byte comparison
// between thread counts relies on. Matrix ranges shrink with the square root of the input width
// (1/sqrt(128), about 0.088), so a sum over 128 products stays near the size of its inputs.
block_weights make_weights(vorn_context * ctx) {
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

vorn_tensor * norm_affine(vorn_context * ctx, vorn_tensor * x, vorn_tensor * w, vorn_tensor * b) {
    return vorn_add(ctx, vorn_mul(ctx, vorn_norm(ctx, x, eps), w), b);
}

// The block as the encoder graph builds it.
vorn_tensor * build_block(vorn_context * ctx, vorn_tensor * x, const block_weights & w, bool flash, vorn_cgraph * gf) {
    const float kq_scale = 1.0f / std::sqrt((float) d);
    vorn_tensor * h = norm_affine(ctx, x, w.attn_ln_w, w.attn_ln_b);
    vorn_tensor * q = vorn_add(ctx, vorn_mul_mat(ctx, w.wq, h), w.bq);
    vorn_tensor * k = vorn_mul_mat(ctx, w.wk, h);
    vorn_tensor * v = vorn_add(ctx, vorn_mul_mat(ctx, w.wv, h), w.bv);
    // Swaps heads and positions: [d, H, n_ctx] becomes [d, n_ctx, H], so that each head is its own
    // matrix of queries.
    vorn_tensor * qh = vorn_permute(ctx, vorn_reshape_3d(ctx, q, d, H, n_ctx), 0, 2, 1, 3);
    vorn_tensor * a;
    if (flash) {
        vorn_tensor * kpad = tensor(ctx, VORN_TYPE_F16, P * S);
        vorn_tensor * vpad = tensor(ctx, VORN_TYPE_F16, P * S);
        // Only the first n_ctx positions are written by the copies below, so the zeros put here
        // are what attention sees in the other 186.
        memset(kpad->data, 0, vorn_nbytes(kpad));
        memset(vpad->data, 0, vorn_nbytes(vpad));
        // The views given to attention below refer to the cache, not to this copy, so nothing in
        // the graph links the two. Expanding both copies now puts them ahead of the attention;
        // without that it could read a cache still full of zeros.
        vorn_build_forward_expand(gf, vorn_cpy(ctx, k, vorn_view_1d(ctx, kpad, n_ctx * S, 0)));
        vorn_build_forward_expand(gf, vorn_cpy(ctx, v, vorn_view_1d(ctx, vpad, n_ctx * S, 0)));
        const size_t es = vorn_element_size(kpad);
        // Splits the heads by strides alone: the next position is S * es = 256 bytes on, the next
        // head d * es = 128 bytes on. The shape is [d, P, H] with P, not n_ctx, so padding takes
        // part.
        vorn_tensor * kv = vorn_view_3d(ctx, kpad, d, P, H, S * es, d * es, 0);
        vorn_tensor * vv = vorn_view_3d(ctx, vpad, d, P, H, S * es, d * es, 0);
        // There is no mask, so the zero padding keys also get a share of the softmax.
        a = vorn_reshape_2d(ctx, vorn_flash_attn_ext(ctx, qh, kv, vv, nullptr, kq_scale, 0.0f, 0.0f), S, n_ctx);
    } else {
        vorn_tensor * kh = vorn_permute(ctx, vorn_cast(ctx, vorn_reshape_3d(ctx, k, d, H, n_ctx), VORN_TYPE_F32), 0, 2, 1, 3);
        // Gives [keys, queries, H]; the softmax then runs along ne0, over the keys of one query.
        vorn_tensor * kq = vorn_mul_mat(ctx, kh, qh);
        vorn_tensor * s = vorn_soft_max_ext(ctx, kq, nullptr, kq_scale, 0.0f);
        // Values go to [n_ctx, d, H], positions first, so that the product with the softmax rows
        // sums over positions.
        vorn_tensor * vh = vorn_cast(ctx, vorn_permute(ctx, vorn_reshape_3d(ctx, v, d, H, n_ctx), 1, 2, 0, 3), VORN_TYPE_F32);
        a = vorn_cont_2d(ctx, vorn_permute(ctx, vorn_mul_mat(ctx, vh, s), 0, 2, 1, 3), S, n_ctx);
    }
    // Reassigning x makes the attention output plus its input the residual that the last line adds
    // again.
    x = vorn_add(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.wo, a), w.bo), x);
    h = norm_affine(ctx, x, w.mlp_ln_w, w.mlp_ln_b);
    h = vorn_gelu(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.w0, h), w.b0));
    return vorn_add(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.w2, h), w.b2), x);
}

using mat = std::vector<std::vector<double>>;  // [position][channel]

mat read(const vorn_tensor * t) {
    mat m((size_t) t->ne[1], std::vector<double>((size_t) t->ne[0]));
    for (int64_t i = 0; i < t->ne[1]; i++)
        for (int64_t c = 0; c < t->ne[0]; c++) m[(size_t) i][(size_t) c] = get(t, c, i);
    return m;
}

// A null b means no bias, as for the keys.
mat linear(const mat & x, const vorn_tensor * wt, const vorn_tensor * b) {
    mat y(x.size(), std::vector<double>((size_t) wt->ne[1], 0.0));
    for (size_t i = 0; i < x.size(); i++)
        for (int64_t o = 0; o < wt->ne[1]; o++) {
            double s = b ? get(b, o) : 0.0;
            for (int64_t c = 0; c < wt->ne[0]; c++) s += get(wt, c, o) * x[i][(size_t) c];
            y[i][(size_t) o] = s;
        }
    return y;
}

// The variance divides by the count, not by count - 1, and eps is added under the root, as the
// graph's normalisation must also do for the results to agree.
mat norm(const mat & x, const vorn_tensor * w, const vorn_tensor * b) {
    mat y = x;
    for (auto & row : y) {
        double mean = 0, var = 0;
        for (double v : row) mean += v;
        mean /= row.size();
        for (double v : row) var += (v - mean) * (v - mean);
        var /= row.size();
        for (size_t c = 0; c < row.size(); c++) row[c] = (row[c] - mean) / std::sqrt(var + eps) * get(w, (int64_t) c) + get(b, (int64_t) c);
    }
    return y;
}

double f16r(double v) { return vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v)); }

// The block in double precision; the fused form reads keys and values back
// from the half-precision cache, padding positions included.
mat reference(const mat & x0, const block_weights & w, bool flash) {
    mat h = norm(x0, w.attn_ln_w, w.attn_ln_b);
    const mat q = linear(h, w.wq, w.bq), k = linear(h, w.wk, nullptr), v = linear(h, w.wv, w.bv);
    const int64_t n_keys = flash ? P : n_ctx;
    mat a((size_t) n_ctx, std::vector<double>((size_t) S, 0.0));
    for (int64_t hd = 0; hd < H; hd++)
        for (int64_t i = 0; i < n_ctx; i++) {
            std::vector<double> s((size_t) n_keys, 0.0);
            double mx = -INFINITY;
            for (int64_t j = 0; j < n_keys; j++) {
                double dot = 0;
                // Padding keys are zero, so their score stays 0, but they still count in the
                // softmax. Were all scores 0, each weight would be 1/256 in the fused form and
                // 1/70 in the separate one.
                if (j < n_ctx) {
                    for (int64_t e = 0; e < d; e++) {
                        const double kv = k[(size_t) j][(size_t) (hd * d + e)];
                        dot += q[(size_t) i][(size_t) (hd * d + e)] * (flash ? f16r(kv) : kv);
                    }
                }
                s[(size_t) j] = dot / std::sqrt((double) d);
                mx = std::max(mx, s[(size_t) j]);
            }
            double sum = 0;
            // Subtracting the largest score keeps every exponent at or below zero, so exp cannot
            // overflow; the factor cancels in acc / sum.
            for (double & z : s) { z = std::exp(z - mx); sum += z; }
            for (int64_t e = 0; e < d; e++) {
                double acc = 0;
                // Stopping at n_ctx loses nothing, since padding values are zero; their weights
                // are already in sum.
                for (int64_t j = 0; j < n_ctx; j++) {
                    const double vv = v[(size_t) j][(size_t) (hd * d + e)];
                    acc += s[(size_t) j] * (flash ? f16r(vv) : vv);
                }
                a[(size_t) i][(size_t) (hd * d + e)] = acc / sum;
            }
        }
    mat x = linear(a, w.wo, w.bo);
    for (size_t i = 0; i < x.size(); i++)
        for (size_t c = 0; c < x[i].size(); c++) x[i][c] += x0[i][c];
    h = norm(x, w.mlp_ln_w, w.mlp_ln_b);
    h = linear(h, w.w0, w.b0);
    // The tanh approximation of GELU.
    for (auto & row : h)
        for (double & z : row) z = 0.5 * z * (1 + std::tanh(0.7978845608 * z * (1 + 0.044715 * z * z)));
    mat y = linear(h, w.w2, w.b2);
    for (size_t i = 0; i < y.size(); i++)
        for (size_t c = 0; c < y[i].size(); c++) y[i][c] += x[i][c];
    return y;
}

} // namespace

TEST(EncoderBlock, BothAttentionFormsComputeTheBlock) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "separate attention operators");
        std::vector<uint8_t> first;
        // One thread must come first: its bytes become the standard for 3 and 8 threads, and it
        // alone is checked against the slow reference.
        for (int n : {1, 3, 8}) {
            context_ptr ctx = make_context(64u << 20);
            const block_weights w = make_weights(ctx.get());
            vorn_tensor * x = fill(tensor(ctx.get(), VORN_TYPE_F32, S, n_ctx), 1, 1.0);
            // The graph has to exist before the block is built, because the fused form adds its
            // cache copies to it during building.
            vorn_cgraph * gf = vorn_new_graph_custom(ctx.get(), 4096, false);
            vorn_tensor * y = build_block(ctx.get(), x, w, flash, gf);
            vorn_build_forward_expand(gf, y);
            ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), gf, n), VORN_STATUS_SUCCESS);
            const std::vector<uint8_t> bytes = element_bytes(y);
            if (!first.empty()) {
                EXPECT_TRUE(bytes == first) << "result on " << n << " threads differs from one thread";
                continue;
            }
            first = bytes;
            // The input is read back after the computation, so this relies on the graph leaving x
            // unchanged.
            const mat want = reference(read(x), w, flash);
            const mat got = read(y);
            std::vector<double> g, r;
            for (size_t i = 0; i < got.size(); i++) {
                g.insert(g.end(), got[i].begin(), got[i].end());
                r.insert(r.end(), want[i].begin(), want[i].end());
            }
            // GELU goes through a half-precision table; the fused form also
            // keeps keys and values in half precision
            expect_near(g, r, 1e-3);
        }
    }
}
