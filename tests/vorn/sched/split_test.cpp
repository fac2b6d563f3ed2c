/*
 * Checks how the scheduler cuts a graph into splits, which tensors it copies between backends, and
 * that cutting leaves the results unchanged. The table in cases() drives one parameterised test,
 * which allocates a case's graph, compares its splits and rewritten sources, then computes it and
 * matches the output bit for bit against a CPU-only run of the same builder. The tests after it
 * cover uncut and empty graphs, the limit on inputs per split, reordering by a backend, the debug
 * listing and graph uids. Backends are set up before the graph is built, and splits are read only
 * after allocation.
 */
#include "sched-env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Where each case keeps its weights; a reference run keeps them all in host memory.
struct roles {
    // gpu and acc stay null unless the case adds a device named GPU or ACC, so a builder may use
    // only the roles that its own backends provide.
    vorn_backend_buffer_type_t gpu, acc, host;
};

struct built {
    vorn_cgraph * graph;
    std::vector<vorn_tensor *> outputs;
};

struct source_check {
    const char * node;
    int slot;
    const char * source;  // name of what the node reads after splitting
};

struct split_case {
    const char * name;
    std::function<void(sched_env &)> backends;
    // Called twice, for the environment under test and for the CPU-only reference, so it must
    // build the same graph with the same tensor names each time.
    std::function<built(sched_env &, roles)> build;
    std::vector<split_desc> expected;
    std::vector<source_check> sources;
};

// Computes the graph and returns its outputs joined in order. The parameterised test has already
// allocated its graph to look at the splits, so allocation happens here only for the reference
// run.
std::vector<float> run(sched_env & env, const built & b) {
    if (!env.sched->is_alloc) {
        EXPECT_TRUE(vorn_backend_sched_alloc_graph(env.sched, b.graph));
    }
    for (int i = 0; i < b.graph->n_leafs; i++) {
        vorn_tensor * leaf = b.graph->leafs[i];
        if (leaf->flags & VORN_TENSOR_FLAG_INPUT) {
            // Seeding from the name gives the input called x the same data in both runs, wherever
            // it stands in the leaf list. The hash need only agree within one process.
            test_fill(leaf, (unsigned) std::hash<std::string>{}(leaf->name));
        }
    }
    EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, b.graph), VORN_STATUS_SUCCESS);
    std::vector<float> out;
    for (vorn_tensor * t : b.outputs) {
        auto v = test_read_f32(t);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Stricter than comparing floats: 0.0f and -0.0f differ here. The size test comes first so that
// memcmp cannot read past the shorter vector.
bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

vorn_tensor * find_node(vorn_cgraph * g, const char * name) {
    return vorn_graph_get_tensor(g, name);
}

// A function-local static is built on first use, which matters because the suite below asks for
// cases().size() while static objects are still being initialised.
const std::vector<split_case> & cases() {
    static const std::vector<split_case> table = {
        {
            "all nodes on the CPU",
            [](sched_env & e) { e.add(test_gpu({VORN_OP_MUL_MAT})); e.add(test_cpu()); },
            [](sched_env & e, roles) {
                vorn_tensor * x = e.input("x", 8, 4);
                vorn_tensor * x2 = e.input("x2", 8, 4);
                vorn_tensor * a = named(vorn_add(e.ctx(), x, x2), "a");
                vorn_tensor * y = named(vorn_sqr(e.ctx(), a), "y");
                return built{e.graph({y}), {y}};
            },
            {{"CPU", {"a", "y"}, {}}},
            {{"a", 0, "x"}, {"a", 1, "x2"}},
        },
        {
            "an unsupported node between two of the accelerator",
            [](sched_env & e) { e.add(test_gpu({VORN_OP_MUL_MAT})); e.add(test_cpu()); },
            [](sched_env & e, roles r) {
                vorn_tensor * w = e.weight(r.gpu, "w", 16, 8);
                vorn_tensor * w2 = e.weight(r.gpu, "w2", 8, 12);
                vorn_tensor * x = e.input("x", 16, 4);
                vorn_tensor * p = named(vorn_mul_mat(e.ctx(), w, x), "p");
                vorn_tensor * q = named(vorn_sqr(e.ctx(), p), "q");
                // A copy is named after the reading backend, the tensor and the copy index, as in
                // GPU#q#0. w2 already lies in GPU memory, so slot 0 keeps the original tensor.
                vorn_tensor * rr = named(vorn_mul_mat(e.ctx(), w2, q), "r");
                return built{e.graph({rr}), {rr}};
            },
            {{"GPU", {"p"}, {"x"}}, {"CPU", {"q"}, {"p"}}, {"GPU", {"r"}, {"q"}}},
            {{"p", 1, "GPU#x#0"}, {"q", 0, "CPU#p#0"}, {"r", 1, "GPU#q#0"}, {"r", 0, "w2"}},
        },
        {
            "a source read twice in one split is copied once",
            [](sched_env & e) { e.add(test_gpu({VORN_OP_MUL_MAT})); e.add(test_cpu()); },
            [](sched_env & e, roles r) {
                vorn_tensor * w = e.weight(r.gpu, "w", 16, 8);
                vorn_tensor * x = e.input("x", 16, 4);
                vorn_tensor * p = named(vorn_mul_mat(e.ctx(), w, x), "p");
                vorn_tensor * q = named(vorn_sqr(e.ctx(), p), "q");
                vorn_tensor * s = named(vorn_add(e.ctx(), q, p), "s");
                return built{e.graph({s}), {s}};
            },
            {{"GPU", {"p"}, {"x"}}, {"CPU", {"q", "s"}, {"p"}}},
            {{"q", 0, "CPU#p#0"}, {"s", 1, "CPU#p#0"}, {"s", 0, "q"}},
        },
        {
            "a weight of a backend the split cannot read starts a new split",
            [](sched_env & e) { e.add(test_gpu({VORN_OP_MUL_MAT})); e.add(test_accel({VORN_OP_MUL_MAT}, false)); e.add(test_cpu()); },
            [](sched_env & e, roles r) {
                vorn_tensor * w = e.weight(r.gpu, "w", 16, 8);
                vorn_tensor * w2 = e.weight(r.gpu, "w2", 16, 8);
                vorn_tensor * wa = e.weight(r.acc, "wa", 16, 6);
                vorn_tensor * x = e.input("x", 16, 4);
                vorn_tensor * p = named(vorn_mul_mat(e.ctx(), w, x), "p");
                // n is expected on the GPU just like p, so no change of backend parts the two. The
                // cut comes from wa, which lies in the accelerator's memory and enters the second
                // split as a copy.
                vorn_tensor * n = named(vorn_mul_mat(e.ctx(), w2, wa), "n");
                return built{e.graph({p, n}), {p, n}};
            },
            {{"GPU", {"p"}, {"x"}}, {"GPU", {"n"}, {"wa"}}},
            {{"n", 1, "GPU#wa#0"}},
        },
        {
            "nodes move to an earlier backend sharing host memory, without copies",
            [](sched_env & e) { e.add(test_accel({VORN_OP_MUL_MAT}, true)); e.add(test_cpu()); },
            [](sched_env & e, roles r) {
                vorn_tensor * w = e.weight(r.host, "w", 16, 16);
                vorn_tensor * x = e.input("x", 16, 4);
                vorn_tensor * n1 = named(vorn_sqr(e.ctx(), w), "n1");
                vorn_tensor * n2 = named(vorn_mul_mat(e.ctx(), n1, x), "n2");
                return built{e.graph({n2}), {n2}};
            },
            {{"CPU", {"n1"}, {}}, {"ACC", {"n2"}, {}}},
            {{"n2", 0, "n1"}, {"n2", 1, "x"}},
        },
        {
            "views before the first node belong to the first split",
            [](sched_env & e) { e.add(test_gpu({VORN_OP_MUL_MAT})); e.add(test_cpu()); },
            [](sched_env & e, roles r) {
                vorn_tensor * w = e.weight(r.gpu, "w", 16, 8);
                vorn_tensor * x = e.input("x", 64);
                // The reshape shows the 64 elements as 16 by 4. It is listed as a node of the GPU
                // split and also as its input, because p reads a GPU copy of it.
                vorn_tensor * xv = named(vorn_reshape_2d(e.ctx(), x, 16, 4), "xv");
                vorn_tensor * p = named(vorn_mul_mat(e.ctx(), w, xv), "p");
                vorn_tensor * q = named(vorn_sqr(e.ctx(), p), "q");
                return built{e.graph({q}), {q}};
            },
            {{"GPU", {"xv", "p"}, {"xv"}}, {"CPU", {"q"}, {"p"}}},
            {{"p", 1, "GPU#xv#0"}},
        },
    };
    return table;
}

class SplitTable : public testing::TestWithParam<size_t> {};

} // namespace

TEST_P(SplitTable, BoundariesCopiesAndResults) {
    const split_case & c = cases()[GetParam()];
    SCOPED_TRACE(c.name);

    sched_env env;
    c.backends(env);
    env.make();
    roles r{};
    for (auto & d : env.devices) {
        if (d->opts.name == "GPU") r.gpu = d->buft();
        if (d->opts.name == "ACC") r.acc = d->buft();
    }
    r.host = vorn_backend_cpu_buffer_type();
    built b = c.build(env, r);

    // Allocating here, not in run(), lets the checks below see the splits before anything is
    // computed. run() then finds is_alloc set and keeps this allocation.
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, b.graph));
    EXPECT_EQ(splits_of(env.sched), c.expected);
    EXPECT_EQ(vorn_backend_sched_get_n_splits(env.sched), (int) c.expected.size());
    for (const source_check & s : c.sources) {
        // The lookup uses the caller's graph on purpose: splitting redirects the src pointers of
        // the caller's own nodes to the copies.
        vorn_tensor * node = find_node(b.graph, s.node);
        ASSERT_NE(node, nullptr) << s.node;
        ASSERT_NE(node->src[s.slot], nullptr);
        EXPECT_STREQ(node->src[s.slot]->name, s.source) << s.node << " slot " << s.slot;
    }

    // the scheduler's graph lists, per split, a dependency view and the copy of
    // each input before the split's nodes
    int k = 0;
    // k walks the scheduler's whole node list. In the case with an unsupported node in the middle,
    // each of the three splits has one input and one node, so it takes 2 + 1 entries and k ends at
    // 9.
    for (int i = 0; i < env.sched->n_splits; i++) {
        const vorn_backend_sched_split & sp = env.sched->splits[i];
        for (int j = 0; j < sp.n_inputs; j++) {
            vorn_tensor * dep = env.sched->graph.nodes[k++];
            vorn_tensor * cpy = env.sched->graph.nodes[k++];
            EXPECT_EQ(dep->src[0], sp.inputs[j]);
            // If the input is itself a view, the dependency refers to the tensor behind it: for xv
            // that is x, while src[0] still names xv.
            EXPECT_EQ(dep->view_src, sp.inputs[j]->view_src ? sp.inputs[j]->view_src : sp.inputs[j]);
            EXPECT_EQ(*sched_tensor_copy(env.sched, sp.inputs[j], sp.backend_id, 0), cpy);
            EXPECT_EQ(env.sched->node_backend_ids[k - 1], sp.backend_id);
        }
        for (int j = 0; j < sp.graph.n_nodes; j++) {
            EXPECT_EQ(env.sched->graph.nodes[k++], sp.graph.nodes[j]);
        }
    }
    EXPECT_EQ(env.sched->graph.n_nodes, k);

    std::vector<float> got = run(env, b);

    sched_env ref;
    // With the CPU as the only backend and each role mapped to host memory, the same builder needs
    // no cutting. The check for one split confirms that before the two results are compared.
    ref.add(test_cpu());
    ref.make();
    const roles host{vorn_backend_cpu_buffer_type(), vorn_backend_cpu_buffer_type(), vorn_backend_cpu_buffer_type()};
    built rb = c.build(ref, host);
    std::vector<float> want = run(ref, rb);
    ASSERT_EQ(ref.sched->n_splits, 1);
    EXPECT_TRUE(same_bits(got, want));
}

INSTANTIATE_TEST_SUITE_P(Sched, SplitTable, testing::Range<size_t>(0, cases().size()));

// The device takes only MUL_MAT, so ADD and SQR both go to the CPU, whose id is 1 because the
// device comes first. With nothing to copy, no extra nodes may appear.
TEST(SchedSplit, OneDeviceGraphIsTheCallersGraph) {
    sched_env env;
    env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT}));
    vorn_tensor * x = env.input("x", 8, 4);
    vorn_tensor * y = named(vorn_sqr(env.ctx(), vorn_add(env.ctx(), x, x)), "y");
    vorn_cgraph * g = env.graph({y});
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    ASSERT_EQ(env.sched->graph.n_nodes, g->n_nodes);
    ASSERT_EQ(env.sched->graph.n_leafs, g->n_leafs);
    for (int i = 0; i < g->n_nodes; i++) EXPECT_EQ(env.sched->graph.nodes[i], g->nodes[i]);
    for (int i = 0; i < g->n_leafs; i++) EXPECT_EQ(env.sched->graph.leafs[i], g->leafs[i]);
    for (int i = 0; i < g->n_nodes; i++) EXPECT_EQ(env.sched->node_backend_ids[i], 1);
}

// A reshape computes nothing, so no operation decides the backend and the CPU gets the split. An
// empty graph still yields one split, with no nodes.
TEST(SchedSplit, GraphsWithoutComputingNodesNameTheCpu) {
    sched_env env;
    env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT}));
    vorn_tensor * x = env.input("x", 64);
    vorn_tensor * v = named(vorn_reshape_2d(env.ctx(), x, 16, 4), "v");
    vorn_cgraph * g = env.graph({v});
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"CPU", {"v"}, {}}}));

    vorn_backend_sched_reset(env.sched);
    vorn_cgraph * empty = vorn_new_graph_custom(env.ctx(), 16, false);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, empty));
    EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"CPU", {}, {}}}));
    EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, empty), VORN_STATUS_SUCCESS);
}

// With the input list of a split full, a node that needs one more copy opens
// a split on the same backend.
TEST(SchedSplit, FullInputListStartsANewSplit) {
    sched_env env;
    env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT, VORN_OP_ADD}), 2048);
    // The literal names checked below rest on a limit of 30, which makes n 31. Another limit would
    // need other names.
    const int n = VORN_SCHED_MAX_SPLIT_INPUTS + 1;
    vorn_tensor * w = env.weight(env.devices[0]->buft(), "w", 8, 8);
    vorn_tensor * x = env.input("x", 8, 2);

    vorn_cgraph * g = vorn_new_graph_custom(env.ctx(), 1024, false);
    std::vector<vorn_tensor *> c(n + 1);
    // Index 0 stays null so that c[5] is the tensor named c5. Expanding these nodes before the
    // chain gathers all 31 in one CPU split ahead of the GPU nodes.
    for (int i = 1; i <= n; i++) {
        c[i] = vorn_format_name(vorn_sqr(env.ctx(), env.input(("x" + std::to_string(i)).c_str(), 8, 2)), "c%d", i);
        vorn_build_forward_expand(g, c[i]);
    }
    vorn_tensor * s = vorn_format_name(vorn_mul_mat(env.ctx(), w, x), "s0");
    // s0 brings in x as the first input and s1 to s29 add one c each, which fills the 30 places.
    // s30 needs c30 as well, so it opens the third split, where s29 is read without a copy because
    // it lies on the same backend.
    for (int i = 1; i <= n; i++) {
        s = vorn_format_name(vorn_add(env.ctx(), s, c[i]), "s%d", i);
    }
    vorn_build_forward_expand(g, s);

    log_capture logs;
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    auto splits = splits_of(env.sched);
    ASSERT_EQ(splits.size(), 3u);
    EXPECT_EQ(splits[0].backend, "CPU");
    EXPECT_EQ(splits[0].nodes.size(), (size_t) n);
    EXPECT_EQ(splits[1].backend, "GPU");
    EXPECT_EQ(splits[1].inputs.size(), (size_t) VORN_SCHED_MAX_SPLIT_INPUTS);
    EXPECT_EQ(splits[1].inputs.front(), "x");
    EXPECT_EQ(splits[1].nodes.front(), "s0");
    EXPECT_EQ(splits[1].nodes.back(), "s29");
    EXPECT_EQ(splits[2], (split_desc{"GPU", {"s30", "s31"}, {"c30", "c31"}}));
    EXPECT_EQ(env.sched->splits[1].inputs_capacity, VORN_SCHED_MAX_SPLIT_INPUTS);
    EXPECT_FALSE(logs.contains("increasing split inputs capacity"));
}

// A split with a free place stays open even if the next node needs more than one. Here 29 of 30
// places are taken, the two copies for pair make 31, and the list doubles to 60 instead of a new
// split starting.
TEST(SchedSplit, InputListsGrowWithAWarning) {
    sched_env env;
    env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT, VORN_OP_ADD}), 2048);
    // a node reading two new tensors when its split already holds 29 inputs
    vorn_tensor * w = env.weight(env.devices[0]->buft(), "w", 8, 8);
    vorn_cgraph * g = vorn_new_graph_custom(env.ctx(), 1024, false);
    std::vector<vorn_tensor *> c;
    for (int i = 0; i < 31; i++) {
        c.push_back(vorn_format_name(vorn_sqr(env.ctx(), env.input(("x" + std::to_string(i)).c_str(), 8, 2)), "c%d", i));
        vorn_build_forward_expand(g, c.back());
    }
    vorn_tensor * s = vorn_mul_mat(env.ctx(), w, c[0]);            // input 1
    for (int i = 1; i < 29; i++) s = vorn_add(env.ctx(), s, c[i]);  // inputs 2 .. 29
    vorn_tensor * pair = vorn_add(env.ctx(), c[29], c[30]);          // inputs 30 and 31
    s = vorn_add(env.ctx(), s, pair);
    vorn_build_forward_expand(g, s);

    log_capture logs;
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    EXPECT_TRUE(logs.contains("vorn_backend_sched_split_inputs_grow: increasing split inputs capacity from 30 to 60\n"));
    EXPECT_EQ(env.sched->splits[1].n_inputs, 31);
}

TEST(SchedSplit, BackendsMayReorderTheirSplits) {
    // The backend reverses the nodes inside its split, which is valid because a and b both read
    // only x. One call for two nodes is logged as optimize:2, and the new order must also reach
    // the caller's graph.
    sched_env env;
    test_device_options o = test_cpu();
    o.reverse_splits = true;
    test_backend * tb = env.add(o);
    env.make();
    vorn_tensor * x = env.input("x", 8);
    vorn_tensor * a = named(vorn_sqr(env.ctx(), x), "a");
    vorn_tensor * b = named(vorn_sqrt(env.ctx(), x), "b");
    vorn_cgraph * g = env.graph({a, b});
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    EXPECT_EQ(tb->calls, (std::vector<std::string>{"optimize:2"}));
    EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"CPU", {"b", "a"}, {}}}));
    EXPECT_EQ(g->nodes[0], b);
    EXPECT_EQ(env.sched->graph.nodes[0], b);
}

TEST(SchedSplit, DebugListing) {
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        // The variable is set only while the environment is created and is gone before allocation
        // prints the listing, so the scheduler has to keep the level it read at creation.
        setenv("VORN_SCHED_DEBUG", std::to_string(level).c_str(), 1);
        sched_env env;
        env.device_and_cpu(test_gpu({VORN_OP_MUL_MAT}));
        unsetenv("VORN_SCHED_DEBUG");
        vorn_tensor * w = env.weight(env.devices[0]->buft(), "w", 16, 8);
        vorn_tensor * x = env.input("x", 16, 4);
        vorn_tensor * p = named(vorn_mul_mat(env.ctx(), w, x), "p");
        vorn_tensor * v = named(vorn_reshape_1d(env.ctx(), p, 32), "v");
        vorn_tensor * q = named(vorn_sqr(env.ctx(), v), "q");
        vorn_cgraph * g = env.graph({q});

        log_capture logs;
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        int headers = 0, nodes = 0;
        std::string all;
        for (auto & e : logs.entries) {
            EXPECT_EQ(e.level, VORN_LOG_LEVEL_DEBUG);
            headers += e.text.find("## SPLIT #") != std::string::npos;
            nodes += e.text.rfind("node #", 0) == 0;
            all += e.text;
        }
        EXPECT_EQ(headers, level ? 2 : 0);
        EXPECT_EQ(nodes, level >= 2 ? 2 : 0);  // the reshape is not listed
        if (level) {
            // Sizes print as 0K because the tensors are far below 1K; x has 64 elements. Split #1
            // takes in v, not p, since v is what q reads.
            EXPECT_NE(all.find("\n## SPLIT #0: GPU # 1 inputs: [x (   0K)] \n"), std::string::npos) << all;
            EXPECT_NE(all.find("\n## SPLIT #1: CPU # 1 inputs: [v (   0K)] \n"), std::string::npos) << all;
        }
        if (level >= 2) {
            char line[512];
            snprintf(line, sizeof(line), "node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:"
                     " %20.20s (%5.5s) [%5.5s %8.8s] %20.20s (%5.5s) [%5.5s %8.8s]\n",
                     0, "MUL_MAT", "p", "0K", "GPU", "", 1, 1, "w", "0K", "GPU", "", "GPU#x#0", "0K", "NULL", "");
            EXPECT_NE(all.find(line), std::string::npos) << all;
        }
    }
}

TEST(SchedSplit, ScheduledGraphsAreNewGraphs) {
    sched_env env;
    env.add(test_cpu());
    env.make();
    vorn_tensor * x = env.input("x", 8);
    vorn_cgraph * g = env.graph({vorn_sqr(env.ctx(), x)});
    // Even with a single backend and no copies, allocation gives the caller's graph another uid,
    // and the split's graph carries a different, non-zero one.
    const uint64_t before = g->uid;
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    EXPECT_NE(g->uid, before);
    EXPECT_NE(env.sched->splits[0].graph.uid, 0u);
    EXPECT_NE(env.sched->splits[0].graph.uid, g->uid);
}
