// Voice-activity detection: seconds of detection per hour of audio on one
// thread and on two and four, beside the bound for the same work (OpenBLAS
// sgemm for the window's products and a vectorised read loop over the
// weights a window reads); and the transcription of a long recording (five clips, 20 s of
// silence and noise between them) with and without the pre-filter, so the
// detection cost stands beside the transcription time it saves.

#include "read-bound.h"
#include "vorn-cpu.h"
#include "olvex.h"
#include "olvex-impl.h"
#include "vad-impl.h"

#include <benchmark/benchmark.h>

#if defined(VORN_BENCH_OPENBLAS)
#include <cblas.h>
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/olvex/transcribe-fixtures.h"

namespace {

const std::string k_vad_model = std::string(OLVEX_SOURCE_DIR) + "/models/vad-model.bin";

int all_threads() {
    return vorn_cpu_usable_count();
}

olvex_vad_context * vad_context(int n_threads) {
    olvex_vad_context_params p = olvex_vad_default_context_params();
    p.n_threads = n_threads;
    return olvex_vad_init_from_file_with_params(k_vad_model.c_str(), p);
}

// Five clips, each after 20 s of silence and faint noise (10 s of each).
const std::vector<float> & long_recording() {
    static const std::vector<float> rec = [] {
        std::vector<float> out;
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 0.004f);
        for (int i = 1; i <= 5; ++i) {
            if (i > 1) {
                out.insert(out.end(), 16000 * 10, 0.0f);
                for (int k = 0; k < 16000 * 10; ++k) {
                    out.push_back(std::lrint(noise(rng) * 32768.0f) / 32768.0f);
                }
            }
            const std::vector<float> clip = olvex_test::read_clip("clip0" + std::to_string(i) + ".wav");
            out.insert(out.end(), clip.begin(), clip.end());
        }
        return out;
    }();
    return rec;
}

// Seconds of one window's products through OpenBLAS (one thread): the
// STFT, the four convolutions as im2col products, and the two LSTM products.
double sgemm_window_seconds() {
#if defined(VORN_BENCH_OPENBLAS)
    openblas_set_num_threads(1);
    struct prod { int m, n, k; } prods[] = {
        { 258, 4, 256 }, { 128, 4, 387 }, { 64, 2, 384 }, { 64, 1, 192 }, { 128, 1, 192 }, { 512, 1, 128 }, { 512, 1, 128 },
    };
    std::vector<float> a(512 * 512, 0.01f), b(512 * 4, 0.02f), c(512 * 4);
    const int reps = 2000;
    const int64_t t0 = vorn_time_us();
    for (int r = 0; r < reps; ++r) {
        for (const prod & p : prods) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.m, p.n, p.k, 1.0f, a.data(), p.k, b.data(), p.n,
                        0.0f, c.data(), p.n);
        }
        benchmark::DoNotOptimize(c.data());
    }
    return (vorn_time_us() - t0) * 1e-6 / reps;
#else
    return 0.0;
#endif
}

// Seconds to read the bytes of weights a window reads.
double read_window_seconds(const olvex_vad_context * ctx) {
    size_t bytes = 0;
    for (const auto & kv : ctx->model.tensors) {
        bytes += vorn_nbytes(kv.second);
    }
    return bench::read_pass_seconds((double) bytes, 1);
}

void BM_vad_detect(benchmark::State & st) {
    const int n_threads = std::min((int) st.range(0), all_threads());
    olvex_vad_context * ctx = vad_context(n_threads);
    if (ctx == nullptr) {
        st.SkipWithError("VAD model did not load");
        return;
    }
    // Twenty seconds with speech and silence: enough windows for a steady figure.
    const std::vector<float> audio(long_recording().begin(), long_recording().begin() + 16000 * 20);
    double seconds = 0.0;
    int runs = 0;
    for (auto _ : st) {
        const int64_t t0 = vorn_time_us();
        if (!olvex_vad_detect_speech(ctx, audio.data(), (int) audio.size())) {
            st.SkipWithError("detection failed");
            break;
        }
        seconds += (vorn_time_us() - t0) * 1e-6;
        ++runs;
    }
    const double audio_s = audio.size() / 16000.0;
    const double windows = std::ceil(audio.size() / 512.0);
    const double per_hour = runs > 0 ? seconds / runs * 3600.0 / audio_s : 0.0;
    st.counters["s_per_audio_hour"]       = per_hour;
    st.counters["us_per_window"]          = runs > 0 ? seconds / runs / windows * 1e6 : 0.0;
    st.counters["bound_sgemm_us_window"]  = sgemm_window_seconds() * 1e6;
    st.counters["bound_read_us_window"]   = read_window_seconds(ctx) * 1e6;
    olvex_vad_free(ctx);
}

olvex_context * demo_context() {
    static olvex_context * ctx = [] {
        olvex_context_params p = olvex_context_default_params();
        p.use_gpu = false;
        return olvex_init_from_file_with_params(OLVEX_DEMO_MODEL, p);
    }();
    return ctx;
}

void BM_transcribe_long(benchmark::State & st) {
    const bool vad = st.range(0) != 0;
    const int n_threads = std::min((int) st.range(1), all_threads());
    olvex_context * ctx = demo_context();
    if (ctx == nullptr) {
        st.SkipWithError("demo model did not load");
        return;
    }
    olvex_full_params p = olvex_test::greedy_no_fallback();
    p.n_threads      = n_threads;
    p.print_progress = false;
    p.vad            = vad;
    p.vad_model_path = k_vad_model.c_str();
    const std::vector<float> & audio = long_recording();
    double seconds = 0.0;
    const int64_t vad_before = ctx->state->vad_context != nullptr ? ctx->state->vad_context->t_vad_us : 0;
    for (auto _ : st) {
        const int64_t t0 = vorn_time_us();
        if (olvex_full(ctx, p, audio.data(), (int) audio.size()) != 0) {
            st.SkipWithError("transcription failed");
            return;
        }
        seconds = (vorn_time_us() - t0) * 1e-6;
    }
    st.counters["seconds"]  = seconds;
    st.counters["audio_s"]  = audio.size() / 16000.0;
    st.counters["segments"] = olvex_full_n_segments(ctx);
    if (vad && ctx->state->vad_context != nullptr) {
        st.counters["detect_s"] = (ctx->state->vad_context->t_vad_us - vad_before) * 1e-6 / (double) st.iterations();
    }
}

} // namespace

BENCHMARK(BM_vad_detect)->ArgNames({ "threads" })->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_transcribe_long)
    ->ArgNames({ "vad", "threads" })
    ->Args({ 0, 1 })
    ->Args({ 1, 1 })
    ->Args({ 0, 4 })
    ->Args({ 1, 4 })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
