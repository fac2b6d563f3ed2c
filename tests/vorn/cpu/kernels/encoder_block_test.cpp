// One block of the speech encoder, built with the operator constructors in
// both attention forms (fused with the padded key/value cache, and the
// separate matrix products with softmax), computed on the CPU and compared
// with the same block worked out in double precision.

#include "encoder-block.h"

using namespace kernel_test;
using namespace encoder_block;

namespace {

using mat = std::vector<std::vector<double>>;  // [position][channel]

// Copies the first matrix of a tensor into doubles. ne[0] counts channels and ne[1] positions,
// while get takes the channel index first, so the indices swap on the way.
mat read(const vorn_tensor * t) {
    mat m((size_t) t->ne[1], std::vector<double>((size_t) t->ne[0]));
    for (int64_t i = 0; i < t->ne[1]; i++)
        for (int64_t c = 0; c < t->ne[0]; c++) m[(size_t) i][(size_t) c] = get(t, c, i);
    return m;
}

// Each row of wt holds the weights of one output channel, so output o is the dot product of row o
// with the position's input. A null b means no bias, as for the key projection.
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

// Normalises each position over its own channels. The variance divides by the channel count, not
// by one less, and eps is added inside the root, so a constant row does not divide by zero.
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

// Rounds a value as a store in half precision would, passing through single precision first.
double f16r(double v) { return vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v)); }

// The block in double precision; the fused form reads keys and values back
// from the half-precision cache, padding positions included.
mat reference(const mat & x0, const block_weights & w, bool flash) {
    mat h = norm(x0, w.attn_ln_w, w.attn_ln_b);
    const mat q = linear(h, w.wq, w.bq), k = linear(h, w.wk, nullptr), v = linear(h, w.wv, w.bv);
    const int64_t n_keys = flash ? P : n_ctx;
    // Heads lie side by side in one row: head hd owns channels hd * d to hd * d + d - 1.
    mat a((size_t) n_ctx, std::vector<double>((size_t) S, 0.0));
    for (int64_t hd = 0; hd < H; hd++)
        for (int64_t i = 0; i < n_ctx; i++) {
            std::vector<double> s((size_t) n_keys, 0.0);
            double mx = -INFINITY;
            for (int64_t j = 0; j < n_keys; j++) {
                double dot = 0;
                // A padding key keeps the score 0, not minus infinity, so it still takes a share
                // of the softmax. With three real keys that all score 0 and one padding key, each
                // weight is 1/4 instead of 1/3.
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
            // Subtracting the largest score keeps every exponential at or below 1. The factor
            // cancels in acc / sum, and sum is at least 1.
            for (double & z : s) { z = std::exp(z - mx); sum += z; }
            for (int64_t e = 0; e < d; e++) {
                double acc = 0;
                // Stops at n_ctx even in the fused form: padding values add nothing here, though
                // their weights are already in sum.
                for (int64_t j = 0; j < n_ctx; j++) {
                    const double vv = v[(size_t) j][(size_t) (hd * d + e)];
                    acc += s[(size_t) j] * (flash ? f16r(vv) : vv);
                }
                a[(size_t) i][(size_t) (hd * d + e)] = acc / sum;
            }
        }
    mat x = linear(a, w.wo, w.bo);
    // The first residual adds the block's raw input, not its normalised copy.
    for (size_t i = 0; i < x.size(); i++)
        for (size_t c = 0; c < x[i].size(); c++) x[i][c] += x0[i][c];
    h = norm(x, w.mlp_ln_w, w.mlp_ln_b);
    h = linear(h, w.w0, w.b0);
    // The tanh form of GELU, evaluated directly in double precision.
    for (auto & row : h)
        for (double & z : row) z = 0.5 * z * (1 + std::tanh(0.7978845608 * z * (1 + 0.044715 * z * z)));
    mat y = linear(h, w.w2, w.b2);
    // The second residual starts from the attention result x, which already contains x0.
    for (size_t i = 0; i < y.size(); i++)
        for (size_t c = 0; c < y[i].size(); c++) y[i][c] += x[i][c];
    return y;
}

} // namespace

TEST(EncoderBlock, BothAttentionFormsComputeTheBlock) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "separate attention operators");
        std::vector<uint8_t> first;
        // One thread must come first: its bytes become the baseline for 3 and 8 threads.
        for (int n : {1, 3, 8}) {
            // Each run builds its own context, weights and input, so the byte comparison relies on
            // the fills repeating exactly.
            context_ptr ctx = make_context(64u << 20);
            const block_weights w = make_weights(ctx.get());
            vorn_tensor * x = fill(tensor(ctx.get(), VORN_TYPE_F32, S, n_ctx), 1, 1.0);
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
            // The inputs are read after the graph has run, so this holds only while the graph
            // leaves x and the weights unchanged.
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
