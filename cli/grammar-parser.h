// Grammars in the VBNF notation: the parser that turns a grammar text into
// the element arrays the speech library decodes with, and the printer that
// writes them back in the notation.
#pragma once

#include "olvex.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace grammar_parser {

struct parse_state {
    // Rule names, generated ones (base + "_" + id) included, to rule ids in
    // the order of first mention.
    std::map<std::string, uint32_t> symbol_ids;
    // Element arrays by rule id, each ending with OLVEX_GRETYPE_END.
    std::vector<std::vector<olvex_grammar_element>> rules;

    // One pointer per rule id to the rule's first element (null for an
    // empty entry), for olvex_full_params. Valid while this state lives
    // unchanged.
    std::vector<const olvex_grammar_element *> c_rules() const;
};

// Parses a zero-terminated UTF-8 grammar text. Never throws: a syntax error,
// a reference to a rule that is never defined or a rule that can reach
// itself before matching a character writes one "parse: error parsing
// grammar: ..." line naming the line and column to standard error and gives
// an empty state. A text without rules gives an empty state silently. A
// non-empty result is always safe to decode with.
parse_state parse(const char * src);

// Writes every rule in id order, one line each. Stops at the first
// malformed rule with a "print_grammar: error printing grammar" line on
// standard error; what was written before stays. Never throws.
void print_grammar(FILE * file, const parse_state & state);

} // namespace grammar_parser
