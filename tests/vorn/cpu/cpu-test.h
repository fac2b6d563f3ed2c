#pragma once

// Small helpers for CPU engine tests: nodes built by hand, deterministic
// data, and one call that plans and computes a graph.

#include "test-context.h"
#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace cpu_test {

// A node of `op` over the given sources with `type` and the extents of `shape`.
inline vorn_tensor * node(vorn_context * ctx, vorn_op op, vorn_type type, const vorn_tensor * shape,
                          vorn_tensor * a, vorn_tensor * b = nullptr, vorn_tensor * c = nullptr) {
    vorn_tensor * t = vorn_new_tensor(ctx, type, 4, shape->ne);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    t->src[2] = c;
    return t;
}

inline vorn_tensor * tensor(vorn_context * ctx, vorn_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return vorn_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
}

// Deterministic values in [-range, range), reproducible per seed.
struct lcg {
    uint64_t s;
    explicit lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    float next(float range = 1.0f) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return ((float) ((s >> 40) & 0xffffff) / 16777216.0f * 2.0f - 1.0f) * range;
    }
};

// Fills every element (views included) through the float setter.
inline void fill(vorn_tensor * t, uint64_t seed, float range = 1.0f) {
    lcg g(seed);
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++)
                    vorn_set_f32_nd(t, (int) i0, (int) i1, (int) i2, (int) i3, g.next(range));
}

inline double get(const vorn_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return vorn_get_f32_nd(t, (int) i0, (int) i1, (int) i2, (int) i3);
}

inline vorn_status compute(vorn_context * ctx, vorn_tensor * out, int n_threads) {
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, out);
    return vorn_graph_compute_with_ctx(ctx, g, n_threads);
}

inline std::vector<float> values(const vorn_tensor * t) {
    std::vector<float> v;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++)
                    v.push_back((float) get(t, i0, i1, i2, i3));
    return v;
}

inline uint32_t bits(float f) { uint32_t w; memcpy(&w, &f, 4); return w; }
inline float float_of_bits(uint32_t w) { float f; memcpy(&f, &w, 4); return f; }

} // namespace cpu_test
