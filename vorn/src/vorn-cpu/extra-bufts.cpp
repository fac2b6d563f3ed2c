// The CPU device's extra buffer types and the two hooks through which the
// planner and the node loop let them claim the nodes whose weights they hold.

#include "backend-impl.h"
#include "cpu-impl.h"
#include "repack/repack.h"

#include <vector>

vorn::cpu::tensor_traits::~tensor_traits() {}
vorn::cpu::extra_buffer_type::~extra_buffer_type() {}

// Built once: the repacked-weight type is the CPU device's one extra type.
std::vector<struct vorn_backend_buffer_type *> & vorn_backend_cpu_get_extra_buffer_types() {
    static std::vector<struct vorn_backend_buffer_type *> bufts = [] {
        std::vector<struct vorn_backend_buffer_type *> list;
        list.push_back(vorn_backend_cpu_repack_buffer_type());
        return list;
    }();
    return bufts;
}

template <typename F>
static bool vorn_cpu_extra_walk(const struct vorn_tensor * op, F && fn) {
    for (auto * buft : vorn_backend_cpu_get_extra_buffer_types()) {
        if (buft == nullptr || buft->context == nullptr) {
            continue;
        }
        auto * extra = (vorn::cpu::extra_buffer_type *) buft->context;
        vorn::cpu::tensor_traits * traits = extra->get_tensor_traits(op);
        if (traits != nullptr && fn(traits)) {
            return true;
        }
    }
    return false;
}

bool vorn_cpu_extra_compute_forward(struct vorn_compute_params * params, struct vorn_tensor * op) {
    return vorn_cpu_extra_walk(op, [&](vorn::cpu::tensor_traits * t) { return t->compute_forward(params, op); });
}

bool vorn_cpu_extra_claims(const struct vorn_tensor * op) {
    return vorn_cpu_extra_walk(op, [](vorn::cpu::tensor_traits *) { return true; });
}

bool vorn_cpu_extra_work_size(int n_threads, const struct vorn_tensor * op, size_t * size) {
    return vorn_cpu_extra_walk(op, [&](vorn::cpu::tensor_traits * t) { return t->work_size(n_threads, op, *size); });
}
