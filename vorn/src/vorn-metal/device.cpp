// The GPU registry, its device records and the device start: features,
// switches from the environment, shader library.

#include "metal-impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

// Probe programs for the tensor unit's matrix product (shaders/probes/):
// they only need to compile. Embedded as NUL-terminated texts.
const char * probe_source(bool bf16) {
    vorn_msl_register_probe_f16();
    vorn_msl_register_probe_bf16();
    return bf16 ? vorn_metal_probe_bf16_start : vorn_metal_probe_f16_start;
}

const char * yes_no(bool b) { return b ? "true" : "false"; }

// Builds a probe library and its pipeline; false when either fails.
bool probe_tensor(vorn_metal_device_t dev, const char * source) {
    // A library that compiles but yields no dummy_kernel pipeline counts as a failure too. The
    // verdict is taken before the free, since p is not to be used once its library is gone.
    vorn_metal_library_t lib = vorn_metal_library_init_from_source(dev, source, false);
    if (!lib) return false;
    const vorn_metal_pipeline_with_params p = vorn_metal_library_kernel(lib, "dummy_kernel");
    const bool ok = p.pipeline != nullptr;
    vorn_metal_library_free(lib);
    return ok;
}

} // namespace

// Fills the record in steps: GPU handle, queue, props, then shader library and residency sets,
// which both take the record itself. The result is never null, so a caller learns from mtl_device
// whether there is a GPU. The index goes only into the props and the name: the GPU is the system
// default whatever its value, so indices 0 and 1 give two records on the same GPU, each with its
// own queue and library.
vorn_metal_device_t vorn_metal_device_init(int index) {
    vorn_metal_device_t dev = new vorn_metal_device();
    memset(&dev->props, 0, sizeof dev->props);
    dev->mtl_device = nullptr;
    dev->mtl_queue = nullptr;
    dev->rsets = nullptr;
    dev->library = nullptr;
    dev->next_private_addr.store(0);

    dev->mtl_device = mtl::create_system_default_device();
    if (!dev->mtl_device) {
        return dev;
    }
    mtl::device * gpu = dev->mtl_device;

    dev->mtl_queue = gpu->new_command_queue();
    if (!dev->mtl_queue) {
        VORN_LOG_ERROR("%s: error: failed to create command queue\n", __func__);
    }
    dev->next_private_addr.store(1024);

    vorn_metal_device_props & p = dev->props;
    p.device = index;
    // The numbers are raw MTLGPUFamily values: 1007 is Apple 7, 5001 is Metal 3 and 5002 is Metal
    // 4. Reductions therefore need Apple 7 or Metal 3, while the matrix product needs Apple 7
    // alone.
    p.has_simdgroup_reduction = gpu->supports_family(1007) || gpu->supports_family(5001);
    p.has_simdgroup_mm = gpu->supports_family(1007);
    p.has_unified_memory = gpu->has_unified_memory();

    // Not final yet: the variable on the next line and the bfloat probe further down can both
    // clear it, and nothing sets it back.
    p.has_bfloat = gpu->supports_family(5001) || gpu->supports_family(1006);
    if (getenv("VORN_METAL_BF16_DISABLE")) p.has_bfloat = false;

    // Tensor support passes a row of gates that can only turn it off: family, disable variable,
    // chip name and a trial compile. The enable variable skips just the name gate, so it cannot
    // bring back what the family or the disable variable has cleared.
    p.has_tensor = gpu->supports_family(5002);
    if (getenv("VORN_METAL_TENSOR_DISABLE")) p.has_tensor = false;
    if (!getenv("VORN_METAL_TENSOR_ENABLE")) {
        // Matches substrings of the GPU name: "Apple M5 Max" contains "M5" and passes, while
        // "Apple M4" contains none of the four and loses tensor support.
        const std::string & n = gpu->name();
        if (n.find("M5") == std::string::npos && n.find("M6") == std::string::npos &&
            n.find("A19") == std::string::npos && n.find("A20") == std::string::npos) {
            VORN_LOG_INFO("%s: tensor API disabled for pre-M5 and pre-A19 devices\n", __func__);
            p.has_tensor = false;
        }
    }
    // Family and name do not prove that the shader compiler at hand accepts tensor code, so a
    // small program is compiled to find out. The size limits and names in the props are still zero
    // while the probes run.
    if (p.has_tensor) {
        VORN_LOG_INFO("%s: testing tensor API for f16 support\n", __func__);
        vorn_metal_library_t lib = vorn_metal_library_init_from_source(dev, probe_source(false), false);
        bool ok = false;
        if (lib) {
            const vorn_metal_pipeline_with_params pp = vorn_metal_library_kernel(lib, "dummy_kernel");
            ok = pp.pipeline != nullptr;
            vorn_metal_library_free(lib);
        }
        if (!ok) {
            VORN_LOG_WARN("%s: - the tensor API is not supported in this environment - disabling\n", __func__);
            p.has_tensor = false;
        }
        // bfloat is probed only after the f16 probe has passed. A failure here clears bfloat for
        // the whole device and leaves the tensor path on.
        if (lib && p.has_tensor && p.has_bfloat) {
            VORN_LOG_INFO("%s: testing tensor API for bfloat support\n", __func__);
            if (!probe_tensor(dev, probe_source(true))) {
                VORN_LOG_WARN("%s: - the tensor API does not support bfloat - disabling bfloat support\n", __func__);
                p.has_bfloat = false;
            }
        }
    }

    // Only the presence of the variable counts: set to "0", it still turns residency sets off.
    p.use_residency_sets = getenv("VORN_METAL_NO_RESIDENCY") == nullptr;
    p.use_shared_buffers = p.has_unified_memory || gpu->location() == mtl::LOCATION_EXTERNAL;
    // The two overrides run in this order so that enable wins when both variables are set.
    if (getenv("VORN_METAL_SHARED_BUFFERS_DISABLE")) p.use_shared_buffers = false;
    if (getenv("VORN_METAL_SHARED_BUFFERS_ENABLE")) p.use_shared_buffers = true;

    const char * batch = getenv("VORN_OP_OFFLOAD_MIN_BATCH");
    // Text that is not a number gives 0, and metal_dev_offload_op then accepts matrix products of
    // any batch size.
    p.op_offload_min_batch_size = batch ? atoi(batch) : 32;

    p.max_buffer_size = gpu->max_buffer_length();
    p.max_theadgroup_memory_size = gpu->max_threadgroup_memory_length();
    p.max_working_set_size = gpu->recommended_max_working_set_size();
    // Index 0 gives "MTL0". Both texts are copied into the record, cut off if too long, so the
    // pointers the framework gets stay valid as long as the record does.
    snprintf(p.name, sizeof p.name, "%s%d", "MTL", index);
    snprintf(p.desc, sizeof p.desc, "%s", gpu->name().c_str());

    dev->library = vorn_metal_library_init(dev);
    if (!dev->library) {
        VORN_LOG_ERROR("%s: error: failed to create library\n", __func__);
    }
    dev->rsets = p.use_residency_sets ? vorn_metal_rsets_init(dev) : nullptr;

    const char * fn = "vorn_metal_device_init";
    VORN_LOG_INFO("%s: GPU name:   %s (%s)\n", fn, p.name, p.desc);
    // Counts down, so the first hit is the highest family supported, and the break keeps it to one
    // line. With no hit nothing is printed.
    for (int f = 1021; f >= 1001; --f) {
        if (gpu->supports_family(f)) {
            VORN_LOG_INFO("%s: GPU family: MTLGPUFamilyApple%d  (%d)\n", fn, f - 1000, f);
            break;
        }
    }
    for (int f = 3006; f >= 3001; --f) {
        if (gpu->supports_family(f)) {
            VORN_LOG_INFO("%s: GPU family: MTLGPUFamilyCommon%d (%d)\n", fn, f - 3000, f);
            break;
        }
    }
    // This block of the enum starts at Metal 3, hence the odd offset: 5001 - 4998 = 3.
    for (int f = 5006; f >= 5001; --f) {
        if (gpu->supports_family(f)) {
            VORN_LOG_INFO("%s: GPU family: MTLGPUFamilyMetal%d  (%d)\n", fn, f - 4998, f);
            break;
        }
    }
    VORN_LOG_INFO("%s: simdgroup reduction   = %s\n", fn, yes_no(p.has_simdgroup_reduction));
    VORN_LOG_INFO("%s: simdgroup matrix mul. = %s\n", fn, yes_no(p.has_simdgroup_mm));
    VORN_LOG_INFO("%s: has unified memory    = %s\n", fn, yes_no(p.has_unified_memory));
    VORN_LOG_INFO("%s: has bfloat            = %s\n", fn, yes_no(p.has_bfloat));
    VORN_LOG_INFO("%s: has tensor            = %s\n", fn, yes_no(p.has_tensor));
    VORN_LOG_INFO("%s: use residency sets    = %s\n", fn, yes_no(p.use_residency_sets));
    VORN_LOG_INFO("%s: use shared buffers    = %s\n", fn, yes_no(p.use_shared_buffers));
    VORN_LOG_INFO("%s: recommendedMaxWorkingSetSize  = %8.2f MB\n", fn, static_cast<double>(p.max_working_set_size) / 1e6);
    return dev;
}

// Takes the record down in reverse order of its creation: residency sets and library were made
// from the device, so they go before the queue and the GPU handle are released.
void vorn_metal_device_free(vorn_metal_device_t dev) {
    if (!dev) return;
    vorn_metal_rsets_free(dev->rsets);
    vorn_metal_library_free(dev->library);
    mtl::release(dev->mtl_queue);
    mtl::release(dev->mtl_device);
    delete dev;
}

namespace {

struct device_list {
    std::vector<vorn_metal_device_t> devices;
    ~device_list() {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) vorn_metal_device_free(*it);
    }
};

} // namespace

// Opens a new device on each call, even for an index used before; nothing is looked up. The static
// list owns the records and frees them at exit, last one first, so callers must not free the
// result. Calls must not overlap: vorn_backend_metal_reg makes them under its mutex.
vorn_metal_device_t vorn_metal_device_get(int index) {
    static device_list list;
    vorn_metal_device_t dev = vorn_metal_device_init(index);
    list.devices.push_back(dev);
    return dev;
}

mtl::device * vorn_metal_device_get_obj(vorn_metal_device_t dev) { return dev->mtl_device; }
mtl::command_queue * vorn_metal_device_get_queue(vorn_metal_device_t dev) { return dev->mtl_queue; }
vorn_metal_library * vorn_metal_device_get_library(vorn_metal_device_t dev) { return dev->library; }
const vorn_metal_device_props * vorn_metal_device_get_props(vorn_metal_device_t dev) { return &dev->props; }

// The total is the working set the GPU recommends, not the memory installed. Both numbers are read
// anew on each call, and both are 0 without a GPU.
void vorn_metal_device_get_memory(vorn_metal_device_t dev, size_t * free, size_t * total) {
    if (!dev->mtl_device) {
        *free = 0;
        *total = 0;
        return;
    }
    const uint64_t work = dev->mtl_device->recommended_max_working_set_size();
    // Allocations can exceed the recommended size, and the unsigned difference would then wrap to
    // a huge number. With work = 100, used = 30 leaves 70 and used = 120 leaves 0.
    const uint64_t used = dev->mtl_device->current_allocated_size();
    *total = static_cast<size_t>(work);
    *free = static_cast<size_t>(used >= work ? 0 : work - used);
}

// ---------------------------------------------------------------- framework device and registry

namespace {

// Valid only for devices built by vorn_backend_metal_reg, which puts the record into context.
vorn_metal_device_t ctx_of(vorn_backend_dev_t dev) { return static_cast<vorn_metal_device_t>(dev->context); }

const char * metal_dev_get_name(vorn_backend_dev_t dev) { return ctx_of(dev)->props.name; }
const char * metal_dev_get_description(vorn_backend_dev_t dev) { return ctx_of(dev)->props.desc; }

void metal_dev_get_memory(vorn_backend_dev_t dev, size_t * free, size_t * total) {
    vorn_metal_device_get_memory(ctx_of(dev), free, total);
}

enum vorn_backend_dev_type metal_dev_get_type(vorn_backend_dev_t) { return VORN_BACKEND_DEVICE_TYPE_GPU; }

// The name and description are pointers into the record, not copies. The host_buffer and
// buffer_from_host_ptr flags have to agree with the entries of the interface table below: no host
// buffer type, but a function for host pointers.
void metal_dev_get_props(vorn_backend_dev_t dev, struct vorn_backend_dev_props * props) {
    const vorn_metal_device_props & p = ctx_of(dev)->props;
    props->name = p.name;
    props->description = p.desc;
    props->type = VORN_BACKEND_DEVICE_TYPE_GPU;
    metal_dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps.async = true;
    props->caps.host_buffer = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events = true;
}

vorn_backend_t metal_dev_init_backend(vorn_backend_dev_t dev, const char *) {
    vorn_backend_t backend = vorn_backend_metal_new(dev);
    if (!backend) VORN_LOG_ERROR("%s: error: failed to allocate context\n", "vorn_backend_metal_device_init_backend");
    return backend;
}
bool metal_dev_supports_op(vorn_backend_dev_t dev, const vorn_tensor * op) {
    return vorn_metal_device_supports_op(ctx_of(dev), op);
}

// The batch size sits in a different dimension for each op: ne[1] for MUL_MAT, ne[2] for
// MUL_MAT_ID. With the default of 32, a MUL_MAT with ne[1] = 1 is refused and one with ne[1] = 32
// accepted. Any other op is refused.
bool metal_dev_offload_op(vorn_backend_dev_t dev, const vorn_tensor * op) {
    const int min_batch = ctx_of(dev)->props.op_offload_min_batch_size;
    return (op->op == VORN_OP_MUL_MAT && op->ne[1] >= min_batch) || (op->op == VORN_OP_MUL_MAT_ID && op->ne[2] >= min_batch);
}

// The framework event wraps the Metal event in its context. It has to go back through
// metal_dev_event_free, which frees the inner event and then the wrapper.
vorn_backend_event_t metal_dev_event_new(vorn_backend_dev_t dev) {
    vorn_metal_event_t ev = vorn_metal_device_event_init(ctx_of(dev));
    VORN_ASSERT(ev && "event");
    return new vorn_backend_event{dev, ev};
}

void metal_dev_event_free(vorn_backend_dev_t dev, vorn_backend_event_t event) {
    vorn_metal_device_event_free(ctx_of(dev), static_cast<vorn_metal_event_t>(event->context));
    delete event;
}

void metal_dev_event_synchronize(vorn_backend_dev_t dev, vorn_backend_event_t event) {
    vorn_metal_device_event_synchronize(ctx_of(dev), static_cast<vorn_metal_event_t>(event->context));
}

// Entries are matched by position and the names are mere comments, so the order must follow the
// struct's declaration.
const vorn_backend_device_i vorn_backend_metal_device_i = {
    /* .get_name             = */ metal_dev_get_name,
    /* .get_description      = */ metal_dev_get_description,
    /* .get_memory           = */ metal_dev_get_memory,
    /* .get_type             = */ metal_dev_get_type,
    /* .get_props            = */ metal_dev_get_props,
    /* .init_backend         = */ metal_dev_init_backend,
    /* .get_buffer_type      = */ vorn_backend_metal_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ vorn_backend_metal_device_buffer_from_host_ptr,
    /* .supports_op          = */ metal_dev_supports_op,
    /* .supports_buft        = */ vorn_backend_metal_device_supports_buft,
    /* .offload_op           = */ metal_dev_offload_op,
    /* .event_new            = */ metal_dev_event_new,
    /* .event_free           = */ metal_dev_event_free,
    /* .event_synchronize    = */ metal_dev_event_synchronize,
};

// Does not own the devices: they belong to the records vector in vorn_backend_metal_reg.
struct vorn_backend_metal_reg_ctx {
    std::vector<vorn_backend_dev_t> devices;
};

const char * metal_reg_get_name(vorn_backend_reg_t) { return "MTL"; }

size_t metal_reg_get_device_count(vorn_backend_reg_t reg) {
    return static_cast<vorn_backend_metal_reg_ctx *>(reg->context)->devices.size();
}

vorn_backend_dev_t metal_reg_get_device(vorn_backend_reg_t reg, size_t index) {
    vorn_backend_metal_reg_ctx * ctx = static_cast<vorn_backend_metal_reg_ctx *>(reg->context);
    VORN_ASSERT(index < ctx->devices.size());
    return ctx->devices[index];
}

vorn_backend_feature g_vorn_backend_metal_features[] = {
    {"EMBED_LIBRARY", "1"},
    {nullptr, nullptr},
};

vorn_backend_feature * metal_get_features(vorn_backend_reg_t) { return g_vorn_backend_metal_features; }

// The function comes back untyped, so the caller must cast it to the signature of
// metal_get_features. An unknown name gives null.
void * metal_reg_get_proc_address(vorn_backend_reg_t, const char * name) {
    if (strcmp(name, "vorn_backend_get_features") == 0) return reinterpret_cast<void *>(metal_get_features);
    return nullptr;
}

const vorn_backend_reg_i vorn_backend_metal_reg_i = {
    /* .get_name         = */ metal_reg_get_name,
    /* .get_device_count = */ metal_reg_get_device_count,
    /* .get_device       = */ metal_reg_get_device,
    /* .get_proc_address = */ metal_reg_get_proc_address,
};

// Most devices a process opens: each compiles the shader library and
// starts its own queue.
constexpr int MAX_DEVICES = 16;

} // namespace

// Builds the registry on the first call and returns the same address from then on, so later
// changes to the environment do not alter the device list. The mutex is held during the whole
// build and is not recursive: nothing in the device start may call back into this function.
vorn_backend_reg_t vorn_backend_metal_reg(void) {
    static std::mutex mutex;
    static bool initialised = false;
    static vorn_backend_reg reg = {2, vorn_backend_metal_reg_i, nullptr};
    static std::unique_ptr<vorn_backend_metal_reg_ctx> ctx;
    // Held by unique_ptr so that each device keeps its address while the vector grows;
    // ctx->devices stores raw pointers to them.
    static std::vector<std::unique_ptr<vorn_backend_device>> records;

    std::lock_guard<std::mutex> lock(mutex);
    if (initialised) {
        return &reg;
    }
    setenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT", "1", 1);

    // Read once: the registry's device list is the one count every later
    // lookup (buffer types included) goes by.
    int count = 1;
    if (const char * v = getenv("VORN_METAL_DEVICES")) {
        // Text that is not a number gives 0, and with 0 or less the loop below makes no pass: the
        // registry is valid but empty.
        count = atoi(v);
    }
    if (count > MAX_DEVICES) {
        VORN_LOG_WARN("%s: VORN_METAL_DEVICES = %d, using %d devices\n", __func__, count, MAX_DEVICES);
        count = MAX_DEVICES;
    }
    ctx = std::make_unique<vorn_backend_metal_reg_ctx>();
    // Stops at the first index without a GPU, so the list has no gaps and a device's position
    // equals its index. The rejected record is not listed but stays owned by
    // vorn_metal_device_get.
    for (int i = 0; i < count; ++i) {
        vorn_metal_device_t dev = vorn_metal_device_get(i);
        // Without a GPU (the stand-in not asked for) the registry offers no
        // device, so models run on the CPU backends.
        if (!dev->mtl_device) break;
        records.push_back(std::make_unique<vorn_backend_device>(
            vorn_backend_device{vorn_backend_metal_device_i, &reg, dev}));
        ctx->devices.push_back(records.back().get());
    }
    reg.api_version = 2;
    reg.iface = vorn_backend_metal_reg_i;
    reg.context = ctx.get();
    // Set last and under the lock, so no thread can take the early return before the context is in
    // place.
    initialised = true;
    return &reg;
}
