// Reading and writing single elements of host tensors as int32 or float,
// whatever their element type.

#include "cpu-impl.h"

namespace {

// Address from the byte strides in nb, so permuted views and views with gaps work. With nb[0] = 4
// and nb[1] = 40, element (2, 1, 0, 0) lies 2 * 4 + 1 * 40 = 48 bytes into data. The indexes are
// not checked against ne.
inline void * element_nd(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// I8 and I16 are narrowed by a plain cast that keeps the low bits, so 300 stored as I8 becomes 44.
// The float types go through float, which is exact only up to 2^24: 16777217 is stored in F32 as
// 16777216.
void store_i32(vorn_type type, void * p, int32_t v) {
    switch (type) {
        case VORN_TYPE_I8:   *(int8_t *) p = (int8_t) v; break;
        case VORN_TYPE_I16:  *(int16_t *) p = (int16_t) v; break;
        case VORN_TYPE_I32:  *(int32_t *) p = v; break;
        case VORN_TYPE_F16:  *(vorn_fp16_t *) p = vorn_cpu_f32_to_f16((float) v); break;
        case VORN_TYPE_BF16: *(vorn_bf16_t *) p = vorn_cpu_f32_to_bf16((float) v); break;
        case VORN_TYPE_F32:  *(float *) p = (float) v; break;
        default: VORN_ABORT("fatal error");
    }
}

// The integer types go through int32 first, because casting a float straight to an integer type
// that cannot hold it is undefined. The step from int32 to I8 or I16 is again a plain cast that
// keeps the low bits.
void store_f32(vorn_type type, void * p, float v) {
    switch (type) {
        case VORN_TYPE_I8:   *(int8_t *) p = (int8_t) vorn_f32_to_i32_sat(v); break;
        case VORN_TYPE_I16:  *(int16_t *) p = (int16_t) vorn_f32_to_i32_sat(v); break;
        case VORN_TYPE_I32:  *(int32_t *) p = vorn_f32_to_i32_sat(v); break;
        case VORN_TYPE_F16:  *(vorn_fp16_t *) p = vorn_cpu_f32_to_f16(v); break;
        case VORN_TYPE_BF16: *(vorn_bf16_t *) p = vorn_cpu_f32_to_bf16(v); break;
        case VORN_TYPE_F32:  *(float *) p = v; break;
        default: VORN_ABORT("fatal error");
    }
}

// Integers widen without loss. The half-size floats are widened to float first, so all three float
// types share one conversion to int32.
int32_t load_i32(vorn_type type, const void * p) {
    switch (type) {
        case VORN_TYPE_I8:   return *(const int8_t *) p;
        case VORN_TYPE_I16:  return *(const int16_t *) p;
        case VORN_TYPE_I32:  return *(const int32_t *) p;
        case VORN_TYPE_F16:  return vorn_f32_to_i32_sat(vorn_cpu_f16_to_f32(*(const vorn_fp16_t *) p));
        case VORN_TYPE_BF16: return vorn_f32_to_i32_sat(vorn_cpu_bf16_to_f32(*(const vorn_bf16_t *) p));
        case VORN_TYPE_F32:  return vorn_f32_to_i32_sat(*(const float *) p);
        default: VORN_ABORT("fatal error");
    }
}

// Only I32 can lose precision here, for magnitudes above 2^24; I8 and I16 values always fit a
// float exactly.
float load_f32(vorn_type type, const void * p) {
    switch (type) {
        case VORN_TYPE_I8:   return (float) *(const int8_t *) p;
        case VORN_TYPE_I16:  return (float) *(const int16_t *) p;
        case VORN_TYPE_I32:  return (float) *(const int32_t *) p;
        case VORN_TYPE_F16:  return vorn_cpu_f16_to_f32(*(const vorn_fp16_t *) p);
        case VORN_TYPE_BF16: return vorn_cpu_bf16_to_f32(*(const vorn_bf16_t *) p);
        case VORN_TYPE_F32:  return *(const float *) p;
        default: VORN_ABORT("fatal error");
    }
}

// Must list the same types as the load and store switches above: a type added only here would pass
// the check and then abort in the switch.
bool type_served(vorn_type type) {
    switch (type) {
        case VORN_TYPE_I8: case VORN_TYPE_I16: case VORN_TYPE_I32:
        case VORN_TYPE_F16: case VORN_TYPE_BF16: case VORN_TYPE_F32:
            return true;
        default:
            return false;
    }
}

// Writes one value into every element through the element addresses, so
// that views with gaps or permuted strides are filled correctly too.
template <typename F>
void fill(vorn_tensor * t, F && put) {
    // Checked before the empty case, so an unsupported type aborts even when there is no element
    // to write.
    if (!type_served(t->type)) {
        VORN_ABORT("fatal error");
    }
    const int n  = (int) vorn_nrows(t);
    const int nc = (int) t->ne[0];
    if (n < 1 || nc < 1) {
        return;
    }
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) {
                    // put gets only the address; the element type and the value come from the
                    // caller's lambda, which converts the value again for each element.
                    put(element_nd(t, i0, i1, i2, i3));
                }
            }
        }
    }
}

// The integer flat accessors check that elements are adjacent.
void assert_element_stride(const vorn_tensor * tensor) {
    // element_flat steps by the type's size and ignores nb, so a different nb[0] would make it
    // address the wrong bytes.
    switch (tensor->type) {
        case VORN_TYPE_I8:   VORN_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case VORN_TYPE_I16:  VORN_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case VORN_TYPE_I32:  VORN_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case VORN_TYPE_F16:  VORN_ASSERT(tensor->nb[0] == sizeof(vorn_fp16_t)); break;
        case VORN_TYPE_BF16: VORN_ASSERT(tensor->nb[0] == sizeof(vorn_bf16_t)); break;
        case VORN_TYPE_F32:  VORN_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: VORN_ABORT("fatal error");
    }
}

// Right only for contiguous tensors, which is why the flat accessors test for that first. The
// index is widened before the multiplication: i = 600000000 with 4-byte elements gives 2400000000,
// more than an int holds.
void * element_flat(const vorn_tensor * t, int i) {
    return (char *) t->data + (size_t) i * vorn_type_size(t->type);
}

} // namespace

// The context must allocate tensor data, since the value is written as soon as the tensor exists.
vorn_tensor * vorn_new_i32(vorn_context * ctx, int32_t value) {
    VORN_ASSERT(!vorn_get_no_alloc(ctx));
    vorn_tensor * t = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 1);
    vorn_set_i32(t, value);
    return t;
}

vorn_tensor * vorn_new_f32(vorn_context * ctx, float value) {
    VORN_ASSERT(!vorn_get_no_alloc(ctx));
    vorn_tensor * t = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 1);
    vorn_set_f32(t, value);
    return t;
}

// Returns the tensor it was given, not a copy, so that calls can be chained.
vorn_tensor * vorn_set_i32(vorn_tensor * tensor, int32_t value) {
    fill(tensor, [&](void * p) { store_i32(tensor->type, p, value); });
    return tensor;
}

vorn_tensor * vorn_set_f32(vorn_tensor * tensor, float value) {
    fill(tensor, [&](void * p) { store_f32(tensor->type, p, value); });
    return tensor;
}

int32_t vorn_get_i32_nd(const vorn_tensor * tensor, int i0, int i1, int i2, int i3) {
    return load_i32(tensor->type, element_nd(tensor, i0, i1, i2, i3));
}

// The const covers the tensor's description only; the element behind its data pointer is
// overwritten.
void vorn_set_i32_nd(const vorn_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    store_i32(tensor->type, element_nd(tensor, i0, i1, i2, i3), value);
}

float vorn_get_f32_nd(const vorn_tensor * tensor, int i0, int i1, int i2, int i3) {
    return load_f32(tensor->type, element_nd(tensor, i0, i1, i2, i3));
}

void vorn_set_f32_nd(const vorn_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    store_f32(tensor->type, element_nd(tensor, i0, i1, i2, i3), value);
}

// The flat index counts elements, not bytes. A tensor that is not contiguous has it split into
// four indexes and goes through the strides; otherwise the address follows directly from the
// index.
int32_t vorn_get_i32_1d(const vorn_tensor * tensor, int i) {
    if (!vorn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        vorn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return vorn_get_i32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    assert_element_stride(tensor);
    return load_i32(tensor->type, element_flat(tensor, i));
}

void vorn_set_i32_1d(const vorn_tensor * tensor, int i, int32_t value) {
    if (!vorn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        vorn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        vorn_set_i32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3], value);
        return;
    }
    assert_element_stride(tensor);
    store_i32(tensor->type, element_flat(tensor, i), value);
}

// Unlike the integer version, the contiguous path checks only the element type, not nb[0].
float vorn_get_f32_1d(const vorn_tensor * tensor, int i) {
    if (!vorn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        vorn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        return vorn_get_f32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3]);
    }
    // Comes before the address is computed, as element_flat relies on each element having its own
    // whole number of bytes.
    if (!type_served(tensor->type)) {
        VORN_ABORT("fatal error");
    }
    return load_f32(tensor->type, element_flat(tensor, i));
}

// Takes the same two paths as vorn_get_f32_1d, so an index written here is read back from the same
// element, though an integer or half-size type may return a rounded or narrowed value.
void vorn_set_f32_1d(const vorn_tensor * tensor, int i, float value) {
    if (!vorn_is_contiguous(tensor)) {
        int64_t id[4] = { 0, 0, 0, 0 };
        vorn_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
        vorn_set_f32_nd(tensor, (int) id[0], (int) id[1], (int) id[2], (int) id[3], value);
        return;
    }
    if (!type_served(tensor->type)) {
        VORN_ABORT("fatal error");
    }
    store_f32(tensor->type, element_flat(tensor, i), value);
}
