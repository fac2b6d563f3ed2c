#pragma once

// The bound beside a step's figure: the best of `rounds` memcpy calls over
// the bytes the step must read (more rounds for buffers small enough that
// one call is a few microseconds).

#include "vorn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace bench {

inline double memcpy_seconds(size_t bytes, int rounds = 5) {
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const int64_t t0 = vorn_time_us();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        best = std::min(best, (vorn_time_us() - t0) * 1e-6);
    }
    return best;
}

}  // namespace bench
