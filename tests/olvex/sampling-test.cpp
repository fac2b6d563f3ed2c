// Token choice on tables of cases: the temperature ladder, the weighted
// draw against a Mersenne Twister written here from the published
// algorithm, timestamp statistics, entropy and scores, beam ordering and
// assignment, and the per-step pool.

#include "decoding.h"
#include "reference-mt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace {

constexpr float k_inf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(Sampling, ReferenceTwisterMatchesPublishedOutputs) {
    reference_mt ref(5489);
    EXPECT_EQ(ref.next(), 3499211612u);
    for (int i = 2; i < 10000; ++i) {
        ref.next();
    }
    EXPECT_EQ(ref.next(), 4123659995u);

    // The library's generator yields the same streams for index seeds.
    for (uint32_t seed : {0u, 1u, 2u, 7u}) {
        reference_mt r(seed);
        std::mt19937 g(seed);
        for (int i = 0; i < 1500; ++i) {
            ASSERT_EQ((uint32_t) g(), r.next()) << "seed " << seed << " output " << i;
        }
    }
}

TEST(Sampling, TemperatureLadder) {
    struct Case {
        float              t0, inc;
        std::vector<float> expect;
    };
    auto sum_ladder = [](float t0, float inc, int n) {
        std::vector<float> v;
        float              t = t0;
        for (int i = 0; i < n; ++i) {
            v.push_back(t);
            t += inc;
        }
        return v;
    };
    const Case cases[] = {
        {0.0f, 0.2f, sum_ladder(0.0f, 0.2f, 6)},   // the default ladder ends at 1.0
        {0.0f, 0.3f, sum_ladder(0.0f, 0.3f, 4)},   // 0, 0.3, 0.6, 0.9
        {0.0f, 0.1f, sum_ladder(0.0f, 0.1f, 11)},  // the f32 sum ends just above 1, below the bound
        {0.4f, 0.0f, {0.4f}},                      // no step: one temperature
        {0.4f, -1.0f, {0.4f}},
        {1.5f, 0.2f, {1.5f}},                      // above the bound: still one temperature
        {0.999f, 1e-8f, {0.999f}},                 // a step that cannot move the sum
    };
    for (const Case & c : cases) {
        const auto got = olvex_temperature_ladder(c.t0, c.inc);
        ASSERT_EQ(got.size(), c.expect.size()) << c.t0 << " + " << c.inc;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.expect[i]) << c.t0 << " + " << c.inc << " at " << i;
        }
    }
    const auto tenth = olvex_temperature_ladder(0.0f, 0.1f);
    EXPECT_GT(tenth.back(), 1.0f);
    EXPECT_LT(tenth.back(), 1.000001f);
}

TEST(Sampling, WeightedDrawUsesTwoOutputsAndCountsCumulativeSums) {
    // Two equal weights: the draw is 1 exactly when u ≥ 0.5, i.e. when the
    // second output of the pair has its top bit set.
    const float two[] = {0.25f, 0.25f};
    olvex_weighted_draw draw;
    draw.reset(two, 2);
    for (uint32_t seed : {0u, 1u, 5u}) {
        std::mt19937 g(seed);
        reference_mt ref(seed);
        for (int k = 0; k < 200; ++k) {
            ref.next();
            const uint32_t b = ref.next();
            ASSERT_EQ(draw.draw(g), b >= 0x80000000u ? 1 : 0) << "seed " << seed << " draw " << k;
        }
        EXPECT_EQ((uint32_t) g(), ref.next());  // exactly two outputs per draw
    }

    // Four equal weights: quarters of u, with u = (a + b·2^32)·2^-64.
    const float four[] = {1.0f, 1.0f, 1.0f, 1.0f};
    draw.reset(four, 4);
    std::mt19937 g(3);
    reference_mt ref(3);
    for (int k = 0; k < 200; ++k) {
        const uint32_t a = ref.next();
        const uint32_t b = ref.next();
        const long double u = ((long double) a + (long double) b * 4294967296.0L) / 18446744073709551616.0L;
        ASSERT_EQ(draw.draw(g), (int) std::floor(u * 4)) << k;
    }

    // All weight on one id, zero-weight ids never come out.
    const float one_hot[] = {0.0f, 0.0f, 0.7f, 0.0f, 0.0f};
    draw.reset(one_hot, 5);
    std::mt19937 h(11);
    for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(draw.draw(h), 2);
    }
    const float first[] = {0.3f, 0.0f, 0.0f};
    draw.reset(first, 3);
    for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(draw.draw(h), 0);
    }
}

// Tables built side by side have the bits of tables built one at a time by
// the plain recipe (sums in double, in index order; each quotient rounded
// before it is added): weights over many orders of magnitude, so that the
// roundings depend on the order; every row count up to the eight decoders
// and past them; a reused table of another size; one weight.
TEST(Sampling, WeightedDrawTablesSideBySideHaveEachTablesBits) {
    const int32_t n = 1003;  // not a whole number of vector lanes
    std::mt19937 g(7);
    std::vector<std::vector<float>> rows(11, std::vector<float>(n));
    for (auto & row : rows) {
        for (float & w : row) {
            w = std::ldexp((float) (g() % 1000 + 1), -(int) (g() % 150));  // down to subnormals
        }
    }
    rows[3][0] = 0.0f;
    rows[3][n - 1] = 1e30f;  // the last weight counts in the total only
    auto recipe = [&](const std::vector<float> & w) {
        double total = 0.0;
        for (float x : w) total += (double) x;
        std::vector<double> c;
        double acc = 0.0;
        for (int32_t i = 0; i + 1 < n; ++i) {
            acc += (double) w[(size_t) i] / total;
            c.push_back(acc);
        }
        return c;
    };
    for (int32_t k = 1; k <= (int32_t) rows.size(); ++k) {
        std::vector<olvex_weighted_draw> tables((size_t) k);
        tables[0].reset(rows[0].data(), 5);  // a table of another size first
        std::vector<olvex_weighted_draw *> t;
        std::vector<const float *> w;
        for (int32_t r = 0; r < k; ++r) {
            t.push_back(&tables[(size_t) r]);
            w.push_back(rows[(size_t) r].data());
        }
        olvex_weighted_draw::reset_rows(t.data(), w.data(), k, n);
        for (int32_t r = 0; r < k; ++r) {
            const std::vector<double> expect = recipe(rows[(size_t) r]);
            const std::vector<double> & got  = tables[(size_t) r].cumulative();
            ASSERT_EQ(got.size(), expect.size()) << k << " rows, row " << r;
            EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size() * sizeof(double)), 0)
                << k << " rows, row " << r;
        }
    }
    olvex_weighted_draw one;
    one.reset(rows[0].data(), n);
    one.reset(rows[0].data(), 1);
    EXPECT_TRUE(one.cumulative().empty());
}

// The eight-lane maximum leaves the bits the loop of std::max leaves: NaNs
// pass over, the initial value stands when nothing exceeds it, and of two
// zeros in different lanes the earlier one is kept.
TEST(Sampling, RowMaxHasTheBitsOfTheLoop) {
    const float nan = std::nanf("");
    struct row_case {
        const char * what;
        std::vector<float> x;
        float init;
    };
    std::vector<float> ramp(37);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (float) ((i * 7) % 37) - 20.0f;
    std::vector<float> zeros(17, -1.0f);
    zeros[1] = 0.0f;   // lane 1, first vector
    zeros[8] = -0.0f;  // lane 0, second vector
    std::vector<float> zeros_back = zeros;
    zeros_back[1] = -0.0f;
    zeros_back[8] = 0.0f;
    std::vector<float> tail(11, -3.0f);
    tail[10] = 2.0f;
    std::vector<float> with_nan(16, -2.0f);
    with_nan[0] = nan;
    with_nan[9] = nan;
    with_nan[12] = 1.5f;
    const row_case cases[] = {
        {"ramp", ramp, -k_inf},
        {"+0 before -0 in other lanes", zeros, -k_inf},
        {"-0 before +0 in other lanes", zeros_back, -k_inf},
        {"largest in the tail", tail, -k_inf},
        {"NaNs pass over", with_nan, -k_inf},
        {"nothing above the initial value", tail, 5.0f},
        {"all -inf", std::vector<float>(9, -k_inf), -k_inf},
        {"empty", {}, 0.0f},
    };
    for (const row_case & c : cases) {
        SCOPED_TRACE(c.what);
        float expect = c.init;
        for (const float v : c.x) expect = std::max(expect, v);
        const float got = olvex_row_max(c.x.data(), (int64_t) c.x.size(), c.init);
        uint32_t eb, gb;
        std::memcpy(&eb, &expect, 4);
        std::memcpy(&gb, &got, 4);
        EXPECT_EQ(gb, eb) << got << " against " << expect;
    }
}

TEST(Sampling, ArgmaxAndTokenRecords) {
    const float ties[] = {0.1f, 0.4f, 0.4f, 0.1f};
    EXPECT_EQ(olvex_argmax_probs(ties, 4), 1);
    const float zeros[] = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(olvex_argmax_probs(zeros, 3), 0);

    // rows long enough for the eight-lane search: the first of equal
    // largest values, wherever it falls among the lanes and the tail
    for (const int at : {0, 7, 8, 13, 16, 20}) {
        SCOPED_TRACE(at);
        std::vector<float> row(21, 0.01f);
        row[(size_t) at] = 0.5f;
        row[20 - (size_t) at / 2] = 0.5f;
        row[3] = std::nanf("");
        const int32_t first = at == 0 ? 0 : std::min(at, 20 - at / 2);
        EXPECT_EQ(olvex_argmax_probs(row.data(), 21), first);
    }
    const std::vector<float> all_zero(19, 0.0f);
    EXPECT_EQ(olvex_argmax_probs(all_zero.data(), 19), 0);

    // ids 0-3 text, 4-7 timestamps (beg = 4)
    const int32_t beg     = 4;
    const float   probs[] = {0.1f, 0.3f, 0.1f, 0.0f, 0.1f, 0.25f, 0.15f, 0.0f};
    float         logprobs[8];
    for (int i = 0; i < 8; ++i) {
        logprobs[i] = probs[i] > 0 ? std::log(probs[i]) : -k_inf;
    }
    const olvex_ts_stats st = olvex_timestamp_stats(probs, 8, beg);
    EXPECT_NEAR(st.sum_ts, 0.5, 1e-7);
    EXPECT_EQ(st.tid, 5);

    const olvex_token_data text = olvex_make_token(1, probs, logprobs, beg, st);
    EXPECT_EQ(text.id, 1);
    EXPECT_EQ(text.timestamp_id, 5);
    EXPECT_FLOAT_EQ(text.timestamp_p, (float) (0.25 / (0.5 + 1e-10)));
    EXPECT_FLOAT_EQ(text.timestamp_p_sum, 0.5f);
    EXPECT_EQ(text.p, 0.3f);
    EXPECT_EQ(text.log_p, logprobs[1]);
    EXPECT_EQ(text.t0, -1);
    EXPECT_EQ(text.t1, -1);
    EXPECT_EQ(text.t_dtw, -1);
    EXPECT_EQ(text.voice_len, 0.0f);

    const olvex_token_data ts = olvex_make_token(6, probs, logprobs, beg, st);
    EXPECT_EQ(ts.timestamp_id, 6);
    EXPECT_EQ(ts.timestamp_p, 0.15f);

    const float no_ts[] = {0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const olvex_ts_stats st0 = olvex_timestamp_stats(no_ts, 8, beg);
    const olvex_token_data t0 = olvex_make_token(0, no_ts, logprobs, beg, st0);
    EXPECT_EQ(t0.timestamp_id, beg);
    EXPECT_EQ(t0.timestamp_p, 0.0f);
}

TEST(Sampling, EntropyAndScore) {
    auto seq = [](std::vector<int32_t> ids) {
        std::vector<olvex_token_data> v;
        for (int32_t id : ids) {
            olvex_token_data t{};
            t.id = id;
            v.push_back(t);
        }
        return v;
    };
    std::vector<int32_t> distinct;
    for (int i = 0; i < 32; ++i) {
        distinct.push_back(i);
    }
    EXPECT_NEAR(olvex_sequence_entropy(seq(distinct), 32), std::log(32.0), 1e-12);
    EXPECT_EQ(olvex_sequence_entropy(seq(std::vector<int32_t>(40, 7)), 40), 0.0);

    // Only the last 32 of the result count: 8 distinct ids, then 32 copies.
    std::vector<int32_t> tail = {1, 2, 3, 4, 5, 6, 7, 8};
    tail.insert(tail.end(), 32, 9);
    EXPECT_EQ(olvex_sequence_entropy(seq(tail), 40), 0.0);
    // result_len cuts the window's end: ids 0,0,1,1 → ln 2
    EXPECT_NEAR(olvex_sequence_entropy(seq({0, 0, 1, 1, 5, 6}), 4), std::log(2.0), 1e-12);
    EXPECT_EQ(olvex_sequence_entropy(seq({}), 0), 0.0);

    struct Case {
        double sum;
        int    len;
        float  penalty;
        double expect;
    };
    const Case cases[] = {
        {-6.0, 3, -1.0f, -2.0},
        {-6.0, 3, 0.0f, -2.0},
        {-6.0, 7, 1.0f, -6.0 / (12.0 / 6.0)},
        {-6.0, 7, 0.5f, -6.0 / std::pow(12.0 / 6.0, 0.5)},
    };
    for (const Case & c : cases) {
        EXPECT_NEAR(olvex_sequence_score(c.sum, c.len, c.penalty), c.expect, 1e-12) << c.len << " " << c.penalty;
    }
}

namespace {

olvex_beam_candidate candidate(int decoder, double sum, std::vector<int32_t> ids) {
    olvex_beam_candidate c;
    c.decoder_idx                = decoder;
    c.sequence.sum_logprobs_all = sum;
    for (int32_t id : ids) {
        olvex_token_data t{};
        t.id = id;
        c.sequence.tokens.push_back(t);
    }
    return c;
}

}  // namespace

TEST(Sampling, BeamSortOrdersBySumThenDecoder) {
    std::vector<olvex_beam_candidate> merged = {
        candidate(2, -1.0, {1}), candidate(0, -3.0, {2}), candidate(1, -1.0, {3}),
        candidate(0, -0.5, {4}), candidate(3, -1.0, {5}),
    };
    olvex_beam_sort(merged);
    const int    decoders[] = {0, 1, 2, 3, 0};
    const double sums[]     = {-0.5, -1.0, -1.0, -1.0, -3.0};
    for (size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].decoder_idx, decoders[i]) << i;
        EXPECT_EQ(merged[i].sequence.sum_logprobs_all, sums[i]) << i;
    }
}

TEST(Sampling, BeamAssignSkipsIdenticalProposalsAndWraps) {
    // The best three are the same proposal from three decoders.
    std::vector<olvex_beam_candidate> merged = {
        candidate(0, -1.0, {10, 11}), candidate(1, -1.0, {10, 11}), candidate(2, -1.0, {10, 11}),
        candidate(0, -2.0, {10, 12}), candidate(1, -3.0, {10, 13}),
    };
    const std::vector<bool> all(3, true);
    // From the second step on, decoder 1 gets the next different one.
    EXPECT_EQ(olvex_beam_assign(merged, all, 1), (std::vector<int32_t>{0, 3, 4}));
    // On the first step identical proposals are not skipped.
    EXPECT_EQ(olvex_beam_assign(merged, all, 0), (std::vector<int32_t>{0, 1, 2}));
    // Inactive decoders take nothing and do not move the cursor.
    EXPECT_EQ(olvex_beam_assign(merged, {true, false, true}, 1), (std::vector<int32_t>{0, -1, 3}));

    // Fewer candidates than decoders: the cursor wraps to the top.
    std::vector<olvex_beam_candidate> two = {candidate(0, -1.0, {1}), candidate(0, -2.0, {2})};
    EXPECT_EQ(olvex_beam_assign(two, std::vector<bool>(5, true), 0), (std::vector<int32_t>{0, 1, 0, 1, 0}));
    // Skipping to the end wraps as well.
    std::vector<olvex_beam_candidate> same = {candidate(0, -1.0, {1}), candidate(1, -1.0, {1})};
    EXPECT_EQ(olvex_beam_assign(same, std::vector<bool>(3, true), 2), (std::vector<int32_t>{0, 0, 0}));

    EXPECT_EQ(olvex_beam_assign({}, std::vector<bool>(2, true), 1), (std::vector<int32_t>{-1, -1}));
}
