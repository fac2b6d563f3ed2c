// Spoken-language detection: one encode, one decode of the start token, and
// a distribution over the model's language tokens.
#include "olvex-impl.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// The negative results (olvex.h).
constexpr int k_lang_no_input      = -1; // null context or state, or an offset before the audio
constexpr int k_lang_past_end      = -2; // an offset past the end of the audio
constexpr int k_lang_encode_failed = -6;
constexpr int k_lang_decode_failed = -7; // or no language tokens, or an exception

int detect(olvex_context & ctx, olvex_state & state, int offset_ms, int n_threads, float * lang_probs) {
    static const char * const fn = "olvex_lang_auto_detect_with_state";
    const int seek = offset_ms / 10;
    if (seek < 0) {
        OLVEX_LOG_ERROR("%s: offset %dms is before the start of the audio\n", fn, offset_ms);
        return k_lang_no_input;
    }
    if (seek >= state.mel.n_len_org) {
        OLVEX_LOG_ERROR("%s: offset %dms is past the end of the audio (%dms)\n", fn, offset_ms,
                        state.mel.n_len_org * 10);
        return k_lang_past_end;
    }
    if (!olvex_encode_internal(ctx, state, seek, n_threads, nullptr, nullptr)) {
        OLVEX_LOG_ERROR("%s: failed to eval\n", "olvex_encode_with_state");
        OLVEX_LOG_ERROR("%s: failed to encode\n", fn);
        return k_lang_encode_failed;
    }
    const olvex_token sot = ctx.vocab.token_sot;
    if (olvex_decode_with_state(&ctx, &state, &sot, 1, 0, n_threads) != 0) {
        OLVEX_LOG_ERROR("%s: failed to decode\n", fn);
        return k_lang_decode_failed;
    }

    // Only the model's own language tokens: the token after the last of them
    // is a task token, not a language.
    const int n_lang = ctx.vocab.num_languages();
    const int n_vocab = ctx.model.hparams.n_vocab;
    auto & logits_id = state.decoders[0].logits_id;
    logits_id.clear();
    for (const auto & entry : olvex_lang_table()) {
        const int id = entry.second.first;
        const int64_t token = (int64_t) sot + 1 + id;
        if (id < n_lang && token < n_vocab && token < (int64_t) state.logits.size()) {
            logits_id.emplace_back(state.logits[(size_t) token], id);
        }
    }
    if (logits_id.empty()) {
        OLVEX_LOG_ERROR("%s: the model has no language tokens\n", fn);
        return k_lang_decode_failed;
    }
    // Of languages scored alike the lowest id wins (the order of the model's
    // language tokens), not the code first in the alphabet, which is the
    // order the table is walked in.
    std::stable_sort(logits_id.begin(), logits_id.end(), [](const auto & a, const auto & b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });

    const double max = logits_id[0].first;
    double sum = 0.0;
    for (auto & p : logits_id) {
        p.first = exp(p.first - max);
        sum += p.first;
    }
    for (auto & p : logits_id) {
        p.first /= sum;
    }
    if (lang_probs) {
        std::fill(lang_probs, lang_probs + olvex_lang_max_id() + 1, 0.0f);
        for (const auto & p : logits_id) {
            lang_probs[p.second] = (float) p.first;
        }
    }
    return logits_id[0].second;
}

}  // namespace

int olvex_lang_auto_detect_with_state(olvex_context * ctx, olvex_state * state, int offset_ms, int n_threads,
                                      float * lang_probs) {
    if (ctx == nullptr || state == nullptr) {
        OLVEX_LOG_ERROR("%s: null context or state\n", __func__);
        return k_lang_no_input;
    }
    try {
        return detect(*ctx, *state, offset_ms, olvex_usable_threads(n_threads), lang_probs);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", __func__, e.what());
        return k_lang_decode_failed;
    }
}

int olvex_lang_auto_detect(olvex_context * ctx, int offset_ms, int n_threads, float * lang_probs) {
    if (ctx == nullptr || ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return k_lang_no_input;
    }
    return olvex_lang_auto_detect_with_state(ctx, ctx->state, offset_ms, n_threads, lang_probs);
}
