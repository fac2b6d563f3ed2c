/*
 * Checks the node constructors for state space, window, relative position, recurrent, solver,
 * indexer and hyper-connection ops. Each test builds small tensors whose sizes differ where
 * possible, so that a swapped dimension shows up in the expected shape, then spoils one argument
 * at a time and expects the matching assertion. Nothing is computed. Several of these ops return
 * the token outputs and the updated states in one tensor, so their expected shapes are sums of two
 * parts. The order of the listed sources matters as much as the shape, because it is what the node
 * records.
 */
#include "ops-test.h"

using namespace ops_test;

TEST_F(OpsNoAlloc, StateSpaceConvolutionAndScan) {
    vorn_tensor * sx = f32({13, 256, 2, 1});
    vorn_tensor * c = f32({4, 256, 1, 1});
    // The convolution consumes its own padding: 13 steps with a kernel of 4 leave 13 - 4 + 1 = 10.
    // The result puts channels first, so 256 moves from ne[1] to ne[0]. A kernel of 14 leaves 0
    // steps, which is allowed; 15 would leave -1.
    expect_node(vorn_ssm_conv(ctx, sx, c), {VORN_OP_SSM_CONV, VORN_TYPE_F32, {256, 10, 2, 1}, {sx, c}});
    EXPECT_EQ(vorn_ssm_conv(ctx, sx, f32({14, 256, 1, 1}))->ne[1], 0); // an empty sequence
    EXPECT_DEATH(vorn_ssm_conv(ctx, sx, f32({15, 256, 1, 1})), assert_re("n_t >= 0"));
    EXPECT_DEATH(vorn_ssm_conv(ctx, sx, f32({4, 128, 1, 1})), assert_re("sx->ne[1] == d_inner"));

    const int64_t d_state = 16, head_dim = 8, n_head = 4, n_tok = 5, n_seqs = 2;
    vorn_tensor * s = f32({d_state, head_dim, n_head, n_seqs});
    vorn_tensor * x = f32({head_dim, n_head, n_tok, n_seqs});
    vorn_tensor * dt = f32({n_head, n_tok, n_seqs, 1});
    vorn_tensor * B = f32({d_state, 1, n_tok, n_seqs});
    vorn_tensor * C = f32({d_state, 1, n_tok, n_seqs});
    vorn_tensor * ids = i32({n_seqs, 1, 1, 1});
    // A may hold one value per head or d_state values per head; the result shape is the same for
    // both. A first dimension of 2, tried below, is neither.
    for (int64_t a0 : {(int64_t) 1, d_state}) {
        vorn_tensor * A = f32({a0, n_head, 1, 1});
        // The result is flat: 8 * 4 * 5 * 2 = 320 output elements plus 16 * 8 * 4 * 2 = 1024 state
        // elements, 1344 in all.
        expect_node(vorn_ssm_scan(ctx, s, x, dt, A, B, C, ids),
                    {VORN_OP_SSM_SCAN, VORN_TYPE_F32, {head_dim * n_head * n_seqs * (n_tok + d_state), 1, 1, 1},
                     {s, x, dt, A, B, C, ids}});
    }
    EXPECT_DEATH(vorn_ssm_scan(ctx, s, x, dt, f32({2, n_head, 1, 1}), B, C, ids), assert_re("A->ne[0] == d_state"));
    EXPECT_DEATH(vorn_ssm_scan(ctx, s, x, dt, f32({1, n_head, 1, 1}), B, C, f32({n_seqs, 1, 1, 1})),
                 assert_re("ids->type == VORN_TYPE_I32"));
}

TEST_F(OpsNoAlloc, WindowsAndRelativePositions) {
    vorn_tensor * a = f32({768, 64, 64, 1});
    // 64 is not a multiple of 14, so each side is padded by 6 to 70 and cut into 5 windows, 25 in
    // total. The parameters keep the two window counts and the window size.
    expect_node(vorn_win_part(ctx, a, 14), {VORN_OP_WIN_PART, VORN_TYPE_F32, {768, 14, 14, 25}, {a}, {5, 5, 14}});
    EXPECT_DEATH(vorn_win_part(ctx, a, 0), assert_re("w > 0"));
    EXPECT_DEATH(vorn_win_part(ctx, f16({768, 64, 64, 1}), 14), assert_re("a->type == VORN_TYPE_F32"));

    vorn_tensor * windows = f32({768, 14, 14, 25});
    // The image size 64 x 64 must be passed in, since 25 windows of 14 describe the padded 70 x
    // 70. It survives in the result shape; just the window size is a parameter.
    expect_node(vorn_win_unpart(ctx, windows, 64, 64, 14), {VORN_OP_WIN_UNPART, VORN_TYPE_F32, {768, 64, 64, 1}, {windows}, {14}});
    // the kernel reads whole windows, enough of them to cover the image
    EXPECT_DEATH(vorn_win_unpart(ctx, f32({768, 14, 14, 24}), 64, 64, 14), assert_re("a->ne[3] >= (int64_t) n_windows(w0, w) * n_windows(h0, w)"));
    EXPECT_DEATH(vorn_win_unpart(ctx, f32({768, 12, 14, 25}), 64, 64, 14), assert_re("a->ne[1] == w"));
    EXPECT_DEATH(vorn_win_unpart(ctx, windows, 64, 64, 0), assert_re("w > 0"));

    vorn_tensor * rel = f32({64, 27, 1, 1});
    // Offsets between 14 query and 14 key positions run from -13 to 13, hence 2 * 14 - 1 = 27
    // table rows. An F32 table gives an F16 result. Size 13 would need 25 rows and dies below.
    expect_node(vorn_get_rel_pos(ctx, rel, 14, 14), {VORN_OP_GET_REL_POS, VORN_TYPE_F16, {64, 14, 14, 1}, {rel}});
    // the rows are copied code for code: a BF16 table gives a BF16 result
    vorn_tensor * rel_bf16 = t(VORN_TYPE_BF16, {64, 27, 1, 1});
    expect_node(vorn_get_rel_pos(ctx, rel_bf16, 14, 14), {VORN_OP_GET_REL_POS, VORN_TYPE_BF16, {64, 14, 14, 1}, {rel_bf16}});
    EXPECT_DEATH(vorn_get_rel_pos(ctx, rel, 14, 16), assert_re("qh == kh"));
    EXPECT_DEATH(vorn_get_rel_pos(ctx, rel, 13, 13), assert_re("2*MAX(qh, kh) - 1 == a->ne[1]"));

    vorn_tensor * attn = f32({196, 196, 12, 1}, "attn");
    vorn_tensor * pw = f32({14, 14, 14, 12});
    vorn_tensor * ph = f32({14, 14, 14, 12});
    // The attention side 196 is 14 * 14, the positions of one window, and 12 is the last dimension
    // of pw and ph. The parameter is 0 here and 1 for the in-place form, which records the same
    // sources.
    expect_node(vorn_add_rel_pos(ctx, attn, pw, ph), {VORN_OP_ADD_REL_POS, VORN_TYPE_F32, {196, 196, 12, 1}, {attn, pw, ph}, {0}});
    vorn_tensor * in = vorn_add_rel_pos_inplace(ctx, attn, pw, ph);
    expect_node(in, {VORN_OP_ADD_REL_POS, VORN_TYPE_F32, {196, 196, 12, 1}, {attn, pw, ph}, {1}});
    expect_view_of(in, attn);
    EXPECT_DEATH(vorn_add_rel_pos(ctx, attn, pw, f32({14, 14, 14, 11})), assert_re("vorn_are_same_shape(pw, ph)"));
}

TEST_F(OpsNoAlloc, RecurrentTimeMixing) {
    const int64_t S = 64, H = 32, T = 8, n_seqs = 2;
    vorn_tensor * k = f32({S, H, T, 1});
    vorn_tensor * v = f32({S, H, T, 1});
    vorn_tensor * r = f32({S, H, T, 1});
    vorn_tensor * tf = f32({S, H, 1, 1});
    vorn_tensor * td = f32({S, H, T, 1});
    vorn_tensor * state = f32({S * S * H, n_seqs, 1, 1});
    // Each row has S * H = 64 * 32 = 2048 elements. The first 8 rows match the token count, and
    // the states need S * n_seqs = 64 * 2 = 128 more.
    expect_node(vorn_rwkv_wkv6(ctx, k, v, r, tf, td, state),
                {VORN_OP_RWKV_WKV6, VORN_TYPE_F32, {2048, 8 + 128, 1, 1}, {k, v, r, tf, td, state}});
    // This state has the right number of elements for two sequences, but the sequence count is
    // read from ne[1], which is 1 here, so the total is twice what is expected.
    EXPECT_DEATH(vorn_rwkv_wkv6(ctx, k, v, r, tf, td, f32({S * S * H, 1, 2, 1})),
                 assert_re("vorn_nelements(state) == S * S * H * n_seqs"));
    // 7 tokens do not split into 2 sequences: the last token would address a third
    vorn_tensor * k7 = f32({S, H, 7, 1});
    // k7 stands in for each per-token input, so their shapes agree with one another and only 7 % 2
    // == 1 is wrong.
    EXPECT_DEATH(vorn_rwkv_wkv6(ctx, k7, k7, k7, tf, k7, state), assert_re("T % n_seqs == 0"));
    EXPECT_DEATH(vorn_gated_linear_attn(ctx, k7, k7, k7, k7, state, 1.0f), assert_re("T % n_seqs == 0"));
    EXPECT_DEATH(vorn_rwkv_wkv7(ctx, k7, k7, k7, k7, k7, k7, state), assert_re("T % n_seqs == 0"));
    // the bonus is read per channel of every head
    EXPECT_DEATH(vorn_rwkv_wkv6(ctx, k, v, r, f32({S, H - 1, 1, 1}), td, state), assert_re("vorn_nelements(tf) == S * H"));

    vorn_tensor * q = f32({S, H, T, 1});
    vorn_tensor * g = f32({S, H, T, 1});
    expect_node(vorn_gated_linear_attn(ctx, k, v, q, g, state, 0.125f),
                {VORN_OP_GATED_LINEAR_ATTN, VORN_TYPE_F32, {2048, 136, 1, 1}, {k, v, q, g, state}, {fw(0.125f)}});
    EXPECT_DEATH(vorn_gated_linear_attn(ctx, k, v, f32({S, H, T + 1, 1}), g, state, 1.0f),
                 assert_re("q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens"));

    vorn_tensor * w = f32({S, H, T, 1});
    vorn_tensor * a = f32({S, H, T, 1});
    vorn_tensor * b = f32({S, H, T, 1});
    // The receptance r comes first in this form, whereas the wkv6 call takes it third. The output
    // layout is again 8 + 128 rows of 2048.
    expect_node(vorn_rwkv_wkv7(ctx, r, w, k, v, a, b, state),
                {VORN_OP_RWKV_WKV7, VORN_TYPE_F32, {2048, 136, 1, 1}, {r, w, k, v, a, b, state}});
    EXPECT_DEATH(vorn_rwkv_wkv7(ctx, f32({S, H, T - 1, 1}), w, k, v, a, b, state),
                 assert_re("r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens"));
}

TEST_F(OpsNoAlloc, SolverDeltaNetAndIndexer) {
    vorn_tensor * a = f32({6, 6, 2, 1});
    vorn_tensor * b = f32({3, 6, 2, 1});
    // The result has the shape of b, with 3 right-hand sides for a 6 x 6 matrix in each of 2
    // planes. Just the left, lower, non-unit case is accepted, so the flags leave no parameter
    // word to check.
    expect_node(vorn_solve_tri(ctx, a, b, true, true, false), {VORN_OP_SOLVE_TRI, VORN_TYPE_F32, {3, 6, 2, 1}, {a, b}});
    EXPECT_DEATH(vorn_solve_tri(ctx, a, b, true, true, true), assert_re("lower && left && !uni"));
    EXPECT_DEATH(vorn_solve_tri(ctx, f32({6, 5, 2, 1}), b, true, true, false), assert_re("a->ne[0] == a->ne[1]"));

    const int64_t S_v = 128, H = 16, T = 5;
    vorn_tensor * q = f32({S_v, H, T, 1});
    vorn_tensor * k = f32({S_v, H, T, 1});
    vorn_tensor * v = f32({S_v, H, T, 1});
    vorn_tensor * g = f32({1, H, T, 1});
    vorn_tensor * beta = f32({1, H, T, 1});
    vorn_tensor * state = f32({S_v, S_v, H, 1});
    // K = 2 state snapshots are returned behind the tokens: 5 + 2 * 128 * 1 = 261 rows of 128 * 16
    // = 2048. K may run from 1 to T, so 0 and 6 die below.
    expect_node(vorn_gated_delta_net(ctx, q, k, v, g, beta, state, 2),
                {VORN_OP_GATED_DELTA_NET, VORN_TYPE_F32, {2048, 261, 1, 1}, {q, k, v, g, beta, state}, {2}});
    EXPECT_DEATH(vorn_gated_delta_net(ctx, q, k, v, g, beta, state, 0), assert_re("K >= 1"));
    EXPECT_DEATH(vorn_gated_delta_net(ctx, q, k, v, g, beta, state, 6), assert_re("K <= T"));
    EXPECT_DEATH(vorn_gated_delta_net(ctx, f32({S_v / 2, H, T, 1}), k, v, g, beta, state, 1),
                 assert_re("q->ne[0] == S_v && k->ne[0] == S_v"));
    EXPECT_DEATH(vorn_gated_delta_net(ctx, q, f32({S_v, H, T - 1, 1}), v, g, beta, state, 1),
                 assert_re("q->ne[2] == T && k->ne[2] == T"));
    // Two query sequences cannot be spread over one: 1 % 2 is not 0. The rule allows fewer query
    // sequences than n_seqs, not more.
    EXPECT_DEATH(vorn_gated_delta_net(ctx, f32({S_v, H, T, 2}), k, v, g, beta, state, 1),
                 assert_re("n_seqs % nq3 == 0 && n_seqs % nk3 == 0"));
    EXPECT_DEATH(vorn_gated_delta_net(ctx, q, k, v, f32({2, H, T, 1}), beta, state, 1),
                 assert_re("g->ne[0] == 1 || g->ne[0] == S_v"));

    vorn_tensor * iq = f32({64, 8, 10, 2});
    vorn_tensor * ik = f32({64, 1, 50, 2});
    vorn_tensor * weights = f32({8, 10, 1, 2});
    vorn_tensor * mask = f16({50, 10, 1, 1});
    // The result holds one score for each of 50 keys and 10 queries, in both streams. The mask has
    // a single stream and is shared, since 2 % 1 == 0; a mask with 0 streams is refused below.
    expect_node(vorn_lightning_indexer(ctx, iq, ik, weights, mask),
                {VORN_OP_LIGHTNING_INDEXER, VORN_TYPE_F32, {50, 10, 1, 2}, {iq, ik, weights, mask}});
    EXPECT_DEATH(vorn_lightning_indexer(ctx, iq, ik, weights, f32({50, 10, 1, 1})), assert_re("mask->type == VORN_TYPE_F16"));
    EXPECT_DEATH(vorn_lightning_indexer(ctx, iq, ik, weights, f16({50, 10, 1, 0})), assert_re("weights->ne[3] % mask->ne[3] == 0"));
}

TEST_F(OpsNoAlloc, HyperConnections) {
    vorn_tensor * scale = f32({3, 1, 1, 1});
    vorn_tensor * base = f32({24, 1, 1, 1});
    vorn_tensor * mixes = f32({24, 9, 1, 1});
    // The connection count hc is derived from the row length: 24 = 4 * 4 + 2 * 4 gives 4. A length
    // of 15 gives 3, which is refused as not 4, and 20 fits no whole hc, which trips hc > 0. The
    // parameter words hold the float first, the reverse of the argument order.
    expect_node(vorn_dsv4_hc_comb(ctx, mixes, scale, base, 20, 1e-6f),
                {VORN_OP_DSV4_HC_COMB, VORN_TYPE_F32, {4, 4, 9, 1}, {mixes, scale, base}, {fw(1e-6f), 20}});
    EXPECT_DEATH(vorn_dsv4_hc_comb(ctx, f32({15, 9, 1, 1}), scale, f32({15, 1, 1, 1}), 20, 1e-6f), assert_re("hc == 4"));
    EXPECT_DEATH(vorn_dsv4_hc_comb(ctx, f32({20, 9, 1, 1}), scale, f32({20, 1, 1, 1}), 20, 1e-6f), assert_re("hc > 0"));
    EXPECT_DEATH(vorn_dsv4_hc_comb(ctx, mixes, scale, base, 0, 1e-6f), assert_re("n_iter > 0"));

    vorn_tensor * x = f32({32, 4, 9, 1});
    vorn_tensor * w = f32({4, 9, 1, 1});
    // The 4 connections are merged with one weight each per token, so the hc dimension disappears.
    // The post step below brings it back and returns the shape of the residual.
    expect_node(vorn_dsv4_hc_pre(ctx, x, w), {VORN_OP_DSV4_HC_PRE, VORN_TYPE_F32, {32, 9, 1, 1}, {x, w}});
    EXPECT_DEATH(vorn_dsv4_hc_pre(ctx, x, f32({3, 9, 1, 1})), assert_re("weights->ne[0] == hc"));

    vorn_tensor * y = f32({32, 9, 1, 1});
    vorn_tensor * residual = f32({32, 4, 9, 1});
    vorn_tensor * post = f32({4, 9, 1, 1});
    vorn_tensor * comb = f32({4, 4, 9, 1});
    expect_node(vorn_dsv4_hc_post(ctx, y, residual, post, comb),
                {VORN_OP_DSV4_HC_POST, VORN_TYPE_F32, {32, 4, 9, 1}, {y, residual, post, comb}});
    EXPECT_DEATH(vorn_dsv4_hc_post(ctx, y, residual, post, f32({4, 4, 8, 1})), assert_re("comb->ne[2] == n_tokens"));
}
