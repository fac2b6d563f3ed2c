// Buffer types and buffers: the wrappers over their interface tables, with the
// defaults of empty slots, the zero-size buffer and the multi-buffer.

#include "backend-impl.h"

// ---------------------------------------------------------------- buffer types

const char * vorn_backend_buft_name(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    return buft->iface.get_name(buft);
}

vorn_backend_buffer_t vorn_backend_buft_alloc_buffer(vorn_backend_buffer_type_t buft, size_t size) {
    VORN_ASSERT(buft);
    // A zero-size buffer stands in for any empty request, so callers never treat
    // size 0 apart. A split type is asked even then: its tensors must live in
    // one of its own buffers whatever their size.
    if (size == 0 && !(vorn_backend_buft_get_caps(buft) & VORN_BACKEND_BUFT_CAP_SPLIT)) {
        // The interface table is empty, so this buffer has no slot to call: get_base and clear
        // return early on size 0, and freeing it releases just the handle.
        return vorn_backend_buffer_init(buft, {}, nullptr, 0);
    }
    return buft->iface.alloc_buffer(buft, size);
}

size_t vorn_backend_buft_get_alignment(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    return buft->iface.get_alignment(buft);
}

size_t vorn_backend_buft_get_max_size(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    // Without a stated limit the result is SIZE_MAX, so alloc_ctx_tensors_impl has no reason to
    // split its tensors over several buffers.
    return buft->iface.get_max_size ? buft->iface.get_max_size(buft) : SIZE_MAX;
}

size_t vorn_backend_buft_get_alloc_size(vorn_backend_buffer_type_t buft, const vorn_tensor * tensor) {
    VORN_ASSERT(buft);
    // The sizing of ranges and the linear allocator both get their sizes through this function,
    // which keeps the planned and the used bytes equal. A type without the slot needs exactly the
    // tensor's own bytes.
    return buft->iface.get_alloc_size ? buft->iface.get_alloc_size(buft, tensor) : vorn_nbytes(tensor);
}

bool vorn_backend_buft_is_host(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    // A type that does not answer counts as non-host, so its memory is not taken for directly
    // readable.
    return buft->iface.is_host ? buft->iface.is_host(buft) : false;
}

vorn_backend_dev_t vorn_backend_buft_get_device(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    return buft->device;
}

uint32_t vorn_backend_buft_get_caps(vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    // No slot means no capability bits, so the tests for VORN_BACKEND_BUFT_CAP_SPLIT fail and the
    // zero-size shortcuts apply.
    return buft->iface.get_caps ? buft->iface.get_caps(buft) : 0;
}

// ---------------------------------------------------------------- buffers

vorn_backend_buffer_t vorn_backend_buffer_init(vorn_backend_buffer_type_t buft, struct vorn_backend_buffer_i iface,
                                               void * context, size_t size) {
    auto * buffer = (vorn_backend_buffer_t) vorn_calloc(1, sizeof(struct vorn_backend_buffer));
    // The table is copied by value, so the caller's copy need not outlive the buffer. The context
    // is kept as a pointer, and releasing it is the job of the free_buffer slot.
    buffer->iface   = iface;
    buffer->buft    = buft;
    buffer->context = context;
    buffer->size    = size;
    buffer->usage   = VORN_BACKEND_BUFFER_USAGE_ANY;
    return buffer;
}

void vorn_backend_buffer_free(vorn_backend_buffer_t buffer) {
    if (buffer == nullptr) {
        return;
    }
    // The slot runs first because it may still need buffer->context. It must leave the handle
    // itself alone, since that is freed right after.
    if (buffer->iface.free_buffer) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

const char * vorn_backend_buffer_name(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    return vorn_backend_buft_name(vorn_backend_buffer_get_type(buffer));
}

vorn_backend_buffer_type_t vorn_backend_buffer_get_type(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    return buffer->buft;
}

size_t vorn_backend_buffer_get_size(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    return buffer->size;
}

void * vorn_backend_buffer_get_base(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    // An empty buffer of an ordinary type has no memory behind it. A split type allocates its own
    // buffer even for size 0, so its slot is still asked.
    if (buffer->size == 0 && !(vorn_backend_buft_get_caps(buffer->buft) & VORN_BACKEND_BUFT_CAP_SPLIT)) {
        return nullptr;
    }
    // A multi-buffer ends up here: its parts are separate allocations with no common base address.
    if (buffer->iface.get_base == nullptr) {
        return nullptr;
    }
    void * base = buffer->iface.get_base(buffer);
    VORN_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

enum vorn_status vorn_backend_buffer_init_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor) {
    VORN_ASSERT(buffer);
    // The slot is optional; a type that needs no setup for each tensor reports success.
    if (buffer->iface.init_tensor) {
        return buffer->iface.init_tensor(buffer, tensor);
    }
    return VORN_STATUS_SUCCESS;
}

void vorn_backend_buffer_clear(vorn_backend_buffer_t buffer, uint8_t value) {
    VORN_ASSERT(buffer);
    // This return also protects the zero-size buffer, whose clear slot is null and would otherwise
    // be called.
    if (buffer->size == 0) {
        return;
    }
    buffer->iface.clear(buffer, value);
}

void vorn_backend_buffer_reset(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

size_t vorn_backend_buffer_get_alignment(vorn_backend_buffer_t buffer) {
    return vorn_backend_buft_get_alignment(vorn_backend_buffer_get_type(buffer));
}

size_t vorn_backend_buffer_get_max_size(vorn_backend_buffer_t buffer) {
    return vorn_backend_buft_get_max_size(vorn_backend_buffer_get_type(buffer));
}

size_t vorn_backend_buffer_get_alloc_size(vorn_backend_buffer_t buffer, const vorn_tensor * tensor) {
    return vorn_backend_buft_get_alloc_size(vorn_backend_buffer_get_type(buffer), tensor);
}

bool vorn_backend_buffer_is_host(vorn_backend_buffer_t buffer) {
    return vorn_backend_buft_is_host(vorn_backend_buffer_get_type(buffer));
}

void vorn_backend_buffer_set_usage(vorn_backend_buffer_t buffer, enum vorn_backend_buffer_usage usage) {
    VORN_ASSERT(buffer);
    buffer->usage = usage;
    // Tensors point at the part that holds them, not at the wrapper, so the usage has to reach the
    // parts as well.
    if (vorn_backend_buffer_is_multi_buffer(buffer)) {
        vorn_backend_multi_buffer_set_usage(buffer, usage);
    }
}

enum vorn_backend_buffer_usage vorn_backend_buffer_get_usage(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    return buffer->usage;
}

bool vorn_backend_buffer_copy_tensor(const vorn_tensor * src, vorn_tensor * dst) {
    // A view's data lies in the buffer of its source, so that buffer's interface decides how to
    // write it.
    vorn_backend_buffer_t dst_buf = dst->view_src ? dst->view_src->buffer : dst->buffer;
    VORN_ASSERT(dst_buf);
    if (dst_buf->iface.cpy_tensor) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    // False tells the caller that nothing was copied and that it has to move the data another way.
    return false;
}

// ---------------------------------------------------------------- multi-buffer

namespace {

// Owns both the array and the buffers listed in it; they are released together with the wrapper.
struct multi_buffer_context {
    vorn_backend_buffer_t * buffers;
    size_t n_buffers;
};

// Frees the parts before the array that lists them. The wrapper's own handle is left to
// vorn_backend_buffer_free, which calls this through the slot.
void multi_buffer_free_buffer(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    auto * ctx = (multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        vorn_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

void multi_buffer_clear(vorn_backend_buffer_t buffer, uint8_t value) {
    VORN_ASSERT(buffer);
    auto * ctx = (multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        vorn_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// The tensor slots stay empty because tensors are placed in the parts, whose own tables serve
// them. Just freeing and clearing are passed on to the parts from here.
const struct vorn_backend_buffer_i multi_buffer_i = {
    /* .free_buffer   = */ multi_buffer_free_buffer,
    /* .get_base      = */ nullptr,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ nullptr,
    /* .set_tensor    = */ nullptr,
    /* .get_tensor    = */ nullptr,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ nullptr,
    /* .clear         = */ multi_buffer_clear,
    /* .reset         = */ nullptr,
};

} // namespace

// Takes ownership of the given buffers but copies the handles into an array of its own, so the
// caller's array, such as the local vector in alloc_ctx_tensors_impl, may go away afterwards.
vorn_backend_buffer_t vorn_backend_multi_buffer_alloc_buffer(vorn_backend_buffer_t * buffers, size_t n_buffers) {
    // The result takes its type from the first part, so there must be one.
    VORN_ASSERT(n_buffers > 0);
    auto * ctx = (multi_buffer_context *) vorn_calloc(1, sizeof(multi_buffer_context));
    ctx->n_buffers = n_buffers;
    ctx->buffers   = (vorn_backend_buffer_t *) calloc(n_buffers, sizeof(vorn_backend_buffer_t));
    VORN_ASSERT(ctx->buffers != NULL);

    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        vorn_backend_buffer_t buffer = buffers[i];
        ctx->buffers[i] = buffer;
        VORN_ASSERT(buffer);
        // The total is a sum over separate allocations, not one contiguous range, and can exceed
        // the type's largest buffer: parts of 896 and 256 give 1152 even when the limit is 1024.
        total_size += buffer->size;
    }
    return vorn_backend_buffer_init(buffers[0]->buft, multi_buffer_i, ctx, total_size);
}

bool vorn_backend_buffer_is_multi_buffer(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    // The address of the free function serves as the type tag, so no other interface table may use
    // multi_buffer_free_buffer.
    return buffer->iface.free_buffer == multi_buffer_free_buffer;
}

void vorn_backend_multi_buffer_set_usage(vorn_backend_buffer_t buffer, enum vorn_backend_buffer_usage usage) {
    VORN_ASSERT(vorn_backend_buffer_is_multi_buffer(buffer));
    auto * ctx = (multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        // Going through the general setter means that a part which is itself a multi-buffer passes
        // the usage further down.
        vorn_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}
