/*
 * Tests the CPU backend through its public calls: computing graphs directly and from plans, thread
 * pools, aborting, the registry with its functions reached by name, and which operators are
 * accepted. The computing tests share one path: model places its weights through the backend, the
 * graph allocator then gives memory to the rest, the input is written, the graph is computed, and
 * the output is compared with a double-precision reference. Input must be written after the graph
 * is allocated, because x has no memory before that. The operator tests compute nothing and only
 * ask whether a hand-made node would be taken. Backend, model and allocator are owned by smart
 * pointers or locals, while thread pools are freed by hand once the backend that borrowed them is
 * gone.
 */
#include "alloc-impl.h"
#include "backend-impl.h"
#include "fake-backend.h"
#include "op-params.h"
#include "test-context.h"
#include "vorn-cpu.h"
#include "vorn-cpu/cpu-impl.h"
#include "vorn-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

// The three deleters here need no null check, since unique_ptr does not call its deleter on a null
// pointer. Locals are destroyed in reverse order, so a test that declares backend, model and
// allocator in that order gives the backend back last.
struct backend_deleter {
    void operator()(vorn_backend_t b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

struct buffer_deleter {
    void operator()(vorn_backend_buffer_t b) const { vorn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<vorn_backend_buffer, buffer_deleter>;

struct gallocr_deleter {
    void operator()(vorn_gallocr_t g) const { vorn_gallocr_free(g); }
};
using gallocr_ptr = std::unique_ptr<vorn_gallocr, gallocr_deleter>;

// Repeatable test data: the same n and seed give the same values on every platform, because the
// unsigned arithmetic wraps in a defined way. Different seeds keep weights, scale, offset and
// input from being equal to one another.
std::vector<float> pattern(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (float & x : v) {
        s = s * 1664525u + 1013904223u;
        // The shift leaves 23 bits, so the cast to int cannot turn negative and the remainder lies
        // in 0 to 2000. Taking off 1000 gives -1000 to 1000, and the division gives about -1.003
        // to 1.003. A remainder of 1997, for instance, becomes 997 / 997 = 1.
        x = (float) ((int) (s >> 9) % 2001 - 1000) / 997.0f;
    }
    return v;
}

// |W x * g - b| for a weight W of the given type, computed the way an
// application does it: weights placed through the backend, intermediates by
// the graph allocator, data moved with tensor set and get.
struct model {
    int64_t k, m, n;  // W is k x m (m rows of k), x is k x n
    vorn_type wtype;
    // Two contexts because their tensors get memory in different ways: those of wctx at once, in
    // the constructor, and those of gctx later, from the graph allocator that the test creates.
    context_ptr wctx = make_context(1 << 20, true);
    context_ptr gctx = make_context(1 << 20, true);
    // Plain pointers into the two contexts, which own the tensors, so they are valid only as long
    // as the model lives.
    vorn_tensor *w, *g, *b, *x, *out;
    // Declared after the contexts, so it is destroyed before them and the tensors still exist when
    // their buffer is freed.
    buffer_ptr weights;
    std::vector<float> w_f32, g_f32, b_f32, x_f32;

    model(vorn_backend_t backend, int64_t k_, int64_t m_, int64_t n_, vorn_type wtype_)
        : k(k_), m(m_), n(n_), wtype(wtype_) {
        // w, g and b must all exist before the allocation call below, which provides memory for
        // the tensors the context holds at that moment.
        w = vorn_new_tensor_2d(wctx.get(), wtype, k, m);
        // One column of m values against a product of m x n: the multiplication below applies the
        // same g to each of the n columns, which is why the reference indexes it by row alone.
        g = vorn_new_tensor_2d(wctx.get(), VORN_TYPE_F32, m, 1);
        b = vorn_new_tensor_2d(wctx.get(), VORN_TYPE_F32, m, n);
        weights.reset(vorn_backend_alloc_ctx_tensors(wctx.get(), backend));
        w_f32 = pattern((size_t) (k * m), 1);
        g_f32 = pattern((size_t) m, 2);
        b_f32 = pattern((size_t) (m * n), 3);
        x_f32 = pattern((size_t) (k * n), 4);
        if (wtype == VORN_TYPE_F16) {
            std::vector<vorn_fp16_t> h(w_f32.size());
            for (size_t i = 0; i < h.size(); i++) {
                h[i] = vorn_fp32_to_fp16(w_f32[i]);
                // The reference must use the weights as the tensor holds them, so the rounded
                // value replaces the original. Without this the rounding of the weights would
                // count as an error of the computation.
                w_f32[i] = vorn_fp16_to_fp32(h[i]);
            }
            vorn_backend_tensor_set(w, h.data(), 0, vorn_nbytes(w));
        } else {
            vorn_backend_tensor_set(w, w_f32.data(), 0, vorn_nbytes(w));
        }
        vorn_backend_tensor_set(g, g_f32.data(), 0, vorn_nbytes(g));
        vorn_backend_tensor_set(b, b_f32.data(), 0, vorn_nbytes(b));

        // x is only described here. The caller writes x_f32 into it after allocating the graph,
        // and may then compute several times without writing it again, so the intermediates must
        // not take over its memory.
        x = vorn_new_tensor_2d(gctx.get(), VORN_TYPE_F32, k, n);
        vorn_set_input(x);
        // With w as k x m and x as k x n the product is m x n: one column of m dot products for
        // each of the n inputs.
        vorn_tensor * y = vorn_mul_mat(gctx.get(), w, x);
        y = vorn_sub(gctx.get(), vorn_mul(gctx.get(), y, g), b);
        // The root of the square is the absolute value, matching std::fabs in the reference, and
        // it adds two more operators for the graph to run.
        out = vorn_sqrt(gctx.get(), vorn_sqr(gctx.get(), y));
        vorn_set_output(out);
    }

    // Builds a new graph in gctx on each call, and the graph lives as long as that context. The
    // tests call this once and keep the pointer for repeated computations.
    vorn_cgraph * graph() {
        vorn_cgraph * gr = vorn_new_graph(gctx.get());
        vorn_build_forward_expand(gr, out);
        return gr;
    }

    // The double-precision reference; F16 weights see the activations rounded to F16.
    std::vector<double> reference() const {
        // Stored like the output tensor, column after column of m values. With m = 40, column 2
        // and row 5 land at 2 * 40 + 5 = 85; with k = 96 the weights of row 5 start at 5 * 96 =
        // 480.
        std::vector<double> r((size_t) (m * n));
        for (int64_t j = 0; j < n; j++) {
            for (int64_t i = 0; i < m; i++) {
                double dot = 0;
                for (int64_t l = 0; l < k; l++) {
                    double xv = x_f32[(size_t) (j * k + l)];
                    if (wtype == VORN_TYPE_F16) {
                        xv = vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) xv));
                    }
                    dot += (double) w_f32[(size_t) (i * k + l)] * xv;
                }
                r[(size_t) (j * m + i)] = std::fabs(dot * g_f32[(size_t) i] - b_f32[(size_t) (j * m + i)]);
            }
        }
        return r;
    }

    // The Arm build accumulates F16 dot products in half precision.
    double tolerance() const { return wtype == VORN_TYPE_F16 ? 5e-3 : 1e-5; }

    // Meaningful only after a computation has succeeded. The vector's m * n floats are exactly the
    // bytes of out, which is F32.
    std::vector<float> result() const {
        std::vector<float> v((size_t) (m * n));
        vorn_backend_tensor_get(out, v.data(), 0, vorn_nbytes(out));
        return v;
    }
};

// The ASSERT checks end this function but not the calling test, which goes on after a failure
// here.
void expect_close(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        // The allowance is absolute near zero and relative for large values. With tol = 1e-5, a
        // wanted 0 may be off by 1e-5 and a wanted 9 by 1e-4.
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << i;
    }
}

// Returning true asks the computation to stop. The user data is ignored, so the tests pass null
// for it.
bool abort_always(void *) { return true; }

// The ids of this process's threads, empty where the system does not list them.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    DIR * dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    // The directory holds one entry per thread, named by its id. The name is copied into the set
    // because a later readdir may overwrite the entry.
    while (dirent * e = readdir(dir)) {
        // Leaves out the directory's own "." and ".." entries.
        if (e->d_name[0] != '.') {
            ids.insert(e->d_name);
        }
    }
    closedir(dir);
    return ids;
}

// The threads besides those of `before`, once there are `want` of them: a
// joined thread can stay listed a moment after its join returns (under an
// emulator, say), so the list is read again for up to two seconds.
std::set<std::string> extra_threads(const std::set<std::string> & before, size_t want) {
    std::set<std::string> now;
    for (int attempt = 0; attempt < 200; attempt++) {
        now = thread_ids();
        for (const std::string & id : before) {
            now.erase(id);
        }
        // Waits for the exact count, so it covers threads not yet listed as well as joined ones
        // still listed. When the count is never reached, the last reading is returned, and callers
        // therefore have to check the size themselves.
        if (now.size() == want) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
}

} // namespace

TEST(CpuBackend, ComputesAPlacedGraphAndAgreesAcrossThreadCounts) {
    backend_ptr backend(vorn_backend_cpu_init());
    ASSERT_TRUE(vorn_backend_is_cpu(backend.get()));
    EXPECT_STREQ(vorn_backend_name(backend.get()), "CPU");

    for (vorn_type wtype : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        model md(backend.get(), 96, 40, 7, wtype);
        gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_get_default_buffer_type(backend.get())));
        vorn_cgraph * gr = md.graph();
        ASSERT_TRUE(vorn_gallocr_alloc_graph(galloc.get(), gr));
        // Written once for four computations: three through the backend directly and one through
        // the plan.
        vorn_backend_tensor_set(md.x, md.x_f32.data(), 0, vorn_nbytes(md.x));

        std::vector<float> first;
        for (int n_threads : {1, 3, 8}) {
            vorn_backend_cpu_set_n_threads(backend.get(), n_threads);
            ASSERT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);
            const std::vector<float> got = md.result();
            expect_close(got, md.reference(), md.tolerance());
            // The single-threaded run sets the standard, and the runs with 3 and 8 threads must
            // match it byte for byte. That is stricter than the tolerance against the reference:
            // splitting the work may not change even the last bit.
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_EQ(memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << n_threads << " threads";
            }
        }

        // A plan made ahead gives the same bytes.
        std::vector<float> zeros(first.size(), 0.0f);
        // Clears the output so that the result left by the previous computation cannot make the
        // plan's check pass.
        vorn_backend_tensor_set(md.out, zeros.data(), 0, vorn_nbytes(md.out));
        vorn_backend_graph_plan_t plan = vorn_backend_graph_plan_create(backend.get(), gr);
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(vorn_backend_graph_plan_compute(backend.get(), plan), VORN_STATUS_SUCCESS);
        vorn_backend_graph_plan_free(backend.get(), plan);
        EXPECT_EQ(md.result(), first);
    }
}

TEST(CpuBackend, ScratchBufferGrowsForLargerPlansAndIsReused) {
    backend_ptr backend(vorn_backend_cpu_init());
    // The thread count stays fixed, so the size of the product is what changes the need for
    // scratch from one round to the next.
    vorn_backend_cpu_set_n_threads(backend.get(), 2);
    // No scratch, then a product that converts its activations, then a smaller one.
    for (auto shape : {std::vector<int64_t>{32, 8, 3, VORN_TYPE_F32}, {256, 16, 33, VORN_TYPE_F16}, {64, 8, 5, VORN_TYPE_F16}}) {
        model md(backend.get(), shape[0], shape[1], shape[2], (vorn_type) shape[3]);
        // A new model and allocator each round while the backend stays the same: what carries over
        // from one shape to the next is the backend's own state.
        gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
        vorn_cgraph * gr = md.graph();
        ASSERT_TRUE(vorn_gallocr_alloc_graph(galloc.get(), gr));
        vorn_backend_tensor_set(md.x, md.x_f32.data(), 0, vorn_nbytes(md.x));
        ASSERT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);
        expect_close(md.result(), md.reference(), md.tolerance());
    }
}

TEST(CpuBackend, ScratchThatCannotBeHadIsAnAllocationFailure) {
    backend_ptr backend(vorn_backend_cpu_init());
    model md(backend.get(), 64, 8, 3, VORN_TYPE_F16);
    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    vorn_cgraph * gr = md.graph();
    ASSERT_TRUE(vorn_gallocr_alloc_graph(galloc.get(), gr));
    vorn_backend_tensor_set(md.x, md.x_f32.data(), 0, vorn_nbytes(md.x));
    // F16 weights with F32 activations need scratch for the conversion, so after this run the
    // backend holds a buffer for the failed request below to leave intact.
    ASSERT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);

    // Activations of 2^46 elements converted to F16 want 128 TiB of scratch, more
    // than any address space here; nothing of the graph is touched before it.
    auto ctx = make_context(1 << 20, true);
    // The test gives these tensors no buffer, so the computation has to stop at the scratch
    // request, before a kernel would read them.
    vorn_tensor * huge = vorn_mul_mat(ctx.get(), vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F16, 1024, 4),
                                      vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 1024, (int64_t) 1 << 36));
    vorn_cgraph * huge_graph = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(huge_graph, huge);
    {
        // The inner block bounds the capture, so the computation after it logs as usual.
        log_capture capture;
        EXPECT_EQ(vorn_backend_graph_compute(backend.get(), huge_graph), VORN_STATUS_ALLOC_FAILED);
        // A plan has no status to return, so the same failure shows as a null plan.
        EXPECT_EQ(vorn_backend_graph_plan_create(backend.get(), huge_graph), nullptr);
        EXPECT_TRUE(capture.contains("failed to allocate a scratch buffer"));
    }

    // The scratch of the earlier graph is still there to be used.
    ASSERT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);
    expect_close(md.result(), md.reference(), md.tolerance());
}

TEST(CpuBackend, AbortCallbackStopsTheComputation) {
    backend_ptr backend(vorn_backend_cpu_init());
    model md(backend.get(), 16, 4, 2, VORN_TYPE_F32);
    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    vorn_cgraph * gr = md.graph();
    ASSERT_TRUE(vorn_gallocr_alloc_graph(galloc.get(), gr));
    // The input is never written in this test, since only the returned status is looked at and no
    // result is compared.
    vorn_backend_cpu_set_abort_callback(backend.get(), abort_always, nullptr);
    EXPECT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_ABORTED);
    vorn_backend_graph_plan_t plan = vorn_backend_graph_plan_create(backend.get(), gr);
    // The callback set on the backend must also reach a plan. An aborted plan still belongs to the
    // caller and is freed like one that succeeded.
    EXPECT_EQ(vorn_backend_graph_plan_compute(backend.get(), plan), VORN_STATUS_ABORTED);
    vorn_backend_graph_plan_free(backend.get(), plan);
}

TEST(CpuBackend, SettersRefuseOtherBackends) {
    fake_backend other;
    EXPECT_FALSE(vorn_backend_is_cpu(other.get()));
    EXPECT_FALSE(vorn_backend_is_cpu(nullptr));
    // EXPECT_DEATH runs its statement in a child process, so this process carries on with its
    // state unchanged. The pattern is a regular expression matched against the error output, hence
    // the escaped parentheses around the argument of the failed check.
    EXPECT_DEATH(vorn_backend_cpu_set_n_threads(other.get(), 2), "vorn_backend_is_cpu\\(backend_cpu\\)");
    EXPECT_DEATH(vorn_backend_cpu_set_use_ref(nullptr, true), "vorn_backend_is_cpu\\(backend_cpu\\)");
    EXPECT_DEATH(vorn_backend_cpu_set_abort_callback(other.get(), nullptr, nullptr), "vorn_backend_is_cpu\\(backend_cpu\\)");
    EXPECT_DEATH(vorn_backend_cpu_set_threadpool(other.get(), nullptr), "vorn_backend_is_cpu\\(backend_cpu\\)");
}

TEST(CpuBackend, ReplacingThePoolPausesTheOldOneOnly) {
    backend_ptr backend(vorn_backend_cpu_init());
    vorn_threadpool_params params = vorn_threadpool_params_default(2);
    vorn_threadpool_t a = vorn_threadpool_new(&params);
    vorn_threadpool_t b = vorn_threadpool_new(&params);
    vorn_backend_cpu_set_threadpool(backend.get(), a);
    // Lending the same pool again must not count as replacing it; if it did, the backend would
    // pause the pool it is about to use.
    vorn_backend_cpu_set_threadpool(backend.get(), a);
    EXPECT_FALSE(a->pause.load());
    vorn_backend_cpu_set_threadpool(backend.get(), b);
    EXPECT_TRUE(a->pause.load());
    EXPECT_FALSE(b->pause.load());

    // Computations run on the caller's pool, which stays the caller's to free.
    model md(backend.get(), 16, 4, 2, VORN_TYPE_F32);
    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    vorn_cgraph * gr = md.graph();
    ASSERT_TRUE(vorn_gallocr_alloc_graph(galloc.get(), gr));
    vorn_backend_tensor_set(md.x, md.x_f32.data(), 0, vorn_nbytes(md.x));
    EXPECT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);
    expect_close(md.result(), md.reference(), md.tolerance());
    // The backend goes first because it still refers to b. Both pools are freed by the test,
    // including the paused one.
    backend.reset();
    vorn_threadpool_free(a);
    vorn_threadpool_free(b);
}

TEST(CpuBackend, KeepsItsOwnPoolAcrossComputationsUntilTheThreadCountChanges) {
    // A first thread started and joined: a runtime that starts a helper
    // thread of its own with the process's first thread (ThreadSanitizer's)
    // has it listed here already.
    std::thread([] {}).join();
    const std::set<std::string> before = thread_ids();
    // Where the list works it contains at least the calling thread, so an empty set can only mean
    // that it could not be read.
    if (before.empty()) {
        GTEST_SKIP() << "no thread list on this system";
    }
    backend_ptr backend(vorn_backend_cpu_init());
    model md(backend.get(), 96, 40, 7, VORN_TYPE_F32);
    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    vorn_cgraph * gr = md.graph();
    ASSERT_TRUE(vorn_gallocr_alloc_graph(galloc.get(), gr));
    vorn_backend_tensor_set(md.x, md.x_f32.data(), 0, vorn_nbytes(md.x));

    // Rows: the thread count, whether the computation runs on a plan made ahead.
    const struct { int n_threads; bool plan; } cases[] = {{3, false}, {3, true}, {3, false}, {2, false}, {2, true}, {1, false}, {4, true}};
    std::vector<float> first;
    // Zero matches none of the thread counts below, so the first round has no earlier set of
    // workers to be compared with.
    int last_threads = 0;
    std::set<std::string> pool_threads;
    // Changing between direct runs and plans at the same count must keep the workers, as in the
    // three rows of 3. The steps to 2, 1 and 4 make the pool shrink, vanish and grow.
    for (const auto & c : cases) {
        vorn_backend_cpu_set_n_threads(backend.get(), c.n_threads);
        for (int rep = 0; rep < 3; rep++) {
            if (c.plan) {
                vorn_backend_graph_plan_t plan = vorn_backend_graph_plan_create(backend.get(), gr);
                ASSERT_NE(plan, nullptr);
                ASSERT_EQ(vorn_backend_graph_plan_compute(backend.get(), plan), VORN_STATUS_SUCCESS);
                vorn_backend_graph_plan_free(backend.get(), plan);
            } else {
                ASSERT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);
            }
            const std::vector<float> got = md.result();
            // Only the first result is held against the reference. The later ones must equal it
            // exactly, whatever the thread count and way of running.
            if (first.empty()) {
                expect_close(got, md.reference(), md.tolerance());
                first = got;
            }
            EXPECT_EQ(got, first) << c.n_threads << " threads";

            // The workers of one thread count are the same threads every time.
            const std::set<std::string> now = extra_threads(before, (size_t) c.n_threads - 1);
            // The calling thread does a share of the work, so a count of 3 means two extra threads
            // and a count of 1 means none.
            EXPECT_EQ(now.size(), (size_t) c.n_threads - 1) << c.n_threads << " threads";
            if (c.n_threads == last_threads) {
                // Comparing ids and not just the number catches a pool that was torn down and
                // built again with the same size.
                EXPECT_EQ(now, pool_threads) << c.n_threads << " threads";
            }
            pool_threads = now;
            last_threads = c.n_threads;
        }
    }
    // With the backend gone its workers must be gone too, which shows that the pool was the
    // backend's own.
    backend.reset();
    EXPECT_EQ(extra_threads(before, 0).size(), 0u);
}

// ---------------------------------------------------------------- registry and device

TEST(CpuRegistry, OneRegistryOneDevice) {
    vorn_backend_reg_t reg = vorn_backend_cpu_reg();
    // Asking twice must give the same object, so that pointers can be compared to tell registries
    // apart. The device below is held to the same rule.
    EXPECT_EQ(reg, vorn_backend_cpu_reg());
    EXPECT_EQ(reg->api_version, 2);
    EXPECT_STREQ(vorn_backend_reg_name(reg), "CPU");
    EXPECT_EQ(vorn_backend_reg_dev_count(reg), 1u);
    vorn_backend_dev_t dev = vorn_backend_reg_dev_get(reg, 0);
    EXPECT_EQ(dev, vorn_backend_reg_dev_get(reg, 0));
    EXPECT_EQ(vorn_backend_dev_backend_reg(dev), reg);
    EXPECT_DEATH(vorn_backend_reg_dev_get(reg, 1), "index == 0");

    backend_ptr backend(vorn_backend_dev_init(dev, "ignored"));
    ASSERT_TRUE(vorn_backend_is_cpu(backend.get()));
    EXPECT_EQ(vorn_backend_get_device(backend.get()), dev);
}

TEST(CpuRegistry, DeviceDescribesItself) {
    vorn_backend_dev_t dev = vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0);
    EXPECT_STREQ(vorn_backend_dev_name(dev), "CPU");
    EXPECT_GT(strlen(vorn_backend_dev_description(dev)), 0u);
    EXPECT_EQ(vorn_backend_dev_type(dev), VORN_BACKEND_DEVICE_TYPE_CPU);

    size_t free_mem = 0, total_mem = 0;
    vorn_backend_dev_memory(dev, &free_mem, &total_mem);
    EXPECT_GT(total_mem, 0u);
    // The device is expected to report its whole memory as free, not the amount available at the
    // moment.
    EXPECT_EQ(free_mem, total_mem);

    vorn_backend_dev_props props;
    vorn_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_STREQ(props.description, vorn_backend_dev_description(dev));
    EXPECT_EQ(props.memory_total, total_mem);
    EXPECT_EQ(props.type, VORN_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(props.reserved, nullptr);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);

    EXPECT_EQ(vorn_backend_dev_buffer_type(dev), vorn_backend_cpu_buffer_type());
    EXPECT_EQ(vorn_backend_dev_host_buffer_type(dev), nullptr);
    EXPECT_EQ(vorn_backend_event_new(dev), nullptr);
    // Static, so the memory outlives the buffer laid over it, and aligned to 64 bytes for use as
    // the base of a buffer.
    alignas(64) static uint8_t mem[128];
    buffer_ptr mapped(vorn_backend_dev_buffer_from_host_ptr(dev, mem, sizeof(mem), 64));
    EXPECT_STREQ(vorn_backend_buffer_name(mapped.get()), "CPU_Mapped");
    // The base being the very array shows that the buffer wraps the caller's memory and does not
    // copy it.
    EXPECT_EQ(vorn_backend_buffer_get_base(mapped.get()), mem);

    fake_buffer_type gpu("GPU");
    EXPECT_TRUE(vorn_backend_dev_supports_buft(dev, vorn_backend_cpu_buffer_type()));
    EXPECT_FALSE(vorn_backend_dev_supports_buft(dev, gpu.get()));
}

namespace {

// The thread count of the last run of a custom node (every task writes it).
void note_thread_count(vorn_tensor *, const vorn_tensor *, int, int nth, void * seen) {
    // Several tasks may store at once, so the target is atomic; they store the same value, so
    // their order does not matter.
    static_cast<std::atomic<int> *>(seen)->store(nth);
}

} // namespace

TEST(CpuRegistry, ExtensionsReachedByNameDoWhatTheirNamesSay) {
    vorn_backend_reg_t reg = vorn_backend_cpu_reg();
    // Uses EXPECT_NE because the ASSERT forms return without a value and cannot stand in a lambda
    // that returns a pointer. A failure names the function that was not found.
    auto proc = [&](const char * name) {
        void * fn = vorn_backend_reg_get_proc_address(reg, name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    };
    // Names must match exactly: one lacking its last letter, one in capitals and a null name each
    // give null.
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, "vorn_backend_set_n_thread"), nullptr);
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, "VORN_BACKEND_SET_N_THREADS"), nullptr);
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, nullptr), nullptr);

    // A graph of one custom node that notes how many threads ran it.
    backend_ptr backend(vorn_backend_cpu_init());
    context_ptr ctx = make_context(1 << 20);
    std::atomic<int> seen{0};
    // No allocator is involved here, so the tensors of this graph use memory from the context
    // itself.
    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 64);
    // Asks for as many tasks as there are threads, so the count passed to the callback is the
    // number of threads the run used.
    vorn_tensor * probe = vorn_map_custom1(ctx.get(), a, note_thread_count, VORN_N_TASKS_MAX, &seen);
    vorn_cgraph * gr = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(gr, probe);
    auto threads_of_a_run = [&] {
        // Reset before each run, so a run that never reached the node returns 0 and cannot pass on
        // the count of the run before.
        seen = 0;
        EXPECT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_SUCCESS);
        return seen.load();
    };

    auto set_n_threads = (vorn_backend_set_n_threads_t) proc("vorn_backend_set_n_threads");
    for (int n : {3, 1, 2}) {
        set_n_threads(backend.get(), n);
        EXPECT_EQ(threads_of_a_run(), n);
    }

    auto set_abort = (vorn_backend_set_abort_callback_t) proc("vorn_backend_set_abort_callback");
    set_abort(backend.get(), abort_always, nullptr);
    EXPECT_EQ(vorn_backend_graph_compute(backend.get(), gr), VORN_STATUS_ABORTED);
    set_abort(backend.get(), nullptr, nullptr);
    // Removing the callback lets computations finish again, still with 2 threads, the last count
    // set in the loop above.
    EXPECT_EQ(threads_of_a_run(), 2);

    // Pools made, lent and freed through the names: the one lent runs the
    // computation, the one it replaces is paused.
    auto pool_new = (vorn_threadpool_t (*)(vorn_threadpool_params *)) proc("vorn_threadpool_new");
    auto pool_free = (void (*)(vorn_threadpool_t)) proc("vorn_threadpool_free");
    auto set_pool = (void (*)(vorn_backend_t, vorn_threadpool_t)) proc("vorn_backend_cpu_set_threadpool");
    vorn_threadpool_params params = vorn_threadpool_params_default(4);
    vorn_threadpool_t first = pool_new(&params);
    vorn_threadpool_t second = pool_new(&params);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Fewer than the 4 threads the pools are made for: the runs below must report 3, so the
    // backend's count decides and not the size of the pool.
    set_n_threads(backend.get(), 3);
    set_pool(backend.get(), first);
    EXPECT_EQ(threads_of_a_run(), 3);
    EXPECT_FALSE(first->pause.load());
    set_pool(backend.get(), second);
    EXPECT_TRUE(first->pause.load());
    EXPECT_EQ(threads_of_a_run(), 3);
    EXPECT_FALSE(second->pause.load());
    backend.reset();
    pool_free(first);
    pool_free(second);

    // The CPU's own switches answer the public functions of those names.
    EXPECT_EQ(proc("vorn_backend_cpu_numa_init"), (void *) vorn_numa_init);
    EXPECT_EQ(proc("vorn_backend_cpu_is_numa"), (void *) vorn_is_numa);
    EXPECT_EQ(proc("vorn_backend_cpu_set_use_ref"), (void *) vorn_backend_cpu_set_use_ref);

    auto get_extra = (vorn_backend_dev_get_extra_bufts_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_dev_get_extra_bufts");
    ASSERT_NE(get_extra, nullptr);
    vorn_backend_buffer_type_t * extra = get_extra(vorn_backend_reg_dev_get(reg, 0));
    size_t n = 0;
    // The array has no separate length and ends with a null entry. Its length must agree with the
    // list of registered extra types.
    while (extra[n] != nullptr) {
        n++;
    }
    EXPECT_EQ(n, vorn_backend_cpu_get_extra_buffer_types().size());
}

TEST(CpuRegistry, FeaturesListWhatTheBuildHas) {
    vorn_backend_reg_t reg = vorn_backend_cpu_reg();
    auto get_features = (vorn_backend_get_features_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_get_features");
    const vorn_backend_feature * list = get_features(reg);
    // The same pointer on a second call means that the list is kept and not built anew, so the
    // caller has nothing to free.
    EXPECT_EQ(list, get_features(reg));

    std::vector<std::pair<std::string, std::string>> got;
    for (const vorn_backend_feature * f = list; f->name != nullptr; f++) {
        got.emplace_back(f->name, f->value);
    }
    std::vector<std::pair<std::string, std::string>> want;
    struct { const char * name; int (*query)(void); } flags[] = {
        {"SSE3", vorn_cpu_has_sse3}, {"SSSE3", vorn_cpu_has_ssse3}, {"AVX", vorn_cpu_has_avx},
        {"AVX_VNNI", vorn_cpu_has_avx_vnni}, {"AVX2", vorn_cpu_has_avx2}, {"F16C", vorn_cpu_has_f16c},
        {"FMA", vorn_cpu_has_fma}, {"BMI2", vorn_cpu_has_bmi2}, {"AVX512", vorn_cpu_has_avx512},
        {"AVX512_VBMI", vorn_cpu_has_avx512_vbmi}, {"AVX512_VNNI", vorn_cpu_has_avx512_vnni},
        {"AVX512_BF16", vorn_cpu_has_avx512_bf16}, {"AMX_INT8", vorn_cpu_has_amx_int8},
        {"NEON", vorn_cpu_has_neon}, {"ARM_FMA", vorn_cpu_has_arm_fma}, {"FP16_VA", vorn_cpu_has_fp16_va},
        {"MATMUL_INT8", vorn_cpu_has_matmul_int8}, {"SVE", vorn_cpu_has_sve}, {"DOTPROD", vorn_cpu_has_dotprod},
        {"SVE_CNT", vorn_cpu_get_sve_cnt}, {"SME", vorn_cpu_has_sme}, {"SME2", vorn_cpu_has_sme2},
        {"RISCV_V", vorn_cpu_has_riscv_v}, {"RVV_VLEN", vorn_cpu_get_rvv_vlen}, {"VSX", vorn_cpu_has_vsx},
        {"VXE", vorn_cpu_has_vxe}, {"WASM_SIMD", vorn_cpu_has_wasm_simd}, {"KERNTILES", vorn_cpu_has_kerntiles},
    };
    // The expected list follows the order of the table, and the comparison at the end is sensitive
    // to order.
    for (const auto & f : flags) {
        const int v = f.query();
        const bool is_count = strcmp(f.name, "SVE_CNT") == 0 || strcmp(f.name, "RVV_VLEN") == 0;
        // Two entries carry a number and are listed only when it is positive, with the number as
        // text: 32 gives "32", while 0 or a negative value leaves the entry out. The rest are yes
        // or no, listed as "1" when not zero.
        if (v > 0 || (!is_count && v != 0)) {
            want.emplace_back(f.name, is_count ? std::to_string(v) : "1");
        }
    }
    want.emplace_back("REPACK", "1");  // not built against Accelerate: no "ACCELERATE"
    EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------- operator support

namespace {

struct op_case {
    const char * what;
    vorn_op op;
    vorn_type dst, src0, src1;
    bool supported;
};

// Fills in operator and sources by hand, not through the operator's own builder, so any
// combination of types can be asked about. The shapes need not suit the operator, since the node
// is never computed.
vorn_tensor * make_op(vorn_context * ctx, vorn_op op, vorn_type dst, vorn_type t0, vorn_type t1) {
    // 256 columns: a whole block of every block type
    vorn_tensor * a = vorn_new_tensor_2d(ctx, t0, 256, 4);
    vorn_tensor * b = vorn_new_tensor_2d(ctx, t1, 256, 4);
    vorn_tensor * node = vorn_new_tensor_2d(ctx, dst, 256, 4);
    node->op = op;
    node->src[0] = a;
    node->src[1] = b;
    return node;
}

} // namespace

TEST(CpuSupportsOp, AnswersPerOperatorAndType) {
    auto ctx = make_context(1 << 20, true);
    backend_ptr backend(vorn_backend_cpu_init());
    const op_case cases[] = {
        {"F16 weights, F16 activations", VORN_OP_MUL_MAT, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F16, true},
        {"F16 weights, F32 activations", VORN_OP_MUL_MAT, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F32, true},
        {"F32 weights, F16 activations", VORN_OP_MUL_MAT, VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F16, false},
        {"Q4_0 weights, F16 activations", VORN_OP_MUL_MAT, VORN_TYPE_F32, VORN_TYPE_Q4_0, VORN_TYPE_F16, false},
        {"no dot product for Q8_K", VORN_OP_MUL_MAT, VORN_TYPE_F32, VORN_TYPE_Q8_K, VORN_TYPE_F32, false},
        {"no dot product for I32", VORN_OP_MUL_MAT, VORN_TYPE_F32, VORN_TYPE_I32, VORN_TYPE_F32, false},
        {"experts: F16 with F16", VORN_OP_MUL_MAT_ID, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F16, true},
        {"experts: Q4_0 with F16", VORN_OP_MUL_MAT_ID, VORN_TYPE_F32, VORN_TYPE_Q4_0, VORN_TYPE_F16, false},
        {"experts: BF16 with F32", VORN_OP_MUL_MAT_ID, VORN_TYPE_F32, VORN_TYPE_BF16, VORN_TYPE_F32, true},
        {"copy into IQ2_XS", VORN_OP_CPY, VORN_TYPE_IQ2_XS, VORN_TYPE_F32, VORN_TYPE_IQ2_XS, false},
        {"copy into Q4_0", VORN_OP_CPY, VORN_TYPE_Q4_0, VORN_TYPE_F32, VORN_TYPE_Q4_0, true},
        {"rows into IQ1_M", VORN_OP_SET_ROWS, VORN_TYPE_IQ1_M, VORN_TYPE_F32, VORN_TYPE_I64, false},
        {"outer product F32", VORN_OP_OUT_PROD, VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F32, true},
        {"outer product F16 of equal planes", VORN_OP_OUT_PROD, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F32, true},
        {"outer product into F16", VORN_OP_OUT_PROD, VORN_TYPE_F16, VORN_TYPE_F32, VORN_TYPE_F32, false},
        {"outer product of BF16", VORN_OP_OUT_PROD, VORN_TYPE_F32, VORN_TYPE_BF16, VORN_TYPE_F32, false},
        {"image columns back from F16", VORN_OP_IM2COL_BACK, VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F16, true},
        {"image columns back of F16", VORN_OP_IM2COL_BACK, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F32, false},
        {"rows back of BF16", VORN_OP_GET_ROWS_BACK, VORN_TYPE_F32, VORN_TYPE_BF16, VORN_TYPE_I32, false},
        {"rows back of F16", VORN_OP_GET_ROWS_BACK, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_I32, true},
        {"softmax back of F16", VORN_OP_SOFT_MAX_BACK, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F32, false},
        {"anything else", VORN_OP_CONCAT, VORN_TYPE_I8, VORN_TYPE_I8, VORN_TYPE_I8, true},
        {"views of anything", VORN_OP_VIEW, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ2_XS, true},
    };
    for (const op_case & c : cases) {
        vorn_tensor * node = make_op(ctx.get(), c.op, c.dst, c.src0, c.src1);
        EXPECT_EQ(vorn_backend_supports_op(backend.get(), node), c.supported) << c.what;
    }

    vorn_tensor * smb = make_op(ctx.get(), VORN_OP_SOFT_MAX_BACK, VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F32);
    EXPECT_TRUE(vorn_backend_supports_op(backend.get(), smb));
    // Reads the parameters, changes one field and writes them back, so a nonzero max_bias is the
    // only difference between the node accepted above and the one refused below.
    vorn_softmax_params sp = vorn_op_params_get<vorn_softmax_params>(smb);
    sp.max_bias = 0.5f;
    vorn_op_params_set(smb, sp);
    EXPECT_FALSE(vorn_backend_supports_op(backend.get(), smb));

    vorn_tensor * conv = make_op(ctx.get(), VORN_OP_CONV_2D, VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F32);
    EXPECT_TRUE(vorn_backend_supports_op(backend.get(), conv));
    // Only the strides change, while shape and types stay as they were. For 256 x 4 values of F32
    // the strides 4 and 1024 trade places, so values that follow one another in a row are no
    // longer adjacent in memory.
    std::swap(conv->src[0]->nb[0], conv->src[0]->nb[1]);  // a transposed kernel
    EXPECT_FALSE(vorn_backend_supports_op(backend.get(), conv));

    vorn_tensor * op = make_op(ctx.get(), VORN_OP_OUT_PROD, VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_F32);
    // The same types with equal plane counts are accepted in the table above, so the refusal comes
    // from the count alone: 1 plane in the first source against 2 in the second.
    op->src[1]->ne[2] = 2;  // planes of another count: only F32 weights broadcast
    EXPECT_FALSE(vorn_backend_supports_op(backend.get(), op));
}

namespace {

// An extra buffer type that claims exactly the nodes it is asked about.
struct claiming_buffer_type : vorn::cpu::extra_buffer_type {
    bool answer = false;
    // Counts the questions, so the test can tell an answer given by this object from one the
    // backend reached without it.
    int asked = 0;
    bool supports_op(vorn_backend_device *, const vorn_tensor *) override { asked++; return answer; }
    vorn::cpu::tensor_traits * get_tensor_traits(const vorn_tensor *) override { return nullptr; }
};

} // namespace

TEST(CpuSupportsOp, NodesReadingExtraBufferTypesAreThatTypesToDecide) {
    auto ctx = make_context(1 << 20, true);
    backend_ptr backend(vorn_backend_cpu_init());
    claiming_buffer_type claim;
    vorn_backend_buffer_type extra = {};
    extra.iface.get_name = [](vorn_backend_buffer_type_t) { return "EXTRA"; };
    extra.context = &claim;  // an extra type's context is its decision object
    // A reference to the list the backend itself uses, so the added entry is seen at once. It
    // points to locals and must be taken out before they go. The checks below are the EXPECT kind,
    // which do not leave the test early and skip that step.
    auto & list = vorn_backend_cpu_get_extra_buffer_types();
    list.push_back(&extra);

    // A buffer without memory or functions of its own. It serves only to tie a tensor to the extra
    // type.
    buffer_ptr buf(vorn_backend_buffer_init(&extra, {}, nullptr, 0));
    vorn_tensor * node = make_op(ctx.get(), VORN_OP_CONCAT, VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_F32);
    vorn_tensor * w = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 64, 4);
    w->buffer = buf.get();
    // The third source, one of the first four that are looked at for a buffer of an extra type.
    node->src[2] = w;
    EXPECT_FALSE(vorn_backend_supports_op(backend.get(), node));  // an operator the CPU itself always takes
    claim.answer = true;
    EXPECT_TRUE(vorn_backend_supports_op(backend.get(), node));
    EXPECT_EQ(claim.asked, 2);

    node->op = VORN_OP_RESHAPE;  // layout operators are the CPU's regardless
    EXPECT_TRUE(vorn_backend_supports_op(backend.get(), node));
    // Still 2, so the extra type was not even asked about the layout operator.
    EXPECT_EQ(claim.asked, 2);

    // w has to be taken out, or its buffer would still bring the extra type into the decision and
    // hide what the fifth source does.
    node->src[2] = nullptr;
    node->src[3] = nullptr;
    vorn_tensor * far = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 64, 4);
    far->buffer = buf.get();
    node->op = VORN_OP_CONCAT;
    node->src[4] = far;  // beyond the first four sources: not consulted
    // With the extra type now refusing, the true below can only come from the CPU's own rule, so
    // the fifth source was passed over.
    claim.answer = false;
    EXPECT_TRUE(vorn_backend_supports_op(backend.get(), node));

    // Accepted because the type is in the list at this moment, so this check has to come before
    // the entry is removed.
    EXPECT_TRUE(vorn_backend_dev_supports_buft(vorn_backend_get_device(backend.get()), &extra));
    // The tensors belong to the context, which outlives buf, so they let go of the buffer before
    // it is freed.
    w->buffer = nullptr;
    far->buffer = nullptr;
    list.pop_back();
}
