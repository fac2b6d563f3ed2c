// Row gathers and scatters, diagonal matrices and masks, softmax and rotary
// position embeddings.

#include "ops-impl.h"

using namespace vorn_ops;

namespace {

// The caller passes the operator code, which is all that separates the masks filling with infinity
// from those filling with zero; n_past is stored unchanged for both.
vorn_tensor * diag_mask_impl(vorn_context * ctx, vorn_tensor * a, int n_past, vorn_op op, bool inplace) {
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_diag_mask_params{n_past});
    return node(result, op, {a});
}

// All forward softmax entry points end here. The mask is optional, and its rules are checked only
// when one is given.
vorn_tensor * soft_max_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale, float max_bias,
                            bool inplace) {
    VORN_ASSERT(vorn_is_contiguous(a));
    if (mask) {
        VORN_ASSERT(mask->type == VORN_TYPE_F16 || mask->type == VORN_TYPE_F32);
        VORN_ASSERT(vorn_is_contiguous(mask));
        VORN_ASSERT(mask->ne[0] == a->ne[0]);
        // The mask may have more rows than a, so one large mask can serve smaller inputs. For a of
        // {32, 8, 4, 1} a mask of {32, 64, 1, 1} passes, its single plane being shared by the four
        // planes of a.
        VORN_ASSERT(mask->ne[1] >= a->ne[1]);
        VORN_ASSERT_AS(multiple_of(a->ne[2], mask->ne[2]), "a->ne[2]%mask->ne[2] == 0");
        VORN_ASSERT_AS(multiple_of(a->ne[3], mask->ne[3]), "a->ne[3]%mask->ne[3] == 0");
    }
    if (max_bias > 0.0f) {
        // the per-head slopes need the mask they scale
        VORN_ASSERT(mask);
    }
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_softmax_params{scale, max_bias});
    // Without a mask, source slot 1 holds null. Slot 2 is not filled here; vorn_soft_max_add_sinks
    // may fill it later.
    return node(result, VORN_OP_SOFT_MAX, {a, mask});
}

// Stores the same parameter record as the forward softmax, so the scale and bias given here should
// be those of the forward node. It applies none of the forward shape rules itself.
vorn_tensor * soft_max_back_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale, float max_bias,
                                 bool inplace) {
    vorn_tensor * result = like(ctx, a, inplace);
    vorn_op_params_set(result, vorn_softmax_params{scale, max_bias});
    return node(result, VORN_OP_SOFT_MAX_BACK, {a, b});
}

// Everything a rotary node stores beyond its operands.
struct rope_args {
    // The entry points fill this struct with positional brace lists, so the order of the fields is
    // part of the contract. Swapping two fields of the same type would compile and silently
    // exchange their values.
    int n_dims;
    // May be null. The values are copied into the node's parameters during construction, so the
    // caller's array need not outlive the call.
    const int * sections;
    // A set of flag bits; rope_impl tests them with masks rather than comparing the whole value.
    int mode;
    int n_ctx_orig;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
};

// Every rotary constructor, forward or backward, goes through here, so a rule added here holds for
// all of them. a holds the data, b the integer positions and c optional frequency factors.
vorn_tensor * rope_impl(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                        const rope_args & r, bool inplace) {
    const int mode = r.mode;
    const int n_dims = r.n_dims;
    // The string literal is always true and serves only to put the text into the failure message.
    VORN_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");
    VORN_ASSERT(vorn_is_vector(b));
    VORN_ASSERT(b->type == VORN_TYPE_I32);
    const bool multi = (mode & VORN_ROPE_TYPE_MULTI) != 0;
    if (multi) {
        // The multi form needs four positions for each index along a's dimension 2: with a->ne[2]
        // of 10, b must hold 40 values.
        VORN_ASSERT(a->ne[2] * 4 == b->ne[0]);
    } else {
        VORN_ASSERT(a->ne[2] == b->ne[0]);
    }
    if (c) {
        VORN_ASSERT(c->type == VORN_TYPE_F32);
        // One factor is needed per rotated pair of dimensions, so n_dims of 64 asks for at least
        // 32. A longer c is accepted.
        VORN_ASSERT(c->ne[0] >= n_dims / 2);
    }
    vorn_tensor * result = like(ctx, a, inplace);
    // This list is positional too and must follow the field order of vorn_rope_params. The
    // sections start as zeros and stay so unless the next step fills them.
    vorn_rope_params p = {0, n_dims, mode, 0, r.n_ctx_orig,
                          r.freq_base, r.freq_scale, r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow, {0, 0, 0, 0}};
    // Sections given with a mode that lacks the multi bits are ignored, and a multi mode without
    // sections keeps the zeros.
    if (multi && r.sections) {
        for (int i = 0; i < VORN_MROPE_SECTIONS; ++i) {
            p.sections[i] = r.sections[i];
        }
    }
    vorn_op_params_set(result, p);
    // A missing c is wired as null, so slot 2 always tells whether frequency factors were
    // supplied.
    return node(result, VORN_OP_ROPE, {a, b, c});
}

// Turns a finished forward node into its backward counterpart by changing only the operator, so
// both directions share the same checks, sources and parameters. It changes the record it is
// given, so it must get a node that nobody else uses yet, as its callers do.
vorn_tensor * rope_back(vorn_tensor * forward) {
    forward->op = VORN_OP_ROPE_BACK;
    return forward;
}

} // namespace

extern "C" {

// Picks rows of a by the indexes in b, separately for each plane. With a of {64, 1000, 2, 1} and b
// of {5, 2, 1, 1} the result is {64, 5, 2, 1}.
vorn_tensor * vorn_get_rows(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b) {
    VORN_ASSERT(a->ne[2] == b->ne[1]);
    VORN_ASSERT(a->ne[3] == b->ne[2]);
    VORN_ASSERT(b->ne[3] == 1);
    VORN_ASSERT(b->type == VORN_TYPE_I32);
    // Integer tables stay I32 so that their values are kept exactly; rows of every other type come
    // out as F32.
    const vorn_type type = a->type == VORN_TYPE_I32 ? VORN_TYPE_I32 : VORN_TYPE_F32;
    return node(new_result(ctx, type, {a->ne[0], b->ne[0], b->ne[1], b->ne[2]}), VORN_OP_GET_ROWS, {a, b});
}

// c only supplies the number of rows and is not wired as a source. With a of {64, 5} and c of {64,
// 1000} the result is {64, 1000}, the shape of the table the rows were taken from.
vorn_tensor * vorn_get_rows_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c) {
    VORN_ASSERT(vorn_is_matrix(a) && vorn_is_vector(b) && b->type == VORN_TYPE_I32);
    VORN_ASSERT(vorn_is_matrix(c) && (a->ne[0] == c->ne[0]));
    return node(new_result(ctx, VORN_TYPE_F32, {a->ne[0], c->ne[1]}), VORN_OP_GET_ROWS_BACK, {a, b});
}

// Writes the rows of b into a at the row indexes held in c. The row counts of a and b may differ,
// while row length and planes must match.
vorn_tensor * vorn_set_rows(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c) {
    VORN_ASSERT(a->ne[0] == b->ne[0]);
    VORN_ASSERT(a->ne[2] == b->ne[2]);
    VORN_ASSERT(a->ne[3] == b->ne[3]);
    // One index for each source row.
    VORN_ASSERT(b->ne[1] == c->ne[0]);
    // The same indexes may serve several planes of b: with b->ne[2] of 6, c->ne[1] may be 1, 2, 3
    // or 6.
    VORN_ASSERT_AS(multiple_of(b->ne[2], c->ne[1]), "b->ne[2] % c->ne[1] == 0");
    VORN_ASSERT_AS(multiple_of(b->ne[3], c->ne[2]), "b->ne[3] % c->ne[2] == 0");
    VORN_ASSERT(c->ne[3] == 1);
    VORN_ASSERT(b->type == VORN_TYPE_F32 || b->type == VORN_TYPE_F16);
    VORN_ASSERT(c->type == VORN_TYPE_I64 || c->type == VORN_TYPE_I32);
    VORN_ASSERT(vorn_is_contiguous_rows(a));
    VORN_ASSERT(vorn_is_contiguous_rows(b));
    // The result is the updated destination, so later readers see the writes.
    return node(vorn_view_tensor(ctx, a), VORN_OP_SET_ROWS, {b, c, a});
}

// Each row of a becomes the diagonal of a square matrix: {4, 1, 2, 1} gives {4, 4, 2, 1}.
vorn_tensor * vorn_diag(vorn_context * ctx, vorn_tensor * a) {
    VORN_ASSERT(a->ne[1] == 1);
    return node(new_result(ctx, a->type, {a->ne[0], a->ne[0], a->ne[2], a->ne[3]}), VORN_OP_DIAG, {a});
}

vorn_tensor * vorn_diag_mask_inf(vorn_context * ctx, vorn_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, VORN_OP_DIAG_MASK_INF, false);
}

vorn_tensor * vorn_diag_mask_inf_inplace(vorn_context * ctx, vorn_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, VORN_OP_DIAG_MASK_INF, true);
}

vorn_tensor * vorn_diag_mask_zero(vorn_context * ctx, vorn_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, VORN_OP_DIAG_MASK_ZERO, false);
}

vorn_tensor * vorn_diag_mask_zero_inplace(vorn_context * ctx, vorn_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, VORN_OP_DIAG_MASK_ZERO, true);
}

vorn_tensor * vorn_soft_max(vorn_context * ctx, vorn_tensor * a) {
    // The neutral settings: no mask, a scale of 1 and a bias of 0, which also avoids the rule that
    // a positive bias needs a mask.
    return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false);
}

vorn_tensor * vorn_soft_max_inplace(vorn_context * ctx, vorn_tensor * a) {
    return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
}

vorn_tensor * vorn_soft_max_ext(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale, float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

vorn_tensor * vorn_soft_max_ext_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * mask, float scale,
                                        float max_bias) {
    return soft_max_impl(ctx, a, mask, scale, max_bias, true);
}

vorn_tensor * vorn_soft_max_ext_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale, float max_bias) {
    return soft_max_back_impl(ctx, a, b, scale, max_bias, false);
}

vorn_tensor * vorn_soft_max_ext_back_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, float scale,
                                             float max_bias) {
    return soft_max_back_impl(ctx, a, b, scale, max_bias, true);
}

// Changes an existing softmax node instead of building a new one, so it has to run before the
// graph is computed for the sinks to count. Passing null empties the slot.
void vorn_soft_max_add_sinks(vorn_tensor * a, vorn_tensor * sinks) {
    if (!sinks) {
        a->src[2] = nullptr;
        return;
    }
    VORN_ASSERT(a->op == VORN_OP_SOFT_MAX);
    // Sinks are not replaced silently: to exchange them, first call this with null and then with
    // the new tensor.
    VORN_ASSERT(a->src[2] == NULL);
    // One sink value per index along dimension 2 of the softmax input: an input of {32, 32, 8, 1}
    // needs 8.
    VORN_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    VORN_ASSERT(sinks->type == VORN_TYPE_F32);
    a->src[2] = sinks;
}

vorn_tensor * vorn_rope(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int n_dims, int mode) {
    // The short forms fix the remaining settings: frequency base 10000, frequency scale 1,
    // attention factor 1, and zeros for the context length, extension factor and both betas.
    return rope_impl(ctx, a, b, nullptr, {n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f}, false);
}

vorn_tensor * vorn_rope_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, int n_dims, int mode) {
    return rope_impl(ctx, a, b, nullptr, {n_dims, nullptr, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f}, true);
}

// The long-argument rotary forms differ only in the frequency operand, the
// sections, in-place and the backward operator.
#define VORN_ROPE_EXT_ARGS                                                                          \
    int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,      \
    float attn_factor, float beta_fast, float beta_slow
// As a parameter, the sections array is really a pointer, so its length is not checked by the
// compiler; it must hold VORN_MROPE_SECTIONS values when the mode is multi.
#define VORN_ROPE_MULTI_ARGS                                                                        \
    int n_dims, const int sections[VORN_MROPE_SECTIONS], int mode, int n_ctx_orig, float freq_base, \
    float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow
// Picks up the parameters by name from the enclosing function, so it works only in functions
// declared with one of the two argument lists above. The order must match rope_args.
#define VORN_ROPE_FIELDS(sec) \
    {n_dims, sec, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow}

vorn_tensor * vorn_rope_ext(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c, VORN_ROPE_EXT_ARGS) {
    return rope_impl(ctx, a, b, c, VORN_ROPE_FIELDS(nullptr), false);
}

vorn_tensor * vorn_rope_ext_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                    VORN_ROPE_EXT_ARGS) {
    return rope_impl(ctx, a, b, c, VORN_ROPE_FIELDS(nullptr), true);
}

vorn_tensor * vorn_rope_multi(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                              VORN_ROPE_MULTI_ARGS) {
    return rope_impl(ctx, a, b, c, VORN_ROPE_FIELDS(sections), false);
}

vorn_tensor * vorn_rope_multi_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                      VORN_ROPE_MULTI_ARGS) {
    return rope_impl(ctx, a, b, c, VORN_ROPE_FIELDS(sections), true);
}

vorn_tensor * vorn_rope_custom(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, VORN_ROPE_EXT_ARGS) {
    // The same as vorn_rope_ext with a null frequency operand.
    return rope_impl(ctx, a, b, nullptr, VORN_ROPE_FIELDS(nullptr), false);
}

vorn_tensor * vorn_rope_custom_inplace(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, VORN_ROPE_EXT_ARGS) {
    return rope_impl(ctx, a, b, nullptr, VORN_ROPE_FIELDS(nullptr), true);
}

vorn_tensor * vorn_rope_ext_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                 VORN_ROPE_EXT_ARGS) {
    // The forward node is always built with inplace false here, so the result never aliases a.
    return rope_back(rope_impl(ctx, a, b, c, VORN_ROPE_FIELDS(nullptr), false));
}

vorn_tensor * vorn_rope_multi_back(vorn_context * ctx, vorn_tensor * a, vorn_tensor * b, vorn_tensor * c,
                                   VORN_ROPE_MULTI_ARGS) {
    return rope_back(rope_impl(ctx, a, b, c, VORN_ROPE_FIELDS(sections), false));
}

void vorn_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    // Dimension at which the rotation count over the original context is r.
    auto corr = [&](float r) {
        // Solves n_ctx_orig / (2 * pi * freq_base^(2d / n_dims)) = r for d. For a base above 1, a
        // larger r gives a smaller d, which is why beta_fast sets the lower bound.
        return (float) n_dims * logf((float) n_ctx_orig / (2.0f * 3.1415927f * r)) / (2.0f * logf(freq_base));
    };
    // fmaxf/fminf give the other operand for NaN, so degenerate settings
    // still yield the same bounds on every platform.
    dims[0] = fmaxf(0.0f, floorf(corr(beta_fast)));
    // Rounding outwards, down for the lower bound and up here, keeps the exact values inside the
    // range before the clamps to 0 and n_dims - 1.
    dims[1] = fminf((float) (n_dims - 1), ceilf(corr(beta_slow)));
}

} // extern "C"
