// Placeholder graph builders so that states can be made before the encoder
// and decoder graphs exist: each builds a one-node graph on its scheduler's
// meta buffer. Removed once the real builders land.

#include "olvex-impl.h"

static vorn_cgraph * stub_graph(olvex_sched & sched, vorn_tensor * weight) {
    vorn_context * ctx0 = olvex_sched_graph_context(sched);
    if (ctx0 == nullptr) {
        return nullptr;
    }
    vorn_cgraph * gf = vorn_new_graph(ctx0);
    vorn_tensor * inp = vorn_new_tensor_1d(ctx0, VORN_TYPE_F32, weight ? weight->ne[0] : 16);
    vorn_set_name(inp, "stub_inp");
    vorn_set_input(inp);
    vorn_tensor * out = weight ? vorn_add(ctx0, inp, vorn_view_tensor(ctx0, weight)) : vorn_scale(ctx0, inp, 1.0f);
    vorn_set_output(out);
    vorn_build_forward_expand(gf, out);
    vorn_free(ctx0);
    return gf;
}

vorn_cgraph * olvex_build_graph_conv(olvex_context & ctx, olvex_state & state) {
    return stub_graph(state.sched_conv, ctx.model.e_ln_b);
}

vorn_cgraph * olvex_build_graph_encoder(olvex_context & ctx, olvex_state & state) {
    return stub_graph(state.sched_encode, ctx.model.e_ln_w);
}

vorn_cgraph * olvex_build_graph_cross(olvex_context & ctx, olvex_state & state) {
    return stub_graph(state.sched_cross, ctx.model.e_ln_b);
}

vorn_cgraph * olvex_build_graph_decoder(olvex_context & ctx, olvex_state & state, const olvex_batch & batch,
                                        bool save_aheads_QKs, bool worst_case) {
    VORN_UNUSED(batch);
    VORN_UNUSED(save_aheads_QKs);
    VORN_UNUSED(worst_case);
    return stub_graph(state.sched_decode, ctx.model.d_ln_b);
}
