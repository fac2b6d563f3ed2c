// The JSON vocabulary reader, the word splitter and the greedy tokenizer.

#include "common.h"

#include "scratch-dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using pairs = std::map<std::string, int32_t>;

// Writes the bytes as given, without line-end conversion, because parser errors are checked by
// byte offset. The stream is closed before the path is returned. The directory is shared by all
// calls in the process, so two files need different names.
std::string temp_file(const std::string & name, const std::string & content) {
    static const test_support::scratch_dir dir;
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

} // namespace

TEST(JsonParse, FlatObjectsOfIntegers) {
    struct row {
        const char * text;
        pairs expected;
    };
    const row rows[] = {
        {R"({})", {}},
        {" \n{ \"a\" : 1 ,\"b\":-2,\r\n\t\"c\":0 }\n", {{"a", 1}, {"b", -2}, {"c", 0}}},
        {"\xEF\xBB\xBF{\"bom\": 3}", {{"bom", 3}}},
        // Escapes stay as written, except three.
        {R"({"\u0120the": 1, "\u010a": 2, "\u010A\u0120": 3, "say \"hi\"": 4})",
         {{" the", 1}, {"\n", 2}, {"\n ", 3}, {"say \"hi\"", 4}}},
        {R"({"a\nb": 1, "c\\d": 2, "\u0041": 3, "\\u0120": 4, "tab\t": 5})",
         {{"a\\nb", 1}, {"c\\\\d", 2}, {"\\u0041", 3}, {"\\\\u0120", 4}, {"tab\\t", 5}}},
        // Values that are not 32-bit integers drop their pair.
        {R"({"f": 1.5, "e": 1e3, "s": "7", "t": true, "n": null, "o": {"x": [1, "]"]}, "a": [], "k": 9})", {{"k", 9}}},
        {R"({"max": 2147483647, "min": -2147483648, "over": 2147483648, "under": -2147483649})",
         {{"max", 2147483647}, {"min", INT32_MIN}}},
        // The last of two equal keys counts.
        {R"({"dup": 1, "dup": 2})", {{"dup", 2}}},
    };
    int i = 0;
    for (const row & r : rows) {
        pairs got;
        std::string error;
        EXPECT_TRUE(json_parse_text(r.text, got, error)) << r.text << ": " << error;
        EXPECT_EQ(got, r.expected) << r.text;
        // The same through a file.
        EXPECT_EQ(json_parse(temp_file("vocab-row" + std::to_string(i++) + ".json", r.text)), r.expected) << r.text;
    }
}

TEST(JsonParse, MalformedTextIsRejectedWithTheOffset) {
    struct row {
        const char * text;
        const char * error;
    };
    // Offsets count bytes from 0: in {"a": 1,} the closing brace is byte 8. A key without its end
    // is reported at its first character, byte 2, but a string value at its opening quote, byte 6.
    // A bad number is reported at its start, with the whole word quoted.
    const row rows[] = {
        {"", "expected the object's '{', found the end at byte 0"},
        {"[1]", "expected the object's '{' at byte 0"},
        {"{", "expected a key, found the end at byte 1"},
        {R"({"a")", "expected ':' after the key, found the end at byte 4"},
        {R"({"a": })", "expected a value at byte 6"},
        {R"({"a": 1,})", "expected a key at byte 8"},
        {R"({"a": 1 "b": 2})", "expected ',' or '}' at byte 8"},
        {R"({"a: 1})", "unterminated string at byte 2"},
        {R"({"a": "x})", "unterminated string at byte 6"},
        {"{\"a\\", "unterminated string at byte 2"},
        {R"({"a": [1, 2})", "mismatched bracket at byte 11"},
        {R"({"a": [1, 2)", "unterminated array or object at byte 11"},
        {R"({"a": 12x})", "invalid value '12x' at byte 6"},
        {R"({"a": +1})", "invalid value '+1' at byte 6"},
        {R"({"a": 1.})", "invalid value '1.' at byte 6"},
        {R"({"a": 007})", "invalid value '007' at byte 6"},
        {R"({"a": 1} x)", "unexpected data after the object at byte 9"},
    };
    for (const row & r : rows) {
        // The old entry shows that a failed parse empties the map. Pairs read before the error
        // must go too, as in {"a": 1,}.
        pairs got = {{"stale", 1}};
        std::string error;
        EXPECT_FALSE(json_parse_text(r.text, got, error)) << r.text;
        EXPECT_EQ(error, r.error) << r.text;
        EXPECT_TRUE(got.empty()) << r.text;
    }
}

TEST(JsonParse, DeepNestingNeitherRecursesNorCrashes) {
    // 200000 open brackets would exhaust the stack of a parser that makes a call for each one. The
    // pair "b" after them shows that the skip ends at the matching bracket.
    const std::string deep = "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + ", \"b\": 1}";
    pairs got;
    std::string error;
    ASSERT_TRUE(json_parse_text(deep, got, error)) << error;
    EXPECT_EQ(got, (pairs{{"b", 1}}));
}

TEST(JsonParse, FileThatCannotBeOpenedEndsTheProcess) {
    const std::string path = ::testing::TempDir() + "missing-vocab.json";
    // The exit happens in a child process, so the test run goes on. The path is used as a regular
    // expression, in which a dot also matches itself.
    EXPECT_EXIT(json_parse(path), ::testing::ExitedWithCode(1), "Failed to open " + path);
}

TEST(JsonParse, MalformedFileGivesAnEmptyMapAndAnErrorLine) {
    // These are 8 bytes, so the end is found at byte 8. The complete pair "a" is discarded as
    // well.
    const std::string path = temp_file("broken-vocab.json", "{\"a\": 1,");
    testing::internal::CaptureStderr();
    const pairs got = json_parse(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err, "json_parse: error: '" + path + "' is not a JSON object of integers: expected a key, found the end at byte 8\n");
}

TEST(GptVocab, InitFillsBothMapsOrFailsOnMalformedFiles) {
    // "skip" has a string for its value and is dropped, which is why the reported size is 3. The
    // escape in the third key becomes a space.
    const std::string good = temp_file("vocab.json", R"({"a": 0, "b": 1, "\u0120c": 2, "skip": "x"})");
    gpt_vocab vocab;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(gpt_vocab_init(good, vocab));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "gpt_vocab_init: loading vocab from '" + good + "'\ngpt_vocab_init: vocab size = 3\n");
    EXPECT_EQ(vocab.token_to_id, (pairs{{"a", 0}, {"b", 1}, {" c", 2}}));
    EXPECT_EQ(vocab.id_to_token, (std::map<int32_t, std::string>{{0, "a"}, {1, "b"}, {2, " c"}}));

    const std::string bad = temp_file("vocab-bad.json", "not json");
    gpt_vocab other;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpt_vocab_init(bad, other));
    // Fetching the text also ends the capture. The content is not needed here, but a capture left
    // open would get in the way of the next one.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("expected the object's '{' at byte 0"), std::string::npos);
    EXPECT_TRUE(other.token_to_id.empty());
}

namespace {

// The splitter's definition, as a regular expression, for short texts.
std::vector<std::string> regex_words(const std::string & text) {
    // Alternatives are tried in order, so contractions win over a lone apostrophe. \s+(?!\S) gives
    // back one blank when a word follows, so two spaces before "b" give " " and " b". The last \s+
    // takes a blank that cannot lead a word, such as a tab. Static, so the expression is compiled
    // once.
    static const std::regex re(
        "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+");
    std::vector<std::string> words;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        words.push_back(it->str());
    }
    return words;
}

} // namespace

TEST(GptSplitWords, PiecesOfText) {
    struct row {
        std::string text;
        std::vector<std::string> words;
    };
    // Only a space can lead a word, so in "a \tb" the tab stands alone. In " 'x" the apostrophe
    // begins no contraction and forms a piece with its space. The bytes of an accented letter
    // count neither as letters nor as digits, so they are split from the "t".
    const row rows[] = {
        {"", {}},
        {"Hello world", {"Hello", " world"}},
        {"I'm sure they'll've", {"I", "'m", " sure", " they", "'ll", "'ve"}},
        {"abc123 45!?", {"abc", "123", " 45", "!?"}},
        {"a  b", {"a", " ", " b"}},
        {"a \tb", {"a", " ", "\t", "b"}},
        {"end   ", {"end", "   "}},
        {" 'x", {" '", "x"}},
        {"\xC3\xA9t\xC3\xA9", {"\xC3\xA9", "t", "\xC3\xA9"}},
    };
    for (const row & r : rows) {
        // The entry put in beforehand must survive: the splitter appends and does not clear.
        std::vector<std::string> words = {"kept"};
        gpt_split_words(r.text, words);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), r.words.begin(), r.words.end());
        EXPECT_EQ(words, expected) << r.text;
        // Checks the regular expression itself on the same rows, since the random test trusts it
        // as the reference.
        EXPECT_EQ(regex_words(r.text), r.words) << r.text;
    }
}

TEST(GptSplitWords, AgreesWithTheRegularExpressionOnRandomTexts) {
    // Repeated characters are drawn more often, here the space and the apostrophe. Bytes are drawn
    // singly, so the two halves of the accented letter also occur apart. The contractions 're, 've
    // and 'd cannot arise from these letters.
    const std::string alphabet = "ab Z09'-!\t\n\r \xC3\xA9'stml";
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; i++) {
        std::string text;
        const size_t len = rng() % 14;
        for (size_t k = 0; k < len; k++) {
            text += alphabet[rng() % alphabet.size()];
        }
        std::vector<std::string> words;
        gpt_split_words(text, words);
        ASSERT_EQ(words, regex_words(text)) << "'" << text << "'";
    }
}

TEST(GptSplitWords, LongRunsDoNotExhaustTheStack) {
    std::vector<std::string> words;
    // The last of the 2^20 spaces joins the word, so the first piece is one space shorter and the
    // second begins " x". The expected pieces are written out and do not come from regex_words,
    // which is meant for short texts.
    gpt_split_words(std::string(1 << 20, ' ') + "x" + std::string(1 << 20, 'y'), words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], std::string((1 << 20) - 1, ' '));
    EXPECT_EQ(words[1], " x" + std::string(1 << 20, 'y'));
    EXPECT_EQ(trim(std::string(1 << 20, ' ') + "z" + std::string(1 << 20, '\n')), "z");
}

namespace {

// The place in the list is the id, and the tests below expect these numbers: "he" is 4, "hello" 6,
// " world" 12. New tokens go at the end, or the ids shift. "hel" is left out, so "helo" has to
// fall back to "he".
gpt_vocab small_vocab() {
    gpt_vocab v;
    const std::vector<std::string> tokens = {"h", "e", "l", "o", "he", "hell", "hello", " ", " w", "w", "or", "ld",
                                             " world", "<|end|>", "!", "a", "b", "[x]", "<|e"};
    for (size_t i = 0; i < tokens.size(); i++) {
        v.token_to_id[tokens[i]] = (int32_t) i;
        v.id_to_token[(int32_t) i] = tokens[i];
    }
    return v;
}

} // namespace

TEST(GptTokenize, GreedyLongestMatchWithSpecialTokens) {
    gpt_vocab v = small_vocab();
    struct row {
        std::string text;
        std::vector<gpt_vocab::id> ids;
        bool specials;
    };
    // " wor" takes " w" and then "or". Without the special token, "<|end|>" is split into "<|",
    // "end" and "|>", so neither it nor "<|e" can match although both are in the vocabulary, and
    // only "e" is found. "[x]" must be matched literally: read as a regular expression it would
    // match just "x".
    const row rows[] = {
        {"hello world", {6, 12}, false},
        {"hellohe", {6, 4}, false},
        {"helo", {4, 2, 3}, false},
        {" wor", {8, 10}, false},
        // Without the special token the text splits into words first.
        {"a<|end|>b", {15, 1, 16}, false},
        {"a<|end|>b", {15, 13, 16}, true},
        {"<|end|><|end|>", {13, 13}, true},
        {"[x]hello", {17, 6}, true},
        {"", {}, true},
    };
    for (const row & r : rows) {
        // A copy for each row, because adding special tokens changes the vocabulary and would
        // affect the rows after it.
        gpt_vocab vocab = v;
        if (r.specials) {
            vocab.add_special_token("[x]");
            vocab.add_special_token("<|end|>");
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(gpt_tokenize(vocab, r.text), r.ids) << r.text;
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.text == "a<|end|>b" && !r.specials) {
            // One line for each unknown byte, in text order. The "e" of "end" is a token, so it
            // has no line.
            EXPECT_EQ(err, "gpt_tokenize: unknown token '<'\ngpt_tokenize: unknown token '|'\n"
                           "gpt_tokenize: unknown token 'n'\ngpt_tokenize: unknown token 'd'\n"
                           "gpt_tokenize: unknown token '|'\ngpt_tokenize: unknown token '>'\n");
        } else {
            EXPECT_EQ(err, "") << r.text;
        }
    }
}

// A long token must not make every place of a long word try every length up
// to it: that took seconds on a 3 KB vocabulary file, and would take hours
// here; only the lengths some token has are looked up.
TEST(GptTokenize, LongTokensDoNotMakeEveryPlaceTryEveryLength) {
    gpt_vocab v;
    // The tokens have only the lengths 1 and 20000, so a place needs at most two lookups. Trying
    // every length that fits at each of the 20000 places would take about 200 million, many of
    // them on long strings.
    v.token_to_id = {{std::string(20000, 'b'), 1}, {"a", 2}};
    const std::vector<gpt_vocab::id> ids = gpt_tokenize(v, std::string(20000, 'a'));
    EXPECT_EQ(ids, std::vector<gpt_vocab::id>(20000, 2));
}

TEST(GptTokenize, EmptyVocabulariesAndEmptySpecialTokensAreSafe) {
    gpt_vocab empty;
    // An empty token would match at every place without moving forward, so it must have no effect,
    // either here or beside a real special token below.
    empty.add_special_token("");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(gpt_tokenize(empty, "ab").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token 'a'\ngpt_tokenize: unknown token 'b'\n");

    gpt_vocab v = small_vocab();
    v.add_special_token("");
    v.add_special_token("<|end|>");
    // "he" is 4 and the special token 13. The empty token registered first must not hide the one
    // after it.
    EXPECT_EQ(gpt_tokenize(v, "he<|end|>"), (std::vector<gpt_vocab::id>{4, 13}));
}

TEST(GptTokenize, TestFileReportsFailuresAndASummary) {
    gpt_vocab v = small_vocab();
    // Each line holds a text, " => " and the expected ids. The third is wrong on purpose, because
    // "hello" is the single token 6. The last has no separator and is not counted, which leaves
    // three tests and one failure.
    const std::string path = temp_file("tokenizer-tests.txt",
                                       "hello world => 6 12\n"
                                       "helo => 4 2 3\n"
                                       "hello => 4 2 2 3\n"
                                       "no separator here\n");
    testing::internal::CaptureStderr();
    test_gpt_tokenizer(v, path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test_gpt_tokenizer : failed test: 'hello'\n"
              "test_gpt_tokenizer : tokens in hf:   he(4), l(2), l(2), o(3), \n"
              "test_gpt_tokenizer : tokens in vorn: hello(6), \n"
              "test_gpt_tokenizer : 1 tests failed out of 3 tests.\n");

    testing::internal::CaptureStderr();
    // An empty path is reported and still followed by the summary, with zero tests.
    test_gpt_tokenizer(v, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test_gpt_tokenizer : No test file found.\n"
              "test_gpt_tokenizer : 0 tests failed out of 0 tests.\n");
}
