#pragma once

// Shared pieces of the operator-kernel tests: typed element access, seeded
// data, nodes built by hand or by the constructors, and a runner that
// computes one graph on 1, 3 and 8 threads and insists on identical bytes.

#include "test-context.h"
#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kernel_test {

// Any element as a double, by the tensor's type.
inline double get(const vorn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case VORN_TYPE_F32: { float v; memcpy(&v, p, 4); return v; }
        case VORN_TYPE_F16: { vorn_fp16_t v; memcpy(&v, p, 2); return vorn_fp16_to_fp32(v); }
        case VORN_TYPE_BF16: { vorn_bf16_t v; memcpy(&v, p, 2); return vorn_bf16_to_fp32(v); }
        case VORN_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return v; }
        case VORN_TYPE_I64: { int64_t v; memcpy(&v, p, 8); return (double) v; }
        case VORN_TYPE_I16: { int16_t v; memcpy(&v, p, 2); return v; }
        case VORN_TYPE_I8: { int8_t v; memcpy(&v, p, 1); return v; }
        default: ADD_FAILURE() << "no getter for " << vorn_type_name(t->type); return 0;
    }
}

// Stores v rounded to the tensor's type (nearest even for F16 and BF16).
inline void set(vorn_tensor * t, double v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    char * p = (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case VORN_TYPE_F32: { float f = (float) v; memcpy(p, &f, 4); break; }
        case VORN_TYPE_F16: { vorn_fp16_t h = vorn_fp32_to_fp16((float) v); memcpy(p, &h, 2); break; }
        case VORN_TYPE_BF16: { vorn_bf16_t b = vorn_fp32_to_bf16((float) v); memcpy(p, &b, 2); break; }
        case VORN_TYPE_I32: { int32_t i = (int32_t) v; memcpy(p, &i, 4); break; }
        case VORN_TYPE_I64: { int64_t i = (int64_t) v; memcpy(p, &i, 8); break; }
        case VORN_TYPE_I16: { int16_t i = (int16_t) v; memcpy(p, &i, 2); break; }
        case VORN_TYPE_I8: { int8_t i = (int8_t) v; memcpy(p, &i, 1); break; }
        default: ADD_FAILURE() << "no setter for " << vorn_type_name(t->type); break;
    }
}

template <typename F>
inline void for_each(const vorn_tensor * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++)
                    f(i0, i1, i2, i3);
}

// Deterministic values in [-range, range).
struct lcg {
    uint64_t s;
    explicit lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double next(double range = 1.0) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return ((double) ((s >> 40) & 0xffffff) / 16777216.0 * 2.0 - 1.0) * range;
    }
};

inline vorn_tensor * fill(vorn_tensor * t, uint64_t seed, double range = 1.0) {
    lcg g(seed);
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set(t, g.next(range), a, b, c, d); });
    return t;
}

inline vorn_tensor * tensor(vorn_context * ctx, vorn_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return vorn_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
}

inline vorn_tensor * values(vorn_context * ctx, vorn_type type, std::vector<double> v, int64_t ne1 = 1) {
    vorn_tensor * t = tensor(ctx, type, (int64_t) v.size() / ne1, ne1);
    for (size_t i = 0; i < v.size(); i++) {
        set(t, v[i], (int64_t) i % t->ne[0], (int64_t) i / t->ne[0]);
    }
    return t;
}

// A node of any operator over given sources, for layouts the constructors refuse.
inline vorn_tensor * node(vorn_context * ctx, vorn_op op, vorn_type type, std::vector<int64_t> ne,
                          std::vector<vorn_tensor *> src, std::vector<int32_t> words = {}) {
    while (ne.size() < 4) {
        ne.push_back(1);
    }
    vorn_tensor * t = vorn_new_tensor(ctx, type, 4, ne.data());
    t->op = op;
    for (size_t i = 0; i < src.size(); i++) {
        t->src[i] = src[i];
    }
    for (size_t i = 0; i < words.size(); i++) {
        t->op_params[i] = words[i];
    }
    return t;
}

inline int32_t fbits(float f) { int32_t w; memcpy(&w, &f, 4); return w; }

// Computes `out` with n threads. A small ADD of all-thread task count rides
// along, so that every node runs on all n threads even when its own task
// count is 1 and surplus threads meet it.
inline vorn_status compute(vorn_context * ctx, vorn_tensor * out, int n_threads) {
    vorn_cgraph * g = vorn_new_graph_custom(ctx, 4096, false);
    vorn_tensor * p = tensor(ctx, VORN_TYPE_F32, 1);
    set(p, 1.0, 0);
    vorn_build_forward_expand(g, vorn_add(ctx, p, p));
    vorn_build_forward_expand(g, out);
    return vorn_graph_compute_with_ctx(ctx, g, n_threads);
}

// The raw bytes of every logical element, in index order.
inline std::vector<uint8_t> element_bytes(const vorn_tensor * t) {
    std::vector<uint8_t> bytes;
    const size_t es = vorn_type_size(t->type);
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t d) {
        const uint8_t * p = (const uint8_t *) t->data + a * t->nb[0] + b * t->nb[1] + c * t->nb[2] + d * t->nb[3];
        bytes.insert(bytes.end(), p, p + es);
    });
    return bytes;
}

inline std::vector<double> elements(const vorn_tensor * t) {
    std::vector<double> v;
    for_each(t, [&](int64_t a, int64_t b, int64_t c, int64_t d) { v.push_back(get(t, a, b, c, d)); });
    return v;
}

// Builds a graph in a fresh context (the builder fills its own inputs from
// fixed seeds) and computes it on 1, 3 and 8 threads; the result of every
// thread count must equal the one-thread result byte for byte. Returns the
// one-thread result's values; `check` sees the one-thread context while it lives.
using builder = std::function<vorn_tensor *(vorn_context *)>;

inline std::vector<double> run(const builder & build, const std::function<void(const vorn_tensor *)> & check = nullptr,
                               std::vector<int> threads = {1, 3, 8}, size_t mem = 8u << 20) {
    std::vector<uint8_t> first;
    std::vector<double> result;
    for (int n : threads) {
        context_ptr ctx = make_context(mem);
        vorn_tensor * out = build(ctx.get());
        EXPECT_EQ(compute(ctx.get(), out, n), VORN_STATUS_SUCCESS);
        const std::vector<uint8_t> bytes = element_bytes(out);
        if (first.empty()) {
            first = bytes;
            result = elements(out);
            if (check) {
                check(out);
            }
        } else {
            EXPECT_TRUE(bytes == first) << "result on " << n << " threads differs from one thread";
        }
    }
    return result;
}

// Relative-or-absolute closeness, NaN equal to NaN, infinities exact.
inline void expect_near(const std::vector<double> & got, const std::vector<double> & want, double tol, const std::string & what = "") {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const double g = got[i], w = want[i];
        bool ok;
        if (std::isnan(w)) {
            ok = std::isnan(g);
        } else if (std::isinf(w)) {
            ok = g == w;
        } else {
            ok = std::fabs(g - w) <= tol * std::max(1.0, std::fabs(w));
        }
        if (!ok && bad++ < 5) {
            ADD_FAILURE() << what << " element " << i << ": got " << g << ", want " << w;
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// The distance between neighbouring values of a float type at magnitude |v|
// (one step of its last place; subnormal steps below the smallest normal).
inline double type_step(vorn_type type, double v) {
    const int mant = type == VORN_TYPE_F16 ? 10 : type == VORN_TYPE_BF16 ? 7 : 23;
    const int emin = type == VORN_TYPE_F16 ? -14 : -126;
    v = std::fabs(v);
    const int e = v > 0 && std::isfinite(v) ? std::max(std::ilogb(v), emin) : emin;
    return std::ldexp(1.0, e - mant);
}

// Element by element |got - want| <= bound(i, want); NaN equal to NaN.
template <typename Bound>
inline void expect_within(const std::vector<double> & got, const std::vector<double> & want, Bound && bound,
                          const std::string & what = "") {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const double g = got[i], w = want[i], b = bound(i, w);
        const bool ok = std::isnan(w) ? std::isnan(g) : std::fabs(g - w) <= b;
        if (!ok && bad++ < 5) {
            ADD_FAILURE() << what << " element " << i << ": got " << g << ", want " << w << " within " << b;
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// The error bound of adding n values in single precision one after the
// other: (n - 1) units of rounding times the sum of their magnitudes.
inline double f32_sum_error(size_t n, double sum_of_magnitudes) {
    return n > 1 ? (double) (n - 1) * std::ldexp(1.0, -24) * sum_of_magnitudes : 0.0;
}

// Death-test pattern of a failed assertion whose condition text is `text`.
inline std::string assert_re(const std::string & text) {
    std::string re = "VORN_ASSERT\\(";
    for (char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c)) {
            re += '\\';
        }
        re += c;
    }
    return re + "\\) failed";
}

inline std::string literal_re(const std::string & text) {
    std::string re;
    for (char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c)) {
            re += '\\';
        }
        re += c;
    }
    return re;
}

// Builds and computes a graph that must stop the process.
inline void compute_fresh(const builder & build, int n_threads = 1) {
    context_ptr ctx = make_context(40u << 20);
    vorn_tensor * out = build(ctx.get());
    compute(ctx.get(), out, n_threads);
}

} // namespace kernel_test
