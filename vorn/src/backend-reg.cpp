// The process-wide registry of backend implementations and of their devices,
// in one global order: the built-in backends in the order the build lists
// them (vorn_builtin_backends: GPU, BLAS, CPU), then those loaded from
// library files found by the names the build lists (vorn_loadable_backends)
// next to the executable, in the working directory or through
// VORN_BACKEND_PATH.

#include "backend-impl.h"
#include "platform/platform.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- dynamic libraries

struct dl_handle_deleter {
    void operator()(void * handle) const {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};
using dl_handle_ptr = std::unique_ptr<void, dl_handle_deleter>;

// RTLD_NOW resolves every function symbol at once, so a library with a missing dependency fails
// here and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookup for
// libraries loaded afterwards, so several backends can export the same entry names.
dl_handle_ptr dl_load_library(const std::string & path) {
    return dl_handle_ptr(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void * dl_get_sym(void * handle, const char * name) {
    return dlsym(handle, name);
}

// dlerror clears its message when read, so this must be called once, directly after the failing
// call. The replacement for null keeps the %s in the log call valid.
const char * dl_error() {
    const char * e = dlerror();
    return e != nullptr ? e : "";
}

// ---------------------------------------------------------------- the registry

struct reg_entry {
    // Identity is the pointer itself: registering and unloading compare addresses, not names.
    vorn_backend_reg_t reg;
    dl_handle_ptr handle;  // NULL for built-in registries
};

struct backend_registry {
    std::vector<reg_entry> backends;
    // Registration order matters, because lookups by name or type return the first match.
    std::vector<vorn_backend_dev_t> devices;

    // This runs while the static in get_reg is still being built, so a built-in registry function
    // must not call back into the registry. One that returns null is skipped by register_backend.
    backend_registry() {
        for (const vorn_backend_reg_fn * reg = vorn_builtin_backends; *reg != nullptr; reg++) {
            register_backend((*reg)(), nullptr);
        }
    }

    ~backend_registry() {
        // loaded libraries stay mapped to the end: code of theirs may still run
        // in other exit handlers
        for (reg_entry & entry : backends) {
            (void) entry.handle.release();
        }
    }

    // A registry already known is ignored; its handle stays with the caller.
    void register_backend(vorn_backend_reg_t reg, dl_handle_ptr handle) {
        if (reg == nullptr) {
            return;
        }
        for (const reg_entry & entry : backends) {
            if (entry.reg == reg) {
                return;
            }
        }
        // Room first, so that running out of memory leaves the lists as they were.
        const size_t n_dev = vorn_backend_reg_dev_count(reg);
        // With the capacity reserved, neither the push_back here nor those in register_device
        // reallocate, so a registry cannot end up listed with only some of its devices.
        backends.reserve(backends.size() + 1);
        devices.reserve(devices.size() + n_dev);
        backends.push_back({reg, std::move(handle)});
        for (size_t i = 0; i < n_dev; i++) {
            register_device(vorn_backend_reg_dev_get(reg, i));
        }
    }

    // A device already listed keeps its first position, so repeated registration does not change
    // the order of preference.
    void register_device(vorn_backend_dev_t device) {
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
            devices.push_back(device);
        }
    }

    // Each early return drops the local handle and so closes the library again; only
    // register_backend can take the handle over. The steps run from the least to the most
    // committing: open, ask the score, initialise, check the version, register.
    vorn_backend_reg_t load_backend(const std::string & path, bool silent) {
        dl_handle_ptr handle = dl_load_library(path);
        if (!handle) {
            if (!silent) {
                VORN_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path.c_str(), dl_error());
            }
            return nullptr;
        }

        auto score_fn = (vorn_backend_score_t) dl_get_sym(handle.get(), "vorn_backend_score");
        // A library without a score function is accepted here, and only an explicit 0 rejects it.
        // candidate_score differs: there a missing function counts as 0.
        if (score_fn != nullptr && score_fn() == 0) {
            if (!silent) {
                VORN_LOG_INFO("%s: backend %s is not supported on this system\n", "load_backend", path.c_str());
            }
            return nullptr;
        }

        auto init_fn = (vorn_backend_init_t) dl_get_sym(handle.get(), "vorn_backend_init");
        if (init_fn == nullptr) {
            if (!silent) {
                VORN_LOG_ERROR("%s: failed to find vorn_backend_init in %s\n", "load_backend", path.c_str());
            }
            return nullptr;
        }

        vorn_backend_reg_t reg = init_fn();
        if (reg == nullptr) {
            if (!silent) {
                VORN_LOG_ERROR("%s: failed to initialize backend from %s: vorn_backend_init returned NULL\n",
                               "load_backend", path.c_str());
            }
            return nullptr;
        }
        // The version is the first member of the record and is checked before anything else in it
        // is used, since the layout of the interface table depends on it. Even the name in the log
        // line below is read through that table.
        if (reg->api_version != 2) {
            if (!silent) {
                VORN_LOG_ERROR("%s: failed to initialize backend from %s: incompatible API version (backend: %d, current: %d)\n",
                               "load_backend", path.c_str(), reg->api_version, 2);
            }
            return nullptr;
        }

        VORN_LOG_INFO("%s: loaded %s backend from %s\n", "load_backend", vorn_backend_reg_name(reg), path.c_str());
        // a second handle to a library already loaded is closed again here;
        // the library stays mapped through the first one
        register_backend(reg, std::move(handle));
        return reg;
    }

    // After this call the registry pointer and its devices must no longer be used if the library
    // was loaded from a file, because its code and data may be unmapped.
    void unload_backend(vorn_backend_reg_t reg, bool silent) {
        auto it = std::find_if(backends.begin(), backends.end(), [reg](const reg_entry & e) { return e.reg == reg; });
        if (it == backends.end()) {
            if (!silent) {
                VORN_LOG_ERROR("%s: backend not found\n", "unload_backend");
            }
            return;
        }
        if (!silent) {
            VORN_LOG_DEBUG("%s: unloading %s backend\n", "unload_backend", vorn_backend_reg_name(reg));
        }
        // Devices go first: asking a device for its registry reads the device record, which may
        // lie inside the library that the erase below closes.
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [reg](vorn_backend_dev_t dev) { return vorn_backend_dev_backend_reg(dev) == reg; }),
                      devices.end());
        // Destroying the entry closes a loaded library through its handle; a built-in entry has a
        // null handle, so nothing is closed. Later entries move down by one, which changes their
        // indices.
        backends.erase(it);
    }
};

// Built on first use, so the built-in registries come before anything a caller adds. If
// construction throws, the static stays unbuilt and the next call tries again.
backend_registry & get_reg() {
    static backend_registry reg;
    return reg;
}

// Byte-wise comparison ignoring case; bytes above 127 compare as themselves.
bool striequals(const char * a, const char * b) {
    for (; *a && *b; a++, b++) {
        if (tolower((unsigned char) *a) != tolower((unsigned char) *b)) {
            return false;
        }
    }
    // The loop stops at the end of the shorter string, so equality holds only if both ended
    // together: "cpu" matches "CPU", but "CPU" against "CPU_Mapped" compares the terminator with
    // '_' and fails.
    return *a == *b;
}

// ---------------------------------------------------------------- library search

std::string executable_dir() {
    std::vector<char> buf(256);
    for (;;) {
        unsigned int size = (unsigned int) buf.size();
        if (vorn_platform_executable_path(buf.data(), &size) == 0) {
            break;
        }
        // On failure the call is expected to leave the needed length in size. If 300 is reported
        // for the 256-byte buffer, the buffer grows to 300 and the call is repeated. A size that
        // asks for no growth would loop for ever, and one above 1048576 is not believed.
        if (size <= buf.size() || size > (1u << 20)) {
            return std::string();  // the path cannot be had: search elsewhere
        }
        buf.resize(size);
    }
    std::string path(buf.data());
    const size_t slash = path.rfind('/');
    // The slash is kept: "/opt/app/run" gives "/opt/app/". Without a slash the result is empty,
    // which the caller treats like a failed lookup.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Status of a search directory: true when it exists; a missing directory or
// another error is logged at debug level.
bool search_dir_exists(const std::string & dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        VORN_LOG_DEBUG("%s: search path %s does not exist\n", "vorn_backend_load_best", dir.c_str());
    } else {
        VORN_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", "vorn_backend_load_best", dir.c_str(), strerror(errno));
    }
    return false;
}

// A string shorter than the prefix compares unequal, so no length check is needed.
bool starts_with(const std::string & s, const std::string & prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Opens each candidate to ask its score; nothing is registered.
int candidate_score(const fs::path & path) {
    // The handle closes on return, so a candidate that wins is opened a second time by
    // load_backend. One that cannot be opened scores 0 and can never win.
    dl_handle_ptr handle = dl_load_library(path.string());
    if (!handle) {
        return 0;
    }
    auto score_fn = (vorn_backend_score_t) dl_get_sym(handle.get(), "vorn_backend_score");
    return score_fn != nullptr ? score_fn() : 0;
}

vorn_backend_reg_t vorn_backend_load_best(const char * name, bool silent, const char * search_path) {
    // The trailing dash limits the scan to variants: for "cpu" it accepts libvorn-cpu-a.so but not
    // the plain libvorn-cpu.so, which is left to the fallback below.
    const std::string prefix = std::string("libvorn-") + name + "-";
    const std::string ext = ".so";

    std::vector<std::string> search_dirs;
    // A given path replaces the default directories instead of adding to them. Otherwise the
    // executable's directory is searched before the working directory.
    if (search_path != nullptr) {
        search_dirs.push_back(search_path);
    } else {
        const std::string exe_dir = executable_dir();
        if (!exe_dir.empty()) {
            search_dirs.push_back(exe_dir);
        }
        search_dirs.push_back(fs::current_path().string());
    }

    int best_score = 0;
    fs::path best_path;
    for (const std::string & dir : search_dirs) {
        if (!search_dir_exists(dir)) {
            continue;
        }
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        // The error_code forms keep an unreadable directory from throwing: an error ends the scan
        // of that directory, and the search goes on with the next one.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path & path = it->path();
            std::error_code file_ec;
            if (!fs::is_regular_file(path, file_ec)) {
                continue;
            }
            const std::string filename = path.filename().string();
            // Only the last extension counts, so a name ending in ".so.1" is passed over.
            if (!starts_with(filename, prefix) || path.extension().string() != ext) {
                continue;
            }
            const int score = candidate_score(path);
            // Strictly greater, so the first of equal scores stays: 3, 5, 5 picks the second file.
            // Starting from 0 also shuts out candidates that score 0 or less.
            if (score > best_score) {
                best_score = score;
                best_path = path;
            }
        }
    }

    if (best_score == 0) {
        // no scored variant: the plain library, when one exists
        for (const std::string & dir : search_dirs) {
            const fs::path path = fs::path(dir) / (std::string("libvorn-") + name + ext);
            struct stat st;
            if (stat(path.c_str(), &st) == 0) {
                // The first plain library that exists decides the result; if it fails to load,
                // later directories are not tried.
                return get_reg().load_backend(path.string(), silent);
            }
            if (errno != ENOENT) {
                VORN_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", "vorn_backend_load_best",
                               path.c_str(), strerror(errno));
            }
        }
        return nullptr;
    }
    return get_reg().load_backend(best_path.string(), silent);
}

} // namespace

// ---------------------------------------------------------------- registration and lookups

void vorn_backend_register(vorn_backend_reg_t reg) {
    // Running out of memory is logged here, so that std::bad_alloc does not pass through to the
    // caller.
    try {
        get_reg().register_backend(reg, nullptr);
    } catch (const std::bad_alloc &) {
        VORN_LOG_ERROR("%s: out of memory, %s not registered\n", __func__, reg ? vorn_backend_reg_name(reg) : "(null)");
    }
}

// Adds a device without adding a registry entry. Unloading a registry still removes the device if
// it names that registry as its own.
void vorn_backend_device_register(vorn_backend_dev_t device) {
    try {
        get_reg().register_device(device);
    } catch (const std::bad_alloc &) {
        VORN_LOG_ERROR("%s: out of memory, device not registered\n", __func__);
    }
}

size_t vorn_backend_reg_count(void) {
    return get_reg().backends.size();
}

// An index is good only until the next unload, which shifts later entries down. The same holds for
// vorn_backend_dev_get.
vorn_backend_reg_t vorn_backend_reg_get(size_t index) {
    VORN_ASSERT(index < vorn_backend_reg_count());
    return get_reg().backends[index].reg;
}

vorn_backend_reg_t vorn_backend_reg_by_name(const char * name) {
    for (const reg_entry & entry : get_reg().backends) {
        if (striequals(vorn_backend_reg_name(entry.reg), name)) {
            return entry.reg;
        }
    }
    return nullptr;
}

size_t vorn_backend_dev_count(void) {
    return get_reg().devices.size();
}

vorn_backend_dev_t vorn_backend_dev_get(size_t index) {
    VORN_ASSERT(index < vorn_backend_dev_count());
    return get_reg().devices[index];
}

vorn_backend_dev_t vorn_backend_dev_by_name(const char * name) {
    for (vorn_backend_dev_t dev : get_reg().devices) {
        if (striequals(vorn_backend_dev_name(dev), name)) {
            return dev;
        }
    }
    return nullptr;
}

// With several devices of one type, the one registered first is returned.
vorn_backend_dev_t vorn_backend_dev_by_type(enum vorn_backend_dev_type type) {
    for (vorn_backend_dev_t dev : get_reg().devices) {
        if (vorn_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return nullptr;
}

vorn_backend_t vorn_backend_init_by_name(const char * name, const char * params) {
    vorn_backend_dev_t dev = vorn_backend_dev_by_name(name);
    return dev != nullptr ? vorn_backend_dev_init(dev, params) : nullptr;
}

vorn_backend_t vorn_backend_init_by_type(enum vorn_backend_dev_type type, const char * params) {
    vorn_backend_dev_t dev = vorn_backend_dev_by_type(type);
    return dev != nullptr ? vorn_backend_dev_init(dev, params) : nullptr;
}

// The choice depends only on which kinds of device are registered. If the chosen device fails to
// start, its result is returned as it is and the next kind is not tried.
vorn_backend_t vorn_backend_init_best(void) {
    vorn_backend_dev_t dev = vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_GPU);
    if (dev == nullptr) {
        dev = vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_IGPU);
    }
    if (dev == nullptr) {
        dev = vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_CPU);
    }
    return dev != nullptr ? vorn_backend_dev_init(dev, nullptr) : nullptr;
}

// ---------------------------------------------------------------- loading

vorn_backend_reg_t vorn_backend_load(const char * path) {
    // Strings and list growth inside load_backend can throw; here that becomes a logged error and
    // a null result.
    try {
        return get_reg().load_backend(path, false);
    } catch (const std::exception & e) {
        VORN_LOG_ERROR("%s: failed to load %s: %s\n", "vorn_backend_load", path, e.what());
        return nullptr;
    }
}

void vorn_backend_unload(vorn_backend_reg_t reg) {
    // Silent, so a registry that is not listed is ignored without a message.
    get_reg().unload_backend(reg, true);
}

void vorn_backend_load_all(void) {
    vorn_backend_load_all_from_path(nullptr);
}

void vorn_backend_load_all_from_path(const char * dir_path) {
    try {
        // Names are tried in list order, which also sets the order of the devices they add. An
        // exception ends the whole loop, including the environment step after it.
        for (const char * const * name = vorn_loadable_backends; *name != nullptr; name++) {
            vorn_backend_load_best(*name, true, dir_path);
        }
        // The variable names one library file, not a directory, and is used even when dir_path is
        // given. Coming last, its devices rank behind those already registered, and its failures
        // are logged.
        const char * backend_path = getenv("VORN_BACKEND_PATH");
        if (backend_path != nullptr) {
            vorn_backend_load(backend_path);
        }
    } catch (const std::exception & e) {
        VORN_LOG_ERROR("%s: %s\n", "vorn_backend_load_all_from_path", e.what());
    }
}
