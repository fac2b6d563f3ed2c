// Pinned results: a fixed set of graphs (an encoder block in both attention
// forms, a decoder step in both forms, and a small case of every operator
// the CPU backend computes) whose output bytes must not change. Each
// output's bytes are reduced to a 64-bit digest kept in golden-digests.h,
// one list per instruction set (Arm computes some half-precision paths
// natively). A restructuring of the library must leave every digest alone.
//
// To pin a new case, or after a deliberate change of results, run
//   VORN_GOLDEN_PRINT=1 build/tests/vorn_tests --gtest_filter='Golden*'
// on the host and under the Arm emulator, and paste the printed lines.

#include "../cpu/kernels/encoder-block.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

using namespace kernel_test;

namespace {

// One pinned result. The fields stand in the order the test prints them in print mode, so a
// printed line can be pasted as an initialiser without editing.
struct golden_digest {
    const char * name;
    uint64_t digest;
    // Checked apart from the digest, so a change of output size is reported as such and not only
    // as a changed hash.
    uint64_t n_bytes;
};

#include "golden-digests.h"

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64, so the
// order of the bytes counts. An empty vector returns the starting constant, and the single byte
// 0x61 gives 0xaf63dc4c8601ec8c.
uint64_t fnv1a(const std::vector<uint8_t> & bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Values in (0.1, 1.1]: inputs of square roots, logarithms and divisors.
vorn_tensor * positive(vorn_tensor * t, uint64_t seed) {
    lcg g(seed);
    // The absolute value folds negative draws over and the added 0.1 keeps even a zero draw off
    // zero: -0.4 becomes 0.5. Without it a divisor or logarithm could produce infinities.
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set(t, std::fabs(g.next()) + 0.1, a, b, c, d); });
    return t;
}

// A seeded F32 operand; dimensions left out are 1. Operands of one operator get different seeds so
// that they don't hold the same values.
vorn_tensor * f32(vorn_context * ctx, uint64_t seed, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return fill(tensor(ctx, VORN_TYPE_F32, ne0, ne1, ne2, ne3), seed);
}

vorn_tensor * typed(vorn_context * ctx, vorn_type type, uint64_t seed, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return fill(tensor(ctx, type, ne0, ne1, ne2, ne3), seed);
}

// Integer indices (i * step + offset) mod range.
vorn_tensor * indices(vorn_context * ctx, vorn_type type, int64_t range, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    vorn_tensor * t = tensor(ctx, type, ne0, ne1, ne2);
    int64_t i = 0;
    // The counter advances in the order for_each visits the elements. For range 9 the values run
    // 3, 1, 8, 6, 4, 2, 0, 7, 5 and then start again: as long as the range is no multiple of 7,
    // nothing repeats before the whole range has been used. The range must not exceed the number
    // of rows or matrices the indices select from.
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t) { set(t, (double) ((i++ * 7 + 3) % range), a, b, c); });
    return t;
}

// The custom callbacks share the work by interleaving: with nth = 3, task 1 writes elements 1, 4,
// 7 and so on. No element has two writers, so no locking is needed and the result doesn't depend
// on the number of tasks. They index data as a flat float array, which requires packed F32
// tensors.
void custom1(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void *) {
    const int64_t n = vorn_nelements(dst);
    for (int64_t i = ith; i < n; i += nth) ((float *) dst->data)[i] = ((const float *) a->data)[i] * 3.0f - 1.0f;
}
// There is no broadcasting here: both sources need at least as many elements as dst.
void custom2(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b, int ith, int nth, void *) {
    const int64_t n = vorn_nelements(dst);
    for (int64_t i = ith; i < n; i += nth) ((float *) dst->data)[i] = ((const float *) a->data)[i] * ((const float *) b->data)[i];
}
void custom3(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * c, int ith, int nth, void *) {
    const int64_t n = vorn_nelements(dst);
    for (int64_t i = ith; i < n; i += nth)
        ((float *) dst->data)[i] = ((const float *) a->data)[i] + ((const float *) b->data)[i] - ((const float *) c->data)[i];
}
// This form gets no source arguments and reaches its input through dst->src. The modulo would
// repeat a source shorter than dst; in the custom_4d case both have 35 elements, so it never
// wraps.
void custom4(vorn_tensor * dst, int ith, int nth, void *) {
    const int64_t n = vorn_nelements(dst);
    const float * s = (const float *) dst->src[0]->data;
    for (int64_t i = ith; i < n; i += nth) ((float *) dst->data)[i] = s[i % vorn_nelements(dst->src[0])] * 0.5f;
}

// One decoder step: the new token attends to its own cache (a masked half-
// precision key/value cache of 37 earlier positions) and to the encoder
// output, then the MLP and the logits, in the fused or the separate form.
vorn_tensor * decoder_step(vorn_context * ctx, bool flash, vorn_cgraph * gf) {
    // The head width d is 64 / 4 = 16. With 37 earlier positions the new token takes slot 37 of
    // the 64 cache slots, so 38 slots are in use. The encoder fills 70 positions of a buffer
    // padded to 256.
    constexpr int64_t S = 64, H = 4, d = S / H, n_past = 37, n_kv = 64, n_enc = 70, P = 256, n_vocab = 96;
    const float kq_scale = 1.0f / std::sqrt((float) d);
    vorn_tensor * tok_emb = f32(ctx, 30, S, n_vocab);
    vorn_tensor * pos_emb = f32(ctx, 31, S, n_kv);
    vorn_tensor * token = indices(ctx, VORN_TYPE_I32, n_vocab, 1);
    // The position row is a view, not a copy: it starts 37 rows into pos_emb, at the slot that
    // follows the earlier positions. The token index is 3, the first value indices() yields.
    vorn_tensor * x = vorn_add(ctx, vorn_get_rows(ctx, tok_emb, token), vorn_view_2d(ctx, pos_emb, S, 1, pos_emb->nb[1], n_past * pos_emb->nb[1]));

    // Both forms read the same flat cache, in which each position holds S values, head after head.
    // The views therefore step S elements from one position to the next and d elements from one
    // head to the next: head 2 of position 3 starts at element 3 * 64 + 2 * 16 = 224. n_keys is
    // the length the fused form reads, n_used the length the separate form reads. The result is
    // [S, 1] either way.
    auto attend = [&](vorn_tensor * q, vorn_tensor * kc, vorn_tensor * vc, int64_t n_keys, int64_t n_used, vorn_tensor * mask) {
        const size_t es = vorn_element_size(kc);
        // Splits the query into heads and swaps the head and token axes, from [16, 4, 1] to [16,
        // 1, 4], so that the heads line up with the third axis of the key and value views.
        vorn_tensor * qh = vorn_permute(ctx, vorn_reshape_3d(ctx, q, d, H, 1), 0, 2, 1, 3);
        if (flash) {
            vorn_tensor * kv = vorn_view_3d(ctx, kc, d, n_keys, H, S * es, d * es, 0);
            vorn_tensor * vv = vorn_view_3d(ctx, vc, d, n_keys, H, S * es, d * es, 0);
            return vorn_reshape_2d(ctx, vorn_flash_attn_ext(ctx, qh, kv, vv, mask, kq_scale, 0.0f, 0.0f), S, 1);
        }
        // The separate form looks only at the filled positions, 38 for self-attention and 70 for
        // cross-attention, so it computes over different lengths than the fused one. That is why
        // each form has its own digest.
        vorn_tensor * kv = vorn_view_3d(ctx, kc, d, n_used, H, S * es, d * es, 0);
        vorn_tensor * vv = vorn_view_3d(ctx, vc, d, n_used, H, S * es, d * es, 0);
        vorn_tensor * kq = vorn_mul_mat(ctx, vorn_cast(ctx, kv, VORN_TYPE_F32), qh);
        // The mask has n_kv entries but the scores here have only n_used per row, so it is cut to
        // match. What remains for self-attention, entries 0 to 37, is all zeros.
        vorn_tensor * m = mask ? vorn_view_2d(ctx, mask, n_used, 1, mask->nb[1], 0) : nullptr;
        vorn_tensor * s = vorn_soft_max_ext(ctx, kq, m, kq_scale, 0.0f);
        // The values are turned so that key positions run along the first axis, the axis the
        // product with the softmax weights sums over. The copy makes the permuted tensor
        // contiguous.
        vorn_tensor * vt = vorn_cont(ctx, vorn_permute(ctx, vorn_cast(ctx, vv, VORN_TYPE_F32), 1, 0, 2, 3));
        // Undoes the head split: the permutation puts the heads of the token side by side again
        // and the copy packs them into one row of S values.
        return vorn_cont_2d(ctx, vorn_permute(ctx, vorn_mul_mat(ctx, vt, s), 0, 2, 1, 3), S, 1);
    };

    // self-attention over the cache; the new key and value written in place
    vorn_tensor * kcache = typed(ctx, VORN_TYPE_F16, 32, S * n_kv);
    vorn_tensor * vcache = typed(ctx, VORN_TYPE_F16, 33, S * n_kv);
    vorn_tensor * h = vorn_norm(ctx, x, 1e-5f);
    vorn_tensor * q = vorn_mul_mat(ctx, f32(ctx, 34, S, S), h);
    // The copies are put into the graph before the attention is built. The attention reads the
    // cache through other views, so nothing links it to these writes: left to the final expansion
    // they would not be reached at all, and expanded later they would run too late. The 2 is the
    // size of a half-precision element, so the write starts at byte 37 * 64 * 2 = 4736.
    vorn_build_forward_expand(gf, vorn_cpy(ctx, vorn_mul_mat(ctx, f32(ctx, 35, S, S), h), vorn_view_1d(ctx, kcache, S, n_past * S * 2)));
    vorn_build_forward_expand(gf, vorn_cpy(ctx, vorn_mul_mat(ctx, f32(ctx, 36, S, S), h), vorn_view_1d(ctx, vcache, S, n_past * S * 2)));
    vorn_tensor * mask = tensor(ctx, VORN_TYPE_F16, n_kv, 1);
    // Entries 0 to 37 are open, including the slot just written for the new token itself. Entries
    // 38 to 63 are closed because the cache was filled with random values over its whole length
    // and the fused form reads all of it.
    for (int64_t j = 0; j < n_kv; j++) set(mask, j <= n_past ? 0.0 : -INFINITY, j);
    x = vorn_add(ctx, vorn_mul_mat(ctx, f32(ctx, 37, S, S), attend(q, kcache, vcache, n_kv, n_past + 1, mask)), x);

    // cross-attention over the (padded) encoder keys and values
    vorn_tensor * kenc = tensor(ctx, VORN_TYPE_F16, S * P);
    vorn_tensor * venc = tensor(ctx, VORN_TYPE_F16, S * P);
    // Both buffers are cleared whole before the first 70 positions are filled. The fused form also
    // reads positions 70 to 255, so their bytes must be fixed or the digest would depend on what
    // the memory held before.
    memset(kenc->data, 0, vorn_nbytes(kenc));
    memset(venc->data, 0, vorn_nbytes(venc));
    // Filling through the view writes straight into kenc while the graph is being built: 64 * 70 =
    // 4480 of its 16384 elements. No graph node is involved, so it must come after the memset.
    fill(vorn_view_1d(ctx, kenc, S * n_enc, 0), 38);
    fill(vorn_view_1d(ctx, venc, S * n_enc, 0), 39);
    h = vorn_norm(ctx, x, 1e-5f);
    q = vorn_mul_mat(ctx, f32(ctx, 40, S, S), h);
    // Without a mask the fused form lets the zero padding take part: those keys score 0 and their
    // values add nothing, yet they take a share of the softmax. The separate form stops at
    // position 70.
    x = vorn_add(ctx, vorn_mul_mat(ctx, f32(ctx, 41, S, S), attend(q, kenc, venc, flash ? P : n_enc, n_enc, nullptr)), x);

    h = vorn_gelu(ctx, vorn_mul_mat(ctx, f32(ctx, 42, S, 4 * S), vorn_norm(ctx, x, 1e-5f)));
    x = vorn_add(ctx, vorn_mul_mat(ctx, f32(ctx, 43, 4 * S, S), h), x);
    // The token embedding doubles as the output matrix, so the result is one logit for each of the
    // 96 vocabulary rows.
    return vorn_mul_mat(ctx, tok_emb, vorn_norm(ctx, x, 1e-5f));
}

using build_fn = std::function<vorn_tensor *(vorn_context *, vorn_cgraph *)>;
// The name is the key into the saved digests and must be unique. The builder makes its inputs in
// the given context and returns the output tensor; it may first expand into the graph nodes that
// the output doesn't lead to, as decoder_step does with its cache writes.
struct golden_case {
    std::string name;
    build_fn build;
};

// A case that needs only a context.
golden_case op(std::string name, std::function<vorn_tensor *(vorn_context *)> f) {
    // The wrapper holds its own copy of f, since the builder runs long after op() has returned.
    return {std::move(name), [f](vorn_context * ctx, vorn_cgraph *) { return f(ctx); }};
}

// Collects the builders without running them. They run later, once the loops here are over, so the
// lambdas capture loop variables by value. Order affects only the printed list, because digests
// are found by name. A new or renamed case needs a new line in the digest list of each instruction
// set.
std::vector<golden_case> cases() {
    std::vector<golden_case> c;
    for (bool flash : {false, true}) {
        c.push_back({flash ? "encoder_block_flash" : "encoder_block_separate", [flash](vorn_context * ctx, vorn_cgraph * gf) {
            const encoder_block::block_weights w = encoder_block::make_weights(ctx);
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, encoder_block::S, encoder_block::n_ctx), 1, 1.0);
            return encoder_block::build_block(ctx, x, w, flash, gf);
        }});
        c.push_back({flash ? "decoder_step_flash" : "decoder_step_separate",
                     [flash](vorn_context * ctx, vorn_cgraph * gf) { return decoder_step(ctx, flash, gf); }});
    }

    // copies and conversions
    c.push_back(op("dup", [](vorn_context * x) { return vorn_dup(x, f32(x, 1, 9, 4, 3)); }));
    // A permutation changes only shape and strides, so making the tensor contiguous has to gather
    // the elements in their new order.
    c.push_back(op("cont_permuted", [](vorn_context * x) { return vorn_cont(x, vorn_permute(x, f32(x, 1, 9, 4, 3), 2, 0, 1, 3)); }));
    for (vorn_type from : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        for (vorn_type to : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16, VORN_TYPE_I32}) {
            c.push_back(op(std::string("cpy_") + vorn_type_name(from) + "_" + vorn_type_name(to), [from, to](vorn_context * x) {
                // rows into I32 go through the row converter, which wants them packed
                vorn_tensor * a = fill(tensor(x, from, 37, 5, 2), 2, 40.0);
                if (to == VORN_TYPE_I32) {
                    return vorn_cpy(x, a, tensor(x, to, 37, 5, 2));
                }
                // Every other target gets a transposed source, so neighbouring elements of a row
                // are not adjacent in memory and the conversion has to follow the strides. The
                // target swaps 37 and 5 to match.
                return vorn_cpy(x, vorn_transpose(x, a), tensor(x, to, 5, 37, 2));
            }));
        }
    }
    c.push_back(op("cpy_I32_F32", [](vorn_context * x) { return vorn_cast(x, indices(x, VORN_TYPE_I32, 1000, 13, 3), VORN_TYPE_F32); }));

    // element-wise arithmetic
    c.push_back(op("add_broadcast", [](vorn_context * x) { return vorn_add(x, f32(x, 1, 35, 6, 3), f32(x, 2, 35, 1, 3)); }));
    c.push_back(op("add_f16", [](vorn_context * x) { return vorn_add(x, typed(x, VORN_TYPE_F16, 1, 35, 6), f32(x, 2, 35, 6)); }));
    c.push_back(op("add_cast", [](vorn_context * x) { return vorn_add_cast(x, typed(x, VORN_TYPE_F16, 1, 35, 6), f32(x, 2, 35, 6), VORN_TYPE_F32); }));
    // Each id picks one of the 5 rows of the second operand to add to a row of the first, so the
    // id range has to equal that row count.
    c.push_back(op("add_id", [](vorn_context * x) { return vorn_add_id(x, f32(x, 1, 6, 4, 3), f32(x, 2, 6, 5), indices(x, VORN_TYPE_I32, 5, 4, 3)); }));
    c.push_back(op("add1", [](vorn_context * x) { return vorn_add1(x, f32(x, 1, 19, 3), f32(x, 2, 1)); }));
    c.push_back(op("acc", [](vorn_context * x) {
        vorn_tensor * a = f32(x, 1, 8, 6, 2);
        // The offset skips one row and two floats, so the 3 by 2 patch lands on columns 2 to 4 of
        // rows 1 and 2 in each of the two slices.
        return vorn_acc(x, a, f32(x, 2, 3, 2, 2), a->nb[1], a->nb[2], a->nb[3], 2 * sizeof(float) + a->nb[1]);
    }));
    c.push_back(op("sub", [](vorn_context * x) { return vorn_sub(x, f32(x, 1, 35, 6, 3), f32(x, 2, 35, 6, 1)); }));
    c.push_back(op("mul", [](vorn_context * x) { return vorn_mul(x, f32(x, 1, 35, 6, 3), f32(x, 2, 35, 1, 1)); }));
    c.push_back(op("div", [](vorn_context * x) { return vorn_div(x, f32(x, 1, 35, 6, 3), positive(tensor(x, VORN_TYPE_F32, 35, 6), 2)); }));
    c.push_back(op("sqr", [](vorn_context * x) { return vorn_sqr(x, f32(x, 1, 35, 6)); }));
    c.push_back(op("sqrt", [](vorn_context * x) { return vorn_sqrt(x, positive(tensor(x, VORN_TYPE_F32, 35, 6), 1)); }));
    c.push_back(op("log", [](vorn_context * x) { return vorn_log(x, positive(tensor(x, VORN_TYPE_F32, 35, 6), 1)); }));
    c.push_back(op("sin", [](vorn_context * x) { return vorn_sin(x, f32(x, 1, 35, 6)); }));
    c.push_back(op("cos", [](vorn_context * x) { return vorn_cos(x, f32(x, 1, 35, 6)); }));
    c.push_back(op("scale", [](vorn_context * x) { return vorn_scale(x, f32(x, 1, 35, 6), 0.37f); }));
    c.push_back(op("scale_bias", [](vorn_context * x) { return vorn_scale_bias(x, f32(x, 1, 35, 6), 0.37f, -1.5f); }));
    c.push_back(op("set_2d", [](vorn_context * x) {
        vorn_tensor * a = f32(x, 1, 8, 6);
        // The offset is one row plus 4 bytes, one float: the patch replaces columns 1 to 3 of rows
        // 1 and 2.
        return vorn_set_2d(x, a, f32(x, 2, 3, 2), a->nb[1], 4 + a->nb[1]);
    }));
    c.push_back(op("clamp", [](vorn_context * x) { return vorn_clamp(x, f32(x, 1, 35, 6), -0.3f, 0.6f); }));
    c.push_back(op("leaky_relu", [](vorn_context * x) { return vorn_leaky_relu(x, f32(x, 1, 35, 6), 0.1f, false); }));

    // unary functions and gated linear units
    for (int u = 0; u < VORN_UNARY_OP_COUNT; u++) {
        // Walking the enum means that a newly added operator turns up here as two cases by itself,
        // and the test then fails until their digests are saved.
        const auto uop = (vorn_unary_op) u;
        // This operator takes four parameters that vorn_unary has no room for, so it gets its own
        // case after the loop.
        if (uop == VORN_UNARY_OP_XIELU) {
            continue;
        }
        for (vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16}) {
            c.push_back(op(std::string("unary_") + vorn_unary_op_name(uop) + "_" + vorn_type_name(t),
                           [uop, t](vorn_context * x) { return vorn_unary(x, fill(tensor(x, t, 35, 6), 1, 3.0), uop); }));
        }
    }
    c.push_back(op("unary_XIELU", [](vorn_context * x) { return vorn_xielu(x, fill(tensor(x, VORN_TYPE_F32, 35, 6), 1, 3.0), 0.8f, 0.6f, 0.5f, 1e-6f); }));
    for (int g = 0; g < VORN_GLU_OP_COUNT; g++) {
        const auto gop = (vorn_glu_op) g;
        // Takes two extra parameters and is therefore built through its own function, leaving out
        // the swapped and split forms below.
        if (gop == VORN_GLU_OP_SWIGLU_OAI) {
            c.push_back(op("glu_SWIGLU_OAI", [](vorn_context * x) { return vorn_swiglu_oai(x, f32(x, 1, 18, 5), f32(x, 2, 18, 5), 1.702f, 0.7f); }));
            continue;
        }
        // The single-tensor form has rows of 36 values, two halves of 18, and the swapped variant
        // exchanges the roles of the halves. The split form below passes the halves as two tensors
        // of width 18.
        for (bool swapped : {false, true}) {
            c.push_back(op(std::string("glu_") + vorn_glu_op_name(gop) + (swapped ? "_swapped" : ""),
                           [gop, swapped](vorn_context * x) { return vorn_glu(x, fill(tensor(x, VORN_TYPE_F32, 36, 5), 1, 3.0), gop, swapped); }));
        }
        c.push_back(op(std::string("glu_") + vorn_glu_op_name(gop) + "_split_F16", [gop](vorn_context * x) {
            return vorn_glu_split(x, typed(x, VORN_TYPE_F16, 1, 18, 5), typed(x, VORN_TYPE_F16, 2, 18, 5), gop);
        }));
    }
    c.push_back(op("silu_back", [](vorn_context * x) { return vorn_silu_back(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6)); }));

    // reductions, repeats, concatenation
    c.push_back(op("sum", [](vorn_context * x) { return vorn_sum(x, f32(x, 1, 35, 6, 3)); }));
    c.push_back(op("sum_rows", [](vorn_context * x) { return vorn_sum_rows(x, f32(x, 1, 35, 6, 3)); }));
    c.push_back(op("cumsum", [](vorn_context * x) { return vorn_cumsum(x, f32(x, 1, 35, 6, 3)); }));
    c.push_back(op("mean", [](vorn_context * x) { return vorn_mean(x, f32(x, 1, 35, 6, 3)); }));
    c.push_back(op("argmax", [](vorn_context * x) { return vorn_argmax(x, f32(x, 1, 35, 6)); }));
    // The two sequences are 7i + 3 taken modulo 4 and modulo 5. They agree where 7i + 3 modulo 20
    // is below 4, which happens 4 times in every 20 elements, so 41 of the 210 pairs are equal:
    // neither none nor all.
    c.push_back(op("count_equal", [](vorn_context * x) { return vorn_count_equal(x, indices(x, VORN_TYPE_I32, 4, 35, 6), indices(x, VORN_TYPE_I32, 5, 35, 6)); }));
    // The target shape must be a whole multiple of the source in every dimension: [5, 1, 3, 1]
    // goes 2, 4, 1 and 2 times into [10, 4, 3, 2]. repeat_back takes the way back, with 16
    // elements going into each result element.
    c.push_back(op("repeat", [](vorn_context * x) { return vorn_repeat(x, f32(x, 1, 5, 1, 3), tensor(x, VORN_TYPE_F32, 10, 4, 3, 2)); }));
    c.push_back(op("repeat_back", [](vorn_context * x) { return vorn_repeat_back(x, f32(x, 1, 10, 4, 3, 2), tensor(x, VORN_TYPE_F32, 5, 1, 3)); }));
    for (int dim = 0; dim < 4; dim++) {
        c.push_back(op("concat_" + std::to_string(dim), [dim](vorn_context * x) {
            int64_t ne[4] = {5, 4, 3, 2};
            vorn_tensor * a = f32(x, 1, ne[0], ne[1], ne[2], ne[3]);
            // Only the joined dimension may differ between the operands. For dim 1, [5, 4, 3, 2]
            // and [5, 2, 3, 2] give [5, 6, 3, 2].
            ne[dim] = 2;
            return vorn_concat(x, a, f32(x, 2, ne[0], ne[1], ne[2], ne[3]), dim);
        }));
    }

    // normalisations (the second RMS case is fused with its multiplication)
    c.push_back(op("norm", [](vorn_context * x) { return vorn_norm(x, f32(x, 1, 67, 5, 2), 1e-5f); }));
    c.push_back(op("rms_norm", [](vorn_context * x) { return vorn_rms_norm(x, f32(x, 1, 67, 5, 2), 1e-5f); }));
    c.push_back(op("rms_norm_mul", [](vorn_context * x) { return vorn_mul(x, vorn_rms_norm(x, f32(x, 1, 67, 5, 2), 1e-5f), f32(x, 2, 67)); }));
    c.push_back(op("rms_norm_back", [](vorn_context * x) { return vorn_rms_norm_back(x, f32(x, 1, 67, 5), f32(x, 2, 67, 5), 1e-5f); }));
    // Eight channels don't divide evenly into three groups, so this also pins how the uneven group
    // is handled.
    c.push_back(op("group_norm", [](vorn_context * x) { return vorn_group_norm(x, f32(x, 1, 6, 5, 8, 2), 3, 1e-6f); }));
    c.push_back(op("l2_norm", [](vorn_context * x) { return vorn_l2_norm(x, f32(x, 1, 67, 5, 2), 1e-12f); }));

    // matrix products
    for (vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        // The second operand has 1, 5 or 33 rows, so a single vector as well as small and larger
        // batches are pinned. Its fourth dimension of 3 is broadcast against the 1 of the first
        // operand.
        for (int64_t n : {1, 5, 33}) {
            c.push_back(op(std::string("mul_mat_") + vorn_type_name(t) + "_" + std::to_string(n), [t, n](vorn_context * x) {
                return vorn_mul_mat(x, typed(x, t, 1, 96, 37, 2), f32(x, 2, 96, n, 2, 3));
            }));
        }
    }
    for (vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        c.push_back(op(std::string("mul_mat_id_") + vorn_type_name(t), [t](vorn_context * x) {
            // The ids run 3, 2, 1, 0 and repeat, so all four matrices are used and each is chosen
            // more than once.
            return vorn_mul_mat_id(x, typed(x, t, 1, 40, 20, 4), f32(x, 2, 40, 2, 5), indices(x, VORN_TYPE_I32, 4, 2, 5));
        }));
    }

    // rows, masks, softmax
    for (vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16, VORN_TYPE_I32}) {
        c.push_back(op(std::string("get_rows_") + vorn_type_name(t), [t](vorn_context * x) {
            return vorn_get_rows(x, fill(tensor(x, t, 12, 9, 2), 1, 50.0), indices(x, VORN_TYPE_I32, 9, 5, 2));
        }));
    }
    // Six rows go back into four, with indices 3, 2, 1, 0, 3, 2. Targets 3 and 2 come up twice,
    // which pins how repeated rows combine.
    c.push_back(op("get_rows_back", [](vorn_context * x) { return vorn_get_rows_back(x, f32(x, 1, 12, 6), indices(x, VORN_TYPE_I32, 4, 6), tensor(x, VORN_TYPE_F32, 12, 4)); }));
    for (vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        c.push_back(op(std::string("set_rows_") + vorn_type_name(t), [t](vorn_context * x) {
            // The six indices 3, 1, 8, 6, 4, 2 are all different. A row index repeated within a
            // slice would let the result depend on which write came last.
            return vorn_set_rows(x, typed(x, t, 3, 40, 9, 2), f32(x, 2, 40, 3, 2), indices(x, VORN_TYPE_I64, 9, 3, 2));
        }));
    }
    c.push_back(op("diag", [](vorn_context * x) { return vorn_diag(x, f32(x, 1, 7, 1, 2)); }));
    c.push_back(op("diag_mask_inf", [](vorn_context * x) { return vorn_diag_mask_inf(x, f32(x, 1, 9, 7, 2), 2); }));
    c.push_back(op("diag_mask_zero", [](vorn_context * x) { return vorn_diag_mask_zero(x, f32(x, 1, 9, 7, 2), 2); }));
    c.push_back(op("soft_max", [](vorn_context * x) { return vorn_soft_max(x, fill(tensor(x, VORN_TYPE_F32, 77, 9, 3), 1, 8.0)); }));
    for (vorn_type mt : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        // A bias of 0 leaves ALiBi off, and 8 turns it on and marks the name. The third dimension
        // is the number of heads; 6 is not a power of two, a case the ALiBi slopes treat
        // separately.
        for (float max_bias : {0.0f, 8.0f}) {
            c.push_back(op(std::string("soft_max_ext_") + vorn_type_name(mt) + (max_bias > 0 ? "_alibi" : ""), [mt, max_bias](vorn_context * x) {
                return vorn_soft_max_ext(x, fill(tensor(x, VORN_TYPE_F32, 77, 9, 6), 1, 8.0), typed(x, mt, 2, 77, 9), 0.3f, max_bias);
            }));
        }
    }
    c.push_back(op("soft_max_sinks", [](vorn_context * x) {
        vorn_tensor * s = vorn_soft_max_ext(x, fill(tensor(x, VORN_TYPE_F32, 33, 9, 4), 1, 8.0), nullptr, 0.5f, 0.0f);
        // One sink for each of the 4 entries of the third dimension. They are attached to the
        // finished softmax node before the test expands it into the graph.
        vorn_soft_max_add_sinks(s, f32(x, 3, 4));
        return s;
    }));
    c.push_back(op("soft_max_back", [](vorn_context * x) { return vorn_soft_max_ext_back(x, f32(x, 1, 33, 9), f32(x, 2, 33, 9), 0.5f, 0.0f); }));

    // convolution, padding and the like
    c.push_back(op("im2col_1d", [](vorn_context * x) { return vorn_im2col(x, tensor(x, VORN_TYPE_F16, 3, 5, 4), f32(x, 1, 31, 5, 2), 1, 1, 1, 0, 1, 1, false, VORN_TYPE_F16); }));
    c.push_back(op("im2col_2d", [](vorn_context * x) { return vorn_im2col(x, tensor(x, VORN_TYPE_F16, 3, 2, 3, 2), f32(x, 1, 9, 7, 3, 2), 1, 2, 1, 1, 2, 1, true, VORN_TYPE_F32); }));
    c.push_back(op("im2col_back", [](vorn_context * x) {
        const int64_t ne_in[4] = {9, 7, 3, 1};
        vorn_tensor * k = tensor(x, VORN_TYPE_F16, 3, 2, 3, 2);
        // This node serves only to work out the shape of the columns. The returned tensor doesn't
        // refer to it, so it is never computed.
        vorn_tensor * cols = vorn_im2col(x, k, tensor(x, VORN_TYPE_F32, 9, 7, 3, 1), 2, 1, 1, 1, 1, 1, true, VORN_TYPE_F32);
        // ne_in and the stride, padding and dilation arguments must repeat those of the forward
        // call above, or the column shape won't fit the image.
        return vorn_im2col_back(x, f32(x, 2, cols->ne[0], cols->ne[1], cols->ne[2], cols->ne[3]), k, ne_in, 2, 1, 1, 1, 1, 1, true);
    }));
    c.push_back(op("im2col_3d", [](vorn_context * x) {
        return vorn_im2col_3d(x, tensor(x, VORN_TYPE_F16, 2, 3, 2, 6), f32(x, 6, 5, 4, 3, 4), 2, 2, 1, 1, 1, 1, 0, 1, 1, 2, VORN_TYPE_F16);
    }));
    c.push_back(op("col2im_1d", [](vorn_context * x) { return vorn_col2im_1d(x, f32(x, 2, 8, 3), 2, 2, 1); }));
    c.push_back(op("conv_1d", [](vorn_context * x) { return vorn_conv_1d(x, typed(x, VORN_TYPE_F16, 1, 3, 6, 8), f32(x, 2, 40, 6), 1, 1, 1); }));
    c.push_back(op("conv_1d_stride2", [](vorn_context * x) { return vorn_conv_1d(x, typed(x, VORN_TYPE_F16, 1, 3, 8, 8), f32(x, 2, 40, 8), 2, 1, 1); }));
    c.push_back(op("conv_2d_direct", [](vorn_context * x) { return vorn_conv_2d_direct(x, typed(x, VORN_TYPE_F16, 1, 3, 2, 3, 5), f32(x, 2, 9, 6, 3, 2), 2, 1, 1, 1, 1, 2); }));
    c.push_back(op("conv_3d_direct", [](vorn_context * x) {
        // The last dimensions pack two counts each, and the closing arguments 3, 2, 5 must agree
        // with them: the kernel has 15 = 3 * 5 and the input 6 = 3 * 2.
        return vorn_conv_3d_direct(x, f32(x, 1, 3, 2, 2, 15), f32(x, 2, 9, 6, 4, 6), 2, 1, 1, 1, 1, 0, 1, 2, 1, 3, 2, 5);
    }));
    c.push_back(op("pad", [](vorn_context * x) { return vorn_pad_ext(x, f32(x, 1, 5, 4, 3), 1, 2, 0, 1, 2, 0, 0, 1); }));
    c.push_back(op("pad_circular", [](vorn_context * x) { return vorn_pad_ext_circular(x, f32(x, 1, 5, 4, 3), 1, 2, 0, 1, 2, 0, 0, 0); }));
    c.push_back(op("pad_reflect_1d", [](vorn_context * x) { return vorn_pad_reflect_1d(x, f32(x, 1, 9, 4), 3, 2); }));
    c.push_back(op("roll", [](vorn_context * x) { return vorn_roll(x, f32(x, 1, 5, 4, 3), 2, -1, 1, 0); }));
    // The end is left out: ten values from -1.0 to about 1.7.
    c.push_back(op("arange", [](vorn_context * x) { return vorn_arange(x, -1.0f, 2.0f, 0.3f); }));
    c.push_back(op("timestep_embedding", [](vorn_context * x) { return vorn_timestep_embedding(x, positive(tensor(x, VORN_TYPE_F32, 3), 1), 9, 100); }));

    // fused attention: row, tiled and split paths, masks, ALiBi, soft cap, sinks
    struct fa { const char * name; int64_t D, N, H, Hkv, n_kv; vorn_type kv; bool mask; float max_bias, softcap; bool sinks; };
    // No argument selects a path: sizes, types and options are all that vorn_flash_attn_ext gets,
    // so changing a row here may move it to another path than its name says. Where Hkv is smaller
    // than H, several query heads share one key/value head, as with 4 over 2, so H has to be a
    // multiple of Hkv.
    const fa fas[] = {
        {"flash_attn_rows_f16", 64, 3, 4, 2, 40, VORN_TYPE_F16, true, 0.0f, 0.0f, false},
        {"flash_attn_rows_f32_alibi", 32, 3, 4, 4, 40, VORN_TYPE_F32, true, 8.0f, 0.0f, false},
        {"flash_attn_tiled_f16", 64, 40, 2, 2, 96, VORN_TYPE_F16, true, 0.0f, 0.0f, false},
        {"flash_attn_tiled_softcap_sinks", 64, 40, 2, 1, 96, VORN_TYPE_F16, true, 0.0f, 30.0f, true},
        {"flash_attn_split_kv", 64, 1, 4, 4, 700, VORN_TYPE_F16, false, 0.0f, 0.0f, false},
    };
    for (const fa & f : fas) {
        c.push_back(op(f.name, [f](vorn_context * x) {
            vorn_tensor * mask = nullptr;
            if (f.mask) {
                // The mask has three rows more than there are queries, so the operator must cope
                // with a mask taller than needed.
                mask = tensor(x, VORN_TYPE_F16, f.n_kv, f.N + 3);
                // The two conditions joined by || are evaluated before the ?:. The first is a
                // causal limit: with 40 keys and 3 queries, query 0 sees keys up to 37 and query 2
                // sees all 40. The second closes keys 3, 10, 17 and so on for every query. Open
                // entries carry a bias between 0 and -1 rather than plain zeros, for example -0.75
                // at key 1 of query 0.
                for_each(mask, [&](int64_t j, int64_t i, int64_t, int64_t) {
                    set(mask, j > i + (f.n_kv - f.N) || (j % 7 == 3 && j != 0) ? -INFINITY : (double) ((j * 13 + i) % 5) * -0.25, j, i);
                });
            }
            vorn_tensor * out = vorn_flash_attn_ext(x, f32(x, 1, f.D, f.N, f.H), typed(x, f.kv, 2, f.D, f.n_kv, f.Hkv),
                                                    typed(x, f.kv, 3, f.D, f.n_kv, f.Hkv), mask, 1.0f / std::sqrt((float) f.D), f.max_bias, f.softcap);
            if (f.sinks) {
                // One sink per query head, attached before the node is expanded into the graph.
                vorn_flash_attn_ext_add_sinks(out, f32(x, 4, f.H));
            }
            return out;
        }));
    }

    // custom operators
    c.push_back(op("map_custom1", [](vorn_context * x) { return vorn_map_custom1(x, f32(x, 1, 35, 6), custom1, VORN_N_TASKS_MAX, nullptr); }));
    // The custom cases ask for the maximum, 2, 3 and 1 tasks, so the interleaving is tried with
    // several values of nth.
    c.push_back(op("map_custom2", [](vorn_context * x) { return vorn_map_custom2(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6), custom2, 2, nullptr); }));
    c.push_back(op("map_custom3", [](vorn_context * x) { return vorn_map_custom3(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6), f32(x, 3, 35, 6), custom3, 3, nullptr); }));
    c.push_back(op("custom_4d", [](vorn_context * x) {
        vorn_tensor * args[1] = {f32(x, 1, 7, 5)};
        return vorn_custom_4d(x, VORN_TYPE_F32, 5, 7, 1, 1, args, 1, custom4, 1, nullptr);
    }));
    return c;
}

} // namespace

TEST(Golden, GraphsKeepTheirBytes) {
    // Only the presence of the variable counts; an empty value turns printing on as well.
    const bool print = getenv("VORN_GOLDEN_PRINT") != nullptr;
    std::map<std::string, const golden_digest *> saved;
    for (const golden_digest & g : golden_digests) {
        // The map points into the digest list without copying. Should a name stand there twice,
        // the later entry wins.
        saved[g.name] = &g;
    }
    std::set<std::string> names;
    size_t compared = 0;
    for (const golden_case & gc : cases()) {
        SCOPED_TRACE(gc.name);
        // Two cases with one name would be checked against the same digest, so a duplicate ends
        // the test at once.
        ASSERT_TRUE(names.insert(gc.name).second) << "two cases named " << gc.name;
        // Each case gets a fresh context, released at the end of its turn, so no tensor is carried
        // over into the next.
        context_ptr ctx = make_context(64u << 20);
        vorn_cgraph * gf = vorn_new_graph_custom(ctx.get(), 4096, false);
        vorn_tensor * out = gc.build(ctx.get(), gf);
        // Comes after the builder, so nodes that the builder expanded itself keep their place
        // ahead of the output.
        vorn_build_forward_expand(gf, out);
        // Runs with three threads, so an operator whose bytes depended on thread timing could not
        // keep its digest.
        ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), gf, 3), VORN_STATUS_SUCCESS);
        const std::vector<uint8_t> bytes = element_bytes(out);
        const uint64_t digest = fnv1a(bytes);
        if (print) {
            // The casts match the printf formats whatever type uint64_t is on the platform.
            printf("    {\"%s\", 0x%016llxull, %llu},\n", gc.name.c_str(), (unsigned long long) digest, (unsigned long long) bytes.size());
            // Print mode compares nothing, so it also works before any digest has been saved.
            continue;
        }
        auto it = saved.find(gc.name);
        if (it == saved.end()) {
            // Reports and goes on, so one run lists every case that lacks a digest.
            ADD_FAILURE() << "no saved digest for " << gc.name << " (see the top of this file)";
            continue;
        }
        EXPECT_EQ(bytes.size(), it->second->n_bytes);
        EXPECT_EQ(digest, it->second->digest) << "the bytes of " << gc.name << " changed";
        compared++;
    }
    if (!print) {
        // Names are unique on both sides, so each comparison used up a different saved entry. A
        // lower count means that a digest was left over from a removed or renamed case.
        EXPECT_EQ(compared, saved.size()) << "a saved digest has no case";
    }
}
