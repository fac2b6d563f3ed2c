// The fast Walsh-Hadamard transform, entered by the matrix product when its
// node carries the Hadamard hint, and the lightning indexer's key scores.

#include "common.h"

#include <vector>

using namespace vorn::ops;

namespace {

// In-place butterflies of one row of n (a power of two) values. Each output
// is one addition or subtraction of two values, so the lane width does not
// change a bit of the result.
void fwht_row(float * y, int64_t n) {
    // The two shortest stages run one value at a time, because partners one or two places apart
    // fall inside the same four-lane vector. The h < n test also lets rows of one or two values
    // finish here. For {1, 2, 3, 4}, h = 1 gives {3, -1, 7, -1} and h = 2 gives {10, -2, -4, 0}.
    for (int64_t h = 1; h < n && h < 4; h <<= 1) {
        for (int64_t s = 0; s < n; s += 2 * h) {
            for (int64_t j = 0; j < h; j++) {
                const float a = y[s + j], b = y[s + j + h];
                y[s + j] = a + b;
                y[s + j + h] = a - b;
            }
        }
    }
    // From here h is a multiple of four, so the inner loop needs no scalar tail. With n = 8 there
    // is one such stage, pairing values 0-3 with 4-7.
    for (int64_t h = 4; h < n; h <<= 1) {
        for (int64_t s = 0; s < n; s += 2 * h) {
            for (int64_t j = 0; j < h; j += 4) {
                const float32x4_t a = vld1q_f32(y + s + j), b = vld1q_f32(y + s + j + h);
                vst1q_f32(y + s + j, vaddq_f32(a, b));
                vst1q_f32(y + s + j + h, vsubq_f32(a, b));
            }
        }
    }
}

} // namespace

extern "C" {

// Transforms each row of src[1] into the matching row of dst; src[0] is never read, as the
// butterflies stand in for the matrix.
void vorn_compute_forward_fwht(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src1 = dst->src[1];
    if (src1->type != VORN_TYPE_F32) {
        VORN_ABORT("fatal error - fwht is F32 only");
    }
    const int64_t n = src1->ne[0];
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    // Zero passes this test too, hence the separate return below, ahead of the division by the
    // root of n.
    VORN_ASSERT((n & (n - 1)) == 0);
    // The hint can be set on any product: a Hadamard operand that is not
    // n x n would make each row longer or shorter than dst's.
    VORN_ASSERT(dst->ne[0] == n);
    VORN_ASSERT(dst->ne[1] == src1->ne[1] && dst->ne[2] == src1->ne[2] && dst->ne[3] == src1->ne[3]);
    if (n == 0) {
        return;
    }
    // This factor makes the transform orthonormal, so applying it twice gives back the input up to
    // rounding. For n = 4 it is 0.5, and {1, 2, 3, 4} ends as {5, -1, -2, 0}.
    const float scale = 1.0f / sqrtf((float) n);
    const int64_t ne1 = src1->ne[1], ne2 = src1->ne[2];
    const range r = split_even(ne1 * ne2 * src1->ne[3], params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ri = unflatten_row(ir, ne1, ne2);
        const char * x = row_ptr(src1, ri.i1, ri.i2, ri.i3);
        char * yb = row_ptr(dst, ri.i1, ri.i2, ri.i3);
        // Both strides must be tight, since the transform then runs directly in dst's row and its
        // vector loads need adjacent floats.
        const bool packed = src1->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
        if (packed) {
            float * y = (float *) yb;
            const float * xf = (const float *) x;
            for (int64_t i = 0; i < n; i++) {
                y[i] = xf[i] * scale;
            }
            fwht_row(y, n);
        } else {
            // Strided rows are gathered into a packed run and scattered back.
            std::vector<float> y((size_t) n);
            for (int64_t i = 0; i < n; i++) {
                float v;
                memcpy(&v, x + i * src1->nb[0], sizeof(v));
                y[(size_t) i] = v * scale;
            }
            fwht_row(y.data(), n);
            for (int64_t i = 0; i < n; i++) {
                memcpy(yb + i * dst->nb[0], &y[(size_t) i], sizeof(float));
            }
        }
    }
}

// A key's score for a token is the weighted sum over heads of the positive part of query dot key,
// plus a mask value. Every head is compared with the same key row.
void vorn_compute_forward_lightning_indexer(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * q = dst->src[0];
    const vorn_tensor * k = dst->src[1];
    const vorn_tensor * w = dst->src[2];
    const vorn_tensor * m = dst->src[3];
    const size_t nb0 = dst->nb[0], nbq0 = q->nb[0], nbk0 = k->nb[0], nbw0 = w->nb[0], nbm0 = m->nb[0];
    const vorn_to_float_t k_to_float = k->type == VORN_TYPE_F32 ? nullptr : vorn_get_type_traits(k->type)->to_float;

    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(q->type == VORN_TYPE_F32);
    VORN_ASSERT(w->type == VORN_TYPE_F32);
    VORN_ASSERT(m->type == VORN_TYPE_F16);
    VORN_ASSERT(nb0 == vorn_type_size(dst->type));
    VORN_ASSERT(nbq0 == vorn_type_size( q->type));
    VORN_ASSERT(nbk0 == vorn_type_size( k->type));
    VORN_ASSERT(nbw0 == vorn_type_size( w->type));
    VORN_ASSERT(nbm0 == vorn_type_size( m->type));
    VORN_ASSERT((k->type == VORN_TYPE_F32 || k_to_float) && "lightning indexer: unsupported K-type");

    const int64_t D = q->ne[0], n_head = q->ne[1], n_tokens = q->ne[2], n_seq = q->ne[3];
    const int64_t n_kv = k->ne[2], nm3 = m->ne[3];
    // Shapes a hand-made node could get wrong; each would be read or written
    // past a tensor's end.
    VORN_ASSERT_AS(k->ne[0] == D && k->ne[3] == n_seq && w->ne[0] == n_head && w->ne[1] == n_tokens &&
                   w->ne[3] == n_seq && m->ne[0] >= n_kv && m->ne[1] >= n_tokens && nm3 > 0 &&
                   dst->ne[0] == n_kv && dst->ne[1] == n_tokens && dst->ne[3] == n_seq,
                   "lightning indexer: operand shapes agree");

    // A null kbuf doubles as the flag for F32 keys, which are read in place below.
    float * kbuf = k->type == VORN_TYPE_F32 ? nullptr : scratch_row(params, D);
    // Threads divide the key positions, so each one walks every sequence and token but writes only
    // its own columns of dst.
    const range r = split_even(n_kv, params->ith, params->nth);
    for (int64_t i3 = 0; i3 < n_seq; i3++) {
        for (int64_t t = 0; t < n_tokens; t++) {
            for (int64_t s = r.begin; s < r.end; s++) {
                const char * krow = (const char *) k->data + s * k->nb[2] + i3 * k->nb[3];
                const float * kf;
                if (kbuf != nullptr) {
                    // The buffer holds a single key, so it is refilled for each s, and all heads
                    // then share the converted row.
                    k_to_float(krow, kbuf, D);
                    kf = kbuf;
                } else {
                    kf = (const float *) krow;
                }
                float score = 0.0f;
                for (int64_t h = 0; h < n_head; h++) {
                    float dot = 0.0f;
                    vorn_vec_dot_f32((int) D, &dot, 0, row_ptr(q, h, t, i3), 0, kf, 0, 1);
                    const float wh = *(const float *) ((const char *) w->data + h * w->nb[0] + t * w->nb[1] + i3 * w->nb[3]);
                    // Clamping comes before weighting, so a negative match adds nothing whatever
                    // its weight: dots 2 and -3 with weights 0.5 and 4 score 1. A NaN dot fails
                    // the comparison and counts as zero too.
                    score = fmaf(dot > 0.0f ? dot : 0.0f, wh, score);
                }
                // The modulo repeats a mask with fewer sequences than the queries: with nm3 = 2,
                // sequences 0 to 3 use masks 0, 1, 0, 1.
                const vorn_fp16_t mv = *(const vorn_fp16_t *) ((const char *) m->data + s * m->nb[0] + t * m->nb[1] +
                                                               (i3 % nm3) * m->nb[3]);
                *(float *) ((char *) dst->data + s * dst->nb[0] + t * dst->nb[1] + i3 * dst->nb[3]) =
                    score + vorn_cpu_f16_to_f32(mv);
            }
        }
    }
}

} // extern "C"

// Reserves one float row of key width per task, matching the kernel's scratch_row request; the two
// must change together. Four tasks with keys 128 wide need 2048 bytes.
static size_t lightning_indexer_work_size(const vorn_tensor * node, int n_tasks, int) {
    return node->src[1]->type == VORN_TYPE_F32 ? 0 : sizeof(float) * (size_t) n_tasks * (size_t) node->src[1]->ne[0];
}

VORN_CPU_OP(lightning_indexer) = {vorn_compute_forward_lightning_indexer, nullptr, lightning_indexer_work_size, nullptr};
