// Tokenizer entry points and special ids on the reference model, and
// language detection.
#include "log-capture.h"
#include "olvex-impl.h"
#include "refdata.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using olvex_test::ctx_ptr;

ctx_ptr load_f16(bool flash = true) { return refdata::load(refdata::model_f16(), flash); }

std::vector<olvex_token> tokenize(olvex_context * ctx, const char * text) {
    std::vector<olvex_token> ids(64);
    const int n = olvex_tokenize(ctx, text, ids.data(), (int) ids.size());
    ids.resize(std::max(n, 0));
    return ids;
}

TEST(Vocab, ReferenceSentences) {
    ctx_ptr ctx = load_f16();
    if (!ctx) GTEST_SKIP() << "reference model absent";
    using V = std::vector<olvex_token>;
    EXPECT_EQ(tokenize(ctx.get(), " wide wide live nation."), (V{862, 862, 634, 374, 46}));
    EXPECT_EQ(tokenize(ctx.get(), " even 3 any big yesterday."), (V{1072, 1099, 1058, 780, 918, 46}));
    EXPECT_EQ(olvex_token_count(ctx.get(), " wide wide live nation."), 5);
    // The first word has no leading blank, so it is looked up without one.
    EXPECT_EQ(tokenize(ctx.get(), "wide wide"), (V{863, 862}));
}

TEST(Vocab, CountsLimitsAndUnknownBytes) {
    ctx_ptr ctx = load_f16();
    if (!ctx) GTEST_SKIP() << "reference model absent";
    olvex_token out[2] = {-7, -7};
    {
        log_capture logs;
        EXPECT_EQ(olvex_tokenize(ctx.get(), " wide wide live", out, 2), -3);
        EXPECT_TRUE(logs.contains("olvex_tokenize: too many resulting tokens: 3 (max 2)\n"));
        EXPECT_EQ(out[0], -7);  // nothing written
    }
    {
        log_capture logs;
        EXPECT_EQ(olvex_tokenize(ctx.get(), "", out, 0), 0);
        EXPECT_TRUE(logs.lines().empty());
    }
    {
        // Every single byte has an entry in this vocabulary, so no byte is
        // unknown: a multi-byte character comes out byte by byte.
        const auto ids = tokenize(ctx.get(), "\xc3\xa9");
        EXPECT_EQ(ids, (std::vector<olvex_token>{0xc3, 0xa9}));
    }
    {
        log_capture logs;
        EXPECT_EQ(olvex_tokenize(ctx.get(), nullptr, out, 2), 0);
        EXPECT_EQ(logs.errors().size(), 1u);
    }
    {
        // Room claimed for the tokens but no array to hold them: counted,
        // refused with its line, nothing written.
        log_capture logs;
        EXPECT_EQ(olvex_tokenize(ctx.get(), " wide wide live", nullptr, 8), -3);
        EXPECT_TRUE(logs.contains("olvex_tokenize: null token array\n"));
    }
}

TEST(Vocab, TokenTextsAndSpecialIds) {
    ctx_ptr ctx = load_f16();
    if (!ctx) GTEST_SKIP() << "reference model absent";
    EXPECT_STREQ(olvex_token_to_str(ctx.get(), 862), " wide");
    EXPECT_STREQ(olvex_token_to_str(ctx.get(), 46), ".");
    EXPECT_STREQ(olvex_token_to_str(ctx.get(), 50256), "[_EOT_]");
    {
        log_capture logs;
        const size_t before = ctx->vocab.id_to_token.size();
        EXPECT_STREQ(olvex_token_to_str(ctx.get(), 999999), "");
        EXPECT_STREQ(olvex_token_to_str(ctx.get(), -1), "");
        EXPECT_EQ(logs.errors().size(), 2u);
        EXPECT_EQ(ctx->vocab.id_to_token.size(), before);  // nothing inserted
    }
    EXPECT_EQ(olvex_token_eot(ctx.get()), 50256);
    EXPECT_EQ(olvex_token_sot(ctx.get()), 50257);
    EXPECT_EQ(olvex_token_translate(ctx.get()), 50357);
    EXPECT_EQ(olvex_token_transcribe(ctx.get()), 50358);
    EXPECT_EQ(olvex_token_solm(ctx.get()), 50359);
    EXPECT_EQ(olvex_token_prev(ctx.get()), 50360);
    EXPECT_EQ(olvex_token_nosp(ctx.get()), 50361);
    EXPECT_EQ(olvex_token_not(ctx.get()), 50362);
    EXPECT_EQ(olvex_token_beg(ctx.get()), 50363);
    EXPECT_EQ(olvex_token_lang(ctx.get(), 0), 50258);
}

// Sets row `dst` of the token embedding (the output projection too) to
// `scale` times row `src`.
void copy_embedding_row(olvex_context * ctx, int src, int dst, float scale) {
    vorn_tensor * te = ctx->model.d_te;
    const size_t row = te->nb[1];
    std::vector<uint8_t> bytes(row);
    vorn_backend_tensor_get(te, bytes.data(), (size_t) src * row, row);
    if (te->type == VORN_TYPE_F16) {
        auto * h = reinterpret_cast<vorn_fp16_t *>(bytes.data());
        for (int64_t i = 0; i < te->ne[0]; i++) h[i] = vorn_fp32_to_fp16(vorn_fp16_to_fp32(h[i]) * scale);
    } else {
        auto * f = reinterpret_cast<float *>(bytes.data());
        for (int64_t i = 0; i < te->ne[0]; i++) f[i] *= scale;
    }
    vorn_backend_tensor_set(te, bytes.data(), (size_t) dst * row, row);
}

TEST(LangDetect, ScoresOnlyTheModelsLanguages) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load_f16();
    const std::vector<float> s = refdata::wav_pcm16(refdata::clip01());
    if (!ctx || s.empty()) GTEST_SKIP() << "reference model or clip absent";
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), s.data(), (int) s.size(), 4), 0);

    std::vector<float> probs(olvex_lang_max_id() + 1, -1.0f);
    const int id = olvex_lang_auto_detect(ctx.get(), 0, 4, probs.data());
    ASSERT_GE(id, 0);
    ASSERT_LT(id, 99);
    const float * logits = olvex_get_logits(ctx.get());
    const int sot = olvex_token_sot(ctx.get());
    int argmax = 0;
    for (int l = 1; l < 99; l++)
        if (logits[sot + 1 + l] > logits[sot + 1 + argmax]) argmax = l;
    EXPECT_EQ(id, argmax);
    double sum = 0;
    for (int l = 0; l < 99; l++) sum += probs[l];
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_EQ(probs[99], 0.0f);  // the translate token is no language
    EXPECT_EQ(probs[id], *std::max_element(probs.begin(), probs.end()));

    // Make the token after the last language (the translate token) win by far:
    // the answer must still be a language.
    const float lang_logit = logits[sot + 1 + id];
    copy_embedding_row(ctx.get(), sot + 1 + id, olvex_token_translate(ctx.get()), lang_logit < 0 ? -4.0f : 4.0f);
    const int again = olvex_lang_auto_detect(ctx.get(), 0, 4, probs.data());
    ASSERT_GT(olvex_get_logits(ctx.get())[olvex_token_translate(ctx.get())], olvex_get_logits(ctx.get())[sot + 1 + id]);
    EXPECT_EQ(again, id);
    EXPECT_EQ(probs[99], 0.0f);
}

// Languages with the same score: the lowest id wins, whatever the order of
// their codes in the alphabet ("ar" and "de" come before "en", ids 13 and 2
// after 0).
TEST(LangDetect, EqualScoresGoToTheLowestId) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load_f16();
    const std::vector<float> s = refdata::wav_pcm16(refdata::clip01());
    if (!ctx || s.empty()) GTEST_SKIP() << "reference model or clip absent";
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), s.data(), (int) s.size(), 4), 0);
    const int first = olvex_lang_auto_detect(ctx.get(), 0, 4, nullptr);
    ASSERT_GE(first, 0);
    const int sot = olvex_token_sot(ctx.get());
    // "de" wins by far, then "en" and "ar" get its very row.
    const float logit = olvex_get_logits(ctx.get())[sot + 1 + first];
    const int de = olvex_lang_id("de"), en = olvex_lang_id("en"), ar = olvex_lang_id("ar");
    copy_embedding_row(ctx.get(), sot + 1 + first, sot + 1 + de, logit < 0 ? -4.0f : 4.0f);
    copy_embedding_row(ctx.get(), sot + 1 + de, sot + 1 + en, 1.0f);
    copy_embedding_row(ctx.get(), sot + 1 + de, sot + 1 + ar, 1.0f);

    std::vector<float> probs(olvex_lang_max_id() + 1, -1.0f);
    EXPECT_EQ(olvex_lang_auto_detect(ctx.get(), 0, 4, probs.data()), en);
    const float * logits = olvex_get_logits(ctx.get());
    ASSERT_EQ(logits[sot + 1 + en], logits[sot + 1 + de]);
    ASSERT_EQ(logits[sot + 1 + ar], logits[sot + 1 + de]);
    EXPECT_EQ(probs[(size_t) en], probs[(size_t) de]);
    EXPECT_EQ(probs[(size_t) en], *std::max_element(probs.begin(), probs.end()));

    // Without "en" among them, "de" (2) wins over "ar" (13).
    copy_embedding_row(ctx.get(), sot + 1 + first, sot + 1 + en, logit < 0 ? 4.0f : -4.0f);
    EXPECT_EQ(olvex_lang_auto_detect(ctx.get(), 0, 4, nullptr), de);
}

TEST(LangDetect, Offsets) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load_f16(false);
    const std::vector<float> s = refdata::wav_pcm16(refdata::clip01());
    if (!ctx || s.empty()) GTEST_SKIP() << "reference model or clip absent";
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), s.data(), (int) s.size(), 4), 0);
    log_capture logs;
    EXPECT_GE(olvex_lang_auto_detect(ctx.get(), -9, 2, nullptr), 0);
    EXPECT_EQ(olvex_lang_auto_detect(ctx.get(), -10, 2, nullptr), -1);
    EXPECT_TRUE(logs.contains("olvex_lang_auto_detect_with_state: offset -10ms is before the start of the audio\n"));
    EXPECT_EQ(olvex_lang_auto_detect(ctx.get(), 4340, 2, nullptr), -2);
    EXPECT_TRUE(logs.contains("olvex_lang_auto_detect_with_state: offset 4340ms is past the end of the audio (4340ms)\n"));
    EXPECT_GE(olvex_lang_auto_detect(ctx.get(), 4330, 2, nullptr), 0);
}

}  // namespace
