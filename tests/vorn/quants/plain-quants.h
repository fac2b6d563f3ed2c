/*
 * Turns floats into packed blocks of 32, 64, 128 or 256 values and most of these formats back into
 * floats. An encoder finds a block's scale from its extremes or mean, divides by it, rounds to
 * small codes and appends the finished block to the output; the decoder walks the same layout with
 * a fixed stride. The scale is usually kept as a little-endian half, and codes are computed from
 * the unrounded scale. Conversion, rounding and byte access go through the small helpers at the
 * top, which plain-kquants.h uses too. k counts values, and only whole blocks are handled.
 */
#pragma once

// A second, deliberately plain implementation of the block formats, written
// from their descriptions: byte arrays instead of records, one element at a
// time, its own half-precision conversion and its own saturating conversion.
// Nothing here calls the library, so a shared mistake cannot hide.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plain {

using bytes = std::vector<uint8_t>;

// memcpy reads the bits without the undefined behaviour of a pointer cast.
inline uint32_t bits_of(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
inline float float_of(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// Half value of 16 bits, through double arithmetic.
inline float half_val(uint16_t h) {
    // A zero exponent means a subnormal, m * 2^-24. Otherwise the hidden bit is added as 1024:
    // 0x3C00 has e 15 and m 0, giving 1024 * 2^-10 = 1.
    const int sign = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    if (e == 31) {
        v = m ? NAN : INFINITY;
    } else if (e == 0) {
        v = std::ldexp((double) m, -24);
    } else {
        v = std::ldexp(1024.0 + m, e - 25);
    }
    return (float) (sign ? -v : v);
}

// Nearest half, ties to even, as a scale is stored: every NaN becomes 0x7E00.
inline uint16_t half_of(float f) {
    const uint16_t sign = (uint16_t) ((bits_of(f) >> 16) & 0x8000);
    if (std::isnan(f)) return 0x7E00;
    const double a = std::fabs((double) f);
    // 65520 lies halfway between 65504, the largest finite half, and 65536; the tie goes to
    // infinity.
    if (a >= 65520.0) return sign | 0x7C00;
    if (a < std::ldexp(1.0, -14)) {
        // Counts steps of 2^-24. Rounding up to 1024 is fine, because 0x0400 is the smallest
        // normal half.
        const double n = std::nearbyint(a * std::ldexp(1.0, 24));
        return (uint16_t) (sign | (uint16_t) n);
    }
    int e2;
    std::frexp(a, &e2);
    // frexp returns a fraction in [0.5, 1), so one less gives the exponent for a mantissa in [1,
    // 2). For 0.1, E is -4 and n is 614, which packs to 0x2E66.
    int E = e2 - 1;
    double n = std::nearbyint((a / std::ldexp(1.0, E) - 1.0) * 1024.0);
    // Rounding filled the mantissa, so it carries into the exponent.
    if (n == 1024.0) {
        n = 0;
        E++;
    }
    if (E > 15) return sign | 0x7C00;
    return (uint16_t) (sign | (E + 15) << 10 | (int) n);
}

// Float to int32 as an Arm processor converts: NaN to 0, saturating.
inline int32_t arm_i32(double v) {
    if (std::isnan(v)) return 0;
    // The limits are tested first because a C++ cast of an out-of-range value to int32_t is
    // undefined.
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t) std::trunc(v);
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3, unlike rhe.
inline int round_away(float v) { return arm_i32(std::round((double) v)); }

// Rounding as the super-block formats define it: add 1.5 * 2^23 in single
// precision and keep the low 23 bits of the sum, minus 2^22.
inline int rhe(float v) {
    // Near 2^23 neighbouring floats are 1 apart, so the addition itself rounds to a whole number,
    // ties to even: 2.5 gives 2 and 3.5 gives 4. volatile forces the sum into a real
    // single-precision value. The result holds for v within about ±2^22; beyond that the kept bits
    // no longer represent v.
    volatile float s = v + 12582912.0f;
    return (int) (bits_of(s) & 0x7FFFFF) - 0x400000;
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

inline void put16(bytes & b, size_t at, uint16_t v) { b[at] = (uint8_t) v; b[at + 1] = (uint8_t) (v >> 8); }
inline uint16_t get16(const uint8_t * b, size_t at) { return (uint16_t) (b[at] | b[at + 1] << 8); }

// Element e of a 32-value block packed as nibbles: e < 16 low nibble of byte e.
inline void set_nibble32(uint8_t * qs, int e, int q) {
    // Only the addressed nibble changes, so elements can be written in any order. q is cut to four
    // bits; five-bit formats must store the fifth bit themselves.
    if (e < 16) qs[e] = (uint8_t) ((qs[e] & 0xF0) | (q & 15));
    else qs[e - 16] = (uint8_t) ((qs[e - 16] & 0x0F) | (q & 15) << 4);
}
inline int nibble32(const uint8_t * qs, int e) { return e < 16 ? qs[e] & 15 : qs[e - 16] >> 4; }

// ---------------------------------------------------------------- q4_0 q5_0 q4_1 q5_1 q8_0 q8_1

inline bytes q4_0(const float * x, int64_t k) {
    // Each block takes 18 bytes: the half scale, then 16 bytes of nibbles.
    bytes out;
    for (int64_t b = 0; b < k / 32; b++) {
        const float * v = x + 32 * b;
        bytes blk(18, 0);
        float amax = 0, max = 0;
        for (int j = 0; j < 32; j++) if (std::fabs(v[j]) > amax) { amax = std::fabs(v[j]); max = v[j]; }
        // The value of largest magnitude, sign included, maps to -8. With max 4, d is -0.5.
        const float d = max * -0.125f;
        const float id = d == 0.0f ? 0.0f : 1.0f / d;
        put16(blk, 0, half_of(d));
        for (int j = 0; j < 32; j++) {
            float t = v[j] * id;
            // Adds the bias of 8 and a half, so that truncation rounds. With max 4, the value 4
            // gives 0.5 and code 0, while -4 gives 16.5 and needs the cap at 15, reading back as
            // -3.5.
            t = t + 8.5f;
            int q = arm_i32(t);
            if (q > 15) q = 15;
            set_nibble32(&blk[2], j, q);
        }
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

// Same scheme as q4_0 with 32 levels and a bias of 16. The 22 bytes are the half scale, four bytes
// of fifth bits at 2 and the nibbles at 6.
inline bytes q5_0(const float * x, int64_t k) {
    bytes out;
    for (int64_t b = 0; b < k / 32; b++) {
        const float * v = x + 32 * b;
        bytes blk(22, 0);
        float amax = 0, max = 0;
        for (int j = 0; j < 32; j++) if (std::fabs(v[j]) > amax) { amax = std::fabs(v[j]); max = v[j]; }
        const float d = max * -0.0625f;
        const float id = d == 0.0f ? 0.0f : 1.0f / d;
        put16(blk, 0, half_of(d));
        for (int j = 0; j < 32; j++) {
            float t = v[j] * id;
            t = t + 16.5f;
            int q = arm_i32(t);
            // A value opposite in sign to max and equally large reaches 32, one past the last
            // code.
            if (q > 31) q = 31;
            set_nibble32(&blk[6], j, q);
            if (q & 16) blk[2 + j / 8] |= (uint8_t) (1 << (j % 8));
        }
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

// Fits the block's range from its minimum. The half step comes first and the half minimum second;
// then, with five set, four bytes of fifth bits at 4 and nibbles at 8, otherwise nibbles at 4.
inline bytes q_1(const float * x, int64_t k, bool five) {
    bytes out;
    const int size = five ? 24 : 20;
    for (int64_t b = 0; b < k / 32; b++) {
        const float * v = x + 32 * b;
        bytes blk(size, 0);
        float mn = 3.4028235e38f, mx = -3.4028235e38f;
        for (int j = 0; j < 32; j++) { if (v[j] < mn) mn = v[j]; if (v[j] > mx) mx = v[j]; }
        const float d = (mx - mn) / (five ? 31.0f : 15.0f);
        const float id = d == 0.0f ? 0.0f : 1.0f / d;
        put16(blk, 0, half_of(d));
        put16(blk, 2, half_of(mn));
        for (int j = 0; j < 32; j++) {
            // For a four-bit block from -1 to 2, d is 0.2; the value 0 gives 1 / 0.2 + 0.5 and
            // code 5, which reads back as 5 * 0.2 - 1 = 0.
            float t = v[j] - mn;
            t = t * id;
            t = t + 0.5f;
            int q = arm_i32(t);
            if (!five && q > 15) q = 15;
            set_nibble32(&blk[five ? 8 : 4], j, q);
            if (five && (q & 16)) blk[4 + j / 8] |= (uint8_t) (1 << (j % 8));
        }
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

// Stores signed bytes scaled so the largest magnitude becomes 127. with_sum inserts the scaled sum
// of the codes as a half at byte 2, moving the codes to byte 4.
inline bytes q8(const float * x, int64_t k, bool with_sum) {
    bytes out;
    for (int64_t b = 0; b < k / 32; b++) {
        const float * v = x + 32 * b;
        bytes blk(with_sum ? 36 : 34, 0);
        float amax = std::fabs(v[0]);
        // The negated test also accepts a NaN, but the next value then replaces it, so a NaN lasts
        // only from the final position.
        for (int j = 1; j < 32; j++) if (!(amax > std::fabs(v[j]))) amax = std::fabs(v[j]);
        const float d = amax / 127.0f;
        const float id = d == 0.0f ? 0.0f : 1.0f / d;
        put16(blk, 0, half_of(d));
        int sum = 0;
        for (int j = 0; j < 32; j++) {
            const int q = clampi(round_away(v[j] * id), -127, 127);
            blk[(with_sum ? 4 : 2) + j] = (uint8_t) (int8_t) q;
            sum += q;
        }
        // Sums the integer codes first and multiplies once by the unrounded d, not by the stored
        // half.
        if (with_sum) put16(blk, 2, half_of(d * (float) sum));
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

inline std::vector<float> dq_q4_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 32; b++, p += 18) {
        const float d = half_val(get16(p, 0));
        for (int j = 0; j < 32; j++) y.push_back((float) (nibble32(p + 2, j) - 8) * d);
    }
    return y;
}

// Joins the fifth bit to the nibble before removing the bias of 16.
inline std::vector<float> dq_q5_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 32; b++, p += 22) {
        const float d = half_val(get16(p, 0));
        for (int j = 0; j < 32; j++) {
            const int q = nibble32(p + 6, j) + (((p[2 + j / 8] >> (j % 8)) & 1) << 4);
            y.push_back((float) (q - 16) * d);
        }
    }
    return y;
}

inline std::vector<float> dq_q_1(const uint8_t * p, int64_t k, bool five) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 32; b++, p += five ? 24 : 20) {
        const float d = half_val(get16(p, 0)), m = half_val(get16(p, 2));
        for (int j = 0; j < 32; j++) {
            int q = nibble32(p + (five ? 8 : 4), j);
            if (five) q += ((p[4 + j / 8] >> (j % 8)) & 1) << 4;
            // Multiplies and adds the minimum with a single rounding.
            y.push_back(std::fmaf((float) q, d, m));
        }
    }
    return y;
}

// Reads the 34-byte layout, that is, blocks written by q8 without the sum.
inline std::vector<float> dq_q8_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 32; b++, p += 34) {
        const float d = half_val(get16(p, 0));
        for (int j = 0; j < 32; j++) y.push_back((float) (int8_t) p[2 + j] * d);
    }
    return y;
}

// ---------------------------------------------------------------- q1_0 q2_0

inline bytes q1_0(const float * x, int64_t k) {
    // One sign bit per value and the mean magnitude as the shared scale, 18 bytes for 128 values.
    bytes out;
    for (int64_t b = 0; b < k / 128; b++) {
        const float * v = x + 128 * b;
        bytes blk(18, 0);
        float sum = 0.0f;
        for (int j = 0; j < 128; j++) sum += std::fabs(v[j]);
        put16(blk, 0, half_of(sum / 128.0f));
        // Zero of either sign sets the bit and decodes as +d; a NaN fails the comparison and
        // leaves it clear.
        for (int j = 0; j < 128; j++) if (v[j] >= 0.0f) blk[2 + j / 8] |= (uint8_t) (1 << (j % 8));
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

// Two-bit codes, four to a byte, hold the rounded ratio to the largest magnitude plus 1. With amax
// 4, the value 2 gives 0.5, rounds away to 1 and becomes code 2; 1.9 becomes code 1 and -4 code 0.
inline bytes q2_0(const float * x, int64_t k) {
    bytes out;
    for (int64_t b = 0; b < k / 64; b++) {
        const float * v = x + 64 * b;
        bytes blk(18, 0);
        float amax = 0;
        for (int j = 0; j < 64; j++) if (std::fabs(v[j]) > amax) amax = std::fabs(v[j]);
        put16(blk, 0, half_of(amax));
        const float id = amax > 0 ? 1.0f / amax : 0.0f;
        for (int j = 0; j < 64; j++) {
            const int code = clampi(round_away(v[j] * id), -1, 2) + 1;
            blk[2 + j / 4] |= (uint8_t) (code << (2 * (j % 4)));
        }
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

inline std::vector<float> dq_q1_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 128; b++, p += 18) {
        const float d = half_val(get16(p, 0));
        for (int j = 0; j < 128; j++) y.push_back(((p[2 + j / 8] >> (j % 8)) & 1) ? d : -d);
    }
    return y;
}

inline std::vector<float> dq_q2_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 64; b++, p += 18) {
        const float d = half_val(get16(p, 0));
        for (int j = 0; j < 64; j++) y.push_back((float) (((p[2 + j / 4] >> (2 * (j % 4))) & 3) - 1) * d);
    }
    return y;
}

// ---------------------------------------------------------------- mxfp4 nvfp4

inline const double fp4_doubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Reads a byte as four exponent bits with bias 7 and three mantissa bits: 0x3C has E 7 and M 4, so
// it is 1.5. A zero exponent means M * 2^-9, and 0x7F is read as 0.
inline float ue4m3_full(uint8_t b) {
    if (b == 0x00 || b == 0x7F) return 0.0f;
    const int E = (b >> 3) & 15, M = b & 7;
    return E == 0 ? (float) (M * std::pow(2.0, -9)) : (float) ((1.0 + M / 8.0) * std::pow(2.0, E - 7));
}

// Tries all 16 codes and keeps the nearest. The table holds doubled values, so h must be half the
// block scale. Ties keep the lower code, so with h 0, or for a zero x, the result is code 0.
inline int fp4_code(float x, float h) {
    int best = 0;
    double best_err = 0;
    for (int i = 0; i < 16; i++) {
        // product and difference rounded once
        const float err = std::fabs(std::fmaf((float) fp4_doubled[i], h, -x));
        if (i == 0 || err < best_err) { best_err = err; best = i; }
    }
    return best;
}

inline float fp4_amax(const float * v, int n) {
    // A NaN in first place would make each later comparison false, so the search starts from 0
    // instead. Later NaNs fail the comparison and are skipped.
    float amax = std::isnan(v[0]) ? 0.0f : std::fabs(v[0]);
    for (int j = 1; j < n; j++) if (std::fabs(v[j]) > amax) amax = std::fabs(v[j]);
    return amax;
}

inline bytes mxfp4(const float * x, int64_t k) {
    bytes out;
    for (int64_t b = 0; b < k / 32; b++) {
        const float * v = x + 32 * b;
        bytes blk(17, 0);
        const float amax = fp4_amax(v, 32);
        int e = 0;
        if (amax > 0) {
            // Picks the power of two that brings amax into [4, 8), biased by 127. For amax 6 the
            // log floors to 2, e is 127 and h is 0.5, so 6 matches the entry 12. Up to 8, larger
            // values settle on that same entry.
            float t = std::floor(std::log2(amax));
            t = t - 2.0f;
            t = t + 127.0f;
            e = arm_i32(t);
            // Exponents below the byte's range become 0. An infinite amax saturates in arm_i32,
            // and its low byte is 255.
            e = e < 0 ? 0 : (e & 255);
        }
        blk[0] = (uint8_t) e;
        const float h = (float) std::ldexp(1.0, e - 128);
        for (int j = 0; j < 32; j++) set_nibble32(&blk[1], j, fp4_code(v[j], h));
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

inline uint8_t ue4m3_of(float c) {
    // Below 2^-6 the byte has no exponent, just a count of 2^-9 steps, capped at 7. That is c *
    // 512, with the half added for rounding.
    if (c < 1.0f / 64) {
        const int n = arm_i32(std::fmaf(c, 512.0f, 0.5f));
        return n < 1 ? 0 : (uint8_t) (n > 7 ? 7 : n);
    }
    int e2;
    std::frexp((double) c, &e2);
    int E = e2 - 1 + 7;
    const double f = (double) c / std::ldexp(1.0, e2 - 1) - 1.0;
    int g = (int) std::floor(f * 8 + 0.5);
    // The mantissa rounded up to the next power of two. Without a carry, 1.5 gives E 7 and g 4,
    // that is 60 or 0x3C.
    if (g == 8) { g = 0; E++; }
    return (uint8_t) (E * 8 + g);
}

// Four groups of 16 values share a 36-byte block: four scale bytes, then eight bytes of nibbles
// per group, values 0 to 7 low and 8 to 15 high.
inline bytes nvfp4(const float * x, int64_t k) {
    bytes out;
    for (int64_t b = 0; b < k / 64; b++) {
        bytes blk(36, 0);
        for (int g = 0; g < 4; g++) {
            const float * v = x + 64 * b + 16 * g;
            // The largest code stands for 6, so this scale lets the group's largest magnitude just
            // reach it.
            float c = fp4_amax(v, 16) / 6.0f;
            uint8_t s = 0;
            if (c > 0) {
                // 448 is 1.75 * 2^8, encoded as 0x7E. The next code, 0x7F, would read back as
                // scale 0.
                if (c > 448.0f) c = 448.0f;
                s = ue4m3_of(c);
            }
            blk[g] = s;
            const float h = ue4m3_full(s) / 2;
            for (int i = 0; i < 16; i++) {
                const int code = fp4_code(v[i], h);
                uint8_t & byte = blk[4 + 8 * g + i % 8];
                byte |= (uint8_t) (i < 8 ? code : code << 4);
            }
        }
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

inline std::vector<float> dq_mxfp4(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 32; b++, p += 17) {
        // The exponent bias is 128 here, not 127, to halve the doubled table entry.
        for (int j = 0; j < 32; j++) y.push_back((float) std::ldexp(fp4_doubled[nibble32(p + 1, j)], p[0] - 128));
    }
    return y;
}

inline std::vector<float> dq_nvfp4(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 64; b++, p += 36) {
        for (int g = 0; g < 4; g++) {
            for (int i = 0; i < 16; i++) {
                const uint8_t byte = p[4 + 8 * g + i % 8];
                const int code = i < 8 ? byte & 15 : byte >> 4;
                y.push_back((float) (fp4_doubled[code] * ue4m3_full(p[g]) / 2));
            }
        }
    }
    return y;
}

// ---------------------------------------------------------------- tq1_0 tq2_0

inline std::vector<int> ternary(const float * v, float * amax_out) {
    // Reduces 256 values to -1, 0 or 1 by their ratio to the largest magnitude; half of it or more
    // rounds to ±1. An all-zero block gets id 0 and so all zeros.
    float amax = 0;
    for (int j = 0; j < 256; j++) if (!(amax > std::fabs(v[j]))) amax = std::fabs(v[j]);
    const float id = amax == 0 ? 0.0f : 1.0f / amax;
    std::vector<int> t(256);
    for (int j = 0; j < 256; j++) t[j] = clampi(round_away(v[j] * id), -1, 1);
    *amax_out = amax;
    return t;
}

// Byte and digit of value v in a tq1_0 block (byte index counts qs then qh).
inline void tq1_place(int v, int * byte, int * digit) {
    // 160 values go five to a byte in bytes 0 to 31, 80 go five to a byte in the next 16, and the
    // last 16 go four to a byte. Value 200 is digit 2 of byte 40.
    if (v < 160) { *byte = v % 32; *digit = v / 32; }
    else if (v < 240) { *byte = 32 + (v - 160) % 16; *digit = (v - 160) / 16; }
    else { *byte = 48 + (v - 240) % 4; *digit = (v - 240) / 4; }
}

inline bytes tq1_0(const float * x, int64_t k) {
    bytes out;
    for (int64_t b = 0; b < k / 256; b++) {
        float amax;
        const std::vector<int> t = ternary(x + 256 * b, &amax);
        int q[52] = {};
        for (int v = 0; v < 256; v++) {
            int byte, digit;
            tq1_place(v, &byte, &digit);
            int w = 1;
            // Digit 0 gets the highest weight, 81, and digit 4 gets 1. The last four bytes have no
            // digit 4, so that place stays 0.
            for (int n = digit; n < 4; n++) w *= 3;
            q[byte] += (t[v] + 1) * w;
        }
        bytes blk(54, 0);
        // Stretches 0..242 to a byte as q * 256 / 243, rounded up. A lone first digit of 1 gives q
        // 81 and byte 86, and 86 * 3 >> 8 recovers the 1; rounding down to 85 would yield 0.
        for (int i = 0; i < 52; i++) blk[i] = (uint8_t) ((q[i] * 256 + 242) / 243);
        put16(blk, 52, half_of(amax));
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

inline bytes tq2_0(const float * x, int64_t k) {
    bytes out;
    for (int64_t b = 0; b < k / 256; b++) {
        float amax;
        const std::vector<int> t = ternary(x + 256 * b, &amax);
        bytes blk(66, 0);
        for (int v = 0; v < 256; v++) {
            // Value v sits in byte 32h + m at bit 2n, as its ternary digit plus 1. The half scale
            // follows the 64 code bytes.
            const int h = v / 128, n = (v % 128) / 32, m = v % 32;
            blk[32 * h + m] |= (uint8_t) ((t[v] + 1) << (2 * n));
        }
        put16(blk, 64, half_of(amax));
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

inline std::vector<float> dq_tq1_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 54) {
        const float d = half_val(get16(p, 52));
        for (int v = 0; v < 256; v++) {
            int byte, digit;
            tq1_place(v, &byte, &digit);
            int pw = 1;
            for (int n = 0; n < digit; n++) pw *= 3;
            // Multiplying by 3^digit modulo 256 pushes the earlier digits out of the byte; one
            // more factor of 3 lifts the wanted digit above bit 7.
            const int dg = (((p[byte] * pw) % 256) * 3) >> 8;
            y.push_back((float) (dg - 1) * d);
        }
    }
    return y;
}

inline std::vector<float> dq_tq2_0(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 66) {
        const float d = half_val(get16(p, 64));
        for (int v = 0; v < 256; v++) {
            const int h = v / 128, n = (v % 128) / 32, m = v % 32;
            y.push_back((float) (((p[32 * h + m] >> (2 * n)) & 3) - 1) * d);
        }
    }
    return y;
}

// ---------------------------------------------------------------- q8_K

inline bytes q8_K(const float * x, int64_t k) {
    // A 292-byte block holds a full float scale, 256 signed codes from byte 4 and sixteen 16-bit
    // sums from byte 260. An all-zero input leaves it all zero.
    bytes out;
    for (int64_t b = 0; b < k / 256; b++) {
        const float * v = x + 256 * b;
        bytes blk(292, 0);
        float amax = 0, max = 0;
        for (int j = 0; j < 256; j++) if (std::fabs(v[j]) > amax) { amax = std::fabs(v[j]); max = v[j]; }
        if (amax != 0) {
            // The largest value, sign included, maps to -127, so the stored scale has the opposite
            // sign to it.
            const float iscale = -127.0f / max;
            int q[256];
            for (int j = 0; j < 256; j++) {
                q[j] = rhe(iscale * v[j]);
                if (q[j] > 127) q[j] = 127;
                blk[4 + j] = (uint8_t) q[j];
            }
            for (int s = 0; s < 16; s++) {
                int sum = 0;
                // Adds the codes as stored, re-read as signed bytes, in runs of 16. Such a sum can
                // exceed one byte, so it is written as two, low byte first.
                for (int n = 0; n < 16; n++) sum += (int8_t) blk[4 + 16 * s + n];
                blk[260 + 2 * s] = (uint8_t) sum;
                blk[261 + 2 * s] = (uint8_t) (sum >> 8);
            }
            const float d = 1.0f / iscale;
            // The scale is copied in the machine's own byte order, unlike the halves written by
            // put16.
            memcpy(&blk[0], &d, 4);
        }
        out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
}

}  // namespace plain
