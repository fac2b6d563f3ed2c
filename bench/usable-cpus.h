#pragma once

// The CPUs this process may run on: its affinity mask where the system has
// one (a pinned run gets fewer than the machine has), else the hardware's
// count, and at least 1.

#include <sched.h>

#include <thread>

namespace bench {

inline int usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
#endif
    const int n = (int) std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

} // namespace bench
