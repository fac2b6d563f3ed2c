// Meta buffers: one simple buffer per device, simple tensors holding each
// device's share, and transfers that scatter and gather exactly.

#include "meta-fixture.h"
#include "meta/meta-impl.h"
#include "test-backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace {


// Consecutive values are distinct and, at these sizes, exact in a float, so an element that lands
// in the wrong place shows up in an exact comparison.
std::vector<float> iota_f(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Reads one device's share directly, past the meta buffer's gathering, so tests can see where the
// data really lies. A device without a share yields an empty vector and no transfer is made.
std::vector<float> read_simple(const vorn_tensor * t, size_t j) {
    vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(t, j);
    std::vector<float> v(vorn_nelements(s));
    if (!v.empty()) {
        vorn_backend_tensor_get(s, v.data(), 0, vorn_nbytes(s));
    }
    return v;
}

} // namespace

TEST(MetaBuffer, AllocatesOneSimpleBufferPerDevice) {
    meta_env e(3, 5000);
    // The base is a fixed number used for offset arithmetic; the data lives in the simple buffers,
    // whose own bases differ from it.
    EXPECT_EQ(vorn_backend_buffer_get_base(e.cbuf), (void *) (uintptr_t) 0x1000000000000000ull);
    EXPECT_TRUE(vorn_backend_buffer_is_meta(e.cbuf));
    EXPECT_EQ(vorn_backend_buffer_get_size(e.cbuf), 5000u);

    // A tensor at offset 4096 of the meta buffer sits at offset 4096 of every simple buffer.
    e.place_leaves();
    // Moves the fixture's placement cursor by hand. The tensor takes 32 bytes, ending at 4128,
    // which still fits the 5000-byte buffer.
    e.offset = 4096;
    vorn_tensor * t = e.place(vorn_new_tensor_1d(e.gctx.get(), VORN_TYPE_F32, 8));
    for (size_t j = 0; j < 3; j++) {
        vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(t, j);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(vorn_backend_buffer_is_meta(s->buffer));
        EXPECT_EQ(vorn_backend_buffer_get_size(s->buffer), 5000u);
        // Placement carries over by offset: what is 4096 bytes into the meta buffer is 4096 bytes
        // into each device's own buffer.
        EXPECT_EQ((char *) s->data - (char *) vorn_backend_buffer_get_base(s->buffer), 4096);
    }
    EXPECT_EQ(vorn_backend_meta_buffer_simple_tensor(t, 0)->buffer == vorn_backend_meta_buffer_simple_tensor(t, 1)->buffer, false);
}

// A meta buffer stands for its simple buffers: an empty request still makes
// one, with one empty simple buffer a device, so that tensors placed in it
// are known as its own.
TEST(MetaBuffer, AnEmptyRequestStillMakesAMetaBuffer) {
    meta_env e(2, 0);
    EXPECT_TRUE(vorn_backend_buffer_is_meta(e.cbuf));
    EXPECT_EQ(vorn_backend_buffer_get_size(e.cbuf), 0u);
    EXPECT_EQ(vorn_backend_buffer_get_base(e.cbuf), (void *) (uintptr_t) 0x1000000000000000ull);
    // Zero elements need zero bytes, so the tensor fits the empty buffer; it must still be
    // recorded as belonging to it.
    vorn_tensor * none = e.place(vorn_new_tensor_1d(e.gctx.get(), VORN_TYPE_F32, 0));
    EXPECT_EQ(none->buffer, e.cbuf);
    for (size_t j = 0; j < 2; j++) {
        EXPECT_EQ(vorn_backend_buffer_get_size(vorn_backend_meta_buffer_simple_tensor(none, j)->buffer), 0u);
    }
}

TEST(MetaBuffer, SimpleTensorsHoldTheSharesWithScaledStrides) {
    meta_env e(2);
    // Dimension 1 has 6 rows, 2 on the first device and 4 on the second. Dimensions 0 and 2 stay
    // whole in each share.
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6, 2}, meta_state(A1, {2, 4}));
    e.place_leaves();
    const int64_t share[2] = {2, 4};
    for (size_t j = 0; j < 2; j++) {
        vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(a, j);
        EXPECT_EQ(s->ne[0], 8);
        EXPECT_EQ(s->ne[1], share[j]);
        EXPECT_EQ(s->ne[2], 2);
        EXPECT_EQ(s->nb[1], a->nb[1]);
        // Strides above the split dimension shrink with the share, which keeps the share
        // contiguous. a->nb[2] is 8 * 6 * 4 = 192 bytes, so the devices get 192 * 2 / 6 = 64 and
        // 192 * 4 / 6 = 128.
        EXPECT_EQ(s->nb[2], a->nb[2] * share[j] / 6);
        EXPECT_EQ(s->nb[3], a->nb[3] * share[j] / 6);
        EXPECT_TRUE(vorn_is_contiguous(s));
    }
    // A weight's address lies in the weight buffer's own range, apart from the 0x1000000000000000
    // base that the compute buffer has.
    EXPECT_EQ(a->data, (void *) (uintptr_t) 0x2000000000000000ull);
}

// Every layout a tensor can be spread in, over 2, 3 and 4 devices: writing and reading back is exact.
TEST(MetaBuffer, TransfersRoundTripExactlyForEveryLayout) {
    // The state is a function of the device count because the shares must add up to the split
    // dimension for each n that is tried.
    struct layout {
        const char * what;
        std::vector<int64_t> ne;
        std::function<vorn_backend_meta_split_state(size_t n)> state;
    };
    const std::vector<layout> layouts = {
        {"rows split along dim 0", {12, 5}, [](size_t n) {
            std::vector<int64_t> s(n, 12 / (int64_t) n);
            // The remainder goes to device 0. It is zero for 2, 3 and 4 devices, which get 6, 4
            // and 3 each.
            s[0] += 12 % (int64_t) n;
            return meta_state(A0, s);
        }},
        {"split along dim 1, uneven, one device empty", {4, 7}, [](size_t n) {
            // Gives {4, 3} over two devices, {4, 0, 3} over three and {4, 0, 0, 3} over four, so
            // devices in the middle hold nothing from three devices on. The shares add up to 7.
            std::vector<int64_t> s(n, 0);
            s[n - 1] = 3;
            s[0] += 4;
            return meta_state(A1, s);
        }},
        {"split along dim 2", {3, 2, 8}, [](size_t n) {
            std::vector<int64_t> s(n, 0);
            for (int k = 0; k < 8; k++) {
                // Deals the 8 slices out in turn: {4, 4}, {3, 3, 2} or {2, 2, 2, 2}.
                s[k % n]++;
            }
            return meta_state(A2, s);
        }},
        {"mirrored", {5, 3}, [](size_t) { return meta_state(MIR); }},
        {"dim 1 in two segments: one row per device repeated, then the rest on device 0", {3, 24}, [](size_t n) {
            // Half of the 24 rows go to the repeated segment: 6, 4 or 3 repetitions for 2, 3 or 4
            // devices, 12 rows in each case.
            const int64_t reps = 24 / (int64_t) n / 2;
            vorn_backend_meta_split_state st = meta_state(A1, std::vector<int64_t>(n, 1), (uint32_t) reps);
            st.n_segments = 2;
            st.nr[1] = 1;
            // Segment 1 starts at index n of ne, as sizes are stored segment by segment with n
            // entries each. Device 0 takes the 12 remaining rows there, so over two devices the
            // shares are 6 + 12 = 18 and 6 rows.
            st.ne[n + 0] = 24 - reps * (int64_t) n;
            return st;
        }},
    };
    for (size_t n : {2u, 3u, 4u}) {
        for (const layout & l : layouts) {
            SCOPED_TRACE(std::string(l.what) + " over " + std::to_string(n) + " devices");
            // A fresh environment per layout, since the state table and the contexts keep what
            // earlier tensors put in them.
            meta_env e(n);
            const vorn_backend_meta_split_state st = l.state(n);
            vorn_tensor * t = e.leaf("t", VORN_TYPE_F32, l.ne, st);
            e.place_leaves();
            const std::vector<float> v = iota_f(vorn_nelements(t));
            vorn_backend_tensor_set(t, v.data(), 0, vorn_nbytes(t));
            // Filled with -1, which is not among the written values 1, 2, 3 and so on, so an
            // element the gathering leaves out is noticed.
            std::vector<float> back(v.size(), -1.0f);
            vorn_backend_tensor_get(t, back.data(), 0, vorn_nbytes(t));
            EXPECT_EQ(back, v);

            // The shares together hold every element once (mirrored: every device holds all).
            size_t held = 0;
            for (size_t j = 0; j < n; j++) {
                held += read_simple(t, j).size();
            }
            // A round trip alone could pass with rows stored twice or read from the wrong device.
            // Counting the elements held rules out duplicates: 35 for the 4 by 7 tensor, but n *
            // 15 for the mirrored 5 by 3 one.
            EXPECT_EQ(held, st.axis == MIR ? n * v.size() : v.size());
        }
    }
}

TEST(MetaBuffer, WritingSomeRowsTouchesOnlyThoseRowsOfEachShare) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6}, meta_state(A0, {3, 5}));
    e.place_leaves();
    const std::vector<float> zero(48, 0.0f);
    // Gives the untouched rows a known content; the later check that they are still zero depends
    // on it.
    vorn_backend_tensor_set(a, zero.data(), 0, vorn_nbytes(a));
    const std::vector<float> rows = iota_f(16);
    // Offset and size are given in bytes of the whole tensor: 64 bytes in, 64 bytes long. Each row
    // is itself cut between the devices, so this one range becomes a separate range in each share.
    vorn_backend_tensor_set(a, rows.data(), 2 * a->nb[1], 2 * a->nb[1]);   // rows 2 and 3
    const std::vector<float> d0 = read_simple(a, 0), d1 = read_simple(a, 1);
    for (int r = 0; r < 6; r++) {
        for (int k = 0; k < 8; k++) {
            const float want = (r == 2 || r == 3) ? rows[(r - 2) * 8 + k] : 0.0f;
            // Device 0 stores rows of 3 floats and device 1 rows of 5. For r = 3, k = 4 the value
            // is on device 1 at 3 * 5 + 4 - 3 = 16 and must be rows[12], which is 13.
            EXPECT_EQ(k < 3 ? d0[r * 3 + k] : d1[r * 5 + k - 3], want) << r << "," << k;
        }
    }
}

TEST(MetaBuffer, MirroredWritesEveryDeviceAndReadsTheFirst) {
    meta_env e(3);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {4}, meta_state(MIR));
    e.place_leaves();
    const std::vector<float> v = {1, 2, 3, 4};
    vorn_backend_tensor_set(a, v.data(), 0, 16);
    for (size_t j = 0; j < 3; j++) {
        EXPECT_EQ(read_simple(a, j), v);
    }
    const std::vector<float> other = {9, 9, 9, 9};
    // Changes the copy on device 1 without going through the meta tensor. A read that used that
    // copy would return nines.
    vorn_backend_tensor_set(vorn_backend_meta_buffer_simple_tensor(a, 1), other.data(), 0, 16);
    std::vector<float> back(4);
    vorn_backend_tensor_get(a, back.data(), 0, 16);
    EXPECT_EQ(back, v);
}

TEST(MetaBuffer, PartialWritesShareTheValueOverTheDevices) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {4}, meta_state(PART));
    e.place_leaves();
    const std::vector<float> six(4, 6.0f);
    vorn_backend_tensor_set(a, six.data(), 0, 16);
    // A partial tensor stands for the sum over the devices, so a written 6 is divided by the two
    // devices: 3 + 3 gives 6 again.
    EXPECT_EQ(read_simple(a, 0), std::vector<float>(4, 3.0f));
    EXPECT_EQ(read_simple(a, 1), std::vector<float>(4, 3.0f));
    std::vector<float> back(4);
    // Reading would need a reduction, which a plain transfer does not do, so it aborts instead of
    // returning one device's part.
    EXPECT_DEATH(vorn_backend_tensor_get(a, back.data(), 0, 16), "fatal error");
}

TEST(MetaBuffer, ClearReachesEverySimpleBuffer) {
    for (size_t n : {2u, 3u, 4u}) {
        meta_env e(n, 256);
        // Three byte patterns, each written over the one before, so a buffer that a clear did not
        // reach keeps the old pattern and fails.
        for (uint8_t value : {0x00, 0x5a, 0xff}) {
            vorn_backend_buffer_clear(e.cbuf, value);
            e.place_leaves();
            // every simple buffer, whole, through a tensor covering it
            for (size_t j = 0; j < n; j++) {
                // The probe has no entry in the state table and is therefore mirrored: its simple
                // tensor is the full 256 bytes on each device.
                vorn_tensor * probe = vorn_new_tensor_1d(e.gctx.get(), VORN_TYPE_I8, 256);
                // Placing a tensor moves the cursor past it. Going back to 0 lets each probe cover
                // the buffer from its start, where a second one would otherwise begin beyond its
                // end.
                e.offset = 0;
                e.place(probe);
                vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(probe, j);
                std::vector<uint8_t> bytes(256);
                vorn_backend_tensor_get(s, bytes.data(), 0, 256);
                EXPECT_EQ(bytes, std::vector<uint8_t>(256, value)) << "device " << j << " of " << n;
            }
            // place_leaves makes a new weight buffer each round and overwrites the pointer, so
            // this round's buffer is freed here. Setting null keeps the destructor from freeing
            // the last one again.
            vorn_backend_buffer_free(e.wbuf);
            e.wbuf = nullptr;
        }
    }
}

TEST(MetaBuffer, AsyncTransfersRoundTripExactly) {
    auto & m = meta_test_devices::get();
    m.reset_counts();
    for (size_t n : {2u, 3u, 4u}) {
        meta_env e(n);
        std::vector<int64_t> rows(n, 2);
        // Device 0 takes what the others leave, so the rows add up to 10: {8, 2}, {6, 2, 2} or {4,
        // 2, 2, 2}.
        rows[0] = 10 - 2 * ((int64_t) n - 1);
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {6, 10}, meta_state(A1, rows));
        vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {4 * (int64_t) n, 3}, meta_state(A0, std::vector<int64_t>(n, 4)));
        vorn_tensor * c = e.leaf("c", VORN_TYPE_F32, {5, 2}, meta_state(MIR));
        e.place_leaves();
        backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
        for (vorn_tensor * t : {a, b, c}) {
            const std::vector<float> v = iota_f(vorn_nelements(t), 0.5f);
            vorn_backend_tensor_set_async(backend.get(), t, v.data(), 0, vorn_nbytes(t));
            // The source vector must stay alive and unchanged until this returns, as the copy may
            // still be under way before it.
            vorn_backend_synchronize(backend.get());
            std::vector<float> sync_back(v.size());
            // Reads back synchronously first, so a fault in the asynchronous write is told apart
            // from one in the asynchronous read that follows.
            vorn_backend_tensor_get(t, sync_back.data(), 0, vorn_nbytes(t));
            EXPECT_EQ(sync_back, v) << t->name << " over " << n;
            std::vector<float> back(v.size());
            vorn_backend_tensor_get_async(backend.get(), t, back.data(), 0, vorn_nbytes(t));
            // The contents of back may not be looked at before this point.
            vorn_backend_synchronize(backend.get());
            EXPECT_EQ(back, v) << t->name << " over " << n;
        }
    }
}

TEST(MetaBufferDeathTest, AsyncTransfersRefuseOffsetsAndPartialSums) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {4, 2}, meta_state(A1, {1, 1}));
    vorn_tensor * p = e.leaf("p", VORN_TYPE_F32, {4}, meta_state(PART));
    e.place_leaves();
    backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
    const std::vector<float> v(8, 1.0f);
    // Offset 16 is exactly the start of row 1, and the range is one whole row; it is refused all
    // the same because the asynchronous path takes whole transfers from offset 0.
    EXPECT_DEATH(vorn_backend_tensor_set_async(backend.get(), a, v.data(), 16, 16), "offset == 0");
    // The synchronous write accepts a partial tensor and divides the values, but the asynchronous
    // one aborts on it.
    EXPECT_DEATH(vorn_backend_tensor_set_async(backend.get(), p, v.data(), 0, 16), "fatal error");
}

TEST(MetaBuffer, ADeviceWithoutShareSkipsTheNode) {
    meta_env e(3);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A1, {0, 3, 1}));
    e.place_leaves();
    vorn_tensor * s = vorn_scale(e.gctx.get(), a, 2.0f);
    // No graph is built here, so the compute flag is set by hand. It goes on before placement, as
    // the simple tensors are expected to carry it afterwards.
    s->flags |= VORN_TENSOR_FLAG_COMPUTE;
    e.place(s);
    // The scaled tensor takes over the shares {0, 3, 1} of its source. Device 0 has no rows, and a
    // cleared flag there keeps it from running the node on an empty tensor.
    EXPECT_EQ(vorn_backend_meta_buffer_simple_tensor(s, 0)->flags & VORN_TENSOR_FLAG_COMPUTE, 0);
    EXPECT_NE(vorn_backend_meta_buffer_simple_tensor(s, 1)->flags & VORN_TENSOR_FLAG_COMPUTE, 0);
    EXPECT_NE(vorn_backend_meta_buffer_simple_tensor(s, 2)->flags & VORN_TENSOR_FLAG_COMPUTE, 0);
}

TEST(MetaBuffer, ReinitialisingAWeightKeepsItsPlaceAndData) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {4, 4}, meta_state(A1, {1, 3}));
    e.place_leaves();
    const std::vector<float> v = iota_f(16);
    vorn_backend_tensor_set(a, v.data(), 0, 64);
    void * before = vorn_backend_meta_buffer_simple_tensor(a, 1)->data;
    // Runs the buffer's initialisation a second time on a tensor that is already placed and
    // filled. It must find the same place in each simple buffer, or the weight data would be lost
    // to later reads.
    ASSERT_EQ(vorn_backend_buffer_init_tensor(e.wbuf, a), VORN_STATUS_SUCCESS);
    EXPECT_EQ(vorn_backend_meta_buffer_simple_tensor(a, 1)->data, before);
    std::vector<float> back(16);
    vorn_backend_tensor_get(a, back.data(), 0, 64);
    EXPECT_EQ(back, v);
}

namespace {

// A simple buffer type with a small largest buffer makes a joined (multi) buffer for the weights.
void weights_in_joined_buffers() {
        test_device_options o;
        o.name = "SMALL";
        o.host_memory = false;
        test_device small(o);
        // The limit is set in two places, in the allocator's options and in what the buffer type
        // reports. The lambda has no captures so that it converts to a plain function pointer,
        // hence the repeated literal.
        small.own_memory->opts.max_size = 64;
        small.own_memory->buft.iface.get_max_size = [](vorn_backend_buffer_type_t) -> size_t { return 64; };
        vorn_backend_dev_t devs[2] = { small.get(), small.get() };
        state_table table;
        vorn_backend_dev_t meta = vorn_backend_meta_device(devs, 2, state_table_callback, &table);
        context_ptr ctx = make_context(16 * vorn_tensor_overhead(), true);
        // Each tensor is 16 floats of 4 bytes, 64 bytes, and so fills a largest buffer by itself.
        // Two of them can't share one, which forces the joined buffer.
        vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
        vorn_tensor * b = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
        vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), vorn_backend_dev_buffer_type(meta));
        vorn_backend_buffer_init_tensor(buf, a);
        (void) b;
}

} // namespace

TEST(MetaBufferDeathTest, SimpleBuffersJoinedFromPiecesAreRefused) {
    EXPECT_DEATH(weights_in_joined_buffers(), "multi buffers are not supported by the meta backend");
}

// A device that cannot give its share's memory makes the meta buffer fail as
// any buffer does: NULL with one error line naming the device, the devices'
// buffers made so far freed, and a context's tensors left without a buffer
// (it stopped the process).
TEST(MetaBuffer, ADeviceWithoutMemoryFailsTheBufferWithOneLine) {
    // Each case's devices outlive the loop: a meta device is kept for its
    // devices' addresses, and devices made again at the same place would
    // find the earlier case's meta device holding their freed buffer types.
    std::vector<std::unique_ptr<test_device>> kept;
    for (const bool from_context : {false, true}) {
        SCOPED_TRACE(from_context ? "context tensors" : "buffer");
        test_device_options o;
        o.host_memory = false;
        kept.push_back(std::make_unique<test_device>(o));
        kept.push_back(std::make_unique<test_device>(o));
        // References to the pointed-to devices, not to vector slots, so they stay valid when kept
        // grows in the next round.
        test_device & good = *kept[kept.size() - 2];
        test_device & failing = *kept.back();
        // Makes the very first allocation on the second device fail. By then the first device has
        // made its buffer, which is the one that has to be given back.
        failing.own_memory->opts.fail_alloc_at = 0;
        vorn_backend_dev_t devs[2] = { good.get(), failing.get() };
        state_table table;
        vorn_backend_dev_t meta = vorn_backend_meta_device(devs, 2, state_table_callback, &table);
        vorn_backend_buffer_type_t buft = vorn_backend_dev_buffer_type(meta);
        context_ptr ctx = make_context(4 * vorn_tensor_overhead(), true);
        vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);

        // Declared after the set-up, so it records just the messages of the allocation under test.
        log_capture log;
        vorn_backend_buffer_t buf = from_context ? vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft)
                                                 : vorn_backend_buft_alloc_buffer(buft, 256);
        EXPECT_EQ(buf, nullptr);
        // The device's allocator may say why; the meta buffer says once which device failed.
        size_t n_naming = 0;
        for (const auto & e : log.entries) {
            // Adds 1 per matching error entry. Index 1 is the failing device's position in devs,
            // and other lines, such as the allocator's own, do not match the text.
            n_naming += e.level == VORN_LOG_LEVEL_ERROR && e.text.find("on device 1 of ") != std::string::npos;
        }
        EXPECT_EQ(n_naming, 1u);
        // Matters in the context case, where the tensor would otherwise point into a buffer that
        // no longer exists.
        EXPECT_EQ(a->buffer, nullptr);
        EXPECT_EQ(a->data, nullptr);
        // The first device's buffer went back.
        EXPECT_EQ(good.own_memory->counts.alloc, good.own_memory->counts.free);
    }
}

// A graph's simple tensors are not bounded by a count fixed in advance, and
// making the buffer does not reserve room for such a count: the records come
// in chunks as tensors are placed.
TEST(MetaBuffer, ManySimpleTensorsComeInChunksAsTheyArePlaced) {
    meta_env e(2, 1 << 16);
    e.place_leaves();
    context_ptr many = make_context(10000 * vorn_tensor_overhead(), true);
    std::vector<vorn_tensor *> placed;
    log_capture log;
    for (int i = 0; i < 9000; i++) {
        placed.push_back(e.place(vorn_new_tensor_1d(many.get(), VORN_TYPE_F32, 1 + i % 4)));
        // The tensors may overlap, since no data is written to them. Laid end to end, 9000 tensors
        // of 4 to 16 bytes would take 90000 bytes, more than the 65536 of the buffer.
        e.offset = 0;
    }
    // The message is built just when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(log.entries.empty()) << log.entries.front().text;
    for (size_t i = 0; i < placed.size(); i++) {
        for (size_t j = 0; j < 2; j++) {
            const vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(placed[i], j);
            ASSERT_NE(s, nullptr);
            // Sizes cycle through 1 to 4, so a record overwritten by a neighbour, or lost when a
            // new chunk was begun, would show a wrong length. The tensors are mirrored, so both
            // devices have the full size.
            ASSERT_EQ(s->ne[0], (int64_t) (1 + i % 4)) << i;
        }
    }
    // Another meta buffer with a tensor in it reserves a chunk, not room for a million records a device.
    auto vm_kb = [] {
        // VmSize counts reserved address space even if it was never touched, which resident memory
        // would not show. Where the file can't be opened the result stays 0, both readings agree
        // and the limit below is met.
        long kb = 0;
        if (FILE * f = fopen("/proc/self/status", "r")) {
            char line[256];
            while (fgets(line, sizeof line, f) && sscanf(line, "VmSize: %ld kB", &kb) != 1) {
            }
            fclose(f);
        }
        return kb;
    };
    const long before = vm_kb();
    meta_env more(2, 1 << 16);
    more.place_leaves();
    more.place(vorn_new_tensor_1d(more.gctx.get(), VORN_TYPE_F32, 4));
    // The limit is 64 * 1024 kB, or 64 MiB. Room for a million tensor records on each of two
    // devices would go far beyond it.
    EXPECT_LT(vm_kb() - before, 64L << 10) << "kB reserved by one more meta buffer";
}

// Each graph's simple tensors go into the chunks the previous graph used:
// records for the same graph again take no more memory.
TEST(MetaBuffer, ChunksAreReusedAfterAReset) {
    vorn_backend_meta_simple_tensor_container c;
    // Two devices, with chunks sized for three tensor records each, so that a handful of tensors
    // is enough to need several chunks.
    c.init(2, 3 * vorn_tensor_overhead());
    const int64_t ne[4] = {2, 1, 1, 1};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 7; i++) {
            // Seven records on device 0 fill two chunks and start a third; the next record, on
            // device 1, gets a chunk of that device's own.
            ASSERT_NE(c.new_tensor(0, VORN_TYPE_F32, ne), nullptr);
        }
        ASSERT_NE(c.new_tensor(1, VORN_TYPE_F32, ne), nullptr);
        // The count must be the same in each round. If a reset left the old chunks full, the
        // second round would end with more than three.
        EXPECT_EQ(c.ctxs[0].size(), 3u);  // 3 + 3 + 1
        EXPECT_EQ(c.ctxs[1].size(), 1u);
        // Empties the chunks but keeps them for the next round; free_all below is what gives them
        // back.
        c.reset_all();
    }
    c.free_all();
}
