// Thread pool: barrier and chunk counter under real threads, pool reuse,
// pause/resume, masks and parameter records.

#include "cpu-test.h"
#include "vorn-cpu/threadpool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

using namespace cpu_test;

namespace {

struct pool_deleter {
    void operator()(vorn_threadpool * tp) const { vorn_threadpool_free(tp); }
};
using pool_ptr = std::unique_ptr<vorn_threadpool, pool_deleter>;

pool_ptr make_pool(int n, bool paused = false, uint32_t poll = 50) {
    vorn_threadpool_params p = vorn_threadpool_params_default(n);
    p.paused = paused;
    p.poll = poll;
    return pool_ptr(vorn_threadpool_new(&p));
}

// x * y + x over a few nodes: enough work to spread over threads and a
// result to check for every element.
struct small_graph {
    context_ptr ctx = make_context(64 * 1024 * 1024);
    vorn_tensor * x = nullptr;
    vorn_tensor * y = nullptr;
    vorn_tensor * out = nullptr;
    vorn_cgraph * g = nullptr;

    small_graph() {
        x = tensor(ctx.get(), VORN_TYPE_F32, 37, 53);
        y = tensor(ctx.get(), VORN_TYPE_F32, 37, 53);
        fill(x, 1);
        fill(y, 2);
        vorn_tensor * m = node(ctx.get(), VORN_OP_MUL, VORN_TYPE_F32, x, x, y);
        vorn_tensor * s = node(ctx.get(), VORN_OP_MUL, VORN_TYPE_F32, x, m, y);
        out = node(ctx.get(), VORN_OP_SUB, VORN_TYPE_F32, x, s, x);
        g = vorn_new_graph(ctx.get());
        vorn_build_forward_expand(g, out);
    }

    void clear() { memset(out->data, 0, vorn_nbytes(out)); }

    void check() const {
        for (int64_t i1 = 0; i1 < x->ne[1]; i1++) {
            for (int64_t i0 = 0; i0 < x->ne[0]; i0++) {
                const float a = (float) get(x, i0, i1), b = (float) get(y, i0, i1);
                ASSERT_EQ((float) get(out, i0, i1), a * b * b - a) << i0 << "," << i1;
            }
        }
    }

    vorn_status run(int n_threads, vorn_threadpool * tp) {
        vorn_cplan plan = vorn_graph_plan(g, n_threads, tp);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        return vorn_graph_compute(g, &plan);
    }
};

} // namespace

TEST(ThreadPool, BarrierSeparatesPhasesAndChunksAreClaimedOnce) {
    // Threads drive the barrier and counter directly, as kernels do.
    for (int n : {1, 2, 3, 8}) {
        pool_ptr tp = make_pool(1);
        tp->graph_counter.store((uint32_t) n, std::memory_order_relaxed);

        constexpr int rounds = 50;
        constexpr int n_chunks = 97;
        std::atomic<int> arrived{0};
        std::vector<std::atomic<int>> claimed(n_chunks * rounds);
        std::atomic<bool> failed{false};

        auto body = [&](int ith) {
            for (int r = 0; r < rounds; r++) {
                arrived.fetch_add(1, std::memory_order_relaxed);
                if (ith == 0) {
                    vorn_threadpool_chunk_set(tp.get(), n);
                }
                vorn_barrier(tp.get());
                if (arrived.load(std::memory_order_relaxed) != n * (r + 1)) {
                    failed = true;
                }
                for (int c = ith; c < n_chunks; c = vorn_threadpool_chunk_add(tp.get(), 1)) {
                    claimed[r * n_chunks + c].fetch_add(1, std::memory_order_relaxed);
                }
                vorn_barrier(tp.get());
            }
        };
        std::vector<std::thread> threads;
        for (int i = 1; i < n; i++) threads.emplace_back(body, i);
        body(0);
        for (auto & t : threads) t.join();

        EXPECT_FALSE(failed) << n << " threads";
        for (auto & c : claimed) {
            ASSERT_EQ(c.load(), 1) << n << " threads";
        }
    }
}

// Waiters that outlast the spin sleep, and the last arrival wakes them; with
// one thread late in every round (more threads than cores look like this),
// phases stay apart and nobody is left asleep.
TEST(ThreadPool, BarrierWaitersSleepAndTheLastArrivalWakesThem) {
    // Polls cond for up to ten seconds: a guard against hanging, not a timing.
    auto eventually = [](auto cond) {
        for (int i = 0; i < 10000 && !cond(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return cond();
    };
    {
        pool_ptr tp = make_pool(1);
        tp->graph_counter.store(3u, std::memory_order_relaxed);
        std::atomic<int> passed{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; i++) {
            waiters.emplace_back([&] {
                vorn_barrier(tp.get());
                passed.fetch_add(1);
            });
        }
        EXPECT_TRUE(eventually([&] { return tp->barrier_sleepers.load() == 2; }));
        EXPECT_EQ(passed.load(), 0);
        vorn_barrier(tp.get());
        EXPECT_TRUE(eventually([&] { return passed.load() == 2; })) << "sleepers were not woken";
        if (passed.load() != 2) {
            vorn_barrier_wake(tp.get());  // let them go, so the test ends
        }
        for (auto & t : waiters) t.join();
        EXPECT_EQ(tp->barrier_sleepers.load(), 0);
        EXPECT_EQ(tp->barrier_arrivals.load(), 0);
    }
    if (HasFailure()) {
        return;  // the rounds below would sleep for ever
    }
    for (int n : {2, 4}) {
        pool_ptr tp = make_pool(1);
        tp->graph_counter.store((uint32_t) n, std::memory_order_relaxed);
        constexpr int rounds = 60;
        std::atomic<int> arrived{0};
        std::atomic<bool> failed{false};
        auto body = [&](int ith) {
            for (int r = 0; r < rounds; r++) {
                if (r % n == ith) {
                    std::this_thread::sleep_for(std::chrono::microseconds(r % 3 == 0 ? 200 : 20));
                }
                arrived.fetch_add(1, std::memory_order_relaxed);
                vorn_barrier(tp.get());
                if (arrived.load(std::memory_order_relaxed) != n * (r + 1)) {
                    failed = true;
                }
                vorn_barrier(tp.get());
            }
        };
        std::vector<std::thread> threads;
        for (int i = 1; i < n; i++) threads.emplace_back(body, i);
        body(0);
        for (auto & t : threads) t.join();
        EXPECT_FALSE(failed) << n << " threads";
        EXPECT_EQ(tp->barrier_sleepers.load(), 0) << n << " threads";
    }
}

TEST(ThreadPool, GraphResultsAgreeForEveryPoolShape) {
    small_graph sg;
    struct { int pool; int plan; bool paused; uint32_t poll; } cases[] = {
        {1, 1, false, 50},  // no worker threads at all
        {4, 4, false, 50},
        {4, 2, false, 50},  // higher workers stay out
        {8, 3, true, 50},   // a paused pool resumes at the next computation
        {3, 3, false, 0},   // workers never spin, they sleep at once
    };
    for (const auto & c : cases) {
        pool_ptr tp = make_pool(c.pool, c.paused, c.poll);
        for (int k = 0; k < 20; k++) {  // same count every time: the workers still wake
            sg.clear();
            ASSERT_EQ(sg.run(c.plan, tp.get()), VORN_STATUS_SUCCESS);
            sg.check();
        }
        vorn_threadpool_pause(tp.get());
        vorn_threadpool_resume(tp.get());
        vorn_threadpool_pause(tp.get());
        sg.clear();
        ASSERT_EQ(sg.run(c.plan, tp.get()), VORN_STATUS_SUCCESS);
        sg.check();
    }
}

namespace {

// A graph and the nodes whose bytes tell one computation from another.
struct node_graph {
    context_ptr ctx = make_context(64 * 1024 * 1024);
    std::vector<vorn_tensor *> nodes;
    vorn_cgraph * g = nullptr;

    // The nodes' bytes after a computation (each filled with 0x7f before).
    std::vector<std::vector<uint8_t>> run(int n_threads, vorn_threadpool * tp) {
        for (vorn_tensor * t : nodes) memset(t->data, 0x7f, vorn_nbytes(t));
        vorn_cplan plan = vorn_graph_plan(g, n_threads, tp);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        EXPECT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
        std::vector<std::vector<uint8_t>> out;
        for (vorn_tensor * t : nodes) {
            const uint8_t * d = (const uint8_t *) t->data;
            out.emplace_back(d, d + vorn_nbytes(t));
        }
        return out;
    }
};

// Nodes that the threads share: element-wise ones over 32K elements and a
// half-weight product in two passes (the activations' conversion, then the
// rows).
struct shared_graph : node_graph {
    shared_graph() {
        vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 256, 128);
        vorn_tensor * w = tensor(ctx.get(), VORN_TYPE_F16, 256, 1024);
        fill(x, 11);
        fill(w, 12);
        vorn_tensor * m = vorn_mul(ctx.get(), x, x);
        vorn_tensor * s = vorn_sub(ctx.get(), m, x);
        vorn_tensor * p = vorn_mul_mat(ctx.get(), w, s);
        vorn_tensor * q = vorn_scale(ctx.get(), p, 0.25f);
        nodes = {m, s, p, q};
        g = vorn_new_graph(ctx.get());
        vorn_build_forward_expand(g, q);
    }
};

// Holds one thread of the pool where it enters a computation, as if it had
// lost its core there, until let go (or, as a guard against hanging, for
// ten seconds).
struct held_thread {
    int ith = 0;
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    std::atomic<bool> outlasted_guard{false};
    std::atomic<int> holds{0};

    static void hook(int ith, void * data) {
        auto * h = (held_thread *) data;
        if (ith != h->ith) return;
        std::unique_lock<std::mutex> lock(h->m);
        h->holds++;
        if (!h->cv.wait_for(lock, std::chrono::seconds(10), [h] { return h->let_go; })) h->outlasted_guard = true;
    }
    // Waits (ten seconds at most) until the thread has come to the hook.
    void wait_held() {
        for (int i = 0; i < 10000 && holds.load() == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        let_go = true;
        cv.notify_all();
    }
};

} // namespace

// A node is done when its work is, not when every thread has come by: with
// one thread held before it claims anything, the others compute every node,
// its share included, bit for bit as one thread does; let go, it finds the
// computation over, and the next computations go on with it.
TEST(ThreadPool, AHeldThreadHoldsNoNodeUp) {
    shared_graph sg;
    const std::vector<std::vector<uint8_t>> want = sg.run(1, nullptr);
    for (int held : {1, 3}) {
        SCOPED_TRACE(held);
        pool_ptr tp = make_pool(4);
        held_thread h;
        h.ith = held;
        tp->join_hook_data = &h;
        tp->join_hook = held_thread::hook;
        EXPECT_EQ(sg.run(4, tp.get()), want);
        // On a loaded machine the held thread may get its core only after
        // the others are done: it is held then all the same, and must find
        // the computation over when let go.
        h.wait_held();
        h.release();
        EXPECT_FALSE(h.outlasted_guard) << "the computation waited for the held thread";
        for (int k = 0; k < 5; k++) EXPECT_EQ(sg.run(4, tp.get()), want);
        EXPECT_GE(h.holds, 1);
    }
}

namespace {

// Runs of small nodes around a node the threads share: s1 | b | s2 s3.
struct runs_graph : node_graph {
    runs_graph() {
        vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 64, 8);
        vorn_tensor * big = tensor(ctx.get(), VORN_TYPE_F32, 256, 128);
        fill(a, 13);
        fill(big, 14);
        vorn_tensor * s1 = vorn_add(ctx.get(), a, a);
        vorn_tensor * b = vorn_mul(ctx.get(), big, big);
        vorn_tensor * s2 = vorn_mul(ctx.get(), s1, a);
        vorn_tensor * s3 = vorn_sub(ctx.get(), s2, a);
        nodes = {s1, b, s2, s3};
        g = vorn_new_graph(ctx.get());
        for (vorn_tensor * t : {s1, b, s3}) vorn_build_forward_expand(g, t);
    }
};

} // namespace

// Runs of small nodes go to the caller's thread when it comes in time, the
// one after a shared node too (which the thread that ends that node would
// otherwise take at once): no other thread takes one, and the bits are the
// single thread's.
TEST(ThreadPool, RunsOfSmallNodesGoToTheCallersThread) {
    runs_graph rg;
    ASSERT_EQ(rg.g->n_nodes, 4);
    const std::vector<std::vector<uint8_t>> want = rg.run(1, nullptr);
    pool_ptr tp = make_pool(4);
    tp->caller_grace_ns = 1000000000;  // a second: the caller comes whatever the load
    for (int k = 0; k < 20; k++) EXPECT_EQ(rg.run(4, tp.get()), want) << "round " << k;
    EXPECT_EQ(tp->runs_taken_over.load(), 0u);
}

// A caller that does not come (held where it enters, as if it had lost its
// core) holds no run up for longer than the grace: the others take both
// runs, each once though all of them race for it at the end of a zero
// grace, and end the computation while it is held, bit for bit.
TEST(ThreadPool, RunsOfSmallNodesGoOnWithoutAHeldCaller) {
    runs_graph rg;
    const std::vector<std::vector<uint8_t>> want = rg.run(1, nullptr);
    pool_ptr tp = make_pool(4);
    tp->caller_grace_ns = 0;
    held_thread h;
    h.ith = 0;
    tp->join_hook_data = &h;
    tp->join_hook = held_thread::hook;
    std::atomic<bool> ended_while_held{false};
    std::thread releaser([&] {
        h.wait_held();
        for (int i = 0; i < 10000; i++) {
            if (vorn_step_seq(tp->step.load()) == VORN_STEP_END) {
                ended_while_held = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        h.release();
    });
    EXPECT_EQ(rg.run(4, tp.get()), want);
    releaser.join();
    EXPECT_TRUE(ended_while_held) << "the runs waited for the held caller";
    EXPECT_FALSE(h.outlasted_guard);
    EXPECT_EQ(tp->runs_taken_over.load(), 2u);
}

namespace {

// Slice 1 of this node waits (ten seconds at most, a guard against
// hanging) until a thread of the pool sleeps for want of an item; every
// slice copies its rows.
struct slow_slice {
    vorn_threadpool * tp = nullptr;
    std::atomic<bool> saw_sleeper{false};

    static void copy(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void * data) {
        auto * s = (slow_slice *) data;
        if (ith == 1) {
            for (int i = 0; i < 10000 && s->tp->step_sleepers.load() == 0; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (s->tp->step_sleepers.load() != 0) s->saw_sleeper = true;
        }
        for (int64_t r = ith; r < a->ne[1]; r += nth) {
            memcpy((char *) dst->data + r * dst->nb[1], (const char *) a->data + r * a->nb[1], (size_t) a->nb[1]);
        }
    }
};

} // namespace

// Threads left without an item while a slice runs long sleep once their
// spin is over, and the end of the step wakes them: the computations end,
// bit for bit, and so does the pool's release.
TEST(ThreadPool, StepWaitersSleepAndTheStepsEndWakesThem) {
    small_graph sg;
    slow_slice slow;
    vorn_tensor * y = vorn_map_custom1(sg.ctx.get(), sg.x, slow_slice::copy, VORN_N_TASKS_MAX, &slow);
    vorn_tensor * z = vorn_scale(sg.ctx.get(), y, 2.0f);
    vorn_cgraph * g = vorn_new_graph(sg.ctx.get());
    vorn_build_forward_expand(g, z);
    pool_ptr tp = make_pool(4);
    slow.tp = tp.get();
    for (int k = 0; k < 3; k++) {
        memset(z->data, 0, vorn_nbytes(z));
        vorn_cplan plan = vorn_graph_plan(g, 4, tp.get());
        ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
        EXPECT_TRUE(slow.saw_sleeper.exchange(false)) << "round " << k;
        for (int64_t i1 = 0; i1 < sg.x->ne[1]; i1++) {
            for (int64_t i0 = 0; i0 < sg.x->ne[0]; i0++) {
                ASSERT_EQ((float) get(z, i0, i1), 2.0f * (float) get(sg.x, i0, i1));
            }
        }
    }
    tp.reset();
}

TEST(ThreadPool, OwnPoolPerComputation) {
    small_graph sg;
    for (int n : {1, 2, 5, 8}) {
        sg.clear();
        ASSERT_EQ(sg.run(n, nullptr), VORN_STATUS_SUCCESS);
        sg.check();
    }
}

TEST(ThreadPool, MoreThreadsThanThePoolAreClampedWithAWarning) {
    small_graph sg;
    pool_ptr tp = make_pool(2);
    log_capture logs;
    vorn_cplan plan = vorn_graph_plan(sg.g, 8, tp.get());
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(vorn_graph_compute(sg.g, &plan), VORN_STATUS_SUCCESS);
    sg.check();
    EXPECT_TRUE(logs.contains("cplan requested more threads (8) than available (2)\n"));
}

TEST(ThreadPool, StrictCpuMaskIsHandedOutRoundRobin) {
    vorn_threadpool_params p = vorn_threadpool_params_default(4);
    p.cpumask[2] = true;
    p.cpumask[5] = true;
    p.strict_cpu = true;
    pool_ptr tp(vorn_threadpool_new(&p));
    const int expected[4] = {5, 2, 5, 2};  // thread 0 is served last
    for (int i = 0; i < 4; i++) {
        for (int c = 0; c < VORN_MAX_N_THREADS; c++) {
            EXPECT_EQ(tp->workers[i].cpumask[c], c == expected[i]) << "thread " << i << " cpu " << c;
        }
    }

    p.strict_cpu = false;
    pool_ptr loose(vorn_threadpool_new(&p));
    EXPECT_TRUE(loose->workers[3].cpumask[2] && loose->workers[3].cpumask[5]);
}

TEST(ThreadPool, ParamsMatchIgnoresPaused) {
    vorn_threadpool_params a = vorn_threadpool_params_default(6);
    vorn_threadpool_params b = vorn_threadpool_params_default(6);
    EXPECT_EQ(a.poll, 50u);
    EXPECT_EQ(a.prio, 0);
    b.paused = true;
    EXPECT_TRUE(vorn_threadpool_params_match(&a, &b));
    b.cpumask[511] = true;
    EXPECT_FALSE(vorn_threadpool_params_match(&a, &b));
    b = a;
    b.poll = 0;
    EXPECT_FALSE(vorn_threadpool_params_match(&a, &b));
}

TEST(ThreadPool, PriorityLevelsMapToPolicies) {
    struct row { int32_t prio; int policy; int priority; };
    const row rows[] = {
        {VORN_SCHED_PRIO_MEDIUM, SCHED_FIFO, 40},
        {VORN_SCHED_PRIO_HIGH, SCHED_FIFO, 80},
        {VORN_SCHED_PRIO_REALTIME, SCHED_FIFO, 90},
        {VORN_SCHED_PRIO_LOW, SCHED_OTHER, 0},
        // levels outside the known set
        {4, SCHED_OTHER, 0},
        {-2, SCHED_OTHER, 0},
        {INT32_MAX, SCHED_OTHER, 0},
        {INT32_MIN, SCHED_OTHER, 0},
    };
    for (const row & r : rows) {
        int policy = -1, priority = -1;
        vorn_thread_priority_policy(r.prio, &policy, &priority);
        EXPECT_EQ(policy, r.policy) << r.prio;
        EXPECT_EQ(priority, r.priority) << r.prio;
    }
}

TEST(ThreadPool, FreeNullAndNuma) {
    vorn_threadpool_free(nullptr);
    vorn_numa_init();
    EXPECT_FALSE(vorn_is_numa());
}

TEST(ThreadPool, KickoffCountWrapsWithoutOverflow) {
    // The kickoff count lives in the upper half of an unsigned counter.
    small_graph sg;
    pool_ptr tp = make_pool(2, /*paused=*/true);  // the worker must not look yet
    tp->graph_counter.store(0xffff0002u, std::memory_order_relaxed);
    tp->workers[1].last_graph = 0xffff0002u;
    sg.clear();
    ASSERT_EQ(sg.run(2, tp.get()), VORN_STATUS_SUCCESS);
    sg.check();
    EXPECT_EQ(tp->graph_counter.load(), 0x00000002u);
}

TEST(ThreadPoolDeath, ThreadCountOutOfRange) {
    for (int n : {0, 65536}) {
        vorn_threadpool_params p = vorn_threadpool_params_default(n);
        EXPECT_DEATH(vorn_threadpool_new(&p), "tpp->n_threads >= 1 && tpp->n_threads <= 65535");
    }
}
