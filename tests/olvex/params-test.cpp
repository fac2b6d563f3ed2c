// Defaults of the transcription parameters.

#include "olvex-impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>
#include <thread>

// Pins the defaults a caller gets without setting anything, and checks that the two ways of
// obtaining them agree. The first test reads the record returned by value: the search widths for
// both strategies, the other fields for greedy only. The second compares the heap-allocated record
// with that value field by field, so a changed default needs an edit only in the first test.
TEST(Params, DefaultsPerStrategy) {
    struct Case {
        int strategy;
        int best_of, beam_size;
    };
    // Each strategy sets one of the two widths to 5 and leaves the other at -1.
    const Case cases[] = {{OLVEX_SAMPLING_GREEDY, 5, -1}, {OLVEX_SAMPLING_BEAM_SEARCH, -1, 5}};
    for (const Case & c : cases) {
        const olvex_full_params p = olvex_full_default_params((olvex_sampling_strategy) c.strategy);
        EXPECT_EQ((int) p.strategy, c.strategy);
        EXPECT_EQ(p.best_of, c.best_of) << c.strategy;
        EXPECT_EQ(p.beam_size, c.beam_size) << c.strategy;
    }

    const olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    const int hw = (int) std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 gives
    // 1, 2 gives 2 and 16 gives 4.
    EXPECT_EQ(p.n_threads, std::max(1, std::min(4, hw)));
    EXPECT_EQ(p.n_max_text_ctx, 16384);
    EXPECT_TRUE(p.no_context);
    EXPECT_TRUE(p.print_progress);
    EXPECT_TRUE(p.print_timestamps);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_FALSE(p.no_timestamps);
    EXPECT_FALSE(p.token_timestamps);
    ASSERT_NE(p.language, nullptr);
    EXPECT_STREQ(p.language, "en");  // detection is asked for explicitly, never by default
    EXPECT_FALSE(p.detect_language);
    // Exact comparison works because both sides are the same rounded float; a double literal 0.01
    // would not be equal.
    EXPECT_EQ(p.word_thold, 0.01f);
    EXPECT_EQ(p.word_sum_thold, 0.01f);
    EXPECT_EQ(p.temperature, 0.0f);
    // From 0.0, this step gives the temperature ladder six entries, ending at about 1.0.
    EXPECT_EQ(p.temperature_inc, 0.2f);
    EXPECT_EQ(p.max_initial_ts, 1.0f);
    // At -1 a sequence's score is its log-probability sum divided by its length: -6 over 3 tokens
    // scores -2.
    EXPECT_EQ(p.length_penalty, -1.0f);
    EXPECT_EQ(p.entropy_thold, 2.4f);
    EXPECT_EQ(p.logprob_thold, -1.0f);
    EXPECT_EQ(p.no_speech_thold, 0.6f);
    EXPECT_EQ(p.beam_patience, -1.0f);
    EXPECT_EQ(p.grammar_penalty, 100.0f);
    EXPECT_EQ(p.suppress_regex, nullptr);
    EXPECT_EQ(p.initial_prompt, nullptr);
    EXPECT_EQ(p.prompt_tokens, nullptr);
    EXPECT_EQ(p.new_segment_callback, nullptr);
    EXPECT_EQ(p.logits_filter_callback, nullptr);
    EXPECT_FALSE(p.vad);
    EXPECT_EQ(p.vad_params.threshold, 0.5f);
    EXPECT_EQ(p.vad_params.min_speech_duration_ms, 250);
    EXPECT_EQ(p.vad_params.min_silence_duration_ms, 100);
    // The largest finite float, so no finite duration exceeds it.
    EXPECT_EQ(p.vad_params.max_speech_duration_s, FLT_MAX);
    EXPECT_EQ(p.vad_params.speech_pad_ms, 30);
    EXPECT_EQ(p.vad_params.samples_overlap, 0.1f);
}

TEST(Params, HeapRecordEqualsTheValue) {
    for (auto s : {OLVEX_SAMPLING_GREEDY, OLVEX_SAMPLING_BEAM_SEARCH}) {
        // The deleter hands the record back to olvex_free_params, even when the assertion below
        // leaves the test early.
        std::unique_ptr<olvex_full_params, void (*)(olvex_full_params *)> p(olvex_full_default_params_by_ref(s),
                                                                            olvex_free_params);
        ASSERT_NE(p, nullptr);
        const olvex_full_params v = olvex_full_default_params(s);
        // Field by field: every byte of each field, padding aside.
#define SAME(f) EXPECT_EQ(std::memcmp(&p->f, &v.f, sizeof(v.f)), 0) << #f
        SAME(strategy); SAME(n_threads); SAME(n_max_text_ctx); SAME(offset_ms); SAME(duration_ms);
        SAME(translate); SAME(no_context); SAME(no_timestamps); SAME(single_segment); SAME(print_special);
        SAME(print_progress); SAME(print_realtime); SAME(print_timestamps); SAME(token_timestamps);
        SAME(word_thold); SAME(word_sum_thold); SAME(max_len); SAME(split_on_word); SAME(max_tokens);
        SAME(debug_mode); SAME(audio_ctx); SAME(tinydiarize); SAME(suppress_regex); SAME(initial_prompt);
        // For pointer fields such as language this compares addresses, not text, so both calls
        // must return the very same string.
        SAME(carry_initial_prompt); SAME(prompt_tokens); SAME(prompt_n_tokens); SAME(language);
        SAME(detect_language); SAME(suppress_blank); SAME(suppress_nst); SAME(temperature); SAME(max_initial_ts);
        SAME(length_penalty); SAME(temperature_inc); SAME(entropy_thold); SAME(logprob_thold);
        SAME(no_speech_thold); SAME(best_of); SAME(beam_size); SAME(beam_patience); SAME(new_segment_callback);
        SAME(progress_callback); SAME(encoder_begin_callback); SAME(abort_callback); SAME(logits_filter_callback);
        SAME(grammar_rules); SAME(n_grammar_rules); SAME(start_rule_index); SAME(grammar_penalty); SAME(vad);
        // Nothing compares the records as a whole, so a field added to the parameters needs its
        // own SAME entry.
        SAME(vad_model_path); SAME(vad_params.threshold); SAME(vad_params.max_speech_duration_s);
#undef SAME
    }
    // unique_ptr never calls its deleter on null, so this call is what exercises the null case.
    olvex_free_params(nullptr);  // ignored
}
