/*
 * Checks how the tensors of a metadata-only context are placed in buffers of a given type: the
 * sizes asked for, the division over several buffers, and the result when there is nothing to
 * place or a step fails. Fake buffer types count allocations and frees, limit the buffer size and
 * fail at a chosen call, while the CPU type covers the ordinary path. The expected sizes come from
 * rounding each tensor up to a multiple of 32 bytes.
 */
#include "alloc-impl.h"
#include "backend-impl.h"
#include "fake-backend.h"
#include "test-context.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct buffer_deleter {
    // A unique_ptr does not call its deleter on null, so a failed allocation can be held too.
    void operator()(vorn_backend_buffer_t b) const { vorn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<vorn_backend_buffer, buffer_deleter>;

// I8 takes one byte per element, so n is also the size before rounding.
vorn_tensor * bytes(vorn_context * ctx, int64_t n, const char * name) {
    return vorn_set_name(vorn_new_tensor_1d(ctx, VORN_TYPE_I8, n), name);
}

fake_options limited(size_t max_size) {
    fake_options o;
    o.max_size = max_size;
    return o;
}

} // namespace

TEST(ContextAlloc, TensorsAreSplitBetweenTensorsWhenTheyExceedTheLargestBuffer) {
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * a = bytes(ctx.get(), 400, "a");
    vorn_tensor * b = bytes(ctx.get(), 500, "b");
    vorn_tensor * c = bytes(ctx.get(), 300, "c");
    fake_buffer_type fake("FAKE", limited(1000));

    // The sizes round up to 416, 512 and 320, which add up to 1248. This call only computes the
    // size, as the zero allocation count confirms.
    EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), fake.get()), 1248u);
    EXPECT_EQ(fake.counts.alloc, 0);

    buffer_ptr buf(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), fake.get()));
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(vorn_backend_buffer_is_multi_buffer(buf.get()));
    EXPECT_EQ(vorn_backend_buffer_get_size(buf.get()), 1248u);
    // a and b fill 416 + 512 = 928 bytes. Adding c would make 1248, above the limit of 1000, so c
    // starts a second buffer of 320.
    EXPECT_EQ(fake.alloc_sizes, (std::vector<size_t>{928, 320}));
    EXPECT_EQ(a->buffer, b->buffer);
    EXPECT_NE(c->buffer, a->buffer);
    EXPECT_EQ(b->data, (char *) a->data + 416);  // creation order, aligned offsets
    EXPECT_EQ(c->data, vorn_backend_buffer_get_base(c->buffer));
}

TEST(ContextAlloc, UnlimitedTypeGivesOneBufferItself) {
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * a = bytes(ctx.get(), 40, "a");
    vorn_tensor * b = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 10, 10);
    vorn_tensor * a_view = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_I8, 1, a->ne, a, 0);

    buffer_ptr buf(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), vorn_backend_cpu_buffer_type()));
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(vorn_backend_buffer_is_multi_buffer(buf.get()));
    // 40 bytes round up to 64, and 10 x 10 floats take 400, rounded to 416. The view adds nothing,
    // as it uses a's memory.
    EXPECT_EQ(vorn_backend_buffer_get_size(buf.get()), 64u + 416u);
    EXPECT_EQ(a->data, vorn_backend_buffer_get_base(buf.get()));
    EXPECT_EQ((char *) b->data - (char *) a->data, 64);
    EXPECT_EQ(a_view->buffer, buf.get());
    EXPECT_EQ(a_view->data, a->data);
}

TEST(ContextAlloc, NothingToPlaceGivesNull) {
    auto ctx = make_context(1 << 20, true);
    // An empty context gives null without any failure, so null alone does not tell a caller that
    // allocation failed.
    EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), vorn_backend_cpu_buffer_type()), nullptr);

    // Already placed tensors and views of them need nothing; a placed view is left as it was.
    buffer_ptr own(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 64));
    vorn_tensor * t = bytes(ctx.get(), 64, "t");
    // Places the tensor by hand, so the calls below find it bound already and ask for 0 bytes.
    vorn_backend_tensor_alloc(own.get(), t, vorn_backend_buffer_get_base(own.get()));
    vorn_tensor * v = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_I8, 1, t->ne, t, 0);
    vorn_backend_view_init(v);
    EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), vorn_backend_cpu_buffer_type()), 0u);
    EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), vorn_backend_cpu_buffer_type()), nullptr);
    EXPECT_EQ(v->buffer, own.get());

    // A context that allocates tensor data itself is refused by an assertion, so the call must run
    // in a death test.
    auto allocating = make_context(1 << 20, false);
    EXPECT_DEATH(vorn_backend_alloc_ctx_tensors_from_buft(allocating.get(), vorn_backend_cpu_buffer_type()),
                 "vorn_get_no_alloc\\(ctx\\) == true");
}

TEST(ContextAlloc, FailedAllocationFreesEverythingAndUnbindsTheTensors) {
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * a = bytes(ctx.get(), 400, "a");
    vorn_tensor * a_view = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_I8, 1, a->ne, a, 0);
    // 400 rounds to 416 and 900 to 928. Together they exceed 1000, so two buffers are needed, and
    // the second request is the one that fails.
    vorn_tensor * b = bytes(ctx.get(), 900, "b");

    fake_options opts = limited(1000);
    opts.fail_alloc_at = 1;  // the first range succeeds, the second fails
    fake_buffer_type flaky("FLAKY", opts);
    {
        log_capture capture;
        EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), flaky.get()), nullptr);
        EXPECT_TRUE(capture.contains("alloc_tensor_range: failed to allocate FLAKY buffer of size 928"));
    }
    // The one free is the first buffer, which had been allocated successfully.
    EXPECT_EQ(flaky.counts.free, 1);
    // A pointer left set would lead into freed memory, and would make the tensor look placed on
    // the next attempt. The view must be reset along with its source.
    for (vorn_tensor * t : {a, a_view, b}) {
        EXPECT_EQ(t->buffer, nullptr) << t->name;
        EXPECT_EQ(t->data, nullptr) << t->name;
    }

    // So a fallback to another type places every tensor anew.
    buffer_ptr buf(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), vorn_backend_cpu_buffer_type()));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(a->buffer, buf.get());
    EXPECT_EQ(a_view->data, a->data);
    EXPECT_EQ(b->buffer, buf.get());
}

TEST(ContextAlloc, FailedTensorInitialisationFreesEverything) {
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * a = bytes(ctx.get(), 100, "a");
    bytes(ctx.get(), 100, "b");
    fake_options opts;
    // Counted from 0, so a is initialised and b fails. Both share one buffer, hence the single
    // free below.
    opts.fail_init_at = 1;
    fake_buffer_type flaky("FLAKY", opts);
    log_capture capture;
    EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), flaky.get()), nullptr);
    EXPECT_TRUE(capture.contains("alloc_tensor_range: failed to initialize tensor b"));
    EXPECT_EQ(flaky.counts.free, 1);
    EXPECT_EQ(a->data, nullptr);
}

TEST(ContextAlloc, HostAllocationFailureIsNullWithTheLogLine) {
    auto ctx = make_context(1 << 20, true);
    // About 2^61 bytes, more than a host can provide, yet low enough that rounding up does not
    // overflow the 64-bit size.
    vorn_new_tensor_1d(ctx.get(), VORN_TYPE_I8, INT64_MAX / 4);
    log_capture capture;
    EXPECT_EQ(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), vorn_backend_cpu_buffer_type()), nullptr);
    EXPECT_TRUE(capture.contains("alloc_tensor_range: failed to allocate CPU buffer of size"));
}
