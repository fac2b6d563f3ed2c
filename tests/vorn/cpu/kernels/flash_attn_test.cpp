// Fused attention: each of the three paths against the same attention
// computed by the separate operators (matrix products and softmax) and
// against a double-precision reference, over head widths, key and value
// types, masks and key counts on and off the tile size.

#include "kernel-test.h"
#include "vorn-cpu/kernels.h"

using namespace kernel_test;

namespace {

enum class path { row, tiled, split, reference };

const char * path_name(path p) {
    switch (p) {
        case path::row: return "row-by-row";
        case path::tiled: return "tiled";
        case path::split: return "split-KV";
        default: return "reference";
    }
}

struct fa_case {
    path p;
    int64_t D, N, H, Hkv, n_kv;
    vorn_type kv;
    bool mask;
    float max_bias = 0.0f;
    float softcap = 0.0f;
    bool sinks = false;
};

struct fa_graph {
    vorn_tensor * q, * k, * v, * mask, * sinks;
    vorn_tensor * fused;    // {D, H, N}
    vorn_tensor * unfused;  // the same through the separate operators, {D, H, N}
};

// q in [-1, 1), k and v likewise, the mask causal over the last N keys with
// a few extra holes, never a fully masked row.
fa_graph build(vorn_context * ctx, const fa_case & c) {
    fa_graph g;
    g.q = fill(tensor(ctx, VORN_TYPE_F32, c.D, c.N, c.H), 1);
    g.k = fill(tensor(ctx, c.kv, c.D, c.n_kv, c.Hkv), 2);
    g.v = fill(tensor(ctx, c.kv, c.D, c.n_kv, c.Hkv), 3);
    g.mask = nullptr;
    g.sinks = nullptr;
    if (c.mask) {
        g.mask = tensor(ctx, VORN_TYPE_F16, c.n_kv, c.N + 3);
        for_each(g.mask, [&](int64_t j, int64_t i, int64_t, int64_t) {
            const bool hidden = j > i + (c.n_kv - c.N) || (j % 7 == 3 && j != 0);
            set(g.mask, hidden ? -INFINITY : (double) ((j * 13 + i) % 5) * -0.25, j, i);
        });
    }
    const float scale = 1.0f / std::sqrt((float) c.D);
    g.fused = vorn_flash_attn_ext(ctx, g.q, g.k, g.v, g.mask, scale, c.max_bias, c.softcap);
    if (c.sinks) {
        g.sinks = fill(tensor(ctx, VORN_TYPE_F32, c.H), 4, 2);
        vorn_flash_attn_ext_add_sinks(g.fused, g.sinks);
    }
    g.unfused = nullptr;
    if (c.softcap == 0.0f && c.Hkv == c.H) {
        vorn_tensor * qh = vorn_cont(ctx, g.q);
        vorn_tensor * kq = vorn_mul_mat(ctx, g.k, qh);                                    // {n_kv, N, H}
        vorn_tensor * s = vorn_soft_max_ext(ctx, kq, g.mask, scale, c.max_bias);
        if (g.sinks) vorn_soft_max_add_sinks(s, g.sinks);
        vorn_tensor * vt = vorn_cont(ctx, vorn_permute(ctx, g.v, 1, 0, 2, 3));              // {n_kv, D, H}
        vorn_tensor * kqv = vorn_mul_mat(ctx, vt, s);                                      // {D, N, H}
        g.unfused = vorn_cont(ctx, vorn_permute(ctx, kqv, 0, 2, 1, 3));                    // {D, H, N}
    }
    return g;
}

// Attention in double precision from the stored (rounded) inputs.
std::vector<double> reference(const fa_graph & g, const fa_case & c) {
    std::vector<double> out((size_t) (c.D * c.H * c.N), 0.0);
    const double scale = 1.0 / std::sqrt((double) (float) c.D);
    const int64_t nlog2 = (int64_t) 1 << (int64_t) std::floor(std::log2((double) c.H));
    // The inputs read once, each row's elements side by side.
    auto rows = [](const vorn_tensor * t) {
        std::vector<double> v;
        for_each(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { v.push_back(get(t, i0, i1, i2, i3)); });
        return v;
    };
    const std::vector<double> q = rows(g.q), k = rows(g.k), v = rows(g.v);
    for (int64_t h = 0; h < c.H; h++) {
        const int64_t hk = h / (c.H / c.Hkv);
        double slope = 1.0;
        if (c.max_bias > 0) {
            const double m0 = std::pow(2.0, -c.max_bias / nlog2), m1 = std::pow(2.0, -c.max_bias / 2 / nlog2);
            slope = h < nlog2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - nlog2) + 1);
        }
        for (int64_t i = 0; i < c.N; i++) {
            std::vector<double> s((size_t) c.n_kv);
            double mx = -INFINITY;
            for (int64_t j = 0; j < c.n_kv; j++) {
                double d = 0;
                const double * qi = &q[(size_t) ((h * c.N + i) * c.D)];
                const double * kj = &k[(size_t) ((hk * c.n_kv + j) * c.D)];
                for (int64_t e = 0; e < c.D; e++) d += qi[e] * kj[e];
                d *= (c.softcap != 0 ? scale / c.softcap : scale);
                if (c.softcap != 0) d = c.softcap * std::tanh(d);
                if (g.mask) d += slope * get(g.mask, j, i);
                s[(size_t) j] = d;
                mx = std::max(mx, d);
            }
            double sum = 0;
            if (g.sinks) { mx = std::max(mx, get(g.sinks, h)); sum += std::exp(get(g.sinks, h) - mx); }
            for (double & x : s) { x = std::exp(x - mx); sum += x; }
            for (int64_t e = 0; e < c.D; e++) {
                double acc = 0;
                for (int64_t j = 0; j < c.n_kv; j++) acc += s[(size_t) j] * v[(size_t) ((hk * c.n_kv + j) * c.D + e)];
                out[(size_t) ((i * c.H + h) * c.D + e)] = acc / sum;
            }
        }
    }
    return out;
}

vorn_status compute_with(vorn_context * ctx, std::vector<vorn_tensor *> outs, int n_threads, bool use_ref) {
    vorn_cgraph * g = vorn_new_graph_custom(ctx, 4096, false);
    vorn_tensor * p = tensor(ctx, VORN_TYPE_F32, 1);
    set(p, 1.0, 0);
    vorn_build_forward_expand(g, vorn_add(ctx, p, p));
    for (vorn_tensor * t : outs) vorn_build_forward_expand(g, t);
    vorn_cplan plan = vorn_graph_plan(g, n_threads, nullptr);
    if (plan.work_size > 0) plan.work_data = (uint8_t *) vorn_new_buffer(ctx, plan.work_size);
    plan.use_ref = use_ref;
    return vorn_graph_compute(g, &plan);
}

// Runs a case on 1, 3 and 8 threads: the one-thread fused result against
// the separate operators and the double reference, the others against it.
// Every run has the same inputs, so the separate operators run and the
// reference is computed once (under the Arm emulator they cost more than
// the fused operator).
void check_case(const fa_case & c) {
    const bool f16 = c.kv == VORN_TYPE_F16;
    // half-precision keys, values (and, on the row paths, queries and the
    // value accumulator) bound how close the paths can come
    const double tol = f16 ? (c.p == path::tiled ? 2e-3 : 6e-3) : 2e-5;
    std::vector<uint8_t> first;
    std::vector<double> want;
    for (int n : {1, 3, 8}) {
        context_ptr ctx = make_context(24u << 20);
        fa_graph g = build(ctx.get(), c);
        std::vector<vorn_tensor *> outs = {g.fused};
        if (g.unfused && first.empty()) outs.push_back(g.unfused);
        uint64_t runs[VORN_FA_PATH_COUNT];
        for (int p = 0; p < VORN_FA_PATH_COUNT; p++) runs[p] = vorn_cpu_flash_attn_path_runs((vorn_fa_path) p);
        ASSERT_EQ(compute_with(ctx.get(), outs, n, c.p == path::reference), VORN_STATUS_SUCCESS);
        const vorn_fa_path taken = c.p == path::tiled ? VORN_FA_PATH_TILED : c.p == path::split ? VORN_FA_PATH_SPLIT : VORN_FA_PATH_ROW;
        for (int p = 0; p < VORN_FA_PATH_COUNT; p++) {
            EXPECT_EQ(vorn_cpu_flash_attn_path_runs((vorn_fa_path) p) > runs[p], p == taken)
                << "path " << p << " on " << n << " threads";
        }
        const std::vector<uint8_t> bytes = element_bytes(g.fused);
        if (first.empty()) {
            first = bytes;
            want = reference(g, c);
            const std::vector<double> got = elements(g.fused);
            expect_near(got, want, tol, "against the double reference");
            if (g.unfused) expect_near(got, elements(g.unfused), tol, "against the separate operators");
        } else if (c.p != path::split) {
            EXPECT_TRUE(bytes == first) << "result on " << n << " threads differs from one thread";
        } else {
            // the keys are shared out by thread count: equal up to rounding
            expect_near(elements(g.fused), want, tol, "split on " + std::to_string(n) + " threads");
        }
    }
}

std::string describe(const fa_case & c) {
    return std::string(path_name(c.p)) + " D=" + std::to_string(c.D) + " N=" + std::to_string(c.N) + " H=" + std::to_string(c.H) +
           " n_kv=" + std::to_string(c.n_kv) + " " + vorn_type_name(c.kv) + (c.mask ? " mask" : "");
}

} // namespace

TEST(FlashAttnKernel, EveryPathAgreesWithTheSeparateOperators) {
    std::vector<fa_case> cases;
    for (int64_t D : {64, 128}) {
        for (vorn_type kv : {VORN_TYPE_F32, VORN_TYPE_F16}) {
            for (bool mask : {false, true}) {
                cases.push_back({path::row, D, 5, 2, 2, 100, kv, mask});
                cases.push_back({path::tiled, D, 70, 2, 2, mask ? 100 : 128, kv, mask});
                cases.push_back({path::split, D, 1, 3, 3, mask ? 700 : 512, kv, mask});
            }
        }
    }
    for (const fa_case & c : cases) {
        SCOPED_TRACE(describe(c));
        check_case(c);
    }
}

// Each path begins exactly where its condition says: one key or query row
// short of it, or a value width that is no multiple of 4, keeps the row path.
TEST(FlashAttnKernel, PathsChangeAtTheirThresholds) {
    const fa_case cases[] = {
        {path::row, 64, 1, 2, 2, 511, VORN_TYPE_F16, false},
        {path::split, 64, 1, 2, 2, 512, VORN_TYPE_F16, false},
        {path::row, 64, 1, 2, 2, 511, VORN_TYPE_F32, true},
        {path::split, 64, 1, 2, 2, 512, VORN_TYPE_F32, true},
        {path::row, 64, 2, 2, 2, 600, VORN_TYPE_F32, false},   // two query rows never split the keys
        {path::row, 64, 63, 2, 2, 80, VORN_TYPE_F16, true},
        {path::tiled, 64, 64, 2, 2, 80, VORN_TYPE_F16, true},
        {path::row, 64, 63, 2, 2, 80, VORN_TYPE_F32, false},
        {path::tiled, 64, 64, 2, 2, 80, VORN_TYPE_F32, false},
        {path::row, 62, 64, 2, 2, 80, VORN_TYPE_F32, false},   // value width 62
        {path::tiled, 60, 64, 2, 2, 80, VORN_TYPE_F32, false}, // value width 60
    };
    for (const fa_case & c : cases) {
        SCOPED_TRACE(describe(c));
        check_case(c);
    }
}

TEST(FlashAttnKernel, ReferencePathSlopesSoftCapSinksAndSharedHeads) {
    const fa_case cases[] = {
        {path::reference, 64, 70, 2, 2, 100, VORN_TYPE_F16, true},      // the tiled shape on the plain path
        {path::row, 64, 3, 12, 12, 40, VORN_TYPE_F32, true, 8.0f},      // ALiBi with 12 heads
        {path::tiled, 64, 66, 8, 8, 70, VORN_TYPE_F32, true, 8.0f},
        {path::row, 64, 4, 2, 2, 50, VORN_TYPE_F32, false, 0.0f, 30.0f},
        {path::tiled, 64, 64, 2, 2, 90, VORN_TYPE_F16, false, 0.0f, 30.0f},
        {path::row, 64, 4, 2, 2, 50, VORN_TYPE_F32, true, 0.0f, 0.0f, true},
        {path::tiled, 64, 64, 2, 2, 90, VORN_TYPE_F32, false, 0.0f, 0.0f, true},
        {path::split, 64, 1, 2, 2, 600, VORN_TYPE_F32, false, 0.0f, 0.0f, true},
        {path::row, 64, 3, 4, 2, 60, VORN_TYPE_F32, true},              // two query heads per key head
        {path::tiled, 64, 64, 4, 1, 80, VORN_TYPE_F16, false},
        {path::split, 64, 1, 4, 2, 530, VORN_TYPE_F16, false},
        {path::row, 60, 2, 1, 1, 33, VORN_TYPE_F32, false},             // a width that is no multiple of 32
    };
    for (const fa_case & c : cases) {
        SCOPED_TRACE(describe(c));
        check_case(c);
    }
}

// On one thread the split path walks every key of every row itself, so it
// must give the row worker's bytes exactly (the reference path runs that
// worker): any reordering of a row's steps, however small its effect, shows.
// Head widths on and off multiples of 32, more heads than one row group,
// shared key heads, masks, slopes, soft cap, sinks and both precisions.
TEST(FlashAttnKernel, SplitKeysOnOneThreadGiveTheRowWorkersBytes) {
    struct split_case { fa_case c; vorn_prec prec; };
    const split_case cases[] = {
        {{path::split, 64, 1, 6, 6, 1500, VORN_TYPE_F16, false}, VORN_PREC_DEFAULT},           // the decoder's shape
        {{path::split, 64, 1, 3, 3, 700, VORN_TYPE_F16, true}, VORN_PREC_DEFAULT},
        {{path::split, 48, 1, 9, 3, 600, VORN_TYPE_F16, true, 8.0f}, VORN_PREC_DEFAULT},       // a tail past 32; two row groups
        {{path::split, 64, 1, 2, 1, 530, VORN_TYPE_F32, true, 0.0f, 30.0f, true}, VORN_PREC_DEFAULT},
        {{path::split, 80, 1, 4, 4, 512, VORN_TYPE_F32, false}, VORN_PREC_DEFAULT},
        {{path::split, 64, 1, 3, 3, 600, VORN_TYPE_F16, true}, VORN_PREC_F32},                  // values widened to single precision
    };
    for (const split_case & sc : cases) {
        SCOPED_TRACE(describe(sc.c) + (sc.prec == VORN_PREC_F32 ? " prec f32" : ""));
        std::vector<uint8_t> bytes[2];
        for (bool use_ref : {false, true}) {
            context_ptr ctx = make_context(24u << 20);
            fa_graph g = build(ctx.get(), sc.c);
            vorn_flash_attn_ext_set_prec(g.fused, sc.prec);
            const uint64_t split_runs = vorn_cpu_flash_attn_path_runs(VORN_FA_PATH_SPLIT);
            ASSERT_EQ(compute_with(ctx.get(), {g.fused}, 1, use_ref), VORN_STATUS_SUCCESS);
            EXPECT_EQ(vorn_cpu_flash_attn_path_runs(VORN_FA_PATH_SPLIT) > split_runs, !use_ref);
            bytes[use_ref] = element_bytes(g.fused);
            if (!use_ref) {
                const fa_case & c = sc.c;
                expect_near(elements(g.fused), reference(g, c), c.kv == VORN_TYPE_F16 ? 6e-3 : 2e-5, "against the double reference");
            }
        }
        EXPECT_TRUE(bytes[0] == bytes[1]) << "split path on one thread differs from the row worker";
    }
}

// A few query rows (beams of a decoder) take the row path, which runs its
// rows through blocks of keys: the reference row worker's bytes, on one
// thread and on several (the row path never splits a row's keys), for
// masks, slopes, soft cap, sinks, shared key heads, a width off a multiple
// of 32 and both value precisions.
TEST(FlashAttnKernel, RowPathThroughBlocksGivesTheRowWorkersBytes) {
    struct row_case { fa_case c; vorn_prec prec; };
    const row_case cases[] = {
        {{path::row, 64, 5, 6, 6, 1500, VORN_TYPE_F16, false}, VORN_PREC_F32},             // five beams, cross-attention
        {{path::row, 64, 5, 6, 6, 90, VORN_TYPE_F16, true}, VORN_PREC_DEFAULT},            // five beams, self-attention
        {{path::row, 64, 3, 4, 2, 300, VORN_TYPE_F32, true, 8.0f, 30.0f, true}, VORN_PREC_DEFAULT},
        {{path::row, 48, 2, 9, 3, 200, VORN_TYPE_F16, true}, VORN_PREC_DEFAULT},           // a tail past 32; two row groups
        {{path::row, 64, 7, 3, 3, 130, VORN_TYPE_F16, true, 0.0f, 0.0f, true}, VORN_PREC_F32},
    };
    for (const row_case & rc : cases) {
        SCOPED_TRACE(describe(rc.c) + (rc.prec == VORN_PREC_F32 ? " prec f32" : ""));
        std::vector<uint8_t> want;
        for (int threads : {1, 1, 3}) {
            const bool use_ref = want.empty();
            context_ptr ctx = make_context(24u << 20);
            fa_graph g = build(ctx.get(), rc.c);
            vorn_flash_attn_ext_set_prec(g.fused, rc.prec);
            const uint64_t row_runs = vorn_cpu_flash_attn_path_runs(VORN_FA_PATH_ROW);
            ASSERT_EQ(compute_with(ctx.get(), {g.fused}, threads, use_ref), VORN_STATUS_SUCCESS);
            EXPECT_GT(vorn_cpu_flash_attn_path_runs(VORN_FA_PATH_ROW), row_runs);
            if (use_ref) {
                want = element_bytes(g.fused);
                expect_near(elements(g.fused), reference(g, rc.c), rc.c.kv == VORN_TYPE_F16 ? 6e-3 : 2e-5,
                            "against the double reference");
            } else {
                EXPECT_TRUE(element_bytes(g.fused) == want) << threads << " threads: the row path differs from the row worker";
            }
        }
    }
}

TEST(FlashAttnKernel, FullyMaskedRowsAndTilesGiveZerosOrNoEffect) {
    for (int64_t N : {3, 64}) {  // row-by-row and tiled
        context_ptr ctx = make_context(64u << 20);
        fa_case c = {path::row, 64, N, 1, 1, 130, VORN_TYPE_F16, true};
        fa_graph g = build(ctx.get(), c);
        for_each(g.mask, [&](int64_t j, int64_t i, int64_t, int64_t) {
            // row 1 sees nothing; keys 64..127 (a whole tile) are hidden from every row
            set(g.mask, i == 1 || (j >= 64 && j < 128) ? -INFINITY : 0.0, j, i);
        });
        ASSERT_EQ(compute_with(ctx.get(), {g.fused}, 3, false), VORN_STATUS_SUCCESS);
        const std::vector<double> got = elements(g.fused);
        const std::vector<double> want = reference(g, c);
        for (int64_t i = 0; i < N; i++)
            for (int64_t e = 0; e < 64; e++) {
                const size_t k = (size_t) (i * 64 + e);
                if (i == 1) EXPECT_EQ(got[k], 0.0);
                else EXPECT_NEAR(got[k], want[k], 6e-3);
            }
    }
}

// A long window of F16 values: the half-precision accumulator loses the
// small terms once it has grown, the single-precision one asked for by the
// F32 precision word keeps them.
TEST(FlashAttnKernel, PrecisionF32AccumulatesF16ValuesInSinglePrecision) {
    const fa_case c = {path::row, 64, 2, 2, 2, 1500, VORN_TYPE_F16, false};
    // the row path through key blocks, and the row worker itself
    for (bool use_ref : {false, true}) {
        SCOPED_TRACE(use_ref ? "row worker" : "key blocks");
        double worst[2] = {0.0, 0.0};
        int i = 0;
        for (vorn_prec prec : {VORN_PREC_DEFAULT, VORN_PREC_F32}) {
            context_ptr ctx = make_context(64u << 20);
            fa_graph g = build(ctx.get(), c);
            vorn_flash_attn_ext_set_prec(g.fused, prec);
            ASSERT_EQ(compute_with(ctx.get(), {g.fused}, 2, use_ref), VORN_STATUS_SUCCESS);
            const std::vector<double> got = elements(g.fused);
            const std::vector<double> want = reference(g, c);
            for (size_t k = 0; k < got.size(); k++) worst[i] = std::max(worst[i], std::fabs(got[k] - want[k]));
            i++;
        }
        EXPECT_LT(worst[1], 1e-5) << "single-precision accumulation";
        EXPECT_GT(worst[0], 4 * worst[1]) << "default precision keeps the half-precision accumulator";
    }
}

TEST(FlashAttnKernel, PaddedResultRowsAreWrittenThroughTheirStrides) {
    context_ptr ctx = make_context(32u << 20);
    const int64_t D = 64, N = 3, H = 2;
    vorn_tensor * q = fill(tensor(ctx.get(), VORN_TYPE_F32, D, N, H), 1);
    vorn_tensor * k = fill(tensor(ctx.get(), VORN_TYPE_F32, D, 20, H), 2);
    vorn_tensor * v = fill(tensor(ctx.get(), VORN_TYPE_F32, D, 20, H), 3);
    vorn_tensor * dense = vorn_flash_attn_ext(ctx.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    // the same node written into rows of D + 8 floats
    vorn_tensor * big = tensor(ctx.get(), VORN_TYPE_F32, D + 8, H, N);
    for_each(big, [&](int64_t a, int64_t b, int64_t c, int64_t) { set(big, -5.0, a, b, c); });
    vorn_tensor * padded = vorn_view_3d(ctx.get(), big, D, H, N, big->nb[1], big->nb[2], 0);
    padded->op = VORN_OP_FLASH_ATTN_EXT;
    memcpy(padded->op_params, dense->op_params, sizeof(padded->op_params));
    for (int i = 0; i < 3; i++) padded->src[i] = dense->src[i];
    ASSERT_EQ(compute_with(ctx.get(), {dense, padded}, 3, false), VORN_STATUS_SUCCESS);
    for_each(big, [&](int64_t a, int64_t b, int64_t c, int64_t) {
        if (a < D) EXPECT_EQ(get(big, a, b, c), get(dense, a, b, c));
        else EXPECT_EQ(get(big, a, b, c), -5.0) << "padding overwritten at " << a << "," << b << "," << c;
    });
}

TEST(FlashAttnKernelDeathTest, UnsupportedOperandsStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        fa_graph g = build(ctx, {path::row, 64, 2, 1, 1, 8, VORN_TYPE_F32, false});
        g.fused->op_params[3] = 5;
        return g.fused;
    }), "fatal error");
    // a key type with a query conversion but no dot product
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * q = tensor(ctx, VORN_TYPE_F32, 256, 2);
        vorn_tensor * k = tensor(ctx, VORN_TYPE_Q8_K, 256, 4);
        vorn_tensor * v = tensor(ctx, VORN_TYPE_F32, 256, 4);
        return node(ctx, VORN_OP_FLASH_ATTN_EXT, VORN_TYPE_F32, {256, 1, 2}, {q, k, v}, {fbits(1.0f), 0, 0, 0});
    }), "fattn: unsupported K-type");
    // a mask narrower than the keys
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * q = tensor(ctx, VORN_TYPE_F32, 64, 2);
        vorn_tensor * k = tensor(ctx, VORN_TYPE_F16, 64, 40);
        vorn_tensor * v = tensor(ctx, VORN_TYPE_F16, 64, 40);
        vorn_tensor * m = tensor(ctx, VORN_TYPE_F16, 32, 2);
        return node(ctx, VORN_OP_FLASH_ATTN_EXT, VORN_TYPE_F32, {64, 1, 2}, {q, k, v, m}, {fbits(1.0f), 0, 0, 0});
    }), assert_re("mask->ne[0] >= n_kv"));
}
