// Word splitting against the regular expression it stands for, and the
// greedy longest-match cover.
#include "tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

// Reference splitter: each search takes the leftmost match and goes on with what follows it.
// Letters, digits, whitespace and everything else each have an alternative, so no byte is skipped
// and the words joined give the text back.
std::vector<std::string> split_by_regex(const std::string & text) {
    // The first alternative that matches wins, not the longest, so their order matters.
    // `\s+(?!\S)` makes a blank run leave its last character to the word after it: "  \tx" gives "
    // ", then "\t" by the plain `\s+`, then "x".
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    std::vector<std::string> words;
    std::string rest = text;
    std::smatch m;
    while (std::regex_search(rest, m, re)) {
        words.push_back(m.str());
        rest = m.suffix();
    }
    return words;
}

TEST(TokenizerCore, SplitsLikeTheExpressionOnRandomText) {
    const std::string alphabet[] = {" ", "  ", "\t", "\n", "a", "Z", "q", "7", "0", "'", "'s", "'ll", "'re", "'x",
                                    ".", ",", "?", "!", "-", "\xc3\xa9", "\xe2\x80\x99", "\x01", "\r\n"};
    // A fixed seed, so a failing text comes up again on the next run.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, (int) std::size(alphabet) - 1);
    std::uniform_int_distribution<int> len(0, 14);
    for (int trial = 0; trial < 3000; trial++) {
        std::string text;
        for (int n = len(rng); n > 0; n--) text += alphabet[pick(rng)];
        ASSERT_EQ(olvex::tok::split_words(text), split_by_regex(text)) << "text: [" << text << "]";
    }
}

TEST(TokenizerCore, SplitCases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(olvex::tok::split_words("hello world"), (V{"hello", " world"}));
    // Of the two blanks before the 9, the first stands alone and the second joins the digit.
    EXPECT_EQ(olvex::tok::split_words("it's  9 cats!?  "), (V{"it", "'s", " ", " 9", " cats", "!?", "  "}));
    EXPECT_EQ(olvex::tok::split_words(""), V{});
    EXPECT_EQ(olvex::tok::split_words("  \tx"), (V{"  ", "\t", "x"}));
}

TEST(TokenizerCore, LongInputsNeedNoDeepStack) {
    // The expected words are written out here because std::regex recurses per character and could
    // exhaust the stack on a run this long.
    const std::string blanks(1 << 20, ' ');
    const auto words = olvex::tok::split_words(blanks + "x");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].size(), (size_t) (1 << 20) - 1);
    EXPECT_EQ(words[1], " x");
}

const std::map<std::string, int32_t> & small_vocab() {
    static const std::map<std::string, int32_t> v = [] {
        std::map<std::string, int32_t> m;
        for (int b = 0; b < 256; b++) {
            if (b != 'Q') m[std::string(1, (char) b)] = b;  // 'Q' is uncovered
        }
        m[" wide"] = 300;
        m["wide"] = 301;
        m[" wid"] = 302;
        m["ab"] = 303;
        m["abc"] = 304;
        m[" 3"] = 305;
        return m;
    }();
    return v;
}

TEST(TokenizerCore, GreedyLongestMatch) {
    const auto & v = small_vocab();
    const size_t max_len = olvex::tok::longest_key(v);
    EXPECT_EQ(max_len, 5u);
    // Starts at -1 so that the 0 expected below proves the count was written.
    int unknown = -1;
    EXPECT_EQ(olvex::tok::tokenize(v, max_len, "wide wide", &unknown), (std::vector<int32_t>{301, 300}));
    EXPECT_EQ(unknown, 0);
    // " wide" beats " wid", leaving 'r'. No key starts with " a", so that blank stands alone
    // before "abc" and "ab".
    EXPECT_EQ(olvex::tok::tokenize(v, max_len, " wider abcab 3.", &unknown),
              (std::vector<int32_t>{300, 'r', ' ', 304, 303, 305, '.'}));
    // An uncovered byte is dropped, once per byte, and the word goes on.
    EXPECT_EQ(olvex::tok::tokenize(v, max_len, "QabQQ", &unknown), (std::vector<int32_t>{303}));
    EXPECT_EQ(unknown, 3);
    EXPECT_EQ(olvex::tok::tokenize(v, max_len, "", &unknown), std::vector<int32_t>{});
    // Trying every length gives the same cover as the bound.
    EXPECT_EQ(olvex::tok::tokenize(v, 1000, " wider abcab 3.", nullptr),
              olvex::tok::tokenize(v, max_len, " wider abcab 3.", nullptr));
}

}  // namespace
