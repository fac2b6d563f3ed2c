// The front end's settings record, its command-line parser, the response
// file and the usage text.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of the program.
enum cli_exit_status {
    CLI_EXIT_OK            = 0,
    CLI_EXIT_RESPONSE_FILE = 1,  // the response file cannot be opened or read, or is too large
    CLI_EXIT_USAGE         = 2,  // bad options, or no input file found
    CLI_EXIT_MODEL         = 3,  // unknown DTW preset, or the model failed to load
    CLI_EXIT_GRAMMAR       = 2,  // a usage error too: the grammar cannot be read or parsed, or lacks the start rule
    CLI_EXIT_OUTPUT        = 5,  // a result file could not be written
    CLI_EXIT_NO_AUDIO      = 6,  // no input file could be decoded
    CLI_EXIT_TRANSCRIPTION = 10, // a transcription failed
};

// Smaller of 4 and the hardware threads, at least 1.
int32_t default_n_threads();

struct olvex_params {
    int32_t n_threads     = default_n_threads();
    int32_t n_processors  = 1;
    int32_t offset_t_ms   = 0;
    int32_t offset_n      = 0;
    int32_t duration_ms   = 0;
    int32_t progress_step = 5;
    int32_t max_context   = -1;
    int32_t max_len       = 0;
    int32_t best_of       = 5;
    int32_t beam_size     = 5;
    int32_t audio_ctx     = 0;

    float word_thold      = 0.01f;
    float entropy_thold   = 2.40f;
    float logprob_thold   = -1.00f;
    float no_speech_thold = 0.6f;
    float grammar_penalty = 100.0f;
    float temperature     = 0.0f;
    float temperature_inc = 0.2f;

    bool debug_mode       = false;
    bool translate        = false;
    bool detect_language  = false;
    bool diarize          = false;
    bool tinydiarize      = false;
    bool split_on_word    = false;
    bool no_fallback      = false;
    bool output_txt       = false;
    bool output_vtt       = false;
    bool output_srt       = false;
    bool output_wts       = false;
    bool output_csv       = false;
    bool output_json      = false;
    bool output_json_full = false;
    bool output_lrc       = false;
    bool no_prints        = false;
    bool print_special    = false;
    bool print_colors     = false;
    bool print_confidence = false;
    bool print_progress   = false;
    bool no_timestamps    = false;
    bool log_score        = false;
    bool use_gpu          = true;
    bool flash_attn       = true;
    int32_t gpu_device    = 0;
    bool suppress_nst     = false;
    bool carry_initial_prompt = false;

    std::string language  = "en";
    std::string prompt;
    std::string font_path = "/System/Library/Fonts/Supplemental/Courier New Bold.ttf";
    std::string model     = "models/vorn-base.en.bin";
    std::string grammar;
    std::string grammar_rule;
    std::string tdrz_speaker_turn = " [SPEAKER_TURN]";
    std::string suppress_regex;
    std::string openvino_encode_device = "CPU";
    std::string dtw;

    std::vector<std::string> fname_inp;
    std::vector<std::string> fname_out;

    bool vad = false;
    std::string vad_model;
    float   vad_threshold               = 0.5f;
    int32_t vad_min_speech_duration_ms  = 250;
    int32_t vad_min_silence_duration_ms = 100;
    float   vad_max_speech_duration_s   = FLT_MAX;
    int32_t vad_speech_pad_ms           = 30;
    float   vad_samples_overlap         = 0.1f;
};

// Parses the environment (OLVEX_ARG_DEVICE) and the arguments into params.
// Returns -1 when the program goes on, otherwise the exit status it must end
// with (0 after --help or --version, CLI_EXIT_USAGE after a bad option); the
// messages and usage text have been printed. Never exits by itself.
int olvex_params_try_parse(int argc, char ** argv, olvex_params & params);

// The same, ending the process when olvex_params_try_parse asks for it.
void olvex_params_parse(int argc, char ** argv, olvex_params & params);

// Writes the usage text, with the current value of every field, to stderr.
void olvex_print_usage(int argc, char ** argv, const olvex_params & params);

// Lower-cases ASCII letters in place.
void olvex_param_turn_lowercase(std::string & text);

// The largest response file read: far more than any command line needs.
constexpr size_t k_response_file_max_bytes = 1 << 20;

// When the command line is a single "@file" argument, replaces args (after
// the program name) with the file's lines (ended by LF or CR LF). Returns false after printing the
// error when the file cannot be opened or read, or holds more than
// k_response_file_max_bytes bytes.
bool expand_response_file(std::vector<std::string> & args);
