// The meta backend: runs a graph on every simple device at once over the
// devices' simple tensors, cut into sub-graphs wherever a node leaves partial
// sums, and adds those sums across the devices (all-reduce) between them.

#include "meta-impl.h"
#include "op-params.h"

#include <memory>

namespace {

// Each meta backend carries the address of this value, but vorn_backend_is_meta recognises a
// backend by its get_name pointer and not by these bytes.
vorn_guid meta_guid = {0xf1, 0x0e, 0x34, 0xcf, 0x9c, 0x6f, 0x43, 0xcb, 0x96, 0x92, 0xbe, 0x8e, 0xbb, 0x71, 0x3f, 0xda};

struct cgraph_config {
    vorn_cgraph * cgraph = nullptr;
    int offset = 0;   // the sub-graph's first node in the planned graph
};

// One simple device's side of the plan: nodes[i] stands in for node i of the planned graph, and
// cgraphs cuts that list into consecutive runs. Both vectors are sized for the longest graph met
// so far, so after a plan only the first n_subgraphs entries of cgraphs are current.
struct backend_config {
    vorn_backend_t backend = nullptr;
    std::vector<cgraph_config> cgraphs;
    std::vector<vorn_tensor *> nodes;
    std::vector<vorn_backend_buffer_t> bufs;   // step buffers, one per reduction stage
};

// Owns the simple backends, their step buffers and ctx, which in turn holds the sub-graphs, step
// graphs and step tensors. max_nodes, max_tmp_size and max_subgraphs only ever grow, so a smaller
// graph planned later reuses the larger storage.
struct meta_context {
    std::string name;
    std::vector<backend_config> configs;
    vorn_context * ctx = nullptr;
    std::vector<vorn_cgraph *> step_graphs;
    std::vector<vorn_tensor *> step_tensors;
    size_t n_steps = 0;
    int max_nodes = 0;
    size_t max_tmp_size = 0;
    size_t max_subgraphs = 0;
    size_t n_subgraphs = 0;
    // The uid of the graph the current plan was made for; it counts only while planned is true.
    uint64_t last_uid = 0;
    bool planned = false;
    void * comm_ctx = nullptr;
    vorn_backend_comm_allreduce_tensor_t comm_allreduce = nullptr;
    // Cursors into step_graphs and step_tensors. They return to zero at the start of a run and
    // only advance during it, so no entry is handed out twice within one run.
    size_t next_graph = 0;
    size_t next_tensor = 0;

    // Also runs when device start-up fails half way, with only some configs filled in. The
    // communication context was built over the simple backends, so it has to go before they do; it
    // is set only once all configs exist, which makes configs[0] valid here.
    ~meta_context() {
        if (comm_ctx != nullptr) {
            vorn_backend_reg_t reg = vorn_backend_dev_backend_reg(vorn_backend_get_device(configs[0].backend));
            auto comm_free = (vorn_backend_comm_free_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_comm_free");
            VORN_ASSERT(comm_free != nullptr);
            comm_free(comm_ctx);
        }
        for (auto & c : configs) {
            vorn_backend_free(c.backend);
        }
        for (auto & c : configs) {
            for (vorn_backend_buffer_t b : c.bufs) {
                vorn_backend_buffer_free(b);
            }
        }
        vorn_free(ctx);
    }

    // The entry may still hold the operands, view source and buffer of an earlier run, so it is
    // wiped before the caller fills in what it needs.
    vorn_tensor * next_step_tensor() {
        VORN_ASSERT_AS(next_tensor < step_tensors.size(), "step tensor pool large enough");
        vorn_tensor * t = step_tensors[next_tensor++];
        memset(t, 0, sizeof(*t));
        return t;
    }

    // The node is stored directly instead of being expanded from its sources. Those sources are
    // results that already exist, and pulling them in would compute them again.
    vorn_cgraph * next_step_graph(vorn_tensor * node) {
        VORN_ASSERT_AS(next_graph < step_graphs.size(), "step graph pool large enough");
        vorn_cgraph * g = step_graphs[next_graph++];
        vorn_graph_clear(g);
        g->nodes[g->n_nodes++] = node;
        return g;
    }
};

meta_context * ctx_of(vorn_backend_t backend) {
    VORN_ASSERT(vorn_backend_is_meta(backend));
    return (meta_context *) backend->context;
}

bool is_meta_buf(const vorn_tensor * t) {
    return t != nullptr && vorn_backend_buffer_is_meta(t->buffer);
}

// Such a view has no per-device tensors: plan gives the same node to all devices. Its split state
// must not be asked for, so callers test this, or is_meta_buf, before axis_now.
bool is_host_leaf_view(const vorn_tensor * node) {
    const vorn_tensor * v = node->view_src;
    return v != nullptr && v->op == VORN_OP_NONE && v->buffer != nullptr && vorn_backend_buffer_is_host(v->buffer);
}

vorn_backend_split_axis axis_now(const vorn_tensor * t) {
    return vorn_backend_meta_get_split_state(t, false).axis;
}

// ---------------------------------------------------------------- transfers

template <bool WRITE>
void transfer_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data_v, size_t offset, size_t size) {
    meta_context * ctx = ctx_of(backend);
    char * data = (char *) data_v;
    VORN_ASSERT(offset == 0);
    VORN_ASSERT(vorn_is_contiguous(tensor));
    VORN_ASSERT(vorn_backend_buffer_is_meta(tensor->buffer));
    const vorn_backend_meta_split_state ss = vorn_backend_meta_get_split_state(tensor, false);
    // One segment without repetition means that a device's share of each chunk is a single run of
    // bytes, which is what the strided copies below can express.
    VORN_ASSERT_AS(ss.n_segments == 1, "split_state.n_segments == 1");
    VORN_ASSERT_AS(ss.nr[0] == 1, "split_state.nr[0] == 1");
    const size_t n = ctx->configs.size();
    if (ss.axis >= VORN_BACKEND_SPLIT_AXIS_0 && ss.axis <= VORN_BACKEND_SPLIT_AXIS_2) {
        // A chunk is one full step of the dimension above the split one. For 8 x 4 floats split
        // evenly on axis 0 over two devices, a chunk is 32 bytes and 128 bytes make m = 4 chunks;
        // each device moves h = 16 bytes per chunk, device 1 starting 16 bytes into the caller's
        // data. The shares lie packed on the device (stride h) and 32 bytes apart in the caller's
        // memory.
        const size_t chunk_size_full = tensor->nb[ss.axis + 1];
        VORN_ASSERT(size % chunk_size_full == 0);
        const size_t m = size / chunk_size_full;
        vorn_backend_meta_for_each_share(tensor, ss.axis, n, [&](size_t j, vorn_tensor * s, size_t offset_j, size_t h) {
            // An ordinary if, so both branches are compiled for either value of WRITE; that is why
            // the data pointer is not const here.
            if (WRITE) {
                vorn_backend_tensor_set_2d_async(ctx->configs[j].backend, s, data + offset_j, 0, h, m, h, chunk_size_full);
            } else {
                vorn_backend_tensor_get_2d_async(ctx->configs[j].backend, s, data + offset_j, 0, h, m, h, chunk_size_full);
            }
        });
        return;
    }
    // Each device holds the whole tensor, so a write has to reach all copies while a read can be
    // served by the first one alone.
    if (ss.axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
        if (WRITE) {
            for (size_t j = 0; j < n; j++) {
                vorn_backend_tensor_set_async(ctx->configs[j].backend, vorn_backend_meta_buffer_simple_tensor(tensor, j), data, 0, size);
            }
        } else if (n > 0) {
            vorn_backend_tensor_get_async(ctx->configs[0].backend, vorn_backend_meta_buffer_simple_tensor(tensor, 0), data, 0, size);
        }
        return;
    }
    // Other layouts end here. A partial sum, for one, has no single device whose bytes are the
    // tensor's value.
    VORN_ABORT("fatal error");
}

// The cast drops const only to fit the shared template; with WRITE set, data is only read from.
void backend_set_tensor_async(vorn_backend_t backend, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    transfer_async<true>(backend, tensor, (void *) data, offset, size);
}

void backend_get_tensor_async(vorn_backend_t backend, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    transfer_async<false>(backend, tensor, data, offset, size);
}

// The reduction steps are queued on these same simple backends, so waiting for each of them covers
// the sub-graphs and the additions between them.
void backend_synchronize(vorn_backend_t backend) {
    for (auto & c : ctx_of(backend)->configs) {
        vorn_backend_synchronize(c.backend);
    }
}

// The context's destructor releases the simple backends, so they must not be freed separately by
// whoever fetched them through vorn_backend_meta_simple_backend.
void backend_free(vorn_backend_t backend) {
    delete ctx_of(backend);
    delete backend;
}

// ---------------------------------------------------------------- planning

// The end of the sub-graph that a partial sum at node d opens: the reduction
// waits past nodes that only carry the partial sum further. chain receives the
// nodes that moved the end.
int extend_subgraph(const vorn_cgraph * g, int d, std::vector<int> & chain) {
    const int n_nodes = g->n_nodes;
    const vorn_tensor * tracked = g->nodes[d];
    int32_t u = vorn_node_get_use_count(g, d);
    int line = d;
    int e = d;

    // Moves line over mirrored nodes whose sources are all mirrored and none of which is the
    // tracked node: they need nothing from the pending sum. e stays put, so these nodes join the
    // sub-graph only if a later node that carries the sum is found behind them.
    auto skip = [&]() {
        while (line + 1 < n_nodes) {
            const vorn_tensor * node = g->nodes[line + 1];
            if (!is_meta_buf(node) || axis_now(node) != VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
                return;
            }
            for (int i = 0; i < VORN_MAX_SRC; i++) {
                const vorn_tensor * s = node->src[i];
                if (s == nullptr) {
                    continue;
                }
                // A source that is the tracked node, or is itself not mirrored, would bring an
                // unreduced value into a result that must be the same on all devices.
                if (s == tracked || !is_meta_buf(s) || axis_now(s) != VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
                    return;
                }
            }
            line++;
        }
    };
    // Makes idx the new carrier of the sum. The use count is read afresh because the view pattern
    // below compares it with the carrier's own number of uses.
    auto take = [&](int idx) {
        tracked = g->nodes[idx];
        line = e = idx;
        u = vorn_node_get_use_count(g, idx);
        chain.push_back(idx);
    };

    skip();
    if (line + 1 >= n_nodes) {
        return d;
    }
    {
        const vorn_tensor * node = g->nodes[line + 1];
        if (node->op == VORN_OP_ADD_ID && node->src[0] == tracked &&
            is_meta_buf(node->src[1]) && axis_now(node->src[1]) == VORN_BACKEND_SPLIT_AXIS_PARTIAL &&
            is_meta_buf(node->src[2]) && axis_now(node->src[2]) == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            take(line + 1);
        }
    }
    skip();
    while (line + 1 < n_nodes) {
        const vorn_tensor * node = g->nodes[line + 1];
        // A factor that is equal on all devices can be applied before the reduction: (a + b) * m =
        // a*m + b*m. Such products may follow one another, each taking the previous one as its
        // first source.
        if (!(node->op == VORN_OP_MUL && node->src[0] == tracked && is_meta_buf(node->src[1]) &&
              axis_now(node->src[1]) == VORN_BACKEND_SPLIT_AXIS_MIRRORED)) {
            break;
        }
        take(line + 1);
        skip();
    }

    // A sum over dimension 1 written as u views added one after the other.
    const vorn_tensor * T = tracked;
    // The pattern takes u views and u - 1 additions, so it ends at line + 2*u - 1, which must
    // still be a node of the graph. With u = 3 the views are at line + 1 to line + 3 and the
    // additions at line + 4 and line + 5.
    if (line + 1 < n_nodes && u >= 2 && T->ne[1] == u && line + 2*u <= n_nodes) {
        bool ok = true;
        for (int k = 0; k < u && ok; k++) {
            const int idx = line + 1 + k;
            const vorn_tensor * v = g->nodes[idx];
            // View k must be exactly slice k of dimension 1 and have the addition as its only use.
            // Since T has u uses in all, these views then account for every one of them, and
            // nothing else reads T unreduced.
            ok = v->op == VORN_OP_VIEW && v->src[0] == T && v->view_offs == (size_t) k * T->nb[1] &&
                 v->ne[0] == T->ne[0] && v->ne[1] == T->ne[2] && v->nb[1] == T->nb[2] &&
                 vorn_node_get_use_count(g, idx) == 1;
        }
        const vorn_tensor * prev = nullptr;
        for (int k = 1; k < u && ok; k++) {
            const int idx = line + u + k;
            const vorn_tensor * a = g->nodes[idx];
            const vorn_tensor * lhs = k == 1 ? g->nodes[line + 1] : prev;
            // The first addition takes views 0 and 1, each later one the running sum and the next
            // view. The single use also applies to the final addition, which is the node that gets
            // reduced.
            ok = a->op == VORN_OP_ADD && a->src[0] == lhs && a->src[1] == g->nodes[line + 1 + k] &&
                 vorn_node_get_use_count(g, idx) == 1;
            prev = a;
        }
        if (ok) {
            for (int idx = line + 1; idx <= line + 2*u - 1; idx++) {
                chain.push_back(idx);
            }
            // Only a complete match moves the end; on a partial match e stays at the last node
            // taken.
            e = line + 2*u - 1;
        }
    }
    return e;
}

// Rebuilds everything that depends on the graph, in this order: per-device tensors, cut points,
// reduction buffers, graph storage, and finally the sub-graphs. planned is set only at the very
// end, so a failure on the way makes the next run plan again.
enum vorn_status plan(meta_context * ctx, vorn_cgraph * cgraph, bool grew) {
    const size_t n = ctx->configs.size();
    const int n_nodes = cgraph->n_nodes;

    // The simple tensors of the placement before the current one are released.
    std::vector<vorn_backend_buffer_t> seen;
    // Switches a meta buffer to the other of its two alternating containers and empties that one.
    // Many tensors can share a buffer, so seen limits this to once per buffer and plan. Leafs and
    // nodes are both covered before the first simple tensor is requested below.
    auto flip = [&](const vorn_tensor * t) {
        vorn_backend_buffer_t b = t->buffer;
        if (b == nullptr || !vorn_backend_buffer_is_meta(b)) {
            return;
        }
        for (vorn_backend_buffer_t s : seen) {
            if (s == b) {
                return;
            }
        }
        seen.push_back(b);
        auto * bctx = (vorn_backend_meta_buffer_context *) b->context;
        bctx->next = bctx->current ^ 1;
        bctx->containers[1 + bctx->next].reset_all();
    };
    for (int i = 0; i < cgraph->n_leafs; i++) {
        flip(cgraph->leafs[i]);
    }
    for (int i = 0; i < n_nodes; i++) {
        flip(cgraph->nodes[i]);
    }

    for (size_t j = 0; j < n; j++) {
        backend_config & bcj = ctx->configs[j];
        for (int i = 0; i < n_nodes; i++) {
            vorn_tensor * node = cgraph->nodes[i];
            if (is_host_leaf_view(node)) {
                bcj.nodes[i] = node;
                continue;
            }
            VORN_ASSERT_AS(vorn_backend_buffer_is_meta(node->buffer), "vorn_backend_buffer_is_meta(tensor->buffer)");
            bcj.nodes[i] = vorn_backend_meta_buffer_simple_tensor(node, j);
            VORN_ASSERT(bcj.nodes[i]);
        }
    }

    size_t max_tmp = 0;
    size_t i_sub = 0;
    int i_start = 0;
    std::vector<int> starts;
    // With 10 nodes, a partial sum at node 3 and a MUL carrying it at node 4, e is 4, so starts
    // becomes 0 and then 5 and the sub-graphs are nodes 0 to 4 and 5 to 9. The last node closes a
    // sub-graph whatever its split, so each sub-graph except the last ends on a partial sum.
    for (int d = 0; d < n_nodes;) {
        vorn_tensor * node = cgraph->nodes[d];
        bool boundary = d == n_nodes - 1;
        if (!is_host_leaf_view(node) && axis_now(node) == VORN_BACKEND_SPLIT_AXIS_PARTIAL) {
            max_tmp = std::max(max_tmp, vorn_nbytes(node));
            boundary = true;
        }
        if (!boundary) {
            d++;
            continue;
        }
        std::vector<int> chain;
        const int e = is_host_leaf_view(node) ? d : extend_subgraph(cgraph, d, chain);
        // A device that skips the partial node skips what only carries it further; it adds zeros.
        for (size_t j = 0; j < n; j++) {
            if ((ctx->configs[j].nodes[d]->flags & VORN_TENSOR_FLAG_COMPUTE) == 0) {
                for (int k : chain) {
                    ctx->configs[j].nodes[k]->flags &= ~VORN_TENSOR_FLAG_COMPUTE;
                }
            }
        }
        starts.push_back(i_start);
        i_sub++;
        i_start = e + 1;
        // Nodes already absorbed behind d are not examined again; a partial one among them would
        // otherwise open a boundary of its own.
        d = e + 1;
    }
    // Holds because the scan either stops at the last node or extends a sub-graph up to it. An
    // empty graph passes too, with zero sub-graphs.
    VORN_ASSERT(i_start == cgraph->n_nodes);
    ctx->n_subgraphs = i_sub;

    // Step buffers are shared by all reductions of a graph, so they are sized for the largest
    // partial sum. max_tmp_size is raised only after all of them were replaced; after a failure
    // the next plan therefore tries the whole set again.
    if (max_tmp > ctx->max_tmp_size) {
        for (size_t j = 0; j < n; j++) {
            for (auto & b : ctx->configs[j].bufs) {
                vorn_backend_buffer_free(b);
                b = vorn_backend_alloc_buffer(ctx->configs[j].backend, max_tmp);
                if (b == nullptr) {
                    VORN_LOG_ERROR("%s: cannot allocate a reduction buffer of %zu bytes\n", __func__, max_tmp);
                    return VORN_STATUS_ALLOC_FAILED;
                }
            }
        }
        ctx->max_tmp_size = max_tmp;
    }

    // Sub-graphs are created with room for max_nodes, so a longer graph needs new storage even
    // when the number of cuts is unchanged. Freeing ctx invalidates all graphs and tensors made
    // from it, which is why both pools and each device's cgraphs are refilled here.
    if (grew || ctx->n_subgraphs > ctx->max_subgraphs) {
        ctx->max_subgraphs = std::max(ctx->max_subgraphs, ctx->n_subgraphs);
        const size_t ms = ctx->max_subgraphs;
        const size_t mem = n * (ms * vorn_graph_overhead_custom(ctx->max_nodes, false) +
                                ms * 2*ctx->n_steps * vorn_graph_overhead_custom(1, false) +
                                ms * 3*ctx->n_steps * vorn_tensor_overhead());
        vorn_free(ctx->ctx);
        vorn_init_params params = { mem, nullptr, true };
        ctx->ctx = vorn_init(params);
        for (size_t j = 0; j < n; j++) {
            for (size_t s = 0; s < ms; s++) {
                ctx->configs[j].cgraphs[s].cgraph = vorn_new_graph_custom(ctx->ctx, ctx->max_nodes, false);
            }
        }
        ctx->step_graphs.clear();
        ctx->step_tensors.clear();
        // Per sub-graph, a reduction needs at most one zero-fill per device plus at most n steps
        // in each of n_steps stages; a fill takes one graph and one tensor, a step one graph and
        // two tensors. For two devices that is at most 2 + 2 = 4 graphs and 2 + 4 = 6 tensors,
        // exactly the 2*1*2 and 3*1*2 reserved.
        for (size_t k = 0; k < 2*ctx->n_steps*n*ms; k++) {
            ctx->step_graphs.push_back(vorn_new_graph_custom(ctx->ctx, 1, false));
        }
        for (size_t k = 0; k < 3*ctx->n_steps*n*ms; k++) {
            ctx->step_tensors.push_back(vorn_new_tensor_1d(ctx->ctx, VORN_TYPE_F32, 1));
        }
    }

    for (size_t j = 0; j < n; j++) {
        backend_config & bcj = ctx->configs[j];
        for (size_t s = 0; s < ctx->n_subgraphs; s++) {
            const int first = starts[s];
            const int last  = s + 1 < ctx->n_subgraphs ? starts[s + 1] : n_nodes;
            vorn_cgraph * g = bcj.cgraphs[s].cgraph;
            bcj.cgraphs[s].offset = first;
            vorn_graph_clear(g);
            for (int k = first; k < last; k++) {
                vorn_tensor * t = bcj.nodes[k];
                g->nodes[g->n_nodes++] = t;
                const size_t slot = vorn_hash_find_or_insert(&g->visited_hash_set, t);
                // The count comes from the whole graph and not from this slice: a node also read
                // by a later sub-graph would otherwise look less used than it is. It is filed
                // under the device's own tensor, as that is what this sub-graph contains.
                g->use_counts[slot] = vorn_node_get_use_count(cgraph, k);
            }
            g->uid = vorn_graph_next_uid();
        }
    }
    ctx->last_uid = cgraph->uid;
    ctx->planned = true;
    return VORN_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- reduction

// Device a's tensor added into device b's, through step buffer c of device b.
enum vorn_status step(meta_context * ctx, size_t a, size_t b, size_t c, const std::vector<vorn_tensor *> & t,
                      std::vector<vorn_cgraph *> & slots) {
    // Only the copy is issued here; the addition is left in slots[b] for the caller to start. In
    // an exchange each device is both source and destination, so no addition may run before all
    // copies of that stage have read their source.
    vorn_tensor * node_src = t[a];
    vorn_tensor * node_dst = t[b];
    VORN_ASSERT(vorn_is_contiguous(node_src));
    VORN_ASSERT(vorn_is_contiguous(node_dst));
    backend_config & cb = ctx->configs[b];

    // A tensor header with the destination's type and layout, placed over the step buffer to
    // receive the other device's values.
    vorn_tensor * tmp = ctx->next_step_tensor();
    tmp->type = node_dst->type;
    for (int k = 0; k < VORN_MAX_DIMS; k++) {
        tmp->ne[k] = node_dst->ne[k];
        tmp->nb[k] = node_dst->nb[k];
    }
    VORN_ASSERT(c < cb.bufs.size());
    if (cb.bufs[c] == nullptr || vorn_backend_buffer_get_size(cb.bufs[c]) < ctx->max_tmp_size) {
        vorn_backend_buffer_free(cb.bufs[c]);
        cb.bufs[c] = vorn_backend_alloc_buffer(cb.backend, ctx->max_tmp_size);
        if (cb.bufs[c] == nullptr) {
            VORN_LOG_ERROR("%s: cannot allocate a reduction buffer of %zu bytes\n", __func__, ctx->max_tmp_size);
            return VORN_STATUS_ALLOC_FAILED;
        }
    }
    tmp->buffer = cb.bufs[c];
    tmp->data = vorn_backend_buffer_get_base(cb.bufs[c]);
    vorn_backend_tensor_copy_async(ctx->configs[a].backend, cb.backend, node_src, tmp);

    vorn_tensor * add = ctx->next_step_tensor();
    add->type = node_dst->type;
    for (int k = 0; k < VORN_MAX_DIMS; k++) {
        add->ne[k] = node_dst->ne[k];
        add->nb[k] = node_dst->nb[k];
    }
    add->op = VORN_OP_ADD;
    add->src[0] = node_dst;
    add->src[1] = tmp;
    // Written as a view of the destination, so the sum lands in the destination's own memory. If
    // the destination is itself a view, its underlying tensor is named together with the same
    // offset, so views do not nest.
    add->view_src = node_dst->view_src ? node_dst->view_src : node_dst;
    add->view_offs = node_dst->view_offs;
    add->flags = VORN_TENSOR_FLAG_COMPUTE;
    const enum vorn_status st = vorn_backend_view_init(add);
    if (st != VORN_STATUS_SUCCESS) {
        return st;
    }
    slots[b] = ctx->next_step_graph(add);
    return VORN_STATUS_SUCCESS;
}

// A copy accepted by a backend's own queue may still be reading its source;
// the stage's additions must not overwrite that source before it has.
void wait_for_copies(meta_context * ctx, const std::vector<vorn_cgraph *> & slots) {
    for (size_t b = 0; b < slots.size(); b++) {
        if (slots[b] != nullptr && ctx->configs[b].backend->iface.cpy_tensor_async != nullptr) {
            vorn_backend_synchronize(ctx->configs[b].backend);
        }
    }
}

enum vorn_status allreduce(meta_context * ctx, size_t i_sub) {
    const size_t n = ctx->configs.size();
    std::vector<vorn_tensor *> t(n);
    for (size_t j = 0; j < n; j++) {
        vorn_cgraph * g = ctx->configs[j].cgraphs[i_sub].cgraph;
        // The sub-graph's last node is the partial sum itself or the node extend_subgraph moved
        // the end to, and so the value to add up across the devices.
        t[j] = g->nodes[g->n_nodes - 1];
    }
    // A false result means the communication layer did not do the reduction, and the pairwise
    // scheme below takes over.
    if (ctx->comm_ctx != nullptr && ctx->comm_allreduce(ctx->comm_ctx, t.data())) {
        return VORN_STATUS_SUCCESS;
    }

    // A device that did not compute its share contributes zeros, whatever its memory holds.
    for (size_t j = 0; j < n; j++) {
        if (t[j]->flags & VORN_TENSOR_FLAG_COMPUTE) {
            continue;
        }
        const vorn_tensor * base = t[j]->view_src ? t[j]->view_src : t[j];
        // Clearing a plain byte range is right only for contiguous tensors; with gaps it would
        // also hit bytes between the rows that belong to others. Those cases go through a FILL
        // node, which works with the tensor's strides.
        if (vorn_is_contiguous(t[j]) && base->buffer != nullptr && base->buffer->iface.memset_tensor != nullptr) {
            // The buffer writes the zeros itself, once the device's queued work is done.
            vorn_backend_synchronize(ctx->configs[j].backend);
            vorn_backend_tensor_memset(t[j], 0, 0, vorn_nbytes(t[j]));
            continue;
        }
        vorn_tensor * z = ctx->next_step_tensor();
        z->type = t[j]->type;
        for (int k = 0; k < VORN_MAX_DIMS; k++) {
            z->ne[k] = t[j]->ne[k];
            z->nb[k] = t[j]->nb[k];
        }
        z->op = VORN_OP_FILL;
        vorn_op_params_set(z, vorn_fill_params{0.0f});
        z->src[0] = t[j];
        z->buffer = t[j]->buffer;
        z->data = t[j]->data;
        z->flags = VORN_TENSOR_FLAG_COMPUTE;
        const enum vorn_status st = vorn_backend_graph_compute_async(ctx->configs[j].backend, ctx->next_step_graph(z));
        if (st != VORN_STATUS_SUCCESS) {
            return st;
        }
    }

    // P is the largest power of two not above n. The devices from P on are first folded into the
    // lower ones, since the exchange below pairs k with k ^ o and needs a full power of two; for n
    // = 5, P is 4 and device 4 is added into device 0.
    size_t P = 1;
    while (2*P <= n) {
        P *= 2;
    }
    std::vector<vorn_cgraph *> slots(n, nullptr);
    size_t c = 0;
    if (P < n) {
        enum vorn_status st = step(ctx, P, 0, 0, t, slots);
        if (st == VORN_STATUS_SUCCESS) {
            wait_for_copies(ctx, slots);
            st = vorn_backend_graph_compute_async(ctx->configs[0].backend, slots[0]);
        }
        if (st != VORN_STATUS_SUCCESS) {
            return st;
        }
        for (size_t k = P + 1; k < n; k++) {
            std::fill(slots.begin(), slots.end(), nullptr);
            st = step(ctx, k, k - P, 1, t, slots);
            if (st == VORN_STATUS_SUCCESS) {
                wait_for_copies(ctx, slots);
                st = vorn_backend_graph_compute_async(ctx->configs[k - P].backend, slots[k - P]);
            }
            if (st != VORN_STATUS_SUCCESS) {
                return st;
            }
        }
        c = 1;
    }
    // Every stage lets partners at distance o swap and add their sums, which doubles the number of
    // shares each one holds. With shares 1, 2, 3, 4, distance 2 gives 4, 6, 4, 6 and distance 1
    // gives 10 on all four. The loop ends when o reaches 0.
    for (size_t o = P / 2; o >= 1; o /= 2) {
        std::fill(slots.begin(), slots.end(), nullptr);
        for (size_t k = 0; k < P; k++) {
            const enum vorn_status st = step(ctx, k, k ^ o, c, t, slots);
            if (st != VORN_STATUS_SUCCESS) {
                return st;
            }
        }
        // Partners overwrite the very tensors they have just sent. If device 0 added first, device
        // 2 would receive 1 + 3 in place of 1 and count its own share twice.
        wait_for_copies(ctx, slots);
        for (size_t j = 0; j < n; j++) {
            if (slots[j] == nullptr) {
                continue;
            }
            const enum vorn_status st = vorn_backend_graph_compute_async(ctx->configs[j].backend, slots[j]);
            if (st != VORN_STATUS_SUCCESS) {
                return st;
            }
        }
        c++;
    }
    // The folded devices took no part in the exchange and still hold their own share, so each gets
    // the finished sum from the device it was added into; for n = 5, device 0 sends it back to
    // device 4.
    for (size_t j = 0; j + P < n; j++) {
        vorn_backend_tensor_copy_async(ctx->configs[j].backend, ctx->configs[P + j].backend, t[j], t[P + j]);
    }
    return VORN_STATUS_SUCCESS;
}

enum vorn_status backend_graph_compute(vorn_backend_t backend, vorn_cgraph * cgraph) {
    meta_context * ctx = ctx_of(backend);
    VORN_ASSERT(cgraph->grads == nullptr);
    const size_t n = ctx->configs.size();

    bool grew = false;
    // A graph of n nodes has at most n sub-graphs, so the node count is also a sufficient size for
    // cgraphs.
    if (ctx->max_nodes < cgraph->n_nodes) {
        for (auto & c : ctx->configs) {
            c.nodes.resize(cgraph->n_nodes);
            c.cgraphs.resize(cgraph->n_nodes);
        }
        ctx->max_nodes = cgraph->n_nodes;
        grew = true;
    }
    // A graph with uid 0 cannot be recognised again and is planned on every run; otherwise the
    // plan is kept as long as the same uid comes back. planned is cleared first so that a plan
    // that fails half way is never reused.
    if (!ctx->planned || cgraph->uid == 0 || cgraph->uid != ctx->last_uid) {
        ctx->planned = false;
        const enum vorn_status st = plan(ctx, cgraph, grew);
        if (st != VORN_STATUS_SUCCESS) {
            return st;
        }
    }

    ctx->next_graph = 0;
    ctx->next_tensor = 0;
    for (size_t i = 0; i < ctx->n_subgraphs; i++) {
        // Sub-graph i is started on all devices before its reduction, because every device's share
        // goes into the sum.
        for (size_t j = 0; j < n; j++) {
            const enum vorn_status st = vorn_backend_graph_compute_async(ctx->configs[j].backend, ctx->configs[j].cgraphs[i].cgraph);
            if (st != VORN_STATUS_SUCCESS) {
                return st;
            }
        }
        if (n > 1 && i + 1 < ctx->n_subgraphs) {
            const enum vorn_status st = allreduce(ctx, i);
            if (st != VORN_STATUS_SUCCESS) {
                return st;
            }
        }
    }
    return VORN_STATUS_SUCCESS;
}

// The entries are matched by position, so their order must follow the interface struct; the names
// in the comments are not checked by the compiler.
const vorn_backend_i meta_backend_iface = {
    /* .get_name            = */ vorn_backend_meta_get_name,
    /* .free                = */ backend_free,
    /* .set_tensor_async    = */ backend_set_tensor_async,
    /* .get_tensor_async    = */ backend_get_tensor_async,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ backend_synchronize,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ backend_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

} // namespace

// Compares the function pointer without calling it, so the test works on a backend of any kind and
// on null, and ctx_of can rely on it before casting the context.
bool vorn_backend_is_meta(vorn_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == vorn_backend_meta_get_name;
}

const char * vorn_backend_meta_get_name(vorn_backend_t backend) {
    return ctx_of(backend)->name.c_str();
}

vorn_backend_t vorn_backend_meta_device_init_backend(vorn_backend_dev_t dev, const char * params) {
    VORN_ASSERT_AS(vorn_backend_dev_is_meta(dev), "vorn_backend_dev_is_meta(meta_dev)");
    const vorn_backend_meta_device_context * dctx = vorn_backend_meta_dev_ctx(dev);
    const size_t n = dctx->simple_devs.size();
    auto ctx = std::make_unique<meta_context>();
    size_t n_steps = 0;
    // The number of doublings needed to reach n, rounded up: 0 for one device, 2 for four, 3 for
    // five. For five that is one fold and two exchange stages, matching the step buffers each
    // device gets.
    while (((size_t) 1 << n_steps) < n) {
        n_steps++;
    }
    ctx->n_steps = n_steps;
    ctx->name = "Meta(";
    for (size_t i = 0; i < n; i++) {
        VORN_ASSERT_AS(i < dctx->simple_devs.size(), "index < meta_dev_ctx->simple_devs.size()");
        vorn_backend_dev_t sd = dctx->simple_devs[i];
        if (i > 0) {
            ctx->name += ",";
        }
        ctx->name += vorn_backend_dev_name(sd);
        backend_config cfg;
        cfg.backend = vorn_backend_dev_init(sd, params);
        if (cfg.backend == nullptr) {
            VORN_LOG_ERROR("%s: cannot start a backend on device %s\n", __func__, vorn_backend_dev_name(sd));
            return nullptr;   // the backends made so far go with ctx
        }
        cfg.bufs.assign(n_steps, nullptr);
        ctx->configs.push_back(cfg);
    }
    ctx->name += ")";
    // A single device has nothing to reduce. Otherwise the first device's registry is asked for a
    // communication layer over all the backends; without one, comm_ctx stays null and allreduce
    // uses its own pairwise steps.
    if (n >= 2) {
        vorn_backend_reg_t reg = vorn_backend_dev_backend_reg(vorn_backend_get_device(ctx->configs[0].backend));
        if (reg != nullptr) {
            auto comm_init = (vorn_backend_comm_init_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_comm_init");
            if (comm_init != nullptr) {
                std::vector<vorn_backend_t> backends;
                for (auto & c : ctx->configs) {
                    backends.push_back(c.backend);
                }
                ctx->comm_ctx = comm_init(backends.data(), n);
            }
            if (ctx->comm_ctx != nullptr) {
                auto comm_allreduce = (vorn_backend_comm_allreduce_tensor_t)
                    vorn_backend_reg_get_proc_address(reg, "vorn_backend_comm_allreduce_tensor");
                ctx->comm_allreduce = comm_allreduce;
                // allreduce calls this pointer whenever comm_ctx is set, so a layer that can be
                // started must also offer the reduction itself.
                VORN_ASSERT(comm_allreduce != nullptr);
            }
        }
    }
    // From here the backend owns the context, and backend_free deletes both. Until this release an
    // early return destroys the context along with the backends already started.
    auto * backend = new vorn_backend{ &meta_guid, meta_backend_iface, dev, ctx.release() };
    return backend;
}

size_t vorn_backend_meta_n_backends(vorn_backend_t meta_backend) {
    VORN_ASSERT(vorn_backend_is_meta(meta_backend));
    return ((meta_context *) meta_backend->context)->configs.size();
}

// The pointer is lent: the simple backend lives only as long as the meta backend.
vorn_backend_t vorn_backend_meta_simple_backend(vorn_backend_t meta_backend, size_t i) {
    VORN_ASSERT(vorn_backend_is_meta(meta_backend));
    const meta_context * ctx = (const meta_context *) meta_backend->context;
    VORN_ASSERT_AS(i < ctx->configs.size(), "i < n");
    return ctx->configs[i].backend;
}

// Takes an index into this graph's own nodes, so the count is always that of a tensor the graph
// contains.
int32_t vorn_node_get_use_count(const vorn_cgraph * cgraph, int node_idx) {
    VORN_ASSERT(node_idx >= 0 && node_idx < cgraph->n_nodes);
    return vorn_graph_use_count(cgraph, cgraph->nodes[node_idx]);
}
