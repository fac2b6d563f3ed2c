#pragma once

// Simple devices for tests of the multi-device backend: up to 16 CPU devices
// named CPU0, CPU1, ... in a registry of their own, each backend a CPU
// backend whose graph computations are recorded. The registry can offer a
// collective all-reduce extension that sums F32 tensors over the devices.

#include "backend-impl.h"

#include <string>
#include <vector>

struct meta_test_devices {
    // The registry and its state (process-wide).
    static meta_test_devices & get();

    vorn_backend_dev_t dev(size_t i);
    std::vector<vorn_backend_dev_t> devs(size_t n);

    bool comm_offered = false;     // "vorn_backend_comm_init" answered (and gives a context)
    bool comm_result  = true;      // what the all-reduce returns; false: it does nothing
    bool comm_free_offered = true; // "vorn_backend_comm_free" answered
    bool comm_allreduce_offered = true;  // "vorn_backend_comm_allreduce_tensor" answered
    int comm_inits = 0, comm_frees = 0, allreduce_calls = 0;
    int fail_init_at = -1;         // the n-th backend start (from 0) fails

    // Every graph computed by a backend of these devices: device index and node count.
    struct launch { int device; int n_nodes; vorn_op first_op; };
    std::vector<launch> launches;
    int backends_started = 0;

    void reset_counts();
};

// Builds a split state along axis with one segment: ne[j] = shares[j], nr[0] = nr0.
struct vorn_backend_meta_split_state meta_state(enum vorn_backend_split_axis axis, std::vector<int64_t> shares = {}, uint32_t nr0 = 1);
