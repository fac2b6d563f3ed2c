/*
 * Turns segments and progress into terminal text and ties that to a transcription run through
 * callbacks. The segment callback collects the new segments, has each formatted with an optional
 * speaker label and probability colours, and writes it to standard output. Progress goes to
 * standard error, which keeps it out of a redirected transcript. The helpers return strings and
 * leave the writing to the callbacks, whose state arrives through user_data.
 */
#include "console.h"

#include "common_olvex.h"
#include "olvex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

bool encoder_abort_flag = false;
bool compute_abort_flag = false;

// Compares the closest grey-ramp entry with the closest 6x6x6 cube entry by squared distance; a
// tie goes to the cube. For (220, 5, 12) the grey 68 is at distance 30209 and the cube colour
// (215, 0, 0) at 194, so the index is 16 + 36 * 4 = 160.
std::string set_xterm256_foreground(int r, int g, int b) {
    const int lum = static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
    const int grey_step = lum > 238 ? 23 : (lum - 3) / 10;
    const int grey = 10 * grey_step + 8;
    // The cuts lie midway between neighbouring entries of level_value: 48 parts 0 from 95, 115
    // parts 95 from 135, and from there a new level starts every 40.
    auto level = [](int c) { return c < 48 ? 0 : c < 115 ? 1 : (c - 35) / 40; };
    static const int level_value[6] = {0, 95, 135, 175, 215, 255};
    const int lr = level(r), lg = level(g), lb = level(b);
    auto sq = [](int d) { return d * d; };
    const int d_grey = sq(r - grey) + sq(g - grey) + sq(b - grey);
    const int d_cube = sq(r - level_value[lr]) + sq(g - level_value[lg]) + sq(b - level_value[lb]);
    const int index = d_grey < d_cube ? 232 + grey_step : 16 + 36 * lr + 6 * lg + lb;
    return "\033[38;5;" + std::to_string(index) + "m";
}

const std::vector<std::string> confidence_palette = {
    set_xterm256_foreground(220, 5, 12),   set_xterm256_foreground(232, 96, 28),
    set_xterm256_foreground(241, 147, 45), set_xterm256_foreground(246, 193, 65),
    set_xterm256_foreground(247, 240, 86), set_xterm256_foreground(144, 201, 135),
    set_xterm256_foreground(78, 178, 101),
};

const std::vector<std::string> confidence_styles = {"\033[7m", "\033[4m", "\033[2m"};

std::string estimate_diarization_speaker(const std::vector<std::vector<float>> & pcmf32s, int64_t t0, int64_t t1,
                                         bool id_only) {
    std::string id = "?";
    if (pcmf32s.size() >= 2) {
        const int n = static_cast<int>(pcmf32s[0].size());
        const int is0 = timestamp_to_sample(t0, n, COMMON_SAMPLE_RATE);
        const int is1 = timestamp_to_sample(t1, n, COMMON_SAMPLE_RATE);
        double energy0 = 0.0, energy1 = 0.0;
        for (int j = is0; j < is1 && j < static_cast<int>(pcmf32s[1].size()); ++j) {
            energy0 += std::fabs(pcmf32s[0][j]);
            energy1 += std::fabs(pcmf32s[1][j]);
        }
        // One side must be more than 10% louder: sums of 12 and 10 give "0", while 10.5 and 10
        // stay "?", as does a silent or empty range.
        if (energy0 > 1.1 * energy1) {
            id = "0";
        } else if (energy1 > 1.1 * energy0) {
            id = "1";
        }
    }
    return id_only ? id : "(speaker " + id + ")";
}

bool has_speakers(const olvex_params & params, const std::vector<std::vector<float>> & pcmf32s) {
    return params.diarize && pcmf32s.size() == 2;
}

std::string format_console_segment(const segment_result & seg, int32_t token_eot, const olvex_params & params,
                                   const std::vector<std::vector<float>> & pcmf32s) {
    std::string out;
    if (!params.no_timestamps) {
        out += "[" + to_timestamp(seg.t0) + " --> " + to_timestamp(seg.t1) + "]  ";
    }
    const std::string speaker =
        has_speakers(params, pcmf32s) ? estimate_diarization_speaker(pcmf32s, seg.t0, seg.t1) : std::string();
    if (params.print_colors || params.print_confidence) {
        const int n_colors = static_cast<int>(confidence_palette.size());
        for (const token_result & tok : seg.tokens) {
            if (!params.print_special && tok.id >= token_eot) {
                continue;
            }
            const double p = tok.p;
            const std::string * mark;
            if (params.print_colors) {
                // Cubing spreads the high probabilities over more colours: 0.5 gives 0.875 and
                // colour 0, 0.9 gives 5.1 and colour 5. A probability of 1 gives 7, one past the
                // end, hence the clamp.
                const int col = std::clamp(static_cast<int>(std::pow(p, 3) * n_colors), 0, n_colors - 1);
                mark = &confidence_palette[col];
            } else {
                mark = &confidence_styles[p < 0.33 ? 0 : p < 0.66 ? 1 : 2];
            }
            out += speaker + *mark + tok.text + "\033[0m";
        }
    } else {
        out += speaker + seg.text;
    }
    if (params.tinydiarize && seg.speaker_turn_next) {
        out += params.tdrz_speaker_turn;
    }
    // With timestamps off and no diarization, segments run on as continuous text, so no line end
    // is added.
    if (!params.no_timestamps || params.diarize) {
        out += "\n";
    }
    return out;
}

std::string progress_line(int progress, int & prev, int step) {
    if (progress < prev + step) {
        return std::string();
    }
    // Moves by one step, not up to progress: with step 5 and prev 0, a progress of 12 leaves prev
    // at 5, so a second call with 12 prints again.
    prev += step;
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%s: progress = %3d%%\n", "olvex_print_progress_callback", progress);
    return buf;
}

void olvex_print_segment_callback(olvex_context * ctx, olvex_state * /*state*/, int n_new, void * user_data) {
    const auto * data = static_cast<const print_user_data *>(user_data);
    const int n = olvex_full_n_segments(ctx);
    const int s0 = n - n_new;
    if (s0 == 0) {
        std::fputs("\n", stdout);
    }
    if (n_new <= 0) {
        return;
    }
    const int32_t eot = olvex_token_eot(ctx);
    for (const segment_result & seg : collect_segments(ctx, s0)) {
        const std::string line = format_console_segment(seg, eot, *data->params, *data->pcmf32s);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushing after each segment makes the text appear during the run even when standard
        // output is a pipe or file.
        std::fflush(stdout);
    }
}

void olvex_print_progress_callback(olvex_context * /*ctx*/, olvex_state * /*state*/, int progress, void * user_data) {
    auto * data = static_cast<print_user_data *>(user_data);
    const std::string line = progress_line(progress, data->progress_prev, data->params->progress_step);
    if (!line.empty()) {
        std::fputs(line.c_str(), stderr);
    }
}

bool cli_encoder_begin_callback(olvex_context * /*ctx*/, olvex_state * /*state*/, void * user_data) {
    // Inverted on purpose: true here means go on, whereas cli_abort_callback hands back the flag
    // itself.
    return !*static_cast<const bool *>(user_data);
}

bool cli_abort_callback(void * user_data) {
    return *static_cast<const bool *>(user_data);
}

void cb_log_disable(enum vorn_log_level /*level*/, const char * /*text*/, void * /*user_data*/) {}
