/*
 * Builds what a scheduler test needs, namely devices, backends, filled weights and graph tensors
 * without data, and turns the resulting splits into plain values that can be compared and printed.
 * Backends are added first, since the scheduler takes the list as it stands when it is made.
 * Weights get memory at once, while graph tensors are left for the scheduler to place. The
 * description of the splits is read from the scheduler's own records, so it makes sense once a
 * graph has been split.
 */
#pragma once

// A scheduler over test backends, with weights placed in their memory, a
// metadata-only context for graphs and a description of the splits made.

#include "sched-impl.h"
#include "test-backend.h"
#include "test-context.h"
#include "vorn-alloc.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Holds names instead of pointers, so a test can write the expected splits as literals. The order
// of nodes and inputs counts in the comparison.
struct split_desc {
    std::string backend;
    std::vector<std::string> nodes;   // names of the split's nodes, views included
    std::vector<std::string> inputs;  // names of the tensors copied in

    bool operator==(const split_desc & o) const {
        return backend == o.backend && nodes == o.nodes && inputs == o.inputs;
    }
};

// Lets a failed comparison print the splits readably, as in "GPU [ a b ] inputs [ x ]".
inline std::ostream & operator<<(std::ostream & os, const split_desc & s) {
    os << s.backend << " [";
    for (auto & n : s.nodes) os << " " << n;
    os << " ] inputs [";
    for (auto & n : s.inputs) os << " " << n;
    return os << " ]";
}

// Copies the names out, so the result stays valid after the scheduler moves on to another graph.
inline std::vector<split_desc> splits_of(vorn_backend_sched_t sched) {
    std::vector<split_desc> out;
    for (int i = 0; i < sched->n_splits; i++) {
        const vorn_backend_sched_split & s = sched->splits[i];
        split_desc d;
        d.backend = vorn_backend_name(sched->backends[s.backend_id]);
        for (int j = 0; j < s.graph.n_nodes; j++) d.nodes.push_back(s.graph.nodes[j]->name);
        for (int j = 0; j < s.n_inputs; j++) d.inputs.push_back(s.inputs[j]->name);
        out.push_back(d);
    }
    return out;
}

struct sched_env {
    std::vector<std::unique_ptr<test_device>> devices;
    std::vector<vorn_backend_t> backends;
    std::vector<context_ptr> weight_ctxs;
    std::vector<vorn_backend_buffer_t> weight_buffers;
    // Holds tensor records but no tensor data, because no_alloc is true.
    context_ptr gctx = make_context(32 * 1024 * 1024, true);
    vorn_backend_sched_t sched = nullptr;
    unsigned seed = 1;

    sched_env() = default;
    sched_env(const sched_env &) = delete;
    ~sched_env() {
        // The scheduler goes before the buffers and backends it works with. The devices are
        // members, so they outlive this body, which matters because each test backend points to
        // its device.
        vorn_backend_sched_free(sched);
        for (auto b : weight_buffers) vorn_backend_buffer_free(b);
        for (auto b : backends) vorn_backend_free(b);
    }

    test_backend * add(test_device_options o) {
        // Held by pointer because a device stores its own address in its records. Growing the
        // vector must not move it.
        devices.push_back(std::make_unique<test_device>(std::move(o)));
        backends.push_back(vorn_backend_dev_init(devices.back()->get(), nullptr));
        return test_backend::of(backends.back());
    }
    // Takes ownership: the destructor frees this backend with the others.
    void add(vorn_backend_t backend) { backends.push_back(backend); }

    // One device before a CPU, and the scheduler over the two.
    test_backend * device_and_cpu(test_device_options o, size_t graph_size = 512, bool parallel = false, bool op_offload = false) {
        test_backend * b = add(std::move(o));
        add(test_cpu());
        make(graph_size, parallel, op_offload);
        return b;
    }

    vorn_backend_sched_t make(size_t graph_size = 512, bool parallel = false, bool op_offload = false) {
        // Call this after the last add, as the pointer and count are taken here.
        sched = vorn_backend_sched_new(backends.data(), nullptr, (int) backends.size(), graph_size, parallel, op_offload);
        return sched;
    }

    vorn_context * ctx() { return gctx.get(); }

    // A weight of its own buffer of buft, marked as weights and filled.
    vorn_tensor * weight(vorn_backend_buffer_type_t buft, const char * name, int64_t ne0, int64_t ne1, int64_t ne2 = 1,
                         vorn_type type = VORN_TYPE_F32) {
        // A context per weight, because the allocation below places a whole context. Sharing one
        // would put several weights in the same buffer.
        weight_ctxs.push_back(make_context(64 * 1024, true));
        vorn_tensor * w = vorn_new_tensor_3d(weight_ctxs.back().get(), type, ne0, ne1, ne2);
        vorn_set_name(w, name);
        vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors_from_buft(weight_ctxs.back().get(), buft);
        EXPECT_NE(buf, nullptr);
        vorn_backend_buffer_set_usage(buf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
        weight_buffers.push_back(buf);
        // Needs the memory bound above, and a type of F32 or F16. The seed advances so that
        // weights differ from each other yet repeat from run to run.
        test_fill(w, seed++);
        return w;
    }

    vorn_tensor * input(const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
        vorn_tensor * x = vorn_new_tensor_3d(ctx(), VORN_TYPE_F32, ne0, ne1, ne2);
        vorn_set_name(x, name);
        vorn_set_input(x);
        return x;
    }

    vorn_cgraph * graph(std::initializer_list<vorn_tensor *> outputs) {
        vorn_cgraph * g = vorn_new_graph_custom(ctx(), 512, false);
        for (vorn_tensor * t : outputs) {
            vorn_set_output(t);
            vorn_build_forward_expand(g, t);
        }
        return g;
    }
};

// Returns the tensor, so a node can be named in the middle of an expression.
inline vorn_tensor * named(vorn_tensor * t, const char * name) {
    return vorn_set_name(t, name);
}
