// Operators of particular model families: state-space convolution and scan,
// window partitioning with relative positions, the recurrent time-mixing
// forms, the triangular solver, the gated delta net, the lightning indexer
// and the hyper-connection operators. Each is one node; the kernel does the
// work, the constructor fixes the shapes.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// Windows of w along dimensions 1 and 2, after padding each up to a multiple of w.
int32_t n_windows(int64_t n, int w) {
    // The outer remainder turns a padding of w into 0 when n already fits. With w = 14, n = 64 is
    // padded by 6 and gives 5 windows, while n = 28 gives exactly 2. An n of 0 gives none.
    const int64_t pad = (w - n % w) % w;
    return (int32_t) ((n + pad) / w);
}

// An operand with the name its rules are reported by.
struct operand {
    // Borrowed, not owned; the record lives only for the duration of a check.
    const vorn_tensor * t;
    const char * name;
};
// Stringizes the argument, so the local variable's name appears in the failure message. Renaming a
// parameter therefore changes the reported text.
#define VORN_OPERAND(x) operand{x, #x}

// The same rule over several operands, reported as if written out for each.
void assert_contiguous(std::initializer_list<operand> list) {
    // Stops at the first operand that breaks the rule, so the order of the list decides which one
    // is reported.
    for (const operand & o : list) {
        if (!vorn_is_contiguous(o.t)) {
            vorn_abort(__FILE__, __LINE__, "VORN_ASSERT(vorn_is_contiguous(%s)) failed", o.name);
        }
    }
}

// Works like assert_contiguous, but tests the element type.
void assert_f32(std::initializer_list<operand> list) {
    for (const operand & o : list) {
        if (o.t->type != VORN_TYPE_F32) {
            vorn_abort(__FILE__, __LINE__, "VORN_ASSERT(%s->type == VORN_TYPE_F32) failed", o.name);
        }
    }
}

// The recurrent time-mixing operators: head size, heads and tokens from k,
// sequences from the state.
struct recurrent_shape {
    // Derived once from two operands and then used both to check the others and to size the
    // result, so the three recurrent constructors cannot disagree on the layout.
    int64_t S, H, n_tokens, n_seqs;

    // Only reads extents and checks nothing; callers must still run assert_per_token and
    // assert_state before relying on the values.
    recurrent_shape(const vorn_tensor * k, const vorn_tensor * state)
        : S(k->ne[0]), H(k->ne[1]), n_tokens(k->ne[2]), n_seqs(state->ne[1]) {}

    // Each listed operand holds S values of H heads for every token.
    void assert_per_token(std::initializer_list<operand> list) const {
        // k is left out of the lists because the shape was read from it, so it would match by
        // definition.
        for (const operand & o : list) {
            if (!(o.t->ne[0] == S && o.t->ne[1] == H && o.t->ne[2] == n_tokens)) {
                vorn_abort(__FILE__, __LINE__,
                           "VORN_ASSERT(%s->ne[0] == S && %s->ne[1] == H && %s->ne[2] == n_tokens) failed",
                           o.name, o.name, o.name);
            }
        }
    }

    // Fixes the total size of the state: S = 64, H = 32 and two sequences need 64 * 64 * 32 * 2 =
    // 262144 values.
    void assert_state(const vorn_tensor * state) const {
        VORN_ASSERT(vorn_nelements(state) == S * S * H * n_seqs);
        // tokens are n_seqs equal runs, one per sequence
        VORN_ASSERT(n_seqs >= 1);
        // Comes after the check that n_seqs is at least 1, which keeps this remainder from
        // dividing by zero.
        VORN_ASSERT_AS(n_tokens % n_seqs == 0, "T % n_seqs == 0");
    }

    // Outputs of the n_tokens tokens followed by the S*n_seqs rows of new states.
    vorn_tensor * result(vorn_context * ctx) const {
        // The new states share one F32 tensor with the outputs because a node has a single result.
        // With S = 64, H = 32, 10 tokens and 2 sequences, it has 10 + 128 = 138 rows of 2048
        // values.
        return new_result(ctx, VORN_TYPE_F32, {S * H, n_tokens + S * n_seqs, 1, 1});
    }
};

// pw and ph must have the same shape, so the extent rules below are written for pw alone and hold
// for both.
vorn_tensor * add_rel_pos_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph, bool inplace) {
    VORN_ASSERT(vorn_are_same_shape(pw, ph));
    assert_contiguous({VORN_OPERAND(a), VORN_OPERAND(pw), VORN_OPERAND(ph)});
    assert_f32({VORN_OPERAND(ph), VORN_OPERAND(pw)});
    VORN_ASSERT(pw->ne[3] == a->ne[2]);
    // Dimension 0 of a is a flattened square and dimension 1 a flattened product. With pw and ph
    // of {14, 14, 14, 25}, a must be {196, 196, 25}.
    VORN_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    VORN_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);
    vorn_tensor * result = like(ctx, a, inplace);
    // Tells the kernel whether the result is already a view of a, which the shared operator code
    // does not show.
    vorn_op_params_set(result, vorn_add_rel_pos_params{inplace ? 1 : 0});
    return node(result, VORN_OP_ADD_REL_POS, {a, pw, ph});
}

} // namespace

extern "C" {

// Convolves each inner channel over time. The time axis is dimension 0 in sx but dimension 1 in
// the result, so the two are swapped.
vorn_tensor * vorn_ssm_conv(vorn_context * ctx, vorn_tensor * sx, vorn_tensor * c) {
    const int64_t d_conv  = c->ne[0];
    const int64_t d_inner = c->ne[1];
    // With d_conv of 4 and 19 columns in sx, 16 steps come out.
    const int64_t n_t     = sx->ne[0] - d_conv + 1; // the leading d_conv - 1 columns are context
    const int64_t n_s     = sx->ne[2];
    VORN_ASSERT(vorn_is_3d(sx));
    VORN_ASSERT(vorn_is_matrix(c));
    VORN_ASSERT(sx->ne[1] == d_inner);
    // Zero steps are allowed and give an empty result; fewer columns than the context would make
    // the extent negative.
    VORN_ASSERT(n_t >= 0);
    return node(new_result(ctx, VORN_TYPE_F32, {d_inner, n_t, n_s}), VORN_OP_SSM_CONV, {sx, c});
}

// x holds the inputs by head, token and sequence, s the stored states, and ids one state index for
// each sequence. The extents are taken from s and x, and the other operands are checked against
// them.
vorn_tensor * vorn_ssm_scan(vorn_context * ctx, vorn_tensor * s, vorn_tensor * x, vorn_tensor * dt,
                            vorn_tensor * A, vorn_tensor * B, vorn_tensor * C, vorn_tensor * ids) {
    assert_contiguous({VORN_OPERAND(s), VORN_OPERAND(dt), VORN_OPERAND(A)});
    // x, B and C need packed elements and rows only, so their higher strides are free, unlike s,
    // dt and A, which must be contiguous throughout.
    VORN_ASSERT(x->nb[0] == vorn_type_size(x->type));
    VORN_ASSERT(B->nb[0] == vorn_type_size(B->type));
    VORN_ASSERT(C->nb[0] == vorn_type_size(C->type));
    VORN_ASSERT(x->nb[1] == x->ne[0]*x->nb[0]);
    VORN_ASSERT(B->nb[1] == B->ne[0]*B->nb[0]);
    VORN_ASSERT(C->nb[1] == C->ne[0]*C->nb[0]);
    // Because the two shapes are equal, the extent checks on B further down cover C as well.
    VORN_ASSERT(vorn_are_same_shape(B, C));
    VORN_ASSERT(ids->type == VORN_TYPE_I32);

    const int64_t d_state      = s->ne[0];
    const int64_t head_dim     = x->ne[0];
    const int64_t n_head       = x->ne[1];
    const int64_t n_seq_tokens = x->ne[2];
    const int64_t n_seqs       = x->ne[3];
    VORN_ASSERT(dt->ne[0] == n_head);
    VORN_ASSERT(dt->ne[1] == n_seq_tokens);
    VORN_ASSERT(dt->ne[2] == n_seqs);
    VORN_ASSERT(vorn_is_3d(dt));
    VORN_ASSERT(s->ne[1] == head_dim);
    VORN_ASSERT(s->ne[2] == n_head);
    VORN_ASSERT(B->ne[0] == d_state);
    VORN_ASSERT(B->ne[2] == n_seq_tokens);
    VORN_ASSERT(B->ne[3] == n_seqs);
    VORN_ASSERT(ids->ne[0] == n_seqs);
    VORN_ASSERT(vorn_is_vector(ids));
    VORN_ASSERT(A->ne[1] == n_head);
    VORN_ASSERT(vorn_is_matrix(A));
    if (A->ne[0] != 1) {
        // one decay per head, or one per state column
        VORN_ASSERT(A->ne[0] == d_state);
    }
    // One flat vector holds the outputs and a new state for each sequence. With head_dim 2, 3
    // heads, 1 sequence, 5 tokens and d_state 4 it has 6 * (5 + 4) = 54 values, 30 outputs and 24
    // for the state.
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {head_dim * n_head * n_seqs * (n_seq_tokens + d_state)});
    return node(result, VORN_OP_SSM_SCAN, {s, x, dt, A, B, C, ids});
}

// Cuts dimensions 1 and 2 into square windows and stacks these along dimension 3. For a of {768,
// 64, 64} and w = 14 the result is {768, 14, 14, 25}.
vorn_tensor * vorn_win_part(vorn_context * ctx, vorn_tensor * a, int w) {
    VORN_ASSERT(w > 0);
    VORN_ASSERT(a->ne[3] == 1);
    VORN_ASSERT(a->type == VORN_TYPE_F32);
    const int32_t npx = n_windows(a->ne[1], w);
    const int32_t npy = n_windows(a->ne[2], w);
    // The cast makes the window count a 64-bit product; without it, two large 32-bit counts could
    // overflow.
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {a->ne[0], w, w, (int64_t) npx * npy});
    // The counts per axis are stored because the result keeps only their product: 25 windows could
    // be 5 x 5 or 25 x 1.
    vorn_op_params_set(result, vorn_win_part_params{npx, npy, w});
    return node(result, VORN_OP_WIN_PART, {a});
}

// Reverses vorn_win_part. The original extents w0 and h0 must be given by the caller, since the
// windows include padding and no longer show where the data ended.
vorn_tensor * vorn_win_unpart(vorn_context * ctx, vorn_tensor * a, int w0, int h0, int w) {
    VORN_ASSERT(a->type == VORN_TYPE_F32);
    // The kernel reads whole w x w windows, as many as cover w0 x h0.
    VORN_ASSERT(w > 0);
    VORN_ASSERT(a->ne[1] == w);
    VORN_ASSERT(a->ne[2] == w);
    // For 64 x 64 and w = 14 at least 25 windows are required; more are accepted. Using n_windows
    // here keeps the count in step with vorn_win_part.
    VORN_ASSERT(a->ne[3] >= (int64_t) n_windows(w0, w) * n_windows(h0, w));
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {a->ne[0], w0, h0});
    vorn_op_params_set(result, vorn_win_unpart_params{w});
    return node(result, VORN_OP_WIN_UNPART, {a});
}

vorn_tensor * vorn_get_rel_pos(vorn_context * ctx, vorn_tensor * a, int qh, int kh) {
    VORN_ASSERT(qh == kh);
    // The table has one row for each relative distance from -(n - 1) to n - 1, so a size of 14
    // needs 27 rows.
    VORN_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    // the rows are copied code for code, so the result keeps the table's type
    const vorn_type type = a->type == VORN_TYPE_BF16 ? VORN_TYPE_BF16 : VORN_TYPE_F16;
    // Each pair of positions receives a row of the table, so a 27-row table with qh = kh = 14
    // gives {a->ne[0], 14, 14}.
    return node(new_result(ctx, type, {a->ne[0], kh, qh}), VORN_OP_GET_REL_POS, {a});
}

vorn_tensor * vorn_add_rel_pos(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, false);
}

vorn_tensor * vorn_add_rel_pos_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * pw, vorn_tensor * ph) {
    return add_rel_pos_impl(ctx, a, pw, ph, true);
}

vorn_tensor * vorn_rwkv_wkv6(vorn_context * ctx, vorn_tensor * k, vorn_tensor * v, vorn_tensor * r,
                             vorn_tensor * tf, vorn_tensor * td, vorn_tensor * state) {
    assert_contiguous({VORN_OPERAND(k), VORN_OPERAND(v), VORN_OPERAND(r), VORN_OPERAND(tf), VORN_OPERAND(td),
                       VORN_OPERAND(state)});
    // Built after the contiguity checks, but before those on extents, which depend on it.
    const recurrent_shape shape(k, state);
    shape.assert_per_token({VORN_OPERAND(v), VORN_OPERAND(r), VORN_OPERAND(td)});
    // the kernel reads one bonus value per channel of every head
    VORN_ASSERT_AS(vorn_nelements(tf) == shape.S * shape.H, "vorn_nelements(tf) == S * H");
    shape.assert_state(state);
    // All sources are wired in the order of the parameters; the kernel finds them by slot, so this
    // order must not change.
    return node(shape.result(ctx), VORN_OP_RWKV_WKV6, {k, v, r, tf, td, state});
}

// Uses the same layout as the two RWKV forms but adds a scale, so the result record is made first
// and its parameters are set before the wiring.
vorn_tensor * vorn_gated_linear_attn(vorn_context * ctx, vorn_tensor * k, vorn_tensor * v, vorn_tensor * q,
                                     vorn_tensor * g, vorn_tensor * state, float scale) {
    assert_contiguous({VORN_OPERAND(k), VORN_OPERAND(v), VORN_OPERAND(q), VORN_OPERAND(g), VORN_OPERAND(state)});
    const recurrent_shape shape(k, state);
    shape.assert_per_token({VORN_OPERAND(v), VORN_OPERAND(q), VORN_OPERAND(g)});
    shape.assert_state(state);
    vorn_tensor * result = shape.result(ctx);
    vorn_op_params_set(result, vorn_gated_linear_attn_params{scale});
    return node(result, VORN_OP_GATED_LINEAR_ATTN, {k, v, q, g, state});
}

vorn_tensor * vorn_rwkv_wkv7(vorn_context * ctx, vorn_tensor * r, vorn_tensor * w, vorn_tensor * k,
                             vorn_tensor * v, vorn_tensor * a, vorn_tensor * b, vorn_tensor * state) {
    assert_contiguous({VORN_OPERAND(r), VORN_OPERAND(w), VORN_OPERAND(k), VORN_OPERAND(v), VORN_OPERAND(a),
                       VORN_OPERAND(b), VORN_OPERAND(state)});
    // The shape comes from k although k is the third operand here; the source list below still
    // follows the parameter order.
    const recurrent_shape shape(k, state);
    // r is read per token like the others
    shape.assert_per_token({VORN_OPERAND(r), VORN_OPERAND(w), VORN_OPERAND(v), VORN_OPERAND(a), VORN_OPERAND(b)});
    shape.assert_state(state);
    return node(shape.result(ctx), VORN_OP_RWKV_WKV7, {r, w, k, v, a, b, state});
}

// Solves a * x = b for x, so the result takes the extents of b. a must be square, with as many
// rows as b and the same planes.
vorn_tensor * vorn_solve_tri(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, bool left, bool lower, bool uni) {
    assert_f32({VORN_OPERAND(a), VORN_OPERAND(b)});
    VORN_ASSERT(a->ne[0] == a->ne[1]);
    VORN_ASSERT(a->ne[1] == b->ne[1]);
    VORN_ASSERT(a->ne[2] == b->ne[2]);
    VORN_ASSERT(a->ne[3] == b->ne[3]);
    assert_contiguous({VORN_OPERAND(a), VORN_OPERAND(b)});
    // only the left-side, lower-triangular, non-unit-diagonal form exists
    VORN_ASSERT(lower && left && !uni);
    // The three flags are not stored in the node, as the assertion above leaves a single
    // combination. Supporting another form would also mean passing the flags on to the kernel.
    return node(new_result(ctx, VORN_TYPE_F32, {b->ne[0], b->ne[1], b->ne[2], b->ne[3]}), VORN_OP_SOLVE_TRI, {a, b});
}

// v fixes head size, heads, tokens and sequences, and the other operands are measured against it.
// K is the number of state snapshots to keep for each sequence.
vorn_tensor * vorn_gated_delta_net(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k, vorn_tensor * v,
                                   vorn_tensor * g, vorn_tensor * beta, vorn_tensor * state, int K) {
    VORN_ASSERT(vorn_is_contiguous_rows(q));
    VORN_ASSERT(vorn_is_contiguous_rows(k));
    VORN_ASSERT(vorn_is_contiguous_rows(v));
    assert_contiguous({VORN_OPERAND(g), VORN_OPERAND(beta), VORN_OPERAND(state)});
    assert_f32({VORN_OPERAND(q), VORN_OPERAND(k), VORN_OPERAND(v), VORN_OPERAND(g), VORN_OPERAND(beta),
                VORN_OPERAND(state)});
    const int64_t S_v      = v->ne[0];
    const int64_t H        = v->ne[1];
    const int64_t n_tokens = v->ne[2];
    const int64_t n_seqs   = v->ne[3];
    // The gate is either a single value for a whole row or one for each of its S_v values.
    VORN_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    VORN_ASSERT(beta->ne[0] == 1);
    // The state is one S_v x S_v matrix for each head and sequence.
    VORN_ASSERT(state->ne[0] == S_v);
    VORN_ASSERT(state->ne[1] == S_v);
    VORN_ASSERT(state->ne[2] == H);
    VORN_ASSERT(state->ne[3] == n_seqs);
    VORN_ASSERT(K >= 1);
    // every snapshot set is written, so there cannot be more than tokens
    VORN_ASSERT_AS(K <= n_tokens, "K <= T");
    // q and k are rows of S_v values for the same tokens, shared by whole
    // groups of sequences
    VORN_ASSERT(q->ne[0] == S_v && k->ne[0] == S_v);
    VORN_ASSERT_AS(q->ne[2] == n_tokens && k->ne[2] == n_tokens, "q->ne[2] == T && k->ne[2] == T");
    // Must precede the remainders on the next line, which would otherwise divide by zero.
    VORN_ASSERT(q->ne[3] > 0 && k->ne[3] > 0);
    // With 6 sequences, q and k may each hold 1, 2, 3 or 6 groups, and their counts need not be
    // equal.
    VORN_ASSERT_AS(n_seqs % q->ne[3] == 0 && n_seqs % k->ne[3] == 0, "n_seqs % nq3 == 0 && n_seqs % nk3 == 0");
    // per sequence: the outputs, then K state snapshots of S_v rows each
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {S_v * H, n_seqs * (n_tokens + K * S_v), 1, 1});
    // K has to be stored because the row count mixes it with the token count. With S_v = 64, 10
    // tokens, 2 sequences and K = 3 there are 2 * (10 + 192) = 404 rows.
    vorn_op_params_set(result, vorn_gated_delta_net_params{(int32_t) K});
    return node(result, VORN_OP_GATED_DELTA_NET, {q, k, v, g, beta, state});
}

// Scores every entry of k against every query position. With q of {128, 4, 10, 1}, k of {128, 1,
// 50, 1}, weights of {4, 10, 1, 1} and a mask of {50, 10, 1, 1}, the result is {50, 10, 1, 1}.
vorn_tensor * vorn_lightning_indexer(vorn_context * ctx, vorn_tensor * q, vorn_tensor * k,
                                     vorn_tensor * weights, vorn_tensor * mask) {
    VORN_ASSERT(q->type == VORN_TYPE_F32);
    VORN_ASSERT(weights->type == VORN_TYPE_F32);
    VORN_ASSERT(mask->type == VORN_TYPE_F16);
    VORN_ASSERT(q->ne[0] == k->ne[0]);
    VORN_ASSERT(mask->ne[0] == k->ne[2]);
    VORN_ASSERT(q->ne[1] == weights->ne[0]);
    VORN_ASSERT(k->ne[1] == 1);
    VORN_ASSERT(mask->ne[1] == q->ne[2]);
    VORN_ASSERT(q->ne[2] == weights->ne[1]);
    VORN_ASSERT(weights->ne[2] == 1);
    VORN_ASSERT(mask->ne[2] == 1);
    VORN_ASSERT(q->ne[3] == k->ne[3]);
    VORN_ASSERT(k->ne[3] == weights->ne[3]);
    // The mask alone may have fewer entries along dimension 3 than the others, in which case each
    // is shared by an equal number of them.
    VORN_ASSERT_AS(multiple_of(weights->ne[3], mask->ne[3]), "weights->ne[3] % mask->ne[3] == 0");
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {mask->ne[0], mask->ne[1], 1, q->ne[3]});
    return node(result, VORN_OP_LIGHTNING_INDEXER, {q, k, weights, mask});
}

vorn_tensor * vorn_dsv4_hc_comb(vorn_context * ctx, vorn_tensor * mixes, vorn_tensor * scale, vorn_tensor * base,
                                int n_iter, float eps) {
    // hc streams need hc*(hc + 2) mixing values per token.
    const int64_t hc_mix_dim = mixes->ne[0];
    // Stays 0 when no h fits, so the check below can report a bad width.
    int64_t hc = 0;
    // Tries 1, 2, 3 and so on, giving 3, 8, 15, 24. A width of 24 yields hc = 4, while 20 ends the
    // loop at 24 without a match.
    for (int64_t h = 1; h * (h + 2) <= hc_mix_dim; ++h) {
        if (h * (h + 2) == hc_mix_dim) {
            hc = h;
            break;
        }
    }
    assert_f32({VORN_OPERAND(mixes), VORN_OPERAND(scale), VORN_OPERAND(base)});
    VORN_ASSERT(n_iter > 0);
    VORN_ASSERT(hc > 0);
    // Narrows the general rule to four streams, so in practice mixes->ne[0] must be 24.
    VORN_ASSERT(hc == 4);
    VORN_ASSERT(mixes->ne[2] == 1);
    VORN_ASSERT(mixes->ne[3] == 1);
    VORN_ASSERT(scale->ne[0] >= 3);
    VORN_ASSERT(scale->ne[1] == 1);
    VORN_ASSERT(scale->ne[2] == 1);
    VORN_ASSERT(scale->ne[3] == 1);
    VORN_ASSERT(base->ne[0] == hc_mix_dim);
    VORN_ASSERT(base->ne[1] == 1);
    VORN_ASSERT(base->ne[2] == 1);
    VORN_ASSERT(base->ne[3] == 1);
    // One hc x hc matrix for each token, the shape vorn_dsv4_hc_post expects for its comb operand.
    vorn_tensor * result = new_result(ctx, VORN_TYPE_F32, {hc, hc, mixes->ne[1]});
    vorn_op_params_set(result, vorn_hc_comb_params{eps, (int32_t) n_iter});
    return node(result, VORN_OP_DSV4_HC_COMB, {mixes, scale, base});
}

// Reduces the hc streams of each token to one, using one weight per stream and token: x of
// {n_embd, 4, 10} and weights of {4, 10} give {n_embd, 10}.
vorn_tensor * vorn_dsv4_hc_pre(vorn_context * ctx, vorn_tensor * x, vorn_tensor * weights) {
    const int64_t n_embd   = x->ne[0];
    const int64_t hc       = x->ne[1];
    const int64_t n_tokens = x->ne[2];
    assert_f32({VORN_OPERAND(x), VORN_OPERAND(weights)});
    VORN_ASSERT(hc > 0);
    VORN_ASSERT(x->ne[3] == 1);
    VORN_ASSERT(weights->ne[0] == hc);
    VORN_ASSERT(weights->ne[1] == n_tokens);
    VORN_ASSERT(weights->ne[2] == 1);
    VORN_ASSERT(weights->ne[3] == 1);
    return node(new_result(ctx, VORN_TYPE_F32, {n_embd, n_tokens}), VORN_OP_DSV4_HC_PRE, {x, weights});
}

// Goes the other way from vorn_dsv4_hc_pre: x has one row per token, and the result again has hc
// rows per token, the same shape as residual.
vorn_tensor * vorn_dsv4_hc_post(vorn_context * ctx, vorn_tensor * x, vorn_tensor * residual,
                                vorn_tensor * post, vorn_tensor * comb) {
    const int64_t n_embd   = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    // Read from residual because x no longer has a stream dimension; post and comb are then
    // checked against it.
    const int64_t hc       = residual->ne[1];
    assert_f32({VORN_OPERAND(x), VORN_OPERAND(residual), VORN_OPERAND(post), VORN_OPERAND(comb)});
    VORN_ASSERT(hc > 0);
    VORN_ASSERT(x->ne[2] == 1);
    VORN_ASSERT(x->ne[3] == 1);
    VORN_ASSERT(residual->ne[0] == n_embd);
    VORN_ASSERT(residual->ne[2] == n_tokens);
    VORN_ASSERT(residual->ne[3] == 1);
    VORN_ASSERT(post->ne[0] == hc);
    VORN_ASSERT(post->ne[1] == n_tokens);
    VORN_ASSERT(post->ne[2] == 1);
    VORN_ASSERT(post->ne[3] == 1);
    // comb needs a full hc x hc matrix for each token, whereas post has one value per stream and
    // token.
    VORN_ASSERT(comb->ne[0] == hc);
    VORN_ASSERT(comb->ne[1] == hc);
    VORN_ASSERT(comb->ne[2] == n_tokens);
    VORN_ASSERT(comb->ne[3] == 1);
    return node(new_result(ctx, VORN_TYPE_F32, {n_embd, hc, n_tokens}), VORN_OP_DSV4_HC_POST, {x, residual, post, comb});
}

} // extern "C"
