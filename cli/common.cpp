#include "common.h"

#include <algorithm>
#include <fstream>

bool is_file_exist(const std::string & path) {
    std::ifstream in(path);
    return in.good();
}

std::string gpt_random_prompt(std::mt19937 & rng) {
    switch (rng() % 10) {
        case 0: return "So";
        case 1: return "Once upon a time";
        case 2: return "When";
        case 3: return "The";
        case 4: return "After";
        case 5: return "If";
        case 6: return "import";
        case 7: return "He";
        case 8: return "She";
        default: return "They";
    }
}

namespace {

// White space as the regular-expression class \s reads it in the C locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// By hand rather than with a regular expression: the library's matcher
// recurses once per character and a long run of blanks would overflow the
// stack.
std::string trim(const std::string & s) {
    size_t begin = 0, end = s.size();
    while (begin < end && is_space(s[begin])) {
        begin++;
    }
    while (end > begin && is_space(s[end - 1])) {
        end--;
    }
    return s.substr(begin, end - begin);
}

std::string replace(const std::string & s, const std::string & from, const std::string & to) {
    // An empty pattern would match at the same place forever.
    if (from.empty()) {
        return s;
    }
    std::string result;
    result.reserve(s.size());
    size_t pos = 0;
    for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
        result.append(s, pos, at - pos);
        result += to;
    }
    result.append(s, pos, std::string::npos);
    return result;
}

float similarity(const std::string & s0, const std::string & s1) {
    const size_t len0 = s0.size(), len1 = s1.size();
    if (len0 == 0 && len1 == 0) {
        return 1.0f; // two empty strings are the same string
    }
    // Edit distance over two rolling rows: row j holds the distance between
    // the first i bytes of s0 and the first j bytes of s1.
    std::vector<size_t> prev(len1 + 1), cur(len1 + 1);
    for (size_t j = 0; j <= len1; j++) {
        prev[j] = j;
    }
    for (size_t i = 1; i <= len0; i++) {
        cur[0] = i;
        for (size_t j = 1; j <= len1; j++) {
            const size_t subst = prev[j - 1] + (s0[i - 1] == s1[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
        }
        std::swap(prev, cur);
    }
    const float dist = (float) prev[len1];
    return 1.0f - dist / (float) std::max(len0, len1);
}
