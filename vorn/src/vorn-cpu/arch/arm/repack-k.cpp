// Arm forms of the repacked kernels for 256-value super-blocks (q4_K, q5_K,
// q6_K; 8 rows per group). One template per record shape: q4_K and q5_K
// share a group record but for the fifth bit, q6_K has its own; the
// interleave width decides only how a 16-value stretch is multiplied (the
// 4-byte interleave with dot products against 4 activation bytes in every
// lane, the 8-byte one with dot products against 8 bytes repeated twice in
// gemv and the 8-bit matrix multiply in gemm).
//
// A super-block is taken in four quarters of 16 weight vectors each; a
// quarter yields two runs of 32 values of every row (the low and the high
// nibbles of the same bytes), and vectors 0-7 of a run hold its first 16
// values, 8-15 the next 16, whatever the interleave. Integer sums are exact;
// the float steps follow the recipe of each kernel, with d x d_a and
// dmin x d_a rounded to float first.

#include "platform/isa.h"

#if VORN_QDOT_ARM_FORMS
#include "../../repack/repack.h"
#include "../../simd.h"

#include <string.h>
#include <type_traits>

namespace {

// ---------------------------------------------------------------- 16-value stretches

inline int8x16_t bcast4(const int8_t * a) {
    int32_t v;
    memcpy(&v, a, sizeof v);
    return vreinterpretq_s8_s32(vdupq_n_s32(v));
}

inline int8x16_t dup8(const int8_t * a) {
    const int8x8_t v = vld1_s8(a);
    return vcombine_s8(v, v);
}

template <int m> inline int8x16_t lane4(int8x16_t a) {
    return vreinterpretq_s8_s32(vdupq_laneq_s32(vreinterpretq_s32_s8(a), m));
}

// Adds to r[0] (rows 0-3) and r[1] (rows 4-7) the products of 16 values of
// the eight weight rows (vectors w[0..7]) with the plain activation's quants
// a[0..15]. With I = 4 vector v holds 4 bytes of rows 4 (v % 2) .. + 3 at
// value 4 (v / 2); with I = 8, 8 bytes of rows 2 (v % 4) and 2 (v % 4) + 1 at
// value 8 (v / 4).
template <int I> inline void dot16_row(const int8x16_t * w, const int8_t * a, int32x4_t * r) {
    if constexpr (I == 4) {
        for (int t = 0; t < 4; t++) {
            const int8x16_t b = bcast4(a + 4 * t);
            r[0] = vdotq_s32(r[0], w[2 * t], b);
            r[1] = vdotq_s32(r[1], w[2 * t + 1], b);
        }
    } else {
        int32x4_t p[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
        for (int t = 0; t < 2; t++) {
            const int8x16_t b = dup8(a + 8 * t);
            for (int q = 0; q < 4; q++) p[q] = vdotq_s32(p[q], w[4 * t + q], b);
        }
        r[0] = vaddq_s32(r[0], vpaddq_s32(p[0], p[1]));
        r[1] = vaddq_s32(r[1], vpaddq_s32(p[2], p[3]));
    }
}

// The same for the four activation rows of a q8_K group record (qs at ag)
// starting at value v0 (a multiple of 16): r[2 m + h] for activation row m
// and weight rows 4h .. 4h + 3.
template <int I> inline void dot16_group(const int8x16_t * w, const int8_t * ag, int v0, int32x4_t * r) {
    if constexpr (I == 4) {
        for (int t = 0; t < 4; t++) {
            // lane m holds activation row m's values v0 + 4t .. + 3
            const int8x16_t ak = vld1q_s8(ag + 16 * (v0 / 4 + t));
            const int8x16_t b[4] = {lane4<0>(ak), lane4<1>(ak), lane4<2>(ak), lane4<3>(ak)};
            for (int m = 0; m < 4; m++) {
                r[2 * m] = vdotq_s32(r[2 * m], w[2 * t], b[m]);
                r[2 * m + 1] = vdotq_s32(r[2 * m + 1], w[2 * t + 1], b[m]);
            }
        }
    } else {
        // T[p][q]: activation rows 2p, 2p + 1 against weight rows 2q, 2q + 1
        int32x4_t T[2][4];
        for (int p = 0; p < 2; p++) {
            for (int q = 0; q < 4; q++) T[p][q] = vdupq_n_s32(0);
        }
        for (int t = 0; t < 2; t++) {
            const int8_t * at = ag + 32 * (v0 / 8 + t);
            const int8x16_t a01 = vld1q_s8(at), a23 = vld1q_s8(at + 16);
            for (int q = 0; q < 4; q++) {
                T[0][q] = vmmlaq_s32(T[0][q], a01, w[4 * t + q]);
                T[1][q] = vmmlaq_s32(T[1][q], a23, w[4 * t + q]);
            }
        }
        for (int p = 0; p < 2; p++) {
            for (int h = 0; h < 2; h++) {
                const int32x4_t x = T[p][2 * h], y = T[p][2 * h + 1];
                r[2 * (2 * p) + h] = vaddq_s32(r[2 * (2 * p) + h], vcombine_s32(vget_low_s32(x), vget_low_s32(y)));
                r[2 * (2 * p + 1) + h] =
                    vaddq_s32(r[2 * (2 * p + 1) + h], vcombine_s32(vget_high_s32(x), vget_high_s32(y)));
            }
        }
    }
}

inline float32x4_t halves4(const vorn_half * d) {
    const float v[4] = {vorn_cpu_f16_to_f32(d[0]), vorn_cpu_f16_to_f32(d[1]), vorn_cpu_f16_to_f32(d[2]),
                        vorn_cpu_f16_to_f32(d[3])};
    return vld1q_f32(v);
}

inline int32x4_t zero4() { return vdupq_n_s32(0); }

// acc - x y with one rounding (negating the factor is exact).
inline float32x4_t fms(float32x4_t acc, float32x4_t x, float32x4_t y) {
    return vfmaq_f32(acc, x, vnegq_f32(y));
}

// ---------------------------------------------------------------- q4_K and q5_K

// A super-block of a q4_K/q5_K group: scales and mins of the eight
// sub-blocks for rows 0-3 and 4-7, and the quarters' levels (0..15, or 0..31
// with the fifth bit).
template <bool fifth> struct k45_block {
    using group = typename std::conditional<fifth, block_q5_K_group8, block_q4_K_group8>::type;
    const group & g;
    int32x4_t S[8][2], M[8][2];
    uint8x16_t qh[16];

    explicit k45_block(const group & gr) : g(gr) {
        for (int k = 0; k < 8; k++) {
            const uint8_t * q = g.scales + 12 * k;
            int32_t s[8], m[8];
            for (int j = 0; j < 4; j++) {
                s[j] = q[j] & 63;
                m[j] = q[j + 4] & 63;
                s[j + 4] = (q[j + 8] & 15) | ((q[j] >> 6) << 4);
                m[j + 4] = (q[j + 8] >> 4) | ((q[j + 4] >> 6) << 4);
            }
            S[k][0] = vld1q_s32(s); S[k][1] = vld1q_s32(s + 4);
            M[k][0] = vld1q_s32(m); M[k][1] = vld1q_s32(m + 4);
        }
        if constexpr (fifth) {
            for (int v = 0; v < 16; v++) qh[v] = vld1q_u8(g.qh + 16 * v);
        }
    }
    // Quarter c (values 64 c .. 64 c + 63), taken in order 0..3: the low
    // nibbles are sub-block 2c, the high ones 2c + 1; the fifth bits move
    // down two places per quarter.
    void quarter(int c, int8x16_t * lo, int8x16_t * hi) {
        const uint8x16_t nib = vdupq_n_u8(0x0F);
        for (int v = 0; v < 16; v++) {
            const uint8x16_t b = vld1q_u8(g.qs + 256 * c + 16 * v);
            uint8x16_t l = vandq_u8(b, nib), h = vshrq_n_u8(b, 4);
            if constexpr (fifth) {
                const uint8x16_t one = vdupq_n_u8(1);
                l = vorrq_u8(l, vshlq_n_u8(vandq_u8(qh[v], one), 4));
                h = vorrq_u8(h, vshlq_n_u8(vandq_u8(vshrq_n_u8(qh[v], 1), one), 4));
                qh[v] = vshrq_n_u8(qh[v], 2);
            }
            lo[v] = vreinterpretq_s8_u8(l);
            hi[v] = vreinterpretq_s8_u8(h);
        }
    }
};

// The integer minimum term of sub-block sb: M x A, rows 0-3 and 4-7.
inline void add_min(int32x4_t * it, const int32x4_t * M, int A) {
    it[0] = vmlaq_n_s32(it[0], M[0], A);
    it[1] = vmlaq_n_s32(it[1], M[1], A);
}

// gemv: 8x4 adds S_lo dot_lo + S_hi dot_hi once per quarter, 8x8 once per
// sub-block; the minimum term is one integer over the super-block taken off
// at its end, except that the q5_K 8x8 form takes it off per quarter (after
// the quarter's main terms).
template <bool fifth, int I>
void gemv_k45(int n, float * s, const void * vx, const void * vy, int nc) {
    using G = typename k45_block<fifth>::group;
    constexpr bool min_per_quarter = fifth && I == 8;
    const int nb = n / QK_K;
    const block_q8_K * a = (const block_q8_K *) vy;
    for (int x = 0; x < nc / 8; x++) {
        const G * gx = (const G *) vx + (size_t) x * nb;
        float32x4_t acc[2] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
        for (int l = 0; l < nb; l++) {
            k45_block<fifth> blk(gx[l]);
            const float da = a[l].d;
            const float32x4_t dd[2] = {vmulq_n_f32(halves4(gx[l].d), da), vmulq_n_f32(halves4(gx[l].d + 4), da)};
            const float32x4_t dm[2] = {vmulq_n_f32(halves4(gx[l].dmin), da), vmulq_n_f32(halves4(gx[l].dmin + 4), da)};
            int32x4_t im[2] = {zero4(), zero4()};
            for (int c = 0; c < 4; c++) {
                int8x16_t lo[16], hi[16];
                blk.quarter(c, lo, hi);
                const int8_t * aq = a[l].qs + 64 * c;
                int32x4_t dl[2] = {zero4(), zero4()}, dh[2] = {zero4(), zero4()};
                dot16_row<I>(lo, aq, dl);
                dot16_row<I>(lo + 8, aq + 16, dl);
                dot16_row<I>(hi, aq + 32, dh);
                dot16_row<I>(hi + 8, aq + 48, dh);
                for (int h = 0; h < 2; h++) {
                    const int32x4_t tl = vmulq_s32(blk.S[2 * c][h], dl[h]);
                    const int32x4_t th = vmulq_s32(blk.S[2 * c + 1][h], dh[h]);
                    if constexpr (I == 4) {
                        acc[h] = vfmaq_f32(acc[h], vcvtq_f32_s32(vaddq_s32(tl, th)), dd[h]);
                    } else {
                        acc[h] = vfmaq_f32(acc[h], vcvtq_f32_s32(tl), dd[h]);
                        acc[h] = vfmaq_f32(acc[h], vcvtq_f32_s32(th), dd[h]);
                    }
                }
                const int A_lo = a[l].bsums[4 * c] + a[l].bsums[4 * c + 1];
                const int A_hi = a[l].bsums[4 * c + 2] + a[l].bsums[4 * c + 3];
                if constexpr (min_per_quarter) {
                    int32x4_t q[2] = {zero4(), zero4()};
                    add_min(q, blk.M[2 * c], A_lo);
                    add_min(q, blk.M[2 * c + 1], A_hi);
                    for (int h = 0; h < 2; h++) acc[h] = fms(acc[h], vcvtq_f32_s32(q[h]), dm[h]);
                } else {
                    add_min(im, blk.M[2 * c], A_lo);
                    add_min(im, blk.M[2 * c + 1], A_hi);
                }
            }
            if constexpr (!min_per_quarter) {
                for (int h = 0; h < 2; h++) acc[h] = fms(acc[h], vcvtq_f32_s32(im[h]), dm[h]);
            }
        }
        vst1q_f32(s + 8 * x, acc[0]);
        vst1q_f32(s + 8 * x + 4, acc[1]);
    }
}

// gemm, four activation rows per pass: 8x4 as its gemv (main terms per
// quarter, the minimum once per super-block); 8x8 keeps both terms as
// integers over the super-block and at its end takes off the minimum term,
// then adds the main one.
template <bool fifth, int I>
void gemm_k45(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    using G = typename k45_block<fifth>::group;
    const int nb = n / QK_K;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_K_group4 * a = (const block_q8_K_group4 *) vy + (size_t) y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const G * gx = (const G *) vx + (size_t) x * nb;
            float32x4_t acc[8];
            for (int i = 0; i < 8; i++) acc[i] = vdupq_n_f32(0.0f);
            for (int l = 0; l < nb; l++) {
                k45_block<fifth> blk(gx[l]);
                const float32x4_t d[2] = {halves4(gx[l].d), halves4(gx[l].d + 4)};
                const float32x4_t dmin[2] = {halves4(gx[l].dmin), halves4(gx[l].dmin + 4)};
                int32x4_t im[8], isum[8];
                for (int i = 0; i < 8; i++) im[i] = isum[i] = zero4();
                for (int c = 0; c < 4; c++) {
                    int8x16_t lo[16], hi[16];
                    blk.quarter(c, lo, hi);
                    int32x4_t dl[8], dh[8];
                    for (int i = 0; i < 8; i++) dl[i] = dh[i] = zero4();
                    dot16_group<I>(lo, a[l].qs, 64 * c, dl);
                    dot16_group<I>(lo + 8, a[l].qs, 64 * c + 16, dl);
                    dot16_group<I>(hi, a[l].qs, 64 * c + 32, dh);
                    dot16_group<I>(hi + 8, a[l].qs, 64 * c + 48, dh);
                    for (int m = 0; m < 4; m++) {
                        const int16_t * bsum = a[l].bsums + 16 * c + 4 * m;
                        for (int h = 0; h < 2; h++) {
                            const int32x4_t t = vmlaq_s32(vmulq_s32(blk.S[2 * c][h], dl[2 * m + h]),
                                                          blk.S[2 * c + 1][h], dh[2 * m + h]);
                            if constexpr (I == 4) {
                                const float32x4_t dd = vmulq_n_f32(d[h], a[l].d[m]);
                                acc[2 * m + h] = vfmaq_f32(acc[2 * m + h], vcvtq_f32_s32(t), dd);
                            } else {
                                isum[2 * m + h] = vaddq_s32(isum[2 * m + h], t);
                            }
                        }
                        add_min(im + 2 * m, blk.M[2 * c], bsum[0] + bsum[1]);
                        add_min(im + 2 * m, blk.M[2 * c + 1], bsum[2] + bsum[3]);
                    }
                }
                for (int m = 0; m < 4; m++) {
                    for (int h = 0; h < 2; h++) {
                        float32x4_t & r = acc[2 * m + h];
                        r = fms(r, vcvtq_f32_s32(im[2 * m + h]), vmulq_n_f32(dmin[h], a[l].d[m]));
                        if constexpr (I == 8) {
                            r = vfmaq_f32(r, vcvtq_f32_s32(isum[2 * m + h]), vmulq_n_f32(d[h], a[l].d[m]));
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                vst1q_f32(s + (size_t) (4 * y + m) * bs + 8 * x, acc[2 * m]);
                vst1q_f32(s + (size_t) (4 * y + m) * bs + 8 * x + 4, acc[2 * m + 1]);
            }
        }
    }
}

// ---------------------------------------------------------------- q6_K

// A super-block of a q6_K group. Quarter Q = 2 h + p covers ql bytes
// 64 h + 32 p .. + 31 of every row: its low nibbles are values
// 128 h + 32 p .. + 31, its high nibbles the values 64 further, each run of
// 32 spanning two 16-value scales; the two high bits come from qh bytes
// 32 h .. 32 h + 31 at shift 2 p (low nibbles) and 2 p + 4 (high).
struct q6_block {
    const block_q6_K_group8 & g;
    explicit q6_block(const block_q6_K_group8 & gr) : g(gr) {}
    static int first_value(int Q) { return 128 * (Q / 2) + 32 * (Q % 2); }
    // Levels 0..63, or q - 32 when centred.
    void quarter(int Q, bool centred, int8x16_t * lo, int8x16_t * hi) const {
        const int h = Q / 2, p = Q % 2;
        const uint8x16_t nib = vdupq_n_u8(0x0F), two = vdupq_n_u8(0x30);
        const int8x16_t down = vdupq_n_s8((int8_t) -(2 * p)); // right shift by 2 p
        for (int v = 0; v < 16; v++) {
            const uint8x16_t b = vld1q_u8(g.ql + 512 * h + 256 * p + 16 * v);
            const uint8x16_t q = vshlq_u8(vld1q_u8(g.qh + 256 * h + 16 * v), down);
            uint8x16_t l = vorrq_u8(vandq_u8(b, nib), vandq_u8(vshlq_n_u8(q, 4), two));
            uint8x16_t u = vorrq_u8(vshrq_n_u8(b, 4), vandq_u8(q, two));
            if (centred) {
                l = vsubq_u8(l, vdupq_n_u8(32));
                u = vsubq_u8(u, vdupq_n_u8(32));
            }
            lo[v] = vreinterpretq_s8_u8(l);
            hi[v] = vreinterpretq_s8_u8(u);
        }
    }
    // The int8 scales of sub-block sb for rows 0-3 and 4-7.
    void scales(int sb, int32x4_t * sc) const {
        const int16x8_t w = vmovl_s8(vld1_s8(g.scales + 8 * sb));
        sc[0] = vmovl_s16(vget_low_s16(w));
        sc[1] = vmovl_s16(vget_high_s16(w));
    }
};

// gemv: unsigned levels; one integer over the super-block,
// sum of sc x dot less 32 x sum of sc x (activation's 16-value sums), then
// acc + (d x d_a) x float(it), multiply and add rounded separately.
template <int I>
void gemv_q6(int n, float * s, const void * vx, const void * vy, int nc) {
    const int nb = n / QK_K;
    const block_q8_K * a = (const block_q8_K *) vy;
    for (int x = 0; x < nc / 8; x++) {
        const block_q6_K_group8 * gx = (const block_q6_K_group8 *) vx + (size_t) x * nb;
        float32x4_t acc[2] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
        for (int l = 0; l < nb; l++) {
            const q6_block blk(gx[l]);
            int32x4_t it[2] = {zero4(), zero4()}, off[2] = {zero4(), zero4()};
            for (int Q = 0; Q < 4; Q++) {
                int8x16_t lo[16], hi[16];
                blk.quarter(Q, false, lo, hi);
                const int v0 = q6_block::first_value(Q);
                // the four 16-value stretches of the quarter: low run, high run
                const int8x16_t * w[4] = {lo, lo + 8, hi, hi + 8};
                const int first[4] = {v0, v0 + 16, v0 + 64, v0 + 80};
                for (int k = 0; k < 4; k++) {
                    int32x4_t dot[2] = {zero4(), zero4()}, sc[2];
                    dot16_row<I>(w[k], a[l].qs + first[k], dot);
                    blk.scales(first[k] / 16, sc);
                    const int A = a[l].bsums[first[k] / 16];
                    for (int h = 0; h < 2; h++) {
                        it[h] = vmlaq_s32(it[h], sc[h], dot[h]);
                        off[h] = vmlaq_n_s32(off[h], sc[h], A);
                    }
                }
            }
            const float32x4_t d[2] = {halves4(gx[l].d), halves4(gx[l].d + 4)};
            for (int h = 0; h < 2; h++) {
                const int32x4_t t = vsubq_s32(it[h], vshlq_n_s32(off[h], 5));
                acc[h] = vaddq_f32(acc[h], vmulq_f32(vmulq_n_f32(d[h], a[l].d), vcvtq_f32_s32(t)));
            }
        }
        vst1q_f32(s + 8 * x, acc[0]);
        vst1q_f32(s + 8 * x + 4, acc[1]);
    }
}

// gemm: the levels enter as q - 32; one integer over the super-block, then
// acc += (d x d_a) x float(it), fused.
template <int I>
void gemm_q6(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK_K;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_K_group4 * a = (const block_q8_K_group4 *) vy + (size_t) y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const block_q6_K_group8 * gx = (const block_q6_K_group8 *) vx + (size_t) x * nb;
            float32x4_t acc[8];
            for (int i = 0; i < 8; i++) acc[i] = vdupq_n_f32(0.0f);
            for (int l = 0; l < nb; l++) {
                const q6_block blk(gx[l]);
                int32x4_t it[8];
                for (int i = 0; i < 8; i++) it[i] = zero4();
                for (int Q = 0; Q < 4; Q++) {
                    int8x16_t lo[16], hi[16];
                    blk.quarter(Q, true, lo, hi);
                    const int v0 = q6_block::first_value(Q);
                    const int8x16_t * w[4] = {lo, lo + 8, hi, hi + 8};
                    const int first[4] = {v0, v0 + 16, v0 + 64, v0 + 80};
                    for (int k = 0; k < 4; k++) {
                        int32x4_t dot[8], sc[2];
                        for (int i = 0; i < 8; i++) dot[i] = zero4();
                        dot16_group<I>(w[k], a[l].qs, first[k], dot);
                        blk.scales(first[k] / 16, sc);
                        for (int i = 0; i < 8; i++) it[i] = vmlaq_s32(it[i], sc[i % 2], dot[i]);
                    }
                }
                const float32x4_t d[2] = {halves4(gx[l].d), halves4(gx[l].d + 4)};
                for (int i = 0; i < 8; i++) {
                    acc[i] = vfmaq_f32(acc[i], vcvtq_f32_s32(it[i]), vmulq_n_f32(d[i % 2], a[l].d[i / 2]));
                }
            }
            for (int m = 0; m < 4; m++) {
                vst1q_f32(s + (size_t) (4 * y + m) * bs + 8 * x, acc[2 * m]);
                vst1q_f32(s + (size_t) (4 * y + m) * bs + 8 * x + 4, acc[2 * m + 1]);
            }
        }
    }
}

} // namespace

#define VORN_ARM_K(name, gemv_t, gemm_t)                                                                        \
    void vorn_gemv_##name(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {           \
        gemv_t(n, s, vx, vy, nc);                                                                               \
    }                                                                                                           \
    void vorn_gemm_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {     \
        gemm_t(n, s, bs, vx, vy, nr, nc);                                                                       \
    }

VORN_ARM_K(q4_K_8x4_q8_K, (gemv_k45<false, 4>), (gemm_k45<false, 4>))
VORN_ARM_K(q4_K_8x8_q8_K, (gemv_k45<false, 8>), (gemm_k45<false, 8>))
VORN_ARM_K(q5_K_8x4_q8_K, (gemv_k45<true, 4>), (gemm_k45<true, 4>))
VORN_ARM_K(q5_K_8x8_q8_K, (gemv_k45<true, 8>), (gemm_k45<true, 8>))
VORN_ARM_K(q6_K_8x4_q8_K, gemv_q6<4>, gemm_q6<4>)
VORN_ARM_K(q6_K_8x8_q8_K, gemv_q6<8>, gemm_q6<8>)

#endif
