#pragma once

// The portable sum code of the quantised dot products and repacked kernels:
// exact sums of int8 level-times-quant products in plain loops. The
// quantised forms are templates over a sum code (quants-dot-forms.h); an
// instruction set's record may instantiate them with its own
// (x86/qsum.h). Integer sums are exact, so every sum code gives the same
// values, and the float steps around them are the forms' own.

#include <stdint.h>

struct vorn_qsum_plain {
    // Nibble levels: element j from the low nibble of qs[j], j + 16 from the
    // high one, less bias.
    static void nibbles(const uint8_t * qs, int bias, int8_t * L) {
        for (int j = 0; j < 16; j++) {
            L[j]      = (int8_t) ((qs[j] & 15) - bias);
            L[j + 16] = (int8_t) ((qs[j] >> 4) - bias);
        }
    }

    // The sum of x[j] * y[j] over 32 values.
    static int sum32(const int8_t * x, const int8_t * y) {
        int s = 0;
        for (int j = 0; j < 32; j++) {
            s += x[j] * y[j];
        }
        return s;
    }

    // Nibble levels (as nibbles()) times y.
    static int q4sum32(const uint8_t * qs, int bias, const int8_t * y) {
        int8_t L[32];
        nibbles(qs, bias, L);
        return sum32(L, y);
    }

    // Five-bit levels (nibbles of qs, bit j of the word qh adding 16 to
    // element j, less bias) times y.
    static int q5sum32(const uint8_t * qs, const uint8_t * qh, int bias, const int8_t * y) {
        int8_t L[32];
        nibbles(qs, bias, L);
        for (int j = 0; j < 32; j++) {
            L[j] = (int8_t) (L[j] + (((qh[j / 8] >> (j % 8)) & 1) << 4));
        }
        return sum32(L, y);
    }

    // Codebook levels: four 8-byte grid words, value 8 j + i negated where
    // bit i of byte j of `signs` is set.
    static void grid32(const uint64_t * grid, uint32_t signs, int8_t * L) {
        for (int j = 0; j < 32; j++) {
            const int v = (int) ((grid[j / 8] >> (8 * (j % 8))) & 0xff);
            L[j] = (int8_t) ((signs >> j) & 1 ? -v : v);
        }
    }

    // The sum of 32 codebook levels times y.
    static int grid_sum32(const uint64_t * grid, uint32_t signs, const int8_t * y) {
        int8_t L[32];
        grid32(grid, signs, L);
        return sum32(L, y);
    }

    // The sums of levels 0-15 and 16-31 times y, apart.
    static void grid_sums16(const uint64_t * grid, uint32_t signs, const int8_t * y, int * lo, int * hi) {
        int8_t L[32];
        grid32(grid, signs, L);
        int s0 = 0, s1 = 0;
        for (int j = 0; j < 16; j++) {
            s0 += L[j] * y[j];
            s1 += L[j + 16] * y[j + 16];
        }
        *lo = s0;
        *hi = s1;
    }

    // The sums over runs of a 32-value stretch: out[r] the sum of
    // x[i] * y[i] for i in run r (runs of `run` = 4, 8 or 16 consecutive
    // values).
    template <int run>
    static void runs32(const int8_t * x, const int8_t * y, int32_t * out) {
        for (int r = 0; r < 32 / run; r++) {
            int32_t s = 0;
            for (int i = 0; i < run; i++) {
                s += x[run * r + i] * y[run * r + i];
            }
            out[r] = s;
        }
    }
};
