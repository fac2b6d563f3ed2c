#pragma once

// Token timing by dynamic time warping: the cross-attention weights of the
// alignment heads become a token-by-audio-frame cost matrix, the cheapest
// monotonic path through it is found, and each text token is timed where
// the path first reaches it. The pieces work on plain arrays and the
// records of olvex-impl.h, so each can be tested without a model.

#include "olvex-impl.h"

#include <cstdint>
#include <utility>
#include <vector>

// Median of `width` (int32 behind userdata, odd, below a->ne[2]) along the
// third dimension of the f32 3-D tensor a, edges reflected without repeating
// the edge value; dst is contiguous of a's shape, a may be any view. The
// custom-operator callback of the timing graph: thread 0 does all the work,
// the others return at once. Broken preconditions are fatal (the graph is
// only built after they were checked).
void median_filter(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void * userdata);

// One step of a path: (text position, audio frame), both from 0.
using olvex_dtw_step = std::pair<int32_t, int32_t>;

// Frames [first, last] at which a row may be entered.
using olvex_dtw_band = std::pair<int64_t, int64_t>;

// The cheapest monotonic path through the n × m cost matrix x (row i,
// column j at x[i * m + j]), from (0, 0) to (n − 1, m − 1), steps diagonal,
// down or right; among equal costs (and NaN comparisons) the step right
// wins. Empty when n or m is 0. With ties or NaN costs the path can run
// down the first column, so it holds up to n + m entries, and a frame of −1
// stands for "before the first column".
//
// With `bands` (n entries), row i (i ≥ 1) may only be entered at a frame
// inside bands[i]; staying in a row is always allowed. The result is the
// cheapest path that keeps every entry inside its band: the free path
// itself whenever it already does. When no such path exists the free path
// is returned.
std::vector<olvex_dtw_step> olvex_dtw_path(const float * x, int64_t n, int64_t m,
                                           const std::vector<olvex_dtw_band> * bands = nullptr);

// The band of each row of a window's cost matrix: row 0 (the no-timestamps
// token) is free, row k ≥ 1 is the k-th text token (id < eot) of segments
// [first, size) and may be entered only at the frames of the window that
// lie inside its segment, [t0, t1], clipped to the m frames (frame f is at
// seek + 2f).
std::vector<olvex_dtw_band> olvex_dtw_segment_bands(const std::vector<olvex_segment> & segments, size_t first,
                                                    int64_t seek, int64_t m, olvex_token eot);

// Times the text tokens (id < eot) of segments [first, segments.size()) in
// order: whenever the path's text position changes (text position 0 being
// the no-timestamps token before the text), the next text token gets
// t_dtw = seek + 2 × frame (a frame below 0 counts as 0). Returns the
// number of tokens timed; tokens the path does not reach keep their value.
int olvex_dtw_assign_times(std::vector<olvex_segment> & segments, size_t first,
                           const std::vector<olvex_dtw_step> & path, int64_t seek, olvex_token eot);

// Bytes of the temporary tensor pool the timing graph needs for `tokens`
// decoder tokens, `n_audio_tokens` encoder positions and `n_heads` heads.
size_t olvex_dtw_mem_needed(int64_t tokens, int64_t n_audio_tokens, int64_t n_heads);

// Sets t_dtw of the text tokens of the last n_segments segments of the
// state: the window starts at `seek`, the best decoder advanced `seek_delta`
// frames, and the audio ends at `seek_end`. Decodes the window's text once
// more (the self-attention cache is cleared) keeping the alignment heads'
// weights. Anything that keeps the window from being timed (no heads, too
// many or too few frames, a failed decode, not enough memory) logs one
// warning and leaves every t_dtw of the window at −1; returns false then.
// Adds the time spent to state.t_dtw_us.
bool olvex_dtw_timestamps(olvex_context & ctx, olvex_state & state, const olvex_full_params & params,
                          int64_t seek, int64_t seek_delta, int64_t seek_end, int n_segments);
