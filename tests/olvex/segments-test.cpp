// Segment helpers on hand-made states: the time formatter, voice length,
// voice energy, token-level timestamps and segment wrapping.

#include "decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

TEST(Segments, TimestampFormat) {
    EXPECT_EQ(to_timestamp(0), "00:00:00.000");
    EXPECT_EQ(to_timestamp(123), "00:00:01.230");
    EXPECT_EQ(to_timestamp(6000), "00:01:00.000");
    EXPECT_EQ(to_timestamp(25 * 360000 + 6000 + 123), "25:01:01.230");  // hours are not capped
    EXPECT_EQ(to_timestamp(3000, true), "00:00:30,000");
}

TEST(Segments, VoiceLengthWeights) {
    struct Case {
        const char * text;
        float        expect;
    };
    const Case cases[] = {
        {"", 0.0f},
        {" ", 0.01f},
        {"ab", 2.0f},
        {" hello.", 0.01f + 5 + 3},
        {"a, b?", 1 + 2 + 0.01f + 1 + 3},
        {"2024", 12.0f},
        {"\u3002\u3001\u3000", 3 + 2 + 0.01f},           // ideographic stop, comma, space
        {"\uFF11\uFF0C\uFF01\u2026", 3 + 2 + 3 + 3},     // full-width digit, comma, mark; ellipsis
        {"\xC3\xA9", 1.0f},                              // one two-byte code point
        {"\xC3", 1.0f},                                  // a sequence cut short counts its lead byte
        {"\xE3\x80", 2.0f},                              // lead byte alone, then a stray continuation
        {"\xE3\x41\x2E", 1 + 1 + 3},                     // bad continuation: lead alone, then "A."
    };
    for (const Case & c : cases) {
        EXPECT_NEAR(olvex_voice_length(c.text), c.expect, 1e-6) << c.text;
    }
}

TEST(Segments, EnergyIsTheWindowMeanOfMagnitudes) {
    for (int n : {0, 1, 20, 64, 65, 70, 1000}) {
        std::vector<float> x((size_t) n);
        for (int i = 0; i < n; ++i) {
            x[(size_t) i] = (float) std::sin(0.37 * i) * (i % 3 == 0 ? -1.0f : 0.5f);
        }
        std::vector<float> e;
        olvex_compute_energy(x.data(), n, e);
        ASSERT_EQ(e.size(), (size_t) n);
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int j = i - 32; j <= i + 32; ++j) {
                if (j >= 0 && j < n) {
                    s += std::fabs((double) x[(size_t) j]);
                }
            }
            ASSERT_NEAR(e[(size_t) i], s / 65.0, 1e-6) << "n " << n << " i " << i;
        }
    }
}

namespace {

std::vector<float> wobbly_signal(int64_t n) {
    std::vector<float> x((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        // Loud and quiet stretches with some very small values, so that
        // a sum taken in another order would round differently.
        x[(size_t) i] = (float) std::sin(0.37 * (double) i) * ((i / 5000) % 2 ? 0.9f : 1e-3f) + (i % 7 ? 0.0f : 3e-7f);
    }
    return x;
}

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(Segments, EnergyOfAnyRangeIsBitForBitTheWholeBuffers) {
    struct Case {
        int64_t n, first, last;
    };
    const Case cases[] = {
        {0, 0, 0},         {1, 0, 1},          {20, 0, 20},       {20, 5, 7},          {64, 31, 34},
        {65, 0, 65},       {70, 30, 40},       {1000, 0, 1000},   {1000, 0, 10},       {1000, 990, 1000},
        {1000, 32, 968},   {1000, 500, 501},   {1000, 967, 1000}, {9000, 4000, 8200},  {9000, -50, 40},
        {9000, 8990, 9100},
    };
    for (const Case & c : cases) {
        const auto         x = wobbly_signal(c.n);
        std::vector<float> whole;
        olvex_compute_energy(x.data(), (int32_t) c.n, whole);
        std::vector<float> part((size_t) std::max<int64_t>(c.last - c.first, 0), -1.0f);
        olvex_energy_range(x.data(), c.n, c.first, c.last, part.data());
        for (int64_t i = std::max<int64_t>(c.first, 0); i < std::min(c.last, c.n); ++i) {
            ASSERT_TRUE(same_bits(part[(size_t) (i - c.first)], whole[(size_t) i]))
                << "n " << c.n << " range " << c.first << ".." << c.last << " i " << i;
        }
    }
}

TEST(Segments, OnDemandEnergyMatchesTheWholeBufferInAnyOrder) {
    const int64_t n = 3 * olvex_energy::k_block + 123;
    const auto    x = wobbly_signal(n);
    std::vector<float> whole;
    olvex_compute_energy(x.data(), (int32_t) n, whole);

    olvex_energy e;
    EXPECT_EQ(e.size(), 0);
    e.attach(x.data(), n);
    ASSERT_EQ(e.size(), n);
    // Walks up, walks down, jumps between the ends and across block edges,
    // as the snapping of token times does.
    std::vector<int64_t> order;
    for (int64_t i = 0; i < n; ++i) order.push_back(i);
    for (int64_t i = n - 1; i >= 0; --i) order.push_back(i);
    for (int64_t i = 0; i < n; i += 977) {
        order.push_back(i);
        order.push_back(n - 1 - i);
        order.push_back(olvex_energy::k_block - 1);
        order.push_back(olvex_energy::k_block);
    }
    for (const int64_t i : order) {
        ASSERT_TRUE(same_bits(e[i], whole[(size_t) i])) << i;
    }

    e.clear();
    EXPECT_EQ(e.size(), 0);
    EXPECT_EQ(e.cache_bytes(), 0u);
    e.attach(nullptr, 10);
    EXPECT_EQ(e.size(), 0);  // no samples, no energy
}

// The snapping walks against the plain loops they stand for, on a signal
// with a block of constant energy (a threshold equal to it must stop a
// walk there, not let it pass the block), loud and quiet stretches and a
// NaN sample; the walks share one cache, so later ones pass blocks that
// earlier ones computed.
TEST(Segments, EnergyWalksAreThePlainWalks) {
    const int64_t kb = olvex_energy::k_block;
    const int64_t n  = 5 * kb + 77;
    auto          x  = wobbly_signal(n);
    for (int64_t i = kb - 100; i < 2 * kb + 100; ++i) {
        x[(size_t) i] = i % 2 ? 0.25f : -0.25f;
    }
    x[(size_t) (4 * kb + 1000)] = NAN;
    std::vector<float> e;
    olvex_compute_energy(x.data(), (int32_t) n, e);
    const float flat = e[(size_t) (kb + 5)];
    const float tholds[] = {0.0f, flat, std::nextafter(flat, 0.0f), std::nextafter(flat, 1.0f), 0.1f, 1e-4f, NAN, 10.0f};

    olvex_energy walks;
    walks.attach(x.data(), n);
    uint32_t r = 12345;
    auto     random_index = [&] {
        r = r * 1664525u + 1013904223u;
        return (int64_t) (r >> 8) % n;
    };
    for (int round = 0; round < 400; ++round) {
        const float thold = tholds[round % (sizeof tholds / sizeof tholds[0])];
        int64_t     k     = random_index();
        int64_t     stop  = random_index();
        if (round % 5 == 0) {
            stop = k < n / 2 ? n - 1 : 0;  // to an end of the input
        }
        if (stop <= k) {
            int64_t want = k;
            while (want > stop && e[(size_t) want] > thold) --want;
            ASSERT_EQ(walks.down_while_above(k, stop, thold), want) << round << " " << k << " " << stop << " " << thold;
        }
        if (stop >= k) {
            int64_t want = k;
            while (want < stop && e[(size_t) want] > thold) ++want;
            ASSERT_EQ(walks.up_while_above(k, stop, thold), want) << round << " " << k << " " << stop << " " << thold;
        }
    }
}

TEST(Segments, EnergyStorageDoesNotGrowWithTheRecording) {
    // Every sample of a long recording read: the storage stays a few blocks
    // and one float per block.
    for (const int64_t seconds : {10, 120}) {
        const size_t bound = (size_t) (olvex_energy::k_n_blocks * olvex_energy::k_block +
                                       seconds * 16000 / olvex_energy::k_block + 1) * sizeof(float);
        const auto x = wobbly_signal(seconds * 16000);
        olvex_energy e;
        e.attach(x.data(), (int64_t) x.size());
        float acc = 0.0f;
        for (int64_t i = 0; i < e.size(); ++i) {
            acc += e[i];
        }
        EXPECT_GT(acc, 0.0f);
        EXPECT_LE(e.cache_bytes(), bound) << seconds << " s";
        EXPECT_LT(e.cache_bytes(), x.size() * sizeof(float) / 4) << seconds << " s";
    }
}

namespace {

// A context with a tiny English-only vocabulary and a state around it.
struct Fixture {
    std::unique_ptr<olvex_context> ctx = std::make_unique<olvex_context>();
    std::unique_ptr<olvex_state>   state = std::make_unique<olvex_state>();

    Fixture() {
        auto & v = ctx->vocab;
        const char * texts[] = {" the", " cat", " sat", ".", " on", " a", " mat", ",", "s", " big"};
        for (int i = 0; i < 10; ++i) {
            v.id_to_token[i]        = texts[i];
            v.token_to_id[texts[i]] = i;
        }
        v.id_to_token[v.token_eot] = "[_EOT_]";
        v.id_to_token[v.token_beg] = "[_BEG_]";
        for (int k = 1; k <= 1500; ++k) {
            v.id_to_token[v.token_beg + k] = "[_TT_" + std::to_string(k) + "]";
        }
    }

    int beg() const { return ctx->vocab.token_beg; }

    olvex_token_data tok(int id, int ts_id, float pt, float ptsum = 0.5f) const {
        olvex_token_data t{};
        t.id              = id;
        t.timestamp_id    = ts_id;
        t.timestamp_p     = pt;
        t.timestamp_p_sum = ptsum;
        t.t0 = t.t1 = t.t_dtw = -1;
        return t;
    }
};

}  // namespace

TEST(Segments, TokenTimestampsShareGapsAndSnapToVoice) {
    Fixture f;
    const int b = f.beg();
    // 4 s of audio: silence, voice from 0.5 s to 2.0 s, silence.
    std::vector<float> x(64000, 0.0f);
    for (int i = 8000; i < 32000; ++i) {
        x[(size_t) i] = (i % 2 ? 0.5f : -0.5f);
    }
    f.state->energy.attach(x.data(), (int64_t) x.size());

    olvex_segment seg;
    seg.t0 = 0;
    seg.t1 = 250;
    // [beg] " the" " cat" "." [beg+125]: only the stop's timestamp is trusted.
    seg.tokens = {f.tok(b, b, 0.9f), f.tok(0, b + 10, 0.001f), f.tok(1, b + 20, 0.001f), f.tok(3, b + 90, 0.5f),
                  f.tok(b + 125, b + 125, 0.9f)};
    f.state->result_all.push_back(seg);
    olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, 0, 0.01f, 0.01f);

    const auto & t = f.state->result_all[0].tokens;
    EXPECT_EQ(t[0].t0, 0);
    EXPECT_EQ(f.state->t_last, 250);
    EXPECT_EQ(f.state->tid_last, b + 125);  // the closing timestamp is trusted too
    EXPECT_NEAR(t[1].voice_len, 3.01f, 1e-6);
    EXPECT_NEAR(t[3].voice_len, 3.0f, 1e-6);
    // Times never go backwards, every text token lies within the segment,
    // and the first word starts where the voice starts (0.5 s, give or take
    // the 65-sample energy window).
    for (size_t j = 0; j < t.size(); ++j) {
        EXPECT_LE(t[j].t0, t[j].t1) << j;
        EXPECT_GE(t[j].t0, 0) << j;
        EXPECT_LE(t[j].t1, 250) << j;
        if (j > 0) {
            EXPECT_LE(t[j - 1].t0, t[j].t0) << j;
        }
    }
    EXPECT_EQ(t[1].t0, 49);
    // The stop ends where the voice ends (2.0 s).
    EXPECT_EQ(t[3].t1, 200);
    // The voice runs through all three words: each ends where the next one
    // begins instead of running on to the voice's end.
    EXPECT_EQ(t[1].t1, 90);
    EXPECT_EQ(t[2].t0, 90);
    EXPECT_EQ(t[2].t1, 180);
    EXPECT_EQ(t[3].t0, 180);
}

// Which timestamps a token is timed by: only likely ones, only ones after
// the last one taken, and none past the segment's end. The energy is zero,
// so snapping to the voice leaves the times as the timestamps set them.
// " the" "." " sat" between [beg] and the closing [beg+100], 0 to 2 s; the
// shares of a gap go by voice length (3.01, 3 and 3.01).
TEST(Segments, TokenTimesTakeOnlyForwardTimestampsInsideTheSegment) {
    Fixture f;
    const int                b      = f.beg();
    const std::vector<float> silent(48000, 0.0f);
    struct {
        const char *                         what;
        int                                  ts[3];  // each word's likeliest timestamp, from beg
        float                                p[3];   // and its probability
        float                                psum[3];  // the probability of all timestamps at that step
        std::vector<std::pair<int64_t, int64_t>> times;  // [beg], the words, the closing timestamp
        int                                      close = 100;  // the closing timestamp, from beg
    } cases[] = {
        {"all taken", {25, 50, 75}, {0.9f, 0.9f, 0.9f}, {0.5f, 0.5f, 0.5f},
         {{0, 50}, {50, 100}, {100, 150}, {150, 200}, {200, 200}}},
        // "."'s timestamp lies before " the"'s: the two share the gap to " sat".
        {"one going back", {25, 15, 75}, {0.9f, 0.9f, 0.9f}, {0.5f, 0.5f, 0.5f},
         {{0, 50}, {50, 100}, {100, 150}, {150, 200}, {200, 200}}},
        // " sat"'s lies past the end: "." and " sat" share the gap to the end.
        {"one past the end", {25, 60, 120}, {0.9f, 0.9f, 0.9f}, {0.5f, 0.5f, 0.5f},
         {{0, 50}, {50, 120}, {120, 159}, {159, 200}, {200, 200}}},
        // An unlikely timestamp is not taken either (taken, "." would end at 140).
        {"one unlikely", {25, 70, 75}, {0.9f, 0.001f, 0.9f}, {0.5f, 0.5f, 0.5f},
         {{0, 50}, {50, 100}, {100, 150}, {150, 200}, {200, 200}}},
        // Nor one that is likely among the timestamps when the timestamps
        // together are not (the step was sure of its text).
        {"timestamps unlikely together", {25, 70, 75}, {0.9f, 0.9f, 0.9f}, {0.5f, 0.005f, 0.5f},
         {{0, 50}, {50, 100}, {100, 150}, {150, 200}, {200, 200}}},
        // The last window's closing timestamp may point past the end of the
        // input, where the segment was cut: the last word still ends with it.
        {"closing timestamp past the end", {25, 50, 75}, {0.9f, 0.9f, 0.9f}, {0.5f, 0.5f, 0.5f},
         {{0, 50}, {50, 100}, {100, 150}, {150, 200}, {200, 200}}, 110},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        f.state->energy.attach(silent.data(), (int64_t) silent.size());
        f.state->t_beg = f.state->t_last = 0;
        f.state->tid_last = 0;
        olvex_segment seg;
        seg.t0     = 0;
        seg.t1     = 200;
        seg.tokens = {f.tok(b, b, 0.9f), f.tok(0, b + c.ts[0], c.p[0], c.psum[0]),
                      f.tok(3, b + c.ts[1], c.p[1], c.psum[1]), f.tok(2, b + c.ts[2], c.p[2], c.psum[2]),
                      f.tok(b + c.close, b + c.close, 0.9f)};
        f.state->result_all = {seg};
        olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, 0, 0.01f, 0.01f);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const auto & t : f.state->result_all[0].tokens) {
            got.emplace_back(t.t0, t.t1);
        }
        EXPECT_EQ(got, c.times);
    }
}

TEST(Segments, TokenTimestampsEdgeCases) {
    Fixture f;
    const int b = f.beg();

    // No energy: an error line and the times stay unset.
    olvex_segment seg;
    seg.t0     = 100;
    seg.t1     = 200;
    seg.tokens = {f.tok(0, b, 0.0f), f.tok(1, b, 0.0f)};
    f.state->result_all.push_back(seg);
    olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, 0, 0.01f, 0.01f);
    EXPECT_EQ(f.state->result_all[0].tokens[0].t0, -1);

    // One token takes the whole segment.
    const std::vector<float> loud(48000, 0.1f);
    f.state->energy.attach(loud.data(), (int64_t) loud.size());
    f.state->result_all[0].tokens = {f.tok(0, b, 0.0f)};
    olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, 0, 0.01f, 0.01f);
    EXPECT_EQ(f.state->result_all[0].tokens[0].t0, 100);
    EXPECT_EQ(f.state->result_all[0].tokens[0].t1, 200);

    // Texts without voice length share their gap evenly (no division by zero).
    f.ctx->vocab.id_to_token[20] = "";
    f.state->t_last              = 100;
    f.state->tid_last            = 0;
    f.state->t_beg               = 0;
    f.state->result_all[0].tokens = {f.tok(20, b, 0.0f), f.tok(20, b, 0.0f), f.tok(20, b, 0.0f), f.tok(20, b, 0.0f)};
    const std::vector<float> flat(48000, 0.0f);  // flat: snapping leaves the shares alone
    f.state->energy.attach(flat.data(), (int64_t) flat.size());
    olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, 0, 0.01f, 0.01f);
    const auto & t = f.state->result_all[0].tokens;
    for (const auto & k : t) {
        EXPECT_GE(k.t0, 100);
        EXPECT_LE(k.t1, 200);
        EXPECT_LE(k.t0, k.t1);
    }
    // The three before the last share 100 centiseconds in thirds; the last
    // sits at the segment's end.
    std::vector<std::pair<int64_t, int64_t>> times;
    for (const auto & k : t) {
        times.emplace_back(k.t0, k.t1);
    }
    EXPECT_EQ(times, (std::vector<std::pair<int64_t, int64_t>>{{100, 133}, {133, 166}, {166, 200}, {200, 200}}));
}

// Token times over a long stretch of loud audio: every walk could run to an
// end of the input, and once each did for every token, recomputing the
// energy of the whole recording each time (minutes for an hour of music).
// The segments lie near the end of two minutes of audio; half of them end
// without a timestamp, so their last word's end may run to the input's end.
TEST(Segments, TokenSnappingOverLoudAudioComputesEachBlockAboutOnce) {
    Fixture            f;
    const int          b = f.beg();
    std::vector<float> loud((size_t) (120 * 16000));
    for (size_t i = 0; i < loud.size(); ++i) {
        loud[i] = i % 2 ? 0.3f : -0.3f;
    }
    f.state->energy.attach(loud.data(), (int64_t) loud.size());
    const int n_segments = 10, n_words = 5;
    for (int s = 0; s < n_segments; ++s) {
        olvex_segment seg;
        seg.t0 = 10000 + s * 150;
        seg.t1 = seg.t0 + 100;
        seg.tokens.push_back(f.tok(b, b, 0.9f));
        for (int w = 0; w < n_words; ++w) {
            seg.tokens.push_back(f.tok(w, b + 4 * (w + 1), 0.5f));
        }
        if (s % 2) {
            seg.tokens.push_back(f.tok(b + 50, b + 50, 0.9f));
        }
        f.state->result_all.push_back(seg);
    }
    for (int s = 0; s < n_segments; ++s) {
        f.state->t_last = f.state->result_all[(size_t) s].t0;
        olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, s, 0.01f, 0.01f);
        const auto & t = f.state->result_all[(size_t) s].tokens;
        for (size_t j = 1; j < t.size(); ++j) {
            EXPECT_LE(t[j - 1].t1, t[j].t0) << s << " " << j;
        }
    }
    // From the first segment to the input's end, and a few blocks per word
    // (its window's mean, its two ends).
    const int64_t tail = ((int64_t) loud.size() - 10000 * 160) / olvex_energy::k_block + 1;
    EXPECT_LE(f.state->energy.blocks_computed(), tail + 3 * n_segments * n_words);
}

TEST(Segments, WrapByLengthAndWord) {
    Fixture f;
    const int b = f.beg();
    auto timed = [&](int id, int64_t t0, int64_t t1) {
        olvex_token_data t = f.tok(id, b, 0.0f);
        t.t0               = t0;
        t.t1               = t1;
        return t;
    };
    // " the" " cat" "s" " sat" "." [eot]
    auto make = [&] {
        olvex_segment seg;
        seg.t0                = 100;
        seg.t1                = 300;
        seg.text              = " the cats sat.";
        seg.speaker_turn_next = true;
        seg.tokens = {timed(0, 100, 140), timed(1, 140, 180), timed(8, 180, 200), timed(2, 200, 260),
                      timed(3, 260, 300), timed(f.ctx->vocab.token_eot, 300, 300)};
        return seg;
    };

    f.state->result_all = {make()};
    EXPECT_EQ(olvex_wrap_segment(*f.ctx, *f.state, 1, false), 5);
    const char * texts[]  = {" the", " cat", "s", " sat", "."};
    const int64_t t0s[]   = {100, 140, 180, 200, 260};
    const int64_t t1s[]   = {140, 180, 200, 260, 300};
    ASSERT_EQ(f.state->result_all.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(f.state->result_all[i].text, texts[i]) << i;
        EXPECT_EQ(f.state->result_all[i].t0, t0s[i]) << i;
        EXPECT_EQ(f.state->result_all[i].t1, t1s[i]) << i;
        EXPECT_EQ(f.state->result_all[i].speaker_turn_next, i == 4) << i;
    }
    EXPECT_EQ(f.state->result_all[4].tokens.size(), 2u);  // the end token stays in the last piece

    // A segment that opens with the time-zero token (kept in its tokens):
    // the first piece still holds the first word, never nothing.
    olvex_segment from_zero = make();
    from_zero.tokens.insert(from_zero.tokens.begin(), timed(b, 100, 100));
    f.state->result_all = {from_zero};
    EXPECT_EQ(olvex_wrap_segment(*f.ctx, *f.state, 1, false), 5);
    EXPECT_EQ(f.state->result_all[0].text, " the");
    EXPECT_EQ(f.state->result_all[0].tokens.size(), 2u);

    // Split on words: no cut inside " cat" "s" or before ".".
    f.state->result_all = {make()};
    EXPECT_EQ(olvex_wrap_segment(*f.ctx, *f.state, 1, true), 3);
    ASSERT_EQ(f.state->result_all.size(), 3u);
    EXPECT_EQ(f.state->result_all[0].text, " the");
    EXPECT_EQ(f.state->result_all[1].text, " cats");
    EXPECT_EQ(f.state->result_all[2].text, " sat.");

    // A piece holds at most max_len characters (not bytes), and exactly
    // max_len is not too long.
    f.ctx->vocab.id_to_token[9] = " \xC3\xA9t\xC3\xA9";  // " été": 4 characters in 6 bytes
    struct {
        int                      max_len;
        std::vector<int>         ids;
        std::vector<std::string> texts;
    } limits[] = {
        {8, {0, 1, 8, 2, 3}, {" the cat", "s sat."}},
        {7, {0, 1, 8, 2, 3}, {" the", " cats", " sat."}},
        {8, {9, 1, 9}, {" \xC3\xA9t\xC3\xA9 cat", " \xC3\xA9t\xC3\xA9"}},
    };
    for (const auto & c : limits) {
        olvex_segment seg;
        seg.t0 = 0;
        seg.t1 = 10 * (int64_t) c.ids.size();
        for (size_t i = 0; i < c.ids.size(); ++i) {
            seg.tokens.push_back(timed(c.ids[i], 10 * (int64_t) i, 10 * (int64_t) i + 10));
        }
        f.state->result_all = {seg};
        EXPECT_EQ(olvex_wrap_segment(*f.ctx, *f.state, c.max_len, false), (int) c.texts.size()) << c.max_len;
        std::vector<std::string> texts;
        for (const auto & s : f.state->result_all) {
            texts.push_back(s.text);
        }
        EXPECT_EQ(texts, c.texts) << c.max_len;
    }
    f.ctx->vocab.id_to_token[9] = " big";

    // Long enough: untouched.
    f.state->result_all = {make()};
    EXPECT_EQ(olvex_wrap_segment(*f.ctx, *f.state, 100, false), 1);
    EXPECT_EQ(f.state->result_all.size(), 1u);
    EXPECT_EQ(f.state->result_all[0].text, " the cats sat.");

    // Tokens without times cannot be cut at a time: the segment stays whole.
    olvex_segment untimed = make();
    for (auto & t : untimed.tokens) {
        t.t0 = t.t1 = -1;
    }
    f.state->result_all = {untimed};
    EXPECT_EQ(olvex_wrap_segment(*f.ctx, *f.state, 1, false), 1);
    EXPECT_EQ(f.state->result_all.size(), 1u);
    EXPECT_EQ(f.state->result_all[0].t0, 100);
}

// A segment that does not open with the time-zero token starts its tokens
// at the end of the one before; after a silence that lies before this
// segment, and its text tokens must still be timed inside it.
TEST(Segments, TokenTimesStayInsideTheirSegment) {
    Fixture f;
    const int b = f.beg();
    // 6 s of audio, voiced throughout.
    std::vector<float> x(96000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = (i % 2 ? 0.5f : -0.5f);
    }
    f.state->energy.attach(x.data(), (int64_t) x.size());
    f.state->t_beg    = 0;
    f.state->t_last   = 232;  // the previous segment ended at 2.32 s
    f.state->tid_last = b + 116;

    olvex_segment seg;
    seg.t0 = 414;
    seg.t1 = 484;
    // [b+207] " the" " cat" "." [b+242]: only the closing timestamp is trusted.
    seg.tokens = {f.tok(b + 207, b + 207, 0.001f), f.tok(0, b + 208, 0.001f), f.tok(1, b + 209, 0.001f),
                  f.tok(3, b + 210, 0.001f), f.tok(b + 242, b + 242, 0.9f)};
    f.state->result_all.push_back(seg);
    olvex_exp_compute_token_level_timestamps(*f.ctx, *f.state, 0, 0.01f, 0.01f);
    for (const auto & t : f.state->result_all[0].tokens) {
        if (t.id >= f.ctx->vocab.token_eot) {
            continue;
        }
        EXPECT_GE(t.t0, 414) << t.id;
        EXPECT_LE(t.t0, t.t1) << t.id;
        EXPECT_LE(t.t1, 484) << t.id;
    }
}

// Token times that run backwards or past the segment (as the timing can
// leave them) never make a piece that ends before it starts, or pieces that
// overlap or leave a gap: each cut lies within the piece it cuts.
TEST(Segments, WrappedPiecesFollowOneAnother) {
    Fixture f;
    const int b = f.beg();
    auto timed = [&](int id, int64_t t0, int64_t t1) {
        olvex_token_data t = f.tok(id, b, 0.0f);
        t.t0               = t0;
        t.t1               = t1;
        return t;
    };
    olvex_segment seg;
    seg.t0     = 414;
    seg.t1     = 484;
    seg.text   = " the cat sat on.";
    // " the" before the segment, " cat" a step back, " sat" after its end.
    seg.tokens = {timed(b + 207, 414, 414), timed(0, 232, 232), timed(1, 413, 414), timed(2, 500, 520),
                  timed(4, 430, 440), timed(3, 440, 484), timed(f.ctx->vocab.token_eot, 484, 484)};
    f.state->result_all = {seg};
    ASSERT_EQ(olvex_wrap_segment(*f.ctx, *f.state, 1, false), 5);
    const auto & pieces = f.state->result_all;
    int64_t      prev_t1 = 414;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].t0, prev_t1) << i;
        EXPECT_LE(pieces[i].t0, pieces[i].t1) << i;
        EXPECT_LE(pieces[i].t1, 484) << i;
        prev_t1 = pieces[i].t1;
    }
    EXPECT_EQ(pieces.back().t1, 484);
    EXPECT_EQ(pieces[0].text, " the");
    EXPECT_EQ(pieces[4].text, ".");
}
