// The shader library of a device and its pipelines, compiled on first use and
// cached by their full names.

#include "metal-impl.h"

#include <stdio.h>
#include <string.h>

#include <memory>

namespace {

// Takes over the reference to obj: if the record can't be allocated, obj is released here, so both
// callers just pass the null on without cleaning up.
vorn_metal_library_t new_library(vorn_metal_device_t dev, mtl::library * obj) {
    vorn_metal_library_t lib = new (std::nothrow) vorn_metal_library;
    if (!lib) {
        mtl::release(obj);
        return nullptr;
    }
    lib->obj = obj;
    lib->device = dev;
    lib->pipelines = vorn_metal_pipelines_init();
    lib->lock = new std::mutex;
    // Stays false for a library built from caller-supplied text, which is compiled without macros;
    // vorn_metal_library_init overwrites it afterwards.
    lib->tensor_form = false;
    return lib;
}

} // namespace

vorn_metal_library_t vorn_metal_library_init(vorn_metal_device_t dev) {
    const int64_t t_start = vorn_time_us();
    VORN_LOG_INFO("%s: using embedded metal library\n", __func__);
    // Has to come before new_library_with_source below, which can only build kernels that are
    // already known to the compiler.
    vorn_msl_register_main();

    // The length comes from the distance between the two symbols, so the embedded text needs no
    // terminating NUL, unlike the source given to vorn_metal_library_init_from_source.
    const size_t length = static_cast<size_t>(vorn_metallib_end - vorn_metallib_start);
    mtl::compile_options options;
    // A feature the device lacks leaves its macro undefined rather than defined as 0.
    if (dev->props.has_bfloat) options.macros["VORN_METAL_HAS_BF16"] = "1";
    if (dev->props.has_tensor) options.macros["VORN_METAL_HAS_TENSOR"] = "1";
    options.macros["VORN_METAL_EMBED_LIBRARY"] = "1";

    mtl::error err;
    mtl::library * obj = dev->mtl_device->new_library_with_source(vorn_metallib_start, length, options, &err);
    if (!obj) {
        VORN_LOG_ERROR("%s: error: %s\n", __func__, err.description.c_str());
        return nullptr;
    }
    VORN_LOG_INFO("%s: loaded in %.3f sec\n", __func__, static_cast<double>(vorn_time_us() - t_start) / 1e6);
    vorn_metal_library_t lib = new_library(dev, obj);
    // Read back from the macros actually passed to the compiler, so the flag can't disagree with
    // the form that was built.
    if (lib) lib->tensor_form = options.macros.count("VORN_METAL_HAS_TENSOR") != 0;
    return lib;
}

vorn_metal_library_t vorn_metal_library_init_from_source(vorn_metal_device_t dev, const char * source, bool verbose) {
    if (!source) {
        VORN_LOG_ERROR("%s: source is NULL\n", __func__);
        return nullptr;
    }
    const int64_t t_start = vorn_time_us();
    mtl::error err;
    mtl::library * obj = dev->mtl_device->new_library_with_source(source, strlen(source), mtl::compile_options(), &err);
    if (!obj) {
        // A failure is logged in both modes; without verbose only the compiler's own description
        // is left out.
        if (verbose) {
            VORN_LOG_ERROR("%s: error compiling source: %s\n", __func__, err.description.c_str());
            VORN_LOG_ERROR("%s: failed to create Metal library from source\n", __func__);
        } else {
            VORN_LOG_ERROR("%s: error compiling source\n", __func__);
        }
        return nullptr;
    }
    if (verbose) {
        VORN_LOG_INFO("%s: compiled in %.3f sec\n", __func__, static_cast<double>(vorn_time_us() - t_start) / 1e6);
    }
    vorn_metal_library_t lib = new_library(dev, obj);
    if (!lib) {
        VORN_LOG_ERROR("%s: calloc failed\n", __func__);
    }
    return lib;
}

// Pipelines handed out by the getters are borrowed from this cache, so none of them may be used,
// and no thread may be inside a getter, once this runs.
void vorn_metal_library_free(vorn_metal_library_t lib) {
    if (!lib) return;
    mtl::release(lib->obj);
    vorn_metal_pipelines_free(lib->pipelines);
    delete lib->lock;
    delete lib;
}

vorn_metal_device_t vorn_metal_library_get_device(vorn_metal_library_t lib) { return lib->device; }

vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline(vorn_metal_library_t lib, const char * name) {
    vorn_metal_pipeline_with_params res = {};
    // The lock covers the lookup only. The pointer stays usable after it is dropped because the
    // map stores pointers: a rehash moves the entries, not the records.
    std::lock_guard<std::mutex> lock(*lib->lock);
    res.pipeline = vorn_metal_pipelines_get(lib->pipelines, name);
    return res;
}

vorn_metal_pipeline_with_params vorn_metal_library_compile_pipeline(vorn_metal_library_t lib, const char * base,
                                                                    const char * name, vorn_metal_cv_t cv) {
    vorn_metal_pipeline_with_params res = {};
    // Held from the lookup through compilation to the insertion, so two threads asking for the
    // same name compile it once and the second finds the first one's result. The lookup calls
    // vorn_metal_pipelines_get directly because vorn_metal_library_get_pipeline would lock this
    // non-recursive mutex again.
    std::unique_lock<std::mutex> lock(*lib->lock);
    if (vorn_metal_pipeline_t p = vorn_metal_pipelines_get(lib->pipelines, name)) {
        res.pipeline = p;
        return res;
    }
    VORN_LOG_DEBUG("%s: compiling pipeline: base = '%s', name = '%s'\n", __func__, base, name);

    mtl::error err;
    mtl::function * fn = cv ? lib->obj->new_function(base, cv->obj, &err) : lib->obj->new_function(base, nullptr, &err);
    if (!fn) {
        // The cache is not touched again on this path, so the error lines are written without
        // making other threads wait.
        lock.unlock();
        VORN_LOG_ERROR("%s: failed to compile pipeline: base = '%s', name = '%s'\n", __func__, base, name);
        if (!err.description.empty()) VORN_LOG_ERROR("%s: %s\n", __func__, err.description.c_str());
        return res;
    }
    mtl::error perr;
    mtl::compute_pipeline_state * state = lib->device->mtl_device->new_compute_pipeline_state(fn, &perr);
    // Released before the state is tested, so the success and failure paths both drop the
    // function; a finished pipeline state does not need it.
    mtl::release(fn);
    if (!state) {
        lock.unlock();
        VORN_LOG_ERROR("%s: failed to create pipeline state: base = '%s', name = '%s'\n", __func__, base, name);
        if (!perr.description.empty()) VORN_LOG_ERROR("%s: %s\n", __func__, perr.description.c_str());
        return res;
    }
    const int th_max = state->max_total_threads_per_threadgroup();
    const int th_width = state->thread_execution_width();
    VORN_LOG_DEBUG("%s: loaded %-40s %16p | th_max = %4d | th_width = %4d\n", __func__, name,
                   static_cast<void *>(state), th_max, th_width);
    // A state that reports no threads can't be dispatched. It is released before reaching the
    // cache, so a later request for the name compiles again.
    if (th_max == 0 || th_width == 0) {
        mtl::release(state);
        lock.unlock();
        VORN_LOG_ERROR("%s: incompatible pipeline %s\n", __func__, name);
        return res;
    }
    // Ownership passes from the state to the record and from the record to the map; the result
    // only borrows it.
    vorn_metal_pipeline_t p = vorn_metal_pipeline_init();
    p->obj = state;
    vorn_metal_pipelines_add(lib->pipelines, name, p);
    res.pipeline = p;
    return res;
}

// With constants labelled a = 4 and b = true, base "k" gives the name "k_a=4_b=1". Index and kind
// are not spelled in the name, so for one base a label must always stand for the same index and
// kind, or two specialisations would share one cache entry.
vorn_metal_pipeline_with_params vorn_metal_library_kernel(vorn_metal_library_t lib, const char * base,
                                                          const vorn_metal_constant * constants, size_t n) {
    if (n == 0) {
        return vorn_metal_library_compile_pipeline(lib, base, base, nullptr);
    }
    // a fixed buffer: a cached kernel is found without allocating
    char name[512];
    // snprintf returns the length it needed, not what it wrote, so len can pass the buffer's end.
    // The loop condition stops before sizeof name - len could wrap around.
    size_t len = (size_t) snprintf(name, sizeof name, "%s", base);
    for (size_t i = 0; i < n && len < sizeof name; ++i) {
        len += (size_t) snprintf(name + len, sizeof name - len, "_%s=%d", constants[i].label, (int) constants[i].value);
    }
    // 511 characters fit beside the NUL. At length 508, a further "_a=10" makes 513 and is
    // refused: a truncated name could match a different specialisation.
    if (len >= sizeof name) {
        VORN_LOG_ERROR("%s: the specialised name of %s is too long\n", __func__, base);
        return {};
    }
    // The lock is dropped between this lookup and the compile call, which therefore looks the name
    // up again under its own lock.
    vorn_metal_pipeline_with_params res = vorn_metal_library_get_pipeline(lib, name);
    if (res.pipeline) {
        return res;
    }
    // Built only on a cache miss, and freed on return whether or not the compilation succeeds.
    std::unique_ptr<vorn_metal_cv, void (*)(vorn_metal_cv_t)> cv(vorn_metal_cv_init(), vorn_metal_cv_free);
    for (size_t i = 0; i < n; ++i) {
        const vorn_metal_constant & c = constants[i];
        switch (c.kind) {
            case vorn_metal_constant::BOOL:  vorn_metal_cv_set_bool(cv.get(), c.value != 0, c.index); break;
            case vorn_metal_constant::INT16: vorn_metal_cv_set_int16(cv.get(), static_cast<int16_t>(c.value), c.index); break;
            case vorn_metal_constant::INT32: vorn_metal_cv_set_int32(cv.get(), c.value, c.index); break;
        }
    }
    return vorn_metal_library_compile_pipeline(lib, base, name, cv.get());
}

// ---------------------------------------------------------------- constant values

vorn_metal_cv_t vorn_metal_cv_init(void) {
    vorn_metal_cv_t cv = new vorn_metal_cv;
    cv->obj = new mtl::function_constant_values;
    return cv;
}

void vorn_metal_cv_free(vorn_metal_cv_t cv) {
    if (!cv) return;
    mtl::release(cv->obj);
    delete cv;
}

// The index is used as given: no FC_ base is added here or in the other setters.
void vorn_metal_cv_set_int16(vorn_metal_cv_t cv, int16_t value, int32_t index) {
    VORN_ASSERT(cv->obj->set(index, vorn_gpu::CONSTANT_SHORT, value));
}

void vorn_metal_cv_set_int32(vorn_metal_cv_t cv, int32_t value, int32_t index) {
    VORN_ASSERT(cv->obj->set(index, vorn_gpu::CONSTANT_INT, value));
}

void vorn_metal_cv_set_bool(vorn_metal_cv_t cv, bool value, int32_t index) {
    VORN_ASSERT(cv->obj->set(index, vorn_gpu::CONSTANT_BOOL, value ? 1 : 0));
}

// ---------------------------------------------------------------- pipelines

vorn_metal_pipeline_t vorn_metal_pipeline_init(void) {
    vorn_metal_pipeline_t p = new vorn_metal_pipeline;
    // Null until vorn_metal_library_compile_pipeline stores the state, which must happen before
    // the thread limit is read.
    p->obj = nullptr;
    return p;
}

void vorn_metal_pipeline_free(vorn_metal_pipeline_t p) {
    if (!p) return;
    mtl::release(p->obj);
    delete p;
}

int vorn_metal_pipeline_max_theads_per_threadgroup(vorn_metal_pipeline_t p) {
    return p->obj->max_total_threads_per_threadgroup();
}

vorn_metal_pipelines_t vorn_metal_pipelines_init(void) {
    vorn_metal_pipelines_t map = new vorn_metal_pipelines;
    map->map.max_load_factor(1.0f);
    return map;
}

void vorn_metal_pipelines_free(vorn_metal_pipelines_t map) {
    if (!map) return;
    // The map owns its records, so they go before the map itself.
    for (auto & kv : map->map) vorn_metal_pipeline_free(kv.second);
    delete map;
}

// Takes ownership of pipeline and does no locking; the caller holds the library's lock.
void vorn_metal_pipelines_add(vorn_metal_pipelines_t map, const char * name, vorn_metal_pipeline_t pipeline) {
    auto it = map->map.find(name);
    if (it != map->map.end()) {
        // Replacing an entry frees the old record, which invalidates results still pointing to it.
        // Adding the same pointer again must not free it, hence the comparison.
        if (it->second != pipeline) vorn_metal_pipeline_free(it->second);
        it->second = pipeline;
        return;
    }
    map->map.emplace(name, pipeline);
}

vorn_metal_pipeline_t vorn_metal_pipelines_get(vorn_metal_pipelines_t map, const char * name) {
    // find, unlike operator[], leaves no null entry behind for a name that is missing.
    auto it = map->map.find(name);
    return it == map->map.end() ? nullptr : it->second;
}
