// Matrix products on the GPU stand-in: every weight type through each
// kernel choice (matrix-vector, small-batch, tiled matrix-matrix), asserted
// by the kernel that ran, against a double-precision reference of the
// dequantised weights and against the CPU backend, with tolerances from the
// two recipes; odd sizes, batch broadcast, non-contiguous activations,
// identical bytes in reversed executor orders; the expert-routed product
// on both of its paths with bad ids and over-full lists; the support rows
// and the getters' launch parameters; the tile and the routed product on a
// device with the tensor unit.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_mul_mat_tests {

namespace {

// One product graph in a CPU buffer: the weights quantised from random
// values, the activations random, optionally seen through a permutation.
struct product {
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * a = nullptr;     // weights
    vorn_tensor * b = nullptr;     // activations as the product sees them
    vorn_tensor * ids = nullptr;   // expert ids (indexed product)
    vorn_tensor * out = nullptr;
    ~product() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};

void fill_weights(vorn_tensor * t, uint64_t seed) {
    cpu_test::lcg g(seed);
    const int64_t n = vorn_nelements(t);
    std::vector<float> v(n);
    for (float & x : v) x = g.next();
    std::vector<uint8_t> q(vorn_nbytes(t));
    if (t->type == VORN_TYPE_F32) {
        memcpy(q.data(), v.data(), q.size());
    } else {
        // the types that cannot be quantised without importance weights get
        // uneven ones, so the weighted searches are exercised too
        std::vector<float> imatrix;
        if (vorn_quantize_requires_imatrix(t->type)) {
            imatrix.resize(t->ne[0]);
            for (size_t i = 0; i < imatrix.size(); ++i) imatrix[i] = 0.5f + (float) (i % 7);
        }
        vorn_quantize_chunk(t->type, v.data(), q.data(), 0, vorn_nrows(t), t->ne[0], imatrix.empty() ? nullptr : imatrix.data());
    }
    vorn_backend_tensor_set(t, q.data(), 0, q.size());
}

void fill_f32(vorn_tensor * t, uint64_t seed) {
    // through the view's own strides: the permuted source's bytes
    const vorn_tensor * base = t->view_src ? t->view_src : t;
    cpu_test::lcg g(seed);
    std::vector<float> v(vorn_nelements(base));
    for (float & x : v) x = g.next();
    if (base->type == VORN_TYPE_F32) {
        vorn_backend_tensor_set(const_cast<vorn_tensor *>(base), v.data(), 0, vorn_nbytes(base));
    } else {
        std::vector<vorn_fp16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) h[i] = vorn_fp32_to_fp16(v[i]);
        vorn_backend_tensor_set(const_cast<vorn_tensor *>(base), h.data(), 0, vorn_nbytes(base));
    }
}

// Row i1 of batch (i2, i3) of a tensor as doubles, by its strides.
// A tensor's rows as doubles, from one read of the bytes its view looks
// into: reading them again for every row made the reference quadratic in
// the tensor's size.
class tensor_rows {
  public:
    explicit tensor_rows(const vorn_tensor * t) : t_(t) {
        const vorn_tensor * base = t->view_src ? t->view_src : t;
        bytes_.resize(vorn_nbytes(base));
        vorn_backend_tensor_get(const_cast<vorn_tensor *>(base), bytes_.data(), 0, bytes_.size());
    }

    std::vector<double> operator()(int64_t i1, int64_t i2, int64_t i3) const {
        const size_t off = t_->view_offs + i1 * t_->nb[1] + i2 * t_->nb[2] + i3 * t_->nb[3];
        std::vector<float> f(t_->ne[0]);
        if (t_->type == VORN_TYPE_F32) {
            for (int64_t i = 0; i < t_->ne[0]; ++i) memcpy(&f[i], bytes_.data() + off + i * t_->nb[0], 4);
        } else {
            vorn_get_type_traits(t_->type)->to_float(bytes_.data() + off, f.data(), t_->ne[0]);
        }
        return std::vector<double>(f.begin(), f.end());
    }

  private:
    const vorn_tensor * t_;
    std::vector<uint8_t> bytes_;
};

// The product on the GPU: the graph copied there and computed; the kernel
// that ran and the result.
std::vector<float> run_gpu(backends & be, const product & p, std::string * kernel = nullptr, vorn_status * status = nullptr) {
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(be.gpu, p.graph);
    EXPECT_NE(copy.buffer, nullptr);
    vorn_tensor * out = nullptr;
    for (int i = 0; i < p.graph->n_nodes; ++i) {
        if (p.graph->nodes[i] == p.out) out = copy.graph->nodes[i];
    }
    vorn_context * gctx = vorn_init({1 << 20, nullptr, true});
    vorn_cgraph * graph = vorn_new_graph_custom(gctx, 64, false);
    vorn_build_forward_expand(graph, out);
    // NaN in every byte of the result first: a row left unwritten shows
    const std::vector<uint8_t> poison(vorn_nbytes(out), 0xff);
    vorn_backend_tensor_set(out, poison.data(), 0, poison.size());
    const vorn_status s = vorn_backend_graph_compute(be.gpu, graph);
    if (status) *status = s;
    EXPECT_EQ(s, VORN_STATUS_SUCCESS);
    if (kernel) *kernel = vorn_metal_test_last_pipeline() ? vorn_metal_test_last_pipeline() : "";
    std::vector<float> res = read_floats(out);
    vorn_backend_graph_copy_free(copy);
    vorn_free(gctx);
    return res;
}

struct mm_case {
    vorn_type type;
    int64_t k, m, n;
    int64_t ne02, ne03, ne12, ne13;
    bool permuted;        // activations seen through a permutation of dims 1 and 2
    const char * kernel;  // the kernel that must run
};

std::unique_ptr<product> make_product(backends & be, const mm_case & c, uint64_t seed, vorn_type act = VORN_TYPE_F32) {
    auto p = std::make_unique<product>();
    p->ctx = vorn_init({16 << 20, nullptr, true});
    p->a = vorn_new_tensor_4d(p->ctx, c.type, c.k, c.m, c.ne02, c.ne03);
    if (c.permuted) {
        vorn_tensor * raw = vorn_new_tensor_4d(p->ctx, act, c.k, c.ne12, c.n, c.ne13);
        p->b = vorn_permute(p->ctx, raw, 0, 2, 1, 3);
    } else {
        p->b = vorn_new_tensor_4d(p->ctx, act, c.k, c.n, c.ne12, c.ne13);
    }
    p->out = vorn_mul_mat(p->ctx, p->a, p->b);
    vorn_set_output(p->out);
    p->graph = vorn_new_graph_custom(p->ctx, 64, false);
    vorn_build_forward_expand(p->graph, p->out);
    p->buf = vorn_backend_alloc_ctx_tensors(p->ctx, be.cpu);
    fill_weights(p->a, seed);
    fill_f32(p->b, seed + 1);
    return p;
}

// Bounds on |result - exact| from the recipes: the GPU sums float products
// of the exact weights (the simdgroup tile rounds both tiles to half, or to
// bfloat for BF16 weights; the tensor unit's tile rounds only the weights,
// to half, and reads the activations as they are); the CPU rounds the
// activations to its dot type first (F16, BF16, or 8-bit blocks for
// quantised weights).
struct bounds {
    double gpu;
    double cpu;
};

enum recipe : int { VECTOR = 0, SIMD_TILE = 1, TENSOR_TILE = 2 };

bounds bounds_of(vorn_type t, int tiled, const std::vector<double> & w, const std::vector<double> & x) {
    const size_t k = w.size();
    double s = 0.0, sw = 0.0, sx = 0.0;
    for (size_t i = 0; i < k; ++i) {
        s += fabs(w[i] * x[i]);
        sw += fabs(w[i]);
        sx += fabs(x[i]);
    }
    const double accum = (double) (k + 64) * ldexp(1.0, -24) * s;
    double tile = 0.0;
    if (tiled == SIMD_TILE) {
        tile = (t == VORN_TYPE_BF16 ? 2 * ldexp(1.0, -8) : 2 * ldexp(1.0, -11)) * (s + ldexp(sw, -14));
    } else if (tiled == TENSOR_TILE && t != VORN_TYPE_F16 && t != VORN_TYPE_BF16) {
        // a weight rounded to half: half an ulp relative, or half the
        // subnormal step (2^-25) below the normal range
        tile = ldexp(s, -11) + ldexp(sx, -25);
    }
    double act = 0.0;
    switch (t) {
        case VORN_TYPE_F32: break;
        case VORN_TYPE_F16: act = ldexp(s, -11); break;
        case VORN_TYPE_BF16: act = ldexp(s, -8); break;
        default: {
            // 8-bit activation blocks of 32 (256 for the K types): half a
            // step of amax/127, and the block scale kept in half precision
            const size_t blk = vorn_blck_size(t) == 256 ? 256 : 32;
            for (size_t b0 = 0; b0 < k; b0 += blk) {
                double amax = 0.0;
                for (size_t i = b0; i < b0 + blk && i < k; ++i) amax = fmax(amax, fabs(x[i]));
                for (size_t i = b0; i < b0 + blk && i < k; ++i) act += fabs(w[i]) * (amax / 254.0 * 1.01 + ldexp(amax, -9));
            }
        }
    }
    return {accum + tile + 1e-30, accum + act + 1e-30};
}

// Checks the GPU result against the reference and the CPU's result.
void check_product(backends & be, const product & p, const std::vector<float> & gpu, int tiled, const std::string & what) {
    const std::vector<float> cpu = [&] {
        EXPECT_EQ(vorn_backend_graph_compute(be.cpu, p.graph), VORN_STATUS_SUCCESS);
        return read_floats(p.out);
    }();
    const vorn_tensor * a = p.a;
    const vorn_tensor * b = p.b;
    const tensor_rows a_rows(a), b_rows(b);
    const int64_t m = a->ne[1], n = b->ne[1];
    const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    ASSERT_EQ(gpu.size(), (size_t) (m * n * b->ne[2] * b->ne[3])) << what;
    size_t at = 0;
    for (int64_t i3 = 0; i3 < b->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < b->ne[2]; ++i2) {
            for (int64_t j = 0; j < n; ++j) {
                const std::vector<double> x = b_rows(j, i2, i3);
                for (int64_t i = 0; i < m; ++i, ++at) {
                    const std::vector<double> w = a_rows(i, i2 / r2, i3 / r3);
                    double ref = 0.0;
                    for (size_t q = 0; q < w.size(); ++q) ref += w[q] * x[q];
                    const bounds bd = bounds_of(a->type, tiled, w, x);
                    ASSERT_LE(fabs(gpu[at] - ref), bd.gpu) << what << ": row " << i << ", column " << j << ", batch " << i2
                                                           << "," << i3 << ": " << gpu[at] << " vs " << ref;
                    ASSERT_LE(fabs((double) gpu[at] - cpu[at]), bd.gpu + bd.cpu) << what << ": against the CPU at " << at;
                }
            }
        }
    }
}

std::string describe(const mm_case & c) {
    char s[200];
    snprintf(s, sizeof s, "%s K=%lld M=%lld N=%lld w[%lld,%lld] x[%lld,%lld]%s", vorn_type_name(c.type), (long long) c.k,
             (long long) c.m, (long long) c.n, (long long) c.ne02, (long long) c.ne03, (long long) c.ne12, (long long) c.ne13,
             c.permuted ? " permuted" : "");
    return s;
}

void run_case(backends & be, const mm_case & c, uint64_t seed) {
    auto p = make_product(be, c, seed);
    std::string kernel;
    const std::vector<float> gpu = run_gpu(be, *p, &kernel);
    const std::string what = describe(c);
    EXPECT_EQ(kernel, c.kernel) << what;
    check_product(be, *p, gpu, strncmp(c.kernel, "kernel_mul_mm_", 14) == 0, what);
}

} // namespace

// Plain weights through every choice: short rows, the 4-wide and the
// scalar matrix-vector kernels, small batches, the tile with partial edges
// and with K not a multiple of 32, batch broadcast, permuted activations.
TEST(MetalMulMat, PlainWeightsReachEveryKernel) {
    backends be;
    const mm_case cases[] = {
        {VORN_TYPE_F32, 20, 37, 1, 1, 1, 1, 1, false, "kernel_mul_mv_f32_f32_short"},
        {VORN_TYPE_F16, 20, 5, 3, 1, 1, 2, 1, false, "kernel_mul_mv_f16_f32_short"},
        {VORN_TYPE_F32, 300, 5, 1, 1, 1, 1, 1, false, "kernel_mul_mv_f32_f32_4"},
        {VORN_TYPE_F16, 301, 5, 2, 1, 1, 1, 1, false, "kernel_mul_mv_f16_f32"},
        {VORN_TYPE_BF16, 132, 3, 1, 2, 1, 4, 1, true, "kernel_mul_mv_bf16_f32_4"},
        {VORN_TYPE_F16, 256, 13, 2, 1, 1, 1, 1, false, "kernel_mul_mv_ext_f16_f32_r1_2"},
        {VORN_TYPE_F32, 128, 9, 7, 1, 1, 1, 2, true, "kernel_mul_mv_ext_f32_f32_r1_4"},
        {VORN_TYPE_BF16, 128, 8, 5, 1, 1, 1, 1, false, "kernel_mul_mv_ext_bf16_f32_r1_5"},
        {VORN_TYPE_F32, 60, 8, 12, 1, 1, 1, 1, false, "kernel_mul_mv_f32_f32_4"},  // K below 64: no tile
        {VORN_TYPE_F16, 64, 70, 40, 1, 1, 1, 1, false, "kernel_mul_mm_f16_f32"},
        {VORN_TYPE_F32, 72, 64, 32, 1, 1, 1, 1, false, "kernel_mul_mm_f32_f32"},  // K ragged, tile whole
        {VORN_TYPE_BF16, 96, 17, 9, 2, 1, 4, 1, true, "kernel_mul_mm_bf16_f32"},
    };
    uint64_t seed = 100;
    for (const mm_case & c : cases) run_case(be, c, seed++);
}

// Every quantised type through the matrix-vector kernel, the small batch
// (the K types only from 4 columns; the codebook types other than iq4_nl
// have none and stay on the vector kernel) and the tile.
TEST(MetalMulMat, QuantisedWeightsReachEveryKernel) {
    backends be;
    const vorn_type types[] = {VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0,
                               VORN_TYPE_Q2_K, VORN_TYPE_Q3_K, VORN_TYPE_Q4_K, VORN_TYPE_Q5_K, VORN_TYPE_Q6_K,
                               VORN_TYPE_Q1_0, VORN_TYPE_Q2_0, VORN_TYPE_MXFP4, VORN_TYPE_IQ4_NL,
                               VORN_TYPE_IQ1_S, VORN_TYPE_IQ1_M, VORN_TYPE_IQ2_XXS, VORN_TYPE_IQ2_XS,
                               VORN_TYPE_IQ2_S, VORN_TYPE_IQ3_XXS, VORN_TYPE_IQ3_S, VORN_TYPE_IQ4_XS};
    uint64_t seed = 200;
    for (vorn_type t : types) {
        const bool kq = vorn_blck_size(t) == 256;
        const bool codebook = kq && !(t >= VORN_TYPE_Q2_K && t <= VORN_TYPE_Q6_K);
        const int64_t k = kq ? 256 : 128;
        const std::string name = vorn_type_name(t);
        const mm_case cases[] = {
            {t, k, 11, 1, 1, 1, 2, 1, false, nullptr},
            {t, k, 9, kq ? 3 : 2, 1, 1, 1, 1, true, nullptr},
            {t, k, 9, 6, 1, 1, 1, 1, false, nullptr},
            {t, k, 66, 33, 1, 1, 1, 1, false, nullptr},
        };
        const std::string kernels[] = {
            "kernel_mul_mv_" + name + "_f32",
            kq ? "kernel_mul_mv_" + name + "_f32" : "kernel_mul_mv_ext_" + name + "_f32_r1_2",
            codebook ? "kernel_mul_mv_" + name + "_f32" : "kernel_mul_mv_ext_" + name + "_f32_r1_3",
            "kernel_mul_mm_" + name + "_f32",
        };
        for (int i = 0; i < 4; ++i) {
            mm_case c = cases[i];
            c.kernel = kernels[i].c_str();
            run_case(be, c, seed++);
        }
    }
}

// The executor's reversed lane and threadgroup orders give the same bytes.
TEST(MetalMulMat, SameBytesInEveryOrder) {
    backends be;
    const mm_case cases[] = {
        {VORN_TYPE_F16, 300, 9, 1, 1, 1, 1, 1, false, "kernel_mul_mv_f16_f32_4"},
        {VORN_TYPE_Q8_0, 128, 9, 1, 1, 1, 1, 1, false, "kernel_mul_mv_q8_0_f32"},
        {VORN_TYPE_Q4_K, 256, 9, 5, 1, 1, 1, 1, false, "kernel_mul_mv_ext_q4_K_f32_r1_5"},
        {VORN_TYPE_Q4_0, 64, 65, 33, 1, 1, 1, 1, false, "kernel_mul_mm_q4_0_f32"},
    };
    const vorn_gpu::exec_options orders[] = {{1, false, false, false}, {8, true, true, true}, {3, true, false, false}};
    uint64_t seed = 300;
    for (const mm_case & c : cases) {
        auto p = make_product(be, c, seed++);
        std::vector<float> first;
        for (const auto & o : orders) {
            exec_mode mode(o);
            const std::vector<float> got = run_gpu(be, *p);
            if (first.empty()) {
                first = got;
            } else {
                ASSERT_EQ(memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0) << describe(c);
            }
        }
    }
}

// F16 activations with F16 weights (the tile's and the vector kernel's F16
// instances); the reference reads the activations' half values.
TEST(MetalMulMat, HalfActivations) {
    backends be;
    const mm_case cases[] = {
        {VORN_TYPE_F16, 64, 20, 10, 1, 1, 1, 1, false, "kernel_mul_mm_f16_f16"},
        {VORN_TYPE_F16, 40, 3, 1, 1, 1, 1, 1, false, "kernel_mul_mv_f16_f16_4"},
    };
    uint64_t seed = 400;
    for (const mm_case & c : cases) {
        auto p = make_product(be, c, seed++, VORN_TYPE_F16);
        std::string kernel;
        const std::vector<float> gpu = run_gpu(be, *p, &kernel);
        EXPECT_EQ(kernel, c.kernel);
        check_product(be, *p, gpu, c.n > 8, describe(c));
    }
}

namespace {

// An expert-routed product: ne02 experts of m x k, n_tok tokens with n_slot
// ids each (given row by row), activations one row per slot or shared.
std::unique_ptr<product> make_routed(backends & be, vorn_type t, int64_t k, int64_t m, int64_t ne02, int64_t n_slot,
                                     int64_t n_tok, bool shared_row, const std::vector<int32_t> & ids, uint64_t seed) {
    auto p = std::make_unique<product>();
    p->ctx = vorn_init({16 << 20, nullptr, true});
    p->a = vorn_new_tensor_3d(p->ctx, t, k, m, ne02);
    p->b = vorn_new_tensor_3d(p->ctx, VORN_TYPE_F32, k, shared_row ? 1 : n_slot, n_tok);
    p->ids = vorn_new_tensor_2d(p->ctx, VORN_TYPE_I32, n_slot, n_tok);
    p->out = vorn_mul_mat_id(p->ctx, p->a, p->b, p->ids);
    vorn_set_output(p->out);
    p->graph = vorn_new_graph_custom(p->ctx, 64, false);
    vorn_build_forward_expand(p->graph, p->out);
    p->buf = vorn_backend_alloc_ctx_tensors(p->ctx, be.cpu);
    fill_weights(p->a, seed);
    fill_f32(p->b, seed + 1);
    vorn_backend_tensor_set(p->ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    return p;
}

// The exact value of output row (slot s, token t), or nothing for a bad id.
// tol: the GPU's bound; tol_cpu: the bound on GPU minus CPU.
bool routed_ref(const product & p, int64_t s, int64_t t, int32_t id, std::vector<double> & ref, std::vector<double> & tol,
                int tiled, std::vector<double> * tol_cpu = nullptr) {
    const int64_t m = p.a->ne[1];
    if (id < 0 || id >= p.a->ne[2]) return false;
    const tensor_rows a_rows(p.a), b_rows(p.b);
    const std::vector<double> x = b_rows(s % p.b->ne[1], t, 0);
    ref.assign(m, 0.0);
    tol.assign(m, 0.0);
    if (tol_cpu) tol_cpu->assign(m, 0.0);
    for (int64_t i = 0; i < m; ++i) {
        const std::vector<double> w = a_rows(i, id, 0);
        for (size_t q = 0; q < w.size(); ++q) ref[i] += w[q] * x[q];
        const bounds bd = bounds_of(p.a->type, tiled, w, x);
        tol[i] = bd.gpu;
        if (tol_cpu) (*tol_cpu)[i] = bd.gpu + bd.cpu;
    }
    return true;
}

} // namespace

// Both paths of the routed product against the reference and the CPU;
// ids naming no expert zero their rows instead of reading past the
// weights (the CPU would stop the process on them).
TEST(MetalMulMat, RoutedProductBothPaths) {
    backends be;
    struct routed_case {
        vorn_type t;
        int64_t k, m, ne02, n_slot, n_tok;
        bool shared;
        const char * kernel;
    };
    const routed_case cases[] = {
        {VORN_TYPE_F16, 64, 19, 4, 2, 5, false, "kernel_mul_mv_id_f16_f32_4"},
        {VORN_TYPE_Q4_0, 64, 19, 3, 1, 4, true, "kernel_mul_mv_id_q4_0_f32"},
        {VORN_TYPE_Q6_K, 256, 5, 3, 2, 3, false, "kernel_mul_mv_id_q6_K_f32"},
        {VORN_TYPE_Q8_0, 64, 70, 4, 2, 33, false, "kernel_mul_mm_id_q8_0_f32"},
        {VORN_TYPE_F32, 72, 9, 3, 1, 32, true, "kernel_mul_mm_id_f32_f32"},
        {VORN_TYPE_IQ2_XXS, 256, 5, 3, 2, 3, false, "kernel_mul_mv_id_iq2_xxs_f32"},
        {VORN_TYPE_IQ1_M, 256, 5, 2, 1, 2, true, "kernel_mul_mv_id_iq1_m_f32"},
        {VORN_TYPE_IQ3_S, 256, 9, 3, 2, 33, false, "kernel_mul_mm_id_iq3_s_f32"},
        {VORN_TYPE_IQ4_XS, 256, 9, 2, 2, 33, true, "kernel_mul_mm_id_iq4_xs_f32"},
        // 3 ids per token: no map instance, the vector path
        {VORN_TYPE_Q4_1, 64, 7, 4, 3, 33, false, "kernel_mul_mv_id_q4_1_f32"},
        // more experts than a map threadgroup has threads: the vector path
        {VORN_TYPE_F32, 64, 2, 1025, 1, 32, true, "kernel_mul_mv_id_f32_f32_4"},
    };
    uint64_t seed = 500;
    for (const routed_case & c : cases) {
        for (bool bad : {false, true}) {
            std::vector<int32_t> ids(c.n_slot * c.n_tok);
            for (size_t i = 0; i < ids.size(); ++i) ids[i] = (int32_t) ((i * 7 + i / c.n_slot) % c.ne02);
            if (bad) {
                ids[0] = -1;
                ids[ids.size() - 1] = (int32_t) c.ne02;
            }
            auto p = make_routed(be, c.t, c.k, c.m, c.ne02, c.n_slot, c.n_tok, c.shared, ids, seed++);
            std::string kernel;
            const std::vector<float> gpu = run_gpu(be, *p, &kernel);
            const std::string what = std::string(vorn_type_name(c.t)) + (bad ? " with bad ids" : "");
            EXPECT_EQ(kernel, c.kernel) << what;
            std::vector<float> cpu;
            if (!bad) {
                EXPECT_EQ(vorn_backend_graph_compute(be.cpu, p->graph), VORN_STATUS_SUCCESS);
                cpu = read_floats(p->out);
            }
            const bool tiled = strncmp(c.kernel, "kernel_mul_mm_", 14) == 0;
            for (int64_t t = 0; t < c.n_tok; ++t) {
                for (int64_t s = 0; s < c.n_slot; ++s) {
                    const size_t row = (size_t) (t * c.n_slot + s) * c.m;
                    std::vector<double> ref, tol, tol_cpu;
                    if (!routed_ref(*p, s, t, ids[t * c.n_slot + s], ref, tol, tiled, &tol_cpu)) {
                        for (int64_t i = 0; i < c.m; ++i) ASSERT_EQ(gpu[row + i], 0.0f) << what << ": token " << t << " slot " << s;
                        continue;
                    }
                    for (int64_t i = 0; i < c.m; ++i) {
                        ASSERT_LE(fabs(gpu[row + i] - ref[i]), tol[i]) << what << ": token " << t << " slot " << s << " row " << i;
                        if (!bad) {
                            ASSERT_LE(fabs((double) gpu[row + i] - cpu[row + i]), tol_cpu[i]) << what << ": against the CPU";
                        }
                    }
                }
            }
        }
    }
}

// An expert named twice by every token: its list holds one entry per token
// and stops there; the rows it cannot take are zeroed, the next expert's
// list is untouched, and an expert nobody names changes nothing.
TEST(MetalMulMat, RoutedListsStopWhenFull) {
    backends be;
    const int64_t n_slot = 4, n_tok = 33, k = 64, m = 8;
    std::vector<int32_t> ids;
    for (int64_t t = 0; t < n_tok; ++t) {
        for (int32_t id : {1, 1, 2, 0}) ids.push_back(id);
    }
    // expert 3 is named by no token: its threadgroups find an empty list
    auto p = make_routed(be, VORN_TYPE_F16, k, m, 4, n_slot, n_tok, false, ids, 600);
    std::string kernel;
    const std::vector<float> gpu = run_gpu(be, *p, &kernel);
    EXPECT_EQ(kernel, "kernel_mul_mm_id_f16_f32");
    int64_t computed_twice = 0;
    for (int64_t t = 0; t < n_tok; ++t) {
        for (int64_t s = 0; s < n_slot; ++s) {
            std::vector<double> ref, tol;
            ASSERT_TRUE(routed_ref(*p, s, t, ids[t * n_slot + s], ref, tol, true));
            const float * row = gpu.data() + (t * n_slot + s) * m;
            bool zero = true, right = true;
            for (int64_t i = 0; i < m; ++i) {
                zero = zero && row[i] == 0.0f;
                right = right && fabs(row[i] - ref[i]) <= tol[i];
            }
            if (s >= 2) {
                ASSERT_TRUE(right) << "token " << t << " slot " << s;
            } else {
                ASSERT_TRUE(right || zero) << "token " << t << " slot " << s;
                computed_twice += right ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(computed_twice, n_tok);
}

// The support rows: a weight type without a GPU dequantiser, activations
// without an instance, the transform hint, and the layouts the kernels
// cannot read run on the CPU.
TEST(MetalMulMat, SupportRows) {
    standin on;
    device_ptr dev = make_device();
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    auto mm = [&](vorn_type wt, vorn_type xt) {
        return vorn_mul_mat(ctx, vorn_new_tensor_2d(ctx, wt, 256, 4), vorn_new_tensor_2d(ctx, xt, 256, 3));
    };
    struct row { vorn_tensor * node; bool want; const char * what; };
    vorn_tensor * hinted = mm(VORN_TYPE_F32, VORN_TYPE_F32);
    vorn_mul_mat_set_hint(hinted, VORN_MUL_MAT_HINT_FWHT);
    vorn_tensor * wide = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 256, 6);
    vorn_tensor * transposed_x = vorn_mul_mat(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 6, 4),
                                              vorn_transpose(ctx, wide));
    vorn_tensor * ids = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, 2, 3);
    vorn_tensor * experts = vorn_new_tensor_3d(ctx, VORN_TYPE_Q4_K, 256, 4, 5);
    const row rows[] = {
        {mm(VORN_TYPE_Q4_0, VORN_TYPE_F32), true, "q4_0 weights"},
        {mm(VORN_TYPE_Q6_K, VORN_TYPE_F32), true, "q6_K weights"},
        {mm(VORN_TYPE_F16, VORN_TYPE_F16), true, "f16 with f16 activations"},
        {mm(VORN_TYPE_IQ2_XXS, VORN_TYPE_F32), true, "iq2_xxs weights"},
        {mm(VORN_TYPE_IQ1_M, VORN_TYPE_F32), true, "iq1_m weights"},
        {mm(VORN_TYPE_IQ3_S, VORN_TYPE_F16), false, "f16 activations with iq3_s weights"},
        {mm(VORN_TYPE_TQ1_0, VORN_TYPE_F32), false, "ternary weights"},
        {mm(VORN_TYPE_F32, VORN_TYPE_F16), false, "f16 activations with f32 weights"},
        {mm(VORN_TYPE_Q8_0, VORN_TYPE_F16), false, "f16 activations with q8_0 weights"},
        {hinted, false, "the transform hint"},
        {transposed_x, false, "transposed activations"},
        {vorn_mul_mat_id(ctx, experts, vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 256, 2, 3), ids), true, "routed q4_K"},
        {vorn_mul_mat_id(ctx, experts, vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 256, 2, 3), ids), false, "routed f16 activations"},
        {vorn_mul_mat_id(ctx, vorn_new_tensor_3d(ctx, VORN_TYPE_IQ4_XS, 256, 4, 5),
                         vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 256, 2, 3), ids), true, "routed iq4_xs"},
    };
    for (const row & r : rows) EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), r.node), r.want) << r.what;

    // no simdgroup reduction: no product at all
    vorn_metal_device_props saved = dev->props;
    dev->props.has_simdgroup_reduction = false;
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), rows[0].node));
    dev->props = saved;
    vorn_free(ctx);
}

// The getters' launch parameters, a device with a tensor unit included.
TEST(MetalMulMat, GetterParameters) {
    standin on;
    device_ptr dev = make_device();
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    auto node = [&](vorn_type t, int64_t k, int64_t m, int64_t n) {
        return vorn_mul_mat(ctx, vorn_new_tensor_2d(ctx, t, k, m), vorn_new_tensor_2d(ctx, VORN_TYPE_F32, k, n));
    };
    struct mv_row { vorn_type t; int64_t k; int nsg, nr0; uint64_t smem; };
    const mv_row mv[] = {
        {VORN_TYPE_F16, 16, 1, 32, 0}, {VORN_TYPE_F16, 4096, 4, 2, 256}, {VORN_TYPE_F16, 200, 2, 2, 256},
        {VORN_TYPE_Q4_0, 256, 2, 4, 0}, {VORN_TYPE_Q8_0, 256, 4, 2, 256}, {VORN_TYPE_Q5_K, 256, 2, 1, 0},
        {VORN_TYPE_Q6_K, 256, 2, 2, 0},
    };
    for (const mv_row & r : mv) {
        const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_mul_mv(dev->library, node(r.t, r.k, 8, 1));
        EXPECT_NE(p.pipeline, nullptr) << vorn_type_name(r.t) << " " << r.k;
        EXPECT_EQ(p.nsg, r.nsg) << vorn_type_name(r.t) << " " << r.k;
        EXPECT_EQ(p.nr0, r.nr0) << vorn_type_name(r.t) << " " << r.k;
        EXPECT_EQ(p.smem, r.smem) << vorn_type_name(r.t) << " " << r.k;
    }
    const vorn_metal_pipeline_with_params ragged = vorn_metal_library_get_pipeline_mul_mm(dev->library, node(VORN_TYPE_F16, 4096, 4096, 33));
    EXPECT_EQ(ragged.smem, 8192u);
    EXPECT_EQ(ragged.nr1, 32);
    const vorn_metal_pipeline_with_params whole = vorn_metal_library_get_pipeline_mul_mm(dev->library, node(VORN_TYPE_F16, 4096, 4096, 64));
    EXPECT_EQ(whole.smem, 6144u);
    // a device with a tensor unit still gets the tile of the kernel the
    // source has (the simdgroup form): 32 columns and both tiles staged
    dev->props.has_tensor = true;
    const vorn_metal_pipeline_with_params tensor = vorn_metal_library_get_pipeline_mul_mm(dev->library, node(VORN_TYPE_F16, 4096, 4096, 64));
    EXPECT_EQ(tensor.nr1, 32);
    EXPECT_EQ(tensor.smem, 6144u);
    dev->props.has_tensor = false;
    // the map pass asks for ne02*ne20*2 bytes; the encoder rounds to 16
    const vorn_metal_pipeline_with_params map = vorn_metal_library_get_pipeline_mul_mm_id_map0(dev->library, 5, 1);
    EXPECT_NE(map.pipeline, nullptr);
    EXPECT_EQ(map.smem, 10u);
    vorn_free(ctx);
}

// MXFP4 blocks with the smallest shared exponents scale by their subnormal
// powers of two, not by zero; a large one by its power. The vector kernels
// keep float weights; the tile stages half values, whose range such
// weights leave.
TEST(MetalMulMat, Mxfp4ExtremeExponents) {
    backends be;
    const uint8_t exps[4] = {0, 1, 2, 200};
    for (int64_t n : {1, 2}) {
        const mm_case c = {VORN_TYPE_MXFP4, 128, 4, n, 1, 1, 1, 1, false,
                           n == 1 ? "kernel_mul_mv_mxfp4_f32" : "kernel_mul_mv_ext_mxfp4_f32_r1_2"};
        auto p = make_product(be, c, 700 + n);
        std::vector<uint8_t> w(vorn_nbytes(p->a));
        const size_t blk = vorn_type_size(VORN_TYPE_MXFP4);
        cpu_test::lcg g(7);
        for (size_t b = 0; b < w.size() / blk; ++b) {
            w[b * blk] = exps[b / 4];  // four blocks per row
            for (size_t i = 1; i < blk; ++i) w[b * blk + i] = (uint8_t) ((g.next() * 0.5f + 0.5f) * 255.0f);
        }
        vorn_backend_tensor_set(p->a, w.data(), 0, w.size());
        std::string kernel;
        const std::vector<float> gpu = run_gpu(be, *p, &kernel);
        EXPECT_EQ(kernel, c.kernel);
        for (int64_t r = 0; r < 4; ++r) EXPECT_NE(gpu[r], 0.0f) << "row " << r;
        check_product(be, *p, gpu, false, describe(c));
    }
}

namespace {

// A GPU with the tensor unit: family Metal4 and a name the rule admits.
mtl::device_desc tensor_desc() {
    mtl::device_desc d = mtl::default_device_desc();
    d.name = "Apple M5 (stand-in)";
    d.families.insert(mtl::FAMILY_METAL4);
    return d;
}

// The products on a device with the tensor unit, in place of the
// registry's (made first, without the unit), whose buffers it shares.
struct tensor_backends : backends {
    device_ptr dev;
    vorn_backend_device fw = {};
    vorn_backend_t plain_gpu = nullptr;
    tensor_backends() {
        mtl::set_device_desc(tensor_desc());
        dev = make_device();
        fw = *vorn_backend_reg_dev_get(vorn_backend_metal_reg(), 0);
        fw.context = dev.get();
        plain_gpu = gpu;
        gpu = vorn_backend_metal_new(&fw);
    }
    ~tensor_backends() {
        vorn_backend_free(gpu);
        gpu = plain_gpu;
    }
};

// The threadgroups and threads of the tiled product's dispatches.
struct tile_dispatches {
    std::mutex mu;
    std::vector<mtl::dispatch_record> seen;
    tile_dispatches() {
        mtl::set_dispatch_observer([this](const mtl::dispatch_record & r) {
            if (r.function.rfind("kernel_mul_mm_", 0) == 0 && r.function.find("map0") == std::string::npos) {
                std::lock_guard<std::mutex> lock(mu);
                seen.push_back(r);
            }
        });
    }
    ~tile_dispatches() { mtl::set_dispatch_observer(nullptr); }
};

} // namespace

// A device with the tensor unit builds its library with the tensor macro
// and runs the unit's form of the tile: 128 activation rows a threadgroup,
// only the weights staged (4096 bytes), the activations read in full
// precision. Shapes reach both sides of bci (K a multiple of 32) and bco
// (a whole 64 x 128 tile or edges in either direction).
TEST(MetalMulMat, TensorUnitTile) {
    tensor_backends be;
    ASSERT_TRUE(be.dev->props.has_tensor);
    ASSERT_NE(be.dev->library, nullptr);
    EXPECT_TRUE(be.dev->library->tensor_form);
    const mm_case cases[] = {
        {VORN_TYPE_F32, 64, 64, 128, 1, 1, 1, 1, false, "kernel_mul_mm_f32_f32"},     // whole tile
        {VORN_TYPE_F16, 72, 70, 130, 1, 1, 1, 1, false, "kernel_mul_mm_f16_f32"},     // K ragged, edges both ways
        {VORN_TYPE_Q8_0, 64, 64, 20, 1, 1, 1, 1, false, "kernel_mul_mm_q8_0_f32"},    // rows whole, columns short
        {VORN_TYPE_Q4_K, 256, 9, 12, 1, 1, 1, 1, false, "kernel_mul_mm_q4_K_f32"},
        {VORN_TYPE_IQ4_NL, 64, 66, 9, 1, 1, 1, 1, false, "kernel_mul_mm_iq4_nl_f32"},
        {VORN_TYPE_BF16, 96, 17, 9, 2, 1, 4, 1, true, "kernel_mul_mm_bf16_f32"},      // broadcast, permuted
    };
    uint64_t seed = 800;
    for (const mm_case & c : cases) {
        auto p = make_product(be, c, seed++);
        tile_dispatches tiles;
        std::string kernel;
        const std::vector<float> gpu = run_gpu(be, *p, &kernel);
        const std::string what = describe(c);
        EXPECT_EQ(kernel, c.kernel) << what;
        ASSERT_EQ(tiles.seen.size(), 1u) << what;
        EXPECT_EQ(tiles.seen[0].groups.x, (uint32_t) ((c.n + 127) / 128)) << what;
        EXPECT_EQ(tiles.seen[0].groups.y, (uint32_t) ((c.m + 63) / 64)) << what;
        EXPECT_EQ(tiles.seen[0].threads.x * tiles.seen[0].threads.y, 128u) << what;
        const vorn_metal_pipeline_with_params pp = vorn_metal_library_get_pipeline_mul_mm(be.dev->library, p->out);
        EXPECT_EQ(pp.nr1, 128) << what;
        EXPECT_EQ(pp.smem, 4096u) << what;
        check_product(be, *p, gpu, TENSOR_TILE, what);
    }
    // activations in half precision too
    const mm_case h = {VORN_TYPE_F16, 64, 20, 10, 1, 1, 1, 1, false, "kernel_mul_mm_f16_f16"};
    auto p = make_product(be, h, seed++, VORN_TYPE_F16);
    std::string kernel;
    const std::vector<float> gpu = run_gpu(be, *p, &kernel);
    EXPECT_EQ(kernel, h.kernel);
    check_product(be, *p, gpu, TENSOR_TILE, describe(h));
}

// The tensor unit's tile gives the same bytes in every executor order.
TEST(MetalMulMat, TensorUnitTileSameBytesInEveryOrder) {
    tensor_backends be;
    const mm_case c = {VORN_TYPE_Q4_0, 64, 65, 33, 1, 1, 1, 1, false, "kernel_mul_mm_q4_0_f32"};
    auto p = make_product(be, c, 900);
    const vorn_gpu::exec_options orders[] = {{1, false, false, false}, {8, true, true, true}, {3, true, false, false}};
    std::vector<float> first;
    for (const auto & o : orders) {
        exec_mode mode(o);
        const std::vector<float> got = run_gpu(be, *p);
        if (first.empty()) {
            first = got;
        } else {
            ASSERT_EQ(memcmp(first.data(), got.data(), got.size() * sizeof(float)), 0);
        }
    }
}

// The routed product's tiles through the tensor unit: staged as in the
// simdgroup form (both tiles half), so its bound is the simdgroup tile's.
TEST(MetalMulMat, TensorUnitRoutedProduct) {
    tensor_backends be;
    struct routed_case { vorn_type t; int64_t k, m, ne02, n_slot, n_tok; bool shared; };
    const routed_case cases[] = {
        {VORN_TYPE_Q8_0, 64, 70, 4, 2, 33, false},
        {VORN_TYPE_F32, 72, 9, 3, 1, 32, true},
    };
    uint64_t seed = 950;
    for (const routed_case & c : cases) {
        std::vector<int32_t> ids(c.n_slot * c.n_tok);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = (int32_t) ((i * 7 + i / c.n_slot) % c.ne02);
        ids[0] = -1;  // names no expert: its row is zeroed
        auto p = make_routed(be, c.t, c.k, c.m, c.ne02, c.n_slot, c.n_tok, c.shared, ids, seed++);
        std::string kernel;
        const std::vector<float> gpu = run_gpu(be, *p, &kernel);
        const std::string what = vorn_type_name(c.t);
        EXPECT_EQ(kernel, "kernel_mul_mm_id_" + what + "_f32");
        for (int64_t t = 0; t < c.n_tok; ++t) {
            for (int64_t s = 0; s < c.n_slot; ++s) {
                const size_t row = (size_t) (t * c.n_slot + s) * c.m;
                std::vector<double> ref, tol;
                if (!routed_ref(*p, s, t, ids[t * c.n_slot + s], ref, tol, SIMD_TILE)) {
                    for (int64_t i = 0; i < c.m; ++i) ASSERT_EQ(gpu[row + i], 0.0f) << what;
                    continue;
                }
                for (int64_t i = 0; i < c.m; ++i) {
                    ASSERT_LE(fabs(gpu[row + i] - ref[i]), tol[i]) << what << ": token " << t << " slot " << s << " row " << i;
                }
            }
        }
    }
}

} // namespace metal_mul_mat_tests
