// The state's log-mel spectrogram: computed from samples, or installed from
// the caller's own.
#include "olvex-impl.h"
#include "mel.h"

#include <climits>
#include <cstring>
#include <exception>

namespace {

// Fills a state's spectrogram, either by running the log-mel transform over PCM samples or by
// copying in values the caller has already computed. The exported functions check their pointers,
// pass references to one of two internal helpers and turn a std::exception into a logged -1. Both
// helpers write the same four fields of state.mel: the data, the band count and the two frame
// counts. Only the PCM path uses the state's worker pool and adds to its timing counter.
int pcm_to_mel(olvex_context & ctx, olvex_state & state, const float * samples, int n_samples, int n_threads,
               const char * fn) {
    const int64_t t_start_us = vorn_time_us();
    if (n_samples < 0 || (n_samples > 0 && samples == nullptr)) {
        OLVEX_LOG_ERROR("%s: invalid samples (%d)\n", fn, n_samples);
        return -1;
    }
    const olvex_filters & filters = ctx.model.filters;
    // compute gets a bare pointer and cannot see how many weights lie behind it, so the length is
    // compared here, in 64 bits.
    if ((int64_t) filters.data.size() < (int64_t) filters.n_mel * filters.n_fft) {
        OLVEX_LOG_ERROR("%s: the filter bank is incomplete\n", fn);
        return -1;
    }
    olvex::mel::spectrogram spec;
    // Reuse the allocation, unless it is far larger than this input needs: a
    // state that once took a long recording would otherwise hold that much
    // memory for the rest of its life.
    const size_t need = (size_t) filters.n_mel * (size_t) olvex::mel::n_len_for(n_samples);
    // For 80 bands and 480000 samples, need is 80 * 6000 = 480000 floats, so a kept buffer of up
    // to 960000 floats is reused and a larger one is dropped.
    if (state.mel.data.capacity() <= 2 * need) {
        spec.data = std::move(state.mel.data);
    }
    // Assigning a new vector gives the old storage back, where clear() would keep its capacity. It
    // happens before compute allocates, so the two buffers don't exist side by side.
    state.mel.data = std::vector<float>();
    if (!olvex::mel::compute(samples, n_samples, n_threads, {filters.n_mel, filters.n_fft, filters.data.data()}, spec,
                                &state.parallel)) {
        OLVEX_LOG_ERROR("%s: unusable filter bank (%d bands of %d bins)\n", fn, filters.n_mel, filters.n_fft);
        return -1;
    }
    state.mel.n_mel = spec.n_mel;
    // The two counts differ by the silent tail: 16000 samples give n_len = 496000 / 160 = 3100 but
    // n_len_org = 1 + 15800 / 160 = 99.
    state.mel.n_len = (int32_t) spec.n_len;
    state.mel.n_len_org = (int32_t) spec.n_len_org;
    state.mel.data = std::move(spec.data);
    state.t_mel_us += vorn_time_us() - t_start_us;
    return 0;
}

int set_mel(olvex_context & ctx, olvex_state & state, const float * data, int n_len, int n_mel, const char * fn) {
    if (n_mel != ctx.model.filters.n_mel) {
        OLVEX_LOG_ERROR("%s: invalid number of mel bands: %d (expected %d)\n", fn, n_mel, ctx.model.filters.n_mel);
        return -1;
    }
    if (n_len < 0 || (n_len > 0 && data == nullptr)) {
        OLVEX_LOG_ERROR("%s: invalid spectrogram (%d frames)\n", fn, n_len);
        return -1;
    }
    const size_t n = (size_t) n_len * (size_t) n_mel;
    state.mel.data.resize(n);
    // data may be null when n_len is 0, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (n > 0) {
        std::memcpy(state.mel.data.data(), data, n * sizeof(float));
    }
    state.mel.n_len = n_len;
    // Nothing tells a silent tail apart in the caller's frames, so all of them count as real
    // audio.
    state.mel.n_len_org = n_len;
    state.mel.n_mel = n_mel;
    return 0;
}

}  // namespace

int olvex_pcm_to_mel_with_state(olvex_context * ctx, olvex_state * state, const float * samples, int n_samples,
                                int n_threads) {
    if (ctx == nullptr || state == nullptr) {
        OLVEX_LOG_ERROR("%s: null context or state\n", __func__);
        return -1;
    }
    try {
        // __func__ is passed down so that errors logged in the helper carry the name of the
        // exported function.
        return pcm_to_mel(*ctx, *state, samples, n_samples, olvex_usable_threads(n_threads), __func__);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", __func__, e.what());
        return -1;
    }
}

int olvex_pcm_to_mel(olvex_context * ctx, const float * samples, int n_samples, int n_threads) {
    if (ctx == nullptr || ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    return olvex_pcm_to_mel_with_state(ctx, ctx->state, samples, n_samples, n_threads);
}

int olvex_set_mel_with_state(olvex_context * ctx, olvex_state * state, const float * data, int n_len, int n_mel) {
    if (ctx == nullptr || state == nullptr) {
        OLVEX_LOG_ERROR("%s: null context or state\n", __func__);
        return -1;
    }
    try {
        return set_mel(*ctx, *state, data, n_len, n_mel, __func__);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", __func__, e.what());
        return -1;
    }
}

int olvex_set_mel(olvex_context * ctx, const float * data, int n_len, int n_mel) {
    if (ctx == nullptr || ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return -1;
    }
    try {
        // Calls the helper directly instead of olvex_set_mel_with_state, which keeps this
        // function's own name in the log.
        return set_mel(*ctx, *ctx->state, data, n_len, n_mel, __func__);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", __func__, e.what());
        return -1;
    }
}
