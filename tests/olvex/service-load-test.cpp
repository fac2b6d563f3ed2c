// One loaded model serving several recordings at once, runs stopped half
// way, states made and released while others work: short versions of the
// soak program's checks (tools/olvex-soak.cpp), on the demo model with a
// small audio context so they also run under ThreadSanitizer.

#include "model-fixtures.h"
#include "transcribe-fixtures.h"

#include <atomic>
#include <sstream>
#include <thread>

using namespace olvex_test;

namespace {

// Encoder windows of 2.56 s: clip04 (1.2 s) fits one, clip02 (3.2 s) takes two.
constexpr int k_audio_ctx = 128;

olvex_full_params quick_params() {
    olvex_full_params p = greedy_no_fallback();
    p.print_progress    = false;
    p.audio_ctx         = k_audio_ctx;
    return p;
}

// Times, texts and token ids of the state's segments.
std::string transcript(olvex_state * st) {
    std::ostringstream out;
    for (int i = 0; i < olvex_full_n_segments_from_state(st); ++i) {
        out << '[' << olvex_full_get_segment_t0_from_state(st, i) << ' ' << olvex_full_get_segment_t1_from_state(st, i)
            << "] " << olvex_full_get_segment_text_from_state(st, i) << " {";
        for (int j = 0; j < olvex_full_n_tokens_from_state(st, i); ++j) {
            out << ' ' << olvex_full_get_token_id_from_state(st, i, j);
        }
        out << " }\n";
    }
    return out.str();
}

class ServiceLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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
    static void TearDownTestSuite() {
        olvex_free(ctx_);
        ctx_ = nullptr;
    }

    static olvex_context *                 ctx_;
    static std::vector<std::vector<float>> clips_;
    static std::vector<std::string>        sequential_;
};

olvex_context *                 ServiceLoad::ctx_ = nullptr;
std::vector<std::vector<float>> ServiceLoad::clips_;
std::vector<std::string>        ServiceLoad::sequential_;

}  // namespace

// Three states on three threads, each taking both clips in its own order,
// while a fourth thread makes and frees states on the same context: every
// transcript equals the one-after-another run.
TEST_F(ServiceLoad, ConcurrentStatesGiveTheSequentialTranscripts) {
    constexpr int                         n_states = 3;
    std::vector<std::vector<std::string>> got(n_states, std::vector<std::string>(clips_.size()));
    std::vector<int>                      rc(n_states * clips_.size(), -100);
    std::atomic<int>                      running{n_states};
    std::atomic<int>                      churned{0};
    std::atomic<bool>                     churn_failed{false};

    std::thread churn([&] {
        // At least two cycles, more while the transcriptions last.
        while (churned.load() < 2 || running.load() > 0) {
            olvex_state * s = olvex_init_state(ctx_);
            if (s == nullptr) {
                churn_failed = true;
                return;
            }
            olvex_free_state(s);
            churned++;
        }
    });
    std::vector<std::thread> threads;
    for (int k = 0; k < n_states; ++k) {
        threads.emplace_back([&, k] {
            state_ptr s(olvex_init_state(ctx_));
            for (size_t i = 0; s && i < clips_.size(); ++i) {
                const size_t c = (i + (size_t) k) % clips_.size();
                rc[(size_t) k * clips_.size() + c] =
                    olvex_full_with_state(ctx_, s.get(), quick_params(), clips_[c].data(), (int) clips_[c].size());
                got[(size_t) k][c] = transcript(s.get());
            }
            running--;
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    churn.join();

    EXPECT_FALSE(churn_failed);
    for (int k = 0; k < n_states; ++k) {
        for (size_t c = 0; c < clips_.size(); ++c) {
            EXPECT_EQ(rc[(size_t) k * clips_.size() + c], 0) << "state " << k << ", clip " << c;
            EXPECT_EQ(got[(size_t) k][c], sequential_[c]) << "state " << k << ", clip " << c;
        }
    }
}

namespace {

// Answers true at its fire_at-th question.
struct abort_at {
    int         calls   = 0;
    int         fire_at = 0;
    static bool ask(void * ud) {
        auto * a = (abort_at *) ud;
        return ++a->calls == a->fire_at;
    }
};

struct segment_log {
    std::vector<std::string> texts;
    static void on_new(olvex_context *, olvex_state * st, int n_new, void * ud) {
        const int n = olvex_full_n_segments_from_state(st);
        for (int i = n - n_new; i < n; ++i) {
            ((segment_log *) ud)->texts.push_back(olvex_full_get_segment_text_from_state(st, i));
        }
    }
};

}  // namespace

// A stop asked for after the first encode, the prompt, a token step and a
// step of the second window: each returns its documented code, keeps the
// segments it reported, and the same state then gives the full transcript.
TEST_F(ServiceLoad, AbortsReturnTheirCodeAndLeaveTheStateReusable) {
    const std::vector<float> & pcm = clips_[1];  // two windows
    state_ptr                  st(olvex_init_state(ctx_));
    ASSERT_NE(st, nullptr);

    abort_at          count;
    olvex_full_params p        = quick_params();
    p.abort_callback           = &abort_at::ask;
    p.abort_callback_user_data = &count;
    count.fire_at              = -1;
    ASSERT_EQ(olvex_full_with_state(ctx_, st.get(), p, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(transcript(st.get()), sequential_[1]);
    const int questions = count.calls;
    ASSERT_GT(questions, 4);

    // Questions 1 and 2 follow the first encode and the first prompt.
    const struct {
        int fire_at;
        int want;
    } cases[] = {{1, -6}, {2, -8}, {3, -9}, {questions - 1, -9}};
    for (const auto & c : cases) {
        SCOPED_TRACE("abort at question " + std::to_string(c.fire_at) + " of " + std::to_string(questions));
        abort_at    plan;
        segment_log log;
        plan.fire_at                     = c.fire_at;
        p.abort_callback_user_data       = &plan;
        p.new_segment_callback           = &segment_log::on_new;
        p.new_segment_callback_user_data = &log;
        EXPECT_EQ(olvex_full_with_state(ctx_, st.get(), p, pcm.data(), (int) pcm.size()), c.want);
        EXPECT_EQ(plan.calls, c.fire_at);
        ASSERT_EQ(olvex_full_n_segments_from_state(st.get()), (int) log.texts.size());
        for (size_t i = 0; i < log.texts.size(); ++i) {
            EXPECT_EQ(log.texts[i], olvex_full_get_segment_text_from_state(st.get(), (int) i));
        }

        ASSERT_EQ(olvex_full_with_state(ctx_, st.get(), quick_params(), pcm.data(), (int) pcm.size()), 0);
        EXPECT_EQ(transcript(st.get()), sequential_[1]);
    }
}

// Repeated making and releasing of states and of whole contexts; the
// AddressSanitizer build's leak check at exit sees anything they leave.
TEST_F(ServiceLoad, StatesAndContextsComeAndGoWithoutResidue) {
    for (int i = 0; i < 3; ++i) {
        state_ptr st(olvex_init_state(ctx_));
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(olvex_full_with_state(ctx_, st.get(), quick_params(), clips_[0].data(), (int) clips_[0].size()), 0);
        EXPECT_EQ(transcript(st.get()), sequential_[0]);
    }
    for (int i = 0; i < 2; ++i) {
        ctx_ptr c(olvex_init_from_file_with_params(demo_model_path().c_str(), cpu_params()));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(olvex_full(c.get(), quick_params(), clips_[0].data(), (int) clips_[0].size()), 0);
        EXPECT_EQ(transcript(c->state), sequential_[0]);
    }
}
