// Patch unfolding and the convolutions built from it, direct and transposed
// convolutions, pooling, resampling, padding, rolling, timestep embeddings
// and triangular masks.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// Output extent of a convolution along one dimension. A negative numerator
// means the kernel overhangs the padded input: no output at all, rather than
// the one position that truncating division would give.
int64_t conv_out(int64_t in, int64_t k, int s, int p, int d) {
    // A dilated kernel covers d * (k - 1) + 1 inputs. For in=5, k=3, s=2, p=1, d=1 the numerator
    // is 5 + 2 - 2 - 1 = 4, giving 4 / 2 + 1 = 3 positions. The casts widen p and d first, so the
    // products are formed in 64 bits.
    const int64_t num = in + 2 * (int64_t) p - (int64_t) d * (k - 1) - 1;
    // With in=2, k=3, s=2, p=0, d=1 the numerator is -1; -1 / 2 truncates to 0 and the formula
    // would report one position, hence the test before dividing.
    return num < 0 ? 0 : num / s + 1;
}

// Declares the output extent `name` and requires at least one position.
#define VORN_CONV_OUT(name, in, k, s, p, d)           \
    const int64_t name = conv_out(in, k, s, p, d);    \
    VORN_ASSERT((name > 0) && "b too small compared to a")

// OW comes from dimension 0 and OH from dimension 1. The functions below return brace lists, so
// the order of these fields matters.
struct out_2d { int64_t OW, OH; };
struct out_3d { int64_t OW, OH, OD; };

// Output size of a direct convolution of input b by kernel a. Strides and
// dilations are checked before anything divides by them.
out_2d direct_out_2d(const vorn_tensor * a, const vorn_tensor * b, int s0, int s1, int p0, int p1, int d0, int d1) {
    VORN_ASSERT(s0 > 0 && s1 > 0);
    VORN_ASSERT(d0 > 0 && d1 > 0);
    // The macro declares the constant and asserts that it is positive, so callers can use the
    // extents without testing them again.
    VORN_CONV_OUT(OW, b->ne[0], a->ne[0], s0, p0, d0);
    VORN_CONV_OUT(OH, b->ne[1], a->ne[1], s1, p1, d1);
    return {OW, OH};
}

// Index 0 of the strides, paddings and dilations belongs to width, 1 to height and 2 to depth.
// Depth is worked out first, but the result is still returned as width, height, depth.
out_3d direct_out_3d(const vorn_tensor * a, const vorn_tensor * b,
                     int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2) {
    VORN_ASSERT(s0 > 0 && s1 > 0 && s2 > 0);
    VORN_ASSERT(d0 > 0 && d1 > 0 && d2 > 0);
    VORN_CONV_OUT(OD, b->ne[2], a->ne[2], s2, p2, d2);
    VORN_CONV_OUT(OH, b->ne[1], a->ne[1], s1, p1, d1);
    VORN_CONV_OUT(OW, b->ne[0], a->ne[0], s0, p0, d0);
    return {OW, OH, OD};
}

// Unfolded patches are F16 unless the kernel is BF16.
vorn_type columns_type(const vorn_tensor * kernel) {
    // An F32 kernel also gets F16 columns; BF16 is the single case that selects F32.
    return kernel->type == VORN_TYPE_BF16 ? VORN_TYPE_F32 : VORN_TYPE_F16;
}

// Pooling sizes are computed in single precision and truncated toward zero.
int64_t pool_out(int64_t in, int k, int s, float p) {
    // For in=7, k=3, s=2, p=0.5 this is (7 + 1 - 3) / 2 + 1 = 3.5, so 3. The 1 is added before
    // truncation, so a kernel that overhangs slightly yields 0 without a separate test: in=2, k=3,
    // s=2, p=0 gives 0.5. Callers divide by s here and must check it first.
    return vorn_f32_to_i64_sat(((float) in + 2.0f * p - (float) k) / (float) s + 1.0f);
}

// The low byte of mode selects the interpolation and the bits above it carry flags, so the two are
// checked separately.
void assert_upscale_mode(const vorn_tensor * a, uint32_t mode) {
    VORN_ASSERT((mode & 0xFF) < VORN_SCALE_MODE_COUNT);
    // Reads as an implication: if the antialias flag is set, the interpolation has to be bilinear.
    VORN_ASSERT(!(mode & VORN_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == VORN_SCALE_MODE_BILINEAR);
    VORN_ASSERT(a->type == VORN_TYPE_F32);
}

// Target extents are taken as given and may be larger or smaller than those of a. The mode is not
// checked here, so each public constructor calls assert_upscale_mode first; that check also makes
// the F32 result match the input type.
vorn_tensor * upscale_impl(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           uint32_t mode) {
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {ne0, ne1, ne2, ne3});
    vorn_op_params_set(result, vorn_upscale_params{(int32_t) mode});
    return node(result, VORN_OP_UPSCALE, {a});
}

// Shared by the four public pad constructors. Each extent grows by its leading and trailing
// amount: 5 with lp=1 and rp=2 becomes 8. Without wrapping, a negative amount passes as long as
// the extent does not fall below zero, so lp=-2 turns 5 into 3.
vorn_tensor * pad_impl(vorn_context * ctx, vorn_tensor * a,
                       int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3, bool circular) {
    const int lp[4] = {lp0, lp1, lp2, lp3}, rp[4] = {rp0, rp1, rp2, rp3};
    int64_t ne[VORN_MAX_DIMS];
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        if (circular) {
            // Wrapping reads the source modulo its extent, from lp before its start.
            VORN_ASSERT(lp[i] >= 0 && lp[i] <= a->ne[i]);
            // The trailing amount has no upper limit because the modulo can wrap repeatedly,
            // whereas the leading amount stops at one full extent: for extent 4, lp=4 passes and
            // lp=5 does not.
            VORN_ASSERT(rp[i] >= 0);
            // An empty dimension has no element to wrap to, and a modulo by its extent would
            // divide by zero, so it may only stay unpadded.
            VORN_ASSERT(a->ne[i] > 0 || (lp[i] == 0 && rp[i] == 0));
        }
        ne[i] = a->ne[i] + lp[i] + rp[i];
        VORN_ASSERT(ne[i] >= 0);
    }
    vorn_tensor * result = vorn_new_tensor_impl(ctx, a->type, VORN_MAX_DIMS, ne, nullptr, 0);
    // The parameters interleave leading and trailing amounts per dimension, unlike the two arrays
    // above, which group them by side.
    vorn_op_params_set(result, vorn_pad_params{lp[0], rp[0], lp[1], rp[1], lp[2], rp[2], lp[3], rp[3], circular ? 1 : 0});
    return node(result, VORN_OP_PAD, {a});
}

} // namespace

extern "C" {

// Each row of the result is one flattened patch. In 2D the kernel is {KW, KH, IC, OC} and the
// input {W, H, IC, N}; in 1D they are {K, IC, OC} and {L, IC, N}. A 3x3 kernel over an 8x8 input
// with 4 channels, stride 1 and padding 1 gives {36, 8, 8, N}. Of the kernel, only the extents
// enter the result's shape.
vorn_tensor * vorn_im2col(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum vorn_type dst_type) {
    VORN_ASSERT(s0 > 0);
    VORN_ASSERT(d0 > 0);
    if (is_2D) {
        // The second stride and dilation are checked in 2D only, because the 1D callers pass 0 for
        // both.
        VORN_ASSERT(s1 > 0);
        VORN_ASSERT(d1 > 0);
        VORN_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        // In 1D the channels sit in dimension 1 and the batch in dimension 2, which leaves
        // dimension 3 unused.
        VORN_ASSERT(b->ne[1] == a->ne[1]);
        VORN_ASSERT(b->ne[3] == 1);
    }
    // conv_out divides by the stride, so it must not run for 1D, where s1 may be 0. OH then stays
    // 0 and the next assertion lets that through.
    const int64_t OH = is_2D ? conv_out(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    VORN_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    VORN_CONV_OUT(OW, b->ne[0], a->ne[0], s0, p0, d0);

    vorn_tensor * result = is_2D
        ? new_result(ctx, dst_type, {a->ne[2] * a->ne[1] * a->ne[0], OW, OH, b->ne[3]})
        : new_result(ctx, dst_type, {a->ne[1] * a->ne[0], OW, b->ne[2], 1});
    vorn_op_params_set(result, vorn_im2col_params{{{s0, s1}, {p0, p1}, {d0, d1}}, is_2D ? 1 : 0});
    return node(result, VORN_OP_IM2COL, {a, b});
}

// The caller supplies the shape to restore: ne must point to VORN_MAX_DIMS extents. The parameters
// are packed exactly as in vorn_im2col, so the same settings describe both directions.
vorn_tensor * vorn_im2col_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, const int64_t * ne,
                               int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D) {
    vorn_tensor * result = vorn_new_tensor_impl(ctx, VORN_TYPE_F32, VORN_MAX_DIMS, ne, nullptr, 0);
    vorn_op_params_set(result, vorn_im2col_params{{{s0, s1}, {p0, p1}, {d0, d1}}, is_2D ? 1 : 0});
    return node(result, VORN_OP_IM2COL_BACK, {a, b});
}

// Four dimensions cannot hold channels, batch and depth apart, so dimension 3 of the input is IC *
// N and dimension 3 of the result is N * OD. With b->ne[3]=6, IC=3 and OD=4 that is 2 * 4 = 8.
vorn_tensor * vorn_im2col_3d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int64_t IC,
                             int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                             enum vorn_type dst_type) {
    VORN_ASSERT(IC > 0);
    // This call also rejects strides and dilations that are not positive, and kernels that do not
    // fit.
    const out_3d out = direct_out_3d(a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2);
    vorn_tensor * result = new_result(ctx, dst_type,
                                      {a->ne[2] * IC * a->ne[1] * a->ne[0], out.OW, out.OH, (b->ne[3] / IC) * out.OD});
    // IC travels with the node because dimension 3 of the input holds only the product of channels
    // and batch.
    vorn_op_params_set(result, vorn_im2col_3d_params{{{s0, s1, s2}, {p0, p1, p2}, {d0, d1, d2}}, (int32_t) IC});
    return node(result, VORN_OP_IM2COL_3D, {a, b});
}

// Folds columns of K * oc values, one column per input step, into a signal of oc channels. For a =
// {6, 5}, oc=2, s0=2, p0=1: K = 3 and T_out = 4 * 2 + 3 - 2 = 9, so the result is {9, 2}.
vorn_tensor * vorn_col2im_1d(vorn_context * ctx, vorn_tensor * a, int s0, int oc, int p0) {
    VORN_ASSERT(vorn_is_matrix(a));
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(a->type == VORN_TYPE_F32 || a->type == VORN_TYPE_F16 || a->type == VORN_TYPE_BF16);
    VORN_ASSERT(s0 > 0);
    VORN_ASSERT(oc > 0);
    VORN_ASSERT(p0 >= 0);
    const int64_t K_OC  = a->ne[0];
    const int64_t K     = K_OC / oc;
    const int64_t T_in  = a->ne[1];
    const int64_t T_out = (T_in - 1) * s0 + K - 2 * (int64_t) p0;
    // K comes from a truncating division, so this rejects a column length that oc does not divide:
    // 7 with oc=2 gives K=3, and 3 * 2 is not 7.
    VORN_ASSERT(K_OC == K * oc);
    // Padding is cut from both ends and could consume the whole signal, so the remaining length is
    // checked too.
    VORN_ASSERT(K > 0 && T_out > 0);

    vorn_tensor * result = new_result(ctx, a->type, {T_out, oc});
    vorn_op_params_set(result, vorn_col2im_1d_params{s0, oc, p0});
    return node(result, VORN_OP_COL2IM_1D, {a});
}

// Turns the convolution into one matrix product: the input is unfolded into patches, positions and
// batch are merged into one axis, and the kernel {K, IC, OC} is flattened so that its dimension 0
// matches the patch length.
vorn_tensor * vorn_conv_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0) {
    vorn_tensor * im2col  = vorn_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, columns_type(a)); // {IC*K, OL, N}
    vorn_tensor * columns = vorn_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]);
    vorn_tensor * kernel  = vorn_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]);
    vorn_tensor * result  = vorn_mul_mat(ctx, columns, kernel); // {OL*N, OC}
    const int64_t OL = im2col->ne[1], OC = a->ne[2], N = im2col->ne[2];
    // With a single batch entry the product is already in {OL, OC} order, so a reshape is enough
    // and the permutation and copy are avoided.
    if (N == 1) {
        return vorn_reshape_3d(ctx, result, OL, OC, 1);
    }
    // The product's columns run over positions and then batch entries: {OL, N, OC}.
    result = vorn_reshape_3d(ctx, result, OL, N, OC);
    // The permutation only swaps extents and strides; vorn_cont then writes the values in the new
    // order, so the result can be reshaped by callers.
    return vorn_cont(ctx, vorn_permute(ctx, result, 0, 2, 1, 3)); // {OL, OC, N}
}

// Pads by half the kernel. At stride 1 and dilation 1, k=3 keeps the length, while k=4 makes it
// one longer. The padding does not scale with d: k=3 with d=2 shortens the output by 2.
vorn_tensor * vorn_conv_1d_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s, int d) {
    return vorn_conv_1d(ctx, a, b, s, (int) (a->ne[0] / 2), d);
}

// Moves the channels of b to dimension 2, where the unfolding treats them like batch entries with
// one channel each. The kernel must therefore have ne[1] == 1, and b a batch of 1, since
// vorn_im2col requires dimension 3 of its 1D input to be 1.
vorn_tensor * vorn_conv_1d_dw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0) {
    vorn_tensor * input  = vorn_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);
    vorn_tensor * im2col = vorn_im2col(ctx, a, input, s0, 0, p0, 0, d0, 0, false, columns_type(a));
    // The patches {K, OL, IC} meet the kernel {K, 1, IC} channel by channel, giving {OL, 1, IC};
    // the reshape below drops the middle dimension.
    vorn_tensor * result = vorn_mul_mat(ctx, im2col, a);
    return vorn_reshape_3d(ctx, result, result->ne[0], result->ne[2], 1);
}

vorn_tensor * vorn_conv_1d_dw_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int d0) {
    return vorn_conv_1d_dw(ctx, a, b, s0, (int) (a->ne[0] / 2), d0);
}

// The kernel is {K, OC, IC} and the input {L, IC} with no batch. Each input step places a kernel
// s0 further on, so L=4, s0=2, K=3 gives 3 * 2 + 3 = 9 outputs.
vorn_tensor * vorn_conv_transpose_1d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int s0, int p0, int d0) {
    VORN_ASSERT(vorn_is_matrix(b));
    VORN_ASSERT(a->ne[2] == b->ne[1]);
    VORN_ASSERT(a->ne[3] == 1);
    // The length formula below has no term for padding or dilation, so only their neutral values 0
    // and 1 are accepted.
    VORN_ASSERT(p0 == 0);
    VORN_ASSERT(d0 == 1);
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {(b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], 1, 1});
    vorn_op_params_set(result, vorn_conv_transpose_1d_params{{{s0}, {p0}, {d0}}});
    return node(result, VORN_OP_CONV_TRANSPOSE_1D, {a, b});
}

// Same scheme as vorn_conv_1d with two spatial dimensions: unfold, flatten the kernel {KW, KH, IC,
// OC} to one row per output channel, multiply, then restore the shape.
vorn_tensor * vorn_conv_2d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                           int s0, int s1, int p0, int p1, int d0, int d1) {
    vorn_tensor * im2col  = vorn_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, columns_type(a)); // {IC*KH*KW, OW, OH, N}
    vorn_tensor * columns = vorn_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]);
    vorn_tensor * kernel  = vorn_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]);
    vorn_tensor * result  = vorn_mul_mat(ctx, columns, kernel); // {OW*OH*N, OC}
    // Dimension 0 of the product runs over width, height and then batch, so it has to be split as
    // {OW, OH, N, OC} before the last two can trade places.
    result = vorn_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]);
    result = vorn_permute(ctx, result, 0, 1, 3, 2); // {OW, OH, OC, N}
    return vorn_cont(ctx, result);
}

// The stride equals the kernel size, so patches do not overlap: 224 inputs with a kernel of 16
// give 14 positions. A remainder is dropped, as 20 inputs with that kernel give just 1.
vorn_tensor * vorn_conv_2d_sk_p0(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    return vorn_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

// At stride 1, half padding keeps the size for odd kernels (5 pads by 2) and adds one position for
// even ones.
vorn_tensor * vorn_conv_2d_s1_ph(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    return vorn_conv_2d(ctx, a, b, 1, 1, (int) (a->ne[0] / 2), (int) (a->ne[1] / 2), 1, 1);
}

// Channels are folded into the batch, so the unfolding sees single-channel images and each patch
// holds KW * KH values of one channel.
vorn_tensor * vorn_conv_2d_dw(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                              int s0, int s1, int p0, int p1, int d0, int d1) {
    vorn_tensor * kernel  = vorn_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    vorn_tensor * input   = vorn_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]);
    vorn_tensor * im2col  = vorn_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, columns_type(a)); // {KW*KH, OW, OH, IC*N}
    // Splits the folded axis again into channels and batch, so that dimension 2 lines up with the
    // kernels below.
    vorn_tensor * columns = vorn_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]);
    // One flattened kernel per channel in dimension 2; the last dimension is 1, so the same
    // kernels serve each batch entry.
    kernel = vorn_reshape_4d(ctx, kernel, kernel->ne[0] * kernel->ne[1], 1, kernel->ne[2] * kernel->ne[3], 1);
    vorn_tensor * result = vorn_mul_mat(ctx, kernel, columns); // {1, OW*OH, IC, N}
    // Channels and batch are already in their final places, so splitting OW * OH is enough and no
    // copy is needed.
    return vorn_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

// Depthwise convolution as a single node, without unfolding. The kernel is {KW, KH, 1, C} with one
// filter per input channel, and the result takes the type of b.
vorn_tensor * vorn_conv_2d_dw_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                     int s0, int s1, int p0, int p1, int d0, int d1) {
    VORN_ASSERT(a->ne[2] == 1);
    VORN_ASSERT(a->ne[3] == b->ne[2]);
    const out_2d out = direct_out_2d(a, b, s0, s1, p0, p1, d0, d1);
    vorn_tensor * result = new_result(ctx, b->type, {out.OW, out.OH, b->ne[2], b->ne[3]});
    if (vorn_is_contiguous_channels(b)) {
        // Keep the channels of a pixel adjacent, as they are in the input.
        VORN_ASSERT(vorn_blck_size(result->type) == 1);
        const size_t ts = vorn_type_size(result->type);
        // For F32 with 8 channels and OW=10 the strides become 32 bytes per pixel, 320 per row and
        // 4 per channel. nb[3] is left alone because the size of a whole image does not depend on
        // this order. Addressing single elements this way requires a block size of 1.
        result->nb[0] = ts * result->ne[2];
        result->nb[1] = result->nb[0] * result->ne[0];
        result->nb[2] = ts;
    }
    vorn_op_params_set(result, vorn_conv_2d_params{{{s0, s1}, {p0, p1}, {d0, d1}}});
    return node(result, VORN_OP_CONV_2D_DW, {a, b});
}

// Keeps the convolution in one node, so no intermediate columns are built. The result takes its
// type and batch from b and its channels from a->ne[3].
vorn_tensor * vorn_conv_2d_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                  int s0, int s1, int p0, int p1, int d0, int d1) {
    VORN_ASSERT(a->ne[2] == b->ne[2]);
    const out_2d out = direct_out_2d(a, b, s0, s1, p0, p1, d0, d1);
    vorn_tensor * result = new_result(ctx, b->type, {out.OW, out.OH, a->ne[3], b->ne[3]});
    vorn_op_params_set(result, vorn_conv_2d_params{{{s0, s1}, {p0, p1}, {d0, d1}}});
    return node(result, VORN_OP_CONV_2D, {a, b});
}

// The kernel is {KW, KH, KD, IC * OC} and the input {W, H, D, IC * N}. The steps follow
// vorn_conv_2d, with axes merged wherever more than four would be needed.
vorn_tensor * vorn_conv_3d(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int64_t IC,
                           int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2) {
    VORN_ASSERT(IC > 0);
    // If IC does not divide a->ne[3], OC is truncated and the kernel reshape below fails its
    // element count check.
    const int64_t OC = a->ne[3] / IC;
    const int64_t N  = b->ne[3] / IC;
    // N divides the unfolded extent below, so it must not be 0.
    VORN_ASSERT(N > 0);
    vorn_tensor * im2col = vorn_im2col_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2,
                                          columns_type(a)); // {IC*KD*KH*KW, OW, OH, N*OD}
    const int64_t OD = im2col->ne[3] / N;
    vorn_tensor * columns = vorn_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[1] * im2col->ne[2] * im2col->ne[3]);
    vorn_tensor * kernel  = vorn_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2] * IC, OC);
    vorn_tensor * result  = vorn_mul_mat(ctx, columns, kernel);
    // Width and height stay merged to leave room for depth, batch and channels: {OW*OH, OD, N,
    // OC}.
    result = vorn_reshape_4d(ctx, result, im2col->ne[1] * im2col->ne[2], OD, N, OC);
    // Swaps batch and output channels to {OW*OH, OD, OC, N}, so that the channels of one batch
    // entry end up together.
    result = vorn_permute(ctx, result, 0, 1, 3, 2);
    result = vorn_cont(ctx, result);
    // Splits width and height again and packs channels and batch into dimension 3. This needs the
    // contiguous copy made just above.
    return vorn_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], OD, OC * N);
}

// The channel count c, batch n and output channels oc are passed in because dimension 3 of both
// operands holds only products of them.
vorn_tensor * vorn_conv_3d_direct(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b,
                                  int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                                  int c, int n, int oc) {
    // Widening c before multiplying keeps the comparison exact where the product would exceed an
    // int.
    VORN_ASSERT(a->ne[3] == (int64_t) c * oc);
    VORN_ASSERT(b->ne[3] == (int64_t) c * n);
    const out_3d out = direct_out_3d(a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2);
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {out.OW, out.OH, out.OD, (int64_t) oc * n});
    vorn_op_params_set(result, vorn_conv_3d_params{{{s0, s1, s2}, {p0, p1, p2}, {d0, d1, d2}}, c, n, oc});
    return node(result, VORN_OP_CONV_3D, {a, b});
}

// The kernel is {KW, KH, OC, IC}, so its last dimension must match the input channels. A width of
// 16 with stride 2 and kernel 4 becomes 15 * 2 + 4 = 34.
vorn_tensor * vorn_conv_transpose_2d_p0(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int stride) {
    VORN_ASSERT(a->ne[3] == b->ne[2]);
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {(b->ne[0] - 1) * stride + a->ne[0],
                                                           (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]});
    vorn_op_params_set(result, vorn_conv_transpose_2d_params{stride});
    return node(result, VORN_OP_CONV_TRANSPOSE_2D, {a, b});
}

// Pools along dimension 0 and carries the other extents over. The stride check has to precede
// pool_out, which divides by it.
vorn_tensor * vorn_pool_1d(vorn_context * ctx, vorn_tensor * a, enum vorn_op_pool op, int k0, int s0, int p0) {
    VORN_ASSERT(s0 > 0);
    const int64_t ne[VORN_MAX_DIMS] = {pool_out(a->ne[0], k0, s0, (float) p0), a->ne[1], a->ne[2], a->ne[3]};
    VORN_ASSERT(ne[0] > 0);
    vorn_tensor * result = vorn_new_tensor_impl(ctx, VORN_TYPE_F32, VORN_MAX_DIMS, ne, nullptr, 0);
    vorn_op_params_set(result, vorn_pool_1d_params{(int32_t) op, k0, s0, p0});
    return node(result, VORN_OP_POOL_1D, {a});
}

// Paddings may be fractional, but the parameters keep them as integers, so the fraction counts
// only in the extents. For in=7, k=2, s=2 a padding of 0.5 gives 4 positions, where 0 would give
// 3.
vorn_tensor * vorn_pool_2d(vorn_context * ctx, vorn_tensor * a, enum vorn_op_pool op,
                           int k0, int k1, int s0, int s1, float p0, float p1) {
    VORN_ASSERT(s0 > 0 && s1 > 0);
    const int64_t ne[VORN_MAX_DIMS] = {pool_out(a->ne[0], k0, s0, p0), pool_out(a->ne[1], k1, s1, p1), a->ne[2], a->ne[3]};
    VORN_ASSERT(ne[0] > 0);
    VORN_ASSERT(ne[1] > 0);
    vorn_tensor * result = vorn_new_tensor_impl(ctx, VORN_TYPE_F32, VORN_MAX_DIMS, ne, nullptr, 0);
    vorn_op_params_set(result, vorn_pool_2d_params{(int32_t) op, k0, k1, s0, s1, vorn_f32_to_i32_sat(p0), vorn_f32_to_i32_sat(p1)});
    return node(result, VORN_OP_POOL_2D, {a});
}

// The result takes its shape from b, and the pooling settings are packed as in vorn_pool_2d.
vorn_tensor * vorn_pool_2d_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, enum vorn_op_pool op,
                                int k0, int k1, int s0, int s1, float p0, float p1) {
    vorn_tensor * result = vorn_new_tensor_impl(ctx, VORN_TYPE_F32, VORN_MAX_DIMS, b->ne, nullptr, 0);
    vorn_op_params_set(result, vorn_pool_2d_params{(int32_t) op, k0, k1, s0, s1, vorn_f32_to_i32_sat(p0), vorn_f32_to_i32_sat(p1)});
    return node(result, VORN_OP_POOL_2D_BACK, {a, b});
}

// Scales dimensions 0 and 1 only: 6x4 with a factor of 3 becomes 18x12. A factor of 1 is rejected.
vorn_tensor * vorn_upscale(vorn_context * ctx, vorn_tensor * a, int scale_factor, uint32_t mode) {
    VORN_ASSERT(scale_factor > 1);
    assert_upscale_mode(a, mode);
    return upscale_impl(ctx, a, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3], mode);
}

vorn_tensor * vorn_upscale_ext(vorn_context * ctx, vorn_tensor * a, int ne0, int ne1, int ne2, int ne3, uint32_t mode) {
    assert_upscale_mode(a, mode);
    return upscale_impl(ctx, a, ne0, ne1, ne2, ne3, mode);
}

// Like vorn_upscale_ext, but with 64-bit extents.
vorn_tensor * vorn_interpolate(vorn_context * ctx, vorn_tensor * a,
                               int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode) {
    assert_upscale_mode(a, mode);
    return upscale_impl(ctx, a, ne0, ne1, ne2, ne3, mode);
}

// The plain forms pad after each dimension only.
vorn_tensor * vorn_pad(vorn_context * ctx, vorn_tensor * a, int p0, int p1, int p2, int p3) {
    return pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, false);
}

vorn_tensor * vorn_pad_circular(vorn_context * ctx, vorn_tensor * a, int p0, int p1, int p2, int p3) {
    return pad_impl(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3, true);
}

vorn_tensor * vorn_pad_ext(vorn_context * ctx, vorn_tensor * a,
                           int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, false);
}

vorn_tensor * vorn_pad_ext_circular(vorn_context * ctx, vorn_tensor * a,
                                    int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3) {
    return pad_impl(ctx, a, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3, true);
}

// A mirror that leaves out the edge element has only ne[0] - 1 values to offer, so each pad must
// be smaller than the extent: 4 values allow up to 3 on either side.
vorn_tensor * vorn_pad_reflect_1d(vorn_context * ctx, vorn_tensor * a, int p0, int p1) {
    VORN_ASSERT(p0 >= 0);
    VORN_ASSERT(p1 >= 0);
    VORN_ASSERT(p0 < a->ne[0]);
    VORN_ASSERT(p1 < a->ne[0]);
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(a->type == VORN_TYPE_F32);
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]});
    vorn_op_params_set(result, vorn_pad_reflect_1d_params{p0, p1});
    return node(result, VORN_OP_PAD_REFLECT_1D, {a});
}

// Each shift may go either way but must stay below the extent in size, so a dimension of extent 1
// accepts only 0.
vorn_tensor * vorn_roll(vorn_context * ctx, vorn_tensor * a, int shift0, int shift1, int shift2, int shift3) {
    VORN_ASSERT(a->nb[0] == vorn_type_size(a->type));
    VORN_ASSERT(abs(shift0) < a->ne[0]);
    VORN_ASSERT(abs(shift1) < a->ne[1]);
    VORN_ASSERT(abs(shift2) < a->ne[2]);
    VORN_ASSERT(abs(shift3) < a->ne[3]);
    vorn_tensor * result = like(ctx, a, false);
    vorn_op_params_set(result, vorn_roll_params{{shift0, shift1, shift2, shift3}});
    return node(result, VORN_OP_ROLL, {a});
}

// Produces one column of dim values per timestep; only the first extent of timesteps is used.
vorn_tensor * vorn_timestep_embedding(vorn_context * ctx, vorn_tensor * timesteps, int dim, int max_period) {
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {dim, timesteps->ne[0]});
    vorn_op_params_set(result, vorn_timestep_embedding_params{dim, max_period});
    return node(result, VORN_OP_TIMESTEP_EMBEDDING, {timesteps});
}

// The first two dimensions must form a square. The result is a new tensor shaped like a, and type
// tells the backend which triangle is meant.
vorn_tensor * vorn_tri(vorn_context * ctx, vorn_tensor * a, enum vorn_tri_type type) {
    VORN_ASSERT(a->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(a->ne[0] == a->ne[1]);
    vorn_tensor * result = like(ctx, a, false);
    vorn_op_params_set(result, vorn_tri_params{(int32_t) type});
    return node(result, VORN_OP_TRI, {a});
}

} // extern "C"
