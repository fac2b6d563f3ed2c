#include "alloc-checker.h"
#include "alloc-impl.h"
#include "backend-impl.h"
#include "fake-backend.h"
#include "test-context.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

struct gallocr_deleter {
    void operator()(vorn_gallocr_t g) const { vorn_gallocr_free(g); }
};
using gallocr_ptr = std::unique_ptr<vorn_gallocr, gallocr_deleter>;

struct buffer_deleter {
    void operator()(vorn_backend_buffer_t b) const { vorn_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<vorn_backend_buffer, buffer_deleter>;

// Graphs built by hand: only the operator, sources, flags, views and shapes
// matter to the graph allocator. Weights get memory of their own up front.
struct builder {
    context_ptr ctx = make_context(64 << 20, true);
    vorn_cgraph * graph = vorn_new_graph_custom(ctx.get(), 8192, false);
    buffer_ptr weights{vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), 64 << 20)};
    vorn_tallocr weight_alloc = vorn_tallocr_new(weights.get());
    int counter = 0;

    vorn_tensor * named(vorn_tensor * t, const char * prefix) {
        vorn_format_name(t, "%s%d", prefix, counter++);
        return t;
    }
    vorn_tensor * input(int64_t ne0, int64_t ne1 = 1) {
        vorn_tensor * t = named(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, ne0, ne1), "in");
        vorn_set_input(t);
        return t;
    }
    vorn_tensor * leaf(int64_t ne0, int64_t ne1 = 1) {
        return named(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, ne0, ne1), "leaf");
    }
    vorn_tensor * weight(int64_t ne0, int64_t ne1 = 1) {
        vorn_tensor * t = named(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, ne0, ne1), "w");
        EXPECT_EQ(vorn_tallocr_alloc(&weight_alloc, t), VORN_STATUS_SUCCESS);
        return t;
    }
    vorn_tensor * node(vorn_op op, std::initializer_list<vorn_tensor *> srcs, int64_t ne0, int64_t ne1 = 1) {
        vorn_tensor * t = named(vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, ne0, ne1), vorn_op_name(op));
        t->op = op;
        int i = 0;
        for (vorn_tensor * s : srcs) {
            t->src[i++] = s;
        }
        return t;
    }
    // An element-wise node shaped like its first source.
    vorn_tensor * like(vorn_op op, vorn_tensor * a, vorn_tensor * b = nullptr) {
        return b ? node(op, {a, b}, a->ne[0], a->ne[1]) : node(op, {a}, a->ne[0], a->ne[1]);
    }
    vorn_tensor * matmul(vorn_tensor * w, vorn_tensor * x) {
        return node(VORN_OP_MUL_MAT, {w, x}, w->ne[1], x->ne[1]);
    }
    vorn_tensor * view(vorn_tensor * a, int64_t ne0, int64_t ne1, size_t offs) {
        const int64_t ne[2] = {ne0, ne1};
        vorn_tensor * t = named(vorn_new_tensor_impl(ctx.get(), VORN_TYPE_F32, 2, ne, a, offs), "view");
        t->op = VORN_OP_VIEW;
        t->src[0] = a;
        return t;
    }
    void expand(vorn_tensor * t) { vorn_build_forward_expand(graph, t); }
};

// Places the graph and proves the placement sound; returns the live-set bound.
size_t place_and_check(vorn_gallocr_t galloc, vorn_cgraph * graph, bool expect_ok = true) {
    const auto unplaced = placement_check::unplaced(graph);
    EXPECT_EQ(vorn_gallocr_alloc_graph(galloc, graph), expect_ok);
    if (!expect_ok) {
        return 0;
    }
    placement_check check(graph, unplaced, 32);
    EXPECT_TRUE(check.errors.empty()) << check.report();
    return check.peak_live_bytes;
}

// A transformer-like stack: norms, products against weights, element-wise
// activations, residual sums, attention scores over a memory that every layer
// reads, and views that split products into heads.
void build_stack(builder & b, int layers, int64_t d, int64_t t, int64_t n_mem, int64_t ffn = 4) {
    vorn_tensor * x = b.input(d, t);
    vorn_tensor * mem = b.input(d, n_mem);
    vorn_tensor * mem_k = b.matmul(b.weight(d, d), mem);  // read by every layer
    for (int l = 0; l < layers; l++) {
        vorn_tensor * n = b.like(VORN_OP_RMS_NORM, x);
        n = b.like(VORN_OP_MUL, n, b.weight(d, 1));
        vorn_tensor * q = b.matmul(b.weight(d, d), n);
        vorn_tensor * q0 = b.view(q, d / 2, t, 0);
        vorn_tensor * q1 = b.view(q, d / 2, t, (size_t) (d / 2) * 4);
        vorn_tensor * s0 = b.node(VORN_OP_MUL_MAT, {mem_k, q0}, n_mem, t);
        vorn_tensor * s1 = b.node(VORN_OP_MUL_MAT, {mem_k, q1}, n_mem, t);
        s0 = b.like(VORN_OP_SOFT_MAX, b.like(VORN_OP_SCALE, s0));
        s1 = b.like(VORN_OP_SOFT_MAX, s1);
        vorn_tensor * a = b.node(VORN_OP_CONCAT, {s0, s1}, d, t);
        x = b.like(VORN_OP_ADD, x, b.matmul(b.weight(d, d), a));
        vorn_tensor * h = b.matmul(b.weight(d, ffn * d), b.like(VORN_OP_RMS_NORM, x));
        h = b.like(VORN_OP_UNARY, h);
        x = b.like(VORN_OP_ADD, x, b.matmul(b.weight(ffn * d, d), h));
    }
    vorn_set_output(x);
    b.expand(x);
}

} // namespace

TEST(GraphAlloc, ThousandNodeGraphStaysWithinTheLiveSetBoundAndNeverSharesLiveBytes) {
    // Every intermediate has one size (as many positions and memory entries as
    // the model is wide, no feed-forward widening), so that no hole left by a
    // released tensor is too small for a later one.
    builder b;
    build_stack(b, 60, 32, 32, 32, 1);
    ASSERT_GE(vorn_graph_n_nodes(b.graph), 1000);

    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
    const size_t bound = place_and_check(galloc.get(), b.graph);
    const size_t peak = vorn_gallocr_get_buffer_size(galloc.get(), 0);
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, bound + 32) << "peak " << peak << ", live-set bound " << bound;
}

// Every shape mix of the stack, including the fourfold feed-forward width and
// score matrices of other sizes, is placed without sharing live bytes. Best fit
// may leave holes too small for later requests here, so the peak can exceed the
// live-set bound; only the soundness is a property of every graph.
TEST(GraphAlloc, MixedSizesAreNeverGivenSharedLiveBytes) {
    struct { int64_t ffn, n_mem, t; } cases[] = {{4, 40, 24}, {4, 64, 24}, {2, 64, 24}, {1, 40, 64}, {4, 24, 8}};
    for (const auto & c : cases) {
        builder b;
        build_stack(b, 20, 64, c.t, c.n_mem, c.ffn);
        gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
        ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
        const size_t bound = place_and_check(galloc.get(), b.graph);
        EXPECT_GE(vorn_gallocr_get_buffer_size(galloc.get(), 0), bound);
    }
}

TEST(GraphAlloc, ChangedGraphIsReplannedAndStillSound) {
    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    builder small;
    build_stack(small, 4, 32, 8, 16);
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), small.graph));
    place_and_check(galloc.get(), small.graph);
    const size_t small_size = vorn_gallocr_get_buffer_size(galloc.get(), 0);

    // A different graph without a new reserve: re-planned on the spot.
    builder large;
    build_stack(large, 8, 64, 16, 16);
    place_and_check(galloc.get(), large.graph);
    const size_t large_size = vorn_gallocr_get_buffer_size(galloc.get(), 0);
    EXPECT_GT(large_size, small_size);

    // The smaller graph again keeps the larger buffers.
    builder small_again;
    build_stack(small_again, 4, 32, 8, 16);
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), small_again.graph));
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 0), large_size);
    place_and_check(galloc.get(), small_again.graph);
}

TEST(GraphAlloc, InPlaceChainSharesOneAddress) {
    for (bool add_is_output : {false, true}) {
        builder b;
        vorn_tensor * x = b.input(256);
        vorn_tensor * add = b.like(VORN_OP_ADD, x, b.weight(256));
        vorn_tensor * scale = b.like(VORN_OP_SCALE, add);
        vorn_tensor * unary = b.like(VORN_OP_UNARY, scale);
        if (add_is_output) {
            vorn_set_output(add);
        }
        b.expand(unary);

        gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
        ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
        place_and_check(galloc.get(), b.graph);
        EXPECT_EQ(add->data, x->data);
        EXPECT_EQ(unary->data, scale->data);
        if (add_is_output) {
            EXPECT_NE(scale->data, add->data);
            EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 0), 2048u);
        } else {
            EXPECT_EQ(scale->data, x->data);
            EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 0), 1024u);
        }
    }
}

TEST(GraphAlloc, NoInPlaceForDoubleReadsOrMatrixProducts) {
    builder b;
    vorn_tensor * x = b.input(64, 64);
    vorn_tensor * a = b.like(VORN_OP_SCALE, x);
    vorn_tensor * sq = b.like(VORN_OP_MUL, a, a);          // reads a twice
    vorn_tensor * p = b.node(VORN_OP_MUL_MAT, {sq, sq}, 64, 64);  // same shape, never in place
    vorn_tensor * w = b.weight(64, 64);
    vorn_tensor * out = b.like(VORN_OP_ADD, p, w);
    b.expand(out);

    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
    void * weight_data = w->data;
    place_and_check(galloc.get(), b.graph);
    EXPECT_NE(sq->data, a->data);
    EXPECT_NE(p->data, sq->data);
    EXPECT_EQ(out->data, p->data);
    EXPECT_EQ(w->data, weight_data);  // a tensor with data is left alone
    EXPECT_EQ(w->buffer, b.weights.get());
}

TEST(GraphAlloc, ViewsTakeTheirSourcesMemoryAndKeepItAlive) {
    builder b;
    vorn_tensor * x = b.input(128);
    vorn_tensor * base = b.like(VORN_OP_SCALE, x);
    vorn_tensor * early = b.view(base, 32, 1, 0);
    vorn_tensor * late = b.view(base, 32, 1, 256);
    b.expand(late);  // the view node comes early; its reader comes last
    vorn_tensor * use_early = b.like(VORN_OP_SCALE, early);
    // A view without an operator, read once early, must not release the base.
    const int64_t ne[1] = {16};
    vorn_tensor * plain_view = vorn_new_tensor_impl(b.ctx.get(), VORN_TYPE_F32, 1, ne, base, 64);
    vorn_tensor * chain = b.node(VORN_OP_ADD, {use_early, plain_view}, 32, 1);
    chain = b.like(VORN_OP_ADD, chain, use_early);  // forces fresh memory while late is pending
    for (int i = 0; i < 4; i++) {
        chain = b.node(VORN_OP_MUL_MAT, {chain, chain}, 32, 1);
    }
    vorn_tensor * out = b.like(VORN_OP_ADD, chain, late);
    b.expand(out);

    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
    place_and_check(galloc.get(), b.graph);
    EXPECT_EQ(late->data, (char *) base->data + 256);
    EXPECT_EQ(late->buffer, base->buffer);
    EXPECT_EQ(plain_view->data, (char *) base->data + 64);
}

// A source's memory is taken over or given back only once nothing reads it
// any more: not while a view of it still has a reader to come, not while it
// has readers of its own after a view's last reader, never when it is an
// output, and never by a node of another layout (a larger one would run
// past it). Each graph ends in fresh allocations that would land on the
// bytes given back too early; the placement must stay sound.
TEST(GraphAlloc, MemoryIsReusedOnlyAfterItsLastReader) {
    struct outcome {
        vorn_tensor * kept;   // a tensor whose bytes must stay its own
        vorn_tensor * other;  // the node that must not take them over
    };
    const struct {
        const char * what;
        outcome (*build)(builder &);
    } cases[] = {
        {"a view's reader still to come",
         [](builder & b) {
             vorn_tensor * base = b.like(VORN_OP_SCALE, b.input(256));
             vorn_tensor * v = b.view(base, 64, 1, 0);
             b.expand(v);  // the view node comes before base's own reader
             vorn_tensor * s = b.like(VORN_OP_SCALE, base);
             vorn_tensor * late = b.like(VORN_OP_UNARY, v);
             b.expand(b.node(VORN_OP_CONCAT, {s, late}, 320));
             return outcome{base, s};
         }},
        {"a reader of its own after a view's last reader",
         [](builder & b) {
             vorn_tensor * base = b.like(VORN_OP_SCALE, b.input(256));
             vorn_tensor * v = b.view(base, 256, 1, 0);
             vorn_tensor * r = b.like(VORN_OP_UNARY, v);
             vorn_tensor * q = b.node(VORN_OP_MUL_MAT, {r, r}, 256);
             vorn_tensor * q2 = b.node(VORN_OP_MUL_MAT, {q, q}, 256);
             b.expand(b.node(VORN_OP_CONCAT, {q2, base}, 512));
             return outcome{base, q};
         }},
        {"an output",
         [](builder & b) {
             vorn_tensor * out = b.like(VORN_OP_SCALE, b.input(256));
             vorn_set_output(out);
             vorn_tensor * p = b.node(VORN_OP_MUL_MAT, {out, out}, 256);
             vorn_tensor * q = b.node(VORN_OP_MUL_MAT, {p, p}, 256);
             b.expand(b.node(VORN_OP_MUL_MAT, {q, q}, 256));
             return outcome{out, q};
         }},
        {"a node of another layout",
         [](builder & b) {
             vorn_tensor * base = b.like(VORN_OP_SCALE, b.input(64));
             vorn_tensor * wide = b.node(VORN_OP_SCALE, {base}, 128);
             b.expand(wide);
             return outcome{base, wide};
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        builder b;
        const outcome o = c.build(b);
        gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
        ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
        place_and_check(galloc.get(), b.graph);
        EXPECT_NE(o.other->data, o.kept->data);
    }
}

TEST(GraphAlloc, MissingBuffersMakeThePlanStale) {
    builder b;
    build_stack(b, 2, 32, 8, 8);

    // Sized without buffers: the single-type allocator re-plans on placement.
    gallocr_ptr one(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));
    size_t size = 0;
    vorn_gallocr_reserve_n_size(one.get(), b.graph, nullptr, nullptr, &size);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(vorn_gallocr_get_buffer_size(one.get(), 0), 0u);
    place_and_check(one.get(), b.graph);
    EXPECT_EQ(vorn_gallocr_get_buffer_size(one.get(), 0), size);

    // With two types it cannot choose buffer ids itself: false, no placement.
    builder b2;
    build_stack(b2, 2, 32, 8, 8);
    fake_buffer_type other("OTHER");
    vorn_backend_buffer_type_t types[2] = {vorn_backend_cpu_buffer_type(), other.get()};
    gallocr_ptr two(vorn_gallocr_new_n(types, 2));
    size_t sizes[2];
    vorn_gallocr_reserve_n_size(two.get(), b2.graph, nullptr, nullptr, sizes);
    place_and_check(two.get(), b2.graph, false);
    EXPECT_EQ(vorn_graph_node(b2.graph, -1)->data, nullptr);
}

TEST(GraphAlloc, LeafRecordsAreComparedToo) {
    gallocr_ptr galloc(vorn_gallocr_new(vorn_backend_cpu_buffer_type()));

    // The plan is made while the leaf has data of its own...
    builder b1;
    vorn_tensor * l1 = b1.weight(64);
    b1.expand(b1.like(VORN_OP_ADD, b1.like(VORN_OP_SCALE, b1.input(64)), l1));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b1.graph));

    // ...and used for a graph of the same counts whose leaf needs memory.
    builder b2;
    vorn_tensor * l2 = b2.leaf(64);
    b2.expand(b2.like(VORN_OP_ADD, b2.like(VORN_OP_SCALE, b2.input(64)), l2));
    place_and_check(galloc.get(), b2.graph);
    EXPECT_NE(l2->data, nullptr);

    // A leaf grown past its planned size is re-planned, not overlapped.
    builder b3;
    vorn_tensor * l3 = b3.leaf(64, 8);
    b3.expand(b3.like(VORN_OP_ADD, b3.like(VORN_OP_SCALE, b3.input(64)), b3.node(VORN_OP_SUM_ROWS, {l3}, 64)));
    builder b4;
    vorn_tensor * l4 = b4.leaf(64, 64);
    b4.expand(b4.like(VORN_OP_ADD, b4.like(VORN_OP_SCALE, b4.input(64)), b4.node(VORN_OP_SUM_ROWS, {l4}, 64)));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b3.graph));
    place_and_check(galloc.get(), b4.graph);
}

TEST(GraphAlloc, RepeatedBufferTypeSharesOneSetOfBuffers) {
    fake_buffer_type other("OTHER");
    vorn_backend_buffer_type_t cpu = vorn_backend_cpu_buffer_type();
    vorn_backend_buffer_type_t types[3] = {cpu, other.get(), cpu};
    gallocr_ptr galloc(vorn_gallocr_new_n(types, 3));
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 0), 0u);

    builder b;
    vorn_tensor * x = b.input(64);
    vorn_tensor * y = b.node(VORN_OP_MUL_MAT, {x, x}, 64);
    vorn_tensor * z = b.node(VORN_OP_MUL_MAT, {y, y}, 64);
    b.expand(z);
    const int node_ids[2] = {0, 2};
    const int leaf_ids[1] = {0};
    size_t sizes[3];
    vorn_gallocr_reserve_n_size(galloc.get(), b.graph, node_ids, leaf_ids, sizes);
    EXPECT_EQ(sizes[0], 512u);  // x is released once y is planned: z takes its range
    EXPECT_EQ(sizes[1], 0u);
    EXPECT_EQ(sizes[2], 512u);

    ASSERT_TRUE(vorn_gallocr_reserve_n(galloc.get(), b.graph, node_ids, leaf_ids));
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 0), 512u);
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 1), 0u);
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 2), 0u);
    EXPECT_EQ(other.counts.alloc, 0);  // an id without chunks gets an empty set
    place_and_check(galloc.get(), b.graph);
    EXPECT_EQ(z->buffer, y->buffer);

    EXPECT_DEATH(vorn_gallocr_get_buffer_size(galloc.get(), 3), "buffer_id >= 0 && buffer_id < galloc->n_buffers");
    const int bad_ids[2] = {0, 3};
    EXPECT_DEATH(vorn_gallocr_reserve_n(galloc.get(), b.graph, bad_ids, leaf_ids), "buffer_id < galloc->n_buffers");
}

TEST(GraphAlloc, FailedBufferLeavesNoDanglingSharedBuffers) {
    fake_options opts;
    opts.fail_alloc_at = 1;  // the second buffer asked of this type
    fake_buffer_type flaky("FLAKY", opts);
    fake_buffer_type other("OTHER");
    vorn_backend_buffer_type_t types[3] = {flaky.get(), other.get(), flaky.get()};
    gallocr_ptr galloc(vorn_gallocr_new_n(types, 3));

    builder small;
    vorn_tensor * x = small.input(64);
    small.expand(small.node(VORN_OP_MUL_MAT, {x, x}, 64));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), small.graph));

    builder large;
    vorn_tensor * y = large.input(4096);
    large.expand(large.node(VORN_OP_MUL_MAT, {y, y}, 4096));
    {
        log_capture capture;
        EXPECT_FALSE(vorn_gallocr_reserve(galloc.get(), large.graph));
        EXPECT_TRUE(capture.contains("vorn_gallocr_reserve_n_impl: failed to allocate FLAKY buffer of size 32768"));
    }
    // Id 2 shared the buffers that were released; it must not hold them now.
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 0), 0u);
    EXPECT_EQ(vorn_gallocr_get_buffer_size(galloc.get(), 2), 0u);
    EXPECT_FALSE(vorn_gallocr_alloc_graph(galloc.get(), large.graph));
    // A later reserve recovers.
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), large.graph));
    place_and_check(galloc.get(), large.graph);
    EXPECT_EQ(flaky.counts.free, 1);
}

TEST(GraphAlloc, FailedTensorInitialisationIsReported) {
    fake_options opts;
    opts.fail_init_at = 1;
    fake_buffer_type flaky("FLAKY", opts);
    gallocr_ptr galloc(vorn_gallocr_new(flaky.get()));
    builder b;
    vorn_tensor * x = b.input(64);
    b.expand(b.node(VORN_OP_MUL_MAT, {x, x}, 64));
    ASSERT_TRUE(vorn_gallocr_reserve(galloc.get(), b.graph));
    EXPECT_FALSE(vorn_gallocr_alloc_graph(galloc.get(), b.graph));
}
