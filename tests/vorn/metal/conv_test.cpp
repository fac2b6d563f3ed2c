// Convolutions, the column fold, resampling and pooling on the GPU backend
// (stand-in): each node against a plain double-precision reference written
// here and against the CPU backend, on tables of shapes that reach every
// kernel choice; the same bytes in the reversed lane and dispatch orders;
// the support rows that keep the CPU's cases on the CPU.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_conv_tests {

namespace {

// Element (i0, i1, i2, i3) of an F32, F16 or BF16 tensor in a host buffer.
double at(const vorn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    // The strides nb are in bytes and belong to the tensor passed in, so a permuted or transposed
    // view is read by its own logical indices and the references need no special case for layout.
    const size_t off = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    if (t->type == VORN_TYPE_F32) {
        float v;
        vorn_backend_tensor_get(t, &v, off, sizeof v);
        return v;
    }
    uint16_t h;
    vorn_backend_tensor_get(t, &h, off, sizeof h);
    if (t->type == VORN_TYPE_F16) return vorn_fp16_to_fp32(h);
    // A BF16 value is the upper half of a 32-bit float, so shifting it up and filling with zeros
    // recovers it exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
    const uint32_t w = (uint32_t) h << 16;
    float v;
    memcpy(&v, &w, 4);
    return v;
}

// All elements of a tensor in index order (i0 fastest), through its strides.
std::vector<float> elements(const vorn_tensor * t) {
    // The references push their values in this same nesting, width innermost, so equal positions
    // in the two vectors mean the same element. A reference loop with another order would compare
    // unrelated elements.
    std::vector<float> v;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) v.push_back((float) at(t, i0, i1, i2, i3));
    return v;
}

// Inputs get values in [-1, 1); the graph's last node is the one compared.
using builder = std::function<vorn_tensor *(vorn_context *, std::vector<vorn_tensor *> & inputs)>;

// One built graph and what it owns. The tensors and the graph live in ctx and their data in buf,
// so out, and any input pointer a test keeps from its builder, is valid only while this object
// lives.
struct one_node {
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * out = nullptr;
    ~one_node() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};

std::unique_ptr<one_node> make_node(backends & b, const builder & build, uint64_t seed) {
    auto c = std::make_unique<one_node>();
    // The context holds descriptions of tensors only; their data comes from the allocation further
    // down. A builder can therefore shape and connect tensors but must not read or write elements.
    c->ctx = vorn_init({16 << 20, nullptr, true});
    std::vector<vorn_tensor *> inputs;
    c->out = build(c->ctx, inputs);
    vorn_set_output(c->out);
    c->graph = vorn_new_graph_custom(c->ctx, 64, false);
    // Expanding from out places it after everything it depends on, which makes it the last node.
    // run_gpu relies on that to find the result in its copy of the graph.
    vorn_build_forward_expand(c->graph, c->out);
    c->buf = vorn_backend_alloc_ctx_tensors(c->ctx, b.cpu);
    // One generator feeds the inputs in the order the builder listed them, so a seed fixes all
    // values. Swapping two entries of the list, or adding one before them, changes the data of
    // those that follow.
    cpu_test::lcg g(seed);
    for (vorn_tensor * t : inputs) {
        // inputs are whole tensors; views of them are built in the graph
        std::vector<float> v(vorn_nelements(t));
        for (float & x : v) x = g.next();
        // The write goes to the tensor's own type, so F16 and BF16 inputs are rounded here. The
        // references read them back through at and so work from the stored values, not from the
        // floats drawn above.
        write_floats(t, v);
    }
    return c;
}

// What run_gpu hands back: the values come from the first order and the pipeline name from the
// last one run.
struct gpu_result {
    std::vector<float> values;
    std::string pipeline;
};

// The node computed on the GPU, in the plain and the reversed orders, which
// must give the same bytes.
gpu_result run_gpu(backends & b, const one_node & c) {
    // Runs the graph once per order, each time on a fresh copy, and keeps the first result as the
    // one the second must reproduce.
    gpu_result res;
    std::vector<float> first;
    const vorn_gpu::exec_options orders[] = {{1, false, false, false}, {8, true, true, true}};
    for (const auto & o : orders) {
        // The mode object is made before the copy and lives to the end of the loop body, so the
        // copy, the computation and the reading back all happen within its lifetime.
        exec_mode m(o);
        // Copying leaves the CPU graph and its inputs as they were, so the references can still
        // read the inputs and run_cpu can later compute the same node from the same data.
        vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, c.graph);
        // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
        // returns one, hence EXPECT throughout this helper.
        EXPECT_NE(copy.buffer, nullptr);
        // The copy has its own tensors; its last node corresponds to c.out, and that is the one to
        // query and read, as c.out itself is not touched by the GPU run.
        vorn_tensor * out = copy.graph->nodes[copy.graph->n_nodes - 1];
        EXPECT_TRUE(vorn_backend_supports_op(b.gpu, out)) << vorn_op_desc(out);
        EXPECT_EQ(vorn_backend_graph_compute(b.gpu, copy.graph), VORN_STATUS_SUCCESS);
        // Read straight after the computation, before another one can replace it. A null name
        // becomes an empty string, which then fails the callers' comparison with the expected
        // kernel name.
        const char * name = vorn_metal_test_last_pipeline();
        res.pipeline = name ? name : "";
        // The values must be pulled to the host before the copy is freed, because out belongs to
        // it.
        std::vector<float> v = elements(out);
        vorn_backend_graph_copy_free(copy);
        if (first.empty()) {
            first = v;
        } else {
            // Comparing memory is stricter than comparing floats: 0.0 and -0.0 count as different,
            // while two NaNs with the same bits count as equal.
            EXPECT_EQ(memcmp(first.data(), v.data(), v.size() * sizeof(float)), 0) << "reversed orders change the bytes";
        }
    }
    res.values = first;
    return res;
}

std::vector<float> run_cpu(backends & b, const one_node & c) {
    // Computes in place in the original graph, overwriting c.out but not the inputs. The
    // references take only the shape from out, so it does not matter whether they are evaluated
    // before or after this call.
    EXPECT_EQ(vorn_backend_graph_compute(b.cpu, c.graph), VORN_STATUS_SUCCESS);
    return elements(c.out);
}

// A reference value and the bound its float computation may stray by.
struct ref_value {
    double v;
    // An absolute distance, not a relative one. A bound of 0 demands the exact value, as the
    // maximum pools do.
    double bound;
};

// got within each element's bound of the reference.
void expect_within(const std::vector<float> & got, const std::vector<ref_value> & want, const std::string & what) {
    // ASSERT leaves only this helper, at the first bad element, so one broken case prints one
    // message and the test moves on to its next check.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        // The difference is taken in double, so the comparison adds no float rounding. A NaN
        // result fails too, because no comparison with NaN is true.
        ASSERT_LE(fabs(got[i] - want[i].v), want[i].bound) << what << ", element " << i << ": " << got[i] << " vs " << want[i].v;
    }
}

void expect_same_bits(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        // Bit patterns are compared rather than values, so a zero of the wrong sign is a failure.
        // The message prints decimal values, in which two floats one bit apart may look the same.
        ASSERT_EQ(cpu_test::bits(got[i]), cpu_test::bits(want[i])) << what << ", element " << i << ": " << got[i] << " vs " << want[i];
    }
}

// A sum of n float products in any order strays from the exact sum by at
// most about n units of 2^-24 of the sum of magnitudes; an F16 rounding of
// one factor adds 2^-11 of it.
double sum_bound(int64_t n, double magnitude, bool half_factor) {
    // For 27 taps whose magnitudes sum to 8 the first term is 29 * 8 / 2^24, about 1.4e-5, and a
    // half factor adds 8 / 2048, about 0.004. The last term keeps the bound above zero for an
    // element no tap reaches, whose value must then be practically zero.
    return (double) (n + 2) * ldexp(magnitude, -24) + (half_factor ? ldexp(magnitude, -11) : 0.0) + 1e-30;
}

// ---------------------------------------------------------------- direct convolutions

struct conv_case {
    // The kernel, channel, image and batch sizes. In the strides, paddings and dilations that
    // follow, index 0 is the width and index 1 the height. Depthwise rows give IC and OC the same
    // number, and their kernel is built from IC.
    int64_t KW, KH, IC, OC, IW, IH, N;
    int s0, s1, p0, p1, d0, d1;
    vorn_type ktype;
    int layout;  // 0 packed input, 1 input a permuted view (channels innermost in memory)
};

// Gathers for each output element the kernel taps that fall on it. The output's extent is taken
// from the node itself, so this checks values, not the shape rule. In the depthwise form each
// output channel has one kernel plane and reads only the input channel of the same index.
std::vector<ref_value> conv_2d_ref(const vorn_tensor * w, const vorn_tensor * x, const vorn_tensor * out, const conv_case & c,
                                   bool depthwise, bool half_factor) {
    std::vector<ref_value> r;
    for (int64_t n = 0; n < out->ne[3]; n++)
        for (int64_t oc = 0; oc < out->ne[2]; oc++)
            for (int64_t oh = 0; oh < out->ne[1]; oh++)
                for (int64_t ow = 0; ow < out->ne[0]; ow++) {
                    double s = 0, mag = 0;
                    int64_t taps = 0;
                    for (int64_t ic = 0; ic < (depthwise ? 1 : c.IC); ic++)
                        for (int64_t ky = 0; ky < c.KH; ky++)
                            for (int64_t kx = 0; kx < c.KW; kx++) {
                                // With 5 samples, stride 2 and padding 1, output column 0 reads
                                // columns -1, 0, 1 and output column 2 reads 3, 4, 5. Each loses
                                // one tap to the padding, so a corner keeps 2 * 2 = 4.
                                const int64_t iy = oh * c.s1 + ky * c.d1 - c.p1, ix = ow * c.s0 + kx * c.d0 - c.p0;
                                // Skipping a tap gives the same sum as padding with zeros, and it
                                // leaves the tap uncounted, so border elements are held to a
                                // tighter bound.
                                if (iy < 0 || iy >= c.IH || ix < 0 || ix >= c.IW) continue;
                                const double wv = depthwise ? at(w, kx, ky, 0, oc) : at(w, kx, ky, ic, oc);
                                const double xv = at(x, ix, iy, depthwise ? oc : ic, n);
                                s += wv * xv;
                                // The magnitudes are summed apart from the signed sum because
                                // terms of opposite sign can cancel: the rounding error follows
                                // the size of the terms, not that of the result.
                                mag += fabs(wv * xv);
                                taps++;
                            }
                    r.push_back({s, sum_bound(taps, mag, half_factor)});
                }
    return r;
}

vorn_tensor * conv_input(vorn_context * ctx, const conv_case & c, std::vector<vorn_tensor *> & in) {
    if (c.layout == 0) {
        vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.IW, c.IH, c.IC, c.N);
        in.push_back(x);
        return x;
    }
    // stored [C, W, H, N]: channels innermost, seen as [W, H, C, N]
    vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.IC, c.IW, c.IH, c.N);
    // The stored tensor is listed, not the view returned below, since make_node fills whole
    // tensors.
    in.push_back(x);
    // The arguments say where each stored axis goes: C to place 2, W to 0, H to 1. With 3
    // channels, neighbours along the width then lie 12 bytes apart instead of 4.
    return vorn_permute(ctx, x, 2, 0, 1, 3);
}

TEST(MetalConv, DirectConvolutionsMatchAReferenceAndTheCpu) {
    backends b;
    // Without a GPU backend there is nothing to compare, so the test ends here, before b.gpu is
    // used.
    ASSERT_NE(b.gpu, nullptr);
    const conv_case cases[] = {
        // 3x3, stride 2, padding 1 on 5x5: the corners see 4 taps
        {3, 3, 1, 1, 5, 5, 1, 2, 2, 1, 1, 1, 1, VORN_TYPE_F32, 0},
        {3, 3, 3, 4, 7, 6, 2, 1, 1, 1, 1, 1, 1, VORN_TYPE_F32, 0},
        {2, 3, 2, 3, 9, 5, 1, 2, 1, 0, 2, 2, 1, VORN_TYPE_F16, 0},   // dilation, uneven padding, half kernel
        {5, 1, 3, 2, 11, 2, 1, 3, 1, 4, 0, 1, 1, VORN_TYPE_F32, 1},  // padding wider than a stride, permuted input
        {3, 3, 2, 2, 8, 6, 1, 1, 1, 3, 2, 2, 2, VORN_TYPE_F32, 0},   // dilated taps reaching into the padding
    };
    for (const conv_case & c : cases) {
        const std::string what = "conv_2d " + std::to_string(c.KW) + "x" + std::to_string(c.KH) + " on " + std::to_string(c.IW) +
                                 "x" + std::to_string(c.IH) + " " + vorn_type_name(c.ktype) + " layout " + std::to_string(c.layout);
        // The builder fills these in by reference while make_node runs. They point into the
        // context owned by n, so the references below must be computed before n goes out of scope
        // at the end of the iteration.
        vorn_tensor *w = nullptr, *x = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            w = vorn_new_tensor_4d(ctx, c.ktype, c.KW, c.KH, c.IC, c.OC);
            in.push_back(w);
            x = conv_input(ctx, c, in);
            return vorn_conv_2d_direct(ctx, w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        }, 3);
        const gpu_result g = run_gpu(b, *n);
        // The values alone could match while another kernel did the work, so the name is checked
        // as well; that is what shows the row reached the kernel it was written for.
        EXPECT_EQ(g.pipeline, std::string("kernel_conv_2d_") + vorn_type_name(c.ktype) + "_f32") << what;
        // The GPU gets no allowance for an F16 kernel: the reference reads the same stored half
        // weights, so their rounding is not an error here. Only the CPU's check below widens the
        // bound.
        expect_within(g.values, conv_2d_ref(w, x, n->out, c, false, false), what);
        // the CPU rounds the patches to the kernel's type
        expect_within(run_cpu(b, *n), conv_2d_ref(w, x, n->out, c, false, c.ktype == VORN_TYPE_F16), what + " (cpu)");
    }
    // depthwise: the plain form, and the tiled one when channels are innermost
    const conv_case dw[] = {
        {3, 3, 4, 4, 6, 5, 2, 1, 1, 1, 1, 1, 1, VORN_TYPE_F32, 0},
        {3, 2, 3, 3, 7, 7, 1, 2, 2, 1, 0, 1, 2, VORN_TYPE_F16, 0},
        {3, 3, 5, 5, 6, 4, 2, 1, 1, 1, 1, 1, 1, VORN_TYPE_F32, 1},
        {2, 2, 3, 3, 5, 5, 1, 2, 1, 0, 1, 1, 1, VORN_TYPE_F16, 1},
    };
    for (const conv_case & c : dw) {
        const std::string what = "conv_2d_dw " + std::to_string(c.KW) + "x" + std::to_string(c.KH) + " " + vorn_type_name(c.ktype) +
                                 " layout " + std::to_string(c.layout);
        vorn_tensor *w = nullptr, *x = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            if (c.layout == 0) {
                // The depthwise kernel has a single input channel, so its shape is [KW, KH, 1, C],
                // with one plane per image channel.
                w = vorn_new_tensor_4d(ctx, c.ktype, c.KW, c.KH, 1, c.IC);
                in.push_back(w);
            } else {
                // the kernel's channels innermost too, as the CPU's form wants them
                vorn_tensor * stored = vorn_new_tensor_4d(ctx, c.ktype, c.IC, 1, c.KW, c.KH);
                in.push_back(stored);
                // Stored axes C, 1, KW, KH go to places 3, 2, 0, 1, so the view is again [KW, KH,
                // 1, C] and the reference indexes both layouts alike.
                w = vorn_permute(ctx, stored, 3, 2, 0, 1);
            }
            x = conv_input(ctx, c, in);
            return vorn_conv_2d_dw_direct(ctx, w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        }, 5);
        const gpu_result g = run_gpu(b, *n);
        // The layout alone decides which of the two kernel families is expected. The element type
        // only changes the suffix.
        EXPECT_EQ(g.pipeline, std::string(c.layout ? "kernel_conv_2d_dw_tiled_" : "kernel_conv_2d_dw_") + vorn_type_name(c.ktype) + "_f32")
            << what;
        expect_within(g.values, conv_2d_ref(w, x, n->out, c, true, false), what);
        // the same fused taps in the same order as the CPU
        expect_same_bits(g.values, run_cpu(b, *n), what + " vs cpu");
    }
}

TEST(MetalConv, ThreeDimensionalConvolutionMatchesAReferenceAndTheCpu) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // In each array index 0 is the width, 1 the height and 2 the depth.
    struct kase { int64_t K[3], I[3], IC, OC, N; int s[3], p[3], d[3]; vorn_type ktype; };
    const kase cases[] = {
        {{3, 3, 3}, {5, 4, 4}, 2, 3, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, VORN_TYPE_F32},
        {{2, 3, 2}, {7, 5, 5}, 3, 2, 1, {2, 1, 2}, {0, 1, 1}, {1, 2, 1}, VORN_TYPE_F16},
    };
    for (const kase & c : cases) {
        const std::string what = std::string("conv_3d ") + vorn_type_name(c.ktype);
        vorn_tensor *w = nullptr, *x = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            // A tensor has four axes and three are spatial, so the last one carries two indices at
            // once: input and output channel for the kernel, channel and image for the input.
            w = vorn_new_tensor_4d(ctx, c.ktype, c.K[0], c.K[1], c.K[2], c.IC * c.OC);
            x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.I[0], c.I[1], c.I[2], c.IC * c.N);
            in = {w, x};
            return vorn_conv_3d_direct(ctx, w, x, c.s[0], c.s[1], c.s[2], c.p[0], c.p[1], c.p[2], c.d[0], c.d[1], c.d[2],
                                       (int) c.IC, (int) c.N, (int) c.OC);
        }, 7);
        const vorn_tensor * out = n->out;
        // Both lists hold the same sums and differ only in the bound, which is wider for the CPU
        // when the kernel is F16.
        std::vector<ref_value> want, want_cpu;
        for (int64_t nc = 0; nc < out->ne[3]; nc++) {
            // The output's last axis runs over the channels of image 0, then those of image 1.
            // With OC 3, index 4 is image 1, channel 1.
            const int64_t img = nc / c.OC, oc = nc % c.OC;
            for (int64_t od = 0; od < out->ne[2]; od++)
                for (int64_t oh = 0; oh < out->ne[1]; oh++)
                    for (int64_t ow = 0; ow < out->ne[0]; ow++) {
                        double s = 0, mag = 0;
                        int64_t taps = 0;
                        for (int64_t ic = 0; ic < c.IC; ic++)
                            for (int64_t kz = 0; kz < c.K[2]; kz++)
                                for (int64_t ky = 0; ky < c.K[1]; ky++)
                                    for (int64_t kx = 0; kx < c.K[0]; kx++) {
                                        const int64_t iz = od * c.s[2] + kz * c.d[2] - c.p[2];
                                        const int64_t iy = oh * c.s[1] + ky * c.d[1] - c.p[1];
                                        const int64_t ix = ow * c.s[0] + kx * c.d[0] - c.p[0];
                                        if (iz < 0 || iz >= c.I[2] || iy < 0 || iy >= c.I[1] || ix < 0 || ix >= c.I[0]) continue;
                                        // The input channel is the fast part of both packed
                                        // indices. With IC 2, output channel 1 uses kernel volumes
                                        // 2 and 3, and image 1 uses input volumes 2 and 3.
                                        const double p = at(w, kx, ky, kz, oc * c.IC + ic) * at(x, ix, iy, iz, img * c.IC + ic);
                                        s += p;
                                        mag += fabs(p);
                                        taps++;
                                    }
                        want.push_back({s, sum_bound(taps, mag, false)});
                        want_cpu.push_back({s, sum_bound(taps, mag, c.ktype == VORN_TYPE_F16)});
                    }
        }
        const gpu_result g = run_gpu(b, *n);
        EXPECT_EQ(g.pipeline, std::string("kernel_conv_3d_") + vorn_type_name(c.ktype) + "_f32");
        expect_within(g.values, want, what);
        expect_within(run_cpu(b, *n), want_cpu, what + " (cpu)");
    }
}

// ---------------------------------------------------------------- transposed convolutions and the fold

TEST(MetalConv, TransposedConvolutionsAndTheFoldMatchAReference) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // 1-D: kernel [K, OC, IC], signal [IL, IC]
    const struct { int64_t K, OC, IC, IL; int s0; vorn_type ktype; } t1[] = {
        {3, 2, 3, 5, 1, VORN_TYPE_F32}, {4, 3, 2, 6, 3, VORN_TYPE_F32}, {2, 1, 4, 7, 5, VORN_TYPE_F16},
    };
    for (const auto & c : t1) {
        const std::string what = "conv_transpose_1d K " + std::to_string(c.K) + " s0 " + std::to_string(c.s0);
        vorn_tensor *w = nullptr, *x = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            w = vorn_new_tensor_3d(ctx, c.ktype, c.K, c.OC, c.IC);
            x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.IL, c.IC);
            in = {w, x};
            return vorn_conv_transpose_1d(ctx, w, x, c.s0, 0, 1);
        }, 9);
        std::vector<ref_value> want, want_cpu;
        for (int64_t oc = 0; oc < c.OC; oc++)
            for (int64_t j = 0; j < n->out->ne[0]; j++) {
                double s = 0, mag = 0;
                int64_t taps = 0;
                for (int64_t ic = 0; ic < c.IC; ic++)
                    for (int64_t i = 0; i < c.IL; i++) {
                        // Input sample i spreads the kernel over outputs i * s0 onwards; solving
                        // for the tap turns that into a gather. With K 4 and stride 3, output 3
                        // gets tap 3 of sample 0 and tap 0 of sample 1, while output 4 gets only
                        // tap 1 of sample 1.
                        const int64_t k = j - i * c.s0;
                        // With K 2 and stride 5, outputs 2 to 4 are reached by no sample. Their
                        // reference is 0 with the minimal bound, so a kernel that left such gaps
                        // unwritten would show up.
                        if (k < 0 || k >= c.K) continue;
                        const double p = at(w, k, oc, ic) * at(x, i, ic);
                        s += p;
                        mag += fabs(p);
                        taps++;
                    }
                want.push_back({s, sum_bound(taps, mag, false)});
                want_cpu.push_back({s, sum_bound(taps, mag, c.ktype == VORN_TYPE_F16)});
            }
        const gpu_result g = run_gpu(b, *n);
        EXPECT_EQ(g.pipeline, std::string("kernel_conv_transpose_1d_") + vorn_type_name(c.ktype) + "_f32");
        expect_within(g.values, want, what);
        expect_within(run_cpu(b, *n), want_cpu, what + " (cpu)");
    }
    // 2-D: kernel [KW, KH, OC, IC], image [IW, IH, IC]
    const struct { int64_t KW, KH, OC, IC, IW, IH; int s0; vorn_type ktype; } t2[] = {
        {3, 3, 2, 3, 4, 3, 1, VORN_TYPE_F32}, {2, 3, 3, 2, 3, 4, 2, VORN_TYPE_F16}, {3, 2, 1, 2, 2, 2, 3, VORN_TYPE_F32},
    };
    for (const auto & c : t2) {
        const std::string what = "conv_transpose_2d " + std::to_string(c.KW) + "x" + std::to_string(c.KH) + " s0 " + std::to_string(c.s0);
        vorn_tensor *w = nullptr, *x = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            w = vorn_new_tensor_4d(ctx, c.ktype, c.KW, c.KH, c.OC, c.IC);
            x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, c.IW, c.IH, c.IC);
            in = {w, x};
            return vorn_conv_transpose_2d_p0(ctx, w, x, c.s0);
        }, 11);
        std::vector<ref_value> want, want_cpu;
        for (int64_t oc = 0; oc < c.OC; oc++)
            for (int64_t oh = 0; oh < n->out->ne[1]; oh++)
                for (int64_t ow = 0; ow < n->out->ne[0]; ow++) {
                    double s = 0, mag = 0;
                    int64_t taps = 0;
                    for (int64_t ic = 0; ic < c.IC; ic++)
                        for (int64_t kh = 0; kh < c.KH; kh++)
                            for (int64_t kw = 0; kw < c.KW; kw++) {
                                // The distance back from the output to where a source pixel's
                                // kernel would have to start; a pixel starts only at multiples of
                                // the stride. With stride 3 and KH 2, output row 4 finds nothing
                                // for kh 0 (distance 4) and source row 1 for kh 1 (distance 3).
                                const int64_t dy = oh - kh, dx = ow - kw;
                                // The test for negative distances is needed on its own: at stride
                                // 1 a distance of -1 leaves remainder 0 and would pass the upper
                                // limits as row -1.
                                if (dy < 0 || dx < 0 || dy % c.s0 || dx % c.s0 || dy / c.s0 >= c.IH || dx / c.s0 >= c.IW) continue;
                                const double p = at(w, kw, kh, oc, ic) * at(x, dx / c.s0, dy / c.s0, ic);
                                s += p;
                                mag += fabs(p);
                                taps++;
                            }
                    want.push_back({s, sum_bound(taps, mag, false)});
                    want_cpu.push_back({s, sum_bound(taps, mag, c.ktype == VORN_TYPE_F16)});
                }
        const gpu_result g = run_gpu(b, *n);
        EXPECT_EQ(g.pipeline, std::string("kernel_conv_transpose_2d_") + vorn_type_name(c.ktype) + "_f32");
        expect_within(g.values, want, what);
        expect_within(run_cpu(b, *n), want_cpu, what + " (cpu)");
    }
    // the fold: columns [K*OC, T_in] overlap-added and cropped
    const struct { int64_t K, OC, T_in; int s0, p0; vorn_type type; } f[] = {
        {4, 2, 5, 4, 0, VORN_TYPE_F32},   // no overlap: a pure reshuffle
        {5, 3, 6, 2, 1, VORN_TYPE_F32},
        {3, 2, 7, 1, 1, VORN_TYPE_F16},
        {4, 1, 4, 3, 2, VORN_TYPE_BF16},
    };
    for (const auto & c : f) {
        const std::string what = std::string("col2im_1d ") + vorn_type_name(c.type) + " s0 " + std::to_string(c.s0);
        vorn_tensor * col = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            // Each column holds the K taps of channel 0, then those of channel 1 and so on, hence
            // the index oc * K + k in the reference.
            col = vorn_new_tensor_2d(ctx, c.type, c.K * c.OC, c.T_in);
            in = {col};
            return vorn_col2im_1d(ctx, col, c.s0, (int) c.OC, c.p0);
        }, 13);
        std::vector<ref_value> want;
        for (int64_t oc = 0; oc < c.OC; oc++)
            for (int64_t t = 0; t < n->out->ne[0]; t++) {
                double s = 0, mag = 0;
                int64_t taps = 0;
                for (int64_t ti = 0; ti < c.T_in; ti++) {
                    // The crop p0 shifts the output's origin into the uncropped signal. With K 4,
                    // stride 3 and p0 2, output 1 sits at position 3 and sums tap 3 of column 0
                    // and tap 0 of column 1.
                    const int64_t k = t + c.p0 - ti * c.s0;
                    if (k < 0 || k >= c.K) continue;
                    const double v = at(col, oc * c.K + k, ti);
                    s += v;
                    mag += fabs(v);
                    taps++;
                }
                // the sum in float, then rounded to the column type
                const double type_ulp = c.type == VORN_TYPE_F32 ? 0 : ldexp(fabs(s) + mag * 1e-6, c.type == VORN_TYPE_F16 ? -10 : -7);
                want.push_back({s, sum_bound(taps, mag, false) + type_ulp});
            }
        const gpu_result g = run_gpu(b, *n);
        // The name ends with the single type of the column, which is also the type of the result;
        // there is no second operand to name.
        EXPECT_EQ(g.pipeline, std::string("kernel_col2im_1d_") + vorn_type_name(c.type));
        expect_within(g.values, want, what);
        // the same sums in the same order as the CPU
        expect_same_bits(g.values, run_cpu(b, *n), what + " vs cpu");
    }
}

// ---------------------------------------------------------------- pooling and resampling

TEST(MetalConv, PoolingMatchesAReferenceAndTheCpu) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    const struct { int64_t ne[3]; int k0, s0, p0; } p1[] = {
        {{9, 3, 2}, 3, 2, 1},   // the first window hangs half into the padding
        {{7, 2, 1}, 2, 2, 0},
        {{40, 1, 1}, 5, 3, 2},
    };
    // The names below are chosen by kind ? "avg" : "max", which needs VORN_OP_POOL_MAX to be zero.
    for (int kind : {VORN_OP_POOL_MAX, VORN_OP_POOL_AVG}) {
        for (const auto & c : p1) {
            const std::string what = std::string("pool_1d ") + (kind ? "avg" : "max") + " k0 " + std::to_string(c.k0);
            vorn_tensor * x = nullptr;
            auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, c.ne[0], c.ne[1], c.ne[2]);
                in = {x};
                return vorn_pool_1d(ctx, x, (vorn_op_pool) kind, c.k0, c.s0, c.p0);
            }, 15);
            // A maximum must be met exactly, since it is one of the inputs. An average of inputs
            // within [-1, 1) may stray by (cnt + 2) * 2^-23, about 6e-7 for three samples.
            std::vector<ref_value> want;
            for (int64_t r = 0; r < c.ne[1] * c.ne[2]; r++)
                for (int64_t o = 0; o < n->out->ne[0]; o++) {
                    double m = -INFINITY, s = 0;
                    // Counts the samples inside the row. The average divides by it, so a new case
                    // must not have a window lying wholly in the padding.
                    int64_t cnt = 0;
                    for (int64_t k = 0; k < c.k0; k++) {
                        // With k0 3, stride 2 and padding 1, output 0 covers samples -1, 0 and 1;
                        // the first is skipped and the average is taken over two.
                        const int64_t i = o * c.s0 - c.p0 + k;
                        if (i < 0 || i >= c.ne[0]) continue;
                        // r numbers the rows of all planes in one run, so the remainder gives the
                        // row and the quotient the plane.
                        const double v = at(x, i, r % c.ne[1], r / c.ne[1]);
                        m = fmax(m, v);
                        s += v;
                        cnt++;
                    }
                    // average: only the samples inside divide
                    want.push_back(kind == VORN_OP_POOL_MAX ? ref_value{m, 0} : ref_value{s / cnt, (cnt + 2) * ldexp(2.0, -24)});
                }
            const gpu_result g = run_gpu(b, *n);
            EXPECT_EQ(g.pipeline, std::string("kernel_pool_1d_") + (kind ? "avg" : "max") + "_f32");
            expect_within(g.values, want, what);
            expect_same_bits(g.values, run_cpu(b, *n), what + " vs cpu");
        }
    }
    const struct { int64_t ne[4]; int k0, k1, s0, s1, p0, p1; } p2[] = {
        {{6, 5, 2, 1}, 3, 3, 2, 2, 1, 1},   // windows hang into the padding
        {{8, 4, 1, 2}, 2, 2, 2, 2, 0, 0},
        {{7, 9, 3, 1}, 3, 2, 1, 3, 0, 1},
    };
    for (int kind : {VORN_OP_POOL_MAX, VORN_OP_POOL_AVG}) {
        for (const auto & c : p2) {
            const std::string what = std::string("pool_2d ") + (kind ? "avg" : "max") + " k " + std::to_string(c.k0) + "x" + std::to_string(c.k1);
            vorn_tensor * x = nullptr;
            auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
                in = {x};
                // The two paddings are passed as floats, although the cases hold them as integers.
                return vorn_pool_2d(ctx, x, (vorn_op_pool) kind, c.k0, c.k1, c.s0, c.s1, (float) c.p0, (float) c.p1);
            }, 17);
            std::vector<ref_value> want;
            for (int64_t pl = 0; pl < c.ne[2] * c.ne[3]; pl++)
                for (int64_t oh = 0; oh < n->out->ne[1]; oh++)
                    for (int64_t ow = 0; ow < n->out->ne[0]; ow++) {
                        double m = -INFINITY, s = 0, mag = 0;
                        for (int64_t ky = 0; ky < c.k1; ky++)
                            for (int64_t kx = 0; kx < c.k0; kx++) {
                                const int64_t iy = oh * c.s1 - c.p1 + ky, ix = ow * c.s0 - c.p0 + kx;
                                if (iy < 0 || iy >= c.ne[1] || ix < 0 || ix >= c.ne[0]) continue;
                                const double v = at(x, ix, iy, pl % c.ne[2], pl / c.ne[2]);
                                m = fmax(m, v);
                                s += v;
                                mag += fabs(v);
                            }
                        // average: the padding counts as zeros
                        const double win = (double) c.k0 * c.k1;
                        // The bound is doubled to cover both ways of averaging, dividing the
                        // finished sum and scaling each sample before adding.
                        want.push_back(kind == VORN_OP_POOL_MAX ? ref_value{m, 0}
                                                                : ref_value{s / win, sum_bound(c.k0 * c.k1, mag / win, false) * 2});
                    }
            const gpu_result g = run_gpu(b, *n);
            EXPECT_EQ(g.pipeline, std::string("kernel_pool_2d_") + (kind ? "avg" : "max") + "_f32");
            expect_within(g.values, want, what);
            if (kind == VORN_OP_POOL_MAX) {
                expect_same_bits(g.values, run_cpu(b, *n), what + " vs cpu");
            } else {
                // the CPU divides the sum, the GPU scales each sample
                expect_within(run_cpu(b, *n), want, what + " (cpu)");
            }
        }
    }
}

TEST(MetalConv, ResamplingMatchesTheCpuBitForBit) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // transposed: the source is a view with its first two axes exchanged
    const struct { int64_t in[4], out[4]; uint32_t mode; bool transposed = false; } cases[] = {
        {{3, 2, 2, 1}, {6, 4, 2, 1}, VORN_SCALE_MODE_NEAREST},
        {{4, 3, 2, 1}, {5, 7, 2, 1}, VORN_SCALE_MODE_BILINEAR, true},
        {{4, 5, 1, 1}, {9, 8, 1, 1}, VORN_SCALE_MODE_BICUBIC, true},
        {{5, 3, 2, 2}, {7, 8, 4, 1}, VORN_SCALE_MODE_NEAREST},   // planes resampled too
        {{4, 3, 1, 1}, {9, 7, 1, 1}, VORN_SCALE_MODE_BILINEAR},
        {{4, 3, 2, 1}, {9, 5, 2, 1}, VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ALIGN_CORNERS},
        {{9, 8, 1, 1}, {4, 3, 1, 1}, VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ANTIALIAS},
        {{5, 4, 1, 1}, {11, 6, 1, 1}, VORN_SCALE_MODE_BICUBIC},
        {{5, 4, 1, 1}, {8, 9, 1, 1}, VORN_SCALE_MODE_BICUBIC | VORN_SCALE_FLAG_ALIGN_CORNERS},
    };
    const char * kinds[] = {"nearest", "bilinear", "bicubic"};
    for (const auto & c : cases) {
        // The low byte of the mode selects the interpolation and the bits above it are flags, so
        // it must be masked before it can index kinds, which has three entries.
        const std::string what = std::string("upscale ") + kinds[c.mode & 0xFF] + " mode " + std::to_string(c.mode) +
                                 (c.transposed ? " transposed" : "");
        vorn_tensor * x = nullptr;
        auto n = make_node(b, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            if (c.transposed) {
                // The first two sizes are swapped in storage so that the transposed view has the
                // shape given in the case.
                vorn_tensor * stored = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.in[1], c.in[0], c.in[2], c.in[3]);
                in = {stored};
                x = vorn_transpose(ctx, stored);
            } else {
                x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.in[0], c.in[1], c.in[2], c.in[3]);
                in = {x};
            }
            return vorn_interpolate(ctx, x, c.out[0], c.out[1], c.out[2], c.out[3], c.mode);
        }, 19);
        const gpu_result g = run_gpu(b, *n);
        // Flags do not appear in the kernel's name: plain, aligned and antialiased bilinear cases
        // all expect the same one.
        EXPECT_EQ(g.pipeline, std::string("kernel_upscale_") + kinds[c.mode & 0xFF] + "_f32") << what;
        expect_same_bits(g.values, run_cpu(b, *n), what + " vs cpu");
        // A check that does not depend on the CPU, for the row that doubles both axes, 3x2 to 6x4.
        // The condition looks at the width only, so another row that doubles the width must double
        // the height too.
        if (c.mode == VORN_SCALE_MODE_NEAREST && c.out[0] == 2 * c.in[0]) {
            // nearest by 2 repeats each value in a 2x2 block
            for (int64_t i = 0; i < n->out->ne[0] * n->out->ne[1]; i++) {
                const int64_t ox = i % n->out->ne[0], oy = i / n->out->ne[0];
                ASSERT_EQ(g.values[i], (float) at(x, ox / 2, oy / 2)) << what;
            }
        }
        if (c.mode == (VORN_SCALE_MODE_BILINEAR | VORN_SCALE_FLAG_ALIGN_CORNERS)) {
            // aligned corners land exactly on the source's corners
            EXPECT_EQ(g.values[0], (float) at(x, 0, 0));
            // The last element of the first output row: in the 4 to 9 case element 8 must be
            // source column 3 exactly, with no blend from its neighbour.
            EXPECT_EQ(g.values[n->out->ne[0] - 1], (float) at(x, c.in[0] - 1, 0));
        }
    }
}

// What the GPU leaves to the CPU: cases its kernels do not cover.
TEST(MetalConv, SupportRowsKeepUncoveredCasesOnTheCpu) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // Nothing is allocated or computed in this test. The nodes are only descriptions, and the
    // backend is asked about their types, shapes and parameters.
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * img = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 6, 5, 2, 1);
    // Exchanging the first two axes means that neighbours along the view's first axis are no
    // longer adjacent in memory, which the pool rows below expect to be refused.
    vorn_tensor * img_t = vorn_transpose(ctx, img);
    const struct { vorn_tensor * node; bool want; const char * what; } cases[] = {
        {vorn_pool_2d(ctx, img, VORN_OP_POOL_AVG, 2, 2, 2, 2, 0, 0), true, "pool_2d avg"},
        {vorn_pool_2d(ctx, img_t, VORN_OP_POOL_MAX, 2, 2, 2, 2, 0, 0), false, "pool_2d over a transposed view"},
        {vorn_pool_1d(ctx, img_t, VORN_OP_POOL_MAX, 2, 2, 0), false, "pool_1d over a transposed view"},
        {vorn_pool_1d(ctx, img, VORN_OP_POOL_MAX, 0, 1, 0), false, "pool_1d with an empty window"},
        {vorn_conv_transpose_2d_p0(ctx, vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 3, 3, 2, 2),
                                   vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 4, 4, 2, 2), 1), false, "conv_transpose_2d of two images"},
        {vorn_conv_transpose_2d_p0(ctx, vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 33, 32, 1, 2),
                                   vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 4, 4, 2, 1), 1), false, "conv_transpose_2d of 1056 taps"},
        {vorn_conv_transpose_1d(ctx, vorn_new_tensor_3d(ctx, VORN_TYPE_Q8_0, 32, 2, 3), vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 5, 3), 1, 0, 1),
         false, "conv_transpose_1d with a quantised kernel"},
        {vorn_conv_2d_direct(ctx, vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 3, 3, 2, 2), img, 1, 1, 1, 1, 1, 1), true, "conv_2d"},
        {vorn_upscale(ctx, img, 2, VORN_SCALE_MODE_BICUBIC), true, "upscale"},
    };
    for (const auto & c : cases) {
        // The rows expected to be accepted matter as much as the refusals: without them, a backend
        // that turned everything down would pass.
        EXPECT_EQ(vorn_backend_supports_op(b.gpu, c.node), c.want) << c.what;
    }
    // All nodes of the table, and the kernels and images made inline for them, live in this
    // context and go with it.
    vorn_free(ctx);
}

} // namespace

} // namespace metal_conv_tests
