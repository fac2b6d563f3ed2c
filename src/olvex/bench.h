// The benchmarks behind the public report functions, with the sizes as
// parameters so that tests can run the same code on small buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The generator of the memory-copy benchmark's random writes: a 64-bit
// linear congruential step, upper half returned. One per worker thread, so
// the threads share no hidden state; seeded per measurement and per worker,
// so the destination bytes (and the "sum" line) depend only on the sizes.
struct olvex_bench_rng {
    uint64_t state;
    explicit olvex_bench_rng(uint64_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t) (state >> 32);
    }
};

// Seeds of the generators: the heat-up and one-thread measurements, and the
// worker th of every multi-thread measurement.
constexpr uint64_t OLVEX_BENCH_SEED_HEAT_UP = 1001;
constexpr uint64_t OLVEX_BENCH_SEED_ONE_THREAD = 1002;
inline uint64_t olvex_bench_seed_worker(int th) { return (uint64_t) th; }

// Copies per measurement.
constexpr int OLVEX_BENCH_MEMCPY_COPIES = 20;

struct olvex_bench_memcpy_config {
    size_t size = 1024ull * 1000 * 1000; // bytes of each buffer
};

// The memory-copy report for n_threads (below 1 counts as 1). On a failed
// allocation or thread start the report ends with a line naming the failure
// and ok is false; what was measured before stays in the report.
std::string olvex_bench_memcpy_report(int n_threads, const olvex_bench_memcpy_config & config, bool & ok);

struct olvex_bench_mul_mat_config {
    std::array<size_t, 7> sizes = {64, 128, 256, 512, 1024, 2048, 4096};
    double min_seconds = 1.0; // timed runs go on until their sum exceeds this...
    int min_runs = 3;         // ...and this many are done,
    int max_runs = 128;       // or this many are done
};

// 2·n³ operations per run over the seconds, in 10^9 per second; 0 when no
// time was measured.
double olvex_bench_gflops(size_t n, int runs, double seconds);

// The matrix-multiply report: three lines per size (n_threads below 1
// counts as 1). A weight type the CPU
// backend cannot multiply reports 0.0 GFLOPS from 0 runs. On a failed
// allocation the report is one line naming the failure and ok is false.
std::string olvex_bench_mul_mat_report(int n_threads, const olvex_bench_mul_mat_config & config, bool & ok);
