// Custom operators: the stored function is called once on every thread of
// the computation with its sources, thread index, thread count and user data.

#include "kernel-test.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

using namespace kernel_test;

namespace {

// Shared by the threads of one computation through the user data pointer. A set swallows repeats
// and the counter does not, so count and ith.size() both equal to the thread count mean that no
// index called twice.
struct calls {
    std::mutex m;
    std::set<int> ith;
    std::set<int> nth;
    std::atomic<int> count{0};
    void note(int i, int n) {
        // Inserting into a std::set from several threads at once is a data race, so both sets
        // change only under the lock.
        std::lock_guard<std::mutex> lock(m);
        ith.insert(i);
        nth.insert(n);
        count++;
    }
};

// Writes dst = a + b + c element-wise, rows split by ith/nth.
void add3(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * c, int ith, int nth, void * ud) {
    static_cast<calls *>(ud)->note(ith, nth);
    // Rows are dealt out in turn: with 7 rows and nth = 4, thread 1 writes rows 1 and 5, thread 3
    // only row 3. No row has two writers, so dst needs no lock.
    for (int64_t r = ith; r < dst->ne[1]; r += nth)
        for (int64_t i = 0; i < dst->ne[0]; i++)
            set(dst, get(a, i, r) + (b ? get(b, i, r) : 0) + (c ? get(c, i, r) : 0), i, r);
}
// These adapters pass null for a source their form lacks, and add3 counts it as 0.
void f1(vorn_tensor * d, const vorn_tensor * a, int ith, int nth, void * ud) { add3(d, a, nullptr, nullptr, ith, nth, ud); }
void f2(vorn_tensor * d, const vorn_tensor * a, const vorn_tensor * b, int ith, int nth, void * ud) { add3(d, a, b, nullptr, ith, nth, ud); }
void f3(vorn_tensor * d, const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * c, int ith, int nth, void * ud) { add3(d, a, b, c, ith, nth, ud); }
// This form gets no source arguments, so it reads them from the node itself.
void f4(vorn_tensor * d, int ith, int nth, void * ud) { add3(d, d->src[0], d->src[1], d->src[2], ith, nth, ud); }

} // namespace

TEST(CustomKernel, EveryFormCallsItsFunctionOnEveryThread) {
    for (int form = 1; form <= 4; form++) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE("form " + std::to_string(form) + ", threads " + std::to_string(threads));
            calls seen;
            context_ptr ctx = make_context();
            vorn_tensor * a = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 7), 1);
            vorn_tensor * b = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 7), 2);
            vorn_tensor * c = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 7), 3);
            vorn_tensor * args[3] = {a, b, c};
            // The forms ask for 1, VORN_N_TASKS_MAX, 2 and 1 tasks, yet the checks below expect
            // the thread count to decide: form 3 on four threads must see nth = 4, not 2.
            vorn_tensor * out = form == 1 ? vorn_map_custom1(ctx.get(), a, f1, 1, &seen)
                              : form == 2 ? vorn_map_custom2(ctx.get(), a, b, f2, VORN_N_TASKS_MAX, &seen)
                              : form == 3 ? vorn_map_custom3(ctx.get(), a, b, c, f3, 2, &seen)
                              : vorn_custom_4d(ctx.get(), VORN_TYPE_F32, 5, 7, 1, 1, args, 3, f4, 1, &seen);
            // another node of all-thread task count decides the thread count
            ASSERT_EQ(compute(ctx.get(), out, threads), VORN_STATUS_SUCCESS);
            EXPECT_EQ(seen.count.load(), threads);
            EXPECT_EQ(seen.nth, std::set<int>{threads});
            EXPECT_EQ((int) seen.ith.size(), threads);
            for (int64_t r = 0; r < 7; r++)
                for (int64_t i = 0; i < 5; i++) {
                    const double want = get(a, i, r) + (form >= 2 || form == 4 ? get(b, i, r) : 0) + (form >= 3 ? get(c, i, r) : 0);
                    EXPECT_FLOAT_EQ((float) get(out, i, r), (float) want);
                }
        }
    }
}

TEST(CustomKernel, AloneWithOneTaskTheGraphRunsOnOneThread) {
    calls seen;
    context_ptr ctx = make_context();
    vorn_tensor * a = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 7), 1);
    vorn_tensor * out = vorn_map_custom1(ctx.get(), a, f1, 1, &seen);
    // Built by hand so that the custom node is the only operator: its single task wins over the 4
    // threads offered.
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, out);
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), g, 4), VORN_STATUS_SUCCESS);
    EXPECT_EQ(seen.count.load(), 1);
    EXPECT_EQ(seen.nth, std::set<int>{1});
}

namespace {

std::atomic<int> g_abort_reports{0};

// Waits a while for a second report, then says how many it saw.
void count_abort_reports(const char *) {
    // The increment is atomic, so each reporter gets its own number. The first then polls for up
    // to 500 sleeps of 1 ms, which gives a second failing thread time to show up in the total.
    const int mine = ++g_abort_reports;
    for (int i = 0; i < 500 && g_abort_reports.load() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fprintf(stderr, "report %d of %d\n", mine, g_abort_reports.load());
}

void fail_on_every_thread(vorn_tensor *, const vorn_tensor *, int, int, void *) {
    VORN_ABORT("every thread stops here");
}

} // namespace

TEST(CustomKernelDeathTest, ThreadsFailingTogetherReportOnce) {
    // The statement runs in a child process, so the callback and the counter stay unchanged in the
    // parent. A second report would break the pattern, which is anchored at both ends.
    EXPECT_DEATH({
        vorn_set_abort_callback(count_abort_reports);
        context_ptr ctx = make_context();
        vorn_tensor * out = vorn_map_custom1(ctx.get(), tensor(ctx.get(), VORN_TYPE_F32, 4), fail_on_every_thread, 8, nullptr);
        vorn_cgraph * g = vorn_new_graph(ctx.get());
        vorn_build_forward_expand(g, out);
        (void) vorn_graph_compute_with_ctx(ctx.get(), g, 8);
    }, "^report 1 of 1\n(qemu: [^\n]*\n?)?$");
}
