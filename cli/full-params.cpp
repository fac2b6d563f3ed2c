// The library's parameters for one run, from the parsed options.
#include "full-params.h"

// The result borrows from its arguments: language, prompt, regex and VAD model path are c_str()
// pointers into params, and the callbacks get the address of user_data. Both must stay alive and
// unchanged until the run ends.
olvex_full_params make_full_params(const olvex_params & params, print_user_data & user_data, bool is_stdout) {
    olvex_full_params wp = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    // The defaults above are fetched for greedy sampling in either case; a beam size of 2 or more
    // only switches the strategy, and fields not assigned below keep their greedy defaults.
    wp.strategy = params.beam_size > 1 ? OLVEX_SAMPLING_BEAM_SEARCH : OLVEX_SAMPLING_GREEDY;
    wp.n_threads = params.n_threads;
    // A negative value means "not given" and keeps the library's default.
    if (params.max_context >= 0) {
        wp.n_max_text_ctx = params.max_context;
    }
    wp.offset_ms = params.offset_t_ms;
    wp.duration_ms = params.duration_ms;
    wp.translate = params.translate;
    wp.detect_language = params.detect_language;
    wp.language = params.language.c_str();
    wp.print_special = params.print_special;
    wp.print_progress = params.print_progress;
    wp.print_realtime = false;
    wp.print_timestamps = !params.no_timestamps;
    wp.no_timestamps = params.no_timestamps;
    wp.token_timestamps = params.output_wts || params.output_json_full || params.max_len > 0;
    wp.word_thold = params.word_thold;
    // With output_wts and no explicit limit, segments are capped at 60; a non-zero max_len wins.
    wp.max_len = params.output_wts && params.max_len == 0 ? 60 : params.max_len;
    wp.split_on_word = params.split_on_word;
    wp.audio_ctx = params.audio_ctx;
    wp.debug_mode = params.debug_mode;
    wp.tinydiarize = params.tinydiarize;
    // An empty option becomes a null pointer, so no regex is handed over at all, unlike the
    // prompt, which is passed even when empty.
    wp.suppress_regex = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    wp.initial_prompt = params.prompt.c_str();
    wp.carry_initial_prompt = params.carry_initial_prompt;
    wp.suppress_nst = params.suppress_nst;
    wp.temperature = params.temperature;
    // A zero increment leaves no higher temperature to fall back to.
    wp.temperature_inc = params.no_fallback ? 0.0f : params.temperature_inc;
    wp.entropy_thold = params.entropy_thold;
    wp.logprob_thold = params.logprob_thold;
    wp.no_speech_thold = params.no_speech_thold;
    wp.best_of = params.best_of;
    wp.beam_size = params.beam_size;
    wp.vad = params.vad;
    wp.vad_model_path = params.vad_model.c_str();
    wp.vad_params.threshold = params.vad_threshold;
    wp.vad_params.min_speech_duration_ms = params.vad_min_speech_duration_ms;
    wp.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    wp.vad_params.max_speech_duration_s = params.vad_max_speech_duration_s;
    wp.vad_params.speech_pad_ms = params.vad_speech_pad_ms;
    wp.vad_params.samples_overlap = params.vad_samples_overlap;
    wp.new_segment_callback = is_stdout ? nullptr : olvex_print_segment_callback;
    wp.new_segment_callback_user_data = &user_data;
    if (params.print_progress) {
        wp.progress_callback = olvex_print_progress_callback;
        wp.progress_callback_user_data = &user_data;
    }
    wp.encoder_begin_callback = cli_encoder_begin_callback;
    wp.encoder_begin_callback_user_data = &encoder_abort_flag;
    wp.abort_callback = cli_abort_callback;
    wp.abort_callback_user_data = &compute_abort_flag;
    return wp;
}
