// A window's best text cut into segments at its timestamp tokens, each
// announced (printed when asked, timed, wrapped, given to the callback), and
// the earlier text the next window's prompt carries.

#include "driver-stages.h"
#include "dtw.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace olvex_driver {
namespace {

void announce_segment(olvex_context & ctx, olvex_state & state, const olvex_full_params & params) {
    const olvex_segment & seg = state.result_all.back();
    if (params.print_realtime) {
        print_segment_realtime(seg, params.print_timestamps);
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

// The next window's earlier text: what this window was given after the
// earlier text, then its own text unless it was silent.
void carry_text(full_run & r, const olvex_decoder & b, bool silent) {
    const std::vector<olvex_token> & prompt = r.rs.prompt;
    olvex_state &                    state  = r.state;
    std::vector<olvex_token>         kept;
    if (!r.params.carry_initial_prompt && !prompt.empty() && prompt.front() == r.vocab.token_prev) {
        kept.assign(prompt.begin() + 1, prompt.end() - (ptrdiff_t) r.rs.prompt_init.size());
    }
    state.past_prompt = std::move(kept);
    if (!silent) {
        const auto & tokens = b.sequence.tokens;
        for (int32_t k = 0; k < b.sequence.result_len && k < (int32_t) tokens.size(); ++k) {
            state.past_prompt.push_back(tokens[(size_t) k].id);
        }
    }
}

// Appends a segment and announces it.
void add_segment(full_run & r, int64_t t0, int64_t t1, const std::string & text, const std::vector<olvex_token_data> & tokens,
                 size_t i0, size_t i1, bool speaker_turn) {
    olvex_segment seg;
    seg.t0             = t0;
    seg.t1             = t1;
    seg.text           = text;
    seg.no_speech_prob = r.state.no_speech_prob;
    seg.tokens.assign(tokens.begin() + (ptrdiff_t) i0, tokens.begin() + (ptrdiff_t) i1);
    seg.speaker_turn_next = speaker_turn;
    r.state.result_all.push_back(std::move(seg));
    announce_segment(r.ctx, r.state, r.params);
}

// Cuts the best sequence into segments at its timestamp tokens.
void cut_segments(full_run & r, const std::vector<olvex_token_data> & tokens, int64_t seek, int64_t seek_delta) {
    const olvex_full_params & params = r.params;
    const int32_t             beg    = r.beg;
    int64_t                   t0     = seek + 2 * (int64_t) (tokens[0].timestamp_id - beg);
    std::string               text;
    size_t                    i0           = 0;
    bool                      speaker_turn = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const olvex_token id = tokens[i].id;
        if (params.print_special || id < r.eot) {
            text += olvex_token_text(r.ctx, id);
        }
        if (params.tinydiarize && id == r.vocab.token_solm) {
            speaker_turn = true;
        }
        if (id > beg && !params.single_segment) {
            // The last window's closing timestamp may lie past the end of
            // the audio; no segment reaches beyond it.
            const int64_t t1 = std::min(seek + 2 * (int64_t) (tokens[i].timestamp_id - beg), r.seek_end);
            if (!text.empty()) {
                // A window that opens with text starts at that token's
                // likeliest timestamp, a guess the closing timestamp
                // may contradict: the segment must not end before it starts.
                add_segment(r, std::min(t0, t1), t1, text, tokens, i0, i + 1, speaker_turn);
            }
            text.clear();
            if (i + 1 < tokens.size() && tokens[i + 1].id > beg) {
                while (i + 1 < tokens.size() && tokens[i + 1].id > beg) {
                    ++i;
                    if (params.print_special) {
                        text += olvex_token_text(r.ctx, tokens[i].id);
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
        const int64_t t1 = std::min(seek + seek_delta, r.seek_end);
        add_segment(r, std::min(t0, t1), t1, text, tokens, std::min(i0, tokens.size()), tokens.size(), speaker_turn);
    }
}

}  // namespace

// Turns the window's best sequence into segments and the next window's
// earlier text; how far the next window starts after this one.
int64_t finish_window(full_run & r, const olvex_decoder & b, int64_t seek) {
    const olvex_full_params & params = r.params;
    olvex_state &             state  = r.state;
    const auto &              tokens = b.sequence.tokens;
    const bool silent = state.no_speech_prob > params.no_speech_thold && b.sequence.avg_logprobs < params.logprob_thold;
    int64_t    seek_delta = b.seek_delta;

    carry_text(r, b, silent);

    const size_t n_segments_before = state.result_all.size();
    if (!tokens.empty() && r.has_model && !silent) {
        cut_segments(r, tokens, seek, seek_delta);
    }

    // With token timing by alignment the window's segments are announced
    // together once timed; a window that cannot be timed is still announced.
    const size_t n_added = state.result_all.size() - n_segments_before;
    if (r.ctx.params.dtw_token_timestamps && n_added > 0) {
        olvex_dtw_timestamps(r.ctx, state, params, seek, seek_delta, r.seek_end, (int) n_added);
        if (params.new_segment_callback != nullptr) {
            params.new_segment_callback(&r.ctx, &state, (int) n_added, params.new_segment_callback_user_data);
        }
    }

    // A window that ends in a lone timestamp after text was cut short by the
    // window's end: the next one starts a whole window later.
    if (tokens.size() > 1 &&
        !(params.max_tokens > 0 && !params.single_segment && (int64_t) tokens.size() > params.max_tokens) &&
        tokens.back().id > r.beg && tokens[tokens.size() - 2].id < r.beg) {
        seek_delta = std::min<int64_t>(r.seek_end - seek, k_window_frames);
    }
    return std::max<int64_t>(seek_delta, 1);
}

}  // namespace olvex_driver
