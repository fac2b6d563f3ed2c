// Grammar-constrained decoding: the steps behind olvex_grammar_init,
// olvex_grammar_accept_token and olvex_suppress_invalid_grammar, internal to
// the speech library and open to its tests.
#pragma once

#include "olvex-impl.h"

#include <string>
#include <utility>
#include <vector>

using olvex_grammar_rule  = std::vector<olvex_grammar_element>;
using olvex_grammar_stack = std::vector<const olvex_grammar_element *>;

// Empty when rules[0 .. n_rules) is a grammar decoding can use, else why
// not: a null or empty rule list, a start rule out of range, a null rule,
// an unknown element kind, a reference to a rule id out of range, a range
// end or further character without a character before it, or a rule that
// can reach itself before matching a character (the expansion would never
// end). Each rule is read up to its first OLVEX_GRETYPE_END, which the
// caller must provide.
std::string olvex_grammar_check(const olvex_grammar_element * const * rules, size_t n_rules, size_t start_rule_index);

// Most stacks one state may hold. Nested repetition such as ("a"+)+ can
// make the number of alive paths grow exponentially; past this a state
// stops constraining instead of exhausting memory.
constexpr size_t k_olvex_grammar_max_stacks = 1 << 14;

// Appends to new_stacks every stack that expanding `stack` yields: each ends
// at a character group or is empty. Rule references are expanded in rule
// order, depth first, without native recursion. False (new_stacks then
// incomplete) when new_stacks would grow past k_olvex_grammar_max_stacks.
bool olvex_grammar_advance_stack(const std::vector<olvex_grammar_rule> & rules, const olvex_grammar_stack & stack,
                                 std::vector<olvex_grammar_stack> & new_stacks);

// Decodes text with the carry of the previous text, appending its complete
// code points and a terminating 0 to out; returns the new carry. Invalid
// UTF-8 (a stray continuation byte, a carry not continued, or a code point
// 0, which would read as the terminator) appends nothing but the 0 and
// returns {0, -1}.
olvex_partial_utf8 olvex_grammar_decode_utf8(const std::string & text, olvex_partial_utf8 partial,
                                             std::vector<uint32_t> & out);

// Whether chr matches the character group at pos (a CHAR or CHAR_NOT
// element; anything else is fatal), and the element after the group.
std::pair<bool, const olvex_grammar_element *> olvex_grammar_match_char(const olvex_grammar_element * pos,
                                                                        uint32_t chr);

// Whether some completion of the unfinished sequence could match the group.
bool olvex_grammar_match_partial_char(const olvex_grammar_element * pos, olvex_partial_utf8 partial);

// The candidates that every stack rejects (each with code_points where the
// candidate started).
std::vector<olvex_grammar_candidate> olvex_grammar_reject_candidates(
    const std::vector<olvex_grammar_rule> & rules, const std::vector<olvex_grammar_stack> & stacks,
    const std::vector<olvex_grammar_candidate> & candidates);

// The same decision as olvex_grammar_reject_candidates, as one flag per
// candidate (1: every stack rejects it), in time linear in the candidates
// per stack: the form suppression uses on the whole vocabulary.
void olvex_grammar_mark_rejected(const std::vector<olvex_grammar_rule> & rules,
                                 const std::vector<olvex_grammar_stack> & stacks,
                                 const std::vector<olvex_grammar_candidate> & candidates, std::vector<uint8_t> & rejected);

// Advances an active state over one token's text; a text beginning with
// "[_" (a special token's printed form) changes nothing.
void olvex_grammar_accept_text(olvex_grammar & grammar, const std::string & text);

// Decodes the vocabulary's text tokens once for suppression (a no-op when
// done before); safe to call from several runs at once. Suppression works
// without it, decoding every text at each call.
void olvex_grammar_prepare_vocab(olvex_vocab & vocab);

// Subtracts penalty from logits[id] for every text token (id below the
// end-of-text id, non-empty text) the active state rejects. Reads the
// vocabulary and the state only.
void olvex_grammar_suppress(const olvex_vocab & vocab, float penalty, std::vector<float> & logits,
                            const olvex_grammar & grammar);

// Whether the run's parameters carry a grammar decoding can use; logs why
// not at error level when they carry one that is unusable.
bool olvex_grammar_params_usable(const olvex_full_params & params);
