// The state's spectrogram through the public interface, against the
// reference kit's dump, and the checks on installed spectrograms.
#include "log-capture.h"
#include "olvex-impl.h"
#include "refdata.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using olvex_test::ctx_ptr;

// Yields null when the model is absent, which the tests turn into a skip, so check the result
// before use.
ctx_ptr load_f16() { return refdata::load(refdata::model_f16()); }

TEST(Mel, Clip01MatchesTheReferenceAtOneAndEightThreads) {
    ctx_ptr ctx = load_f16();
    const std::vector<float> samples = refdata::wav_pcm16(refdata::clip01());
    const std::vector<float> expected = refdata::floats(refdata::oracle("clip01.mel.f32"));
    if (!ctx || samples.empty() || expected.empty()) GTEST_SKIP() << "reference model, clip or spectrogram dump absent";
    // The frame counts below hold for this length only: (69492 + 480000) / 160 = 3434 with
    // padding, and 1 + (69492 - 200) / 160 = 434 without.
    ASSERT_EQ(samples.size(), 69492u);

    // Both runs use the same context, so the second overwrites the first one's spectrogram and is
    // compared with the dump afresh.
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), samples.data(), (int) samples.size(), threads), 0);
        const olvex_mel & mel = ctx->state->mel;
        EXPECT_EQ(mel.n_mel, 80);
        EXPECT_EQ(mel.n_len, 3434);
        EXPECT_EQ(mel.n_len_org, 434);
        // The public length is that of the input alone, not the padded 3434 frames.
        EXPECT_EQ(olvex_n_len(ctx.get()), 434);
        ASSERT_EQ(mel.data.size(), expected.size());
        double worst = 0.0;
        for (size_t i = 0; i < expected.size(); i++) worst = std::max(worst, (double) std::fabs(mel.data[i] - expected[i]));
        EXPECT_LT(worst, 1e-4);
    }
}

// A state reuses its spectrogram buffer from run to run, but one sized for
// a long recording is given back once short inputs follow.
TEST(Mel, StateDoesNotKeepALongRecordingsBuffer) {
    ctx_ptr ctx = load_f16();
    if (!ctx) GTEST_SKIP() << "reference model absent";
    // Zeros suffice, as only sizes matter here: 120 s makes 15000 frames of 80 bands, 1200000
    // floats, and 1 s makes 3100 frames, 248000 floats.
    const std::vector<float> long_input(16000 * 120, 0.0f), short_input(16000, 0.0f);
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), long_input.data(), (int) long_input.size(), 2), 0);
    // Taken by value now, because the next call replaces the buffer in the same state.
    const size_t long_capacity = ctx->state->mel.data.capacity();
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), short_input.data(), (int) short_input.size(), 2), 0);
    const olvex_mel & mel = ctx->state->mel;
    EXPECT_EQ(mel.n_len, 3100);
    // Up to twice the needed size may be kept, here 496000 floats, so the long recording's buffer
    // has to go.
    EXPECT_LE(mel.data.capacity(), 2 * mel.data.size());
    EXPECT_LT(mel.data.capacity(), long_capacity);
    // A slightly shorter input keeps the buffer it has.
    const float * data = mel.data.data();
    // 14400 samples need 3090 frames, 247200 floats, which fit in the present buffer; the
    // unchanged data pointer shows that it was reused.
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), short_input.data(), (int) short_input.size() - 1600, 2), 0);
    EXPECT_EQ(mel.data.data(), data);
}

TEST(Mel, ShortInputsAndNoThreadsReadNothingOutOfBounds) {
    ctx_ptr ctx = load_f16();
    if (!ctx) GTEST_SKIP() << "reference model absent";
    // Exactly sized heap copies, so a read past the end shows under ASan.
    for (int n : {0, 1, 150, 200, 201}) {
        SCOPED_TRACE(n);
        // At least one element is allocated, but for n = 0 the call gets a null pointer, which is
        // valid with a zero count.
        std::unique_ptr<float[]> x(new float[std::max(n, 1)]);
        for (int i = 0; i < n; i++) x[i] = 0.1f * (float) sin(i * 0.3);
        // Zero and negative thread counts must succeed like any other, and 64 exceeds the few
        // frames that hold sound.
        for (int threads : {0, -3, 1, 64}) {
            ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), n ? x.get() : nullptr, n, threads), 0);
            EXPECT_EQ(ctx->state->mel.n_len, (n + 480000) / 160);
            // Division truncates toward zero: n = 1 gives 1 + (-199 / 160) = 0 frames, n = 150
            // gives 1 + 0 = 1.
            EXPECT_EQ(ctx->state->mel.n_len_org, 1 + (n - 200) / 160);
            for (float v : ctx->state->mel.data) ASSERT_TRUE(std::isfinite(v));
        }
    }
    // Capture starts after the valid calls, so the count covers just the two refusals, one error
    // line each.
    log_capture logs;
    EXPECT_EQ(olvex_pcm_to_mel(ctx.get(), nullptr, 10, 1), -1);
    EXPECT_EQ(olvex_pcm_to_mel(ctx.get(), nullptr, -1, 1), -1);
    EXPECT_EQ(logs.errors().size(), 2u);
}

TEST(Mel, SetMelChecksBandsAndSizes) {
    ctx_ptr ctx = load_f16();
    if (!ctx) GTEST_SKIP() << "reference model absent";
    std::vector<float> data(80 * 7);
    // Distinct values make a reordered or partial copy show up in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = (float) i;
    ASSERT_EQ(olvex_set_mel(ctx.get(), data.data(), 7, 80), 0);
    EXPECT_EQ(ctx->state->mel.data, data);
    EXPECT_EQ(ctx->state->mel.n_len, 7);
    // An installed spectrogram gets no padding, so both lengths are the given 7 frames.
    EXPECT_EQ(ctx->state->mel.n_len_org, 7);

    log_capture logs;
    // 128 bands of 7 frames would be 896 values where the array holds 560, so the refusal has to
    // come before any read.
    EXPECT_EQ(olvex_set_mel(ctx.get(), data.data(), 7, 128), -1);
    EXPECT_TRUE(logs.contains("olvex_set_mel: invalid number of mel bands: 128 (expected 80)\n"));
    // Refused by the frame check itself, not by the allocation a negative
    // count would otherwise attempt.
    EXPECT_EQ(olvex_set_mel_with_state(ctx.get(), ctx->state, data.data(), -1, 80), -1);
    EXPECT_TRUE(logs.contains("olvex_set_mel_with_state: invalid spectrogram (-1 frames)\n")) << logs.text();
    EXPECT_EQ(olvex_set_mel_with_state(ctx.get(), ctx->state, nullptr, 7, 80), -1);
    EXPECT_TRUE(logs.contains("olvex_set_mel_with_state: invalid spectrogram (7 frames)\n")) << logs.text();
    // Null is valid with zero frames and leaves an empty spectrogram in place of the one installed
    // above.
    EXPECT_EQ(olvex_set_mel_with_state(ctx.get(), ctx->state, nullptr, 0, 80), 0);
    EXPECT_EQ(ctx->state->mel.n_len, 0);
}

TEST(Mel, CallsWithoutADefaultStateFail) {
    const std::string path = refdata::model_f16();
    // The path is checked apart from the load, so an absent model skips the test while a failed
    // load fails it.
    if (path.empty()) GTEST_SKIP() << "reference model absent";
    ctx_ptr ctx(olvex_init_from_file_with_params_no_state(path.c_str(), olvex_test::cpu_params()));
    ASSERT_TRUE(ctx);
    log_capture logs;
    const float x[4] = {};
    EXPECT_EQ(olvex_pcm_to_mel(ctx.get(), x, 4, 1), -1);
    // Zero frames are accepted when a state exists, so the refusal here comes from its absence.
    EXPECT_EQ(olvex_set_mel(ctx.get(), x, 0, 80), -1);
    EXPECT_EQ(olvex_encode(ctx.get(), 0, 1), -1);
    EXPECT_EQ(olvex_decode(ctx.get(), nullptr, 1, 0, 1), -1);
    EXPECT_EQ(olvex_lang_auto_detect(ctx.get(), 0, 1, nullptr), -1);
    // Five calls, five errors: each reports its failure exactly once.
    EXPECT_EQ(logs.errors().size(), 5u);
}

}  // namespace
