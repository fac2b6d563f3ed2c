// Text tokenizer, token texts and the special token ids.
#include "olvex-impl.h"
#include "tokenizer.h"

#include <exception>

namespace {

// One of the special ids, or -1 after an error line for a null context.
olvex_token special_token(const olvex_context * ctx, const char * fn, olvex_vocab::id olvex_vocab::*field) {
    // The pointer to member picks which vocab field is read, so one null check serves all the
    // getters below. They pass their own __func__ so that the name handed to olvex_null_handle is
    // the public function's, not this helper's.
    return ctx != nullptr ? ctx->vocab.*field : olvex_null_handle(fn, "context", -1);
}

}  // namespace

// Returns the number of ids written, or minus the number needed when they cannot be stored. A null
// argument or a caught exception gives 0, the same value as a text that yields no ids.
int olvex_tokenize(olvex_context * ctx, const char * text, olvex_token * tokens, int n_max_tokens) {
    if (ctx == nullptr || text == nullptr) {
        OLVEX_LOG_ERROR("%s: null context or text\n", __func__);
        return 0;
    }
    try {
        const auto & token_to_id = ctx->vocab.token_to_id;
        int n_unknown = 0;
        const std::vector<int32_t> ids =
            olvex::tok::tokenize(token_to_id, olvex::tok::longest_key(token_to_id), text, &n_unknown);
        // Unknown pieces do not stop the call: each one counted adds a log line, and the ids that
        // were found are still returned.
        for (int i = 0; i < n_unknown; i++) {
            OLVEX_LOG_ERROR("unknown token\n");
        }
        const int n = (int) ids.size();
        // Nothing is written when the room is short: 5 ids with room for 3 return -5, and the
        // caller can retry with an array of 5.
        if (n_max_tokens < n) {
            OLVEX_LOG_ERROR("%s: too many resulting tokens: %d (max %d)\n", __func__, n, n_max_tokens);
            return -n;
        }
        // Reached only when the stated room suffices. A null array passes when there are no ids,
        // since the copy below then writes nothing.
        if (n > 0 && tokens == nullptr) {
            OLVEX_LOG_ERROR("%s: null token array\n", __func__);
            return -n;
        }
        std::copy(ids.begin(), ids.end(), tokens);
        return n;
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", __func__, e.what());
        return 0;
    }
}

// With room for 0 ids, a text of 5 ids makes olvex_tokenize return -5, negated here to 5. Its
// failures return 0 and so count as 0.
int olvex_token_count(olvex_context * ctx, const char * text) {
    return -olvex_tokenize(ctx, text, nullptr, 0);
}

const char * olvex_token_to_str(olvex_context * ctx, olvex_token token) {
    if (ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: null context\n", __func__);
        return "";
    }
    // A lookup without inserting: the map is shared by every state's threads.
    const auto it = ctx->vocab.id_to_token.find(token);
    if (it == ctx->vocab.id_to_token.end()) {
        OLVEX_LOG_ERROR("%s: unknown token id %d\n", __func__, token);
        return "";
    }
    // The pointer refers to the string held in the map, so it is valid only while that entry stays
    // unchanged; the caller must not free it.
    return it->second.c_str();
}

olvex_token olvex_token_eot(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_eot); }
olvex_token olvex_token_sot(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_sot); }
olvex_token olvex_token_solm(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_solm); }
olvex_token olvex_token_prev(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_prev); }
olvex_token olvex_token_nosp(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_nosp); }
olvex_token olvex_token_not(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_not); }
olvex_token olvex_token_beg(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_beg); }
olvex_token olvex_token_translate(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_translate); }
olvex_token olvex_token_transcribe(olvex_context * ctx) { return special_token(ctx, __func__, &olvex_vocab::token_transcribe); }
olvex_token olvex_token_lang(olvex_context * ctx, int lang_id) {
    // Language ids follow token_sot directly: lang_id 0 gives token_sot + 1, and lang_id 3 gives
    // token_sot + 4.
    return ctx != nullptr ? ctx->vocab.token_sot + 1 + lang_id : olvex_null_handle(__func__, "context", -1);
}
