// Placeholders for the decoding hooks whose subsystems come later:
// grammar-constrained decoding and the voice-activity pre-filter. The
// driver calls them where they belong; until their own sources land a
// grammar constrains nothing and the pre-filter reports that it cannot run.
// This file is removed when grammar.cpp and vad.cpp define these functions.

#include "olvex-impl.h"

olvex_grammar olvex_grammar_init(const olvex_grammar_element ** rules, size_t n_rules, size_t start_rule_index) {
    VORN_UNUSED(rules);
    VORN_UNUSED(n_rules);
    VORN_UNUSED(start_rule_index);
    return olvex_grammar{};
}

void olvex_grammar_accept_token(olvex_context & ctx, olvex_grammar & grammar, olvex_token token) {
    VORN_UNUSED(ctx);
    VORN_UNUSED(grammar);
    VORN_UNUSED(token);
}

void olvex_suppress_invalid_grammar(olvex_context & ctx, const olvex_full_params & params, std::vector<float> & logits,
                                    const olvex_grammar & grammar) {
    VORN_UNUSED(ctx);
    VORN_UNUSED(params);
    VORN_UNUSED(logits);
    VORN_UNUSED(grammar);
}

bool olvex_vad(olvex_context * ctx, olvex_state * state, olvex_full_params params, const float * samples,
               int n_samples, std::vector<float> & filtered) {
    VORN_UNUSED(ctx);
    VORN_UNUSED(state);
    VORN_UNUSED(params);
    VORN_UNUSED(samples);
    VORN_UNUSED(n_samples);
    filtered.clear();
    olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: voice-activity detection is not available in this build\n", __func__);
    return false;
}
