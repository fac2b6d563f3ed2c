// The GPU's copy family on the stand-in at the speech model's shapes, beside
// the CPU backend (one thread) on the same graph and memcpy of the bytes
// the step must move: the F32-to-F16 write of a 30-s window's cross keys
// ([384, 1500]), the token-embedding lookup of one decoder step from an F16
// and a Q8_0 table ([384, 51864]), and the front convolution's im2col
// ([3000, 80] samples, kernel 3, into F16). The stand-in runs kernels on the
// host's cores through fibers, so its figures measure the executor, not a GPU.

#include "gpu-bench.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

// the CPU backend on one thread
gpu_bench_config gpu_bench_settings() { return {0, 1}; }

namespace {

using build_fn = std::function<vorn_tensor *(vorn_context *)>;

void make(graph_on & g, vorn_backend_t be, const build_fn & build) {
    g.ctx = vorn_init({16 << 20, nullptr, true});
    vorn_tensor * out = build(g.ctx);
    g.bytes = vorn_nbytes(out) + vorn_nbytes(out->src[0]);
    g.graph = vorn_new_graph_custom(g.ctx, 64, false);
    vorn_build_forward_expand(g.graph, out);
    g.buf = vorn_backend_alloc_ctx_tensors(g.ctx, be);
    vorn_backend_buffer_clear(g.buf, 0);
}

vorn_tensor * cross_keys(vorn_context * ctx) {
    vorn_tensor * k = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 384, 1500);
    return vorn_cpy(ctx, k, vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 384, 1500));
}

vorn_tensor * embedding(vorn_context * ctx, vorn_type t) {
    vorn_tensor * table = vorn_new_tensor_2d(ctx, t, 384, 51864);
    vorn_tensor * row = vorn_get_rows(ctx, table, vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 1));
    return row;
}

vorn_tensor * front_im2col(vorn_context * ctx) {
    vorn_tensor * k = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 3, 80, 384);
    vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 3000, 80);
    return vorn_im2col(ctx, k, x, 1, 0, 1, 0, 1, 0, false, VORN_TYPE_F16);
}

const build_fn k_cases[] = {
    cross_keys,
    [](vorn_context * c) { return embedding(c, VORN_TYPE_F16); },
    [](vorn_context * c) { return embedding(c, VORN_TYPE_Q8_0); },
    front_im2col,
};
const char * k_names[] = {"cpy f32->f16 [384,1500]", "get_rows f16 [384,51864] x1", "get_rows q8_0 [384,51864] x1",
                          "im2col [3000,80] k3 -> f16"};

void run(benchmark::State & state, vorn_backend_t be) {
    graph_on g;
    make(g, be, k_cases[state.range(0)]);
    state.SetLabel(k_names[state.range(0)]);
    vorn_backend_graph_compute(be, g.graph);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_backend_graph_compute(be, g.graph));
    // a lookup moves one row, not the table
    const size_t bytes = state.range(0) == 1 || state.range(0) == 2 ? 2 * vorn_nbytes(vorn_graph_node(g.graph, -1)) : g.bytes;
    state.counters["GB/s"] = benchmark::Counter((double) bytes, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void BM_Gpu(benchmark::State & state) { run(state, setup::get().gpu); }
void BM_Cpu1Thread(benchmark::State & state) { run(state, setup::get().cpu); }

// The bound: memcpy of the bytes the step moves (half read, half written).
void BM_Memcpy(benchmark::State & state) {
    graph_on g;
    make(g, setup::get().cpu, k_cases[state.range(0)]);
    state.SetLabel(k_names[state.range(0)]);
    const size_t bytes = state.range(0) == 1 || state.range(0) == 2 ? 2 * vorn_nbytes(vorn_graph_node(g.graph, -1)) : g.bytes;
    std::vector<char> a(bytes / 2 + 1, 1), b(bytes / 2 + 1);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter((double) bytes, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

BENCHMARK(BM_Gpu)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cpu1Thread)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
