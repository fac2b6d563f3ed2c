// Sequence-model kernels on the stand-in GPU: the state-space convolution,
// RWKV-6 and RWKV-7, the triangular solve and the hyper-connection mixes
// give the CPU kernels' bits (both follow one order of operations); the
// gated delta net follows a double-precision reference within the rounding
// of its dot products, the lightning indexer within the rounding of its
// half-precision keys; the support rows refuse what has no instance.

#include "graph-run.h"

#include <math.h>

using namespace metal_test;
using namespace metal_graph;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_sequence_tests {

namespace {

// Compares the two sides output by output. Outputs with identical bytes are skipped, so matching
// NaNs pass; when the bytes differ they are read as floats to name the first element that differs.
// In that float comparison 0 equals -0 and a NaN equals nothing. A failing ASSERT returns from
// this helper alone, so the calling test goes on to its own checks.
void expect_same(const results & r, const std::string & what) {
    ASSERT_EQ(r.gpu.size(), r.cpu.size()) << what;
    for (size_t i = 0; i < r.gpu.size(); ++i) {
        if (r.gpu[i] == r.cpu[i]) continue;
        const std::vector<float> g = as<float>(r.gpu[i]), c = as<float>(r.cpu[i]);
        for (size_t j = 0; j < g.size(); ++j) {
            ASSERT_EQ(g[j], c[j]) << what << ": output " << i << ", element " << j;
        }
    }
}

// Each case is pinned three ways: the CPU's values, the name of the one kernel that ran, and one
// output worked out by hand. In the table a width of 4 selects the _4 variants and more than one
// token selects the batched ones, so the four cases cover each pairing.
TEST(MetalSequence, StateSpaceConvolutionGivesTheCpuBits) {
    backends b;
    struct conv_case { int64_t d_conv, n_t, d_inner, n_s; const char * kernel; };
    const conv_case cases[] = {
        {4, 1, 5, 2, "kernel_ssm_conv_f32_f32_4"},          // one token: one thread per output
        {3, 1, 7, 1, "kernel_ssm_conv_f32_f32"},
        {4, 3, 6, 2, "kernel_ssm_conv_f32_f32_batched_4"},  // three tokens: batches of 2
        {5, 11, 3, 1, "kernel_ssm_conv_f32_f32_batched"},   // batches of 16
    };
    for (const conv_case & c : cases) {
        // A row of x holds d_conv - 1 earlier values followed by the n_t new ones, so that even
        // the first token has a full window: width 4 with 1 token gives 4 values, width 5 with 11
        // tokens gives 15.
        const int64_t ne0 = c.d_conv - 1 + c.n_t;
        const std::vector<float> sx = random_f32(ne0 * c.d_inner * c.n_s, 3), w = random_f32(c.d_conv * c.d_inner, 4);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, ne0, c.d_inner, c.n_s);
            vorn_tensor * k = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.d_conv, c.d_inner);
            io.add_f32(x, sx);
            io.add_f32(k, w);
            io.out.push_back(vorn_ssm_conv(ctx, x, k));
        });
        expect_same(r, "ssm_conv");
        // ASSERT and not EXPECT, because the next line indexes the list and must not run when it
        // is empty.
        ASSERT_EQ(r.pipelines.size(), 1u);
        EXPECT_EQ(r.pipelines[0], c.kernel) << c.d_conv << " x " << c.n_t;
        // one value against the sum written out
        const std::vector<float> y = as<float>(r.gpu[0]);
        double want = 0;
        // The last token of channel 0 in sequence 0: its window starts at n_t - 1 and the weights
        // run forward with it. For width 5 and 11 tokens this is sx[10..14] times w[0..4].
        for (int64_t i = 0; i < c.d_conv; ++i) want += (double) sx[(c.n_t - 1) + i] * w[i];
        // The output has channels innermost and tokens next, while x has them the other way round,
        // so the last token of channel 0 sits n_t - 1 whole channel rows in: y[30] for 11 tokens
        // and 3 channels.
        EXPECT_NEAR(y[(c.n_t - 1) * c.d_inner], want, 1e-5);
    }
}

// A scalar decay per head over 16 and 20 state values (the partial sums and
// the rest in order), a per-value decay, two sequences reading their states
// through ids in reverse, groups of heads sharing B and C.
TEST(MetalSequence, SelectiveScanGivesTheCpuBits) {
    backends b;
    // The scalar flag chooses the shape of A: one decay per head, or d_state decays per head.
    // n_group is the head axis of B and C, so with 4 heads and 2 groups two heads read the same B
    // and C.
    struct scan_case { int64_t d_state, head_dim, n_head, n_group, n_tok, n_seq; bool scalar; };
    const scan_case cases[] = {{16, 3, 2, 1, 3, 2, true}, {20, 5, 4, 2, 2, 2, true}, {8, 2, 2, 2, 3, 1, false}};
    for (const scan_case & c : cases) {
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * s = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.d_state, c.head_dim, c.n_head, c.n_seq);
            vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.head_dim, c.n_head, c.n_tok, c.n_seq);
            vorn_tensor * dt = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, c.n_head, c.n_tok, c.n_seq);
            vorn_tensor * A = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.scalar ? 1 : c.d_state, c.n_head);
            vorn_tensor * B = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.d_state, c.n_group, c.n_tok, c.n_seq);
            vorn_tensor * C = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, c.d_state, c.n_group, c.n_tok, c.n_seq);
            vorn_tensor * ids = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, c.n_seq);
            io.add_f32(s, random_f32(vorn_nelements(s), 60, 0.5f));
            io.add_f32(x, random_f32(vorn_nelements(x), 61));
            std::vector<float> d = random_f32(vorn_nelements(dt), 62, 2.0f);
            d[0] = 25.0f;  // above 20: taken as it is
            io.add_f32(dt, d);
            std::vector<float> a = random_f32(vorn_nelements(A), 63);
            // Maps a random value to a decay of -0.5 or below, for example 0.3 to -0.8, so no head
            // gets a zero or growing rate.
            for (float & e : a) e = -0.5f - fabsf(e);
            io.add_f32(A, a);
            io.add_f32(B, random_f32(vorn_nelements(B), 64));
            io.add_f32(C, random_f32(vorn_nelements(C), 65));
            std::vector<int32_t> id(c.n_seq);
            // Reversed slots make the ids matter: with two sequences they are {1, 0}, and a kernel
            // that took its own sequence number instead would start from the wrong state. With one
            // sequence the id is just 0.
            for (int64_t i = 0; i < c.n_seq; ++i) id[i] = (int32_t) (c.n_seq - 1 - i);
            io.add(ids, id.data(), id.size() * 4);
            io.out.push_back(vorn_ssm_scan(ctx, s, x, dt, A, B, C, ids));
        });
        expect_same(r, "ssm_scan");
        ASSERT_EQ(r.pipelines.size(), 1u);
        EXPECT_EQ(r.pipelines[0], "kernel_ssm_scan_f32");
    }
}

// State slot ids outside the input states: the CPU stops on them; the GPU
// reads no state for that sequence and gives it zeros (outputs and final
// state), the other sequences exactly what they give with valid ids.
TEST(MetalSequence, SelectiveScanWithABadSlotIdGivesZeros) {
    backends b;
    const int64_t d_state = 16, head_dim = 3, n_head = 2, n_tok = 2, n_seq = 3;
    // The values are drawn once, outside the graph, so the runs below differ in their ids alone
    // and their results can be compared element by element.
    const std::vector<float> sv = random_f32(d_state * head_dim * n_head * n_seq, 66, 0.5f);
    const std::vector<float> xv = random_f32(head_dim * n_head * n_tok * n_seq, 67);
    const std::vector<float> dv = random_f32(n_head * n_tok * n_seq, 68);
    std::vector<float> av = random_f32(n_head, 69);
    for (float & e : av) e = -0.5f - fabsf(e);
    const std::vector<float> bv = random_f32(d_state * n_tok * n_seq, 70), cv = random_f32(d_state * n_tok * n_seq, 71);
    // Returns a graph builder for one set of ids. The ids are captured by value, so the builder
    // does not depend on the argument's lifetime; the input vectors are captured by reference and
    // outlive each run.
    auto graph = [&](const std::vector<int32_t> & id) {
        return [&, id](vorn_context * ctx, graph_io & io) {
            vorn_tensor * s = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, d_state, head_dim, n_head, n_seq);
            vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, head_dim, n_head, n_tok, n_seq);
            vorn_tensor * dt = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, n_head, n_tok, n_seq);
            vorn_tensor * A = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 1, n_head);
            vorn_tensor * B = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, d_state, 1, n_tok, n_seq);
            vorn_tensor * C = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, d_state, 1, n_tok, n_seq);
            vorn_tensor * ids = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, n_seq);
            io.add_f32(s, sv);
            io.add_f32(x, xv);
            io.add_f32(dt, dv);
            io.add_f32(A, av);
            io.add_f32(B, bv);
            io.add_f32(C, cv);
            io.add(ids, id.data(), id.size() * 4);
            io.out.push_back(vorn_ssm_scan(ctx, s, x, dt, A, B, C, ids));
        };
    };
    // The valid run is first held to the CPU and then serves as the expected result for the bad
    // ids. In {2, 0, 1} no sequence reads the slot of its own number.
    const results good = run(b, graph({2, 0, 1}));
    expect_same(good, "ssm_scan, valid ids");
    const std::vector<float> want = as<float>(good.gpu[0]);
    // The result holds the outputs of all the sequences first and their final states after them.
    // Here ny is 3 * 2 * 2 = 12 and ns is 16 * 3 * 2 = 96, so the states of sequence q start at 36
    // + 96 * q.
    const int64_t ny = head_dim * n_head * n_tok, ns = d_state * head_dim * n_head;  // per sequence
    struct bad_case { int32_t id; int64_t seq; };
    // The ids cover the first value past the end (3), a negative one and the largest int32, each
    // placed in a different sequence, so each position is once the one that turns to zeros.
    for (const bad_case & c : {bad_case{(int32_t) n_seq, 0}, bad_case{-1, 1}, bad_case{INT32_MAX, 2}}) {
        std::vector<int32_t> id = {2, 0, 1};
        id[c.seq] = c.id;
        const results r = run(b, graph(id), false);
        const std::vector<float> got = as<float>(r.gpu[0]);
        ASSERT_EQ(got.size(), want.size());
        for (int64_t q = 0; q < n_seq; ++q) {
            for (int64_t i = 0; i < ny; ++i) {
                const size_t at = (size_t) (q * ny + i);
                // Equality without a tolerance: a bad id in one sequence must leave no trace in
                // its neighbours, not even a rounding difference.
                ASSERT_EQ(got[at], q == c.seq ? 0.0f : want[at]) << "id " << c.id << ", sequence " << q << ", output " << i;
            }
            for (int64_t i = 0; i < ns; ++i) {
                // Skips the outputs of all three sequences, then the states of the sequences
                // before q; the final state of sequence 1 starts at 36 + 96 = 132.
                const size_t at = (size_t) (n_seq * ny + q * ns + i);
                ASSERT_EQ(got[at], q == c.seq ? 0.0f : want[at]) << "id " << c.id << ", sequence " << q << ", state " << i;
            }
        }
    }
}

// Both versions share one graph builder. They differ in the number of inputs, in which input is
// the decay, and in wkv6 having one input without a token axis; the conditions on i below encode
// those positions and have to follow the argument order of the two calls at the end.
TEST(MetalSequence, RwkvRecurrencesGiveTheCpuBits) {
    backends b;
    // T counts the tokens of both sequences together: the inputs have no sequence axis, and n_seqs
    // shows up in the state alone.
    const int64_t S = 64, H = 2, T = 4, n_seqs = 2;
    const int64_t n = S * H * T;
    for (bool v7 : {false, true}) {
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            std::vector<vorn_tensor *> t;
            for (int i = 0; i < (v7 ? 6 : 5); ++i) {
                // Input 3 of wkv6 is one S x H table used for all tokens, hence two dimensions and
                // S * H values where the others have n.
                const bool bonus = !v7 && i == 3;
                vorn_tensor * x = bonus ? vorn_new_tensor_2d(ctx, VORN_TYPE_F32, S, H) : vorn_new_tensor_3d(ctx, VORN_TYPE_F32, S, H, T);
                std::vector<float> v = random_f32(bonus ? S * H : n, 20 + i, 0.5f);
                // decays in (0, 1): the states stay bounded
                if ((!v7 && i == 4) || (v7 && i == 1)) {
                    // Halves the distance from the edges of (0, 1): a draw of 0.5 becomes 0.7 and
                    // a draw of -0.5 becomes 0.3.
                    for (float & e : v) e = 0.5f + 0.4f * e;
                }
                io.add_f32(x, v);
                t.push_back(x);
            }
            // One S x S matrix per head, flattened: 64 * 64 * 2 = 8192 values for each sequence.
            vorn_tensor * state = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, S * S * H, n_seqs);
            io.add_f32(state, random_f32(S * S * H * n_seqs, 30, 0.1f));
            io.out.push_back(v7 ? vorn_rwkv_wkv7(ctx, t[0], t[1], t[2], t[3], t[4], t[5], state)
                                : vorn_rwkv_wkv6(ctx, t[0], t[1], t[2], t[3], t[4], state));
        });
        expect_same(r, v7 ? "wkv7" : "wkv6");
        ASSERT_EQ(r.pipelines.size(), 1u);
        EXPECT_EQ(r.pipelines[0], v7 ? "kernel_rwkv_wkv7_f32" : "kernel_rwkv_wkv6_f32");
    }
}

TEST(MetalSequence, TriangularSolveAndHyperConnectionsGiveTheCpuBits) {
    backends b;
    // a well-conditioned lower triangle: a dominant diagonal
    const int64_t N = 7, K = 37;
    // Two matrices back to back. The part above the diagonal keeps its random values on purpose of
    // the layout: the reference below reads the lower triangle alone, so a solve that used the
    // upper part would miss it.
    std::vector<float> a = random_f32(N * N * 2, 40, 0.3f);
    for (int64_t m = 0; m < 2; ++m) {
        // The diagonal runs from 2.0 to 2.6. With off-diagonal values within 0.3, the last row has
        // at most 6 * 0.3 = 1.8 beside its 2.6, so substitution does not amplify the rounding.
        for (int64_t i = 0; i < N; ++i) a[m * N * N + i * N + i] = 2.0f + 0.1f * i;
    }
    // K right-hand sides are solved at once, stored with the column index innermost: the entry for
    // row j and column c is at j * K + c. The odd K leaves a remainder for any even lane width.
    const std::vector<float> rhs = random_f32(K * N * 2, 41);
    const int64_t n_embd = 37, n_tok = 3;
    results r = run(b, [&](vorn_context * ctx, graph_io & io) {
        vorn_tensor * ta = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, N, N, 2);
        vorn_tensor * tb = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, K, N, 2);
        io.add_f32(ta, a);
        io.add_f32(tb, rhs);
        // The flags ask for A on the left, its lower triangle, and a diagonal that is read and not
        // taken as ones; the reference matches this by dividing by the diagonal. This output comes
        // first, and the checks after the run pick outputs by the order of these pushes.
        io.out.push_back(vorn_solve_tri(ctx, ta, tb, true, true, false));

        vorn_tensor * mixes = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 24, n_tok);
        vorn_tensor * scale = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 3);
        vorn_tensor * base = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 24);
        io.add_f32(mixes, random_f32(24 * n_tok, 42));
        io.add_f32(scale, {0.5f, 0.25f, 1.5f});
        io.add_f32(base, random_f32(24, 43));
        // The same inputs are combined with one round and with four. Both are held to the CPU, but
        // the column-sum check below reads the one-round result, which is output 1.
        io.out.push_back(vorn_dsv4_hc_comb(ctx, mixes, scale, base, 1, 1e-6f));
        io.out.push_back(vorn_dsv4_hc_comb(ctx, mixes, scale, base, 4, 1e-6f));

        // Four streams of n_embd values per token. The tensor feeds both the mix before the block
        // and the one after it, so it is registered as an input once.
        vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, n_embd, 4, n_tok);
        vorn_tensor * w = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 4, n_tok);
        io.add_f32(x, random_f32(n_embd * 4 * n_tok, 44));
        io.add_f32(w, random_f32(4 * n_tok, 45));
        io.out.push_back(vorn_dsv4_hc_pre(ctx, x, w));

        vorn_tensor * y = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, n_embd, n_tok);
        vorn_tensor * post = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 4, n_tok);
        vorn_tensor * comb = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 4, 4, n_tok);
        io.add_f32(y, random_f32(n_embd * n_tok, 46));
        io.add_f32(post, random_f32(4 * n_tok, 47));
        io.add_f32(comb, random_f32(16 * n_tok, 48));
        io.out.push_back(vorn_dsv4_hc_post(ctx, y, x, post, comb));
    });
    expect_same(r, "solve_tri and hyper-connections");
    // the solve against substitution in double
    const std::vector<float> xs = as<float>(r.gpu[0]);
    for (int64_t m = 0; m < 2; ++m) {
        for (int64_t c = 0; c < K; ++c) {
            std::vector<double> x(N);
            // Forward substitution: row j needs the solved values of the rows before it, so j must
            // rise. For row 2 this is x2 = (b2 - a20 * x0 - a21 * x1) / 2.2.
            for (int64_t j = 0; j < N; ++j) {
                double s = rhs[m * K * N + j * K + c];
                for (int64_t i = 0; i < j; ++i) s -= (double) a[m * N * N + j * N + i] * x[i];
                x[j] = s / a[m * N * N + j * N + j];
                // Checked inside the loop, so a failure names the earliest wrong row; later rows
                // build on it and would differ as well.
                ASSERT_NEAR(xs[m * K * N + j * K + c], x[j], 1e-5) << "column " << c << ", row " << j;
            }
        }
    }
    // one round: every column of the combination sums to 1 (less eps)
    const std::vector<float> comb1 = as<float>(r.gpu[1]);
    for (int64_t t = 0; t < n_tok; ++t) {
        for (int64_t d = 0; d < 4; ++d) {
            double s = 0;
            // The destination d is the inner index and src steps by 4, so for d = 1 of the first
            // token the sum takes elements 1, 5, 9 and 13.
            for (int64_t src = 0; src < 4; ++src) s += comb1[t * 16 + src * 4 + d];
            EXPECT_NEAR(s, 1.0, 1e-5);
        }
    }
}

// S_v 32 and 64, a scalar and a per-channel gate, one and two snapshots,
// heads of q and k shared: against a double-precision recurrence.
TEST(MetalSequence, GatedDeltaNetFollowsAReference) {
    backends b;
    // H counts the heads of v, the gate and the state, Hk those of q and k. K is the number of
    // state snapshots the operator returns, and vector_gate chooses between one gate per head and
    // one per channel.
    struct gdn_case { int64_t S, H, Hk, T, n_seqs; bool vector_gate; int K; };
    const gdn_case cases[] = {{32, 2, 1, 3, 2, false, 1}, {64, 1, 1, 4, 1, true, 2}, {32, 2, 2, 2, 1, true, 2}};
    for (const gdn_case & c : cases) {
        const int64_t S = c.S, H = c.H, T = c.T, ns = c.n_seqs;
        const std::vector<float> q = random_f32(S * c.Hk * T * ns, 50, 0.3f), k = random_f32(S * c.Hk * T * ns, 51, 0.3f);
        const std::vector<float> v = random_f32(S * H * T * ns, 52);
        const int64_t gw = c.vector_gate ? S : 1;
        std::vector<float> g = random_f32(gw * H * T * ns, 53, 0.2f), beta = random_f32(H * T * ns, 54);
        // The gates are logarithms: the recurrence multiplies by their exponential. A gate of -0.3
        // keeps about 0.74 of the state at each token, so centring them there makes the state
        // fade.
        for (float & e : g) e = -0.3f + e;
        for (float & e : beta) e = 0.5f + 0.4f * e;
        const std::vector<float> st = random_f32(S * S * H * ns, 55, 0.2f);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * tq = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, S, c.Hk, T, ns);
            vorn_tensor * tk = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, S, c.Hk, T, ns);
            vorn_tensor * tv = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, S, H, T, ns);
            vorn_tensor * tg = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, gw, H, T, ns);
            vorn_tensor * tb = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 1, H, T, ns);
            vorn_tensor * ts = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, S, S, H, ns);
            io.add_f32(tq, q);
            io.add_f32(tk, k);
            io.add_f32(tv, v);
            io.add_f32(tg, g);
            io.add_f32(tb, beta);
            io.add_f32(ts, st);
            io.out.push_back(vorn_gated_delta_net(ctx, tq, tk, tv, tg, tb, ts, c.K));
        });
        ASSERT_EQ(r.pipelines.size(), 1u);
        // The name's suffix is the head size in units of 32: _1 for 32 and _2 for 64.
        EXPECT_EQ(r.pipelines[0], "kernel_gated_delta_net_f32_" + std::to_string(S / 32));
        const std::vector<float> got = as<float>(r.gpu[0]);
        const std::vector<float> cpu = as<float>(r.cpu[0]);
        // The result is the outputs followed by K full sets of states. In the first case that is
        // 32 * 2 * 3 * 2 = 384 outputs and 32 * 32 * 2 * 2 = 4096 state values, 4480 in all.
        ASSERT_EQ(got.size(), (size_t) (S * H * ns * (T + c.K * S)));
        const int64_t set_size = S * S * H * ns;
        for (int64_t s = 0; s < ns; ++s) {
            for (int64_t h = 0; h < H; ++h) {
                // A double copy of this head's starting state, which the token loop then updates
                // in place. It has to be made outside that loop, since each token continues from
                // the state the one before left.
                std::vector<double> M(st.begin() + (s * H + h) * S * S, st.begin() + (s * H + h + 1) * S * S);
                for (int64_t t = 0; t < T; ++t) {
                    const float * gt = &g[((s * T + t) * H + h) * gw];
                    for (int64_t i = 0; i < S; ++i) {
                        // The decay comes before the state is read for this token. A per-channel
                        // gate scales column j by its own factor; a scalar gate scales the whole
                        // matrix by the one value at gt[0].
                        for (int64_t j = 0; j < S; ++j) M[i * S + j] *= exp((double) gt[c.vector_gate ? j : 0]);
                    }
                    // Heads of v beyond those of q and k wrap around: with H = 2 and Hk = 1 both
                    // heads use head 0, with Hk = 2 each has its own.
                    const float * qt = &q[((s * T + t) * c.Hk + h % c.Hk) * S];
                    const float * kt = &k[((s * T + t) * c.Hk + h % c.Hk) * S];
                    const float * vt = &v[((s * T + t) * H + h) * S];
                    const double bt = beta[(s * T + t) * H + h];
                    for (int64_t i = 0; i < S; ++i) {
                        double kv = 0;
                        for (int64_t j = 0; j < S; ++j) kv += M[i * S + j] * kt[j];
                        // The correction moves the row's answer for this key towards v by the
                        // share beta: with beta 0.5, a target of 1 and a present answer of 0.2, d
                        // is 0.4. Each row reads and changes itself alone, so updating in place
                        // does not disturb the rows after it.
                        const double d = bt * (vt[i] - kv);
                        for (int64_t j = 0; j < S; ++j) M[i * S + j] += d * kt[j];
                    }
                    // The output is read from the state after the update, so this cannot be folded
                    // into the loop above without keeping that order. mag adds up the absolute
                    // terms: rounding error grows with them even where the sum itself cancels to
                    // almost nothing.
                    for (int64_t i = 0; i < S; ++i) {
                        double y = 0, mag = 0;
                        for (int64_t j = 0; j < S; ++j) {
                            y += M[i * S + j] * qt[j];
                            mag += fabs(M[i * S + j] * qt[j]);
                        }
                        y /= sqrt((double) S);
                        // dot products of S terms over a few tokens of state
                        const double tol = 1e-5 + 8.0 * S * 0x1p-24 * (mag + 1.0);
                        const size_t at = ((s * T + t) * H + h) * S + i;
                        ASSERT_NEAR(got[at], y, tol) << "S " << S << ", token " << t << ", row " << i;
                        // The CPU kernel is held to the same reference and tolerance, not compared
                        // with the GPU, because the two may round their dot products differently.
                        ASSERT_NEAR(cpu[at], y, tol);
                    }
                    // Snapshots are stored newest first. With T = 4 and K = 2, token 3 goes to
                    // slot 0, token 2 to slot 1, and tokens 0 and 1 get -1, meaning their state is
                    // not returned. With K = 1 the last token alone is kept, in slot 0.
                    const int64_t slot = c.K == 1 ? (t == T - 1 ? 0 : -1) : (T - 1 - t < c.K ? T - 1 - t : -1);
                    if (slot >= 0) {
                        for (int64_t e = 0; e < S * S; ++e) {
                            // Past all the outputs, then past the newer snapshot sets, then to
                            // this sequence and head. In the second case the outputs take 64 * 4 =
                            // 256 values and a set 4096, so slot 1 starts at 4352.
                            const size_t at = S * H * T * ns + slot * set_size + (s * H + h) * S * S + e;
                            ASSERT_NEAR(got[at], M[e], 1e-5 + 1e-5 * fabs(M[e])) << "snapshot " << slot << ", element " << e;
                        }
                    }
                }
            }
        }
    }
}

// The transform's kernels dispatched directly: a row of ones gives sqrt(n)
// first and zeros after; random rows give the bits of float butterflies in
// increasing span (the CPU kernel's order), for every row length and for
// an odd row count (the last threadgroup half used).
TEST(MetalSequence, HadamardKernelsGiveTheButterflyBits) {
    // Declared before the device, so it is destroyed after it.
    standin on;
    device_ptr dev = make_device();
    ASSERT_NE(dev->library, nullptr);
    for (int n : {64, 128, 256, 512}) {
        const int nrows = 3;
        std::vector<float> x = random_f32((size_t) n * nrows, 70 + n);
        for (int i = 0; i < n; ++i) x[i] = 1.0f;
        mtl::buffer * in = dev->mtl_device->new_buffer(x.size() * 4, mtl::STORAGE_SHARED);
        mtl::buffer * out = dev->mtl_device->new_buffer(x.size() * 4, mtl::STORAGE_SHARED);
        memcpy(in->contents(), x.data(), x.size() * 4);
        // Bytes of 0xff read as NaN, which equals nothing, so an element the kernel fails to write
        // cannot pass the comparisons below by chance.
        memset(out->contents(), 0xff, x.size() * 4);
        vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_fwht(dev->library, n);
        ASSERT_NE(p.pipeline, nullptr) << n;
        vorn_metal_kargs_fwht args = {nrows};
        mtl::command_buffer * cb = dev->mtl_queue->new_command_buffer();
        mtl::compute_command_encoder * enc = cb->new_compute_encoder(mtl::DISPATCH_CONCURRENT);
        enc->set_compute_pipeline_state(p.pipeline->obj);
        // The slots are part of the kernel's interface: arguments at 0, input rows at 1, output
        // rows at 2.
        enc->set_bytes(&args, sizeof args, 0);
        enc->set_buffer(in, 0, 1);
        enc->set_buffer(out, 0, 2);
        // One threadgroup takes two rows, so the count is rounded up: 3 rows need (3 + 1) / 2 = 2
        // groups, the second with a single row to do.
        enc->dispatch_threadgroups({(uint32_t) (nrows + 1) / 2, 1, 1}, {64, 1, 1});
        enc->end_encoding();
        cb->commit();
        // The commit returns before the work is done. The shared memory of the output may be read
        // only after this wait, and the status is final only then.
        cb->wait_until_completed();
        EXPECT_EQ(cb->status(), mtl::STATUS_COMPLETED);
        mtl::release(cb);

        // Points into the output buffer's own memory, so both buffers are released only at the end
        // of the pass, after the last comparison.
        const float * y = static_cast<const float *>(out->contents());
        // No tolerance is needed: adding two equal floats doubles them exactly and subtracting
        // them gives zero. For 64 the scaled ones are 1/8, and six doublings give 8.
        EXPECT_EQ(y[0], sqrtf((float) n)) << n;
        for (int i = 1; i < n; ++i) ASSERT_EQ(y[i], 0.0f) << n << ", element " << i;
        const float scale = 1.0f / sqrtf((float) n);
        for (int r = 1; r < nrows; ++r) {
            std::vector<float> w(x.begin() + (size_t) r * n, x.begin() + (size_t) (r + 1) * n);
            // Scaling comes before the butterflies, and the order shows in the bits: for 128 and
            // 512 the factor is not a power of two, so scaling the finished sums could round
            // differently.
            for (float & e : w) e *= scale;
            // h is the distance between the two partners and doubles with each pass: 1, 2, 4 up to
            // n / 2, six passes for 64. Blocks of 2 * h are independent of each other within a
            // pass.
            for (int h = 1; h < n; h *= 2) {
                for (int s0 = 0; s0 < n; s0 += 2 * h) {
                    for (int j = 0; j < h; ++j) {
                        // Both partners are copied before either is written, since the second
                        // result still needs the old value of the first.
                        const float a = w[s0 + j], b = w[s0 + j + h];
                        w[s0 + j] = a + b;
                        w[s0 + j + h] = a - b;
                    }
                }
            }
            for (int i = 0; i < n; ++i) ASSERT_EQ(y[(size_t) r * n + i], w[i]) << n << ", row " << r << ", element " << i;
        }
        mtl::release(in);
        mtl::release(out);
    }
}

// A product carrying the transform hint reaches the transform kernels
// through the graph: the CPU's bits, src0 never read (it holds NaN), for
// every row length, one and several rows; row lengths without a kernel stay
// with the CPU.
TEST(MetalSequence, HintedProductIsTheTransform) {
    backends b;
    struct hint_case { int64_t n, rows, mats; };
    const hint_case cases[] = {{64, 1, 1}, {128, 3, 1}, {256, 2, 2}, {512, 1, 1}};
    for (const hint_case & c : cases) {
        const std::vector<float> sx = random_f32(c.n * c.rows * c.mats, 90 + (int) c.n);
        // One use of this matrix would spread NaN into the output. Should both sides use it, their
        // NaNs might even match as bytes in expect_same; the sum check at the end still fails, as
        // a NaN is near nothing.
        const std::vector<float> nan_h((size_t) (c.n * c.n), NAN);
        results r = run(b, [&](vorn_context * ctx, graph_io & io) {
            vorn_tensor * h = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, c.n, c.n);
            vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, c.n, c.rows, c.mats);
            io.add_f32(h, nan_h);
            io.add_f32(x, sx);
            vorn_tensor * y = vorn_mul_mat(ctx, h, x);
            // The hint is written into the finished node, as the call that builds the product
            // takes no argument for it. The matrix stays in place as src0 and gives the node its
            // shape.
            y->op_params[1] = VORN_MUL_MAT_HINT_FWHT;
            io.out.push_back(y);
        });
        expect_same(r, "hinted product of " + std::to_string(c.n));
        ASSERT_EQ(r.pipelines.size(), 1u);
        EXPECT_EQ(r.pipelines[0], "kernel_fwht_f32_" + std::to_string(c.n));
        // the first element of a row is its sum over sqrt(n)
        const std::vector<float> y = as<float>(r.gpu[0]);
        double want = 0;
        for (int64_t i = 0; i < c.n; ++i) want += sx[i];
        EXPECT_NEAR(y[0], want / sqrt((double) c.n), 1e-4) << c.n;
    }

    // From here nodes are built only to ask whether the device takes them; none is computed, so
    // their tensors are given no data.
    standin on;
    device_ptr dev = make_device();
    vorn_context * ctx = vorn_init({8 << 20, nullptr, true});
    auto hinted = [&](int64_t n, int64_t rows, vorn_type t, int32_t hint) {
        vorn_tensor * y = vorn_mul_mat(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_F32, n, n), vorn_new_tensor_2d(ctx, t, n, rows));
        y->op_params[1] = hint;
        return y;
    };
    // The view takes the first 64 values of each 128-value row and keeps the wide row stride, so
    // its rows are 256 bytes long but start 512 bytes apart. Type and length would qualify; the
    // gap between rows is what gets it refused.
    vorn_tensor * wide = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 128, 4);
    vorn_tensor * strided = vorn_mul_mat(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 64),
                                         vorn_view_2d(ctx, wide, 64, 4, wide->nb[1], 0));
    strided->op_params[1] = VORN_MUL_MAT_HINT_FWHT;
    struct row { const char * what; vorn_tensor * node; bool want; };
    // The refused lengths lie below the smallest kernel, above the largest and between two of
    // them. The last row is accepted although it carries no hint, since it is then an ordinary
    // product; an unknown hint value is refused instead of being treated as none.
    const row rows[] = {
        {"rows of 64", hinted(64, 2, VORN_TYPE_F32, VORN_MUL_MAT_HINT_FWHT), true},
        {"rows of 512", hinted(512, 1, VORN_TYPE_F32, VORN_MUL_MAT_HINT_FWHT), true},
        {"rows of 96", hinted(96, 2, VORN_TYPE_F32, VORN_MUL_MAT_HINT_FWHT), false},
        {"rows of 1024", hinted(1024, 1, VORN_TYPE_F32, VORN_MUL_MAT_HINT_FWHT), false},
        {"rows of 32", hinted(32, 2, VORN_TYPE_F32, VORN_MUL_MAT_HINT_FWHT), false},
        {"F16 rows", hinted(64, 2, VORN_TYPE_F16, VORN_MUL_MAT_HINT_FWHT), false},
        {"rows apart", strided, false},
        {"unknown hint", hinted(64, 2, VORN_TYPE_F32, 7), false},
        {"no hint", hinted(64, 2, VORN_TYPE_F32, VORN_MUL_MAT_HINT_NONE), true},
    };
    for (const row & r : rows) EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), r.node), r.want) << r.what;
    vorn_free(ctx);
}

// The recurrences in reversed lane and threadgroup orders, on several
// workers: the same bytes.
TEST(MetalSequence, ReversedOrdersGiveTheSameBytes) {
    backends b;
    const int64_t S = 64, H = 2, T = 2;
    // The seeds are fixed, so each call builds the same graph with the same inputs and the runs
    // differ only in how they are executed.
    auto build = [&](vorn_context * ctx, graph_io & io) {
        std::vector<vorn_tensor *> t;
        for (int i = 0; i < 6; ++i) {
            vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, S, H, T);
            std::vector<float> v = random_f32(S * H * T, 80 + i, 0.5f);
            // Input 1 is the decay of wkv7, moved towards the middle of (0, 1) to keep the state
            // bounded.
            if (i == 1) {
                for (float & e : v) e = 0.5f + 0.4f * e;
            }
            io.add_f32(x, v);
            t.push_back(x);
        }
        vorn_tensor * state = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, S * S * H, 1);
        io.add_f32(state, random_f32(S * S * H, 90, 0.1f));
        io.out.push_back(vorn_rwkv_wkv7(ctx, t[0], t[1], t[2], t[3], t[4], t[5], state));
        vorn_tensor * g = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 1, H, T);
        vorn_tensor * beta = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 1, H, T);
        vorn_tensor * st = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, S, S, H);
        io.add_f32(g, random_f32(H * T, 91, 0.1f));
        io.add_f32(beta, random_f32(H * T, 92, 0.5f));
        io.add_f32(st, random_f32(S * S * H, 93, 0.1f));
        // The second recurrence takes q, k and v from inputs of the first and skips t[1], the
        // decay. Both sit in one graph, so each run compares two outputs.
        io.out.push_back(vorn_gated_delta_net(ctx, t[0], t[2], t[3], g, beta, st, 1));
    };
    // The reference run must come before the first exec_mode is made, so that it uses the default
    // order.
    const results base = run(b, build);
    for (const vorn_gpu::exec_options & o : {vorn_gpu::exec_options{1, true, true, false}, vorn_gpu::exec_options{3, true, false, true}}) {
        // Lives for one pass of the loop, so the run has to happen inside the same scope as this
        // object.
        exec_mode m(o);
        const results r = run(b, build);
        ASSERT_EQ(r.gpu.size(), base.gpu.size());
        // Compares GPU bytes with GPU bytes, which is stricter than expect_same: even 0 against -0
        // counts as a difference.
        for (size_t i = 0; i < r.gpu.size(); ++i) EXPECT_EQ(r.gpu[i], base.gpu[i]) << "output " << i;
    }
}

// The lightning indexer's inputs: 64 heads of 128 values, keys of any type
// (values from the reference quantiser, kept as they decode), a half mask
// with some -inf cells, broadcast over streams when mask_ne3 is below them.
struct indexer_case {
    vorn_type kt;
    // mask_ne3 is the stream axis of the mask: 1 shares one mask among the streams, a value equal
    // to n_seq gives each its own.
    int64_t n_kv, n_batch, n_seq, mask_ne3;
};

// Keeps the keys and the mask in two forms: the stored bytes and half bits that go into the
// tensors, and the floats they decode to, from which the test computes its expected scores.
struct indexer_inputs {
    std::vector<float> q, k, w, m;  // k as it decodes, m as halves widen
    bytes kbytes;
    std::vector<uint16_t> mbits;
};

// Draws the four inputs from four consecutive seeds, so a case is reproducible from its seed
// alone.
indexer_inputs indexer_data(const indexer_case & c, uint64_t seed) {
    const int64_t D = 128, H = 64;
    indexer_inputs in;
    in.q = random_f32(D * H * c.n_batch * c.n_seq, seed);
    in.k = random_f32(D * c.n_kv * c.n_seq, seed + 1);
    in.w = random_f32(H * c.n_batch * c.n_seq, seed + 2);
    if (c.kt == VORN_TYPE_F32) {
        in.kbytes.resize(in.k.size() * 4);
        memcpy(in.kbytes.data(), in.k.data(), in.kbytes.size());
    } else {
        const int64_t rows = c.n_kv * c.n_seq;
        in.kbytes.resize(vorn_row_size(c.kt, D) * rows);
        vorn_quantize_chunk(c.kt, in.k.data(), in.kbytes.data(), 0, rows, D, nullptr);
        // Overwrites the random keys with what the stored bytes decode to. It must follow the
        // quantising, which reads the originals; without it the expected scores would include the
        // quantisation error, far above the rounding bounds of the test.
        vorn_get_type_traits(c.kt)->to_float(in.kbytes.data(), in.k.data(), D * rows);
    }
    const std::vector<float> mv = random_f32(c.n_kv * c.n_batch * c.mask_ne3, seed + 3, 2.0f);
    for (size_t i = 0; i < mv.size(); ++i) {
        // Cells 4, 15, 26 and so on are masked out. The smallest mask in the cases has 7 cells, so
        // each case has at least one; and as 11 divides none of the key counts except where a row
        // is short, the masked column shifts from row to row.
        in.mbits.push_back(vorn_fp32_to_fp16(i % 11 == 4 ? -INFINITY : mv[i]));
        in.m.push_back(vorn_fp16_to_fp32(in.mbits.back()));
    }
    return in;
}

// Shared by the CPU comparison and the reversed-order test, so both run the same graph. The keys
// have a head axis of 1: all 64 query heads are matched against the same 128 values.
void indexer_graph(vorn_context * ctx, graph_io & io, const indexer_case & c, const indexer_inputs & in) {
    vorn_tensor * q = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 128, 64, c.n_batch, c.n_seq);
    vorn_tensor * k = vorn_new_tensor_4d(ctx, c.kt, 128, 1, c.n_kv, c.n_seq);
    vorn_tensor * w = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 64, c.n_batch, 1, c.n_seq);
    vorn_tensor * m = vorn_new_tensor_4d(ctx, VORN_TYPE_F16, c.n_kv, c.n_batch, 1, c.mask_ne3);
    io.add_f32(q, in.q);
    io.add(k, in.kbytes.data(), in.kbytes.size());
    io.add_f32(w, in.w);
    io.add(m, in.mbits.data(), in.mbits.size() * 2);
    io.out.push_back(vorn_lightning_indexer(ctx, q, k, w, m));
}

// Every key type; key counts below, at and past one threadgroup's 64 and
// batches past one threadgroup's 8 rows; two streams, the mask shared by
// both or one each. The GPU rounds the keys to half and forms each dot
// product as 16 fused 8 x 8 steps in value order, the CPU keeps the keys'
// float values and sums in its own lanes: the two are held to a bound from
// those roundings, the GPU also to a double-precision sum over keys rounded
// as it stages them (accumulation only).
TEST(MetalSequence, LightningIndexerFollowsTheCpuForEveryKeyType) {
    backends b;
#if defined(__SANITIZE_THREAD__)
    // the thread checker runs every lane of the stand-in under its own
    // bookkeeping: one case per shape rule, the widest key types
    const indexer_case cases[] = {
        {VORN_TYPE_F16, 70, 9, 1, 1}, {VORN_TYPE_Q4_0, 65, 2, 2, 1}, {VORN_TYPE_Q5_1, 3, 2, 2, 2},
    };
#else
    const indexer_case cases[] = {
        {VORN_TYPE_F32, 70, 9, 2, 1},  {VORN_TYPE_F16, 64, 3, 1, 1},  {VORN_TYPE_BF16, 5, 2, 2, 2},
        {VORN_TYPE_Q4_0, 65, 2, 1, 1}, {VORN_TYPE_Q4_1, 7, 1, 2, 1},  {VORN_TYPE_Q5_0, 9, 10, 1, 1},
        {VORN_TYPE_Q5_1, 3, 2, 2, 2},  {VORN_TYPE_Q8_0, 66, 2, 1, 1},
    };
#endif
    // The relative rounding error of one float operation, 2^-24; the bounds below count operations
    // in this unit.
    const double u = ldexp(1.0, -24);
    for (const indexer_case & c : cases) {
        const std::string what = std::string(vorn_type_name(c.kt)) + ", " + std::to_string(c.n_kv) + " keys, " +
                                 std::to_string(c.n_batch) + " rows, " + std::to_string(c.n_seq) + " streams";
        const indexer_inputs in = indexer_data(c, 100 + (uint64_t) c.kt);
        const results r = run(b, [&](vorn_context * ctx, graph_io & io) { indexer_graph(ctx, io, c, in); });
        ASSERT_EQ(r.pipelines.size(), 1u) << what;
        EXPECT_EQ(r.pipelines[0], std::string("kernel_lightning_indexer_") + vorn_type_name(c.kt));
        const std::vector<float> gpu = as<float>(r.gpu[0]), cpu = as<float>(r.cpu[0]);
        ASSERT_EQ(gpu.size(), (size_t) (c.n_kv * c.n_batch * c.n_seq)) << what;
        for (int64_t i3 = 0; i3 < c.n_seq; ++i3) {
            for (int64_t t = 0; t < c.n_batch; ++t) {
                for (int64_t s = 0; s < c.n_kv; ++s) {
                    const float * kr = &in.k[(i3 * c.n_kv + s) * 128];
                    // staged is the expected score. The magnitudes bound its error: mag_dots
                    // weighs the absolute terms of each dot product by its head's weight,
                    // mag_score takes the weighted dot products themselves.
                    double staged = 0, mag_dots = 0, mag_score = 0, mag_half = 0;
                    for (int64_t h = 0; h < 64; ++h) {
                        const float * qr = &in.q[((i3 * c.n_batch + t) * 64 + h) * 128];
                        double dot = 0, mag = 0;
                        for (int64_t d = 0; d < 128; ++d) {
                            // Rounds the key to half and back, as the GPU does before its
                            // products, so the first bound below covers accumulation error alone.
                            const double kh = vorn_fp16_to_fp32(vorn_fp32_to_fp16(kr[d]));
                            dot += (double) qr[d] * kh;
                            mag += fabs((double) qr[d] * kr[d]);
                        }
                        const double wh = in.w[(i3 * c.n_batch + t) * 64 + h];
                        // A negative dot product counts as zero before the weight is applied: dots
                        // of 2 and -3 with weights 0.5 and 4 give 1.0, not -11.
                        staged += (dot > 0 ? dot : 0) * wh;
                        mag_dots += fabs(wh) * mag;
                        mag_score += fabs(wh * dot);
                    }
                    mag_half = mag_dots;
                    // With one shared mask the remainder is 0 for each stream; with two masks
                    // stream 1 reads its own, which starts n_batch * n_kv cells in.
                    const double mask = in.m[(((i3 % c.mask_ne3) * c.n_batch) + t) * c.n_kv + s];
                    const size_t at = (size_t) ((i3 * c.n_batch + t) * c.n_kv + s);
                    SCOPED_TRACE(what + ": stream " + std::to_string(i3) + ", row " + std::to_string(t) + ", key " +
                                 std::to_string(s));
                    // Masked cells are compared exactly and leave here: the bound would be
                    // infinite and the difference of two infinities is not a number, so the checks
                    // below would say nothing about them.
                    if (std::isinf(mask)) {
                        ASSERT_EQ(gpu[at], (float) mask);
                        ASSERT_EQ(cpu[at], (float) mask);
                        continue;
                    }
                    // dot products of 128 fused steps, 64 fused head steps, the mask added
                    const double acc = 130 * u * mag_dots + 66 * u * mag_score + u * fabs(staged + mask) + 1e-30;
                    // In acc, 130 and 66 are the 128 and 64 steps plus two each, and 1e-30 keeps
                    // the bound above zero when all the terms vanish. The comparison with the CPU
                    // doubles acc because both sides accumulate errors of their own.
                    ASSERT_NEAR(gpu[at], staged + mask, acc);
                    // and the keys' half rounding: 2^-11 of each product
                    ASSERT_NEAR(gpu[at], cpu[at], 2 * acc + ldexp(1.0, -11) * mag_half);
                }
            }
        }
    }
}

// The indexer in reversed lane and threadgroup orders, on several workers:
// the same bytes.
TEST(MetalSequence, LightningIndexerReversedOrdersGiveTheSameBytes) {
    backends b;
#if defined(__SANITIZE_THREAD__)
    const indexer_case c = {VORN_TYPE_Q8_0, 65, 2, 1, 1};  // two threadgroups
#else
    // Threadgroups cover 64 keys by 8 rows, so 70 keys and 9 rows spread over 2 * 2 = 4 of them,
    // which gives a reversed group order something to change.
    const indexer_case c = {VORN_TYPE_Q8_0, 70, 9, 1, 1};
#endif
    const indexer_inputs in = indexer_data(c, 300);
    auto build = [&](vorn_context * ctx, graph_io & io) { indexer_graph(ctx, io, c, in); };
    const results base = run(b, build);
    for (const vorn_gpu::exec_options & o : {vorn_gpu::exec_options{1, true, true, false}, vorn_gpu::exec_options{3, true, false, true}}) {
        exec_mode m(o);
        const results r = run(b, build);
        ASSERT_EQ(r.gpu.size(), 1u);
        EXPECT_EQ(r.gpu[0], base.gpu[0]);
    }
}

// Asks the device about nodes on both sides of each limit, without computing any. Each refused
// indexer node departs from an accepted one in a single respect, so a wrong answer points at the
// rule concerned.
TEST(MetalSequence, SupportRowsRefuseWhatHasNoInstance) {
    standin on;
    device_ptr dev = make_device();
    vorn_context * ctx = vorn_init({8 << 20, nullptr, true});
    auto f32 = [&](int64_t a, int64_t b2, int64_t c, int64_t d) { return vorn_new_tensor_4d(ctx, VORN_TYPE_F32, a, b2, c, d); };
    struct row { const char * what; vorn_tensor * node; bool want; };
    auto gdn = [&](int64_t S) {
        return vorn_gated_delta_net(ctx, f32(S, 2, 3, 1), f32(S, 2, 3, 1), f32(S, 2, 3, 1), f32(1, 2, 3, 1), f32(1, 2, 3, 1),
                                    f32(S, S, 2, 1), 1);
    };
    // One tensor stands in for four of the inputs, which is enough here because the node is never
    // run and its shapes and types are what counts.
    auto wkv6 = [&](int64_t S) {
        vorn_tensor * k = f32(S, 2, 2, 1);
        return vorn_rwkv_wkv6(ctx, k, k, k, f32(S, 2, 1, 1), k, f32(S * S * 2, 1, 1, 1));
    };
    auto indexer = [&](int64_t D, int64_t H, vorn_type kt) {
        return vorn_lightning_indexer(ctx, f32(D, H, 3, 2), vorn_new_tensor_4d(ctx, kt, D, 1, 5, 2), f32(H, 3, 1, 2),
                                      vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 5, 3, 1, 1));
    };
    // queries read as every other value of wider rows
    vorn_tensor * wide_q = f32(256, 64, 3, 2);
    vorn_tensor * strided_q = vorn_lightning_indexer(
        ctx, vorn_view_4d(ctx, wide_q, 128, 64, 3, 2, wide_q->nb[1], wide_q->nb[2], wide_q->nb[3], 0), f32(128, 1, 5, 2),
        f32(64, 3, 1, 2), vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 5, 3, 1, 1));
    // A step of 8 bytes reads every second float: 128 values then span 1024 bytes, exactly one
    // 256-value row. It is set on the finished node's source, since the view call takes strides
    // for the outer axes only.
    strided_q->src[0]->nb[0] = 8;
    // a hand-made node whose keys end before its result's columns
    vorn_tensor * short_keys = indexer(128, 64, VORN_TYPE_F32);
    // Swapped in after the node was built, so the result and the mask keep 5 columns while only 4
    // keys remain.
    short_keys->src[1] = f32(128, 1, 4, 2);
    const row rows[] = {
        {"delta net S_v 32", gdn(32), true},   {"delta net S_v 64", gdn(64), true},
        {"delta net S_v 128", gdn(128), true}, {"delta net S_v 96 (no instance)", gdn(96), false},
        {"delta net S_v 48", gdn(48), false},  {"wkv6 heads of 64", wkv6(64), true},
        {"wkv6 heads of 32", wkv6(32), false},
        {"indexer, f32 keys", indexer(128, 64, VORN_TYPE_F32), true},
        {"indexer, q4_0 keys", indexer(128, 64, VORN_TYPE_Q4_0), true},
        {"indexer, q1_0 keys (no instance)", indexer(128, 64, VORN_TYPE_Q1_0), false},
        {"indexer, iq4_nl keys", indexer(128, 64, VORN_TYPE_IQ4_NL), false},
        {"indexer, heads of 64 values", indexer(64, 64, VORN_TYPE_F32), false},
        {"indexer, 32 heads", indexer(128, 32, VORN_TYPE_F32), false},
        {"indexer, queries apart", strided_q, false},
        {"indexer, keys shorter than the result", short_keys, false},
    };
    // EXPECT lets the loop go on, so one run reports each row with a wrong answer. The nodes
    // belong to the context, which is therefore freed after the loop.
    for (const row & r : rows) EXPECT_EQ(vorn_metal_device_supports_op(dev.get(), r.node), r.want) << r.what;
    vorn_free(ctx);
}

} // namespace

} // namespace metal_sequence_tests
