/*
 * Checks the constructors that copy, reshape, view and permute tensors, by looking at the records
 * they return; no graph is run. Results that share memory must carry the base tensor in view_src
 * and the summed byte offset in view_offs, while src keeps the immediate parent. Copies into fresh
 * memory must have no view_src. Bad arguments are checked by death tests that match the assertion
 * text, and some arguments break two rules at once to pin down which is tested first.
 */
#include <cstring>
#include <string>
#include "ops-test.h"

using namespace ops_test;

// The result is a view of the destination, so type and shape come from cache: {8} in F16, not {4,
// 2} in F32. Just the element counts have to agree, 4 * 2 = 8.
TEST_F(Ops, CopyWritesIntoItsDestination) {
    vorn_tensor * k = f32({4, 2, 1, 1}, "k");
    vorn_tensor * cache = f16({8, 1, 1, 1}, "cache");
    vorn_tensor * r = vorn_cpy(ctx, k, cache);
    expect_node(r, {VORN_OP_CPY, VORN_TYPE_F16, {8, 1, 1, 1}, {k, cache}});
    EXPECT_STREQ(r->name, "cache (copy of k)");
    EXPECT_EQ(r->data, cache->data);
    EXPECT_EQ(r->view_src, cache);

    vorn_tensor * unnamed = f32({2, 4, 1, 1});
    // With an unnamed destination the name is built from the source instead.
    EXPECT_STREQ(vorn_cpy(ctx, k, unnamed)->name, "k (copy)");
    // the destination's strides are kept, so a strided window can be written
    vorn_tensor * window = vorn_view_2d(ctx, f32({6, 4, 1, 1}), 2, 4, 24, 8);
    // The window takes 2 floats from each 6-float row, starting at byte 8. Packed rows would be 8
    // bytes apart; keeping 24 is what leaves the rest of each row untouched.
    vorn_tensor * rw = vorn_cpy(ctx, k, window);
    EXPECT_EQ(rw->nb[1], 24u);
    EXPECT_EQ(rw->view_offs, 8u);
    EXPECT_DEATH(vorn_cpy(ctx, f32({6, 1, 1, 1}), cache), assert_re("vorn_nelements(a) == vorn_nelements(b)"));

    vorn_tensor * c = vorn_cast(ctx, k, VORN_TYPE_F16);
    // A cast is a copy into itself: src[1] is the result node, so code that follows sources meets
    // a node that points back at itself.
    expect_node(c, {VORN_OP_CPY, VORN_TYPE_F16, {4, 2, 1, 1}, {k, c}});
    EXPECT_STREQ(c->name, "k (copy)");
    EXPECT_EQ(c->view_src, nullptr);
}

TEST_F(Ops, ContiguousCopies) {
    vorn_tensor * a = f32({4, 6, 1, 1}, "a");
    vorn_tensor * at = vorn_transpose(ctx, a);
    vorn_tensor * c = vorn_cont(ctx, at);
    expect_node(c, {VORN_OP_CONT, VORN_TYPE_F32, {6, 4, 1, 1}, {at}});
    EXPECT_STREQ(c->name, "a (transposed) (cont)");
    EXPECT_EQ(c->view_src, nullptr);
    EXPECT_TRUE(vorn_is_contiguous(c));

    // These forms copy and reshape in one node, with the 24 elements of a kept in each shape.
    expect_node(vorn_cont_2d(ctx, a, 6, 4), {VORN_OP_CONT, VORN_TYPE_F32, {6, 4, 1, 1}, {a}});
    expect_node(vorn_cont_1d(ctx, a, 24), {VORN_OP_CONT, VORN_TYPE_F32, {24, 1, 1, 1}, {a}});
    expect_node(vorn_cont_3d(ctx, a, 2, 3, 4), {VORN_OP_CONT, VORN_TYPE_F32, {2, 3, 4, 1}, {a}});
    expect_node(vorn_cont_4d(ctx, a, 2, 3, 2, 2), {VORN_OP_CONT, VORN_TYPE_F32, {2, 3, 2, 2}, {a}});
    // 5 * 5 = 25 against 24 elements. The text names four extents even for the 2d form, unlike
    // vorn_reshape_2d, whose assertion names two.
    EXPECT_DEATH(vorn_cont_2d(ctx, a, 5, 5), assert_re("vorn_nelements(a) == (ne0*ne1*ne2*ne3)"));
}

TEST_F(Ops, ReshapesAreViewsWithPackedStrides) {
    vorn_tensor * a = f16({6, 4, 1, 1}, "a");
    vorn_tensor * r2 = vorn_reshape_2d(ctx, a, 8, 3);
    expect_node(r2, {VORN_OP_RESHAPE, VORN_TYPE_F16, {8, 3, 1, 1}, {a}});
    EXPECT_STREQ(r2->name, "a (reshaped)");
    EXPECT_EQ(r2->view_src, a);
    EXPECT_EQ(r2->data, a->data);
    // Strides are recomputed from the new shape: 8 elements of 2 bytes.
    EXPECT_EQ(r2->nb[1], 16u);

    expect_node(vorn_reshape_1d(ctx, a, 24), {VORN_OP_RESHAPE, VORN_TYPE_F16, {24, 1, 1, 1}, {a}});
    expect_node(vorn_reshape_3d(ctx, a, 2, 3, 4), {VORN_OP_RESHAPE, VORN_TYPE_F16, {2, 3, 4, 1}, {a}});
    expect_node(vorn_reshape_4d(ctx, a, 2, 3, 2, 2), {VORN_OP_RESHAPE, VORN_TYPE_F16, {2, 3, 2, 2}, {a}});
    // Just the extents of shape are used: the result stays F16 and shape is not among its sources.
    vorn_tensor * shape = f32({3, 8, 1, 1});
    expect_node(vorn_reshape(ctx, a, shape), {VORN_OP_RESHAPE, VORN_TYPE_F16, {3, 8, 1, 1}, {a}});

    // a reshape of a reshape points at the base
    vorn_tensor * rr = vorn_reshape_1d(ctx, r2, 24);
    EXPECT_EQ(rr->view_src, a);
    EXPECT_EQ(rr->src[0], r2);

    // at breaks both rules below, being non-contiguous and having 24 elements where 25 are asked
    // for, so the message shows which test runs first.
    vorn_tensor * at = vorn_transpose(ctx, a);
    // contiguity is tested before the element count
    EXPECT_DEATH(vorn_reshape_2d(ctx, at, 5, 5), assert_re("vorn_is_contiguous(a)"));
    EXPECT_DEATH(vorn_reshape_2d(ctx, a, 5, 5), assert_re("vorn_nelements(a) == ne0*ne1"));
    EXPECT_DEATH(vorn_reshape_3d(ctx, a, 5, 5, 1), assert_re("vorn_nelements(a) == ne0*ne1*ne2"));
    EXPECT_DEATH(vorn_reshape(ctx, a, f32({5, 1, 1, 1})), assert_re("vorn_nelements(a) == vorn_nelements(b)"));
}

TEST_F(Ops, ViewsAtAnOffset) {
    vorn_tensor * a = f32({64, 1, 1, 1}, "a");
    vorn_tensor * v = vorn_view_2d(ctx, a, 4, 3, 64, 32);
    expect_node(v, {VORN_OP_VIEW, VORN_TYPE_F32, {4, 3, 1, 1}, {a}, {32, 0}});
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 64u);
    // The caller gives nb[1] alone; the higher strides follow from it: 64 * 3 rows = 192, then 192
    // * 1 plane = 192.
    EXPECT_EQ(v->nb[2], 192u);
    EXPECT_EQ(v->nb[3], 192u);
    EXPECT_EQ(v->data, (char *) a->data + 32);
    EXPECT_STREQ(v->name, "a (view)");

    // a view of a view adds the offsets; its words hold only its own
    vorn_tensor * vv = vorn_view_1d(ctx, v, 2, 8);
    expect_node(vv, {VORN_OP_VIEW, VORN_TYPE_F32, {2, 1, 1, 1}, {v}, {8, 0}});
    EXPECT_EQ(vv->view_src, a);
    EXPECT_EQ(vv->view_offs, 40u);
    EXPECT_EQ(vv->data, (char *) a->data + 40);

    vorn_tensor * v3 = vorn_view_3d(ctx, a, 2, 3, 4, 8, 24, 4);
    EXPECT_EQ(v3->nb[1], 8u);
    // Here two strides are given and the last is derived, 24 * 4 = 96. The 4d form below takes all
    // three as they are.
    EXPECT_EQ(v3->nb[2], 24u);
    EXPECT_EQ(v3->nb[3], 96u);
    vorn_tensor * v4 = vorn_view_4d(ctx, a, 2, 2, 2, 2, 16, 32, 64, 0);
    EXPECT_EQ(v4->nb[3], 64u);
    // nb[0] is the type size, never taken from a strided source
    vorn_tensor * strided = vorn_transpose(ctx, f32({4, 4, 1, 1}));
    // The transposed source has nb[0] = 16, so this view walks consecutive floats in memory, not
    // the elements of a transposed row.
    EXPECT_EQ(vorn_view_1d(ctx, strided, 4, 0)->nb[0], 4u);
}

TEST_F(Ops, ViewsMustStayInsideTheirBase) {
    vorn_tensor * a = f32({64, 1, 1, 1});
    const char * rule = "view_offs + vorn_nbytes(view) <= vorn_nbytes(view_src)";
    // 32 + 48 packed bytes fit, but with rows 128 bytes apart the view spans 304
    EXPECT_DEATH(vorn_view_2d(ctx, a, 4, 3, 128, 32), assert_re(rule));
    // The base has 256 bytes, and the last row starts at 240 + 16 = 256, so the view would end at
    // 272.
    EXPECT_DEATH(vorn_view_3d(ctx, a, 4, 2, 2, 16, 240, 0), assert_re(rule));
    // rows 112 bytes apart span 240, which fits from byte 16 but not from byte 32
    EXPECT_DEATH(vorn_view_2d(ctx, a, 4, 3, 112, 32), assert_re(rule));
    // the last byte exactly at the end is fine
    EXPECT_EQ(vorn_view_2d(ctx, a, 4, 3, 112, 16)->ne[1], 3);
    // 60 floats take 240 bytes, and 20 more for the offset make 260, past the 256 of the base.
    EXPECT_DEATH(vorn_view_1d(ctx, a, 60, 20), "");
}

// An offset of 2^32 + 24 doesn't fit one 32-bit parameter word, so it is stored low word first:
// 24, then 1. The 8 GiB base needs the context without data, and the view's data must stay null,
// not become the bare offset.
TEST_F(OpsNoAlloc, ViewOffsetsTravelAsTwoWords) {
    vorn_tensor * big = t(VORN_TYPE_I8, {1 << 20, 1 << 13, 1, 1}); // 8 GiB, no data
    const size_t offset = ((size_t) 1 << 32) + 24;
    vorn_tensor * v = vorn_view_1d(ctx, big, 16, offset);
    expect_words(v, {24, 1});
    EXPECT_EQ(v->view_offs, offset);
    EXPECT_EQ(v->data, nullptr);
}

TEST_F(Ops, Permutations) {
    vorn_tensor * a = f32({2, 3, 4, 5}, "t");
    vorn_tensor * p = vorn_permute(ctx, a, 0, 1, 3, 2);
    expect_node(p, {VORN_OP_PERMUTE, VORN_TYPE_F32, {2, 3, 5, 4}, {a}, {0, 1, 3, 2}});
    EXPECT_EQ(p->nb[0], a->nb[0]);
    EXPECT_EQ(p->nb[1], a->nb[1]);
    EXPECT_EQ(p->nb[2], a->nb[3]);
    EXPECT_EQ(p->nb[3], a->nb[2]);
    EXPECT_STREQ(p->name, "t (permuted)");
    EXPECT_EQ(p->data, a->data);

    // axis i names where source dimension i goes
    vorn_tensor * q = vorn_permute(ctx, a, 2, 0, 3, 1);
    // With axes 2, 0, 3, 1 the extents 2, 3, 4, 5 go to places 2, 0, 3 and 1, which gives {3, 5,
    // 2, 4}. Strides move along with their extents.
    EXPECT_EQ(q->ne[0], 3);
    EXPECT_EQ(q->ne[1], 5);
    EXPECT_EQ(q->ne[2], 2);
    EXPECT_EQ(q->ne[3], 4);
    EXPECT_EQ(q->nb[2], a->nb[0]);

    // A transpose has the layout of a permute that swaps the first two axes, but it is recorded
    // under its own op.
    vorn_tensor * tp = vorn_transpose(ctx, a);
    vorn_tensor * pp = vorn_permute(ctx, a, 1, 0, 2, 3);
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        EXPECT_EQ(tp->ne[i], pp->ne[i]);
        EXPECT_EQ(tp->nb[i], pp->nb[i]);
    }

    // every pair of axes that names one target twice
    for (int i = 0; i < VORN_MAX_DIMS; i++) {
        // Copying one axis over a later one leaves the other two distinct and all four in range,
        // so a single assertion can fail and its text must name this pair. For i = 0, j = 1 the
        // axes are 0, 0, 2, 3.
        for (int j = i + 1; j < VORN_MAX_DIMS; j++) {
            int ax[VORN_MAX_DIMS] = {0, 1, 2, 3};
            ax[j] = ax[i];
            const std::string rule = "axis" + std::to_string(i) + " != axis" + std::to_string(j);
            EXPECT_DEATH(vorn_permute(ctx, a, ax[0], ax[1], ax[2], ax[3]), assert_re(rule)) << rule;
        }
    }
    // a range failure comes before any distinctness test
    EXPECT_DEATH(vorn_permute(ctx, a, 4, 4, 1, 2), assert_re("axis0 >= 0 && axis0 < VORN_MAX_DIMS"));
    EXPECT_DEATH(vorn_permute(ctx, a, 0, 1, 2, -1), assert_re("axis3 >= 0 && axis3 < VORN_MAX_DIMS"));
}

// A derived name keeps the first VORN_MAX_NAME - 1 bytes of the source's
// name and its suffix, never more, however long the chain grows.
TEST_F(Ops, DerivedNamesAreCutAtTheNameSize) {
    const std::string base(60, 'n');
    vorn_tensor * a = f32({3, 2, 1, 1}, base.c_str());
    vorn_tensor * t = vorn_transpose(ctx, a);
    EXPECT_EQ(std::string(t->name), (base + " (transposed)").substr(0, VORN_MAX_NAME - 1));
    // t's name already fills the buffer, so the second transpose and the view have no room for
    // their suffixes and v ends up with the same name as t.
    vorn_tensor * v = vorn_view_tensor(ctx, vorn_transpose(ctx, t));
    EXPECT_EQ(std::strlen(v->name), (size_t) VORN_MAX_NAME - 1);
    EXPECT_EQ(std::string(v->name), std::string(t->name).substr(0, VORN_MAX_NAME - 1));
}

TEST_F(Ops, TransposeTwiceRestoresTheLayout) {
    vorn_tensor * a = f32({3, 2, 1, 1}, "m");
    vorn_tensor * t1 = vorn_transpose(ctx, a);
    expect_node(t1, {VORN_OP_TRANSPOSE, VORN_TYPE_F32, {2, 3, 1, 1}, {a}});
    EXPECT_EQ(t1->nb[0], 12u);
    EXPECT_EQ(t1->nb[1], 4u);
    EXPECT_TRUE(vorn_is_transposed(t1));
    vorn_tensor * t2 = vorn_transpose(ctx, t1);
    // Two transposes don't cancel out: the layout is that of a again, but the node remains a
    // TRANSPOSE with t1 as its parent and a as its base.
    EXPECT_EQ(t2->op, VORN_OP_TRANSPOSE);
    EXPECT_STREQ(t2->name, "m (transposed) (transposed)");
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        EXPECT_EQ(t2->ne[i], a->ne[i]);
        EXPECT_EQ(t2->nb[i], a->nb[i]);
    }
    EXPECT_EQ(t2->view_src, a);
}
