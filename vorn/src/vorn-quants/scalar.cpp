// Formats with one scale (and for the _1 kinds one minimum) per 32 values:
// q4_0, q4_1, q5_0, q5_1, q8_0 and the activation format q8_1.

#include "quants-impl.h"

#include <float.h>

// Value of largest magnitude with its sign; the first of equal magnitudes
// wins and a NaN never does.
static float signed_absmax(const float * x, int n) {
    // Starting from 0 with a strict comparison, a block of zeros or of NaNs returns 0, which the
    // callers turn into a zero scale.
    float amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < n; j++) {
        const float v = x[j];
        if (fabsf(v) > amax) {
            amax = fabsf(v);
            max = v;
        }
    }
    return max;
}

// Range of one block. A NaN fails both comparisons and is skipped. The two tests are separate, not
// if/else, because the first value has to set both ends: in a falling block no later value would
// raise the maximum.
static void min_max(const float * x, int n, float * pmin, float * pmax) {
    float min = FLT_MAX;
    float max = -FLT_MAX;
    for (int j = 0; j < n; j++) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    *pmin = min;
    *pmax = max;
}

// Stores the fifth bits of 32 codes, lowest byte first whatever the host's byte order. Bit n
// belongs to value n, so value 10 lands in qh[1], bit 2.
static void put_qh(uint8_t * qh, uint32_t bits) {
    qh[0] = (uint8_t) bits;
    qh[1] = (uint8_t) (bits >> 8);
    qh[2] = (uint8_t) (bits >> 16);
    qh[3] = (uint8_t) (bits >> 24);
}

// Inverse of put_qh. The bytes are widened before shifting, as a byte promoted to int and shifted
// by 24 could reach the sign bit.
static uint32_t get_qh(const uint8_t * qh) {
    return (uint32_t) qh[0] | (uint32_t) qh[1] << 8 | (uint32_t) qh[2] << 16 | (uint32_t) qh[3] << 24;
}

// ---------------------------------------------------------------- reference quantisers

void quantize_row_q4_0_ref(const float * x, block_q4_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK4_0);
    for (int64_t i = 0; i < nb; i++, x += QK4_0) {
        // Dividing by -8 puts the extreme value on code 0, the only end with a full eight steps.
        // With extreme -4, d is 0.5 and id is 2: -4 gives -8 + 8.5 = 0.5, code 0, decoded as (0 -
        // 8) * 0.5 = -4. A positive extreme simply makes d negative.
        const float d = signed_absmax(x, QK4_0) * -0.125f;
        // A zero scale gets a zero inverse instead of a division by zero; each finite value then
        // takes code 8, which decodes to 0.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = q_f32_to_half(d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // The 8 shifts the codes to start at 0 and the extra half rounds to nearest. The cap
            // is needed for a value as large as the extreme but of opposite sign: it reaches 8 +
            // 8.5 = 16.5, and 16 would lose its top bit in the mask and become 0.
            const int q0 = std::min(15, vorn_f32_to_i32_sat(x[j] * id + 8.5f));
            const int q1 = std::min(15, vorn_f32_to_i32_sat(x[j + 16] * id + 8.5f));
            // Values j and j + 16 share a byte, the earlier one in the low nibble; the
            // dequantisers rely on this order.
            y[i].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
        }
    }
}

// Same scheme as q4_0 with 32 levels: the extreme value falls on code 0 and zero on code 16. The
// low four bits of a code go to qs and the fifth is collected in qh.
void quantize_row_q5_0_ref(const float * x, block_q5_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK5_0);
    for (int64_t i = 0; i < nb; i++, x += QK5_0) {
        const float d = signed_absmax(x, QK5_0) * -0.0625f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = q_f32_to_half(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; j++) {
            const int q0 = std::min(31, vorn_f32_to_i32_sat(x[j] * id + 16.5f));
            const int q1 = std::min(31, vorn_f32_to_i32_sat(x[j + 16] * id + 16.5f));
            y[i].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
            // Code 21 is binary 10101: its low nibble 5 goes into qs[j] and its top bit into bit j
            // here, or bit j + 16 for the second half.
            qh |= (uint32_t) ((q0 >> 4) & 1) << j;
            qh |= (uint32_t) ((q1 >> 4) & 1) << (j + 16);
        }
        put_qh(y[i].qh, qh);
    }
}

// Maps the block's range onto codes 0..15, with the minimum stored beside the step. For a range of
// -1 to 6.5, d is 0.5 and id is 2: 0.2 gives 1.2 * 2 + 0.5 = 2.9, code 2, decoded as 2 * 0.5 - 1 =
// 0.
void quantize_row_q4_1_ref(const float * x, block_q4_1 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK4_1);
    for (int64_t i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        min_max(x, QK4_1, &min, &max);
        const float d = (max - min) / 15.0f;
        // In a constant finite block d is 0, so all codes become 0 and the decoder returns the
        // minimum alone.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = q_f32_to_half(d);
        y[i].m = q_f32_to_half(min);
        for (int j = 0; j < QK4_1 / 2; j++) {
            const int q0 = std::min(15, vorn_f32_to_i32_sat((x[j] - min) * id + 0.5f));
            const int q1 = std::min(15, vorn_f32_to_i32_sat((x[j + 16] - min) * id + 0.5f));
            y[i].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
        }
    }
}

void quantize_row_q5_1_ref(const float * x, block_q5_1 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK5_1);
    for (int64_t i = 0; i < nb; i++, x += QK5_1) {
        float min, max;
        min_max(x, QK5_1, &min, &max);
        const float d = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = q_f32_to_half(d);
        y[i].m = q_f32_to_half(min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; j++) {
            // The block's maximum comes to about 31 + 0.5 and so ends at code 31. That is why
            // there is no cap as in q5_0, where a value opposite the extreme would reach 32.
            const int q0 = vorn_f32_to_i32_sat((x[j] - min) * id + 0.5f);
            const int q1 = vorn_f32_to_i32_sat((x[j + 16] - min) * id + 0.5f);
            y[i].qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
            qh |= (uint32_t) ((q0 >> 4) & 1) << j;
            qh |= (uint32_t) ((q1 >> 4) & 1) << (j + 16);
        }
        put_qh(y[i].qh, qh);
    }
}

// The running maximum of q8_0 is replaced by every value it does not beat, a
// NaN included, so after a NaN it can end below an earlier magnitude: the
// quants are therefore limited to -127..127 (a NaN product gives 0), which
// leaves NaN-free input unchanged and keeps every stored byte a valid quant.
static float q8_amax(const float * x) {
    float amax = fabsf(x[0]);
    for (int j = 1; j < QK8_0; j++) {
        if (!(amax > fabsf(x[j]))) {
            amax = fabsf(x[j]);
        }
    }
    return amax;
}

// The clamp must come before the narrowing cast: 200 cast straight to int8_t would typically wrap
// to -56 and change sign.
static int8_t q8_quant(float v) {
    return (int8_t) q_clamp(q_round_away(v), -127, 127);
}

void quantize_row_q8_0_ref(const float * x, block_q8_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK8_0);
    for (int64_t i = 0; i < nb; i++, x += QK8_0) {
        // The largest magnitude maps to 127, with zero kept at code 0. For a maximum of 63.5, d is
        // 0.5: 10.3 gives 20.6, stored as 21 and decoded as 10.5.
        const float d = q8_amax(x) / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        // The quants below use the full-precision inverse, while the decoder multiplies by this
        // rounded half, so the two scales can differ slightly.
        y[i].d = q_f32_to_half(d);
        for (int j = 0; j < QK8_0; j++) {
            y[i].qs[j] = q8_quant(x[j] * id);
        }
    }
}

// Same quants as q8_0, plus s, the sum of the block's values as quantised. In a dot product with a
// block decoded as q * d + m, the m part is then just m times s.
void quantize_row_q8_1_ref(const float * x, block_q8_1 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK8_1);
    for (int64_t i = 0; i < nb; i++, x += QK8_1) {
        const float d = q8_amax(x) / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = q_f32_to_half(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; j++) {
            y[i].qs[j] = q8_quant(x[j] * id);
            // Adds the clamped quants, not the inputs, so that s matches what is stored; the total
            // stays within 32 * 127 = 4064.
            sum += y[i].qs[j];
        }
        y[i].s = q_f32_to_half(d * (float) sum);
    }
}

// ---------------------------------------------------------------- dequantisers

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK4_0);
    for (int64_t i = 0; i < nb; i++, y += QK4_0) {
        const float d = q_half_to_f32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; j++) {
            // Taking off 8 undoes the quantiser's offset. The sign of d matters: with d = -0.5,
            // code 0 gives +4.
            y[j]      = (float) ((x[i].qs[j] & 15) - 8) * d;
            y[j + 16] = (float) ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK4_1);
    for (int64_t i = 0; i < nb; i++, y += QK4_1) {
        const float d = q_half_to_f32(x[i].d);
        const float m = q_half_to_f32(x[i].m);
        for (int j = 0; j < QK4_1 / 2; j++) {
            // Code 0 returns m exactly. fmaf rounds once, so a separate multiply and add could
            // change the last bit.
            y[j]      = fmaf((float) (x[i].qs[j] & 15), d, m);
            y[j + 16] = fmaf((float) (x[i].qs[j] >> 4), d, m);
        }
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK5_0);
    for (int64_t i = 0; i < nb; i++, y += QK5_0) {
        const float d = q_half_to_f32(x[i].d);
        const uint32_t qh = get_qh(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; j++) {
            // Puts the fifth bit back above the nibble; the shift binds tighter than the |. Nibble
            // 5 with its bit set gives 21, decoded as (21 - 16) * d.
            const int q0 = (x[i].qs[j] & 15) | (int) ((qh >> j) & 1) << 4;
            const int q1 = (x[i].qs[j] >> 4) | (int) ((qh >> (j + 16)) & 1) << 4;
            y[j]      = (float) (q0 - 16) * d;
            y[j + 16] = (float) (q1 - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK5_1);
    for (int64_t i = 0; i < nb; i++, y += QK5_1) {
        const float d = q_half_to_f32(x[i].d);
        const float m = q_half_to_f32(x[i].m);
        const uint32_t qh = get_qh(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; j++) {
            const int q0 = (x[i].qs[j] & 15) | (int) ((qh >> j) & 1) << 4;
            const int q1 = (x[i].qs[j] >> 4) | (int) ((qh >> (j + 16)) & 1) << 4;
            y[j]      = fmaf((float) q0, d, m);
            y[j + 16] = fmaf((float) q1, d, m);
        }
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK8_0);
    for (int64_t i = 0; i < nb; i++, y += QK8_0) {
        const float d = q_half_to_f32(x[i].d);
        for (int j = 0; j < QK8_0; j++) {
            y[j] = (float) x[i].qs[j] * d;
        }
    }
}

// ---------------------------------------------------------------- importance-weighted

// Weights of one row's values: importance times sqrt(sigma2 + x^2), sigma2
// the row's mean square.
static float row_sigma2(const float * x, int64_t n) {
    // n must be positive, which the caller's early return ensures. The mean covers the whole row,
    // so its blocks are all weighted against the same level.
    float sum = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        sum += x[i] * x[i];
    }
    return sum / (float) n;
}

// Shared weighted path of the four- and five-bit formats. Each block gets weights, a fitted scale
// with codes in L, then the same packing as the reference quantisers. nmax is the top code (15 or
// 31) with a minimum, but half the number of levels (8 or 16) without one.
template <typename Block, int nmax, bool with_min>
static size_t quantize_scalar_weighted(enum vorn_type type, const float * src, void * dst, int64_t nrows,
                                       int64_t n_per_row, const float * qw) {
    const size_t row_size = vorn_row_size(type, n_per_row);
    // Leaves before row_sigma2 could divide by zero and when a row holds no whole block.
    if (nrows < 1 || n_per_row < 32) {
        return q_rows_bytes(type, nrows, n_per_row);
    }
    const int64_t nb = n_per_row / 32;
    char * out = (char *) dst;
    for (int64_t r = 0; r < nrows; r++, src += n_per_row, out += row_size) {
        const float sigma2 = row_sigma2(src, n_per_row);
        Block * y = (Block *) out;
        for (int64_t b = 0; b < nb; b++) {
            const float * x = src + 32 * b;
            // qw does not advance with the rows: one set of n_per_row importances serves them all.
            const float * q = qw + 32 * b;
            float w[32];
            uint8_t L[32];
            for (int j = 0; j < 32; j++) {
                // With importance 1 and sigma2 = 16, a value of 3 weighs 5 and a zero still weighs
                // 4, so small values keep a say in the fit.
                w[j] = q[j] * sqrtf(fmaf(x[j], x[j], sigma2));
            }
            float scale;
            // Chosen at compile time, since only the kinds with a minimum have a field m to
            // assign.
            if constexpr (with_min) {
                uint8_t Laux[32];
                float the_min = 0.0f;
                scale = fit_scale_min(32, nmax, x, w, L, &the_min, Laux, -0.9f, 0.05f, 36, VORN_FIT_SQUARED);
                // The fit hands back the minimum negated, while the decoder adds m, hence the sign
                // change.
                y[b].m = q_f32_to_half(-the_min);
            } else {
                scale = fit_signed_scale(32, nmax, x, L, w);
            }
            y[b].d = q_f32_to_half(scale);
            uint32_t qh = 0;
            for (int j = 0; j < 16; j++) {
                y[b].qs[j] = (uint8_t) ((L[j] & 15) | ((L[j + 16] & 15) << 4));
                qh |= (uint32_t) ((L[j] >> 4) & 1) << j;
                qh |= (uint32_t) ((L[j + 16] >> 4) & 1) << (j + 16);
            }
            if constexpr (nmax > 15) {  // the five-bit kinds
                put_qh(y[b].qh, qh);
            }
        }
    }
    return q_rows_bytes(type, nrows, n_per_row);
}

// Without importances all rows go through the reference quantiser in one call, as blocks follow
// each other without a gap between rows.
size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q4_0_ref(src, (block_q4_0 *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q4_0, nrows, n_per_row);
    }
    return quantize_scalar_weighted<block_q4_0, 8, false>(VORN_TYPE_Q4_0, src, dst, nrows, n_per_row, qw);
}

size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q5_0_ref(src, (block_q5_0 *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q5_0, nrows, n_per_row);
    }
    return quantize_scalar_weighted<block_q5_0, 16, false>(VORN_TYPE_Q5_0, src, dst, nrows, n_per_row, qw);
}

// Here 15 is the top code, as the minimum takes the place of an offset.
size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q4_1_ref(src, (block_q4_1 *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q4_1, nrows, n_per_row);
    }
    return quantize_scalar_weighted<block_q4_1, 15, true>(VORN_TYPE_Q4_1, src, dst, nrows, n_per_row, qw);
}

size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    if (!qw) {
        quantize_row_q5_1_ref(src, (block_q5_1 *) dst, nrows * n_per_row);
        return q_rows_bytes(VORN_TYPE_Q5_1, nrows, n_per_row);
    }
    return quantize_scalar_weighted<block_q5_1, 31, true>(VORN_TYPE_Q5_1, src, dst, nrows, n_per_row, qw);
}

// Importances are accepted to match the sibling signatures but have no effect.
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_q8_0_ref(src, (block_q8_0 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_Q8_0, nrows, n_per_row);
}
