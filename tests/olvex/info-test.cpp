// Model figures, timings and the system-information text.

#include "log-capture.h"
#include "model-fixtures.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace olvex_test;

// Checks what the library reports about itself: timing figures, model class, the features text,
// log routing, and how its functions treat null handles. Most tests build a small model from
// spec_unit and load it through load_spec, which gives the context a default state only when
// asked, so one fixture serves both the stateless and the stateful paths. Messages are read back
// through a log_capture, so each capture is opened just before the calls whose lines are counted.
// Timing counters are written straight into the state, which makes the averages exact.
TEST(OlvexInfo, ContextWithoutStateHasNoTimingsAndPrintsLoadAndTotal) {
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(olvex_get_timings(ctx.get()), nullptr);
    {
        log_capture log;
        EXPECT_EQ(olvex_get_logits(ctx.get()), nullptr);
        EXPECT_EQ(olvex_n_len(ctx.get()), 0);
        // One error from each of the two calls. The capture ends with this block, so these lines
        // do not enter the count of three below.
        EXPECT_EQ(log.errors().size(), 2u);
    }

    log_capture log;
    olvex_print_timings(ctx.get());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0].text, "\n");
    // rfind with position 0 can match only at the start, so this is a prefix test; the measured
    // time after the label differs from run to run and is left unchecked.
    EXPECT_EQ(lines[1].text.rfind("olvex_print_timings:     load time = ", 0), 0u);
    EXPECT_EQ(lines[2].text.rfind("olvex_print_timings:    total time = ", 0), 0u);
}

// Counters hold microseconds and the results are milliseconds per run, with a run count of zero
// taken as one so that nothing is divided by zero.
TEST(OlvexInfo, TimingsAverageOverRunsRaisedToOne) {
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), cpu_params(), /*with_state=*/true);
    ASSERT_NE(ctx, nullptr);
    olvex_state & s = *ctx->state;
    // 3000 us over 2 runs is 1500 us, hence the 1.5 ms expected below.
    s.t_encode_us = 3000; s.n_encode = 2;
    // No decode run is counted, so the divisor becomes 1 and the whole 5000 us shows up as 5.0 ms.
    s.t_decode_us = 5000; s.n_decode = 0;
    s.t_sample_us = 1000; s.n_sample = 4;
    s.t_mel_us = 2500;
    s.n_fail_p = 3; s.n_fail_h = 1;

    olvex_timings * t = olvex_get_timings(ctx.get());
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->encode_ms, 1.5f);
    EXPECT_FLOAT_EQ(t->decode_ms, 5.0f);
    EXPECT_FLOAT_EQ(t->sample_ms, 0.25f);
    EXPECT_FLOAT_EQ(t->batchd_ms, 0.0f);
    EXPECT_FLOAT_EQ(t->prompt_ms, 0.0f);
    // The struct belongs to the caller and is released with free, not delete.
    free(t);

    log_capture log;
    olvex_print_timings(ctx.get());
    // The fallback counts are padded to three columns, so the spaces are part of the expected
    // text.
    EXPECT_TRUE(log.contains("olvex_print_timings:     fallbacks =   3 p /   1 h\n")) << log.text();
    EXPECT_TRUE(log.contains("olvex_print_timings:      mel time =     2.50 ms\n"));
    EXPECT_TRUE(log.contains("olvex_print_timings:   encode time =     3.00 ms /     2 runs (     1.50 ms per run)\n"));
    EXPECT_TRUE(log.contains("olvex_print_timings:   decode time =     5.00 ms /     1 runs (     5.00 ms per run)\n"));
    // The batch counters were never set: time stays at zero, yet the run count is printed as 1
    // because the raised divisor is what gets shown.
    EXPECT_TRUE(log.contains("olvex_print_timings:   batchd time =     0.00 ms /     1 runs (     0.00 ms per run)\n"));
    // Seven more lines than a context without a state prints.
    EXPECT_EQ(log.lines().size(), 10u);

    // The reset goes through the context, but s refers to that same state, so the effect can be
    // read directly from it.
    olvex_reset_timings(ctx.get());
    EXPECT_EQ(s.t_encode_us, 0);
    EXPECT_EQ(s.t_mel_us, 0);
    EXPECT_EQ(s.n_encode, 0);
    EXPECT_EQ(s.n_sample, 0);
    EXPECT_EQ(s.n_fail_p, 3) << "fallback counters survive a reset";
    EXPECT_EQ(s.n_fail_h, 1);
}

// The class is derived from the number of audio layers alone; the rest of the spec is the same in
// every case.
TEST(OlvexInfo, ModelClassFollowsTheEncoderLayers) {
    // Eight layers match none of the five known sizes, which must give type 0 and a readable name
    // rather than a failed load.
    struct { int layers; int type; const char * name; } cases[] = {
        {4, 1, "tiny"}, {6, 2, "base"}, {12, 3, "small"}, {24, 4, "medium"}, {32, 5, "large"}, {8, 0, "unknown"},
    };
    for (const auto & c : cases) {
        olvex_tools::model_spec spec = olvex_tools::spec_unit();
        spec.n_audio_layer = c.layers;
        // Only the header figures matter here, so the tensors are left out, and the load still has
        // to succeed.
        spec.write_tensors = false;
        ctx_ptr ctx = load_spec(spec);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(olvex_model_type(ctx.get()), c.type);
        EXPECT_STREQ(olvex_model_type_readable(ctx.get()), c.name);
    }
}

TEST(OlvexInfo, SystemInfoKeepsOnePointerAcrossThreads) {
    // Callers on several threads, the first calls among them, all get the
    // same pointer to a whole text.
    std::vector<const char *> seen(4 * 50);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop goes on changing i while the thread
        // runs.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                // Each thread writes its own stretch of the vector, for example thread 2 at k = 3
                // writes slot 103, so no lock is needed.
                seen[i * 50 + k] = olvex_print_system_info();
            }
        });
    }
    // Joining makes every write to seen visible here; reading the vector earlier would be a data
    // race.
    for (auto & t : threads) t.join();

    const char * a = olvex_print_system_info();
    const std::string first = a;
    const char * b = olvex_print_system_info();
    // Compares addresses, not characters: a second buffer with equal text would fail.
    EXPECT_EQ(a, b);
    for (const char * p : seen) {
        EXPECT_EQ(p, a);
    }

    // Every registry that answers the feature query appears with its name.
    std::string want = "OLVEX : COREML = 0 | OPENVINO = 0 | ";
    // The expected text is built in registry order, so the library has to walk the registries in
    // the same order.
    for (size_t i = 0; i < vorn_backend_reg_count(); ++i) {
        vorn_backend_reg_t reg = vorn_backend_reg_get(i);
        auto get = (vorn_backend_get_features_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_get_features");
        if (get == nullptr) continue;
        want += std::string(vorn_backend_reg_name(reg)) + " : ";
        // The feature list ends at an entry whose name is null, and the list itself may be null.
        for (auto * f = get(reg); f && f->name; ++f) {
            want += std::string(f->name) + " = " + f->value + " | ";
        }
    }
    EXPECT_EQ(first, want);
}

TEST(OlvexInfo, AcceleratorEncodersAreUnavailable) {
    // The result is 1 even with a null context, so these calls must give up before using their
    // arguments.
    EXPECT_EQ(olvex_ctx_init_openvino_encoder(nullptr, "m", "CPU", nullptr), 1);
    EXPECT_EQ(olvex_ctx_init_openvino_encoder_with_state(nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    // This literal has to change together with the library's version string.
    EXPECT_STREQ(olvex_version(), "1.9.2");
}

TEST(OlvexInfo, LogSetInstallsTheCallbackForBothLibrariesAndNullRestoresTheDefault) {
    {
        // The capture has to go out of scope before the callback is read below, since that read
        // checks what is in place once it has gone.
        log_capture log;
        vorn_log_internal(VORN_LOG_LEVEL_WARN, "from the tensor library %d\n", 7);
        OLVEX_LOG_INFO("from the speech library\n");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "from the tensor library 7\n");
        EXPECT_EQ(lines[1].level, VORN_LOG_LEVEL_INFO);
        // Texts longer than the stack buffer arrive whole.
        log.clear();
        // With the newline the message is 3001 characters, and it must come as one log entry, not
        // in pieces.
        const std::string longer(3000, 'x');
        OLVEX_LOG_ERROR("%s\n", longer.c_str());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, longer + "\n");
    }
    // Starts as null, so a non-null value afterwards shows that olvex_log_get filled it in.
    vorn_log_callback cb = nullptr;
    void * ud = nullptr;
    olvex_log_get(&cb, &ud);
    EXPECT_NE(cb, nullptr);
    EXPECT_EQ(ud, nullptr);
}

// A null handle is a caller's slip, reported like any other failure: the
// function's failure value and one error line naming it, never a crash.
TEST(OlvexInfo, NullHandlesGiveTheFailureValueAndOneLine) {
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit());  // no default state
    ASSERT_NE(ctx, nullptr);
    olvex_context * none = nullptr;
    olvex_state *   no_state = nullptr;
    // Results are widened to long long so that integers, pointers and strings fit one table; line
    // is the exact log text, newline included.
    struct row {
        const char *                     line;
        std::function<long long()>       call;
        long long                        failure;
    };
    // Turns a pointer into 0 for null and 1 otherwise, so a failure value of 0 means that null was
    // returned.
    const auto ptr = [](const void * p) { return p == nullptr ? 0LL : 1LL; };
    // The string functions go through strlen, so they must return an empty string and not null.
    // The void functions yield a constant 0, which leaves the log line as their real check. The
    // last three rows pass a valid context, so it is the null state that triggers the message.
    const std::vector<row> rows = {
        {"olvex_model_n_vocab: null context\n", [&] { return olvex_model_n_vocab(none); }, -1},
        {"olvex_model_n_audio_ctx: null context\n", [&] { return olvex_model_n_audio_ctx(none); }, -1},
        {"olvex_model_n_text_layer: null context\n", [&] { return olvex_model_n_text_layer(none); }, -1},
        {"olvex_model_n_mels: null context\n", [&] { return olvex_model_n_mels(none); }, -1},
        {"olvex_model_ftype: null context\n", [&] { return olvex_model_ftype(none); }, -1},
        {"olvex_model_type: null context\n", [&] { return olvex_model_type(none); }, -1},
        {"olvex_model_type_readable: null context\n", [&] { return (long long) std::strlen(olvex_model_type_readable(none)); }, 0},
        {"olvex_n_vocab: null context\n", [&] { return olvex_n_vocab(none); }, -1},
        {"olvex_n_text_ctx: null context\n", [&] { return olvex_n_text_ctx(none); }, -1},
        {"olvex_n_audio_ctx: null context\n", [&] { return olvex_n_audio_ctx(none); }, -1},
        {"olvex_is_multilingual: null context\n", [&] { return olvex_is_multilingual(none); }, 0},
        {"olvex_n_len: null context\n", [&] { return olvex_n_len(none); }, 0},
        {"olvex_n_len_from_state: null state\n", [&] { return olvex_n_len_from_state(no_state); }, 0},
        {"olvex_get_logits: null context\n", [&] { return ptr(olvex_get_logits(none)); }, 0},
        {"olvex_get_logits_from_state: null state\n", [&] { return ptr(olvex_get_logits_from_state(no_state)); }, 0},
        {"olvex_get_timings: null context\n", [&] { return ptr(olvex_get_timings(none)); }, 0},
        {"olvex_print_timings: null context\n", [&] { olvex_print_timings(none); return 0LL; }, 0},
        {"olvex_reset_timings: null context\n", [&] { olvex_reset_timings(none); return 0LL; }, 0},
        {"olvex_token_eot: null context\n", [&] { return olvex_token_eot(none); }, -1},
        {"olvex_token_sot: null context\n", [&] { return olvex_token_sot(none); }, -1},
        {"olvex_token_beg: null context\n", [&] { return olvex_token_beg(none); }, -1},
        {"olvex_token_not: null context\n", [&] { return olvex_token_not(none); }, -1},
        {"olvex_token_transcribe: null context\n", [&] { return olvex_token_transcribe(none); }, -1},
        {"olvex_token_lang: null context\n", [&] { return olvex_token_lang(none, 0); }, -1},
        {"olvex_token_to_str: null context\n", [&] { return (long long) std::strlen(olvex_token_to_str(none, 1)); }, 0},
        {"olvex_lang_auto_detect_with_state: null context or state\n",
         [&] { return olvex_lang_auto_detect_with_state(ctx.get(), no_state, 0, 1, nullptr); }, -1},
        {"olvex_pcm_to_mel_with_state: null context or state\n",
         [&] { return olvex_pcm_to_mel_with_state(ctx.get(), no_state, nullptr, 0, 1); }, -1},
        {"olvex_encode_with_state: null context or state\n",
         [&] { return olvex_encode_with_state(ctx.get(), no_state, 0, 1); }, -1},
    };
    for (const row & r : rows) {
        // A new capture for each row, so that the comparison with a one-element list also proves
        // that no second error was logged.
        log_capture log;
        EXPECT_EQ(r.call(), r.failure) << r.line;
        EXPECT_EQ(log.errors(), std::vector<std::string>{r.line});
    }
}

// The result accessors read a state the caller has: an index outside the
// counts, a null state or a context without its default state stop the
// process with the assertion's line (not a stray memory access).
TEST(OlvexInfoDeathTest, ResultAccessorsWithoutAStateStopWithTheAssertion) {
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit());  // no default state
    ASSERT_NE(ctx, nullptr);
    EXPECT_DEATH(olvex_full_n_segments_from_state(nullptr), "OLVEX_ASSERT.*state != nullptr");
    EXPECT_DEATH(olvex_full_lang_id_from_state(nullptr), "OLVEX_ASSERT.*state != nullptr");
    EXPECT_DEATH(olvex_full_n_vad_segments_from_state(nullptr), "OLVEX_ASSERT.*state != nullptr");
    EXPECT_DEATH(olvex_full_get_segment_t0(nullptr, 0), "OLVEX_ASSERT.*ctx != nullptr");
    // A valid context without a state must get past the context check and stop at the one for the
    // state, hence the different pattern.
    EXPECT_DEATH(olvex_full_get_token_p(ctx.get(), 0, 0), "OLVEX_ASSERT.*ctx->state != nullptr");
    EXPECT_DEATH(olvex_full_get_vad_segment_t1(ctx.get(), 0), "OLVEX_ASSERT.*ctx->state != nullptr");
}
