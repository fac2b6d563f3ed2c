// Segmentation on synthetic probability sequences (hysteresis, minimum
// speech and silence, the maximum length with its split, merging, padding)
// and the glued speech with its time mapping on hand-made segment lists.

#include "log-capture.h"
#include "vad-fixtures.h"

#include <cmath>
#include <limits>

using namespace olvex_test;

namespace {

constexpr int W = 512;

// Probabilities made of runs: (value, windows).
std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
    std::vector<float> p;
    for (const auto & [v, n] : parts) {
        p.insert(p.end(), (size_t) n, v);
    }
    return p;
}

// Centiseconds of a sample position, rounded half up.
int64_t cs(int64_t samples) {
    return (samples * 100 + 8000) / 16000;
}

std::vector<std::pair<int64_t, int64_t>> segments(const std::vector<float> & probs, olvex_vad_params params) {
    const vad_limits lim = vad_limits_from_params(params, W);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const olvex_vad_segment & s : vad_finish(vad_scan(probs.data(), (int) probs.size(), W, lim),
                                                  (int64_t) probs.size() * W, lim)) {
        out.emplace_back(s.start, s.end);
    }
    return out;
}

olvex_vad_params defaults() {
    return olvex_vad_default_params();
}

olvex_vad_params with(void (*change)(olvex_vad_params &)) {
    olvex_vad_params p = olvex_vad_default_params();
    change(p);
    return p;
}

} // namespace

TEST(OlvexVadSegments, RulesOnSyntheticProbabilities) {
    const int64_t pad = 480;  // 30 ms
    struct {
        const char *                             what;
        std::vector<float>                       probs;
        olvex_vad_params                         params;
        std::vector<std::pair<int64_t, int64_t>> expected;
    } cases[] = {
        { "all below the threshold", runs({ { 0.49f, 300 } }), defaults(), {} },
        { "empty", {}, defaults(), {} },
        // Between the two thresholds nothing ends the speech.
        { "hysteresis holds", runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.4f, 10 }, { 0.9f, 20 }, { 0.1f, 20 } }), defaults(),
          { { cs(10 * W - pad), cs(60 * W + pad) } } },
        // Below the lower threshold for 100 ms (4 windows) ends it; 320 ms apart stay two.
        { "low probability ends speech", runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.3f, 10 }, { 0.9f, 20 }, { 0.1f, 20 } }),
          defaults(), { { cs(10 * W - pad), cs(30 * W + pad) }, { cs(40 * W - pad), cs(60 * W + pad) } } },
        // A threshold of 0.1 ends speech below 0.01, not below nothing.
        { "the lower threshold is at least 0.01",
          runs({ { 0.005f, 10 }, { 0.9f, 20 }, { 0.005f, 10 }, { 0.9f, 20 }, { 0.005f, 20 } }),
          with([](olvex_vad_params & p) { p.threshold = 0.1f; }),
          { { cs(10 * W - pad), cs(30 * W + pad) }, { cs(40 * W - pad), cs(60 * W + pad) } } },
        // 3 windows (96 ms) below it are not yet a silence of 100 ms.
        { "short silence", runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.1f, 3 }, { 0.9f, 20 }, { 0.1f, 20 } }), defaults(),
          { { cs(10 * W - pad), cs(53 * W + pad) } } },
        // 160 ms apart: merged; 256 ms apart: two, each side padded by 30 ms.
        { "merged below 200 ms", runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.1f, 5 }, { 0.9f, 20 }, { 0.1f, 20 } }),
          defaults(), { { cs(10 * W - pad), cs(55 * W + pad) } } },
        { "kept apart at 256 ms", runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.1f, 8 }, { 0.9f, 20 }, { 0.1f, 20 } }),
          defaults(), { { cs(10 * W - pad), cs(30 * W + pad) }, { cs(38 * W - pad), cs(58 * W + pad) } } },
        // 7 windows (224 ms) of speech: shorter than 250 ms.
        { "too short", runs({ { 0.1f, 10 }, { 0.9f, 7 }, { 0.1f, 20 } }), defaults(), {} },
        { "long enough", runs({ { 0.1f, 10 }, { 0.9f, 8 }, { 0.1f, 20 } }), defaults(),
          { { cs(10 * W - pad), cs(18 * W + pad) } } },
        // Padding stops at both ends of the audio.
        { "speech at both ends", runs({ { 0.9f, 30 } }), defaults(), { { 0, cs(30 * W) } } },
        { "speech to the end", runs({ { 0.1f, 10 }, { 0.9f, 30 } }), defaults(), { { cs(10 * W - pad), cs(40 * W) } } },
        // Gaps narrower than two paddings are shared half and half.
        { "narrow gap", runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.1f, 8 }, { 0.9f, 20 }, { 0.1f, 20 } }),
          with([](olvex_vad_params & p) { p.speech_pad_ms = 200; }),
          { { cs(10 * W - 3200), cs(30 * W + 4 * W / 2 * 2) }, { cs(38 * W - 4 * W / 2 * 2), cs(58 * W + 3200) } } },
        // No limit by default: a minute of speech is one segment.
        { "default has no maximum", runs({ { 0.1f, 10 }, { 0.9f, 2000 }, { 0.1f, 10 } }), defaults(),
          { { cs(10 * W - pad), cs(2010 * W + pad) } } },
        // With a 5 s maximum the cut falls where the last pause over 98 ms began;
        // min silence 300 ms keeps that pause (256 ms) from ending the segment.
        { "split at the last pause",
          runs({ { 0.1f, 10 }, { 0.9f, 60 }, { 0.1f, 8 }, { 0.9f, 122 }, { 0.1f, 30 } }),
          with([](olvex_vad_params & p) {
              p.max_speech_duration_s   = 5.0f;
              p.min_silence_duration_ms = 300;
          }),
          { { cs(10 * W - pad), cs(70 * W + pad) }, { cs(78 * W - pad), cs(200 * W + pad) } } },
        // A piece cut at the maximum can be shorter than the minimum: it is dropped.
        { "short piece of a split dropped",
          runs({ { 0.1f, 10 }, { 0.9f, 10 }, { 0.1f, 7 }, { 0.9f, 40 }, { 0.1f, 30 } }),
          with([](olvex_vad_params & p) {
              p.max_speech_duration_s   = 1.0f;
              p.min_silence_duration_ms = 300;
              p.min_speech_duration_ms  = 400;
          }),
          { { cs(27 * W - pad), cs(56 * W + pad) } } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(segments(c.probs, c.params), c.expected);
    }
}

// The scan's own bounds, on windows of 100 samples (raw stretches, before
// merging): a silence of exactly the minimum ends the speech, speech running
// to the end is kept only when longer than the minimum, and only a pause
// longer than the split length is where a stretch over the maximum is cut.
TEST(OlvexVadSegments, ScanRulesAtTheirBounds) {
    constexpr int w = 100;
    vad_limits    base = {};
    base.threshold     = 0.5f;
    base.neg_threshold = 0.35f;
    base.min_speech    = 0;
    base.min_silence   = 300;
    base.pad           = 0;
    base.max_speech    = 1 << 30;
    base.split_silence = 1 << 30;
    base.merge_gap     = 0;
    using raw = std::vector<std::pair<int32_t, int32_t>>;
    struct {
        const char *       what;
        std::vector<float> probs;
        void (*change)(vad_limits &);
        raw expected;
    } cases[] = {
        { "a silence of the minimum ends speech", runs({ { 0.9f, 10 }, { 0.1f, 4 }, { 0.9f, 10 } }), nullptr,
          { { 0, 1000 }, { 1400, 2400 } } },
        { "a probability of exactly the threshold is speech", runs({ { 0.1f, 5 }, { 0.5f, 10 }, { 0.1f, 10 } }),
          nullptr, { { 500, 1500 } } },
        { "one of exactly the lower threshold is no silence", runs({ { 0.9f, 5 }, { 0.35f, 10 }, { 0.9f, 5 } }),
          nullptr, { { 0, 2000 } } },
        { "one window less does not", runs({ { 0.9f, 10 }, { 0.1f, 3 }, { 0.9f, 10 } }), nullptr, { { 0, 2300 } } },
        { "speech to the end of the minimum length dropped", runs({ { 0.1f, 10 }, { 0.9f, 5 } }),
          [](vad_limits & l) { l.min_speech = 500; }, {} },
        { "one sample longer kept", runs({ { 0.1f, 10 }, { 0.9f, 5 } }), [](vad_limits & l) { l.min_speech = 499; },
          { { 1000, 1500 } } },
        { "a pause of the split length is no cut", runs({ { 0.9f, 5 }, { 0.1f, 4 }, { 0.9f, 20 } }),
          [](vad_limits & l) {
              l.min_silence   = 5000;
              l.split_silence = 300;
              l.max_speech    = 1500;
          },
          { { 0, 1600 }, { 1700, 2900 } } },
        { "a longer one is", runs({ { 0.9f, 5 }, { 0.1f, 5 }, { 0.9f, 20 } }),
          [](vad_limits & l) {
              l.min_silence   = 5000;
              l.split_silence = 300;
              l.max_speech    = 1500;
          },
          { { 0, 500 }, { 1000, 2600 }, { 2700, 3000 } } },
        { "after a cut, speech resumes where it came back after the long pause, not after a later dip",
          runs({ { 0.9f, 5 }, { 0.1f, 5 }, { 0.9f, 5 }, { 0.1f, 2 }, { 0.9f, 15 } }),
          [](vad_limits & l) {
              l.min_silence   = 5000;
              l.split_silence = 300;
              l.max_speech    = 2500;
          },
          { { 0, 500 }, { 1000, 3200 } } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        vad_limits lim = base;
        if (c.change != nullptr) {
            c.change(lim);
        }
        raw got;
        for (const speech_segment_t & s : vad_scan(c.probs.data(), (int) c.probs.size(), w, lim)) {
            got.emplace_back(s.start, s.end);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(OlvexVadSegments, SplitWithoutAPauseBeforeMerging) {
    // 190 windows of speech, 5 s maximum, no pause: the scan cuts where the
    // limit is passed (the merge then joins the pieces again).
    olvex_vad_params p = olvex_vad_default_params();
    p.max_speech_duration_s = 5.0f;
    const vad_limits lim = vad_limits_from_params(p, W);
    EXPECT_EQ(lim.max_speech, 80000 - W - 960);
    const std::vector<float> probs = runs({ { 0.1f, 10 }, { 0.9f, 190 }, { 0.1f, 20 } });
    const auto raw = vad_scan(probs.data(), (int) probs.size(), W, lim);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0].start, 10 * W);
    EXPECT_EQ(raw[0].end, 164 * W);
    EXPECT_EQ(raw[1].start, 165 * W);
    EXPECT_EQ(raw[1].end, 200 * W);
    EXPECT_EQ(segments(probs, p), (std::vector<std::pair<int64_t, int64_t>>{ { cs(10 * W - 480), cs(200 * W + 480) } }));
}

// The longest segment is given in seconds with a fraction (-vmsd 1.5): the
// limit is that many samples less a window and both paddings. A limit that
// the window and paddings alone exceed is no limit.
TEST(OlvexVadSegments, MaximumLengthKeepsItsFraction) {
    const struct {
        float   seconds;
        int32_t max_speech;
    } cases[] = {
        { 5.0f, 80000 - W - 960 },
        { 1.5f, 24000 - W - 960 },
        { 0.5f, 8000 - W - 960 },
        { 0.05f, 1073741823 },
    };
    for (const auto & c : cases) {
        olvex_vad_params p = olvex_vad_default_params();
        p.max_speech_duration_s = c.seconds;
        EXPECT_EQ(vad_limits_from_params(p, W).max_speech, c.max_speech) << c.seconds;
    }
    // 1.5 s cuts 2.5 s of speech where 1 s would cut it twice.
    olvex_vad_params p = olvex_vad_default_params();
    p.max_speech_duration_s  = 1.5f;
    p.min_speech_duration_ms = 0;
    const vad_limits lim = vad_limits_from_params(p, W);
    const std::vector<float> probs = runs({ { 0.1f, 10 }, { 0.9f, 80 }, { 0.1f, 20 } });
    EXPECT_EQ(vad_scan(probs.data(), (int) probs.size(), W, lim).size(), 2u);
}

// The finishing rules at their exact bounds, on raw segments in samples
// (windows cannot place a gap of exactly 0.2 s): a gap of the merge limit
// keeps two segments, a segment of the minimum length stays, and padding
// stops at both ends of the input.
TEST(OlvexVadSegments, FinishingRulesAtTheirBounds) {
    olvex_vad_params p = olvex_vad_default_params();
    p.speech_pad_ms    = 100;  // 1600 samples: two of them are the merge limit
    const vad_limits lim = vad_limits_from_params(p, W);
    ASSERT_EQ(lim.merge_gap, 3200);
    ASSERT_EQ(lim.min_speech, 4000);
    ASSERT_EQ(lim.pad, 1600);
    const int64_t audio = 160000;
    struct {
        const char *                             what;
        std::vector<speech_segment_t>            raw;
        std::vector<std::pair<int64_t, int64_t>> expected;
    } cases[] = {
        { "gap one below the merge limit", { { 16000, 24000 }, { 27199, 40000 } }, { { cs(14400), cs(41600) } } },
        { "gap at the merge limit: two, padded apart", { { 16000, 24000 }, { 27200, 40000 } },
          { { cs(14400), cs(25600) }, { cs(25600), cs(41600) } } },
        { "minimum length kept", { { 16000, 20000 } }, { { cs(14400), cs(21600) } } },
        { "one below it dropped", { { 16000, 19999 } }, {} },
        { "padding stops at the input's ends", { { 1000, 8000 }, { 150000, 159000 } },
          { { 0, cs(9600) }, { cs(148400), cs(audio) } } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const olvex_vad_segment & s : vad_finish(c.raw, audio, lim)) {
            got.emplace_back(s.start, s.end);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(OlvexVadSegments, LogsOfMergingAndDropping) {
    log_capture log;
    olvex_vad_params p = olvex_vad_default_params();
    p.max_speech_duration_s   = 1.0f;
    p.min_silence_duration_ms = 300;
    p.min_speech_duration_ms  = 400;
    segments(runs({ { 0.1f, 10 }, { 0.9f, 10 }, { 0.1f, 7 }, { 0.9f, 40 }, { 0.1f, 30 } }), p);
    EXPECT_TRUE(log.contains("olvex_vad_segments_from_probs: Removing segment 0 (too short: 5120 samples)\n"))
        << log.text();
    EXPECT_TRUE(log.contains("olvex_vad_segments_from_probs: Final speech segments after filtering: 1\n"));
    EXPECT_TRUE(log.contains("olvex_vad_segments_from_probs: VAD segment 0: start = 0.83, end = 1.82 (duration: 0.99)\n"))
        << log.text();
}

// Settings from a command line can be anything: every one ends in range.
TEST(OlvexVadSegments, SettingsOutOfRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float max_s : { inf, -inf, nan, -1.0f, 0.0f, 1e6f, 3.4e38f }) {
        olvex_vad_params p = olvex_vad_default_params();
        p.max_speech_duration_s = max_s;
        EXPECT_EQ(vad_limits_from_params(p, W).max_speech, 1073741823) << max_s;
    }
    olvex_vad_params p = olvex_vad_default_params();
    p.min_speech_duration_ms  = 2147483647;
    p.min_silence_duration_ms = -2147483647 - 1;
    p.speech_pad_ms           = 1 << 30;
    const vad_limits lim = vad_limits_from_params(p, W);
    EXPECT_EQ(lim.min_speech, 2147483647);
    EXPECT_EQ(lim.min_silence, 0);
    EXPECT_EQ(lim.pad, 2147483647);
    // A huge pad still keeps segments inside the audio.
    p.min_speech_duration_ms = 250;
    const auto segs = segments(runs({ { 0.1f, 10 }, { 0.9f, 20 }, { 0.1f, 20 }, { 0.9f, 20 }, { 0.1f, 10 } }), p);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].first, 0);
    EXPECT_EQ(segs[1].second, cs(80 * W));
    EXPECT_LE(segs[0].second, segs[1].first);

    p = olvex_vad_default_params();
    p.threshold = nan;
    EXPECT_TRUE(segments(runs({ { 0.9f, 100 } }), p).empty());
}

// ---------------------------------------------------------------- glued speech and time mapping

namespace {

// A ramp: every sample holds its own index, so glued audio tells where each sample came from.
std::vector<float> ramp(int n) {
    std::vector<float> v((size_t) n);
    for (int i = 0; i < n; ++i) {
        v[(size_t) i] = (float) i;
    }
    return v;
}

struct glued {
    std::vector<float>                           filtered;
    std::vector<olvex_state::vad_segment_info>   infos;
    std::vector<olvex_state::vad_time_mapping>   table;
};

glued glue(const std::vector<olvex_vad_segment> & segs, const std::vector<float> & samples, float overlap) {
    glued g;
    EXPECT_TRUE(vad_glue(segs, samples.data(), (int) samples.size(), overlap, g.filtered, g.infos, g.table));
    return g;
}

// The library's segment accessors on a state holding one result segment [t0, t1].
std::pair<int64_t, int64_t> mapped(const glued & g, int64_t t0, int64_t t1) {
    olvex_state s;
    s.has_vad_segments  = true;
    s.vad_segments      = g.infos;
    s.vad_mapping_table = g.table;
    olvex_segment seg;
    seg.t0 = t0;
    seg.t1 = t1;
    s.result_all.push_back(seg);
    return { olvex_full_get_segment_t0_from_state(&s, 0), olvex_full_get_segment_t1_from_state(&s, 0) };
}

} // namespace

TEST(OlvexVadGlue, OneSegmentIsCopiedAlone) {
    const auto samples = ramp(16000 * 5);
    const glued g = glue({ { 100, 250 } }, samples, 0.1f);
    ASSERT_EQ(g.filtered.size(), (size_t) (40000 - 16000));
    EXPECT_EQ(g.filtered.front(), 16000.0f);
    EXPECT_EQ(g.filtered.back(), 39999.0f);
    ASSERT_EQ(g.table.size(), 2u);
    EXPECT_EQ(g.table[0].processed_time, 0);
    EXPECT_EQ(g.table[0].input_time, 100);
    EXPECT_EQ(g.table[1].processed_time, 150);
    EXPECT_EQ(g.table[1].input_time, 250);
    ASSERT_EQ(g.infos.size(), 1u);
    EXPECT_EQ(g.infos[0].vad_start, 0);
    EXPECT_EQ(g.infos[0].vad_end, 150);
}

TEST(OlvexVadGlue, TwoSegmentsBothDirections) {
    const auto samples = ramp(16000 * 10);
    // 1.00-2.50 s and 6.00-7.00 s; 0.1 s overlap, then 0.1 s of silence.
    const glued g = glue({ { 100, 250 }, { 600, 700 } }, samples, 0.1f);
    const size_t a = 24000, ov = 1600, gap = 1600, b = 16000;
    ASSERT_EQ(g.filtered.size(), a + ov + gap + b);

    // Forward: glued positions hold the input samples they came from.
    EXPECT_EQ(g.filtered[0], 16000.0f);
    EXPECT_EQ(g.filtered[a - 1], 39999.0f);
    EXPECT_EQ(g.filtered[a + ov - 1], 41599.0f);  // the overlap continues the input
    for (size_t i = a + ov; i < a + ov + gap; ++i) {
        ASSERT_EQ(g.filtered[i], 0.0f) << i;
    }
    EXPECT_EQ(g.filtered[a + ov + gap], 96000.0f);
    EXPECT_EQ(g.filtered.back(), 111999.0f);

    ASSERT_EQ(g.infos.size(), 2u);
    EXPECT_EQ(g.infos[0].vad_start, 0);
    EXPECT_EQ(g.infos[0].vad_end, 150);
    EXPECT_EQ(g.infos[1].vad_start, 170);
    EXPECT_EQ(g.infos[1].vad_end, 270);

    // Backward through the accessors, at the ends and inside.
    struct {
        int64_t t, input;
    } points[] = {
        { 0, 100 }, { 75, 175 }, { 150, 250 },  // first segment, exact to the centisecond
        { 155, 250 }, { 160, 250 },             // the overlap tail maps to the segment's end
        { 165, 425 },                           // half-way through the silence: half-way through the real gap
        { 170, 600 }, { 220, 650 }, { 270, 700 },
    };
    for (const auto & pt : points) {
        EXPECT_EQ(mapped(g, pt.t, pt.t + 1000).first, pt.input) << pt.t;
        // The glued sample at t came from the input near the mapped time.
        if (pt.t < 150 || pt.t >= 170) {
            const size_t at = (size_t) std::min<int64_t>(pt.t * 160, (int64_t) g.filtered.size() - 1);
            EXPECT_NEAR(g.filtered[at] / 160.0, (double) pt.input, 1.0) << pt.t;
        }
    }
    EXPECT_EQ(mapped(g, 100, 300).second, 700);  // past the table's end: its last input time
}

TEST(OlvexVadGlue, EdgesOfTheInput) {
    const auto samples = ramp(16000 * 3);
    // A segment reaching the end is cut at the last sample; one past it is skipped.
    const glued g = glue({ { 50, 300 }, { 400, 500 } }, samples, 0.1f);
    ASSERT_EQ(g.infos.size(), 1u);
    EXPECT_EQ(g.filtered.size(), (size_t) (47999 - 8000 + 1600));
    EXPECT_EQ(g.filtered[47999 - 8000 - 1], 47998.0f);

    // Empty lists and empty input give nothing.
    EXPECT_TRUE(glue({}, samples, 0.1f).filtered.empty());
    glued none;
    EXPECT_TRUE(vad_glue({ { 0, 100 } }, nullptr, 0, 0.1f, none.filtered, none.infos, none.table));
    EXPECT_TRUE(none.filtered.empty());
    EXPECT_TRUE(none.table.empty());

    // NaN or negative overlap counts as none; a huge one stops at the input's end.
    for (float ov : { std::numeric_limits<float>::quiet_NaN(), -1.0f }) {
        EXPECT_EQ(glue({ { 50, 100 }, { 200, 250 } }, samples, ov).filtered.size(), (size_t) (8000 + 1600 + 8000)) << ov;
    }
    EXPECT_EQ(glue({ { 50, 100 }, { 200, 250 } }, samples, std::numeric_limits<float>::infinity()).filtered.size(),
              (size_t) (47999 - 8000 + 1600 + 8000));
}

TEST(OlvexVadGlue, EqualTimesKeepTheFirstEntry) {
    const auto samples = ramp(16000 * 10);
    // The middle segment is empty and skipped: its silence point and the next
    // segment's start share a time, and the first one appended wins.
    const glued g = glue({ { 100, 200 }, { 300, 300 }, { 400, 500 } }, samples, 0.0f);
    std::vector<std::pair<int64_t, int64_t>> table;
    for (const auto & m : g.table) {
        table.emplace_back(m.processed_time, m.input_time);
    }
    EXPECT_EQ(table, (std::vector<std::pair<int64_t, int64_t>>{ { 0, 100 }, { 100, 200 }, { 110, 300 }, { 210, 500 } }));
}
