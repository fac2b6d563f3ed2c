// Running out of memory at the flat C entry points: no exception may cross
// them. This program replaces the global allocation functions so that a test
// can make every C++ allocation of its own thread fail; it is a program of
// its own so that no other test runs with the replacement.

#include "backend-impl.h"
#include "test-context.h"
#include "vorn-alloc.h"
#include "vorn-backend.h"
#include "vorn-cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

thread_local bool t_fail_allocations = false;

void * allocate(size_t n) {
    return t_fail_allocations ? nullptr : malloc(n ? n : 1);
}

// Every C++ allocation on this thread fails while it lives.
struct allocations_fail {
    allocations_fail() { t_fail_allocations = true; }
    ~allocations_fail() { t_fail_allocations = false; }
};

// Keeps the library's log lines; storing them may allocate even while
// allocations are made to fail.
struct oom_log {
    std::vector<std::string> lines;
    vorn_log_callback saved = nullptr;
    void * saved_data = nullptr;
    oom_log() {
        vorn_log_get(&saved, &saved_data);
        vorn_log_set([](vorn_log_level, const char * text, void * user) {
            const bool failing = t_fail_allocations;
            t_fail_allocations = false;
            static_cast<oom_log *>(user)->lines.push_back(text);
            t_fail_allocations = failing;
        }, this);
    }
    ~oom_log() { vorn_log_set(saved, saved_data); }
    bool contains(const std::string & needle) const {
        for (const std::string & l : lines) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

} // namespace

// The replacements pair with each other: what they hand out comes from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void * operator new(size_t n) {
    void * p = allocate(n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void * operator new[](size_t n) { return operator new(n); }
void * operator new(size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void * operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void operator delete(void * p) noexcept { free(p); }
void operator delete[](void * p) noexcept { free(p); }
void operator delete(void * p, size_t) noexcept { free(p); }
void operator delete[](void * p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

const char * reg_name(vorn_backend_reg_t) { return "OOM_TEST"; }
size_t reg_device_count(vorn_backend_reg_t) { return 0; }
vorn_backend_dev_t reg_device(vorn_backend_reg_t, size_t) { return nullptr; }

} // namespace

TEST(OutOfMemory, RegisteringABackendFailsWithALineAndChangesNothing) {
    static vorn_backend_reg reg = {2, {reg_name, reg_device_count, reg_device, nullptr}, nullptr};
    const size_t n_regs = vorn_backend_reg_count();
    const size_t n_devs = vorn_backend_dev_count();
    oom_log capture;
    {
        allocations_fail fail;
        vorn_backend_register(&reg);
    }
    EXPECT_EQ(vorn_backend_reg_count(), n_regs);
    EXPECT_EQ(vorn_backend_dev_count(), n_devs);
    EXPECT_TRUE(capture.contains("vorn_backend_register: out of memory, OOM_TEST not registered"));
    // with memory again it registers
    vorn_backend_register(&reg);
    EXPECT_EQ(vorn_backend_reg_count(), n_regs + 1);
    EXPECT_EQ(vorn_backend_reg_by_name("OOM_TEST"), &reg);
}

using OutOfMemoryDeathTest = testing::Test;

TEST_F(OutOfMemoryDeathTest, GraphWalkStopsWithAMessage) {
    context_ptr ctx = make_context();
    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    vorn_tensor * b = vorn_add(ctx.get(), a, a);
    vorn_set_name(b, "sum");
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    EXPECT_DEATH({
        allocations_fail fail;
        vorn_build_forward_expand(g, b);
    }, "build_forward_impl: out of memory while walking the graph from sum");
}

// The scratch buffer grows by allocating the new one first: when that fails
// the old one stays, and a graph that fits in it runs without allocating.
TEST(OutOfMemory, CpuScratchThatCannotGrowKeepsTheOldOne) {
    std::unique_ptr<vorn_backend, decltype(&vorn_backend_free)> backend(vorn_backend_cpu_init(), vorn_backend_free);
    vorn_backend_cpu_set_n_threads(backend.get(), 1);

    // F16 weights times F32 activations: the activations are converted into the scratch.
    context_ptr ctx = make_context(1 << 20);
    vorn_tensor * w = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F16, 64, 8);
    vorn_tensor * x = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 64, 3);
    for (int64_t i = 0; i < 64 * 8; i++) ((vorn_fp16_t *) w->data)[i] = vorn_fp32_to_fp16((float) (i % 7) - 3.0f);
    for (int64_t i = 0; i < 64 * 3; i++) ((float *) x->data)[i] = (float) (i % 5) - 2.0f;
    vorn_tensor * y = vorn_mul_mat(ctx.get(), w, x);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, y);
    ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
    const std::vector<float> first((float *) y->data, (float *) y->data + 24);

    // Activations of 2^46 elements want 128 TiB of scratch.
    context_ptr huge_ctx = make_context(1 << 20, true);
    vorn_tensor * huge = vorn_mul_mat(huge_ctx.get(), vorn_new_tensor_2d(huge_ctx.get(), VORN_TYPE_F16, 1024, 4),
                                      vorn_new_tensor_2d(huge_ctx.get(), VORN_TYPE_F32, 1024, (int64_t) 1 << 36));
    vorn_cgraph * huge_graph = vorn_new_graph(huge_ctx.get());
    vorn_build_forward_expand(huge_graph, huge);
    {
        oom_log capture;
        EXPECT_EQ(vorn_backend_graph_compute(backend.get(), huge_graph), VORN_STATUS_ALLOC_FAILED);
    }

    memset(y->data, 0, vorn_nbytes(y));
    vorn_status status;
    {
        allocations_fail fail;
        status = vorn_backend_graph_compute(backend.get(), g);
    }
    EXPECT_EQ(status, VORN_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<float>((float *) y->data, (float *) y->data + 24), first);
}
