// Softmax and layer normalisation throughput at the encoder's shapes, beside
// a memcpy of the same bytes from the same run.

#include "graph-run.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int64_t N_CTX = 1500, N_HEAD = 6, N_STATE = 384;

// Softmax over the encoder's attention scores, or layer normalisation of
// its activations; returns the node and the bytes it reads and writes.
vorn_tensor * build(vorn_context * ctx, bool softmax, size_t & bytes) {
    vorn_tensor * x = softmax ? vorn_new_tensor_3d(ctx, VORN_TYPE_F32, N_CTX, N_CTX, N_HEAD)
                              : vorn_new_tensor_2d(ctx, VORN_TYPE_F32, N_STATE, N_CTX);
    float * p = (float *) x->data;
    for (int64_t i = 0; i < vorn_nelements(x); i++) {
        p[i] = (float) ((i * 7919) % 1000) / 250.0f - 2.0f;
    }
    bytes = 2 * vorn_nbytes(x);
    return softmax ? vorn_soft_max_ext(ctx, x, nullptr, 0.125f, 0.0f) : vorn_norm(ctx, x, 1e-5f);
}

void kernel(benchmark::State & state, bool softmax) {
    graph_run run(256u << 20);
    size_t bytes = 0;
    run.ready(build(run.ctx, softmax, bytes), (int) state.range(0));
    run.time(state, bytes);
}


void BM_softmax(benchmark::State & s)          { kernel(s, true); }
void BM_softmax_memcpy(benchmark::State & s)   { memcpy_bound(s, 2 * sizeof(float) * N_CTX * N_CTX * N_HEAD); }
void BM_layer_norm(benchmark::State & s)       { kernel(s, false); }
void BM_layer_norm_memcpy(benchmark::State & s) { memcpy_bound(s, 2 * sizeof(float) * N_STATE * N_CTX); }

} // namespace

BENCHMARK(BM_softmax)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_softmax_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_layer_norm)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_layer_norm_memcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
