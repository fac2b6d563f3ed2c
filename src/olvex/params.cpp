// Transcription parameters: the defaults every caller starts from.

#include "olvex-impl.h"

#include <algorithm>
#include <cstring>
#include <cfloat>
#include <new>
#include <thread>

// Builds a complete parameter set by value and offers the same set on the heap to callers that
// hold it by pointer. The heap path goes through the by-value one, so a default changed there
// reaches both. The strategy decides only its own field and the two search widths; the rest is the
// same for every caller. The thread count comes from the machine, held between 1 and 4: 16
// reported processors give 4, and 2 give 2.
static int32_t olvex_default_n_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    // A system that reports no processors still gets one compute thread.
    return std::max<int32_t>(1, std::min<int32_t>(4, (int32_t) hw));
}

struct olvex_full_params olvex_full_default_params(enum olvex_sampling_strategy strategy) {
    // Value-initialised, so a field without a line below does not start as garbage.
    olvex_full_params p{};

    // A C caller can pass any int as the strategy: copy it without reading it as the enumeration.
    int s;
    std::memcpy(&s, &strategy, sizeof(s));
    // Both copies move sizeof(int) bytes, so they rely on the enumeration being as wide as an int.
    std::memcpy(&p.strategy, &s, sizeof(s));
    p.n_threads      = olvex_default_n_threads();
    p.n_max_text_ctx = 16384;
    p.offset_ms      = 0;
    p.duration_ms    = 0;

    p.translate        = false;
    p.no_context       = true;
    p.no_timestamps    = false;
    p.single_segment   = false;
    p.print_special    = false;
    p.print_progress   = true;
    p.print_realtime   = false;
    p.print_timestamps = true;

    p.token_timestamps = false;
    p.word_thold       = 0.01f;
    p.word_sum_thold   = 0.01f;
    p.max_len          = 0;
    p.split_on_word    = false;
    p.max_tokens       = 0;

    p.debug_mode  = false;
    p.audio_ctx   = 0;
    p.tinydiarize = false;

    p.suppress_regex       = nullptr;
    p.initial_prompt       = nullptr;
    p.carry_initial_prompt = false;
    p.prompt_tokens        = nullptr;
    p.prompt_n_tokens      = 0;

    // Points at a string literal: copies of the set share it, and it must not be freed.
    p.language        = "en";
    p.detect_language = false;

    p.suppress_blank = true;
    p.suppress_nst   = false;

    p.temperature     = 0.0f;
    p.max_initial_ts  = 1.0f;
    p.length_penalty  = -1.0f;
    p.temperature_inc = 0.2f;
    p.entropy_thold   = 2.4f;
    p.logprob_thold   = -1.0f;
    p.no_speech_thold = 0.6f;

    // Only the width of the chosen strategy is set: greedy gives 5 and -1, beam search -1 and 5.
    // An unknown strategy leaves both at -1.
    p.best_of       = s == OLVEX_SAMPLING_GREEDY ? 5 : -1;
    p.beam_size     = s == OLVEX_SAMPLING_BEAM_SEARCH ? 5 : -1;
    p.beam_patience = -1.0f;

    p.new_segment_callback             = nullptr;
    p.new_segment_callback_user_data   = nullptr;
    p.progress_callback                = nullptr;
    p.progress_callback_user_data      = nullptr;
    p.encoder_begin_callback           = nullptr;
    p.encoder_begin_callback_user_data = nullptr;
    p.abort_callback                   = nullptr;
    p.abort_callback_user_data         = nullptr;
    p.logits_filter_callback           = nullptr;
    p.logits_filter_callback_user_data = nullptr;

    p.grammar_rules    = nullptr;
    p.n_grammar_rules  = 0;
    p.start_rule_index = 0;
    p.grammar_penalty  = 100.0f;

    p.vad            = false;
    p.vad_model_path = nullptr;
    p.vad_params.threshold               = 0.5f;
    p.vad_params.min_speech_duration_ms  = 250;
    p.vad_params.min_silence_duration_ms = 100;
    // The largest finite float, so in effect speech has no upper length.
    p.vad_params.max_speech_duration_s   = FLT_MAX;
    p.vad_params.speech_pad_ms           = 30;
    p.vad_params.samples_overlap         = 0.1f;

    return p;
}

struct olvex_full_params * olvex_full_default_params_by_ref(enum olvex_sampling_strategy strategy) {
    // The nothrow form turns a failed allocation into a null return, which the caller has to
    // check.
    auto * p = new (std::nothrow) olvex_full_params;
    if (p == nullptr) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
        return nullptr;
    }
    *p = olvex_full_default_params(strategy);
    return p;
}

// Takes only a pointer from olvex_full_default_params_by_ref, or null, which does nothing. Strings
// and arrays the fields point to are not freed.
void olvex_free_params(struct olvex_full_params * params) {
    delete params;
}
