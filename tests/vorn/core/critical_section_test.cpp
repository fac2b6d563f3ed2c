#include "vorn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Threads that read a plain counter, give up the processor and write it back
// lose increments unless the section really excludes the others;
// ThreadSanitizer also sees the race if it does not.
TEST(CriticalSection, ExcludesOtherThreads) {
    constexpr int n_threads = 4;
    constexpr int rounds = 1500;
    long counter = 0;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        threads.emplace_back([&counter, &ready] {
            // all threads start together, so that their sections overlap
            ready++;
            while (ready.load() < n_threads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < rounds; i++) {
                vorn_critical_section_start();
                const long seen = counter;
                std::this_thread::yield();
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
