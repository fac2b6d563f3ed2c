/*
 * Builds row gather and scatter, diagonal, softmax and rotary embedding nodes and checks what the
 * constructors record: op, type, shape, sources in order and parameter words. No graph is
 * computed, so these tests fix the layout of a node, not its numeric result; the yarn range test
 * alone checks computed values. In-place forms must come back as views of the tensor they
 * overwrite. Bad arguments go through EXPECT_DEATH, which runs the call in a child process, so the
 * tensors of the test stay usable afterwards. The expected texts quote assertions with the
 * implementation's own parameter names, so renaming a parameter there breaks tests here.
 */
#include "ops-test.h"

#include <cmath>

using namespace ops_test;

TEST_F(Ops, RowGathersAndScatters) {
    vorn_tensor * table = f16({64, 1000, 1, 1});
    vorn_tensor * idx = i32({7, 1, 1, 1});
    vorn_tensor * r = vorn_get_rows(ctx, table, idx);
    // The row length 64 comes from the table and the row count 7 from the index list. An F16 table
    // yields F32 rows, while the I32 table below keeps its type.
    expect_node(r, {VORN_OP_GET_ROWS, VORN_TYPE_F32, {64, 7, 1, 1}, {table, idx}});
    expect_new(r);
    EXPECT_EQ(vorn_get_rows(ctx, i32({3, 10, 1, 1}), idx)->type, VORN_TYPE_I32);
    // batched tables: one index list per plane
    vorn_tensor * planes = f32({8, 10, 3, 2});
    // The index list sits one dimension lower than the table: its ne[1] = 3 and ne[2] = 2 must
    // equal the table's ne[2] and ne[3]. The two death cases below break one of these matches at a
    // time.
    vorn_tensor * pidx = i32({5, 3, 2, 1});
    EXPECT_EQ(vorn_get_rows(ctx, planes, pidx)->ne[3], 2);
    EXPECT_DEATH(vorn_get_rows(ctx, table, t(VORN_TYPE_I64, {7, 1, 1, 1})), assert_re("b->type == VORN_TYPE_I32"));
    EXPECT_DEATH(vorn_get_rows(ctx, planes, i32({5, 2, 2, 1})), assert_re("a->ne[2] == b->ne[1]"));
    EXPECT_DEATH(vorn_get_rows(ctx, planes, i32({5, 3, 1, 1})), assert_re("a->ne[3] == b->ne[2]"));

    vorn_tensor * grad = f32({64, 7, 1, 1});
    vorn_tensor * shape = f32({64, 1000, 1, 1});
    // The last argument gives the result its 1000 rows but is not among the expected sources. Its
    // row length must still agree with the gradient's 64, so a width of 32 dies.
    vorn_tensor * back = vorn_get_rows_back(ctx, grad, idx, shape);
    expect_node(back, {VORN_OP_GET_ROWS_BACK, VORN_TYPE_F32, {64, 1000, 1, 1}, {grad, idx}});
    EXPECT_DEATH(vorn_get_rows_back(ctx, grad, idx, f32({32, 1000, 1, 1})),
                 assert_re("vorn_is_matrix(c) && (a->ne[0] == c->ne[0])"));

    vorn_tensor * cache = f16({64, 100, 2, 1}, "cache");
    vorn_tensor * rows = f32({64, 5, 2, 1});
    vorn_tensor * where = t(VORN_TYPE_I64, {5, 1, 1, 1});
    vorn_tensor * s = vorn_set_rows(ctx, cache, rows, where);
    // The destination is the first argument but the third source. The result keeps the cache's F16
    // although the rows are F32, and one index plane serves both cache planes because 2 % 1 == 0.
    expect_node(s, {VORN_OP_SET_ROWS, VORN_TYPE_F16, {64, 100, 2, 1}, {rows, where, cache}});
    expect_view_of(s, cache);
    EXPECT_DEATH(vorn_set_rows(ctx, cache, rows, t(VORN_TYPE_F32, {5, 1, 1, 1})),
                 assert_re("c->type == VORN_TYPE_I64 || c->type == VORN_TYPE_I32"));
    EXPECT_DEATH(vorn_set_rows(ctx, cache, f32({64, 5, 3, 1}), where), assert_re("a->ne[2] == b->ne[2]"));
    // an index list with 0 planes divides nothing but 0 planes
    EXPECT_DEATH(vorn_set_rows(ctx, cache, rows, i32({5, 0, 1, 1})), assert_re("b->ne[2] % c->ne[1] == 0"));
    EXPECT_DEATH(vorn_set_rows(ctx, cache, rows, i32({5, 1, 0, 1})), assert_re("b->ne[3] % c->ne[2] == 0"));
}

TEST_F(Ops, DiagonalsAndMasks) {
    vorn_tensor * v = f32({5, 1, 3, 1});
    // The row of 5 becomes a 5 x 5 matrix in each of the 3 planes, so ne[1] must be 1 on input: it
    // is the dimension that grows.
    expect_node(vorn_diag(ctx, v), {VORN_OP_DIAG, VORN_TYPE_F32, {5, 5, 3, 1}, {v}});
    EXPECT_DEATH(vorn_diag(ctx, f32({5, 2, 1, 1})), assert_re("a->ne[1] == 1"));

    vorn_tensor * a = f32({6, 6, 4, 1}, "kq");
    expect_node(vorn_diag_mask_inf(ctx, a, 3), {VORN_OP_DIAG_MASK_INF, VORN_TYPE_F32, {6, 6, 4, 1}, {a}, {3}});
    expect_node(vorn_diag_mask_zero(ctx, a, 2), {VORN_OP_DIAG_MASK_ZERO, VORN_TYPE_F32, {6, 6, 4, 1}, {a}, {2}});
    expect_view_of(vorn_diag_mask_inf_inplace(ctx, a, 3), a);
    expect_view_of(vorn_diag_mask_zero_inplace(ctx, a, 3), a);
}

TEST_F(Ops, SoftmaxWithMaskAndSinks) {
    vorn_tensor * a = f32({32, 10, 8, 1}, "kq");
    vorn_tensor * plain = vorn_soft_max(ctx, a);
    // The short form has to record the neutral values 1 and 0 in the same two words that the
    // extended form fills from its arguments.
    expect_node(plain, {VORN_OP_SOFT_MAX, VORN_TYPE_F32, {32, 10, 8, 1}, {a}, {fw(1.0f), fw(0.0f)}});
    expect_new(plain);
    expect_view_of(vorn_soft_max_inplace(ctx, a), a);

    // a mask with spare rows, broadcast over the heads
    vorn_tensor * mask = f16({32, 16, 1, 1});
    vorn_tensor * ext = vorn_soft_max_ext(ctx, a, mask, 0.125f, 8.0f);
    expect_node(ext, {VORN_OP_SOFT_MAX, VORN_TYPE_F32, {32, 10, 8, 1}, {a, mask}, {fw(0.125f), fw(8.0f)}});
    expect_view_of(vorn_soft_max_ext_inplace(ctx, a, mask, 0.125f, 0.0f), a);
    EXPECT_EQ(vorn_soft_max_ext(ctx, a, nullptr, 0.125f, 0.0f)->src[1], nullptr);

    // A last argument above 0 needs a mask: 8.0 without one dies, while 0.0 without one was
    // accepted above.
    EXPECT_DEATH(vorn_soft_max_ext(ctx, a, nullptr, 0.125f, 8.0f), assert_re("mask"));
    EXPECT_DEATH(vorn_soft_max_ext(ctx, a, f16({32, 9, 1, 1}), 1.0f, 0.0f), assert_re("mask->ne[1] >= a->ne[1]"));
    EXPECT_DEATH(vorn_soft_max_ext(ctx, a, f16({32, 10, 3, 1}), 1.0f, 0.0f), assert_re("a->ne[2]%mask->ne[2] == 0"));
    // The divisor is zero here. 8 % 0 is undefined in C++, so the expected message can be relied
    // on only if the check tests for zero before it divides.
    EXPECT_DEATH(vorn_soft_max_ext(ctx, a, f16({32, 10, 0, 1}), 1.0f, 0.0f), assert_re("a->ne[2]%mask->ne[2] == 0"));
    EXPECT_DEATH(vorn_soft_max_ext(ctx, a, i32({32, 10, 1, 1}), 1.0f, 0.0f),
                 assert_re("mask->type == VORN_TYPE_F16 || mask->type == VORN_TYPE_F32"));
    EXPECT_DEATH(vorn_soft_max(ctx, vorn_transpose(ctx, a)), assert_re("vorn_is_contiguous(a)"));

    vorn_tensor * sinks = f32({8, 1, 1, 1});
    vorn_soft_max_add_sinks(ext, sinks);
    EXPECT_EQ(ext->src[2], sinks);
    EXPECT_DEATH(vorn_soft_max_add_sinks(ext, sinks), assert_re("a->src[2] == NULL"));
    // Passing null detaches the sinks. The size check below depends on this: with sinks still
    // attached, the src[2] == NULL rule is broken as well and could be the one reported.
    vorn_soft_max_add_sinks(ext, nullptr);
    EXPECT_EQ(ext->src[2], nullptr);
    EXPECT_DEATH(vorn_soft_max_add_sinks(ext, f32({4, 1, 1, 1})), assert_re("a->src[0]->ne[2] == sinks->ne[0]"));
    EXPECT_DEATH(vorn_soft_max_add_sinks(vorn_scale(ctx, a, 1.0f), sinks), assert_re("a->op == VORN_OP_SOFT_MAX"));

    vorn_tensor * g = f32({32, 10, 8, 1});
    // The gradient is the first source and the one the in-place form overwrites; the other tensor
    // is only read.
    expect_node(vorn_soft_max_ext_back(ctx, g, a, 0.5f, 0.0f),
                {VORN_OP_SOFT_MAX_BACK, VORN_TYPE_F32, {32, 10, 8, 1}, {g, a}, {fw(0.5f), fw(0.0f)}});
    expect_view_of(vorn_soft_max_ext_back_inplace(ctx, g, a, 0.5f, 0.0f), g);
}

TEST_F(Ops, RotaryEmbeddingWords) {
    vorn_tensor * a = f32({64, 8, 5, 1}, "q"); // tokens along dimension 2
    vorn_tensor * pos = i32({5, 1, 1, 1});
    vorn_tensor * r = vorn_rope(ctx, a, pos, 64, VORN_ROPE_TYPE_NORM);
    // Word 1 holds the dimension count, word 2 the mode and word 4 the original context length;
    // words 0 and 3 stay 0. The float settings follow in argument order from word 5 to word 10.
    expect_node(r, {VORN_OP_ROPE, VORN_TYPE_F32, {64, 8, 5, 1}, {a, pos},
                    {0, 64, 0, 0, 0, fw(10000.0f), fw(1.0f), fw(0.0f), fw(1.0f), fw(0.0f), fw(0.0f)}});
    expect_new(r);
    expect_view_of(vorn_rope_inplace(ctx, a, pos, 64, VORN_ROPE_TYPE_NEOX), a);

    vorn_tensor * freq = f32({32, 1, 1, 1});
    // One word list serves the extended, custom and backward forms, so they cannot drift apart.
    // The custom form differs only in having no frequency tensor as third source.
    const std::vector<uint32_t> ext_words = {0, 32, 2, 0, 4096, fw(500000.0f), fw(0.25f), fw(1.0f), fw(0.9f),
                                             fw(32.0f), fw(1.0f)};
    vorn_tensor * e = vorn_rope_ext(ctx, a, pos, freq, 32, 2, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f);
    expect_node(e, {VORN_OP_ROPE, VORN_TYPE_F32, {64, 8, 5, 1}, {a, pos, freq}, ext_words});
    expect_view_of(vorn_rope_ext_inplace(ctx, a, pos, freq, 32, 2, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f), a);
    expect_node(vorn_rope_custom(ctx, a, pos, 32, 2, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f),
                {VORN_OP_ROPE, VORN_TYPE_F32, {64, 8, 5, 1}, {a, pos}, ext_words});
    expect_view_of(vorn_rope_custom_inplace(ctx, a, pos, 32, 2, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f), a);

    // the backward forms are new nodes with the same words and sources
    vorn_tensor * b = vorn_rope_ext_back(ctx, a, pos, freq, 32, 2, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f);
    expect_node(b, {VORN_OP_ROPE_BACK, VORN_TYPE_F32, {64, 8, 5, 1}, {a, pos, freq}, ext_words});
    expect_new(b);

    // multi-section positions: four per token, sections in words 11 to 14
    const int sections[4] = {16, 8, 8, 0};
    // Multi-section modes need 4 * 5 = 20 positions for the 5 tokens of a. The mode itself still
    // lands in word 2, as 8.
    vorn_tensor * pos4 = i32({20, 1, 1, 1});
    vorn_tensor * m = vorn_rope_multi(ctx, a, pos4, nullptr, 64, sections, VORN_ROPE_TYPE_MULTI, 0, 10000.0f, 1.0f,
                                      0.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(m->src[1], pos4);
    EXPECT_EQ(m->op_params[2], 8);
    EXPECT_EQ(m->op_params[11], 16);
    EXPECT_EQ(m->op_params[12], 8);
    EXPECT_EQ(m->op_params[13], 8);
    EXPECT_EQ(m->op_params[14], 0);
    vorn_tensor * mb = vorn_rope_multi_back(ctx, a, pos4, nullptr, 64, sections, VORN_ROPE_TYPE_IMROPE, 0, 10000.0f,
                                            1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(mb->op, VORN_OP_ROPE_BACK);
    EXPECT_EQ(mb->op_params[11], 16);
    expect_view_of(vorn_rope_multi_inplace(ctx, a, pos4, nullptr, 64, sections, VORN_ROPE_TYPE_VISION, 0, 10000.0f,
                                           1.0f, 0.0f, 1.0f, 0.0f, 0.0f), a);
    // the extended form keeps the section words 0 even in multi mode
    vorn_tensor * em = vorn_rope_ext(ctx, a, pos4, nullptr, 64, 8, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    for (int i = 11; i < 15; ++i) {
        EXPECT_EQ(em->op_params[i], 0);
    }
    // sections given with a mode without bit 3 are not stored
    vorn_tensor * ms = vorn_rope_multi(ctx, a, pos, nullptr, 64, sections, VORN_ROPE_TYPE_NEOX, 0, 10000.0f, 1.0f,
                                       0.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(ms->op_params[11], 0);
}

TEST_F(Ops, RotaryEmbeddingRules) {
    vorn_tensor * a = f32({64, 8, 5, 1});
    vorn_tensor * pos = i32({5, 1, 1, 1});
    EXPECT_DEATH(vorn_rope(ctx, a, pos, 64, 1), "mode & 1 == 1 is no longer supported");
    EXPECT_EQ(vorn_rope(ctx, a, pos, 64, 2)->op_params[2], 2);
    // The first dimension is 5 and matches the token count, so the vector rule is the one broken.
    // The next two cases likewise spoil just the type or just the length.
    EXPECT_DEATH(vorn_rope(ctx, a, i32({5, 2, 1, 1}), 64, 0), assert_re("vorn_is_vector(b)"));
    EXPECT_DEATH(vorn_rope(ctx, a, f32({5, 1, 1, 1}), 64, 0), assert_re("b->type == VORN_TYPE_I32"));
    EXPECT_DEATH(vorn_rope(ctx, a, i32({4, 1, 1, 1}), 64, 0), assert_re("a->ne[2] == b->ne[0]"));
    EXPECT_DEATH(vorn_rope(ctx, a, pos, 64, VORN_ROPE_TYPE_MULTI), assert_re("a->ne[2] * 4 == b->ne[0]"));
    EXPECT_DEATH(vorn_rope_ext(ctx, a, pos, f16({32, 1, 1, 1}), 64, 0, 0, 1e4f, 1, 0, 1, 0, 0),
                 assert_re("c->type == VORN_TYPE_F32"));
    // 64 rotated dimensions form 32 pairs with one frequency factor each, so 31 is one short. The
    // F16 case above has the full 32 and fails on type alone.
    EXPECT_DEATH(vorn_rope_ext(ctx, a, pos, f32({31, 1, 1, 1}), 64, 0, 0, 1e4f, 1, 0, 1, 0, 0),
                 assert_re("c->ne[0] >= n_dims / 2"));
}

TEST(OpsRope, YarnCorrectionRange) {
    float dims[2];
    vorn_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, dims);
    // For r = 32 the formula below gives 128 * ln(4096 / 201.06) / (2 * ln 10000), about 20.94,
    // rounded down to 20. For r = 1 it gives about 45.03, rounded up to 46.
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);

    // the same bounds from a double-precision evaluation of the formula
    auto corr = [](double n_dims, double n_ctx, double base, double r) {
        return n_dims * std::log(n_ctx / (2 * 3.14159265358979 * r)) / (2 * std::log(base));
    };
    vorn_rope_yarn_corr_dims(64, 2048, 500000.0f, 32.0f, 1.0f, dims);
    // Here the values are about 5.66 and 14.11, so the bounds are 5 and 15. Rounding to whole
    // numbers lets a float be compared exactly with a double.
    EXPECT_EQ(dims[0], std::max(0.0, std::floor(corr(64, 2048, 500000, 32))));
    EXPECT_EQ(dims[1], std::min(63.0, std::ceil(corr(64, 2048, 500000, 1))));

    // the defaults of the short rotary form (no original context, no betas)
    // give a NaN or infinite correction; the bounds fall back to the range ends
    vorn_rope_yarn_corr_dims(128, 0, 10000.0f, 0.0f, 0.0f, dims);
    // NaN is ruled out first, then the range 0 to n_dims - 1 = 127. Which end each bound falls
    // back to is left open.
    EXPECT_FALSE(std::isnan(dims[0]));
    EXPECT_FALSE(std::isnan(dims[1]));
    EXPECT_GE(dims[0], 0.0f);
    EXPECT_LE(dims[1], 127.0f);
}
