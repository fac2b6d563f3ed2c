/*
 * Checks the process-wide list of backend registries and devices: the order of the built-in ones,
 * lookup by name and type, registering, unloading, and loading from shared libraries. The list is
 * shared by all tests in the process, so tests compare against counts taken at their start and
 * remove what they added. The one case whose devices stay registered runs in a child process. The
 * loader tests are built only when a directory of test libraries is configured; they copy chosen
 * libraries into a directory of their own and unload what was loaded at the end.
 */
#include "backend-impl.h"
#include "test-context.h"
#include "vorn-cpu.h"
#ifdef VORN_USE_METAL
#include "vorn-metal.h"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The built-in registries in their order, each with the devices it lists
// by default: the GPU (none until the stand-in is switched on), the BLAS
// backend, the CPU.
const std::vector<std::string> builtin_regs = {
#ifdef VORN_USE_METAL
    "MTL",
#endif
#ifdef VORN_USE_BLAS
    "BLAS",
#endif
    "CPU"};
#ifdef VORN_USE_BLAS
// Shorter than builtin_regs when Metal is built in, because that registry lists no device by
// default.
const std::vector<std::string> builtin_devs = {"BLAS", "CPU"};
#else
const std::vector<std::string> builtin_devs = {"CPU"};
#endif
// Used to cut the list down to its built-in part, so entries registered after it do not disturb
// the order check.
const size_t n_builtin = builtin_regs.size();

struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

// Reads the list afresh on each call, so the result is a snapshot that later registrations do not
// change.
std::vector<std::string> reg_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < vorn_backend_reg_count(); i++) names.push_back(vorn_backend_reg_name(vorn_backend_reg_get(i)));
    return names;
}

std::vector<std::string> dev_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < vorn_backend_dev_count(); i++) names.push_back(vorn_backend_dev_name(vorn_backend_dev_get(i)));
    return names;
}

// A registry made in the test, over devices it is given.
struct local_registry {
    // The lambdas below get back to this object through reg.context, which holds its address. The
    // object must therefore not be moved or copied, and must be unloaded before it goes out of
    // scope.
    vorn_backend_reg reg;
    std::vector<vorn_backend_dev_t> devices;

    explicit local_registry(std::vector<vorn_backend_dev_t> devs) : devices(std::move(devs)) {
        reg = {};
        // Matches the current API version that the loader's refusal message reports further down.
        reg.api_version = 2;
        reg.iface.get_name = [](vorn_backend_reg_t) { return "LOCAL"; };
        reg.iface.get_device_count = [](vorn_backend_reg_t r) { return ((local_registry *) r->context)->devices.size(); };
        reg.iface.get_device = [](vorn_backend_reg_t r, size_t i) { return ((local_registry *) r->context)->devices[i]; };
        reg.context = this;
    }
};

// A device of a chosen type; its backends know only their device.
struct typed_device {
    // As with local_registry, the context points back at the object itself, so it must stay where
    // it was built while the device is in use.
    vorn_backend_device dev = {};
    enum vorn_backend_dev_type type;

    explicit typed_device(enum vorn_backend_dev_type t) : type(t) {
        dev.iface.get_name = [](vorn_backend_dev_t) { return "TYPED"; };
        dev.iface.get_type = [](vorn_backend_dev_t d) { return ((typed_device *) d->context)->type; };
        // Each call makes a new zeroed backend that deletes itself through its free slot. The
        // other slots stay empty, so it can be asked for its device and freed, but not made to
        // compute.
        dev.iface.init_backend = [](vorn_backend_dev_t d, const char *) -> vorn_backend_t {
            auto * b = new vorn_backend{};
            b->iface.free = [](vorn_backend_t self) { delete self; };
            b->device = d;
            return b;
        };
        dev.context = this;
    }
};

// Exit status 0 when the best backend is a GPU's, else an integrated GPU's,
// whatever the order the devices came in; run in a process of its own, as
// the devices stay registered.
int best_backend_case() {
    typed_device igpu(VORN_BACKEND_DEVICE_TYPE_IGPU), gpu(VORN_BACKEND_DEVICE_TYPE_GPU);
    // The integrated GPU goes in first and must win over the CPU. When the GPU is added behind it
    // and wins in turn, the choice is shown to follow the type and not the order of registration.
    vorn_backend_device_register(&igpu.dev);
    backend_ptr best(vorn_backend_init_best());
    // Different exit codes tell the two steps apart: 1 for the integrated GPU, 2 for the GPU.
    if (!best || vorn_backend_get_device(best.get()) != &igpu.dev) return 1;
    vorn_backend_device_register(&gpu.dev);
    best.reset(vorn_backend_init_best());
    if (!best || vorn_backend_get_device(best.get()) != &gpu.dev) return 2;
    return 0;
}

} // namespace

TEST(RegistryDeathTest, BestBackendIsAGpuThenAnIntegratedGpuThenTheCpu) {
    // The statement runs in a child process, so the parent's list never sees the two devices. The
    // empty pattern accepts whatever the child prints; only the exit code decides.
    EXPECT_EXIT(exit(best_backend_case()), ::testing::ExitedWithCode(0), "");
}

TEST(Registry, BuiltInBackendsInTheirOrder) {
    ASSERT_GE(vorn_backend_reg_count(), n_builtin);
    std::vector<std::string> names = reg_names();
    // Keeps the first n_builtin names. The size check above is an ASSERT because resizing a
    // shorter list would pad it with empty names and blur the failure.
    names.resize(n_builtin);
    EXPECT_EQ(names, builtin_regs);
    // Lookup ignores case but needs the whole name: "CP" is too short and "CPUS" too long, and
    // neither may match "CPU".
    EXPECT_EQ(vorn_backend_reg_by_name("cpu"), vorn_backend_cpu_reg());
    EXPECT_EQ(vorn_backend_reg_by_name("CPU"), vorn_backend_cpu_reg());
    EXPECT_EQ(vorn_backend_reg_by_name("Cpu"), vorn_backend_cpu_reg());
    EXPECT_EQ(vorn_backend_reg_by_name("CP"), nullptr);
    EXPECT_EQ(vorn_backend_reg_by_name("CPUS"), nullptr);
    EXPECT_EQ(vorn_backend_reg_by_name("\xc3\x89\xff"), nullptr);  // bytes above 127 are no trouble

#ifdef VORN_USE_METAL
    // the GPU slot holds a registry without devices
    EXPECT_EQ(vorn_backend_reg_get(0), vorn_backend_metal_reg());
    EXPECT_EQ(vorn_backend_reg_dev_count(vorn_backend_metal_reg()), 0u);
    EXPECT_STREQ(getenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT"), "1");
    EXPECT_DEATH(vorn_backend_reg_dev_get(vorn_backend_metal_reg(), 0), "index < ctx->devices.size\\(\\)");
#endif

    std::vector<std::string> devs = dev_names();
    devs.resize(builtin_devs.size());
    EXPECT_EQ(devs, builtin_devs);
#ifdef VORN_USE_BLAS
    EXPECT_EQ(vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_ACCEL), vorn_backend_dev_by_name("blas"));
    backend_ptr blas(vorn_backend_init_by_name("BLAS", nullptr));
    EXPECT_STREQ(vorn_backend_name(blas.get()), "BLAS");
#endif
    // Searching for something absent gives null, and so does creating a backend by an unknown name
    // or type. This differs from an index out of range, which is an assertion below.
    EXPECT_EQ(vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_GPU), nullptr);
    EXPECT_EQ(vorn_backend_dev_by_name("MTL0"), nullptr);
    EXPECT_EQ(vorn_backend_init_by_name("MTL0", nullptr), nullptr);
    EXPECT_EQ(vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_IGPU, nullptr), nullptr);

    // With no GPU of either kind the choice falls to the CPU, even where the BLAS accelerator is
    // listed before it.
    backend_ptr best(vorn_backend_init_best());
    EXPECT_TRUE(vorn_backend_is_cpu(best.get()));
    backend_ptr by_type(vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr));
    EXPECT_TRUE(vorn_backend_is_cpu(by_type.get()));

    // An index equal to the count is the first one out of range, so this catches a bound that is
    // off by one.
    EXPECT_DEATH(vorn_backend_reg_get(vorn_backend_reg_count()), "index < vorn_backend_reg_count\\(\\)");
    EXPECT_DEATH(vorn_backend_dev_get(vorn_backend_dev_count()), "index < vorn_backend_dev_count\\(\\)");
}

TEST(Registry, RegisteringTwiceChangesNothing) {
    // Taken at run time instead of using the built-in counts, since the list may already hold more
    // than the built-in entries.
    const size_t regs = vorn_backend_reg_count(), devs = vorn_backend_dev_count();
    vorn_backend_register(vorn_backend_cpu_reg());
    vorn_backend_device_register(vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0));
    EXPECT_EQ(vorn_backend_reg_count(), regs);
    EXPECT_EQ(vorn_backend_dev_count(), devs);

    // a registry offering a device already known adds only its new one
    vorn_backend_device extra = {};
    extra.iface.get_name = [](vorn_backend_dev_t) { return "EXTRA"; };
    // The CPU device is already listed, so of the two devices offered only extra may raise the
    // device count.
    local_registry local({vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0), &extra});
    // Ties extra to the local registry. Unloading goes by this owner: extra is removed, while the
    // CPU device stays because it belongs to the CPU registry, even though the local one offered
    // it too.
    extra.reg = &local.reg;
    vorn_backend_register(&local.reg);
    EXPECT_EQ(vorn_backend_reg_count(), regs + 1);
    EXPECT_EQ(vorn_backend_dev_count(), devs + 1);
    // New devices are appended, so the old count is the index of the first one added.
    EXPECT_EQ(vorn_backend_dev_get(devs), &extra);
    EXPECT_EQ(vorn_backend_reg_by_name("local"), &local.reg);

    // unloading removes the registry and the devices that belong to it
    log_capture logs;
    // Must happen before the test ends, as the list holds pointers to local and extra, which live
    // on this stack frame.
    vorn_backend_unload(&local.reg);
    EXPECT_EQ(vorn_backend_reg_count(), regs);
    EXPECT_EQ(vorn_backend_dev_count(), devs);
    vorn_backend_unload(&local.reg);  // not registered: nothing, silently
    EXPECT_TRUE(logs.entries.empty());
}

#ifdef VORN_TEST_BACKEND_DIR

namespace {

// A directory of its own holding copies of some of the test libraries.
struct lib_dir {
    fs::path path;
    explicit lib_dir(const std::string & name, std::initializer_list<const char *> libs) {
        // The process id keeps test processes running at the same time apart, and the name keeps
        // apart the directories of one process. A leftover directory with the same path is emptied
        // first, so only the libraries listed are found.
        path = fs::path(testing::TempDir()) / ("vorn-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(path);
        fs::create_directories(path);
        for (const char * lib : libs) fs::copy_file(fs::path(VORN_TEST_BACKEND_DIR) / lib, path / lib);
    }
    ~lib_dir() { fs::remove_all(path); }
    std::string file(const char * lib) const { return (path / lib).string(); }
};

std::string lib(const char * name) {
    return (fs::path(VORN_TEST_BACKEND_DIR) / name).string();
}

// Loads what the directory offers and unloads it again at the end.
struct loaded {
    // Build this before loading, because before is the count at construction, and call collect()
    // afterwards. Without collect() regs stays empty and the destructor unloads nothing.
    std::vector<vorn_backend_reg_t> regs;
    size_t before = vorn_backend_reg_count();
    void collect() {
        // New registries are appended, so everything from index before onwards came from the load
        // under test.
        for (size_t i = before; i < vorn_backend_reg_count(); i++) regs.push_back(vorn_backend_reg_get(i));
    }
    ~loaded() {
        for (auto r : regs) vorn_backend_unload(r);
    }
};

std::vector<std::string> names_of(const std::vector<vorn_backend_reg_t> & regs) {
    std::vector<std::string> out;
    for (auto r : regs) out.push_back(vorn_backend_reg_name(r));
    return out;
}

} // namespace

TEST(RegistryLoader, BestScoredLibraryOrThePlainOne) {
    {
        // a and b tie for the best score, while c reports that it is not supported here and is no
        // candidate. The order of a directory listing is unspecified, so the expected winner is
        // found by the same kind of walk.
        lib_dir dir("scored", {"libvorn-rpc-a.so", "libvorn-rpc-b.so", "libvorn-rpc-c.so"});
        // the first score-5 file met in directory order
        std::string first;
        for (const auto & e : fs::directory_iterator(dir.path)) {
            const std::string f = e.path().filename().string();
            if (first.empty() && (f == "libvorn-rpc-a.so" || f == "libvorn-rpc-b.so")) first = f;
        }
        // Declared after dir, so it is destroyed before it: the library is unloaded while its file
        // still exists.
        loaded l;
        log_capture logs;
        vorn_backend_load_all_from_path(dir.path.c_str());
        l.collect();
        EXPECT_EQ(names_of(l.regs), (std::vector<std::string>{first == "libvorn-rpc-a.so" ? "RPC_A" : "RPC_B"}));
        EXPECT_TRUE(logs.contains("load_backend: loaded " + names_of(l.regs)[0] + " backend from " + dir.file(first.c_str())));
    }
    {
        // The only scored library is unsupported, so the one without a suffix is taken as the
        // fallback.
        lib_dir dir("plain", {"libvorn-rpc-c.so", "libvorn-rpc.so"});
        loaded l;
        vorn_backend_load_all_from_path(dir.path.c_str());
        l.collect();
        EXPECT_EQ(names_of(l.regs), (std::vector<std::string>{"RPC_PLAIN"}));
        // loaded after the built-in backends, its device after theirs
        EXPECT_EQ(vorn_backend_reg_get(vorn_backend_reg_count() - 1), l.regs[0]);
        EXPECT_EQ(dev_names().back(), "RPC_PLAIN_DEV");
        EXPECT_EQ(vorn_backend_dev_by_name("rpc_plain_dev"), vorn_backend_dev_get(vorn_backend_dev_count() - 1));
    }
    {
        // None of the three may load: the first has the wrong extension, the second lacks the dash
        // after the backend's name, and the third matches but is unsupported. There is no plain
        // library to fall back on.
        lib_dir dir("strangers", {"libvorn-rpc-x.dylib", "libvorn-rpcx.so", "libvorn-rpc-c.so"});
        loaded l;
        vorn_backend_load_all_from_path(dir.path.c_str());
        l.collect();
        EXPECT_TRUE(l.regs.empty());
    }
    {
        // A missing directory is logged and skipped; the call must return normally and add
        // nothing.
        loaded l;
        log_capture logs;
        vorn_backend_load_all_from_path("/nonexistent-vorn-dir");
        l.collect();
        EXPECT_TRUE(l.regs.empty());
        EXPECT_TRUE(logs.contains("vorn_backend_load_best: search path /nonexistent-vorn-dir does not exist\n"));
    }
}

TEST(RegistryLoader, BackendPathNamesOneMoreLibrary) {
    // The searched directory holds no library, so whatever gets loaded can only have come from the
    // environment variable.
    lib_dir empty("empty", {});
    loaded l;
    setenv("VORN_BACKEND_PATH", lib("libvorn-rpc-b.so").c_str(), 1);
    vorn_backend_load_all_from_path(empty.path.c_str());
    // Cleared right after the load, since the variable would otherwise add this library to later
    // loads in the same process.
    unsetenv("VORN_BACKEND_PATH");
    l.collect();
    EXPECT_EQ(names_of(l.regs), (std::vector<std::string>{"RPC_B"}));
}

TEST(RegistryLoader, UnusableLibrariesAreRefusedWithALogLine) {
    struct refusal {
        const char * file;
        vorn_log_level level;
        std::string text;
    };
    const refusal cases[] = {
        {"libvorn-noinit.so", VORN_LOG_LEVEL_ERROR, "load_backend: failed to find vorn_backend_init in " + lib("libvorn-noinit.so") + "\n"},
        {"libvorn-oldapi.so", VORN_LOG_LEVEL_ERROR, "load_backend: failed to initialize backend from " + lib("libvorn-oldapi.so") +
                                                    ": incompatible API version (backend: 1, current: 2)\n"},
        {"libvorn-nullreg.so", VORN_LOG_LEVEL_ERROR, "load_backend: failed to initialize backend from " + lib("libvorn-nullreg.so") +
                                                     ": vorn_backend_init returned NULL\n"},
        {"libvorn-rpc-c.so", VORN_LOG_LEVEL_INFO, "load_backend: backend " + lib("libvorn-rpc-c.so") + " is not supported on this system\n"},
        {"libvorn-missing.so", VORN_LOG_LEVEL_ERROR, "load_backend: failed to load " + lib("libvorn-missing.so") + ": "},
    };
    const size_t regs = vorn_backend_reg_count();
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.file);
        log_capture logs;
        // A refused library gives null. Exactly one log line and an unchanged registry count show
        // that it is turned away before it is registered.
        EXPECT_EQ(vorn_backend_load(lib(c.file).c_str()), nullptr);
        ASSERT_EQ(logs.entries.size(), 1u);
        EXPECT_EQ(logs.entries[0].level, c.level);
        // Compares only as many characters as expected, because the line for the missing file goes
        // on with the system's own error text.
        EXPECT_EQ(logs.entries[0].text.substr(0, c.text.size()), c.text);
        EXPECT_EQ(vorn_backend_reg_count(), regs);
    }
}

TEST(RegistryLoader, LoadingTwiceKeepsOneEntry) {
    loaded l;
    // The second load must return the same handle as the first, and the collected list must hold
    // it once.
    vorn_backend_reg_t a = vorn_backend_load(lib("libvorn-rpc-a.so").c_str());
    ASSERT_NE(a, nullptr);
    vorn_backend_reg_t again = vorn_backend_load(lib("libvorn-rpc-a.so").c_str());
    EXPECT_EQ(again, a);
    l.collect();
    EXPECT_EQ(l.regs.size(), 1u);

    // unloading takes the registry and its device away
    const size_t devs = vorn_backend_dev_count();
    vorn_backend_unload(a);
    // Drops the handle that was just unloaded by hand, so the destructor does not pass it to
    // unload a second time.
    l.regs.clear();
    EXPECT_EQ(vorn_backend_dev_count(), devs - 1);
    EXPECT_EQ(vorn_backend_reg_by_name("RPC_A"), nullptr);
}

#endif // VORN_TEST_BACKEND_DIR
