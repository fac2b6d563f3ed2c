// Read-only services over a built graph: a text dump through the logger and
// a Graphviz drawing for debugging.

#include "vorn-impl.h"

#include <stdio.h>

// ---------------------------------------------------------------- text dump

void vorn_graph_print(const vorn_cgraph * cgraph) {
    VORN_LOG_INFO("=== GRAPH ===\n");

    VORN_LOG_INFO("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const vorn_tensor * node = cgraph->nodes[i];
        // The parameter test comes first, so a parameter shows `x` even when it also has a
        // gradient; `g` is left for other nodes that have one.
        const char * mark = (node->flags & VORN_TENSOR_FLAG_PARAM) ? "x"
                          : vorn_graph_get_grad(cgraph, node)     ? "g"
                                                                  : " ";
        VORN_LOG_INFO(" - %3d: [ %5lld, %5lld, %5lld] %16s %s\n", i,
                      (long long) node->ne[0], (long long) node->ne[1], (long long) node->ne[2],
                      vorn_op_name(node->op), mark);
    }

    VORN_LOG_INFO("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const vorn_tensor * leaf = cgraph->leafs[i];
        VORN_LOG_INFO(" - %3d: [ %5lld, %5lld] %8s %16s\n", i,
                      (long long) leaf->ne[0], (long long) leaf->ne[1], vorn_op_name(leaf->op), vorn_get_name(leaf));
    }

    VORN_LOG_INFO("========================================\n");
}

// ---------------------------------------------------------------- dot export

namespace {

// A gradient is drawn inside the box of the node it belongs to.
vorn_tensor * graph_parent(const vorn_cgraph * cgraph, const vorn_tensor * t) {
    // Without gradient tables no tensor can be a gradient, so the scan is skipped. This matters
    // because the drawing code asks for each node and again for each of its sources.
    if (cgraph->grads == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        vorn_tensor * parent = cgraph->nodes[i];
        // Compares pointers, so the first node whose gradient slot holds `t` is its owner. A null
        // result means that `t` is drawn as a box of its own.
        if (vorn_graph_get_grad(cgraph, parent) == t) {
            return parent;
        }
    }
    return nullptr;
}

// Searches the node list only: a leaf of the graph is reported as absent.
bool graph_has_node(const vorn_cgraph * cgraph, const vorn_tensor * t) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == t) {
            return true;
        }
    }
    return false;
}

void dot_name_part(FILE * fp, const vorn_tensor * t) {
    // The trailing `|` separates record fields, so the caller is expected to write the next field
    // straight after this call. An unnamed tensor shows its type alone.
    if (t->name[0] != '\0') {
        fprintf(fp, "%s (%s)|", t->name, vorn_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", vorn_type_name(t->type));
    }
}

} // namespace

// Writes the boxes first and the edges afterwards. Tensor addresses serve as Graphviz identifiers,
// which lets the edge loops refer to a box without keeping a table. `gf` may be null and affects
// nothing but the colours.
void vorn_graph_dump_dot(const vorn_cgraph * gb, const vorn_cgraph * gf, const char * filename) {
    char color[16];

    FILE * fp = vorn_fopen(filename, "w");
    VORN_ASSERT(fp);

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = TB;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        vorn_tensor * node = gb->nodes[i];
        vorn_tensor * grad = vorn_graph_get_grad(gb, node);

        // A gradient gets no box: its operation appears in the `<g>` field of its owner, and the
        // edge loop below redirects its edges there.
        if (graph_parent(gb, node) != nullptr) {
            continue;
        }

        // The order of the tests decides the colour. A parameter is yellow with or without a
        // gradient; a node with no gradient is white; one with a gradient is green when `gf`
        // contains it or is null, and light blue otherwise. The longest name, "lightblue", takes
        // 10 of the 16 bytes.
        if (node->flags & VORN_TENSOR_FLAG_PARAM) {
            snprintf(color, sizeof(color), "yellow");
        } else if (grad == nullptr) {
            snprintf(color, sizeof(color), "white");
        } else if (gf == nullptr || graph_has_node(gf, node)) {
            snprintf(color, sizeof(color), "green");
        } else {
            snprintf(color, sizeof(color), "lightblue");
        }

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        dot_name_part(fp, node);

        // A matrix is labelled with two sizes and other shapes with three; a fourth size is not
        // drawn.
        if (vorn_is_matrix(node)) {
            fprintf(fp, "%d [%lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1],
                    vorn_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%lld, %lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1],
                    (long long) node->ne[2], vorn_op_symbol(node->op));
        }

        // Either branch closes the label string and the attribute list opened above, so nothing
        // may be added to the box after this point.
        if (grad != nullptr) {
            fprintf(fp, " | <g>%s\"; ]\n", vorn_op_symbol(grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        vorn_tensor * leaf = gb->leafs[i];

        snprintf(color, sizeof(color), "pink");
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) leaf, color);
        dot_name_part(fp, leaf);
        fprintf(fp, "CONST %d [%lld, %lld]", i, (long long) leaf->ne[0], (long long) leaf->ne[1]);

        const int64_t n = vorn_nelements(leaf);
        // Keeps the label short: three elements give `(#, #, #)`, while five or more, or a leaf
        // without data, give nothing.
        if (n < 5 && leaf->data != nullptr) {
            // values are not printed: a placeholder per element shows the count
            fprintf(fp, " | (");
            for (int64_t j = 0; j < n; j++) {
                fprintf(fp, j + 1 < n ? "#, " : "#");
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        vorn_tensor * node = gb->nodes[i];
        vorn_tensor * parent = graph_parent(gb, node);

        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            // Both ends are redirected: a source that is a gradient starts at its owner's box, and
            // a node that is a gradient ends at its owner's. Dashed lines with empty arrowheads
            // mark inputs of a gradient.
            vorn_tensor * src_parent = graph_parent(gb, src);
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\" -> \"%p\" [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                    src_parent ? (void *) src_parent : (void *) src,
                    parent ? (void *) parent : (void *) node,
                    parent ? "empty" : "vee",
                    parent ? "dashed" : "solid",
                    label);
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        vorn_tensor * leaf = gb->leafs[i];
        for (int j = 0; j < VORN_MAX_SRC; j++) {
            vorn_tensor * src = leaf->src[j];
            if (src == nullptr) {
                continue;
            }
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\" -> \"%p\" [ label = \"%s\"; ]\n", (void *) src, (void *) leaf, label);
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // Only logs a command that would render the file; nothing is run here.
    VORN_LOG_INFO("%s: dot -Tpng %s -o %s.png && open %s.png\n", "vorn_graph_dump_dot", filename, filename, filename);
}
