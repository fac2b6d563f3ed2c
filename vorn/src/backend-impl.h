#pragma once

// The records behind the backend handles and the interface tables that every
// backend implementation fills. An empty (null) slot gets the default that the
// wrappers in backend.cpp supply; slots marked required are called untested.

#include "vorn-backend.h"
#include "vorn-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// True when the listed nodes (node_idxs, with the operators ops) may be
// replaced by one fused kernel without changing a result anyone else sees:
// intermediates not in outputs have no users outside the run, and views look
// only into the run or into weights.
bool vorn_can_fuse_subgraph_ext(const vorn_cgraph * cgraph, const int * node_idxs, int count,
                                const enum vorn_op * ops, const int * outputs, int num_outputs);

// ---------------------------------------------------------------- buffer types

struct vorn_backend_buffer_type_i {
    const char *          (*get_name)      (vorn_backend_buffer_type_t buft);                     // required
    vorn_backend_buffer_t (*alloc_buffer)  (vorn_backend_buffer_type_t buft, size_t size);        // required for size > 0; NULL on failure
    size_t                (*get_alignment) (vorn_backend_buffer_type_t buft);                     // required
    size_t                (*get_max_size)  (vorn_backend_buffer_type_t buft);                     // default SIZE_MAX
    size_t                (*get_alloc_size)(vorn_backend_buffer_type_t buft, const vorn_tensor * tensor); // default vorn_nbytes
    bool                  (*is_host)       (vorn_backend_buffer_type_t buft);                     // default false
    uint32_t              (*get_caps)      (vorn_backend_buffer_type_t buft);                     // default 0
    // Places every tensor of a no-allocation context in a new buffer of the
    // type (the caller frees it); default: the generic placement in
    // vorn_backend_alloc_ctx_tensors_from_buft.
    vorn_backend_buffer_t (*alloc_ctx_tensors)(vorn_backend_buffer_type_t buft, vorn_context * ctx);
};

// What a buffer type answers to get_caps, beyond its slots.
enum vorn_backend_buft_cap {
    // Its buffers hold no bytes of their own but stand for parts kept in
    // other buffers (one per device), and an address in one is a label, not
    // a place: an empty request still makes a buffer of the type (its
    // tensors must be known as its own), its base is asked for even when
    // its size is 0, and a tensor placed in it is not held to that size.
    VORN_BACKEND_BUFT_CAP_SPLIT = 1u << 0,
};

// The type's capability bits (0 when its slot is empty).
uint32_t vorn_backend_buft_get_caps(vorn_backend_buffer_type_t buft);

struct vorn_backend_buffer_type {
    struct vorn_backend_buffer_type_i iface;
    vorn_backend_dev_t device;
    void * context;
};

// ---------------------------------------------------------------- buffers

struct vorn_backend_buffer_i {
    void             (*free_buffer)  (vorn_backend_buffer_t buffer);
    void *           (*get_base)     (vorn_backend_buffer_t buffer);
    enum vorn_status (*init_tensor)  (vorn_backend_buffer_t buffer, vorn_tensor * tensor);
    void             (*memset_tensor)(vorn_backend_buffer_t buffer, vorn_tensor * tensor, uint8_t value, size_t offset, size_t size);
    void             (*set_tensor)   (vorn_backend_buffer_t buffer, vorn_tensor * tensor, const void * data, size_t offset, size_t size);
    void             (*get_tensor)   (vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data, size_t offset, size_t size);
    void             (*set_tensor_2d)(vorn_backend_buffer_t buffer, vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
    void             (*get_tensor_2d)(vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
    bool             (*cpy_tensor)   (vorn_backend_buffer_t buffer, const vorn_tensor * src, vorn_tensor * dst);
    void             (*clear)        (vorn_backend_buffer_t buffer, uint8_t value);
    void             (*reset)        (vorn_backend_buffer_t buffer);
};

struct vorn_backend_buffer {
    struct vorn_backend_buffer_i iface;
    vorn_backend_buffer_type_t buft;
    void * context;
    size_t size;
    enum vorn_backend_buffer_usage usage;
};

// Every alloc_buffer implementation builds its record with this; never fails.
vorn_backend_buffer_t vorn_backend_buffer_init(vorn_backend_buffer_type_t buft, struct vorn_backend_buffer_i iface,
                                               void * context, size_t size);

// The cpy_tensor slot of dst's buffer (its view source's for a view); false when empty.
bool vorn_backend_buffer_copy_tensor(const vorn_tensor * src, vorn_tensor * dst);

// Same element type, extents and strides: the bytes of one can stand for the other.
static inline bool vorn_are_same_layout(const vorn_tensor * a, const vorn_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < VORN_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- backends

struct vorn_backend_i {
    const char * (*get_name)(vorn_backend_t backend);                                            // required
    void         (*free)    (vorn_backend_t backend);                                            // required

    void (*set_tensor_async)   (vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size);
    void (*get_tensor_async)   (vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size);
    void (*set_tensor_2d_async)(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
    void (*get_tensor_2d_async)(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
    bool (*cpy_tensor_async)   (vorn_backend_t backend_src, vorn_backend_t backend_dst, const vorn_tensor * src, vorn_tensor * dst);

    void (*synchronize)(vorn_backend_t backend);

    vorn_backend_graph_plan_t (*graph_plan_create)(vorn_backend_t backend, const vorn_cgraph * cgraph);
    void                      (*graph_plan_free)  (vorn_backend_t backend, vorn_backend_graph_plan_t plan);
    void                      (*reserved)         (void);  // left empty by every backend
    enum vorn_status          (*graph_plan_compute)(vorn_backend_t backend, vorn_backend_graph_plan_t plan);
    enum vorn_status          (*graph_compute)     (vorn_backend_t backend, vorn_cgraph * cgraph);  // required

    void (*event_record)(vorn_backend_t backend, vorn_backend_event_t event);
    void (*event_wait)  (vorn_backend_t backend, vorn_backend_event_t event);

    void (*graph_optimize)(vorn_backend_t backend, vorn_cgraph * cgraph);
};

struct vorn_backend {
    vorn_guid_t guid;
    struct vorn_backend_i iface;
    vorn_backend_dev_t device;
    void * context;
};

struct vorn_backend_event {
    vorn_backend_dev_t device;
    void * context;
};

// ---------------------------------------------------------------- devices

struct vorn_backend_device_i {
    const char *               (*get_name)       (vorn_backend_dev_t dev);
    const char *               (*get_description)(vorn_backend_dev_t dev);
    void                       (*get_memory)     (vorn_backend_dev_t dev, size_t * free, size_t * total);
    enum vorn_backend_dev_type (*get_type)       (vorn_backend_dev_t dev);
    void                       (*get_props)      (vorn_backend_dev_t dev, struct vorn_backend_dev_props * props);
    vorn_backend_t             (*init_backend)   (vorn_backend_dev_t dev, const char * params);
    vorn_backend_buffer_type_t (*get_buffer_type)(vorn_backend_dev_t dev);
    vorn_backend_buffer_type_t (*get_host_buffer_type)(vorn_backend_dev_t dev);                   // default NULL
    vorn_backend_buffer_t      (*buffer_from_host_ptr)(vorn_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size);
    bool                       (*supports_op)    (vorn_backend_dev_t dev, const vorn_tensor * op);
    bool                       (*supports_buft)  (vorn_backend_dev_t dev, vorn_backend_buffer_type_t buft);
    bool                       (*offload_op)     (vorn_backend_dev_t dev, const vorn_tensor * op);  // default false
    vorn_backend_event_t       (*event_new)      (vorn_backend_dev_t dev);                        // default NULL
    void                       (*event_free)     (vorn_backend_dev_t dev, vorn_backend_event_t event);
    void                       (*event_synchronize)(vorn_backend_dev_t dev, vorn_backend_event_t event);
};

struct vorn_backend_device {
    struct vorn_backend_device_i iface;
    vorn_backend_reg_t reg;
    void * context;
};

// Entries shared by the devices that compute in host memory (the CPU and
// BLAS devices): properties from the device's own name, description, type
// and memory, with no asynchronous work, no events and host pointers
// wrapped as buffers; host buffers as the buffer type; a host pointer
// (aligned, owned by the caller) wrapped as a buffer.
void                       vorn_backend_host_dev_get_props(vorn_backend_dev_t dev, struct vorn_backend_dev_props * props);
vorn_backend_buffer_type_t vorn_backend_host_dev_get_buffer_type(vorn_backend_dev_t dev);
vorn_backend_buffer_t      vorn_backend_host_dev_buffer_from_host_ptr(vorn_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size);

// ---------------------------------------------------------------- registries

struct vorn_backend_reg_i {
    const char *       (*get_name)        (vorn_backend_reg_t reg);
    size_t             (*get_device_count)(vorn_backend_reg_t reg);
    vorn_backend_dev_t (*get_device)      (vorn_backend_reg_t reg, size_t index);
    void *             (*get_proc_address)(vorn_backend_reg_t reg, const char * name);  // default: no extensions
};

struct vorn_backend_reg {
    int api_version;  // 2 for every registry of this library
    struct vorn_backend_reg_i iface;
    void * context;
};

// A built-in backend's registry (static; NULL where it offers nothing).
typedef vorn_backend_reg_t (*vorn_backend_reg_fn)(void);

// The registries of the backends this build compiled in, most preferred
// first, ending in NULL: the build assembles the list (vorn/CMakeLists.txt)
// from the backends it compiles, so the core names none of them.
extern const vorn_backend_reg_fn vorn_builtin_backends[];

// The names vorn_backend_load_all looks for as backend libraries
// (libvorn-<name>.so, libvorn-<name>-<variant>.so), in the order it tries
// them, ending in NULL; listed by the build (vorn/CMakeLists.txt).
extern const char * const vorn_loadable_backends[];

#ifdef __cplusplus
}
#endif
