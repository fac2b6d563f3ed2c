// Recurrent time mixing (RWKV-6, RWKV-7), gated linear attention and the
// gated delta net, against double-precision recurrences.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Selects which recurrence recurrent_node builds and which branch of its reference loop runs. The
// underlying integer also appears in the trace text, so a failure reported as form 2 is wkv7.
enum class form { wkv6, gla, wkv7 };

// S is the size of one head, H the number of heads and T the token count over all sequences
// together, so T must be a multiple of n_seqs. The case {20, 3, 6, 3} gives 2 tokens to each of 3
// sequences.
struct recurrent_case {
    int64_t S, H, T, n_seqs;
};

// Per-token input [S, H, T] with values in [lo, hi).
vorn_tensor * per_token(vorn_context * ctx, const recurrent_case & c, uint64_t seed, double lo = -1, double hi = 1) {
    // The rescaling below maps -1 to lo and 1 to hi, so with lo 0.5 and hi 1.0 a filled value of 0
    // becomes 0.75. It relies on fill's default values lying between -1 and 1.
    vorn_tensor * t = fill(tensor(ctx, VORN_TYPE_F32, c.S, c.H, c.T), seed);
    for_each(t, [&](int64_t a, int64_t b, int64_t d, int64_t) { set(t, lo + (get(t, a, b, d) + 1) * 0.5 * (hi - lo), a, b, d); });
    return t;
}

// The node and its double-precision result: outputs, then final states.
vorn_tensor * recurrent_node(vorn_context * ctx, form f, const recurrent_case & c, std::vector<double> & want) {
    // Cn is the number of values per token and L the number of tokens per sequence. L is a
    // truncating division, so a T that n_seqs does not divide would send the last tokens past the
    // final state.
    const int64_t S = c.S, H = c.H, T = c.T, Cn = S * H, L = T / c.n_seqs;
    // One row per sequence, holding H matrices of S x S one after another.
    vorn_tensor * state = fill(tensor(ctx, VORN_TYPE_F32, S * S * H, c.n_seqs), 1);
    std::vector<vorn_tensor *> in;
    vorn_tensor * out = nullptr;
    // 0.75 is exact in binary, so the float passed to the node and the double arithmetic of the
    // reference use the same factor.
    const float scale = 0.75f;
    if (f == form::wkv6) {
        vorn_tensor * k = per_token(ctx, c, 2), * v = per_token(ctx, c, 3), * r = per_token(ctx, c, 4);
        vorn_tensor * tf = fill(tensor(ctx, VORN_TYPE_F32, S, H), 5);
        // A decay between 0.5 and 1 shrinks the old state at each token, which keeps values small
        // enough for an absolute tolerance.
        vorn_tensor * td = per_token(ctx, c, 6, 0.5, 1.0);
        in = {k, v, r, tf, td};
        out = vorn_rwkv_wkv6(ctx, k, v, r, tf, td, state);
    } else if (f == form::gla) {
        vorn_tensor * k = per_token(ctx, c, 2), * v = per_token(ctx, c, 3), * q = per_token(ctx, c, 4);
        vorn_tensor * g = per_token(ctx, c, 6, 0.5, 1.0);
        in = {k, v, q, g};
        out = vorn_gated_linear_attn(ctx, k, v, q, g, state, scale);
    } else {
        // The order of the tensors in the list below sets the numbers that X takes in the wkv7
        // branch: 0 is r, 1 is w, 2 is k, 3 is v, 4 is a and 5 is b. Reordering the list means
        // renumbering those reads.
        vorn_tensor * r = per_token(ctx, c, 2), * w = per_token(ctx, c, 3, 0.5, 1.0), * k = per_token(ctx, c, 4);
        vorn_tensor * v = per_token(ctx, c, 5), * a = per_token(ctx, c, 6, -0.3, 0.3), * b = per_token(ctx, c, 7, -0.3, 0.3);
        in = {r, w, k, v, a, b};
        out = vorn_rwkv_wkv7(ctx, r, w, k, v, a, b, state);
    }
    // Turns a flat index t * Cn + h * S + i back into coordinates of a per-token input. The tensor
    // tf has no token dimension, so the wkv6 branch reads it through get directly.
    auto X = [&](int which, int64_t idx) { return get(in[(size_t) which], idx % S, (idx / S) % H, idx / Cn); };
    std::vector<double> y((size_t) (Cn * T), 0.0), st((size_t) (S * Cn * c.n_seqs));
    // Copies the initial state into doubles. The loop then updates this copy in place, so after
    // the last token it holds the final states.
    for (size_t i = 0; i < st.size(); i++) st[i] = get(state, (int64_t) i % (S * S * H), (int64_t) i / (S * S * H));
    for (int64_t t = 0; t < T; t++) {
        // Tokens of one sequence are consecutive. With T = 6 and 3 sequences L is 2, so tokens 4
        // and 5 both continue state 2.
        double * seq = st.data() + S * Cn * (t / L);
        for (int64_t h = 0; h < H; h++) {
            const int64_t b = t * Cn + h * S;
            for (int64_t i = 0; i < S; i++) {
                // Row i of this head's matrix. In the first two forms i runs over the key k and j
                // over the value v; in wkv7 the roles are swapped.
                double * M = seq + h * S * S + i * S;
                if (f == form::wkv6) {
                    for (int64_t j = 0; j < S; j++) {
                        const double kv = X(1, b + j) * X(0, b + i);
                        // The output must read M[j] before the next line updates it: the current
                        // token contributes through tf, while the state still holds past tokens
                        // alone.
                        y[(size_t) (b + j)] += (kv * get(in[3], i, h) + M[j]) * X(2, b + i);
                        M[j] = M[j] * X(4, b + i) + kv;
                    }
                } else if (f == form::gla) {
                    for (int64_t j = 0; j < S; j++) {
                        // Here the state is updated first, so the output already includes the
                        // current token. Swapping these two lines would give the result of a
                        // different recurrence.
                        M[j] = M[j] * X(3, b + i) + X(1, b + j) * X(0, b + i);
                        y[(size_t) (b + j)] += M[j] * scale * X(2, b + i);
                    }
                } else {
                    double sa = 0;
                    // This product needs the whole row as the previous token left it. Merging it
                    // into the loop below would mix in elements already updated.
                    for (int64_t j = 0; j < S; j++) sa += X(4, b + j) * M[j];
                    double o = 0;
                    for (int64_t j = 0; j < S; j++) {
                        M[j] = M[j] * X(1, b + j) + X(2, b + j) * X(3, b + i) + sa * X(5, b + j);
                        o += M[j] * X(0, b + j);
                    }
                    // Assigned rather than accumulated: output i depends on row i alone, whereas
                    // in the other two forms each row adds to all S outputs of the head.
                    y[(size_t) (b + i)] = o;
                }
            }
        }
    }
    want = y;
    // The states follow the outputs as S * n_seqs further rows of Cn values, the layout of the
    // node's single result tensor.
    want.insert(want.end(), st.begin(), st.end());
    return out;
}

} // namespace

TEST(RecurrentKernel, TimeMixingFormsAgainstDouble) {
    const recurrent_case cases[] = {
        {1, 1, 1, 1}, {4, 3, 4, 2}, {16, 2, 3, 1}, {20, 3, 6, 3}, {32, 1, 2, 2}, {7, 2, 3, 1},
    };
    for (form f : {form::wkv6, form::gla, form::wkv7}) {
        for (const auto & c : cases) {
            SCOPED_TRACE("form " + std::to_string((int) f) + " S=" + std::to_string(c.S) + " H=" + std::to_string(c.H) +
                         " T=" + std::to_string(c.T) + " seqs=" + std::to_string(c.n_seqs));
            std::vector<double> want;
            // The builder replaces want instead of appending to it, so it holds one result however
            // often the node is built.
            const std::vector<double> got = run([&](vorn_context * ctx) { return recurrent_node(ctx, f, c, want); });
            expect_near(got, want, 2e-5);
        }
    }
}

namespace {

// Hq and Hk are the head counts of q and k, which the H heads of v share by modulo; nq3 and nk3
// are their sequence counts and must divide n_seqs. gw is the gate width, either 1 or S_v. K is
// the number of state snapshots and must not exceed T.
struct delta_case {
    int64_t S_v, H, T, n_seqs, Hq, Hk, nq3, nk3, gw;
    int K;
    bool strided_q;
};

// Builds the inputs, works out the reference from them, then returns the node. want receives the
// outputs first and the K state sets behind them.
vorn_tensor * delta_node(vorn_context * ctx, const delta_case & c, std::vector<double> & want) {
    const int64_t S = c.S_v, H = c.H, T = c.T, N = c.n_seqs;
    // The strided variant allocates tokens before heads and swaps the two by a permuted view. The
    // logical shape is the same in both variants, but neighbouring heads are then T rows apart in
    // memory.
    vorn_tensor * q = c.strided_q ? vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, S, T, c.Hq, c.nq3), 1, 0.5), 0, 2, 1, 3)
                                  : fill(tensor(ctx, VORN_TYPE_F32, S, c.Hq, T, c.nq3), 1, 0.5);
    vorn_tensor * k = fill(tensor(ctx, VORN_TYPE_F32, S, c.Hk, T, c.nk3), 2, 0.5);
    vorn_tensor * v = fill(tensor(ctx, VORN_TYPE_F32, S, H, T, N), 3);
    vorn_tensor * g = fill(tensor(ctx, VORN_TYPE_F32, c.gw, H, T, N), 4, 0.3);
    vorn_tensor * beta = fill(tensor(ctx, VORN_TYPE_F32, 1, H, T, N), 5, 0.5);
    vorn_tensor * state = fill(tensor(ctx, VORN_TYPE_F32, S, S, H, N), 6);
    // Makes each gate at most -0.05, so the factor exp(g) stays below about 0.951 and the state
    // decays. A filled value of 0.3 becomes -0.35, a factor of about 0.70.
    for_each(g, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(g, -0.05 - std::fabs(get(g, a, b, d, e)), a, b, d, e); });
    // Moves values centred on 0 up by a half, so -0.5 becomes 0 and 0.5 becomes 1.
    for_each(beta, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(beta, 0.5 + get(beta, a, b, d, e), a, b, d, e); });

    const int64_t n_out = S * H * T * N, set_size = S * S * H * N;
    want.assign((size_t) (n_out + c.K * set_size), 0.0);
    for (int64_t s = 0; s < N; s++)
        for (int64_t h = 0; h < H; h++) {
            // A unit is one head of one sequence, numbered with heads running fastest. It owns one
            // S x S matrix and fixes where that matrix lies within a snapshot set.
            const int64_t u = s * H + h;
            std::vector<double> M((size_t) (S * S));
            // M is stored by rows while the first tensor dimension runs along a row, hence the
            // swapped j, i in the read.
            for (int64_t i = 0; i < S; i++)
                for (int64_t j = 0; j < S; j++) M[(size_t) (i * S + j)] = get(state, j, i, h, s);
            // Consecutive sequences share one sequence of q or k. With N = 4 and nq3 = 2 the group
            // size is 2, so sequences 0 and 1 read q sequence 0, and 2 and 3 read 1.
            const int64_t sq = s / (N / c.nq3), sk = s / (N / c.nk3);
            for (int64_t t = 0; t < T; t++) {
                // The decay comes before the prediction below, which must see the decayed matrix.
                // A gate of width 1 scales the whole matrix; otherwise column j has its own
                // factor.
                for (int64_t i = 0; i < S; i++)
                    for (int64_t j = 0; j < S; j++) M[(size_t) (i * S + j)] *= std::exp(get(g, c.gw == 1 ? 0 : j, h, t, s));
                const double bt = get(beta, 0, h, t, s);
                std::vector<double> delta((size_t) S);
                // delta is the gap between v and what the matrix already returns for k, scaled by
                // beta. With beta 1 and a k of unit length, the update would make the matrix
                // return exactly v for that k.
                for (int64_t i = 0; i < S; i++) {
                    double kv = 0;
                    for (int64_t j = 0; j < S; j++) kv += M[(size_t) (i * S + j)] * get(k, j, h % c.Hk, t, sk);
                    delta[(size_t) i] = bt * (get(v, i, h, t, s) - kv);
                }
                for (int64_t i = 0; i < S; i++)
                    for (int64_t j = 0; j < S; j++) M[(size_t) (i * S + j)] += delta[(size_t) i] * get(k, j, h % c.Hk, t, sk);
                // The output is read after the update, so the current token takes part in its own
                // result.
                for (int64_t j = 0; j < S; j++) {
                    double o = 0;
                    for (int64_t i = 0; i < S; i++) o += M[(size_t) (j * S + i)] * get(q, i, h % c.Hq, t, sq);
                    // Outputs are ordered by sequence, token, head and value, although the loops
                    // visit heads before tokens.
                    want[(size_t) (((s * T + t) * H + h) * S + j)] = o / std::sqrt((double) S);
                }
                // Snapshots are numbered backwards from the last token. With T = 5 and K = 3,
                // token 4 goes to set 0 and token 2 to set 2, while token 1 would be set 3 and is
                // not stored.
                const int64_t set = T - 1 - t;
                if (set < c.K)
                    for (int64_t i = 0; i < S * S; i++) want[(size_t) (n_out + set * set_size + u * S * S + i)] = M[(size_t) i];
            }
        }
    return vorn_gated_delta_net(ctx, q, k, v, g, beta, state, c.K);
}

} // namespace

TEST(RecurrentKernel, GatedDeltaNetAgainstDouble) {
    const delta_case cases[] = {
        {4, 2, 3, 1, 2, 2, 1, 1, 1, 1, false},
        {8, 4, 5, 2, 1, 4, 1, 2, 8, 3, true},   // one q head for four v heads
        {5, 4, 5, 2, 4, 1, 2, 1, 5, 3, false},  // one k head: all heads read the same k rows; sets hold tokens 4, 3, 2
        {16, 3, 2, 4, 3, 3, 2, 4, 1, 2, true},
        {3, 1, 1, 1, 1, 1, 1, 1, 3, 1, false},
        {6, 9, 2, 3, 3, 9, 3, 1, 1, 1, false},  // more units than 4 per thread: several chunks each
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("S_v=" + std::to_string(c.S_v) + " H=" + std::to_string(c.H) + " T=" + std::to_string(c.T) +
                     " K=" + std::to_string(c.K));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) { return delta_node(ctx, c, want); });
        // A slightly wider tolerance than for the other forms, as each token chains an
        // exponential, a prediction and an update on the same matrix.
        expect_near(got, want, 3e-5);
    }
}

// The nodes are put together with node instead of the operator's builder, so the malformed shapes
// are handed to the computation as they are.
TEST(RecurrentKernelDeathTest, BadNodesStopWithTheirCheck) {
    // WKV6 by hand with 7 tokens in 2 sequences: token 6 would address a third state
    auto wkv6 = [](vorn_context * ctx, vorn_type type, int64_t S, int64_t H, int64_t T, int64_t n_seqs, int64_t Cn) {
        vorn_tensor * k = tensor(ctx, type, S, H, T);
        // One tensor stands for v, r and td, since the checks concern shape and type and not the
        // values. k alone takes the type under test.
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, S, H, T);
        vorn_tensor * tf = tensor(ctx, VORN_TYPE_F32, S, H);
        vorn_tensor * st = tensor(ctx, VORN_TYPE_F32, S * S * H, n_seqs);
        return node(ctx, VORN_OP_RWKV_WKV6, VORN_TYPE_F32, {Cn, T + S * n_seqs}, {k, x, x, tf, x, st});
    };
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return wkv6(ctx, VORN_TYPE_F32, 4, 2, 7, 2, 8); }),
                 literal_re("VORN_ASSERT(T % n_seqs == 0) failed"));
    // The token count passes here, since 4 % 2 is 0. A row of 10 values cannot be split over 3
    // heads.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return wkv6(ctx, VORN_TYPE_F32, 4, 3, 4, 2, 10); }),
                 literal_re("VORN_ASSERT(C % HEADS == 0) failed"));
    // The shapes are consistent, which leaves the F16 type of k as the reason to stop.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return wkv6(ctx, VORN_TYPE_F16, 4, 2, 4, 2, 8); }), "fatal error");

    auto gdn = [](vorn_context * ctx, int64_t T, int64_t nq3, int K) {
        const int64_t S = 4, H = 2, N = 3;
        vorn_tensor * q = tensor(ctx, VORN_TYPE_F32, S, H, T, nq3);
        vorn_tensor * k = tensor(ctx, VORN_TYPE_F32, S, H, T, N);
        vorn_tensor * v = tensor(ctx, VORN_TYPE_F32, S, H, T, N);
        vorn_tensor * g = tensor(ctx, VORN_TYPE_F32, 1, H, T, N);
        vorn_tensor * beta = tensor(ctx, VORN_TYPE_F32, 1, H, T, N);
        vorn_tensor * st = tensor(ctx, VORN_TYPE_F32, S, S, H, N);
        // K is passed both as the operator's parameter and through the row count: N * T output
        // rows plus K sets of N * S state rows, each row S * H values long.
        return node(ctx, VORN_OP_GATED_DELTA_NET, VORN_TYPE_F32, {S * H, N * (T + K * S)}, {q, k, v, g, beta, st}, {K});
    };
    // more snapshot sets than tokens would leave sets unwritten
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return gdn(ctx, 3, 3, 4); }), assert_re("K <= T"));
    // 3 sequences over 2 of q: sequence 2 would address a third
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return gdn(ctx, 3, 2, 1); }),
                 literal_re("VORN_ASSERT(n_seqs % nq3 == 0 && n_seqs % nk3 == 0) failed"));
    // 4 sequences of q for 3: the group size would be 0
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return gdn(ctx, 3, 4, 1); }),
                 literal_re("VORN_ASSERT(n_seqs % nq3 == 0 && n_seqs % nk3 == 0) failed"));
}
