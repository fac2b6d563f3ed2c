// The demo model with quantised weight matrices, computed on the CPU: q8_0
// gives the reference token ids of every clip exactly; the 4-, 5- and 6-bit
// formats transcribe the clips too, and each format's file size and word
// error rate are printed beside F16's.

#include "olvex-model-quantize.h"
#include "transcribe-reference.h"
#include "whole-model-clips.h"
#include "scratch-dir.h"

#include <cstdio>
#include <fstream>

using namespace olvex_test;

namespace {

const std::vector<std::string> k_clips = test_clips::whole_model_clips();
// Nine models walk these: under the sanitizers one clip each is enough to
// reach every format's code on every path, at half the time of two.
const std::vector<std::string> k_format_clips =
    test_clips::k_all_clips ? k_clips : std::vector<std::string>{k_clips.front()};

// The demo model quantised to `type` in a folder of its own; removed at the end.
struct quantised_model {
    test_support::scratch_dir dir;
    std::string path;
    size_t      bytes = 0;
    explicit quantised_model(vorn_type type) {
        path = (dir / (std::string("demo-") + vorn_type_name(type) + ".bin")).string();
        std::string err;
        if (!olvex_quantize_model_file(demo_model_path(), path, type, &err)) {
            ADD_FAILURE() << err;
            path.clear();
            return;
        }
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        bytes = (size_t) f.tellg();
    }
};

struct run_result { word_error_count errors; std::vector<std::vector<std::vector<int32_t>>> windows; };

run_result transcribe(const std::string & model, const std::vector<std::string> & clips = k_clips) {
    run_result r;
    ctx_ptr ctx(olvex_init_from_file_with_params(model.c_str(), cpu_params()));
    EXPECT_NE(ctx, nullptr) << model;
    if (!ctx) return r;
    const auto expected = expected_words();
    for (const std::string & clip : clips) {
        const std::vector<float> pcm = read_clip(clip);
        window_tokens wt;
        olvex_full_params p                = greedy_no_fallback();
        p.encoder_begin_callback           = &window_tokens::on_encoder_begin;
        p.encoder_begin_callback_user_data = &wt;
        EXPECT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0) << clip;
        wt.take(*ctx->state);
        r.windows.push_back(wt.windows);
        std::string text;
        for (int i = 0; i < olvex_full_n_segments(ctx.get()); ++i) text += olvex_full_get_segment_text(ctx.get(), i);
        r.errors += word_errors(expected.at(clip), text);
    }
    return r;
}

}  // namespace

TEST(TranscribeQuantised, Q8_0GivesTheReferenceTokens) {
    quantised_model m(VORN_TYPE_Q8_0);
    ASSERT_FALSE(m.path.empty());
    const test_json::value ref = reference_transcripts();
    const run_result r = transcribe(m.path);
    ASSERT_EQ(r.windows.size(), k_clips.size());
    size_t c = 0;
    for (const std::string & clip : k_clips) {
        const auto & windows = ref[clip]["model-f16.bin"]["windows"];
        ASSERT_EQ(r.windows[c].size(), windows.size()) << clip;
        for (size_t w = 0; w < windows.size(); ++w) {
            std::vector<int32_t> want;
            for (const auto & id : windows[w]["tokens"].items) want.push_back((int32_t) id.n);
            EXPECT_EQ(r.windows[c][w], want) << clip << " window " << w;
        }
        c++;
    }
}

TEST(TranscribeQuantised, EveryFormatTranscribesAndReportsItsErrorRate) {
    std::ifstream f16(demo_model_path(), std::ios::binary | std::ios::ate);
    const run_result base = transcribe(demo_model_path(), k_format_clips);
    printf("[ WER      ] %-6s %6.1f MB %5.1f %% (%d errors in %d words)\n", "f16", (double) f16.tellg() / 1e6,
           100.0 * base.errors.rate(), base.errors.errors, base.errors.words);
    for (vorn_type type : {VORN_TYPE_Q8_0, VORN_TYPE_Q6_K, VORN_TYPE_Q5_K, VORN_TYPE_Q5_1, VORN_TYPE_Q5_0,
                           VORN_TYPE_Q4_K, VORN_TYPE_Q4_1, VORN_TYPE_Q4_0}) {
        quantised_model m(type);
        ASSERT_FALSE(m.path.empty());
        const run_result r = transcribe(m.path, k_format_clips);
        printf("[ WER      ] %-6s %6.1f MB %5.1f %% (%d errors in %d words)\n", vorn_type_name(type), m.bytes / 1e6,
               100.0 * r.errors.rate(), r.errors.errors, r.errors.words);
        // a format that works stays near the model's own rate (about 9 % on these clips)
        EXPECT_LT(r.errors.rate(), base.errors.rate() + 0.15) << vorn_type_name(type);
    }
}
