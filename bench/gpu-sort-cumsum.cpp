// Sorting and running sums over 1M values on the GPU device (the stand-in,
// 8 workers) beside the CPU backend (8 threads) on the same graph: one row
// of 2^20 values (1024 blocks, then merge passes or block totals) and 1024
// rows of 1024 (one block each). The stand-in runs the kernels on the host,
// so the figures compare host work, not a GPU.

#include "gpu-bench.h"
#include "platform/metal/exec.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <vector>

// the stand-in's executor at 8 workers beside the CPU backend at 8 threads
gpu_bench_config gpu_bench_settings() { return {8, 8}; }

namespace {

enum kind { ARGSORT = 0, TOP_K = 1, CUMSUM = 2 };

void run(benchmark::State & state, bool on_gpu) {
    setup & s = setup::get();
    const kind k = static_cast<kind>(state.range(0));
    const int64_t ne0 = state.range(1);
    const int64_t ne1 = (int64_t(1) << 20) / ne0;
    vorn_backend_t be = on_gpu ? s.gpu : s.cpu;
    vorn_context * ctx = vorn_init({16 << 20, nullptr, true});
    vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, ne0, ne1);
    vorn_tensor * r = k == ARGSORT ? vorn_argsort(ctx, a, VORN_SORT_ORDER_DESC)
                      : k == TOP_K ? vorn_top_k(ctx, a, 40)
                                   : vorn_cumsum(ctx, a);
    vorn_cgraph * g = vorn_new_graph_custom(ctx, 16, false);
    vorn_build_forward_expand(g, r);
    vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors(ctx, be);
    std::vector<float> v(ne0 * ne1);
    uint32_t x = 12345;
    for (float & e : v) {
        x = x * 1664525u + 1013904223u;
        e = (float) (x >> 8) / 16777216.0f;
    }
    vorn_backend_tensor_set(a, v.data(), 0, v.size() * sizeof(float));
    for (auto _ : state) benchmark::DoNotOptimize(vorn_backend_graph_compute(be, g));
    state.SetBytesProcessed(state.iterations() * (int64_t) v.size() * 4);
    vorn_backend_buffer_free(buf);
    vorn_free(ctx);
}

void BM_Gpu(benchmark::State & state) { run(state, true); }
void BM_Cpu(benchmark::State & state) { run(state, false); }

// (kind: 0 argsort, 1 top-40, 2 running sum; row length)
#define SHAPES ->Args({0, 1 << 20})->Args({0, 1024})->Args({1, 1 << 20})->Args({1, 1024})->Args({2, 1 << 20})->Args({2, 1024})

BENCHMARK(BM_Gpu) SHAPES->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_Cpu) SHAPES->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
