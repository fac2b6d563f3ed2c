// Schedulers of a state: creation and one worst-case reservation, the meta
// buffer each graph is built on, and the one routine every graph runs through.

#include "olvex-impl.h"

namespace {
// Bounds both the scheduler and the meta buffer, so the two limits stay equal when it changes.
constexpr size_t OLVEX_MAX_NODES = 4096;
}

// The context is laid over the meta bytes, so meta must already be sized by olvex_sched_graph_init
// and must not be resized or freed while a graph built here is in use.
vorn_context * olvex_sched_graph_context(olvex_sched & allocr) {
    vorn_init_params params = {
        /*.mem_size   =*/ allocr.meta.size(),
        /*.mem_buffer =*/ allocr.meta.data(),
        /*.no_alloc   =*/ true,
    };
    return vorn_init(params);
}

// Expects an empty allocr, since the scheduler pointer is overwritten. After a false return,
// olvex_sched_free releases whatever was already set up.
bool olvex_sched_graph_init(olvex_sched & allocr, std::vector<vorn_backend_t> backends,
                            std::function<vorn_cgraph *()> && get_graph) {
    auto & sched = allocr.sched;
    auto & meta  = allocr.meta;

    sched = vorn_backend_sched_new(backends.data(), nullptr, (int) backends.size(), OLVEX_MAX_NODES, false, true);
    if (sched == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to create the scheduler\n", __func__);
        return false;
    }

    // Sized before get_graph runs, because the builder may place its graph in this buffer.
    meta.resize(vorn_tensor_overhead() * OLVEX_MAX_NODES + vorn_graph_overhead());

    vorn_cgraph * graph = get_graph();
    if (graph == nullptr || !vorn_backend_sched_alloc_graph(sched, graph)) {
        OLVEX_LOG_ERROR("%s: failed to allocate the compute buffer\n", __func__);
        return false;
    }

    // The graph served only to size the compute buffers; its assignment is dropped before real
    // graphs come.
    vorn_backend_sched_reset(sched);
    return true;
}

// Can be called twice: the pointer is nulled, and the swap gives back capacity that clear() would
// keep.
void olvex_sched_free(olvex_sched & allocr) {
    if (allocr.sched != nullptr) {
        vorn_backend_sched_free(allocr.sched);
        allocr.sched = nullptr;
    }
    std::vector<uint8_t>().swap(allocr.meta);
}

// Meta bytes plus the compute buffer of each backend; 0 after olvex_sched_free.
size_t olvex_sched_size(const olvex_sched & allocr) {
    size_t size = allocr.meta.size();
    if (allocr.sched == nullptr) {
        return size;
    }
    const int n = vorn_backend_sched_get_n_backends(allocr.sched);
    for (int i = 0; i < n; ++i) {
        vorn_backend_t backend = vorn_backend_sched_get_backend(allocr.sched, i);
        size += vorn_backend_sched_get_buffer_size(allocr.sched, backend);
    }
    return size;
}

bool vorn_graph_compute_helper(vorn_backend_sched_t sched, vorn_cgraph * graph, int n_threads, bool reset) {
    const int n_backends = vorn_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        vorn_backend_t backend = vorn_backend_sched_get_backend(sched, i);
        vorn_backend_dev_t dev = vorn_backend_get_device(backend);
        vorn_backend_reg_t reg = dev ? vorn_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) {
            continue;
        }
        // Looked up by name because a backend may not offer it; those without it are skipped.
        auto set_n_threads = (vorn_backend_set_n_threads_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_set_n_threads");
        if (set_n_threads != nullptr) {
            set_n_threads(backend, n_threads);
        }
    }

    const vorn_status status = vorn_backend_sched_graph_compute(sched, graph);
    const bool ok = status == VORN_STATUS_SUCCESS;
    // A failed run is reset even when the caller asked to keep the graph's allocation.
    if (!ok || reset) {
        vorn_backend_sched_reset(sched);
    }
    return ok;
}
