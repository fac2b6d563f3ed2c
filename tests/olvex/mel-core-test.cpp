// The spectrogram transform against a plain double-precision DFT.
#include "mel.h"

#include "address-limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using olvex::mel::filter_bank;
using olvex::mel::spectrogram;

// Triangular filters over the bins, like a mel bank but on a linear scale;
// the transform does not care what the weights mean.
std::vector<float> make_filters(int n_mel, int n_fft) {
    // Row j of the bank starts at j * n_fft, and n_fft counts bins, not the transform length: 400
    // samples give 400 / 2 + 1 = 201 bins.
    std::vector<float> f((size_t) n_mel * n_fft, 0.0f);
    for (int j = 0; j < n_mel; j++) {
        // Neighbours share edges: the peak of filter j is the lower edge of filter j + 1. With 80
        // filters over 201 bins the edges lie 200 / 81 = 2.47 bins apart, so filter 0 peaks at
        // 2.47 and gives bin 2 a weight of 2 / 2.47 = 0.81, stored as 0.0081. Bins 0 and 200 fall
        // on outer edges and get no weight.
        const double lo = (double) j * (n_fft - 1) / (n_mel + 1);
        const double mid = (double) (j + 1) * (n_fft - 1) / (n_mel + 1);
        const double hi = (double) (j + 2) * (n_fft - 1) / (n_mel + 1);
        for (int k = 0; k < n_fft; k++) {
            double w = 0.0;
            if (k > lo && k <= mid) w = (k - lo) / (mid - lo);
            if (k > mid && k < hi) w = (hi - k) / (hi - mid);
            f[(size_t) j * n_fft + k] = (float) (w * 0.01);
        }
    }
    return f;
}

// The whole transform in double precision with a direct DFT.
std::vector<double> reference(const std::vector<float> & x, const std::vector<float> & filters, int n_mel, int n_fft) {
    const int64_t n = (int64_t) x.size();
    // Frames step by 160 samples, and 480000 samples of silence (30 s) follow the input, so even
    // an empty input yields 3000 frames.
    const int64_t n_len = (n + 480000) / 160;
    std::vector<double> padded((size_t) (n + 480400), 0.0);
    // Mirrors the start around x[0] without repeating it: padded[0] is x[200] and padded[199] is
    // x[1]. Where the input is too short the mirror holds zeros: with n = 150 the first 51 entries
    // stay 0, and 201 is the shortest length that fills it.
    for (int j = 0; j < 200; j++) padded[j] = (200 - j) < n ? x[200 - j] : 0.0;
    for (int64_t i = 0; i < n; i++) padded[200 + i] = x[i];
    const int64_t n_used = n + 200;
    // Frames past this point would hold only padding and are not computed. For n = 16000, n_used
    // is 16200 and end is 102: frame 101 starts at 16160 and still reaches 40 samples.
    const int64_t end = std::min(n_len, n_used / 160 + 1);

    std::vector<double> cosv(400), sinv(400), hann(400);
    for (int i = 0; i < 400; i++) {
        cosv[i] = cos(2.0 * M_PI * i / 400.0);
        sinv[i] = sin(2.0 * M_PI * i / 400.0);
        // Dividing by 400 rather than 399 makes the window periodic, which lets it share the
        // cosine table of the transform.
        hann[i] = 0.5 * (1.0 - cosv[i]);
    }
    // The initial -10 is log10(1e-10), what a silent frame would compute to, so the skipped frames
    // need no further work.
    std::vector<double> out((size_t) n_mel * n_len, -10.0);
    std::vector<double> frame(400), power(n_fft);
    for (int64_t i = 0; i < end; i++) {
        for (int j = 0; j < 400; j++) {
            const int64_t at = i * 160 + j;
            frame[j] = at < n_used ? hann[j] * padded[at] : 0.0;
        }
        for (int k = 0; k < n_fft; k++) {
            double re = 0.0, im = 0.0;
            for (int t = 0; t < 400; t++) {
                // The angle repeats every 400 steps, so one table serves each bin: k = 200, t = 3
                // gives 600 % 400 = 200, a cosine of -1.
                const int idx = (int) (((int64_t) k * t) % 400);
                re += frame[t] * cosv[idx];
                im -= frame[t] * sinv[idx];
            }
            power[k] = re * re + im * im;
        }
        for (int j = 0; j < n_mel; j++) {
            double s = 0.0;
            for (int k = 0; k < n_fft; k++) s += power[k] * filters[(size_t) j * n_fft + k];
            out[(size_t) j * n_len + i] = log10(std::max(s, 1e-10));
        }
    }
    // The maximum is taken over the whole map, so this must wait until each frame is done: one
    // loud frame raises the floor of all the others. A maximum of 2 gives a floor of -6 and a
    // final range of -0.5 to 1.5.
    double mmax = -1e20;
    for (double v : out) mmax = std::max(mmax, v);
    for (double & v : out) v = (std::max(v, mmax - 8.0) + 4.0) / 4.0;
    return out;
}

// Two steady tones, a rising one and seeded noise. With bins 40 Hz apart, 440 Hz sits exactly on
// bin 11 while 3150.7 Hz falls between bins 78 and 79, so leakage is exercised too.
std::vector<float> tone_mix(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        const double t = i / 16000.0;
        x[i] = (float) (0.3 * sin(2 * M_PI * 440 * t) + 0.2 * sin(2 * M_PI * 3150.7 * t) +
                        0.1 * sin(2 * M_PI * (200 + 2000 * t) * t)) + noise(rng);
    }
    return x;
}

// n_len counts the frames with the 30 s of padding, n_len_org those of the input alone: 1 + (n -
// 200) / 160, truncated toward zero. For 16000 samples that is 1 + 98 = 99, for none 1 - 1 = 0.
struct mel_case {
    const char * name;
    int64_t n_samples;
    int64_t n_len;
    int64_t n_len_org;
};

TEST(MelCore, MatchesDirectDftAtOneAndEightThreads) {
    const mel_case cases[] = {
        {"empty", 0, 3000, 0},
        {"shorter than the reflection", 150, 3000, 1},
        {"exactly 200", 200, 3001, 1},
        {"201", 201, 3001, 1},
        {"one second", 16000, 3100, 99},
        {"odd length", 23457, 3146, 146},
    };
    const int n_mel = 80, n_fft = 201;
    const std::vector<float> filters = make_filters(n_mel, n_fft);
    const filter_bank bank = {n_mel, n_fft, filters.data()};
    for (const mel_case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = tone_mix(c.n_samples, 7);
        spectrogram one, eight;
        ASSERT_TRUE(olvex::mel::compute(x.data(), c.n_samples, 1, bank, one));
        ASSERT_TRUE(olvex::mel::compute(x.data(), c.n_samples, 8, bank, eight));
        EXPECT_EQ(one.n_len, c.n_len);
        EXPECT_EQ(one.n_len_org, c.n_len_org);
        EXPECT_EQ(one.n_mel, n_mel);
        // Fatal on a mismatch, because the loop below indexes this map by the size of the
        // reference.
        ASSERT_EQ(one.data.size(), (size_t) n_mel * c.n_len);
        // Exact equality: splitting the work must not change a single value, while the
        // double-precision reference below is allowed a tolerance.
        EXPECT_EQ(one.data, eight.data) << "thread count changed the result";

        const std::vector<double> ref = reference(x, filters, n_mel, n_fft);
        double worst = 0.0;
        for (size_t i = 0; i < ref.size(); i++) worst = std::max(worst, std::fabs(ref[i] - one.data[i]));
        EXPECT_LT(worst, 1e-4);
    }
}

// A null pointer is accepted when the count is 0. Each value is then log10(1e-10) = -10, well
// above the floor of -18, and maps to (-10 + 4) / 4 = -1.5.
TEST(MelCore, SilenceMapsToMinusOneAndAHalf) {
    const std::vector<float> filters = make_filters(80, 201);
    spectrogram s;
    ASSERT_TRUE(olvex::mel::compute(nullptr, 0, 4, {80, 201, filters.data()}, s));
    for (float v : s.data) ASSERT_EQ(v, -1.5f);
}

TEST(MelCore, ClampsEightDecadesBelowTheMaximum) {
    // A loud tone followed by silence: the silent frames sit exactly at the floor.
    std::vector<float> x = tone_mix(8000, 3);
    // A hundredfold amplitude is 10^4 in power, four decades. The maximum must exceed -2 for the
    // silent frames at -10 to be lifted to the floor; the span is then 8 / 4 = 2.
    for (float & v : x) v *= 100.0f;
    const std::vector<float> filters = make_filters(40, 201);
    spectrogram s;
    ASSERT_TRUE(olvex::mel::compute(x.data(), (int64_t) x.size(), 3, {40, 201, filters.data()}, s));
    float lo = 1e9f, hi = -1e9f;
    for (float v : s.data) { lo = std::min(lo, v); hi = std::max(hi, v); }
    EXPECT_NEAR(hi - lo, 2.0f, 1e-6f);
}

// By the reference's rule 500 samples leave only 700 / 160 + 1 = 5 frames to transform, far fewer
// than 64 threads. A count of 0 must still do the work and give the one-thread result.
TEST(MelCore, MoreThreadsThanFramesAndZeroThreads) {
    const std::vector<float> x = tone_mix(500, 1);
    const std::vector<float> filters = make_filters(8, 201);
    const filter_bank bank = {8, 201, filters.data()};
    spectrogram base, many, none;
    ASSERT_TRUE(olvex::mel::compute(x.data(), 500, 1, bank, base));
    ASSERT_TRUE(olvex::mel::compute(x.data(), 500, 64, bank, many));
    ASSERT_TRUE(olvex::mel::compute(x.data(), 500, 0, bank, none));
    EXPECT_EQ(base.data, many.data);
    EXPECT_EQ(base.data, none.data);
}

// A worker thread that cannot be started leaves its frames and its share of
// the map to the caller: every value is written, as with one thread. Threads
// are made impossible by a limit on the address space (no room for a
// stack), in a child.
TEST(MelCore, WorkersThatCannotStartAreRunByTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__) || defined(__APPLE__)
    GTEST_SKIP() << "needs an enforced address-space limit on a native, unsanitized build";
#else
    const std::vector<float> x = tone_mix(16000, 3);
    const std::vector<float> filters = make_filters(80, 201);
    const filter_bank bank = {80, 201, filters.data()};
    // Runs in the child process, so the address-space limit ends with it. The return value becomes
    // the exit status, 0 only when both maps agree.
    auto child = [&]() -> int {
        spectrogram one, four;
        // The one-thread map is made before the limit is set, so it is a sound yardstick for the
        // constrained run.
        if (!olvex::mel::compute(x.data(), (int64_t) x.size(), 1, bank, one)) {
            return 10;
        }
        // the same allocation, every value poisoned: a frame left out stays NaN
        four.data.assign(one.data.size(), std::nanf(""));
        // Threads held alive take every stack the C library keeps for reuse,
        // so that a new thread needs a new mapping.
        std::mutex              m;
        std::condition_variable cv;
        bool                    go = false;
        std::vector<std::thread> holders;
        for (int i = 0; i < 16; i++) {
            holders.emplace_back([&] {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            });
        }
        // The flag changes under the mutex the waiters test it with, so no wake-up is lost. The
        // lock must end before the joins, since a holder needs the mutex to leave its wait.
        const auto release = [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                go = true;
            }
            cv.notify_all();
            for (auto & t : holders) {
                t.join();
            }
        };
        if (!cap_address_space(1u << 20)) {
            return 11;
        }
        // Proves that the limit bites: std::thread throws std::system_error when it cannot start.
        // Without this probe the comparison could succeed with ordinary workers.
        try {
            std::thread t([] {});
            t.join();
            return 12;  // the limit leaves room for a thread: nothing is tested
        } catch (const std::exception &) {
        }
        const bool ok = olvex::mel::compute(x.data(), (int64_t) x.size(), 4, bank, four);
        release();
        if (!ok) {
            return 13;
        }
        // Compares bit patterns, so a NaN left from the poisoning shows as a difference.
        return std::memcmp(four.data.data(), one.data.data(), one.data.size() * sizeof(float)) == 0 ? 0 : 14;
    };
    EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
#endif
}

// The storage is sized for the widest bank, so each call is wrong in one respect only. The last
// has a usable bank but claims 10 samples behind a null pointer.
TEST(MelCore, RejectsUnusableFilterBanks) {
    const std::vector<float> filters(80 * 401, 0.0f);
    spectrogram s;
    EXPECT_FALSE(olvex::mel::compute(nullptr, 0, 1, {80, 401, filters.data()}, s));
    EXPECT_FALSE(olvex::mel::compute(nullptr, 0, 1, {0, 201, filters.data()}, s));
    EXPECT_FALSE(olvex::mel::compute(nullptr, 0, 1, {80, 0, filters.data()}, s));
    EXPECT_FALSE(olvex::mel::compute(nullptr, 0, 1, {80, 201, nullptr}, s));
    EXPECT_FALSE(olvex::mel::compute(nullptr, 10, 1, {80, 201, filters.data()}, s));
}

// Each length the recursion reaches, against the DFT in double.
TEST(MelCore, TransformOfEveryLengthTheRecursionReaches) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 400 halves four times down to the odd length 25; 5 and 1 are what remains below it.
    for (int n : {400, 200, 100, 50, 25, 5, 1}) {
        SCOPED_TRACE(n);
        std::vector<float> in(2 * n), out(8 * n);
        std::vector<float> x(n);
        // The reference sum reads its own copy, so it does not depend on fft leaving its input
        // intact.
        for (int i = 0; i < n; i++) x[i] = in[i] = u(rng);
        olvex::mel::fft(in.data(), n, out.data());
        for (int k = 0; k < n; k++) {
            double re = 0, im = 0;
            for (int t = 0; t < n; t++) {
                re += x[t] * cos(2 * M_PI * k * t / n);
                im -= x[t] * sin(2 * M_PI * k * t / n);
            }
            // Output is interleaved, real part then imaginary. The tolerance grows with the number
            // of terms summed: 0.008 at length 400, 0.00002 at length 1.
            EXPECT_NEAR(out[2 * k], re, 2e-5 * n);
            EXPECT_NEAR(out[2 * k + 1], im, 2e-5 * n);
        }
    }
}

// The window is 0.5 * (1 - cos(2 * pi * i / 400)): zero at 0, one at 200, and about 0.00006 at
// 399.
TEST(MelCore, TablesArePeriodic) {
    const auto & t = olvex::mel::get_tables();
    EXPECT_EQ(t.hann[0], 0.0f);
    EXPECT_EQ(t.hann[200], 1.0f);
    EXPECT_FLOAT_EQ(t.hann[100], 0.5f);
    EXPECT_GT(t.hann[399], 0.0f);  // periodic: 399 is not back at zero
}

}  // namespace
