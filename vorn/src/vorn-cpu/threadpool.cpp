// The worker pool of CPU graph computations: spin-then-sleep workers, the
// barrier of the kernels whose slices run together and the shared
// work-chunk counter (the node loop's steps are in compute.cpp).

#include "threadpool.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <new>

// ---------------------------------------------------------------- parameters

void vorn_threadpool_params_init(struct vorn_threadpool_params * p, int n_threads) {
    // A zeroed mask names no CPU: with strict_cpu set, the search in vorn_thread_cpumask_next then
    // finds nothing and leaves each thread's own mask empty.
    memset(p->cpumask, 0, sizeof(p->cpumask));
    p->n_threads  = n_threads;
    p->prio       = 0;
    // In microseconds: how long an idle worker watches for the next computation before it sleeps.
    // With 0 it looks once.
    p->poll       = 50;
    p->strict_cpu = false;
    p->paused     = false;
}

struct vorn_threadpool_params vorn_threadpool_params_default(int n_threads) {
    struct vorn_threadpool_params p;
    vorn_threadpool_params_init(&p, n_threads);
    return p;
}

// The paused flag is not compared, so two sets that differ only there still match.
bool vorn_threadpool_params_match(const struct vorn_threadpool_params * p0,
                                  const struct vorn_threadpool_params * p1) {
    if (p0->n_threads  != p1->n_threads)  return false;
    if (p0->prio       != p1->prio)       return false;
    if (p0->poll       != p1->poll)       return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, VORN_MAX_N_THREADS) == 0;
}

void vorn_numa_init(void) {}

bool vorn_is_numa(void) { return false; }

// ---------------------------------------------------------------- priorities and masks

void vorn_thread_priority_policy(int32_t prio, int * policy, int * sched_priority) {
    switch (prio) {
        case VORN_SCHED_PRIO_MEDIUM:   *policy = SCHED_FIFO;  *sched_priority = 40; break;
        case VORN_SCHED_PRIO_HIGH:     *policy = SCHED_FIFO;  *sched_priority = 80; break;
        case VORN_SCHED_PRIO_REALTIME: *policy = SCHED_FIFO;  *sched_priority = 90; break;
        default:                       *policy = SCHED_OTHER; *sched_priority = 0;  break;
    }
}

static void vorn_thread_apply_priority(int32_t prio) {
    // Normal priority makes no system call, so the thread keeps the policy it already runs under.
    if (prio == VORN_SCHED_PRIO_NORMAL) {
        return;
    }
    struct sched_param p;
    memset(&p, 0, sizeof(p));
    int policy = SCHED_OTHER;
    vorn_thread_priority_policy(prio, &policy, &p.sched_priority);
    // The call returns its error number instead of setting errno. A refusal, as for a real-time
    // policy without the privilege, only warns, and the thread carries on at its old priority.
    const int err = pthread_setschedparam(pthread_self(), policy, &p);
    if (err != 0) {
        fprintf(stderr, "warn: failed to set thread priority %d : %s (%d)\n", prio, strerror(err), err);
    }
}

// Records the CPUs of one thread; the cursor is shared by all threads of a pool.
static void vorn_thread_cpumask_next(const bool * global_mask, bool * local_mask, bool strict, int32_t * iter) {
    // Without strict placement each thread gets the whole mask and the cursor stays where it is.
    if (!strict) {
        memcpy(local_mask, global_mask, VORN_MAX_N_THREADS);
        return;
    }
    memset(local_mask, 0, VORN_MAX_N_THREADS);
    const int32_t base = *iter;
    // Looks for the next set CPU from the cursor on, wrapping at the end of the mask. With CPUs 2
    // and 5 set and the cursor at 0, successive calls give 2, 5, then 2 again, so threads beyond
    // the number of CPUs share them in turn.
    for (int32_t i = 0; i < VORN_MAX_N_THREADS; i++) {
        const int32_t idx = (base + i) % VORN_MAX_N_THREADS;
        if (global_mask[idx]) {
            local_mask[idx] = true;
            *iter = idx + 1;
            return;
        }
    }
}

// ---------------------------------------------------------------- worker loop

static inline bool vorn_threadpool_interrupted(const struct vorn_threadpool * tp) {
    return tp->stop.load(std::memory_order_acquire) || tp->pause.load(std::memory_order_acquire);
}

// Takes a new counter value, if any; true when the caller has seen one.
static inline bool vorn_worker_check_graph(struct vorn_compute_state * state, std::memory_order order) {
    struct vorn_threadpool * tp = state->threadpool;
    const uint32_t counter = tp->graph_counter.load(order);
    if (counter == state->last_graph) {
        return false;
    }
    // The low 16 bits hold the thread count: at 0x00030004 workers 1 to 3 have work and worker 4
    // has none. Both kinds remember the counter below, so a worker left out does not take the same
    // kickoff for news again.
    state->pending    = state->ith < (int) (counter & 0xffffu);
    state->last_graph = counter;
    return true;
}

// Watches for the next computation for tp->poll microseconds, then gives up
// (the caller sleeps): graphs computed back to back find their workers
// awake, and a pool whose backend has finished takes no core from the work
// that follows, another backend's say, for longer than that.
static void vorn_worker_poll(struct vorn_compute_state * state) {
    struct vorn_threadpool * tp = state->threadpool;
#if defined(VORN_TSAN)
    const std::memory_order order = std::memory_order_acquire;
#else
    const std::memory_order order = std::memory_order_relaxed;
#endif
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + std::chrono::microseconds(tp->poll);
    do {
        // The clock is read once per batch of rounds, while the flags and the counter are looked
        // at in every round.
        for (uint32_t i = 0; i < VORN_BARRIER_SPIN_ROUNDS; i++) {
            if (vorn_threadpool_interrupted(tp) || vorn_worker_check_graph(state, order)) {
                return;
            }
            // Comes after the check above, so that a zero poll time still gets one look at the
            // counter before the caller sleeps.
            if (tp->poll == 0) {
                return;
            }
            vorn_cpu_relax();
        }
    } while (clock::now() < until);
}

static void vorn_worker_run_pending(struct vorn_compute_state * state) {
    if (state->pending) {
        state->pending = false;
        vorn_graph_compute_thread(state);
    }
}

static void * vorn_worker_main(void * data) {
    struct vorn_compute_state * state = (struct vorn_compute_state *) data;
    struct vorn_threadpool * tp = state->threadpool;

    // Named for whoever counts the process's threads (a debugger, top, the tests).
    pthread_setname_np(pthread_self(), "vorn-cpu");
    vorn_thread_apply_priority(tp->prio);

    while (true) {
        // The flag is read again under the mutex because it is changed and broadcast under that
        // mutex: a resume cannot slip in between the look and the wait. The outer loop takes care
        // of spurious wake-ups.
        while (tp->pause.load(std::memory_order_acquire)) {
            pthread_mutex_lock(&tp->mutex);
            if (tp->pause.load(std::memory_order_acquire)) {
                pthread_cond_wait(&tp->cond, &tp->mutex);
            }
            pthread_mutex_unlock(&tp->mutex);
        }
        if (tp->stop.load(std::memory_order_acquire)) {
            break;
        }

        if (!state->pending) {
            vorn_worker_poll(state);
        }

        if (state->pending) {
            // The poll may have seen the counter with a relaxed load; an
            // acquire load of it orders the graph's set-up before the work,
            // in a form ThreadSanitizer follows (it ignores lone fences).
            (void) tp->graph_counter.load(std::memory_order_acquire);
            vorn_worker_run_pending(state);
            continue;
        }

        // Kickoff, pause and release all change their flags under this mutex before they
        // broadcast, so a worker that finds nothing new here is already waiting when the broadcast
        // comes.
        pthread_mutex_lock(&tp->mutex);
        while (!state->pending) {
            if (vorn_threadpool_interrupted(tp)) {
                break;
            }
            // Also true for a kickoff this worker has no part in. It then leaves with pending
            // false, runs nothing and goes back to polling.
            if (vorn_worker_check_graph(state, std::memory_order_acquire)) {
                break;
            }
            pthread_cond_wait(&tp->cond, &tp->mutex);
        }
        pthread_mutex_unlock(&tp->mutex);
        vorn_worker_run_pending(state);
    }
    return nullptr;
}

// ---------------------------------------------------------------- creation and release

struct vorn_threadpool * vorn_threadpool_new_impl(struct vorn_threadpool_params * tpp,
                                                  struct vorn_cgraph * cgraph, struct vorn_cplan * cplan) {
    // The thread count travels in 16 bits of the graph counter.
    VORN_ASSERT(tpp->n_threads >= 1 && tpp->n_threads <= 65535);

    // The record has members aligned to 64 bytes, hence the aligned allocator and placement new.
    // Release has to mirror this with an explicit destructor call and the same size.
    void * mem = vorn_aligned_malloc(sizeof(struct vorn_threadpool));
    if (mem == nullptr) {
        VORN_ABORT("%s: failed to allocate the thread pool", __func__);
    }
    struct vorn_threadpool * tp = new (mem) vorn_threadpool;

    tp->cgraph = cgraph;
    tp->cplan  = cplan;
    // Relaxed stores are enough throughout this set-up: no worker exists yet, and pthread_create
    // orders everything before it ahead of the new thread's first step.
    tp->graph_counter.store(0, std::memory_order_relaxed);
    tp->barrier_arrivals.store(0, std::memory_order_relaxed);
    tp->barrier_generation.store(0, std::memory_order_relaxed);
    tp->barrier_sleepers.store(0, std::memory_order_relaxed);
    tp->chunk_counter.store(0, std::memory_order_relaxed);
    tp->step.store(vorn_step_word(0, VORN_STEP_END, 0), std::memory_order_relaxed);
    tp->step_done.store(0, std::memory_order_relaxed);
    tp->step_sleepers.store(0, std::memory_order_relaxed);
    tp->steps_published.store(0, std::memory_order_relaxed);
    tp->runs_taken_over.store(0, std::memory_order_relaxed);
    tp->caller_grace_ns = VORN_CALLER_GRACE_NS;
    tp->join_hook = nullptr;
    tp->join_hook_data = nullptr;
    tp->stop.store(false, std::memory_order_relaxed);
    tp->pause.store(tpp->paused, std::memory_order_relaxed);
    tp->abort_index.store(-1, std::memory_order_relaxed);
    tp->n_threads = tpp->n_threads;
    tp->prio      = tpp->prio;
    tp->poll      = tpp->poll;
    tp->status.store(VORN_STATUS_SUCCESS, std::memory_order_relaxed);

    tp->workers_size = sizeof(struct vorn_compute_state) * (size_t) tpp->n_threads;
    tp->workers = (struct vorn_compute_state *) vorn_aligned_malloc(tp->workers_size);
    if (tp->workers == nullptr) {
        VORN_ABORT("%s: failed to allocate the worker records", __func__);
    }
    // Zero leaves last_graph equal to the initial graph counter and pending false, so a new worker
    // sees no computation until the first kickoff.
    memset((void *) tp->workers, 0, tp->workers_size);
    for (int i = 0; i < tpp->n_threads; i++) {
        tp->workers[i].threadpool = tp;
        tp->workers[i].ith        = i;
    }

    // All locks and conditions must be ready before the first pthread_create below, as a worker
    // may lock the mutex at once.
    pthread_mutex_init(&tp->mutex, nullptr);
    pthread_cond_init(&tp->cond, nullptr);
    pthread_mutex_init(&tp->barrier_mutex, nullptr);
    pthread_cond_init(&tp->barrier_cond, nullptr);
    pthread_mutex_init(&tp->step_mutex, nullptr);
    pthread_cond_init(&tp->step_cond, nullptr);

    void * solo = vorn_aligned_malloc(sizeof(struct vorn_threadpool));
    if (solo == nullptr) {
        VORN_ABORT("%s: failed to allocate the thread pool", __func__);
    }
    tp->solo = new (solo) vorn_threadpool;
    // The value 1 reads as one active thread and no kickoffs, which is what makes
    // vorn_barrier_inline return at once for this record.
    tp->solo->graph_counter.store(1, std::memory_order_relaxed);
    tp->solo->chunk_counter.store(0, std::memory_order_relaxed);
    tp->solo->n_threads = 1;
    tp->solo->workers = nullptr;
    tp->solo->solo = tp->solo;

    int32_t cpumask_iter = 0;
    // Each worker's mask is filled in before its thread starts. The caller, thread 0, takes its
    // CPU last: with strict placement on CPUs 0 to 3 and four threads, workers 1 to 3 get 0 to 2
    // and the caller gets 3.
    for (int j = 1; j < tpp->n_threads; j++) {
        vorn_thread_cpumask_next(tpp->cpumask, tp->workers[j].cpumask, tpp->strict_cpu, &cpumask_iter);
        const int rc = pthread_create(&tp->workers[j].thread, nullptr, vorn_worker_main, &tp->workers[j]);
        VORN_ASSERT(rc == 0);
    }
    vorn_thread_cpumask_next(tpp->cpumask, tp->workers[0].cpumask, tpp->strict_cpu, &cpumask_iter);

    // This changes the priority of the calling thread itself. For a pool created paused it waits
    // until the kickoff that ends the pause.
    if (!tpp->paused) {
        vorn_thread_apply_priority(tpp->prio);
    }
    return tp;
}

struct vorn_threadpool * vorn_threadpool_new(struct vorn_threadpool_params * tpp) {
    // No graph or plan is bound yet; that has to happen before a kickoff, which derives its first
    // step from the bound graph.
    return vorn_threadpool_new_impl(tpp, nullptr, nullptr);
}

void vorn_threadpool_free(struct vorn_threadpool * tp) {
    if (tp == nullptr) {
        return;
    }

    pthread_mutex_lock(&tp->mutex);
    // Stop is stored before pause is cleared, so a worker that leaves the pause loop finds stop
    // set. Were pause left on, a paused worker would go back to waiting and the joins below would
    // never end.
    tp->stop.store(true, std::memory_order_release);
    tp->pause.store(false, std::memory_order_release);
    pthread_cond_broadcast(&tp->cond);
    pthread_mutex_unlock(&tp->mutex);

    // Record 0 belongs to the caller and has no thread to join. The locks and records may go only
    // after every worker has ended.
    for (int j = 1; j < tp->n_threads; j++) {
        void * ret = nullptr;
        const int rc = pthread_join(tp->workers[j].thread, &ret);
        VORN_ASSERT(rc == VORN_EXIT_SUCCESS || rc == VORN_EXIT_ABORTED);
    }

    pthread_mutex_destroy(&tp->mutex);
    pthread_cond_destroy(&tp->cond);
    pthread_mutex_destroy(&tp->barrier_mutex);
    pthread_cond_destroy(&tp->barrier_cond);
    pthread_mutex_destroy(&tp->step_mutex);
    pthread_cond_destroy(&tp->step_cond);

    vorn_aligned_free(tp->workers, tp->workers_size);
    // The solo record is reached through tp, so it goes first.
    tp->solo->~vorn_threadpool();
    vorn_aligned_free(tp->solo, sizeof(struct vorn_threadpool));
    tp->~vorn_threadpool();
    vorn_aligned_free(tp, sizeof(struct vorn_threadpool));
}

// ---------------------------------------------------------------- pause, resume, kickoff

static void vorn_threadpool_set_pause(struct vorn_threadpool * tp, bool value) {
    pthread_mutex_lock(&tp->mutex);
    if (tp->pause.load(std::memory_order_relaxed) != value) {
        tp->pause.store(value, std::memory_order_release);
        pthread_cond_broadcast(&tp->cond);
    }
    pthread_mutex_unlock(&tp->mutex);
}

void vorn_threadpool_pause(struct vorn_threadpool * tp) {
    // Does not wait for the workers: one in the middle of a computation finishes it and sleeps
    // when it returns to the top of its loop.
    vorn_threadpool_set_pause(tp, true);
}

void vorn_threadpool_resume(struct vorn_threadpool * tp) {
    vorn_threadpool_set_pause(tp, false);
}

void vorn_threadpool_kickoff(struct vorn_threadpool * tp, int n_threads) {
    // Worker records exist only up to the pool's own count, so a larger request is cut down to it.
    if (n_threads > tp->n_threads) {
        VORN_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads, tp->n_threads);
        n_threads = tp->n_threads;
    }

    pthread_mutex_lock(&tp->mutex);
    const uint32_t old = tp->graph_counter.load(std::memory_order_relaxed);
    // Replaces the thread count and adds one to the kickoff count: 0x00020004 with 3 threads
    // becomes 0x00030003. The value thus changes even when the thread count repeats, and a carry
    // out of the top is dropped without touching the low bits.
    const uint32_t counter = ((old & 0xffff0000u) | ((uint32_t) n_threads & 0xffffu)) + 0x10000u;
    // The first step goes out before the counter: a worker that sees the
    // counter finds its computation's step, never the last one's.
    tp->step_done.store(0, std::memory_order_relaxed);
    tp->step.store(vorn_graph_first_step(tp, n_threads, vorn_step_gen_of(counter)), std::memory_order_seq_cst);
    // Thread 0 never runs the worker loop, so its record is brought up to date by hand.
    tp->workers[0].last_graph = counter;
    // Pairs with the workers' acquire loads: whoever sees this value also sees the step and the
    // graph set up before it.
    tp->graph_counter.store(counter, std::memory_order_release);
    // A kickoff also ends a pause. The counter is already out, so workers leaving the pause loop
    // find the new computation.
    if (tp->pause.load(std::memory_order_relaxed)) {
        vorn_thread_apply_priority(tp->prio);
        tp->pause.store(false, std::memory_order_release);
    }
    pthread_cond_broadcast(&tp->cond);
    pthread_mutex_unlock(&tp->mutex);

    // Runs after the unlock, since workers need the mutex to return from their wait and join in.
    vorn_graph_compute_thread(&tp->workers[0]);
}

// ---------------------------------------------------------------- kernel services

void vorn_barrier_sleep(struct vorn_threadpool * tp, int32_t gen) {
#if defined(VORN_TSAN)
    const std::memory_order order = std::memory_order_acquire;
#else
    // Relaxed is enough for the spin because vorn_barrier_inline issues a full fence after the
    // wait; the ThreadSanitizer build has no such fence and relies on acquire.
    const std::memory_order order = std::memory_order_relaxed;
#endif
    vorn_spin_then_sleep(tp->barrier_generation, gen, order, tp->barrier_sleepers, tp->barrier_mutex, tp->barrier_cond);
}

void vorn_barrier_wake(struct vorn_threadpool * tp) {
    // The lock is needed although no data changes here: a sleeper that has just read the old
    // generation still holds it until it waits, so the broadcast cannot fall in that gap and be
    // lost.
    pthread_mutex_lock(&tp->barrier_mutex);
    pthread_cond_broadcast(&tp->barrier_cond);
    pthread_mutex_unlock(&tp->barrier_mutex);
}

void vorn_barrier(struct vorn_threadpool * tp) {
    vorn_barrier_inline(tp);
}

void vorn_threadpool_chunk_set(struct vorn_threadpool * tp, int value) {
    // Relaxed, so it orders nothing by itself: threads must be synchronised, by the barrier for
    // instance, between this store and their first claim.
    tp->chunk_counter.store(value, std::memory_order_relaxed);
}

int vorn_threadpool_chunk_add(struct vorn_threadpool * tp, int value) {
    // Returns the value before the addition, so each caller gets its own chunk: after a set to 4,
    // three adds of 1 give 4, 5 and 6 in some order. The counter has no upper limit, so the caller
    // checks the result against its chunk count.
    return tp->chunk_counter.fetch_add(value, std::memory_order_relaxed);
}
