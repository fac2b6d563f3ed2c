// Normalisations against double references, including strided rows, the
// fused RMS_NORM * MUL and group boundaries.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Calls f(row values, i1, i2, i3) for each row of t.
template <typename F>
void for_rows(const vorn_tensor * t, F && f) {
    // Rows are visited with i1 fastest and i3 slowest. The callers push one value per element in
    // that order, and it is the order in which run() hands back the computed elements, so want and
    // got pair up by position.
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                std::vector<double> row;
                // Elements are fetched by index and not through a data pointer, so a transposed
                // tensor yields its logical rows even though neighbours are not adjacent in
                // memory.
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) row.push_back(get(t, i0, i1, i2, i3));
                f(row);
            }
}

// The last one is large enough for the threads to share it (the others
// run on one thread), its 123 rows in pieces that cross planes.
struct norm_case { std::vector<int64_t> ne; bool transposed; };
// The row lengths cover different ends of a vector loop: 37 leaves a remainder for widths of 4, 8,
// 16 and 32, while 64 leaves none. A row of length 1 is its own mean, so NORM must give 0 there
// and L2 gives plus or minus 1.
const norm_case cases[] = {{{37, 5, 3, 2}, false}, {{1, 4, 1, 1}, false}, {{64, 1, 1, 1}, false}, {{6, 9, 2, 1}, true},
                           {{200, 41, 3, 1}, false}};

// c.ne is the shape of the tensor returned, so the transposed form swaps the first two extents
// before filling: {6, 9, 2, 1} is filled as 9 x 6 and then turned into 6 x 9. Neighbours in a row
// of that view are 9 floats apart.
vorn_tensor * source(vorn_context * ctx, const norm_case & c, uint64_t seed) {
    if (c.transposed) {
        return vorn_transpose(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.ne[1], c.ne[0], c.ne[2], c.ne[3]), seed, 3));
    }
    return fill(tensor(ctx, VORN_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]), seed, 3);
}

} // namespace

// op 0 checks NORM and op 1 checks L2_NORM over the same sources. The reference is worked out
// inside the graph callback, because that is where the source tensor exists.
TEST(NormKernel, NormAndL2NormOfPackedAndStridedRows) {
    for (const norm_case & c : cases) {
        for (int op = 0; op < 2; op++) {
            // The two operations use eps differently: NORM adds it to the variance under the root,
            // L2_NORM takes it as a lower limit on the length. That is why the values are of such
            // different size.
            const float eps = op == 0 ? 1e-5f : 1e-12f;
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = source(ctx, c, 5);
                // The callback builds the whole reference, so it must start from empty; otherwise
                // a second call would append a second copy and the sizes would no longer match.
                want.clear();
                for_rows(a, [&](const std::vector<double> & r) {
                    double mean = 0, ss = 0;
                    for (double v : r) mean += v;
                    mean /= r.size();
                    // ss holds squared deviations from the mean for NORM but plain squares for
                    // L2_NORM, which ignores the mean.
                    for (double v : r) ss += op == 0 ? (v - mean) * (v - mean) : v * v;
                    for (double v : r) {
                        // Only NORM divides ss by the row length. L2_NORM uses the root of the
                        // plain sum, so a row {3, 4} becomes {0.6, 0.8}.
                        want.push_back(op == 0 ? (v - mean) / std::sqrt(ss / r.size() + eps) : v / std::max(std::sqrt(ss), (double) eps));
                    }
                });
                return op == 0 ? vorn_norm(ctx, a, eps) : vorn_l2_norm(ctx, a, eps);
            });
            expect_near(got, want, 2e-5, op == 0 ? "norm" : "l2");
        }
    }
}

TEST(NormKernel, NormEdgeRows) {
    // The mean is 2.5 and the variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, so the first value
    // is -1.5 / sqrt(1.25) = -3 / sqrt(5). An eps of exactly zero is a valid parameter.
    std::vector<double> got = run([](vorn_context * ctx) { return vorn_norm(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4}), 0.0f); });
    const double r5 = std::sqrt(5.0);
    expect_near(got, {-3 / r5, -1 / r5, 1 / r5, 3 / r5}, 1e-6);
    // A constant row has zero variance, and eps alone keeps the divisor above zero. The deviations
    // are exactly 0, so the result must be exactly 0 and not NaN.
    got = run([](vorn_context * ctx) { return vorn_norm(ctx, values(ctx, VORN_TYPE_F32, {7, 7, 7}), 1e-5f); });
    expect_near(got, {0, 0, 0}, 0.0);
    // RMS_NORM does not subtract the mean: the mean square is (9 + 16) / 2 = 12.5.
    got = run([](vorn_context * ctx) { return vorn_rms_norm(ctx, values(ctx, VORN_TYPE_F32, {3, 4}), 0.0f); });
    expect_near(got, {3 / std::sqrt(12.5), 4 / std::sqrt(12.5)}, 1e-6);
    // A zero row has length 0; the lower limit eps turns 0 / 0 into 0 / 1e-12, which is exactly 0.
    got = run([](vorn_context * ctx) { return vorn_l2_norm(ctx, values(ctx, VORN_TYPE_F32, {0, 0}), 1e-12f); });
    expect_near(got, {0, 0}, 0.0);
}

TEST(NormKernel, RmsNormAloneInPlaceAndFusedWithMul) {
    // fused: rms_norm followed by a mul with a broadcast weight row
    for (int form = 0; form < 3; form++) {
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 29, 6, 2), 3, 2);
            // The weight has one row for each of the two planes, so it is broadcast over the six
            // rows of a plane but differs between planes.
            vorn_tensor * w = fill(tensor(ctx, VORN_TYPE_F32, 29, 1, 2), 4);
            want.clear();
            int64_t row = 0;
            // The reference has to be taken now, while the graph is only being built: with form 1
            // the computation replaces the values of a.
            for_rows(a, [&](const std::vector<double> & r) {
                double ss = 0;
                for (double v : r) ss += v * v;
                const double scale = 1 / std::sqrt(ss / r.size() + 1e-6);
                // for_rows passes no indices, so the plane is recovered from a running count: rows
                // 0 to 5 belong to plane 0 and rows 6 to 11 to plane 1.
                const int64_t i2 = row++ / 6;
                for (size_t i = 0; i < r.size(); i++) want.push_back(r[i] * scale * (form == 2 ? get(w, (int64_t) i, 0, i2) : 1.0));
            });
            if (form == 0) return vorn_rms_norm(ctx, a, 1e-6f);
            if (form == 1) return vorn_rms_norm_inplace(ctx, a, 1e-6f);
            return vorn_mul(ctx, vorn_rms_norm(ctx, a, 1e-6f), w);
        });
        expect_near(got, want, 1e-5, "form " + std::to_string(form));
    }
}

// Rows are normalised several at a time; a row's bytes must not depend on
// the rows beside it: every row of a tall source equals that row alone. On
// one thread the 19 rows make a full group of each kernel and a partial one.
TEST(NormKernel, EachRowAsIfAlone) {
    // Lengths 7 and 8 lie just below and on a multiple of eight, 20 leaves half of one, and 385 is
    // one more than 48 * 8, so both whole vectors and leftovers are met.
    for (int64_t n : {1, 7, 8, 20, 385}) {
        for (int op = 0; op < 2; op++) {
            const int64_t rows = 19;
            std::vector<float> src;
            const std::vector<double> all = run([&](vorn_context * ctx) {
                vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, n, rows), 21 + n, 3);
                // The source floats are copied out because a belongs to this callback, while the
                // single-row runs below need exactly the same inputs. The flat copy relies on a
                // being packed, with row r starting at r * n.
                src.assign((const float *) a->data, (const float *) a->data + n * rows);
                return op == 0 ? vorn_norm(ctx, a, 1e-5f) : vorn_rms_norm(ctx, a, 1e-5f);
            });
            for (int64_t r = 0; r < rows; r++) {
                const std::vector<double> one = run([&](vorn_context * ctx) {
                    vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, n);
                    memcpy(a->data, src.data() + r * n, (size_t) n * sizeof(float));
                    return op == 0 ? vorn_norm(ctx, a, 1e-5f) : vorn_rms_norm(ctx, a, 1e-5f);
                }, nullptr, {1});
                for (int64_t i = 0; i < n; i++) {
                    // Bit patterns are compared, not values, so +0 and -0 count as different and
                    // no rounding difference is tolerated. Going from float to double and back
                    // loses nothing.
                    EXPECT_EQ(fbits((float) all[(size_t) (r * n + i)]), fbits((float) one[(size_t) i])) << "op " << op << " n " << n << " row " << r << " i " << i;
                }
            }
        }
    }
}

// With y = x * rrms and rrms = 1 / sqrt(eps + sxx / n), the derivative of y_i by x_j is rrms when
// i = j, less x_i * x_j * rrms^3 / n. Summing over the incoming gradient dz gives the expected
// formula, since rrms^2 / n = 1 / (sxx + eps * n).
TEST(NormKernel, RmsNormBackAgainstTheGradient) {
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * dz = fill(tensor(ctx, VORN_TYPE_F32, 17, 4), 1);
        vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, 17, 4), 2, 3);
        const float eps = 1e-5f;
        want.clear();
        for (int64_t r = 0; r < 4; r++) {
            double sxx = 0, sxdz = 0;
            // sxdz couples every element of the row, so both sums must be complete before the
            // first gradient value can be formed.
            for (int64_t i = 0; i < 17; i++) { sxx += get(x, i, r) * get(x, i, r); sxdz += get(x, i, r) * get(dz, i, r); }
            const double rrms = 1 / std::sqrt(eps + sxx / 17);
            for (int64_t i = 0; i < 17; i++) {
                want.push_back(rrms * (get(dz, i, r) - get(x, i, r) * sxdz / (sxx + eps * 17)));
            }
        }
        return vorn_rms_norm_back(ctx, dz, x, eps);
    });
    expect_near(got, want, 1e-5);
}

TEST(NormKernel, GroupNormGroupsChannels) {
    // Ten channels do not divide evenly by 4, there are more groups than channels with 12, and 1
    // puts all channels together.
    for (int groups : {4, 12, 1}) {
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 3, 2, 10, 2), 6, 2);
            // The group size is rounded up: 4 groups give 13 / 4 = 3 channels each, so the split
            // is 3, 3, 3, 1. With 12 groups the size is 21 / 12 = 1, and only ten groups have a
            // channel.
            const int64_t cpg = (10 + groups - 1) / groups;
            want.assign((size_t) vorn_nelements(a), 0.0);
            for (int64_t i3 = 0; i3 < 2; i3++) {
                for (int64_t c0 = 0; c0 < 10; c0 += cpg) {
                    // The last group may be short: for size 3 it starts at channel 9 and is cut
                    // from 12 to 10.
                    const int64_t c1 = std::min<int64_t>(c0 + cpg, 10);
                    double mean = 0, var = 0, n = 0;
                    for (int64_t c = c0; c < c1; c++)
                        for (int64_t i1 = 0; i1 < 2; i1++)
                            for (int64_t i0 = 0; i0 < 3; i0++) { mean += get(a, i0, i1, c, i3); n++; }
                    mean /= n;
                    // This needs a second pass because the deviations are taken from the finished
                    // mean. The variance divides by n, the number of elements in the group, here 3
                    // * 2 * 3 = 18 for a full group of three channels.
                    for (int64_t c = c0; c < c1; c++)
                        for (int64_t i1 = 0; i1 < 2; i1++)
                            for (int64_t i0 = 0; i0 < 3; i0++) var += std::pow(get(a, i0, i1, c, i3) - mean, 2);
                    var /= n;
                    // Results go to their flat position, with i0 fastest and i3 slowest; the last
                    // one is ((1 * 10 + 9) * 2 + 1) * 3 + 2 = 119 of 120 elements.
                    for (int64_t c = c0; c < c1; c++)
                        for (int64_t i1 = 0; i1 < 2; i1++)
                            for (int64_t i0 = 0; i0 < 3; i0++)
                                want[(size_t) (((i3 * 10 + c) * 2 + i1) * 3 + i0)] = (get(a, i0, i1, c, i3) - mean) / std::sqrt(var + 1e-6);
                }
            }
            return vorn_group_norm(ctx, a, groups, 1e-6f);
        });
        expect_near(got, want, 1e-5, "groups " + std::to_string(groups));
    }
}

TEST(NormKernelDeathTest, BadParametersStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4);
        // The node is put together by hand, with eps passed as the bit pattern of a float among
        // the integer parameters.
        return node(ctx, VORN_OP_NORM, VORN_TYPE_F32, {4}, {a}, {fbits(-1e-5f)});
    }), assert_re("eps >= 0.0f"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4, 1, 3);
        // Here the first parameter is the number of groups and the second is eps. Zero groups
        // would make the group size a division by zero.
        return node(ctx, VORN_OP_GROUP_NORM, VORN_TYPE_F32, {4, 1, 3}, {a}, {0, fbits(1e-5f)});
    }), assert_re("n_groups > 0"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return vorn_norm(ctx, tensor(ctx, VORN_TYPE_F16, 4), 1e-5f); }), "fatal error");
}
