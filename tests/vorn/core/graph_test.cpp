/*
 * Tests how a compute graph is built from tensors linked through their src arrays, and how it is
 * looked up, viewed, copied, cleared and reset. Expansion starts at a result tensor, visits its
 * sources first and files each tensor once as node or leaf. The visited hash set gives every filed
 * tensor a slot, and use counts, gradients and accumulators are arrays indexed by that slot. Hence
 * most tests expand first and only then read or write those arrays. The final test covers
 * capacities and argument ranges whose violation aborts the process.
 */
#include "test-context.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Graph nodes recorded by hand so the core is tested on its own.
vorn_tensor * op2(vorn_context * ctx, vorn_op op, vorn_tensor * a, vorn_tensor * b) {
    // The result copies type and shape from a alone, and b's shape is not checked. That is enough
    // here, since these operations are linked but not computed.
    vorn_tensor * r = vorn_dup_tensor(ctx, a);
    r->op = op;
    r->src[0] = a;
    r->src[1] = b;
    return r;
}

vorn_tensor * leaf(vorn_context * ctx) {
    return vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 4);
}

int32_t use_count(const vorn_cgraph * g, const vorn_tensor * t) {
    // A lookup of an absent tensor can return a free slot, whose count means nothing. The used bit
    // shows that the tensor really is in the graph.
    const size_t slot = vorn_hash_find(&g->visited_hash_set, t);
    EXPECT_TRUE(vorn_bitset_get(g->visited_hash_set.used, slot));
    return g->use_counts[slot];
}

} // namespace

TEST(HashSet, SizesAndProbing) {
    EXPECT_EQ(vorn_hash_size(0), 2u);
    // The result is at least the size asked for: 4096 gives 4099, 4099 stays as it is and 4100
    // moves on to 8209. Zero still gives two slots, so a set is not left without any.
    EXPECT_EQ(vorn_hash_size(4096), 4099u);
    EXPECT_EQ(vorn_hash_size(4099), 4099u);
    EXPECT_EQ(vorn_hash_size(4100), 8209u);
    EXPECT_EQ(vorn_hash_size(3000000000u), 3000000001u);

    vorn_hash_set set = vorn_hash_set_new(5);
    ASSERT_EQ(set.size, 5u);
    // The set is keyed by address, so the tensors can stay uninitialised. Five of them fill the
    // set and the sixth serves as the absent key.
    alignas(16) vorn_tensor pool[6];
    for (int i = 0; i < 5; i++) {
        const size_t slot = vorn_hash_insert(&set, &pool[i]);
        ASSERT_LT(slot, 5u);
        // A plain insert reports a duplicate with a marker instead of a slot. Callers that need
        // the slot either way use find_or_insert.
        EXPECT_EQ(vorn_hash_insert(&set, &pool[i]), VORN_HASHSET_ALREADY_EXISTS);
        EXPECT_EQ(vorn_hash_find_or_insert(&set, &pool[i]), slot);
    }
    for (int i = 0; i < 5; i++) EXPECT_TRUE(vorn_hash_contains(&set, &pool[i]));
    // With no free slot to end the probing, a missing key is reported as FULL, and inserting it is
    // fatal. The insert runs in GoogleTest's child process, so the set here is unchanged for the
    // reset below.
    EXPECT_EQ(vorn_hash_find(&set, &pool[5]), VORN_HASHSET_FULL);
    EXPECT_FALSE(vorn_hash_contains(&set, &pool[5]));
    EXPECT_DEATH(vorn_hash_insert(&set, &pool[5]), "fatal error");
    vorn_hash_set_reset(&set);
    EXPECT_FALSE(vorn_hash_contains(&set, &pool[0]));
    vorn_hash_set_free(&set);
}

TEST(Graph, OverheadMatchesTheLayout) {
    EXPECT_EQ(vorn_graph_overhead(), 82608u);
    // a context sized by the overhead holds the graph exactly
    for (size_t size : {1, 7, 100, 2048}) {
        for (bool grads : {false, true}) {
            auto ctx = make_context(vorn_graph_overhead_custom(size, grads));
            vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), size, grads);
            EXPECT_EQ(vorn_graph_size(g), (int) size);
            // Used memory equals the overhead to the byte, so the formula and the real layout must
            // change together. A smaller estimate would already abort in the constructor above.
            EXPECT_EQ(vorn_used_mem(ctx.get()), vorn_graph_overhead_custom(size, grads));
        }
    }
}

TEST(Graph, SimpleExpressionListsNodesLeafsAndUseCounts) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_ADD, a, b);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, c);

    ASSERT_EQ(g->n_leafs, 2);
    ASSERT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    // Counts record how often a tensor is read by nodes of this graph. c, the result, has no
    // reader yet and stays at 0.
    EXPECT_EQ(use_count(g, a), 1);
    EXPECT_EQ(use_count(g, b), 1);
    EXPECT_EQ(use_count(g, c), 0);
    // Expansion marks nodes for computation, while leafs already hold their values and stay
    // unmarked.
    EXPECT_TRUE(c->flags & VORN_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(a->flags & VORN_TENSOR_FLAG_COMPUTE);

    // expanding again adds nothing; a new user adds only itself
    vorn_build_forward_expand(g, c);
    EXPECT_EQ(g->n_nodes, 1);
    vorn_tensor * d = op2(ctx.get(), VORN_OP_ADD, c, a);
    vorn_build_forward_expand(g, d);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->n_leafs, 2);
    // d reads both c and a, so a goes from one use to two and c from none to one.
    EXPECT_EQ(use_count(g, a), 2);
    EXPECT_EQ(use_count(g, c), 1);

    // Negative indices count from the end: with two nodes, -1 means index 1.
    EXPECT_EQ(vorn_graph_node(g, -1), d);
    EXPECT_EQ(vorn_graph_node(g, 0), c);
    EXPECT_EQ(vorn_graph_n_nodes(g), 2);
    EXPECT_EQ(vorn_graph_nodes(g)[1], d);
}

TEST(Graph, ATensorUsedTwiceIsCountedTwice) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_MUL, a, a);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, c);
    // Uses are counted per source entry, not per reading node, yet the tensor is filed as a leaf
    // only once.
    EXPECT_EQ(use_count(g, a), 2);
    EXPECT_EQ(g->n_leafs, 1);
}

TEST(Graph, RightToLeftOrderMeetsLaterSourcesFirst) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_ADD, a, b);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    // The order must be chosen before expansion, because that is when leafs and nodes get their
    // places. Here src[1] is visited before src[0].
    g->order = VORN_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    vorn_build_forward_expand(g, c);
    EXPECT_EQ(g->leafs[0], b);
    EXPECT_EQ(g->leafs[1], a);
}

TEST(Graph, NodesAreInExecutionOrderForADiamond) {
    auto ctx = make_context();
    vorn_tensor * x = leaf(ctx.get());
    vorn_tensor * w = leaf(ctx.get());
    vorn_tensor * p = op2(ctx.get(), VORN_OP_MUL, x, w);
    vorn_tensor * q = op2(ctx.get(), VORN_OP_ADD, x, p);
    vorn_tensor * r = op2(ctx.get(), VORN_OP_SUB, p, q);
    vorn_tensor * s = op2(ctx.get(), VORN_OP_DIV, r, q);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, s);
    ASSERT_EQ(g->n_nodes, 4);
    // From s the walk goes down through r to p, which needs only leafs and is finished first. q
    // needs p, r needs both and s comes last.
    const vorn_tensor * expect[] = {p, q, r, s};
    for (int i = 0; i < 4; i++) EXPECT_EQ(g->nodes[i], expect[i]);
    // p is read by q and r, q by r and s, x by p and q, and r by s alone.
    EXPECT_EQ(use_count(g, p), 2);
    EXPECT_EQ(use_count(g, q), 2);
    EXPECT_EQ(use_count(g, x), 2);
    EXPECT_EQ(use_count(g, r), 1);
    // every source of every node appears before it
    std::set<const vorn_tensor *> seen(g->leafs, g->leafs + g->n_leafs);
    // Leafs count as available from the start, and each node joins them after its own check. A
    // source listed later than its reader would therefore fail.
    for (int i = 0; i < g->n_nodes; i++) {
        for (auto * src : g->nodes[i]->src) {
            if (src) {
                EXPECT_TRUE(seen.count(src));
            }
        }
        seen.insert(g->nodes[i]);
    }
}

TEST(Graph, SelectFlagsOnlyTheChosenBranchAndLaterExpandCompletesIt) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * x0 = op2(ctx.get(), VORN_OP_ADD, a, b);
    vorn_tensor * x = op2(ctx.get(), VORN_OP_MUL, x0, a);
    vorn_tensor * y = op2(ctx.get(), VORN_OP_SUB, a, b);
    vorn_tensor * both[] = {x, y};
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    // Index 1 picks y. Both branches are still added, giving the three nodes x0, x and y, but only
    // the chosen one is flagged for computation.
    EXPECT_EQ(vorn_build_forward_select(g, both, 2, 1), y);
    EXPECT_EQ(g->n_nodes, 3);
    EXPECT_FALSE(x->flags & VORN_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(x0->flags & VORN_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(y->flags & VORN_TENSOR_FLAG_COMPUTE);

    // x and x0 are already in the graph, so this pass adds no nodes and only sets the missing
    // compute flags.
    vorn_build_forward_expand(g, x);
    EXPECT_EQ(g->n_nodes, 3);
    EXPECT_TRUE(x->flags & VORN_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(x0->flags & VORN_TENSOR_FLAG_COMPUTE);
    // a is read once each by x0, x and y.
    EXPECT_EQ(use_count(g, a), 3);  // the second pass counts nothing
}

TEST(Graph, ParamWithoutOperationIsANode) {
    auto ctx = make_context();
    vorn_tensor * p = leaf(ctx.get());
    // The flag has to be set before expansion, which uses it to file p with the nodes although it
    // has no operation. b, without the flag, remains the only leaf.
    vorn_set_param(p);
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_ADD, p, b);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 16, true);
    vorn_build_forward_expand(g, c);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], p);
    EXPECT_EQ(g->n_leafs, 1);
}

TEST(Graph, LookupByNameFindsLeafsBeforeNodes) {
    auto ctx = make_context();
    vorn_tensor * a = vorn_set_name(leaf(ctx.get()), "x");
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = vorn_set_name(op2(ctx.get(), VORN_OP_ADD, a, b), "x");
    (void) c;
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, c);
    // Both a and c are called x. Leafs are searched first, so a wins although c matches as well.
    EXPECT_EQ(vorn_graph_get_tensor(g, "x"), a);
    EXPECT_EQ(vorn_graph_get_tensor(g, "leaf_1"), b);
    EXPECT_EQ(vorn_graph_get_tensor(g, "nothing"), nullptr);
}

TEST(Graph, HashSetGrowsWithCapacityAndLongChainsDoNotRecurse) {
    // a chain far deeper than any thread stack could recurse through
    const int n = 200000;
    // Each link needs the tensor overhead plus 16 bytes for four floats, which is already a
    // multiple of the alignment. The last 4096 bytes cover the first leaf.
    auto ctx = make_context((size_t) n * (vorn_tensor_overhead() + 16) + vorn_graph_overhead_custom(n + 1, false) + 4096);
    vorn_tensor * t = leaf(ctx.get());
    vorn_tensor * first = t;
    for (int i = 0; i < n; i++) t = op2(ctx.get(), VORN_OP_ADD, t, first);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), n + 1, false);
    // The hash set is sized for twice the capacity, leaving room for as many leafs as nodes.
    EXPECT_EQ(g->visited_hash_set.size, vorn_hash_size(2 * (n + 1)));
    // on a small thread stack, as the parallel runs have
    std::thread worker([&] { vorn_build_forward_expand(g, t); });
    worker.join();
    EXPECT_EQ(g->n_nodes, n);
    EXPECT_EQ(g->n_leafs, 1);
    // The first addition reads the leaf through both sources and the other n - 1 read it once, so
    // 2 + (n - 1) = n + 1.
    EXPECT_EQ(use_count(g, first), n + 1);
    EXPECT_EQ(g->nodes[n - 1], t);
}

TEST(Graph, ViewsShareTheParentsArrays) {
    auto ctx = make_context();
    vorn_tensor * t = leaf(ctx.get());
    vorn_tensor * a = t;
    for (int i = 0; i < 6; i++) t = op2(ctx.get(), VORN_OP_ADD, t, a);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 16, true);
    vorn_build_forward_expand(g, t);
    // The range is half open: 2 to 5 covers nodes 2, 3 and 4.
    vorn_cgraph v = vorn_graph_view(g, 2, 5);
    EXPECT_EQ(v.n_nodes, 3);
    // Zero capacity marks the view as a window that nothing can be appended to. It borrows the
    // parent's arrays, so it must not be used after the parent's context is gone.
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes[0], g->nodes[2]);
    EXPECT_EQ(v.use_counts, g->use_counts);
    EXPECT_EQ(v.visited_hash_set.keys, g->visited_hash_set.keys);
    EXPECT_EQ(vorn_graph_get_grad(&v, g->nodes[2]), nullptr);
    // Start and end may both equal the node count, which gives an empty view instead of an
    // assertion.
    vorn_cgraph empty = vorn_graph_view(g, 6, 6);
    EXPECT_EQ(empty.n_nodes, 0);
}

TEST(Graph, CopiesKeepNodesLeafsAndUseCounts) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_MUL, a, a);
    vorn_tensor * d = op2(ctx.get(), VORN_OP_ADD, c, b);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 8, false);
    vorn_build_forward_expand(g, d);

    vorn_cgraph * dup = vorn_graph_dup(ctx.get(), g, false);
    EXPECT_EQ(dup->n_nodes, 2);
    EXPECT_EQ(dup->n_leafs, 2);
    for (int i = 0; i < 2; i++) EXPECT_EQ(dup->nodes[i], g->nodes[i]);
    // a's two uses come from c reading it twice. The copy has to carry the counts over, since no
    // expansion runs on it.
    EXPECT_EQ(use_count(dup, a), 2);
    EXPECT_EQ(use_count(dup, c), 1);
    EXPECT_EQ(dup->grads, nullptr);

    vorn_cgraph * with_grads = vorn_graph_dup(ctx.get(), g, true);
    ASSERT_NE(with_grads->grads, nullptr);
    // Asking for gradients on a source without them allocates the arrays but leaves the entries
    // null.
    EXPECT_EQ(vorn_graph_get_grad(with_grads, c), nullptr);

    // a larger destination gets its own slot numbers
    vorn_cgraph * big = vorn_new_graph_custom(ctx.get(), 64, false);
    vorn_graph_cpy(g, big);
    // With 64 nodes of capacity the hash set is larger, so a tensor's slot can differ from the one
    // in g. Counts therefore have to be moved by tensor and not by slot number.
    EXPECT_EQ(use_count(big, b), 1);
    // The destination must not contain the tensors yet. The copy above filed them, so repeating it
    // is fatal.
    EXPECT_DEATH(vorn_graph_cpy(g, big), "new_hash_pos != VORN_HASHSET_ALREADY_EXISTS");

    // Room for one leaf, while g has two.
    vorn_cgraph * small = vorn_new_graph_custom(ctx.get(), 1, false);
    EXPECT_DEATH(vorn_graph_cpy(g, small), "dst->size >= src->n_leafs");
}

TEST(Graph, ClearEmptiesTheGraphAndItsGradientSlots) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_ADD, a, b);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 8, true);
    vorn_build_forward_expand(g, c);
    const size_t slot = vorn_hash_find(&g->visited_hash_set, c);
    // Both arrays are filled by hand, so that clearing has something to remove.
    g->grads[slot] = a;
    g->grad_accs[slot] = b;
    EXPECT_EQ(vorn_graph_get_grad(g, c), a);

    vorn_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    vorn_tensor * d = op2(ctx.get(), VORN_OP_SUB, a, b);
    vorn_build_forward_expand(g, d);
    // The whole slot range is scanned, since gradients lie at hash slots and not at node
    // positions. An entry left over from c would be taken for the gradient of whichever tensor
    // lands in that slot next.
    for (size_t i = 0; i < g->visited_hash_set.size; i++) {
        EXPECT_EQ(g->grads[i], nullptr);
        EXPECT_EQ(g->grad_accs[i], nullptr);
    }
}

TEST(Graph, ResetZeroesAccumulatorsAndSetsTheLossGradientToOne) {
    auto ctx = make_context();
    vorn_tensor * w = leaf(ctx.get());
    vorn_set_param(w);
    vorn_tensor * loss = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 1);
    // The sum is linked by hand. The loss must be a scalar, hence the single element above.
    loss->op = VORN_OP_SUM;
    loss->src[0] = w;
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 8, true);
    vorn_build_forward_expand(g, loss);

    // The accumulators are ordinary tensors outside the graph, reachable only through the slots of
    // w and loss. Their starting values, 5 and 7, differ from the expected 0 and 1, so a reset
    // that did nothing would be noticed.
    vorn_tensor * acc_w = leaf(ctx.get());
    vorn_tensor * acc_loss = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 1);
    for (int i = 0; i < 4; i++) vorn_get_data_f32(acc_w)[i] = 5.0f;
    vorn_get_data_f32(acc_loss)[0] = 7.0f;
    g->grad_accs[vorn_hash_find(&g->visited_hash_set, w)] = acc_w;
    g->grad_accs[vorn_hash_find(&g->visited_hash_set, loss)] = acc_loss;

    vorn_graph_reset(g);
    for (int i = 0; i < 4; i++) EXPECT_EQ(vorn_get_data_f32(acc_w)[i], 0.0f);
    EXPECT_EQ(vorn_get_data_f32(acc_loss)[0], 1.0f);
    // A null graph is accepted and ignored, whereas a graph without gradient arrays is fatal.
    vorn_graph_reset(nullptr);
}

TEST(Graph, FlagsAndZeroing) {
    auto ctx = make_context();
    vorn_tensor * base = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);
    vorn_tensor * view = vorn_view_tensor(ctx.get(), base);
    vorn_set_output(view);
    EXPECT_TRUE(view->flags & VORN_TENSOR_FLAG_OUTPUT);
    // A view has no storage of its own, so marking it as output also marks the tensor whose data
    // it shows.
    EXPECT_TRUE(base->flags & VORN_TENSOR_FLAG_OUTPUT);
    vorn_set_input(base);
    EXPECT_TRUE(base->flags & VORN_TENSOR_FLAG_INPUT);

    for (int i = 0; i < 8; i++) vorn_get_data_f32(base)[i] = 3.0f;
    EXPECT_EQ(vorn_set_zero(base), base);
    for (int i = 0; i < 8; i++) EXPECT_EQ(vorn_get_data_f32(base)[i], 0.0f);
    // Zero elements leave nothing to clear, but the call must still return its argument.
    vorn_tensor * empty = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 0);
    EXPECT_EQ(vorn_set_zero(empty), empty);
}

TEST(Graph, UidsAreUniqueAcrossThreads) {
    std::vector<uint64_t> got[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Each thread appends to its own vector, so the id generator is the only thing they share.
        threads.emplace_back([&, t] { for (int i = 0; i < 1000; i++) got[t].push_back(vorn_graph_next_uid()); });
    }
    for (auto & th : threads) th.join();
    std::set<uint64_t> all;
    for (auto & v : got) all.insert(v.begin(), v.end());
    // A set drops duplicates, so 4 * 1000 ids are all there only if no two are equal. The smallest
    // must be at least 1, which keeps 0 from being handed out.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_GE(*all.begin(), 1u);
}

using GraphDeathTest = testing::Test;

TEST_F(GraphDeathTest, BrokenPreconditionsAreFatal) {
    auto ctx = make_context();
    vorn_tensor * a = leaf(ctx.get());
    vorn_tensor * b = leaf(ctx.get());
    vorn_tensor * c = op2(ctx.get(), VORN_OP_ADD, a, b);
    vorn_tensor * d = op2(ctx.get(), VORN_OP_ADD, c, a);

    // three nodes in a graph of two: the hash set (five slots) still has room
    vorn_tensor * three = op2(ctx.get(), VORN_OP_ADD, d, b);
    // The walk meets five tensors, the leafs a and b and the nodes c, d and three. They just fit
    // the five slots, so the node limit is what stops it.
    vorn_cgraph * two = vorn_new_graph_custom(ctx.get(), 2, false);
    EXPECT_DEATH(vorn_build_forward_expand(two, three), "VORN_ASSERT\\(cgraph->n_nodes < cgraph->size\\) failed");
    // A capacity of one gives two hash slots, while expanding d meets four tensors. The set runs
    // full before the node limit is reached.
    vorn_cgraph * one = vorn_new_graph_custom(ctx.get(), 1, false);
    EXPECT_DEATH(vorn_build_forward_expand(one, d), "node_hash_pos != VORN_HASHSET_FULL");

    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 8, false);
    vorn_build_forward_expand(g, d);
    // With two nodes the valid indices run from -2 to 1, so 2 and -3 are the first ones outside on
    // either side.
    EXPECT_DEATH(vorn_graph_node(g, 2), "i < cgraph->n_nodes");
    EXPECT_DEATH(vorn_graph_node(g, -3), "cgraph->n_nodes \\+ i >= 0");
    EXPECT_DEATH(vorn_graph_view(g, 1, 3), "0 <= i0 && i0 <= i1 && i1 <= cgraph0->n_nodes");
    EXPECT_DEATH(vorn_graph_view(g, 2, 1), "0 <= i0 && i0 <= i1 && i1 <= cgraph0->n_nodes");
    EXPECT_DEATH(vorn_graph_reset(g), "cgraph->grads != NULL");
    // c is the result of an operation and cannot become a parameter. a has four elements and so
    // cannot be a loss.
    EXPECT_DEATH(vorn_set_param(c), "tensor->op == VORN_OP_NONE");
    EXPECT_DEATH(vorn_set_loss(a), "vorn_is_scalar\\(tensor\\)");
    EXPECT_DEATH(vorn_build_forward_select(g, &d, 1, 1), "idx >= 0 && idx < n_tensors");

    vorn_cgraph * g2 = vorn_new_graph_custom(ctx.get(), 8, false);
    vorn_tensor * e = op2(ctx.get(), VORN_OP_ADD, a, b);
    vorn_graph_add_node(g2, e);
    EXPECT_EQ(g2->n_nodes, 1);
    vorn_cgraph * full = vorn_new_graph_custom(ctx.get(), 1, false);
    // The first call fills the graph's single place, so the next one breaks the capacity rule.
    vorn_graph_add_node(full, e);
    EXPECT_DEATH(vorn_graph_add_node(full, e), "cgraph->size > cgraph->n_nodes");

    // a copy into a graph that already holds the same tensors: their use
    // counts would have no slot of their own
    vorn_cgraph * twice = vorn_new_graph_custom(ctx.get(), 8, false);
    vorn_graph_cpy(g, twice);
    EXPECT_DEATH(vorn_graph_cpy(g, twice), "new_hash_pos != VORN_HASHSET_ALREADY_EXISTS");
}
