// Log-mel spectrogram of 30 s of audio at one thread and at all threads.
// The bound printed beside it is the time memcpy needs for the bytes the
// transform must touch (the padded signal read once, the spectrogram written
// once); the transform itself is arithmetic-bound, so the figure that matters
// is the per-frame time beside the one-thread figure.

#include "mel.h"

#include "bench-figures.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int n_samples = 30 * 16000;
constexpr int n_mel = 80, n_fft = 201;

std::vector<float> & samples() {
    static std::vector<float> s = [] {
        std::vector<float> x(n_samples);
        bench::fill(x.data(), x.size(), 9);
        for (int i = 0; i < n_samples; i++) x[i] += 0.3f * (float) sin(2 * M_PI * 440.0 * i / 16000.0);
        return x;
    }();
    return s;
}

std::vector<float> & filters() {
    static std::vector<float> f = [] {
        std::vector<float> w((size_t) n_mel * n_fft, 0.0f);
        for (int j = 0; j < n_mel; j++) {
            const int c = 1 + j * (n_fft - 2) / n_mel;
            for (int k = std::max(0, c - 3); k <= std::min(n_fft - 1, c + 3); k++) w[(size_t) j * n_fft + k] = 0.01f;
        }
        return w;
    }();
    return f;
}

void BM_mel(benchmark::State & state, int threads) {
    olvex::mel::spectrogram out;
    const olvex::mel::filter_bank bank = {n_mel, n_fft, filters().data()};
    const double seconds = bench::measure(state, threads, [&] {
        olvex::mel::compute(samples().data(), n_samples, threads, bank, out);
    });
    const double per_call = seconds / state.iterations();
    state.counters["ms"] = per_call * 1e3;
    bench::figures()["mel 30s t=" + std::to_string(threads) + " ms"] = per_call * 1e3;
}

void BM_memcpy_bound(benchmark::State & state) {
    // Padded signal (30 s + 30 s of silence) read, spectrogram written.
    const size_t bytes = ((size_t) n_samples + 480400) * 4 + (size_t) n_mel * ((n_samples + 480000) / 160) * 4;
    std::vector<char> a(bytes, 1), b(bytes);
    const double seconds = bench::measure(state, 1, [&] {
        memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    });
    bench::figures()["mel memcpy bound ms"] = seconds / state.iterations() * 1e3;
}

}  // namespace

BENCHMARK_CAPTURE(BM_mel, t1, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_mel, tall, bench::n_all)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memcpy_bound)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-32s %10s\n", "figure", "value");
    for (const auto & [k, v] : bench::figures()) std::printf("%-32s %10.3f\n", k.c_str(), v);
    benchmark::Shutdown();
    return 0;
}
