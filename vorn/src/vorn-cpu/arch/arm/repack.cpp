// Arm forms of the repacked kernels of the 8-byte interleave with 4 rows per
// group (q4_0 and q8_0): gemv with the 8-bit dot product against the
// activation's 8 bytes repeated twice, gemm with the 8-bit matrix multiply,
// whose 2 x 2 tiles pair two activation rows with two weight rows. Per block
// one int32 sum per (activation row, weight row); the float step is
// acc + sum x (weight scale x activation scale), fused, the product rounded
// first.

#include "../isa.h"

#if VORN_QDOT_ARM_FORMS
#include "../../repack/repack.h"
#include "../../simd.h"

namespace {

inline float32x4_t scales4(const vorn_half * d) {
    const float v[4] = {vorn_cpu_f16_to_f32(d[0]), vorn_cpu_f16_to_f32(d[1]), vorn_cpu_f16_to_f32(d[2]),
                        vorn_cpu_f16_to_f32(d[3])};
    return vld1q_f32(v);
}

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
};

struct q8_0_steps {
    static constexpr int n = 4;
    static constexpr float unit = 1.0f;
    int8x16_t w01[4], w23[4];
    explicit q8_0_steps(const block_q8_0_group4 & g) {
        for (int k = 0; k < 4; k++) {
            w01[k] = vld1q_s8(g.qs + 32 * k);
            w23[k] = vld1q_s8(g.qs + 32 * k + 16);
        }
    }
};

template <typename G, typename Steps>
void gemv_4x8(int n, float * s, const void * vx, const void * vy, int nc) {
    const int nb = n / QK8_0;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    for (int x = 0; x < nc / 4; x++) {
        const G * g = (const G *) vx + (size_t) x * nb;
        float32x4_t acc = vdupq_n_f32(0.0f);
        for (int l = 0; l < nb; l++) {
            const Steps w(g[l]);
            int32x4_t s01 = vdupq_n_s32(0), s23 = vdupq_n_s32(0);
            for (int k = 0; k < Steps::n; k++) {
                const int8x16_t ak = dup8(a[l].qs + 8 * k);
                s01 = vdotq_s32(s01, w.w01[k], ak);
                s23 = vdotq_s32(s23, w.w23[k], ak);
            }
            const float32x4_t isum = vmulq_n_f32(vcvtq_f32_s32(vpaddq_s32(s01, s23)), Steps::unit);
            acc = vfmaq_f32(acc, isum, vmulq_n_f32(scales4(g[l].d), vorn_cpu_f16_to_f32(a[l].d)));
        }
        vst1q_f32(s + 4 * x, acc);
    }
}

template <typename G, typename Steps>
void gemm_4x8(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK8_0;
    for (int y = 0; y < nr / 4; y++) {
        const block_q8_0_group4 * a = (const block_q8_0_group4 *) vy + (size_t) y * nb;
        for (int x = 0; x < nc / 4; x++) {
            const G * g = (const G *) vx + (size_t) x * nb;
            float32x4_t acc[4] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
            for (int l = 0; l < nb; l++) {
                const Steps w(g[l]);
                // t[p][q]: activation rows 2p, 2p+1 against weight rows 2q, 2q+1
                int32x4_t t00 = vdupq_n_s32(0), t01 = vdupq_n_s32(0), t10 = vdupq_n_s32(0), t11 = vdupq_n_s32(0);
                for (int k = 0; k < Steps::n; k++) {
                    const int8x16_t a01 = vld1q_s8(a[l].qs + 32 * k), a23 = vld1q_s8(a[l].qs + 32 * k + 16);
                    t00 = vmmlaq_s32(t00, a01, w.w01[k]);
                    t01 = vmmlaq_s32(t01, a01, w.w23[k]);
                    t10 = vmmlaq_s32(t10, a23, w.w01[k]);
                    t11 = vmmlaq_s32(t11, a23, w.w23[k]);
                }
                const int32x4_t rows[4] = {
                    vcombine_s32(vget_low_s32(t00), vget_low_s32(t01)), vcombine_s32(vget_high_s32(t00), vget_high_s32(t01)),
                    vcombine_s32(vget_low_s32(t10), vget_low_s32(t11)), vcombine_s32(vget_high_s32(t10), vget_high_s32(t11)),
                };
                const float32x4_t wd = scales4(g[l].d);
                for (int m = 0; m < 4; m++) {
                    const float32x4_t isum = vmulq_n_f32(vcvtq_f32_s32(rows[m]), Steps::unit);
                    acc[m] = vfmaq_f32(acc[m], isum, vmulq_n_f32(wd, vorn_cpu_f16_to_f32(a[l].d[m])));
                }
            }
            for (int m = 0; m < 4; m++) {
                vst1q_f32(s + (size_t) (4 * y + m) * bs + 4 * x, acc[m]);
            }
        }
    }
}

} // namespace

void vorn_gemv_q4_0_4x8_q8_0(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {
    gemv_4x8<block_q4_0_group4, q4_0_steps>(n, s, vx, vy, nc);
}
void vorn_gemm_q4_0_4x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_4x8<block_q4_0_group4, q4_0_steps>(n, s, bs, vx, vy, nr, nc);
}
void vorn_gemv_q8_0_4x8_q8_0(int n, float * s, size_t, const void * vx, const void * vy, int, int nc) {
    gemv_4x8<block_q8_0_group4, q8_0_steps>(n, s, vx, vy, nc);
}
void vorn_gemm_q8_0_4x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    gemm_4x8<block_q8_0_group4, q8_0_steps>(n, s, bs, vx, vy, nr, nc);
}

#endif
