// Reserving sizes the compute buffers for a worst-case graph, allocating
// places one graph in them (planning again when it no longer fits), and
// computing runs the splits in order, bringing each split's inputs over from
// the backends that hold them.

#include "sched-impl.h"

#include <new>
#include <vector>

namespace {

// A buffer type that leaves is_host unset counts as not being host memory.
bool buft_is_host(vorn_backend_buffer_type_t buft) {
    return buft->iface.is_host != nullptr && buft->iface.is_host(buft);
}

// The lookup goes through sched_tensor_id, which inserts a tensor the set has not met, so this is
// not a read-only query.
vorn_backend_t backend_of_tensor(vorn_backend_sched_t sched, const vorn_tensor * t) {
    const int id = *sched_tensor_id(sched, t);
    return id == -1 ? nullptr : sched->backends[id];
}

// Tries to place the graph with the existing plan first, and only when that can't work waits for
// the backends and plans again. On false the caller leaves is_alloc unset.
bool alloc_splits(vorn_backend_sched_t sched) {
    // a change between backends that share a buffer type moves no memory
    auto changed = [&](const int * ids, const int * prev, int n) {
        for (int i = 0; i < n; i++) {
            if (ids[i] == prev[i]) {
                continue;
            }
            // The range tests come first so that an id of -1 never indexes bufts. Going from 0 to
            // 1 is no change when both use one buffer type; going from -1 to 0 always is.
            if (prev[i] < 0 || prev[i] >= sched->n_backends || ids[i] < 0 || ids[i] >= sched->n_backends ||
                sched->bufts[ids[i]] != sched->bufts[prev[i]]) {
                return true;
            }
        }
        return false;
    };
    const bool backend_ids_changed =
        changed(sched->node_backend_ids, sched->prev_node_backend_ids, sched->graph.n_nodes) ||
        changed(sched->leaf_backend_ids, sched->prev_leaf_backend_ids, sched->graph.n_leafs);

    // When ids have changed, the short circuit skips the attempt to allocate, since the old plan
    // was made for other buffer types.
    if (!backend_ids_changed && vorn_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        return true;
    }

    // At level 1 only an unexplained new plan stops the process: same buffer types and same graph
    // size as before. From level 2 on, any new plan does.
    if (sched->debug_realloc > 0) {
        if ((!backend_ids_changed && sched->debug_prev_graph_size == sched->debug_graph_size) || sched->debug_realloc >= 2) {
            VORN_ABORT("%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc = %d\n",
                       "vorn_backend_sched_alloc_splits", sched->debug_graph_size, sched->graph.n_nodes,
                       sched->graph.n_leafs, sched->debug_realloc);
        }
    }

    // planning again may move the split inputs: nothing may still be reading them
    for (int i = 0; i < sched->n_backends; i++) {
        vorn_backend_synchronize(sched->backends[i]);
    }

    if (!vorn_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids) ||
        !vorn_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        VORN_LOG_ERROR("%s: failed to allocate graph\n", "vorn_backend_sched_alloc_splits");
        return false;
    }
    return true;
}

// The experts of a host weight that a MUL_MAT_ID node uses, uploaded in runs
// of consecutive indices; the ids are read once per ids tensor.
struct expert_upload {
    // The cache key is the tensor's address. It holds for one compute_splits call, which owns the
    // object, so ids from an earlier run are never reused.
    const vorn_tensor * last_ids = nullptr;
    std::vector<int32_t> ids;
    // One bit per expert, set when some entry of the ids tensor names it.
    std::vector<vorn_bitset_t> used;

    // Fills only the selected experts of input_cpy, at the same offsets as in input. The rest of
    // the copy keeps whatever it held, so the node must read it through these same ids.
    void run(vorn_backend_sched_t sched, const struct vorn_backend_sched_split * split, int j,
             vorn_backend_t split_backend, vorn_tensor * input, vorn_tensor * input_cpy) {
        const int64_t n_expert = input->ne[2];
        const size_t expert_size = input->nb[2];

        // The weight is read below straight through input->data, so its own backend must have
        // finished with it.
        vorn_backend_synchronize(backend_of_tensor(sched, input));

        const vorn_tensor * node = split->graph.nodes[0];
        vorn_tensor * ids_tensor = node->src[2];
        vorn_backend_t ids_backend = split_backend;
        // a later input of this split may be that ids tensor, not yet copied
        for (int k = j + 1; k < split->n_inputs; k++) {
            vorn_tensor * later = split->inputs[k];
            if (*sched_tensor_copy(sched, later, split->backend_id, sched->cur_copy) == ids_tensor) {
                // Inputs are copied in order, so the copy of a later one still holds old ids. The
                // original is read instead, from the backend that holds it.
                ids_tensor = later;
                ids_backend = backend_of_tensor(sched, later);
                break;
            }
        }

        if (ids_tensor != last_ids) {
            const size_t nbytes = vorn_nbytes(ids_tensor);
            // Sized from the tensor's full byte extent, gaps between rows included, because the
            // loop below indexes by stride.
            ids.resize(nbytes / sizeof(int32_t));
            vorn_backend_tensor_get_async(ids_backend, ids_tensor, ids.data(), 0, nbytes);
            // The read is asynchronous: ids may not be looked at before this returns.
            vorn_backend_synchronize(ids_backend);

            used.assign(vorn_bitset_size((size_t) n_expert), 0);
            for (int64_t i1 = 0; i1 < ids_tensor->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < ids_tensor->ne[0]; i0++) {
                    // Byte strides turned into an index of 32-bit words. With nb[0] = 4 and nb[1]
                    // = 32, i1 = 2 and i0 = 3 give 64 / 4 + 12 / 4 = 19.
                    const size_t word = (i1 * ids_tensor->nb[1]) / sizeof(int32_t) + (i0 * ids_tensor->nb[0]) / sizeof(int32_t);
                    const int32_t id = ids[word];
                    // Guards both the bitset write and the offsets uploaded later.
                    VORN_ASSERT(id >= 0 && id < n_expert);
                    vorn_bitset_set(used.data(), (size_t) id);
                }
            }
            last_ids = ids_tensor;
        }

        // an ids tensor that selects nothing uploads nothing
        for (int64_t first = 0; first < n_expert;) {
            if (!vorn_bitset_get(used.data(), (size_t) first)) {
                first++;
                continue;
            }
            // Extends the run while the next expert is used too. With experts 1, 2 and 5 used out
            // of 8, the runs are 1 to 2 and 5 to 5, so two uploads are made.
            int64_t last = first;
            while (last + 1 < n_expert && vorn_bitset_get(used.data(), (size_t) (last + 1))) {
                last++;
            }
            // A run also carries up to 512 bytes of the expert after it, except at the last
            // expert, where that would read past the weight. For experts 1 to 2 of 4096 bytes
            // each, 8192 + 512 bytes go out from offset 4096. The extra bytes land in an expert
            // that is not used, as the run ended there.
            const size_t pad = last < n_expert - 1 ? std::min<size_t>(expert_size, 512) : 0;
            vorn_backend_tensor_set_async(split_backend, input_cpy, (const char *) input->data + first * expert_size,
                                          first * expert_size, (last - first + 1) * expert_size + pad);
            first = last + 1;
        }
    }
};

// For each split in turn: bring its inputs over, compute its nodes, record its event. The first
// failing status ends the run, with later splits not started and earlier work possibly still
// queued.
enum vorn_status compute_splits(vorn_backend_sched_t sched) {
    expert_upload upload;

    for (int i = 0; i < sched->n_splits; i++) {
        struct vorn_backend_sched_split * split = &sched->splits[i];
        const int split_backend_id = split->backend_id;
        vorn_backend_t split_backend = sched->backends[split_backend_id];
        // One event per backend and copy, recorded after the split's work. Where it is null, the
        // whole backend is synchronised instead.
        vorn_backend_event_t event = sched->events[split_backend_id][sched->cur_copy];

        for (int j = 0; j < split->n_inputs; j++) {
            vorn_tensor * input = split->inputs[j];
            vorn_tensor * input_cpy = *sched_tensor_copy(sched, input, split_backend_id, sched->cur_copy);

            if (input->flags & VORN_TENSOR_FLAG_INPUT) {
                // the caller wrote it: copy synchronously once the copy is free
                if (event != nullptr) {
                    vorn_backend_event_synchronize(event);
                } else {
                    vorn_backend_synchronize(split_backend);
                }
                vorn_backend_tensor_copy(input, input_cpy);
                continue;
            }

            // An earlier run with the same copy index may still be reading input_cpy, so it must
            // not be overwritten before that work is done.
            if (event != nullptr) {
                vorn_backend_event_wait(split_backend, event);
            } else {
                vorn_backend_synchronize(split_backend);
            }

            vorn_backend_t input_backend = backend_of_tensor(sched, input);
            const vorn_tensor * first = split->graph.n_nodes > 0 ? split->graph.nodes[0] : nullptr;
            // Partial upload applies only to a weight in host memory whose copy is src[0] of the
            // split's first node, a MUL_MAT_ID. The other nodes are not examined. input->data can
            // be read directly here because the buffer is host memory.
            if (first != nullptr && input->buffer != nullptr &&
                vorn_backend_buffer_get_usage(input->buffer) == VORN_BACKEND_BUFFER_USAGE_WEIGHTS &&
                buft_is_host(input->buffer->buft) && first->op == VORN_OP_MUL_MAT_ID && first->src[0] == input_cpy) {
                upload.run(sched, split, j, split_backend, input, input_cpy);
                continue;
            }
            // The hook is optional and may decline by returning false; either way the blocking
            // copy below takes over.
            if (split_backend->iface.cpy_tensor_async != nullptr &&
                split_backend->iface.cpy_tensor_async(input_backend, split_backend, input, input_cpy)) {
                continue;
            }
            // Before a blocking copy the source must be fully computed and the destination no
            // longer in use, so both sides are waited for.
            vorn_backend_synchronize(input_backend);
            if (event != nullptr) {
                vorn_backend_event_synchronize(event);
            } else {
                vorn_backend_synchronize(split_backend);
            }
            vorn_backend_tensor_copy(input, input_cpy);
        }

        if (sched->callback_eval == nullptr) {
            const enum vorn_status status = vorn_backend_graph_compute_async(split_backend, &split->graph);
            if (status != VORN_STATUS_SUCCESS) {
                return status;
            }
        } else {
            // run up to each node the observer asks for, then show it the result
            const int n = split->graph.n_nodes;
            // With five nodes and an observer asking only for node 2, the first view covers nodes
            // 0 to 2 and is shown, and the second covers nodes 3 to 4 and is not.
            for (int j0 = 0; j0 < n;) {
                int j1 = j0;
                bool need = false;
                for (; j1 < n; j1++) {
                    if (sched->callback_eval(split->graph.nodes[j1], true, sched->callback_eval_user_data)) {
                        need = true;
                        break;
                    }
                }
                if (!need) {
                    // The search ended with j1 = n; stepping back to the last node makes the view
                    // end at n and the loop finish.
                    j1 = n - 1;
                }
                vorn_cgraph gv = vorn_graph_view(&split->graph, j0, j1 + 1);
                const enum vorn_status status = vorn_backend_graph_compute_async(split_backend, &gv);
                if (status != VORN_STATUS_SUCCESS) {
                    return status;
                }
                vorn_backend_synchronize(split_backend);
                // The node's data is complete only after the synchronisation above. A false answer
                // skips the rest of this split, while the following splits still run.
                if (need && !sched->callback_eval(split->graph.nodes[j1], false, sched->callback_eval_user_data)) {
                    break;
                }
                j0 = j1 + 1;
            }
        }

        // The event protects the input copies, so a split without inputs has nothing to record.
        if (split->n_inputs > 0 && event != nullptr) {
            vorn_backend_event_record(event, split_backend);
        }
    }
    return VORN_STATUS_SUCCESS;
}

} // namespace

// Plans with a worst-case graph so that later graphs can fit without planning again. The closing
// reset drops the assignments made for the measuring graph, which is not the one to be computed.
bool vorn_backend_sched_reserve(vorn_backend_sched_t sched, vorn_cgraph * measure_graph) {
    VORN_ASSERT(sched);
    VORN_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);

    vorn_backend_sched_synchronize(sched);
    vorn_backend_sched_split_graph(sched, measure_graph);

    if (!vorn_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }
    vorn_backend_sched_reset(sched);
    return true;
}

// Runs the same split and planning as vorn_backend_sched_reserve, but has the planner report
// through sizes. The reset comes first here, so the measuring graph's assignments are still in
// place on return.
void vorn_backend_sched_reserve_size(vorn_backend_sched_t sched, vorn_cgraph * measure_graph, size_t * sizes) {
    VORN_ASSERT(sched);
    VORN_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    VORN_ASSERT(sizes);

    vorn_backend_sched_reset(sched);
    vorn_backend_sched_synchronize(sched);
    vorn_backend_sched_split_graph(sched, measure_graph);
    vorn_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids, sizes);
}

bool vorn_backend_sched_alloc_graph(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    VORN_ASSERT(sched);
    VORN_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    // A placed graph has to be cleared with vorn_backend_sched_reset before another is allocated.
    VORN_ASSERT(!sched->is_alloc);

    // Copies are used in rotation: with n_copies = 4, a next_copy of 3 becomes cur_copy and
    // next_copy wraps to 0. With one copy both stay 0.
    sched->cur_copy = sched->next_copy;
    sched->next_copy = (sched->next_copy + 1) % sched->n_copies;

    vorn_backend_sched_split_graph(sched, graph);
    if (!alloc_splits(sched)) {
        return false;
    }
    sched->is_alloc = true;
    return true;
}

// When a graph is already placed, that one is computed and the argument is not looked at.
// Otherwise the graph is allocated here, after a reset if old assignments remain.
enum vorn_status vorn_backend_sched_graph_compute_async(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    VORN_ASSERT(sched);
    if (!sched->is_reset && !sched->is_alloc) {
        vorn_backend_sched_reset(sched);
    }
    if (!sched->is_alloc && !vorn_backend_sched_alloc_graph(sched, graph)) {
        return VORN_STATUS_ALLOC_FAILED;
    }
    // The vectors of expert_upload can throw while growing; the exception becomes a status here
    // instead of reaching the caller.
    try {
        return compute_splits(sched);
    } catch (const std::bad_alloc &) {
        VORN_LOG_ERROR("%s: out of memory\n", "vorn_backend_sched_graph_compute_async");
        return VORN_STATUS_ALLOC_FAILED;
    }
}

enum vorn_status vorn_backend_sched_graph_compute(vorn_backend_sched_t sched, vorn_cgraph * graph) {
    const enum vorn_status status = vorn_backend_sched_graph_compute_async(sched, graph);
    // Waits on failure too, since splits queued before the failing one may still be running.
    vorn_backend_sched_synchronize(sched);
    return status;
}

// Waits for every backend. While a graph is placed, next_copy is left alone, so the rotation goes
// on.
void vorn_backend_sched_synchronize(vorn_backend_sched_t sched) {
    VORN_ASSERT(sched);
    for (int i = 0; i < sched->n_backends; i++) {
        vorn_backend_synchronize(sched->backends[i]);
    }
    if (!sched->is_alloc) {
        // after a synchronisation the next graph may use the first copy again
        sched->next_copy = 0;
    }
}
