#pragma once

// What the stages of a transcription share: the run's settings and
// scratch, and the two stages of each window, its decoding over the
// temperature ladder (decode-window.cpp) and the cutting of its best text
// into segments (window-segments.cpp, which prints them through
// realtime-print.cpp when asked). The run itself, its set-up and the
// window loop are in driver.cpp.

#include "decoding.h"

#include <cstdint>
#include <vector>

namespace olvex_driver {

constexpr const char * k_fn            = "olvex_full_with_state";
constexpr int32_t      k_max_decoders  = 8;
constexpr int32_t      k_window_frames = 3000;

// A stage's result that lets the run go on; never returned to the caller.
constexpr int k_go_on = 1;

// Frames closer than this to the end are not transcribed (0.1 s).
constexpr int64_t k_min_frames = 10;

// Adds the time of its scope to a sum of microseconds.
class run_timer {
public:
    explicit run_timer(int64_t & sum) : sum_(sum), t0_(vorn_time_us()) {}
    ~run_timer() { sum_ += vorn_time_us() - t0_; }
    run_timer(const run_timer &)             = delete;
    run_timer & operator=(const run_timer &) = delete;

private:
    int64_t & sum_;
    int64_t   t0_;
};

// Everything one run allocates for itself, released on every exit path.
struct run_scratch {
    std::vector<float>                             ladder;
    std::vector<olvex_token>                       prompt_init;
    std::vector<olvex_token>                       prompt;
    std::vector<olvex_token>                       prompt_storage;  // tokenized initial prompt
    std::vector<std::vector<olvex_beam_candidate>> candidates;      // one list per decoder
    std::vector<olvex_beam_candidate>              merged;
    std::vector<bool>                              active;
    olvex_logits_rules                             rules;
};

// What the stages of one run share: the model, the state, the settings as
// the set-up adjusted them, the run's scratch, and what the set-up derived.
struct full_run {
    olvex_context &       ctx;
    olvex_state &         state;
    olvex_full_params &   params;
    run_scratch &         rs;
    const olvex_hparams & hp;
    const olvex_vocab &   vocab;
    int32_t               n_vocab;
    int32_t               beg;
    int32_t               eot;

    int64_t seek_start     = 0;      // first and end frame of the range to transcribe
    int64_t seek_end       = 0;
    bool    beam           = false;  // beam search, else greedy sampling
    int32_t n_max_text_ctx = 0;      // tokens of earlier text a prompt may hold
    int32_t n_steps        = 0;      // most decoding steps of one window
    bool    has_model      = false;  // weights loaded (a loader test's file has none)
    int32_t cache_ctx      = 0;      // self-attention cells of one decoder
};

// Decodes the window at frame seek (encoded already) at each temperature of
// the ladder until the best sequence passes the checks or the ladder ends;
// best_id is then its decoder. k_go_on, or the run's failure code.
int decode_window(full_run & r, int64_t seek, int32_t & best_id);

// Turns the window's best sequence (decoder b) into segments, announced,
// and into the next window's earlier text; how many frames the next window
// starts after this one (at least 1).
int64_t finish_window(full_run & r, const olvex_decoder & b, int64_t seek);

// Writes a new segment to standard output for print_realtime: behind its
// [start --> end] times on a line of its own, else its text alone, flushed
// (realtime-print.cpp, the library's only write there).
void print_segment_realtime(const olvex_segment & seg, bool with_times);

}  // namespace olvex_driver
