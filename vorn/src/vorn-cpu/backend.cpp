// The CPU as a backend: one registry "CPU" with one device, the device's
// answers about itself, and the backend object that computes graphs with its
// own thread count, pool, abort callback and scratch buffer.

#include "backend-impl.h"
#include "cpu-impl.h"
#include "features.h"
#include "op-table.h"
#include "platform/platform.h"
#include "threadpool.h"

#include <new>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

vorn_guid cpu_guid = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a, 0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};

struct cpu_context {
    int n_threads = 4;
    vorn_threadpool_t threadpool = nullptr;  // the caller's; NULL computes on own_pool

    // The backend's own pool while the caller gives none: made on the first
    // computation and kept for the backend's life, so that a computation
    // neither starts threads nor maps and unmaps their records (the unmaps
    // cost every core a TLB shootdown). Made anew only when the thread count
    // changes.
    vorn_threadpool_t own_pool = nullptr;

    uint8_t * work_data = nullptr;  // grows to the largest plan computed, never shrinks
    size_t    work_size = 0;

    vorn_abort_callback_t abort_callback = nullptr;
    void * abort_callback_data = nullptr;

    bool use_ref = false;
};

// A plan made ahead of time; the graph record is a copy, its nodes are the caller's.
struct cpu_plan {
    vorn_cplan  cplan;
    vorn_cgraph cgraph;
};

cpu_context * context_of(vorn_backend_t backend) {
    return (cpu_context *) backend->context;
}

// ---------------------------------------------------------------- extra buffer types

bool is_extra_buffer_type(vorn_backend_buffer_type_t buft) {
    for (vorn_backend_buffer_type_t extra : vorn_backend_cpu_get_extra_buffer_types()) {
        if (extra != nullptr && extra == buft) {
            return true;
        }
    }
    return false;
}

// The list again, ending in NULL, for callers that walk it without a count.
vorn_backend_buffer_type_t * vorn_backend_cpu_device_get_extra_buffers_type(vorn_backend_dev_t device) {
    static std::vector<vorn_backend_buffer_type_t> list = [] {
        std::vector<vorn_backend_buffer_type_t> l = vorn_backend_cpu_get_extra_buffer_types();
        l.push_back(nullptr);
        return l;
    }();
    VORN_UNUSED(device);
    return list.data();
}

// ---------------------------------------------------------------- backend

const char * cpu_backend_get_name(vorn_backend_t) {
    return "CPU";
}

// The pool a computation of a plan for n_threads runs on: the caller's, else
// the backend's own, made (again) when it has another thread count than the
// backend's (the plan may ask for fewer, which a larger pool serves).
vorn_threadpool_t pool_for(cpu_context * ctx, int n_threads) {
    if (ctx->threadpool != nullptr) {
        return ctx->threadpool;
    }
    if (ctx->n_threads > n_threads) {
        n_threads = ctx->n_threads;
    }
    if (ctx->own_pool == nullptr || ctx->own_pool->n_threads != n_threads) {
        vorn_threadpool_free(ctx->own_pool);
        struct vorn_threadpool_params tpp = vorn_threadpool_params_default(n_threads);
        ctx->own_pool = vorn_threadpool_new(&tpp);
    }
    return ctx->own_pool;
}

// Runs a plan on the pool pool_for gives. The backend's own pool's workers
// watch for the next computation for the pool's polling time (50 us) and
// then sleep until a kickoff wakes them: graphs computed back to back (a
// voice-activity window after another) find them awake, and other work of
// the process that follows (another backend's) loses at most that much of
// their cores.
enum vorn_status compute_on_pool(cpu_context * ctx, vorn_cgraph * cgraph, vorn_cplan * cplan) {
    if (cplan->threadpool == nullptr) {
        cplan->threadpool = pool_for(ctx, cplan->n_threads);
    }
    return vorn_graph_compute(cgraph, cplan);
}

void cpu_backend_free(vorn_backend_t backend) {
    cpu_context * ctx = context_of(backend);
    vorn_threadpool_free(ctx->own_pool);
    delete[] ctx->work_data;
    delete ctx;
    delete backend;
}

vorn_backend_graph_plan_t cpu_backend_graph_plan_create(vorn_backend_t backend, const vorn_cgraph * cgraph) {
    cpu_context * ctx = context_of(backend);
    auto * plan = new (std::nothrow) cpu_plan;
    if (plan == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate a plan\n", __func__);
        return nullptr;
    }
    plan->cplan  = vorn_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    plan->cgraph = *cgraph;
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = new (std::nothrow) uint8_t[plan->cplan.work_size];
        if (plan->cplan.work_data == nullptr) {
            VORN_LOG_ERROR("%s: failed to allocate a scratch buffer of %zu bytes\n", __func__, plan->cplan.work_size);
            delete plan;
            return nullptr;
        }
    }
    plan->cplan.abort_callback      = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    plan->cplan.use_ref             = ctx->use_ref;
    return plan;
}

void cpu_backend_graph_plan_free(vorn_backend_t, vorn_backend_graph_plan_t plan) {
    auto * p = (cpu_plan *) plan;
    delete[] p->cplan.work_data;
    delete p;
}

enum vorn_status cpu_backend_graph_plan_compute(vorn_backend_t backend, vorn_backend_graph_plan_t plan) {
    auto * p = (cpu_plan *) plan;
    vorn_cplan cplan = p->cplan;
    return compute_on_pool(context_of(backend), &p->cgraph, &cplan);
}

enum vorn_status cpu_backend_graph_compute(vorn_backend_t backend, vorn_cgraph * cgraph) {
    cpu_context * ctx = context_of(backend);
    vorn_cplan cplan = vorn_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);

    if (ctx->work_size < cplan.work_size) {
        // The new buffer first: when it cannot be had, the old one stays usable.
        auto * data = new (std::nothrow) uint8_t[cplan.work_size];
        if (data == nullptr) {
            VORN_LOG_ERROR("%s: failed to allocate a scratch buffer of %zu bytes\n", __func__, cplan.work_size);
            return VORN_STATUS_ALLOC_FAILED;
        }
        delete[] ctx->work_data;
        ctx->work_data = data;
        ctx->work_size = cplan.work_size;
    }
    cplan.work_data           = ctx->work_data;
    cplan.abort_callback      = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    cplan.use_ref             = ctx->use_ref;
    return compute_on_pool(ctx, cgraph, &cplan);
}

const struct vorn_backend_i cpu_backend_i = {
    /* .get_name            = */ cpu_backend_get_name,
    /* .free                = */ cpu_backend_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ cpu_backend_graph_plan_create,
    /* .graph_plan_free     = */ cpu_backend_graph_plan_free,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ cpu_backend_graph_plan_compute,
    /* .graph_compute       = */ cpu_backend_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// ---------------------------------------------------------------- device

struct cpu_device_context {
    char description[256];

    cpu_device_context() {
        size_t len = sizeof(description);
        if (vorn_platform_sysctlbyname("machdep.cpu.brand_string", description, &len, nullptr, 0) != 0) {
            snprintf(description, sizeof(description), "%s", "CPU");
        }
    }
};

cpu_device_context & device_context() {
    static cpu_device_context ctx;
    return ctx;
}

const char * cpu_device_get_name(vorn_backend_dev_t) {
    return "CPU";
}

const char * cpu_device_get_description(vorn_backend_dev_t dev) {
    return ((cpu_device_context *) dev->context)->description;
}

void cpu_device_get_memory(vorn_backend_dev_t, size_t * free, size_t * total) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const size_t bytes = pages > 0 && page_size > 0 ? (size_t) pages * (size_t) page_size : 0;
    *free  = bytes;
    *total = bytes;
}

enum vorn_backend_dev_type cpu_device_get_type(vorn_backend_dev_t) {
    return VORN_BACKEND_DEVICE_TYPE_CPU;
}

vorn_backend_t cpu_device_init_backend(vorn_backend_dev_t, const char *) {
    return vorn_backend_cpu_init();
}

bool cpu_device_supports_op(vorn_backend_dev_t dev, const vorn_tensor * op) {
    if (vorn_op_computes_nothing(op->op)) {
        return true;
    }

    // A node that reads weights of an extra buffer type is that type's to decide.
    for (int i = 0; i < 4; i++) {
        const vorn_tensor * src = op->src[i];
        if (src != nullptr && src->buffer != nullptr && is_extra_buffer_type(src->buffer->buft)) {
            auto * extra = (vorn::cpu::extra_buffer_type *) src->buffer->buft->context;
            return extra->supports_op(dev, op);
        }
    }

    if ((int) op->op < 0 || op->op >= VORN_OP_COUNT) {
        return true;  // the node loop refuses it loudly
    }
    const struct vorn_cpu_op * rec = vorn_cpu_op_of(op->op);
    return rec->supports == nullptr || rec->supports(op);
}

bool cpu_device_supports_buft(vorn_backend_dev_t, vorn_backend_buffer_type_t buft) {
    return vorn_backend_buft_is_host(buft) || is_extra_buffer_type(buft);
}

const struct vorn_backend_device_i cpu_device_i = {
    /* .get_name             = */ cpu_device_get_name,
    /* .get_description      = */ cpu_device_get_description,
    /* .get_memory           = */ cpu_device_get_memory,
    /* .get_type             = */ cpu_device_get_type,
    /* .get_props            = */ vorn_backend_host_dev_get_props,
    /* .init_backend         = */ cpu_device_init_backend,
    /* .get_buffer_type      = */ vorn_backend_host_dev_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ vorn_backend_host_dev_buffer_from_host_ptr,
    /* .supports_op          = */ cpu_device_supports_op,
    /* .supports_buft        = */ cpu_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// ---------------------------------------------------------------- registry

// One pair per feature the build has, then the end marker. Built once.
struct feature_list {
    vorn_backend_feature items[40];
    char counts[40][16];    // the text of each number listed

    feature_list() {
        int n = 0;
        auto add = [&](const char * name, int value) {
            if (value) {
                items[n++] = {name, "1"};
            }
        };
        auto add_count = [&](const char * name, int value, char * text, size_t cap) {
            if (value > 0) {
                snprintf(text, cap, "%d", value);
                items[n++] = {name, text};
            }
        };
        VORN_ASSERT(vorn_cpu_feature_count + 3 <= sizeof(items) / sizeof(items[0]));
        for (size_t i = 0; i < vorn_cpu_feature_count; i++) {
            const vorn_cpu_feature & f = vorn_cpu_features[i];
            if (f.count) {
                add_count(f.name, f.query(), counts[i], sizeof(counts[i]));
            } else {
                add(f.name, f.query());
            }
        }
#if defined(VORN_USE_ACCELERATE)
        add("ACCELERATE", 1);  // listed only when built against that library
#endif
        add("REPACK", 1);
        items[n] = {nullptr, nullptr};
    }
};

vorn_backend_feature * vorn_backend_cpu_get_features(vorn_backend_reg_t) {
    vorn_cpu_init();
    static feature_list features;
    return features.items;
}

const char * cpu_reg_get_name(vorn_backend_reg_t) {
    return "CPU";
}

size_t cpu_reg_get_device_count(vorn_backend_reg_t) {
    return 1;
}

vorn_backend_dev_t cpu_reg_get_device(vorn_backend_reg_t reg, size_t index) {
    VORN_ASSERT(index == 0);
    static vorn_backend_device device = {
        /* .iface   = */ cpu_device_i,
        /* .reg     = */ reg,
        /* .context = */ &device_context(),
    };
    return &device;
}

void * cpu_reg_get_proc_address(vorn_backend_reg_t, const char * name) {
    struct entry {
        const char * name;
        void * fn;
    };
    static const entry table[] = {
        {"vorn_backend_set_n_threads",       (void *) vorn_backend_cpu_set_n_threads},
        {"vorn_backend_dev_get_extra_bufts", (void *) vorn_backend_cpu_device_get_extra_buffers_type},
        {"vorn_backend_get_features",        (void *) vorn_backend_cpu_get_features},
        {"vorn_backend_set_abort_callback",  (void *) vorn_backend_cpu_set_abort_callback},
        {"vorn_backend_cpu_numa_init",       (void *) vorn_numa_init},
        {"vorn_backend_cpu_is_numa",         (void *) vorn_is_numa},
        {"vorn_backend_cpu_set_use_ref",     (void *) vorn_backend_cpu_set_use_ref},
        {"vorn_threadpool_new",              (void *) vorn_threadpool_new},
        {"vorn_threadpool_free",             (void *) vorn_threadpool_free},
        {"vorn_backend_cpu_set_threadpool",  (void *) vorn_backend_cpu_set_threadpool},
    };
    if (name == nullptr) {
        return nullptr;
    }
    for (const entry & e : table) {
        if (strcmp(e.name, name) == 0) {
            return e.fn;
        }
    }
    return nullptr;
}

struct vorn_backend_reg cpu_reg = {
    /* .api_version = */ 2,
    /* .iface = */ {
        /* .get_name         = */ cpu_reg_get_name,
        /* .get_device_count = */ cpu_reg_get_device_count,
        /* .get_device       = */ cpu_reg_get_device,
        /* .get_proc_address = */ cpu_reg_get_proc_address,
    },
    /* .context = */ nullptr,
};

} // namespace

// ---------------------------------------------------------------- public entries

vorn_backend_reg_t vorn_backend_cpu_reg(void) {
    vorn_cpu_init();
    return &cpu_reg;
}

vorn_backend_t vorn_backend_cpu_init(void) {
    vorn_cpu_init();
    auto * ctx = new (std::nothrow) cpu_context;
    auto * backend = new (std::nothrow) vorn_backend;
    if (ctx == nullptr || backend == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate the backend\n", __func__);
        delete ctx;
        delete backend;
        return nullptr;
    }
    backend->guid    = &cpu_guid;
    backend->iface   = cpu_backend_i;
    backend->device  = vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0);
    backend->context = ctx;
    return backend;
}

bool vorn_backend_is_cpu(vorn_backend_t backend) {
    return backend != nullptr && vorn_guid_matches(backend->guid, &cpu_guid);
}

void vorn_backend_cpu_set_n_threads(vorn_backend_t backend_cpu, int n_threads) {
    VORN_ASSERT(vorn_backend_is_cpu(backend_cpu));
    context_of(backend_cpu)->n_threads = n_threads;
}

void vorn_backend_cpu_set_threadpool(vorn_backend_t backend_cpu, vorn_threadpool_t threadpool) {
    VORN_ASSERT(vorn_backend_is_cpu(backend_cpu));
    cpu_context * ctx = context_of(backend_cpu);
    if (ctx->threadpool != nullptr && ctx->threadpool != threadpool) {
        // The old pool stays the caller's and resumes on its next computation.
        vorn_threadpool_pause(ctx->threadpool);
    }
    ctx->threadpool = threadpool;
}

void vorn_backend_cpu_set_abort_callback(vorn_backend_t backend_cpu, vorn_abort_callback_t abort_callback, void * abort_callback_data) {
    VORN_ASSERT(vorn_backend_is_cpu(backend_cpu));
    cpu_context * ctx = context_of(backend_cpu);
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void vorn_backend_cpu_set_use_ref(vorn_backend_t backend_cpu, bool use_ref) {
    VORN_ASSERT(vorn_backend_is_cpu(backend_cpu));
    context_of(backend_cpu)->use_ref = use_ref;
}
