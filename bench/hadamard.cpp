// The Walsh-Hadamard transform behind the product hint, in GB/s of rows read
// and written, beside a memcpy of the same bytes from the same run. The
// transform makes log2(n) passes over each row while it is in cache, so the
// copy is the bound it is measured against.

#include "graph-run.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int64_t ROWS = 4096;

void fwht(benchmark::State & state) {
    const int64_t n = state.range(0);
    graph_run run(2 * (size_t) (n * n + 2 * n * ROWS) * sizeof(float) + (16u << 20));
    vorn_tensor * h = vorn_new_tensor_2d(run.ctx, VORN_TYPE_F32, n, n);  // never read by the transform
    vorn_tensor * x = vorn_new_tensor_2d(run.ctx, VORN_TYPE_F32, n, ROWS);
    float * p = (float *) x->data;
    for (int64_t i = 0; i < n * ROWS; i++) {
        p[i] = (float) ((i * 7919) % 1000) / 250.0f - 2.0f;
    }
    vorn_tensor * out = vorn_mul_mat(run.ctx, h, x);
    vorn_mul_mat_set_hint(out, VORN_MUL_MAT_HINT_FWHT);
    run.ready(out, (int) state.range(1));
    run.time(state, 2 * sizeof(float) * (size_t) (n * ROWS));
}

// The same bytes moved by memcpy.
void copy(benchmark::State & state) {
    memcpy_bound(state, 2 * sizeof(float) * (size_t) (state.range(0) * ROWS));
}

} // namespace

BENCHMARK(fwht)->Args({128, 1})->Args({1024, 1})->Args({1024, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(copy)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
