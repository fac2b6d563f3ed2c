// Token timing by dynamic time warping. Whole transcriptions of the five
// clips with the demo model, timed with the top layer's heads and with all
// twelve heads: the library's own timing of the step per window beside the
// decoder's step time, the share of the run it takes, and the bound of its
// alignment decode (a read loop over the decoder weights it must read once). Then
// the step's host part alone on a full window (30 tokens, 1500 audio
// positions, 12 heads): normalisation, median filter, head mean and the
// warping, beside a read loop over the bytes it must pass over.

#include "read-bound.h"
#include "olvex.h"
#include "olvex-impl.h"
#include "dtw.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorn-cpu.h"

#include "../tests/olvex/transcribe-fixtures.h"

namespace {

const char * k_clips[] = {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};

olvex_context * dtw_context(int n_top) {
    static olvex_context * ctx[4] = {};
    if (ctx[n_top] == nullptr) {
        olvex_context_params p = olvex_context_default_params();
        p.use_gpu              = false;
        p.flash_attn           = false;
        p.dtw_token_timestamps = true;
        p.dtw_aheads_preset    = OLVEX_AHEADS_N_TOP_MOST;
        p.dtw_n_top            = n_top;
        ctx[n_top]             = olvex_init_from_file_with_params(OLVEX_DEMO_MODEL, p);
    }
    return ctx[n_top];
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

size_t decoder_weight_bytes(const olvex_context * ctx) {
    size_t bytes = 0;
    for (const auto & [name, t] : ctx->model.tensors) {
        if (name.rfind("decoder.", 0) == 0) {
            bytes += vorn_nbytes(t);
        }
    }
    return bytes;
}

void BM_dtw_transcribe(benchmark::State & st) {
    const int n_top     = (int) st.range(0);
    const int n_threads = st.range(1) != 0 ? vorn_cpu_usable_count() : 1;
    olvex_context * ctx = dtw_context(n_top);
    if (ctx == nullptr) {
        st.SkipWithError("demo model did not load");
        return;
    }
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.temperature_inc   = 0.0f;
    p.n_threads         = n_threads;

    int64_t dtw_us = 0, windows = 0, step_us = 0, steps = 0, run_us = 0;
    for (auto _ : st) {
        dtw_us = windows = step_us = steps = run_us = 0;
        for (const auto & pcm : five_clips()) {
            olvex_reset_timings(ctx);
            const int64_t t0 = vorn_time_us();
            if (olvex_full(ctx, p, pcm.data(), (int) pcm.size()) != 0) {
                st.SkipWithError("transcription failed");
                return;
            }
            run_us += vorn_time_us() - t0;
            const olvex_state * s = ctx->state;
            dtw_us += s->t_dtw_us;
            windows += s->n_dtw;
            step_us += s->t_decode_us;
            steps += s->n_decode;
        }
    }
    const double dtw_ms  = windows > 0 ? dtw_us * 1e-3 / windows : 0.0;
    const double step_ms = steps > 0 ? step_us * 1e-3 / steps : 0.0;
    st.counters["dtw_ms_per_window"]   = dtw_ms;
    st.counters["step_ms"]             = step_ms;
    st.counters["dtw_in_steps"]        = step_ms > 0 ? dtw_ms / step_ms : 0.0;
    st.counters["dtw_share_%"]         = run_us > 0 ? 100.0 * dtw_us / run_us : 0.0;
    st.counters["bound_align_dec_ms"]  = bench::read_pass_seconds((double) decoder_weight_bytes(ctx), 1) * 1e3;
}

// The host part of one window: the graph of the timing step on a synthetic
// attention array, then the warping of its result.
void BM_dtw_host(benchmark::State & st) {
    const int64_t T = 30, A = 1500, H = 12;
    std::vector<float> att((size_t) (T * A * H));
    std::mt19937 g(1);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (float & v : att) {
        v = d(g);
    }
    const size_t needed = olvex_dtw_mem_needed(T, A, H);
    std::vector<uint8_t> pool(needed + 64);
    vorn_backend_t cpu = vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    vorn_backend_cpu_set_n_threads(cpu, 1);
    std::vector<float> cost;
    for (auto _ : st) {
        vorn_init_params ip = {needed, (void *) (((uintptr_t) pool.data() + 63) & ~(uintptr_t) 63), false};
        vorn_context * c0 = vorn_init(ip);
        vorn_tensor * w = vorn_new_tensor_3d(c0, VORN_TYPE_F32, T, A, H);
        std::memcpy(w->data, att.data(), att.size() * sizeof(float));
        int32_t width = 7;
        vorn_tensor * x = vorn_norm(c0, w, 1e-9f);
        x = vorn_permute(c0, vorn_permute(c0, x, 2, 1, 0, 3), 0, 2, 1, 3);
        x = vorn_map_custom1(c0, x, median_filter, 1, &width);
        x = vorn_scale(c0, vorn_mean(c0, x), -1.0f);
        x = vorn_reshape_2d(c0, x, x->ne[1], x->ne[2]);
        x = vorn_view_2d(c0, x, T - 2, x->ne[1], x->nb[1], x->nb[0]);
        vorn_cgraph * gf = vorn_new_graph(c0);
        vorn_build_forward_expand(gf, x);
        vorn_backend_graph_compute(cpu, gf);
        cost.resize((size_t) ((T - 2) * A));
        for (int64_t i = 0; i < T - 2; ++i) {
            for (int64_t j = 0; j < A; ++j) {
                cost[(size_t) (i * A + j)] = *(const float *) ((const char *) x->data + i * x->nb[0] + j * x->nb[1]);
            }
        }
        benchmark::DoNotOptimize(olvex_dtw_path(cost.data(), T - 2, A));
        vorn_free(c0);
    }
    vorn_backend_free(cpu);
    // Read the weights, write and read their normalised and filtered copies.
    st.counters["bound_ms"] = bench::read_pass_seconds((double) (3 * T * A * H) * sizeof(float), 1) * 1e3;
}

}  // namespace

// Arguments: top layers whose heads align (1: 4 heads, 3: all 12), all
// threads. One compute thread gives the figures that hold on a busy machine.
BENCHMARK(BM_dtw_transcribe)
    ->ArgNames({"n_top", "all_threads"})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_dtw_host)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
