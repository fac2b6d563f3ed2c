#pragma once

// A graph kept ready for timing: its own context, a plan for a thread count
// and the plan's scratch buffer, computed once before any timing so that the
// first touch of the result pages stays out of the figures.

#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <cstdint>
#include <vector>

struct graph_run {
    vorn_context * ctx;
    vorn_cgraph * graph = nullptr;
    vorn_cplan plan = {};
    std::vector<uint8_t> work;

    explicit graph_run(size_t mem) {
        vorn_init_params ip = {mem, nullptr, false};
        ctx = vorn_init(ip);
    }
    ~graph_run() { vorn_free(ctx); }

    void ready(vorn_tensor * out, int n_threads) {
        graph = vorn_new_graph(ctx);
        vorn_build_forward_expand(graph, out);
        plan = vorn_graph_plan(graph, n_threads, nullptr);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        compute();
    }

    void compute() { vorn_graph_compute(graph, &plan); }
};
