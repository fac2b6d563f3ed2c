#pragma once

// Runs of nodes the node loop computes as one step: a node and the nodes
// after it that only transform its result element by element. The run
// writes the last node's result and never the ones between, so each rule
// takes a node along only where nothing else reads what it skips; the
// numbers are the unfused nodes' bit for bit. Each rule's record lies
// beside the kernel that computes its run.

#include "op-table.h"

struct vorn_cpu_fusion {
    // How many nodes after node i the run takes along (0: the rule does not
    // apply there). Called by every thread for every step it takes part in.
    int (*extent)(const struct vorn_cgraph * cgraph, int i);
    // Computes this slice of the run nodes[0..n] (n: the extent).
    void (*compute)(const struct vorn_compute_params * params, struct vorn_tensor * const * nodes, int n);
    // How the run's slices may run.
    enum vorn_cpu_slicing slicing;
};

// The rules, tried in this order.
extern const struct vorn_cpu_fusion vorn_cpu_fusion_rms_norm_mul;
extern const struct vorn_cpu_fusion vorn_cpu_fusion_norm_affine;
extern const struct vorn_cpu_fusion vorn_cpu_fusion_mul_mat_bias;

// Whether `next` (node i + 1 of the graph, `prev` node i) may be computed
// together with prev: next is computed, reads prev as one of its first two
// sources, and prev has no other reader, is no output and is no view. The
// operator checks and the memory rules are each rule's own.
bool vorn_cpu_fusable_link(const struct vorn_cgraph * cgraph, int i);

// Whether the byte spans of two tensors' elements share any byte.
bool vorn_cpu_tensors_overlap(const struct vorn_tensor * a, const struct vorn_tensor * b);
