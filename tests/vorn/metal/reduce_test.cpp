// Reductions, sorting, count-equal and the optimiser steps on the stand-in
// GPU: against double-precision references (sums) or the CPU backend's
// exact permutations (sorting, which both order totally), on tables of
// shapes that reach every block and merge rule; the kernels chosen; the
// same bytes in reversed lane and threadgroup orders; the support rows.

#include "graph-run.h"
#include "op-params.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <numeric>

using namespace metal_test;
using namespace metal_graph;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_reduce_tests {

namespace {

// Values from a few levels: many ties.
std::vector<float> tied_f32(size_t n, uint64_t seed, int levels) {
    cpu_test::lcg g(seed);
    std::vector<float> v(n);
    // A draw of -1 up to but not including 1 is mapped to 0..1, scaled and floored, so it yields
    // the whole numbers 0 to levels - 1. With 4 levels a draw of 0.2 becomes 0.6, then 2.4, then
    // 2.
    for (float & x : v) x = floorf((g.next() * 0.5f + 0.5f) * levels);
    return v;
}

// The rounding bound of a float sum of n terms in any order against the
// exact sum: (n - 1) u sum |x| to first order, u = 2^-24; doubled for slack
// of the second-order term.
double sum_bound(int64_t n, double abs_sum) { return 2.0 * std::max<int64_t>(n - 1, 1) * 0x1p-24 * abs_sum; }

// ---------------------------------------------------------------- sums

TEST(MetalReduce, SumsAndMeansMatchAReference) {
    backends b;
    struct shape { int64_t ne0, ne1, ne2; bool view; };
    // rows of 1, 3 (scalar kernel), 8 and 100 (four-wide), 37 (several
    // simdgroups), 200 (many threads); row-strided views (rows of 107
    // floats: not 16-byte aligned, though four of them are)
    const shape shapes[] = {{1, 1, 1, false}, {3, 2, 1, false}, {8, 3, 2, false}, {37, 3, 1, false},
                            {100, 4, 1, true}, {200, 1, 1, false}, {33, 1, 3, true}};
    for (const shape & s : shapes) {
        // The length of a stored row, as opposed to the length that is summed. A view leaves seven
        // floats between its rows, so every index into v below steps by wide and not by ne0.
        const int64_t wide = s.view ? s.ne0 + 7 : s.ne0;
        // The gaps between the rows of a view hold random values too, so a kernel that ignores the
        // row stride adds wrong numbers instead of harmless zeros.
        const std::vector<float> v = random_f32(wide * s.ne1 * s.ne2, 17 + s.ne0);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * a = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, wide, s.ne1, s.ne2);
            io.add_f32(a, v);
            // The view keeps the strides of its parent and only shortens the rows; offset 0 makes
            // row r start at v[r * wide].
            vorn_tensor * x = s.view ? vorn_view_3d(ctx, a, s.ne0, s.ne1, s.ne2, a->nb[1], a->nb[2], 0) : a;
            io.out.push_back(vorn_sum_rows(ctx, x));
            io.out.push_back(vorn_mean(ctx, x));
            // Views get no total, so the third output exists only for whole tensors. The check of
            // r.gpu[2] below must stay under the same condition.
            if (!s.view) io.out.push_back(vorn_sum(ctx, x));
        });
        const std::vector<float> rows = as<float>(r.gpu[0]);
        const std::vector<float> means = as<float>(r.gpu[1]);
        double all = 0, all_abs = 0;
        // Rows of all planes are numbered in one run, since plane follows plane without a gap: row
        // 4 of the 8 x 3 x 2 case is the second row of the second plane.
        for (int64_t row = 0; row < s.ne1 * s.ne2; ++row) {
            double sum = 0, abs_sum = 0;
            for (int64_t i = 0; i < s.ne0; ++i) {
                sum += v[row * wide + i];
                abs_sum += fabs(v[row * wide + i]);
            }
            all += sum;
            all_abs += abs_sum;
            // The tolerance follows the sum of magnitudes and not the sum itself, which may come
            // close to zero through cancellation while its rounding error does not.
            const double tol = sum_bound(s.ne0, abs_sum);
            EXPECT_NEAR(rows[row], sum, tol) << s.ne0 << " x " << s.ne1 << ", row " << row;
            // The error of the sum shrinks with the division by the row length; the extra term,
            // 2^-23 of the mean, leaves room for the rounding of the division itself.
            EXPECT_NEAR(means[row], sum / s.ne0, tol / s.ne0 + fabs(sum / s.ne0) * 0x1p-23) << s.ne0 << ", row " << row;
        }
        if (!s.view) {
            const int64_t n = s.ne0 * s.ne1 * s.ne2;
            // The total adds up all n elements, so its bound takes n and the magnitudes of every
            // row, not those of one row.
            EXPECT_NEAR(as<float>(r.gpu[2])[0], all, sum_bound(n, all_abs)) << "sum of " << n;
        }
        // the four-wide kernel exactly when the row length and the row
        // stride (16-byte aligned loads) allow it
        const bool c4 = s.ne0 % 4 == 0 && (wide * 4) % 16 == 0;
        const std::string want = c4 ? "kernel_sum_rows_f32_f32_4" : "kernel_sum_rows_f32_f32";
        // Pipelines are listed in the order of the outputs: row sums first, then means, which must
        // share the same kernel. Whole tensors add work for the total, hence a lower limit and not
        // an exact count.
        ASSERT_GE(r.pipelines.size(), 2u);
        EXPECT_EQ(r.pipelines[0], want) << s.ne0;
        EXPECT_EQ(r.pipelines[1], want) << s.ne0;
    }
}

// The sum of no elements is 0, written (the result starts as NaN bytes).
TEST(MetalReduce, SumOfNothingIsZero) {
    backends b;
    results r = run(b, [&](vorn_context * ctx, graph_io & io) {
        // No input data is registered, as a tensor of 0 x 3 has no elements to fill.
        vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 0, 3);
        io.out.push_back(vorn_sum(ctx, a));
    });
    ASSERT_EQ(r.gpu.size(), 1u);
    const float got = as<float>(r.gpu[0])[0];
    EXPECT_EQ(got, 0.0f);
    // Negative zero compares equal to 0.0f, so the comparison above would let it through; the sign
    // bit tells the two apart.
    EXPECT_FALSE(signbit(got));
}

// ---------------------------------------------------------------- running sums

struct cumsum_case {
    int limit;   // threads a pipeline allows
    int64_t ne0, ne1;
    bool view;   // rows of a wider tensor
    // One when a row fits in a single block, three when it takes several. At a limit of 32 a row
    // of 32 needs one dispatch and a row of 33 needs three.
    int dispatches;
};

TEST(MetalReduce, RunningSumsAcrossEveryBlockBoundary) {
    // With 32 threads (one simdgroup per block): one block up to 32, then
    // blocks of 32, up to 32 x 32; with 128 (four simdgroups per block):
    // blocks whose simdgroup totals are summed too. Small, as the fiber
    // executor is slow under the sanitizers.
    const cumsum_case cases[] = {
        {32, 1, 1, false, 1},   {32, 5, 3, false, 1},    {32, 31, 2, false, 1},  {32, 32, 2, false, 1},
        {32, 33, 2, false, 3},  {32, 63, 1, true, 3},    {32, 64, 2, false, 3},  {32, 65, 2, true, 3},
        {32, 300, 1, false, 3}, {32, 1024, 1, false, 3}, {128, 100, 2, true, 1}, {128, 300, 2, false, 3},
    };
    for (const cumsum_case & c : cases) {
        backends b(c.limit ? limited(c.limit) : mtl::default_device_desc());
        // Views leave three floats between rows. The input is therefore indexed by wide, while the
        // result is packed and indexed by ne0.
        const int64_t wide = c.view ? c.ne0 + 3 : c.ne0;
        const std::vector<float> v = random_f32(wide * c.ne1, 99 + c.ne0);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, wide, c.ne1);
            io.add_f32(a, v);
            vorn_tensor * x = c.view ? vorn_view_2d(ctx, a, c.ne0, c.ne1, a->nb[1], 0) : a;
            io.out.push_back(vorn_cumsum(ctx, x));
        });
        const std::vector<float> got = as<float>(r.gpu[0]);
        const std::vector<float> cpu = as<float>(r.cpu[0]);
        for (int64_t row = 0; row < c.ne1; ++row) {
            // Both sums start again for each row; a kernel that carried a total over into the next
            // row would fail at that row's first element.
            double sum = 0, abs_sum = 0;
            for (int64_t i = 0; i < c.ne0; ++i) {
                sum += v[row * wide + i];
                abs_sum += fabs(v[row * wide + i]);
                // Element i is a sum of i + 1 terms, so the bound grows along the row and early
                // elements are held to a tighter one. At i = 0 the bound counts one rounding
                // instead of none, which keeps the tolerance above zero for any nonzero value.
                const double tol = sum_bound(i + 1, abs_sum);
                ASSERT_NEAR(got[row * c.ne0 + i], sum, tol) << c.ne0 << " (limit " << c.limit << "), row " << row << ", element " << i;
                // The CPU is held to the same reference instead of being compared with the GPU
                // byte for byte: adding in blocks groups the terms differently and may round
                // differently.
                ASSERT_NEAR(cpu[row * c.ne0 + i], sum, tol);
            }
        }
        EXPECT_EQ((int) r.pipelines.size(), c.dispatches) << c.ne0;
        if (c.dispatches == 3) {
            // With several blocks the last dispatch is the one that adds to the elements, so it
            // has to come after the other two.
            EXPECT_EQ(r.pipelines[2], "kernel_cumsum_add_f32");
        }
    }
}

// ---------------------------------------------------------------- sorting

struct sort_case {
    // Also the block size the cases count on: a row of 65 at limit 64 makes two blocks.
    int limit;
    int64_t ne0, ne1;
    int levels;              // 0: distinct values; else that many, with ties
    int nan_every;           // every n-th value NaN (0: none)
    // Each pass halves the number of sorted runs, rounding up. 300 values in blocks of 64 are 5
    // runs, then 3, 2 and 1: three passes.
    int merges;              // merge passes expected
};

std::vector<float> sort_input(const sort_case & c, uint64_t seed) {
    std::vector<float> v = c.levels ? tied_f32(c.ne0 * c.ne1, seed, c.levels) : random_f32(c.ne0 * c.ne1, seed, 100.0f);
    if (c.nan_every) {
        // The step runs through the whole array and not row by row, so NaNs fall at different
        // places in each row. With rows of 300 and a step of 11 the first one sits at position 3
        // in row 0, at 0 in row 1 and at 8 in row 2.
        for (size_t i = 3; i < v.size(); i += c.nan_every) v[i] = NAN;
    }
    return v;
}

// The lengths sit on both sides of a block: 64 needs no merge and 65 needs one with a second run
// of a single element. 257 at limit 32 gives 9 runs and four passes, again with a last run of one.
const sort_case sort_cases[] = {
    {64, 1, 2, 0, 0, 0},    {64, 7, 3, 3, 0, 0},    {64, 64, 2, 0, 0, 0},   {64, 65, 2, 4, 0, 1},
    {64, 100, 2, 0, 5, 1},  // two blocks: one merge, the block pass into the scratch
    {64, 150, 2, 5, 0, 2},  // three blocks: two merges, the block pass into the destination
    {64, 300, 3, 7, 11, 3}, {32, 257, 1, 0, 0, 4},
};

TEST(MetalReduce, ArgsortGivesTheCpuPermutation) {
    for (const sort_case & c : sort_cases) {
        backends b(limited(c.limit));
        const std::vector<float> v = sort_input(c, 5 + c.ne0);
        // Descending is not the reverse of ascending, because ties go by rising position in both:
        // 2, 5, 2 sorts to positions 0, 2, 1 ascending and 1, 0, 2 descending.
        for (vorn_sort_order order : {VORN_SORT_ORDER_ASC, VORN_SORT_ORDER_DESC}) {
            results r = run(b, [&](vorn_context * ctx, graph_io & io) {
                vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.ne0, c.ne1);
                io.add_f32(a, v);
                io.out.push_back(vorn_argsort(ctx, a, order));
            });
            const char * dir = order == VORN_SORT_ORDER_ASC ? "asc" : "desc";
            // equal values by position, NaN last: the CPU's order exactly
            ASSERT_EQ(r.gpu[0], r.cpu[0]) << c.ne0 << " x " << c.ne1 << " " << dir;
            // and a sort: every row a permutation in order
            const std::vector<int32_t> idx = as<int32_t>(r.gpu[0]);
            for (int64_t row = 0; row < c.ne1; ++row) {
                std::vector<int32_t> p(idx.begin() + row * c.ne0, idx.begin() + (row + 1) * c.ne0);
                std::vector<int32_t> sorted = p;
                std::sort(sorted.begin(), sorted.end());
                // Sorted positions must read 0, 1, 2 and so on, which rules out duplicates, gaps
                // and values out of range. This has to pass before the loop below uses the
                // positions as indices into v.
                for (int64_t i = 0; i < c.ne0; ++i) ASSERT_EQ(sorted[i], i);
                for (int64_t i = 1; i < c.ne0; ++i) {
                    const float x0 = v[row * c.ne0 + p[i - 1]], x1 = v[row * c.ne0 + p[i]];
                    // Anything may stand before a NaN, so the pair is skipped. Together with the
                    // next assertion this forces all NaNs of a row to its end, in both directions.
                    if (isnan(x1)) continue;
                    ASSERT_FALSE(isnan(x0)) << "NaN before a number";
                    if (x0 == x1) {
                        ASSERT_LT(p[i - 1], p[i]) << "ties by position";
                    } else {
                        ASSERT_EQ(order == VORN_SORT_ORDER_ASC, x0 < x1);
                    }
                }
            }
            const std::string block = std::string("kernel_argsort_f32_i32_") + dir;
            const std::string merge = std::string("kernel_argsort_merge_f32_i32_") + dir;
            // One block pass, then the merges: 150 values at limit 64 make three dispatches in
            // all.
            ASSERT_EQ((int) r.pipelines.size(), 1 + c.merges) << c.ne0;
            EXPECT_EQ(r.pipelines[0], block);
            for (int i = 1; i <= c.merges; ++i) EXPECT_EQ(r.pipelines[i], merge);
        }
    }
}

struct top_k_case {
    int limit;
    // Entries wanted per row. The cases reach k equal to ne0, where top-k has to return the
    // complete order.
    int64_t ne0, ne1, k;
    int levels;
};

TEST(MetalReduce, TopKGivesTheLargestInOrder) {
    const top_k_case cases[] = {
        {64, 10, 2, 3, 0},   {64, 64, 3, 64, 4},  {64, 200, 3, 5, 0},  // several blocks, several rows
        {64, 200, 3, 100, 6},                                        // k above the block size
        {64, 130, 2, 64, 0}, {32, 400, 2, 17, 9}, {64, 65, 4, 65, 0},
    };
    for (const top_k_case & c : cases) {
        backends b(limited(c.limit));
        const std::vector<float> v = c.levels ? tied_f32(c.ne0 * c.ne1, c.k, c.levels) : random_f32(c.ne0 * c.ne1, c.k, 50.0f);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.ne0, c.ne1);
            io.add_f32(a, v);
            io.out.push_back(vorn_top_k(ctx, a, (int) c.k));
            // The full sort runs in the same graph only to supply the reference; its CPU result is
            // the one read below, so the GPU's top-k is not judged by the GPU's own sort.
            io.out.push_back(vorn_argsort(ctx, a, VORN_SORT_ORDER_DESC));
        });
        // the first k of the full descending sort, row by row at the
        // destination's row length
        const std::vector<int32_t> got = as<int32_t>(r.gpu[0]);
        const std::vector<int32_t> full = as<int32_t>(r.cpu[1]);
        for (int64_t row = 0; row < c.ne1; ++row) {
            for (int64_t i = 0; i < c.k; ++i) {
                // The two results have different row lengths. With rows of 200 and k = 5, entry 2
                // of row 1 is got[7] and full[202].
                ASSERT_EQ(got[row * c.k + i], full[row * c.ne0 + i])
                    << c.ne0 << " x " << c.ne1 << ", k " << c.k << ": row " << row << ", entry " << i;
            }
        }
        // the CPU's answer is the same set
        std::vector<int32_t> cpu = as<int32_t>(r.cpu[0]);
        for (int64_t row = 0; row < c.ne1; ++row) {
            std::vector<int32_t> a(got.begin() + row * c.k, got.begin() + (row + 1) * c.k);
            std::vector<int32_t> e(cpu.begin() + row * c.k, cpu.begin() + (row + 1) * c.k);
            // Sorting both copies leaves the CPU free to return its k entries in another order.
            // With ties, both must still have picked the same positions.
            std::sort(a.begin(), a.end());
            std::sort(e.begin(), e.end());
            ASSERT_EQ(a, e) << c.ne0 << ", k " << c.k;
        }
    }
}

// ---------------------------------------------------------------- argmax, count-equal

TEST(MetalReduce, ArgmaxTakesTheLastPositionOfTheMaximum) {
    backends b;
    struct amax_case { int64_t ne0, ne1; int levels; bool minus_inf; };
    const amax_case cases[] = {{1, 1, 0, false}, {5, 3, 2, false}, {32, 2, 3, false}, {33, 4, 0, false},
                               {700, 3, 4, false}, {100, 2, 0, true}};
    for (const amax_case & c : cases) {
        std::vector<float> v = c.levels ? tied_f32(c.ne0 * c.ne1, c.ne0, c.levels) : random_f32(c.ne0 * c.ne1, c.ne0);
        // Only the first row becomes minus infinity; the other keeps its random values. A search
        // that starts from minus infinity and accepts only larger values would never set a
        // position here, while the expected answer is the last one, 99.
        if (c.minus_inf) std::fill(v.begin(), v.begin() + c.ne0, -INFINITY);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.ne0, c.ne1);
            io.add_f32(a, v);
            io.out.push_back(vorn_argmax(ctx, a));
        });
        const std::vector<int32_t> got = as<int32_t>(r.gpu[0]);
        for (int64_t row = 0; row < c.ne1; ++row) {
            int32_t want = 0;
            for (int64_t i = 0; i < c.ne0; ++i) {
                // The comparison with >= lets a later equal value win: 1, 2, 2 gives position 2.
                // Starting from an index and not from a value makes rows of minus infinity work as
                // well.
                if (v[row * c.ne0 + i] >= v[row * c.ne0 + want]) want = (int32_t) i;
            }
            EXPECT_EQ(got[row], want) << c.ne0 << ", row " << row;
        }
        EXPECT_EQ(r.gpu[0], r.cpu[0]) << c.ne0;
    }
}

TEST(MetalReduce, CountEqualCountsEveryRow) {
    backends b;
    struct ce_case { int64_t ne0, ne1, ne2; int every; bool transposed; int nsg; };
    // every: positions where the two differ; nsg by the row length
    const ce_case cases[] = {{100, 1, 1, 0, false, 4}, {1, 7, 1, 2, false, 1}, {33, 5, 2, 3, false, 2},
                             {600, 1, 1, 5, false, 32}, {20, 30, 1, 4, true, 1}};
    for (const ce_case & c : cases) {
        const int64_t n = c.ne0 * c.ne1 * c.ne2;
        std::vector<int32_t> x(n), y(n);
        for (int64_t i = 0; i < n; ++i) {
            x[i] = (int32_t) (i * 7 % 13);
            // Zero means no differences, and testing it first also avoids a remainder by zero.
            // With 7 elements and every = 2, positions 0, 2, 4 and 6 differ, which leaves a count
            // of 3.
            y[i] = c.every && i % c.every == 0 ? x[i] + 1 : x[i];
        }
        int64_t want = 0;
        for (int64_t i = 0; i < n; ++i) want += x[i] == y[i];
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * a = vorn_new_tensor_3d(ctx, VORN_TYPE_I32, c.ne0, c.ne1, c.ne2);
            vorn_tensor * bb = vorn_new_tensor_3d(ctx, VORN_TYPE_I32, c.ne0, c.ne1, c.ne2);
            io.add(a, x.data(), n * 4);
            io.add(bb, y.data(), n * 4);
            // Both inputs are transposed alike, so the same pairs meet and the expected count
            // stays valid. What changes is the layout: neighbours in a row are no longer adjacent
            // in memory.
            if (c.transposed) {
                a = vorn_transpose(ctx, a);
                bb = vorn_transpose(ctx, bb);
            }
            io.out.push_back(vorn_count_equal(ctx, a, bb));
        });
        EXPECT_EQ(as<int64_t>(r.gpu[0])[0], want) << c.ne0 << " x " << c.ne1;
        EXPECT_EQ(r.gpu[0], r.cpu[0]);
        ASSERT_EQ(r.pipelines.size(), 2u);
        // The fill of the 64-bit result has to come first; after the count it would wipe the
        // answer out.
        EXPECT_EQ(r.pipelines[0], "kernel_memset_i64");
        EXPECT_EQ(r.pipelines[1], "kernel_count_equal_i32");
    }
}

// ---------------------------------------------------------------- optimiser steps

TEST(MetalReduce, OptimiserStepsGiveTheCpuBits) {
    backends b;
    for (int64_t n : {1, 33, 1000}) {
        const std::vector<float> x = random_f32(n, 1), g = random_f32(n, 2), m = random_f32(n, 3, 0.1f);
        std::vector<float> v = random_f32(n, 4, 0.01f);
        // AdamW takes the square root of the second moment, so a negative start value could turn
        // the step into NaN.
        for (float & e : v) e = fabsf(e);
        // The last two entries are derived from the second and third: the bias corrections 1 / (1
        // - beta^t) at step t = 2, about 5.26 for 0.9 and 500 for 0.999. Changing either beta
        // means changing its correction too.
        const std::vector<float> hp = {0.01f, 0.9f, 0.999f, 1e-8f, 0.1f, 1.0f / (1.0f - 0.9f * 0.9f), 1.0f / (1.0f - 0.999f * 0.999f)};
        // Learning rate, then weight decay, as the formula at the end of the test uses them.
        const std::vector<float> sp = {0.05f, 0.01f};
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * pa = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            // The second step gets its own parameter tensor with the same start values, so neither
            // result depends on whether the other step has already run. The gradient is shared.
            vorn_tensor * pb = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            vorn_tensor * gr = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            vorn_tensor * mm = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            vorn_tensor * vv = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            vorn_tensor * h = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 7);
            vorn_tensor * s = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 2);
            io.add_f32(pa, x);
            io.add_f32(pb, x);
            io.add_f32(gr, g);
            io.add_f32(mm, m);
            io.add_f32(vv, v);
            io.add_f32(h, hp);
            io.add_f32(s, sp);
            vorn_set_param(pa);
            vorn_set_param(pb);
            io.out.push_back(vorn_opt_step_adamw(ctx, pa, gr, mm, vv, h));
            io.out.push_back(vorn_opt_step_sgd(ctx, pb, gr, s));
        });
        EXPECT_EQ(r.gpu[0], r.cpu[0]) << "AdamW over " << n;
        EXPECT_EQ(r.gpu[1], r.cpu[1]) << "SGD over " << n;
        // against the formula in double
        const std::vector<float> got = as<float>(r.gpu[1]);
        for (int64_t i = 0; i < n; ++i) {
            // Weight decay acts on the old parameter, scaled by the learning rate. For x = 1 and g
            // = 0.5 the result is 0.9995 - 0.025 = 0.9745.
            const double want = (double) x[i] * (1.0 - 0.05 * 0.01) - 0.05 * g[i];
            ASSERT_NEAR(got[i], want, 1e-6) << i;
        }
    }
}

// ---------------------------------------------------------------- orders, support

TEST(MetalReduce, ReversedOrdersGiveTheSameBytes) {
    // At a limit of 32 a row of 150 spans five blocks, so the sorts need merges and the running
    // sums take the path of several dispatches, where the order of execution could show.
    backends b(limited(32));
    // Six levels over 150 positions guarantee ties, so the sorts, top-k and argmax must settle
    // them by position and not by whichever lane finishes first. The sums use the random values of
    // w instead, where another order of additions could change the last bits.
    const std::vector<float> v = tied_f32(150 * 3, 8, 6);
    const std::vector<float> w = random_f32(150 * 3, 9);
    // Every run builds its graph through this one function from the same v and w, so a difference
    // in the bytes can come only from the execution.
    auto build = [&](vorn_context * ctx, graph_io & io) {
        vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 150, 3);
        vorn_tensor * c = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 150, 3);
        io.add_f32(a, v);
        io.add_f32(c, w);
        io.out.push_back(vorn_argsort(ctx, a, VORN_SORT_ORDER_DESC));
        io.out.push_back(vorn_top_k(ctx, a, 40));
        io.out.push_back(vorn_cumsum(ctx, c));
        io.out.push_back(vorn_sum_rows(ctx, c));
        io.out.push_back(vorn_sum(ctx, c));
        io.out.push_back(vorn_argmax(ctx, a));
    };
    // The baseline is taken before any exec_mode exists, so it runs in the default order.
    results base = run(b, build);
    // One flag is set, then the other, then both together with a first field of 3, so a failure of
    // a single flag can be told from one of the combination.
    for (const vorn_gpu::exec_options & o : {vorn_gpu::exec_options{1, true, false, false}, vorn_gpu::exec_options{1, false, true, false},
                                             vorn_gpu::exec_options{3, true, true, false}}) {
        // The object must live until the run below has finished; as a local of the loop body it is
        // replaced for each set of options.
        exec_mode m(o);
        results r = run(b, build);
        // Checked with an assertion because the loop below indexes both lists by the same number.
        ASSERT_EQ(r.gpu.size(), base.gpu.size());
        for (size_t i = 0; i < r.gpu.size(); ++i) {
            EXPECT_EQ(r.gpu[i], base.gpu[i]) << "output " << i << ", lanes reversed " << o.reverse_lanes << ", groups reversed "
                                             << o.reverse_groups;
        }
    }
}

TEST(MetalReduce, SupportRowsTestWhatTheKernelsNeed) {
    // Declared ahead of the device, so it is in place when the device is made and, as locals are
    // destroyed in reverse, still there when the device goes.
    standin on;
    device_ptr dev = make_device();
    // Nothing in this context is computed: the nodes exist only so that the device can be asked
    // about them.
    vorn_context * ctx = vorn_init({4 << 20, nullptr, true});
    vorn_tensor * f32 = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 16, 4);
    vorn_tensor * f16 = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 16, 4);
    vorn_tensor * i32 = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, 16, 4);
    // Neighbours in a row of this view lie 64 bytes apart, one full row of 16 floats, so it stands
    // for rows that are not contiguous.
    vorn_tensor * tr = vorn_transpose(ctx, f32);
    // One element more than 1024 blocks of 1024, the first length past the limit for a running
    // sum.
    vorn_tensor * huge = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 1024 * 1024 + 1);
    vorn_tensor * sgd_hp = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 2);
    vorn_set_param(f32);
    struct row { const char * what; vorn_tensor * node; bool want; };
    const row rows[] = {
        {"sum f32", vorn_sum(ctx, f32), true},
        {"sum f16", vorn_sum(ctx, f16), false},
        {"sum of a transposed view", vorn_sum(ctx, tr), false},
        {"sum_rows f16", vorn_sum_rows(ctx, f16), false},
        {"mean f32", vorn_mean(ctx, f32), true},
        {"cumsum f32", vorn_cumsum(ctx, f32), true},
        {"cumsum of rows past the block limit", vorn_cumsum(ctx, huge), false},
        {"cumsum of a transposed view", vorn_cumsum(ctx, tr), false},
        {"argmax f32", vorn_argmax(ctx, f32), true},
        {"argmax of a transposed view", vorn_argmax(ctx, tr), false},
        {"argsort f32", vorn_argsort(ctx, f32, VORN_SORT_ORDER_ASC), true},
        {"argsort of a transposed view", vorn_argsort(ctx, tr, VORN_SORT_ORDER_ASC), false},
        {"top_k f32", vorn_top_k(ctx, f32, 3), true},
        {"count_equal i32", vorn_count_equal(ctx, i32, i32), true},
        {"sgd", vorn_opt_step_sgd(ctx, f32, f32, sgd_hp), true},
    };
    // Expectations rather than assertions, so one wrong row does not hide the ones after it; the
    // label names the row that failed.
    for (const row & r : rows) EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), r.node), r.want) << r.what;

    vorn_tensor * odd = vorn_argsort(ctx, f32, VORN_SORT_ORDER_ASC);
    // The order is overwritten after the node is built, giving a value that is neither ascending
    // nor descending. The device has to refuse it and not fall back to one of the two kernels.
    vorn_op_params_set(odd, vorn_argsort_params{7});
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), odd)) << "an unknown sort order";
    vorn_free(ctx);
}

} // namespace

} // namespace metal_reduce_tests
