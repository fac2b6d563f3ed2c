// The demo model's quantised forms loaded with repacked weights and without.
// The repacked kernels close each chunk of a block in its own fused step
// where the plain dot product closes the whole block in one, so the two
// loads give logits a rounding apart, not the same bits. Every decoder step
// is compared while both runs hold the same tokens: its logits within float
// rounding. Where a clip's runs part, the step they part at must be a near
// tie (its two best logits within kNearTie); that clip is compared no further.
// A clip whose runs never part gives the same tokens window by window and
// the same text. The F16 model has no group layout, so none of its weights
// is repacked and both loads are the same computation.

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

// Two logits closer than this count as a near tie. The loads' logits differ
// by up to about 0.15 (under a hundredth of their range), so a pair this close
// may change places; q4_0's clip 2 parts at a gap of about 0.003.
constexpr float kNearTie = 0.05f;

// One decoder step: the tokens of its window so far and the logits it chose from.
struct step_record {
    std::vector<int32_t> prefix;
    std::vector<float>   logits;
};

struct run_result {
    std::vector<std::vector<std::vector<int32_t>>> windows;
    std::vector<std::string> texts;
    std::vector<std::vector<step_record>> steps; // per clip
    int repacked = 0; // weights converted at load
};

void record_step(olvex_context * ctx, olvex_state *, const olvex_token_data * tokens, int n_tokens, float * logits,
                 void * ud) {
    auto * steps = (std::vector<step_record> *) ud;
    step_record r;
    for (int i = 0; i < n_tokens; i++) r.prefix.push_back(tokens[i].id);
    r.logits.assign(logits, logits + olvex_n_vocab(ctx));
    steps->push_back(std::move(r));
}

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
        std::vector<step_record> steps;
        olvex_full_params p = greedy_no_fallback();
        p.encoder_begin_callback = &window_tokens::on_encoder_begin;
        p.encoder_begin_callback_user_data = &wt;
        // greedy decoding: one sequence, so the steps come one at a time
        p.logits_filter_callback = &record_step;
        p.logits_filter_callback_user_data = &steps;
        EXPECT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0) << clip;
        wt.take(*ctx->state);
        r.windows.push_back(wt.windows);
        std::string text;
        for (int i = 0; i < olvex_full_n_segments(ctx.get()); ++i) text += olvex_full_get_segment_text(ctx.get(), i);
        r.texts.push_back(text);
        r.steps.push_back(std::move(steps));
    }
    return r;
}

// The gap between the two largest logits a step may choose from.
float top_two_gap(const std::vector<float> & logits) {
    float first = -INFINITY, second = -INFINITY;
    for (float l : logits) {
        if (l > first) {
            second = first;
            first = l;
        } else if (l > second) {
            second = l;
        }
    }
    return first - second;
}

// Logits of one step: the same entries suppressed, the others within float
// rounding. The products differ only in how float sums are grouped, but
// every layer quantises its activations again, so a rounding difference can
// move a quant by one step: a few thousandths of the range.
void expect_close_logits(const step_record & on, const step_record & off, float & worst, float & range) {
    ASSERT_EQ(on.logits.size(), off.logits.size());
    float w = 0, rg = 0;
    for (size_t i = 0; i < on.logits.size(); i++) {
        ASSERT_EQ(std::isinf(on.logits[i]), std::isinf(off.logits[i])) << "entry " << i;
        if (std::isinf(off.logits[i])) continue;
        w = std::max(w, std::fabs(on.logits[i] - off.logits[i]));
        rg = std::max(rg, std::fabs(off.logits[i]));
    }
    EXPECT_LT(w, 0.01f * rg);
    worst = std::max(worst, w);
    range = std::max(range, rg);
}

// One clip's runs compared step by step; returns whether they parted.
bool compare_clip(const std::vector<step_record> & on, const std::vector<step_record> & off, size_t c,
                  const char * type) {
    SCOPED_TRACE("clip " + std::to_string(c));
    const size_t common = std::min(on.size(), off.size());
    size_t same = 0; // steps with the same tokens behind them
    while (same < common && on[same].prefix == off[same].prefix) same++;
    float worst = 0, range = 0;
    for (size_t i = 0; i < same; i++) {
        expect_close_logits(on[i], off[i], worst, range);
    }
    const bool parted = same < on.size() || same < off.size();
    printf("[ LOGITS   ] %s clip %zu: %zu of %zu steps compared, largest difference %.3g of %.3g\n", type, c, same,
           off.size(), worst, range);
    if (!parted) return false;
    // The tokens first differ after step same - 1: that step chose differently.
    EXPECT_GT(same, 0u) << "the first step has nothing before it to part on";
    if (same == 0) return true;
    const float gap_on = top_two_gap(on[same - 1].logits), gap_off = top_two_gap(off[same - 1].logits);
    printf("[ PARTED   ] %s clip %zu at step %zu: top two logits %.3g apart (%.3g repacked)\n", type, c, same - 1,
           gap_off, gap_on);
    EXPECT_LT(gap_off, kNearTie) << "the runs part at step " << same - 1 << " without a near tie";
    EXPECT_LT(gap_on, kNearTie) << "the runs part at step " << same - 1 << " without a near tie";
    return true;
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
    ASSERT_EQ(on.steps.size(), off.steps.size());
    for (size_t c = 0; c < on.steps.size(); c++) {
        if (!compare_clip(on.steps[c], off.steps[c], c, vorn_type_name(type))) {
            EXPECT_EQ(on.windows[c], off.windows[c]) << "clip " << c;
            EXPECT_EQ(on.texts[c], off.texts[c]) << "clip " << c;
        }
    }
}

TEST(TranscribeRepacked, Q4_0SameWithRepackingOnAndOff) { same_with_repacking_on_and_off(VORN_TYPE_Q4_0); }
TEST(TranscribeRepacked, Q8_0SameWithRepackingOnAndOff) { same_with_repacking_on_and_off(VORN_TYPE_Q8_0); }

} // namespace
