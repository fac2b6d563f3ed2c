#pragma once

// The GPU backend's record of each operator: which nodes the device takes
// and how one is encoded. Each ops-*.cpp file defines the records of its
// operators beside their encoders, pipeline getters and support checks;
// the table indexed by operator code is assembled from the operator list.
// An operator the GPU has no kernel for keeps a CPU-only record in
// op-table.cpp, so that a new operator in the list cannot be forgotten.

#include "metal-impl.h"
#include "op-list.h"
#include "op-params.h"

#include <limits.h>

// An operator's sampling geometry into the kernels' argument record (the
// same words, vorn_metal_conv_geometry2 or 3).
template <int N, typename G>
inline void vorn_metal_geometry_set(G & out, const vorn_conv_geometry<N> & g) {
    static_assert(sizeof out == sizeof g, "one word a stride, padding and dilation");
    for (int i = 0; i < N; i++) {
        out.s[i] = g.s[i];
        out.p[i] = g.p[i];
        out.d[i] = g.d[i];
    }
}

struct vorn_metal_op_record {
    // Whether the device computes the node: true only where an encoder and
    // a kernel instance exist for exactly its types and layout (the
    // scheduler gives every other node to the CPU). Null: never.
    bool (*supports)(vorn_metal_device_t dev, const vorn_tensor * node) = nullptr;
    // Encodes the node at position idx (and the nodes it fuses with);
    // returns the nodes consumed, at least 1. Null for the operators that
    // only relabel memory (nothing to encode).
    int (*encode)(vorn_metal_op_t op, int idx) = nullptr;
    // Whether the graph optimiser may move nodes of this operator past
    // others to run them concurrently (it knows their memory ranges).
    bool movable = false;
    // Bytes of the node's allocation: its result and the scratch the
    // encoder keeps behind it (partial sums, sort runs, row maps). Null:
    // the result's bytes.
    size_t (*alloc_size)(const vorn_tensor * node) = nullptr;
};

#define VORN_X(NAME, stem, symbol) extern const struct vorn_metal_op_record vorn_metal_op_rec_##stem;
VORN_OP_LIST(VORN_X)
#undef VORN_X

// Defines the record of operator `stem`:
//   VORN_METAL_OP(add) = {.supports = ..., .encode = ..., .movable = true};
// (fields in their order; those left out keep their defaults)
#define VORN_METAL_OP(stem) const struct vorn_metal_op_record vorn_metal_op_rec_##stem

// The record of an operator code in range.
const struct vorn_metal_op_record * vorn_metal_op_of(enum vorn_op op);

// Whether the operator only relabels memory (a view, reshape, permutation,
// transposition or no operator): the encoder passes its nodes by.
bool vorn_metal_op_is_layout(enum vorn_op op);

// Conditions shared by many support checks.
inline bool vorn_metal_is_float(enum vorn_type t) { return t == VORN_TYPE_F32 || t == VORN_TYPE_F16; }

// The kernels index rows and grids with 32-bit counts.
inline bool vorn_metal_fits_i32(const vorn_tensor * t) {
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        if (t->ne[i] > INT32_MAX) return false;
    }
    return vorn_nelements(t) <= INT32_MAX;
}

// F32 rows in and out, read and written through the row strides, of one shape.
inline bool vorn_metal_f32_rows(const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    return s0 && s0->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous_rows(s0) &&
           vorn_is_contiguous_rows(op) && vorn_are_same_shape(s0, op);
}
