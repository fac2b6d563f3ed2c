/*
 * Checks the shapes and types of reductions, of tiling and its reverse, and of concatenation. As
 * the results often differ from their inputs in both, each expected record spells them out, and
 * death tests cover the input that is refused.
 */
#include "ops-test.h"

using namespace ops_test;

TEST_F(Ops, Reductions) {
    vorn_tensor * h = f16({5, 7, 3, 2});
    // A sum keeps the F16 type of its input, while the mean below is F32 whatever the input here.
    expect_node(vorn_sum(ctx, h), {VORN_OP_SUM, VORN_TYPE_F16, {1, 1, 1, 1}, {h}});
    expect_node(vorn_sum_rows(ctx, h), {VORN_OP_SUM_ROWS, VORN_TYPE_F16, {1, 7, 3, 2}, {h}});
    expect_node(vorn_mean(ctx, h), {VORN_OP_MEAN, VORN_TYPE_F32, {1, 7, 3, 2}, {h}});
    expect_new(vorn_mean(ctx, h));

    vorn_tensor * f = f32({5, 7, 3, 2});
    expect_node(vorn_cumsum(ctx, f), {VORN_OP_CUMSUM, VORN_TYPE_F32, {5, 7, 3, 2}, {f}});
    EXPECT_DEATH(vorn_cumsum(ctx, h), assert_re("a->type == VORN_TYPE_F32"));

    vorn_tensor * m = f32({5, 7, 1, 1});
    // One index per row: the 5 columns collapse and the 7 rows become ne[0].
    expect_node(vorn_argmax(ctx, m), {VORN_OP_ARGMAX, VORN_TYPE_I32, {7, 1, 1, 1}, {m}});
    EXPECT_DEATH(vorn_argmax(ctx, f32({5, 7, 2, 1})), assert_re("vorn_is_matrix(a)"));

    vorn_tensor * other = f32({5, 7, 1, 1});
    expect_node(vorn_count_equal(ctx, m, other), {VORN_OP_COUNT_EQUAL, VORN_TYPE_I64, {1, 1, 1, 1}, {m, other}});
    EXPECT_DEATH(vorn_count_equal(ctx, m, f32({7, 5, 1, 1})), assert_re("vorn_are_same_shape(a, b)"));
}

// Indices are I32, so a row may have at most INT32_MAX elements. This one has 2^31, which is why
// it is built without data.
TEST_F(OpsNoAlloc, ArgmaxRowsFitTheIndexType) {
    EXPECT_DEATH(vorn_argmax(ctx, t(VORN_TYPE_I8, {(int64_t) INT32_MAX + 1, 1, 1, 1})), assert_re("a->ne[0] <= INT32_MAX"));
}

TEST_F(Ops, Repetition) {
    vorn_tensor * a = f16({2, 3, 1, 1});
    // Each extent is a multiple of the one in a: 4 of 2, 9 of 3, 2 of 1. The type F32 is ignored;
    // the result stays F16.
    vorn_tensor * shape = f32({4, 9, 2, 1});
    vorn_tensor * r = vorn_repeat(ctx, a, shape);
    // the shape tensor is not a source
    expect_node(r, {VORN_OP_REPEAT, VORN_TYPE_F16, {4, 9, 2, 1}, {a}});
    expect_new(r);
    EXPECT_DEATH(vorn_repeat(ctx, a, f32({4, 8, 1, 1})), assert_re("vorn_can_repeat(a, b)"));

    expect_node(vorn_repeat_4d(ctx, a, 6, 3, 2, 2), {VORN_OP_REPEAT, VORN_TYPE_F16, {6, 3, 2, 2}, {a}});
    EXPECT_DEATH(vorn_repeat_4d(ctx, a, 5, 3, 1, 1), assert_re("can_repeat"));
    // an empty tensor tiles onto any shape here, but not in vorn_repeat
    vorn_tensor * empty = f32({0, 1, 1, 1});
    EXPECT_EQ(vorn_repeat_4d(ctx, empty, 5, 2, 1, 1)->ne[0], 5);
    EXPECT_DEATH(vorn_repeat(ctx, empty, f32({5, 2, 1, 1})), assert_re("vorn_can_repeat(a, b)"));

    vorn_tensor * tiled = f32({4, 9, 2, 1});
    vorn_tensor * back = vorn_repeat_back(ctx, tiled, a);
    // The shape comes from a but the type from tiled, so the result is F32, not F16.
    expect_node(back, {VORN_OP_REPEAT_BACK, VORN_TYPE_F32, {2, 3, 1, 1}, {tiled}});
    EXPECT_DEATH(vorn_repeat_back(ctx, tiled, f32({3, 3, 1, 1})), assert_re("vorn_can_repeat(b, a)"));
}

TEST_F(Ops, Concatenation) {
    vorn_tensor * a = f32({2, 3, 1, 1});
    vorn_tensor * b = f32({2, 5, 1, 1});
    // Extents add up along the chosen dimension, 3 + 5 = 8, and the dimension is stored as a
    // parameter word.
    expect_node(vorn_concat(ctx, a, b, 1), {VORN_OP_CONCAT, VORN_TYPE_F32, {2, 8, 1, 1}, {a, b}, {1}});
    vorn_tensor * c = f32({2, 3, 4, 1});
    expect_node(vorn_concat(ctx, a, c, 2), {VORN_OP_CONCAT, VORN_TYPE_F32, {2, 3, 5, 1}, {a, c}, {2}});
    // Joining along dimension 0 needs the others equal, but ne[1] is 3 against 5.
    EXPECT_DEATH(vorn_concat(ctx, a, b, 0), assert_re("a->ne[d] == b->ne[d]"));
    // the dimension is tested before the types
    EXPECT_DEATH(vorn_concat(ctx, a, f16({2, 5, 1, 1}), 4), assert_re("dim >= 0 && dim < VORN_MAX_DIMS"));
    EXPECT_DEATH(vorn_concat(ctx, a, b, -1), assert_re("dim >= 0 && dim < VORN_MAX_DIMS"));
    EXPECT_DEATH(vorn_concat(ctx, a, f16({2, 5, 1, 1}), 1), assert_re("a->type == b->type"));
}
