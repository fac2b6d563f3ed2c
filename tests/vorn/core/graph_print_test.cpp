/*
 * Checks three consumers of a finished compute graph: the Graphviz dump, the logged table and the
 * test whether a run of nodes may be fused into one. Graphs are assembled by hand from tensors in
 * a context, then expanded, which orders nodes and leafs and gives each visited tensor a hash
 * slot. Gradients and use counts are stored by that slot, so tests write them only after
 * expansion. The dump tests read the written file back and compare text, the print test captures
 * log entries, and the fusion tests change flags, buffer usage or index lists one at a time to see
 * the verdict flip.
 */
#include "hand-graph.h"
#include "test-context.h"
#include "backend-impl.h"
#include "vorn-backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

std::string read_file(const std::string & path) {
    // A file that cannot be opened yields an empty string, so a missing dump shows up as a failed
    // comparison in the test that reads it.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Distinct per process, so parallel runs of the suite never share a file;
// removed when the test ends.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string & name)
        : path(testing::TempDir() + "vorn-" + std::to_string(getpid()) + "-" + name) {}
    // Only the Graphviz test produces the .svg. Elsewhere the second remove just returns an error,
    // which is ignored.
    ~temp_file() { std::remove(path.c_str()); std::remove((path + ".svg").c_str()); }
};

// The dump names its boxes by tensor address. Formatting with the same %p keeps the expected text
// right whatever form the C library gives pointers.
std::string ptr_text(const void * p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

size_t count_of(const std::string & s, const std::string & needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: \"aa\"
    // occurs twice in \"aaa\".
    for (size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) n++;
    return n;
}

// The tensor must already be in the graph, because the slot found is used as an index directly.
// Returning a reference lets a test change the count as well as read it.
int32_t & use_count_of(vorn_cgraph * g, const vorn_tensor * t) {
    return g->use_counts[vorn_hash_find(&g->visited_hash_set, t)];
}

} // namespace

TEST(GraphDot, AdditionOfTwoLeafs) {
    auto ctx = make_context();
    // Names are set before expansion, which would otherwise fill in leaf_0, leaf_1 and node_0.
    vorn_tensor * a = vorn_set_name(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 3, 2), "a");
    vorn_tensor * b = vorn_set_name(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 3, 2), "b");
    vorn_tensor * c = vorn_set_name(hand_binary(ctx.get(), VORN_OP_ADD, a, b), "c");
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, c);

    const temp_file file("add.dot");
    const std::string & path = file.path;
    log_capture logs;
    vorn_graph_dump_dot(g, nullptr, path.c_str());
    const std::string dot = read_file(path);

    const std::string pa = ptr_text(a), pb = ptr_text(b), pc = ptr_text(c);
    // The order is fixed: node boxes, then leaf boxes, then edges. A node carries the <x> port on
    // its operation symbol and a leaf carries it on its name. The leafs hold six elements, too
    // many for their values to be listed.
    const std::string expected =
        "digraph G {\n"
        "  newrank = true;\n"
        "  rankdir = TB;\n"
        "  \"" + pc + "\" [ style = filled; fillcolor = white; shape = record; label=\"c (f32)|0 [3, 2] | <x>x+y\"; ]\n"
        "  \"" + pa + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>a (f32)|CONST 0 [3, 2]\"; ]\n"
        "  \"" + pb + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>b (f32)|CONST 1 [3, 2]\"; ]\n"
        "  \"" + pa + "\" -> \"" + pc + "\" [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
        "  \"" + pb + "\" -> \"" + pc + "\" [ arrowhead = vee; style = solid; label = \"src 1\"; ]\n"
        "}\n";
    EXPECT_EQ(dot, expected);
    EXPECT_TRUE(logs.contains("vorn_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n"));
}

TEST(GraphDot, LeafElementListsExtentsAndColours) {
    auto ctx = make_context();
    auto nodata = make_context(1024 * 1024, true);
    // Four elements are few enough for the leaf box to list them and five are not. The third leaf
    // also has four elements, but comes from a no-alloc context, so it has no data and gets no
    // list.
    vorn_tensor * four = vorn_set_name(vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 4), "four");
    vorn_tensor * five = vorn_set_name(vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 5), "five");
    vorn_tensor * bare = vorn_new_tensor_1d(nodata.get(), VORN_TYPE_F16, 4);
    vorn_tensor * cube = hand_node(ctx.get(), VORN_OP_SCALE, VORN_TYPE_F32, {2, 3, 4}, {four});
    // The fourth extent of 2 makes the box print three extents, [2, 3, 1], although the third is
    // 1. The fourth itself is not shown. The plain vector below prints as [4, 1].
    vorn_tensor * tall = hand_node(ctx.get(), VORN_OP_SCALE, VORN_TYPE_F32, {2, 3, 1, 2}, {five});
    vorn_tensor * par  = hand_node(ctx.get(), VORN_OP_ADD, VORN_TYPE_F32, {4}, {bare, four});
    // The flag is set directly because vorn_set_param accepts only tensors without an operation.
    // It is what turns the box yellow.
    par->flags |= VORN_TENSOR_FLAG_PARAM;

    // Gradient storage is requested here, since g->grads is written further down.
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, cube);
    vorn_build_forward_expand(g, tall);
    vorn_build_forward_expand(g, par);
    // Expansion gives unnamed tensors a name, so the name can only be emptied afterwards. The
    // label then starts with the type.
    par->name[0] = '\0';
    // a gradient for `tall`, held by the graph but listed nowhere else
    vorn_tensor * grad = hand_node(ctx.get(), VORN_OP_MUL, VORN_TYPE_F32, {2, 3, 1, 2}, {tall});
    g->grads[vorn_hash_find(&g->visited_hash_set, tall)] = grad;

    const temp_file file("leafs.dot");
    const std::string & path = file.path;
    vorn_graph_dump_dot(g, nullptr, path.c_str());
    const std::string dot = read_file(path);

    EXPECT_NE(dot.find("label=\"<x>four (f32)|CONST 0 [4, 1] | (#, #, #, #)\"; ]"), std::string::npos) << dot;
    EXPECT_NE(dot.find("|CONST 1 [5, 1]\"; ]"), std::string::npos);
    EXPECT_NE(dot.find("label=\"<x>leaf_2 (f16)|CONST 2 [4, 1]\"; ]"), std::string::npos);
    EXPECT_NE(dot.find("|0 [2, 3, 4] | <x>"), std::string::npos);
    // The gradient adds a second part to the box, <g>, showing the gradient's own operation: x*y
    // for MUL, next to x*v for the node's SCALE.
    EXPECT_NE(dot.find("fillcolor = green; shape = record; label=\"node_1 (f32)|1 [2, 3, 1] | <x>x*v | <g>x*y\"; ]"),
              std::string::npos);
    EXPECT_NE(dot.find("fillcolor = yellow; shape = record; label=\"(f32)|2 [4, 1] | <x>x+y\"; ]"), std::string::npos);

    // a forward graph that does not list the node turns its box light blue
    vorn_cgraph * gf = vorn_new_graph(ctx.get());
    // gf is expanded from cube alone, so tall and par are missing from it.
    vorn_build_forward_expand(gf, cube);
    vorn_graph_dump_dot(g, gf, path.c_str());
    EXPECT_NE(read_file(path).find("fillcolor = lightblue"), std::string::npos);
}

TEST(GraphDot, GradientsAreDrawnInsideTheirParent) {
    auto ctx = make_context();
    vorn_tensor * x = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 8);
    vorn_tensor * y = hand_unary(ctx.get(), VORN_OP_SQR, x);
    vorn_tensor * dy = hand_unary(ctx.get(), VORN_OP_SCALE, y);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, y);
    // dy has to be a node of the graph too, otherwise its edge from y would not be drawn at all.
    vorn_build_forward_expand(g, dy);
    g->grads[vorn_hash_find(&g->visited_hash_set, y)] = dy;

    const temp_file file("grads.dot");
    const std::string & path = file.path;
    vorn_graph_dump_dot(g, nullptr, path.c_str());
    const std::string dot = read_file(path);
    // dy gets no box of its own; its edge from y is drawn dashed into y's box
    EXPECT_EQ(dot.find("\"" + ptr_text(dy) + "\" ["), std::string::npos);
    // The edge really runs from y to dy. As dy is y's gradient, the arrow ends at y's box, so y
    // appears at both ends.
    EXPECT_NE(dot.find("\"" + ptr_text(y) + "\" -> \"" + ptr_text(y) +
                       "\" [ arrowhead = empty; style = dashed; label = \"src 0\"; ]"), std::string::npos) << dot;
}

TEST(GraphDot, GraphvizAcceptsTheFile) {
    if (std::system("command -v dot >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Graphviz is not installed";
    }
    auto ctx = make_context();
    vorn_tensor * w = vorn_set_name(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F16, 4, 3), "w");
    vorn_tensor * x = vorn_set_name(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 4, 2), "x");
    vorn_tensor * m = hand_mul_mat(ctx.get(), w, x);
    // The parentheses here and the # signs in the next name check that such characters survive
    // inside a quoted record label.
    vorn_tensor * t = vorn_set_name(hand_view(ctx.get(), m), "m (view)");
    vorn_tensor * r = hand_binary(ctx.get(), VORN_OP_CPY, t, vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 3, 2));
    vorn_set_name(r, "CPU#m#0");
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, r);

    const temp_file file("graphviz.dot");
    const std::string & path = file.path;
    vorn_graph_dump_dot(g, nullptr, path.c_str());
    const std::string svg = path + ".svg";
    // An assertion rather than an expectation, because without a successful run there is no svg
    // worth reading.
    ASSERT_EQ(std::system(("dot -Tsvg " + path + " -o " + svg + " 2>&1").c_str()), 0);
    const std::string out = read_file(svg);
    EXPECT_NE(out.find("<svg"), std::string::npos);
    // The six boxes are the leafs w, x and the copy target, plus the nodes m, its view and the
    // copy. The five edges are two into the product, one into the view and two into the copy.
    EXPECT_EQ(count_of(out, "class=\"node\""), 6u);
    EXPECT_EQ(count_of(out, "class=\"edge\""), 5u);
}

TEST(GraphDot, UnwritableFileStops) {
    auto ctx = make_context();
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    // The directory does not exist, so the file cannot be opened. An empty graph is enough, as
    // nothing gets written.
    EXPECT_DEATH(vorn_graph_dump_dot(g, nullptr, "/nonexistent-dir/x.dot"), "VORN_ASSERT\\(fp\\) failed");
}

TEST(GraphPrint, MarksParametersAndGradients) {
    auto ctx = make_context();
    vorn_tensor * a = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, 5, 6);
    vorn_tensor * p = hand_unary(ctx.get(), VORN_OP_SQR, a);
    p->flags |= VORN_TENSOR_FLAG_PARAM;
    vorn_tensor * q = hand_unary(ctx.get(), VORN_OP_SQRT, p);
    vorn_tensor * r = hand_unary(ctx.get(), VORN_OP_LOG, q);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 16, true);
    vorn_build_forward_expand(g, r);
    // The entry goes into q's slot, so q is the node marked g. The value stored, r, only has to be
    // non-null to produce the mark.
    g->grads[vorn_hash_find(&g->visited_hash_set, q)] = r;

    log_capture logs;
    vorn_graph_print(g);
    std::vector<std::string> lines;
    for (auto & e : logs.entries) {
        EXPECT_EQ(e.level, VORN_LOG_LEVEL_INFO);
        lines.push_back(e.text);
    }
    // The letter after the operation is x for a parameter, g for a node with a gradient and blank
    // for neither. Nodes print three extents and leafs two.
    const std::vector<std::string> expected = {
        "=== GRAPH ===\n",
        "n_nodes = 3\n",
        " -   0: [     5,     6,     1]              SQR x\n",
        " -   1: [     5,     6,     1]             SQRT g\n",
        " -   2: [     5,     6,     1]              LOG  \n",
        "n_leafs = 1\n",
        " -   0: [     5,     6]     NONE           leaf_0\n",
        "========================================\n",
    };
    EXPECT_EQ(lines, expected);
}

// ---------------------------------------------------------------- fusion check

namespace {

// A chain of three nodes at indices 0, 1 and 2: n, m and k. Each reads the one before it, and x is
// the only leaf. The tensors and the graph live in ctx's pool, so they are valid only as long as
// the fixture.
struct fuse_fixture {
    context_ptr ctx = make_context();
    vorn_tensor * x;
    vorn_tensor * n;    // RMS_NORM(x)
    vorn_tensor * m;    // MUL(n, x)
    vorn_tensor * k;    // ADD(m, x)
    vorn_cgraph * g;

    explicit fuse_fixture(bool extra_user = false) {
        x = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
        n = hand_unary(ctx.get(), VORN_OP_RMS_NORM, x);
        m = hand_binary(ctx.get(), VORN_OP_MUL, n, x);
        k = hand_binary(ctx.get(), VORN_OP_ADD, m, x);
        g = vorn_new_graph(ctx.get());
        vorn_build_forward_expand(g, k);
        if (extra_user) {
            // The extra reader becomes node 3. It lies outside the run {0, 1} and raises n's use
            // count from 1 to 2.
            vorn_build_forward_expand(g, hand_binary(ctx.get(), VORN_OP_SUB, n, x));
        }
    }
};

} // namespace

TEST(GraphFuse, IntermediateUsesMustStayInsideTheRun) {
    const vorn_op ops[] = {VORN_OP_RMS_NORM, VORN_OP_MUL};
    const int idxs[] = {0, 1};
    // Output lists hold graph node indices, not positions in the run. A node listed here may be
    // read outside the run, as m is by k.
    const int out_m[] = {1};
    const int out_nm[] = {0, 1};
    {
        fuse_fixture f;
        // n has one reader, m, which is in the run, so its value can disappear into the fused
        // operation.
        EXPECT_TRUE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, out_m, 1));
        const vorn_op wrong[] = {VORN_OP_RMS_NORM, VORN_OP_ADD};
        EXPECT_FALSE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, wrong, out_m, 1));
        // A graph output must keep its value, so n can no longer be swallowed. Listing it among
        // the run's outputs makes the same run acceptable again.
        f.n->flags |= VORN_TENSOR_FLAG_OUTPUT;
        EXPECT_FALSE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, out_m, 1));
        EXPECT_TRUE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, out_nm, 2));
        f.n->flags &= ~VORN_TENSOR_FLAG_OUTPUT;
        // With the output flag gone, the missing compute flag is the only thing left that can
        // cause the refusal.
        f.n->flags &= ~VORN_TENSOR_FLAG_COMPUTE;
        EXPECT_FALSE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, out_m, 1));
    }
    {
        fuse_fixture f(true);  // SUB after the run also reads n
        EXPECT_EQ(use_count_of(f.g, f.n), 2);
        // The run holds one of n's two readers, so fusing would take away the value SUB needs.
        // Declaring n an output lifts the objection.
        EXPECT_FALSE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, out_m, 1));
        EXPECT_TRUE(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, out_nm, 2));
    }
    fuse_fixture f;
    // An empty run is accepted, but an empty output list is a caller error and fatal.
    EXPECT_TRUE(vorn_can_fuse_subgraph_ext(f.g, idxs, 0, ops, out_m, 1));
    EXPECT_DEATH(vorn_can_fuse_subgraph_ext(f.g, idxs, 2, ops, nullptr, 0), "outputs && num_outputs > 0");
}

TEST(GraphFuse, IndicesOutsideTheGraphAreRefusedBeforeAnyRead) {
    fuse_fixture f;
    const vorn_op ops[] = {VORN_OP_RMS_NORM, VORN_OP_MUL, VORN_OP_ADD};
    const int out[] = {2};
    // The graph has three nodes, so 0 to 2 are valid. Later positions matter because the whole
    // list has to be checked before node pointers are read through it.
    const int cases[][3] = {
        {0, 1, 3},         // past the node count, in a later position
        {0, 1, -1},        // negative, in a later position
        {-7, 1, 2},        // negative first
        {0, 1000000, 2},   // far past the array
    };
    for (const auto & idxs : cases) {
        EXPECT_FALSE(vorn_can_fuse_subgraph_ext(f.g, idxs, 3, ops, out, 1)) << idxs[0] << " " << idxs[1] << " " << idxs[2];
    }
    // a negative entry in the output list ends that scan as not found
    f.k->flags |= VORN_TENSOR_FLAG_OUTPUT;
    const int idxs[] = {0, 1, 2};
    // k is flagged as an output, so it must be found in this list. The scan stops at -5 and does
    // not reach the 2 behind it, which gives a refusal. The list {2} alone passes.
    const int bad_out[] = {-5, 2};
    EXPECT_FALSE(vorn_can_fuse_subgraph_ext(f.g, idxs, 3, ops, bad_out, 2));
    EXPECT_TRUE(vorn_can_fuse_subgraph_ext(f.g, idxs, 3, ops, out, 1));
}

TEST(GraphFuse, ViewsMayLookIntoTheRunOrIntoWeights) {
    // A no-alloc context leaves data null, so that the tensors can be placed in a backend buffer,
    // whose usage the check looks at.
    auto ctx = make_context(1024 * 1024, true);
    vorn_tensor * w = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
    vorn_tensor * c = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_F32, 16);
    vorn_backend_buffer_t buf = vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 256);
    ASSERT_NE(buf, nullptr);
    char * base = (char *) vorn_backend_buffer_get_base(buf);
    ASSERT_EQ(vorn_backend_tensor_alloc(buf, w, base), VORN_STATUS_SUCCESS);
    // 16 floats take 64 bytes, so c starts right behind w and both fit in the 256-byte buffer.
    ASSERT_EQ(vorn_backend_tensor_alloc(buf, c, base + 64), VORN_STATUS_SUCCESS);

    vorn_tensor * vw = hand_view(ctx.get(), w);
    vorn_tensor * s1 = hand_unary(ctx.get(), VORN_OP_SQR, vw);
    vorn_tensor * vc = hand_view(ctx.get(), c);
    vorn_tensor * s2 = hand_unary(ctx.get(), VORN_OP_SQR, vc);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, s1);
    vorn_build_forward_expand(g, s2);
    ASSERT_EQ(g->n_nodes, 4);  // vw, s1, vc, s2

    const vorn_op ops[] = {VORN_OP_VIEW, VORN_OP_SQR};
    const int run_w[] = {0, 1}, out_w[] = {1};
    const int run_c[] = {2, 3}, out_c[] = {3};

    EXPECT_FALSE(vorn_can_fuse_subgraph_ext(g, run_w, 2, ops, out_w, 1));  // plain buffer: no
    vorn_backend_buffer_set_usage(buf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The view's source w is outside the run. That is accepted only while its buffer holds weights
    // and w is not a parameter. The steps below break one condition at a time.
    EXPECT_TRUE(vorn_can_fuse_subgraph_ext(g, run_w, 2, ops, out_w, 1));
    w->flags |= VORN_TENSOR_FLAG_PARAM;
    EXPECT_FALSE(vorn_can_fuse_subgraph_ext(g, run_w, 2, ops, out_w, 1));
    w->flags &= ~VORN_TENSOR_FLAG_PARAM;
    vorn_backend_buffer_set_usage(buf, VORN_BACKEND_BUFFER_USAGE_COMPUTE);
    // c never had the parameter flag, so here the buffer's usage alone decides.
    EXPECT_FALSE(vorn_can_fuse_subgraph_ext(g, run_c, 2, ops, out_c, 1));

    // the view source listed in the run passes without any buffer
    auto ctx2 = make_context();
    vorn_tensor * x = vorn_new_tensor_1d(ctx2.get(), VORN_TYPE_F32, 8);
    vorn_tensor * y = hand_unary(ctx2.get(), VORN_OP_SQR, x);
    vorn_tensor * vy = hand_view(ctx2.get(), y);
    vorn_tensor * z = hand_unary(ctx2.get(), VORN_OP_SQRT, vy);
    vorn_cgraph * g2 = vorn_new_graph(ctx2.get());
    vorn_build_forward_expand(g2, z);
    const vorn_op ops2[] = {VORN_OP_SQR, VORN_OP_VIEW, VORN_OP_SQRT};
    const int run2[] = {0, 1, 2}, out2[] = {2};
    EXPECT_TRUE(vorn_can_fuse_subgraph_ext(g2, run2, 3, ops2, out2, 1));
    // Leaving out node 0 puts the view's source y outside the run. It has no weights buffer to
    // excuse it, so the shorter run fails.
    const int run3[] = {1, 2};
    const vorn_op ops3[] = {VORN_OP_VIEW, VORN_OP_SQRT};
    EXPECT_FALSE(vorn_can_fuse_subgraph_ext(g2, run3, 2, ops3, out2, 1));

    // Neither context owns this buffer, so it is released by hand, after the last check that looks
    // at w or c.
    vorn_backend_buffer_free(buf);
}
