// Fused attention on the stand-in GPU beside the CPU backend on the same
// graph: the speech model's decoder step (one query over 1500 cached keys,
// the single-query kernel split over 32 workgroups) and an encoder window
// (every position a query, the tiled kernel), 6 heads of 64, keys and values
// in half precision. The stand-in runs the kernels on the host's cores
// through its fiber executor, so these figures are for correctness work,
// not the GPU's; the CPU figure is the bound beside it.

#include "gpu-bench.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

gpu_bench_config gpu_bench_settings() { return {}; }

namespace {

constexpr int64_t D = 64, H = 6;

void fill(vorn_tensor * t) {
    const int64_t n = vorn_nelements(t);
    std::vector<vorn_fp16_t> h(n);
    std::vector<float> f(n);
    uint64_t s = 12345;
    for (int64_t i = 0; i < n; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        f[i] = (float) ((double) (s >> 40) / 16777216.0 * 2.0 - 1.0);
        h[i] = vorn_fp32_to_fp16(f[i]);
    }
    if (t->type == VORN_TYPE_F32) vorn_backend_tensor_set(t, f.data(), 0, vorn_nbytes(t));
    else vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
}

void attention_graph(graph_on & g, vorn_backend_t backend, int64_t n_query, int64_t n_kv) {
    g.ctx = vorn_init({16 << 20, nullptr, true});
    vorn_tensor * q = vorn_new_tensor_3d(g.ctx, VORN_TYPE_F32, D, n_query, H);
    vorn_tensor * k = vorn_new_tensor_3d(g.ctx, VORN_TYPE_F16, D, n_kv, H);
    vorn_tensor * v = vorn_new_tensor_3d(g.ctx, VORN_TYPE_F16, D, n_kv, H);
    vorn_tensor * out = vorn_flash_attn_ext(g.ctx, q, k, v, nullptr, 1.0f / std::sqrt((float) D), 0.0f, 0.0f);
    vorn_flash_attn_ext_set_prec(out, VORN_PREC_F32);
    g.graph = vorn_new_graph_custom(g.ctx, 64, false);
    vorn_build_forward_expand(g.graph, out);
    g.buf = vorn_backend_alloc_ctx_tensors(g.ctx, backend);
    fill(q);
    fill(k);
    fill(v);
}

void attention(benchmark::State & state, bool gpu, int64_t n_query, int64_t n_kv) {
    setup & s = setup::get();
    vorn_backend_t backend = gpu ? s.gpu : s.cpu;
    if (!gpu) vorn_backend_cpu_set_n_threads(s.cpu, (int) state.range(0));
    graph_on g;
    attention_graph(g, backend, n_query, n_kv);
    for (auto _ : state) {
        vorn_backend_graph_compute(backend, g.graph);
    }
    // multiply-adds of the two products (scores and weighted values) per second of wall time
    const double flops = 2.0 * 2.0 * (double) (D * n_kv * n_query * H);
    state.counters["GFLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_GpuDecoderStep(benchmark::State & state) { attention(state, true, 1, 1500); }
void BM_CpuDecoderStep(benchmark::State & state) { attention(state, false, 1, 1500); }
// A quarter window keeps the stand-in's run short; the cost grows with the
// square of the positions.
void BM_GpuEncoderWindow(benchmark::State & state) { attention(state, true, 375, 375); }
void BM_CpuEncoderWindow(benchmark::State & state) { attention(state, false, 375, 375); }

BENCHMARK(BM_GpuDecoderStep)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuDecoderStep)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuEncoderWindow)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CpuEncoderWindow)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
