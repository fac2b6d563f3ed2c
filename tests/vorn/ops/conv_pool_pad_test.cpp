/*
 * Checks the output extents, parameter words and rejected input of the convolution, pooling,
 * resampling, padding, roll, timestep and triangle builders. Some builders return one node, while
 * others return the last node of a small subgraph, which the tests walk backwards through `src[0]`
 * to reach the unfold step. Most expected extents follow from the usual window formula, (in + 2 *
 * pad - dilation * (kernel - 1) - 1) / stride + 1. Tensors serve only as shapes here; their
 * contents are not read.
 */
#include "ops-test.h"

using namespace ops_test;

namespace {

// Follows the condition inside several assertions, in the form `(condition) && "text"`, so the
// tests below append it in quotes.
const std::string too_small = "b too small compared to a";

// The nodes a subgraph builder added, from its result back to `stop`.
std::vector<vorn_op> ops_back_to(const vorn_tensor * t, const vorn_tensor * stop) {
    // Follows `src[0]` only and lists the result's op first. It ends at null, at `stop` (not
    // included) or at a leaf. An unfold node has the kernel as `src[0]` and the image as `src[1]`,
    // so a walk through it ends at the kernel leaf even when `stop` is the image.
    std::vector<vorn_op> ops;
    while (t && t != stop && t->op != VORN_OP_NONE) {
        ops.push_back(t->op);
        t = t->src[0];
    }
    return ops;
}

} // namespace

TEST_F(OpsNoAlloc, Conv1dIsUnfoldThenOneProduct) {
    vorn_tensor * kernel = f16({3, 80, 384, 1});
    vorn_tensor * mel = f32({3000, 80, 1, 1});
    // Width: (3000 + 2 - 2 - 1) / 1 + 1 = 3000. Each unfolded column holds 3 * 80 = 240 values,
    // one window over all channels, and the kernel is flattened to 240 by 384, so one matrix
    // product yields 384 outputs per frame.
    vorn_tensor * r = vorn_conv_1d(ctx, kernel, mel, 1, 1, 1);
    expect_node(r, {VORN_OP_RESHAPE, VORN_TYPE_F32, {3000, 384, 1, 1}, {r->src[0]}});
    vorn_tensor * product = r->src[0];
    expect_node(product, {VORN_OP_MUL_MAT, VORN_TYPE_F32, {3000, 384, 1, 1}, {product->src[0], product->src[1]}});
    vorn_tensor * columns = product->src[0];
    vorn_tensor * im2col = columns->src[0];
    // The words are stride, padding and dilation, each as a pair for both axes, then the 2-D flag.
    // In one dimension the second of each pair is 0.
    expect_node(im2col, {VORN_OP_IM2COL, VORN_TYPE_F16, {240, 3000, 1, 1}, {kernel, mel}, {1, 0, 1, 0, 1, 0, 0}});
    expect_node(columns, {VORN_OP_RESHAPE, VORN_TYPE_F16, {240, 3000, 1, 1}, {im2col}});
    expect_node(product->src[1], {VORN_OP_RESHAPE, VORN_TYPE_F16, {240, 384, 1, 1}, {kernel}});

    // stride 2 halves the frames; half padding is the kernel width over two
    vorn_tensor * r2 = vorn_conv_1d_ph(ctx, kernel, mel, 2, 1);
    // (3000 + 2 - 2 - 1) / 2 + 1 = 1499 + 1, the division truncating.
    EXPECT_EQ(r2->ne[0], 1500);
    EXPECT_EQ(r2->ne[1], 384);
    // a BF16 kernel unfolds into F32 columns
    vorn_tensor * bf = vorn_conv_1d(ctx, t(VORN_TYPE_BF16, {3, 80, 384, 1}), mel, 1, 1, 1);
    // From the final reshape, the three steps lead to the product, the reshaped columns and the
    // unfold node.
    EXPECT_EQ(bf->src[0]->src[0]->src[0]->type, VORN_TYPE_F32);
}

TEST_F(OpsNoAlloc, Im2colShapesAndRules) {
    vorn_tensor * k2 = f16({3, 3, 4, 8});
    vorn_tensor * img = f32({10, 12, 4, 2});
    // Different values per axis expose swapped arguments: width (10 + 2 - 2 - 1) / 2 + 1 = 5,
    // height (12 - 4 - 1) / 1 + 1 = 8, and 3 * 3 * 4 = 36 values per column.
    expect_node(vorn_im2col(ctx, k2, img, 2, 1, 1, 0, 1, 2, true, VORN_TYPE_F16),
                {VORN_OP_IM2COL, VORN_TYPE_F16, {36, 5, 8, 2}, {k2, img}, {2, 1, 1, 0, 1, 2, 1}});

    vorn_tensor * k1 = f16({5, 2, 1, 1});
    EXPECT_DEATH(vorn_im2col(ctx, k1, f32({4, 2, 1, 1}), 1, 0, 0, 0, 1, 0, false, VORN_TYPE_F16),
                 assert_re("(OW > 0) && \"" + too_small + "\""));
    // overhanging the input by less than the stride still leaves no output
    EXPECT_DEATH(vorn_im2col(ctx, k1, f32({4, 2, 1, 1}), 2, 0, 0, 0, 1, 0, false, VORN_TYPE_F16),
                 assert_re("(OW > 0) && \"" + too_small + "\""));
    // A 5-wide kernel fits a 5-wide row once. Truncating division alone would also give (4 - 4 -
    // 1) / 2 + 1 = 1 for the 4-wide row above, so the pair shows that the two are told apart.
    EXPECT_EQ(vorn_im2col(ctx, k1, f32({5, 2, 1, 1}), 2, 0, 0, 0, 1, 0, false, VORN_TYPE_F16)->ne[1], 1);
    EXPECT_DEATH(vorn_im2col(ctx, k2, f32({10, 2, 4, 1}), 1, 1, 0, 0, 1, 1, true, VORN_TYPE_F16),
                 assert_re("(!is_2D || OH > 0) && \"" + too_small + "\""));
    EXPECT_DEATH(vorn_im2col(ctx, k2, f32({10, 12, 3, 1}), 1, 1, 0, 0, 1, 1, true, VORN_TYPE_F16),
                 assert_re("a->ne[2] == b->ne[2]"));
    // In one dimension the channels sit in `ne[1]`, while the 2-D case above compares `ne[2]`.
    EXPECT_DEATH(vorn_im2col(ctx, k1, f32({8, 3, 1, 1}), 1, 0, 0, 0, 1, 0, false, VORN_TYPE_F16),
                 assert_re("b->ne[1] == a->ne[1]"));
    // strides and dilations are checked before anything divides by them
    EXPECT_DEATH(vorn_im2col(ctx, k1, f32({8, 2, 1, 1}), 0, 0, 0, 0, 1, 0, false, VORN_TYPE_F16), assert_re("s0 > 0"));
    // Only the 2-D form needs a second stride; the one-dimensional calls above pass 0 there and
    // are accepted.
    EXPECT_DEATH(vorn_im2col(ctx, k2, img, 1, 0, 0, 0, 1, 1, true, VORN_TYPE_F16), assert_re("s1 > 0"));

    // The image extents must be passed in because the columns do not determine them: at stride 2,
    // widths 9 and 10 both unfold to 5.
    vorn_tensor * back = vorn_im2col_back(ctx, f32({36, 5, 8, 2}), k2, img->ne, 2, 1, 1, 0, 1, 2, true);
    EXPECT_EQ(back->op, VORN_OP_IM2COL_BACK);
    EXPECT_EQ(back->type, VORN_TYPE_F32);
    EXPECT_EQ(back->ne[1], 12);
    expect_words(back, {2, 1, 1, 0, 1, 2, 1});
}

TEST_F(OpsNoAlloc, ConvolutionSubgraphs) {
    vorn_tensor * k = f16({3, 3, 4, 8});
    vorn_tensor * img = f32({10, 10, 4, 2});
    vorn_tensor * c2 = vorn_conv_2d(ctx, k, img, 1, 1, 1, 1, 1, 1);
    expect_node(c2, {VORN_OP_CONT, VORN_TYPE_F32, {10, 10, 8, 2}, {c2->src[0]}});
    const vorn_tensor * perm = c2->src[0];
    // The product leaves batch before channels, {10, 10, 2, 8}; swapping the last two axes gives
    // {10, 10, 8, 2}. The permute only changes strides, so a copy follows to make the result
    // contiguous.
    expect_node(perm, {VORN_OP_PERMUTE, VORN_TYPE_F32, {10, 10, 8, 2}, {perm->src[0]}, {0, 1, 3, 2}});
    EXPECT_EQ(std::string(c2->name), std::string(perm->name) + " (cont)");
    EXPECT_EQ(ops_back_to(c2, img), (std::vector<vorn_op>{VORN_OP_CONT, VORN_OP_PERMUTE, VORN_OP_RESHAPE,
                                                          VORN_OP_MUL_MAT, VORN_OP_RESHAPE, VORN_OP_IM2COL}));
    // Stride equal to the kernel gives 10 / 2 = 5. In the next case stride 1 with padding 3 / 2 =
    // 1 keeps the 10.
    EXPECT_EQ(vorn_conv_2d_sk_p0(ctx, f16({2, 2, 4, 8}), img)->ne[0], 5);
    EXPECT_EQ(vorn_conv_2d_s1_ph(ctx, k, img)->ne[1], 10);

    vorn_tensor * dk = f16({3, 3, 1, 4});
    vorn_tensor * dimg = f32({10, 10, 4, 2});
    vorn_tensor * dw = vorn_conv_2d_dw(ctx, dk, dimg, 1, 1, 0, 0, 1, 1);
    expect_node(dw, {VORN_OP_RESHAPE, VORN_TYPE_F32, {8, 8, 4, 2}, {dw->src[0]}});
    EXPECT_EQ(dw->src[0]->op, VORN_OP_MUL_MAT);

    vorn_tensor * k1 = f16({3, 1, 16, 1});
    vorn_tensor * sig = f32({100, 16, 1, 1});
    vorn_tensor * dw1 = vorn_conv_1d_dw(ctx, k1, sig, 1, 1, 1);
    expect_node(dw1, {VORN_OP_RESHAPE, VORN_TYPE_F32, {100, 16, 1, 1}, {dw1->src[0]}});
    // Half padding is 3 / 2 = 1, so (100 + 2 - 2 - 1) / 2 + 1 = 50.
    EXPECT_EQ(vorn_conv_1d_dw_ph(ctx, k1, sig, 2, 1)->ne[0], 50);

    vorn_tensor * k3 = f16({2, 2, 2, 12}); // IC 3, OC 4
    vorn_tensor * vol = f32({6, 6, 6, 6}); // IC 3, N 2
    // The last extent packs two numbers together: 12 is 3 input by 4 output channels, 6 is 3
    // channels by 2 volumes. The result's 8 is 4 output channels by 2 volumes, and each side is 6
    // - 2 + 1 = 5.
    vorn_tensor * c3 = vorn_conv_3d(ctx, k3, vol, 3, 1, 1, 1, 0, 0, 0, 1, 1, 1);
    expect_node(c3, {VORN_OP_RESHAPE, VORN_TYPE_F32, {5, 5, 5, 8}, {c3->src[0]}});
    EXPECT_EQ(c3->src[0]->op, VORN_OP_CONT);
    // The number of steps is tied to the exact chain of nodes, so a node added or dropped in the
    // builder breaks this line. A column has 2 * 2 * 2 * 3 = 24 values, and the last extent is
    // depth 5 times 2 volumes.
    const vorn_tensor * im3 = c3->src[0]->src[0]->src[0]->src[0]->src[0]->src[0];
    expect_node(im3, {VORN_OP_IM2COL_3D, VORN_TYPE_F16, {24, 5, 5, 10}, {k3, vol}, {1, 1, 1, 0, 0, 0, 1, 1, 1, 3}});
    EXPECT_DEATH(vorn_conv_3d(ctx, k3, vol, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1), assert_re("IC > 0"));
    // 2 / 3 truncates to no whole volume.
    EXPECT_DEATH(vorn_conv_3d(ctx, k3, f32({6, 6, 6, 2}), 3, 1, 1, 1, 0, 0, 0, 1, 1, 1), assert_re("N > 0"));
    EXPECT_DEATH(vorn_im2col_3d(ctx, k3, f32({6, 6, 1, 6}), 3, 1, 1, 1, 0, 0, 0, 1, 1, 1, VORN_TYPE_F16),
                 assert_re("(OD > 0) && \"" + too_small + "\""));
}

TEST_F(OpsNoAlloc, DirectAndTransposedConvolutions) {
    vorn_tensor * k = f16({3, 3, 4, 8});
    vorn_tensor * img = f32({10, 12, 4, 2});
    // One node instead of a subgraph: width (10 + 2 - 2 - 1) / 1 + 1 = 10, height (12 - 2 - 1) / 2
    // + 1 = 5.
    expect_node(vorn_conv_2d_direct(ctx, k, img, 1, 2, 1, 0, 1, 1),
                {VORN_OP_CONV_2D, VORN_TYPE_F32, {10, 5, 8, 2}, {k, img}, {1, 2, 1, 0, 1, 1}});
    EXPECT_DEATH(vorn_conv_2d_direct(ctx, k, f32({2, 12, 4, 2}), 1, 1, 0, 0, 1, 1),
                 assert_re("(OW > 0) && \"" + too_small + "\""));
    EXPECT_DEATH(vorn_conv_2d_direct(ctx, k, img, 1, 1, 0, 0, 0, 1), assert_re("d0 > 0 && d1 > 0"));

    // a channel-major input keeps the channels of a pixel adjacent in the result
    vorn_tensor * dk = f16({3, 3, 1, 4});
    vorn_tensor * cwh = f32({4, 10, 10, 1});
    vorn_tensor * channels_last = vorn_permute(ctx, cwh, 2, 0, 1, 3); // {10, 10, 4, 1}
    vorn_tensor * dw = vorn_conv_2d_dw_direct(ctx, dk, channels_last, 1, 1, 0, 0, 1, 1);
    expect_node(dw, {VORN_OP_CONV_2D_DW, VORN_TYPE_F32, {8, 8, 4, 1}, {dk, channels_last}, {1, 1, 0, 0, 1, 1}});
    // With 4 channels of 4 bytes side by side, the next pixel is 16 bytes on, the next row 8 * 16
    // = 128, and the next channel only 4.
    EXPECT_EQ(dw->nb[0], 16u);
    EXPECT_EQ(dw->nb[1], 128u);
    EXPECT_EQ(dw->nb[2], 4u);
    vorn_tensor * dw_plain = vorn_conv_2d_dw_direct(ctx, dk, f32({10, 10, 4, 1}), 1, 1, 0, 0, 1, 1);
    expect_new(dw_plain);
    EXPECT_DEATH(vorn_conv_2d_dw_direct(ctx, dk, f32({2, 10, 4, 1}), 1, 1, 0, 0, 1, 1),
                 assert_re("(OW > 0) && \"" + too_small + "\""));
    EXPECT_DEATH(vorn_conv_2d_dw_direct(ctx, f16({3, 3, 2, 4}), cwh, 1, 1, 0, 0, 1, 1), assert_re("a->ne[2] == 1"));

    vorn_tensor * k3 = f16({2, 2, 2, 12});
    vorn_tensor * vol = f32({6, 6, 6, 6});
    expect_node(vorn_conv_3d_direct(ctx, k3, vol, 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 4),
                {VORN_OP_CONV_3D, VORN_TYPE_F32, {5, 5, 5, 8}, {k3, vol}, {1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 4}});
    EXPECT_DEATH(vorn_conv_3d_direct(ctx, k3, vol, 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 5),
                 assert_re("a->ne[3] == (int64_t) c * oc"));
    EXPECT_DEATH(vorn_conv_3d_direct(ctx, k3, f32({6, 6, 1, 6}), 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 2, 4),
                 assert_re("(OD > 0) && \"" + too_small + "\""));

    vorn_tensor * tk = f16({4, 6, 8, 1});
    vorn_tensor * seq = f32({20, 8, 1, 1});
    // Transposed length: (20 - 1) * 2 + 4 = 42. Output channels come from the kernel's `ne[1]`,
    // while its `ne[2]` matches the 8 input channels. Padding and dilation are stored, but only 0
    // and 1 are accepted.
    expect_node(vorn_conv_transpose_1d(ctx, tk, seq, 2, 0, 1),
                {VORN_OP_CONV_TRANSPOSE_1D, VORN_TYPE_F32, {42, 6, 1, 1}, {tk, seq}, {2, 0, 1}});
    EXPECT_DEATH(vorn_conv_transpose_1d(ctx, tk, seq, 2, 1, 1), assert_re("p0 == 0"));
    EXPECT_DEATH(vorn_conv_transpose_1d(ctx, tk, seq, 2, 0, 2), assert_re("d0 == 1"));

    vorn_tensor * tk2 = f16({3, 3, 5, 4});
    vorn_tensor * fm = f32({7, 6, 4, 2});
    // (7 - 1) * 2 + 3 = 15 and (6 - 1) * 2 + 3 = 13.
    expect_node(vorn_conv_transpose_2d_p0(ctx, tk2, fm, 2),
                {VORN_OP_CONV_TRANSPOSE_2D, VORN_TYPE_F32, {15, 13, 5, 2}, {tk2, fm}, {2}});
    EXPECT_DEATH(vorn_conv_transpose_2d_p0(ctx, tk2, f32({7, 6, 3, 2}), 2), assert_re("a->ne[3] == b->ne[2]"));

    vorn_tensor * cols = f32({12, 9, 1, 1}); // K 3 times oc 4, 9 input steps
    // The kernel width is recovered as 12 / 4 = 3, then the length is (9 - 1) * 2 + 3 - 2 * 1 =
    // 17. With 5 channels, 12 / 5 truncates to 2 and 2 * 5 is not 12, so that case is refused.
    expect_node(vorn_col2im_1d(ctx, cols, 2, 4, 1), {VORN_OP_COL2IM_1D, VORN_TYPE_F32, {17, 4, 1, 1}, {cols}, {2, 4, 1}});
    EXPECT_DEATH(vorn_col2im_1d(ctx, cols, 2, 0, 1), assert_re("oc > 0"));
    EXPECT_DEATH(vorn_col2im_1d(ctx, cols, 2, 5, 1), assert_re("K_OC == K * oc"));
    // The kernel width is 3 here, but the length comes to 0 + 3 - 4 = -1.
    EXPECT_DEATH(vorn_col2im_1d(ctx, f32({12, 1, 1, 1}), 1, 4, 2), assert_re("K > 0 && T_out > 0"));
}

TEST_F(OpsNoAlloc, Pooling) {
    vorn_tensor * a = f16({7, 7, 16, 1});
    // (7 + 1 - 3) / 2 + 1 = 3.5, truncated; the paddings' words are truncated too
    expect_node(vorn_pool_2d(ctx, a, VORN_OP_POOL_AVG, 3, 3, 2, 2, 0.5f, 0.5f),
                {VORN_OP_POOL_2D, VORN_TYPE_F32, {3, 3, 16, 1}, {a}, {1, 3, 3, 2, 2, 0, 0}});
    // (7 + 2 - 2) / 2 + 1 = 4.5, cut to 4. The first word is the pooling kind, 0 for max and 1 for
    // average.
    expect_node(vorn_pool_1d(ctx, a, VORN_OP_POOL_MAX, 2, 2, 1),
                {VORN_OP_POOL_1D, VORN_TYPE_F32, {4, 7, 16, 1}, {a}, {0, 2, 2, 1}});
    vorn_tensor * g = f32({3, 3, 16, 1});
    // The result takes the shape of `a`, not of the gradient, and is F32 although `a` is F16.
    expect_node(vorn_pool_2d_back(ctx, g, a, VORN_OP_POOL_MAX, 3, 3, 2, 2, 1.0f, 1.0f),
                {VORN_OP_POOL_2D_BACK, VORN_TYPE_F32, {7, 7, 16, 1}, {g, a}, {0, 3, 3, 2, 2, 1, 1}});
    EXPECT_DEATH(vorn_pool_1d(ctx, a, VORN_OP_POOL_MAX, 9, 1, 0), assert_re("ne[0] > 0"));
    EXPECT_DEATH(vorn_pool_2d(ctx, a, VORN_OP_POOL_MAX, 3, 9, 1, 1, 0.0f, 0.0f), assert_re("ne[1] > 0"));
    // a zero stride would divide to infinity before the truncation
    EXPECT_DEATH(vorn_pool_1d(ctx, a, VORN_OP_POOL_MAX, 2, 0, 0), assert_re("s0 > 0"));
    EXPECT_DEATH(vorn_pool_2d(ctx, a, VORN_OP_POOL_MAX, 2, 2, 1, 0, 0.0f, 0.0f), assert_re("s0 > 0 && s1 > 0"));
}

TEST_F(OpsNoAlloc, Resampling) {
    vorn_tensor * a = f32({4, 3, 2, 1});
    expect_node(vorn_upscale(ctx, a, 2, VORN_SCALE_MODE_NEAREST), {VORN_OP_UPSCALE, VORN_TYPE_F32, {8, 6, 2, 1}, {a}, {0}});
    // The low byte of the word selects the mode and the bits above are flags: 0x102 is bicubic (2)
    // with aligned corners (0x100).
    expect_node(vorn_upscale_ext(ctx, a, 5, 7, 3, 2, VORN_SCALE_MODE_BICUBIC | VORN_SCALE_FLAG_ALIGN_CORNERS),
                {VORN_OP_UPSCALE, VORN_TYPE_F32, {5, 7, 3, 2}, {a}, {0x102}});
    expect_node(vorn_interpolate(ctx, a, 9, 9, 2, 1, VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ANTIALIAS),
                {VORN_OP_UPSCALE, VORN_TYPE_F32, {9, 9, 2, 1}, {a}, {0x201}});
    EXPECT_DEATH(vorn_upscale(ctx, a, 1, 0), assert_re("scale_factor > 1"));
    // The antialias flag with mode 0 in the low byte: only bilinear may carry it.
    EXPECT_DEATH(vorn_interpolate(ctx, a, 9, 9, 2, 1, 0x200),
                 assert_re("!(mode & VORN_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == VORN_SCALE_MODE_BILINEAR"));
    EXPECT_DEATH(vorn_upscale_ext(ctx, a, 9, 9, 2, 1, 3), assert_re("(mode & 0xFF) < VORN_SCALE_MODE_COUNT"));
    EXPECT_DEATH(vorn_upscale(ctx, f16({4, 3, 2, 1}), 2, 0), assert_re("a->type == VORN_TYPE_F32"));
}

TEST_F(OpsNoAlloc, Padding) {
    vorn_tensor * a = f16({4, 3, 2, 1});
    // The words are left and right amounts for each dimension in turn, then the circular flag. The
    // short form pads on the right only, so its 2 lands in the second word.
    expect_node(vorn_pad(ctx, a, 2, 0, 0, 0), {VORN_OP_PAD, VORN_TYPE_F16, {6, 3, 2, 1}, {a}, {0, 2, 0, 0, 0, 0, 0, 0, 0}});
    expect_node(vorn_pad_circular(ctx, a, 2, 0, 0, 0),
                {VORN_OP_PAD, VORN_TYPE_F16, {6, 3, 2, 1}, {a}, {0, 2, 0, 0, 0, 0, 0, 0, 1}});
    expect_node(vorn_pad_ext(ctx, a, 1, 2, 3, 4, 0, 1, 0, 0),
                {VORN_OP_PAD, VORN_TYPE_F16, {7, 10, 3, 1}, {a}, {1, 2, 3, 4, 0, 1, 0, 0, 0}});
    // Left amounts of 4 and 3 equal the source extents, the largest wrap allowed.
    expect_node(vorn_pad_ext_circular(ctx, a, 4, 1, 3, 0, 0, 0, 0, 0),
                {VORN_OP_PAD, VORN_TYPE_F16, {9, 6, 2, 1}, {a}, {4, 1, 3, 0, 0, 0, 0, 0, 1}});
    // negative amounts may crop, never below an empty extent
    EXPECT_EQ(vorn_pad_ext(ctx, a, -1, -1, 0, 0, 0, 0, 0, 0)->ne[0], 2);
    EXPECT_DEATH(vorn_pad(ctx, a, -5, 0, 0, 0), assert_re("ne[i] >= 0"));
    // wrapping reads at most one source extent before its start
    EXPECT_DEATH(vorn_pad_ext_circular(ctx, a, 5, 0, 0, 0, 0, 0, 0, 0), assert_re("lp[i] >= 0 && lp[i] <= a->ne[i]"));
    EXPECT_DEATH(vorn_pad_circular(ctx, a, -1, 0, 0, 0), assert_re("rp[i] >= 0"));
    // An empty extent has nothing to wrap around, so it can only stay unpadded.
    EXPECT_DEATH(vorn_pad_circular(ctx, f16({0, 3, 1, 1}), 1, 0, 0, 0),
                 assert_re("a->ne[i] > 0 || (lp[i] == 0 && rp[i] == 0)"));

    vorn_tensor * row = f32({3, 2, 1, 1});
    expect_node(vorn_pad_reflect_1d(ctx, row, 2, 1), {VORN_OP_PAD_REFLECT_1D, VORN_TYPE_F32, {6, 2, 1, 1}, {row}, {2, 1}});
    EXPECT_DEATH(vorn_pad_reflect_1d(ctx, row, 3, 3), assert_re("p0 < a->ne[0]"));
    EXPECT_DEATH(vorn_pad_reflect_1d(ctx, row, 0, -1), assert_re("p1 >= 0"));
    // a mirror as wide as the row would read one before its start
    EXPECT_DEATH(vorn_pad_reflect_1d(ctx, row, 0, 3), assert_re("p1 < a->ne[0]"));
    EXPECT_DEATH(vorn_pad_reflect_1d(ctx, f16({3, 2, 1, 1}), 1, 1), assert_re("a->type == VORN_TYPE_F32"));
    // A square tensor keeps its shape when transposed, so only the changed strides can trip the
    // check.
    EXPECT_DEATH(vorn_pad_reflect_1d(ctx, vorn_transpose(ctx, f32({3, 3, 1, 1})), 1, 1),
                 assert_re("vorn_is_contiguous(a)"));
}

TEST_F(OpsNoAlloc, RollEmbeddingAndTriangle) {
    vorn_tensor * a = f32({4, 3, 2, 1});
    // Shifts are signed, hence `iw` for the -3. Each must be smaller in size than its extent, so a
    // dimension of extent 1 accepts only 0.
    expect_node(vorn_roll(ctx, a, -3, 2, 1, 0), {VORN_OP_ROLL, VORN_TYPE_F32, {4, 3, 2, 1}, {a}, {iw(-3), 2, 1, 0}});
    EXPECT_DEATH(vorn_roll(ctx, a, -4, 0, 0, 0), assert_re("abs(shift0) < a->ne[0]"));
    EXPECT_DEATH(vorn_roll(ctx, a, 0, 0, 0, 1), assert_re("abs(shift3) < a->ne[3]"));
    // a shift of a whole extent, either way, in every dimension
    EXPECT_DEATH(vorn_roll(ctx, a, 0, -3, 0, 0), assert_re("abs(shift1) < a->ne[1]"));
    EXPECT_DEATH(vorn_roll(ctx, a, 0, 0, 2, 0), assert_re("abs(shift2) < a->ne[2]"));
    EXPECT_DEATH(vorn_roll(ctx, vorn_transpose(ctx, a), 0, 0, 0, 0), assert_re("a->nb[0] == vorn_type_size(a->type)"));

    vorn_tensor * steps = f32({6, 1, 1, 1});
    expect_node(vorn_timestep_embedding(ctx, steps, 33, 10000),
                {VORN_OP_TIMESTEP_EMBEDDING, VORN_TYPE_F32, {33, 6, 1, 1}, {steps}, {33, 10000}});

    vorn_tensor * sq = f32({5, 5, 2, 1});
    expect_node(vorn_tri(ctx, sq, VORN_TRI_TYPE_LOWER_DIAG), {VORN_OP_TRI, VORN_TYPE_F32, {5, 5, 2, 1}, {sq}, {2}});
    EXPECT_DEATH(vorn_tri(ctx, f32({5, 4, 1, 1}), VORN_TRI_TYPE_UPPER), assert_re("a->ne[0] == a->ne[1]"));
    EXPECT_DEATH(vorn_tri(ctx, f16({5, 5, 1, 1}), VORN_TRI_TYPE_UPPER), assert_re("a->type == VORN_TYPE_F32"));
}
