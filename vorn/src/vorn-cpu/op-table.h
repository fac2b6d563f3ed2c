#pragma once

// The CPU backend's record of each operator: how a node of it is computed,
// how many threads it can use, how much shared scratch it needs and whether
// the backend takes it at all. Each kernel file defines the records of its
// operators beside the code (and the scratch layout) they describe; the
// table indexed by operator code is assembled from the operator list.

#include "cpu-impl.h"
#include "op-list.h"

struct vorn_cpu_op {
    // Computes this thread's share of the node; null for the operators that
    // only relabel memory (nothing to compute).
    void (*compute)(const struct vorn_compute_params * params, struct vorn_tensor * dst);
    // Threads the node can use out of n_threads; null: all of them.
    int (*n_tasks)(const struct vorn_tensor * node, int n_threads);
    // Bytes of the shared scratch buffer the node needs, given its task
    // count and the computation's thread count; null: none.
    size_t (*work_size)(const struct vorn_tensor * node, int n_tasks, int n_threads);
    // Whether the backend computes this node; null: every node it is given.
    bool (*supports)(const struct vorn_tensor * node);
};

#define VORN_X(NAME, stem, symbol) extern const struct vorn_cpu_op vorn_cpu_op_##stem;
VORN_OP_LIST(VORN_X)
#undef VORN_X

// Defines the record of operator `stem`:
//   VORN_CPU_OP(add) = {compute, n_tasks, work_size, supports};
#define VORN_CPU_OP(stem) const struct vorn_cpu_op vorn_cpu_op_##stem

// The record of an operator code in range.
const struct vorn_cpu_op * vorn_cpu_op_of(enum vorn_op op);

// Task counts shared by many records.
int vorn_cpu_one_task(const struct vorn_tensor * node, int n_threads);

// Whether nodes may write the type (copies, row stores): false for the types
// without a conversion from single precision.
bool vorn_cpu_type_writable(enum vorn_type type);
