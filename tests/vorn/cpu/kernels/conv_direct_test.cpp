// Transposed 1-D and 2-D convolutions and the direct depthwise 2-D
// convolution against double references; the depthwise convolution's two
// layouts agree bit for bit.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// The bound of one output of the transposed convolutions: each tap's dot
// product (half-precision accumulation for half kernels), then the taps
// added in single precision.
double transposed_bound(vorn_type kt, int64_t ic, int64_t taps, double mag) {
    // The unit roundoff of the accumulation: 2^-11 for the 11 significant bits of half precision,
    // 2^-24 for the 24 bits of single precision.
    const double u = kt == VORN_TYPE_F16 ? std::ldexp(1.0, -11) : std::ldexp(1.0, -24);
    // mag is the sum of the absolute products, because rounding errors grow with it even where the
    // products cancel. For a half kernel with 40 input channels the first term is 2 * 42 / 2048,
    // about 0.041 times mag. The final 1e-30 keeps the bound above zero where mag is 0.
    return 2.0 * (double) (ic + 2) * u * mag + f32_sum_error((size_t) taps + 1, mag) + 1e-30;
}

// Input values as a half kernel's dot product sees them (rounded to half).
double as_kernel_type(vorn_type kt, double v) {
    // Only the input needs this step. The kernel's values come from a tensor that already has type
    // kt, so reading them back gives what was stored.
    return kt == VORN_TYPE_F16 ? (double) vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v)) : (double) (float) v;
}

} // namespace

TEST(ConvTransposeKernel, OneDimensionAgainstDouble) {
    struct shape { vorn_type kt; int64_t K, OC, IC, IL; int s0; };
    const shape cases[] = {
        {VORN_TYPE_F32, 3, 1, 1, 4, 2},
        {VORN_TYPE_F32, 5, 3, 7, 9, 3},
        {VORN_TYPE_F32, 2, 9, 4, 3, 1},   // more output rows than threads
        {VORN_TYPE_F16, 3, 4, 40, 6, 2},  // one 32-block of half products and a tail
        {VORN_TYPE_F16, 1, 2, 3, 5, 4},   // taps never overlap: gaps stay zero
    };
    for (const shape & s : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(s.kt)) + " K=" + std::to_string(s.K) + " IC=" + std::to_string(s.IC));
        std::vector<double> want, bound;
        // The lambda fills the inputs, works out the reference from them and returns a node that
        // has not been computed yet. want and bound live outside it because the comparison happens
        // after run has returned.
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // The kernel's extents are taps, output channels, input channels. Output channels come
            // before input channels, the reverse of the ordinary convolution, and get(k, t, oc,
            // ic) below relies on that.
            vorn_tensor * k = fill(tensor(ctx, s.kt, s.K, s.OC, s.IC), 1);
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, s.IL, s.IC), 2, 2.0);
            vorn_tensor * out = vorn_conv_transpose_1d(ctx, k, x, s.s0, 0, 1);
            std::vector<double> sum((size_t) vorn_nelements(out), 0.0), mag(sum.size(), 0.0);
            std::vector<int64_t> taps(sum.size(), 0);
            for (int64_t oc = 0; oc < s.OC; oc++)
                for (int64_t l = 0; l < s.IL; l++)
                    for (int64_t t = 0; t < s.K; t++) {
                        // Input l spreads over K outputs from l * s0 onward. With K 5 and stride
                        // 3, input 2 reaches positions 6 to 10. Each output channel takes up one
                        // row of out->ne[0] elements.
                        const size_t o = (size_t) (oc * out->ne[0] + l * s.s0 + t);
                        for (int64_t ic = 0; ic < s.IC; ic++) {
                            const double p = get(k, t, oc, ic) * as_kernel_type(s.kt, get(x, l, ic));
                            sum[o] += p;
                            mag[o] += std::fabs(p);
                        }
                        // Counted outside the channel loop, since a tap is one whole dot product
                        // over the input channels. With K 5 and stride 3, position 2 gets one tap,
                        // and position 3 gets two, from inputs 0 and 1.
                        taps[o]++;
                    }
            // Assigned afresh, and bound cleared, so that calling the lambda again does not append
            // a second set of values.
            want = sum;
            bound.clear();
            for (size_t i = 0; i < sum.size(); i++) bound.push_back(transposed_bound(s.kt, s.IC, taps[i], mag[i]));
            return out;
        });
        expect_within(got, want, [&](size_t i, double) { return bound[i]; });
    }
    // K 3, stride 2, 4 inputs of a one-channel ones kernel: positions 2, 4 and 6 receive two contributions
    EXPECT_EQ(run([](vorn_context * ctx) {
        // The length is (4 - 1) * 2 + 3 = 9. Sums of ones are exact in single precision, so plain
        // equality is enough.
        return vorn_conv_transpose_1d(ctx, values(ctx, VORN_TYPE_F32, {1, 1, 1}), values(ctx, VORN_TYPE_F32, {1, 1, 1, 1}), 2, 0, 1);
    }), (std::vector<double>{1, 1, 2, 1, 2, 1, 2, 1, 1}));
}

TEST(ConvTransposeKernel, TwoDimensionsAgainstDouble) {
    struct shape { vorn_type kt; int64_t KW, KH, OC, IC, IW, IH; int s; };
    const shape cases[] = {
        {VORN_TYPE_F32, 1, 1, 3, 5, 4, 3, 1},  // a per-pixel product over channels
        {VORN_TYPE_F32, 3, 2, 3, 7, 5, 4, 2},
        {VORN_TYPE_F16, 2, 3, 5, 33, 3, 3, 3},
    };
    for (const shape & s : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(s.kt)) + " " + std::to_string(s.KW) + "x" + std::to_string(s.KH));
        std::vector<double> want, bound;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // The extents are width, height, output channels, input channels. One stride serves
            // both axes and there is no padding.
            vorn_tensor * k = fill(tensor(ctx, s.kt, s.KW, s.KH, s.OC, s.IC), 3);
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, s.IW, s.IH, s.IC), 4, 2.0);
            vorn_tensor * out = vorn_conv_transpose_2d_p0(ctx, k, x, s.s);
            const int64_t OW = out->ne[0], OH = out->ne[1];
            std::vector<double> sum((size_t) vorn_nelements(out), 0.0), mag(sum.size(), 0.0);
            std::vector<int64_t> taps(sum.size(), 0);
            for (int64_t oc = 0; oc < s.OC; oc++)
                for (int64_t h = 0; h < s.IH; h++)
                    for (int64_t w = 0; w < s.IW; w++)
                        for (int64_t kh = 0; kh < s.KH; kh++)
                            for (int64_t kw = 0; kw < s.KW; kw++) {
                                // For the 3 by 2 kernel at stride 2 on a 5 by 4 input, the output
                                // is 11 wide and 8 high. Input column 2 of row 1 with kw 0 and kh
                                // 1 goes to column 4 of row 3, which is element 3 * 11 + 4 = 37 of
                                // the first channel.
                                const size_t o = (size_t) ((oc * OH + h * s.s + kh) * OW + w * s.s + kw);
                                for (int64_t ic = 0; ic < s.IC; ic++) {
                                    const double p = get(k, kw, kh, oc, ic) * as_kernel_type(s.kt, get(x, w, h, ic));
                                    sum[o] += p;
                                    mag[o] += std::fabs(p);
                                }
                                taps[o]++;
                            }
            want = sum;
            bound.clear();
            // In the last case the kernel is 2 wide and the stride 3, so columns 2 and 5 receive
            // no tap. Their expected value and mag stay 0, and the kernel has to leave clean zeros
            // there.
            for (size_t i = 0; i < sum.size(); i++) bound.push_back(transposed_bound(s.kt, s.IC, taps[i], mag[i]));
            return out;
        });
        expect_within(got, want, [&](size_t i, double) { return bound[i]; });
    }
}

TEST(ConvDepthwiseKernel, BothLayoutsAgainstDoubleAndEachOther) {
    struct shape { vorn_type kt; int64_t KW, KH, CH, N, W, H; int s0, s1, p0, p1, d0, d1; };
    const shape cases[] = {
        {VORN_TYPE_F32, 3, 3, 6, 2, 7, 5, 1, 1, 1, 1, 1, 1},  // four channels in one vector step, two alone
        {VORN_TYPE_F32, 2, 3, 9, 1, 8, 6, 2, 1, 0, 2, 2, 1},
        {VORN_TYPE_F32, 2, 2, 4, 1, 3, 3, 1, 1, 4, 4, 1, 1},  // padding beyond the kernel's reach: zeros at the rim
        {VORN_TYPE_F16, 3, 2, 5, 2, 6, 4, 1, 2, 1, 0, 1, 1},
    };
    for (const shape & s : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(s.kt)) + " CH=" + std::to_string(s.CH));
        // Keeps the output of both layouts, first the planar one and then the one with channels
        // together, for the exact comparison after the loop.
        std::vector<std::vector<double>> results;
        for (bool channels : {false, true}) {
            std::vector<double> want, bound;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * k, * x;
                if (channels) {
                    // storage [ky][kx][c] and [n][y][x][c], viewed as {KW, KH, 1, CH} and {W, H, CH, N}
                    k = fill(vorn_permute(ctx, tensor(ctx, s.kt, 1, s.CH, s.KW, s.KH), 2, 3, 0, 1), 5);
                    // The view is filled after the permutation and with the same seed as in the
                    // other branch. The comparison of the layouts depends on equal values at equal
                    // logical indices, wherever they lie in memory.
                    x = fill(vorn_permute(ctx, tensor(ctx, VORN_TYPE_F32, s.CH, s.W, s.H, s.N), 2, 0, 1, 3), 6);
                    // Confirms that the permuted input really has the channel layout; otherwise
                    // both passes could test the same path.
                    EXPECT_TRUE(vorn_is_contiguous_channels(x));
                } else {
                    k = fill(tensor(ctx, s.kt, s.KW, s.KH, 1, s.CH), 5);
                    x = fill(tensor(ctx, VORN_TYPE_F32, s.W, s.H, s.CH, s.N), 6);
                }
                vorn_tensor * out = vorn_conv_2d_dw_direct(ctx, k, x, s.s0, s.s1, s.p0, s.p1, s.d0, s.d1);
                want.clear();
                bound.clear();
                // The expected values are appended in the order in which for_each visits the
                // output, and this has to be the order of the elements in got.
                for_each(out, [&](int64_t ox, int64_t oy, int64_t c, int64_t n) {
                    double sum = 0, mag = 0;
                    int64_t taps = 0;
                    for (int64_t ky = 0; ky < s.KH; ky++)
                        for (int64_t kx = 0; kx < s.KW; kx++) {
                            // In the second case (stride 2, dilation 2, no padding along x) output
                            // 1 with tap 1 reads column 2 + 2 = 4. In the third case padding is 4,
                            // so output 0 reads columns -4 and -3 only and its sum stays 0.
                            const int64_t y = oy * s.s1 + ky * s.d1 - s.p1, xx = ox * s.s0 + kx * s.d0 - s.p0;
                            if (y < 0 || y >= s.H || xx < 0 || xx >= s.W) continue;
                            // The channel index selects the filter along the kernel's fourth
                            // dimension and there is no sum over channels. Unlike in the
                            // transposed convolutions, the input is not rounded to half for a half
                            // kernel, and the bound below is a single-precision one for both
                            // types.
                            const double p = get(k, kx, ky, 0, c) * get(x, xx, y, c, n);
                            sum += p;
                            mag += std::fabs(p);
                            taps++;
                        }
                    want.push_back(sum);
                    bound.push_back(f32_sum_error((size_t) taps + 1, mag) + 1e-30);
                });
                return out;
            });
            expect_within(got, want, [&](size_t i, double) { return bound[i]; });
            results.push_back(got);
        }
        // The double references allow a tolerance; this comparison allows none, so both layouts
        // must add their products in an equivalent order.
        EXPECT_TRUE(results[0] == results[1]) << "the two layouts differ";
    }
}

TEST(ConvDirectKernelDeathTest, BadInputStops) {
    // A bfloat16 kernel: the 1-D kernel stops, the 2-D node already when it is planned.
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The length 9 is right for this input, (4 - 1) * 2 + 3, so the kernel's type is the only
        // thing wrong. The node is put together by hand, without going through the operator's
        // constructor.
        return node(ctx, VORN_OP_CONV_TRANSPOSE_1D, VORN_TYPE_F32, {9, 1}, {tensor(ctx, VORN_TYPE_BF16, 3, 1, 1), tensor(ctx, VORN_TYPE_F32, 4, 1)}, {2});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return node(ctx, VORN_OP_CONV_TRANSPOSE_2D, VORN_TYPE_F32, {4, 4, 1}, {tensor(ctx, VORN_TYPE_BF16, 2, 2, 1, 1), tensor(ctx, VORN_TYPE_F32, 3, 3, 1)}, {1});
    }), "VORN_ASSERT");
    // Several images would leave all but the first as zeros.
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_conv_transpose_2d_p0(ctx, tensor(ctx, VORN_TYPE_F32, 2, 2, 1, 3), tensor(ctx, VORN_TYPE_F32, 3, 3, 3, 2), 1);
    }), "not implemented");
    // A result too short for the stride would be written past its end.
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Three taps, four inputs and stride 2 need 9 elements, but the result has 5.
        return node(ctx, VORN_OP_CONV_TRANSPOSE_1D, VORN_TYPE_F32, {5, 1}, {tensor(ctx, VORN_TYPE_F32, 3, 1, 1), tensor(ctx, VORN_TYPE_F32, 4, 1)}, {2});
    }), "VORN_ASSERT");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return node(ctx, VORN_OP_CONV_2D_DW, VORN_TYPE_F32, {3, 3, 2, 1},
                    {tensor(ctx, VORN_TYPE_BF16, 1, 1, 1, 2), tensor(ctx, VORN_TYPE_F32, 3, 3, 2, 1)}, {1, 1, 0, 0, 1, 1});
    }), assert_re("kernel->type == VORN_TYPE_F32 || kernel->type == VORN_TYPE_F16"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Three filters for an input of two channels; the rest of the node is consistent.
        return node(ctx, VORN_OP_CONV_2D_DW, VORN_TYPE_F32, {3, 3, 2, 1},
                    {tensor(ctx, VORN_TYPE_F32, 1, 1, 1, 3), tensor(ctx, VORN_TYPE_F32, 3, 3, 2, 1)}, {1, 1, 0, 0, 1, 1});
    }), assert_re("kernel->ne[3] == p.channels"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Swapping the two axes of length 3 leaves the shape as it was and changes only the
        // strides. The input then matches neither of the two supported layouts, although its
        // extents look right.
        vorn_tensor * x = vorn_transpose(ctx, tensor(ctx, VORN_TYPE_F32, 3, 3, 2, 1));
        return node(ctx, VORN_OP_CONV_2D_DW, VORN_TYPE_F32, {3, 3, 2, 1}, {tensor(ctx, VORN_TYPE_F32, 1, 1, 1, 2), x}, {1, 1, 0, 0, 1, 1});
    }), "non-contiguous memory layout not supported");
}
