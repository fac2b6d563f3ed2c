/*
 * Exercises the pool allocator behind a context, from creating a pool through carving objects out
 * of it to resetting and freeing it. Most tests compare exact byte counts and offsets, so they
 * depend on the 32-byte object header, the 336-byte tensor record and 16-byte padding. A change to
 * those sizes means recomputing the numbers here. Requests that do not fit are refused with null
 * and a logged warning when made through vorn_new_object, while the tensor, buffer and graph
 * constructors abort on the same condition.
 */
#include "test-context.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Context, SizesArePaddedOnlyForOwnedPools) {
    auto ctx = make_context(0);
    // Rounding 0 up to 16 would still give 0, so an empty request gets a minimum pool of one
    // alignment unit. Below, 1000 is rounded up to 63 * 16 = 1008.
    EXPECT_EQ(vorn_get_mem_size(ctx.get()), 16u);
    auto ctx2 = make_context(1000);
    EXPECT_EQ(vorn_get_mem_size(ctx2.get()), 1008u);
    EXPECT_EQ((uintptr_t) vorn_get_mem_buffer(ctx2.get()) % 16, 0u);

    // A caller's pool keeps its exact size, since rounding 1000 up to 1008 would reach past the
    // array. The array has to be aligned, because vorn_init asserts that.
    alignas(16) static unsigned char buffer[1000];
    vorn_init_params params = {1000, buffer, false};
    vorn_context * ctx3 = vorn_init(params);
    EXPECT_EQ(vorn_get_mem_size(ctx3), 1000u);
    EXPECT_EQ(vorn_get_mem_buffer(ctx3), buffer);
    buffer[999] = 42;
    vorn_free(ctx3);
    EXPECT_EQ(buffer[999], 42);  // the caller's pool is left alone
}

TEST(Context, ObjectsAreCarvedBackToBackOn16ByteBoundaries) {
    auto ctx = make_context(1 << 20);
    EXPECT_EQ(vorn_used_mem(ctx.get()), 0u);
    vorn_tensor * t = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 3, 2);
    EXPECT_EQ(vorn_used_mem(ctx.get()), 400u);  // 32 header + 336 record + 24 data, padded to 16
    EXPECT_EQ((char *) t - (char *) vorn_get_mem_buffer(ctx.get()), 32);
    void * work = vorn_new_buffer(ctx.get(), 5);
    // The second header starts at 400, where the first object ended, and its payload follows 32
    // bytes later. The 5 bytes asked for take up 16.
    EXPECT_EQ((char *) work - (char *) vorn_get_mem_buffer(ctx.get()), 400 + 32);
    EXPECT_EQ(vorn_used_mem(ctx.get()), 400u + 32 + 16);
    vorn_tensor * t2 = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_I8, 3);
    EXPECT_EQ((uintptr_t) t2 % 16, 0u);
    EXPECT_EQ((uintptr_t) t2->data % 16, 0u);
}

TEST(Context, ExactPoolHoldsOneRecordAndRefusesTheNext) {
    const size_t overhead = vorn_tensor_overhead();
    EXPECT_EQ(overhead, 368u);
    auto ctx = make_context(overhead, /*no_alloc=*/true);
    vorn_tensor * t = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 1000);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(vorn_used_mem(ctx.get()), 368u);
    log_capture capture;
    EXPECT_EQ(vorn_new_object(ctx.get(), VORN_OBJECT_TYPE_TENSOR, VORN_TENSOR_SIZE), nullptr);
    // 736 is the 368 bytes in use plus a 32-byte header and a 336-byte record. The empty object
    // below needs 368 + 32 = 400.
    EXPECT_TRUE(capture.contains("vorn_new_object: not enough space in the context's memory pool (needed 736, available 368)\n"));
    EXPECT_EQ(vorn_used_mem(ctx.get()), 368u);  // nothing changed
    // Even an empty object needs room for its record.
    EXPECT_EQ(vorn_new_object(ctx.get(), VORN_OBJECT_TYPE_WORK_BUFFER, 0), nullptr);
    EXPECT_TRUE(capture.contains("vorn_new_object: not enough space in the context's memory pool (needed 400, available 368)\n"));
    EXPECT_EQ(vorn_used_mem(ctx.get()), 368u);
}

TEST(Context, OverflowingRequestsAreRefusedWithAWarning) {
    auto ctx = make_context(1024);
    vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    log_capture capture;
    // SIZE_MAX - 15 is a multiple of 16, so padding leaves it alone and the sum with the 384 bytes
    // in use wraps. The second request is 400 smaller: 384 plus it ends 32 short of wrapping, so
    // only adding the header overflows.
    EXPECT_EQ(vorn_new_object(ctx.get(), VORN_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 15), nullptr);
    EXPECT_TRUE(capture.contains("overflow detected in cur_end"));
    EXPECT_EQ(vorn_new_object(ctx.get(), VORN_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 15 - 400), nullptr);
    EXPECT_TRUE(capture.contains("+ VORN_OBJECT_SIZE (32)"));
}

TEST(Context, ResetForgetsObjectsAndKeepsThePool) {
    auto ctx = make_context(1 << 16);
    void * pool = vorn_get_mem_buffer(ctx.get());
    vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 10);
    vorn_reset(ctx.get());
    EXPECT_EQ(vorn_used_mem(ctx.get()), 0u);
    EXPECT_EQ(vorn_get_first_tensor(ctx.get()), nullptr);
    EXPECT_EQ(vorn_get_mem_buffer(ctx.get()), pool);
    vorn_tensor * t = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 10);
    EXPECT_EQ((char *) t - (char *) pool, 32);
    vorn_reset(nullptr);
    vorn_free(nullptr);
}

TEST(Context, TensorWalkSkipsGraphsAndWorkBuffers) {
    auto ctx = make_context(1 << 20);
    // the largest first: the size asked for is the largest, not the last
    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 40);
    vorn_new_graph_custom(ctx.get(), 16, false);
    vorn_new_buffer(ctx.get(), 64);
    vorn_tensor * b = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    EXPECT_EQ(vorn_get_first_tensor(ctx.get()), a);
    EXPECT_EQ(vorn_get_next_tensor(ctx.get(), a), b);
    EXPECT_EQ(vorn_get_next_tensor(ctx.get(), b), nullptr);
    // 40 floats make 160 bytes, against 16 for b.
    EXPECT_EQ(vorn_get_max_tensor_size(ctx.get()), 160u);

    vorn_set_name(a, "same");
    vorn_set_name(b, "same");
    // With two tensors of the same name, the one created first is found.
    EXPECT_EQ(vorn_get_tensor(ctx.get(), "same"), a);
    EXPECT_EQ(vorn_get_tensor(ctx.get(), "other"), nullptr);
}

TEST(Context, NoAllocModeCanBeSwitched) {
    auto ctx = make_context(1 << 16, true);
    EXPECT_TRUE(vorn_get_no_alloc(ctx.get()));
    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    vorn_set_no_alloc(ctx.get(), false);
    vorn_tensor * b = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    EXPECT_EQ(a->data, nullptr);
    // Data sits directly behind the record, which works because 336 is a multiple of 16.
    EXPECT_EQ(b->data, (void *) (b + 1));
}

TEST(Context, PrintObjectsLogsEveryObject) {
    auto ctx = make_context(1 << 16);
    vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    vorn_new_buffer(ctx.get(), 8);
    log_capture capture;
    vorn_print_objects(ctx.get());
    ASSERT_EQ(capture.entries.size(), 4u);
    // Only the start of the line is compared, since the next pointer differs between runs. Size
    // 352 is the 336-byte record plus 16 bytes of data.
    EXPECT_EQ(capture.entries[1].text.rfind(" - vorn_object: type = 0, offset = 32, size = 352, next = ", 0), 0u);
    EXPECT_EQ(capture.entries[3].text, "vorn_print_objects: --- end ---\n");
}

using ContextDeathTest = testing::Test;

TEST_F(ContextDeathTest, BrokenPreconditionsAreFatal) {
    alignas(16) static unsigned char buffer[256];
    vorn_init_params misaligned = {100, buffer + 4, false};
    EXPECT_DEATH(vorn_init(misaligned), "VORN_ASSERT\\(\\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%VORN_MEM_ALIGN == 0\\) failed");

    EXPECT_DEATH({
        auto ctx = make_context(0);
        vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 1);
    }, "not enough space(.|\n)*VORN_ASSERT\\(obj_new\\) failed");

    EXPECT_DEATH({
        auto ctx = make_context(64);
        vorn_new_buffer(ctx.get(), 1024);
    }, "not enough space(.|\n)*failed");

    EXPECT_DEATH({
        auto ctx = make_context(64);
        vorn_new_graph(ctx.get());
    }, "not enough space(.|\n)*failed");

    // Rounding SIZE_MAX - 3 up to 16 would wrap to a tiny size, so this is fatal before any
    // padding. SIZE_MAX - 15 is the largest size that passes this assertion.
    EXPECT_DEATH({
        auto ctx = make_context(64);
        vorn_new_object(ctx.get(), VORN_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 3);
    }, "VORN_ASSERT\\(size <= SIZE_MAX - \\(VORN_MEM_ALIGN - 1\\)\\) failed");
}
