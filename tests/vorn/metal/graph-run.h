#pragma once

// Shared by the GPU kernel tests: one graph built in a CPU buffer, computed
// on the stand-in GPU (outputs first filled with NaN bytes, so an unwritten
// result shows) and then on the CPU backend, outputs read back as bytes,
// with the functions of the pipelines the GPU bound.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace metal_graph {

using namespace metal_test;

// A device whose pipelines allow at most n threads per threadgroup: small
// blocks, so that short rows cross many block boundaries.
inline mtl::device_desc limited(int n) {
    mtl::device_desc d = mtl::default_device_desc();
    d.max_threads_per_threadgroup = n;
    return d;
}

using bytes = std::vector<uint8_t>;

// One graph: inputs with their contents, outputs read back as bytes.
struct graph_io {
    std::vector<vorn_tensor *> in;
    std::vector<bytes> data;
    std::vector<vorn_tensor *> out;
    void add(vorn_tensor * t, const void * p, size_t n) {
        in.push_back(t);
        data.emplace_back(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    }
    void add_f32(vorn_tensor * t, const std::vector<float> & v) { add(t, v.data(), v.size() * sizeof(float)); }
};

using builder = std::function<void(vorn_context *, graph_io &)>;

struct results {
    std::vector<bytes> cpu, gpu;
    std::vector<std::string> pipelines;
};

inline bytes read_bytes(const vorn_tensor * t) {
    bytes b(vorn_nbytes(t));
    vorn_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
}

// Builds the graph, fills the outputs with NaN bytes (so an unwritten result
// shows; not those written into an operand), computes it on the GPU, then on
// the CPU (unless with_cpu is false: inputs the CPU kernels stop on).
inline results run(backends & b, const builder & build, bool with_cpu = true) {
    results r;
    vorn_context * ctx = vorn_init({16 << 20, nullptr, true});
    graph_io io;
    build(ctx, io);
    vorn_cgraph * graph = vorn_new_graph_custom(ctx, 256, false);
    for (vorn_tensor * o : io.out) {
        vorn_set_output(o);
        vorn_build_forward_expand(graph, o);
    }
    vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors(ctx, b.cpu);
    for (size_t i = 0; i < io.in.size(); ++i) vorn_backend_tensor_set(io.in[i], io.data[i].data(), 0, io.data[i].size());
    for (vorn_tensor * o : io.out) {
        if (o->view_src) continue;  // results written into their operand
        bytes nan(vorn_nbytes(o), 0xff);
        vorn_backend_tensor_set(o, nan.data(), 0, nan.size());
    }

    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, graph);
    EXPECT_NE(copy.buffer, nullptr);
    vorn_context * gctx = vorn_init({1 << 20, nullptr, true});
    vorn_cgraph * g2 = vorn_new_graph_custom(gctx, 256, false);
    std::vector<vorn_tensor *> outs;
    for (vorn_tensor * o : io.out) {
        for (int i = 0; i < graph->n_nodes; ++i) {
            if (graph->nodes[i] == o) outs.push_back(copy.graph->nodes[i]);
        }
    }
    for (vorn_tensor * o : outs) vorn_build_forward_expand(g2, o);
    vorn_metal_test_record_pipelines(&r.pipelines);
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, g2), VORN_STATUS_SUCCESS);
    vorn_metal_test_record_pipelines(nullptr);
    for (vorn_tensor * o : outs) r.gpu.push_back(read_bytes(o));
    vorn_backend_graph_copy_free(copy);
    vorn_free(gctx);

    if (with_cpu) {
        EXPECT_EQ(vorn_backend_graph_compute(b.cpu, graph), VORN_STATUS_SUCCESS);
        for (vorn_tensor * o : io.out) r.cpu.push_back(read_bytes(o));
    }
    vorn_backend_buffer_free(buf);
    vorn_free(ctx);
    return r;
}

template <typename T> std::vector<T> as(const bytes & b) {
    std::vector<T> v(b.size() / sizeof(T));
    memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

inline std::vector<float> random_f32(size_t n, uint64_t seed, float range = 1.0f) {
    cpu_test::lcg g(seed);
    std::vector<float> v(n);
    for (float & x : v) x = g.next(range);
    return v;
}

} // namespace metal_graph
