#pragma once

// A graph kept ready for timing: its own context, a plan for a thread count,
// the plan's scratch buffer and one pool for the whole run (a pool made per
// computation would time thread creation, not the kernels), computed once
// before any timing so that the first touch of the result pages stays out of
// the figures.

#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

struct graph_run {
    vorn_context * ctx;
    vorn_cgraph * graph = nullptr;
    vorn_threadpool_t pool = nullptr;
    vorn_cplan plan = {};
    std::vector<uint8_t> work;

    explicit graph_run(size_t mem) {
        vorn_init_params ip = {mem, nullptr, false};
        ctx = vorn_init(ip);
    }
    ~graph_run() {
        vorn_threadpool_free(pool);
        vorn_free(ctx);
    }
    graph_run(const graph_run &) = delete;
    graph_run & operator=(const graph_run &) = delete;

    void ready(vorn_tensor * out, int n_threads) {
        graph = vorn_new_graph(ctx);
        vorn_build_forward_expand(graph, out);
        vorn_threadpool_free(pool);
        vorn_threadpool_params tpp = vorn_threadpool_params_default(n_threads);
        pool = vorn_threadpool_new(&tpp);
        plan = vorn_graph_plan(graph, n_threads, pool);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        compute();
    }

    void compute() { vorn_graph_compute(graph, &plan); }

    // Times the graph; `bytes` is what one computation must move.
    void time(benchmark::State & state, size_t bytes) {
        for (auto _ : state) {
            compute();
        }
        set_rate(state, bytes);
    }

    static void set_rate(benchmark::State & state, size_t bytes) {
        state.counters["GB/s"] = benchmark::Counter((double) bytes, benchmark::Counter::kIsIterationInvariantRate,
                                                    benchmark::Counter::kIs1000);
    }
};

// The bound a row kernel is printed beside: memcpy of the same bytes, half
// read and half written.
inline void memcpy_bound(benchmark::State & state, size_t bytes) {
    std::vector<uint8_t> a(bytes / 2, 1), b(bytes / 2, 0);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
    graph_run::set_rate(state, bytes);
}
