/*
 * Checks the constructors of normalisations, matrix and outer products, scaling and vorn_set. Each
 * result is compared with its expected op, type, shape, sources and parameter words; floats are
 * stored in those words as their bits. In-place variants must give the same record as a view of
 * the first operand, apart from the flag word that vorn_set keeps. Death tests cover shapes, types
 * and strides that the constructors refuse.
 */
#include "ops-test.h"

using namespace ops_test;

namespace {

using norm_fn = vorn_tensor * (*)(vorn_context *, vorn_tensor *, float);
// Holds normalisations that share one signature, so a single loop can check them. Group norm takes
// a group count as well and is tested on its own.
struct norm_case { const char * name; norm_fn fn, fn_inplace; vorn_op op; };
const norm_case norm_cases[] = {
    {"norm", vorn_norm, vorn_norm_inplace, VORN_OP_NORM},
    {"rms_norm", vorn_rms_norm, vorn_rms_norm_inplace, VORN_OP_RMS_NORM},
    {"l2_norm", vorn_l2_norm, vorn_l2_norm_inplace, VORN_OP_L2_NORM},
};

} // namespace

TEST_F(Ops, NormalisationsStoreTheirEpsilon) {
    vorn_tensor * a = f32({64, 5, 2, 1}, "h");
    for (const auto & c : norm_cases) {
        SCOPED_TRACE(c.name);
        vorn_tensor * r = c.fn(ctx, a, 1e-5f);
        expect_node(r, {c.op, VORN_TYPE_F32, {64, 5, 2, 1}, {a}, {fw(1e-5f)}});
        expect_new(r);
        vorn_tensor * ri = c.fn_inplace(ctx, a, 1e-5f);
        expect_node(ri, {c.op, VORN_TYPE_F32, {64, 5, 2, 1}, {a}, {fw(1e-5f)}});
        expect_view_of(ri, a);
    }
    vorn_tensor * b = f32({64, 5, 2, 1});
    expect_node(vorn_rms_norm_back(ctx, a, b, 1e-6f), {VORN_OP_RMS_NORM_BACK, VORN_TYPE_F32, {64, 5, 2, 1}, {a, b}, {fw(1e-6f)}});

    // The group count is stored as a plain integer in word 0 and pushes the epsilon to word 1.
    vorn_tensor * g = vorn_group_norm(ctx, a, 32, 1e-6f);
    expect_node(g, {VORN_OP_GROUP_NORM, VORN_TYPE_F32, {64, 5, 2, 1}, {a}, {32, fw(1e-6f)}});
    expect_view_of(vorn_group_norm_inplace(ctx, a, 32, 1e-6f), a);
    // the kernel divides the channels by the group count
    EXPECT_DEATH(vorn_group_norm(ctx, a, 0, 1e-6f), assert_re("ngrp > 0"));
}

// The operands share ne[0] = 64. The result takes ne[1] of a and the remaining extents of b, {10,
// 7, 3, 2}, and is F32 although a is F16.
TEST_F(Ops, MatrixProductShapes) {
    vorn_tensor * a = f16({64, 10, 1, 1}, "w");
    vorn_tensor * b = f32({64, 7, 3, 2});
    vorn_tensor * r = vorn_mul_mat(ctx, a, b);
    expect_node(r, {VORN_OP_MUL_MAT, VORN_TYPE_F32, {10, 7, 3, 2}, {a, b}, {0, 0}});
    expect_new(r);

    // The rule behind the rows: ne[0] must be equal, and ne[2] and ne[3] of b must be multiples of
    // those of a. 6 planes over 2 pass, 3 over 2 fail.
    struct row { extents a, b; bool ok; } rows[] = {
        {{64, 10, 2, 1}, {64, 7, 6, 1}, true},  // a's planes repeat over b's
        {{64, 10, 2, 3}, {64, 7, 2, 3}, true},
        {{64, 10, 2, 1}, {64, 7, 3, 1}, false},
        {{64, 10, 1, 2}, {64, 7, 1, 3}, false},
        {{32, 10, 1, 1}, {64, 7, 1, 1}, false},
        {{64, 10, 0, 1}, {64, 7, 3, 1}, false}, // an empty plane count divides nothing but 0
        {{64, 10, 0, 1}, {64, 7, 0, 1}, true},
    };
    for (const auto & rw : rows) {
        vorn_tensor * x = f32(rw.a);
        vorn_tensor * y = f32(rw.b);
        if (rw.ok) {
            EXPECT_EQ(vorn_mul_mat(ctx, x, y)->ne[1], 7);
        } else {
            EXPECT_DEATH(vorn_mul_mat(ctx, x, y), assert_re("vorn_can_mul_mat(a, b)"));
        }
    }

    vorn_tensor * m = f32({64, 10, 1, 1});
    vorn_tensor * mt = vorn_transpose(ctx, m); // {10, 64}
    // Both operands have ne[0] = 10, so the shapes fit and the transposed layout is the sole
    // reason to refuse. The next line shows that the second operand may be transposed.
    EXPECT_DEATH(vorn_mul_mat(ctx, mt, f32({10, 3, 1, 1})), assert_re("!vorn_is_transposed(a)"));
    EXPECT_EQ(vorn_mul_mat(ctx, f32({64, 4, 1, 1}), vorn_transpose(ctx, f32({10, 64, 1, 1})))->ne[1], 10);
}

// Precision lives in word 0 and the hint in word 1. Setting the precision after the hint, then
// reading both, shows that one setter doesn't clear the other's word.
TEST_F(Ops, MatrixProductSetters) {
    vorn_tensor * r = vorn_mul_mat(ctx, f32({8, 4, 1, 1}), f32({8, 2, 1, 1}));
    vorn_mul_mat_set_hint(r, VORN_MUL_MAT_HINT_FWHT);
    EXPECT_EQ(r->op_params[0], 0);
    EXPECT_EQ(r->op_params[1], 1);
    vorn_mul_mat_set_prec(r, VORN_PREC_F32);
    EXPECT_EQ(r->op_params[0], 10);
    EXPECT_EQ(r->op_params[1], 1);
    // Parameter words mean something else in other ops, so both setters must refuse a node that
    // isn't a MUL_MAT.
    vorn_tensor * add = vorn_add(ctx, f32({8, 1, 1, 1}), f32({8, 1, 1, 1}));
    EXPECT_DEATH(vorn_mul_mat_set_hint(add, VORN_MUL_MAT_HINT_FWHT), assert_re("a->op == VORN_OP_MUL_MAT"));
    EXPECT_DEATH(vorn_mul_mat_set_prec(add, VORN_PREC_F32), assert_re("a->op == VORN_OP_MUL_MAT"));
}

TEST_F(Ops, ExpertAndOuterProducts) {
    vorn_tensor * as = f32({64, 32, 8, 1});
    vorn_tensor * b = f32({64, 2, 5, 1});
    vorn_tensor * ids = i32({4, 5, 1, 1});
    vorn_tensor * r = vorn_mul_mat_id(ctx, as, b, ids);
    // The row length 32 comes from the experts, and {4, 5} from ids. The 4 ids per column are
    // spread over the 2 rows of b, hence the rule that 4 % 2 is 0.
    expect_node(r, {VORN_OP_MUL_MAT_ID, VORN_TYPE_F32, {32, 4, 5, 1}, {as, b, ids}});
    expect_new(r);
    // a transposed expert stack is reported before a wrong index type
    vorn_tensor * ast = vorn_permute(ctx, f32({32, 64, 8, 1}), 1, 0, 2, 3);
    EXPECT_DEATH(vorn_mul_mat_id(ctx, ast, b, f32({4, 5, 1, 1})), assert_re("!vorn_is_transposed(as)"));
    EXPECT_DEATH(vorn_mul_mat_id(ctx, as, b, f32({4, 5, 1, 1})), assert_re("ids->type == VORN_TYPE_I32"));
    EXPECT_DEATH(vorn_mul_mat_id(ctx, as, b, i32({3, 5, 1, 1})), assert_re("ids->ne[0] % b->ne[1] == 0"));
    // With no rows in b the remainder would divide by zero; the call has to end in the same
    // assertion instead.
    EXPECT_DEATH(vorn_mul_mat_id(ctx, as, f32({64, 0, 5, 1}), ids), assert_re("ids->ne[0] % b->ne[1] == 0"));

    vorn_tensor * x = f32({6, 9, 2, 1});
    vorn_tensor * y = f32({5, 9, 4, 3});
    vorn_tensor * o = vorn_out_prod(ctx, x, y);
    // x and y share ne[1] = 9, and the result pairs their ne[0], 6 and 5. The planes of x repeat
    // over those of y: 2 over 4 and 1 over 3.
    expect_node(o, {VORN_OP_OUT_PROD, VORN_TYPE_F32, {6, 5, 4, 3}, {x, y}});
    EXPECT_DEATH(vorn_out_prod(ctx, x, f32({5, 8, 4, 3})), assert_re("vorn_can_out_prod(a, b)"));
    EXPECT_DEATH(vorn_out_prod(ctx, f32({6, 9, 0, 1}), y), assert_re("vorn_can_out_prod(a, b)"));
}

TEST_F(Ops, ScaleAndSet) {
    vorn_tensor * a = f32({8, 4, 2, 1}, "a");
    // A plain scale is recorded as a scale with bias 0, so both forms fill the same two words.
    expect_node(vorn_scale(ctx, a, 2.0f), {VORN_OP_SCALE, VORN_TYPE_F32, {8, 4, 2, 1}, {a}, {fw(2.0f), fw(0.0f)}});
    expect_node(vorn_scale_bias(ctx, a, 2.0f, 1.0f), {VORN_OP_SCALE, VORN_TYPE_F32, {8, 4, 2, 1}, {a}, {fw(2.0f), fw(1.0f)}});
    expect_view_of(vorn_scale_inplace(ctx, a, 2.0f), a);
    expect_view_of(vorn_scale_bias_inplace(ctx, a, 2.0f, 1.0f), a);
    // Gaps between rows are accepted: 8 of 10 floats are used, with rows 40 bytes apart. Gaps
    // between planes are not: below, 4 rows of 32 bytes fill 128, but the planes lie 256 apart.
    vorn_tensor * padded_rows = vorn_view_2d(ctx, f32({10, 4, 1, 1}), 8, 4, 40, 0);
    EXPECT_EQ(vorn_scale(ctx, padded_rows, 0.5f)->op, VORN_OP_SCALE);
    vorn_tensor * gapped_planes = vorn_view_3d(ctx, f32({8, 4, 4, 1}), 8, 4, 2, 32, 256, 0);
    EXPECT_DEATH(vorn_scale(ctx, gapped_planes, 2.0f), assert_re("vorn_is_padded_1d(a)"));

    vorn_tensor * b = f32({8, 2, 1, 1});
    // The words are nb1, nb2, nb3, the offset and the in-place flag.
    expect_node(vorn_set(ctx, a, b, 32, 64, 256, 8), {VORN_OP_SET, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {32, 64, 256, 8, 0}});
    vorn_tensor * s1 = vorn_set_1d(ctx, a, b, 16);
    // The 1d form fills in the strides of a: 8 * 4 = 32, 32 * 4 = 128 and 128 * 2 = 256 bytes. The
    // 2d form below takes nb1 from the caller and the other two from a.
    expect_node(s1, {VORN_OP_SET, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {32, 128, 256, 16, 0}});
    expect_new(s1);
    vorn_tensor * s1i = vorn_set_1d_inplace(ctx, a, b, 16);
    expect_node(s1i, {VORN_OP_SET, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {32, 128, 256, 16, 1}});
    expect_view_of(s1i, a);
    expect_node(vorn_set_2d(ctx, a, b, 64, 4), {VORN_OP_SET, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {64, 128, 256, 4, 0}});
    expect_node(vorn_set_2d_inplace(ctx, a, b, 64, 4), {VORN_OP_SET, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {64, 128, 256, 4, 1}});
    expect_node(vorn_set_inplace(ctx, a, b, 1, 2, 3, 4), {VORN_OP_SET, VORN_TYPE_F32, {8, 4, 2, 1}, {a, b}, {1, 2, 3, 4, 1}});

    EXPECT_DEATH(vorn_set(ctx, b, a, 32, 64, 256, 0), assert_re("vorn_nelements(a) >= vorn_nelements(b)"));
    // The bound is exclusive, so 2^30 itself is refused. The stride on the next line is 2^31, one
    // more than INT32_MAX.
    EXPECT_DEATH(vorn_set(ctx, a, b, 32, 64, 256, (size_t) 1 << 30), assert_re("offset < (size_t)(1 << 30)"));
    EXPECT_DEATH(vorn_set(ctx, a, b, 32, (size_t) 1 << 31, 256, 0), assert_re("nb2 <= INT32_MAX"));
}

TEST_F(OpsNoAlloc, SetOfATensorPastTwoGigabytesIsRejected) {
    // a's own plane stride passes 2^31 bytes: as a 32-bit word it would turn negative
    vorn_tensor * a = f32({1024, 1024, 1024, 1});
    vorn_tensor * b = f32({16, 1, 1, 1});
    // With 256 planes nb[3] is 4096 * 1024 * 256 = 2^30 and still fits; the 1024 planes of a make
    // it 2^32. The 2d form fails too, since it also takes nb3 from a.
    EXPECT_EQ(vorn_set_1d(ctx, f32({1024, 1024, 256, 1}), b, 0)->op_params[2], 1 << 30);
    EXPECT_DEATH(vorn_set_1d(ctx, a, b, 0), assert_re("nb3 <= INT32_MAX"));
    EXPECT_DEATH(vorn_set_2d_inplace(ctx, a, b, 4096, 0), assert_re("nb3 <= INT32_MAX"));
}
