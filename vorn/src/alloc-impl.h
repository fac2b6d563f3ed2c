#pragma once

// The dynamic chunk allocator behind the graph allocator: it plans positions
// (a chunk and an offset) without any memory behind them.

#include "vorn-alloc.h"
#include "vorn-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_FREE_BLOCKS 256
#define VORN_VBUFFER_MAX_CHUNKS 16

struct vorn_buffer_address {
    int32_t chunk;
    size_t  offset;
};

static const struct vorn_buffer_address VORN_BUFFER_ADDRESS_INVALID = { -1, SIZE_MAX };

struct vorn_free_block {
    size_t offset;
    size_t size;
};

struct vorn_tallocr_chunk {
    struct vorn_free_block free_blocks[MAX_FREE_BLOCKS];  // sorted by offset; the last one is the tail
    int32_t n_free_blocks;
    size_t  max_size;  // high-water mark since the chunk was created
};

struct vorn_dyn_tallocr {
    size_t alignment;
    size_t max_chunk_size;
    struct vorn_tallocr_chunk * chunks[VORN_VBUFFER_MAX_CHUNKS];
    int32_t n_chunks;
};

struct vorn_dyn_tallocr * vorn_dyn_tallocr_new(size_t alignment, size_t max_buffer_size);
void   vorn_dyn_tallocr_free(struct vorn_dyn_tallocr * alloc);
void   vorn_dyn_tallocr_reset(struct vorn_dyn_tallocr * alloc);
struct vorn_buffer_address vorn_dyn_tallocr_alloc(struct vorn_dyn_tallocr * alloc, size_t size);
void   vorn_dyn_tallocr_free_bytes(struct vorn_dyn_tallocr * alloc, int32_t chunk, size_t offset, size_t size);
size_t vorn_dyn_tallocr_max_size(const struct vorn_dyn_tallocr * alloc, int32_t chunk);

#ifdef __cplusplus
}
#endif
