// ARGSORT and TOP_K: every row a permutation (or k distinct columns) that
// matches a stable reference sort, equal values in column order, NaN rows,
// views whose rows are not evenly spaced, and the documented small rows.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Rows of a tensor, each as doubles.
std::vector<std::vector<double>> sort_rows(const vorn_tensor * t) {
    // Rows come out with dimension 1 running fastest, then 2, then 3. Source and result are both
    // read in this order, so row r of one belongs to row r of the other.
    std::vector<std::vector<double>> rows;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                std::vector<double> r;
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) r.push_back(get(t, i0, i1, i2, i3));
                rows.push_back(r);
            }
    return rows;
}

// The stable order of a row's columns: numbers by value, NaN last, ties by column.
std::vector<double> stable_order(const std::vector<double> & v, bool desc) {
    std::vector<int> idx(v.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = (int) i;
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
        // Two NaNs compare as equivalent and a number goes before a NaN in both directions. Plain
        // < or > on NaN would break the strict weak ordering that std::stable_sort requires.
        if (std::isnan(v[a]) || std::isnan(v[b])) return !std::isnan(v[a]) && std::isnan(v[b]);
        // Descending swaps the comparison instead of reversing an ascending result, which would
        // turn ties around: {2, 2, 1} must give 0, 1, 2 and not 1, 0, 2.
        return desc ? v[a] > v[b] : v[a] < v[b];
    });
    // The column numbers become doubles so that they compare directly with what sort_rows reads
    // from the result.
    return std::vector<double>(idx.begin(), idx.end());
}

// Values in few levels, so that most rows hold ties; a NaN or two when asked.
vorn_tensor * tied(vorn_tensor * t, uint64_t seed, bool nans) {
    lcg g(seed);
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t d) {
        double v = std::round(g.next(4.0));
        // The second draw happens only when nans is set, so the same seed gives different numbers
        // with and without NaNs.
        if (nans && g.next() > 0.9) v = NAN;
        set(t, v, a, b, c, d);
    });
    return t;
}

struct sort_shape { int64_t ne0, ne1, ne2; bool permuted, nans; };
const sort_shape SORT_SHAPES[] = {
    {1, 3, 1, false, false},
    {7, 5, 2, true, false},
    {100, 11, 1, false, true},
    {1000, 4, 3, true, false},
    {33, 2, 2, false, true},
    {5000, 3, 1, true, true},  // longer than a row sorted on the stack
};

vorn_tensor * sort_source(vorn_context * ctx, const sort_shape & s, uint64_t seed) {
    // The base tensor has dimensions 1 and 2 exchanged and the permutation exchanges them back, so
    // both branches return ne0 x ne1 x ne2. For {7, 5, 2} rows lie 56 bytes apart and planes 28.
    if (s.permuted) {
        // rows farther apart than planes (nb1 > nb2)
        return tied(vorn_permute(ctx, tensor(ctx, VORN_TYPE_F32, s.ne0, s.ne2, s.ne1), 0, 2, 1, 3), seed, s.nans);
    }
    return tied(tensor(ctx, VORN_TYPE_F32, s.ne0, s.ne1, s.ne2), seed, s.nans);
}

} // namespace

TEST(SortKernel, ArgsortIsTheStableSortOfEveryRow) {
    for (const sort_shape & s : SORT_SHAPES) {
        for (vorn_sort_order order : {VORN_SORT_ORDER_ASC, VORN_SORT_ORDER_DESC}) {
            SCOPED_TRACE("ne0=" + std::to_string(s.ne0) + (order ? " desc" : " asc"));
            std::vector<std::vector<double>> src;
            run([&](vorn_context * ctx) {
                vorn_tensor * a = sort_source(ctx, s, 1);
                // The input is copied while the graph is built, and assigned rather than appended,
                // so the check sees the rows of the latest build.
                src = sort_rows(a);
                return vorn_argsort(ctx, a, order);
            }, [&](const vorn_tensor * out) {
                const auto rows = sort_rows(out);
                ASSERT_EQ(rows.size(), src.size());
                for (size_t r = 0; r < rows.size(); r++) {
                    ASSERT_EQ(rows[r], stable_order(src[r], order == VORN_SORT_ORDER_DESC)) << "row " << r;
                }
            });
        }
    }
    // The smallest value, 1, is in column 1, then 2 in column 2, then 3 in column 0.
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_argsort(ctx, values(ctx, VORN_TYPE_F32, {3, 1, 2}), VORN_SORT_ORDER_ASC); }),
              (std::vector<double>{1, 2, 0}));
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_argsort(ctx, values(ctx, VORN_TYPE_F32, {3, 1, 2}), VORN_SORT_ORDER_DESC); }),
              (std::vector<double>{0, 2, 1}));
}

TEST(SortKernel, TopKAgreesWithTheFullSort) {
    for (const sort_shape & s : SORT_SHAPES) {
        for (int64_t k : {int64_t(0), int64_t(1), int64_t(2), s.ne0 / 2, s.ne0}) {
            // A row of one column cannot give k = 2.
            if (k > s.ne0) continue;
            SCOPED_TRACE("ne0=" + std::to_string(s.ne0) + " k=" + std::to_string(k));
            std::vector<std::vector<double>> src;
            run([&](vorn_context * ctx) {
                vorn_tensor * a = sort_source(ctx, s, 2);
                src = sort_rows(a);
                return vorn_top_k(ctx, a, (int) k);
            }, [&](const vorn_tensor * out) {
                const auto rows = sort_rows(out);
                // With k = 0 each row is empty but still counted, so the number of rows must match
                // here too.
                ASSERT_EQ(rows.size(), src.size());
                for (size_t r = 0; r < rows.size(); r++) {
                    // NaN sorts last, so a NaN column is wanted only once the numbers of its row
                    // run out.
                    std::vector<double> want = stable_order(src[r], true);
                    want.resize((size_t) k);
                    // the largest is written second
                    if (k >= 2) std::swap(want[0], want[1]);
                    ASSERT_EQ(rows[r], want) << "row " << r;
                }
            });
        }
    }
    // Descending order is columns 1, 3, 0 (9, 7, 5); exchanging the first two gives 3, 1, 0.
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_top_k(ctx, values(ctx, VORN_TYPE_F32, {5, 9, 1, 7}), 3); }),
              (std::vector<double>{3, 1, 0}));
    // A single column has no partner to change places with.
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_top_k(ctx, values(ctx, VORN_TYPE_F32, {5, 9, 1, 7}), 1); }),
              (std::vector<double>{1}));
}

TEST(SortKernelDeathTest, BadInputStops) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The node is put together by hand so that it can carry 2 as its order.
        return node(ctx, VORN_OP_ARGSORT, VORN_TYPE_I32, {3}, {tensor(ctx, VORN_TYPE_F32, 3)}, {2});
    }), "invalid sort order");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return vorn_argsort(ctx, tensor(ctx, VORN_TYPE_F16, 3), VORN_SORT_ORDER_ASC); }),
                 "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return vorn_top_k(ctx, tensor(ctx, VORN_TYPE_F16, 3), 2); }), "fatal error");
    // more columns asked than the row has
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Five result columns are claimed over a source row of three.
        return node(ctx, VORN_OP_TOP_K, VORN_TYPE_I32, {5}, {tensor(ctx, VORN_TYPE_F32, 3)});
    }), "VORN_ASSERT");
}
