// Arm forms of the repacked kernels with 4 rows per group. The 8-byte
// interleave (q4_0 and q8_0): gemv with the 8-bit dot product against the
// activation's 8 bytes repeated twice, gemm with the 8-bit matrix multiply,
// whose 2 x 2 tiles pair two activation rows with two weight rows. Per block
// one int32 sum per (activation row, weight row); the float step is
// acc + sum x (weight scale x activation scale), fused, the product rounded
// first.

#include "platform/isa.h"

#if VORN_QDOT_ARM_FORMS
#include "../../repack/repack.h"
#include "../../simd.h"
#include "../forms.h"

#include <string.h>

namespace {

inline int8x16_t dup8(const int8_t * a) {
    const int8x8_t v = vld1_s8(a);
    return vcombine_s8(v, v);
}

// The 64 (q4_0) or 128 (q8_0) interleaved weight bytes of a group as the
// operands of each 8-value step k: rows 0-1 (w01) and rows 2-3 (w23), and the
// activation value offset of that step. q4_0 nibbles come out times 16.
struct q4_0_steps {
    static constexpr int n = 4;
    static constexpr float unit = 1.0f / 16.0f;
    static constexpr bool pass16 = true;
    int8x16_t w01[4], w23[4];
    explicit q4_0_steps(const block_q4_0_group4 & g) {
        const int8x16_t v0 = vld1q_s8((const int8_t *) g.qs), v1 = vld1q_s8((const int8_t *) g.qs + 16);
        const int8x16_t v2 = vld1q_s8((const int8_t *) g.qs + 32), v3 = vld1q_s8((const int8_t *) g.qs + 48);
        const int8x16_t hi = vdupq_n_s8((int8_t) 0xF0);
        // values 0-7 and 8-15 in the low nibbles, 16-23 and 24-31 in the high ones
        w01[0] = vshlq_n_s8(v0, 4); w23[0] = vshlq_n_s8(v1, 4);
        w01[1] = vshlq_n_s8(v2, 4); w23[1] = vshlq_n_s8(v3, 4);
        w01[2] = vandq_s8(v0, hi);  w23[2] = vandq_s8(v1, hi);
        w01[3] = vandq_s8(v2, hi);  w23[3] = vandq_s8(v3, hi);
    }
    static float scale(const block_q4_0_group4 & g, int j) { return vorn_cpu_f16_to_f32(g.d[j]); }
};

struct q8_0_steps {
    static constexpr int n = 4;
    static constexpr float unit = 1.0f;
    static constexpr bool pass16 = false;
    int8x16_t w01[4], w23[4];
    explicit q8_0_steps(const block_q8_0_group4 & g) {
        for (int k = 0; k < 4; k++) {
            w01[k] = vld1q_s8(g.qs + 32 * k);
            w23[k] = vld1q_s8(g.qs + 32 * k + 16);
        }
    }
    static float scale(const block_q8_0_group4 & g, int j) { return vorn_cpu_f16_to_f32(g.d[j]); }
};

// The 8-byte interleave's integer sums of one block. gemv: the 4 weight rows
// against one activation row; gemm: against the 4 rows of an activation
// group, rows[m] holding activation row m's sums with the 4 weight rows.
struct form_4x8 {
    template <typename Steps> static int32x4_t row(const Steps & w, const block_q8_0 & a) {
        int32x4_t s01 = vdupq_n_s32(0), s23 = vdupq_n_s32(0);
        for (int k = 0; k < Steps::n; k++) {
            const int8x16_t ak = dup8(a.qs + 8 * k);
            s01 = vdotq_s32(s01, w.w01[k], ak);
            s23 = vdotq_s32(s23, w.w23[k], ak);
        }
        return vpaddq_s32(s01, s23);
    }
    template <typename Steps> static void rows(const Steps & w, const block_q8_0_group4 & ap, int32x4_t * rows) {
        // t[p][q]: activation rows 2p, 2p+1 against weight rows 2q, 2q+1
        int32x4_t t00 = vdupq_n_s32(0), t01 = vdupq_n_s32(0), t10 = vdupq_n_s32(0), t11 = vdupq_n_s32(0);
        for (int k = 0; k < Steps::n; k++) {
            const int8x16_t a01 = vld1q_s8(ap.qs + 32 * k), a23 = vld1q_s8(ap.qs + 32 * k + 16);
            t00 = vmmlaq_s32(t00, a01, w.w01[k]);
            t01 = vmmlaq_s32(t01, a01, w.w23[k]);
            t10 = vmmlaq_s32(t10, a23, w.w01[k]);
            t11 = vmmlaq_s32(t11, a23, w.w23[k]);
        }
        rows[0] = vcombine_s32(vget_low_s32(t00), vget_low_s32(t01));
        rows[1] = vcombine_s32(vget_high_s32(t00), vget_high_s32(t01));
        rows[2] = vcombine_s32(vget_low_s32(t10), vget_low_s32(t11));
        rows[3] = vcombine_s32(vget_high_s32(t10), vget_high_s32(t11));
    }
};

// ---------------------------------------------------------------- 4-byte interleave

// One 16-byte load of a 4x4 group holds 4 bytes of each of the 4 weight rows;
// a dot-product instruction against 4 activation bytes repeated in every lane
// gives the 4 rows' partial sums at once. Step k (0..7) pairs its operand
// with activation values 4k .. 4k + 3: for the nibble formats steps 0-3 are
// the low nibbles of bytes 4k.., steps 4-7 the high nibbles of the same
// bytes (values 16 further on).
struct q4_0_steps4 {
    static constexpr float unit = 1.0f / 16.0f;
    static constexpr bool pass16 = true;
    int8x16_t w[8];
    explicit q4_0_steps4(const block_q4_0_group4 & g) {
        const int8x16_t hi = vdupq_n_s8((int8_t) 0xF0);
        for (int k = 0; k < 4; k++) {
            const int8x16_t v = vld1q_s8((const int8_t *) g.qs + 16 * k);
            w[k] = vshlq_n_s8(v, 4);
            w[k + 4] = vandq_s8(v, hi);
        }
    }
    static float scale(const block_q4_0_group4 & g, int j) { return vorn_cpu_f16_to_f32(g.d[j]); }
};

// The table formats: each nibble through the 16-entry level table held in
// one register.
template <typename G, const int8_t * table> struct table_steps4 {
    static constexpr float unit = 1.0f;
    static constexpr bool pass16 = false;
    int8x16_t w[8];
    explicit table_steps4(const G & g) {
        const int8x16_t t = vld1q_s8(table);
        const uint8x16_t lo = vdupq_n_u8(0x0F);
        for (int k = 0; k < 4; k++) {
            const uint8x16_t v = vld1q_u8(g.qs + 16 * k);
            w[k] = vqtbl1q_s8(t, vandq_u8(v, lo));
            w[k + 4] = vqtbl1q_s8(t, vshrq_n_u8(v, 4));
        }
    }
};

struct iq4_nl_steps4 : table_steps4<block_iq4_nl_group4, kvalues_iq4nl> {
    using table_steps4::table_steps4;
    static float scale(const block_iq4_nl_group4 & g, int j) { return vorn_cpu_f16_to_f32(g.d[j]); }
};

struct mxfp4_steps4 : table_steps4<block_mxfp4_group4, kvalues_fp4> {
    using table_steps4::table_steps4;
    // 2^(e - 128), half the E8M0 value because the level table is doubled;
    // bytes 0 and 1 give the subnormals 2^-128 and 2^-127.
    static float scale(const block_mxfp4_group4 & g, int j) {
        const uint8_t e = g.e[j];
        const uint32_t bits = e >= 2 ? (uint32_t) (e - 1) << 23 : (e == 0 ? 0x200000u : 0x400000u);
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
};

struct q8_0_steps4 {
    static constexpr float unit = 1.0f;
    static constexpr bool pass16 = false;
    int8x16_t w[8];
    explicit q8_0_steps4(const block_q8_0_group4 & g) {
        for (int k = 0; k < 8; k++) w[k] = vld1q_s8(g.qs + 16 * k);
    }
    static float scale(const block_q8_0_group4 & g, int j) { return vorn_cpu_f16_to_f32(g.d[j]); }
};

template <typename Steps, typename G> inline float32x4_t row_scales4(const G & g) {
    const float v[4] = {Steps::scale(g, 0), Steps::scale(g, 1), Steps::scale(g, 2), Steps::scale(g, 3)};
    return vld1q_f32(v);
}

inline int8x16_t bcast4(const int8_t * a) {
    int32_t v;
    memcpy(&v, a, sizeof v);
    return vreinterpretq_s8_s32(vdupq_n_s32(v));
}

// Lane m of an activation load (row m's 4 bytes) repeated in every lane.
template <int m> inline int8x16_t lane4(int8x16_t a) {
    return vreinterpretq_s8_s32(vdupq_laneq_s32(vreinterpretq_s32_s8(a), m));
}

// The 4-byte interleave's integer sums of one block, as form_4x8's.
struct form_4x4 {
    template <typename Steps> static int32x4_t row(const Steps & w, const block_q8_0 & a) {
        int32x4_t isum = vdupq_n_s32(0);
        for (int k = 0; k < 8; k++) isum = vdotq_s32(isum, w.w[k], bcast4(a.qs + 4 * k));
        return isum;
    }
    template <typename Steps> static void rows(const Steps & w, const block_q8_0_group4 & ap, int32x4_t * t) {
        t[0] = t[1] = t[2] = t[3] = vdupq_n_s32(0);
        for (int k = 0; k < 8; k++) {
            // lane m holds activation row m's values 4k .. 4k + 3
            const int8x16_t ak = vld1q_s8(ap.qs + 16 * k);
            t[0] = vdotq_s32(t[0], w.w[k], lane4<0>(ak));
            t[1] = vdotq_s32(t[1], w.w[k], lane4<1>(ak));
            t[2] = vdotq_s32(t[2], w.w[k], lane4<2>(ak));
            t[3] = vdotq_s32(t[3], w.w[k], lane4<3>(ak));
        }
    }
};

// ---------------------------------------------------------------- the row passes

// Per block one float step for each output: acc + (sum x unit) x (weight
// scale x activation scale), fused.
template <typename Form, typename G, typename Steps>
void gemv(int n, float * s, const void * vx, const void * vy, int nc) {
    const int nb = n / QK8_0;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    for (int x = 0; x < nc / 4; x++) {
        const G * g = (const G *) vx + (size_t) x * nb;
        float32x4_t acc = vdupq_n_f32(0.0f);
        for (int l = 0; l < nb; l++) {
            const Steps w(g[l]);
            const float32x4_t isum = vmulq_n_f32(vcvtq_f32_s32(Form::row(w, a[l])), Steps::unit);
            acc = vfmaq_f32(acc, isum, vmulq_n_f32(row_scales4<Steps>(g[l]), vorn_cpu_f16_to_f32(a[l].d)));
        }
        vst1q_f32(s + 4 * x, acc);
    }
}

// P activation groups (4 P rows, the runs of nb records at a) against every
// weight group: the weight bytes of a block are decoded once for all 4 P rows.
template <typename Form, typename G, typename Steps, int P>
void gemm_rows(int nb, float * s, size_t bs, const void * vx, const block_q8_0_group4 * a, int nc) {
    for (int x = 0; x < nc / 4; x++) {
        const G * g = (const G *) vx + (size_t) x * nb;
        float32x4_t acc[4 * P];
        for (int i = 0; i < 4 * P; i++) acc[i] = vdupq_n_f32(0.0f);
        for (int l = 0; l < nb; l++) {
            const Steps w(g[l]);
            const float32x4_t wd = row_scales4<Steps>(g[l]);
            for (int p = 0; p < P; p++) {
                const block_q8_0_group4 & ap = a[(size_t) p * nb + l];
                int32x4_t rows[4];
                Form::rows(w, ap, rows);
                for (int m = 0; m < 4; m++) {
                    const float32x4_t isum = vmulq_n_f32(vcvtq_f32_s32(rows[m]), Steps::unit);
                    acc[4 * p + m] = vfmaq_f32(acc[4 * p + m], isum, vmulq_n_f32(wd, vorn_cpu_f16_to_f32(ap.d[m])));
                }
            }
        }
        for (int i = 0; i < 4 * P; i++) vst1q_f32(s + (size_t) i * bs + 4 * x, acc[i]);
    }
}

// Layouts whose weight decoding costs more than its loads (q4_0) take 16
// activation rows per pass while that many remain, then four at a time;
// every output gets the same float steps in the same order either way.
template <typename Form, typename G, typename Steps>
void gemm(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK8_0;
    const block_q8_0_group4 * a = (const block_q8_0_group4 *) vy;
    int y = 0;
    if constexpr (Steps::pass16) {
        for (; y + 4 <= nr / 4; y += 4) {
            gemm_rows<Form, G, Steps, 4>(nb, s + (size_t) 4 * y * bs, bs, vx, a + (size_t) y * nb, nc);
        }
    }
    for (; y < nr / 4; y++) {
        gemm_rows<Form, G, Steps, 1>(nb, s + (size_t) 4 * y * bs, bs, vx, a + (size_t) y * nb, nc);
    }
}

} // namespace

#define VORN_ARM_REPACK(name, form, G, Steps)                                                                   \
    void vorn_gemv_##name(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {           \
        gemv<form, G, Steps>(n, s, vx, vy, nc);                                                                 \
    }                                                                                                           \
    void vorn_gemm_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {     \
        gemm<form, G, Steps>(n, s, bs, vx, vy, nr, nc);                                                         \
    }

VORN_ARM_REPACK(q4_0_4x8_q8_0, form_4x8, block_q4_0_group4, q4_0_steps)
VORN_ARM_REPACK(q8_0_4x8_q8_0, form_4x8, block_q8_0_group4, q8_0_steps)
VORN_ARM_REPACK(q4_0_4x4_q8_0, form_4x4, block_q4_0_group4, q4_0_steps4)
VORN_ARM_REPACK(iq4_nl_4x4_q8_0, form_4x4, block_iq4_nl_group4, iq4_nl_steps4)
VORN_ARM_REPACK(mxfp4_4x4_q8_0, form_4x4, block_mxfp4_group4, mxfp4_steps4)
VORN_ARM_REPACK(q8_0_4x4_q8_0, form_4x4, block_q8_0_group4, q8_0_steps4)

vorn_form_repack vorn_repack_arm(enum vorn_type type, int R, int I) {
    static const struct {
        enum vorn_type type;
        int R, I;
        vorn_form_repack k;
    } forms[] = {
#define ARM_LAYOUT(t, R, I, name) {VORN_TYPE_##t, R, I, {vorn_gemv_##name, vorn_gemm_##name}},
        ARM_LAYOUT(Q4_0, 4, 8, q4_0_4x8_q8_0) ARM_LAYOUT(Q8_0, 4, 8, q8_0_4x8_q8_0)
        ARM_LAYOUT(Q4_0, 4, 4, q4_0_4x4_q8_0) ARM_LAYOUT(IQ4_NL, 4, 4, iq4_nl_4x4_q8_0)
        ARM_LAYOUT(MXFP4, 4, 4, mxfp4_4x4_q8_0) ARM_LAYOUT(Q8_0, 4, 4, q8_0_4x4_q8_0)
        ARM_LAYOUT(Q4_K, 8, 4, q4_K_8x4_q8_K) ARM_LAYOUT(Q4_K, 8, 8, q4_K_8x8_q8_K)
        ARM_LAYOUT(Q5_K, 8, 4, q5_K_8x4_q8_K) ARM_LAYOUT(Q5_K, 8, 8, q5_K_8x8_q8_K)
        ARM_LAYOUT(Q6_K, 8, 4, q6_K_8x4_q8_K) ARM_LAYOUT(Q6_K, 8, 8, q6_K_8x8_q8_K)
#undef ARM_LAYOUT
    };
    for (const auto & f : forms) {
        if (f.type == type && f.R == R && f.I == I) {
            return f.k;
        }
    }
    return {nullptr, nullptr};
}

#endif
