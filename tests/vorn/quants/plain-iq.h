/*
 * Each decoder walks a row block by block, reads the block's half-precision scale, derives a finer
 * scale for each group and appends the values in order. The codebook formats turn stored bits into
 * an entry number and read its coordinates with coord2 or coord3 through a level map; the sign
 * comes from separate bits or, for the ternary formats, from the level itself. The two IQ4 formats
 * skip the codebook and map each nibble through IQ4NL. The count k is in values: a remainder short
 * of a full block is dropped, and p must cover all the full blocks.
 */
#pragma once

// Plain second implementations of the codebook formats' decoding, written
// from the format descriptions: bytes parsed one field at a time, grids
// rebuilt from the compressed tables through the level maps (not read from
// the expanded copies the library uses), arithmetic in double. Every product
// a decoder forms is exact in single precision (a half scale times small
// integers), so these agree with the library bit for bit.

#include "plain-quants.h"

#include "vorn-quants/iq-tables.h"

#include <cstdint>
#include <vector>

namespace plain_iq {

using plain::bytes;

// Coordinate i of codebook entry k, from the compressed table.
inline int coord2(const uint16_t * codes, const int * levels, int k, int i) { return levels[(codes[k] >> (2 * i)) & 3]; }
// All eight field values are legal here. Code 9 has fields 1, 1, 0, 0, which LV3XXS turns into 12,
// 12, 4, 4.
inline int coord3(const uint16_t * codes, const int * levels, int k, int i) { return levels[(codes[k] >> (3 * i)) & 7]; }

// Three entries for a 2-bit field: the code tables must never hold a field of 3, or coord2 reads
// past the end.
inline const int LV2[3] = {8, 25, 43};
inline const int LV1[3] = {-1, 0, 1};
// Steps of 8 except the last, which is 10, so the map cannot be replaced by a formula such as 8 *
// i + 4.
inline const int LV3XXS[8] = {4, 12, 20, 28, 36, 44, 52, 62};
inline const int LV3S[8] = {1, 3, 5, 7, 9, 11, 13, 15};
inline const int IQ4NL[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

// Reads little-endian at any alignment. The casts come before the shifts because a byte of 128 or
// more, promoted to int, would overflow when shifted by 24.
inline uint32_t get32(const uint8_t * b, size_t at) {
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

// The eight sign bits of a 7-bit index: the eighth makes their count even.
inline int signs7(int idx) {
    // Expects an index of 0 to 127. Index 1 has one bit set and becomes 129; index 3 has two and
    // stays 3.
    int pop = 0;
    for (int i = 0; i < 7; i++) pop += (idx >> i) & 1;
    return idx | (pop % 2 ? 128 : 0);
}

// The sign is applied before the single rounding to float. With a zero scale a set sign gives
// -0.0, which matters when results are compared by bits.
inline float val(double db, int mag, bool neg) { return (float) (neg ? -(db * mag) : db * mag); }

inline std::vector<float> dq_iq2_xxs(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 66) {
        const double d = plain::half_val(plain::get16(p, 0));
        for (int g = 0; g < 8; g++) {
            const uint32_t a = get32(p, 2 + 8 * g), w = get32(p, 2 + 8 * g + 4);
            // The top four bits are the group's scale code, above four 7-bit sign fields. Code 3
            // gives 3.5 * 0.25 = 0.875 times d.
            const double db = (0.5 + (w >> 28)) * d * 0.25;
            for (int l = 0; l < 4; l++) {
                const int idx = (a >> (8 * l)) & 255, s = signs7((w >> (7 * l)) & 127);
                for (int i = 0; i < 8; i++) y.push_back(val(db, coord2(kgrid_2bit_256, LV2, idx, i), (s >> i) & 1));
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq2_xs(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 74) {
        const double d = plain::half_val(plain::get16(p, 0));
        for (int g = 0; g < 8; g++) {
            const int sc = p[66 + g];
            for (int l = 0; l < 4; l++) {
                // One byte serves 32 values: the low nibble scales the first 16, the high nibble
                // the last 16.
                const double db = (0.5 + (l < 2 ? sc & 15 : sc >> 4)) * d * 0.25;
                const int q = plain::get16(p, 2 + 2 * (4 * g + l));
                // Nine index bits sit under seven sign bits: 0x0605 is entry 5 with sign index 3.
                const int idx = q & 511, s = signs7(q >> 9);
                for (int i = 0; i < 8; i++) y.push_back(val(db, coord2(kgrid_2bit_512, LV2, idx, i), (s >> i) & 1));
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq2_s(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 82) {
        const double d = plain::half_val(plain::get16(p, 0));
        // After the scale come 32 index bytes, 32 sign bytes, 8 bytes of high index bits and 8 of
        // scales.
        const uint8_t * qs = p + 2, * qh = p + 66, * scales = p + 74;
        for (int g = 0; g < 8; g++) {
            for (int l = 0; l < 4; l++) {
                const double db = (0.5 + (l < 2 ? scales[g] & 15 : scales[g] >> 4)) * d * 0.25;
                // Two extra bits make a 10-bit index: low byte 5 with high bits 3 is entry 773.
                const int idx = qs[4 * g + l] + 256 * ((qh[g] >> (2 * l)) & 3);
                // All eight signs are stored, so there is no parity bit to rebuild.
                const int s = qs[32 + 4 * g + l];
                for (int i = 0; i < 8; i++) y.push_back(val(db, coord2(kgrid_2bit_1024, LV2, idx, i), (s >> i) & 1));
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq3_xxs(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 98) {
        const double d = plain::half_val(plain::get16(p, 0));
        const uint8_t * qs = p + 2;
        for (int g = 0; g < 8; g++) {
            // The sign and scale words follow all 64 index bytes rather than being interleaved
            // with them.
            const uint32_t w = get32(qs, 64 + 4 * g);
            const double db = (0.5 + (w >> 28)) * d * 0.5;
            for (int j = 0; j < 4; j++) {
                const int s = signs7((w >> (7 * j)) & 127);
                // Entries have four coordinates, so one sign field covers two of them: bits 0 to 3
                // for the first, 4 to 7 for the second.
                for (int half = 0; half < 2; half++) {
                    const int idx = qs[8 * g + 2 * j + half];
                    for (int i = 0; i < 4; i++) {
                        y.push_back(val(db, coord3(kgrid_256, LV3XXS, idx, i), (s >> (4 * half + i)) & 1));
                    }
                }
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq3_s(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 110) {
        const double d = plain::half_val(plain::get16(p, 0));
        const uint8_t * qs = p + 2, * qh = p + 66, * signs = p + 74, * scales = p + 106;
        for (int g = 0; g < 8; g++) {
            // Two groups share a scale byte, the even one in the low nibble. The next line maps
            // codes 0 to 15 to the odd factors 1 to 31.
            const int code = g % 2 ? scales[g / 2] >> 4 : scales[g / 2] & 15;
            const double db = (1 + 2 * code) * d;
            for (int pt = 0; pt < 8; pt++) {
                const int idx = qs[8 * g + pt] + 256 * ((qh[g] >> pt) & 1);
                for (int i = 0; i < 4; i++) {
                    const int v = 4 * pt + i;  // value within the group
                    // Value 13 of a group takes its sign from bit 5 of the group's second sign
                    // byte.
                    y.push_back(val(db, coord3(kgrid_512, LV3S, idx, i), (signs[4 * g + v / 8] >> (v % 8)) & 1));
                }
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq1_s(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 50) {
        const double d = plain::half_val(plain::get16(p, 0));
        const uint8_t * qs = p + 2;
        for (int g = 0; g < 8; g++) {
            // Bits 0 to 11 extend the four indices by three bits each, bits 12 to 14 are the scale
            // code and bit 15 selects the shift.
            const int qh = plain::get16(p, 34 + 2 * g);
            const double dl = d * (2 * ((qh >> 12) & 7) + 1);
            // The shift moves all three levels: -1, 0, 1 become -0.875, 0.125, 1.125, or -1.125,
            // -0.125, 0.875 when the bit is set.
            const double delta = (qh & 0x8000) ? -0.125 : 0.125;
            for (int l = 0; l < 4; l++) {
                const int idx = qs[4 * g + l] + 256 * ((qh >> (3 * l)) & 7);
                for (int i = 0; i < 8; i++) y.push_back((float) (dl * (coord2(kgrid_1bit_2048, LV1, idx, i) + delta)));
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq1_m(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 56) {
        const uint8_t * qs = p, * qh = p + 32;
        int sc[4];
        for (int w = 0; w < 4; w++) sc[w] = plain::get16(p, 48 + 2 * w);
        // The block scale has no field of its own; its nibbles sit above the twelve scale bits of
        // each word, lowest first. For 0x3c00, which is 1.0, words 0 to 3 carry 0, 0, 12 and 3.
        const int bits = (sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12);
        const double d = plain::half_val((uint16_t) bits);
        for (int h = 0; h < 16; h++) {
            const double dl = d * (2 * ((sc[h / 4] >> (3 * (h % 4))) & 7) + 1);
            for (int pt = 0; pt < 2; pt++) {
                const int idx = qs[2 * h + pt] + 256 * ((qh[h] >> (4 * pt)) & 7);
                // Each nibble holds three high index bits and a shift bit, so the shift is chosen
                // per 8 values, not per 32 as in dq_iq1_s.
                const double delta = (qh[h] >> (3 + 4 * pt)) & 1 ? -0.125 : 0.125;
                for (int i = 0; i < 8; i++) y.push_back((float) (dl * (coord2(kgrid_1bit_2048, LV1, idx, i) + delta)));
            }
        }
    }
    return y;
}

inline std::vector<float> dq_iq4_nl(const uint8_t * p, int64_t k) {
    // Rounded down to whole blocks so that the indexed writes below fill it exactly.
    std::vector<float> y(k / 32 * 32);
    for (int64_t b = 0; b < k / 32; b++, p += 18) {
        const double d = plain::half_val(plain::get16(p, 0));
        for (int e = 0; e < 32; e++) y[32 * b + e] = (float) (d * IQ4NL[plain::nibble32(p + 2, e)]);
    }
    return y;
}

inline std::vector<float> dq_iq4_xs(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 136) {
        const double d = plain::half_val(plain::get16(p, 0));
        const int sh = plain::get16(p, 2);
        for (int s = 0; s < 8; s++) {
            const int lo = s % 2 ? p[4 + s / 2] >> 4 : p[4 + s / 2] & 15;
            // Four low bits and two high bits form a 6-bit scale stored with 32 added: nibble 5
            // with high bits 2 is 37, a factor of 5. A stored 32 zeroes the group.
            const int ls = lo | ((sh >> (2 * s)) & 3) << 4;
            const double dl = d * (ls - 32);
            for (int e = 0; e < 32; e++) y.push_back((float) (dl * IQ4NL[plain::nibble32(p + 8 + 16 * s, e)]));
        }
    }
    return y;
}

}  // namespace plain_iq
