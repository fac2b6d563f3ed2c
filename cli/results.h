// A finished (or growing) transcription as the console and the result
// writers read it: a snapshot taken through the library's accessors, so the
// formatting code can be exercised on a fixed result list without a model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct olvex_context;

struct token_result {
    int32_t id = 0;
    std::string text;  // vocabulary text
    float p = 0.0f;
    int64_t t0 = -1;   // centiseconds on the input's time line (-1: untimed)
    int64_t t1 = -1;
    int64_t t_dtw = -1;
};

struct segment_result {
    int64_t t0 = 0;    // centiseconds
    int64_t t1 = 0;
    std::string text;
    bool speaker_turn_next = false;
    std::vector<token_result> tokens;
};

// What the JSON document says about the model.
struct model_info {
    std::string system_info;
    std::string type;
    bool multilingual = false;
    int32_t n_vocab = 0;
    int32_t audio_ctx = 0, audio_state = 0, audio_head = 0, audio_layer = 0;
    int32_t text_ctx = 0, text_state = 0, text_head = 0, text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct run_result {
    int32_t token_eot = 0;      // ids at or above this are special
    std::string language;        // name of the detected or given language
    std::vector<segment_result> segments;
};

// Segments [first, n_segments) of the context's default state.
std::vector<segment_result> collect_segments(olvex_context * ctx, int first);

// Everything the writers need after a run.
run_result collect_run(olvex_context * ctx);

model_info collect_model_info(olvex_context * ctx);
