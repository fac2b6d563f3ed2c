// The stand-in GPU's executor: threadgroups on a worker pool, threads as
// fibers meeting at barriers and simdgroup functions.

#include "exec.h"
#include "fiber.h"

#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_gpu {

namespace {

enum lane_state : int { LANE_RUN = 0, LANE_AT_BARRIER, LANE_AT_SIMD, LANE_AT_SETTLE, LANE_DONE };

const char * op_name(int op) {
    static const char * const names[] = {
        "?", "simd_sum", "simd_product", "simd_max", "simd_min", "simd_prefix_inclusive_sum",
        "simd_prefix_exclusive_sum", "simd_shuffle", "simd_shuffle_down", "simd_shuffle_up", "simd_shuffle_xor",
        "simd_broadcast", "simd_broadcast_first", "simd_any", "simd_all", "simd_ballot", "simdgroup_barrier",
    };
    return op > 0 && op < SIMD_OP_COUNT ? names[op] : "?";
}

constexpr int MAX_SIMDGROUPS = MAX_THREADS_PER_GROUP / SIMD_WIDTH;

} // namespace

// One worker's threadgroup: reused from one threadgroup to the next.
struct group_state {
    const dispatch_desc * desc = nullptr;
    dim3 position = {0, 0, 0};
    int n_lanes = 0;
    int alive = 0;            // lanes that have not returned
    bool plain = false;
    bool reverse = false;     // the round runs the lanes last to first
    fiber sched;
    lane_ctx lanes[MAX_THREADS_PER_GROUP];
    fiber fibers[MAX_THREADS_PER_GROUP];
    // Fiber i waits in lane_main for its next threadgroup: it is resumed
    // where it stopped instead of being started afresh, which saves the
    // start and keeps the processor's return predictions in step.
    bool parked[MAX_THREADS_PER_GROUP] = {};
    // Live lanes of each simdgroup and how many of them wait in a
    // simdgroup function or a settle; live lanes at the barrier. When a
    // round ends, every live lane waits somewhere.
    int live[MAX_SIMDGROUPS] = {};
    int at_simd[MAX_SIMDGROUPS] = {};
    int at_settle[MAX_SIMDGROUPS] = {};
    int at_barrier = 0;
    // the extents the lanes' fixed records were last set for
    dim3 shape_threads = {0, 0, 0};
    dim3 shape_groups = {0, 0, 0};
    alignas(16) unsigned char slots[2][MAX_THREADS_PER_GROUP][SIMD_SLOT_BYTES];
    uint32_t active[2][MAX_SIMDGROUPS];
    // A meeting's result is read by its lanes before any of them can reach
    // the next meeting of the same parity.
    alignas(16) unsigned char result[2][MAX_SIMDGROUPS][SIMD_SLOT_BYTES];
    bool result_ready[2][MAX_SIMDGROUPS];
    // Deferred matrix products of each simdgroup, in the order deferred:
    // what the lanes share, and each lane's part.
    deferred_head heads[MAX_SIMDGROUPS][MAX_DEFERRED_PRODUCTS];
    deferred_part parts[MAX_THREADS_PER_GROUP][MAX_DEFERRED_PRODUCTS];
    int n_products[MAX_SIMDGROUPS] = {};
    matrix_product gathered;    // the product being computed
    std::vector<unsigned char> memory[MAX_THREADGROUP_BUFFERS];
    void * memory_ptr[MAX_THREADGROUP_BUFFERS] = {};

    group_state() {
        fiber_init_thread(sched);
        for (auto & sg : heads) {
            for (deferred_head & h : sg) h.active = 0;
        }
    }
    ~group_state() {
        for (fiber & f : fibers) fiber_release(f);
        fiber_release(sched);
    }
};

__thread lane_ctx * t_running_lane = nullptr;
__thread const constant_values * t_constants = nullptr;

namespace {

thread_local std::unique_ptr<group_state> t_group;

std::mutex g_options_mutex;
exec_options g_options = {0, false, false, false};

[[noreturn]] void kernel_fault(const group_state & g, const std::string & what) {
    VORN_ABORT("stand-in GPU: threadgroup (%u, %u, %u): %s", g.position.x, g.position.y, g.position.z, what.c_str());
}

// Ends the running lane's turn in the round: switches straight to the next
// lane of the round's order that can run, or back to the scheduler when the
// round is over. One switch per turn instead of two through the scheduler;
// the lanes run in the same order either way.
void end_turn(lane_ctx & l) {
    group_state & g = *l.group;
    const int n = g.n_lanes;
    const int i = static_cast<int>(l.thread_index_in_threadgroup);
    for (int k = (g.reverse ? n - 1 - i : i) + 1; k < n; ++k) {
        const int j = g.reverse ? n - 1 - k : k;
        if (g.lanes[j].state == LANE_RUN) {
            t_running_lane = &g.lanes[j];
            fiber_switch(*static_cast<fiber *>(l.fiber), g.fibers[j]);
            return;
        }
    }
    t_running_lane = nullptr;
    fiber_switch(*static_cast<fiber *>(l.fiber), g.sched);
}

// Lane i of every threadgroup its worker runs: the kernel, then a wait for
// the next threadgroup (which may run another kernel).
void lane_main(void * arg) {
    lane_ctx * lane = static_cast<lane_ctx *>(arg);
    group_state & g = *lane->group;
    const uint32_t i = lane->thread_index_in_threadgroup;
    fiber_started();
    while (true) {
        g.desc->entry(g.desc->arg);
        if (lane->products) {
            // a matrix settles what it takes part in before its storage goes
            kernel_fault(g, "thread " + std::to_string(i) + " returned with a simdgroup matrix product deferred");
        }
        lane->state = LANE_DONE;
        --g.alive;
        --g.live[lane->simdgroup_index_in_threadgroup];
        g.parked[i] = true;
        end_turn(*lane);
    }
}

std::string describe_waits(const group_state & g) {
    std::string s;
    int listed = 0;
    for (int i = 0; i < g.n_lanes && listed < 8; ++i) {
        const lane_ctx & l = g.lanes[i];
        if (l.state == LANE_DONE) continue;
        char line[96];
        snprintf(line, sizeof line, "%sthread %d at %s", listed ? ", " : "", i,
                 l.state == LANE_AT_BARRIER  ? "threadgroup_barrier"
                 : l.state == LANE_AT_SETTLE ? "simdgroup matrix product"
                                             : op_name(l.meet_op));
        s += line;
        ++listed;
    }
    return s;
}

// Computes the matrix products simdgroup sg deferred, in order, while all
// its live lanes wait. A live lane that left out a product is at a meeting
// its partners in the product never reach (a lane that settles early, as
// one returning does, just takes no part in the products after it).
void run_products(group_state & g, int sg) {
    const int count = g.n_products[sg];
    if (count == 0) return;
    const int first = sg * SIMD_WIDTH, last = std::min(g.n_lanes, first + SIMD_WIDTH);
    matrix_product & p = g.gathered;
    for (int j = 0; j < count; ++j) {
        deferred_head & h = g.heads[sg][j];
        for (int i = first; i < last; ++i) {
            const int k = i - first;
            if ((h.active >> k) & 1u) {
                const deferred_part & q = g.parts[i][j];
                p.a[2 * k] = q.a[0];
                p.a[2 * k + 1] = q.a[1];
                p.b[2 * k] = q.b[0];
                p.b[2 * k + 1] = q.b[1];
                p.c[k] = q.c;
                p.d[k] = q.d;
                continue;
            }
            const lane_ctx & l = g.lanes[i];
            if (l.state == LANE_AT_SIMD || l.state == LANE_AT_BARRIER) {
                kernel_fault(g, "threads wait at different meeting points and can never all meet: thread " +
                                    std::to_string(first + __builtin_ctz(h.active)) + " at simdgroup matrix product, " +
                                    describe_waits(g));
            }
            p.a[2 * k] = p.a[2 * k + 1] = 0.0f;
            p.b[2 * k] = p.b[2 * k + 1] = 0.0f;
        }
        for (int i = last; i < first + SIMD_WIDTH; ++i) {
            p.a[2 * (i - first)] = p.a[2 * (i - first) + 1] = 0.0f;
            p.b[2 * (i - first)] = p.b[2 * (i - first) + 1] = 0.0f;
        }
        p.active = h.active;
        p.seq = h.seq;
        p.run = h.run;
        p.run(p);
        h.active = 0;
    }
    g.n_products[sg] = 0;
    for (int i = first; i < last; ++i) {
        lane_ctx & l = g.lanes[i];
        l.products = 0;
        l.product_lo = UINTPTR_MAX;
        l.product_hi = 0;
    }
}

// Releases the simdgroups whose live lanes all wait in a simdgroup function
// (or settle their matrix products), then the threadgroup when all its live
// threads wait at its barrier.
bool release_meetings(group_state & g) {
    bool released = false;
    const int n_sg = (g.n_lanes + SIMD_WIDTH - 1) / SIMD_WIDTH;
    for (int sg = 0; sg < n_sg; ++sg) {
        const int live = g.live[sg];
        if (live == 0) continue;
        const int first = sg * SIMD_WIDTH, last = std::min(g.n_lanes, first + SIMD_WIDTH);
        if (g.at_settle[sg]) {
            run_products(g, sg);
            for (int i = first; i < last; ++i) {
                if (g.lanes[i].state == LANE_AT_SETTLE) g.lanes[i].state = LANE_RUN;
            }
            g.at_settle[sg] = 0;
            released = true;
            continue;
        }
        if (g.at_simd[sg] != live) continue;
        run_products(g, sg);
        uint32_t mask = 0;
        const lane_ctx * lead = nullptr;
        for (int i = first; i < last; ++i) {
            lane_ctx & l = g.lanes[i];
            if (l.state == LANE_DONE) continue;
            if (!lead) {
                lead = &l;
            } else if (l.meet_op != lead->meet_op || l.simd_seq != lead->simd_seq) {
                kernel_fault(g, "lanes of simdgroup " + std::to_string(sg) + " meet in different calls: " +
                             op_name(lead->meet_op) + " (meeting " + std::to_string(lead->simd_seq) + ") and " +
                             op_name(l.meet_op) + " (meeting " + std::to_string(l.simd_seq) + ")");
            }
            mask |= 1u << (i - first);
            l.state = LANE_RUN;
        }
        const int par = static_cast<int>(lead->simd_seq & 1u);
        g.active[par][sg] = mask;
        g.result_ready[par][sg] = false;
        g.at_simd[sg] = 0;
        released = true;
    }
    if (released) return true;
    if (g.alive == 0 || g.at_barrier != g.alive) return false;
    for (int sg = 0; sg < n_sg; ++sg) run_products(g, sg);
    for (int i = 0; i < g.n_lanes; ++i) {
        if (g.lanes[i].state == LANE_AT_BARRIER) g.lanes[i].state = LANE_RUN;
    }
    g.at_barrier = 0;
    return true;
}

bool same_extents(dim3 a, dim3 b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

void run_group(group_state & g, const dispatch_desc & d, dim3 pos, const exec_options & opt) {
    g.desc = &d;
    g.position = pos;
    const int n = static_cast<int>(d.threads.x * d.threads.y * d.threads.z);
    g.n_lanes = n;
    g.plain = d.plain && !opt.force_fibers;
    const uint32_t n_sg = static_cast<uint32_t>((n + SIMD_WIDTH - 1) / SIMD_WIDTH);
    for (int b = 0; b < MAX_THREADGROUP_BUFFERS; ++b) {
        const size_t len = d.threadgroup_memory_len[b];
        if (len == 0) {
            g.memory_ptr[b] = nullptr;
            continue;
        }
        const size_t padded = (len + 15) & ~static_cast<size_t>(15);
        if (g.memory[b].size() < padded + 16) g.memory[b].resize(padded + 16);
        unsigned char * p = g.memory[b].data();
        p += (16 - reinterpret_cast<uintptr_t>(p) % 16) % 16;
        // Unwritten threadgroup memory reads as NaN: a kernel that relies on
        // it being zero fails here as it would on a GPU.
        memset(p, 0xff, padded);
        g.memory_ptr[b] = p;
    }
    // the lanes' fixed records depend on the dispatch's extents alone
    const bool same_shape = same_extents(g.shape_threads, d.threads) && same_extents(g.shape_groups, d.groups);
    g.shape_threads = d.threads;
    g.shape_groups = d.groups;
    for (int i = 0; i < n; ++i) {
        lane_ctx & l = g.lanes[i];
        if (!same_shape) {
            const uint32_t u = static_cast<uint32_t>(i);
            l.thread_position_in_threadgroup = {u % d.threads.x, (u / d.threads.x) % d.threads.y,
                                                u / (d.threads.x * d.threads.y)};
            l.threads_per_threadgroup = d.threads;
            l.threadgroups_per_grid = d.groups;
            l.thread_index_in_threadgroup = u;
            l.simdgroup_index_in_threadgroup = u / SIMD_WIDTH;
            l.thread_index_in_simdgroup = u % SIMD_WIDTH;
            l.simdgroups_per_threadgroup = n_sg;
            l.fiber = &g.fibers[i];
            l.group = &g;
        }
        l.threadgroup_position_in_grid = pos;
        l.simd_seq = 0;
        l.state = LANE_RUN;
        l.meet_op = 0;
        l.products = 0;
        l.product_seq = 0;
        l.product_lo = UINTPTR_MAX;
        l.product_hi = 0;
        // a plain kernel may have the extents of the last one run as fibers
        l.product_heads = g.plain ? nullptr : g.heads[l.simdgroup_index_in_threadgroup];
        l.product_parts = g.parts[i];
        l.product_count = &g.n_products[l.simdgroup_index_in_threadgroup];
    }
    for (uint32_t sg = 0; sg < n_sg; ++sg) {
        g.n_products[sg] = 0;
        g.live[sg] = std::min(SIMD_WIDTH, n - static_cast<int>(sg) * SIMD_WIDTH);
        g.at_simd[sg] = g.at_settle[sg] = 0;
    }
    g.at_barrier = 0;
    if (g.plain) {
        for (int k = 0; k < n; ++k) {
            t_running_lane = &g.lanes[opt.reverse_lanes ? n - 1 - k : k];
            d.entry(d.arg);
        }
        t_running_lane = nullptr;
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (g.parked[i]) continue;
        if (!fiber_prepare(g.fibers[i], lane_main, &g.lanes[i])) {
            VORN_ABORT("stand-in GPU: cannot map a stack for thread %d", i);
        }
    }
    g.alive = n;
    g.reverse = opt.reverse_lanes;
    while (true) {
        // a round: the first lane that can run starts it, each hands over to the next
        for (int k = 0; k < n; ++k) {
            const int i = opt.reverse_lanes ? n - 1 - k : k;
            if (g.lanes[i].state != LANE_RUN) continue;
            t_running_lane = &g.lanes[i];
            fiber_switch(g.sched, g.fibers[i]);
            break;
        }
        t_running_lane = nullptr;
        if (g.alive == 0) break;
        if (!release_meetings(g)) {
            kernel_fault(g, "threads wait at different meeting points and can never all meet: " + describe_waits(g));
        }
    }
}

// A blocking pool: the caller and the workers take threadgroups from a
// shared counter until none is left.
class worker_pool {
  public:
    ~worker_pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread & t : threads_) t.join();
    }

    void run(int workers, size_t count, const std::function<void(size_t)> & fn) {
        std::lock_guard<std::mutex> one_job(job_mutex_);
        grow(workers - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fn_ = &fn;
            count_ = count;
            next_.store(0);
            helpers_ = std::min(workers - 1, static_cast<int>(threads_.size()));
            busy_ = helpers_;
            ++generation_;
        }
        cv_.notify_all();
        work();
        std::unique_lock<std::mutex> lock(mutex_);
        done_cv_.wait(lock, [&] { return busy_ == 0; });
        fn_ = nullptr;
    }

  private:
    void work() {
        for (size_t i; (i = next_.fetch_add(1)) < count_;) (*fn_)(i);
    }

    void grow(int n) {
        while (static_cast<int>(threads_.size()) < n) {
            const int id = static_cast<int>(threads_.size());
            threads_.emplace_back([this, id] { loop(id); });
        }
    }

    void loop(int id) {
        uint64_t seen = 0;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || (generation_ != seen && id < helpers_); });
                if (stop_) return;
                seen = generation_;
            }
            work();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (--busy_ == 0) done_cv_.notify_all();
            }
        }
    }

    std::mutex job_mutex_;
    std::mutex mutex_;
    std::condition_variable cv_, done_cv_;
    std::vector<std::thread> threads_;
    const std::function<void(size_t)> * fn_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    int helpers_ = 0;
    int busy_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
};

worker_pool & pool() {
    static worker_pool p;
    return p;
}

// The processors this process may use (its affinity mask and CPU quota), at
// most 8: the processors online counted those of the whole machine, so a
// process confined to two of eight ran eight workers, each with its own
// threadgroup state and fiber stacks, taking turns on two cores.
int default_workers() {
    return std::clamp(vorn_cpu_usable_count(), 1, 8);
}

} // namespace

simd_view simd_meet(simd_op op, const void * value, size_t size) {
    lane_ctx & l = *t_running_lane;
    group_state & g = *l.group;
    if (g.plain) {
        kernel_fault(g, std::string("a kernel run as a plain loop calls ") + op_name(op));
    }
    const int par = static_cast<int>(l.simd_seq & 1u);
    unsigned char * slot = g.slots[par][l.thread_index_in_threadgroup];
    // the common sizes as fixed copies, not a library call
    switch (size) {
        case 0: break;
        case 4: memcpy(slot, value, 4); break;
        case 8: memcpy(slot, value, 8); break;
        case 16: memcpy(slot, value, 16); break;
        default: memcpy(slot, value, size); break;
    }
    l.meet_op = op;
    l.state = LANE_AT_SIMD;
    ++g.at_simd[l.simdgroup_index_in_threadgroup];
    end_turn(l);
    t_running_lane = &l;
    l.simd_seq++;
    const uint32_t sg = l.simdgroup_index_in_threadgroup;
    return {&g.slots[par][sg * SIMD_WIDTH][0], g.active[par][sg], l.thread_index_in_simdgroup, g.result[par][sg],
            &g.result_ready[par][sg]};
}

void threadgroup_barrier() {
    lane_ctx & l = *t_running_lane;
    group_state & g = *l.group;
    if (g.plain) {
        kernel_fault(g, "a kernel run as a plain loop calls threadgroup_barrier");
    }
    l.state = LANE_AT_BARRIER;
    ++g.at_barrier;
    end_turn(l);
    t_running_lane = &l;
}

void defer_matrix_product_prepare() {
    lane_ctx & l = *t_running_lane;
    if (l.group->plain) {
        kernel_fault(*l.group, "a kernel run as a plain loop calls simdgroup matrix product");
    }
    settle_matrix_products();
}

void defer_matrix_product_mismatch(const deferred_head & h, void (*run)(const matrix_product & p)) {
    const lane_ctx & l = *t_running_lane;
    kernel_fault(*l.group, "lanes of simdgroup " + std::to_string(l.simdgroup_index_in_threadgroup) +
                               " meet in different calls: simdgroup matrix products " + std::to_string(h.seq) +
                               " and " + std::to_string(l.product_seq) + (h.run != run ? " of different types" : ""));
}

void settle_matrix_products() {
    lane_ctx & l = *t_running_lane;
    if (!l.products) return;
    l.state = LANE_AT_SETTLE;
    group_state & g = *l.group;
    ++g.at_settle[l.simdgroup_index_in_threadgroup];
    end_turn(l);
    t_running_lane = &l;
}

void * threadgroup_memory(int index) {
    if (index < 0 || index >= MAX_THREADGROUP_BUFFERS) return nullptr;
    return t_running_lane->group->memory_ptr[index];
}

exec_options get_exec_options() {
    std::lock_guard<std::mutex> lock(g_options_mutex);
    return g_options;
}

void set_exec_options(const exec_options & options) {
    std::lock_guard<std::mutex> lock(g_options_mutex);
    g_options = options;
}

void dispatch(const dispatch_desc & d) {
    const uint64_t threads = static_cast<uint64_t>(d.threads.x) * d.threads.y * d.threads.z;
    const uint64_t groups = static_cast<uint64_t>(d.groups.x) * d.groups.y * d.groups.z;
    if (threads == 0 || groups == 0) return;
    if (threads > MAX_THREADS_PER_GROUP) {
        VORN_ABORT("stand-in GPU: %llu threads per threadgroup, at most %d", static_cast<unsigned long long>(threads),
                   MAX_THREADS_PER_GROUP);
    }
    const exec_options opt = get_exec_options();
    const int workers = static_cast<int>(std::min<uint64_t>(opt.workers > 0 ? opt.workers : default_workers(), groups));
    auto one = [&](size_t k) {
        const uint64_t idx = opt.reverse_groups ? groups - 1 - k : k;
        const dim3 pos = {static_cast<uint32_t>(idx % d.groups.x), static_cast<uint32_t>((idx / d.groups.x) % d.groups.y),
                          static_cast<uint32_t>(idx / (static_cast<uint64_t>(d.groups.x) * d.groups.y))};
        if (!t_group) t_group = std::make_unique<group_state>();
        const constant_values * saved = t_constants;
        t_constants = d.constants;
        run_group(*t_group, d, pos, opt);
        t_constants = saved;
    };
    if (workers <= 1) {
        for (uint64_t k = 0; k < groups; ++k) one(k);
        return;
    }
    const std::function<void(size_t)> fn = one;
    pool().run(workers, groups, fn);
}

} // namespace vorn_gpu
