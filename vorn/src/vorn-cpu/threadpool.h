#pragma once

// The pool record, shared by the pool itself and the graph computation that
// kicks it off. Kernels see the pool only through cpu-impl.h.

#include <sched.h>
#include "cpu-impl.h"

#include <atomic>
#include <chrono>
#include <pthread.h>

#include "arch/relax.h"

#define VORN_EXIT_SUCCESS 0
#define VORN_EXIT_ABORTED 1

// ThreadSanitizer does not model stand-alone fences, so under it the waits
// that pair a relaxed load with a fence use acquire loads instead.
#if defined(__SANITIZE_THREAD__)
#define VORN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_TSAN 1
#endif
#endif

// How long the other threads leave a run of small nodes to the caller's
// thread before one of them takes it (vorn_step_for_caller): a caller that
// spins takes it within a microsecond; one that sleeps, or has lost its
// core, holds the run up no longer than this. 10 us made a demo decoder step
// with four threads on two cores 7-12% slower; 1-3 us cost nothing there
// and kept the gain on free cores.
#define VORN_CALLER_GRACE_NS 3000
// A barrier wait spins with the processor's pause hint for this long, then
// sleeps until the last thread arrives. Nodes of a busy graph end within a
// few microseconds of each other, so on free cores nobody sleeps; with more
// runnable threads than cores, the thread everyone waits for may have lost
// its core, and spinners would keep it from getting one back.
#define VORN_BARRIER_SPIN_NS 50000
// Pause rounds between two readings of the clock.
#define VORN_BARRIER_SPIN_ROUNDS 64u

// The scheduling policy and priority a pool thread asks for at a priority
// level; a level outside the known set gets the normal policy at priority 0.
void vorn_thread_priority_policy(int32_t prio, int * policy, int * sched_priority);

struct vorn_compute_state {
    pthread_t thread;
    uint32_t  last_graph;
    bool      pending;
    bool      cpumask[VORN_MAX_N_THREADS];
    struct vorn_threadpool * threadpool;
    int ith;
};

struct vorn_threadpool {
    pthread_mutex_t mutex;
    pthread_cond_t  cond;

    // Where barrier waiters sleep once their spin is over.
    pthread_mutex_t barrier_mutex;
    pthread_cond_t  barrier_cond;

    struct vorn_cgraph * cgraph;
    struct vorn_cplan *  cplan;

    // low 16 bits: threads of the current computation; high 16 bits: kickoffs
    // so far. Unsigned: the kickoff count wraps around freely.
    alignas(64) std::atomic<uint32_t> graph_counter;
    alignas(64) std::atomic<int32_t>  barrier_arrivals;
    alignas(64) std::atomic<int32_t>  barrier_generation;
    alignas(64) std::atomic<int32_t>  barrier_sleepers;  // waiters that sleep on barrier_generation
    alignas(64) std::atomic<int32_t>  chunk_counter;

    // The node loop's current step (vorn_step_word) and how many of its
    // items have ended; the thread that ends the last item publishes the
    // next step, and waiters that outlast their spin sleep on step_cond.
    alignas(64) std::atomic<uint64_t> step;
    alignas(64) std::atomic<int32_t>  step_done;
    alignas(64) std::atomic<int32_t>  step_sleepers;
    std::atomic<uint32_t> steps_published; // all computations' steps so far, for tests
    std::atomic<uint32_t> runs_taken_over; // runs of small nodes another thread took from the caller, for tests
    uint32_t caller_grace_ns;              // VORN_CALLER_GRACE_NS; tests change it
    std::atomic<int32_t>  poll_last;       // the node a poll step follows
    pthread_mutex_t step_mutex;
    pthread_cond_t  step_cond;

    // Called by each thread as it enters a computation, before it claims
    // anything (ith, data); null in use. Tests hold a thread here to stand
    // for one that has lost its core.
    void (*join_hook)(int ith, void * data);
    void * join_hook_data;

    std::atomic<bool>    stop;
    std::atomic<bool>    pause;
    std::atomic<int32_t> abort_index; // first node not to start; -1 runs to the end

    struct vorn_compute_state * workers;

    int32_t  n_threads;
    int32_t  prio;
    uint32_t poll;

    std::atomic<int32_t> status; // VORN_STATUS_SUCCESS or VORN_STATUS_ABORTED

    // A record of one active thread and no workers, handed to the kernels
    // of the small nodes one thread computes alone: their barriers return at once
    // and their chunk counter is their own. Made with the pool, never kicked off.
    struct vorn_threadpool * solo;

    size_t workers_size; // bytes of the worker array, for its release
};

struct vorn_threadpool * vorn_threadpool_new_impl(struct vorn_threadpool_params * params,
                                                  struct vorn_cgraph * cgraph, struct vorn_cplan * cplan);

// Hands the bound graph to the workers and runs it as thread 0.
void vorn_threadpool_kickoff(struct vorn_threadpool * tp, int n_threads);

// The per-thread node loop (compute.cpp).
void * vorn_graph_compute_thread(void * data);

// The node loop's steps in one word, so that one fetch_add claims an item
// and tells the claimer which step of which computation it has: bits 56-63
// the computation (its kickoff count), 32-55 the step (twice its first node,
// plus one for a second pass; VORN_STEP_END after the last), bit 31 set for
// a run of small nodes (the caller's, vorn_step_for_caller), 16-30 its item
// count and 0-15 the next item to claim. Claims past the count (at most one
// a thread per step) never reach bit 16 as the count is at most 512 items.
#define VORN_STEP_END 0xffffffu
// A step of no items after which thread 0 polls the abort callback and
// publishes the next step (the node index limit leaves this value free).
#define VORN_STEP_POLL 0xfffffeu
#define VORN_STEP_CALLERS (1ull << 31)
static inline uint64_t vorn_step_word(uint32_t gen, uint32_t seq, uint32_t n_items) {
    return ((uint64_t) (gen & 0xffu) << 56) | ((uint64_t) (seq & 0xffffffu) << 32) | ((uint64_t) (n_items & 0x7fffu) << 16);
}
static inline uint32_t vorn_step_gen(uint64_t w) { return (uint32_t) (w >> 56); }
static inline uint32_t vorn_step_seq(uint64_t w) { return (uint32_t) (w >> 32) & 0xffffffu; }
static inline uint32_t vorn_step_items(uint64_t w) { return (uint32_t) (w >> 16) & 0x7fffu; }
static inline uint32_t vorn_step_item(uint64_t w) { return (uint32_t) w & 0xffffu; }
// Whether the step is a run of small nodes, which the caller's thread
// (thread 0) takes when it comes within tp->caller_grace_ns: the values
// such a run passes from node to node, the residual stream, stay in one
// core's caches from run to run. Taken by whichever thread came first, a
// decoder step's runs on four threads took 1.6x their time on one.
static inline bool vorn_step_for_caller(uint64_t w) { return (w & VORN_STEP_CALLERS) != 0; }
// The computation a graph counter value stands for, as the step word keeps it.
static inline uint32_t vorn_step_gen_of(uint32_t graph_counter) { return (graph_counter >> 16) & 0xffu; }

// The first step of the bound graph on n_threads threads, for kickoff count gen (compute.cpp).
uint64_t vorn_graph_first_step(struct vorn_threadpool * tp, int n_threads, uint32_t gen);

static inline int vorn_threadpool_n_active(const struct vorn_threadpool * tp) {
    return (int) (tp->graph_counter.load(std::memory_order_relaxed) & 0xffffu);
}

// Spins (loads of the given order) for about ns nanoseconds or until word
// differs from seen; true when it does.
template <typename T>
bool vorn_spin_for(const std::atomic<T> & word, T seen, std::memory_order order, uint32_t ns) {
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + std::chrono::nanoseconds(ns);
    do {
        for (uint32_t i = 0; i < VORN_BARRIER_SPIN_ROUNDS; i++) {
            if (word.load(order) != seen) {
                return true;
            }
            vorn_cpu_relax();
        }
    } while (clock::now() < until);
    return false;
}

// Waits until word differs from seen: a bounded spin (loads of the given
// order), then sleep on cond. The sleeper counts itself in sleepers under
// the mutex before its last look at the word, and whoever changes the word
// does so before it looks at the count (both sequentially consistent), then
// takes the mutex to broadcast: either the sleeper sees the change or the
// changer sees the sleeper, and cannot slip in between its look and its wait.
template <typename T>
void vorn_spin_then_sleep(const std::atomic<T> & word, T seen, std::memory_order order, std::atomic<int32_t> & sleepers,
                          pthread_mutex_t & mutex, pthread_cond_t & cond) {
    if (vorn_spin_for(word, seen, order, VORN_BARRIER_SPIN_NS)) {
        return;
    }
    pthread_mutex_lock(&mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (word.load(std::memory_order_seq_cst) == seen) {
        pthread_cond_wait(&cond, &mutex);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
}

// Waits until barrier_generation differs from gen (vorn_spin_then_sleep; the
// last arrival advances the generation, then looks for sleepers).
void vorn_barrier_sleep(struct vorn_threadpool * tp, int32_t gen);
// Wakes every sleeper of the barrier (the last arrival, after it has advanced the generation).
void vorn_barrier_wake(struct vorn_threadpool * tp);

// The barrier of the kernels whose slices run together (one to a thread).
static inline void vorn_barrier_inline(struct vorn_threadpool * tp) {
    const int n = vorn_threadpool_n_active(tp);
    if (n == 1) {
        return;
    }
    const int32_t gen = tp->barrier_generation.load(std::memory_order_relaxed);
    if (tp->barrier_arrivals.fetch_add(1, std::memory_order_seq_cst) == n - 1) {
        tp->barrier_arrivals.store(0, std::memory_order_relaxed);
        tp->barrier_generation.fetch_add(1, std::memory_order_seq_cst);
        if (tp->barrier_sleepers.load(std::memory_order_seq_cst) != 0) {
            vorn_barrier_wake(tp);
        }
        return;
    }
#if defined(VORN_TSAN)
    const std::memory_order order = std::memory_order_acquire;
#else
    const std::memory_order order = std::memory_order_relaxed;
#endif
    bool passed = false;
    for (uint32_t i = 0; i < VORN_BARRIER_SPIN_ROUNDS; i++) {
        if (tp->barrier_generation.load(order) != gen) {
            passed = true;
            break;
        }
        vorn_cpu_relax();
    }
    if (!passed) {
        vorn_barrier_sleep(tp, gen);
    }
#if !defined(VORN_TSAN)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
