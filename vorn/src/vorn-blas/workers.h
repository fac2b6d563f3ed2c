#pragma once

// The BLAS backend's own threads: started when a call first needs them, kept
// for the backend's life and asleep between calls, so that a computation
// neither starts threads nor leaves any spinning while the CPU backend
// computes. Each slice of work runs on exactly one thread: OpenBLAS itself
// runs on the calling thread only, and the backend's thread count is the
// number of slices.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn_blas {

class workers {
public:
    // A slice of a call: task(arg, i) for i in [0, n).
    using task_fn = void (*)(void * arg, int i);

    workers() = default;
    workers(const workers &) = delete;
    workers & operator=(const workers &) = delete;
    ~workers();

    // Runs task(arg, i) for every i in [0, n), slice 0 on the calling thread
    // and the others on n - 1 kept threads; returns when all are done. When
    // threads cannot be started, the calling thread runs their slices.
    void run(int n, task_fn task, void * arg);

    // Threads started so far (the calling thread not counted).
    int size() const { return (int) threads_.size(); }

private:
    void main(int index);  // a kept thread's loop; it runs slice index + 1

    std::mutex              mutex_;
    std::condition_variable wake_;  // a call or the stop for the kept threads
    std::condition_variable done_;  // the last slice of a call finished
    std::vector<std::thread> threads_;
    uint64_t call_    = 0;  // calls so far; a thread runs a call once
    int      n_       = 0;  // slices of the current call
    int      pending_ = 0;  // slices of the current call still running on kept threads
    task_fn  task_    = nullptr;
    void *   arg_     = nullptr;
    bool     stop_    = false;
};

} // namespace vorn_blas
