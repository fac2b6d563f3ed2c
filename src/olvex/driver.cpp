// The transcription driver: samples in, timed segments out. It checks and
// settles the settings, makes the spectrogram, finds the language and the
// range, readies the decoders and the prompts, then walks the audio in
// 30-second windows: each is encoded, decoded (decode-window.cpp) and cut
// into segments (window-segments.cpp).

#include "driver-stages.h"
#include "grammar.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace olvex_driver {
namespace {

// Result of a run whose parameters cannot be used; returned before any work.
constexpr int k_invalid_params = OLVEX_FULL_INVALID_PARAMS;

// Within this of the end (5 s), a window is given no earlier text.
constexpr int64_t k_tail_frames = 500;

bool multilingual_language_ok(const olvex_context & ctx, int lang_id) {
    return lang_id >= 0 && lang_id < ctx.vocab.num_languages();
}

// Checks that need nothing but the parameters and the model. Each failure
// logs one line naming the field.
bool validate_params(const olvex_context & ctx, const olvex_full_params & p) {
    // A C caller can store any int in the enumeration: read it as one.
    int strategy;
    std::memcpy(&strategy, &p.strategy, sizeof(strategy));
    if (strategy != OLVEX_SAMPLING_GREEDY && strategy != OLVEX_SAMPLING_BEAM_SEARCH) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid strategy %d\n", k_fn, strategy);
        return false;
    }
    if (p.offset_ms < 0) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid offset_ms %d (before the start of the audio)\n", k_fn,
                           p.offset_ms);
        return false;
    }
    if (p.duration_ms < 0) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid duration_ms %d\n", k_fn, p.duration_ms);
        return false;
    }
    if (p.prompt_n_tokens > 0 && p.prompt_tokens == nullptr) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: prompt_tokens is null but prompt_n_tokens is %d\n", k_fn,
                           p.prompt_n_tokens);
        return false;
    }
    for (int i = 0; p.prompt_tokens != nullptr && i < p.prompt_n_tokens; ++i) {
        if (p.prompt_tokens[i] < 0 || p.prompt_tokens[i] >= ctx.vocab.n_vocab) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: prompt_tokens[%d] = %d is not a token of the model\n", k_fn, i,
                               p.prompt_tokens[i]);
            return false;
        }
    }
    const bool detect = p.language == nullptr || p.language[0] == '\0' || strcmp(p.language, "auto") == 0 ||
                        p.detect_language;
    if (!detect && ctx.vocab.is_multilingual()) {
        const int id = olvex_lang_id(p.language);
        if (!multilingual_language_ok(ctx, id)) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid language '%s' for this model\n", k_fn, p.language);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- set-up

// Detects the language when asked or when none is given. OLVEX_FULL_OK ends
// a run that only detects.
int find_language(full_run & r) {
    olvex_full_params & params = r.params;
    if (params.language != nullptr && params.language[0] != '\0' && strcmp(params.language, "auto") != 0 &&
        !params.detect_language) {
        return k_go_on;
    }
    std::vector<float> probs((size_t) olvex_lang_max_id() + 1, 0.0f);
    const int          id = olvex_lang_auto_detect_with_state(&r.ctx, &r.state, 0, params.n_threads, probs.data());
    if (id < 0) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to auto-detect language\n", k_fn);
        return OLVEX_FULL_LANGUAGE_FAILED;
    }
    r.state.lang_id = id;
    params.language = olvex_lang_str(id);
    olvex_log_internal(VORN_LOG_LEVEL_INFO, "%s: auto-detected language: %s (p = %f)\n", k_fn, params.language,
                       probs[(size_t) id]);
    return params.detect_language ? OLVEX_FULL_OK : k_go_on;
}

// The frames to transcribe; OLVEX_FULL_OK (after a warning) when they are
// too few.
int set_range(full_run & r) {
    const olvex_full_params & params = r.params;
    r.seek_start = params.offset_ms / 10;
    r.seek_end   = r.state.mel.n_len_org;
    if (params.duration_ms != 0) {
        r.seek_end = std::min<int64_t>(r.seek_start + params.duration_ms / 10, r.state.mel.n_len_org);
    }
    if (r.seek_end < r.seek_start + k_min_frames) {
        if (r.seek_start >= r.state.mel.n_len_org) {
            // Its length would come out negative: name what is wrong instead.
            olvex_log_internal(VORN_LOG_LEVEL_WARN,
                               "%s: the offset of %d ms lies at or past the end of the input (%lld ms): nothing to "
                               "transcribe\n",
                               k_fn, params.offset_ms, (long long) r.state.mel.n_len_org * 10);
            return OLVEX_FULL_OK;
        }
        olvex_log_internal(VORN_LOG_LEVEL_WARN,
                           "%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n",
                           k_fn, (int) ((r.seek_end - r.seek_start) * 10));
        return OLVEX_FULL_OK;
    }
    return k_go_on;
}

// Sizes the decoders the run may use: each up to the text context, with its
// own random stream.
int prepare_decoders(full_run & r) {
    const olvex_full_params & params = r.params;
    int32_t n_decoders = r.beam ? std::max(params.best_of, params.beam_size) : params.best_of;
    n_decoders         = std::max(1, n_decoders);
    if (n_decoders > k_max_decoders) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: too many decoders requested (%d), max = %d\n", k_fn, n_decoders,
                           k_max_decoders);
        return OLVEX_FULL_TOO_MANY_DECODERS;
    }
    olvex_state & state = r.state;
    for (int32_t j = 1; j < n_decoders; ++j) {
        olvex_decoder & d = state.decoders[j];
        d.sequence.tokens.reserve(state.decoders[0].sequence.tokens.capacity());
        d.probs.resize((size_t) r.n_vocab);
        d.logits.resize((size_t) r.n_vocab);
        d.logprobs.resize((size_t) r.n_vocab);
        d.rng.seed((uint32_t) j);
    }
    for (int32_t j = 0; j < n_decoders; ++j) {
        state.decoders[j].sequence.tokens.reserve((size_t) r.hp.n_text_ctx);
    }
    r.rs.candidates.resize((size_t) n_decoders);
    r.rs.active.resize((size_t) n_decoders);
    return k_go_on;
}

// The caller's prompt (text or tokens) becomes the carried prompt or the
// start of the earlier text.
void take_initial_prompt(full_run & r) {
    olvex_full_params & params = r.params;
    olvex_state &       state  = r.state;
    if (params.no_context) {
        state.carried_prompt.clear();
        state.past_prompt.clear();
    }
    r.n_max_text_ctx = std::min(params.n_max_text_ctx, r.hp.n_text_ctx / 2);

    std::vector<olvex_token> & storage = r.rs.prompt_storage;
    if (params.prompt_tokens == nullptr && params.initial_prompt != nullptr) {
        storage.resize(1024);
        int n = olvex_tokenize(&r.ctx, params.initial_prompt, storage.data(), (int) storage.size());
        if (n < 0) {
            storage.resize((size_t) -n);
            n = olvex_tokenize(&r.ctx, params.initial_prompt, storage.data(), (int) storage.size());
        }
        storage.resize((size_t) std::max(0, n));
        params.prompt_tokens   = storage.data();
        params.prompt_n_tokens = (int) storage.size();
    }
    if (params.prompt_n_tokens <= 0) {
        return;
    }
    const olvex_token * pt = params.prompt_tokens;
    const int32_t       n  = params.prompt_n_tokens;
    if (!params.carry_initial_prompt) {
        state.past_prompt.insert(state.past_prompt.begin(), pt, pt + n);
        return;
    }
    if (state.carried_prompt.empty()) {
        const int32_t limit = r.n_max_text_ctx < 3 ? 1 : r.n_max_text_ctx - 1;
        if (n > limit) {
            olvex_log_internal(VORN_LOG_LEVEL_WARN,
                               "%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n", k_fn,
                               n, limit);
        }
        const int32_t take = std::min(n, limit);
        state.carried_prompt.assign(pt + (n - take), pt + n);
    }
}

// The start sequence every window's prompt ends with: start of transcript,
// language and task, and no-timestamps when asked for or forced.
int make_start_sequence(full_run & r) {
    olvex_full_params &        params = r.params;
    const olvex_vocab &        vocab  = r.vocab;
    std::vector<olvex_token> & start  = r.rs.prompt_init;
    start.push_back(vocab.token_sot);
    if (vocab.is_multilingual()) {
        const int id = olvex_lang_id(params.language);
        if (!multilingual_language_ok(r.ctx, id)) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid language '%s' for this model\n", k_fn,
                               params.language ? params.language : "(null)");
            return k_invalid_params;
        }
        r.state.lang_id = id;
        start.push_back(olvex_token_lang(&r.ctx, id));
        start.push_back(params.translate ? vocab.token_translate : vocab.token_transcribe);
    }
    // Distilled two-layer decoders before the 100-language vocabulary were
    // trained without timestamp tokens.
    if (r.hp.n_text_layer == 2 && r.n_vocab != k_olvex_n_vocab_100_languages && !params.no_timestamps) {
        olvex_log_internal(VORN_LOG_LEVEL_WARN, "%s: using first release distilled models - forcing no_timestamps\n",
                           k_fn);
        params.no_timestamps = true;
    }
    if (params.no_timestamps) {
        start.push_back(vocab.token_not);
    }
    return k_go_on;
}

// Everything before the first window: settings checked and settled, the
// spectrogram, the language, the range, the decoders and the prompts.
int set_up(full_run & r, const float * samples, int n_samples) {
    olvex_full_params & params = r.params;
    olvex_state &       state  = r.state;
    state.result_all.clear();

    if (n_samples > 0) {
        olvex_pcm_to_mel_with_state(&r.ctx, &state, samples, n_samples, params.n_threads);
    }

    // The encoder window is set before language detection, which encodes too.
    if (params.audio_ctx > r.hp.n_audio_ctx) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", k_fn,
                           params.audio_ctx, r.hp.n_audio_ctx);
        return OLVEX_FULL_AUDIO_CTX_TOO_LARGE;
    }
    state.exp_n_audio_ctx = params.audio_ctx;

    int status = find_language(r);
    if (status != k_go_on) {
        return status;
    }

    if (params.token_timestamps) {
        state.t_beg    = 0;
        state.t_last   = 0;
        state.tid_last = 0;
        // The energy is read from the caller's samples as the snapping needs
        // it; a caller's spectrogram has no samples behind it, so nothing to
        // snap to.
        state.energy.attach(n_samples > 0 ? samples : nullptr, n_samples);
    }

    status = set_range(r);
    if (status != k_go_on) {
        return status;
    }

    r.rs.ladder = olvex_temperature_ladder(params.temperature, params.temperature_inc);

    // A grammar is checked once; one that cannot be decoded with is dropped
    // (logged), so every later test for a grammar sees none.
    if (!olvex_grammar_params_usable(params)) {
        params.grammar_rules   = nullptr;
        params.n_grammar_rules = 0;
    } else {
        olvex_grammar_prepare_vocab(r.ctx.vocab);
    }

    r.beam = params.strategy == OLVEX_SAMPLING_BEAM_SEARCH;
    status = prepare_decoders(r);
    if (status != k_go_on) {
        return status;
    }
    take_initial_prompt(r);
    status = make_start_sequence(r);
    if (status != k_go_on) {
        return status;
    }

    r.n_steps   = r.hp.n_text_ctx / 2 - 4;
    r.has_model = r.ctx.model.n_loaded > 0;
    r.cache_ctx = (int32_t) olvex_pad_ctx(r.hp.n_text_ctx);
    return k_go_on;
}

// ---------------------------------------------------------------- the run

int full_with_state(olvex_context & ctx, olvex_state & state, olvex_full_params params, const float * samples,
                    int n_samples) {
    if (!validate_params(ctx, params)) {
        return k_invalid_params;
    }
    params.n_threads = olvex_usable_threads(params.n_threads);
    if (params.strategy == OLVEX_SAMPLING_BEAM_SEARCH && params.beam_size < 1) {
        params.beam_size = 1;
    }

    run_scratch rs;
    if (!olvex_logits_rules_init(ctx, params, rs.rules)) {
        return k_invalid_params;
    }
    full_run r{ctx, state, params, rs, ctx.model.hparams, ctx.vocab, ctx.vocab.n_vocab, ctx.vocab.token_beg,
          ctx.vocab.token_eot};
    const int status = set_up(r, samples, n_samples);
    if (status != k_go_on) {
        return status;
    }

    // The window loop: each window starts where the one before ended.
    int64_t seek = r.seek_start;
    for (;;) {
        if (params.progress_callback != nullptr) {
            const int progress = (int) (((seek - r.seek_start) * 100) / (r.seek_end - r.seek_start));
            params.progress_callback(&ctx, &state, progress, params.progress_callback_user_data);
        }
        if (seek + k_min_frames >= r.seek_end) {
            break;
        }
        if (params.encoder_begin_callback != nullptr &&
            !params.encoder_begin_callback(&ctx, &state, params.encoder_begin_callback_user_data)) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: encoder_begin_callback returned false - aborting\n", k_fn);
            break;
        }
        if (!olvex_encode_internal(ctx, state, (int) seek, params.n_threads, params.abort_callback,
                                   params.abort_callback_user_data)) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to encode\n", k_fn);
            return OLVEX_FULL_ENCODE_FAILED;
        }
        if (seek > r.seek_start && seek + k_tail_frames >= r.seek_end) {
            state.carried_prompt.clear();
            state.past_prompt.clear();
        }
        int32_t   best_id = 0;
        const int decoded = decode_window(r, seek, best_id);
        if (decoded != k_go_on) {
            return decoded;
        }
        seek += finish_window(r, state.decoders[best_id], seek);
    }
    return OLVEX_FULL_OK;
}

}  // namespace
}  // namespace olvex_driver

int olvex_full_with_state(olvex_context * ctx, olvex_state * state, struct olvex_full_params params,
                          const float * samples, int n_samples) {
    if (ctx == nullptr || state == nullptr) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: null context or state\n", olvex_driver::k_fn);
        return OLVEX_FULL_INVALID_PARAMS;
    }
    // The state borrows the samples for this run only.
    struct detach_samples {
        olvex_state & st;
        ~detach_samples() { st.energy.clear(); }
    } detach{*state};
    try {
        return olvex_driver::full_with_state(*ctx, *state, params, samples, n_samples);
    } catch (const std::exception & e) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: %s\n", olvex_driver::k_fn, e.what());
    } catch (...) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: unexpected error\n", olvex_driver::k_fn);
    }
    return OLVEX_FULL_FAILED;
}
