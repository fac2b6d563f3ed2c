#pragma once

// Internal records of voice-activity detection, shared by its sources (the
// model loader, the detection graph, segmentation and the pre-filter) and by
// the tests: the voice-activity context, and the pure steps of segmentation
// and of gluing speech together, which work on plain values.

#include "olvex-impl.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Tensor kinds of the voice-activity model, in file order.
enum vad_tensor {
    VAD_TENSOR_STFT_BASIS = 0,
    VAD_TENSOR_ENC_0_WEIGHT,
    VAD_TENSOR_ENC_0_BIAS,
    VAD_TENSOR_ENC_1_WEIGHT,
    VAD_TENSOR_ENC_1_BIAS,
    VAD_TENSOR_ENC_2_WEIGHT,
    VAD_TENSOR_ENC_2_BIAS,
    VAD_TENSOR_ENC_3_WEIGHT,
    VAD_TENSOR_ENC_3_BIAS,
    VAD_TENSOR_LSTM_WEIGHT_IH,
    VAD_TENSOR_LSTM_WEIGHT_HH,
    VAD_TENSOR_LSTM_BIAS_IH,
    VAD_TENSOR_LSTM_BIAS_HH,
    VAD_TENSOR_FINAL_CONV_WEIGHT,
    VAD_TENSOR_FINAL_CONV_BIAS,
    VAD_TENSOR_COUNT,
};

struct olvex_vad_hparams {
    int32_t n_encoder_layers = 0;
    std::vector<int32_t> encoder_in_channels;
    std::vector<int32_t> encoder_out_channels;
    std::vector<int32_t> kernel_sizes;
    int32_t lstm_input_size  = 0;
    int32_t lstm_hidden_size = 0;
    int32_t final_conv_in    = 0;
    int32_t final_conv_out   = 0;
};

struct olvex_vad_model {
    std::string type;
    std::string version;
    olvex_vad_hparams hparams;

    vorn_tensor * stft_forward_basis = nullptr;  // {256, 1, 258}
    vorn_tensor * encoder_w[4] = {};             // {K, IC, OC}
    vorn_tensor * encoder_b[4] = {};             // {OC}
    vorn_tensor * lstm_ih_weight = nullptr;      // {H, 4H}
    vorn_tensor * lstm_hh_weight = nullptr;
    vorn_tensor * lstm_ih_bias   = nullptr;      // {4H}
    vorn_tensor * lstm_hh_bias   = nullptr;
    vorn_tensor * final_conv_weight = nullptr;   // {final_conv_in, 1}
    vorn_tensor * final_conv_bias   = nullptr;   // {1}

    std::vector<vorn_context *>        ctxs;
    std::vector<vorn_backend_buffer_t> buffers;

    int n_loaded = 0;
    std::map<std::string, vorn_tensor *> tensors;
};

struct olvex_vad_context {
    int64_t t_vad_us = 0;

    int n_window  = 0;
    int n_context = 0;
    int n_threads = 4;

    std::vector<vorn_backend_t> backends;
    vorn_backend_buffer_t buffer = nullptr;   // h_state and c_state

    olvex_vad_context_params params = {};

    vorn_context * state_ctx = nullptr;       // metadata of h_state and c_state
    olvex_sched sched;

    olvex_vad_model model;

    std::string path_model;

    vorn_tensor * h_state = nullptr;
    vorn_tensor * c_state = nullptr;

    std::vector<float> probs;
    // Samples of the last detection: its last window may reach past them.
    int64_t n_samples = 0;
};

// The detection graph on the context's scheduler meta buffer.
vorn_cgraph * olvex_vad_build_graph(olvex_vad_context & vctx);

// ---------------------------------------------------------------- segmentation

// A stretch of speech in samples [start, end).
struct speech_segment_t {
    int32_t start;
    int32_t end;
};

// A speech segment in centiseconds.
struct olvex_vad_segment {
    int64_t start;
    int64_t end;
};

struct olvex_vad_segments {
    std::vector<olvex_vad_segment> data;
};

// The settings turned into sample counts. Every value lies in [0, 2^31 - 1]
// whatever the caller passed (negative, huge, NaN or infinite settings).
struct vad_limits {
    float   threshold;
    float   neg_threshold;
    int32_t min_speech;
    int32_t min_silence;
    int32_t pad;
    int32_t max_speech;
    int32_t split_silence;
    int32_t merge_gap;
};

vad_limits vad_limits_from_params(const olvex_vad_params & params, int n_window);

// The scan over window probabilities: the raw speech stretches in samples,
// before merging, dropping and padding.
std::vector<speech_segment_t> vad_scan(const float * probs, int n_probs, int n_window, const vad_limits & lim);

// Merges close stretches, drops short ones and pads the rest (never past
// audio_length or before 0): the final segments in centiseconds.
std::vector<olvex_vad_segment> vad_finish(std::vector<speech_segment_t> segs, int64_t audio_length,
                                          const vad_limits & lim);

// samples <-> centiseconds at 16 kHz, rounded half up.
int64_t vad_samples_to_cs(int64_t samples);
int32_t vad_cs_to_samples(int64_t cs);

// Glues the segments' samples (each but the last followed by its overlap and
// 0.1 s of silence) into filtered and records where every part came from.
// Clears the three outputs first. False only when memory runs out.
bool vad_glue(const std::vector<olvex_vad_segment> & segs, const float * samples, int n_samples,
              float samples_overlap, std::vector<float> & filtered,
              std::vector<olvex_state::vad_segment_info> & infos,
              std::vector<olvex_state::vad_time_mapping> & table);
