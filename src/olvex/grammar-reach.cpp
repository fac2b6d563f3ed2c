// Left recursion in grammar rules, found without recursion (see
// shared/grammar-reach.h for the contract).
#include "shared/grammar-reach.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// An alternative of a rule: its references in order, and whether it holds a
// character group (then it cannot match the empty text).
struct alternative {
    size_t                rule;
    // Repeated references are kept, because the propagation in nullable_rules counts each
    // occurrence.
    std::vector<uint32_t> refs;
    bool                  has_char;
};

std::vector<alternative> alternatives(const olvex_grammar_element * const * rules, size_t n_rules) {
    std::vector<alternative> alts;
    for (size_t r = 0; r < n_rules; ++r) {
        if (rules[r] == nullptr) {
            continue;
        }
        // Opened before any element is read, so a rule holding nothing but its end marker still
        // yields one empty alternative and counts as nullable.
        alts.push_back({r, {}, false});
        for (const olvex_grammar_element * e = rules[r]; e->type != OLVEX_GRETYPE_END; ++e) {
            if (e->type == OLVEX_GRETYPE_ALT) {
                alts.push_back({r, {}, false});
            } else if (e->type == OLVEX_GRETYPE_RULE_REF) {
                alts.back().refs.push_back(e->value);
            } else {
                alts.back().has_char = true;
            }
        }
    }
    return alts;
}

// Rules that can match the empty text, by propagation from the alternatives
// without character groups whose references are all such.
std::vector<bool> nullable_rules(const std::vector<alternative> & alts, size_t n_rules) {
    std::vector<bool>                nullable(n_rules, false);
    // For each alternative, the number of references not yet known to be nullable. At zero the
    // whole alternative can be empty.
    std::vector<size_t>              waiting(alts.size(), 0);
    std::vector<std::vector<size_t>> used_in(n_rules);
    std::vector<size_t>              queue;
    for (size_t a = 0; a < alts.size(); ++a) {
        if (alts[a].has_char) {
            continue;
        }
        waiting[a] = alts[a].refs.size();
        for (uint32_t ref : alts[a].refs) {
            // Every reference must be below n_rules. An alternative that names a rule twice is
            // listed twice, matching its count of 2 in `waiting`.
            used_in[ref].push_back(a);
        }
        if (waiting[a] == 0 && !nullable[alts[a].rule]) {
            nullable[alts[a].rule] = true;
            queue.push_back(alts[a].rule);
        }
    }
    while (!queue.empty()) {
        const size_t r = queue.back();
        queue.pop_back();
        for (size_t a : used_in[r]) {
            // The nullable test lets each rule enter the queue only once, which is what ends the
            // loop. If rule 0 is "1 1" and rule 1 can be empty, popping rule 1 lowers the count
            // from 2 to 0 and makes rule 0 nullable.
            if (--waiting[a] == 0 && !nullable[alts[a].rule]) {
                nullable[alts[a].rule] = true;
                queue.push_back(alts[a].rule);
            }
        }
    }
    return nullable;
}

// Per rule, the rules it can reach before matching a character.
std::vector<std::vector<uint32_t>> leading_rules(const olvex_grammar_element * const * rules, size_t n_rules,
                                                 const std::vector<bool> & nullable) {
    std::vector<std::vector<uint32_t>> leads(n_rules);
    for (size_t r = 0; r < n_rules; ++r) {
        if (rules[r] == nullptr) {
            continue;
        }
        bool at_start = true;
        for (const olvex_grammar_element * e = rules[r];; ++e) {
            if (e->type == OLVEX_GRETYPE_ALT || e->type == OLVEX_GRETYPE_END) {
                at_start = true;
                if (e->type == OLVEX_GRETYPE_END) {
                    break;
                }
            } else if (at_start && e->type == OLVEX_GRETYPE_RULE_REF) {
                leads[r].push_back(e->value);
                // The scan goes past a reference only if that rule can be empty. For "1 2 x", rule
                // 2 is also a leading rule when rule 1 is nullable; otherwise only rule 1 is.
                at_start = nullable[e->value];
            } else {
                at_start = false;
            }
        }
    }
    return leads;
}

} // namespace

size_t olvex_grammar_left_recursive_rule(const olvex_grammar_element * const * rules, size_t n_rules) {
    // The rules must be checked for null entries and out-of-range references where these matter,
    // since reference values are used directly as indices.
    const auto leads = leading_rules(rules, n_rules, nullable_rules(alternatives(rules, n_rules), n_rules));

    // Depth-first search for a cycle, iterative.
    std::vector<uint8_t>                   mark(n_rules, 0); // 0 unseen, 1 on the path, 2 done
    // Each entry is a rule and the index of its next leading rule to try. Keeping the path here
    // means a deeply nested grammar cannot exhaust the call stack.
    std::vector<std::pair<size_t, size_t>> path;
    for (size_t root = 0; root < n_rules; ++root) {
        if (mark[root] != 0) {
            continue;
        }
        mark[root] = 1;
        path.push_back({root, 0});
        while (!path.empty()) {
            auto & top = path.back();
            if (top.second == leads[top.first].size()) {
                mark[top.first] = 2;
                path.pop_back();
                continue;
            }
            // The index is advanced before the push below, which may reallocate `path` and leave
            // `top` dangling.
            const uint32_t next = leads[top.first][top.second++];
            // Meeting a rule that is still on the path closes a cycle. With 0 leading to 1 and 1
            // leading back to 0, the result is 0. Rules marked 2 are skipped, as their search
            // ended without a cycle.
            if (mark[next] == 1) {
                return next;
            }
            if (mark[next] == 0) {
                mark[next] = 1;
                path.push_back({next, 0});
            }
        }
    }
    return SIZE_MAX;
}
