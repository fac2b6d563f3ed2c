// Encoder: the convolution stem, the transformer blocks and the projection of
// the encoder output into the cross-attention cache, and the encode step that
// runs the three graphs.
#include "olvex-impl.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// Positions of the window the state encodes.
int encoder_n_ctx(const olvex_context & ctx, const olvex_state & state) {
    // Zero or a negative override selects the model's full length. The three graph builders and
    // the encode step all take the length from here, so their tensor shapes agree.
    return state.exp_n_audio_ctx > 0 ? state.exp_n_audio_ctx : ctx.model.hparams.n_audio_ctx;
}

// x * w + b, the affine part of every layer normalisation.
vorn_tensor * norm_affine(vorn_context * ctx0, vorn_tensor * x, vorn_tensor * w, vorn_tensor * b, float eps) {
    vorn_tensor * cur = vorn_norm(ctx0, x, eps);
    cur = vorn_mul(ctx0, cur, w);
    return vorn_add(ctx0, cur, b);
}

// Whether the stem's second convolution runs as its kernel rows against the
// patches, so that its result comes out position by position, the layout
// the blocks take, with no transposing copy. Only with half kernels: the
// patches are halves, and a product of halves by halves is the same sum
// whichever side is which.
bool stem_by_position(const olvex_model & model) {
    // Asked by both the conv and the encoder builder: the first picks the layout of its result by
    // it, the second decides whether to transpose. The two answers must match or the position
    // embedding is added along the wrong axis.
    return model.e_conv_2_w->type == VORN_TYPE_F16;
}

}  // namespace

// Builds the stem graph and leaves its result in state.embd_conv for the encoder graph. Its "mel"
// input has two frames per position because the second convolution has stride 2; the caller fills
// it after allocation.
vorn_cgraph * olvex_build_graph_conv(olvex_context & ctx, olvex_state & state) {
    const olvex_model & model = ctx.model;
    const olvex_hparams & hparams = model.hparams;
    const int n_ctx = encoder_n_ctx(ctx, state);

    vorn_context * ctx0 = olvex_sched_graph_context(state.sched_conv);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    vorn_cgraph * gf = vorn_new_graph(ctx0);

    vorn_tensor * mel = vorn_new_tensor_2d(ctx0, VORN_TYPE_F32, 2 * n_ctx, hparams.n_mels);
    vorn_set_name(mel, "mel");
    vorn_set_input(mel);

    vorn_tensor * cur = vorn_conv_1d_ph(ctx0, model.e_conv_1_w, mel, 1, 1);
    cur = vorn_add(ctx0, cur, model.e_conv_1_b);
    cur = vorn_gelu(ctx0, cur);

    if (stem_by_position(model)) {
        vorn_tensor * w = model.e_conv_2_w;  // {3, channels in, channels out}
        // Stride 2, padding 1 and kernel width 3 turn 2 * n_ctx frames into exactly n_ctx patches:
        // for 3000 frames, (3000 + 2 - 3) / 2 + 1 = 1500 in integer division.
        vorn_tensor * patches = vorn_im2col(ctx0, w, cur, 2, 0, 1, 0, 1, 0, false, VORN_TYPE_F16);
        patches = vorn_reshape_2d(ctx0, patches, patches->ne[0], patches->ne[1]);
        // Each kernel is flattened to one row of 3 * channels-in values, the length of a patch, so
        // the product is {channels out, positions}. The bias is then flattened too, to broadcast
        // over positions instead of channels.
        cur = vorn_mul_mat(ctx0, vorn_reshape_2d(ctx0, w, w->ne[0] * w->ne[1], w->ne[2]), patches);
        cur = vorn_add(ctx0, cur, vorn_reshape_1d(ctx0, model.e_conv_2_b, hparams.n_audio_state));
    } else {
        cur = vorn_conv_1d_ph(ctx0, model.e_conv_2_w, cur, 2, 1);
        cur = vorn_add(ctx0, cur, model.e_conv_2_b);
    }
    cur = vorn_gelu(ctx0, cur);

    vorn_set_name(cur, "embd_conv");
    // Marked as an output so that the allocator does not reuse its memory: the encoder graph reads
    // it after this graph has finished.
    vorn_set_output(cur);
    state.embd_conv = cur;
    vorn_build_forward_expand(gf, cur);

    // The returned graph is used after this call, so its nodes must live in memory that outlasts
    // ctx0.
    vorn_free(ctx0);
    return gf;
}

// Builds the transformer graph: each block normalises, attends, adds its input back, then does the
// same around the two-layer MLP. It reads state.embd_conv, so the conv graph must be built first,
// and it leaves the final normalised output in state.embd_enc.
vorn_cgraph * olvex_build_graph_encoder(olvex_context & ctx, olvex_state & state) {
    const olvex_model & model = ctx.model;
    const olvex_hparams & hparams = model.hparams;

    const int n_ctx = encoder_n_ctx(ctx, state);
    const int n_state = hparams.n_audio_state;
    const int n_head = hparams.n_audio_head;
    const int n_layer = hparams.n_audio_layer;
    const int d = n_state / n_head;
    // Scales the attention scores by 1 / sqrt(d), with d the width of one head: 0.125 for d = 64.
    const float KQscale = 1.0f / sqrtf((float) d);
    const float eps = hparams.eps;
    const bool flash = ctx.params.flash_attn;

    OLVEX_ASSERT(!!state.kv_pad.buffer);

    vorn_context * ctx0 = olvex_sched_graph_context(state.sched_encode);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    vorn_cgraph * gf = vorn_new_graph_custom(ctx0, 4096, false);

    vorn_tensor * conv = vorn_view_tensor(ctx0, state.embd_conv);
    // A shortened window takes the first n_ctx rows of the position table, which is why the encode
    // step rejects a window longer than the model's.
    vorn_tensor * pe = vorn_view_2d(ctx0, model.e_pe, n_state, n_ctx, model.e_pe->nb[1], 0);
    vorn_tensor * x = vorn_add(ctx0, pe, stem_by_position(model) ? conv : vorn_cont(ctx0, vorn_transpose(ctx0, conv)));

    const olvex_kv_cache & kv_pad = state.kv_pad;
    const size_t es = vorn_element_size(kv_pad.k);

    for (int il = 0; il < n_layer; il++) {
        const olvex_layer_encoder & layer = model.layers_encoder[il];

        vorn_tensor * h = norm_affine(ctx0, x, layer.attn_ln_0_w, layer.attn_ln_0_b, eps);

        vorn_tensor * Q = vorn_add(ctx0, vorn_mul_mat(ctx0, layer.attn_q_w, h), layer.attn_q_b);
        vorn_tensor * K = vorn_mul_mat(ctx0, layer.attn_k_w, h);
        vorn_tensor * V = vorn_add(ctx0, vorn_mul_mat(ctx0, layer.attn_v_w, h), layer.attn_v_b);

        vorn_tensor * Qh = vorn_permute(ctx0, vorn_reshape_3d(ctx0, Q, d, n_head, n_ctx), 0, 2, 1, 3);

        vorn_tensor * attn;
        if (flash) {
            // The views of kv_pad below have no graph edge to these copies, so the copies are
            // expanded first to make them run before the attention. All layers share the one
            // cache: K depends on the previous block's output, so that block's attention is
            // already in the graph before its keys are overwritten.
            vorn_build_forward_expand(gf, vorn_cpy(ctx0, K, vorn_view_1d(ctx0, kv_pad.k, (int64_t) n_ctx * n_state, 0)));
            vorn_build_forward_expand(gf, vorn_cpy(ctx0, V, vorn_view_1d(ctx0, kv_pad.v, (int64_t) n_ctx * n_state, 0)));

            // Only the window's own positions: the zero keys of the padding
            // would take softmax weight and dilute every row.
            vorn_tensor * Kv = vorn_view_3d(ctx0, kv_pad.k, d, n_ctx, n_head, n_state * es, d * es, 0);
            // Heads lie side by side within each position, so the position stride is n_state and
            // the head stride d. With n_state = 384 and d = 64, head 2 of position 3 starts at
            // element 3 * 384 + 2 * 64 = 1280.
            vorn_tensor * Vv = vorn_view_3d(ctx0, kv_pad.v, d, n_ctx, n_head, n_state * es, d * es, 0);

            // The null mask lets each position attend to the whole window, as in the branch below.
            attn = vorn_flash_attn_ext(ctx0, Qh, Kv, Vv, nullptr, KQscale, 0.0f, 0.0f);
            // Single-precision accumulation: the half accumulator drifts over a long window.
            vorn_flash_attn_ext_set_prec(attn, VORN_PREC_F32);
            attn = vorn_reshape_2d(ctx0, attn, n_state, n_ctx);
        } else {
            vorn_tensor * Kh = vorn_permute(ctx0, vorn_cast(ctx0, vorn_reshape_3d(ctx0, K, d, n_head, n_ctx), ctx.itype),
                                            0, 2, 1, 3);
            vorn_tensor * KQ = vorn_mul_mat(ctx0, Kh, Qh);
            vorn_tensor * KQ_soft_max = vorn_soft_max_ext(ctx0, KQ, nullptr, KQscale, 0.0f);
            // Values are permuted to {n_ctx, d, n_head}, positions first, because the matrix
            // product sums over the first dimension, where the softmax weights have their key
            // positions.
            vorn_tensor * Vh = vorn_cast(ctx0, vorn_permute(ctx0, vorn_reshape_3d(ctx0, V, d, n_head, n_ctx), 1, 2, 0, 3),
                                         ctx.itype);
            vorn_tensor * KQV = vorn_mul_mat(ctx0, Vh, KQ_soft_max);
            // Brings the heads of a position next to each other again and makes the data
            // contiguous, giving the same {n_state, n_ctx} layout as the flash branch.
            attn = vorn_cont_2d(ctx0, vorn_permute(ctx0, KQV, 0, 2, 1, 3), n_state, n_ctx);
        }

        // Despite its name, attn_ln_1 acts here as the output projection of the attention, not as
        // a normalisation.
        x = vorn_add(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.attn_ln_1_w, attn), layer.attn_ln_1_b), x);

        h = norm_affine(ctx0, x, layer.mlp_ln_w, layer.mlp_ln_b, eps);
        h = vorn_gelu(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.mlp_0_w, h), layer.mlp_0_b));
        x = vorn_add(ctx0, vorn_add(ctx0, vorn_mul_mat(ctx0, layer.mlp_1_w, h), layer.mlp_1_b), x);
    }

    vorn_tensor * y = norm_affine(ctx0, x, model.e_ln_w, model.e_ln_b, eps);
    vorn_build_forward_expand(gf, y);
    state.embd_enc = y;

    vorn_free(ctx0);
    return gf;
}

// Projects the encoder output into keys and values for every text layer and writes them to
// state.kv_cross. These depend only on the audio, so they are computed once per encode. Needs
// state.embd_enc from the encoder graph.
vorn_cgraph * olvex_build_graph_cross(olvex_context & ctx, olvex_state & state) {
    const olvex_model & model = ctx.model;
    const olvex_hparams & hparams = model.hparams;

    const int n_ctx = encoder_n_ctx(ctx, state);
    const int n_state = hparams.n_audio_state;
    const int n_head = hparams.n_audio_head;
    const int d = n_state / n_head;
    const int64_t n_ctx_pad = olvex_pad_ctx(n_ctx);
    // The fourth root puts half of the 1 / sqrt(d) scaling on the keys: for d = 64 it is about
    // 0.354, and a query scaled alike brings the product to 0.125.
    const float Kscale = (float) pow((double) d, -0.25);
    const bool flash = ctx.params.flash_attn;

    vorn_context * ctx0 = olvex_sched_graph_context(state.sched_cross);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    vorn_cgraph * gf = vorn_new_graph(ctx0);

    vorn_tensor * enc = vorn_view_tensor(ctx0, state.embd_enc);
    const olvex_kv_cache & kv_cross = state.kv_cross;
    const size_t es = vorn_element_size(kv_cross.k);
    const int64_t n_elem = (int64_t) n_ctx * n_state;

    for (int il = 0; il < hparams.n_text_layer; il++) {
        const olvex_layer_decoder & layer = model.layers_decoder[il];

        vorn_tensor * Kc = vorn_scale(ctx0, vorn_mul_mat(ctx0, layer.cross_attn_k_w, enc), Kscale);
        vorn_tensor * Vc = vorn_add(ctx0, vorn_mul_mat(ctx0, layer.cross_attn_v_w, enc), layer.cross_attn_v_b);

        vorn_tensor * k;
        vorn_tensor * v;
        if (flash) {
            // Each layer's slot spans n_ctx_pad positions but only the first n_ctx are written;
            // the tail relies on the clearing done in the encode step when the window size
            // changes.
            k = vorn_view_1d(ctx0, kv_cross.k, n_elem, es * (il * n_state * n_ctx_pad));
            v = vorn_view_1d(ctx0, kv_cross.v, n_elem, es * (il * n_state * n_ctx_pad));
        } else {
            // Without flash attention the layers are packed with no padding, and the values are
            // stored transposed, n_ctx per row. With n_ctx = 1500 and n_state = 384, layer 2
            // starts at element 2 * 576000 = 1152000.
            Vc = vorn_transpose(ctx0, vorn_reshape_2d(ctx0, Vc, n_state, n_ctx));
            k = vorn_view_1d(ctx0, kv_cross.k, n_elem, es * (il * n_elem));
            v = vorn_view_2d(ctx0, kv_cross.v, n_ctx, n_state, n_ctx * es, es * (il * n_elem));
        }
        // No later node uses the copies, so each must be expanded explicitly or it would not be
        // part of the graph.
        vorn_build_forward_expand(gf, vorn_cpy(ctx0, Kc, k));
        vorn_build_forward_expand(gf, vorn_cpy(ctx0, Vc, v));
    }

    vorn_free(ctx0);
    return gf;
}

namespace {

// Allocates a freshly built graph on its scheduler and computes it.
bool run_graph(olvex_sched & sched, vorn_cgraph * gf, int n_threads, const char * what) {
    // The builder is called in the argument list, so its failure arrives here as a null graph.
    if (gf == nullptr) {
        OLVEX_LOG_ERROR("olvex_encode_internal: failed to build the %s graph\n", what);
        return false;
    }
    if (!vorn_backend_sched_alloc_graph(sched.sched, gf)) {
        OLVEX_LOG_ERROR("olvex_encode_internal: failed to allocate the %s graph\n", what);
        return false;
    }
    return vorn_graph_compute_helper(sched.sched, gf, n_threads);
}

}  // namespace

// Runs conv, encoder and cross in that order, each builder picking up the tensor the previous
// graph left in the state. Returns false on failure and also when the abort callback asks to stop;
// that callback is polled once, after all three graphs.
bool olvex_encode_internal(olvex_context & ctx, olvex_state & state, int mel_offset, int n_threads,
                           olvex_abort_callback abort_callback, void * abort_callback_data) {
    const int64_t t_start_us = vorn_time_us();
    const olvex_hparams & hparams = ctx.model.hparams;
    n_threads = std::max(n_threads, 1);

    const int n_ctx = encoder_n_ctx(ctx, state);
    if (n_ctx > hparams.n_audio_ctx) {
        OLVEX_LOG_ERROR("olvex_encode_internal: audio context %d is larger than the model's %d\n", n_ctx,
                        hparams.n_audio_ctx);
        return false;
    }

    // Padding past the window must hold zeros, never an earlier, larger
    // window's keys (in the cross cache, from another layer's layout).
    if (state.n_audio_ctx_prev != n_ctx) {
        if (state.kv_pad.buffer) {
            vorn_backend_buffer_clear(state.kv_pad.buffer, 0);
        }
        if (state.kv_cross.buffer) {
            vorn_backend_buffer_clear(state.kv_cross.buffer, 0);
        }
        state.n_audio_ctx_prev = n_ctx;
    }

    {
        // Not done through run_graph, because the mel input has to be written between allocation,
        // which gives it memory, and computation.
        vorn_cgraph * gf = olvex_build_graph_conv(ctx, state);
        if (gf == nullptr || !vorn_backend_sched_alloc_graph(state.sched_conv.sched, gf)) {
            OLVEX_LOG_ERROR("olvex_encode_internal: failed to allocate the conv graph\n");
            return false;
        }

        vorn_tensor * mel = vorn_graph_get_tensor(gf, "mel");
        const int64_t n_frames = mel->ne[0];  // 2 * n_ctx
        const int64_t n_rows = mel->ne[1];
        state.inp_mel.assign((size_t) (n_frames * n_rows), 0.0f);

        // Frames before the start or past the end of the spectrogram stay 0.
        const olvex_mel & src = state.mel;
        const int64_t n_len = src.n_len;
        const int64_t i0 = std::max<int64_t>(mel_offset, 0);
        // With n_len = 1000, mel_offset = 800 and 3000 frames, source frames 800 to 999 land at 0
        // to 199. An offset of -10 starts at source frame 0 and destination 10; an offset past the
        // end copies nothing.
        const int64_t i1 = std::min<int64_t>(n_len, (int64_t) mel_offset + n_frames);
        const int64_t n_bands = std::min<int64_t>(src.n_mel, n_rows);
        // If the spectrogram holds fewer values than its dimensions claim, nothing is copied and
        // the window is encoded as all zeros.
        if ((int64_t) src.data.size() >= n_bands * n_len) {
            for (int64_t j = 0; j < n_bands; j++) {
                float * dst = state.inp_mel.data() + j * n_frames;
                for (int64_t i = i0; i < i1; i++) {
                    dst[i - mel_offset] = src.data[(size_t) (j * n_len + i)];
                }
            }
        }
        vorn_backend_tensor_set(mel, state.inp_mel.data(), 0, vorn_nbytes(mel));

        if (!vorn_graph_compute_helper(state.sched_conv.sched, gf, n_threads)) {
            return false;
        }
    }

    // The encoder graph is built only now, after the conv graph has been computed, since it views
    // that graph's result in place.
    if (!run_graph(state.sched_encode, olvex_build_graph_encoder(ctx, state), n_threads, "encoder")) {
        return false;
    }
    if (!run_graph(state.sched_cross, olvex_build_graph_cross(ctx, state), n_threads, "cross")) {
        return false;
    }

    // Time and count are updated only when all three graphs succeeded, but before the abort check,
    // so an aborted encode is still counted.
    state.t_encode_us += vorn_time_us() - t_start_us;
    state.n_encode++;

    if (abort_callback) {
        return !abort_callback(abort_callback_data);
    }
    return true;
}

namespace {

// Both entry points clamp here: a count that differed between the encoder
// and the decoder would make the CPU backend build its pool again on every
// call.
int encode_checked(olvex_context & ctx, olvex_state & state, int offset, int n_threads, const char * fn) {
    // Stays false if an exception is thrown, so both a thrown error and a plain failure return -1
    // and no standard exception reaches the caller of the public functions.
    bool ok = false;
    try {
        ok = olvex_encode_internal(ctx, state, offset, olvex_usable_threads(n_threads), nullptr, nullptr);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", fn, e.what());
    }
    if (!ok) {
        OLVEX_LOG_ERROR("%s: failed to eval\n", fn);
        return -1;
    }
    return 0;
}

}  // namespace

int olvex_encode_with_state(olvex_context * ctx, olvex_state * state, int offset, int n_threads) {
    if (ctx == nullptr || state == nullptr) {
        OLVEX_LOG_ERROR("%s: null context or state\n", __func__);
        return -1;
    }
    return encode_checked(*ctx, *state, offset, n_threads, __func__);
}

int olvex_encode(olvex_context * ctx, int offset, int n_threads) {
    if (ctx == nullptr || ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    return encode_checked(*ctx, *ctx->state, offset, n_threads, __func__);
}
