// Windowed attention over a feature map: cutting it into square windows and
// back, gathering relative-position rows, and adding the decomposed
// relative-position terms to attention scores. Tensors are addressed through
// their strides, which for the packed tensors the constructors make is the
// same as reading them as packed runs.

#include "common.h"

using namespace vorn::ops;

namespace {

template <typename T>
inline T * at(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (T *) ((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Windows of w along an extent of n, after padding n up to a multiple of w.
inline int64_t n_windows(int64_t n, int64_t w) {
    return (n + (w - n % w) % w) / w;
}

} // namespace

extern "C" {

void vorn_compute_forward_win_part(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    const vorn_win_part_params prm = vorn_op_params_get<vorn_win_part_params>(dst);
    const int64_t npx = prm.npx, npy = prm.npy, w = prm.w;
    const int64_t C = src0->ne[0], W = src0->ne[1], H = src0->ne[2];
    // The windows are written where the parameter words say: dst must hold
    // exactly that many of that size.
    VORN_ASSERT_AS(w > 0 && npx >= 0 && npy >= 0 && dst->type == VORN_TYPE_F32 && dst->ne[0] == C && dst->ne[1] == w &&
                   dst->ne[2] == w && dst->ne[3] == npx * npy,
                   "dst->ne == {a->ne[0], w, w, npx*npy}");
    for (int64_t py = 0; py < npy; py++) {
        for (int64_t px = 0; px < npx; px++) {
            const int64_t win = py * npx + px;
            for (int64_t i2 = 0; i2 < w; i2++) {
                for (int64_t i1 = 0; i1 < w; i1++) {
                    const int64_t sx = px * w + i1, sy = py * w + i2;
                    const bool inside = sy < H && sx < W;
                    for (int64_t i0 = 0; i0 < C; i0++) {
                        *at<float>(dst, i0, i1, i2, win) = inside ? *at<float>(src0, i0, sx, sy, 0) : 0.0f;
                    }
                }
            }
        }
    }
}

void vorn_compute_forward_win_unpart(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t w = vorn_op_params_get<vorn_win_unpart_params>(dst).w;
    const int64_t C = dst->ne[0], W = dst->ne[1], H = dst->ne[2];
    VORN_ASSERT(w > 0);
    const int64_t npx = n_windows(W, w);
    VORN_ASSERT_AS(dst->type == VORN_TYPE_F32 && src0->ne[0] == C && src0->ne[1] >= w && src0->ne[2] >= w &&
                   src0->ne[3] >= npx * n_windows(H, w),
                   "a holds the w x w windows that cover dst");
    for (int64_t i2 = 0; i2 < H; i2++) {
        for (int64_t i1 = 0; i1 < W; i1++) {
            const int64_t win = (i2 / w) * npx + i1 / w;
            for (int64_t i0 = 0; i0 < C; i0++) {
                *at<float>(dst, i0, i1, i2, 0) = *at<float>(src0, i0, i1 % w, i2 % w, win);
            }
        }
    }
}

void vorn_compute_forward_get_rel_pos(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F16 && src0->type != VORN_TYPE_BF16) {
        VORN_FATAL();
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t k = dst->ne[1];
    // The codes are copied unchanged, so dst must be a 16-bit type, and
    // every gathered row index k - 1 - i1 + i2 must name a table row.
    VORN_ASSERT_AS(vorn_type_size(dst->type) == 2 && dst->ne[0] == src0->ne[0] && dst->ne[2] <= k &&
                   src0->ne[1] >= 2 * k - 1,
                   "dst->ne[0] == a->ne[0] && dst->ne[2] <= k && a->ne[1] >= 2*k - 1");
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < k; i1++) {
                const int64_t row = k - 1 - i1 + i2;
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    *at<uint16_t>(dst, i0, i1, i2, i3) = *at<const uint16_t>(src0, i0, row, 0, 0);
                }
            }
        }
    }
}

void vorn_compute_forward_add_rel_pos(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * pw = dst->src[1];
    const vorn_tensor * ph = dst->src[2];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int64_t ne10 = pw->ne[0], ne11 = pw->ne[1], ne12 = pw->ne[2], ne13 = pw->ne[3];
    // Everything below is flat, packed F32: the shapes must be the ones the
    // constructor relates, or the flat indices leave the tensors.
    VORN_ASSERT_AS(dst->type == VORN_TYPE_F32 && pw->type == VORN_TYPE_F32 && ph->type == VORN_TYPE_F32 &&
                   vorn_are_same_shape(pw, ph) && vorn_is_contiguous(pw) && vorn_is_contiguous(ph) &&
                   vorn_is_contiguous(dst) && vorn_are_same_shape(src0, dst) &&
                   vorn_nelements(dst) >= ne10 * ne10 * ne11 * ne12 * ne13,
                   "pw, ph and a agree as the constructor requires");
    const bool inplace = vorn_op_params_get<vorn_add_rel_pos_params>(dst).inplace != 0;
    copy_src0_first(params, dst, inplace);

    float * y = (float *) dst->data;
    const float * fw = (const float *) pw->data;
    const float * fh = (const float *) ph->data;
    const range r = split_even(ne13, params->ith, params->nth);
    for (int64_t i13 = r.begin; i13 < r.end; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const int64_t jp1 = ((i13 * ne12 + i12) * ne11 + i11) * ne10;
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    const int64_t jp0 = jp1 + i10;
                    const float eh = fh[jp0], ew = fw[jp0];
                    for (int64_t j = 0; j < ne10; j++) {
                        y[jp0 * ne10 + j] += eh;
                        y[jp1 * ne10 + i10 + j * ne10] += ew;
                    }
                }
            }
        }
    }
}

} // extern "C"

VORN_CPU_OP(win_part) = {vorn_compute_forward_win_part, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(win_unpart) = {vorn_compute_forward_win_unpart, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(get_rel_pos) = {vorn_compute_forward_get_rel_pos, vorn_cpu_one_task, nullptr, nullptr};
VORN_CPU_OP(add_rel_pos) = {vorn_compute_forward_add_rel_pos, nullptr, nullptr, nullptr};
