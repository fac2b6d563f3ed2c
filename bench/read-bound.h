#pragma once

// The bound of a step that streams bytes from memory: a vectorised read
// loop over the same number of bytes (loads only, four independent
// accumulators so that the loads, not the adds, set the pace). memcpy is
// no bound for a read: it writes as much as it reads. read_pass_seconds
// times passes over as many bytes on as many threads as the step it bounds,
// in the same run, whatever the caches hold included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <sys/mman.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace bench {

// XOR of every 32-byte word of p[0, bytes) (bytes a multiple of 128), so
// that no load can be left out.
inline uint64_t read_all(const uint8_t * p, size_t bytes) {
#if defined(__AVX2__)
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i < bytes; i += 128) {
        a = _mm256_xor_si256(a, _mm256_loadu_si256((const __m256i *) (p + i)));
        b = _mm256_xor_si256(b, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
        c = _mm256_xor_si256(c, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
        d = _mm256_xor_si256(d, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
    }
    const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    return (uint64_t) _mm256_extract_epi64(x, 0) ^ (uint64_t) _mm256_extract_epi64(x, 3);
#else
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i < bytes; i += 16) {
        uint64_t u, v;
        memcpy(&u, p + i, 8);
        memcpy(&v, p + i + 8, 8);
        a ^= u;
        b ^= v;
    }
    return a ^ b;
#endif
}

// A buffer of anonymous memory on 2 MiB pages where the kernel grants them,
// as the library's weights are: a bound read from small pages misses the TLB
// where the product it bounds does not, and read 7.5 GB/s on one core of a
// machine whose huge-page weights streamed at 16.
class huge_buffer {
public:
    explicit huge_buffer(size_t bytes) : size_((std::max<size_t>(bytes, 1) + huge - 1) / huge * huge) {
        void * p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "read loop: no memory for %zu bytes\n", size_);
            std::abort();
        }
#if defined(MADV_HUGEPAGE)
        (void) madvise(p, size_, MADV_HUGEPAGE);
#endif
        data_ = (uint8_t *) p;
    }
    ~huge_buffer() { munmap(data_, size_); }
    huge_buffer(const huge_buffer &) = delete;
    huge_buffer & operator=(const huge_buffer &) = delete;

    uint8_t * data() const { return data_; }
    size_t size() const { return size_; }

    static constexpr size_t huge = (size_t) 2 << 20;

private:
    const size_t size_;
    uint8_t * data_ = nullptr;
};

// The read loop of a step on `threads` threads, kept between passes so that
// its passes can alternate with the step's, round by round: its buffer on
// 2 MiB pages where the kernel grants them, as the weights are (on small
// pages a pass missed the TLB where the step did not, and the bound moved
// with wherever the allocator put a fresh buffer), and its helper threads
// asleep while the step runs, on the same cores. A pass is timed by the
// first thread from the moment every thread has woken and is ready to the
// moment the last has read its part, so no wake-up counts.
class read_loop {
public:
    read_loop(double bytes, int threads)
        : threads_(std::max(1, threads)),
          part_(std::max<size_t>(128, ((size_t) bytes / threads_ + 127) / 128 * 128)),
          pages_(part_ * threads_), buf_(pages_.data()) {
        std::memset(buf_, 1, pages_.size());
        for (int t = 1; t < threads_; t++) helpers_.emplace_back([this, t] { helper(t); });
    }
    ~read_loop() {
        stop_ = true;
        go_.fetch_add(1);
        go_.notify_all();
        for (auto & th : helpers_) th.join();
    }
    read_loop(const read_loop &) = delete;
    read_loop & operator=(const read_loop &) = delete;

    // Seconds of one pass over all the bytes; on one thread the calling
    // thread's CPU time (as the step's is taken there), else wall time.
    double pass() {
        const int round = go_.fetch_add(1) + 1;
        go_.notify_all();
        arrive(ready_, round);
        timespec c0, c1;
        clock_gettime(threads_ == 1 ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &c0);
        sink_ ^= read_all(buf_, part_);
        arrive(done_, round);
        clock_gettime(threads_ == 1 ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &c1);
        benchmark::DoNotOptimize(sink_);
        return (double) (c1.tv_sec - c0.tv_sec) + (double) (c1.tv_nsec - c0.tv_nsec) * 1e-9;
    }

private:
    // Every thread's arrival in this round, counted; spins until all are in.
    void arrive(std::atomic<int> & count, int round) {
        count.fetch_add(1);
        while (count.load(std::memory_order_acquire) < round * threads_) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
    }

    void helper(int t) {
        int seen = 0;
        for (;;) {
            go_.wait(seen);
            seen = go_.load();
            if (stop_) return;
            arrive(ready_, seen);
            benchmark::DoNotOptimize(read_all(buf_ + (size_t) t * part_, part_));
            arrive(done_, seen);
        }
    }

    const int threads_;
    const size_t part_;
    huge_buffer pages_;
    uint8_t * const buf_;
    uint64_t sink_ = 0;
    std::atomic<int> go_{0}, ready_{0}, done_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> helpers_;
};

// Seconds one pass of a vectorised read over `bytes` takes on `threads`
// threads, each reading its own part as a step's threads read theirs. The
// buffer is read again and again, as a step reads the same weights for every
// token, so whatever the caches hold helps the bound as it helps the step:
// the median of 15 timed runs of 10 passes.
inline double read_pass_seconds(double bytes, int threads) {
    read_loop loop(bytes, threads);
    constexpr int runs = 15, passes = 10;
    std::vector<double> times;
    for (int r = 0; r < runs; r++) {
        double s = 0;
        for (int p = 0; p < passes; p++) s += loop.pass();
        times.push_back(s / passes);
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[runs / 2];
}

} // namespace bench
