// Host memory as a backend buffer type: "CPU" buffers own page-aligned blocks,
// "CPU_Mapped" buffers wrap memory that the caller owns. Also the two
// operations that bind a tensor to a place inside a buffer.

#include "backend-impl.h"

namespace {

// The stored pointer itself is left alone, so host_buffer_free_buffer still releases the address
// that was allocated. A null context stays null.
void * host_buffer_get_base(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    uintptr_t data = (uintptr_t) buffer->context;
    // Page-aligned blocks pass unchanged; anything else is raised to the next boundary.
    if (data % TENSOR_ALIGNMENT != 0) {
        // With an alignment of 64, address 100 leaves a remainder of 36, so 28 is added and the
        // base becomes 128.
        data += TENSOR_ALIGNMENT - data % TENSOR_ALIGNMENT;
    }
    return (void *) data;
}

// Sits only in host_buffer_i, so memory that a caller owns never reaches vorn_aligned_free. The
// release takes the size as well as the address, so buffer->size must stay what
// host_buft_alloc_buffer asked for.
void host_buffer_free_buffer(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(buffer);
    vorn_aligned_free(buffer->context, buffer->size);
}

// The offset counts bytes from the tensor's own data, not from the buffer's base. Nothing is
// checked against the tensor's size here, so the caller must keep offset + size within it; the set
// and get functions below follow the same rule.
void host_buffer_memset_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    VORN_ASSERT(tensor);
    memset((char *) tensor->data + offset, value, size);
    VORN_UNUSED(buffer);
}

void host_buffer_set_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    VORN_ASSERT(tensor);
    memcpy((char *) tensor->data + offset, data, size);
    VORN_UNUSED(buffer);
}

void host_buffer_get_tensor(vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    VORN_ASSERT(tensor);
    memcpy(data, (const char *) tensor->data + offset, size);
    VORN_UNUSED(buffer);
}

// False means that nothing was copied and the caller must move the bytes another way. Only the
// source is tested, since dst lives in this host buffer. The bytes are copied flat, with the
// length taken from src, so dst needs the same layout and at least as much room.
bool host_buffer_cpy_tensor(vorn_backend_buffer_t buffer, const vorn_tensor * src, vorn_tensor * dst) {
    VORN_ASSERT(src);
    VORN_ASSERT(src->buffer);
    if (vorn_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, vorn_nbytes(src));
        return true;
    }
    VORN_UNUSED(buffer);
    return false;
}

// On a mapped buffer this overwrites the caller's own memory.
void host_buffer_clear(vorn_backend_buffer_t buffer, uint8_t value) {
    VORN_ASSERT(buffer);
    memset(buffer->context, value, buffer->size);
}

// The slots are filled by position and the names are only comments, so the order must follow
// vorn_backend_buffer_i. No init_tensor is needed because a host tensor is complete once its
// buffer and data pointers are set.
const struct vorn_backend_buffer_i host_buffer_i = {
    /* .free_buffer   = */ host_buffer_free_buffer,
    /* .get_base      = */ host_buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ host_buffer_memset_tensor,
    /* .set_tensor    = */ host_buffer_set_tensor,
    /* .get_tensor    = */ host_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ host_buffer_cpy_tensor,
    /* .clear         = */ host_buffer_clear,
    /* .reset         = */ nullptr,
};

// Caller memory: nothing to release.
const struct vorn_backend_buffer_i mapped_buffer_i = {
    /* .free_buffer   = */ nullptr,
    /* .get_base      = */ host_buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ host_buffer_memset_tensor,
    /* .set_tensor    = */ host_buffer_set_tensor,
    /* .get_tensor    = */ host_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ host_buffer_cpy_tensor,
    /* .clear         = */ host_buffer_clear,
    /* .reset         = */ nullptr,
};

const char * host_buft_get_name(vorn_backend_buffer_type_t) {
    return "CPU";
}

const char * mapped_buft_get_name(vorn_backend_buffer_type_t) {
    return "CPU_Mapped";
}

// On success the block passes to the buffer record, and host_buffer_free_buffer releases it later.
vorn_backend_buffer_t host_buft_alloc_buffer(vorn_backend_buffer_type_t buft, size_t size) {
    void * block = vorn_aligned_malloc(size);
    if (block == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", "vorn_backend_cpu_buffer_type_alloc_buffer", size);
        return nullptr;
    }
    // A buffer allocated through the mapped type still owns its block.
    return vorn_backend_buffer_init(buft, host_buffer_i, block, size);
}

size_t host_buft_get_alignment(vorn_backend_buffer_type_t) {
    return TENSOR_ALIGNMENT;
}

// Holds for both types because tensor->data in their buffers is an ordinary address, which the
// memcpy and memset calls above depend on.
bool host_buft_is_host(vorn_backend_buffer_type_t) {
    return true;
}

struct vorn_backend_buffer_type host_buffer_type = {
    /* .iface = */ {
        /* .get_name       = */ host_buft_get_name,
        /* .alloc_buffer   = */ host_buft_alloc_buffer,
        /* .get_alignment  = */ host_buft_get_alignment,
        /* .get_max_size   = */ nullptr,
        /* .get_alloc_size = */ nullptr,
        /* .is_host        = */ host_buft_is_host,
        /* .get_caps       = */ nullptr,
        /* .alloc_ctx_tensors = */ nullptr,
    },
    /* .device  = */ nullptr,
    /* .context = */ nullptr,
};

struct vorn_backend_buffer_type mapped_buffer_type = {
    /* .iface = */ {
        /* .get_name       = */ mapped_buft_get_name,
        /* .alloc_buffer   = */ host_buft_alloc_buffer,
        /* .get_alignment  = */ host_buft_get_alignment,
        /* .get_max_size   = */ nullptr,
        /* .get_alloc_size = */ nullptr,
        /* .is_host        = */ host_buft_is_host,
        /* .get_caps       = */ nullptr,
        /* .alloc_ctx_tensors = */ nullptr,
    },
    /* .device  = */ nullptr,
    /* .context = */ nullptr,
};

} // namespace

vorn_backend_buffer_type_t vorn_backend_cpu_buffer_type(void) {
    return &host_buffer_type;
}

// A misaligned pointer is refused rather than rounded up: host_buffer_get_base would move the base
// past ptr while size stayed the same, and the end would lie beyond the caller's memory. The
// caller keeps the memory alive as long as the buffer is in use.
vorn_backend_buffer_t vorn_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    VORN_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return vorn_backend_buffer_init(&mapped_buffer_type, mapped_buffer_i, ptr, size);
}

// ---------------------------------------------------------------- host-memory devices

void vorn_backend_host_dev_get_props(vorn_backend_dev_t dev, struct vorn_backend_dev_props * props) {
    props->name        = dev->iface.get_name(dev);
    props->description = dev->iface.get_description(dev);
    props->type        = dev->iface.get_type(dev);
    dev->iface.get_memory(dev, &props->memory_free, &props->memory_total);
    // buffer_from_host_ptr is true because vorn_backend_host_dev_buffer_from_host_ptr can serve
    // it; a device that uses these properties should fill that slot.
    props->caps = {
        /* .async                = */ false,
        /* .host_buffer          = */ false,
        /* .buffer_from_host_ptr = */ true,
        /* .events               = */ false,
    };
}

vorn_backend_buffer_type_t vorn_backend_host_dev_get_buffer_type(vorn_backend_dev_t) {
    return vorn_backend_cpu_buffer_type();
}

// The largest tensor size is ignored, as the memory is wrapped in one piece whatever it will hold.
vorn_backend_buffer_t vorn_backend_host_dev_buffer_from_host_ptr(vorn_backend_dev_t, void * ptr, size_t size, size_t) {
    return vorn_backend_cpu_buffer_from_ptr(ptr, size);
}

// ---------------------------------------------------------------- tensor placement

enum vorn_status vorn_backend_tensor_alloc(vorn_backend_buffer_t buffer, vorn_tensor * tensor, void * addr) {
    // Only a tensor without a place may be bound, and a view is refused because its address must
    // come from its source through vorn_backend_view_init.
    VORN_ASSERT(tensor);
    VORN_ASSERT(tensor->buffer == NULL);
    VORN_ASSERT(tensor->data == NULL);
    VORN_ASSERT(tensor->view_src == NULL);
    VORN_ASSERT(buffer);
    VORN_ASSERT(addr >= vorn_backend_buffer_get_base(buffer));
    // The end may touch the buffer's end but not pass it: with base 4096 and size 1024, a tensor
    // needing 256 bytes fits at 4864 (end 5120) but not at 4865. The type's allocation size is
    // used because it can exceed the tensor's plain byte count.
    VORN_ASSERT((vorn_backend_buft_get_caps(buffer->buft) & VORN_BACKEND_BUFT_CAP_SPLIT) || (char *) addr + vorn_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) vorn_backend_buffer_get_base(buffer) + vorn_backend_buffer_get_size(buffer));

    // Both fields are set before the init call so that the buffer's hook sees a placed tensor.
    // They stay set if the hook reports a failure.
    tensor->buffer = buffer;
    tensor->data   = addr;
    return vorn_backend_buffer_init_tensor(buffer, tensor);
}

enum vorn_status vorn_backend_view_init(vorn_tensor * tensor) {
    VORN_ASSERT(tensor);
    VORN_ASSERT(tensor->buffer == NULL);
    VORN_ASSERT(tensor->view_src != NULL);
    VORN_ASSERT(tensor->view_src->buffer != NULL);
    VORN_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer = tensor->view_src->buffer;
    // The offset is relative to the direct source, which must already be placed: a source at 8192
    // with an offset of 128 gives 8320.
    tensor->data   = (char *) tensor->view_src->data + tensor->view_offs;
    return vorn_backend_buffer_init_tensor(tensor->buffer, tensor);
}
