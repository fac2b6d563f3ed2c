/*
 * Turns a JSON text into a tree of value nodes by recursive descent. The parser keeps one cursor,
 * i_, which its helpers share and move forward as they accept input; parse_value picks a branch
 * from the next character and calls itself for nested elements. A false from a helper travels up
 * through the callers to parse, which then drops the partly filled tree. Readers walk the result
 * with operator[], which never fails on a missing entry.
 */
#pragma once

// A small JSON reader for the reference files the tests compare against:
// objects, arrays, strings (with \uXXXX escapes), numbers, booleans, null.
// Malformed input gives a null value.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_json {

// kind tells which of the other members carries the data; the rest keep their defaults.
struct value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool                         b = false;
    double                       n = 0.0;
    std::string                  s;
    std::vector<value>           items;
    std::map<std::string, value> fields;

    // A missing key gives a shared null value, so lookups can be chained without checks, as in
    // v["a"]["b"]. An absent key and an explicit null therefore look the same.
    const value & operator[](const std::string & key) const {
        static const value none;
        const auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    const value & operator[](size_t i) const {
        static const value none;
        return i < items.size() ? items[i] : none;
    }
    // Strings, numbers, booleans and null have no fields, so their size is 0.
    size_t size() const { return kind == array ? items.size() : fields.size(); }
};

class parser {
public:
    explicit parser(const std::string & text) : t_(text) {}

    // The whole text must be used up: "1 2" parses the 1, stops before the 2 and gives null.
    value parse() {
        value v;
        if (!parse_value(v)) {
            return value{};
        }
        skip();
        return i_ == t_.size() ? v : value{};
    }

private:
    // A reference, not a copy: the text must outlive the parser.
    const std::string & t_;
    size_t              i_ = 0;

    void skip() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) {
            ++i_;
        }
    }
    // The cursor moves only on a match, so callers can try one word after another. A word longer
    // than the remaining text simply does not match.
    bool lit(const char * word) {
        const size_t n = std::char_traits<char>::length(word);
        if (t_.compare(i_, n, word) != 0) {
            return false;
        }
        i_ += n;
        return true;
    }
    // Appends one code point as one to four bytes. 0xE9 takes the second branch: 0xC0 | 3 and 0x80
    // | 0x29 give C3 A9.
    static void put_utf8(std::string & out, uint32_t cp) {
        if (cp < 0x80) {
            out += (char) cp;
        } else if (cp < 0x800) {
            out += (char) (0xC0 | (cp >> 6));
            out += (char) (0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char) (0xE0 | (cp >> 12));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        } else {
            out += (char) (0xF0 | (cp >> 18));
            out += (char) (0x80 | ((cp >> 12) & 0x3F));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        }
    }
    bool hex4(uint32_t & cp) {
        if (i_ + 4 > t_.size()) {
            return false;
        }
        // The four characters are cut out first, so strtoul cannot run on into text after the
        // escape that also looks like hex digits.
        cp = (uint32_t) std::strtoul(t_.substr(i_, 4).c_str(), nullptr, 16);
        i_ += 4;
        return true;
    }
    // Expects the cursor on the opening quote, within the text, and leaves it just past the
    // closing one. Characters are appended, so out should start empty.
    bool parse_string(std::string & out) {
        if (t_[i_] != '"') {
            return false;
        }
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) {
                return false;
            }
            c = t_[i_++];
            switch (c) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) {
                        return false;
                    }
                    // A high surrogate joins with the escape after it: D83D and DE00 give 0x10000
                    // + 0xF400 + 0x200 = 0x1F600. lit comes last in the condition because it
                    // consumes input.
                    if (cp >= 0xD800 && cp < 0xDC00 && lit("\\u")) {
                        uint32_t lo;
                        if (!hex4(lo)) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                // Quote, backslash and slash stand for themselves.
                default: out += c; break;
            }
        }
        // The loop also ends when the text runs out, which means the closing quote is missing.
        if (i_ >= t_.size()) {
            return false;
        }
        ++i_;
        return true;
    }
    bool parse_value(value & v) {
        skip();
        if (i_ >= t_.size()) {
            return false;
        }
        const char c = t_[i_];
        if (c == '{') {
            v.kind = value::object;
            ++i_;
            skip();
            // Empty objects are handled here because the loop insists on a key, which is also why
            // a comma before the closing brace is refused.
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            for (;;) {
                skip();
                std::string key;
                if (i_ >= t_.size() || !parse_string(key)) {
                    return false;
                }
                skip();
                if (i_ >= t_.size() || t_[i_++] != ':') {
                    return false;
                }
                // Parses straight into the map entry, which saves copying nested trees.
                if (!parse_value(v.fields[key])) {
                    return false;
                }
                skip();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return i_ < t_.size() && t_[i_++] == '}';
            }
        }
        if (c == '[') {
            v.kind = value::array;
            ++i_;
            skip();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            for (;;) {
                // The element is added before it is parsed; nested calls grow only its own
                // members, so the reference from back() stays valid.
                v.items.emplace_back();
                if (!parse_value(v.items.back())) {
                    return false;
                }
                skip();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return i_ < t_.size() && t_[i_++] == ']';
            }
        }
        if (c == '"') {
            v.kind = value::string;
            return parse_string(v.s);
        }
        if (lit("true")) {
            v.kind = value::boolean;
            v.b    = true;
            return true;
        }
        if (lit("false")) {
            v.kind = value::boolean;
            return true;
        }
        // kind is already null by default, so there is nothing to set.
        if (lit("null")) {
            return true;
        }
        char *       end   = nullptr;
        const double d     = std::strtod(t_.c_str() + i_, &end);
        const size_t taken = (size_t) (end - (t_.c_str() + i_));
        // strtod consumed nothing, so no number starts here; a stray bracket or comma ends up in
        // this branch.
        if (taken == 0) {
            return false;
        }
        v.kind = value::number;
        v.n    = d;
        i_ += taken;
        return true;
    }
};

inline value parse(const std::string & text) { return parser(text).parse(); }

}  // namespace test_json
