#pragma once

// Shared by the GPU backend's tests: the stand-in GPU switched on and
// described for one test, a GPU and a CPU backend on it, the stand-in's
// execution order set for one scope, environment variables set for one test.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "vorn-cpu.h"
#include "vorn-metal.h"
#include "vorn-metal/metal-impl.h"
#include "death-style.h"

inline void metal_death_style() { death_style_reexec_where_possible(); }

namespace metal_test {

// The stand-in device present, with the given description, for one scope.
struct standin {
    explicit standin(const mtl::device_desc & desc = mtl::default_device_desc()) {
        mtl::force_standin(1);
        mtl::set_device_desc(desc);
    }
    ~standin() {
        mtl::set_device_desc(mtl::default_device_desc());
        mtl::force_standin(-1);
    }
};

// The stand-in GPU on, a GPU backend and a CPU backend to compare it with.
struct backends {
    standin on;
    vorn_backend_t gpu = nullptr;
    vorn_backend_t cpu = nullptr;
    explicit backends(const mtl::device_desc & desc = mtl::default_device_desc()) : on(desc) {
        gpu = vorn_backend_metal_init();
        cpu = vorn_backend_cpu_init();
    }
    ~backends() {
        vorn_backend_free(gpu);
        vorn_backend_free(cpu);
    }
    vorn_metal_context_t ctx() const { return vorn_backend_metal_context(gpu); }
    backends(const backends &) = delete;
    backends & operator=(const backends &) = delete;
};

// The stand-in's order of lanes, groups and workers, for one scope.
struct exec_mode {
    vorn_gpu::exec_options saved = vorn_gpu::get_exec_options();
    explicit exec_mode(const vorn_gpu::exec_options & o) { vorn_gpu::set_exec_options(o); }
    ~exec_mode() { vorn_gpu::set_exec_options(saved); }
};

// The elements of an F32 or F16 tensor (contiguous, in a host-visible
// buffer) as floats.
inline std::vector<float> read_floats(const vorn_tensor * t) {
    std::vector<float> v(vorn_nelements(t));
    if (t->type == VORN_TYPE_F32) {
        vorn_backend_tensor_get(t, v.data(), 0, vorn_nbytes(t));
    } else {
        std::vector<vorn_fp16_t> h(v.size());
        vorn_backend_tensor_get(t, h.data(), 0, vorn_nbytes(t));
        for (size_t i = 0; i < v.size(); ++i) v[i] = vorn_fp16_to_fp32(h[i]);
    }
    return v;
}

// Writes floats into an F32, F16 or BF16 tensor (contiguous, in a
// host-visible buffer); BF16 keeps the upper half of each float.
inline void write_floats(vorn_tensor * t, const std::vector<float> & v) {
    if (t->type == VORN_TYPE_F32) {
        vorn_backend_tensor_set(t, v.data(), 0, vorn_nbytes(t));
        return;
    }
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (t->type == VORN_TYPE_F16) {
            h[i] = vorn_fp32_to_fp16(v[i]);
        } else {
            uint32_t w;
            memcpy(&w, &v[i], 4);
            h[i] = (uint16_t) (w >> 16);
        }
    }
    vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
}

// Environment variables set (or unset, with a null value) for one scope.
struct env_vars {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset_after;
    env_vars(std::initializer_list<std::pair<const char *, const char *>> vars) {
        for (const auto & v : vars) {
            if (const char * old = getenv(v.first)) {
                saved.emplace_back(v.first, old);
            } else {
                unset_after.emplace_back(v.first);
            }
            if (v.second) {
                setenv(v.first, v.second, 1);
            } else {
                unsetenv(v.first);
            }
        }
    }
    ~env_vars() {
        for (const auto & s : saved) setenv(s.first.c_str(), s.second.c_str(), 1);
        for (const auto & s : unset_after) unsetenv(s.c_str());
    }
};

struct device_deleter {
    void operator()(vorn_metal_device * d) const { vorn_metal_device_free(d); }
};
using device_ptr = std::unique_ptr<vorn_metal_device, device_deleter>;

inline device_ptr make_device(int index = 0) { return device_ptr(vorn_metal_device_init(index)); }

} // namespace metal_test
