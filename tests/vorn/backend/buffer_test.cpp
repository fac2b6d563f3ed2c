/*
 * Drives the backend buffer layer through its own calls and checks results, slot counts and fatal
 * checks. The CPU buffer type stands for real host memory, while a fake type with call counters
 * and a list of requested sizes shows which calls got through to the type. The tests go from
 * buffer types to single buffers, then multi-buffers, then tensors placed at addresses inside a
 * buffer. Misuse is tested with EXPECT_DEATH, which runs its statement in a child process, so the
 * parent's objects stay usable afterwards. Where a test owns a buffer of a fake type, the fake is
 * declared first so that it outlives the buffer.
 */
#include "backend-impl.h"
#include "fake-backend.h"
#include "test-context.h"
#include "vorn-alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets a buffer_ptr release its buffer when a test leaves early through an ASSERT. Parts handed to
// a multi-buffer must stay raw pointers, because freeing the multi-buffer frees them too and a
// second owner would free them twice.
struct buffer_deleter {
    void operator()(vorn_backend_buffer_t b) const { vorn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<vorn_backend_buffer, buffer_deleter>;

// Memory the test owns itself, for wrapping in a buffer that must not free it. C11 asks for a size
// that is a multiple of the alignment, so pass n in steps of 64.
struct aligned_block {
    void * p;
    explicit aligned_block(size_t n) : p(aligned_alloc(64, n)) {}
    ~aligned_block() { free(p); }
};

} // namespace

TEST(BufferType, EmptySlotsGiveTheDefaults) {
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * t = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 7, 3);

    // Zero-initialised, so each slot not filled below is null and the getters have to supply the
    // answer themselves.
    vorn_backend_buffer_type bare = {};
    bare.iface.get_name = [](vorn_backend_buffer_type_t) { return "BARE"; };
    bare.iface.get_alignment = [](vorn_backend_buffer_type_t) { return (size_t) 8; };

    EXPECT_EQ(vorn_backend_buft_get_max_size(&bare), SIZE_MAX);
    // With no size slot the answer is the tensor's plain byte count, here 7 * 3 * 4 = 84, with no
    // padding to the alignment of 8.
    EXPECT_EQ(vorn_backend_buft_get_alloc_size(&bare, t), vorn_nbytes(t));
    EXPECT_FALSE(vorn_backend_buft_is_host(&bare));
    EXPECT_EQ(vorn_backend_buft_get_device(&bare), nullptr);
    EXPECT_FALSE(vorn_backend_buft_is_meta(&bare));
    // This query accepts a null type and says no, unlike vorn_backend_buft_name, which aborts on
    // one.
    EXPECT_FALSE(vorn_backend_buft_is_meta(nullptr));
}

TEST(BufferType, HostTypeAnswersAsHostMemory) {
    vorn_backend_buffer_type_t cpu = vorn_backend_cpu_buffer_type();
    // Repeated calls give the same pointer, so types can be compared by address.
    EXPECT_EQ(cpu, vorn_backend_cpu_buffer_type());
    EXPECT_STREQ(vorn_backend_buft_name(cpu), "CPU");
    EXPECT_EQ(vorn_backend_buft_get_alignment(cpu), 32u);
    EXPECT_EQ(vorn_backend_buft_get_max_size(cpu), SIZE_MAX);
    EXPECT_TRUE(vorn_backend_buft_is_host(cpu));
    EXPECT_EQ(vorn_backend_buft_get_device(cpu), nullptr);
}

TEST(Buffer, ZeroSizeRequestGivesARecordWithoutAskingTheType) {
    fake_buffer_type fake("FAKE");
    vorn_backend_buffer_t b = vorn_backend_buft_alloc_buffer(fake.get(), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fake.counts.alloc, 0);
    EXPECT_EQ(vorn_backend_buffer_get_type(b), fake.get());
    EXPECT_EQ(vorn_backend_buffer_get_size(b), 0u);
    EXPECT_EQ(vorn_backend_buffer_get_base(b), nullptr);
    EXPECT_EQ(vorn_backend_buffer_get_usage(b), VORN_BACKEND_BUFFER_USAGE_ANY);
    vorn_backend_buffer_clear(b, 0xAB);  // no clear slot: must not be reached
    vorn_backend_buffer_free(b);
    // The empty record never came from the type, so freeing it must not reach the type's free slot
    // either.
    EXPECT_EQ(fake.counts.free, 0);

    // Size 0 hides the base even when the slot is filled.
    buffer_ptr host(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 64));
    // Overwrites the field directly to separate the size check from the slot: this buffer has a
    // real block and a filled base slot, yet must report null.
    host->size = 0;
    EXPECT_EQ(vorn_backend_buffer_get_base(host.get()), nullptr);
    // Put back so that the owner releases the buffer with the size it was allocated with.
    host->size = 64;

    vorn_backend_buffer_free(nullptr);
}

// A type that answers the split capability is asked for empty buffers too,
// shows their base, and does not hold a tensor placed in one to its size:
// its addresses are labels. Without the capability none of that holds.
TEST(BufferType, SplitCapabilityTakesEmptyBuffersAndLabelAddresses) {
    auto ctx = make_context(1 << 20, true);
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "plain");
        fake_buffer_type fake("FAKE");
        if (split) {
            // The return type is spelled out because the constant alone would give the lambda
            // another type, and it must convert to the slot's function pointer.
            fake.buft.iface.get_caps = [](vorn_backend_buffer_type_t) -> uint32_t { return VORN_BACKEND_BUFT_CAP_SPLIT; };
        }
        EXPECT_EQ(vorn_backend_buft_get_caps(fake.get()), split ? (uint32_t) VORN_BACKEND_BUFT_CAP_SPLIT : 0u);

        buffer_ptr b(vorn_backend_buft_alloc_buffer(fake.get(), 0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(fake.counts.alloc, split ? 1 : 0);
        // One request of size zero and no request at all are different results: {0} is a list with
        // one element, {} is an empty one.
        EXPECT_EQ(fake.alloc_sizes, split ? std::vector<size_t>{0} : std::vector<size_t>{});
        void * base = vorn_backend_buffer_get_base(b.get());
        EXPECT_EQ(base, split ? b->context : nullptr);

        vorn_tensor * t = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
        if (split) {
            // The 16 floats take 64 bytes while the buffer has size 0, so this placement succeeds
            // only because the end-of-buffer check is not applied to a split type.
            EXPECT_EQ(vorn_backend_tensor_alloc(b.get(), t, base), VORN_STATUS_SUCCESS);
            EXPECT_EQ(t->buffer, b.get());
            t->buffer = nullptr;  // the record outlives this buffer
            t->data = nullptr;
        }
    }
    EXPECT_DEATH(vorn_backend_buft_get_caps(nullptr), "buft");
}

// A type with its own context placement is handed the whole context; the
// generic placement (one range per buffer) is not run for it.
TEST(BufferType, OwnContextPlacementIsHandedTheContext) {
    // Static because a slot is a plain function pointer: the lambda filling it cannot capture
    // locals but can reach statics.
    static vorn_context * handed;
    static vorn_backend_buffer_type_t handed_type;
    // Statics keep their values between runs in one process, so a repeated test would otherwise
    // see the previous run's pointers.
    handed = nullptr;
    handed_type = nullptr;
    fake_buffer_type fake("FAKE");
    fake.buft.iface.alloc_ctx_tensors = [](vorn_backend_buffer_type_t buft, vorn_context * c) {
        handed = c;
        handed_type = buft;
        // Asks for 8 bytes although the tensor needs 1024 * 4 = 4096, so a request made by the
        // generic placement would stand out in alloc_sizes.
        return vorn_backend_buft_alloc_buffer(buft, 8);
    };
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * t = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 1024);
    buffer_ptr b(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), fake.get()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(handed, ctx.get());
    EXPECT_EQ(handed_type, fake.get());
    EXPECT_EQ(fake.alloc_sizes, std::vector<size_t>{8});  // the slot's own request only
    // The slot never places the tensor, so a buffer set here would mean that the generic path had
    // run as well.
    EXPECT_EQ(t->buffer, nullptr);
}

TEST(Buffer, HostBufferClearsFromItsBlockAndAlignsItsBase) {
    buffer_ptr b(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 1000));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(vorn_backend_buffer_is_host(b.get()));
    EXPECT_STREQ(vorn_backend_buffer_name(b.get()), "CPU");
    EXPECT_EQ((uintptr_t) vorn_backend_buffer_get_base(b.get()) % 32, 0u);

    vorn_backend_buffer_clear(b.get(), 0xFF);
    // Reads from the raw block in context rather than from the base, which may be rounded up past
    // the block's start. Clearing must cover the bytes before the base too.
    const auto * bytes = (const uint8_t *) b->context;
    for (size_t i = 0; i < 1000; i++) {
        ASSERT_EQ(bytes[i], 0xFF) << i;
    }

    // The loop replaces context with made-up addresses, so the real block is kept aside to be
    // restored before the buffer is freed.
    void * block = b->context;
    for (uintptr_t ctx_addr : {uintptr_t(0x1010), uintptr_t(0x1020), uintptr_t(0x103F)}) {
        b->context = (void *) ctx_addr;
        // Rounds up to the next multiple of 32: 0x1010 gives 0x1020, 0x1020 is already aligned and
        // stays, 0x103F gives 0x1040. The addresses are never dereferenced, as asking for the base
        // is arithmetic alone.
        const uintptr_t expect = (ctx_addr + 31) / 32 * 32;
        EXPECT_EQ((uintptr_t) vorn_backend_buffer_get_base(b.get()), expect) << std::hex << ctx_addr;
    }
    b->context = block;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a predefined macro.
#define BUFFER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The query has its own nested #if because a preprocessor
// without __has_feature could not parse it as part of the outer condition.
#define BUFFER_TEST_ASAN 1
#endif
#endif

// Under AddressSanitizer the bytes around a buffer's block are marked
// unaddressable: a byte past either end of a weight, cache or compute buffer,
// at any size, stops the program.
TEST(Buffer, OverrunPastAHostBufferIsCaughtUnderAddressSanitizer) {
#ifndef BUFFER_TEST_ASAN
    GTEST_SKIP() << "needs the AddressSanitizer build";
#else
    // 1001 is not a multiple of 8, the granule in which AddressSanitizer tracks memory, so it
    // covers a size that does not end on a granule boundary as asked.
    for (size_t asked : {size_t(1000), size_t(1001), size_t(4096)}) {
        SCOPED_TRACE(asked);
        buffer_ptr b(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), asked));
        ASSERT_NE(b, nullptr);
        // Volatile keeps the compiler from dropping accesses whose results are unused, above all
        // the discarded read of bytes[-1].
        auto * bytes = (volatile uint8_t *) vorn_backend_buffer_get_base(b.get());
        // The far edge is taken from the size the buffer reports, not from the size asked for.
        const size_t size = vorn_backend_buffer_get_size(b.get());
        bytes[0] = 1;
        bytes[size - 1] = 1;  // both ends are the buffer's
        EXPECT_EQ(bytes[size / 2], 0) << "a block starts zeroed";
        // The wording matters: use-after-poison is reported for memory marked by hand, whereas
        // running off an ordinary heap block is reported as heap-buffer-overflow. A match
        // therefore shows that the buffer's own marking is in force.
        EXPECT_DEATH(bytes[size] = 1, "AddressSanitizer: use-after-poison");
        EXPECT_DEATH((void) bytes[-1], "AddressSanitizer: use-after-poison");
    }
#endif
}

TEST(Buffer, CallerMemoryStaysWithTheCaller) {
    aligned_block mem(256);
    memset(mem.p, 0x5A, 256);
    vorn_backend_buffer_t b = vorn_backend_cpu_buffer_from_ptr(mem.p, 256);
    EXPECT_EQ(vorn_backend_buffer_get_base(b), mem.p);
    EXPECT_STREQ(vorn_backend_buffer_name(b), "CPU_Mapped");
    EXPECT_EQ(vorn_backend_buffer_get_size(b), 256u);
    EXPECT_TRUE(vorn_backend_buffer_is_host(b));
    vorn_backend_buffer_free(b);
    EXPECT_EQ(((uint8_t *) mem.p)[255], 0x5A);  // still ours, still readable

    // The block is aligned to 64, so 16 bytes in cannot be a multiple of the 32 that the CPU type
    // requires.
    EXPECT_DEATH(vorn_backend_cpu_buffer_from_ptr((char *) mem.p + 16, 64), "buffer pointer must be aligned");
}

TEST(Buffer, AllocationFailureIsNullWithALogLine) {
    // Must exist before the allocation, since the message is logged during that call.
    log_capture capture;
    // Far more than an allocator can supply, yet small enough that adding alignment padding does
    // not wrap round to a small request.
    vorn_backend_buffer_t b = vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), SIZE_MAX / 2);
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(capture.contains("vorn_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size"));
}

TEST(Buffer, NullBaseIsABrokenPrecondition) {
    vorn_backend_buffer_i iface = {};
    iface.get_base = [](vorn_backend_buffer_t) -> void * { return nullptr; };
    // The size of 16 matters: at size 0 the getter returns null before it looks at the slot, and
    // the check would not fire.
    buffer_ptr b(vorn_backend_buffer_init(vorn_backend_cpu_buffer_type(), iface, nullptr, 16));
    EXPECT_DEATH(vorn_backend_buffer_get_base(b.get()), "backend buffer base cannot be NULL");
    EXPECT_DEATH(vorn_backend_buffer_get_size(nullptr), "VORN_ASSERT\\(buffer\\) failed");
    EXPECT_DEATH(vorn_backend_buft_name(nullptr), "VORN_ASSERT\\(buft\\) failed");
}

TEST(MultiBuffer, JoinsPartsAndPassesCallsOn) {
    fake_buffer_type fake("FAKE");
    // An empty part sits between two real ones, so the calls passed on have to step over it and
    // still reach the last. Ownership of all three moves to the multi-buffer.
    vorn_backend_buffer_t parts[3] = {
        vorn_backend_buft_alloc_buffer(fake.get(), 100),
        vorn_backend_buft_alloc_buffer(fake.get(), 0),
        vorn_backend_buft_alloc_buffer(fake.get(), 50),
    };
    vorn_backend_buffer_t multi = vorn_backend_multi_buffer_alloc_buffer(parts, 3);
    EXPECT_TRUE(vorn_backend_buffer_is_multi_buffer(multi));
    EXPECT_FALSE(vorn_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_EQ(vorn_backend_buffer_get_size(multi), 150u);
    EXPECT_EQ(vorn_backend_buffer_get_type(multi), fake.get());

    vorn_backend_buffer_clear(multi, 0x11);
    EXPECT_EQ(fake.counts.clear, 2);  // the zero-size part is skipped
    // Index 49 is the last byte of the 50-byte part, so the clear went past the empty part and
    // covered the last one to its end.
    EXPECT_EQ(((uint8_t *) parts[2]->context)[49], 0x11);

    // This setter changes the parts and leaves the multi-buffer's own usage alone. The empty part
    // is included, although clearing skips it.
    vorn_backend_multi_buffer_set_usage(multi, VORN_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_EQ(vorn_backend_buffer_get_usage(multi), VORN_BACKEND_BUFFER_USAGE_ANY);
    EXPECT_EQ(vorn_backend_buffer_get_usage(parts[1]), VORN_BACKEND_BUFFER_USAGE_COMPUTE);

    // The general setter records the usage on the multi-buffer itself and then passes it on to the
    // parts.
    vorn_backend_buffer_set_usage(multi, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(vorn_backend_buffer_get_usage(multi), VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (vorn_backend_buffer_t p : parts) {
        EXPECT_EQ(vorn_backend_buffer_get_usage(p), VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    vorn_backend_buffer_free(multi);
    // Two and not three, because the empty part is a bare record with no free slot.
    EXPECT_EQ(fake.counts.free, 2);  // both real parts released (ASan sees the records)
}

TEST(MultiBuffer, UsageReachesNestedParts) {
    fake_buffer_type fake("FAKE");
    vorn_backend_buffer_t inner_parts[2] = {
        vorn_backend_buft_alloc_buffer(fake.get(), 8),
        vorn_backend_buft_alloc_buffer(fake.get(), 8),
    };
    vorn_backend_buffer_t outer_parts[2] = {
        vorn_backend_multi_buffer_alloc_buffer(inner_parts, 2),
        vorn_backend_buft_alloc_buffer(fake.get(), 8),
    };
    buffer_ptr outer(vorn_backend_multi_buffer_alloc_buffer(outer_parts, 2));
    EXPECT_EQ(vorn_backend_buffer_get_size(outer.get()), 24u);
    // The inner multi-buffer is itself a part, so the usage has to be passed down through two
    // levels to reach inner_parts. The total of 24 above adds up the same way: (8 + 8) + 8.
    vorn_backend_buffer_set_usage(outer.get(), VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(vorn_backend_buffer_get_usage(inner_parts[1]), VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
}

TEST(MultiBuffer, MisuseIsFatal) {
    buffer_ptr plain(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 32));
    EXPECT_DEATH(vorn_backend_multi_buffer_set_usage(plain.get(), VORN_BACKEND_BUFFER_USAGE_WEIGHTS),
                 "vorn_backend_buffer_is_multi_buffer\\(buffer\\)");
    // An empty list has no first part to take the type from.
    EXPECT_DEATH(vorn_backend_multi_buffer_alloc_buffer(nullptr, 0), "n_buffers > 0");
    // The plain buffer keeps its owner here: the call dies in the child process, so the parent
    // never hands it over.
    vorn_backend_buffer_t with_null[2] = {plain.get(), nullptr};
    EXPECT_DEATH(vorn_backend_multi_buffer_alloc_buffer(with_null, 2), "VORN_ASSERT\\(buffer\\) failed");
}

// ---------------------------------------------------------------- placement

TEST(Placement, TensorFitsExactlyAtTheEndAndNotAByteFurther) {
    auto ctx = make_context(1 << 20, true);
    buffer_ptr b(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 256));
    char * base = (char *) vorn_backend_buffer_get_base(b.get());

    vorn_tensor * t = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);  // 64 bytes
    // Placed at offset 192, the tensor ends at 192 + 64 = 256, which equals the buffer's size and
    // is allowed.
    EXPECT_EQ(vorn_backend_tensor_alloc(b.get(), t, base + 256 - 64), VORN_STATUS_SUCCESS);
    EXPECT_EQ(t->buffer, b.get());
    EXPECT_EQ(t->data, base + 192);

    // A fresh tensor, so that the range checks are what fails and not the check for a tensor that
    // already has a buffer.
    vorn_tensor * u = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
    // One byte further on, 193 + 64 = 257 runs past the 256 bytes.
    EXPECT_DEATH(vorn_backend_tensor_alloc(b.get(), u, base + 256 - 63), "vorn_backend_buffer_get_size\\(buffer\\)");
    EXPECT_DEATH(vorn_backend_tensor_alloc(b.get(), u, base - 1), "addr >= vorn_backend_buffer_get_base\\(buffer\\)");
    // The address is valid, but t was placed above. A tensor must have its buffer reset to null
    // before it can be placed again.
    EXPECT_DEATH(vorn_backend_tensor_alloc(b.get(), t, base), "tensor->buffer == NULL");
}

TEST(Placement, ViewTakesItsSourcesBufferAndOffset) {
    auto ctx = make_context(1 << 20, true);
    buffer_ptr b(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 1024));
    vorn_tensor * src = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 256);
    const int64_t ne[1] = {16};
    // The last argument is an offset in bytes, not elements: 128 bytes is 32 floats into src.
    vorn_tensor * view = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_F32, 1, ne, src, 128);

    // Order matters: a view copies its buffer and address from its source, so the source has to be
    // placed first.
    EXPECT_DEATH(vorn_backend_view_init(view), "tensor->view_src->buffer != NULL");
    ASSERT_EQ(vorn_backend_tensor_alloc(b.get(), src, vorn_backend_buffer_get_base(b.get())), VORN_STATUS_SUCCESS);
    ASSERT_EQ(vorn_backend_view_init(view), VORN_STATUS_SUCCESS);
    EXPECT_EQ(view->buffer, b.get());
    EXPECT_EQ(view->data, (char *) src->data + 128);
    EXPECT_DEATH(vorn_backend_view_init(vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4)), "tensor->view_src != NULL");
}

TEST(Placement, HostCopySlotReadsOnlyHostSources) {
    auto ctx = make_context(1 << 20, true);
    fake_buffer_type fake("FAKE");
    buffer_ptr host(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 256));
    buffer_ptr dev(vorn_backend_buft_alloc_buffer(fake.get(), 256));

    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);
    vorn_tensor * b = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);
    vorn_tensor * g = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);
    char * base = (char *) vorn_backend_buffer_get_base(host.get());
    vorn_backend_tensor_alloc(host.get(), a, base);
    // Eight floats take 32 bytes, so b starts right where a ends and is still on a 32-byte
    // boundary.
    vorn_backend_tensor_alloc(host.get(), b, base + 32);
    vorn_backend_tensor_alloc(dev.get(), g, vorn_backend_buffer_get_base(dev.get()));

    const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(a->data, values, sizeof(values));
    memset(g->data, 0x7F, 32);
    EXPECT_TRUE(vorn_backend_buffer_copy_tensor(a, b));
    EXPECT_EQ(memcmp(b->data, values, sizeof(values)), 0);

    // Wipes the first copy so that the check below can tell an untouched destination from one that
    // was written.
    memset(b->data, 0, 32);
    // The copy slot belongs to the destination's buffer. It refuses g because that buffer's type
    // does not report host memory, even though the fake's bytes are readable here. False tells the
    // caller that nothing was copied.
    EXPECT_FALSE(vorn_backend_buffer_copy_tensor(g, b));
    EXPECT_EQ(((float *) b->data)[0], 0.0f);

    // A destination buffer without the slot cannot copy at all.
    EXPECT_FALSE(vorn_backend_buffer_copy_tensor(a, g));
    EXPECT_EQ(((uint8_t *) g->data)[0], 0x7F);
}
