// libFuzzer target: mutated vocabulary files through the JSON reader, and
// the vocabulary it gives through the tokenizer (its first keys also as
// special tokens) on the same bytes.
#include "common.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::map<std::string, int32_t> pairs;
    std::string error;
    const bool ok = json_parse_text(text, pairs, error);
    // Either pairs and no message, or a message and nothing else.
    if (ok != error.empty() || (!ok && !pairs.empty())) {
        __builtin_trap();
    }
    gpt_vocab vocab;
    vocab.token_to_id = pairs;
    for (const auto & kv : pairs) {
        vocab.id_to_token[kv.second] = kv.first;
        if (vocab.special_tokens.size() < 3) {
            vocab.add_special_token(kv.first);
        }
    }
    if (size <= 4096) {
        for (gpt_vocab::id id : gpt_tokenize(vocab, text)) {
            if (vocab.id_to_token.count(id) == 0) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
