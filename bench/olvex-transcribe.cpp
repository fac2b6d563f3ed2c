// Whole transcriptions with the demo model: the five clips together and a
// ten-minute file of the clips joined by silence, greedy and beam search,
// one compute thread and all of them, one and two processors. Each case
// reports its real-time factor (wall time / audio time), the time per
// decoder step beside the time of a vectorised read loop over the decoder
// weights a step must read, and the share of sampling and logits processing in a step (from
// the library's own timings).

#include "read-bound.h"
#include "vorn-cpu.h"
#include "olvex.h"
#include "olvex-impl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "../tests/olvex/transcribe-fixtures.h"

namespace {

const char * k_clips[] = {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};

olvex_context * demo_context() {
    static olvex_context * ctx = [] {
        olvex_context_params p = olvex_context_default_params();
        p.use_gpu              = false;
        return olvex_init_from_file_with_params(OLVEX_DEMO_MODEL, p);
    }();
    return ctx;
}

const std::vector<std::vector<float>> & five_clips() {
    static const std::vector<std::vector<float>> clips = [] {
        std::vector<std::vector<float>> v;
        for (const char * c : k_clips) {
            v.push_back(olvex_test::read_clip(c));
        }
        return v;
    }();
    return clips;
}

// The clips one after another with a second of silence between, to ten minutes.
const std::vector<std::vector<float>> & ten_minutes() {
    static const std::vector<std::vector<float>> joined = [] {
        std::vector<float> v;
        for (size_t i = 0; v.size() < 600 * 16000; ++i) {
            const auto & c = five_clips()[i % 5];
            v.insert(v.end(), c.begin(), c.end());
            v.insert(v.end(), 16000, 0.0f);
        }
        v.resize(600 * 16000);
        return std::vector<std::vector<float>>{v};
    }();
    return joined;
}

double process_cpu_s() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t decoder_weight_bytes(const olvex_context * ctx) {
    size_t bytes = 0;
    for (const auto & [name, t] : ctx->model.tensors) {
        if (name.rfind("decoder.", 0) == 0) {
            bytes += vorn_nbytes(t);
        }
    }
    return bytes;
}

void BM_transcribe(benchmark::State & st) {
    const bool long_file    = st.range(0) != 0;
    const bool beam         = st.range(1) != 0;
    const int  n_threads    = st.range(2) != 0 ? vorn_cpu_usable_count() : 1;
    const int  n_processors = (int) st.range(3);

    olvex_context * ctx = demo_context();
    if (ctx == nullptr) {
        st.SkipWithError("demo model did not load");
        return;
    }
    olvex_full_params p = olvex_full_default_params(beam ? OLVEX_SAMPLING_BEAM_SEARCH : OLVEX_SAMPLING_GREEDY);
    p.n_threads         = n_threads;
    p.print_progress    = false;

    const auto & inputs = long_file ? ten_minutes() : five_clips();
    double       audio  = 0.0;
    for (const auto & pcm : inputs) {
        audio += pcm.size() / 16000.0;
    }

    double  wall = 0.0;
    int64_t sample_us = 0, step_us = 0, steps = 0;
    for (auto _ : st) {
        wall = 0.0;
        sample_us = step_us = steps = 0;
        for (const auto & pcm : inputs) {
            olvex_reset_timings(ctx);
            const int64_t t0 = vorn_time_us();
            if (olvex_full_parallel(ctx, p, pcm.data(), (int) pcm.size(), n_processors) != 0) {
                st.SkipWithError("transcription failed");
                return;
            }
            wall += (vorn_time_us() - t0) * 1e-6;
            const olvex_state * s = ctx->state;
            sample_us += s->t_sample_us;
            step_us += s->t_decode_us + s->t_batchd_us;
            steps += s->n_decode + (s->n_batchd > 0 ? 1 : 0);
        }
    }
    const double step_s = steps > 0 ? step_us * 1e-6 / steps : 0.0;
    st.counters["rtf"]             = wall / audio;
    st.counters["audio_s"]         = audio;
    st.counters["step_ms"]         = step_s * 1e3;
    st.counters["bound_step_ms"]   = bench::read_pass_seconds((double) decoder_weight_bytes(ctx), 1) * 1e3;
    st.counters["sample_share_%"]  = step_us > 0 ? 100.0 * sample_us / (double) (sample_us + step_us) : 0.0;
}

// The README's command on the five clips (greedy, no temperature fallback,
// model loaded once) at a given thread count: the wall time of one pass over
// the clips, its ratio to the 1-thread pass of the same run (the 1-thread case
// runs first), and the process's CPU time over its wall time (threads that
// burn a core without work show here). The pass's time is split by the
// library's own timings into the spectrogram, the encoder, the decoder steps
// and sampling; what is left ("rest_ms") is serial glue between them.
void BM_scaling(benchmark::State & st) {
    static double one_thread_s = 0.0;
    const int n_threads = (int) st.range(0);
    olvex_context * ctx = demo_context();
    if (ctx == nullptr) {
        st.SkipWithError("demo model did not load");
        return;
    }
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.n_threads          = n_threads;
    p.print_progress     = false;
    p.temperature_inc    = 0.0f;
    std::vector<double> walls, cpus, mels, encodes, decodes, samples;
    for (auto _ : st) {
        const double c0 = process_cpu_s();
        const int64_t t0 = vorn_time_us();
        int64_t mel_us = 0, encode_us = 0, decode_us = 0, sample_us = 0;
        for (const auto & pcm : five_clips()) {
            olvex_reset_timings(ctx);
            if (olvex_full(ctx, p, pcm.data(), (int) pcm.size()) != 0) {
                st.SkipWithError("transcription failed");
                return;
            }
            const olvex_state * s = ctx->state;
            mel_us += s->t_mel_us;
            encode_us += s->t_encode_us;
            decode_us += s->t_decode_us + s->t_batchd_us + s->t_prompt_us;
            sample_us += s->t_sample_us;
        }
        walls.push_back((vorn_time_us() - t0) * 1e-6);
        cpus.push_back(process_cpu_s() - c0);
        mels.push_back(mel_us * 1e-3);
        encodes.push_back(encode_us * 1e-3);
        decodes.push_back(decode_us * 1e-3);
        samples.push_back(sample_us * 1e-3);
    }
    const double wall = median(walls), cpu = median(cpus);
    st.counters["mel_ms"]    = median(mels);
    st.counters["encode_ms"] = median(encodes);
    st.counters["decode_ms"] = median(decodes);
    st.counters["sample_ms"] = median(samples);
    st.counters["rest_ms"]   = wall * 1e3 - median(mels) - median(encodes) - median(decodes) - median(samples);
    if (n_threads == 1) {
        one_thread_s = wall;
    }
    st.counters["clips_s"]        = wall;
    st.counters["vs_1_thread"]    = one_thread_s > 0.0 ? wall / one_thread_s : 0.0;
    st.counters["cpu_per_wall"]   = wall > 0.0 ? cpu / wall : 0.0;
}

}  // namespace

BENCHMARK(BM_scaling)
    ->ArgName("threads")
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Arguments: ten-minute file, beam search, all threads, processors.
BENCHMARK(BM_transcribe)
    ->ArgNames({"long", "beam", "all_threads", "procs"})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 1, 1})
    ->Args({0, 1, 0, 1})
    ->Args({0, 1, 1, 1})
    ->Args({1, 0, 0, 1})
    ->Args({1, 0, 1, 1})
    ->Args({1, 0, 1, 2})
    ->Args({1, 1, 1, 1})
    ->Args({1, 1, 1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
