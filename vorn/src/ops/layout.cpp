// Copies, casts, reshapes, views, permutations and transposes. The view
// nodes share their source's memory; only their extents, strides and view
// offset matter to the backends.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// The new tensor is a view of a at offset 0, so no data moves. Its strides are packed for the new
// extents, which is why each caller first requires a to be contiguous with the same element count.
vorn_tensor * reshape_impl(vorn_context * ctx, vorn_tensor * a, std::initializer_list<int64_t> ne) {
    vorn_tensor * result = vorn_new_tensor_impl(ctx, a->type, (int) ne.size(), ne.begin(), a, 0);
    vorn_name_join(result, a->name, " (reshaped)");
    return node(result, VORN_OP_RESHAPE, {a});
}

// A view at a byte offset with the given strides of dimensions 1 and up.
// The record constructor checks the view against its base with packed
// strides; the real strides can reach further, so the span is checked again.
vorn_tensor * view_impl(vorn_context * ctx, vorn_tensor * a, std::initializer_list<int64_t> ne,
                        std::initializer_list<size_t> nb, size_t offset) {
    vorn_tensor * result = vorn_new_tensor_impl(ctx, a->type, (int) ne.size(), ne.begin(), a, offset);
    int i = 1;
    // Fills the strides from dimension 1 upwards; nb[0] stays as the constructor set it. An empty
    // list, as in vorn_view_1d, leaves the packed strides in place.
    for (size_t s : nb) {
        result->nb[i++] = s;
    }
    const size_t base_bytes = vorn_nbytes(result->view_src);
    // The offset is compared first and then subtracted, because adding it to the view's size could
    // wrap around in unsigned arithmetic.
    VORN_ASSERT_AS(result->view_offs <= base_bytes && vorn_nbytes(result) <= base_bytes - result->view_offs,
                   "view_offs + vorn_nbytes(view) <= vorn_nbytes(view_src)");
    vorn_name_join(result, a->name, " (view)");
    // Splits the offset into a low and a high 32-bit half: 0x100000010 is stored as 16 and 1.
    // Widening to 64 bits before the shift matters where size_t has 32 bits, since shifting by the
    // full width is undefined.
    vorn_op_params_set(result, vorn_view_params{(int32_t) (uint32_t) offset, (int32_t) (uint32_t) ((uint64_t) offset >> 32)});
    return node(result, VORN_OP_VIEW, {a});
}

// Unlike a reshape, this allocates a new tensor, so the source may have any strides. The element
// count is left to the callers.
vorn_tensor * cont_impl(vorn_context * ctx, vorn_tensor * a, std::initializer_list<int64_t> ne) {
    vorn_tensor * result = new_result(ctx, a->type, ne);
    vorn_name_join(result, a->name, " (cont)");
    return node(result, VORN_OP_CONT, {a});
}

} // namespace

extern "C" {

vorn_tensor * vorn_cpy(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    // Only the counts have to agree; the shapes and types may differ, and the result has those of
    // b.
    VORN_ASSERT(vorn_nelements(a) == vorn_nelements(b));
    // The node writes into b's memory; its users read b's data.
    vorn_tensor * result = vorn_view_tensor(ctx, b);
    if (b->name[0] != '\0') {
        vorn_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        vorn_name_join(result, a->name, " (copy)");
    }
    return node(result, VORN_OP_CPY, {a, b});
}

vorn_tensor * vorn_cast(vorn_context * ctx, vorn_tensor * a, enum vorn_type type) {
    // Keeps the four extents of a and changes only the type.
    vorn_tensor * result = vorn_new_tensor_impl(ctx, type, VORN_MAX_DIMS, a->ne, nullptr, 0);
    vorn_name_join(result, a->name, " (copy)");
    // A copy into its own new tensor: the result is its own destination.
    return node(result, VORN_OP_CPY, {a, result});
}

// Used after a permutation to get packed memory, which the reshape constructors insist on.
vorn_tensor * vorn_cont(vorn_context * ctx, vorn_tensor * a) {
    return cont_impl(ctx, a, {a->ne[0], a->ne[1], a->ne[2], a->ne[3]});
}

// The shorter forms fill the remaining extents with 1 and rely on the count check in vorn_cont_4d.
vorn_tensor * vorn_cont_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0) {
    return vorn_cont_4d(ctx, a, ne0, 1, 1, 1);
}

vorn_tensor * vorn_cont_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1) {
    return vorn_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

vorn_tensor * vorn_cont_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return vorn_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

vorn_tensor * vorn_cont_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    VORN_ASSERT(vorn_nelements(a) == (ne0*ne1*ne2*ne3));
    return cont_impl(ctx, a, {ne0, ne1, ne2, ne3});
}

// Only the shape of b is used; it does not become a source of the node, so the graph gains no
// dependency on it.
vorn_tensor * vorn_reshape(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(vorn_nelements(a) == vorn_nelements(b));
    return reshape_impl(ctx, a, {b->ne[0], b->ne[1], b->ne[2], b->ne[3]});
}

vorn_tensor * vorn_reshape_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0) {
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(vorn_nelements(a) == ne0);
    return reshape_impl(ctx, a, {ne0});
}

vorn_tensor * vorn_reshape_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1) {
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(vorn_nelements(a) == ne0*ne1);
    return reshape_impl(ctx, a, {ne0, ne1});
}

vorn_tensor * vorn_reshape_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(vorn_nelements(a) == ne0*ne1*ne2);
    return reshape_impl(ctx, a, {ne0, ne1, ne2});
}

vorn_tensor * vorn_reshape_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    VORN_ASSERT(vorn_is_contiguous(a));
    VORN_ASSERT(vorn_nelements(a) == ne0*ne1*ne2*ne3);
    return reshape_impl(ctx, a, {ne0, ne1, ne2, ne3});
}

vorn_tensor * vorn_view_1d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, size_t offset) {
    return view_impl(ctx, a, {ne0}, {}, offset);
}

// Dimensions 2 and 3 have extent 1, so their strides are set to the size of the whole plane:
// nb1=64 with ne1=3 gives 192.
vorn_tensor * vorn_view_2d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    return view_impl(ctx, a, {ne0, ne1}, {nb1, nb1 * ne1, nb1 * ne1}, offset);
}

vorn_tensor * vorn_view_3d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                           size_t nb1, size_t nb2, size_t offset) {
    // The stride of the unused fourth dimension is the span of the whole view, nb2 * ne2.
    return view_impl(ctx, a, {ne0, ne1, ne2}, {nb1, nb2, nb2 * ne2}, offset);
}

vorn_tensor * vorn_view_4d(vorn_context * ctx, vorn_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                           size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return view_impl(ctx, a, {ne0, ne1, ne2, ne3}, {nb1, nb2, nb3}, offset);
}

// Each argument names the destination of a source dimension, not the source of a destination. With
// a = {10, 20, 30, 40} and axes 1, 2, 0, 3, the extent 10 moves to dimension 1, 20 to 2 and 30 to
// 0, giving {30, 10, 20, 40}.
vorn_tensor * vorn_permute(vorn_context * ctx, vorn_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    VORN_ASSERT(axis0 >= 0 && axis0 < VORN_MAX_DIMS);
    VORN_ASSERT(axis1 >= 0 && axis1 < VORN_MAX_DIMS);
    VORN_ASSERT(axis2 >= 0 && axis2 < VORN_MAX_DIMS);
    VORN_ASSERT(axis3 >= 0 && axis3 < VORN_MAX_DIMS);
    // Being in range and pairwise distinct makes the axes a true permutation, so the loop below
    // writes each dimension exactly once.
    VORN_ASSERT(axis0 != axis1);
    VORN_ASSERT(axis0 != axis2);
    VORN_ASSERT(axis0 != axis3);
    VORN_ASSERT(axis1 != axis2);
    VORN_ASSERT(axis1 != axis3);
    VORN_ASSERT(axis2 != axis3);

    vorn_tensor * result = vorn_view_tensor(ctx, a);
    vorn_name_join(result, a->name, " (permuted)");
    const int axes[VORN_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        // The stride moves along with its extent, so the same elements are reached in a new order
        // without copying. The result is then usually not contiguous and needs vorn_cont before a
        // reshape.
        result->nb[axes[i]] = a->nb[i];
    }
    vorn_op_params_set(result, vorn_permute_params{{axis0, axis1, axis2, axis3}});
    return node(result, VORN_OP_PERMUTE, {a});
}

vorn_tensor * vorn_transpose(vorn_context * ctx, vorn_tensor * a) {
    vorn_tensor * result = vorn_view_tensor(ctx, a);
    vorn_name_join(result, a->name, " (transposed)");
    // The values are read from a rather than from the result, so the swap needs no temporary.
    // Dimensions 2 and 3 stay as the view set them.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return node(result, VORN_OP_TRANSPOSE, {a});
}

} // extern "C"
