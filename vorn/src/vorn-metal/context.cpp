// The GPU backend's context: a graph cut into a main part, encoded and
// committed on the calling thread, and further parts encoded in parallel
// into their own command buffers; synchronisation with the lasting error
// state of a failed command buffer; asynchronous transfers and events.

#include "metal-impl.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

// ---------------------------------------------------------------- events

vorn_metal_event_t vorn_metal_device_event_init(vorn_metal_device_t dev) {
    mtl::shared_event * e = dev->mtl_device->new_shared_event();
    if (!e) return nullptr;
    auto * ev = new vorn_metal_event();
    ev->obj = e;
    // The counter holds the value of the latest signal encoded, not of the latest one the GPU has
    // reached.
    ev->value.store(0);
    return ev;
}

void vorn_metal_device_event_free(vorn_metal_device_t, vorn_metal_event_t ev) {
    if (!ev) return;
    mtl::release(ev->obj);
    delete ev;
}

// Blocks the calling thread until the latest signal encoded so far has been reached. The wait is
// bounded, and running out of time aborts the program rather than returning an error.
void vorn_metal_device_event_synchronize(vorn_metal_device_t, vorn_metal_event_t ev) {
    if (!ev->obj->wait_until_signaled_value(static_cast<uint64_t>(ev->value.load()), 60000)) {
        VORN_ABORT("%s: failed to wait for event\n", "vorn_metal_device_event_synchronize");
    }
}

void vorn_metal_event_encode_signal(vorn_metal_event_t ev, mtl::command_buffer * cmd_buf) {
    // The atomic increment gives every signal its own rising value: the first one encoded uses 1,
    // the second 2.
    const int32_t v = ev->value.fetch_add(1) + 1;
    cmd_buf->encode_signal_event(ev->obj, static_cast<uint64_t>(v));
}

void vorn_metal_event_encode_wait(vorn_metal_event_t ev, mtl::command_buffer * cmd_buf) {
    // Reads the counter without raising it, so the wait is for the most recent signal encoded. The
    // signal therefore has to be encoded before this call, or the wait would refer to an older
    // one.
    cmd_buf->encode_wait_for_event(ev->obj, static_cast<uint64_t>(ev->value.load()));
}

// ---------------------------------------------------------------- context

namespace {

// Presence alone counts, so setting a variable to 0 or to nothing still turns its switch on.
bool env_set(const char * name) { return getenv(name) != nullptr; }
int env_int(const char * name) {
    const char * v = getenv(name);
    return v ? atoi(v) : 0;
}

void set_last(vorn_metal_context_t ctx, mtl::command_buffer * cb) {
    // The new buffer is retained before the old one is released, so passing the buffer already
    // held cannot destroy it in between.
    if (cb) cb->retain();
    mtl::release(ctx->cmd_buf_last);
    ctx->cmd_buf_last = cb;
}

// Keeps a buffer of asynchronous work for synchronize to check and release.
void keep_ext(vorn_metal_context_t ctx, mtl::command_buffer * cb) {
    // The list takes over the caller's reference and set_last adds one of its own, so the caller
    // must not release the buffer afterwards.
    ctx->cmd_bufs_ext.push_back(cb);
    set_last(ctx, cb);
}

// A slot's new command buffer; the one it held moves to the buffers
// synchronize checks, so a failure of an earlier computation that was not
// synchronized yet is still reported.
mtl::command_buffer * renew_slot(vorn_metal_context_t ctx, int i) {
    if (ctx->cmd_bufs[i]) ctx->cmd_bufs_ext.push_back(ctx->cmd_bufs[i]);
    ctx->cmd_bufs[i] = ctx->dev->mtl_queue->new_command_buffer();
    // Cleared for each computation, so a failure recorded for this slot last time is not counted
    // again.
    ctx->encode_failed[i] = false;
    return ctx->cmd_bufs[i];
}

// Encodes part i (i == n_cb: the main part) into its command buffer.
void encode_part(vorn_metal_context_t ctx, int i, bool commit) {
    // Node ranges are half-open. With 1000 nodes and n_cb = 2, graph_compute sets n_nodes_0 = 100
    // and n_nodes_per_cb = 450, so the main part takes 0 to 100, part 0 takes 100 to 550 and part
    // 1 takes 550 to 1000.
    int start, end;
    if (i < ctx->n_cb) {
        start = ctx->n_nodes_0 + i * ctx->n_nodes_per_cb;
        end = ctx->n_nodes_0 + (i == ctx->n_cb - 1 ? ctx->n_nodes_1 : std::min((i + 1) * ctx->n_nodes_per_cb, ctx->n_nodes_1));
        // Rounding up can leave the last parts without nodes. With 5 nodes after the main part and
        // 4 parts of 2, part 3 would start at 6, past the end; the clamp makes it an empty range
        // at 5.
        start = std::min(start, ctx->n_nodes_0 + ctx->n_nodes_1);
    } else {
        start = 0;
        end = ctx->n_nodes_0;
    }
    vorn_metal_op_t op = vorn_metal_op_init(ctx->dev, ctx->lib, ctx->cmd_bufs[i], ctx->gf, start, end, ctx->use_fusion,
                                            ctx->use_concurrency, ctx->capture_next_compute != 0, ctx->debug_graph,
                                            ctx->debug_fusion);
    for (int k = 0; k < vorn_metal_op_n_nodes(op);) {
        // One call may cover several nodes, and its result says how far to advance. A result of
        // zero or less ends this part's loop, which otherwise would not progress.
        const int n = vorn_metal_op_encode(op, k);
        if (n <= 0) break;
        k += n;
    }
    // The failure flag and the counters are read from the encoder state here because the next step
    // frees it.
    ctx->encode_failed[i] = vorn_metal_op_failed(op);
    // counted per part, summed by the caller
    ctx->n_part_dispatches[i] = op->enc->n_dispatches;
    ctx->n_part_barriers[i] = op->enc->n_barriers;
    vorn_metal_op_free(op);
    if (commit) ctx->cmd_bufs[i]->commit();
}

} // namespace

vorn_metal_context_t vorn_metal_init(vorn_metal_device_t dev) {
    const char * fn = "vorn_metal_init";
    VORN_LOG_INFO("%s: allocating\n", fn);
    if (dev->mtl_device) VORN_LOG_INFO("%s: found device: %s\n", fn, dev->mtl_device->name().c_str());
    VORN_LOG_INFO("%s: picking default device: %s\n", fn, dev->props.desc);
    if (!dev->mtl_device || !dev->mtl_queue) {
        VORN_LOG_ERROR("%s: error: failed to create command queue\n", fn);
        return nullptr;
    }
    vorn_metal_library_t lib = dev->library;
    // Records whether the library was compiled here. Only then may the error path below and
    // vorn_metal_free release it; otherwise it belongs to the device.
    bool lib_owned = false;
    if (!lib) {
        VORN_LOG_WARN("%s: the device does not have a precompiled Metal library - this is unexpected\n", fn);
        VORN_LOG_WARN("%s: will try to compile it on the fly\n", fn);
        lib = vorn_metal_library_init(dev);
        if (!lib) {
            VORN_LOG_ERROR("%s: error: failed to initialize the Metal library\n", fn);
            return nullptr;
        }
        lib_owned = true;
    }
    // The event is the last thing that can fail, and it is made before the context is allocated,
    // so the error path only has a library to give back.
    vorn_metal_event_t ev = vorn_metal_device_event_init(dev);
    if (!ev) {
        if (lib_owned) vorn_metal_library_free(lib);
        VORN_LOG_ERROR("%s: error: failed to create the copy event\n", fn);
        return nullptr;
    }
    auto * ctx = new vorn_metal_context();
    snprintf(ctx->name, sizeof ctx->name, "%s", dev->props.name);
    ctx->dev = dev;
    ctx->lib = lib;
    ctx->lib_owned = lib_owned;
    ctx->ev_cpy = ev;
    // Fusion, concurrency and graph optimisation are on unless their variable exists. They are
    // read once here, so later changes to the environment do not reach this context.
    ctx->use_fusion = !env_set("VORN_METAL_FUSION_DISABLE");
    ctx->use_concurrency = !env_set("VORN_METAL_CONCURRENCY_DISABLE");
    ctx->use_graph_optimize = !env_set("VORN_METAL_GRAPH_OPTIMIZE_DISABLE");
    ctx->debug_graph = env_int("VORN_METAL_GRAPH_DEBUG");
    ctx->debug_fusion = env_int("VORN_METAL_FUSION_DEBUG");
    VORN_LOG_INFO("%s: use fusion         = %s\n", fn, ctx->use_fusion ? "true" : "false");
    VORN_LOG_INFO("%s: use concurrency    = %s\n", fn, ctx->use_concurrency ? "true" : "false");
    VORN_LOG_INFO("%s: use graph optimize = %s\n", fn, ctx->use_graph_optimize ? "true" : "false");
    ctx->capture_next_compute = env_int("VORN_METAL_CAPTURE_COMPUTE");
    ctx->capture_started = false;
    ctx->has_error = false;
    ctx->cmd_buf_last = nullptr;
    return ctx;
}

void vorn_metal_free(vorn_metal_context_t ctx) {
    if (!ctx) return;
    VORN_LOG_INFO("%s: deallocating\n", "vorn_metal_free");
    // Covers every slot, not just those the current n_cb uses, since an earlier, larger setting
    // may have filled more of them.
    for (auto *& cb : ctx->cmd_bufs) {
        mtl::release(cb);
        cb = nullptr;
    }
    for (auto * cb : ctx->cmd_bufs_ext) mtl::release(cb);
    ctx->cmd_bufs_ext.clear();
    mtl::release(ctx->cmd_buf_last);
    if (ctx->debug_fusion > 0) VORN_LOG_DEBUG("%s: fusion stats:\n", "vorn_metal_free");
    vorn_metal_device_event_free(ctx->dev, ctx->ev_cpy);
    if (ctx->lib_owned) vorn_metal_library_free(ctx->lib);
    delete ctx;
}

const char * vorn_metal_get_name(vorn_metal_context_t ctx) { return ctx->name; }

void vorn_metal_set_n_cb(vorn_metal_context_t ctx, int n_cb) {
    // Requests below 1 become 1 and the stored count is capped at the maximum, so it can index the
    // slots of the parts, with the main part's slot right after them.
    n_cb = std::max(1, n_cb);
    if (n_cb != ctx->n_cb) {
        ctx->n_cb = std::min(n_cb, VORN_METAL_MAX_COMMAND_BUFFERS);
        if (n_cb > 2) {
            VORN_LOG_WARN("%s: n_cb = %d, using n_cb > 2 is not recommended and can degrade the performance in some cases\n",
                          "vorn_metal_set_n_cb", n_cb);
        }
    }
}

void vorn_metal_set_abort_callback(vorn_metal_context_t ctx, bool (*callback)(void * data), void * user_data) {
    // Having a callback also changes how vorn_metal_graph_compute commits: the parts after the
    // main one are then held back until the callback has been asked.
    ctx->abort_callback = callback;
    ctx->abort_callback_data = user_data;
}

// The counter is lowered at the start of each computation and triggers on reaching 0, so a value
// of 1 means the very next one.
void vorn_metal_capture_next_compute(vorn_metal_context_t ctx) { ctx->capture_next_compute = 1; }

bool vorn_metal_supports_family(vorn_metal_context_t ctx, int family) {
    VORN_ASSERT(ctx->dev != nullptr);
    // Callers pass the short family number: 7 is queried as 1007.
    return ctx->dev->mtl_device->supports_family(1000 + family);
}

enum vorn_status vorn_metal_graph_compute(vorn_metal_context_t ctx, vorn_cgraph * gf) {
    const char * fn = "vorn_metal_graph_compute";
    // The error state set by vorn_metal_synchronize is never cleared on this context, so every
    // later computation is refused here.
    if (ctx->has_error) {
        VORN_LOG_ERROR("%s: backend is in error state from a previous command buffer failure - recreate the backend to recover\n", fn);
        return VORN_STATUS_FAILED;
    }
    // Refills the heartbeat's budget, so the buffers' residency keeps being requested while graphs
    // are computed.
    vorn_metal_device_rsets_keep_alive(ctx->dev);

    const int n = gf->n_nodes;
    // The main part gets a tenth of the nodes, but at least 64 and no more than there are: 40
    // nodes give 40, 100 give 64 and 1000 give 100.
    ctx->n_nodes_0 = std::min(n, std::max(64, static_cast<int>(0.1 * n)));
    ctx->n_nodes_1 = n - ctx->n_nodes_0;
    // Ceiling division, so that the parts together cover all remaining nodes.
    ctx->n_nodes_per_cb = ctx->n_cb > 0 ? (ctx->n_nodes_1 + ctx->n_cb - 1) / ctx->n_cb : 0;
    ctx->gf = gf;

    if (ctx->capture_next_compute >= 0) {
        // A starting value of 2 skips one computation and triggers on the second. A value of 0
        // drops to -1 without triggering, and negative values keep this block from being entered.
        if (--ctx->capture_next_compute == 0) {
            ctx->capture_next_compute = -1;
            if (ctx->cmd_buf_last) {
                ctx->cmd_buf_last->wait_until_completed();
                set_last(ctx, nullptr);
            }
            if (!ctx->capture_started) {
                char path[256];
                snprintf(path, sizeof path, "/tmp/perf-metal-%d.gputrace", (int) getpid());
                VORN_LOG_WARN("%s: capturing graph in %s\n", fn, path);
                // This platform has no GPU capture.
                VORN_LOG_ERROR("%s: error: unable to start capture '%s'\n", fn, "GPU capture is not available");
            }
        }
    }

    const int n_cb = ctx->n_cb;
    const bool deferred = ctx->abort_callback != nullptr;

    // main part: enqueued first, so it runs first whatever order the parts finish encoding
    mtl::command_buffer * main_cb = renew_slot(ctx, n_cb);
    main_cb->enqueue();
    set_last(ctx, main_cb);
    // The main part is encoded and committed on this thread before the other slots are even
    // renewed, so the GPU can start while the rest is still being encoded.
    encode_part(ctx, n_cb, true);

    for (int i = 0; i < n_cb; ++i) {
        mtl::command_buffer * cb = renew_slot(ctx, i);
        if (!deferred) {
            // Enqueueing here, in slot order, fixes the order of execution, and the workers may
            // then commit in whatever order they finish. Deferred buffers are not enqueued, since
            // they may never be committed.
            cb->enqueue();
            set_last(ctx, cb);
        }
    }
    // A single remaining part is encoded on this thread, which saves starting a worker.
    if (n_cb == 1) {
        encode_part(ctx, 0, !deferred);
    } else {
        std::vector<std::thread> workers;
        // The index is captured by value because the loop variable changes while workers run. Each
        // worker writes only the array entries of its own part, so they need no lock.
        for (int i = 0; i < n_cb; ++i) workers.emplace_back([ctx, i, deferred] { encode_part(ctx, i, !deferred); });
        // The joins must come before the sums below, which read what the workers wrote.
        for (auto & w : workers) w.join();
    }

    ctx->n_dispatches = 0;
    ctx->n_barriers = 0;
    bool failed = false;
    for (int i = 0; i <= n_cb; ++i) {
        ctx->n_dispatches += ctx->n_part_dispatches[i];
        ctx->n_barriers += ctx->n_part_barriers[i];
        failed = failed || ctx->encode_failed[i];
    }

    if (deferred) {
        // Every buffer is committed, in slot order after the main one, once
        // the callback lets it.
        for (int i = 0; i < n_cb; ++i) {
            // The callback is asked before each commit. By then the main part has been committed,
            // so an abort stops only the parts not yet handed over; those stay in their slots
            // uncommitted, and vorn_metal_synchronize passes over them.
            if (ctx->abort_callback(ctx->abort_callback_data)) {
                VORN_LOG_INFO("%s: command buffer %d aborted\n", fn, i);
                return VORN_STATUS_ABORTED;
            }
            ctx->cmd_bufs[i]->commit();
            set_last(ctx, ctx->cmd_bufs[i]);
        }
    }
    if (failed) {
        VORN_LOG_ERROR("%s: error: a node could not be encoded; the graph was not computed\n", fn);
        return VORN_STATUS_FAILED;
    }
    return VORN_STATUS_SUCCESS;
}

void vorn_metal_graph_optimize(vorn_metal_context_t ctx, vorn_cgraph * gf) {
    if (ctx->use_graph_optimize) vorn_graph_optimize(gf);
}

namespace {

void report_failed(const char * fn, int i, mtl::command_buffer * cb) {
    VORN_LOG_ERROR("%s: error: command buffer %d failed with status %d\n", fn, i, cb->status());
    // An error description is printed only for the error status, not for other states that differ
    // from completed.
    if (cb->status() == mtl::STATUS_ERROR) VORN_LOG_ERROR("error: %s\n", cb->error_description().c_str());
}

} // namespace

// Waits for the work of this context and checks each command buffer for failure. The buffer of
// latest work is waited for first, then the slots and the transfer list are examined one by one,
// because a completed last buffer says nothing about whether earlier ones succeeded.
void vorn_metal_synchronize(vorn_metal_context_t ctx) {
    const char * fn = "vorn_metal_synchronize";
    if (ctx->cmd_buf_last) {
        ctx->cmd_buf_last->wait_until_completed();
        set_last(ctx, nullptr);
    }
    // The bound is inclusive because slot n_cb holds the main part. Slots keep their buffers after
    // the check and are renewed by the next computation.
    for (int i = 0; i <= ctx->n_cb; ++i) {
        mtl::command_buffer * cb = ctx->cmd_bufs[i];
        if (!cb) continue;
        const int st = cb->status();
        // a buffer never committed (an aborted computation) did not fail
        if (st == mtl::STATUS_NOT_ENQUEUED) continue;
        cb->wait_until_completed();
        if (cb->status() != mtl::STATUS_COMPLETED) {
            report_failed(fn, i, cb);
            ctx->has_error = true;
            return;
        }
    }
    for (size_t i = 0; i < ctx->cmd_bufs_ext.size(); ++i) {
        mtl::command_buffer * cb = ctx->cmd_bufs_ext[i];
        // The list may contain uncommitted buffers of an aborted computation, moved there by
        // renew_slot. They would never complete, so they are released without waiting.
        if (cb->status() != mtl::STATUS_NOT_ENQUEUED) cb->wait_until_completed();
        const int st = cb->status();
        if (st != mtl::STATUS_COMPLETED && st != mtl::STATUS_NOT_ENQUEUED) {
            report_failed(fn, static_cast<int>(i), cb);
            // Entries before i were released by earlier rounds of this loop, so the cleanup starts
            // at i to avoid releasing them twice.
            for (size_t j = i; j < ctx->cmd_bufs_ext.size(); ++j) mtl::release(ctx->cmd_bufs_ext[j]);
            ctx->cmd_bufs_ext.clear();
            ctx->has_error = true;
            return;
        }
        mtl::release(cb);
    }
    ctx->cmd_bufs_ext.clear();
}

void vorn_metal_set_tensor_async(vorn_metal_context_t ctx, vorn_tensor * t, const void * data, size_t offset, size_t size) {
    const char * fn = "vorn_metal_set_tensor_async";
    if (size == 0) return;
    // The bytes are copied into the staging buffer right away, so the caller may reuse its memory
    // as soon as this function returns.
    mtl::buffer * src = ctx->dev->mtl_device->new_buffer_with_bytes(data, size, mtl::STORAGE_SHARED);
    VORN_ASSERT(src && "buf_src");
    const vorn_metal_buffer_id id = t ? vorn_metal_tensor_id(t) : vorn_metal_buffer_id{nullptr, 0};
    if (!id.metal) {
        mtl::release(src);
        VORN_ABORT("%s: failed to find buffer for tensor '%s'\n", fn, t ? t->name : "(null)");
    }
    mtl::command_buffer * cb = ctx->dev->mtl_queue->new_command_buffer();
    mtl::blit_command_encoder * enc = cb->new_blit_encoder();
    enc->copy_from_buffer(src, 0, id.metal, id.offs + offset, size);
    enc->end_encoding();
    // the staging buffer lives until the copy has run
    cb->add_completed_handler([src](mtl::command_buffer *) { mtl::release(src); });
    // The completion handler has to be attached before this commit, as Metal does not accept
    // handlers on a committed buffer.
    cb->commit();
    keep_ext(ctx, cb);
}

// Returns before the data has arrived. The destination memory must stay valid, and should not be
// read, until vorn_metal_synchronize has returned.
void vorn_metal_get_tensor_async(vorn_metal_context_t ctx, const vorn_tensor * t, void * data, size_t offset, size_t size) {
    const char * fn = "vorn_metal_get_tensor_async";
    if (size == 0) return;
    const vorn_metal_buffer_id id = t ? vorn_metal_tensor_id(t) : vorn_metal_buffer_id{nullptr, 0};
    if (!id.metal) VORN_ABORT("%s: failed to find buffer for tensor '%s'\n", fn, t ? t->name : "(null)");
    // The caller's memory need not be page-aligned: the bytes land in a
    // staging buffer and are copied out once the GPU is done.
    mtl::buffer * dst = ctx->dev->mtl_device->new_buffer(size, mtl::STORAGE_SHARED);
    VORN_ASSERT(dst && "buf_dst");
    mtl::command_buffer * cb = ctx->dev->mtl_queue->new_command_buffer();
    mtl::blit_command_encoder * enc = cb->new_blit_encoder();
    enc->copy_from_buffer(id.metal, id.offs + offset, dst, 0, size);
    enc->end_encoding();
    cb->add_completed_handler([dst, data, size](mtl::command_buffer * done) {
        // Runs when the GPU is done, not on this call's path, which is why pointer and size are
        // captured by value. After a failed copy the caller's memory is not written.
        if (done->status() == mtl::STATUS_COMPLETED) memcpy(data, dst->contents(), size);
        mtl::release(dst);
    });
    cb->commit();
    keep_ext(ctx, cb);
}

bool vorn_metal_cpy_tensor_async(vorn_metal_context_t ctx_src, vorn_metal_context_t ctx_dst, const vorn_tensor * src, vorn_tensor * dst) {
    const vorn_metal_buffer_id id_src = vorn_metal_tensor_id(src);
    const vorn_metal_buffer_id id_dst = vorn_metal_tensor_id(dst);
    // Both places are checked before anything is encoded, so a false result leaves no work behind.
    if (!id_src.metal || !id_dst.metal) return false;
    mtl::command_buffer * cb = ctx_src->dev->mtl_queue->new_command_buffer();
    mtl::blit_command_encoder * enc = cb->new_blit_encoder();
    enc->copy_from_buffer(id_src.metal, id_src.offs, id_dst.metal, id_dst.offs, vorn_nbytes(src));
    enc->end_encoding();
    // The signal is encoded after the copy in the same command buffer, so reaching it means that
    // the copy has been executed.
    vorn_metal_event_encode_signal(ctx_src->ev_cpy, cb);
    cb->commit();
    keep_ext(ctx_src, cb);
    mtl::command_buffer * wait = ctx_dst->dev->mtl_queue->new_command_buffer();
    // The destination waits on the source context's event, and the value is read after the signal
    // above was encoded. Swapping the two steps would make it wait for an earlier copy.
    vorn_metal_event_encode_wait(ctx_src->ev_cpy, wait);
    wait->commit();
    keep_ext(ctx_dst, wait);
    return true;
}

void vorn_metal_event_record(vorn_metal_context_t ctx, vorn_metal_event_t ev) {
    mtl::command_buffer * cb = ctx->dev->mtl_queue->new_command_buffer();
    vorn_metal_event_encode_signal(ev, cb);
    cb->commit();
    // Handing the buffer to keep_ext makes vorn_metal_synchronize wait for the signal and notice
    // if it failed.
    keep_ext(ctx, cb);
}

void vorn_metal_event_wait(vorn_metal_context_t ctx, vorn_metal_event_t ev) {
    mtl::command_buffer * cb = ctx->dev->mtl_queue->new_command_buffer();
    // The value to wait for is fixed at this moment, so signals encoded on the event later do not
    // extend the wait.
    vorn_metal_event_encode_wait(ev, cb);
    cb->commit();
    keep_ext(ctx, cb);
}

// The event is lent out: vorn_metal_free destroys it together with the context.
vorn_metal_event_t vorn_metal_get_ev_cpy(vorn_metal_context_t ctx) { return ctx->ev_cpy; }
