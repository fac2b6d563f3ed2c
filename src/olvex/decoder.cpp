// Decoder: the text decoder graph over a batch of tokens that share the
// self-attention cache through sequence ids, and the decode step.
#include "olvex-impl.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

// Encoder positions the cross-attention reads.
int decoder_n_ctx(const olvex_context & ctx, const olvex_state & state) {
    // A length of zero or less selects the model's full audio length. The graph builder and the
    // reuse test in step_graph both go through here, so a kept graph is compared against the same
    // number it was built with.
    return state.exp_n_audio_ctx > 0 ? state.exp_n_audio_ctx : ctx.model.hparams.n_audio_ctx;
}

}  // namespace

// Builds the graph without placing it or filling its inputs; null means no graph context could be
// had. With keep set, every tensor whose shape or offset depends on the cache length or head is
// recorded there, so olvex_decoder_graph_fit can adjust the graph later without a rebuild. A new
// tensor that depends on n_kv or kv_head has to go through length or write below, or a reused
// graph computes with stale values.
vorn_cgraph * olvex_build_graph_decoder(olvex_context & ctx, olvex_state & state, const olvex_batch & batch,
                                        bool save_aheads_QKs, bool worst_case, olvex_decoder_graph * keep) {
    const olvex_model & model = ctx.model;
    const olvex_hparams & hparams = model.hparams;
    const olvex_kv_cache & kv_self = state.kv_self;
    const olvex_kv_cache & kv_cross = state.kv_cross;

    OLVEX_ASSERT(!!kv_self.buffer);

    const int n_ctx = decoder_n_ctx(ctx, state);
    const int64_t n_ctx_pad = olvex_pad_ctx(n_ctx);
    const int n_state = hparams.n_text_state;
    const int n_head = hparams.n_text_head;
    const int n_layer = hparams.n_text_layer;
    const int d = n_state / n_head;
    const int n_tokens = batch.n_tokens;
    const float eps = hparams.eps;
    // Self-attention scales both Q and K by this, so their product carries the usual 1/sqrt(d).
    // With d = 64 the factor is about 0.354, and its square is 0.125 = 1/8.
    const float KQscale = (float) pow((double) d, -0.25);
    const bool flash = ctx.params.flash_attn;
    const bool dtw = ctx.params.dtw_token_timestamps;

    const int64_t size = kv_self.size;
    // a kept graph is placed at the full length and set to each step's later
    const int64_t n_kv = worst_case || keep ? size : kv_self.n;
    // The worst case writes into the last n_tokens cells, the highest place that still fits. A
    // kept graph starts at cell 0 and its writes are moved by olvex_decoder_graph_fit.
    const int64_t kv_head = worst_case ? size - n_tokens : keep ? 0 : kv_self.head;
    // Used for the offsets and strides of the cross-attention cache as well, so both caches must
    // hold the same element type.
    const size_t es = vorn_element_size(kv_self.k);

    // The new graph takes the meta buffer, and the scheduler, from a kept one.
    if (state.decoder_graph.gf != nullptr) {
        vorn_backend_sched_reset(state.sched_decode.sched);
        // This also empties the lengths and writes lists. It has to come before the first tensor
        // is recorded, because step_graph passes this same record as keep.
        state.decoder_graph = olvex_decoder_graph{};
    }
    // Notes that dimension dim of t equals n_kv, and hands t back so the call can wrap an
    // expression. Without keep it only passes t through.
    auto length = [keep](vorn_tensor * t, int dim) {
        if (keep) keep->lengths.push_back({t, dim});
        return t;
    };
    // Notes a view that starts at the batch's first cell: offs0 is the byte offset for cell 0 and
    // per_cell the bytes to add for each cell after it.
    auto write = [keep](vorn_tensor * t, size_t offs0, size_t per_cell) {
        if (keep) keep->writes.push_back({t, offs0, per_cell});
        return t;
    };

    vorn_context * ctx0 = olvex_sched_graph_context(state.sched_decode);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    vorn_cgraph * gf = vorn_new_graph_custom(ctx0, 4096, false);

    vorn_tensor * embd = vorn_new_tensor_1d(ctx0, VORN_TYPE_I32, n_tokens);
    vorn_set_name(embd, "embd");
    vorn_set_input(embd);

    vorn_tensor * position = vorn_new_tensor_1d(ctx0, VORN_TYPE_I32, n_tokens);
    vorn_set_name(position, "position");
    vorn_set_input(position);

    // One row for each batch token and one column for each cache cell; olvex_decode_internal finds
    // it by name and fills it for each step.
    vorn_tensor * KQ_mask = length(vorn_new_tensor_3d(ctx0, VORN_TYPE_F32, n_kv, n_tokens, 1), 0);
    vorn_set_name(KQ_mask, "KQ_mask");
    vorn_set_input(KQ_mask);

    // Only the flash attention branch reads this half-precision copy; the softmax branch takes the
    // F32 mask directly.
    vorn_tensor * KQ_mask_f16 = length(vorn_cast(ctx0, KQ_mask, VORN_TYPE_F16), 0);

    vorn_tensor * x = vorn_add(ctx0, vorn_get_rows(ctx0, model.d_te, embd), vorn_get_rows(ctx0, model.d_pe, position));

    vorn_tensor * aheads_cross_QKs = nullptr;

    for (int il = 0; il < n_layer; il++) {
        const olvex_layer_decoder & layer = model.layers_decoder[il];
        // Counted in elements, not bytes: each layer owns n_state * size of them, whatever part of
        // the window is in use.
        const int64_t koff = (int64_t) il * n_state * size;

        // self-attention
        vorn_tensor * h = vorn_add(ctx0, vorn_mul(ctx0, vorn_norm(ctx0, x, eps), layer.attn_ln_0_w), layer.attn_ln_0_b);

        vorn_tensor * Q = vorn_scale(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.attn_q_w, h), layer.attn_q_b), KQscale);
        vorn_tensor * K = vorn_scale(ctx0, vorn_mul_mat(ctx0, layer.attn_k_w, h), KQscale);
        vorn_tensor * V = vorn_add(ctx0, vorn_mul_mat(ctx0, layer.attn_v_w, h), layer.attn_v_b);

        {
            // where the batch's keys and values go: from cell kv_head on (a
            // copy's node is a view of its destination, so it moves too)
            const size_t at = es * koff;
            const size_t k_cell = es * n_state;
            // Keys take a whole row of n_state elements for each cell, and so do values under
            // flash attention. Otherwise values are stored transposed, with one element of a cell
            // in each of n_state rows, so the next cell is one element on. With n_state 512,
            // 2-byte elements and head 5, the key write starts 5120 bytes into the layer and the
            // transposed value write 10 bytes in.
            const size_t v_cell = flash ? es * n_state : es;
            vorn_tensor * k = write(vorn_view_1d(ctx0, kv_self.k, (int64_t) n_tokens * n_state, at + k_cell * kv_head),
                                    at, k_cell);
            vorn_tensor * v;
            if (flash) {
                v = vorn_view_1d(ctx0, kv_self.v, (int64_t) n_tokens * n_state, at + v_cell * kv_head);
            } else {
                V = vorn_transpose(ctx0, vorn_reshape_2d(ctx0, V, n_state, n_tokens));
                // The row stride is the full cache size, not n_tokens, so the batch fills a narrow
                // column band across the n_state rows.
                v = vorn_view_2d(ctx0, kv_self.v, n_tokens, n_state, size * es, at + v_cell * kv_head);
            }
            write(v, at, v_cell);
            // The attention below reads views of the cache tensors, which do not depend on these
            // copies. Adding the copies to the graph first is what makes them run first; otherwise
            // the batch's tokens would attend to old contents in their own cells.
            vorn_build_forward_expand(gf, write(vorn_cpy(ctx0, K, k), at, k_cell));
            vorn_build_forward_expand(gf, write(vorn_cpy(ctx0, V, v), at, v_cell));
        }

        vorn_tensor * Qh = vorn_permute(ctx0, vorn_reshape_3d(ctx0, Q, d, n_head, n_tokens), 0, 2, 1, 3);
        // Heads lie side by side within a cell, so the step between cells is n_state elements and
        // between heads d. Neither stride depends on n_kv, so a refit changes only the length of
        // dimension 1.
        vorn_tensor * Kv = length(vorn_view_3d(ctx0, kv_self.k, d, n_kv, n_head, n_state * es, d * es, koff * es), 1);

        vorn_tensor * attn;
        if (flash) {
            vorn_tensor * Vv = length(vorn_view_3d(ctx0, kv_self.v, d, n_kv, n_head, n_state * es, d * es, koff * es), 1);
            attn = vorn_flash_attn_ext(ctx0, Qh, Kv, Vv, KQ_mask_f16, 1.0f, 0.0f, 0.0f);
            // Single-precision accumulation: the half accumulator drifts over a long window.
            vorn_flash_attn_ext_set_prec(attn, VORN_PREC_F32);
            attn = vorn_reshape_2d(ctx0, attn, n_state, n_tokens);
        } else {
            // The product and the softmax both have n_kv as their first dimension, so both are
            // recorded. The scale is 1 because Q and K already carry KQscale each.
            vorn_tensor * s = length(vorn_soft_max_ext(ctx0, length(vorn_mul_mat(ctx0, Kv, Qh), 0), KQ_mask, 1.0f, 0.0f), 0);
            vorn_tensor * Vv = length(vorn_view_3d(ctx0, kv_self.v, n_kv, d, n_head, size * es, size * d * es, koff * es), 0);
            // The product with the values sums over the cells, so from here on no shape depends on
            // n_kv and nothing more needs recording.
            attn = vorn_cont_2d(ctx0, vorn_permute(ctx0, vorn_mul_mat(ctx0, Vv, s), 0, 2, 1, 3), n_state, n_tokens);
        }
        x = vorn_add(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.attn_ln_1_w, attn), layer.attn_ln_1_b), x);

        // cross-attention; the keys were scaled when the encoder wrote them
        h = vorn_add(ctx0, vorn_mul(ctx0, vorn_norm(ctx0, x, eps), layer.cross_attn_ln_0_w), layer.cross_attn_ln_0_b);
        // Unlike the self-attention query, this one is left unscaled; KQscale is handed to the
        // attention call instead and makes up the other half of the factor.
        vorn_tensor * Qc = vorn_add(ctx0, vorn_mul_mat(ctx0, layer.cross_attn_q_w, h), layer.cross_attn_q_b);
        vorn_tensor * Qch = vorn_permute(ctx0, vorn_reshape_3d(ctx0, Qc, d, n_head, n_tokens), 0, 2, 1, 3);

        if (flash) {
            const size_t off = es * ((size_t) il * n_state * n_ctx_pad);
            // The layer stride leaves room for a padded window; only the
            // window's own positions are keys.
            vorn_tensor * Kc = vorn_view_3d(ctx0, kv_cross.k, d, n_ctx, n_head, n_state * es, d * es, off);
            vorn_tensor * Vc = vorn_view_3d(ctx0, kv_cross.v, d, n_ctx, n_head, n_state * es, d * es, off);
            attn = vorn_flash_attn_ext(ctx0, Qch, Kc, Vc, nullptr, KQscale, 0.0f, 0.0f);
            // Single-precision accumulation: the half accumulator drifts over a long window.
            vorn_flash_attn_ext_set_prec(attn, VORN_PREC_F32);
            attn = vorn_reshape_2d(ctx0, attn, n_state, n_tokens);
        } else {
            // Layers are packed by the real window length here, not the padded one as under flash
            // attention. The cross cache must therefore have been written with the same flash
            // setting and the same audio length.
            const size_t off = es * ((size_t) il * n_state * n_ctx);
            vorn_tensor * Kc = vorn_view_3d(ctx0, kv_cross.k, d, n_ctx, n_head, n_state * es, d * es, off);
            vorn_tensor * Vc = vorn_view_3d(ctx0, kv_cross.v, n_ctx, d, n_head, n_ctx * es, (size_t) n_ctx * d * es, off);
            vorn_tensor * s = vorn_soft_max_ext(ctx0, vorn_mul_mat(ctx0, Kc, Qch), nullptr, KQscale, 0.0f);

            // Attention weights exist as a tensor only in this branch, so under flash attention no
            // alignment heads are collected. Layers without a mask add nothing.
            vorn_tensor * mask = dtw && il < (int) state.aheads_masks.m.size() ? state.aheads_masks.m[il] : nullptr;
            if (mask) {
                // The mask picks heads by a matrix product, which needs the head dimension first,
                // hence the flattening and the two transposes. With 1500 positions, 4 tokens, 8
                // heads and a mask of 2 rows, the weights go from 1500x4x8 to 6000x8, then 6000x2,
                // and back to 1500x4x2.
                vorn_tensor * w = vorn_reshape_2d(ctx0, s, s->ne[0] * s->ne[1], s->ne[2]);
                w = vorn_cont(ctx0, vorn_transpose(ctx0, vorn_mul_mat(ctx0, mask, vorn_cont(ctx0, vorn_transpose(ctx0, w)))));
                w = vorn_reshape_3d(ctx0, w, s->ne[0], s->ne[1], mask->ne[1]);
                aheads_cross_QKs = aheads_cross_QKs ? vorn_concat(ctx0, aheads_cross_QKs, w, 2) : w;
            }

            attn = vorn_cont_2d(ctx0, vorn_permute(ctx0, vorn_mul_mat(ctx0, Vc, s), 0, 2, 1, 3), n_state, n_tokens);
        }
        x = vorn_add(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.cross_attn_ln_1_w, attn), layer.cross_attn_ln_1_b), x);

        // MLP
        h = vorn_add(ctx0, vorn_mul(ctx0, vorn_norm(ctx0, x, eps), layer.mlp_ln_w), layer.mlp_ln_b);
        h = vorn_gelu(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.mlp_0_w, h), layer.mlp_0_b));
        x = vorn_add(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.mlp_1_w, h), layer.mlp_1_b), x);
    }

    vorn_tensor * y = vorn_add(ctx0, vorn_mul(ctx0, vorn_norm(ctx0, x, eps), model.d_ln_w), model.d_ln_b);
    // Logits only for the tokens that ask for them: a prompt's (the previous
    // window's text, up to half the context) want only the last token's,
    // and each other row is a product over the whole vocabulary. The worst
    // case keeps every row, so the buffers it measures hold any batch.
    const int n_rows = worst_case ? n_tokens : olvex_decoder_logit_rows(batch);
    if (n_rows < n_tokens) {
        // The view skips the leading rows: with 10 tokens of which only the last asks for logits,
        // n_rows is 1 and the offset is 9 rows.
        y = vorn_view_2d(ctx0, y, n_state, n_rows, y->nb[1], (size_t) (n_tokens - n_rows) * y->nb[1]);
    }
    // The token embedding matrix serves again as the output projection, giving one score for each
    // vocabulary entry.
    vorn_tensor * logits = vorn_mul_mat(ctx0, model.d_te, y);

    if (dtw && aheads_cross_QKs != nullptr) {
        // Swaps audio positions and tokens so that tokens come first, and makes the result
        // contiguous so it can be read back in one piece.
        aheads_cross_QKs = vorn_cont(ctx0, vorn_transpose(ctx0, aheads_cross_QKs));
        if (save_aheads_QKs) {
            vorn_build_forward_expand(gf, aheads_cross_QKs);
            state.aheads_cross_QKs = aheads_cross_QKs;
        }
    }

    // The logits must be expanded last: olvex_decode_internal takes the graph's final node as the
    // logits.
    vorn_build_forward_expand(gf, logits);

    vorn_free(ctx0);
    if (keep) {
        // These fields are what step_graph compares before reusing the graph. The cache length and
        // head are left out because they are refitted at each step.
        keep->gf       = gf;
        keep->n_tokens = n_tokens;
        keep->n_logit_rows = n_rows;
        keep->n_ctx    = n_ctx;
        keep->kv_self_generation  = kv_self.generation;
        keep->kv_cross_generation = kv_cross.generation;
    }
    return gf;
}

// Counts from the first token that asks to the end of the batch, including any in between that do
// not ask. Flags 0 0 1 0 1 give 3 rows. With no flag set the answer is 1, so the graph still has a
// row to compute.
int olvex_decoder_logit_rows(const olvex_batch & batch) {
    for (int j = 0; j < batch.n_tokens; j++) {
        if (batch.logits[j] != 0) {
            return batch.n_tokens - j;
        }
    }
    return 1;
}

// Sets a kept graph to this step's cache length and write position. The graph must already be
// placed, since the data pointers are worked out from the cache tensors' addresses, and n_kv may
// not exceed the full length it was placed at.
void olvex_decoder_graph_fit(olvex_decoder_graph & g, int64_t n_kv, int64_t head) {
    for (const olvex_decoder_graph::length_dim & l : g.lengths) {
        vorn_tensor * t = l.t;
        t->ne[l.dim] = n_kv;
        // Views keep their strides, which belong to the cache tensor's layout and not to the
        // length in use.
        if (t->view_src == nullptr) {
            // a result of its own is contiguous
            for (int i = 1; i < VORN_MAX_DIMS; i++) {
                // Goes upward because each stride builds on the one before. An F32 mask for 4
                // tokens refitted to 100 cells gets nb[1] = 400 and nb[2] = 1600 bytes.
                t->nb[i] = i == 1 ? vorn_row_size(t->type, t->ne[0]) : t->nb[i - 1] * t->ne[i - 1];
            }
        }
    }
    for (const olvex_decoder_graph::write_view & w : g.writes) {
        // Computed from the offset of cell 0, not from the current one, so repeated fits do not
        // add up. The data pointer was fixed at placement and has to be moved along with the
        // offset.
        w.t->view_offs = w.offs0 + w.per_cell * (size_t) head;
        w.t->data      = (char *) w.t->view_src->data + w.t->view_offs;
    }
}

namespace {

// Checks what the graph would otherwise index out of range: token ids into
// the embedding, positions into the positional embedding, and sequence ids.
bool batch_is_valid(const olvex_context & ctx, const olvex_batch & batch) {
    const olvex_hparams & hparams = ctx.model.hparams;
    if (batch.n_tokens < 1) {
        OLVEX_LOG_ERROR("olvex_decode_internal: empty batch\n");
        return false;
    }
    if (batch.n_tokens > hparams.n_text_ctx) {
        OLVEX_LOG_ERROR("olvex_decode_internal: %d tokens exceed the text context of %d\n", batch.n_tokens,
                        hparams.n_text_ctx);
        return false;
    }
    for (int j = 0; j < batch.n_tokens; j++) {
        if (batch.token[j] < 0 || batch.token[j] >= hparams.n_vocab) {
            OLVEX_LOG_ERROR("olvex_decode_internal: token id %d is outside the vocabulary of %d\n", batch.token[j],
                            hparams.n_vocab);
            return false;
        }
        if (batch.pos[j] < 0 || batch.pos[j] >= hparams.n_text_ctx) {
            OLVEX_LOG_ERROR("olvex_decode_internal: position %d is outside the text context of %d\n", batch.pos[j],
                            hparams.n_text_ctx);
            return false;
        }
        if (batch.n_seq_id[j] < 1 || batch.seq_id[j] == nullptr) {
            OLVEX_LOG_ERROR("olvex_decode_internal: token %d belongs to no sequence\n", j);
            return false;
        }
    }
    return true;
}

// Whether the step's graph may be kept for the next: a step's batch (a
// token a decoder), not a prompt, which runs once; not when it hands
// attention weights out; and only on backends that compute in host memory,
// where nothing is copied between backends in the shapes the graph was
// placed with.
bool keepable(const olvex_context & ctx, const olvex_state & state, const olvex_batch & batch, bool save_aheads_QKs) {
    if (!state.keep_decoder_graph || batch.n_tokens > (int) std::size(state.decoders) || save_aheads_QKs ||
        ctx.params.dtw_token_timestamps) {
        return false;
    }
    for (vorn_backend_t b : state.backends) {
        vorn_backend_dev_t dev = vorn_backend_get_device(b);
        // A backend that reports no device counts as a GPU, which rules out keeping the graph.
        const auto type = dev ? vorn_backend_dev_type(dev) : VORN_BACKEND_DEVICE_TYPE_GPU;
        if (type != VORN_BACKEND_DEVICE_TYPE_CPU && type != VORN_BACKEND_DEVICE_TYPE_ACCEL) {
            return false;
        }
    }
    return true;
}

// The placed graph of this step: the kept one when it was built for the
// batch's shape and the caches as they are now, otherwise a new one (kept
// when `keep`). Null on failure.
vorn_cgraph * step_graph(olvex_context & ctx, olvex_state & state, const olvex_batch & batch, bool save_aheads_QKs,
                         bool keep) {
    olvex_decoder_graph & kept = state.decoder_graph;
    // The number of logit rows is part of the shape: two batches of equal size can still need
    // different graphs if their first asking token differs.
    const bool fits = keep && kept.gf != nullptr && kept.n_tokens == batch.n_tokens &&
                      kept.n_logit_rows == olvex_decoder_logit_rows(batch) &&
                      kept.n_ctx == decoder_n_ctx(ctx, state) &&
                      kept.kv_self_generation == state.kv_self.generation &&
                      kept.kv_cross_generation == state.kv_cross.generation;
    if (!fits) {
        vorn_cgraph * gf = olvex_build_graph_decoder(ctx, state, batch, save_aheads_QKs, false, keep ? &kept : nullptr);
        if (gf == nullptr || !vorn_backend_sched_alloc_graph(state.sched_decode.sched, gf)) {
            // The builder has already filled in the record by the time placement can fail.
            // Clearing it stops the next step from taking an unplaced graph for a usable one.
            kept = olvex_decoder_graph{};
            return nullptr;
        }
        // A graph that is not kept was built with the real length and head, so it needs no
        // fitting.
        if (!keep) {
            return gf;
        }
    }
    // A newly built kept graph needs this as much as a reused one, since it was built at full
    // length with its writes at cell 0.
    olvex_decoder_graph_fit(kept, state.kv_self.n, state.kv_self.head);
    return kept.gf;
}

}  // namespace

// Runs one batch: claims cache cells, obtains a placed graph, fills the inputs, computes, then
// copies the requested logits into state.logits. The cache slot comes before the graph because the
// graph and the mask both depend on the cells and the head. False means failure, or that the abort
// callback asked to stop.
bool olvex_decode_internal(olvex_context & ctx, olvex_state & state, const olvex_batch & batch, int n_threads,
                           bool save_aheads_QKs, olvex_abort_callback abort_callback, void * abort_callback_data) {
    const int64_t t_start_us = vorn_time_us();
    const int n_vocab = ctx.model.hparams.n_vocab;
    const int n_tokens = batch.n_tokens;

    if (!batch_is_valid(ctx, batch)) {
        return false;
    }

    olvex_kv_cache & kv_self = state.kv_self;
    if (!olvex_kv_cache_find_slot(kv_self, batch)) {
        return false;
    }
    {
        const int32_t cell_max = olvex_kv_cache_cell_max(kv_self);
        const int32_t pad = ctx.params.use_gpu && ctx.params.flash_attn ? 32 : 1;
        // Rounds the used length up to a multiple of pad: 33 cells become 64 with a pad of 32, and
        // stay 33 with a pad of 1. The next line keeps it at pad or more and never beyond the
        // cache, whose size need not be a multiple of 32.
        const int32_t padded = (cell_max + pad - 1) / pad * pad;
        kv_self.n = (uint32_t) std::min<int64_t>(kv_self.size, std::max(pad, padded));
    }

    const bool keep = keepable(ctx, state, batch, save_aheads_QKs);
    vorn_cgraph * gf = step_graph(ctx, state, batch, save_aheads_QKs, keep);
    if (gf == nullptr) {
        OLVEX_LOG_ERROR("olvex_decode_internal: failed to allocate the decoder graph\n");
        return false;
    }

    {
        vorn_tensor * embd = vorn_graph_get_tensor(gf, "embd");
        vorn_backend_tensor_set(embd, batch.token, 0, (size_t) n_tokens * vorn_element_size(embd));

        vorn_tensor * position = vorn_graph_get_tensor(gf, "position");
        for (int j = 0; j < n_tokens; j++) {
            // Goes through an int32_t so that the bytes written match the tensor's I32 elements.
            const int32_t p = batch.pos[j];
            vorn_backend_tensor_set(position, &p, (size_t) j * sizeof(int32_t), sizeof(int32_t));
        }

        vorn_tensor * KQ_mask = vorn_graph_get_tensor(gf, "KQ_mask");
        // Read from the tensor, which has this step's length whether the graph is new or refitted.
        const int64_t n_kv = KQ_mask->ne[0];
        // Zero leaves a cell visible, since the mask is added to the scores before the softmax;
        // only hidden cells are written below.
        state.inp_mask.assign((size_t) vorn_nelements(KQ_mask), 0.0f);
        const float neg_inf = -std::numeric_limits<float>::infinity();
        for (int j = 0; j < n_tokens; j++) {
            // Only a token's first sequence id decides what it sees, while a cell may belong to
            // several sequences.
            const olvex_seq_id seq = batch.seq_id[j][0];
            const olvex_pos pos = batch.pos[j];
            float * row = state.inp_mask.data() + (size_t) j * n_kv;
            for (int64_t k = 0; k < n_kv; k++) {
                const olvex_kv_cell & cell = kv_self.cells[k];
                // Hides other sequences and later positions. A token at position 7 of sequence 1
                // sees that sequence's cells at positions 0 to 7, its own included. Cells brought
                // in by the padding are hidden too unless they carry the sequence id.
                if (!cell.has_seq_id(seq) || cell.pos > pos) {
                    row[k] = neg_inf;
                }
            }
        }
        vorn_backend_tensor_set(KQ_mask, state.inp_mask.data(), 0, vorn_nbytes(KQ_mask));
    }

    // a kept graph stays placed for the next step
    if (!vorn_graph_compute_helper(state.sched_decode.sched, gf, std::max(n_threads, 1), !keep)) {
        // Drops the record so that the next step builds anew instead of reusing a graph whose run
        // failed.
        state.decoder_graph = olvex_decoder_graph{};
        return false;
    }

    {
        // The logits hold the rows of the last n_rows tokens: from the first
        // that asked for them.
        vorn_tensor * logits = vorn_graph_node(gf, -1);
        const int64_t n_rows = logits->ne[1];
        // Sized and indexed by token, not by computed row, so callers find token j at j * n_vocab.
        // Slots of tokens that did not ask are not written and hold no result of this step.
        state.logits.resize((size_t) n_tokens * n_vocab);
        for (int j = 0; j < n_tokens; j++) {
            // With 5 tokens and 3 rows, token 2 maps to row 0 and token 4 to row 2, while token 1
            // gives -1 and is skipped.
            const int64_t row = j - (n_tokens - n_rows);
            if (batch.logits[j] == 0 || row < 0) {
                continue;
            }
            vorn_backend_tensor_get(logits, state.logits.data() + (size_t) j * n_vocab,
                                    (size_t) row * n_vocab * sizeof(float), (size_t) n_vocab * sizeof(float));
        }
    }

    if (save_aheads_QKs && state.aheads_cross_QKs != nullptr) {
        vorn_tensor * qks = state.aheads_cross_QKs;
        state.aheads_cross_QKs_data.resize((size_t) vorn_nelements(qks));
        vorn_backend_tensor_get(qks, state.aheads_cross_QKs_data.data(), 0, vorn_nbytes(qks));
    }

    const int64_t elapsed = vorn_time_us() - t_start_us;
    // Timing is sorted by batch size alone. Single tokens count as steps; batches of 2 to 15, and
    // those of 16 or more, count their tokens.
    if (n_tokens == 1) {
        state.t_decode_us += elapsed;
        state.n_decode++;
    } else if (n_tokens < 16) {
        state.t_batchd_us += elapsed;
        state.n_batchd += n_tokens;
    } else {
        state.t_prompt_us += elapsed;
        state.n_prompt += n_tokens;
    }

    if (abort_callback) {
        // Asked once, after the computation, so it cannot cut a step short. When it returns true
        // the call reports false although the logits are already stored.
        return !abort_callback(abort_callback_data);
    }
    return true;
}

// Decodes n_tokens consecutive tokens of sequence 0 starting at position n_past, and returns 0 on
// success or 1 on any failure, exceptions included.
int olvex_decode_with_state(olvex_context * ctx, olvex_state * state, const olvex_token * tokens, int n_tokens,
                            int n_past, int n_threads) {
    if (ctx == nullptr || state == nullptr) {
        OLVEX_LOG_ERROR("olvex_decode_with_state: null context or state\n");
        return 1;
    }
    const olvex_hparams & hparams = ctx->model.hparams;
    // Subtracting instead of adding n_past and n_tokens avoids integer overflow; the earlier tests
    // keep the difference from going negative. With a context of 448 and 8 tokens, n_past may be
    // 440 but not 441.
    if (n_tokens < 1 || n_past < 0 || n_tokens > hparams.n_text_ctx || n_past > hparams.n_text_ctx - n_tokens) {
        OLVEX_LOG_ERROR("olvex_decode_with_state: %d tokens at position %d do not fit the text context of %d\n",
                        n_tokens, n_past, hparams.n_text_ctx);
        return 1;
    }
    try {
        olvex_batch & batch = state->batch;
        batch.n_tokens = n_tokens;
        for (int i = 0; i < n_tokens; i++) {
            // With null tokens, the ids already in the state's batch are used, and the check below
            // covers them too.
            if (tokens) {
                batch.token[i] = tokens[i];
            }
            batch.pos[i] = n_past + i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = 0;
        }
        // Only the last token asks for logits, so one row is computed and it lands at (n_tokens -
        // 1) * n_vocab in state->logits.
        batch.logits[n_tokens - 1] = 1;

        // Checked here, before the cache is trimmed, so that a bad id leaves the cached sequence
        // as it was.
        for (int i = 0; i < n_tokens; i++) {
            if (batch.token[i] < 0 || batch.token[i] >= hparams.n_vocab) {
                OLVEX_LOG_ERROR("olvex_decode_with_state: token id %d is outside the vocabulary of %d\n",
                                batch.token[i], hparams.n_vocab);
                return 1;
            }
        }

        // Drops what sequence 0 holds from n_past on, so decoding again from an earlier position
        // does not leave older cells there for the new tokens to attend to.
        olvex_kv_cache_seq_rm(state->kv_self, 0, n_past, -1);

        if (!olvex_decode_internal(*ctx, *state, batch, olvex_usable_threads(n_threads), false, nullptr, nullptr)) {
            OLVEX_LOG_ERROR("%s: failed to eval\n", "olvex_decode_with_state");
            return 1;
        }
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("olvex_decode_with_state: %s\n", e.what());
        return 1;
    }
    return 0;
}

int olvex_decode(olvex_context * ctx, const olvex_token * tokens, int n_tokens, int n_past, int n_threads) {
    if (ctx == nullptr || ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", "olvex_decode");
        // A missing context or state gives -1 here, while failures further down come back as 1, so
        // callers should test for nonzero.
        return -1;
    }
    return olvex_decode_with_state(ctx, ctx->state, tokens, n_tokens, n_past, n_threads);
}
