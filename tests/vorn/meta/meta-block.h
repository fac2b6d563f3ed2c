/*
 * Builds a small encoder graph together with its seeded weights and runs it on a backend, so that
 * different weight placements can be fed the same numbers. The weight names tie the parts
 * together: values are drawn and uploaded by name, the graph fetches its tensors by name, and the
 * split plan looks up the name without its layer number. block_run goes through the steps in the
 * order they need: create the weights, allocate their buffer, upload, build the graph, and only in
 * compute() place it and set the input. The plan is used through block_plan_callback, which takes
 * the plan as its user pointer.
 */
#pragma once

// An encoder block of the speech model (pre-norm self-attention and MLP with
// residuals), built by hand over weights of any placement, and the split
// plans that spread its weights over several devices: projections into the
// heads and the first MLP layer split by rows, the projections out of them
// split by columns, everything else mirrored.

#include "meta-devices.h"
#include "test-context.h"
#include "vorn-alloc.h"
#include "vorn-cpu.h"
#include "vorn-ops.h"

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

// n_state must be a multiple of n_head, since d() divides without a remainder check. The defaults
// give heads of 96 / 6 = 16 values.
struct block_dims {
    int64_t n_state = 96;
    int64_t n_head = 6;
    int64_t n_mlp = 384;
    int64_t n_ctx = 10;
    int n_layers = 1;
    int64_t d() const { return n_state / n_head; }
};

// Two ways to the same tensors, which belong to the context they were created in. The order of all
// matters: block_values draws its random numbers in that order.
struct block_weights {
    std::vector<vorn_tensor *> all;
    std::map<std::string, vorn_tensor *> by_name;
    // A layer index is appended to the name, so get("q_w", 0) looks up "q_w.0"; a negative index
    // uses the name as it is. An unknown name throws from at().
    vorn_tensor * get(const std::string & name, int il = -1) const {
        return by_name.at(il < 0 ? name : name + "." + std::to_string(il));
    }
};

// wtype applies only to the projection matrices; gains and biases stay F32. The key projection has
// no bias, and neither build_block nor the split plan expects one.
inline block_weights make_block_weights(vorn_context * ctx, const block_dims & b, vorn_type wtype = VORN_TYPE_F32) {
    block_weights w;
    auto add = [&](const std::string & name, vorn_type type, int64_t ne0, int64_t ne1) {
        // An ne1 of 0 asks for a one-dimensional tensor.
        vorn_tensor * t = ne1 > 0 ? vorn_new_tensor_2d(ctx, type, ne0, ne1) : vorn_new_tensor_1d(ctx, type, ne0);
        // The name must be set on the tensor as well as in the map, because the value, upload and
        // plan functions see only t->name.
        vorn_set_name(t, name.c_str());
        w.all.push_back(t);
        w.by_name[name] = t;
    };
    for (int il = 0; il < b.n_layers; il++) {
        const std::string s = "." + std::to_string(il);
        add("attn_ln_w" + s, VORN_TYPE_F32, b.n_state, 0);
        add("attn_ln_b" + s, VORN_TYPE_F32, b.n_state, 0);
        add("q_w" + s, wtype, b.n_state, b.n_state);
        add("q_b" + s, VORN_TYPE_F32, b.n_state, 0);
        add("k_w" + s, wtype, b.n_state, b.n_state);
        add("v_w" + s, wtype, b.n_state, b.n_state);
        add("v_b" + s, VORN_TYPE_F32, b.n_state, 0);
        add("o_w" + s, wtype, b.n_state, b.n_state);
        add("o_b" + s, VORN_TYPE_F32, b.n_state, 0);
        add("mlp_ln_w" + s, VORN_TYPE_F32, b.n_state, 0);
        add("mlp_ln_b" + s, VORN_TYPE_F32, b.n_state, 0);
        add("fc1_w" + s, wtype, b.n_state, b.n_mlp);
        add("fc1_b" + s, VORN_TYPE_F32, b.n_mlp, 0);
        add("fc2_w" + s, wtype, b.n_mlp, b.n_state);
        add("fc2_b" + s, VORN_TYPE_F32, b.n_state, 0);
    }
    return w;
}

// Values of the weights, by name, drawn once from a seed.
inline std::map<std::string, std::vector<float>> block_values(const block_weights & w, unsigned seed) {
    std::map<std::string, std::vector<float>> v;
    // One generator runs through all the tensors, so a tensor's values depend on those drawn
    // before it. The same dimensions and seed give the same values whatever the weight type or
    // placement.
    std::mt19937 rng(seed);
    for (vorn_tensor * t : w.all) {
        const std::string name = t->name;
        // Matches attn_ln_w and mlp_ln_w. These gains are drawn around 1, from 0.8 to 1.2, so the
        // normalised values keep their scale; everything else lies around 0.
        const bool gain = name.find("_ln_w") != std::string::npos;
        std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
        std::vector<float> x(vorn_nelements(t));
        for (float & e : x) {
            e = gain ? 1.0f + dist(rng) : dist(rng);
        }
        v[name] = x;
    }
    return v;
}

inline void upload_block_values(const block_weights & w, const std::map<std::string, std::vector<float>> & values) {
    for (vorn_tensor * t : w.all) {
        const std::vector<float> & x = values.at(t->name);
        if (t->type == VORN_TYPE_F32) {
            vorn_backend_tensor_set(t, x.data(), 0, vorn_nbytes(t));
        } else {
            // Any type but F32 is written as half precision, so the weights have to be F32 or F16.
            std::vector<vorn_fp16_t> h(x.size());
            for (size_t i = 0; i < x.size(); i++) {
                h[i] = vorn_fp32_to_fp16(x[i]);
            }
            vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
        }
    }
}

inline vorn_tensor * norm_affine(vorn_context * ctx, vorn_tensor * x, vorn_tensor * w, vorn_tensor * b) {
    return vorn_add(ctx, vorn_mul(ctx, vorn_norm(ctx, x, 1e-5f), w), b);
}

// y = block(x) for every layer; x is [n_state, n_ctx].
inline vorn_tensor * build_block(vorn_context * ctx, const block_weights & w, const block_dims & b, vorn_tensor * x) {
    const int64_t d = b.d();
    for (int il = 0; il < b.n_layers; il++) {
        vorn_tensor * h = norm_affine(ctx, x, w.get("attn_ln_w", il), w.get("attn_ln_b", il));
        vorn_tensor * Q = vorn_add(ctx, vorn_mul_mat(ctx, w.get("q_w", il), h), w.get("q_b", il));
        vorn_tensor * K = vorn_mul_mat(ctx, w.get("k_w", il), h);
        vorn_tensor * V = vorn_add(ctx, vorn_mul_mat(ctx, w.get("v_w", il), h), w.get("v_b", il));
        // Splits [96, 10] into [16, 6, 10] and swaps the last two axes to [16, 10, 6], one matrix
        // of positions per head. Keys and values go the same way after their cast to F16.
        vorn_tensor * Qh = vorn_permute(ctx, vorn_reshape_3d(ctx, Q, d, b.n_head, b.n_ctx), 0, 2, 1, 3);
        vorn_tensor * Kh = vorn_permute(ctx, vorn_cast(ctx, vorn_reshape_3d(ctx, K, d, b.n_head, b.n_ctx), VORN_TYPE_F16), 0, 2, 1, 3);
        vorn_tensor * Vh = vorn_permute(ctx, vorn_cast(ctx, vorn_reshape_3d(ctx, V, d, b.n_head, b.n_ctx), VORN_TYPE_F16), 0, 2, 1, 3);
        // No mask: every position attends to every other, as in an encoder. The scale for heads of
        // 16 is 0.25.
        vorn_tensor * attn = vorn_flash_attn_ext(ctx, Qh, Kh, Vh, nullptr, 1.0f / std::sqrt((float) d), 0.0f, 0.0f);
        vorn_flash_attn_ext_set_prec(attn, VORN_PREC_F32);
        attn = vorn_reshape_2d(ctx, attn, b.n_state, b.n_ctx);
        // The product is kept and named apart from its bias. With o_w split along its input axis,
        // a device's product is only a partial sum; the parts have to be added together before the
        // bias, which must count once.
        vorn_tensor * o = vorn_mul_mat(ctx, w.get("o_w", il), attn);
        vorn_set_name(o, ("attn_out." + std::to_string(il)).c_str());
        x = vorn_add(ctx, vorn_add(ctx, o, w.get("o_b", il)), x);
        h = norm_affine(ctx, x, w.get("mlp_ln_w", il), w.get("mlp_ln_b", il));
        h = vorn_gelu(ctx, vorn_add(ctx, vorn_mul_mat(ctx, w.get("fc1_w", il), h), w.get("fc1_b", il)));
        vorn_tensor * f = vorn_mul_mat(ctx, w.get("fc2_w", il), h);
        vorn_set_name(f, ("mlp_out." + std::to_string(il)).c_str());
        x = vorn_add(ctx, vorn_add(ctx, f, w.get("fc2_b", il)), x);
    }
    return x;
}

// Shares of heads over n devices, as even as possible (earlier devices take the rest).
inline std::vector<int64_t> even_shares(int64_t total, size_t n, int64_t unit = 1) {
    std::vector<int64_t> s(n, 0);
    const int64_t units = total / unit;
    for (size_t j = 0; j < n; j++) {
        // The remainder goes out one unit at a time from the front: 6 heads over 4 devices give 2,
        // 2, 1, 1. With more devices than units the last ones get 0. The total should be a
        // multiple of unit, as only whole units are handed out.
        s[j] = (units / (int64_t) n + ((int64_t) j < units % (int64_t) n ? 1 : 0)) * unit;
    }
    return s;
}

// The split plan of a block over n devices: which weight goes along which axis with which shares.
struct block_plan {
    size_t n = 1;
    block_dims dims;
    std::map<std::string, vorn_backend_meta_split_state> states;  // by weight name prefix
};

// ud must point to a block_plan that outlives the use of the callback. Cutting the name at the
// first dot makes "q_w.0" and "q_w.1" share one entry, so all layers are split alike.
inline vorn_backend_meta_split_state block_plan_callback(const vorn_tensor * t, void * ud) {
    const auto * plan = (const block_plan *) ud;
    std::string name = t->name;
    name = name.substr(0, name.find('.'));
    auto it = plan->states.find(name);
    if (it != plan->states.end()) {
        return it->second;
    }
    // Reached by the normalisation weights and by o_b and fc2_b, which are applied to full-width
    // rows.
    return meta_state(VORN_BACKEND_SPLIT_AXIS_MIRRORED);
}

inline block_plan make_block_plan(const block_dims & b, size_t n) {
    block_plan p;
    p.n = n;
    p.dims = b;
    const std::vector<int64_t> heads = even_shares(b.n_head, n);
    std::vector<int64_t> feat(n);
    for (size_t j = 0; j < n; j++) {
        // Shares are counted in whole heads and then turned into features, so no head is cut in
        // two: 2, 2, 1, 1 heads become 32, 32, 16, 16.
        feat[j] = heads[j] * b.d();
    }
    const std::vector<int64_t> mlp = even_shares(b.n_mlp, n);
    for (const char * rows : {"q_w", "k_w", "v_w"}) {
        p.states[rows] = meta_state(VORN_BACKEND_SPLIT_AXIS_1, feat);
    }
    for (const char * bias : {"q_b", "v_b"}) {
        // A bias follows the output rows of its matrix and needs the same shares.
        p.states[bias] = meta_state(VORN_BACKEND_SPLIT_AXIS_0, feat);
    }
    // The input side of o_w must be cut exactly like the outputs of the attention heads, and fc2_w
    // below like those of fc1_w; each device then multiplies only the features it holds.
    p.states["o_w"] = meta_state(VORN_BACKEND_SPLIT_AXIS_0, feat);
    p.states["fc1_w"] = meta_state(VORN_BACKEND_SPLIT_AXIS_1, mlp);
    p.states["fc1_b"] = meta_state(VORN_BACKEND_SPLIT_AXIS_0, mlp);
    p.states["fc2_w"] = meta_state(VORN_BACKEND_SPLIT_AXIS_0, mlp);
    return p;
}

// Runs the block on one backend whose weights live in buft; returns y.
struct block_run {
    context_ptr wctx;
    context_ptr gctx;
    block_weights w;
    vorn_backend_buffer_t wbuf = nullptr;
    vorn_gallocr_t galloc = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * x = nullptr;
    vorn_tensor * y = nullptr;

    block_run(const block_dims & b, vorn_backend_buffer_type_t buft, unsigned seed, vorn_type wtype = VORN_TYPE_F32) {
        wctx = make_context(256 * vorn_tensor_overhead(), true);
        w = make_block_weights(wctx.get(), b, wtype);
        // The tensors get their memory here, so this must come before the upload.
        wbuf = vorn_backend_alloc_ctx_tensors_from_buft(wctx.get(), buft);
        vorn_backend_buffer_set_usage(wbuf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
        upload_block_values(w, block_values(w, seed));

        gctx = make_context(4096 * vorn_tensor_overhead() + vorn_graph_overhead(), true);
        x = vorn_new_tensor_2d(gctx.get(), VORN_TYPE_F32, b.n_state, b.n_ctx);
        vorn_set_name(x, "x");
        // The input and output marks must be set before the graph is allocated, because they keep
        // the allocator from reusing this memory for other nodes.
        vorn_set_input(x);
        y = build_block(gctx.get(), w, b, x);
        vorn_set_output(y);
        graph = vorn_new_graph(gctx.get());
        vorn_build_forward_expand(graph, y);
        galloc = vorn_gallocr_new(buft);
    }
    ~block_run() {
        vorn_gallocr_free(galloc);
        vorn_backend_buffer_free(wbuf);
    }

    std::vector<float> compute(vorn_backend_t backend, const std::vector<float> & input) {
        // The graph is placed before the input is written, since x has no memory until then. Each
        // call does both again, so the object can be run repeatedly. A failed allocation or
        // computation returns an empty vector, which callers must check for.
        if (!vorn_gallocr_alloc_graph(galloc, graph)) {
            return {};
        }
        // Copies the full size of x, so input must hold n_state * n_ctx floats, 960 with the
        // default dimensions.
        vorn_backend_tensor_set(x, input.data(), 0, vorn_nbytes(x));
        if (vorn_backend_graph_compute(backend, graph) != VORN_STATUS_SUCCESS) {
            return {};
        }
        std::vector<float> out(vorn_nelements(y));
        vorn_backend_tensor_get(y, out.data(), 0, vorn_nbytes(y));
        return out;
    }
};

inline std::vector<float> block_input(const block_dims & b, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(b.n_state * b.n_ctx);
    for (float & e : v) {
        e = dist(rng);
    }
    return v;
}
