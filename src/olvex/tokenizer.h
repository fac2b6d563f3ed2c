// Text tokenizer core: word splitting and greedy longest-match cover over a
// vocabulary map, free of the context records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace olvex::tok {

// Cuts text into words exactly as the ECMAScript expression
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// does under repeated leftmost search in the classic locale, in linear time
// and without recursion (so no input length can exhaust the stack).
std::vector<std::string> split_words(const std::string & text);

// Covers each word left to right by its longest vocabulary entry. Bytes that
// no entry covers are dropped and counted in *n_unknown. `max_len` bounds the
// entry lengths tried; entries are never longer than the longest key, so
// passing that length gives the same result as trying every length.
std::vector<int32_t> tokenize(const std::map<std::string, int32_t> & token_to_id, size_t max_len,
                              const std::string & text, int * n_unknown);

// Length of the longest key of the map.
size_t longest_key(const std::map<std::string, int32_t> & token_to_id);

}  // namespace olvex::tok
