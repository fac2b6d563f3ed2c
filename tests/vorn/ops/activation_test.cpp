/*
 * Checks the nodes that the activation and gated linear unit constructors build: op, type, shape,
 * sources and parameter words, with no graph computed. Two tables drive the loops over
 * constructors that share a form, and those with parameters of their own are called one by one.
 * Many results are also checked for being a new tensor or a view of the source. The rules on
 * layout, type and code are tested by the assertion text a call dies with.
 */
#include "ops-test.h"

#include <cmath>

using namespace ops_test;

namespace {

using unary_fn = vorn_tensor * (*)(vorn_context *, vorn_tensor *);

// fn_inplace is null where no in-place form is listed, and the loop then skips that part. code is
// written as a plain number, not taken from the enum, so a renumbered enum fails the test.
struct unary_case { const char * name; unary_fn fn, fn_inplace; int code; };
// Code 17 is absent because xielu stores it together with four more words;
// ParameterisedActivations covers it.
const unary_case unary_cases[] = {
    {"abs", vorn_abs, vorn_abs_inplace, 0},
    {"sgn", vorn_sgn, vorn_sgn_inplace, 1},
    {"neg", vorn_neg, vorn_neg_inplace, 2},
    {"step", vorn_step, vorn_step_inplace, 3},
    {"tanh", vorn_tanh, vorn_tanh_inplace, 4},
    {"elu", vorn_elu, vorn_elu_inplace, 5},
    {"relu", vorn_relu, vorn_relu_inplace, 6},
    {"sigmoid", vorn_sigmoid, vorn_sigmoid_inplace, 7},
    {"gelu", vorn_gelu, vorn_gelu_inplace, 8},
    {"gelu_quick", vorn_gelu_quick, vorn_gelu_quick_inplace, 9},
    {"silu", vorn_silu, vorn_silu_inplace, 10},
    {"hardswish", vorn_hardswish, nullptr, 11},
    {"hardsigmoid", vorn_hardsigmoid, nullptr, 12},
    {"exp", vorn_exp, vorn_exp_inplace, 13},
    {"expm1", vorn_expm1, vorn_expm1_inplace, 14},
    {"softplus", vorn_softplus, vorn_softplus_inplace, 15},
    {"gelu_erf", vorn_gelu_erf, vorn_gelu_erf_inplace, 16},
    {"floor", vorn_floor, vorn_floor_inplace, 18},
    {"ceil", vorn_ceil, vorn_ceil_inplace, 19},
    {"round", vorn_round, vorn_round_inplace, 20},
    {"trunc", vorn_trunc, vorn_trunc_inplace, 21},
};

using glu1_fn = vorn_tensor * (*)(vorn_context *, vorn_tensor *);
using glu2_fn = vorn_tensor * (*)(vorn_context *, vorn_tensor *, vorn_tensor *);

// plain and swapped take one tensor and halve its rows; split takes the two halves as separate
// tensors and keeps the row length.
struct glu_case { const char * name; glu1_fn plain, swapped; glu2_fn split; vorn_glu_op op; };
const glu_case glu_cases[] = {
    {"reglu", vorn_reglu, vorn_reglu_swapped, vorn_reglu_split, VORN_GLU_OP_REGLU},
    {"geglu", vorn_geglu, vorn_geglu_swapped, vorn_geglu_split, VORN_GLU_OP_GEGLU},
    {"swiglu", vorn_swiglu, vorn_swiglu_swapped, vorn_swiglu_split, VORN_GLU_OP_SWIGLU},
    {"geglu_erf", vorn_geglu_erf, vorn_geglu_erf_swapped, vorn_geglu_erf_split, VORN_GLU_OP_GEGLU_ERF},
    {"geglu_quick", vorn_geglu_quick, vorn_geglu_quick_swapped, vorn_geglu_quick_split, VORN_GLU_OP_GEGLU_QUICK},
};

} // namespace

TEST_F(Ops, NamedActivationsAreTheGenericUnaryNode) {
    // An F16 source shows that the result takes its type from the source; an F32 one would not
    // tell that from a fixed F32 result.
    vorn_tensor * a = f16({5, 4, 3, 1}, "x");
    for (const auto & c : unary_cases) {
        SCOPED_TRACE(c.name);
        vorn_tensor * r = c.fn(ctx, a);
        expect_node(r, {VORN_OP_UNARY, VORN_TYPE_F16, {5, 4, 3, 1}, {a}, {iw(c.code)}});
        expect_new(r);
        EXPECT_EQ((int) vorn_get_unary_op(r), c.code);
        EXPECT_EQ(vorn_unary(ctx, a, (vorn_unary_op) c.code)->op_params[0], c.code);
        if (c.fn_inplace) {
            vorn_tensor * ri = c.fn_inplace(ctx, a);
            expect_node(ri, {VORN_OP_UNARY, VORN_TYPE_F16, {5, 4, 3, 1}, {a}, {iw(c.code)}});
            expect_view_of(ri, a);
            EXPECT_STREQ(ri->name, "x (view)");
        }
    }
    expect_view_of(vorn_unary_inplace(ctx, a, VORN_UNARY_OP_TANH), a);
}

TEST_F(Ops, UnaryNeedsContiguousRowsAndAKnownCode) {
    vorn_tensor * m = f32({4, 3, 1, 1});
    // The transpose swaps the strides, so neighbouring elements of a row lie 16 bytes apart, not
    // 4, and the rows aren't contiguous.
    vorn_tensor * tr = vorn_transpose(ctx, m);
    EXPECT_DEATH(vorn_gelu(ctx, tr), assert_re("vorn_is_contiguous_rows(a)"));
    EXPECT_DEATH(vorn_unary_inplace(ctx, tr, VORN_UNARY_OP_RELU), assert_re("vorn_is_contiguous_rows(a)"));
    // the plain element-wise functions and these two take any layout
    EXPECT_EQ(vorn_sqr(ctx, tr)->op, VORN_OP_SQR);
    EXPECT_EQ(vorn_leaky_relu(ctx, tr, 0.1f, false)->op, VORN_OP_LEAKY_RELU);
    EXPECT_EQ(vorn_xielu(ctx, tr, 1, 1, 1, 1)->op, VORN_OP_UNARY);
    // catalogue queries index their name tables by the stored code
    EXPECT_DEATH(vorn_unary(ctx, m, VORN_UNARY_OP_COUNT), assert_re("code >= 0 && code < VORN_UNARY_OP_COUNT"));
}

TEST_F(Ops, ParameterisedActivations) {
    vorn_tensor * a = f32({6, 2, 1, 1}, "x");

    vorn_tensor * leaky = vorn_leaky_relu(ctx, a, 0.01f, false);
    expect_node(leaky, {VORN_OP_LEAKY_RELU, VORN_TYPE_F32, {6, 2, 1, 1}, {a}, {fw(0.01f)}});
    expect_new(leaky);
    expect_view_of(vorn_leaky_relu(ctx, a, 0.01f, true), a);

    // softplus(30) is taken as 30; softplus(0) is ln 2
    vorn_tensor * xielu = vorn_xielu(ctx, a, 30.0f, 0.0f, 1.0f, 0.5f);
    // Word 0 is the code. Word 1 is the third argument plus softplus of the first, 1 + 30 = 31,
    // and word 2 is softplus of the second, stored as the bits of a float. scale is read back from
    // the node because the exact comparison below could fail on a last-bit difference from
    // std::log.
    const float scale = vorn_fp32_from_bits((uint32_t) xielu->op_params[2]);
    EXPECT_NEAR(scale, std::log(2.0), 1e-7); // the maths library may differ in the last bit
    expect_node(xielu, {VORN_OP_UNARY, VORN_TYPE_F32, {6, 2, 1, 1}, {a}, {17, fw(31.0f), fw(scale), fw(1.0f), fw(0.5f)}});
    expect_new(xielu);
    // below the cut-off the slope follows ln(e^x + 1)
    vorn_tensor * xielu2 = vorn_xielu(ctx, a, 1.0f, 2.0f, 0.25f, 1e-6f);
    // Here word 1 is 0.25 + ln(e + 1), about 1.5633, and word 2 is ln(e^2 + 1), about 2.1269.
    EXPECT_NEAR(vorn_fp32_from_bits((uint32_t) xielu2->op_params[1]), 0.25 + std::log(std::exp(1.0) + 1.0), 1e-6);
    EXPECT_NEAR(vorn_fp32_from_bits((uint32_t) xielu2->op_params[2]), std::log(std::exp(2.0) + 1.0), 1e-6);

    vorn_tensor * clamp = vorn_clamp(ctx, a, -1.0f, 1.0f);
    expect_node(clamp, {VORN_OP_CLAMP, VORN_TYPE_F32, {6, 2, 1, 1}, {a}, {fw(-1.0f), fw(1.0f)}});
    // Clamp gives a view of its source with no in-place flag asked for, unlike leaky_relu above.
    expect_view_of(clamp, a);

    vorn_tensor * b = f32({6, 2, 1, 1});
    vorn_tensor * back = vorn_silu_back(ctx, a, b);
    expect_node(back, {VORN_OP_SILU_BACK, VORN_TYPE_F32, {6, 2, 1, 1}, {a, b}});
    expect_new(back);
}

TEST_F(Ops, GatedLinearUnits) {
    vorn_tensor * a = f32({10, 3, 2, 1});
    vorn_tensor * odd = f32({7, 3, 1, 1});
    vorn_tensor * b = f32({10, 3, 2, 1});
    for (const auto & c : glu_cases) {
        SCOPED_TRACE(c.name);
        const uint32_t op = (uint32_t) c.op;
        vorn_tensor * r = c.plain(ctx, a);
        // The two words are the op and the swapped flag. A row of 10 gives 5 in the one-tensor
        // forms, and the row of 7 below gives 3.
        expect_node(r, {VORN_OP_GLU, VORN_TYPE_F32, {5, 3, 2, 1}, {a}, {op, 0}});
        expect_new(r);
        expect_node(c.swapped(ctx, a), {VORN_OP_GLU, VORN_TYPE_F32, {5, 3, 2, 1}, {a}, {op, 1}});
        expect_node(c.split(ctx, a, b), {VORN_OP_GLU, VORN_TYPE_F32, {10, 3, 2, 1}, {a, b}, {op, 0}});
        // an odd row drops the remainder
        EXPECT_EQ(c.plain(ctx, odd)->ne[0], 3);
        EXPECT_EQ(vorn_get_glu_op(r), c.op);
    }
    expect_node(vorn_glu(ctx, a, VORN_GLU_OP_GEGLU, true), {VORN_OP_GLU, VORN_TYPE_F32, {5, 3, 2, 1}, {a}, {1, 1}});
    expect_node(vorn_glu_split(ctx, a, b, VORN_GLU_OP_REGLU), {VORN_OP_GLU, VORN_TYPE_F32, {10, 3, 2, 1}, {a, b}, {0, 0}});
    expect_node(vorn_swiglu_oai(ctx, a, nullptr, 1.702f, 7.0f),
                {VORN_OP_GLU, VORN_TYPE_F32, {5, 3, 2, 1}, {a}, {3, 0, fw(1.702f), fw(7.0f)}});
    expect_node(vorn_swiglu_oai(ctx, a, b, 1.702f, 7.0f),
                {VORN_OP_GLU, VORN_TYPE_F32, {10, 3, 2, 1}, {a, b}, {3, 0, fw(1.702f), fw(7.0f)}});
}

TEST_F(Ops, GatedLinearUnitRules) {
    vorn_tensor * a = f32({10, 3, 1, 1});
    // shape before type
    EXPECT_DEATH(vorn_geglu_split(ctx, a, f16({10, 2, 1, 1})), assert_re("vorn_are_same_shape(a, b)"));
    EXPECT_DEATH(vorn_geglu_split(ctx, a, f16({10, 3, 1, 1})), assert_re("a->type == b->type"));
    // Rows are packed at 40 bytes, but planes lie 240 bytes apart where three rows take 120, so
    // the view skips every second plane.
    vorn_tensor * gapped = vorn_view_3d(ctx, f32({10, 3, 4, 1}), 10, 3, 2, 40, 240, 0);
    EXPECT_DEATH(vorn_swiglu(ctx, gapped), assert_re("vorn_is_contiguous_1(a)"));
    // The transposed tensor has the shape and type of a, so the layout check is the one left to
    // fail: its row elements are 12 bytes apart.
    EXPECT_DEATH(vorn_swiglu_split(ctx, a, vorn_transpose(ctx, f32({3, 10, 1, 1}))), assert_re("vorn_is_contiguous_1(b)"));
    EXPECT_DEATH(vorn_glu(ctx, a, VORN_GLU_OP_COUNT, false), assert_re("code >= 0 && code < VORN_GLU_OP_COUNT"));
    // spaced rows are fine
    vorn_tensor * spaced = vorn_view_2d(ctx, f32({12, 3, 1, 1}), 10, 3, 48, 0);
    // Each row uses 40 of its 48 bytes. A gap between rows passes, where the gap between planes
    // did not.
    EXPECT_EQ(vorn_swiglu(ctx, spaced)->ne[0], 5);
}
