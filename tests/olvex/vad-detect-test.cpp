// Detection on the project's voice-activity model against probabilities
// from an independent computation of the detection graph, the segments of
// the reference clips, the LSTM state carried between windows and cleared
// per clip, and the edge cases of the sample count.

#include "log-capture.h"
#include "vad-fixtures.h"

#include <cmath>

using namespace olvex_test;

namespace {

class VadDetect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ctx_ = olvex_vad_init_from_file_with_params(vad_model_path().c_str(), vad_one_thread());
    }
    static void TearDownTestSuite() {
        olvex_vad_free(ctx_);
        ctx_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }

    static olvex_vad_context * ctx_;
};

olvex_vad_context * VadDetect::ctx_ = nullptr;

const char * const k_clips[] = { "vad-clean", "vad-noisy", "vad-mixed" };

} // namespace

// Each clip's probabilities against the independent computation, and the
// segments they give with the default settings, to the centisecond: the
// segments of the independent probabilities, and of the model's own.
//
// Under the Arm emulator, where a window's half-precision products take
// 20 ms, the model runs on each clip's first three seconds (a stretch of
// speech with silence before it): every kernel of the graph against the
// independent probabilities on 288 windows of speech, noise and silence,
// rather than 1277 (the state starts cleared, so a clip's first windows
// have the whole clip's first probabilities). The segments of the whole
// clips then come from the independent probabilities through the same
// segmentation; the plain and sanitizer builds run the whole clips.
TEST_F(VadDetect, ProbabilitiesAndSegmentsOfTheReferenceClips) {
    struct {
        const char * clip;
        std::vector<std::pair<int, int>> cs;
    } cases[] = {
        { "vad-clean", { { 77, 291 }, { 371, 739 }, { 829, 998 } } },
        { "vad-noisy", { { 55, 323 }, { 570, 838 }, { 944, 1133 } } },
        { "vad-mixed", { { 26, 489 }, { 768, 1069 }, { 1274, 1597 }, { 1674, 1805 } } },
    };
    auto segments = [](olvex_vad_segments * segs) {
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < olvex_vad_segments_n_segments(segs); ++i) {
            out.emplace_back((int) olvex_vad_segments_get_segment_t0(segs, i),
                             (int) olvex_vad_segments_get_segment_t1(segs, i));
        }
        olvex_vad_free_segments(segs);
        return out;
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.clip);
        std::vector<float> samples = vad_clip(c.clip);
        std::vector<float> expected = vad_reference_probs(c.clip);
        ASSERT_FALSE(samples.empty());
        ASSERT_EQ(expected.size(), (samples.size() + 511) / 512);

        ctx_->probs = expected;
        olvex_vad_segments * segs = olvex_vad_segments_from_probs(ctx_, olvex_vad_default_params());
        ASSERT_NE(segs, nullptr);
        EXPECT_EQ(segments(segs), c.cs) << "from the independent probabilities";

#if defined(OLVEX_TEST_EMULATED)
        samples.resize(512 * 96);
        expected.resize(96);
        ASSERT_TRUE(olvex_vad_detect_speech(ctx_, samples.data(), (int) samples.size()));
#else
        segs = olvex_vad_segments_from_samples(ctx_, olvex_vad_default_params(), samples.data(), (int) samples.size());
        ASSERT_NE(segs, nullptr);
        EXPECT_EQ(segments(segs), c.cs);
#endif

        const std::vector<float> got(olvex_vad_probs(ctx_), olvex_vad_probs(ctx_) + olvex_vad_n_probs(ctx_));
        ASSERT_EQ(got.size(), expected.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], expected[i], 1e-3) << "window " << i;
            worst = std::max(worst, (double) std::fabs(got[i] - expected[i]));
        }
        RecordProperty(std::string(c.clip) + "_max_abs_diff", std::to_string(worst));
    }
}

// The state is cleared for every clip, carried across calls of the no-reset
// form, and a fresh context starts from a cleared one too.
TEST_F(VadDetect, LstmStateClearedPerClipAndCarriedAcrossCalls) {
    // Two seconds of the noisy clip, split a second in, after its speech has
    // begun: the state at the split is speech's, not silence's. (The whole
    // clip's probabilities are checked above; more windows here would only
    // repeat those products, which cost most under the Arm emulator.)
    std::vector<float> clip = vad_clip("vad-noisy");
    clip.resize(512 * 64 + 100);
    const std::vector<float> first = vad_detect(ctx_, clip);
    const std::vector<float> again = vad_detect(ctx_, clip);
    EXPECT_EQ(first, again);

    // Split on a window boundary: two calls continue where the first stopped.
    const size_t half = 512 * 32;
    olvex_vad_reset_state(ctx_);
    ASSERT_TRUE(olvex_vad_detect_speech_no_reset(ctx_, clip.data(), (int) half));
    std::vector<float> pieces(olvex_vad_probs(ctx_), olvex_vad_probs(ctx_) + olvex_vad_n_probs(ctx_));
    ASSERT_TRUE(olvex_vad_detect_speech_no_reset(ctx_, clip.data() + half, (int) (clip.size() - half)));
    pieces.insert(pieces.end(), olvex_vad_probs(ctx_), olvex_vad_probs(ctx_) + olvex_vad_n_probs(ctx_));
    EXPECT_EQ(pieces, first);

    // Without the reset the second half starts from the first half's state.
    ASSERT_TRUE(olvex_vad_detect_speech(ctx_, clip.data() + half, (int) (clip.size() - half)));
    const std::vector<float> cold(olvex_vad_probs(ctx_), olvex_vad_probs(ctx_) + olvex_vad_n_probs(ctx_));
    EXPECT_NE(cold, std::vector<float>(first.begin() + 32, first.end()));

    vad_ptr fresh(olvex_vad_init_from_file_with_params(vad_model_path().c_str(), vad_one_thread()));
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(olvex_vad_detect_speech_no_reset(fresh.get(), clip.data(), (int) clip.size()));
    EXPECT_EQ(std::vector<float>(olvex_vad_probs(fresh.get()), olvex_vad_probs(fresh.get()) + olvex_vad_n_probs(fresh.get())),
              first);
}

// Speech running to the end of an input that ends inside a window: the
// window is filled with zeros past the input, but the segment ends with the
// input, not at the window's end (24100 samples are 47 windows and 36
// samples: the window's end lies at 1.54 s, the input's at 1.51 s).
TEST_F(VadDetect, SpeechToTheEndEndsWithTheInput) {
    const std::vector<float> clip = vad_clip("vad-clean");  // speech from 0.77 s to 2.91 s
    for (int n : { 24100, 32000, 40000 }) {
        ASSERT_LE((size_t) n, clip.size());
        olvex_vad_segments * segs = olvex_vad_segments_from_samples(ctx_, olvex_vad_default_params(), clip.data(), n);
        ASSERT_NE(segs, nullptr);
        ASSERT_EQ(olvex_vad_segments_n_segments(segs), 1) << n;
        EXPECT_EQ(olvex_vad_segments_get_segment_t0(segs, 0), 77.0f) << n;
        EXPECT_EQ(olvex_vad_segments_get_segment_t1(segs, 0), (float) (((int64_t) n * 100 + 8000) / 16000)) << n;
        olvex_vad_free_segments(segs);
        // The same from the probabilities of that detection.
        segs = olvex_vad_segments_from_probs(ctx_, olvex_vad_default_params());
        ASSERT_EQ(olvex_vad_segments_n_segments(segs), 1) << n;
        EXPECT_EQ(olvex_vad_segments_get_segment_t1(segs, 0), (float) (((int64_t) n * 100 + 8000) / 16000)) << n;
        olvex_vad_free_segments(segs);
    }
}

TEST_F(VadDetect, SampleCounts) {
    log_capture log;
    // The first window holds a tone, so that a last window not cleared
    // past its samples would still hold some of it.
    std::vector<float> samples(513, 0.0f);
    for (size_t i = 0; i < 512; ++i) samples[i] = 0.25f * (float) std::sin(0.05 * (double) i);
    samples[512] = 0.5f;

    EXPECT_TRUE(olvex_vad_detect_speech(ctx_, samples.data(), 0));
    EXPECT_EQ(olvex_vad_n_probs(ctx_), 0);

    // One sample more than a window: a second window of one sample and zeros.
    log.clear();
    ASSERT_TRUE(olvex_vad_detect_speech(ctx_, samples.data(), 513));
    ASSERT_EQ(olvex_vad_n_probs(ctx_), 2);
    EXPECT_TRUE(log.contains("olvex_vad_detect_speech_no_reset: chunk_len: 1 < n_window: 512\n")) << log.text();
    const float second = olvex_vad_probs(ctx_)[1];
    std::vector<float> padded(samples);
    padded.resize(1024, 0.0f);
    ASSERT_TRUE(olvex_vad_detect_speech(ctx_, padded.data(), 1024));
    EXPECT_EQ(olvex_vad_probs(ctx_)[1], second);

    // A negative count is refused, not turned into a huge copy.
    log.clear();
    EXPECT_FALSE(olvex_vad_detect_speech(ctx_, samples.data(), -1));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"olvex_vad_detect_speech_no_reset: invalid audio (-1 samples)\n"});
    log.clear();
    EXPECT_EQ(olvex_vad_segments_from_samples(ctx_, olvex_vad_default_params(), samples.data(), -5), nullptr);
    EXPECT_EQ(log.errors().back(), "olvex_vad_segments_from_samples: failed to detect speech\n");

    // Silence, and audio shorter than a window: no segments.
    for (int n : { 0, 100, 16000 * 3 }) {
        std::vector<float> quiet((size_t) n, 0.0f);
        olvex_vad_segments * segs = olvex_vad_segments_from_samples(ctx_, olvex_vad_default_params(), quiet.data(), n);
        ASSERT_NE(segs, nullptr);
        EXPECT_EQ(olvex_vad_segments_n_segments(segs), 0) << n;
        olvex_vad_free_segments(segs);
    }
}
