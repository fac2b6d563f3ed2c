// The demo model's quantised forms loaded with repacked weights and without:
// the same tokens window by window, the same text, and last-step logits
// within float rounding. The F16 model has no group layout, so none of its
// weights is repacked and both loads are the same computation.

#include "olvex-model-quantize.h"
#include "transcribe-reference.h"
#include "test-context.h"
#include "whole-model-clips.h"
#include "scratch-dir.h"
#include "vorn-backend.h"
#include "vorn-cpu.h"
#include "vorn-cpu/repack/repack.h"

#include <cmath>
#include <cstdio>

using namespace olvex_test;

namespace {

// The CPU device's extra buffer types as the loader sees them; emptied for
// the life of this object, so weights land in plain CPU memory.
struct repacking_off {
    vorn_backend_buffer_type_t * list = nullptr;
    std::vector<vorn_backend_buffer_type_t> saved;
    repacking_off() {
        vorn_backend_reg_t reg = vorn_backend_cpu_reg();
        auto get = (vorn_backend_dev_get_extra_bufts_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_dev_get_extra_bufts");
        list = get(vorn_backend_reg_dev_get(reg, 0));
        for (vorn_backend_buffer_type_t * p = list; *p; ++p) saved.push_back(*p);
        list[0] = nullptr;
    }
    ~repacking_off() {
        for (size_t i = 0; i < saved.size(); i++) list[i] = saved[i];
    }
};

struct run_result {
    std::vector<std::vector<std::vector<int32_t>>> windows;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> logits;
    int repacked = 0; // weights converted at load
};

run_result transcribe(const std::string & model) {
    run_result r;
    ctx_ptr ctx;
    {
        log_capture log;
        ctx.reset(olvex_init_from_file_with_params(model.c_str(), cpu_params()));
        for (const auto & e : log.entries) r.repacked += e.text.find("repack tensor") != std::string::npos;
    }
    EXPECT_NE(ctx, nullptr) << model;
    if (!ctx) return r;
    for (const std::string & clip : test_clips::whole_model_clips()) {
        const std::vector<float> pcm = read_clip(clip);
        window_tokens wt;
        olvex_full_params p = greedy_no_fallback();
        p.encoder_begin_callback = &window_tokens::on_encoder_begin;
        p.encoder_begin_callback_user_data = &wt;
        EXPECT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0) << clip;
        wt.take(*ctx->state);
        r.windows.push_back(wt.windows);
        std::string text;
        for (int i = 0; i < olvex_full_n_segments(ctx.get()); ++i) text += olvex_full_get_segment_text(ctx.get(), i);
        r.texts.push_back(text);
        const float * lg = olvex_get_logits(ctx.get());
        r.logits.emplace_back(lg, lg + olvex_n_vocab(ctx.get()));
    }
    return r;
}

TEST(TranscribeRepacked, F16WeightsStayPlain) {
    log_capture log;
    ctx_ptr ctx(olvex_init_from_file_with_params(demo_model_path().c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);
    int repacked = 0;
    for (const auto & e : log.entries) repacked += e.text.find("repack tensor") != std::string::npos;
    EXPECT_EQ(repacked, 0) << "F16 weights have no group layout";
}

void same_with_repacking_on_and_off(vorn_type type) {
    const test_support::scratch_dir dir;
    const std::string path = (dir / (std::string("demo-repack-") + vorn_type_name(type) + ".bin")).string();
    std::string err;
    ASSERT_TRUE(olvex_quantize_model_file(demo_model_path(), path, type, &err)) << err;
    // the Arm target's layouts on every processor; other processors keep
    // their weights plain by default
    vorn_repack_choose_as_arm_target(true);
    const run_result on = transcribe(path);
    vorn_repack_choose_as_arm_target(false);
    run_result off;
    {
        repacking_off guard;
        off = transcribe(path);
    }
    EXPECT_GT(on.repacked, 0);
    EXPECT_EQ(off.repacked, 0);
    EXPECT_EQ(on.windows, off.windows);
    EXPECT_EQ(on.texts, off.texts);
    ASSERT_EQ(on.logits.size(), off.logits.size());
    for (size_t c = 0; c < on.logits.size(); c++) {
        ASSERT_EQ(on.logits[c].size(), off.logits[c].size());
        float worst = 0, range = 0;
        for (size_t i = 0; i < on.logits[c].size(); i++) {
            worst = std::max(worst, std::fabs(on.logits[c][i] - off.logits[c][i]));
            range = std::max(range, std::fabs(off.logits[c][i]));
        }
        // The products differ only in how float sums are grouped, but every
        // layer quantises its activations again, so a rounding difference
        // can move a quant by one step: a few thousandths of the range.
        EXPECT_LT(worst, 0.01f * range) << "clip " << c;
        printf("[ LOGITS   ] %s clip %zu: largest difference %.3g of %.3g\n", vorn_type_name(type), c, worst, range);
    }
}

TEST(TranscribeRepacked, Q4_0SameWithRepackingOnAndOff) { same_with_repacking_on_and_off(VORN_TYPE_Q4_0); }
TEST(TranscribeRepacked, Q8_0SameWithRepackingOnAndOff) { same_with_repacking_on_and_off(VORN_TYPE_Q8_0); }

} // namespace
