// The voice-activity pre-filter inside the transcription entry points, on a
// generated model whose tokens a script chooses: result times mapped back
// onto the input, no speech as an empty result, failures as -1, and nothing
// of a filtered run left behind for the next one.

#include "log-capture.h"
#include "scripted-decoding.h"
#include "vad-fixtures.h"

using namespace olvex_test;

namespace {

class VadPrefilter : public scripted_model_test {
protected:
    std::vector<std::pair<int64_t, int64_t>> times() {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (int i = 0; i < olvex_full_n_segments(ctx()); ++i) {
            out.emplace_back(olvex_full_get_segment_t0(ctx(), i), olvex_full_get_segment_t1(ctx(), i));
        }
        return out;
    }

    std::string model = vad_model_path();
};

// The clean clip's first three seconds: its first stretch of speech
// (0.77-2.91 s) whole, at under a third of the detection's cost (most of
// these tests' time under the Arm emulator) for runs that need some speech
// but not its times.
std::vector<float> first_speech() {
    std::vector<float> clip = vad_clip("vad-clean");
    clip.resize(16000 * 3);
    return clip;
}

} // namespace

TEST_F(VadPrefilter, TimesMapBackOntoTheInput) {
    const int b = beg;
    // Three segments on the glued time line: 1-2 s, 3-5 s and 7-7.8 s.
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({ b + 50, 300, b + 100, b + 150, 301, b + 250, b + 350, 302, b + 390 }, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    p.vad            = true;
    p.vad_model_path = model.c_str();

    const std::vector<float> clip = vad_clip("vad-clean");
    // Two chunks cut from the glued speech: the times of both land on the input's speech.
    {
        log_capture log;
        ASSERT_EQ(olvex_full_parallel(ctx(), p, clip.data(), (int) clip.size(), 2), 0) << log.text();
        EXPECT_TRUE(log.contains("olvex_full_parallel: VAD is enabled, processing speech segments only\n"));
        EXPECT_EQ(olvex_full_n_vad_segments(ctx()), 3);
        ASSERT_GE(olvex_full_n_segments(ctx()), 2);
        for (const auto & [t0, t1] : times()) {
            EXPECT_GE(t0, 77);
            EXPECT_LE(t1, 998);
            EXPECT_LE(t0, t1);
        }
    }

    // Then the whole run on the default state (one processor is olvex_full's
    // path): nothing of the chunked run is left in its times.
    {
        log_capture log;
        ASSERT_EQ(olvex_full_parallel(ctx(), p, clip.data(), (int) clip.size(), 1), 0) << log.text();
        EXPECT_TRUE(log.errors().empty()) << log.text();
        EXPECT_TRUE(log.contains("olvex_full: VAD is enabled, processing speech segments only\n"));
        EXPECT_TRUE(log.contains("olvex_vad: detected 3 speech segments\n")) << log.text();
    }
    // The speech: 0.77-2.91, 3.71-7.39 and 8.29-9.98 s. Glued with 0.1 s of
    // overlap and 0.1 s of silence it runs 0-2.14 (2.24-2.34 silent),
    // 2.34-6.02 (6.12-6.22 silent) and 6.22-7.91 s.
    const std::pair<int64_t, int64_t> speech[] = { { 77, 291 }, { 371, 739 }, { 829, 998 } };
    ASSERT_EQ(olvex_full_n_vad_segments(ctx()), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(olvex_full_get_vad_segment_t0(ctx(), i), speech[i].first);
        EXPECT_EQ(olvex_full_get_vad_segment_t1(ctx(), i), speech[i].second);
    }
    // 100 -> 77 + 100; 300 -> 371 + (300 - 234); 700 -> 829 + (700 - 622).
    EXPECT_EQ(times(), (std::vector<std::pair<int64_t, int64_t>>{ { 177, 277 }, { 437, 637 }, { 907, 987 } }));

    // A run without the pre-filter: its times are the input's own and no
    // speech segments remain.
    olvex_full_params plain = p;
    plain.vad = false;
    ASSERT_EQ(olvex_full(ctx(), plain, clip.data(), (int) clip.size()), 0);
    EXPECT_EQ(olvex_full_n_vad_segments(ctx()), 0);
    EXPECT_EQ(times(), (std::vector<std::pair<int64_t, int64_t>>{ { 100, 200 }, { 300, 500 }, { 700, 780 } }));
}

TEST_F(VadPrefilter, NoSpeechIsAnEmptyResult) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) { return next_of({ b, 300, b + 50 }, st.n_tokens, eot); });
    olvex_full_params p = greedy_no_fallback();
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    p.vad            = true;
    p.vad_model_path = model.c_str();

    // A filtered run with speech first, so that an empty result must also clear it.
    const std::vector<float> clip = first_speech();
    ASSERT_EQ(olvex_full(ctx(), p, clip.data(), (int) clip.size()), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    ASSERT_EQ(olvex_full_n_vad_segments(ctx()), 1);

    // None, less than a window, and two seconds of windows.
    const std::vector<float> silence(16000 * 2, 0.0f);
    for (int n : { 0, 100, 16000 * 2 }) {
        for (int n_processors : { 1, 3 }) {
            SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(n_processors) + " processors");
            log_capture log;
            EXPECT_EQ(olvex_full_parallel(ctx(), p, silence.data(), n, n_processors), 0);
            EXPECT_TRUE(log.errors().empty()) << log.text();
            EXPECT_EQ(olvex_full_n_segments(ctx()), 0);
            EXPECT_EQ(olvex_full_n_vad_segments(ctx()), 0);
            EXPECT_FALSE(ctx()->state->has_vad_segments);
            EXPECT_TRUE(ctx()->state->vad_mapping_table.empty());
        }
    }
    EXPECT_EQ(script.windows(ctx()->state), 1);  // only the run with speech was transcribed
}

TEST_F(VadPrefilter, ModelThatCannotBeLoaded) {
    olvex_full_params p = greedy_no_fallback();
    p.vad = true;
    const std::vector<float> clip = first_speech();
    for (const char * path : { static_cast<const char *>(nullptr), "", "/nonexistent/vad.bin" }) {
        const std::string shown = path ? path : "(null)";
        SCOPED_TRACE(shown);
        p.vad_model_path = path;
        log_capture log;
        EXPECT_EQ(olvex_full(ctx(), p, clip.data(), (int) clip.size()), -1);
        EXPECT_EQ(log.errors(), (std::vector<std::string>{
                                    "olvex_vad_init_from_file_with_params: failed to open VAD model '" + shown + "'\n",
                                    "olvex_vad: failed to initialize VAD context\n",
                                    "olvex_full: failed to compute VAD\n" }));
        log.clear();
        EXPECT_EQ(olvex_full_parallel(ctx(), p, clip.data(), (int) clip.size(), 2), -1);
        EXPECT_EQ(log.errors().back(), "olvex_full_parallel: failed to compute VAD\n");
    }

    // A later run that names another file gets that file, not the model of an earlier run.
    p.vad_model_path = model.c_str();
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) { return next_of({ b, 300, b + 50 }, st.n_tokens, eot); });
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, clip.data(), (int) clip.size()), 0);
    p.vad_model_path = "/nonexistent/vad.bin";
    EXPECT_EQ(olvex_full(ctx(), p, clip.data(), (int) clip.size()), -1);

    // Negative sample counts are refused by detection.
    p.vad_model_path = model.c_str();
    log_capture log;
    EXPECT_EQ(olvex_full(ctx(), p, clip.data(), -16000), -1);
    EXPECT_FALSE(log.errors().empty());
}
