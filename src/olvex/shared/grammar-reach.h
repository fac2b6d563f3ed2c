// The one analysis of grammar rules that both the speech library (checking
// the rules a caller passes) and the front end's grammar parser (naming the
// faulty rule at its place in the grammar's text) need. It belongs to the
// project, not to the library's public interface: only targets that link
// `olvex_grammar_reach` see this header.
#pragma once

#include "olvex.h"

#include <cstddef>

// The index of a rule that can reach a reference to itself before matching a
// character, or SIZE_MAX when no rule can. Such left recursion would make the
// decoder's expansion of the grammar endless.
//
// rules[r] points at rule r's elements up to and including its
// OLVEX_GRETYPE_END, or is null for a rule without alternatives (a name the
// grammar uses but never defines). The caller has checked the rest: every
// reference names a rule below n_rules and every element kind is one of the
// enumeration's. Rules that can match the empty text are found first, so a
// reference after such a rule still leads on. Time and memory are linear in
// the grammar's size; no recursion, so a deep grammar cannot overflow the
// stack.
size_t olvex_grammar_left_recursive_rule(const olvex_grammar_element * const * rules, size_t n_rules);
