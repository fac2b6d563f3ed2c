// Word splitting and greedy cover for the text tokenizer.
#include "tokenizer.h"

#include <algorithm>

namespace olvex::tok {

namespace {

// Classes of the classic locale, where no byte above 0x7f is a letter, digit
// or blank.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

// Length of the run of bytes of one class starting at p.
template <typename Pred>
size_t run(const std::string & s, size_t p, Pred pred) {
    size_t q = p;
    while (q < s.size() && pred((unsigned char) s[q])) {
        q++;
    }
    return q - p;
}

// Length of ` ?[class]+` at p, or 0 when it does not match.
template <typename Pred>
size_t optional_blank_run(const std::string & s, size_t p, Pred pred) {
    if (s[p] == ' ' && p + 1 < s.size() && pred((unsigned char) s[p + 1])) {
        return 1 + run(s, p + 1, pred);
    }
    return run(s, p, pred);
}

size_t contraction(const std::string & s, size_t p) {
    static const char * const suffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
    if (s[p] != '\'') {
        return 0;
    }
    for (const char * suf : suffixes) {
        const size_t n = std::char_traits<char>::length(suf);
        if (s.compare(p + 1, n, suf) == 0) {
            return 1 + n;
        }
    }
    return 0;
}

// Length of the match starting at p; every byte starts one.
size_t match_at(const std::string & s, size_t p) {
    if (size_t n = contraction(s, p)) {
        return n;
    }
    if (size_t n = optional_blank_run(s, p, is_alpha)) {
        return n;
    }
    if (size_t n = optional_blank_run(s, p, is_digit)) {
        return n;
    }
    if (size_t n = optional_blank_run(s, p, is_other)) {
        return n;
    }
    // \s+(?!\S): the blank run, less its last byte when a non-blank follows.
    const size_t blanks = run(s, p, is_space);
    if (p + blanks == s.size()) {
        return blanks;
    }
    if (blanks >= 2) {
        return blanks - 1;
    }
    return blanks;
}

}  // namespace

std::vector<std::string> split_words(const std::string & text) {
    std::vector<std::string> words;
    size_t p = 0;
    while (p < text.size()) {
        size_t n = match_at(text, p);
        if (n == 0) {
            // Unreachable with the classes above (a NUL byte is "other"),
            // kept so that no input can stall the loop.
            p++;
            continue;
        }
        words.emplace_back(text, p, n);
        p += n;
    }
    return words;
}

size_t longest_key(const std::map<std::string, int32_t> & token_to_id) {
    size_t n = 0;
    for (const auto & kv : token_to_id) {
        n = std::max(n, kv.first.size());
    }
    return n;
}

std::vector<int32_t> tokenize(const std::map<std::string, int32_t> & token_to_id, size_t max_len,
                              const std::string & text, int * n_unknown) {
    std::vector<int32_t> ids;
    int unknown = 0;
    std::string key;
    for (const std::string & word : split_words(text)) {
        const size_t n = word.size();
        size_t i = 0;
        while (i < n) {
            bool hit = false;
            for (size_t j = std::min(n, i + max_len); j > i; j--) {
                key.assign(word, i, j - i);
                auto it = token_to_id.find(key);
                if (it != token_to_id.end()) {
                    ids.push_back(it->second);
                    i = j;
                    hit = true;
                    break;
                }
            }
            if (!hit) {
                unknown++;
                i++;
            }
        }
    }
    if (n_unknown) {
        *n_unknown = unknown;
    }
    return ids;
}

}  // namespace olvex::tok
