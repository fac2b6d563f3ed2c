// Gives every tensor of a no-allocation context (weights, caches) its memory in
// one step, in creation order, spread over several buffers when the tensors
// need more than the buffer type's largest buffer.

#include "alloc-impl.h"
#include "backend-impl.h"

#include <new>
#include <vector>

namespace {

// The buffers made so far by one call; freed unless handed to the caller.
struct buffer_list {
    std::vector<vorn_backend_buffer_t> buffers;

    // Tensors that were placed in buffers about to be freed would keep pointing
    // into released memory, and a retry with another buffer type would skip
    // them as already placed: unbind them first.
    void release(vorn_context * ctx) {
        for (vorn_tensor * t = vorn_get_first_tensor(ctx); t != nullptr; t = vorn_get_next_tensor(ctx, t)) {
            for (vorn_backend_buffer_t buffer : buffers) {
                if (t->buffer == buffer) {
                    t->buffer = nullptr;
                    t->data   = nullptr;
                    t->extra  = nullptr;
                    break;
                }
            }
        }
        for (vorn_backend_buffer_t buffer : buffers) {
            vorn_backend_buffer_free(buffer);
        }
        // Emptying the list keeps a second release from freeing the same handles again.
        buffers.clear();
    }
};

// Backs the tensors from first up to, but not including, last with one new buffer of size bytes.
// On failure it releases the whole list, so the buffers of earlier ranges go too and the caller
// has nothing left to undo.
bool alloc_tensor_range(vorn_context * ctx, vorn_tensor * first, vorn_tensor * last,
                        vorn_backend_buffer_type_t buft, size_t size, buffer_list & list) {
    vorn_backend_buffer_t buffer = vorn_backend_buft_alloc_buffer(buft, size);
    if (buffer == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "alloc_tensor_range", vorn_backend_buft_name(buft), size);
        list.release(ctx);
        return false;
    }
    try {
        list.buffers.push_back(buffer);
    } catch (const std::bad_alloc &) {
        VORN_LOG_ERROR("%s: out of memory\n", "alloc_tensor_range");
        // A push_back that throws leaves the list unchanged, so release would miss this buffer; it
        // has to be freed on its own.
        vorn_backend_buffer_free(buffer);
        list.release(ctx);
        return false;
    }

    vorn_tallocr talloc = vorn_tallocr_new(buffer);
    for (vorn_tensor * t = first; t != last; t = vorn_get_next_tensor(ctx, t)) {
        enum vorn_status status = VORN_STATUS_SUCCESS;
        // Only a tensor that owns its memory and has none yet advances the linear allocator. A
        // view takes no bytes of its own and is bound to the memory of its source, so the source
        // must be placed first. Tensors already set up are passed over.
        if (t->view_src == nullptr) {
            if (t->data == nullptr) {
                status = vorn_tallocr_alloc(&talloc, t);
            }
        } else if (t->buffer == nullptr) {
            status = vorn_backend_view_init(t);
        }
        if (status != VORN_STATUS_SUCCESS) {
            VORN_LOG_ERROR("%s: failed to initialize tensor %s\n", "alloc_tensor_range", t->name);
            list.release(ctx);
            return false;
        }
    }
    return true;
}

// Cuts the tensor list into ranges and passes each to alloc_tensor_range, or with no_alloc only
// sums their sizes into nbytes_total. A null result can mean a failure, a measuring run or nothing
// to allocate.
vorn_backend_buffer_t alloc_ctx_tensors_impl(vorn_context * ctx, vorn_backend_buffer_type_t buft,
                                             size_t * nbytes_total, bool no_alloc) {
    VORN_ASSERT(vorn_get_no_alloc(ctx) == true);

    const size_t alignment = vorn_backend_buft_get_alignment(buft);
    const size_t max_size  = vorn_backend_buft_get_max_size(buft);

    buffer_list list;
    *nbytes_total = 0;

    vorn_tensor * first = vorn_get_first_tensor(ctx);
    size_t cur = 0;
    for (vorn_tensor * t = first; t != nullptr; t = vorn_get_next_tensor(ctx, t)) {
        size_t size = 0;
        if (t->data == nullptr && t->view_src == nullptr) {
            size = vorn_backend_buft_get_alloc_size(buft, t);
            // This must match the rounding in vorn_tallocr_alloc, or the buffer sized from cur
            // would run short. With alignment 32, 100 becomes 131 & ~31 = 128.
            size = (size + alignment - 1) & ~(alignment - 1);
        }
        // The cur > 0 test lets a tensor larger than max_size start a range instead of closing an
        // empty one. With max_size 1024 and sizes 512, 384 and 256, 896 + 256 exceeds the limit,
        // so the first range closes at 896 and the next starts at 256.
        if (cur > 0 && cur + size > max_size) {
            // The current range ends before t.
            if (!no_alloc && !alloc_tensor_range(ctx, first, t, buft, cur, list)) {
                return nullptr;
            }
            *nbytes_total += cur;
            first = t;
            cur = size;
        } else {
            cur += size;
        }
    }

    if (cur > 0) {
        *nbytes_total += cur;
        if (no_alloc) {
            return nullptr;
        }
        if (!alloc_tensor_range(ctx, first, nullptr, buft, cur, list)) {
            return nullptr;
        }
    }

    if (no_alloc || list.buffers.empty()) {
        return nullptr;
    }
    // Ownership passes to the caller here, directly or through the multi-buffer; buffer_list has
    // no destructor, so leaving the function frees nothing.
    if (list.buffers.size() == 1) {
        return list.buffers[0];
    }
    return vorn_backend_multi_buffer_alloc_buffer(list.buffers.data(), list.buffers.size());
}

} // namespace

vorn_backend_buffer_t vorn_backend_alloc_ctx_tensors_from_buft(vorn_context * ctx, vorn_backend_buffer_type_t buft) {
    VORN_ASSERT(buft);
    if (buft->iface.alloc_ctx_tensors != nullptr) {
        return buft->iface.alloc_ctx_tensors(buft, ctx);
    }
    size_t nbytes_total = 0;
    return alloc_ctx_tensors_impl(ctx, buft, &nbytes_total, false);
}

vorn_backend_buffer_t vorn_backend_alloc_ctx_tensors(vorn_context * ctx, vorn_backend_t backend) {
    return vorn_backend_alloc_ctx_tensors_from_buft(ctx, vorn_backend_get_default_buffer_type(backend));
}

size_t vorn_backend_alloc_ctx_tensors_from_buft_size(vorn_context * ctx, vorn_backend_buffer_type_t buft) {
    size_t nbytes_total = 0;
    vorn_backend_buffer_t buf = alloc_ctx_tensors_impl(ctx, buft, &nbytes_total, true);
    VORN_ASSERT(!buf);
    return nbytes_total;
}
