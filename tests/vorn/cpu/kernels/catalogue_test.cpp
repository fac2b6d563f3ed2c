// Every operator a constructor can build is computed by the CPU backend: one
// small node per operator, built by its constructor and computed on three
// threads in a child process, so that a kernel that stops the process fails
// its own case and not the whole run.

#include "kernel-test.h"

#include <set>
#include <unistd.h>

using namespace kernel_test;

namespace catalogue {

// The argument after the context is the seed and the extents follow it, so f32(x, 2, 1) is seed 2
// with one element, not a 2 by 1 matrix. Extents left out are 1. Where a case gives its operands
// different seeds, a kernel that mixed them up would not be hidden by equal data.
vorn_tensor * f32(vorn_context * ctx, uint64_t seed, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return fill(tensor(ctx, VORN_TYPE_F32, ne0, ne1, ne2, ne3), seed);
}

// Same argument order as f32 with the type put before the seed, for the operands that a case wants
// in half precision.
vorn_tensor * typed(vorn_context * ctx, vorn_type type, uint64_t seed, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return fill(tensor(ctx, type, ne0, ne1, ne2, ne3), seed);
}

// The absolute value plus 0.1 keeps each element at 0.1 or more. Divisors and the arguments of the
// square root and the logarithm therefore stay clear of zero and of negative numbers, so these
// cases do not depend on infinities or NaN.
vorn_tensor * positive(vorn_context * ctx, uint64_t seed, int64_t ne0, int64_t ne1 = 1) {
    vorn_tensor * t = tensor(ctx, VORN_TYPE_F32, ne0, ne1);
    lcg g(seed);
    for_each(t, [&](int64_t a, int64_t b, int64_t, int64_t) { set(t, std::fabs(g.next()) + 0.1, a, b); });
    return t;
}

// Indices in [0, range).
vorn_tensor * indices(vorn_context * ctx, vorn_type type, int64_t range, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    // range must not be 0, since it is the divisor below. One counter runs through the whole
    // tensor and does not restart at a new row, so later rows continue the sequence.
    vorn_tensor * t = tensor(ctx, type, ne0, ne1, ne2);
    int64_t i = 0;
    // Steps of 7 starting at 3 scatter the indices: range 5 gives 3, 0, 2, 4, 1 and then 3 again,
    // range 4 gives 3, 2, 1, 0. No index repeats within one cycle unless range is a multiple of 7;
    // a range of 7 would give 3 every time.
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t) { set(t, (double) ((i++ * 7 + 3) % range), a, b, c); });
    return t;
}

// Task ith takes elements ith, ith + nth, ith + 2 * nth and so on, so the tasks write disjoint
// elements and together cover the result without any locking. The flat index into data needs F32
// tensors stored without gaps, and a must have at least as many elements as dst.
void custom1(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void *) {
    for (int64_t i = ith; i < vorn_nelements(dst); i += nth) ((float *) dst->data)[i] = ((const float *) a->data)[i];
}
// Only the first operand is copied. The second one is there for the callback's signature, and the
// split among tasks is that of custom1.
void custom2(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor *, int ith, int nth, void *) {
    custom1(dst, a, ith, nth, nullptr);
}
// As custom2, with two operands that are not read.
void custom3(vorn_tensor * dst, const vorn_tensor * a, const vorn_tensor *, const vorn_tensor *, int ith, int nth, void *) {
    custom1(dst, a, ith, nth, nullptr);
}
// This callback gets no operand pointers as parameters and reads none, so its result is all ones
// whatever arguments the node was given. It uses the same interleaved split as custom1.
void custom4(vorn_tensor * dst, int ith, int nth, void *) {
    for (int64_t i = ith; i < vorn_nelements(dst); i += nth) ((float *) dst->data)[i] = 1.0f;
}

// op is what build_and_compute looks for in the graph and what the coverage test counts, so it
// must be the operator that build really puts there. A case filed under the wrong op ends with
// exit code 2.
struct entry {
    vorn_op op;
    std::function<vorn_tensor *(vorn_context *)> build;
};

// The table holds functions, not tensors: listing the cases allocates nothing, and a node comes
// into being only when build is called with a context. This lets the coverage test read the op
// fields alone, and lets each child process build its own node from scratch.
std::vector<entry> entries() {
    using C = vorn_context;
    std::vector<entry> e = {
        {VORN_OP_DUP, [](C * x) { return vorn_dup(x, f32(x, 1, 9, 4, 3)); }},
        {VORN_OP_ADD, [](C * x) { return vorn_add(x, f32(x, 1, 35, 6, 3), f32(x, 2, 35, 1, 3)); }},
        {VORN_OP_ADD_ID, [](C * x) { return vorn_add_id(x, f32(x, 1, 6, 4, 3), f32(x, 2, 6, 5), indices(x, VORN_TYPE_I32, 5, 4, 3)); }},
        {VORN_OP_ADD1, [](C * x) { return vorn_add1(x, f32(x, 1, 19, 3), f32(x, 2, 1)); }},
        {VORN_OP_ACC, [](C * x) {
            // The first operand needs a name because its strides are passed on. The last argument
            // is one row stride, so the 3 by 2 by 2 block starts at row 1 and lands on columns 0
            // to 2 of rows 1 and 2 in both planes.
            vorn_tensor * a = f32(x, 1, 8, 6, 2);
            return vorn_acc(x, a, f32(x, 2, 3, 2, 2), a->nb[1], a->nb[2], a->nb[3], a->nb[1]);
        }},
        {VORN_OP_SUB, [](C * x) { return vorn_sub(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6)); }},
        {VORN_OP_MUL, [](C * x) { return vorn_mul(x, f32(x, 1, 35, 6), f32(x, 2, 35, 1)); }},
        {VORN_OP_DIV, [](C * x) { return vorn_div(x, f32(x, 1, 35, 6), positive(x, 2, 35, 6)); }},
        {VORN_OP_SQR, [](C * x) { return vorn_sqr(x, f32(x, 1, 35, 6)); }},
        {VORN_OP_SQRT, [](C * x) { return vorn_sqrt(x, positive(x, 1, 35, 6)); }},
        {VORN_OP_LOG, [](C * x) { return vorn_log(x, positive(x, 1, 35, 6)); }},
        {VORN_OP_SIN, [](C * x) { return vorn_sin(x, f32(x, 1, 35, 6)); }},
        {VORN_OP_COS, [](C * x) { return vorn_cos(x, f32(x, 1, 35, 6)); }},
        {VORN_OP_SUM, [](C * x) { return vorn_sum(x, f32(x, 1, 35, 6, 3)); }},
        {VORN_OP_SUM_ROWS, [](C * x) { return vorn_sum_rows(x, f32(x, 1, 35, 6, 3)); }},
        {VORN_OP_CUMSUM, [](C * x) { return vorn_cumsum(x, f32(x, 1, 35, 6, 3)); }},
        {VORN_OP_MEAN, [](C * x) { return vorn_mean(x, f32(x, 1, 35, 6, 3)); }},
        {VORN_OP_ARGMAX, [](C * x) { return vorn_argmax(x, f32(x, 1, 35, 6)); }},
        {VORN_OP_COUNT_EQUAL, [](C * x) { return vorn_count_equal(x, indices(x, VORN_TYPE_I32, 4, 35, 6), indices(x, VORN_TYPE_I32, 5, 35, 6)); }},
        {VORN_OP_REPEAT, [](C * x) { return vorn_repeat(x, f32(x, 1, 5, 1, 3), tensor(x, VORN_TYPE_F32, 10, 4, 3, 2)); }},
        {VORN_OP_REPEAT_BACK, [](C * x) { return vorn_repeat_back(x, f32(x, 1, 10, 4, 3, 2), tensor(x, VORN_TYPE_F32, 5, 1, 3)); }},
        {VORN_OP_CONCAT, [](C * x) { return vorn_concat(x, f32(x, 1, 5, 4, 3), f32(x, 2, 5, 2, 3), 1); }},
        {VORN_OP_SILU_BACK, [](C * x) { return vorn_silu_back(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6)); }},
        {VORN_OP_NORM, [](C * x) { return vorn_norm(x, f32(x, 1, 67, 5, 2), 1e-5f); }},
        {VORN_OP_RMS_NORM, [](C * x) { return vorn_rms_norm(x, f32(x, 1, 67, 5, 2), 1e-5f); }},
        {VORN_OP_RMS_NORM_BACK, [](C * x) { return vorn_rms_norm_back(x, f32(x, 1, 67, 5), f32(x, 2, 67, 5), 1e-5f); }},
        {VORN_OP_GROUP_NORM, [](C * x) { return vorn_group_norm(x, f32(x, 1, 6, 5, 8, 2), 3, 1e-6f); }},
        {VORN_OP_L2_NORM, [](C * x) { return vorn_l2_norm(x, f32(x, 1, 67, 5, 2), 1e-12f); }},
        {VORN_OP_MUL_MAT, [](C * x) { return vorn_mul_mat(x, typed(x, VORN_TYPE_F16, 1, 96, 37, 2), f32(x, 2, 96, 5, 2, 3)); }},
        {VORN_OP_MUL_MAT_ID, [](C * x) {
            // The indices pick among the four matrices of the first operand, so their range has to
            // equal its third extent of 4. Their 2 by 5 shape matches the second and third extents
            // of the second operand.
            return vorn_mul_mat_id(x, f32(x, 1, 40, 20, 4), f32(x, 2, 40, 2, 5), indices(x, VORN_TYPE_I32, 4, 2, 5));
        }},
        {VORN_OP_OUT_PROD, [](C * x) { return vorn_out_prod(x, f32(x, 1, 7, 5, 2), f32(x, 2, 6, 5, 2)); }},
        {VORN_OP_SCALE, [](C * x) { return vorn_scale(x, f32(x, 1, 35, 6), 0.37f); }},
        {VORN_OP_SET, [](C * x) {
            // The offset is in bytes: 4 for one F32 element plus one row stride. The 3 by 2 block
            // therefore goes to columns 1 to 3 of rows 1 and 2, inside the 8 by 6 target.
            vorn_tensor * a = f32(x, 1, 8, 6);
            return vorn_set_2d(x, a, f32(x, 2, 3, 2), a->nb[1], 4 + a->nb[1]);
        }},
        {VORN_OP_CPY, [](C * x) { return vorn_cpy(x, f32(x, 1, 37, 5), tensor(x, VORN_TYPE_F16, 37, 5)); }},
        {VORN_OP_CONT, [](C * x) { return vorn_cont(x, vorn_permute(x, f32(x, 1, 9, 4, 3), 2, 0, 1, 3)); }},
        {VORN_OP_GET_ROWS, [](C * x) { return vorn_get_rows(x, f32(x, 1, 12, 9, 2), indices(x, VORN_TYPE_I32, 9, 5, 2)); }},
        {VORN_OP_GET_ROWS_BACK, [](C * x) {
            // Six rows are directed at a result of only four. The indices are 3, 2, 1, 0, 3, 2, so
            // rows 3 and 2 are each named twice and the case includes repeated targets.
            return vorn_get_rows_back(x, f32(x, 1, 12, 6), indices(x, VORN_TYPE_I32, 4, 6), tensor(x, VORN_TYPE_F32, 12, 4));
        }},
        {VORN_OP_SET_ROWS, [](C * x) {
            // The six indices are 3, 1, 8, 6, 4, 2. No row is named twice, so the result does not
            // depend on which thread writes first.
            return vorn_set_rows(x, f32(x, 3, 40, 9, 2), f32(x, 2, 40, 3, 2), indices(x, VORN_TYPE_I64, 9, 3, 2));
        }},
        {VORN_OP_DIAG, [](C * x) { return vorn_diag(x, f32(x, 1, 7, 1, 2)); }},
        {VORN_OP_DIAG_MASK_INF, [](C * x) { return vorn_diag_mask_inf(x, f32(x, 1, 9, 7, 2), 2); }},
        {VORN_OP_DIAG_MASK_ZERO, [](C * x) { return vorn_diag_mask_zero(x, f32(x, 1, 9, 7, 2), 2); }},
        {VORN_OP_SOFT_MAX, [](C * x) { return vorn_soft_max_ext(x, f32(x, 1, 77, 9, 6), typed(x, VORN_TYPE_F16, 2, 77, 9), 0.3f, 8.0f); }},
        {VORN_OP_SOFT_MAX_BACK, [](C * x) { return vorn_soft_max_ext_back(x, f32(x, 1, 33, 9), f32(x, 2, 33, 9), 0.5f, 0.0f); }},
        {VORN_OP_ROPE, [](C * x) { return vorn_rope(x, f32(x, 1, 8, 3, 5), indices(x, VORN_TYPE_I32, 50, 5), 8, VORN_ROPE_TYPE_NEOX); }},
        {VORN_OP_ROPE_BACK, [](C * x) {
            // The index tensor supplies the positions 3, 10, 17, 24 and 31, one for each of the
            // five entries along the third dimension of the input.
            return vorn_rope_ext_back(x, f32(x, 1, 8, 3, 5), indices(x, VORN_TYPE_I32, 50, 5), nullptr, 8, 0, 0, 10000.0f, 1.0f,
                                      0.0f, 1.0f, 32.0f, 1.0f);
        }},
        {VORN_OP_CLAMP, [](C * x) { return vorn_clamp(x, f32(x, 1, 35, 6), -0.3f, 0.6f); }},
        {VORN_OP_CONV_TRANSPOSE_1D, [](C * x) { return vorn_conv_transpose_1d(x, f32(x, 1, 3, 4, 2), f32(x, 2, 7, 2), 2, 0, 1); }},
        {VORN_OP_IM2COL, [](C * x) {
            // The kernel tensor is left without a fill because the column layout depends on its
            // extents, not on its values.
            return vorn_im2col(x, tensor(x, VORN_TYPE_F16, 3, 2, 3, 2), f32(x, 1, 9, 7, 3, 2), 1, 2, 1, 1, 2, 1, true, VORN_TYPE_F32);
        }},
        {VORN_OP_IM2COL_BACK, [](C * x) {
            // The shape of the image to be rebuilt. It must equal the shape handed to the forward
            // constructor below, or the gradient's extents would not belong to it.
            const int64_t ne_in[4] = {9, 7, 3, 1};
            vorn_tensor * k = tensor(x, VORN_TYPE_F16, 3, 2, 3, 2);
            // The forward node is built just to learn the shape of its result. It is not an
            // operand of the node returned, so it stays out of the graph and is not computed.
            // Stride, padding and dilation must be the same in both calls, otherwise the number of
            // patches differs.
            vorn_tensor * cols = vorn_im2col(x, k, tensor(x, VORN_TYPE_F32, 9, 7, 3, 1), 2, 1, 1, 1, 1, 1, true, VORN_TYPE_F32);
            return vorn_im2col_back(x, f32(x, 2, cols->ne[0], cols->ne[1], cols->ne[2], cols->ne[3]), k, ne_in, 2, 1, 1, 1, 1, 1, true);
        }},
        {VORN_OP_IM2COL_3D, [](C * x) {
            // The fourth dimension folds two counts together: 6 in the kernel is 2 input channels
            // times 3 output channels, and 4 in the input is 2 channels times 2 batch entries. The
            // first number after the tensors, 2, gives the channel count needed to take them
            // apart.
            return vorn_im2col_3d(x, tensor(x, VORN_TYPE_F16, 2, 3, 2, 6), f32(x, 6, 5, 4, 3, 4), 2, 2, 1, 1, 1, 1, 0, 1, 1, 2, VORN_TYPE_F16);
        }},
        {VORN_OP_COL2IM_1D, [](C * x) { return vorn_col2im_1d(x, f32(x, 2, 8, 3), 2, 2, 1); }},
        {VORN_OP_CONV_2D, [](C * x) {
            // The kernel's last two extents are input channels, then output channels: 3 and 5. The
            // 3 must match the third extent of the input.
            return vorn_conv_2d_direct(x, typed(x, VORN_TYPE_F16, 1, 3, 2, 3, 5), f32(x, 2, 9, 6, 3, 2), 2, 1, 1, 1, 1, 2);
        }},
        {VORN_OP_CONV_3D, [](C * x) {
            // The closing arguments 3, 2, 5 are input channels, batch entries and output channels.
            // They have to agree with the folded fourth extents: 15 is 3 * 5 in the kernel and 6
            // is 3 * 2 in the input.
            return vorn_conv_3d_direct(x, f32(x, 1, 3, 2, 2, 15), f32(x, 2, 9, 6, 4, 6), 2, 1, 1, 1, 1, 0, 1, 2, 1, 3, 2, 5);
        }},
        {VORN_OP_CONV_2D_DW, [](C * x) { return vorn_conv_2d_dw_direct(x, f32(x, 1, 3, 3, 1, 4), f32(x, 2, 8, 7, 4, 2), 1, 1, 1, 1, 1, 1); }},
        {VORN_OP_CONV_TRANSPOSE_2D, [](C * x) { return vorn_conv_transpose_2d_p0(x, f32(x, 1, 3, 3, 2, 4), f32(x, 2, 5, 4, 4), 2); }},
        {VORN_OP_POOL_1D, [](C * x) { return vorn_pool_1d(x, f32(x, 1, 11, 3), VORN_OP_POOL_AVG, 3, 2, 1); }},
        {VORN_OP_POOL_2D, [](C * x) { return vorn_pool_2d(x, f32(x, 1, 9, 8, 3), VORN_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f); }},
        {VORN_OP_POOL_2D_BACK, [](C * x) {
            // The gradient's size follows from the pooled image: windows of 2 at stride 2 turn 8
            // by 8 into 4 by 4, with the 3 channels kept.
            return vorn_pool_2d_back(x, f32(x, 1, 4, 4, 3), f32(x, 2, 8, 8, 3), VORN_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f);
        }},
        {VORN_OP_UPSCALE, [](C * x) { return vorn_upscale(x, f32(x, 1, 5, 4, 3), 2, VORN_SCALE_MODE_NEAREST); }},
        {VORN_OP_PAD, [](C * x) { return vorn_pad_ext(x, f32(x, 1, 5, 4, 3), 1, 2, 0, 1, 2, 0, 0, 1); }},
        {VORN_OP_PAD_REFLECT_1D, [](C * x) { return vorn_pad_reflect_1d(x, f32(x, 1, 9, 4), 3, 2); }},
        {VORN_OP_ROLL, [](C * x) { return vorn_roll(x, f32(x, 1, 5, 4, 3), 2, -1, 1, 0); }},
        {VORN_OP_ARANGE, [](C * x) { return vorn_arange(x, -1.0f, 2.0f, 0.3f); }},
        {VORN_OP_TIMESTEP_EMBEDDING, [](C * x) { return vorn_timestep_embedding(x, positive(x, 1, 3), 9, 100); }},
        {VORN_OP_ARGSORT, [](C * x) { return vorn_argsort(x, f32(x, 1, 17, 5), VORN_SORT_ORDER_DESC); }},
        {VORN_OP_TOP_K, [](C * x) { return vorn_top_k(x, f32(x, 1, 17, 5), 4); }},
        {VORN_OP_LEAKY_RELU, [](C * x) { return vorn_leaky_relu(x, f32(x, 1, 35, 6), 0.1f, false); }},
        {VORN_OP_TRI, [](C * x) { return vorn_tri(x, f32(x, 1, 6, 6, 2), VORN_TRI_TYPE_LOWER); }},
        {VORN_OP_FILL, [](C * x) { return vorn_fill(x, f32(x, 1, 6, 5), 2.5f); }},
        {VORN_OP_FLASH_ATTN_EXT, [](C * x) {
            // A mask row has 40 columns to match the second extent of the keys and values. There
            // are six rows although the query holds three, so the mask is larger than the queries
            // need. The scale 0.125 below is 1 / sqrt(64) for the row length 64.
            vorn_tensor * mask = typed(x, VORN_TYPE_F16, 9, 40, 3 + 3);
            return vorn_flash_attn_ext(x, f32(x, 1, 64, 3, 4), typed(x, VORN_TYPE_F16, 2, 64, 40, 2),
                                       typed(x, VORN_TYPE_F16, 3, 64, 40, 2), mask, 0.125f, 0.0f, 0.0f);
        }},
        {VORN_OP_SSM_CONV, [](C * x) { return vorn_ssm_conv(x, f32(x, 1, 3 + 5, 6, 2), f32(x, 2, 4, 6)); }},
        {VORN_OP_SSM_SCAN, [](C * x) {
            // The index tensor holds 1 and then 0. Both stay below 2, the last extent of the first
            // operand.
            return vorn_ssm_scan(x, f32(x, 1, 16, 4, 4, 2), f32(x, 2, 4, 4, 3, 2), f32(x, 3, 4, 3, 2), f32(x, 4, 1, 4),
                                 f32(x, 5, 16, 2, 3, 2), f32(x, 6, 16, 2, 3, 2), indices(x, VORN_TYPE_I32, 2, 2));
        }},
        {VORN_OP_WIN_PART, [](C * x) { return vorn_win_part(x, f32(x, 1, 3, 5, 5), 4); }},
        {VORN_OP_WIN_UNPART, [](C * x) { return vorn_win_unpart(x, f32(x, 1, 3, 4, 4, 4), 5, 5, 4); }},
        {VORN_OP_GET_REL_POS, [](C * x) { return vorn_get_rel_pos(x, typed(x, VORN_TYPE_F16, 1, 6, 5), 3, 3); }},
        {VORN_OP_ADD_REL_POS, [](C * x) { return vorn_add_rel_pos(x, f32(x, 1, 9, 6, 2), f32(x, 2, 3, 3, 2, 2), f32(x, 3, 3, 3, 2, 2)); }},
        {VORN_OP_RWKV_WKV6, [](C * x) {
            return vorn_rwkv_wkv6(x, f32(x, 1, 4, 2, 4), f32(x, 2, 4, 2, 4), f32(x, 3, 4, 2, 4), f32(x, 4, 4, 2), f32(x, 5, 4, 2, 4),
                                  f32(x, 6, 32, 2));
        }},
        {VORN_OP_GATED_LINEAR_ATTN, [](C * x) {
            return vorn_gated_linear_attn(x, f32(x, 1, 4, 2, 4), f32(x, 2, 4, 2, 4), f32(x, 3, 4, 2, 4), f32(x, 4, 4, 2, 4),
                                          f32(x, 6, 32, 2), 0.5f);
        }},
        {VORN_OP_RWKV_WKV7, [](C * x) {
            return vorn_rwkv_wkv7(x, f32(x, 1, 4, 2, 4), f32(x, 2, 4, 2, 4), f32(x, 3, 4, 2, 4), f32(x, 4, 4, 2, 4), f32(x, 5, 4, 2, 4),
                                  f32(x, 7, 4, 2, 4), f32(x, 6, 32, 2));
        }},
        {VORN_OP_SOLVE_TRI, [](C * x) {
            // Solving a triangular system divides by the diagonal. Random entries there could be
            // close to zero and blow up the result, so the diagonal of both 5 by 5 matrices is
            // overwritten with 2.
            vorn_tensor * a = f32(x, 1, 5, 5, 2);
            for (int64_t i = 0; i < 5; i++) for (int64_t b = 0; b < 2; b++) set(a, 2.0, i, i, b);
            return vorn_solve_tri(x, a, f32(x, 2, 3, 5, 2), true, true, false);
        }},
        {VORN_OP_GATED_DELTA_NET, [](C * x) {
            return vorn_gated_delta_net(x, f32(x, 1, 4, 2, 3), f32(x, 2, 4, 2, 3), f32(x, 3, 4, 2, 3), f32(x, 4, 1, 2, 3),
                                        f32(x, 5, 1, 2, 3), f32(x, 6, 4, 4, 2), 2);
        }},
        {VORN_OP_LIGHTNING_INDEXER, [](C * x) {
            return vorn_lightning_indexer(x, f32(x, 1, 8, 2, 3), typed(x, VORN_TYPE_F16, 2, 8, 1, 5), f32(x, 3, 2, 3),
                                          typed(x, VORN_TYPE_F16, 4, 5, 3));
        }},
        {VORN_OP_DSV4_HC_COMB, [](C * x) { return vorn_dsv4_hc_comb(x, f32(x, 1, 24, 3), f32(x, 2, 3), f32(x, 3, 24), 2, 1e-6f); }},
        {VORN_OP_DSV4_HC_PRE, [](C * x) { return vorn_dsv4_hc_pre(x, f32(x, 1, 5, 4, 3), f32(x, 2, 4, 3)); }},
        {VORN_OP_DSV4_HC_POST, [](C * x) {
            return vorn_dsv4_hc_post(x, f32(x, 1, 5, 3), f32(x, 2, 5, 4, 3), f32(x, 3, 4, 3), f32(x, 4, 4, 4, 3));
        }},
        {VORN_OP_MAP_CUSTOM1, [](C * x) { return vorn_map_custom1(x, f32(x, 1, 35, 6), custom1, VORN_N_TASKS_MAX, nullptr); }},
        {VORN_OP_MAP_CUSTOM2, [](C * x) { return vorn_map_custom2(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6), custom2, 2, nullptr); }},
        {VORN_OP_MAP_CUSTOM3, [](C * x) {
            // The custom cases differ in the number of tasks they ask for: the maximum, two, three
            // and one. With three tasks, custom3 has each task write 70 of the 210 elements.
            return vorn_map_custom3(x, f32(x, 1, 35, 6), f32(x, 2, 35, 6), f32(x, 3, 35, 6), custom3, 3, nullptr);
        }},
        {VORN_OP_CUSTOM, [](C * x) {
            // The array lives only until this lambda returns, while the node is computed later.
            // The result is 5 by 7 against an operand of 7 by 5, which is harmless because custom4
            // does not read its operand.
            vorn_tensor * args[1] = {f32(x, 1, 7, 5)};
            return vorn_custom_4d(x, VORN_TYPE_F32, 5, 7, 1, 1, args, 1, custom4, 1, nullptr);
        }},
    };
    // All these cases are filed under the one operator VORN_OP_UNARY, so the coverage test cannot
    // tell them apart. It is the loop bound that takes in each unary function, including one added
    // to the enumeration later.
    for (int u = 0; u < VORN_UNARY_OP_COUNT; u++) {
        const auto uop = (vorn_unary_op) u;
        // The function is captured by value because the lambda runs long after this iteration has
        // ended.
        e.push_back({VORN_OP_UNARY, [uop](C * x) {
            // This one function has a constructor of its own with four parameters; the others
            // share the general one.
            return uop == VORN_UNARY_OP_XIELU ? vorn_xielu(x, f32(x, 1, 35, 6), 0.8f, 0.6f, 0.5f, 1e-6f) : vorn_unary(x, f32(x, 1, 35, 6), uop);
        }});
    }
    for (int g = 0; g < VORN_GLU_OP_COUNT; g++) {
        const auto gop = (vorn_glu_op) g;
        e.push_back({VORN_OP_GLU, [gop](C * x) {
            // The variant with parameters receives its two halves as separate tensors of width 18.
            // The others get a single tensor of width 36, twice 18, which holds both halves.
            return gop == VORN_GLU_OP_SWIGLU_OAI ? vorn_swiglu_oai(x, f32(x, 1, 18, 5), f32(x, 2, 18, 5), 1.702f, 0.7f)
                                                 : vorn_glu(x, f32(x, 1, 36, 5), gop, false);
        }});
    }
    return e;
}

// Operators that only relabel memory (nothing to compute), and the backward
// and training operators, whose kernels come with the training work.
const std::set<vorn_op> not_walked = {
    VORN_OP_NONE, VORN_OP_RESHAPE, VORN_OP_VIEW, VORN_OP_PERMUTE, VORN_OP_TRANSPOSE,
    VORN_OP_FLASH_ATTN_BACK, VORN_OP_CROSS_ENTROPY_LOSS, VORN_OP_CROSS_ENTROPY_LOSS_BACK,
    VORN_OP_OPT_STEP_ADAMW, VORN_OP_OPT_STEP_SGD,
};

// Operators whose CPU kernels are still being built: each must still stop
// with "fatal error". Take an operator off this list when its kernel lands
// (the walk then fails until it is taken off).
const std::set<vorn_op> still_missing = {};

// Builds the node, checks that the graph holds the operator and computes it
// on three threads; exits 0 on success, 2 when the operator is not in the
// graph, 3 when the computation reports a failure.
[[noreturn]] void build_and_compute(const entry & en) {
    // The context gets 32 MiB for the operands, the node and the graph below. It is not destroyed
    // on the way out, since each path leaves through _exit; the end of the process releases it.
    context_ptr ctx = make_context(32u << 20);
    vorn_tensor * out = en.build(ctx.get());
    // This graph has room for 256 nodes and serves only the search below. The computation is
    // started from the output tensor, not from g.
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 256, false);
    vorn_build_forward_expand(g, out);
    bool found = false;
    for (int i = 0; i < vorn_graph_n_nodes(g); i++) {
        // All nodes are searched, not just the output, because a constructor may place the wanted
        // operator behind further nodes.
        found = found || vorn_graph_node(g, i)->op == en.op;
    }
    if (!found) {
        // Checked before computing, so that a constructor which builds something else is not taken
        // for a working kernel. _exit ends the child at once, without running the exit handlers
        // and stream flushes inherited from the test process.
        _exit(2);
    }
    // A kernel that aborts never gets here: the child then ends by a signal, which the parent can
    // tell from the codes 0, 2 and 3.
    _exit(compute(ctx.get(), out, 3) == VORN_STATUS_SUCCESS ? 0 : 3);
}

} // namespace catalogue

// No node is built here; the test compares the table with the enumeration. Many cases share one
// operator, as the unary ones do, and the set reduces them to one, so a count is either 0 or 1.
TEST(CpuCatalogue, EveryOperatorHasACase) {
    std::set<vorn_op> covered;
    for (const catalogue::entry & en : catalogue::entries()) {
        covered.insert(en.op);
    }
    // Walking the enumeration instead of the table is what exposes a new operator: it fails here
    // until it gets a case or is put in not_walked.
    for (int i = 0; i < VORN_OP_COUNT; i++) {
        const vorn_op op = (vorn_op) i;
        if (catalogue::not_walked.count(op) == 0) {
            // EXPECT and not ASSERT, so one run names all the operators without a case.
            EXPECT_EQ(covered.count(op), 1u) << vorn_op_name(op) << " has no case in the catalogue walk";
        }
    }
    // An operator listed as missing needs a case too, even when it is also in not_walked. Without
    // one, the last test of this file would have nothing to run for it and would pass without
    // checking.
    for (vorn_op op : catalogue::still_missing) {
        EXPECT_EQ(covered.count(op), 1u) << vorn_op_name(op);
    }
}

TEST(CpuCatalogueDeathTest, EveryOperatorComputes) {
    for (const catalogue::entry & en : catalogue::entries()) {
        // The last test uses the opposite condition, so each case runs in exactly one of the two.
        if (catalogue::still_missing.count(en.op) != 0) {
            continue;
        }
        // All cases share the assertion below, so its line number alone would not say which
        // operator failed.
        SCOPED_TRACE(vorn_op_name(en.op));
        // Passes only for a normal exit with code 0. An abort, an operator absent from the graph
        // (2) and a failed status (3) all count as failures, and the loop then goes on with the
        // next case.
        EXPECT_EXIT(catalogue::build_and_compute(en), ::testing::ExitedWithCode(0), "");
    }
}

// With an empty list each case is skipped and the test passes without starting a child process.
TEST(CpuCatalogueDeathTest, OperatorsListedAsMissingStillStop) {
    for (const catalogue::entry & en : catalogue::entries()) {
        if (catalogue::still_missing.count(en.op) == 0) {
            continue;
        }
        SCOPED_TRACE(std::string(vorn_op_name(en.op)) + " computes now: take it off the list of missing kernels");
        // Two things are required: an unsuccessful end and the text on standard error. The exit
        // codes 2 and 3 alone do not satisfy it, so a wrongly filed case is not mistaken for a
        // missing kernel. A kernel that works exits with 0 and fails here, with the trace telling
        // what to do.
        EXPECT_DEATH(catalogue::build_and_compute(en), "fatal error");
    }
}
