// A transcription's non-graph work on the CPU backend's kept workers: every
// task runs once whatever the thread count, and a run inside a run stays on
// its thread.

#include "decoding.h"
#include "parallel.h"
#include "vorn-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>

namespace {

// Checks that sharing work over the CPU backend's workers changes no result and neither drops nor
// repeats a task. The first test compares the no-speech probability, bit for bit, with a serial
// loop kept here as the reference. The second counts calls in atomics for plain runs, runs started
// inside a run, and decoders split into runs. Both declare the backend before the olvex_parallel
// bound to it, so the backend is freed last.
struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

// The no-speech probability as one loop over the row computed it.
float plain_no_speech(const std::vector<float> & row, int32_t nosp) {
    constexpr float neg_inf = -std::numeric_limits<float>::infinity();
    float           m       = neg_inf;
    for (const float x : row) {
        m = std::max(m, x);
    }
    // With every entry at -inf, the last line would compute -inf minus -inf and return NaN.
    if (m == neg_inf || row[(size_t) nosp] == neg_inf) {
        return 0.0f;
    }
    double s = 0.0;
    for (const float x : row) {
        if (x != neg_inf) {
            // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow
            // and s is at least 1. For a row {0, 0}, s is 2 and the result is exp(-log 2) = 0.5.
            s += std::exp((double) x - (double) m);
        }
    }
    return (float) std::exp((double) row[(size_t) nosp] - (double) m - std::log(s));
}

// Its terms shared out over the workers into a kept buffer: the plain
// loop's bits whatever the thread count and whatever the buffer held.
TEST(DecodingPasses, NoSpeechProbabilityHasThePlainLoopsBits) {
    backend_ptr cpu(vorn_backend_cpu_init());
    ASSERT_TRUE(cpu);
    olvex_parallel par;
    ASSERT_TRUE(par.bind({cpu.get()}));
    constexpr float neg_inf = -std::numeric_limits<float>::infinity();
    std::mt19937    g(11);
    std::normal_distribution<float> logit(0.0f, 4.0f);
    // 1001 is not divisible by 2, 3 or 8, so those thread counts cannot get equal shares of the
    // row.
    const int32_t   n = 1001, nosp = 996;
    struct Case {
        const char * what;
        int          every_nth_inf;  // 0: none
        bool         nosp_inf, all_inf;
    };
    const Case cases[] = {
        {"plain row", 0, false, false},
        {"some entries suppressed", 3, false, false},
        {"no-speech token suppressed", 5, true, false},
        {"every entry suppressed", 0, false, true},
    };
    std::vector<double> terms(3 * n, 1e300);  // larger than a row and dirty
    for (const Case & c : cases) {
        std::vector<float> row((size_t) n);
        for (int32_t i = 0; i < n; ++i) {
            // With every third entry suppressed, index 996 stays finite because 996 % 3 is 0,
            // which the check for a positive probability below relies on.
            const bool inf = c.all_inf || (c.every_nth_inf > 0 && i % c.every_nth_inf == 1) || (c.nosp_inf && i == nosp);
            row[(size_t) i] = inf ? neg_inf : logit(g);
        }
        const float want = plain_no_speech(row, nosp);
        if (!c.nosp_inf && !c.all_inf) {
            ASSERT_GT(want, 0.0f) << c.what;
        }
        for (int n_threads : {1, 2, 3, 8}) {
            for (olvex_parallel * p : {&par, (olvex_parallel *) nullptr}) {
                const float got = olvex_no_speech_probability(p, n_threads, row.data(), n, nosp, terms);
                // Compared as bytes because == would accept 0.0 for -0.0.
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                    << c.what << ", " << n_threads << " threads: " << got << " against " << want;
                // Dirtied again, or the next call could pass on terms this one left for the same
                // row.
                std::fill(terms.begin(), terms.end(), 1e300);
            }
        }
    }
}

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
                // Asking for 4 threads inside a task must give one call, with index 0 of 1, on the
                // calling thread. Each outer task then adds exactly 1, so the total must equal
                // nth.
                par->run(4, [&](int i, int n) { nested_ok += i == 0 && n == 1 && std::this_thread::get_id() == self; });
            });
            const int nth = nth_seen.load();
            EXPECT_GE(nth, 1);
            EXPECT_LE(nth, std::max(1, n_threads));
            if (par == &unbound) {
                EXPECT_EQ(nth, 1);
            }
            // Goes through all eight counters, so a task started beyond nth shows up too.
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
                // Five items on 3 threads allow at most 3 runs, and -3 threads allow 1. Zero items
                // also allow 1 here, but the count check in the callback rejects an empty run.
                EXPECT_LE(runs.load(), std::max(1, std::min(n_items, n_threads))) << n_items << " items";
            }
        }
    }
}

}  // namespace
