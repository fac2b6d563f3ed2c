// Entry points (whole input on the default state, or split over parallel
// chunks) and the accessors through which callers read the results.

#include "decoding.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// Speech-only samples when the parameters ask for the pre-filter. Returns
// false after the error line when it fails; `use` then points at the
// samples to transcribe (empty `filtered` with has_speech false: none).
struct prefiltered {
    // Borrowed, not owned: this points at the caller's input or into `filtered` below, so the
    // struct has to stay alive and `filtered` unchanged for as long as the samples are read.
    const float *      samples = nullptr;
    int                n       = 0;
    // Set only when filtering succeeded and nothing was left, which callers treat as success with
    // an empty result and not as a failure.
    bool               no_speech = false;
    std::vector<float> filtered;
};

bool run_prefilter(olvex_context & ctx, const olvex_full_params & params, const float * samples, int n_samples,
                   const char * fn, prefiltered & out) {
    out.samples = samples;
    out.n       = n_samples;
    if (!params.vad) {
        // Times of this run are the input's own: no table of an earlier run applies.
        ctx.state->has_vad_segments = false;
        // The time accessors test has_vad_segments and these tables before mapping, so clearing
        // them makes raw times come back unchanged.
        ctx.state->vad_mapping_table.clear();
        ctx.state->vad_segments.clear();
        return true;
    }
    olvex_log_internal(VORN_LOG_LEVEL_INFO, "%s: VAD is enabled, processing speech segments only\n", fn);
    if (!olvex_vad(&ctx, ctx.state, params, samples, n_samples, out.filtered)) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: failed to compute VAD\n", fn);
        return false;
    }
    if (out.filtered.empty()) {
        out.no_speech = true;
        return true;
    }
    // Taken only once `filtered` has its final size, since growing the vector could move its
    // buffer.
    out.samples = out.filtered.data();
    out.n       = (int) out.filtered.size();
    return true;
}

bool have_default_state(const olvex_context * ctx, const char * fn) {
    if (ctx == nullptr || ctx->state == nullptr) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: ERROR state was not loaded.\n", fn);
        return false;
    }
    return true;
}

int full_default_state(olvex_context & ctx, const olvex_full_params & params, const float * samples, int n_samples) {
    // Kept in this frame because the call at the end may read samples that live inside it.
    prefiltered pf;
    if (!run_prefilter(ctx, params, samples, n_samples, "olvex_full", pf)) {
        return OLVEX_FULL_FAILED;
    }
    if (pf.no_speech) {
        // Without this the accessors would go on reporting the segments of an earlier run.
        ctx.state->result_all.clear();
        return OLVEX_FULL_OK;
    }
    return olvex_full_with_state(&ctx, ctx.state, params, pf.samples, pf.n);
}

void shift_time(int64_t & t, int64_t delta) {
    // A negative time means that none was set and must stay negative: with a delta of 300, 5
    // becomes 305 while -1 stays -1.
    if (t >= 0) {
        t += delta;
    }
}

int full_parallel(olvex_context & ctx, olvex_full_params params, const float * samples, int n_samples,
                  int n_processors) {
    static const char * fn = "olvex_full_parallel";
    // Zero and negative counts are taken as one chunk, which needs no splitting or merging.
    const int P = std::max(1, n_processors);
    if (P == 1) {
        return full_default_state(ctx, params, samples, n_samples);
    }

    prefiltered pf;
    if (!run_prefilter(ctx, params, samples, n_samples, fn, pf)) {
        return OLVEX_FULL_FAILED;
    }
    if (pf.no_speech) {
        ctx.state->result_all.clear();
        return OLVEX_FULL_OK;
    }
    olvex_full_params single = params;
    single.vad               = false;  // the samples are already filtered

    const int64_t n              = std::max(0, pf.n);
    // At 16 samples per millisecond (16 kHz), an offset of 1000 ms is 16000 samples. The product
    // is formed in 64 bits so that a large offset cannot overflow.
    const int64_t offset_samples = (int64_t) params.offset_ms * 16;
    // Chunks split [offset, offset + duration) so no chunk reads past the range.
    int64_t end = n;
    // A duration of zero or less leaves the end at the last sample.
    if (params.duration_ms > 0) {
        end = std::min<int64_t>(n, offset_samples + (int64_t) params.duration_ms * 16);
    }
    // Splitting needs an offset inside the range and at least one sample per chunk. Otherwise a
    // single call gets the untouched offset and duration and deals with them itself.
    if (offset_samples < 0 || offset_samples >= end || (end - offset_samples) / P < 1) {
        return olvex_full_with_state(&ctx, ctx.state, single, pf.samples, pf.n);
    }
    // The division rounds down and the last chunk takes the remainder. With 160000 samples, no
    // offset and P = 3, per is 53333: chunks 0 and 1 get 53333 samples each and chunk 2 gets
    // 53334.
    const int64_t per = (end - offset_samples) / P;

    // States are made here, one after another, before any thread starts.
    std::vector<olvex_state *> states((size_t) P - 1, nullptr);
    // Chunk 0 uses the context's own state, so chunk k finds its state at index k - 1.
    for (int k = 1; k < P; ++k) {
        states[(size_t) k - 1] = olvex_init_state(&ctx);
        if (states[(size_t) k - 1] == nullptr) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR,
                               "%s: failed to create the state of chunk %d; transcribing the whole input at once\n", fn,
                               k);
            for (olvex_state * s : states) {
                olvex_free_state(s);
            }
            return olvex_full_with_state(&ctx, ctx.state, single, pf.samples, pf.n);
        }
    }

    // Sized before any thread starts and never resized, so each chunk can write its own element
    // without a lock.
    std::vector<int> results((size_t) P, 0);
    // Everything is captured by reference, so the locals used here must outlive the threads, and
    // none of the shared ones may change while they run.
    auto run_chunk = [&](int k) {
        olvex_full_params p              = single;
        // The sample pointer and count passed below already select the chunk, so applying the
        // offset or duration again would cut it twice.
        p.offset_ms                      = 0;
        p.duration_ms                    = 0;
        // Chunks run side by side and count time from their own start, so they neither print nor
        // call back. The merge below calls new_segment_callback for their segments once the times
        // are corrected.
        p.print_progress                 = false;
        p.print_realtime                 = false;
        p.new_segment_callback           = nullptr;
        p.new_segment_callback_user_data = nullptr;
        p.progress_callback              = nullptr;
        p.progress_callback_user_data    = nullptr;
        const int64_t start = offset_samples + (int64_t) k * per;
        // The last chunk runs up to `end` to pick up the division's remainder. The cast to int is
        // lossless because count cannot exceed pf.n.
        const int64_t count = k == P - 1 ? end - start : per;
        results[(size_t) k] = olvex_full_with_state(&ctx, states[(size_t) k - 1], p, pf.samples + start, (int) count);
    };

    std::vector<std::thread> threads;
    std::vector<int>         inline_chunks;
    for (int k = 1; k < P; ++k) {
        try {
            threads.emplace_back(run_chunk, k);
        } catch (const std::system_error &) {
            inline_chunks.push_back(k);  // no thread to spare: run it here afterwards
        }
    }

    {
        // Chunk 0 runs on the calling thread and keeps the caller's callbacks. It also keeps
        // offset_ms, so it is given the samples from the very beginning and its segments need no
        // shift in the merge. The length passed ends the chunk in place of the duration: with an
        // offset of 16000 samples and per = 53333 it is 69333.
        olvex_full_params p = single;
        p.print_realtime    = false;
        p.duration_ms       = 0;
        results[0] = olvex_full_with_state(&ctx, ctx.state, p, pf.samples, (int) (offset_samples + per));
    }
    // Joining comes before the merge because the merge reads, moves from and frees the states the
    // threads write to.
    for (auto & th : threads) {
        th.join();
    }
    for (const int k : inline_chunks) {
        run_chunk(k);
    }

    olvex_state & dst      = *ctx.state;
    // Segment and token times count units of 10 ms, so an offset of 1234 ms becomes 123.
    const int64_t offset_t = (int64_t) std::trunc(params.offset_ms / 10.0);
    // Taking the chunks in index order, not in order of completion, keeps the merged segments in
    // the order of the audio.
    for (int k = 1; k < P; ++k) {
        olvex_state * src   = states[(size_t) k - 1];
        // One time unit is 160 samples at 16 kHz. With per = 53333 and no offset, chunk 2 starts
        // at sample 106666 and is shifted by 666, or 6.66 s.
        const int64_t delta = offset_t + (per * k) / 160;
        for (olvex_segment & seg : src->result_all) {
            seg.t0 += delta;
            seg.t1 += delta;
            // A segment may not start before the one merged ahead of it ends. If that one ends at
            // 340, a segment at 333 to 338 becomes 340 to 340. Its token times are shifted but not
            // clamped.
            if (!dst.result_all.empty() && seg.t0 < dst.result_all.back().t1) {
                seg.t0 = dst.result_all.back().t1;
                seg.t1 = std::max(seg.t1, seg.t0);
            }
            for (olvex_token_data & tok : seg.tokens) {
                shift_time(tok.t0, delta);
                shift_time(tok.t1, delta);
                shift_time(tok.t_dtw, delta);
            }
            // The segment is appended before the callback runs, so the callback finds the one new
            // segment at the end of dst.result_all.
            dst.result_all.push_back(std::move(seg));
            if (params.new_segment_callback != nullptr) {
                params.new_segment_callback(&ctx, &dst, 1, params.new_segment_callback_user_data);
            }
        }
        // The counters have to be added up before the chunk's state is freed below.
        dst.t_sample_us += src->t_sample_us;
        dst.t_encode_us += src->t_encode_us;
        dst.t_decode_us += src->t_decode_us;
        dst.t_batchd_us += src->t_batchd_us;
        dst.t_prompt_us += src->t_prompt_us;
        dst.t_mel_us += src->t_mel_us;
        dst.n_sample += src->n_sample;
        dst.n_encode += src->n_encode;
        dst.n_decode += src->n_decode;
        dst.n_batchd += src->n_batchd;
        dst.n_prompt += src->n_prompt;
        olvex_free_state(src);
        states[(size_t) k - 1] = nullptr;
    }
    // The chunks overlapped in time, so these sums are turned into averages per chunk, while the
    // n_ counts stay totals.
    dst.t_mel_us /= P;
    dst.t_sample_us /= P;
    dst.t_encode_us /= P;
    dst.t_decode_us /= P;

    olvex_log_internal(VORN_LOG_LEVEL_WARN, "\n");
    olvex_log_internal(VORN_LOG_LEVEL_WARN, "%s: the audio has been split into %d chunks at the following times:\n", fn,
                       P);
    // Uses the same formula as the merge's delta, so the times logged are exactly the shifts
    // applied to each chunk.
    for (int k = 1; k < P; ++k) {
        olvex_log_internal(VORN_LOG_LEVEL_WARN, "%s: split %d - %s\n", fn, k,
                           to_timestamp(offset_t + (per * k) / 160).c_str());
    }
    olvex_log_internal(VORN_LOG_LEVEL_WARN, "%s: the transcription quality may be degraded near these boundaries\n", fn);

    // A failed chunk leaves a gap: report the first failure, chunk 0's first.
    for (const int r : results) {
        // The merge is already done by now, so the segments in the context's state can be read
        // even when an error code is returned.
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// ------------------------------------------------------------ time mapping

int64_t map_segment_time(const olvex_state & s, int64_t t) {
    // Interpolates between the two table entries around t. The binary search needs the table in
    // ascending order of processed_time.
    const auto & table = s.vad_mapping_table;
    if (!s.has_vad_segments || table.empty()) {
        return t;
    }
    // Times at or beyond either end take that end's input time. This also guarantees that the
    // search below finds an entry that is neither the first nor past the last, so `e - 1` is
    // valid.
    if (t <= table.front().processed_time) {
        return table.front().input_time;
    }
    if (t >= table.back().processed_time) {
        return table.back().input_time;
    }
    const auto e = std::lower_bound(table.begin(), table.end(), t,
                                    [](const olvex_state::vad_time_mapping & m, int64_t v) { return m.processed_time < v; });
    // When several entries share this processed_time, the search stops at the first, and its input
    // time is the one used.
    if (e->processed_time == t) {
        return e->input_time;
    }
    const auto p = e - 1;
    if (p->processed_time == e->processed_time) {
        return p->input_time;
    }
    // Multiplying before dividing keeps the fraction in integer arithmetic. Between entries 100 to
    // 250 and 200 to 400, t = 150 gives 250 + 150 * 50 / 100 = 325.
    return p->input_time +
           (e->input_time - p->input_time) * (t - p->processed_time) / (e->processed_time - p->processed_time);
}

int64_t map_token_time(const olvex_state & s, int64_t t) {
    // Works from the speech segments and not from the mapping table, so a token never lands inside
    // audio that was cut out between two of them.
    const auto & segs = s.vad_segments;
    if (!s.has_vad_segments || segs.empty() || t < 0) {
        return t;  // untimed tokens stay untimed
    }
    if (t <= segs.front().vad_start) {
        return segs.front().orig_start;
    }
    if (t >= segs.back().vad_end) {
        return segs.back().orig_end;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
        const auto & g = segs[i];
        // Both ends are inclusive, so a time on a border shared by two segments belongs to the
        // earlier one.
        if (g.vad_start <= t && t <= g.vad_end) {
            // A segment without length would make the division below divide by zero.
            if (g.vad_end - g.vad_start < 1) {
                return g.orig_start;
            }
            return g.orig_start + (g.orig_end - g.orig_start) * (t - g.vad_start) / (g.vad_end - g.vad_start);
        }
        // A time in the gap between two segments snaps to the nearer one. If one ends at 100 and
        // the next starts at 110, the midpoint is 105: 104 and 105 give the first one's orig_end,
        // 106 the second one's orig_start.
        if (i + 1 < segs.size() && g.vad_end < t && t < segs[i + 1].vad_start) {
            return t > (g.vad_end + segs[i + 1].vad_start) / 2 ? segs[i + 1].orig_start : g.orig_end;
        }
    }
    // With the segments in ascending order, one of the returns above has already been taken.
    return t;
}

const olvex_segment & segment_at(const olvex_state * state, int i) {
    // The reference points into result_all and is valid only until the results are cleared or
    // changed, or the state is freed.
    OLVEX_ASSERT(state != nullptr);
    OLVEX_ASSERT(i >= 0 && (size_t) i < state->result_all.size());
    return state->result_all[(size_t) i];
}

const olvex_token_data & token_at(const olvex_state * state, int i, int j) {
    const olvex_segment & seg = segment_at(state, i);
    OLVEX_ASSERT(j >= 0 && (size_t) j < seg.tokens.size());
    return seg.tokens[(size_t) j];
}

const olvex_state::vad_segment_info & vad_segment_at(const olvex_state * state, int i) {
    OLVEX_ASSERT(state != nullptr);
    OLVEX_ASSERT(i >= 0 && (size_t) i < state->vad_segments.size());
    return state->vad_segments[(size_t) i];
}

// The state a context form reads: like an index outside the counts, a
// null context or one without its default state is a broken precondition.
olvex_state * default_state(const olvex_context * ctx) {
    OLVEX_ASSERT(ctx != nullptr && ctx->state != nullptr);
    return ctx->state;
}

const olvex_state & results_of(const olvex_state * state) {
    OLVEX_ASSERT(state != nullptr);
    return *state;
}

template <typename F>
int guarded(const char * fn, F && f) {
    // Called on the thread of the public entry point, this turns an exception into a log line and
    // a failure code, so callers need to check only the return value.
    try {
        return f();
    } catch (const std::exception & e) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: %s\n", fn, e.what());
    } catch (...) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: unexpected error\n", fn);
    }
    return OLVEX_FULL_FAILED;
}

}  // namespace

int olvex_full(olvex_context * ctx, struct olvex_full_params params, const float * samples, int n_samples) {
    // A missing context or state is reported as a failure here, whereas the accessors below treat
    // it as a broken precondition and assert.
    if (!have_default_state(ctx, "olvex_full")) {
        return OLVEX_FULL_FAILED;
    }
    return guarded("olvex_full", [&] { return full_default_state(*ctx, params, samples, n_samples); });
}

int olvex_full_parallel(olvex_context * ctx, struct olvex_full_params params, const float * samples, int n_samples,
                        int n_processors) {
    if (!have_default_state(ctx, "olvex_full_parallel")) {
        return OLVEX_FULL_FAILED;
    }
    return guarded("olvex_full_parallel",
                   [&] { return full_parallel(*ctx, params, samples, n_samples, n_processors); });
}

// ------------------------------------------------------------ accessors

int olvex_full_n_segments_from_state(olvex_state * state) { return (int) results_of(state).result_all.size(); }
int olvex_full_n_segments(olvex_context * ctx) { return (int) default_state(ctx)->result_all.size(); }

int olvex_full_lang_id_from_state(olvex_state * state) { return results_of(state).lang_id; }
int olvex_full_lang_id(olvex_context * ctx) { return default_state(ctx)->lang_id; }

int64_t olvex_full_get_segment_t0_from_state(olvex_state * state, int i_segment) {
    return map_segment_time(*state, segment_at(state, i_segment).t0);
}
int64_t olvex_full_get_segment_t0(olvex_context * ctx, int i_segment) {
    return olvex_full_get_segment_t0_from_state(default_state(ctx), i_segment);
}

int64_t olvex_full_get_segment_t1_from_state(olvex_state * state, int i_segment) {
    const olvex_segment & seg = segment_at(state, i_segment);
    // Without a mapping the raw end is returned, and the minimum length below does not apply.
    if (!state->has_vad_segments || state->vad_mapping_table.empty()) {
        return seg.t1;
    }
    // Both ends are mapped separately and may fall together or very close: a start of 400 and an
    // end of 403 are reported as 400 and 410. The extended end can therefore pass the next
    // segment's start.
    const int64_t t0 = map_segment_time(*state, seg.t0);
    const int64_t t1 = map_segment_time(*state, seg.t1);
    // Segments last at least a tenth of a second on the input's timeline.
    return t1 - t0 < 10 ? t0 + 10 : t1;
}
int64_t olvex_full_get_segment_t1(olvex_context * ctx, int i_segment) {
    return olvex_full_get_segment_t1_from_state(default_state(ctx), i_segment);
}

bool olvex_full_get_segment_speaker_turn_next_from_state(olvex_state * state, int i_segment) {
    return segment_at(state, i_segment).speaker_turn_next;
}
bool olvex_full_get_segment_speaker_turn_next(olvex_context * ctx, int i_segment) {
    return olvex_full_get_segment_speaker_turn_next_from_state(default_state(ctx), i_segment);
}

const char * olvex_full_get_segment_text_from_state(olvex_state * state, int i_segment) {
    // The pointer belongs to the segment's string, so copy the text if it is needed after the next
    // run or after the state is freed.
    return segment_at(state, i_segment).text.c_str();
}
const char * olvex_full_get_segment_text(olvex_context * ctx, int i_segment) {
    return olvex_full_get_segment_text_from_state(default_state(ctx), i_segment);
}

float olvex_full_get_segment_no_speech_prob_from_state(olvex_state * state, int i_segment) {
    return segment_at(state, i_segment).no_speech_prob;
}
float olvex_full_get_segment_no_speech_prob(olvex_context * ctx, int i_segment) {
    return olvex_full_get_segment_no_speech_prob_from_state(default_state(ctx), i_segment);
}

int olvex_full_n_tokens_from_state(olvex_state * state, int i_segment) {
    return (int) segment_at(state, i_segment).tokens.size();
}
int olvex_full_n_tokens(olvex_context * ctx, int i_segment) {
    return olvex_full_n_tokens_from_state(default_state(ctx), i_segment);
}

const char * olvex_full_get_token_text_from_state(olvex_context * ctx, olvex_state * state, int i_segment,
                                                  int i_token) {
    OLVEX_ASSERT(ctx != nullptr);
    return olvex_token_text(*ctx, token_at(state, i_segment, i_token).id).c_str();
}
const char * olvex_full_get_token_text(olvex_context * ctx, int i_segment, int i_token) {
    return olvex_full_get_token_text_from_state(ctx, default_state(ctx), i_segment, i_token);
}

olvex_token olvex_full_get_token_id_from_state(olvex_state * state, int i_segment, int i_token) {
    return token_at(state, i_segment, i_token).id;
}
olvex_token olvex_full_get_token_id(olvex_context * ctx, int i_segment, int i_token) {
    return olvex_full_get_token_id_from_state(default_state(ctx), i_segment, i_token);
}

olvex_token_data olvex_full_get_token_data_from_state(olvex_state * state, int i_segment, int i_token) {
    // Returns the stored times as they are, on the filtered timeline if the pre-filter ran. Only
    // the separate t0 and t1 accessors map them to the input's timeline.
    return token_at(state, i_segment, i_token);
}
olvex_token_data olvex_full_get_token_data(olvex_context * ctx, int i_segment, int i_token) {
    return olvex_full_get_token_data_from_state(default_state(ctx), i_segment, i_token);
}

int64_t olvex_full_get_token_t0_from_state(olvex_state * state, int i_segment, int i_token) {
    return map_token_time(*state, token_at(state, i_segment, i_token).t0);
}
int64_t olvex_full_get_token_t0(olvex_context * ctx, int i_segment, int i_token) {
    return olvex_full_get_token_t0_from_state(default_state(ctx), i_segment, i_token);
}

int64_t olvex_full_get_token_t1_from_state(olvex_state * state, int i_segment, int i_token) {
    const olvex_token_data & tok = token_at(state, i_segment, i_token);
    // A negative end marks an untimed token and is passed through, since the minimum length below
    // would turn it into a real time.
    if (!state->has_vad_segments || state->vad_segments.empty() || tok.t1 < 0) {
        return tok.t1;
    }
    // Mapping can collapse a token that lies in a gap to a single point, so the end is kept at
    // least one unit after the mapped start: both at 400 gives an end of 401.
    return std::max(map_token_time(*state, tok.t1), map_token_time(*state, tok.t0) + 1);
}
int64_t olvex_full_get_token_t1(olvex_context * ctx, int i_segment, int i_token) {
    return olvex_full_get_token_t1_from_state(default_state(ctx), i_segment, i_token);
}

float olvex_full_get_token_p_from_state(olvex_state * state, int i_segment, int i_token) {
    return token_at(state, i_segment, i_token).p;
}
float olvex_full_get_token_p(olvex_context * ctx, int i_segment, int i_token) {
    return olvex_full_get_token_p_from_state(default_state(ctx), i_segment, i_token);
}

int olvex_full_n_vad_segments_from_state(olvex_state * state) { return (int) results_of(state).vad_segments.size(); }
int olvex_full_n_vad_segments(olvex_context * ctx) { return (int) default_state(ctx)->vad_segments.size(); }

int64_t olvex_full_get_vad_segment_t0_from_state(olvex_state * state, int i_segment) {
    // Already on the input's timeline, so no mapping is applied.
    return vad_segment_at(state, i_segment).orig_start;
}
int64_t olvex_full_get_vad_segment_t0(olvex_context * ctx, int i_segment) {
    return olvex_full_get_vad_segment_t0_from_state(default_state(ctx), i_segment);
}

int64_t olvex_full_get_vad_segment_t1_from_state(olvex_state * state, int i_segment) {
    return vad_segment_at(state, i_segment).orig_end;
}
int64_t olvex_full_get_vad_segment_t1(olvex_context * ctx, int i_segment) {
    return olvex_full_get_vad_segment_t1_from_state(default_state(ctx), i_segment);
}
