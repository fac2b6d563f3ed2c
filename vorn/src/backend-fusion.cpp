// The test a backend runs before it replaces a run of nodes by one fused
// kernel. It asks the buffers what they hold, so it belongs to the backend
// layer rather than the graph core.

#include "backend-impl.h"

namespace {

// Position of t in the index list, -1 when absent. An index outside the node
// array ends the scan as not found, so no entry past it is ever read.
int listed_position(const vorn_cgraph * cgraph, const int * idxs, int count, const vorn_tensor * t) {
    VORN_ASSERT(cgraph && idxs);
    for (int i = 0; i < count; ++i) {
        if (idxs[i] < 0 || idxs[i] >= cgraph->n_nodes) {
            return -1;
        }
        if (cgraph->nodes[idxs[i]] == t) {
            return i;
        }
    }
    return -1;
}

} // namespace

bool vorn_can_fuse_subgraph_ext(const vorn_cgraph * cgraph, const int * node_idxs, int count,
                                const enum vorn_op * ops, const int * outputs, int num_outputs) {
    VORN_ASSERT(outputs && num_outputs > 0);

    // Every index is checked before any node is read through it.
    for (int i = 0; i < count; ++i) {
        if (node_idxs[i] < 0 || node_idxs[i] >= cgraph->n_nodes) {
            return false;
        }
    }

    for (int i = 0; i < count; ++i) {
        const vorn_tensor * node = cgraph->nodes[node_idxs[i]];

        if (node->op != ops[i]) {
            return false;
        }
        if ((node->flags & VORN_TENSOR_FLAG_COMPUTE) == 0) {
            return false;
        }
        if (listed_position(cgraph, outputs, num_outputs, node) != -1) {
            continue;
        }
        if (node->flags & VORN_TENSOR_FLAG_OUTPUT) {
            return false;
        }

        // every use of an intermediate must be inside the run
        int uses_inside = 0;
        for (int j = i + 1; j < count; ++j) {
            const vorn_tensor * later = cgraph->nodes[node_idxs[j]];
            for (int s = 0; s < VORN_MAX_SRC; s++) {
                if (later->src[s] == node) {
                    uses_inside++;
                }
            }
        }
        if (uses_inside != vorn_graph_use_count(cgraph, node)) {
            return false;
        }

        // a view may only look into the run itself or into weights
        for (const vorn_tensor * v = node->view_src; v != nullptr; v = v->view_src) {
            if (listed_position(cgraph, node_idxs, count, v) != -1) {
                continue;
            }
            if (v->buffer == nullptr ||
                vorn_backend_buffer_get_usage(v->buffer) != VORN_BACKEND_BUFFER_USAGE_WEIGHTS ||
                (v->flags & VORN_TENSOR_FLAG_PARAM)) {
                return false;
            }
        }
    }
    return true;
}
