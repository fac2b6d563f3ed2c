/*
 * Builds named rows of N floats that push quantisers to their limits, and compares the results of
 * two implementations. cases() starts each row from constants, a seeded gaussian() row or another
 * generated row, then overwrites chosen elements and stores it under a name that tests use in
 * traces and to skip rows. The seeds are fixed, so a failure repeats from run to run. same_bytes()
 * and same_floats() stop at the first difference and call their first argument "library" and the
 * second "plain", so swapping the arguments makes the message misleading.
 */
#pragma once

// Inputs that reach the edges of the block formats, and byte/float
// comparison helpers shared by the format tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qcases {

// 512 values: whole blocks of every format (32, 64, 128 and 256 values).
constexpr int N = 512;

struct input_case {
    std::string name;
    std::vector<float> x;
};

inline std::vector<float> gaussian(int n, float sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

inline std::vector<input_case> cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<input_case> c;
    c.push_back({"zeros", std::vector<float>(N, 0.0f)});
    {
        std::vector<float> x(N, 0.0f);
        x[5] = 0.75f;
        x[300] = -3.0f;
        x[511] = 1e-3f;
        c.push_back({"single non-zero", x});
    }
    {
        // equal magnitudes of both signs: the first decides the sign of the scale
        std::vector<float> a = gaussian(N, 0.1f, 1), b = a;
        // Sigma is 0.1, so the planted 2.0 and -2.0 tower over the noise and tie for the largest
        // magnitude in each sixteen values.
        for (int blk = 0; blk < N; blk += 16) {
            a[blk + 3] = 2.0f;  a[blk + 9] = -2.0f;
            b[blk + 3] = -2.0f; b[blk + 9] = 2.0f;
        }
        c.push_back({"equal magnitudes, positive first", a});
        c.push_back({"equal magnitudes, negative first", b});
    }
    // exact halves after scaling by the block maximum of several formats
    for (float top : {127.0f, -8.0f, -16.0f, 2.0f, 12.0f}) {
        std::vector<float> x(N);
        for (int i = 0; i < N; i++) {
            const int r = i % 16;
            // With top = -8, i = 1 gives -7 + 0.5 = -6.5 and i = 2 gives -6 - 0.5 = -6.5, so the
            // values off the maximum sit on halves.
            x[i] = r == 0 ? top : (float) (r - 8) + 0.5f * (i % 2 ? 1.0f : -1.0f);
            // Keeps top the sole largest magnitude of its sixteen: under top = 2, -6.5 becomes -1.
            if (std::fabs(x[i]) > std::fabs(top)) x[i] = std::copysign(std::fabs(top) * 0.5f, x[i]);
        }
        c.push_back({"halves under maximum " + std::to_string((int) top), x});
    }
    c.push_back({"huge (half overflow)", gaussian(N, 3e5f, 2)});
    c.push_back({"tiny (half subnormal)", gaussian(N, 1e-6f, 3)});
    c.push_back({"tinier (half underflow)", gaussian(N, 1e-9f, 4)});
    c.push_back({"float subnormal", gaussian(N, 1e-40f, 5)});
    {
        std::vector<float> x = gaussian(N, 1.0f, 6);
        // The NaNs sit first in a block, inside one, and right after a large finite value at 64;
        // one is negated.
        x[0] = nan; x[37] = nan; x[64] = 100.0f; x[65] = nan; x[200] = -nan; x[256] = nan;
        c.push_back({"NaN", x});
    }
    {
        std::vector<float> x = gaussian(N, 1.0f, 7);
        x[3] = inf; x[100] = -inf; x[300] = inf; x[301] = -inf;
        c.push_back({"infinity", x});
    }
    c.push_back({"gaussian", gaussian(N, 1.0f, 8)});
    {
        std::vector<float> x(N);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(0.5f, 3.0f);
        for (auto & v : x) v = u(rng);
        c.push_back({"positive only", x});
    }
    {
        std::vector<float> x = gaussian(N, 1.0f, 10);
        // The exponent runs from -12 to 11 in steps of sixteen values, then wraps: group 23 is
        // scaled by 2^11 and group 24 by 2^-12 again.
        for (int i = 0; i < N; i++) x[i] *= std::ldexp(1.0f, (i / 16) % 24 - 12);
        c.push_back({"mixed magnitudes", x});
    }
    {
        std::vector<float> x = gaussian(N, 1.0f, 11);
        for (int i = 0; i < N; i += 2) x[i] = 0.0f;
        // This must follow the zeroing loop, or the even elements of the quiet stretch would be
        // lost.
        for (int i = 0; i < 16; i++) x[256 + i] = 1e-20f;  // a quiet sub-block in a loud super-block
        c.push_back({"sparse", x});
    }
    return c;
}

// Floats equal bit for bit, any NaN equal to any NaN.
inline bool same_float(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    // Comparing the bits tells 0.0f from -0.0f, which == would call equal.
    uint32_t ua, ub;
    memcpy(&ua, &a, 4);
    memcpy(&ub, &b, 4);
    return ua == ub;
}

inline ::testing::AssertionResult same_bytes(const uint8_t * a, const uint8_t * b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return ::testing::AssertionFailure() << "first difference at byte " << i << ": library "
                                                 << (int) a[i] << ", plain " << (int) b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_floats(const float * a, const float * b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!same_float(a[i], b[i])) {
            return ::testing::AssertionFailure() << "first difference at value " << i << ": library " << a[i]
                                                 << ", plain " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qcases
