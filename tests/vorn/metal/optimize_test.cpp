// The graph optimiser on small hand-made graphs: units of fused chains move
// together, independent units move ahead of a node that must wait, the scan
// stops at an operator that may not move, and every node stays exactly once
// after all of its inputs. Results of reordered graphs are compared in
// compute_test.cpp.

#include "metal-test.h"

#include "vorn-ops.h"

#include <algorithm>
#include <map>
#include <set>

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_optimize_tests {

namespace {

struct graph_ctx {
    vorn_context * ctx = vorn_init({16 << 20, nullptr, true});
    ~graph_ctx() { vorn_free(ctx); }
    vorn_tensor * in(int64_t n = 16) { return vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n); }
    vorn_cgraph * graph(std::initializer_list<vorn_tensor *> outs) {
        vorn_cgraph * g = vorn_new_graph(ctx);
        for (vorn_tensor * t : outs) vorn_build_forward_expand(g, t);
        return g;
    }
};

std::vector<vorn_tensor *> nodes(const vorn_cgraph * g) { return std::vector<vorn_tensor *>(g->nodes, g->nodes + g->n_nodes); }

// Same nodes, each once, each after its sources that are nodes.
void expect_valid_order(const vorn_cgraph * g, const std::vector<vorn_tensor *> & before) {
    std::vector<vorn_tensor *> a = nodes(g), b = before;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b);
    std::map<const vorn_tensor *, int> pos;
    for (int i = 0; i < g->n_nodes; ++i) pos[g->nodes[i]] = i;
    for (int i = 0; i < g->n_nodes; ++i) {
        for (const vorn_tensor * s : g->nodes[i]->src) {
            if (s && pos.count(s)) {
                EXPECT_LT(pos[s], i) << vorn_op_desc(g->nodes[i]) << " before its source";
            }
        }
    }
}

TEST(MetalOptimize, IndependentUnitMovesAheadOfAWaitingOne) {
    graph_ctx c;
    vorn_tensor * a = c.in();
    vorn_tensor * b = c.in();
    vorn_tensor * u1 = vorn_sqr(c.ctx, a);
    vorn_tensor * u2 = vorn_scale(c.ctx, u1, 2.0f);  // reads u1
    vorn_tensor * u3 = vorn_neg(c.ctx, b);            // independent
    vorn_cgraph * g = c.graph({u2, u3});
    ASSERT_EQ(nodes(g), (std::vector<vorn_tensor *>{u1, u2, u3}));
    const auto before = nodes(g);
    vorn_graph_optimize(g);
    EXPECT_EQ(nodes(g), (std::vector<vorn_tensor *>{u1, u3, u2}));
    expect_valid_order(g, before);
}

TEST(MetalOptimize, GraphsWithoutHazardsComeBackUnchanged) {
    graph_ctx c;
    vorn_tensor * a = c.in();
    vorn_cgraph * g = c.graph({vorn_sqr(c.ctx, a), vorn_scale(c.ctx, a, 3.0f), vorn_relu(c.ctx, a)});
    const auto before = nodes(g);
    vorn_graph_optimize(g);
    EXPECT_EQ(nodes(g), before);
    vorn_cgraph * one = c.graph({vorn_neg(c.ctx, a)});
    const auto single = nodes(one);
    vorn_graph_optimize(one);
    EXPECT_EQ(nodes(one), single);
}

// ADD, MUL, ADD feeding each other form one unit and move as one.
TEST(MetalOptimize, FusedChainsMoveTogether) {
    graph_ctx c;
    vorn_tensor * x = c.in();
    vorn_tensor * y = c.in();
    vorn_tensor * w = c.in();
    vorn_tensor * first = vorn_sqr(c.ctx, x);
    vorn_tensor * waits = vorn_scale(c.ctx, first, 2.0f);
    vorn_tensor * a1 = vorn_add(c.ctx, y, w);
    vorn_tensor * m = vorn_mul(c.ctx, a1, w);
    vorn_tensor * a2 = vorn_add(c.ctx, m, w);
    vorn_cgraph * g = c.graph({waits, a2});
    const auto before = nodes(g);
    vorn_graph_optimize(g);
    EXPECT_EQ(nodes(g), (std::vector<vorn_tensor *>{first, a1, m, a2, waits}));
    expect_valid_order(g, before);

    // the first ADD is also read outside: it stays a unit of its own, and
    // the MUL and ADD after it cannot jump over it
    graph_ctx d;
    x = d.in();
    y = d.in();
    w = d.in();
    first = vorn_sqr(d.ctx, x);
    waits = vorn_scale(d.ctx, first, 2.0f);
    a1 = vorn_add(d.ctx, y, w);
    vorn_set_output(a1);
    m = vorn_mul(d.ctx, a1, w);
    a2 = vorn_add(d.ctx, m, w);
    g = d.graph({waits, a2});
    vorn_graph_optimize(g);
    EXPECT_EQ(nodes(g), (std::vector<vorn_tensor *>{first, a1, waits, m, a2}));
}

TEST(MetalOptimize, LongChainsAreCutAtSixteen) {
    graph_ctx c;
    vorn_tensor * x = c.in();
    vorn_tensor * w = c.in();
    vorn_tensor * first = vorn_sqr(c.ctx, x);
    vorn_tensor * waits = vorn_scale(c.ctx, first, 2.0f);
    vorn_tensor * r = w;
    for (int i = 0; i < 20; ++i) r = vorn_add(c.ctx, r, x);
    vorn_cgraph * g = c.graph({waits, r});
    const auto before = nodes(g);
    vorn_graph_optimize(g);
    expect_valid_order(g, before);
    // the 16-node unit moves ahead of the waiting node; the rest of the chain reads it and stays behind
    ASSERT_EQ(g->nodes[0], first);
    EXPECT_EQ(g->nodes[1]->op, VORN_OP_ADD);
    EXPECT_EQ(g->nodes[17], waits);
}

TEST(MetalOptimize, AnOperatorThatMayNotMoveStopsTheScan) {
    graph_ctx c;
    vorn_tensor * a = c.in();
    vorn_tensor * b = c.in();
    vorn_tensor * u1 = vorn_sqr(c.ctx, a);
    vorn_tensor * u2 = vorn_scale(c.ctx, u1, 2.0f);
    vorn_tensor * sm = vorn_soft_max(c.ctx, b);
    vorn_tensor * u3 = vorn_neg(c.ctx, b);
    vorn_cgraph * g = c.graph({u2, sm, u3});
    const auto before = nodes(g);
    vorn_graph_optimize(g);
    EXPECT_EQ(nodes(g), before) << "nothing moves past the soft max";
}

// Random graphs: whatever the optimiser does, the order stays valid.
TEST(MetalOptimize, RandomGraphsStayValid) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        graph_ctx c;
        std::vector<vorn_tensor *> pool = {c.in(), c.in(), c.in()};
        uint64_t s = seed * 0x9e3779b97f4a7c15ull;
        auto next = [&](size_t n) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<size_t>(s >> 33) % n;
        };
        for (int k = 0; k < 60; ++k) {
            vorn_tensor * a = pool[next(pool.size())];
            vorn_tensor * b = pool[next(pool.size())];
            vorn_tensor * r = nullptr;
            switch (next(6)) {
                case 0: r = vorn_add(c.ctx, a, b); break;
                case 1: r = vorn_mul(c.ctx, a, b); break;
                case 2: r = vorn_rms_norm(c.ctx, a, 1e-5f); break;
                case 3: r = vorn_soft_max(c.ctx, a); break;
                case 4: r = vorn_view_1d(c.ctx, a, 16, 0); break;
                default: r = vorn_gelu(c.ctx, a); break;
            }
            pool.push_back(r);
        }
        vorn_cgraph * g = c.graph({pool.back(), pool[pool.size() - 7], pool[pool.size() / 2]});
        const auto before = nodes(g);
        vorn_graph_optimize(g);
        expect_valid_order(g, before);
    }
}

} // namespace

} // namespace metal_optimize_tests
