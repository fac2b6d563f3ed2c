/*
 * Checks the two allocators that work beneath graph placement: the dynamic one, which hands out
 * only chunk numbers and offsets, and the linear one, which gives tensors addresses inside a real
 * buffer. Several dynamic tests first allocate, because that is what creates a chunk, then
 * overwrite its free list with set_blocks and judge the next call by the returned address, the
 * list and max_size. The last block of a list is the tail, taken when no inner block fits, and
 * max_size is the high-water mark that allocations from a tail can raise.
 */
#include "alloc-impl.h"
#include "backend-impl.h"
#include "fake-backend.h"
#include "test-context.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct dyn_deleter {
    void operator()(vorn_dyn_tallocr * a) const { vorn_dyn_tallocr_free(a); }
};
using dyn_ptr = std::unique_ptr<vorn_dyn_tallocr, dyn_deleter>;

dyn_ptr make_dyn(size_t alignment, size_t max_size) {
    return dyn_ptr(vorn_dyn_tallocr_new(alignment, max_size));
}

// Replaces a chunk's free list.
void set_blocks(vorn_tallocr_chunk * chunk, std::initializer_list<vorn_free_block> blocks, size_t max_size) {
    // Only the count marks the end of the list, so old entries past it need no clearing.
    chunk->n_free_blocks = 0;
    for (const auto & b : blocks) {
        chunk->free_blocks[chunk->n_free_blocks++] = b;
    }
    chunk->max_size = max_size;
}

// Blocks are compared by position, so their order counts. On a count mismatch ASSERT_EQ leaves
// this helper before the loop can read past the list, but the calling test goes on.
void expect_blocks(const vorn_tallocr_chunk * chunk, std::initializer_list<vorn_free_block> blocks) {
    ASSERT_EQ(chunk->n_free_blocks, (int) blocks.size());
    int i = 0;
    for (const auto & b : blocks) {
        EXPECT_EQ(chunk->free_blocks[i].offset, b.offset) << i;
        EXPECT_EQ(chunk->free_blocks[i].size, b.size) << i;
        i++;
    }
}

const size_t max_chunk = (size_t) INT64_MAX;

} // namespace

TEST(DynAlloc, FirstRequestOpensChunkZero) {
    struct { size_t max_size, request, expect_block; } cases[] = {
        {4096, 100, 4096},           // the nominal size
        {SIZE_MAX, 100, max_chunk},  // no limit: capped at 2^63 - 1
        {4096, 10000, 10016},        // larger than a chunk: exactly the aligned request
        {4096, 0, 4096},             // a zero request still opens the chunk
    };
    for (const auto & c : cases) {
        auto a = make_dyn(32, c.max_size);
        vorn_buffer_address addr = vorn_dyn_tallocr_alloc(a.get(), c.request);
        EXPECT_EQ(addr.chunk, 0);
        EXPECT_EQ(addr.offset, 0u);
        ASSERT_EQ(a->n_chunks, 1);
        // 100 becomes 131 / 32 * 32 = 128, 10000 becomes 10016 and 0 stays 0.
        const size_t aligned = (c.request + 31) / 32 * 32;
        EXPECT_EQ(a->chunks[0]->max_size, aligned);
        // The rest of the chunk stays as one block, 3968 bytes at offset 128 in the first case. A
        // request that takes the whole chunk leaves no entry at all, rather than one of size zero.
        if (aligned < c.expect_block) {
            expect_blocks(a->chunks[0], {{aligned, c.expect_block - aligned}});
        } else {
            expect_blocks(a->chunks[0], {});
        }
    }
}

TEST(DynAlloc, ExactInnerFitIsRemovedAndMergesBackWithBothNeighbours) {
    auto a = make_dyn(64, 1024);
    vorn_dyn_tallocr_alloc(a.get(), 1024);
    // Three inner blocks fit 64 bytes exactly. The tail at 512 is large enough too, but stays
    // whole while an inner block fits.
    set_blocks(a->chunks[0], {{0, 64}, {64, 64}, {192, 64}, {512, 512}}, 1024);

    vorn_buffer_address addr = vorn_dyn_tallocr_alloc(a.get(), 64);
    // best fit among inner blocks, the last of equal sizes
    EXPECT_EQ(addr.offset, 192u);
    expect_blocks(a->chunks[0], {{0, 64}, {64, 64}, {512, 512}});

    // The released bytes 64 to 128 close the gap, so three pieces become one: 64 + 64 + 896 =
    // 1024.
    set_blocks(a->chunks[0], {{0, 64}, {128, 896}}, 1024);
    vorn_dyn_tallocr_free_bytes(a.get(), 0, 64, 64);
    expect_blocks(a->chunks[0], {{0, 1024}});
    EXPECT_EQ(a->chunks[0]->max_size, 1024u);  // releasing never lowers the mark
}

TEST(DynAlloc, ReleaseMergesForwardBackwardOrInsertsInOrder) {
    auto a = make_dyn(16, 1024);
    vorn_dyn_tallocr_alloc(a.get(), 1024);
    set_blocks(a->chunks[0], {{100, 20}, {500, 24}}, 1024);

    vorn_dyn_tallocr_free_bytes(a.get(), 0, 120, 10);   // grows the block before it (aligned to 16)
    expect_blocks(a->chunks[0], {{100, 36}, {500, 24}});
    vorn_dyn_tallocr_free_bytes(a.get(), 0, 484, 16);   // the block after it starts lower
    expect_blocks(a->chunks[0], {{100, 36}, {484, 40}});
    vorn_dyn_tallocr_free_bytes(a.get(), 0, 300, 16);   // no neighbour: inserted in offset order
    // This range ends at 32, short of the block at 100, so it becomes a new first entry.
    vorn_dyn_tallocr_free_bytes(a.get(), 0, 0, 32);
    expect_blocks(a->chunks[0], {{0, 32}, {100, 36}, {300, 16}, {484, 40}});
}

TEST(DynAlloc, TailThatFitsUnderTheMarkBeatsOneThatRaisesIt) {
    auto a = make_dyn(1, 1000);
    vorn_dyn_tallocr_alloc(a.get(), 1000);
    // Chunk 0 has no free byte left, so this request opens chunk 1.
    vorn_dyn_tallocr_alloc(a.get(), 1000);
    ASSERT_EQ(a->n_chunks, 2);
    set_blocks(a->chunks[0], {{950, 5000}}, 1000);  // 150 bytes would raise the mark by 100
    set_blocks(a->chunks[1], {{800, 200}}, 1000);   // 150 bytes leave 50 under the mark

    // Here 800 + 150 = 950 stays below 1000, while chunk 0 would end at 950 + 150 = 1100.
    vorn_buffer_address addr = vorn_dyn_tallocr_alloc(a.get(), 150);
    EXPECT_EQ(addr.chunk, 1);
    EXPECT_EQ(addr.offset, 800u);
    EXPECT_EQ(a->chunks[0]->max_size, 1000u);

    // Among tails that all raise the mark, the smallest rise wins.
    set_blocks(a->chunks[0], {{990, 5000}}, 1000);
    // 100 bytes would end at 1090 in chunk 0 and at 1060 here, rises of 90 and 60.
    set_blocks(a->chunks[1], {{960, 5000}}, 1000);
    addr = vorn_dyn_tallocr_alloc(a.get(), 100);
    EXPECT_EQ(addr.chunk, 1);
    EXPECT_EQ(a->chunks[1]->max_size, 1060u);

    // Among tails that both fit under the mark, the smallest leftover wins.
    set_blocks(a->chunks[0], {{700, 5000}}, 1000);  // 100 bytes leave 200
    // Passing 1000 also takes the mark of chunk 1 back from 1060, which the leftover of 50 depends
    // on.
    set_blocks(a->chunks[1], {{850, 5000}}, 1000);  // and here 50
    addr = vorn_dyn_tallocr_alloc(a.get(), 100);
    EXPECT_EQ(addr.chunk, 1);
    EXPECT_EQ(addr.offset, 850u);
}

TEST(DynAlloc, EqualInnerBlocksInTwoChunksPickTheLaterChunk) {
    auto a = make_dyn(8, 1000);
    vorn_dyn_tallocr_alloc(a.get(), 1000);
    vorn_dyn_tallocr_alloc(a.get(), 1000);
    set_blocks(a->chunks[0], {{0, 64}, {900, 100}}, 1000);
    set_blocks(a->chunks[1], {{0, 64}, {900, 100}}, 1000);
    vorn_buffer_address addr = vorn_dyn_tallocr_alloc(a.get(), 64);
    EXPECT_EQ(addr.chunk, 1);
    EXPECT_EQ(addr.offset, 0u);
}

TEST(DynAlloc, SixteenthChunkTakesAnyRequest) {
    auto a = make_dyn(1, 100);
    // Each request fills its 100-byte chunk completely, so the next one has to open another.
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(vorn_dyn_tallocr_alloc(a.get(), 100).chunk, i);
    }
    EXPECT_EQ(vorn_dyn_tallocr_alloc(a.get(), 100).chunk, 15);
    // The last chunk ignores the limit of 100 and opens with max_chunk bytes, which is why the
    // request of 1 << 20 below still lands in it.
    expect_blocks(a->chunks[15], {{100, max_chunk - 100}});
    EXPECT_EQ(vorn_dyn_tallocr_alloc(a.get(), 1 << 20).chunk, 15);

    vorn_dyn_tallocr_reset(a.get());
    EXPECT_EQ(a->n_chunks, 0);
    EXPECT_EQ(a->chunks[15], nullptr);
}

TEST(DynAlloc, FullFreeListIsFatal) {
    auto a = make_dyn(1, 100000);
    vorn_dyn_tallocr_alloc(a.get(), 100000);
    vorn_tallocr_chunk * chunk = a->chunks[0];
    chunk->n_free_blocks = 0;
    // One-byte blocks ten bytes apart never touch, so the list is full and none of its entries can
    // be merged.
    for (int i = 0; i < MAX_FREE_BLOCKS; i++) {
        chunk->free_blocks[chunk->n_free_blocks++] = {(size_t) i * 10, 1};
    }
    // Byte 4995 touches no block, so releasing it needs a new entry. The death test runs in a
    // child process.
    EXPECT_DEATH(vorn_dyn_tallocr_free_bytes(a.get(), 0, 5000 - 5, 1), "out of free blocks");
}

// ---------------------------------------------------------------- linear allocator

TEST(LinearAlloc, StartsOnAnAlignedAddressAndPlacesConsecutively) {
    auto ctx = make_context(1 << 20, true);
    alignas(64) static uint8_t mem[1024];
    vorn_backend_buffer_t buffer = vorn_backend_cpu_buffer_from_ptr(mem, sizeof(mem));
    buffer->context = mem + 16;  // a base 16 bytes past a 32-byte boundary...
    buffer->iface.get_base = [](vorn_backend_buffer_t b) { return b->context; };
    vorn_tallocr talloc = vorn_tallocr_new(buffer);
    EXPECT_EQ(talloc.offset, 16u);  // ...puts the first tensor on the next boundary

    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 5);   // 20 bytes, 32 placed
    vorn_tensor * b = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);   // 32 bytes
    ASSERT_EQ(vorn_tallocr_alloc(&talloc, a), VORN_STATUS_SUCCESS);
    ASSERT_EQ(vorn_tallocr_alloc(&talloc, b), VORN_STATUS_SUCCESS);
    EXPECT_EQ(a->data, mem + 32);
    EXPECT_EQ(b->data, mem + 64);
    EXPECT_EQ(talloc.offset, 80u);

    // 300 floats take 1200 bytes, padded to 1216; 1024 - 80 = 944 are left.
    vorn_tensor * big = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 300);
    vorn_set_name(big, "big");
    EXPECT_DEATH(vorn_tallocr_alloc(&talloc, big), "vorn_tallocr_alloc: not enough space in the buffer to allocate big \\(needed 1216, available 944\\)");
    vorn_backend_buffer_free(buffer);
}
