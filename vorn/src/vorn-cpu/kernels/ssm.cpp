// Selective state-space layers: the depth-wise causal convolution over a
// window that already holds each channel's previous tokens, and the
// selective scan that carries a per-head state from token to token.

#include "common.h"

using namespace vorn::ops;

extern "C" {

// Slides each channel's own d_conv weights along its row of src0. The axes swap on the way: src0
// holds time on axis 0 and channels on axis 1, while dst has channels first and tokens second.
// Threads split the channels, so each writes separate elements of every token.
void vorn_compute_forward_ssm_conv(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int64_t d_conv = src1->ne[0], nr = src1->ne[1];
    const int64_t n_t = dst->ne[1], n_s = dst->ne[2];
    VORN_ASSERT(dst->ne[0] == nr);
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(src1->nb[0] == sizeof(float));
    VORN_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    // Each output reads d_conv window values from its token on, in a row of
    // the channel and sequence: all of them must be inside src0.
    VORN_ASSERT_AS(src1->type == VORN_TYPE_F32 && dst->type == VORN_TYPE_F32 && src0->ne[1] >= nr && src0->ne[2] >= n_s &&
                   (d_conv <= 0 || src0->ne[0] >= n_t + d_conv - 1),
                   "src0 holds d_conv - 1 + n_t values of every channel and sequence");

    const range r = split_even(nr, params->ith, params->nth);
    for (int64_t i3 = 0; i3 < n_s; i3++) {
        for (int64_t i2 = 0; i2 < n_t; i2++) {
            for (int64_t c = r.begin; c < r.end; c++) {
                // The i2 offset is added after the cast, so it counts floats, not bytes. With
                // d_conv = 4 and n_t = 5, token 0 reads values 0 to 3 and token 4 reads 4 to 7,
                // which needs the 8 values asserted above. The last weight meets the newest value.
                const float * x = (const float *) ((const char *) src0->data + c * src0->nb[1] + i3 * src0->nb[2]) + i2;
                const float * w = (const float *) ((const char *) src1->data + c * src1->nb[1]);
                float sum = 0.0f;
                for (int64_t k = 0; k < d_conv; k++) {
                    sum += x[k] * w[k];
                }
                *(float *) ((char *) dst->data + c * dst->nb[0] + i2 * dst->nb[1] + i3 * dst->nb[2]) = sum;
            }
        }
    }
}

// For each token, decays the state, adds the input through B, and outputs the product of the new
// state with C. dst is one buffer holding two results: first the outputs, as many floats as x has,
// then the final state of each sequence. Threads split the heads; a head touches only its own
// state and outputs, so a thread can run through all tokens without waiting for the others.
void vorn_compute_forward_ssm_scan(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];  // s
    const vorn_tensor * src1 = dst->src[1];  // x
    const vorn_tensor * src2 = dst->src[2];  // dt
    const vorn_tensor * src3 = dst->src[3];  // A
    const vorn_tensor * src4 = dst->src[4];  // B
    const vorn_tensor * src5 = dst->src[5];  // C
    const vorn_tensor * src6 = dst->src[6];  // ids
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int64_t nc = src0->ne[0], nr = src0->ne[1], nh = src1->ne[1], nt = src1->ne[2], ns = src1->ne[3];
    const int64_t ng = src4->ne[1];
    // The first term is the output part of dst, the second the nc * nr * nh state values of each
    // of the ns sequences.
    VORN_ASSERT(vorn_nelements(src1) + nc*nr*nh*ns == vorn_nelements(dst));
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(src1->nb[0] == sizeof(float));
    VORN_ASSERT(src2->nb[0] == sizeof(float));
    VORN_ASSERT(src3->nb[0] == sizeof(float));
    VORN_ASSERT(src4->nb[0] == sizeof(float));
    VORN_ASSERT(src5->nb[0] == sizeof(float));
    VORN_ASSERT(src6->nb[0] == sizeof(int32_t));
    VORN_ASSERT_AS(ng > 0 && nh % ng == 0, "nh % ng == 0");
    // The states of dst are laid out with src0's slot stride, and a head's
    // rows of x and its state block are read as packed runs.
    VORN_ASSERT_AS(src0->nb[3] == (size_t) (nc * nr * nh) * sizeof(float) && src0->nb[1] == (size_t) nc * sizeof(float) &&
                   src0->nb[2] == (size_t) (nc * nr) * sizeof(float) && src1->ne[0] == nr &&
                   src1->nb[1] == (size_t) nr * sizeof(float) && src4->nb[1] == (size_t) nc * sizeof(float) &&
                   src5->nb[1] == (size_t) nc * sizeof(float) && src5->ne[1] == ng &&
                   (src3->ne[0] == 1 || src3->ne[0] == nc) && src3->ne[1] >= nh && src6->ne[0] >= ns,
                   "ssm_scan operands agree as the constructor requires");

    const int32_t * ids = (const int32_t *) src6->data;
    // All slots are checked before anything is written. Two sequences may name the same slot,
    // because src0 is only read and each sequence builds its new state in its own part of dst.
    for (int64_t i3 = 0; i3 < ns; i3++) {
        // a slot read from tensor data: out of range would read outside src0
        VORN_ASSERT_AS(ids[i3] >= 0 && ids[i3] < src0->ne[3], "ids[i3] >= 0 && ids[i3] < src0->ne[3]");
    }

    const bool scalar_decay = src3->ne[0] == 1;
    // Heads share B and C by group: with 8 heads in 2 groups, heads 0 to 3 use group 0 and heads 4
    // to 7 use group 1.
    const int64_t heads_per_group = nh / ng;
    // Rounds down to a multiple of 16: 40 gives 32 and leaves 8 for the scalar tail, and 7 gives
    // 0, so the tail does everything.
    const int64_t nc16 = nc & ~(int64_t) 15;
    const range r = split_even(nh, params->ith, params->nth);
    if (r.empty()) {
        return;
    }
    for (int64_t i3 = 0; i3 < ns; i3++) {
        const float * s0 = (const float *) ((const char *) src0->data + ids[i3] * src0->nb[3]);
        // The state area starts right after the outputs, and steps by src0's slot stride, asserted
        // above to be exactly one packed state.
        float * s = (float *) ((char *) dst->data + vorn_nelements(src1) * sizeof(float) + i3 * src0->nb[3]);
        for (int64_t i2 = 0; i2 < nt; i2++) {
            const float * dt = (const float *) ((const char *) src2->data + i2 * src2->nb[1] + i3 * src2->nb[2]);
            const float * x = (const float *) ((const char *) src1->data + i2 * src1->nb[2] + i3 * src1->nb[3]);
            const float * B = (const float *) ((const char *) src4->data + i2 * src4->nb[2] + i3 * src4->nb[3]);
            const float * C = (const float *) ((const char *) src5->data + i2 * src5->nb[2] + i3 * src5->nb[3]);
            float * y = (float *) dst->data + i2 * nh * nr + i3 * nt * nh * nr;
            for (int64_t h = r.begin; h < r.end; h++) {
                // Softplus, log(1 + e^dt), which keeps the step positive: dt = 0 gives about
                // 0.693. Above 20 the result equals dt to within float precision, and the shortcut
                // also avoids expf overflowing for inputs near 89 and beyond.
                const float dt_soft = dt[h] > 20.0f ? dt[h] : logf(expf(dt[h]) + 1.0f);
                const int64_t g = h / heads_per_group;
                const float * A = (const float *) ((const char *) src3->data + h * src3->nb[1]);
                const float * Bg = B + g * nc;
                const float * Cg = C + g * nc;
                // With a single A value per head the decay factor is the same for the whole head,
                // so one expf serves all its rows. Otherwise each state element needs its own,
                // computed in the other branch.
                const float dA_head = scalar_decay ? expf(dt_soft * A[0]) : 0.0f;
                for (int64_t i1 = 0; i1 < nr; i1++) {
                    const int64_t ii = i1 + h * nr;
                    const float x_dt = x[ii] * dt_soft;
                    // From the second token on, sp and sn point to the same memory. This works
                    // because each element, or group of four, is loaded before the same positions
                    // are stored.
                    const float * sp = s0 + ii * nc;
                    float * sn = s + ii * nc;
                    float sum = 0.0f;
                    if (scalar_decay) {
                        // Four 4-lane accumulators over the first multiple of 16.
                        const float32x4_t vdA = vdupq_n_f32(dA_head), vx = vdupq_n_f32(x_dt);
                        float32x4_t acc[4] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
                        for (int64_t i0 = 0; i0 < nc16; i0 += 16) {
                            for (int q = 0; q < 4; q++) {
                                const int64_t j = i0 + 4 * q;
                                // New state = old state * decay + B * x_dt, with separate
                                // multiplies and adds as in the scalar tail.
                                const float32x4_t st = vaddq_f32(vmulq_f32(vld1q_f32(sp + j), vdA), vmulq_f32(vld1q_f32(Bg + j), vx));
                                vst1q_f32(sn + j, st);
                                acc[q] = vaddq_f32(acc[q], vmulq_f32(st, vld1q_f32(Cg + j)));
                            }
                        }
                        if (nc16 > 0) {
                            float l[4];
                            // Accumulators are joined in pairs, then the lanes in pairs. This
                            // order is part of the rounding of the result, and the tail is added
                            // after it.
                            vst1q_f32(l, vaddq_f32(vaddq_f32(acc[0], acc[1]), vaddq_f32(acc[2], acc[3])));
                            sum = (l[0] + l[1]) + (l[2] + l[3]);
                        }
                        for (int64_t i0 = nc16; i0 < nc; i0++) {
                            const float st = sp[i0] * dA_head + Bg[i0] * x_dt;
                            sn[i0] = st;
                            sum += st * Cg[i0];
                        }
                    } else {
                        // Here A has nc values per head, reused for all nr rows of the head, and
                        // expf is evaluated again for each row and element.
                        for (int64_t i0 = 0; i0 < nc; i0++) {
                            const float dA = expf(dt_soft * A[i0]);
                            const float st = sp[i0] * dA + Bg[i0] * x_dt;
                            sn[i0] = st;
                            sum += st * Cg[i0];
                        }
                    }
                    y[ii] = sum;
                }
            }
            // the next token continues from this one's state
            s0 = s;
        }
    }
}

} // extern "C"

VORN_CPU_OP(ssm_conv) = {vorn_compute_forward_ssm_conv, nullptr, nullptr, nullptr};
// The third slot, a work size in the soft_max record, is null: the scan keeps its running state in
// dst and needs no scratch.
VORN_CPU_OP(ssm_scan) = {vorn_compute_forward_ssm_scan, nullptr, nullptr, nullptr};
