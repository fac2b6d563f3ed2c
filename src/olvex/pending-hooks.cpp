// Placeholders for the decoding hooks of grammar-constrained decoding, whose
// subsystem comes later. The driver calls them where they belong; until
// their own source lands a grammar constrains nothing. This file is removed
// when grammar.cpp defines these functions.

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
