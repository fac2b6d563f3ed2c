// Runs stopped half way and states and contexts made and released over and
// over, on the demo model with a small audio context: short versions of the
// soak program's abort and repeat checks (tools/olvex-soak.cpp). The
// AddressSanitizer build's leak check sees whatever the cycles leave.

#include "service-fixture.h"

using namespace olvex_test;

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
