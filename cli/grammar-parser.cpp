// The VBNF grammar parser and printer. Rules are read by recursive descent
// over the zero-terminated text; syntax errors are raised as exceptions and
// caught once in parse(), so a partly built grammar is never returned.
#include "grammar-parser.h"

#include "grammar-reach.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace grammar_parser {

namespace {

// Groups nested deeper than this are refused: each level is a native stack
// frame of the parser and, later, a level of the decoder's expansion.
constexpr int k_max_nesting = 256;

// Shared by the parsing functions for one text. The maps hold pointers into that text and state is
// a reference to the caller's object, so both must outlive the parser.
struct parser {
    const char * text;                       // start of the whole text, for positions
    parse_state & state;
    std::map<uint32_t, const char *> first_ref; // where each referenced id was first referenced
    std::map<uint32_t, const char *> defined_at; // where each written rule was (last) defined
    int depth = 0;

    // "line L, column C" of pos: CR LF, CR and LF each end a line; columns
    // count characters, so a UTF-8 sequence is one column.
    std::string where(const char * pos) const {
        int line = 1;
        int col  = 1;
        for (const char * p = text; p < pos; ++p) {
            if (*p == '\r' || *p == '\n') {
                // The LF is folded into the CR only if it lies before pos; when pos is the LF
                // itself, the CR alone has already ended the line.
                if (*p == '\r' && p + 1 < pos && p[1] == '\n') {
                    ++p;
                }
                ++line;
                col = 1;
            } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
                ++col;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(col);
    }

    // "<what>line L, column C: <rest of the text>".
    [[noreturn]] void fail_at(const char * what, const char * pos) const {
        // The exception copies the message, which is why callers may pass the c_str() of a
        // temporary string as what.
        throw std::runtime_error(std::string(what) + where(pos) + ": " + pos);
    }
    // Reports two positions, where the text ran out and where the open construct began, since the
    // missing delimiter may belong far from the end.
    [[noreturn]] void fail_end(const char * pos, const char * opened, const char * what) const {
        throw std::runtime_error("unexpected end of input at " + where(pos) + " (" + what + " opened at " +
                                 where(opened) + " is not closed)");
    }
};

// The underscore is left out, and other code depends on it: generated names have the form base_id,
// so they can't collide with a written name, and written_name() can cut at the first underscore.
// Allowing '_' here would break both.
bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

// The parser's own reading of a UTF-8 sequence: no validation, so a stray
// continuation byte is a character of its own and a sequence cut short by
// the end of the text keeps the bits read so far.
std::pair<uint32_t, const char *> decode_utf8(const char * src) {
    // Indexed by the top four bits of the first byte: 0 to 11 are one byte long (ASCII and stray
    // continuation bytes), 12 and 13 two, 14 three and 15 four.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first_byte = static_cast<uint8_t>(*src);
    const uint8_t highbits   = first_byte >> 4;
    const int     len        = lookup[highbits];
    // The mask also keeps the zero bit that ends the length prefix, which does no harm. For C3 A9,
    // len is 2 and the mask 0x3F, so value starts at 3 and becomes (3 << 6) + 0x29 = 0xE9.
    const uint8_t mask       = static_cast<uint8_t>((1 << (8 - len)) - 1);
    uint32_t      value      = first_byte & mask;
    const char *  end        = src + len;
    const char *  pos        = src + 1;
    // The test for zero keeps a truncated sequence from carrying pos past the terminator.
    for (; pos < end && *pos; ++pos) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return {value, pos};
}

// Reads exactly size digits, so "\x41" gives 4, then 4 * 16 + 1 = 0x41. The largest size used is
// 8, which just fills the 32 bits.
std::pair<uint32_t, const char *> parse_hex(const parser & p, const char * src, int size) {
    const char * pos   = src;
    const char * end   = src + size;
    uint32_t     value = 0;
    for (; pos < end && *pos; ++pos) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += static_cast<uint32_t>(c - 'a' + 10);
        } else if ('A' <= c && c <= 'F') {
            value += static_cast<uint32_t>(c - 'A' + 10);
        } else if ('0' <= c && c <= '9') {
            value += static_cast<uint32_t>(c - '0');
        } else {
            break;
        }
    }
    // Too few digits, a foreign character or the end of the text all leave pos short of end; the
    // error points at the first expected digit.
    if (pos != end) {
        p.fail_at(("expecting " + std::to_string(size) + " hex chars at ").c_str(), src);
    }
    return {value, pos};
}

// Skips blanks and '#' comments. A comment stops before its line end, which is consumed only under
// newline_ok; otherwise the caller still sees the line end and can finish the rule there.
const char * parse_space(const char * src, bool newline_ok) {
    const char * pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

const char * parse_name(const parser & p, const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        p.fail_at("expecting name at ", src);
    }
    return pos;
}

// emplace() leaves an existing entry alone, so a known name returns its old id and a new one takes
// the next free number. Ids therefore run from 0 without gaps, whether the first mention is a
// reference or a definition.
uint32_t get_symbol_id(parse_state & state, const char * src, size_t len) {
    const uint32_t next_id = static_cast<uint32_t>(state.symbol_ids.size());
    auto           result  = state.symbol_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

// The map's size is read before the insertion, so the id continues the same sequence as the
// written names, and using it as the suffix makes the name unique.
uint32_t generate_symbol_id(parse_state & state, const std::string & base_name) {
    const uint32_t next_id = static_cast<uint32_t>(state.symbol_ids.size());
    state.symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

// Ids follow first mention, so a rule can be stored before lower ids have one; resize() leaves
// those slots empty, which check_defined() takes as "not defined". A second definition of a name
// replaces the first.
void add_rule(parse_state & state, uint32_t rule_id, const std::vector<olvex_grammar_element> & rule) {
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = rule;
}

// Reads one character or escape for literals and classes alike. Looking at src[1] after a
// backslash is within bounds because the text ends in a zero, and that zero has its own case.
std::pair<uint32_t, const char *> parse_char(const parser & p, const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(p, src + 2, 2);
            case 'u': return parse_hex(p, src + 2, 4);
            case 'U': return parse_hex(p, src + 2, 8);
            case 't': return {'\t', src + 2};
            case 'r': return {'\r', src + 2};
            case 'n': return {'\n', src + 2};
            case '\\':
            case '"':
            case '[':
            case ']':
                return {static_cast<uint8_t>(src[1]), src + 2};
            case '\0':
                throw std::runtime_error("unexpected end of input at " + p.where(src + 1));
            default:
                p.fail_at("unknown escape at ", src);
        }
    }
    if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input at " + p.where(src));
}

// Declared ahead because the two functions call each other: a group inside a sequence is itself a
// list of alternatives.
const char * parse_alternates(parser & p, const char * src, const std::string & rule_name, uint32_t rule_id,
                              bool is_nested);

// Appends items to out and returns at the first character that can't start one, such as '|', ')'
// or a line end; judging whether that character is legal is left to the caller.
const char * parse_sequence(parser & p, const char * src, const std::string & rule_name,
                            std::vector<olvex_grammar_element> & out, bool is_nested) {
    // Marks where the latest item begins in out, so that a following *, + or ? knows what to wrap.
    // Being equal to out.size() means there is no item to repeat, as at the start of an
    // alternative.
    size_t       last_sym_start = out.size();
    const char * pos            = src;
    while (*pos) {
        if (*pos == '"') {
            const char * opened = pos;
            pos++;
            // The whole literal counts as one item, so "ab"* repeats both characters together.
            last_sym_start = out.size();
            while (*pos != '"') {
                if (!*pos) {
                    p.fail_end(pos, opened, "the literal");
                }
                auto char_pair = parse_char(p, pos);
                pos            = char_pair.second;
                out.push_back({OLVEX_GRETYPE_CHAR, char_pair.first});
            }
            // Only inside a group may an item be followed by a line end. At the top level the line
            // end stops the sequence, otherwise the name of the next rule would be read as a
            // reference.
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            const char *  opened     = pos;
            olvex_gretype start_type = OLVEX_GRETYPE_CHAR;
            pos++;
            if (*pos == '^') {
                pos++;
                start_type = OLVEX_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out.size();
            while (*pos != ']') {
                if (!*pos) {
                    p.fail_end(pos, opened, "the character class");
                }
                auto                char_pair = parse_char(p, pos);
                pos                           = char_pair.second;
                // The first character carries the plain or negated type and later ones are
                // alternatives to it: [^a-z0] becomes CHAR_NOT a, CHAR_RNG_UPPER z, CHAR_ALT 0.
                const olvex_gretype type = last_sym_start < out.size() ? OLVEX_GRETYPE_CHAR_ALT : start_type;
                out.push_back({type, char_pair.first});
                // A '-' right before the closing bracket is not a range; the next round reads it
                // as an ordinary character, so [a-] matches 'a' or '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    if (!pos[1]) {
                        p.fail_end(pos + 1, opened, "the character class");
                    }
                    auto endchar_pair = parse_char(p, pos + 1);
                    pos               = endchar_pair.second;
                    out.push_back({OLVEX_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) {
            const char *   name_end = parse_name(p, pos);
            const uint32_t ref_id   = get_symbol_id(p.state, pos, static_cast<size_t>(name_end - pos));
            // emplace() keeps the earliest position when a name is used again. Whether the rule
            // exists can't be told yet, since it may be defined further down.
            p.first_ref.emplace(ref_id, pos);
            pos            = parse_space(name_end, is_nested);
            last_sym_start = out.size();
            out.push_back({OLVEX_GRETYPE_RULE_REF, ref_id});
        } else if (*pos == '(') {
            // Checked before descending, so 256 open groups are accepted and the next one is
            // refused.
            if (p.depth >= k_max_nesting) {
                p.fail_at(("groups nested more than " + std::to_string(k_max_nesting) + " deep at ").c_str(), pos);
            }
            pos = parse_space(pos + 1, true);
            // The group's id is taken before its contents are read, so it is
            // lower than every id generated inside it.
            const uint32_t sub_rule_id = generate_symbol_id(p.state, rule_name);
            p.depth++;
            // The written rule's name is passed down unchanged, so ids generated at any depth
            // still lead back to the rule the user wrote.
            pos = parse_alternates(p, pos, rule_name, sub_rule_id, true);
            p.depth--;
            last_sym_start = out.size();
            // The group shrinks to a single reference in the enclosing sequence, which lets a
            // following operator repeat it as a whole.
            out.push_back({OLVEX_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')') {
                p.fail_at("expecting ')' at ", pos);
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            if (last_sym_start == out.size()) {
                p.fail_at("expecting preceding item to */+/? at ", pos);
            }
            // S* becomes N ::= S N | empty, S+ becomes N ::= S N | S and S?
            // becomes N ::= S | empty, where S is the item just read.
            const uint32_t                     sub_rule_id = generate_symbol_id(p.state, rule_name);
            std::vector<olvex_grammar_element> sub_rule;
            // This iterator stays valid because out isn't touched until the resize() below; the
            // copies go into the separate sub_rule.
            const auto                         item_begin = out.begin() + static_cast<std::ptrdiff_t>(last_sym_start);
            sub_rule.insert(sub_rule.end(), item_begin, out.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({OLVEX_GRETYPE_RULE_REF, sub_rule_id});
            }
            sub_rule.push_back({OLVEX_GRETYPE_ALT, 0});
            if (*pos == '+') {
                sub_rule.insert(sub_rule.end(), item_begin, out.end());
            }
            sub_rule.push_back({OLVEX_GRETYPE_END, 0});
            add_rule(p.state, sub_rule_id, sub_rule);

            // The item is replaced by a reference to the new rule: for a "xy"*, out goes from REF
            // a, CHAR x, CHAR y to REF a, REF N, with N holding CHAR x, CHAR y, REF N, ALT, END.
            // last_sym_start now points at REF N, so another operator would wrap that.
            out.resize(last_sym_start);
            out.push_back({OLVEX_GRETYPE_RULE_REF, sub_rule_id});
            pos = parse_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

const char * parse_alternates(parser & p, const char * src, const std::string & rule_name, uint32_t rule_id,
                              bool is_nested) {
    // Built in a local vector rather than in state.rules, because nested groups and repetitions
    // add rules meanwhile and may reallocate that storage.
    std::vector<olvex_grammar_element> rule;
    const char *                       pos = parse_sequence(p, src, rule_name, rule, is_nested);
    while (*pos == '|') {
        rule.push_back({OLVEX_GRETYPE_ALT, 0});
        // Line ends are skipped after '|' even at the top level, so a rule can continue on the
        // next line if the '|' ends the line, but not if it starts the next one.
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(p, pos, rule_name, rule, is_nested);
    }
    rule.push_back({OLVEX_GRETYPE_END, 0});
    add_rule(p.state, rule_id, rule);
    return pos;
}

const char * parse_rule(parser & p, const char * src) {
    const char *      name_end = parse_name(p, src);
    // No line end is accepted here, so the name and its ::= must share a line, while the body may
    // start on a later one.
    const char *      pos      = parse_space(name_end, false);
    const std::string name(src, static_cast<size_t>(name_end - src));
    const uint32_t    rule_id = get_symbol_id(p.state, src, name.size());
    // Overwritten on a repeated definition, in step with add_rule(), which also keeps the last
    // one.
    p.defined_at[rule_id]     = src;

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        p.fail_at("expecting ::= at ", pos);
    }
    pos = parse_space(pos + 3, true);
    pos = parse_alternates(p, pos, name, rule_id, false);

    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        // Reached by anything the sequence parser stopped at but couldn't use, such as a ')'
        // without an opening group.
        p.fail_at("expecting newline or end at ", pos);
    }
    return parse_space(pos, true);
}

// Name of an id, and of the written rule a generated one belongs to.
std::vector<std::string> names_by_id(const parse_state & state) {
    // Ids are handed out as 0, 1, 2 and so on, one per name, so a vector as long as the map has a
    // slot for each.
    std::vector<std::string> names(state.symbol_ids.size());
    for (const auto & kv : state.symbol_ids) {
        if (kv.second < names.size()) {
            names[kv.second] = kv.first;
        }
    }
    return names;
}

// "expr_7" gives "expr"; a name without an underscore comes back whole, because substr() accepts
// npos as the length.
std::string written_name(const std::string & name) { return name.substr(0, name.find('_')); }

// Every referenced name must have a definition: the decoder would follow a
// null rule otherwise. The earliest such reference in the text is reported.
void check_defined(const parser & p) {
    const parse_state &              state = p.state;
    const std::vector<std::string>   names = names_by_id(state);
    const char *                     worst = nullptr;
    uint32_t                         worst_id = 0;
    for (const auto & ref : p.first_ref) {
        const uint32_t id = ref.first;
        // An id past the end and an empty slot both mean the rule was never written; even a rule
        // with an empty body holds its END element.
        if (id < state.rules.size() && !state.rules[id].empty()) {
            continue;
        }
        // Both pointers lie in the same text, so comparing them compares positions in the grammar.
        if (worst == nullptr || ref.second < worst) {
            worst    = ref.second;
            worst_id = ref.first;
        }
    }
    if (worst != nullptr) {
        p.fail_at(("undefined rule '" + names[worst_id] + "' at ").c_str(), worst);
    }
}

// A rule that can reach a reference to itself before matching a character
// would make the decoder's expansion recurse without end; the library finds
// it, and the message names it where the grammar's text defines it.
void check_left_recursion(const parser & p) {
    // These pointers reach into p.state.rules, which nothing changes during the check. None is
    // null here, since check_defined() has already refused grammars with missing rules.
    const std::vector<const olvex_grammar_element *> rules = p.state.c_rules();
    const size_t looping = olvex_grammar_left_recursive_rule(rules.data(), rules.size());
    if (looping == SIZE_MAX) {
        return;
    }
    const std::vector<std::string> names = names_by_id(p.state);
    // The rule found may be a generated one, for which the text has no definition, so the report
    // uses the written rule it came from. If no position is known, the start of the text is used.
    const std::string              name  = written_name(names[looping]);
    const auto                     id_it = p.state.symbol_ids.find(name);
    const auto def = id_it == p.state.symbol_ids.end() ? p.defined_at.end() : p.defined_at.find(id_it->second);
    const char * at = def == p.defined_at.end() ? p.text : def->second;
    p.fail_at(("left recursion in rule '" + name + "' (it can reach itself before matching a character) at ").c_str(), at);
}

// An id without a name throws, and print_grammar() turns that into its error line.
const std::string & name_of(const std::map<uint32_t, std::string> & names, uint32_t id) {
    const auto it = names.find(id);
    if (it == names.end()) {
        throw std::out_of_range("map::at:  key not found");
    }
    return it->second;
}

// Covers the four element types printed inside square brackets; print_rule() uses it to check what
// precedes a range or alternative and to decide where a bracket closes.
bool is_char_element(const olvex_grammar_element & e) {
    switch (e.type) {
        case OLVEX_GRETYPE_CHAR:
        case OLVEX_GRETYPE_CHAR_NOT:
        case OLVEX_GRETYPE_CHAR_ALT:
        case OLVEX_GRETYPE_CHAR_RNG_UPPER:
            return true;
        default:
            return false;
    }
}

// Characters outside 0x20 to 0x7f are shown by number, padded to at least four hex digits: a line
// feed prints as <U+000A>.
void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        std::fprintf(file, "%c", static_cast<char>(c));
    } else {
        std::fprintf(file, "<U+%04X>", c);
    }
}

void print_rule(FILE * file, uint32_t rule_id, const std::vector<olvex_grammar_element> & rule,
                const std::map<uint32_t, std::string> & names) {
    // Also what makes the look-ahead to rule[i + 1] below valid: the loop stops before the final
    // END, so there is one more element after each one visited.
    if (rule.empty() || rule.back().type != OLVEX_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with OLVEX_GRETYPE_END: " + std::to_string(rule_id));
    }
    std::fprintf(file, "%s ::= ", name_of(names, rule_id).c_str());
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        const olvex_grammar_element & elem = rule[i];
        switch (elem.type) {
            case OLVEX_GRETYPE_END:
                throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," + std::to_string(i));
            case OLVEX_GRETYPE_ALT:
                std::fprintf(file, "| ");
                break;
            case OLVEX_GRETYPE_RULE_REF:
                std::fprintf(file, "%s ", name_of(names, elem.value).c_str());
                break;
            case OLVEX_GRETYPE_CHAR:
                std::fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case OLVEX_GRETYPE_CHAR_NOT:
                std::fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case OLVEX_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("OLVEX_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                std::fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case OLVEX_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("OLVEX_GRETYPE_CHAR_ALT without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                print_grammar_char(file, elem.value);
                break;
            default:
                throw std::runtime_error("unknown element kind in rule: " + std::to_string(rule_id) + "," +
                                         std::to_string(i));
        }
        // The bracket stays open while the next element extends the class. [a-z0] is written in
        // the steps "[a", "-z", "0" and then "] ", whereas the literal "ab" comes out as "[a] [b]
        // ".
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
                case OLVEX_GRETYPE_CHAR_ALT:
                case OLVEX_GRETYPE_CHAR_RNG_UPPER:
                    break;
                default:
                    std::fprintf(file, "] ");
            }
        }
    }
    std::fprintf(file, "\n");
}

} // namespace

std::vector<const olvex_grammar_element *> parse_state::c_rules() const {
    std::vector<const olvex_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto & rule : rules) {
        // The null is chosen explicitly because data() of an empty vector need not be null.
        ret.push_back(rule.empty() ? nullptr : rule.data());
    }
    return ret;
}

parse_state parse(const char * src) {
    if (src == nullptr) {
        return parse_state();
    }
    try {
        parse_state  state;
        parser       p{src, state, {}, {}, 0};
        const char * pos = parse_space(src, true);
        // Each call consumes at least a rule name or throws, so the loop always ends.
        while (*pos) {
            pos = parse_rule(p, pos);
        }
        // The order matters: the recursion check hands raw rule pointers to the library and relies
        // on every reference having a rule.
        check_defined(p);
        check_left_recursion(p);
        return state;
    } catch (const std::exception & err) {
        // Parsing and both checks run inside the try block, so any of their errors drops the local
        // state and the caller gets a fresh empty one.
        std::fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", err.what());
        return parse_state();
    }
}

void print_grammar(FILE * file, const parse_state & state) {
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto & kv : state.symbol_ids) {
            symbol_id_names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = state.rules.size(); i < end; i++) {
            print_rule(file, static_cast<uint32_t>(i), state.rules[i], symbol_id_names);
        }
    } catch (const std::exception & err) {
        // The leading line feed sets the message apart from a half-written rule when both streams
        // share a terminal.
        std::fprintf(stderr, "\n%s: error printing grammar: %s\n", "print_grammar", err.what());
    }
}

} // namespace grammar_parser
