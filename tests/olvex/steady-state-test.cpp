// A state that has computed once computes again without starting a thread or
// mapping memory, and never runs more threads than it was given: counted
// through hooks on the thread and mapping calls and through each thread's run
// time in /proc, never by timing.
#include "decoding.h"
#include "model-fixtures.h"
#include "vad-fixtures.h"
#include "vorn-cpu.h"
#ifdef VORN_USE_BLAS
#ifdef VORN_USE_BLAS
#include "vorn-blas.h"
#include "vorn-blas/openblas.h"
#endif
#endif

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <cmath>
#include <fstream>
#include <map>
#include <string>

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
// The code that made each mapping, the first 64 of them.
std::atomic<void *> mappers[64];
[[maybe_unused]] void note_mapper(void * caller) {
    const long i = maps_changed.fetch_add(1);
    if (i >= 0 && i < 64) mappers[i].store(caller);
}

// Mappings made since `from` by code outside OpenBLAS: its buffer pool gets
// a buffer for each thread that calls it at the same time as others, the
// first time there are that many, and keeps them for the process's life.
long maps_outside_openblas(long from, std::string & who) {
    long n = 0;
    for (long i = from; i < std::min<long>(maps_changed.load(), 64); i++) {
        Dl_info info = {};
        const bool known = dladdr(mappers[i].load(), &info) != 0 && info.dli_fname != nullptr;
        if (known && strstr(info.dli_fname, "openblas") != nullptr) continue;
        n++;
        who += std::string(" ") + (known && info.dli_sname ? info.dli_sname : "?") + " in " + (known ? info.dli_fname : "?");
    }
    return n;
}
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
    note_mapper(__builtin_return_address(0));
    return (void *) syscall(SYS_mmap, addr, len, prot, flags, fd, offset);
}
int munmap(void * addr, size_t len) noexcept {
    note_mapper(__builtin_return_address(0));
    return (int) syscall(SYS_munmap, addr, len);
}
}
#endif

namespace {

using olvex_test::ctx_ptr;

// Large enough that the encoder's and the prompt's products reach the BLAS
// backend (32 or more in every dimension), small enough for a unit test.
// Without that backend every product runs on the CPU pool whatever the
// weights' type: F32 weights spare the Arm emulator the F16 arithmetic of
// the prompt's 40 rows of logits (three quarters of this test's time
// there), which the kernels' own tests and the whole-model test check.
olvex_tools::model_spec spec_products() {
    olvex_tools::model_spec spec = olvex_tools::spec_unit();
    spec.n_audio_ctx = 64;
    spec.n_audio_state = 64;
    spec.n_text_state = 64;
    spec.n_text_ctx = 64;
#ifndef VORN_USE_BLAS
    spec.ftype = 0;
#endif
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

// Waits (up to ten seconds) until no thread but the caller runs: OpenBLAS's
// threads spin for a while after they start or finish a call, whoever caused it.
void wait_until_quiet() {
    const long self = (long) syscall(SYS_gettid);
    for (int round = 0; round < 200; round++) {
        const std::map<long, thread_time> a = run_times();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::map<long, thread_time> b = run_times();
        bool quiet = true;
        for (const auto & [tid, t] : b) {
            const auto it = a.find(tid);
            quiet = quiet && (tid == self || (it != a.end() && it->second.ns == t.ns));
        }
        if (quiet) return;
    }
}

// Runs this test program's test `name` in a child with the environment
// changed: the variables named in `drop` removed, `add` ("NAME=value") added.
// True when the child passed. Everything the child needs is made before
// fork: the parent has threads.
bool child_passes(const std::string & name, const std::vector<std::string> & drop,
                  const std::vector<std::string> & add) {
    std::vector<std::string> env;
    for (char ** e = environ; *e != nullptr; e++) {
        const std::string var(*e);
        const bool dropped = std::any_of(drop.begin(), drop.end(),
                                         [&](const std::string & d) { return var.rfind(d + "=", 0) == 0; });
        if (!dropped) env.push_back(var);
    }
    env.insert(env.end(), add.begin(), add.end());
    std::vector<char *> envp;
    for (std::string & e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SteadyState." + name;
    char exe[] = "/proc/self/exe";
    char * argv[] = {exe, filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execve(exe, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    // Three threads, and more than this process may use: every entry point
    // must clamp alike, or the pool is built again whenever the encoder and
    // the decoder take turns.
    for (const int n_threads : {3, vorn_cpu_usable_count() + 1}) {
        for (const policy & p : policies) {
            SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(n_threads) + " threads");
            policy_scope scope(p);
            std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec_products());
            ctx_ptr ctx = olvex_test::load_bytes(bytes, olvex_test::cpu_params(), true);
            ASSERT_TRUE(ctx);
            const std::vector<float> samples(16000, 0.25f);
            ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), samples.data(), (int) samples.size(), 1), 0);
            compute(ctx.get(), n_threads);  // the first computation makes what is kept
            maps_changed.store(0);  // the mappings of loading and the first computation are not looked at
            const long threads = threads_started.load(), maps = maps_changed.load();
            compute(ctx.get(), n_threads);
            EXPECT_EQ(threads_started.load() - threads, 0);
            std::string who;
            EXPECT_EQ(maps_outside_openblas(maps, who), 0) << "mapped by" << who;
        }
    }
}

// A transcription's steps between the graphs (the logits passes, a task
// per beam) run on the state's kept workers: a second transcription with
// beam search starts no thread.
TEST(SteadyState, TranscribingAgainWithBeamsStartsNoThread) {
#ifndef OLVEX_TEST_HOOKS
    GTEST_SKIP() << "no call hooks in this build";
#endif
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec_products());
    ctx_ptr ctx = olvex_test::load_bytes(bytes, olvex_test::cpu_params(), true);
    ASSERT_TRUE(ctx);
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
    p.n_threads = 3;
    p.beam_size = 2;  // fewer beams than threads
    p.temperature_inc = 0.0f;
    p.n_max_text_ctx = 8;
    p.print_progress = false;
    std::vector<float> samples(16000);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = 0.3f * (float) std::sin(0.01 * (double) i);
    ASSERT_EQ(olvex_full(ctx.get(), p, samples.data(), (int) samples.size()), 0);
    const long threads = threads_started.load();
    // The beams' self-attention cache is kept for a run that needs no more
    // decoders: the buffer is marked, and a new one would not be.
    ASSERT_EQ(ctx->state->kv_self_n_decoders, 2);
    vorn_backend_buffer_t cache = ctx->state->kv_self.buffer;
    ASSERT_NE(cache, nullptr);
    vorn_backend_buffer_set_usage(cache, VORN_BACKEND_BUFFER_USAGE_COMPUTE);
    ASSERT_EQ(olvex_full(ctx.get(), p, samples.data(), (int) samples.size()), 0);
    EXPECT_EQ(threads_started.load() - threads, 0);
    EXPECT_EQ(vorn_backend_buffer_get_usage(ctx->state->kv_self.buffer), VORN_BACKEND_BUFFER_USAGE_COMPUTE);
}

// Fewer beams than threads: the decoders' tasks still run on the pool at
// its size, or the pool is made again at every step.
TEST(SteadyState, DecoderTasksKeepThePoolsSize) {
#ifndef OLVEX_TEST_HOOKS
    GTEST_SKIP() << "no call hooks in this build";
#endif
    vorn_backend_t cpu = vorn_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    {
        olvex_parallel par;
        ASSERT_TRUE(par.bind({cpu}));
        par.run(3, [](int, int) {});
        const long threads = threads_started.load();
        for (int step = 0; step < 3; step++) {
            olvex_for_each_decoder_run(&par, 2, 3, [](int32_t, int32_t) {});
            par.run(3, [](int, int) {});
        }
        EXPECT_EQ(threads_started.load() - threads, 0);
    }
    vorn_backend_free(cpu);
}

// OpenBLAS as a user may have set it up, four threads of its own: a state
// given n threads runs n at a time, the calling thread and n - 1 of whichever
// pool computes.
TEST(SteadyState, NoThreadsRunBeyondTheStatesCount) {
#ifdef OLVEX_TEST_EXTRA_THREADS
    GTEST_SKIP() << "the race detector's own thread runs too";
#endif
#ifdef VORN_USE_BLAS
    const vorn_openblas_api * openblas = vorn_openblas();
    ASSERT_NE(openblas, nullptr);
    const int openblas_threads = openblas->get_num_threads();
    openblas->set_num_threads(4);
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
            wait_until_quiet();
            const std::map<long, thread_time> before = run_times();
            if (before.empty()) GTEST_SKIP() << "no per-thread run times in /proc";
            compute(ctx.get(), n);
            // The calling thread, and n - 1 of each pool's: the CPU pool
            // sleeps while the BLAS backend computes and the other way round.
            std::map<std::string, int> ran = threads_that_ran(before, run_times());
            EXPECT_LE(ran["other"], 1);  // the calling thread, when its time was brought up to date
            EXPECT_LE(ran["vorn-cpu"], n - 1);
            EXPECT_LE(ran["vorn-blas"], n - 1);
        }
    }
#ifdef VORN_USE_BLAS
    openblas->set_num_threads(openblas_threads);
#endif
}

// OpenBLAS's threaded build starts a thread per core as it loads, and each
// spins for a while whatever thread count is set later, so the BLAS backend
// opens it itself: a process that has made its backends but computed nothing
// runs its one thread, and finds its environment as it was. The runner's
// OPENBLAS_NUM_THREADS would hide those threads, so the count is taken in a
// child started without it.
TEST(SteadyState, NoThreadRunsBeforeTheFirstComputation) {
#ifdef OLVEX_TEST_EXTRA_THREADS
    GTEST_SKIP() << "the race detector's own thread runs too";
#endif
#ifndef __x86_64__
    GTEST_SKIP() << "the child cannot be started under the Arm emulator";
#endif
    const char * child_flag = "OLVEX_TEST_THREADS_AT_START";
    if (getenv(child_flag) != nullptr) {
        EXPECT_EQ(run_times().size(), 1u) << "threads running before anything was made";
#ifdef VORN_USE_BLAS
        vorn_backend_t blas = vorn_backend_blas_init();
        ASSERT_NE(blas, nullptr);
        EXPECT_EQ(run_times().size(), 1u) << "threads running once OpenBLAS is open";
        EXPECT_EQ(getenv("OPENBLAS_NUM_THREADS"), nullptr) << "the environment was left changed";
        vorn_backend_free(blas);
#endif
        return;
    }
    EXPECT_TRUE(child_passes("NoThreadRunsBeforeTheFirstComputation",
                             {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"},
                             {std::string(child_flag) + "=1"}))
        << "the child counted more than one thread";
}

// A voice-activity window is too small a graph to share between threads:
// the detector runs it on the calling thread whatever count it was given.
TEST(SteadyState, VoiceActivityWindowsRunOnTheCallingThread) {
#ifdef OLVEX_TEST_EXTRA_THREADS
    GTEST_SKIP() << "the race detector's own thread runs too";
#endif
    olvex_vad_context_params params = olvex_vad_default_context_params();
    params.n_threads = 4;
    olvex_test::vad_ptr ctx = olvex_test::vad_load_bytes(olvex_test::vad_model_bytes(), nullptr, params);
    if (!ctx) GTEST_SKIP() << "voice-activity model absent";
    std::vector<float> samples(512 * 16);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = 0.3f * (float) std::sin(0.05 * (double) i);
    olvex_test::vad_detect(ctx.get(), samples);
    wait_until_quiet();
    const std::map<long, thread_time> before = run_times();
    if (before.empty()) GTEST_SKIP() << "no per-thread run times in /proc";
    olvex_test::vad_detect(ctx.get(), samples);
    std::map<std::string, int> ran = threads_that_ran(before, run_times());
    EXPECT_LE(ran["other"], 1);  // the calling thread, when its time was brought up to date
    EXPECT_EQ(ran["vorn-cpu"], 0);
}

} // namespace
