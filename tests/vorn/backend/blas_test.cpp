/*
 * Checks the backend that hands matrix and outer products to OpenBLAS, and is compiled only when
 * VORN_USE_BLAS is defined. The tests cover what the device reports and accepts, then run small
 * graphs and compare the results with sums in double precision, or bit for bit with an earlier
 * run. Weights that are not F32 are widened first, either into a backend's own scratch or into a
 * store that several backends share, and the tests follow the size, lifetime and failure of both.
 * Tests that compare bits hold OpenBLAS at one thread while they run and then restore its count,
 * since that setting belongs to the whole library.
 */
#ifdef VORN_USE_BLAS

#include "backend-impl.h"
#include "blas-products.h"
#include "fake-backend.h"
#include "hand-graph.h"
#include "test-context.h"
#include "vorn-blas.h"
#include "vorn-blas/openblas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

// Writes elements by running index and ignores strides, so the tensor must be contiguous; a
// transposed one has to be filled through its source. The generator is passed by reference so that
// successive tensors get different values.
void fill(vorn_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t n = vorn_nelements(t);
    for (int64_t i = 0; i < n; i++) {
        const float v = dist(rng);
        if (t->type == VORN_TYPE_F32) {
            ((float *) t->data)[i] = v;
        } else {
            ASSERT_EQ(t->type, VORN_TYPE_F16);
            ((vorn_fp16_t *) t->data)[i] = vorn_fp32_to_fp16(v);
        }
    }
}

// Element (i0, i1, i2, i3) of a tensor of F32 or F16 values, widened exactly.
double at(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    // Strides are in bytes, hence the char pointer. Going through nb is what lets the same helper
    // read transposed tensors.
    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    return t->type == VORN_TYPE_F32 ? *(const float *) p : vorn_fp16_to_fp32(*(const vorn_fp16_t *) p);
}

// The same product in double precision: dst[i1][i0] = sum_k a[i0][k] * b[i1][k],
// with a's planes repeated over b's.
void expect_mul_mat(const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * dst) {
    // With 2 weight planes and 6 activation planes r2 is 3, so result planes 0 to 2 read weight
    // plane 0 and planes 3 to 5 read plane 1.
    const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    double ref = 0, mag = 0;
                    for (int64_t k = 0; k < a->ne[0]; k++) {
                        const double p = at(a, k, i0, i2 / r2, i3 / r3) * at(b, k, i1, i2, i3);
                        ref += p;
                        // Terms of opposite sign can cancel and leave ref near zero while the
                        // rounding error still follows the size of the terms. The tolerance
                        // therefore scales with the sum of absolute values, and 1e-6 covers sums
                        // that are almost zero.
                        mag += std::fabs(p);
                    }
                    ASSERT_NEAR(at(dst, i0, i1, i2, i3), ref, 1e-5 * mag + 1e-6)
                        << "at " << i0 << "," << i1 << "," << i2 << "," << i3;
                }
}

// The graph is allocated in ctx, so it must not be used after that context is gone.
vorn_cgraph * graph_of(vorn_context * ctx, vorn_tensor * t) {
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, t);
    return g;
}

vorn_backend_dev_t blas_device() {
    return vorn_backend_reg_dev_get(vorn_backend_blas_reg(), 0);
}

} // namespace

TEST(Blas, RegistryDeviceAndBackend) {
    vorn_backend_reg_t reg = vorn_backend_blas_reg();
    // Repeated calls must return the same registry object, since it is compared by pointer further
    // down.
    EXPECT_EQ(reg, vorn_backend_blas_reg());
    EXPECT_EQ(reg->api_version, 2);
    EXPECT_STREQ(vorn_backend_reg_name(reg), "BLAS");
    EXPECT_EQ(vorn_backend_reg_dev_count(reg), 1u);
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, "vorn_backend_set_n_threads"), (void *) vorn_backend_blas_set_n_threads);
    // A name the registry does not know yields null instead of an assertion, unlike a device index
    // out of range.
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, "vorn_backend_get_features"), nullptr);
    EXPECT_DEATH(vorn_backend_reg_dev_get(reg, 1), "index == 0");

    vorn_backend_dev_t dev = blas_device();
    EXPECT_EQ(dev, blas_device());
    EXPECT_EQ(vorn_backend_dev_backend_reg(dev), reg);
    EXPECT_STREQ(vorn_backend_dev_name(dev), "BLAS");
    EXPECT_STREQ(vorn_backend_dev_description(dev), "OpenBLAS");
    EXPECT_EQ(vorn_backend_dev_type(dev), VORN_BACKEND_DEVICE_TYPE_ACCEL);
    vorn_backend_dev_props props;
    vorn_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "BLAS");
    EXPECT_STREQ(props.description, "OpenBLAS");
    EXPECT_EQ(props.memory_free, 0u);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_EQ(props.type, VORN_BACKEND_DEVICE_TYPE_ACCEL);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    // The device computes directly on CPU buffers, so it refuses a buffer type that stands for
    // other memory.
    EXPECT_EQ(vorn_backend_dev_buffer_type(dev), vorn_backend_cpu_buffer_type());
    EXPECT_EQ(vorn_backend_dev_host_buffer_type(dev), nullptr);
    EXPECT_EQ(vorn_backend_event_new(dev), nullptr);
    EXPECT_TRUE(vorn_backend_dev_supports_buft(dev, vorn_backend_cpu_buffer_type()));
    fake_buffer_type device_memory("FAKE");
    EXPECT_FALSE(vorn_backend_dev_supports_buft(dev, device_memory.get()));

    alignas(32) static char mem[256];
    vorn_backend_buffer_t wrapped = vorn_backend_dev_buffer_from_host_ptr(dev, mem, sizeof(mem), 16);
    EXPECT_STREQ(vorn_backend_buffer_name(wrapped), "CPU_Mapped");
    // The wrapper uses the caller's bytes in place: its base is mem itself, not a copy.
    EXPECT_EQ(vorn_backend_buffer_get_base(wrapped), (void *) mem);
    vorn_backend_buffer_free(wrapped);

    backend_ptr blas(vorn_backend_blas_init());
    ASSERT_NE(blas, nullptr);
    backend_ptr other(vorn_backend_dev_init(dev, "ignored"));
    EXPECT_TRUE(vorn_backend_is_blas(blas.get()));
    EXPECT_TRUE(vorn_backend_is_blas(other.get()));
    // Null is a valid argument here and simply is not a BLAS backend.
    EXPECT_FALSE(vorn_backend_is_blas(nullptr));
    EXPECT_STREQ(vorn_backend_name(blas.get()), "BLAS");
    EXPECT_EQ(vorn_backend_get_device(blas.get()), dev);

    fake_backend not_blas;
    // The backend's identity is checked before its state is touched, so a foreign backend stops
    // the process. The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(vorn_backend_blas_set_n_threads(not_blas.get(), 2), "vorn_backend_is_blas\\(backend_blas\\)");
}

TEST(Blas, SupportedOperations) {
    auto ctx = make_context(16 * 1024 * 1024, true);
    vorn_context * c = ctx.get();
    vorn_backend_dev_t dev = blas_device();
    // The weight has n rows of k values and the activations m rows of k, so the result is n by m
    // and k is the inner size that disappears.
    auto mm = [&](vorn_type ta, int64_t k, int64_t n, int64_t m, vorn_type tb = VORN_TYPE_F32) {
        return vorn_mul_mat(c, vorn_new_tensor_2d(c, ta, k, n), vorn_new_tensor_2d(c, tb, k, m));
    };
    // Under AUTO all matrix products are declined, so the acceptances below depend on this scope.
    blas_products_scope on;

    // 32 is the smallest accepted value for both result sizes and for the inner size; the next
    // three lines lower one of them at a time to 31.
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_F32, 32, 32, 32)));
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_F32, 32, 31, 32)));   // ne0 = 31
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_F32, 32, 32, 31)));   // ne1 = 31
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_F32, 31, 32, 32)));   // inner 31
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_F16, 64, 32, 32)));
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_F16, 64, 32, 32, VORN_TYPE_F16)));
    // Whether a quantized weight is accepted depends on a conversion to floats being registered,
    // so the expectation is read from the type traits instead of being fixed.
    const bool q4_has_to_float = vorn_get_type_traits(VORN_TYPE_Q4_0)->to_float != nullptr;
    EXPECT_EQ(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_Q4_0, 64, 32, 32)), q4_has_to_float);
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, mm(VORN_TYPE_I32, 64, 32, 32)));  // no conversion to floats

    // 64 in every dimension is well above the minimum, so only the hint can cause the refusal.
    vorn_tensor * hinted = mm(VORN_TYPE_F32, 64, 64, 64);
    vorn_mul_mat_set_hint(hinted, VORN_MUL_MAT_HINT_FWHT);
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, hinted));

    // half of each row of a wider weight is not contiguous
    vorn_tensor * wide = vorn_new_tensor_2d(c, VORN_TYPE_F32, 128, 64);
    // The view keeps the parent's row stride of 128 * 4 = 512 bytes, while its own rows fill only
    // 256.
    vorn_tensor * half = vorn_view_2d(c, wide, 64, 64, wide->nb[1], 0);
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, vorn_mul_mat(c, half, vorn_new_tensor_2d(c, VORN_TYPE_F32, 64, 64))));

    // For an outer product the shared size is ne[1], here 8, and the result is 40 by 36. The
    // minimum of 32 for the inner size of matrix products does not apply.
    vorn_tensor * a = vorn_new_tensor_2d(c, VORN_TYPE_F32, 40, 8);
    vorn_tensor * b = vorn_new_tensor_2d(c, VORN_TYPE_F32, 36, 8);
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, vorn_out_prod(c, a, b)));
    // The transposed view has the shape of b, 36 by 8, but its elements lie in the other order;
    // this layout is accepted as well.
    vorn_tensor * bt = vorn_transpose(c, vorn_new_tensor_2d(c, VORN_TYPE_F32, 8, 36));
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, vorn_out_prod(c, a, bt)));
    vorn_tensor * a3 = vorn_new_tensor_3d(c, VORN_TYPE_F32, 40, 8, 2);
    vorn_tensor * b3 = vorn_new_tensor_3d(c, VORN_TYPE_F32, 36, 8, 2);
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, vorn_out_prod(c, a3, b3)));
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, vorn_out_prod(c, a, b3)));  // a matrix broadcast over planes
    vorn_tensor * ah = vorn_new_tensor_2d(c, VORN_TYPE_F16, 40, 8);
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, vorn_out_prod(c, ah, b)));

    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, vorn_add(c, a, a)));
    // Transposing, reshaping and plain tensors need no arithmetic. Accepting them lets such nodes
    // stay in a graph given to this backend.
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, vorn_transpose(c, a)));
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, vorn_reshape_1d(c, a, 320)));
    EXPECT_TRUE(vorn_backend_dev_supports_op(dev, a));  // NONE
}

// Matrix products go to BLAS only when the caller asks for every one: under
// AUTO the CPU backend's kernels take them whatever OpenBLAS kernel is loaded,
// so that every machine gives the same bits. Outer products, which the CPU
// backend does not compute faster, go to BLAS in every mode.
TEST(Blas, ProductsAreOfferedOnlyWhenAskedFor) {
    auto ctx = make_context(16 * 1024 * 1024, true);
    vorn_context * c = ctx.get();
    // All sizes are above the minimum of 32, so the mode alone decides the answer for each weight
    // type.
    auto product = [c](vorn_type weight) {
        return vorn_mul_mat(c, vorn_new_tensor_2d(c, weight, 256, 64), vorn_new_tensor_2d(c, VORN_TYPE_F32, 256, 64));
    };
    // The result is 32 by 16 with a shared size of 48. It is built once, because its answer must
    // not change with the mode.
    vorn_tensor * op = vorn_out_prod(c, vorn_new_tensor_2d(c, VORN_TYPE_F32, 32, 48), vorn_new_tensor_2d(c, VORN_TYPE_F32, 16, 48));
    const vorn_blas_products modes[] = {VORN_BLAS_PRODUCTS_AUTO, VORN_BLAS_PRODUCTS_ALWAYS, VORN_BLAS_PRODUCTS_NEVER};
    for (vorn_blas_products mode : modes) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        blas_products_scope scope(mode);
        const bool offered = mode == VORN_BLAS_PRODUCTS_ALWAYS;
        EXPECT_EQ(vorn_blas_offers_products(), offered);
        for (vorn_type weight : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_Q8_0, VORN_TYPE_Q4_K}) {
            EXPECT_EQ(vorn_backend_dev_supports_op(blas_device(), product(weight)), offered) << vorn_type_name(weight);
        }
        EXPECT_TRUE(vorn_backend_dev_supports_op(blas_device(), op));
    }
}

// Named for the threading suite: conversions and products run in slices on
// threads of the backend's own, and give what one thread gives, bit for bit,
// whatever OpenBLAS kernel the machine has (some give other bits for a row
// cut into two calls).
// OpenBLAS's own pool is not instrumented for the race detector; the backend
// keeps OpenBLAS on the calling thread anyway.
TEST(Blas, ThreadedConversionAndProductsAgreeWithADoubleReference) {
    const vorn_openblas_api * openblas = vorn_openblas();
    ASSERT_NE(openblas, nullptr);
    // The count is restored at the end of the test so that later tests find the library as it was.
    const int blas_threads = openblas->get_num_threads();
    openblas->set_num_threads(1);
    struct shape {
        vorn_type wtype;
        int64_t k, n, m, wplanes, planes;
        int n_threads;
    };
    // In every row planes is a multiple of wplanes, as the weight planes are repeated a whole
    // number of times.
    const shape cases[] = {
        {VORN_TYPE_F32,   64,  48,  40, 1, 1, 4},
        {VORN_TYPE_F32,   96,  64,  33, 2, 6, 4},  // weight planes repeated 3 times
        {VORN_TYPE_F16, 1024,   8,  32, 1, 1, 4},  // conversion: one task, rows 4..7
        {VORN_TYPE_F16, 8192,  12,  32, 1, 1, 4},  // 4096 / 8192 raised to one row per worker
        {VORN_TYPE_F16,  256, 200,  64, 3, 3, 7},  // tasks on every plane
        {VORN_TYPE_F16,   64,  64,  64, 2, 4, 1},  // the calling thread alone
        {VORN_TYPE_F32,   64, 300,  40, 1, 1, 4},  // one plane cut into runs of weight rows, a short last run
        {VORN_TYPE_F16,   48, 130,  33, 1, 2, 3},  // fewer planes than threads, too few rows to cut
        {VORN_TYPE_F32,   40, 1100, 21, 1, 3, 5},  // each of three planes cut into runs, a short last run
    };
    std::mt19937 rng(7);
    // One backend serves all cases, so scratch sizes and thread counts must also adapt when they
    // change from one case to the next, for example from 7 threads to 1.
    backend_ptr blas(vorn_backend_blas_init());
    for (const shape & s : cases) {
        SCOPED_TRACE(testing::Message() << vorn_type_name(s.wtype) << " k=" << s.k << " n=" << s.n << " m=" << s.m);
        auto ctx = make_context(64 * 1024 * 1024);
        vorn_tensor * w = vorn_new_tensor_3d(ctx.get(), s.wtype, s.k, s.n, s.wplanes);
        vorn_tensor * x = vorn_new_tensor_3d(ctx.get(), VORN_TYPE_F32, s.k, s.m, s.planes);
        fill(w, rng);
        fill(x, rng);
        vorn_tensor * y = vorn_mul_mat(ctx.get(), w, x);
        vorn_backend_blas_set_n_threads(blas.get(), s.n_threads);
        ASSERT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(ctx.get(), y)), VORN_STATUS_SUCCESS);
        expect_mul_mat(w, x, y);
        // The second run writes into the same y, so the first result has to be copied out before
        // it.
        const std::vector<float> sliced((const float *) y->data, (const float *) y->data + vorn_nelements(y));
        vorn_backend_blas_set_n_threads(blas.get(), 1);
        ASSERT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(ctx.get(), y)), VORN_STATUS_SUCCESS);
        // No tolerance is allowed here: cutting the work into slices must not change a single bit,
        // whereas the comparison with the double reference above leaves room for rounding.
        EXPECT_EQ(memcmp(sliced.data(), y->data, vorn_nbytes(y)), 0);
    }
    openblas->set_num_threads(blas_threads);
}

// Backends that share a store widen a named weight once between them, hold
// no scratch of its size, and compute what a backend on its own computes, bit
// for bit; weights not named still go through each backend's own scratch.
TEST(Blas, SharedCopiesAreMadeOnceAndGiveTheSameBits) {
    const vorn_openblas_api * openblas = vorn_openblas();
    ASSERT_NE(openblas, nullptr);
    const int blas_threads = openblas->get_num_threads();
    openblas->set_num_threads(1);
    std::mt19937 rng(5);
    auto ctx = make_context(16 * 1024 * 1024);
    // 256 * 512 values of 4 bytes give 524288 bytes once widened; the second weight gives 65536.
    // The different sizes let the scratch checks below tell which weight went through scratch.
    vorn_tensor * shared_w = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F16, 256, 512);  // 512 KB as floats
    vorn_tensor * own_w    = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F16, 256, 64);   // 64 KB as floats
    vorn_tensor * x        = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 256, 40);
    fill(shared_w, rng);
    fill(own_w, rng);
    fill(x, rng);
    vorn_tensor * y = vorn_mul_mat(ctx.get(), shared_w, x);
    vorn_tensor * z = vorn_mul_mat(ctx.get(), own_w, x);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, y);
    vorn_build_forward_expand(g, z);
    const size_t shared_bytes = 256 * 512 * sizeof(float), own_bytes = 256 * 64 * sizeof(float);

    // This backend has no store, so it widens both weights itself and supplies the bits that the
    // sharing backends must match.
    backend_ptr alone(vorn_backend_blas_init());
    ASSERT_EQ(vorn_backend_graph_compute(alone.get(), g), VORN_STATUS_SUCCESS);
    expect_mul_mat(shared_w, x, y);
    expect_mul_mat(own_w, x, z);
    // Scratch is reused from one product to the next: it ends at the size of the larger weight,
    // not at the sum of both.
    EXPECT_EQ(vorn_backend_blas_scratch_size(alone.get()), shared_bytes);
    // Copies are taken now because the results below are compared with them, not with the tensors
    // in ctx.
    const std::vector<float> y_alone((float *) y->data, (float *) y->data + vorn_nelements(y));
    const std::vector<float> z_alone((float *) z->data, (float *) z->data + vorn_nelements(z));

    vorn_blas_shared_t store = vorn_blas_shared_new();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(vorn_blas_shared_add(store, shared_w));
    ASSERT_TRUE(vorn_blas_shared_add(store, shared_w));  // naming twice keeps one entry
    EXPECT_EQ(vorn_blas_shared_size(store), 0u);         // nothing widened before a product needs it
    constexpr int n_backends = 4;
    std::vector<backend_ptr> backends;
    for (int i = 0; i < n_backends; i++) {
        backends.emplace_back(vorn_backend_blas_init());
        vorn_backend_blas_set_shared(backends.back().get(), store);
        // The backends get 1 to 4 threads, so equal bits also show that the result does not depend
        // on how the work is cut.
        vorn_backend_blas_set_n_threads(backends.back().get(), 1 + i);
    }
    // Each backend holds a reference of its own, so dropping the test's reference does not end the
    // store.
    vorn_blas_shared_free(store);  // the backends keep it alive

    // Each backend computes on its own graph copy of the same weights, at the
    // same time, so that the first uses race for the copy.
    std::vector<context_ptr> outs;
    // Graphs and results live in the contexts held by outs, one per backend, so the threads write
    // to separate memory and share only the weights and the activations, which they read.
    std::vector<vorn_cgraph *> graphs;
    std::vector<vorn_tensor *> ys, zs;
    for (int i = 0; i < n_backends; i++) {
        outs.push_back(make_context(1024 * 1024));
        ys.push_back(vorn_mul_mat(outs.back().get(), shared_w, x));
        zs.push_back(vorn_mul_mat(outs.back().get(), own_w, x));
        graphs.push_back(vorn_new_graph(outs.back().get()));
        vorn_build_forward_expand(graphs.back(), ys.back());
        vorn_build_forward_expand(graphs.back(), zs.back());
    }
    std::vector<std::thread> threads;
    // Starting from FAILED means that only a computation that really returned success can pass the
    // check below.
    std::vector<vorn_status> status(n_backends, VORN_STATUS_FAILED);
    for (int i = 0; i < n_backends; i++) {
        // i is captured by value because the loop changes it while the thread runs. The vectors
        // are captured by reference, and each thread writes only its own element of status.
        threads.emplace_back([&, i] { status[i] = vorn_backend_graph_compute(backends[i].get(), graphs[i]); });
    }
    // Results and status may be read only after all threads have been joined.
    for (auto & t : threads) t.join();

    for (int i = 0; i < n_backends; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(status[i], VORN_STATUS_SUCCESS);
        EXPECT_EQ(memcmp(ys[i]->data, y_alone.data(), y_alone.size() * sizeof(float)), 0);
        EXPECT_EQ(memcmp(zs[i]->data, z_alone.data(), z_alone.size() * sizeof(float)), 0);
        // the unnamed weight's scratch only, not the shared one's
        EXPECT_EQ(vorn_backend_blas_scratch_size(backends[i].get()), own_bytes);
    }
    // The same handover as above: the backend takes its own reference, so the new store can be
    // dropped right after it is set.
    vorn_blas_shared_t again = vorn_blas_shared_new();
    vorn_backend_blas_set_shared(backends[0].get(), again);  // swaps stores; the old one lives on in the others
    vorn_blas_shared_free(again);
    // Null detaches the backend from its store, after which it holds no reference to it.
    vorn_backend_blas_set_shared(backends[1].get(), nullptr);
    openblas->set_num_threads(blas_threads);
}

TEST(Blas, SharedStoreRefusesWhatItCannotHold) {
    auto ctx = make_context(1024 * 1024);
    vorn_tensor * f32 = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 64, 64);
    vorn_tensor * f16 = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F16, 64, 64);
    vorn_blas_shared_t store = vorn_blas_shared_new();
    log_capture logs;
    EXPECT_FALSE(vorn_blas_shared_add(nullptr, f16));
    EXPECT_FALSE(vorn_blas_shared_add(store, nullptr));
    // An F32 weight is usable as it is, so there would be no copy to share.
    EXPECT_FALSE(vorn_blas_shared_add(store, f32));
    EXPECT_TRUE(logs.contains("which is not widened to F32"));
    // Size and free both accept a null store, the first giving 0 and the second doing nothing.
    EXPECT_EQ(vorn_blas_shared_size(nullptr), 0u);
    vorn_blas_shared_free(store);
    vorn_blas_shared_free(nullptr);
    fake_backend not_blas;
    // The store argument is null, which is allowed, so it can only be the backend check that stops
    // the process.
    EXPECT_DEATH(vorn_backend_blas_set_shared(not_blas.get(), nullptr), "vorn_backend_is_blas\\(backend_blas\\)");
}

TEST(Blas, OuterProducts) {
    std::mt19937 rng(11);
    backend_ptr blas(vorn_backend_blas_init());
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed ? "transposed" : "contiguous");
        auto ctx = make_context(4 * 1024 * 1024);
        vorn_tensor * a = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 40, 24);  // n = 40, k = 24
        // The second dimension, 24, is the shared one: the result is 40 by 36, and the transposed
        // variant of b presents the same 36 by 24 shape over a 24 by 36 source.
        vorn_tensor * b = transposed ? vorn_transpose(ctx.get(), vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 24, 36))
                                     : vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 36, 24);
        fill(a, rng);
        // The view shares its source's memory, so filling the source by running index gives the
        // view its values too.
        fill(transposed ? b->src[0] : b, rng);
        vorn_tensor * y = vorn_out_prod(ctx.get(), a, b);
        ASSERT_TRUE(vorn_backend_dev_supports_op(blas_device(), y));
        ASSERT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(ctx.get(), y)), VORN_STATUS_SUCCESS);
        for (int64_t i1 = 0; i1 < 36; i1++)
            for (int64_t i0 = 0; i0 < 40; i0++) {
                double ref = 0;
                // The sum runs over the second index of both operands, unlike a matrix product,
                // which sums over the first.
                for (int64_t l = 0; l < 24; l++) ref += at(a, i0, l) * at(b, i1, l);
                // Values lie between -1 and 1, so none of the 24 terms exceeds 1 in size and the
                // bound can be the fixed 2.4e-4.
                ASSERT_NEAR(at(y, i0, i1), ref, 1e-5 * 24);
            }
    }
}

TEST(Blas, NodesWithoutTheComputeFlagAreSkipped) {
    auto ctx = make_context(1024 * 1024);
    vorn_tensor * a = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);
    vorn_tensor * s = vorn_sqr(ctx.get(), a);
    vorn_cgraph * g = graph_of(ctx.get(), s);
    backend_ptr blas(vorn_backend_blas_init());
    // SQR is an operation this backend cannot run, so success here proves that the node was passed
    // over. Setting the flag again below makes the same graph stop the process.
    s->flags &= ~VORN_TENSOR_FLAG_COMPUTE;
    EXPECT_EQ(vorn_backend_graph_compute(blas.get(), g), VORN_STATUS_SUCCESS);
    s->flags |= VORN_TENSOR_FLAG_COMPUTE;
    EXPECT_DEATH(vorn_backend_graph_compute(blas.get(), g), "vorn_backend_blas_graph_compute: unsupported op SQR");
}

// A weight whose F32 copy cannot be had fails the computation; nothing is read.
// A shared copy that could not be had is not asked for again.
TEST(Blas, ScratchThatCannotBeHadFailsTheComputation) {
    auto ctx = make_context(1024 * 1024, true);
    vorn_context * c = ctx.get();
    // 2^20 * 2^20 * 4 = 2^42 = 4398046511104 bytes, the number expected in the log. The
    // one-megabyte context can hold only the tensor records, not their data.
    vorn_tensor * w = vorn_new_tensor_2d(c, VORN_TYPE_F16, 1 << 20, 1 << 20);  // 4 TiB as floats
    vorn_tensor * x = vorn_new_tensor_2d(c, VORN_TYPE_F32, 1 << 20, 32);
    vorn_tensor * y = vorn_mul_mat(c, w, x);
    backend_ptr blas(vorn_backend_blas_init());
    log_capture logs;
    // Running out of memory is reported as a status, not as an assertion, so the caller can go on
    // using the backend, as the rest of this test does.
    EXPECT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(c, y)), VORN_STATUS_ALLOC_FAILED);
    EXPECT_TRUE(logs.contains("vorn_backend_blas_graph_compute: failed to allocate 4398046511104 bytes for the converted weight\n"));

    char never_read = 0;
    // A single byte stands in for 2 TiB of F16 data, so the allocation has to fail before the
    // conversion reads anything.
    w->data = &never_read;
    vorn_blas_shared_t store = vorn_blas_shared_new();
    // Naming succeeds although the copy can never be made, because memory is requested only when a
    // product needs it.
    ASSERT_TRUE(vorn_blas_shared_add(store, w));
    vorn_backend_blas_set_shared(blas.get(), store);
    vorn_blas_shared_free(store);
    // The second pass must fail as well, but from the remembered failure and without a new
    // request.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(c, y)), VORN_STATUS_ALLOC_FAILED) << i;
    }
    int asked = 0;
    // Each matching log entry adds one, so the sum counts how often memory for the shared copy was
    // requested over both passes.
    for (const auto & e : logs.entries) asked += e.text.find("for the shared copy of") != std::string::npos;
    EXPECT_EQ(asked, 1);
    vorn_backend_blas_set_shared(blas.get(), nullptr);
}

// A named weight moved to new memory and named again: products read its new
// values, from a copy of its own in the store.
TEST(Blas, SharedCopyFollowsAWeightToNewMemory) {
    std::mt19937 rng(17);
    auto ctx = make_context(4 * 1024 * 1024);
    vorn_context * c = ctx.get();
    vorn_tensor * w = vorn_new_tensor_2d(c, VORN_TYPE_F16, 64, 48);
    vorn_tensor * moved = vorn_new_tensor_2d(c, VORN_TYPE_F16, 64, 48);
    vorn_tensor * x = vorn_new_tensor_2d(c, VORN_TYPE_F32, 64, 40);
    fill(w, rng);
    fill(moved, rng);
    fill(x, rng);
    vorn_tensor * y = vorn_mul_mat(c, w, x);
    blas_products_scope on;
    backend_ptr blas(vorn_backend_blas_init());
    vorn_blas_shared_t store = vorn_blas_shared_new();
    ASSERT_TRUE(vorn_blas_shared_add(store, w));
    vorn_backend_blas_set_shared(blas.get(), store);
    ASSERT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(c, y)), VORN_STATUS_SUCCESS);
    expect_mul_mat(w, x, y);

    // The tensor object stays the same and only its data address changes, so the store cannot
    // recognise a weight by its tensor pointer alone.
    w->data = moved->data;
    ASSERT_TRUE(vorn_blas_shared_add(store, w));
    ASSERT_EQ(vorn_backend_graph_compute(blas.get(), graph_of(c, y)), VORN_STATUS_SUCCESS);
    // The reference reads through w->data and so uses the new values; a product from the old copy
    // would not match it.
    expect_mul_mat(w, x, y);
    // The copy for the old address stays in the store beside the new one: 2 * 64 * 48 * 4 = 24576
    // bytes.
    EXPECT_EQ(vorn_blas_shared_size(store), 2 * 64 * 48 * sizeof(float));
    // No scratch at all shows that both products read their weight from the store.
    EXPECT_EQ(vorn_backend_blas_scratch_size(blas.get()), 0u);
    vorn_backend_blas_set_shared(blas.get(), nullptr);
    vorn_blas_shared_free(store);
}

// What supports_op refuses is refused again when a graph reaches the backend
// without the scheduler.
TEST(Blas, DirectGraphsAreCheckedLikeSupportedOnes) {
    auto ctx = make_context(16 * 1024 * 1024);
    vorn_context * c = ctx.get();
    // One backend serves all the cases, which works because each expected death happens in a child
    // process and leaves this one unchanged.
    backend_ptr blas(vorn_backend_blas_init());

    vorn_tensor * hinted = vorn_mul_mat(c, vorn_new_tensor_2d(c, VORN_TYPE_F32, 64, 64), vorn_new_tensor_2d(c, VORN_TYPE_F32, 64, 64));
    // Types and sizes are the ordinary ones, so the hint is the only reason for the assertion.
    vorn_mul_mat_set_hint(hinted, VORN_MUL_MAT_HINT_FWHT);
    EXPECT_DEATH(vorn_backend_graph_compute(blas.get(), graph_of(c, hinted)), "VORN_MUL_MAT_HINT_NONE");

    // Only the weight may be F16; the activations are never widened and must already be F32.
    vorn_tensor * half_act = vorn_mul_mat(c, vorn_new_tensor_2d(c, VORN_TYPE_F16, 64, 64), vorn_new_tensor_2d(c, VORN_TYPE_F16, 64, 64));
    EXPECT_DEATH(vorn_backend_graph_compute(blas.get(), graph_of(c, half_act)), "src1->type == VORN_TYPE_F32");

    // I32 has no conversion to floats, so the weight cannot be widened.
    vorn_tensor * ints = vorn_mul_mat(c, vorn_new_tensor_2d(c, VORN_TYPE_I32, 64, 64), vorn_new_tensor_2d(c, VORN_TYPE_F32, 64, 64));
    EXPECT_DEATH(vorn_backend_graph_compute(blas.get(), graph_of(c, ints)), "to_float != NULL");

    // Both operands have two planes, while outer products are computed for plain matrices only.
    vorn_tensor * a3 = vorn_new_tensor_3d(c, VORN_TYPE_F32, 40, 8, 2);
    vorn_tensor * b3 = vorn_new_tensor_3d(c, VORN_TYPE_F32, 36, 8, 2);
    EXPECT_DEATH(vorn_backend_graph_compute(blas.get(), graph_of(c, vorn_out_prod(c, a3, b3))), "vorn_is_matrix\\(src0\\)");

    // a permuted weight breaks the stride assertion
    vorn_tensor * w = vorn_new_tensor_3d(c, VORN_TYPE_F32, 64, 64, 1);
    vorn_tensor * x = vorn_new_tensor_2d(c, VORN_TYPE_F32, 64, 64);
    // Transposing swaps the strides: neighbouring elements of the weight are now 64 * 4 = 256
    // bytes apart instead of the 4 bytes of one float.
    vorn_tensor * bad = hand_mul_mat(c, vorn_transpose(c, w), x);
    EXPECT_DEATH(vorn_backend_graph_compute(blas.get(), graph_of(c, bad)), "nb00 == vorn_type_size\\(type\\)");
}

#endif // VORN_USE_BLAS
