// Microscaling FP4 formats: mxfp4 (E2M1 codes under an E8M0 exponent per 32
// values) and nvfp4 (E2M1 codes under a UE4M3 scale per 16 values).

#include "quants-impl.h"

const int8_t kvalues_fp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

float vorn_ue4m3_to_fp32_half(uint8_t b) {
    if (b == 0x00 || b == 0x7F) {
        return 0.0f;
    }
    const int e = (b >> 3) & 15;
    const int m = b & 7;
    // exact: a 4-bit integer times a power of two
    return e == 0 ? ldexpf((float) m, -10) : ldexpf((float) (8 + m), e - 7 - 3 - 1);
}

// Nearest code for value x under half scale h: the first code with the
// smallest |kvalue * h - x|, so ties go to the smaller magnitude and the
// second zero (code 8) is never chosen.
static uint8_t fp4_nearest(float x, float h) {
    uint8_t best = 0;
    float best_err = fabsf(fmaf((float) kvalues_fp4[0], h, -x));
    for (int i = 1; i < 16; i++) {
        const float err = fabsf(fmaf((float) kvalues_fp4[i], h, -x));
        if (err < best_err) {
            best_err = err;
            best = (uint8_t) i;
        }
    }
    return best;
}

// Largest magnitude of a group: starts at |x[0]| (0 for a NaN), replaced only
// by a strictly greater one, so a NaN never wins.
static float fp4_amax(const float * x, int n) {
    float amax = x[0] != x[0] ? 0.0f : fabsf(x[0]);
    for (int j = 1; j < n; j++) {
        if (fabsf(x[j]) > amax) {
            amax = fabsf(x[j]);
        }
    }
    return amax;
}

// ---------------------------------------------------------------- mxfp4

// Exponent byte of a block: the largest magnitude lands in [4, 8) times
// 2^(e-127). An infinity saturates to 255, which validation rejects; a
// magnitude below 2^-125 would need a negative exponent and gets byte 0.
static uint8_t mxfp4_exponent(float amax) {
    if (!(amax > 0.0f)) {
        return 0;
    }
    const int32_t e = vorn_f32_to_i32_sat(floorf(log2f(amax)) - 2.0f + 127.0f);
    return e < 0 ? 0 : (uint8_t) (e & 0xFF);
}

void quantize_row_mxfp4_ref(const float * x, block_mxfp4 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_MXFP4);
    for (int64_t i = 0; i < nb; i++, x += QK_MXFP4) {
        const uint8_t e = mxfp4_exponent(fp4_amax(x, QK_MXFP4));
        const float h = ldexpf(1.0f, (int) e - 128);
        y[i].e = e;
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            y[i].qs[j] = (uint8_t) (fp4_nearest(x[j], h) | fp4_nearest(x[j + 16], h) << 4);
        }
    }
}

void dequantize_row_mxfp4(const block_mxfp4 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_MXFP4);
    for (int64_t i = 0; i < nb; i++, y += QK_MXFP4) {
        const float h = ldexpf(1.0f, (int) x[i].e - 128);
        for (int j = 0; j < QK_MXFP4 / 2; j++) {
            y[j]      = h * (float) kvalues_fp4[x[i].qs[j] & 15];
            y[j + 16] = h * (float) kvalues_fp4[x[i].qs[j] >> 4];
        }
    }
}

// ---------------------------------------------------------------- nvfp4

// UE4M3 byte of a positive scale c (at most 448 after the caller's limit).
static uint8_t ue4m3_encode(float c) {
    if (c < 0x1.0p-6f) {
        const int32_t n = vorn_f32_to_i32_sat(fmaf(c, 512.0f, 0.5f));
        return n < 1 ? 0 : (uint8_t) std::min(n, 7);
    }
    const uint32_t bits = vorn_fp32_to_bits(c);
    int e = (int) ((bits >> 23) & 0xFF) - 120;
    int g3 = (int) ((bits >> 20) & 7) + (int) ((bits >> 19) & 1);
    if (g3 == 8) {
        g3 = 0;
        e += 1;
    }
    return (uint8_t) (e * 8 + g3);
}

void quantize_row_nvfp4_ref(const float * x, block_nvfp4 * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_NVFP4);
    for (int64_t i = 0; i < nb; i++) {
        for (int g = 0; g < QK_NVFP4 / QK_NVFP4_SUB; g++, x += QK_NVFP4_SUB) {
            float c = fp4_amax(x, QK_NVFP4_SUB) / 6.0f;
            uint8_t b = 0;
            if (c > 0.0f) {
                c = std::min(c, 448.0f);
                b = ue4m3_encode(c);
            }
            y[i].d[g] = b;
            const float h = vorn_ue4m3_to_fp32_half(b);
            for (int j = 0; j < QK_NVFP4_SUB / 2; j++) {
                y[i].qs[8 * g + j] = (uint8_t) (fp4_nearest(x[j], h) | fp4_nearest(x[j + 8], h) << 4);
            }
        }
    }
}

void dequantize_row_nvfp4(const block_nvfp4 * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_NVFP4);
    for (int64_t i = 0; i < nb; i++) {
        for (int g = 0; g < QK_NVFP4 / QK_NVFP4_SUB; g++, y += QK_NVFP4_SUB) {
            const float h = vorn_ue4m3_to_fp32_half(x[i].d[g]);
            for (int j = 0; j < QK_NVFP4_SUB / 2; j++) {
                y[j]     = h * (float) kvalues_fp4[x[i].qs[8 * g + j] & 15];
                y[j + 8] = h * (float) kvalues_fp4[x[i].qs[8 * g + j] >> 4];
            }
        }
    }
}

size_t quantize_mxfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_mxfp4_ref(src, (block_mxfp4 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_MXFP4, nrows, n_per_row);
}

size_t quantize_nvfp4(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    quantize_row_nvfp4_ref(src, (block_nvfp4 *) dst, nrows * n_per_row);
    return q_rows_bytes(VORN_TYPE_NVFP4, nrows, n_per_row);
}
