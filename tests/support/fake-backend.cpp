/*
 * Fills the function tables of a buffer type and a backend with plain heap operations that count
 * or log the calls passing through them. Each wrapper object stores its own address in the context
 * field of its record, and the slot functions cast that back to reach options, counters and logs.
 * Buffers find the wrapper through their type, so all buffers of one type share its counters. The
 * wrapper must therefore stay at one address and outlive its buffers.
 */
#include "fake-backend.h"

#include <cstring>

namespace {

// The buffer's own context is taken by the heap block, so the way back to the wrapper goes through
// the buffer type.
fake_buffer_type * owner(vorn_backend_buffer_t buffer) {
    return fake_buffer_type::of(buffer->buft);
}

// Releases the block that fake_alloc_buffer took from aligned_alloc. The count is written to the
// wrapper, which must still exist when the last buffer is freed.
void fake_free_buffer(vorn_backend_buffer_t buffer) {
    owner(buffer)->counts.free++;
    free(buffer->context);
}

void * fake_get_base(vorn_backend_buffer_t buffer) {
    return buffer->context;
}

enum vorn_status fake_init_tensor(vorn_backend_buffer_t buffer, vorn_tensor *) {
    fake_buffer_type * ft = owner(buffer);
    // The old count is the index of this call, over all buffers of the type: with fail_init_at = 2
    // the third call fails, and the default -1 matches none.
    const int n = ft->counts.init++;
    return n == ft->opts.fail_init_at ? VORN_STATUS_FAILED : VORN_STATUS_SUCCESS;
}

void fake_memset_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    owner(buffer)->counts.memset++;
    memset((char *) tensor->data + offset, value, size);
}

void fake_set_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    owner(buffer)->counts.set++;
    memcpy((char *) tensor->data + offset, data, size);
}

void fake_get_tensor(vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    owner(buffer)->counts.get++;
    memcpy(data, (const char *) tensor->data + offset, size);
}

void fake_set_tensor_2d(vorn_backend_buffer_t buffer, vorn_tensor * tensor, const void * data, size_t offset, size_t size,
                        size_t n_copies, size_t stride_tensor, size_t stride_data) {
    owner(buffer)->counts.set_2d++;
    // With offset 8, size 4, stride_tensor 16, stride_data 4 and three copies, tensor bytes 8-11,
    // 24-27 and 40-43 receive data bytes 0-3, 4-7 and 8-11. The whole loop counts as one call.
    for (size_t i = 0; i < n_copies; i++) {
        memcpy((char *) tensor->data + offset + i * stride_tensor, (const char *) data + i * stride_data, size);
    }
}

void fake_get_tensor_2d(vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data, size_t offset, size_t size,
                        size_t n_copies, size_t stride_tensor, size_t stride_data) {
    owner(buffer)->counts.get_2d++;
    for (size_t i = 0; i < n_copies; i++) {
        memcpy((char *) data + i * stride_data, (const char *) tensor->data + offset + i * stride_tensor, size);
    }
}

bool fake_cpy_tensor(vorn_backend_buffer_t buffer, const vorn_tensor * src, vorn_tensor * dst) {
    owner(buffer)->counts.cpy++;
    // Compares the address of the name function, not the text it returns, so fake types with
    // different names still accept each other. A refused copy has already been counted.
    if (src->buffer->buft->iface.get_name != buffer->buft->iface.get_name) {
        return false;  // only fake buffers can be read directly
    }
    // The length comes from the source, so dst must have room for at least that many bytes.
    memcpy(dst->data, src->data, vorn_nbytes(src));
    return true;
}

void fake_clear(vorn_backend_buffer_t buffer, uint8_t value) {
    owner(buffer)->counts.clear++;
    memset(buffer->context, value, buffer->size);
}

const char * fake_buft_name(vorn_backend_buffer_type_t buft) {
    return fake_buffer_type::of(buft)->name.c_str();
}

vorn_backend_buffer_t fake_alloc_buffer(vorn_backend_buffer_type_t buft, size_t size) {
    fake_buffer_type * ft = fake_buffer_type::of(buft);
    const int n = ft->counts.alloc++;
    // Recorded before the failure check, so a refused request still shows up in both the count and
    // the list of sizes.
    ft->alloc_sizes.push_back(size);
    if (n == ft->opts.fail_alloc_at) {
        return nullptr;
    }
    const size_t a = ft->opts.alignment;
    // aligned_alloc expects a multiple of the alignment, so the size is rounded up: 100 bytes at
    // alignment 32 takes 128. The buffer is still registered with the size asked for.
    void * block = aligned_alloc(a, (size + a - 1) / a * a);
    vorn_backend_buffer_i iface = {};
    iface.free_buffer   = fake_free_buffer;
    iface.get_base      = fake_get_base;
    iface.init_tensor   = fake_init_tensor;
    // The optional slots are chosen here for each buffer, so changing a fill option later affects
    // only buffers allocated afterwards.
    iface.memset_tensor = ft->opts.fill_memset ? fake_memset_tensor : nullptr;
    iface.set_tensor    = fake_set_tensor;
    iface.get_tensor    = fake_get_tensor;
    iface.set_tensor_2d = ft->opts.fill_2d ? fake_set_tensor_2d : nullptr;
    iface.get_tensor_2d = ft->opts.fill_2d ? fake_get_tensor_2d : nullptr;
    iface.cpy_tensor    = ft->opts.fill_cpy ? fake_cpy_tensor : nullptr;
    iface.clear         = fake_clear;
    return vorn_backend_buffer_init(buft, iface, block, size);
}

size_t fake_alignment(vorn_backend_buffer_type_t buft) {
    return fake_buffer_type::of(buft)->opts.alignment;
}

size_t fake_max_size(vorn_backend_buffer_type_t buft) {
    return fake_buffer_type::of(buft)->opts.max_size;
}

bool fake_is_host(vorn_backend_buffer_type_t buft) {
    return fake_buffer_type::of(buft)->opts.host;
}

// ---------------------------------------------------------------- backend

fake_backend * backend_of(vorn_backend_t backend) {
    return (fake_backend *) backend->context;
}

const char * fake_backend_name(vorn_backend_t) { return "FAKE"; }
void fake_backend_free(vorn_backend_t) {}

void fake_backend_synchronize(vorn_backend_t backend) {
    backend_of(backend)->synchronize_calls++;
    backend_of(backend)->calls.push_back("synchronize");
}

enum vorn_status fake_backend_graph_compute(vorn_backend_t backend, vorn_cgraph *) {
    backend_of(backend)->graph_compute_calls++;
    backend_of(backend)->calls.push_back("graph_compute");
    // The graph is not run or read. The status is looked up at each call, so a test can change it
    // between two computes.
    return backend_of(backend)->status;
}

void fake_backend_set_async(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    // The copy is finished on return, so synchronize has nothing to wait for, and only the log
    // shows whether the caller ordered its calls properly. The buffer's set counter is not
    // touched.
    backend_of(backend)->calls.push_back("set_async");
    memcpy((char *) tensor->data + offset, data, size);
}

void fake_backend_get_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    backend_of(backend)->calls.push_back("get_async");
    memcpy(data, (const char *) tensor->data + offset, size);
}

vorn_guid fake_guid = {0xfa, 0x4e, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

} // namespace

fake_buffer_type::fake_buffer_type(std::string name_, fake_options opts_) : opts(opts_), name(std::move(name_)) {
    buft.iface = {};
    buft.iface.get_name      = fake_buft_name;
    buft.iface.alloc_buffer  = fake_alloc_buffer;
    buft.iface.get_alignment = fake_alignment;
    // Whether a limit exists is settled at construction. Changing max_size later alters the answer
    // only if it was nonzero here.
    buft.iface.get_max_size  = opts.max_size ? fake_max_size : nullptr;
    buft.iface.is_host       = fake_is_host;
    buft.device  = nullptr;
    buft.context = this;
}

fake_backend::fake_backend(bool async_slots) {
    backend = {};
    backend.guid = &fake_guid;
    backend.iface.get_name      = fake_backend_name;
    backend.iface.free          = fake_backend_free;
    backend.iface.synchronize   = fake_backend_synchronize;
    backend.iface.graph_compute = fake_backend_graph_compute;
    if (async_slots) {
        backend.iface.set_tensor_async = fake_backend_set_async;
        backend.iface.get_tensor_async = fake_backend_get_async;
    }
    backend.context = this;
}
