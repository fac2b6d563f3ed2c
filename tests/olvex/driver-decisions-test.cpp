// The driver's decisions that a scripted run reaches and the demo model never
// takes: beams that move onto another beam's sequence and must decode from
// its cache, a window opening on the first timestamp token, and the
// thresholds of temperature fallback and of no-speech windows, each on both
// sides of its bound.

#include "driver-scripted.h"
#include "transcribe-fixtures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

using namespace olvex_test;

namespace {

float max_abs_difference(const std::vector<float> & a, const std::vector<float> & b) {
    float d = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return d;
}

// A script that also keeps the model's own logits of every step (those the
// filter sees before it overrides them), keyed by the tokens decoded so far.
// Two decoders on the same tokens must see the same logits, whichever
// decoder's cache they came through.
class recording_script {
public:
    using rule = std::function<std::vector<std::pair<int32_t, float>>(const std::vector<int32_t> &)>;
    // The logits kept: a stretch of ordinary text tokens no rule suppresses.
    static constexpr int32_t k_first = 1000, k_count = 64;

    explicit recording_script(rule r) : rule_(std::move(r)) {}

    void install(olvex_full_params & p) {
        p.n_threads                        = 1;
        p.logits_filter_callback           = &recording_script::filter;
        p.logits_filter_callback_user_data = this;
    }

    std::map<std::vector<int32_t>, std::vector<float>> seen;
    float                                               repeat_difference = 0.0f;  // largest, over repeated prefixes

private:
    rule       rule_;
    std::mutex m_;

    static void filter(olvex_context * ctx, olvex_state *, const olvex_token_data * tokens, int n_tokens,
                       float * logits, void * ud) {
        auto *               self = (recording_script *) ud;
        std::vector<int32_t> ids;
        for (int i = 0; i < n_tokens; ++i) {
            ids.push_back(tokens[i].id);
        }
        {
            std::lock_guard<std::mutex> lock(self->m_);
            std::vector<float>          row(logits + k_first, logits + k_first + k_count);
            auto                        it = self->seen.find(ids);
            if (it == self->seen.end()) {
                self->seen.emplace(ids, row);
            } else {
                self->repeat_difference = std::max(self->repeat_difference, max_abs_difference(it->second, row));
            }
        }
        const int n_vocab = olvex_n_vocab(ctx);
        std::fill(logits, logits + n_vocab, -std::numeric_limits<float>::infinity());
        for (const auto & [id, logit] : self->rule_(ids)) {
            logits[id] = logit;
        }
    }
};

}  // namespace

// Beam search copies a candidate's sequence onto whichever decoder takes it;
// the decoder must then decode from the cache of the sequence it took, not
// from its own. Here the second word's likelier branch is the weaker whole,
// so at the third step every beam leaves decoder 0's branch for decoder
// 1's: if a decoder kept its own cache, the model would see one sequence's
// tokens and be asked about another's, and its logits would differ from
// those of a single decoder that was given the sequence outright (a row's
// logits do not depend on the rows decoded beside it: they are equal bit for
// bit).
TEST_F(ScriptedDecoding, BeamsDecodeFromTheCacheOfTheSequenceTheyTake) {
    const int32_t b    = beg;
    auto          rule = [&](const std::vector<int32_t> & t) -> std::vector<std::pair<int32_t, float>> {
        switch (t.size()) {
            case 0: return {{b + 5, 0.0f}};
            case 1: return {{300, std::log(0.6f)}, {301, std::log(0.4f)}};
            case 2:
                if (t[1] == 301) {
                    return {{304, 0.0f}, {305, 0.0f}, {306, 0.0f}, {307, 0.0f}};  // 0.1 each in all
                }
                {
                    std::vector<std::pair<int32_t, float>> flat;  // 0.05 each in all
                    for (int32_t k = 0; k < 12; ++k) {
                        flat.push_back({310 + k, 0.0f});
                    }
                    return flat;
                }
            case 3: return {{320 + (t[2] % 2), 0.0f}};
            case 4: return {{b + 100, 0.0f}};
            default: return {{eot, 0.0f}};
        }
    };
    const auto pcm = noise_seconds(5.0);

    recording_script  beam(rule);
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
    p.beam_size         = 4;
    p.temperature_inc   = 0.0f;
    beam.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_EQ(std::string(olvex_full_get_segment_text(ctx(), 0)).rfind(" w301 w30", 0), 0u)
        << olvex_full_get_segment_text(ctx(), 0);

    // The sequences the beams held at the fourth step, all on the branch that
    // was decoder 0's rival at the third.
    std::vector<std::vector<int32_t>> moved;
    int                               on_weak_branch = 0;
    for (const auto & [ids, row] : beam.seen) {
        if (ids.size() == 3 && ids[1] == 301) {
            moved.push_back(ids);
        }
        on_weak_branch += ids.size() == 2 && ids[1] == 300;
    }
    ASSERT_GE(on_weak_branch, 1) << "decoder 0 never held the first word's likelier branch";
    ASSERT_GE(moved.size(), 2u) << "no beam moved onto another decoder's sequence";

    // Each sequence again with one decoder, the script forcing it.
    for (const auto & target : moved) {
        std::vector<int32_t> seq = target;
        seq.push_back(320 + (target[2] % 2));
        seq.push_back(b + 100);
        recording_script  single([&](const std::vector<int32_t> & t) {
            return std::vector<std::pair<int32_t, float>>{{t.size() < seq.size() ? seq[t.size()] : eot, 0.0f}};
        });
        olvex_full_params g = greedy_no_fallback();
        single.install(g);
        ASSERT_EQ(olvex_full(ctx(), g, pcm.data(), (int) pcm.size()), 0);
        for (size_t n = 0; n <= 4; ++n) {
            const std::vector<int32_t> prefix(seq.begin(), seq.begin() + (ptrdiff_t) n);
            const auto                 want = single.seen.find(prefix);
            const auto                 got  = beam.seen.find(prefix);
            ASSERT_NE(want, single.seen.end());
            ASSERT_NE(got, beam.seen.end()) << "step " << n;
            EXPECT_EQ(got->second, want->second) << "step " << n << " of the sequence ending " << target[2];
        }
    }
    EXPECT_EQ(beam.repeat_difference, 0.0f);
}

// Without beams, each of several sampling decoders decodes from the prompt
// it was given, copied from decoder 0's cache: after the prompt every
// decoder sees the logits that decoder 0 sees, bit for bit, and each drawn
// sequence the logits a single decoder sees when given it.
TEST_F(ScriptedDecoding, SampledDecodersStartFromThePromptsCache) {
    const int32_t b    = beg;
    auto          rule = [&](const std::vector<int32_t> & t) -> std::vector<std::pair<int32_t, float>> {
        switch (t.size()) {
            case 0: return {{b + 5, 0.0f}};
            case 1: return {{300, 0.0f}, {301, 0.0f}, {302, 0.0f}, {303, 0.0f}};
            case 2: return {{b + 100, 0.0f}};
            default: return {{eot, 0.0f}};
        }
    };
    const auto        pcm = noise_seconds(5.0);
    recording_script  sampled(rule);
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.temperature       = 0.5f;
    p.temperature_inc   = 0.0f;
    p.best_of           = 4;
    sampled.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(sampled.repeat_difference, 0.0f);

    for (int32_t word = 300; word < 304; ++word) {
        const std::vector<int32_t> seq = {b + 5, word, b + 100};
        if (sampled.seen.count({b + 5, word}) == 0) {
            continue;  // no decoder drew it
        }
        recording_script single([&](const std::vector<int32_t> & t) {
            return std::vector<std::pair<int32_t, float>>{{t.size() < seq.size() ? seq[t.size()] : eot, 0.0f}};
        });
        olvex_full_params g = p;
        g.best_of           = 1;
        single.install(g);
        ASSERT_EQ(olvex_full(ctx(), g, pcm.data(), (int) pcm.size()), 0);
        EXPECT_EQ(sampled.seen.at({b + 5, word}), single.seen.at({b + 5, word})) << word;
    }
}

// The first timestamp token is a time like any other (0 s), but a window
// that opens on it keeps it as the segment's first token, where token
// timing looks for it, instead of cutting there.
TEST_F(ScriptedDecoding, WindowOpeningAtTheFirstTimestampKeepsIt) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b, 300, 301, b + 100}, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.token_timestamps  = true;
    script.install(p);
    callback_log cb;
    cb.install(p);
    const auto pcm = noise_seconds(5.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    const std::vector<segment> want = {{0, 200, " w300 w301", {b, 300, 301, b + 100}}};
    EXPECT_EQ(segments_of(state()), want);
    EXPECT_EQ(cb.new_segments, (std::vector<int>{1}));
    // The opening timestamp is timed at the segment's start.
    EXPECT_EQ(olvex_full_get_token_t0(ctx(), 0, 0), 0);
    EXPECT_EQ(olvex_full_get_token_t1(ctx(), 0, 0), 0);

    // It gives no closing time either: a window that then ends without a
    // timestamp has failed, and at the last temperature its text runs to the
    // end of the input.
    decoding_script open_ended([&](const decoding_script::step & st) { return next_of({b, 300}, st.n_tokens, eot); });
    p.token_timestamps = false;
    p.no_speech_thold  = 1.0f;  // a failed window's mean log-probability is -inf: never call it silent
    open_ended.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(open_ended.windows(state()), 1);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), " w300");
    EXPECT_EQ(olvex_full_get_segment_t0(ctx(), 0), 0);
    EXPECT_EQ(olvex_full_get_segment_t1(ctx(), 0), olvex_n_len(ctx()));
}

// Temperature fallback and no-speech windows on both sides of each bound.
// A window's no-speech probability comes from the model (the script cannot
// set it): the cases put the threshold below it, at it and above it. The
// first attempt's tokens are either certain (mean log-probability 0) or
// two of them come with twenty rivals (mean about −1.5); later attempts are
// certain.
TEST_F(ScriptedDecoding, FallbackThresholds) {
    const int                  b       = beg;
    const std::vector<int32_t> doubtful = {b + 5, 300, 321, b + 60};
    const std::vector<int32_t> later    = {b + 5, 302, b + 60};
    const auto                 pcm      = noise_seconds(5.0);

    // The model's no-speech probability for this input and prompt.
    float p_nosp = 0.0f;
    {
        decoding_script   script([&](const decoding_script::step & st) { return next_of(later, st.n_tokens, eot); });
        olvex_full_params p = greedy_no_fallback();
        script.install(p);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        p_nosp = state()->no_speech_prob;
        ASSERT_GT(p_nosp, 0.0f);
        ASSERT_LT(p_nosp, 1.0f);
    }

    enum first_attempt { certain, doubtful_words, repeated_32, repeated_33, same_word_only };
    struct Case {
        const char *  what;
        first_attempt first;
        float         logprob_thold;
        float         nosp_thold;     // < 0: p_nosp times -nosp_thold
        float         entropy_thold;
        bool          whole_ladder;
        int           attempts;
        int           fail_p, fail_h;
        const char *  text;      // nullptr: no segment (a silent window)
        int32_t       first_id;  // the first token of a repetition's segment
    };
    const float at = -1.0f, below = -0.5f;  // the no-speech threshold at p_nosp, at half of it
    const Case  cases[] = {
        {"doubtful words, speech", doubtful_words, -1.0f, 1.0f, 2.4f, true, 2, 1, 0, " w302", 0},
        {"doubtful words, no speech: accepted and silent", doubtful_words, -1.0f, below, 2.4f, true, 1, 0, 0, nullptr, 0},
        {"doubtful words, no speech at the threshold: accepted, not silent", doubtful_words, -1.0f, at, 2.4f, true, 1,
         0, 0, " w300 w321", 0},
        {"certain words, no speech: not silent", certain, -1.0f, below, 2.4f, true, 1, 0, 0, " w300 w321", 0},
        {"mean log-probability at the threshold", certain, 0.0f, 1.0f, 2.4f, true, 1, 0, 0, " w300 w321", 0},
        {"last temperature takes any result", doubtful_words, -1.0f, 1.0f, 2.4f, false, 1, 0, 0, " w300 w321", 0},
        {"32 tokens are not checked for repetition", repeated_32, -1.0f, 1.0f, 2.4f, true, 1, 0, 0, nullptr, 300},
        {"33 tokens are", repeated_33, -1.0f, 1.0f, 2.4f, true, 2, 1, 1, " w302", 0},
        {"entropy at the threshold", same_word_only, -1.0f, 1.0f, 0.0f, true, 1, 0, 0, nullptr, 300},
        {"entropy above the threshold", same_word_only, -1.0f, 1.0f, 1e-3f, true, 2, 1, 1, " w302", 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> first;
        switch (c.first) {
            case certain:
            case doubtful_words: first = doubtful; break;
            case repeated_32:
            case repeated_33:
                first = {b + 5};
                first.insert(first.end(), c.first == repeated_32 ? 30 : 31, 300);
                first.push_back(b + 60);
                break;
            case same_word_only: break;
        }
        decoding_script script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
            if (c.first == same_word_only) {
                // Without timestamps: the first attempt ends at its token limit.
                return st.attempt == 0 ? std::vector<std::pair<int32_t, float>>{{300, 0.0f}}
                                       : next_of({302}, st.n_tokens, eot);
            }
            if (st.attempt > 0) {
                return next_of(later, st.n_tokens, eot);
            }
            if (c.first == doubtful_words && (st.n_tokens == 1 || st.n_tokens == 2)) {
                std::vector<std::pair<int32_t, float>> v = {{first[(size_t) st.n_tokens], 0.0f}};
                for (int k = 0; k < 20; ++k) {
                    v.push_back({400 + k, -0.05f});
                }
                return v;
            }
            return next_of(first, st.n_tokens, eot);
        });
        olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
        if (!c.whole_ladder) {
            p.temperature_inc = 0.0f;
        }
        p.logprob_thold   = c.logprob_thold;
        p.no_speech_thold = c.nosp_thold < 0.0f ? p_nosp * -c.nosp_thold : c.nosp_thold;
        p.entropy_thold   = c.entropy_thold;
        if (c.first == same_word_only) {
            p.no_timestamps = true;
            p.max_tokens    = 40;
        }
        script.install(p);
        const int fail_p = state()->n_fail_p;
        const int fail_h = state()->n_fail_h;
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        if (c.first != same_word_only) {  // without timestamps the prompt differs
            ASSERT_EQ(state()->no_speech_prob, p_nosp);
        }
        EXPECT_EQ(script.attempts(state()), c.attempts);
        EXPECT_EQ(state()->n_fail_p - fail_p, c.fail_p);
        EXPECT_EQ(state()->n_fail_h - fail_h, c.fail_h);
        if (c.first_id != 0) {
            // The accepted text is the first attempt's repetition.
            ASSERT_GE(olvex_full_n_segments(ctx()), 1);
            EXPECT_EQ(olvex_full_get_token_id(ctx(), 0, 0), c.first_id);
        } else if (c.text == nullptr) {
            EXPECT_EQ(olvex_full_n_segments(ctx()), 0);
        } else {
            ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
            EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), c.text);
        }
    }
}

// Earlier text goes before the start sequence only at temperatures below
// 0.5: a window that falls back past them decodes without it, whether the
// text is the caller's prompt or the prompt carried to every window. Here
// the first four attempts (0, 0.2, 0.4, 0.6) are doubtful, each of four
// words drawn among a hundred equal rivals, and the fifth is certain.
TEST_F(ScriptedDecoding, PromptOnlyAtLowTemperatures) {
    const int                  b   = beg;
    const std::vector<int32_t> seq = {b + 5, 300, 301, 302, 303, b + 60};
    const auto                 pcm = noise_seconds(5.0);
    for (const bool carry : {false, true}) {
        SCOPED_TRACE(carry ? "carried prompt" : "initial prompt");
        std::vector<std::vector<int32_t>> prompts;  // the decoded prompt of each attempt
        decoding_script script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
            if (st.n_tokens == 0) {
                const olvex_batch & batch = st.state->batch;
                prompts.emplace_back(batch.token, batch.token + batch.n_tokens);
            }
            if (st.attempt < 4 && st.n_tokens >= 1 && st.n_tokens <= 4) {
                std::vector<std::pair<int32_t, float>> v = {{seq[(size_t) st.n_tokens], 0.0f}};
                for (int k = 0; k < 100; ++k) {
                    v.push_back({400 + k, 0.0f});
                }
                return v;
            }
            return next_of(seq, st.n_tokens, eot);
        });
        olvex_full_params p    = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
        p.no_speech_thold      = 1.0f;  // never a silent window
        p.no_context           = true;
        p.initial_prompt       = "abc";  // three one-byte tokens
        p.carry_initial_prompt = carry;
        script.install(p);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(script.attempts(state()), 5);
        ASSERT_EQ(prompts.size(), 5u);

        const std::vector<int32_t> & start = prompts[4];
        ASSERT_FALSE(start.empty());
        EXPECT_EQ(start.front(), olvex_token_sot(ctx()));
        std::vector<int32_t> with_text = {olvex_token_prev(ctx()), 'a', 'b', 'c'};
        with_text.insert(with_text.end(), start.begin(), start.end());
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(prompts[(size_t) a], with_text) << "attempt " << a;
        }
        EXPECT_EQ(prompts[3], start) << "attempt 3, at 0.6";
        ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
        EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), " w300 w301 w302 w303");
    }
}
