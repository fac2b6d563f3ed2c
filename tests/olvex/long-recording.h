#pragma once

// Long recordings for the service benchmark and the soak tool: the project's
// clips joined with silence and low noise, the same samples for a given
// length wherever they are built.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace olvex_test {

inline void append_silence(std::vector<float> & v, size_t n) { v.insert(v.end(), n, 0.0f); }

// n samples of noise at -40 dB (standard deviation 0.01), the same for a seed.
inline void append_noise(std::vector<float> & v, size_t n, uint32_t seed) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> d(0.0f, 0.01f);
    for (size_t i = 0; i < n; ++i) {
        v.push_back(d(rng));
    }
}

// The clips in turn until `seconds` of audio, in a buffer of exactly that
// many samples (its capacity too, so that its resident size is the audio's):
// after every third clip 1.5 s of noise, after the others 0.75 to 1.5 s of
// silence. Empty when there are no clips or one of them is empty.
inline std::vector<float> long_recording(const std::vector<std::vector<float>> & clips, int64_t seconds) {
    if (clips.empty() || std::any_of(clips.begin(), clips.end(), [](const auto & c) { return c.empty(); })) {
        return {};
    }
    const size_t n = (size_t) std::max<int64_t>(seconds, 0) * 16000;
    std::vector<float> v;
    v.reserve(n);
    std::vector<float> gap;
    for (size_t k = 0; v.size() < n; ++k) {
        const auto & c = clips[k % clips.size()];
        v.insert(v.end(), c.begin(), c.begin() + (ptrdiff_t) std::min(c.size(), n - v.size()));
        gap.clear();
        if (k % 3 == 2) {
            append_noise(gap, 24000, (uint32_t) k);
        } else {
            append_silence(gap, 12000 + 4000 * (k % 4));
        }
        v.insert(v.end(), gap.begin(), gap.begin() + (ptrdiff_t) std::min(gap.size(), n - v.size()));
    }
    return v;
}

} // namespace olvex_test
