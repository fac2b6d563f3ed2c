// Graph plan and computation: task counts and scratch sizes, the node loop's
// skipping, abort and fusion rules, the one-time tables and a small model
// graph computed end to end.

#include "cpu-test.h"
#include "vorn-cpu/cpu-impl.h"
#include "vorn-cpu/threadpool.h"

#include <cstdlib>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cpu_test;

namespace {

vorn_cgraph * graph_of(vorn_context * ctx, std::initializer_list<vorn_tensor *> outs) {
    vorn_cgraph * g = vorn_new_graph(ctx);
    for (vorn_tensor * t : outs) vorn_build_forward_expand(g, t);
    return g;
}

vorn_tensor * custom_node(vorn_context * ctx, vorn_tensor * a, int32_t n_tasks) {
    vorn_tensor * t = node(ctx, VORN_OP_MAP_CUSTOM1, VORN_TYPE_F32, a, a);
    t->op_params[2] = n_tasks;
    return t;
}

} // namespace

TEST(GraphPlan, TaskCountsAndScratchSizes) {
    context_ptr ctx = make_context();
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 8, 4);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, 8, 4);

    // layout nodes only: one thread, no scratch
    vorn_tensor * r = vorn_reshape_2d(ctx.get(), a, 4, 8);
    vorn_tensor * t = vorn_transpose(ctx.get(), r);
    vorn_cplan p = vorn_graph_plan(graph_of(ctx.get(), {t}), 8, nullptr);
    EXPECT_EQ(p.n_threads, 1);
    EXPECT_EQ(p.work_size, 0u);

    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {vorn_sub(ctx.get(), a, b)}), 8, nullptr).n_threads, 1);
    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {vorn_add(ctx.get(), a, b)}), 8, nullptr).n_threads, 8);
    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {vorn_mul(ctx.get(), a, b)}), 8, nullptr).n_threads, 8);
    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {vorn_div(ctx.get(), a, b)}), 8, nullptr).n_threads, 8);

    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {custom_node(ctx.get(), a, 2)}), 8, nullptr).n_threads, 2);
    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {custom_node(ctx.get(), a, -1)}), 8, nullptr).n_threads, 8);

    // F16 weights convert the activations into one F16 row per element
    vorn_tensor * w16 = tensor(ctx.get(), VORN_TYPE_F16, 8, 5);
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 8, 3, 2);
    p = vorn_graph_plan(graph_of(ctx.get(), {vorn_mul_mat(ctx.get(), w16, x)}), 3, nullptr);
    EXPECT_EQ(p.work_size, vorn_row_size(VORN_TYPE_F16, 48) + 64 * 3);
    vorn_tensor * w32 = tensor(ctx.get(), VORN_TYPE_F32, 8, 5);
    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {vorn_mul_mat(ctx.get(), w32, x)}), 3, nullptr).work_size, 0u);

    // a convolution always asks for 16 MiB
    vorn_tensor * conv = node(ctx.get(), VORN_OP_CONV_2D, VORN_TYPE_F32, a, tensor(ctx.get(), VORN_TYPE_F32, 1, 1, 1, 1), a);
    EXPECT_EQ(vorn_graph_plan(graph_of(ctx.get(), {conv}), 2, nullptr).work_size, 16u * 1024 * 1024 + 64 * 2);

    // the thread count defaults to the pool's, else 4
    vorn_threadpool_params tpp = vorn_threadpool_params_default(6);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    vorn_cgraph * g = graph_of(ctx.get(), {vorn_add(ctx.get(), a, b)});
    EXPECT_EQ(vorn_graph_plan(g, 0, tp).n_threads, 6);
    EXPECT_EQ(vorn_graph_plan(g, 0, tp).threadpool, tp);
    EXPECT_EQ(vorn_graph_plan(g, -1, nullptr).n_threads, 4);
    vorn_threadpool_free(tp);

    vorn_cgraph * empty = vorn_new_graph(ctx.get());
    p = vorn_graph_plan(empty, 8, nullptr);
    EXPECT_EQ(p.n_threads, 1);
    EXPECT_EQ(p.work_size, 0u);
    EXPECT_EQ(vorn_graph_compute(empty, &p), VORN_STATUS_SUCCESS);
}

namespace {

struct abort_probe {
    int calls = 0;
    int stop_after = 1;
    static bool cb(void * data) {
        auto * p = (abort_probe *) data;
        return ++p->calls >= p->stop_after;
    }
};

} // namespace

TEST(GraphCompute, AbortStopsBeforeTheNextNode) {
    context_ptr ctx = make_context();
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 64, 8);
    fill(a, 4);
    vorn_tensor * n1 = vorn_mul(ctx.get(), a, a);
    vorn_tensor * n2 = vorn_div(ctx.get(), n1, a);
    vorn_tensor * n3 = vorn_sub(ctx.get(), n2, a);
    vorn_cgraph * g = graph_of(ctx.get(), {n3});
    for (int nth : {1, 4}) {
        for (int stop : {1, 2}) {
            memset(n2->data, 0x7f, vorn_nbytes(n2));
            memset(n3->data, 0x7f, vorn_nbytes(n3));
            abort_probe probe;
            probe.stop_after = stop;
            vorn_cplan p = vorn_graph_plan(g, nth, nullptr);
            p.abort_callback = abort_probe::cb;
            p.abort_callback_data = &probe;
            EXPECT_EQ(vorn_graph_compute(g, &p), VORN_STATUS_ABORTED);
            EXPECT_EQ(probe.calls, stop);
            // the node that was running when the callback said stop is complete
            EXPECT_EQ(vorn_get_f32_1d(n1, 5), vorn_get_f32_1d(a, 5) * vorn_get_f32_1d(a, 5));
            EXPECT_EQ(((uint8_t *) n2->data)[0] == 0x7f, stop == 1);
            EXPECT_EQ(((uint8_t *) n3->data)[0], 0x7f);
        }
    }

    // Layout nodes are not polled; an empty node is.
    vorn_tensor * e = tensor(ctx.get(), VORN_TYPE_F32, 0, 3);
    vorn_tensor * en = vorn_mul(ctx.get(), e, e);
    vorn_tensor * view = vorn_reshape_1d(ctx.get(), n1, 512);
    vorn_cgraph * g2 = graph_of(ctx.get(), {en, view});
    abort_probe probe;
    probe.stop_after = 100;
    vorn_cplan p = vorn_graph_plan(g2, 2, nullptr);
    p.abort_callback = abort_probe::cb;
    p.abort_callback_data = &probe;
    EXPECT_EQ(vorn_graph_compute(g2, &p), VORN_STATUS_SUCCESS);
    EXPECT_EQ(probe.calls, 2);  // en and n1; the reshape is skipped
}

namespace {

// Two small nodes, a large one that the threads share, two small ones.
struct mixed_graph {
    vorn_tensor * a, * big, * s1, * s2, * b1, * s3, * s4;
    vorn_cgraph * g;
    explicit mixed_graph(vorn_context * ctx) {
        a = tensor(ctx, VORN_TYPE_F32, 64, 8);
        big = tensor(ctx, VORN_TYPE_F32, 256, 128);
        fill(a, 5);
        fill(big, 6);
        s1 = vorn_add(ctx, a, a);
        s2 = vorn_mul(ctx, s1, a);
        b1 = vorn_mul(ctx, big, big);
        s3 = vorn_scale(ctx, s2, 0.5f);
        s4 = vorn_sub(ctx, s3, a);
        g = graph_of(ctx, {s2, b1, s4});
    }
    std::vector<vorn_tensor *> nodes() const { return {s1, s2, b1, s3, s4}; }
};

std::vector<uint8_t> bytes_of(const vorn_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    return std::vector<uint8_t>(p, p + vorn_nbytes(t));
}

// The bytes of y computed alone on one thread, then on a pool of four
// (filled with 0x7f before), and the steps the pool took.
struct one_and_four {
    std::vector<uint8_t> one, four;
    uint32_t steps = 0;
};

one_and_four one_then_four(vorn_context * ctx, vorn_tensor * y) {
    vorn_cgraph * g = graph_of(ctx, {y});
    one_and_four r;
    vorn_cplan one = vorn_graph_plan(g, 1, nullptr);
    std::vector<uint8_t> work_one(one.work_size);
    one.work_data = work_one.data();
    EXPECT_EQ(vorn_graph_compute(g, &one), VORN_STATUS_SUCCESS);
    r.one = bytes_of(y);

    vorn_threadpool_params tpp = vorn_threadpool_params_default(4);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    memset(y->data, 0x7f, vorn_nbytes(y));
    vorn_cplan p = vorn_graph_plan(g, 4, tp);
    EXPECT_EQ(p.n_threads, 4);
    std::vector<uint8_t> work(p.work_size);
    p.work_data = work.data();
    const uint32_t before = tp->steps_published.load();
    EXPECT_EQ(vorn_graph_compute(g, &p), VORN_STATUS_SUCCESS);
    r.steps = tp->steps_published.load() - before;
    r.four = bytes_of(y);
    vorn_threadpool_free(tp);
    return r;
}

} // namespace

// Small element-wise nodes of a computation on several threads are computed
// by one thread alone, a run of them as one step with nothing to hand over
// between two of them: the graph above takes three steps (the runs before
// and after the large node, and the large node) where every node once had
// its own barrier; the results are the single thread's.
TEST(GraphCompute, SmallNodesRunOnOneThreadAsOneStep) {
    context_ptr ctx = make_context();
    mixed_graph m(ctx.get());
    ASSERT_EQ(m.g->n_nodes, 5);
    vorn_cplan one = vorn_graph_plan(m.g, 1, nullptr);
    ASSERT_EQ(vorn_graph_compute(m.g, &one), VORN_STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> want;
    for (vorn_tensor * t : m.nodes()) want.push_back(bytes_of(t));

    vorn_threadpool_params tpp = vorn_threadpool_params_default(4);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    for (int round = 0; round < 3; round++) {
        for (vorn_tensor * t : m.nodes()) memset(t->data, 0x7f, vorn_nbytes(t));
        vorn_cplan p = vorn_graph_plan(m.g, 4, tp);
        ASSERT_EQ(p.n_threads, 4);
        const uint32_t before = tp->steps_published.load();
        ASSERT_EQ(vorn_graph_compute(m.g, &p), VORN_STATUS_SUCCESS);
        EXPECT_EQ(tp->steps_published.load() - before, 3u);
        for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(bytes_of(m.nodes()[k]), want[k]) << "node " << k;
    }
    vorn_threadpool_free(tp);
}

// A product of one column is computed by one thread alone up to 256 x 256
// multiply-adds (128 KB of half weights, less quantised, take a few
// microseconds); from 256 x 1024 (a decoder step's MLP) the threads share
// it, which made the step about a tenth faster on two threads. Quantised
// weights the same: shared, each of a decoder layer's small products cost
// two handovers, and a quantised decoder on four threads lost its lead over
// the half one. Either way the bits are the single thread's.
TEST(GraphCompute, SmallProductsAloneLargerOnesShared) {
    context_ptr ctx = make_context();
    struct product_case {
        vorn_type type;
        int64_t rows;
        bool shared;
    };
    const product_case cases[] = {
        {VORN_TYPE_F16, 256, false},  {VORN_TYPE_F16, 1024, true}, {VORN_TYPE_Q8_0, 256, false},
        {VORN_TYPE_Q8_0, 1024, true}, {VORN_TYPE_Q4_0, 256, false}, {VORN_TYPE_Q4_K, 256, false},
    };
    for (const product_case & c : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(c.type)) + " rows " + std::to_string(c.rows));
        vorn_tensor * w = tensor(ctx.get(), c.type, 256, c.rows);
        if (c.type == VORN_TYPE_F16) {
            fill(w, 7);
        } else {
            lcg g(7);
            std::vector<float> f((size_t) 256 * c.rows);
            for (float & v : f) v = g.next(1.0f);
            vorn_quantize_chunk(c.type, f.data(), w->data, 0, c.rows, 256, nullptr);
        }
        vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 256, 1);
        fill(x, 8);
        vorn_tensor * y = vorn_mul_mat(ctx.get(), w, x);
        const one_and_four r = one_then_four(ctx.get(), y);
        // alone: one step; shared: the product's two passes
        EXPECT_EQ(r.steps, c.shared ? 2u : 1u);
        EXPECT_EQ(r.four, r.one);
    }
}

// Attention of a few query rows over a few keys is computed by one thread
// alone up to 65536 multiply-adds (one query row of four heads of 64 over
// 128 keys); over more keys the threads share it in its two passes, and so
// they do a tile of query rows or keys enough to be split between them
// however small the heads. The bits are the single thread's but where the
// keys are split (their partial sums merge in another order).
TEST(GraphCompute, SmallAttentionAloneLargerShared) {
    context_ptr ctx = make_context();
    struct attention_case {
        int64_t rows, heads, width, keys;
        bool shared;
    };
    for (const attention_case c : {attention_case{1, 4, 64, 128, false}, attention_case{1, 4, 64, 129, true},
                                   attention_case{1, 1, 16, 512, true}, attention_case{64, 1, 8, 16, true}}) {
        SCOPED_TRACE(c.keys);
        vorn_tensor * q = tensor(ctx.get(), VORN_TYPE_F32, c.width, c.rows, c.heads);
        vorn_tensor * k = tensor(ctx.get(), VORN_TYPE_F16, c.width, c.keys, c.heads);
        vorn_tensor * v = tensor(ctx.get(), VORN_TYPE_F16, c.width, c.keys, c.heads);
        fill(q, 9);
        fill(k, 10);
        fill(v, 11);
        vorn_tensor * y = vorn_flash_attn_ext(ctx.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        vorn_flash_attn_ext_set_prec(y, VORN_PREC_F32);
        const one_and_four r = one_then_four(ctx.get(), y);
        EXPECT_EQ(r.steps, c.shared ? 2u : 1u);
        if (c.keys < 512) {
            EXPECT_EQ(r.four, r.one);
        }
    }
}

// An abort among the nodes one thread computes alone stops the other
// threads too: nothing after the node that was running is computed, and the
// computation returns.
TEST(GraphCompute, AbortAmongSmallNodesStopsEveryThread) {
    context_ptr ctx = make_context();
    mixed_graph m(ctx.get());
    for (int stop : {1, 2, 3, 4}) {
        for (vorn_tensor * t : m.nodes()) memset(t->data, 0x7f, vorn_nbytes(t));
        abort_probe probe;
        probe.stop_after = stop;
        vorn_cplan p = vorn_graph_plan(m.g, 4, nullptr);
        p.abort_callback = abort_probe::cb;
        p.abort_callback_data = &probe;
        EXPECT_EQ(vorn_graph_compute(m.g, &p), VORN_STATUS_ABORTED);
        EXPECT_EQ(probe.calls, stop);
        for (int k = 0; k < 5; k++) {
            EXPECT_EQ(((uint8_t *) m.nodes()[k]->data)[0] == 0x7f, k >= stop) << "stop " << stop << " node " << k;
        }
    }
}

// The abort callback runs on the caller's thread only, and never while a
// node is being computed: callers may keep per-thread state in it. Steps
// that another thread ends hand the poll to the caller's thread.
TEST(GraphCompute, AbortIsPolledOnTheCallersThreadBetweenNodes) {
    context_ptr ctx = make_context();
    mixed_graph m(ctx.get());
    struct probe {
        std::thread::id caller = std::this_thread::get_id();
        int calls = 0, elsewhere = 0;
        static bool cb(void * data) {
            auto * p = (probe *) data;
            p->calls++;
            p->elsewhere += std::this_thread::get_id() != p->caller;
            return false;
        }
    };
    vorn_threadpool_params tpp = vorn_threadpool_params_default(4);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    probe pr;
    for (int round = 0; round < 50; round++) {
        vorn_cplan p = vorn_graph_plan(m.g, 4, tp);
        p.abort_callback = probe::cb;
        p.abort_callback_data = &pr;
        ASSERT_EQ(vorn_graph_compute(m.g, &p), VORN_STATUS_SUCCESS);
    }
    vorn_threadpool_free(tp);
    EXPECT_EQ(pr.calls, 50 * 5);  // once after every node
    EXPECT_EQ(pr.elsewhere, 0);
}

TEST(GraphCompute, OneTimeTables) {
    vorn_cpu_init();
    vorn_cpu_init();  // idempotent
    EXPECT_EQ(vorn_table_f32_ue4m3[0x7E], 224.0f);
    EXPECT_EQ(vorn_table_f32_ue4m3[0x7F], 0.0f);
    EXPECT_EQ(vorn_table_f32_ue4m3[0x80], 0.0f);
    EXPECT_EQ(vorn_table_f32_ue4m3[0xFF], 240.0f);
    EXPECT_EQ(vorn_table_f32_ue4m3[0x01], ldexpf(1.0f, -10));  // subnormal: 2^-9 halved
    EXPECT_EQ(vorn_table_f32_e8m0_half[127], 0.5f);
    EXPECT_EQ(vorn_table_f32_e8m0_half[0], ldexpf(1.0f, -128));
    EXPECT_EQ(vorn_table_f32_e8m0_half[255], ldexpf(1.0f, 127));
    EXPECT_EQ(vorn_table_gelu_f16[0x8000], 0x8000);
    EXPECT_EQ(vorn_table_gelu_f16[0x7C00], 0x7C00);
    for (int h : {0x0000, 0x3C00, 0x4000, 0xBC00, 0x1234, 0xC500}) {
        const double x = vorn_fp16_to_fp32((vorn_fp16_t) h);
        EXPECT_EQ(vorn_table_f32_f16[h], (float) x);
        const double gelu = 0.5 * x * (1 + tanh(0.7978846 * x * (1 + 0.044715 * x * x)));
        EXPECT_NEAR(vorn_fp16_to_fp32(vorn_table_gelu_f16[h]), gelu, fabs(gelu) * 1e-3 + 1e-7) << h;
    }
    // quick GELU is x / (1 + e^(-1.702 x)), pinned at a few points
    struct pin { vorn_fp16_t h; vorn_fp16_t want; };
    const pin pins[] = {{0x3C00, vorn_fp32_to_fp16(0.8457957f)}, {0xBC00, vorn_fp32_to_fp16(-0.1542043f)},
                        {0x4000, vorn_fp32_to_fp16(1.9356232f)}, {0x3800, vorn_fp32_to_fp16(0.3503105f)}};
    for (const pin & p : pins) {
        EXPECT_EQ(vorn_table_gelu_quick_f16[p.h], p.want) << std::hex << p.h;
    }
}

// Every entry of both activation tables against the formula in double
// precision. An entry is the single-precision recipe rounded to half
// precision: half a step of rounding, plus what single precision adds, which
// matters only where 1 + tanh cancels (x below about -3): there a tanh value
// near -1 is off by up to a unit of 2^-24, times x / 2.
TEST(GraphCompute, ActivationTablesHoldEveryHalfPrecisionInput) {
    vorn_cpu_init();
    const auto step = [](double v) {
        const double a = fabs(v);
        const int e = a > 0 ? std::max(std::ilogb(a), -14) : -14;
        return std::ldexp(1.0, e - 10);
    };
    struct table { const char * name; const vorn_fp16_t * entries; double (*f)(double); };
    const table tables[] = {
        {"gelu", vorn_table_gelu_f16, [](double x) { return 0.5 * x * (1 + tanh(0.7978845608028654 * x * (1 + 0.044715 * x * x))); }},
        {"gelu_quick", vorn_table_gelu_quick_f16, [](double x) { return x / (1 + exp(-1.702 * x)); }},
    };
    for (const table & t : tables) {
        int bad = 0;
        double worst = 0;
        for (int h = 0; h < (1 << 16); h++) {
            const double x = vorn_fp16_to_fp32((vorn_fp16_t) h);
            const double got = vorn_fp16_to_fp32(t.entries[h]);
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(got)) << t.name << std::hex << " 0x" << h;
                continue;
            }
            const double want = t.f(x);
            if (std::isinf(x) || fabs(want) > 65519.0) {
                // beyond the largest half: infinity of the input's sign, or
                // not a number where the formula takes infinity times zero
                const bool ok = std::isnan(want) ? std::isnan(got) : got == (want > 0 ? INFINITY : -INFINITY);
                bad += !ok;
                EXPECT_TRUE(ok) << t.name << std::hex << " 0x" << h << std::dec << ": " << got << " for " << want;
                continue;
            }
            const double bound = 0.5 * step(want) + std::ldexp(fabs(x), -24) + std::ldexp(fabs(want), -21);
            const double err = fabs(got - want) / bound;
            worst = std::max(worst, fabs(got - want) / step(want));
            if (err > 1.0 && bad++ < 5) {
                ADD_FAILURE() << t.name << std::hex << " 0x" << h << std::dec << " (x = " << x << "): " << got << ", want " << want
                              << " (" << fabs(got - want) / step(want) << " steps)";
            }
        }
        EXPECT_EQ(bad, 0) << t.name;
        RecordProperty(std::string(t.name) + "_worst_steps", std::to_string(worst));
    }
}

TEST(GraphComputeDeath, FatalPreconditions) {
    context_ptr ctx = make_context();
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 4);
    vorn_cgraph * g = graph_of(ctx.get(), {vorn_add(ctx.get(), a, a)});
    EXPECT_DEATH(vorn_graph_compute(g, nullptr), "VORN_ASSERT\\(cplan\\) failed");
    vorn_cplan p = vorn_graph_plan(g, 1, nullptr);
    p.n_threads = 0;
    EXPECT_DEATH(vorn_graph_compute(g, &p), "cplan->n_threads > 0");
    p.n_threads = 1;
    p.work_size = 16;
    EXPECT_DEATH(vorn_graph_compute(g, &p), "cplan->work_size == 0 \\|\\| cplan->work_data != NULL");

    vorn_tensor * fab = node(ctx.get(), VORN_OP_FLASH_ATTN_BACK, VORN_TYPE_F32, a, a, a, a);
    fab->op_params[0] = 2;
    EXPECT_DEATH(compute(ctx.get(), fab, 1), "t == 0 \\|\\| t == 1");
}

// Operator codes outside the catalogue, negative ones included, stop the
// planner and the node loop before any table is read with them.
TEST(GraphComputeDeath, OperatorCodesOutsideTheCatalogue) {
    struct row { int code; const char * plan_stop; };
    const row rows[] = {
        {-1, "op not implemented: -1\n"},
        {-1000, "op not implemented: -1000\n"},
        {VORN_OP_COUNT, "fatal error"},
        {VORN_OP_COUNT + 1, "op not implemented: "},
    };
    for (const row & r : rows) {
#if defined(__SANITIZE_ADDRESS__)
        // A negative code reaches the library only from C; in C++ the
        // undefined-behaviour checker (built with the address checker here)
        // stops at the first load of such a vorn_op, the library's own check included.
        if (r.code < 0) {
            continue;
        }
#endif
        SCOPED_TRACE(r.code);
        context_ptr ctx = make_context();
        vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 4);
        vorn_tensor * n = vorn_add(ctx.get(), a, a);
        vorn_cgraph * g = graph_of(ctx.get(), {n});
        vorn_cplan p = vorn_graph_plan(g, 1, nullptr);
        n->op = (vorn_op) r.code;
        EXPECT_DEATH(vorn_graph_plan(g, 1, nullptr), r.plan_stop);
        EXPECT_DEATH(vorn_graph_compute(g, &p), "fatal error");
        EXPECT_DEATH(vorn_op_name(n->op), "op >= 0 && op < VORN_OP_COUNT");
        EXPECT_DEATH(vorn_op_symbol(n->op), "op >= 0 && op < VORN_OP_COUNT");
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(vorn_unary_op_name((vorn_unary_op) -1), "op >= 0 && op < VORN_UNARY_OP_COUNT");
    EXPECT_DEATH(vorn_glu_op_name((vorn_glu_op) -1), "op >= 0 && op < VORN_GLU_OP_COUNT");
#endif
    EXPECT_DEATH(vorn_unary_op_name(VORN_UNARY_OP_COUNT), "op >= 0 && op < VORN_UNARY_OP_COUNT");
    EXPECT_DEATH(vorn_glu_op_name(VORN_GLU_OP_COUNT), "op >= 0 && op < VORN_GLU_OP_COUNT");
}

// ---------------------------------------------------------------- fusion and a model graph

namespace {

// rms_norm(x) * w, the pattern the node loop fuses.
struct norm_mul {
    vorn_tensor * x;
    vorn_tensor * norm;
    vorn_tensor * out;
};

norm_mul make_norm_mul(vorn_context * ctx, vorn_tensor * w, bool norm_on_right = false) {
    norm_mul nm;
    nm.x = tensor(ctx, VORN_TYPE_F32, 48, 7);
    fill(nm.x, 31, 2.0f);
    nm.norm = vorn_rms_norm(ctx, nm.x, 1e-5f);
    nm.out = norm_on_right ? vorn_mul(ctx, w, nm.norm) : vorn_mul(ctx, nm.norm, w);
    return nm;
}

void check_norm_mul(const norm_mul & nm, const vorn_tensor * w) {
    for (int64_t r = 0; r < nm.x->ne[1]; r++) {
        double ss = 0;
        for (int64_t i = 0; i < nm.x->ne[0]; i++) ss += get(nm.x, i, r) * get(nm.x, i, r);
        const double scale = 1.0 / sqrt(ss / nm.x->ne[0] + 1e-5);
        for (int64_t i = 0; i < nm.x->ne[0]; i++) {
            const double want = get(nm.x, i, r) * scale * get(w, i % w->ne[0], r % w->ne[1]);
            ASSERT_NEAR(get(nm.out, i, r), want, 1e-5 * (1 + fabs(want)));
        }
    }
}

uint64_t hash_of(const vorn_tensor * t) {
    uint64_t h = 1469598103934665603ull;
    const uint8_t * p = (const uint8_t *) t->data;
    for (size_t i = 0; i < vorn_nbytes(t); i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Computes the graph of the outputs (null ones left out) with inner's own
// memory pre-filled; true when inner was computed on its own (its result
// was written), not within a run of nodes.
bool inner_written(vorn_context * ctx, vorn_tensor * inner, std::initializer_list<vorn_tensor *> outs, int nth,
                   bool use_ref) {
    memset(inner->data, 0x7f, vorn_nbytes(inner));
    vorn_cgraph * g = vorn_new_graph(ctx);
    for (vorn_tensor * t : outs) {
        if (t) vorn_build_forward_expand(g, t);
    }
    vorn_cplan p = vorn_graph_plan(g, nth, nullptr);
    std::vector<uint8_t> work(p.work_size);
    p.work_data = work.data();
    p.use_ref = use_ref;
    EXPECT_EQ(vorn_graph_compute(g, &p), VORN_STATUS_SUCCESS);
    return ((const uint8_t *) inner->data)[0] != 0x7f;
}

// Computes rms_norm * w; true when the norm node was computed on its own.
bool norm_written(vorn_context * ctx, const norm_mul & nm, int nth, bool use_ref, vorn_tensor * extra_out = nullptr) {
    return inner_written(ctx, nm.norm, {nm.out, extra_out}, nth, use_ref);
}

} // namespace

TEST(GraphCompute, NormMulFusionRule) {
    context_ptr ctx = make_context(32 * 1024 * 1024);
    vorn_tensor * w = tensor(ctx.get(), VORN_TYPE_F32, 48, 7);
    fill(w, 32);

    // fused (the norm's own output is never written) and unfused give the same numbers
    for (bool right : {false, true}) {
        norm_mul nm = make_norm_mul(ctx.get(), w, right);
        EXPECT_FALSE(norm_written(ctx.get(), nm, 3, false));
        check_norm_mul(nm, w);
        const uint64_t fused = hash_of(nm.out);
        EXPECT_TRUE(norm_written(ctx.get(), nm, 3, true));  // reference paths never fuse
        check_norm_mul(nm, w);
        EXPECT_EQ(hash_of(nm.out), fused);
    }

    // cases that must not fuse
    {
        norm_mul nm = make_norm_mul(ctx.get(), w);
        vorn_tensor * second_user = vorn_add(ctx.get(), nm.norm, w);  // use count 2
        EXPECT_TRUE(norm_written(ctx.get(), nm, 2, false, second_user));
        check_norm_mul(nm, w);
    }
    {
        norm_mul nm = make_norm_mul(ctx.get(), w);
        vorn_set_output(nm.norm);
        EXPECT_TRUE(norm_written(ctx.get(), nm, 2, false));
    }
    {
        vorn_tensor * row = tensor(ctx.get(), VORN_TYPE_F32, 1, 7);  // other's ne[0] differs
        fill(row, 33);
        norm_mul nm = make_norm_mul(ctx.get(), row);
        EXPECT_TRUE(norm_written(ctx.get(), nm, 2, false));
        check_norm_mul(nm, row);
    }
    {
        vorn_tensor * wide = tensor(ctx.get(), VORN_TYPE_F32, 96, 7);  // other's elements 8 bytes apart
        fill(wide, 34);
        vorn_tensor * strided = vorn_view_2d(ctx.get(), wide, 48, 7, wide->nb[1], 0);
        strided->nb[0] = 8;
        norm_mul nm = make_norm_mul(ctx.get(), strided);
        EXPECT_TRUE(norm_written(ctx.get(), nm, 2, false));
    }
}

namespace {

// norm(x) * w (+ b), in either operand order, as a layer normalisation's
// gain and bias follow it.
struct norm_affine_graph {
    vorn_tensor * norm;
    vorn_tensor * scaled;
    vorn_tensor * out;
};

norm_affine_graph make_norm_affine(vorn_context * ctx, vorn_tensor * x, vorn_tensor * w, vorn_tensor * b, bool swapped) {
    norm_affine_graph g;
    g.norm = vorn_norm(ctx, x, 1e-5f);
    g.scaled = swapped ? vorn_mul(ctx, w, g.norm) : vorn_mul(ctx, g.norm, w);
    g.out = b == nullptr ? g.scaled : swapped ? vorn_add(ctx, b, g.scaled) : vorn_add(ctx, g.scaled, b);
    return g;
}

// Computes the graph of the outputs with the results before the last
// pre-filled; which of them were written: 1 the norm's, 2 the product's
// (where it is not the last).
int affine_written(vorn_context * ctx, const norm_affine_graph & g, const std::vector<vorn_tensor *> & outs, int nth,
                   bool use_ref) {
    memset(g.norm->data, 0x7f, vorn_nbytes(g.norm));
    memset(g.scaled->data, 0x7f, g.scaled != g.out ? vorn_nbytes(g.scaled) : 0);
    vorn_cgraph * graph = vorn_new_graph(ctx);
    vorn_build_forward_expand(graph, g.out);
    for (vorn_tensor * t : outs) vorn_build_forward_expand(graph, t);
    vorn_cplan p = vorn_graph_plan(graph, nth, nullptr);
    std::vector<uint8_t> work(p.work_size);
    p.work_data = work.data();
    p.use_ref = use_ref;
    EXPECT_EQ(vorn_graph_compute(graph, &p), VORN_STATUS_SUCCESS);
    return (((const uint8_t *) g.norm->data)[0] != 0x7f ? 1 : 0) |
           (g.scaled != g.out && ((const uint8_t *) g.scaled->data)[0] != 0x7f ? 2 : 0);
}

} // namespace

TEST(GraphCompute, NormAffineFusionRule) {
    context_ptr ctx = make_context(32 * 1024 * 1024);
    const int64_t n = 40, rows = 9;
    vorn_tensor * w = tensor(ctx.get(), VORN_TYPE_F32, n);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, n);
    vorn_tensor * w3 = tensor(ctx.get(), VORN_TYPE_F32, n, 3);  // a gain per row, repeated every three rows
    // as first operands they must have the rows' shape
    vorn_tensor * wf = tensor(ctx.get(), VORN_TYPE_F32, n, rows);
    vorn_tensor * bf = tensor(ctx.get(), VORN_TYPE_F32, n, rows);
    fill(w, 51);
    fill(b, 52);
    fill(w3, 53);
    fill(wf, 55);
    fill(bf, 56);

    // where the result lies: its own memory, x's place (in place), or one
    // row past x's start, over rows the norm has yet to read
    enum place { own, on_x, past_x };
    struct kase {
        const char * name;
        vorn_tensor * gain;
        vorn_tensor * bias;
        bool swapped, norm_read_twice;
        place at;
        int written;  // affine_written's answer
    };
    const kase cases[] = {
        {"gain and bias", w, b, false, false, own, 0},
        {"operands swapped", wf, bf, true, false, own, 0},
        {"gain only", w, nullptr, false, false, own, 0},
        {"gain per row", w3, b, false, false, own, 0},
        {"in x's place", w, b, false, false, on_x, 0},
        // the run stops at the product, whose result lies apart
        {"over x's later rows", w, b, false, false, past_x, 2},
        {"norm read twice", w, b, false, true, own, 3},
    };
    for (const kase & k : cases) {
        SCOPED_TRACE(k.name);
        vorn_tensor * pool = tensor(ctx.get(), VORN_TYPE_F32, n, rows + 1);
        vorn_tensor * x = vorn_view_2d(ctx.get(), pool, n, rows, pool->nb[1], 0);
        fill(pool, 54, 3.0f);
        const std::vector<uint8_t> x0((uint8_t *) pool->data, (uint8_t *) pool->data + vorn_nbytes(pool));
        norm_affine_graph g = make_norm_affine(ctx.get(), x, k.gain, k.bias, k.swapped);
        if (k.at != own) {
            g.out->data = (char *) pool->data + (k.at == past_x ? pool->nb[1] : 0);
        }
        std::vector<vorn_tensor *> more;
        if (k.norm_read_twice) more.push_back(vorn_sqr(ctx.get(), g.norm));

        std::vector<uint64_t> hashes;
        for (bool use_ref : {false, true}) {  // the reference paths never fuse
            memcpy(pool->data, x0.data(), x0.size());
            EXPECT_EQ(affine_written(ctx.get(), g, more, 3, use_ref), use_ref ? (k.bias ? 3 : 1) : k.written);
            hashes.push_back(hash_of(g.out));
        }
        EXPECT_EQ(hashes[0], hashes[1]);

        // and the numbers are the normalisation's
        const float * x0f = (const float *) x0.data();
        for (int64_t r = 0; r < rows; r++) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < n; i++) mean += x0f[r * n + i];
            mean /= n;
            for (int64_t i = 0; i < n; i++) var += (x0f[r * n + i] - mean) * (x0f[r * n + i] - mean);
            var /= n;
            for (int64_t i = 0; i < n; i++) {
                const double want = (x0f[r * n + i] - mean) / sqrt(var + 1e-5) * get(k.gain, i, r % k.gain->ne[1]) +
                                    (k.bias ? get(k.bias, i, r % k.bias->ne[1]) : 0.0);
                ASSERT_NEAR(get(g.out, i, r), want, 1e-5 * (1 + fabs(want)));
            }
        }
    }
}

namespace {

// W x + b: the product and the sum that adds a bias to each of its columns.
struct biased_product {
    vorn_tensor * x;
    vorn_tensor * product;
    vorn_tensor * out;
};

// Computes W x + b (and more); true when the product was computed on its own.
bool product_written(vorn_context * ctx, const biased_product & g, int nth, vorn_tensor * more = nullptr) {
    return inner_written(ctx, g.product, {g.out, more}, nth, false);
}

} // namespace

TEST(GraphCompute, MulMatBiasFusionRule) {
    context_ptr ctx = make_context(64 * 1024 * 1024);
    enum variant { plain, read_twice, bias_matrix, sum_over_x, product_output };
    struct kase {
        const char * name;
        vorn_type type;
        int64_t k, m, n;
        variant v;
        bool fused;
    };
    const kase cases[] = {
        // halves against many columns (the packed tiles where the processor has them)
        {"half, many columns", VORN_TYPE_F16, 64, 96, 100, plain, true},
        // elements past the whole 32s, added after the tiles (and the bias after them)
        {"half, many columns, inner tail", VORN_TYPE_F16, 72, 40, 100, plain, true},
        // (products large enough to be shared: rows past the first chunk's)
        {"half, inner tail", VORN_TYPE_F16, 40, 70, 30, plain, true},
        {"float", VORN_TYPE_F32, 33, 80, 30, plain, true},
        {"one column", VORN_TYPE_F16, 64, 48, 1, plain, true},
        {"product read twice", VORN_TYPE_F16, 64, 96, 100, read_twice, false},
        {"bias a matrix", VORN_TYPE_F16, 64, 96, 100, bias_matrix, false},
        {"sum over the activations", VORN_TYPE_F32, 33, 17, 5, sum_over_x, false},
        {"product an output", VORN_TYPE_F16, 64, 96, 100, product_output, false},
        // the ADD takes a one-row bias as a scalar, its operands the other way
        {"one-row product", VORN_TYPE_F16, 64, 1, 9, plain, false},
    };
    for (const kase & c : cases) {
        SCOPED_TRACE(c.name);
        vorn_tensor * w = tensor(ctx.get(), c.type, c.k, c.m);
        vorn_tensor * pool = tensor(ctx.get(), VORN_TYPE_F32, std::max(c.k * c.n, c.m * c.n));
        biased_product g;
        g.x = vorn_view_2d(ctx.get(), pool, c.k, c.n, c.k * sizeof(float), 0);
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, c.m, c.v == bias_matrix ? c.n : 1);
        fill(w, 61, 0.5f);
        fill(pool, 62, 2.0f);
        fill(b, 63);
        const std::vector<float> x0 = values(g.x);
        g.product = vorn_mul_mat(ctx.get(), w, g.x);
        g.out = vorn_add(ctx.get(), g.product, b);
        if (c.v == sum_over_x) g.out->data = pool->data;
        vorn_tensor * more = c.v == read_twice ? vorn_sqr(ctx.get(), g.product) : nullptr;
        if (c.v == product_output) vorn_set_output(g.product);

        std::vector<uint32_t> got[2];
        for (int nth : {1, 3}) {
            memcpy(pool->data, x0.data(), x0.size() * sizeof(float));
            EXPECT_EQ(product_written(ctx.get(), g, nth, more), !c.fused);
            for (float f : values(g.out)) got[nth == 3].push_back(bits(f));
            for (int64_t j = 0; j < c.n; j++) {
                for (int64_t i = 0; i < c.m; i++) {
                    double want = get(b, i, c.v == bias_matrix ? j : 0), mag = fabs(want);
                    for (int64_t e = 0; e < c.k; e++) {
                        want += get(w, e, i) * x0[j * c.k + e];
                        mag += fabs(get(w, e, i) * x0[j * c.k + e]);
                    }
                    // (half products round the activations to halves)
                    ASSERT_NEAR(get(g.out, i, j), want, (c.type == VORN_TYPE_F16 ? 2e-3 : 1e-5) * (1 + mag)) << i << "," << j;
                }
            }
        }
        EXPECT_EQ(got[0], got[1]);

        // the same bits as the product and the sum computed apart
        if (c.fused) {
            memcpy(pool->data, x0.data(), x0.size() * sizeof(float));
            g.product->flags |= VORN_TENSOR_FLAG_OUTPUT;
            EXPECT_TRUE(product_written(ctx.get(), g, 3));
            g.product->flags &= ~VORN_TENSOR_FLAG_OUTPUT;
            std::vector<uint32_t> apart;
            for (float f : values(g.out)) apart.push_back(bits(f));
            EXPECT_EQ(apart, got[0]);
        }
    }
}

namespace {

// A q8_0 matrix of k x m from a seed.
vorn_tensor * q8_weights_seeded(vorn_context * ctx, int64_t k, int64_t m, uint64_t seed) {
    vorn_tensor * w = tensor(ctx, VORN_TYPE_Q8_0, k, m);
    lcg g(seed);
    std::vector<float> f((size_t) (k * m));
    for (float & v : f) v = g.next(1.0f);
    vorn_quantize_chunk(VORN_TYPE_Q8_0, f.data(), w->data, 0, m, k, nullptr);
    return w;
}

// The bytes of each output of a graph computed on nth threads (on a pool
// of nth, counting its steps into *steps).
std::vector<std::vector<uint8_t>> graph_outputs_on(vorn_context * ctx, const std::vector<vorn_tensor *> & outs, int nth,
                                             uint32_t * steps = nullptr) {
    vorn_cgraph * g = vorn_new_graph(ctx);
    for (vorn_tensor * t : outs) vorn_build_forward_expand(g, t);
    vorn_threadpool_params tpp = vorn_threadpool_params_default(nth);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    vorn_cplan p = vorn_graph_plan(g, nth, tp);
    std::vector<uint8_t> work(p.work_size);
    p.work_data = work.data();
    const uint32_t before = tp->steps_published.load();
    EXPECT_EQ(vorn_graph_compute(g, &p), VORN_STATUS_SUCCESS);
    if (steps != nullptr) *steps = tp->steps_published.load() - before;
    vorn_threadpool_free(tp);
    std::vector<std::vector<uint8_t>> r;
    for (vorn_tensor * t : outs) r.push_back(bytes_of(t));
    return r;
}

} // namespace

// Products of one activations tensor in a row (the Q, K and V projections of
// a normed input) convert it into the scratch once: the second and third
// start at their work pass. Where a node between them writes where the
// activations lie, uses the scratch, or is a product of other activations,
// each converts its own; in every case the bits are those of each product
// computed alone.
TEST(GraphCompute, ProductsOfOneInputShareItsConversion) {
    context_ptr ctx = make_context(16 * 1024 * 1024);
    enum between { nothing, write_input, scratch_user, other_product };
    struct kase {
        const char * name;
        between b;
        uint32_t steps;  // on four threads: two for the first product, one for each sharing one
    };
    const kase cases[] = {
        {"nothing between", nothing, 4},
        {"the input overwritten", write_input, 2 + 1 + 2 + 1},
        {"a node using the scratch", scratch_user, 2 + 1 + 2 + 1},
        {"a product of other activations", other_product, 2 + 2 + 2 + 1},
        // half weights against many columns prepare packs of their own
        // where the processor has the packed tiles (else they share too)
        {"half weights", nothing, 0},
    };
    const int64_t k = 64, m = 64;
    for (const kase & c : cases) {
        SCOPED_TRACE(c.name);
        const bool half = c.steps == 0;
        const int64_t n = half ? 100 : 40;
        vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, k, n);
        vorn_tensor * z = tensor(ctx.get(), VORN_TYPE_F32, k, n);
        fill(x, 71);
        fill(z, 72);
        vorn_tensor * w[3];
        for (int i = 0; i < 3; i++) {
            if (half) {
                w[i] = tensor(ctx.get(), VORN_TYPE_F16, k, m);
                fill(w[i], 73 + i);
            } else {
                w[i] = q8_weights_seeded(ctx.get(), k, m, 73 + i);
            }
        }
        std::vector<vorn_tensor *> outs = {vorn_mul_mat(ctx.get(), w[0], x)};
        vorn_tensor * mid = nullptr;
        if (c.b == write_input) {
            mid = vorn_cpy(ctx.get(), z, x);
        } else if (c.b == scratch_user) {
            // a quantised sum goes through a float row in the scratch
            vorn_tensor * q = tensor(ctx.get(), VORN_TYPE_Q8_0, k, 1);
            vorn_tensor * f = tensor(ctx.get(), VORN_TYPE_F32, k, 1);
            fill(f, 76, 50.0f);
            vorn_quantize_chunk(VORN_TYPE_Q8_0, (const float *) f->data, q->data, 0, 1, k, nullptr);
            mid = vorn_add(ctx.get(), q, f);
        } else if (c.b == other_product) {
            mid = vorn_mul_mat(ctx.get(), w[2], z);
        }
        if (mid != nullptr) outs.push_back(mid);
        outs.push_back(vorn_mul_mat(ctx.get(), w[1], x));
        outs.push_back(vorn_mul_mat(ctx.get(), w[2], x));
        const std::vector<uint8_t> x0 = bytes_of(x);

        uint32_t steps = 0;
        const auto four = graph_outputs_on(ctx.get(), outs, 4, &steps);
        if (!half) {
            EXPECT_EQ(steps, c.steps);
        }
        memcpy(x->data, x0.data(), x0.size());
        const auto one = graph_outputs_on(ctx.get(), outs, 1);
        EXPECT_EQ(four, one);
        // each product alone, on the activations it read
        for (size_t i = 0; i < outs.size(); i++) {
            if (outs[i]->op != VORN_OP_MUL_MAT) continue;
            if (c.b == write_input) memcpy(x->data, i == 0 ? x0.data() : z->data, x0.size());
            EXPECT_EQ(graph_outputs_on(ctx.get(), {outs[i]}, 1)[0], one[i]) << "output " << i;
        }
    }
}

// A shared product of a few activation columns after a small node is
// prepared by the thread that ends the small node's step and starts at its
// work pass: two steps on four threads where its own preparation was a
// third, a handover between two passes. Many columns, or half weights that
// pack their rows, keep the shared preparation. The bits are one thread's.
TEST(GraphCompute, FewColumnsPreparedByTheThreadBefore) {
    context_ptr ctx = make_context(16 * 1024 * 1024);
    struct kase {
        const char * name;
        vorn_type type;
        int64_t cols;
        bool bias;
        uint32_t steps;  // on four threads: the small node's run, then the product's passes
    };
    const kase cases[] = {
        {"half, one column", VORN_TYPE_F16, 1, false, 2},
        {"half, one column, its bias fused", VORN_TYPE_F16, 1, true, 2},
        {"q8_0, a beam of five", VORN_TYPE_Q8_0, 5, false, 2},
        {"single, read in place", VORN_TYPE_F32, 1, false, 2},
        {"q8_0, nine columns", VORN_TYPE_Q8_0, 9, false, 3},
    };
    const int64_t k = 256, m = 1024;
    for (const kase & c : cases) {
        SCOPED_TRACE(c.name);
        vorn_tensor * w = c.type == VORN_TYPE_Q8_0 ? q8_weights_seeded(ctx.get(), k, m, 81) : tensor(ctx.get(), c.type, k, m);
        if (c.type != VORN_TYPE_Q8_0) fill(w, 81);
        vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, k, c.cols);
        fill(x, 82);
        vorn_tensor * y = vorn_mul_mat(ctx.get(), w, vorn_scale(ctx.get(), x, 0.5f));
        if (c.bias) {
            vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, m);
            fill(b, 83);
            y = vorn_add(ctx.get(), y, b);
        }
        uint32_t steps = 0;
        const auto four = graph_outputs_on(ctx.get(), {y}, 4, &steps);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(four, graph_outputs_on(ctx.get(), {y}, 1));
        EXPECT_EQ(four, graph_outputs_on(ctx.get(), {y}, 2));
    }
}

namespace {

// Whether this test binary can start a fresh copy of itself (an emulator
// without a registered binary format cannot).
bool can_reexec_self() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/proc/self/exe", "vorn_tests", "--gtest_list_tests", "--gtest_filter=-*", (char *) nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(GraphCompute, FusionSwitchGivesTheSameNumbers) {
    if (GTEST_FLAG_GET(internal_run_death_test).empty() && !can_reexec_self()) {
        GTEST_SKIP() << "this binary cannot be started afresh here";
    }
    // The switch is read once per process: compute in a fresh child with it
    // set and compare the child's result bits with ours. The child re-runs
    // this test up to the statement, so it must not compute anything first.
    char expected[64] = "";
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        context_ptr ctx = make_context(32 * 1024 * 1024);
        vorn_tensor * w = tensor(ctx.get(), VORN_TYPE_F32, 48, 7);
        fill(w, 32);
        norm_mul nm = make_norm_mul(ctx.get(), w);
        ASSERT_FALSE(norm_written(ctx.get(), nm, 4, false));
        snprintf(expected, sizeof(expected), "written=1 hash=%016llx", (unsigned long long) hash_of(nm.out));
    }
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({
        setenv("VORN_CPU_DISABLE_FUSION", "1", 1);
        context_ptr c2 = make_context(32 * 1024 * 1024);
        vorn_tensor * w2 = tensor(c2.get(), VORN_TYPE_F32, 48, 7);
        fill(w2, 32);
        norm_mul nm2 = make_norm_mul(c2.get(), w2);
        const bool written = norm_written(c2.get(), nm2, 4, false);
        fprintf(stderr, "written=%d hash=%016llx\n", written ? 1 : 0, (unsigned long long) hash_of(nm2.out));
        exit(0);
    }, ::testing::ExitedWithCode(0), expected);
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(GraphCompute, SmallModelGraphEndToEnd) {
    // norm -> mul -> add -> mul_mat -> gelu, against a double reference, on 1, 3 and 8 threads
    context_ptr ctx = make_context(64 * 1024 * 1024);
    const int64_t d = 64, n = 9, m = 40;
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, d, n);
    vorn_tensor * g = tensor(ctx.get(), VORN_TYPE_F32, d);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, d);
    vorn_tensor * w = tensor(ctx.get(), VORN_TYPE_F16, d, m);
    fill(x, 41, 3.0f);
    fill(g, 42);
    fill(b, 43);
    fill(w, 44, 0.5f);
    vorn_tensor * h = vorn_add(ctx.get(), vorn_mul(ctx.get(), vorn_norm(ctx.get(), x, 1e-5f), g), b);
    vorn_tensor * out = vorn_gelu(ctx.get(), vorn_mul_mat(ctx.get(), w, h));

    std::vector<double> want(m * n);
    for (int64_t j = 0; j < n; j++) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < d; i++) mean += get(x, i, j);
        mean /= d;
        for (int64_t i = 0; i < d; i++) var += (get(x, i, j) - mean) * (get(x, i, j) - mean);
        var /= d;
        std::vector<double> hv(d);
        for (int64_t i = 0; i < d; i++) {
            const double v = (get(x, i, j) - mean) / sqrt(var + 1e-5) * get(g, i) + get(b, i);
            hv[i] = vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v));  // the product takes F16 activations
        }
        for (int64_t i = 0; i < m; i++) {
            double s = 0;
            for (int64_t k = 0; k < d; k++) s += get(w, k, i) * hv[k];
            want[j * m + i] = 0.5 * s * (1 + tanh(0.7978845608 * (s + 0.044715 * s * s * s)));
        }
    }

    std::vector<float> first;
    for (int nth : {1, 3, 8}) {
        ASSERT_EQ(compute(ctx.get(), out, nth), VORN_STATUS_SUCCESS);
        for (int64_t j = 0; j < n; j++)
            for (int64_t i = 0; i < m; i++)
                ASSERT_NEAR(get(out, i, j), want[j * m + i], 2e-3 * (1 + fabs(want[j * m + i]))) << i << "," << j;
        const std::vector<float> got = values(out);
        if (first.empty()) first = got;
        ASSERT_EQ(first, got) << nth << " threads";
    }
}
