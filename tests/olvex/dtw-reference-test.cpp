// Token timing by dynamic time warping on the demo model and the five
// reference clips: every text token is timed inside its segment (within a
// tenth of a second), times never go back within a segment, and the
// distance between each segment's first token time and its start is
// printed. The alignment heads are chosen by the top-layers preset and by
// a custom list. A token is timed where the path enters the row of the
// token as decoder input, whose attention looks ahead to the next token, so
// the first time of a segment lies near the end of its first word.

#include "log-capture.h"
#include "model-fixtures.h"
#include "transcribe-fixtures.h"
#include "whole-model-clips.h"

#include <cmath>
#include <cstdio>

using namespace olvex_test;

namespace {

struct head_choice {
    const char *             name;
    int                      n_top;  // > 0: the top-layers preset
    std::vector<olvex_ahead> custom;
};

void check_clips(const head_choice & hc) {
    olvex_context_params cp = cpu_params();
    cp.flash_attn           = false;
    cp.dtw_token_timestamps = true;
    if (hc.n_top > 0) {
        cp.dtw_aheads_preset = OLVEX_AHEADS_N_TOP_MOST;
        cp.dtw_n_top         = hc.n_top;
    } else {
        cp.dtw_aheads_preset = OLVEX_AHEADS_CUSTOM;
        cp.dtw_aheads        = {hc.custom.size(), hc.custom.data()};
    }
    ctx_ptr ctx(olvex_init_from_file_with_params(demo_model_path().c_str(), cp));
    ASSERT_NE(ctx, nullptr);

    double sum = 0.0, worst = 0.0;
    int    n_segments = 0;
    for (const std::string & clip : test_clips::whole_model_clips()) {
        SCOPED_TRACE(clip);
        const std::vector<float> pcm = read_clip(clip);
        ASSERT_FALSE(pcm.empty());
        log_capture log;
        olvex_full_params p = greedy_no_fallback();
        ASSERT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0);
        EXPECT_FALSE(log.contains("no DTW token times")) << log.text();
        const int eot = olvex_token_eot(ctx.get());
        for (int i = 0; i < olvex_full_n_segments(ctx.get()); ++i) {
            const int64_t t0 = olvex_full_get_segment_t0(ctx.get(), i);
            const int64_t t1 = olvex_full_get_segment_t1(ctx.get(), i);
            int64_t       prev  = -1;
            int64_t       first = -1;
            for (int j = 0; j < olvex_full_n_tokens(ctx.get(), i); ++j) {
                const olvex_token_data t = olvex_full_get_token_data(ctx.get(), i, j);
                if (t.id >= eot) {
                    EXPECT_EQ(t.t_dtw, -1) << "segment " << i << " token " << j;
                    continue;
                }
                EXPECT_GE(t.t_dtw, t0 - 10) << "segment " << i << " token " << j;
                EXPECT_LE(t.t_dtw, t1 + 10) << "segment " << i << " token " << j;
                EXPECT_GE(t.t_dtw, prev) << "segment " << i << " token " << j;
                prev = t.t_dtw;
                if (first < 0) {
                    first = t.t_dtw;
                }
            }
            ASSERT_GE(first, 0) << "segment " << i;
            const double d = std::fabs((double) (first - t0)) / 100.0;
            sum += d;
            worst = std::max(worst, d);
            ++n_segments;
        }
    }
    ASSERT_GT(n_segments, 0);
    std::printf("[ heads %-22s ] first token time - segment start over %d segments: mean %.3f s, largest %.3f s\n",
                hc.name, n_segments, sum / n_segments, worst);
}

}  // namespace

TEST(DtwReference, TopLayerHeadsTimeEveryTokenInsideItsSegment) {
    check_clips({"top layer (4 heads)", 1, {}});
}

TEST(DtwReference, CustomHeadsTimeEveryTokenInsideItsSegment) {
    check_clips({"custom (1,0) (2,1) (2,3)", 0, {{1, 0}, {2, 1}, {2, 3}}});
}

