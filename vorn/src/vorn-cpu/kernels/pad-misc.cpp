// Padding, reflection padding, roll, ranges and timestep embeddings: F32
// kernels that place values without arithmetic between neighbours.

#include "common.h"

using namespace vorn::ops;

namespace {

// Remainder in [0, n) for any sign of a.
inline int64_t wrap(int64_t a, int64_t n) {
    // In C++ the remainder takes the sign of the dividend: -1 % 5 is -1, which becomes 4 here. n
    // must be positive.
    const int64_t r = a % n;
    return r < 0 ? r + n : r;
}

inline float * f32_at(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (float *) ((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

} // namespace

extern "C" {

void vorn_compute_forward_pad(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const vorn_pad_params prm = vorn_op_params_get<vorn_pad_params>(dst);
    const int64_t lp[4] = {prm.lp0, prm.lp1, prm.lp2, prm.lp3};
    const int64_t rp[4] = {prm.rp0, prm.rp1, prm.rp2, prm.rp3};
    const bool circular = prm.circular != 0;

    const int64_t * ne = dst->ne;
    const int64_t * ne0 = src0->ne;
    for (int64_t i2 = 0; i2 < ne[2]; i2++) {
        // Threads interleave over i1 and each walks every i2 and i3. With three threads, thread 1
        // writes rows 1, 4, 7 and so on, so no two threads write the same row.
        for (int64_t i1 = params->ith; i1 < ne[1]; i1 += params->nth) {
            for (int64_t i3 = 0; i3 < ne[3]; i3++) {
                float * y = f32_at(dst, 0, i1, i2, i3);
                for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                    float v;
                    // Circular mode repeats the source in all four dimensions. With lp0 = 2 and a
                    // source width of 4, dst element 0 reads wrap(-2, 4) = 2.
                    if (circular) {
                        // The wrap is taken non-negative, so a left amount beyond
                        // the source extent still reads inside the source.
                        v = *f32_at(src0, wrap(i0 - lp[0], ne0[0]), wrap(i1 - lp[1], ne0[1]),
                                    wrap(i2 - lp[2], ne0[2]), wrap(i3 - lp[3], ne0[3]));
                    } else if (i0 >= lp[0] && i0 < ne[0] - rp[0] && i1 >= lp[1] && i1 < ne[1] - rp[1] &&
                               i2 >= lp[2] && i2 < ne[2] - rp[2] && i3 >= lp[3] && i3 < ne[3] - rp[3]) {
                        // Inside the unpadded box the source index is the dst index minus the left
                        // amount. With lp0 = 2, rp0 = 1 and ne[0] = 7, elements 2 to 5 read source
                        // 0 to 3, while 0, 1 and 6 become zero.
                        v = *f32_at(src0, i0 - lp[0], i1 - lp[1], i2 - lp[2], i3 - lp[3]);
                    } else {
                        v = 0.0f;
                    }
                    *(float *) ((char *) y + i0 * dst->nb[0]) = v;
                }
            }
        }
    }
}

void vorn_compute_forward_pad_reflect_1d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    VORN_ASSERT(src0->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);

    const vorn_pad_reflect_1d_params prm = vorn_op_params_get<vorn_pad_reflect_1d_params>(dst);
    const int64_t p0 = prm.p0, p1 = prm.p1;
    const int64_t ne00 = src0->ne[0], ne0 = dst->ne[0];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = params->ith; i1 < dst->ne[1]; i1 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                float * y = (float *) row_ptr(dst, i1, i2, i3);
                // The source row must be in place first, since both reflections below read from
                // the dst row and not from the source.
                memcpy(y + p0, x, (size_t) ne00 * sizeof(float));
                // Points at the first copied element, which acts as the mirror and is not
                // repeated: a b c with p0 = 2 becomes c b a b c. The mirrored values come from the
                // source as long as p0 is at most ne00 - 1.
                float * left = y + p0;
                for (int64_t i = 1; i <= p0; i++) {
                    left[-i] = left[i];
                }
                // Points at the last copied element when ne0 = p0 + ne00 + p1. With p1 = 2, a b c
                // continues as b a.
                float * right = y + ne0 - p1 - 1;
                for (int64_t i = 1; i <= p1; i++) {
                    right[i] = right[-i];
                }
            }
        }
    }
}

void vorn_compute_forward_roll(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const vorn_roll_params prm = vorn_op_params_get<vorn_roll_params>(dst);
    const int64_t s[4] = {prm.shift[0], prm.shift[1], prm.shift[2], prm.shift[3]};
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Brought into [0, ne0) so that both copy lengths below are non-negative. A shift of -1 on a
    // row of 5 becomes 4.
    const int64_t sh0 = wrap(s[0], ne0);

    const range r = split_even(ne1 * ne2 * ne3, params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, ne1, ne2);
        // A positive shift moves data towards higher indices: with s[1] = 1, dst row 0 reads the
        // last source row. The outer dimensions only choose a row; dimension 0 is rotated by the
        // copies.
        const float * x = f32_at(src0, 0, wrap(ix.i1 - s[1], ne1), wrap(ix.i2 - s[2], ne2), wrap(ix.i3 - s[3], ne3));
        float * y = (float *) row_ptr(dst, ix.i1, ix.i2, ix.i3);
        // Two runs: the last sh0 source values first, then the rest.
        memcpy(y, x + (ne0 - sh0), (size_t) sh0 * sizeof(float));
        // With sh0 = 2, the row a b c d e becomes d e a b c. With sh0 = 0 the first copy is empty
        // and this one moves the whole row.
        memcpy(y + sh0, x, (size_t) (ne0 - sh0) * sizeof(float));
    }
}

void vorn_compute_forward_arange(const vorn_compute_params * params, vorn_tensor * dst) {
    if (dst->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const vorn_arange_params prm = vorn_op_params_get<vorn_arange_params>(dst);
    const float start = prm.start, stop = prm.stop, step = prm.step;
    // stop is excluded: start 0, stop 1 and step 0.3 give ceil(3.33) = 4 values, 0, 0.3, 0.6 and
    // 0.9. The count must equal the size already given to dst.
    const int64_t steps = (int64_t) ceilf((stop - start) / step);
    VORN_ASSERT(dst->nb[0] == sizeof(float));
    VORN_ASSERT(vorn_nelements(dst) == steps);

    float * y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        // Each value is computed from its index rather than from its predecessor, so threads can
        // work independently and rounding errors do not build up along the range.
        y[i] = fmaf(step, (float) i, start);
    }
}

void vorn_compute_forward_timestep_embedding(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(src0->nb[0] == sizeof(float));

    const vorn_timestep_embedding_params prm = vorn_op_params_get<vorn_timestep_embedding_params>(dst);
    const int32_t dim = prm.dim;
    const int32_t max_period = prm.max_period;
    // Cosines fill the first half of the row and sines the second. With dim = 5, half is 2:
    // y[0..1] are cosines, y[2..3] sines and y[4] is the odd slot.
    const int32_t half = dim / 2;
    for (int64_t i = 0; i < src0->ne[0]; i++) {
        const float t = ((const float *) src0->data)[i];
        float * y = (float *) ((char *) dst->data + i * dst->nb[1]);
        // Threads share out the frequencies, not the timesteps, so each thread visits every dst
        // row. With half = 0 the body never runs and nothing is divided by it.
        for (int32_t j = params->ith; j < half; j += params->nth) {
            // Equals max_period to the power -j / half. With max_period = 10000 and half = 4 the
            // frequencies are 1, 0.1, 0.01 and 0.001.
            const float freq = expf(-logf((float) max_period) * (float) j / (float) half);
            const float arg = t * freq;
            y[j] = cosf(arg);
            y[j + half] = sinf(arg);
        }
        // The odd slot belongs to no cosine and sine pair, so thread 0 alone writes it.
        if (dim % 2 != 0 && params->ith == 0) {
            y[2 * half] = 0.0f;
        }
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

VORN_CPU_OP(pad) = {vorn_compute_forward_pad, nullptr, nullptr, nullptr, nullptr, VORN_SLICES_APART};
// The slots after the kernel are the task limit, the work size and the support test, as the
// records in pending.cpp fill them. A null work size fits here because these kernels take no
// scratch memory.
VORN_CPU_OP(pad_reflect_1d) = {vorn_compute_forward_pad_reflect_1d, nullptr, nullptr, nullptr};
VORN_CPU_OP(roll) = {vorn_compute_forward_roll, nullptr, nullptr, nullptr};
VORN_CPU_OP(arange) = {vorn_compute_forward_arange, nullptr, nullptr, nullptr};
VORN_CPU_OP(timestep_embedding) = {vorn_compute_forward_timestep_embedding, nullptr, nullptr, nullptr};
