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

// The embedded shader source: the text between these symbols.
extern "C" const char vorn_metallib_start[];
extern "C" const char vorn_metallib_end[];
// Makes the kernels built from the embedded source known to the library compiler.
void vorn_msl_register_main(void);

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

vorn_metal_pipeline_t vorn_metal_pipeline_init(void);
void vorn_metal_pipeline_free(vorn_metal_pipeline_t p);
int  vorn_metal_pipeline_max_theads_per_threadgroup(vorn_metal_pipeline_t p);

vorn_metal_pipelines_t vorn_metal_pipelines_init(void);
void vorn_metal_pipelines_free(vorn_metal_pipelines_t map);
void vorn_metal_pipelines_add(vorn_metal_pipelines_t map, const char * name, vorn_metal_pipeline_t pipeline);
vorn_metal_pipeline_t vorn_metal_pipelines_get(vorn_metal_pipelines_t map, const char * name);
