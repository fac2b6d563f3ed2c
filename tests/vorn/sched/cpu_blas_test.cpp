// The scheduler over the real CPU and BLAS backends.

#include "blas-products.h"
#include "sched-env.h"
#include "vorn-cpu.h"
#ifdef VORN_USE_BLAS
#include "vorn-blas.h"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The layers of a small encoder block: two products around an activation,
// and a residual addition. Weights go where `where` says.
struct block {
    // With the defaults d = 64 and ff = 96, w1 is 64 x 96 and w2 is 96 x 64. For 40 columns h and
    // g are then 96 x 40 and o is 64 x 40, the shape of x, which the residual addition needs.
    vorn_tensor * w1;
    vorn_tensor * w2;
    vorn_tensor * x;
    vorn_tensor * out;
    vorn_cgraph * graph;

    block(sched_env & env, vorn_backend_buffer_type_t where, vorn_type wtype, int64_t cols, int64_t d = 64, int64_t ff = 96) {
        // Set before the weights are made: tests compare the outputs of blocks built in two
        // environments, so both must start from equal weights.
        env.seed = 11;
        w1 = env.weight(where, "w1", d, ff, 1, wtype);
        w2 = env.weight(where, "w2", ff, d, 1, wtype);
        x = env.input("x", d, cols);
        vorn_tensor * h = named(vorn_mul_mat(env.ctx(), w1, x), "h");
        vorn_tensor * g = named(vorn_gelu(env.ctx(), h), "g");
        vorn_tensor * o = named(vorn_mul_mat(env.ctx(), w2, g), "o");
        out = named(vorn_add(env.ctx(), o, x), "out");
        graph = env.graph({out});
    }

    std::vector<float> run(sched_env & env) {
        // Tests that look at the splits have allocated already, and allocating twice without a
        // reset stops the program; cpu_only comes here unallocated.
        if (!env.sched->is_alloc) {
            EXPECT_TRUE(vorn_backend_sched_alloc_graph(env.sched, graph));
        }
        // The input is written only after allocation, which gives x its memory. The fixed seed
        // gives every run the same input.
        test_fill(x, 99);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, graph), VORN_STATUS_SUCCESS);
        return test_read_f32(out);
    }
};

// The reference result: the same block with its weights in CPU memory and a single backend, so
// nothing is divided or copied.
std::vector<float> cpu_only(vorn_type wtype, int64_t cols) {
    sched_env ref;
    ref.add(vorn_backend_cpu_init());
    ref.make();
    block b(ref, vorn_backend_cpu_buffer_type(), wtype, cols);
    return b.run(ref);
}

} // namespace

// Weights in memory of another device whose backend runs the CPU's own
// kernels: the split run gives the single-backend result bit for bit.
TEST(SchedCpu, SplitRunEqualsTheSingleBackendRun) {
    for (vorn_type wtype : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        SCOPED_TRACE(vorn_type_name(wtype));
        sched_env env;
        vorn_backend_t kernels = vorn_backend_cpu_init();
        // GELU is not among the device's operations, so g falls to the CPU and cuts the graph in
        // three.
        test_device_options o = test_gpu({VORN_OP_MUL_MAT, VORN_OP_ADD}, "DEV");
        o.compute_with = kernels;
        env.add(o);
        env.add(vorn_backend_cpu_init());
        env.make();
        block b(env, env.devices[0]->buft(), wtype, 40);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, b.graph));
        // Each entry gives a backend, its nodes and the tensors copied in for them. The last split
        // also reads x, but lists only g because the first split already brought x to DEV.
        EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{
                                            {"DEV", {"h"}, {"x"}},
                                            {"CPU", {"g"}, {"h"}},
                                            {"DEV", {"o", "out"}, {"g"}},
                                        }));
        std::vector<float> got = b.run(env);
        std::vector<float> want = cpu_only(wtype, 40);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        // Never added to env, so released here, after the last run that computes with it.
        vorn_backend_free(kernels);
    }
}

TEST(SchedCpu, AnAbortedComputationReturnsAborted) {
    sched_env env;
    vorn_backend_t cpu = vorn_backend_cpu_init();
    env.add(cpu);
    env.make();
    block b(env, vorn_backend_cpu_buffer_type(), VORN_TYPE_F32, 8);
    auto set_abort = (vorn_backend_set_abort_callback_t) vorn_backend_reg_get_proc_address(
        vorn_backend_cpu_reg(), "vorn_backend_set_abort_callback");
    ASSERT_NE(set_abort, nullptr);
    // Always true, so the computation is told to stop whenever the backend asks.
    set_abort(cpu, [](void *) { return true; }, nullptr);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, b.graph));
    test_fill(b.x, 1);
    // Computed directly because run() expects success.
    EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, b.graph), VORN_STATUS_ABORTED);
}

#ifdef VORN_USE_BLAS

// Products on host weights go to BLAS, F16 weights widened first; everything
// else stays on the CPU, and no copies are needed between the two.
TEST(SchedBlas, HostProductsRunOnBlas) {
    blas_products_scope on;
    for (vorn_type wtype : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        SCOPED_TRACE(vorn_type_name(wtype));
        sched_env env;
        env.add(vorn_backend_blas_init());
        env.add(vorn_backend_cpu_init());
        env.make(512, false, true);
        for (vorn_backend_t be : env.backends) {
            auto set_n_threads = (vorn_backend_set_n_threads_t) vorn_backend_reg_get_proc_address(
                vorn_backend_dev_backend_reg(vorn_backend_get_device(be)), "vorn_backend_set_n_threads");
            ASSERT_NE(set_n_threads, nullptr);
            set_n_threads(be, 3);
        }
        block b(env, vorn_backend_cpu_buffer_type(), wtype, 40);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, b.graph));
        // Four splits, as BLAS takes neither GELU nor ADD here. The empty input lists show that
        // both backends work on the same host memory.
        EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{
                                            {"BLAS", {"h"}, {}},
                                            {"CPU", {"g"}, {}},
                                            {"BLAS", {"o"}, {}},
                                            {"CPU", {"out"}, {}},
                                        }));
        std::vector<float> got = b.run(env);
        std::vector<float> want = cpu_only(wtype, 40);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            // BLAS may sum in another order, so bits can differ. The tolerance is absolute near
            // zero and relative for large values: 1e-4 at 0, 1e-3 at 9.
            ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << i;
        }
    }
}

// Products too small for BLAS (a single column, as in decoding) stay on the CPU.
TEST(SchedBlas, SmallProductsStayOnTheCpu) {
    sched_env env;
    env.add(vorn_backend_blas_init());
    env.add(vorn_backend_cpu_init());
    env.make();
    block b(env, vorn_backend_cpu_buffer_type(), VORN_TYPE_F32, 1);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, b.graph));
    EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"CPU", {"h", "g", "o", "out"}, {}}}));
    std::vector<float> got = b.run(env);
    std::vector<float> want = cpu_only(VORN_TYPE_F32, 1);
    // Exact equality holds here because the same CPU kernels produce both results.
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);

    // the shared host buffer belongs to BLAS, the earlier of the two
    EXPECT_GT(vorn_backend_sched_get_buffer_size(env.sched, env.backends[0]), 0u);
    // Zero although the CPU runs every node, since the shared buffer is counted once.
    EXPECT_EQ(vorn_backend_sched_get_buffer_size(env.sched, env.backends[1]), 0u);
}

#endif // VORN_USE_BLAS
