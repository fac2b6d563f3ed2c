// Encoders of the layout operators: concatenation, repetition, padding,
// reflection padding, rotation, diagonals, triangles, ranges, timestep
// embeddings and im2col. Thread counts are bounded by the pipeline's
// maximum; the kernels stride over their rows by the thread count.

#include "op-table.h"

#include <stdio.h>

#include <algorithm>

// The records' sizes as the kernels read them.
static_assert(sizeof(vorn_metal_kargs_cpy) == 136, "cpy record");
// Each assert stops the build when a field added, dropped or widened here changes the record's
// size. It does not notice two fields of equal size trading places, so the order still has to be
// kept by hand.
static_assert(sizeof(vorn_metal_kargs_rows) == 152, "rows record");
static_assert(sizeof(vorn_metal_kargs_concat) == 152, "concat record");
static_assert(sizeof(vorn_metal_kargs_repeat) == 96, "repeat record");
static_assert(sizeof(vorn_metal_kargs_pad) == 128, "pad record");
static_assert(sizeof(vorn_metal_kargs_pad_reflect_1d) == 136, "pad_reflect_1d record");
static_assert(sizeof(vorn_metal_kargs_roll) == 144, "roll record");
static_assert(sizeof(vorn_metal_kargs_diag) == 96, "diag record");
static_assert(sizeof(vorn_metal_kargs_tri) == 96, "tri record");
static_assert(sizeof(vorn_metal_kargs_arange) == 72, "arange record");
static_assert(sizeof(vorn_metal_kargs_timestep_embedding) == 40, "timestep_embedding record");
static_assert(sizeof(vorn_metal_kargs_im2col) == 72, "im2col record");

namespace {

// Threads for a row of n elements: at most `cap` and the pipeline's maximum, at least 1.
int row_threads(const vorn_metal_pipeline_with_params & p, int64_t n, int cap) {
    // The clamp runs in 64 bits and narrows only the result, so a long row cannot wrap to a
    // negative count. With n = 5000, cap = 1024 and a pipeline maximum of 512 the result is 512;
    // with n = 0 it is 1, since a threadgroup needs at least one thread.
    return (int) std::max<int64_t>(1, std::min<int64_t>(n, std::min(cap, vorn_metal_threads_max(p))));
}

// Works for any record with `src0` and `dst` members that hold `ne` and `nb`. It leaves the other
// fields alone, so callers zero the record first and then set what is particular to their
// operator.
template <typename A> void fill_shape(A & a, const vorn_tensor * s, const vorn_tensor * d) {
    for (int i = 0; i < 4; ++i) {
        a.src0.ne[i] = s->ne[i];
        a.src0.nb[i] = s->nb[i];
        a.dst.ne[i] = d->ne[i];
        a.dst.nb[i] = d->nb[i];
    }
}

// Binds record, source and destination and dispatches one threadgroup per
// destination row of `nth` threads.
template <typename A>
void dispatch_rows(vorn_metal_op_t op, const vorn_metal_pipeline_with_params & p, const A & args, const vorn_tensor * src,
                   const vorn_tensor * dst, int gx, int nth) {
    // The source is listed before the destination. Operators with two sources or none do not fit
    // this order and do their own bind and dispatch.
    vorn_metal_encoder_bind(op->enc, p, args, {src, dst});
    vorn_metal_encoder_dispatch_threadgroups(op->enc, gx, (int) dst->ne[2], (int) dst->ne[3], nth, 1, 1);
}

} // namespace

// Packs several short rows into one threadgroup, because one group per row would leave most
// threads idle when rows are short. The record's `src0` and `dst` come from fill_shape, and the
// second source is added separately.
static int encode_concat(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    vorn_metal_kargs_concat args = {};
    fill_shape(args, s0, node);
    args.src1 = vorn_metal_shape32_of(s1);
    args.dim = vorn_op_params_get<vorn_dim_params>(node).dim;
    VORN_ASSERT(args.dim >= 0 && args.dim < 4);

    char name[64];
    snprintf(name, sizeof name, "kernel_concat_%s", vorn_type_name(node->type));
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, name);
    const int maxt = std::min(256, vorn_metal_threads_max(p));
    int nth = (int) std::max<int64_t>(1, std::min<int64_t>(node->ne[0], maxt));
    int nrptg = 1;
    // Rows shorter than the thread limit share a group. With maxt = 256 and rows of 100 elements,
    // nth is 100 and the rounded-up quotient is 3; 300 threads would exceed the limit, so nrptg
    // falls to 256 / 100 = 2. Rows of 64 elements give exactly 4 and need no correction. The row
    // count ne[1] is an upper bound too.
    if (node->ne[0] < maxt) {
        nrptg = (int) std::min<int64_t>(vorn_metal_ceil_div(maxt, node->ne[0]), node->ne[1]);
        if (nth * nrptg > maxt) nrptg = std::max(1, maxt / nth);
    }
    vorn_metal_encoder_bind(op->enc, p, args, {s0, s1, node});
    // The first grid dimension counts bundles of nrptg rows, rounded up: 5 rows at 2 per group
    // make 3 groups, and the last of them reaches one row past the end.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) vorn_metal_ceil_div(node->ne[1], nrptg), (int) node->ne[2], (int) node->ne[3], nth,
                                             nrptg, 1);
    return 1;
}

static int encode_repeat(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_repeat args = {};
    fill_shape(args, node->src[0], node);
    char name[64];
    snprintf(name, sizeof name, "kernel_repeat_%s", vorn_type_name(node->type));
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, name);
    // The cap of 1 << 30 is there only to fill the parameter; in practice the row length and the
    // pipeline's maximum decide the thread count.
    dispatch_rows(op, p, args, node->src[0], node, (int) node->ne[1], row_threads(p, node->ne[0], 1 << 30));
    return 1;
}

static int encode_pad(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_pad args = {};
    // The record gets only the two shapes and no padding amounts. That is enough because
    // pad_supported accepts nothing but padding at the end, which is the difference between the
    // destination's and the source's extents.
    fill_shape(args, node->src[0], node);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_pad_f32");
    // Each destination row is split into pieces of 1024 elements, and each piece gets its own
    // threadgroup. A row of 3000 elements makes 3 pieces, so 10 such rows give a first grid
    // dimension of 30.
    dispatch_rows(op, p, args, node->src[0], node, (int) (node->ne[1] * vorn_metal_ceil_div(node->ne[0], 1024)), row_threads(p, node->ne[0], 64));
    return 1;
}

static int encode_pad_reflect_1d(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_pad_reflect_1d args = {};
    fill_shape(args, node->src[0], node);
    const vorn_pad_reflect_1d_params prm = vorn_op_params_get<vorn_pad_reflect_1d_params>(node);
    // Both amounts must be smaller than the source row, which pad_reflect_1d_supported checks;
    // nothing here repeats that test.
    args.p0 = prm.p0;
    args.p1 = prm.p1;
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_pad_reflect_1d_f32");
    dispatch_rows(op, p, args, node->src[0], node, (int) node->ne[1], row_threads(p, node->ne[0], 1024));
    return 1;
}

static int encode_roll(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_roll args = {};
    fill_shape(args, node->src[0], node);
    const vorn_roll_params prm = vorn_op_params_get<vorn_roll_params>(node);
    // The shifts are copied as they are, one for each dimension, with no reduction to the
    // dimension's extent at this point.
    args.s0 = prm.shift[0]; args.s1 = prm.shift[1]; args.s2 = prm.shift[2]; args.s3 = prm.shift[3];
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_roll_f32");
    dispatch_rows(op, p, args, node->src[0], node, (int) node->ne[1], row_threads(p, node->ne[0], 1024));
    return 1;
}

static int encode_diag(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_diag args = {};
    fill_shape(args, node->src[0], node);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_diag_f32");
    // Passing 32 as both length and cap asks for 32 threads whatever the row length; only a
    // smaller pipeline maximum lowers it.
    dispatch_rows(op, p, args, node->src[0], node, (int) node->ne[1], row_threads(p, 32, 32));
    return 1;
}

static int encode_tri(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    // The source's elements must lie next to each other within a row. tri_supported makes the same
    // test, as it does for the range of `type` below, so the two have to change together.
    VORN_ASSERT(s0->nb[0] == vorn_type_size(s0->type));
    vorn_metal_kargs_tri args = {};
    fill_shape(args, s0, node);
    const int type = vorn_op_params_get<vorn_tri_params>(node).type;
    VORN_ASSERT(type >= 0 && type <= 3);
    char name[64];
    // The triangle variant is part of the kernel's name, not a field of the record: type 2 selects
    // a kernel whose name ends in `_2`. A further variant needs its own kernel as well as a wider
    // range check in both places.
    snprintf(name, sizeof name, "kernel_tri_%s_%d", vorn_type_name(s0->type), type);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, name);
    // Doubles from 32 until the row is covered or the next step would pass the pipeline's maximum.
    // A row of 100 elements gets 32, 64, then 128 threads if 128 are allowed; with a maximum of
    // 100 it stops at 64. The clamp after the loop matters only when the maximum is below 32.
    // Short rows still start with 32 threads.
    int nth = 32;
    while (nth < s0->ne[0] && 2 * nth <= vorn_metal_threads_max(p)) nth *= 2;
    nth = std::max(1, std::min(nth, vorn_metal_threads_max(p)));
    dispatch_rows(op, p, args, s0, node, (int) node->ne[1], nth);
    return 1;
}

static int encode_arange(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_arange_params prm = vorn_op_params_get<vorn_arange_params>(node);
    vorn_metal_kargs_arange args = {};
    // There is no source tensor, so the number of elements comes from the destination's shape
    // alone; only the start and step are taken from the parameters.
    args.dst = vorn_metal_shape64_of(node);
    args.start = prm.start;
    args.step = prm.step;
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_arange_f32");
    vorn_metal_encoder_bind(op->enc, p, args, {node});
    // A single threadgroup produces the whole range, so a range longer than the thread count
    // depends on each thread striding over several elements.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, 1, 1, 1, row_threads(p, node->ne[0], 1024), 1, 1);
    return 1;
}

static int encode_timestep_embedding(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_timestep_embedding_params prm = vorn_op_params_get<vorn_timestep_embedding_params>(node);
    vorn_metal_kargs_timestep_embedding args = {};
    args.dst = vorn_metal_strides_of(node);
    args.dim = prm.dim;
    args.max_period = prm.max_period;
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, "kernel_timestep_embedding_f32");
    // Asks for one thread per pair of output values, up to 1024: dim = 320 gives 160, dim = 1
    // still gives 1, and dim = 2048 or more gives 1024. The dispatch then lowers this to the
    // pipeline's maximum.
    const int want = prm.dim >= 2048 ? 1024 : std::max(1, prm.dim / 2);
    vorn_metal_encoder_bind(op->enc, p, args, {node->src[0], node});
    // One threadgroup per timestep, that is, per element of the source's first dimension.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) node->src[0]->ne[0], 1, 1, std::min(want, vorn_metal_threads_max(p)), 1, 1);
    return 1;
}

// Spreads image patches into rows. The convolution kernel `k` supplies only its extents and is not
// bound; the shader receives just the image and the destination.
static int encode_im2col(vorn_metal_op_t op, int idx) {
    const vorn_tensor * node = op->node(idx);
    const vorn_tensor * k = node->src[0];
    const vorn_tensor * x = node->src[1];
    VORN_ASSERT(vorn_is_contiguous(x));
    VORN_ASSERT(x->type == VORN_TYPE_F32);
    VORN_ASSERT(node->type == VORN_TYPE_F16 || node->type == VORN_TYPE_F32);
    const vorn_im2col_params prm = vorn_op_params_get<vorn_im2col_params>(node);
    // In the 1D case channels and batch sit one dimension lower in the image, at ne[1] and ne[2],
    // and every height becomes 1, so the same record and dispatch serve both cases.
    const bool is_2d = prm.is_2d == 1;
    const int32_t KH = is_2d ? (int32_t) k->ne[1] : 1;
    const int32_t KW = (int32_t) k->ne[0];
    const int32_t IC = (int32_t) (is_2d ? x->ne[2] : x->ne[1]);
    const int32_t N = (int32_t) (is_2d ? x->ne[3] : x->ne[2]);
    const int32_t OH = is_2d ? (int32_t) node->ne[2] : 1;
    const int32_t OW = (int32_t) node->ne[1];

    vorn_metal_kargs_im2col args = {};
    // Byte strides are divided by 4 to become strides in floats, which is why the image must be
    // F32. ofs0 steps from one batch entry to the next, ofs1 from one channel to the next.
    args.ofs0 = (is_2d ? x->nb[3] : x->nb[2]) / 4;
    args.ofs1 = (is_2d ? x->nb[2] : x->nb[1]) / 4;
    args.IW = (int32_t) x->ne[0];
    args.IH = is_2d ? (int32_t) x->ne[1] : 1;
    args.CHW = IC * KH * KW;
    vorn_metal_geometry_set(args.g, prm.g);
    args.N = N;
    args.KH = KH;
    args.KW = KW;
    args.KHW = KH * KW;

    // The plain form needs every tap of the kernel in one threadgroup; the
    // extended form is chosen, kernel and geometry together, whenever the
    // taps exceed 1024 or the plain pipeline's maximum.
    char name[64];
    snprintf(name, sizeof name, "kernel_im2col_%s", vorn_type_name(node->type));
    vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(op->lib, name);
    // A 3 by 3 kernel has 9 taps and keeps the plain form if the pipeline allows 9 threads; a 33
    // by 33 kernel has 1089 taps and takes the extended one.
    const bool ext = args.KHW > 1024 || args.KHW > vorn_metal_threads_max(p);
    if (ext) {
        snprintf(name, sizeof name, "kernel_im2col_ext_%s", vorn_type_name(node->type));
        p = vorn_metal_library_kernel(op->lib, name);
    }
    // Read after the choice, since the extended pipeline has a maximum of its own.
    const int maxt = vorn_metal_threads_max(p);
    vorn_metal_encoder_bind(op->enc, p, args, {x, node});
    if (!ext) {
        // The division gives at least 1 because the plain form was kept only for KHW <= maxt. With
        // 9 taps and a maximum of 1024, up to 113 batch entries share a threadgroup, or N if that
        // is smaller.
        const int nb = std::max(1, std::min(maxt / args.KHW, N));
        vorn_metal_encoder_dispatch_threadgroups(op->enc, IC, OH, OW, nb, KH, KW);
    } else {
        const int v = std::max(1, std::min(maxt, N));
        // Here a threadgroup's threads run over batch entries only, and the taps move into the
        // grid. With 3 channels, 1089 taps, N = 600 and maxt = 512, v is 512, the batch needs 2
        // rounds, and the first dimension is 3267 * 2 = 6534.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) (args.CHW * vorn_metal_ceil_div(N, v)), OH, OW, v, 1, 1);
    }
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

// The encoder builds the kernel's name from the result type, so this list must hold only types
// that have a concat kernel. Sources are not converted, hence the demand for equal types.
bool concat_supported(vorn_metal_device_t, const vorn_tensor * op) {
    switch (op->type) {
        case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I8:
        case VORN_TYPE_I16: case VORN_TYPE_I32: case VORN_TYPE_I64: break;
        default: return false;
    }
    return op->src[0]->type == op->type && op->src[1]->type == op->type && vorn_metal_fits_i32(op);
}

// The list is narrower than concat's: I8 and I64 are refused here.
bool repeat_supported(vorn_metal_device_t, const vorn_tensor * op) {
    switch (op->type) {
        case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_I32: case VORN_TYPE_I16: break;
        default: return false;
    }
    return op->src[0]->type == op->type && vorn_metal_fits_i32(op);
}

bool f32_supported(vorn_metal_device_t, const vorn_tensor * op) {
    return op->src[0]->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_metal_fits_i32(op);
}

// right padding only, and no wrap-around
bool pad_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // Left padding and wrap-around have to be refused here, because the encoder passes on neither
    // and would otherwise encode a plain right pad.
    const vorn_pad_params p = vorn_op_params_get<vorn_pad_params>(op);
    return p.lp0 == 0 && p.lp1 == 0 && p.lp2 == 0 && p.lp3 == 0 && p.circular == 0 && f32_supported(dev, op);
}

bool pad_reflect_1d_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_pad_reflect_1d_params p = vorn_op_params_get<vorn_pad_reflect_1d_params>(op);
    // Reflection does not repeat the edge element, so a row of 4 elements can supply at most 3 on
    // either side; an amount equal to the row length would need an element that does not exist.
    return f32_supported(dev, op) && p.p0 < op->src[0]->ne[0] && p.p1 < op->src[0]->ne[0];
}

bool tri_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const int32_t type = vorn_op_params_get<vorn_tri_params>(op).type;
    return (vorn_metal_is_float(s0->type) || s0->type == VORN_TYPE_BF16) && op->type == s0->type &&
           s0->nb[0] == vorn_type_size(s0->type) && type >= 0 && type <= 3 && vorn_metal_fits_i32(op);
}

bool arange_supported(vorn_metal_device_t, const vorn_tensor * op) {
    return op->type == VORN_TYPE_F32 && vorn_metal_fits_i32(op);
}

// The type, contiguity and stride tests matter because the record carries only the destination's
// strides and nothing about the source's layout.
bool timestep_embedding_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    return s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous(s0) && op->nb[0] == sizeof(float) &&
           vorn_metal_fits_i32(op);
}

// Tests the image, src[1], and the result, but not src[0], which the encoder consults only for its
// extents. The image's type and contiguity are asserted again in encode_im2col.
bool im2col_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s1 = op->src[1];
    return s1->type == VORN_TYPE_F32 && vorn_is_contiguous(s1) && vorn_metal_is_float(op->type) && vorn_is_contiguous(op) &&
           vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

} // namespace

VORN_METAL_OP(concat)             = {.supports = concat_supported, .encode = encode_concat};
VORN_METAL_OP(repeat)             = {.supports = repeat_supported, .encode = encode_repeat, .movable = true};
VORN_METAL_OP(pad)                = {.supports = pad_supported, .encode = encode_pad};
VORN_METAL_OP(pad_reflect_1d)     = {.supports = pad_reflect_1d_supported, .encode = encode_pad_reflect_1d};
// Roll and diag need nothing beyond F32 on both sides and extents that fit, so they use the shared
// test directly.
VORN_METAL_OP(roll)               = {.supports = f32_supported, .encode = encode_roll};
VORN_METAL_OP(diag)               = {.supports = f32_supported, .encode = encode_diag, .movable = true};
VORN_METAL_OP(tri)                = {.supports = tri_supported, .encode = encode_tri, .movable = true};
VORN_METAL_OP(arange)             = {.supports = arange_supported, .encode = encode_arange};
VORN_METAL_OP(timestep_embedding) = {.supports = timestep_embedding_supported, .encode = encode_timestep_embedding};
VORN_METAL_OP(im2col)             = {.supports = im2col_supported, .encode = encode_im2col};
