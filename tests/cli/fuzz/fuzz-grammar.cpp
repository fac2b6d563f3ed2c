// libFuzzer target: mutated grammar texts through the parser and the
// printer. A text the parser accepts must be one the decoder can use: its
// rules are well formed, the library's own check agrees, and expanding and
// advancing over a piece of the input ends.
#include "grammar-parser.h"
#include "grammar.h"

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static FILE * sink = std::fopen("/dev/null", "w");
    const std::string text(reinterpret_cast<const char *>(data), size);
    const grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    if (state.rules.empty()) {
        return 0;
    }
    grammar_parser::print_grammar(sink, state);
    for (const auto & rule : state.rules) {
        if (rule.empty() || rule.back().type != OLVEX_GRETYPE_END) {
            __builtin_trap();
        }
        for (const olvex_grammar_element & e : rule) {
            if (e.type == OLVEX_GRETYPE_RULE_REF && (e.value >= state.rules.size() || state.rules[e.value].empty())) {
                __builtin_trap();
            }
        }
    }
    const auto rules = state.c_rules();
    for (size_t start = 0; start < rules.size() && start < 4; ++start) {
        if (!olvex_grammar_check(rules.data(), rules.size(), start).empty()) {
            __builtin_trap();
        }
        olvex_grammar g = olvex_grammar_init(rules.data(), rules.size(), start);
        olvex_grammar_accept_text(g, text.substr(0, 48));
    }
    return 0;
}
