#pragma once

// Small backends for scheduler tests, built only on the framework's interface
// records: a device with a chosen type, memory (plain host memory or memory of
// its own), operator support, offload wish and optional events, asynchronous
// copies and node reordering; its backends compute a few F32 operators with a
// plain interpreter and record every call, so tests can see which nodes ran
// where and in which pieces, and make a chosen computation fail.

#include "backend-impl.h"
#include "fake-backend.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct test_device_options {
    std::string name = "TEST";
    enum vorn_backend_dev_type type = VORN_BACKEND_DEVICE_TYPE_CPU;
    bool host_memory = true;                 // default buffer type: the host one, else memory of its own
    bool reads_host = false;                 // memory of its own, but host buffers are readable too
    std::set<vorn_op> ops;                   // empty: every operator the interpreter knows; layouts always
    std::function<bool(const vorn_tensor *)> supports;   // further filter, when set
    std::function<bool(const vorn_tensor *)> offload;    // offload_op, when set
    bool events = false;                     // fill the event slots
    bool async_copy = false;                 // fill cpy_tensor_async (accepts everything)
    bool reverse_splits = false;             // graph_optimize swaps an independent first pair of nodes
    vorn_backend_t compute_with = nullptr;   // compute (and judge support) with this backend's kernels
    bool async_set = false;                  // fill set_tensor_async, recording "set:<name>:<offset>:<size>"
    std::set<vorn_op> claims;                // supported without the interpreter: for placement tests, never computed
};

// The devices the scheduler tests combine: one with memory of its own (a GPU
// by default), an accelerator with or without memory of its own, a CPU.
test_device_options test_gpu(std::set<vorn_op> ops, std::string name = "GPU");
test_device_options test_accel(std::set<vorn_op> ops, bool host_memory, std::string name = "ACC");
test_device_options test_cpu();

struct test_backend;

struct test_device {
    vorn_backend_device dev;
    test_device_options opts;
    std::unique_ptr<fake_buffer_type> own_memory;
    int events_made = 0;

    explicit test_device(test_device_options opts);
    vorn_backend_dev_t get() { return &dev; }
    vorn_backend_buffer_type_t buft();
};

struct test_backend {
    vorn_backend backend;
    test_device * device;
    std::vector<std::string> calls;               // "compute:<first>..<last>", "sync", "record", "wait", "copy:<dst>"
    std::vector<std::vector<std::string>> graphs;  // node names of every graph_compute call
    int fail_at = -1;                             // graph_compute call (from 0) that fails
    enum vorn_status fail_status = VORN_STATUS_FAILED;

    explicit test_backend(test_device * device);
    vorn_backend_t get() { return &backend; }
    static test_backend * of(vorn_backend_t b) { return (test_backend *) b->context; }
};

// Computes one node on host-addressable data with the interpreter. Known:
// ADD, SUB, MUL, DIV (broadcast by index modulo), SQR, SQRT, SCALE, CPY, CONT,
// DUP, MUL_MAT (F32 or F16 weights), MUL_MAT_ID; views and NONE do nothing.
void test_compute_node(vorn_tensor * node);
bool test_interpreter_knows(const vorn_tensor * node);

// Fills an F32 or F16 tensor with small values from a seed, through the
// tensor transfer of its buffer.
void test_fill(vorn_tensor * t, unsigned seed);
std::vector<float> test_read_f32(const vorn_tensor * t);
