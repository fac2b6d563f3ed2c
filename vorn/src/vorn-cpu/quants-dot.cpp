// Portable forms of the CPU's quantised row routines: the activation
// quantisers and the dot products that define every result (quants-dot.h).

#include "quants-dot.h"
#include "cpu-impl.h"
#include "arch/forms.h"
#include "arch/generic/qsum.h"
#include "quants-dot-forms.h"

#include <math.h>
#include <string.h>


// ---------------------------------------------------------------- activation quantisers

// The activation rounding: nearest integer with halves to even, a NaN to 0,
// saturating; the low 8 bits are the quant (within -127..127 for finite input).
static inline int8_t q8_even(float v) {
    // nearbyintf follows the current rounding mode, so halves go to even only under the default
    // one: 2.5 gives 2 and 3.5 gives 4. The unsigned casts then cut the integer to its low byte.
    return (int8_t) (uint8_t) (uint32_t) vorn_f32_to_i32_sat(nearbyintf(v));
}

// The block maximum: a NaN anywhere makes it NaN.
static inline float q8_block_amax(const float * x) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; j++) {
        const float a = fabsf(x[j]);
        // A comparison with NaN is false, so a plain maximum could drop one. Both operands are
        // tested, which makes a NaN stick once it has been met.
        amax = (a != a || amax != amax) ? NAN : (a > amax ? a : amax);
    }
    return amax;
}

// The half of d: NaN is stored as the one pattern 0x7E00 whatever its sign.
static inline vorn_half q8_half(float d) {
    return d != d ? (vorn_half) 0x7E00 : vorn_cpu_f32_to_f16(d);
}

// Scales each block so that its largest magnitude lands on 127. With a maximum of 254, d is 2 and
// id is 0.5, so a value of 5 becomes 2.5 and is stored as 2. A NaN anywhere makes d and id NaN, so
// the block stores the NaN half and all its quants are 0. Values past the last whole block are
// ignored.
void quantize_row_q8_0_even(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int32_t nb = (int32_t) (k / QK8_0);
    for (int32_t i = 0; i < nb; i++, x += QK8_0) {
        const float d = q8_block_amax(x) / 127.0f;
        // An all-zero block has d = 0, and an id of 0 keeps its products at zero instead of
        // forming 0 * inf.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = q8_half(d);
        for (int j = 0; j < QK8_0; j++) {
            y[i].qs[j] = q8_even(x[j] * id);
        }
    }
}

// Same quantisation as quantize_row_q8_0_even, but each block also carries s, its scale times the
// sum of its quants. The sum is taken over the rounded quants, not over the input floats.
void quantize_row_q8_1_even(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int32_t nb = (int32_t) (k / QK8_1);
    for (int32_t i = 0; i < nb; i++, x += QK8_1) {
        const float d = q8_block_amax(x) / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        int sum = 0;
        for (int j = 0; j < QK8_1; j++) {
            y[i].qs[j] = q8_even(x[j] * id);
            sum += y[i].qs[j];
        }
        y[i].d = q8_half(d);
        // Uses the full-precision d, not the half just stored, so s is rounded to half only once,
        // and s / y[i].d need not equal the sum exactly.
        y[i].s = q8_half(d * (float) sum);
    }
}

void quantize_row_q8_0_generic(const float * x, void * y, int64_t k) { quantize_row_q8_0_ref(x, (block_q8_0 *) y, k); }
void quantize_row_q8_1_generic(const float * x, void * y, int64_t k) { quantize_row_q8_1_ref(x, (block_q8_1 *) y, k); }
void quantize_row_q8_K_generic(const float * x, void * y, int64_t k) { quantize_row_q8_K_ref(x, (block_q8_K *) y, k); }
void quantize_row_q8_K(const float * x, void * y, int64_t k) { quantize_row_q8_K_ref(x, (block_q8_K *) y, k); }

// Defines quantize_row_<t> as a cast and a call, so a type listed below needs both a block_<t> and
// a quantize_row_<t>_ref.
#define QD_FROM_REF(t) \
    void quantize_row_##t(const float * x, void * y, int64_t k) { quantize_row_##t##_ref(x, (block_##t *) y, k); }
QD_FROM_REF(q4_0)
QD_FROM_REF(q4_1)
QD_FROM_REF(q5_0)
QD_FROM_REF(q5_1)
QD_FROM_REF(q1_0)
QD_FROM_REF(q2_0)
QD_FROM_REF(mxfp4)
QD_FROM_REF(nvfp4)
QD_FROM_REF(q2_K)
QD_FROM_REF(q3_K)
QD_FROM_REF(q4_K)
QD_FROM_REF(q5_K)
QD_FROM_REF(q6_K)
QD_FROM_REF(tq1_0)
QD_FROM_REF(tq2_0)
QD_FROM_REF(iq4_nl)
#undef QD_FROM_REF

void quantize_row_iq4_xs(const float * x, void * y, int64_t k) { quantize_iq4_xs(x, y, 1, k, nullptr); }

// ---------------------------------------------------------------- 32-value formats

#define QD_UNUSED_TILE VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc)

// 2^(e-128) built as float bits: e = 0 and 1 are the subnormals 2^-128 and 2^-127.
static inline float qd_e8m0_half(uint8_t e) {
    // For e >= 2 the exponent field is e - 1: e = 128 gives field 127, which is 1.0, and e = 255
    // gives field 254, still finite. Below that the field would be 0 or negative, so a single
    // mantissa bit is shifted into place instead.
    const uint32_t bits = e < 2 ? (uint32_t) 0x00200000u << e : (uint32_t) (e - 1) << 23;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Byte j of a block holds weight j in its low nibble and weight j + 16 in its high one. The
// block's sum S stays an exact integer, and floats enter only when the scales are applied.
void vorn_vec_dot_mxfp4_q8_0_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    const block_q8_0 *  y = (const block_q8_0 *) vy;
    const int nb = n / QK_MXFP4;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int S = 0;
        for (int j = 0; j < 16; j++) {
            S += kvalues_fp4[x[i].qs[j] & 15] * y[i].qs[j] + kvalues_fp4[x[i].qs[j] >> 4] * y[i].qs[j + 16];
        }
        // The product of the two scales is rounded first, then the fused step rounds once more.
        // Since this routine defines the result, regrouping the factors or splitting the fmaf can
        // change the last bits.
        sumf = fmaf(qd_half(y[i].d) * qd_e8m0_half(x[i].e), (float) S, sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_nvfp4_q8_0_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const block_q8_0 *  y = (const block_q8_0 *) vy;
    const int nb = n / QK_NVFP4;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        for (int g = 0; g < 4; g++) {
            // A weight block spans two activation blocks and has one scale per group of 16 values.
            // Group 3, for example, reads y[2 * i + 1] from its quant 16 onwards.
            const block_q8_0 & yb = y[2 * i + g / 2];
            const int8_t * a = yb.qs + 16 * (g % 2);
            int S = 0;
            for (int j = 0; j < 8; j++) {
                const uint8_t q = x[i].qs[8 * g + j];
                S += kvalues_fp4[q & 15] * a[j] + kvalues_fp4[q >> 4] * a[j + 8];
            }
            // vorn_ue4m3_to_fp32_half is the UE4M3 value times 0.5, exactly
            sumf = fmaf(vorn_ue4m3_to_fp32_half(x[i].d[g]) * qd_half(yb.d), (float) S, sumf);
        }
    }
    s[0] = sumf;
}

void vorn_vec_dot_q2_0_q8_0_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK2_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int S[2] = {0, 0};
        for (int j = 0; j < QK2_0; j++) {
            // Codes are packed four to a byte, lowest bits first, and stand for -1 to 2. Weight 5
            // sits in bits 2 and 3 of byte 1, and a code of 3 there means 2.
            const int w = ((x[i].qs[j / 4] >> (2 * (j % 4))) & 3) - 1;
            S[j / 32] += w * y[2 * i + j / 32].qs[j % 32];
        }
        // The two activation blocks have different scales, so their sums can only be joined as
        // floats. Block 0's product is rounded before block 1's is fused onto it, so swapping them
        // may change the last bits.
        const float T = fmaf(qd_half(y[2 * i + 1].d), (float) S[1], qd_half(y[2 * i].d) * (float) S[0]);
        sumf = fmaf(qd_half(x[i].d), T, sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_q1_0_q8_0_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK1_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int S[4] = {0, 0, 0, 0};
        for (int j = 0; j < QK1_0; j++) {
            // One bit per weight, lowest bit first: set means +1, clear means -1, and there is no
            // zero.
            const int w = ((x[i].qs[j / 8] >> (j % 8)) & 1) ? 1 : -1;
            S[j / 32] += w * y[4 * i + j / 32].qs[j % 32];
        }
        float T = qd_half(y[4 * i].d) * (float) S[0];
        // The four blocks are added in order with a separate product and sum, unlike the fused
        // step in the q2_0 form. Only the final scaling by the weight's d is written as fmaf.
        for (int k = 1; k < 4; k++) {
            T = T + qd_half(y[4 * i + k].d) * (float) S[k];
        }
        sumf = fmaf(qd_half(x[i].d), T, sumf);
    }
    s[0] = sumf;
}

// ---------------------------------------------------------------- K formats

// The eight-lane combination of the portable K forms: lane l gathers the
// weighted products of the elements e with e mod 8 = l. L holds the levels,
// scale[r] the integer scale of run r of `run` values (16 or 32).
static inline void qd_k_lanes(const int8_t * L, const int8_t * a, const int * scale, int run, float dyd, float * sums) {
    // The integers stay small enough to convert to float exactly. For q5_K, a lane has 32 elements
    // with levels up to 31, activations up to 128 in magnitude and scales up to 63, so at most
    // 7,999,488, which is below 2^24.
    int32_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int r = 0; r < QK_K / run; r++) {
        int32_t p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // The step of 8 means that run must be a multiple of 8. The scale is applied after the
        // run's products are summed, one multiplication per lane.
        for (int e = r * run; e < (r + 1) * run; e += 8) {
            for (int l = 0; l < 8; l++) {
                p[l] += L[e + l] * a[e + l];
            }
        }
        for (int l = 0; l < 8; l++) {
            lane[l] += scale[r] * p[l];
        }
    }
    for (int l = 0; l < 8; l++) {
        // sums carries over from block to block, so the caller clears it once per row and not
        // between blocks.
        sums[l] = fmaf(dyd, (float) lane[l], sums[l]);
    }
}

// Adds the lanes in order 0 to 7 onto start, an order that fixes the rounding. q4_K and q5_K pass
// their accumulated minimum term as start, the others 0.
static inline float qd_k_close(float start, const float * sums) {
    float r = start;
    for (int l = 0; l < 8; l++) {
        r = r + sums[l];
    }
    return r;
}

// The sixteen 6-bit scales of q3_K, unbiased.
static inline void qd_q3_scales(const uint8_t * sb, int * sc) {
    // Bytes 0 to 7 hold the low four bits of two scales each, and byte 8 + k holds the top two
    // bits of scales k, 4 + k, 8 + k and 12 + k. With sb[0] = 0x5A and sb[8] = 0x03, sc[0] is (10
    // | 48) - 32 = 26 and sc[8] is 5 - 32 = -27.
    for (int k = 0; k < 4; k++) {
        sc[k]      = ((sb[k] & 15) | ((sb[8 + k] & 3) << 4)) - 32;
        sc[4 + k]  = ((sb[4 + k] & 15) | (((sb[8 + k] >> 2) & 3) << 4)) - 32;
        sc[8 + k]  = ((sb[k] >> 4) | (((sb[8 + k] >> 4) & 3) << 4)) - 32;
        sc[12 + k] = ((sb[4 + k] >> 4) | (((sb[8 + k] >> 6) & 3) << 4)) - 32;
    }
}

// The eight 6-bit scales and minimums of q4_K and q5_K.
static inline void qd_k4_scales(const uint8_t * sb, int * sc, int * m) {
    for (int j = 0; j < 4; j++) {
        sc[j] = sb[j] & 63;
        m[j]  = sb[j + 4] & 63;
    }
    // Entries 4 to 7 take their low four bits from bytes 8 to 11 and their top two from the bits
    // the first loop masked off. With sb[8] = 0x3C, sb[0] = 0x80 and sb[4] = 0x40, sc[4] is 12 |
    // 32 = 44 and m[4] is 3 | 16 = 19.
    for (int j = 4; j < 8; j++) {
        sc[j] = (sb[j + 4] & 15) | ((sb[j - 4] >> 6) << 4);
        m[j]  = (sb[j + 4] >> 4) | ((sb[j] >> 6) << 4);
    }
}

// 2-bit fields: element 128h + 32s + b in bits 2s of qs[32h + b].
static inline void qd_2bit(const uint8_t * qs, int8_t * L) {
    // L must have room for 256 levels. Element 200 is 128 + 2 * 32 + 8, so it comes from bits 4
    // and 5 of qs[40].
    for (int h = 0; h < 2; h++) {
        for (int sh = 0; sh < 4; sh++) {
            for (int b = 0; b < 32; b++) {
                L[128 * h + 32 * sh + b] = (int8_t) ((qs[32 * h + b] >> (2 * sh)) & 3);
            }
        }
    }
}

// 4-bit fields: element 64c + b in the low nibble of qs[32c + b], 64c + 32 + b in the high one.
static inline void qd_4bit(const uint8_t * qs, int8_t * L) {
    // Element 100 is 64 + 32 + 4, so it comes from the high nibble of qs[36].
    for (int c = 0; c < 4; c++) {
        for (int b = 0; b < 32; b++) {
            L[64 * c + b]      = (int8_t) (qs[32 * c + b] & 15);
            L[64 * c + 32 + b] = (int8_t) (qs[32 * c + b] >> 4);
        }
    }
}

// Each run of 16 values has one byte of scales, with the level scale in the low nibble and the
// minimum in the high one. A minimum is constant over its run, so its share needs only the run's
// activation sum from bsums, which must agree with qs.
void vorn_vec_dot_q2_K_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int summs = 0;
        for (int j = 0; j < 16; j++) {
            summs += (x[i].scales[j] >> 4) * y[i].bsums[j];
        }
        qd_2bit(x[i].qs, L);
        int isum = 0;
        for (int j = 0; j < 16; j++) {
            int P = 0;
            for (int t = 0; t < 16; t++) {
                P += L[16 * j + t] * y[i].qs[16 * j + t];
            }
            isum += (x[i].scales[j] & 15) * P;
        }
        const float dy = y[i].d;
        // The minimum's share is rounded first and then subtracted inside the fused step. Each
        // block is therefore complete before it joins sumf, whereas q4_K and q5_K keep their
        // minimums in a separate total.
        sumf = sumf + fmaf(dy * qd_half(x[i].d), (float) isum, -((float) summs * (dy * qd_half(x[i].dmin))));
    }
    s[0] = sumf;
}

void vorn_vec_dot_q3_K_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int sc[16];
        qd_q3_scales(x[i].scales, sc);
        qd_2bit(x[i].qs, L);
        // Bit 4h + sh of hmask[b] belongs to element 128h + 32sh + b, turning levels 0 to 3 into
        // -4 to 3. Element 200 uses bit 6 of hmask[8]; if that is clear, a level of 3 becomes -1.
        for (int h = 0; h < 2; h++) {
            for (int sh = 0; sh < 4; sh++) {
                for (int b = 0; b < 32; b++) {
                    // a clear high bit takes 4 off the level
                    L[128 * h + 32 * sh + b] -= (int8_t) (((x[i].hmask[b] >> (4 * h + sh)) & 1) ? 0 : 4);
                }
            }
        }
        qd_k_lanes(L, y[i].qs, sc, 16, y[i].d * qd_half(x[i].d), sums);
    }
    s[0] = qd_k_close(0.0f, sums);
}

// A minimum covers 32 values while a bsums entry covers 16, so each minimum takes two neighbouring
// entries.
static inline int qd_k4_summs(const int * m, const block_q8_K & y) {
    int summs = 0;
    for (int j = 0; j < 8; j++) {
        summs += m[j] * (y.bsums[2 * j] + y.bsums[2 * j + 1]);
    }
    return summs;
}

void vorn_vec_dot_q4_K_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float M = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int sc[8], m[8];
        qd_k4_scales(x[i].scales, sc, m);
        qd_4bit(x[i].qs, L);
        const float dy = y[i].d;
        qd_k_lanes(L, y[i].qs, sc, 32, dy * qd_half(x[i].d), sums);
        // M gathers the negated minimum terms across the whole row and meets the lanes only in
        // qd_k_close, where it is the starting value.
        M = fmaf(-(dy * qd_half(x[i].dmin)), (float) qd_k4_summs(m, y[i]), M);
    }
    s[0] = qd_k_close(M, sums);
}

void vorn_vec_dot_q5_K_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float M = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int sc[8], m[8];
        qd_k4_scales(x[i].scales, sc, m);
        qd_4bit(x[i].qs, L);
        // Must follow qd_4bit, which assigns L; this step only ORs in the fifth bit, worth 16.
        // Element 100 takes bit 3 of qh[4], so a nibble of 5 becomes 21 when that bit is set.
        for (int c = 0; c < 4; c++) {
            for (int b = 0; b < 32; b++) {
                L[64 * c + b]      |= (int8_t) (((x[i].qh[b] >> (2 * c)) & 1) << 4);
                L[64 * c + 32 + b] |= (int8_t) (((x[i].qh[b] >> (2 * c + 1)) & 1) << 4);
            }
        }
        const float dy = y[i].d;
        qd_k_lanes(L, y[i].qs, sc, 32, dy * qd_half(x[i].d), sums);
        M = fmaf(-(dy * qd_half(x[i].dmin)), (float) qd_k4_summs(m, y[i]), M);
    }
    s[0] = qd_k_close(M, sums);
}

void vorn_vec_dot_q6_K_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        // Each level joins four bits from ql with two from qh, then drops by 32 to the range -32
        // to 31. For element 70, ql[6] = 0xA0 and qh[6] = 0x20 give 10 | 32 = 42, stored as 10.
        for (int h = 0; h < 2; h++) {
            const uint8_t * ql = x[i].ql + 64 * h;
            const uint8_t * qh = x[i].qh + 32 * h;
            int8_t * o = L + 128 * h;
            for (int b = 0; b < 32; b++) {
                o[b]      = (int8_t) (((ql[b] & 15)      | ((qh[b] & 3) << 4)) - 32);
                o[32 + b] = (int8_t) (((ql[32 + b] & 15) | (((qh[b] >> 2) & 3) << 4)) - 32);
                o[64 + b] = (int8_t) (((ql[b] >> 4)      | (((qh[b] >> 4) & 3) << 4)) - 32);
                o[96 + b] = (int8_t) (((ql[32 + b] >> 4) | (((qh[b] >> 6) & 3) << 4)) - 32);
            }
        }
        int sc[16];
        for (int r = 0; r < 16; r++) {
            sc[r] = x[i].scales[r];
        }
        qd_k_lanes(L, y[i].qs, sc, 16, y[i].d * qd_half(x[i].d), sums);
    }
    s[0] = qd_k_close(0.0f, sums);
}

// ---------------------------------------------------------------- ternary

// Digit k of a base-3 byte, computed on bytes.
static inline int qd_tq1_digit(uint8_t q, int k) {
    static const uint8_t pow3[5] = {1, 3, 9, 27, 81};
    // The wrap to eight bits matters: it discards the digits before k, and multiplying by 3 then
    // pushes the next one into bits 8 and 9. For q = 200, digit 0 is 600 >> 8 = 2; digit 1 starts
    // from 600 mod 256 = 88 and gives 264 >> 8 = 1.
    const uint8_t v = (uint8_t) (q * pow3[k]);
    return (v * 3) >> 8;
}

void vorn_vec_dot_tq1_0_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K *  y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const int8_t * a = y[i].qs;
        int B = 0;
        // The digits of one byte lie a full stride apart, not side by side. The first 32 bytes
        // cover elements 0 to 159 with stride 32, and the next 16 cover 160 to 239 with stride 16.
        for (int k = 0; k < 5; k++) {
            for (int j = 0; j < 32; j++) {
                B += (qd_tq1_digit(x[i].qs[j], k) - 1) * a[32 * k + j];
            }
            for (int j = 0; j < 16; j++) {
                B += (qd_tq1_digit(x[i].qs[32 + j], k) - 1) * a[160 + 16 * k + j];
            }
        }
        // The last 16 elements come from the four qh bytes, which supply only four digits each, so
        // k stops at 3 here.
        for (int k = 0; k < 4; k++) {
            for (int j = 0; j < 4; j++) {
                B += (qd_tq1_digit(x[i].qh[j], k) - 1) * a[240 + 4 * k + j];
            }
        }
        sumf = fmaf((float) B, y[i].d * qd_half(x[i].d), sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_tq2_0_q8_K_generic(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    QD_UNUSED_TILE;
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K *  y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int B = 0;
        for (int e = 0; e < QK_K; e++) {
            // Same field layout as qd_2bit, but decoded in place with 1 taken off, so codes 0 to 3
            // weigh -1 to 2.
            const int h = e / 128, sh = (e % 128) / 32, j = e % 32;
            B += (((x[i].qs[32 * h + j] >> (2 * sh)) & 3) - 1) * y[i].qs[e];
        }
        sumf = fmaf((float) B, y[i].d * qd_half(x[i].d), sumf);
    }
    s[0] = sumf;
}

// ---------------------------------------------------------------- the forms over a sum code

#define QD_PLAIN(t, name, form)                                                                                \
    void vorn_vec_dot_##name##_generic(int n, float * s, size_t bs, const void * vx, size_t bx,               \
                                       const void * vy, size_t by, int nrc) {                                 \
        QD_UNUSED_TILE;                                                                                        \
        s[0] = form<vorn_qsum_plain>(n, vx, vy);                                                               \
    }
// Each listed form is a template over its integer-sum code. Here it is instantiated with
// vorn_qsum_plain, and the value it returns for the row goes to s[0].
VORN_QDOT_SUM_FORMS(QD_PLAIN)
#undef QD_PLAIN

// ---------------------------------------------------------------- the portable record's entry

vorn_form_qdot vorn_qdot_generic(enum vorn_type type) {
    // The table's rows value is ignored and 1 is reported, because the generic forms handle a
    // single row pair per call. A type outside the table yields a null function and 0 rows, which
    // callers must check before calling.
    switch (type) {
#define VORN_QDOT_ENTRY(t, name, rows) \
    case VORN_TYPE_##t: return {vorn_vec_dot_##name##_generic, 1};
        VORN_QDOT_TYPES(VORN_QDOT_ENTRY)
#undef VORN_QDOT_ENTRY
        default: return {nullptr, 0};
    }
}
