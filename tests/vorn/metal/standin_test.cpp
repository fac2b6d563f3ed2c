// The stand-in platform objects: command buffers in enqueue order with their
// statuses, handlers and injected errors, blits, shared events, buffers and
// their failures, and the dispatch limits a GPU enforces.

#include "metal-test.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_standin_tests {

namespace {

struct platform {
    standin on;
    mtl::device * dev = mtl::create_system_default_device();
    mtl::command_queue * queue = dev->new_command_queue();
    // `on` comes first, so the device takes the description
    explicit platform(const mtl::device_desc & d = mtl::default_device_desc()) : on(d) {}
    ~platform() {
        mtl::release(queue);
        mtl::release(dev);
    }
};

TEST(MetalStandin, NoDeviceUnlessAskedFor) {
    mtl::force_standin(-1);
    env_vars off({{"VORN_METAL_STANDIN", nullptr}});
    EXPECT_EQ(mtl::create_system_default_device(), nullptr);
    env_vars other({{"VORN_METAL_STANDIN", "yes"}});
    EXPECT_EQ(mtl::create_system_default_device(), nullptr) << "only the value 1 asks for it";
    env_vars on({{"VORN_METAL_STANDIN", "1"}});
    mtl::device * d = mtl::create_system_default_device();
    EXPECT_NE(d, nullptr);
    mtl::release(d);
}

// The order is fixed by enqueue(), not by commit(). The first command buffer writes bytes 0 to 31
// and the second copies them to 32 to 63, so a run in commit order would copy bytes not yet
// filled.
TEST(MetalStandin, CommandBuffersRunInEnqueueOrderWithHandlers) {
    platform p;
    mtl::buffer * buf = p.dev->new_buffer(64, mtl::STORAGE_SHARED);
    ASSERT_NE(buf, nullptr);
    // Handlers may run outside the test's thread, so each push takes the lock. Both lambdas hold
    // references to m and done, which have to outlive them; done is read without the lock once
    // both waits have returned.
    std::mutex m;
    std::vector<int> done;
    mtl::command_buffer * first = p.queue->new_command_buffer();
    mtl::command_buffer * second = p.queue->new_command_buffer();
    EXPECT_EQ(first->status(), mtl::STATUS_NOT_ENQUEUED);
    first->enqueue();
    second->enqueue();
    EXPECT_EQ(first->status(), mtl::STATUS_ENQUEUED);
    // the first fills, the second copies what the first filled
    mtl::blit_command_encoder * fill = first->new_blit_encoder();
    fill->fill_buffer(buf, 0, 32, 0x5a);
    fill->end_encoding();
    mtl::blit_command_encoder * copy = second->new_blit_encoder();
    copy->copy_from_buffer(buf, 0, buf, 32, 32);
    copy->end_encoding();
    first->add_completed_handler([&](mtl::command_buffer *) { std::lock_guard<std::mutex> l(m); done.push_back(1); });
    second->add_completed_handler([&](mtl::command_buffer *) { std::lock_guard<std::mutex> l(m); done.push_back(2); });
    // committed out of order: the second still waits for the first
    second->commit();
    first->commit();
    // Both have to be committed by now: a wait on the second while the first was uncommitted would
    // not end.
    second->wait_until_completed();
    first->wait_until_completed();
    EXPECT_EQ(first->status(), mtl::STATUS_COMPLETED);
    EXPECT_EQ(second->status(), mtl::STATUS_COMPLETED);
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    const unsigned char * b = static_cast<const unsigned char *>(buf->contents());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], 0x5a) << i;
    mtl::release(first);
    mtl::release(second);
    mtl::release(buf);
}

// With one command buffer allowed before the error, i = 0 completes and i = 1 and i = 2 both fail:
// the error stays once it has begun.
TEST(MetalStandin, InjectedCommandBufferErrorsLast) {
    mtl::device_desc d = mtl::default_device_desc();
    d.command_buffers_before_error = 1;
    platform p(d);
    mtl::buffer * buf = p.dev->new_buffer(16, mtl::STORAGE_SHARED);
    memset(buf->contents(), 0, 16);
    for (int i = 0; i < 3; ++i) {
        mtl::command_buffer * cb = p.queue->new_command_buffer();
        mtl::blit_command_encoder * e = cb->new_blit_encoder();
        e->fill_buffer(buf, static_cast<size_t>(i), 1, 7);
        e->end_encoding();
        bool handled = false;
        // The handler runs for failed command buffers too. STATUS_ERROR ranks above
        // STATUS_COMPLETED, so the comparison takes either final status, and handled must be set
        // by the time the wait returns.
        cb->add_completed_handler([&](mtl::command_buffer * c) { handled = c->status() >= mtl::STATUS_COMPLETED; });
        cb->commit();
        cb->wait_until_completed();
        EXPECT_TRUE(handled);
        if (i == 0) {
            EXPECT_EQ(cb->status(), mtl::STATUS_COMPLETED);
        } else {
            EXPECT_EQ(cb->status(), mtl::STATUS_ERROR) << i;
            EXPECT_NE(cb->error_description().find("injected"), std::string::npos);
        }
        mtl::release(cb);
    }
    const unsigned char * b = static_cast<const unsigned char *>(buf->contents());
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(b[1], 0) << "a failed command buffer runs none of its work";
    mtl::release(buf);
}

TEST(MetalStandin, SharedEventsOrderQueues) {
    platform p;
    mtl::command_queue * other = p.dev->new_command_queue();
    mtl::shared_event * ev = p.dev->new_shared_event();
    mtl::buffer * buf = p.dev->new_buffer(8, mtl::STORAGE_SHARED);
    memset(buf->contents(), 0, 8);
    // the waiting command buffer is committed first, on its own queue
    mtl::command_buffer * waits = other->new_command_buffer();
    // The wait is encoded ahead of the copy so that it holds the copy back. Without it the copy
    // could read the zeros at bytes 0 to 3, and byte 4 would end as 0, not 3.
    waits->encode_wait_for_event(ev, 1);
    mtl::blit_command_encoder * c = waits->new_blit_encoder();
    c->copy_from_buffer(buf, 0, buf, 4, 4);
    c->end_encoding();
    // commit() has to return while the work is still blocked, because this same thread goes on to
    // build and commit the command buffer that signals the event.
    waits->commit();
    mtl::command_buffer * signals = p.queue->new_command_buffer();
    mtl::blit_command_encoder * f = signals->new_blit_encoder();
    f->fill_buffer(buf, 0, 4, 3);
    f->end_encoding();
    signals->encode_signal_event(ev, 1);
    signals->commit();
    waits->wait_until_completed();
    EXPECT_EQ(static_cast<const unsigned char *>(buf->contents())[4], 3);
    EXPECT_EQ(ev->signaled_value(), 1u);
    EXPECT_FALSE(ev->wait_until_signaled_value(2, 10)) << "a host wait times out";
    // The other queue may finish as soon as the event is signalled, before this command buffer is
    // complete, so this one is waited for as well before the releases.
    signals->wait_until_completed();
    for (mtl::object * o : {static_cast<mtl::object *>(waits), static_cast<mtl::object *>(signals),
                            static_cast<mtl::object *>(ev), static_cast<mtl::object *>(buf), static_cast<mtl::object *>(other)}) {
        mtl::release(o);
    }
}

TEST(MetalStandin, BufferLimitsAndFailures) {
    mtl::device_desc d = mtl::default_device_desc();
    d.max_buffer_length = 1 << 20;
    // Two allocations succeed and the next fails. Requests refused for their length or address
    // don't use up the allowance: four are refused below before wrapped and one take the two
    // places.
    d.allocations_before_failure = 2;
    platform p(d);
    EXPECT_EQ(p.dev->new_buffer(0, mtl::STORAGE_SHARED), nullptr);
    EXPECT_EQ(p.dev->new_buffer((1 << 20) + 1, mtl::STORAGE_SHARED), nullptr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void * mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Each bad request breaks one rule: here the length is a whole page and the address is 16
    // bytes off; next the address is right and the length is one byte too long.
    EXPECT_EQ(p.dev->new_buffer_no_copy(static_cast<char *>(mem) + 16, page, 0), nullptr) << "address not page-aligned";
    EXPECT_EQ(p.dev->new_buffer_no_copy(mem, page + 1, 0), nullptr) << "length not whole pages";
    bool freed = false;
    // The callback only sets a flag, so the mapping stays the test's own and is unmapped at the
    // end, after the buffer over it is released.
    mtl::buffer * wrapped = p.dev->new_buffer_no_copy(mem, 2 * page, 0, [&](void *, size_t) { freed = true; });
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->contents(), mem);
    mtl::buffer * one = p.dev->new_buffer(100, mtl::STORAGE_SHARED);
    EXPECT_NE(one, nullptr);
    EXPECT_EQ(p.dev->new_buffer(100, mtl::STORAGE_SHARED), nullptr) << "the third allocation fails";
    // The 100-byte buffer counts as a whole page. The two wrapped pages add nothing to the total,
    // nor does the allocation that failed.
    EXPECT_EQ(p.dev->current_allocated_size(), page);
    mtl::release(one);
    mtl::release(wrapped);
    EXPECT_TRUE(freed);
    EXPECT_EQ(p.dev->current_allocated_size(), 0u);
    munmap(mem, 2 * page);
}

TEST(MetalStandin, DispatchLimitsFailTheCommandBuffer) {
    platform p;
    mtl::error err;
    vorn_msl_register_main();
    mtl::library * lib = p.dev->new_library_with_source(vorn_metallib_start, static_cast<size_t>(vorn_metallib_end - vorn_metallib_start),
                                                      mtl::compile_options(), &err);
    ASSERT_NE(lib, nullptr) << err.description;
    mtl::function * fn = lib->new_function("kernel_rms_norm_f32");
    ASSERT_NE(fn, nullptr);
    mtl::compute_pipeline_state * state = p.dev->new_compute_pipeline_state(fn, &err);
    ASSERT_NE(state, nullptr);
    // Each case breaks one limit and keeps the others: 128 is 8 times 16, 32768 + 16 is 2049 times
    // 16 but over the limit, and 100 leaves 4 over after 6 times 16. The error is matched as a
    // part of the description.
    const struct { vorn_gpu::dim3 threads; size_t smem; const char * error; } cases[] = {
        {{1025, 1, 1}, 128, "1025 threads per threadgroup exceed the pipeline's 1024"},
        {{32, 1, 1}, 32768 + 16, "bytes of threadgroup memory exceed the device's 32768"},
        {{32, 1, 1}, 100, "threadgroup memory length 100 is not a multiple of 16"},
    };
    for (const auto & c : cases) {
        mtl::command_buffer * cb = p.queue->new_command_buffer();
        mtl::compute_command_encoder * e = cb->new_compute_encoder();
        e->set_compute_pipeline_state(state);
        e->set_threadgroup_memory_length(c.smem, 0);
        e->dispatch_threadgroups({1, 1, 1}, c.threads);
        e->end_encoding();
        cb->commit();
        cb->wait_until_completed();
        EXPECT_EQ(cb->status(), mtl::STATUS_ERROR);
        EXPECT_NE(cb->error_description().find(c.error), std::string::npos) << cb->error_description();
        mtl::release(cb);
    }
    mtl::release(state);
    mtl::release(fn);
    mtl::release(lib);
}

} // namespace

} // namespace metal_standin_tests
