#pragma once

// What every GPU benchmark program sets up: the stand-in device offered and
// its log quiet, one GPU and one CPU backend for the whole run, and a graph
// whose tensors live in one buffer of a backend.

#include "vorn-alloc.h"
#include "vorn-cpu.h"
#include "vorn-metal/metal-impl.h"

#include <cstddef>

// The stand-in executor's workers and the CPU backend's threads for the
// program; 0 keeps the default of each.
struct gpu_bench_config {
    int workers = 0;
    int cpu_threads = 0;
};

// Each program defines this once.
gpu_bench_config gpu_bench_settings();

struct setup {
    vorn_backend_t gpu = nullptr;
    vorn_backend_t cpu = nullptr;
    static setup & get() {
        static setup s(gpu_bench_settings());
        return s;
    }

private:
    explicit setup(const gpu_bench_config & config) {
        mtl::force_standin(1);
        vorn_log_set([](vorn_log_level, const char *, void *) {}, nullptr);
        if (config.workers > 0) {
            vorn_gpu::exec_options o = vorn_gpu::get_exec_options();
            o.workers = config.workers;
            vorn_gpu::set_exec_options(o);
        }
        gpu = vorn_backend_metal_init();
        cpu = vorn_backend_cpu_init();
        if (config.cpu_threads > 0) {
            vorn_backend_cpu_set_n_threads(cpu, config.cpu_threads);
        }
    }
};

struct graph_on {
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    size_t bytes = 0; // read plus written by one computation, where a benchmark counts them
    ~graph_on() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};
