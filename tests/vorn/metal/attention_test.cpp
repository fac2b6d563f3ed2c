// Fused attention on the stand-in GPU: a table of shapes that reaches the
// tiled and the single-query kernels, the pad and mask-block passes, grouped
// heads, strided K/V views, masks with skipped and all-zero blocks, sinks,
// ALiBi slopes and soft-capping; each against a double-precision reference
// written here and against the CPU backend, and the same bytes with the
// executor's lanes and threadgroups in reverse order. Then which nodes the
// device takes.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <math.h>
#include <string.h>

#include <memory>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_attention_tests {

namespace {

enum mask_kind { NO_MASK, RANDOM_MASK, CAUSAL_MASK, DEAD_ROW_MASK };

struct fa_case {
    const char * what;
    vorn_type kv;
    int dk, dv, nq, nkv, nh, nh_kv;
    mask_kind mask;
    int mask_rows;          // 0: the query count
    bool strided;           // K/V as head views of one interleaved row per cell
    bool sinks;
    float max_bias, softcap;
    const char * kernels;   // the pipelines bound, in order
    int mask_cols = 0;      // 0: the key count
};

float h_round(float x) { return vorn_fp16_to_fp32(vorn_fp32_to_fp16(x)); }
float bf_round(float x) { return vorn_bf16_to_fp32(vorn_fp32_to_bf16(x)); }

struct fa_graph {
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * out = nullptr;
    // the inputs as the kernels see them (K/V rounded to their type)
    std::vector<float> q, k, v, mask, sinks;
    ~fa_graph() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};

void set_values(vorn_tensor * t, const std::vector<float> & v) {
    const size_t n = v.size();
    if (t->type == VORN_TYPE_F32) {
        vorn_backend_tensor_set(t, v.data(), 0, n * 4);
    } else if (t->type == VORN_TYPE_F16) {
        std::vector<vorn_fp16_t> h(n);
        for (size_t i = 0; i < n; ++i) h[i] = vorn_fp32_to_fp16(v[i]);
        vorn_backend_tensor_set(t, h.data(), 0, n * 2);
    } else {
        std::vector<vorn_bf16_t> h(n);
        for (size_t i = 0; i < n; ++i) h[i] = vorn_fp32_to_bf16(v[i]);
        vorn_backend_tensor_set(t, h.data(), 0, n * 2);
    }
}

float round_to(vorn_type t, float x) { return t == VORN_TYPE_F16 ? h_round(x) : t == VORN_TYPE_BF16 ? bf_round(x) : x; }

std::unique_ptr<fa_graph> build(vorn_backend_t cpu, const fa_case & c, uint64_t seed) {
    auto g = std::make_unique<fa_graph>();
    g->ctx = vorn_init({16 << 20, nullptr, true});
    vorn_context * ctx = g->ctx;
    vorn_tensor * q = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.dk, c.nq, c.nh, 1);
    vorn_tensor * k, * v, * kall = nullptr, * vall = nullptr;
    if (c.strided) {
        // one row per cell holding every head, as a key/value cache stores them
        kall = vorn_new_tensor_2d(ctx, c.kv, c.dk * c.nh_kv, c.nkv);
        vall = vorn_new_tensor_2d(ctx, c.kv, c.dv * c.nh_kv, c.nkv);
        k = vorn_view_3d(ctx, kall, c.dk, c.nkv, c.nh_kv, kall->nb[1], vorn_row_size(c.kv, c.dk), 0);
        v = vorn_view_3d(ctx, vall, c.dv, c.nkv, c.nh_kv, vall->nb[1], vorn_row_size(c.kv, c.dv), 0);
    } else {
        k = vorn_new_tensor_3d(ctx, c.kv, c.dk, c.nkv, c.nh_kv);
        v = vorn_new_tensor_3d(ctx, c.kv, c.dv, c.nkv, c.nh_kv);
    }
    vorn_tensor * m = nullptr;
    const int mrows = c.mask_rows ? c.mask_rows : c.nq;
    const int mcols = c.mask_cols ? c.mask_cols : c.nkv;
    if (c.mask != NO_MASK) m = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, mcols, mrows);
    const float scale = 1.0f / sqrtf((float) c.dk);
    vorn_tensor * out = vorn_flash_attn_ext(ctx, q, k, v, m, scale, c.max_bias, c.softcap);
    vorn_flash_attn_ext_set_prec(out, VORN_PREC_F32);
    vorn_tensor * s = nullptr;
    if (c.sinks) {
        s = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, c.nh);
        vorn_flash_attn_ext_add_sinks(out, s);
    }
    vorn_set_output(out);
    g->out = out;
    g->graph = vorn_new_graph_custom(ctx, 64, false);
    vorn_build_forward_expand(g->graph, out);
    g->buf = vorn_backend_alloc_ctx_tensors(ctx, cpu);

    cpu_test::lcg r(seed);
    auto fill = [&](vorn_tensor * t, size_t n, float amp, std::vector<float> & keep) {
        keep.resize(n);
        if (vorn_is_quantized(t->type)) {
            // blocks from the reference quantiser; kept as they decode
            for (float & x : keep) x = amp * r.next();
            std::vector<uint8_t> bytes(vorn_nbytes(t));
            vorn_quantize_chunk(t->type, keep.data(), bytes.data(), 0, (int64_t) n / t->ne[0], t->ne[0], nullptr);
            vorn_get_type_traits(t->type)->to_float(bytes.data(), keep.data(), (int64_t) n);
            vorn_backend_tensor_set(t, bytes.data(), 0, bytes.size());
            return;
        }
        for (float & x : keep) x = round_to(t->type, amp * r.next());
        set_values(t, keep);
    };
    fill(q, (size_t) c.dk * c.nq * c.nh, 1.0f, g->q);
    fill(c.strided ? kall : k, (size_t) c.dk * c.nkv * c.nh_kv, 1.0f, g->k);
    fill(c.strided ? vall : v, (size_t) c.dv * c.nkv * c.nh_kv, 1.0f, g->v);
    if (m) {
        g->mask.resize((size_t) mcols * mrows);
        for (int i = 0; i < mrows; ++i) {
            for (int j = 0; j < mcols; ++j) {
                float x = 0.0f;
                switch (c.mask) {
                    case RANDOM_MASK: x = h_round(2.0f * r.next()); if (j % 7 == 3) x = -INFINITY; break;
                    // whole 64-cell blocks masked out, others all zero
                    case CAUSAL_MASK: x = j > 64 * (i / 8 + 1) + 5 ? -INFINITY : 0.0f; break;
                    case DEAD_ROW_MASK: x = i == 2 ? -INFINITY : 0.0f; break;
                    default: break;
                }
                g->mask[(size_t) i * mcols + j] = x;
            }
        }
        set_values(m, g->mask);
    }
    if (s) {
        g->sinks.resize(c.nh);
        for (int h = 0; h < c.nh; ++h) g->sinks[h] = h == 0 ? 40.0f : 2.0f * r.next();
        set_values(s, g->sinks);
    }
    return g;
}

// Q rounded as the kernels hold it; everything else in double.
std::vector<double> reference(const fa_case & c, const fa_graph & g) {
    std::vector<double> out((size_t) c.dv * c.nh * c.nq, 0.0);
    const double scale = 1.0 / sqrt((double) c.dk);
    const int n_head_log2 = 1 << (int) floor(log2((double) c.nh));
    const double m0 = pow(2.0, -c.max_bias / n_head_log2), m1 = pow(2.0, -(c.max_bias / 2.0) / n_head_log2);
    const int mcols = c.mask_cols ? c.mask_cols : c.nkv;
    for (int h = 0; h < c.nh; ++h) {
        const int hk = h / (c.nh / c.nh_kv);
        const double slope = c.max_bias > 0 ? (h < n_head_log2 ? pow(m0, h + 1) : pow(m1, 2 * (h - n_head_log2) + 1)) : 1.0;
        for (int i = 0; i < c.nq; ++i) {
            std::vector<double> s(c.nkv);
            double mx = -INFINITY;
            for (int j = 0; j < c.nkv; ++j) {
                double d = 0;
                for (int e = 0; e < c.dk; ++e) {
                    const float qv = c.kv == VORN_TYPE_BF16 ? bf_round(g.q[((size_t) h * c.nq + i) * c.dk + e])
                                                            : h_round(g.q[((size_t) h * c.nq + i) * c.dk + e]);
                    const size_t ki = c.strided ? (size_t) j * c.dk * c.nh_kv + (size_t) hk * c.dk + e
                                                : ((size_t) hk * c.nkv + j) * c.dk + e;
                    d += (double) qv * g.k[ki];
                }
                d *= scale;
                if (c.softcap != 0.0f) d = c.softcap * tanh(d / c.softcap);
                if (!g.mask.empty()) d += slope * g.mask[(size_t) i * mcols + j];
                s[j] = d;
                mx = std::max(mx, d);
            }
            if (!g.sinks.empty()) mx = std::max(mx, (double) g.sinks[h]);
            if (mx == -INFINITY) continue;
            double sum = g.sinks.empty() ? 0.0 : exp(g.sinks[h] - mx);
            for (int j = 0; j < c.nkv; ++j) sum += exp(s[j] - mx);
            for (int e = 0; e < c.dv; ++e) {
                double o = 0;
                for (int j = 0; j < c.nkv; ++j) {
                    const size_t vi = c.strided ? (size_t) j * c.dv * c.nh_kv + (size_t) hk * c.dv + e
                                                : ((size_t) hk * c.nkv + j) * c.dv + e;
                    o += exp(s[j] - mx) * g.v[vi];
                }
                out[((size_t) i * c.nh + h) * c.dv + e] = o / sum;
            }
        }
    }
    return out;
}

std::vector<float> run_gpu(backends & b, const fa_graph & g) {
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, g.graph);
    EXPECT_NE(copy.buffer, nullptr);
    vorn_tensor * out = nullptr;
    for (int i = 0; i < g.graph->n_nodes; ++i) {
        if (g.graph->nodes[i] == g.out) out = copy.graph->nodes[i];
    }
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, copy.graph), VORN_STATUS_SUCCESS);
    std::vector<float> res = read_floats(out);
    vorn_backend_graph_copy_free(copy);
    return res;
}

// Every output within tol of the reference, per element.
void expect_near(const std::vector<float> & got, const std::vector<double> & want, double tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(fabs(got[i] - want[i]) <= tol) << what << ": element " << i << ": " << got[i] << " vs " << want[i];
    }
}

const fa_case k_cases[] = {
    // the speech model's decoder step: one query, F16 cache views, a mask, a ragged key count
    {"decoder step", VORN_TYPE_F16, 64, 64, 1, 37, 4, 4, RANDOM_MASK, 0, true, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_f16_dk64_dv64 kernel_flash_attn_ext_vec_reduce"},
    // the encoder window: many queries, no mask, keys not a multiple of 64
    {"encoder window", VORN_TYPE_F16, 64, 64, 21, 75, 2, 2, NO_MASK, 0, true, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_f16_dk64_dv64"},
    {"19 queries: single-query", VORN_TYPE_F16, 64, 64, 19, 64, 2, 1, NO_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_vec_f16_dk64_dv64 kernel_flash_attn_ext_vec_reduce"},
    // mask rows not a multiple of 8, grouped heads, mask blocks of every code
    {"20 queries: tiled, ragged mask rows", VORN_TYPE_F16, 64, 64, 20, 200, 4, 2, CAUSAL_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_blk kernel_flash_attn_ext_f16_dk64_dv64"},
    {"head 80 always tiled", VORN_TYPE_F16, 80, 80, 2, 64, 2, 2, RANDOM_MASK, 3, false, false, 0, 0,
     "kernel_flash_attn_ext_blk kernel_flash_attn_ext_f16_dk80_dv80"},
    {"F32 keys, no pad", VORN_TYPE_F32, 32, 32, 9, 64, 3, 3, NO_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_vec_f32_dk32_dv32 kernel_flash_attn_ext_vec_reduce"},
    {"BF16, tiled", VORN_TYPE_BF16, 32, 32, 24, 40, 2, 2, RANDOM_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_blk kernel_flash_attn_ext_bf16_dk32_dv32"},
    {"sinks, slopes, soft cap (tiled)", VORN_TYPE_F16, 64, 64, 24, 50, 3, 3, RANDOM_MASK, 0, false, true, 8.0f, 20.0f,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_blk kernel_flash_attn_ext_f16_dk64_dv64"},
    {"sinks, slopes, soft cap (single-query)", VORN_TYPE_F16, 64, 64, 2, 50, 3, 3, RANDOM_MASK, 0, false, true, 8.0f, 20.0f,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_f16_dk64_dv64 kernel_flash_attn_ext_vec_reduce"},
    {"a row masked everywhere (tiled)", VORN_TYPE_F16, 64, 64, 21, 64, 1, 1, DEAD_ROW_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_blk kernel_flash_attn_ext_f16_dk64_dv64"},
    {"a row masked everywhere (single-query)", VORN_TYPE_F16, 64, 64, 4, 33, 1, 1, DEAD_ROW_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_f16_dk64_dv64 kernel_flash_attn_ext_vec_reduce"},
    // a mask wider than the keys: its codes are laid out by the key count,
    // as the attention kernel reads them
    {"mask wider than the keys", VORN_TYPE_F16, 64, 64, 24, 100, 2, 2, CAUSAL_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_blk kernel_flash_attn_ext_f16_dk64_dv64", 256},
    // long key ranges: two and four simdgroups per workgroup, merged in pairs
    {"2100 keys: two simdgroups", VORN_TYPE_F16, 32, 32, 1, 2100, 1, 1, RANDOM_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_f16_dk32_dv32 kernel_flash_attn_ext_vec_reduce"},
    {"4100 keys: four simdgroups", VORN_TYPE_F16, 32, 32, 1, 4100, 1, 1, NO_MASK, 0, false, true, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_f16_dk32_dv32 kernel_flash_attn_ext_vec_reduce"},
    {"head 192 with values of 128", VORN_TYPE_F16, 192, 128, 1, 20, 1, 1, NO_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_f16_dk192_dv128 kernel_flash_attn_ext_vec_reduce"},
    // block-quantised caches: every block type through one kernel or the other
    {"q8_0 decoder step", VORN_TYPE_Q8_0, 64, 64, 1, 37, 2, 2, RANDOM_MASK, 0, true, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_q8_0_dk64_dv64 kernel_flash_attn_ext_vec_reduce"},
    {"q8_0 tiled", VORN_TYPE_Q8_0, 64, 64, 20, 40, 2, 1, CAUSAL_MASK, 0, true, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_blk kernel_flash_attn_ext_q8_0_dk64_dv64"},
    {"q4_0 tiled", VORN_TYPE_Q4_0, 32, 32, 24, 40, 2, 2, RANDOM_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_blk kernel_flash_attn_ext_q4_0_dk32_dv32"},
    {"q4_1 single-query", VORN_TYPE_Q4_1, 32, 32, 2, 33, 2, 2, NO_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_q4_1_dk32_dv32 kernel_flash_attn_ext_vec_reduce"},
    {"q5_0 single-query, no pad", VORN_TYPE_Q5_0, 96, 96, 9, 64, 1, 1, NO_MASK, 0, false, false, 0, 0,
     "kernel_flash_attn_ext_vec_q5_0_dk96_dv96 kernel_flash_attn_ext_vec_reduce"},
    {"q5_1 single-query, sinks", VORN_TYPE_Q5_1, 64, 64, 1, 30, 2, 2, RANDOM_MASK, 0, false, true, 0, 0,
     "kernel_flash_attn_ext_pad kernel_flash_attn_ext_vec_q5_1_dk64_dv64 kernel_flash_attn_ext_vec_reduce"},
};

} // namespace

TEST(MetalAttention, MatchesAReferenceAndTheCpuInEveryOrder) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    uint64_t seed = 100;
    for (const fa_case & c : k_cases) {
        auto g = build(b.cpu, c, ++seed);
        const std::string what = c.what;
        const std::vector<double> want = reference(c, *g);

        std::vector<std::string> bound;
        vorn_metal_test_record_pipelines(&bound);
        const std::vector<float> got = run_gpu(b, *g);
        vorn_metal_test_record_pipelines(nullptr);
        std::string kernels;
        for (const std::string & k : bound) kernels += (kernels.empty() ? "" : " ") + k;
        EXPECT_EQ(kernels, c.kernels) << what;

        // Inputs lie in [-1, 1] and the kernels hold exactly what the
        // reference uses, so the error is float rounding: of each score's
        // dk-term sum (scaled, then exp turns it into a relative error of
        // the weight), and of the weighted sum over the keys and the
        // normaliser. Outputs lie in [-1, 1] too.
        const double u = ldexp(1.0, -24);
        const double tol = u * (4.0 * c.dk * sqrt((double) c.dk) + 4.0 * c.nkv + 64.0);
        expect_near(got, want, tol, what + " against the reference");

        // The CPU keeps Q in single precision for F32 keys, rounds it to
        // half for F16 ones and to 8-bit blocks (amax/127 steps, the block
        // scale in half) for block-quantised ones: a score moves by at most
        // that rounding times its terms' absolute sum (|k| <= kmax, at most
        // kmax*sqrt(dk) after the scale), and the output by twice that.
        ASSERT_EQ(vorn_backend_graph_compute(b.cpu, g->graph), VORN_STATUS_SUCCESS);
        const std::vector<float> cpu = read_floats(g->out);
        double kmax = 1.0;
        for (float x : g->k) kmax = std::max(kmax, (double) fabsf(x));
        const double qstep = c.kv == VORN_TYPE_F32 ? ldexp(1.0, -11)
                             : vorn_is_quantized(c.kv) ? 1.01 / 254.0 + ldexp(1.0, -11) + ldexp(1.0, -9) : 0.0;
        const double qtol = 2.0 * qstep * kmax * sqrt((double) c.dk);
        std::vector<double> cpu_d(cpu.begin(), cpu.end());
        expect_near(got, cpu_d, 2.0 * tol + qtol, what + " against the CPU");

        if (c.mask == DEAD_ROW_MASK) {
            for (int h = 0; h < c.nh; ++h) {
                for (int e = 0; e < c.dv; ++e) EXPECT_EQ(got[((size_t) 2 * c.nh + h) * c.dv + e], 0.0f) << what;
            }
        }
        if (c.sinks) {
            // head 0's sink dominates every score: its outputs vanish
            for (int i = 0; i < c.nq; ++i) {
                for (int e = 0; e < c.dv; ++e) EXPECT_LT(fabsf(got[((size_t) i * c.nh) * c.dv + e]), 1e-6f) << what;
            }
        }

        for (const vorn_gpu::exec_options & o : {vorn_gpu::exec_options{1, true, true, false},
                                                  vorn_gpu::exec_options{3, false, true, true}}) {
            exec_mode mode(o);
            const std::vector<float> again = run_gpu(b, *g);
            EXPECT_EQ(memcmp(again.data(), got.data(), got.size() * sizeof(float)), 0) << what << ": another order";
        }
    }
}

TEST(MetalAttention, SupportNamesWhatHasAKernel) {
    standin on;
    device_ptr dev = make_device();
    ASSERT_NE(dev->mtl_device, nullptr);
    vorn_context * ctx = vorn_init({8 << 20, nullptr, true});
    auto node = [&](vorn_type qt, vorn_type kt, vorn_type vt, int dk, int dv, int nq, int nkv, vorn_type mt, int mrows) {
        vorn_tensor * q = vorn_new_tensor_3d(ctx, qt, dk, nq, 2);
        vorn_tensor * k = vorn_new_tensor_3d(ctx, kt, dk, nkv, 2);
        vorn_tensor * v = vorn_new_tensor_3d(ctx, vt, dv, nkv, 2);
        vorn_tensor * m = mt == VORN_TYPE_COUNT ? nullptr : vorn_new_tensor_2d(ctx, mt, nkv, mrows);
        vorn_tensor * t = vorn_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
        // set after construction: the constructor itself refuses some of these
        t->src[0] = q;
        t->src[3] = m;
        return t;
    };
    const vorn_type F32 = VORN_TYPE_F32, F16 = VORN_TYPE_F16, NONE = VORN_TYPE_COUNT;
    const struct { const char * what; bool ok; vorn_tensor * t; } rows[] = {
        {"F16 head 64", true, node(F32, F16, F16, 64, 64, 1, 100, F16, 1)},
        {"head 576 with values of 512", true, node(F32, F16, F16, 576, 512, 30, 64, NONE, 0)},
        {"head 192 with values of 64: no instance", false, node(F32, F16, F16, 192, 64, 30, 64, NONE, 0)},
        {"head 56: no instance", false, node(F32, F16, F16, 56, 56, 30, 64, NONE, 0)},
        {"head 80 single query: tiled instance", true, node(F32, F16, F16, 80, 80, 1, 64, NONE, 0)},
        {"K F16, V F32", false, node(F32, F16, F32, 64, 64, 1, 64, NONE, 0)},
        {"q8_0 K/V", true, node(F32, VORN_TYPE_Q8_0, VORN_TYPE_Q8_0, 64, 64, 1, 64, NONE, 0)},
        {"q4_1 K/V, tiled", true, node(F32, VORN_TYPE_Q4_1, VORN_TYPE_Q4_1, 128, 128, 30, 64, NONE, 0)},
        {"K q8_0, V q4_0", false, node(F32, VORN_TYPE_Q8_0, VORN_TYPE_Q4_0, 64, 64, 1, 64, NONE, 0)},
        {"iq4_nl K/V: no kernel", false, node(F32, VORN_TYPE_IQ4_NL, VORN_TYPE_IQ4_NL, 64, 64, 1, 64, NONE, 0)},
        {"Q F16", false, node(F16, F16, F16, 64, 64, 1, 64, NONE, 0)},
        {"mask F32", false, node(F32, F16, F16, 64, 64, 1, 64, F32, 1)},
        {"mask shorter than the queries", false, node(F32, F16, F16, 64, 64, 30, 64, F16, 8)},
        {"65536 queries", false, node(F32, F16, F16, 32, 32, 65536, 64, NONE, 0)},
    };
    for (const auto & r : rows) EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), r.t), r.ok) << r.what;

    // A device with less threadgroup memory than the largest tiled kernel
    // needs refuses it rather than failing the dispatch.
    vorn_metal_device_props small = dev->props;
    small.max_theadgroup_memory_size = 16384;
    EXPECT_FALSE(vorn_metal_flash_attn_ext_supported(small, rows[1].t));
    EXPECT_TRUE(vorn_metal_flash_attn_ext_supported(small, rows[0].t));
    vorn_free(ctx);
}

} // namespace metal_attention_tests
