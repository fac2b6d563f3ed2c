#pragma once

// What the matrix benchmarks share: a table of figures printed at the end,
// a stopwatch that reads wall time and the calling thread's CPU time, a
// timed loop and a fill of repeatable values.

#include "usable-cpus.h"
#include <benchmark/benchmark.h>

#if defined(VORN_BENCH_OPENBLAS)
#include <cblas.h>
#endif

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline const int n_all = usable_cpus();

// Figures collected for the closing table: key -> GFLOP/s or GB/s.
inline std::map<std::string, double> & figures() {
    static std::map<std::string, double> f;
    return f;
}

inline std::string key(const char * what, int k, int m, int n, int threads) {
    return std::string(what) + " " + std::to_string(k) + "x" + std::to_string(m) + " n=" + std::to_string(n) +
           " t=" + std::to_string(threads);
}

// Wall time and the calling thread's CPU time. On a shared machine the CPU
// time of a one-thread run is the figure that does not depend on the load.
struct stopwatch {
    double wall = 0, cpu = 0;
    std::chrono::steady_clock::time_point w0;
    timespec c0;
    void start() { w0 = std::chrono::steady_clock::now(); clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0); }
    void stop() {
        timespec c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
    }
};

// Runs fn once to warm up, then once per iteration; seconds per the clock
// that fits the thread count.
template <typename F>
double measure(benchmark::State & state, int threads, F && fn) {
    fn();
    stopwatch sw;
    for (auto _ : state) {
        sw.start();
        fn();
        sw.stop();
    }
    return threads == 1 ? sw.cpu : sw.wall;
}

inline void fill(float * p, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = (float) ((seed >> 8) & 0xffff) / 65536.0f - 0.5f;
    }
}

#if defined(VORN_BENCH_OPENBLAS)
// The reference: y (n x m, row-major) = x (n x k) * w^T (k x m) by OpenBLAS
// on the given number of threads, into figures() as "openblas".
inline void openblas_sgemm(benchmark::State & state, int k, int m, int n, int threads) {
    openblas_set_num_threads(threads);
    std::vector<float> w((size_t) k * m), x((size_t) k * n), y((size_t) m * n);
    fill(w.data(), w.size(), 1);
    fill(x.data(), x.size(), 2);
    auto run = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, m, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), m);
    };
    const double seconds = measure(state, threads, run);
    const double gflops = 2.0 * k * m * n * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    figures()[key("openblas", k, m, n, threads)] = gflops;
}
#endif

// The program: benchmarks registered, run as the command line selects, then
// the closing table.
inline int main(int argc, char ** argv, void (*register_all)(), void (*print_summary)()) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}

} // namespace bench
