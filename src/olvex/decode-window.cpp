// One window's decoding: the temperature ladder, and at each temperature
// the prompt, the decoders' steps (sampling, beam selection, what each new
// token means, the batched decode) and the choice of the best sequence.

#include "driver-stages.h"
#include "grammar.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace olvex_driver {
namespace {

// A decoder's sequence id while beam selection moves histories around; the
// real ids are 0 … 7.
constexpr olvex_seq_id k_temp_seq_offset = k_max_decoders;

// Earlier text enters a prompt only below this temperature.
constexpr float k_prompt_temperature = 0.5f;

// A sequence longer than this whose token entropy falls below entropy_thold
// is repetitive and fails.
constexpr int32_t k_entropy_min_tokens = 32;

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

// Whether decoders draw their tokens from a table of their probabilities
// (beam search's candidates, sampling at a temperature) rather than take
// the most probable one.
bool draws_tokens(const olvex_full_params & params, float t) {
    return params.strategy != OLVEX_SAMPLING_GREEDY || t >= 1e-6f;
}

// One decoder's share of a sampling phase; a decoder that draws has its
// table built from its probabilities.
void sample_decoder(olvex_decoder & d, const olvex_full_params & params, float t, int32_t n_vocab, int32_t beg,
                    int32_t beam_size, std::vector<olvex_beam_candidate> & candidates, int32_t j) {
    const float * probs = d.probs.data();
    const olvex_ts_stats st = olvex_timestamp_stats(probs, n_vocab, beg);

    if (params.strategy == OLVEX_SAMPLING_GREEDY) {
        const int32_t id = draws_tokens(params, t) ? d.draw_table.draw(d.rng) : olvex_argmax_probs(probs, n_vocab);
        const olvex_token_data tok = olvex_make_token(id, probs, d.logprobs.data(), beg, st);
        d.sequence.tokens.push_back(tok);
        d.sequence.sum_logprobs_all += tok.log_p;
        return;
    }

    for (int32_t k = 0; k < beam_size; ++k) {
        const int32_t          id  = d.draw_table.draw(d.rng);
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

// ---------------------------------------------------------------- one temperature

// How many decoders run at temperature t.
int32_t decoders_at(const full_run & r, float t) {
    const olvex_full_params & params = r.params;
    const int32_t n = r.beam ? (t > 0.0f ? params.best_of : params.beam_size) : (t > 0.0f ? params.best_of : 1);
    return std::max(1, n);
}

// Fresh decoders, each at the grammar's start when there is one.
void reset_decoders(full_run & r, int32_t n_decoders) {
    const olvex_full_params & params = r.params;
    for (int32_t j = 0; j < n_decoders; ++j) {
        olvex_decoder & d = r.state.decoders[j];
        reset_decoder(d);
        if (params.grammar_rules != nullptr && params.n_grammar_rules > 0) {
            d.grammar              = olvex_grammar_init(params.grammar_rules, params.n_grammar_rules, params.start_rule_index);
            d.grammar.partial_utf8 = olvex_partial_utf8{};
        } else {
            d.grammar = olvex_grammar{};
        }
    }
}

// The window's prompt: earlier text (only at low temperatures), then the
// start sequence.
void make_prompt(full_run & r, float t) {
    const olvex_full_params &  params = r.params;
    const olvex_state &        state  = r.state;
    std::vector<olvex_token> & prompt = r.rs.prompt;
    prompt.clear();
    const bool have_carried = params.carry_initial_prompt && !state.carried_prompt.empty();
    if (params.n_max_text_ctx > 0 && t < k_prompt_temperature && r.n_max_text_ctx > 0 &&
        (have_carried || !state.past_prompt.empty())) {
        prompt.push_back(r.vocab.token_prev);
        int32_t n_carried = 0;
        if (have_carried) {
            prompt.insert(prompt.end(), state.carried_prompt.begin(), state.carried_prompt.end());
            n_carried = (int32_t) state.carried_prompt.size();
        }
        const int64_t k = std::max<int64_t>(
            0, std::min<int64_t>((int64_t) r.n_max_text_ctx - 1 - n_carried, (int64_t) state.past_prompt.size()));
        prompt.insert(prompt.end(), state.past_prompt.end() - k, state.past_prompt.end());
    }
    prompt.insert(prompt.end(), r.rs.prompt_init.begin(), r.rs.prompt_init.end());
}

// A self-attention cache for n_decoders (kept between runs, grown when more
// are needed), cleared.
int ready_self_cache(full_run & r, int32_t n_decoders) {
    olvex_state & state = r.state;
    if (state.kv_self_n_decoders < n_decoders) {
        olvex_kv_cache_free(state.kv_self);
        const int n_cells = n_decoders > 1 ? r.cache_ctx * (n_decoders + 2) : r.cache_ctx;
        if (!olvex_kv_cache_init(state.kv_self, state.backends.front(), r.ctx.itype, r.hp.n_text_state,
                                 r.hp.n_text_layer, n_cells)) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: olvex_kv_cache_init() failed for self-attention cache\n",
                               k_fn);
            // The next run re-creates the cache instead of using the missing one.
            state.kv_self_n_decoders = 0;
            return OLVEX_FULL_CACHE_FAILED;
        }
        state.kv_self_n_decoders = n_decoders;
    }
    olvex_kv_cache_clear(state.kv_self);
    return k_go_on;
}

// Decodes the prompt once; every decoder starts from its last logits and
// from a copy of decoder 0's cache.
int decode_prompt(full_run & r, float t, int32_t n_decoders) {
    olvex_state &                    state  = r.state;
    const std::vector<olvex_token> & prompt = r.rs.prompt;
    olvex_batch_prep_legacy(state.batch, prompt.data(), (int) prompt.size(), 0, 0);
    if (!olvex_decode_internal(r.ctx, state, state.batch, r.params.n_threads, false, r.params.abort_callback,
                               r.params.abort_callback_user_data)) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to decode\n", k_fn);
        return OLVEX_FULL_PROMPT_FAILED;
    }

    run_timer     timer(state.t_sample_us);
    const float * row    = state.logits.data() + (prompt.size() - 1) * (size_t) r.n_vocab;
    state.no_speech_prob = olvex_no_speech_probability(&state.parallel, r.params.n_threads, row, r.n_vocab,
                                                       r.vocab.token_nosp, state.no_speech_terms);

    olvex_decoder & d0 = state.decoders[0];
    d0.i_batch         = (int) prompt.size() - 1;
    olvex_process_logits(r.ctx, state, d0, r.params, r.rs.rules, t);
    for (int32_t j = 1; j < n_decoders; ++j) {
        olvex_kv_cache_seq_cp(state.kv_self, 0, j, -1, -1);
        olvex_decoder & d = state.decoders[j];
        d.probs           = d0.probs;
        d.logits          = d0.logits;
        d.logprobs        = d0.logprobs;
    }
    return k_go_on;
}

// Beam search: the best candidates of all decoders take the decoders' places,
// each with the cache of the decoder it came from (moved through temporary
// sequence ids, so that no copy overwrites a cache still to be read).
void select_beams(full_run & r, int32_t n_decoders, int32_t step) {
    run_scratch & rs    = r.rs;
    olvex_state & state = r.state;
    rs.merged.clear();
    for (int32_t j = 0; j < n_decoders; ++j) {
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
    std::vector<bool>          active(rs.active.begin(), rs.active.begin() + n_decoders);
    const std::vector<int32_t> taken = olvex_beam_assign(rs.merged, active, step);
    for (int32_t j = 0; j < n_decoders; ++j) {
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
    for (int32_t j = 0; j < n_decoders; ++j) {
        if (taken[(size_t) j] < 0) {
            continue;
        }
        olvex_kv_cache_seq_rm(state.kv_self, j, -1, -1);
        olvex_kv_cache_seq_cp(state.kv_self, j + k_temp_seq_offset, j, -1, -1);
        olvex_kv_cache_seq_rm(state.kv_self, j + k_temp_seq_offset, -1, -1);
    }
}

// Each running decoder takes its next token (beam search: its candidates,
// then the best of all).
void sample_step(full_run & r, float t, int32_t n_decoders, int32_t step) {
    run_scratch & rs    = r.rs;
    olvex_state & state = r.state;
    for (int32_t j = 0; j < n_decoders; ++j) {
        rs.active[(size_t) j] = !state.decoders[j].completed && !state.decoders[j].failed;
        if (r.beam) {
            rs.candidates[(size_t) j].clear();
        }
    }
    // Each thread takes a run of decoders, whose tables it builds side by
    // side before they draw.
    olvex_for_each_decoder_run(&state.parallel, n_decoders, r.params.n_threads, [&](int32_t first, int32_t count) {
        olvex_weighted_draw * tables[k_max_decoders]  = {};
        const float *         weights[k_max_decoders] = {};
        int32_t               n_tables = 0;
        for (int32_t j = first; j < first + count && draws_tokens(r.params, t); ++j) {
            if (rs.active[(size_t) j]) {
                tables[n_tables]  = &state.decoders[j].draw_table;
                weights[n_tables] = state.decoders[j].probs.data();
                ++n_tables;
            }
        }
        olvex_weighted_draw::reset_rows(tables, weights, n_tables, r.n_vocab);
        for (int32_t j = first; j < first + count; ++j) {
            if (rs.active[(size_t) j]) {
                sample_decoder(state.decoders[j], r.params, t, r.n_vocab, r.beg, r.params.beam_size,
                               rs.candidates[(size_t) j], j);
            }
        }
    });
    if (r.beam) {
        select_beams(r, n_decoders, step);
    }
}

// What decoder d's new token means: a timestamp moves its end of text, the
// grammar advances, and an end of text, the token limit, the end of the
// audio or the last step completes or fails it.
void judge_token(full_run & r, olvex_decoder & d, int32_t step, int64_t seek) {
    const olvex_full_params & params = r.params;
    const olvex_token         tok    = d.sequence.tokens.back().id;
    if (tok > r.beg) {
        const int32_t delta = 2 * (tok - r.beg);
        if (d.has_ts && d.seek_delta > delta && d.sequence.result_len < step) {
            d.failed = true;
            return;
        }
        d.seek_delta          = delta;
        d.sequence.result_len = step + 1;
        d.has_ts              = true;
    }
    if (!d.grammar.rules.empty() && !d.grammar.stacks.empty()) {
        const std::string & text = olvex_token_text(r.ctx, tok);
        if (text.rfind("[_", 0) != 0) {
            olvex_grammar_accept_token(r.ctx, d.grammar, tok);
        }
    }
    const bool reached_end = d.has_ts && seek + k_min_frames + d.seek_delta >= r.seek_end;
    if (tok == r.eot || (params.max_tokens > 0 && step >= params.max_tokens) || reached_end) {
        if (d.sequence.result_len == 0 && !params.no_timestamps) {
            if (seek + k_min_frames + d.seek_delta >= r.seek_end) {
                d.sequence.result_len = step + 1;
            } else {
                d.failed = true;
            }
        }
        if (params.single_segment || params.no_timestamps) {
            d.sequence.result_len = step + 1;
            d.seek_delta          = k_window_frames;
        }
        d.completed = true;
        return;
    }
    if (!r.has_model) {
        d.completed  = true;
        d.seek_delta = k_window_frames;
    } else if (step == r.n_steps - 1 && (d.sequence.result_len == 0 || d.seek_delta < k_window_frames / 2)) {
        d.failed = true;
    }
}

// Decodes the new token of every running decoder in one batch and turns
// the logits into each one's probabilities.
int decode_step(full_run & r, float t, int32_t n_decoders, int32_t step) {
    olvex_state & state = r.state;
    olvex_batch & batch = state.batch;
    batch.n_tokens      = 0;
    for (int32_t j = 0; j < n_decoders; ++j) {
        olvex_decoder & d = state.decoders[j];
        if (d.completed || d.failed) {
            continue;
        }
        const int32_t e    = batch.n_tokens++;
        batch.token[e]     = d.sequence.tokens.back().id;
        batch.pos[e]       = (olvex_pos) r.rs.prompt.size() + step;
        batch.n_seq_id[e]  = 1;
        batch.seq_id[e][0] = j;
        batch.logits[e]    = 1;
        d.i_batch          = e;
    }
    if (!olvex_decode_internal(r.ctx, state, batch, r.params.n_threads, false, r.params.abort_callback,
                               r.params.abort_callback_user_data)) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to decode\n", k_fn);
        return OLVEX_FULL_DECODE_FAILED;
    }

    run_timer timer(state.t_sample_us);
    // Each thread takes a run of decoders and processes their rows side by
    // side.
    olvex_for_each_decoder_run(&state.parallel, n_decoders, r.params.n_threads, [&](int32_t first, int32_t count) {
        olvex_logits_row rows[k_max_decoders];
        int32_t          n_rows = 0;
        for (int32_t j = first; j < first + count; ++j) {
            olvex_decoder & d = state.decoders[j];
            if (d.completed || d.failed) {
                continue;
            }
            olvex_logits_row & row = rows[n_rows++];
            row.raw        = state.logits.data() + (size_t) d.i_batch * (size_t) r.rs.rules.n_vocab;
            row.tokens     = &d.sequence.tokens;
            row.has_ts     = d.has_ts;
            row.seek_delta = d.seek_delta;
            row.grammar    = &d.grammar;
            row.logits     = &d.logits;
            row.logprobs   = &d.logprobs;
            row.probs      = &d.probs;
        }
        olvex_process_logits_rows(r.rs.rules, r.params, t, &r.ctx, &state, rows, n_rows);
    });
    return k_go_on;
}

// The decoding steps of one temperature, until every decoder has completed
// or failed or the steps run out.
int decode_steps(full_run & r, float t, int32_t n_decoders, int64_t seek) {
    olvex_state & state = r.state;
    for (int32_t i = 0; i < r.n_steps; ++i) {
        const int64_t t_start_sample = vorn_time_us();
        sample_step(r, t, n_decoders, i);

        bool all_done = true;
        for (int32_t j = 0; j < n_decoders; ++j) {
            olvex_decoder & d = state.decoders[j];
            if (!d.completed && !d.failed) {
                judge_token(r, d, i, seek);
            }
        }
        for (int32_t j = 0; j < n_decoders; ++j) {
            all_done = all_done && (state.decoders[j].completed || state.decoders[j].failed);
        }
        state.t_sample_us += vorn_time_us() - t_start_sample;
        if (all_done) {
            break;
        }
        const int status = decode_step(r, t, n_decoders, i);
        if (status != k_go_on) {
            return status;
        }
    }
    return k_go_on;
}

// Scores and entropies of the decoders' sequences (a repetitive one fails);
// the index of the best.
int32_t select_best(full_run & r, int32_t n_decoders) {
    const olvex_full_params & params     = r.params;
    double                    best_score = -std::numeric_limits<double>::infinity();
    int32_t                   best_id    = 0;
    for (int32_t j = 0; j < n_decoders; ++j) {
        olvex_decoder & d = r.state.decoders[j];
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
        if (s.result_len > k_entropy_min_tokens && s.entropy < params.entropy_thold) {
            d.failed = true;
            r.state.n_fail_h++;
            continue;
        }
        if (s.score > best_score) {
            best_score = s.score;
            best_id    = j;
        }
    }
    return best_id;
}

}  // namespace

// Decodes the window at each temperature of the ladder until the best
// sequence passes the checks (or the ladder ends); its decoder's index.
int decode_window(full_run & r, int64_t seek, int32_t & best_id) {
    const olvex_full_params & params = r.params;
    for (size_t it = 0; it < r.rs.ladder.size(); ++it) {
        const float   t          = r.rs.ladder[it];
        const int32_t n_decoders = decoders_at(r, t);
        reset_decoders(r, n_decoders);
        make_prompt(r, t);
        int status = ready_self_cache(r, n_decoders);
        if (status == k_go_on) {
            status = decode_prompt(r, t, n_decoders);
        }
        if (status == k_go_on) {
            status = decode_steps(r, t, n_decoders, seek);
        }
        if (status != k_go_on) {
            return status;
        }
        best_id = select_best(r, n_decoders);

        if (it + 1 == r.rs.ladder.size()) {
            break;
        }
        const olvex_decoder & b = r.state.decoders[best_id];
        if (b.failed ||
            (b.sequence.avg_logprobs < params.logprob_thold && r.state.no_speech_prob < params.no_speech_thold)) {
            r.state.n_fail_p++;
            continue;
        }
        break;
    }
    return k_go_on;
}

}  // namespace olvex_driver
