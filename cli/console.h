// The live console transcript, progress lines, the speaker estimate and the
// control callbacks installed into a transcription run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvex.h"
#include "options.h"
#include "results.h"

// User data of the new-segment and progress callbacks, one per input file.
struct print_user_data {
    const olvex_params * params;
    const std::vector<std::vector<float>> * pcmf32s;
    int progress_prev;
};

// Never set: a run is never stopped from the front end.
extern bool encoder_abort_flag;
extern bool compute_abort_flag;

// Foreground colours for token probabilities, low first, and the three
// styles (reverse, underline, dim).
extern const std::vector<std::string> confidence_palette;
extern const std::vector<std::string> confidence_styles;

// Terminal sequence for the 256-colour palette entry nearest to (r, g, b).
std::string set_xterm256_foreground(int r, int g, int b);

// "0" (left louder), "1" (right louder) or "?" for a time range; without
// id_only wrapped as "(speaker <id>)".
std::string estimate_diarization_speaker(const std::vector<std::vector<float>> & pcmf32s, int64_t t0, int64_t t1,
                                         bool id_only = false);

// True when segments carry speaker labels.
bool has_speakers(const olvex_params & params, const std::vector<std::vector<float>> & pcmf32s);

// The console text of one segment (without the run's leading line feed).
std::string format_console_segment(const segment_result & seg, int32_t token_eot, const olvex_params & params,
                                   const std::vector<std::vector<float>> & pcmf32s);

// Advances prev by one step when progress reached it; returns the line to
// print then, or an empty text.
std::string progress_line(int progress, int & prev, int step);

void olvex_print_segment_callback(olvex_context * ctx, olvex_state * state, int n_new, void * user_data);
void olvex_print_progress_callback(olvex_context * ctx, olvex_state * state, int progress, void * user_data);
bool cli_encoder_begin_callback(olvex_context * ctx, olvex_state * state, void * user_data);
bool cli_abort_callback(void * user_data);
void cb_log_disable(enum vorn_log_level level, const char * text, void * user_data);
