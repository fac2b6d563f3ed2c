#pragma once

// A meta device over n test CPU devices whose callback answers from a table
// of states by tensor name (MIRRORED for names not in it), weights placed
// from a context, and compute nodes placed one after the other in a meta
// buffer flagged for computation.

#include "meta-devices.h"
#include "test-context.h"
#include "vorn-alloc.h"
#include "vorn-cpu.h"
#include "vorn-ops.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

constexpr auto A0   = VORN_BACKEND_SPLIT_AXIS_0;
constexpr auto A1   = VORN_BACKEND_SPLIT_AXIS_1;
constexpr auto A2   = VORN_BACKEND_SPLIT_AXIS_2;
constexpr auto MIR  = VORN_BACKEND_SPLIT_AXIS_MIRRORED;
constexpr auto PART = VORN_BACKEND_SPLIT_AXIS_PARTIAL;

struct backend_deleter {
    void operator()(vorn_backend_t b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

struct state_table {
    std::map<std::string, vorn_backend_meta_split_state> states;
    int calls = 0;
};

inline vorn_backend_meta_split_state state_table_callback(const vorn_tensor * t, void * ud) {
    auto * table = (state_table *) ud;
    table->calls++;
    auto it = table->states.find(t->name);
    return it != table->states.end() ? it->second : meta_state(VORN_BACKEND_SPLIT_AXIS_MIRRORED);
}

struct meta_env {
    size_t n;
    std::unique_ptr<state_table> table = std::make_unique<state_table>();
    vorn_backend_dev_t dev = nullptr;
    context_ptr wctx = make_context(256 * vorn_tensor_overhead(), true);
    context_ptr gctx = make_context(1024 * vorn_tensor_overhead() + vorn_graph_overhead(), true);
    vorn_backend_buffer_t wbuf = nullptr;
    vorn_backend_buffer_t cbuf = nullptr;
    size_t offset = 0;
    vorn_gallocr_t galloc = nullptr;

    explicit meta_env(size_t n_devices, size_t compute_size = 1 << 20) : n(n_devices) {
        auto devs = meta_test_devices::get().devs(n);
        dev = vorn_backend_meta_device(devs.data(), n, state_table_callback, table.get());
        cbuf = vorn_backend_buft_alloc_buffer(buft(), compute_size);
        vorn_backend_buffer_set_usage(cbuf, VORN_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    ~meta_env() {
        vorn_gallocr_free(galloc);
        vorn_backend_buffer_free(wbuf);
        vorn_backend_buffer_free(cbuf);
    }
    vorn_backend_buffer_type_t buft() const { return vorn_backend_dev_buffer_type(dev); }

    // A weight with its state; call place_leaves once all are made.
    vorn_tensor * leaf(const std::string & name, vorn_type type, std::vector<int64_t> ne, vorn_backend_meta_split_state st) {
        vorn_tensor * t = vorn_new_tensor(wctx.get(), type, (int) ne.size(), ne.data());
        vorn_set_name(t, name.c_str());
        table->states[name] = st;
        return t;
    }
    void place_leaves() {
        wbuf = vorn_backend_alloc_ctx_tensors_from_buft(wctx.get(), buft());
        vorn_backend_buffer_set_usage(wbuf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // A compute node (or view) placed after the previous one.
    vorn_tensor * place(vorn_tensor * t) {
        if (t->view_src != nullptr) {
            vorn_backend_view_init(t);
            return t;
        }
        const size_t align = vorn_backend_buffer_get_alignment(cbuf);
        vorn_backend_tensor_alloc(cbuf, t, (char *) vorn_backend_buffer_get_base(cbuf) + offset);
        offset += (vorn_backend_buffer_get_alloc_size(cbuf, t) + align - 1) / align * align;
        return t;
    }
    // A graph of the outputs (in that order), placed by a graph allocator in a meta compute buffer.
    vorn_cgraph * graph_of(std::vector<vorn_tensor *> outs) {
        vorn_cgraph * g = vorn_new_graph(gctx.get());
        for (vorn_tensor * t : outs) {
            vorn_build_forward_expand(g, t);
        }
        vorn_set_output(outs.back());
        if (galloc == nullptr) {
            galloc = vorn_gallocr_new(buft());
        }
        if (!vorn_gallocr_alloc_graph(galloc, g)) {
            return nullptr;
        }
        return g;
    }
    std::vector<int64_t> shares(const vorn_backend_meta_split_state & s) const {
        std::vector<int64_t> v;
        for (size_t j = 0; j < n; j++) {
            int64_t sum = 0;
            for (uint32_t seg = 0; seg < s.n_segments; seg++) {
                sum += (int64_t) s.nr[seg] * s.ne[seg * n + j];
            }
            v.push_back(sum);
        }
        return v;
    }
};
