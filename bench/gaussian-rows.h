#pragma once

// The rows the quantisation benches quantise: 256 rows of 4096 weights
// drawn from N(0, 0.02), the spread of a trained matrix's weights, the same
// on every run.

#include <cstdint>
#include <random>
#include <vector>

namespace bench {

constexpr int64_t N_PER_ROW = 4096;
constexpr int64_t N_ROWS = 256;  // 1 Mi weights, 4 MiB as floats
constexpr int64_t N = N_PER_ROW * N_ROWS;

inline const std::vector<float> & gaussian_rows() {
    static const std::vector<float> w = [] {
        std::vector<float> v(N);
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 0.02f);
        for (auto & x : v) x = g(rng);
        return v;
    }();
    return w;
}

}  // namespace bench
