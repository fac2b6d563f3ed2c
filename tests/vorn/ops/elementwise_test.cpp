/*
 * Tests the elementwise builders: arithmetic, unary functions and the specialised additions.
 * Tables pair each plain builder with its in-place twin, so one loop body covers a whole family:
 * the plain call must give a new tensor, the in-place call a view of the first operand. Result
 * type and shape follow the first operand, except in the casting add, where the caller names the
 * type. The rest covers the broadcasting rule, the order in which assertions fire and the limits
 * of stored words.
 */
#include "ops-test.h"

using namespace ops_test;

namespace {

using binary_fn = vorn_tensor * (*)(vorn_context *, vorn_tensor *, vorn_tensor *);
using unary_fn  = vorn_tensor * (*)(vorn_context *, vorn_tensor *);

// `name` goes into the failure trace, which would otherwise not say which table row failed.
struct binary_case { const char * name; binary_fn fn, fn_inplace; vorn_op op; };
const binary_case binary_cases[] = {
    {"add", vorn_add, vorn_add_inplace, VORN_OP_ADD},
    {"sub", vorn_sub, vorn_sub_inplace, VORN_OP_SUB},
    {"mul", vorn_mul, vorn_mul_inplace, VORN_OP_MUL},
    {"div", vorn_div, vorn_div_inplace, VORN_OP_DIV},
};

struct function_case { const char * name; unary_fn fn, fn_inplace; vorn_op op; };
const function_case function_cases[] = {
    {"dup", vorn_dup, vorn_dup_inplace, VORN_OP_DUP},
    {"sqr", vorn_sqr, vorn_sqr_inplace, VORN_OP_SQR},
    {"sqrt", vorn_sqrt, vorn_sqrt_inplace, VORN_OP_SQRT},
    {"log", vorn_log, vorn_log_inplace, VORN_OP_LOG},
    {"sin", vorn_sin, vorn_sin_inplace, VORN_OP_SIN},
    {"cos", vorn_cos, vorn_cos_inplace, VORN_OP_COS},
};

} // namespace

TEST_F(Ops, BinaryOperatorsBuildNewAndInPlaceNodes) {
    for (const auto & c : binary_cases) {
        SCOPED_TRACE(c.name);
        // Operands of unlike type and shape make it visible which one the result follows: F16 and
        // {4, 3, 2, 1}, both from `a`.
        vorn_tensor * a = f16({4, 3, 2, 1}, "a");
        vorn_tensor * b = f32({4, 1, 1, 1}, "b");
        vorn_set_param(a); // an operand's flags never reach the result

        vorn_tensor * r = c.fn(ctx, a, b);
        expect_node(r, {c.op, VORN_TYPE_F16, {4, 3, 2, 1}, {a, b}});
        expect_new(r);
        EXPECT_NE(r->data, a->data);

        vorn_tensor * ri = c.fn_inplace(ctx, a, b);
        expect_node(ri, {c.op, VORN_TYPE_F16, {4, 3, 2, 1}, {a, b}});
        expect_view_of(ri, a);
    }
}

TEST_F(Ops, ElementwiseFunctionsBuildNewAndInPlaceNodes) {
    vorn_tensor * base = f32({6, 5, 1, 1}, "base");
    // an in-place result of a view points at the view's base, at its offset
    vorn_tensor * a = vorn_view_2d(ctx, base, 6, 2, base->nb[1], 2 * base->nb[1]);
    for (const auto & c : function_cases) {
        SCOPED_TRACE(c.name);
        vorn_tensor * r = c.fn(ctx, a);
        expect_node(r, {c.op, VORN_TYPE_F32, {6, 2, 1, 1}, {a}});
        expect_new(r);

        vorn_tensor * ri = c.fn_inplace(ctx, a);
        expect_node(ri, {c.op, VORN_TYPE_F32, {6, 2, 1, 1}, {a}});
        // Views do not chain: `view_src` names `base` and not `a`, and the offset is that of `a`,
        // two rows of 6 floats or 48 bytes.
        expect_view_of(ri, a);
        EXPECT_EQ(ri->view_src, base);
        EXPECT_EQ(ri->view_offs, 2 * base->nb[1]);
    }
}

TEST_F(Ops, BroadcastingAcceptsExactlyTheTileableShapes) {
    // Each extent of `a` must be a multiple of the one in `b`: 9 rows take a tile of 3, but 8 do
    // not. A zero in `b` fits only a zero in `a`.
    struct row { extents a, b; bool ok; } rows[] = {
        {{4, 3, 2, 5}, {1, 1, 1, 1}, true},
        {{4, 3, 2, 5}, {4, 3, 2, 5}, true},
        {{4, 9, 1, 1}, {2, 3, 1, 1}, true},
        {{4, 6, 8, 3}, {4, 1, 8, 1}, true},
        {{0, 3, 1, 1}, {0, 1, 1, 1}, true},  // empty onto empty
        {{0, 3, 1, 1}, {1, 3, 1, 1}, true},  // 0 is a multiple of anything
        {{4, 1, 1, 1}, {3, 1, 1, 1}, false},
        {{4, 8, 1, 1}, {2, 3, 1, 1}, false},
        {{4, 3, 1, 1}, {4, 3, 2, 1}, false}, // b larger than a
        {{4, 3, 1, 1}, {0, 3, 1, 1}, false}, // empty onto non-empty
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(::testing::Message() << "a " << r.a[0] << "," << r.a[1] << "," << r.a[2] << "," << r.a[3]
                                          << " b " << r.b[0] << "," << r.b[1] << "," << r.b[2] << "," << r.b[3]);
        vorn_tensor * a = f32(r.a);
        vorn_tensor * b = f32(r.b);
        if (r.ok) {
            // Accepted shapes run through the whole table; rejected ones use one plain and one
            // in-place builder.
            for (const auto & c : binary_cases) {
                EXPECT_EQ(c.fn(ctx, a, b)->op, c.op);
            }
        } else {
            EXPECT_DEATH(vorn_add(ctx, a, b), assert_re("vorn_can_repeat(b, a)"));
            EXPECT_DEATH(vorn_div_inplace(ctx, a, b), assert_re("vorn_can_repeat(b, a)"));
        }
    }
}

TEST_F(Ops, AddCastWritesTheRequestedType) {
    vorn_tensor * a = f16({8, 3, 2, 1});
    vorn_tensor * b = f32({8, 3, 1, 1});
    vorn_tensor * r = vorn_add_cast(ctx, a, b, VORN_TYPE_F32);
    expect_node(r, {VORN_OP_ADD, VORN_TYPE_F32, {8, 3, 2, 1}, {a, b}});
    expect_new(r);
    // A quantized first operand is the third kind the type rule admits, beside F16 and BF16.
    EXPECT_EQ(vorn_add_cast(ctx, t(VORN_TYPE_Q4_0, {32, 2, 1, 1}), f32({32, 1, 1, 1}), VORN_TYPE_F16)->type,
              VORN_TYPE_F16);
    EXPECT_EQ(vorn_add_cast(ctx, t(VORN_TYPE_BF16, {8, 1, 1, 1}), f32({8, 1, 1, 1}), VORN_TYPE_BF16)->type,
              VORN_TYPE_BF16);

    const char * type_rule = "vorn_is_quantized(a->type) || a->type == VORN_TYPE_F16 || a->type == VORN_TYPE_BF16";
    EXPECT_DEATH(vorn_add_cast(ctx, f32({8, 3, 2, 1}), b, VORN_TYPE_F16), assert_re(type_rule));
    // the row rule is tested before the type rule
    EXPECT_DEATH(vorn_add_cast(ctx, f32({8, 3, 2, 1}), f32({1, 3, 1, 1}), VORN_TYPE_F16),
                 assert_re("vorn_can_repeat_rows(b, a)"));
}

TEST_F(Ops, AddIdAndAdd1) {
    vorn_tensor * a = f32({16, 4, 3, 1});
    vorn_tensor * b = f32({16, 8, 1, 1});
    vorn_tensor * ids = i32({4, 3, 1, 1});
    // `ids` holds one I32 entry for each of the 4 by 3 rows of `a`, so its second extent must
    // equal the third of `a`.
    vorn_tensor * r = vorn_add_id(ctx, a, b, ids);
    expect_node(r, {VORN_OP_ADD_ID, VORN_TYPE_F32, {16, 4, 3, 1}, {a, b, ids}});
    expect_new(r);
    EXPECT_DEATH(vorn_add_id(ctx, a, b, f32({4, 3, 1, 1})), assert_re("ids->type == VORN_TYPE_I32"));
    EXPECT_DEATH(vorn_add_id(ctx, a, b, i32({4, 2, 1, 1})), assert_re("a->ne[2] == ids->ne[1]"));

    vorn_tensor * s = f32({1, 1, 1, 1});
    vorn_tensor * base = f32({10, 3, 1, 1}, "base");
    // Rows of 8 floats in a base 10 wide leave a gap after each row, which this builder allows.
    vorn_tensor * padded_rows = vorn_view_2d(ctx, base, 8, 3, base->nb[1], 0);
    expect_node(vorn_add1(ctx, padded_rows, s), {VORN_OP_ADD1, VORN_TYPE_F32, {8, 3, 1, 1}, {padded_rows, s}});
    expect_view_of(vorn_add1_inplace(ctx, padded_rows, s), padded_rows);
    EXPECT_DEATH(vorn_add1(ctx, a, f32({2, 1, 1, 1})), assert_re("vorn_is_scalar(b)"));
    // Three rows of 16 bytes fill 48, but the planes are 96 bytes apart. A gap between planes is
    // refused, unlike the one between rows above.
    vorn_tensor * gapped_planes = vorn_view_3d(ctx, f32({4, 3, 4, 1}), 4, 3, 2, 16, 96, 0);
    EXPECT_DEATH(vorn_add1(ctx, gapped_planes, s), assert_re("vorn_is_padded_1d(a)"));
}

TEST_F(Ops, AccStoresItsWindowWords) {
    vorn_tensor * a = f32({8, 4, 2, 1}, "a");
    vorn_tensor * b = f32({4, 2, 1, 1});
    // The strides describe `a` itself: 8 * 4 = 32 bytes per row, 4 * 32 = 128 per plane, 2 * 128 =
    // 256 beyond. Offset 16 starts the window at the fifth float. The fifth word is 1 for the
    // in-place form.
    vorn_tensor * r = vorn_acc(ctx, a, b, 32, 128, 256, 16);
    expect_node(r, {VORN_OP_ACC, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {32, 128, 256, 16, 0}});
    expect_new(r);
    vorn_tensor * ri = vorn_acc_inplace(ctx, a, b, 32, 128, 256, 16);
    expect_node(ri, {VORN_OP_ACC, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {32, 128, 256, 16, 1}});
    expect_view_of(ri, a);

    // the element count is the first rule, whatever a's type
    EXPECT_DEATH(vorn_acc(ctx, f16({2, 1, 1, 1}), b, 8, 8, 8, 0), assert_re("vorn_nelements(b) <= vorn_nelements(a)"));
    // With 64 elements this tensor passes the count rule, so the type rule is the one that fires.
    EXPECT_DEATH(vorn_acc(ctx, f16({8, 4, 2, 1}), b, 8, 8, 8, 0), assert_re("a->type == VORN_TYPE_F32"));

    // strides and offsets travel as 32-bit words: 2^31 would come back negative
    const size_t two31 = (size_t) 1 << 31;
    // 2^31 - 1 is the largest value that survives the signed word, and it is accepted as stride
    // and as offset.
    EXPECT_EQ(vorn_acc(ctx, a, b, two31 - 1, 0, 0, two31 - 1)->op_params[0], INT32_MAX);
    EXPECT_DEATH(vorn_acc(ctx, a, b, two31, 0, 0, 0), assert_re("nb1 <= INT32_MAX"));
    EXPECT_DEATH(vorn_acc(ctx, a, b, 32, 0, two31, 0), assert_re("nb3 <= INT32_MAX"));
    EXPECT_DEATH(vorn_acc_inplace(ctx, a, b, 32, 128, 256, two31), assert_re("offset <= INT32_MAX"));
}
