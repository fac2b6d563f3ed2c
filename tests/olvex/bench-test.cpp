// The library's benchmarks on small sizes: the report lines and their
// shapes, the destination sum against a sequential reference, the stopping
// rule of the timed runs and the failure lines. No test looks at a time.

#include "bench.h"
#include "olvex.h"
#include "vorn-backend.h"
#include "vorn-ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// std::getline drops each newline, and the one that ends the text adds no empty line after it, so
// "a\nb\n" gives two lines. The line counts in the tests rest on this.
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// "%7.2f": at least seven characters, two decimals; a copy of a few bytes
// can take less than the clock's microsecond, and then the rate is infinite.
const std::regex rate_line(R"(^memcpy: (( {3}[0-9]| {2}[0-9]{2}| [0-9]{3}|[0-9]{4,})\.[0-9]{2}| {4}inf) GB/s \()");

// The length is compared first because s.size() - tail.size() is unsigned: for a shorter s it
// would wrap, and compare would throw std::out_of_range.
bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The memory copy as one thread would do it, step by step, for the sum line.
double reference_sum(size_t size, int n_threads) {
    double sum = 0.0;
    auto pattern = [&]() {
        std::vector<uint8_t> src(size);
        for (size_t i = 0; i < size; i++) {
            src[i] = (uint8_t) (i % 256);
        }
        return src;
    };
    auto signed_sum = [](const std::vector<uint8_t> & v) {
        int64_t s = 0;
        for (uint8_t b : v) {
            // Bytes count as signed: 200 adds -56, and one whole run of 0 to 255 adds -128. Read
            // as unsigned, the same buffer would give another total.
            s += (int8_t) b;
        }
        return (double) s;
    };
    // Each of these two measurements starts from a fresh pattern and its own generator, so nothing
    // carries over from one to the other.
    for (uint64_t seed : {OLVEX_BENCH_SEED_HEAT_UP, OLVEX_BENCH_SEED_ONE_THREAD}) {
        std::vector<uint8_t> src = pattern(), dst(size);
        olvex_bench_rng rng(seed);
        for (int c = 0; c < OLVEX_BENCH_MEMCPY_COPIES; c++) {
            // The copy comes before the change to src, so the byte written in the last round
            // doesn't reach dst and doesn't count in the sum.
            dst = src;
            // The position is drawn before the value; swapping the two draws would change the sum.
            // The size must not be 0, as it is the divisor here.
            const size_t at = rng.next() % size;
            src[at] = (uint8_t) rng.next();
        }
        sum += signed_sum(dst);
    }
    for (int k = 1; k <= n_threads; k++) {
        std::vector<uint8_t> src = pattern(), dst(size);
        for (int th = 0; th < k; th++) {
            // One slice ends where the next begins, so the slices cover the buffer with no gap or
            // overlap even when k doesn't divide the size. Seven bytes over three workers give
            // 0-2, 2-4 and 4-7; one byte over three gives two empty slices and 0-1.
            const size_t begin = size * th / k, end = size * (th + 1) / k;
            olvex_bench_rng rng(olvex_bench_seed_worker(th));
            for (int c = 0; c < OLVEX_BENCH_MEMCPY_COPIES; c++) {
                for (size_t i = begin; i < end; i++) {
                    dst[i] = src[i];
                }
                // An empty slice draws nothing, since the remainder below would divide by zero. As
                // each worker has its own generator, the skipped draws don't shift another
                // worker's bytes.
                if (end > begin) {
                    const size_t at = begin + rng.next() % (end - begin);
                    src[at] = (uint8_t) rng.next();
                }
            }
        }
        sum += signed_sum(dst);
    }
    return sum;
}

} // namespace

TEST(OlvexBench, MemcpyReportHasOneLinePerMeasurementAndTheSum) {
    struct row {
        int n_threads;
        int measured_threads; // below 1 counts as 1
    };
    for (const row r : {row{1, 1}, row{3, 3}, row{0, 1}, row{-4, 1}}) {
        SCOPED_TRACE(r.n_threads);
        olvex_bench_memcpy_config config;
        config.size = 4099;
        // The flag starts at the opposite of what is expected, so a report that forgot to set it
        // would fail the test.
        bool ok = false;
        const std::string text = olvex_bench_memcpy_report(r.n_threads, config, ok);
        EXPECT_TRUE(ok);
        const std::vector<std::string> lines = lines_of(text);
        // The three extra lines are the heat-up, the first single-thread run and the sum. This
        // must be an ASSERT, because the indexing below relies on the count.
        ASSERT_EQ(lines.size(), (size_t) r.measured_threads + 3) << text;
        EXPECT_TRUE(std::regex_search(lines[0], rate_line)) << lines[0];
        EXPECT_TRUE(ends_with(lines[0], " GB/s (heat-up)")) << lines[0];
        EXPECT_TRUE(std::regex_search(lines[1], rate_line)) << lines[1];
        EXPECT_TRUE(ends_with(lines[1], " GB/s ( 1 thread)")) << lines[1];
        for (int k = 1; k <= r.measured_threads; k++) {
            char tail[32];
            std::snprintf(tail, sizeof(tail), " GB/s (%2d thread)", k);
            const std::string & l = lines[(size_t) k + 1];
            EXPECT_TRUE(std::regex_search(l, rate_line)) << l;
            EXPECT_TRUE(ends_with(l, tail)) << l;
        }
        EXPECT_EQ(lines.back().rfind("sum:    ", 0), 0u) << lines.back();
        // Checked on the text itself, as lines_of gives the same lines with or without the final
        // newline.
        EXPECT_EQ(text.back(), '\n');
    }
}

// Each worker writes from its own generator into its own slice only, so the
// sum is the same as the copies made one after another; a generator shared
// between threads (and raced on) could not give it.
TEST(OlvexBench, MemcpySumMatchesSequentialCopiesForOddSlices) {
    for (int n_threads : {1, 3, 5}) {
        // One byte leaves most workers with an empty slice when there are 3 or 5 of them; 7 and
        // 4099 divide evenly by neither, so the slices differ in length.
        for (size_t size : {size_t(1), size_t(7), size_t(4099)}) {
            SCOPED_TRACE(std::to_string(n_threads) + " threads, " + std::to_string(size) + " bytes");
            olvex_bench_memcpy_config config;
            config.size = size;
            bool ok = false;
            const std::vector<std::string> lines = lines_of(olvex_bench_memcpy_report(n_threads, config, ok));
            ASSERT_TRUE(ok);
            char expected[64];
            // The sums are whole numbers far below 2^53, so the doubles are exact and the printed
            // text can be compared as it is.
            std::snprintf(expected, sizeof(expected), "sum:    %f", reference_sum(size, n_threads));
            EXPECT_EQ(lines.back(), expected);
        }
    }
}

TEST(OlvexBench, FailedAllocationsEndTheReportWithALineSayingSo) {
    {
        olvex_bench_memcpy_config config;
        config.size = SIZE_MAX / 4;
        bool ok = true;
        const std::string text = olvex_bench_memcpy_report(2, config, ok);
        EXPECT_FALSE(ok);
        // Comparing the whole text also shows that no measurement line comes before the failure.
        EXPECT_EQ(text, "memcpy: failed to allocate two buffers of " + std::to_string(SIZE_MAX / 4) + " bytes\n");
    }
    {
        olvex_bench_mul_mat_config config;
        // 2^20 x 2^20 elements of 4 bytes are 4 TiB, and three times that is the 12 TiB. The huge
        // size is third in the list, yet a single line is expected: the failure has to come before
        // the smaller sizes are reported.
        config.sizes = {32, 64, 1u << 20, 32, 32, 32, 32}; // 12 TiB of work area
        bool ok = true;
        const std::string text = olvex_bench_mul_mat_report(1, config, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(text.rfind("mul_mat: failed to allocate a work area of ", 0), 0u) << text;
        EXPECT_EQ(lines_of(text).size(), 1u);
    }
    {
        olvex_bench_mul_mat_config config;
        // 2^40 squared is 2^80, beyond a 64-bit size_t, so this case must be caught in the
        // arithmetic, before an allocation is tried. The shift is done in size_t because 40 is too
        // wide for a 32-bit one.
        config.sizes = {32, 64, size_t(1) << 40, 32, 32, 32, 32}; // the size itself overflows
        bool ok = true;
        const std::string text = olvex_bench_mul_mat_report(1, config, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, "mul_mat: the work area for 1099511627776 x 1099511627776 matrices does not fit in memory\n");
    }
}

namespace {

// Whether this build's CPU backend multiplies weights of the type.
bool cpu_multiplies(vorn_type type) {
    vorn_init_params params = {16 * 1024, nullptr, true};
    vorn_context * ctx = vorn_init(params);
    // The product is only described, with the type under test as first operand and F32 as second;
    // it is not computed, just shown to the backend.
    vorn_tensor * c = vorn_mul_mat(ctx, vorn_new_tensor_2d(ctx, type, 32, 32), vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 32, 32));
    vorn_backend_t backend = vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    // The answer is stored before the backend and the context holding the tensors are freed.
    const bool ok = vorn_backend_supports_op(backend, c);
    vorn_backend_free(backend);
    vorn_free(ctx);
    return ok;
}

struct type_figure {
    std::string name;
    double gflops;
    int runs;
};

// The (type, GFLOPS, runs) triples of one report line, after "N x N: ".
std::vector<type_figure> figures_of(const std::string & line, size_t n) {
    char head[32];
    std::snprintf(head, sizeof(head), "%4zu x %4zu: ", n, n);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    std::vector<type_figure> out;
    // Text that doesn't fit the pattern is skipped without an error, so callers must check how
    // many triples came back.
    static const std::regex item(R"(([A-Z0-9_]+) +([0-9]+\.[0-9]) GFLOPS \( *([0-9]+) runs\))");
    for (std::sregex_iterator it(line.begin(), line.end(), item), end; it != end; ++it) {
        out.push_back({(*it)[1], std::stod((*it)[2]), std::stoi((*it)[3])});
    }
    return out;
}

} // namespace

TEST(OlvexBench, MulMatReportHasThreeLinesPerSizeInTheFixedFormat) {
    olvex_bench_mul_mat_config config;
    // Repeated and unsorted sizes show that the report follows the list as given, neither sorting
    // it nor merging equal entries.
    config.sizes = {32, 64, 96, 32, 64, 32, 128};
    config.min_seconds = 0.0;
    config.min_runs = 2;
    config.max_runs = 8;
    bool ok = false;
    const std::string text = olvex_bench_mul_mat_report(2, config, ok);
    ASSERT_TRUE(ok);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 21u) << text;

    const std::vector<std::vector<std::string>> names = {{"Q4_0", "Q4_1"}, {"Q5_0", "Q5_1", "Q8_0"}, {"F16", "F32"}};
    const vorn_type types[7] = {VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1,
                                VORN_TYPE_Q8_0, VORN_TYPE_F16,  VORN_TYPE_F32};
    for (size_t s = 0; s < 7; s++) {
        // Runs on across the three lines of a size, 2 + 3 + 2 types, to keep types in step with
        // names: the third item of the second line is t = 4, Q8_0.
        int t = 0;
        for (size_t j = 0; j < 3; j++) {
            const std::string & line = lines[3 * s + j];
            SCOPED_TRACE(line);
            const std::vector<type_figure> figs = figures_of(line, config.sizes[s]);
            ASSERT_EQ(figs.size(), names[j].size());
            for (size_t i = 0; i < figs.size(); i++, t++) {
                EXPECT_EQ(figs[i].name, names[j][i]);
                if (cpu_multiplies(types[t])) {
                    // Stops at the first run past the time once two are done.
                    EXPECT_EQ(figs[i].runs, 2);
                } else {
                    // A type the backend can't multiply still has its place in the line, with zero
                    // figures.
                    EXPECT_EQ(figs[i].runs, 0);
                    EXPECT_EQ(figs[i].gflops, 0.0);
                }
            }
        }
        // The two spellings of the line joints and the padded F16/F32 names.
        EXPECT_NE(lines[3 * s + 2].find(": F16  "), std::string::npos);
        EXPECT_NE(lines[3 * s + 2].find(" | F32  "), std::string::npos);
    }
    // Without these two checks the loop above would also pass if no type were supported and every
    // figure were zero.
    EXPECT_TRUE(cpu_multiplies(VORN_TYPE_F16));
    EXPECT_TRUE(cpu_multiplies(VORN_TYPE_F32));
}

TEST(OlvexBench, GflopsCountTwoFlopsPerMultiplyAdd) {
    struct row {
        size_t n;
        int runs;
        double seconds, gflops;
    };
    // One 64 x 64 product is 2 * 64^3 = 524288 operations, in one second 0.000524288 GFLOPS. The
    // last two rows require 0 for zero seconds, with or without runs, where a plain division would
    // give NaN or infinity.
    for (const row r : {row{64, 1, 1.0, 2.0 * 64 * 64 * 64 * 1e-9}, row{4096, 3, 2.0, 2.0 * 4096.0 * 4096 * 4096 * 3 / 2 * 1e-9},
                        row{128, 0, 0.0, 0.0}, row{128, 5, 0.0, 0.0}}) {
        EXPECT_DOUBLE_EQ(olvex_bench_gflops(r.n, r.runs, r.seconds), r.gflops) << r.n << " " << r.runs;
    }
}

// Also with thread counts below 1, which count as 1.
TEST(OlvexBench, MulMatRunsStopAtTheRunLimitWhenTheTimeIsNeverReached) {
    olvex_bench_mul_mat_config config;
    config.sizes = {32, 32, 32, 32, 32, 32, 32};
    // The time can't be reached, so the runs must go on past min_runs, 3, and end at max_runs, 5.
    config.min_seconds = 1e9;
    config.min_runs = 3;
    config.max_runs = 5;
    for (int n_threads : {1, 0, -3}) {
        bool ok = false;
        const std::vector<std::string> lines = lines_of(olvex_bench_mul_mat_report(n_threads, config, ok));
        ASSERT_TRUE(ok);
        ASSERT_EQ(lines.size(), 21u);
        for (size_t s = 0; s < 7; s++) {
            // Only the F16 and F32 line is read: the other types may be unsupported and then
            // report 0 runs.
            const std::vector<type_figure> figs = figures_of(lines[3 * s + 2], 32);
            ASSERT_EQ(figs.size(), 2u);
            EXPECT_EQ(figs[0].runs, 5) << n_threads;
            EXPECT_EQ(figs[1].runs, 5) << n_threads;
        }
    }
}
