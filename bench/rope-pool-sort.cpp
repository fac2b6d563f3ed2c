// Rotary embedding, pooling and sorting throughput at realistic shapes, each
// beside a memcpy of the bytes it must read and write, from the same run.

#include "graph-run.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Rotary: 32 heads of 128 (a 4096-wide model) at 512 positions.
constexpr int64_t HEAD = 128, HEADS = 32, POSITIONS = 512;
// Pooling: 64 planes of 256 x 256, 2 x 2 windows with stride 2.
constexpr int64_t PLANE = 256, PLANES = 64;
// Sorting: 1024 rows of 1024.
constexpr int64_t SORT_N = 1024, SORT_ROWS = 1024, TOP_K = 32;

// Chooses which node build() makes. The kinds come in pairs with the same input shape: two rotary
// layouts, two pooling operations and two sorts.
enum class kind { rope_norm, rope_neox, pool_max, pool_avg, argsort, top_k };

// Fills a float tensor that already has its memory. Values depend only on the index, so runs see
// the same input, from -2.0 to 1.996: index 1 gives 919 / 250 - 2 = 1.676. The index must stay
// 64-bit, since the rotary tensor's 2,097,152 elements times 7919 pass 32 bits. The pattern
// repeats after 1000 elements, so each 1024-long sort row contains ties.
void fill_values(vorn_tensor * x) {
    float * p = (float *) x->data;
    for (int64_t i = 0; i < vorn_nelements(x); i++) {
        p[i] = (float) ((i * 7919) % 1000) / 250.0f - 2.0f;
    }
}

// The node and the bytes it reads and writes.
vorn_tensor * build(vorn_context * ctx, kind k, size_t & bytes) {
    switch (k) {
        case kind::rope_norm:
        case kind::rope_neox: {
            vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, HEAD, HEADS, POSITIONS);
            fill_values(x);
            vorn_tensor * pos = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, POSITIONS);
            for (int64_t i = 0; i < POSITIONS; i++) {
                ((int32_t *) pos->data)[i] = (int32_t) i;
            }
            // The result has the input's shape, so the bytes read and written are twice x: 2 x 8
            // MiB = 16 MiB, the figure BM_rope_memcpy copies.
            bytes = 2 * vorn_nbytes(x);
            return vorn_rope(ctx, x, pos, (int) HEAD, k == kind::rope_norm ? VORN_ROPE_TYPE_NORM : VORN_ROPE_TYPE_NEOX);
        }
        case kind::pool_max:
        case kind::pool_avg: {
            vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, PLANE, PLANE, PLANES);
            fill_values(x);
            vorn_tensor * out = vorn_pool_2d(ctx, x, k == kind::pool_max ? VORN_OP_POOL_MAX : VORN_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
            // The windows halve both sides, 256 to 128, so the output is a quarter of the input
            // and the sum is 5/4 of it.
            bytes = vorn_nbytes(x) + vorn_nbytes(out);
            return out;
        }
        case kind::argsort:
        case kind::top_k: {
            vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, SORT_N, SORT_ROWS);
            fill_values(x);
            vorn_tensor * out = k == kind::argsort ? vorn_argsort(ctx, x, VORN_SORT_ORDER_DESC) : vorn_top_k(ctx, x, (int) TOP_K);
            bytes = vorn_nbytes(x) + vorn_nbytes(out);
            return out;
        }
    }
    // Each enumerator returns inside the switch; only a value outside the enum gets here.
    return nullptr;
}

// The 256 MiB context must hold tensor data as well as the node, because build() writes the inputs
// directly. build() also sets bytes, so it has to run before time() reads it. The benchmark
// argument is the thread count.
void kernel(benchmark::State & state, kind k) {
    graph_run run(256u << 20);
    size_t bytes = 0;
    run.ready(build(run.ctx, k, bytes), (int) state.range(0));
    run.time(state, bytes);
}


void BM_rope_norm(benchmark::State & s)   { kernel(s, kind::rope_norm); }
void BM_rope_neox(benchmark::State & s)   { kernel(s, kind::rope_neox); }
void BM_rope_memcpy(benchmark::State & s) { memcpy_bound(s, 2 * sizeof(float) * HEAD * HEADS * POSITIONS); }
void BM_pool_2d_max(benchmark::State & s) { kernel(s, kind::pool_max); }
void BM_pool_2d_avg(benchmark::State & s) { kernel(s, kind::pool_avg); }
// Multiplying before dividing keeps the integer result exact: 16,777,216 x 5 / 4 = 20,971,520
// bytes. A leading 5 / 4 would round to 1.
void BM_pool_memcpy(benchmark::State & s) { memcpy_bound(s, sizeof(float) * PLANE * PLANE * PLANES * 5 / 4); }
void BM_argsort(benchmark::State & s)     { kernel(s, kind::argsort); }
void BM_top_k(benchmark::State & s)       { kernel(s, kind::top_k); }
void BM_sort_memcpy(benchmark::State & s) { memcpy_bound(s, 2 * sizeof(float) * SORT_N * SORT_ROWS); }

} // namespace

// Wall time is what counts with 4 threads: the library's default, the main thread's CPU time,
// would leave out work done on helper threads.
BENCHMARK(BM_rope_norm)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rope_neox)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rope_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
// Pooling runs on one thread whatever the count.
BENCHMARK(BM_pool_2d_max)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pool_2d_avg)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pool_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_argsort)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_top_k)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sort_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
