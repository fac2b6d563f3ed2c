// One- and two-bit formats: q1_0 (a sign per value, mean magnitude per 128)
// and q2_0 (a 2-bit code per value, largest magnitude per 64).

#include "quants-impl.h"

void quantize_row_q1_0_ref(const float * x, block_q1_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK1_0);
    for (int64_t i = 0; i < nb; i++, x += QK1_0) {
        float sum = 0.0f;
        for (int j = 0; j < QK1_0; j++) {
            sum += fabsf(x[j]);
        }
        y[i].d = q_f32_to_half(sum * (1.0f / QK1_0));
        memset(y[i].qs, 0, sizeof y[i].qs);
        for (int j = 0; j < QK1_0; j++) {
            if (x[j] >= 0.0f) {
                y[i].qs[j / 8] |= (uint8_t) (1u << (j % 8));
            }
        }
    }
}

void quantize_row_q2_0_ref(const float * x, block_q2_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK2_0);
    for (int64_t i = 0; i < nb; i++, x += QK2_0) {
        float amax = 0.0f;
        for (int j = 0; j < QK2_0; j++) {
            if (fabsf(x[j]) > amax) {
                amax = fabsf(x[j]);
            }
        }
        y[i].d = q_f32_to_half(amax);
        const float id = amax > 0.0f ? 1.0f / amax : 0.0f;
        memset(y[i].qs, 0, sizeof y[i].qs);
        for (int j = 0; j < QK2_0; j++) {
            const int q = q_clamp(q_round_away(x[j] * id), -1, 2);
            y[i].qs[j / 4] |= (uint8_t) ((q + 1) << (2 * (j % 4)));
        }
    }
}

void dequantize_row_q1_0(const block_q1_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK1_0);
    for (int64_t i = 0; i < nb; i++, y += QK1_0) {
        // the sign of d flipped where the bit is clear, without a branch on random bits
        const uint32_t d = vorn_fp32_to_bits(q_half_to_f32(x[i].d));
        for (int j = 0; j < QK1_0; j++) {
            const uint32_t clear = (~(uint32_t) x[i].qs[j / 8] >> (j % 8)) & 1;
            y[j] = vorn_fp32_from_bits(d ^ (clear << 31));
        }
    }
}

void dequantize_row_q2_0(const block_q2_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK2_0);
    for (int64_t i = 0; i < nb; i++, y += QK2_0) {
        const float d = q_half_to_f32(x[i].d);
        for (int j = 0; j < QK2_0; j++) {
            const int code = (x[i].qs[j / 4] >> (2 * (j % 4))) & 3;
            y[j] = (float) (code - 1) * d;
        }
    }
}

// The importance vector cannot help a sign or a three-level code: these
// write what the reference rule writes.
size_t quantize_q1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_q1_0_ref(src, (block_q1_0 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_Q1_0, nrows, n_per_row);
}

size_t quantize_q2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_q2_0_ref(src, (block_q2_0 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_Q2_0, nrows, n_per_row);
}
