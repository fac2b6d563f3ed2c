// Image-to-column and the convolutions, against direct double-precision
// convolutions written out in the test.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Input value at (iw, ih, ic, n), 0 outside.
double in_at(const vorn_tensor * x, int64_t iw, int64_t ih, int64_t ic, int64_t n, bool is_2d) {
    // One-dimensional inputs are stored as width, channels, batch. They have no height axis, so
    // the height counts as 1, and channel and batch sit one dimension lower than in the 2-D case.
    const int64_t IW = x->ne[0], IH = is_2d ? x->ne[1] : 1;
    // This is the zero padding: positions before the start or past the end count as 0 instead of
    // being read.
    if (iw < 0 || iw >= IW || ih < 0 || ih >= IH) return 0.0;
    return is_2d ? get(x, iw, ih, ic, n) : get(x, iw, ic, n);
}

} // namespace

TEST(ConvKernel, Im2colOneAndTwoDimensions) {
    // k and x are the extents of kernel and input, three for 1-D and four for 2-D. The 1-D cases
    // must keep p1 at 0: a vertical padding would move their single row out of range and turn the
    // whole reference into zeros.
    const struct { bool is_2d; vorn_type in, out; int s0, s1, p0, p1, d0, d1; std::vector<int64_t> k, x; } cases[] = {
        {false, VORN_TYPE_F32, VORN_TYPE_F16, 1, 1, 1, 0, 1, 1, {3, 5, 4}, {31, 5, 2}},
        {false, VORN_TYPE_F16, VORN_TYPE_F16, 2, 1, 1, 0, 1, 1, {3, 3, 2}, {16, 3, 1}},
        {false, VORN_TYPE_F32, VORN_TYPE_F32, 3, 1, 0, 0, 2, 1, {2, 2, 1}, {7, 2, 1}},
        // blocks of positions wholly inside the row and blocks at its ends (the
        // speech encoder's stem: three taps, stride 2; 151 positions, more than
        // two blocks)
        {false, VORN_TYPE_F32, VORN_TYPE_F16, 2, 1, 1, 0, 1, 1, {3, 4, 2}, {301, 4, 1}},
        // a stride so long that a block of positions spans more input than one converted run holds
        {false, VORN_TYPE_F32, VORN_TYPE_F16, 37, 1, 1, 0, 1, 1, {3, 2, 1}, {700, 2, 1}},
        {true, VORN_TYPE_F32, VORN_TYPE_F32, 1, 2, 1, 1, 2, 1, {3, 2, 3, 2}, {9, 7, 3, 2}},
        {true, VORN_TYPE_F32, VORN_TYPE_F16, 2, 2, 0, 2, 1, 3, {2, 3, 2, 1}, {8, 9, 2, 1}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.is_2d ? "2-D " : "1-D ") + vorn_type_name(c.in) + " -> " + vorn_type_name(c.out));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // Only the extents of the kernel matter for the columns, so it is not filled. A
            // missing fourth extent becomes 1.
            vorn_tensor * k = tensor(ctx, VORN_TYPE_F16, c.k[0], c.k[1], c.k[2], c.k.size() > 3 ? c.k[3] : 1);
            vorn_tensor * x = fill(tensor(ctx, c.in, c.x[0], c.x[1], c.x[2], c.x.size() > 3 ? c.x[3] : 1), 3, 4);
            vorn_tensor * out = vorn_im2col(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2d, c.out);
            const int64_t KW = k->ne[0], KH = c.is_2d ? k->ne[1] : 1;
            const int64_t IC = c.is_2d ? x->ne[2] : x->ne[1], N = c.is_2d ? x->ne[3] : x->ne[2];
            // A result row holds one patch, and the second extent counts the positions along the
            // width. For 301 inputs, three taps, stride 2 and padding 1 there are (301 + 2 - 3) /
            // 2 + 1 = 151.
            const int64_t OW = out->ne[1], OH = c.is_2d ? out->ne[2] : 1;
            // The lambda may be called again for the same case, so the reference starts out empty
            // each time. The loops that follow append in memory order, with the tap along the
            // width fastest and the batch slowest.
            want.clear();
            for (int64_t n = 0; n < N; n++)
                for (int64_t oh = 0; oh < OH; oh++)
                    for (int64_t ow = 0; ow < OW; ow++)
                        for (int64_t ic = 0; ic < IC; ic++)
                            for (int64_t kh = 0; kh < KH; kh++)
                                for (int64_t kw = 0; kw < KW; kw++) {
                                    // With stride 2 and padding 1, position 0 reads -1, 0, 1 and
                                    // starts with a padded zero. Position 150 of the 301-element
                                    // case reads 299, 300, 301 and ends with one.
                                    const double v = in_at(x, ow * c.s0 + kw * c.d0 - c.p0, oh * c.s1 + kh * c.d1 - c.p1, ic, n, c.is_2d);
                                    // The reference passes through the same single conversion to
                                    // half as the output, so the two can be compared exactly. An
                                    // input already in half precision survives the round trip
                                    // unchanged.
                                    want.push_back(c.out == VORN_TYPE_F16 ? vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v)) : v);
                                }
            return out;
        });
        // The operator copies and converts but adds nothing up, so no difference is tolerated.
        expect_near(got, want, 0.0);
    }
}

TEST(ConvKernel, Im2col3dLaysOutEveryTap) {
    // with depth padding the last taps reach one plane past the end
    for (int pd : {0, 1})
    for (vorn_type out_type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        SCOPED_TRACE(std::string(vorn_type_name(out_type)) + " depth padding " + std::to_string(pd));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            const int64_t IC = 2, N = 2, KW = 2, KH = 3, KD = 2, IW = 5, IH = 4, ID = 3;
            // Each triple is in the order width, height, depth, the order in which the constructor
            // takes them.
            const int s[3] = {2, 1, 1}, p[3] = {1, 1, pd}, d[3] = {1, 1, 2};
            vorn_tensor * k = tensor(ctx, VORN_TYPE_F16, KW, KH, KD, IC * 3);
            // Four dimensions cannot hold five axes, so channels and batch share the last one:
            // channel ic of entry n is at n * IC + ic. The kernel above folds its input and output
            // channels in the same way.
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, IW, IH, ID, IC * N), 6, 3);
            vorn_tensor * out = vorn_im2col_3d(ctx, k, x, IC, s[0], s[1], s[2], p[0], p[1], p[2], d[0], d[1], d[2], out_type);
            // Depth positions and batch entries share the last extent of the result, hence the
            // division by N.
            const int64_t OW = out->ne[1], OH = out->ne[2], OD = out->ne[3] / N;
            want.clear();
            for (int64_t n = 0; n < N; n++)
                for (int64_t od = 0; od < OD; od++)
                    for (int64_t oh = 0; oh < OH; oh++)
                        for (int64_t ow = 0; ow < OW; ow++)
                            for (int64_t ic = 0; ic < IC; ic++)
                                for (int64_t kd = 0; kd < KD; kd++)
                                    for (int64_t kh = 0; kh < KH; kh++)
                                        for (int64_t kw = 0; kw < KW; kw++) {
                                            // Two taps at depth dilation 2 over three planes:
                                            // without depth padding there is one position, reading
                                            // planes 0 and 2. With padding 1 there are three, and
                                            // the last one reads planes 1 and 3, where plane 3
                                            // does not exist and gives 0.
                                            const int64_t iw = ow * s[0] + kw * d[0] - p[0], ih = oh * s[1] + kh * d[1] - p[1], id = od * s[2] + kd * d[2] - p[2];
                                            const bool in = iw >= 0 && iw < IW && ih >= 0 && ih < IH && id >= 0 && id < ID;
                                            const double v = in ? get(x, iw, ih, id, n * IC + ic) : 0.0;
                                            want.push_back(out_type == VORN_TYPE_F16 ? vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v)) : v);
                                        }
            return out;
        });
        expect_near(got, want, 0.0);
    }
}

TEST(ConvKernel, Im2colBackCountsCoveringPatches) {
    // an even width leaves its last column to patches past the last one
    for (int64_t width : {7, 8})
    for (bool is_2d : {false, true}) {
        SCOPED_TRACE("width " + std::to_string(width) + (is_2d ? " 2d" : " 1d"));
        // The 2-D image is width, height 5, 3 channels and 2 entries. The 1-D one is width, 3
        // channels and 2 entries, with the unused fourth extent at 1.
        const int64_t ne_in[4] = {width, is_2d ? 5 : 3, is_2d ? 3 : 2, is_2d ? 2 : 1};
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * k = tensor(ctx, VORN_TYPE_F32, 3, is_2d ? 2 : 3, is_2d ? 3 : 1);
            vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, ne_in[0], ne_in[1], ne_in[2], ne_in[3]);
            // Built for its shape alone. Neither k nor x is filled, and the gradient below is a
            // tensor of its own with the same extents.
            vorn_tensor * cols = vorn_im2col(ctx, k, x, 2, 1, 1, is_2d ? 1 : 0, 1, 1, is_2d, VORN_TYPE_F32);
            vorn_tensor * g = fill(tensor(ctx, VORN_TYPE_F32, cols->ne[0], cols->ne[1], cols->ne[2], cols->ne[3]), 5);
            // Stride, padding and dilation repeat those of the forward call and are written out
            // once more as numbers in the index computation below. A change to one of the three
            // places must be made in all of them.
            vorn_tensor * out = vorn_im2col_back(ctx, g, k, ne_in, 2, 1, 1, is_2d ? 1 : 0, 1, 1, is_2d);
            // scatter each gradient value back to the input element it was read from
            std::vector<double> acc((size_t) vorn_nelements(out), 0.0);
            const int64_t KW = 3, KH = is_2d ? 2 : 1, IW = ne_in[0], IH = is_2d ? ne_in[1] : 1;
            const int64_t IC = is_2d ? ne_in[2] : ne_in[1], N = is_2d ? ne_in[3] : ne_in[2];
            // Only patches that exist may contribute. For width 8 there are four, and the last
            // covers columns 5 to 7. A fifth would begin at column 7, so a kernel that searches
            // backwards from that column must not count it.
            const int64_t OW = cols->ne[1], OH = is_2d ? cols->ne[2] : 1;
            for (int64_t n = 0; n < N; n++)
                for (int64_t oh = 0; oh < OH; oh++)
                    for (int64_t ow = 0; ow < OW; ow++)
                        for (int64_t ic = 0; ic < IC; ic++)
                            for (int64_t kh = 0; kh < KH; kh++)
                                for (int64_t kw = 0; kw < KW; kw++) {
                                    const int64_t iw = ow * 2 + kw - 1, ih = is_2d ? oh + kh - 1 : 0;
                                    // A tap in the padding was read from no element, so its
                                    // gradient is dropped.
                                    if (iw < 0 || iw >= IW || ih < 0 || ih >= IH) continue;
                                    // Within a patch the channel is slowest and the tap along the
                                    // width fastest, the same layout that the forward operator
                                    // writes.
                                    const double v = is_2d ? get(g, (ic * KH + kh) * KW + kw, ow, oh, n) : get(g, ic * KW + kw, ow, n);
                                    // Patches overlap, so the values are added and not assigned.
                                    // Along the width, column 1 is read by patch 0 at tap 2 and by
                                    // patch 1 at tap 0 and collects both, while column 0 is read
                                    // by patch 0 alone.
                                    acc[(size_t) (((n * IC + ic) * IH + ih) * IW + iw)] += v;
                                }
            want = acc;
            return out;
        });
        expect_near(got, want, 1e-6);
    }
}

TEST(ConvKernel, Col2imOverlapAdds) {
    const int K = 4, OC = 2, T = 3, s0 = 2, p0 = 1;
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        SCOPED_TRACE(vorn_type_name(type));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // Each column holds the K values of channel 0 followed by those of channel 1, and
            // there are T columns.
            vorn_tensor * cols = fill(tensor(ctx, type, K * OC, T), 2, 3);
            vorn_tensor * out = vorn_col2im_1d(ctx, cols, s0, OC, p0);
            const int64_t OL = out->ne[0];
            // The output length is (3 - 1) * 2 + 4 - 2 * 1 = 6. assign also clears what an earlier
            // call of the lambda left behind.
            want.assign((size_t) (OL * OC), 0.0);
            for (int64_t t = 0; t < T; t++)
                for (int64_t oc = 0; oc < OC; oc++)
                    for (int64_t k = 0; k < K; k++) {
                        // Padding trims both ends: tap 0 of the first column falls on -1 and tap 3
                        // of the last on 6, and both are dropped. In between, positions 1 to 4
                        // each receive two values, while positions 0 and 5 receive one.
                        const int64_t i = t * s0 + k - p0;
                        if (i >= 0 && i < OL) want[(size_t) (oc * OL + i)] += get(cols, oc * K + k, t);
                    }
            // The rounding comes after the whole sum has been formed in double. Rounding each
            // summand would give a different reference.
            for (double & v : want) {
                v = type == VORN_TYPE_F16 ? vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v))
                  : type == VORN_TYPE_BF16 ? vorn_bf16_to_fp32(vorn_fp32_to_bf16((float) v)) : v;
            }
            return out;
        });
        if (type == VORN_TYPE_F32) {
            expect_near(got, want, 1e-6);
        } else {
            // want is the exact sum rounded to the type; the kernel rounds a
            // single-precision sum of at most K / s0 columns of magnitude below 3
            expect_within(got, want, [&](size_t, double w) { return type_step(type, w) + f32_sum_error(K / s0, 3.0 * K / s0); });
        }
    }
}

TEST(ConvKernel, DirectConvolutionsAgainstTheDefinition) {
    for (vorn_type kt : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        for (bool three_d : {false, true}) {
            SCOPED_TRACE(std::string(vorn_type_name(kt)) + (three_d ? " 3-D" : " 2-D"));
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                const int64_t IC = 3, OC = 5, N = 2, KW = 3, KH = 2, KD = three_d ? 2 : 1;
                const int64_t IW = 9, IH = 6, ID = three_d ? 4 : 1;
                // Width, height, depth again. The 2-D pass uses just the first two entries; its
                // depth is 1 for input, kernel and output, so the depth index below stays 0.
                const int s[3] = {2, 1, 1}, p[3] = {1, 1, 0}, d[3] = {1, 2, 1};
                // The 2-D kernel keeps input and output channels as separate dimensions, in that
                // order. The 3-D kernel folds them into one extent of 15, with the input channel
                // running faster.
                vorn_tensor * k = fill(three_d ? tensor(ctx, kt, KW, KH, KD, IC * OC) : tensor(ctx, kt, KW, KH, IC, OC), 1);
                vorn_tensor * x = fill(three_d ? tensor(ctx, VORN_TYPE_F32, IW, IH, ID, IC * N) : tensor(ctx, VORN_TYPE_F32, IW, IH, IC, N), 2);
                // The 3-D constructor is told the channel and batch counts because the folded
                // extents 15 and 6 do not reveal their factors.
                vorn_tensor * out = three_d ? vorn_conv_3d_direct(ctx, k, x, s[0], s[1], s[2], p[0], p[1], p[2], d[0], d[1], d[2], (int) IC, (int) N, (int) OC)
                                            : vorn_conv_2d_direct(ctx, k, x, s[0], s[1], p[0], p[1], d[0], d[1]);
                const int64_t OW = out->ne[0], OH = out->ne[1], OD = three_d ? out->ne[2] : 1;
                want.clear();
                for (int64_t n = 0; n < N; n++)
                    for (int64_t oc = 0; oc < OC; oc++)
                        for (int64_t od = 0; od < OD; od++)
                            for (int64_t oh = 0; oh < OH; oh++)
                                for (int64_t ow = 0; ow < OW; ow++) {
                                    double sum = 0;
                                    for (int64_t ic = 0; ic < IC; ic++)
                                        for (int64_t kd = 0; kd < KD; kd++)
                                            for (int64_t kh = 0; kh < KH; kh++)
                                                for (int64_t kw = 0; kw < KW; kw++) {
                                                    const int64_t iw = ow * s[0] + kw * d[0] - p[0], ih = oh * s[1] + kh * d[1] - p[1], id = od * s[2] + kd * d[2] - p[2];
                                                    // Skipping a tap outside the input is the same as
                                                    // multiplying by a padded zero.
                                                    if (iw < 0 || iw >= IW || ih < 0 || ih >= IH || id < 0 || id >= ID) continue;
                                                    double xv = three_d ? get(x, iw, ih, id, n * IC + ic) : get(x, iw, ih, ic, n);
                                                    // With a half kernel the products are taken on
                                                    // inputs rounded to half. Leaving this out would add
                                                    // the rounding of the input to the error that the
                                                    // tolerance has to cover.
                                                    if (kt == VORN_TYPE_F16) xv = vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) xv));
                                                    // The same folding as at construction: filter oc
                                                    // begins at oc * IC along the fourth dimension.
                                                    const double kv = three_d ? get(k, kw, kh, kd, oc * IC + ic) : get(k, kw, kh, ic, oc);
                                                    sum += xv * kv;
                                                }
                                    want.push_back(sum);
                                }
                return out;
            }, nullptr, {1, 3, 8}, 40u << 20);
            // Arm builds accumulate half-precision dot products in half precision
            expect_near(got, want, kt == VORN_TYPE_F16 ? 3e-3 : 1e-4);
        }
    }
}

// A batch of inputs gives each entry its own convolution, {OL, OC, N}, as a
// direct convolution computes it.
TEST(ConvKernel, Conv1dThroughIm2colAndMatrixProduct) {
    for (int64_t N : {1, 3}) {
        SCOPED_TRACE("batch " + std::to_string(N));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * k = fill(tensor(ctx, VORN_TYPE_F16, 3, 4, 6), 1);  // {K, IC, OC}
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, 25, 4, N), 2);   // {L, IC, N}
            // Stride 2 and dilation 1 are passed, but no padding. The reference below subtracts 1,
            // which is half of the three taps rounded down.
            vorn_tensor * out = vorn_conv_1d_ph(ctx, k, x, 2, 1);
            // The loops below walk the result as length, output channels, batch. Both extents are
            // checked so that entries merged into one long dimension show up as such and not as a
            // confusing mismatch of values.
            EXPECT_EQ(out->ne[1], 6);
            EXPECT_EQ(out->ne[2], N);
            want.clear();
            for (int64_t n = 0; n < N; n++)
                for (int64_t oc = 0; oc < 6; oc++)
                    for (int64_t o = 0; o < out->ne[0]; o++) {
                        double sum = 0;
                        for (int64_t ic = 0; ic < 4; ic++)
                            for (int64_t kk = 0; kk < 3; kk++) {
                                // The result has (25 + 2 - 3) / 2 + 1 = 13 positions. The first
                                // reads -1, 0, 1 and the last reads 23, 24, 25, so each end meets
                                // one padded zero.
                                const int64_t i = o * 2 + kk - 1;
                                // The input is rounded to half first, as a half-precision column
                                // buffer would hold it, and then multiplied by the kernel value as
                                // stored.
                                if (i >= 0 && i < 25) sum += vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) get(x, i, ic, n))) * get(k, kk, ic, oc);
                            }
                        want.push_back(sum);
                    }
            return out;
        });
        expect_near(got, want, 2e-3);
    }
}

TEST(ConvKernelDeathTest, UnsupportedTypesStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * k = tensor(ctx, VORN_TYPE_F16, 3, 2);
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, 8, 2);
        // The shape is correct: three taps times two channels make rows of 6, and 8 inputs give 8
        // - 3 + 1 = 6 positions. That leaves the bfloat16 result as the only reason to stop.
        return node(ctx, VORN_OP_IM2COL, VORN_TYPE_BF16, {6, 6, 1}, {k, x}, {1, 0, 0, 0, 1, 0, 0});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * c = tensor(ctx, VORN_TYPE_I32, 8, 3);
        // Again a consistent shape: two channels split the 8 values into four taps each, and three
        // columns at stride 2 give (3 - 1) * 2 + 4 = 8 outputs. Only the integer type is
        // unsupported.
        return node(ctx, VORN_OP_COL2IM_1D, VORN_TYPE_I32, {8, 2}, {c}, {2, 2, 0});
    }), "col2im_1d: unsupported type 26");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * k = tensor(ctx, VORN_TYPE_BF16, 3, 3, 2, 2);
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, 8, 8, 2, 1);
        // An 8 by 8 input and a 3 by 3 kernel give 6 by 6 without padding, so the type check of
        // the kernel is what must stop the node.
        return node(ctx, VORN_OP_CONV_2D, VORN_TYPE_F32, {6, 6, 2, 1}, {k, x}, {1, 1, 0, 0, 1, 1});
    }), assert_re("kernel_type == VORN_TYPE_F16 || kernel_type == VORN_TYPE_F32"));
}
