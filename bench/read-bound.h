#pragma once

// The bound of a step that streams bytes from memory: a vectorised read
// loop over the same number of bytes (loads only, four independent
// accumulators so that the loads, not the adds, set the pace). memcpy is
// no bound for a read: it writes as much as it reads. read_pass_seconds
// times passes over as many bytes on as many threads as the step it bounds,
// in the same run, whatever the caches hold included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace bench {

// XOR of every 32-byte word of p[0, bytes) (bytes a multiple of 128), so
// that no load can be left out.
inline uint64_t read_all(const uint8_t * p, size_t bytes) {
#if defined(__AVX2__)
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i < bytes; i += 128) {
        a = _mm256_xor_si256(a, _mm256_loadu_si256((const __m256i *) (p + i)));
        b = _mm256_xor_si256(b, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
        c = _mm256_xor_si256(c, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
        d = _mm256_xor_si256(d, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
    }
    const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    return (uint64_t) _mm256_extract_epi64(x, 0) ^ (uint64_t) _mm256_extract_epi64(x, 3);
#else
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i < bytes; i += 16) {
        uint64_t u, v;
        memcpy(&u, p + i, 8);
        memcpy(&v, p + i + 8, 8);
        a ^= u;
        b ^= v;
    }
    return a ^ b;
#endif
}

// Seconds one pass of a vectorised read over `bytes` takes on `threads`
// threads, each reading its own part as a step's threads read theirs. The
// buffer is read again and again, as a step reads the same weights for every
// token, so whatever the caches hold helps the bound as it helps the step:
// the median of 15 timed runs of 10 passes.
inline double read_pass_seconds(double bytes, int threads) {
    const size_t part = std::max<size_t>(128, ((size_t) bytes / threads + 127) / 128 * 128);
    std::vector<uint8_t> buf(part * threads, 1);
    constexpr int runs = 15, passes = 10;
    std::barrier sync(threads);
    std::vector<double> times;
    auto work = [&](int t) {
        for (int r = 0; r < runs; r++) {
            sync.arrive_and_wait();
            const auto t0 = std::chrono::steady_clock::now();
            uint64_t x = 0;
            for (int p = 0; p < passes; p++) x ^= read_all(buf.data() + t * part, part);
            benchmark::DoNotOptimize(x);
            sync.arrive_and_wait();
            if (t == 0) {
                times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / passes);
            }
        }
    };
    std::vector<std::thread> ts;
    for (int t = 1; t < threads; t++) ts.emplace_back(work, t);
    work(0);
    for (auto & th : ts) th.join();
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
}

} // namespace bench
