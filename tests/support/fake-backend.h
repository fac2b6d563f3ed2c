#pragma once

// A stand-in for device memory in tests: a buffer type whose buffers are heap
// blocks that do not claim to be host memory, with a count of every slot call,
// switches for the optional slots, and injected failures. Also a backend record
// with counted synchronisation and a chosen graph status.

#include "backend-impl.h"

#include <cstdlib>
#include <string>
#include <vector>

struct fake_options {
    size_t alignment   = 32;
    size_t max_size    = 0;      // 0: the slot is left empty (no limit)
    bool   host        = false;  // is_host slot answers this
    bool   fill_2d     = false;  // fill set_tensor_2d / get_tensor_2d
    bool   fill_cpy    = false;  // fill cpy_tensor (copies when the source is a fake buffer too)
    bool   fill_memset = true;
    int    fail_alloc_at = -1;   // the n-th alloc_buffer call (from 0) returns NULL
    int    fail_init_at  = -1;   // the n-th init_tensor call (from 0) fails
};

struct fake_counts {
    int alloc = 0, free = 0, init = 0, set = 0, get = 0, set_2d = 0, get_2d = 0, memset = 0, cpy = 0, clear = 0;
};

struct fake_buffer_type {
    vorn_backend_buffer_type buft;
    fake_options opts;
    fake_counts counts;
    std::string name;
    std::vector<size_t> alloc_sizes;  // sizes asked of alloc_buffer, in order

    explicit fake_buffer_type(std::string name_, fake_options opts_ = {});
    vorn_backend_buffer_type_t get() { return &buft; }

    static fake_buffer_type * of(vorn_backend_buffer_type_t buft) { return (fake_buffer_type *) buft->context; }
};

// A backend on no device: counted synchronisation, a chosen graph status and
// optional asynchronous slots that record the order of calls.
struct fake_backend {
    vorn_backend backend;
    int synchronize_calls = 0;
    int graph_compute_calls = 0;
    enum vorn_status status = VORN_STATUS_SUCCESS;
    std::vector<std::string> calls;

    explicit fake_backend(bool async_slots = false);
    vorn_backend_t get() { return &backend; }
};
