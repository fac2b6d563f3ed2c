// Element-wise ADD/SUB/MUL/DIV: every supported type triple against a double
// reference, broadcasting, views, thread splits and refusals.

#include "cpu-test.h"
#include "vorn-cpu/kernels.h"

using namespace cpu_test;

namespace {

// Calls the element-wise kernels directly, with no graph planner or thread pool, and checks what
// they write. Each test builds source tensors, wires them into a node with its operator and
// destination type, and passes that node to `run_kernel`, which plays the threads one after
// another. The main test walks operators, type triples and shapes from the tables below and
// compares bits with a reference worked out in double. The others cover in-place results,
// infinities and NaN, empty rows, surplus threads and refused inputs.
typedef void (*kernel_t)(const vorn_compute_params *, vorn_tensor *);

struct op_case {
    const char * name;
    vorn_op op;
    kernel_t kernel;
    // Takes doubles because float and half operands widen to them exactly. Double is wide enough
    // that rounding its result of one such operation to float gives the same bits as doing the
    // operation in float.
    double (*ref)(double, double);
};

const op_case ops[] = {
    {"add", VORN_OP_ADD, vorn_compute_forward_add_non_quantized, [](double a, double b) { return a + b; }},
    {"sub", VORN_OP_SUB, vorn_compute_forward_sub, [](double a, double b) { return a - b; }},
    {"mul", VORN_OP_MUL, vorn_compute_forward_mul, [](double a, double b) { return a * b; }},
    {"div", VORN_OP_DIV, vorn_compute_forward_div, [](double a, double b) { return a / b; }},
};

// Types of src0, src1 and the destination. The order matters: F16 with an F32 src1 is listed here,
// while F32 with an F16 src1 is expected to be refused in the death test.
struct triple { vorn_type t0, t1, td; };
const triple triples[] = {
    {VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F32},
    {VORN_TYPE_F16, VORN_TYPE_F16, VORN_TYPE_F16},
    {VORN_TYPE_F16, VORN_TYPE_F32, VORN_TYPE_F16},
    {VORN_TYPE_F16, VORN_TYPE_F32, VORN_TYPE_F32},
    {VORN_TYPE_BF16, VORN_TYPE_BF16, VORN_TYPE_BF16},
    {VORN_TYPE_BF16, VORN_TYPE_F32, VORN_TYPE_BF16},
    {VORN_TYPE_BF16, VORN_TYPE_F32, VORN_TYPE_F32},
};

// `a` gives the extents of src0 and of the result, `b` those of src1 as the kernel sees them,
// after any transposing. Each extent of `b` must divide the one of `a`, as 3 divides 6 in 7x6x5x4
// against 7x3x5x2.
struct shape_case {
    int64_t a[4];
    int64_t b[4];
    bool transposed_b; // b is a transposed view (non-contiguous rows)
};
const shape_case shapes[] = {
    {{5, 4, 3, 2}, {5, 4, 3, 2}, false},
    {{5, 4, 3, 2}, {5, 1, 1, 1}, false},  // one row for all
    {{5, 4, 3, 2}, {1, 1, 1, 1}, false},  // one scalar for all
    {{8, 3, 2, 1}, {4, 3, 1, 1}, false},  // row applied twice along dimension 0
    {{6, 3, 2, 1}, {1, 3, 2, 1}, false},  // one value a row: a bias over a channel's positions
    {{6, 3, 2, 1}, {2, 3, 1, 1}, false},  // two values a row, each taken three times
    {{7, 6, 5, 4}, {7, 3, 5, 2}, false},  // extents 2 and 3 repeat
    {{33, 2, 1, 1}, {33, 1, 1, 1}, false},  // odd length past the vector width
    {{6, 4, 1, 1}, {6, 4, 1, 1}, true},
    {{12, 4, 2, 1}, {3, 2, 1, 1}, true},
};

// Rounds a single-precision result to the destination type and back.
double to_type(float v, vorn_type t) {
    switch (t) {
        case VORN_TYPE_F16:  return vorn_fp16_to_fp32(vorn_fp32_to_fp16(v));
        case VORN_TYPE_BF16: return vorn_bf16_to_fp32(vorn_fp32_to_bf16(v));
        default:             return v;
    }
}

vorn_tensor * make_b(vorn_context * ctx, vorn_type type, const shape_case & s) {
    if (!s.transposed_b) {
        return tensor(ctx, type, s.b[0], s.b[1], s.b[2], s.b[3]);
    }
    // A transposed view: swap the first two extents and strides of a packed tensor.
    vorn_tensor * base = tensor(ctx, type, s.b[1], s.b[0], s.b[2], s.b[3]);
    vorn_tensor * v = vorn_view_tensor(ctx, base);
    // Only the view's header changes; the base keeps its own layout. For an F32 `b` of 6x4 the
    // base is 4x6 with strides 4 and 16, so the view ends up 6x4 with strides 16 and 4: neighbours
    // in a row lie 16 bytes apart.
    std::swap(v->ne[0], v->ne[1]);
    std::swap(v->nb[0], v->nb[1]);
    return v;
}

// Runs a kernel on nth threads, one thread after the other (no barrier inside).
void run_kernel(kernel_t k, vorn_tensor * dst, int nth) {
    for (int ith = 0; ith < nth; ith++) {
        vorn_compute_params p = {ith, nth, 0, nullptr, nullptr, false, VORN_PASS_WHOLE};
        k(&p, dst);
    }
}

} // namespace

TEST(BinaryOps, EveryTripleShapeAndOperatorMatchesDoubleReference) {
    // Tensors of all 4 x 7 x 10 = 280 cases stay in this one context until the test ends, hence
    // the large size.
    context_ptr ctx = make_context(64 * 1024 * 1024);
    int seed = 0;
    for (const op_case & op : ops) {
        for (const triple & tr : triples) {
            for (const shape_case & s : shapes) {
                SCOPED_TRACE(std::string(op.name) + " " + vorn_type_name(tr.t0) + "," + vorn_type_name(tr.t1) + "->" +
                             vorn_type_name(tr.td) + " shape " + std::to_string(&s - shapes));
                vorn_tensor * a = tensor(ctx.get(), tr.t0, s.a[0], s.a[1], s.a[2], s.a[3]);
                vorn_tensor * b = make_b(ctx.get(), tr.t1, s);
                fill(a, ++seed, 4.0f);
                fill(b, ++seed, 4.0f);
                vorn_tensor * d = node(ctx.get(), op.op, tr.td, a, a, b);
                for (int nth : {1, 3, 8}) {
                    // Refilled for each thread count, so that a row one split misses can't pass on
                    // the previous split's result. All bits set reads as NaN in F32, F16 and BF16.
                    memset(d->data, 0xff, vorn_nbytes(d));
                    run_kernel(op.kernel, d, nth);
                    for (int64_t i3 = 0; i3 < s.a[3]; i3++)
                    for (int64_t i2 = 0; i2 < s.a[2]; i2++)
                    for (int64_t i1 = 0; i1 < s.a[1]; i1++)
                    for (int64_t i0 = 0; i0 < s.a[0]; i0++) {
                        const double x = get(a, i0, i1, i2, i3);
                        // The remainder repeats `b` over `a`: with 4 values against 8, i0 = 5
                        // reads value 1.
                        const double y = get(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
                        // The cast to float comes first, so a half destination is rounded from the
                        // single-precision result, not straight from the double.
                        const double want = to_type((float) op.ref(x, y), tr.td);
                        const double got = get(d, i0, i1, i2, i3);
                        // Comparing bits tells -0 from +0 and lets equal NaNs match, which
                        // comparing floats would not.
                        ASSERT_EQ(bits((float) got), bits((float) want)) << i0 << "," << i1 << "," << i2 << "," << i3 << " nth " << nth;
                    }
                }
            }
        }
    }
}

TEST(BinaryOps, InPlaceEqualsSeparateAndSrc0StaysLeft) {
    context_ptr ctx = make_context();
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 19, 3);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, 19, 1);
    fill(a, 7, 3.0f);
    fill(b, 8, 3.0f);
    vorn_tensor * sep = node(ctx.get(), VORN_OP_DIV, VORN_TYPE_F32, a, a, b);
    run_kernel(vorn_compute_forward_div, sep, 2);
    for (int64_t i = 0; i < 19; i++) {
        // Row 2 of `a` meets the only row of `b`. Division shows swapped operands, which a sum or
        // product would hide.
        EXPECT_EQ((float) get(sep, i, 2), (float) get(a, i, 2) / (float) get(b, i));
    }
    // The view shares `a`'s memory, so this run overwrites src0 while reading it. It has to come
    // after `sep` is computed, and afterwards `a` holds the quotients.
    vorn_tensor * inplace = vorn_view_tensor(ctx.get(), a);
    inplace->op = VORN_OP_DIV;
    inplace->src[0] = a;
    inplace->src[1] = b;
    run_kernel(vorn_compute_forward_div, inplace, 3);
    EXPECT_EQ(0, memcmp(a->data, sep->data, vorn_nbytes(a)));
}

TEST(BinaryOps, SpecialValuesRoundOnce) {
    context_ptr ctx = make_context();
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F16, 4);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, 4);
    // 65504 is the largest finite half: divided by itself it gives 1 (0x3C00), added to itself
    // 131008, which no half can hold.
    const float av[4] = {1.0f, -1.0f, 0.0f, 65504.0f};
    const float bv[4] = {0.0f, 0.0f, 0.0f, 65504.0f};
    for (int i = 0; i < 4; i++) {
        vorn_set_f32_1d(a, i, av[i]);
        vorn_set_f32_1d(b, i, bv[i]);
    }
    vorn_tensor * d = node(ctx.get(), VORN_OP_DIV, VORN_TYPE_F16, a, a, b);
    run_kernel(vorn_compute_forward_div, d, 1);
    const vorn_fp16_t * h = (const vorn_fp16_t *) d->data;
    EXPECT_EQ(h[0], 0x7C00);  // 1/0 = +inf
    EXPECT_EQ(h[1], 0xFC00);  // -1/0 = -inf
    // The sign bit is masked off because the sign of the NaN from 0/0 differs between processors.
    EXPECT_EQ(h[2] & 0x7FFF, 0x7E00);  // 0/0: the canonical half NaN
    EXPECT_EQ(h[3], 0x3C00);

    vorn_tensor * s = node(ctx.get(), VORN_OP_ADD, VORN_TYPE_F16, a, a, b);
    run_kernel(vorn_compute_forward_add_non_quantized, s, 1);
    EXPECT_EQ(((const vorn_fp16_t *) s->data)[3], 0x7C00);  // overflow to infinity
}

TEST(BinaryOps, EmptyAndZeroLengthRowsWriteNothing) {
    context_ptr ctx = make_context();
    // ne10 = 0: no repetition count is derived by dividing by it.
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 0, 3);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, 0, 1);
    vorn_tensor * d = node(ctx.get(), VORN_OP_ADD, VORN_TYPE_F32, a, a, b);
    // Nothing is left to compare; the check is that the kernel returns.
    run_kernel(vorn_compute_forward_add_non_quantized, d, 2);

    // More threads than rows: the extra threads touch nothing.
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 3, 2);
    fill(x, 3);
    vorn_tensor * y = node(ctx.get(), VORN_OP_MUL, VORN_TYPE_F32, x, x, x);
    run_kernel(vorn_compute_forward_mul, y, 8);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(vorn_get_f32_1d(y, i), vorn_get_f32_1d(x, i) * vorn_get_f32_1d(x, i));
    }
}

TEST(BinaryOpsDeath, UnsupportedTriplesAndShapes) {
    context_ptr ctx = make_context();
    vorn_tensor * f32 = tensor(ctx.get(), VORN_TYPE_F32, 4, 2);
    vorn_tensor * f16 = tensor(ctx.get(), VORN_TYPE_F16, 4, 2);
    vorn_tensor * q = tensor(ctx.get(), VORN_TYPE_Q4_0, 32, 2);
    vorn_tensor * d1 = node(ctx.get(), VORN_OP_MUL, VORN_TYPE_F32, f32, f32, f16);
    EXPECT_DEATH(run_kernel(vorn_compute_forward_mul, d1, 1), "binary_op: unsupported types: dst: f32, src0: f32, src1: f16");
    // 32 is a multiple of 4 and the row counts agree, so the shapes would broadcast and the types
    // are the reason for the refusal.
    vorn_tensor * d2 = node(ctx.get(), VORN_OP_SUB, VORN_TYPE_Q4_0, q, q, f32);
    EXPECT_DEATH(run_kernel(vorn_compute_forward_sub, d2, 1), "binary_op: unsupported types: dst: q4_0, src0: q4_0, src1: f32");
    vorn_tensor * odd = tensor(ctx.get(), VORN_TYPE_F32, 3, 2);
    // Here the types are supported, but a row of 3 can't repeat into one of 4.
    vorn_tensor * d3 = node(ctx.get(), VORN_OP_ADD, VORN_TYPE_F32, f32, f32, odd);
    EXPECT_DEATH(run_kernel(vorn_compute_forward_add_non_quantized, d3, 1),
                 "vorn_can_repeat\\(src1, src0\\) && vorn_are_same_shape\\(src0, dst\\)");
}
