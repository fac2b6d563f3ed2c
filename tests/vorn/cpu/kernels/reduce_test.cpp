// Reductions against double references, on packed tensors and on views.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// A source of the given extents, optionally as a transposed view (rows not packed).
vorn_tensor * source(vorn_context * ctx, vorn_type type, std::vector<int64_t> ne, bool transposed, uint64_t seed) {
    // The base swaps the first two extents so that the view ends up with exactly the extents asked
    // for. Neighbours in a row of the view are then ne[1] elements apart in memory.
    if (transposed) {
        vorn_tensor * base = fill(tensor(ctx, type, ne[1], ne[0], ne[2], ne[3]), seed);
        return vorn_transpose(ctx, base);
    }
    return fill(tensor(ctx, type, ne[0], ne[1], ne[2], ne[3]), seed);
}

// ne always lists four extents, because source indexes ne[0] to ne[3] without looking at the size.
struct shape_case { std::vector<int64_t> ne; bool transposed; };
// Covers a general packed shape, a single element, a single row and a transposed view.
const shape_case shapes[] = {
    {{7, 5, 3, 2}, false}, {{1, 1, 1, 1}, false}, {{33, 1, 1, 1}, false}, {{6, 4, 2, 1}, true},
};

} // namespace

// The reference sums the elements as read back from the tensor, so rounding the inputs to a half
// type is already part of it and does not count as an error of the reduction.
TEST(ReduceKernel, SumOfEveryTypeAndLayout) {
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        for (const shape_case & sc : shapes) {
            SCOPED_TRACE(vorn_type_name(type));
            // The sum of absolute values feeds the error bound. Positive and negative terms may
            // cancel to a small result, but the rounding errors collected on the way scale with
            // the magnitudes.
            double want = 0, magnitudes = 0;
            size_t n = 0;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = source(ctx, type, sc.ne, sc.transposed, 3);
                // These outer variables are cleared on each build, so a second call of the builder
                // does not add to the totals of the first.
                want = 0;
                magnitudes = 0;
                n = 0;
                for (double v : elements(a)) {
                    want += v;
                    magnitudes += std::fabs(v);
                    n++;
                }
                return vorn_sum(ctx, a);
            });
            // F32 gets a fixed tight tolerance; the half types need one derived from the spacing
            // of their values near the result.
            if (type == VORN_TYPE_F32) {
                expect_near(got, {want}, 1e-6);
            } else {
                // a single-precision running sum, rounded once to the element type
                expect_within(got, {want}, [&](size_t, double w) { return 0.5 * type_step(type, w) + f32_sum_error(n, magnitudes); });
            }
        }
    }
    // the F32 sum keeps every addend in double precision
    context_ptr ctx = make_context();
    // 16777216 is 2^24, where single precision can no longer represent odd integers. A float
    // running sum would round 2^24 + 1 back to 2^24 twice and lose both ones, while a double sum
    // reaches 16777218, which F32 holds exactly.
    vorn_tensor * out = vorn_sum(ctx.get(), values(ctx.get(), VORN_TYPE_F32, {16777216.0, 1.0, 1.0}));
    ASSERT_EQ(compute(ctx.get(), out, 1), VORN_STATUS_SUCCESS);
    EXPECT_EQ(get(out, 0), 16777218.0);
}

TEST(ReduceKernel, RowReductionsMatchTheReference) {
    for (const shape_case & sc : shapes) {
        // One loop builds the reference for three operators: the running sum s is shared, and op
        // decides when it is recorded.
        for (int op = 0; op < 3; op++) {  // mean, sum_rows, cumsum
            if (sc.transposed && op != 0) continue;  // SUM_ROWS and CUMSUM require packed rows
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = source(ctx, VORN_TYPE_F32, sc.ne, sc.transposed, 5);
                // Cleared because the values below are appended; without it a repeated build would
                // double the list.
                want.clear();
                for (int64_t i3 = 0; i3 < a->ne[3]; i3++)
                    for (int64_t i2 = 0; i2 < a->ne[2]; i2++)
                        for (int64_t i1 = 0; i1 < a->ne[1]; i1++) {
                            double s = 0;
                            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
                                s += get(a, i0, i1, i2, i3);
                                // The cumulative sum records each partial sum, the other two
                                // record one value per row. For the extents 7, 5, 3, 2 that is 210
                                // values against 30.
                                if (op == 2) want.push_back(s);
                            }
                            if (op == 0) want.push_back(s / a->ne[0]);
                            if (op == 1) want.push_back(s);
                        }
                // The nested loops above visit the rows in the order in which the result's
                // elements are compared, so want needs no reordering.
                return op == 0 ? vorn_mean(ctx, a) : op == 1 ? vorn_sum_rows(ctx, a) : vorn_cumsum(ctx, a);
            });
            expect_near(got, want, 1e-6, "op " + std::to_string(op));
        }
    }
}

TEST(ReduceKernel, ArgmaxTakesTheLastOfEqualMaxima) {
    // The row {1, 3, 3, 2} must give 2 and not 1. The row of two negative infinities must give 1,
    // so a search that starts from negative infinity has to accept an equal value as well as a
    // greater one.
    const struct { std::vector<double> row; double want; } cases[] = {
        {{1, 3, 3, 2}, 2}, {{-INFINITY, -INFINITY}, 1}, {{5}, 0}, {{-1, -2, -0.5, -7, -0.5}, 4},
    };
    for (const auto & c : cases) {
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // Three identical rows, so the same index is expected three times and state carried
            // over from one row to the next would show.
            vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, (int64_t) c.row.size(), 3);
            for (int64_t r = 0; r < 3; r++)
                for (size_t i = 0; i < c.row.size(); i++) set(a, c.row[i], (int64_t) i, r);
            return vorn_argmax(ctx, a);
        });
        expect_near(got, {c.want, c.want, c.want}, 0.0);
    }
    // through a transposed view: rows are columns of the parent
    const std::vector<double> got = run([&](vorn_context * ctx) {
        // Transposing gives the rows {1, 4, 8} and {9, 2, 8}, with their maxima at 2 and 0.
        // Reading the parent's memory in sequence instead would see 1, 9, 4.
        vorn_tensor * p = values(ctx, VORN_TYPE_F32, {1, 9, 4, 2, 8, 8}, 3);  // 2 x 3 parent
        return vorn_argmax(ctx, vorn_transpose(ctx, p));
    });
    expect_near(got, {2, 0}, 0.0);
}

// b repeats a where (i0 * i1 + i2) % 3 is 0 and holds -1 elsewhere. Values in a start at 0, so -1
// cannot match by accident.
TEST(ReduceKernel, CountEqualComparesEveryPairOnce) {
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_I32, 4, 3, 2);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_I32, 4, 3, 2);
        for_each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            set(a, (double) (i0 + i1 + i2), i0, i1, i2);
            set(b, (double) ((i0 * i1 + i2) % 3 == 0 ? i0 + i1 + i2 : -1), i0, i1, i2);
        });
        return vorn_count_equal(ctx, a, b);
    });
    // Counts from the formula and not from the tensors. It finds 8 matches in the plane i2 = 0 and
    // 2 in i2 = 1, so 10 in total; visiting a pair twice or skipping one that matches changes the
    // number.
    double want = 0;
    for (int i2 = 0; i2 < 2; i2++)
        for (int i1 = 0; i1 < 3; i1++)
            for (int i0 = 0; i0 < 4; i0++) want += (i0 * i1 + i2) % 3 == 0;
    expect_near(got, {want}, 0.0);
}

TEST(ReduceKernelDeathTest, BadShapesAndTypesStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4, 3);
        // A row sum has one value per row, so a destination row of length 2 breaks the shape rule.
        return node(ctx, VORN_OP_SUM_ROWS, VORN_TYPE_F32, {2, 3}, {a});
    }), assert_re("ne0 == 1"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_I32, 3);
        // The same tensor is passed twice, which is valid; the I32 destination is what the check
        // refuses, as the count must go into an I64.
        return node(ctx, VORN_OP_COUNT_EQUAL, VORN_TYPE_I32, {1}, {a, a});
    }), assert_re("dst->type == VORN_TYPE_I64"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // This node comes from the ordinary builder, unlike the two above, and has an integer
        // source.
        return vorn_sum(ctx, tensor(ctx, VORN_TYPE_I32, 3));
    }), "fatal error");
}
