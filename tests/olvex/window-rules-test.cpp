// How one window's decoding ends, on scripted tokens: when a timestamp
// completes it, when the last step or the end of text fails it, and what
// earlier text its prompt holds. Each case's first attempt follows its own
// script; a failed attempt shows as a fallback to a second one that writes
// " w302".

#include "driver-scripted.h"
#include "transcribe-fixtures.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace olvex_test;

namespace {

// Ids in the tables: at or above k_ts a timestamp (k_ts + n is the n-th),
// k_prev the earlier-text marker, k_eot end of text.
constexpr int32_t k_ts   = 1 << 20;
constexpr int32_t k_prev = -1;
constexpr int32_t k_eot  = -2;

constexpr int32_t T(int32_t n) { return k_ts + n; }

// Faint noise of exactly n_frames spectrogram frames (the driver's end of
// input, seek_end).
std::vector<float> noise_frames(int64_t n_frames) {
    std::mt19937                          g(7);
    std::uniform_real_distribution<float> d(-0.01f, 0.01f);
    std::vector<float>                    v((size_t) (200 + (n_frames - 1) * 160));
    for (float & x : v) {
        x = d(g);
    }
    return v;
}

class WindowRules : public ScriptedDecoding {
protected:
    int32_t id_of(int32_t t) {
        return t >= k_ts ? beg + (t - k_ts) : t == k_prev ? olvex_token_prev(ctx()) : t == k_eot ? eot : t;
    }
    std::vector<int32_t> ids_of(const std::vector<int32_t> & ts) {
        std::vector<int32_t> out;
        for (int32_t t : ts) {
            out.push_back(id_of(t));
        }
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (int i = 0; i < olvex_full_n_segments(ctx()); ++i) {
            out.push_back(olvex_full_get_segment_text(ctx(), i));
        }
        return out;
    }
};

}  // namespace

// Each case: the first window's first attempt writes `first`, then `tail`
// at every later step; every other attempt and window writes a word
// between two timestamps and ends.
TEST_F(WindowRules, CompletionAndFailure) {
    const std::vector<int32_t> later = {T(5), 302, T(60)};
    std::string                endless = " w300";  // the 60 steps of the scripted model's window
    for (int k = 1; k < 60; ++k) {
        endless += " w301";
    }
    struct Case {
        const char *             what;
        int64_t                  frames;
        std::vector<int32_t>     first;
        int32_t                  tail;
        bool                     whole_ladder;
        int                      attempts;  // of the first window
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"a closing timestamp may repeat the opening one", 500, {T(10), 300, T(10)}, k_eot, true, 1, {" w300"}},
        // 10 frames + 2 x 95 = 200: the rest is too short to transcribe,
        // so the window completes there, before the text that follows.
        {"a timestamp reaching the end of the audio completes the window", 200, {T(5), 300, T(95), T(95), 301, T(96)},
         k_eot, true, 1, {" w300"}},
        {"one timestamp before it does not", 200, {T(5), 300, T(94), T(94), 301, T(96)}, k_eot, true, 1,
         {" w300", " w301"}},
        {"text without timestamps ending where a whole window reaches the end is kept", 3010, {300, 301}, k_eot, true,
         1, {" w300 w301"}},
        {"text without timestamps ending before that fails", 3012, {300, 301}, k_eot, true, 2, {" w302"}},
        {"a window open at its last step ending at half of it is kept", 4000, {T(5), 300, T(750), T(750)}, 301, true,
         1, {" w300", " w302"}},
        {"one ending before half of it fails", 4000, {T(5), 300, T(749), T(749)}, 301, true, 2, {" w302", " w302"}},
        {"one without any timestamp fails, and at the last temperature keeps all its text", 4000, {300}, 301, false, 1,
         {endless, " w302"}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        int                first_attempts = 0;
        decoding_script    script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
            if (st.window == 0) {
                first_attempts = std::max(first_attempts, st.attempt + 1);
            }
            if (st.window > 0 || st.attempt > 0) {
                return next_of(ids_of(later), st.n_tokens, eot);
            }
            return {{id_of(st.n_tokens < (int) c.first.size() ? c.first[(size_t) st.n_tokens] : c.tail), 0.0f}};
        });
        olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
        if (!c.whole_ladder) {
            p.temperature_inc = 0.0f;
        }
        p.no_speech_thold = 1.0f;  // never a silent window
        p.audio_ctx       = k_driver_audio_ctx;
        script.install(p);
        const auto pcm = noise_frames(c.frames);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(olvex_n_len(ctx()), c.frames);
        EXPECT_EQ(first_attempts, c.attempts);
        EXPECT_EQ(texts(), c.texts);
    }
}

// The earlier text before each window's start sequence: the caller's prompt
// and the text of the windows before, cut to the last -mc tokens less the
// marker; a carried prompt keeps its place and the text after it is cut
// instead. A window that starts within 5 s of the end of the input has none.
TEST_F(WindowRules, EarlierTextInThePrompt) {
    // Window 0 closes on a repeated timestamp at 28 s: window 1 starts there.
    const std::vector<int32_t> w0 = {T(5), 300, 301, 302, T(1400), T(1400)};
    const std::vector<int32_t> w1 = {T(5), 303, T(60)};
    struct Case {
        const char *         what;
        const char *         prompt;
        bool                 carry;
        int                  max_text_ctx;
        int64_t              frames;
        std::vector<int32_t> prompt0, prompt1;  // before the start sequence
    };
    const int  all   = 16384;
    const Case cases[] = {
        {"no prompt", nullptr, false, all, 4000, {}, {k_prev, T(5), 300, 301, 302, T(1400), T(1400)}},
        {"whole", "abc", false, all, 4000, {k_prev, 'a', 'b', 'c'},
         {k_prev, 'a', 'b', 'c', T(5), 300, 301, 302, T(1400), T(1400)}},
        {"cut to seven", "abc", false, 8, 4000, {k_prev, 'a', 'b', 'c'},
         {k_prev, 'c', T(5), 300, 301, 302, T(1400), T(1400)}},
        {"cut to three", "abcdef", false, 4, 4000, {k_prev, 'd', 'e', 'f'}, {k_prev, 302, T(1400), T(1400)}},
        {"carried whole, once", "abc", true, all, 4000, {k_prev, 'a', 'b', 'c'},
         {k_prev, 'a', 'b', 'c', T(5), 300, 301, 302, T(1400), T(1400)}},
        {"carried, the text after it cut", "abc", true, 8, 4000, {k_prev, 'a', 'b', 'c'},
         {k_prev, 'a', 'b', 'c', 301, 302, T(1400), T(1400)}},
        {"-mc 0: none", "abc", false, 0, 4000, {}, {}},
        {"-mc 0: none carried", "abc", true, 0, 4000, {}, {}},
        {"none near the end", "abc", false, all, 3300, {k_prev, 'a', 'b', 'c'}, {}},
        {"none carried near the end", "abc", true, all, 3300, {k_prev, 'a', 'b', 'c'}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<int32_t>> prompts;  // of each window's first attempt
        decoding_script script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
            if (st.n_tokens == 0 && st.attempt == 0) {
                const olvex_batch & batch = st.state->batch;
                prompts.emplace_back(batch.token, batch.token + batch.n_tokens);
            }
            return next_of(ids_of(st.window == 0 ? w0 : w1), st.n_tokens, eot);
        });
        olvex_full_params p    = greedy_no_fallback();
        p.initial_prompt       = c.prompt;  // one-byte tokens
        p.carry_initial_prompt = c.carry;
        p.n_max_text_ctx       = c.max_text_ctx;
        p.no_speech_thold      = 1.0f;
        p.audio_ctx            = k_driver_audio_ctx;
        script.install(p);
        const auto pcm = noise_frames(c.frames);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(prompts.size(), 2u);
        for (size_t w = 0; w < 2; ++w) {
            std::vector<int32_t> want = ids_of(w == 0 ? c.prompt0 : c.prompt1);
            want.push_back(olvex_token_sot(ctx()));
            EXPECT_EQ(prompts[w], want) << "window " << w;
        }
        EXPECT_EQ(texts(), (std::vector<std::string>{" w300 w301 w302", " w303"}));
    }
}

// Where the text of a window is cut into segments and where the next window
// starts, with settings that change both: a window stopped by the token
// limit on a lone timestamp goes on from that timestamp (not a whole window
// later, as a window cut short by its end does), and a single segment takes
// the whole window's text whatever timestamps it holds.
TEST_F(WindowRules, TokenLimitAndSingleSegment) {
    struct seg {
        int64_t     t0, t1;
        std::string text;
        bool operator==(const seg & o) const { return t0 == o.t0 && t1 == o.t1 && text == o.text; }
    };
    struct Case {
        const char *         what;
        int                  max_tokens;
        bool                 single_segment;
        std::vector<int32_t> w0, later;
        std::vector<seg>     want;
    };
    const Case cases[] = {
        {"token limit", 2, false, {T(5), 300, T(50)}, {T(5), 301, T(1400)}, {{10, 100, " w300"}, {110, 1000, " w301"}}},
        {"single segment", 0, true, {T(5), 300, T(50), T(50), 301, T(100)}, {}, {{10, 1000, " w300 w301"}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        decoding_script script([&](const decoding_script::step & st) {
            return next_of(ids_of(st.window == 0 ? c.w0 : c.later), st.n_tokens, eot);
        });
        olvex_full_params p = greedy_no_fallback();
        p.max_tokens        = c.max_tokens;
        p.single_segment    = c.single_segment;
        p.no_speech_thold   = 1.0f;
        p.audio_ctx         = k_driver_audio_ctx;
        script.install(p);
        const auto pcm = noise_frames(1000);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        std::vector<seg> got;
        for (int i = 0; i < olvex_full_n_segments(ctx()); ++i) {
            got.push_back({olvex_full_get_segment_t0(ctx(), i), olvex_full_get_segment_t1(ctx(), i),
                           olvex_full_get_segment_text(ctx(), i)});
        }
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i] == c.want[i]) << i << ": " << got[i].t0 << " " << got[i].t1 << " '" << got[i].text << "'";
        }
    }
}
