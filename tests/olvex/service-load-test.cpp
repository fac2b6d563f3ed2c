// One loaded model serving several recordings at once while states are made
// and released beside them: a short version of the soak program's
// concurrency check (tools/olvex-soak.cpp), on the demo model with a small
// audio context so that it also runs under ThreadSanitizer.

#include "service-fixture.h"

#include <atomic>
#include <thread>

using namespace olvex_test;

// Three states on three threads, each taking both clips in its own order,
// while a fourth thread makes and frees states on the same context: every
// transcript equals the one-after-another run.
TEST_F(ServiceLoad, ConcurrentStatesGiveTheSequentialTranscripts) {
    constexpr int                         n_states = 3;
    std::vector<std::vector<std::string>> got(n_states, std::vector<std::string>(clips_.size()));
    std::vector<int>                      rc(n_states * clips_.size(), -100);
    std::atomic<int>                      running{n_states};
    std::atomic<int>                      churned{0};
    std::atomic<bool>                     churn_failed{false};

    std::thread churn([&] {
        // At least two cycles, more while the transcriptions last.
        while (churned.load() < 2 || running.load() > 0) {
            olvex_state * s = olvex_init_state(ctx_);
            if (s == nullptr) {
                churn_failed = true;
                return;
            }
            olvex_free_state(s);
            churned++;
        }
    });
    std::vector<std::thread> threads;
    for (int k = 0; k < n_states; ++k) {
        threads.emplace_back([&, k] {
            state_ptr s(olvex_init_state(ctx_));
            for (size_t i = 0; s && i < clips_.size(); ++i) {
                const size_t c = (i + (size_t) k) % clips_.size();
                rc[(size_t) k * clips_.size() + c] =
                    olvex_full_with_state(ctx_, s.get(), quick_params(), clips_[c].data(), (int) clips_[c].size());
                got[(size_t) k][c] = transcript(s.get());
            }
            running--;
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    churn.join();

    EXPECT_FALSE(churn_failed);
    for (int k = 0; k < n_states; ++k) {
        for (size_t c = 0; c < clips_.size(); ++c) {
            EXPECT_EQ(rc[(size_t) k * clips_.size() + c], 0) << "state " << k << ", clip " << c;
            EXPECT_EQ(got[(size_t) k][c], sequential_[c]) << "state " << k << ", clip " << c;
        }
    }
}

