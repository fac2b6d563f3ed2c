// Log-mel spectrogram core: the transform from 16 kHz samples to log10 band
// energies, free of any model or state record so it can be tested and timed
// on its own.
#pragma once

#include "parallel.h"

#include <cstdint>
#include <vector>

namespace olvex::mel {

constexpr int frame_size = 400;  // 25 ms
constexpr int hop_size   = 160;  // 10 ms
// Every input is followed by 30 s of silence plus half a frame.
constexpr int64_t pad_tail = 480000 + 200;

// Sine, cosine and periodic Hann window over 400 points, built once.
struct tables {
    float sin[frame_size];
    float cos[frame_size];
    float hann[frame_size];
};
const tables & get_tables();

// Transform of length n (a divisor of 400 reached by halving, odd remainders
// by direct DFT) into n (re, im) pairs. `in` must hold 2n floats and `out`
// 8n: the upper parts are the recursion's scratch.
void fft(float * in, int n, float * out);

// The filter bank the projection reads: n_mel rows of n_fft weights.
struct filter_bank {
    int n_mel = 0;
    int n_fft = 0;
    const float * data = nullptr;
};

struct spectrogram {
    int n_mel = 0;
    int64_t n_len = 0;      // frames including the silent tail
    int64_t n_len_org = 0;  // frames of real audio
    std::vector<float> data;  // band-major: (band j, frame i) at j*n_len + i
};

// Frame counts for n samples.
int64_t n_len_for(int64_t n_samples);
int64_t n_len_org_for(int64_t n_samples);

// Fills `out` with the clamped, affinely mapped log-mel spectrogram. A thread
// count below 1 runs one worker. The frames are shared among the workers of
// par (a state's) when given, else among threads started for the call, which
// leave their frames to the caller when they cannot start; the bits are the
// same either way. Returns false only for an unusable filter bank.
bool compute(const float * samples, int64_t n_samples, int n_threads,
             const filter_bank & filters, spectrogram & out, olvex_parallel * par = nullptr);

}  // namespace olvex::mel
