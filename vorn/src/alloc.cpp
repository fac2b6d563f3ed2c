// The linear allocator (tensors one after another in an existing buffer) and
// the dynamic chunk allocator that plans byte ranges for the graph allocator.

#include "alloc-impl.h"

// ---------------------------------------------------------------- linear allocator

vorn_tallocr vorn_tallocr_new(vorn_backend_buffer_t buffer) {
    void * base = vorn_backend_buffer_get_base(buffer);
    size_t align = vorn_backend_buffer_get_alignment(buffer);
    VORN_ASSERT(align && !(align & (align - 1)));  // the rounding below needs a power of two
    // Start on an aligned address even when the base is not aligned.
    size_t offset = (align - (uintptr_t) base % align) % align;
    return vorn_tallocr{ buffer, base, align, offset };
}

enum vorn_status vorn_tallocr_alloc(vorn_tallocr * talloc, vorn_tensor * tensor) {
    size_t size = vorn_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    size = (size + talloc->alignment - 1) & ~(talloc->alignment - 1);

    const size_t buffer_size = vorn_backend_buffer_get_size(talloc->buffer);
    if (talloc->offset > buffer_size || size > buffer_size - talloc->offset) {
        VORN_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       "vorn_tallocr_alloc", tensor->name, size, buffer_size - talloc->offset);
        VORN_ABORT("not enough space in the buffer");
    }

    void * addr = (char *) talloc->base + talloc->offset;
    talloc->offset += size;
    return vorn_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---------------------------------------------------------------- dynamic allocator

namespace {

const size_t MAX_CHUNK_SIZE = (size_t) INT64_MAX;  // 2^63 - 1

size_t align_up(size_t size, size_t alignment) {
    return size + (alignment - size % alignment) % alignment;
}

void remove_block(vorn_tallocr_chunk * chunk, int i) {
    for (int j = i; j < chunk->n_free_blocks - 1; j++) {
        chunk->free_blocks[j] = chunk->free_blocks[j + 1];
    }
    chunk->n_free_blocks--;
}

} // namespace

struct vorn_dyn_tallocr * vorn_dyn_tallocr_new(size_t alignment, size_t max_buffer_size) {
    auto * alloc = (vorn_dyn_tallocr *) calloc(1, sizeof(vorn_dyn_tallocr));
    VORN_ASSERT(alloc != NULL);
    alloc->alignment      = alignment;
    alloc->max_chunk_size = max_buffer_size < MAX_CHUNK_SIZE ? max_buffer_size : MAX_CHUNK_SIZE;
    return alloc;
}

void vorn_dyn_tallocr_free(struct vorn_dyn_tallocr * alloc) {
    if (alloc == nullptr) {
        return;
    }
    vorn_dyn_tallocr_reset(alloc);
    free(alloc);
}

void vorn_dyn_tallocr_reset(struct vorn_dyn_tallocr * alloc) {
    for (int i = 0; i < VORN_VBUFFER_MAX_CHUNKS; i++) {
        free(alloc->chunks[i]);
        alloc->chunks[i] = nullptr;
    }
    alloc->n_chunks = 0;
}

size_t vorn_dyn_tallocr_max_size(const struct vorn_dyn_tallocr * alloc, int32_t chunk) {
    return chunk < alloc->n_chunks ? alloc->chunks[chunk]->max_size : 0;
}

struct vorn_buffer_address vorn_dyn_tallocr_alloc(struct vorn_dyn_tallocr * alloc, size_t size) {
    size = align_up(size, alloc->alignment);

    int best_chunk = -1;
    int best_block = -1;
    size_t max_avail = 0;

    // 1. Best fit among the inner blocks; of equal sizes the one met last.
    size_t best_size = SIZE_MAX;
    for (int c = 0; c < alloc->n_chunks; c++) {
        const vorn_tallocr_chunk * chunk = alloc->chunks[c];
        for (int b = 0; b < chunk->n_free_blocks - 1; b++) {
            const vorn_free_block & block = chunk->free_blocks[b];
            max_avail = block.size > max_avail ? block.size : max_avail;
            if (block.size >= size && block.size <= best_size) {
                best_chunk = c;
                best_block = b;
                best_size  = block.size;
            }
        }
    }

    // 2. A tail: one that fits under the chunk's high-water mark beats one that
    // raises it; the smallest leftover, or else the smallest rise, wins.
    if (best_block == -1) {
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < alloc->n_chunks; c++) {
            const vorn_tallocr_chunk * chunk = alloc->chunks[c];
            if (chunk->n_free_blocks < 1) {
                continue;
            }
            const vorn_free_block & tail = chunk->free_blocks[chunk->n_free_blocks - 1];
            max_avail = tail.size > max_avail ? tail.size : max_avail;
            if (tail.size < size) {
                continue;
            }
            const int64_t reuse = (int64_t) chunk->max_size - (int64_t) tail.offset - (int64_t) size;
            if ((best_reuse < 0 && reuse > best_reuse) || (reuse >= 0 && reuse < best_reuse)) {
                best_reuse = reuse;
                best_chunk = c;
                best_block = chunk->n_free_blocks - 1;
            }
        }
    }

    // 3. A new chunk; the last one possible takes any request.
    if (best_block == -1) {
        if (alloc->n_chunks < VORN_VBUFFER_MAX_CHUNKS) {
            auto * chunk = (vorn_tallocr_chunk *) calloc(1, sizeof(vorn_tallocr_chunk));
            VORN_ASSERT(chunk != NULL);
            chunk->n_free_blocks = 1;
            chunk->free_blocks[0].offset = 0;
            chunk->free_blocks[0].size = alloc->n_chunks == VORN_VBUFFER_MAX_CHUNKS - 1
                ? MAX_CHUNK_SIZE
                : (size > alloc->max_chunk_size ? size : alloc->max_chunk_size);
            best_chunk = alloc->n_chunks;
            best_block = 0;
            alloc->chunks[alloc->n_chunks++] = chunk;
        } else {
            VORN_LOG_ERROR("%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                           "vorn_dyn_tallocr_alloc", size, max_avail);
            VORN_ABORT("graph allocation: failed to reserve memory");
        }
    }

    // 4. Take the range from the front of the chosen block.
    vorn_tallocr_chunk * chunk = alloc->chunks[best_chunk];
    vorn_free_block & block = chunk->free_blocks[best_block];
    const vorn_buffer_address addr = { best_chunk, block.offset };
    block.offset += size;
    block.size   -= size;
    if (block.size == 0) {
        remove_block(chunk, best_block);
    }
    if (addr.offset + size > chunk->max_size) {
        chunk->max_size = addr.offset + size;
    }
    return addr;
}

void vorn_dyn_tallocr_free_bytes(struct vorn_dyn_tallocr * alloc, int32_t chunk_id, size_t offset, size_t size) {
    VORN_ASSERT(chunk_id >= 0 && chunk_id < alloc->n_chunks);
    size = align_up(size, alloc->alignment);
    vorn_tallocr_chunk * chunk = alloc->chunks[chunk_id];

    // A block that ends where the range starts grows over it, and swallows the next block when they meet.
    for (int i = 0; i < chunk->n_free_blocks; i++) {
        vorn_free_block & block = chunk->free_blocks[i];
        if (block.offset + block.size == offset) {
            block.size += size;
            if (i + 1 < chunk->n_free_blocks) {
                const vorn_free_block & next = chunk->free_blocks[i + 1];
                if (block.offset + block.size == next.offset) {
                    block.size += next.size;
                    remove_block(chunk, i + 1);
                }
            }
            return;
        }
    }
    // A block that starts where the range ends moves its start down.
    for (int i = 0; i < chunk->n_free_blocks; i++) {
        vorn_free_block & block = chunk->free_blocks[i];
        if (offset + size == block.offset) {
            block.offset = offset;
            block.size  += size;
            return;
        }
    }
    // Otherwise a block of its own, in offset order.
    VORN_ASSERT(chunk->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < chunk->n_free_blocks && chunk->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    for (int j = chunk->n_free_blocks; j > insert_pos; j--) {
        chunk->free_blocks[j] = chunk->free_blocks[j - 1];
    }
    chunk->free_blocks[insert_pos] = { offset, size };
    chunk->n_free_blocks++;
}
