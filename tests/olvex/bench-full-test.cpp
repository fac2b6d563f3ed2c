// The public benchmarks at their real sizes: two buffers of about 1 GB and
// matrices up to 4096 x 4096. Only the report shapes are checked; the
// figures are printed for the record. The same code runs on small sizes in
// bench-test.cpp; these take minutes of every core, so they run only when
// OLVEX_BENCH_FULL=1 asks for them, and never in the sanitizer builds.

#include "olvex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const char * text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

bool asked_for() {
    const char * v = std::getenv("OLVEX_BENCH_FULL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

} // namespace

TEST(OlvexBenchFull, MemcpyOneThreadReportsHeatUpOneThreadOneStepAndSum) {
    if (sanitized) {
        GTEST_SKIP() << "two 1 GB buffers per measurement";
    }
    if (!asked_for()) {
        GTEST_SKIP() << "two 1 GB buffers per measurement: set OLVEX_BENCH_FULL=1 to run";
    }
    const char * text = olvex_bench_memcpy_str(1);
    std::printf("%s", text);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_NE(lines[0].find(" GB/s (heat-up)"), std::string::npos);
    EXPECT_NE(lines[1].find(" GB/s ( 1 thread)"), std::string::npos);
    EXPECT_NE(lines[2].find(" GB/s ( 1 thread)"), std::string::npos);
    EXPECT_EQ(lines[3].rfind("sum:    ", 0), 0u);
}

TEST(OlvexBenchFull, MulMatReportsSevenSizesOfThreeLines) {
    if (sanitized) {
        GTEST_SKIP() << "matrices up to 4096 x 4096";
    }
    if (!asked_for()) {
        GTEST_SKIP() << "matrices up to 4096 x 4096: set OLVEX_BENCH_FULL=1 to run";
    }
    const char * text = olvex_bench_vorn_mul_mat_str(4);
    std::printf("%s", text);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 21u) << text;
    const char * sizes[7] = {"  64 x   64: ", " 128 x  128: ", " 256 x  256: ", " 512 x  512: ",
                             "1024 x 1024: ", "2048 x 2048: ", "4096 x 4096: "};
    for (size_t i = 0; i < 21; i++) {
        EXPECT_EQ(lines[i].rfind(sizes[i / 3], 0), 0u) << lines[i];
    }
}
