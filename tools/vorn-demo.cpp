// A small look at the tensor library from the command line: version, the
// element types, and a graph built and listed in execution order.

#include "vorn.h"

#include <stdio.h>

int main() {
    printf("vorn %s (%s)\n\n", vorn_version(), vorn_commit());

    printf("%-4s %-10s %6s %6s %s\n", "code", "type", "block", "bytes", "quantised");
    for (int t = 0; t < VORN_TYPE_COUNT; t++) {
        const vorn_type_traits * traits = vorn_get_type_traits((enum vorn_type) t);
        if (traits->blck_size == 0) {
            continue;
        }
        printf("%-4d %-10s %6lld %6zu %s\n", t, traits->type_name, (long long) traits->blck_size,
               traits->type_size, traits->is_quantized ? "yes" : "no");
    }

    vorn_init_params params = {16 * 1024 * 1024, nullptr, false};
    vorn_context * ctx = vorn_init(params);
    vorn_tensor * a = vorn_set_name(vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 4, 3), "a");
    vorn_tensor * b = vorn_set_name(vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 4, 3), "b");
    // c = a (op) b, recorded by hand so the demo needs only the core
    vorn_tensor * c = vorn_set_name(vorn_dup_tensor(ctx, a), "c");
    c->op = VORN_OP_ADD;
    c->src[0] = a;
    c->src[1] = b;
    vorn_tensor * d = vorn_set_name(vorn_dup_tensor(ctx, c), "d");
    d->op = VORN_OP_MUL;
    d->src[0] = c;
    d->src[1] = a;

    vorn_cgraph * graph = vorn_new_graph(ctx);
    vorn_build_forward_expand(graph, d);
    printf("\ngraph of d = (a + b) * a: %d nodes\n", vorn_graph_n_nodes(graph));
    for (int i = 0; i < vorn_graph_n_nodes(graph); i++) {
        const vorn_tensor * node = vorn_graph_node(graph, i);
        printf("  %d: %-3s = %-8s %s\n", i, node->name, vorn_op_desc(node), vorn_op_symbol(node->op));
    }
    printf("context pool: %zu of %zu bytes used\n", vorn_used_mem(ctx), vorn_get_mem_size(ctx));
    vorn_free(ctx);
    return 0;
}
