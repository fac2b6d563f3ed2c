// Whole transcriptions of the reference clips: greedy decoding without
// fallback must give exactly the reference token ids window by window and
// the reference segments to the centisecond; beam search and the fallback
// ladder must run on the same clips, and their word error rates are printed
// beside greedy's.

#include "json-reader.h"
#include "log-capture.h"
#include "model-fixtures.h"
#include "transcribe-fixtures.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace olvex_test;

namespace {

const char * k_clips[] = {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};

test_json::value reference_transcripts() {
    std::ifstream      f(std::string(OLVEX_SOURCE_DIR) + "/tests/data/refmodel/reference-transcripts.json");
    std::stringstream  ss;
    ss << f.rdbuf();
    return test_json::parse(ss.str());
}

// The best decoder's tokens of every window, taken when the next window
// begins and after the run. Greedy decoding at temperature 0 uses decoder 0 only.
struct window_tokens {
    bool                              started = false;
    std::vector<std::vector<int32_t>> windows;

    static bool on_encoder_begin(olvex_context *, olvex_state * state, void * ud) {
        auto * self = (window_tokens *) ud;
        if (self->started) {
            self->take(*state);
        }
        self->started = true;
        return true;
    }
    void take(const olvex_state & state) {
        std::vector<int32_t> ids;
        for (const auto & t : state.decoders[0].sequence.tokens) {
            ids.push_back(t.id);
        }
        windows.push_back(ids);
    }
};

void check_against_reference(const std::string & model_path, const char * model_key) {
    const test_json::value ref = reference_transcripts();
    ASSERT_EQ(ref.kind, test_json::value::object) << "reference-transcripts.json did not parse";

    ctx_ptr ctx(olvex_init_from_file_with_params(model_path.c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);

    for (const char * clip : k_clips) {
        SCOPED_TRACE(std::string(clip) + " with " + model_key);
        const std::vector<float> pcm = read_clip(clip);
        ASSERT_FALSE(pcm.empty());
        const test_json::value & r = ref[clip][model_key];
        ASSERT_EQ(r.kind, test_json::value::object);

        window_tokens     wt;
        olvex_full_params p                = greedy_no_fallback();
        p.encoder_begin_callback           = &window_tokens::on_encoder_begin;
        p.encoder_begin_callback_user_data = &wt;
        ASSERT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0);
        wt.take(*ctx->state);

        const auto & windows = r["windows"];
        ASSERT_EQ(wt.windows.size(), windows.size());
        for (size_t w = 0; w < windows.size(); ++w) {
            std::vector<int32_t> want;
            for (const auto & id : windows[w]["tokens"].items) {
                want.push_back((int32_t) id.n);
            }
            EXPECT_EQ(wt.windows[w], want) << "window " << w;
        }
        const olvex_sequence & best = ctx->state->decoders[0].sequence;
        // The library keeps its caches and attention operands in half
        // precision, which moves the logits by up to about 0.005 against the
        // reference's full-precision run: the mean log-probability follows.
        EXPECT_NEAR(best.avg_logprobs, windows[windows.size() - 1]["avg_logprob"].n, 0.02);
        EXPECT_LT(ctx->state->no_speech_prob, 1e-6f);

        const auto & segs = r["segments"];
        ASSERT_EQ(olvex_full_n_segments(ctx.get()), (int) segs.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(olvex_full_get_segment_t0(ctx.get(), (int) i), (int64_t) segs[i]["t0"].n) << "segment " << i;
            EXPECT_EQ(olvex_full_get_segment_t1(ctx.get(), (int) i), (int64_t) segs[i]["t1"].n) << "segment " << i;
            EXPECT_STREQ(olvex_full_get_segment_text(ctx.get(), (int) i), segs[i]["text"].s.c_str()) << "segment " << i;
        }
    }
}

}  // namespace

TEST(TranscribeReference, GreedyMatchesTheReferenceF16) {
    check_against_reference(demo_model_path(), "model-f16.bin");
}

TEST(TranscribeReference, GreedyMatchesTheReferenceF32) {
    const std::string path = refmodel_f32_path();
    if (!file_exists(path)) {
        GTEST_SKIP() << "the F32 reference model is not at " << path;
    }
    check_against_reference(path, "model-f32.bin");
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
    beam.temperature_inc   = 0.0f;
    olvex_full_params beam_fallback = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
    olvex_full_params greedy_fallback = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    // Thresholds that make every window fall back through the whole ladder.
    olvex_full_params forced = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    forced.logprob_thold     = 0.0f;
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
        word_error_count total;
        for (const char * clip : k_clips) {
            const std::vector<float> pcm = read_clip(clip);
            ASSERT_EQ(olvex_full(ctx.get(), m.params, pcm.data(), (int) pcm.size()), 0) << m.name << " " << clip;
            std::string text;
            for (int i = 0; i < olvex_full_n_segments(ctx.get()); ++i) {
                text += olvex_full_get_segment_text(ctx.get(), i);
                const int64_t t0 = olvex_full_get_segment_t0(ctx.get(), i);
                const int64_t t1 = olvex_full_get_segment_t1(ctx.get(), i);
                EXPECT_LE(t0, t1) << m.name << " " << clip;
                EXPECT_GE(t0, 0);
            }
            total += word_errors(expected.at(clip), text);
        }
        printf("[ WER      ] %-24s %5.1f %% (%d errors in %d words)\n", m.name, 100.0 * total.rate(), total.errors,
               total.words);
        if (m.params.strategy == OLVEX_SAMPLING_GREEDY && m.params.temperature_inc == 0.0f) {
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
    p.token_timestamps  = true;
    p.n_threads         = 2;

    const std::vector<float> first  = read_clip("clip03.wav");
    const std::vector<float> second = read_clip("clip01.wav");
    ASSERT_EQ(olvex_full(ctx.get(), p, first.data(), (int) first.size()), 0);
    ASSERT_EQ(olvex_full(ctx.get(), p, second.data(), (int) second.size()), 0);

    state_ptr fresh(olvex_init_state(ctx.get()));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(olvex_full_with_state(ctx.get(), fresh.get(), p, second.data(), (int) second.size()), 0);

    olvex_state * reused = ctx->state;
    ASSERT_EQ(olvex_full_n_segments_from_state(reused), olvex_full_n_segments_from_state(fresh.get()));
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
            EXPECT_EQ(a.p, b.p);
            EXPECT_EQ(a.log_p, b.log_p);
            EXPECT_EQ(a.timestamp_id, b.timestamp_id);
            EXPECT_EQ(a.t0, b.t0) << i << ":" << j;
            EXPECT_EQ(a.t1, b.t1) << i << ":" << j;
        }
    }
}
