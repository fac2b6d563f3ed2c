// Copying an allocated graph, with every tensor's data, into memory of
// another backend, and running two backends node by node side by side so
// that a callback can compare their results.

#include "backend-impl.h"
#include "vorn-alloc.h"

#include <memory>

namespace {

// Copies an allocated graph in two passes. The first walks sources and view sources and creates
// matching tensors without data; then one buffer is allocated for the tensors that own storage,
// and the second pass copies data and binds the views. Both passes share one state object, in
// which a source tensor's hash slot indexes its copy and its done flag. The comparison builds on
// this: it runs the original on one backend and the copy on the other, pairs nodes by index and
// frees the copy when done.
struct graph_copy_state {
    struct vorn_hash_set hash_set;
    std::unique_ptr<vorn_tensor *[]> node_copies;  // per hash slot
    std::unique_ptr<bool[]> node_init;             // per hash slot
    vorn_context * ctx_allocated;
    // Holds the views, kept apart so that the buffer allocation over `ctx_allocated` gives them no
    // memory of their own.
    vorn_context * ctx_unallocated;

    // The arrays use `hash_set.size`, not `hash_size`, because the set rounds its size up. This
    // relies on `hash_set` being declared, and so initialised, first. The trailing `()` zeroes
    // both arrays.
    explicit graph_copy_state(size_t hash_size)
        : hash_set(vorn_hash_set_new(hash_size)),
          node_copies(new vorn_tensor *[hash_set.size]()),
          node_init(new bool[hash_set.size]()),
          ctx_allocated(nullptr),
          ctx_unallocated(nullptr) {}
    ~graph_copy_state() { vorn_hash_set_free(&hash_set); }
};

vorn_tensor * graph_copy_dup_tensor(graph_copy_state & st, vorn_tensor * src) {
    VORN_ASSERT(src != NULL);
    VORN_ASSERT(src->data && "graph must be allocated");

    // Claiming the slot before recursing means a tensor reached by several paths is copied once,
    // so sources shared in the old graph stay shared in the new one.
    const size_t id = vorn_hash_insert(&st.hash_set, src);
    if (id == VORN_HASHSET_ALREADY_EXISTS) {
        return st.node_copies[vorn_hash_find(&st.hash_set, src)];
    }

    vorn_tensor * dst = vorn_dup_tensor(src->view_src != nullptr ? st.ctx_unallocated : st.ctx_allocated, src);
    for (int i = 0; i < VORN_MAX_DIMS; i++) {
        dst->nb[i] = src->nb[i];
    }
    if (src->view_src != nullptr) {
        // The view refers to the copy of its source, so the new graph does not alias the old one's
        // memory.
        dst->view_src = graph_copy_dup_tensor(st, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    dst->flags = src->flags;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    vorn_set_name(dst, src->name);

    for (int i = 0; i < VORN_MAX_SRC; i++) {
        if (src->src[i] != nullptr) {
            dst->src[i] = graph_copy_dup_tensor(st, src->src[i]);
        }
    }

    st.node_copies[id] = dst;
    return dst;
}

void graph_copy_init_tensor(graph_copy_state & st, vorn_tensor * src) {
    const size_t id = vorn_hash_find(&st.hash_set, src);
    if (st.node_init[id]) {
        return;
    }
    st.node_init[id] = true;

    vorn_tensor * dst = st.node_copies[id];
    if (dst->view_src != nullptr) {
        // The source goes first: it may itself be a view that still has to be bound to memory.
        graph_copy_init_tensor(st, src->view_src);
        const enum vorn_status status = vorn_backend_view_init(dst);
        VORN_ASSERT(status == VORN_STATUS_SUCCESS);
    } else {
        vorn_backend_tensor_copy(src, dst);
    }

    for (int i = 0; i < VORN_MAX_SRC; i++) {
        if (src->src[i] != nullptr) {
            graph_copy_init_tensor(st, src->src[i]);
        }
    }
}

const struct vorn_backend_graph_copy_result no_copy = {nullptr, nullptr, nullptr, nullptr};

} // namespace

struct vorn_backend_graph_copy_result vorn_backend_graph_copy(vorn_backend_t backend, vorn_cgraph * graph) {
    VORN_ASSERT(graph);
    try {
        graph_copy_state st(graph->visited_hash_set.size);

        // Room for one tensor per hash slot, which bounds the distinct tensors the set can hold,
        // plus the graph object. Both contexts get the full bound because the split between views
        // and owners is not known yet.
        struct vorn_init_params params = {
            /* .mem_size   = */ vorn_tensor_overhead() * st.hash_set.size + vorn_graph_overhead_custom(graph->size, false),
            /* .mem_buffer = */ nullptr,
            /* .no_alloc   = */ true,
        };
        auto fail = [&](const char * what) {
            VORN_LOG_ERROR("%s: failed to allocate %s for graph copy\n", "vorn_backend_graph_copy", what);
            vorn_free(st.ctx_allocated);
            vorn_free(st.ctx_unallocated);
            return no_copy;
        };
        st.ctx_allocated = vorn_init(params);
        st.ctx_unallocated = vorn_init(params);
        if (st.ctx_allocated == nullptr || st.ctx_unallocated == nullptr) {
            return fail("context");
        }

        for (int i = 0; i < graph->n_nodes; i++) {
            graph_copy_dup_tensor(st, graph->nodes[i]);
        }

        // Must run after all copies exist and before any data is copied into them.
        vorn_backend_buffer_t buffer = vorn_backend_alloc_ctx_tensors(st.ctx_allocated, backend);
        if (buffer == nullptr) {
            return fail("buffer");
        }

        for (int i = 0; i < graph->n_nodes; i++) {
            graph_copy_init_tensor(st, graph->nodes[i]);
        }

        // Uses the space reserved in `mem_size`. Only the node list is filled; the visited set
        // stays empty, so `vorn_graph_use_count` gives 0 for the copied tensors.
        vorn_cgraph * graph_copy = vorn_new_graph_custom(st.ctx_allocated, graph->size, false);
        for (int i = 0; i < graph->n_nodes; i++) {
            graph_copy->nodes[i] = st.node_copies[vorn_hash_find(&st.hash_set, graph->nodes[i])];
        }
        graph_copy->n_nodes = graph->n_nodes;

        return {buffer, st.ctx_allocated, st.ctx_unallocated, graph_copy};
    } catch (const std::bad_alloc &) {
        VORN_LOG_ERROR("%s: failed to allocate context for graph copy\n", "vorn_backend_graph_copy");
        return no_copy;
    }
}

void vorn_backend_graph_copy_free(struct vorn_backend_graph_copy_result copy) {
    vorn_backend_buffer_free(copy.buffer);
    vorn_free(copy.ctx_allocated);
    vorn_free(copy.ctx_unallocated);
}

bool vorn_backend_compare_graph_backend(vorn_backend_t backend1, vorn_backend_t backend2, vorn_cgraph * graph,
                                        vorn_backend_eval_callback callback, void * user_data,
                                        vorn_tensor ** test_nodes, size_t num_test_nodes) {
    struct vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(backend2, graph);
    if (copy.buffer == nullptr) {
        return false;
    }
    vorn_cgraph * g1 = graph;
    vorn_cgraph * g2 = copy.graph;

    // a failed computation has no results worth comparing
    auto failed = [&](enum vorn_status s1, enum vorn_status s2) {
        if (s1 == VORN_STATUS_SUCCESS && s2 == VORN_STATUS_SUCCESS) {
            return false;
        }
        VORN_LOG_ERROR("%s: graph computation failed (%s, %s)\n", "vorn_backend_compare_graph_backend",
                       vorn_status_to_string(s1), vorn_status_to_string(s2));
        // The copy is already gone when this returns true, so the caller must leave without
        // freeing it again.
        vorn_backend_graph_copy_free(copy);
        return true;
    };

    if (num_test_nodes > 0) {
        VORN_ASSERT(test_nodes);
        const enum vorn_status s1 = vorn_backend_graph_compute(backend1, g1);
        const enum vorn_status s2 = vorn_backend_graph_compute(backend2, g2);
        if (failed(s1, s2)) {
            return false;
        }
        bool verified = false;
        for (int i = 0; i < g1->n_nodes; i++) {
            for (size_t j = 0; j < num_test_nodes; j++) {
                if (g1->nodes[i] == test_nodes[j]) {
                    callback(i, g1->nodes[i], g2->nodes[i], user_data);
                    verified = true;
                }
            }
        }
        // Test nodes are matched by pointer against the original graph, and at least one must
        // belong to it.
        VORN_ASSERT(verified);
    } else {
        for (int i = 0; i < g1->n_nodes; i++) {
            vorn_tensor * t1 = g1->nodes[i];
            vorn_tensor * t2 = g2->nodes[i];
            // One-node views, such as [3, 4) for node 3, let the callback see a result before
            // later nodes run. Each side reads its own earlier results, so a difference can carry
            // forward.
            vorn_cgraph g1v = vorn_graph_view(g1, i, i + 1);
            vorn_cgraph g2v = vorn_graph_view(g2, i, i + 1);
            const enum vorn_status s1 = vorn_backend_graph_compute(backend1, &g1v);
            const enum vorn_status s2 = vorn_backend_graph_compute(backend2, &g2v);
            if (failed(s1, s2)) {
                return false;
            }

            if (vorn_op_is_view(t1->op)) {
                continue;
            }
            // A false return ends the loop early, yet the function still returns true: its result
            // says that the comparison ran, not that the backends agree.
            if (!callback(i, t1, t2, user_data)) {
                break;
            }
        }
    }

    vorn_backend_graph_copy_free(copy);
    return true;
}
