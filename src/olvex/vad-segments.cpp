// Speech segments from window probabilities (thresholds with hysteresis,
// minimum lengths, a maximum length, merging and padding), and the
// transcription pre-filter that glues the speech together and records how
// its times map back onto the input.

#include "vad-impl.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

namespace {

// Typed as 64 bits so that comparisons and clamps against it are done in 64 bits as well.
constexpr int64_t I32_MAX    = 2147483647;
constexpr int32_t NO_LIMIT   = 1073741823;  // 2^30 - 1: longer than any input
constexpr int32_t SILENCE_GAP = 1600;       // 0.1 s between glued segments

// Negative values become 0 and values past the 32-bit range become its maximum, so the cast cannot
// change the number.
int32_t clamp_i32(int64_t v) {
    return (int32_t) std::min<int64_t>(std::max<int64_t>(v, 0), I32_MAX);
}

// 16 samples per millisecond, formed in 64 bits so no setting overflows.
int32_t ms_to_samples(int ms) {
    // 250 ms gives 4000 samples. 200000000 ms would be 3200000000 samples and is held at
    // 2147483647; -5 ms becomes 0.
    return clamp_i32(16 * (int64_t) ms);
}

// Overlap kept after each segment, in samples; NaN and negative mean none.
int64_t overlap_samples(float seconds) {
    const float v = seconds * 16000.0f;
    // Written as a negated comparison because each comparison with NaN is false: a plain v <= 0
    // would let NaN through to the cast.
    if (!(v > 0.0f)) {
        return 0;
    }
    // The upper bound is tested before the cast, since converting a float outside the target's
    // range is undefined. The default of 0.1 s gives 1600.
    return v >= 2147483647.0f ? I32_MAX : (int64_t) v;
}

olvex_vad_segments * segments_from_probs(olvex_vad_context & vctx, const olvex_vad_params & params) {
    static const char * fn = "olvex_vad_segments_from_probs";
    const int n_probs = (int) vctx.probs.size();
    OLVEX_LOG_INFO("%s: detecting speech timestamps using %d probabilities\n", fn, n_probs);

    const vad_limits lim = vad_limits_from_params(params, vctx.n_window);
    // The last window is filled with zeros past the input: speech that runs
    // into it ends where the input ends (the finishing step cuts it there),
    // not at the window's end, or its times and every time mapped through
    // them would lie past the input.
    int64_t audio_length = (int64_t) n_probs * vctx.n_window;
    // Applies when the input ended inside the last window. With 10 windows of 512, 5000 samples
    // lie between 4608 and 5120, so the length becomes 5000; 5120 samples leave it unchanged.
    if (vctx.n_samples > audio_length - vctx.n_window && vctx.n_samples < audio_length) {
        audio_length = vctx.n_samples;
    }
    // The scan works in whole windows and may end a segment at the full 5120 of that example;
    // vad_finish then limits the end to audio_length.
    std::vector<speech_segment_t> raw = vad_scan(vctx.probs.data(), n_probs, vctx.n_window, lim);
    std::vector<olvex_vad_segment> final_segs = vad_finish(std::move(raw), audio_length, lim);

    // Running out of memory yields null here rather than an exception. The vectors built above can
    // still throw.
    auto * result = new (std::nothrow) olvex_vad_segments;
    if (result == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for final segments\n", fn);
        return nullptr;
    }
    result->data = std::move(final_segs);
    return result;
}

// Detection from a cleared state, then segmentation; log lines carry fn.
olvex_vad_segments * segments_from_samples(olvex_vad_context & vctx, const olvex_vad_params & params,
                                           const float * samples, int n_samples, const char * fn) {
    OLVEX_LOG_INFO("%s: detecting speech timestamps in %d samples\n", fn, n_samples);
    // Clears what the previous audio left in the state, so equal samples give equal segments
    // whatever ran before. The call below deliberately does not reset.
    olvex_vad_reset_state(&vctx);
    if (!olvex_vad_detect_speech_no_reset(&vctx, samples, n_samples)) {
        OLVEX_LOG_ERROR("%s: failed to detect speech\n", fn);
        return nullptr;
    }
    return segments_from_probs(vctx, params);
}

} // namespace

// ---------------------------------------------------------------- pure steps

int64_t vad_samples_to_cs(int64_t samples) {
    // Adding 0.5 before truncating rounds to the nearest centisecond, for inputs of zero or more:
    // 4100 samples are 25.625, plus 0.5 is 26.125, giving 26. fma rounds once, so product and sum
    // are not rounded separately.
    return (int64_t) std::fma((double) samples / 16000.0, 100.0, 0.5);
}

int32_t vad_cs_to_samples(int64_t cs) {
    // The inverse, as far as centiseconds allow: 512 samples become 3 cs, and 3 cs come back as
    // 480 samples. A round trip can move a position by up to 80 samples, half a centisecond.
    return (int32_t) std::fma((double) cs / 100.0, 16000.0, 0.5);
}

// Converts the caller's settings into sample counts once, so vad_scan and vad_finish compare plain
// integers.
vad_limits vad_limits_from_params(const olvex_vad_params & params, int n_window) {
    vad_limits lim = {};
    lim.threshold   = params.threshold;
    lim.min_speech  = ms_to_samples(params.min_speech_duration_ms);
    lim.min_silence = ms_to_samples(params.min_silence_duration_ms);
    lim.pad         = ms_to_samples(params.speech_pad_ms);

    const float max_s = params.max_speech_duration_s;
    // Stays in force when the setting is NaN, infinite, negative, above 100000 s, or too short to
    // leave anything after the subtraction below.
    lim.max_speech = NO_LIMIT;
    if (std::isfinite(max_s) && max_s >= 0.0f && max_s <= 100000.0f) {
        // The seconds keep their fraction: 1.5 s is 24000 samples, not 16000.
        const int64_t v = (int64_t) ((double) max_s * 16000.0) - n_window - 2 * (int64_t) lim.pad;
        // One window and both pads are taken off first, so padding added later counts toward the
        // maximum. For 1.5 s, a window of 512 and a pad of 480, that is 24000 - 512 - 960 = 22528.
        // For 0.05 s it is 800 - 1472 = -672, and no limit applies.
        if (v >= 0 && v <= I32_MAX) {
            lim.max_speech = (int32_t) v;
        }
    }

    // 98 ms at 16 samples per millisecond. A pause must be longer than this before vad_scan
    // remembers it as a place to cut overlong speech.
    lim.split_silence = 1568;
    // The lower threshold of the hysteresis: speech starts at 0.5 but a pause begins below 0.35.
    // The floor keeps it positive: 0.1 would give -0.05, which no probability could fall below, so
    // speech would never end.
    lim.neg_threshold = params.threshold - 0.15f;
    if (lim.neg_threshold < 0.01f) {
        lim.neg_threshold = 0.01f;
    }
    // 0.2 s. vad_finish joins segments that lie closer together than this.
    lim.merge_gap = 3200;
    return lim;
}

// Walks the windows once as a small state machine. The segments come out in time order, in samples
// and unpadded; vad_finish expects exactly that.
std::vector<speech_segment_t> vad_scan(const float * probs, int n_probs, int n_window, const vad_limits & lim) {
    std::vector<speech_segment_t> segs;
    segs.reserve(256);

    bool in_speech = false, has_speech = false;
    // temp_end is where the current pause began, prev_end where the last pause longer than
    // split_silence began, and next_start where speech resumed after it. Zero means unset, which
    // is unambiguous for the two ends: a pause follows at least one speech window, so it starts at
    // n_window or later.
    int64_t start = 0, temp_end = 0, prev_end = 0, next_start = 0;
    auto emit = [&](int64_t s, int64_t e) { segs.push_back({ (int32_t) s, (int32_t) e }); };
    auto end_speech = [&]() {
        in_speech = has_speech = false;
        prev_end = next_start = temp_end = 0;
    };

    for (int i = 0; i < n_probs; ++i) {
        const float   p      = probs[i];
        const int64_t sample = (int64_t) i * n_window;

        if (p >= lim.threshold) {
            // Takes the first window of returning speech only: once next_start has passed
            // prev_end, the condition stays false until a later long pause is recorded.
            if (temp_end != 0 && next_start < prev_end) {
                next_start = sample;
            }
            // A window at or above the upper threshold cancels the running pause, so its length is
            // counted afresh next time.
            temp_end = 0;
            if (!in_speech) {
                in_speech = has_speech = true;
                start = sample;
                // The opening window has length zero so far, so neither the maximum nor the pause
                // logic applies to it.
                continue;
            }
        }

        // Measured at window starts: with a limit of 22528 and windows of 512, it first triggers
        // at 23040 samples from the start.
        if (in_speech && sample - start > lim.max_speech) {
            if (prev_end != 0) {
                // Cut where the last long-enough pause began.
                emit(start, prev_end);
                // True when speech has not returned since the recorded pause, so there is nothing
                // to continue. Otherwise the next segment begins where speech resumed, and the
                // pause itself belongs to neither.
                if (next_start < prev_end) {
                    in_speech = has_speech = false;
                } else {
                    has_speech = true;
                    start = next_start;
                }
                prev_end = next_start = temp_end = 0;
            } else {
                // No pause was long enough to cut at, so the segment ends at the current window.
                emit(start, sample);
                end_speech();
                continue;
            }
        }

        // Probabilities between the two thresholds reach neither this branch nor the one above, so
        // they neither start nor cancel a pause. That keeps a wavering value from splitting
        // speech.
        if (in_speech && p < lim.neg_threshold) {
            if (temp_end == 0) {
                temp_end = sample;
            }
            // Comes before the min_silence test, so a pause too short to end the speech can still
            // become a cut point. It matters when min_silence is the larger of the two limits.
            if (sample - temp_end > lim.split_silence) {
                prev_end = temp_end;
            }
            // With the default 1600 samples and windows of 512, a distance of 1536 still waits and
            // 2048 ends the speech.
            if (sample - temp_end < lim.min_silence) {
                continue;
            }
            // The segment ends where the pause began, not at the window that confirmed it. Bursts
            // no longer than min_speech are dropped.
            if (temp_end - start > lim.min_speech) {
                emit(start, temp_end);
            }
            end_speech();
        }
    }

    // Speech still open after the last window is closed at the end of the windows, under the same
    // minimum length.
    const int64_t audio_length = (int64_t) n_probs * n_window;
    if (has_speech && audio_length - start > lim.min_speech) {
        emit(start, audio_length);
    }
    return segs;
}

// Merging comes first so that fragments count with their joined length, then short segments go,
// and padding comes last so that it cannot lift a segment over the minimum.
std::vector<olvex_vad_segment> vad_finish(std::vector<speech_segment_t> segs, int64_t audio_length,
                                          const vad_limits & lim) {
    static const char * fn = "olvex_vad_segments_from_probs";

    if (segs.size() >= 2) {
        int merged = 0;
        size_t i = 0;
        while (i + 1 < segs.size()) {
            // After a merge i stays put, so the grown segment is compared with its new neighbour
            // and a whole chain can collapse into one. A gap of 3199 merges; exactly 3200 does
            // not.
            if ((int64_t) segs[i + 1].start - segs[i].end < lim.merge_gap) {
                segs[i].end = segs[i + 1].end;
                segs.erase(segs.begin() + (std::ptrdiff_t) i + 1);
                ++merged;
            } else {
                ++i;
            }
        }
        OLVEX_LOG_INFO("%s: Merged %d adjacent segments, now have %d segments\n", fn, merged, (int) segs.size());
    }

    for (size_t i = 0; i < segs.size();) {
        const int64_t len = (int64_t) segs[i].end - segs[i].start;
        // A segment of exactly min_speech samples is kept. After an erase the next one moves into
        // slot i, so i must not advance.
        if (len < lim.min_speech) {
            OLVEX_LOG_INFO("%s: Removing segment %d (too short: %d samples)\n", fn, (int) i, (int) len);
            segs.erase(segs.begin() + (std::ptrdiff_t) i);
        } else {
            ++i;
        }
    }
    OLVEX_LOG_INFO("%s: Final speech segments after filtering: %d\n", fn, (int) segs.size());

    // Padding in 64 bits: a huge pad never wraps; starts stay >= 0, ends <= audio_length.
    std::vector<int64_t> st(segs.size()), en(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        st[i] = segs[i].start;
        en[i] = segs[i].end;
    }
    const int64_t pad = lim.pad;
    std::vector<olvex_vad_segment> out;
    out.reserve(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        // Only the first start is padded here. Each later start was already moved in the iteration
        // of the segment before it.
        if (i == 0) {
            st[i] = st[i] > pad ? st[i] - pad : 0;
        }
        if (i + 1 < segs.size()) {
            const int64_t gap = st[i + 1] - en[i];
            // When both pads do not fit, the two segments share the gap: with a pad of 3200 and a
            // gap of 4000, each side moves 2000 and they meet without overlapping. An odd gap
            // leaves one sample between them.
            if (gap < 2 * pad) {
                en[i] += gap / 2;
                st[i + 1] = st[i + 1] > gap / 2 ? st[i + 1] - gap / 2 : 0;
            } else {
                en[i] = std::min(en[i] + pad, audio_length);
                st[i + 1] = st[i + 1] > pad ? st[i + 1] - pad : 0;
            }
        } else {
            en[i] = std::min(en[i] + pad, audio_length);
        }
        // Times leave here in centiseconds, the unit vad_glue reads and the segment getters
        // return.
        const olvex_vad_segment seg = { vad_samples_to_cs(st[i]), vad_samples_to_cs(en[i]) };
        out.push_back(seg);
        OLVEX_LOG_INFO("%s: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n", fn, (int) i,
                       seg.start / 100.0, seg.end / 100.0, (seg.end - seg.start) / 100.0);
    }
    return out;
}

bool vad_glue(const std::vector<olvex_vad_segment> & segs, const float * samples, int n_samples,
              float samples_overlap, std::vector<float> & filtered,
              std::vector<olvex_state::vad_segment_info> & infos,
              std::vector<olvex_state::vad_time_mapping> & table) {
    static const char * fn = "olvex_vad";
    // Cleared before the early return, so having no segments or no samples succeeds with all three
    // outputs empty.
    filtered.clear();
    infos.clear();
    table.clear();

    const size_t  n       = segs.size();
    const int64_t overlap = overlap_samples(samples_overlap);
    // Used in the log lines alone; it follows overlap, so a negative or NaN setting prints as no
    // overlap.
    const float   ov_s    = overlap > 0 ? samples_overlap : 0.0f;
    const int64_t last    = (int64_t) n_samples - 1;
    if (n == 0 || n_samples <= 0) {
        return true;
    }
    infos.reserve(n);
    // Up to four points per segment: its start and end, then both ends of the silence after it.
    table.reserve(4 * n);

    // The span of segment i: [s, e) copied, e0 where its speech ends.
    struct span { int64_t s, e0, e; };
    auto span_of = [&](size_t i) {
        const int64_t s_raw = vad_cs_to_samples(segs[i].start);
        const int64_t e_raw = vad_cs_to_samples(segs[i].end);
        span sp;
        sp.s  = std::min(s_raw, last);
        sp.e0 = std::min(e_raw, last);
        // The overlap extends all spans but the last. If the next segment starts sooner than that,
        // its opening samples are copied twice.
        sp.e  = i + 1 < n ? std::min(e_raw + overlap, last) : sp.e0;
        return sp;
    };

    int64_t speech_total = 0;
    size_t needed = 0;
    for (size_t i = 0; i < n; ++i) {
        const span sp = span_of(i);
        const bool more = i + 1 < n;
        speech_total += sp.e - sp.s;
        // The sizing pass has to skip the same empty spans and add the same silences as the
        // copying loop below, or that loop would write past the end of filtered.
        if (sp.e - sp.s > 0) {
            needed += (size_t) (sp.e - sp.s) + (more ? SILENCE_GAP : 0);
        }
        OLVEX_LOG_INFO("%s: Including segment %d: %.2f - %.2f (duration: %.2f)\n", fn, (int) i,
                       segs[i].start / 100.0, segs[i].end / 100.0 + (more ? ov_s : 0.0f),
                       (segs[i].end - segs[i].start) / 100.0 + (more ? ov_s : 0.0f));
    }
    OLVEX_LOG_INFO("%s: total duration of speech segments: %.2f seconds\n", fn, speech_total / 16000.0);

    try {
        // The zero fill is what creates the silences: the copying loop writes speech and steps
        // over the gaps.
        filtered.assign(needed, 0.0f);
    } catch (const std::bad_alloc &) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for filtered samples\n", fn);
        return false;
    }

    // Both the write position in filtered and, through vad_samples_to_cs, the time in the glued
    // audio.
    int64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        const span sp = span_of(i);
        const int64_t length = sp.e - sp.s;
        if (length <= 0) {
            continue;
        }
        // Take a first segment of 200 to 300 cs with 0.1 s of overlap, well inside the input: 0
        // maps to 200 and 100 maps to 300. The copy is 17600 samples long, so 110 maps to 300 too,
        // and after the silence 120 maps to the next segment's start.
        const int64_t vad_start = vad_samples_to_cs(offset);
        const int64_t vad_end   = vad_samples_to_cs(offset + sp.e0 - sp.s);
        table.push_back({ vad_start, segs[i].start });
        table.push_back({ vad_end, segs[i].end });
        OLVEX_LOG_INFO("%s: vad_segment_info: orig_start: %.2f, orig_end: %.2f, vad_start: %.2f, vad_end: %.2f\n", fn,
                       segs[i].start / 100.0, segs[i].end / 100.0, vad_start / 100.0, vad_end / 100.0);
        infos.push_back({ segs[i].start, segs[i].end, vad_start, vad_end });

        std::copy(samples + sp.s, samples + sp.e, filtered.begin() + offset);
        offset += length;
        if (i + 1 < n) {
            // The overlap is flat in the table, since its first and last points both map to the
            // segment's end. The silence then spans the jump to the next segment.
            table.push_back({ vad_samples_to_cs(offset), segs[i].end });
            table.push_back({ vad_samples_to_cs(offset + SILENCE_GAP), segs[i + 1].start });
            offset += SILENCE_GAP;
        }
    }

    // Stable, so of equal processed times the first one appended wins.
    std::stable_sort(table.begin(), table.end(),
                     [](const olvex_state::vad_time_mapping & a, const olvex_state::vad_time_mapping & b) {
                         return a.processed_time < b.processed_time;
                     });
    // std::unique compares neighbours, so it depends on the sort above. Without overlap, the
    // segment's end and the silence's start share one processed time; one point remains, and the
    // times become strictly increasing.
    table.erase(std::unique(table.begin(), table.end(),
                            [](const olvex_state::vad_time_mapping & a, const olvex_state::vad_time_mapping & b) {
                                return a.processed_time == b.processed_time;
                            }),
                table.end());

    OLVEX_LOG_INFO("%s: Created time mapping table with %d points\n", fn, (int) table.size());
    // The division is safe from zero because n_samples <= 0 returned early.
    OLVEX_LOG_INFO("%s: Reduced audio from %d to %d samples (%.1f%% reduction)\n", fn, n_samples, (int) offset,
                   100.0f * (1.0f - (float) offset / (float) n_samples));
    return true;
}

// ---------------------------------------------------------------- public interface

struct olvex_vad_params olvex_vad_default_params(void) {
    olvex_vad_params p = {};
    p.threshold               = 0.5f;
    p.min_speech_duration_ms  = 250;
    p.min_silence_duration_ms = 100;
    // Beyond the 100000 s that vad_limits_from_params accepts, so the default means no maximum
    // length.
    p.max_speech_duration_s   = 3.40282347e38f;
    p.speech_pad_ms           = 30;
    p.samples_overlap         = 0.1f;
    return p;
}

// Works on the probabilities ctx already holds, so other settings can be tried without running
// detection again. The caller owns the result and releases it with olvex_vad_free_segments; null
// means failure.
olvex_vad_segments * olvex_vad_segments_from_probs(olvex_vad_context * ctx, struct olvex_vad_params params) {
    if (ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: no VAD context\n", "olvex_vad_segments_from_probs");
        return nullptr;
    }
    try {
        return segments_from_probs(*ctx, params);
    } catch (...) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for final segments\n", "olvex_vad_segments_from_probs");
    }
    return nullptr;
}

// Runs detection and segmentation in one call. Input without speech gives an object holding zero
// segments, which differs from the null returned on failure.
olvex_vad_segments * olvex_vad_segments_from_samples(olvex_vad_context * ctx, struct olvex_vad_params params,
                                                     const float * samples, int n_samples) {
    static const char * fn = "olvex_vad_segments_from_samples";
    if (ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: no VAD context\n", fn);
        return nullptr;
    }
    try {
        return segments_from_samples(*ctx, params, samples, n_samples, fn);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", fn, e.what());
    } catch (...) {
        OLVEX_LOG_ERROR("%s: unknown error\n", fn);
    }
    return nullptr;
}

// Null counts as no segments, so a loop over the result needs no check of its own; the two getters
// below do assert on null.
int olvex_vad_segments_n_segments(olvex_vad_segments * segments) {
    return segments ? (int) segments->data.size() : 0;
}

// Centiseconds, not seconds. A float holds whole numbers exactly up to 16777216, about 46 hours of
// audio.
float olvex_vad_segments_get_segment_t0(olvex_vad_segments * segments, int i_segment) {
    OLVEX_ASSERT(segments != nullptr && i_segment >= 0 && (size_t) i_segment < segments->data.size());
    return (float) segments->data[(size_t) i_segment].start;
}

float olvex_vad_segments_get_segment_t1(olvex_vad_segments * segments, int i_segment) {
    OLVEX_ASSERT(segments != nullptr && i_segment >= 0 && (size_t) i_segment < segments->data.size());
    return (float) segments->data[(size_t) i_segment].end;
}

// Null is fine, since deleting a null pointer does nothing.
void olvex_vad_free_segments(olvex_vad_segments * segments) {
    delete segments;
}

// Returns false on failure. True with an empty filtered means that nothing was left to transcribe.
// The model stays cached in state for the next run.
bool olvex_vad(olvex_context * ctx, olvex_state * state, olvex_full_params params, const float * samples,
               int n_samples, std::vector<float> & filtered) {
    static const char * fn = "olvex_vad";
    VORN_UNUSED(ctx);
    filtered.clear();
    OLVEX_LOG_INFO("%s: VAD is enabled, processing speech segments only\n", fn);
    // Nothing of an earlier run may map this run's times.
    state->vad_mapping_table.clear();
    state->vad_segments.clear();
    state->has_vad_segments = false;

    // A run that names another model file gets that model.
    const char * path = params.vad_model_path;
    // The null test has to come first, because comparing a string with a null pointer is
    // undefined. Without a path the cached context is dropped too, and the load below then fails.
    if (state->vad_context != nullptr && (path == nullptr || state->vad_context->path_model != path)) {
        state->vad_context_free(state->vad_context);
        // Reset at once, so a failed load below cannot leave a pointer to the released context.
        state->vad_context = nullptr;
    }
    if (state->vad_context == nullptr) {
        // A window is under a million products: a thread pool per window costs
        // more than it shares (0.4 ms a window on one thread, 7 ms on two and
        // far more on four on a busy machine), so detection runs on one thread.
        olvex_vad_context_params cp = olvex_vad_default_context_params();
        cp.n_threads  = 1;
        cp.use_gpu    = false;
        cp.gpu_device = 0;
        state->vad_context = olvex_vad_init_from_file_with_params(path, cp);
        if (state->vad_context == nullptr) {
            OLVEX_LOG_ERROR("%s: failed to initialize VAD context\n", fn);
            return false;
        }
        // Stored beside the context, because releasing it goes through this pointer when a later
        // run names another file.
        state->vad_context_free = olvex_vad_free;
    }

    olvex_vad_segments * segs = segments_from_samples(*state->vad_context, params.vad_params, samples, n_samples, fn);
    if (segs == nullptr) {
        return false;
    }
    if (segs->data.empty()) {
        olvex_vad_free_segments(segs);
        return true;
    }
    OLVEX_LOG_INFO("%s: detected %d speech segments\n", fn, (int) segs->data.size());

    const bool ok = vad_glue(segs->data, samples, n_samples, params.vad_params.samples_overlap, filtered,
                             state->vad_segments, state->vad_mapping_table);
    // vad_glue has copied the times it needs into the state, so the segments can go on success and
    // failure alike.
    olvex_vad_free_segments(segs);
    // Nothing half built may stay behind, or later times could be mapped through an incomplete
    // table.
    if (!ok) {
        filtered.clear();
        state->vad_segments.clear();
        state->vad_mapping_table.clear();
        return false;
    }
    // Can be false although segments were found: each of them may have shrunk to nothing when
    // limited to the input's length.
    state->has_vad_segments = !filtered.empty();
    return true;
}
