#pragma once

// Whole transcriptions checked against the reference implementation's runs:
// greedy decoding without fallback must give exactly its token ids window
// by window and its segments to the centisecond.

#include "json-reader.h"
#include "model-fixtures.h"
#include "transcribe-fixtures.h"

#include <fstream>
#include <string>
#include <vector>
#include <sstream>

namespace olvex_test {

inline test_json::value reference_transcripts() {
    std::ifstream      f(path_in(OLVEX_SOURCE_DIR, {"/tests/data/refmodel/reference-transcripts.json"}));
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

inline void check_against_reference(const std::string & model_path, const char * model_key,
                                    const std::vector<std::string> & clips, int audio_ctx = 0,
                                    const olvex_context_params & params = cpu_params()) {
    const test_json::value ref = reference_transcripts();
    ASSERT_EQ(ref.kind, test_json::value::object) << "reference-transcripts.json did not parse";

    ctx_ptr ctx(olvex_init_from_file_with_params(model_path.c_str(), params));
    ASSERT_NE(ctx, nullptr);

    for (const std::string & clip : clips) {
        SCOPED_TRACE(clip + " with " + model_key);
        const std::vector<float> pcm = read_clip(clip);
        ASSERT_FALSE(pcm.empty());
        const test_json::value & r = ref[clip][model_key];
        ASSERT_EQ(r.kind, test_json::value::object);

        window_tokens     wt;
        olvex_full_params p                = greedy_no_fallback();
        p.audio_ctx                        = audio_ctx;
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

}  // namespace olvex_test
