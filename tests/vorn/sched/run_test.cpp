#include "hand-graph.h"
#include "sched-env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// p = w x on the GPU, q = p^2 on the CPU, r = w2 q on the GPU: three splits.
struct three_splits {
    vorn_tensor * w;
    vorn_tensor * w2;
    vorn_cgraph * build(sched_env & env, int64_t cols = 4) {
        vorn_tensor * x = env.input("x", 16, cols);
        vorn_tensor * p = named(vorn_mul_mat(env.ctx(), w, x), "p");
        vorn_tensor * q = named(vorn_sqr(env.ctx(), p), "q");
        vorn_tensor * r = named(vorn_mul_mat(env.ctx(), w2, q), "r");
        return env.graph({r});
    }
    explicit three_splits(sched_env & env) {
        w = env.weight(env.devices[0]->buft(), "w", 16, 8);
        w2 = env.weight(env.devices[0]->buft(), "w2", 8, 12);
    }
};

void fill_inputs(vorn_cgraph * g, unsigned seed) {
    for (int i = 0; i < g->n_leafs; i++) {
        if (g->leafs[i]->flags & VORN_TENSOR_FLAG_INPUT) test_fill(g->leafs[i], seed + i);
    }
}

int count(const std::vector<std::string> & calls, const std::string & what) {
    return (int) std::count(calls.begin(), calls.end(), what);
}

} // namespace

TEST(SchedRun, ComputeAllocatesOnceAndSynchronises) {
    sched_env env;
    test_backend * gpu = env.add(test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID}));
    test_backend * cpu = env.add(test_cpu());
    env.make();
    three_splits t(env);
    fake_buffer_type * mem = env.devices[0]->own_memory.get();

    vorn_cgraph * g = t.build(env);
    const int allocs_before = mem->counts.alloc;
    ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_SUCCESS);
    EXPECT_TRUE(env.sched->is_alloc);
    EXPECT_GT(mem->counts.alloc, allocs_before);
    EXPECT_EQ(gpu->graphs.size(), 2u);
    EXPECT_EQ(cpu->graphs.size(), 1u);
    EXPECT_EQ(gpu->calls.back(), "sync");
    EXPECT_EQ(cpu->calls.back(), "sync");

    // again, without a reset: nothing is placed again
    const int allocs = mem->counts.alloc;
    fill_inputs(g, 5);
    ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_SUCCESS);
    EXPECT_EQ(mem->counts.alloc, allocs);
    EXPECT_EQ(gpu->graphs.size(), 4u);

    EXPECT_DEATH(vorn_backend_sched_alloc_graph(env.sched, g), "!sched->is_alloc");
}

TEST(SchedRun, PlansAreReusedUntilAGraphNoLongerFits) {
    sched_env env;
    test_backend * gpu = env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID}));
    three_splits t(env);
    fake_buffer_type * mem = env.devices[0]->own_memory.get();

    ASSERT_TRUE(vorn_backend_sched_reserve(env.sched, t.build(env, 64)));  // the worst case
    const int allocs = mem->counts.alloc;
    const size_t reserved = vorn_backend_sched_get_buffer_size(env.sched, env.backends[0]);

    // the worst case reserved again needs buffers of exactly the sizes it has
    ASSERT_TRUE(vorn_backend_sched_reserve(env.sched, t.build(env, 64)));
    EXPECT_EQ(mem->counts.alloc, allocs);
    EXPECT_EQ(vorn_backend_sched_get_buffer_size(env.sched, env.backends[0]), reserved);

    // the same shape again: placed in the existing plan, no synchronisation
    for (int64_t cols : {64, 64, 16}) {
        SCOPED_TRACE(cols);
        vorn_backend_sched_reset(env.sched);
        gpu->calls.clear();
        vorn_cgraph * g = t.build(env, cols);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        EXPECT_EQ(mem->counts.alloc, allocs);
        EXPECT_EQ(count(gpu->calls, "sync"), 0);
    }

    // another structure is planned again but fits the buffers
    vorn_backend_sched_reset(env.sched);
    gpu->calls.clear();
    vorn_tensor * x = env.input("x", 16, 8);
    vorn_cgraph * small = env.graph({named(vorn_mul_mat(env.ctx(), t.w, x), "only")});
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, small));
    EXPECT_EQ(count(gpu->calls, "sync"), 1);
    EXPECT_EQ(mem->counts.alloc, allocs);
    EXPECT_EQ(vorn_backend_sched_get_buffer_size(env.sched, env.backends[0]), reserved);

    // more than ever before: larger buffers
    vorn_backend_sched_reset(env.sched);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, t.build(env, 256)));
    EXPECT_GT(mem->counts.alloc, allocs);
    EXPECT_GT(vorn_backend_sched_get_buffer_size(env.sched, env.backends[0]), reserved);
}

// Between two graphs of one shape, a node pinned to another backend moves
// while every leaf stays where it was and the graph keeps its size (the
// node reads a copy that another node's split already makes): the graph is
// planned again, and the node's memory comes from its new backend's
// buffers, not from the place the last plan gave it on the old one.
TEST(SchedRun, ANodeMovedAloneToAnotherBackendIsPlannedAgain) {
    sched_env env;
    test_backend * gpu = env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT, VORN_OP_ADD}));
    vorn_tensor * w = env.weight(env.devices[0]->buft(), "w", 16, 8);
    auto build = [&](bool pin) {
        // a fresh input for each graph: a plan's inputs live in its buffers
        vorn_tensor * x = env.input("x", 16, 4);
        vorn_tensor * a = named(vorn_mul_mat(env.ctx(), w, x), "a");
        vorn_tensor * b = named(vorn_sqr(env.ctx(), a), "b");  // the CPU's: a is copied there
        vorn_tensor * c = named(vorn_add(env.ctx(), a, a), "c");
        vorn_cgraph * g = env.graph({b, c});
        if (pin) {
            vorn_backend_sched_set_tensor_backend(env.sched, c, env.backends[1]);
        }
        return std::make_pair(g, c);
    };
    auto [g1, c1] = build(false);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g1));
    ASSERT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, c1), env.backends[0]);
    const int n_nodes = env.sched->graph.n_nodes;

    vorn_backend_sched_reset(env.sched);
    gpu->calls.clear();
    auto [g2, c2] = build(true);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g2));
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, c2), env.backends[1]);
    ASSERT_EQ(env.sched->graph.n_nodes, n_nodes);  // the case under test: no new copy
    EXPECT_EQ(count(gpu->calls, "sync"), 1);       // planning again waits for the device
    ASSERT_NE(c2->buffer, nullptr);
    EXPECT_EQ(vorn_backend_buffer_get_type(c2->buffer), vorn_backend_get_default_buffer_type(env.backends[1]));
}

TEST(SchedRun, UnexpectedReallocationsStopWhenAsked) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        setenv("VORN_SCHED_DEBUG_REALLOC", std::to_string(level).c_str(), 1);
        sched_env env;
        env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID}));
        unsetenv("VORN_SCHED_DEBUG_REALLOC");
        three_splits t(env);

        ASSERT_TRUE(vorn_backend_sched_reserve(env.sched, t.build(env, 16)));
        vorn_backend_sched_reset(env.sched);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, t.build(env, 16)));  // fits: fine
        vorn_backend_sched_reset(env.sched);
        vorn_cgraph * bigger = t.build(env, 64);  // same size and assignment, larger tensors
        EXPECT_DEATH(vorn_backend_sched_alloc_graph(env.sched, bigger),
                     "vorn_backend_sched_alloc_splits: unexpected graph reallocation \\(graph size = 9, nodes = 9, "
                     "leafs = 3\\), debug_realloc = " + std::to_string(level));

        // another graph size is expected to be planned again, unless every plan must stop
        vorn_tensor * x = env.input("x", 16, 8);
        vorn_cgraph * other = env.graph({vorn_mul_mat(env.ctx(), t.w, x)});
        if (level == 1) {
            EXPECT_TRUE(vorn_backend_sched_alloc_graph(env.sched, other));
        } else {
            EXPECT_DEATH(vorn_backend_sched_alloc_graph(env.sched, other), "unexpected graph reallocation");
        }
    }
}

TEST(SchedRun, AFailingSplitStopsTheRun) {
    for (vorn_status status : {VORN_STATUS_FAILED, VORN_STATUS_ABORTED}) {
        SCOPED_TRACE(vorn_status_to_string(status));
        sched_env env;
        test_backend * gpu = env.add(test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID}));
        test_backend * cpu = env.add(test_cpu());
        env.make();
        three_splits t(env);
        vorn_cgraph * g = t.build(env);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        fill_inputs(g, 1);
        cpu->fail_at = 0;
        cpu->fail_status = status;
        EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, g), status);
        EXPECT_EQ(gpu->graphs.size(), 1u);  // the third split never ran
        EXPECT_EQ(cpu->graphs.size(), 1u);
        EXPECT_EQ(gpu->calls.back(), "sync");  // every backend synchronised all the same
        EXPECT_EQ(cpu->calls.back(), "sync");
    }
}

TEST(SchedRun, AllocationFailureRunsNothing) {
    sched_env env;
    test_backend * gpu = env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID}));
    three_splits t(env);
    fake_buffer_type * mem = env.devices[0]->own_memory.get();
    mem->opts.fail_alloc_at = mem->counts.alloc;  // the next compute buffer

    log_capture logs;
    vorn_cgraph * g = t.build(env);
    EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_ALLOC_FAILED);
    EXPECT_TRUE(logs.contains("vorn_backend_sched_alloc_splits: failed to allocate graph\n"));
    EXPECT_TRUE(gpu->graphs.empty());
    EXPECT_FALSE(env.sched->is_alloc);
}

TEST(SchedRun, CallerInputsAreCopiedSynchronously) {
    sched_env env;
    test_device_options o = test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID});
    o.async_copy = true;
    test_backend * gpu = env.device_and_cpu(o);
    three_splits t(env);
    vorn_cgraph * g = t.build(env);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    fill_inputs(g, 3);
    ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_SUCCESS);
    // x (written by the caller) by a blocking copy, q (computed on the CPU) queued
    EXPECT_EQ(count(gpu->calls, "copy:GPU#x#0"), 0);
    EXPECT_EQ(count(gpu->calls, "copy:GPU#q#0"), 1);
}

TEST(SchedRun, EvalCallbackRunsSplitsInPieces) {
    struct observer {
        std::string wanted;
        bool keep_going;
        std::vector<std::string> asked, shown;
    };
    for (bool keep_going : {true, false}) {
        SCOPED_TRACE(keep_going);
        sched_env env;
        test_backend * cpu = env.add(test_cpu());
        env.make();
        vorn_tensor * x = env.input("x", 8);
        vorn_tensor * n0 = named(vorn_sqr(env.ctx(), x), "n0");
        vorn_tensor * n1 = named(vorn_sqr(env.ctx(), n0), "n1");
        vorn_tensor * n2 = named(vorn_sqrt(env.ctx(), n1), "n2");
        vorn_tensor * n3 = named(vorn_sqr(env.ctx(), n2), "n3");
        vorn_cgraph * g = env.graph({n3});
        observer obs{"n1", keep_going, {}, {}};
        vorn_backend_sched_set_eval_callback(env.sched, [](vorn_tensor * t, bool ask, void * ud) {
            observer * o = (observer *) ud;
            if (ask) {
                o->asked.push_back(t->name);
                return o->wanted == t->name;
            }
            o->shown.push_back(t->name);
            return o->keep_going;
        }, &obs);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        fill_inputs(g, 9);
        ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_SUCCESS);
        EXPECT_EQ(obs.shown, (std::vector<std::string>{"n1"}));
        if (keep_going) {
            EXPECT_EQ(cpu->graphs, (std::vector<std::vector<std::string>>{{"n0", "n1"}, {"n2", "n3"}}));
            EXPECT_EQ(obs.asked, (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
        } else {
            EXPECT_EQ(cpu->graphs, (std::vector<std::vector<std::string>>{{"n0", "n1"}}));
        }
        // each piece is waited for before the observer looks
        EXPECT_EQ(cpu->calls[0], "compute:n0..n1");
        EXPECT_EQ(cpu->calls[1], "sync");
    }
}

// Only the experts a MUL_MAT_ID uses are uploaded from a host weight, in runs
// of consecutive experts, each padded into the next expert.
TEST(SchedRun, ExpertWeightsAreUploadedPartially) {
    struct expert_case {
        std::vector<int32_t> ids;                 // experts used, one per token
        std::vector<std::string> uploads;
    };
    const expert_case cases[] = {
        {{1, 2, 5, 2}, {"set:GPU#experts#0:1000:2512", "set:GPU#experts#0:5000:1512"}},
        {{6, 7, 7, 6}, {"set:GPU#experts#0:6000:2000"}},
    };
    for (const expert_case & c : cases) {
        sched_env env;
        test_device_options o = test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID});
        o.async_set = true;
        o.offload = [](const vorn_tensor * t) { return t->op == VORN_OP_MUL_MAT_ID; };
        test_backend * gpu = env.device_and_cpu(o, 512, false, true);

        // 8 experts of 250 floats (1000 bytes) each, in host memory
        vorn_tensor * experts = env.weight(vorn_backend_cpu_buffer_type(), "experts", 250, 1, 8);
        vorn_tensor * b = env.input("b", 250, 1, 4);
        vorn_tensor * ids = vorn_new_tensor_2d(env.ctx(), VORN_TYPE_I32, 1, 4);
        vorn_set_name(ids, "ids");
        vorn_set_input(ids);
        vorn_tensor * y = named(vorn_mul_mat_id(env.ctx(), experts, b, ids), "y");
        vorn_cgraph * g = env.graph({y});
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        ASSERT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"GPU", {"y"}, {"experts", "b", "ids"}}}));

        test_fill(b, 4);
        vorn_backend_tensor_set(ids, c.ids.data(), 0, c.ids.size() * sizeof(int32_t));
        ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_SUCCESS);
        std::vector<std::string> uploads;
        for (auto & call : gpu->calls) {
            if (call.rfind("set:GPU#experts", 0) == 0) uploads.push_back(call);
        }
        EXPECT_EQ(uploads, c.uploads);

        // the products of the used experts are right
        std::vector<float> got = test_read_f32(y);
        std::vector<float> w(250 * 8), bv(250 * 4);
        vorn_backend_tensor_get(experts, w.data(), 0, w.size() * 4);
        vorn_backend_tensor_get(b, bv.data(), 0, bv.size() * 4);
        for (int t = 0; t < 4; t++) {
            float want = 0;
            for (int k = 0; k < 250; k++) want += w[c.ids[t] * 250 + k] * bv[t * 250 + k];
            EXPECT_EQ(got[t], want) << "token " << t;
        }
    }
}

TEST(SchedRun, ExpertIdsOutOfRangeStop) {
    sched_env env;
    test_device_options o = test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID});
    o.offload = [](const vorn_tensor * t) { return t->op == VORN_OP_MUL_MAT_ID; };
    env.device_and_cpu(o, 512, false, true);
    vorn_tensor * experts = env.weight(vorn_backend_cpu_buffer_type(), "experts", 16, 1, 8);
    vorn_tensor * b = env.input("b", 16, 1, 2);
    vorn_tensor * ids = vorn_new_tensor_2d(env.ctx(), VORN_TYPE_I32, 1, 2);
    vorn_set_input(ids);
    vorn_cgraph * g = env.graph({vorn_mul_mat_id(env.ctx(), experts, b, ids)});
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    test_fill(b, 1);
    const int32_t bad[2] = {3, 8};
    vorn_backend_tensor_set(ids, bad, 0, sizeof(bad));
    EXPECT_DEATH(vorn_backend_sched_graph_compute(env.sched, g), "id >= 0 && id < n_expert");
}

// A parallel scheduler keeps four copies of every input and rotates through
// them, so the next graph's inputs can be written while the last one runs.
TEST(SchedRun, ParallelCopiesRotate) {
    sched_env env;
    test_device_options o = test_gpu({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID});
    o.events = true;
    test_backend * gpu = env.add(o);
    test_device_options c = test_cpu();
    c.events = true;
    env.add(c);
    env.make(512, true);
    EXPECT_EQ(vorn_backend_sched_get_n_copies(env.sched), VORN_SCHED_MAX_COPIES);
    EXPECT_EQ(env.devices[0]->events_made, VORN_SCHED_MAX_COPIES);
    EXPECT_EQ(env.devices[1]->events_made, VORN_SCHED_MAX_COPIES);
    three_splits t(env);

    sched_env ref;
    ref.add(test_cpu());
    ref.make();
    three_splits rt(ref);

    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        vorn_backend_sched_reset(env.sched);
        vorn_cgraph * g = t.build(env);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        EXPECT_EQ(env.sched->cur_copy, round % VORN_SCHED_MAX_COPIES);
        EXPECT_EQ(env.sched->n_graph_inputs, 1);  // x
        vorn_tensor * x = vorn_graph_get_tensor(g, "x");
        EXPECT_EQ(*sched_tensor_copy(env.sched, x, 1, env.sched->cur_copy), x);
        fill_inputs(g, 100 + round);
        gpu->calls.clear();
        ASSERT_EQ(vorn_backend_sched_graph_compute_async(env.sched, g), VORN_STATUS_SUCCESS);
        // the GPU waits on its event before each queued copy and records after its splits
        EXPECT_EQ(count(gpu->calls, "record"), 2);

        vorn_backend_sched_reset(ref.sched);
        vorn_cgraph * rg = rt.build(ref);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(ref.sched, rg));
        fill_inputs(rg, 100 + round);
        ASSERT_EQ(vorn_backend_sched_graph_compute(ref.sched, rg), VORN_STATUS_SUCCESS);
        EXPECT_EQ(test_read_f32(g->nodes[g->n_nodes - 1]), test_read_f32(rg->nodes[rg->n_nodes - 1]));
    }

    // a synchronisation while nothing is allocated starts again at copy 0
    vorn_backend_sched_reset(env.sched);
    vorn_backend_sched_synchronize(env.sched);
    EXPECT_EQ(env.sched->next_copy, 0);
    vorn_backend_sched_free(env.sched);
    env.sched = nullptr;
    EXPECT_EQ(env.devices[0]->events_made, 0);
}
