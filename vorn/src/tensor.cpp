// Tensor records: the one constructor, views, names and data accessors.

#include "vorn-impl.h"

#include <charconv>
#include <initializer_list>
#include <stdarg.h>

// Creates tensor records inside a context's memory and gives access to their names, data and
// indices. The sized constructors, the duplicate and the view all end in this one function, which
// checks type and shape, resolves the view source, reserves one object and fills in packed
// strides. A tensor either owns data placed right behind its record, borrows an address inside its
// source, or has a null data pointer. Callers wanting another layout overwrite the strides
// afterwards, as vorn_view_tensor does.
vorn_tensor * vorn_new_tensor_impl(vorn_context * ctx, enum vorn_type type, int n_dims,
                                   const int64_t * ne, vorn_tensor * view_src, size_t view_offs) {
    VORN_ASSERT(type >= 0 && type < VORN_TYPE_COUNT);
    VORN_ASSERT(n_dims >= 1 && n_dims <= VORN_MAX_DIMS);

    const int64_t blck_size = vorn_blck_size(type);
    // retired codes have no layout at all
    VORN_ASSERT(blck_size > 0);
    for (int i = 0; i < n_dims; i++) {
        VORN_ASSERT(ne[i] >= 0);
    }
    // a partial block has no bytes of its own: rows are whole blocks
    VORN_ASSERT(ne[0] % blck_size == 0);

    // Views refer to the tensor that owns the storage, never to another view: offset 16 into a
    // view at offset 64 becomes offset 80 in the root. One step is enough because the inner view
    // was resolved the same way when it was made.
    if (view_src != nullptr && view_src->view_src != nullptr) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    size_t data_size = vorn_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) {
        data_size = vorn_mul_size_checked(data_size, (size_t) ne[i]);
    }

    // Written as a subtraction after the offset test, since view_offs + data_size could wrap
    // around and pass. A view without bytes is accepted at any offset.
    VORN_ASSERT_AS(view_src == NULL || data_size == 0 ||
                   (view_offs <= vorn_nbytes(view_src) && data_size <= vorn_nbytes(view_src) - view_offs),
                   "view_src == NULL || data_size == 0 || data_size + view_offs <= vorn_nbytes(view_src)");

    // A source that has no data yet leaves the view's pointer null too; view_src and view_offs
    // still record where it belongs.
    void * data = view_src != nullptr && view_src->data != nullptr ? (char *) view_src->data + view_offs : nullptr;

    size_t obj_alloc_size = 0;
    // Views and no_alloc contexts reserve room for the record alone.
    if (view_src == nullptr && !ctx->no_alloc) {
        obj_alloc_size = data_size;
    }

    VORN_ASSERT(VORN_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);

    struct vorn_object * const obj_new = vorn_new_object(ctx, VORN_OBJECT_TYPE_TENSOR, VORN_TENSOR_SIZE + obj_alloc_size);
    VORN_ASSERT(obj_new);

    vorn_tensor * const result = (vorn_tensor *) ((char *) ctx->mem_buffer + obj_new->offs);
    // Fields not assigned below, such as the name, sources and flags, start out zero.
    memset(result, 0, sizeof(*result));
    result->type = type;
    result->buffer = nullptr;
    for (int i = 0; i < VORN_MAX_DIMS; i++) {
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    result->op = VORN_OP_NONE;
    result->view_src = view_src;
    result->view_offs = view_offs;
    // An owning tensor with zero bytes gets a null pointer, not an address past its record.
    result->data = obj_alloc_size > 0 ? (void *) (result + 1) : data;
    result->extra = nullptr;

    // Strides count blocks along dimension 0 and rows after it: a type with 18-byte blocks of 32
    // and shape 64x3 gets nb = 18, 36, 108, 108.
    result->nb[0] = vorn_type_size(type);
    result->nb[1] = result->nb[0] * (size_t) (result->ne[0] / blck_size);
    for (int i = 2; i < VORN_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
    }

    ctx->n_objects++;
    return result;
}

vorn_tensor * vorn_new_tensor(vorn_context * ctx, enum vorn_type type, int n_dims, const int64_t * ne) {
    return vorn_new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

vorn_tensor * vorn_new_tensor_1d(vorn_context * ctx, enum vorn_type type, int64_t ne0) {
    return vorn_new_tensor(ctx, type, 1, &ne0);
}

vorn_tensor * vorn_new_tensor_2d(vorn_context * ctx, enum vorn_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return vorn_new_tensor(ctx, type, 2, ne);
}

vorn_tensor * vorn_new_tensor_3d(vorn_context * ctx, enum vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return vorn_new_tensor(ctx, type, 3, ne);
}

vorn_tensor * vorn_new_tensor_4d(vorn_context * ctx, enum vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return vorn_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape only. The values and name are not carried over, and the result is packed
// even if src is permuted.
vorn_tensor * vorn_dup_tensor(vorn_context * ctx, const vorn_tensor * src) {
    return vorn_new_tensor(ctx, src->type, VORN_MAX_DIMS, src->ne);
}

vorn_tensor * vorn_view_tensor(vorn_context * ctx, vorn_tensor * src) {
    vorn_tensor * result = vorn_new_tensor_impl(ctx, src->type, VORN_MAX_DIMS, src->ne, src, 0);
    vorn_name_join(result, src->name, " (view)");
    // The constructor assumed packed rows; without the source's own strides, a view of a permuted
    // or gapped tensor would address the wrong elements.
    for (int i = 0; i < VORN_MAX_DIMS; i++) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

void * vorn_get_data(const vorn_tensor * tensor) { return tensor->data; }
float * vorn_get_data_f32(const vorn_tensor * tensor) { return (float *) tensor->data; }
const char * vorn_get_name(const vorn_tensor * tensor) { return tensor->name; }

// Longer names are cut silently so that the terminator fits.
vorn_tensor * vorn_set_name(vorn_tensor * tensor, const char * name) {
    size_t i;
    for (i = 0; i < sizeof(tensor->name) - 1 && name[i] != '\0'; i++) {
        tensor->name[i] = name[i];
    }
    tensor->name[i] = '\0';
    return tensor;
}

// The head is written first and may use up the space, in which case the tail is shortened or
// dropped.
void vorn_name_join(vorn_tensor * tensor, const char * head, const char * tail) {
    const size_t cap = sizeof(tensor->name) - 1;
    size_t n = 0;
    for (const char * part : {head, tail}) {
        for (; n < cap && *part != '\0'; part++) {
            tensor->name[n++] = *part;
        }
    }
    tensor->name[n] = '\0';
}

void vorn_name_numbered(vorn_tensor * tensor, const char * head, int n) {
    char digits[16];
    // to_chars writes no terminator, so one byte is held back for it. The longest 32-bit value,
    // -2147483648, needs 11 characters.
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits) - 1, n);
    *r.ptr = '\0';
    vorn_name_join(tensor, head, digits);
}

// The arguments must not point into this tensor's own name, because vsnprintf does not allow its
// output to overlap its input.
vorn_tensor * vorn_format_name(vorn_tensor * tensor, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

// Turns a flat element number into coordinates, dimension 0 running fastest, by peeling off the
// largest unit first. With extents 4, 3, 2, index 17 gives i3 = 0, i2 = 1, i1 = 1, i0 = 1. Strides
// play no part, and the first three extents must be non-zero because they are divisors.
void vorn_unravel_index(const vorn_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne0 = tensor->ne[0];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne2 = tensor->ne[2];

    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    // Callers pass null for coordinates they do not need.
    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}
