// The encoding object of one part of a graph computation: the compute
// encoder wrapper, the memory-range hazard tracker that decides where a
// barrier is needed, and the node dispatcher.

#include "op-table.h"

#include <string.h>

// ---------------------------------------------------------------- encoder wrapper

vorn_metal_encoder_t vorn_metal_encoder_init(mtl::command_buffer * cmd_buf, bool concurrent) {
    // The wrapper keeps its own reference, taken by retain and given back in
    // vorn_metal_encoder_free. In concurrent mode the GPU may run dispatches side by side, and
    // only barriers keep dependent ones in order.
    auto * enc = new vorn_metal_encoder();
    enc->obj = cmd_buf->new_compute_encoder(concurrent ? mtl::DISPATCH_CONCURRENT : mtl::DISPATCH_SERIAL);
    enc->obj->retain();
    enc->failed = false;
    return enc;
}

// Drops the reference without ending the encoding, which Metal requires before an encoder is
// released; vorn_metal_op_free therefore ends it first.
void vorn_metal_encoder_free(vorn_metal_encoder_t enc) {
    if (!enc) return;
    mtl::release(enc->obj);
    delete enc;
}

void vorn_metal_encoder_debug_group_push(vorn_metal_encoder_t enc, const char * text) { enc->obj->push_debug_group(text); }
void vorn_metal_encoder_debug_group_pop(vorn_metal_encoder_t enc) { enc->obj->pop_debug_group(); }

namespace {
// What tests read of the pipelines bound: the last one, and every one while
// a test holds a list open.
std::atomic<const char *> g_last_pipeline{nullptr};
// Lets normal runs skip the lock; g_list itself is used only under g_list_lock.
std::atomic<bool> g_listing{false};
std::mutex g_list_lock;
std::vector<std::string> * g_list = nullptr;
} // namespace

// A missing pipeline is not reported to the caller. It sets the failed flag, which turns later
// dispatches into no-ops and is read through vorn_metal_op_failed, so code that encodes a kernel
// can carry on without testing each call.
void vorn_metal_encoder_set_pipeline(vorn_metal_encoder_t enc, vorn_metal_pipeline_with_params pipeline) {
    if (!pipeline.pipeline || !pipeline.pipeline->obj) {
        VORN_LOG_ERROR("%s: error: no pipeline: the node's dispatch is skipped and the computation fails\n", __func__);
        enc->failed = true;
        enc->obj->set_compute_pipeline_state(nullptr);
        return;
    }
    enc->obj->set_compute_pipeline_state(pipeline.pipeline->obj);
    const std::string & name = pipeline.pipeline->obj->func()->name();
    // Stores a pointer, not a copy, so it is good only as long as the name it points into.
    g_last_pipeline.store(name.c_str(), std::memory_order_relaxed);
    if (g_listing.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_list_lock);
        // Tested again under the lock, because the list may have been closed since the flag was
        // read.
        if (g_list) g_list->push_back(name);
    }
}

const char * vorn_metal_test_last_pipeline(void) { return g_last_pipeline.load(std::memory_order_relaxed); }

// A vector starts the recording and null stops it. Names are added under the same lock, so once
// the call with null has returned, nothing writes to the old vector and its owner may destroy it.
void vorn_metal_test_record_pipelines(std::vector<std::string> * names) {
    std::lock_guard<std::mutex> lock(g_list_lock);
    g_list = names;
    g_listing.store(names != nullptr, std::memory_order_relaxed);
}

void vorn_metal_encoder_set_bytes(vorn_metal_encoder_t enc, const void * data, size_t size, int index) {
    enc->obj->set_bytes(data, size, index);
}

void vorn_metal_encoder_set_buffer(vorn_metal_encoder_t enc, vorn_metal_buffer_id buffer, int index) {
    if (!buffer.metal) enc->failed = true;  // the lookup logged the tensor
    enc->obj->set_buffer(buffer.metal, buffer.offs, index);
}

void vorn_metal_encoder_set_threadgroup_memory_size(vorn_metal_encoder_t enc, size_t size, int index) {
    // Metal takes threadgroup memory lengths in multiples of 16, so the size is rounded up: 20
    // gives 35 / 16 * 16 = 32, while 16 stays 16.
    enc->obj->set_threadgroup_memory_length((size + 15) / 16 * 16, index);
}

// The first three numbers count threadgroups and the last three give the threads in each: tg0 = 4
// with tptg0 = 32 covers 128 threads along the first axis. The casts are unsigned, so no value may
// be negative.
void vorn_metal_encoder_dispatch_threadgroups(vorn_metal_encoder_t enc, int tg0, int tg1, int tg2, int tptg0, int tptg1,
                                              int tptg2) {
    // A failed encoder encodes nothing more: a dispatch without its
    // pipeline or buffers would fault on the GPU.
    if (enc->failed) return;
    enc->obj->dispatch_threadgroups({static_cast<uint32_t>(tg0), static_cast<uint32_t>(tg1), static_cast<uint32_t>(tg2)},
                                    {static_cast<uint32_t>(tptg0), static_cast<uint32_t>(tptg1), static_cast<uint32_t>(tptg2)});
    enc->n_dispatches++;
}

// Does not touch the range tracker. The caller resets that, or later nodes get barriers they do
// not need.
void vorn_metal_encoder_memory_barrier(vorn_metal_encoder_t enc) {
    enc->obj->memory_barrier_with_scope_buffers();
    enc->n_barriers++;
}

void vorn_metal_encoder_end_encoding(vorn_metal_encoder_t enc) { enc->obj->end_encoding(); }

namespace {
std::atomic<int64_t> g_drop_barrier{-1};
std::atomic<int64_t> g_barrier_count{0};
} // namespace

// Leaves out one barrier, counted from 0 starting now: with n = 2 the first two are issued, the
// third is skipped and the rest are issued again. A negative n, the initial state, drops none.
void vorn_metal_test_drop_barrier(int64_t n) {
    g_barrier_count.store(0);
    g_drop_barrier.store(n);
}

// ---------------------------------------------------------------- hazard tracker

vorn_mem_ranges_t vorn_mem_ranges_init(int debug) {
    auto * mr = new vorn_mem_ranges();
    mr->ranges.reserve(256);
    mr->debug = debug;
    return mr;
}

void vorn_mem_ranges_free(vorn_mem_ranges_t mr) { delete mr; }
void vorn_mem_ranges_reset(vorn_mem_ranges_t mr) { mr->ranges.clear(); }

// A view stands for the whole allocation of its source, so views of two separate halves of one
// tensor count as the same range. That can cost a barrier too many, but an overlap between views
// of one tensor is not missed.
vorn_mem_range vorn_mem_range_of(const vorn_tensor * tensor, int32_t pt) {
    const vorn_tensor * t = tensor->view_src ? tensor->view_src : tensor;
    VORN_ASSERT(!t->view_src && "!tensor->view_src");
    vorn_mem_range r;
    if (t->buffer) {
        r.pb = t->buffer;
        r.p0 = reinterpret_cast<uint64_t>(t->data);
        r.p1 = r.p0 + vorn_backend_buft_get_alloc_size(vorn_backend_buffer_get_type(t->buffer), t);
    } else {
        // Without a buffer there is no address to compare, so the tensor itself becomes the key
        // with a fixed range: it conflicts with its own earlier uses and with no other tensor.
        r.pb = t;
        r.p0 = 0;
        r.p1 = 1024;
    }
    r.pt = pt;
    return r;
}

namespace {

const char * kind_name(int32_t pt) { return pt == 0 ? "src" : "dst"; }

void add_range(vorn_mem_ranges_t mr, const vorn_tensor * t, int32_t pt) {
    const vorn_mem_range r = vorn_mem_range_of(t, pt);
    if (mr->debug >= 3) {
        VORN_LOG_DEBUG("%s: add %s range buf=%lld, [%lld, %lld)\n", pt == 0 ? "vorn_mem_ranges_add_src" : "vorn_mem_ranges_add_dst",
                       kind_name(pt), (long long) reinterpret_cast<intptr_t>(r.pb), (long long) r.p0, (long long) r.p1);
    }
    mr->ranges.push_back(r);
}

// A source conflicts with recorded destinations; a destination with anything.
bool check_range(vorn_mem_ranges_t mr, const vorn_tensor * t, int32_t pt) {
    // With a destination [4096, 8192) recorded, a source [6144, 7168) in the same buffer returns
    // false, since 6144 < 8192 and 7168 >= 4096. Had the recorded range been a source, it would be
    // passed over, as two reads may run together.
    const vorn_mem_range a = vorn_mem_range_of(t, pt);
    for (const vorn_mem_range & b : mr->ranges) {
        if (b.pb != a.pb) continue;
        if (pt == 0 && b.pt == 0) continue;
        if (a.p0 < b.p1 && a.p1 >= b.p0) {
            if (mr->debug >= 3) {
                VORN_LOG_DEBUG("%s: the %s range buf=%lld, [%lld, %lld) overlaps with a previous %s range buf=%lld, [%lld, %lld)\n",
                               "vorn_mem_ranges_check", kind_name(a.pt), (long long) reinterpret_cast<intptr_t>(a.pb),
                               (long long) a.p0, (long long) a.p1, kind_name(b.pt),
                               (long long) reinterpret_cast<intptr_t>(b.pb), (long long) b.p0, (long long) b.p1);
            }
            return false;
        }
    }
    return true;
}

} // namespace

void vorn_mem_ranges_add_src(vorn_mem_ranges_t mr, const vorn_tensor * tensor) {
    for (int i = 0; i < VORN_MAX_SRC; ++i) {
        if (tensor->src[i]) add_range(mr, tensor->src[i], 0);
    }
}

void vorn_mem_ranges_add_dst(vorn_mem_ranges_t mr, const vorn_tensor * tensor) { add_range(mr, tensor, 1); }

// Call it after the node's check, not before: with its destination already recorded, a node would
// conflict with itself.
bool vorn_mem_ranges_add(vorn_mem_ranges_t mr, const vorn_tensor * tensor) {
    VORN_ASSERT(tensor);
    vorn_mem_ranges_add_src(mr, tensor);
    vorn_mem_ranges_add_dst(mr, tensor);
    return true;
}

bool vorn_mem_ranges_check_src(vorn_mem_ranges_t mr, const vorn_tensor * tensor) {
    for (int i = 0; i < VORN_MAX_SRC; ++i) {
        if (tensor->src[i] && !check_range(mr, tensor->src[i], 0)) return false;
    }
    return true;
}

bool vorn_mem_ranges_check_dst(vorn_mem_ranges_t mr, const vorn_tensor * tensor) { return check_range(mr, tensor, 1); }

bool vorn_mem_ranges_check(vorn_mem_ranges_t mr, const vorn_tensor * tensor) {
    return vorn_mem_ranges_check_src(mr, tensor) && vorn_mem_ranges_check_dst(mr, tensor);
}

// ---------------------------------------------------------------- encoding object

vorn_metal_op_t vorn_metal_op_init(vorn_metal_device_t dev, vorn_metal_library_t lib, mtl::command_buffer * cmd_buf,
                                   vorn_cgraph * gf, int idx_start, int idx_end, bool use_fusion, bool use_concurrency,
                                   bool use_capture, int debug_graph, int debug_fusion) {
    // The encoder is opened on the command buffer here and stays open until vorn_metal_op_free.
    // Metal allows one open encoder per command buffer, so objects sharing one have to follow each
    // other.
    auto * op = new vorn_metal_op();
    op->dev = dev;
    op->lib = lib;
    op->enc = vorn_metal_encoder_init(cmd_buf, use_concurrency);
    op->mem_ranges = vorn_mem_ranges_init(debug_graph);
    op->use_fusion = use_fusion;
    op->use_concurrency = use_concurrency;
    op->use_capture = use_capture;
    op->debug_graph = debug_graph;
    op->debug_fusion = debug_fusion;
    op->gf = gf;
    op->idx_start = idx_start;
    op->idx_end = idx_end;
    op->nodes.reserve(gf->n_nodes);
    // Later positions index this filtered list, not the graph. If nodes 10, 11 and 12 are given
    // and 11 is a layout op, the list is {10, 12} and position 1 means graph node 12; 10 and 12
    // are then neighbours that may be fused.
    for (int i = idx_start; i < idx_end; ++i) {
        const vorn_tensor * node = gf->nodes[i];
        if (vorn_is_empty(node) || vorn_metal_op_is_layout(node->op)) continue;
        op->nodes.push_back(i);
    }
    return op;
}

// Also finishes the encoding, so it has to run before the command buffer is committed, and
// vorn_metal_op_failed has to be read before it.
void vorn_metal_op_free(vorn_metal_op_t op) {
    if (!op) return;
    vorn_metal_encoder_end_encoding(op->enc);
    vorn_metal_encoder_free(op->enc);
    vorn_mem_ranges_free(op->mem_ranges);
    delete op;
}

int vorn_metal_op_n_nodes(vorn_metal_op_t op) { return static_cast<int>(op->nodes.size()); }
bool vorn_metal_op_failed(vorn_metal_op_t op) { return op->enc->failed; }

// Tests whether the n nodes from pos match ops and form a chain in which each takes the previous
// result; it encodes nothing. The link may be src[0] or src[1], so where operand order matters the
// caller must look which one it is.
bool vorn_metal_op::can_fuse(int pos, const enum vorn_op * ops, int n) const {
    if (pos < 0 || static_cast<size_t>(pos) + n > nodes.size()) return false;
    for (int i = 0; i < n; ++i) {
        const vorn_tensor * t = node(pos + i);
        if (t->op != ops[i] || !(t->flags & VORN_TENSOR_FLAG_COMPUTE)) return false;
        // Results before the last one are not written by the fused kernel, so each must have
        // exactly one use, be no graph output and be no view into another tensor's memory. The
        // last result is written as usual and needs none of this.
        if (i < n - 1) {
            if (!vorn_hash_contains(&gf->visited_hash_set, const_cast<vorn_tensor *>(t))) return false;
            if (vorn_graph_use_count(gf, t) != 1) return false;
            if ((t->flags & VORN_TENSOR_FLAG_OUTPUT) || t->view_src) return false;
        }
        if (i > 0) {
            const vorn_tensor * prev = node(pos + i - 1);
            if (t->src[0] != prev && t->src[1] != prev) return false;
            // Equal shapes rule out that the running result is broadcast along the chain.
            if (!vorn_are_same_shape(t, prev)) return false;
            // The fused kernel never writes the chain's intermediates, so no
            // node may read one through its other operand.
            const vorn_tensor * other = t->src[0] == prev ? t->src[1] : t->src[0];
            // In the chain x, y = x * a, z = y + x, the other operand of z is x, so the match is
            // refused. A missing second operand is null and matches nothing.
            for (int j = 0; j < i; ++j) {
                if (other == node(pos + j)) return false;
            }
        }
    }
    return true;
}

// Encodes the node at position idx and returns how many positions were consumed: 1 for a skipped
// node, else the count its encoder reports. The caller must advance by that number, or fused nodes
// would be encoded twice.
int vorn_metal_op_encode(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const char * fn = "vorn_metal_op_encode_impl";
    if (op->use_capture) vorn_metal_encoder_debug_group_push(op->enc, vorn_op_desc(node));

    // Every return passes through here, so the debug group pushed above is popped exactly once.
    auto done = [&](int n) {
        if (op->use_capture) vorn_metal_encoder_debug_group_pop(op->enc);
        return n;
    };

    if (vorn_is_empty(node)) return done(1);
    if (vorn_metal_op_is_layout(node->op)) {
        if (op->debug_graph >= 1) VORN_LOG_DEBUG("%s: node[%5d] - %-12s %s\n", fn, idx, vorn_op_name(node->op), "(noop)");
        return done(1);
    }
    if (!vorn_metal_device_supports_op(op->dev, node)) {
        VORN_LOG_ERROR("%s: error: unsupported op '%s'\n", fn, vorn_op_desc(node));
        VORN_ABORT("unsupported op");
    }
    // Leaves before the hazard check, so a node not marked for computing causes no barrier and
    // records no range.
    if (!(node->flags & VORN_TENSOR_FLAG_COMPUTE)) return done(1);

    const bool concurrent = vorn_mem_ranges_check(op->mem_ranges, node);
    if (!concurrent) {
        const int64_t drop = g_drop_barrier.load(std::memory_order_relaxed);
        if (drop < 0 || g_barrier_count.fetch_add(1) != drop) vorn_metal_encoder_memory_barrier(op->enc);
        // A barrier orders all earlier dispatches before the later ones, so the old ranges can no
        // longer conflict. They are cleared for a dropped test barrier too; otherwise the next
        // conflicting node would ask for it again.
        vorn_mem_ranges_reset(op->mem_ranges);
    }

    if (op->debug_graph > 0) {
        VORN_LOG_DEBUG("%s: node[%5d] - %-12s %-12s %s\n", fn, idx, vorn_op_name(node->op), node->name,
                       concurrent ? "(concurrent)" : "");
        // Level 1 prints one line per node; higher levels add the shapes and strides of the node
        // and its first four sources.
        if (op->debug_graph > 1) {
            for (int i = 0; i < 4; ++i) {
                const vorn_tensor * s = node->src[i];
                if (!s) continue;
                VORN_LOG_DEBUG("%s: src%d - %4s [%5lld, %5lld, %5lld, %5lld] [%5lld, %5lld, %5lld, %5lld], %d, %s\n", fn, i,
                               vorn_type_name(s->type), (long long) s->ne[0], (long long) s->ne[1], (long long) s->ne[2],
                               (long long) s->ne[3], (long long) s->nb[0], (long long) s->nb[1], (long long) s->nb[2],
                               (long long) s->nb[3], vorn_is_contiguous(s) ? 1 : 0, s->name);
            }
            VORN_LOG_DEBUG("%s: node  - %4s [%5lld, %5lld, %5lld, %5lld] [%5lld, %5lld, %5lld, %5lld], 1, %s\n", fn,
                           vorn_type_name(node->type), (long long) node->ne[0], (long long) node->ne[1], (long long) node->ne[2],
                           (long long) node->ne[3], (long long) node->nb[0], (long long) node->nb[1], (long long) node->nb[2],
                           (long long) node->nb[3], node->name);
        }
    }

    // Supported above, so the record has an encoder.
    const int n = vorn_metal_op_of(node->op)->encode(op, idx);

    if (op->debug_graph > 0 && n > 1) VORN_LOG_DEBUG("%s:               fuse %d ops\n", fn, n);

    // Tested before the ranges are recorded, so a bad count never reads
    // past the node list.
    if (static_cast<size_t>(idx) + n > op->nodes.size()) {
        VORN_ABORT("fusion error: nodes spanning multiple encoders have been fused. this indicates a bug in the fusion logic %s",
                   "(the encoder's consumed count)");
    }
    // Records the whole fused run, not just its first node: idx = 4 and n = 3 add positions 4, 5
    // and 6, so the next node is checked against the write of the last one.
    for (int i = 0; i < n; ++i) vorn_mem_ranges_add(op->mem_ranges, op->node(idx + i));

    return done(n);
}
