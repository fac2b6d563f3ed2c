#pragma once

// The quantised dot products whose integer sums a record may compute with
// its own code: templates over the sum code Sum (vorn_qsum_plain,
// arch/generic/qsum.h, or an instruction set's with the same members),
// each returning the dot product of a weight row and an activation row of
// n values. The float steps are the templates' own, so every sum code
// gives the same bits. quants-dot.cpp instantiates them with the portable
// code as the portable forms; arch/x86/qdot.cpp with its own.

#include "quants-dot.h"
#include "cpu-impl.h"

#include <math.h>
#include <string.h>

// Every form over a sum code: X(type, name, form) with VORN_TYPE_<type>, the
// portable routine vorn_vec_dot_<name>_generic and the template form<Sum>.
#define VORN_QDOT_SUM_FORMS(X)                                                                               \
    X(Q4_0, q4_0_q8_0, qd_dot_q4_0) X(Q4_1, q4_1_q8_1, qd_dot_q4_1) X(Q5_0, q5_0_q8_0, qd_dot_q5_0)          \
    X(Q5_1, q5_1_q8_1, qd_dot_q5_1) X(Q8_0, q8_0_q8_0, qd_dot_q8_0) X(IQ4_NL, iq4_nl_q8_0, qd_dot_iq4_nl)    \
    X(IQ4_XS, iq4_xs_q8_K, qd_dot_iq4_xs) X(IQ2_XXS, iq2_xxs_q8_K, qd_dot_iq2_xxs)                          \
    X(IQ2_XS, iq2_xs_q8_K, qd_dot_iq2_xs) X(IQ2_S, iq2_s_q8_K, qd_dot_iq2_s)                                \
    X(IQ3_XXS, iq3_xxs_q8_K, qd_dot_iq3_xxs) X(IQ3_S, iq3_s_q8_K, qd_dot_iq3_s)                             \
    X(IQ1_S, iq1_s_q8_K, qd_dot_iq1_s) X(IQ1_M, iq1_m_q8_K, qd_dot_iq1_m)

inline float qd_half(vorn_half h) { return vorn_cpu_f16_to_f32(h); }

// ---------------------------------------------------------------- 32-value formats

// The 4- and 5-bit formats take their levels and sums from the sum code
// (Sum::q4sum32, Sum::q5sum32): element j in the low nibble of qs[j], j + 16
// in the high one, bit j of qh adding 16, less the bias.

template <typename Sum>
float qd_dot_q4_0(int n, const void * vx, const void * vy) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const int S = Sum::q4sum32(x[i].qs, 8, y[i].qs);
        sumf = fmaf((float) S * qd_half(x[i].d), qd_half(y[i].d), sumf);
    }
    return sumf;
}

template <typename Sum>
float qd_dot_q4_1(int n, const void * vx, const void * vy) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const int S = Sum::q4sum32(x[i].qs, 0, y[i].qs);
        sumf = sumf + fmaf(qd_half(x[i].d) * qd_half(y[i].d), (float) S, qd_half(x[i].m) * qd_half(y[i].s));
    }
    return sumf;
}

template <typename Sum>
float qd_dot_q5_0(int n, const void * vx, const void * vy) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const int S = Sum::q5sum32(x[i].qs, x[i].qh, 16, y[i].qs);
        sumf = fmaf(qd_half(x[i].d) * qd_half(y[i].d), (float) S, sumf);
    }
    return sumf;
}

template <typename Sum>
float qd_dot_q5_1(int n, const void * vx, const void * vy) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const int S = Sum::q5sum32(x[i].qs, x[i].qh, 0, y[i].qs);
        sumf = sumf + fmaf(qd_half(x[i].d) * qd_half(y[i].d), (float) S, qd_half(x[i].m) * qd_half(y[i].s));
    }
    return sumf;
}

template <typename Sum>
float qd_dot_q8_0(int n, const void * vx, const void * vy) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const int S = Sum::sum32(x[i].qs, y[i].qs);
        sumf = fmaf((float) S, qd_half(x[i].d) * qd_half(y[i].d), sumf);
    }
    return sumf;
}

// ---------------------------------------------------------------- non-linear four-bit

template <typename Sum>
float qd_dot_iq4_nl(int n, const void * vx, const void * vy) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0 *   y = (const block_q8_0 *) vy;
    const int nb = n / QK4_NL;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int8_t L[32];
        for (int j = 0; j < 16; j++) {
            L[j]      = kvalues_iq4nl[x[i].qs[j] & 15];
            L[j + 16] = kvalues_iq4nl[x[i].qs[j] >> 4];
        }
        sumf = fmaf(qd_half(x[i].d) * qd_half(y[i].d), (float) Sum::sum32(L, y[i].qs), sumf);
    }
    return sumf;
}

template <typename Sum>
float qd_dot_iq4_xs(int n, const void * vx, const void * vy) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K *   y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        const float dyd = y[i].d * qd_half(x[i].d);
        for (int g = 0; g < 8; g++) {
            const int ls = ((x[i].scales_l[g / 2] >> (4 * (g % 2))) & 15) | (((x[i].scales_h >> (2 * g)) & 3) << 4);
            int8_t L[32];
            const uint8_t * qs = x[i].qs + 16 * g;
            for (int j = 0; j < 16; j++) {
                L[j]      = kvalues_iq4nl[qs[j] & 15];
                L[j + 16] = kvalues_iq4nl[qs[j] >> 4];
            }
            sumf = fmaf(dyd * (float) (ls - 32), (float) Sum::sum32(L, y[i].qs + 32 * g), sumf);
        }
    }
    return sumf;
}

// ---------------------------------------------------------------- codebooks

// One run of 32 codebook values: four 8-byte grid words of level magnitudes
// (iq3's two 4-byte points to a word; iq1's bytes the signed levels -1, 0,
// +1) and four sign bytes, bit i of byte j negating value 8 j + i.
struct qd_run32 {
    uint64_t grid[4];
    uint32_t signs;
    int      w[2];  // integer weights of values 0-15 and 16-31
};

inline uint64_t qd_points4(uint32_t lo, uint32_t hi) { return lo | (uint64_t) hi << 32; }

// The walk of every codebook format: per super-block the eight runs' exact
// integer sums, weighted in integers, and with F::shift the shift terms of
// the iq1 formats weighted in the same way; one fused step per super-block
// on the float term, then the format's constant factor.
//   F::block, F::split (values 0-15 and 16-31 weighted apart), F::shift,
//   F::factor, F::scale(b), F::run(b, g, run), F::shift_term(b, g, y, run).
template <typename Sum, typename F>
float qd_codebook(int n, const void * vx, const void * vy) {
    const typename F::block * x = (const typename F::block *) vx;
    const block_q8_K *        y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int B = 0, B1 = 0;
        for (int g = 0; g < 8; g++) {
            qd_run32 r;
            F::run(x[i], g, r);
            const int8_t * a = y[i].qs + 32 * g;
            if constexpr (F::split) {
                int lo, hi;
                Sum::grid_sums16(r.grid, r.signs, a, &lo, &hi);
                B += r.w[0] * lo + r.w[1] * hi;
            } else {
                B += r.w[0] * Sum::grid_sum32(r.grid, r.signs, a);
            }
            if constexpr (F::shift) {
                B1 += F::shift_term(x[i], g, y[i], r);
            }
        }
        const float term = F::shift ? fmaf((float) B1, 0.125f, (float) B) : (float) B;
        sumf = fmaf(y[i].d * F::scale(x[i]), term, sumf);
    }
    if constexpr (F::factor == 1.0f) {
        return sumf;
    } else {
        return F::factor * sumf;
    }
}

// The formats without shift terms, one weight per run unless split.
// The factor is 1 / Inverse, a power of two (so exact); an integer argument,
// since not every compiler takes a float one.
template <typename B, bool Split, int Inverse>
struct qd_codebook_format {
    using block = B;
    static constexpr bool  split = Split;
    static constexpr bool  shift = false;
    static constexpr float factor = 1.0f / Inverse;
    static float scale(const B & b) { return qd_half(b.d); }
    static int shift_term(const B &, int, const block_q8_K &, const qd_run32 &) { return 0; }
};

struct qd_iq2_xxs : qd_codebook_format<block_iq2_xxs, false, 8> {
    static void run(const block_iq2_xxs & b, int g, qd_run32 & r) {
        uint32_t aux[2];
        memcpy(aux, b.qs + 4 * g, sizeof aux);
        r.signs = 0;
        for (int l = 0; l < 4; l++) {
            r.grid[l] = iq2xxs_grid[(aux[0] >> (8 * l)) & 0xff];
            r.signs |= (uint32_t) ksigns_iq2xs[(aux[1] >> (7 * l)) & 127] << (8 * l);
        }
        r.w[0] = r.w[1] = 2 * (int) (aux[1] >> 28) + 1;
    }
};

struct qd_iq2_xs : qd_codebook_format<block_iq2_xs, true, 8> {
    static void run(const block_iq2_xs & b, int g, qd_run32 & r) {
        r.signs = 0;
        for (int l = 0; l < 4; l++) {
            const uint16_t q = b.qs[4 * g + l];
            r.grid[l] = iq2xs_grid[q & 511];
            r.signs |= (uint32_t) ksigns_iq2xs[q >> 9] << (8 * l);
        }
        r.w[0] = 2 * (b.scales[g] & 15) + 1;
        r.w[1] = 2 * (b.scales[g] >> 4) + 1;
    }
};

struct qd_iq2_s : qd_codebook_format<block_iq2_s, true, 8> {
    static void run(const block_iq2_s & b, int g, qd_run32 & r) {
        r.signs = 0;
        for (int l = 0; l < 4; l++) {
            const int p = 4 * g + l;
            const int idx = b.qs[p] | (((b.qh[p / 4] >> (2 * (p % 4))) & 3) << 8);
            r.grid[l] = iq2s_grid[idx];
            r.signs |= (uint32_t) b.qs[QK_K / 8 + p] << (8 * l);
        }
        r.w[0] = 2 * (b.scales[g] & 15) + 1;
        r.w[1] = 2 * (b.scales[g] >> 4) + 1;
    }
};

struct qd_iq3_xxs : qd_codebook_format<block_iq3_xxs, false, 4> {
    static void run(const block_iq3_xxs & b, int g, qd_run32 & r) {
        uint32_t w;
        memcpy(&w, b.qs + QK_K / 4 + 4 * g, sizeof w);
        const uint8_t * q = b.qs + 8 * g;
        r.signs = 0;
        for (int l = 0; l < 4; l++) {
            r.grid[l] = qd_points4(iq3xxs_grid[q[2 * l]], iq3xxs_grid[q[2 * l + 1]]);
            r.signs |= (uint32_t) ksigns_iq2xs[(w >> (7 * l)) & 127] << (8 * l);
        }
        r.w[0] = r.w[1] = 2 * (int) (w >> 28) + 1;
    }
};

struct qd_iq3_s : qd_codebook_format<block_iq3_s, false, 1> {
    static void run(const block_iq3_s & b, int g, qd_run32 & r) {
        const uint8_t * q = b.qs + 8 * g;
        for (int l = 0; l < 4; l++) {
            const int i0 = q[2 * l] | (((b.qh[g] >> (2 * l)) & 1) << 8);
            const int i1 = q[2 * l + 1] | (((b.qh[g] >> (2 * l + 1)) & 1) << 8);
            r.grid[l] = qd_points4(iq3s_grid[i0], iq3s_grid[i1]);
        }
        const uint8_t * sg = b.signs + 4 * g;
        r.signs = sg[0] | (uint32_t) sg[1] << 8 | (uint32_t) sg[2] << 16 | (uint32_t) sg[3] << 24;
        r.w[0] = r.w[1] = 2 * ((b.scales[g / 2] >> (4 * (g % 2))) & 15) + 1;
    }
};

// iq1_s: the shift of a run is +-1/8 of its activation sum, the sign the
// run's top bit.
struct qd_iq1_s {
    using block = block_iq1_s;
    static constexpr bool  split = false;
    static constexpr bool  shift = true;
    static constexpr float factor = 1.0f;
    static float scale(const block_iq1_s & b) { return qd_half(b.d); }
    static void run(const block_iq1_s & b, int g, qd_run32 & r) {
        const uint16_t qh = b.qh[g];
        for (int l = 0; l < 4; l++) {
            r.grid[l] = iq1s_grid[b.qs[4 * g + l] | (((qh >> (3 * l)) & 7) << 8)];
        }
        r.signs = 0;
        r.w[0] = r.w[1] = 2 * ((qh >> 12) & 7) + 1;
    }
    static int shift_term(const block_iq1_s & b, int g, const block_q8_K & y, const qd_run32 & r) {
        const uint16_t qh = b.qh[g];
        const int ls = r.w[0];
        const int bsum = y.bsums[2 * g] + y.bsums[2 * g + 1];
        int B1 = 0;
        B1 += ls * (qh & 0x8000 ? -bsum : bsum);
        return B1;
    }
};

// The iq1_m half scale, spread over the top nibbles of its four scale words.
inline float qd_iq1m_scale(const block_iq1_m & b, uint16_t * sc) {
    memcpy(sc, b.scales, 4 * sizeof(uint16_t));
    const uint16_t h = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
    return qd_half(h);
}

// iq1_m: runs of 16 values with a weight each; the shift of every 8 values
// is +-1/8 of their activation sum, its sign a bit of the run.
struct qd_iq1_m {
    using block = block_iq1_m;
    static constexpr bool  split = true;
    static constexpr bool  shift = true;
    static constexpr float factor = 1.0f;
    static float scale(const block_iq1_m & b) {
        uint16_t sc[4];
        return qd_iq1m_scale(b, sc);
    }
    static void run(const block_iq1_m & b, int g, qd_run32 & r) {
        uint16_t sc[4];
        memcpy(sc, b.scales, sizeof sc);
        for (int k = 0; k < 2; k++) {
            const int h = 2 * g + k;
            const uint8_t qh = b.qh[h];
            for (int p = 0; p < 2; p++) {
                r.grid[2 * k + p] = iq1s_grid[b.qs[2 * h + p] | (((qh >> (4 * p)) & 7) << 8)];
            }
            r.w[k] = 2 * ((sc[h / 4] >> (3 * (h % 4))) & 7) + 1;
        }
        r.signs = 0;
    }
    static int shift_term(const block_iq1_m & b, int g, const block_q8_K & y, const qd_run32 & r) {
        int B1 = 0;
        for (int k = 0; k < 2; k++) {
            const int h = 2 * g + k;
            const uint8_t qh = b.qh[h];
            const int8_t * a = y.qs + 16 * h;
            int shift = 0;
            for (int p = 0; p < 2; p++) {
                int run = 0;
                for (int j = 0; j < 8; j++) {
                    run += a[8 * p + j];
                }
                shift += (qh >> (3 + 4 * p)) & 1 ? -run : run;
            }
            B1 += r.w[k] * shift;
        }
        return B1;
    }
};

#define QD_CODEBOOK_FORM(name, F)                                                                              \
    template <typename Sum>                                                                                    \
    float qd_dot_##name(int n, const void * vx, const void * vy) {                                             \
        return qd_codebook<Sum, F>(n, vx, vy);                                                                 \
    }

QD_CODEBOOK_FORM(iq2_xxs, qd_iq2_xxs)
QD_CODEBOOK_FORM(iq2_xs, qd_iq2_xs)
QD_CODEBOOK_FORM(iq2_s, qd_iq2_s)
QD_CODEBOOK_FORM(iq3_xxs, qd_iq3_xxs)
QD_CODEBOOK_FORM(iq3_s, qd_iq3_s)
QD_CODEBOOK_FORM(iq1_s, qd_iq1_s)
QD_CODEBOOK_FORM(iq1_m, qd_iq1_m)

#undef QD_CODEBOOK_FORM
