// Softmax, layer normalisation and RMS normalisation throughput at the
// encoder's shapes, beside a memcpy of the same bytes from the same run; one
// thread (argument 0) and every CPU this process may run on (argument 1).

#include "graph-run.h"
#include "usable-cpus.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int64_t N_CTX = 1500, N_HEAD = 6, N_STATE = 384;

enum class row_op { softmax, layer_norm, rms_norm };

// Softmax over the encoder's attention scores, or a normalisation of its
// activations; returns the node and the bytes it reads and writes.
vorn_tensor * build(vorn_context * ctx, row_op op, size_t & bytes) {
    const bool softmax = op == row_op::softmax;
    vorn_tensor * x = softmax ? vorn_new_tensor_3d(ctx, VORN_TYPE_F32, N_CTX, N_CTX, N_HEAD)
                              : vorn_new_tensor_2d(ctx, VORN_TYPE_F32, N_STATE, N_CTX);
    float * p = (float *) x->data;
    for (int64_t i = 0; i < vorn_nelements(x); i++) {
        p[i] = (float) ((i * 7919) % 1000) / 250.0f - 2.0f;
    }
    bytes = 2 * vorn_nbytes(x);
    if (softmax) {
        return vorn_soft_max_ext(ctx, x, nullptr, 0.125f, 0.0f);
    }
    return op == row_op::layer_norm ? vorn_norm(ctx, x, 1e-5f) : vorn_rms_norm(ctx, x, 1e-5f);
}

void kernel(benchmark::State & state, row_op op) {
    graph_run run(256u << 20);
    size_t bytes = 0;
    const int n_threads = state.range(0) != 0 ? bench::usable_cpus() : 1;
    state.counters["threads"] = n_threads;
    run.ready(build(run.ctx, op, bytes), n_threads);
    run.time(state, bytes);
}

void BM_softmax(benchmark::State & s)          { kernel(s, row_op::softmax); }
void BM_softmax_memcpy(benchmark::State & s)   { memcpy_bound(s, 2 * sizeof(float) * N_CTX * N_CTX * N_HEAD); }
void BM_layer_norm(benchmark::State & s)       { kernel(s, row_op::layer_norm); }
void BM_rms_norm(benchmark::State & s)         { kernel(s, row_op::rms_norm); }
void BM_layer_norm_memcpy(benchmark::State & s) { memcpy_bound(s, 2 * sizeof(float) * N_STATE * N_CTX); }

} // namespace

// The bound runs between the two thread counts, so that each figure has one
// from the same moment of the run.
BENCHMARK(BM_softmax)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_softmax_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_softmax)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_layer_norm)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_rms_norm)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_layer_norm_memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_layer_norm)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_rms_norm)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
