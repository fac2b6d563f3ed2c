/*
 * Checks which backend the scheduler gives to nodes of small hand-built graphs, and how pins,
 * input copies, resets and repeated passes affect that choice. A typical test adds devices to a
 * sched_env, makes the scheduler, places weights in the memory of a device or the CPU, builds
 * nodes on them and hands the graph to alloc, reserve or compute.
 * vorn_backend_sched_backend_id_from_cur judges one tensor by itself and gives -1 when nothing
 * decides, while vorn_backend_sched_get_tensor_backend reads what a pin or a pass has recorded.
 * Ids follow the order in which the devices were added, with the CPU last.
 */
#include "hand-graph.h"
#include "sched-env.h"

#include <gtest/gtest.h>

namespace {

// A GPU that runs matrix products and additions and nothing else unless a test adds claims. Tests
// rely on operators such as SQR being absent, so widening this list changes what they prove.
test_device_options gpu_opts(std::function<bool(const vorn_tensor *)> offload = nullptr) {
    test_device_options o = test_gpu({VORN_OP_MUL_MAT, VORN_OP_ADD});
    o.offload = std::move(offload);
    return o;
}

} // namespace

TEST(SchedAssign, NodesRunWhereTheirWeightsLive) {
    for (bool op_offload : {false, true}) {
        for (bool wants : {false, true}) {
            SCOPED_TRACE(testing::Message() << "op_offload " << op_offload << " offload_op " << wants);
            sched_env env;
            env.add(gpu_opts([wants](const vorn_tensor *) { return wants; }));
            env.add(test_cpu());
            env.make(512, false, op_offload);
            vorn_tensor * wg = env.weight(env.devices[0]->buft(), "wg", 16, 8);
            vorn_tensor * wh = env.weight(vorn_backend_cpu_buffer_type(), "wh", 16, 8);
            vorn_tensor * x = env.input("x", 16, 4);
            vorn_tensor * a = named(vorn_mul_mat(env.ctx(), wg, x), "a");
            vorn_tensor * b = named(vorn_mul_mat(env.ctx(), wh, x), "b");

            EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, a), 0);
            // A weight in CPU memory keeps its node on the CPU unless both the scheduler's option
            // and the device's callback ask for offloading. Of the four runs, the one with both
            // true expects 0.
            EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, b), op_offload && wants ? 0 : 1);
            EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, x), 1);  // an input without memory
            EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, wg), 0);

            vorn_cgraph * g = env.graph({a, b});
            ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
            // The full pass has to agree with the answers given for single tensors above, also
            // when b runs away from the memory that holds wh.
            EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, a), env.backends[0]);
            EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, b), env.backends[op_offload && wants ? 0 : 1]);
            EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, x), env.backends[1]);
        }
    }
}

TEST(SchedAssign, NeighboursPlaceRopeAndViewsFollowTheirSource) {
    sched_env env;
    // the device takes the side-table operators too, so only their property
    // keeps them from following the weight
    test_device_options gpu = gpu_opts();
    gpu.claims = {VORN_OP_ROPE, VORN_OP_FLASH_ATTN_EXT};
    env.device_and_cpu(gpu);
    vorn_tensor * wg = env.weight(env.devices[0]->buft(), "wg", 16, 8);
    vorn_tensor * x = env.input("x", 16, 8);

    // a weight as frequency table or attention mask does not decide where
    // the node runs
    struct side_table_case {
        enum vorn_op op;
        vorn_tensor * srcs[4];
    };
    // In both nodes wg is the one source with memory, at index 2 for ROPE and 3 for
    // FLASH_ATTN_EXT. If it counted, the id would be 0 instead of -1.
    for (const side_table_case & c : {side_table_case{VORN_OP_ROPE, {x, nullptr, wg, nullptr}},
                                      side_table_case{VORN_OP_FLASH_ATTN_EXT, {x, x, x, wg}}}) {
        SCOPED_TRACE(vorn_op_name(c.op));
        vorn_tensor * node = hand_node(env.ctx(), c.op, VORN_TYPE_F32, {16, 8}, {c.srcs[0], c.srcs[1], c.srcs[2], c.srcs[3]});
        EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, node), -1);
    }
    // The counterpart to the loop: the same weight as an ordinary operand does decide, so the -1
    // above comes from the role of the source and not from wg itself.
    vorn_tensor * mul = hand_node(env.ctx(), VORN_OP_ADD, VORN_TYPE_F32, {16, 8}, {x, wg});
    EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, mul), 0);

    // The view is placed by the buffer of wg, the tensor it looks into.
    vorn_tensor * view = vorn_view_1d(env.ctx(), wg, 16, 0);
    EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, view), 0);

    vorn_tensor * plain = hand_node(env.ctx(), VORN_OP_SQR, VORN_TYPE_F32, {16, 8}, {x});
    // x has no memory and SQR no weight, so there is nothing to go by.
    EXPECT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, plain), -1);
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, plain), nullptr);  // never seen by a split
}

TEST(SchedAssign, PreallocatedTensorThatNoBackendCanRun) {
    sched_env env;
    env.device_and_cpu(gpu_opts());
    vorn_tensor * wg = env.weight(env.devices[0]->buft(), "wg", 16, 8);
    vorn_tensor * x = env.input("x", 16, 8);
    // wg already has GPU memory, so it cannot be moved to a backend that does support SQR, and the
    // scheduler has to abort.
    wg->op = VORN_OP_SQR;  // a result held in GPU memory that the GPU cannot compute
    wg->src[0] = x;
    EXPECT_DEATH(vorn_backend_sched_backend_id_from_cur(env.sched, wg),
                 "pre-allocated tensor \\(wg\\) in a buffer \\(GPU_MEM\\) that cannot run the operation \\(SQR\\)");
    // The death test aborts in a child process, so here wg still carries the made-up operation. It
    // becomes a plain leaf again before env is torn down.
    wg->op = VORN_OP_NONE;
    wg->src[0] = nullptr;
}

TEST(SchedAssign, ConstructionPreconditions) {
    sched_env env;
    env.add(gpu_opts());
    env.add(test_cpu());
    // The same two backends in reverse, so that the last one is not a CPU.
    std::vector<vorn_backend_t> gpu_last = {env.backends[1], env.backends[0]};
    EXPECT_DEATH(vorn_backend_sched_new(gpu_last.data(), nullptr, 2, 64, false, false),
                 "vorn_backend_dev_type\\(vorn_backend_get_device\\(backends\\[n_backends - 1\\]\\)\\) == "
                 "VORN_BACKEND_DEVICE_TYPE_CPU");
    // One more than the limit of 16. Repeating the CPU backend satisfies the rule about the last
    // entry, which leaves the count as the reason to fail.
    std::vector<vorn_backend_t> many(17, env.backends[1]);
    EXPECT_DEATH(vorn_backend_sched_new(many.data(), nullptr, 17, 64, false, false), "n_backends <= VORN_SCHED_MAX_BACKENDS");
    EXPECT_DEATH(vorn_backend_sched_new(many.data(), nullptr, 0, 64, false, false), "n_backends > 0");

    // a buffer type the backend cannot use
    vorn_backend_buffer_type_t bufts[] = {vorn_backend_cpu_buffer_type(), vorn_backend_cpu_buffer_type()};
    // The first entry pairs the GPU with CPU memory, which it cannot use; the second pair is
    // valid.
    EXPECT_DEATH(vorn_backend_sched_new(env.backends.data(), bufts, 2, 64, false, false),
                 "vorn_backend_supports_buft\\(backends\\[b\\], sched->bufts\\[b\\]\\)");

    // Made after the failing constructions, with default settings: one copy, and for the GPU the
    // buffer type of its own device.
    vorn_backend_sched_t sched = env.make();
    EXPECT_EQ(vorn_backend_sched_get_n_backends(sched), 2);
    EXPECT_EQ(vorn_backend_sched_get_backend(sched, 1), env.backends[1]);
    EXPECT_EQ(vorn_backend_sched_get_n_copies(sched), 1);
    EXPECT_EQ(vorn_backend_sched_get_buffer_type(sched, env.backends[0]), env.devices[0]->buft());
    // With two backends the valid indices are 0 and 1, so 2 is the first one past the end.
    EXPECT_DEATH(vorn_backend_sched_get_backend(sched, 2), "i >= 0 && i < sched->n_backends");

    // Another CPU backend that this scheduler was not given. Backends are looked up by handle, not
    // by kind, so having a CPU of its own does not make the scheduler accept this one.
    test_device other(test_cpu());
    vorn_backend_t foreign = vorn_backend_dev_init(other.get(), nullptr);
    EXPECT_DEATH(vorn_backend_sched_get_buffer_size(sched, foreign), "backend_index >= 0 && backend_index < sched->n_backends");
    EXPECT_DEATH(vorn_backend_sched_get_buffer_type(sched, foreign), "backend_index >= 0 && backend_index < sched->n_backends");
    vorn_tensor * t = env.input("t", 4);
    EXPECT_DEATH(vorn_backend_sched_set_tensor_backend(sched, t, foreign), "backend_index >= 0 && backend_index < sched->n_backends");
    vorn_backend_free(foreign);
    EXPECT_DEATH(vorn_backend_sched_reset(nullptr), "VORN_ASSERT\\(sched\\) failed");
    // Freeing null does nothing, unlike the reset above, which asserts.
    vorn_backend_sched_free(nullptr);
}

// Backends that share host memory share one compute buffer: the later one
// reports 0 bytes, and a size query gives both the full size.
TEST(SchedAssign, SharedBufferTypesShareOneComputeBuffer) {
    sched_env env;
    // The last argument gives the accelerator host memory, which it shares with the CPU. It runs
    // the product and the CPU runs the square, so both need room in the one buffer.
    env.device_and_cpu(test_accel({VORN_OP_MUL_MAT}, true));
    vorn_tensor * x = env.input("x", 64, 64);
    vorn_tensor * y = vorn_sqr(env.ctx(), vorn_mul_mat(env.ctx(), x, x));
    vorn_cgraph * g = env.graph({y});

    // One entry per backend, in backend order.
    size_t sizes[2] = {0, 0};
    vorn_backend_sched_reserve_size(env.sched, g, sizes);
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(sizes[0], sizes[1]);

    vorn_backend_sched_reset(env.sched);
    // New tensors of the same shapes, so the buffer really reserved can be compared with the size
    // the query gave.
    vorn_tensor * x2 = env.input("x2", 64, 64);
    vorn_cgraph * g2 = env.graph({vorn_sqr(env.ctx(), vorn_mul_mat(env.ctx(), x2, x2))});
    ASSERT_TRUE(vorn_backend_sched_reserve(env.sched, g2));
    // A reservation ends in the reset state, so a graph can be scheduled next without another
    // reset.
    EXPECT_TRUE(env.sched->is_reset);
    // Adding up the sizes of all backends therefore counts the shared buffer once.
    EXPECT_EQ(vorn_backend_sched_get_buffer_size(env.sched, env.backends[0]), sizes[0]);
    EXPECT_EQ(vorn_backend_sched_get_buffer_size(env.sched, env.backends[1]), 0u);
}

TEST(SchedAssign, PinnedNodesAndWhatPassThreeDoesWithThem) {
    // pinned to the CPU where an earlier backend shares its memory: moved there
    {
        sched_env env;
        env.device_and_cpu(test_accel({VORN_OP_MUL_MAT}, true));
        vorn_tensor * x = env.input("x", 32, 32);
        vorn_tensor * m = named(vorn_mul_mat(env.ctx(), x, x), "m");
        vorn_cgraph * g = env.graph({m});
        // A pin is recorded at once, before any pass, and takes the scheduler out of its reset
        // state.
        vorn_backend_sched_set_tensor_backend(env.sched, m, env.backends[1]);
        EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, m), env.backends[1]);
        EXPECT_FALSE(env.sched->is_reset);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        // The accelerator comes earlier, supports the product and uses the same memory, so the
        // pass may overrule the pin without needing a copy.
        EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, m), env.backends[0]);
    }
    // pinned to the CPU away from a GPU with memory of its own: stays
    {
        sched_env env;
        env.device_and_cpu(gpu_opts());
        vorn_tensor * wg = env.weight(env.devices[0]->buft(), "wg", 16, 8);
        vorn_tensor * x = env.input("x", 16, 4);
        vorn_tensor * a = named(vorn_mul_mat(env.ctx(), wg, x), "a");
        vorn_tensor * s = named(vorn_add(env.ctx(), a, a), "s");
        vorn_cgraph * g = env.graph({s});
        // The GPU could run this addition as well, and its input a is there, so the pin alone
        // holds s on the CPU. The change of backend between a and s makes two splits.
        vorn_backend_sched_set_tensor_backend(env.sched, s, env.backends[1]);
        ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
        EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, s), env.backends[1]);
        EXPECT_EQ(vorn_backend_sched_get_n_splits(env.sched), 2);

        // a reset forgets the pin
        vorn_backend_sched_reset(env.sched);
        EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, s), nullptr);
    }
}

// A splitting pass without a reset since the last one must not reuse copies
// that lived in the rebuilt context.
TEST(SchedAssign, CopiesAreRemadeByAPassWithoutReset) {
    sched_env env;
    env.add(gpu_opts());
    // The order gives GPU 0, accelerator 1 and CPU 2. This accelerator has memory of its own, so
    // the GPU cannot read wa in place.
    env.device_and_cpu(test_accel({VORN_OP_MUL_MAT}, false));
    vorn_tensor * w = env.weight(env.devices[0]->buft(), "w", 16, 8);
    vorn_tensor * wa = env.weight(env.devices[1]->buft(), "wa", 16, 6);
    // Each call makes a new node on the same two weights. wa is thus the same tensor in every
    // graph, which is how a copy kept from an earlier pass could be found again.
    auto build = [&]() {
        vorn_tensor * n = named(vorn_mul_mat(env.ctx(), w, wa), "n");
        return env.graph({n});
    };
    vorn_cgraph * g1 = build();
    ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g1), VORN_STATUS_SUCCESS);
    // The first weight, w, draws the node to the GPU, and wa becomes the one input that is copied
    // in.
    EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"GPU", {"n"}, {"wa"}}}));
    // Read before the later passes, which may reuse the memory of this result.
    std::vector<float> first = test_read_f32(g1->nodes[0]);

    vorn_cgraph * g2 = build();  // same shape, no reset in between
    ASSERT_TRUE(vorn_backend_sched_reserve(env.sched, g2));
    EXPECT_EQ(splits_of(env.sched), (std::vector<split_desc>{{"GPU", {"n"}, {"wa"}}}));

    vorn_cgraph * g3 = build();
    ASSERT_EQ(vorn_backend_sched_graph_compute(env.sched, g3), VORN_STATUS_SUCCESS);
    // The pass redirects the source of the node to the copy, whose name joins the backend, the
    // tensor and the copy number.
    EXPECT_STREQ(g3->nodes[0]->src[1]->name, "GPU#wa#0");
    EXPECT_EQ(test_read_f32(g3->nodes[0]), first);
}

// The id arrays follow the scheduler's graph even when input copies make it
// larger than 61 times the size the scheduler was created for: here fifteen
// accelerators each read forty CPU results, four copies each.
TEST(SchedAssign, IdArraysGrowWithTheGraph) {
    sched_env env;
    // Leaves one of the backend slots for the CPU, which has to be last.
    for (int d = 0; d < VORN_SCHED_MAX_BACKENDS - 1; d++) {
        env.add(test_gpu({VORN_OP_ADD}, "G" + std::to_string(d)));
    }
    env.add(test_cpu());
    const size_t graph_size = 68;  // its hash set holds 131 tensors
    env.make(graph_size, true);
    ASSERT_EQ(env.sched->hash_set.size, 131u);

    std::vector<vorn_tensor *> xs, cs;
    for (int i = 0; i < 10; i++) xs.push_back(env.input(("x" + std::to_string(i)).c_str(), 4));
    vorn_cgraph * g = vorn_new_graph_custom(env.ctx(), 256, false);
    // Four results for each of the ten inputs. They enter the graph ahead of the additions, so the
    // CPU's work comes first.
    for (int j = 0; j < 40; j++) {
        cs.push_back(vorn_sqr(env.ctx(), xs[j % 10]));
        vorn_build_forward_expand(g, cs.back());
    }
    for (int d = 0; d < VORN_SCHED_MAX_BACKENDS - 1; d++) {
        for (int k = 0; k < 4; k++) {
            vorn_tensor * a = hand_node(env.ctx(), VORN_OP_ADD, VORN_TYPE_F32, {4}, {});
            // Fills every source slot, more than an addition normally has, to get many copies out
            // of few nodes. Node k reads results k * 10 to k * 10 + 9, so the last one ends at
            // cs[39]. A larger VORN_MAX_SRC would read past the end of cs.
            for (int s = 0; s < VORN_MAX_SRC; s++) a->src[s] = cs[k * 10 + s];
            // Every accelerator supports ADD, so the pins are what spread the nodes over all
            // fifteen.
            vorn_backend_sched_set_tensor_backend(env.sched, a, env.backends[d]);
            vorn_build_forward_expand(g, a);
        }
    }
    // The graph itself has to fit the hash set: 40 squares, 60 additions and 10 inputs make 110.
    // The growth comes from the copies, 15 * 40 * 4 = 2400 of them.
    ASSERT_LE(g->n_nodes + g->n_leafs, 131);

    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, g));
    // The bound is 61 * 68 = 4148 entries; arrays of that fixed size would be too short for the
    // ids of this graph.
    EXPECT_GT((size_t) env.sched->graph.size, 61 * graph_size);
    EXPECT_GE(env.sched->ids_capacity, (size_t) env.sched->graph.size);
    EXPECT_EQ(vorn_backend_sched_graph_compute(env.sched, g), VORN_STATUS_SUCCESS);
}

// A node nothing pins lies between a product on the CPU and one on the
// device: the first sweeps stop at the CPU's nodes, so the device's product
// takes it from below and the CPU only takes what no device reached.
TEST(SchedAssign, UnpinnedNodesJoinTheDeviceBeforeTheCpu) {
    sched_env env;
    env.device_and_cpu(gpu_opts());
    vorn_tensor * wg = env.weight(env.devices[0]->buft(), "wg", 16, 16);
    vorn_tensor * wh = env.weight(vorn_backend_cpu_buffer_type(), "wh", 16, 16);
    vorn_tensor * x = env.input("x", 16, 4);
    vorn_tensor * on_cpu = named(vorn_mul_mat(env.ctx(), wh, x), "on_cpu");
    // It directly follows on_cpu, so it would end up on the CPU if that backend took part in the
    // first sweeps.
    vorn_tensor * between = named(vorn_add(env.ctx(), on_cpu, on_cpu), "between");
    vorn_tensor * on_device = named(vorn_mul_mat(env.ctx(), wg, between), "on_device");
    vorn_tensor * after = named(vorn_add(env.ctx(), on_device, on_device), "after");
    ASSERT_EQ(vorn_backend_sched_backend_id_from_cur(env.sched, between), -1);  // nothing pins it

    ASSERT_TRUE(vorn_backend_sched_alloc_graph(env.sched, env.graph({after})));
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, on_cpu), env.backends[1]);
    // Reached upwards from on_device, while after is reached downwards from the same node.
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, between), env.backends[0]);
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, on_device), env.backends[0]);
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(env.sched, after), env.backends[0]);
}
