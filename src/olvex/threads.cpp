// The one place a requested thread count meets the CPUs the process may use.

#include "olvex-impl.h"

#include "vorn-cpu.h"

#include <atomic>

int olvex_threads_clamp(int requested, int usable) {
    usable = std::max(usable, 1);
    return std::max(1, std::min(requested, usable));
}

int olvex_usable_threads(int n_threads) {
    // The last request that was logged: a run asks on every step, one line is enough.
    static std::atomic<int> logged{0};
    const int usable = vorn_cpu_usable_count();
    const int used = olvex_threads_clamp(n_threads, usable);
    if (used != n_threads && logged.exchange(n_threads, std::memory_order_relaxed) != n_threads) {
        OLVEX_LOG_WARN("%s: %d threads asked for, %d used (this process may run on %d CPUs)\n", __func__,
                       n_threads, used, usable);
    }
    return used;
}
