#include "vorn.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Threads that read, pause and write back a plain counter lose increments
// unless the section really excludes the others; ThreadSanitizer also sees
// the race if it does not.
namespace {
volatile int pause_sink;  // keeps the pause loop from being dropped
}

TEST(CriticalSection, ExcludesOtherThreads) {
    constexpr int n_threads = 6;
    constexpr int rounds = 4000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < rounds; i++) {
                vorn_critical_section_start();
                const long seen = counter;
                for (int k = 0; k < 20; k++) {
                    pause_sink = k;
                }
                counter = seen + 1;
                vorn_critical_section_end();
            }
        });
    }
    for (std::thread & th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, (long) n_threads * rounds);
}
