// A state that has computed once computes again without starting a thread or
// mapping memory, and never runs more threads than it was given: counted
// through hooks on the thread and mapping calls and through each thread's run
// time in /proc, never by timing.
#include "model-fixtures.h"
#include "vorn-cpu.h"
#ifdef VORN_USE_BLAS
#include <cblas.h>
#include "vorn-blas.h"
#endif

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

// The hooks replace the C library's entries for the whole program; the
// sanitizers have their own there, and a static link (the Arm build) cannot
// reach the originals.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define OLVEX_TEST_HOOKS 1
#endif
// The race detector runs a thread of its own beside the program's.
#if defined(__SANITIZE_THREAD__)
#define OLVEX_TEST_EXTRA_THREADS 1
#endif

namespace {
std::atomic<long> threads_started{0};
std::atomic<long> maps_changed{0};
} // namespace

#ifdef OLVEX_TEST_HOOKS
extern "C" {
int pthread_create(pthread_t * thread, const pthread_attr_t * attr, void * (*start)(void *), void * arg) noexcept {
    using fn = int (*)(pthread_t *, const pthread_attr_t *, void * (*) (void *), void *);
    static const fn real = (fn) dlsym(RTLD_NEXT, "pthread_create");
    threads_started.fetch_add(1);
    return real(thread, attr, start, arg);
}
// Straight to the kernel: looking the library's entry up could allocate, and so map.
void * mmap(void * addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
    maps_changed.fetch_add(1);
    return (void *) syscall(SYS_mmap, addr, len, prot, flags, fd, offset);
}
int munmap(void * addr, size_t len) noexcept {
    maps_changed.fetch_add(1);
    return (int) syscall(SYS_munmap, addr, len);
}
}
#endif

namespace {

using olvex_test::ctx_ptr;

// Large enough that the encoder's and the prompt's products reach the BLAS
// backend (32 or more in every dimension), small enough for a unit test.
olvex_tools::model_spec spec_products() {
    olvex_tools::model_spec spec = olvex_tools::spec_unit();
    spec.n_audio_ctx = 64;
    spec.n_audio_state = 64;
    spec.n_text_state = 64;
    spec.n_text_ctx = 64;
    return spec;
}

struct thread_time {
    std::string name;  // the CPU pool's and the BLAS backend's threads carry theirs
    long long ns = 0;  // time run so far
};

// Each thread of the process by id.
std::map<long, thread_time> run_times() {
    std::map<long, thread_time> out;
    DIR * dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent * e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream times(task + "/schedstat"), comm(task + "/comm");
        thread_time t;
        if (times >> t.ns && std::getline(comm, t.name)) out[atol(e->d_name)] = t;
    }
    closedir(dir);
    return out;
}

// Threads that ran between two readings (their time grew, or they are new),
// counted by name; every name but the pools' counts as "other".
std::map<std::string, int> threads_that_ran(const std::map<long, thread_time> & before,
                                            const std::map<long, thread_time> & after) {
    std::map<std::string, int> n;
    for (const auto & [tid, t] : after) {
        const auto it = before.find(tid);
        if (it == before.end() || t.ns > it->second.ns) {
            n[t.name == "vorn-cpu" || t.name == "vorn-blas" ? t.name : "other"]++;
        }
    }
    return n;
}

// One window's encoding and a prompt and two steps of decoding.
void compute(olvex_context * ctx, int n_threads) {
    std::vector<olvex_token> prompt(40);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = (olvex_token) (100 + 37 * i);
    ASSERT_EQ(olvex_encode(ctx, 0, n_threads), 0);
    ASSERT_EQ(olvex_decode(ctx, prompt.data(), (int) prompt.size(), 0, n_threads), 0);
    ASSERT_EQ(olvex_decode(ctx, prompt.data(), 1, (int) prompt.size(), n_threads), 0);
    ASSERT_EQ(olvex_decode(ctx, prompt.data() + 1, 1, (int) prompt.size() + 1, n_threads), 0);
}

struct policy {
    const char * name;
#ifdef VORN_USE_BLAS
    vorn_blas_products products;
#endif
};

const policy policies[] = {
#ifdef VORN_USE_BLAS
    {"products on BLAS", VORN_BLAS_PRODUCTS_ALWAYS},
    {"products on the CPU", VORN_BLAS_PRODUCTS_NEVER},
#else
    {"CPU only"},
#endif
};

class policy_scope {
public:
    explicit policy_scope(const policy & p) {
#ifdef VORN_USE_BLAS
        vorn_blas_set_products(p.products);
#endif
        (void) p;
    }
    ~policy_scope() {
#ifdef VORN_USE_BLAS
        vorn_blas_set_products(VORN_BLAS_PRODUCTS_AUTO);
#endif
    }
};

TEST(SteadyState, ComputingAgainStartsNoThreadAndMapsNothing) {
#ifndef OLVEX_TEST_HOOKS
    GTEST_SKIP() << "no call hooks in this build";
#endif
    for (const policy & p : policies) {
        SCOPED_TRACE(p.name);
        policy_scope scope(p);
        std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec_products());
        ctx_ptr ctx = olvex_test::load_bytes(bytes, olvex_test::cpu_params(), true);
        ASSERT_TRUE(ctx);
        const std::vector<float> samples(16000, 0.25f);
        ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), samples.data(), (int) samples.size(), 1), 0);
        compute(ctx.get(), 3);  // the first computation makes what is kept
        const long threads = threads_started.load(), maps = maps_changed.load();
        compute(ctx.get(), 3);
        EXPECT_EQ(threads_started.load() - threads, 0);
        EXPECT_EQ(maps_changed.load() - maps, 0);
    }
}

// OpenBLAS as a user has it, with no thread count in the environment: a
// thread per core, spinning after each call. A state given n threads runs n
// at a time: the calling thread and n - 1 of whichever pool computes.
TEST(SteadyState, NoThreadsRunBeyondTheStatesCount) {
#ifdef OLVEX_TEST_EXTRA_THREADS
    GTEST_SKIP() << "the race detector's own thread runs too";
#endif
#ifdef VORN_USE_BLAS
    const int openblas_threads = openblas_get_num_threads();
    openblas_set_num_threads(4);
#endif
    for (const policy & p : policies) {
        SCOPED_TRACE(p.name);
        policy_scope scope(p);
        std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec_products());
        ctx_ptr ctx = olvex_test::load_bytes(bytes, olvex_test::cpu_params(), true);
        ASSERT_TRUE(ctx);
        const std::vector<float> samples(16000, 0.25f);
        ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), samples.data(), (int) samples.size(), 1), 0);
        for (int n : {1, 3}) {
            SCOPED_TRACE(n);
            compute(ctx.get(), n);
            const std::map<long, thread_time> before = run_times();
            if (before.empty()) GTEST_SKIP() << "no per-thread run times in /proc";
            compute(ctx.get(), n);
            // The calling thread, and n - 1 of each pool's: the CPU pool
            // sleeps while the BLAS backend computes and the other way round.
            std::map<std::string, int> ran = threads_that_ran(before, run_times());
            EXPECT_EQ(ran["other"], 1);
            EXPECT_LE(ran["vorn-cpu"], n - 1);
            EXPECT_LE(ran["vorn-blas"], n - 1);
        }
    }
#ifdef VORN_USE_BLAS
    openblas_set_num_threads(openblas_threads);
#endif
}

} // namespace
