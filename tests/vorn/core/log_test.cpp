#include "test-context.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

TEST(Log, MessagesAreHandedOverWholeAtAnyLength) {
    for (size_t len : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(129), size_t(5000)}) {
        log_capture capture;
        const std::string text(len, 'x');
        vorn_log_internal(VORN_LOG_LEVEL_INFO, "%s", text.c_str());
        if (len == 0) {
            ASSERT_EQ(capture.entries.size(), 1u);
            EXPECT_EQ(capture.entries[0].text, "");
            continue;
        }
        ASSERT_EQ(capture.entries.size(), 1u) << len;
        EXPECT_EQ(capture.entries[0].text, text) << len;
        EXPECT_EQ(capture.entries[0].level, VORN_LOG_LEVEL_INFO);
    }
}

TEST(Log, NullFormatCallsNoCallback) {
    log_capture capture;
    vorn_log_internal(VORN_LOG_LEVEL_ERROR, nullptr);
    EXPECT_TRUE(capture.entries.empty());
}

TEST(Log, NullCallbackSelectsTheDefaultWithTheGivenUserData) {
    log_capture capture;  // restores the previous pair afterwards
    int marker = 0;
    vorn_log_set(nullptr, &marker);
    vorn_log_callback cb = nullptr;
    void * ud = nullptr;
    vorn_log_get(&cb, &ud);
    EXPECT_EQ(cb, &vorn_log_callback_default);
    EXPECT_EQ(ud, &marker);
}

TEST(Log, DefaultCallbackWritesToStandardErrorUnchanged) {
    testing::internal::CaptureStderr();
    vorn_log_callback_default(VORN_LOG_LEVEL_DEBUG, "debug text\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "debug text\n");
}

TEST(Status, Texts) {
    EXPECT_STREQ(vorn_status_to_string(VORN_STATUS_ALLOC_FAILED), "VORN status: error (failed to allocate memory)");
    EXPECT_STREQ(vorn_status_to_string(VORN_STATUS_FAILED), "VORN status: error (operation failed)");
    EXPECT_STREQ(vorn_status_to_string(VORN_STATUS_SUCCESS), "VORN status: success");
    EXPECT_STREQ(vorn_status_to_string(VORN_STATUS_ABORTED), "VORN status: warning (operation aborted)");
    EXPECT_STREQ(vorn_status_to_string((vorn_status) 2), "VORN status: unknown");
    EXPECT_STREQ(vorn_status_to_string((vorn_status) -3), "VORN status: unknown");
}

TEST(Process, VersionCommitClocksGuids) {
    EXPECT_STREQ(vorn_version(), "0.18.1");
    const std::string commit = vorn_commit();
    EXPECT_EQ(commit.size(), 8u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);

    int64_t prev = vorn_time_us();
    for (int i = 0; i < 1000; i++) {
        const int64_t now = vorn_time_us();
        ASSERT_GE(now, prev);
        prev = now;
    }
    EXPECT_EQ(vorn_cycles_per_ms(), 1000);

    uint8_t a[16], b[16];
    for (int i = 0; i < 16; i++) a[i] = b[i] = (uint8_t) (i * 7);
    EXPECT_TRUE(vorn_guid_matches(&a, &b));
    for (int i = 0; i < 16; i++) {
        b[i] ^= 1;
        EXPECT_FALSE(vorn_guid_matches(&a, &b)) << i;
        b[i] ^= 1;
    }
}

TEST(Memory, ZeroSizedRequestsWarnAndReturnNull) {
    log_capture capture;
    EXPECT_EQ(vorn_aligned_malloc(0), nullptr);
    EXPECT_TRUE(capture.contains("Behavior may be unexpected when allocating 0 bytes for vorn_aligned_malloc!\n"));
    EXPECT_EQ(vorn_malloc(0), nullptr);
    EXPECT_TRUE(capture.contains("Behavior may be unexpected when allocating 0 bytes for vorn_malloc!\n"));
    EXPECT_EQ(vorn_calloc(0, 8), nullptr);
    EXPECT_EQ(vorn_calloc(8, 0), nullptr);
    EXPECT_TRUE(capture.contains("Behavior may be unexpected when allocating 0 bytes for vorn_calloc!\n"));
    vorn_aligned_free(nullptr, 100);  // ignored
}

TEST(Memory, AlignedBlocksArePageAlignedAndZeroed) {
    const size_t size = 3 * 4096 + 5;
    auto * p = (unsigned char *) vorn_aligned_malloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t) p % 4096, 0u);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0);
    p[size - 1] = 1;
    vorn_aligned_free(p, size);
}

// The flags the kernel keeps for the mapping that holds `p` ("" when none is
// found, as on a system without /proc).
static std::string mapping_flags(const void * p) {
    std::ifstream smaps("/proc/self/smaps");
    const uintptr_t a = (uintptr_t) p;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2 && line.find(' ') > line.find('-')) {
            inside = lo <= a && a < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return "";
}

// Blocks of 2 MiB and more are weights, caches and compute buffers: they ask
// for huge pages so that touching them costs a fault per 2 MiB, not per
// 4 KiB; smaller ones keep ordinary pages, which waste nothing.
TEST(Memory, LargeBlocksAskForHugePages) {
    // The advice shows in the mapping's flags only where it is applied: not
    // on a kernel without transparent huge pages, nor under a user-mode
    // emulator, which accepts the call and does nothing.
    {
        const size_t size = 4u << 20;
        void * control = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(control, MAP_FAILED);
        const bool applied = madvise(control, size, MADV_HUGEPAGE) == 0 &&
                             mapping_flags(control).find(" hg ") != std::string::npos;
        munmap(control, size);
        if (!applied) {
            GTEST_SKIP() << "this system does not apply huge-page advice";
        }
    }
    struct block { size_t size; bool huge; };
    for (const block b : {block{64 * 1024, false}, block{1u << 20, false}, block{2u << 20, true},
                          block{(9u << 20) + 123, true}}) {
        void * p = vorn_aligned_malloc(b.size);
        ASSERT_NE(p, nullptr);
        const std::string flags = mapping_flags(p);
        ASSERT_FALSE(flags.empty()) << "no mapping found for a block of " << b.size;
        EXPECT_EQ(flags.find(" hg ") != std::string::npos, b.huge) << b.size << " bytes:" << flags;
        vorn_aligned_free(p, b.size);
    }
}

TEST(Memory, RefusedPageAllocationIsLoggedAndNull) {
    log_capture capture;
    EXPECT_EQ(vorn_aligned_malloc(SIZE_MAX / 2), nullptr);
    EXPECT_TRUE(capture.contains("vorn_aligned_malloc: insufficient memory (attempted to allocate"));
}

TEST(Memory, CallocReturnsZeroedMemory) {
    auto * p = (int *) vorn_calloc(100, sizeof(int));
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0);
    free(p);
}

// ---------------------------------------------------------------- fatal stops

using LogDeathTest = testing::Test;

TEST_F(LogDeathTest, AssertionPrintsLocationAndConditionThenAborts) {
    EXPECT_DEATH(VORN_ASSERT(1 + 1 == 3), "log_test.cpp:[0-9]+: VORN_ASSERT\\(1 \\+ 1 == 3\\) failed");
}

static void abort_callback_writes(const char * text) {
    fprintf(stderr, "callback got [%s]\n", text);
}

TEST_F(LogDeathTest, AbortCallbackReceivesTheFullTextAndTheProcessStillAborts) {
    EXPECT_EQ(vorn_set_abort_callback(abort_callback_writes), nullptr);
    EXPECT_EQ(vorn_set_abort_callback(nullptr), abort_callback_writes);
    EXPECT_DEATH({
        vorn_set_abort_callback(abort_callback_writes);
        VORN_ASSERT(false);
    }, "callback got \\[.*log_test.cpp:[0-9]+: VORN_ASSERT\\(false\\) failed\\]");
}

TEST_F(LogDeathTest, NoBacktraceVariableLeavesOnlyTheMessage) {
    EXPECT_DEATH({
        setenv("VORN_NO_BACKTRACE", "1", 1);
        VORN_ABORT("plain stop %d", 7);
    }, "^[^\n]*log_test.cpp:[0-9]+: plain stop 7\n(qemu: [^\n]*\n?)?$");  // an emulator may add its own line
}

TEST_F(LogDeathTest, NativeBacktraceIsPrintedWithItsWarnings) {
    EXPECT_DEATH({
        unsetenv("VORN_NO_BACKTRACE");
        unsetenv("VORN_BACKTRACE_LLDB");
        VORN_ABORT("stop");
    }, "stop\nWARNING: Using native backtrace. Set VORN_BACKTRACE_LLDB for more info.\n"
       "WARNING: VORN_BACKTRACE_LLDB may cause native MacOS Terminal.app to crash.\nSee: ");
}

// The message buffer holds 2,047 characters and its terminator. A location
// prefix longer than that leaves the message cut to the prefix's first 2,047
// characters; the text after it must neither appear nor be written anywhere.
// Without the clamp the formatting continues 3,000 bytes past the buffer,
// into the caller's frame: here a guard block the callback inspects.
static char * g_guard = nullptr;
static const size_t guard_size = 16384;

static void abort_callback_checks_clamp(const char * text) {
    const size_t len = strlen(text);
    bool all_f = true;
    for (size_t i = 0; i < len; i++) {
        all_f = all_f && text[i] == 'f';
    }
    size_t touched = 0;
    for (size_t i = 0; i < guard_size; i++) {
        touched += g_guard[i] != 'g';
    }
    fprintf(stderr, "message of %zu characters, %s, %zu guard bytes changed\n", len, all_f ? "prefix only" : "not the prefix", touched);
}

[[gnu::noinline]] static void abort_with_guard(const char * file) {
    char guard[guard_size];
    memset(guard, 'g', sizeof(guard));
    g_guard = guard;
    asm volatile("" : : "r"(guard) : "memory");
    vorn_set_abort_callback(abort_callback_checks_clamp);
    vorn_abort(file, 1, "tail");
}

TEST_F(LogDeathTest, HugeLocationPrefixCannotOverrunTheMessageBuffer) {
    static std::string long_file(5000, 'f');
    EXPECT_DEATH(abort_with_guard(long_file.c_str()), "^message of 2047 characters, prefix only, 0 guard bytes changed\n");
    // Without a callback the line on standard error is the same cut prefix, and nothing after it.
    EXPECT_DEATH({
        setenv("VORN_NO_BACKTRACE", "1", 1);
        vorn_abort(long_file.c_str(), 1, "tail");
    }, "^f{2047}\n(qemu: [^\n]*\n?)?$");
}

TEST_F(LogDeathTest, BookkeepingAllocationFailureIsFatal) {
    EXPECT_DEATH((void) vorn_malloc(SIZE_MAX / 2), "vorn_malloc: failed to allocate");
}
