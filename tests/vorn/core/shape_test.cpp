/*
 * Checks the functions that judge a tensor's layout from its type, its extents in ne and its byte
 * strides in nb. The records are built by hand through make_record, without a context or data, so
 * strides that no operator would give can be tried too. One table sends each layout through the
 * same list of size, contiguity, transposition and permutation checks. The tests after it cover
 * sizes and ranks, channel order, and comparisons of two records.
 */
#include "test-context.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

namespace {

// A record with hand-set extents and strides: the predicates read nothing else.
vorn_tensor make_record(vorn_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb) {
    // Value-initialised, so the fields not set here are zero; the vorn_is_view check in
    // Comparisons relies on that.
    vorn_tensor t{};
    t.type = type;
    int i = 0;
    for (int64_t e : ne) t.ne[i++] = e;
    // Extents left out become 1. Neither list may hold more than four values.
    for (; i < 4; i++) t.ne[i] = 1;
    i = 0;
    for (size_t s : nb) t.nb[i++] = s;
    // Missing strides continue from the last one given: {3, 2} with {4, 12} gets nb[2] = 12 * 2 =
    // 24 and nb[3] = 24. At least one stride must be given. Block types need nb[1] as well,
    // because ne[0] counts elements, not blocks.
    for (; i < 4; i++) t.nb[i] = t.nb[i - 1] * (size_t) t.ne[i - 1];
    return t;
}

// Rows fill this by position, so the order of the flags here must match the order of the values in
// the table.
struct layout_case {
    const char * what;
    vorn_tensor t;
    size_t nbytes;
    bool contiguous, contiguous_1, contiguous_2, to_1, to_2, to_3, allocated, transposed, permuted;
};

} // namespace

TEST(Shape, LayoutPredicatesClassifyEachCase) {
    // The byte counts are the distance to the end of the last element, gaps included: "spaced
    // rows" gives 4 + 3*4 + 2*32 + 1*96 = 176. In the last row the plane stride 16 equals the
    // packed 4 * 4 but not ne[1] * nb[1] = 1000, which is where contiguous and contiguous_1 part.
    const layout_case cases[] = {
        {"packed {3,2}", make_record(VORN_TYPE_F32, {3, 2}, {4, 12}), 24, true, true, true, true, true, true, true, false, false},
        {"transpose", make_record(VORN_TYPE_F32, {2, 3}, {12, 4, 24, 24}), 24, false, false, false, false, false, false, true, true, true},
        {"every second element", make_record(VORN_TYPE_F32, {3}, {8}), 20, false, false, false, false, false, false, false, false, false},
        {"spaced rows", make_record(VORN_TYPE_F32, {4, 3, 2}, {4, 32, 96, 192}), 176, false, true, true, true, false, false, false, false, false},
        {"spaced planes", make_record(VORN_TYPE_F32, {4, 3, 2, 2}, {4, 16, 64, 128}), 240, false, false, true, true, true, false, false, false, false},
        {"spaced batches", make_record(VORN_TYPE_F32, {4, 3, 2, 2}, {4, 16, 48, 100}), 196, false, false, false, true, true, true, false, false, false},
        {"q4_0 {64,2}", make_record(VORN_TYPE_Q4_0, {64, 2}, {18, 36}), 72, true, true, true, true, true, true, true, false, false},
        {"one q4_0 block, odd stride", make_record(VORN_TYPE_Q4_0, {32, 2}, {99, 18}), 117, true, true, true, true, true, true, false, true, true},
        {"ne1 = 1 any stride", make_record(VORN_TYPE_F32, {4, 1, 3}, {4, 1000, 16}), 48, true, false, true, true, true, true, true, false, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const vorn_tensor * t = &c.t;
        EXPECT_EQ(vorn_nbytes(t), c.nbytes);
        EXPECT_EQ(vorn_is_contiguous(t), c.contiguous);
        // Shares its column with vorn_is_contiguous: the two must agree on each layout.
        EXPECT_EQ(vorn_is_contiguous_0(t), c.contiguous);
        EXPECT_EQ(vorn_is_contiguous_1(t), c.contiguous_1);
        EXPECT_EQ(vorn_is_contiguous_2(t), c.contiguous_2);
        EXPECT_EQ(vorn_is_contiguous_to_1(t), c.to_1);
        EXPECT_EQ(vorn_is_contiguous_rows(t), c.to_1);
        EXPECT_EQ(vorn_is_contiguous_to_2(t), c.to_2);
        EXPECT_EQ(vorn_is_contiguous_to_3(t), c.to_3);
        EXPECT_EQ(vorn_is_contiguously_allocated(t), c.allocated);
        EXPECT_EQ(vorn_is_transposed(t), c.transposed);
        EXPECT_EQ(vorn_is_permuted(t), c.permuted);
    }
}

TEST(Shape, SizesAndRanks) {
    vorn_tensor t = make_record(VORN_TYPE_F32, {3, 2}, {4, 12});
    EXPECT_EQ(vorn_nbytes_pad(&t), 32u);
    EXPECT_EQ(vorn_nelements(&t), 6);
    EXPECT_EQ(vorn_nrows(&t), 2);
    EXPECT_EQ(vorn_element_size(&t), 4u);

    // For -1 a plain sum of (extent - 1) * stride would be 4 + 2*4 - 2*12 = -12, a huge number
    // once unsigned; the answer has to be 0.
    for (int64_t bad : {0, -1}) {
        vorn_tensor e = make_record(VORN_TYPE_F32, {3, bad}, {4, 12});
        EXPECT_EQ(vorn_nbytes(&e), 0u);
        EXPECT_EQ(vorn_nbytes_pad(&e), 0u);
    }
    vorn_tensor e0 = make_record(VORN_TYPE_F32, {3, 0}, {4, 12});
    EXPECT_TRUE(vorn_is_empty(&e0));

    // The rank is the position of the outermost extent other than 1, so {5, 1, 3, 1} has rank 3,
    // and all ones still count as 1. The flags nest: a scalar is also a vector, a matrix and 3d.
    struct { std::initializer_list<int64_t> ne; int dims; bool scalar, vector, matrix, is3d; } ranks[] = {
        {{5, 1, 1, 1}, 1, false, true, true, true},
        {{5, 1, 3, 1}, 3, false, false, false, true},
        {{1, 1, 1, 1}, 1, true, true, true, true},
        {{1, 1, 1, 2}, 4, false, false, false, false},
        {{2, 2}, 2, false, false, true, true},
    };
    for (const auto & r : ranks) {
        vorn_tensor x = make_record(VORN_TYPE_F32, r.ne, {4});
        EXPECT_EQ(vorn_n_dims(&x), r.dims);
        EXPECT_EQ(vorn_is_scalar(&x), r.scalar);
        EXPECT_EQ(vorn_is_vector(&x), r.vector);
        EXPECT_EQ(vorn_is_matrix(&x), r.matrix);
        EXPECT_EQ(vorn_is_3d(&x), r.is3d);
    }
}

TEST(Shape, ChannelsInnermost) {
    // {W, H, C} stored with C fastest: nb[2] = 4 < nb[0] = 4*C < nb[1]
    vorn_tensor t = make_record(VORN_TYPE_F32, {5, 4, 3}, {12, 60, 4, 240});
    EXPECT_TRUE(vorn_is_contiguous_channels(&t));
    vorn_tensor p = make_record(VORN_TYPE_F32, {5, 4, 3}, {4, 20, 80});
    EXPECT_FALSE(vorn_is_contiguous_channels(&p));
    // channels innermost, but the rows run faster than the columns
    vorn_tensor r = make_record(VORN_TYPE_F32, {5, 4, 3}, {48, 12, 4, 240});
    EXPECT_FALSE(vorn_is_contiguous_channels(&r));
}

TEST(Shape, Comparisons) {
    vorn_tensor a = make_record(VORN_TYPE_F32, {2, 3}, {4});
    vorn_tensor b = make_record(VORN_TYPE_F32, {4, 9}, {4});
    vorn_tensor c = make_record(VORN_TYPE_F32, {4, 8}, {4});
    // Each extent of the second must be a multiple of the first's: 4 = 2*2 and 9 = 3*3 pass, while
    // 8 is no multiple of 3.
    EXPECT_TRUE(vorn_can_repeat(&a, &b));
    EXPECT_FALSE(vorn_can_repeat(&a, &c));
    // every dimension counts, the outermost too
    vorn_tensor a4 = make_record(VORN_TYPE_F32, {2, 3, 1, 2}, {4});
    vorn_tensor b4 = make_record(VORN_TYPE_F32, {4, 9, 1, 3}, {4});
    EXPECT_FALSE(vorn_can_repeat(&a4, &b4));
    // only the two outer dimensions swapped is a permutation too
    vorn_tensor outer = make_record(VORN_TYPE_F32, {2, 3, 2, 2}, {4, 8, 48, 24});
    EXPECT_TRUE(vorn_is_permuted(&outer));
    EXPECT_FALSE(vorn_is_transposed(&outer));
    // An empty tensor repeats only into another empty one, even where the shapes differ.
    vorn_tensor e1 = make_record(VORN_TYPE_F32, {0, 3}, {4});
    vorn_tensor e2 = make_record(VORN_TYPE_F32, {2, 0}, {4});
    EXPECT_TRUE(vorn_can_repeat(&e1, &e2));
    EXPECT_FALSE(vorn_can_repeat(&e1, &a));
    EXPECT_TRUE(vorn_can_repeat(&a, &e1));  // 0 is a multiple of every extent
    EXPECT_TRUE(vorn_are_same_shape(&a, &a));
    EXPECT_FALSE(vorn_are_same_shape(&a, &b));
    // Same extents as `a`, but strides 12, 4 against 4, 8.
    vorn_tensor at = make_record(VORN_TYPE_F32, {2, 3}, {12, 4});
    EXPECT_FALSE(vorn_are_same_stride(&a, &at));
    EXPECT_TRUE(vorn_are_same_stride(&a, &a));
    EXPECT_FALSE(vorn_is_view(&a));
}
