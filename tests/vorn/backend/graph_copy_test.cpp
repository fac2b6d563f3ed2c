/*
 * Checks copying a computation graph to another backend, and comparing two backends on one graph.
 * A source_graph builds a small graph whose tensors all sit in one CPU buffer; the copy tests send
 * it to a test device and inspect the names, sharing, views and buffer of the result. The
 * comparison tests pass a callback that records which nodes it was shown and whether both sides
 * held equal values. build() must run before the graph is used, since the constructor creates only
 * the context and the backend.
 */
#include "test-backend.h"
#include "test-context.h"
#include "vorn-alloc.h"
#include "vorn-cpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lets a unique_ptr release a backend through the library's own free function instead of delete.
struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

// A graph whose every tensor lives in one host buffer of the CPU backend.
struct source_graph {
    // Members are destroyed in reverse order after the destructor body has run, so the buffer goes
    // first, then the CPU backend, then the context that holds the tensor structs.
    context_ptr ctx = make_context(4 * 1024 * 1024, true);
    backend_ptr cpu{vorn_backend_cpu_init()};
    vorn_backend_buffer_t buffer = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * w = nullptr;

    // w is read by two products; a transpose sits third in node order
    void build() {
        // This work sits in a void method because ASSERT_NE returns from the enclosing function. A
        // failure therefore leaves build() only, and the calling test carries on. Both products
        // are 6 by 6, so b can be transposed and still be added to a.
        vorn_context * c = ctx.get();
        w = vorn_set_name(vorn_new_tensor_2d(c, VORN_TYPE_F32, 8, 6), "w");
        vorn_tensor * x = vorn_set_name(vorn_new_tensor_2d(c, VORN_TYPE_F32, 8, 6), "x");
        vorn_tensor * y = vorn_set_name(vorn_new_tensor_2d(c, VORN_TYPE_F32, 8, 6), "y");
        vorn_tensor * a = vorn_set_name(vorn_mul_mat(c, w, x), "a");           // 0
        vorn_tensor * b = vorn_set_name(vorn_mul_mat(c, w, y), "b");           // 1
        vorn_tensor * t = vorn_set_name(vorn_transpose(c, b), "t");            // 2
        vorn_tensor * s = vorn_set_name(vorn_add(c, a, vorn_cont(c, t)), "s"); // 3 (cont), 4
        vorn_tensor * q = vorn_set_name(vorn_sqr(c, s), "q");                  // 5
        vorn_tensor * r = vorn_set_name(vorn_scale(c, q, 0.5f), "r");          // 6
        graph = vorn_new_graph(c);
        vorn_build_forward_expand(graph, r);
        // Allocation comes after the whole graph is built, so the results of the operations get
        // memory as well as the inputs. The fills below need that memory and must follow it.
        buffer = vorn_backend_alloc_ctx_tensors(c, cpu.get());
        ASSERT_NE(buffer, nullptr);
        test_fill(w, 1);
        test_fill(x, 2);
        test_fill(y, 3);
    }
    ~source_graph() { vorn_backend_buffer_free(buffer); }
};

// Names in node order, so one comparison checks both which nodes a graph has and how they are
// sorted.
std::vector<std::string> node_names(const vorn_cgraph * g) {
    std::vector<std::string> out;
    for (int i = 0; i < g->n_nodes; i++) out.push_back(g->nodes[i]->name);
    return out;
}

} // namespace

TEST(GraphCopy, CopiesEveryTensorOnceWithItsData) {
    source_graph src;
    src.build();
    // Sources come before their users, first source first: s pulls in a, then the cont, which
    // needs t, which needs b. The cont was never named here and carries a name derived from t. The
    // fixed indices used below rest on this order.
    ASSERT_EQ(node_names(src.graph), (std::vector<std::string>{"a", "b", "t", "t (cont)", "s", "q", "r"}));

    test_device dev(test_accel({}, false, "DEV"));
    backend_ptr target(vorn_backend_dev_init(dev.get(), nullptr));
    fake_buffer_type * mem = dev.own_memory.get();

    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(target.get(), src.graph);
    ASSERT_NE(copy.buffer, nullptr);
    ASSERT_NE(copy.graph, nullptr);
    EXPECT_EQ(node_names(copy.graph), node_names(src.graph));
    // The inputs w, x and y are not listed in the copied graph; they are reached through the src
    // pointers of its nodes.
    EXPECT_EQ(copy.graph->n_leafs, 0);
    EXPECT_EQ(vorn_backend_buffer_get_type(copy.buffer), dev.buft());

    // the weight read by both products: one copy, shared, with the same bytes
    vorn_tensor * a2 = copy.graph->nodes[0];
    vorn_tensor * b2 = copy.graph->nodes[1];
    // Pointer equality shows that w was not copied once per reader. The checks after it show that
    // the shared tensor is a new one, lying in the new buffer.
    EXPECT_EQ(a2->src[0], b2->src[0]);
    EXPECT_NE(a2->src[0], src.w);
    EXPECT_STREQ(a2->src[0]->name, "w");
    EXPECT_EQ(a2->src[0]->buffer, copy.buffer);
    EXPECT_EQ(test_read_f32(a2->src[0]), test_read_f32(src.w));
    // one write per tensor that is not a view: w, x, y, a, b, cont, s, q, r
    EXPECT_EQ(mem->counts.set, 9);

    // the transpose is a view of the copied product, placed through it
    vorn_tensor * t2 = copy.graph->nodes[2];
    // The view must refer to the copied b. If it still pointed at the source graph's b, its data
    // would lie in CPU memory while the rest of the copy lives on the device.
    EXPECT_EQ(t2->view_src, b2);
    EXPECT_EQ(t2->view_offs, src.graph->nodes[2]->view_offs);
    EXPECT_EQ(t2->data, b2->data);
    EXPECT_EQ(t2->buffer, copy.buffer);
    for (int i = 0; i < VORN_MAX_DIMS; i++) EXPECT_EQ(t2->nb[i], src.graph->nodes[2]->nb[i]);
    EXPECT_EQ(t2->op, VORN_OP_TRANSPOSE);
    bool in_unallocated = false;
    // Walks the context for tensors that get no memory of their own and looks for t2 by address,
    // since the view borrows its data from b2.
    for (vorn_tensor * t = vorn_get_first_tensor(copy.ctx_unallocated); t; t = vorn_get_next_tensor(copy.ctx_unallocated, t)) {
        in_unallocated |= t == t2;
    }
    EXPECT_TRUE(in_unallocated);

    // parameters, flags and sources come along
    vorn_tensor * r2 = copy.graph->nodes[6];
    EXPECT_EQ(memcmp(r2->op_params, src.graph->nodes[6]->op_params, sizeof(r2->op_params)), 0);
    EXPECT_EQ(r2->flags, src.graph->nodes[6]->flags);
    EXPECT_EQ(r2->src[0], copy.graph->nodes[5]);

    // The result is passed by value, so the fields of copy still hold their old addresses
    // afterwards and must not be used. One free is counted because all copied tensors share a
    // single buffer.
    vorn_backend_graph_copy_free(copy);
    EXPECT_EQ(mem->counts.free, 1);
}

TEST(GraphCopy, FailuresGiveTheEmptyResult) {
    backend_ptr cpu(vorn_backend_cpu_init());
    auto ctx = make_context(1024 * 1024, true);
    // With no nodes there is nothing to place, so no buffer comes back and the copy is reported as
    // failed. All four result fields are then null, not just the buffer.
    vorn_cgraph * empty = vorn_new_graph(ctx.get());
    log_capture logs;
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(cpu.get(), empty);
    EXPECT_EQ(copy.buffer, nullptr);
    EXPECT_EQ(copy.ctx_allocated, nullptr);
    EXPECT_EQ(copy.ctx_unallocated, nullptr);
    EXPECT_EQ(copy.graph, nullptr);
    EXPECT_TRUE(logs.contains("vorn_backend_graph_copy: failed to allocate buffer for graph copy\n"));
    // The comparison needs a copy first, so it returns false here before the null callback could
    // be called.
    EXPECT_FALSE(vorn_backend_compare_graph_backend(cpu.get(), cpu.get(), empty, nullptr, nullptr, nullptr, 0));

    // x is never given memory. Unlike the empty graph, which yields an empty result, such a graph
    // ends the process with an assertion.
    vorn_tensor * x = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, vorn_sqr(ctx.get(), x));
    EXPECT_DEATH(vorn_backend_graph_copy(cpu.get(), g), "graph must be allocated");
}

namespace {

// State handed to the callback through its user pointer. The default stop_at of -1 matches no node
// index, so the walk runs to its end.
struct compare_log {
    std::vector<int> seen;
    int stop_at = -1;
    bool equal = true;
};

bool record_and_compare(int i, vorn_tensor * t1, vorn_tensor * t2, void * ud) {
    compare_log * log = (compare_log *) ud;
    log->seen.push_back(i);
    // Once a pair has differed, equal stays false and later pairs are no longer read, so a late
    // match cannot hide an early mismatch.
    log->equal = log->equal && test_read_f32(t1) == test_read_f32(t2);
    // False asks the comparison to stop. The node is already recorded by then, so the stopping
    // node itself appears in seen.
    return i != log->stop_at;
}

} // namespace

TEST(GraphCopy, NodeByNodeComparison) {
    test_device dev(test_accel({}, false, "DEV"));
    backend_ptr other(vorn_backend_dev_init(dev.get(), nullptr));
    test_backend * tb = test_backend::of(other.get());

    struct walk {
        int stop_at;                // node whose callback answers false
        std::vector<int> chosen;    // node indices to test, or none: every node
        std::vector<int> seen;      // nodes shown to the callback
        size_t computations;        // graph computations on the other backend
    };
    // The graph has seven nodes, 0 to 6, with the transpose at 2. A full walk computes all seven
    // and shows six; stopping at 5 leaves computations 0 to 5, which is six, and five nodes shown.
    // In the last row the chosen nodes are given as 6, 1 but reported in graph order as 1, 6,
    // although the callback answers false at 1.
    const walk walks[] = {
        {-1, {}, {0, 1, 3, 4, 5, 6}, 7},  // the transpose is computed, not shown
        {5, {}, {0, 1, 3, 4, 5}, 6},      // stopped after node 5
        {1, {6, 1}, {1, 6}, 1},           // whole graphs once; the answers stop nothing
    };
    for (const walk & w : walks) {
        SCOPED_TRACE(w.stop_at);
        // The other backend serves all rows, so its recorded graphs are dropped here; otherwise
        // the count below would include those of earlier rows.
        tb->graphs.clear();
        source_graph src;
        src.build();
        compare_log log;
        log.stop_at = w.stop_at;
        std::vector<vorn_tensor *> chosen;
        for (int i : w.chosen) chosen.push_back(src.graph->nodes[i]);
        // An empty chosen list gives a count of 0, which selects the node by node walk; a count
        // above 0 selects the single run of the whole graph. Stopping early still returns true, as
        // it is the callback's choice and not a failure.
        EXPECT_TRUE(vorn_backend_compare_graph_backend(src.cpu.get(), other.get(), src.graph, record_and_compare, &log,
                                                       chosen.data(), chosen.size()));
        EXPECT_EQ(log.seen, w.seen);
        EXPECT_TRUE(log.equal);
        EXPECT_EQ(tb->graphs.size(), w.computations);
    }
    {
        source_graph src;
        src.build();
        compare_log log;
        // w is an input and not a node, so a run over the nodes never meets it. The call must end
        // in an assertion rather than report success for a tensor it did not compare.
        vorn_tensor * outside[] = {src.w};
        EXPECT_DEATH(vorn_backend_compare_graph_backend(src.cpu.get(), other.get(), src.graph, record_and_compare, &log, outside, 1),
                     "verified");
    }
}

// A computation that fails on either side ends the comparison as a failure.
TEST(GraphCopy, FailedComputationsAreNotCompared) {
    test_device dev(test_accel({}, false, "DEV"));
    backend_ptr other(vorn_backend_dev_init(dev.get(), nullptr));
    test_backend * tb = test_backend::of(other.get());

    // 0 means node by node and 1 means the whole graph with one chosen node, so both paths meet a
    // failing computation.
    for (size_t n_test : {0, 1}) {
        SCOPED_TRACE(n_test);
        source_graph src;
        src.build();
        tb->graphs.clear();
        // Node by node, the computation at index 2 fails, after nodes 0 and 1 have been shown. In
        // whole graph mode there is one computation, so index 0 must fail and the callback sees
        // nothing.
        tb->fail_at = n_test ? 0 : 2;
        tb->fail_status = VORN_STATUS_ABORTED;
        compare_log log;
        vorn_tensor * chosen[] = {src.graph->nodes[6]};
        log_capture logs;
        EXPECT_FALSE(vorn_backend_compare_graph_backend(src.cpu.get(), other.get(), src.graph, record_and_compare, &log, chosen, n_test));
        EXPECT_EQ(log.seen, (n_test ? std::vector<int>{} : std::vector<int>{0, 1}));
        EXPECT_TRUE(logs.contains("vorn_backend_compare_graph_backend: graph computation failed"));
    }
    // the first backend failing while the second succeeds
    for (size_t n_test : {0, 1}) {
        SCOPED_TRACE(n_test);
        source_graph src;
        src.build();
        tb->graphs.clear();
        // Switches off the failure left over from the loop above, so that only the CPU side fails
        // from here on.
        tb->fail_at = -1;
        // A callback that answers true makes the CPU backend abort its computation. It is set on
        // the backend of this round's source_graph and so ends with the round.
        vorn_backend_cpu_set_abort_callback(src.cpu.get(), [](void *) { return true; }, nullptr);
        compare_log log;
        vorn_tensor * chosen[] = {src.graph->nodes[6]};
        log_capture logs;
        EXPECT_FALSE(vorn_backend_compare_graph_backend(src.cpu.get(), other.get(), src.graph, record_and_compare, &log, chosen, n_test));
        // Even the first computation fails, so in both modes no node reaches the callback. The log
        // names the first backend's status, then the second's, which shows that the second was run
        // too.
        EXPECT_EQ(log.seen, std::vector<int>{});
        EXPECT_TRUE(logs.contains("vorn_backend_compare_graph_backend: graph computation failed "
                                  "(VORN status: warning (operation aborted), VORN status: success)"));
    }
}
