// POOL_1D, POOL_2D, POOL_2D_BACK and UPSCALE against double references:
// windows partly outside the input, strided and permuted sources, half
// precision, every resampling mode, and the documented small cases.

#include "kernel-test.h"

#include <cfloat>

using namespace kernel_test;

namespace {

// The plane-major view of a {W, H, C, N} tensor with its planes closer
// together than its rows (nb1 > nb2): built as {W, C, H, N} and permuted.
vorn_tensor * permuted_planes(vorn_context * ctx, vorn_type type, int64_t w, int64_t h, int64_t c, int64_t n, uint64_t seed) {
    // The permutation swaps the middle two dimensions, giving {W, H, C, N}. For F32 with W = 10
    // and C = 4 a step to the next plane is 40 bytes and a step to the next row 160. Code that
    // assumes packed rows would read other channels.
    return fill(vorn_permute(ctx, tensor(ctx, type, w, c, h, n), 0, 2, 1, 3), seed, 3.0);
}

// want and bound are filled together, one entry each per output element, so bound[i] is the error
// allowed for want[i].
struct pool_ref {
    std::vector<double> want, bound;
};

} // namespace

// Each output is recomputed by walking its window and leaving out positions beyond the input.
// Maxima must match exactly, while averages get a limit worked out from the values they sum.
TEST(PoolKernel, OneDimensionAgainstDouble) {
    // iw is the input width, and k, s and p are the window length, the step between windows and
    // the padding on each side.
    struct shape { vorn_type type; int64_t iw; int k, s, p; bool permuted; };
    const shape cases[] = {
        {VORN_TYPE_F32, 9, 3, 1, 1, false},
        {VORN_TYPE_F32, 10, 4, 3, 2, true},
        {VORN_TYPE_F16, 7, 2, 2, 0, true},
        {VORN_TYPE_F32, 5, 5, 1, 4, false},  // windows wholly inside the padding at both ends
    };
    for (const shape & s : cases) {
        for (vorn_op_pool op : {VORN_OP_POOL_MAX, VORN_OP_POOL_AVG}) {
            // The label treats the operator as a truth value, which relies on VORN_OP_POOL_MAX
            // being zero.
            SCOPED_TRACE(std::string(vorn_type_name(s.type)) + " k=" + std::to_string(s.k) + (op ? " avg" : " max"));
            pool_ref r;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = s.permuted ? permuted_planes(ctx, s.type, s.iw, 3, 4, 2, 1)
                                             : fill(tensor(ctx, s.type, s.iw, 3, 4, 2), 1, 3.0);
                vorn_tensor * out = vorn_pool_1d(ctx, a, op, s.k, s.s, s.p);
                // The expectations are reset on each call, so that repeated calls of the callback
                // do not append to earlier ones.
                r = {};
                for_each(out, [&](int64_t o, int64_t i1, int64_t i2, int64_t i3) {
                    // The maximum starts from the lowest float and not from zero, so negative
                    // inputs count. A window holding no input would keep that value for the
                    // maximum and give 0 for the average.
                    double m = -FLT_MAX, sum = 0, mag = 0;
                    int n = 0;
                    for (int t = 0; t < s.k; t++) {
                        // Output o begins at o * s - p, which may be negative. With k = 5, s = 1
                        // and p = 4 the first window covers x = -4 to 0, so only x = 0
                        // contributes.
                        const int64_t x = o * s.s - s.p + t;
                        if (x < 0 || x >= s.iw) continue;
                        const double v = get(a, x, i1, i2, i3);
                        m = std::max(m, v);
                        sum += v;
                        mag += std::fabs(v);
                        n++;
                    }
                    // The one-dimensional average divides by the number of inputs actually inside
                    // the window, unlike the two-dimensional one below.
                    r.want.push_back(op == VORN_OP_POOL_MAX ? m : (n ? sum / n : 0.0));
                    // A maximum is a copy and gets no tolerance. For an average, the rounding of
                    // the sum is divided by the same count as the sum, then doubled for slack; the
                    // lower limit of 1 avoids dividing by zero for an empty window.
                    r.bound.push_back(op == VORN_OP_POOL_MAX ? 0.0 : (f32_sum_error((size_t) n + 1, mag) + 1e-30) / std::max(n, 1) * 2);
                });
                return out;
            });
            expect_within(got, r.want, [&](size_t i, double) { return r.bound[i]; });
        }
    }
    // The end windows hold two inputs each, giving (1 + 2) / 2 = 1.5 and (2 + 3) / 2 = 2.5; a
    // divisor of 3 would give 1 and 5 / 3.
    expect_near(run([](vorn_context * ctx) { return vorn_pool_1d(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3}), VORN_OP_POOL_AVG, 3, 1, 1); }),
                {1.5, 2, 2.5}, 0.0);
}

TEST(PoolKernel, TwoDimensionsAgainstDouble) {
    // The suffix 0 belongs to the width and 1 to the height, for the window, step and padding
    // alike. Several cases use unequal values, so that mixing up the axes changes the result.
    struct shape { vorn_type type; int64_t iw, ih; int k0, k1, s0, s1, p0, p1; bool permuted; };
    const shape cases[] = {
        {VORN_TYPE_F32, 8, 6, 2, 2, 2, 2, 0, 0, false},
        {VORN_TYPE_F32, 7, 5, 3, 2, 2, 1, 1, 1, true},
        {VORN_TYPE_F16, 6, 7, 3, 3, 1, 2, 1, 0, true},
        {VORN_TYPE_F32, 3, 3, 3, 3, 1, 1, 2, 2, false},
    };
    for (const shape & s : cases) {
        for (vorn_op_pool op : {VORN_OP_POOL_MAX, VORN_OP_POOL_AVG}) {
            SCOPED_TRACE(std::string(vorn_type_name(s.type)) + " " + std::to_string(s.k0) + "x" + std::to_string(s.k1) + (op ? " avg" : " max"));
            pool_ref r;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = s.permuted ? permuted_planes(ctx, s.type, s.iw, s.ih, 3, 2, 2)
                                             : fill(tensor(ctx, s.type, s.iw, s.ih, 3, 2), 2, 3.0);
                // The padding is passed as float here, although the reference computes with the
                // integers.
                vorn_tensor * out = vorn_pool_2d(ctx, a, op, s.k0, s.k1, s.s0, s.s1, (float) s.p0, (float) s.p1);
                r = {};
                for_each(out, [&](int64_t ox, int64_t oy, int64_t i2, int64_t i3) {
                    double m = -FLT_MAX, sum = 0, mag = 0;
                    int n = 0;
                    for (int t = 0; t < s.k1; t++)
                        for (int u = 0; u < s.k0; u++) {
                            const int64_t y = oy * s.s1 - s.p1 + t, x = ox * s.s0 - s.p0 + u;
                            // A position counts only if it is inside on both axes. With a 3 x 3
                            // window and padding 2, the first window holds just the corner input,
                            // yet its average still divides by 9.
                            if (y < 0 || y >= s.ih || x < 0 || x >= s.iw) continue;
                            const double v = get(a, x, y, i2, i3);
                            m = std::max(m, v);
                            sum += v;
                            mag += std::fabs(v);
                            n++;
                        }
                    // padding counts in the average's divisor
                    r.want.push_back(op == VORN_OP_POOL_MAX ? m : sum / (s.k0 * s.k1));
                    // This limit is that of the sum and is not reduced by the window size, so it
                    // is wider than the one in the one-dimensional test.
                    r.bound.push_back(op == VORN_OP_POOL_MAX ? 0.0 : f32_sum_error((size_t) n + 2, mag) + 1e-30);
                });
                return out;
            });
            expect_within(got, r.want, [&](size_t i, double) { return r.bound[i]; });
        }
    }
    // The last window holds 2, 3 and one padding position and gives 5 / 3, where the
    // one-dimensional average of the same input gives 2.5.
    expect_near(run([](vorn_context * ctx) {
        return vorn_pool_2d(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3}), VORN_OP_POOL_AVG, 3, 1, 1, 1, 1.0f, 0.0f);
    }), {1, 2, 5.0 / 3.0}, 1e-7);
    // an all-negative window partly outside the input: the outside is ignored, not a zero
    expect_near(run([](vorn_context * ctx) {
        // The source is 2 x 2. With window 2, step 2 and padding 1, output 0 covers positions -1
        // and 0 and output 1 covers 1 and 2 on each axis, so every window holds one input and the
        // result equals the source.
        return vorn_pool_2d(ctx, values(ctx, VORN_TYPE_F32, {-5, -3, -4, -6}, 2), VORN_OP_POOL_MAX, 2, 2, 2, 2, 1.0f, 1.0f);
    }), {-5, -3, -4, -6}, 0.0);
}

// The reference runs through the outputs and hands each incoming gradient back to the inputs of
// its window: to the largest one for MAX, and in equal shares for AVG.
TEST(PoolKernel, TwoDimensionBackwardAgainstDouble) {
    for (vorn_op_pool op : {VORN_OP_POOL_MAX, VORN_OP_POOL_AVG}) {
        SCOPED_TRACE(op ? "avg" : "max");
        // The window is wider than its step, 3 against 2, so neighbouring windows share inputs,
        // and the two axes have different settings.
        const int k0 = 3, k1 = 2, s0 = 2, s1 = 1, p0 = 1, p1 = 0;
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, 7, 5, 3), 3, 2.0);
            // equal values inside one window: the first one takes the gradient
            set(x, 5.0, 1, 0, 0);
            set(x, 5.0, 2, 0, 0);
            // The forward node supplies only the shape of the gradient; its values are not used.
            vorn_tensor * fwd = vorn_pool_2d(ctx, x, op, k0, k1, s0, s1, (float) p0, (float) p1);
            vorn_tensor * g = fill(tensor(ctx, VORN_TYPE_F32, fwd->ne[0], fwd->ne[1], 3), 4);
            // Contributions are summed per input and start from zero, since an input may lie in
            // several windows or never be chosen.
            std::vector<double> d((size_t) vorn_nelements(x), 0.0);
            for_each(g, [&](int64_t ox, int64_t oy, int64_t c, int64_t) {
                const double gv = get(g, ox, oy, c);
                double m = -FLT_MAX;
                int64_t bx = -1, by = -1;
                for (int t = 0; t < k1; t++)
                    for (int u = 0; u < k0; u++) {
                        const int64_t y = oy * s1 - p1 + t, xx = ox * s0 - p0 + u;
                        if (y < 0 || y >= 5 || xx < 0 || xx >= 7) continue;
                        if (op == VORN_OP_POOL_AVG) {
                            // The share is a sixth of the gradient even when part of the window is
                            // padding; the share of a padding position is dropped, matching the
                            // fixed divisor of the forward average.
                            d[(size_t) ((c * 5 + y) * 7 + xx)] += gv / (k0 * k1);
                        } else if (get(x, xx, y, c) > m) {
                            // The comparison above is strict, so of equal values the first met
                            // keeps the position, going along a row before moving to the next.
                            m = get(x, xx, y, c);
                            bx = xx;
                            by = y;
                        }
                    }
                // bx remains -1 if no input was inside the window, and then there is no place to
                // put the gradient.
                if (op == VORN_OP_POOL_MAX && bx >= 0) d[(size_t) ((c * 5 + by) * 7 + bx)] += gv;
            });
            want = d;
            return vorn_pool_2d_back(ctx, g, x, op, k0, k1, s0, s1, (float) p0, (float) p1);
        });
        expect_near(got, want, 1e-6);
        // Input 2 of the first row lies in one window only, the one over x = 1 to 3 and y = 0 to
        // 1. The equal value at x = 1 comes first there and takes the whole gradient, so exactly 0
        // is left for it.
        if (op == VORN_OP_POOL_MAX) {
            EXPECT_EQ(got[2], 0.0) << "the second of two equal maxima gets nothing";
        }
    }
}

TEST(UpscaleKernel, EveryModeAgainstDouble) {
    // mode carries the method in its low byte and the flags above it. The cases both enlarge and
    // shrink, and the strided ones read a source whose rows lie further apart than its planes.
    struct shape { uint32_t mode; int64_t ne00, ne01, ne02, ne0, ne1, ne2; bool strided; };
    const shape cases[] = {
        {VORN_SCALE_MODE_NEAREST, 3, 4, 2, 6, 8, 4, false},
        {VORN_SCALE_MODE_NEAREST, 6, 5, 3, 4, 3, 3, true},
        {VORN_SCALE_MODE_BILINEAR, 4, 3, 2, 9, 7, 2, false},
        {VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ALIGN_CORNERS, 5, 4, 1, 11, 6, 3, true},
        {VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ANTIALIAS, 12, 9, 2, 5, 4, 2, false},
        {VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ANTIALIAS, 4, 4, 1, 9, 8, 1, true},
        {VORN_SCALE_MODE_BICUBIC, 5, 4, 2, 8, 9, 2, false},
        {VORN_SCALE_MODE_BICUBIC | VORN_SCALE_FLAG_ALIGN_CORNERS, 4, 5, 1, 7, 3, 1, true},
    };
    for (const shape & s : cases) {
        SCOPED_TRACE("mode " + std::to_string(s.mode) + " " + std::to_string(s.ne00) + "x" + std::to_string(s.ne01) + " -> " +
                     std::to_string(s.ne0) + "x" + std::to_string(s.ne1));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = s.strided ? permuted_planes(ctx, VORN_TYPE_F32, s.ne00, s.ne01, s.ne02, 1, 7)
                                        : fill(tensor(ctx, VORN_TYPE_F32, s.ne00, s.ne01, s.ne02), 7, 3.0);
            vorn_tensor * out = vorn_interpolate(ctx, a, s.ne0, s.ne1, s.ne2, 1, s.mode);
            const bool align = s.mode & VORN_SCALE_FLAG_ALIGN_CORNERS;
            // The factors are rounded to float before being widened. Where a position falls on a
            // cell boundary, the last bit of the factor decides which cell is picked, so a pure
            // double factor could choose a neighbour.
            double sf0 = (double) ((float) s.ne0 / (float) s.ne00), sf1 = (double) ((float) s.ne1 / (float) s.ne01);
            const float sf2 = (float) s.ne2 / (float) s.ne02;
            // An offset of one half measures positions from cell centres; with aligned corners it
            // becomes 0 and positions are measured from the first cell.
            double off = 0.5;
            if (align) {
                off = 0.0;
                // Aligned corners map the last output onto the last input: from 5 to 11 the factor
                // is 10 / 4 = 2.5, and output 10 lands on 10 / 2.5 = 4. Extents of 1 keep the
                // plain ratio, because the formula would give a zero factor or a division by zero.
                if (s.ne0 >= 2 && s.ne00 >= 2) sf0 = (double) ((float) (s.ne0 - 1) / (float) (s.ne00 - 1));
                if (s.ne1 >= 2 && s.ne01 >= 2) sf1 = (double) ((float) (s.ne1 - 1) / (float) (s.ne01 - 1));
            }
            // Positions beyond an edge take the value of the edge cell.
            auto clampi = [](int64_t i, int64_t n) { return std::min(n - 1, std::max<int64_t>(0, i)); };
            // near weighs cells at a distance of up to 1 and far those from 1 to 2. near(0) = 1,
            // and near(1), far(1) and far(2) are all 0, so a position exactly on a cell returns
            // that cell and the two pieces join without a jump.
            auto near = [](double z) { return (1.25 * z - 2.25) * z * z + 1; };
            auto far = [](double z) { return ((-0.75 * z + 3.75) * z - 6) * z + 3; };
            want.clear();
            for_each(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                // Planes are picked by truncation in every mode and are never blended: from 2 to 4
                // planes the sources are 0, 0, 1, 1.
                const int64_t c = (int64_t) ((float) i2 / sf2);
                const uint32_t m = s.mode & 0xFF;
                double r = 0;
                if (m == VORN_SCALE_MODE_NEAREST) {
                    // The position is truncated and not rounded, so going from 3 to 6 cells reads
                    // 0, 0, 1, 1, 2, 2. The limit keeps a quotient that rounds up at the end
                    // inside the source.
                    r = get(a, clampi((int64_t) ((float) i0 / (float) sf0), s.ne00), clampi((int64_t) ((float) i1 / (float) sf1), s.ne01), c);
                } else if (m == VORN_SCALE_MODE_BILINEAR && (s.mode & VORN_SCALE_FLAG_ANTIALIAS)) {
                    // When shrinking, the reach grows to the number of input cells per output, 12
                    // / 5 = 2.4, so that each input has some influence. When enlarging it stays at
                    // 1, as in ordinary bilinear sampling.
                    const double sup1 = std::max(1 / sf1, 1.0), sup0 = std::max(1 / sf0, 1.0);
                    const double cy = (i1 + off) / sf1, cx = (i0 + off) / sf0;
                    double sum = 0, ws = 0;
                    // The range is cut at the source edges, so cells outside are left out here and
                    // not replaced by the edge cell as in the other modes.
                    for (int64_t y = std::max<int64_t>(0, (int64_t) (cy - sup1 + off)); y < std::min<int64_t>(s.ne01, (int64_t) (cy + sup1 + off)); y++)
                        for (int64_t x = std::max<int64_t>(0, (int64_t) (cx - sup0 + off)); x < std::min<int64_t>(s.ne00, (int64_t) (cx + sup0 + off)); x++) {
                            // Each axis has a triangular weight that falls from 1 at the centre to
                            // 0 at the reach; the product of both is the weight of the cell.
                            const double w = std::max(0.0, 1 - std::fabs((y - cy + off) / sup1)) * std::max(0.0, 1 - std::fabs((x - cx + off) / sup0));
                            if (w > 0) { sum += w * get(a, x, y, c); ws += w; }
                        }
                    // The weights do not add up to 1, less so where the range was cut at an edge,
                    // so the sum is divided by the total actually used.
                    r = ws > 0 ? sum / ws : sum;
                } else if (m == VORN_SCALE_MODE_BILINEAR) {
                    // The output centre is converted to a source position measured from the first
                    // cell centre. From 2 to 4 cells this gives -0.25, 0.25, 0.75 and 1.25.
                    const double y = (i1 + off) / sf1 - off, x = (i0 + off) / sf0 - off;
                    const int64_t y0 = clampi((int64_t) std::floor(y), s.ne01), y1 = clampi((int64_t) std::floor(y) + 1, s.ne01);
                    const int64_t x0 = clampi((int64_t) std::floor(x), s.ne00), x1 = clampi((int64_t) std::floor(x) + 1, s.ne00);
                    // The fraction is taken from the already limited cell and limited again to 0
                    // to 1. At -0.25 the cell is 0 and the fraction 0, so the edge value is
                    // returned and nothing is extrapolated.
                    const double dy = std::min(1.0, std::max(0.0, y - y0)), dx = std::min(1.0, std::max(0.0, x - x0));
                    r = (1 - dy) * ((1 - dx) * get(a, x0, y0, c) + dx * get(a, x1, y0, c)) + dy * ((1 - dx) * get(a, x0, y1, c) + dx * get(a, x1, y1, c));
                } else {
                    const double y = (i1 + off) / sf1 - off, x = (i0 + off) / sf0 - off;
                    // Here the fraction comes from the unlimited floor, and only the cell indices
                    // are limited later, so near an edge the four weights stay as they are and the
                    // edge cell is used more than once.
                    const double fy = std::floor(y), fx = std::floor(x), ty = y - fy, tx = x - fx;
                    // The arguments are the distances to the cells at -1, 0, +1 and +2. For ty =
                    // 0.5 the weights are -0.09375, 0.59375, 0.59375 and -0.09375, which add up to
                    // 1.
                    const double wy[4] = {far(ty + 1), near(ty), near(1 - ty), far(2 - ty)};
                    const double wx[4] = {far(tx + 1), near(tx), near(1 - tx), far(2 - tx)};
                    for (int j = 0; j < 4; j++)
                        for (int i = 0; i < 4; i++)
                            r += wy[j] * wx[i] * get(a, clampi((int64_t) fx - 1 + i, s.ne00), clampi((int64_t) fy - 1 + j, s.ne01), c);
                }
                want.push_back(r);
            });
            return out;
        });
        expect_near(got, want, 2e-5);
    }
    // the documented rows
    EXPECT_EQ(run([](vorn_context * ctx) { return vorn_upscale_ext(ctx, values(ctx, VORN_TYPE_F32, {3, 7}), 4, 1, 1, 1, VORN_SCALE_MODE_NEAREST); }),
              (std::vector<double>{3, 3, 7, 7}));
    // The factor is (4 - 1) / (2 - 1) = 3, so the outputs lie at 0, 1/3, 2/3 and 1 and both ends
    // match the source.
    expect_near(run([](vorn_context * ctx) {
        return vorn_upscale_ext(ctx, values(ctx, VORN_TYPE_F32, {0, 1}), 4, 1, 1, 1, VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ALIGN_CORNERS);
    }), {0, 1.0 / 3, 2.0 / 3, 1}, 1e-7);
    // Without aligned corners the positions are -0.25, 0.25, 0.75 and 1.25; the outer two are held
    // at the edge values 0 and 1. These quarters are exact in float, so no tolerance is needed.
    expect_near(run([](vorn_context * ctx) {
        return vorn_upscale_ext(ctx, values(ctx, VORN_TYPE_F32, {0, 1}), 4, 1, 1, 1, VORN_SCALE_MODE_BILINEAR);
    }), {0, 0.25, 0.75, 1}, 0.0);
}

TEST(PoolKernelDeathTest, BadInputStops) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The shape agrees with a window and step of 2 without padding, 4 down to 2, so a size
        // mismatch is not what stops the run.
        return node(ctx, VORN_OP_POOL_1D, VORN_TYPE_F32, {2}, {tensor(ctx, VORN_TYPE_F32, 4)}, {2, 2, 2, 0});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return node(ctx, VORN_OP_POOL_2D, VORN_TYPE_F32, {2, 2}, {tensor(ctx, VORN_TYPE_F32, 4, 4)}, {2, 2, 2, 2, 2, 0, 0});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, 4, 4);
        // The first operand is the gradient, in the shape of the pooled output, and the second is
        // the forward input, whose shape the result takes.
        return node(ctx, VORN_OP_POOL_2D_BACK, VORN_TYPE_F32, {4, 4}, {tensor(ctx, VORN_TYPE_F32, 2, 2), x}, {2, 2, 2, 2, 2, 0, 0});
    }), assert_re("false"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return node(ctx, VORN_OP_UPSCALE, VORN_TYPE_F32, {4}, {tensor(ctx, VORN_TYPE_F32, 2)}, {3});
    }), "unsupported upscale mode");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The half-precision source is refused here; the F32 node above gets as far as the check
        // of its mode.
        return node(ctx, VORN_OP_UPSCALE, VORN_TYPE_F32, {4}, {tensor(ctx, VORN_TYPE_F16, 2)}, {0});
    }), "fatal error");
}
