// Graphs computed by the GPU backend on the stand-in: element-wise and RMS
// norm graphs against the CPU backend node by node and as whole graphs with
// 1, 2 and 4 command buffers; the same bytes in every dispatch order, with
// concurrency on and off and with the graph optimiser; a barrier left out
// breaks the result; the lasting error state of a failed command buffer; a
// node without a kernel fails the computation; the scheduler's split.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_compute_tests {

namespace {

// A graph in a context whose tensors live in a CPU buffer, inputs filled.
struct graph_case {
    // Holds the tensor and graph descriptions; the tensor data lives in buf, so these two must be
    // kept and released together.
    vorn_context * ctx = nullptr;
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    // Kept in the order the builder gave them. run_gpu and run_cpu return their results in this
    // order, which is what lets expect_close and same_bytes pair them by index.
    std::vector<vorn_tensor *> outputs;
    ~graph_case() {
        // The buffer goes before the context, because the tensors whose data it holds are
        // described in the context's memory.
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
};

using builder = std::function<void(vorn_context *, std::vector<vorn_tensor *> & inputs, std::vector<vorn_tensor *> & outputs)>;

// Turns a builder into a case that can run: describe the tensors, record the graph, then allocate
// and fill. The allocation has to come after build, since it covers the tensors that exist in the
// context at that moment. The same builder and seed give the same case each time.
std::unique_ptr<graph_case> make_case(vorn_backend_t cpu, const builder & build, uint64_t seed) {
    auto c = std::make_unique<graph_case>();
    // No tensor data is reserved here (last field true); the context needs room just for
    // descriptions, and the data comes from the allocation further down.
    c->ctx = vorn_init({64 << 20, nullptr, true});
    std::vector<vorn_tensor *> inputs;
    build(c->ctx, inputs, c->outputs);
    c->graph = vorn_new_graph_custom(c->ctx, 4096, false);
    for (vorn_tensor * o : c->outputs) {
        // Marks the result as one that must stay readable. The snake test leans on this: an
        // intermediate that is also an output keeps its chain from being fused.
        vorn_set_output(o);
        vorn_build_forward_expand(c->graph, o);
    }
    c->buf = vorn_backend_alloc_ctx_tensors(c->ctx, cpu);
    // One generator runs through the inputs in order, so adding an input or moving one in a
    // builder changes the values of those after it.
    cpu_test::lcg g(seed);
    for (vorn_tensor * t : inputs) {
        std::vector<float> v(vorn_nelements(t));
        // positive, away from 0: divisions and square roots stay finite
        for (float & x : v) x = 1.0f + 0.5f * g.next();
        if (t->type == VORN_TYPE_F32) {
            vorn_backend_tensor_set(t, v.data(), 0, vorn_nbytes(t));
        } else {
            // Anything that is not F32 is treated as half precision. Tensors of other types, such
            // as the row ids of the indexed addition test, must stay out of inputs and be written
            // by the test itself.
            std::vector<vorn_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = vorn_fp32_to_fp16(v[i]);
            vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
        }
    }
    return c;
}

// Settings of one GPU run.
struct run_opts {
    // Tests fill this struct by position, so the order of the fields matters: {1, true, false,
    // false} means one command buffer, concurrency on, fusion off, optimiser off.
    int n_cb = 1;
    bool concurrency = true;
    bool fusion = true;
    bool optimize = false;
};

// Copies the graph to the GPU, computes it whole and returns the outputs.
std::vector<std::vector<float>> run_gpu(backends & b, const graph_case & c, const run_opts & o, vorn_status * status = nullptr) {
    // The copy takes over the data the case holds at this moment. A test that wants other input
    // values has to write them before this call, and a CPU run made earlier leaves its results in
    // what is copied.
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, c.graph);
    // EXPECT instead of ASSERT, because a fatal GoogleTest assertion can stand only in a function
    // that returns void.
    EXPECT_NE(copy.buffer, nullptr);
    std::vector<vorn_tensor *> outs;
    for (vorn_tensor * t : c.outputs) {
        // Finds each output's copy by position, as node i of the copied graph stands for node i of
        // the original. An output that is no node of the graph, such as a bare input, finds no
        // match and would be missing from the results.
        for (int i = 0; i < c.graph->n_nodes; ++i) {
            if (c.graph->nodes[i] == t) outs.push_back(copy.graph->nodes[i]);
        }
    }
    // A graph over the copies as the scheduler would build it: use counts
    // and the visited set are what fusion looks at.
    vorn_context * gctx = vorn_init({16 << 20, nullptr, true});
    vorn_cgraph * graph = vorn_new_graph_custom(gctx, 4096, false);
    // Expanding from the outputs in their original order walks the sources in the same order as
    // make_case did; the node count below confirms that nothing was lost or added.
    for (vorn_tensor * t : outs) vorn_build_forward_expand(graph, t);
    EXPECT_EQ(graph->n_nodes, c.graph->n_nodes);
    vorn_metal_context_t ctx = b.ctx();
    // The settings are written into the backend's shared context. Only the command buffer count is
    // put back at the end; concurrency, fusion and the optimiser keep this run's values until the
    // next run_gpu sets them again.
    vorn_metal_set_n_cb(ctx, o.n_cb);
    ctx->use_concurrency = o.concurrency;
    ctx->use_fusion = o.fusion;
    ctx->use_graph_optimize = o.optimize;
    // Called for each run, with the flag above deciding about the optimiser. It comes before the
    // computation and after outs was collected; outs holds tensor pointers, so a new node order
    // cannot mix up the results.
    vorn_metal_graph_optimize(ctx, graph);
    const vorn_status s = vorn_backend_graph_compute(b.gpu, graph);
    if (status) *status = s;
    std::vector<std::vector<float>> res;
    // The results must be read before the copy is freed, since they live in the copy's buffer.
    // They are read even after a failed run, whose values a caller should ignore.
    for (vorn_tensor * t : outs) res.push_back(read_floats(t));
    vorn_backend_graph_copy_free(copy);
    vorn_free(gctx);
    // Tests that go on to use the backend directly find one command buffer again.
    vorn_metal_set_n_cb(ctx, 1);
    return res;
}

// The CPU backend's outputs for the whole graph.
std::vector<std::vector<float>> run_cpu(backends & b, const graph_case & c) {
    // Computes in place, in the case's own buffer. Intermediate results stay there, and an
    // in-place node changes its input for good, so the order of run_cpu and run_gpu on one case
    // can matter.
    EXPECT_EQ(vorn_backend_graph_compute(b.cpu, c.graph), VORN_STATUS_SUCCESS);
    std::vector<std::vector<float>> res;
    for (vorn_tensor * t : c.outputs) res.push_back(read_floats(t));
    return res;
}

bool close(float a, float b, float tol) {
    // NaN matches NaN alone, and an infinity matches just the infinity of the same sign; the
    // subtraction below would give NaN for two equal infinities and reject them.
    if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
    if (isinf(a) || isinf(b)) return a == b;
    return fabsf(a - b) <= tol * fmaxf(1.0f, fmaxf(fabsf(a), fabsf(b)));
}

void expect_close(const std::vector<std::vector<float>> & got, const std::vector<std::vector<float>> & want, float tol,
                  const std::string & what) {
    // The sizes are checked before anything is indexed. A failed ASSERT leaves this helper but not
    // the calling test, which goes on with its next statement.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(got[k].size(), want[k].size()) << what;
        for (size_t i = 0; i < want[k].size(); ++i) {
            ASSERT_TRUE(close(got[k][i], want[k][i], tol)) << what << ": output " << k << ", element " << i << ": "
                                                          << got[k][i] << " vs " << want[k][i];
        }
    }
}

// Stricter than close with a zero tolerance: memcmp tells 0.0 from -0.0, and it accepts NaNs when
// their bits agree. It works on the float vectors from read_floats, so F16 outputs are compared in
// that form.
bool same_bytes(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].size() != b[k].size() || memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(float)) != 0) return false;
    }
    return true;
}

// A random graph of the element-wise family and RMS norm over a few inputs
// of one shape, a row of gains and a bias row: additions chains, norms with
// gain and bias, activations, scales. Divisions divide by inputs only.
builder random_graph(uint64_t seed, int n_ops, int64_t ne0, int64_t ne1, vorn_type type = VORN_TYPE_F32) {
    // Everything is captured by value, because the builder is called after random_graph has
    // returned. The generator is created inside, so each call of one builder describes the same
    // graph.
    return [=](vorn_context * ctx, std::vector<vorn_tensor *> & inputs, std::vector<vorn_tensor *> & outputs) {
        cpu_test::lcg g(seed);
        // The remainder brings an index that float rounding lifts to n back to 0, so pool and in
        // are not read past their end.
        auto pick = [&](size_t n) { return static_cast<size_t>((g.next() * 0.5f + 0.5f) * n) % n; };
        std::vector<vorn_tensor *> in;
        for (int i = 0; i < 4; ++i) in.push_back(vorn_new_tensor_2d(ctx, type, ne0, ne1));
        // The row follows the graph's type, while gain and bias are F32 whatever the type is. They
        // serve the norm branch alone, which F16 graphs do not reach; there they are allocated and
        // filled but no node reads them.
        vorn_tensor * row = vorn_new_tensor_1d(ctx, type, ne0);
        vorn_tensor * gain = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, ne0);
        vorn_tensor * bias = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, ne0);
        inputs = in;
        inputs.push_back(row);
        inputs.push_back(gain);
        inputs.push_back(bias);
        std::vector<vorn_tensor *> pool = in;
        for (int k = 0; k < n_ops; ++k) {
            // The first operand comes from the six newest results, which makes long dependency
            // chains likely. With 10 entries in the pool, the index lies between 4 and 9. The
            // second operand may be any entry, so old results are read again much later.
            vorn_tensor * a = pool[pool.size() - 1 - pick(std::min<size_t>(pool.size(), 6))];
            vorn_tensor * other = pool[pick(pool.size())];
            vorn_tensor * r = nullptr;
            // F32 graphs draw from ten numbers, of which 7, 8 and 9 all land in the default branch
            // and make a norm. F16 graphs draw from seven and so stay out of it.
            switch (pick(type == VORN_TYPE_F32 ? 10 : 7)) {
                case 0: r = vorn_add(ctx, a, other); break;
                case 1: r = vorn_sub(ctx, a, row); break;
                case 2: r = vorn_mul(ctx, a, pick(2) ? row : other); break;
                case 3: r = vorn_div(ctx, a, in[pick(in.size())]); break;
                case 4: {
                    // an addition chain over inputs (one buffer, one layout): fused
                    r = a;
                    // Two to five additions, each one reading the result before it. The
                    // intermediate sums are not put in the pool, so no later node reads them and
                    // they may be fused away.
                    const size_t n = 2 + pick(4);
                    for (size_t j = 0; j < n; ++j) r = vorn_add(ctx, r, in[pick(in.size())]);
                    break;
                }
                case 5: r = type == VORN_TYPE_F32 ? vorn_scale(ctx, a, 0.5f) : vorn_sqr(ctx, a); break;
                case 6: {
                    switch (pick(5)) {
                        case 0: r = vorn_gelu(ctx, a); break;
                        case 1: r = vorn_silu(ctx, a); break;
                        case 2: r = vorn_tanh(ctx, a); break;
                        case 3: r = vorn_relu(ctx, a); break;
                        default: r = vorn_sqr(ctx, a); break;
                    }
                    break;
                }
                default: {
                    // F32 only: norm with gain and bias (fused into one pass)
                    r = vorn_rms_norm(ctx, a, 1e-5f);
                    // Gives three forms of the norm: bare, with gain, and with gain and bias. A
                    // bias without a gain does not occur.
                    if (pick(3) != 0) {
                        r = vorn_mul(ctx, r, gain);
                        if (pick(2)) r = vorn_add(ctx, r, bias);
                    }
                    break;
                }
            }
            pool.push_back(r);
        }
        // the last few results and one early one are read
        for (size_t i = pool.size() - 3; i < pool.size(); ++i) outputs.push_back(pool[i]);
        // Needs five operations or more. Index 5 is the second operation's result; as an output it
        // must survive to the end, whatever is fused or reordered around it.
        if (pool.size() > 8) outputs.push_back(pool[in.size() + 1]);
    };
}

TEST(MetalCompute, BackendComesThroughTheFramework) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // The check has to answer for a foreign backend and for null without failing, since other
    // entry points use it as their guard.
    EXPECT_TRUE(vorn_backend_is_metal(b.gpu));
    EXPECT_FALSE(vorn_backend_is_metal(b.cpu));
    EXPECT_FALSE(vorn_backend_is_metal(nullptr));
    EXPECT_STREQ(vorn_backend_name(b.gpu), "MTL0");
    vorn_backend_dev_t dev = vorn_backend_get_device(b.gpu);
    vorn_backend_dev_props props;
    vorn_backend_dev_get_props(dev, &props);
    EXPECT_TRUE(props.caps.async);
    EXPECT_TRUE(props.caps.events);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(vorn_backend_metal_supports_family(b.gpu, 7));
    EXPECT_FALSE(vorn_backend_metal_supports_family(b.gpu, 9));

    vorn_backend_reg_t reg = vorn_backend_dev_backend_reg(dev);
    // These two names are asked for and must come back as null, so that a caller probing the
    // registry can tell that this backend does not offer them.
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, "vorn_backend_set_n_threads"), nullptr);
    EXPECT_EQ(vorn_backend_reg_get_proc_address(reg, "vorn_backend_set_abort_callback"), nullptr);
    auto features = reinterpret_cast<vorn_backend_get_features_t>(vorn_backend_reg_get_proc_address(reg, "vorn_backend_get_features"));
    ASSERT_NE(features, nullptr);
    const vorn_backend_feature * f = features(reg);
    EXPECT_STREQ(f[0].name, "EMBED_LIBRARY");
    EXPECT_STREQ(f[0].value, "1");
    // The feature list has no count; an entry with a null name ends it, and here that follows the
    // single feature.
    EXPECT_EQ(f[1].name, nullptr);

    // offload: products with at least 32 result rows
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * w = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 64);
    // One row on either side of the limit. The row count is the second extent of x, which is also
    // that of the product.
    for (int rows : {31, 32}) {
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, rows);
        EXPECT_EQ(vorn_backend_dev_offload_op(dev, vorn_mul_mat(ctx, w, x)), rows >= 32) << rows;
    }
    // routed products: by their tokens (the third extent), whatever the experts per token
    vorn_tensor * experts = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 64, 16, 4);
    // The two rows are chosen so that the wrong extent would give the wrong answer: 40 experts for
    // each of 31 tokens exceed 32 in the second extent but must be refused, and 2 experts for each
    // of 32 tokens stay far below it but must be taken.
    const struct { int64_t per_token, tokens; bool want; } routed[] = {{40, 31, false}, {2, 32, true}};
    for (const auto & r : routed) {
        vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 64, r.per_token, r.tokens);
        vorn_tensor * ids = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, r.per_token, r.tokens);
        EXPECT_EQ(vorn_backend_dev_offload_op(dev, vorn_mul_mat_id(ctx, experts, x, ids)), r.want) << r.tokens << " tokens";
    }
    // The result has 64 rows, above the limit, so what refuses it is the operation and not its
    // size.
    EXPECT_FALSE(vorn_backend_dev_offload_op(dev, vorn_add(ctx, w, w)));
    vorn_free(ctx);

    // events order work between queues and the host
    vorn_backend_event_t ev = vorn_backend_event_new(dev);
    ASSERT_NE(ev, nullptr);
    // Recording queues the event behind the backend's work so far, and synchronize then blocks the
    // host until the queue has reached it. The event must be recorded first and freed last.
    vorn_backend_event_record(ev, b.gpu);
    vorn_backend_event_synchronize(ev);
    vorn_backend_event_free(ev);
}

TEST(MetalCompute, MetalOnlyEntryPointsRefuseOtherBackends) {
    metal_death_style();
    backends b;
    // The expected text is a regular expression, hence the escaped parentheses. The call runs in a
    // child process, so the abort does not end the suite.
    EXPECT_DEATH(vorn_backend_metal_capture_next_compute(b.cpu), "vorn_backend_is_metal\\(backend\\)");
    EXPECT_DEATH(vorn_backend_metal_supports_family(b.cpu, 7), "vorn_backend_is_metal\\(backend\\)");
    // The registry has a single device, so index 1 is the first one out of range.
    EXPECT_DEATH(vorn_backend_reg_dev_get(vorn_backend_metal_reg(), 1), "index < ctx->devices.size");
}

TEST(MetalCompute, NodeByNodeEqualsTheCpuBackend) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    for (uint64_t seed : {1u, 2u, 3u}) {
        // A row of 36 divides into groups of four and a row of 17 does not, so the results cover
        // kernels on both kinds of row.
        for (auto shape : {std::pair<int64_t, int64_t>{36, 3}, {17, 5}}) {
            auto c = make_case(b.cpu, random_graph(seed, 24, shape.first, shape.second), seed);
            // The callback is a plain function pointer and cannot capture, so its counters and
            // labels travel through the user pointer. The state is new for each graph.
            struct ctx_t { int compared = 0; bool approx = false; std::string where; } cb_ctx;
            cb_ctx.where = "seed " + std::to_string(seed) + " shape " + std::to_string(shape.first);
            auto cb = [](int i, vorn_tensor * t1, vorn_tensor * t2, void * ud) {
                auto * cc = static_cast<ctx_t *>(ud);
                const std::vector<float> a = read_floats(t1), g = read_floats(t2);
                // the CPU's activations go through half-precision tables,
                // and each backend goes on from its own results
                cc->approx = cc->approx || t1->op == VORN_OP_UNARY;
                const float tol = cc->approx ? 5e-3f : 2e-6f;
                for (size_t k = 0; k < a.size(); ++k) {
                    if (!close(g[k], a[k], tol)) {
                        ADD_FAILURE() << cc->where << ": node " << i << " (" << vorn_op_desc(t1) << ") element " << k << ": "
                                      << g[k] << " vs " << a[k];
                        // Stops at the first differing element. The node is then not counted, so
                        // the count check after the comparison fails as well.
                        return false;
                    }
                }
                cc->compared++;
                return true;
            };
            EXPECT_TRUE(vorn_backend_compare_graph_backend(b.cpu, b.gpu, c->graph, cb, &cb_ctx, nullptr, 0));
            // The comparison's return value alone would not show a node left out; the count proves
            // that the callback saw and accepted each one.
            EXPECT_EQ(cb_ctx.compared, c->graph->n_nodes);
        }
    }
}

// Whole graphs (fused chains, concurrent dispatches, several command
// buffers) against the CPU, then the same bytes in every order and setting.
TEST(MetalCompute, WholeGraphsGiveTheSameBytesInEveryOrderAndSetting) {
    // Two comparisons back each other up: the reference run is held against the CPU within a
    // tolerance, and each other setting is held against that reference byte for byte.
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    const struct { uint64_t seed; int n_ops; int64_t ne0, ne1; vorn_type type; } cases[] = {
        {11, 40, 36, 3, VORN_TYPE_F32},    // under 64 nodes: the main part only
        {13, 120, 17, 3, VORN_TYPE_F32},   // several parts; odd rows: no 4-vectors
        {14, 90, 40, 2, VORN_TYPE_F16},
    };
    const std::vector<vorn_gpu::exec_options> orders = {{1, false, false, false}, {1, true, true, false}};
    // A request above the maximum is cut down to it and not refused. The loop further down relies
    // on that when it asks for the same count.
    vorn_metal_set_n_cb(b.ctx(), VORN_METAL_MAX_COMMAND_BUFFERS + 3);
    EXPECT_EQ(b.ctx()->n_cb, VORN_METAL_MAX_COMMAND_BUFFERS);
    vorn_metal_set_n_cb(b.ctx(), 1);
    for (const auto & tc : cases) {
        auto c = make_case(b.cpu, random_graph(tc.seed, tc.n_ops, tc.ne0, tc.ne1, tc.type), tc.seed);
        const std::string what = "seed " + std::to_string(tc.seed);
        const auto want = run_cpu(b, *c);
        // The plainest run serves as the reference: one command buffer, with concurrency, fusion
        // and the optimiser off. As the later runs have fusion on, equal bytes also show that a
        // fused kernel rounds exactly as the separate nodes do.
        const auto ref = run_gpu(b, *c, {1, false, false, false});
        // activations differ within the CPU's table precision and carry on
        expect_close(ref, want, tc.type == VORN_TYPE_F16 ? 2e-2f : 5e-3f, what + " against the CPU");
        for (const auto & o : orders) {
            exec_mode m(o);
            // the settings one at a time: command buffers, concurrency, the optimiser
            // more command buffers than the context holds: as many as it holds
            for (int n_cb : {1, 2, 4, VORN_METAL_MAX_COMMAND_BUFFERS + 3}) {
                // Concurrency off and the optimiser on are tried with one command buffer only.
                // That makes three runs for n_cb 1 and one for each of the other three counts, so
                // six per order and twelve per graph.
                for (int variant = 0; variant < (n_cb == 1 ? 3 : 1); ++variant) {
                    run_opts ro;
                    ro.n_cb = n_cb;
                    ro.concurrency = variant != 1;
                    ro.optimize = variant == 2;
                    const auto got = run_gpu(b, *c, ro);
                    EXPECT_TRUE(same_bytes(got, ref)) << what << ", n_cb " << n_cb << ", variant " << variant
                                                      << (o.reverse_groups ? ", reversed" : "");
                }
            }
        }
    }
}

// y = x + a; z = y * b: the barrier between them is what orders them.
TEST(MetalCompute, LeavingOutANeededBarrierBreaksTheResult) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 4);
        vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 4);
        in = {x, a};
        // Three nodes in a row, each reading the one before: the sum, its square, the product.
        // That gives two dependencies, and so the two barriers expected below.
        out = {vorn_mul(ctx, vorn_sqr(ctx, vorn_add(ctx, x, a)), a)};
    }, 5);
    // The GPU runs first: the intermediate results start out unwritten.
    exec_mode m({1, true, true, false});
    const auto ok = run_gpu(b, *c, {});
    EXPECT_EQ(b.ctx()->n_barriers, 2);
    // Leaves out the first barrier, the one between the sum and its square. In the reversed order
    // the square then runs before the sum has been written.
    vorn_metal_test_drop_barrier(0);
    const auto broken = run_gpu(b, *c, {});
    // The setting outlasts the run it was made for, so it has to be switched off here or later
    // computations would lose a barrier too.
    vorn_metal_test_drop_barrier(-1);
    const auto want = run_cpu(b, *c);
    // A zero tolerance is fair here, as addition, squaring and multiplication are each a single
    // correctly rounded float operation on both sides.
    expect_close(ok, want, 0.0f, "with every barrier");
    EXPECT_FALSE(same_bytes(broken, want)) << "the reversed order must expose the missing barrier";
}

// A node that overwrites what an earlier node reads waits for it.
TEST(MetalCompute, WritesWaitForEarlierReads) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
        vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 4);
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 4);
        in = {a, x};
        vorn_tensor * sum = vorn_add(ctx, a, x);           // reads a
        // The order of the outputs fixes the order of the nodes: sum is expanded first and must
        // see the old a. Without the barrier the reversed order would double a first and give 2a +
        // x.
        out = {sum, vorn_scale_inplace(ctx, a, 2.0f)};     // then writes a
    }, 10);
    exec_mode m({1, true, true, false});
    const auto got = run_gpu(b, *c, {});
    // The two nodes share just one conflict, the write to a after its read; neither reads the
    // other's result.
    EXPECT_EQ(b.ctx()->n_barriers, 1);
    // The CPU has to run last. It doubles a in the case's own buffer, and a GPU copy made
    // afterwards would start from the doubled values.
    const auto want = run_cpu(b, *c);
    expect_close(got, want, 0.0f, "write after read");
}

// The hazard tracker sees every source slot, and the scratch a node keeps
// behind its result as written.
TEST(MetalCompute, HazardRangesCoverEverySourceAndTheScratch) {
    standin on;
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    vorn_backend_buffer_t buf = vorn_backend_buft_alloc_buffer(vorn_backend_metal_buffer_type_shared(0), 1 << 16);
    ASSERT_NE(buf, nullptr);
    char * base = static_cast<char *>(vorn_backend_buffer_get_base(buf));
    // Puts tensors at chosen offsets by hand, skipping the allocator, so that the overlaps tested
    // below are known to the byte.
    auto place = [&](vorn_tensor * t, size_t offset) {
        t->buffer = buf;
        t->data = base + offset;
    };
    vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 64);
    vorn_tensor * sorted = vorn_argsort(ctx, a, VORN_SORT_ORDER_ASC);  // its scratch: as much again
    vorn_tensor * in_scratch = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 16);
    vorn_tensor * beyond = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 16);
    place(a, 0);
    place(sorted, 1024);
    // With 64 four-byte indices, sorted covers bytes 1024 to 1279 and its scratch 1280 to 1535.
    // This tensor starts at 1344, inside the scratch and clear of the result itself, so a tracker
    // that knew just the result would miss it.
    place(in_scratch, 1024 + vorn_nbytes(sorted) + 64);
    // Starts at 1536, the first byte after the scratch, to catch a range that is one byte or more
    // too long.
    place(beyond, 1024 + 2 * vorn_nbytes(sorted));
    vorn_mem_ranges_t mr = vorn_mem_ranges_init(0);
    vorn_mem_ranges_add(mr, sorted);
    // A false answer means that the node conflicts with what has been added since the last reset
    // and needs a barrier first. The check itself adds nothing, so the answers here do not
    // influence each other.
    EXPECT_FALSE(vorn_mem_ranges_check(mr, vorn_sqr(ctx, in_scratch))) << "a read of the scratch";
    EXPECT_FALSE(vorn_mem_ranges_check(mr, vorn_scale_inplace(ctx, vorn_view_1d(ctx, in_scratch, 4, 0), 2.0f)))
        << "a write into the scratch";
    EXPECT_TRUE(vorn_mem_ranges_check(mr, vorn_sqr(ctx, beyond)));

    // the third source slot: recorded as read, checked against writes
    vorn_tensor * x = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 8);
    vorn_tensor * y = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 8);
    vorn_tensor * z = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 8);
    // Built by hand without a real operation, because only the source slots matter to the tracker.
    // The tensor under test sits in slot 2, behind two filled ones.
    vorn_tensor * three = vorn_dup_tensor(ctx, x);
    three->src[0] = x;
    three->src[1] = y;
    three->src[2] = z;
    // Forgets the ranges of the sort, so that the answers below depend on this node alone.
    vorn_mem_ranges_reset(mr);
    vorn_mem_ranges_add(mr, three);
    EXPECT_TRUE(vorn_mem_ranges_check(mr, vorn_add(ctx, z, y))) << "reads after reads";
    EXPECT_FALSE(vorn_mem_ranges_check(mr, vorn_scale_inplace(ctx, z, 2.0f))) << "a write after a read in slot 2";
    vorn_mem_ranges_reset(mr);
    // The same pair the other way round: the write is recorded first and the read through slot 2
    // is what gets checked.
    vorn_mem_ranges_add(mr, vorn_scale_inplace(ctx, z, 2.0f));
    EXPECT_FALSE(vorn_mem_ranges_check(mr, three)) << "a read in slot 2 after a write";
    vorn_mem_ranges_free(mr);
    vorn_backend_buffer_free(buf);
    vorn_free(ctx);
}

TEST(MetalCompute, IndependentNodesShareABarrier) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
        vorn_tensor * w = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 32, 2);
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 32, 2);
        in = {w, x};
        // four readers of one weight, then one node over two of them
        vorn_tensor * p = vorn_mul(ctx, x, w);
        vorn_tensor * q = vorn_sub(ctx, x, w);
        vorn_tensor * r = vorn_scale(ctx, w, 2.0f);
        vorn_tensor * s = vorn_sqr(ctx, w);
        // Expansion starts from the first output, so the order is p, q, their quotient, r, s. The
        // barrier stands before the quotient; r and s read just the weight and can share the group
        // after it.
        out = {vorn_div(ctx, p, q), r, s};
    }, 6);
    run_gpu(b, *c, {});
    EXPECT_EQ(b.ctx()->n_dispatches, 5);
    EXPECT_EQ(b.ctx()->n_barriers, 1) << "only the node reading earlier results waits";
    // With concurrency off the work must still be five dispatches. The barrier count is left
    // unchecked for this run.
    run_gpu(b, *c, {1, false, true, false});
    EXPECT_EQ(b.ctx()->n_dispatches, 5);
}

TEST(MetalCompute, AdditionChainsAndNormsFuse) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 48, 3);
        vorn_tensor * g = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 48);
        vorn_tensor * bias = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 48);
        in = {x, g, bias};
        vorn_tensor * r = x;
        // Each sum is read once, by the next addition, which is what allows the chain to be fused.
        // The limit of eight additions in one pass leaves the ninth as a dispatch of its own.
        for (int i = 0; i < 9; ++i) r = vorn_add(ctx, r, x);                // nine additions: 8 fused + 1
        r = vorn_add(ctx, vorn_mul(ctx, vorn_rms_norm(ctx, r, 1e-5f), g), bias);  // one pass
        vorn_tensor * t = vorn_add(ctx, x, g);                                // x + g, then t + t: not a chain
        vorn_tensor * u = vorn_add(ctx, x, x);                                // read twice: never fused away
        // Making u feed two outputs gives it two readers, so folding it into either one would
        // leave the other without its source.
        out = {r, vorn_add(ctx, t, t), vorn_add(ctx, u, x), vorn_mul(ctx, u, x)};
    }, 7);
    const auto want = run_cpu(b, *c);
    const auto got = run_gpu(b, *c, {});
    expect_close(got, want, 2e-6f, "fused");
    // Eight dispatches: two for the addition chain, one for the norm with gain and bias, two for t
    // and t + t, and three for u and its two readers.
    EXPECT_EQ(b.ctx()->n_dispatches, 2 + 1 + 2 + 3);
    const auto unfused = run_gpu(b, *c, {1, true, false, false});
    // One dispatch per node, 17 in all: nine additions, the norm with its gain and bias as three,
    // then the same two and three as before.
    EXPECT_EQ(b.ctx()->n_dispatches, 9 + 3 + 2 + 3);
    expect_close(unfused, want, 2e-6f, "unfused");
}

TEST(MetalCompute, FailedCommandBufferLeavesALastingErrorState) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, random_graph(21, 10, 16, 2), 21);
    // This graph still lies in CPU memory. The refusal must not leave an error state behind, as
    // the next computation on the same backend has to succeed.
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, c->graph), VORN_STATUS_FAILED) << "tensors outside GPU buffers are refused";

    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, c->graph);
    ASSERT_NE(copy.buffer, nullptr);
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, copy.graph), VORN_STATUS_SUCCESS);
    mtl::device * gpu = b.ctx()->dev->mtl_device;
    // The injected failure counts command buffers, so the count starts again from zero; a limit of
    // 0 then makes the next one fail, and -1 further down switches the injection off.
    gpu->reset_command_buffer_count();
    gpu->desc_for_test().command_buffers_before_error = 0;
    log_capture logs;
    // Calls the context's function directly, which returns once the work is submitted. Going
    // through vorn_backend_graph_compute would report the failure itself and hide the step between
    // submitting and synchronizing.
    EXPECT_EQ(vorn_metal_graph_compute(b.ctx(), copy.graph), VORN_STATUS_SUCCESS) << "failures show at synchronize";
    vorn_backend_synchronize(b.gpu);
    EXPECT_TRUE(b.ctx()->has_error);
    EXPECT_TRUE(logs.contains("failed with status 5"));
    gpu->desc_for_test().command_buffers_before_error = -1;
    // The injection is already off, so the device would work again. What refuses this computation
    // is the error state remembered from before.
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, copy.graph), VORN_STATUS_FAILED);
    EXPECT_TRUE(logs.contains("backend is in error state from a previous command buffer failure - recreate the backend to recover"));
    vorn_backend_graph_copy_free(copy);
}

// Two computations before one synchronize: the first one's failure still shows.
TEST(MetalCompute, FailureOfAnEarlierUnsynchronizedComputationIsReported) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, random_graph(22, 10, 16, 2), 22);
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, c->graph);
    mtl::device * gpu = b.ctx()->dev->mtl_device;
    gpu->reset_command_buffer_count();
    gpu->desc_for_test().command_buffers_before_error = 0;
    EXPECT_EQ(vorn_metal_graph_compute(b.ctx(), copy.graph), VORN_STATUS_SUCCESS);
    // Waits on the command buffers themselves and not through synchronize, which would already
    // record the failure. There are n_cb + 1 of them, hence the <=. Without the wait the injection
    // could be switched off before the first computation has met it.
    for (int i = 0; i <= b.ctx()->n_cb; ++i) b.ctx()->cmd_bufs[i]->wait_until_completed();
    gpu->desc_for_test().command_buffers_before_error = -1;
    // A computation without faults now follows on the same context. If just the latest command
    // buffers were examined at synchronize, the earlier failure would be lost.
    EXPECT_EQ(vorn_metal_graph_compute(b.ctx(), copy.graph), VORN_STATUS_SUCCESS);
    vorn_backend_synchronize(b.gpu);
    EXPECT_TRUE(b.ctx()->has_error);
    vorn_backend_graph_copy_free(copy);
}

TEST(MetalCompute, MissingPipelineFailsTheComputation) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 7, 3);
        in = {x};
        out = {vorn_gelu_quick(ctx, x)};
    }, 8);
    vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, c->graph);
    // The name must be that of the kernel this node asks for; with any other the computation would
    // succeed and the test would fail. It is set after the copy and before the first computation,
    // while the pipeline is still to be made.
    b.ctx()->dev->mtl_device->desc_for_test().failing_pipelines.insert("kernel_unary_f32_f32");
    log_capture logs;
    EXPECT_EQ(vorn_backend_graph_compute(b.gpu, copy.graph), VORN_STATUS_FAILED);
    EXPECT_TRUE(logs.contains("no pipeline"));
    b.ctx()->dev->mtl_device->desc_for_test().failing_pipelines.clear();
    vorn_backend_graph_copy_free(copy);
}

// The causal mask has no GPU kernel: the scheduler runs it on the CPU between
// two GPU splits and copies the tensors across.
TEST(MetalCompute, SchedulerSplitsAroundUnsupportedNodes) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // the weight lives on the GPU, which draws the nodes that use it there
    vorn_context * wctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * y = vorn_new_tensor_2d(wctx, VORN_TYPE_F32, 40, 3);
    vorn_backend_buffer_t wbuf = vorn_backend_alloc_ctx_tensors(wctx, b.gpu);
    ASSERT_NE(wbuf, nullptr);
    vorn_context * ctx = vorn_init({16 << 20, nullptr, true});
    vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 40, 3);
    vorn_set_input(x);
    // With 37 and rows of 40, row 0 loses columns 38 and 39, row 1 loses column 39, and row 2
    // keeps all of its columns.
    vorn_tensor * m = vorn_diag_mask_zero(ctx, vorn_add(ctx, x, y), 37);
    vorn_tensor * s = vorn_soft_max(ctx, m);
    // Uses y a second time, after the masked part, which draws the end of the graph back to the
    // GPU.
    vorn_tensor * out = vorn_rms_norm(ctx, vorn_mul(ctx, s, y), 1e-5f);
    vorn_set_output(out);
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, out);

    // The order is the priority: the GPU is preferred, and the CPU takes what the GPU cannot run.
    vorn_backend_t list[2] = {b.gpu, b.cpu};
    vorn_backend_sched_t sched = vorn_backend_sched_new(list, nullptr, 2, 256, false, true);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(sched, g));
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(sched, m), b.cpu);
    EXPECT_EQ(vorn_backend_sched_get_tensor_backend(sched, out), b.gpu);
    // At least the addition before the mask, the mask itself and the nodes after it.
    EXPECT_GE(vorn_backend_sched_get_n_splits(sched), 3);
    std::vector<float> xv(120), yv(120);
    cpu_test::lcg r(9);
    for (float & v : xv) v = r.next();
    for (float & v : yv) v = r.next();
    // Must follow the scheduler's allocation, since x has no memory before it. y had its memory
    // from the start, in the weight buffer.
    vorn_backend_tensor_set(x, xv.data(), 0, sizeof(float) * 120);
    vorn_backend_tensor_set(y, yv.data(), 0, sizeof(float) * 120);
    ASSERT_EQ(vorn_backend_sched_graph_compute(sched, g), VORN_STATUS_SUCCESS);
    std::vector<float> got(120);
    vorn_backend_tensor_get(out, got.data(), 0, sizeof(float) * 120);
    for (int row = 0; row < 3; ++row) {
        // columns past 37 + row are masked to zero
        double v[40], sm[40], mx = -1e30, sum = 0, sq = 0;
        // Masked columns become 0 and not minus infinity, so they still take part in the softmax
        // below with a weight of exp(0 - mx).
        for (int i = 0; i < 40; ++i) v[i] = i > 37 + row ? 0.0 : (double) xv[row * 40 + i] + yv[row * 40 + i];
        // Subtracting the largest value keeps the exponentials at or below 1 and cancels out in
        // the division by sum.
        for (int i = 0; i < 40; ++i) mx = fmax(mx, v[i]);
        for (int i = 0; i < 40; ++i) sum += sm[i] = exp(v[i] - mx);
        for (int i = 0; i < 40; ++i) {
            sm[i] = sm[i] / sum * yv[row * 40 + i];
            sq += sm[i] * sm[i];
        }
        // The mean of squares is taken over the 40 columns, with the epsilon added under the root;
        // it has to equal the one given to the norm above.
        const double scale = 1.0 / sqrt(sq / 40 + 1e-5);
        for (int i = 0; i < 40; ++i) EXPECT_NEAR(got[row * 40 + i], sm[i] * scale, 1e-5) << row << " " << i;
    }
    // The scheduler goes first, as it refers to the tensors in both contexts; the weight buffer
    // goes before the context that describes its tensor.
    vorn_backend_sched_free(sched);
    vorn_free(ctx);
    vorn_backend_buffer_free(wbuf);
    vorn_free(wctx);
}

} // namespace

namespace {

// Asynchronous transfers with the caller's memory at odd addresses, on
// shared and private buffers, and a copy between two GPU backends.
TEST(MetalCompute, AsynchronousTransfersAndCopies) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    vorn_backend_t other = vorn_backend_metal_init();
    ASSERT_NE(other, nullptr);
    vorn_backend_buffer_type_t types[2] = {vorn_backend_metal_buffer_type_shared(0), vorn_backend_metal_buffer_type_private(0)};
    const int n = 300;
    // The 16 spare bytes hold the shifts of 4 and 8 below: in ends at byte 1204 and out at 1208 of
    // 1216. The shifts keep the caller's pointers off the start of the allocation.
    std::vector<char> in_raw(4 * n + 16), out_raw(4 * n + 16);
    float * in = reinterpret_cast<float *>(in_raw.data() + 4);
    float * out = reinterpret_cast<float *>(out_raw.data() + 8);
    for (int i = 0; i < n; ++i) in[i] = 3.0f * i + 0.25f;
    // Four combinations of shared and private memory. Each one gets new contexts and buffers, so
    // no values are left over from the one before.
    for (auto * from : types) {
        for (auto * to : types) {
            vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
            vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
            vorn_context * ctx2 = vorn_init({1 << 20, nullptr, true});
            vorn_tensor * c = vorn_new_tensor_1d(ctx2, VORN_TYPE_F32, n);
            vorn_backend_buffer_t ba = vorn_backend_alloc_ctx_tensors_from_buft(ctx, from);
            vorn_backend_buffer_t bc = vorn_backend_alloc_ctx_tensors_from_buft(ctx2, to);
            // The write and the copy are queued one after the other without waiting, so the copy
            // is right only if the queue keeps their order.
            vorn_backend_tensor_set_async(b.gpu, a, in, 0, 4 * n);
            vorn_backend_tensor_copy_async(b.gpu, other, a, c);
            memset(out, 0, 4 * n);
            vorn_backend_synchronize(b.gpu);
            // Reads from byte 4 on, so the first float is skipped and out[i - 1] has to equal
            // in[i]. This moves the tensor's offset off its start as well as the host address.
            vorn_backend_tensor_get_async(other, c, out, 4, 4 * (n - 1));
            // out holds the values only after this; the read above has merely been queued.
            vorn_backend_synchronize(other);
            for (int i = 1; i < n; ++i) ASSERT_EQ(out[i - 1], in[i]) << vorn_backend_buft_name(from) << " -> " << vorn_backend_buft_name(to);
            vorn_backend_buffer_free(ba);
            vorn_backend_buffer_free(bc);
            vorn_free(ctx);
            vorn_free(ctx2);
        }
    }

    // Copies the GPU does not queue, made at once instead: from a CPU
    // backend, and from a tensor in host memory.
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
    vorn_tensor * c = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, n);
    vorn_context * hctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * h = vorn_new_tensor_1d(hctx, VORN_TYPE_F32, n);
    vorn_backend_buffer_t bac = vorn_backend_alloc_ctx_tensors_from_buft(ctx, types[1]);
    vorn_backend_buffer_t bh = vorn_backend_alloc_ctx_tensors_from_buft(hctx, vorn_backend_cpu_buffer_type());
    ASSERT_NE(bac, nullptr);
    ASSERT_NE(bh, nullptr);
    vorn_backend_tensor_set(a, in, 0, 4 * n);
    // Both tensors lie in a private GPU buffer, but the source backend named is the CPU. The copy
    // is made at once, so the read below follows without a synchronize.
    vorn_backend_tensor_copy_async(b.cpu, b.gpu, a, c);
    vorn_backend_tensor_get(c, out, 0, 4 * n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], in[i]) << "from the CPU backend, element " << i;
    // Negated, so that values left in c by the previous copy cannot pass for the result of the
    // next.
    for (int i = 0; i < n; ++i) out[i] = -in[i];
    vorn_backend_tensor_set(h, out, 0, 4 * n);
    {
        log_capture logs;
        // The backends are both GPU ones here and it is the source tensor's memory that does not
        // fit. The copy must fall back quietly, which the log check below makes sure of.
        vorn_backend_tensor_copy_async(b.gpu, other, h, c);
        vorn_backend_synchronize(other);
        for (const auto & e : logs.entries) EXPECT_NE(e.level, VORN_LOG_LEVEL_ERROR) << "a source in host memory is no error: " << e.text;
    }
    memset(out, 0, 4 * n);
    vorn_backend_tensor_get(c, out, 0, 4 * n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], -in[i]) << "from host memory, element " << i;
    vorn_backend_buffer_free(bac);
    vorn_backend_buffer_free(bh);
    vorn_free(ctx);
    vorn_free(hctx);
    vorn_backend_free(other);
}

struct abort_state {
    // asked counts the calls and answer is what the callback returns; true asks for the
    // computation to stop.
    int asked = 0;
    bool answer = false;
};

// With more command buffers and an abort callback, every buffer after the
// main one is committed only once the callback lets it.
TEST(MetalCompute, AbortCallbackStopsBeforeDeferredCommandBuffers) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // The graph is long enough that work is left for the command buffers after the main one, which
    // is where the callback is consulted.
    auto c = make_case(b.cpu, random_graph(31, 150, 16, 2), 31);
    const auto ref = run_gpu(b, *c, {2, true, true, false});
    abort_state st;
    vorn_backend_metal_set_abort_callback(b.gpu, [](void * d) {
        auto * s = static_cast<abort_state *>(d);
        s->asked++;
        return s->answer;
    }, &st);
    EXPECT_TRUE(same_bytes(run_gpu(b, *c, {2, true, true, false}), ref));
    // One question for each of the two deferred command buffers, none for the main one.
    EXPECT_EQ(st.asked, 2);
    st.answer = true;
    vorn_status s = VORN_STATUS_SUCCESS;
    // The outputs of an aborted run are incomplete, so they are dropped and just the status is
    // looked at.
    run_gpu(b, *c, {2, true, true, false}, &s);
    EXPECT_EQ(s, VORN_STATUS_ABORTED);
    EXPECT_FALSE(b.ctx()->has_error) << "an aborted computation is no failure";
    // The callback points at st, a local that is destroyed before b. Removing it here also shows
    // that the backend computes correctly again after an abort.
    vorn_backend_metal_set_abort_callback(b.gpu, nullptr, nullptr);
    EXPECT_TRUE(same_bytes(run_gpu(b, *c, {2, true, true, false}), ref));
}

TEST(MetalCompute, ContextCompilesAndOwnsALibraryTheDeviceLacks) {
    mtl::device_desc d = mtl::default_device_desc();
    // Makes library creation fail from the start, so the device comes up without one and the
    // context has to try for itself.
    d.library_error = "program_source:1:1: error: injected";
    standin on(d);
    device_ptr dev = make_device();
    ASSERT_EQ(dev->library, nullptr);
    log_capture logs;
    // Tried while the error is still injected: the context's own attempt fails too, and it must
    // give back null and not a half-built context.
    EXPECT_EQ(vorn_metal_init(dev.get()), nullptr) << "no library at all: no context";
    EXPECT_TRUE(logs.contains("failed to initialize the Metal library"));
    dev->mtl_device->desc_for_test().library_error.clear();
    vorn_metal_context_t ctx = vorn_metal_init(dev.get());
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->lib, nullptr);
    // Ownership decides who frees the library. One the context compiled belongs to it, while the
    // device's own would not.
    EXPECT_TRUE(ctx->lib_owned);
    EXPECT_TRUE(logs.contains("will try to compile it on the fly"));
    vorn_metal_free(ctx);  // frees the library it compiled (the leak checker watches)
}

TEST(MetalCompute, NoDeviceGivesNoBackend) {
    metal_death_style();
    // Runs in a child process, so the environment variable and the forced device setting do not
    // reach the other tests. Exit code 0 stands for a null backend; the text is matched against
    // what the child wrote to stderr.
    EXPECT_EXIT(
        {
            setenv("VORN_METAL_DEVICES", "0", 1);
            mtl::force_standin(1);
            exit(vorn_backend_metal_init() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "failed to allocate context");
}

} // namespace

namespace {

// The platform here cannot capture: the asked-for computation says so and
// runs as any other.
TEST(MetalCompute, CaptureOfTheSecondComputationIsAskedFor) {
    // Computations are counted from 1. The variable is set before the backend is created and holds
    // until the end of the test.
    env_vars env({{"VORN_METAL_CAPTURE_COMPUTE", "2"}});
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    auto c = make_case(b.cpu, random_graph(41, 6, 8, 2), 41);
    // The process id keeps parallel test runs apart, and the test rebuilds the path the backend is
    // expected to log.
    const std::string path = "/tmp/perf-metal-" + std::to_string(getpid()) + ".gputrace";
    // Each run gets its own capture of the log, so a message can be assigned to the computation
    // that wrote it.
    log_capture first;
    const auto ref = run_gpu(b, *c, {});
    EXPECT_FALSE(first.contains("capturing graph"));
    log_capture second;
    EXPECT_TRUE(same_bytes(run_gpu(b, *c, {}), ref));
    EXPECT_TRUE(second.contains("capturing graph in " + path));
    EXPECT_TRUE(second.contains("unable to start capture"));
    log_capture third;
    // The request holds for a single computation, even though that one could not start its
    // capture.
    run_gpu(b, *c, {});
    EXPECT_FALSE(third.contains("capturing graph"));
}

} // namespace

// ---------------------------------------------------------------- gated units, indexed addition, SiLU gradient, snake

namespace {

// Deterministic values in [-3, 3): both signs, so every gate's branches run.
std::vector<float> signed_values(size_t n, uint64_t seed) {
    cpu_test::lcg g(seed);
    std::vector<float> v(n);
    for (float & x : v) x = 6.0f * g.next() - 3.0f;
    return v;
}

// Writes v into t (rounded to t's type) and returns what t holds.
std::vector<float> fill(vorn_tensor * t, const std::vector<float> & v) {
    if (t->type == VORN_TYPE_F32) {
        vorn_backend_tensor_set(t, v.data(), 0, vorn_nbytes(t));
        return v;
    }
    // Returning the rounded values matters for the references: near 2.3 half precision has steps
    // of 1/512, so 2.3 is stored as 2.30078125. A reference made from the unrounded input would
    // count that difference as a kernel error.
    std::vector<vorn_fp16_t> h(v.size());
    std::vector<float> back(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        h[i] = vorn_fp32_to_fp16(v[i]);
        back[i] = vorn_fp16_to_fp32(h[i]);
    }
    vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
    return back;
}

double ref_sigmoid(double x) { return 1.0 / (1.0 + exp(-x)); }

// x0 goes through the activation and x1 is the factor it gates. alpha and limit affect the OAI
// form alone; the others ignore them.
double ref_glu(enum vorn_glu_op g, double x0, double x1, double alpha, double limit) {
    switch (g) {
        case VORN_GLU_OP_REGLU: return x0 > 0 ? x0 * x1 : 0.0;
        case VORN_GLU_OP_GEGLU: return 0.5 * x0 * (1.0 + tanh(sqrt(2.0 / M_PI) * x0 * (1.0 + 0.044715 * x0 * x0))) * x1;
        case VORN_GLU_OP_SWIGLU: return x0 * ref_sigmoid(x0) * x1;
        case VORN_GLU_OP_SWIGLU_OAI: {
            // x0 is clipped from above only, x1 on both sides, and the factor is 1 + x1. With
            // alpha 1.702 and limit 2, x0 = 2.5 and x1 = -2.5 become 2 and -2, which gives 2 *
            // 0.968 * -1, about -1.94.
            x0 = fmin(x0, limit);
            x1 = fmax(-limit, fmin(x1, limit));
            return x0 * ref_sigmoid(alpha * x0) * (1.0 + x1);
        }
        case VORN_GLU_OP_GEGLU_ERF: return 0.5 * x0 * (1.0 + erf(x0 / sqrt(2.0))) * x1;
        case VORN_GLU_OP_GEGLU_QUICK: return x0 * ref_sigmoid(1.702 * x0) * x1;
        // A gate without a reference gives NaN, and no comparison with NaN holds, so the loop over
        // the gates fails for it and does not pass it by.
        default: return NAN;
    }
}

void expect_near_ref(const std::vector<float> & got, const std::vector<double> & want, double tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        // The same scale as in close, with 1 as the floor, but against a double reference. A NaN
        // on either side fails, unlike in close.
        ASSERT_LE(fabs(got[i] - want[i]), tol * fmax(1.0, fabs(want[i]))) << what << ", element " << i << ": " << got[i]
                                                                         << " vs " << want[i];
    }
}

} // namespace

// Every gate function, on one source (halves, plain and swapped) and on two,
// in both float types, against a double reference and the CPU backend; a
// row of one element with two sources still gets written.
TEST(MetalCompute, GatedLinearUnitsMatchAReferenceAndTheCpu) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    struct shape { int64_t ne0, ne1, ne2; };
    // The first extent is the length before halving. The results have rows of 4, 1 and 33
    // elements, and the last shape also has a third extent above 1.
    const shape shapes[] = {{8, 3, 1}, {2, 1, 1}, {66, 2, 2}};
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        for (int gi = 0; gi < VORN_GLU_OP_COUNT; ++gi) {
            const enum vorn_glu_op g = static_cast<enum vorn_glu_op>(gi);
            for (const shape & sh : shapes) {
                // 0: two sources, 1: halves, 2: halves swapped (the OAI form has two sources only)
                for (int form = 0; form < (g == VORN_GLU_OP_SWIGLU_OAI ? 1 : 3); ++form) {
                    const int64_t n = sh.ne0 / 2;
                    // Two sources have the length of the result each; a single source carries both
                    // halves and is twice as long.
                    const int64_t ne0_in = form == 0 ? n : 2 * n;
                    std::vector<vorn_tensor *> ins;
                    const float alpha = 1.702f, limit = 2.0f;
                    auto c = make_case(b.cpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
                        vorn_tensor * a = vorn_new_tensor_3d(ctx, type, ne0_in, sh.ne1, sh.ne2);
                        if (form == 0) {
                            vorn_tensor * v = vorn_new_tensor_3d(ctx, type, ne0_in, sh.ne1, sh.ne2);
                            in = {a, v};
                            out = {g == VORN_GLU_OP_SWIGLU_OAI ? vorn_swiglu_oai(ctx, a, v, alpha, limit) : vorn_glu_split(ctx, a, v, g)};
                        } else {
                            in = {a};
                            out = {vorn_glu(ctx, a, g, form == 2)};
                        }
                        // Hands the tensors out of the builder, so that the test can write its own
                        // values into them.
                        ins = in;
                    }, 11);
                    std::vector<std::vector<float>> vals;
                    // Replaces the positive values from make_case before either backend runs. The
                    // seeds differ by source, so exchanging gate and factor would show in the
                    // result.
                    for (size_t k = 0; k < ins.size(); ++k) vals.push_back(fill(ins[k], signed_values(vorn_nelements(ins[k]), 5 + k)));
                    std::vector<double> want;
                    const int64_t rows = sh.ne1 * sh.ne2;
                    for (int64_t r = 0; r < rows; ++r) {
                        for (int64_t i = 0; i < n; ++i) {
                            double x0, x1;
                            if (form == 0) {
                                x0 = vals[0][r * n + i];
                                x1 = vals[1][r * n + i];
                            } else {
                                // Each row is split on its own. With n = 4 the plain form takes
                                // the gate from elements 0 to 3 and the factor from 4 to 7, and
                                // the swapped form the other way round.
                                const float * row = vals[0].data() + r * 2 * n;
                                x0 = form == 2 ? row[n + i] : row[i];
                                x1 = form == 2 ? row[i] : row[n + i];
                            }
                            want.push_back(ref_glu(g, x0, x1, alpha, limit));
                        }
                    }
                    const std::string what = std::string(vorn_glu_op_name(g)) + " " + vorn_type_name(type) + " form " +
                                             std::to_string(form) + " ne0 " + std::to_string(sh.ne0);
                    const auto got = run_gpu(b, *c, {});
                    EXPECT_EQ(b.ctx()->n_dispatches, 1) << what;
                    // Half precision needs the wider limit because the result is rounded to it as
                    // well.
                    expect_near_ref(got[0], want, type == VORN_TYPE_F32 ? 2e-6 : 4e-3, what);
                    // the CPU's activations go through half-precision tables
                    // (the CPU has the OAI form in F32 only)
                    if (g != VORN_GLU_OP_SWIGLU_OAI || type == VORN_TYPE_F32) expect_close(got, run_cpu(b, *c), 1e-2f, what + " vs cpu");
                }
            }
        }
    }
}

// Each row plus the indexed row of the table; a row whose id lies outside
// the table keeps its own values instead of reading past it.
TEST(MetalCompute, IndexedAdditionAddsTheChosenRows) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // ne0 is the row length, m the rows per slice, t the slices and e the rows of the table; ids
    // needs m * t entries, slice by slice.
    struct kase { int64_t ne0, m, t, e; std::vector<int32_t> ids; bool in_range; };
    const kase cases[] = {
        {8, 3, 2, 4, {3, 0, 1, 2, 2, 0}, true},
        {37, 2, 3, 2, {1, 0, 0, 0, 1, 1}, true},
        {5, 2, 2, 3, {3, -1, 2, 99, 0, 1}, false},
    };
    for (const kase & k : cases) {
        vorn_tensor *ta = nullptr, *tb = nullptr, *tids = nullptr;
        auto c = make_case(b.cpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
            ta = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, k.ne0, k.m, k.t);
            tb = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, k.ne0, k.e);
            tids = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, k.m, k.t);
            in = {ta, tb};
            out = {vorn_add_id(ctx, ta, tb, tids)};
        }, 3);
        const auto va = fill(ta, signed_values(vorn_nelements(ta), 1));
        const auto vb = fill(tb, signed_values(vorn_nelements(tb), 2));
        vorn_backend_tensor_set(tids, k.ids.data(), 0, vorn_nbytes(tids));
        std::vector<double> want;
        for (int64_t i2 = 0; i2 < k.t; ++i2) {
            for (int64_t i1 = 0; i1 < k.m; ++i1) {
                const int32_t id = k.ids[i2 * k.m + i1];
                for (int64_t i0 = 0; i0 < k.ne0; ++i0) {
                    const double x = va[(i2 * k.m + i1) * k.ne0 + i0];
                    // In the last case the table has three rows, so ids 3, -1 and 99 leave their
                    // rows unchanged, while 2, 0 and 1 add theirs. 3 is the first id past the end.
                    want.push_back(id >= 0 && id < k.e ? x + (double) vb[id * k.ne0 + i0] : x);
                }
            }
        }
        const std::string what = "ADD_ID ne0 " + std::to_string(k.ne0);
        const auto got = run_gpu(b, *c, {});
        // The sum is rounded once to float, which costs at most about 6e-8 of its size, so this
        // limit leaves almost no room beyond that one rounding.
        expect_near_ref(got[0], want, 1e-7, what);
        // Ids outside the table are tested on the GPU alone.
        if (k.in_range) expect_close(got, run_cpu(b, *c), 0.0f, what + " vs cpu");
    }
}

TEST(MetalCompute, SiluGradientMatchesAReference) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    for (auto shape : {std::pair<int64_t, int64_t>{5, 3}, {300, 2}, {1, 1}}) {
        vorn_tensor *dy = nullptr, *x = nullptr;
        auto c = make_case(b.cpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
            dy = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, shape.first, shape.second);
            x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, shape.first, shape.second);
            in = {dy, x};
            out = {vorn_silu_back(ctx, dy, x)};
        }, 4);
        const auto vdy = fill(dy, signed_values(vorn_nelements(dy), 8));
        const auto vx = fill(x, signed_values(vorn_nelements(x), 9));
        std::vector<double> want;
        for (size_t i = 0; i < vx.size(); ++i) {
            const double s = ref_sigmoid(vx[i]);
            // The derivative of x * s(x) is s + x * s * (1 - s), here with s taken out, times the
            // incoming gradient. At x = 0, s is 0.5 and half of dy comes through.
            want.push_back(vdy[i] * s * (1.0 + vx[i] * (1.0 - s)));
        }
        const std::string what = "SILU_BACK " + std::to_string(shape.first) + "x" + std::to_string(shape.second);
        const auto got = run_gpu(b, *c, {});
        expect_near_ref(got[0], want, 1e-6, what);
        expect_close(got, run_cpu(b, *c), 1e-6f, what + " vs cpu");
    }
}

// y = x + sin(a*x)^2 * b per channel: one dispatch when fused, the same
// bytes as the five nodes one by one; a chain whose intermediate is an
// output, or whose last addend is not x, stays five dispatches.
TEST(MetalCompute, SnakeChainRunsAsOneDispatch) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    struct kase { int64_t t, ch; int variant; int fused_dispatches; };
    // variant 0: the snake; 1: sin output kept; 2: last addend another tensor
    const kase cases[] = {{5, 2, 0, 1}, {300, 3, 0, 1}, {1, 1, 0, 1}, {40, 2, 1, 5}, {40, 2, 2, 5}};
    for (const kase & k : cases) {
        vorn_tensor *x = nullptr, *a = nullptr, *bt = nullptr, *z = nullptr;
        auto c = make_case(b.cpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in, std::vector<vorn_tensor *> & out) {
            x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, k.t, k.ch);
            z = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, k.t, k.ch);
            // One value per channel, spread over the t samples of that channel's row.
            a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 1, k.ch);
            bt = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 1, k.ch);
            in = {x, z, a, bt};
            vorn_tensor * s = vorn_sin(ctx, vorn_mul(ctx, x, a));
            // Variant 2 has the same operations and shapes as the snake; just the identity of the
            // first addend differs. A match on operations alone would fuse it and add x where z
            // belongs.
            vorn_tensor * y = vorn_add(ctx, k.variant == 2 ? z : x, vorn_mul(ctx, vorn_sqr(ctx, s), bt));
            out = {y};
            // The sine now has to be readable afterwards, so the chain cannot be run in one pass
            // that does not write it.
            if (k.variant == 1) out.push_back(s);
        }, 6);
        const auto vx = fill(x, signed_values(vorn_nelements(x), 21));
        fill(z, signed_values(vorn_nelements(z), 22));
        const auto va = fill(a, signed_values(vorn_nelements(a), 23));
        const auto vb = fill(bt, signed_values(vorn_nelements(bt), 24));
        const std::string what = "snake " + std::to_string(k.t) + "x" + std::to_string(k.ch) + " variant " + std::to_string(k.variant);
        const auto fused = run_gpu(b, *c, {});
        EXPECT_EQ(b.ctx()->n_dispatches, k.fused_dispatches) << what;
        const auto unfused = run_gpu(b, *c, {1, true, false, false});
        EXPECT_EQ(b.ctx()->n_dispatches, 5) << what;
        // Equal bytes are asked for and not mere closeness, so turning fusion on or off cannot
        // change a model's results.
        EXPECT_TRUE(same_bytes(fused, unfused)) << what;
        expect_close(fused, run_cpu(b, *c), 1e-6f, what + " vs cpu");
        // The reference describes y = x + sin(a * x)^2 * b with the same x at both ends. Variant 2
        // computes something else, and variant 1 is covered by the byte and CPU comparisons.
        if (k.variant == 0) {
            std::vector<double> want;
            for (int64_t ci = 0; ci < k.ch; ++ci) {
                for (int64_t i = 0; i < k.t; ++i) {
                    const double xv = vx[ci * k.t + i], s = sin((double) va[ci] * xv);
                    want.push_back(xv + s * s * vb[ci]);
                }
            }
            // a*x is rounded to float before the sine, which magnifies it up to 3|b|
            expect_near_ref(fused[0], want, 1e-5, what);
        }
    }
}

// The support test takes only what the kernels can do.
TEST(MetalCompute, GatedIndexedAndGradientSupportRows) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 8, 3);
    vorn_tensor * ah = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 8, 3);
    // Has the same shape as a, 8 by 3, but its elements do not lie in row order. When it is
    // refused below, the layout is the reason and not a shape mismatch.
    vorn_tensor * at = vorn_transpose(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 3, 8));
    vorn_tensor * ids = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, 3, 1);
    vorn_tensor * tab = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 8, 2);
    // The support test looks at types, shapes and strides, so the tensors here are described but
    // not given any memory.
    vorn_metal_device_t dev = b.ctx()->dev;
    EXPECT_TRUE(vorn_metal_device_supports_op(dev, vorn_swiglu(ctx, a)));
    EXPECT_TRUE(vorn_metal_device_supports_op(dev, vorn_geglu(ctx, ah)));
    EXPECT_TRUE(vorn_metal_device_supports_op(dev, vorn_glu_split(ctx, a, a, VORN_GLU_OP_REGLU)));
    // The table addition takes rows by slice and id, so a is viewed as 8 by 3 by 1 to go with ids
    // of 3 by 1.
    EXPECT_TRUE(vorn_metal_device_supports_op(dev, vorn_add_id(ctx, vorn_reshape_3d(ctx, a, 8, 3, 1), tab, ids)));
    EXPECT_TRUE(vorn_metal_device_supports_op(dev, vorn_silu_back(ctx, a, a)));
    // Half precision is refused for the gradient, though the gated units above accept it.
    EXPECT_FALSE(vorn_metal_device_supports_op(dev, vorn_silu_back(ctx, ah, ah)));
    EXPECT_FALSE(vorn_metal_device_supports_op(dev, vorn_silu_back(ctx, a, at)));
    vorn_free(ctx);
}

} // namespace metal_compute_tests
