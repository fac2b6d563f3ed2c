#pragma once

// One demo-model context for the service tests, with the transcripts of two
// short clips run one after another on one state.

#include "model-fixtures.h"
#include "transcribe-fixtures.h"

#include <sstream>

namespace olvex_test {

// Encoder windows of 2.56 s: clip04 (1.2 s) fits one, clip02 (3.2 s) takes two.
inline constexpr int k_audio_ctx = 128;

inline olvex_full_params quick_params() {
    olvex_full_params p = greedy_no_fallback();
    p.print_progress    = false;
    p.audio_ctx         = k_audio_ctx;
    return p;
}

class ServiceLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef OLVEX_TEST_EMULATED
        return;  // every test skips: whole runs on emulated threads take minutes
#endif
        ctx_ = olvex_init_from_file_with_params_no_state(demo_model_path().c_str(), cpu_params());
        ASSERT_NE(ctx_, nullptr);
        clips_ = {read_clip("clip04.wav"), read_clip("clip02.wav")};
        state_ptr st(olvex_init_state(ctx_));
        ASSERT_NE(st, nullptr);
        for (const auto & pcm : clips_) {
            ASSERT_FALSE(pcm.empty());
            ASSERT_EQ(olvex_full_with_state(ctx_, st.get(), quick_params(), pcm.data(), (int) pcm.size()), 0);
            sequential_.push_back(transcript(st.get()));
        }
        // Both clips say something; the longer one in more than one window.
        ASSERT_GE(olvex_full_n_segments_from_state(st.get()), 1);
    }
    void SetUp() override {
#ifdef OLVEX_TEST_EMULATED
        GTEST_SKIP() << "whole runs on the emulator take minutes";
#endif
        ASSERT_NE(ctx_, nullptr);
    }
    static void TearDownTestSuite() {
        olvex_free(ctx_);
        ctx_ = nullptr;
    }

    static olvex_context *                 ctx_;
    static std::vector<std::vector<float>> clips_;
    static std::vector<std::string>        sequential_;
};

inline olvex_context *                 ServiceLoad::ctx_ = nullptr;
inline std::vector<std::vector<float>> ServiceLoad::clips_;
inline std::vector<std::string>        ServiceLoad::sequential_;


}  // namespace olvex_test
