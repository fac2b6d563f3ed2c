// The driver's parallel runs on the scripted model: the input split into
// chunks decoded on threads of their own, shifted onto the input's timeline
// and merged; a failed chunk; chunks of a requested range.

#include "driver-scripted.h"
#include "log-capture.h"
#include "transcribe-fixtures.h"

#include <thread>

using namespace olvex_test;

TEST_F(ScriptedDecoding, ParallelRunSplitsShiftsAndMerges) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b + 10, 300, b + 100}, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.token_timestamps  = true;
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    callback_log cb;
    cb.install(p);
    log_capture log;

    const auto pcm = noise_seconds(60.0);
    ASSERT_EQ(olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), 2), 0);
    const std::vector<segment> want = {
        {20, 200, " w300", {300, b + 100}},
        {3020, 3200, " w300", {300, b + 100}},
    };
    EXPECT_EQ(segments_of(state()), want);
    // Token times of the second chunk are on the input's timeline too.
    for (int j = 0; j < olvex_full_n_tokens(ctx(), 1); ++j) {
        EXPECT_GE(olvex_full_get_token_t0(ctx(), 1, j), 3000) << j;
        EXPECT_LE(olvex_full_get_token_t1(ctx(), 1, j), 3200) << j;
    }
    EXPECT_EQ(cb.new_segments, (std::vector<int>{1, 1}));
    EXPECT_EQ(cb.progress, (std::vector<int>{0, 100}));  // the first chunk's only
    for (const auto & id : cb.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_TRUE(log.contains("olvex_full_parallel: the audio has been split into 2 chunks at the following times:\n"));
    EXPECT_TRUE(log.contains("olvex_full_parallel: split 1 - 00:00:30.000\n"));
    EXPECT_TRUE(log.contains("olvex_full_parallel: the transcription quality may be degraded near these boundaries\n"));

    // An offset: chunk 0 skips it itself, chunk 1's times move by offset + one chunk.
    const auto pcm17 = noise_seconds(17.0);
    p.offset_ms      = 1000;
    ASSERT_EQ(olvex_full_parallel(ctx(), p, pcm17.data(), (int) pcm17.size(), 2), 0);
    const std::vector<segment> want_offset = {
        {120, 300, " w300", {300, b + 100}},
        {920, 1100, " w300", {300, b + 100}},
    };
    EXPECT_EQ(segments_of(state()), want_offset);
    EXPECT_TRUE(log.contains("olvex_full_parallel: split 1 - 00:00:09.000\n"));

    // One processor, or a nonsensical count, is the plain run: one window
    // on the whole 17 s, where two chunks would give two segments.
    p.offset_ms = 0;
    for (int n_processors : {1, 0, -3}) {
        ASSERT_EQ(olvex_full_parallel(ctx(), p, pcm17.data(), (int) pcm17.size(), n_processors), 0);
        EXPECT_EQ(olvex_full_n_segments(ctx()), 1) << n_processors;
    }
}

TEST_F(ScriptedDecoding, ParallelRunReportsAFailedChunk) {
    const int b = beg;
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b + 10, 300, b + 100}, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    static std::thread::id main_thread;
    main_thread                = std::this_thread::get_id();
    p.abort_callback           = [](void *) { return std::this_thread::get_id() != main_thread; };
    p.abort_callback_user_data = nullptr;
    log_capture log;
    const auto  pcm = noise_seconds(60.0);
    EXPECT_EQ(olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), 2), -6);
    EXPECT_EQ(olvex_full_n_segments(ctx()), 1);  // the first chunk's result stays
}

TEST_F(ScriptedDecoding, ParallelChunksCoverOnlyTheRequestedRange) {
    const int b = beg;
    olvex_state * first = state();
    // Chunk 0 closes far into its window, past the end of its own audio: its
    // segment still ends where the chunk does, before chunk 1's begins.
    decoding_script script([&](const decoding_script::step & st) {
        return next_of(st.state == first ? std::vector<int32_t>{b + 10, 300, b + 1000}
                                         : std::vector<int32_t>{b + 10, 301, b + 100},
                       st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    const auto pcm = noise_seconds(60.0);

    // 20 s from 1 s on, in two chunks of 9.5 s: nothing past 21 s is transcribed.
    p.offset_ms   = 1000;
    p.duration_ms = 19000;
    ASSERT_EQ(olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), 2), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx()), 2);
    EXPECT_EQ(olvex_full_get_segment_t0(ctx(), 0), 120);
    EXPECT_EQ(olvex_full_get_segment_t1(ctx(), 0), 1049);
    // Chunk 1 starts at 10.5 s; its segment keeps its own times.
    EXPECT_EQ(olvex_full_get_segment_t0(ctx(), 1), 1070);
    EXPECT_EQ(olvex_full_get_segment_t1(ctx(), 1), 1250);
    EXPECT_STREQ(olvex_full_get_segment_text(ctx(), 1), " w301");
}

// The last chunk takes what the even split leaves over, however little:
// here one sample, which completes its last 10 ms frame. Chunk 1 closes past
// its end, so its segment ends with its frames.
TEST_F(ScriptedDecoding, ParallelLastChunkTakesTheRemainder) {
    const int     b     = beg;
    olvex_state * first = state();
    decoding_script script([&](const decoding_script::step & st) {
        return next_of(st.state == first ? std::vector<int32_t>{b + 5, 300, b + 20}
                                         : std::vector<int32_t>{b + 5, 301, b + 600},
                       st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    // Chunks of 16199 and 16200 samples: 100 and 101 frames.
    std::vector<float> pcm = noise_seconds(3.0);
    pcm.resize(32399);
    ASSERT_EQ(olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), 2), 0);
    const std::vector<segment> want = {
        {10, 40, " w300", {300, b + 20}},
        {111, 202, " w301", {301, b + 600}},
    };
    EXPECT_EQ(segments_of(state()), want);
}

// Chunk 0 runs on the samples up to chunk 1's start and may close its last
// segment at its own end, which can lie a frame past the centisecond where
// chunk 1's times begin (an offset of 15 ms and chunks of 16150 samples:
// 102 against 101). The merged segments never overlap, and tokens without
// times stay without them.
TEST_F(ScriptedDecoding, ParallelChunksDoNotOverlapAndUntimedTokensStayUntimed) {
    const int     b     = beg;
    olvex_state * first = state();
    decoding_script script([&](const decoding_script::step & st) {
        return next_of(st.state == first ? std::vector<int32_t>{b + 5, 300, b + 600}
                                         : std::vector<int32_t>{b, 301, b + 50},
                       st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.offset_ms         = 15;
    p.audio_ctx = k_driver_audio_ctx;
    script.install(p);
    std::vector<float> pcm = noise_seconds(3.0);
    pcm.resize(240 + 2 * 16150);
    ASSERT_EQ(olvex_full_parallel(ctx(), p, pcm.data(), (int) pcm.size(), 2), 0);
    const std::vector<segment> want = {
        {11, 102, " w300", {300, b + 600}},
        {102, 201, " w301", {b, 301, b + 50}},
    };
    EXPECT_EQ(segments_of(state()), want);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < olvex_full_n_tokens(ctx(), i); ++j) {
            const olvex_token_data t = olvex_full_get_token_data(ctx(), i, j);
            EXPECT_EQ(t.t0, -1) << i << " " << j;
            EXPECT_EQ(t.t1, -1) << i << " " << j;
            EXPECT_EQ(t.t_dtw, -1) << i << " " << j;
        }
    }
}
