// Grammar-constrained decoding. Each decoder holds a set of stacks, each a
// path through the grammar listing what must still be matched; before a
// sampling step the text tokens no stack can accept lose grammar_penalty
// from their logits, and after a step the taken token's code points move
// the stacks on. Token texts are bytes, so an unfinished UTF-8 sequence at a
// token's end is carried to the next token.
#include "grammar.h"

#include "decoding.h"
#include "shared/grammar-reach.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

namespace {

bool is_end_of_sequence(const olvex_grammar_element * pos) {
    return pos->type == OLVEX_GRETYPE_END || pos->type == OLVEX_GRETYPE_ALT;
}

bool same_rules(const std::vector<olvex_grammar_rule> & a, const std::vector<olvex_grammar_rule> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) {
            return false;
        }
        for (size_t j = 0; j < a[i].size(); ++j) {
            if (a[i][j].type != b[i][j].type || a[i][j].value != b[i][j].value) {
                return false;
            }
        }
    }
    return true;
}

// Equal stacks are equal paths: keeping one of each changes no decision
// (a token survives when any stack accepts it) but stops an ambiguous
// grammar such as ("a" | "a")* from doubling the stacks at every character.
void drop_duplicate_stacks(std::vector<olvex_grammar_stack> & stacks) {
    if (stacks.size() < 2) {
        return;
    }
    std::set<olvex_grammar_stack>    seen;
    std::vector<olvex_grammar_stack> kept;
    kept.reserve(stacks.size());
    for (auto & s : stacks) {
        if (seen.insert(s).second) {
            kept.push_back(std::move(s));
        }
    }
    stacks = std::move(kept);
}

// The stack that remains after the group at the top matched: the group is
// popped and the element after it pushed, unless it ends the alternative.
olvex_grammar_stack stack_after(const olvex_grammar_stack & stack, const olvex_grammar_element * next) {
    olvex_grammar_stack out(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(next)) {
        out.push_back(next);
    }
    return out;
}

std::vector<olvex_grammar_candidate> reject_candidates_for_stack(const std::vector<olvex_grammar_rule> &   rules,
                                                                 const olvex_grammar_stack &               stack,
                                                                 const std::vector<olvex_grammar_candidate> & candidates) {
    std::vector<olvex_grammar_candidate> rejects;

    if (stack.empty()) {
        // The grammar is complete on this path: only a fully consumed token passes.
        for (const auto & tok : candidates) {
            if (*tok.code_points != 0 || tok.partial_utf8.n_remain != 0) {
                rejects.push_back(tok);
            }
        }
        return rejects;
    }

    const olvex_grammar_element * stack_pos = stack.back();

    std::vector<olvex_grammar_candidate> next_candidates;
    for (const auto & tok : candidates) {
        if (*tok.code_points == 0) {
            // Consumed up to an unfinished sequence: it passes when some
            // completion could still match here.
            if (tok.partial_utf8.n_remain != 0 && !olvex_grammar_match_partial_char(stack_pos, tok.partial_utf8)) {
                rejects.push_back(tok);
            }
        } else if (olvex_grammar_match_char(stack_pos, *tok.code_points).first) {
            next_candidates.push_back({tok.id, tok.code_points + 1, tok.partial_utf8});
        } else {
            rejects.push_back(tok);
        }
    }
    if (next_candidates.empty()) {
        return rejects;
    }

    const olvex_grammar_element *    stack_pos_after = olvex_grammar_match_char(stack_pos, 0).second;
    std::vector<olvex_grammar_stack> next_stacks;
    if (!olvex_grammar_advance_stack(rules, stack_after(stack, stack_pos_after), next_stacks)) {
        return rejects;  // too many paths to follow: what passed here is not penalised
    }

    const auto next_rejects = olvex_grammar_reject_candidates(rules, next_stacks, next_candidates);
    for (const auto & tok : next_rejects) {
        rejects.push_back({tok.id, tok.code_points - 1, tok.partial_utf8});
    }
    return rejects;
}

bool is_char_start(olvex_gretype t) { return t == OLVEX_GRETYPE_CHAR || t == OLVEX_GRETYPE_CHAR_NOT; }

// A caller's element kind as a number: a value outside the enumeration must
// be reported, not loaded as an enumerator.
uint32_t kind_of(const olvex_grammar_element & e) {
    static_assert(sizeof(e.type) == sizeof(uint32_t), "element kinds are 32-bit");
    uint32_t k;
    std::memcpy(&k, &e.type, sizeof k);
    return k;
}

} // namespace

// ---------------------------------------------------------------- checking

std::string olvex_grammar_check(const olvex_grammar_element * const * rules, size_t n_rules, size_t start_rule_index) {
    if (rules == nullptr || n_rules == 0) {
        return "no rules";
    }
    if (start_rule_index >= n_rules) {
        return olvex_format("start rule %zu out of range (%zu rules)", start_rule_index, n_rules);
    }

    for (size_t r = 0; r < n_rules; ++r) {
        const olvex_grammar_element * rule = rules[r];
        if (rule == nullptr) {
            return olvex_format("rule %zu is null", r);
        }
        for (size_t j = 0; kind_of(rule[j]) != OLVEX_GRETYPE_END; ++j) {
            const olvex_grammar_element & e    = rule[j];
            if (kind_of(e) > OLVEX_GRETYPE_CHAR_ALT) {
                return olvex_format("rule %zu, element %zu: unknown element kind %u", r, j, kind_of(e));
            }
            // Every element before this one is known to be valid.
            const olvex_gretype prev = j > 0 ? rule[j - 1].type : OLVEX_GRETYPE_END;
            switch (e.type) {
                case OLVEX_GRETYPE_RULE_REF:
                    if (e.value >= n_rules) {
                        return olvex_format("rule %zu, element %zu: reference to rule %u out of range", r, j, e.value);
                    }
                    break;
                case OLVEX_GRETYPE_CHAR_ALT:
                    if (!is_char_start(prev) && prev != OLVEX_GRETYPE_CHAR_ALT && prev != OLVEX_GRETYPE_CHAR_RNG_UPPER) {
                        return olvex_format("rule %zu, element %zu: further character without a group", r, j);
                    }
                    break;
                case OLVEX_GRETYPE_CHAR_RNG_UPPER:
                    if (!is_char_start(prev) && prev != OLVEX_GRETYPE_CHAR_ALT) {
                        return olvex_format("rule %zu, element %zu: range end without a character before it", r, j);
                    }
                    break;
                default:
                    break;
            }
        }
    }

    const size_t looping = olvex_grammar_left_recursive_rule(rules, n_rules);
    if (looping != SIZE_MAX) {
        return olvex_format("rule %zu can reach itself before matching a character", looping);
    }
    return std::string();
}

bool olvex_grammar_params_usable(const olvex_full_params & params) {
    if (params.grammar_rules == nullptr && params.n_grammar_rules == 0) {
        return false;
    }
    std::string why = olvex_grammar_check(params.grammar_rules, params.n_grammar_rules, params.start_rule_index);
    if (why.empty() && !(params.grammar_penalty >= 0.0f)) {
        why = "grammar_penalty must be a number >= 0";
    }
    if (why.empty() && olvex_grammar_init(params.grammar_rules, params.n_grammar_rules, params.start_rule_index).rules.empty()) {
        why = "too many paths at the start";
    }
    if (!why.empty()) {
        OLVEX_LOG_ERROR("%s: unusable grammar (%s) - decoding without it\n", __func__, why.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- state

olvex_grammar & olvex_grammar::operator=(const olvex_grammar & other) {
    if (this == &other) {
        return *this;
    }
    // Other states' stacks may point into this state's rules: within an
    // attempt all rules are equal, so the storage stays where it is.
    if (!same_rules(rules, other.rules)) {
        rules = other.rules;
    }
    stacks       = other.stacks;
    partial_utf8 = other.partial_utf8;
    return *this;
}

olvex_grammar olvex_grammar_init(const olvex_grammar_element * const * rules, size_t n_rules, size_t start_rule_index) {
    olvex_grammar g;
    if (!olvex_grammar_check(rules, n_rules, start_rule_index).empty()) {
        return g;
    }
    g.rules.resize(n_rules);
    for (size_t i = 0; i < n_rules; ++i) {
        for (const olvex_grammar_element * e = rules[i]; e->type != OLVEX_GRETYPE_END; ++e) {
            g.rules[i].push_back(*e);
        }
        g.rules[i].push_back({OLVEX_GRETYPE_END, 0});
    }

    // The start rule's entries point into the state's own copy, so the state
    // stays valid even if the caller's arrays go away.
    const olvex_grammar_element * pos = g.rules[start_rule_index].data();
    for (;;) {
        olvex_grammar_stack stack;
        if (!is_end_of_sequence(pos)) {
            stack.push_back(pos);
        }
        if (!olvex_grammar_advance_stack(g.rules, stack, g.stacks)) {
            OLVEX_LOG_WARN("%s: the grammar has more than %zu paths at its start - decoding without it\n", __func__,
                           k_olvex_grammar_max_stacks);
            return olvex_grammar{};
        }
        while (!is_end_of_sequence(pos)) {
            ++pos;
        }
        if (pos->type != OLVEX_GRETYPE_ALT) {
            break;
        }
        ++pos;
    }
    drop_duplicate_stacks(g.stacks);
    return g;
}

// ---------------------------------------------------------------- expansion and matching

bool olvex_grammar_advance_stack(const std::vector<olvex_grammar_rule> & rules, const olvex_grammar_stack & stack,
                                 std::vector<olvex_grammar_stack> & new_stacks) {
    // Work list used as a stack: the expansions of one reference are pushed
    // in reverse so they come out in rule order, as a recursion would give them.
    std::vector<olvex_grammar_stack> todo;
    todo.push_back(stack);
    while (!todo.empty()) {
        olvex_grammar_stack cur = std::move(todo.back());
        todo.pop_back();
        if (new_stacks.size() >= k_olvex_grammar_max_stacks) {
            return false;
        }
        if (cur.empty()) {
            new_stacks.push_back(std::move(cur));
            continue;
        }
        const olvex_grammar_element * pos = cur.back();
        switch (pos->type) {
            case OLVEX_GRETYPE_RULE_REF: {
                const olvex_grammar_element * subpos = rules[pos->value].data();
                const size_t                  first  = todo.size();
                for (;;) {
                    olvex_grammar_stack next(cur.begin(), cur.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    if (!is_end_of_sequence(subpos)) {
                        next.push_back(subpos);
                    }
                    todo.push_back(std::move(next));
                    while (!is_end_of_sequence(subpos)) {
                        ++subpos;
                    }
                    if (subpos->type != OLVEX_GRETYPE_ALT) {
                        break;
                    }
                    ++subpos;
                }
                std::reverse(todo.begin() + (std::ptrdiff_t) first, todo.end());
                break;
            }
            case OLVEX_GRETYPE_CHAR:
            case OLVEX_GRETYPE_CHAR_NOT:
                new_stacks.push_back(std::move(cur));
                break;
            default:
                OLVEX_ASSERT(false);
        }
    }
    return true;
}

olvex_partial_utf8 olvex_grammar_decode_utf8(const std::string & text, olvex_partial_utf8 partial,
                                             std::vector<uint32_t> & out) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

    const size_t          out_begin = out.size();
    const unsigned char * pos       = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char * end       = pos + text.size();
    auto                  invalid   = [&]() {
        out.resize(out_begin);
        out.push_back(0);
        return olvex_partial_utf8{0, -1};
    };

    uint32_t value    = partial.value;
    int32_t  n_remain = partial.n_remain;

    // Continue the sequence the previous text left unfinished.
    while (pos < end && n_remain > 0) {
        if ((*pos >> 6) != 2) {
            return invalid();
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial.n_remain > 0 && n_remain == 0) {
        if (value == 0) {
            return invalid();
        }
        out.push_back(value);
    }

    while (pos < end) {
        n_remain = lookup[*pos >> 4] - 1;
        if (n_remain < 0) {
            return invalid();
        }
        value = *pos & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (pos < end && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            if (value == 0) {
                return invalid();
            }
            out.push_back(value);
        }
    }
    out.push_back(0);
    return olvex_partial_utf8{value, n_remain};
}

std::pair<bool, const olvex_grammar_element *> olvex_grammar_match_char(const olvex_grammar_element * pos,
                                                                        uint32_t chr) {
    bool       found            = false;
    const bool is_positive_char = pos->type == OLVEX_GRETYPE_CHAR;
    OLVEX_ASSERT(is_positive_char || pos->type == OLVEX_GRETYPE_CHAR_NOT);
    do {
        if (pos[1].type == OLVEX_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == OLVEX_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

bool olvex_grammar_match_partial_char(const olvex_grammar_element * pos, olvex_partial_utf8 partial) {
    const bool is_positive_char = pos->type == OLVEX_GRETYPE_CHAR;
    OLVEX_ASSERT(is_positive_char || pos->type == OLVEX_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial.value;
    const int32_t  n_remain      = partial.n_remain;
    // An invalid sequence, or the over-long two-byte forms C0 and C1.
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }
    // The code points the sequence can still complete to.
    uint32_t       low  = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    do {
        if (pos[1].type == OLVEX_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == OLVEX_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

std::vector<olvex_grammar_candidate> olvex_grammar_reject_candidates(
    const std::vector<olvex_grammar_rule> & rules, const std::vector<olvex_grammar_stack> & stacks,
    const std::vector<olvex_grammar_candidate> & candidates) {
    if (candidates.empty() || stacks.empty()) {
        return {};
    }
    // A token survives when any one stack accepts it: each stack only sees
    // what the stacks before it rejected.
    auto rejects = reject_candidates_for_stack(rules, stacks.front(), candidates);
    for (size_t i = 1, size = stacks.size(); i < size && !rejects.empty(); ++i) {
        rejects = reject_candidates_for_stack(rules, stacks[i], rejects);
    }
    return rejects;
}

void olvex_grammar_mark_rejected(const std::vector<olvex_grammar_rule> & rules,
                                 const std::vector<olvex_grammar_stack> & stacks,
                                 const std::vector<olvex_grammar_candidate> & candidates, std::vector<uint8_t> & rejected) {
    // The whole vocabulary meets each stack's top group here; only the few
    // candidates that pass it go down the grammar as lists. A flag per
    // candidate replaces the list of rejects, so no stack copies the
    // vocabulary's candidates.
    rejected.assign(candidates.size(), 1);
    if (candidates.empty() || stacks.empty()) {
        std::fill(rejected.begin(), rejected.end(), 0);
        return;
    }
    std::vector<olvex_grammar_candidate> next;  // id: the candidate's index
    std::vector<olvex_grammar_stack>     next_stacks;
    for (const auto & stack : stacks) {
        if (stack.empty()) {
            for (size_t i = 0; i < candidates.size(); ++i) {
                if (rejected[i] && *candidates[i].code_points == 0 && candidates[i].partial_utf8.n_remain == 0) {
                    rejected[i] = 0;
                }
            }
            continue;
        }
        const olvex_grammar_element * pos = stack.back();
        next.clear();
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!rejected[i]) {
                continue;
            }
            const olvex_grammar_candidate & tok = candidates[i];
            if (*tok.code_points == 0) {
                if (tok.partial_utf8.n_remain == 0 || olvex_grammar_match_partial_char(pos, tok.partial_utf8)) {
                    rejected[i] = 0;
                }
            } else if (olvex_grammar_match_char(pos, *tok.code_points).first) {
                next.push_back({(olvex_token) i, tok.code_points + 1, tok.partial_utf8});
            }
        }
        if (next.empty()) {
            continue;
        }
        next_stacks.clear();
        const bool complete =
            olvex_grammar_advance_stack(rules, stack_after(stack, olvex_grammar_match_char(pos, 0).second), next_stacks);
        // Everything that passed the top group is accepted unless the rest
        // of the grammar rejects it (not penalised when there are too many
        // paths to follow).
        for (const auto & tok : next) {
            rejected[(size_t) tok.id] = 0;
        }
        if (!complete) {
            continue;
        }
        for (const auto & tok : olvex_grammar_reject_candidates(rules, next_stacks, next)) {
            rejected[(size_t) tok.id] = 1;
        }
    }
}

// ---------------------------------------------------------------- decoding steps

void olvex_grammar_accept_text(olvex_grammar & grammar, const std::string & text) {
    if (grammar.rules.empty() || grammar.stacks.empty() || text.rfind("[_", 0) == 0) {
        return;
    }
    std::vector<uint32_t>    code_points;
    const olvex_partial_utf8 carry = olvex_grammar_decode_utf8(text, grammar.partial_utf8, code_points);
    for (size_t i = 0; i + 1 < code_points.size(); ++i) {
        std::vector<olvex_grammar_stack> new_stacks;
        for (const auto & stack : grammar.stacks) {
            if (stack.empty()) {
                continue;
            }
            const auto match = olvex_grammar_match_char(stack.back(), code_points[i]);
            if (match.first && !olvex_grammar_advance_stack(grammar.rules, stack_after(stack, match.second), new_stacks)) {
                OLVEX_LOG_WARN("%s: more than %zu grammar paths alive - the grammar stops constraining this decoder\n",
                               __func__, k_olvex_grammar_max_stacks);
                grammar.stacks.clear();
                grammar.partial_utf8 = carry;
                return;
            }
        }
        drop_duplicate_stacks(new_stacks);
        grammar.stacks = std::move(new_stacks);
    }
    grammar.partial_utf8 = carry;
}

void olvex_grammar_accept_token(olvex_context & ctx, olvex_grammar & grammar, olvex_token token) {
    // End-of-text, timestamps and the other specials are not text, whatever
    // the model file calls them.
    if (token < 0 || token >= ctx.vocab.token_eot) {
        return;
    }
    olvex_grammar_accept_text(grammar, olvex_token_text(ctx, token));
}

// Every text token (id below end-of-text, non-empty text) in id order,
// decoded after carry into one buffer; the candidates point into it.
struct olvex_grammar_vocab {
    std::vector<uint32_t>                code_points;
    std::vector<olvex_grammar_candidate> candidates;
};

namespace {

void decode_vocab(const olvex_vocab & vocab, olvex_partial_utf8 carry, olvex_grammar_vocab & out) {
    std::vector<size_t> offsets;
    out.code_points.clear();
    out.candidates.clear();
    for (auto it = vocab.id_to_token.lower_bound(0); it != vocab.id_to_token.end() && it->first < vocab.token_eot;
         ++it) {
        if (it->second.empty()) {
            continue;
        }
        offsets.push_back(out.code_points.size());
        const olvex_partial_utf8 after = olvex_grammar_decode_utf8(it->second, carry, out.code_points);
        out.candidates.push_back({it->first, nullptr, after});
    }
    for (size_t i = 0; i < out.candidates.size(); ++i) {
        out.candidates[i].code_points = out.code_points.data() + offsets[i];
    }
}

} // namespace

void olvex_grammar_prepare_vocab(olvex_vocab & vocab) {
    static std::mutex           m;
    std::lock_guard<std::mutex> lock(m);
    if (vocab.grammar_texts) {
        return;
    }
    auto texts = std::make_shared<olvex_grammar_vocab>();
    decode_vocab(vocab, {0, 0}, *texts);
    vocab.grammar_texts = std::move(texts);
}

void olvex_grammar_suppress(const olvex_vocab & vocab, float penalty, std::vector<float> & logits,
                            const olvex_grammar & grammar) {
    if (grammar.rules.empty() || grammar.stacks.empty()) {
        return;
    }
    // Without an unfinished character carried over, every step decodes the
    // vocabulary alike: the prepared decoding serves. Otherwise the texts
    // are decoded after the carry, into a buffer the thread reuses.
    const olvex_grammar_vocab * texts = vocab.grammar_texts.get();
    thread_local olvex_grammar_vocab own;
    if (texts == nullptr || grammar.partial_utf8.n_remain > 0) {
        decode_vocab(vocab, grammar.partial_utf8, own);
        texts = &own;
    }
    const std::vector<olvex_grammar_candidate> & candidates = texts->candidates;

    thread_local std::vector<uint8_t> rejected;
    olvex_grammar_mark_rejected(grammar.rules, grammar.stacks, candidates, rejected);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const size_t id = (size_t) candidates[i].id;
        if (rejected[i] && id < logits.size()) {
            logits[id] -= penalty;
        }
    }
}

void olvex_suppress_invalid_grammar(olvex_context & ctx, const olvex_full_params & params, std::vector<float> & logits,
                                    const olvex_grammar & grammar) {
    olvex_grammar_suppress(ctx.vocab, params.grammar_penalty, logits, grammar);
}
