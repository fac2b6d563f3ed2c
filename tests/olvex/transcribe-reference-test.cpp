// Whole transcriptions of the reference clips: greedy decoding without
// fallback must give exactly the reference token ids window by window and
// the reference segments to the centisecond; beam search and the fallback
// ladder must run on the same clips, and their word error rates are printed
// beside greedy's.

#include "log-capture.h"
#include "transcribe-reference.h"
#include "whole-model-clips.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace olvex_test;

namespace {

// The two reference checks and the mode comparison walk this list; the state reuse test names its
// own two clips, because it needs a particular order.
const std::vector<std::string> k_clips = test_clips::whole_model_clips();

}  // namespace

TEST(TranscribeReference, GreedyMatchesTheReferenceF16) {
    // The key selects the entry under each clip in the reference JSON. A key with no object there
    // fails the check's assertion rather than passing with nothing compared.
    check_against_reference(demo_model_path(), "model-f16.bin", k_clips);
}

TEST(TranscribeReference, GreedyMatchesTheReferenceF32) {
    const std::string path = refmodel_f32_path();
    // The F32 model is optional, so its absence skips the test. When present, it is held to its
    // own reference entry, not to F16's.
    if (!file_exists(path)) {
        GTEST_SKIP() << "the F32 reference model is not at " << path;
    }
    check_against_reference(path, "model-f32.bin", k_clips);
}

TEST(TranscribeReference, BeamSearchAndFallbackRunAndReportTheirErrorRates) {
    ctx_ptr ctx(olvex_init_from_file_with_params(demo_model_path().c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);
    const auto expected = expected_words();

    struct Mode {
        const char *      name;
        olvex_full_params params;
    };
    olvex_full_params beam = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
    // With no temperature increment there is no hotter retry, so this mode shows beam search
    // alone; beam_fallback keeps the default increment.
    beam.temperature_inc   = 0.0f;
    olvex_full_params beam_fallback = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
    olvex_full_params greedy_fallback = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    // Thresholds that make every window fall back through the whole ladder.
    olvex_full_params forced = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    // Log-probabilities are at most 0, so a window's mean, say -0.25, falls below a threshold of 0
    // and the attempt counts as failed.
    forced.logprob_thold     = 0.0f;
    // Goes through pointers to change the named objects themselves, and must come before modes is
    // built, since that array holds copies.
    for (olvex_full_params * p : {&beam, &beam_fallback, &greedy_fallback, &forced}) {
        p->n_threads = 1;
    }
    const Mode modes[] = {
        {"greedy", greedy_no_fallback()},
        {"beam 5", beam},
        {"greedy + fallback", greedy_fallback},
        {"beam 5 + fallback", beam_fallback},
        {"greedy, every fallback", forced},
    };
    for (const Mode & m : modes) {
        // Starts afresh for each mode and sums over the clips, so the rate is taken once from the
        // summed counts rather than averaged per clip.
        word_error_count total;
        for (const std::string & clip : k_clips) {
            const std::vector<float> pcm = read_clip(clip);
            ASSERT_EQ(olvex_full(ctx.get(), m.params, pcm.data(), (int) pcm.size()), 0) << m.name << " " << clip;
            std::string text;
            for (int i = 0; i < olvex_full_n_segments(ctx.get()); ++i) {
                // Segments are joined before the words are compared, so where a mode cuts its
                // segments does not itself count as an error.
                text += olvex_full_get_segment_text(ctx.get(), i);
                const int64_t t0 = olvex_full_get_segment_t0(ctx.get(), i);
                const int64_t t1 = olvex_full_get_segment_t1(ctx.get(), i);
                // Equal times pass: a segment may have zero length but may not run backwards.
                EXPECT_LE(t0, t1) << m.name << " " << clip;
                EXPECT_GE(t0, 0);
            }
            total += word_errors(expected.at(clip), text);
        }
        printf("[ WER      ] %-24s %5.1f %% (%d errors in %d words)\n", m.name, 100.0 * total.rate(), total.errors,
               total.words);
        // The rate is the model's over all five clips; two say little about it.
        if (test_clips::k_all_clips && m.params.strategy == OLVEX_SAMPLING_GREEDY && m.params.temperature_inc == 0.0f) {
            // Beam modes and greedy modes with a non-zero increment are reported without a bound.
            EXPECT_LT(total.rate(), 0.2);  // the model's documented greedy rate on these clips is about 9 %
        }
    }
    // The forced ladder fell back on every window, and was counted.
    EXPECT_GT(ctx->state->n_fail_p, 0);
}

TEST(TranscribeReference, ReusedStateGivesTheSameResultAsAFreshOne) {
    ctx_ptr ctx(olvex_init_from_file_with_params(demo_model_path().c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    // Needed for the per-token t0 and t1 compared at the end to be worth checking.
    p.token_timestamps  = true;
    p.n_threads         = 2;

    const std::vector<float> first  = read_clip("clip03.wav");
    const std::vector<float> second = read_clip("clip01.wav");
    // This run only leaves another clip's results behind in the context's state; its output is
    // never compared. Using a different clip matters, since leftovers from the same one could look
    // correct.
    ASSERT_EQ(olvex_full(ctx.get(), p, first.data(), (int) first.size()), 0);
    ASSERT_EQ(olvex_full(ctx.get(), p, second.data(), (int) second.size()), 0);

    // The new state works with the same loaded model, so a mismatch points to what the first run
    // left behind.
    state_ptr fresh(olvex_init_state(ctx.get()));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(olvex_full_with_state(ctx.get(), fresh.get(), p, second.data(), (int) second.size()), 0);

    // Borrowed from the context, which still owns it.
    olvex_state * reused = ctx->state;
    // Equal counts must be asserted first, because the loop uses the reused state's indices on the
    // fresh one.
    ASSERT_EQ(olvex_full_n_segments_from_state(reused), olvex_full_n_segments_from_state(fresh.get()));
    // Without this, two empty results would pass.
    ASSERT_GT(olvex_full_n_segments_from_state(reused), 0);
    for (int i = 0; i < olvex_full_n_segments_from_state(reused); ++i) {
        EXPECT_EQ(olvex_full_get_segment_t0_from_state(reused, i), olvex_full_get_segment_t0_from_state(fresh.get(), i));
        EXPECT_EQ(olvex_full_get_segment_t1_from_state(reused, i), olvex_full_get_segment_t1_from_state(fresh.get(), i));
        EXPECT_STREQ(olvex_full_get_segment_text_from_state(reused, i),
                     olvex_full_get_segment_text_from_state(fresh.get(), i));
        ASSERT_EQ(olvex_full_n_tokens_from_state(reused, i), olvex_full_n_tokens_from_state(fresh.get(), i));
        for (int j = 0; j < olvex_full_n_tokens_from_state(reused, i); ++j) {
            const olvex_token_data a = olvex_full_get_token_data_from_state(reused, i, j);
            const olvex_token_data b = olvex_full_get_token_data_from_state(fresh.get(), i, j);
            EXPECT_EQ(a.id, b.id);
            // Probabilities are compared exactly, with no tolerance: both runs take the same
            // samples, parameters and thread count.
            EXPECT_EQ(a.p, b.p);
            EXPECT_EQ(a.log_p, b.log_p);
            EXPECT_EQ(a.timestamp_id, b.timestamp_id);
            EXPECT_EQ(a.t0, b.t0) << i << ":" << j;
            EXPECT_EQ(a.t1, b.t1) << i << ":" << j;
        }
    }
}
