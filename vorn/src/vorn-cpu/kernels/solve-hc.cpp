// The batched lower-triangular solve and the hyper-connection kernels that
// mix four parallel residual streams per token. Every thread owns its own
// range of outputs: no barrier, no scratch.

#include "common.h"

using namespace vorn::ops;

namespace {

// Reads one float through all four byte strides, so permuted or padded tensors work; indices left
// out are 0. Going through memcpy puts no alignment demand on the address.
inline float f32_load(const vorn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    float v;
    memcpy(&v, (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], sizeof(v));
    return v;
}

// Same addressing as f32_load, but it returns a writable pointer even from a const tensor; the
// kernels here use it only on dst.
inline float * f32_ptr(const vorn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (float *) ((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

constexpr int64_t hc = 4;
// Per-token width of mixes and base: 4 * 6 = 24 values. The combination kernel reads the last 16,
// indices 8 to 23, as a 4 by 4 matrix.
constexpr int64_t hc_mix_dim = hc * (hc + 2);

} // namespace

extern "C" {

// Solves A * X = B by forward substitution, one column of X at a time. A column depends only on
// its own earlier rows, so threads split the columns of all matrices and never wait for each
// other. Entries of A above the diagonal are not read.
void vorn_compute_forward_solve_tri(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * a = dst->src[0];
    const vorn_tensor * b = dst->src[1];
    if (a->type != VORN_TYPE_F32 || b->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int64_t ne00 = a->ne[0], ne01 = a->ne[1], ne02 = a->ne[2], ne03 = a->ne[3];
    const int64_t ne10 = b->ne[0], ne11 = b->ne[1], ne12 = b->ne[2], ne13 = b->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(ne00 == ne01);
    VORN_ASSERT(ne0 == ne10);
    VORN_ASSERT(ne1 == ne11);
    VORN_ASSERT(ne02 == ne12 && ne12 == ne2);
    VORN_ASSERT(ne03 == ne13 && ne13 == ne3);
    // A's rows are also the rows of B and X: a different count would read
    // past one of them.
    VORN_ASSERT(ne01 == ne11);

    const int64_t n = ne00, k = ne10;
    const range r = split_even(k * ne2 * ne3, params->ith, params->nth);
    for (int64_t i = r.begin; i < r.end; i++) {
        // Unpacks the flat column number into batch indices and a column. With k = 3 and ne2 = 2,
        // i = 10 gives i3 = 10 / 6 = 1, i2 = 4 / 3 = 1 and c = 1.
        const int64_t i3 = i / (k * ne2);
        const int64_t i2 = (i % (k * ne2)) / k;
        const int64_t c = i % k;
        // Rows must go upward, because row j sums over the X rows 0 to j - 1 already stored in
        // dst. For A = [[2, 0], [1, 4]] and a column (6, 11), x0 = 6 / 2 = 3, then x1 = (11 - 3 *
        // 1) / 4 = 2. The diagonal has to be nonzero, as it is divided by unchecked.
        for (int64_t j = 0; j < n; j++) {
            float sum = 0.0f;
            for (int64_t m = 0; m < j; m++) {
                sum += f32_load(a, m, j, i2, i3) * f32_load(dst, c, m, i2, i3);
            }
            *f32_ptr(dst, c, j, i2, i3) = (f32_load(b, c, j, i2, i3) - sum) / f32_load(a, j, j, i2, i3);
        }
    }
}

// Turns each token's 16 logits into a 4 by 4 matrix whose rows and columns both sum to about 1: a
// softmax per row, then alternating column and row scaling. Tokens are independent, so each thread
// takes a range of them and keeps its matrix on the stack.
void vorn_compute_forward_dsv4_hc_comb(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * mixes = dst->src[0];
    const vorn_tensor * scale = dst->src[1];
    const vorn_tensor * base = dst->src[2];
    if (mixes->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const vorn_hc_comb_params prm = vorn_op_params_get<vorn_hc_comb_params>(dst);
    const float eps = prm.eps;
    const int32_t n_iter = prm.n_iter;
    const int64_t n_tokens = mixes->ne[1];
    VORN_ASSERT(scale->type == VORN_TYPE_F32);
    VORN_ASSERT(base->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(mixes->ne[0] == hc_mix_dim);
    VORN_ASSERT(dst->ne[0] == hc);
    VORN_ASSERT(dst->ne[1] == hc);
    VORN_ASSERT(dst->ne[2] == n_tokens);
    VORN_ASSERT(scale->ne[0] >= 3);
    VORN_ASSERT(base->ne[0] == hc_mix_dim);
    VORN_ASSERT(n_iter > 0);

    const float s2 = f32_load(scale, 2);
    const range r = split_even(n_tokens, params->ith, params->nth);
    for (int64_t t = r.begin; t < r.end; t++) {
        float P[hc][hc];
        for (int64_t row = 0; row < hc; row++) {
            float z[hc];
            for (int64_t c = 0; c < hc; c++) {
                // Skips the first 2 * hc = 8 entries: row 1, column 2 is 8 + 4 + 2 = 14, and row
                // 3, column 3 is 23, the last one.
                const int64_t m = 2 * hc + hc * row + c;
                z[c] = fmaf(f32_load(mixes, m, t), s2, f32_load(base, m));
            }
            // Subtracting the row maximum makes the largest exponent 0, so expf can't overflow for
            // finite logits and the sum below is at least 1.
            float mx = z[0];
            for (int64_t c = 1; c < hc; c++) {
                mx = z[c] > mx ? z[c] : mx;
            }
            float e[hc];
            for (int64_t c = 0; c < hc; c++) {
                e[c] = expf(z[c] - mx);
            }
            // The grouping fixes how the sum rounds; regrouping it can change the last bits of the
            // result.
            const float s = 1.0f / (e[3] + (e[2] + (e[0] + e[1])));
            for (int64_t c = 0; c < hc; c++) {
                P[row][c] = fmaf(e[c], s, eps);
            }
        }
        // The softmax already normalised the rows, so this column pass completes the first
        // iteration. That is why the loop below starts at 1 and n_iter = 1 skips it.
        for (int64_t c = 0; c < hc; c++) {
            const float k = 1.0f / (eps + P[0][c] + P[1][c] + P[2][c] + P[3][c]);
            for (int64_t row = 0; row < hc; row++) {
                P[row][c] *= k;
            }
        }
        for (int32_t it = 1; it < n_iter; it++) {
            float R[hc], K[hc];
            for (int64_t row = 0; row < hc; row++) {
                R[row] = 1.0f / (eps + P[row][0] + P[row][1] + P[row][2] + P[row][3]);
            }
            // Column sums are taken over the row-scaled values P * R before P itself is changed;
            // both factors are then applied in one pass. Since columns are scaled last, they end
            // closer to a sum of 1 than the rows do.
            for (int64_t c = 0; c < hc; c++) {
                float s = eps;
                for (int64_t row = 0; row < hc; row++) {
                    s += P[row][c] * R[row];
                }
                K[c] = 1.0f / s;
            }
            for (int64_t row = 0; row < hc; row++) {
                for (int64_t c = 0; c < hc; c++) {
                    P[row][c] = P[row][c] * R[row] * K[c];
                }
            }
        }
        // The column index goes on axis 0 and the row on axis 1, the layout in which the post
        // kernel reads its comb operand: the output stream first, the source stream second.
        for (int64_t row = 0; row < hc; row++) {
            for (int64_t c = 0; c < hc; c++) {
                *f32_ptr(dst, c, row, t) = P[row][c];
            }
        }
    }
}

// Collapses the streams of each token into one embedding, a weighted sum over h with one weight
// per stream and token. The stream count comes from x and isn't tied to the constant 4.
void vorn_compute_forward_dsv4_hc_pre(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * x = dst->src[0];
    const vorn_tensor * w = dst->src[1];
    if (x->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int64_t n_embd = x->ne[0], n_streams = x->ne[1], n_tokens = x->ne[2];
    VORN_ASSERT_AS(w->type == VORN_TYPE_F32, "weights->type == VORN_TYPE_F32");
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->ne[0] == n_embd);
    VORN_ASSERT(dst->ne[1] == n_tokens);
    VORN_ASSERT_AS(w->ne[0] == n_streams, "weights->ne[0] == hc");
    VORN_ASSERT_AS(w->ne[1] == n_tokens, "weights->ne[1] == n_tokens");

    const range r = split_even(n_embd * n_tokens, params->ith, params->nth);
    for (int64_t o = r.begin; o < r.end; o++) {
        // Work is split by output element, not by token, so two threads may share a token. With
        // n_embd = 8, o = 19 is element 3 of token 2.
        const int64_t e = o % n_embd, t = o / n_embd;
        float acc = 0.0f;
        for (int64_t h = 0; h < n_streams; h++) {
            acc = fmaf(f32_load(x, e, h, t), f32_load(w, h, t), acc);
        }
        *f32_ptr(dst, e, t) = acc;
    }
}

// Expands back to several streams: output stream j is x times its post weight plus a mix of all
// residual streams weighted by comb. Each output element reads every residual stream at that
// position, so dst must not overlap residual, or later streams would read values already replaced.
void vorn_compute_forward_dsv4_hc_post(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * x = dst->src[0];
    const vorn_tensor * residual = dst->src[1];
    const vorn_tensor * post = dst->src[2];
    const vorn_tensor * comb = dst->src[3];
    if (x->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int64_t n_embd = x->ne[0], n_tokens = x->ne[1], n_streams = residual->ne[1];
    VORN_ASSERT(residual->type == VORN_TYPE_F32);
    VORN_ASSERT(post->type == VORN_TYPE_F32);
    VORN_ASSERT(comb->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->ne[0] == n_embd);
    VORN_ASSERT_AS(dst->ne[1] == n_streams, "dst->ne[1] == hc");
    VORN_ASSERT(dst->ne[2] == n_tokens);
    VORN_ASSERT(residual->ne[0] == n_embd);
    VORN_ASSERT(residual->ne[2] == n_tokens);
    VORN_ASSERT_AS(post->ne[0] == n_streams, "post->ne[0] == hc");
    VORN_ASSERT(post->ne[1] == n_tokens);
    VORN_ASSERT_AS(comb->ne[0] == n_streams, "comb->ne[0] == hc");
    VORN_ASSERT_AS(comb->ne[1] == n_streams, "comb->ne[1] == hc");
    VORN_ASSERT(comb->ne[2] == n_tokens);

    const range r = split_even(n_embd * n_streams * n_tokens, params->ith, params->nth);
    for (int64_t o = r.begin; o < r.end; o++) {
        // With n_embd = 8 and 4 streams, o = 45 gives e = 5, j = 5 % 4 = 1 and t = 45 / 32 = 1.
        const int64_t e = o % n_embd, j = (o / n_embd) % n_streams, t = o / (n_embd * n_streams);
        float acc = f32_load(x, e, t) * f32_load(post, j, t);
        for (int64_t s = 0; s < n_streams; s++) {
            acc = fmaf(f32_load(residual, e, s, t), f32_load(comb, j, s, t), acc);
        }
        *f32_ptr(dst, e, j, t) = acc;
    }
}

} // extern "C"

VORN_CPU_OP(solve_tri) = {vorn_compute_forward_solve_tri, nullptr, nullptr, nullptr};
VORN_CPU_OP(dsv4_hc_comb) = {vorn_compute_forward_dsv4_hc_comb, nullptr, nullptr, nullptr};
VORN_CPU_OP(dsv4_hc_pre) = {vorn_compute_forward_dsv4_hc_pre, nullptr, nullptr, nullptr};
VORN_CPU_OP(dsv4_hc_post) = {vorn_compute_forward_dsv4_hc_post, nullptr, nullptr, nullptr};
