// Splitting: every node gets a backend, the node sequence is cut into splits
// of one backend each, every tensor a split reads from a backend whose memory
// it cannot use gets a copy, and the scheduler's own graph lists each split's
// input copies just before its nodes, so that the graph allocator keeps a
// copy alive through its split and its source alive until it is made.

#include "sched-impl.h"

#include <stdio.h>

#include <utility>

namespace {

// ---------------------------------------------------------------- lists that grow

void grow_list(vorn_tensor *** list, int * capacity, const char * func, const char * what, const char * abort_text) {
    // A capacity of zero means nothing has been allocated yet: that first growth goes to
    // VORN_SCHED_MAX_SPLIT_INPUTS slots without a message. Later growths double the list and log a
    // warning.
    const int old_capacity = *capacity;
    const int new_capacity = old_capacity == 0 ? VORN_SCHED_MAX_SPLIT_INPUTS : old_capacity * 2;
    if (old_capacity != 0) {
        VORN_LOG_WARN("%s: increasing %s capacity from %d to %d\n", func, what, old_capacity, new_capacity);
    }
    const size_t bytes = (size_t) new_capacity * sizeof(vorn_tensor *);
    // realloc on a null list acts as malloc, so one call serves both the first growth and the
    // later ones. The caller's pointer and capacity change only once it has succeeded.
    vorn_tensor ** grown = (vorn_tensor **) realloc(*list, bytes);
    if (grown == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate %zu bytes\n", func, bytes);
        VORN_ABORT("%s", abort_text);
    }
    *list = grown;
    *capacity = new_capacity;
}

// Records the source tensor itself, not its copy; build_sched_graph finds the copy again through
// the copy table. The array belongs to the split slot and outlives the pass, because cut_splits
// resets n_inputs but keeps the storage and its capacity.
void append_split_input(struct vorn_backend_sched_split * split, vorn_tensor * t) {
    if (split->n_inputs >= split->inputs_capacity) {
        grow_list(&split->inputs, &split->inputs_capacity, "vorn_backend_sched_split_inputs_grow",
                  "split inputs", "failed to grow split inputs container");
    }
    split->inputs[split->n_inputs++] = t;
}

// Fed by cut_splits only when the scheduler has several copies, so with a single copy the list
// stays empty and build_sched_graph counts zero graph inputs.
void append_graph_input(vorn_backend_sched_t sched, vorn_tensor * t) {
    if (sched->n_graph_inputs >= sched->graph_inputs_capacity) {
        grow_list(&sched->graph_inputs, &sched->graph_inputs_capacity, "vorn_backend_sched_graph_inputs_grow",
                  "graph inputs", "failed to grow graph inputs container");
    }
    sched->graph_inputs[sched->n_graph_inputs++] = t;
}

// Returns the slot for split number index and makes room for it if needed. One doubling is enough
// because cut_splits raises the index by one at a time: with 16 slots, index 16 gives 32. Growing
// may move the array, so a split pointer obtained earlier must not be used after this call.
struct vorn_backend_sched_split * open_split(vorn_backend_sched_t sched, int index) {
    if (index >= sched->splits_capacity) {
        const int old_capacity = sched->splits_capacity;
        const int new_capacity = old_capacity * 2;
        auto * grown = (struct vorn_backend_sched_split *) realloc(sched->splits, new_capacity * sizeof(sched->splits[0]));
        VORN_ASSERT(grown != NULL);
        sched->splits = grown;
        // New slots must be zero: a null inputs pointer with capacity 0 is what grow_list takes as
        // a list not yet allocated, and vorn_backend_sched_free frees the inputs of every slot,
        // used or not.
        memset(sched->splits + old_capacity, 0, (new_capacity - old_capacity) * sizeof(sched->splits[0]));
        sched->splits_capacity = new_capacity;
        VORN_ASSERT(sched->splits != NULL);
    }
    return &sched->splits[index];
}

// A copy of t for backend b: t's type, extents and strides, named for b.
vorn_tensor * make_copy(vorn_backend_sched_t sched, vorn_tensor * t, int b, int c) {
    // The copy is created in sched->ctx, so it lives only until the next splitting pass rebuilds
    // that context. Strides are carried over one by one so that the copy has the same layout as t
    // even when t is not densely packed.
    vorn_tensor * copy = vorn_dup_tensor(sched->ctx, t);
    for (int k = 0; k < VORN_MAX_DIMS; k++) {
        copy->nb[k] = t->nb[k];
    }
    vorn_format_name(copy, "%s#%s#%d", vorn_backend_name(sched->backends[b]), t->name, c);
    if (sched->n_copies > 1) {
        vorn_set_input(copy);
        vorn_set_output(copy);
    }
    // Tells the next splitting pass that the copy table holds pointers into a context about to be
    // rebuilt and has to be cleared first.
    sched->has_copies = true;
    return copy;
}

// Looks at the tensor's own buffer only. A tensor without one, such as a view that reaches its
// memory through view_src, does not count as a weight here.
bool in_weights_buffer(const vorn_tensor * t) {
    return t->buffer != nullptr && vorn_backend_buffer_get_usage(t->buffer) == VORN_BACKEND_BUFFER_USAGE_WEIGHTS;
}

// ---------------------------------------------------------------- passes

void assign_preallocated(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    // Only entries still at -1 are filled in, so a backend set through
    // vorn_backend_sched_set_tensor_backend, or kept from an earlier pass without a reset, is not
    // recomputed. An entry may well remain -1 afterwards; the later passes deal with those.
    auto visit = [&](vorn_tensor * t) {
        int * id = sched_tensor_id(sched, t);
        if (*id == -1) {
            *id = vorn_backend_sched_backend_id_from_cur(sched, t);
        }
    };
    for (int i = 0; i < graph->n_leafs; i++) {
        visit(graph->leafs[i]);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        visit(graph->nodes[i]);
    }
}

// One sweep: assigned nodes set the current backend, unassigned ones take it
// when it can run them. With cpu_stops, nodes of the last backend end a run.
void expand_sweep(vorn_backend_sched_t sched, vorn_cgraph * graph, bool forward, bool cpu_stops) {
    // Nothing is assigned until the sweep meets a node that has a backend, so unassigned nodes
    // ahead of it are left for the sweep in the other direction.
    int cur = -1;
    for (int k = 0; k < graph->n_nodes; k++) {
        vorn_tensor * node = graph->nodes[forward ? k : graph->n_nodes - 1 - k];
        // Views neither take a backend here nor interrupt a run: the current backend carries on
        // past them.
        if (vorn_op_is_view(node->op)) {
            continue;
        }
        int * id = sched_tensor_id(sched, node);
        if (*id != -1) {
            // The last backend is the CPU. With cpu_stops it resets the run instead of starting
            // one, so a CPU node neither spreads itself nor lets the accelerator before it spread
            // across.
            cur = (cpu_stops && *id == sched->n_backends - 1) ? -1 : *id;
        } else if (cur != -1 && vorn_backend_supports_op(sched->backends[cur], node)) {
            *id = cur;
        }
    }
}

// Nodes move to an earlier backend sharing their buffer type; unassigned ones
// go where most of their sources can be read.
void upgrade_and_place(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        if (vorn_op_is_view(node->op)) {
            continue;
        }
        int * id = sched_tensor_id(sched, node);
        if (*id == -1) {
            // Starting the count at -1 lets a backend win that can run the node but read none of
            // its sources. The comparison is strict, so ties go to the lower index: counts of 1, 2
            // and 2 choose backend 1. If no backend supports the node, best stays -1 and so does
            // the node.
            int best = -1;
            int best_count = -1;
            for (int b = 0; b < sched->n_backends; b++) {
                if (!vorn_backend_supports_op(sched->backends[b], node)) {
                    continue;
                }
                int count = 0;
                for (int j = 0; j < VORN_MAX_SRC; j++) {
                    vorn_tensor * src = node->src[j];
                    if (src == nullptr) {
                        continue;
                    }
                    // A source counts when it, or the tensor it views, already has a backend;
                    // otherwise its future memory is unknown.
                    const bool assigned = *sched_tensor_id(sched, src) != -1 ||
                                          (src->view_src != nullptr && *sched_tensor_id(sched, src->view_src) != -1);
                    if (assigned && vorn_backend_sched_buffer_supported(sched, src, b)) {
                        count++;
                    }
                }
                if (count > best_count) {
                    best = b;
                    best_count = count;
                }
            }
            *id = best;
        } else if (*id > 0) {
            const int b = *id;
            // Backends are tried from index 0 upwards and the first fit wins. An equal buffer type
            // means the node's result stays in the same kind of memory, so the move does not
            // change who can read it.
            for (int a = 0; a < b; a++) {
                if (sched->bufts[a] != sched->bufts[b] || !vorn_backend_supports_op(sched->backends[a], node)) {
                    continue;
                }
                // One source that backend a cannot read rules the move out, since it would force a
                // copy that the present placement may not need.
                bool all = true;
                for (int j = 0; j < VORN_MAX_SRC && all; j++) {
                    vorn_tensor * src = node->src[j];
                    all = src == nullptr || vorn_backend_sched_buffer_supported(sched, src, a);
                }
                if (all) {
                    *id = a;
                    break;
                }
            }
        }
    }
}

// Closes the remaining gaps so that cut_splits can rely on every node having a backend. A node
// tries its view source first, then the first backend that supports it; sources without a backend
// follow the tensor they view or else the node itself.
void assign_remaining(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        int * cur_backend_id = sched_tensor_id(sched, node);
        if (*cur_backend_id == -1 && node->view_src != nullptr) {
            *cur_backend_id = *sched_tensor_id(sched, node->view_src);
        }
        // The node is placed before its sources take its backend, so that a
        // source without memory of its own (a plain leaf) never stays unplaced.
        if (*cur_backend_id == -1) {
            for (int b = 0; b < sched->n_backends; b++) {
                if (vorn_backend_supports_op(sched->backends[b], node)) {
                    *cur_backend_id = b;
                    break;
                }
            }
        }
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            int * src_backend_id = sched_tensor_id(sched, src);
            if (*src_backend_id == -1) {
                *src_backend_id = src->view_src != nullptr ? *sched_tensor_id(sched, src->view_src) : *cur_backend_id;
            }
        }
        // Stops here when no backend can run the node, before a split could be opened for backend
        // -1.
        VORN_ASSERT(*cur_backend_id != -1);
    }
}

// Does a node on the current split's backend still have to start a new split?
bool needs_new_split(vorn_backend_sched_t sched, const struct vorn_backend_sched_split * split, vorn_tensor * node, int cur) {
    // Cutting a split that has no inputs yet would gain nothing. The test also guards the capacity
    // check below: a fresh slot has n_inputs 0 and inputs_capacity 0, which would otherwise read
    // as a full list.
    if (split->n_inputs == 0) {
        return false;
    }
    for (int j = 0; j < VORN_MAX_SRC; j++) {
        vorn_tensor * src = node->src[j];
        if (src == nullptr) {
            continue;
        }
        // A split's input copies are listed before all of its nodes, so a weight copied into the
        // running split would take up memory during nodes that never read it; a cut delays it. The
        // capacity test looks for one free slot only: a node bringing two new inputs to a list
        // with one slot left stays in the split, and append_split_input grows the list.
        const int src_backend_id = *sched_tensor_id(sched, src);
        // a weight of another backend that cur cannot read
        if (in_weights_buffer(src) && src_backend_id != cur && !vorn_backend_sched_buffer_supported(sched, src, cur)) {
            return true;
        }
        // no room left for one more input
        if (split->n_inputs >= split->inputs_capacity && src_backend_id != cur &&
            *sched_tensor_copy(sched, src, cur, 0) == nullptr && !vorn_backend_sched_buffer_supported(sched, src, cur)) {
            return true;
        }
    }
    return false;
}

void cut_splits(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    int i = 0;
    // Looks for the first node that computes something, since it names the first split's backend.
    // The skipped views still belong to that split, which starts at index 0.
    while (i < graph->n_nodes && vorn_op_is_view(graph->nodes[i]->op)) {
        i++;
    }

    int i_split = 0;
    struct vorn_backend_sched_split * split = open_split(sched, 0);
    // a graph of views alone computes nothing: its one split names the CPU
    split->backend_id = i < graph->n_nodes ? *sched_tensor_id(sched, graph->nodes[i]) : sched->n_backends - 1;
    split->i_start = 0;
    split->n_inputs = 0;
    int cur = split->backend_id;

    for (; i < graph->n_nodes; i++) {
        vorn_tensor * node = graph->nodes[i];
        // A view stays in whichever split is open when it is reached, even if the next computing
        // node starts another one. It is also skipped before its sources are examined, so none are
        // copied for it.
        if (vorn_op_is_view(node->op)) {
            continue;
        }
        const int node_backend_id = *sched_tensor_id(sched, node);
        VORN_ASSERT(node_backend_id != -1);

        if (node_backend_id != cur || needs_new_split(sched, split, node, cur)) {
            // i_end is exclusive and the next split starts at the same index, so the ranges cover
            // the graph without gaps. Nodes on backends 0, 0, 1, 1 give the splits 0 to 2 and 2 to
            // 4. The end must be written before open_split, which may move the array that split
            // points into.
            split->i_end = i;
            i_split++;
            split = open_split(sched, i_split);
            split->backend_id = node_backend_id;
            split->i_start = i;
            split->n_inputs = 0;
            cur = node_backend_id;
        }

        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            const int src_backend_id = *sched_tensor_id(sched, src);
            VORN_ASSERT(src_backend_id != -1);

            // a parallel scheduler gives each graph input one tensor per copy
            if ((src->flags & VORN_TENSOR_FLAG_INPUT) && sched->n_copies > 1 &&
                *sched_tensor_copy(sched, src, src_backend_id, 0) == nullptr) {
                // The slot of the current copy holds src itself and the others get new tensors:
                // with cur_copy 1, slot 1 is src. Slot 0 is filled in either case, which is why
                // testing it for null is enough to register each input once.
                for (int c = 0; c < sched->n_copies; c++) {
                    vorn_tensor * tensor_copy = c == sched->cur_copy ? src : make_copy(sched, src, src_backend_id, c);
                    vorn_set_input(tensor_copy);
                    vorn_set_output(tensor_copy);
                    *sched_tensor_copy(sched, src, src_backend_id, c) = tensor_copy;
                }
                sched->has_copies = true;
                append_graph_input(sched, src);
            }

            if (src_backend_id != cur && !vorn_backend_sched_buffer_supported(sched, src, cur)) {
                // Copies are kept per source and backend, not per split. A second split on the
                // same backend finds the entry filled, reuses the copy and does not list the
                // source among its own inputs.
                if (*sched_tensor_copy(sched, src, cur, 0) == nullptr) {
                    for (int c = 0; c < sched->n_copies; c++) {
                        *sched_tensor_copy(sched, src, cur, c) = make_copy(sched, src, cur, c);
                    }
                    append_split_input(split, src);
                }
                // This rewrites the caller's graph in place. From here on the node reads from a
                // tensor in sched->ctx, so the pointer is good only until the next splitting pass
                // rebuilds that context.
                node->src[j] = *sched_tensor_copy(sched, src, cur, sched->cur_copy);
            }
        }
    }
    // The last split is closed here because the loop ends one only when the next begins. There is
    // at least one split, even for a graph without nodes, where it runs from 0 to 0.
    split->i_end = graph->n_nodes;
    sched->n_splits = i_split + 1;
}

// ---------------------------------------------------------------- debug listing

void size_text(const vorn_tensor * t, char * out, size_t n) {
    // Sizes are rounded down to whole units: 1536 KiB prints as 1M, and 500 bytes as 0K.
    const size_t bytes = vorn_nbytes(t);
    if (bytes >> 20) {
        snprintf(out, n, "%zuM", bytes >> 20);
    } else {
        snprintf(out, n, "%zuK", bytes >> 10);
    }
}

// Looks without inserting: the listing names input copies that the set
// never holds, and must not fill it.
const char * tensor_backend_name(vorn_backend_sched_t sched, const vorn_tensor * t) {
    const size_t slot = vorn_hash_find(&sched->hash_set, t);
    // The slot found may be one that is not in use, so the bitset has to confirm it before the id
    // is read.
    if (slot == VORN_HASHSET_FULL || !vorn_bitset_get(sched->hash_set.used, slot)) {
        return "NULL";
    }
    const int id = sched->hv_tensor_backend_ids[slot];
    return id == -1 ? "NULL" : vorn_backend_name(sched->backends[id]);
}

// Uses the graph's own visited set, not the scheduler's, because use_counts is indexed by the
// slots of that set. A tensor the graph has not seen counts as 0.
int32_t use_count(const vorn_cgraph * graph, const vorn_tensor * t) {
    const size_t slot = vorn_hash_find(&graph->visited_hash_set, t);
    if (slot == VORN_HASHSET_FULL || !vorn_bitset_get(graph->visited_hash_set.used, slot)) {
        return 0;
    }
    return graph->use_counts[slot];
}

void print_assignments(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    char sz[32];
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        // This test comes before views are skipped, since a split may begin with a view and would
        // otherwise lose its heading.
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].i_start) {
            const struct vorn_backend_sched_split * split = &sched->splits[cur_split];
            VORN_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs", cur_split, vorn_backend_name(sched->backends[split->backend_id]),
                           split->n_inputs);
            if (split->n_inputs > 0) {
                VORN_LOG_DEBUG(": ");
                for (int j = 0; j < split->n_inputs; j++) {
                    size_text(split->inputs[j], sz, sizeof(sz));
                    VORN_LOG_DEBUG("[%s (%5.5s)] ", split->inputs[j]->name, sz);
                }
            }
            VORN_LOG_DEBUG("\n");
            cur_split++;
        }
        vorn_tensor * node = graph->nodes[i];
        // Level 1 prints the split headings only; the lines for single nodes need level 2.
        if (vorn_op_is_view(node->op) || sched->debug < 2) {
            continue;
        }
        size_text(node, sz, sizeof(sz));
        VORN_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i, vorn_op_desc(node), node->name, sz,
                       tensor_backend_name(sched, node), "", use_count(graph, node),
                       (node->flags & VORN_TENSOR_FLAG_COMPUTE) ? 1 : 0);
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            size_text(src, sz, sizeof(sz));
            VORN_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name, sz, tensor_backend_name(sched, src), "");
        }
        VORN_LOG_DEBUG("\n");
    }
}

// ---------------------------------------------------------------- the scheduler's graph

void build_sched_graph(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    // The ids of the last pass become the prev_ arrays and the older pair is overwritten below, so
    // both generations stay available without copying. This needs all four arrays to have the same
    // capacity, which vorn_backend_sched_grow_ids maintains.
    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    int n_inputs_total = 0;
    for (int i = 0; i < sched->n_splits; i++) {
        n_inputs_total += sched->splits[i].n_inputs;
    }
    // An upper bound for both lists. Each split input adds two nodes, a view and a copy, and with
    // several copies one leaf per copy; each graph input adds one leaf per copy. With 100 nodes,
    // 40 leafs, one copy and 3 split inputs it is 100 + 2 * 1 * 3 = 106, exactly the nodes needed.
    const int graph_size = std::max(graph->n_nodes, graph->n_leafs) +
                           2 * sched->n_copies * (sched->n_graph_inputs + n_inputs_total);
    sched->debug_prev_graph_size = sched->debug_graph_size;
    sched->debug_graph_size = graph_size;

    if (sched->graph.size < graph_size) {
        sched->graph.size = graph_size;
        sched->graph.nodes = (vorn_tensor **) realloc(sched->graph.nodes, graph_size * sizeof(vorn_tensor *));
        sched->graph.leafs = (vorn_tensor **) realloc(sched->graph.leafs, graph_size * sizeof(vorn_tensor *));
        VORN_ASSERT(sched->graph.nodes != NULL);
        VORN_ASSERT(sched->graph.leafs != NULL);
    }
    // the id arrays follow the graph, whatever its growth since construction
    vorn_backend_sched_grow_ids(sched, (size_t) graph_size);
    sched->graph.n_nodes = 0;
    sched->graph.n_leafs = 0;

    vorn_cgraph * graph_copy = &sched->graph;
    // A node and its backend id share an index. The id arrays have been grown to every graph size
    // asked for so far, so the assertion on the graph's size covers them too.
    auto add_node = [&](vorn_tensor * t, int backend_id) {
        VORN_ASSERT(graph_copy->n_nodes < graph_copy->size);
        sched->node_backend_ids[graph_copy->n_nodes] = backend_id;
        graph_copy->nodes[graph_copy->n_nodes++] = t;
    };
    auto add_leaf = [&](vorn_tensor * t, int backend_id) {
        VORN_ASSERT(graph_copy->n_leafs < graph_copy->size);
        sched->leaf_backend_ids[graph_copy->n_leafs] = backend_id;
        graph_copy->leafs[graph_copy->n_leafs++] = t;
    };

    for (int i = 0; i < sched->n_splits; i++) {
        struct vorn_backend_sched_split * split = &sched->splits[i];
        split->graph = vorn_graph_view(graph, split->i_start, split->i_end);

        vorn_backend_t backend = sched->backends[split->backend_id];
        // The backend's hook runs before the split's nodes are listed, so the scheduler's graph
        // takes them in the order the hook leaves behind.
        if (backend->iface.graph_optimize != nullptr) {
            backend->iface.graph_optimize(backend, &split->graph);
        }

        for (int j = 0; j < split->n_inputs; j++) {
            vorn_tensor * input = split->inputs[j];
            vorn_tensor * input_cpy = *sched_tensor_copy(sched, input, split->backend_id, sched->cur_copy);

            // keeps the source alive until its copy has been made
            vorn_tensor * input_dep = vorn_view_tensor(sched->ctx, input);
            input_dep->src[0] = input;
            // The view is listed under the source's backend and the copy under the split's.
            // Swapping the two calls would let the source's last listed use fall before its copy
            // exists.
            add_node(input_dep, *sched_tensor_id(sched, input));
            add_node(input_cpy, split->backend_id);
        }
        for (int j = 0; j < split->graph.n_nodes; j++) {
            vorn_tensor * node = split->graph.nodes[j];
            add_node(node, *sched_tensor_id(sched, node));
        }
    }

    // The node list names only the current copy of each split input. The leafs name all of them,
    // so that the copies for the other rounds are part of the graph as well.
    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            vorn_tensor * input = sched->graph_inputs[i];
            const int backend_id = *sched_tensor_id(sched, input);
            for (int c = 0; c < sched->n_copies; c++) {
                add_leaf(*sched_tensor_copy(sched, input, backend_id, c), backend_id);
            }
        }
        for (int i = 0; i < sched->n_splits; i++) {
            struct vorn_backend_sched_split * split = &sched->splits[i];
            for (int j = 0; j < split->n_inputs; j++) {
                for (int c = 0; c < sched->n_copies; c++) {
                    add_leaf(*sched_tensor_copy(sched, split->inputs[j], split->backend_id, c), split->backend_id);
                }
            }
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        vorn_tensor * leaf = graph->leafs[i];
        add_leaf(leaf, *sched_tensor_id(sched, leaf));
    }

    for (int i = 0; i < sched->n_splits; i++) {
        sched->splits[i].graph.uid = vorn_graph_next_uid();
    }
}

} // namespace

// Splits the graph and leaves the result in sched->splits and sched->graph. The order of steps is
// fixed: the sweeps spread what assign_preallocated found, assign_remaining must have placed every
// node before cut_splits runs, and build_sched_graph needs the finished splits and copies. The
// nodes' sources are changed on the way.
void vorn_backend_sched_split_graph(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    // Copies made by an earlier pass live in the context rebuilt below; without
    // a reset in between their entries would dangle. Assignments stay.
    if (sched->has_copies) {
        memset(sched->hv_tensor_copies, 0,
               sched->hash_set.size * sched->n_backends * sched->n_copies * sizeof(vorn_tensor *));
        sched->has_copies = false;
    }

    sched->n_splits = 0;
    sched->n_graph_inputs = 0;
    // The tables are about to be filled, so the next vorn_backend_sched_reset must really clear
    // them.
    sched->is_reset = false;

    // The context is built anew on the same fixed buffer in every pass, so tensors made by the
    // previous pass are overwritten.
    vorn_free(sched->ctx);
    struct vorn_init_params params = {sched->context_buffer_size, sched->context_buffer, true};
    sched->ctx = vorn_init(params);
    if (sched->ctx == nullptr) {
        VORN_ABORT("%s: failed to initialize context\n", "vorn_backend_sched_split_graph");
    }

    graph->uid = vorn_graph_next_uid();

    assign_preallocated(sched, graph);

    // accelerators spread first, up and down, then the CPU into what is left
    expand_sweep(sched, graph, true, true);
    // With three backends and ids -1, 0, -1, 2, -1, where every operation is supported, the sweep
    // down gives -1, 0, 0, 2, -1 and this one 0, 0, 0, 2, -1. The next sweep lets the CPU, backend
    // 2, take the last node.
    expand_sweep(sched, graph, false, true);
    expand_sweep(sched, graph, true, false);
    expand_sweep(sched, graph, false, false);

    upgrade_and_place(sched, graph);
    assign_remaining(sched, graph);
    cut_splits(sched, graph);

    if (sched->debug != 0 && graph->n_nodes > 0) {
        print_assignments(sched, graph);
    }

    build_sched_graph(sched, graph);
}
