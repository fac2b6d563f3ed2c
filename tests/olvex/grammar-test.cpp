// Grammar-constrained decoding on hand-built element arrays and synthetic
// token streams: UTF-8 decoding with a carry, group and partial-sequence
// matching, rejection of candidate tokens, acceptance of taken tokens, the
// penalty on a vocabulary's logits, the checks that keep unusable grammars
// away from decoding, and the state's copy rules.

#include "grammar.h"
#include "log-capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using E = olvex_grammar_element;

// Rule pieces: a literal (one CHAR group per code point), a class, a
// reference, an alternative separator.
std::vector<E> lit(const std::u32string & s) {
    std::vector<E> out;
    for (char32_t c : s) {
        out.push_back({OLVEX_GRETYPE_CHAR, (uint32_t) c});
    }
    return out;
}
std::vector<E> cls(std::vector<std::pair<char32_t, char32_t>> ranges, bool negated = false) {
    std::vector<E> out;
    for (const auto & r : ranges) {
        out.push_back({out.empty() ? (negated ? OLVEX_GRETYPE_CHAR_NOT : OLVEX_GRETYPE_CHAR) : OLVEX_GRETYPE_CHAR_ALT,
                       (uint32_t) r.first});
        if (r.second != r.first) {
            out.push_back({OLVEX_GRETYPE_CHAR_RNG_UPPER, (uint32_t) r.second});
        }
    }
    return out;
}
std::vector<E> ref(uint32_t id) { return {{OLVEX_GRETYPE_RULE_REF, id}}; }
std::vector<E> alt() { return {{OLVEX_GRETYPE_ALT, 0}}; }

std::vector<E> rule(std::initializer_list<std::vector<E>> parts) {
    std::vector<E> out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    out.push_back({OLVEX_GRETYPE_END, 0});
    return out;
}

// A grammar as the caller hands it over: rules owned here, a pointer list.
struct grammar_fixture {
    std::vector<std::vector<E>> rules;
    std::vector<const E *>      ptrs;

    explicit grammar_fixture(std::vector<std::vector<E>> r) : rules(std::move(r)) {
        for (const auto & x : rules) {
            ptrs.push_back(x.data());
        }
    }
    olvex_grammar init(size_t start = 0) const { return olvex_grammar_init(ptrs.data(), ptrs.size(), start); }
    std::string   check(size_t start = 0) const { return olvex_grammar_check(ptrs.data(), ptrs.size(), start); }
};

// The texts among `texts` that the state rejects as next tokens.
std::set<std::string> rejected(const olvex_grammar & g, const std::vector<std::string> & texts) {
    std::vector<std::vector<uint32_t>>   code_points(texts.size());
    std::vector<olvex_grammar_candidate> candidates;
    for (size_t i = 0; i < texts.size(); ++i) {
        const olvex_partial_utf8 carry = olvex_grammar_decode_utf8(texts[i], g.partial_utf8, code_points[i]);
        candidates.push_back({(olvex_token) i, code_points[i].data(), carry});
    }
    std::set<std::string> out;
    for (const auto & r : olvex_grammar_reject_candidates(g.rules, g.stacks, candidates)) {
        EXPECT_EQ(r.code_points, code_points[(size_t) r.id].data()) << "a reject must point at its first code point";
        out.insert(texts[(size_t) r.id]);
    }
    return out;
}

std::set<std::string> accepted(const olvex_grammar & g, const std::vector<std::string> & texts) {
    const std::set<std::string> rej = rejected(g, texts);
    std::set<std::string>       out;
    for (const auto & t : texts) {
        if (!rej.count(t)) {
            out.insert(t);
        }
    }
    return out;
}

}  // namespace

// Code points and carries, against values worked out by hand.
TEST(Grammar, DecodeUtf8CarriesUnfinishedSequences) {
    struct {
        const char *          name;
        std::string           text;
        olvex_partial_utf8    carry;
        std::vector<uint32_t> code_points;  // without the terminating 0
        olvex_partial_utf8    after;
    } cases[] = {
        {"ascii", "ab", {0, 0}, {'a', 'b'}, {'b', 0}},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0, 0}, {0xE9, 0x20AC, 0x1F600}, {0x1F600, 0}},
        {"a lead byte at the end", "a\xE2", {0, 0}, {'a'}, {0x02, 2}},
        {"a lead and one continuation", "\xE2\x82", {0, 0}, {}, {0x82, 1}},
        {"the carry completed", "\xAC" "x", {0x82, 1}, {0x20AC, 'x'}, {'x', 0}},
        {"the carry still unfinished", "\x82", {0x02, 2}, {}, {0x82, 1}},
        {"a carry not continued", "x", {0x02, 2}, {}, {0, -1}},
        {"a stray continuation byte", "a\x80", {0, 0}, {}, {0, -1}},
        {"an empty text keeps the carry", "", {0x03, 1}, {}, {0x03, 1}},
        {"an invalid carry counts as none", "a", {0, -1}, {'a'}, {'a', 0}},
        {"a zero byte would read as the end", std::string("a\0b", 3), {0, 0}, {}, {0, -1}},
        {"an over-long zero likewise", "\xC0\x80", {0, 0}, {}, {0, -1}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t>    out = {77};  // appended to, never overwritten
        const olvex_partial_utf8 after = olvex_grammar_decode_utf8(c.text, c.carry, out);
        std::vector<uint32_t>    want  = {77};
        want.insert(want.end(), c.code_points.begin(), c.code_points.end());
        want.push_back(0);
        EXPECT_EQ(out, want);
        EXPECT_EQ(after.n_remain, c.after.n_remain);
        if (c.after.n_remain != -1) {
            EXPECT_EQ(after.value, c.after.value);
        }
    }
}

// Groups with single characters, ranges and further characters, positive
// and negated; partial sequences against the code points they can become.
TEST(Grammar, GroupsMatchCharactersAndPartialSequences) {
    const auto group = rule({cls({{'a', 'c'}, {'x', 'x'}, {0xE9, 0xE9}}), lit(U"z")});
    const auto neg   = rule({cls({{'a', 'a'}, {0x100, 0x17F}}, true)});
    const auto below_e0 = rule({cls({{0x400, 0x7FF}})});     // two-byte code points only
    const auto below_f0 = rule({cls({{0x8000, 0xFFFF}})});   // three-byte code points only
    const auto c3_edge  = rule({cls({{0xFF, 0x100}})});      // starts at C3's last code point
    struct {
        const std::vector<E> * g;
        uint32_t               chr;
        bool                   match;
    } chars[] = {
        {&group, 'a', true}, {&group, 'b', true}, {&group, 'c', true}, {&group, 'd', false}, {&group, 'x', true},
        {&group, 0xE9, true}, {&group, 'z', false}, {&group, '`', false},
        {&neg, 'a', false},  {&neg, 'b', true},   {&neg, 0x100, false}, {&neg, 0x17F, false}, {&neg, 0x180, true},
    };
    for (const auto & c : chars) {
        const auto m = olvex_grammar_match_char(c.g->data(), c.chr);
        EXPECT_EQ(m.first, c.match) << c.chr;
        // The element after the group: the z of the first, the END of the second.
        EXPECT_EQ(m.second, c.g == &group ? c.g->data() + 4 : c.g->data() + 3);
    }

    struct {
        const std::vector<E> * g;
        olvex_partial_utf8     partial;
        bool                   match;
    } partials[] = {
        {&group, {0x03, 1}, true},    // C3: U+00C0-U+00FF holds é
        {&group, {0x04, 1}, false},   // C4: U+0100-U+013F
        {&group, {0x01, 1}, false},   // C1: over-long, refused before any test
        {&neg, {0x01, 1}, false},     // ... by a negated group too
        {&neg, {0x04, 1}, false},     // C4 lies within U+0100-U+017F
        {&neg, {0x06, 1}, true},      // C6: U+0180-U+01BF, outside
        {&neg, {0x00, 2}, true},      // E0: U+0800-U+0FFF, the over-long part excluded
        {&group, {0x00, 3}, false},   // F0: U+10000 and up
        {&neg, {0, -1}, false},       // invalid text
        {&below_e0, {0x00, 2}, false},  // E0 completes to U+0800 and up only
        {&below_f0, {0x00, 3}, false},  // F0 to U+10000 and up only
        {&c3_edge, {0x03, 1}, true},    // C3's U+00FF is the range's first
    };
    for (const auto & c : partials) {
        EXPECT_EQ(olvex_grammar_match_partial_char(c.g->data(), c.partial), c.match)
            << c.partial.value << "/" << c.partial.n_remain;
    }
}

// root ::= "ab": a prefix passes, an overlong token does not; once the
// grammar is complete every text token is rejected.
TEST(Grammar, LiteralGrammarAcceptsPrefixesThenNothing) {
    grammar_fixture f({rule({lit(U"ab")})});
    olvex_grammar   g = f.init();
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_EQ(rejected(g, {"a", "ab", "abc", "b", "\xE2"}), (std::set<std::string>{"abc", "b", "\xE2"}));

    olvex_grammar_accept_text(g, "a");
    EXPECT_EQ(accepted(g, {"a", "b", "bc", " b"}), (std::set<std::string>{"b"}));
    olvex_grammar_accept_text(g, "b");
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_TRUE(g.stacks[0].empty());
    EXPECT_EQ(accepted(g, {"a", "b", ".", " "}), std::set<std::string>{});
}

// A character split over two tokens: the first byte passes through the
// partial test, and the next token must continue it.
TEST(Grammar, TokensEndingInsideACharacterCarryIt) {
    grammar_fixture f({rule({lit(U"\u00e9t\u00e9")})});  // "été"
    olvex_grammar   g = f.init();
    EXPECT_EQ(accepted(g, {"\xC3", "\xC4", "\xC3\xA9", "\xC3\xA9t", "e", "\xC3\xA8"}),
              (std::set<std::string>{"\xC3", "\xC3\xA9", "\xC3\xA9t"}));
    olvex_grammar_accept_text(g, "\xC3");
    EXPECT_EQ(g.partial_utf8.n_remain, 1);
    EXPECT_EQ(g.stacks.size(), 1u);
    // Only a continuation that completes é passes; a fresh character fails
    // the carry and reads as invalid.
    EXPECT_EQ(accepted(g, {"\xA9", "\xA9t", "\xA8", "t", "\xC3\xA9"}), (std::set<std::string>{"\xA9", "\xA9t"}));
    olvex_grammar_accept_text(g, "\xA9t\xC3");
    EXPECT_EQ(accepted(g, {"\xA9", "\xA9 ", "x"}), (std::set<std::string>{"\xA9"}));
    olvex_grammar_accept_text(g, "\xA9");
    EXPECT_EQ(g.partial_utf8.n_remain, 0);
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_TRUE(g.stacks[0].empty());
}

// Negated classes reject the class's characters and any partial sequence
// that could become one of them.
TEST(Grammar, NegatedClassesAndPartialSequences) {
    grammar_fixture f({rule({cls({{'a', 'a'}, {0xE9, 0xE9}}, true)})});
    olvex_grammar   g = f.init();
    EXPECT_EQ(accepted(g, {"a", "b", "\xC3", "\xC4", "\xC3\xA9", "\xC3\xA8", "\xC1", "ba"}),
              (std::set<std::string>{"b", "\xC4", "\xC3\xA8"}));
}

// Two alternatives alive: a token survives when either accepts it. A taken
// token the grammar rejected leaves no stacks, and nothing is constrained
// after that.
TEST(Grammar, AlternativesAndATokenTheGrammarRejected) {
    grammar_fixture f({rule({lit(U" go"), ref(1)}), rule({lit(U" left"), alt(), lit(U" right"), alt()})});
    olvex_grammar   g = f.init();
    olvex_grammar_accept_text(g, " go");
    // After " go": " left", " right" or the end.
    EXPECT_EQ(g.stacks.size(), 3u);
    EXPECT_EQ(accepted(g, {" l", " left", " r", " right", " le", " up", "left"}),
              (std::set<std::string>{" l", " left", " r", " right", " le"}));
    olvex_grammar_accept_text(g, " up");
    EXPECT_TRUE(g.stacks.empty());
    EXPECT_TRUE(rejected(g, {" left", "x"}).empty());
}

// The penalty lands on exactly the rejected text tokens' logits; empty
// texts, end-of-text and everything after it keep theirs, and an inactive
// state changes nothing.
TEST(Grammar, SuppressionPenalisesRejectedTextTokensOnly) {
    olvex_vocab vocab;
    vocab.token_eot   = 8;
    vocab.id_to_token = {{0, " yes"}, {1, " no"}, {2, " y"}, {3, "es"}, {4, " maybe"}, {5, ""},
                         {6, "\xC3"},  {7, " n"}, {8, " yes"}, {9, "[_BEG_]"}, {10, "x"}};
    grammar_fixture f({rule({lit(U" yes"), alt(), lit(U" no")})});
    olvex_grammar   g = f.init();

    std::vector<float> logits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    olvex_grammar_suppress(vocab, 100.0f, logits, g);
    EXPECT_EQ(logits, (std::vector<float>{1, 2, 3, 4 - 100, 5 - 100, 6, 7 - 100, 8, 9, 10, 11, 12}));

    olvex_grammar_accept_text(g, " yes");
    std::vector<float> after = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    olvex_grammar_suppress(vocab, 2.5f, after, g);
    EXPECT_EQ(after, (std::vector<float>{-2.5f, -2.5f, -2.5f, -2.5f, -2.5f, 0, -2.5f, -2.5f, 0, 0, 0, 0}));

    olvex_grammar      inactive;
    std::vector<float> same = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    olvex_grammar_suppress(vocab, 100.0f, same, inactive);
    EXPECT_EQ(same, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// After a token that ended inside a character the vocabulary is judged as
// continuing it, whether its texts were decoded once beforehand or not.
TEST(Grammar, SuppressionAfterAnUnfinishedCharacterContinuesIt) {
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared vocabulary" : "vocabulary decoded per step");
        olvex_vocab vocab;
        vocab.token_eot   = 4;
        vocab.id_to_token = {{0, "\xA9"}, {1, "e"}, {2, "\xA9x"}, {3, "\xC3\xA9"}};
        if (prepared) {
            olvex_grammar_prepare_vocab(vocab);
        }
        grammar_fixture f({rule({lit(U"\u00e9")})});
        olvex_grammar   g = f.init();
        olvex_grammar_accept_text(g, "\xC3");
        ASSERT_EQ(g.partial_utf8.n_remain, 1);
        std::vector<float> logits(4, 0.0f);
        olvex_grammar_suppress(vocab, 1.0f, logits, g);
        EXPECT_EQ(logits, (std::vector<float>{0, -1, -1, -1}));
    }
}

// Where the grammar has more paths after a character than are followed,
// what passed that character is not penalised: the rest of the grammar is
// unknown, and a token beyond the followed paths is as good as one within.
TEST(Grammar, TooManyPathsLeaveWhatPassedUnpenalised) {
    const uint32_t n_alternatives = (uint32_t) k_olvex_grammar_max_stacks + 1000;
    std::vector<E> many;
    for (uint32_t i = 0; i < n_alternatives; ++i) {
        if (i > 0) {
            many.push_back({OLVEX_GRETYPE_ALT, 0});
        }
        many.push_back({OLVEX_GRETYPE_CHAR, 0x100 + i});
    }
    many.push_back({OLVEX_GRETYPE_END, 0});
    grammar_fixture f({rule({lit(U"a"), ref(1)}), many});
    const olvex_grammar g = f.init();
    ASSERT_EQ(g.stacks.size(), 1u);
    const auto utf8 = [](uint32_t c) {
        return std::string{(char) (0xE0 | (c >> 12)), (char) (0x80 | ((c >> 6) & 0x3F)), (char) (0x80 | (c & 0x3F))};
    };
    const std::string first = "a" + utf8(0x100 + 0x800), last = "a" + utf8(0x100 + n_alternatives - 1);
    EXPECT_EQ(rejected(g, {first, last, "b"}), (std::set<std::string>{"b"}));

    olvex_vocab vocab;
    vocab.token_eot   = 3;
    vocab.id_to_token = {{0, first}, {1, last}, {2, "b"}};
    std::vector<float> logits(3, 0.0f);
    olvex_grammar_suppress(vocab, 1.0f, logits, g);
    EXPECT_EQ(logits, (std::vector<float>{0, 0, -1}));
}

// A taken special token never moves the grammar: its printed form "[_..."
// and, whatever its text, any id from end-of-text on.
TEST(Grammar, SpecialTokensLeaveTheStateUnchanged) {
    auto ctx = std::make_unique<olvex_context>();
    ctx->vocab.token_eot   = 3;
    ctx->vocab.id_to_token = {{0, " a"}, {1, "[_TT_5]"}, {2, " b"}, {3, " a"}, {4, " a"}};
    grammar_fixture f({rule({lit(U" a b")})});
    olvex_grammar   g = f.init();
    for (olvex_token id : {1, 3, 4, -1, 99}) {
        olvex_grammar_accept_token(*ctx, g, id);
        ASSERT_EQ(g.stacks.size(), 1u) << id;
        EXPECT_EQ(g.stacks[0].back()->value, (uint32_t) ' ') << id;
    }
    olvex_grammar_accept_token(*ctx, g, 0);
    olvex_grammar_accept_token(*ctx, g, 4);  // a file's own text for a timestamp id
    olvex_grammar_accept_token(*ctx, g, 2);
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_TRUE(g.stacks[0].empty());
}

// A stream of voice commands token by token: the set of tokens allowed at
// each step, with repetition, optional parts and a class.
TEST(Grammar, SyntheticTokenStreamOfCommands) {
    // root ::= cmd ("," cmd)*   cmd ::= " turn" (" on" | " off") " lamp" [1-3]?
    grammar_fixture f({
        rule({ref(1), ref(2)}),
        rule({lit(U" turn"), ref(4), lit(U" lamp"), ref(5)}),
        rule({lit(U","), ref(1), ref(2), alt()}),
        rule({}),  // unused id
        rule({lit(U" on"), alt(), lit(U" off")}),
        rule({cls({{'1', '3'}}), alt()}),
    });
    const std::vector<std::string> vocab = {" turn", " tur", "n", " on", " off", " of", "f", " lamp", "1", "4",
                                            ",",     " lamp1", "2,", ", turn", " lamp,"};
    olvex_grammar g = f.init();
    struct {
        const char *          token;
        std::set<std::string> next;
    } steps[] = {
        {nullptr, {" turn", " tur"}},
        {" tur", {"n"}},
        {"n", {" on", " off", " of"}},
        {" of", {"f"}},
        {"f", {" lamp", " lamp1", " lamp,"}},
        {" lamp1", {",", ", turn"}},
        {", turn", {" on", " off", " of"}},
        {" on", {" lamp", " lamp1", " lamp,"}},
        {" lamp", {"1", ",", ", turn", "2,"}},
        {"2,", {" turn", " tur"}},
    };
    for (const auto & s : steps) {
        if (s.token != nullptr) {
            olvex_grammar_accept_text(g, s.token);
        }
        EXPECT_EQ(accepted(g, vocab), s.next) << (s.token ? s.token : "(start)");
    }
}

// Unusable grammars never reach decoding: the check names what is wrong, and
// initialisation gives an inactive state instead of reading out of bounds or
// recursing without end.
TEST(Grammar, UnusableGrammarsAreRefused) {
    const std::vector<E> ok = rule({lit(U"a")});
    struct {
        const char *                name;
        std::vector<std::vector<E>> rules;
        size_t                      start;
        const char *                why;
    } cases[] = {
        {"start out of range", {ok}, 1, "start rule 1 out of range (1 rules)"},
        {"reference out of range", {rule({ref(2)}), ok}, 0, "rule 0, element 0: reference to rule 2 out of range"},
        {"further character first", {rule({{{OLVEX_GRETYPE_CHAR_ALT, 'a'}}})}, 0,
         "rule 0, element 0: further character without a group"},
        {"range end after a reference", {rule({ref(1), {{OLVEX_GRETYPE_CHAR_RNG_UPPER, 'z'}}}), ok}, 0,
         "rule 0, element 1: range end without a character before it"},
        {"two range ends", {rule({cls({{'a', 'b'}}), {{OLVEX_GRETYPE_CHAR_RNG_UPPER, 'z'}}})}, 0,
         "rule 0, element 2: range end without a character before it"},
        {"unknown kind", {rule({{{(olvex_gretype) 9, 0}}})}, 0, "rule 0, element 0: unknown element kind 9"},
        {"direct left recursion", {rule({ref(0), lit(U"a")})}, 0,
         "rule 0 can reach itself before matching a character"},
        {"through a nullable prefix", {rule({ref(1), ref(0), alt(), lit(U"b")}), rule({lit(U"x"), alt()})}, 0,
         "rule 0 can reach itself before matching a character"},
        {"a star over a nullable item", {rule({ref(1), lit(U"a")}), rule({ref(2), ref(1), alt()}), rule({alt()})}, 0,
         "rule 1 can reach itself before matching a character"},
        {"mutual, from an unused rule", {ok, rule({ref(2)}), rule({lit(U"c"), alt(), ref(1)})}, 0,
         "rule 1 can reach itself before matching a character"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        grammar_fixture f(c.rules);
        EXPECT_EQ(f.check(c.start), c.why);
        const olvex_grammar g = f.init(c.start);
        EXPECT_TRUE(g.rules.empty());
        EXPECT_TRUE(g.stacks.empty());
    }
    const E * null_rule[] = {ok.data(), nullptr};
    EXPECT_EQ(olvex_grammar_check(null_rule, 2, 0), "rule 1 is null");
    EXPECT_EQ(olvex_grammar_check(nullptr, 1, 0), "no rules");
    EXPECT_EQ(olvex_grammar_check(null_rule, 0, 0), "no rules");

    // Ranges and single characters in any order within a group are fine.
    grammar_fixture classes({rule({cls({{'x', 'x'}, {'a', 'c'}, {'0', '0'}, {'5', '9'}})})});
    EXPECT_EQ(classes.check(0), "");
    EXPECT_FALSE(classes.init(0).stacks.empty());

    // Right recursion and recursion after a character are fine.
    grammar_fixture right({rule({lit(U"a"), ref(0), alt()}), rule({lit(U"("), ref(1), lit(U")"), alt()})});
    EXPECT_EQ(right.check(0), "");
    EXPECT_EQ(right.check(1), "");
}

// The parameters' check: a present but unusable grammar is dropped with one
// error line; no grammar at all is silent.
TEST(Grammar, RunParametersCarryAUsableGrammarOrNone) {
    const std::vector<E> ok      = rule({lit(U"a")});
    const E *            rules[] = {ok.data()};
    const float          nan     = std::numeric_limits<float>::quiet_NaN();
    const float          inf     = std::numeric_limits<float>::infinity();
    struct {
        const E ** rules;
        size_t     n, start;
        float      penalty;
        bool       usable;
        size_t     errors;
    } cases[] = {
        {nullptr, 0, 0, 100.0f, false, 0}, {rules, 1, 0, 100.0f, true, 0}, {rules, 1, 0, inf, true, 0},
        {rules, 1, 0, 0.0f, true, 0},      {rules, 1, 0, -1.0f, false, 1}, {rules, 1, 0, nan, false, 1},
        {rules, 1, 1, 100.0f, false, 1},   {rules, 0, 0, 100.0f, false, 1}, {nullptr, 1, 0, 100.0f, false, 1},
    };
    for (const auto & c : cases) {
        olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
        p.grammar_rules     = c.rules;
        p.n_grammar_rules   = c.n;
        p.start_rule_index  = c.start;
        p.grammar_penalty   = c.penalty;
        log_capture log;
        EXPECT_EQ(olvex_grammar_params_usable(p), c.usable) << c.n << " " << c.start << " " << c.penalty;
        EXPECT_EQ(log.errors().size(), c.errors) << log.text();
    }
}

// An ambiguous grammar matches each character along two equal paths; equal
// stacks are kept once, so they do not double with every character.
TEST(Grammar, AmbiguousGrammarKeepsFewStacks) {
    // root ::= ("a" | "a")*
    grammar_fixture f({rule({ref(1), alt()}), rule({ref(2), ref(1), alt()}), rule({lit(U"a"), alt(), lit(U"a")})});
    olvex_grammar   g = f.init();
    for (int i = 0; i < 24; ++i) {
        olvex_grammar_accept_text(g, "a");
        ASSERT_LE(g.stacks.size(), 4u) << i;
    }
    EXPECT_EQ(accepted(g, {"a", "aa", "b"}), (std::set<std::string>{"a", "aa"}));
}

// A long chain of rules expands without native recursion.
TEST(Grammar, LongChainsExpandWithoutRecursion) {
    const uint32_t              n = 100000;
    std::vector<std::vector<E>> rules;
    for (uint32_t i = 0; i < n; ++i) {
        rules.push_back(rule({ref(i + 1)}));
    }
    rules.push_back(rule({lit(U"z")}));
    grammar_fixture f(std::move(rules));
    olvex_grammar   g = f.init();
    ASSERT_EQ(g.stacks.size(), 1u);
    EXPECT_EQ(accepted(g, {"z", "y"}), std::set<std::string>{"z"});
}

// Taking another state of the same attempt keeps this state's rule storage
// (other states' stacks may point into it) and leaves the source intact, so
// two decoders can take the same beam candidate.
TEST(Grammar, AssignmentKeepsRuleStorageAndTheSource) {
    grammar_fixture f({rule({lit(U"a"), ref(1)}), rule({lit(U"b"), alt(), lit(U"c")})});
    olvex_grammar   a = f.init();
    olvex_grammar   b = f.init();
    olvex_grammar_accept_text(b, "a");
    const olvex_grammar candidate(b);  // a deep copy, as beam search makes one
    EXPECT_EQ(candidate.stacks, b.stacks);

    std::vector<const E *> storage;
    for (const auto & r : a.rules) {
        storage.push_back(r.data());
    }
    olvex_grammar c = f.init();
    a               = candidate;
    c               = candidate;
    for (size_t i = 0; i < a.rules.size(); ++i) {
        EXPECT_EQ(a.rules[i].data(), storage[i]);
    }
    EXPECT_EQ(a.stacks, candidate.stacks);
    EXPECT_EQ(c.stacks, candidate.stacks);
    EXPECT_FALSE(candidate.stacks.empty());
    EXPECT_EQ(accepted(a, {"b", "c", "a"}), (std::set<std::string>{"b", "c"}));

    // A state of other rules takes them too.
    olvex_grammar empty;
    empty = candidate;
    EXPECT_EQ(empty.rules.size(), 2u);
    EXPECT_EQ(empty.stacks, candidate.stacks);
}

// Suppression's flag form decides exactly as the list form, on random token
// texts (with split characters and invalid bytes) along a random walk
// through a grammar with classes, negation, repetition and an empty end.
TEST(Grammar, FlagFormAgreesWithTheListForm) {
    // root ::= (" " word)+ "."?   word ::= [a-c]+ | [^a-z .] | "\u00e9t\u00e9"
    grammar_fixture f({rule({ref(2), ref(3)}), rule({cls({{'a', 'c'}}), ref(4)}), rule({lit(U" "), ref(5), ref(2), alt(), lit(U" "), ref(5)}),
                       rule({lit(U"."), alt()}), rule({cls({{'a', 'c'}}), ref(4), alt()}),
                       rule({ref(1), alt(), cls({{'a', 'z'}, {' ', ' '}, {'.', '.'}}, true), alt(), lit(U"\u00e9t\u00e9")})});
    ASSERT_EQ(f.check(), "");
    std::mt19937                     rng(11);
    const std::vector<std::string>   pieces = {" ", "a", "b", "c", "d", ".", "\xC3", "\xA9", "t", "\xC3\xA9", "\xE2\x82",
                                               "\x80", "z", "1"};
    std::vector<std::string>         texts;
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        for (int k = 0, n = 1 + (int) (rng() % 4); k < n; ++k) {
            t += pieces[rng() % pieces.size()];
        }
        texts.push_back(t);
    }
    olvex_grammar g     = f.init();
    int           steps = 0;
    for (; steps < 40; ++steps) {
        if (g.stacks.empty()) {
            g = f.init();
        }
        std::vector<std::vector<uint32_t>>   code_points(texts.size());
        std::vector<olvex_grammar_candidate> candidates;
        for (size_t i = 0; i < texts.size(); ++i) {
            const olvex_partial_utf8 carry = olvex_grammar_decode_utf8(texts[i], g.partial_utf8, code_points[i]);
            candidates.push_back({(olvex_token) i, code_points[i].data(), carry});
        }
        std::vector<uint8_t> want(texts.size(), 0);
        for (const auto & r : olvex_grammar_reject_candidates(g.rules, g.stacks, candidates)) {
            want[(size_t) r.id] = 1;
        }
        std::vector<uint8_t> got;
        olvex_grammar_mark_rejected(g.rules, g.stacks, candidates, got);
        ASSERT_EQ(got, want) << "step " << steps;
        // Take an accepted token when there is one, else any.
        std::vector<size_t> ok;
        for (size_t i = 0; i < want.size(); ++i) {
            if (!want[i]) {
                ok.push_back(i);
            }
        }
        olvex_grammar_accept_text(g, texts[ok.empty() ? rng() % texts.size() : ok[rng() % ok.size()]]);
    }
    EXPECT_EQ(steps, 40);
}

// Nested repetition makes the alive paths grow exponentially with the
// nesting: past a bound the grammar is dropped instead of exhausting memory.
TEST(Grammar, NestedRepetitionIsBounded) {
    // r0 ::= r1+, r1 ::= r2+, ..., r(n-1) ::= " t"+
    auto nested = [](uint32_t n) {
        std::vector<std::vector<E>> rules;
        for (uint32_t i = 0; i + 1 < n; ++i) {
            rules.push_back(rule({ref(i + 1), ref(i), alt(), ref(i + 1)}));
        }
        rules.push_back(rule({lit(U" t"), ref(n - 1), alt(), lit(U" t")}));
        return grammar_fixture(std::move(rules));
    };
    const grammar_fixture small = nested(3);
    olvex_grammar         g     = small.init();
    ASSERT_FALSE(g.stacks.empty());
    olvex_grammar_accept_text(g, " t t");
    EXPECT_EQ(accepted(g, {" t", "t", " x"}), (std::set<std::string>{" t"}));

    const grammar_fixture deep = nested(24);
    EXPECT_EQ(deep.check(), "");
    log_capture log;
    EXPECT_TRUE(deep.init().stacks.empty());
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
    p.grammar_rules     = const_cast<const E **>(deep.ptrs.data());
    p.n_grammar_rules   = deep.ptrs.size();
    EXPECT_FALSE(olvex_grammar_params_usable(p));
    EXPECT_NE(log.text().find("too many paths at the start"), std::string::npos) << log.text();
}
