#pragma once

// MT19937 written from the published description, for checking the
// library's generator and the outputs each weighted draw consumes.

#include <cstdint>

class reference_mt {
public:
    explicit reference_mt(uint32_t seed) {
        x_[0] = seed;
        for (int k = 1; k < 624; ++k) {
            x_[k] = 1812433253u * (x_[k - 1] ^ (x_[k - 1] >> 30)) + (uint32_t) k;
        }
        i_ = 624;
    }

    uint32_t next() {
        if (i_ >= 624) {
            for (int k = 0; k < 624; ++k) {
                const uint32_t y = (x_[k] & 0x80000000u) | (x_[(k + 1) % 624] & 0x7fffffffu);
                x_[k] = x_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            }
            i_ = 0;
        }
        uint32_t y = x_[i_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    // u of one weighted draw: two outputs, the first as the low word.
    long double next_unit() {
        const uint32_t a = next();
        const uint32_t b = next();
        return ((long double) a + (long double) b * 4294967296.0L) / 18446744073709551616.0L;
    }

private:
    uint32_t x_[624];
    int      i_;
};
