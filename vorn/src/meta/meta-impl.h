#pragma once

// Records shared by the files of the multi-device backend: device and buffer
// type contexts, the buffer context with its simple tensors and its cache of
// split states.

#include "backend-impl.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

struct vorn_backend_meta_device_context {
    std::vector<vorn_backend_dev_t> simple_devs;
    vorn_backend_meta_split_state_callback get_split_state;
    void * get_split_state_ud;
    std::string name;
    std::string description;

    bool operator<(const vorn_backend_meta_device_context & o) const {
        if (simple_devs != o.simple_devs) {
            return simple_devs < o.simple_devs;
        }
        if (get_split_state != o.get_split_state) {
            return (uintptr_t) get_split_state < (uintptr_t) o.get_split_state;
        }
        return (uintptr_t) get_split_state_ud < (uintptr_t) o.get_split_state_ud;
    }
};

struct vorn_backend_meta_buffer_type_context {
    std::vector<vorn_backend_buffer_type_t> simple_bufts;
    std::string name;
};

// The simple tensors of one meta buffer's tensors, device by device. Their
// records live in contexts of a fixed size; when the one in use is full the
// next is taken, made on first need, so a buffer reserves room for the
// tensors it is given rather than for as many as it might ever be given.
struct vorn_backend_meta_simple_tensor_container {
    std::vector<std::vector<vorn_context *>> ctxs;  // [device][chunk]
    std::vector<size_t> in_use;                      // [device]: chunk taking new records
    size_t chunk_bytes = 0;
    std::map<const vorn_tensor *, std::vector<vorn_tensor *>> tensors;

    // n_devices empty lists; each chunk holds chunk_bytes (at least one record).
    void init(size_t n_devices, size_t chunk_bytes);
    // A new record (no data) for device j; stops the process if no memory is left for one.
    vorn_tensor * new_tensor(size_t j, enum vorn_type type, const int64_t * ne);
    void reset_all();   // every context reset and kept for reuse, the map emptied
    void free_all();
};

struct vorn_backend_meta_cache_entry {
    vorn_backend_meta_split_state state;
    unsigned char record[offsetof(vorn_tensor, padding)];
};

struct vorn_backend_meta_buffer_context {
    vorn_backend_meta_simple_tensor_container containers[3];
    int32_t current = 0;
    int32_t next    = 0;
    std::vector<vorn_backend_buffer_t> bufs;
    std::map<std::pair<const vorn_tensor *, bool>, vorn_backend_meta_cache_entry> split_state_cache;
    int32_t debug = 0;
};

// The meta device context behind a meta device (asserting that it is one).
const vorn_backend_meta_device_context * vorn_backend_meta_dev_ctx(vorn_backend_dev_t dev);
// Number of simple devices of the meta buffer holding the tensor.
size_t vorn_backend_meta_buffer_n_bufs(vorn_backend_buffer_t meta_buf);
// The empty state (one segment repeated once, no elements) with that axis.
vorn_backend_meta_split_state vorn_backend_meta_empty_state(vorn_backend_split_axis axis);
// Device j's extent along the state's axis.
int64_t vorn_backend_meta_share(const vorn_backend_meta_split_state & ss, size_t n, size_t j);

// Whether the operator has a split rule: a node of it can be placed in a
// meta buffer, its state derived from its sources'.
bool vorn_backend_meta_op_has_split_rule(enum vorn_op op);
// Whether the tensor can be placed in its meta buffer: false (with one log
// line naming the operator and the tensor) for a computed tensor or view
// whose operator has no split rule.
bool vorn_backend_meta_can_place(const vorn_tensor * tensor);

// The routines the backend installs in its records; its identity tests
// (vorn_backend_is_meta and the like) compare record slots with these.
const char * vorn_backend_meta_device_get_name(vorn_backend_dev_t dev);
const char * vorn_backend_meta_buffer_type_get_name(vorn_backend_buffer_type_t buft);
void         vorn_backend_meta_buffer_free_buffer(vorn_backend_buffer_t buffer);
const char * vorn_backend_meta_get_name(vorn_backend_t backend);

// The shares of a tensor split once along axis 0, 1 or 2 (one segment,
// repeated once): each chunk of nb[axis + 1] bytes of the whole tensor is
// the simple tensors' own chunks one after another. Calls
// move(j, simple tensor j, its offset in the chunk, its bytes) for every
// simple tensor with a share, in order; the shares must fill the chunk.
template <typename F>
void vorn_backend_meta_for_each_share(const vorn_tensor * tensor, int axis, size_t n, F && move) {
    size_t offset_j = 0;
    for (size_t j = 0; j < n; j++) {
        vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(tensor, j);
        const size_t h = s->nb[axis + 1];
        if (h == 0) continue;
        move(j, s, offset_j, h);
        offset_j += h;
    }
    VORN_ASSERT(offset_j == tensor->nb[axis + 1]);
}

// Slots filled by the other files of the backend.
vorn_backend_t        vorn_backend_meta_device_init_backend(vorn_backend_dev_t dev, const char * params);
vorn_backend_buffer_t vorn_backend_meta_buffer_type_alloc_buffer(vorn_backend_buffer_type_t buft, size_t size);
