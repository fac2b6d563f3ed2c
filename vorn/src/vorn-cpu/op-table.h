#pragma once

// The CPU backend's record of each operator: how a node of it is computed,
// how many threads it can use, how much shared scratch it needs and whether
// the backend takes it at all. Each kernel file defines the records of its
// operators beside the code (and the scratch layout) they describe; the
// table indexed by operator code is assembled from the operator list.

#include "cpu-impl.h"
#include "op-list.h"

// How the slices (ith of nth) of a node may run.
enum vorn_cpu_slicing {
    // All at once, one to a thread: the kernel waits inside for the other
    // slices (a barrier), so each slice needs a thread of its own.
    VORN_SLICES_TOGETHER = 0,
    // Apart: no slice waits for another, so any thread may run any slice,
    // several one after another; threads that lost their core hold none up.
    VORN_SLICES_APART,
    // Apart, in two passes (vorn_compute_pass): every slice's preparation
    // ends before any slice's work begins, and the work's chunk counter
    // starts at nth.
    VORN_SLICES_TWO_PASSES,
};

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
    // Whether one thread computes the node alone, the others going on
    // without waiting for it: a node whose results do not depend on how its
    // rows are split, small enough that handing its slices out would cost
    // more than the work. The same answer on every thread. Null: never.
    bool (*solo)(const struct vorn_tensor * node) = nullptr;
    // How its slices may run (nodes that a repacked-weight type claims run
    // theirs together whatever this says).
    enum vorn_cpu_slicing slicing = VORN_SLICES_TOGETHER;
};

#define VORN_X(NAME, stem, symbol) extern const struct vorn_cpu_op vorn_cpu_op_##stem;
VORN_OP_LIST(VORN_X)
#undef VORN_X

// Defines the record of operator `stem`:
//   VORN_CPU_OP(add) = {compute, n_tasks, work_size, supports, solo, slicing};
#define VORN_CPU_OP(stem) const struct vorn_cpu_op vorn_cpu_op_##stem

// The record of an operator code in range.
const struct vorn_cpu_op * vorn_cpu_op_of(enum vorn_op op);

// Bytes of the shared scratch the node uses on a computation of n_threads
// (its record's, or the extra buffer type's that claims it); 0: it leaves
// the scratch alone.
size_t vorn_cpu_node_scratch(const struct vorn_tensor * node, int n_threads);

// Task counts shared by many records.
int vorn_cpu_one_task(const struct vorn_tensor * node, int n_threads);

// The solo rule of the element-wise and row-wise records: at most
// VORN_SOLO_MAX_ELEMENTS elements. Such a node is a few microseconds of
// work on one thread; split over several, each of them waits at the barrier
// behind it, and a thread that has lost its core to another process holds
// all the others up for its whole time slice (a decoder step of a hundred
// small nodes around a few large products went from 2 ms on one thread to
// 12 ms on four that shared their cores).
#define VORN_SOLO_MAX_ELEMENTS 16384
bool vorn_cpu_solo_when_small(const struct vorn_tensor * node);

// Whether nodes may write the type (copies, row stores): false for the types
// without a conversion from single precision.
bool vorn_cpu_type_writable(enum vorn_type type);
