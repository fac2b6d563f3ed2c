// The "CPU_REPACK" buffer type and the repacked matrix product through the
// CPU backend: products equal the plain CPU product of the same weights at
// 1, 3 and 8 threads on shapes that exercise every tail, what the type
// accepts, and what reads, fills and partial writes of repacked weights do.

#include "../cpu-test.h"
#include "vorn-backend.h"
#include "vorn-alloc.h"
#include "vorn-cpu/repack/repack.h"

#include <cstring>
#include <memory>
#include <random>

using namespace cpu_test;

namespace {

struct backend_deleter { void operator()(vorn_backend_t b) const { vorn_backend_free(b); } };
struct buffer_deleter { void operator()(vorn_backend_buffer_t b) const { vorn_backend_buffer_free(b); } };
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;
using buffer_ptr = std::unique_ptr<vorn_backend_buffer, buffer_deleter>;

vorn_backend_buffer_type_t repack_buft() { return vorn_backend_cpu_repack_buffer_type(); }

// The target's layout choice on every processor, so the layouts it ships are
// the ones these tests place weights in.
[[maybe_unused]] const bool choosing_as_arm_target = (vorn_repack_choose_as_arm_target(true), true);

// Plain quantised rows of random floats.
std::vector<uint8_t> quantised(vorn_type type, int64_t n, int64_t nrow, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    const size_t row = vorn_row_size(type, n);
    std::vector<uint8_t> w(row * nrow);
    for (int64_t r = 0; r < nrow; r++) {
        for (auto & v : x) v = u(rng);
        vorn_get_type_traits_cpu(type)->from_float(x.data(), w.data() + row * r, n);
    }
    return w;
}

// One weight of the given extents in a buffer of the given type, written
// with `bytes` through the backend interface.
// With `forced`, the weight takes that layout even where the choice keeps it
// back, so every layout's driver runs.
struct placed_weight {
    context_ptr ctx = make_context(4 * vorn_tensor_overhead(), true);
    vorn_tensor * t = nullptr;
    buffer_ptr buf;
    placed_weight(vorn_backend_buffer_type_t buft, vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                  const std::vector<uint8_t> & bytes, int forced = -1) {
        t = vorn_new_tensor_3d(ctx.get(), type, ne0, ne1, ne2);
        vorn_set_name(t, "w");
        buf.reset(vorn_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
        if (forced >= 0) {
            t->extra = vorn_repack_layout_traits((vorn::cpu::repack::layout_id) forced);
        }
        vorn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
};

std::vector<float> run(vorn_backend_t backend, vorn_context * ctx, vorn_tensor * out) {
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, out);
    EXPECT_EQ(vorn_backend_graph_compute(backend, g), VORN_STATUS_SUCCESS);
    return std::vector<float>((const float *) out->data, (const float *) out->data + vorn_nelements(out));
}

void expect_close(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size());
    float scale = 0;
    for (float v : want) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 2e-5f * scale + 1e-6f) << what << " element " << i;
    }
}

TEST(RepackBuffer, ProductsEqualThePlainProductAtEveryTail) {
    using namespace vorn::cpu::repack;
    // brief: only 7 columns (one group of four and three single rows)
    struct shape { vorn_type type; int64_t k, rows; layout_id forced; bool brief = false; };
    const shape shapes[] = {
        {VORN_TYPE_Q4_0, 96, 36, Q4_0_4x8}, {VORN_TYPE_Q8_0, 64, 20, Q8_0_4x8}, {VORN_TYPE_Q4_0, 64, 24, Q4_0_8x8},
        {VORN_TYPE_IQ4_NL, 64, 12, IQ4_NL_4x4}, {VORN_TYPE_MXFP4, 64, 8, MXFP4_4x4},
        {VORN_TYPE_Q4_K, 512, 24, Q4_K_8x8}, {VORN_TYPE_Q5_K, 256, 16, Q5_K_8x8}, {VORN_TYPE_Q6_K, 256, 40, Q6_K_8x8},
        {VORN_TYPE_Q4_K, 256, 8, Q4_K_8x4, true}, {VORN_TYPE_Q5_K, 256, 8, Q5_K_8x4, true},
        {VORN_TYPE_Q6_K, 256, 8, Q6_K_8x4, true},
    };
    backend_ptr backend(vorn_backend_cpu_init());
    for (const shape & sh : shapes) {
        const std::vector<uint8_t> bytes = quantised(sh.type, sh.k, sh.rows, (uint32_t) sh.type);
        placed_weight plain(vorn_backend_cpu_buffer_type(), sh.type, sh.k, sh.rows, 1, bytes);
        placed_weight packed(repack_buft(), sh.type, sh.k, sh.rows, 1, bytes, sh.forced);
        ASSERT_NE(memcmp(packed.t->data, bytes.data(), bytes.size()), 0) << layout_of(sh.forced).name;
        for (int64_t cols : {1, 3, 4, 7, 9, 18}) {
            for (int planes : {1, 2}) {
                if ((planes == 2 || sh.brief) && cols != 7) continue;
                // 18 columns: q4_0's passes of 16 activation rows
                if (cols == 18 && sh.type != VORN_TYPE_Q4_0) continue;
                auto ctx = make_context(8 << 20);
                vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, sh.k, cols, planes);
                fill(x, (uint64_t) cols * 31 + planes);
                vorn_tensor * want_t = vorn_mul_mat(ctx.get(), plain.t, x);
                vorn_tensor * got_t = vorn_mul_mat(ctx.get(), packed.t, x);
                vorn_backend_cpu_set_n_threads(backend.get(), 1);
                const std::vector<float> want = run(backend.get(), ctx.get(), want_t);
                for (int threads : {1, 3, 8}) {
                    vorn_backend_cpu_set_n_threads(backend.get(), threads);
                    expect_close(run(backend.get(), ctx.get(), got_t), want,
                                 std::string(layout_of(sh.forced).name) + " cols " + std::to_string(cols) + " planes " +
                                     std::to_string(planes) + " threads " + std::to_string(threads));
                }
            }
        }
    }
}

TEST(RepackBuffer, ActivationsAtTheirOwnStrides) {
    // A transposed activation: neither its rows nor its elements are packed.
    backend_ptr backend(vorn_backend_cpu_init());
    const std::vector<uint8_t> bytes = quantised(VORN_TYPE_Q4_0, 64, 8, 5);
    placed_weight plain(vorn_backend_cpu_buffer_type(), VORN_TYPE_Q4_0, 64, 8, 1, bytes);
    placed_weight packed(repack_buft(), VORN_TYPE_Q4_0, 64, 8, 1, bytes);
    auto ctx = make_context(8 << 20);
    vorn_tensor * xt = tensor(ctx.get(), VORN_TYPE_F32, 6, 64);
    fill(xt, 3);
    vorn_tensor * x = vorn_transpose(ctx.get(), xt);
    vorn_tensor * xc = vorn_cont(ctx.get(), x);
    vorn_tensor * want_t = vorn_mul_mat(ctx.get(), plain.t, xc);
    vorn_tensor * got_t = vorn_mul_mat(ctx.get(), packed.t, x);
    const std::vector<float> want = run(backend.get(), ctx.get(), want_t);
    for (int threads : {1, 3}) {
        vorn_backend_cpu_set_n_threads(backend.get(), threads);
        expect_close(run(backend.get(), ctx.get(), got_t), want, "transposed activation");
    }
}

TEST(RepackBuffer, ExpertRoutedProduct) {
    backend_ptr backend(vorn_backend_cpu_init());
    const int64_t k = 64, rows = 12, experts = 3, tokens = 5;
    const std::vector<uint8_t> bytes = quantised(VORN_TYPE_Q8_0, k, rows * experts, 9);
    placed_weight plain(vorn_backend_cpu_buffer_type(), VORN_TYPE_Q8_0, k, rows, experts, bytes);
    placed_weight packed(repack_buft(), VORN_TYPE_Q8_0, k, rows, experts, bytes);
    auto ctx = make_context(8 << 20);
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, k, 1, tokens);
    fill(x, 4);
    vorn_tensor * ids = tensor(ctx.get(), VORN_TYPE_I32, 2, tokens);
    for (int t = 0; t < tokens; t++) {
        ((int32_t *) ids->data)[2 * t] = t % experts;
        ((int32_t *) ids->data)[2 * t + 1] = (t + 1) % experts;
    }
    vorn_tensor * want_t = vorn_mul_mat_id(ctx.get(), plain.t, x, ids);
    vorn_tensor * got_t = vorn_mul_mat_id(ctx.get(), packed.t, x, ids);
    const std::vector<float> want = run(backend.get(), ctx.get(), want_t);
    for (int threads : {1, 3, 8}) {
        vorn_backend_cpu_set_n_threads(backend.get(), threads);
        expect_close(run(backend.get(), ctx.get(), got_t), want, "expert-routed, threads " + std::to_string(threads));
    }

    // an expert named twice in every token collects more rows than it has
    // slots: fatal, not a heap overwrite
    for (int i = 0; i < 2 * tokens; i++) ((int32_t *) ids->data)[i] = 2;
    // a backend of the child's own: the parent's pool threads do not cross the fork
    EXPECT_DEATH({
        backend_ptr child(vorn_backend_cpu_init());
        vorn_backend_cpu_set_n_threads(child.get(), 1);
        run(child.get(), ctx.get(), got_t);
    }, "count\\[i02\\] < ne12");
}

TEST(RepackBuffer, TypeRecordAndWhatReadsAndFillsDo) {
    vorn_backend_buffer_type_t buft = repack_buft();
    EXPECT_EQ(buft, vorn_backend_cpu_repack_buffer_type());
    EXPECT_STREQ(vorn_backend_buft_name(buft), "CPU_REPACK");
    EXPECT_EQ(vorn_backend_buft_get_alignment(buft), 32u);
    EXPECT_FALSE(vorn_backend_buft_is_host(buft));
    EXPECT_EQ(vorn_backend_cpu_get_extra_buffer_types().at(0), buft);

    const std::vector<uint8_t> bytes = quantised(VORN_TYPE_Q4_0, 64, 8, 2);
    placed_weight w(buft, VORN_TYPE_Q4_0, 64, 8, 1, bytes);
    ASSERT_NE(w.t->extra, nullptr);
    EXPECT_NE(memcmp(w.t->data, bytes.data(), bytes.size()), 0) << "stored in the group layout";
    // reads give the plain blocks back, whole or in part
    std::vector<uint8_t> back(bytes.size());
    vorn_backend_tensor_get(w.t, back.data(), 0, back.size());
    EXPECT_EQ(back, bytes);
    std::vector<uint8_t> part(30);
    vorn_backend_tensor_get(w.t, part.data(), 41, part.size());
    EXPECT_EQ(part, std::vector<uint8_t>(bytes.begin() + 41, bytes.begin() + 71));

    // fills are byte fills of the memory, as in a CPU buffer
    vorn_backend_tensor_memset(w.t, 0x5A, 8, 16);
    EXPECT_EQ(((uint8_t *) w.t->data)[8], 0x5A);
    EXPECT_EQ(((uint8_t *) w.t->data)[23], 0x5A);
    vorn_backend_buffer_clear(w.buf.get(), 0);
    EXPECT_EQ(((uint8_t *) w.t->data)[0], 0);

    // a weight no layout applies to keeps its plain bytes
    const std::vector<uint8_t> k2 = quantised(VORN_TYPE_Q2_K, 256, 8, 3);
    placed_weight plain(buft, VORN_TYPE_Q2_K, 256, 8, 1, k2);
    EXPECT_EQ(plain.t->extra, nullptr);
    EXPECT_EQ(memcmp(plain.t->data, k2.data(), k2.size()), 0);
    std::vector<uint8_t> k2back(k2.size());
    vorn_backend_tensor_get(plain.t, k2back.data(), 0, k2back.size());
    EXPECT_EQ(k2back, k2);
}

TEST(RepackBufferDeath, PartialWritesStop) {
    const std::vector<uint8_t> bytes = quantised(VORN_TYPE_Q4_0, 64, 8, 2);
    placed_weight w(repack_buft(), VORN_TYPE_Q4_0, 64, 8, 1, bytes);
    EXPECT_DEATH(vorn_backend_tensor_set(w.t, bytes.data(), 18, 18), "offset == 0");
    EXPECT_DEATH(vorn_backend_tensor_set(w.t, bytes.data(), 0, bytes.size() - 18), "size == vorn_nbytes\\(tensor\\)");
}

TEST(RepackBuffer, WhatTheTypeAccepts) {
    backend_ptr backend(vorn_backend_cpu_init());
    vorn_backend_dev_t dev = vorn_backend_get_device(backend.get());
    auto ctx = make_context(1 << 20, true);
    // The placement probe: a zero-size buffer of the type stands for the weight's.
    buffer_ptr dummy(vorn_backend_buft_alloc_buffer(repack_buft(), 0));
    auto probe = [&](vorn_type wt, int64_t ne0, int64_t ne1, int64_t ne2, vorn_type at, int64_t a3 = 1) {
        vorn_tensor * w = vorn_new_tensor_3d(ctx.get(), wt, ne0, ne1, ne2);
        w->buffer = dummy.get();
        vorn_tensor * a = vorn_new_tensor_4d(ctx.get(), at, ne0, 3, ne2, a3);
        vorn_tensor * mm = vorn_mul_mat(ctx.get(), w, a);
        const bool ok = vorn_backend_dev_supports_op(dev, mm);
        w->buffer = nullptr;
        return ok;
    };
    EXPECT_TRUE(probe(VORN_TYPE_Q4_0, 64, 8, 1, VORN_TYPE_F32));
    EXPECT_FALSE(probe(VORN_TYPE_Q4_0, 64, 6, 1, VORN_TYPE_F32)) << "6 rows: no group";
    EXPECT_FALSE(probe(VORN_TYPE_Q4_K, 256, 12, 1, VORN_TYPE_F32)) << "K types need multiples of 8";
    EXPECT_TRUE(probe(VORN_TYPE_Q4_K, 256, 16, 1, VORN_TYPE_F32));
    EXPECT_TRUE(probe(VORN_TYPE_Q5_K, 256, 8, 1, VORN_TYPE_F32));
    EXPECT_TRUE(probe(VORN_TYPE_Q6_K, 256, 8, 1, VORN_TYPE_F32));
    EXPECT_TRUE(probe(VORN_TYPE_Q8_0, 64, 4, 1, VORN_TYPE_F32));
    EXPECT_FALSE(probe(VORN_TYPE_Q2_K, 256, 8, 1, VORN_TYPE_F32));
    EXPECT_FALSE(probe(VORN_TYPE_F16, 64, 8, 1, VORN_TYPE_F32));
    EXPECT_FALSE(probe(VORN_TYPE_Q4_0, 64, 8, 1, VORN_TYPE_F16)) << "F16 activations";
    EXPECT_FALSE(probe(VORN_TYPE_Q4_0, 64, 8, 2, VORN_TYPE_F32)) << "a 3-D MUL_MAT weight";
    EXPECT_FALSE(probe(VORN_TYPE_Q4_0, 64, 8, 1, VORN_TYPE_F32, 2)) << "a fourth activation extent";

    // only matrix products: a row lookup of a q4_0 table is not this type's
    vorn_tensor * table = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_Q4_0, 64, 8);
    table->buffer = dummy.get();
    vorn_tensor * idx = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_I32, 2);
    EXPECT_FALSE(vorn_backend_dev_supports_op(dev, vorn_get_rows(ctx.get(), table, idx)));
    table->buffer = nullptr;

    // views: whole groups at a group boundary only, never permuted
    const std::vector<uint8_t> bytes = quantised(VORN_TYPE_Q4_0, 64, 16, 2);
    placed_weight w(repack_buft(), VORN_TYPE_Q4_0, 64, 16, 1, bytes);
    vorn_tensor * a = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 64, 3);
    auto view_ok = [&](int64_t rows, int64_t first) {
        vorn_tensor * v = vorn_view_2d(ctx.get(), w.t, 64, rows, w.t->nb[1], first * w.t->nb[1]);
        vorn_backend_view_init(v);
        return vorn_backend_dev_supports_op(dev, vorn_mul_mat(ctx.get(), v, a));
    };
    EXPECT_TRUE(view_ok(8, 4));
    EXPECT_FALSE(view_ok(8, 2)) << "starts inside a group";
}

} // namespace
