// Shape and layout predicates: read-only questions about extents and strides.

#include "vorn-impl.h"

// Answers extent and stride questions about a tensor without changing it. ne[] holds the element
// count per dimension and nb[] the byte step per dimension; unused trailing dimensions have extent
// 1, so four-way products and comparisons work for lower ranks too. Block sizes and type sizes
// come from the type table, where retired types have block size 0, hence the zero guards before
// divisions. The contiguity family starts from one row test and differs in which outer strides it
// also checks.
int64_t vorn_nelements(const vorn_tensor * t) {
    return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
}

int64_t vorn_nrows(const vorn_tensor * t) {
    return t->ne[1] * t->ne[2] * t->ne[3];
}

// The byte span from the first element to the end of the last one, gaps included, so it follows
// strides rather than the element count. A 4x3 F32 tensor with strides 4 and 16 gives 4 + 3*4 +
// 2*16 = 48; with rows 32 bytes apart it gives 80.
size_t vorn_nbytes(const vorn_tensor * t) {
    for (int i = 0; i < VORN_MAX_DIMS; i++) {
        if (t->ne[i] <= 0) {
            return 0;
        }
    }
    const size_t blck_size = (size_t) vorn_blck_size(t->type);
    size_t nbytes;
    if (blck_size == 1) {
        nbytes = vorn_type_size(t->type);
        for (int i = 0; i < VORN_MAX_DIMS; i++) {
            nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    } else {
        // nb[0] steps over a whole block here, so dimension 0 is counted in blocks: 64 values at
        // 18 bytes per block of 32 give 64*18/32 = 36.
        nbytes = blck_size == 0 ? 0 : (size_t) t->ne[0] * t->nb[0] / blck_size;
        for (int i = 1; i < VORN_MAX_DIMS; i++) {
            nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    }
    return nbytes;
}

size_t vorn_nbytes_pad(const vorn_tensor * t) {
    return VORN_PAD(vorn_nbytes(t), VORN_MEM_ALIGN);
}

// For block types this is the size of a whole block, not of one value.
size_t vorn_element_size(const vorn_tensor * t) {
    return vorn_type_size(t->type);
}

bool vorn_is_scalar(const vorn_tensor * t) { return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool vorn_is_vector(const vorn_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool vorn_is_matrix(const vorn_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }
bool vorn_is_3d(const vorn_tensor * t)     { return t->ne[3] == 1; }

// Inner extents of 1 still count: {4,1,3,1} has 3 dimensions.
int vorn_n_dims(const vorn_tensor * t) {
    for (int i = VORN_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool vorn_is_transposed(const vorn_tensor * t) { return t->nb[0] > t->nb[1]; }

bool vorn_is_permuted(const vorn_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

// bytes of one packed row, the quotient taken first
static size_t packed_row_size(const vorn_tensor * t) {
    const int64_t bs = vorn_blck_size(t->type);
    return bs == 0 ? 0 : vorn_type_size(t->type) * (size_t) (t->ne[0] / bs);
}

// A row of exactly one block has no second block to step to, so its nb[0] does not matter.
static bool row_is_packed(const vorn_tensor * t) {
    return t->ne[0] == vorn_blck_size(t->type) || t->nb[0] == vorn_type_size(t->type);
}

// Dimensions below `n` are packed (the row test always applies).
static bool is_contiguous_to(const vorn_tensor * t, int n) {
    if (!row_is_packed(t)) {
        return false;
    }
    size_t next_nb = packed_row_size(t);
    for (int i = 1; i < n; i++) {
        // A dimension of extent 1 is never stepped along, so its stride may hold anything.
        if (t->ne[i] != 1 && t->nb[i] != next_nb) {
            return false;
        }
        next_nb *= (size_t) t->ne[i];
    }
    return true;
}

bool vorn_is_contiguous(const vorn_tensor * t)      { return is_contiguous_to(t, 4); }
bool vorn_is_contiguous_0(const vorn_tensor * t)    { return is_contiguous_to(t, 4); }
bool vorn_is_contiguous_to_1(const vorn_tensor * t) { return is_contiguous_to(t, 1); }
bool vorn_is_contiguous_to_2(const vorn_tensor * t) { return is_contiguous_to(t, 2); }
bool vorn_is_contiguous_to_3(const vorn_tensor * t) { return is_contiguous_to(t, 3); }
bool vorn_is_contiguous_rows(const vorn_tensor * t) { return row_is_packed(t); }

// Measures planes against the actual nb[1], so gaps between rows are allowed: F32 {4,3,2,1} with
// nb[1] = 32 and nb[2] = 96 passes here but fails vorn_is_contiguous, which wants nb[1] = 16.
bool vorn_is_contiguous_1(const vorn_tensor * t) {
    return row_is_packed(t) &&
           (t->ne[2] == 1 || t->nb[2] == t->nb[1] * (size_t) t->ne[1]) &&
           (t->ne[3] == 1 || t->nb[3] == t->nb[1] * (size_t) t->ne[1] * (size_t) t->ne[2]);
}

bool vorn_is_contiguous_2(const vorn_tensor * t) {
    return row_is_packed(t) && (t->ne[3] == 1 || t->nb[3] == t->nb[2] * (size_t) t->ne[2]);
}

// Ignores dimension order: a transposed 4x3 F32 tensor with strides 16 and 4 still spans 48 bytes
// and passes, though it is not contiguous.
bool vorn_is_contiguously_allocated(const vorn_tensor * t) {
    const int64_t bs = vorn_blck_size(t->type);
    const size_t packed = bs == 0 ? 0 : (size_t) vorn_nelements(t) * vorn_type_size(t->type) / (size_t) bs;
    return vorn_nbytes(t) == packed;
}

bool vorn_is_contiguous_channels(const vorn_tensor * t) {
    return t->nb[0] > t->nb[2] && t->nb[1] > t->nb[0] && t->nb[2] == vorn_type_size(t->type);
}

bool vorn_is_empty(const vorn_tensor * t) {
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        if (t->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

bool vorn_are_same_shape(const vorn_tensor * t0, const vorn_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool vorn_are_same_stride(const vorn_tensor * t0, const vorn_tensor * t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

bool vorn_is_view(const vorn_tensor * t) { return t->view_src != nullptr; }

// Tells whether whole copies of t0 can tile t1, as {1,4} does {3,8}. The empty case comes first
// because a zero extent in t0 would be a zero divisor below.
bool vorn_can_repeat(const vorn_tensor * t0, const vorn_tensor * t1) {
    if (vorn_is_empty(t0)) {
        return vorn_is_empty(t1);
    }
    return (t1->ne[0] % t0->ne[0] == 0) && (t1->ne[1] % t0->ne[1] == 0) &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}
