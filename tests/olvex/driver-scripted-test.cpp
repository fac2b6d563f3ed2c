// The driver on a generated model whose every token is chosen by a script
// in the logits filter: segments and times, silent windows, fallback
// counters, wrapping, beam search, the random streams of the decoders, the
// result codes and the callbacks. Parallel runs are in driver-parallel-test.cpp.

#include "driver-scripted.h"
#include "address-limit.h"
#include "log-capture.h"
#include "reference-mt.h"
#include "transcribe-fixtures.h"

#include <cmath>
#include <cstring>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using namespace olvex_test;

TEST_F(ScriptedDecoding, SegmentsTimesPromptsAndCallbacks) {
    const int b = beg;
    // Window 0 closes on a repeated timestamp, so it advances by that time;
    // window 1 ends on a single timestamp, so it takes the rest of the input.
    const std::vector<int32_t> w0 = {b + 5, 300, 301, b + 100, b + 105, 302, b + 1450, b + 1450};
    const std::vector<int32_t> w1 = {b + 10, 303, b + 20};
    decoding_script script([&](const decoding_script::step & st) {
        return next_of(st.window == 0 ? w0 : w1, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    script.install(p);
    callback_log cb;
    cb.install(p);

    const auto pcm = noise_seconds(40.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);

    // A segment's tokens run from its first text token to its closing
    // timestamp; the opening timestamp only gives the start time.
    const std::vector<segment> want = {
        {10, 200, " w300 w301", {300, 301, b + 100}},
        {210, 2900, " w302", {302, b + 1450}},
        {2920, 2940, " w303", {303, b + 20}},
    };
    EXPECT_EQ(segments_of(state()), want);
    EXPECT_EQ(script.windows(state()), 2);
    EXPECT_EQ(cb.progress, (std::vector<int>{0, 72, 100}));
    EXPECT_EQ(cb.new_segments, (std::vector<int>{1, 1, 1}));
    for (const auto & id : cb.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }

    // Every scripted token was certain; a text token's timestamp statistics
    // come from timestamps that were all suppressed.
    const olvex_token_data text = olvex_full_get_token_data(ctx(), 0, 0);
    EXPECT_EQ(text.p, 1.0f);
    EXPECT_EQ(text.log_p, 0.0f);
    EXPECT_EQ(text.timestamp_id, b);
    EXPECT_EQ(text.timestamp_p, 0.0f);
    EXPECT_EQ(text.t0, -1);
    EXPECT_EQ(olvex_full_get_token_data(ctx(), 0, 2).timestamp_id, b + 100);
    EXPECT_STREQ(olvex_full_get_token_text(ctx(), 1, 0), " w302");
    EXPECT_EQ(olvex_full_get_segment_no_speech_prob(ctx(), 0), olvex_full_get_segment_no_speech_prob(ctx(), 1));

    // The text carried to the next run: window 0's tokens, then window 1's
    // (window 1 was prompted with window 0 and put that text back first).
    std::vector<int32_t> carried = w0;
    carried.insert(carried.end(), w1.begin(), w1.end());
    EXPECT_EQ(state()->past_prompt, carried);

    // A second run with the same parameters gives the same result.
    callback_log cb2;
    cb2.install(p);
    decoding_script again([&](const decoding_script::step & st) {
        return next_of(st.window == 0 ? w0 : w1, st.n_tokens, eot);
    });
    again.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(segments_of(state()), want);
}

// print_realtime: the library's own print of each segment as it is made,
// with its times or as bare text; the parallel entry's chunks print nothing.
TEST_F(ScriptedDecoding, RealtimePrintOfEachSegment) {
    const int b = beg;
    struct print_case {
        const char * what;
        bool         realtime;
        bool         times;
        int          processors;
        const char * printed;
    };
    const print_case cases[] = {
        {"with times", true, true, 1,
         "[00:00:00.100 --> 00:00:02.000]   w300\n[00:00:02.000 --> 00:00:04.000]   w301\n"},
        {"bare text", true, false, 1, " w300 w301"},
        {"not asked", false, true, 1, ""},
        {"parallel chunks", true, true, 2, ""},
    };
    const auto pcm = noise_seconds(10.0);
    for (const print_case & c : cases) {
        SCOPED_TRACE(c.what);
        decoding_script script([&](const decoding_script::step & st) {
            return next_of({b + 5, 300, b + 100, b + 100, 301, b + 200}, st.n_tokens, eot);
        });
        olvex_full_params p = greedy_no_fallback();
        p.print_realtime    = c.realtime;
        p.print_timestamps  = c.times;
        script.install(p);
        testing::internal::CaptureStdout();
        const int rc = olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), c.processors);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        ASSERT_EQ(rc, 0);
        EXPECT_GE(olvex_full_n_segments(ctx()), 2);
    }
}

// A window that opens with text takes its start from that token's most
// likely timestamp, a guess the closing timestamp can contradict: the
// segment may then not end before it starts.
TEST_F(ScriptedDecoding, SegmentOpeningWithTextNeverEndsBeforeItStarts) {
    const int       b = beg;
    decoding_script script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
        if (st.n_tokens == 0) {
            return {{300, 0.0f}, {b + 50, -1.0f}};  // text wins; its likeliest timestamp is 1 s
        }
        return next_of({300, b + 20}, st.n_tokens, eot);  // closed at 0.4 s
    });
    olvex_full_params p = greedy_no_fallback();
    script.install(p);

    const auto pcm = noise_seconds(10.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(olvex_full_get_token_data(ctx(), 0, 0).timestamp_id, b + 50);
    const std::vector<segment> want = {{40, 40, " w300", {300, b + 20}}};
    EXPECT_EQ(segments_of(state()), want);
}

// The last window's closing timestamp can point past the end of the audio;
// the segment still ends with the input.
TEST_F(ScriptedDecoding, SegmentsEndWithTheInput) {
    const int       b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b + 5, 300, b + 600}, st.n_tokens, eot);  // closed at 12 s of a 10 s input
    });
    olvex_full_params p = greedy_no_fallback();
    script.install(p);

    const auto pcm = noise_seconds(10.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    const int64_t              end  = olvex_n_len(ctx());
    const std::vector<segment> want = {{10, end, " w300", {300, b + 600}}};
    EXPECT_EQ(segments_of(state()), want);
}

// With speaker turns on, a turn token marks the segment it ends and no
// other: the next segment starts without one.
TEST_F(ScriptedDecoding, SpeakerTurnMarksOnlyTheSegmentItEnds) {
    const int     b    = beg;
    const int32_t solm = olvex_token_solm(ctx());
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b + 5, 300, solm, b + 100, b + 105, 301, b + 200, b + 205, 302, b + 300}, st.n_tokens,
                       eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.tinydiarize       = true;
    script.install(p);

    const auto pcm = noise_seconds(10.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 3);
    EXPECT_TRUE(olvex_full_get_segment_speaker_turn_next(ctx(), 0));
    EXPECT_FALSE(olvex_full_get_segment_speaker_turn_next(ctx(), 1));
    EXPECT_FALSE(olvex_full_get_segment_speaker_turn_next(ctx(), 2));
}

TEST_F(ScriptedDecoding, SilentWindowsAdvanceWithoutText) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b + 5, 300, b + 100, b + 100}, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.no_speech_thold   = -1.0f;  // every window counts as no speech…
    p.logprob_thold     = 1.0f;   // …with a mean log-probability below this
    script.install(p);
    callback_log cb;
    cb.install(p);
    const auto pcm = noise_seconds(12.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(olvex_full_n_segments(ctx()), 0);
    EXPECT_TRUE(cb.new_segments.empty());
    // Each silent window still advances by its last timestamp: 2 s.
    EXPECT_EQ(script.windows(state()), 6);
    EXPECT_TRUE(state()->past_prompt.empty());
}

TEST_F(ScriptedDecoding, FallbackOnLowLogProbability) {
    const int b = beg;
    // Attempt 0 picks two tokens of probability about 0.05 each; later
    // attempts are certain.
    decoding_script script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
        const std::vector<int32_t> seq = {b + 5, 300, 321, b + 60};
        if (st.attempt == 0 && (st.n_tokens == 1 || st.n_tokens == 2)) {
            std::vector<std::pair<int32_t, float>> v = {{seq[(size_t) st.n_tokens], 0.0f}};
            for (int k = 0; k < 20; ++k) {
                v.push_back({400 + k, -0.05f});
            }
            return v;
        }
        return next_of(seq, st.n_tokens, eot);
    });
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);  // the whole ladder
    p.no_speech_thold   = 1.0f;
    script.install(p);
    const int fail_p = state()->n_fail_p;
    const int fail_h = state()->n_fail_h;
    const auto pcm = noise_seconds(5.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(script.attempts(state()), 2);
    EXPECT_EQ(state()->n_fail_p - fail_p, 1);
    EXPECT_EQ(state()->n_fail_h - fail_h, 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), " w300 w321");
    EXPECT_EQ(olvex_full_get_token_data(ctx(), 0, 0).p, 1.0f);  // from the accepted attempt

    // At the last temperature the result is accepted however it scores.
    p.temperature_inc = 0.0f;
    decoding_script low([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
        if (st.n_tokens == 1) {
            std::vector<std::pair<int32_t, float>> v = {{300, 0.0f}};
            for (int k = 0; k < 20; ++k) {
                v.push_back({400 + k, -0.05f});
            }
            return v;
        }
        return next_of({b + 5, 300, b + 60}, st.n_tokens, eot);  // one window: ends on a single timestamp
    });
    low.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(low.attempts(state()), 1);
    EXPECT_EQ(olvex_full_n_segments(ctx()), 1);
}

TEST_F(ScriptedDecoding, FallbackOnRepetitiveText) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        std::vector<int32_t> seq = {b + 5};
        if (st.attempt == 0) {
            seq.insert(seq.end(), 40, 300);  // 40 times the same word: no entropy
        } else {
            seq.push_back(301);
        }
        seq.push_back(b + 100);
        return next_of(seq, st.n_tokens, eot);
    });
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    script.install(p);
    const int fail_p = state()->n_fail_p;
    const int fail_h = state()->n_fail_h;
    const auto pcm = noise_seconds(5.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(state()->n_fail_h - fail_h, 1);
    EXPECT_EQ(state()->n_fail_p - fail_p, 1);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), " w301");
}

TEST_F(ScriptedDecoding, MaxLenAndSplitOnWord) {
    const int b = beg;
    // " w300" "x" " w301": the middle token continues the word before it.
    const std::vector<int32_t> seq = {b + 5, 300, 'x', 301, b + 100};
    struct Case {
        bool                     split_on_word;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {false, {" w300", "x", " w301"}},
        {true, {" w300x", " w301"}},
    };
    const auto pcm = noise_seconds(5.0);
    for (const Case & c : cases) {
        decoding_script script([&](const decoding_script::step & st) { return next_of(seq, st.n_tokens, eot); });
        olvex_full_params p = greedy_no_fallback();
        p.token_timestamps  = true;
        p.max_len           = 1;
        p.split_on_word     = c.split_on_word;
        script.install(p);
        callback_log cb;
        cb.install(p);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(olvex_full_n_segments(ctx()), (int) c.texts.size()) << c.split_on_word;
        EXPECT_EQ(cb.new_segments, (std::vector<int>{(int) c.texts.size()}));
        int64_t last = 0;
        for (int i = 0; i < olvex_full_n_segments(ctx()); ++i) {
            EXPECT_EQ(olvex_full_get_segment_text(ctx(), i), c.texts[(size_t) i]) << i;
            const int64_t t0 = olvex_full_get_segment_t0(ctx(), i);
            const int64_t t1 = olvex_full_get_segment_t1(ctx(), i);
            EXPECT_GE(t0, last) << i;
            EXPECT_LE(t0, t1) << i;
            last = t0;
        }
        EXPECT_EQ(olvex_full_get_segment_t0(ctx(), 0), 10);
        EXPECT_EQ(olvex_full_get_segment_t1(ctx(), (int) c.texts.size() - 1), 200);
        // Every token has a time now.
        for (int i = 0; i < olvex_full_n_segments(ctx()); ++i) {
            for (int j = 0; j < olvex_full_n_tokens(ctx(), i); ++j) {
                EXPECT_GE(olvex_full_get_token_t0(ctx(), i, j), 0);
                EXPECT_LE(olvex_full_get_token_t0(ctx(), i, j), olvex_full_get_token_t1(ctx(), i, j));
            }
        }
    }
}

TEST_F(ScriptedDecoding, BeamSearchFindsThePathGreedyMisses) {
    const int b = beg;
    // The likelier first word (0.6) leads to a coin toss, the other (0.4)
    // to a certain second word: the second path is the likelier whole.
    auto rule = [&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
        switch (st.n_tokens) {
            case 0: return {{b + 5, 0.0f}};
            case 1: return {{300, std::log(0.6f)}, {301, std::log(0.4f)}};
            case 2:
                if (st.tokens[1].id == 300) {
                    return {{302, std::log(0.5f)}, {303, std::log(0.5f)}};
                }
                return {{304, 0.0f}};
            case 3: return {{b + 100, 0.0f}};
            default: return {{eot, 0.0f}};
        }
    };
    const auto pcm = noise_seconds(5.0);

    decoding_script greedy(rule);
    olvex_full_params g = greedy_no_fallback();
    greedy.install(g);
    ASSERT_EQ(olvex_full(ctx(), g, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), " w300 w302");

    for (int beam_size : {2, 5}) {
        decoding_script   beam(rule);
        olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
        p.beam_size         = beam_size;
        p.temperature_inc   = 0.0f;
        beam.install(p);
        const int n_sample = state()->n_sample;
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
        EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 0), " w301 w304") << beam_size;
        EXPECT_GT(state()->n_sample, n_sample);
        EXPECT_NEAR(olvex_full_get_token_data(ctx(), 0, 0).log_p, std::log(0.4f), 1e-5);
    }
}

TEST_F(ScriptedDecoding, EachDecoderDrawsFromItsOwnStreamAndDecoderZeroContinues) {
    const int b = beg;
    // Four flat draws over 50 words between two certain timestamps.
    decoding_script script([&](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
        if (st.n_tokens == 0) {
            return {{b + 1, 0.0f}};
        }
        if (st.n_tokens <= 4) {
            std::vector<std::pair<int32_t, float>> v;
            for (int k = 0; k < 50; ++k) {
                v.push_back({300 + k, 0.0f});
            }
            return v;
        }
        return {{st.n_tokens == 5 ? b + 20 : eot, 0.0f}};
    });
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.temperature       = 0.5f;
    p.temperature_inc   = 0.0f;
    p.best_of           = 5;
    script.install(p);
    p.n_threads = 3;  // the streams must not depend on the threads
    state_ptr fresh(olvex_init_state(ctx()));
    ASSERT_NE(fresh, nullptr);
    const auto pcm = noise_seconds(5.0);

    // Each step of a decoder takes one draw (two outputs), certain or not.
    auto expected = [](reference_mt & g) {
        std::vector<int32_t> ids;
        g.next_unit();
        for (int k = 0; k < 4; ++k) {
            ids.push_back(300 + (int32_t) std::floor(g.next_unit() * 50));
        }
        g.next_unit();
        g.next_unit();
        return ids;
    };
    auto drawn = [&](int j) {
        std::vector<int32_t> ids;
        const auto &         toks = fresh->decoders[j].sequence.tokens;
        for (size_t k = 1; k < 5 && k < toks.size(); ++k) {
            ids.push_back(toks[k].id);
        }
        return ids;
    };

    reference_mt decoder0(0);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(olvex_full_with_state(ctx(), fresh.get(), p, pcm.data(), (int) pcm.size()), 0);
        EXPECT_EQ(drawn(0), expected(decoder0)) << "run " << run << ", decoder 0 continues its stream";
        for (int j = 1; j < 5; ++j) {
            reference_mt seeded((uint32_t) j);
            EXPECT_EQ(drawn(j), expected(seeded)) << "run " << run << ", decoder " << j;
        }
    }
}

TEST_F(ScriptedDecoding, ResultCodes) {
    const int b = beg;
    const std::vector<int32_t> seq = {b + 10, 300, b + 100};
    const auto pcm = noise_seconds(5.0);

    // Abort-callback calls before the prompt's decode returns: the encode's,
    // then the prompt's own.
    struct counter {
        int calls   = 0;
        int abort_at = -1;
        int at_first_filter = -1;
    } count;
    auto abort_cb = [](void * ud) {
        auto * c = (counter *) ud;
        return ++c->calls == c->abort_at;
    };
    {
        decoding_script script([&](const decoding_script::step & st) {
            if (count.at_first_filter < 0) {
                count.at_first_filter = count.calls;
            }
            return next_of(seq, st.n_tokens, eot);
        });
        olvex_full_params p        = greedy_no_fallback();
        p.abort_callback           = abort_cb;
        p.abort_callback_user_data = &count;
        script.install(p);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_GE(count.at_first_filter, 2);
    }
    const int prompt_call = count.at_first_filter;

    struct Case {
        const char *                            name;
        std::function<void(olvex_full_params &)> change;
        int                                     code;
        const char *                            message;
    };
    const Case cases[] = {
        {"too many decoders", [](olvex_full_params & p) { p.best_of = 9; }, -4,
         "olvex_full_with_state: too many decoders requested (9), max = 8\n"},
        {"beam wider than 8", [](olvex_full_params & p) { p.strategy = OLVEX_SAMPLING_BEAM_SEARCH; p.beam_size = 9; }, -4,
         "olvex_full_with_state: too many decoders requested (9), max = 8\n"},
        {"audio context", [](olvex_full_params & p) { p.audio_ctx = 1501; }, -5,
         "olvex_full_with_state: audio_ctx is larger than the maximum allowed (1501 > 1500)\n"},
        {"abort in the encoder", [&](olvex_full_params & p) { count = {}; count.abort_at = 1; p.abort_callback = abort_cb; p.abort_callback_user_data = &count; },
         -6, "olvex_full_with_state: failed to encode\n"},
        {"abort in the prompt", [&](olvex_full_params & p) { count = {}; count.abort_at = prompt_call; p.abort_callback = abort_cb; p.abort_callback_user_data = &count; },
         -8, "olvex_full_with_state: failed to decode\n"},
        {"abort in a step", [&](olvex_full_params & p) { count = {}; count.abort_at = prompt_call + 1; p.abort_callback = abort_cb; p.abort_callback_user_data = &count; },
         -9, "olvex_full_with_state: failed to decode\n"},
        {"strategy", [](olvex_full_params & p) { const int seven = 7; std::memcpy(&p.strategy, &seven, sizeof(seven)); }, -10,
         "olvex_full_with_state: invalid strategy 7\n"},
        {"negative offset", [](olvex_full_params & p) { p.offset_ms = -10; }, -10, "offset_ms"},
        {"negative duration", [](olvex_full_params & p) { p.duration_ms = -10; }, -10, "duration_ms"},
        {"invalid expression", [](olvex_full_params & p) { p.suppress_regex = "([0-9"; }, -10, "suppress_regex"},
        {"prompt without tokens", [](olvex_full_params & p) { p.prompt_n_tokens = 3; }, -10, "prompt_tokens"},
        {"prompt token out of range", [](olvex_full_params & p) {
             static const olvex_token bad[] = {300, 60000};
             p.prompt_tokens = bad;
             p.prompt_n_tokens = 2;
         }, -10, "prompt_tokens[1] = 60000"},
    };
    for (const Case & c : cases) {
        decoding_script   script([&](const decoding_script::step & st) { return next_of(seq, st.n_tokens, eot); });
        olvex_full_params p = greedy_no_fallback();
        script.install(p);
        c.change(p);
        log_capture log;
        EXPECT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), c.code) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
        EXPECT_EQ(log.errors().size(), 1u) << c.name << ": " << log.text();
    }

    // Language detection on a state that has no audio at all.
    {
        state_ptr         fresh(olvex_init_state(ctx()));
        olvex_full_params p = greedy_no_fallback();
        p.language          = "auto";
        log_capture log;
        EXPECT_EQ(olvex_full_with_state(ctx(), fresh.get(), p, nullptr, 0), -3);
        EXPECT_TRUE(log.contains("olvex_full_with_state: failed to auto-detect language\n"));
    }

    // The state works normally after every failure.
    decoding_script   script([&](const decoding_script::step & st) { return next_of(seq, st.n_tokens, eot); });
    olvex_full_params p = greedy_no_fallback();
    script.install(p);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(olvex_full_n_segments(ctx()), 1);
}

TEST_F(ScriptedDecoding, EncoderBeginRefusalEndsTheRunWithSuccess) {
    olvex_full_params p = greedy_no_fallback();
    int               asked = 0;
    p.encoder_begin_callback           = [](olvex_context *, olvex_state *, void * ud) {
        ++*(int *) ud;
        return false;
    };
    p.encoder_begin_callback_user_data = &asked;
    log_capture log;
    const auto  pcm = noise_seconds(5.0);
    EXPECT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(olvex_full_n_segments(ctx()), 0);
    EXPECT_TRUE(log.contains("olvex_full_with_state: encoder_begin_callback returned false - aborting\n"));
}

TEST_F(ScriptedDecoding, OddInputsGiveSaneResults) {
    const int b = beg;
    const std::vector<int32_t> seq = {b + 10, 300, b + 100};
    const auto pcm = noise_seconds(10.0);

    struct Case {
        const char *                             name;
        std::function<void(olvex_full_params &)> change;
        int                                      segments;
        int                                      attempts;
    };
    const Case cases[] = {
        {"offset past the end", [](olvex_full_params & p) { p.offset_ms = 20000; }, 0, 0},
        {"duration past the end", [](olvex_full_params & p) { p.duration_ms = 100000; }, 1, 1},
        {"beam of zero", [](olvex_full_params & p) { p.strategy = OLVEX_SAMPLING_BEAM_SEARCH; p.beam_size = 0; p.best_of = -1; }, 1, 1},
        {"ladder above one", [](olvex_full_params & p) { p.temperature = 1.5f; p.temperature_inc = 0.2f; p.best_of = 2; }, 1, 1},
        {"tiny ladder step", [](olvex_full_params & p) { p.temperature = 0.999f; p.temperature_inc = 1e-9f; p.best_of = 1; }, 1, 1},
        {"no threads", [](olvex_full_params & p) { p.n_threads = 0; }, 1, 1},
    };
    for (const Case & c : cases) {
        decoding_script   script([&](const decoding_script::step & st) { return next_of(seq, st.n_tokens, eot); });
        olvex_full_params p = greedy_no_fallback();
        p.audio_ctx         = k_driver_audio_ctx;
        script.install(p);
        c.change(p);
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0) << c.name;
        EXPECT_EQ(olvex_full_n_segments(ctx()), c.segments) << c.name;
        EXPECT_EQ(script.attempts(state()), c.attempts) << c.name;
        EXPECT_EQ(olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), 2), 0) << c.name;
    }
}

TEST_F(ScriptedDecoding, LanguagesOfAMultilingualModel) {
    olvex_tools::model_spec spec = scripted_model_spec();
    spec.n_vocab                 = 51865;  // 99 languages
    std::vector<uint8_t> bytes   = olvex_tools::model_bytes(spec);
    ctx_ptr              multi   = load_bytes(bytes, cpu_params(), true);
    ASSERT_NE(multi, nullptr);
    const int32_t b = olvex_token_beg(multi.get());
    const auto    pcm = noise_seconds(5.0);

    struct Case {
        const char * language;
        int          code;
        int          lang_id;
    };
    const Case cases[] = {{"de", 0, 2}, {"german", 0, 2}, {"xx", -10, -1}, {"yue", -10, -1}};
    for (const Case & c : cases) {
        decoding_script script([&](const decoding_script::step & st) {
            return next_of({b + 10, 300, b + 100}, st.n_tokens, olvex_token_eot(multi.get()));
        });
        olvex_full_params p = greedy_no_fallback();
        p.language          = c.language;
        script.install(p);
        log_capture log;
        EXPECT_EQ(olvex_full(multi.get(), p, pcm.data(), (int) pcm.size()), c.code) << c.language;
        if (c.code == 0) {
            EXPECT_EQ(olvex_full_lang_id(multi.get()), c.lang_id) << c.language;
            EXPECT_EQ(olvex_full_n_segments(multi.get()), 1);
        } else {
            EXPECT_EQ(script.filter_calls(), 0) << c.language;  // nothing was decoded
            EXPECT_TRUE(log.contains("language")) << log.text();
        }
    }
}

// The self-attention cache grows when more decoders are needed; when it
// cannot, the run fails with its code, and the next run on the same state
// makes the cache again instead of using the missing one. The growth is
// made impossible by a limit on the address space, in a child process.
TEST(ScriptedDecodingLimits, CacheThatCannotGrowFailsTheRunAndTheStateRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__) || defined(__APPLE__)
    GTEST_SKIP() << "needs an enforced address-space limit on a native, unsanitized build";
#else
    olvex_tools::model_spec spec = scripted_model_spec();
    spec.n_text_ctx              = 4096;  // a 12 MB cache for one decoder, 120 MB for eight
    spec.n_text_state            = 256;
    spec.n_audio_state           = 256;
    spec.n_text_head             = 4;
    spec.n_audio_head            = 4;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec);
    const auto           pcm   = noise_seconds(3.0);

    auto child = [&]() -> int {
        ctx_ptr ctx = load_bytes(bytes, cpu_params(), true);
        if (ctx == nullptr) {
            return 10;
        }
        const int32_t b = olvex_token_beg(ctx.get());
        const int32_t e = olvex_token_eot(ctx.get());
        decoding_script script([&](const decoding_script::step & st) { return next_of({b + 10, 300, b + 100}, st.n_tokens, e); });
        olvex_full_params beam = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
        beam.beam_size         = 8;
        beam.temperature_inc   = 0.0f;
        script.install(beam);
        // Warm up every buffer of a run with one decoder, then cap the address space.
        olvex_full_params one = greedy_no_fallback();
        script.install(one);
        if (olvex_full(ctx.get(), one, pcm.data(), (int) pcm.size()) != 0) {
            return 11;
        }
        rlimit old{};
        if (!cap_address_space(48u << 20, &old)) {
            return 12;
        }
        const int code = olvex_full(ctx.get(), beam, pcm.data(), (int) pcm.size());
        setrlimit(RLIMIT_AS, &old);
        if (code != -7) {
            return 13;
        }
        if (olvex_full(ctx.get(), one, pcm.data(), (int) pcm.size()) != 0 || olvex_full_n_segments(ctx.get()) != 1) {
            return 14;
        }
        return olvex_full(ctx.get(), beam, pcm.data(), (int) pcm.size()) == 0 ? 0 : 15;
    };
    EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(ScriptedDecoding, TokenTimesNeedTheRunsOwnSamples) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) { return next_of({b + 10, 300, 301, b + 100}, st.n_tokens, eot); });
    olvex_full_params p = greedy_no_fallback();
    p.token_timestamps  = true;
    script.install(p);
    const auto pcm = noise_seconds(5.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_GE(olvex_full_get_token_t0(ctx(), 0, 0), 0);
    // The state keeps nothing of the recording once the run is over.
    EXPECT_EQ(state()->energy.size(), 0);
    EXPECT_EQ(state()->energy.cache_bytes(), 0u);

    // Again on the spectrogram alone: there is no energy to time tokens by.
    log_capture log;
    ASSERT_EQ(olvex_full(ctx(), p, nullptr, 0), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 1);
    EXPECT_TRUE(log.contains("no signal data available"));
    EXPECT_EQ(olvex_full_get_token_t0(ctx(), 0, 0), -1);
    EXPECT_EQ(olvex_full_get_token_t1(ctx(), 0, 0), -1);
}

// A carried prompt longer than the text context keeps its last tokens: one
// below a context of three, else all but one place of the context.
TEST_F(ScriptedDecoding, CarriedPromptLongerThanTheTextContext) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        return next_of(st.window == 0 ? std::vector<int32_t>{b + 10, 300, b + 1400, b + 1400}
                                      : std::vector<int32_t>{b + 10, 301, b + 20},
                       st.n_tokens, eot);
    });
    const struct {
        const char *         prompt;  // one-byte tokens
        int                  max_text_ctx;
        const char *         line;
        std::vector<int32_t> carried;
    } cases[] = {
        {"abc", 1, "initial prompt is too long (3 tokens), will use only the last 1 tokens\n", {'c'}},
        {"abcd", 3, "initial prompt is too long (4 tokens), will use only the last 2 tokens\n", {'c', 'd'}},
    };
    const auto pcm = noise_seconds(40.0);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.max_text_ctx);
        state()->carried_prompt.clear();  // carried over from the case before
        olvex_full_params p    = greedy_no_fallback();
        p.initial_prompt       = c.prompt;
        p.carry_initial_prompt = true;
        p.n_max_text_ctx       = c.max_text_ctx;
        p.no_context           = false;
        script.install(p);
        log_capture log;
        const int windows_before = script.windows(state());
        ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(state()->carried_prompt, c.carried);
        EXPECT_EQ(olvex_full_n_segments(ctx()), 2);
        EXPECT_EQ(script.windows(state()) - windows_before, 2);
    }
}

TEST_F(ScriptedDecoding, TimesMapBackToTheInputAfterVoiceActivityFiltering) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) { return next_of({b + 10, 300, b + 11, b + 11, 301, b + 100}, st.n_tokens, eot); });
    olvex_full_params p = greedy_no_fallback();
    p.token_timestamps  = true;
    script.install(p);
    const auto pcm = noise_seconds(5.0);
    ASSERT_EQ(olvex_full(ctx(), p, pcm.data(), (int) pcm.size()), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 2);  // [20, 22] and [22, 200]

    // Speech at 1-2 s and 5-7 s of the input became 0-1 s and 1-3 s.
    olvex_state * s       = state();
    s->has_vad_segments   = true;
    s->vad_segments       = {{100, 200, 0, 100}, {500, 700, 100, 300}};
    s->vad_mapping_table  = {{0, 100}, {100, 200}, {100, 500}, {300, 700}};
    EXPECT_EQ(olvex_full_get_segment_t0(ctx(), 0), 100 + 20);
    // 22 maps to 122; a segment lasts at least 0.1 s.
    EXPECT_EQ(olvex_full_get_segment_t1(ctx(), 0), 130);
    EXPECT_EQ(olvex_full_get_segment_t1(ctx(), 1), 500 + 100);
    EXPECT_EQ(olvex_full_n_vad_segments(ctx()), 2);
    EXPECT_EQ(olvex_full_get_vad_segment_t0(ctx(), 1), 500);
    EXPECT_EQ(olvex_full_get_vad_segment_t1(ctx(), 1), 700);

    // Token times: inside a speech segment, in a gap, and never computed.
    olvex_token_data & tok = s->result_all[1].tokens[0];
    struct Case {
        int64_t t0, t1, want0, want1;
    };
    const Case cases[] = {
        {50, 60, 150, 160},   // inside the first segment
        {100, 100, 200, 201}, // at its end; the end comes at least 1 after the start
        {150, 250, 550, 650}, // inside the second
        {-1, -1, -1, -1},     // not computed: stays unset
        {400, 500, 700, 700}, // past the last segment: its end (and the end is no earlier than the start + 1 only when mapped apart)
    };
    for (const Case & c : cases) {
        tok.t0 = c.t0;
        tok.t1 = c.t1;
        EXPECT_EQ(olvex_full_get_token_t0(ctx(), 1, 0), c.want0) << c.t0;
        EXPECT_EQ(olvex_full_get_token_t1(ctx(), 1, 0), std::max(c.want1, c.want0 < 0 ? c.want1 : c.want0 + 1)) << c.t1;
        EXPECT_EQ(olvex_full_get_token_data(ctx(), 1, 0).t0, c.t0);  // the record itself is not mapped
    }
    // A gap between two segments: the earlier end up to its midpoint, then the later start.
    s->vad_segments = {{100, 200, 0, 100}, {500, 700, 200, 400}};
    tok.t0          = 140;
    EXPECT_EQ(olvex_full_get_token_t0(ctx(), 1, 0), 200);
    tok.t0 = 160;
    EXPECT_EQ(olvex_full_get_token_t0(ctx(), 1, 0), 500);
    s->has_vad_segments = false;
    s->vad_segments.clear();
    s->vad_mapping_table.clear();
}

TEST_F(ScriptedDecoding, ContextWithoutADefaultStateAndBadIndices) {
    ctx_ptr bare = load_bytes(model_bytes(), cpu_params(), false);
    ASSERT_NE(bare, nullptr);
    const auto pcm = noise_seconds(2.0);
    {
        log_capture       log;
        olvex_full_params p = greedy_no_fallback();
        EXPECT_EQ(olvex_full(bare.get(), p, pcm.data(), (int) pcm.size()), -1);
        EXPECT_EQ(olvex_full_parallel(bare.get(), p, pcm.data(), (int) pcm.size(), 2), -1);
        EXPECT_EQ(log.errors().size(), 2u);
    }

    // An index outside the results stops the process with a clear line,
    // never a read past the list. The child forks in place (the library's
    // threads have all joined), which also works under the Arm emulator,
    // where re-running the program is not possible.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(olvex_full_get_segment_text(ctx(), olvex_full_n_segments(ctx())), "OLVEX_ASSERT");
    EXPECT_DEATH(olvex_full_get_token_id(ctx(), 0, 100000), "OLVEX_ASSERT");
}
