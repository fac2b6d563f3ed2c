// Portable repacked kernels. Each weight row's quant bytes are taken I at a
// time (a chunk); the exact integer sum of a chunk's products is scaled by
// the weight scale first and then added with the activation scale in one
// fused multiply-add, so the float result is fixed by the chunk order.

#include "repack.h"

#include <math.h>
#include <string.h>
#include <type_traits>

namespace {

inline float h2f(vorn_quant_half h) { return vorn_cpu_f16_to_f32(h); }

// 2^(e - 128): half the E8M0 value, because the level table is doubled.
inline float e8m0_half(uint8_t e) {
    const uint32_t bits = e >= 2 ? (uint32_t) (e - 1) << 23 : (e == 0 ? 0x200000u : 0x400000u);
    return vorn_fp32_from_bits(bits);
}

// ---------------------------------------------------------------- 32-value blocks

// The decoding of one weight format: its group record, row scale and level
// of a nibble (or byte).
template <int R> struct q4_0_dec {
    using group = typename std::conditional<R == 4, block_q4_0_group4, block_q4_0_group8>::type;
    static constexpr bool nibbles = true;
    static float scale(const group & g, int j) { return h2f(g.d[j]); }
    // The stored nibble read as a signed 4-bit number is the level minus 8.
    static int lo(uint8_t b) { return (int8_t) (uint8_t) (b << 4) >> 4; }
    static int hi(uint8_t b) { return (int8_t) (b & 0xF0) >> 4; }
};
template <int R> struct iq4_nl_dec {
    using group = typename std::conditional<R == 4, block_iq4_nl_group4, block_iq4_nl_group8>::type;
    static constexpr bool nibbles = true;
    static float scale(const group & g, int j) { return h2f(g.d[j]); }
    static int lo(uint8_t b) { return kvalues_iq4nl[b & 15]; }
    static int hi(uint8_t b) { return kvalues_iq4nl[b >> 4]; }
};
template <int R> struct mxfp4_dec {
    using group = typename std::conditional<R == 4, block_mxfp4_group4, block_mxfp4_group8>::type;
    static constexpr bool nibbles = true;
    static float scale(const group & g, int j) { return e8m0_half(g.e[j]); }
    static int lo(uint8_t b) { return kvalues_fp4[b & 15]; }
    static int hi(uint8_t b) { return kvalues_fp4[b >> 4]; }
};
template <int R> struct q8_0_dec {
    using group = block_q8_0_group4;
    static constexpr bool nibbles = false;
    static float scale(const group & g, int j) { return h2f(g.d[j]); }
    static int lo(uint8_t b) { return (int8_t) b; }
    static int hi(uint8_t) { return 0; }
};

// Integer sum of chunk k of weight row j against activation values taken by
// act(v) (value v of the activation row).
template <typename D, int R, int I, typename A>
inline int chunk32(const typename D::group & g, int k, int j, A act) {
    const uint8_t * q = (const uint8_t *) g.qs + (k * R + j) * I;
    int isum = 0;
    for (int i = 0; i < I; i++) {
        isum += D::lo(q[i]) * act(I * k + i);
        if (D::nibbles) {
            isum += D::hi(q[i]) * act(I * k + i + 16);
        }
    }
    return isum;
}

template <typename D, int R, int I>
void gemv32(int n, float * s, const void * vx, const void * vy, int nc) {
    using G = typename D::group;
    const int nb = n / 32;
    const int nchunks = (D::nibbles ? 16 : 32) / I;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    for (int x = 0; x < nc / R; x++) {
        const G * g = (const G *) vx + (size_t) x * nb;
        float sum[R] = {};
        for (int l = 0; l < nb; l++) {
            const float da = h2f(a[l].d);
            const int8_t * aq = a[l].qs;
            for (int k = 0; k < nchunks; k++) {
                for (int j = 0; j < R; j++) {
                    const int isum = chunk32<D, R, I>(g[l], k, j, [aq](int v) { return (int) aq[v]; });
                    sum[j] = fmaf((float) isum * D::scale(g[l], j), da, sum[j]);
                }
            }
        }
        for (int j = 0; j < R; j++) {
            s[R * x + j] = sum[j];
        }
    }
}

template <typename D, int R, int I>
void gemm32(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    using G = typename D::group;
    const int nb = n / 32;
    const int nchunks = (D::nibbles ? 16 : 32) / I;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_0_group4 * a = (const block_q8_0_group4 *) vy + (size_t) y * nb;
        for (int x = 0; x < nc / R; x++) {
            const G * g = (const G *) vx + (size_t) x * nb;
            float sum[4][R] = {};
            for (int l = 0; l < nb; l++) {
                const int8_t * aq = a[l].qs;
                for (int k = 0; k < nchunks; k++) {
                    for (int m = 0; m < 4; m++) {
                        const float da = h2f(a[l].d[m]);
                        auto act = [aq, m](int v) { return (int) aq[4 * I * (v / I) + I * m + v % I]; };
                        for (int j = 0; j < R; j++) {
                            const int isum = chunk32<D, R, I>(g[l], k, j, act);
                            sum[m][j] = fmaf((float) isum * D::scale(g[l], j), da, sum[m][j]);
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < R; j++) {
                    s[(size_t) (4 * y + m) * bs + R * x + j] = sum[m][j];
                }
            }
        }
    }
}

// ---------------------------------------------------------------- super-blocks

// The activation of a K kernel: quants by value index, d, and the 16-value sums.
struct act_row {
    const block_q8_K * b;
    int q(int v) const { return b->qs[v]; }
    float d() const { return b->d; }
    int sum16(int s) const { return b->bsums[s]; }
};
template <int I> struct act_group {
    const block_q8_K_group4 * b;
    int m;
    int q(int v) const { return b->qs[4 * I * (v / I) + I * m + v % I]; }
    float d() const { return b->d[m]; }
    int sum16(int s) const { return b->bsums[16 * (s / 4) + 4 * m + s % 4]; }
};

// Byte b of row j's interleaved L-byte field.
template <int I>
inline uint8_t rr_byte(const uint8_t * field, int j, int b) {
    return field[((b / I) * 8 + j) * I + b % I];
}

// Scale and min of sub-block k of row j from the regrouped q4_K/q5_K scales.
inline void k4_scale_min(const uint8_t * scales, int k, int j, int & sc, int & mn) {
    const uint8_t * q = scales + 12 * k;
    if (j < 4) {
        sc = q[j] & 63;
        mn = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 15) | ((q[j - 4] >> 6) << 4);
        mn = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// One super-block of q4_K/q5_K, weight row j against activation a: adds the
// chunk terms to sumf and the minimum terms to summ.
template <int I, bool fifth, typename G, typename A>
inline void k45_block(const G & g, int j, const A & a, float & sumf, float & summ) {
    const float d = h2f(g.d[j]), dmin = h2f(g.dmin[j]), da = a.d();
    int S[8], M[8];
    for (int k = 0; k < 8; k++) {
        k4_scale_min(g.scales, k, j, S[k], M[k]);
    }
    for (int k = 0; k < 128 / I; k++) {
        const int o0 = I * k, c = o0 / 32;
        int slo = 0, shi = 0;
        for (int i = 0; i < I; i++) {
            const int o = o0 + i, t = o % 32;
            const uint8_t b = rr_byte<I>(g.qs, j, o);
            int lo = b & 15, hi = b >> 4;
            if constexpr (fifth) {
                const uint8_t h = rr_byte<I>(((const block_q5_K_group8 &) g).qh, j, t);
                lo += 16 * ((h >> (2 * c)) & 1);
                hi += 16 * ((h >> (2 * c + 1)) & 1);
            }
            slo += lo * a.q(64 * c + t);
            shi += hi * a.q(64 * c + 32 + t);
        }
        const int isum = S[2 * c] * slo + S[2 * c + 1] * shi;
        sumf = fmaf((float) isum * d, da, sumf);
    }
    for (int sb = 0; sb < 8; sb++) {
        const int A_sb = a.sum16(2 * sb) + a.sum16(2 * sb + 1);
        summ = fmaf(dmin * (float) (M[sb] * A_sb), da, summ);
    }
}

template <int I, typename A>
inline void q6_block(const block_q6_K_group8 & g, int j, const A & a, float & sumf, float &) {
    const float d = h2f(g.d[j]), da = a.d();
    for (int k = 0; k < 128 / I; k++) {
        const int o0 = I * k, h = o0 / 64;
        const int vlo0 = 128 * h + o0 % 64, vhi0 = vlo0 + 64;
        int slo = 0, shi = 0;
        for (int i = 0; i < I; i++) {
            const int o = o0 + i;
            const uint8_t b = rr_byte<I>(g.ql, j, o);
            const uint8_t qh = rr_byte<I>(g.qh, j, 32 * h + o % 32);
            const int shift = 2 * ((o % 64) / 32);
            const int lo = ((b & 15) | (((qh >> shift) & 3) << 4)) - 32;
            const int hi = ((b >> 4) | (((qh >> (shift + 4)) & 3) << 4)) - 32;
            slo += lo * a.q(vlo0 + i);
            shi += hi * a.q(vhi0 + i);
        }
        const int isum = g.scales[8 * (vlo0 / 16) + j] * slo + g.scales[8 * (vhi0 / 16) + j] * shi;
        sumf = fmaf((float) isum * d, da, sumf);
    }
}

template <bool fused_min, typename A>
inline void q2_block(const block_q2_K_group8 & g, int j, const A & a, float & sumf, float & summ) {
    const float d = h2f(g.d[j]), dmin = h2f(g.dmin[j]), da = a.d();
    auto scale_byte = [&](int sb) { return g.scales[16 * (sb / 2) + 2 * j + sb % 2]; };
    for (int k = 0; k < 8; k++) {
        const int o0 = 8 * k, h = o0 / 32, t0 = o0 % 32;
        int isum = 0;
        for (int p = 0; p < 4; p++) {
            const int sb = 8 * h + 2 * p + (t0 >= 16);
            int sum = 0;
            for (int i = 0; i < 8; i++) {
                const int q = (rr_byte<8>(g.qs, j, o0 + i) >> (2 * p)) & 3;
                sum += q * a.q(128 * h + 32 * p + t0 + i);
            }
            isum += (scale_byte(sb) & 15) * sum;
        }
        sumf = fmaf((float) isum * d, da, sumf);
    }
    for (int t = 0; t < 8; t++) {
        const int it = (scale_byte(2 * t) >> 4) * a.sum16(2 * t) + (scale_byte(2 * t + 1) >> 4) * a.sum16(2 * t + 1);
        if (fused_min) {
            summ = fmaf((float) it * dmin, da, summ);
        } else {
            const float term = (float) it * dmin * da;
            summ = summ + term;
        }
    }
}

// The loops of every K kernel around one super-block step.
template <typename G, int I, typename Step>
void gemv_k(int n, float * s, const void * vx, const void * vy, int nc, Step step) {
    const int nb = n / QK_K;
    const block_q8_K * a = (const block_q8_K *) vy;
    for (int x = 0; x < nc / 8; x++) {
        const G * g = (const G *) vx + (size_t) x * nb;
        float sumf[8] = {}, summ[8] = {};
        for (int l = 0; l < nb; l++) {
            for (int j = 0; j < 8; j++) {
                step(g[l], j, act_row{&a[l]}, sumf[j], summ[j]);
            }
        }
        for (int j = 0; j < 8; j++) {
            s[8 * x + j] = sumf[j] - summ[j];
        }
    }
}

template <typename G, int I, typename Step>
void gemm_k(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, Step step) {
    const int nb = n / QK_K;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_K_group4 * a = (const block_q8_K_group4 *) vy + (size_t) y * nb;
        for (int x = 0; x < nc / 8; x++) {
            const G * g = (const G *) vx + (size_t) x * nb;
            float sumf[4][8] = {}, summ[4][8] = {};
            for (int l = 0; l < nb; l++) {
                for (int m = 0; m < 4; m++) {
                    for (int j = 0; j < 8; j++) {
                        step(g[l], j, act_group<I>{&a[l], m}, sumf[m][j], summ[m][j]);
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < 8; j++) {
                    s[(size_t) (4 * y + m) * bs + 8 * x + j] = sumf[m][j] - summ[m][j];
                }
            }
        }
    }
}

#define STEP(fn) [](const auto & g, int j, const auto & a, float & f, float & m) { fn(g, j, a, f, m); }

} // namespace

// ---------------------------------------------------------------- entry points

#define KERNELS_32(name, dec, R, I)                                                                          \
    void vorn_gemv_##name(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {        \
        gemv32<dec<R>, R, I>(n, s, vx, vy, nc);                                                              \
    }                                                                                                        \
    void vorn_gemm_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {  \
        gemm32<dec<R>, R, I>(n, s, bs, vx, vy, nr, nc);                                                      \
    }

KERNELS_32(q4_0_4x4_q8_0_generic, q4_0_dec, 4, 4)
KERNELS_32(q4_0_4x8_q8_0_generic, q4_0_dec, 4, 8)
KERNELS_32(q4_0_8x8_q8_0_generic, q4_0_dec, 8, 8)
KERNELS_32(q8_0_4x4_q8_0_generic, q8_0_dec, 4, 4)
KERNELS_32(q8_0_4x8_q8_0_generic, q8_0_dec, 4, 8)
KERNELS_32(iq4_nl_4x4_q8_0_generic, iq4_nl_dec, 4, 4)
KERNELS_32(iq4_nl_8x8_q8_0, iq4_nl_dec, 8, 8)
KERNELS_32(mxfp4_4x4_q8_0_generic, mxfp4_dec, 4, 4)
KERNELS_32(mxfp4_8x8_q8_0, mxfp4_dec, 8, 8)

#define KERNELS_K(name, G, I, gv_step, gm_step)                                                              \
    void vorn_gemv_##name(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {        \
        gemv_k<G, I>(n, s, vx, vy, nc, STEP(gv_step));                                                       \
    }                                                                                                        \
    void vorn_gemm_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {  \
        gemm_k<G, I>(n, s, bs, vx, vy, nr, nc, STEP(gm_step));                                               \
    }

KERNELS_K(q4_K_8x4_q8_K_generic, block_q4_K_group8, 4, (k45_block<4, false>), (k45_block<4, false>))
KERNELS_K(q4_K_8x8_q8_K_generic, block_q4_K_group8, 8, (k45_block<8, false>), (k45_block<8, false>))
KERNELS_K(q5_K_8x4_q8_K_generic, block_q5_K_group8, 4, (k45_block<4, true>), (k45_block<4, true>))
KERNELS_K(q5_K_8x8_q8_K_generic, block_q5_K_group8, 8, (k45_block<8, true>), (k45_block<8, true>))
KERNELS_K(q6_K_8x4_q8_K_generic, block_q6_K_group8, 4, q6_block<4>, q6_block<4>)
KERNELS_K(q6_K_8x8_q8_K_generic, block_q6_K_group8, 8, q6_block<8>, q6_block<8>)
KERNELS_K(q2_K_8x8_q8_K, block_q2_K_group8, 8, q2_block<false>, q2_block<true>)
