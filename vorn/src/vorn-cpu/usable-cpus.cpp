// The CPUs a process may really use: a thread count above it only makes
// threads wait for each other's cores (and the pool's barrier wait on the
// slowest of them), so callers cap their counts by it.

#include "vorn-cpu.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

int vorn_cpu_cap_by_quota(int n, const char * quota_line) {
    if (quota_line == nullptr) {
        return n;
    }
    char * end = nullptr;
    const long long quota = strtoll(quota_line, &end, 10);
    if (end == quota_line || quota <= 0) {
        return n;  // "max", -1 or no number: no quota
    }
    const char * rest = end;
    const long long period = strtoll(rest, &end, 10);
    if (end == rest || period <= 0) {
        return n;
    }
    const long long limit = (quota + period - 1) / period;
    return limit < n ? (int) limit : n;
}

namespace {

// The first line of a small file, or "" when it cannot be read.
std::string first_line(const std::string & path) {
    FILE * f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return std::string();
    }
    char buf[256];
    const bool ok = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    return ok ? std::string(buf) : std::string();
}

// Two numbers from two files as one "<quota> <period>" line (the v1 pair).
std::string v1_quota_line(const char * dir) {
    const std::string quota = first_line(std::string(dir) + "/cpu.cfs_quota_us");
    const std::string period = first_line(std::string(dir) + "/cpu.cfs_period_us");
    if (quota.empty() || period.empty()) {
        return std::string();
    }
    return quota.substr(0, quota.find('\n')) + " " + period;
}

int affinity_count() {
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

// The process's cgroup v2 path ("/a/b"), or "" under v1 only.
std::string v2_group() {
    FILE * f = fopen("/proc/self/cgroup", "r");
    if (f == nullptr) {
        return std::string();
    }
    std::string group;
    char line[4096];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "0::", 3) == 0) {
            group = line + 3;
            group = group.substr(0, group.find('\n'));
            break;
        }
    }
    fclose(f);
    return group;
}

} // namespace

int vorn_cpu_usable_count(void) {
    int n = affinity_count();
    // v2: the group and each of its ancestors up to the root.
    std::string group = v2_group();
    if (!group.empty() && group[0] == '/') {
        while (true) {
            n = vorn_cpu_cap_by_quota(n, first_line("/sys/fs/cgroup" + group + "/cpu.max").c_str());
            if (group.size() <= 1) {
                break;
            }
            const size_t slash = group.rfind('/');
            group = slash == 0 ? std::string("/") : group.substr(0, slash);
        }
    }
    n = vorn_cpu_cap_by_quota(n, v1_quota_line("/sys/fs/cgroup/cpu,cpuacct").c_str());
    n = vorn_cpu_cap_by_quota(n, v1_quota_line("/sys/fs/cgroup/cpu").c_str());
    return n >= 1 ? n : 1;
}
