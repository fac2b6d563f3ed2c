// The transcription driver: samples in, timed segments out. It walks the
// audio in 30-second windows, encodes each, decodes it with up to eight
// decoders over a ladder of temperatures, cuts the best result into
// segments at timestamp tokens and reports them through the callbacks.

#include "decoding.h"
#include "dtw.h"
#include "grammar.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

namespace {

constexpr const char * k_fn            = "olvex_full_with_state";
constexpr int32_t      k_max_decoders  = 8;
constexpr int32_t      k_window_frames = 3000;

// Result of a run whose parameters cannot be used; returned before any work.
constexpr int k_invalid_params = OLVEX_FULL_INVALID_PARAMS;

// A decoder's sequence id while beam selection moves histories around; the
// real ids are 0 … 7.
constexpr olvex_seq_id k_temp_seq_offset = k_max_decoders;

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

void reset_decoder(olvex_decoder & d) {
    d.sequence.tokens.clear();
    d.sequence.result_len       = 0;
    d.sequence.sum_logprobs_all = 0.0;
    d.sequence.sum_logprobs     = -std::numeric_limits<double>::infinity();
    d.sequence.avg_logprobs     = -std::numeric_limits<double>::infinity();
    d.sequence.entropy          = 0.0;
    d.sequence.score            = -std::numeric_limits<double>::infinity();
    d.seek_delta                = k_window_frames;
    d.failed                    = false;
    d.completed                 = false;
    d.has_ts                    = false;
}

// Probability of the no-speech token from a raw logits row.
float no_speech_probability(const float * row, int32_t n_vocab, int32_t nosp) {
    constexpr float neg_inf = -std::numeric_limits<float>::infinity();
    float           m       = neg_inf;
    for (int32_t i = 0; i < n_vocab; ++i) {
        m = std::max(m, row[i]);
    }
    if (m == neg_inf || row[nosp] == neg_inf) {
        return 0.0f;
    }
    double s = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        if (row[i] != neg_inf) {
            s += std::exp((double) row[i] - (double) m);
        }
    }
    return (float) std::exp((double) row[nosp] - (double) m - std::log(s));
}

class run_timer {
public:
    explicit run_timer(int64_t & sum) : sum_(sum), t0_(vorn_time_us()) {}
    ~run_timer() { sum_ += vorn_time_us() - t0_; }
    run_timer(const run_timer &)             = delete;
    run_timer & operator=(const run_timer &) = delete;

private:
    int64_t & sum_;
    int64_t   t0_;
};

// One decoder's share of a sampling phase.
void sample_decoder(olvex_decoder & d, const olvex_full_params & params, float t, int32_t n_vocab, int32_t beg,
                    int32_t beam_size, std::vector<olvex_beam_candidate> & candidates,
                    olvex_weighted_draw & draw_table, int32_t j) {
    const float * probs = d.probs.data();
    const olvex_ts_stats st = olvex_timestamp_stats(probs, n_vocab, beg);

    if (params.strategy == OLVEX_SAMPLING_GREEDY) {
        int32_t id;
        if (t < 1e-6f) {
            id = olvex_argmax_probs(probs, n_vocab);
        } else {
            draw_table.reset(probs, n_vocab);
            id = draw_table.draw(d.rng);
        }
        const olvex_token_data tok = olvex_make_token(id, probs, d.logprobs.data(), beg, st);
        d.sequence.tokens.push_back(tok);
        d.sequence.sum_logprobs_all += tok.log_p;
        return;
    }

    draw_table.reset(probs, n_vocab);
    for (int32_t k = 0; k < beam_size; ++k) {
        const int32_t          id  = draw_table.draw(d.rng);
        const olvex_token_data tok = olvex_make_token(id, probs, d.logprobs.data(), beg, st);
        olvex_beam_candidate   c;
        c.decoder_idx = j;
        c.seek_delta  = d.seek_delta;
        c.has_ts      = d.has_ts;
        c.sequence    = d.sequence;
        c.sequence.tokens.push_back(tok);
        c.sequence.sum_logprobs_all += tok.log_p;
        c.grammar = d.grammar;
        candidates.push_back(std::move(c));
    }
}

// Everything one run allocates for itself, released on every exit path.
struct run_scratch {
    std::vector<float>                             ladder;
    std::vector<olvex_token>                       prompt_init;
    std::vector<olvex_token>                       prompt;
    std::vector<olvex_token>                       prompt_storage;  // tokenized initial prompt
    std::vector<std::vector<olvex_beam_candidate>> candidates;      // one list per decoder
    std::vector<olvex_beam_candidate>              merged;
    std::vector<olvex_weighted_draw>               draw_tables;     // one per decoder
    std::vector<bool>                              active;
    olvex_logits_rules                             rules;
};

void announce_segment(olvex_context & ctx, olvex_state & state, const olvex_full_params & params) {
    const olvex_segment & seg = state.result_all.back();
    if (params.print_realtime) {
        if (params.print_timestamps) {
            printf("[%s --> %s]  %s\n", to_timestamp(seg.t0).c_str(), to_timestamp(seg.t1).c_str(), seg.text.c_str());
        } else {
            printf("%s", seg.text.c_str());
            fflush(stdout);
        }
    }
    int n_new = 1;
    if (params.token_timestamps) {
        olvex_exp_compute_token_level_timestamps(ctx, state, (int) state.result_all.size() - 1, params.word_thold,
                                                 params.word_sum_thold);
        if (params.max_len > 0) {
            n_new = olvex_wrap_segment(ctx, state, params.max_len, params.split_on_word);
        }
    }
    if (params.new_segment_callback != nullptr && !ctx.params.dtw_token_timestamps) {
        params.new_segment_callback(&ctx, &state, n_new, params.new_segment_callback_user_data);
    }
}

int full_with_state(olvex_context & ctx, olvex_state & state, olvex_full_params params, const float * samples,
                    int n_samples) {
    const olvex_hparams & hp    = ctx.model.hparams;
    const olvex_vocab &   vocab = ctx.vocab;
    const int32_t         n_vocab = vocab.n_vocab;
    const int32_t         beg     = vocab.token_beg;
    const int32_t         eot     = vocab.token_eot;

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

    state.result_all.clear();

    if (n_samples > 0) {
        olvex_pcm_to_mel_with_state(&ctx, &state, samples, n_samples, params.n_threads);
    }

    // The encoder window is set before language detection, which encodes too.
    if (params.audio_ctx > hp.n_audio_ctx) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", k_fn,
                           params.audio_ctx, hp.n_audio_ctx);
        return OLVEX_FULL_AUDIO_CTX_TOO_LARGE;
    }
    state.exp_n_audio_ctx = params.audio_ctx;

    if (params.language == nullptr || params.language[0] == '\0' || strcmp(params.language, "auto") == 0 ||
        params.detect_language) {
        std::vector<float> probs((size_t) olvex_lang_max_id() + 1, 0.0f);
        const int          id = olvex_lang_auto_detect_with_state(&ctx, &state, 0, params.n_threads, probs.data());
        if (id < 0) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to auto-detect language\n", k_fn);
            return OLVEX_FULL_LANGUAGE_FAILED;
        }
        state.lang_id   = id;
        params.language = olvex_lang_str(id);
        olvex_log_internal(VORN_LOG_LEVEL_INFO, "%s: auto-detected language: %s (p = %f)\n", k_fn, params.language,
                           probs[(size_t) id]);
        if (params.detect_language) {
            return OLVEX_FULL_OK;
        }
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

    const int64_t seek_start = params.offset_ms / 10;
    int64_t       seek_end   = state.mel.n_len_org;
    if (params.duration_ms != 0) {
        seek_end = std::min<int64_t>(seek_start + params.duration_ms / 10, state.mel.n_len_org);
    }
    if (seek_end < seek_start + 10) {
        olvex_log_internal(VORN_LOG_LEVEL_WARN,
                           "%s: input is too short - %d ms < 100 ms. consider padding the input audio with silence\n",
                           k_fn, (int) ((seek_end - seek_start) * 10));
        return OLVEX_FULL_OK;
    }

    rs.ladder = olvex_temperature_ladder(params.temperature, params.temperature_inc);

    // A grammar is checked once; one that cannot be decoded with is dropped
    // (logged), so every later test for a grammar sees none.
    if (!olvex_grammar_params_usable(params)) {
        params.grammar_rules   = nullptr;
        params.n_grammar_rules = 0;
    } else {
        olvex_grammar_prepare_vocab(ctx.vocab);
    }

    const bool beam    = params.strategy == OLVEX_SAMPLING_BEAM_SEARCH;
    int32_t n_decoders = beam ? std::max(params.best_of, params.beam_size) : params.best_of;
    n_decoders         = std::max(1, n_decoders);
    if (n_decoders > k_max_decoders) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: too many decoders requested (%d), max = %d\n", k_fn, n_decoders,
                           k_max_decoders);
        return OLVEX_FULL_TOO_MANY_DECODERS;
    }
    for (int32_t j = 1; j < n_decoders; ++j) {
        olvex_decoder & d = state.decoders[j];
        d.sequence.tokens.reserve(state.decoders[0].sequence.tokens.capacity());
        d.probs.resize((size_t) n_vocab);
        d.logits.resize((size_t) n_vocab);
        d.logprobs.resize((size_t) n_vocab);
        d.rng.seed((uint32_t) j);
    }
    for (int32_t j = 0; j < n_decoders; ++j) {
        state.decoders[j].sequence.tokens.reserve((size_t) hp.n_text_ctx);
    }

    if (params.no_context) {
        state.carried_prompt.clear();
        state.past_prompt.clear();
    }
    const int32_t n_max_text_ctx = std::min(params.n_max_text_ctx, hp.n_text_ctx / 2);

    if (params.prompt_tokens == nullptr && params.initial_prompt != nullptr) {
        rs.prompt_storage.resize(1024);
        int n = olvex_tokenize(&ctx, params.initial_prompt, rs.prompt_storage.data(), (int) rs.prompt_storage.size());
        if (n < 0) {
            rs.prompt_storage.resize((size_t) -n);
            n = olvex_tokenize(&ctx, params.initial_prompt, rs.prompt_storage.data(), (int) rs.prompt_storage.size());
        }
        rs.prompt_storage.resize((size_t) std::max(0, n));
        params.prompt_tokens   = rs.prompt_storage.data();
        params.prompt_n_tokens = (int) rs.prompt_storage.size();
    }
    if (params.prompt_n_tokens > 0) {
        const olvex_token * pt = params.prompt_tokens;
        const int32_t       n  = params.prompt_n_tokens;
        if (params.carry_initial_prompt) {
            if (state.carried_prompt.empty()) {
                const int32_t limit = n_max_text_ctx < 3 ? 1 : n_max_text_ctx - 1;
                if (n > limit) {
                    olvex_log_internal(VORN_LOG_LEVEL_WARN,
                                       "%s: initial prompt is too long (%d tokens), will use only the last %d tokens\n",
                                       k_fn, n, limit);
                }
                const int32_t take = std::min(n, limit);
                state.carried_prompt.assign(pt + (n - take), pt + n);
            }
        } else {
            state.past_prompt.insert(state.past_prompt.begin(), pt, pt + n);
        }
    }

    rs.prompt_init.push_back(vocab.token_sot);
    if (vocab.is_multilingual()) {
        const int id = olvex_lang_id(params.language);
        if (!multilingual_language_ok(ctx, id)) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid language '%s' for this model\n", k_fn,
                               params.language ? params.language : "(null)");
            return k_invalid_params;
        }
        state.lang_id = id;
        rs.prompt_init.push_back(olvex_token_lang(&ctx, id));
        rs.prompt_init.push_back(params.translate ? vocab.token_translate : vocab.token_transcribe);
    }
    // Distilled two-layer decoders before the 100-language vocabulary were
    // trained without timestamp tokens.
    if (hp.n_text_layer == 2 && n_vocab != k_olvex_n_vocab_100_languages && !params.no_timestamps) {
        olvex_log_internal(VORN_LOG_LEVEL_WARN, "%s: using first release distilled models - forcing no_timestamps\n",
                           k_fn);
        params.no_timestamps = true;
    }
    if (params.no_timestamps) {
        rs.prompt_init.push_back(vocab.token_not);
    }

    rs.candidates.resize((size_t) n_decoders);
    rs.draw_tables.resize((size_t) n_decoders);
    rs.active.resize((size_t) n_decoders);

    const int32_t n_steps    = hp.n_text_ctx / 2 - 4;
    const bool    has_model  = ctx.model.n_loaded > 0;
    const int32_t cache_ctx  = (int32_t) olvex_pad_ctx(hp.n_text_ctx);

    int64_t seek = seek_start;
    for (;;) {
        if (params.progress_callback != nullptr) {
            const int progress = (int) (((seek - seek_start) * 100) / (seek_end - seek_start));
            params.progress_callback(&ctx, &state, progress, params.progress_callback_user_data);
        }
        if (seek + 10 >= seek_end) {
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
        if (seek > seek_start && seek + 500 >= seek_end) {
            state.carried_prompt.clear();
            state.past_prompt.clear();
        }

        int32_t best_id        = 0;
        int32_t n_decoders_cur = 1;
        for (size_t it = 0; it < rs.ladder.size(); ++it) {
            const float t = rs.ladder[it];

            n_decoders_cur = beam ? (t > 0.0f ? params.best_of : params.beam_size) : (t > 0.0f ? params.best_of : 1);
            n_decoders_cur = std::max(1, n_decoders_cur);

            for (int32_t j = 0; j < n_decoders_cur; ++j) {
                olvex_decoder & d = state.decoders[j];
                reset_decoder(d);
                if (params.grammar_rules != nullptr && params.n_grammar_rules > 0) {
                    d.grammar = olvex_grammar_init(params.grammar_rules, params.n_grammar_rules,
                                                   params.start_rule_index);
                    d.grammar.partial_utf8 = olvex_partial_utf8{};
                } else {
                    d.grammar = olvex_grammar{};
                }
            }

            // Prompt: earlier text (only at low temperatures), then the start sequence.
            rs.prompt.clear();
            const bool have_carried = params.carry_initial_prompt && !state.carried_prompt.empty();
            if (params.n_max_text_ctx > 0 && t < 0.5f && n_max_text_ctx > 0 &&
                (have_carried || !state.past_prompt.empty())) {
                rs.prompt.push_back(vocab.token_prev);
                int32_t n_carried = 0;
                if (have_carried) {
                    rs.prompt.insert(rs.prompt.end(), state.carried_prompt.begin(), state.carried_prompt.end());
                    n_carried = (int32_t) state.carried_prompt.size();
                }
                const int64_t k = std::max<int64_t>(
                    0, std::min<int64_t>((int64_t) n_max_text_ctx - 1 - n_carried, (int64_t) state.past_prompt.size()));
                rs.prompt.insert(rs.prompt.end(), state.past_prompt.end() - k, state.past_prompt.end());
            }
            rs.prompt.insert(rs.prompt.end(), rs.prompt_init.begin(), rs.prompt_init.end());

            if (state.kv_self_n_decoders < n_decoders_cur) {
                olvex_kv_cache_free(state.kv_self);
                const int n_cells = n_decoders_cur > 1 ? cache_ctx * (n_decoders_cur + 2) : cache_ctx;
                if (!olvex_kv_cache_init(state.kv_self, state.backends.front(), ctx.itype, hp.n_text_state,
                                         hp.n_text_layer, n_cells)) {
                    olvex_log_internal(VORN_LOG_LEVEL_ERROR,
                                       "%s: olvex_kv_cache_init() failed for self-attention cache\n", k_fn);
                    // The next run re-creates the cache instead of using the missing one.
                    state.kv_self_n_decoders = 0;
                    return OLVEX_FULL_CACHE_FAILED;
                }
                state.kv_self_n_decoders = n_decoders_cur;
            }
            olvex_kv_cache_clear(state.kv_self);

            olvex_batch_prep_legacy(state.batch, rs.prompt.data(), (int) rs.prompt.size(), 0, 0);
            if (!olvex_decode_internal(ctx, state, state.batch, params.n_threads, false, params.abort_callback,
                                       params.abort_callback_user_data)) {
                olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to decode\n", k_fn);
                return OLVEX_FULL_PROMPT_FAILED;
            }

            {
                run_timer timer(state.t_sample_us);
                const float * row = state.logits.data() + (rs.prompt.size() - 1) * (size_t) n_vocab;
                state.no_speech_prob = no_speech_probability(row, n_vocab, vocab.token_nosp);

                olvex_decoder & d0 = state.decoders[0];
                d0.i_batch         = (int) rs.prompt.size() - 1;
                olvex_process_logits(ctx, state, d0, params, rs.rules, t);
                for (int32_t j = 1; j < n_decoders_cur; ++j) {
                    olvex_kv_cache_seq_cp(state.kv_self, 0, j, -1, -1);
                    olvex_decoder & d = state.decoders[j];
                    d.probs           = d0.probs;
                    d.logits          = d0.logits;
                    d.logprobs        = d0.logprobs;
                }
            }

            for (int32_t i = 0; i < n_steps; ++i) {
                const int64_t t_start_sample = vorn_time_us();

                for (int32_t j = 0; j < n_decoders_cur; ++j) {
                    rs.active[(size_t) j] = !state.decoders[j].completed && !state.decoders[j].failed;
                    if (beam) {
                        rs.candidates[(size_t) j].clear();
                    }
                }
                olvex_for_each_decoder(n_decoders_cur, params.n_threads, [&](int32_t j) {
                    if (!rs.active[(size_t) j]) {
                        return;
                    }
                    sample_decoder(state.decoders[j], params, t, n_vocab, beg, params.beam_size,
                                   rs.candidates[(size_t) j], rs.draw_tables[(size_t) j], j);
                });

                if (beam) {
                    rs.merged.clear();
                    for (int32_t j = 0; j < n_decoders_cur; ++j) {
                        auto & list = rs.candidates[(size_t) j];
                        if (list.empty()) {
                            continue;
                        }
                        for (auto & c : list) {
                            rs.merged.push_back(std::move(c));
                        }
                        state.n_sample++;
                    }
                    olvex_beam_sort(rs.merged);
                    std::vector<bool> active(rs.active.begin(), rs.active.begin() + n_decoders_cur);
                    const std::vector<int32_t> taken = olvex_beam_assign(rs.merged, active, i);
                    for (int32_t j = 0; j < n_decoders_cur; ++j) {
                        if (taken[(size_t) j] < 0) {
                            continue;
                        }
                        const olvex_beam_candidate & c = rs.merged[(size_t) taken[(size_t) j]];
                        olvex_decoder &              d = state.decoders[j];
                        d.seek_delta = c.seek_delta;
                        d.has_ts     = c.has_ts;
                        d.sequence   = c.sequence;
                        d.grammar    = c.grammar;
                        olvex_kv_cache_seq_cp(state.kv_self, c.decoder_idx, j + k_temp_seq_offset, -1, -1);
                    }
                    for (int32_t j = 0; j < n_decoders_cur; ++j) {
                        if (taken[(size_t) j] < 0) {
                            continue;
                        }
                        olvex_kv_cache_seq_rm(state.kv_self, j, -1, -1);
                        olvex_kv_cache_seq_cp(state.kv_self, j + k_temp_seq_offset, j, -1, -1);
                        olvex_kv_cache_seq_rm(state.kv_self, j + k_temp_seq_offset, -1, -1);
                    }
                }

                for (int32_t j = 0; j < n_decoders_cur; ++j) {
                    olvex_decoder & d = state.decoders[j];
                    if (d.completed || d.failed) {
                        continue;
                    }
                    const olvex_token tok = d.sequence.tokens.back().id;
                    if (tok > beg) {
                        const int32_t delta = 2 * (tok - beg);
                        if (d.has_ts && d.seek_delta > delta && d.sequence.result_len < i) {
                            d.failed = true;
                            continue;
                        }
                        d.seek_delta          = delta;
                        d.sequence.result_len = i + 1;
                        d.has_ts              = true;
                    }
                    if (!d.grammar.rules.empty() && !d.grammar.stacks.empty()) {
                        const std::string & text = olvex_token_text(ctx, tok);
                        if (text.rfind("[_", 0) != 0) {
                            olvex_grammar_accept_token(ctx, d.grammar, tok);
                        }
                    }
                    const bool reached_end = d.has_ts && seek + 10 + d.seek_delta >= seek_end;
                    if (tok == eot || (params.max_tokens > 0 && i >= params.max_tokens) || reached_end) {
                        if (d.sequence.result_len == 0 && !params.no_timestamps) {
                            if (seek + 10 + d.seek_delta >= seek_end) {
                                d.sequence.result_len = i + 1;
                            } else {
                                d.failed = true;
                            }
                        }
                        if (params.single_segment || params.no_timestamps) {
                            d.sequence.result_len = i + 1;
                            d.seek_delta          = k_window_frames;
                        }
                        d.completed = true;
                        continue;
                    }
                    if (!has_model) {
                        d.completed  = true;
                        d.seek_delta = k_window_frames;
                    } else if (i == n_steps - 1 && (d.sequence.result_len == 0 || d.seek_delta < k_window_frames / 2)) {
                        d.failed = true;
                    }
                }

                bool all_done = true;
                for (int32_t j = 0; j < n_decoders_cur; ++j) {
                    all_done = all_done && (state.decoders[j].completed || state.decoders[j].failed);
                }
                state.t_sample_us += vorn_time_us() - t_start_sample;
                if (all_done) {
                    break;
                }

                olvex_batch & batch = state.batch;
                batch.n_tokens      = 0;
                for (int32_t j = 0; j < n_decoders_cur; ++j) {
                    olvex_decoder & d = state.decoders[j];
                    if (d.completed || d.failed) {
                        continue;
                    }
                    const int32_t e     = batch.n_tokens++;
                    batch.token[e]      = d.sequence.tokens.back().id;
                    batch.pos[e]        = (olvex_pos) rs.prompt.size() + i;
                    batch.n_seq_id[e]   = 1;
                    batch.seq_id[e][0]  = j;
                    batch.logits[e]     = 1;
                    d.i_batch           = e;
                }
                if (!olvex_decode_internal(ctx, state, batch, params.n_threads, false, params.abort_callback,
                                           params.abort_callback_user_data)) {
                    olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to decode\n", k_fn);
                    return OLVEX_FULL_DECODE_FAILED;
                }

                run_timer timer(state.t_sample_us);
                olvex_for_each_decoder(n_decoders_cur, params.n_threads, [&](int32_t j) {
                    olvex_decoder & d = state.decoders[j];
                    if (d.completed || d.failed) {
                        return;
                    }
                    olvex_process_logits(ctx, state, d, params, rs.rules, t);
                });
            }

            // Scores, entropy and the best decoder of this temperature.
            double best_score = -std::numeric_limits<double>::infinity();
            best_id           = 0;
            for (int32_t j = 0; j < n_decoders_cur; ++j) {
                olvex_decoder & d = state.decoders[j];
                if (d.failed) {
                    continue;
                }
                olvex_sequence & s = d.sequence;
                s.tokens.resize((size_t) std::min<int64_t>((int64_t) s.tokens.size(), s.result_len));
                if (s.result_len > 0) {
                    double sum = 0.0;
                    for (int32_t k = 0; k < s.result_len; ++k) {
                        sum += s.tokens[(size_t) k].log_p;
                    }
                    s.sum_logprobs = sum;
                    s.avg_logprobs = sum / s.result_len;
                    s.score        = olvex_sequence_score(sum, s.result_len, params.length_penalty);
                }
                s.entropy = olvex_sequence_entropy(s.tokens, s.result_len);
                if (s.result_len > 32 && s.entropy < params.entropy_thold) {
                    d.failed = true;
                    state.n_fail_h++;
                    continue;
                }
                if (s.score > best_score) {
                    best_score = s.score;
                    best_id    = j;
                }
            }

            if (it + 1 == rs.ladder.size()) {
                break;
            }
            const olvex_decoder & b = state.decoders[best_id];
            if (b.failed ||
                (b.sequence.avg_logprobs < params.logprob_thold && state.no_speech_prob < params.no_speech_thold)) {
                state.n_fail_p++;
                continue;
            }
            break;
        }

        const olvex_decoder & b      = state.decoders[best_id];
        const auto &          tokens = b.sequence.tokens;
        const bool silent = state.no_speech_prob > params.no_speech_thold && b.sequence.avg_logprobs < params.logprob_thold;
        int64_t    seek_delta = b.seek_delta;

        // The next window's prompt: this window's text after the earlier text it was given.
        {
            std::vector<olvex_token> kept;
            if (!params.carry_initial_prompt && !rs.prompt.empty() && rs.prompt.front() == vocab.token_prev) {
                kept.assign(rs.prompt.begin() + 1, rs.prompt.end() - (ptrdiff_t) rs.prompt_init.size());
            }
            state.past_prompt = std::move(kept);
            if (!silent) {
                for (int32_t k = 0; k < b.sequence.result_len && k < (int32_t) tokens.size(); ++k) {
                    state.past_prompt.push_back(tokens[(size_t) k].id);
                }
            }
        }

        const size_t n_segments_before = state.result_all.size();
        if (!tokens.empty() && has_model && !silent) {
            int64_t     t0 = seek + 2 * (int64_t) (tokens[0].timestamp_id - beg);
            std::string text;
            size_t      i0           = 0;
            bool        speaker_turn = false;
            for (size_t i = 0; i < tokens.size(); ++i) {
                const olvex_token id = tokens[i].id;
                if (params.print_special || id < eot) {
                    text += olvex_token_text(ctx, id);
                }
                if (params.tinydiarize && id == vocab.token_solm) {
                    speaker_turn = true;
                }
                if (id > beg && !params.single_segment) {
                    // The last window's closing timestamp may lie past the end of
                    // the audio; no segment reaches beyond it.
                    const int64_t t1 = std::min(seek + 2 * (int64_t) (tokens[i].timestamp_id - beg), seek_end);
                    if (!text.empty()) {
                        olvex_segment seg;
                        // A window that opens with text starts at that token's
                        // likeliest timestamp, a guess the closing timestamp
                        // may contradict: the segment must not end before it starts.
                        seg.t0                = std::min(t0, t1);
                        seg.t1                = t1;
                        seg.text              = text;
                        seg.no_speech_prob    = state.no_speech_prob;
                        seg.tokens.assign(tokens.begin() + (ptrdiff_t) i0, tokens.begin() + (ptrdiff_t) i + 1);
                        seg.speaker_turn_next = speaker_turn;
                        state.result_all.push_back(std::move(seg));
                        announce_segment(ctx, state, params);
                    }
                    text.clear();
                    if (i + 1 < tokens.size() && tokens[i + 1].id > beg) {
                        while (i + 1 < tokens.size() && tokens[i + 1].id > beg) {
                            ++i;
                            if (params.print_special) {
                                text += olvex_token_text(ctx, tokens[i].id);
                            }
                        }
                        t0 = seek + 2 * (int64_t) (tokens[i].timestamp_id - beg);
                        i0 = i + 1;
                    } else {
                        t0 = t1;
                        i0 = i + 1;
                    }
                    speaker_turn = false;
                }
            }
            if (!text.empty()) {
                olvex_segment seg;
                seg.t1                = std::min(seek + seek_delta, seek_end);
                seg.t0                = std::min(t0, seg.t1);
                seg.text              = text;
                seg.no_speech_prob    = state.no_speech_prob;
                seg.tokens.assign(tokens.begin() + (ptrdiff_t) std::min(i0, tokens.size()), tokens.end());
                seg.speaker_turn_next = speaker_turn;
                state.result_all.push_back(std::move(seg));
                announce_segment(ctx, state, params);
            }
        }

        // With token timing by alignment the window's segments are announced
        // together once timed; a window that cannot be timed is still announced.
        const size_t n_added = state.result_all.size() - n_segments_before;
        if (ctx.params.dtw_token_timestamps && n_added > 0) {
            olvex_dtw_timestamps(ctx, state, params, seek, seek_delta, seek_end, (int) n_added);
            if (params.new_segment_callback != nullptr) {
                params.new_segment_callback(&ctx, &state, (int) n_added, params.new_segment_callback_user_data);
            }
        }

        if (tokens.size() > 1 &&
            !(params.max_tokens > 0 && !params.single_segment && (int64_t) tokens.size() > params.max_tokens) &&
            tokens.back().id > beg && tokens[tokens.size() - 2].id < beg) {
            seek_delta = std::min<int64_t>(seek_end - seek, k_window_frames);
        }
        seek += std::max<int64_t>(seek_delta, 1);
    }
    return OLVEX_FULL_OK;
}

}  // namespace

int olvex_full_with_state(olvex_context * ctx, olvex_state * state, struct olvex_full_params params,
                          const float * samples, int n_samples) {
    if (ctx == nullptr || state == nullptr) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: null context or state\n", k_fn);
        return k_invalid_params;
    }
    // The state borrows the samples for this run only.
    struct detach_samples {
        olvex_state & st;
        ~detach_samples() { st.energy.clear(); }
    } detach{*state};
    try {
        return full_with_state(*ctx, *state, params, samples, n_samples);
    } catch (const std::exception & e) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: %s\n", k_fn, e.what());
    } catch (...) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: unexpected error\n", k_fn);
    }
    return OLVEX_FULL_FAILED;
}
