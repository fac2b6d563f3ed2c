#pragma once

// Internal header shared by every part of the tensor library: the records
// behind the opaque handles, the hash set and small helpers.

#include "vorn.h"

#include <assert.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_LOG_DEBUG(...) vorn_log_internal(VORN_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define VORN_LOG_INFO(...)  vorn_log_internal(VORN_LOG_LEVEL_INFO,  __VA_ARGS__)
#define VORN_LOG_WARN(...)  vorn_log_internal(VORN_LOG_LEVEL_WARN,  __VA_ARGS__)
#define VORN_LOG_ERROR(...) vorn_log_internal(VORN_LOG_LEVEL_ERROR, __VA_ARGS__)

// An assertion whose printed condition is the documented one while the test
// itself is written to be safe against overflow.
#define VORN_ASSERT_AS(x, text) \
    do { if (!(x)) vorn_abort(__FILE__, __LINE__, "VORN_ASSERT(%s) failed", text); } while (0)

// ---------------------------------------------------------------- context pool

struct vorn_object {
    size_t offs;
    size_t size;
    struct vorn_object * next;
    enum vorn_object_type type;
    char padding[4];
};

static const size_t VORN_OBJECT_SIZE = sizeof(struct vorn_object);

struct vorn_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    int    n_objects;
    struct vorn_object * objects_begin;
    struct vorn_object * objects_end;
};

// The one routine that carves the pool; NULL (after a warning) when it is full.
struct vorn_object * vorn_new_object(vorn_context * ctx, enum vorn_object_type type, size_t size);
void vorn_print_object(const struct vorn_object * obj);

vorn_tensor * vorn_new_tensor_impl(vorn_context * ctx, enum vorn_type type, int n_dims,
                                   const int64_t * ne, vorn_tensor * view_src, size_t view_offs);

// Names a tensor head followed by tail, or head followed by the decimal n,
// truncated as vorn_format_name truncates. Graph building names every
// unnamed node and view this way, where a formatted print per tensor was a
// measurable part of each decoder step.
void vorn_name_join(vorn_tensor * tensor, const char * head, const char * tail);
void vorn_name_numbered(vorn_tensor * tensor, const char * head, int n);

// ---------------------------------------------------------------- element types

// The row conversions of a quantised type (to_float, from_float_ref of its
// row in the type table), given by the library of its format: the type
// table holds sizes and names, and which conversions each format has, but
// not the code. A given pair that differs from what the type has (one
// missing, or one it has none of) is fatal, as is a registration after the
// table was first read.
void vorn_type_register_rows(enum vorn_type type, vorn_to_float_t to_float, vorn_from_float_t from_float_ref);

// A library's registration of its types' row conversions.
typedef void (*vorn_type_rows_registrar)(void);

// The registrations of the libraries this build compiled in, ending in NULL,
// assembled by the build (vorn/CMakeLists.txt), so that the core names none of
// them. The type table runs them once, before its first answer, and stops
// the program naming any type whose conversions did not arrive.
extern const vorn_type_rows_registrar vorn_builtin_type_rows[];

// ---------------------------------------------------------------- operator classes

// True for the operators whose result only relabels its source's memory.
static inline bool vorn_op_is_view(enum vorn_op op) {
    return op == VORN_OP_VIEW || op == VORN_OP_RESHAPE || op == VORN_OP_PERMUTE || op == VORN_OP_TRANSPOSE;
}

// True for nodes a backend has nothing to compute for: no operator, or a view.
static inline bool vorn_op_computes_nothing(enum vorn_op op) {
    return op == VORN_OP_NONE || vorn_op_is_view(op);
}

// Whether a node of the operator may write its result over a source that
// no later node reads (the graph allocator then gives it that memory): the
// element-wise operators and the row operators that read each element
// before writing it.
bool vorn_op_can_inplace(enum vorn_op op);

// Whether the scheduler sends a node of the operator to the backend of a
// source it finds in a weight buffer. False for the operators whose weight
// sources are side tables (rotation frequencies, attention masks): those
// nodes follow their neighbours. A code outside the catalogue is fatal.
bool vorn_op_placed_by_weights(enum vorn_op op);

// The checks every matrix-product kernel makes before it reads: dst's extents
// follow the operands', operand rows are packed, dst is F32 with its rows in
// order. Each failure is fatal with its condition's text; src0_size_text is
// how the caller words the weight-row check.
// src1_packed: the kernel reads src1's elements side by side (no gathering).
static inline void vorn_mul_mat_check_layout(const vorn_tensor * dst, const char * src0_size_text, bool src1_packed) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    VORN_ASSERT(ne0 == ne01);
    VORN_ASSERT(ne1 == ne11);
    VORN_ASSERT(ne2 == ne12);
    VORN_ASSERT(ne3 == ne13);
    VORN_ASSERT_AS(nb00 == vorn_type_size(src0->type), src0_size_text);
    if (src1_packed) {
        VORN_ASSERT(nb10 == vorn_type_size(src1->type));
    }
    VORN_ASSERT(nb0 == sizeof(float));
    VORN_ASSERT(nb0 <= nb1);
    VORN_ASSERT(nb1 <= nb2);
    VORN_ASSERT(nb2 <= nb3);
}

// ---------------------------------------------------------------- op_params helpers

static inline void vorn_set_op_params(vorn_tensor * tensor, const void * params, size_t params_size) {
    VORN_ASSERT(tensor != NULL);
    VORN_ASSERT(params_size <= VORN_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

// Operators read and write op_params only through their typed records
// (op-params.h: vorn_op_params_get / vorn_op_params_set).

// ---------------------------------------------------------------- hash set

typedef uint32_t vorn_bitset_t;

static_assert(sizeof(vorn_bitset_t) == 4, "bitset words are 32 bits");
#define BITSET_SHR 5
#define BITSET_MASK (sizeof(vorn_bitset_t) * 8 - 1)

static inline size_t vorn_bitset_size(size_t n) {
    return (n + BITSET_MASK) >> BITSET_SHR;
}

static inline bool vorn_bitset_get(const vorn_bitset_t * bitset, size_t i) {
    return !!(bitset[i >> BITSET_SHR] & (1u << (i & BITSET_MASK)));
}

static inline void vorn_bitset_set(vorn_bitset_t * bitset, size_t i) {
    bitset[i >> BITSET_SHR] |= (1u << (i & BITSET_MASK));
}

static inline void vorn_bitset_clear(vorn_bitset_t * bitset, size_t i) {
    bitset[i >> BITSET_SHR] &= ~(1u << (i & BITSET_MASK));
}

#define VORN_HASHSET_FULL           ((size_t) -1)
#define VORN_HASHSET_ALREADY_EXISTS ((size_t) -2)

struct vorn_hash_set {
    size_t size;
    vorn_bitset_t * used;
    vorn_tensor ** keys;
};

struct vorn_hash_set vorn_hash_set_new(size_t size);
void vorn_hash_set_free(struct vorn_hash_set * hash_set);
void vorn_hash_set_reset(struct vorn_hash_set * hash_set);

static inline size_t vorn_hash(const vorn_tensor * p) {
    // tensors are at least 16-byte aligned: the low bits carry no information
    return (size_t)(uintptr_t) p >> 4;
}

static inline size_t vorn_hash_find(const struct vorn_hash_set * hash_set, const vorn_tensor * key) {
    size_t h = vorn_hash(key) % hash_set->size;
    size_t i = h;
    while (vorn_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) {
            return VORN_HASHSET_FULL;
        }
    }
    return i;
}

static inline bool vorn_hash_contains(const struct vorn_hash_set * hash_set, vorn_tensor * key) {
    size_t i = vorn_hash_find(hash_set, key);
    return i != VORN_HASHSET_FULL && vorn_bitset_get(hash_set->used, i);
}

// Probes from the key's slot: a free slot takes the key; a slot that holds it
// already is reported through *existed. A set with no room is fatal.
static inline size_t vorn_hash_claim(struct vorn_hash_set * hash_set, vorn_tensor * key, bool * existed) {
    const size_t h = vorn_hash(key) % hash_set->size;
    size_t i = h;
    do {
        if (!vorn_bitset_get(hash_set->used, i)) {
            vorn_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            *existed = false;
            return i;
        }
        if (hash_set->keys[i] == key) {
            *existed = true;
            return i;
        }
        i = (i + 1) % hash_set->size;
    } while (i != h);
    VORN_ABORT("fatal error");
}

static inline size_t vorn_hash_insert(struct vorn_hash_set * hash_set, vorn_tensor * key) {
    bool existed;
    const size_t i = vorn_hash_claim(hash_set, key, &existed);
    return existed ? VORN_HASHSET_ALREADY_EXISTS : i;
}

static inline size_t vorn_hash_find_or_insert(struct vorn_hash_set * hash_set, vorn_tensor * key) {
    bool existed;
    return vorn_hash_claim(hash_set, key, &existed);
}

// ---------------------------------------------------------------- graphs

struct vorn_cgraph {
    int size;
    int n_nodes;
    int n_leafs;

    vorn_tensor ** nodes;
    vorn_tensor ** grads;
    vorn_tensor ** grad_accs;
    vorn_tensor ** leafs;
    int32_t *      use_counts;

    struct vorn_hash_set visited_hash_set;

    enum vorn_cgraph_eval_order order;
    uint64_t uid;
};

// A window over nodes [i0, i1) of a graph, sharing its arrays.
struct vorn_cgraph vorn_graph_view(vorn_cgraph * cgraph, int i0, int i1);

// How many source slots of the graph's nodes hold t; 0 when t is not in the graph.
int32_t vorn_graph_use_count(const vorn_cgraph * cgraph, const vorn_tensor * t);

// ---------------------------------------------------------------- numeric helpers

// Float to integer with the Arm conversion semantics (NaN -> 0, saturate at the
// type's range), so that every build writes the same bytes for any input.
static inline int32_t vorn_f32_to_i32_sat(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x < -2147483648.0f) return INT32_MIN;
    return (int32_t) x;
}

static inline int64_t vorn_f64_to_i64_sat(double x) {
    if (x != x) return 0;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x < -9223372036854775808.0) return INT64_MIN;
    return (int64_t) x;
}

static inline int64_t vorn_f32_to_i64_sat(float x) {
    return vorn_f64_to_i64_sat((double) x);
}

// Overflow-checked size arithmetic for record sizes; overflow is fatal.
static inline size_t vorn_mul_size_checked(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        VORN_ABORT("fatal error: size overflow");
    }
    return r;
}

static inline float vorn_fp32_from_bits(uint32_t w) { float f; memcpy(&f, &w, 4); return f; }
static inline uint32_t vorn_fp32_to_bits(float f) { uint32_t w; memcpy(&w, &f, 4); return w; }

#ifdef __cplusplus
}
#endif
