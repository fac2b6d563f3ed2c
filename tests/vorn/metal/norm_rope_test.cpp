// Normalisations, softmax and rotary embeddings on the stand-in GPU: tables
// of cases against double-precision references written here and against the
// CPU backend, the same bytes with lanes and threadgroups reversed; which
// NORM chains fuse into one dispatch; which nodes the device takes.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <memory>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_norm_rope_tests {

namespace {

// Input values by tensor, as stored (F16 inputs rounded).
using values = std::vector<std::vector<float>>;

// Owns the context and the buffer and frees both, so a copy would free them twice; make hands it
// out through unique_ptr. The graph, the output and the inputs are tensors of ctx and die with it.
struct one_case {
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * out = nullptr;
    std::vector<vorn_tensor *> in;
    values v;
    ~one_case() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};

// build: makes the inputs (pushed to `in`) and returns the output; fill
// gives each input's values (by index), default uniform in [-2, 2].
using build_fn = std::function<vorn_tensor *(vorn_context *, std::vector<vorn_tensor *> &)>;
using fill_fn = std::function<float(int input, size_t i, cpu_test::lcg &)>;

// Builds one case in CPU memory, which run_gpu later copies from. A single generator runs through
// the inputs in order, so a seed gives the same values again, while changing the size of one input
// shifts the values of those after it.
std::unique_ptr<one_case> make(vorn_backend_t cpu, const build_fn & build, const fill_fn & fill, uint64_t seed) {
    auto c = std::make_unique<one_case>();
    c->ctx = vorn_init({16 << 20, nullptr, true});
    c->out = build(c->ctx, c->in);
    vorn_set_output(c->out);
    c->graph = vorn_new_graph_custom(c->ctx, 64, false);
    vorn_build_forward_expand(c->graph, c->out);
    // The tensors get their storage here, after build has made all of them and before the loop
    // below writes the inputs.
    c->buf = vorn_backend_alloc_ctx_tensors(c->ctx, cpu);
    cpu_test::lcg g(seed);
    for (size_t k = 0; k < c->in.size(); ++k) {
        vorn_tensor * t = c->in[k];
        std::vector<float> v(vorn_nelements(t));
        for (size_t i = 0; i < v.size(); ++i) v[i] = fill ? fill((int) k, i, g) : 2.0f * g.next();
        if (t->type == VORN_TYPE_F32) {
            vorn_backend_tensor_set(t, v.data(), 0, vorn_nbytes(t));
        } else if (t->type == VORN_TYPE_I32) {
            // The conversion truncates, while v keeps the float for the reference. The two agree
            // because the fills for I32 inputs return whole numbers.
            std::vector<int32_t> iv(v.begin(), v.end());
            vorn_backend_tensor_set(t, iv.data(), 0, vorn_nbytes(t));
        } else {
            // Any type other than F32 and I32 lands here and is written as half floats, so an
            // input of another type needs a branch of its own.
            std::vector<vorn_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                h[i] = vorn_fp32_to_fp16(v[i]);
                // Reading the half back makes the reference work from the number the backends see.
                // Otherwise the input rounding, up to 2^-11 relative, would count as a kernel
                // error. A mask cell of minus infinity survives the round trip, since half has
                // infinities.
                v[i] = vorn_fp16_to_fp32(h[i]);
            }
            vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
        }
        c->v.push_back(v);
    }
    return c;
}

struct gpu_run {
    std::vector<float> out;
    // Read from the backend's context after the compute. One backend serves the whole table and
    // the expected counts are 1 or 2, so the checks need a counter that starts afresh for each
    // computed graph.
    int64_t dispatches = 0;
};

// Copies the case's graph with its data to the GPU, finds the copy of the output, computes it and
// reads it back. The checks are EXPECT because gtest's ASSERT macros return without a value and so
// do not compile in a function that returns one.
gpu_run run_gpu(backends & b, const one_case & c) {
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, c.graph);
    EXPECT_NE(copy.buffer, nullptr);
    vorn_tensor * out = nullptr;
    // The output is matched by its position among the nodes, which relies on the copy keeping the
    // node order. The output has to be a computed node, not a bare input.
    for (int i = 0; i < c.graph->n_nodes; ++i) {
        if (c.graph->nodes[i] == c.out) out = copy.graph->nodes[i];
    }
    // a graph over the copies, as the scheduler builds it: fusion looks at use counts
    vorn_context * gctx = vorn_init({1 << 20, nullptr, true});
    vorn_cgraph * graph = vorn_new_graph_custom(gctx, 64, false);
    vorn_build_forward_expand(graph, out);
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, graph), VORN_STATUS_SUCCESS);
    gpu_run r;
    // The result is read out before the copy is freed, because out belongs to the copy.
    r.out = read_floats(out);
    r.dispatches = vorn_backend_metal_context(b.gpu)->n_dispatches;
    vorn_backend_graph_copy_free(copy);
    vorn_free(gctx);
    return r;
}

// The bound is absolute for references up to 1 in size and relative above: with tol 0.001, a
// reference of 200 allows 0.2 and one of 0.01 allows 0.001. A NaN on either side fails, since its
// comparison is false.
void expect_near(const std::vector<float> & got, const std::vector<double> & want, double tol, const std::string & what) {
    // The sizes are compared first so that got[i] stays in range below.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        const double w = want[i];
        // An infinite reference needs an exact match, because infinity minus infinity is NaN and
        // would fail even a correct result.
        const bool ok = std::isinf(w) ? got[i] == w : fabs(got[i] - w) <= tol * std::max(1.0, fabs(w));
        ASSERT_TRUE(ok) << what << ": element " << i << ": " << got[i] << " vs " << w;
    }
}

// build fixes the order of the inputs, and fill and ref address them by that index, so the three
// have to change together.
struct ref_case {
    const char * what;
    build_fn build;
    fill_fn fill;
    // the reference from the inputs' values
    std::function<std::vector<double>(const values &)> ref;
    double tol;          // relative to max(1, |reference|)
    int64_t dispatches;  // 0: not checked
};

// Half the spacing of floats just above 1, the largest relative error of one rounded float
// operation. The bounds below are multiples of it.
const double U = ldexp(1.0, -24);

// Row normalisation in double: (x - mean) / sqrt(var + eps) (rms: x / sqrt(mean x^2 + eps)).
std::vector<double> ref_norm(const std::vector<float> & x, int64_t n, bool rms, double eps) {
    // The values are taken as rows of n laid end to end, so the size has to be a multiple of n.
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / n; ++r) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < n; ++i) mean += x[r * n + i];
        // With the mean held at 0, the variance loop yields the mean square, so one formula serves
        // both kinds. The row {3, 4}, leaving eps aside, has mean 3.5 and variance 0.25 and gives
        // -1 and 1; as rms it has mean square 12.5 and gives about 0.85 and 1.13.
        mean = rms ? 0.0 : mean / n;
        for (int64_t i = 0; i < n; ++i) var += (x[r * n + i] - mean) * (x[r * n + i] - mean);
        var /= n;
        for (int64_t i = 0; i < n; ++i) y[r * n + i] = (x[r * n + i] - mean) / sqrt(var + eps);
    }
    return y;
}

// Pair 0 turns by the position itself and later pairs turn more slowly. With base 100 and n_dims
// 16, pair 4 has the factor 100^-0.5 = 0.1, so position 22 turns it by 2.2 rad.
double ref_theta(double pos, double base, int pair, int n_dims) { return pos * pow(base, -2.0 * pair / n_dims); }

// Rotary embedding in double, every mode, no YaRN mixing (ext_factor 0),
// freq_scale 1, attn_factor 1.
std::vector<double> ref_rope(const std::vector<float> & x, const std::vector<float> & pos, int64_t ne0, int64_t ne1, int64_t ne2,
                             int n_dims, int mode, const int * sect, double base, bool back) {
    // Starting from a copy of the input lets elements outside the pairs pass through: with rows of
    // 20 and n_dims 12, elements 12 to 19 stay as they were.
    std::vector<double> y(x.begin(), x.end());
    // In vision mode n_dims counts pairs, not elements: 8 covers a row of 16, where the other
    // modes need 16 for the same 8 pairs.
    const int n_pairs = mode == VORN_ROPE_TYPE_VISION ? n_dims : n_dims / 2;
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const size_t row = ((size_t) i2 * ne1 + i1) * ne0;
            for (int p = 0; p < n_pairs; ++p) {
                double theta;
                if (mode == VORN_ROPE_TYPE_NORM || mode == VORN_ROPE_TYPE_NEOX) {
                    theta = ref_theta(pos[i2], base, p, n_dims);
                } else {
                    // The section sizes count pairs. Both tables used here add up to 8, the number
                    // of pairs in their cases, so s equals p; with more pairs than that the
                    // pattern would repeat.
                    const int sd = sect[0] + sect[1] + sect[2] + sect[3];
                    const int s = p % sd;
                    if (mode == VORN_ROPE_TYPE_VISION) {
                        // Positions lie in planes of ne2 values, and vision reads the first two.
                        // The pair number restarts in the second section: with sections {5, 3},
                        // pair 6 takes plane 1 and the frequency of pair 1.
                        const bool first = s < sect[0];
                        theta = ref_theta(pos[first ? i2 : i2 + ne2], base, first ? s : s - sect[0], n_dims);
                    } else {
                        int plane;
                        if (mode == VORN_ROPE_TYPE_IMROPE) {
                            // Planes 0, 1 and 2 take turns until their section is used up, and
                            // what remains goes to plane 3. Sections {3, 2, 2, 1} give the pairs
                            // planes 0, 1, 2, 0, 1, 2, 0, 3: pair 7 would be plane 1's turn, but 7
                            // is not below 3 * 2.
                            plane = (s % 3 == 1 && s < 3 * sect[1]) ? 1 : (s % 3 == 2 && s < 3 * sect[2]) ? 2
                                  : (s % 3 == 0 && s < 3 * sect[0]) ? 0 : 3;
                        } else {
                            // Here the sections are contiguous: {3, 2, 2, 1} gives planes 0, 0, 0,
                            // 1, 1, 2, 2, 3.
                            plane = s < sect[0] ? 0 : s < sect[0] + sect[1] ? 1 : s < sect[0] + sect[1] + sect[2] ? 2 : 3;
                        }
                        // The frequency follows the pair's place in the whole row and does not
                        // restart by section, unlike in vision mode.
                        theta = ref_theta(pos[i2 + plane * ne2], base, p, n_dims);
                    }
                }
                // Negating the sine turns the pair the other way, which undoes the forward
                // rotation.
                const double cs = cos(theta), sn = back ? -sin(theta) : sin(theta);
                const int a = mode == VORN_ROPE_TYPE_NORM ? 2 * p : p;
                // The norm mode pairs neighbours, the others pair across half of the rotated part.
                // Pair 3 is elements 6 and 7 in norm mode, and 3 and 11 in neox mode with n_dims
                // 16 or in vision mode with n_dims 8.
                const int b2 = mode == VORN_ROPE_TYPE_NORM ? 2 * p + 1 : mode == VORN_ROPE_TYPE_VISION ? p + n_dims : p + n_dims / 2;
                const double x0 = x[row + a], x1 = x[row + b2];
                y[row + a] = x0 * cs - x1 * sn;
                y[row + b2] = x0 * sn + x1 * cs;
            }
        }
    }
    return y;
}

// The lambdas run after this function has returned, so they capture by value, and what they reach
// through a pointer has to be static.
std::vector<ref_case> cases() {
    std::vector<ref_case> v;
    const double eps = 1e-5;
    // NORM x gain + bias: one fused dispatch; rows of 4-vectors and odd rows
    for (int64_t n : {64, 37}) {
        // The bound grows with the row length, as the rounding errors of a sum do: for n = 64 it
        // is 64 * 64 * 2^-24 = 2^-12, about 2.4e-4.
        v.push_back({n == 64 ? "norm x gain + bias (4-vectors)" : "norm x gain + bias (odd rows)",
                     [n](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                         vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, n, 5);
                         vorn_tensor * w = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
                         vorn_tensor * b = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
                         in = {x, w, b};
                         return vorn_add(ctx, vorn_mul(ctx, vorn_norm(ctx, x, 1e-5f), w), b);
                     },
                     nullptr,
                     [n, eps](const values & in) {
                         std::vector<double> y = ref_norm(in[0], n, false, eps);
                         // Gain and bias are one row long and repeat for each of the five rows,
                         // hence i % n.
                         for (size_t i = 0; i < y.size(); ++i) y[i] = y[i] * in[1][i % n] + in[2][i % n];
                         return y;
                     },
                     64 * U * n, 1});
    }
    // the multiplier is the norm itself: not fused (the kernel would never write it)
    v.push_back({"norm times itself",
                 [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                     vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 40, 3);
                     in = {x};
                     vorn_tensor * n = vorn_norm(ctx, x, 1e-5f);
                     return vorn_mul(ctx, n, n);
                 },
                 nullptr,
                 [eps](const values & in) {
                     std::vector<double> y = ref_norm(in[0], 40, false, eps);
                     for (double & d : y) d = d * d;
                     return y;
                 },
                 64 * U * 40, 2});
    // a multiplier broadcast along the row: not fused either
    v.push_back({"rms norm times a column",
                 [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                     vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 40, 3);
                     vorn_tensor * w = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 1, 3);
                     in = {x, w};
                     return vorn_mul(ctx, vorn_rms_norm(ctx, x, 1e-5f), w);
                 },
                 nullptr,
                 [eps](const values & in) {
                     std::vector<double> y = ref_norm(in[0], 40, true, eps);
                     // There is one factor per row of 40, so element 85 takes factor 2.
                     for (size_t i = 0; i < y.size(); ++i) y[i] *= in[1][i / 40];
                     return y;
                 },
                 64 * U * 40, 2});
    v.push_back({"l2 norm",
                 [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                     vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 36, 3, 2);
                     in = {x};
                     return vorn_l2_norm(ctx, x, 1e-6f);
                 },
                 nullptr,
                 [](const values & in) {
                     std::vector<double> y(in[0].size());
                     for (size_t r = 0; r < y.size() / 36; ++r) {
                         double s = 0;
                         for (int i = 0; i < 36; ++i) s += (double) in[0][r * 36 + i] * in[0][r * 36 + i];
                         // eps is a lower limit on the length here, not a term under the root, and
                         // the sum is not divided by the row length. A row of zeros would give
                         // zeros, not NaN.
                         for (int i = 0; i < 36; ++i) y[r * 36 + i] = in[0][r * 36 + i] / std::max(sqrt(s), 1e-6);
                     }
                     return y;
                 },
                 64 * U * 36, 1});
    // 10 channels in 4 groups: 3, 3, 3 and 1 channels
    v.push_back({"group norm, a short last group",
                 [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                     vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 5, 3, 10);
                     in = {x};
                     return vorn_group_norm(ctx, x, 4, 1e-6f);
                 },
                 nullptr,
                 [](const values & in) {
                     std::vector<double> y(in[0].size());
                     // Elements in a full group: 4 groups over 10 channels round up to 3 channels
                     // each, and a channel has 5 * 3 elements, which makes 45.
                     const int gs = 5 * 3 * 3;
                     for (int g = 0; g < 4; ++g) {
                         // The last group starts at 135 and is cut at 150, so it has 15 elements.
                         // Mean and variance divide by e - a for that reason; dividing by gs would
                         // make them a third of their value.
                         const int a = g * gs, e = std::min(a + gs, 150);
                         double mean = 0, var = 0;
                         for (int i = a; i < e; ++i) mean += in[0][i];
                         mean /= (e - a);
                         for (int i = a; i < e; ++i) var += (in[0][i] - mean) * (in[0][i] - mean);
                         var /= (e - a);
                         for (int i = a; i < e; ++i) y[i] = (in[0][i] - mean) / sqrt(var + 1e-6);
                     }
                     return y;
                 },
                 64 * U * 45, 1});
    // softmax: F16 mask with -inf cells, ALiBi slopes over 3 heads, sinks; long rows, few rows
    for (int64_t n : {200, 37}) {
        v.push_back({n == 200 ? "softmax, mask, slopes, sinks (4-vectors)" : "softmax, mask, slopes, sinks (odd rows)",
                     [n](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                         vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, n, 2, 3);
                         vorn_tensor * m = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, n, 2);
                         vorn_tensor * s = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 3);
                         in = {x, m, s};
                         vorn_tensor * y = vorn_soft_max_ext(ctx, x, m, 0.7f, 4.0f);
                         // The sinks are attached to the softmax node after it is made, so the
                         // node returned is still y.
                         vorn_soft_max_add_sinks(y, s);
                         return y;
                     },
                     [](int input, size_t i, cpu_test::lcg & g) -> float {
                         // i counts through both mask rows. Rows of 200 lose the same columns,
                         // while with rows of 37 the second row starts at i = 37 and loses column
                         // 0, then 5, so a kernel that used the first mask row twice would show.
                         if (input == 1 && i % 5 == 2) return -INFINITY;
                         return 2.0f * g.next();
                     },
                     [n](const values & in) {
                         std::vector<double> y(in[0].size());
                         // Slopes for a maximum bias of 4 and 3 heads, where 2 is the largest
                         // power of two that fits. m0 is 0.25 and m1 is 0.5, so heads 0, 1 and 2
                         // get 0.25, 0.0625 and 0.5.
                         const double m0 = pow(2.0, -4.0 / 2), m1 = pow(2.0, -2.0 / 2);
                         for (int h = 0; h < 3; ++h) {
                             const double slope = h < 2 ? pow(m0, h + 1) : pow(m1, 2 * (h - 2) + 1);
                             for (int r = 0; r < 2; ++r) {
                                 const size_t o = ((size_t) h * 2 + r) * n;
                                 // The sink takes part in the maximum, as it is itself one of the
                                 // terms of the sum. It enters as it is, without the 0.7 scale or
                                 // a mask bias.
                                 double mx = in[2][h], sum = 0;
                                 std::vector<double> t(n);
                                 for (int i = 0; i < n; ++i) {
                                     // The mask index leaves out h because the three heads share
                                     // the same two mask rows. The slopes are positive, so a
                                     // masked cell stays at minus infinity and its exponential is
                                     // 0.
                                     t[i] = 0.7 * in[0][o + i] + slope * in[1][(size_t) r * n + i];
                                     mx = std::max(mx, t[i]);
                                 }
                                 // Subtracting the maximum makes the largest exponent 0, so exp
                                 // cannot overflow and the sum is at least 1.
                                 for (int i = 0; i < n; ++i) sum += exp(t[i] - mx);
                                 // The sink's share goes into the divisor but is not an output
                                 // element, so the row written below adds up to less than 1.
                                 sum += exp(in[2][h] - mx);
                                 for (int i = 0; i < n; ++i) y[o + i] = exp(t[i] - mx) / sum;
                             }
                         }
                         return y;
                     },
                     16 * U * n, 1});
    }
    v.push_back({"softmax of one finite value",
                 [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                     vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 8, 2);
                     vorn_tensor * m = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 8, 2);
                     in = {x, m};
                     return vorn_soft_max_ext(ctx, x, m, 1.0f, 0.0f);
                 },
                 [](int input, size_t i, cpu_test::lcg & g) -> float {
                     return input == 1 ? (i % 8 == 5 ? 0.0f : -INFINITY) : 2.0f * g.next();
                 },
                 [](const values & in) {
                     std::vector<double> y(in[0].size(), 0.0);
                     // Column 5 is the one unmasked cell, elements 5 and 13 in the two rows of 8.
                     // It becomes exp(0) / 1 = 1 whatever its score, and the rest are exactly 0,
                     // hence the bound of 0 in the table.
                     y[5] = y[13] = 1.0;
                     return y;
                 },
                 0, 1});
    // rotary: every mode, a tail past n_dims, F16 and F32, forward and back
    static const int sect[4] = {3, 2, 2, 1};
    static const int vsect[4] = {5, 3, 0, 0};
    const struct { const char * what; int mode; vorn_type t; int ne0, n_dims; bool back; bool ff; } ropes[] = {
        {"rope norm, tail kept", VORN_ROPE_TYPE_NORM, VORN_TYPE_F32, 20, 12, false, false},
        {"rope neox f16", VORN_ROPE_TYPE_NEOX, VORN_TYPE_F16, 16, 16, false, false},
        {"rope neox back, frequency factors", VORN_ROPE_TYPE_NEOX, VORN_TYPE_F32, 16, 12, true, true},
        {"rope multi", VORN_ROPE_TYPE_MULTI, VORN_TYPE_F32, 20, 16, false, false},
        {"rope interleaved multi", VORN_ROPE_TYPE_IMROPE, VORN_TYPE_F32, 20, 16, false, false},
        {"rope vision", VORN_ROPE_TYPE_VISION, VORN_TYPE_F32, 16, 8, false, false},
    };
    for (const auto & r : ropes) {
        // ref_rope reads several position planes for the multi, interleaved and vision modes, so
        // their mode values all have to contain this bit.
        const bool multi = (r.mode & VORN_ROPE_TYPE_MULTI) != 0;
        const int * sc = r.mode == VORN_ROPE_TYPE_VISION ? vsect : sect;
        v.push_back({r.what,
                     [r, multi, sc](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                         vorn_tensor * x = vorn_new_tensor_3d(ctx, r.t, r.ne0, 3, 4);
                         // Four planes of four positions for the multi modes, else one position
                         // for each of the four steps of the third dimension.
                         vorn_tensor * p = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, multi ? 16 : 4);
                         vorn_tensor * f = r.ff ? vorn_new_tensor_1d(ctx, VORN_TYPE_F32, r.n_dims / 2) : nullptr;
                         in = {x, p};
                         // The factors become input 2 when present, the index that fill and the
                         // reference use for them.
                         if (f) in.push_back(f);
                         // This branch comes before the test of back and builds a forward
                         // rotation, so a multi row of the table has to be a forward one.
                         if (multi) {
                             int s[4] = {sc[0], sc[1], sc[2], sc[3]};
                             return vorn_rope_multi(ctx, x, p, f, r.n_dims, s, r.mode, 0, 100.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                         }
                         if (r.back) return vorn_rope_ext_back(ctx, x, p, f, r.n_dims, r.mode, 0, 100.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                         return vorn_rope_ext(ctx, x, p, f, r.n_dims, r.mode, 0, 100.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                     },
                     [](int input, size_t i, cpu_test::lcg & g) -> float {
                         // Whole positions from 0 to 22, out of order: 3, 10, 17, 1 and so on. The
                         // 16 values of the multi modes all differ, because 7 and 23 share no
                         // factor, so reading the wrong plane changes the angles.
                         if (input == 1) return (float) ((i * 7 + 3) % 23);
                         // Factors 1, 1.5, 2, repeating. They must not be 0, as the reference
                         // divides by them.
                         if (input == 2) return 1.0f + 0.5f * (float) (i % 3);
                         return 2.0f * g.next();
                     },
                     [r, sc](const values & in) {
                         const std::vector<float> & x = in[0];
                         // ref_rope knows no factors, so this case is worked out here with the
                         // neox pairing; a table row with factors has to use that mode.
                         if (r.ff) {
                             // factors divide the angles of the neox pairs
                             std::vector<double> y2(x.begin(), x.end());
                             for (int64_t i2 = 0; i2 < 4; ++i2) {
                                 for (int64_t i1 = 0; i1 < 3; ++i1) {
                                     const size_t row = ((size_t) i2 * 3 + i1) * r.ne0;
                                     for (int p = 0; p < r.n_dims / 2; ++p) {
                                         // With n_dims 12, position 3 and pair 1, the angle is 3 *
                                         // 100^(-1/6), about 1.39, and the factor 1.5 brings it
                                         // down to about 0.93.
                                         const double th = ref_theta(in[1][i2], 100.0, p, r.n_dims) / in[2][p];
                                         const double cs = cos(th), sn = r.back ? -sin(th) : sin(th);
                                         const double x0 = x[row + p], x1 = x[row + p + r.n_dims / 2];
                                         y2[row + p] = x0 * cs - x1 * sn;
                                         y2[row + p + r.n_dims / 2] = x0 * sn + x1 * cs;
                                     }
                                 }
                             }
                             return y2;
                         }
                         return ref_rope(x, in[1], r.ne0, 3, 4, r.n_dims, r.mode, sc, 100.0, r.back);
                     },
                     // angles up to 22 rad in float: a few ulp of the angle
                     // through pow, then cos/sin; half results round to 2^-11
                     r.t == VORN_TYPE_F16 ? ldexp(1.0, -10) : 64 * 22 * U, 1});
    }
    return v;
}

} // namespace

TEST(MetalNormRope, MatchReferencesAndTheCpuInEveryOrder) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // The seed goes up by one per case, so a case inserted in the middle of the table changes the
    // random inputs of those after it.
    uint64_t seed = 7;
    for (const ref_case & rc : cases()) {
        auto c = make(b.cpu, rc.build, rc.fill, ++seed);
        const gpu_run got = run_gpu(b, *c);
        if (rc.dispatches) {
            EXPECT_EQ(got.dispatches, rc.dispatches) << rc.what;
        }
        const std::vector<double> want = rc.ref(c->v);
        // The added 4 * U leaves a little room in the softmax case whose own bound is 0.
        expect_near(got.out, want, rc.tol + 4 * U, std::string(rc.what) + " against the reference");

        // The CPU's recipes differ by float rounding only (angles by
        // repeated products, sums in other orders): twice the bound.
        ASSERT_EQ(vorn_backend_graph_compute(b.cpu, c->graph), VORN_STATUS_SUCCESS);
        // c->out holds a result only now that the CPU has computed c->graph; run_gpu worked on
        // copies and left it alone.
        const std::vector<float> cpu = read_floats(c->out);
        // For an F16 output both sides round to half on their own, so a further 2^-10 is allowed.
        expect_near(got.out, std::vector<double>(cpu.begin(), cpu.end()), 2 * rc.tol + 8 * U + (c->out->type == VORN_TYPE_F16 ? ldexp(1.0, -10) : 0),
                    std::string(rc.what) + " against the CPU");

        for (const vorn_gpu::exec_options & o : {vorn_gpu::exec_options{1, true, true, false},
                                                  vorn_gpu::exec_options{3, false, true, true}}) {
            // Lives to the end of the loop body, so it spans the run below.
            exec_mode mode(o);
            const gpu_run again = run_gpu(b, *c);
            // Bytes are compared instead of values within a bound: a kernel whose result depends
            // on the order its threads ran in fails here even if the difference is one rounding,
            // or 0 against -0.
            EXPECT_EQ(memcmp(again.out.data(), got.out.data(), got.out.size() * sizeof(float)), 0) << rc.what << ": another order";
        }
    }
}

TEST(MetalNormRope, SupportNamesWhatHasAKernel) {
    // Declared before the device, so it is there when the device is made and, as locals are
    // destroyed in reverse order, outlasts it.
    standin on;
    device_ptr dev = make_device();
    ASSERT_NE(dev->mtl_device, nullptr);
    vorn_context * ctx = vorn_init({8 << 20, nullptr, true});
    vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 8, 4, 6);
    vorn_tensor * x4 = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 8, 4, 6, 2);
    vorn_tensor * xh = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 8, 4, 6);
    vorn_tensor * pos = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 6);
    // The nodes are made but not computed, and no tensor gets data, so the answer has to come from
    // the operation, its types and its shapes.
    const struct { const char * what; bool ok; vorn_tensor * t; } rows[] = {
        {"group norm of one image", true, vorn_group_norm(ctx, x, 3, 1e-6f)},
        {"group norm of two images: the CPU normalises each", false, vorn_group_norm(ctx, x4, 3, 1e-6f)},
        {"norm of F16 rows: F32 kernels only", false, vorn_norm(ctx, xh, 1e-5f)},
        {"softmax of F16 scores", false, vorn_soft_max(ctx, xh)},
        {"softmax", true, vorn_soft_max(ctx, x)},
        {"rope f16", true, vorn_rope(ctx, xh, pos, 8, VORN_ROPE_TYPE_NEOX)},
        {"rope on a transposed view", false, vorn_rope(ctx, vorn_permute(ctx, x, 1, 0, 2, 3), pos, 4, 0)},
    };
    // The nodes belong to ctx, so the context is freed after this loop.
    for (const auto & r : rows) EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), r.t), r.ok) << r.what;
    vorn_free(ctx);
}

// A pipeline that admits fewer threads than a row has elements: every
// encoder of this family bounds its thread count by it (the kernels stride).
TEST(MetalNormRope, ThreadCountsStayWithinThePipelineMaximum) {
    mtl::device_desc desc = mtl::default_device_desc();
    // Well below the rows of 96 and 300 elements used here, so one thread per element would go
    // over the limit.
    desc.max_threads_per_threadgroup = 32;
    // The limited device has to be in place before the backend is initialised on the next line.
    standin on(desc);
    vorn_backend_t gpu = vorn_backend_metal_init();
    vorn_backend_t cpu = vorn_backend_cpu_init();
    ASSERT_NE(gpu, nullptr);
    const build_fn builds[] = {
        [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 96, 2, 3);
            vorn_tensor * p = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 3);
            in = {x, p};
            return vorn_rope(ctx, x, p, 96, VORN_ROPE_TYPE_NEOX);
        },
        [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 300, 1);
            in = {x};
            return vorn_soft_max(ctx, x);
        },
        [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 300, 2);
            in = {x};
            return vorn_norm(ctx, x, 1e-5f);
        },
        [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 300, 2);
            in = {x};
            return vorn_l2_norm(ctx, x, 1e-6f);
        },
    };
    int k = 0;
    for (const build_fn & build : builds) {
        // Among these builds only the rope has an input 1, its positions, which come out as 0, 5
        // and 10.
        auto c = make(cpu, build, [](int input, size_t i, cpu_test::lcg & g) -> float {
            return input == 1 ? (float) (i * 5 % 17) : 2.0f * g.next();
        }, 40 + k);
        // The copied graph is computed as it is, without the rebuilding that run_gpu does for
        // fusion, since no dispatch count is checked here.
        vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(gpu, c->graph);
        vorn_tensor * out = nullptr;
        for (int i = 0; i < c->graph->n_nodes; ++i) {
            if (c->graph->nodes[i] == c->out) out = copy.graph->nodes[i];
        }
        EXPECT_EQ(vorn_backend_graph_compute(gpu, copy.graph), VORN_STATUS_SUCCESS) << "case " << k;
        const std::vector<float> got = read_floats(out);
        ASSERT_EQ(vorn_backend_graph_compute(cpu, c->graph), VORN_STATUS_SUCCESS);
        const std::vector<float> want = read_floats(c->out);
        for (size_t i = 0; i < want.size(); ++i) {
            // The CPU result is the reference, and the bound is 1e-4, relative for values above 1.
            // A stride that skipped or repeated elements would show in the values even if the
            // compute reported success.
            ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0f, fabsf(want[i]))) << "case " << k << ", element " << i;
        }
        vorn_backend_graph_copy_free(copy);
        ++k;
    }
    vorn_backend_free(gpu);
    vorn_backend_free(cpu);
}

} // namespace metal_norm_rope_tests
