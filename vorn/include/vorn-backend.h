#pragma once

// Backends: kinds of memory (buffer types), blocks of it (buffers), the
// engines that compute graphs (backends), the hardware they run on (devices),
// the implementations that offer devices (registries), and the transfer of
// tensor data between host memory and backend buffers.

#include "vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vorn_backend_buffer_type * vorn_backend_buffer_type_t;
typedef struct vorn_backend_buffer      * vorn_backend_buffer_t;
typedef struct vorn_backend_event       * vorn_backend_event_t;
typedef struct vorn_backend             * vorn_backend_t;
typedef void                            * vorn_backend_graph_plan_t;
typedef struct vorn_backend_reg         * vorn_backend_reg_t;
typedef struct vorn_backend_device      * vorn_backend_dev_t;

// ---------------------------------------------------------------- buffer types

// The buffer type's name, owned by it.
const char *          vorn_backend_buft_name          (vorn_backend_buffer_type_t buft);
// A new buffer of size bytes (a zero size gives an empty buffer); NULL with a log line when the memory
// cannot be had. The caller frees it.
vorn_backend_buffer_t vorn_backend_buft_alloc_buffer  (vorn_backend_buffer_type_t buft, size_t size);
// Alignment of every tensor placed in buffers of this type.
size_t                vorn_backend_buft_get_alignment (vorn_backend_buffer_type_t buft);
// Largest single buffer this type can make (SIZE_MAX when unlimited).
size_t                vorn_backend_buft_get_max_size  (vorn_backend_buffer_type_t buft);
// Bytes the tensor takes in a buffer of this type (at least vorn_nbytes).
size_t                vorn_backend_buft_get_alloc_size(vorn_backend_buffer_type_t buft, const vorn_tensor * tensor);
// True when the buffers are host memory the CPU can read directly.
bool                  vorn_backend_buft_is_host       (vorn_backend_buffer_type_t buft);
// The device the buffer type belongs to (NULL for none).
vorn_backend_dev_t    vorn_backend_buft_get_device    (vorn_backend_buffer_type_t buft);

// ---------------------------------------------------------------- buffers

enum vorn_backend_buffer_usage {
    VORN_BACKEND_BUFFER_USAGE_ANY     = 0,
    VORN_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    VORN_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

// The name of the buffer's type.
const char *               vorn_backend_buffer_name          (vorn_backend_buffer_t buffer);
// Frees the buffer and its memory; tensors placed in it become invalid. NULL is ignored.
void                       vorn_backend_buffer_free          (vorn_backend_buffer_t buffer);
// Start address of the buffer's memory (a device address for device buffers).
void *                     vorn_backend_buffer_get_base      (vorn_backend_buffer_t buffer);
// Size of the buffer in bytes.
size_t                     vorn_backend_buffer_get_size      (vorn_backend_buffer_t buffer);
// Lets the buffer prepare a tensor just placed in it; its failure status is returned.
enum vorn_status           vorn_backend_buffer_init_tensor   (vorn_backend_buffer_t buffer, vorn_tensor * tensor);
// Alignment of tensors in this buffer (its type's).
size_t                     vorn_backend_buffer_get_alignment (vorn_backend_buffer_t buffer);
// Largest buffer of this buffer's type.
size_t                     vorn_backend_buffer_get_max_size  (vorn_backend_buffer_t buffer);
// Bytes the tensor takes in this buffer.
size_t                     vorn_backend_buffer_get_alloc_size(vorn_backend_buffer_t buffer, const vorn_tensor * tensor);
// Sets every byte of the buffer to value.
void                       vorn_backend_buffer_clear         (vorn_backend_buffer_t buffer, uint8_t value);
// True when the buffer is host memory.
bool                       vorn_backend_buffer_is_host       (vorn_backend_buffer_t buffer);
// Records what the buffer holds (weights, compute); schedulers and fusion checks read it.
void                       vorn_backend_buffer_set_usage     (vorn_backend_buffer_t buffer, enum vorn_backend_buffer_usage usage);
// What the buffer holds.
enum vorn_backend_buffer_usage vorn_backend_buffer_get_usage (vorn_backend_buffer_t buffer);
// The buffer's type.
vorn_backend_buffer_type_t vorn_backend_buffer_get_type      (vorn_backend_buffer_t buffer);
// Lets the buffer forget per-tensor state before its tensors are placed again.
void                       vorn_backend_buffer_reset         (vorn_backend_buffer_t buffer);

// Joins existing buffers of one buffer type into one that owns them.
vorn_backend_buffer_t vorn_backend_multi_buffer_alloc_buffer(vorn_backend_buffer_t * buffers, size_t n_buffers);
// True for a buffer made by vorn_backend_multi_buffer_alloc_buffer.
bool                  vorn_backend_buffer_is_multi_buffer   (vorn_backend_buffer_t buffer);
// Sets the usage of the multi-buffer and of every buffer it owns.
void                  vorn_backend_multi_buffer_set_usage   (vorn_backend_buffer_t buffer, enum vorn_backend_buffer_usage usage);

// Records of the multi-device backend are recognised by the routines in their slots.
bool vorn_backend_buft_is_meta  (vorn_backend_buffer_type_t buft);
// True for buffers of the multi-device backend.
bool vorn_backend_buffer_is_meta(vorn_backend_buffer_t buffer);

// ---------------------------------------------------------------- host memory

// Alignment of host buffer memory and of caller memory wrapped as a buffer.
#define TENSOR_ALIGNMENT 32

// The host buffer type of the CPU backend (static, never freed).
vorn_backend_buffer_type_t vorn_backend_cpu_buffer_type(void);
// Wraps caller memory (TENSOR_ALIGNMENT-aligned, size bytes) as a host buffer; the memory stays the
// caller's and must outlive the buffer.
vorn_backend_buffer_t      vorn_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

// Binds a tensor to a place in a buffer, or a view to its source's place.
enum vorn_status vorn_backend_tensor_alloc(vorn_backend_buffer_t buffer, vorn_tensor * tensor, void * addr);
// Gives a view its source's buffer and the address at its offset; the source must be placed.
enum vorn_status vorn_backend_view_init(vorn_tensor * tensor);

// ---------------------------------------------------------------- backends

// The identifier of the backend's implementation.
vorn_guid_t  vorn_backend_guid(vorn_backend_t backend);
// The backend's name, owned by it.
const char * vorn_backend_name(vorn_backend_t backend);
// Frees the backend (NULL is ignored); buffers it made stay valid.
void         vorn_backend_free(vorn_backend_t backend);

// The device the backend runs on.
vorn_backend_dev_t         vorn_backend_get_device(vorn_backend_t backend);
// The buffer type the backend computes in by default.
vorn_backend_buffer_type_t vorn_backend_get_default_buffer_type(vorn_backend_t backend);
// A buffer of the backend's default type (see vorn_backend_buft_alloc_buffer).
vorn_backend_buffer_t      vorn_backend_alloc_buffer(vorn_backend_t backend, size_t size);
// Alignment of the backend's default buffer type.
size_t                     vorn_backend_get_alignment(vorn_backend_t backend);
// Largest buffer of the backend's default type.
size_t                     vorn_backend_get_max_size(vorn_backend_t backend);

// Queues a copy of size bytes from host data into the tensor at byte offset (inside the tensor; fatal
// otherwise); data must stay valid until vorn_backend_synchronize. Synchronous on backends without
// queues.
void vorn_backend_tensor_set_async(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size);
// Queues a copy of size bytes of the tensor from byte offset into host data; read data only after
// vorn_backend_synchronize.
void vorn_backend_tensor_get_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size);
// n_copies of size bytes each, stride_data apart in data and stride_tensor apart in the tensor, queued
// as vorn_backend_tensor_set_async.
void vorn_backend_tensor_set_2d_async(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);
// The strided read matching vorn_backend_tensor_set_2d_async.
void vorn_backend_tensor_get_2d_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data);

// Synchronous transfers go through the buffer of the tensor (of its view source for a view).
void vorn_backend_tensor_set(vorn_tensor * tensor, const void * data, size_t offset, size_t size);
// Copies size bytes of the tensor from byte offset into host data; out of range or an unplaced tensor
// is fatal.
void vorn_backend_tensor_get(const vorn_tensor * tensor, void * data, size_t offset, size_t size);
// n_copies of size bytes from data (stride_data apart) into the tensor (stride_tensor apart),
// synchronously.
void vorn_backend_tensor_set_2d(vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
// The strided read matching vorn_backend_tensor_set_2d.
void vorn_backend_tensor_get_2d(const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
// Sets size bytes of the tensor from byte offset to value; out of range is fatal.
void vorn_backend_tensor_memset(vorn_tensor * tensor, uint8_t value, size_t offset, size_t size);

// Waits until all queued work of the backend has finished.
void vorn_backend_synchronize(vorn_backend_t backend);

// A plan for computing cgraph repeatedly (NULL when the backend has no plans); free it with
// vorn_backend_graph_plan_free.
vorn_backend_graph_plan_t vorn_backend_graph_plan_create(vorn_backend_t backend, vorn_cgraph * cgraph);
// Frees a plan of this backend.
void                      vorn_backend_graph_plan_free(vorn_backend_t backend, vorn_backend_graph_plan_t plan);
// Computes the planned graph; the status of the computation.
enum vorn_status          vorn_backend_graph_plan_compute(vorn_backend_t backend, vorn_backend_graph_plan_t plan);
// Computes the graph and waits for the result; the status (ALLOC_FAILED when scratch memory cannot be
// had, ABORTED through the abort callback). Inputs may be overwritten once read (see vorn_set_input).
enum vorn_status          vorn_backend_graph_compute(vorn_backend_t backend, vorn_cgraph * cgraph);
// Starts computing the graph; vorn_backend_synchronize waits for it.
enum vorn_status          vorn_backend_graph_compute_async(vorn_backend_t backend, vorn_cgraph * cgraph);

// True when the backend can compute the node as it is (types, shapes, parameters).
bool vorn_backend_supports_op(vorn_backend_t backend, const vorn_tensor * op);
// True when the backend can compute on tensors in buffers of that type.
bool vorn_backend_supports_buft(vorn_backend_t backend, vorn_backend_buffer_type_t buft);
// True when the backend wants the node even though its weights live elsewhere (worth copying them).
bool vorn_backend_offload_op(vorn_backend_t backend, const vorn_tensor * op);

// Tensors of the same layout; the asynchronous form runs after all queued work of both backends.
void vorn_backend_tensor_copy(vorn_tensor * src, vorn_tensor * dst);
void vorn_backend_tensor_copy_async(vorn_backend_t backend_src, vorn_backend_t backend_dst, vorn_tensor * src, vorn_tensor * dst);

// True for the multi-device backend.
bool vorn_backend_is_meta(vorn_backend_t backend);

// ---------------------------------------------------------------- events

// A new event of the device; NULL when the device has none.
vorn_backend_event_t vorn_backend_event_new(vorn_backend_dev_t device);
// Frees the event; NULL is ignored.
void                 vorn_backend_event_free(vorn_backend_event_t event);
// Marks the point in the backend's queue that the event stands for.
void                 vorn_backend_event_record(vorn_backend_event_t event, vorn_backend_t backend);
// Waits on the host until the recorded point is reached.
void                 vorn_backend_event_synchronize(vorn_backend_event_t event);
// Makes the backend's later work wait for the event.
void                 vorn_backend_event_wait(vorn_backend_t backend, vorn_backend_event_t event);

// ---------------------------------------------------------------- devices

enum vorn_backend_dev_type {
    VORN_BACKEND_DEVICE_TYPE_CPU   = 0,
    VORN_BACKEND_DEVICE_TYPE_GPU   = 1,
    VORN_BACKEND_DEVICE_TYPE_IGPU  = 2,
    VORN_BACKEND_DEVICE_TYPE_ACCEL = 3, // works on host memory
    VORN_BACKEND_DEVICE_TYPE_META  = 4, // made of several devices
};

struct vorn_backend_dev_caps {
    bool async;                 // asynchronous set and get
    bool host_buffer;           // offers a host buffer type
    bool buffer_from_host_ptr;  // can wrap caller memory
    bool events;                // makes events
};

struct vorn_backend_dev_props {
    const char * name;
    const char * description;
    size_t memory_free;
    size_t memory_total;
    enum vorn_backend_dev_type type;
    const char * reserved;
    struct vorn_backend_dev_caps caps;
};

// The device's name, owned by it.
const char *               vorn_backend_dev_name(vorn_backend_dev_t device);
// A human-readable description of the device.
const char *               vorn_backend_dev_description(vorn_backend_dev_t device);
// Free and total memory of the device in bytes.
void                       vorn_backend_dev_memory(vorn_backend_dev_t device, size_t * free, size_t * total);
// The kind of device.
enum vorn_backend_dev_type vorn_backend_dev_type(vorn_backend_dev_t device);
// Fills props with the device's name, description, memory, type and capabilities.
void                       vorn_backend_dev_get_props(vorn_backend_dev_t device, struct vorn_backend_dev_props * props);
// The registry that offers the device.
vorn_backend_reg_t         vorn_backend_dev_backend_reg(vorn_backend_dev_t device);
// A new backend on the device (params may be NULL); NULL on failure. The caller frees it.
vorn_backend_t             vorn_backend_dev_init(vorn_backend_dev_t device, const char * params);
// The device's own buffer type.
vorn_backend_buffer_type_t vorn_backend_dev_buffer_type(vorn_backend_dev_t device);
// A host buffer type that is fast to copy to the device; NULL when it has none.
vorn_backend_buffer_type_t vorn_backend_dev_host_buffer_type(vorn_backend_dev_t device);
// Wraps caller memory as a buffer of the device when it can (see caps); NULL otherwise. The memory
// stays the caller's.
vorn_backend_buffer_t      vorn_backend_dev_buffer_from_host_ptr(vorn_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size);
// True when the device can compute the node.
bool                       vorn_backend_dev_supports_op(vorn_backend_dev_t device, const vorn_tensor * op);
// True when the device can compute on tensors in buffers of that type.
bool                       vorn_backend_dev_supports_buft(vorn_backend_dev_t device, vorn_backend_buffer_type_t buft);
// True when the device wants the node although its weights live elsewhere.
bool                       vorn_backend_dev_offload_op(vorn_backend_dev_t device, const vorn_tensor * op);
// True for the multi-device backend's device.
bool                       vorn_backend_dev_is_meta(vorn_backend_dev_t device);

// ---------------------------------------------------------------- registries

// The registry's name, owned by it.
const char *       vorn_backend_reg_name(vorn_backend_reg_t reg);
// Number of devices the registry offers.
size_t             vorn_backend_reg_dev_count(vorn_backend_reg_t reg);
// Device index of the registry (index below vorn_backend_reg_dev_count).
vorn_backend_dev_t vorn_backend_reg_dev_get(vorn_backend_reg_t reg, size_t index);
// An extension function of the registry by name, NULL when it has none.
void *             vorn_backend_reg_get_proc_address(vorn_backend_reg_t reg, const char * name);

// Extension functions a registry may answer by name.
typedef void                         (*vorn_backend_set_n_threads_t)(vorn_backend_t backend, int n_threads);
typedef vorn_backend_buffer_type_t * (*vorn_backend_dev_get_extra_bufts_t)(vorn_backend_dev_t device);
typedef void                         (*vorn_backend_set_abort_callback_t)(vorn_backend_t backend, bool (*abort_callback)(void * data), void * abort_callback_data);

struct vorn_backend_feature {
    const char * name;
    const char * value;
};
typedef struct vorn_backend_feature * (*vorn_backend_get_features_t)(vorn_backend_reg_t reg);

// ---------------------------------------------------------------- multi-device (meta) backend

// A meta device makes several simple devices act as one: every tensor is split
// over the devices along one dimension, mirrored on all, or held as partial
// sums; graphs run on every device at once with reductions between pieces.
#define VORN_BACKEND_META_MAX_DEVICES 16

enum vorn_backend_split_axis {
    VORN_BACKEND_SPLIT_AXIS_0        = 0,
    VORN_BACKEND_SPLIT_AXIS_1        = 1,
    VORN_BACKEND_SPLIT_AXIS_2        = 2,
    VORN_BACKEND_SPLIT_AXIS_3        = 3,
    VORN_BACKEND_SPLIT_AXIS_MIRRORED = 10,  // every device holds all of it
    VORN_BACKEND_SPLIT_AXIS_PARTIAL  = 11,  // the tensor is the sum of the devices' tensors
    VORN_BACKEND_SPLIT_AXIS_NONE     = 98,  // start value of a derivation, never returned
    VORN_BACKEND_SPLIT_AXIS_UNKNOWN  = 99,  // no elements, or an absent source
};

// How a tensor is spread over n devices. Along axis 0..3 its index range is
// segment after segment; segment s repeats nr[s] times a pattern of ne[s*n+j]
// indices on device j, for j = 0..n-1.
struct vorn_backend_meta_split_state {
    enum vorn_backend_split_axis axis;
    int64_t  ne[16 * VORN_BACKEND_META_MAX_DEVICES];
    uint32_t nr[16];
    uint32_t n_segments;
};

// Says how a tensor outside compute buffers (weights, caches) is split.
typedef struct vorn_backend_meta_split_state (*vorn_backend_meta_split_state_callback)(const vorn_tensor * tensor, void * user_data);

// The axis's name ("0".."3", "MIRRORED", "PARTIAL", "NONE", "UNKNOWN"); any other value is fatal.
const char * vorn_backend_meta_split_axis_name(enum vorn_backend_split_axis axis);

// The meta device over the ordered simple devices with that callback and user data: the same
// arguments give the same handle, valid until exit and never freed by a caller. More than
// VORN_BACKEND_META_MAX_DEVICES devices is fatal. Create meta devices from one thread at a time.
vorn_backend_dev_t vorn_backend_meta_device(vorn_backend_dev_t * devs, size_t n_devs,
                                            vorn_backend_meta_split_state_callback get_split_state, void * user_data);

// The split state of a tensor in a meta buffer (fatal otherwise): as computed (assume_sync false) or
// as its users see it after reductions (true). Rule violations are fatal.
struct vorn_backend_meta_split_state vorn_backend_meta_get_split_state(const vorn_tensor * tensor, bool assume_sync);

// A meta buffer holding every tensor of a no-allocation context, each split over the devices as the
// meta device's callback says. The caller frees it.
vorn_backend_buffer_t vorn_backend_meta_alloc_ctx_tensors_from_buft(vorn_context * ctx, vorn_backend_buffer_type_t buft);

// The tensor's share on simple device j (owned by the meta buffer), NULL when it has none.
vorn_tensor * vorn_backend_meta_buffer_simple_tensor(const vorn_tensor * tensor, size_t j);

// Number of simple backends of a meta backend, and simple backend i (i below that number; fatal otherwise).
size_t         vorn_backend_meta_n_backends(vorn_backend_t meta_backend);
vorn_backend_t vorn_backend_meta_simple_backend(vorn_backend_t meta_backend, size_t i);

// The use count the graph holds for node i (0 when the node is not in its hash set).
int32_t vorn_node_get_use_count(const vorn_cgraph * cgraph, int node_idx);

// Collective extension a registry may answer by name ("vorn_backend_comm_init",
// "vorn_backend_comm_allreduce_tensor", "vorn_backend_comm_free"): the all-reduce returns true when
// every tensor now holds the element-wise sum of all of them.
typedef void * (*vorn_backend_comm_init_t)(vorn_backend_t * backends, size_t n_backends);
typedef bool   (*vorn_backend_comm_allreduce_tensor_t)(void * comm_ctx, vorn_tensor ** tensors);
typedef void   (*vorn_backend_comm_free_t)(void * comm_ctx);

// ================================================================ scheduler, registry, graph copy
// (scheduler: sched*.cpp; registry and loader: backend-reg.cpp; graph copy: graph-copy.cpp)

// ---------------------------------------------------------------- scheduler

// Runs one graph over several backends given in priority order (the last one
// a CPU): every node gets a backend, the nodes are cut into splits per
// backend with copies of the inputs each split reads from another backend,
// and one graph allocator places all intermediates in one compute buffer per
// buffer type.
#define VORN_SCHED_MAX_BACKENDS     16
#define VORN_SCHED_MAX_COPIES       4
#define VORN_SCHED_MAX_SPLIT_INPUTS 30

typedef struct vorn_backend_sched * vorn_backend_sched_t;

// Asked with ask = true whether the caller wants a node's result; called again
// with ask = false once it has been computed, returning false to skip the rest
// of that split.
typedef bool (*vorn_backend_sched_eval_callback)(vorn_tensor * t, bool ask, void * user_data);

// bufts may be NULL (each backend's default buffer type). graph_size is the
// largest node plus leaf count of any graph the scheduler will see.
vorn_backend_sched_t vorn_backend_sched_new(vorn_backend_t * backends, vorn_backend_buffer_type_t * bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload);
// Frees the scheduler and its compute buffers; NULL is ignored. The backends stay the caller's.
void vorn_backend_sched_free(vorn_backend_sched_t sched);

// Sizes the compute buffers for a worst-case graph; the scheduler is left reset.
bool vorn_backend_sched_reserve(vorn_backend_sched_t sched, vorn_cgraph * measure_graph);
// Plans without creating buffers: one byte count per backend index.
void vorn_backend_sched_reserve_size(vorn_backend_sched_t sched, vorn_cgraph * measure_graph, size_t * sizes);

// Number of backends of the scheduler.
int                        vorn_backend_sched_get_n_backends(vorn_backend_sched_t sched);
// Backend i of the scheduler, NULL when out of range.
vorn_backend_t             vorn_backend_sched_get_backend(vorn_backend_sched_t sched, int i);
// Number of splits of the last graph placed.
int                        vorn_backend_sched_get_n_splits(vorn_backend_sched_t sched);
// Number of input copies kept per split (more than one with parallel execution).
int                        vorn_backend_sched_get_n_copies(vorn_backend_sched_t sched);
// The buffer type the scheduler uses for the backend.
vorn_backend_buffer_type_t vorn_backend_sched_get_buffer_type(vorn_backend_sched_t sched, vorn_backend_t backend);
// Bytes of the compute buffer the scheduler holds for the backend.
size_t                     vorn_backend_sched_get_buffer_size(vorn_backend_sched_t sched, vorn_backend_t backend);

// Pins a node to a backend; made after a reset and before allocating.
void           vorn_backend_sched_set_tensor_backend(vorn_backend_sched_t sched, vorn_tensor * node, vorn_backend_t backend);
// The backend the node was given, NULL when none yet.
vorn_backend_t vorn_backend_sched_get_tensor_backend(vorn_backend_sched_t sched, vorn_tensor * node);

// Splits and places a graph. The graph is changed: nodes read the input copies
// afterwards and backends may reorder the nodes inside each split.
bool             vorn_backend_sched_alloc_graph(vorn_backend_sched_t sched, vorn_cgraph * graph);
// Places the graph when it is not placed yet, computes every split and waits; the first failing
// status. Inputs may be overwritten once read: set them again before computing again.
enum vorn_status vorn_backend_sched_graph_compute(vorn_backend_sched_t sched, vorn_cgraph * graph);
// As vorn_backend_sched_graph_compute without waiting; vorn_backend_sched_synchronize waits.
enum vorn_status vorn_backend_sched_graph_compute_async(vorn_backend_sched_t sched, vorn_cgraph * graph);
// Waits for every backend of the scheduler.
void             vorn_backend_sched_synchronize(vorn_backend_sched_t sched);

// Forgets assignments and copies; needed between two graphs of another shape.
void vorn_backend_sched_reset(vorn_backend_sched_t sched);

// Installs the callback that sees node results as splits finish (NULL removes it).
void vorn_backend_sched_set_eval_callback(vorn_backend_sched_t sched, vorn_backend_sched_eval_callback callback, void * user_data);

// ---------------------------------------------------------------- registry and loader

// Built-in backends are registered on first use (GPU, BLAS, CPU), their
// devices form one list in that order, and loaded libraries follow.
void               vorn_backend_register(vorn_backend_reg_t reg);
// Adds one device to the process-wide device list.
void               vorn_backend_device_register(vorn_backend_dev_t device);

// Number of registries known.
size_t             vorn_backend_reg_count(void);
// Registry index (below the count; fatal otherwise).
vorn_backend_reg_t vorn_backend_reg_get(size_t index);
// The registry with that name, compared without case; NULL when none.
vorn_backend_reg_t vorn_backend_reg_by_name(const char * name);

// Number of devices known.
size_t             vorn_backend_dev_count(void);
// Device index (below the count; fatal otherwise).
vorn_backend_dev_t vorn_backend_dev_get(size_t index);
// The device with that name, compared without case; NULL when none.
vorn_backend_dev_t vorn_backend_dev_by_name(const char * name);
// The first device of that type, NULL when none.
vorn_backend_dev_t vorn_backend_dev_by_type(enum vorn_backend_dev_type type);

// A backend on the device named name; NULL when there is none or it fails.
vorn_backend_t vorn_backend_init_by_name(const char * name, const char * params);
// A backend on the first device of that type; NULL when none.
vorn_backend_t vorn_backend_init_by_type(enum vorn_backend_dev_type type, const char * params);
// A backend on the first GPU device, else the first integrated GPU, else the CPU; NULL when none.
vorn_backend_t vorn_backend_init_best(void);

// Loads one backend library; NULL (with a log line) when it cannot be used.
vorn_backend_reg_t vorn_backend_load(const char * path);
// Removes a registry, its devices and its library. Every backend, buffer and
// event made through that registry must be freed first: its code is unmapped.
void               vorn_backend_unload(vorn_backend_reg_t reg);
// The best library for each known backend name, next to the executable or in
// the working directory (or in dir_path), then the one VORN_BACKEND_PATH names.
void               vorn_backend_load_all(void);
// As vorn_backend_load_all, looking in dir_path first when it is not NULL.
void               vorn_backend_load_all_from_path(const char * dir_path);

// What a backend library exports.
typedef vorn_backend_reg_t (*vorn_backend_init_t)(void);
typedef int                (*vorn_backend_score_t)(void);

// ---------------------------------------------------------------- graph copy

// An allocated graph copied, with its data, into memory of another backend.
struct vorn_backend_graph_copy_result {
    vorn_backend_buffer_t buffer;
    vorn_context * ctx_allocated;
    vorn_context * ctx_unallocated;
    vorn_cgraph * graph;
};

// A failed copy has all four fields NULL.
struct vorn_backend_graph_copy_result vorn_backend_graph_copy(vorn_backend_t backend, vorn_cgraph * graph);
// Frees what a graph copy holds (buffer and both contexts).
void                                  vorn_backend_graph_copy_free(struct vorn_backend_graph_copy_result copy);

// Gets each node's result on both backends; returning false stops a
// node-by-node comparison.
typedef bool (*vorn_backend_eval_callback)(int node_index, vorn_tensor * t1, vorn_tensor * t2, void * user_data);

// Computes graph on both backends node by node (or only test_nodes), handing each pair of results
// to callback; false when the copy to backend2 or a computation fails.
bool vorn_backend_compare_graph_backend(vorn_backend_t backend1, vorn_backend_t backend2, vorn_cgraph * graph,
                                        vorn_backend_eval_callback callback, void * user_data,
                                        vorn_tensor ** test_nodes, size_t num_test_nodes);

#ifdef __cplusplus
}
#endif
