// The graph optimiser: moves later independent nodes ahead of a node that
// needs a barrier, so more nodes run concurrently between barriers, keeping
// the chains the encoders fuse together and every node after its inputs.

#include "op-table.h"

#include <algorithm>
#include <vector>

namespace {

// Groups the graph's nodes into units, each a single node or a chain that can be fused, then picks
// a new order of units and writes it back over the node array. Two sets of memory ranges steer the
// order: one holds what was placed since the last barrier, the other what the search ahead has
// stepped over. Units move whole, so a chain's nodes stay adjacent and in order.
struct node_info {
    vorn_tensor * node;
    std::vector<vorn_tensor *> fused;
    vorn_tensor * last() const { return fused.empty() ? node : fused.back(); }
};

bool is_chain_op(enum vorn_op op) {
    return op == VORN_OP_ADD || op == VORN_OP_MUL || op == VORN_OP_NORM || op == VORN_OP_RMS_NORM;
}

// The first h nodes from i form a chain the encoders may fuse.
bool chain_fusable(const vorn_cgraph * gf, int i, int h) {
    for (int k = 0; k < h; ++k) {
        const vorn_tensor * t = gf->nodes[i + k];
        if (!(t->flags & VORN_TENSOR_FLAG_COMPUTE)) return false;
        if (k < h - 1) {
            // A result inside the chain may have no second reader, since unit_check and unit_add
            // track only the last node's destination.
            if (vorn_graph_use_count(gf, t) != 1 || (t->flags & VORN_TENSOR_FLAG_OUTPUT) || t->view_src) return false;
        }
        if (k > 0) {
            const vorn_tensor * prev = gf->nodes[i + k - 1];
            if (t->src[0] != prev && t->src[1] != prev) return false;
            if (!vorn_are_same_shape(t, prev)) return false;
        }
    }
    return true;
}

bool unit_check(vorn_mem_ranges_t mr, const node_info & u) {
    if (!vorn_mem_ranges_check_src(mr, u.node)) return false;
    for (const vorn_tensor * f : u.fused) {
        if (!vorn_mem_ranges_check_src(mr, f)) return false;
    }
    return vorn_mem_ranges_check_dst(mr, u.last());
}

void unit_add(vorn_mem_ranges_t mr, const node_info & u) {
    vorn_mem_ranges_add_src(mr, u.node);
    for (const vorn_tensor * f : u.fused) vorn_mem_ranges_add_src(mr, f);
    vorn_mem_ranges_add_dst(mr, u.last());
}

} // namespace

void vorn_graph_optimize(vorn_cgraph * gf) {
    const int n = gf->n_nodes;

    // units
    std::vector<node_info> units;
    for (int i = 0; i < n;) {
        node_info u;
        u.node = gf->nodes[i];
        int h = 1;
        const enum vorn_op op0 = u.node->op;
        if (op0 == VORN_OP_ADD || op0 == VORN_OP_NORM || op0 == VORN_OP_RMS_NORM) {
            int a = 0;
            while (a < 16 && i + a < n && is_chain_op(gf->nodes[i + a]->op)) ++a;
            // Tries the longest run first: with a = 4 and a fourth node that doesn't read the
            // third, length 4 fails and 3 is tried next.
            for (int k = a; k >= 2; --k) {
                if (chain_fusable(gf, i, k)) {
                    h = k;
                    break;
                }
            }
        }
        for (int k = 1; k < h; ++k) u.fused.push_back(gf->nodes[i + k]);
        units.push_back(std::move(u));
        i += h;
    }

    // reorder
    const int nu = static_cast<int>(units.size());
    std::vector<bool> placed(nu, false);
    std::vector<int> order;
    order.reserve(nu);
    vorn_mem_ranges_t cur = vorn_mem_ranges_init(0);
    vorn_mem_ranges_t passed = vorn_mem_ranges_init(0);
    for (int i0 = 0; i0 < nu; ++i0) {
        if (placed[i0]) continue;
        const node_info & u0 = units[i0];
        const bool noop = vorn_metal_op_is_layout(u0.node->op);
        if (!noop && !unit_check(cur, u0)) {
            vorn_mem_ranges_reset(passed);
            // Seeded with the blocked unit, so nothing that depends on it can move ahead of it.
            unit_add(passed, u0);
            for (int i1 = i0 + 1; i1 < std::min(nu, i0 + 64); ++i1) {
                if (placed[i1]) continue;
                const node_info & u1 = units[i1];
                // The whole search ends here, as later units would have to cross this one.
                if (!vorn_metal_op_of(u1.node->op)->movable) break;
                const bool noop1 = vorn_metal_op_is_layout(u1.node->op);
                // A layout node needs no barrier, so it skips the first test, but it still can't
                // overtake a stepped-over unit it conflicts with.
                if ((!noop1 && !unit_check(cur, u1)) || !unit_check(passed, u1)) {
                    unit_add(passed, u1);
                    continue;
                }
                unit_add(cur, u1);
                order.push_back(i1);
                placed[i1] = true;
            }
            // The barrier falls here: the moved units come before it and the blocked unit opens
            // the next group.
            vorn_mem_ranges_reset(cur);
        }
        unit_add(cur, u0);
        order.push_back(i0);
        placed[i0] = true;
    }
    vorn_mem_ranges_free(cur);
    vorn_mem_ranges_free(passed);

    // rewrite
    int k = 0;
    for (int u : order) {
        // Overwriting in place loses nothing, because the units hold their own copies of the node
        // pointers.
        gf->nodes[k++] = units[u].node;
        for (vorn_tensor * f : units[u].fused) gf->nodes[k++] = f;
    }
    VORN_ASSERT(k == n);
}
