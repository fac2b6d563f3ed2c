#pragma once

// Shared by the GPU backend's tests: the stand-in GPU switched on and
// described for one test, environment variables set for one test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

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
