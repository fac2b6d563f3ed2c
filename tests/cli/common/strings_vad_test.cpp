// String helpers, the string similarity, the high-pass filter and the
// energy-based end-of-speech test.

#include "common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

// Tests the string and audio helpers with tables of cases and with slower reference computations.
// similarity is compared with a full edit-distance table and high_pass_filter with a direct sum
// over its input. vad_simple gets buffers put together from silence, a tone and noise. The filter
// changes the vector it is given, and so does vad_simple when a cutoff is set, so tests hand over
// a copy wherever the original is needed again.
TEST(Strings, TrimRemovesWhiteSpaceAtBothEnds) {
    struct row {
        std::string in, out;
    };
    const row rows[] = {
        {"", ""},
        {"   ", ""},
        {" a b ", "a b"},
        {"\t\n\v\f\rx y\r\n", "x y"},
        {"x", "x"},
        {"\xC2\xA0x", "\xC2\xA0x"}, // a UTF-8 no-break space is no blank in the C locale
    };
    for (const row & r : rows) {
        EXPECT_EQ(trim(r.in), r.out) << "'" << r.in << "'";
    }
}

TEST(Strings, ReplaceScansLeftToRightPastEachInsertion) {
    struct row {
        std::string s, from, to, out;
    };
    // The search goes on after the inserted text, so "aaa" with a to aa ends at six letters and
    // does not loop. With aa to a, the first pair becomes "a" and is not joined with the remaining
    // "a", which gives "aa".
    const row rows[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "a", "aa"},
        {"", "a", "b", ""},
        {"x", "", "y", "x"}, // an empty pattern changes nothing
        {"", "", "y", ""},
        {"hello world", "world", "there", "hello there"},
    };
    for (const row & r : rows) {
        EXPECT_EQ(replace(r.s, r.from, r.to), r.out) << r.s << " / " << r.from << " / " << r.to;
    }
}

namespace {

// The edit distance from the whole table.
size_t full_table_distance(const std::string & a, const std::string & b) {
    // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The extra
    // row and column stand for the empty prefix, which is i deletions or j insertions away.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); j++) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            // The cheapest of a deletion, an insertion and a substitution, where the substitution
            // costs nothing if the bytes are equal. Row i needs row i - 1 and the cells to its
            // left, so the loops must run upwards.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

TEST(Strings, SimilarityIsOneLessTheRelativeEditDistance) {
    struct row {
        std::string a, b;
        float expected;
    };
    // Expected is 1 - distance / length of the longer string. "flaw" to "lawn" takes one deletion
    // and one insertion, so 1 - 2/4 = 0.5. The accented row has 5 bytes against 3 and a distance
    // of 4. Two empty strings count as equal.
    const row rows[] = {
        {"", "", 1.0f},
        {"abc", "", 0.0f},
        {"", "abc", 0.0f},
        {"abc", "abc", 1.0f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"flaw", "lawn", 0.5f},
        {"\xC3\xA9t\xC3\xA9", "ete", 1.0f - 4.0f / 5.0f}, // bytes, not characters
    };
    for (const row & r : rows) {
        EXPECT_FLOAT_EQ(similarity(r.a, r.b), r.expected) << r.a << " / " << r.b;
        EXPECT_FLOAT_EQ(similarity(r.b, r.a), r.expected);
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 500; i++) {
        std::string a, b;
        // At most 11 letters from an alphabet of three, so that equal letters are common and the
        // cheapest path is seldom obvious.
        for (size_t k = rng() % 12; k > 0; k--) a += "abc"[rng() % 3];
        for (size_t k = rng() % 12; k > 0; k--) b += "abc"[rng() % 3];
        // The reference below would divide zero by zero. The table above has this case.
        if (a.empty() && b.empty()) {
            continue;
        }
        const float want = 1.0f - (float) full_table_distance(a, b) / (float) std::max(a.size(), b.size());
        // An exact comparison, so the result has to round just as the float expression above does.
        ASSERT_EQ(similarity(a, b), want) << a << " / " << b;
    }
}

namespace {

// The low-pass state as a sum over the input, for each sample: the first
// sample decays by (1 - alpha) per step and each later one enters with
// weight alpha; the output is the input less that state.
std::vector<double> direct_high_pass(const std::vector<float> & x, double cutoff, double rate) {
    // The weight of a new sample, between 0 and 1 for a positive cutoff and rate. A cutoff of 400
    // at 16000 gives rc of about 0.000398, dt of 0.0000625 and a weight of about 0.136.
    const double rc = 1.0 / (2.0 * M_PI * cutoff), dt = 1.0 / rate, a = dt / (rc + dt);
    std::vector<double> y(x.size());
    if (x.empty()) {
        return y;
    }
    // The first sample goes out unchanged although it also sets the low-pass state. Taking the
    // state off here would give 0.
    y[0] = x[0];
    for (size_t i = 1; i < x.size(); i++) {
        // For i = 1 the sum is (1 - a) * x[0] + a * x[1]. Each output is computed afresh from the
        // input, so no rounding error is carried along, but the time grows with the square of the
        // length.
        double low = std::pow(1.0 - a, (double) i) * x[0];
        for (size_t j = 1; j <= i; j++) {
            low += a * std::pow(1.0 - a, (double) (i - j)) * x[j];
        }
        y[i] = x[i] - low;
    }
    return y;
}

std::vector<float> tone(size_t n, double freq, double amp, double rate = 16000.0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (float) (amp * std::sin(2.0 * M_PI * freq * (double) i / rate));
    }
    return v;
}

} // namespace

TEST(HighPassFilter, MatchesTheDirectSumAndRemovesALevel) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(400);
    for (float & s : x) {
        // The shift by 0.5 puts a constant level under the noise, which the filter has to remove.
        s = 0.5f + u(rng);
    }
    for (double cutoff : {50.0, 400.0, 3000.0}) {
        std::vector<float> y = x;
        high_pass_filter(y, (float) cutoff, 16000.0f);
        const std::vector<double> ref = direct_high_pass(x, cutoff, 16000.0);
        EXPECT_EQ(y[0], x[0]);
        for (size_t i = 0; i < x.size(); i++) {
            ASSERT_NEAR(y[i], ref[i], 2e-5) << "cutoff " << cutoff << " sample " << i;
        }
    }
    // A constant level dies away; a tone far above the cutoff passes.
    std::vector<float> level(16000, 0.7f);
    high_pass_filter(level, 100.0f, 16000.0f);
    // For a constant input the low-pass state equals the level from the start, so after the first
    // sample only rounding is left.
    EXPECT_LT(std::fabs(level.back()), 1e-6f);
    std::vector<float> high = tone(16000, 4000.0, 1.0);
    high_pass_filter(high, 100.0f, 16000.0f);
    // Skips the first half, where the start of the filter still shows. At 4000 Hz and 16000
    // samples per second there are four samples per period, and one of them falls on the crest.
    const float peak = *std::max_element(high.begin() + 8000, high.end());
    EXPECT_NEAR(peak, 1.0f, 0.05f);

    std::vector<float> none;
    high_pass_filter(none, 100.0f, 16000.0f);
    EXPECT_TRUE(none.empty());
}

TEST(VadSimple, QuietEndOnlyAfterSpeech) {
    const int rate = 16000;
    std::vector<float> silence(2 * rate, 0.0f);
    std::vector<float> burst_at_end = silence;
    const std::vector<float> t = tone(rate / 2, 440.0, 0.5);
    // The tone lasts half a second, so it fills half of the last second but only a quarter of the
    // buffer. The average energy at the end is then twice the overall one, well above the
    // threshold of 0.6.
    std::copy(t.begin(), t.end(), burst_at_end.end() - (std::ptrdiff_t) t.size());
    std::vector<float> speech_then_quiet = silence;
    std::copy(t.begin(), t.end(), speech_then_quiet.begin());
    std::vector<float> noise(2 * rate);
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.0f, 0.1f);
    for (float & s : noise) {
        s = g(rng);
    }

    struct row {
        const char * name;
        std::vector<float> samples;
        int last_ms;
        float freq_thold;
        bool quiet;
    };
    // At 16000 samples per second a 1000 ms window covers the second half of these 32000 samples.
    // Steady noise has about the same energy in both halves, a ratio near 1, so it does not count
    // as quiet.
    const row rows[] = {
        {"silence", silence, 1000, 0.0f, true}, // 0 <= 0.6 * 0
        {"burst at the end", burst_at_end, 1000, 0.0f, false},
        {"burst at the end, filtered", burst_at_end, 1000, 100.0f, false},
        {"speech then quiet", speech_then_quiet, 1000, 0.0f, true},
        {"speech then quiet, filtered", speech_then_quiet, 1000, 100.0f, true},
        {"noise", noise, 1000, 0.0f, false},
        // Nothing before the window to compare with, even where all is quiet.
        {"window as long as the buffer", silence, 2000, 0.0f, false},
        {"window as long as the buffer, speech", speech_then_quiet, 2000, 0.0f, false},
        {"window longer than the buffer", speech_then_quiet, 5000, 0.0f, false},
        {"empty window", speech_then_quiet, 0, 0.0f, false},
        {"negative window", speech_then_quiet, -100, 0.0f, false},
        {"no samples", {}, 1000, 0.0f, false},
    };
    for (const row & r : rows) {
        std::vector<float> s = r.samples;
        EXPECT_EQ(vad_simple(s, rate, r.last_ms, 0.6f, r.freq_thold, false), r.quiet) << r.name;
    }

    // A sample rate too low for one sample in the window.
    std::vector<float> s = speech_then_quiet;
    EXPECT_FALSE(vad_simple(s, 0, 1000, 0.6f, 0.0f, false));
    // 500 ms at one sample per second is half a sample, which leaves none for the window.
    EXPECT_FALSE(vad_simple(s, 1, 500, 0.6f, 0.0f, false));
    // A window of exactly one sample is a window.
    s = silence;
    EXPECT_TRUE(vad_simple(s, 1000, 1, 0.6f, 0.0f, false));
}

TEST(VadSimple, FiltersInPlaceAndReportsTheEnergies) {
    std::vector<float> x(16000, 0.25f);
    const std::vector<float> t = tone(8000, 440.0, 0.5);
    std::copy(t.begin(), t.end(), x.begin());
    std::vector<float> expected = x;
    high_pass_filter(expected, 200.0f, 16000.0f);

    testing::internal::CaptureStderr();
    // Only the side effects matter here, so the result is ignored.
    vad_simple(x, 16000, 250, 0.5f, 200.0f, true);
    const std::string line = testing::internal::GetCapturedStderr();
    // Exact equality requires that the whole buffer, not just the last 250 ms, went through the
    // same filter with the same cutoff.
    EXPECT_EQ(x, expected);
    EXPECT_EQ(line.rfind("vad_simple: energy_all: ", 0), 0u) << line;
    // Only the labels of the energies are fixed, not their values.
    EXPECT_NE(line.find(", energy_last: "), std::string::npos);
    EXPECT_NE(line.find(", vad_thold: 0.500000, freq_thold: 200.000000\n"), std::string::npos) << line;

    std::vector<float> y(16000, 0.25f);
    const std::vector<float> before = y;
    testing::internal::CaptureStderr();
    vad_simple(y, 16000, 250, 0.5f, 0.0f, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A freq_thold of 0 turns the filter off, so the samples must come back untouched.
    EXPECT_EQ(y, before);
}
