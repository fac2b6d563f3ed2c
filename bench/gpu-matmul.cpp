// The GPU backend's matrix products on the stand-in beside the CPU backend
// on the same graph: a decoder token's projection (one activation row
// against a 512 x 2048 weight, the matrix-vector kernel) and an encoder
// window's projection (a 512 x 512 weight against 1,500 rows, the tiled
// kernel), for F16, Q8_0 and Q4_K weights. The stand-in runs the GPU's
// threads as fibers on the host, so its figures measure the executor's
// cost, not a GPU's; weight bytes per second are printed for both.

#include "gpu-bench.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <vector>

gpu_bench_config gpu_bench_settings() { return {}; }

namespace {

struct product_graph {
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    size_t weight_bytes = 0;
    ~product_graph() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};

void build(product_graph & g, vorn_backend_t backend, vorn_type t, int64_t k, int64_t m, int64_t n) {
    g.ctx = vorn_init({16 << 20, nullptr, true});
    vorn_tensor * w = vorn_new_tensor_2d(g.ctx, t, k, m);
    vorn_tensor * x = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, k, n);
    vorn_tensor * y = vorn_mul_mat(g.ctx, w, x);
    g.graph = vorn_new_graph_custom(g.ctx, 16, false);
    vorn_build_forward_expand(g.graph, y);
    g.buf = vorn_backend_alloc_ctx_tensors(g.ctx, backend);
    // zero blocks are valid blocks of every type; the time does not depend on the values
    vorn_backend_buffer_clear(g.buf, 0);
    g.weight_bytes = vorn_nbytes(w);
}

const vorn_type kTypes[] = {VORN_TYPE_F16, VORN_TYPE_Q8_0, VORN_TYPE_Q4_K};

void run(benchmark::State & state, bool gpu, int64_t k, int64_t m, int64_t n) {
    setup & s = setup::get();
    const vorn_type t = kTypes[state.range(0)];
    vorn_backend_t backend = gpu ? s.gpu : s.cpu;
    if (!gpu) vorn_backend_cpu_set_n_threads(s.cpu, 8);
    product_graph g;
    build(g, backend, t, k, m, n);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_backend_graph_compute(backend, g.graph));
    state.SetLabel(vorn_type_name(t));
    state.counters["weight_bytes_per_s"] = benchmark::Counter(static_cast<double>(g.weight_bytes) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["flops"] = benchmark::Counter(2.0 * k * m * n * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_GpuDecoderToken(benchmark::State & state) { run(state, true, 512, 2048, 1); }
void BM_CpuDecoderToken(benchmark::State & state) { run(state, false, 512, 2048, 1); }
void BM_GpuEncoderWindow(benchmark::State & state) { run(state, true, 512, 512, 1500); }
void BM_CpuEncoderWindow(benchmark::State & state) { run(state, false, 512, 512, 1500); }

BENCHMARK(BM_GpuDecoderToken)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CpuDecoderToken)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuEncoderWindow)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuEncoderWindow)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
