// Thread counts: what a requested count becomes against the CPUs the process
// may use, and that the entry points apply it before starting anything.
#include "log-capture.h"
#include "model-fixtures.h"
#include "vorn-cpu.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

TEST(Threads, RequestsOutsideOneToTheUsableCpusAreClamped) {
    struct row {
        int requested, usable, used;
    };
    const row rows[] = {
        {4, 8, 4},       {8, 8, 8},          {1000, 8, 8}, {70000, 8, 8},  // above the pool's 16-bit count too
        {0, 8, 1},       {-3, 8, 1},         {3, 1, 1},    {3, 0, 1},      // no usable count reads as 1
        {INT32_MAX, 6, 6}, {INT32_MIN, 6, 1},
    };
    for (const row & r : rows) {
        EXPECT_EQ(olvex_threads_clamp(r.requested, r.usable), r.used) << r.requested << " on " << r.usable;
    }
}

TEST(Threads, CgroupQuotaLinesCapTheCount) {
    struct row {
        const char * line;
        int n, capped;
    };
    const row rows[] = {
        {"max 100000\n", 8, 8},     {"150000 100000\n", 8, 2}, {"100000 100000", 8, 1},
        {"50000 100000", 8, 1},     {"800000 100000", 4, 4},   {"-1 100000", 8, 8},  // v1: no quota
        {"", 8, 8},                 {"junk", 8, 8},            {"200000 0", 8, 8},   {"200000", 8, 8},
    };
    for (const row & r : rows) {
        EXPECT_EQ(vorn_cpu_cap_by_quota(r.n, r.line), r.capped) << "'" << r.line << "'";
    }
    EXPECT_EQ(vorn_cpu_cap_by_quota(8, nullptr), 8);
}

// Pins the calling thread (and the threads it starts) to one CPU of its mask.
class one_cpu {
public:
    one_cpu() {
        CPU_ZERO(&saved_);
        ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
        int first = -1;
        for (int c = 0; ok_ && c < CPU_SETSIZE && first < 0; c++) {
            if (CPU_ISSET(c, &saved_)) first = c;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        if (first >= 0) CPU_SET(first, &one);
        ok_ = first >= 0 && sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~one_cpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

int warnings_naming(const log_capture & log, const std::string & text) {
    int n = 0;
    for (const auto & l : log.lines()) {
        if (l.level == VORN_LOG_LEVEL_WARN && l.text.find(text) != std::string::npos) n++;
    }
    return n;
}

TEST(Threads, ACountAboveTheAffinityMaskIsClampedWithOneLogLine) {
    one_cpu pin;
    if (!pin.ok()) GTEST_SKIP() << "cannot set the affinity mask";
    EXPECT_EQ(vorn_cpu_usable_count(), 1);
    log_capture log;
    EXPECT_EQ(olvex_usable_threads(1000), 1);
    EXPECT_EQ(olvex_usable_threads(1000), 1);
    EXPECT_EQ(olvex_usable_threads(1), 1);
    EXPECT_EQ(warnings_naming(log, "1000 threads asked for, 1 used"), 1) << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

// The spectrogram starts a thread per count it is given: 70,000 of them on
// one CPU would run for minutes, or stop at the pool's 16-bit limit.
TEST(Threads, EntryPointsClampBeforeStartingThreads) {
    one_cpu pin;
    if (!pin.ok()) GTEST_SKIP() << "cannot set the affinity mask";
    olvex_test::ctx_ptr ctx = olvex_test::load_spec(olvex_tools::spec_unit(), olvex_test::cpu_params(), true);
    ASSERT_TRUE(ctx);
    const std::vector<float> samples(16000, 0.25f);
    log_capture log;
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), samples.data(), (int) samples.size(), 70000), 0);
    EXPECT_EQ(warnings_naming(log, "70000 threads asked for, 1 used"), 1) << log.text();
}

} // namespace
