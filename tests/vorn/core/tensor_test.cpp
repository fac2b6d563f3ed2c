/*
 * Checks how a context creates tensor records and where their data pointers lead. Fresh tensors
 * get packed strides and data directly behind the record, while views borrow the data of the
 * tensor they were made from. strided_view adds hand-set strides to such a view, which is how the
 * transposed and reshaped cases are made. The death tests at the end expect impossible shapes,
 * types and view ranges to stop the process instead of yielding a record.
 */
#include "test-context.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A view of `base` with explicit extents and strides, built from the one
// record constructor the way every view-like operator builds its result.
vorn_tensor * strided_view(vorn_context * ctx, vorn_tensor * base, std::initializer_list<int64_t> ne,
                           std::initializer_list<size_t> nb, size_t offset) {
    // The constructor is given no strides, so it can only judge the range by extents and offset.
    // The strides written below are not checked again: callers must choose ones that stay inside
    // `base`, and pass at least one.
    vorn_tensor * v = vorn_new_tensor_impl(ctx, base->type, (int) ne.size(), ne.begin(), base, offset);
    int i = 0;
    for (size_t s : nb) v->nb[i++] = s;
    for (; i < VORN_MAX_DIMS; i++) v->nb[i] = v->nb[i - 1] * (size_t) v->ne[i - 1];
    return v;
}

} // namespace

// Literal sizes and offsets, so that adding, moving or resizing a field shows up here at once.
TEST(Tensor, RecordLayout) {
    EXPECT_EQ(sizeof(vorn_tensor), 336u);
    EXPECT_EQ(offsetof(vorn_tensor, ne), 16u);
    EXPECT_EQ(offsetof(vorn_tensor, op_params), 84u);
    EXPECT_EQ(offsetof(vorn_tensor, src), 152u);
    EXPECT_EQ(offsetof(vorn_tensor, name), 256u);
    EXPECT_EQ(sizeof(vorn_cgraph), 96u);
    EXPECT_EQ(sizeof(vorn_object), 32u);
}

TEST(Tensor, FreshRecordsHavePackedStrides) {
    auto ctx = make_context();
    // nb[0] is the size of one block, not of one element, and a row holds ne0 / block size blocks.
    // For Q2_K with 512 elements that is 2 * 84 = 168 bytes a row, then 168 * 3 = 504 a plane and
    // 504 * 2 = 1008 in all.
    struct row { vorn_type type; int64_t ne0, ne1, ne2; size_t nb0, nb1, nb2, nb3; } rows[] = {
        {VORN_TYPE_F32, 3, 2, 1, 4, 12, 24, 24},
        {VORN_TYPE_Q4_0, 64, 2, 1, 18, 36, 72, 72},
        {VORN_TYPE_F16, 5, 1, 3, 2, 10, 10, 30},
        {VORN_TYPE_Q2_K, 512, 3, 2, 84, 168, 504, 1008},
    };
    for (const auto & r : rows) {
        vorn_tensor * t = vorn_new_tensor_3d(ctx.get(), r.type, r.ne0, r.ne1, r.ne2);
        SCOPED_TRACE(vorn_type_name(r.type));
        EXPECT_EQ(t->ne[3], 1);
        EXPECT_EQ(t->nb[0], r.nb0);
        EXPECT_EQ(t->nb[1], r.nb1);
        EXPECT_EQ(t->nb[2], r.nb2);
        EXPECT_EQ(t->nb[3], r.nb3);
        EXPECT_EQ(t->op, VORN_OP_NONE);
        EXPECT_EQ(t->name[0], '\0');
        // The data begins right after the record, in the same context memory.
        EXPECT_EQ(t->data, (void *) (t + 1));
        EXPECT_TRUE(vorn_is_contiguous(t));
    }
}

TEST(Tensor, DataPlacement) {
    auto ctx = make_context();
    // Zero bytes of data give a null pointer, not an address behind the record.
    vorn_tensor * empty = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 0);
    EXPECT_EQ(empty->data, nullptr);

    auto nctx = make_context(1 << 16, true);
    vorn_tensor * base = vorn_new_tensor_2d(nctx.get(), VORN_TYPE_F32, 4, 4);
    EXPECT_EQ(base->data, nullptr);
    // A view takes its address from its base, so a base without data must give a view without
    // data.
    vorn_tensor * view = vorn_view_tensor(nctx.get(), base);
    EXPECT_EQ(view->data, nullptr);
}

TEST(Tensor, ViewsShareDataAndCollapseOntoTheBase) {
    auto ctx = make_context();
    vorn_tensor * base = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 64);
    vorn_set_name(base, "base");
    float * data = vorn_get_data_f32(base);
    for (int i = 0; i < 64; i++) data[i] = (float) i;

    vorn_tensor * v1 = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_F32, 1, (const int64_t[]){32}, base, 16);
    vorn_tensor * v2 = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_F32, 1, (const int64_t[]){8}, v1, 8);
    // A view of a view points at the root tensor, not at v1, and the offsets add up: 16 + 8 = 24
    // bytes, which is float 6.
    EXPECT_EQ(v2->view_src, base);
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ(v2->data, (char *) base->data + 24);
    EXPECT_EQ(((float *) v2->data)[0], 6.0f);
    EXPECT_EQ(vorn_used_mem(ctx.get()) % 16, 0u);

    vorn_tensor * whole = vorn_view_tensor(ctx.get(), base);
    EXPECT_STREQ(whole->name, "base (view)");
    EXPECT_EQ(whole->data, base->data);
}

TEST(Tensor, ViewsChangeExtentsAndStridesNeverData) {
    auto ctx = make_context();
    vorn_tensor * m = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 3, 2);
    float * d = vorn_get_data_f32(m);
    for (int i = 0; i < 6; i++) d[i] = (float) (10 + i);
    // A copy of all 6 * 4 bytes, taken with an explicit length since floats contain zero bytes.
    // The last check compares against it to show that making views wrote nothing.
    const std::string before((char *) m->data, 24);

    // transpose: swapped extents and strides
    vorn_tensor * t = strided_view(ctx.get(), m, {2, 3}, {12, 4}, 0);
    EXPECT_TRUE(vorn_is_transposed(t));
    EXPECT_TRUE(vorn_is_permuted(t));
    EXPECT_FALSE(vorn_is_contiguous(t));
    // Not contiguous in order, yet without gaps: six floats span exactly 24 bytes.
    EXPECT_TRUE(vorn_is_contiguously_allocated(t));
    EXPECT_EQ(vorn_nbytes(t), 24u);
    // element (i0=1, i1=2) of the transpose is element (2, 1) of m
    EXPECT_EQ(*(float *) ((char *) t->data + 1 * t->nb[0] + 2 * t->nb[1]), d[2 + 1 * 3]);

    // a view of the transpose keeps its strides
    vorn_tensor * tv = vorn_view_tensor(ctx.get(), t);
    EXPECT_EQ(tv->nb[0], 12u);
    EXPECT_EQ(tv->nb[1], 4u);
    // The base is m, not the transpose it was taken from.
    EXPECT_EQ(tv->view_src, m);

    // reshape of a packed tensor: packed again
    vorn_tensor * r = strided_view(ctx.get(), m, {6}, {4}, 0);
    EXPECT_TRUE(vorn_is_contiguous(r));
    EXPECT_EQ(std::string((char *) m->data, 24), before);
}

TEST(Tensor, NamesAreCutAt63Characters) {
    auto ctx = make_context();
    vorn_tensor * t = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 1);
    const std::string longname(70, 'n');
    vorn_set_name(t, longname.c_str());
    EXPECT_EQ(std::string(vorn_get_name(t)), longname.substr(0, 63));
    // The cut falls inside the 70 letters, so the "-5" is lost and the result equals the plain
    // long name.
    vorn_format_name(t, "%s-%d", longname.c_str(), 5);
    EXPECT_EQ(std::string(t->name), longname.substr(0, 63));
    EXPECT_EQ(vorn_set_name(t, "short"), t);
    EXPECT_STREQ(t->name, "short");
}

TEST(Tensor, UnravelIndex) {
    auto ctx = make_context();
    vorn_tensor * t = vorn_new_tensor_4d(ctx.get(), VORN_TYPE_F32, 4, 3, 2, 1);
    int64_t i0, i1, i2, i3;
    // 23 = 3 + 2 * 4 + 1 * 12, with the innermost index running fastest.
    vorn_unravel_index(t, 23, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 3); EXPECT_EQ(i1, 2); EXPECT_EQ(i2, 1); EXPECT_EQ(i3, 0);
    // Callers may pass null for indices they do not need; 5 = 1 + 1 * 4.
    vorn_unravel_index(t, 5, &i0, nullptr, nullptr, nullptr);
    EXPECT_EQ(i0, 1);
}

TEST(Tensor, DupTakesShapeOnly) {
    auto ctx = make_context();
    vorn_tensor * a = vorn_new_tensor_3d(ctx.get(), VORN_TYPE_F16, 6, 5, 4);
    vorn_set_name(a, "a");
    // Set by hand so that a duplicate which carried the operation over would be noticed.
    a->op = VORN_OP_ADD;
    vorn_tensor * b = vorn_dup_tensor(ctx.get(), a);
    EXPECT_TRUE(vorn_are_same_shape(a, b));
    EXPECT_EQ(b->type, VORN_TYPE_F16);
    EXPECT_EQ(b->op, VORN_OP_NONE);
    EXPECT_STREQ(b->name, "");
    EXPECT_NE(b->data, a->data);
}

using TensorDeathTest = testing::Test;

TEST_F(TensorDeathTest, InvalidRecordsAreFatal) {
    auto ctx = make_context();
    vorn_context * c = ctx.get();
    // Five entries, so the call with 5 dimensions has a full array behind it and only the count is
    // wrong.
    const int64_t ne[5] = {4, 4, 4, 4, 4};
    EXPECT_DEATH(vorn_new_tensor(c, VORN_TYPE_F32, 0, ne), "n_dims >= 1 && n_dims <= VORN_MAX_DIMS");
    EXPECT_DEATH(vorn_new_tensor(c, VORN_TYPE_F32, 5, ne), "n_dims >= 1 && n_dims <= VORN_MAX_DIMS");
    EXPECT_DEATH(vorn_new_tensor(c, (vorn_type) 43, 1, ne), "type >= 0 && type < VORN_TYPE_COUNT");
    // retired codes, negative extents, partial blocks and wrapping sizes never give a record
    EXPECT_DEATH(vorn_new_tensor_1d(c, (vorn_type) 4, 4), "blck_size > 0");
    EXPECT_DEATH(vorn_new_tensor_2d(c, VORN_TYPE_F32, 4, -1), "ne\\[i\\] >= 0");
    EXPECT_DEATH(vorn_new_tensor_1d(c, VORN_TYPE_Q4_0, 33), "ne\\[0\\] % blck_size == 0");
    EXPECT_DEATH(vorn_new_tensor_4d(c, VORN_TYPE_F32, INT64_C(1) << 40, INT64_C(1) << 40, 1, 1), "overflow");
    // The extents multiply to 2^65, which wraps to 0 in 64 bits and would look like an empty
    // tensor. With no_alloc on, no failed allocation can hide a missing check. The death test runs
    // in a child process, so the setting does not reach this context.
    EXPECT_DEATH({ vorn_set_no_alloc(c, true); vorn_new_tensor_4d(c, VORN_TYPE_F32, INT64_C(1) << 21, INT64_C(1) << 21, INT64_C(1) << 21, 4); }, "overflow");
}

TEST_F(TensorDeathTest, ViewsMustLieInsideTheirBase) {
    auto ctx = make_context();
    vorn_tensor * base = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
    const char * text = "VORN_ASSERT\\(view_src == NULL \\|\\| data_size == 0 \\|\\| data_size \\+ view_offs <= vorn_nbytes\\(view_src\\)\\) failed";
    // The base has 64 bytes; 10 floats from offset 32 would end at 40 + 32 = 72.
    EXPECT_DEATH(vorn_new_tensor_impl(ctx.get(), VORN_TYPE_F32, 1, (const int64_t[]){10}, base, 32), text);
    // an offset so large that offset + size wraps must still be refused
    EXPECT_DEATH(vorn_new_tensor_impl(ctx.get(), VORN_TYPE_F32, 1, (const int64_t[]){4}, base, SIZE_MAX - 8), text);
}
