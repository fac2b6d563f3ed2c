// GPU buffers on the stand-in: sizes, private address ranges, mappings cut
// into overlapping views, residency bookkeeping, transfers between every
// buffer type and the CPU, and the operator support table.

#include "metal-test.h"
#include "test-context.h"

#include "vorn-alloc.h"
#include "vorn-cpu.h"
#include "vorn-ops.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_buffer_tests {

namespace {

// Sizes and addresses below are written as multiples of this value, so the expectations hold
// whatever page size the machine has.
size_t page() { return vorn_metal_page_size(); }

// The device must have residency sets: with VORN_METAL_NO_RESIDENCY set, dev->rsets is null and
// this would dereference it. The count is read under the list's own lock, which is not recursive,
// so the caller must not already hold it.
size_t live_sets(vorn_metal_device_t dev) {
    std::lock_guard<std::mutex> lock(dev->rsets->lock);
    return dev->rsets->data.size();
}

TEST(MetalBuffer, SizesPrivateRangesAndResidency) {
    standin on;
    device_ptr dev = make_device();
    ASSERT_NE(dev->rsets, nullptr);
    // 180 is the fallback when VORN_METAL_RESIDENCY_KEEP_ALIVE_S gives no usable value, as the
    // next test shows.
    EXPECT_EQ(dev->rsets->keep_alive_s, 180);
    EXPECT_EQ(live_sets(dev.get()), 0u);

    vorn_metal_buffer_t one = vorn_metal_buffer_init(dev.get(), 1, true);
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(one->is_shared);
    EXPECT_TRUE(one->owned);
    EXPECT_EQ(one->all_size, page()) << "a 1-byte buffer reserves a page";
    EXPECT_EQ(one->buffers[0].size, 1u) << "its view records the byte asked for";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one->all_data) % page(), 0u);
    ASSERT_NE(one->rset, nullptr);
    EXPECT_EQ(one->rset->allocation_count(), 1u);

    // Creation order matters for the address checks below: the 10-byte buffer takes up a whole
    // page of the private range, so the second one starts at 1024 + page().
    vorn_metal_buffer_t p1 = vorn_metal_buffer_init(dev.get(), 10, false);
    vorn_metal_buffer_t p2 = vorn_metal_buffer_init(dev.get(), 5000, false);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_FALSE(p1->is_shared);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p1->all_data), 1024u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p2->all_data), 1024u + page());
    EXPECT_EQ(live_sets(dev.get()), 3u) << "every allocation is held resident";

    // the heartbeat renews residency while beats are left
    const int64_t before = one->rset->requests();
    vorn_metal_device_rsets_keep_alive(dev.get());
    // This can be no tighter than an upper bound of 180 * 200 = 36000, because the heartbeat may
    // have counted some beats down before this load.
    EXPECT_EQ(dev->rsets->beats_left.load() <= 180 * 200, true);
    // Renewal happens in the background, so the loop polls: it stops as soon as the request count
    // moves and gives up after 2000 sleeps of 1 ms, about two seconds.
    for (int i = 0; i < 2000 && one->rset->requests() == before; ++i) usleep(1000);
    EXPECT_GT(one->rset->requests(), before);

    // Buffers are freed in a different order from their creation, and the count drops from 3 to 1
    // to 0, so each free must remove its own set rather than the newest one.
    vorn_metal_buffer_free(p1);
    vorn_metal_buffer_free(one);
    EXPECT_EQ(live_sets(dev.get()), 1u);
    vorn_metal_buffer_free(p2);
    EXPECT_EQ(live_sets(dev.get()), 0u);
}

TEST(MetalBuffer, KeepAliveFromTheEnvironment) {
    standin on;
    // A positive whole number is taken as it stands. Zero, a negative number, text and an unset
    // variable (the null entry) all give 180.
    const struct { const char * value; int want; } cases[] = {{"7", 7}, {"0", 180}, {"-3", 180}, {"soon", 180}, {nullptr, 180}};
    for (const auto & c : cases) {
        // The variable has to be in place before make_device, since the value is checked on the
        // finished device. Declared in this order, the device is also destroyed before the
        // environment is restored.
        env_vars env({{"VORN_METAL_RESIDENCY_KEEP_ALIVE_S", c.value}});
        device_ptr dev = make_device();
        ASSERT_NE(dev->rsets, nullptr);
        EXPECT_EQ(dev->rsets->keep_alive_s, c.want) << (c.value ? c.value : "unset");
    }
    // Declared after the loop so that it cannot disturb the cases above. Without residency the
    // device has no set list and a buffer has no set, yet allocation must still succeed.
    env_vars off({{"VORN_METAL_NO_RESIDENCY", "1"}});
    device_ptr dev = make_device();
    EXPECT_EQ(dev->rsets, nullptr);
    vorn_metal_buffer_t b = vorn_metal_buffer_init(dev.get(), 100, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->rset, nullptr);
    vorn_metal_buffer_free(b);
}

TEST(MetalBuffer, ResidencySetFailureFailsTheAllocation) {
    mtl::device_desc d = mtl::default_device_desc();
    d.fail_residency_sets = true;
    standin on(d);
    device_ptr dev = make_device();
    // Capture starts once the device exists, so the message looked for below has to come from the
    // allocation.
    log_capture logs;
    EXPECT_EQ(vorn_metal_buffer_init(dev.get(), 100, true), nullptr);
    EXPECT_TRUE(logs.contains("failed to initialize residency set"));
    // The failed allocation must leave nothing behind in the device's list.
    EXPECT_EQ(live_sets(dev.get()), 0u);
}

// Mappings larger than one GPU buffer become overlapping views; every tensor
// up to the largest size lies whole inside one of them.
TEST(MetalBuffer, MappingsSplitIntoOverlappingViews) {
    mtl::device_desc d = mtl::default_device_desc();
    // A limit of 16 pages keeps the arithmetic small: a mapping of just over 16 pages already has
    // to be split.
    d.max_buffer_length = 16 * page();
    standin on(d);
    device_ptr dev = make_device();
    const size_t total = 200 * page();
    char * mem = static_cast<char *>(mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);

    vorn_metal_buffer_t whole = vorn_metal_buffer_map(dev.get(), mem, 16 * page(), 2 * page());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->n_buffers, 1);
    // A mapped buffer does not own its memory, so freeing it leaves mem usable for the mappings
    // that follow.
    EXPECT_FALSE(whole->owned);
    vorn_metal_buffer_free(whole);

    // one byte more than a buffer: two views, the second a step later
    const size_t step = 16 * page() - 3 * page();
    // Views overlap by the largest tensor plus one page, here 2 + 1 = 3, so the step is 13 pages.
    // View 0 ends at page 16; a tensor of up to 2 pages that crosses that end starts after page
    // 14, which is inside view 1. The extra page leaves room for tensors that do not start on a
    // page boundary.
    vorn_metal_buffer_t two = vorn_metal_buffer_map(dev.get(), mem, 16 * page() + 1, 2 * page());
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->n_buffers, 2);
    EXPECT_EQ(static_cast<char *>(two->buffers[1].data) - static_cast<char *>(two->buffers[0].data), (ptrdiff_t) step);

    // a tensor across the end of view 0 is found whole in view 1
    vorn_tensor t = {};
    // The tensor is filled in by hand, with no context behind it. It is one row of page() / 4
    // floats, exactly one page in bytes; the other dimensions must be 1, as a zero would make it
    // empty.
    t.type = VORN_TYPE_F32;
    t.ne[0] = static_cast<int64_t>(page() / 4);
    t.ne[1] = t.ne[2] = t.ne[3] = 1;
    t.nb[0] = 4;
    t.nb[1] = t.nb[2] = t.nb[3] = page();
    // The tensor runs from page 15.5 to 16.5, so it does not fit in view 0, which ends at 16. View
    // 1 starts at page 13, which makes the expected offset 15.5 - 13 = 2.5 pages.
    t.data = mem + 16 * page() - page() / 2;
    vorn_metal_buffer_id id = vorn_metal_buffer_get_id(two, &t);
    EXPECT_EQ(id.metal, two->buffers[1].metal);
    EXPECT_EQ(id.offs, 16 * page() - page() / 2 - step);
    t.data = mem + 10;
    id = vorn_metal_buffer_get_id(two, &t);
    EXPECT_EQ(id.metal, two->buffers[0].metal);
    EXPECT_EQ(id.offs, 10u);
    // This capture lives to the end of the test, so the check on the refused mappings near the end
    // reads from it too.
    log_capture logs;
    // The address lies in the last of the 200 pages, far beyond both views. The lookup must report
    // this with a null handle and a log line.
    t.data = mem + total - 8;
    EXPECT_EQ(vorn_metal_buffer_get_id(two, &t).metal, nullptr);
    EXPECT_TRUE(logs.contains("buffer is nil"));
    vorn_metal_buffer_free(two);

    // unaligned start: the view covers the enclosing pages
    vorn_metal_buffer_t off = vorn_metal_buffer_map(dev.get(), mem + 100, 4 * page(), page());
    ASSERT_NE(off, nullptr);
    // The start is rounded down to the page boundary 100 bytes earlier, and the view grows by
    // those 100 bytes so that its end stays where the caller asked.
    EXPECT_EQ(off->buffers[0].data, mem);
    EXPECT_EQ(off->buffers[0].size, 4 * page() + 100);
    vorn_metal_buffer_free(off);

    // a tensor that starts before a mapping is not in it
    vorn_metal_buffer_t later = vorn_metal_buffer_map(dev.get(), mem + page(), 4 * page(), page());
    ASSERT_NE(later, nullptr);
    // The tensor is still one page long, so its second half does lie inside the mapping. Overlap
    // is not enough: the start must be inside as well.
    t.data = mem + page() / 2;
    EXPECT_EQ(vorn_metal_buffer_get_id(later, &t).metal, nullptr);
    vorn_metal_buffer_free(later);

    // refused: a tensor as large as a buffer (no step), more views than the record holds
    EXPECT_EQ(vorn_metal_buffer_map(dev.get(), mem, 17 * page(), 15 * page()), nullptr);
    // The mapping exceeds 16 pages, so a step is needed. With a 15-page tensor the overlap is 16
    // pages and the step is 0; with 16 pages the overlap is 17, more than a whole view.
    EXPECT_EQ(vorn_metal_buffer_map(dev.get(), mem, 17 * page(), 16 * page()), nullptr);
    // A largest tensor of 0 leaves an overlap of one page and a step of 15, so 65 * 15 = 975 pages
    // need 65 views.
    EXPECT_EQ(vorn_metal_buffer_map(dev.get(), mem, 65 * (16 * page() - page()), 0), nullptr);
    EXPECT_TRUE(logs.contains("vorn_metal_buffer_map: error: failed to allocate buffer"));
    EXPECT_EQ(live_sets(dev.get()), 0u);
    // The memory is unmapped last, after the buffers that refer to it have been freed.
    munmap(mem, total);
}

// Every transfer through the framework, on every buffer type, with the
// caller's memory at an odd address.
TEST(MetalBuffer, TransfersBetweenBufferTypesAndTheCpu) {
    standin on;
    vorn_backend_reg_t reg = vorn_backend_metal_reg();
    ASSERT_EQ(vorn_backend_reg_dev_count(reg), 1u);
    vorn_backend_dev_t dev = vorn_backend_reg_dev_get(reg, 0);
    vorn_backend_buffer_type_t types[3] = {vorn_backend_metal_buffer_type_shared(0), vorn_backend_metal_buffer_type_private(0),
                                           vorn_backend_metal_buffer_type_mapped(0)};
    const char * names[3] = {"MTL0", "MTL0_Private", "MTL0_Mapped"};
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(types[k], nullptr);
        EXPECT_STREQ(vorn_backend_buft_name(types[k]), names[k]);
        EXPECT_EQ(vorn_backend_buft_get_alignment(types[k]), 32u);
        EXPECT_FALSE(vorn_backend_buft_is_host(types[k]));
        EXPECT_TRUE(vorn_backend_dev_supports_buft(dev, types[k]));
    }
    EXPECT_EQ(vorn_backend_dev_buffer_type(dev), types[0]) << "unified memory: shared buffers";
    EXPECT_FALSE(vorn_backend_dev_supports_buft(dev, vorn_backend_cpu_buffer_type()));

    const int n = 1000;
    std::vector<char> raw(4 * n + 64);
    // A shift of 4 bytes keeps the floats aligned while missing a page boundary. The 64 spare
    // bytes leave room for this shift and for the 12-byte one used when reading back.
    float * src = reinterpret_cast<float *>(raw.data() + 4);  // not page-aligned
    for (int i = 0; i < n; ++i) src[i] = 0.5f * i - 7.0f;

    // the types to fill and read, and the CPU
    std::vector<vorn_backend_buffer_type_t> all = {types[0], types[1], vorn_backend_cpu_buffer_type()};
    // All nine pairs are run, including a type copied to itself. The mapped type is left out here
    // and tested below with host memory.
    for (auto * from : all) {
        for (auto * to : all) {
            // Contexts are created without data, and each tensor gets its own, because the
            // allocation call places a whole context in one buffer type.
            vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
            vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            vorn_context * ctx2 = vorn_init({1 << 20, nullptr, true});
            vorn_tensor * b = vorn_new_tensor_1d(ctx2, VORN_TYPE_F32, n);
            vorn_backend_buffer_t ba = vorn_backend_alloc_ctx_tensors_from_buft(ctx, from);
            vorn_backend_buffer_t bb = vorn_backend_alloc_ctx_tensors_from_buft(ctx2, to);
            ASSERT_NE(ba, nullptr);
            ASSERT_NE(bb, nullptr);
            const std::string what = std::string(vorn_backend_buft_name(from)) + " -> " + vorn_backend_buft_name(to);
            // The destination is filled with a pattern first, so a copy that does nothing cannot
            // pass by finding suitable old contents.
            vorn_backend_buffer_clear(bb, 0xab);
            vorn_backend_tensor_set(a, src, 0, 4 * n);
            // Offset and size are in bytes: 40 and 20. src[10] is -2 and src[13] is -0.5, so those
            // elements show the effect; src[14] is already 0.
            vorn_backend_tensor_memset(a, 0, 4 * 10, 4 * 5);          // elements 10..14 become 0
            vorn_backend_tensor_copy(a, b);
            std::vector<char> out_raw(4 * n + 64);
            float * out = reinterpret_cast<float *>(out_raw.data() + 12);
            vorn_backend_tensor_get(b, out, 0, 4 * n);
            for (int i = 0; i < n; ++i) {
                const float want = i >= 10 && i < 15 ? 0.0f : src[i];
                ASSERT_EQ(out[i], want) << what << " element " << i;
            }
            // a part at an offset
            float part[3];
            // Byte 2000 is element 500, so part[2] must be src[502], which is 244.
            vorn_backend_tensor_get(b, part, 4 * 500, sizeof part);
            EXPECT_EQ(part[2], src[502]) << what;
            vorn_backend_buffer_clear(bb, 0);
            vorn_backend_tensor_get(b, out, 0, 4 * n);
            // The last element was 492.5 before, so a zero here shows that the clear reached the
            // end of the tensor.
            EXPECT_EQ(out[n - 1], 0.0f) << what << ": clear";
            vorn_backend_buffer_free(ba);
            vorn_backend_buffer_free(bb);
            vorn_free(ctx);
            vorn_free(ctx2);
        }
    }

    // host memory wrapped without a copy
    char * host = static_cast<char *>(mmap(nullptr, 4 * page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    vorn_backend_buffer_t mapped = vorn_backend_dev_buffer_from_host_ptr(dev, host, 4 * page(), page());
    ASSERT_NE(mapped, nullptr);
    EXPECT_STREQ(vorn_backend_buft_name(vorn_backend_buffer_get_type(mapped)), "MTL0_Mapped");
    EXPECT_EQ(vorn_backend_buffer_get_base(mapped), host);
    vorn_backend_buffer_clear(mapped, 7);
    // The clear went through the buffer, yet its value shows up in the last byte of the host
    // memory, so both are the same storage.
    EXPECT_EQ(host[4 * page() - 1], 7);
    vorn_backend_buffer_free(mapped);
    munmap(host, 4 * page());
}

TEST(MetalBuffer, AllocationSizeCarriesScratch) {
    standin on;
    vorn_backend_buffer_type_t buft = vorn_backend_metal_buffer_type_shared(0);
    ASSERT_NE(buft, nullptr);
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 1000);
    // The size follows the 1000 source elements, not the 5 results: 1000 * 4 bytes, doubled for
    // scratch, is 8000.
    EXPECT_EQ(vorn_backend_buft_get_alloc_size(buft, vorn_top_k(ctx, a, 5)), 8000u);
    vorn_tensor * s = vorn_argsort(ctx, a, VORN_SORT_ORDER_ASC);
    EXPECT_EQ(vorn_backend_buft_get_alloc_size(buft, s), 2 * vorn_nbytes(s));
    // An add needs no scratch, so it gets just its own 1000 * 4 bytes.
    EXPECT_EQ(vorn_backend_buft_get_alloc_size(buft, vorn_add(ctx, a, a)), 4000u);
    vorn_free(ctx);
}

// What the device takes: only what it has an encoder and kernel for.
TEST(MetalSupport, NodesWithoutAKernelStayOnTheCpu) {
    mtl::device_desc plain = mtl::default_device_desc();
    plain.families = {1001, 3001};  // no simdgroup reduction, no bfloat
    for (int variant = 0; variant < 2; ++variant) {
        standin on(variant == 0 ? mtl::default_device_desc() : plain);
        device_ptr dev = make_device();
        // One flag stands for both abilities because the plain GPU lacks both. A row that expects
        // this value must change its answer between the two variants.
        const bool red = variant == 0;  // and bfloat
        vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
        vorn_tensor * f32 = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 8, 4);
        vorn_tensor * f16 = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 8, 4);
        vorn_tensor * bf16 = vorn_new_tensor_2d(ctx, VORN_TYPE_BF16, 8, 4);
        vorn_tensor * i32 = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, 8, 4);
        // This one is square so that its transpose has the same shape and the add can be built;
        // what differs is the stride order.
        vorn_tensor * sq = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 8, 8);
        const struct { vorn_tensor * node; bool want; const char * what; } cases[] = {
            {vorn_add(ctx, f32, f32), true, "add f32"},
            {vorn_add(ctx, f16, f16), true, "add f16"},
            {vorn_add(ctx, f32, vorn_cast(ctx, f16, VORN_TYPE_F32)), true, "add f32 to a cast"},
            {vorn_mul(ctx, i32, i32), false, "mul i32"},
            {vorn_add(ctx, bf16, bf16), false, "add bf16: no kernel"},
            {vorn_cpy(ctx, f32, bf16), red, "copy into bfloat needs bfloat"},
            {vorn_cpy(ctx, bf16, f32), red, "copy out of bfloat needs bfloat"},
            {vorn_add(ctx, sq, vorn_transpose(ctx, sq)), false, "add of a transposed source"},
            {vorn_gelu(ctx, f32), true, "gelu f32"},
            {vorn_gelu(ctx, f16), true, "gelu f16"},
            {vorn_scale(ctx, f32, 2.0f), true, "scale"},
            {vorn_rms_norm(ctx, f32, 1e-5f), red, "rms norm needs simdgroup reduction"},
            {vorn_rms_norm(ctx, f16, 1e-5f), false, "rms norm of f16: f32 kernels only"},
            {vorn_diag_mask_inf(ctx, f32, 0), false, "causal mask: no encoder here"},
            {vorn_mul_mat(ctx, f32, f32), red, "products need simdgroup reduction"},
            {vorn_reshape_1d(ctx, f32, 32), true, "views"},
        };
        for (const auto & c : cases) {
            // Nodes are judged one at a time and never computed, so tensors without data are
            // enough.
            EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), c.node), c.want) << c.what << (red ? "" : " (plain GPU)");
        }
        vorn_free(ctx);
    }
}

} // namespace

} // namespace metal_buffer_tests
