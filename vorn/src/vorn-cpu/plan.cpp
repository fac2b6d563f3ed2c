// Graph planning: the thread count a computation can use and the size of the
// one scratch buffer all its nodes share.

#include "cpu-impl.h"
#include "op-table.h"
#include "threadpool.h"

// Threads the node can use; an empty node needs one.
static int vorn_get_n_tasks(const struct vorn_tensor * node, int n_threads) {
    if (vorn_is_empty(node)) {
        return 1;
    }
    if ((int) node->op < 0 || (int) node->op > VORN_OP_COUNT) {
        fprintf(stderr, "%s: op not implemented: ", "vorn_get_n_tasks");
        fprintf(stderr, "%d\n", (int) node->op);
        VORN_ABORT("fatal error");
    }
    // The range test above lets VORN_OP_COUNT through; it has to stop here, since the table ends
    // one entry earlier.
    if (node->op == VORN_OP_COUNT) {
        VORN_ABORT("fatal error");
    }
    const struct vorn_cpu_op * op = vorn_cpu_op_of(node->op);
    return op->n_tasks != NULL ? op->n_tasks(node, n_threads) : n_threads;
}

static size_t vorn_node_work_size(const struct vorn_tensor * node, int n_tasks, int n_threads) {
    const struct vorn_cpu_op * op = vorn_cpu_op_of(node->op);
    return op->work_size != NULL ? op->work_size(node, n_tasks, n_threads) : 0;
}

size_t vorn_cpu_node_scratch(const struct vorn_tensor * node, int n_threads) {
    size_t work = 0;
    // A node claimed by an extra buffer type keeps the size reported there; its record is not
    // asked.
    if (!vorn_cpu_extra_work_size(n_threads, node, &work)) {
        work = vorn_node_work_size(node, vorn_is_empty(node) ? 1 : vorn_get_n_tasks(node, n_threads), n_threads);
    }
    return work;
}

struct vorn_cplan vorn_graph_plan(const struct vorn_cgraph * cgraph, int n_threads, struct vorn_threadpool * threadpool) {
    if (n_threads <= 0) {
        n_threads = threadpool ? threadpool->n_threads : 4;
    }

    int    max_tasks = 1;
    size_t max_work  = 0;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct vorn_tensor * node = cgraph->nodes[i];
        const int n_tasks = vorn_get_n_tasks(node, n_threads);
        max_tasks = n_tasks > max_tasks ? n_tasks : max_tasks;
        const size_t work = vorn_cpu_node_scratch(node, n_threads);
        // Nodes share one buffer, so the largest need counts, not the sum: 100, 300 and 200 bytes
        // give 300.
        max_work = work > max_work ? work : max_work;
    }

    struct vorn_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));
    // Adds 64 bytes per requested thread, before the cap below: 300 bytes on 4 threads become 556.
    // A graph that needs no scratch stays at 0.
    cplan.work_size  = max_work == 0 ? 0 : max_work + 64 * (size_t) n_threads;
    // Threads beyond what the widest node can use are dropped: if each node is a one-task
    // operator, a request for 8 yields 1. An empty graph also gets 1, the starting value of
    // max_tasks.
    cplan.n_threads  = max_tasks < n_threads ? max_tasks : n_threads;
    cplan.threadpool = threadpool;
    return cplan;
}
