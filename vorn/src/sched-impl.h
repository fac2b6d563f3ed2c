#pragma once

// The scheduler record shared by its three parts: construction and
// assignment (sched.cpp), splitting (sched-split.cpp), allocation and
// execution (sched-run.cpp).

#include "backend-impl.h"
#include "vorn-alloc.h"

struct vorn_backend_sched_split {
    int backend_id;
    int i_start;
    int i_end;                  // node range [i_start, i_end) of the caller's graph
    vorn_tensor ** inputs;      // tensors of other backends the split reads, in first-use order
    int n_inputs;
    int inputs_capacity;
    vorn_cgraph graph;          // view of the split's nodes
};

struct vorn_backend_sched {
    bool is_reset;              // assignments and copies cleared
    bool is_alloc;              // the current graph is placed and may be computed

    int n_backends;
    vorn_backend_t backends[VORN_SCHED_MAX_BACKENDS];
    vorn_backend_buffer_type_t bufts[VORN_SCHED_MAX_BACKENDS];
    vorn_gallocr_t galloc;

    // every tensor met: nodes, leafs, their sources and view sources
    struct vorn_hash_set hash_set;
    int * hv_tensor_backend_ids;              // per slot; -1 when none
    vorn_tensor ** hv_tensor_copies;          // per (slot, backend, copy)
    bool has_copies;                          // some entry of the copy table is set

    // backend index of each node and leaf of `graph`; the previous pair is
    // kept to tell whether a new graph needs a new plan
    int * node_backend_ids;
    int * leaf_backend_ids;
    int * prev_node_backend_ids;
    int * prev_leaf_backend_ids;
    size_t ids_capacity;                      // entries in each of the four

    vorn_cgraph graph;                        // all splits with their input copies woven in

    struct vorn_backend_sched_split * splits;
    int n_splits;
    int splits_capacity;

    int n_copies;                             // 1, or VORN_SCHED_MAX_COPIES when parallel
    int cur_copy;
    int next_copy;
    vorn_backend_event_t events[VORN_SCHED_MAX_BACKENDS][VORN_SCHED_MAX_COPIES];

    vorn_tensor ** graph_inputs;              // inputs given per-copy duplicates (parallel only)
    int n_graph_inputs;
    int graph_inputs_capacity;

    vorn_context * ctx;                       // input copies and dependency views, rebuilt per split
    char * context_buffer;
    size_t context_buffer_size;

    vorn_backend_sched_eval_callback callback_eval;
    void * callback_eval_user_data;

    bool op_offload;

    int debug;
    int debug_realloc;
    int debug_graph_size;
    int debug_prev_graph_size;
};

// Slot of a tensor in the scheduler's set, inserting it when absent.
static inline size_t sched_slot(vorn_backend_sched_t sched, const vorn_tensor * t) {
    return vorn_hash_find_or_insert(&sched->hash_set, (vorn_tensor *) t);
}

static inline int * sched_tensor_id(vorn_backend_sched_t sched, const vorn_tensor * t) {
    return &sched->hv_tensor_backend_ids[sched_slot(sched, t)];
}

static inline vorn_tensor ** sched_tensor_copy(vorn_backend_sched_t sched, const vorn_tensor * t, int backend_id, int copy_id) {
    const size_t slot = sched_slot(sched, t);
    return &sched->hv_tensor_copies[(slot * sched->n_backends + backend_id) * sched->n_copies + copy_id];
}

// The buffer a tensor's data lives in: its view source's for a view.
static inline vorn_backend_buffer_t sched_tensor_buffer(const vorn_tensor * t) {
    return t->view_src ? t->view_src->buffer : t->buffer;
}

// Backend choice for one tensor before splitting; -1 when undecided.
int  vorn_backend_sched_backend_id_from_cur(vorn_backend_sched_t sched, vorn_tensor * tensor);
int  vorn_backend_sched_backend_from_buffer(vorn_backend_sched_t sched, const vorn_tensor * tensor, const vorn_tensor * op);
bool vorn_backend_sched_buffer_supported(vorn_backend_sched_t sched, const vorn_tensor * t, int backend_id);

// Assigns every node, cuts the graph into splits with input copies and builds
// the scheduler's own graph.
void vorn_backend_sched_split_graph(vorn_backend_sched_t sched, vorn_cgraph * graph);

// Makes the id arrays hold at least n entries, keeping their contents.
void vorn_backend_sched_grow_ids(vorn_backend_sched_t sched, size_t n);
