// One-bit codebook formats iq1_s and iq1_m: points of the ternary codebook
// shifted by plus or minus 1/8 and scaled; no sign bits.

#include "iq-search.h"
#include "iq-tables.h"
#include "quants-impl.h"

#include <float.h>
#include <stdlib.h>

// Decodes blocks of the two 1-bit formats and quantises rows into them. A quantiser asserts that
// search set slot 2 is present, then fits each group of 32 or 16 values on its own: sort the
// values, try every split into three levels under the possible shifts, map each run of eight to a
// codebook point, refit the scale if a point had to move. The shared half-precision scale and the
// 3-bit codes come last, because both depend on the largest group scale of the block. The decoders
// read the constant grid table, not the set, so a grid index has to mean the same point in both.
void dequantize_row_iq1_s(const block_iq1_s * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        for (int g = 0; g < QK_K / 32; g++, y += 32) {
            const uint16_t qh = x[b].qh[g];
            // Bits 12 to 14 hold a code c that stands for the odd multiple 2c + 1, so code 3 gives
            // a step of 7d. Bit 15 shifts all 32 values down instead of up.
            const float dl = d * (float) (2 * ((qh >> 12) & 7) + 1);
            const float delta = qh & 0x8000 ? -IQ1S_DELTA : IQ1S_DELTA;
            for (int l = 0; l < 4; l++) {
                // An index has 11 bits, eight in qs and three in qh at bit 3l: low byte 5 with
                // high bits 4 is 4 * 256 + 5 = 1029.
                const uint64_t G = iq1s_grid[x[b].qs[4 * g + l] | (((qh >> (3 * l)) & 7) << 8)];
                for (int i = 0; i < 8; i++) {
                    // The byte has to pass through int8_t, or level -1 (0xff) would be read as
                    // 255.
                    y[8 * l + i] = dl * ((float) (int8_t) (G >> (8 * i)) + delta);
                }
            }
        }
    }
}

// The half scale spread over the top nibbles of the four scale words.
static float iq1m_scale(const block_iq1_m * x, uint16_t sc[4]) {
    // sc gets the words whole, scale nibbles included; the caller's mask of 7 keeps those out of
    // the 3-bit codes in bits 0 to 11.
    memcpy(sc, x->scales, 4 * sizeof(uint16_t));
    // Word j supplies bits 4j to 4j + 3 of the half, so top nibbles A, 5, C, 3 in words 0 to 3
    // give 0x3C5A.
    const uint16_t bits = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00f0) | ((sc[2] >> 4) & 0x0f00) | (sc[3] & 0xf000));
    return q_half_to_f32(bits);
}

// Sixteen values share a scale code and a qh byte, but each of the two points has its own shift:
// bits 0 to 2 and 4 to 6 are the high index bits, bits 3 and 7 mark a downward shift.
void dequantize_row_iq1_m(const block_iq1_m * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        uint16_t sc[4];
        const float d = iq1m_scale(&x[b], sc);
        for (int h = 0; h < QK_K / 16; h++, y += 16) {
            // Each word carries the codes of four groups: h = 5 reads bits 3 to 5 of word 1.
            const float dl = d * (float) (2 * ((sc[h / 4] >> (3 * (h % 4))) & 7) + 1);
            const uint8_t qh = x[b].qh[h];
            for (int p = 0; p < 2; p++) {
                const uint64_t G = iq1s_grid[x[b].qs[2 * h + p] | (((qh >> (4 * p)) & 7) << 8)];
                const float delta = (qh >> (3 + 4 * p)) & 1 ? -IQ1M_DELTA : IQ1M_DELTA;
                for (int i = 0; i < 8; i++) {
                    y[8 * p + i] = dl * ((float) (int8_t) (G >> (8 * i)) + delta);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- quantisers

namespace {

// What levels 0, 1, 2 stand for under each shift: -0.875, 0.125, 1.125 up and -1.125, -0.125,
// 0.875 down. LEVELS_DOWN[l] equals -LEVELS_UP[2 - l], and both quantisers rely on that to turn a
// negative scale positive. iq1_m is quantised with these tables too, so IQ1M_DELTA has to stay
// equal to IQ1S_DELTA.
const float LEVELS_UP[3] = {-1.0f + IQ1S_DELTA, IQ1S_DELTA, 1.0f + IQ1S_DELTA};
const float LEVELS_DOWN[3] = {-1.0f - IQ1S_DELTA, -IQ1S_DELTA, 1.0f - IQ1S_DELTA};

// qsort hands these to iq1_sort_helper as raw memory, so the float has to come first and the int32
// second.
struct pair_t {
    float v;
    int32_t i;
};

// Sorts the group's values (by value, then index). False when a value is
// NaN: such a group is stored as a zero group, and a comparator that is not
// transitive never reaches the sort.
bool sort_group(const float * x, int n, pair_t * pairs) {
    for (int i = 0; i < n; i++) {
        // Only NaN differs from itself. After this return pairs is filled in part at most and must
        // not be read.
        if (x[i] != x[i]) return false;
        pairs[i] = {x[i], i};
    }
    qsort(pairs, (size_t) n, sizeof(pair_t), iq1_sort_helper);
    return true;
}

void check_set1(const vorn_iq2_set & set) {
    VORN_ASSERT_AS(set.grid, "kgrid_q2xs && \"forgot to call vorn_quantize_init()?\"");
    VORN_ASSERT_AS(set.map, "kmap_q2xs && \"forgot to call vorn_quantize_init()?\"");
    VORN_ASSERT_AS(set.neighbours, "kneighbors_q2xs && \"forgot to call vorn_quantize_init()?\"");
}

// Grid index of a point with the given levels (searching the neighbours of
// an off-codebook code); sets *all_on false when it searched.
int point_index(const vorn_iq2_set & set, const int8_t * L, const float * x, const float * w, float scale,
                const float * values, bool * all_on) {
    // Two bits per level, first value lowest. Eight levels of 2 give the largest code, 0xAAAA =
    // 43690, which is still inside IQ2_MAP_SIZE.
    int u = 0;
    for (int i = 0; i < 8; i++) u |= L[i] << (2 * i);
    int gi = set.map[u];
    if (gi < 0) {
        int8_t Ln[8];
        // The entry is -(offset + 1), so subtracting it and then 1 lands on the count of the list:
        // entry -8 gives offset 7. The levels in Ln are dropped; the callers read them back from
        // set.grid through the index.
        gi = iq1_find_best_neighbour2(set.neighbours - set.map[u] - 1, set.grid, x, w, scale, values, Ln, NGRID_IQ1S);
        *all_on = false;
    }
    return gi;
}

// A group left early by continue keeps index 0, scale 0 and the upward shift, and still gets code
// 0 in the last loop. quant_weights must hold n values and cannot be null here.
void quantize_row_iq1_s(const float * x, block_iq1_s * y, int64_t n, const float * quant_weights) {
    const vorn_iq2_set & set = iq2_data[2];
    const int64_t nbl = n / QK_K;
    for (int64_t ibl = 0; ibl < nbl; ibl++, x += QK_K) {
        memset(&y[ibl], 0, sizeof y[ibl]);
        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
        // Twice the mean square of the block. Added under the root, it keeps a small value from
        // losing nearly all its weight in a block that has larger ones.
        const float s2 = 2.0f * sumx2 / QK_K;
        float scales[8] = {0};
        int shifts[8];
        float smax = 0.0f;
        for (int g = 0; g < 8; g++) {
            shifts[g] = 1;
            const float * xg = x + 32 * g;
            const float * qw = quant_weights + QK_K * ibl + 32 * g;
            float weight[32];
            float max = 0.0f;
            for (int i = 0; i < 32; i++) {
                weight[i] = qw[i] * sqrtf(s2 + xg[i] * xg[i]);
                max = fabsf(xg[i]) > max ? fabsf(xg[i]) : max;
            }
            if (max < 1e-12f) continue;
            pair_t pairs[32];
            if (!sort_group(xg, 32, pairs)) continue;
            // Prefix sums in sorted order: the part of a split from rank i1 up to i2 sums to S[i2]
            // - S[i1], so scoring a split costs the same whatever its sizes.
            float S[33], W[33];
            S[0] = W[0] = 0.0f;
            for (int j = 0; j < 32; j++) {
                const int i = pairs[j].i;
                S[j + 1] = S[j] + weight[i] * xg[i];
                W[j + 1] = W[j] + weight[i];
            }
            float best = -FLT_MAX, scale = max;
            int b1 = -1, b2 = -1, shift = 1;
            // For a positive scale the nearest level never falls as the value grows, so it is
            // enough to cut the sorted order twice: ranks below i1 take level 0, those below i2
            // level 1, the rest level 2. Parts may be empty, which makes 33 * 34 / 2 = 561 splits,
            // each tried with both shifts.
            for (int i1 = 0; i1 <= 32; i1++) {
                for (int i2 = i1; i2 <= 32; i2++) {
                    for (int sh = 0; sh < 2; sh++) {
                        const float * t = sh == 0 ? LEVELS_UP : LEVELS_DOWN;
                        const float sumqx = S[i1] * t[0] + (S[i2] - S[i1]) * t[1] + (S[32] - S[i2]) * t[2];
                        const float sumq2 = W[i1] * (t[0] * t[0]) + (W[i2] - W[i1]) * (t[1] * t[1]) + (W[32] - W[i2]) * (t[2] * t[2]);
                        // For fixed levels the best scale is sumqx / sumq2 and it lowers the
                        // weighted squared error by sumqx^2 / sumq2. The comparison is multiplied
                        // out to avoid a division, and the strict sign keeps the first of equal
                        // splits. Squaring hides the sign of sumqx, so scale may come out
                        // negative.
                        if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                            scale = sumqx / sumq2;
                            best = scale * sumqx;
                            b1 = i1;
                            b2 = i2;
                            shift = sh == 0 ? 1 : -1;
                        }
                    }
                }
            }
            // No split had a positive sumq2. All-zero weights do this, and so does a NaN in
            // another group, since it reaches every weight of the block through s2.
            if (b1 < 0) continue;
            int8_t L[32];
            for (int j = 0; j < 32; j++) L[pairs[j].i] = (int8_t) (j < b1 ? 0 : j < b2 ? 1 : 2);
            // The block has no place for a negative scale. Negating it, mirroring the levels and
            // swapping the shift leaves each product as it was: -2 * LEVELS_UP[0] = 1.75 = 2 *
            // LEVELS_DOWN[2].
            if (scale < 0.0f) {
                for (int8_t & l : L) l = (int8_t) (2 - l);
                scale = -scale;
                shift = -shift;
            }
            const float * t = shift == 1 ? LEVELS_UP : LEVELS_DOWN;
            bool all_on = true;
            int gi[4];
            for (int l = 0; l < 4; l++) {
                gi[l] = point_index(set, L + 8 * l, xg + 8 * l, weight + 8 * l, scale, t, &all_on);
            }
            // The scale was fitted to levels that a moved point no longer has. Set grid bytes 1,
            // 3, 5 turn back into levels 0, 1, 2 through (byte - 1) / 2.
            if (!all_on) {
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int l = 0; l < 4; l++) {
                    for (int i = 0; i < 8; i++) {
                        const float q = t[(((set.grid[gi[l]] >> (8 * i)) & 0xff) - 1) / 2];
                        sumqx += weight[8 * l + i] * q * xg[8 * l + i];
                        sumq2 += weight[8 * l + i] * (q * q);
                    }
                }
                // A refit that is not positive is dropped, which keeps the scale within the assert
                // below.
                if (sumqx > 0.0f && sumq2 > 0.0f) scale = sumqx / sumq2;
            }
            // The high index bits fill bits 0 to 11; the scale code and shift are OR-ed in above
            // them after the last group.
            uint16_t qh = 0;
            for (int l = 0; l < 4; l++) {
                y[ibl].qs[4 * g + l] = (uint8_t) (gi[l] & 255);
                qh |= (uint16_t) ((gi[l] >> 8) << (3 * l));
            }
            y[ibl].qh[g] = qh;
            VORN_ASSERT(scale >= 0);
            scales[g] = scale;
            shifts[g] = shift;
            smax = std::max(smax, scale);
        }
        // Also avoids the division by zero in id below. The second clear removes indices written
        // by groups whose fitted scale was 0.
        if (smax == 0.0f) {
            memset(&y[ibl], 0, sizeof y[ibl]);
            continue;
        }
        // Code 7 stands for 15 steps, so the largest group scale falls exactly on the top code.
        const float d = smax / 15.0f;
        // The factor goes into the stored scale only; the codes below are chosen with the plain d.
        y[ibl].d = q_f32_to_half(d * 1.125f);
        const float id = 1.0f / d;
        for (int g = 0; g < 8; g++) {
            // Inverts 2c + 1. A group at half of smax has id * scale = 7.5, and 0.5 * 6.5 = 3.25
            // rounds to code 3, or 7/15 of smax. The 8 added for a downward shift ends up in bit
            // 15.
            int c = q_clamp(round_half_even(0.5f * (id * scales[g] - 1.0f)), 0, 7);
            if (shifts[g] == -1) c += 8;
            y[ibl].qh[g] |= (uint16_t) (c << 12);
        }
    }
}

void quantize_row_iq1_m(const float * x, block_iq1_m * y, int64_t n, const float * quant_weights) {
    const vorn_iq2_set & set = iq2_data[2];
    // Indexed by the shift choice k: 0x08 shifts point 0 down (k = 2 and 3), 0x80 point 1 (k = 1
    // and 3).
    static const uint8_t masks[4] = {0x00, 0x80, 0x08, 0x88};
    const int64_t nbl = n / QK_K;
    for (int64_t ibl = 0; ibl < nbl; ibl++, x += QK_K) {
        memset(&y[ibl], 0, sizeof y[ibl]);
        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
        const float s2 = 2.0f * sumx2 / QK_K;
        // Shared by the group fit and the block refit at the end, so both weigh a value alike.
        // Without quant_weights the weight is the square of the value.
        auto weights_of = [&](int h, float * weight) {
            const float * xh = x + 16 * h;
            for (int i = 0; i < 16; i++) {
                weight[i] = quant_weights ? quant_weights[QK_K * ibl + 16 * h + i] * sqrtf(s2 + xh[i] * xh[i])
                                          : xh[i] * xh[i];
            }
        };
        float scales[16] = {0};
        int kind[16] = {0};
        float smax = 0.0f;
        for (int h = 0; h < 16; h++) {
            const float * xh = x + 16 * h;
            float weight[16];
            weights_of(h, weight);
            float max = 0.0f;
            for (int i = 0; i < 16; i++) max = fabsf(xh[i]) > max ? fabsf(xh[i]) : max;
            if (max < 1e-7f) continue;
            pair_t pairs[16];
            if (!sort_group(xh, 16, pairs)) continue;
            // The terms of every sum, per sorted value, level and shift: the
            // split search then only adds them, in the same value order.
            float px[16][3][2], pq[16][3][2];
            int second[16];  // the value belongs to point 1
            for (int j = 0; j < 16; j++) {
                const int i = pairs[j].i;
                for (int lv = 0; lv < 3; lv++) {
                    for (int dn = 0; dn < 2; dn++) {
                        const float q = (dn ? LEVELS_DOWN : LEVELS_UP)[lv];
                        px[j][lv][dn] = weight[i] * q * xh[i];
                        pq[j][lv][dn] = weight[i] * (q * q);
                    }
                }
                second[j] = i >= 8;
            }
            float best = -FLT_MAX, scale = max;
            int b1 = -1, b2 = -1, bk = 0;
            for (int i1 = 0; i1 <= 16; i1++) {
                for (int i2 = i1; i2 <= 16; i2++) {
                    // choice k shifts point 0 down when k >= 2 and point 1 down when k is odd
                    float x0 = 0, x1 = 0, x2 = 0, x3 = 0, q0 = 0, q1 = 0, q2 = 0, q3 = 0;
                    for (int j = 0; j < 16; j++) {
                        const int lv = j < i1 ? 0 : j < i2 ? 1 : 2;
                        const float * X = px[j][lv];
                        const float * Q = pq[j][lv];
                        const int s1 = second[j];
                        // Index 0 is the upward term and 1 the downward one. For a value of point
                        // 0, s1 is 0, so choice 1 takes it up and choice 2 down; for point 1 it is
                        // the other way round.
                        x0 += X[0];      q0 += Q[0];
                        x1 += X[s1];     q1 += Q[s1];
                        x2 += X[1 - s1]; q2 += Q[1 - s1];
                        x3 += X[1];      q3 += Q[1];
                    }
                    const float sumqx[4] = {x0, x1, x2, x3}, sumq2[4] = {q0, q1, q2, q3};
                    for (int k = 0; k < 4; k++) {
                        if (sumq2[k] > 0.0f && sumqx[k] * sumqx[k] > best * sumq2[k]) {
                            scale = sumqx[k] / sumq2[k];
                            best = scale * sumqx[k];
                            b1 = i1;
                            b2 = i2;
                            bk = k;
                        }
                    }
                }
            }
            if (b1 < 0) continue;
            int8_t L[16];
            for (int j = 0; j < 16; j++) L[pairs[j].i] = (int8_t) (j < b1 ? 0 : j < b2 ? 1 : 2);
            if (scale < 0.0f) {
                for (int8_t & l : L) l = (int8_t) (2 - l);
                scale = -scale;
                // Both points change shift, so 0 swaps with 3 and 1 with 2.
                bk = 3 - bk;
            }
            const float * t0 = bk < 2 ? LEVELS_UP : LEVELS_DOWN;
            const float * t1 = bk & 1 ? LEVELS_DOWN : LEVELS_UP;
            bool all_on = true;
            const int gi0 = point_index(set, L, xh, weight, scale, t0, &all_on);
            const int gi1 = point_index(set, L + 8, xh + 8, weight + 8, scale, t1, &all_on);
            if (!all_on) {
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int p = 0; p < 2; p++) {
                    const uint64_t G = set.grid[p == 0 ? gi0 : gi1];
                    const float * t = p == 0 ? t0 : t1;
                    for (int i = 0; i < 8; i++) {
                        const float q = t[(((G >> (8 * i)) & 0xff) - 1) / 2];
                        sumqx += weight[8 * p + i] * q * xh[8 * p + i];
                        sumq2 += weight[8 * p + i] * (q * q);
                    }
                }
                if (sumqx > 0.0f && sumq2 > 0.0f) scale = sumqx / sumq2;
            }
            y[ibl].qs[2 * h] = (uint8_t) (gi0 & 255);
            y[ibl].qs[2 * h + 1] = (uint8_t) (gi1 & 255);
            // Bits 3 and 7 stay clear here and receive the shift marks from masks in the last
            // loop.
            y[ibl].qh[h] = (uint8_t) ((gi0 >> 8) | ((gi1 >> 8) << 4));
            VORN_ASSERT(scale >= 0);
            scales[h] = scale;
            kind[h] = bk;
            smax = std::max(smax, scale);
        }
        if (smax == 0.0f) {
            memset(&y[ibl], 0, sizeof y[ibl]);
            continue;
        }
        // Provisional: it fixes the codes, then the loop below refits it.
        float d = smax / 15.0f;
        const float id = 1.0f / d;
        uint16_t sc[4] = {0, 0, 0, 0};
        float sumqx = 0.0f, sumq2 = 0.0f;
        // With indices, shifts and codes settled, each decoded value is d times a known factor, so
        // one least-squares fit over the block gives the best d. Skipped groups take part with
        // index 0 and code 0, just as the decoder will read them.
        for (int h = 0; h < 16; h++) {
            const int code = q_clamp(round_half_even(0.5f * (id * scales[h] - 1.0f)), 0, 7);
            sc[h / 4] |= (uint16_t) (code << (3 * (h % 4)));
            y[ibl].qh[h] |= masks[kind[h]];
            float weight[16];
            weights_of(h, weight);
            const float * xh = x + 16 * h;
            for (int p = 0; p < 2; p++) {
                // The mask of 7 is needed because the shift marks are already in qh.
                const int gi = y[ibl].qs[2 * h + p] | (((y[ibl].qh[h] >> (4 * p)) & 7) << 8);
                const uint64_t G = set.grid[gi];
                const float * t = (p == 0 ? kind[h] < 2 : !(kind[h] & 1)) ? LEVELS_UP : LEVELS_DOWN;
                for (int i = 0; i < 8; i++) {
                    const float q = t[(((G >> (8 * i)) & 0xff) - 1) / 2] * (float) (2 * code + 1);
                    sumqx += weight[8 * p + i] * q * xh[8 * p + i];
                    sumq2 += weight[8 * p + i] * (q * q);
                }
            }
        }
        if (sumq2 > 0.0f) d = sumqx / sumq2;
        const uint16_t dh = q_f32_to_half(d * 1.1125f);
        // Codes occupy bits 0 to 11 of each word, so the nibbles of the half can be OR-ed in above
        // them: 0x3C5A puts A in word 0 and 3 in word 3, the order iq1m_scale gathers them in.
        sc[0] |= (uint16_t) ((dh & 0x000f) << 12);
        sc[1] |= (uint16_t) ((dh & 0x00f0) << 8);
        sc[2] |= (uint16_t) ((dh & 0x0f00) << 4);
        sc[3] |= (uint16_t) (dh & 0xf000);
        memcpy(y[ibl].scales, sc, sizeof sc);
    }
}

}  // namespace

// Returns the bytes written. qw covers a single row and is applied again to each row; with no rows
// the call returns before it needs weights or the search set.
size_t quantize_iq1_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    VORN_ASSERT_AS(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    if (nrows < 1) return 0;
    VORN_ASSERT_AS(qw, "quant_weights && \"missing quantization weights\"");
    const size_t row_size = vorn_row_size(VORN_TYPE_IQ1_S, n_per_row);
    for (int64_t r = 0; r < nrows; r++) {
        check_set1(iq2_data[2]);
        quantize_row_iq1_s(src + r * n_per_row, (block_iq1_s *) ((char *) dst + r * row_size), n_per_row, qw);
    }
    return (size_t) nrows * row_size;
}

// Unlike quantize_iq1_s this accepts a null qw, and weights_of then works from the values alone.
size_t quantize_iq1_m(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    VORN_ASSERT_AS(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    if (nrows < 1) return 0;
    const size_t row_size = vorn_row_size(VORN_TYPE_IQ1_M, n_per_row);
    for (int64_t r = 0; r < nrows; r++) {
        check_set1(iq2_data[2]);
        quantize_row_iq1_m(src + r * n_per_row, (block_iq1_m *) ((char *) dst + r * row_size), n_per_row, qw);
    }
    return (size_t) nrows * row_size;
}
