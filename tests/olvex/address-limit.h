#pragma once
// A forked child's cap on its own address space, so that the next sizable
// allocation fails the way it would on a machine out of memory: the tests of
// allocation failures warm the process up first, so that only the
// allocation under test is left to fail.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

// Caps the address space at the size the process maps now plus `headroom`
// bytes. `old`, when not null, receives the limit in force before, for
// setrlimit(RLIMIT_AS, old) to put back. False when the current size
// cannot be read or the limit cannot be set (nothing then changed).
inline bool cap_address_space(size_t headroom, rlimit * old = nullptr) {
    long pages = 0;
    if (FILE * f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1) {
            pages = 0;
        }
        fclose(f);
    }
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    if (old != nullptr) {
        *old = lim;
    }
    lim.rlim_cur = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE) + (rlim_t) headroom;
    return pages != 0 && setrlimit(RLIMIT_AS, &lim) == 0;
}
