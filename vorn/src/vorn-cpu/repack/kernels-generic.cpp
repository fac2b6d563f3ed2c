// Portable repacked kernels. Each weight row's quant bytes are taken I at a
// time (a chunk); the exact integer sum of a chunk's products is scaled by
// the weight scale first and then added with the activation scale in one
// fused multiply-add, so the float result is fixed by the chunk order.

#include "repack.h"
#include "../arch/generic/qsum.h"

#include <math.h>
#include <string.h>
#include <type_traits>

namespace {

inline float h2f(vorn_half h) { return vorn_cpu_f16_to_f32(h); }

// 2^(e - 128): half the E8M0 value, because the level table is doubled.
inline float e8m0_half(uint8_t e) {
    const uint32_t bits = e >= 2 ? (uint32_t) (e - 1) << 23 : (e == 0 ? 0x200000u : 0x400000u);
    return vorn_fp32_from_bits(bits);
}

// ---------------------------------------------------------------- 32-value blocks

// Levels of a plain nibble block through a 16-entry table, in value order.
inline void table_levels(const int8_t * table, const uint8_t * b, int8_t * L) {
    for (int i = 0; i < 16; i++) {
        L[i] = table[b[i] & 15];
        L[i + 16] = table[b[i] >> 4];
    }
}

// The decoding of one weight format: its group record, row scale and the
// levels of a block's quant bytes.
template <int R> struct q4_0_dec {
    using group = std::conditional_t<R == 4, block_q4_0_group4, block_q4_0_group8>;
    static constexpr bool nibbles = true;
    static float scale(const group & g, int j) { return h2f(g.d[j]); }
    // The stored bytes are the plain ones XOR 0x88.
    static void levels(uint8_t * b, int8_t * L) {
        for (int i = 0; i < 16; i++) b[i] ^= 0x88;
        vorn_qsum_plain::nibbles(b, 8, L);
    }
};
// The table formats: each nibble through a 16-entry level table.
template <const int8_t * table> struct table_dec {
    static constexpr bool nibbles = true;
    static void levels(const uint8_t * b, int8_t * L) { table_levels(table, b, L); }
};
template <int R> struct iq4_nl_dec : table_dec<kvalues_iq4nl> {
    using group = std::conditional_t<R == 4, block_iq4_nl_group4, block_iq4_nl_group8>;
    static float scale(const group & g, int j) { return h2f(g.d[j]); }
};
template <int R> struct mxfp4_dec : table_dec<kvalues_fp4> {
    using group = std::conditional_t<R == 4, block_mxfp4_group4, block_mxfp4_group8>;
    static float scale(const group & g, int j) { return e8m0_half(g.e[j]); }
};
template <int R> struct q8_0_dec {
    using group = block_q8_0_group4;
    static constexpr bool nibbles = false;
    static float scale(const group & g, int j) { return h2f(g.d[j]); }
};

// ---------------------------------------------------------------- the loops

// The loops of every portable kernel around one block step: nc / R weight
// groups of R rows, activation blocks of QK values (q8_0 or q8_K records).
// The step adds one block's terms to the sums of each output; with a
// minimum term the output is sumf - summ.
template <int QK> struct act_records;
template <> struct act_records<32> { using row = block_q8_0; using group = block_q8_0_group4; };
template <> struct act_records<QK_K> { using row = block_q8_K; using group = block_q8_K_group4; };

template <typename G, int R, int QK, bool has_min, typename Step>
void gemv_loops(int n, float * s, const void * vx, const void * vy, int nc, Step step) {
    using A = typename act_records<QK>::row;
    const int nb = n / QK;
    const A * a = (const A *) vy;
    for (int x = 0; x < nc / R; x++) {
        const G * g = (const G *) vx + (size_t) x * nb;
        float sumf[R] = {}, summ[R] = {};
        for (int l = 0; l < nb; l++) {
            step(g[l], a[l], sumf, summ);
        }
        for (int j = 0; j < R; j++) {
            s[R * x + j] = has_min ? sumf[j] - summ[j] : sumf[j];
        }
    }
}

template <typename G, int R, int QK, bool has_min, typename Step>
void gemm_loops(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, Step step) {
    using A = typename act_records<QK>::group;
    const int nb = n / QK;
    for (int y = 0; y < nr / 4; y++) {
        const A * a = (const A *) vy + (size_t) y * nb;
        for (int x = 0; x < nc / R; x++) {
            const G * g = (const G *) vx + (size_t) x * nb;
            float sumf[4][R] = {}, summ[4][R] = {};
            for (int l = 0; l < nb; l++) {
                step(g[l], a[l], sumf, summ);
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < R; j++) {
                    s[(size_t) (4 * y + m) * bs + R * x + j] = has_min ? sumf[m][j] - summ[m][j] : sumf[m][j];
                }
            }
        }
    }
}

// ---------------------------------------------------------------- 32-value kernels

// The 32 levels of weight row j of a group in value order: its chunks
// gathered back into the plain 16 (or 32) quant bytes, then decoded.
template <typename D, int R, int I>
inline void weight_levels(const typename D::group & g, int j, int8_t * W) {
    const uint8_t * qs = (const uint8_t *) g.qs;
    constexpr int bytes = D::nibbles ? 16 : 32;
    uint8_t plain[32];
    for (int k = 0; k < bytes / I; k++) {
        memcpy(plain + I * k, qs + (k * R + j) * I, I);
    }
    if constexpr (D::nibbles) {
        D::levels(plain, W);
    } else {
        memcpy(W, plain, 32);
    }
}

// One block of weight row j against one activation row (both in value
// order): each chunk's exact sum from the sums of the eight runs of four
// values (a nibble chunk k pairs values I k .. I k + I - 1 with those 16
// further), then one fused step per chunk.
template <typename D, int I>
inline float block_terms(const int8_t * W, const int8_t * A, float dw, float da, float sum) {
    int32_t q[8];
    vorn_qsum_plain::runs32<4>(W, A, q);
    constexpr int nchunks = (D::nibbles ? 16 : 32) / I;
    for (int k = 0; k < nchunks; k++) {
        int32_t isum = 0;
        for (int r = k * I / 4; r < (k + 1) * I / 4; r++) {
            isum += q[r] + (D::nibbles ? q[r + 4] : 0);
        }
        sum = fmaf((float) isum * dw, da, sum);
    }
    return sum;
}

template <typename D, int R, int I>
void gemv32(int n, float * s, const void * vx, const void * vy, int nc) {
    gemv_loops<typename D::group, R, 32, false>(n, s, vx, vy, nc,
        [](const typename D::group & g, const block_q8_0 & a, float * sum, float *) {
            const float da = h2f(a.d);
            int8_t W[32];
            for (int j = 0; j < R; j++) {
                weight_levels<D, R, I>(g, j, W);
                sum[j] = block_terms<D, I>(W, a.qs, D::scale(g, j), da, sum[j]);
            }
        });
}

template <typename D, int R, int I>
void gemm32(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_loops<typename D::group, R, 32, false>(n, s, bs, vx, vy, nr, nc,
        [](const typename D::group & g, const block_q8_0_group4 & a, float (*sum)[R], float (*)[R]) {
            int8_t A[4][32], W[R][32];
            float da[4], dw[R];
            for (int m = 0; m < 4; m++) {
                for (int c = 0; c < 32 / I; c++) {
                    memcpy(A[m] + I * c, a.qs + 4 * I * c + I * m, I);
                }
                da[m] = h2f(a.d[m]);
            }
            for (int j = 0; j < R; j++) {
                weight_levels<D, R, I>(g, j, W[j]);
                dw[j] = D::scale(g, j);
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < R; j++) {
                    sum[m][j] = block_terms<D, I>(W[j], A[m], dw[j], da[m], sum[m][j]);
                }
            }
        });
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

// q4_K, q5_K and q6_K weight rows in run order: chunk k of the row's quant
// bytes (I of them) gives two runs of I values, those of its low nibbles and
// those of its high nibbles, each with its own sub-block scale.
template <int I, bool fifth>
struct k45_runs {
    using group = std::conditional_t<fifth, block_q5_K_group8, block_q4_K_group8>;
    static constexpr bool has_min = true;
    // activation value of position i of run 2k (low) or 2k + 1 (high)
    static int value(int k, int i, bool hi) { return 64 * (I * k / 32) + I * k % 32 + i + (hi ? 32 : 0); }
    static void weight(const group & g, int j, int8_t * W, int * SR, int * M) {
        int S[8];
        for (int k = 0; k < 8; k++) {
            k4_scale_min(g.scales, k, j, S[k], M[k]);
        }
        for (int k = 0; k < 128 / I; k++) {
            const int c = I * k / 32, t0 = I * k % 32;
            const uint8_t * b = g.qs + (k * 8 + j) * I;
            for (int i = 0; i < I; i++) {
                int lo = b[i] & 15, hi = b[i] >> 4;
                if constexpr (fifth) {
                    const uint8_t h = g.qh[((t0 / I) * 8 + j) * I + i];
                    lo += 16 * ((h >> (2 * c)) & 1);
                    hi += 16 * ((h >> (2 * c + 1)) & 1);
                }
                W[2 * I * k + i] = (int8_t) lo;
                W[2 * I * k + I + i] = (int8_t) hi;
            }
            SR[2 * k] = S[2 * c];
            SR[2 * k + 1] = S[2 * c + 1];
        }
    }
    static float dmin(const group & g, int j) { return h2f(g.dmin[j]); }
};

template <int I>
struct q6_runs {
    using group = block_q6_K_group8;
    static constexpr bool has_min = false;
    static int value(int k, int i, bool hi) { return 128 * (I * k / 64) + I * k % 64 + i + (hi ? 64 : 0); }
    static void weight(const group & g, int j, int8_t * W, int * SR, int *) {
        for (int k = 0; k < 128 / I; k++) {
            const int o0 = I * k, h = o0 / 64;
            const int vlo0 = 128 * h + o0 % 64;
            const uint8_t * b = g.ql + (k * 8 + j) * I;
            for (int i = 0; i < I; i++) {
                const int o = o0 + i, t = 32 * h + o % 32;
                const uint8_t qh = g.qh[((t / I) * 8 + j) * I + t % I];
                const int shift = 2 * ((o % 64) / 32);
                W[2 * I * k + i] = (int8_t) (((b[i] & 15) | (((qh >> shift) & 3) << 4)) - 32);
                W[2 * I * k + I + i] = (int8_t) (((b[i] >> 4) | (((qh >> (shift + 4)) & 3) << 4)) - 32);
            }
            SR[2 * k] = g.scales[8 * (vlo0 / 16) + j];
            SR[2 * k + 1] = g.scales[8 * ((vlo0 + 64) / 16) + j];
        }
    }
    static float dmin(const group &, int) { return 0.0f; }
};

// One super-block of one weight row (runs W, run scales SR, mins M) against
// one activation row (runs A): a fused step per chunk, then the minimum terms
// from the activation's 16-value sums.
template <typename K, int I, typename Act>
inline void k_runs_block(const int8_t * W, const int * SR, const int * M, float d, float dmin, const int8_t * A,
                         const Act & a, float & sumf, float & summ) {
    int32_t sub[2 * 128 / 4];
    for (int st = 0; st < 8; st++) {
        vorn_qsum_plain::runs32<I>(W + 32 * st, A + 32 * st, sub + st * (32 / I));
    }
    const float da = a.d();
    for (int k = 0; k < 128 / I; k++) {
        const int isum = SR[2 * k] * sub[2 * k] + SR[2 * k + 1] * sub[2 * k + 1];
        sumf = fmaf((float) isum * d, da, sumf);
    }
    if constexpr (K::has_min) {
        for (int sb = 0; sb < 8; sb++) {
            const int A_sb = a.sum16(2 * sb) + a.sum16(2 * sb + 1);
            summ = fmaf(dmin * (float) (M[sb] * A_sb), da, summ);
        }
    }
}

template <typename K, int I, typename Act>
inline void act_runs_k(const Act & a, int8_t * A) {
    for (int k = 0; k < 128 / I; k++) {
        for (int i = 0; i < I; i++) {
            A[2 * I * k + i] = (int8_t) a.q(K::value(k, i, false));
            A[2 * I * k + I + i] = (int8_t) a.q(K::value(k, i, true));
        }
    }
}

template <typename K, int I>
void gemv_k_runs(int n, float * s, const void * vx, const void * vy, int nc) {
    gemv_loops<typename K::group, 8, QK_K, true>(n, s, vx, vy, nc,
        [](const typename K::group & g, const block_q8_K & a, float * sumf, float * summ) {
            const act_row act{&a};
            int8_t A[256], W[256];
            int SR[2 * 128 / 4], M[8];
            act_runs_k<K, I>(act, A);
            for (int j = 0; j < 8; j++) {
                K::weight(g, j, W, SR, M);
                k_runs_block<K, I>(W, SR, M, h2f(g.d[j]), K::dmin(g, j), A, act, sumf[j], summ[j]);
            }
        });
}

template <typename K, int I>
void gemm_k_runs(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_loops<typename K::group, 8, QK_K, true>(n, s, bs, vx, vy, nr, nc,
        [](const typename K::group & g, const block_q8_K_group4 & a, float (*sumf)[8], float (*summ)[8]) {
            int8_t A[4][256], W[256];
            int SR[2 * 128 / 4], M[8];
            for (int m = 0; m < 4; m++) {
                act_runs_k<K, I>(act_group<I>{&a, m}, A[m]);
            }
            for (int j = 0; j < 8; j++) {
                K::weight(g, j, W, SR, M);
                const float d = h2f(g.d[j]), dmin = K::dmin(g, j);
                for (int m = 0; m < 4; m++) {
                    k_runs_block<K, I>(W, SR, M, d, dmin, A[m], act_group<I>{&a, m}, sumf[m][j], summ[m][j]);
                }
            }
        });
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

// q2_K: one super-block step per (activation row, weight row).
template <typename Step>
void gemv_q2(int n, float * s, const void * vx, const void * vy, int nc, Step step) {
    gemv_loops<block_q2_K_group8, 8, QK_K, true>(n, s, vx, vy, nc,
        [&](const block_q2_K_group8 & g, const block_q8_K & a, float * sumf, float * summ) {
            for (int j = 0; j < 8; j++) {
                step(g, j, act_row{&a}, sumf[j], summ[j]);
            }
        });
}

template <int I, typename Step>
void gemm_q2(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, Step step) {
    gemm_loops<block_q2_K_group8, 8, QK_K, true>(n, s, bs, vx, vy, nr, nc,
        [&](const block_q2_K_group8 & g, const block_q8_K_group4 & a, float (*sumf)[8], float (*summ)[8]) {
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < 8; j++) {
                    step(g, j, act_group<I>{&a, m}, sumf[m][j], summ[m][j]);
                }
            }
        });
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
// No Arm form: the plain names are the portable code.
void vorn_gemv_q4_0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    vorn_gemv_q4_0_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
void vorn_gemm_q4_0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    vorn_gemm_q4_0_8x8_q8_0_generic(n, s, bs, vx, vy, nr, nc);
}
KERNELS_32(q8_0_4x4_q8_0_generic, q8_0_dec, 4, 4)
KERNELS_32(q8_0_4x8_q8_0_generic, q8_0_dec, 4, 8)
KERNELS_32(iq4_nl_4x4_q8_0_generic, iq4_nl_dec, 4, 4)
KERNELS_32(iq4_nl_8x8_q8_0, iq4_nl_dec, 8, 8)
KERNELS_32(mxfp4_4x4_q8_0_generic, mxfp4_dec, 4, 4)
KERNELS_32(mxfp4_8x8_q8_0, mxfp4_dec, 8, 8)

#define KERNELS_K_RUNS(name, K, I)                                                                           \
    void vorn_gemv_##name(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {        \
        gemv_k_runs<K, I>(n, s, vx, vy, nc);                                                                 \
    }                                                                                                        \
    void vorn_gemm_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {  \
        gemm_k_runs<K, I>(n, s, bs, vx, vy, nr, nc);                                                         \
    }

namespace {
using q4_K_4 = k45_runs<4, false>;
using q4_K_8 = k45_runs<8, false>;
using q5_K_4 = k45_runs<4, true>;
using q5_K_8 = k45_runs<8, true>;
} // namespace

KERNELS_K_RUNS(q4_K_8x4_q8_K_generic, q4_K_4, 4)
KERNELS_K_RUNS(q4_K_8x8_q8_K_generic, q4_K_8, 8)
KERNELS_K_RUNS(q5_K_8x4_q8_K_generic, q5_K_4, 4)
KERNELS_K_RUNS(q5_K_8x8_q8_K_generic, q5_K_8, 8)
KERNELS_K_RUNS(q6_K_8x4_q8_K_generic, q6_runs<4>, 4)
KERNELS_K_RUNS(q6_K_8x8_q8_K_generic, q6_runs<8>, 8)
void vorn_gemv_q2_K_8x8_q8_K(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {
    gemv_q2(n, s, vx, vy, nc, STEP(q2_block<false>));
}
void vorn_gemm_q2_K_8x8_q8_K(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_q2<8>(n, s, bs, vx, vy, nr, nc, STEP(q2_block<true>));
}
