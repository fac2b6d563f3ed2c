// Meta buffers: one simple buffer per device, and for every tensor placed in
// the meta buffer one simple tensor per device holding that device's share.
// Synchronous transfers scatter to and gather from the simple tensors.

#include "meta-impl.h"
#include "vorn-alloc.h"

#include <vector>

namespace {

// Never dereferenced: they make tensors look placed and carry offsets over to the simple buffers.
char * const META_BASE        = (char *) (uintptr_t) 0x1000000000000000ull;
// Every tensor placed by a context allocation gets this same address, so unlike an address counted
// from META_BASE it carries no offset. The places of its simple tensors come from each device's
// own allocation.
char * const META_CTX_TENSORS = (char *) (uintptr_t) 0x2000000000000000ull;

vorn_backend_meta_buffer_context * buf_ctx(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(vorn_backend_buffer_is_meta(buffer));
    return (vorn_backend_meta_buffer_context *) buffer->context;
}

// The result is null while vorn_backend_meta_alloc_ctx_tensors_from_buft is still building the
// device buffers, so init_tensor_impl has to cope with that.
vorn_backend_buffer_t simple_buf(vorn_backend_meta_buffer_context * ctx, size_t index) {
    VORN_ASSERT_AS(index < ctx->bufs.size(), "index < buf_ctx->bufs.size()");
    return ctx->bufs[index];
}


// Mirrored, partial, none and unknown give false. Callers use an accepted axis directly as an
// index into ne and nb.
bool is_dim(vorn_backend_split_axis a) {
    return a >= VORN_BACKEND_SPLIT_AXIS_0 && a <= VORN_BACKEND_SPLIT_AXIS_3;
}

// All meta buffers share one base. init_tensor_impl subtracts it from a tensor's address and adds
// the difference to the base of each device buffer.
void * buffer_get_base(vorn_backend_buffer_t buffer) {
    VORN_ASSERT(vorn_backend_buffer_is_meta(buffer));
    return META_BASE;
}

vorn_backend_meta_buffer_context * new_buf_ctx() {
    auto * ctx = new vorn_backend_meta_buffer_context();
    const char * debug = getenv("VORN_META_DEBUG");
    // The variable is read again for each new buffer. Unset or non-numeric text gives 0.
    ctx->debug = debug ? atoi(debug) : 0;
    return ctx;
}

// The buffer context with everything it owns; device buffers not made yet are null.
void free_buf_ctx(vorn_backend_meta_buffer_context * ctx) {
    ctx->split_state_cache.clear();
    for (vorn_backend_buffer_t b : ctx->bufs) {
        if (b != nullptr) {
            vorn_backend_buffer_free(b);
        }
    }
    // Container 0 is left uninitialised by vorn_backend_meta_buffer_type_alloc_buffer; free_all
    // then finds empty lists and does nothing.
    for (auto & c : ctx->containers) {
        c.free_all();
    }
    delete ctx;
}

// Records a chunk of a graph's simple tensors holds (one chunk is about 1.5 MB).
constexpr size_t k_graph_chunk_records = 4096;

// Declared ahead because the interface table below refers to it before its definition, which in
// turn needs init_tensor_impl.
enum vorn_status buffer_init_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor);

// Scatter (write) or gather (read) of a byte range of a meta tensor.
template <bool WRITE>
void transfer(vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data_v, size_t offset, size_t size) {
    VORN_ASSERT(vorn_backend_buffer_is_meta(buffer));
    VORN_ASSERT(vorn_backend_buffer_is_meta(tensor->buffer));
    // The device list comes from the tensor's own buffer, the same one the simple tensor lookup
    // uses, and not from the buffer argument.
    auto * ctx = buf_ctx(tensor->buffer);
    char * data = (char *) data_v;
    const size_t n = ctx->bufs.size();
    const vorn_backend_meta_split_state ss = vorn_backend_meta_get_split_state(tensor, false);
    // The offsets below are computed from whole rows and planes, which needs contiguous data. A
    // mirrored tensor is exempt because its bytes go to each copy unchanged.
    VORN_ASSERT_AS(vorn_is_contiguous(tensor) || ss.axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED,
                   "vorn_is_contiguous(tensor) || split_state.axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED");
    std::vector<vorn_tensor *> st(n);
    for (size_t j = 0; j < n; j++) {
        st[j] = vorn_backend_meta_buffer_simple_tensor(tensor, j);
        VORN_ASSERT_AS(st[j] != nullptr, "simple tensor registered");
    }

    // With one segment that occurs once, each device holds a single unbroken run along the split
    // axis, so one strided copy per device is enough.
    if (ss.n_segments == 1 && ss.nr[0] == 1) {
        if (ss.axis >= VORN_BACKEND_SPLIT_AXIS_0 && ss.axis <= VORN_BACKEND_SPLIT_AXIS_2) {
            const size_t chunk_size_full = tensor->nb[ss.axis + 1];
            // Shares interleave within a chunk, so only whole chunks can be moved. For 8 floats
            // per row split along axis 0 a chunk is 32 bytes: offset 64 and size 96 give k0 = 2
            // and m = 3.
            VORN_ASSERT(offset % chunk_size_full == 0);
            VORN_ASSERT(size % chunk_size_full == 0);
            const size_t k0 = offset / chunk_size_full;
            const size_t m  = (offset + size) / chunk_size_full - k0;
            // Here h is a device's bytes in one chunk and offset_j is where they start in it. If
            // rows of 8 floats are shared as 3 and 5, the second device has offset_j = 12 and h =
            // 20. With k0 = 2 and m = 3 its copy starts at byte 40 of the simple tensor and moves
            // three runs of 20 bytes, stepping 20 bytes there and 32 bytes in data.
            vorn_backend_meta_for_each_share(tensor, ss.axis, n, [&](size_t, vorn_tensor * s, size_t offset_j, size_t h) {
                if (WRITE) {
                    vorn_backend_tensor_set_2d(s, data + offset_j, h*k0, h, m, h, chunk_size_full);
                } else {
                    vorn_backend_tensor_get_2d(s, data + offset_j, h*k0, h, m, h, chunk_size_full);
                }
            });
            return;
        }
        if (ss.axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            // A write must reach each copy to keep them equal, and for that reason a read can be
            // answered by the first one alone.
            if (WRITE) {
                for (size_t j = 0; j < n; j++) {
                    vorn_backend_tensor_set(st[j], data, offset, size);
                }
            } else if (n > 0) {
                vorn_backend_tensor_get(st[0], data, offset, size);
            }
            return;
        }
        // The value of a partial tensor is the sum over the devices, so each is given an equal
        // part: with 4 devices, 8.0 is stored as 2.0 on each. The division works on a copy because
        // the caller's data must not change, and it needs plain floats.
        if (ss.axis == VORN_BACKEND_SPLIT_AXIS_PARTIAL && WRITE) {
            VORN_ASSERT(tensor->type == VORN_TYPE_F32);
            std::vector<float> copy(size / sizeof(float));
            memcpy(copy.data(), data, copy.size() * sizeof(float));
            for (float & v : copy) {
                v /= (float) n;
            }
            for (size_t j = 0; j < n; j++) {
                vorn_backend_tensor_set(st[j], copy.data(), offset, size);
            }
            return;
        }
        // A split along axis 3, a read of a partial tensor, and the axis values none and unknown
        // end here.
        VORN_ABORT("fatal error");
    }

    // From here on a row or plane consists of several segments, or of one that repeats. Segment s
    // occurs nr[s] times in a row, and each occurrence is cut into one piece per device, of ne[s*n
    // + j] elements for device j. A device's pieces lie back to back in its simple tensor.
    VORN_ASSERT_AS(is_dim(ss.axis), "split_state.axis >= 0 && split_state.axis < VORN_MAX_DIMS");
    VORN_ASSERT_AS(ss.nr[0] != 0, "split_state.nr[0] != 0");
    VORN_ASSERT(tensor->ne[3] == 1);
    size_t unit;        // bytes of one row (axis 0) or plane (axis 1) of the whole tensor
    int64_t n_units;
    int unit_dim;
    if (ss.axis == VORN_BACKEND_SPLIT_AXIS_0) {
        VORN_ASSERT(tensor->ne[2] == 1);
        unit = tensor->nb[1];
        n_units = tensor->ne[1];
        unit_dim = 1;
    } else if (ss.axis == VORN_BACKEND_SPLIT_AXIS_1) {
        unit = tensor->nb[2];
        n_units = tensor->ne[2];
        unit_dim = 2;
    } else {
        VORN_ABORT("VORN_ASSERT(%s) failed", "split_state.axis == VORN_BACKEND_SPLIT_AXIS_1");
    }
    if (ss.axis == VORN_BACKEND_SPLIT_AXIS_0) {
        VORN_ASSERT_AS(offset % unit == 0, "offset % row_stride == 0");
        VORN_ASSERT_AS(size % unit == 0, "size % row_stride == 0");
    } else {
        VORN_ASSERT_AS(offset % unit == 0, "offset % plane_stride == 0");
        VORN_ASSERT_AS(size % unit == 0, "size % plane_stride == 0");
    }
    const size_t row_start = offset / unit;
    const size_t row_count = size / unit;
    VORN_ASSERT_AS(row_start + row_count <= (size_t) n_units,
                   ss.axis == VORN_BACKEND_SPLIT_AXIS_0 ? "row_start + row_count <= tensor->ne[1]" : "row_start + row_count <= tensor->ne[2]");
    // Block types store several elements as one unit of nb[0] bytes, so a piece along axis 0 must
    // be whole blocks. With 32 elements in 18 bytes, a piece of 64 elements takes 36 bytes.
    const int64_t blck_size = vorn_blck_size(tensor->type);
    // q[j] is how far into its own row device j has been filled, while offset_data is how far into
    // the whole row the pieces have come.
    std::vector<size_t> q(n, 0);
    size_t offset_data = 0;
    const uint32_t n_seg = std::min<uint32_t>(ss.n_segments, 16);
    // Take two devices, one segment with nr = 2 and pieces of 2 and 1 floats. The row of 6 floats
    // goes 0-1 to device 0, 2 to device 1, 3-4 to device 0 and 5 to device 1. q ends at 16 and 8
    // bytes, offset_data at 24. Each step moves its piece for all requested rows at once.
    for (uint32_t s = 0; s < n_seg; s++) {
        for (uint32_t r = 0; r < ss.nr[s]; r++) {
            for (size_t j = 0; j < n; j++) {
                const int64_t piece = ss.ne[s*n + j];
                size_t bytes;
                if (ss.axis == VORN_BACKEND_SPLIT_AXIS_0) {
                    VORN_ASSERT_AS(piece % blck_size == 0, "split_state.ne[s*n_bufs + j] % blck_size == 0");
                    bytes = (size_t) (piece / blck_size) * tensor->nb[0];
                } else {
                    bytes = (size_t) piece * tensor->nb[1];
                }
                if (bytes > 0) {
                    // The step on the device side is the simple tensor's own stride, which
                    // init_tensor_impl scaled to the share, while data steps by the whole unit.
                    const size_t stride = st[j]->nb[unit_dim];
                    if (WRITE) {
                        vorn_backend_tensor_set_2d(st[j], data + offset_data, q[j] + stride*row_start, bytes, row_count, stride, unit);
                    } else {
                        vorn_backend_tensor_get_2d(st[j], data + offset_data, q[j] + stride*row_start, bytes, row_count, stride, unit);
                    }
                }
                // Both counters advance after the copy, for empty pieces too, so that the next
                // piece starts where this one ended on both sides.
                q[j] += bytes;
                offset_data += bytes;
            }
        }
    }
    // The pieces of all segments must add up to exactly one row or plane; otherwise part of the
    // requested range would have been left out or passed over.
    VORN_ASSERT(offset_data*row_count == size);
}

void buffer_set_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    // The const is dropped only so that one template can serve both directions; the writing
    // instance just reads from data.
    transfer<true>(buffer, tensor, (void *) data, offset, size);
}

void buffer_get_tensor(vorn_backend_buffer_t buffer, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    transfer<false>(buffer, tensor, data, offset, size);
}

void buffer_clear(vorn_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = buf_ctx(buffer);
    for (size_t j = 0; j < ctx->bufs.size(); j++) {
        vorn_backend_buffer_clear(simple_buf(ctx, j), value);
    }
}

// Only the device buffers are reset. The simple tensor records in the containers stay registered.
void buffer_reset(vorn_backend_buffer_t buffer) {
    auto * ctx = buf_ctx(buffer);
    for (size_t j = 0; j < ctx->bufs.size(); j++) {
        vorn_backend_buffer_reset(simple_buf(ctx, j));
    }
}

// The free_buffer entry is also the mark by which vorn_backend_buffer_is_meta recognises a meta
// buffer, so no other kind of buffer may use that function.
const vorn_backend_buffer_i meta_buffer_iface = {
    /* .free_buffer   = */ vorn_backend_meta_buffer_free_buffer,
    /* .get_base      = */ buffer_get_base,
    /* .init_tensor   = */ buffer_init_tensor,
    /* .memset_tensor = */ nullptr,
    /* .set_tensor    = */ buffer_set_tensor,
    /* .get_tensor    = */ buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ nullptr,
    /* .clear         = */ buffer_clear,
    /* .reset         = */ buffer_reset,
};

// Builds one simple tensor per device in the given container, cuts its shape and strides down to
// the device's share, points its view source and sources at simple tensors of the same device, and
// finally registers the set under the tensor. A view source or source in a meta buffer must
// already be registered, as the lookups assert it.
void init_tensor_impl(vorn_backend_meta_buffer_context * ctx, vorn_backend_meta_simple_tensor_container & container,
                      bool keep_placement, vorn_tensor * tensor) {
    VORN_ASSERT(vorn_backend_buffer_is_meta(tensor->buffer));
    const size_t n = ctx->bufs.size();
    const vorn_backend_meta_split_state ss = vorn_backend_meta_get_split_state(tensor, true);
    // An empty tensor may have an unknown axis, since there is nothing to distribute; it is then
    // treated as not split.
    VORN_ASSERT_AS(vorn_nelements(tensor) == 0 || ss.axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN,
                   "vorn_nelements(tensor) == 0 || split_state.axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN");
    VORN_ASSERT_AS(ss.n_segments <= 16, "split_state.n_segments <= 16");
    const bool split = is_dim(ss.axis);
    const int a = split ? (int) ss.axis : -1;

    // A tensor registered from a context keeps the place its simple tensors were given.
    std::vector<vorn_tensor *> previous;
    if (keep_placement) {
        // The old entry has to be read before the assignment at the end replaces it. The new
        // simple tensors are added beside the old records, which stay in the container's memory.
        auto it = container.tensors.find(tensor);
        if (it != container.tensors.end()) {
            previous = it->second;
        }
    }

    std::vector<vorn_tensor *> simple(n);
    for (size_t j = 0; j < n; j++) {
        vorn_backend_buffer_t b = simple_buf(ctx, j);
        if (b != nullptr && vorn_backend_buffer_is_multi_buffer(b)) {
            VORN_ABORT("multi buffers are not supported by the meta backend");
        }
        const int64_t share = split ? vorn_backend_meta_share(ss, n, j) : 0;
        int64_t ne[VORN_MAX_DIMS];
        size_t nb[VORN_MAX_DIMS];
        for (int k = 0; k < VORN_MAX_DIMS; k++) {
            ne[k] = tensor->ne[k];
            nb[k] = tensor->nb[k];
        }
        if (split) {
            ne[a] = share;
            for (int k = 0; k < VORN_MAX_DIMS; k++) {
                // Only strides that span the split axis shrink. Comparing strides instead of
                // dimension numbers keeps this right for permuted tensors. For floats with ne =
                // {8, 4} split along axis 0 and a share of 3, nb[0] stays 4, nb[1] becomes 3*32/8
                // = 12 and nb[2] becomes 3*128/8 = 48. An empty axis gives 0 instead of a division
                // by zero.
                if (tensor->nb[k] > tensor->nb[a]) {
                    nb[k] = tensor->ne[a] == 0 ? 0 : (size_t) share * tensor->nb[k] / (size_t) tensor->ne[a];
                }
            }
        }
        vorn_tensor * s = container.new_tensor(j, tensor->type, ne);
        // The strides are set by hand because those of a view or a permuted tensor can't be worked
        // out from ne alone.
        for (int k = 0; k < VORN_MAX_DIMS; k++) {
            s->nb[k] = nb[k];
        }
        s->op = tensor->op;
        s->flags = tensor->flags;
        memcpy(s->op_params, tensor->op_params, sizeof(s->op_params));
        memcpy(s->name, tensor->name, sizeof(s->name));
        s->buffer = b;
        s->view_src = tensor->view_src;
        s->view_offs = tensor->view_offs;

        vorn_tensor * v = tensor->view_src;
        // A view has to look into the share held by the same device. A view source outside any
        // meta buffer is kept as it is, with the offset unchanged.
        if (v != nullptr && vorn_backend_buffer_is_meta(v->buffer)) {
            s->view_src = vorn_backend_meta_buffer_simple_tensor(v, j);
            VORN_ASSERT_AS(s->view_src != nullptr, "simple view source registered");
            if (split && tensor->view_offs != 0) {
                // The offset is divided by this extent further down.
                VORN_ASSERT_AS(tensor->ne[a] != 0, "tensor->ne[split_dim] != 0");
                const vorn_backend_meta_split_state vss = vorn_backend_meta_get_split_state(v, true);
                const int split_dim_view_src = (int) vss.axis;
                VORN_ASSERT(split_dim_view_src >= 0 && split_dim_view_src < VORN_MAX_DIMS);
                const size_t o = tensor->view_offs;
                // An offset smaller than one step along the source's split axis lies inside data
                // that each device holds whole, so it stays the same. With 32-byte rows split
                // along axis 1, offset 16 is 16 on each device.
                bool unchanged = o <= v->nb[split_dim_view_src];
                for (int k = 0; k < VORN_MAX_DIMS && !unchanged; k++) {
                    const size_t extent = (size_t) tensor->ne[k] * tensor->nb[k];
                    if (o <= extent && extent < tensor->nb[a]) {
                        unchanged = true;
                    }
                }
                if (!unchanged) {
                    // An offset that skips whole rows shrinks with the rows. A view starting at
                    // row 2 of 32-byte rows has offset 64; a device holding 3 of 8 elements per
                    // row has 12-byte rows, and 64*3/8 = 24 is again the start of row 2.
                    s->view_offs = o * (size_t) share / (size_t) tensor->ne[a];
                }
            }
        }
        // A view takes its address from its source, so this case comes first. While the source has
        // no place yet, the view has none either.
        if (s->view_src != nullptr) {
            s->data = s->view_src->data ? (char *) s->view_src->data + s->view_offs : nullptr;
        } else if (b != nullptr && tensor->data != nullptr) {
            // The distance from the meta base is reused in each device buffer: a tensor 256 bytes
            // after META_BASE lies 256 bytes after each device's base, however small the share
            // there.
            s->data = (char *) vorn_backend_buffer_get_base(b) + ((char *) tensor->data - (char *) vorn_backend_buffer_get_base(tensor->buffer));
        } else {
            s->data = nullptr;
        }
        // A tensor from a context has the address META_CTX_TENSORS, which makes the offset
        // computed above meaningless, so the earlier buffer and address replace it. Views are left
        // out since they follow their source.
        if (j < previous.size() && previous[j] != nullptr && previous[j]->data != nullptr && s->view_src == nullptr) {
            s->buffer = previous[j]->buffer;
            s->data   = previous[j]->data;
        }
        s->extra = tensor->extra;
        for (int i = 0; i < VORN_MAX_SRC; i++) {
            vorn_tensor * src = tensor->src[i];
            // The tensor is not registered with these new records until the end, so a lookup would
            // give null or an outdated simple tensor.
            if (src == tensor) {
                s->src[i] = s;
            } else if (src != nullptr && vorn_backend_buffer_is_meta(src->buffer)) {
                s->src[i] = vorn_backend_meta_buffer_simple_tensor(src, j);
                // A simple node without its source would be computed on a null pointer.
                VORN_ASSERT_AS(s->src[i] != nullptr, "simple source registered");
            } else {
                // A source outside the meta buffers is shared by the simple tensors of all
                // devices.
                s->src[i] = src;
            }
        }
        simple[j] = s;
    }

    for (int i = 0; i < VORN_MAX_SRC; i++) {
        const vorn_tensor * src = tensor->src[i];
        if (src == nullptr || src == tensor || !vorn_backend_buffer_is_meta(src->buffer)) {
            continue;
        }
        const vorn_backend_meta_split_state sss = vorn_backend_meta_get_split_state(src, true);
        if (!is_dim(sss.axis)) {
            continue;
        }
        for (size_t j = 0; j < n; j++) {
            // A device with an empty share of any split source has nothing to work on, so its
            // simple node loses the compute flag. Sources that are not split along a dimension
            // don't affect this.
            if (vorn_backend_meta_share(sss, n, j) == 0) {
                simple[j]->flags &= ~VORN_TENSOR_FLAG_COMPUTE;
            }
        }
    }
    container.tensors[tensor] = simple;
}

// Refuses a tensor that can't be placed before any record is made, so a failure leaves the
// containers untouched.
enum vorn_status buffer_init_tensor(vorn_backend_buffer_t buffer, vorn_tensor * tensor) {
    auto * ctx = buf_ctx(buffer);
    if (!vorn_backend_meta_can_place(tensor)) {
        return VORN_STATUS_FAILED;
    }
    // The graph container picked through next becomes the current one before anything is
    // registered, because vorn_backend_meta_buffer_simple_tensor searches only that one besides
    // container 0.
    ctx->current = ctx->next;
    // A tensor that came from a context stays in container 0 and keeps its placement; others go to
    // one of the two graph containers.
    if (ctx->containers[0].tensors.count(tensor) > 0) {
        init_tensor_impl(ctx, ctx->containers[0], true, tensor);
    } else {
        init_tensor_impl(ctx, ctx->containers[1 + ctx->current], false, tensor);
    }
    return VORN_STATUS_SUCCESS;
}

} // namespace

// No record memory is taken here; new_tensor makes the chunks when they are needed.
void vorn_backend_meta_simple_tensor_container::init(size_t n_devices, size_t bytes) {
    ctxs.assign(n_devices, {});
    in_use.assign(n_devices, 0);
    // A chunk must hold at least one record, or new_tensor would add chunks forever without
    // finding room.
    chunk_bytes = std::max(bytes, vorn_tensor_overhead());
}

vorn_tensor * vorn_backend_meta_simple_tensor_container::new_tensor(size_t j, enum vorn_type type,
                                                                     const int64_t * ne) {
    VORN_ASSERT(j < ctxs.size());
    std::vector<vorn_context *> & chunks = ctxs[j];
    // k is a reference into in_use, so moving past a full chunk is remembered and later calls
    // start at the first chunk that may have room. Past the last chunk a new one is added, and
    // existing chunks never move, which keeps earlier records valid.
    for (size_t & k = in_use[j];; ++k) {
        if (k == chunks.size()) {
            vorn_init_params params = { chunk_bytes, nullptr, true };
            chunks.push_back(vorn_init(params));
            VORN_ASSERT_AS(chunks.back() != nullptr, "memory for simple tensor records");
        }
        vorn_context * c = chunks[k];
        if (vorn_used_mem(c) + vorn_tensor_overhead() <= vorn_get_mem_size(c)) {
            vorn_tensor * s = vorn_new_tensor(c, type, 4, ne);
            VORN_ASSERT_AS(s != nullptr, "simple tensor context has room");
            return s;
        }
    }
}

// Keeps the chunks for reuse and starts filling them from the first again. The map has to be
// emptied as well, since its pointers lead to records that are about to be overwritten.
void vorn_backend_meta_simple_tensor_container::reset_all() {
    for (auto & chunks : ctxs) {
        for (vorn_context * c : chunks) {
            vorn_reset(c);
        }
    }
    std::fill(in_use.begin(), in_use.end(), 0);
    tensors.clear();
}

// Afterwards there are no device entries left, so init must run before new_tensor can be used
// again. A second call does nothing.
void vorn_backend_meta_simple_tensor_container::free_all() {
    for (auto & chunks : ctxs) {
        for (vorn_context * c : chunks) {
            vorn_free(c);
        }
    }
    ctxs.clear();
    in_use.clear();
    tensors.clear();
}

size_t vorn_backend_meta_buffer_n_bufs(vorn_backend_buffer_t meta_buf) {
    return buf_ctx(meta_buf)->bufs.size();
}

// Null is accepted and is not a meta buffer, so tensors without a buffer can be tested directly.
bool vorn_backend_buffer_is_meta(vorn_backend_buffer_t buffer) {
    return buffer != nullptr && buffer->iface.free_buffer == vorn_backend_meta_buffer_free_buffer;
}

void vorn_backend_meta_buffer_free_buffer(vorn_backend_buffer_t buffer) {
    free_buf_ctx(buf_ctx(buffer));
}

vorn_backend_buffer_t vorn_backend_meta_buffer_type_alloc_buffer(vorn_backend_buffer_type_t buft, size_t size) {
    VORN_ASSERT_AS(vorn_backend_buft_is_meta(buft), "vorn_backend_buft_is_meta(meta_buft)");
    const auto * bctx = (const vorn_backend_meta_buffer_type_context *) buft->context;
    const size_t n = bctx->simple_bufts.size();
    auto * ctx = new_buf_ctx();
    ctx->containers[1].init(n, k_graph_chunk_records * vorn_tensor_overhead());
    ctx->containers[2].init(n, k_graph_chunk_records * vorn_tensor_overhead());
    size_t max_size = 0;
    for (size_t j = 0; j < n; j++) {
        // Each device buffer gets the full size, because a tensor has the same offset on all
        // devices.
        vorn_backend_buffer_t b = vorn_backend_buft_alloc_buffer(bctx->simple_bufts[j], size);
        if (b == nullptr) {
            VORN_LOG_ERROR("%s: no %zu-byte buffer on device %zu of %s\n", __func__, size, j, bctx->name.c_str());
            // Only buffers that were made have been added to bufs, so this releases exactly those.
            free_buf_ctx(ctx);
            return nullptr;
        }
        ctx->bufs.push_back(b);
        max_size = std::max(max_size, vorn_backend_buffer_get_size(b));
    }
    return vorn_backend_buffer_init(buft, meta_buffer_iface, ctx, max_size);
}

// Works in two passes: first each tensor gets simple tensors without an address, then each device
// allocates its own set in one go. The meta buffer must exist before the first pass, as
// init_tensor_impl finds the context through it.
vorn_backend_buffer_t vorn_backend_meta_alloc_ctx_tensors_from_buft(vorn_context * ctx, vorn_backend_buffer_type_t buft) {
    VORN_ASSERT_AS(vorn_backend_buft_is_meta(buft), "vorn_backend_buft_is_meta(meta_buft)");
    const auto * bctx = (const vorn_backend_meta_buffer_type_context *) buft->context;
    const size_t n = bctx->simple_bufts.size();
    auto * mctx = new_buf_ctx();
    // The context's own size holds one record for each of its tensors, so
    // every device's records of them fit in one chunk.
    const size_t mem_size = vorn_get_mem_size(ctx);
    mctx->containers[0].init(n, mem_size);
    mctx->containers[1].init(n, k_graph_chunk_records * vorn_tensor_overhead());
    mctx->containers[2].init(n, k_graph_chunk_records * vorn_tensor_overhead());
    mctx->bufs.assign(n, nullptr);
    vorn_backend_buffer_t meta_buf = vorn_backend_buffer_init(buft, meta_buffer_iface, mctx, 0);

    for (vorn_tensor * t = vorn_get_first_tensor(ctx); t != nullptr; t = vorn_get_next_tensor(ctx, t)) {
        // init_tensor_impl requires the meta buffer to be set already. The device buffers are
        // still null, so the simple tensors get no address until the second pass.
        t->buffer = meta_buf;
        init_tensor_impl(mctx, mctx->containers[0], false, t);
        t->data = META_CTX_TENSORS;
    }

    for (size_t i = 0; i < n; i++) {
        const std::vector<vorn_context *> & chunks = mctx->containers[0].ctxs[i];
        // The device allocation below takes a single context, so records in a second chunk would
        // be left without a place.
        VORN_ASSERT_AS(chunks.size() <= 1, "one chunk holds the context's records");
        vorn_context * sctx = chunks.empty() ? nullptr : chunks[0];
        bool has_elements = false;
        for (vorn_tensor * t = sctx ? vorn_get_first_tensor(sctx) : nullptr; t != nullptr; t = vorn_get_next_tensor(sctx, t)) {
            has_elements = has_elements || vorn_nelements(t) > 0;
        }
        vorn_backend_buffer_t b;
        if (has_elements) {
            b = vorn_backend_alloc_ctx_tensors_from_buft(sctx, bctx->simple_bufts[i]);
        } else {
            // A device whose shares are all empty still gets a buffer, of size 0, so that its
            // entry in bufs is not null. Its simple tensors are then attached to it by hand.
            b = vorn_backend_buft_alloc_buffer(bctx->simple_bufts[i], 0);
            for (vorn_tensor * t = sctx ? vorn_get_first_tensor(sctx) : nullptr; t != nullptr && b != nullptr;
                 t = vorn_get_next_tensor(sctx, t)) {
                t->buffer = b;
            }
        }
        if (b == nullptr) {
            // The context's tensors go back to having no buffer, as after any failed allocation.
            VORN_LOG_ERROR("%s: no buffer for the tensors' shares on device %zu of %s\n", __func__, i,
                           bctx->name.c_str());
            for (vorn_tensor * t = vorn_get_first_tensor(ctx); t != nullptr; t = vorn_get_next_tensor(ctx, t)) {
                t->buffer = nullptr;
                t->data = nullptr;
            }
            // This also releases the device buffers made in earlier rounds; the entries still null
            // are skipped.
            vorn_backend_buffer_free(meta_buf);
            return nullptr;
        }
        mctx->bufs[i] = b;
        meta_buf->size = std::max(meta_buf->size, vorn_backend_buffer_get_size(b));
    }
    return meta_buf;
}

// Container 0 is searched before the current graph container. The result is null if the tensor is
// in neither, even if the other graph container knows it.
vorn_tensor * vorn_backend_meta_buffer_simple_tensor(const vorn_tensor * tensor, size_t j) {
    VORN_ASSERT(vorn_backend_buffer_is_meta(tensor->buffer));
    auto * ctx = (vorn_backend_meta_buffer_context *) tensor->buffer->context;
    VORN_ASSERT_AS(j < ctx->bufs.size(), "index < buf_ctx->bufs.size()");
    auto it = ctx->containers[0].tensors.find(tensor);
    if (it != ctx->containers[0].tensors.end()) {
        return it->second[j];
    }
    auto & cur = ctx->containers[1 + ctx->current].tensors;
    it = cur.find(tensor);
    return it != cur.end() ? it->second[j] : nullptr;
}
