#pragma once

// The GPU backend's device records, shader library and pipelines, shared by
// its source files.

#include "vorn-metal.h"
#include "backend-impl.h"
#include "vorn-impl.h"

#include "platform/metal/metal.h"
#include "kargs.h"

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <initializer_list>
#include <vector>
#include <string>
#include <unordered_map>

struct vorn_metal_rsets;
struct vorn_metal_library;

struct vorn_metal_device_props {
    int32_t  device;
    char     name[128];
    char     desc[128];
    uint64_t max_buffer_size;
    uint64_t max_working_set_size;
    uint64_t max_theadgroup_memory_size;
    bool     has_simdgroup_reduction;
    bool     has_simdgroup_mm;
    bool     has_unified_memory;
    bool     has_bfloat;
    bool     has_tensor;
    bool     use_residency_sets;
    bool     use_shared_buffers;
    int32_t  op_offload_min_batch_size;
};

struct vorn_metal_device {
    mtl::device *        mtl_device;
    mtl::command_queue * mtl_queue;
    vorn_metal_rsets *   rsets;
    vorn_metal_library * library;
    vorn_metal_device_props props;
    std::atomic<uint64_t> next_private_addr;
};
typedef struct vorn_metal_device * vorn_metal_device_t;

// A new device record for GPU `index` (never NULL; zero-filled without a GPU),
// appended to the process-wide list that frees it at exit.
vorn_metal_device_t vorn_metal_device_get(int index);
// Builds a device record (never NULL). The caller frees it with vorn_metal_device_free.
vorn_metal_device_t vorn_metal_device_init(int index);
void vorn_metal_device_free(vorn_metal_device_t dev);

mtl::device *                   vorn_metal_device_get_obj(vorn_metal_device_t dev);
mtl::command_queue *            vorn_metal_device_get_queue(vorn_metal_device_t dev);
vorn_metal_library *            vorn_metal_device_get_library(vorn_metal_device_t dev);
const vorn_metal_device_props * vorn_metal_device_get_props(vorn_metal_device_t dev);
// Free and total memory as the GPU reports them now; free is 0 once the
// allocations reach the recommended working set.
void vorn_metal_device_get_memory(vorn_metal_device_t dev, size_t * free, size_t * total);

// ---------------------------------------------------------------- library and pipelines

struct vorn_metal_pipeline {
    mtl::compute_pipeline_state * obj;
};
typedef struct vorn_metal_pipeline * vorn_metal_pipeline_t;

struct vorn_metal_pipelines {
    std::unordered_map<std::string, vorn_metal_pipeline_t> map;
};
typedef struct vorn_metal_pipelines * vorn_metal_pipelines_t;

struct vorn_metal_library {
    mtl::library *       obj;
    vorn_metal_device_t  device;
    vorn_metal_pipelines_t pipelines;
    std::mutex *         lock;
    bool                 tensor_form;  // built with VORN_METAL_HAS_TENSOR: the tiled product's tensor-unit form
};
typedef struct vorn_metal_library * vorn_metal_library_t;

struct vorn_metal_cv {
    mtl::function_constant_values * obj;
};
typedef struct vorn_metal_cv * vorn_metal_cv_t;

struct vorn_metal_pipeline_with_params {
    vorn_metal_pipeline_t pipeline;
    int32_t  nsg;
    int32_t  nr0;
    int32_t  nr1;
    uint64_t smem;
    bool     c4;
    bool     cnt;
};

// A tensor's shape as the kernels read it (kargs.h). The 32-bit form is for
// kernels whose index arithmetic is 32-bit: the extents must fit.
inline vorn_metal_shape32 vorn_metal_shape32_of(const vorn_tensor * t) {
    vorn_metal_shape32 s;
    for (int i = 0; i < 4; ++i) {
        s.ne[i] = (int32_t) t->ne[i];
        s.nb[i] = t->nb[i];
    }
    return s;
}

inline vorn_metal_shape64 vorn_metal_shape64_of(const vorn_tensor * t) {
    vorn_metal_shape64 s;
    for (int i = 0; i < 4; ++i) {
        s.ne[i] = t->ne[i];
        s.nb[i] = t->nb[i];
    }
    return s;
}

inline vorn_metal_strides vorn_metal_strides_of(const vorn_tensor * t) {
    vorn_metal_strides s;
    for (int i = 0; i < 4; ++i) s.nb[i] = t->nb[i];
    return s;
}

// The embedded shader source: the text between these symbols.
extern "C" const char vorn_metallib_start[];
extern "C" const char vorn_metallib_end[];
// Makes the kernels built from the embedded source known to the library compiler.
void vorn_msl_register_main(void);
// The tensor-unit probe programs, embedded as NUL-terminated texts, and the
// calls that make their kernels known to the library compiler.
extern "C" const char vorn_metal_probe_f16_start[];
extern "C" const char vorn_metal_probe_bf16_start[];
void vorn_msl_register_probe_f16(void);
void vorn_msl_register_probe_bf16(void);

// Compiles the embedded source for the device; NULL on failure (logged).
vorn_metal_library_t vorn_metal_library_init(vorn_metal_device_t dev);
// Compiles the given NUL-terminated text without macros; NULL on failure
// (logged when verbose).
vorn_metal_library_t vorn_metal_library_init_from_source(vorn_metal_device_t dev, const char * source, bool verbose);
// Frees the library and every pipeline it compiled; NULL allowed.
void vorn_metal_library_free(vorn_metal_library_t lib);
vorn_metal_device_t vorn_metal_library_get_device(vorn_metal_library_t lib);
// The pipeline cached under the full name, or a NULL pipeline; other fields zero.
vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline(vorn_metal_library_t lib, const char * name);
// The pipeline cached under `name`, else function `base` specialised by cv
// (NULL for none) compiled and cached under `name`; a NULL pipeline on
// failure (logged, nothing cached).
vorn_metal_pipeline_with_params vorn_metal_library_compile_pipeline(vorn_metal_library_t lib, const char * base,
                                                                    const char * name, vorn_metal_cv_t cv);

vorn_metal_cv_t vorn_metal_cv_init(void);
void vorn_metal_cv_free(vorn_metal_cv_t cv);
void vorn_metal_cv_set_int16(vorn_metal_cv_t cv, int16_t value, int32_t index);
void vorn_metal_cv_set_int32(vorn_metal_cv_t cv, int32_t value, int32_t index);
void vorn_metal_cv_set_bool(vorn_metal_cv_t cv, bool value, int32_t index);

// One function constant a kernel is specialised by: its index, its value
// and the label that spells it in the pipeline's name.
struct vorn_metal_constant {
    enum kind_t : uint8_t { BOOL, INT16, INT32 };
    const char * label;
    int32_t      index;
    kind_t       kind;
    int32_t      value;
};
inline vorn_metal_constant vorn_metal_constant_bool(const char * label, int32_t index, bool value) {
    return {label, index, vorn_metal_constant::BOOL, value ? 1 : 0};
}
inline vorn_metal_constant vorn_metal_constant_int16(const char * label, int32_t index, int64_t value) {
    return {label, index, vorn_metal_constant::INT16, static_cast<int16_t>(value)};
}
inline vorn_metal_constant vorn_metal_constant_int32(const char * label, int32_t index, int64_t value) {
    return {label, index, vorn_metal_constant::INT32, static_cast<int32_t>(value)};
}

// The pipeline of kernel `base` specialised by the n constants: cached under
// `base` followed by "_<label>=<value>" for each constant in order (`base`
// alone without constants), so that the name and the specialisation cannot
// disagree; compiled on first use. A NULL pipeline on failure (logged). The
// other fields are the caller's to set. Every pipeline getter goes through here.
vorn_metal_pipeline_with_params vorn_metal_library_kernel(vorn_metal_library_t lib, const char * base,
                                                          const vorn_metal_constant * constants, size_t n);
inline vorn_metal_pipeline_with_params vorn_metal_library_kernel(vorn_metal_library_t lib, const char * base,
                                                                 std::initializer_list<vorn_metal_constant> constants = {}) {
    return vorn_metal_library_kernel(lib, base, constants.begin(), constants.size());
}

// a / b rounded up, for counts of groups.
inline int64_t vorn_metal_ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

vorn_metal_pipeline_t vorn_metal_pipeline_init(void);
void vorn_metal_pipeline_free(vorn_metal_pipeline_t p);
int  vorn_metal_pipeline_max_theads_per_threadgroup(vorn_metal_pipeline_t p);

// The most threads a group of the pipeline may have; `none` without a
// pipeline (binding it then fails the computation).
inline int vorn_metal_threads_max(const vorn_metal_pipeline_with_params & p, int none = 1) {
    return p.pipeline ? vorn_metal_pipeline_max_theads_per_threadgroup(p.pipeline) : none;
}

vorn_metal_pipelines_t vorn_metal_pipelines_init(void);
void vorn_metal_pipelines_free(vorn_metal_pipelines_t map);
void vorn_metal_pipelines_add(vorn_metal_pipelines_t map, const char * name, vorn_metal_pipeline_t pipeline);
vorn_metal_pipeline_t vorn_metal_pipelines_get(vorn_metal_pipelines_t map, const char * name);

// ---------------------------------------------------------------- buffers and residency

// Views one buffer record can hold; a mapping that would need more is refused.
#define VORN_METAL_MAX_BUFFERS 64

struct vorn_metal_buffer_wrapper {
    void *        data;   // first byte of the view in the record's range
    size_t        size;   // bytes of the range the view covers
    mtl::buffer * metal;
};

struct vorn_metal_buffer {
    void *   all_data;
    size_t   all_size;
    bool     is_shared;
    bool     owned;
    int32_t  n_buffers;
    vorn_metal_buffer_wrapper buffers[VORN_METAL_MAX_BUFFERS];
    bool     use_rset;
    mtl::residency_set * rset;
    vorn_metal_device_t  dev;
};
typedef struct vorn_metal_buffer * vorn_metal_buffer_t;

// A tensor's place on the GPU: the view's buffer (NULL when none holds it) and the offset in it.
struct vorn_metal_buffer_id {
    mtl::buffer * metal;
    size_t        offs;
};

// The device's residency sets and the heartbeat that keeps them resident.
struct vorn_metal_rsets {
    std::mutex lock;
    std::vector<mtl::residency_set *> data;
    int32_t keep_alive_s;
    int32_t beats_per_s;
    int32_t sleep_ms;
    std::atomic<bool>    stop;
    std::atomic<int32_t> beats_left;
    std::thread group;
};
typedef struct vorn_metal_rsets * vorn_metal_rsets_t;

size_t vorn_metal_page_size(void);

// NULL on failure (logged). `shared` asks for host-visible memory; the
// device's use_shared_buffers decides.
vorn_metal_buffer_t vorn_metal_buffer_init(vorn_metal_device_t dev, size_t size, bool shared);
// Wraps the caller's memory without copying, in overlapping views when it is
// larger than one GPU buffer may be; NULL on failure (logged).
vorn_metal_buffer_t vorn_metal_buffer_map(vorn_metal_device_t dev, void * ptr, size_t size, size_t max_tensor_size);
void   vorn_metal_buffer_free(vorn_metal_buffer_t buf);
void * vorn_metal_buffer_get_base(vorn_metal_buffer_t buf);
bool   vorn_metal_buffer_is_shared(vorn_metal_buffer_t buf);
// The first view holding the whole tensor; {NULL, 0} with an error line when none does.
vorn_metal_buffer_id vorn_metal_buffer_get_id(vorn_metal_buffer_t buf, const vorn_tensor * t);
void vorn_metal_buffer_memset_tensor(vorn_metal_buffer_t buf, vorn_tensor * t, uint8_t value, size_t offset, size_t size);
void vorn_metal_buffer_set_tensor(vorn_metal_buffer_t buf, vorn_tensor * t, const void * data, size_t offset, size_t size);
void vorn_metal_buffer_get_tensor(vorn_metal_buffer_t buf, const vorn_tensor * t, void * data, size_t offset, size_t size);
// buf is the destination's buffer; false when the copy cannot be done here.
bool vorn_metal_buffer_cpy_tensor(vorn_metal_buffer_t buf, const vorn_tensor * src, vorn_tensor * dst);
void vorn_metal_buffer_clear(vorn_metal_buffer_t buf, uint8_t value);

vorn_metal_rsets_t vorn_metal_rsets_init(vorn_metal_device_t dev);
// Stops the heartbeat; with buffers still alive the collection is logged and
// kept for them. NULL allowed.
void vorn_metal_rsets_free(vorn_metal_rsets_t rsets);
void vorn_metal_device_rsets_add(vorn_metal_device_t dev, mtl::residency_set * rset);
void vorn_metal_device_rsets_rm(vorn_metal_device_t dev, mtl::residency_set * rset);
void vorn_metal_device_rsets_keep_alive(vorn_metal_device_t dev);

// The GPU record behind a framework buffer; NULL when it is not a GPU buffer.
vorn_metal_buffer_t vorn_metal_buffer_of(vorn_backend_buffer_t buffer);
// A tensor's place through its (view source's) framework buffer.
vorn_metal_buffer_id vorn_metal_tensor_id(const vorn_tensor * t);

size_t vorn_backend_metal_buffer_type_get_alloc_size(vorn_backend_buffer_type_t buft, const vorn_tensor * tensor);
vorn_backend_buffer_type_t vorn_backend_metal_buffer_type_shared(int device);
vorn_backend_buffer_type_t vorn_backend_metal_buffer_type_private(int device);
vorn_backend_buffer_type_t vorn_backend_metal_buffer_type_mapped(int device);
// The device slots of the buffer side.
vorn_backend_buffer_type_t vorn_backend_metal_device_get_buffer_type(vorn_backend_dev_t dev);
vorn_backend_buffer_t vorn_backend_metal_device_buffer_from_host_ptr(vorn_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size);
bool vorn_backend_metal_device_supports_buft(vorn_backend_dev_t dev, vorn_backend_buffer_type_t buft);
bool vorn_backend_metal_buffer_is_metal(vorn_backend_buffer_t buffer);

// ---------------------------------------------------------------- encoding

// A compute encoder of one command buffer. The pipeline is tested when it
// is set: a missing one (or a nil buffer) marks the encoder failed and its
// dispatches are skipped, so the computation fails instead of the GPU.
struct vorn_metal_encoder {
    mtl::compute_command_encoder * obj;
    bool failed;
    int32_t n_dispatches;
    int32_t n_barriers;
};
typedef struct vorn_metal_encoder * vorn_metal_encoder_t;

vorn_metal_encoder_t vorn_metal_encoder_init(mtl::command_buffer * cmd_buf, bool concurrent);
void vorn_metal_encoder_free(vorn_metal_encoder_t enc);
void vorn_metal_encoder_debug_group_push(vorn_metal_encoder_t enc, const char * text);
void vorn_metal_encoder_debug_group_pop(vorn_metal_encoder_t enc);
void vorn_metal_encoder_set_pipeline(vorn_metal_encoder_t enc, vorn_metal_pipeline_with_params pipeline);
void vorn_metal_encoder_set_bytes(vorn_metal_encoder_t enc, const void * data, size_t size, int index);
void vorn_metal_encoder_set_buffer(vorn_metal_encoder_t enc, vorn_metal_buffer_id buffer, int index);
// Lengths are rounded up to 16 bytes, as the platform requires.
void vorn_metal_encoder_set_threadgroup_memory_size(vorn_metal_encoder_t enc, size_t size, int index);
void vorn_metal_encoder_dispatch_threadgroups(vorn_metal_encoder_t enc, int tg0, int tg1, int tg2, int tptg0, int tptg1, int tptg2);

// The usual binding of a kernel: the pipeline, the argument record at index
// 0, then the buffers at 1, 2, ... in the order given (sources, then the
// results). The tensors' form looks each one up as vorn_metal_tensor_id.
template <typename K>
void vorn_metal_encoder_bind(vorn_metal_encoder_t enc, const vorn_metal_pipeline_with_params & pipeline, const K & args,
                             std::initializer_list<vorn_metal_buffer_id> buffers) {
    vorn_metal_encoder_set_pipeline(enc, pipeline);
    vorn_metal_encoder_set_bytes(enc, &args, sizeof args, 0);
    int index = 1;
    for (const vorn_metal_buffer_id & b : buffers) vorn_metal_encoder_set_buffer(enc, b, index++);
}
template <typename K>
void vorn_metal_encoder_bind(vorn_metal_encoder_t enc, const vorn_metal_pipeline_with_params & pipeline, const K & args,
                             std::initializer_list<const vorn_tensor *> tensors) {
    vorn_metal_encoder_set_pipeline(enc, pipeline);
    vorn_metal_encoder_set_bytes(enc, &args, sizeof args, 0);
    int index = 1;
    for (const vorn_tensor * t : tensors) vorn_metal_encoder_set_buffer(enc, vorn_metal_tensor_id(t), index++);
}
void vorn_metal_encoder_memory_barrier(vorn_metal_encoder_t enc);
// For tests: the function name of the pipeline bound last in this process
// (NULL before any); valid while that pipeline's library lives.
const char * vorn_metal_test_last_pipeline(void);
// For tests: the function name of every pipeline bound from now on is
// appended to *names, in order, on any thread; NULL stops it.
void vorn_metal_test_record_pipelines(std::vector<std::string> * names);
// For tests: the n-th hazard barrier (counted from 0 across the process)
// that the dispatcher would place is left out; -1 (the default) leaves none out.
void vorn_metal_test_drop_barrier(int64_t n);
void vorn_metal_encoder_end_encoding(vorn_metal_encoder_t enc);

struct vorn_mem_range {
    const void * pb;   // buffer key: the backend buffer, or the tensor itself without one
    uint64_t p0;
    uint64_t p1;
    int32_t  pt;       // 0 source, 1 destination
};

struct vorn_mem_ranges {
    std::vector<vorn_mem_range> ranges;
    int32_t debug;
};
typedef struct vorn_mem_ranges * vorn_mem_ranges_t;

vorn_mem_ranges_t vorn_mem_ranges_init(int debug);
void vorn_mem_ranges_free(vorn_mem_ranges_t mr);
void vorn_mem_ranges_reset(vorn_mem_ranges_t mr);
bool vorn_mem_ranges_add(vorn_mem_ranges_t mr, const vorn_tensor * tensor);
// True when the tensor may run concurrently with the recorded work.
bool vorn_mem_ranges_check(vorn_mem_ranges_t mr, const vorn_tensor * tensor);
// The parts of add and check the graph optimiser combines per unit.
bool vorn_mem_ranges_check_src(vorn_mem_ranges_t mr, const vorn_tensor * tensor);
bool vorn_mem_ranges_check_dst(vorn_mem_ranges_t mr, const vorn_tensor * tensor);
void vorn_mem_ranges_add_src(vorn_mem_ranges_t mr, const vorn_tensor * tensor);
void vorn_mem_ranges_add_dst(vorn_mem_ranges_t mr, const vorn_tensor * tensor);

// The encoding object of one part of a graph computation.
struct vorn_metal_op {
    vorn_metal_device_t  dev;
    vorn_metal_library_t lib;
    vorn_metal_encoder_t enc;
    vorn_mem_ranges_t    mem_ranges;
    bool    use_fusion;
    bool    use_concurrency;
    bool    use_capture;
    int32_t debug_graph;
    int32_t debug_fusion;
    vorn_cgraph * gf;
    int32_t idx_start;
    int32_t idx_end;
    std::vector<int32_t> nodes;
    // Whether the n nodes from position pos have the operators ops and may
    // run as one fused kernel.
    bool can_fuse(int pos, const enum vorn_op * ops, int n) const;
    vorn_tensor * node(int pos) const { return gf->nodes[nodes[pos]]; }
};
typedef struct vorn_metal_op * vorn_metal_op_t;

// lib: the library the context obtained (the device's, or its own).
vorn_metal_op_t vorn_metal_op_init(vorn_metal_device_t dev, vorn_metal_library_t lib, mtl::command_buffer * cmd_buf,
                                   vorn_cgraph * gf, int idx_start, int idx_end, bool use_fusion, bool use_concurrency,
                                   bool use_capture, int debug_graph, int debug_fusion);
void vorn_metal_op_free(vorn_metal_op_t op);
int  vorn_metal_op_n_nodes(vorn_metal_op_t op);
// Encodes from position idx; returns the nodes consumed (at least 1).
int  vorn_metal_op_encode(vorn_metal_op_t op, int idx);
// Whether an encoder failed (missing pipeline or buffer); the computation then fails.
bool vorn_metal_op_failed(vorn_metal_op_t op);

// The memory range of a tensor as the tracker and the optimiser see it.
vorn_mem_range vorn_mem_range_of(const vorn_tensor * tensor, int32_t pt);

// The operators' encoders, pipeline getters, support checks and records are
// in the ops-*.cpp files (op-table.h); these are the helpers they share and
// the getters tests reach.

// Matrix products.
// Scratch bytes a MUL_MAT_ID keeps behind its result: row counts per
// expert, then the row lists.
size_t vorn_metal_op_mul_mat_id_extra_tpe(const vorn_tensor * op);
size_t vorn_metal_op_mul_mat_id_extra_ids(const vorn_tensor * op);
// Whether a MUL_MAT takes the small-batch matrix-vector kernel, and a
// MUL_MAT_ID the row-map and matrix-matrix pair.
bool vorn_metal_mul_mat_small_batch(const vorn_tensor * op);
bool vorn_metal_mul_mat_id_uses_map(const vorn_metal_device_props & props, const vorn_tensor * op);
vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mv(vorn_metal_library_t lib, const vorn_tensor * op);
vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mm(vorn_metal_library_t lib, const vorn_tensor * op);
vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mm_id_map0(vorn_metal_library_t lib, int ne02, int ne20);

// Copy family: copies with conversion (DUP, CPY, CONT), row lookups and
// row stores, SET and ACC.
// One copy dispatch with the copy geometry: args filled by the caller,
// source and destination bound at the given buffers.
void vorn_metal_encode_cpy(vorn_metal_op_t op, const vorn_metal_kargs_cpy & args, enum vorn_type tsrc, enum vorn_type tdst,
                           vorn_metal_buffer_id src, vorn_metal_buffer_id dst);

// The Walsh-Hadamard transform of a MUL_MAT node carrying the Hadamard hint
// (src1's rows); the matrix-product encoder hands such nodes here when
// vorn_metal_fwht_supported accepts them (rows of 64 to 512 packed F32).
int vorn_metal_op_fwht(vorn_metal_op_t op, int idx);
bool vorn_metal_fwht_supported(const vorn_tensor * op);
vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_fwht(vorn_metal_library_t lib, int n);

// Operator support of the device: the BF16 capability, then the operator's record.
bool vorn_metal_device_supports_op(vorn_metal_device_t dev, const vorn_tensor * op);

// Reorders the graph's nodes so that more of them run without a barrier.
void vorn_graph_optimize(vorn_cgraph * gf);

// ---------------------------------------------------------------- context

struct vorn_metal_event {
    mtl::shared_event *  obj;
    std::atomic<int32_t> value;
};
typedef struct vorn_metal_event * vorn_metal_event_t;

vorn_metal_event_t vorn_metal_device_event_init(vorn_metal_device_t dev);
void vorn_metal_device_event_free(vorn_metal_device_t dev, vorn_metal_event_t ev);
// Waits at most 60 s; fatal after that.
void vorn_metal_device_event_synchronize(vorn_metal_device_t dev, vorn_metal_event_t ev);
void vorn_metal_event_encode_signal(vorn_metal_event_t ev, mtl::command_buffer * cmd_buf);
void vorn_metal_event_encode_wait(vorn_metal_event_t ev, mtl::command_buffer * cmd_buf);

#define VORN_METAL_MAX_COMMAND_BUFFERS 8

struct vorn_metal_context {
    char name[128];
    vorn_metal_device_t  dev;
    vorn_metal_library_t lib;
    bool lib_owned;                 // compiled by this context (the device had none)
    vorn_metal_event_t ev_cpy;
    bool use_fusion;
    bool use_concurrency;
    bool use_graph_optimize;
    int32_t debug_graph;
    int32_t debug_fusion;
    int32_t capture_next_compute;
    bool capture_started;
    int32_t n_cb;
    int32_t n_nodes_0;
    int32_t n_nodes_1;
    int32_t n_nodes_per_cb;
    vorn_cgraph * gf;
    mtl::command_buffer * cmd_bufs[VORN_METAL_MAX_COMMAND_BUFFERS + 1];
    bool encode_failed[VORN_METAL_MAX_COMMAND_BUFFERS + 1];
    std::vector<mtl::command_buffer *> cmd_bufs_ext;
    mtl::command_buffer * cmd_buf_last;
    bool (*abort_callback)(void * data);
    void * abort_callback_data;
    bool has_error;
    // what the last computation encoded, for the speed figures and tests
    int64_t n_dispatches;
    int64_t n_barriers;
    int32_t n_part_dispatches[VORN_METAL_MAX_COMMAND_BUFFERS + 1];
    int32_t n_part_barriers[VORN_METAL_MAX_COMMAND_BUFFERS + 1];
};
typedef struct vorn_metal_context * vorn_metal_context_t;

// NULL on failure (logged).
vorn_metal_context_t vorn_metal_init(vorn_metal_device_t dev);
void vorn_metal_free(vorn_metal_context_t ctx);
const char * vorn_metal_get_name(vorn_metal_context_t ctx);
void vorn_metal_set_n_cb(vorn_metal_context_t ctx, int n_cb);
void vorn_metal_set_abort_callback(vorn_metal_context_t ctx, bool (*callback)(void * data), void * user_data);
void vorn_metal_capture_next_compute(vorn_metal_context_t ctx);
bool vorn_metal_supports_family(vorn_metal_context_t ctx, int family);
// Encodes and commits; failures of the GPU work show in synchronize.
enum vorn_status vorn_metal_graph_compute(vorn_metal_context_t ctx, vorn_cgraph * gf);
void vorn_metal_graph_optimize(vorn_metal_context_t ctx, vorn_cgraph * gf);
// Waits for the GPU; a failed command buffer puts the context into its lasting error state.
void vorn_metal_synchronize(vorn_metal_context_t ctx);
void vorn_metal_set_tensor_async(vorn_metal_context_t ctx, vorn_tensor * t, const void * data, size_t offset, size_t size);
// The caller's memory must stay valid until synchronize.
void vorn_metal_get_tensor_async(vorn_metal_context_t ctx, const vorn_tensor * t, void * data, size_t offset, size_t size);
bool vorn_metal_cpy_tensor_async(vorn_metal_context_t ctx_src, vorn_metal_context_t ctx_dst, const vorn_tensor * src, vorn_tensor * dst);
void vorn_metal_event_record(vorn_metal_context_t ctx, vorn_metal_event_t ev);
void vorn_metal_event_wait(vorn_metal_context_t ctx, vorn_metal_event_t ev);
vorn_metal_event_t vorn_metal_get_ev_cpy(vorn_metal_context_t ctx);

// A new backend record on the framework device; NULL when no context can be made.
vorn_backend_t vorn_backend_metal_new(vorn_backend_dev_t dev);
// The context of a backend made by this backend; NULL for any other backend.
vorn_metal_context_t vorn_backend_metal_context(vorn_backend_t backend);

// ---------------------------------------------------------------- attention

// Fused attention (its pad and mask-block passes or its merge pass).
// Whether the node takes the single-query kernel split over workgroups.
bool vorn_metal_op_flash_attn_ext_use_vec(const vorn_tensor * op);
// Scratch behind the result, in bytes: the padded last chunk, the mask-block
// codes, the single-query partial results; and their sum.
size_t vorn_metal_op_flash_attn_ext_extra_pad(const vorn_tensor * op);
size_t vorn_metal_op_flash_attn_ext_extra_blk(const vorn_tensor * op);
size_t vorn_metal_op_flash_attn_ext_extra_tmp(const vorn_tensor * op);
size_t vorn_metal_op_flash_attn_ext_extra(const vorn_tensor * op);
// Whether a kernel instance exists for the node and its dispatch fits the device.
bool vorn_metal_flash_attn_ext_supported(const vorn_metal_device_props & props, const vorn_tensor * op);
