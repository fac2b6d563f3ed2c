// Thread-pool costs: one barrier round trip at 2, 4 and 8 threads, and the
// per-node overhead of a 1,000-node graph whose nodes compute nothing.

#include "vorn-cpu.h"
#include "vorn-cpu/threadpool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Threads pass the pool's barrier back to back; time per barrier.
void BM_barrier(benchmark::State & state) {
    const int n = (int) state.range(0);
    vorn_threadpool_params p = vorn_threadpool_params_default(1);
    vorn_threadpool * tp = vorn_threadpool_new(&p);
    tp->graph_counter.store((uint32_t) n, std::memory_order_relaxed);

    constexpr int rounds = 1000;
    // Each iteration is announced by a new epoch; helpers run their rounds once per epoch.
    std::atomic<int> epoch{0};
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> helpers;
    for (int i = 1; i < n; i++) {
        helpers.emplace_back([&] {
            int seen = 0;
            while (true) {
                int e;
                while ((e = epoch.load()) == seen && !stop.load()) std::this_thread::yield();
                if (stop.load()) break;
                seen = e;
                for (int r = 0; r < rounds; r++) vorn_barrier(tp);
                done.fetch_add(1);
            }
        });
    }
    double seconds = 0;
    for (auto _ : state) {
        done = 0;
        const auto t0 = std::chrono::steady_clock::now();
        epoch.fetch_add(1);
        for (int r = 0; r < rounds; r++) vorn_barrier(tp);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        while (done.load() != n - 1) std::this_thread::yield();
    }
    stop = true;
    for (auto & t : helpers) t.join();
    state.counters["ns/barrier"] = seconds / (state.iterations() * (double) rounds) * 1e9;
    vorn_threadpool_free(tp);
}

// 1,000 additions of one element: the work is nil, so the time per node is
// the node loop's own cost (dispatch, abort poll, barrier).
void BM_node_overhead(benchmark::State & state) {
    const int n = (int) state.range(0);
    vorn_init_params ip = {16 * 1024 * 1024, nullptr, false};
    vorn_context * ctx = vorn_init(ip);
    vorn_tensor * x = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 1);
    *(float *) x->data = 1.0f;
    vorn_tensor * cur = x;
    vorn_cgraph * g = vorn_new_graph_custom(ctx, 2048, false);
    for (int i = 0; i < 1000; i++) {
        cur = vorn_add(ctx, cur, x);
    }
    vorn_build_forward_expand(g, cur);

    vorn_threadpool_params p = vorn_threadpool_params_default(n);
    vorn_threadpool * tp = vorn_threadpool_new(&p);
    vorn_cplan plan = vorn_graph_plan(g, n, tp);
    vorn_graph_compute(g, &plan);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        vorn_graph_compute(g, &plan);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["ns/node"] = seconds / (state.iterations() * 1000.0) * 1e9;
    vorn_threadpool_free(tp);
    vorn_free(ctx);
}

} // namespace

BENCHMARK(BM_barrier)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_node_overhead)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(20);

BENCHMARK_MAIN();
