// Encoder and decoder against the reference kit's first-step logits, the two
// attention layouts against each other, the self-attention cache against
// full-batch decoding, and the checks on decoder input.
#include "log-capture.h"
#include "olvex-impl.h"
#include "refdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

using olvex_test::ctx_ptr;
using refdata::load;

const std::vector<float> & clip01() {
    static const std::vector<float> s = refdata::wav_pcm16(refdata::clip01());
    return s;
}

constexpr int n_threads = 4;

// Spectrogram of clip 1 and the window at frame 0 encoded.
bool encode_clip01(olvex_context * ctx, int threads = n_threads) {
    const auto & s = clip01();
    return olvex_pcm_to_mel(ctx, s.data(), (int) s.size(), threads) == 0 && olvex_encode(ctx, 0, threads) == 0;
}

std::vector<int> top_k(const float * v, int n, int k) {
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&](int a, int b) { return v[a] > v[b]; });
    idx.resize(k);
    return idx;
}

double max_abs_diff(const float * a, const float * b, size_t n) {
    double worst = 0.0;
    for (size_t i = 0; i < n; i++) worst = std::max(worst, (double) std::fabs(a[i] - b[i]));
    return worst;
}

struct oracle_case {
    const char * name;
    bool f32;
    bool flash;
    const char * logits_file;
    double tolerance;
};

TEST(EncodeDecode, FirstStepLogitsMatchTheReference) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    const oracle_case cases[] = {
        {"f16 flash", false, true, "clip01.logits-f16.f32", 0.02},
        {"f16 no flash", false, false, "clip01.logits-f16.f32", 0.02},
        {"f32 flash", true, true, "clip01.logits-f32.f32", 0.01},
        {"f32 no flash", true, false, "clip01.logits-f32.f32", 0.01},
    };
    if (clip01().empty()) GTEST_SKIP() << "clip01.wav absent";
    for (const oracle_case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.f32 ? refdata::model_f32() : refdata::model_f16();
        const std::vector<float> expected = refdata::floats(refdata::oracle(c.logits_file));
        if (path.empty() || expected.empty()) {
            std::printf("skipped %s: model or logits dump absent\n", c.name);
            continue;
        }
        ctx_ptr ctx = load(path, c.flash);
        ASSERT_TRUE(ctx);
        // One thread and several split the attention's keys differently.
        for (const int threads : {1, n_threads}) {
        SCOPED_TRACE(threads);
        ASSERT_TRUE(encode_clip01(ctx.get(), threads));
        const olvex_token sot = olvex_token_sot(ctx.get());
        ASSERT_EQ(olvex_decode(ctx.get(), &sot, 1, 0, threads), 0);
        const int n_vocab = olvex_n_vocab(ctx.get());
        ASSERT_EQ((size_t) n_vocab, expected.size());
        const float * logits = olvex_get_logits(ctx.get());
        const double diff = max_abs_diff(logits, expected.data(), n_vocab);
        std::printf("%s, %d threads: max abs difference %.5f (bound %.2f)\n", c.name, threads, diff, c.tolerance);
        EXPECT_LT(diff, c.tolerance);
        EXPECT_EQ(top_k(logits, n_vocab, 5), top_k(expected.data(), n_vocab, 5));
        }
    }
}

// Cross-attention keys and values of layer il, position p, channel c, in
// either layout.
struct cross_reader {
    std::vector<uint16_t> k, v;
    int n_state, n_ctx, n_ctx_pad;
    bool flash;
    float key(int il, int p, int c) const {
        const size_t off = flash ? (size_t) il * n_state * n_ctx_pad + (size_t) p * n_state + c
                                 : (size_t) il * n_state * n_ctx + (size_t) p * n_state + c;
        return vorn_fp16_to_fp32(k[off]);
    }
    float value(int il, int p, int c) const {
        const size_t off = flash ? (size_t) il * n_state * n_ctx_pad + (size_t) p * n_state + c
                                 : (size_t) il * n_state * n_ctx + (size_t) c * n_ctx + p;
        return vorn_fp16_to_fp32(v[off]);
    }
};

cross_reader read_cross(olvex_context * ctx, olvex_state * state) {
    cross_reader r;
    r.k.resize(vorn_nelements(state->kv_cross.k));
    r.v.resize(vorn_nelements(state->kv_cross.v));
    vorn_backend_tensor_get(state->kv_cross.k, r.k.data(), 0, vorn_nbytes(state->kv_cross.k));
    vorn_backend_tensor_get(state->kv_cross.v, r.v.data(), 0, vorn_nbytes(state->kv_cross.v));
    r.n_state = ctx->model.hparams.n_text_state;
    r.n_ctx = state->exp_n_audio_ctx > 0 ? state->exp_n_audio_ctx : ctx->model.hparams.n_audio_ctx;
    r.n_ctx_pad = (int) olvex_pad_ctx(r.n_ctx);
    r.flash = ctx->params.flash_attn;
    return r;
}

double cross_difference(olvex_context * a, olvex_context * b) {
    const cross_reader ra = read_cross(a, a->state), rb = read_cross(b, b->state);
    double worst = 0.0;
    for (int il = 0; il < a->model.hparams.n_text_layer; il++)
        for (int p = 0; p < ra.n_ctx; p++)
            for (int c = 0; c < ra.n_state; c++) {
                worst = std::max(worst, (double) std::fabs(ra.key(il, p, c) - rb.key(il, p, c)));
                worst = std::max(worst, (double) std::fabs(ra.value(il, p, c) - rb.value(il, p, c)));
            }
    return worst;
}

TEST(EncodeDecode, FlashAndPlainAttentionWriteTheSameCrossCache) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr flash = load(refdata::model_f16(), true);
    ctx_ptr plain = load(refdata::model_f16(), false);
    if (!flash || !plain || clip01().empty()) GTEST_SKIP() << "reference model or clip absent";
    for (int n_ctx : {0, 750}) {
        SCOPED_TRACE(n_ctx);
        flash->state->exp_n_audio_ctx = n_ctx;
        plain->state->exp_n_audio_ctx = n_ctx;
        ASSERT_TRUE(encode_clip01(flash.get()));
        ASSERT_TRUE(encode_clip01(plain.get()));
        // Values are F16 of magnitude up to ~10: a few units in the last place.
        EXPECT_LT(cross_difference(flash.get(), plain.get()), 0.05);
    }
}

TEST(EncodeDecode, SmallerWindowAfterALargerOneSeesNoStalePadding) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr used = load(refdata::model_f16(), true);
    ctx_ptr fresh = load(refdata::model_f16(), true);
    if (!used || !fresh || clip01().empty()) GTEST_SKIP() << "reference model or clip absent";
    ASSERT_TRUE(encode_clip01(used.get()));  // full window first
    used->state->exp_n_audio_ctx = 700;
    fresh->state->exp_n_audio_ctx = 700;
    ASSERT_TRUE(encode_clip01(used.get()));
    ASSERT_TRUE(encode_clip01(fresh.get()));
    const olvex_token sot = olvex_token_sot(used.get());
    ASSERT_EQ(olvex_decode(used.get(), &sot, 1, 0, n_threads), 0);
    ASSERT_EQ(olvex_decode(fresh.get(), &sot, 1, 0, n_threads), 0);
    const int n_vocab = olvex_n_vocab(used.get());
    EXPECT_EQ(max_abs_diff(olvex_get_logits(used.get()), olvex_get_logits(fresh.get()), n_vocab), 0.0);
}

TEST(EncodeDecode, AudioContextLargerThanTheModelFails) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load(refdata::model_f16(), true);
    if (!ctx) GTEST_SKIP() << "reference model absent";
    ctx->state->exp_n_audio_ctx = ctx->model.hparams.n_audio_ctx + 1;
    log_capture logs;
    EXPECT_EQ(olvex_encode(ctx.get(), 0, 1), -1);
    EXPECT_TRUE(logs.contains("olvex_encode: failed to eval\n"));
}

TEST(EncodeDecode, FramesOutsideTheSpectrogramAreZero) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load(refdata::model_f16(), false);
    if (!ctx) GTEST_SKIP() << "reference model absent";
    std::vector<float> tiny(320, 0.0f);
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), tiny.data(), (int) tiny.size(), 2), 0);
    const olvex_mel & mel = ctx->state->mel;
    const std::vector<float> & inp = ctx->state->inp_mel;
    for (int offset : {-100000, 1 << 20}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(olvex_encode(ctx.get(), offset, 2), 0);
        for (float v : inp) ASSERT_EQ(v, 0.0f);
    }
    // One frame before the start: that column is zero, the next holds frame 0
    // of the same band (not the previous band's last frame).
    ASSERT_EQ(olvex_encode(ctx.get(), -1, 2), 0);
    const size_t n_frames = inp.size() / mel.n_mel;
    for (int j = 0; j < mel.n_mel; j++) {
        ASSERT_EQ(inp[j * n_frames + 0], 0.0f);
        ASSERT_EQ(inp[j * n_frames + 1], mel.data[(size_t) j * mel.n_len + 0]);
    }
    // A window reaching past the end holds the spectrogram's last frame, then zeros.
    ASSERT_EQ(olvex_encode(ctx.get(), mel.n_len - 5, 2), 0);
    for (int j = 0; j < mel.n_mel; j++) {
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(inp[j * n_frames + i], mel.data[(size_t) j * mel.n_len + mel.n_len - 5 + i]) << j << " " << i;
        }
        ASSERT_EQ(inp[j * n_frames + 5], 0.0f);
    }
}

// Batched and one-by-one steps split the keys differently between the
// threads, and five columns take other product forms than one: the results
// agree up to single-precision rounding (2.7e-3 at worst on logits of a few
// tens; a sequence that saw another's cells would be off by whole units).
double batch_tolerance(bool) { return 4e-3; }

// One prompt decoded in one batch and token by token through the cache.
TEST(EncodeDecode, IncrementalDecodeEqualsFullBatch) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        ctx_ptr ctx = load(refdata::model_f16(), flash);
        if (!ctx || clip01().empty()) GTEST_SKIP() << "reference model or clip absent";
        ASSERT_TRUE(encode_clip01(ctx.get()));
        const olvex_token sot = olvex_token_sot(ctx.get());
        const std::vector<olvex_token> prompt = {sot, 50363, 862, 862, 634, 374};
        const int n_vocab = olvex_n_vocab(ctx.get());

        ASSERT_EQ(olvex_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, n_threads), 0);
        const std::vector<float> full(olvex_get_logits(ctx.get()) + (prompt.size() - 1) * n_vocab,
                                      olvex_get_logits(ctx.get()) + prompt.size() * n_vocab);

        for (size_t i = 0; i < prompt.size(); i++) {
            ASSERT_EQ(olvex_decode(ctx.get(), &prompt[i], 1, (int) i, n_threads), 0);
        }
        EXPECT_LT(max_abs_diff(olvex_get_logits(ctx.get()), full.data(), n_vocab), batch_tolerance(flash));
        if (!flash) {
            EXPECT_EQ(top_k(olvex_get_logits(ctx.get()), n_vocab, 5), top_k(full.data(), n_vocab, 5));
        }
    }
}

// A prompt's logits are read for its last token only. The rows of the other
// tokens are never written, not even with zeros when the buffer grows again
// after a one-token step: zeroing them would make n_tokens vocabulary rows
// resident on every prompt of every window.
TEST(EncodeDecode, RowsWithoutALogitsFlagKeepWhatTheyHeld) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load(refdata::model_f16(), true);
    if (!ctx || clip01().empty()) GTEST_SKIP() << "reference model or clip absent";
    ASSERT_TRUE(encode_clip01(ctx.get()));
    const olvex_token sot = olvex_token_sot(ctx.get());
    const std::vector<olvex_token> prompt = {sot, 50363, 862, 862, 634, 374};
    const size_t n_vocab = (size_t) olvex_n_vocab(ctx.get());

    ASSERT_EQ(olvex_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, n_threads), 0);
    const std::vector<float> last(olvex_get_logits(ctx.get()) + (prompt.size() - 1) * n_vocab,
                                  olvex_get_logits(ctx.get()) + prompt.size() * n_vocab);
    std::fill_n(olvex_get_logits(ctx.get()) + 2 * n_vocab, n_vocab, 7.0f);

    ASSERT_EQ(olvex_decode(ctx.get(), prompt.data(), 1, 0, n_threads), 0);
    ASSERT_EQ(olvex_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, n_threads), 0);
    const float * logits = olvex_get_logits(ctx.get());
    EXPECT_EQ(std::count(logits + 2 * n_vocab, logits + 3 * n_vocab, 7.0f), (long) n_vocab);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), logits + (prompt.size() - 1) * n_vocab));
}

// Five decoders share the cache after a common prompt; each token must see
// only its own sequence's cells.
TEST(EncodeDecode, FiveSequencesInOneBatchSeeOnlyTheirOwnCells) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        ctx_ptr ctx = load(refdata::model_f16(), flash);
        if (!ctx || clip01().empty()) GTEST_SKIP() << "reference model or clip absent";
        ASSERT_TRUE(encode_clip01(ctx.get()));
        olvex_state & st = *ctx->state;
        const olvex_token sot = olvex_token_sot(ctx.get());
        const int n_vocab = olvex_n_vocab(ctx.get());
        const olvex_token next[5] = {50363, 862, 634, 1096, 46};
        const olvex_token second[5] = {300, 301, 302, 303, 304};

        // Reference: each sequence alone, [sot, next, second].
        std::vector<std::vector<float>> alone;
        for (int s = 0; s < 5; s++) {
            const olvex_token toks[3] = {sot, next[s], second[s]};
            ASSERT_EQ(olvex_decode(ctx.get(), toks, 3, 0, n_threads), 0);
            alone.emplace_back(olvex_get_logits(ctx.get()) + 2 * n_vocab, olvex_get_logits(ctx.get()) + 3 * n_vocab);
        }

        // Shared: prompt on sequence 0, copied to 1-4, then two batched steps.
        olvex_kv_cache_seq_rm(st.kv_self, -1, -1, -1);
        ASSERT_EQ(olvex_decode(ctx.get(), &sot, 1, 0, n_threads), 0);
        for (int s = 1; s < 5; s++) olvex_kv_cache_seq_cp(st.kv_self, 0, s, -1, -1);
        for (const olvex_token * step : {next, second}) {
            olvex_batch & b = st.batch;
            b.n_tokens = 5;
            for (int s = 0; s < 5; s++) {
                b.token[s] = step[s];
                b.pos[s] = step == next ? 1 : 2;
                b.n_seq_id[s] = 1;
                b.seq_id[s][0] = s;
                b.logits[s] = 1;
            }
            ASSERT_TRUE(olvex_decode_internal(*ctx, st, b, n_threads, false, nullptr, nullptr));
        }
        for (int s = 0; s < 5; s++) {
            SCOPED_TRACE(s);
            EXPECT_LT(max_abs_diff(st.logits.data() + (size_t) s * n_vocab, alone[s].data(), n_vocab),
                      batch_tolerance(flash));
        }
    }
}

TEST(EncodeDecode, InvalidDecoderInputIsAnErrorNotACrash) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load(refdata::model_f16(), true);
    if (!ctx) GTEST_SKIP() << "reference model absent";
    const int n_vocab = olvex_n_vocab(ctx.get());
    const int n_text_ctx = ctx->model.hparams.n_text_ctx;
    const olvex_token sot = olvex_token_sot(ctx.get());
    std::vector<olvex_token> many(n_text_ctx + 1, sot);
    const olvex_token bad_low = -1, bad_high = n_vocab;
    log_capture logs;
    EXPECT_EQ(olvex_decode(ctx.get(), &sot, 0, 0, 1), 1);                              // no tokens
    EXPECT_EQ(olvex_decode(ctx.get(), many.data(), n_text_ctx + 1, 0, 1), 1);          // more than the cache
    EXPECT_EQ(olvex_decode(ctx.get(), &bad_low, 1, 0, 1), 1);                          // id below the vocabulary
    EXPECT_EQ(olvex_decode(ctx.get(), &bad_high, 1, 0, 1), 1);                         // id past the vocabulary
    EXPECT_EQ(olvex_decode(ctx.get(), &sot, 1, n_text_ctx, 1), 1);                     // position past the context
    EXPECT_EQ(olvex_decode(ctx.get(), many.data(), 2, n_text_ctx - 1, 1), 1);          // runs past the context
    EXPECT_EQ(olvex_decode(ctx.get(), &sot, 1, -1, 1), 1);                             // negative position
    EXPECT_EQ(logs.errors().size(), 7u);

    // The batch of the internal step is checked too.
    olvex_batch & b = ctx->state->batch;
    b.n_tokens = 1;
    b.token[0] = n_vocab + 5;
    b.pos[0] = 0;
    b.n_seq_id[0] = 1;
    b.seq_id[0][0] = 0;
    b.logits[0] = 1;
    EXPECT_FALSE(olvex_decode_internal(*ctx, *ctx->state, b, 1, false, nullptr, nullptr));
    b.n_tokens = 0;
    EXPECT_FALSE(olvex_decode_internal(*ctx, *ctx->state, b, 1, false, nullptr, nullptr));

    // A valid call still works afterwards, with zero threads asked for.
    EXPECT_EQ(olvex_decode(ctx.get(), &sot, 1, 0, 0), 0);
}

TEST(EncodeDecode, AbortCallbackFailsTheStepAfterTheCacheIsWritten) {
    OLVEX_SKIP_ENCODING_UNDER_EMULATION();
    ctx_ptr ctx = load(refdata::model_f16(), true);
    if (!ctx || clip01().empty()) GTEST_SKIP() << "reference model or clip absent";
    const auto & s = clip01();
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), s.data(), (int) s.size(), 2), 0);
    auto always = [](void *) { return true; };
    const int n_encode = ctx->state->n_encode;
    EXPECT_FALSE(olvex_encode_internal(*ctx, *ctx->state, 0, 2, always, nullptr));
    EXPECT_EQ(ctx->state->n_encode, n_encode + 1);
}

}  // namespace
