// Whole-clip transcription of the demo model's q4_0 and q8_0 forms with
// repacked weights and with plain ones: the five clips, greedy, one compute
// thread and all of them. Each case reports the real-time factor (wall time
// / audio time), the wall time of the five clips, how many weights were
// repacked, and the time of a vectorised read loop over all matrix weights
// once as the bound of one pass over them.
//
// On the Arm target the repacked products run the 8-bit dot-product and
// matrix-multiply forms. Elsewhere no layout has kernels of its own, so the
// layout choice offers none and every weight stays plain; this benchmark
// asks for the Arm target's layouts so that the repacked path runs at all,
// and its figures there are those of the portable group kernels (the reason
// the choice keeps them back).

#include "olvex-models.h"
#include "read-bound.h"
#include "vorn-backend.h"
#include "vorn-cpu.h"
#include "vorn-cpu/repack/repack.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/olvex/transcribe-fixtures.h"

namespace {

const char * k_clips[] = {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};

const std::vector<std::vector<float>> & five_clips() {
    static const std::vector<std::vector<float>> clips = [] {
        std::vector<std::vector<float>> v;
        for (const char * c : k_clips) v.push_back(olvex_test::read_clip(c));
        return v;
    }();
    return clips;
}

// The CPU device's extra buffer types as the loader sees them; emptied for
// the life of this object, so weights land in plain CPU memory.
struct repacking_off {
    vorn_backend_buffer_type_t * list = nullptr;
    std::vector<vorn_backend_buffer_type_t> saved;
    repacking_off() {
        vorn_backend_reg_t reg = vorn_backend_cpu_reg();
        auto get = (vorn_backend_dev_get_extra_bufts_t) vorn_backend_reg_get_proc_address(
            reg, "vorn_backend_dev_get_extra_bufts");
        list = get(vorn_backend_reg_dev_get(reg, 0));
        for (vorn_backend_buffer_type_t * p = list; *p; ++p) saved.push_back(*p);
        list[0] = nullptr;
    }
    ~repacking_off() {
        for (size_t i = 0; i < saved.size(); i++) list[i] = saved[i];
    }
};

struct loaded {
    olvex_bench::ctx_ptr ctx;
    int repacked = 0;       // weights in the repack buffer type
    size_t weight_bytes = 0; // all matrix weights
};

// One load per (type, repacking) for the whole run.
loaded & model(vorn_type type, bool repack) {
    static std::map<std::pair<int, bool>, loaded> cache;
    auto key = std::make_pair((int) type, repack);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    loaded & l = cache[key];
    for (const olvex_bench::model_source & src : olvex_bench::sources()) {
        if (src.quant != type || src.path.empty()) continue;
        // Stays on: the matrix products ask the same choice at every graph.
        vorn_repack_choose_as_arm_target(true);
        if (repack) {
            l.ctx = olvex_bench::load(src, false);
        } else {
            repacking_off off;
            l.ctx = olvex_bench::load(src, false);
        }
        if (!l.ctx) break;
        vorn_backend_buffer_type_t rb = vorn_backend_cpu_repack_buffer_type();
        for (const auto & [name, t] : l.ctx->model.tensors) {
            if (vorn_n_dims(t) >= 2 && t->type == type) l.weight_bytes += vorn_nbytes(t);
            if (t->buffer != nullptr && vorn_backend_buffer_get_type(t->buffer) == rb) l.repacked++;
        }
        break;
    }
    return l;
}

void BM_clips(benchmark::State & st) {
    const vorn_type type = st.range(0) == 4 ? VORN_TYPE_Q4_0 : VORN_TYPE_Q8_0;
    const bool repack = st.range(1) != 0;
    const int n_threads = st.range(2) != 0 ? vorn_cpu_usable_count() : 1;
    loaded & l = model(type, repack);
    if (!l.ctx) {
        st.SkipWithError("demo model did not load");
        return;
    }
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.n_threads = n_threads;
    p.print_progress = false;
    double audio = 0.0;
    for (const auto & pcm : five_clips()) audio += pcm.size() / 16000.0;
    double wall = 0.0;
    for (auto _ : st) {
        wall = 0.0;
        for (const auto & pcm : five_clips()) {
            const int64_t t0 = vorn_time_us();
            if (olvex_full(l.ctx.get(), p, pcm.data(), (int) pcm.size()) != 0) {
                st.SkipWithError("transcription failed");
                return;
            }
            wall += (vorn_time_us() - t0) * 1e-6;
        }
    }
    st.counters["rtf"] = wall / audio;
    st.counters["clips_s"] = wall;
    st.counters["repacked"] = l.repacked;
    st.counters["bound_weights_ms"] = bench::read_pass_seconds((double) l.weight_bytes, 1) * 1e3;
}

} // namespace

// Arguments: weight type (4 = q4_0, 8 = q8_0), repacking, all threads.
BENCHMARK(BM_clips)
    ->ArgNames({"q", "repack", "all_threads"})
    ->Args({4, 0, 0})
    ->Args({4, 1, 0})
    ->Args({8, 0, 0})
    ->Args({8, 1, 0})
    ->Args({4, 0, 1})
    ->Args({4, 1, 1})
    ->Args({8, 0, 1})
    ->Args({8, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
