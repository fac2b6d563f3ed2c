// Backends, events, devices and registries: the wrappers over their interface
// tables, and the movement of tensor data between host memory and buffers.

#include "backend-impl.h"

namespace {

// offset + size <= n, without the sum wrapping around.
bool range_fits(size_t offset, size_t size, size_t n) {
    // Size is compared first, so n - size cannot wrap below zero. With n = 16 and size = 8, offset
    // 8 passes and offset 9 fails; a size of 0 passes for offsets up to and including n.
    return size <= n && offset <= n - size;
}

// offset + (n_copies - 1) * stride + size <= n, without wrapping.
bool strided_range_fits(size_t offset, size_t size, size_t n_copies, size_t stride, size_t n) {
    // The first block has to fit by itself. That also keeps n - offset - size in the last line
    // from wrapping.
    if (!range_fits(offset, size, n)) {
        return false;
    }
    // With one block, or with a stride of 0 that puts each block on top of the first, the test
    // above has settled the matter. Leaving here also keeps a zero stride out of the division.
    if (n_copies <= 1 || stride == 0) {
        return true;
    }
    // Counts how many strides fit in the room left after the first block. With n = 100, offset 10,
    // size 10 and stride 30 there are 80 / 30 = 2 of them, so 3 copies pass (the last ends at 80)
    // and 4 fail (it would end at 110).
    return n_copies - 1 <= (n - offset - size) / stride;
}

// For a view, the buffer of the tensor it looks into decides, and the view's own buffer field is
// not read. One step is followed, so view_src must carry the buffer itself. The result can be
// null, which the transfer functions check.
vorn_backend_buffer_t tensor_buffer(const vorn_tensor * tensor) {
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// These texts state the bound as a plain sum for the reader of a failed assertion. The test that
// runs is range_fits or strided_range_fits, which reach the same answer without wrapping, so a
// change to a bound has to be made in both places.
#define WRITE_BOUNDS_TEXT "offset + size <= vorn_nbytes(tensor) && \"tensor write out of bounds\""
#define READ_BOUNDS_TEXT  "offset + size <= vorn_nbytes(tensor) && \"tensor read out of bounds\""
#define WRITE_BOUNDS_2D_TEXT "offset + (n_copies-1)*stride_tensor + size <= vorn_nbytes(tensor) && \"tensor write out of bounds\""
#define READ_BOUNDS_2D_TEXT  "offset + (n_copies-1)*stride_tensor + size <= vorn_nbytes(tensor) && \"tensor read out of bounds\""

} // namespace

// ---------------------------------------------------------------- backends

vorn_guid_t vorn_backend_guid(vorn_backend_t backend) {
    return backend ? backend->guid : nullptr;
}

// A null backend gives the string "NULL" rather than a null pointer, so the result can go straight
// into a log message.
const char * vorn_backend_name(vorn_backend_t backend) {
    return backend ? backend->iface.get_name(backend) : "NULL";
}

// Null is accepted and ignored. Otherwise the backend's own free slot does all the work, and the
// handle must not be used afterwards.
void vorn_backend_free(vorn_backend_t backend) {
    if (backend == nullptr) {
        return;
    }
    backend->iface.free(backend);
}

vorn_backend_dev_t vorn_backend_get_device(vorn_backend_t backend) {
    VORN_ASSERT(backend);
    return backend->device;
}

// The buffer type belongs to the device, not to the backend. The allocation, alignment and size
// queries below all start from this one, so they agree on the same type.
vorn_backend_buffer_type_t vorn_backend_get_default_buffer_type(vorn_backend_t backend) {
    VORN_ASSERT(backend);
    return vorn_backend_dev_buffer_type(backend->device);
}

vorn_backend_buffer_t vorn_backend_alloc_buffer(vorn_backend_t backend, size_t size) {
    vorn_backend_buffer_type_t buft = vorn_backend_get_default_buffer_type(backend);
    VORN_ASSERT(buft);
    return vorn_backend_buft_alloc_buffer(buft, size);
}

size_t vorn_backend_get_alignment(vorn_backend_t backend) {
    return vorn_backend_buft_get_alignment(vorn_backend_get_default_buffer_type(backend));
}

size_t vorn_backend_get_max_size(vorn_backend_t backend) {
    return vorn_backend_buft_get_max_size(vorn_backend_get_default_buffer_type(backend));
}

// The synchronize slot is optional. A backend that leaves it empty is treated as having nothing to
// wait for, so callers may call this without checking.
void vorn_backend_synchronize(vorn_backend_t backend) {
    VORN_ASSERT(backend);
    if (backend->iface.synchronize) {
        backend->iface.synchronize(backend);
    }
}

// Graph plans are an optional feature: create, free and compute each assert their own slot. A
// backend that offers plans therefore has to fill all three, or a plan could be made and then not
// run or freed.
vorn_backend_graph_plan_t vorn_backend_graph_plan_create(vorn_backend_t backend, vorn_cgraph * cgraph) {
    VORN_ASSERT(backend);
    VORN_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void vorn_backend_graph_plan_free(vorn_backend_t backend, vorn_backend_graph_plan_t plan) {
    VORN_ASSERT(backend);
    VORN_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

enum vorn_status vorn_backend_graph_plan_compute(vorn_backend_t backend, vorn_backend_graph_plan_t plan) {
    VORN_ASSERT(backend);
    VORN_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

// Hands the graph to the backend without waiting for it. Unlike the plan slots, graph_compute is
// called without a check, so every backend must supply it.
enum vorn_status vorn_backend_graph_compute_async(vorn_backend_t backend, vorn_cgraph * cgraph) {
    VORN_ASSERT(backend);
    return backend->iface.graph_compute(backend, cgraph);
}

// The blocking form: submit, then wait. The wait happens even when submission reports a failure,
// and the status returned is the one from submission, since synchronize yields none.
enum vorn_status vorn_backend_graph_compute(vorn_backend_t backend, vorn_cgraph * cgraph) {
    enum vorn_status status = vorn_backend_graph_compute_async(backend, cgraph);
    vorn_backend_synchronize(backend);
    return status;
}

bool vorn_backend_supports_op(vorn_backend_t backend, const vorn_tensor * op) {
    VORN_ASSERT(backend);
    return vorn_backend_dev_supports_op(backend->device, op);
}

bool vorn_backend_supports_buft(vorn_backend_t backend, vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(backend);
    return vorn_backend_dev_supports_buft(backend->device, buft);
}

bool vorn_backend_offload_op(vorn_backend_t backend, const vorn_tensor * op) {
    VORN_ASSERT(backend);
    return vorn_backend_dev_offload_op(backend->device, op);
}

// ---------------------------------------------------------------- synchronous transfer

namespace {

// Writes (host to tensor) and reads (tensor to host) differ only in the slot
// they reach and the word in their bounds message.
template <bool write>
void tensor_transfer(const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    // The tensor and its buffer are required even for an empty transfer, while the data pointer
    // and the bounds are checked only when there are bytes to move.
    VORN_ASSERT(tensor);
    vorn_backend_buffer_t buf = tensor_buffer(tensor);
    VORN_ASSERT(buf != NULL && "tensor buffer not set");
    if (size == 0) {
        return;
    }
    VORN_ASSERT(tensor->data != NULL && "tensor not allocated");
    VORN_ASSERT_AS(range_fits(offset, size, vorn_nbytes(tensor)), write ? WRITE_BOUNDS_TEXT : READ_BOUNDS_TEXT);
    // This is an ordinary if, so both branches are compiled in both instantiations. That is why
    // the tensor arrives as const and is cast back for writing; the public write functions take a
    // non-const tensor to begin with.
    if (write) {
        buf->iface.set_tensor(buf, (vorn_tensor *) tensor, data, offset, size);
    } else {
        buf->iface.get_tensor(buf, tensor, data, offset, size);
    }
}

template <bool write>
void tensor_transfer_2d(const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                        size_t n_copies, size_t stride_tensor, size_t stride_data) {
    VORN_ASSERT(tensor);
    vorn_backend_buffer_t buf = tensor_buffer(tensor);
    VORN_ASSERT(buf != NULL && "tensor buffer not set");
    // Leaving before the bounds test means that an empty 2D transfer accepts any offset and
    // stride.
    if (n_copies == 0 || size == 0) {
        return;
    }
    VORN_ASSERT(tensor->data != NULL && "tensor not allocated");
    // Tested as a whole, so that a wrapped block offset cannot pass the per-block test.
    VORN_ASSERT_AS(strided_range_fits(offset, size, n_copies, stride_tensor, vorn_nbytes(tensor)),
                   write ? WRITE_BOUNDS_2D_TEXT : READ_BOUNDS_2D_TEXT);
    // A single block gains nothing from the 2D slot and goes through the loop. The slot is
    // optional, so a buffer without it also falls through to one plain transfer per block.
    if (n_copies > 1 && write && buf->iface.set_tensor_2d) {
        buf->iface.set_tensor_2d(buf, (vorn_tensor *) tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    if (n_copies > 1 && !write && buf->iface.get_tensor_2d) {
        buf->iface.get_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // The two sides step independently. With size 4, stride_tensor 16 and stride_data 4, three
    // blocks at tensor offsets 0, 16 and 32 pair with host offsets 0, 4 and 8, which packs a
    // column into contiguous memory.
    for (size_t i = 0; i < n_copies; i++) {
        tensor_transfer<write>(tensor, (char *) data + i * stride_data, offset + i * stride_tensor, size);
    }
}

} // namespace

// The const is cast away only because one template serves both directions; with write set, data is
// passed on to the set_tensor slot alone.
void vorn_backend_tensor_set(vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    tensor_transfer<true>(tensor, (void *) data, offset, size);
}

void vorn_backend_tensor_get(const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    tensor_transfer<false>(tensor, data, offset, size);
}

void vorn_backend_tensor_set_2d(vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    tensor_transfer_2d<true>(tensor, (void *) data, offset, size, n_copies, stride_tensor, stride_data);
}

void vorn_backend_tensor_get_2d(const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    tensor_transfer_2d<false>(tensor, data, offset, size, n_copies, stride_tensor, stride_data);
}

void vorn_backend_tensor_memset(vorn_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    // An empty fill returns before any check, so even a null tensor or one without a buffer is
    // accepted here, unlike in the set and get functions.
    if (size == 0) {
        return;
    }
    VORN_ASSERT(tensor);
    vorn_backend_buffer_t buf = tensor_buffer(tensor);
    VORN_ASSERT(buf != NULL && "tensor buffer not set");
    VORN_ASSERT(tensor->data != NULL && "tensor not allocated");
    VORN_ASSERT_AS(range_fits(offset, size, vorn_nbytes(tensor)), WRITE_BOUNDS_TEXT);
    // Filling is an optional ability of a buffer and has no fallback here, so a buffer that lacks
    // it stops the program instead of being filled through set_tensor.
    VORN_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

// ---------------------------------------------------------------- asynchronous transfer

namespace {

template <bool write>
void tensor_transfer_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    VORN_ASSERT(backend);
    VORN_ASSERT(tensor);
    VORN_ASSERT(tensor->data != NULL && "tensor not allocated");
    // Checked before the work is queued, so that a bad range is reported at the call that caused
    // it. There is no early return for size 0: an empty request is still checked and passed on.
    VORN_ASSERT_AS(range_fits(offset, size, vorn_nbytes(tensor)), write ? WRITE_BOUNDS_TEXT : READ_BOUNDS_TEXT);
    if (write && backend->iface.set_tensor_async) {
        backend->iface.set_tensor_async(backend, (vorn_tensor *) tensor, data, offset, size);
        return;
    }
    if (!write && backend->iface.get_tensor_async) {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // Without an asynchronous slot the transfer is done at once. Work queued earlier on this
    // backend may still use the tensor, so it has to finish first or the transfer would overtake
    // it.
    vorn_backend_synchronize(backend);
    tensor_transfer<write>(tensor, data, offset, size);
}

template <bool write>
void tensor_transfer_2d_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                              size_t n_copies, size_t stride_tensor, size_t stride_data) {
    VORN_ASSERT(backend);
    VORN_ASSERT(tensor);
    VORN_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies == 0) {
        return;
    }
    // True when the backend can take all blocks in a single call. It is worked out once, since
    // both the early return and the choice of path below depend on it.
    const bool one_call = n_copies > 1 && (write ? backend->iface.set_tensor_2d_async != nullptr
                                                 : backend->iface.get_tensor_2d_async != nullptr);
    if (one_call && size == 0) {
        return;
    }
    // Covers the whole strided span before the first block is queued, so a range that fails at the
    // last block does not leave earlier blocks already on their way.
    VORN_ASSERT_AS(strided_range_fits(offset, size, n_copies, stride_tensor, vorn_nbytes(tensor)),
                   write ? WRITE_BOUNDS_2D_TEXT : READ_BOUNDS_2D_TEXT);
    if (one_call && write) {
        backend->iface.set_tensor_2d_async(backend, (vorn_tensor *) tensor, data, offset, size, n_copies, stride_tensor, stride_data);
    } else if (one_call) {
        backend->iface.get_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
    } else {
        // Each block goes through the one-block function, which queues it or, if the backend has
        // no such slot, synchronizes and copies it. In the latter case the call has completed by
        // the time it returns.
        for (size_t i = 0; i < n_copies; i++) {
            tensor_transfer_async<write>(backend, tensor, (char *) data + i * stride_data, offset + i * stride_tensor, size);
        }
    }
}

} // namespace

void vorn_backend_tensor_set_async(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    tensor_transfer_async<true>(backend, tensor, (void *) data, offset, size);
}

void vorn_backend_tensor_get_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    tensor_transfer_async<false>(backend, tensor, data, offset, size);
}

void vorn_backend_tensor_set_2d_async(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data) {
    tensor_transfer_2d_async<true>(backend, tensor, (void *) data, offset, size, n_copies, stride_tensor, stride_data);
}

void vorn_backend_tensor_get_2d_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                                      size_t n_copies, size_t stride_tensor, size_t stride_data) {
    tensor_transfer_2d_async<false>(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
}

// ---------------------------------------------------------------- copies

void vorn_backend_tensor_copy(vorn_tensor * src, vorn_tensor * dst) {
    // Layouts are compared before the identity test, and a mismatch aborts instead of converting:
    // the paths below move raw bytes and cannot change a type or a stride.
    if (!vorn_are_same_layout(src, dst)) {
        VORN_ABORT("cannot copy tensors with different layouts");
    }
    if (src == dst) {
        return;
    }
    VORN_ASSERT(src->buffer);
    VORN_ASSERT(src->buffer->buft);
    const size_t n = vorn_nbytes(src);
    // The cheapest route comes first. If either side is host memory, its data pointer serves
    // directly as the host end of one set or get; only when neither is does the buffer's own copy
    // get a chance, and its false result leads to staging.
    if (vorn_backend_buffer_is_host(src->buffer)) {
        vorn_backend_tensor_set(dst, src->data, 0, n);
    } else if (vorn_backend_buffer_is_host(dst->buffer)) {
        vorn_backend_tensor_get(src, dst->data, 0, n);
    } else if (!vorn_backend_buffer_copy_tensor(src, dst)) {
        // Neither side is host memory and the destination cannot copy by itself.
        void * staging = n > 0 ? malloc(n) : nullptr;
        // A null staging pointer is an error only when bytes were wanted. With n = 0 it stays
        // null, and the get, the set and free all accept that.
        if (n > 0 && staging == nullptr) {
            VORN_ABORT("%s: failed to allocate %zu bytes of staging memory", __func__, n);
        }
        vorn_backend_tensor_get(src, staging, 0, n);
        vorn_backend_tensor_set(dst, staging, 0, n);
        free(staging);
    }
}

void vorn_backend_tensor_copy_async(vorn_backend_t backend_src, vorn_backend_t backend_dst, vorn_tensor * src, vorn_tensor * dst) {
    if (!vorn_are_same_layout(src, dst)) {
        VORN_ABORT("cannot copy tensors with different layouts");
    }
    if (src == dst) {
        return;
    }
    VORN_ASSERT(backend_dst);
    // The destination backend's slot may decline by returning false, which leads to the blocking
    // path. The source backend is asserted only there, so the slot has to cope with whatever
    // source it is handed.
    if (backend_dst->iface.cpy_tensor_async && backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // An asynchronous copy runs after all queued work of both backends; wait for it instead.
    VORN_ASSERT(backend_src);
    // Both queues are drained: the source's so that src holds its final values, the destination's
    // so that no earlier work still reads or writes dst when it is overwritten.
    vorn_backend_synchronize(backend_src);
    vorn_backend_synchronize(backend_dst);
    vorn_backend_tensor_copy(src, dst);
}

// ---------------------------------------------------------------- events

vorn_backend_event_t vorn_backend_event_new(vorn_backend_dev_t device) {
    // Events are optional for a device, and null reports that there are none. Callers must test
    // the result, although vorn_backend_event_free accepts it as it is.
    if (device == nullptr || device->iface.event_new == nullptr) {
        return nullptr;
    }
    return device->iface.event_new(device);
}

void vorn_backend_event_free(vorn_backend_event_t event) {
    if (event == nullptr) {
        return;
    }
    event->device->iface.event_free(event->device, event);
}

void vorn_backend_event_record(vorn_backend_event_t event, vorn_backend_t backend) {
    VORN_ASSERT(backend);
    VORN_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

// Goes through the table of the device that made the event, whereas record and wait go through the
// table of the backend passed in.
void vorn_backend_event_synchronize(vorn_backend_event_t event) {
    VORN_ASSERT(event);
    VORN_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void vorn_backend_event_wait(vorn_backend_t backend, vorn_backend_event_t event) {
    VORN_ASSERT(backend);
    VORN_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---------------------------------------------------------------- devices

const char * vorn_backend_dev_name(vorn_backend_dev_t device) {
    VORN_ASSERT(device);
    return device->iface.get_name(device);
}

const char * vorn_backend_dev_description(vorn_backend_dev_t device) {
    VORN_ASSERT(device);
    return device->iface.get_description(device);
}

void vorn_backend_dev_memory(vorn_backend_dev_t device, size_t * free, size_t * total) {
    VORN_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

enum vorn_backend_dev_type vorn_backend_dev_type(vorn_backend_dev_t device) {
    VORN_ASSERT(device);
    return device->iface.get_type(device);
}

void vorn_backend_dev_get_props(vorn_backend_dev_t device, struct vorn_backend_dev_props * props) {
    VORN_ASSERT(device);
    // Cleared first, so a field that the device does not fill in reads as zero instead of as
    // leftover memory.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

vorn_backend_reg_t vorn_backend_dev_backend_reg(vorn_backend_dev_t device) {
    VORN_ASSERT(device);
    return device->reg;
}

vorn_backend_t vorn_backend_dev_init(vorn_backend_dev_t device, const char * params) {
    VORN_ASSERT(device);
    return device->iface.init_backend(device, params);
}

vorn_backend_buffer_type_t vorn_backend_dev_buffer_type(vorn_backend_dev_t device) {
    VORN_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

// Null means that the device offers no special host buffer type; the caller then has to choose
// another.
vorn_backend_buffer_type_t vorn_backend_dev_host_buffer_type(vorn_backend_dev_t device) {
    VORN_ASSERT(device);
    return device->iface.get_host_buffer_type ? device->iface.get_host_buffer_type(device) : nullptr;
}

// This slot is called without a test, so a caller must know that the device can wrap host memory
// before asking for it.
vorn_backend_buffer_t vorn_backend_dev_buffer_from_host_ptr(vorn_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size) {
    VORN_ASSERT(device);
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool vorn_backend_dev_supports_op(vorn_backend_dev_t device, const vorn_tensor * op) {
    VORN_ASSERT(device);
    return device->iface.supports_op(device, op);
}

bool vorn_backend_dev_supports_buft(vorn_backend_dev_t device, vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

bool vorn_backend_dev_offload_op(vorn_backend_dev_t device, const vorn_tensor * op) {
    VORN_ASSERT(device);
    // A device without this slot never asks for an operation to be offloaded, so the default is
    // false.
    return device->iface.offload_op ? device->iface.offload_op(device, op) : false;
}

// ---------------------------------------------------------------- registries

const char * vorn_backend_reg_name(vorn_backend_reg_t reg) {
    VORN_ASSERT(reg);
    return reg->iface.get_name(reg);
}

size_t vorn_backend_reg_dev_count(vorn_backend_reg_t reg) {
    VORN_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

vorn_backend_dev_t vorn_backend_reg_dev_get(vorn_backend_reg_t reg, size_t index) {
    VORN_ASSERT(reg);
    return reg->iface.get_device(reg, index);
}

void * vorn_backend_reg_get_proc_address(vorn_backend_reg_t reg, const char * name) {
    VORN_ASSERT(reg);
    // Null covers two cases that the caller cannot tell apart: the registry has no lookup at all,
    // or its lookup returned null for this name.
    return reg->iface.get_proc_address ? reg->iface.get_proc_address(reg, name) : nullptr;
}
