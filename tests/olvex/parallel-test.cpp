// A transcription's non-graph work on the CPU backend's kept workers: every
// task runs once whatever the thread count, and a run inside a run stays on
// its thread.

#include "decoding.h"
#include "parallel.h"
#include "vorn-cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

TEST(DecodingPasses, EveryTaskRunsOnceAndNestedRunsStayOnTheirThread) {
    backend_ptr cpu(vorn_backend_cpu_init());
    ASSERT_TRUE(cpu);
    olvex_parallel bound, unbound;
    ASSERT_TRUE(bound.bind({cpu.get()}));
    EXPECT_FALSE(unbound.bind({}));
    for (olvex_parallel * par : {&bound, &unbound}) {
        for (int n_threads : {-3, 0, 1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << (par == &bound ? "bound, " : "unbound, ") << n_threads << " threads");
            std::vector<std::atomic<int>> hits(8);
            std::atomic<int> nth_seen{0}, nested_ok{0};
            par->run(n_threads, [&](int ith, int nth) {
                hits[(size_t) ith]++;
                nth_seen = nth;
                const std::thread::id self = std::this_thread::get_id();
                par->run(4, [&](int i, int n) { nested_ok += i == 0 && n == 1 && std::this_thread::get_id() == self; });
            });
            const int nth = nth_seen.load();
            EXPECT_GE(nth, 1);
            EXPECT_LE(nth, std::max(1, n_threads));
            if (par == &unbound) {
                EXPECT_EQ(nth, 1);
            }
            for (int i = 0; i < 8; i++) EXPECT_EQ(hits[(size_t) i].load(), i < nth ? 1 : 0) << i;
            EXPECT_EQ(nested_ok.load(), nth);

            // Runs of decoders: each index once, in runs no more than the
            // threads there are.
            for (int n_items : {0, 1, 3, 5, 8}) {
                std::vector<std::atomic<int>> items((size_t) n_items);
                std::atomic<int>              runs{0};
                olvex_for_each_decoder_run(par, n_items, n_threads, [&](int32_t first, int32_t count) {
                    runs++;
                    EXPECT_GT(count, 0);
                    for (int32_t j = first; j < first + count; ++j) items[(size_t) j]++;
                });
                for (int j = 0; j < n_items; ++j) EXPECT_EQ(items[(size_t) j].load(), 1) << "item " << j;
                EXPECT_LE(runs.load(), std::max(1, std::min(n_items, n_threads))) << n_items << " items";
            }
        }
    }
}

}  // namespace
