// A byte-pair vocabulary stored as one flat JSON object, its loader and a
// greedy longest-match tokenizer.

#include "common.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

// ---------------------------------------------------------------- JSON

namespace {

// A reader over the text that stops at the first fault with its offset.
class json_reader {
public:
    explicit json_reader(const std::string & text) : t_(text) {}

    // Reads the whole object and stores its integer pairs in out as it goes. After a fault out
    // still holds the pairs read before it, which is why json_parse_text clears its result on
    // failure.
    bool object(std::map<std::string, int32_t> & out) {
        // Steps over a UTF-8 byte order mark. On a text shorter than three bytes compare looks at
        // what there is and finds it unequal, so no length check is needed.
        if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            i_ = 3;
        }
        skip_ws();
        if (!expect('{', "the object's '{'")) {
            return false;
        }
        skip_ws();
        // The empty object is handled before the loop because the loop insists on a key. This also
        // makes a comma before the closing brace a fault: {"a":1,} stops with "expected a key at
        // byte 7".
        if (peek() == '}') {
            i_++;
            return end();
        }
        for (;;) {
            skip_ws();
            if (!expect('"', "a key")) {
                return false;
            }
            std::string key;
            if (!key_text(key)) {
                return false;
            }
            skip_ws();
            if (!expect(':', "':' after the key")) {
                return false;
            }
            skip_ws();
            int32_t value = 0;
            bool is_int = false;
            if (!value_of(value, is_int)) {
                return false;
            }
            // Values of other kinds are read past and their keys dropped, so {"a":1,"b":[2]}
            // yields a alone. When a key comes twice, the later integer wins.
            if (is_int) {
                out[key] = value;
            }
            skip_ws();
            if (peek() == ',') {
                i_++;
                continue;
            }
            if (!expect('}', "',' or '}'")) {
                return false;
            }
            return end();
        }
    }

    const std::string & error() const { return error_; }

private:
    // A reference, not a copy: the text must outlive the reader.
    const std::string & t_;
    size_t i_ = 0;
    std::string error_;

    // The cast to unsigned char keeps a byte of 0xFF at 255, so it cannot be taken for the -1 that
    // marks the end.
    int peek() const { return i_ < t_.size() ? (unsigned char) t_[i_] : -1; }

    // Returns false so that callers can report and leave in one statement. The offset is the
    // current i_, so a method that wants to point at the start of a bad item sets i_ back first.
    bool fail(const std::string & what) {
        error_ = what + " at byte " + std::to_string(i_);
        return false;
    }

    bool expect(char c, const char * what) {
        if (peek() != (unsigned char) c) {
            return fail(std::string("expected ") + what + (i_ < t_.size() ? "" : ", found the end"));
        }
        i_++;
        return true;
    }

    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            i_++;
        }
    }

    // Allows white space after the closing brace and nothing else: "{} x" fails at byte 3.
    bool end() {
        skip_ws();
        return i_ == t_.size() || fail("unexpected data after the object");
    }

    // \u0120 and \u010a in either case of hex digits.
    bool escape_is(const char * hex) const {
        // i_ stands on the backslash, and the escape takes six bytes: backslash, u and four hex
        // digits, which begin at i_ + 2. The letters in hex must be given in lower case, since the
        // text's digits are lowered before the comparison.
        if (i_ + 6 > t_.size()) {
            return false;
        }
        for (int k = 0; k < 4; k++) {
            if (std::tolower((unsigned char) t_[i_ + 2 + k]) != hex[k]) {
                return false;
            }
        }
        return true;
    }

    // After the opening quote, up to and past the closing one.
    bool key_text(std::string & key) {
        const size_t start = i_;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '"') {
                i_++;
                return true;
            }
            if (c != '\\') {
                key += c;
                i_++;
                continue;
            }
            // A backslash as the very last byte has no partner to read, so the string counts as
            // unterminated.
            if (i_ + 1 >= t_.size()) {
                break;
            }
            const char next = t_[i_ + 1];
            if (next == '"') {
                key += '"';
                i_ += 2;
            } else if (next == 'u' && escape_is("0120")) {
                // Byte-level vocabularies write a space as U+0120, which is 0x20 + 0x100, and a
                // newline as U+010A in the same way. Turning them back gives keys such as " the",
                // which match the words with a leading space from gpt_split_words.
                key += ' ';
                i_ += 6;
            } else if (next == 'u' && escape_is("010a")) {
                key += '\n';
                i_ += 6;
            } else {
                // Other escapes stay in the key as their two characters. Both are consumed
                // together, so that the second backslash of a pair is not taken as the start of an
                // escape that would hide the closing quote.
                key += c;
                key += next;
                i_ += 2;
            }
        }
        // Points the error at the start of the key rather than at the end of the text.
        i_ = start;
        return fail("unterminated string");
    }

    // Expects i_ on the opening quote and leaves it after the closing one.
    bool skip_string() {
        const size_t start = i_;
        i_++; // the opening quote
        while (i_ < t_.size()) {
            if (t_[i_] == '"') {
                i_++;
                return true;
            }
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string. If the backslash is the last byte, i_ goes one past the end; the loop then
            // stops and i_ is reset before the error is made.
            i_ += t_[i_] == '\\' ? 2 : 1;
        }
        i_ = start;
        return fail("unterminated string");
    }

    // An array or object value, without recursion: brackets must pair up.
    bool skip_nested() {
        // The stack of brackets still open. Keeping it in a string makes deep nesting cost heap
        // memory instead of call stack.
        std::string open;
        do {
            const int c = peek();
            if (c < 0) {
                return fail("unterminated array or object");
            }
            if (c == '"') {
                if (!skip_string()) {
                    return false;
                }
                // skip_string has already gone past the closing quote, so the i_++ below must not
                // run. The jump goes to the loop condition, which holds because a bracket is still
                // open here.
                continue;
            }
            if (c == '[' || c == '{') {
                open += (char) c;
            } else if (c == ']' || c == '}') {
                // back() has an element to read: value_of calls this method on an opening bracket,
                // so the first pass pushes one, and the loop ends as soon as the stack is empty.
                if (open.back() != (c == ']' ? '[' : '{')) {
                    return fail("mismatched bracket");
                }
                open.pop_back();
            }
            i_++;
        } while (!open.empty());
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // A number, true, false or null; is_int when it is an integer of 32 bits.
    bool scalar(int32_t & value, bool & is_int) {
        const size_t start = i_;
        // Takes everything up to a delimiter as one token and judges it afterwards, so "12abc" is
        // refused as a whole and not read as 12 with something behind it.
        while (i_ < t_.size() && std::string(",}] \t\r\n").find(t_[i_]) == std::string::npos) {
            i_++;
        }
        const std::string tok = t_.substr(start, i_ - start);
        if (tok == "true" || tok == "false" || tok == "null") {
            return true;
        }
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        size_t k = 0;
        if (k < tok.size() && tok[k] == '-') {
            k++;
        }
        const size_t digits = k;
        // A leading zero must stand alone in the integer part. For "012" k stops at 1, which is
        // not the token's length of 3, and the token is refused below.
        if (k < tok.size() && tok[k] == '0') {
            k++;
        } else {
            while (k < tok.size() && is_digit(tok[k])) {
                k++;
            }
        }
        bool ok = k > digits;
        const size_t int_end = k;
        if (ok && k < tok.size() && tok[k] == '.') {
            const size_t f = ++k;
            while (k < tok.size() && is_digit(tok[k])) {
                k++;
            }
            // At least one digit must follow the point, so "1." fails here.
            ok = k > f;
        }
        if (ok && k < tok.size() && (tok[k] == 'e' || tok[k] == 'E')) {
            k++;
            if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) {
                k++;
            }
            const size_t e = k;
            while (k < tok.size() && is_digit(tok[k])) {
                k++;
            }
            ok = k > e;
        }
        if (!ok || k != tok.size()) {
            // Back to the start of the value, so the offset names its first byte. In {"a":} the
            // token is empty and the message is "expected a value at byte 5".
            i_ = start;
            return fail(tok.empty() ? "expected a value" : "invalid value '" + tok.substr(0, 32) + "'");
        }
        // A number with a fraction or an exponent, such as 1.0 or 1e3, is valid but no integer
        // here. With no leading zeros, more than 10 digits cannot fit 32 bits, and the limit also
        // keeps strtoll from overflowing. 9999999999 passes this test and fails the range test
        // below, which leaves is_int false.
        if (int_end == tok.size() && int_end - digits <= 10) {
            const long long v = std::strtoll(tok.c_str(), nullptr, 10);
            if (v >= INT32_MIN && v <= INT32_MAX) {
                value = (int32_t) v;
                is_int = true;
            }
        }
        return true;
    }

    // Chooses the reader by the first byte. Strings, arrays and objects leave is_int as the caller
    // set it, which is false.
    bool value_of(int32_t & value, bool & is_int) {
        const int c = peek();
        if (c == '"') {
            return skip_string();
        }
        if (c == '[' || c == '{') {
            return skip_nested();
        }
        return scalar(value, is_int);
    }
};

} // namespace

// On failure the result is empty and error holds the reason; on success error is empty. A
// half-read map never reaches the caller.
bool json_parse_text(const std::string & text, std::map<std::string, int32_t> & result, std::string & error) {
    result.clear();
    json_reader reader(text);
    if (!reader.object(result)) {
        result.clear();
        error = reader.error();
        return false;
    }
    error.clear();
    return true;
}

namespace {

// The file's pairs; ends the process when it cannot be opened.
bool json_parse_file(const std::string & path, std::map<std::string, int32_t> & result) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "Failed to open %s\n", path.c_str());
        std::exit(1);
    }
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named text.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string error;
    if (file.bad()) {
        error = "read error";
    } else if (json_parse_text(text, result, error)) {
        return true;
    }
    std::fprintf(stderr, "json_parse: error: '%s' is not a JSON object of integers: %s\n", path.c_str(),
                 error.c_str());
    return false;
}

} // namespace

std::map<std::string, int32_t> json_parse(const std::string & path) {
    std::map<std::string, int32_t> result;
    // The return value is dropped, so a malformed file gives an empty map, just as "{}" does; the
    // message on stderr is the only difference.
    json_parse_file(path, result);
    return result;
}

// ---------------------------------------------------------------- vocabulary

void gpt_vocab::add_special_token(const std::string & token) {
    // The order of the calls counts, as gpt_tokenize takes the first token in the list that fits
    // at a place. If "<a" is added before "<ab", the text "<ab" splits into "<a" and "b". The
    // token also needs an id in token_to_id, or it is broken into pieces like any other word.
    special_tokens.push_back(token);
}

bool gpt_vocab_init(const std::string & path, gpt_vocab & vocab) {
    std::printf("%s: loading vocab from '%s'\n", __func__, path.c_str());
    // Parsing goes into a local map, so a malformed file leaves the vocabulary as it was.
    std::map<std::string, int32_t> pairs;
    if (!json_parse_file(path, pairs)) {
        return false;
    }
    vocab.token_to_id = std::move(pairs);
    vocab.id_to_token.clear();
    for (const auto & kv : vocab.token_to_id) {
        // If two tokens share an id, the one later in the map's key order stays, and id_to_token
        // becomes smaller than token_to_id. The samplers take the size of id_to_token as the
        // number of logits and treat ids as 0 to size - 1, so the ids should be unique and without
        // gaps.
        vocab.id_to_token[kv.second] = kv.first;
    }
    std::printf("%s: vocab size = %d\n", __func__, (int) vocab.token_to_id.size());
    return true;
}

// ---------------------------------------------------------------- words

namespace {

// The character classes of the C locale, as the regular-expression classes
// \s, [[:alpha:]] and [[:digit:]] read them; bytes above 127 are in none.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes above 127 fall in this class, so multi-byte UTF-8 characters are grouped with punctuation:
// "café" splits into "caf" and "é".
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

} // namespace

// The successive matches of
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// found by a scanner that tries the alternatives in the same order: the
// library's matcher recurses once per character of a match, so a long run
// would overflow the stack.
void gpt_split_words(std::string str, std::vector<std::string> & words) {
    const size_t n = str.size();
    // Gives 0 past the end, and is_other accepts 0, so loops and tests that use it need their own
    // bounds check.
    auto at = [&](size_t k) -> unsigned char { return k < n ? (unsigned char) str[k] : 0; };
    size_t i = 0;
    while (i < n) {
        size_t len = 0;
        if (str[i] == '\'') {
            // A contraction is tried before the classes, so "don't" gives "don" and "'t", and
            // "'sun" gives "'s" and "un". An apostrophe that starts none of these is left to
            // is_other.
            for (const char * c : {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"}) {
                if (str.compare(i, std::char_traits<char>::length(c), c) == 0) {
                    len = std::char_traits<char>::length(c);
                    break;
                }
            }
        }
        for (bool (*cls)(unsigned char) : {is_alpha, is_digit, is_other}) {
            if (len > 0) {
                break;
            }
            // One space joins the run after it: for " cat" start is i + 1 and the length, counted
            // from i, is 4.
            const size_t start = str[i] == ' ' && cls(at(i + 1)) ? i + 1 : i;
            // With a space as the last character, is_other accepts the 0 past the end and start
            // becomes n. The bounds test rejects that, and the space is handled as white space
            // below.
            if (start < n && cls(at(start))) {
                size_t e = start;
                while (e < n && cls(at(e))) {
                    e++;
                }
                len = e - i;
            }
        }
        if (len == 0) {
            // White space: the whole run at the end of the text; before a
            // non-blank, the run less its last character, unless that
            // leaves nothing, and then the run after all.
            size_t e = i;
            while (e < n && is_space(at(e))) {
                e++;
            }
            len = e - i;
            // In "a   b" the run has three spaces and gives up the last one, so the words are "a",
            // two spaces and " b". A single tab before "b" stays a word of its own.
            if (e < n && len >= 2) {
                len--;
            }
        }
        // The length is at least 1 here, so the scan moves on at each turn and the words put
        // together give str again. They are appended without clearing the list, which gpt_tokenize
        // relies on when it calls this for one stretch after another.
        words.push_back(str.substr(i, len));
        i += len;
    }
}

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;

    // Special tokens stand as words of their own: at each place the first of
    // them (in the list's order) that starts there, the earliest place first.
    // They match as plain text, whatever characters they hold; an empty one
    // would match everywhere and is left out.
    size_t pos = 0;
    if (!vocab.special_tokens.empty()) {
        for (;;) {
            size_t found = std::string::npos;
            const std::string * tok = nullptr;
            for (size_t p = pos; p < text.size() && tok == nullptr; p++) {
                for (const std::string & s : vocab.special_tokens) {
                    // Near the end of the text compare sees just the bytes that are left, so a
                    // token that would run over the end does not match.
                    if (!s.empty() && text.compare(p, s.size(), s) == 0) {
                        found = p;
                        tok = &s;
                        break;
                    }
                }
            }
            if (tok == nullptr) {
                break;
            }
            // The stretch before the special token is empty when two of them touch, and then adds
            // no words.
            gpt_split_words(text.substr(pos, found - pos), words);
            words.push_back(*tok);
            pos = found + tok->size();
        }
    }
    gpt_split_words(text.substr(pos), words);

    // Only the lengths some token has are looked up, longest first: trying
    // every length up to the longest token cost a word's length times the
    // longest token's (times the piece's copy) and took seconds on a few
    // kilobytes. The distinct lengths add up to at most the vocabulary's
    // bytes, which bounds the work at each place of a word.
    std::vector<size_t> lengths;
    for (const auto & kv : vocab.token_to_id) {
        // An empty key would give the length 0, and a match of that length would leave i where it
        // is and repeat without end.
        if (!kv.first.empty()) {
            lengths.push_back(kv.first.size());
        }
    }
    std::sort(lengths.begin(), lengths.end(), std::greater<size_t>());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

    std::vector<gpt_vocab::id> tokens;
    std::string piece;
    for (const std::string & word : words) {
        // Takes the longest token at each place and does not go back. With the tokens "ab", "bcd"
        // and "a", the word "abcd" gives "ab", and then c and d are unknown, although "a" and
        // "bcd" would have covered it.
        for (size_t i = 0; i < word.size();) {
            bool found = false;
            for (size_t len : lengths) {
                if (len > word.size() - i) {
                    continue;
                }
                piece.assign(word, i, len);
                auto it = vocab.token_to_id.find(piece);
                if (it != vocab.token_to_id.end()) {
                    tokens.push_back(it->second);
                    i += len;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // The byte is reported and dropped, with no id in its place. It is a single byte,
                // so an unknown two-byte character brings two messages.
                std::fprintf(stderr, "%s: unknown token '%s'\n", "gpt_tokenize", word.substr(i, 1).c_str());
                i++;
            }
        }
    }
    return tokens;
}

// Each test line holds a text, " => " and the expected ids separated by white space. Without a
// file there are no tests, and the summary still appears. Failures are counted and printed, not
// returned to the caller.
void test_gpt_tokenizer(gpt_vocab & vocab, const std::string & fpath_test) {
    std::vector<std::pair<std::string, std::vector<gpt_vocab::id>>> tests;
    std::ifstream file;
    if (!fpath_test.empty()) {
        file.open(fpath_test);
    }
    if (!file.is_open()) {
        std::fprintf(stderr, "%s : No test file found.\n", __func__);
    } else {
        static const std::string sep = " => ";
        for (std::string line; std::getline(file, line);) {
            // The last separator counts, so the text itself may contain one: "a => b => 1 2" tests
            // the text "a => b". Lines without a separator are skipped.
            const size_t at = line.rfind(sep);
            if (at == std::string::npos) {
                continue;
            }
            std::vector<gpt_vocab::id> ids;
            std::istringstream in(line.substr(at + sep.size()));
            for (long long v; in >> v;) {
                // An id outside 32 bits is moved to the nearest limit instead of wrapping round to
                // some other id. The loop ends at the first item that is no number, so "1 2 x 3"
                // gives 1 and 2.
                ids.push_back((gpt_vocab::id) std::clamp<long long>(v, INT32_MIN, INT32_MAX));
            }
            tests.emplace_back(line.substr(0, at), std::move(ids));
        }
    }

    // Inside the lambda __func__ would name the lambda's call operator, so the outer name is saved
    // first.
    const char * fn = __func__;
    auto print_tokens = [&](const char * label, const std::vector<gpt_vocab::id> & ids) {
        std::fprintf(stderr, "%s : tokens in %s", fn, label);
        for (gpt_vocab::id id : ids) {
            // find is used because operator[] would add an empty entry to the vocabulary for an
            // unknown id; such an id is printed with no text.
            auto it = vocab.id_to_token.find(id);
            std::fprintf(stderr, "%s(%d), ", it != vocab.id_to_token.end() ? it->second.c_str() : "", id);
        }
        std::fprintf(stderr, "\n");
    };

    size_t n_fails = 0;
    for (const auto & test : tests) {
        const std::vector<gpt_vocab::id> tokens = gpt_tokenize(vocab, test.first);
        if (tokens != test.second) {
            n_fails++;
            std::fprintf(stderr, "%s : failed test: '%s'\n", __func__, test.first.c_str());
            print_tokens("hf:   ", test.second);
            print_tokens("vorn: ", tokens);
        }
    }
    std::fprintf(stderr, "%s : %zu tests failed out of %zu tests.\n", __func__, n_fails, tests.size());
}
