// The GPU backend's graph side on the stand-in: encoding cost per node and
// per graph for a 1,000-node element-wise graph beside the CPU backend's
// cost per node for the same graph, and the share of barriers the hazard
// tracker (and the graph optimiser) leave out on the speech encoder's
// element-wise pattern. Encoding is host work, so these are real figures
// for the host; the GPU's own run time is not measured here.

#include "gpu-bench.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <vector>

gpu_bench_config gpu_bench_settings() { return {}; }

namespace {

// n nodes of additions, products, scales and activations over [64, 4] rows.
void elementwise_graph(graph_on & g, vorn_backend_t backend, int n) {
    g.ctx = vorn_init({64 << 20, nullptr, true});
    vorn_tensor * a = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, 64, 4);
    vorn_tensor * b = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, 64, 4);
    vorn_tensor * r = a;
    for (int i = 0; i < n; ++i) {
        switch (i % 4) {
            case 0: r = vorn_mul(g.ctx, r, b); break;
            case 1: r = vorn_scale(g.ctx, r, 0.5f); break;
            case 2: r = vorn_sub(g.ctx, r, b); break;
            default: r = vorn_relu(g.ctx, r); break;
        }
    }
    g.graph = vorn_new_graph_custom(g.ctx, 4096, false);
    vorn_build_forward_expand(g.graph, r);
    g.buf = vorn_backend_alloc_ctx_tensors(g.ctx, backend);
    vorn_backend_buffer_clear(g.buf, 0);
}

void BM_GpuEncode1000Nodes(benchmark::State & state) {
    setup & s = setup::get();
    graph_on g;
    elementwise_graph(g, s.gpu, 1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorn_backend_graph_compute_async(s.gpu, g.graph));
        state.PauseTiming();
        vorn_backend_synchronize(s.gpu);
        state.ResumeTiming();
    }
    // seconds per node
    state.counters["per_node"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The bound beside it: the CPU backend computing the same graph, whose
// nodes are too small for the work to matter.
void BM_CpuCompute1000Nodes(benchmark::State & state) {
    setup & s = setup::get();
    graph_on g;
    elementwise_graph(g, s.cpu, 1000);
    vorn_backend_cpu_set_n_threads(s.cpu, 1);
    for (auto _ : state) benchmark::DoNotOptimize(vorn_backend_graph_compute(s.cpu, g.graph));
    // seconds per node
    state.counters["per_node"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The element-wise part of the speech encoder's layer: norm with gain and
// bias, bias additions, GELU, scaled residuals, over [384, 16] activations;
// the products between them run elsewhere, so their outputs are inputs here.
void BM_EncoderPatternBarriers(benchmark::State & state) {
    setup & s = setup::get();
    const bool optimize = state.range(0) != 0;
    graph_on g;
    g.ctx = vorn_init({64 << 20, nullptr, true});
    const int64_t d = 384, n = 16;
    vorn_tensor * x = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, d, n);
    vorn_tensor * gain = vorn_new_tensor_1d(g.ctx, VORN_TYPE_F32, d);
    vorn_tensor * bias = vorn_new_tensor_1d(g.ctx, VORN_TYPE_F32, d);
    g.graph = vorn_new_graph_custom(g.ctx, 4096, false);
    for (int layer = 0; layer < 4; ++layer) {
        vorn_tensor * q = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, d, n);   // projections: inputs here
        vorn_tensor * k = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, d, n);
        vorn_tensor * v = vorn_new_tensor_2d(g.ctx, VORN_TYPE_F32, d, n);
        vorn_tensor * h = vorn_add(g.ctx, vorn_mul(g.ctx, vorn_rms_norm(g.ctx, x, 1e-5f), gain), bias);
        vorn_tensor * qb = vorn_scale(g.ctx, vorn_add(g.ctx, q, bias), 0.125f);
        vorn_tensor * kb = vorn_scale(g.ctx, k, 0.125f);
        vorn_tensor * vb = vorn_add(g.ctx, v, bias);
        vorn_tensor * att = vorn_add(g.ctx, vorn_mul(g.ctx, qb, kb), vb);
        x = vorn_add(g.ctx, x, vorn_add(g.ctx, att, h));
        vorn_tensor * f = vorn_gelu(g.ctx, vorn_add(g.ctx, vorn_mul(g.ctx, vorn_rms_norm(g.ctx, x, 1e-5f), gain), bias));
        x = vorn_add(g.ctx, x, vorn_add(g.ctx, f, bias));
    }
    vorn_build_forward_expand(g.graph, x);
    g.buf = vorn_backend_alloc_ctx_tensors(g.ctx, s.gpu);
    vorn_backend_buffer_clear(g.buf, 0);
    vorn_metal_context_t ctx = vorn_backend_metal_context(s.gpu);
    if (optimize) vorn_graph_optimize(g.graph);
    for (auto _ : state) {
        vorn_backend_graph_compute(s.gpu, g.graph);
    }
    state.counters["nodes"] = g.graph->n_nodes;
    state.counters["dispatches"] = static_cast<double>(ctx->n_dispatches);
    state.counters["barriers"] = static_cast<double>(ctx->n_barriers);
    // a serial encoder would need one barrier before each dispatch but the first
    state.counters["barriers_removed"] = ctx->n_dispatches > 1 ? 1.0 - static_cast<double>(ctx->n_barriers) / (ctx->n_dispatches - 1) : 0.0;
}

BENCHMARK(BM_GpuEncode1000Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CpuCompute1000Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPatternBarriers)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
