// Window pooling and a direct 2-D convolution at an image shape (a 3x3
// convolution of a 64x64 image of 16 channels into 16, max pooling 3x3 by
// 2 of a 128x128 image of 16 channels) on the GPU backend's stand-in, its
// executor at 8 workers, beside the CPU backend on the same node. The
// stand-in runs the kernels on the host, so its figure is the kernels' host
// cost, not a GPU's run time.

#include "gpu-bench.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

// the stand-in's executor at 8 workers
gpu_bench_config gpu_bench_settings() { return {8, 0}; }

namespace {

using node_builder = std::function<vorn_tensor *(vorn_context *)>;

void build(graph_on & g, vorn_backend_t backend, const node_builder & make) {
    g.ctx = vorn_init({64 << 20, nullptr, true});
    vorn_tensor * out = make(g.ctx);
    g.graph = vorn_new_graph_custom(g.ctx, 64, false);
    vorn_build_forward_expand(g.graph, out);
    g.buf = vorn_backend_alloc_ctx_tensors(g.ctx, backend);
    vorn_backend_buffer_clear(g.buf, 0);
}

vorn_tensor * conv_node(vorn_context * ctx) {
    vorn_tensor * w = vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 3, 3, 16, 16);
    vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 64, 64, 16, 1);
    return vorn_conv_2d_direct(ctx, w, x, 1, 1, 1, 1, 1, 1);
}

vorn_tensor * pool_node(vorn_context * ctx) {
    vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 128, 128, 16, 1);
    return vorn_pool_2d(ctx, x, VORN_OP_POOL_MAX, 3, 3, 2, 2, 1, 1);
}

// range(0): 0 the stand-in GPU, 1 the CPU backend (one thread, then all).
void run(benchmark::State & state, const node_builder & make, double work_per_run, const char * unit) {
    setup & s = setup::get();
    const bool on_cpu = state.range(0) != 0;
    vorn_backend_t backend = on_cpu ? s.cpu : s.gpu;
    if (on_cpu) vorn_backend_cpu_set_n_threads(s.cpu, static_cast<int>(state.range(1)));
    graph_on g;
    build(g, backend, make);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_backend_graph_compute(backend, g.graph));
    state.counters[unit] = benchmark::Counter(work_per_run * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Conv2d3x3(benchmark::State & state) {
    // multiply-adds: every output, every input channel, 9 taps
    run(state, conv_node, 64.0 * 64 * 16 * 16 * 9, "MAC/s");
}

void BM_MaxPool2d3x3(benchmark::State & state) {
    // window samples read
    run(state, pool_node, 64.0 * 64 * 16 * 9, "samples/s");
}

BENCHMARK(BM_Conv2d3x3)->ArgNames({"cpu", "threads"})->Args({0, 1})->Args({1, 1})->Args({1, 4})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxPool2d3x3)->ArgNames({"cpu", "threads"})->Args({0, 1})->Args({1, 1})->Args({1, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
