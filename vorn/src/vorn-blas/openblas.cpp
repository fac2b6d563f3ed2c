#include "openblas.h"
#include "vorn-impl.h"

#include <dlfcn.h>
#include <cstdlib>
#include <mutex>

#ifndef VORN_OPENBLAS_LIBRARY
#define VORN_OPENBLAS_LIBRARY "libopenblas.so.0"
#endif

namespace {

// The variable OpenBLAS reads for its thread count as it loads, set to 1 for
// the load when the caller left it unset, and unset again after it.
class one_thread_while_loading {
public:
    one_thread_while_loading() : set_(getenv(name) == nullptr) {
        if (set_) {
            setenv(name, "1", 0);
        }
    }
    ~one_thread_while_loading() {
        if (set_) {
            unsetenv(name);
        }
    }
    one_thread_while_loading(const one_thread_while_loading &) = delete;
    one_thread_while_loading & operator=(const one_thread_while_loading &) = delete;

private:
    static constexpr const char * name = "OPENBLAS_NUM_THREADS";
    bool set_;
};

void * open_library() {
    one_thread_while_loading scope;
    // The build's own OpenBLAS first, then whichever one the system resolves.
    for (const char * path : {VORN_OPENBLAS_LIBRARY, "libopenblas.so.0"}) {
        if (void * handle = dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
            return handle;
        }
    }
    return nullptr;
}

template <typename T>
bool find(void * handle, const char * name, T & entry) {
    entry = reinterpret_cast<T>(dlsym(handle, name));
    if (entry == nullptr) {
        VORN_LOG_ERROR("%s: OpenBLAS has no %s\n", "vorn_openblas", name);
    }
    return entry != nullptr;
}

const vorn_openblas_api * open_api() {
    static vorn_openblas_api api;
    void * handle = open_library();
    if (handle == nullptr) {
        VORN_LOG_ERROR("%s: cannot open OpenBLAS: %s\n", "vorn_openblas", dlerror());
        return nullptr;
    }
    bool ok = find(handle, "cblas_sgemm", api.sgemm);
    ok = find(handle, "openblas_set_num_threads", api.set_num_threads) && ok;
    ok = find(handle, "openblas_get_num_threads", api.get_num_threads) && ok;
    return ok ? &api : nullptr;
}

} // namespace

const vorn_openblas_api * vorn_openblas(void) {
    static const vorn_openblas_api * const api = open_api();
    return api;
}
