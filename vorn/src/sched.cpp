// The scheduler's record: construction, reset and release, the accessors, and
// the rules that choose a backend for a single tensor before splitting.

#include "sched-impl.h"
#include "platform/platform.h"

#include <stdlib.h>

namespace {

// An unset variable and one whose text is not a number both give 0, which leaves the debug output
// off.
int env_int(const char * name) {
    const char * v = getenv(name);
    return v ? atoi(v) : 0;
}

int find_backend(vorn_backend_sched_t sched, vorn_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

// For callers that need a usable index: a backend unknown to this scheduler fails the assertion
// instead of passing on the -1 of find_backend.
int checked_backend_index(vorn_backend_sched_t sched, vorn_backend_t backend) {
    const int backend_index = find_backend(sched, backend);
    VORN_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return backend_index;
}

// The is_host callback is optional, and a buffer type without it counts as not host.
bool buft_is_host(vorn_backend_buffer_type_t buft) {
    return buft->iface.is_host != nullptr && buft->iface.is_host(buft);
}

} // namespace

// ---------------------------------------------------------------- life

vorn_backend_sched_t vorn_backend_sched_new(vorn_backend_t * backends, vorn_backend_buffer_type_t * bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload) {
    // The last backend must be the CPU because the rest of the scheduler takes index n_backends -
    // 1 to mean it: graph inputs without memory go there, and the first two sweeps stop at it.
    VORN_ASSERT(n_backends > 0);
    VORN_ASSERT(n_backends <= VORN_SCHED_MAX_BACKENDS);
    VORN_ASSERT(vorn_backend_dev_type(vorn_backend_get_device(backends[n_backends - 1])) == VORN_BACKEND_DEVICE_TYPE_CPU);

    // Zeroed memory matters beyond convenience: is_reset starts false, the graph's size starts at
    // 0 and the pointers that later calls grow or free start null.
    vorn_backend_sched_t sched = (vorn_backend_sched_t) vorn_calloc(1, sizeof(struct vorn_backend_sched));

    sched->debug = env_int("VORN_SCHED_DEBUG");
    sched->debug_realloc = env_int("VORN_SCHED_DEBUG_REALLOC");
    sched->n_backends = n_backends;
    sched->n_copies = parallel ? VORN_SCHED_MAX_COPIES : 1;

    // The two tables below are indexed by hash slot, so they follow the size the set really got,
    // not graph_size. They hold garbage until the reset at the end of this function fills them.
    sched->hash_set = vorn_hash_set_new(graph_size);
    sched->hv_tensor_backend_ids = (int *) vorn_malloc(sched->hash_set.size * sizeof(int));
    sched->hv_tensor_copies = (vorn_tensor **) vorn_malloc(
        vorn_mul_size_checked(sched->hash_set.size * sched->n_backends * sched->n_copies, sizeof(vorn_tensor *)));

    // room for every node plus two extra nodes per split input
    const size_t ids_size = graph_size + VORN_SCHED_MAX_SPLIT_INPUTS * graph_size * 2;
    // Null pointers and a capacity of 0 make vorn_backend_sched_grow_ids allocate all four id
    // arrays afresh.
    sched->node_backend_ids = nullptr;
    sched->ids_capacity = 0;
    vorn_backend_sched_grow_ids(sched, ids_size);

    // Two tensors per possible input of every node: the copy and the view that build_sched_graph
    // puts before it. This size is never raised later, although the split lists and id arrays can
    // grow.
    sched->context_buffer_size = graph_size * VORN_SCHED_MAX_SPLIT_INPUTS * 2 * vorn_tensor_overhead() +
                                 vorn_graph_overhead_custom(graph_size, false);
    // Sized for every node splitting on every input, while a real graph
    // makes a few hundred copies: on reserved pages only those are ever
    // resident, whichever allocator the process runs with.
    void * context_pages = nullptr;
    if (vorn_platform_pages_reserve(&context_pages, sched->context_buffer_size) != VORN_PAGES_SUCCESS) {
        VORN_LOG_ERROR("%s: failed to reserve %6.2f MB\n", "vorn_backend_sched_new",
                       sched->context_buffer_size / (1024.0 * 1024.0));
        VORN_ABORT("fatal error");
    }
    sched->context_buffer = (char *) context_pages;

    const int initial_splits_capacity = 16;
    // The slots must start zeroed for the same reason as those open_split adds: each one owns an
    // inputs list that is allocated on first use.
    sched->splits = (struct vorn_backend_sched_split *) vorn_calloc(initial_splits_capacity, sizeof(sched->splits[0]));
    sched->splits_capacity = initial_splits_capacity;

    sched->graph_inputs_capacity = VORN_SCHED_MAX_SPLIT_INPUTS;
    sched->graph_inputs = (vorn_tensor **) vorn_calloc(sched->graph_inputs_capacity, sizeof(vorn_tensor *));

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        // Passing no buffer types gives every backend its default one. Either way a backend has to
        // support its own type, since buffer_supported judges unallocated tensors by it.
        sched->bufts[b] = bufts ? bufts[b] : vorn_backend_get_default_buffer_type(backends[b]);
        VORN_ASSERT(vorn_backend_supports_buft(backends[b], sched->bufts[b]));
        // Without parallel the events stay null.
        if (parallel) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = vorn_backend_event_new(backends[b]->device);
            }
        }
    }

    // Reads sched->bufts, so it has to come after the loop that fills them.
    sched->galloc = vorn_gallocr_new_n(sched->bufts, n_backends);
    sched->op_offload = op_offload;

    // Because is_reset is still false, this call does the first real fill of the backend ids and
    // the copy table.
    vorn_backend_sched_reset(sched);
    return sched;
}

void vorn_backend_sched_free(vorn_backend_sched_t sched) {
    if (sched == nullptr) {
        return;
    }
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) {
            vorn_backend_event_free(sched->events[b][c]);
        }
    }
    vorn_gallocr_free(sched->galloc);
    vorn_free(sched->ctx);
    vorn_hash_set_free(&sched->hash_set);
    // Runs over the whole capacity and not just n_splits, since an earlier pass with more splits
    // may have left lists in slots the last one did not use. Unused slots hold null, which free
    // accepts.
    for (int i = 0; i < sched->splits_capacity; i++) {
        free(sched->splits[i].inputs);
    }
    free(sched->splits);
    free(sched->graph_inputs);
    free(sched->hv_tensor_backend_ids);
    free(sched->hv_tensor_copies);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->prev_node_backend_ids);
    free(sched->prev_leaf_backend_ids);
    // The context buffer came from reserved pages, not from the heap, so it goes back through the
    // platform call with the size it was reserved with. The context built on it has been freed
    // above.
    vorn_platform_pages_free(sched->context_buffer, sched->context_buffer_size);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    free(sched);
}

// Forgets every assignment, including those set by the caller, and every copy. The tables are
// large, so a second reset in a row skips the clearing and only drops the allocated state.
void vorn_backend_sched_reset(vorn_backend_sched_t sched) {
    VORN_ASSERT(sched);
    if (!sched->is_reset) {
        vorn_hash_set_reset(&sched->hash_set);
        // Unassigned has to be -1, because 0 is the index of a real backend; that is why this
        // table cannot simply be zeroed like the copies.
        for (size_t i = 0; i < sched->hash_set.size; i++) {
            sched->hv_tensor_backend_ids[i] = -1;
        }
        memset(sched->hv_tensor_copies, 0,
               sched->hash_set.size * sched->n_backends * sched->n_copies * sizeof(vorn_tensor *));
        sched->has_copies = false;
        sched->is_reset = true;
    }
    sched->is_alloc = false;
}

// Grows all four arrays together and never shrinks them. They must stay equally long because
// build_sched_graph swaps the current pair with the previous one.
void vorn_backend_sched_grow_ids(vorn_backend_sched_t sched, size_t n) {
    if (n <= sched->ids_capacity) {
        return;
    }
    int ** arrays[] = {&sched->node_backend_ids, &sched->leaf_backend_ids,
                       &sched->prev_node_backend_ids, &sched->prev_leaf_backend_ids};
    for (int ** a : arrays) {
        int * grown = nullptr;
        if (*a == nullptr) {
            // Fresh zeroed pages: a scheduler sized for the largest graph
            // touches only the ids its graphs use, and clearing megabytes
            // it never reads faulted every page in at each state's creation.
            grown = (int *) calloc(n, sizeof(int));
        } else {
            grown = (int *) realloc(*a, vorn_mul_size_checked(n, sizeof(int)));
            if (grown != nullptr) {
                // realloc leaves the added part undefined, so the range from the old capacity up
                // to n is cleared by hand. Growing from 100 to 150 clears the last 50 ids.
                memset(grown + sched->ids_capacity, 0, (n - sched->ids_capacity) * sizeof(int));
            }
        }
        VORN_ASSERT(grown != NULL);
        *a = grown;
    }
    // Updated only after the loop, as each array needs the old capacity to know where its new part
    // begins.
    sched->ids_capacity = n;
}

// ---------------------------------------------------------------- accessors

void vorn_backend_sched_set_tensor_backend(vorn_backend_sched_t sched, vorn_tensor * node, vorn_backend_t backend) {
    VORN_ASSERT(sched);
    // Splitting starts from this choice instead of computing its own, though upgrade_and_place may
    // still move the node to an earlier backend with the same buffer type. The choice lasts until
    // the next reset.
    const int backend_index = checked_backend_index(sched, backend);
    *sched_tensor_id(sched, node) = backend_index;
    sched->is_reset = false;
}

// Null covers two cases: the tensor is not in the set, or it is there but has no backend yet.
vorn_backend_t vorn_backend_sched_get_tensor_backend(vorn_backend_sched_t sched, vorn_tensor * node) {
    VORN_ASSERT(sched);
    // asking does not add the tensor to the set
    const size_t slot = vorn_hash_find(&sched->hash_set, node);
    if (slot == VORN_HASHSET_FULL || !vorn_bitset_get(sched->hash_set.used, slot)) {
        return nullptr;
    }
    const int id = sched->hv_tensor_backend_ids[slot];
    return id == -1 ? nullptr : sched->backends[id];
}

void vorn_backend_sched_set_eval_callback(vorn_backend_sched_t sched, vorn_backend_sched_eval_callback callback, void * user_data) {
    VORN_ASSERT(sched);
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

int vorn_backend_sched_get_n_splits(vorn_backend_sched_t sched) {
    VORN_ASSERT(sched);
    // Describes the latest splitting pass, and is 0 before the first one. A reset does not change
    // it.
    return sched->n_splits;
}

int vorn_backend_sched_get_n_copies(vorn_backend_sched_t sched) {
    VORN_ASSERT(sched);
    return sched->n_copies;
}

int vorn_backend_sched_get_n_backends(vorn_backend_sched_t sched) {
    VORN_ASSERT(sched);
    return sched->n_backends;
}

vorn_backend_t vorn_backend_sched_get_backend(vorn_backend_sched_t sched, int i) {
    VORN_ASSERT(sched);
    VORN_ASSERT(i >= 0 && i < sched->n_backends);
    return sched->backends[i];
}

vorn_backend_buffer_type_t vorn_backend_sched_get_buffer_type(vorn_backend_sched_t sched, vorn_backend_t backend) {
    VORN_ASSERT(sched);
    return sched->bufts[checked_backend_index(sched, backend)];
}

size_t vorn_backend_sched_get_buffer_size(vorn_backend_sched_t sched, vorn_backend_t backend) {
    VORN_ASSERT(sched);
    return vorn_gallocr_get_buffer_size(sched->galloc, checked_backend_index(sched, backend));
}

// ---------------------------------------------------------------- backend of one tensor

int vorn_backend_sched_backend_from_buffer(vorn_backend_sched_t sched, const vorn_tensor * tensor, const vorn_tensor * op) {
    // Finds the first backend that can both use the tensor's memory and run op, which may be a
    // different tensor when a node is judged by its weight. The result is -1 both for a tensor
    // without memory and for memory no backend fits, so a caller that cares must look at the
    // buffer itself.
    vorn_backend_buffer_t buffer = sched_tensor_buffer(tensor);
    if (buffer == nullptr) {
        return -1;
    }
    for (int i = 0; i < sched->n_backends; i++) {
        if (vorn_backend_supports_buft(sched->backends[i], buffer->buft) &&
            vorn_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    return -1;
}

int vorn_backend_sched_backend_id_from_cur(vorn_backend_sched_t sched, vorn_tensor * tensor) {
    // a tensor that already has memory runs where that memory is
    int cur_backend_id = vorn_backend_sched_backend_from_buffer(sched, tensor, tensor);
    if (cur_backend_id != -1) {
        return cur_backend_id;
    }
    if (tensor->view_src != nullptr) {
        // The memory examined is that of the viewed tensor, but the operation to be run is still
        // the view's own.
        cur_backend_id = vorn_backend_sched_backend_from_buffer(sched, tensor->view_src, tensor);
        if (cur_backend_id != -1) {
            return cur_backend_id;
        }
    }
    // Having memory and still no backend is fatal: the tensor cannot be moved, so no later step
    // could place it.
    if (tensor->buffer != nullptr || (tensor->view_src != nullptr && tensor->view_src->buffer != nullptr)) {
        vorn_backend_buffer_t buffer = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
        VORN_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)",
                   tensor->name, vorn_backend_buffer_name(buffer), vorn_op_name(tensor->op));
    }

    // graph inputs are written by the caller on the CPU
    if (tensor->flags & VORN_TENSOR_FLAG_INPUT) {
        // Reached only by inputs without memory; one that has a buffer was placed by it above.
        return sched->n_backends - 1;
    }

    // placed by their neighbours, not by a side table among their sources
    if (!vorn_op_placed_by_weights(tensor->op)) {
        // Leaves the node to the sweeps, which give it the backend of a neighbour.
        return -1;
    }

    // a node runs where its weights live
    for (int i = 0; i < VORN_MAX_SRC; i++) {
        const vorn_tensor * src = tensor->src[i];
        if (src == nullptr || src->buffer == nullptr ||
            vorn_backend_buffer_get_usage(src->buffer) != VORN_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        // The first weight among the sources decides and later ones are not looked at. The lookup
        // takes the memory from the weight and the operation from the node.
        const int src_backend_id = vorn_backend_sched_backend_from_buffer(sched, src, tensor);
        // A weight in host memory would tie its node to the CPU. With op_offload on, the first
        // earlier backend that supports the operation and also asks for it gets the node instead;
        // if none does, it stays on the CPU.
        if (sched->op_offload && src_backend_id == sched->n_backends - 1 && buft_is_host(src->buffer->buft)) {
            for (int b = 0; b < src_backend_id; b++) {
                if (vorn_backend_supports_op(sched->backends[b], tensor) &&
                    vorn_backend_offload_op(sched->backends[b], tensor)) {
                    return b;
                }
            }
        }
        // This may be -1, when no backend can both read the weight and run the node; the node then
        // stays unassigned for the sweeps.
        return src_backend_id;
    }
    return -1;
}

bool vorn_backend_sched_buffer_supported(vorn_backend_sched_t sched, const vorn_tensor * t, int backend_id) {
    // A real buffer settles the question. Without one the answer rests on where the tensor is
    // going to live: the buffer type of its assigned backend, or of the backend of the tensor it
    // views.
    vorn_backend_buffer_t buf = sched_tensor_buffer(t);
    vorn_backend_buffer_type_t buft = nullptr;
    if (buf != nullptr) {
        buft = buf->buft;
    } else {
        int tensor_backend_id = *sched_tensor_id(sched, t);
        if (tensor_backend_id == -1 && t->view_src != nullptr) {
            tensor_backend_id = *sched_tensor_id(sched, t->view_src);
        }
        if (tensor_backend_id != -1) {
            buft = sched->bufts[tensor_backend_id];
        }
    }
    // A tensor with neither a buffer nor a backend counts as unreadable, so an early call during
    // placement gets false rather than a guess.
    return buft != nullptr && vorn_backend_supports_buft(sched->backends[backend_id], buft);
}
