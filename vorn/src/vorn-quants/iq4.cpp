// Non-linear four-bit formats iq4_nl (32 values, one half scale) and iq4_xs
// (256 values, a 6-bit signed scale per 32 under one half scale): each value
// a 4-bit code into the 16 non-linear levels.

#include "iq-tables.h"
#include "quants-impl.h"

// Finds the nearest of n ascending levels by bisection, and builds on that to pack and unpack both
// four-bit formats. Values outside the range take the end levels and a tie goes to the upper one.
// The two formats share one quantising routine, which fits a scale per 32 values and then, for a
// super-block, quantises those scales and picks the levels again under them. Its callers supply
// the scratch arrays and choose with steps whether scales are searched; L must be filled
// beforehand, since a near-zero block may leave it untouched.
int best_index_int8(int n, const int8_t * values, float x) {
    if (x <= values[0]) return 0;
    if (x >= values[n - 1]) return n - 1;
    int lo = 0, hi = n - 1;
    // Keeps values[lo] <= x < values[hi] until the two are neighbours.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x < values[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return x - values[hi - 1] < values[hi] - x ? hi - 1 : hi;
}

// Byte j carries value j in its low nibble and value j + 16 in its high nibble, so the halves of a
// block are interleaved.
void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK4_NL);
    for (int64_t b = 0; b < nb; b++, y += QK4_NL) {
        const float d = q_half_to_f32(x[b].d);
        for (int j = 0; j < QK4_NL / 2; j++) {
            y[j] = d * (float) kvalues_iq4nl[x[b].qs[j] & 0xf];
            y[j + QK4_NL / 2] = d * (float) kvalues_iq4nl[x[b].qs[j] >> 4];
        }
    }
}

void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        for (int s = 0; s < QK_K / 32; s++, y += 32) {
            // The low four bits come from a nibble shared by two sub-blocks and the top two from a
            // pair in the 16-bit scales_h. Nibble 13 with pair 2 gives 45, which is 13 once the
            // bias of 32 is removed.
            const int ls = ((x[b].scales_l[s / 2] >> (4 * (s % 2))) & 0xf) | (((x[b].scales_h >> (2 * s)) & 3) << 4);
            const float dl = d * (float) (ls - 32);
            const uint8_t * qs = x[b].qs + 16 * s;
            for (int j = 0; j < 16; j++) {
                y[j] = dl * (float) kvalues_iq4nl[qs[j] & 0xf];
                y[j + 16] = dl * (float) kvalues_iq4nl[qs[j] >> 4];
            }
        }
    }
}

// One block (size 32) or super-block (size 256) against the 16 levels.
static void quantize_row_iq4_nl_impl(int size, const float * x, vorn_half * dh, uint8_t * q4, uint16_t * scales_h,
                                     uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                                     const float * quant_weights, int steps) {
    const int8_t * values = kvalues_iq4nl;
    float sumx2 = 0.0f;
    for (int j = 0; j < size; j++) sumx2 += x[j] * x[j];
    const float s2 = (2.0f / (float) size) * sumx2;
    memset(q4, 0, (size_t) size / 2);
    *dh = 0;

    // Starting below zero lets the first fitted scale be taken even if it is 0. If every sub-block
    // is skipped, smax stays 0.
    float smax = 0.0f, amax_scale = -1.0f;
    for (int ib = 0; ib < size / 32; ib++) {
        const float * xb = x + 32 * ib;
        uint8_t * Lb = L + 32 * ib;
        const float * qw = quant_weights ? quant_weights + 32 * ib : nullptr;
        float mabs = 0.0f, max = 0.0f;
        for (int j = 0; j < 32; j++) {
            weight[j] = qw ? qw[j] * sqrtf(s2 + xb[j] * xb[j]) : xb[j] * xb[j];
            const float ax = fabsf(xb[j]);
            if (ax > mabs) {
                mabs = ax;
                max = xb[j];
            }
        }
        // Avoids dividing by a vanishing max. The levels stay as the caller filled them unless a
        // later step picks them again.
        if (mabs < 1e-15f) {
            scales[ib] = 0.0f;
            continue;
        }
        // Puts the value of largest magnitude on values[0] when there is no search, and on its
        // negation when there is one; the search below then covers the values[0] side.
        float d = steps > 0 ? -max / (float) values[0] : max / (float) values[0];
        float id = 1.0f / d;
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int j = 0; j < 32; j++) {
            const int l = best_index_int8(16, values, id * xb[j]);
            Lb[j] = (uint8_t) l;
            const float q = (float) values[l];
            const float w = weight[j];
            sumqx += w * q * xb[j];
            sumq2 += w * (q * q);
        }
        // Least-squares scale for the levels just chosen.
        d = sumq2 > 0.0f ? sumqx / sumq2 : 0.0f;
        float best = d * sumqx;
        // steps = 7 tries 15 scales; steps = -1 makes the loop run from 1 to -1, so not at all.
        for (int t = -steps; t <= steps; t++) {
            id = ((float) t + (float) values[0]) / max;
            float sqx = 0.0f, sq2 = 0.0f;
            for (int j = 0; j < 32; j++) {
                const int l = best_index_int8(16, values, id * xb[j]);
                const float q = (float) values[l];
                const float w = weight[j];
                sqx += w * q * xb[j];
                sq2 += w * (q * q);
            }
            // A better scale is kept but its levels are not, so after a search L has to be
            // computed again.
            if (sq2 > 0.0f && sqx * sqx > best * sq2) {
                d = sqx / sq2;
                best = d * sqx;
            }
        }
        scales[ib] = d;
        if (fabsf(d) > amax_scale) {
            amax_scale = fabsf(d);
            smax = d;
        }
    }

    if (size == QK_K) {
        *scales_h = 0;
        memset(scales_l, 0, QK_K / 64);
        // Scale codes run from -32 to 31, so the largest scale is put on the longer negative side.
        // For smax = 1.6, d is -0.05: a scale of 1.6 becomes -32, 0.8 becomes -16, and -1.6 is
        // clamped from 32 to 31.
        const float d = -smax / 32.0f;
        *dh = q_f32_to_half(d);
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        for (int ib = 0; ib < QK_K / 32; ib++) {
            const int l = q_clamp(round_half_even(id * scales[ib]), -32, 31);
            const float dl = d * (float) l;
            // A scale that rounds to 0 gives idl = 0, so every value takes the level nearest zero.
            const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
            for (int j = 0; j < 32; j++) L[32 * ib + j] = (uint8_t) best_index_int8(16, values, idl * x[32 * ib + j]);
            // The bias makes the code 0..63. Its low nibble and top pair are OR-ed into fields
            // cleared above.
            const int code = l + 32;
            scales_l[ib / 2] |= (uint8_t) ((code & 0xf) << (4 * (ib % 2)));
            *scales_h |= (uint16_t) ((code >> 4) << (2 * ib));
        }
    } else {
        *dh = q_f32_to_half(scales[0]);
        // Without a search the levels of the first pass already belong to scales[0] and are kept.
        if (steps > 0) {
            const float id = scales[0] != 0.0f ? 1.0f / scales[0] : 0.0f;
            for (int j = 0; j < 32; j++) L[j] = (uint8_t) best_index_int8(16, values, id * x[j]);
        }
    }
    for (int ib = 0; ib < size / 32; ib++) {
        for (int j = 0; j < 16; j++) {
            q4[16 * ib + j] = (uint8_t) (L[32 * ib + j] | (L[32 * ib + 16 + j] << 4));
        }
    }
}

void quantize_row_iq4_nl_ref(const float * x, block_iq4_nl * y, int64_t k) {
    VORN_ASSERT_AS(k % QK4_NL == 0, "k%QK4_NL == 0");
    const int64_t nb = k / QK4_NL;
    float scales[1], weight[32];
    uint8_t L[32];
    for (int64_t b = 0; b < nb; b++) {
        // a block too small for a scale computes no levels: give it the code
        // of level 1 that the searching quantisers write for it
        memset(L, 8, sizeof L);
        // The null scale pointers are allowed because a 32-value block never reaches the code that
        // writes them. steps = -1 turns the search off.
        quantize_row_iq4_nl_impl(QK4_NL, x + QK4_NL * b, &y[b].d, y[b].qs, nullptr, nullptr, scales, weight, L,
                                 nullptr, -1);
    }
}

// Searches scales with 7 steps to each side. The weights are indexed by block alone, so one row of
// them serves all rows.
size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    VORN_ASSERT_AS(n_per_row % QK4_NL == 0, "n_per_row%QK4_NL == 0");
    const int64_t nblock = n_per_row / QK4_NL;
    block_iq4_nl * y = (block_iq4_nl *) dst;
    float scales[1], weight[32];
    uint8_t L[32];
    for (int64_t r = 0; r < nrows; r++) {
        for (int64_t b = 0; b < nblock; b++, y++) {
            memset(L, 0, sizeof L);
            quantize_row_iq4_nl_impl(QK4_NL, src + r * n_per_row + QK4_NL * b, &y->d, y->qs, nullptr, nullptr, scales,
                                     weight, L, qw ? qw + QK4_NL * b : nullptr, 7);
        }
    }
    return nrows > 0 ? q_rows_bytes(VORN_TYPE_IQ4_NL, nrows, n_per_row) : 0;
}

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    VORN_ASSERT_AS(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    const int64_t nblock = n_per_row / QK_K;
    block_iq4_xs * y = (block_iq4_xs *) dst;
    float scales[QK_K / 32], weight[32];
    uint8_t L[QK_K];
    for (int64_t r = 0; r < nrows; r++) {
        for (int64_t b = 0; b < nblock; b++, y++) {
            uint16_t sh;
            // sh needs no starting value: the super-block path clears it before OR-ing in the
            // pairs.
            quantize_row_iq4_nl_impl(QK_K, src + r * n_per_row + QK_K * b, &y->d, y->qs, &sh, y->scales_l, scales,
                                     weight, L, qw ? qw + QK_K * b : nullptr, 7);
            y->scales_h = sh;
        }
    }
    return nrows > 0 ? q_rows_bytes(VORN_TYPE_IQ4_XS, nrows, n_per_row) : 0;
}

// Runs the full scale search without weights, unlike the iq4_nl reference quantiser, which does no
// search.
void quantize_row_iq4_xs_ref(const float * x, block_iq4_xs * y, int64_t k) {
    quantize_iq4_xs(x, y, 1, k, nullptr);
}
