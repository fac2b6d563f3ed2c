// GPU buffers: allocated, private and mapped ranges with their GPU views,
// the device's residency sets and their heartbeat, tensor lookup and the
// transfers into, out of and between GPU buffers.

#include "op-table.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>

// The page size is read once, on the first call, and kept in a function-local static, whose
// initialisation C++ makes safe across threads. Both buffer_init and buffer_map build their
// rounding on it.
size_t vorn_metal_page_size(void) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

namespace {

// Integer ceiling to a multiple of m, which need not be a power of two. With n = 5000 and m = 4096
// the division gives 2, so the result is 8192; n = 0 stays 0, which the callers use to recognise
// an empty buffer.
size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

void log_allocated_size(mtl::device * gpu, size_t size) {
    const char * fn = "vorn_metal_log_allocated_size";
    VORN_LOG_DEBUG("%s: allocated buffer, size = %8.2f MiB, (%8.2f / %8.2f)\n", fn, size / 1024.0 / 1024.0,
                   gpu->current_allocated_size() / 1024.0 / 1024.0, gpu->recommended_max_working_set_size() / 1024.0 / 1024.0);
    // Going past the recommended working set is only logged. The allocation stands and the caller
    // carries on.
    if (gpu->current_allocated_size() > gpu->recommended_max_working_set_size()) {
        VORN_LOG_WARN("%s: warning: current allocated size is greater than the recommended max working set size\n", fn);
    }
}

bool rset_init(vorn_metal_buffer_t buf) {
    buf->rset = nullptr;
    // A record without residency support counts as initialised: rset stays null, and later code
    // tests that pointer rather than the flag.
    if (!buf->use_rset) return true;
    mtl::error err;
    buf->rset = buf->dev->mtl_device->new_residency_set("vorn_metal", buf->n_buffers, &err);
    if (!buf->rset) {
        VORN_LOG_ERROR("%s: error: %s\n", "vorn_metal_buffer_rset_init", err.description.c_str());
        return false;
    }
    for (int i = 0; i < buf->n_buffers; ++i) {
        // An empty buffer has no GPU object, so its null view is skipped here.
        if (buf->buffers[i].metal) buf->rset->add_allocation(buf->buffers[i].metal);
    }
    // Additions to a residency set stay pending until they are committed, so the commit has to
    // come before the residency request, or the request would not cover the new views.
    buf->rset->commit();
    buf->rset->request_residency();
    return true;
}

// Undoes rset_init in reverse: residency ends first, then the set is emptied, and the commit makes
// that removal take effect before the last reference goes. The null test lets records that never
// got a set pass through.
void rset_free(vorn_metal_buffer_t buf) {
    if (!buf->rset) return;
    buf->rset->end_residency();
    buf->rset->remove_all_allocations();
    buf->rset->commit();
    mtl::release(buf->rset);
    buf->rset = nullptr;
}

// Releases the views, the set and owned memory of a record that is not (or
// no longer) in the device's collection.
void buffer_destroy(vorn_metal_buffer_t buf) {
    for (int i = 0; i < buf->n_buffers; ++i) mtl::release(buf->buffers[i].metal);
    rset_free(buf);
    // Three conditions guard the unmapping. A private record's all_data is only a reserved number
    // and never came from mmap, a mapped record points at the caller's memory, and an empty one
    // has no range at all.
    if (buf->is_shared && buf->owned && buf->all_data) munmap(buf->all_data, buf->all_size);
    delete buf;
}

// Finishes a new record: residency set, collection. NULL on failure.
vorn_metal_buffer_t buffer_finish(vorn_metal_buffer_t buf, const char * fn) {
    // Both conditions are needed: the device must allow residency sets, and its collection must
    // exist, since vorn_metal_device_rsets_add asserts on it.
    buf->use_rset = buf->dev->props.use_residency_sets && buf->dev->rsets != nullptr;
    if (!rset_init(buf)) {
        VORN_LOG_ERROR("%s: error: failed to initialize residency set\n", fn);
        // This function takes over the record, so a failure destroys it here and the callers
        // simply pass the null result on.
        buffer_destroy(buf);
        return nullptr;
    }
    // The set joins the collection only once nothing else can fail. That is why buffer_destroy on
    // the error paths never has to take it out again.
    if (buf->rset) vorn_metal_device_rsets_add(buf->dev, buf->rset);
    return buf;
}

// Waits for a blit on the device queue; false when the GPU reported an error.
bool run_blit(vorn_metal_device_t dev, const std::function<void(mtl::blit_command_encoder *)> & encode) {
    mtl::command_buffer * cb = dev->mtl_queue->new_command_buffer();
    mtl::blit_command_encoder * enc = cb->new_blit_encoder();
    // The callback runs exactly once, before this function returns, so callers may capture their
    // locals by reference.
    encode(enc);
    // Metal requires the encoder to be ended before its command buffer is committed.
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    const bool ok = cb->status() == mtl::STATUS_COMPLETED;
    if (!ok) VORN_LOG_ERROR("%s: error: transfer failed: %s\n", __func__, cb->error_description().c_str());
    mtl::release(cb);
    return ok;
}

} // namespace

// Makes a record with a single view, either over fresh host memory or in GPU-private storage. The
// shared argument is a wish: a device without shared buffers gets a private record, so callers
// must read is_shared from the result. Null means failure, with everything already released.
vorn_metal_buffer_t vorn_metal_buffer_init(vorn_metal_device_t dev, size_t size, bool shared) {
    const char * fn = "vorn_metal_buffer_init";
    auto * buf = new vorn_metal_buffer();
    buf->dev = dev;
    // The range is rounded to whole pages because a no-copy Metal buffer needs a page-aligned
    // address and a page-multiple length; mmap supplies the first and this rounding the second.
    const size_t size_page = round_up(size, vorn_metal_page_size());

    void * base = nullptr;
    if (shared && dev->props.use_shared_buffers) {
        if (size_page > 0) {
            // Anonymous mappings arrive page-aligned and zero-filled. A failed mapping leaves base
            // null, which the check on ok below turns into an error.
            void * p = mmap(nullptr, size_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                VORN_LOG_ERROR("%s: error: vm_allocate failed\n", "vorn_metal_host_malloc");
            } else {
                base = p;
            }
        }
        buf->is_shared = true;
    } else {
        // Private storage has no host address, so a distinct range is reserved from a device-wide
        // atomic counter. Tensors get data pointers inside it, and only their distance from the
        // base is used; the addresses must not be dereferenced. With 4096-byte pages, a request of
        // 5000 bytes advances the counter by 8192.
        base = reinterpret_cast<void *>(dev->next_private_addr.fetch_add(size_page));
        buf->is_shared = false;
    }
    // Ownership and extent are recorded before the GPU object is created, so if that creation
    // fails buffer_destroy can still unmap the host memory.
    buf->all_data = base;
    buf->all_size = size_page;
    buf->owned = true;
    buf->n_buffers = 1;

    // A null base is an error only when bytes were asked for. A shared request of size 0 succeeds
    // with no memory and no view.
    bool ok = base != nullptr || size_page == 0;
    if (base) {
        buf->buffers[0].data = base;
        // The view keeps the requested size while the GPU object covers the rounded one. Tensor
        // lookup checks against the requested size, so a tensor reaching into the padding is not
        // found.
        buf->buffers[0].size = size;
        if (size_page > 0) {
            buf->buffers[0].metal = buf->is_shared
                ? dev->mtl_device->new_buffer_no_copy(base, size_page, mtl::STORAGE_SHARED)
                : dev->mtl_device->new_buffer(size_page, mtl::STORAGE_PRIVATE);
            ok = buf->buffers[0].metal != nullptr;
        }
    }
    if (!ok) {
        VORN_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, size_page / 1024.0 / 1024.0);
        buffer_destroy(buf);
        return nullptr;
    }
    if (size_page > 0) log_allocated_size(dev->mtl_device, size_page);
    return buffer_finish(buf, fn);
}

// Wraps memory the caller already has, without copying it. The range is widened to page boundaries
// and, when it exceeds the device's largest buffer, covered by several overlapping views. The
// caller keeps ownership, so the memory must outlive the record.
vorn_metal_buffer_t vorn_metal_buffer_map(vorn_metal_device_t dev, void * ptr, size_t size, size_t max_tensor_size) {
    const char * fn = "vorn_metal_buffer_map";
    const size_t page = vorn_metal_page_size();
    auto * buf = new vorn_metal_buffer();
    buf->dev = dev;
    buf->all_data = ptr;
    buf->all_size = size;
    buf->is_shared = true;
    // With owned false, freeing the record drops the views and leaves the memory mapped.
    buf->owned = false;

    // The start moves down to its page boundary and the length grows by the same amount. With
    // 4096-byte pages, an address of 10000 and a size of 5000 give offs = 1808, a start of 8192,
    // len = 6808 and an aligned length of 8192.
    const uintptr_t offs = reinterpret_cast<uintptr_t>(ptr) % page;
    char * start = static_cast<char *>(ptr) - offs;
    const size_t len = size + offs;
    const size_t len_aligned = round_up(len, page);
    const size_t max = dev->props.max_buffer_size;

    auto fail = [&](size_t bytes) {
        VORN_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, bytes / 1024.0 / 1024.0);
        // The lambda destroys the record, so each use has to return at once and must not touch buf
        // again.
        buffer_destroy(buf);
        return nullptr;
    };

    if (len_aligned <= max) {
        buf->buffers[0].data = start;
        // The view's size runs to the end of the caller's data, not to the end of its last page,
        // which keeps the lookup from accepting tensors beyond that data.
        buf->buffers[0].size = len;
        if (len_aligned > 0) {
            buf->buffers[0].metal = dev->mtl_device->new_buffer_no_copy(start, len_aligned, mtl::STORAGE_SHARED);
            if (!buf->buffers[0].metal) return fail(len_aligned);
            log_allocated_size(dev->mtl_device, len_aligned);
        }
        buf->n_buffers = 1;
    } else {
        // Views overlap by the largest tensor plus a page, so every tensor
        // lies whole inside one of them. A step that is not positive, or a
        // range needing more views than the record holds, is refused.
        const size_t overlap = (max_tensor_size / page + (max_tensor_size % page != 0) + 1) * page;
        // With 4096-byte pages and a largest tensor of 10000 bytes, overlap is 2 whole pages, 1
        // for the remainder and 1 extra, or 16384 bytes. This test must precede the subtraction
        // below, which is unsigned and would wrap.
        if (overlap >= max) return fail(len_aligned);
        const size_t step = max - overlap;
        // Ceiling division by the step. With max = 65536 and an overlap of 16384 the step is
        // 49152, so a len of 100000 needs 3 views, starting at 0, 49152 and 98304.
        const size_t views = (len + step - 1) / step;
        if (views > VORN_METAL_MAX_BUFFERS) return fail(len_aligned);
        for (size_t i = 0; i < views; ++i) {
            // A view that would run past the data is cut at the aligned end. In the example above
            // len_aligned is 102400, so the views measure 65536, 53248 and 4096 bytes.
            const size_t size_view = len < i * step + max ? len_aligned - i * step : max;
            vorn_metal_buffer_wrapper & v = buf->buffers[i];
            v.data = start + i * step;
            v.size = size_view;
            v.metal = dev->mtl_device->new_buffer_no_copy(v.data, size_view, mtl::STORAGE_SHARED);
            // The count is raised before the null check, so a failure at any view lets
            // buffer_destroy release those already made.
            buf->n_buffers = static_cast<int32_t>(i + 1);
            if (!v.metal) return fail(size_view);
            log_allocated_size(dev->mtl_device, size_view);
            if (i + 1 < views) VORN_LOG_INFO("\n");
        }
    }
    return buffer_finish(buf, fn);
}

void vorn_metal_buffer_free(vorn_metal_buffer_t buf) {
    if (!buf) return;
    // The set leaves the collection before the record is destroyed. The heartbeat thread walks
    // that collection under its lock, and with the opposite order it could request residency on a
    // released set.
    if (buf->rset) vorn_metal_device_rsets_rm(buf->dev, buf->rset);
    buffer_destroy(buf);
}

// For a private record this is the reserved address range, useful for placing tensors but not for
// reading or writing.
void * vorn_metal_buffer_get_base(vorn_metal_buffer_t buf) { return buf->all_data; }
bool vorn_metal_buffer_is_shared(vorn_metal_buffer_t buf) { return buf->is_shared; }

// Turns a tensor's data pointer into a GPU buffer and a byte offset. The first view that holds the
// whole tensor wins; where views overlap a tensor may fit in two, and either describes the same
// memory. If none fits, the miss is logged and the id has a null metal, which callers must test.
vorn_metal_buffer_id vorn_metal_buffer_get_id(vorn_metal_buffer_t buf, const vorn_tensor * t) {
    const int64_t n = static_cast<int64_t>(vorn_nbytes(t));
    for (int i = 0; i < buf->n_buffers; ++i) {
        // The distance is signed so that a tensor lying before a view gives a negative value and
        // is rejected, where an unsigned one would wrap to a large offset.
        const int64_t d = static_cast<const char *>(t->data) - static_cast<const char *>(buf->buffers[i].data);
        // A tensor may end exactly at the view's end: in a view of 8192 bytes, d = 4096 with n =
        // 4096 is accepted, and d = 4097 is not.
        if (d >= 0 && d + n <= static_cast<int64_t>(buf->buffers[i].size)) {
            return {buf->buffers[i].metal, static_cast<size_t>(d)};
        }
    }
    VORN_LOG_ERROR("%s: error: tensor '%s' buffer is nil\n", "vorn_metal_buffer_get_id", t->name);
    return {nullptr, 0};
}

// Shared memory is written directly through the host pointer. Private memory is filled by the GPU
// through run_blit, which blocks until the fill is done. The offset counts from the tensor's
// start, so in the private case it is added to the tensor's place in its view.
void vorn_metal_buffer_memset_tensor(vorn_metal_buffer_t buf, vorn_tensor * t, uint8_t value, size_t offset, size_t size) {
    if (buf->is_shared) {
        memset(static_cast<char *>(t->data) + offset, value, size);
        return;
    }
    const vorn_metal_buffer_id id = vorn_metal_buffer_get_id(buf, t);
    if (!id.metal || size == 0) return;
    run_blit(buf->dev, [&](mtl::blit_command_encoder * enc) { enc->fill_buffer(id.metal, id.offs + offset, size, value); });
}

void vorn_metal_buffer_set_tensor(vorn_metal_buffer_t buf, vorn_tensor * t, const void * data, size_t offset, size_t size) {
    if (buf->is_shared) {
        memcpy(static_cast<char *>(t->data) + offset, data, size);
        return;
    }
    const vorn_metal_buffer_id id = vorn_metal_buffer_get_id(buf, t);
    if (!id.metal || size == 0) return;
    // The caller's memory need not be page-aligned, so it is staged in a
    // copy rather than wrapped.
    mtl::buffer * src = buf->dev->mtl_device->new_buffer_with_bytes(data, size, mtl::STORAGE_SHARED);
    if (!src) {
        VORN_LOG_ERROR("%s: error: failed to stage %zu bytes for tensor '%s'\n", __func__, size, t->name);
        return;
    }
    // run_blit returns only after the GPU has finished, which is what allows the staging buffer to
    // be released on the next line.
    run_blit(buf->dev, [&](mtl::blit_command_encoder * enc) { enc->copy_from_buffer(src, 0, id.metal, id.offs + offset, size); });
    mtl::release(src);
}

void vorn_metal_buffer_get_tensor(vorn_metal_buffer_t buf, const vorn_tensor * t, void * data, size_t offset, size_t size) {
    if (buf->is_shared) {
        memcpy(data, static_cast<const char *>(t->data) + offset, size);
        return;
    }
    const vorn_metal_buffer_id id = vorn_metal_buffer_get_id(buf, t);
    if (!id.metal || size == 0) return;
    mtl::buffer * dst = buf->dev->mtl_device->new_buffer(size, mtl::STORAGE_SHARED);
    if (!dst) {
        VORN_LOG_ERROR("%s: error: failed to stage %zu bytes for tensor '%s'\n", __func__, size, t->name);
        return;
    }
    // The staged bytes reach the caller only when the blit completed. After a failed one the
    // destination memory is left as it was, and the error appears in run_blit's log.
    if (run_blit(buf->dev, [&](mtl::blit_command_encoder * enc) { enc->copy_from_buffer(id.metal, id.offs + offset, dst, 0, size); })) {
        memcpy(data, dst->contents(), size);
    }
    mtl::release(dst);
}

// buf is the destination's record; the source's record is found through its tensor. Two shared
// records are copied by the CPU, while any pair with a private side goes through a blocking blit.
// False means that the copy did not take place, or that the GPU reported an error.
bool vorn_metal_buffer_cpy_tensor(vorn_metal_buffer_t buf, const vorn_tensor * src, vorn_tensor * dst) {
    // A view's buffer is taken from the tensor it looks into, while the data address below still
    // comes from the view itself.
    const vorn_tensor * s = src->view_src ? src->view_src : src;
    vorn_metal_buffer_t buf_src = vorn_metal_buffer_of(s->buffer);
    if (!buf_src) return false;
    if (buf->is_shared && buf_src->is_shared) {
        memcpy(dst->data, src->data, vorn_nbytes(src));
        return true;
    }
    const vorn_metal_buffer_id id_dst = vorn_metal_buffer_get_id(buf, dst);
    if (!id_dst.metal) return false;  // logged by the lookup
    const vorn_metal_buffer_id id_src = vorn_metal_buffer_get_id(buf_src, src);
    if (!id_src.metal) return false;
    return run_blit(buf->dev, [&](mtl::blit_command_encoder * enc) {
        enc->copy_from_buffer(id_src.metal, id_src.offs, id_dst.metal, id_dst.offs, vorn_nbytes(src));
    });
}

void vorn_metal_buffer_clear(vorn_metal_buffer_t buf, uint8_t value) {
    if (buf->is_shared) {
        // The shared case clears all_size bytes, so for memory allocated here it includes the
        // padding up to the page end.
        if (buf->all_data) memset(buf->all_data, value, buf->all_size);
        return;
    }
    // Looking at the first view alone is enough, because private records come only from
    // vorn_metal_buffer_init, which makes exactly one.
    if (!buf->buffers[0].metal || buf->buffers[0].size == 0) return;
    run_blit(buf->dev, [&](mtl::blit_command_encoder * enc) { enc->fill_buffer(buf->buffers[0].metal, 0, buf->buffers[0].size, value); });
}

// ---------------------------------------------------------------- residency

vorn_metal_rsets_t vorn_metal_rsets_init(vorn_metal_device_t dev) {
    auto * r = new vorn_metal_rsets();
    r->keep_alive_s = 180;
    if (const char * v = getenv("VORN_METAL_RESIDENCY_KEEP_ALIVE_S")) {
        const int k = atoi(v);
        // Zero, negative or non-numeric settings are ignored and the default of 180 seconds stays,
        // since atoi gives 0 for text that is not a number.
        if (k >= 1) r->keep_alive_s = k;
    }
    r->beats_per_s = 200;
    r->sleep_ms = 5;
    VORN_LOG_INFO("%s: creating a residency set collection (keep_alive = %d s)\n", "vorn_metal_rsets_init", r->keep_alive_s);
    r->stop.store(false);
    // The budget is counted in beats: 180 s at 200 beats per second is 36000 beats, and with a
    // pause of 5 ms after each they last roughly 180 seconds. The rate and the pause must be
    // changed together to keep that relation.
    r->beats_left.store(r->keep_alive_s * r->beats_per_s);
    r->group = std::thread([r] {
        while (!r->stop.load()) {
            // Once the budget is used up the thread keeps polling but no longer requests
            // residency. A refill by vorn_metal_device_rsets_keep_alive is noticed at the next
            // poll.
            if (r->beats_left.load() > 0) {
                // The lock is held for the whole sweep, so a set cannot be removed and released
                // while it is being used. It is dropped before the sleep, leaving buffers free to
                // come and go between beats.
                std::lock_guard<std::mutex> lock(r->lock);
                for (mtl::residency_set * s : r->data) s->request_residency();
                r->beats_left.fetch_sub(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(r->sleep_ms));
        }
    });
    if (dev->mtl_queue) {
        mtl::buffer * one = dev->mtl_device->new_buffer(1, mtl::STORAGE_PRIVATE);
        if (one) {
            mtl::command_buffer * cb = dev->mtl_queue->new_command_buffer();
            mtl::blit_command_encoder * enc = cb->new_blit_encoder();
            enc->fill_buffer(one, 0, 1, 0);
            enc->end_encoding();
            cb->commit();
            // The queue keeps the command buffer until it has run; the fill
            // must not outlive the buffer it writes.
            cb->wait_until_completed();
            mtl::release(cb);
            mtl::release(one);
        }
    }
    return r;
}

void vorn_metal_rsets_free(vorn_metal_rsets_t rsets) {
    if (!rsets) return;
    size_t left = 0;
    {
        // The lock covers only the count and is released before the join. Holding it further could
        // block the heartbeat thread on the same mutex, and the join would then never return.
        std::lock_guard<std::mutex> lock(rsets->lock);
        left = rsets->data.size();
    }
    rsets->stop.store(true);
    // The thread reads the collection through a raw pointer, so it must have ended before the
    // delete below.
    if (rsets->group.joinable()) rsets->group.join();
    if (left != 0) {
        // Buffers still alive (a program ending without freeing them) keep
        // using the collection when they are freed: it stays, idle.
        VORN_LOG_ERROR("%s: error: %zu buffers outlive their device\n", __func__, left);
        return;
    }
    delete rsets;
}

void vorn_metal_device_rsets_add(vorn_metal_device_t dev, mtl::residency_set * rset) {
    if (!rset) return;
    // buffer_finish creates a set only when the collection exists, so this holds for buffers made
    // in the usual way.
    VORN_ASSERT(dev->rsets);
    std::lock_guard<std::mutex> lock(dev->rsets->lock);
    dev->rsets->data.push_back(rset);
}

void vorn_metal_device_rsets_rm(vorn_metal_device_t dev, mtl::residency_set * rset) {
    if (!rset) return;
    VORN_ASSERT(dev->rsets);
    std::lock_guard<std::mutex> lock(dev->rsets->lock);
    // Removes the first match and stops; a set that is not in the collection is silently ignored.
    // Taking the lock also waits out a sweep in progress, so after the return the heartbeat no
    // longer uses this set.
    for (auto it = dev->rsets->data.begin(); it != dev->rsets->data.end(); ++it) {
        if (*it == rset) {
            dev->rsets->data.erase(it);
            break;
        }
    }
}

void vorn_metal_device_rsets_keep_alive(vorn_metal_device_t dev) {
    if (!dev->rsets) return;
    // Sets the budget back to its full value instead of adding to it, so frequent computations
    // cannot pile up beats.
    dev->rsets->beats_left.store(dev->rsets->keep_alive_s * dev->rsets->beats_per_s);
}

// ---------------------------------------------------------------- framework buffers

namespace {

vorn_metal_buffer_t ctx_of(vorn_backend_buffer_t b) { return static_cast<vorn_metal_buffer_t>(b->context); }

void shared_free_buffer(vorn_backend_buffer_t b) {
    // The two free functions do the same work, and the assertion checks that the record matches
    // its interface table. They must remain separate functions, as their addresses identify the
    // buffers of this backend.
    VORN_ASSERT(vorn_metal_buffer_is_shared(ctx_of(b)));
    vorn_metal_buffer_free(ctx_of(b));
}
void private_free_buffer(vorn_backend_buffer_t b) {
    VORN_ASSERT(!vorn_metal_buffer_is_shared(ctx_of(b)));
    vorn_metal_buffer_free(ctx_of(b));
}
void * buffer_get_base(vorn_backend_buffer_t b) { return vorn_metal_buffer_get_base(ctx_of(b)); }
void buffer_memset_tensor(vorn_backend_buffer_t b, vorn_tensor * t, uint8_t value, size_t offset, size_t size) {
    vorn_metal_buffer_memset_tensor(ctx_of(b), t, value, offset, size);
}
void buffer_set_tensor(vorn_backend_buffer_t b, vorn_tensor * t, const void * data, size_t offset, size_t size) {
    vorn_metal_buffer_set_tensor(ctx_of(b), t, data, offset, size);
}
void buffer_get_tensor(vorn_backend_buffer_t b, const vorn_tensor * t, void * data, size_t offset, size_t size) {
    vorn_metal_buffer_get_tensor(ctx_of(b), t, data, offset, size);
}
bool buffer_cpy_tensor(vorn_backend_buffer_t b, const vorn_tensor * src, vorn_tensor * dst) {
    const vorn_tensor * s = src->view_src ? src->view_src : src;
    // Checks that the source belongs to this backend before its context is read as a record of
    // this type. A false result tells the framework that no copy was made here.
    if (!vorn_backend_metal_buffer_is_metal(s->buffer)) return false;
    return vorn_metal_buffer_cpy_tensor(ctx_of(b), src, dst);
}
void buffer_clear(vorn_backend_buffer_t b, uint8_t value) { vorn_metal_buffer_clear(ctx_of(b), value); }

const vorn_backend_buffer_i vorn_backend_metal_buffer_shared_i = {
    /* .free_buffer   = */ shared_free_buffer,
    /* .get_base      = */ buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ buffer_memset_tensor,
    /* .set_tensor    = */ buffer_set_tensor,
    /* .get_tensor    = */ buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ buffer_cpy_tensor,
    /* .clear         = */ buffer_clear,
    /* .reset         = */ nullptr,
};

const vorn_backend_buffer_i vorn_backend_metal_buffer_private_i = {
    /* .free_buffer   = */ private_free_buffer,
    /* .get_base      = */ buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ buffer_memset_tensor,
    /* .set_tensor    = */ buffer_set_tensor,
    /* .get_tensor    = */ buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ buffer_cpy_tensor,
    /* .clear         = */ buffer_clear,
    /* .reset         = */ nullptr,
};

struct vorn_backend_metal_buffer_type {
    int32_t device;
    std::string name;
};

vorn_metal_device_t buft_device(vorn_backend_buffer_type_t buft) {
    return static_cast<vorn_metal_device_t>(buft->device->context);
}

const char * buft_get_name(vorn_backend_buffer_type_t buft) {
    return static_cast<vorn_backend_metal_buffer_type *>(buft->context)->name.c_str();
}
const char * buft_get_name_private(vorn_backend_buffer_type_t buft) { return buft_get_name(buft); }
const char * buft_get_name_mapped(vorn_backend_buffer_type_t buft) { return buft_get_name(buft); }

vorn_backend_buffer_t buft_alloc(vorn_backend_buffer_type_t buft, size_t size, bool shared) {
    vorn_metal_buffer_t buf = vorn_metal_buffer_init(buft_device(buft), size, shared);
    if (!buf) return nullptr;
    // The interface follows what was actually allocated, not what was asked for, because a shared
    // request may have produced a private record. The framework is given the requested size,
    // without the page padding.
    return vorn_backend_buffer_init(buft, buf->is_shared ? vorn_backend_metal_buffer_shared_i : vorn_backend_metal_buffer_private_i,
                                    buf, size);
}
vorn_backend_buffer_t buft_alloc_shared(vorn_backend_buffer_type_t buft, size_t size) { return buft_alloc(buft, size, true); }
vorn_backend_buffer_t buft_alloc_private(vorn_backend_buffer_type_t buft, size_t size) { return buft_alloc(buft, size, false); }
size_t buft_get_alignment(vorn_backend_buffer_type_t) { return 32; }
size_t buft_get_max_size(vorn_backend_buffer_type_t buft) { return buft_device(buft)->props.max_buffer_size; }
// Also false for the shared types, although their memory can be reached by the CPU.
bool buft_is_host(vorn_backend_buffer_type_t) { return false; }

// The get_name function passed in also serves as the type's identity, which
// vorn_backend_metal_device_supports_buft compares.
vorn_backend_buffer_type_i buft_iface(bool shared, const char * (*get_name)(vorn_backend_buffer_type_t)) {
    return {
        /* .get_name       = */ get_name,
        /* .alloc_buffer   = */ shared ? buft_alloc_shared : buft_alloc_private,
        /* .get_alignment  = */ buft_get_alignment,
        /* .get_max_size   = */ buft_get_max_size,
        /* .get_alloc_size = */ vorn_backend_metal_buffer_type_get_alloc_size,
        /* .is_host        = */ buft_is_host,
        /* .get_caps       = */ nullptr,
        /* .alloc_ctx_tensors = */ nullptr,
    };
}

// One list per kind, built at the first request for the registry's devices.
struct buft_list {
    // Guards the one-time build as well as the lookup, so simultaneous first requests cannot build
    // the list twice.
    std::mutex mutex;
    std::vector<std::unique_ptr<vorn_backend_buffer_type>> types;
    // Each type holds a raw pointer to its context. Both are allocated separately, so those
    // pointers and the ones handed out to callers stay valid while the vectors grow.
    std::vector<std::unique_ptr<vorn_backend_metal_buffer_type>> contexts;
    bool built = false;
};

vorn_backend_buffer_type_t buft_get(buft_list & list, int device, const char * suffix, bool shared,
                                    const char * (*get_name)(vorn_backend_buffer_type_t)) {
    std::lock_guard<std::mutex> lock(list.mutex);
    // Suffix, kind and name function matter only in the first call for a list; later calls return
    // what was built then. Each list must therefore be used with one fixed combination.
    if (!list.built) {
        vorn_backend_reg_t reg = vorn_backend_metal_reg();
        const size_t n = vorn_backend_reg_dev_count(reg);
        for (size_t i = 0; i < n; ++i) {
            auto c = std::make_unique<vorn_backend_metal_buffer_type>();
            c->device = static_cast<int32_t>(i);
            // Device 0 becomes MTL0, MTL0_Private or MTL0_Mapped, depending on the list.
            c->name = "MTL" + std::to_string(i) + suffix;
            list.types.push_back(std::make_unique<vorn_backend_buffer_type>(
                vorn_backend_buffer_type{buft_iface(shared, get_name), vorn_backend_reg_dev_get(reg, i), c.get()}));
            list.contexts.push_back(std::move(c));
        }
        list.built = true;
    }
    // The sign is tested first because a negative index cast to size_t would turn into a huge
    // number. An unknown device gives null.
    if (device < 0 || static_cast<size_t>(device) >= list.types.size()) return nullptr;
    return list.types[device].get();
}

buft_list g_shared, g_private, g_mapped;

} // namespace

vorn_backend_buffer_type_t vorn_backend_metal_buffer_type_shared(int device) {
    return buft_get(g_shared, device, "", true, buft_get_name);
}
vorn_backend_buffer_type_t vorn_backend_metal_buffer_type_private(int device) {
    return buft_get(g_private, device, "_Private", false, buft_get_name_private);
}
vorn_backend_buffer_type_t vorn_backend_metal_buffer_type_mapped(int device) {
    return buft_get(g_mapped, device, "_Mapped", true, buft_get_name_mapped);
}

size_t vorn_backend_metal_buffer_type_get_alloc_size(vorn_backend_buffer_type_t, const vorn_tensor * tensor) {
    // the scratch an encoder keeps behind the node's result, sized by the operator's record
    size_t (*alloc_size)(const vorn_tensor *) = vorn_metal_op_of(tensor->op)->alloc_size;
    // Operators without a sizing function of their own need just the bytes of the result.
    return alloc_size ? alloc_size(tensor) : vorn_nbytes(tensor);
}

vorn_backend_buffer_type_t vorn_backend_metal_device_get_buffer_type(vorn_backend_dev_t dev) {
    vorn_metal_device_t d = static_cast<vorn_metal_device_t>(dev->context);
    return d->props.use_shared_buffers ? vorn_backend_metal_buffer_type_shared(d->props.device)
                                       : vorn_backend_metal_buffer_type_private(d->props.device);
}

vorn_backend_buffer_t vorn_backend_metal_device_buffer_from_host_ptr(vorn_backend_dev_t dev, void * ptr, size_t size,
                                                                      size_t max_tensor_size) {
    vorn_metal_device_t d = static_cast<vorn_metal_device_t>(dev->context);
    vorn_metal_buffer_t buf = vorn_metal_buffer_map(d, ptr, size, max_tensor_size);
    if (!buf) return nullptr;
    vorn_backend_buffer_type_t buft = vorn_backend_metal_buffer_type_mapped(d->props.device);
    if (!buft) {
        // The framework buffer does not exist yet, so nothing else would release the record. The
        // caller's memory is untouched by this.
        vorn_metal_buffer_free(buf);
        return nullptr;
    }
    // A mapped record is always marked shared, so the shared interface and the assertion in its
    // free function fit it.
    return vorn_backend_buffer_init(buft, vorn_backend_metal_buffer_shared_i, buf, size);
}

// A type is accepted when it belongs to this very device and carries one of this backend's three
// name functions. Comparing addresses avoids reading the context of a foreign type.
bool vorn_backend_metal_device_supports_buft(vorn_backend_dev_t dev, vorn_backend_buffer_type_t buft) {
    if (!buft || buft->device != dev) return false;
    return buft->iface.get_name == buft_get_name || buft->iface.get_name == buft_get_name_private ||
           buft->iface.get_name == buft_get_name_mapped;
}

bool vorn_backend_metal_buffer_is_metal(vorn_backend_buffer_t buffer) {
    // Recognition rests on the address of the free function, which has internal linkage and so
    // belongs to this backend alone. A new interface table with another free function would have
    // to be added here.
    return buffer && (buffer->iface.free_buffer == shared_free_buffer || buffer->iface.free_buffer == private_free_buffer);
}

vorn_metal_buffer_t vorn_metal_buffer_of(vorn_backend_buffer_t buffer) {
    return vorn_backend_metal_buffer_is_metal(buffer) ? static_cast<vorn_metal_buffer_t>(buffer->context) : nullptr;
}

vorn_metal_buffer_id vorn_metal_tensor_id(const vorn_tensor * t) {
    // The buffer comes from the view's source, but the lookup below uses the tensor itself, so the
    // resulting offset is that of the view and not of its source.
    const vorn_tensor * s = t->view_src ? t->view_src : t;
    vorn_metal_buffer_t buf = vorn_metal_buffer_of(s->buffer);
    if (!buf) {
        VORN_LOG_ERROR("%s: error: tensor '%s' buffer is nil\n", "vorn_metal_buffer_get_id", t->name);
        return {nullptr, 0};
    }
    return vorn_metal_buffer_get_id(buf, t);
}
