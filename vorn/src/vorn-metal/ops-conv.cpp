// Encoders and pipeline getters of the direct convolutions (2-D, depthwise
// 2-D, 3-D), the transposed convolutions, the column-to-signal fold,
// resampling and window pooling.

#include "op-table.h"

#include <limits.h>
#include <stdio.h>

#include <algorithm>

// The records' layouts are shared with the kernels byte for byte.
static_assert(sizeof(vorn_metal_kargs_conv_2d) == 160, "conv_2d record");
static_assert(sizeof(vorn_metal_kargs_conv_3d) == 184, "conv_3d record");
static_assert(sizeof(vorn_metal_kargs_conv_transpose_1d) == 48, "conv_transpose_1d record");
static_assert(sizeof(vorn_metal_kargs_conv_transpose_2d) == 64, "conv_transpose_2d record");
static_assert(sizeof(vorn_metal_kargs_col2im_1d) == 28, "col2im_1d record");
static_assert(sizeof(vorn_metal_kargs_upscale) == 152, "upscale record");
static_assert(sizeof(vorn_metal_kargs_pool_2d) == 64, "pool_2d record");
static_assert(sizeof(vorn_metal_kargs_pool_1d) == 40, "pool_1d record");

namespace {

// The kernel of each pooling kind: max and average, no other.
const char * pool_kind(int32_t kind) {
    // A null result means there is no kernel for this kind. The support check uses it to refuse
    // the node, and pool_pipeline treats it as fatal.
    return kind == VORN_OP_POOL_MAX ? "max" : kind == VORN_OP_POOL_AVG ? "avg" : nullptr;
}

// The kernel `kernel_<family>_<weights type>_<input type>`, without function constants.
vorn_metal_pipeline_with_params typed_pipeline(vorn_metal_library_t lib, const vorn_tensor * op, const char * family) {
    char base[64];
    // Weights of a type named f16 and an input named f32 in family conv_2d give
    // kernel_conv_2d_f16_f32. The type order is fixed, weights first, and swapping it would look
    // for a kernel that takes its operands the other way round.
    snprintf(base, sizeof base, "kernel_%s_%s_%s", family, vorn_type_name(op->src[0]->type), vorn_type_name(op->src[1]->type));
    return vorn_metal_library_kernel(lib, base);
}

} // namespace

// ---------------------------------------------------------------- pipeline getters

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_conv_2d(vorn_metal_library_t lib, const vorn_tensor * op) {
    // Repeats what conv_2d_supported demands, so a node that skipped that check stops here rather
    // than running with a kernel built for other types. The weights must be contiguous.
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F16 || op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->type == VORN_TYPE_F32);
    return typed_pipeline(lib, op, "conv_2d");
}

// tiled: the form for inputs whose channels are innermost
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_conv_2d_dw(vorn_metal_library_t lib, const vorn_tensor * op, bool tiled) {
    // Unlike the getters of the other convolutions, this one does not ask for packed weights, and
    // neither does its support check. The record carries the strides of weights, input and result.
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F16 || op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->type == VORN_TYPE_F32);
    return typed_pipeline(lib, op, tiled ? "conv_2d_dw_tiled" : "conv_2d_dw");
}

// The same conditions as for the 2-D getter. The input must be packed as well, but only the
// support check tests that.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_conv_3d(vorn_metal_library_t lib, const vorn_tensor * op) {
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F16 || op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->type == VORN_TYPE_F32);
    return typed_pipeline(lib, op, "conv_3d");
}

// Shared by both transposed convolutions. The two inputs must be packed because their records
// carry sizes but no strides for them; only the result's strides are passed on.
static void check_conv_transpose(const vorn_tensor * op) {
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    VORN_ASSERT(vorn_is_contiguous(op->src[1]));
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F16 || op->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->type == VORN_TYPE_F32);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_conv_transpose_1d(vorn_metal_library_t lib, const vorn_tensor * op) {
    check_conv_transpose(op);
    return typed_pipeline(lib, op, "conv_transpose_1d");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_conv_transpose_2d(vorn_metal_library_t lib, const vorn_tensor * op) {
    check_conv_transpose(op);
    return typed_pipeline(lib, op, "conv_transpose_2d");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_col2im_1d(vorn_metal_library_t lib, const vorn_tensor * op) {
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    // BF16 is accepted here in addition to the two types the convolutions take. The kernel name
    // has room for one type only, which is why the support check requires the result to have the
    // input's type.
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F32 || op->src[0]->type == VORN_TYPE_F16 || op->src[0]->type == VORN_TYPE_BF16);
    char base[64];
    snprintf(base, sizeof base, "kernel_col2im_1d_%s", vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_upscale(vorn_metal_library_t lib, const vorn_tensor * op) {
    const int32_t mode_word = vorn_op_params_get<vorn_upscale_params>(op).mode;
    // The low 8 bits select the filter and the bits above them are flags, so the mode must be
    // masked before it is compared. A bilinear mode with the antialias flag gives kind "bilinear"
    // and aa = true.
    const int32_t mode = mode_word & 0xFF;
    const bool aa = (mode_word & VORN_SCALE_FLAG_ANTIALIAS) != 0;
    // Whatever is neither bilinear nor bicubic ends up as nearest. An unknown mode would therefore
    // run silently with the wrong filter if upscale_supported did not refuse it first.
    const char * kind = mode == VORN_SCALE_MODE_BILINEAR ? "bilinear" : mode == VORN_SCALE_MODE_BICUBIC ? "bicubic" : "nearest";
    char base[64];
    snprintf(base, sizeof base, "kernel_upscale_%s_%s", kind, vorn_type_name(op->src[0]->type));
    // Antialiasing specialises the kernel, while the align-corners flag does not appear here: it
    // only changes the factors and the offset that encode_upscale puts in the record.
    return vorn_metal_library_kernel(lib, base, {vorn_metal_constant_bool("aa", FC_UPSCALE + 0, aa)});
}

// Common to 1-D and 2-D pooling, which differ only in the family part of the name. Input and
// result must both be F32, so one type in the name covers both.
static vorn_metal_pipeline_with_params pool_pipeline(vorn_metal_library_t lib, const vorn_tensor * op, const char * family, int32_t kind) {
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    VORN_ASSERT(op->src[0]->type == VORN_TYPE_F32 && op->src[0]->type == op->type);
    const char * name = pool_kind(kind);
    // pool_supported refuses unknown kinds, so this is reached only by a node that bypassed it.
    // Stopping here keeps a null name out of the snprintf below.
    if (!name) VORN_ASSERT(false && "not implemented");
    char base[64];
    snprintf(base, sizeof base, "kernel_%s_%s_%s", family, name, vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base);
}

// kind: VORN_OP_POOL_MAX or VORN_OP_POOL_AVG; any other kind is fatal
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_pool_1d(vorn_metal_library_t lib, const vorn_tensor * op, int32_t kind) {
    return pool_pipeline(lib, op, "pool_1d", kind);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_pool_2d(vorn_metal_library_t lib, const vorn_tensor * op, int32_t kind) {
    return pool_pipeline(lib, op, "pool_2d", kind);
}

// ---------------------------------------------------------------- encoders

// The record of both 2-D convolutions, for ic channels in and oc out.
static vorn_metal_kargs_conv_2d conv_2d_args(const vorn_tensor * op, int64_t ic, int64_t oc) {
    const vorn_tensor * w = op->src[0];
    const vorn_tensor * x = op->src[1];
    const vorn_conv_2d_params prm = vorn_op_params_get<vorn_conv_2d_params>(op);
    vorn_metal_kargs_conv_2d args = {};
    args.src0 = vorn_metal_strides_of(w);
    args.src1 = vorn_metal_strides_of(x);
    args.dst = vorn_metal_strides_of(op);
    // The first two dimensions of the input, weights and result are width and height in that
    // order; the kernel receives the sizes apart from the strides.
    args.IW = (int32_t) x->ne[0];
    args.IH = (int32_t) x->ne[1];
    args.KW = (int32_t) w->ne[0];
    args.KH = (int32_t) w->ne[1];
    // The caller supplies the channel counts because the two convolutions store them differently.
    // Ordinary weights hold input and output channels in ne[2] and ne[3], while depthwise weights
    // have ne[2] = 1 and say nothing there about the input.
    args.IC = (int32_t) ic;
    args.OC = (int32_t) oc;
    args.OW = (int32_t) op->ne[0];
    args.OH = (int32_t) op->ne[1];
    args.N = (int32_t) op->ne[3];
    vorn_metal_geometry_set(args.g, prm.g);
    return args;
}

static int encode_conv_2d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * w = op->src[0];
    const vorn_tensor * x = op->src[1];
    const vorn_metal_kargs_conv_2d args = conv_2d_args(op, w->ne[2], w->ne[3]);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_conv_2d(ctx->lib, op);
    // Between 1 and 256 threads, lowered to what the pipeline allows. The lower bound also keeps
    // the division in the next step from dividing by zero.
    const int nth = std::min(256, std::max(1, vorn_metal_threads_max(p)));
    // The result is treated as one flat run with a thread per element. For 100000 elements and 256
    // threads this is 391 groups, and the last 96 threads have no element left. The clamp protects
    // the later narrowing to int.
    const int64_t groups = std::min<int64_t>(vorn_metal_ceil_div(vorn_nelements(op), nth), INT32_MAX);
    vorn_metal_encoder_bind(ctx->enc, p, args, {w, x, op});
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) groups, 1, 1, nth, 1, 1);
    return 1;
}

static int encode_conv_2d_dw(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * w = op->src[0];
    const vorn_tensor * x = op->src[1];
    // Depthwise convolution maps each channel to itself, so the input's channel count is passed
    // both as channels in and as channels out.
    const vorn_metal_kargs_conv_2d args = conv_2d_args(op, x->ne[2], x->ne[2]);

    // channels innermost: neighbouring threads take neighbouring channels
    const bool tiled = x->nb[2] < x->nb[0];
    // The layout is read from the strides: a channel step smaller than the element step means that
    // channels lie innermost. The same flag has to select both the kernel and the dispatch shape
    // below, because the two forms assign the grid axes differently.
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_conv_2d_dw(ctx->lib, op, tiled);
    const int nth = std::min(256, std::max(1, vorn_metal_threads_max(p)));
    vorn_metal_encoder_bind(ctx->enc, p, args, {w, x, op});
    if (tiled) {
        // Threads run along the channels, rows are the second axis, and columns and batches share
        // the third. With 512 channels and 256 threads, two groups cover all channels of one
        // pixel.
        vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) vorn_metal_ceil_div(args.IC, nth), args.OH, args.N * args.OW, nth, 1, 1);
    } else {
        // Threads run along the output row here, and channels and batches share the third axis. A
        // row of 300 pixels with 256 threads takes two groups, the second only partly used.
        vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) vorn_metal_ceil_div(args.OW, nth), args.OH, args.N * args.IC, nth, 1, 1);
    }
    return 1;
}

static int encode_conv_3d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * w = op->src[0];
    const vorn_tensor * x = op->src[1];
    const vorn_conv_3d_params prm = vorn_op_params_get<vorn_conv_3d_params>(op);

    vorn_metal_kargs_conv_3d args = {};
    // The first three dimensions are width, height and depth in all three tensors.
    args.IW = (int32_t) x->ne[0]; args.IH = (int32_t) x->ne[1]; args.ID = (int32_t) x->ne[2];
    args.OW = (int32_t) op->ne[0]; args.OH = (int32_t) op->ne[1]; args.OD = (int32_t) op->ne[2];
    args.KW = (int32_t) w->ne[0]; args.KH = (int32_t) w->ne[1]; args.KD = (int32_t) w->ne[2];
    vorn_metal_geometry_set(args.g, prm.g);
    // With three dimensions spent on space, only one is left for both channels and batch. Their
    // separate counts cannot be read from the shapes and come from the node's parameters.
    args.IC = prm.c; args.N = prm.n; args.OC = prm.oc;
    args.src0 = vorn_metal_strides_of(w);
    args.src1 = vorn_metal_strides_of(x);
    args.dst = vorn_metal_strides_of(op);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_conv_3d(ctx->lib, op);
    vorn_metal_encoder_bind(ctx->enc, p, args, {w, x, op});
    // The product is formed in 64 bits, since three 32-bit sizes multiplied together can overflow
    // an int before the division brings them down.
    const int64_t positions = (int64_t) args.OW * args.OH * args.OD;
    // Each output channel of each batch entry is its own set of groups with 32 threads apiece. An
    // output of 16 x 16 x 10 has 2560 positions and needs 80 groups.
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) vorn_metal_ceil_div(positions, 32), args.OC, args.N, 32, 1, 1);
    return 1;
}

static int encode_conv_transpose_1d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * w = op->src[0];
    const vorn_tensor * x = op->src[1];

    vorn_metal_kargs_conv_transpose_1d args = {};
    // The signal has its length in ne[0] and its channels in ne[1], and the kernel's length is in
    // ne[0] of the weights. Of the geometry, only the stride goes into the record.
    args.IC = (int32_t) x->ne[1];
    args.IL = (int32_t) x->ne[0];
    args.K = (int32_t) w->ne[0];
    args.s0 = vorn_op_params_get<vorn_conv_transpose_1d_params>(op).g.s[0];
    args.dst = vorn_metal_strides_of(op);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_conv_transpose_1d(ctx->lib, op);
    vorn_metal_encoder_bind(ctx->enc, p, args, {w, x, op});
    // One threadgroup holding a single thread for each output sample of each channel, so no thread
    // limit or rounding is involved.
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) op->ne[0], (int) op->ne[1], 1, 1, 1, 1);
    return 1;
}

static int encode_conv_transpose_2d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * w = op->src[0];
    const vorn_tensor * x = op->src[1];

    vorn_metal_kargs_conv_transpose_2d args = {};
    // The input is width, height and channels in ne[0] to ne[2]. The record has no batch field,
    // which is why the support check insists on ne[3] = 1.
    args.IC = (int32_t) x->ne[2];
    args.IH = (int32_t) x->ne[1];
    args.IW = (int32_t) x->ne[0];
    args.KH = (int32_t) w->ne[1];
    args.KW = (int32_t) w->ne[0];
    args.OC = (int32_t) op->ne[2];
    args.s0 = vorn_op_params_get<vorn_conv_transpose_2d_params>(op).stride;
    args.dst = vorn_metal_strides_of(op);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_conv_transpose_2d(ctx->lib, op);
    vorn_metal_encoder_bind(ctx->enc, p, args, {w, x, op});
    // Scratch of one float for each tap of the kernel, shared by the threads of a group: a 4 x 4
    // kernel takes 64 bytes. It must be set after the pipeline is bound and before the dispatch
    // that uses it.
    vorn_metal_encoder_set_threadgroup_memory_size(ctx->enc, (size_t) args.KW * args.KH * sizeof(float), 0);
    // One threadgroup per output pixel and channel, with a thread for each tap. The group size is
    // thus the kernel size itself, which the support check limits to 1024, for example 32 x 32.
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) op->ne[0], (int) op->ne[1], args.OC, args.KW, args.KH, 1);
    return 1;
}

static int encode_col2im_1d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * col = op->src[0];
    const vorn_col2im_1d_params prm = vorn_op_params_get<vorn_col2im_1d_params>(op);

    vorn_metal_kargs_col2im_1d args = {};
    // Each input column holds the K samples of all output channels, and there are T_in columns.
    // The result has T_out samples for each channel.
    args.T_in = (int32_t) col->ne[1];
    args.T_out = (int32_t) op->ne[0];
    args.OC = prm.oc;
    // The column height is the kernel size times the channel count, so dividing recovers the
    // kernel size: a height of 640 with 2 channels means K = 320.
    args.K = (int32_t) (col->ne[0] / prm.oc);
    args.K_OC = (int32_t) col->ne[0];
    args.s0 = prm.s0;
    args.p0 = prm.p0;

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_col2im_1d(ctx->lib, op);
    vorn_metal_encoder_bind(ctx->enc, p, args, {col, op});
    // Output samples of all channels are numbered in one run and split into groups of 256. Two
    // channels of 1000 samples are 2000 threads' worth of work, so 8 groups. The product is
    // widened first to avoid 32-bit overflow.
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) vorn_metal_ceil_div((int64_t) args.OC * args.T_out, 256), 1, 1, 256, 1, 1);
    return 1;
}

static int encode_upscale(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_tensor * s = op->src[0];
    const int32_t mode_word = vorn_op_params_get<vorn_upscale_params>(op).mode;

    vorn_metal_kargs_upscale args = {};
    args.src0 = vorn_metal_shape64_of(s);
    args.dst = vorn_metal_shape64_of(op);
    // Factors are output size over input size, so enlarging 4 to 8 gives 2.0. The support check
    // refuses an empty source, which keeps these divisors from being zero.
    args.sf0 = (float) op->ne[0] / (float) s->ne[0];
    args.sf1 = (float) op->ne[1] / (float) s->ne[1];
    args.sf2 = (float) op->ne[2] / (float) s->ne[2];
    args.sf3 = (float) op->ne[3] / (float) s->ne[3];
    // Half a pixel by default, so that positions are taken at pixel centres.
    args.poffs = 0.5f;
    // Aligned corners map the first and last output pixels onto the first and last input pixels.
    // For 4 to 8 the factor becomes 7 / 3, and output 7 lands on input 3. A side of length 1 keeps
    // the plain ratio, since the other formula would divide by zero or give a factor of zero. Only
    // width and height are affected.
    if (mode_word & VORN_SCALE_FLAG_ALIGN_CORNERS) {
        args.poffs = 0.0f;
        if (op->ne[0] > 1 && s->ne[0] > 1) args.sf0 = (float) (op->ne[0] - 1) / (float) (s->ne[0] - 1);
        if (op->ne[1] > 1 && s->ne[1] > 1) args.sf1 = (float) (op->ne[1] - 1) / (float) (s->ne[1] - 1);
    }

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_upscale(ctx->lib, op);
    // No more threads than the output row has pixels; each threadgroup of the dispatch below is
    // one output row of one plane.
    const int nth = (int) std::min<int64_t>(op->ne[0], vorn_metal_threads_max(p));
    vorn_metal_encoder_bind(ctx->enc, p, args, {s, op});
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) op->ne[1], (int) op->ne[2], (int) op->ne[3], nth, 1, 1);
    return 1;
}

static int encode_pool_1d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_pool_1d_params prm = vorn_op_params_get<vorn_pool_1d_params>(op);

    vorn_metal_kargs_pool_1d args = {};
    args.k0 = prm.k0;
    args.s0 = prm.s0;
    args.p0 = prm.p0;
    args.IW = op->src[0]->ne[0];
    args.OW = op->ne[0];
    // Counts the elements of the whole result, so channels and batches need no grid axes of their
    // own.
    args.np = vorn_nelements(op);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_pool_1d(ctx->lib, op, prm.op);
    // A result smaller than the pipeline's limit uses one thread per element, so 10 elements run
    // as one group of 10. The lower bound of 1 keeps the rounding division valid when the result
    // is empty.
    const int nth = (int) std::max<int64_t>(1, std::min<int64_t>(vorn_metal_threads_max(p), args.np));
    vorn_metal_encoder_bind(ctx->enc, p, args, {op->src[0], op});
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) vorn_metal_ceil_div(args.np, nth), 1, 1, nth, 1, 1);
    return 1;
}

static int encode_pool_2d(vorn_metal_op_t ctx, int idx) {
    const vorn_tensor * op = ctx->node(idx);
    const vorn_pool_2d_params prm = vorn_op_params_get<vorn_pool_2d_params>(op);

    vorn_metal_kargs_pool_2d args = {};
    // Window, stride and padding each have one value per axis, unlike the 1-D record. The rest of
    // the encoder follows the 1-D one.
    args.k0 = prm.k0; args.k1 = prm.k1;
    args.s0 = prm.s0; args.s1 = prm.s1;
    args.p0 = prm.p0; args.p1 = prm.p1;
    args.IH = op->src[0]->ne[1];
    args.IW = op->src[0]->ne[0];
    args.OH = op->ne[1];
    args.OW = op->ne[0];
    args.np = vorn_nelements(op);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_pool_2d(ctx->lib, op, prm.op);
    // With 1000 result elements and a limit of 256 this gives 256 threads, and the dispatch rounds
    // up to 4 groups. The last of them has 24 threads without an element.
    const int nth = (int) std::max<int64_t>(1, std::min<int64_t>(vorn_metal_threads_max(p), args.np));
    vorn_metal_encoder_bind(ctx->enc, p, args, {op->src[0], op});
    vorn_metal_encoder_dispatch_threadgroups(ctx->enc, (int) vorn_metal_ceil_div(args.np, nth), 1, 1, nth, 1, 1);
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

// the output's strides are honoured; the kernel is read packed
bool conv_2d_supported(vorn_metal_device_t, const vorn_tensor * op) {
    // Refusing a node here is the only graceful exit: the getter called during encoding checks
    // types and packing again, but aborts.
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return vorn_is_contiguous(s0) && vorn_metal_is_float(s0->type) && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 &&
           vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s0) && vorn_metal_fits_i32(s1);
}

// Weights must have ne[2] = 1, a single plane for each channel, because the record takes its
// channel counts from the input. Weights and input may both have gaps, as their strides are passed
// to the kernel.
bool conv_2d_dw_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return vorn_metal_is_float(s0->type) && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && s0->ne[2] == 1 &&
           vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

// Stricter than the 2-D check in that the input must be packed too.
bool conv_3d_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && vorn_metal_is_float(s0->type) && s1->type == VORN_TYPE_F32 &&
           op->type == VORN_TYPE_F32 && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

// instances: an F32 or F16 kernel over an F32 signal, both packed
bool conv_transpose_1d_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && vorn_metal_is_float(s0->type) && s1->type == VORN_TYPE_F32 &&
           op->type == VORN_TYPE_F32 && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s0) && vorn_metal_fits_i32(s1);
}

// one image (the argument record has no batch), one thread per tap
bool conv_transpose_2d_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // Types, packing and integer ranges are the same as in the 1-D case, so that check is reused.
    // The tap limit is needed because the encoder makes the threadgroup exactly as large as the
    // kernel.
    return conv_transpose_1d_supported(dev, op) && op->src[1]->ne[3] == 1 && s0->ne[0] * s0->ne[1] <= 1024;
}

bool col2im_1d_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // The result must have the input's type, since the kernel is named after the input alone, and
    // both must be packed because the record has no strides.
    return (s0->type == VORN_TYPE_F32 || s0->type == VORN_TYPE_F16 || s0->type == VORN_TYPE_BF16) && op->type == s0->type &&
           vorn_is_contiguous(s0) && vorn_is_contiguous(op) && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s0);
}

// planes are read packed; kinds other than max and average, and empty
// windows, are the CPU's
bool pool_supported(const vorn_tensor * op, int32_t kind, bool windows) {
    const vorn_tensor * s0 = op->src[0];
    // The callers judge the window sizes and pass the outcome in, because the two parameter
    // records differ. The test on pool_kind keeps the fatal branch of pool_pipeline out of reach
    // for nodes that pass.
    return vorn_is_contiguous(s0) && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous(op) &&
           pool_kind(kind) != nullptr && windows;
}

bool pool_1d_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_pool_1d_params p = vorn_op_params_get<vorn_pool_1d_params>(op);
    return pool_supported(op, p.op, p.k0 >= 1);
}

bool pool_2d_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_pool_2d_params p = vorn_op_params_get<vorn_pool_2d_params>(op);
    // Both window sides must be at least 1; a window of 3 x 0 is refused although one side is
    // valid.
    return pool_supported(op, p.op, p.k0 >= 1 && p.k1 >= 1);
}

bool upscale_supported(vorn_metal_device_t, const vorn_tensor * op) {
    // Flags are masked off before the comparison, or a valid mode with antialiasing or aligned
    // corners would look out of range. An empty source is refused because the encoder divides by
    // its sizes.
    const int32_t mode = vorn_op_params_get<vorn_upscale_params>(op).mode & 0xFF;
    return op->src[0]->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && mode < VORN_SCALE_MODE_COUNT &&
           !vorn_is_empty(op->src[0]);
}

} // namespace

// These records set no alloc_size, unlike the one for attention: the encoders here write only to
// the result and need no scratch behind it.
VORN_METAL_OP(conv_2d)           = {.supports = conv_2d_supported, .encode = encode_conv_2d};
VORN_METAL_OP(conv_2d_dw)        = {.supports = conv_2d_dw_supported, .encode = encode_conv_2d_dw};
VORN_METAL_OP(conv_3d)           = {.supports = conv_3d_supported, .encode = encode_conv_3d};
VORN_METAL_OP(conv_transpose_1d) = {.supports = conv_transpose_1d_supported, .encode = encode_conv_transpose_1d};
VORN_METAL_OP(conv_transpose_2d) = {.supports = conv_transpose_2d_supported, .encode = encode_conv_transpose_2d};
VORN_METAL_OP(col2im_1d)         = {.supports = col2im_1d_supported, .encode = encode_col2im_1d};
VORN_METAL_OP(pool_1d)           = {.supports = pool_1d_supported, .encode = encode_pool_1d};
VORN_METAL_OP(pool_2d)           = {.supports = pool_2d_supported, .encode = encode_pool_2d};
VORN_METAL_OP(upscale)           = {.supports = upscale_supported, .encode = encode_upscale};
