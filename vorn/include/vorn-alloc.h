#pragma once

// Placing tensors in backend buffers: a linear allocator over one buffer, the
// graph allocator that plans and places the intermediate tensors of a graph
// with reuse, and the placement of all tensors of a context at once.

#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- linear allocator

// Places tensors one after another in a buffer that already exists; kept by value.
typedef struct vorn_tallocr {
    vorn_backend_buffer_t buffer;
    void * base;
    size_t alignment;
    size_t offset;  // next free byte, relative to base
} vorn_tallocr;

// A linear allocator at the start of the buffer (which stays the caller's).
vorn_tallocr     vorn_tallocr_new(vorn_backend_buffer_t buffer);
// Places tensor at the next aligned offset; VORN_STATUS_ALLOC_FAILED (with a log line) when it does
// not fit.
enum vorn_status vorn_tallocr_alloc(vorn_tallocr * talloc, vorn_tensor * tensor);

// ---------------------------------------------------------------- graph allocator

typedef struct vorn_gallocr * vorn_gallocr_t;

// A graph allocator for one buffer type; free it with vorn_gallocr_free.
vorn_gallocr_t vorn_gallocr_new(vorn_backend_buffer_type_t buft);
// A graph allocator over n_bufs buffer types (buffer ids 0..n_bufs-1); equal types share one buffer.
vorn_gallocr_t vorn_gallocr_new_n(vorn_backend_buffer_type_t * bufts, int n_bufs);
// Frees the allocator and its buffers (tensors placed in them become invalid); NULL is ignored.
void           vorn_gallocr_free(vorn_gallocr_t galloc);

// Plans the graph and makes sure its buffers are large enough. A NULL id array
// puts every node (or leaf) in buffer id 0. A plan stays valid for later graphs
// with the same node and leaf counts whose tensors fit; a graph of another
// structure needs a new reserve.
bool vorn_gallocr_reserve(vorn_gallocr_t galloc, vorn_cgraph * graph);
bool vorn_gallocr_reserve_n(vorn_gallocr_t galloc, vorn_cgraph * graph,
                            const int * node_buffer_ids, const int * leaf_buffer_ids);

// Plans without creating buffers and writes the bytes each buffer id would need.
void vorn_gallocr_reserve_n_size(vorn_gallocr_t galloc, vorn_cgraph * graph,
                                 const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes);

// Places every tensor of the graph at its planned address. A stale plan is
// re-planned when there is one buffer type; with several the result is false.
bool vorn_gallocr_alloc_graph(vorn_gallocr_t galloc, vorn_cgraph * graph);

// Bytes of the buffer for buffer_id (0 before a reserve; shared buffers are counted once).
size_t vorn_gallocr_get_buffer_size(vorn_gallocr_t galloc, int buffer_id);

// ---------------------------------------------------------------- context tensors

// Every tensor of a no-allocation context without data or view source gets
// memory; the caller owns the result (one buffer or a multi-buffer). NULL when
// nothing needed memory or an allocation failed.
vorn_backend_buffer_t vorn_backend_alloc_ctx_tensors_from_buft(vorn_context * ctx, vorn_backend_buffer_type_t buft);
// vorn_backend_alloc_ctx_tensors_from_buft with the backend's default buffer type.
vorn_backend_buffer_t vorn_backend_alloc_ctx_tensors(vorn_context * ctx, vorn_backend_t backend);
// Bytes vorn_backend_alloc_ctx_tensors_from_buft would allocate.
size_t                vorn_backend_alloc_ctx_tensors_from_buft_size(vorn_context * ctx, vorn_backend_buffer_type_t buft);

#ifdef __cplusplus
}
#endif
