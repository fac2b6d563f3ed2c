#pragma once

// Audio and expectations for whole-transcription tests: the project's clips,
// the spoken text of each, a word error count, and the parameters of the
// reference runs.

#include "olvex.h"
#include "test-paths.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace olvex_test {

// Mono 16-bit PCM WAV samples scaled by 1/32768; empty when unreadable.
inline std::vector<float> read_wav_pcm16(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::vector<char> w((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> s;
    for (size_t p = 12; p + 8 <= w.size();) {
        uint32_t size;
        memcpy(&size, &w[p + 4], 4);
        if (memcmp(&w[p], "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, w.size() - p - 8) / 2;
            s.resize(n);
            for (size_t i = 0; i < n; i++) {
                int16_t v;
                memcpy(&v, &w[p + 8 + 2 * i], 2);
                s[i] = v / 32768.0f;
            }
            break;
        }
        p += 8 + size + (size & 1);
    }
    return s;
}

inline std::vector<float> read_clip(const std::string & name) {
    return read_wav_pcm16(path_in(OLVEX_SOURCE_DIR, {"/samples/", name}));
}

// Greedy decoding at temperature 0 only; everything else at its default
// but the thread count: one compute thread keeps whole-model tests quick
// and steady on a shared machine (the results do not depend on it).
inline olvex_full_params greedy_no_fallback() {
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.temperature_inc   = 0.0f;
    p.n_threads         = 1;
    return p;
}

// Lower-case words without punctuation.
inline std::vector<std::string> words_of(const std::string & text) {
    std::vector<std::string> words;
    std::string              cur;
    for (const char c : text + " ") {
        if (std::isalnum((unsigned char) c) || c == '\'') {
            cur += (char) std::tolower((unsigned char) c);
        } else if (c == ' ' && !cur.empty()) {
            words.push_back(cur);
            cur.clear();
        }
    }
    return words;
}

// What was spoken in each clip (samples/expected.tsv), utterances joined.
inline std::map<std::string, std::string> expected_words() {
    std::map<std::string, std::string> out;
    std::ifstream f(path_in(OLVEX_SOURCE_DIR, {"/samples/expected.tsv"}));
    std::string   line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string        file, text;
        std::getline(ls, file, '\t');
        std::getline(ls, text, '\t');
        out[file] += " " + text;
    }
    return out;
}

struct word_error_count {
    int errors = 0;
    int words  = 0;
    word_error_count & operator+=(const word_error_count & o) {
        errors += o.errors;
        words += o.words;
        return *this;
    }
    double rate() const { return words > 0 ? (double) errors / words : 0.0; }
};

// Substitutions, insertions and deletions between the spoken and the recognised words.
inline word_error_count word_errors(const std::string & spoken, const std::string & heard) {
    const auto r = words_of(spoken);
    const auto h = words_of(heard);
    std::vector<int> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j) {
        prev[j] = (int) j;
    }
    for (size_t i = 1; i <= r.size(); ++i) {
        cur[0] = (int) i;
        for (size_t j = 1; j <= h.size(); ++j) {
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
        }
        std::swap(prev, cur);
    }
    return {prev[h.size()], (int) r.size()};
}

// Times, texts and token ids of the state's segments, as one text.
inline std::string transcript(olvex_state * st) {
    std::ostringstream out;
    for (int i = 0; i < olvex_full_n_segments_from_state(st); ++i) {
        out << '[' << olvex_full_get_segment_t0_from_state(st, i) << ' ' << olvex_full_get_segment_t1_from_state(st, i)
            << "] " << olvex_full_get_segment_text_from_state(st, i) << " {";
        for (int j = 0; j < olvex_full_n_tokens_from_state(st, i); ++j) {
            out << ' ' << olvex_full_get_token_id_from_state(st, i, j);
        }
        out << " }\n";
    }
    return out.str();
}

}  // namespace olvex_test
