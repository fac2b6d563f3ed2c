// Computation graphs: the pointer hash set, forward expansion, use counts,
// views, copies and the training-graph reset.

#include "vorn-impl.h"

#include <atomic>
#include <new>
#include <vector>

// Turns result tensors into a computation graph: a walk over their sources appends each newly met
// tensor after those it depends on, to `nodes` or `leafs`, and counts its uses. A tensor's slot in
// the visited hash set also indexes the use counts and gradient tables, so entries must be moved
// along with their keys, as the graph copy does. A graph, its arrays and its hash set share one
// block of context memory, which ties the size computation to the layout code. Views borrow a
// parent's arrays and must not outlive them.
static const size_t hash_primes[] = {
    2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101,
    262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757,
    268435459, 536870923, 1073741827, 2147483659,
};
static const size_t n_hash_primes = sizeof(hash_primes) / sizeof(hash_primes[0]);

// Binary search for the first listed prime not below `min_sz`: 100 gives 131, and 131 gives
// itself, so a size taken from the table passes through unchanged. Beyond the last prime the
// request is merely made odd.
size_t vorn_hash_size(size_t min_sz) {
    size_t l = 0;
    size_t r = n_hash_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (hash_primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    return l < n_hash_primes ? hash_primes[l] : (min_sz | 1);
}

struct vorn_hash_set vorn_hash_set_new(size_t size) {
    size = vorn_hash_size(size);
    struct vorn_hash_set result;
    result.size = size;
    // Keys start uninitialised. A key means something only when its bit in `used` is set, so test
    // the bit before reading the key.
    result.keys = (vorn_tensor **) vorn_malloc(sizeof(vorn_tensor *) * size);
    result.used = (vorn_bitset_t *) vorn_calloc(vorn_bitset_size(size), sizeof(vorn_bitset_t));
    return result;
}

void vorn_hash_set_reset(struct vorn_hash_set * hash_set) {
    // Clearing the bits is enough to empty the set; old keys stay behind and are ignored.
    memset(hash_set->used, 0, sizeof(vorn_bitset_t) * vorn_bitset_size(hash_set->size));
}

void vorn_hash_set_free(struct vorn_hash_set * hash_set) {
    // For sets made by `vorn_hash_set_new`. A graph's own set lies inside context memory and must
    // not be passed here.
    free(hash_set->used);
    free(hash_set->keys);
}

// ---------------------------------------------------------------- graph memory

static size_t graph_nbytes(size_t size, bool grads) {
    // Nodes and leafs can each reach `size` and share one set, hence the doubling. A size of 8
    // asks for 16 slots and gets 17.
    const size_t hash_size = vorn_hash_size(size * 2);
    size_t nbytes = sizeof(vorn_cgraph);
    nbytes += size * sizeof(vorn_tensor *) * 2;       // nodes, leafs
    nbytes += hash_size * sizeof(int32_t);            // use_counts
    // An odd number of 4-byte counts would misalign the pointers that follow: with 17 slots and
    // 8-byte pointers, 68 bytes of counts need 4 bytes of padding.
    nbytes = VORN_PAD(nbytes, sizeof(void *));
    nbytes += hash_size * sizeof(vorn_tensor *);      // hash keys
    if (grads) {
        nbytes += hash_size * sizeof(vorn_tensor *) * 2; // grads, grad_accs
    }
    nbytes += vorn_bitset_size(hash_size) * sizeof(vorn_bitset_t);
    return nbytes;
}

size_t vorn_graph_overhead_custom(size_t size, bool grads) {
    return VORN_OBJECT_SIZE + VORN_PAD(graph_nbytes(size, grads), VORN_MEM_ALIGN);
}

size_t vorn_graph_overhead(void) {
    return vorn_graph_overhead_custom(VORN_DEFAULT_GRAPH_SIZE, false);
}

vorn_cgraph * vorn_new_graph_custom(vorn_context * ctx, size_t size, bool grads) {
    VORN_ASSERT(size <= INT32_MAX);
    const size_t obj_size = graph_nbytes(size, grads);
    struct vorn_object * obj = vorn_new_object(ctx, VORN_OBJECT_TYPE_GRAPH, obj_size);
    VORN_ASSERT(obj != NULL);  // the pool has already said why
    vorn_cgraph * cgraph = (vorn_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = vorn_hash_size(size * 2);

    // Lays out the block in the order in which `graph_nbytes` adds it up. A new array has to be
    // added in both places; the assertion below catches a mismatch in the total.
    char * p = (char *) (cgraph + 1);
    vorn_tensor ** nodes_ptr = (vorn_tensor **) p;       p += size * sizeof(vorn_tensor *);
    vorn_tensor ** leafs_ptr = (vorn_tensor **) p;       p += size * sizeof(vorn_tensor *);
    int32_t * use_counts_ptr = (int32_t *) p;            p += hash_size * sizeof(int32_t);
    p = (char *) cgraph + VORN_PAD((size_t) (p - (char *) cgraph), sizeof(void *));
    vorn_tensor ** hash_keys_ptr = (vorn_tensor **) p;   p += hash_size * sizeof(vorn_tensor *);
    vorn_tensor ** grads_ptr = nullptr;
    vorn_tensor ** grad_accs_ptr = nullptr;
    if (grads) {
        grads_ptr = (vorn_tensor **) p;                  p += hash_size * sizeof(vorn_tensor *);
        grad_accs_ptr = (vorn_tensor **) p;              p += hash_size * sizeof(vorn_tensor *);
    }
    vorn_bitset_t * hash_used = (vorn_bitset_t *) p;     p += vorn_bitset_size(hash_size) * sizeof(vorn_bitset_t);

    VORN_ASSERT((size_t) (p - (char *) cgraph) == obj_size);

    *cgraph = vorn_cgraph{};
    cgraph->size = (int) size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes = nodes_ptr;
    cgraph->grads = grads_ptr;
    cgraph->grad_accs = grad_accs_ptr;
    cgraph->leafs = leafs_ptr;
    cgraph->use_counts = use_counts_ptr;
    cgraph->visited_hash_set = {hash_size, hash_used, hash_keys_ptr};
    cgraph->order = VORN_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    cgraph->uid = 0;

    // The block is not assumed to be zeroed. Use counts are left unset on purpose: a count is
    // written when a tensor claims its slot.
    vorn_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        memset(cgraph->grads, 0, hash_size * sizeof(vorn_tensor *));
        memset(cgraph->grad_accs, 0, hash_size * sizeof(vorn_tensor *));
    }
    return cgraph;
}

vorn_cgraph * vorn_new_graph(vorn_context * ctx) {
    return vorn_new_graph_custom(ctx, VORN_DEFAULT_GRAPH_SIZE, false);
}

// ---------------------------------------------------------------- building

namespace {

// One tensor being visited: either met for the first time (its sources are
// walked and counted, then it is appended) or met again on a computing path
// (sources not yet flagged for computation are walked again, nothing counted).
struct visit_frame {
    vorn_tensor * node;
    size_t slot;
    int    next;     // sources handled so far
    bool   is_new;
    // Handed on to the children, so the compute flag spreads down from the root.
    bool   compute;
};

// Source index of the k-th source to walk for a newly met node.
int source_index(const vorn_cgraph * cgraph, int k) {
    // Right-to-left order mirrors the index, so k = 0 picks the last source slot. This changes the
    // order in which tensors are appended, not which ones are.
    return cgraph->order == VORN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT ? VORN_MAX_SRC - 1 - k : k;
}

void append_node_or_leaf(vorn_cgraph * cgraph, vorn_tensor * node) {
    // A parameter has no operation but is still listed among the nodes. The choice is made here,
    // once, so `vorn_set_param` has to be called before the tensor joins a graph.
    if (node->op == VORN_OP_NONE && !(node->flags & VORN_TENSOR_FLAG_PARAM)) {
        VORN_ASSERT(cgraph->n_leafs < cgraph->size);
        if (node->name[0] == '\0') {
            vorn_name_numbered(node, "leaf_", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        VORN_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') {
            // The number is the position in the list, not a count of unnamed tensors: with two
            // nodes present, an unnamed third one gets number 2. Existing names are kept.
            vorn_name_numbered(node, "node_", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes++] = node;
    }
}

// The walk is iterative so that deep chains cannot exhaust a small thread
// stack; it visits, names and counts exactly as the recursive definition does.
void visit_parents(vorn_cgraph * cgraph, vorn_tensor * root, bool compute) {
    std::vector<visit_frame> stack;
    stack.reserve(64);

    // Enters a tensor: returns true with its slot in *slot_out when nothing
    // is left to walk, otherwise pushes a frame.
    auto enter = [&](vorn_tensor * node, bool comp, size_t * slot_out) -> bool {
        // Set before the visited check, so that a tensor first met on a path that is not computed
        // still gets the flag on a later one that is.
        if (comp && node->op != VORN_OP_NONE) {
            node->flags |= VORN_TENSOR_FLAG_COMPUTE;
        }
        const size_t node_hash_pos = vorn_hash_find(&cgraph->visited_hash_set, node);
        VORN_ASSERT(node_hash_pos != VORN_HASHSET_FULL);
        if (!vorn_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
            cgraph->visited_hash_set.keys[node_hash_pos] = node;
            // Claiming the slot on entry gives a tensor a single `is_new` frame per graph, so it
            // is appended once.
            vorn_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
            cgraph->use_counts[node_hash_pos] = 0;
            stack.push_back({node, node_hash_pos, 0, true, comp});
            return false;
        }
        if (comp) {
            // A known tensor is walked again only to spread the flag; `is_new` = false keeps it
            // from being appended twice and its sources from being counted twice.
            stack.push_back({node, node_hash_pos, 0, false, comp});
            return false;
        }
        *slot_out = node_hash_pos;
        return true;
    };

    size_t slot;
    if (enter(root, compute, &slot)) {
        return;
    }
    while (!stack.empty()) {
        visit_frame & frame = stack.back();
        vorn_tensor * child = nullptr;
        while (frame.next < VORN_MAX_SRC && child == nullptr) {
            const int k = frame.next++;
            if (frame.is_new) {
                child = frame.node->src[source_index(cgraph, k)];
            } else {
                vorn_tensor * src = frame.node->src[k];
                // Stopping at flagged sources keeps repeated walks short: whatever lies below them
                // was flagged by the walk that reached them.
                if (src != nullptr && !(src->flags & VORN_TENSOR_FLAG_COMPUTE)) {
                    child = src;
                }
            }
        }
        if (child != nullptr) {
            // A child is counted here if `enter` pushed no frame, or else when its frame is
            // popped, never in both places. If a new tensor uses `a` as both src[0] and src[1],
            // `a` gains 2.
            const bool parent_counts = frame.is_new;
            // `frame` may move when the stack grows: read what is needed first
            if (enter(child, frame.compute, &slot) && parent_counts) {
                cgraph->use_counts[slot]++;
            }
            continue;
        }
        // every source handled: finish this tensor and report its slot upward
        const visit_frame done = frame;
        stack.pop_back();
        // Appending after the sources are done places a tensor behind everything it reads.
        if (done.is_new) {
            append_node_or_leaf(cgraph, done.node);
        }
        // The frame now on top is the one that asked for `done`, and it counts its sources only on
        // its own first visit.
        if (!stack.empty() && stack.back().is_new) {
            cgraph->use_counts[done.slot]++;
        }
    }
}

void build_forward_impl(vorn_cgraph * cgraph, vorn_tensor * tensor, bool compute) {
    const int n0 = cgraph->n_nodes;
    try {
        visit_parents(cgraph, tensor, compute);
    } catch (const std::bad_alloc &) {
        // a half-walked graph cannot be finished or undone: a clean stop
        VORN_ABORT("%s: out of memory while walking the graph from %s", __func__, tensor->name);
    }
    const int n_new = cgraph->n_nodes - n0;
    // The root's frame lies at the bottom of the stack and finishes last, so it must be the last
    // node added. Adding nothing is valid, for instance when the tensor was already in the graph.
    if (n_new > 0) {
        VORN_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

} // namespace

void vorn_build_forward_expand(vorn_cgraph * cgraph, vorn_tensor * tensor) {
    build_forward_impl(cgraph, tensor, true);
}

vorn_tensor * vorn_build_forward_select(vorn_cgraph * cgraph, vorn_tensor ** tensors, int n_tensors, int idx) {
    VORN_ASSERT(idx >= 0 && idx < n_tensors);
    // Every candidate enters the graph, so its set of nodes does not depend on `idx`; only the
    // chosen one spreads the compute flag. Sources it shares with an earlier candidate are flagged
    // by walking them again.
    for (int i = 0; i < n_tensors; i++) {
        build_forward_impl(cgraph, tensors[i], i == idx);
    }
    return tensors[idx];
}

void vorn_graph_add_node(vorn_cgraph * cgraph, vorn_tensor * tensor) {
    // Appends without visiting: the tensor gets no hash slot and its sources are not added or
    // counted, so the caller is responsible for the order.
    VORN_ASSERT(cgraph->size > cgraph->n_nodes);
    cgraph->nodes[cgraph->n_nodes] = tensor;
    cgraph->n_nodes++;
}

// ---------------------------------------------------------------- access

int vorn_graph_size(const vorn_cgraph * cgraph) { return cgraph->size; }
int vorn_graph_n_nodes(const vorn_cgraph * cgraph) { return cgraph->n_nodes; }
vorn_tensor ** vorn_graph_nodes(const vorn_cgraph * cgraph) { return cgraph->nodes; }

vorn_tensor * vorn_graph_node(const vorn_cgraph * cgraph, int i) {
    if (i < 0) {
        // Negative indices count from the end: with 10 nodes, -1 is node 9 and -10 is node 0,
        // while -11 fails the assertion.
        VORN_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    VORN_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

vorn_tensor * vorn_graph_get_tensor(const vorn_cgraph * cgraph, const char * name) {
    // Leafs are searched first, so for duplicate names a leaf wins over a node, and an earlier
    // entry over a later one.
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) {
            return cgraph->leafs[i];
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) {
            return cgraph->nodes[i];
        }
    }
    return nullptr;
}

static vorn_tensor * graph_slot_entry(const vorn_cgraph * cgraph, vorn_tensor * const * table, const vorn_tensor * node) {
    if (table == nullptr) {
        return nullptr;
    }
    const size_t slot = vorn_hash_find(&cgraph->visited_hash_set, node);
    // The search can end at a free slot for a tensor the graph does not know; the bit test keeps
    // that slot's contents from being taken for an answer.
    if (slot == VORN_HASHSET_FULL || !vorn_bitset_get(cgraph->visited_hash_set.used, slot)) {
        return nullptr;
    }
    return table[slot];
}

vorn_tensor * vorn_graph_get_grad(const vorn_cgraph * cgraph, const vorn_tensor * node) {
    return graph_slot_entry(cgraph, cgraph->grads, node);
}

vorn_tensor * vorn_graph_get_grad_acc(const vorn_cgraph * cgraph, const vorn_tensor * node) {
    return graph_slot_entry(cgraph, cgraph->grad_accs, node);
}

int32_t vorn_graph_use_count(const vorn_cgraph * cgraph, const vorn_tensor * t) {
    const struct vorn_hash_set * hs = &cgraph->visited_hash_set;
    // A graph without a hash set answers 0 instead of searching an empty table.
    if (hs->size == 0 || hs->keys == NULL) {
        return 0;
    }
    const size_t slot = vorn_hash_find(hs, t);
    if (slot == VORN_HASHSET_FULL || !vorn_bitset_get(hs->used, slot)) {
        return 0;
    }
    return cgraph->use_counts[slot];
}

// ---------------------------------------------------------------- views and copies

struct vorn_cgraph vorn_graph_view(vorn_cgraph * cgraph0, int i0, int i1) {
    // The range is half-open: i0 = 2 and i1 = 5 select nodes 2, 3 and 4, and equal bounds give an
    // empty view.
    VORN_ASSERT(0 <= i0 && i0 <= i1 && i1 <= cgraph0->n_nodes);
    vorn_cgraph cgraph{};
    // Zero capacity makes the append assertions fail on a view, which protects the parent's node
    // array from being written through it.
    cgraph.size = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes = cgraph0->nodes + i0;
    cgraph.grads = nullptr;
    cgraph.grad_accs = nullptr;
    cgraph.leafs = nullptr;
    // Shared with the parent, so a use count also covers uses outside the viewed range.
    cgraph.use_counts = cgraph0->use_counts;
    cgraph.visited_hash_set = cgraph0->visited_hash_set;
    cgraph.order = cgraph0->order;
    cgraph.uid = 0;
    return cgraph;
}

void vorn_graph_cpy(const vorn_cgraph * src, vorn_cgraph * dst) {
    VORN_ASSERT(dst->size >= src->n_leafs);
    VORN_ASSERT(dst->size >= src->n_nodes);
    VORN_ASSERT(dst->visited_hash_set.size >= src->visited_hash_set.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }

    for (size_t i = 0; i < src->visited_hash_set.size; ++i) {
        if (vorn_bitset_get(src->visited_hash_set.used, i)) {
            // Slots are looked up afresh because the two sets may differ in size; copying counts
            // by index would attach them to the wrong tensors.
            const size_t new_hash_pos = vorn_hash_insert(&dst->visited_hash_set, src->visited_hash_set.keys[i]);
            // the destination must not know the tensor yet: its use count would have no slot
            VORN_ASSERT(new_hash_pos != VORN_HASHSET_ALREADY_EXISTS);
            dst->use_counts[new_hash_pos] = src->use_counts[i];
        }
    }

    // Cleared even if the source has no gradients, since the destination may hold entries from
    // earlier use.
    if (dst->grads) {
        memset(dst->grads, 0, dst->visited_hash_set.size * sizeof(vorn_tensor *));
        memset(dst->grad_accs, 0, dst->visited_hash_set.size * sizeof(vorn_tensor *));
    }
    if (src->grads) {
        VORN_ASSERT(dst->grads != NULL);
        VORN_ASSERT(dst->grad_accs != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            // Only nodes carry their gradients over; the slots of leafs stay null.
            const size_t igrad_src = vorn_hash_find(&src->visited_hash_set, src->nodes[i]);
            const size_t igrad_dst = vorn_hash_find(&dst->visited_hash_set, dst->nodes[i]);

            VORN_ASSERT(igrad_src != VORN_HASHSET_FULL);
            VORN_ASSERT(vorn_bitset_get(src->visited_hash_set.used, igrad_src));
            VORN_ASSERT(igrad_dst != VORN_HASHSET_FULL);
            VORN_ASSERT(vorn_bitset_get(dst->visited_hash_set.used, igrad_dst));

            dst->grads[igrad_dst] = src->grads[igrad_src];
            dst->grad_accs[igrad_dst] = src->grad_accs[igrad_src];
        }
    }
}

vorn_cgraph * vorn_graph_dup(vorn_context * ctx, const vorn_cgraph * cgraph, bool force_grads) {
    // With `force_grads`, a copy of a graph without gradients gets empty tables that can be filled
    // later.
    vorn_cgraph * result = vorn_new_graph_custom(ctx, (size_t) cgraph->size, cgraph->grads || force_grads);
    vorn_graph_cpy(cgraph, result);
    return result;
}

void vorn_graph_clear(vorn_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    // Use counts need no clearing, because a slot's count is reset when a tensor claims it again.
    vorn_hash_set_reset(&cgraph->visited_hash_set);
    // gradient slots are indexed by hash slot: stale entries would attach to new tensors
    if (cgraph->grads) {
        memset(cgraph->grads, 0, cgraph->visited_hash_set.size * sizeof(vorn_tensor *));
    }
    if (cgraph->grad_accs) {
        memset(cgraph->grad_accs, 0, cgraph->visited_hash_set.size * sizeof(vorn_tensor *));
    }
}

// ---------------------------------------------------------------- flags

void vorn_set_input(vorn_tensor * tensor) {
    tensor->flags |= VORN_TENSOR_FLAG_INPUT;
}

void vorn_set_output(vorn_tensor * tensor) {
    // A view shares its source's memory, so the flag is carried along the chain to the tensor that
    // owns the data.
    for (vorn_tensor * t = tensor; t != nullptr; t = t->view_src) {
        t->flags |= VORN_TENSOR_FLAG_OUTPUT;
    }
}

void vorn_set_param(vorn_tensor * tensor) {
    // Only a tensor that no operation produces can be a parameter.
    VORN_ASSERT(tensor->op == VORN_OP_NONE);
    tensor->flags |= VORN_TENSOR_FLAG_PARAM;
}

void vorn_set_loss(vorn_tensor * tensor) {
    VORN_ASSERT(vorn_is_scalar(tensor));
    VORN_ASSERT(tensor->type == VORN_TYPE_F32);
    tensor->flags |= VORN_TENSOR_FLAG_LOSS;
}

// ---------------------------------------------------------------- identifier

static std::atomic<uint64_t> g_graph_uid{1};

uint64_t vorn_graph_next_uid(void) {
    // Relaxed order suffices because only uniqueness matters, not the order relative to other
    // memory. Counting starts at 1, which keeps 0 for graphs and views that have not been given an
    // identifier.
    return g_graph_uid.fetch_add(1, std::memory_order_relaxed);
}
