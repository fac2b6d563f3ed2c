#pragma once

// What the matrix benchmarks share: a table of figures printed at the end,
// a stopwatch that reads wall time and the calling thread's CPU time, a
// timed loop and a fill of repeatable values.

#include "vorn-cpu.h"
#include <benchmark/benchmark.h>

#if defined(VORN_BENCH_OPENBLAS)
#include <cblas.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bench {

inline const int n_all = vorn_cpu_usable_count();

// Figures collected for the closing table: key -> GFLOP/s or GB/s.
inline std::map<std::string, double> & figures() {
    static std::map<std::string, double> f;
    return f;
}

// The samples of a figure: those of the rounds before, and this round's.
// The library calls a benchmark several times per round: first with few
// iterations, to learn how many fill the minimum time, then the run it
// reports (and its repetitions), which has the most. Only the runs with a
// round's largest iteration count are its samples: the short trial runs,
// thread wake-ups and cold caches included, once made the figure of a
// product that takes half a millisecond on eight threads 0.71 of OpenBLAS
// while each reported run gave 1.1-1.3.
struct sample_set {
    std::vector<double> done, round;
    int64_t round_iterations = -1;
};

inline std::map<std::string, sample_set> & samples() {
    static std::map<std::string, sample_set> s;
    return s;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A sample of figure k from a run of `iterations` iterations (a figure read
// from elsewhere, one per round: 0); figures() then holds the median of the
// samples kept.
inline void record(const std::string & k, double v, int64_t iterations) {
    sample_set & s = samples()[k];
    if (iterations > s.round_iterations) {
        s.round.clear();
        s.round_iterations = iterations;
    }
    if (iterations == s.round_iterations) {
        s.round.push_back(v);
    }
    std::vector<double> all = s.done;
    all.insert(all.end(), s.round.begin(), s.round.end());
    figures()[k] = median(all);
}

inline void record(const std::string & k, double v, const benchmark::State & state) {
    record(k, v, (int64_t) state.iterations());
}

// The end of a round: its samples join those before.
inline void end_round() {
    for (auto & [k, s] : samples()) {
        s.done.insert(s.done.end(), s.round.begin(), s.round.end());
        s.round.clear();
        s.round_iterations = -1;
    }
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
// OpenBLAS's worker threads keep spinning for a while after a threaded call
// (about 2^28 cycles) before they sleep: whatever runs next on the same
// cores would be timed against them. Waiting that out after each threaded
// reference leaves the next benchmark the machine it would have alone.
inline void openblas_quiesce(int threads) {
    if (threads > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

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
    openblas_quiesce(threads);
    const double gflops = 2.0 * k * m * n * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    record(key("openblas", k, m, n, threads), gflops, state);
}
#endif

#if defined(VORN_BENCH_OPENBLAS)
// The reference for matrix-vector products: y (m) = W (m x k, row-major) x (k)
// by cblas_sgemv, into figures() as "sgemv" (GFLOP/s) and "sgemv bw" (weight
// bytes read per second).
inline void openblas_sgemv(benchmark::State & state, int k, int m, int threads) {
    openblas_set_num_threads(threads);
    std::vector<float> w((size_t) k * m), x((size_t) k), y((size_t) m);
    fill(w.data(), w.size(), 1);
    fill(x.data(), x.size(), 2);
    auto run = [&] { cblas_sgemv(CblasRowMajor, CblasNoTrans, m, k, 1.0f, w.data(), k, x.data(), 1, 0.0f, y.data(), 1); };
    const double seconds = measure(state, threads, run);
    openblas_quiesce(threads);
    const double gflops = 2.0 * k * m * state.iterations() / seconds * 1e-9;
    const double gbs = 4.0 * k * m * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    state.counters["weights GB/s"] = gbs;
    record(key("sgemv", k, m, 1, threads), gflops, state);
    record(key("sgemv bw", k, m, 1, threads), gbs, state);
}
#endif

// The name a figure of OpenBLAS measured with its AVX-512 kernel is kept
// under: the same key with "openblas" replaced.
inline std::string skylake_key(const std::string & k) {
    return k.rfind("openblas", 0) == 0 ? "openblas-avx512" + k.substr(8) : k.rfind("sgemv", 0) == 0 ? "sgemv-avx512" + k.substr(5) : k;
}

// OpenBLAS picks its kernel once, when it is loaded, from OPENBLAS_CORETYPE:
// its AVX-512 figures come from a second run of this program with that
// variable set to SkylakeX, running only the OpenBLAS benchmarks and
// printing its figures, which land here under skylake_key. Nothing happens
// on a build without OpenBLAS or in that second run itself.
// Whether this CPU runs AVX-512 code: without it OpenBLAS's AVX-512 kernel
// cannot run, and the bound is OpenBLAS on the kernel it picks here.
inline bool cpu_has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

inline void openblas_avx512_figures(int argc, char ** argv) {
#if defined(VORN_BENCH_OPENBLAS) && defined(__linux__)
    if (getenv("VORN_BENCH_FIGURES_ONLY") != nullptr || !cpu_has_avx512()) {
        return;
    }
    std::string cmd = "OPENBLAS_CORETYPE=SkylakeX VORN_BENCH_FIGURES_ONLY=1";
    for (int i = 1; i < argc; i++) {
        // the caller's selection, applied there to the OpenBLAS benchmarks only
        if (strncmp(argv[i], "--benchmark_filter=", 19) == 0 && strchr(argv[i], '\'') == nullptr) {
            cmd += std::string(" VORN_BENCH_SELECTION='") + (argv[i] + 19) + "'";
        }
    }
    cmd += " /proc/" + std::to_string((long) getpid()) + "/exe --benchmark_filter='^(openblas|sgemv)' --benchmark_format=json";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--benchmark_min_time", 20) == 0 || strncmp(argv[i], "--benchmark_repetitions", 23) == 0) {
            cmd += std::string(" '") + argv[i] + "'";
        }
    }
    cmd += " 2>/dev/null";
    FILE * p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        // "figure\t<key>\t<value>" lines; the benchmark's own JSON is passed over
        if (strncmp(line, "figure\t", 7) != 0) continue;
        char * tab = strchr(line + 7, '\t');
        if (tab == nullptr) continue;
        *tab = 0;
        record(skylake_key(line + 7), atof(tab + 1), 0);
    }
    pclose(p);
#else
    (void) argc;
    (void) argv;
#endif
}

// The load average, for the closing lines: on a shared machine every figure
// of a run, the bound's included, depends on it.
inline std::string load_average() {
    char buf[128] = {0};
    FILE * f = fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    const bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok) return "unknown";
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

// Whether to register a benchmark: in the AVX-512 OpenBLAS run, only those
// the caller's own selection names (its filter cannot be combined with that
// run's in one expression).
inline bool wanted(const std::string & name) {
    const char * sel = getenv("VORN_BENCH_SELECTION");
    if (getenv("VORN_BENCH_FIGURES_ONLY") == nullptr || sel == nullptr) {
        return true;
    }
    try {
        return std::regex_search(name, std::regex(sel));
    } catch (const std::regex_error &) {
        return true;
    }
}

// The program: benchmarks registered, run as the command line selects, then
// the closing table (in the second run of openblas_avx512_figures, the
// figures as lines instead). With rounds > 1 (--rounds=N on the command line
// overrides the program's default) the whole selection runs N times, each
// round followed by the AVX-512 OpenBLAS run, so that ours and both bounds
// alternate under the same load; the table shows the medians of the rounds.
inline int main(int argc, char ** argv, void (*register_all)(), void (*print_summary)(), int rounds = 1) {
    const bool figures_only = getenv("VORN_BENCH_FIGURES_ONLY") != nullptr;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = atoi(argv[i] + 9);
            continue;
        }
        args.push_back(argv[i]);
    }
    if (rounds < 1 || figures_only) {
        rounds = 1;
    }
    int argc1 = (int) args.size();
    const std::vector<char *> argv0 = args;
    args.push_back(nullptr);
    register_all();
    benchmark::Initialize(&argc1, args.data());
    const std::string load0 = load_average();
    for (int r = 0; r < rounds; r++) {
        if (rounds == 1) {
            benchmark::RunSpecifiedBenchmarks();
        } else {
            // a reporter of our own per round: the library's default one
            // does not survive a second run
            benchmark::ConsoleReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                                       : benchmark::ConsoleReporter::OO_Tabular);
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
        if (!figures_only) {
            openblas_avx512_figures((int) argv0.size(), const_cast<char **>(argv0.data()));
        }
        end_round();
    }
    benchmark::Shutdown();
    if (figures_only) {
        for (const auto & [k, v] : figures()) printf("figure\t%s\t%.6g\n", k.c_str(), v);
        return 0;
    }
    print_summary();
    printf("\n(medians of %d round%s; load average %s at the start, %s at the end, on %d usable CPUs)\n", rounds,
           rounds > 1 ? "s" : "", load0.c_str(), load_average().c_str(), n_all);
    return 0;
}

} // namespace bench
