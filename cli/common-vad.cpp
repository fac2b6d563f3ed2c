// A simple energy-based end-of-speech test and its high-pass filter.

#include "common.h"

#include <cmath>
#include <cstdio>

// A first-order high-pass: a low-pass state follows the signal with
// coefficient alpha = dt / (RC + dt), and each sample keeps what the state
// does not follow. The first sample stays as it is and starts the state.
void high_pass_filter(std::vector<float> & data, float cutoff, float sample_rate) {
    if (data.empty()) {
        return;
    }
    const float rc = 1.0f / (2.0f * (float) M_PI * cutoff);
    const float dt = 1.0f / sample_rate;
    const float alpha = dt / (rc + dt);
    float low = data[0];
    for (size_t i = 1; i < data.size(); i++) {
        low += alpha * (data[i] - low);
        data[i] -= low;
    }
}

bool vad_simple(std::vector<float> & pcmf32, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose) {
    const int64_t n_samples = (int64_t) pcmf32.size();
    const int64_t n_samples_last = (int64_t) sample_rate * last_ms / 1000;

    // An empty window has no energy to compare.
    if (n_samples_last < 1 || n_samples_last >= n_samples) {
        return false;
    }

    if (freq_thold > 0.0f) {
        high_pass_filter(pcmf32, freq_thold, (float) sample_rate);
    }

    double energy_all = 0.0, energy_last = 0.0;
    for (int64_t i = 0; i < n_samples; i++) {
        energy_all += std::fabs(pcmf32[(size_t) i]);
        if (i >= n_samples - n_samples_last) {
            energy_last += std::fabs(pcmf32[(size_t) i]);
        }
    }
    energy_all /= (double) n_samples;
    energy_last /= (double) n_samples_last;

    if (verbose) {
        std::fprintf(stderr, "%s: energy_all: %f, energy_last: %f, vad_thold: %f, freq_thold: %f\n", __func__,
                     energy_all, energy_last, vad_thold, freq_thold);
    }
    return energy_last <= vad_thold * energy_all;
}
