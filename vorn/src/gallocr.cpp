// The graph allocator: plans the intermediate tensors of a graph into byte
// ranges of one set of buffers per buffer type, reusing a source's memory in
// place and releasing a tensor's range after its last consumer, then places the
// tensors at their planned addresses.

#include "alloc-impl.h"
#include "backend-impl.h"

namespace {

// Planning state of one tensor, in the slot of the hash set that holds it.
struct hash_node {
    int32_t n_children;  // source references from nodes not yet planned
    int32_t n_views;     // views with an operator, not yet released
    // Index of the allocator that holds the range. After in-place reuse this is the source's id,
    // which may differ from the one requested for the node.
    int32_t buffer_id;
    vorn_buffer_address addr;
    bool allocated;      // owns a range of this plan
};

struct alloc_record {
    int32_t buffer_id;  // -1: no memory from the plan
    vorn_buffer_address addr;
    // Bytes the tensor needed when it was planned. record_fits compares a later tensor against
    // this.
    size_t size_max;
};

struct node_alloc {
    alloc_record dst;
    alloc_record src[VORN_MAX_SRC];
};

// The backend buffers of one buffer id, one per chunk of its dynamic allocator.
struct vbuffer {
    // Filled from index 0 without gaps, so the first null entry marks the end for the loops that
    // walk it.
    vorn_backend_buffer_t chunks[VORN_VBUFFER_MAX_CHUNKS];
};

const alloc_record invalid_record = { -1, VORN_BUFFER_ADDRESS_INVALID, 0 };

} // namespace

struct vorn_gallocr {
    // The next three arrays run in parallel, indexed by buffer id. Ids with the same buffer type
    // hold equal pointers in buffers and buf_tallocs, so whatever frees or replaces an entry must
    // treat such ids as one.
    vorn_backend_buffer_type_t * bufts;
    vbuffer ** buffers;
    vorn_dyn_tallocr ** buf_tallocs;
    int n_buffers;

    vorn_hash_set hash_set;
    // Indexed by the slot a tensor has in hash_set, so it must have as many entries as the set has
    // slots.
    hash_node * hash_values;

    // Indexed by the node's position in the planned graph. Only the first n_nodes entries belong
    // to the current plan; the capacity may be larger.
    node_alloc * node_allocs;
    int n_nodes;
    int node_allocs_capacity;

    alloc_record * leaf_allocs;
    int n_leafs;
    int leaf_allocs_capacity;
};

namespace {

// ---------------------------------------------------------------- vbuffers

void vbuffer_free(vbuffer * buf) {
    if (buf == nullptr) {
        return;
    }
    for (int c = 0; c < VORN_VBUFFER_MAX_CHUNKS; c++) {
        vorn_backend_buffer_free(buf->chunks[c]);
    }
    free(buf);
}

// NULL when the record or any buffer cannot be had; nothing is left behind.
vbuffer * vbuffer_alloc(vorn_backend_buffer_type_t buft, const vorn_dyn_tallocr * talloc) {
    auto * buf = (vbuffer *) calloc(1, sizeof(vbuffer));
    if (buf == nullptr) {
        return nullptr;
    }
    for (int c = 0; c < talloc->n_chunks; c++) {
        buf->chunks[c] = vorn_backend_buft_alloc_buffer(buft, vorn_dyn_tallocr_max_size(talloc, c));
        if (buf->chunks[c] == nullptr) {
            // calloc left the remaining entries null, so a partly filled record can go through the
            // normal release path.
            vbuffer_free(buf);
            return nullptr;
        }
        vorn_backend_buffer_set_usage(buf->chunks[c], VORN_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    return buf;
}

// A missing record or chunk counts as size 0, so any planned chunk with bytes in it looks too
// large for it and triggers an allocation.
size_t vbuffer_chunk_size(const vbuffer * buf, int chunk) {
    return buf && buf->chunks[chunk] ? vorn_backend_buffer_get_size(buf->chunks[chunk]) : 0;
}

// Ids that share a buffer type share one vbuffer; keep every one of them in step.
void set_vbuffer(vorn_gallocr_t galloc, int buffer_id, vbuffer * buf) {
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buf_tallocs[i] == galloc->buf_tallocs[buffer_id]) {
            galloc->buffers[i] = buf;
        }
    }
}

// ---------------------------------------------------------------- planning

hash_node * hash_get(vorn_gallocr_t galloc, vorn_tensor * t) {
    // A tensor seen for the first time gets a slot whose value reserve has zeroed: no readers, no
    // views, nothing allocated. The value array is not moved during planning, so callers can hold
    // several of these pointers at once.
    const size_t i = vorn_hash_find_or_insert(&galloc->hash_set, t);
    return &galloc->hash_values[i];
}

// The answer depends on the buffer type, so one tensor may need different sizes under different
// ids.
size_t alloc_size(vorn_gallocr_t galloc, int buffer_id, const vorn_tensor * t) {
    return vorn_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t);
}

// Gives back the tail of a range that node has just taken over from parent. The caller must
// already have copied the parent's buffer id and address into the node's slot. With an alignment
// of 32, a parent of 100 bytes occupies 128 and a node of 40 occupies 64, so 64 bytes are freed at
// offset + 64.
void free_extra_space(vorn_gallocr_t galloc, vorn_tensor * node, vorn_tensor * parent) {
    const hash_node * hn = hash_get(galloc, node);
    const hash_node * hp = hash_get(galloc, parent);

    size_t parent_size = alloc_size(galloc, hp->buffer_id, parent);
    size_t node_size   = alloc_size(galloc, hn->buffer_id, node);
    VORN_ASSERT(parent_size >= node_size);

    const size_t alignment = galloc->buf_tallocs[hp->buffer_id]->alignment;
    // The outer modulo turns a full step into 0 when the size is already a multiple of the
    // alignment.
    parent_size += (alignment - parent_size % alignment) % alignment;
    node_size   += (alignment - node_size   % alignment) % alignment;
    if (node_size < parent_size) {
        vorn_dyn_tallocr_free_bytes(galloc->buf_tallocs[hp->buffer_id], hp->addr.chunk,
                                    hp->addr.offset + node_size, parent_size - node_size);
    }
}

void allocate_node(vorn_gallocr_t galloc, vorn_tensor * node, int buffer_id) {
    VORN_ASSERT(buffer_id >= 0);
    VORN_ASSERT(buffer_id < galloc->n_buffers);
    hash_node * hn = hash_get(galloc, node);

    // Tensors that already have memory and views, which live in their source's memory, take
    // nothing from the plan. The allocated flag makes repeated calls harmless, which plan_graph
    // needs because it may reach a tensor as leaf, input, source and node.
    if (node->data != nullptr || node->buffer != nullptr || hn->allocated || node->view_src != nullptr) {
        return;
    }
    hn->allocated = true;

    // Take over the memory of a source that no later node reads.
    if (vorn_op_can_inplace(node->op)) {
        for (int i = 0; i < VORN_MAX_SRC; i++) {
            vorn_tensor * parent = node->src[i];
            if (parent == nullptr) {
                continue;
            }
            hash_node * hp = hash_get(galloc, parent);
            if (!hp->allocated) {
                continue;  // a view, or memory this plan does not own
            }
            // The node would overwrite an output that has to stay readable after the graph has
            // run.
            if ((parent->flags & VORN_TENSOR_FLAG_OUTPUT) ||
                (parent->view_src != nullptr && (parent->view_src->flags & VORN_TENSOR_FLAG_OUTPUT))) {
                continue;
            }
            if (!vorn_are_same_layout(parent, node)) {
                continue;
            }
            // The one remaining reference must be this node's own, as counts drop only after the
            // node is allocated. For a node that multiplies x by itself, x counts 2 and is not
            // reused. A live view also blocks reuse, since its readers would see the overwritten
            // bytes.
            if (hp->n_children != 1 || hp->n_views != 0) {
                continue;
            }
            hn->buffer_id = hp->buffer_id;
            hn->addr      = hp->addr;
            // Ownership moves to the node. Without this, the release loop in plan_graph would free
            // the range while the node still lives in it.
            hp->allocated = false;
            // Must follow the two assignments above, because it looks up the node's size by its
            // new buffer id.
            free_extra_space(galloc, node, parent);
            return;
        }
    }

    hn->buffer_id = buffer_id;
    hn->addr = vorn_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], alloc_size(galloc, buffer_id, node));
}

void free_node(vorn_gallocr_t galloc, vorn_tensor * node) {
    if (node->flags & VORN_TENSOR_FLAG_OUTPUT) {
        return;  // outputs keep their memory until the graph is done
    }
    hash_node * hn = hash_get(galloc, node);
    // The size is computed afresh and must equal what the node holds. This is also right after
    // in-place reuse, because free_extra_space has already returned the surplus. The address stays
    // in the slot, where make_record reads it once planning is over.
    vorn_dyn_tallocr_free_bytes(galloc->buf_tallocs[hn->buffer_id], hn->addr.chunk, hn->addr.offset,
                                alloc_size(galloc, hn->buffer_id, node));
    hn->allocated = false;
}

// Without an id array everything goes to buffer id 0.
int node_buffer_id(const int * ids, int i) {
    return ids ? ids[i] : 0;
}

// Works in two passes. The first counts readers and views over the whole graph; the second walks
// the nodes in order, allocating each and releasing sources whose counts reach zero. The counts
// must be complete before the second pass, or a range could be released while a later node still
// needs it.
void plan_graph(vorn_gallocr_t galloc, vorn_cgraph * graph, const int * node_buffer_ids, const int * leaf_buffer_ids) {
    for (int i = 0; i < graph->n_leafs; i++) {
        allocate_node(galloc, graph->leafs[i], node_buffer_id(leaf_buffer_ids, i));
    }

    // Count the consumers; graph inputs get their ranges before any intermediate result.
    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        const int buffer_id = node_buffer_id(node_buffer_ids, i);
        // A view without an operator is not counted here, and the release step below skips it in
        // the same way. The two conditions have to stay matched, or n_views would never return to
        // zero or would go negative.
        if (node->view_src != nullptr && node->op != VORN_OP_NONE) {
            hash_get(galloc, node->view_src)->n_views += 1;
        }
        if (node->flags & VORN_TENSOR_FLAG_INPUT) {
            allocate_node(galloc, node, buffer_id);
        }
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            // Counted per source slot, so a node that names the same tensor twice adds 2. The
            // release loop subtracts per slot as well.
            hash_get(galloc, src)->n_children += 1;
            if (src->flags & VORN_TENSOR_FLAG_INPUT) {
                allocate_node(galloc, src, buffer_id);
            }
        }
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        const int buffer_id = node_buffer_id(node_buffer_ids, i);

        // Sources come before the node so that allocate_node can find them allocated and consider
        // them for in-place reuse.
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            if (node->src[j] != nullptr) {
                allocate_node(galloc, node->src[j], buffer_id);
            }
        }
        allocate_node(galloc, node, buffer_id);

        // Releasing starts only after the node has its own range. Freed earlier, a source's range
        // could be handed to the node, which would then write over data it is still reading.
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * parent = node->src[j];
            if (parent == nullptr) {
                continue;
            }
            hash_node * hp = hash_get(galloc, parent);
            hp->n_children -= 1;
            if (hp->n_children != 0 || hp->n_views != 0) {
                continue;
            }
            if (parent->view_src != nullptr) {
                // Only views that were counted (those with an operator) give their count back.
                if (parent->op == VORN_OP_NONE) {
                    continue;
                }
                // Take v, a view of a with a as its source, read only by b. After v is planned, a
                // has no readers left but n_views is 1, so it stays. After b, the count of v
                // reaches 0, n_views of a drops to 0, and the range of a is released here.
                vorn_tensor * view_src = parent->view_src;
                hash_node * hv = hash_get(galloc, view_src);
                hv->n_views -= 1;
                if (hv->n_views == 0 && hv->n_children == 0 && hv->allocated) {
                    free_node(galloc, view_src);
                }
            } else if (hp->allocated) {
                free_node(galloc, parent);
            }
        }
    }
}

// Record arrays only grow, so that planning a graph of the same size again allocates nothing.
template <typename T>
bool grow(T *& array, int & capacity, int n) {
    if (capacity >= n) {
        return false;
    }
    // Old contents are dropped, not copied, so the caller must fill every record again. A true
    // result tells it to check the new array for null.
    free(array);
    array = (T *) calloc((size_t) n, sizeof(T));
    capacity = n;
    return true;
}

alloc_record make_record(vorn_gallocr_t galloc, vorn_tensor * t) {
    // These tensors need no range from the plan, and buffer id -1 records that.
    if (t == nullptr || t->view_src != nullptr || t->data != nullptr) {
        return invalid_record;
    }
    const hash_node * hn = hash_get(galloc, t);
    // Valid even for a tensor whose range was released during planning, because releasing clears
    // only the allocated flag. Two records may therefore name overlapping ranges when the tensors
    // are not needed at the same time.
    return { hn->buffer_id, hn->addr, alloc_size(galloc, hn->buffer_id, t) };
}

bool vorn_gallocr_reserve_n_impl(vorn_gallocr_t galloc, vorn_cgraph * graph,
                                 const int * node_buffer_ids, const int * leaf_buffer_ids, bool no_alloc) {
    const size_t n = (size_t) graph->n_nodes + (size_t) graph->n_leafs;
    // A quarter more slots than tensors leaves room for probing: 100 nodes and 20 leafs ask for
    // 150.
    const size_t min_hash_size = n + n / 4;
    if (galloc->hash_set.keys == nullptr || galloc->hash_set.size < min_hash_size) {
        vorn_hash_set_free(&galloc->hash_set);
        galloc->hash_set = vorn_hash_set_new(min_hash_size);
        VORN_ASSERT(galloc->hash_set.keys != NULL);
        free(galloc->hash_values);
        // Sized by what the set actually has, which need not be the number requested, since
        // hash_get indexes with its slots.
        galloc->hash_values = (hash_node *) malloc(sizeof(hash_node) * galloc->hash_set.size);
        VORN_ASSERT(galloc->hash_values != NULL);
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        // Every plan starts from empty allocators and zeroed slots. Leftover counts or addresses
        // from the last graph would corrupt this one.
        vorn_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }
    vorn_hash_set_reset(&galloc->hash_set);
    memset(galloc->hash_values, 0, sizeof(hash_node) * galloc->hash_set.size);

    plan_graph(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    if (grow(galloc->node_allocs, galloc->node_allocs_capacity, graph->n_nodes)) {
        VORN_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        node_alloc & na = galloc->node_allocs[i];
        na.dst = make_record(galloc, node);
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            // Sources get records beside the node because placing and the staleness check go
            // through each node's source slots, without looking anything up in the hash set.
            na.src[j] = make_record(galloc, node->src[j]);
        }
    }

    if (grow(galloc->leaf_allocs, galloc->leaf_allocs_capacity, graph->n_leafs)) {
        VORN_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        galloc->leaf_allocs[i] = make_record(galloc, graph->leafs[i]);
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        bool shared = false;
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                galloc->buffers[i] = galloc->buffers[j];
                shared = true;
                break;
            }
        }
        if (shared) {
            continue;  // the first id of this buffer type has sized the buffers
        }

        const vorn_dyn_tallocr * talloc = galloc->buf_tallocs[i];
        // Buffers are replaced only when absent or when some chunk is too small, so a smaller plan
        // keeps the larger ones. With chunks of 64 and 16 present and 64 and 32 planned, the
        // second does not fit and the whole set is replaced.
        bool needed = galloc->buffers[i] == nullptr;
        size_t new_size = 0;
        for (int c = 0; c < talloc->n_chunks; c++) {
            const size_t chunk_size = vorn_dyn_tallocr_max_size(talloc, c);
            new_size += chunk_size;
            if (chunk_size > vbuffer_chunk_size(galloc->buffers[i], c)) {
                needed = true;
            }
        }
        if (!needed) {
            continue;
        }

        // The old buffers go before the new ones are requested, so both sets never take up memory
        // together. Clearing the entry of every id that shares them keeps a freed pointer from
        // being used if the allocation fails or is skipped.
        vbuffer_free(galloc->buffers[i]);
        set_vbuffer(galloc, i, nullptr);
        if (no_alloc) {
            continue;
        }
        vbuffer * buf = vbuffer_alloc(galloc->bufts[i], talloc);
        if (buf == nullptr) {
            VORN_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "vorn_gallocr_reserve_n_impl",
                           vorn_backend_buft_name(galloc->bufts[i]), new_size);
            // The ids of this type are left without buffers, so record_fits rejects records that
            // point at them and the next vorn_gallocr_alloc_graph sees a stale plan.
            return false;
        }
        set_vbuffer(galloc, i, buf);
    }
    return true;
}

// ---------------------------------------------------------------- placing

// A record still serves a tensor when its buffers exist and its range is large enough.
bool record_fits(vorn_gallocr_t galloc, const vorn_tensor * t, const alloc_record & r) {
    // Such a tensor takes no range when placed, so its record does not matter.
    if (t->data != nullptr || t->view_src != nullptr) {
        return true;
    }
    // Catches a tensor that had memory or was a view when planned, and so has id -1, but now needs
    // a range.
    if (r.buffer_id < 0 || r.buffer_id >= galloc->n_buffers) {
        return false;
    }
    const vbuffer * buf = galloc->buffers[r.buffer_id];
    if (buf == nullptr || r.addr.chunk < 0 || r.addr.chunk >= VORN_VBUFFER_MAX_CHUNKS || buf->chunks[r.addr.chunk] == nullptr) {
        return false;
    }
    return r.size_max >= alloc_size(galloc, r.buffer_id, t);
}

// Compares counts, buffers and sizes, not the edges between nodes. A caller that reuses a plan
// must pass a graph wired like the planned one, because the sharing of ranges depends on who reads
// what.
bool plan_is_stale(vorn_gallocr_t galloc, vorn_cgraph * graph) {
    // Must come first: equal counts are what keep the indexes below within the record arrays.
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        const vorn_tensor * node = graph->nodes[i];
        const node_alloc & na = galloc->node_allocs[i];
        if (!record_fits(galloc, node, na.dst)) {
            return true;
        }
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            if (node->src[j] != nullptr && !record_fits(galloc, node->src[j], na.src[j])) {
                return true;
            }
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        if (!record_fits(galloc, graph->leafs[i], galloc->leaf_allocs[i])) {
            return true;
        }
    }
    return false;
}

enum vorn_status init_tensor(vorn_gallocr_t galloc, vorn_tensor * t, const alloc_record & r) {
    if (t->view_src != nullptr) {
        // A view can be set up only once its source has a buffer, so the source has to be placed
        // first. If neither has one, the view is left as it is and this still counts as success.
        if (t->buffer == nullptr && t->view_src->buffer != nullptr) {
            return vorn_backend_view_init(t);
        }
        return VORN_STATUS_SUCCESS;
    }
    // A tensor can be reached again through each node that reads it; once it has an address, later
    // visits leave it alone.
    if (t->data != nullptr) {
        return VORN_STATUS_SUCCESS;
    }
    VORN_ASSERT(r.buffer_id >= 0);
    vorn_backend_buffer_t buffer = galloc->buffers[r.buffer_id]->chunks[r.addr.chunk];
    void * base = vorn_backend_buffer_get_base(buffer);
    return vorn_backend_tensor_alloc(buffer, t, (char *) base + r.addr.offset);
}

} // namespace

// ---------------------------------------------------------------- interface

vorn_gallocr_t vorn_gallocr_new_n(vorn_backend_buffer_type_t * bufts, int n_bufs) {
    VORN_ASSERT(n_bufs > 0);
    auto * galloc = (vorn_gallocr *) calloc(1, sizeof(vorn_gallocr));
    VORN_ASSERT(galloc != NULL);
    galloc->bufts = (vorn_backend_buffer_type_t *) calloc((size_t) n_bufs, sizeof(vorn_backend_buffer_type_t));
    VORN_ASSERT(galloc->bufts != NULL);
    galloc->buffers = (vbuffer **) calloc((size_t) n_bufs, sizeof(vbuffer *));
    VORN_ASSERT(galloc->buffers != NULL);
    // Zeroed entries matter here: null is how the loop below tells that no earlier id has the same
    // buffer type.
    galloc->buf_tallocs = (vorn_dyn_tallocr **) calloc((size_t) n_bufs, sizeof(vorn_dyn_tallocr *));
    VORN_ASSERT(galloc->buf_tallocs != NULL);

    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i] = bufts[i];
        galloc->buffers[i] = nullptr;
        // A buffer type that repeats plans into the allocator of its first id.
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        if (galloc->buf_tallocs[i] == nullptr) {
            galloc->buf_tallocs[i] = vorn_dyn_tallocr_new(vorn_backend_buft_get_alignment(bufts[i]),
                                                          vorn_backend_buft_get_max_size(bufts[i]));
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

vorn_gallocr_t vorn_gallocr_new(vorn_backend_buffer_type_t buft) {
    // The address of the parameter is enough, because vorn_gallocr_new_n copies the array entries.
    return vorn_gallocr_new_n(&buft, 1);
}

void vorn_gallocr_free(vorn_gallocr_t galloc) {
    if (galloc == nullptr) {
        return;
    }
    for (int i = 0; i < galloc->n_buffers; i++) {
        bool buffer_seen = false;
        bool talloc_seen = false;
        // Shared pointers are released at the first id that holds them. Entries are not cleared on
        // release, so later ids still match; the arrays themselves must therefore outlive this
        // loop.
        for (int j = 0; j < i; j++) {
            buffer_seen = buffer_seen || galloc->buffers[j] == galloc->buffers[i];
            talloc_seen = talloc_seen || galloc->buf_tallocs[j] == galloc->buf_tallocs[i];
        }
        if (!buffer_seen) {
            vbuffer_free(galloc->buffers[i]);
        }
        if (!talloc_seen) {
            vorn_dyn_tallocr_free(galloc->buf_tallocs[i]);
        }
    }
    vorn_hash_set_free(&galloc->hash_set);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

bool vorn_gallocr_reserve_n(vorn_gallocr_t galloc, vorn_cgraph * graph,
                            const int * node_buffer_ids, const int * leaf_buffer_ids) {
    return vorn_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

bool vorn_gallocr_reserve(vorn_gallocr_t galloc, vorn_cgraph * graph) {
    // Null id arrays place every tensor in buffer id 0.
    return vorn_gallocr_reserve_n(galloc, graph, nullptr, nullptr);
}

// Plans without allocating and reports the bytes each id would need; sizes must have room for
// n_buffers entries. This replaces the stored plan and drops buffers too small for it, so a real
// reserve is needed before placing with several buffer types. Ids that share a type each report
// the same full total.
void vorn_gallocr_reserve_n_size(vorn_gallocr_t galloc, vorn_cgraph * graph,
                                 const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes) {
    VORN_ASSERT(vorn_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true));
    for (int i = 0; i < galloc->n_buffers; i++) {
        const vorn_dyn_tallocr * talloc = galloc->buf_tallocs[i];
        sizes[i] = 0;
        for (int c = 0; c < talloc->n_chunks; c++) {
            sizes[i] += vorn_dyn_tallocr_max_size(talloc, c);
        }
    }
}

bool vorn_gallocr_alloc_graph(vorn_gallocr_t galloc, vorn_cgraph * graph) {
    if (plan_is_stale(galloc, graph)) {
        // Without buffer ids from the caller only a single buffer type can be re-planned.
        if (galloc->n_buffers != 1) {
            return false;
        }
        if (!vorn_gallocr_reserve_n_impl(galloc, graph, nullptr, nullptr, false)) {
            return false;
        }
    }

    // Ids without buffers are passed over: their type may have had nothing to place.
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] == nullptr) {
            continue;
        }
        for (int c = 0; c < VORN_VBUFFER_MAX_CHUNKS && galloc->buffers[i]->chunks[c] != nullptr; c++) {
            vorn_backend_buffer_reset(galloc->buffers[i]->chunks[c]);
        }
    }

    // Leafs, then each node's sources, then the node: views find their source's buffer set by the
    // time they are reached. A failure returns at once and leaves the tensors placed so far as
    // they are.
    for (int i = 0; i < graph->n_leafs; i++) {
        if (init_tensor(galloc, graph->leafs[i], galloc->leaf_allocs[i]) != VORN_STATUS_SUCCESS) {
            return false;
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        const node_alloc & na = galloc->node_allocs[i];
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            if (node->src[j] != nullptr && init_tensor(galloc, node->src[j], na.src[j]) != VORN_STATUS_SUCCESS) {
                return false;
            }
        }
        if (init_tensor(galloc, node, na.dst) != VORN_STATUS_SUCCESS) {
            return false;
        }
    }
    return true;
}

// Zero when the id has no buffers or an earlier id shares them, so adding up all ids counts each
// buffer once.
size_t vorn_gallocr_get_buffer_size(vorn_gallocr_t galloc, int buffer_id) {
    VORN_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    const vbuffer * buf = galloc->buffers[buffer_id];
    if (buf == nullptr) {
        return 0;
    }
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == buf) {
            return 0;  // counted at the first id that holds it
        }
    }
    size_t size = 0;
    for (int c = 0; c < VORN_VBUFFER_MAX_CHUNKS && buf->chunks[c] != nullptr; c++) {
        size += vorn_backend_buffer_get_size(buf->chunks[c]);
    }
    return size;
}
