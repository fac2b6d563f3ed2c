/*
 * Spreads the slices of one call over threads that sleep between calls. run publishes the call's
 * fields and a new call number under mutex_, wakes the threads, works through its own slices
 * unlocked, then waits until pending_ is zero. Those fields hold one call at a time, so a second
 * run must not start before the first returns.
 */
#include "workers.h"

#include <pthread.h>

namespace vorn_blas {

workers::~workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread & t : threads_) {
        t.join();
    }
}

void workers::main(int index) {
    // Named for whoever counts the process's threads (a debugger, top, the tests).
    pthread_setname_np(pthread_self(), "vorn-blas");
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || call_ != seen; });
        if (stop_) {
            return;
        }
        // Recorded even when this thread has no slice, or the wait would return at once for the
        // same call.
        seen = call_;
        if (index + 1 >= n_) {
            continue;  // this call has fewer slices than there are threads
        }
        const task_fn task = task_;
        void * arg = arg_;
        lock.unlock();
        task(arg, index + 1);
        lock.lock();
        if (--pending_ == 0) {
            done_.notify_one();
        }
    }
}

void workers::run(int n, task_fn task, void * arg) {
    if (n <= 1) {
        task(arg, 0);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while ((int) threads_.size() < n - 1) {
        try {
            const int index = (int) threads_.size();
            threads_.emplace_back([this, index] { main(index); });
        } catch (const std::exception &) {
            break;  // std::system_error or std::bad_alloc: fewer threads, the caller runs the rest
        }
    }
    // With n = 8 and 3 threads started, the threads take slices 1 to 3 and the caller takes 0 and
    // 4 to 7.
    const int on_threads = std::min(n - 1, (int) threads_.size());
    n_       = on_threads + 1;
    pending_ = on_threads;
    task_    = task;
    arg_     = arg;
    call_++;
    lock.unlock();
    wake_.notify_all();

    task(arg, 0);
    for (int i = on_threads + 1; i < n; i++) {
        task(arg, i);
    }

    lock.lock();
    done_.wait(lock, [&] { return pending_ == 0; });
}

} // namespace vorn_blas
