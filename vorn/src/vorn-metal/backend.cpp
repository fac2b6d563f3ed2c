// The GPU backend's framework record and its public entry points.

#include "metal-impl.h"

namespace {

// The static gives the identifier one address for the whole run, so the pointer stored in a
// backend record stays valid. vorn_backend_is_metal compares against the same bytes.
vorn_guid_t metal_guid() {
    static vorn_guid guid = {0x81, 0xa1, 0x8b, 0x1e, 0x71, 0xec, 0x79, 0xed, 0x2b, 0x85, 0xdc, 0x8a, 0x61, 0x98, 0x30, 0xe6};
    return &guid;
}

// The cast is unchecked: it holds only for records built by vorn_backend_metal_new, so entry
// points that may receive another backend test it first.
vorn_metal_context_t ctx_of(vorn_backend_t backend) { return static_cast<vorn_metal_context_t>(backend->context); }

const char * metal_get_name(vorn_backend_t backend) { return vorn_metal_get_name(ctx_of(backend)); }

void metal_free(vorn_backend_t backend) {
    // Synchronizing comes first so that submitted work is not left using a freed context. The
    // record goes last because ctx_of reads the context pointer from it.
    vorn_metal_synchronize(ctx_of(backend));
    vorn_metal_free(ctx_of(backend));
    delete backend;
}

void metal_set_tensor_async(vorn_backend_t backend, vorn_tensor * t, const void * data, size_t offset, size_t size) {
    vorn_metal_set_tensor_async(ctx_of(backend), t, data, offset, size);
}

void metal_get_tensor_async(vorn_backend_t backend, const vorn_tensor * t, void * data, size_t offset, size_t size) {
    vorn_metal_get_tensor_async(ctx_of(backend), t, data, offset, size);
}

// Returns false, with nothing queued, unless both backends and both buffers are Metal ones. The
// backends are tested first because ctx_of would misread the context of any other kind.
bool metal_cpy_tensor_async(vorn_backend_t backend_src, vorn_backend_t backend_dst, const vorn_tensor * src, vorn_tensor * dst) {
    if (!vorn_backend_is_metal(backend_src) || !vorn_backend_is_metal(backend_dst)) return false;
    // For a view, the buffer is taken from the tensor it looks into. Only the buffer test uses s
    // and d; the copy receives the original src and dst, so a view's own shape and position still
    // count.
    const vorn_tensor * s = src->view_src ? src->view_src : src;
    const vorn_tensor * d = dst->view_src ? dst->view_src : dst;
    if (!vorn_backend_metal_buffer_is_metal(s->buffer) || !vorn_backend_metal_buffer_is_metal(d->buffer)) return false;
    return vorn_metal_cpy_tensor_async(ctx_of(backend_src), ctx_of(backend_dst), src, dst);
}

void metal_synchronize(vorn_backend_t backend) { vorn_metal_synchronize(ctx_of(backend)); }

enum vorn_status metal_graph_compute(vorn_backend_t backend, vorn_cgraph * gf) { return vorn_metal_graph_compute(ctx_of(backend), gf); }

void metal_event_record(vorn_backend_t backend, vorn_backend_event_t event) {
    // The event's context is cast without a check, so the event must be one made for this backend
    // type.
    vorn_metal_event_record(ctx_of(backend), static_cast<vorn_metal_event_t>(event->context));
}

void metal_event_wait(vorn_backend_t backend, vorn_backend_event_t event) {
    vorn_metal_event_wait(ctx_of(backend), static_cast<vorn_metal_event_t>(event->context));
}

void metal_graph_optimize(vorn_backend_t backend, vorn_cgraph * gf) { vorn_metal_graph_optimize(ctx_of(backend), gf); }

// Entries are matched by position, the names being only comments, so the order must follow
// vorn_backend_i. Swapping free and synchronize would still compile, since both take a backend and
// return nothing. A null entry marks an operation this backend does not provide.
const vorn_backend_i vorn_backend_metal_i = {
    /* .get_name            = */ metal_get_name,
    /* .free                = */ metal_free,
    /* .set_tensor_async    = */ metal_set_tensor_async,
    /* .get_tensor_async    = */ metal_get_tensor_async,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ metal_cpy_tensor_async,
    /* .synchronize         = */ metal_synchronize,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ metal_graph_compute,
    /* .event_record        = */ metal_event_record,
    /* .event_wait          = */ metal_event_wait,
    /* .graph_optimize      = */ metal_graph_optimize,
};

} // namespace

// The device's context must be a Metal device, as it is cast unchecked. If the context cannot be
// created the result is null and no record is allocated; otherwise the record owns the context
// until metal_free releases both.
vorn_backend_t vorn_backend_metal_new(vorn_backend_dev_t dev) {
    vorn_metal_context_t ctx = vorn_metal_init(static_cast<vorn_metal_device_t>(dev->context));
    if (!ctx) return nullptr;
    vorn_backend_t backend = new vorn_backend{metal_guid(), vorn_backend_metal_i, dev, ctx};
    // Set before the backend is returned, so no caller can compute a graph ahead of it.
    vorn_metal_set_n_cb(ctx, 1);
    return backend;
}

// The returned context is borrowed: it still belongs to the backend and ends with it. A null
// backend or one of another kind gives null.
vorn_metal_context_t vorn_backend_metal_context(vorn_backend_t backend) {
    return vorn_backend_is_metal(backend) ? ctx_of(backend) : nullptr;
}

vorn_backend_t vorn_backend_metal_init(void) {
    vorn_backend_reg_t reg = vorn_backend_metal_reg();
    // The count is checked before device 0 is asked for. Having no device and failing to create
    // the backend both log the same message and return null.
    if (vorn_backend_reg_dev_count(reg) == 0) {
        VORN_LOG_ERROR("%s: error: failed to allocate context\n", "vorn_backend_metal_init");
        return nullptr;
    }
    vorn_backend_t backend = vorn_backend_metal_new(vorn_backend_reg_dev_get(reg, 0));
    if (!backend) VORN_LOG_ERROR("%s: error: failed to allocate context\n", "vorn_backend_metal_init");
    return backend;
}

bool vorn_backend_is_metal(vorn_backend_t backend) {
    // The null test must come first, since the guid is read through the pointer; callers may
    // therefore pass null.
    return backend != nullptr && vorn_guid_matches(backend->guid, metal_guid());
}

void vorn_backend_metal_set_abort_callback(vorn_backend_t backend, bool (*abort_callback)(void * data), void * user_data) {
    // Stops on a null or foreign backend before ctx_of reinterprets its context; the two functions
    // below rely on the same check.
    VORN_ASSERT(vorn_backend_is_metal(backend));
    vorn_metal_set_abort_callback(ctx_of(backend), abort_callback, user_data);
}

bool vorn_backend_metal_supports_family(vorn_backend_t backend, int family) {
    VORN_ASSERT(vorn_backend_is_metal(backend));
    return vorn_metal_supports_family(ctx_of(backend), family);
}

void vorn_backend_metal_capture_next_compute(vorn_backend_t backend) {
    VORN_ASSERT(vorn_backend_is_metal(backend));
    // The request goes to the context that metal_graph_compute also uses, so make it on the same
    // backend and before the compute it is meant for.
    vorn_metal_capture_next_compute(ctx_of(backend));
}
