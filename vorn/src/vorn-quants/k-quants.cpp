// Super-block formats of 256 values: q2_K, q3_K, q4_K, q5_K and q6_K (levels
// per sub-block under quantised sub-block scales) and the q8_K activations.
// Every quantiser fits each sub-block, quantises the sub-block scales against
// half-precision super-block scales, and then re-derives every level from the
// stored scales, so that what decodes is what was fitted.

#include "quants-impl.h"

// Quantises and decodes super-blocks in several layouts that share one scheme. Without importance
// weights a quantiser takes its reference routine; with them, most formats go through
// quantize_weighted_rows and fit_weighted_sub_blocks, which also sums the weights so that heavier
// sub-blocks count more when scales are quantised. Both ways end in the same finishing step per
// format, which reads the packed scales back, so they must be stored before it runs. A sub-block
// whose stored scale is zero keeps the levels of its first fit. q8_K stands apart with one scale
// for the whole super-block.
static float sum_squares(const float * x, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        sum += x[i] * x[i];
    }
    return sum;
}

// Largest value of an array, starting from 0.
static float max_from_zero(const float * x, int n) {
    // An array with no positive entry gives 0, which callers treat as having no scale to store.
    float max = 0.0f;
    for (int i = 0; i < n; i++) {
        if (x[i] > max) max = x[i];
    }
    return max;
}

// Value of largest magnitude with its sign; the first of equal magnitudes.
static float signed_max_from_zero(const float * x, int n, float * amax_out) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int i = 0; i < n; i++) {
        if (fabsf(x[i]) > amax) {
            amax = fabsf(x[i]);
            max = x[i];
        }
    }
    *amax_out = amax;
    return max;
}

// Levels 0..3 of value v = 128h + 32s + t at bits 2s of byte 32h + t.
static void pack_2bit(const uint8_t * L, uint8_t * qs) {
    // Value 197 is 128 + 2 * 32 + 5, so it goes to bits 4..5 of byte 37. Levels must not exceed 3,
    // or they spill into the next pair.
    for (int h = 0; h < 2; h++) {
        for (int t = 0; t < 32; t++) {
            const uint8_t * l = L + 128 * h + t;
            qs[32 * h + t] = (uint8_t) (l[0] | l[32] << 2 | l[64] << 4 | l[96] << 6);
        }
    }
}

// Importance weights q * sqrt(sigma2 + x^2) of each n-value sub-block of a
// super-block and their sums sw; fit(j, w) then fits sub-block j under them.
template <int n, typename Fit>
static void fit_weighted_sub_blocks(const float * x, const float * q, float sigma2, float * sw, Fit fit) {
    // One buffer serves all sub-blocks in turn, so fit must use the weights before it returns.
    float w[n];
    for (int j = 0; j < QK_K / n; j++) {
        float sumw = 0.0f;
        for (int i = 0; i < n; i++) {
            w[i] = q[n * j + i] * sqrtf(fmaf(x[n * j + i], x[n * j + i], sigma2));
            sumw += w[i];
        }
        // The sum is stored before the fit runs. Callers pass sw on as the weights for quantising
        // the sub-block scales.
        sw[j] = sumw;
        fit(j, w);
    }
}

// Rows of super-blocks under importance weights: block(x, q, y) quantises
// the super-block at x with weights q into y. Returns the bytes written.
template <typename Block, typename Quantise>
static size_t quantize_weighted_rows(enum vorn_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                                     const float * qw, Quantise block) {
    const size_t row_size = vorn_row_size(type, n_per_row);
    const int64_t nb = n_per_row / QK_K;
    char * out = (char *) dst;
    for (int64_t r = 0; r < nrows; r++, src += n_per_row, out += row_size) {
        Block * y = (Block *) out;
        for (int64_t b = 0; b < nb; b++) {
            // The weights advance with the block but not with the row: qw covers one row and is
            // used again for each.
            block(src + QK_K * b, qw + QK_K * b, &y[b]);
        }
    }
    return q_rows_bytes(type, nrows, n_per_row);
}

// ---------------------------------------------------------------- q2_K

static void q2_K_requantize(const float * x, block_q2_K * y, uint8_t * L, float d, float dmin) {
    for (int j = 0; j < QK_K / 16; j++) {
        const float dl = d * (float) (y->scales[j] & 15);
        // With a zero scale every level decodes to -ml, so the old levels can stay and the
        // division is avoided.
        if (dl == 0.0f) {
            continue;
        }
        const float ml = dmin * (float) (y->scales[j] >> 4);
        for (int i = 0; i < 16; i++) {
            // Minimums are stored as the amount to subtract, so it is added back before dividing.
            // With dl = 0.5 and ml = 1, x = 0.2 gives 2.4, so level 2, which decodes to 0.
            L[16 * j + i] = (uint8_t) q_clamp(round_half_even((x[16 * j + i] + ml) / dl), 0, 3);
        }
    }
    pack_2bit(L, y->qs);
}

// Unweighted path: each value is weighted by its own magnitude, and the largest scale and the
// largest minimum are each mapped to 15.
void quantize_row_q2_K_ref(const float * x, block_q2_K * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        uint8_t L[QK_K], Laux[16];
        float weights[16], mins[16], scales[16];
        for (int j = 0; j < 16; j++) {
            for (int i = 0; i < 16; i++) {
                weights[i] = fabsf(x[16 * j + i]);
            }
            scales[j] = fit_scale_min(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 15,
                                      VORN_FIT_ABS);
        }
        const float max_scale = max_from_zero(scales, 16);
        const float max_min = max_from_zero(mins, 16);
        if (max_scale > 0.0f) {
            const float iscale = 15.0f / max_scale;
            for (int j = 0; j < 16; j++) {
                // Plain assignment clears whatever was in the byte, so it has to come before the
                // minimum is OR-ed into the high nibble. With a largest scale of 0.6, a scale of
                // 0.2 becomes 25 * 0.2 = 5.
                y[b].scales[j] = (uint8_t) round_half_even(iscale * scales[j]);
            }
            y[b].d = q_f32_to_half(max_scale / 15.0f);
        } else {
            memset(y[b].scales, 0, sizeof y[b].scales);
            y[b].d = q_f32_to_half(0.0f);
        }
        if (max_min > 0.0f) {
            const float iscale = 15.0f / max_min;
            for (int j = 0; j < 16; j++) {
                y[b].scales[j] |= (uint8_t) (round_half_even(iscale * mins[j]) << 4);
            }
            y[b].dmin = q_f32_to_half(max_min / 15.0f);
        } else {
            // The high nibbles are already zero from the step above, so dmin is all that is left
            // to set.
            y[b].dmin = q_f32_to_half(0.0f);
        }
        // Passes the half-precision scales read back, not the floats they came from, so rounding
        // in storage is taken into account when levels are picked.
        q2_K_requantize(x, &y[b], L, q_half_to_f32(y[b].d), q_half_to_f32(y[b].dmin));
    }
}

void dequantize_row_q2_K(const block_q2_K * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = q_half_to_f32(x[b].d);
        const float m = q_half_to_f32(x[b].dmin);
        for (int h = 0; h < 2; h++) {
            for (int s = 0; s < 4; s++) {
                for (int half = 0; half < 2; half++) {
                    // A run of 32 values at one bit position spans two sub-blocks of 16. h = 1, s
                    // = 2, half = 1 gives sub-block 13, whose values start at 128 + 64 + 16 = 208
                    // = 16 * 13.
                    const int j = 8 * h + 2 * s + half;
                    const float dl = d * (float) (x[b].scales[j] & 15);
                    const float ml = m * (float) (x[b].scales[j] >> 4);
                    for (int t = 16 * half; t < 16 * half + 16; t++) {
                        const int q = (x[b].qs[32 * h + t] >> (2 * s)) & 3;
                        y[128 * h + 32 * s + t] = fmaf(dl, (float) q, -ml);
                    }
                }
            }
        }
    }
}

size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        // Rows lie back to back, so without weights all of them are quantised as one long row.
        quantize_row_q2_K_ref(src, (block_q2_K *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q2_K, nrows, n_per_row);
    }
    return quantize_weighted_rows<block_q2_K>(VORN_TYPE_Q2_K, src, dst, nrows, n_per_row, qw,
                                              [](const float * x, const float * q, block_q2_K * y) {
        uint8_t L[QK_K], Laux[16], Ls[16], Lm[16];
        float sw[16], mins[16], scales[16];
        // sigma2 is the mean square here, whereas q3_K, q4_K and q5_K use twice the mean square.
        fit_weighted_sub_blocks<16>(x, q, sum_squares(x, QK_K) / (float) QK_K, sw, [&](int j, const float * w) {
            scales[j] = fit_scale_min(16, 3, x + 16 * j, w, L + 16 * j, &mins[j], Laux, -0.9f, 0.05f, 36,
                                      VORN_FIT_SQUARED);
        });
        // Scales and minimums are quantised separately to 0..15, both under the weight sums,
        // giving one step size each.
        const float dm = make_qp_quants(16, 15, scales, Ls, sw);
        const float mm = make_qp_quants(16, 15, mins, Lm, sw);
        y->d = q_f32_to_half(dm);
        y->dmin = q_f32_to_half(mm);
        for (int j = 0; j < 16; j++) {
            y->scales[j] = (uint8_t) (Ls[j] | Lm[j] << 4);
        }
        q2_K_requantize(x, y, L, q_half_to_f32(y->d), q_half_to_f32(y->dmin));
    });
}

// ---------------------------------------------------------------- q3_K

// Sixteen 6-bit levels: low nibbles in bytes 0..7 (j >= 8 in the high
// nibble of byte j - 8), high bit pairs in bytes 8..11 by j mod 4.
static void q3_K_pack_scale(uint8_t * scales, int j, int l) {
    // Call this for j in ascending order on zeroed bytes: j < 8 overwrites its byte and j >= 8
    // adds to it. For j = 13 and l = 45, the low 13 goes to the high nibble of byte 5 and the top
    // 2 to bits 6..7 of byte 9.
    if (j < 8) {
        scales[j] = (uint8_t) (l & 15);
    } else {
        scales[j - 8] |= (uint8_t) ((l & 15) << 4);
    }
    scales[8 + j % 4] |= (uint8_t) ((l >> 4) << (2 * (j / 4)));
}

// Inverse of q3_K_pack_scale. The result 0..63 still carries the bias of 32, which callers
// subtract.
static int q3_K_scale(const uint8_t * scales, int j) {
    const int low = j < 8 ? scales[j] & 15 : scales[j - 8] >> 4;
    const int high = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | high << 4;
}

// Picks the final levels from the stored scales and splits each three-bit level into a mask bit
// and a two-bit remainder. L is changed on the way.
static void q3_K_finish(const float * x, block_q3_K * y, uint8_t * L) {
    const float d = q_half_to_f32(y->d);
    for (int j = 0; j < 16; j++) {
        const float dl = d * (float) (q3_K_scale(y->scales, j) - 32);
        if (dl == 0.0f) {
            continue;
        }
        for (int i = 0; i < 16; i++) {
            // Signed levels -4..3 are stored as 0..7, so there are no negative numbers to pack.
            L[16 * j + i] = (uint8_t) (q_clamp(round_half_even(x[16 * j + i] / dl), -4, 3) + 4);
        }
    }
    memset(y->hmask, 0, sizeof y->hmask);
    for (int v = 0; v < QK_K; v++) {
        if (L[v] > 3) {
            // The mask keeps bit 2 of each level: level 6 of value 70 sets bit 2 of byte 6 and
            // leaves 2. This must precede pack_2bit, which has room for 0..3 only.
            y->hmask[v % 32] |= (uint8_t) (1u << (v / 32));
            L[v] -= 4;
        }
    }
    pack_2bit(L, y->qs);
}

void quantize_row_q3_K_ref(const float * x, block_q3_K * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        uint8_t L[QK_K];
        float scales[16];
        for (int j = 0; j < 16; j++) {
            scales[j] = fit_signed_scale_refined(16, 4, x + 16 * j, L + 16 * j);
        }
        float amax;
        const float max_scale = signed_max_from_zero(scales, 16, &amax);
        // q3_K_pack_scale OR-s into these bytes, and if all scales are zero they are stored as
        // they are.
        memset(y[b].scales, 0, sizeof y[b].scales);
        if (max_scale != 0.0f) {
            // The scale of largest magnitude maps to -32, the longer end of the range. For a
            // largest scale of 0.8 the factor is -40: 0.8 is stored as 0, 0.4 as 16, and -0.8 is
            // clamped to 31 and stored as 63.
            const float iscale = -32.0f / max_scale;
            for (int j = 0; j < 16; j++) {
                q3_K_pack_scale(y[b].scales, j, q_clamp(round_half_even(iscale * scales[j]), -32, 31) + 32);
            }
            // The stored d has the opposite sign of max_scale, which cancels the negative scale
            // code on decoding.
            y[b].d = q_f32_to_half(1.0f / iscale);
        } else {
            y[b].d = q_f32_to_half(0.0f);
        }
        q3_K_finish(x, &y[b], L);
    }
}

void dequantize_row_q3_K(const block_q3_K * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = q_half_to_f32(x[b].d);
        int ls[16];
        for (int j = 0; j < 16; j++) {
            ls[j] = q3_K_scale(x[b].scales, j);
        }
        for (int h = 0; h < 2; h++) {
            for (int s = 0; s < 4; s++) {
                for (int half = 0; half < 2; half++) {
                    const float dl = d * (float) (ls[8 * h + 2 * s + half] - 32);
                    for (int t = 16 * half; t < 16 * half + 16; t++) {
                        const int low = (x[b].qs[32 * h + t] >> (2 * s)) & 3;
                        const int clear = (~x[b].hmask[t] >> (4 * h + s)) & 1;  // high bit clear: minus 4
                        // Low bits 1 with a clear mask bit give 1 - 4 = -3; with the bit set they
                        // give 1, matching the offset of 4 added by q3_K_finish.
                        y[128 * h + 32 * s + t] = dl * (float) (low - 4 * clear);
                    }
                }
            }
        }
    }
}

size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q3_K_ref(src, (block_q3_K *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q3_K, nrows, n_per_row);
    }
    return quantize_weighted_rows<block_q3_K>(VORN_TYPE_Q3_K, src, dst, nrows, n_per_row, qw,
                                              [](const float * x, const float * q, block_q3_K * y) {
        uint8_t L[QK_K], Ls[16];
        float sw[16], scales[16];
        fit_weighted_sub_blocks<16>(x, q, 2.0f * sum_squares(x, QK_K) / (float) QK_K, sw, [&](int j, const float * w) {
            scales[j] = fit_signed_scale(16, 4, x + 16 * j, L + 16 * j, w);
        });
        memset(y->scales, 0, sizeof y->scales);
        // The sixteen scales are themselves fitted as signed values with 32 levels to a side,
        // weighted by sw. The levels in Ls are packed as they come, and decoding takes off 32.
        const float d_block = fit_signed_scale(16, 32, scales, Ls, sw);
        for (int j = 0; j < 16; j++) {
            q3_K_pack_scale(y->scales, j, Ls[j]);
        }
        y->d = q_f32_to_half(d_block);
        q3_K_finish(x, y, L);
    });
}

// ---------------------------------------------------------------- q4_K and q5_K

// Eight 6-bit scales and mins in 12 bytes: sub-blocks 0..3 whole in bytes
// 0..7, sub-blocks 4..7 as nibbles in bytes 8..11 with their top bits in the
// spare top bits of bytes 0..7.
static void k4_pack_scales(uint8_t * q, const uint8_t * ls, const uint8_t * lm) {
    // Ascending order matters: j < 4 assigns whole bytes and j >= 4 adds to their spare bits. For
    // j = 5, a scale of 45 puts 13 in the low nibble of byte 9 and 2 in the top bits of byte 1.
    // Inputs must be at most 63.
    for (int j = 0; j < 8; j++) {
        if (j < 4) {
            q[j] = ls[j];
            q[j + 4] = lm[j];
        } else {
            q[j + 4] = (uint8_t) ((ls[j] & 15) | (lm[j] & 15) << 4);
            q[j - 4] |= (uint8_t) ((ls[j] >> 4) << 6);
            q[j] |= (uint8_t) ((lm[j] >> 4) << 6);
        }
    }
}

// Inverse of k4_pack_scales for one sub-block. The mask of 63 strips the top bits that belong to
// sub-block j + 4.
static void k4_scale_min(int j, const uint8_t * q, int * ls, int * lm) {
    if (j < 4) {
        *ls = q[j] & 63;
        *lm = q[j + 4] & 63;
    } else {
        *ls = (q[j + 4] & 15) | (q[j - 4] >> 6) << 4;
        *lm = (q[j + 4] >> 4) | (q[j] >> 6) << 4;
    }
}

// Second pass shared by q4_K and q5_K: nmax is the highest level, 15 or 31. Scales are unpacked
// from the finished bytes, so k4_pack_scales has to run first.
template <int nmax>
static void k45_requantize(const float * x, const uint8_t * scales, vorn_half hd, vorn_half hmin, uint8_t * L) {
    const float d = q_half_to_f32(hd);
    const float dmin = q_half_to_f32(hmin);
    for (int j = 0; j < 8; j++) {
        int ls, lm;
        k4_scale_min(j, scales, &ls, &lm);
        const float dl = d * (float) ls;
        // Avoids dividing by zero; the sub-block then decodes to -dmin * lm whatever its levels
        // are.
        if (dl == 0.0f) {
            continue;
        }
        const float ml = dmin * (float) lm;
        for (int i = 0; i < 32; i++) {
            L[32 * j + i] = (uint8_t) q_clamp(round_half_even((x[32 * j + i] + ml) / dl), 0, nmax);
        }
    }
}

// Each run of 64 values fills 32 bytes, pairing value t in the low nibble with value t + 32 in the
// high one.
static void q4_K_pack(const uint8_t * L, block_q4_K * y) {
    for (int c = 0; c < 4; c++) {
        for (int t = 0; t < 32; t++) {
            y->qs[32 * c + t] = (uint8_t) (L[64 * c + t] | L[64 * c + 32 + t] << 4);
        }
    }
}

// Stores the low four bits as q4_K does and gathers the fifth bits in qh, where each byte serves
// eight values. For c = 1 and t = 3, values 67 and 99 use bits 2 and 3 of qh[3].
static void q5_K_pack(const uint8_t * L, block_q5_K * y) {
    memset(y->qh, 0, sizeof y->qh);
    for (int c = 0; c < 4; c++) {
        for (int t = 0; t < 32; t++) {
            int l1 = L[64 * c + t];
            int l2 = L[64 * c + 32 + t];
            if (l1 > 15) {
                // Level 21 is kept as 5 plus a set bit in qh. Without the subtraction it would run
                // into the neighbour's nibble.
                l1 -= 16;
                y->qh[t] |= (uint8_t) (1u << (2 * c));
            }
            if (l2 > 15) {
                l2 -= 16;
                y->qh[t] |= (uint8_t) (1u << (2 * c + 1));
            }
            y->qs[32 * c + t] = (uint8_t) (l1 | l2 << 4);
        }
    }
}

// The overloads let the shared templates choose the packing by block type.
static void pack(const uint8_t * L, block_q4_K * y) { q4_K_pack(L, y); }
static void pack(const uint8_t * L, block_q5_K * y) { q5_K_pack(L, y); }

template <typename Block, int nmax, int nstep>
static void quantize_row_k45_ref(const float * x, Block * y, int64_t k, float rmin) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        uint8_t L[QK_K], Laux[32], ls[8], lm[8];
        float weights[32], mins[8], scales[8];
        for (int j = 0; j < 8; j++) {
            // Adding the root mean square of the sub-block to each magnitude keeps values near
            // zero from losing all influence on the fit.
            const float av = sqrtf(sum_squares(x + 32 * j, 32) / 32.0f);
            for (int i = 0; i < 32; i++) {
                weights[i] = av + fabsf(x[32 * j + i]);
            }
            scales[j] = fit_scale_min(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux, rmin, 0.1f, nstep,
                                      VORN_FIT_SQUARED);
        }
        const float max_scale = max_from_zero(scales, 8);
        const float max_min = max_from_zero(mins, 8);
        // An inverse of 0 makes all codes 0 when there is nothing positive to scale, instead of
        // dividing by zero.
        const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
        const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
        for (int j = 0; j < 8; j++) {
            // The largest entry maps to 63, the most six bits can hold; the limit protects the
            // packing, where a larger code would spill into other fields.
            ls[j] = std::min<uint8_t>(63, (uint8_t) round_half_even(inv_scale * scales[j]));
            lm[j] = std::min<uint8_t>(63, (uint8_t) round_half_even(inv_min * mins[j]));
        }
        k4_pack_scales(y[b].scales, ls, lm);
        y[b].d = q_f32_to_half(max_scale / 63.0f);
        y[b].dmin = q_f32_to_half(max_min / 63.0f);
        k45_requantize<nmax>(x, y[b].scales, y[b].d, y[b].dmin, L);
        pack(L, &y[b]);
    }
}

// Weighted counterpart of quantize_row_k45_ref: the scales are quantised by make_qp_quants under
// the weight sums rather than by plain division by the largest.
template <typename Block, int nmax>
static size_t quantize_k45(enum vorn_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                           const float * qw) {
    return quantize_weighted_rows<Block>(type, src, dst, nrows, n_per_row, qw, [](const float * x, const float * q, Block * y) {
        uint8_t L[QK_K], Laux[32], Ls[8], Lm[8];
        float sw[8], mins[8], scales[8];
        fit_weighted_sub_blocks<32>(x, q, 2.0f * sum_squares(x, QK_K) / (float) QK_K, sw, [&](int j, const float * w) {
            scales[j] = fit_scale_min(32, nmax, x + 32 * j, w, L + 32 * j, &mins[j], Laux, -0.9f, 0.05f, 36,
                                      VORN_FIT_SQUARED);
        });
        const float d_block = make_qp_quants(8, 63, scales, Ls, sw);
        const float m_block = make_qp_quants(8, 63, mins, Lm, sw);
        k4_pack_scales(y->scales, Ls, Lm);
        y->d = q_f32_to_half(d_block);
        y->dmin = q_f32_to_half(m_block);
        k45_requantize<nmax>(x, y->scales, y->d, y->dmin, L);
        pack(L, y);
    });
}

// Uses levels 0..15 and 20 search steps; q5_K uses 0..31 and 15 steps.
void quantize_row_q4_K_ref(const float * x, block_q4_K * y, int64_t k) {
    quantize_row_k45_ref<block_q4_K, 15, 20>(x, y, k, -1.0f);
}

void quantize_row_q5_K_ref(const float * x, block_q5_K * y, int64_t k) {
    quantize_row_k45_ref<block_q5_K, 31, 15>(x, y, k, -0.5f);
}

size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q4_K_ref(src, (block_q4_K *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q4_K, nrows, n_per_row);
    }
    return quantize_k45<block_q4_K, 15>(VORN_TYPE_Q4_K, src, dst, nrows, n_per_row, qw);
}

size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q5_K_ref(src, (block_q5_K *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q5_K, nrows, n_per_row);
    }
    return quantize_k45<block_q5_K, 31>(VORN_TYPE_Q5_K, src, dst, nrows, n_per_row, qw);
}

void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = q_half_to_f32(x[b].d);
        const float m = q_half_to_f32(x[b].dmin);
        for (int c = 0; c < 4; c++) {
            int ls1, lm1, ls2, lm2;
            // The two nibbles of a byte belong to different sub-blocks, 2c and 2c + 1, so both
            // pairs of scale and minimum are needed in the loop.
            k4_scale_min(2 * c, x[b].scales, &ls1, &lm1);
            k4_scale_min(2 * c + 1, x[b].scales, &ls2, &lm2);
            const float d1 = d * (float) ls1, m1 = m * (float) lm1;
            const float d2 = d * (float) ls2, m2 = m * (float) lm2;
            for (int t = 0; t < 32; t++) {
                y[64 * c + t]      = fmaf(d1, (float) (x[b].qs[32 * c + t] & 15), -m1);
                y[64 * c + 32 + t] = fmaf(d2, (float) (x[b].qs[32 * c + t] >> 4), -m2);
            }
        }
    }
}

void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = q_half_to_f32(x[b].d);
        const float m = q_half_to_f32(x[b].dmin);
        for (int c = 0; c < 4; c++) {
            int ls1, lm1, ls2, lm2;
            k4_scale_min(2 * c, x[b].scales, &ls1, &lm1);
            k4_scale_min(2 * c + 1, x[b].scales, &ls2, &lm2);
            const float d1 = d * (float) ls1, m1 = m * (float) lm1;
            const float d2 = d * (float) ls2, m2 = m * (float) lm2;
            for (int t = 0; t < 32; t++) {
                // The bit positions 2c and 2c + 1 must match q5_K_pack. A nibble of 5 with its bit
                // set gives 21.
                const int q1 = (x[b].qs[32 * c + t] & 15) + (((x[b].qh[t] >> (2 * c)) & 1) << 4);
                const int q2 = (x[b].qs[32 * c + t] >> 4) + (((x[b].qh[t] >> (2 * c + 1)) & 1) << 4);
                y[64 * c + t]      = fmaf(d1, (float) q1, -m1);
                y[64 * c + 32 + t] = fmaf(d2, (float) q2, -m2);
            }
        }
    }
}

// ---------------------------------------------------------------- q6_K

static void q6_K_finish(const float * x, block_q6_K * y, uint8_t * L) {
    const float d = q_half_to_f32(y->d);
    for (int j = 0; j < 16; j++) {
        const float dl = d * (float) y->scales[j];
        // A zero scale decodes to zero at any level, so the levels of the first fit may stay.
        if (dl == 0.0f) {
            continue;
        }
        for (int i = 0; i < 16; i++) {
            // Signed levels -32..31 are stored as 0..63.
            L[16 * j + i] = (uint8_t) (q_clamp(round_half_even(x[16 * j + i] / dl), -32, 31) + 32);
        }
    }
    for (int h = 0; h < 2; h++) {
        for (int t = 0; t < 32; t++) {
            const uint8_t * l = L + 128 * h + t;
            // Low nibbles pair values 64 apart, while the top bits of four values 32 apart share a
            // byte. Value 70 has its low nibble in the upper half of ql[6] and its top two bits at
            // bits 4..5 of qh[6].
            y->ql[64 * h + t]      = (uint8_t) ((l[0] & 15) | (l[64] & 15) << 4);
            y->ql[64 * h + 32 + t] = (uint8_t) ((l[32] & 15) | (l[96] & 15) << 4);
            y->qh[32 * h + t]      = (uint8_t) (l[0] >> 4 | (l[32] >> 4) << 2 | (l[64] >> 4) << 4 | (l[96] >> 4) << 6);
        }
    }
}

// Serves both paths, since qw may be null and is passed to the fit in that form. The scales are
// quantised by their largest magnitude either way.
static void q6_K_block(const float * x, block_q6_K * y, const float * qw) {
    uint8_t L[QK_K];
    float scales[16];
    for (int j = 0; j < 16; j++) {
        scales[j] = fit_signed_scale(16, 32, x + 16 * j, L + 16 * j, qw ? qw + 16 * j : nullptr);
    }
    float amax;
    const float max_scale = signed_max_from_zero(scales, 16, &amax);
    // Clears the whole block, which decodes to zeros, and leaves before max_scale is used as a
    // divisor.
    if (amax < 1e-15f) {
        memset(y, 0, sizeof *y);
        return;
    }
    // Maps the largest scale to -128, so the full signed byte is used. With 0.5 the factor is
    // -256: 0.25 becomes -64, and -0.5 would be 128 and is limited to 127.
    const float iscale = -128.0f / max_scale;
    y->d = q_f32_to_half(1.0f / iscale);
    for (int j = 0; j < 16; j++) {
        y->scales[j] = (int8_t) std::min(127, round_half_even(iscale * scales[j]));
    }
    q6_K_finish(x, y, L);
}

void quantize_row_q6_K_ref(const float * x, block_q6_K * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        q6_K_block(x + QK_K * b, &y[b], nullptr);
    }
}

void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = q_half_to_f32(x[b].d);
        const int8_t * sc = x[b].scales;
        for (int h = 0; h < 2; h++) {
            for (int t = 0; t < 32; t++) {
                // Each run of 32 values covers two sub-blocks; u selects the one that t falls in,
                // and the offsets 2, 4 and 6 step to the following runs.
                const int u = t / 16;
                const int lo = x[b].ql[64 * h + t];
                const int lo2 = x[b].ql[64 * h + 32 + t];
                const int hi = x[b].qh[32 * h + t];
                y[128 * h + t]      = d * (float) sc[8 * h + u]     * (float) (((lo & 15) | (hi & 3) << 4) - 32);
                y[128 * h + 32 + t] = d * (float) sc[8 * h + u + 2] * (float) (((lo2 & 15) | ((hi >> 2) & 3) << 4) - 32);
                y[128 * h + 64 + t] = d * (float) sc[8 * h + u + 4] * (float) (((lo >> 4) | ((hi >> 4) & 3) << 4) - 32);
                y[128 * h + 96 + t] = d * (float) sc[8 * h + u + 6] * (float) (((lo2 >> 4) | ((hi >> 6) & 3) << 4) - 32);
            }
        }
    }
}

size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q6_K_ref(src, (block_q6_K *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q6_K, nrows, n_per_row);
    }
    // Weights go straight to the fit, without the sqrt(sigma2 + x^2) factor that the other
    // weighted formats apply.
    return quantize_weighted_rows<block_q6_K>(VORN_TYPE_Q6_K, src, dst, nrows, n_per_row, qw,
                                              [](const float * x, const float * q, block_q6_K * y) { q6_K_block(x, y, q); });
}

// ---------------------------------------------------------------- q8_K

void quantize_row_q8_K_ref(const float * x, block_q8_K * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float amax;
        const float max = signed_max_from_zero(x, QK_K, &amax);
        // An all-zero super-block needs its sums cleared as well as its levels, and must not reach
        // the division by max.
        if (amax == 0.0f) {
            y[i].d = 0.0f;
            memset(y[i].qs, 0, sizeof y[i].qs);
            memset(y[i].bsums, 0, sizeof y[i].bsums);
            continue;
        }
        // The value of largest magnitude maps to -127. For max = 2 the factor is -63.5, so 1 gives
        // -63.5, which rounds to the even -64, and -2 gives 127.
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; j++) {
            y[i].qs[j] = (int8_t) std::min(127, round_half_even(iscale * x[j]));
        }
        // Stores the sum of every 16 levels next to them. It is at most 16 * 127 = 2032 in
        // magnitude, so it fits 16 bits. The sums must be taken after the levels are final.
        for (int b = 0; b < QK_K / 16; b++) {
            int sum = 0;
            for (int n = 0; n < 16; n++) {
                sum += y[i].qs[16 * b + n];
            }
            y[i].bsums[b] = (int16_t) sum;
        }
        // d is stored without going through half precision, unlike in the formats above.
        y[i].d = 1.0f / iscale;
    }
}

// Uses just d and the levels; the stored sums play no part in decoding.
void dequantize_row_q8_K(const block_q8_K * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        for (int j = 0; j < QK_K; j++) {
            y[j] = x[i].d * (float) x[i].qs[j];
        }
    }
}
