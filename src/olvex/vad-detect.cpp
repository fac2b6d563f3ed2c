// Voice-activity detection: the detection graph (STFT magnitude, four
// convolution layers, one LSTM cell, a one-channel output) and the loop
// that runs it window by window, carrying the LSTM state from one window to
// the next.

#include "vad-impl.h"

#include <algorithm>
#include <cstring>

// Builds the graph for one window of n_window samples: input "frame", output "prob". The LSTM
// state is not an input. It is read from vctx.h_state and vctx.c_state and written back by the
// graph itself, so computing the same graph again continues from the previous window.
vorn_cgraph * olvex_vad_build_graph(olvex_vad_context & vctx) {
    const olvex_vad_model & model = vctx.model;
    const olvex_vad_hparams & hp  = model.hparams;

    vorn_context * ctx0 = olvex_sched_graph_context(vctx.sched);
    vorn_cgraph * gf = vorn_new_graph(ctx0);

    vorn_tensor * frame = vorn_new_tensor_2d(ctx0, VORN_TYPE_F32, vctx.n_window, 1);
    vorn_set_name(frame, "frame");
    vorn_set_input(frame);

    // STFT magnitude: reflection padding, then the basis as a strided convolution.
    vorn_tensor * padded = vorn_pad_reflect_1d(ctx0, frame, 64, 64);
    vorn_tensor * stft   = vorn_conv_1d(ctx0, model.stft_forward_basis, padded, hp.lstm_input_size, 0, 1);
    // The basis holds the real filters first, then the imaginary ones. With 258 output channels,
    // cutoff is 129: rows 0-128 are real, rows 129-257 imaginary. The views take 4 frame
    // positions, so window length, padding and stride must yield at least that many.
    const int64_t cutoff = model.stft_forward_basis->ne[2] / 2;
    vorn_tensor * re = vorn_view_2d(ctx0, stft, 4, cutoff, stft->nb[1], 0);
    vorn_tensor * im = vorn_view_2d(ctx0, stft, 4, cutoff, stft->nb[1], cutoff * stft->nb[1]);
    vorn_tensor * x  = vorn_sqrt(ctx0, vorn_add(ctx0, vorn_sqr(ctx0, re), vorn_sqr(ctx0, im)));

    // The strides shrink the time axis. With kernels of length 3 and the padding of 1, the 4
    // positions go 4, 2, 1, 1.
    struct { int stride; } layers[4] = { { 1 }, { 2 }, { 2 }, { 1 } };
    for (int k = 0; k < 4; ++k) {
        vorn_tensor * w = model.encoder_w[k];
        // Shaped as one value per channel, so that the addition broadcasts it over all frame
        // positions.
        vorn_tensor * b = vorn_reshape_3d(ctx0, model.encoder_b[k], 1, w->ne[2], 1);
        x = vorn_relu(ctx0, vorn_add(ctx0, vorn_conv_1d(ctx0, w, x, layers[k].stride, 1, 1), b));
    }

    // First frame position of every channel, as a column.
    x = vorn_transpose(ctx0, vorn_view_2d(ctx0, x, 1, x->ne[1], x->nb[1], 0));

    // LSTM cell; the gate rows are i, f, g, o.
    const int64_t H = hp.lstm_hidden_size;
    vorn_tensor * gates = vorn_add(ctx0,
                                   vorn_add(ctx0, vorn_mul_mat(ctx0, model.lstm_ih_weight, x), model.lstm_ih_bias),
                                   vorn_add(ctx0, vorn_mul_mat(ctx0, model.lstm_hh_weight, vctx.h_state),
                                            model.lstm_hh_bias));
    // Size in bytes of one gate's block. The views below cut the 4H gate values at offsets 0, s,
    // 2s and 3s.
    const size_t s = (size_t) H * sizeof(float);
    vorn_tensor * gi = vorn_sigmoid(ctx0, vorn_view_1d(ctx0, gates, H, 0));
    vorn_tensor * gf_ = vorn_sigmoid(ctx0, vorn_view_1d(ctx0, gates, H, s));
    vorn_tensor * gg = vorn_tanh(ctx0, vorn_view_1d(ctx0, gates, H, 2 * s));
    vorn_tensor * go = vorn_sigmoid(ctx0, vorn_view_1d(ctx0, gates, H, 3 * s));

    vorn_tensor * c_new = vorn_add(ctx0, vorn_mul(ctx0, gf_, vctx.c_state), vorn_mul(ctx0, gi, gg));
    // The output does not depend on this copy, so it must be added to the graph explicitly or the
    // state would never advance. Expanding it first also puts the gates, which read the old
    // h_state, ahead of the copy that overwrites h_state below.
    vorn_build_forward_expand(gf, vorn_cpy(ctx0, c_new, vctx.c_state));
    vorn_tensor * h_new = vorn_mul(ctx0, go, vorn_tanh(ctx0, c_new));
    vorn_build_forward_expand(gf, vorn_cpy(ctx0, h_new, vctx.h_state));

    vorn_tensor * out = vorn_conv_1d(ctx0, model.final_conv_weight, vorn_relu(ctx0, h_new), 1, 0, 1);
    vorn_tensor * prob = vorn_sigmoid(ctx0, vorn_add(ctx0, out, model.final_conv_bias));
    vorn_set_name(prob, "prob");
    vorn_set_output(prob);
    vorn_build_forward_expand(gf, prob);

    // Frees only the context. The graph and its tensor records stay in the scheduler's meta
    // buffer, which the caller goes on using.
    vorn_free(ctx0);
    return gf;
}

// Zeroes the buffer that holds h_state and c_state, so the next window is judged as the start of
// new audio.
void olvex_vad_reset_state(olvex_vad_context * ctx) {
    if (ctx != nullptr && ctx->buffer != nullptr) {
        vorn_backend_buffer_clear(ctx->buffer, 0);
    }
}

// Continues from the LSTM state the previous call left, which lets a caller feed one stream in
// pieces. The probabilities are replaced, not appended.
bool olvex_vad_detect_speech_no_reset(olvex_vad_context * ctx, const float * samples, int n_samples) {
    static const char * fn = "olvex_vad_detect_speech_no_reset";
    if (ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: no VAD context\n", fn);
        return false;
    }
    if (n_samples < 0 || (samples == nullptr && n_samples > 0)) {
        OLVEX_LOG_ERROR("%s: invalid audio (%d samples)\n", fn, n_samples);
        return false;
    }
    try {
        OLVEX_LOG_INFO("%s: detecting speech in %d samples\n", fn, n_samples);
        const int n_window = ctx->n_window;
        // Rounds up without adding to n_samples, which could overflow. With windows of 512, 1000
        // samples give 1 + 1 = 2 chunks, and 0 samples give none.
        const int n_chunks = n_samples / n_window + (n_samples % n_window != 0 ? 1 : 0);
        OLVEX_LOG_INFO("%s: n_chunks: %d\n", fn, n_chunks);
        ctx->probs.resize((size_t) n_chunks, 0.0f);
        ctx->n_samples = n_samples;
        OLVEX_LOG_INFO("%s: props size: %u\n", fn, (unsigned) ctx->probs.size());

        std::vector<float> window((size_t) n_window, 0.0f);

        // Built and allocated once for all windows; only the contents of "frame" change between
        // runs.
        vorn_cgraph * gf = olvex_vad_build_graph(*ctx);
        if (!vorn_backend_sched_alloc_graph(ctx->sched.sched, gf)) {
            OLVEX_LOG_ERROR("%s: failed to allocate the compute buffer\n", fn);
            return false;
        }
        vorn_tensor * frame = vorn_graph_get_tensor(gf, "frame");
        vorn_tensor * prob  = vorn_graph_get_tensor(gf, "prob");

        const int64_t t_start = vorn_time_us();
        bool ok = true;
        for (int i = 0; i < n_chunks; ++i) {
            // 64-bit, because start + n_window can pass the int range near the end of very long
            // audio.
            const int64_t start = (int64_t) i * n_window;
            const int64_t end   = std::min<int64_t>(n_samples, start + n_window);
            const int64_t len   = end - start;
            if (len < n_window) {
                OLVEX_LOG_INFO("%s: chunk_len: %d < n_window: %d\n", fn, (int) len, n_window);
                std::copy(samples + start, samples + end, window.begin());
                // Overwrites what the previous window left in the tail. For 1000 samples and
                // windows of 512, the second chunk has 488 samples and 24 zeros.
                std::fill(window.begin() + len, window.end(), 0.0f);
            } else {
                std::copy(samples + start, samples + end, window.begin());
            }
            vorn_backend_tensor_set(frame, window.data(), 0, vorn_nbytes(frame));
            // A window's graph is a few hundred microseconds of small nodes:
            // two threads ran it no faster than one, four and eight many
            // times slower on a busy machine (a barrier after every node,
            // waiting for the slowest thread), so it runs on the calling
            // thread whatever the context's count.
            if (!vorn_graph_compute_helper(ctx->sched.sched, gf, 1, false)) {
                OLVEX_LOG_ERROR("%s: failed to compute VAD graph\n", fn);
                ok = false;
                break;
            }
            vorn_backend_tensor_get(prob, &ctx->probs[(size_t) i], 0, sizeof(float));
        }
        ctx->t_vad_us += vorn_time_us() - t_start;
        OLVEX_LOG_INFO("%s: vad time = %.2f ms processing %d samples\n", fn, 1e-3 * ctx->t_vad_us, n_samples);

        // A failed window leaves the loop by break, not return, so this release of the graph's
        // allocation runs in that case too.
        vorn_backend_sched_reset(ctx->sched.sched);
        return ok;
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", fn, e.what());
    } catch (...) {
        OLVEX_LOG_ERROR("%s: unknown error\n", fn);
    }
    return false;
}

// For audio unrelated to the previous call. The state is cleared before the arguments are checked,
// so a call refused for invalid audio still loses it.
bool olvex_vad_detect_speech(olvex_vad_context * ctx, const float * samples, int n_samples) {
    olvex_vad_reset_state(ctx);
    return olvex_vad_detect_speech_no_reset(ctx, samples, n_samples);
}

int olvex_vad_n_probs(olvex_vad_context * ctx) {
    return ctx ? (int) ctx->probs.size() : 0;
}

// Points into the context's own vector: olvex_vad_n_probs gives its length, and a later detection
// may move or overwrite the values.
float * olvex_vad_probs(olvex_vad_context * ctx) {
    return ctx ? ctx->probs.data() : nullptr;
}
