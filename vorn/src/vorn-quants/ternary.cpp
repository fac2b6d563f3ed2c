// Ternary formats: values -d, 0, +d per 256, packed in base 3 (tq1_0) or as
// 2-bit codes (tq2_0).

#include "quants-impl.h"

// Largest magnitude as the ternary formats take it: each |x| replaces the
// running value unless that is greater, so a NaN can replace it and be
// replaced in turn, and the maximum may end below an earlier magnitude.
static float ternary_amax(const float * x) {
    float amax = 0.0f;
    for (int j = 0; j < QK_K; j++) {
        if (!(amax > fabsf(x[j]))) {
            amax = fabsf(x[j]);
        }
    }
    return amax;
}

// Ternary digits 0..2 of a block. The digit is limited even for values the
// maximum above does not cover: an unlimited digit would spill into the
// neighbouring value's code (tq2_0) or overflow the base-3 byte (tq1_0).
static void ternary_digits(const float * x, uint8_t * t) {
    const float amax = ternary_amax(x);
    const float id = amax != 0.0f ? 1.0f / amax : 0.0f;
    for (int j = 0; j < QK_K; j++) {
        t[j] = (uint8_t) (q_clamp(q_round_away(x[j] * id), -1, 1) + 1);
    }
}

// Five base-3 digits, the first the most significant, into one byte: the
// ceiling of q * 256 / 243, so that digit n comes back as
// ((byte * 3^n) mod 256) * 3 >> 8.
static uint8_t tq1_encode(int g0, int g1, int g2, int g3, int g4) {
    const int q = (((g0 * 3 + g1) * 3 + g2) * 3 + g3) * 3 + g4;
    return (uint8_t) ((q * 256 + 242) / 243);
}

static int tq1_digit(uint8_t byte, int n) {
    static const int pow3[5] = {1, 3, 9, 27, 81};
    return (((byte * pow3[n]) & 255) * 3) >> 8;
}

void quantize_row_tq1_0_ref(const float * x, block_tq1_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        uint8_t t[QK_K];
        ternary_digits(x, t);
        y[i].d = q_f32_to_half(ternary_amax(x));
        for (int j = 0; j < 32; j++) {
            y[i].qs[j] = tq1_encode(t[j], t[j + 32], t[j + 64], t[j + 96], t[j + 128]);
        }
        for (int j = 0; j < 16; j++) {
            y[i].qs[32 + j] = tq1_encode(t[160 + j], t[176 + j], t[192 + j], t[208 + j], t[224 + j]);
        }
        for (int j = 0; j < 4; j++) {
            y[i].qh[j] = tq1_encode(t[240 + j], t[244 + j], t[248 + j], t[252 + j], 0);
        }
    }
}

void quantize_row_tq2_0_ref(const float * x, block_tq2_0 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        uint8_t t[QK_K];
        ternary_digits(x, t);
        y[i].d = q_f32_to_half(ternary_amax(x));
        for (int h = 0; h < 2; h++) {
            for (int m = 0; m < 32; m++) {
                uint8_t q = 0;
                for (int n = 0; n < 4; n++) {
                    q |= (uint8_t) (t[128 * h + 32 * n + m] << (2 * n));
                }
                y[i].qs[32 * h + m] = q;
            }
        }
    }
}

void dequantize_row_tq1_0(const block_tq1_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = q_half_to_f32(x[i].d);
        for (int n = 0; n < 5; n++) {
            for (int j = 0; j < 32; j++) {
                y[32 * n + j] = (float) (tq1_digit(x[i].qs[j], n) - 1) * d;
            }
            for (int j = 0; j < 16; j++) {
                y[160 + 16 * n + j] = (float) (tq1_digit(x[i].qs[32 + j], n) - 1) * d;
            }
        }
        for (int n = 0; n < 4; n++) {
            for (int j = 0; j < 4; j++) {
                y[240 + 4 * n + j] = (float) (tq1_digit(x[i].qh[j], n) - 1) * d;
            }
        }
    }
}

void dequantize_row_tq2_0(const block_tq2_0 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t i = 0; i < nb; i++, y += QK_K) {
        const float d = q_half_to_f32(x[i].d);
        for (int h = 0; h < 2; h++) {
            for (int n = 0; n < 4; n++) {
                for (int m = 0; m < 32; m++) {
                    const int code = (x[i].qs[32 * h + m] >> (2 * n)) & 3;
                    y[128 * h + 32 * n + m] = (float) (code - 1) * d;
                }
            }
        }
    }
}

size_t quantize_tq1_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_tq1_0_ref(src, (block_tq1_0 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_TQ1_0, nrows, n_per_row);
}

size_t quantize_tq2_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_tq2_0_ref(src, (block_tq2_0 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_TQ2_0, nrows, n_per_row);
}
