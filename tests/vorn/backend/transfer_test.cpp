/*
 * Checks the calls that move tensor data and the thin wrappers around backends, devices and
 * registries. The transfer tests place byte tensors in CPU buffers or in fake ones that count
 * their calls, then check both the bytes that arrived and the path they took. Others give ranges
 * that pass the end or wrap around, null handles and empty slots, and expect a particular
 * assertion or default. The assertion cases run in a child process, so the tensors and counters of
 * the test itself stay as they were.
 */
#include "backend-impl.h"
#include "fake-backend.h"
#include "test-context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace {

struct buffer_deleter {
    void operator()(vorn_backend_buffer_t b) const { vorn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<vorn_backend_buffer, buffer_deleter>;

// A tensor of n bytes (I8) placed at the start of a fresh buffer.
struct placed {
    // The tensor struct belongs to the context while its bytes belong to this buffer, so t must
    // not be read or written once the placed object is gone.
    buffer_ptr buffer;
    vorn_tensor * t;
    placed(vorn_context * ctx, vorn_backend_buffer_type_t buft, int64_t n) {
        // The buffer is asked for exactly n bytes and the tensor starts at its base, so an offset
        // into the tensor is also an offset into the buffer.
        buffer.reset(vorn_backend_buft_alloc_buffer(buft, (size_t) n));
        t = vorn_new_tensor_1d(ctx, VORN_TYPE_I8, n);
        vorn_backend_tensor_alloc(buffer.get(), t, vorn_backend_buffer_get_base(buffer.get()));
    }
};

// Consecutive values make a shifted or swapped byte visible. They wrap after 255; 16 bytes from
// 200 give 200 to 215.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

} // namespace

TEST(Transfer, DataMovesInAndOutWithOffsets) {
    auto ctx = make_context(1 << 20, true);
    // The mapped buffer works directly on this array, so the array must outlive it; being static,
    // it does.
    alignas(64) static uint8_t caller_mem[256];
    buffer_ptr mapped(vorn_backend_cpu_buffer_from_ptr(caller_mem, sizeof(caller_mem)));
    vorn_tensor * in_caller = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_I8, 256);
    vorn_backend_tensor_alloc(mapped.get(), in_caller, caller_mem);
    placed host(ctx.get(), vorn_backend_cpu_buffer_type(), 256);

    for (vorn_tensor * t : {in_caller, host.t}) {
        const auto src = iota_bytes(40);
        // Puts the values 1 to 40 at bytes 100 to 139, which is why byte 139 of the caller's array
        // must hold 40 further down.
        vorn_backend_tensor_set(t, src.data(), 100, 40);
        std::vector<uint8_t> back(40);
        vorn_backend_tensor_get(t, back.data(), 100, 40);
        EXPECT_EQ(back, src);
        // Fills bytes 0 to 99. Byte 99 is the last one changed, and byte 100 must keep the 1
        // written before, so a fill that is one byte too long shows up.
        vorn_backend_tensor_memset(t, 0xEE, 0, 100);
        EXPECT_EQ(((uint8_t *) t->data)[99], 0xEE);
        EXPECT_EQ(((uint8_t *) t->data)[100], 1);
    }
    EXPECT_EQ(caller_mem[139], 40);  // written in place, no copy of the caller's memory

    // A view writes through its source's buffer at its own offset.
    const int64_t ne[1] = {16};
    // The view starts 32 bytes into host.t, so a write at its own offset 0 has to land on byte 32
    // of the host tensor.
    vorn_tensor * view = vorn_new_tensor_impl(ctx.get(), VORN_TYPE_I8, 1, ne, host.t, 32);
    vorn_backend_view_init(view);
    const auto src = iota_bytes(16, 200);
    vorn_backend_tensor_set(view, src.data(), 0, 16);
    EXPECT_EQ(((uint8_t *) host.t->data)[32], 200);

    // Zeroing a tensor of a backend buffer goes through the buffer's memset.
    fake_buffer_type fake("FAKE");
    placed dev(ctx.get(), fake.get(), 48);
    // Fills the memory directly, not through the buffer, so the counter stays at 0 until
    // vorn_set_zero runs.
    memset(dev.t->data, 0x33, 48);
    vorn_set_zero(dev.t);
    EXPECT_EQ(fake.counts.memset, 1);
    EXPECT_EQ(((uint8_t *) dev.t->data)[47], 0);
}

TEST(Transfer, BoundsAreCheckedWithoutWrapAround) {
    auto ctx = make_context(1 << 20, true);
    placed host(ctx.get(), vorn_backend_cpu_buffer_type(), 64);
    std::vector<uint8_t> data(128);

    vorn_backend_tensor_set(host.t, data.data(), 0, 64);   // offset + size == nbytes is allowed
    vorn_backend_tensor_get(host.t, data.data(), 60, 4);

    // The tensor has 64 bytes. The first three cases each end at byte 65, one past the end. The
    // other two would pass a plain check of offset + size: the sums wrap to 4 and to 3, both far
    // below 64.
    struct { size_t offset, size; } cases[] = {
        {0, 65}, {61, 4}, {64, 1},
        {SIZE_MAX - 3, 8},          // offset + size wraps to 4
        {8, SIZE_MAX - 4},          // size alone wraps the sum
    };
    for (const auto & c : cases) {
        EXPECT_DEATH(vorn_backend_tensor_set(host.t, data.data(), c.offset, c.size), "tensor write out of bounds") << c.offset;
        EXPECT_DEATH(vorn_backend_tensor_get(host.t, data.data(), c.offset, c.size), "tensor read out of bounds") << c.offset;
        EXPECT_DEATH(vorn_backend_tensor_memset(host.t, 0, c.offset, c.size), "tensor write out of bounds") << c.offset;
    }
}

TEST(Transfer, PreconditionsAreCheckedInTheirOrder) {
    auto ctx = make_context(1 << 20, true);
    vorn_tensor * unplaced = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    buffer_ptr b(vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 64));
    fake_backend backend;
    float x = 0;

    // Size 0 returns once the buffer is known, before data is asked for.
    unplaced->buffer = b.get();
    vorn_backend_tensor_set(unplaced, &x, 0, 0);
    vorn_backend_tensor_get(unplaced, &x, 0, 0);
    EXPECT_DEATH(vorn_backend_tensor_set(unplaced, &x, 0, 4), "tensor not allocated");
    // The asynchronous form checks data first, even for size 0.
    EXPECT_DEATH(vorn_backend_tensor_set_async(backend.get(), unplaced, &x, 0, 0), "tensor not allocated");
    // Back to no buffer at all, so the next call must fail on the buffer check, which comes before
    // the early return for size 0.
    unplaced->buffer = nullptr;

    EXPECT_DEATH(vorn_backend_tensor_set(unplaced, &x, 0, 0), "tensor buffer not set");
    vorn_backend_tensor_memset(unplaced, 0, 0, 0);  // size 0 returns before anything else

    // The lambda is called on the spot to build options with the memset slot left empty. Such a
    // buffer can be written to but not filled.
    fake_buffer_type no_memset("FAKE", [] { fake_options o; o.fill_memset = false; return o; }());
    placed dev(ctx.get(), no_memset.get(), 16);
    EXPECT_DEATH(vorn_backend_tensor_memset(dev.t, 0, 0, 4), "memset not implemented by backend buffer");
}

TEST(Transfer, StridedFormsUseOneCallOnlyForSeveralCopies) {
    auto ctx = make_context(1 << 20, true);
    fake_options opts;
    opts.fill_2d = true;
    fake_buffer_type fake("FAKE", opts);
    placed dev(ctx.get(), fake.get(), 144);
    const auto src = iota_bytes(48);

    // A single copy has no stride to speak of, so it goes through the ordinary write even though
    // the strided slot is present.
    vorn_backend_tensor_set_2d(dev.t, src.data(), 0, 16, 1, 64, 16);
    EXPECT_EQ(fake.counts.set, 1);
    EXPECT_EQ(fake.counts.set_2d, 0);

    // Zero copies write nothing, so the total stays at the one call made above.
    vorn_backend_tensor_set_2d(dev.t, src.data(), 0, 16, 0, 64, 16);
    EXPECT_EQ(fake.counts.set + fake.counts.set_2d, 1);

    // 0 + 2 * 64 + 16 = 144: exactly the tensor.
    vorn_backend_tensor_set_2d(dev.t, src.data(), 0, 16, 3, 64, 16);
    EXPECT_EQ(fake.counts.set_2d, 1);
    std::vector<uint8_t> back(48);
    vorn_backend_tensor_get_2d(dev.t, back.data(), 0, 16, 3, 64, 16);
    EXPECT_EQ(fake.counts.get_2d, 1);
    EXPECT_EQ(back, src);
    // The three pieces start at bytes 0, 64 and 128. The third takes its data from source byte 32,
    // whose value is 33.
    EXPECT_EQ(((uint8_t *) dev.t->data)[128], 33);

    // Moved by one byte, the last piece ends at 1 + 128 + 16 = 145, one past the tensor's 144.
    EXPECT_DEATH(vorn_backend_tensor_set_2d(dev.t, src.data(), 1, 16, 3, 64, 16), "tensor write out of bounds");
    // (n_copies - 1) * stride wraps around to a small number.
    EXPECT_DEATH(vorn_backend_tensor_set_2d(dev.t, src.data(), 0, 16, (SIZE_MAX / 64) + 2, 64, 0), "tensor write out of bounds");
    // Here the stride is one too large: 2 * 65 + 16 = 146.
    EXPECT_DEATH(vorn_backend_tensor_get_2d(dev.t, back.data(), 0, 16, 3, 65, 16), "tensor read out of bounds");

    // Without the slot each copy is its own call.
    placed host(ctx.get(), vorn_backend_cpu_buffer_type(), 152);
    // The pieces start at 8, 72 and 136 and the last ends at 152, the size of this tensor. Its
    // final byte, 151, receives the last source value, 48.
    vorn_backend_tensor_set_2d(host.t, src.data(), 8, 16, 3, 64, 16);
    EXPECT_EQ(((uint8_t *) host.t->data)[8 + 128 + 15], 48);
    EXPECT_DEATH(vorn_backend_tensor_set_2d(host.t, src.data(), 0, 16, (SIZE_MAX / 64) + 2, 64, 0), "tensor write out of bounds");
}

TEST(Transfer, AsyncFormsFallBackToSynchronizeThenCopy) {
    auto ctx = make_context(1 << 20, true);
    placed host(ctx.get(), vorn_backend_cpu_buffer_type(), 64);
    const auto src = iota_bytes(32);
    std::vector<uint8_t> back(32);

    fake_backend plain;
    // This backend has no asynchronous slots, so each transfer first waits for it and then copies
    // directly: two transfers, two waits.
    vorn_backend_tensor_set_async(plain.get(), host.t, src.data(), 16, 32);
    vorn_backend_tensor_get_async(plain.get(), host.t, back.data(), 16, 32);
    EXPECT_EQ(back, src);
    EXPECT_EQ(plain.synchronize_calls, 2);

    fake_backend async(true);
    // Four pieces of 8 bytes go to offsets 0, 16, 32 and 48. The backend has a slot for single
    // asynchronous writes but none for strided ones, so each piece is its own call and no wait is
    // needed.
    vorn_backend_tensor_set_2d_async(async.get(), host.t, src.data(), 0, 8, 4, 16, 8);
    EXPECT_EQ(async.calls, std::vector<std::string>(4, "set_async"));
    EXPECT_EQ(async.synchronize_calls, 0);
    // 33 + 32 = 65 passes the end by one. The range is checked even when the backend has its own
    // slot.
    EXPECT_DEATH(vorn_backend_tensor_get_async(async.get(), host.t, back.data(), 33, 32), "tensor read out of bounds");
}

TEST(Transfer, CopyPicksHostSideOrStaging) {
    auto ctx = make_context(1 << 20, true);
    fake_buffer_type fake("FAKE");
    placed host(ctx.get(), vorn_backend_cpu_buffer_type(), 64);
    placed dev_a(ctx.get(), fake.get(), 64);
    placed dev_b(ctx.get(), fake.get(), 64);
    const auto src = iota_bytes(64);
    memcpy(host.t->data, src.data(), 64);

    vorn_backend_tensor_copy(host.t, dev_a.t);  // host source: a write into the device
    EXPECT_EQ(fake.counts.set, 1);
    EXPECT_EQ(fake.counts.get, 0);

    // Staging means one read into temporary host memory and one write out of it, so both counters
    // rise by one.
    vorn_backend_tensor_copy(dev_a.t, dev_b.t);  // neither is host, no copy slot: staged
    EXPECT_EQ(fake.counts.get, 1);
    EXPECT_EQ(fake.counts.set, 2);

    // Clears the original values, so the comparison below can succeed only if the bytes made the
    // whole trip through dev_a and dev_b and back.
    memset(host.t->data, 0, 64);
    vorn_backend_tensor_copy(dev_b.t, host.t);  // host destination: a read from the device
    EXPECT_EQ(fake.counts.get, 2);
    EXPECT_EQ(memcmp(host.t->data, src.data(), 64), 0);

    vorn_backend_tensor_copy(host.t, host.t);  // same tensor: nothing
    EXPECT_EQ(fake.counts.set, 2);

    // Also 64 bytes, but shaped 32 by 2. An equal byte count is not enough for a copy; the layouts
    // must agree.
    vorn_tensor * other = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_I8, 32, 2);
    EXPECT_DEATH(vorn_backend_tensor_copy(host.t, other), "cannot copy tensors with different layouts");
}

TEST(Transfer, CopyUsesTheDestinationsOwnCopyFirst) {
    auto ctx = make_context(1 << 20, true);
    fake_options opts;
    opts.fill_cpy = true;
    fake_buffer_type fake("FAKE", opts);
    placed a(ctx.get(), fake.get(), 32);
    placed b(ctx.get(), fake.get(), 32);
    memset(a.t->data, 0x42, 32);
    // Both tensors lie in fake buffers, as in the staged case, but here the copy slot is filled,
    // so no read or write through the host takes place.
    vorn_backend_tensor_copy(a.t, b.t);
    EXPECT_EQ(fake.counts.cpy, 1);
    EXPECT_EQ(fake.counts.get + fake.counts.set, 0);
    EXPECT_EQ(((uint8_t *) b.t->data)[31], 0x42);
}

TEST(Transfer, AsyncCopyWaitsForBothBackendsWithoutASlot) {
    auto ctx = make_context(1 << 20, true);
    placed a(ctx.get(), vorn_backend_cpu_buffer_type(), 16);
    placed b(ctx.get(), vorn_backend_cpu_buffer_type(), 16);
    fake_backend src_backend, dst_backend;

    // Passing null as the destination backend works here because equal tensors return first; the
    // next line shows that it fails for two different ones.
    vorn_backend_tensor_copy_async(src_backend.get(), nullptr, a.t, a.t);  // same tensor, before the backend test
    EXPECT_DEATH(vorn_backend_tensor_copy_async(src_backend.get(), nullptr, a.t, b.t), "backend_dst");

    memset(a.t->data, 9, 16);
    // The source must have finished producing a and the destination must have finished using b
    // before the bytes are moved directly, hence one wait on each side.
    vorn_backend_tensor_copy_async(src_backend.get(), dst_backend.get(), a.t, b.t);
    EXPECT_EQ(src_backend.synchronize_calls, 1);
    EXPECT_EQ(dst_backend.synchronize_calls, 1);
    EXPECT_EQ(((uint8_t *) b.t->data)[15], 9);
}

// ---------------------------------------------------------------- backend, device and registry wrappers

TEST(BackendWrappers, GraphComputeReturnsTheSlotsStatus) {
    fake_backend backend;
    backend.status = VORN_STATUS_ABORTED;
    EXPECT_EQ(vorn_backend_graph_compute(backend.get(), nullptr), VORN_STATUS_ABORTED);
    // The blocking form is the asynchronous one followed by a wait, and it waits even when the
    // status reports a failure. The asynchronous call after it leaves the count at 1.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"graph_compute", "synchronize"}));
    EXPECT_EQ(vorn_backend_graph_compute_async(backend.get(), nullptr), VORN_STATUS_ABORTED);
    EXPECT_EQ(backend.synchronize_calls, 1);
    EXPECT_STREQ(vorn_backend_name(backend.get()), "FAKE");
}

TEST(BackendWrappers, NullHandlesAndEmptySlots) {
    // These calls accept null and answer with a neutral value or do nothing, whereas the calls at
    // the end of the test treat a null handle as an assertion.
    EXPECT_STREQ(vorn_backend_name(nullptr), "NULL");
    EXPECT_EQ(vorn_backend_guid(nullptr), nullptr);
    EXPECT_EQ(vorn_backend_event_new(nullptr), nullptr);
    vorn_backend_free(nullptr);
    vorn_backend_event_free(nullptr);
    EXPECT_FALSE(vorn_backend_is_meta(nullptr));
    EXPECT_FALSE(vorn_backend_dev_is_meta(nullptr));
    EXPECT_FALSE(vorn_backend_buffer_is_meta(nullptr));

    fake_backend backend;
    EXPECT_FALSE(vorn_backend_is_meta(backend.get()));
    // The fake backend leaves its plan and event slots empty. Calling such a wrapper must stop on
    // an assertion that names the slot instead of jumping through a null pointer.
    EXPECT_DEATH(vorn_backend_graph_plan_create(backend.get(), nullptr), "backend->iface.graph_plan_create != NULL");
    EXPECT_DEATH(vorn_backend_graph_plan_free(backend.get(), nullptr), "backend->iface.graph_plan_free != NULL");
    EXPECT_DEATH(vorn_backend_graph_plan_compute(backend.get(), nullptr), "backend->iface.graph_plan_compute != NULL");
    EXPECT_DEATH(vorn_backend_event_record(nullptr, backend.get()), "backend->iface.event_record != NULL");
    EXPECT_DEATH(vorn_backend_event_wait(backend.get(), nullptr), "backend->iface.event_wait != NULL");
    EXPECT_DEATH(vorn_backend_synchronize(nullptr), "VORN_ASSERT\\(backend\\) failed");
    EXPECT_DEATH(vorn_backend_dev_name(nullptr), "VORN_ASSERT\\(device\\) failed");
    EXPECT_DEATH(vorn_backend_reg_name(nullptr), "VORN_ASSERT\\(reg\\) failed");
}

TEST(BackendWrappers, DevicePropsStartZeroedAndOptionalSlotsDefault) {
    vorn_backend_device dev = {};
    // Fills in name and type only, so the other fields show what the wrapper itself put there.
    dev.iface.get_props = [](vorn_backend_dev_t, vorn_backend_dev_props * props) {
        props->name = "X";
        props->type = VORN_BACKEND_DEVICE_TYPE_ACCEL;
    };
    vorn_backend_dev_props props;
    // Fills the struct with junk first; a field that the wrapper failed to clear would then show
    // up as non-zero.
    memset(&props, 0xA5, sizeof(props));
    vorn_backend_dev_get_props(&dev, &props);
    EXPECT_STREQ(props.name, "X");
    EXPECT_EQ(props.type, VORN_BACKEND_DEVICE_TYPE_ACCEL);
    EXPECT_EQ(props.description, nullptr);
    EXPECT_EQ(props.memory_free, 0u);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_EQ(props.reserved, nullptr);
    EXPECT_FALSE(props.caps.async || props.caps.host_buffer || props.caps.buffer_from_host_ptr || props.caps.events);

    // The zeroed device has none of these optional slots, so each wrapper answers with null or
    // false without calling anything.
    EXPECT_EQ(vorn_backend_dev_host_buffer_type(&dev), nullptr);
    EXPECT_FALSE(vorn_backend_dev_offload_op(&dev, nullptr));
    EXPECT_EQ(vorn_backend_event_new(&dev), nullptr);

    vorn_backend_reg reg = {};
    // A registry without a lookup slot gives null for a function name instead of failing, so
    // callers must test the result before using it.
    EXPECT_EQ(vorn_backend_reg_get_proc_address(&reg, "vorn_backend_set_n_threads"), nullptr);
}
