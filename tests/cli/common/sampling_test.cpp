// The two samplers against a reference that sorts, normalises and draws in
// double precision with the same Mersenne Twister draws.

#include "common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

// Checks the two samplers mainly against reference_pick, a slow and plain version of the same
// choice. vocab_of builds a vocabulary of numbered tokens, scaled applies the temperature to the
// logits, and reference_pick turns the scores into an id. Tests seed two generators alike and give
// one to each side, so equal ids depend on equal use of the draws. Other tests look at
// frequencies, at temperatures of zero or below, at the repeat penalty and at logits that are not
// finite.
gpt_vocab vocab_of(size_t n) {
    gpt_vocab v;
    for (size_t i = 0; i < n; i++) {
        v.id_to_token[(int32_t) i] = "t" + std::to_string(i);
        v.token_to_id["t" + std::to_string(i)] = (int32_t) i;
    }
    return v;
}

// The id a draw of rng picks from the scores: the top_k best (clamped, ties
// to the lower id), their softmax, the top_p cut, and a number in [0, 1)
// made of two 32-bit draws, low half first.
int reference_pick(const std::vector<double> & scores, int top_k, double top_p, std::mt19937 & rng) {
    const int n = (int) scores.size();
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The ids start in ascending order and the sort is stable, so equal scores stay ordered by id.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    // 0 and -3 become 1, and 1000 becomes n. The clamp needs n to be at least 1, so scores must
    // not be empty.
    order.resize(std::clamp(top_k, 1, n));
    std::vector<double> p;
    double sum = 0.0;
    for (int id : order) {
        // Taking off the best score first makes the largest weight exactly 1. The ratios stay the
        // same and exp cannot overflow.
        p.push_back(std::exp(scores[id] - scores[order[0]]));
        sum += p.back();
    }
    for (double & x : p) {
        x /= sum;
    }
    if (top_p < 1.0) {
        double cum = 0.0;
        // If rounding keeps the running sum below top_p to the end, all entries stay.
        size_t keep = p.size();
        for (size_t i = 0; i < p.size(); i++) {
            cum += p[i];
            // The entry that reaches top_p is kept. With shares 0.4, 0.3, 0.2, 0.1 and top_p 0.65
            // the sum passes at 0.7, so two stay. With top_p 0 the first entry passes at once and
            // is the only one left.
            if (cum >= top_p) {
                keep = i + 1;
                break;
            }
        }
        p.resize(keep);
        for (double & x : p) {
            x /= cum;
        }
    }
    // Declarators are initialised from left to right, so lo gets the first draw. Swapping them
    // would change the picks.
    const uint32_t lo = rng(), hi = rng();
    // This is (hi * 2^32 + lo) / 2^64: hi = 2^31 with lo = 0 gives 0.5.
    const double u = std::ldexp((double) lo, -64) + std::ldexp((double) hi, -32);
    double cum = 0.0, total = std::accumulate(p.begin(), p.end(), 0.0);
    // The last entry is left out of the loop and returned below it, so a sum that falls short
    // through rounding, or a u rounded up to 1, still gives an id that was kept.
    for (size_t i = 0; i + 1 < p.size(); i++) {
        cum += p[i] / total;
        if (u < cum) {
            return order[i];
        }
    }
    return order[p.size() - 1];
}

std::vector<double> scaled(const std::vector<float> & logits, double temp) {
    std::vector<double> s;
    for (float l : logits) {
        // Multiplying by 1 / temp can differ from a division in the last bit. temp must not be
        // zero.
        s.push_back((double) l * (1.0 / temp));
    }
    return s;
}

} // namespace

TEST(GptSample, DrawsFollowTheReferenceOverSeeds) {
    // At temperature 1 the first four logits have weights 1, 2, 3 and 4. Ids 5 and 6 are equal, to
    // test the tie rule.
    const std::vector<float> logits = {0.0f, std::log(2.0f), std::log(3.0f), std::log(4.0f), -1.0f, 0.5f, 0.5f, -7.0f};
    const gpt_vocab v = vocab_of(logits.size());
    struct row {
        int top_k;
        double top_p, temp;
    };
    const row rows[] = {
        {8, 1.0, 1.0}, {4, 1.0, 1.0}, {3, 0.65, 1.0}, {8, 0.5, 0.5}, {8, 0.0, 1.0},
        {1000, 1.0, 2.0}, // top_k above the vocabulary keeps all
        {0, 1.0, 1.0},    // top_k below 1 keeps the best one
        {-3, 0.9, 1.0},
    };
    for (const row & r : rows) {
        std::vector<int> hits(logits.size(), 0);
        for (uint32_t seed = 0; seed < 300; seed++) {
            std::mt19937 rng(seed), ref(seed);
            const int got = gpt_sample_top_k_top_p(v, logits.data(), r.top_k, r.top_p, r.temp, rng);
            const int want = reference_pick(scaled(logits, r.temp), r.top_k, r.top_p, ref);
            ASSERT_EQ(got, want) << "top_k " << r.top_k << " top_p " << r.top_p << " temp " << r.temp << " seed " << seed;
            // Comparing the next raw draw shows that both generators stand at the same place, even
            // where top_k or top_p leaves one candidate and the draw cannot change the result.
            ASSERT_EQ(rng(), ref()) << "two draws per sample";
            hits[got]++;
        }
        if (r.top_k < 1) {
            EXPECT_EQ(hits[3], 300); // the best logit only
        }
    }
}

TEST(GptSample, ProbabilitiesOfFourTokensMatchTheirShares) {
    // Shares 1:2:3:4 and the top_p cut after 0.4 + 0.3.
    const std::vector<float> logits = {0.0f, std::log(2.0f), std::log(3.0f), std::log(4.0f)};
    const gpt_vocab v = vocab_of(4);
    std::mt19937 rng(99);
    std::vector<int> all(4, 0), cut(4, 0);
    for (int i = 0; i < 20000; i++) {
        all[gpt_sample_top_k_top_p(v, logits.data(), 4, 1.0, 1.0, rng)]++;
        cut[gpt_sample_top_k_top_p(v, logits.data(), 4, 0.65, 1.0, rng)]++;
    }
    for (int id = 0; id < 4; id++) {
        // With 20000 draws the standard deviation of a share is at most about 0.0035, so 0.015
        // leaves more than four of them.
        EXPECT_NEAR(all[id] / 20000.0, (id + 1) / 10.0, 0.015) << id;
    }
    // The cut keeps ids 3 and 2 with 0.4 and 0.3. Renormalised, id 3 has 0.4 / 0.7 = 4/7.
    EXPECT_EQ(cut[0] + cut[1], 0);
    EXPECT_NEAR(cut[3] / 20000.0, 4.0 / 7.0, 0.015);
}

TEST(GptSample, TemperatureZeroOrBelowTakesTheFirstMaximumWithoutADraw) {
    // One value past the vocabulary, larger than any in it: the search must
    // stop at the vocabulary's end.
    const std::vector<float> logits = {1.0f, 3.0f, 2.0f, 3.0f, -5.0f, 9.0f};
    const gpt_vocab v = vocab_of(logits.size() - 1);
    // Both maxima are in the penalty window. Halved to 1.5 they would lose to the 2.0 of id 2, so
    // an answer of 1 shows that the penalty plays no part at these temperatures.
    const int32_t last[2] = {1, 3};
    for (double temp : {0.0, -0.0, -1.0}) {
        std::mt19937 rng(5), fresh(5);
        EXPECT_EQ(gpt_sample_top_k_top_p(v, logits.data(), 40, 0.9, temp, rng), 1) << temp;
        EXPECT_EQ(gpt_sample_top_k_top_p_repeat(v, logits.data(), last, 2, 40, 0.9, temp, 64, 2.0f, rng), 1) << temp;
        EXPECT_EQ(rng(), fresh());
    }
}

TEST(GptSample, RepeatPenaltyMultipliesNegativeAndDividesPositiveScores) {
    const std::vector<float> logits = {2.0f, 1.5f, -1.0f, -1.2f, 0.3f, -0.4f};
    const gpt_vocab v = vocab_of(logits.size());
    struct row {
        std::vector<int32_t> last;
        int repeat_last_n;
        float penalty;
        double temp;
        int top_k;
        double top_p;
    };
    const row rows[] = {
        {{0, 2}, 64, 2.0f, 1.0, 6, 1.0},
        {{0, 2}, 64, 2.0f, 0.7, 3, 1.0},
        {{0, 2, 5, 1}, 2, 1.5f, 1.0, 6, 0.8}, // only the last two: 5 and 1
        {{0, 2, 5, 1}, 0, 3.0f, 1.0, 6, 1.0}, // no window
        {{0, 2, 5, 1}, -4, 3.0f, 1.0, 6, 1.0},
        {{9, -1, 400}, 64, 3.0f, 1.0, 6, 1.0}, // ids outside the vocabulary count for nothing
        {{}, 64, 3.0f, 1.0, 6, 1.0},
    };
    for (const row & r : rows) {
        std::vector<double> scores = scaled(logits, r.temp);
        // The maximum with 0 comes before the cast, since -4 as size_t would be huge and select
        // the whole list.
        const size_t window = std::min(r.last.size(), (size_t) std::max(r.repeat_last_n, 0));
        for (size_t i = r.last.size() - window; i < r.last.size(); i++) {
            const int id = r.last[i];
            // The range test guards the index into scores against ids such as -1 and 400. The
            // count looks for the id earlier in the window, so a repeated id is penalised once.
            if (id >= 0 && id < (int) logits.size() &&
                std::count(r.last.end() - (std::ptrdiff_t) window, r.last.begin() + (std::ptrdiff_t) i, id) == 0) {
                // Both branches lower the score. With penalty 2 a score of 2 becomes 1 and -1
                // becomes -2, while dividing -1 would raise it to -0.5.
                scores[id] = logits[id] < 0 ? scores[id] * r.penalty : scores[id] / r.penalty;
            }
        }
        for (uint32_t seed = 0; seed < 200; seed++) {
            std::mt19937 rng(seed), ref(seed);
            const int got = gpt_sample_top_k_top_p_repeat(v, logits.data(), r.last.data(), r.last.size(), r.top_k,
                                                          r.top_p, r.temp, r.repeat_last_n, r.penalty, rng);
            ASSERT_EQ(got, reference_pick(scores, r.top_k, r.top_p, ref)) << "seed " << seed;
        }
    }
    // Penalised, the best two trade places and a negative one falls below another.
    const int32_t last[2] = {0, 2};
    std::mt19937 rng(1);
    // top_k 1 leaves only the best score. Id 0 drops from 2.0 to 1.0, below the 1.5 of id 1.
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(v, logits.data(), last, 2, 1, 1.0, 1.0, 64, 2.0f, rng), 1);
}

TEST(GptSample, EmptyVocabulariesAndBadLogitsNeverReadOutOfBounds) {
    const gpt_vocab empty;
    std::mt19937 rng(3);
    // With no tokens there is no logit to read, so null is accepted and the result is 0.
    EXPECT_EQ(gpt_sample_top_k_top_p(empty, nullptr, 40, 0.9, 0.8, rng), 0);
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(empty, nullptr, nullptr, 0, 40, 0.9, 0.8, 64, 1.1f, rng), 0);

    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const gpt_vocab v = vocab_of(4);
    const float all_bad[4] = {nan, -inf, nan, -inf};
    const float one_inf[4] = {0.0f, inf, nan, 1.0f};
    const float with_nan[4] = {nan, 1.0f, nan, 1.0f};
    for (uint32_t seed = 0; seed < 50; seed++) {
        std::mt19937 r(seed);
        const int a = gpt_sample_top_k_top_p(v, all_bad, 4, 1.0, 1.0, r);
        // No logit here is usable, so the test asks only for an id inside the vocabulary.
        EXPECT_TRUE(a >= 0 && a < 4);
        // Infinity must win for every seed, despite the NaN beside it.
        EXPECT_EQ(gpt_sample_top_k_top_p(v, one_inf, 4, 1.0, 1.0, r), 1);
        const int c = gpt_sample_top_k_top_p(v, with_nan, 4, 1.0, 1.0, r);
        // The two equal finite scores may both be drawn, but an id with a NaN may not.
        EXPECT_TRUE(c == 1 || c == 3) << c;
    }
}
