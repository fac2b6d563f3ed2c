// Row normalisations: NORM, RMS_NORM (alone and fused with the MUL that
// scales it), RMS_NORM_BACK, GROUP_NORM and L2_NORM. Rows are shared out
// in even pieces of all the rows.

#include "common.h"
#include "../arch/forms.h"
#include "../fusion.h"

using namespace vorn::ops;

namespace {

// 1 / sqrt(eps + the mean square), from the row's double sum of squares.
inline float rms_scale(double sum, int64_t n, float eps) {
    const float mean = (float) (sum / n);
    return 1.0f / sqrtf(eps + mean);
}

// Rows of the RMS normalisations go sixteen at a time: their chains of
// double additions overlap.
constexpr int RMS_GROUP = 16;

// Calls f(i1, i2, i3) for this thread's rows: an even share of all the
// rows in one piece, as the element-wise nodes split theirs, so that a row
// the node before wrote is mostly read where it was written. Interleaved,
// half of a thread's rows came from the other thread's cache, and the
// encoder's norms took 0.62-0.66 ms a window on two threads (0.73 on one);
// in pieces 0.40-0.52.
template <typename F>
void for_own_rows(const vorn_compute_params * params, const vorn_tensor * t, F && f) {
    const range r = split_even(vorn_nrows(t), params->ith, params->nth);
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, t->ne[1], t->ne[2]);
        f(ix.i1, ix.i2, ix.i3);
    }
}

inline const float * src_row_f32(const vorn_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ((const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Rows are taken up to eight at a time, so that the sums of different rows,
// each a chain in a fixed order, run side by side instead of one waiting on
// the latency of its own additions (eight: the forms that keep two rows a
// register still have four chains to overlap).
constexpr int ROW_GROUP = 8;

struct own_row {
    int64_t i1, i2, i3;
};

// Calls f(rows, count) for this thread's rows (those of for_own_rows, in
// its order) in groups of up to G.
template <int G = ROW_GROUP, typename F>
void for_own_row_groups(const vorn_compute_params * params, const vorn_tensor * t, F && f) {
    own_row rows[G];
    int count = 0;
    for_own_rows(params, t, [&](int64_t i1, int64_t i2, int64_t i3) {
        rows[count++] = {i1, i2, i3};
        if (count == G) {
            f(rows, count);
            count = 0;
        }
    });
    if (count > 0) {
        f(rows, count);
    }
}

// Calls f(x, y, count) for this thread's rows (those of for_own_rows, in its
// order) in groups of up to G: the rows of src and of dst, as pointers taken
// while the rows are visited, so that the group's passes read them back
// whole from where they were stored.
template <int G, typename F>
void for_own_row_pointer_groups(const vorn_compute_params * params, const vorn_tensor * src, const vorn_tensor * dst, F && f) {
    const float * x[G];
    float * y[G];
    int count = 0;
    for_own_rows(params, src, [&](int64_t i1, int64_t i2, int64_t i3) {
        x[count] = src_row_f32(src, i1, i2, i3);
        y[count] = (float *) row_ptr(dst, i1, i2, i3);
        if (++count == G) {
            f(x, y, count);
            count = 0;
        }
    });
    if (count > 0) {
        f(x, y, count);
    }
}

// NORM and L2_NORM: an F32 source, dst of its shape, eps (word 0) not negative.
float checked_eps(const vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const float eps = vorn_op_params_get<vorn_norm_params>(dst).eps;
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(eps >= 0.0f);
    return eps;
}

// The gain and bias that follow a normalisation (x * w, then + b, each
// operand in its node's order), taken by its rows while they are in cache
// instead of by two passes of their own; each step rounded as the nodes
// round it.
struct norm_affine {
    const vorn_tensor * w = nullptr;  // null: neither step
    bool w_second = false;            // the product is w * value
    const vorn_tensor * b = nullptr;  // null: no addition
    bool b_second = false;            // the sum is b + value
};

// NORM of packed F32 rows of src into those of dst, then the affine steps.
// The row's sum; the squares of the differences from its mean; the
// difference formed again and scaled, written once. The rows of a group
// stay in the nearest cache between the passes.
void norm_rows(const vorn_compute_params * params, const vorn_tensor * src, const vorn_tensor * dst, float eps,
               const norm_affine & aff) {
    const int64_t n = src->ne[0];
    for_own_row_groups(params, src, [&](const own_row * rows, int count) {
        const float * x[ROW_GROUP];
        float * y[ROW_GROUP];
        for (int r = 0; r < count; r++) {
            x[r] = src_row_f32(src, rows[r].i1, rows[r].i2, rows[r].i3);
            y[r] = (float *) row_ptr(dst, rows[r].i1, rows[r].i2, rows[r].i3);
        }
        float sums[ROW_GROUP], neg_mean[ROW_GROUP], sq[ROW_GROUP], scale[ROW_GROUP];
        vorn_forms().rows_sum(count, n, x, sums);
        for (int r = 0; r < count; r++) {
            neg_mean[r] = -sums[r] / (float) n;
        }
        vorn_forms().rows_shift_sq(count, n, x, neg_mean, nullptr, sq);
        // the rows' scales before any last pass: their divisions and
        // roots overlap instead of each waiting behind a call
        for (int r = 0; r < count; r++) {
            const float variance = n > 0 ? sq[r] / (float) n : 0.0f;
            scale[r] = 1.0f / sqrtf(eps + variance);
        }
        for (int r = 0; r < count; r++) {
            vorn_forms().shift_scale(n, y[r], x[r], neg_mean[r], scale[r]);
            if (aff.w == nullptr) {
                continue;
            }
            const own_row & o = rows[r];
            const float * w = src_row_f32(aff.w, o.i1 % aff.w->ne[1], o.i2 % aff.w->ne[2], o.i3 % aff.w->ne[3]);
            aff.w_second ? vorn_vdsp_vmul(w, 1, y[r], 1, y[r], 1, (vorn_vdsp_length) n)
                         : vorn_vdsp_vmul(y[r], 1, w, 1, y[r], 1, (vorn_vdsp_length) n);
            if (aff.b != nullptr) {
                const float * b = src_row_f32(aff.b, o.i1 % aff.b->ne[1], o.i2 % aff.b->ne[2], o.i3 % aff.b->ne[3]);
                aff.b_second ? vorn_vdsp_vadd(b, 1, y[r], 1, y[r], 1, (vorn_vdsp_length) n)
                             : vorn_vdsp_vadd(y[r], 1, b, 1, y[r], 1, (vorn_vdsp_length) n);
            }
        }
    });
}

} // namespace

extern "C" {

void vorn_compute_forward_norm(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const float eps = checked_eps(dst);
    const int64_t n = src0->ne[0];
    const bool packed = src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    if (packed) {
        norm_rows(params, src0, dst, eps, norm_affine());
        return;
    }
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const char * x = (const char *) src_row_f32(src0, i1, i2, i3);
        char * y = row_ptr(dst, i1, i2, i3);
        const size_t sx = src0->nb[0], sy = dst->nb[0];
        float sum = 0.0f;
        for (int64_t i = 0; i < n; i++) {
            sum += *(const float *) (x + i * sx);
        }
        const float mean = sum / (float) n;
        float var = 0.0f;
        for (int64_t i = 0; i < n; i++) {
            const float v = *(const float *) (x + i * sx) - mean;
            *(float *) (y + i * sy) = v;
            var = fmaf(v, v, var);
        }
        var = var / (float) n;
        const float scale = 1.0f / sqrtf(eps + var);
        for (int64_t i = 0; i < n; i++) {
            *(float *) (y + i * sy) *= scale;
        }
    });
}

void vorn_compute_forward_rms_norm(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const float eps = vorn_op_params_get<vorn_norm_params>(dst).eps;
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    for_own_row_pointer_groups<RMS_GROUP>(params, src0, dst, [&](const float * const * x, float * const * y, int count) {
        double sums[RMS_GROUP];
        vorn_forms().rows_sum_sq(count, n, x, sums);
        for (int r = 0; r < count; r++) {
            vorn_forms().scale(n, y[r], x[r], rms_scale(sums[r], n, eps));
        }
    });
}

void vorn_compute_forward_rms_norm_mul_fused(const vorn_compute_params * params, vorn_tensor * dst_rms_norm, vorn_tensor * dst_mul) {
    VORN_ASSERT(dst_mul != nullptr);
    const vorn_tensor * w;
    if (dst_mul->src[0] == dst_rms_norm) {
        w = dst_mul->src[1];
    } else {
        VORN_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);
        w = dst_mul->src[0];
    }
    const vorn_tensor * src0 = dst_rms_norm->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const vorn_tensor * dst = dst_mul;
    const float eps = vorn_op_params_get<vorn_norm_params>(dst_rms_norm).eps;
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(eps >= 0.0f);

    const int64_t n = src0->ne[0];
    if (n < 1) {
        return;
    }
    for_own_row_groups<RMS_GROUP>(params, src0, [&](const own_row * rows, int count) {
        const float * xs[RMS_GROUP];
        double sums[RMS_GROUP];
        for (int r = 0; r < count; r++) {
            xs[r] = src_row_f32(src0, rows[r].i1, rows[r].i2, rows[r].i3);
        }
        vorn_forms().rows_sum_sq(count, n, xs, sums);
        for (int r = 0; r < count; r++) {
            const int64_t i1 = rows[r].i1, i2 = rows[r].i2, i3 = rows[r].i3;
            const float * x = xs[r];
            const float * wr = src_row_f32(w, i1 % w->ne[1], i2 % w->ne[2], i3 % w->ne[3]);
            float * y = (float *) row_ptr(dst_mul, i1, i2, i3);
            const float scale = rms_scale(sums[r], n, eps);
            for (int64_t i = 0; i < n; i++) {
                y[i] = (x[i] * scale) * wr[i];
            }
        }
    });
}

void vorn_compute_forward_rms_norm_back(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0]; // dz
    const vorn_tensor * src1 = dst->src[1]; // x
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_are_same_shape(src0, dst) && vorn_are_same_shape(src0, src1));
    VORN_ASSERT(src0->nb[0] == sizeof(float));
    VORN_ASSERT(src1->nb[0] == sizeof(float));

    const float eps = vorn_op_params_get<vorn_norm_params>(dst).eps;
    const int64_t n = src0->ne[0];
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = src_row_f32(src1, i1, i2, i3);
        const float * dz = src_row_f32(src0, i1, i2, i3);
        float * dx = (float *) row_ptr(dst, i1, i2, i3);
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t i = 0; i < n; i++) {
            sum_xx += (double) (x[i] * x[i]);
            sum_xdz += (double) (x[i] * dz[i]);
        }
        const float rrms = 1.0f / sqrtf(eps + (float) sum_xx / (float) n);
        const float sum_eps = fmaf(eps, (float) n, (float) sum_xx);
        const float scale_x = -(float) sum_xdz / sum_eps;
        for (int64_t i = 0; i < n; i++) {
            dx[i] = rrms * fmaf(x[i], scale_x, dz[i]);
        }
    });
}

void vorn_compute_forward_group_norm(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(src0->nb[0] == sizeof(float));

    const vorn_group_norm_params prm = vorn_op_params_get<vorn_group_norm_params>(dst);
    const int32_t n_groups = prm.n_groups;
    const float eps = prm.eps;
    VORN_ASSERT(n_groups > 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t cpg = (ne02 + n_groups - 1) / n_groups;
    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t c0 = g * cpg;
        const int64_t c1 = std::min(c0 + cpg, ne02);
        if (c0 >= c1) {
            continue;
        }
        const double n = (double) (ne00 * ne01 * (c1 - c0));
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            double sum = 0.0;
            for (int64_t i02 = c0; i02 < c1; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = src_row_f32(src0, i01, i02, i03);
                    double row = 0.0;
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        row += (double) x[i00];
                    }
                    sum += row;
                }
            }
            const float mean = (float) (sum / n);
            double sum2 = 0.0;
            for (int64_t i02 = c0; i02 < c1; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    const float * x = src_row_f32(src0, i01, i02, i03);
                    float * y = (float *) row_ptr(dst, i01, i02, i03);
                    double row = 0.0;
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        const float v = x[i00] - mean;
                        y[i00] = v;
                        row += (double) (v * v);
                    }
                    sum2 += row;
                }
            }
            const float variance = (float) (sum2 / n);
            float scale = 1.0f / sqrtf(eps + variance);
            for (int64_t i02 = c0; i02 < c1; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    float * y = (float *) row_ptr(dst, i01, i02, i03);
                    vorn_vdsp_vsmul(y, 1, &scale, y, 1, (vorn_vdsp_length) ne00);
                }
            }
        }
    }
}

void vorn_compute_forward_l2_norm(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const float eps = checked_eps(dst);
    const int64_t n = src0->ne[0];
    const bool packed = src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);
    for_own_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const char * x = (const char *) src_row_f32(src0, i1, i2, i3);
        char * y = row_ptr(dst, i1, i2, i3);
        double sum = 0.0;
        for (int64_t i = 0; i < n; i++) {
            const float v = *(const float *) (x + i * src0->nb[0]);
            sum += (double) (v * v);
        }
        float scale = 1.0f / fmaxf(sqrtf((float) sum), eps);
        if (packed) {
            copy_bytes(y, x, (size_t) n * sizeof(float));
            vorn_vdsp_vsmul((float *) y, 1, &scale, (float *) y, 1, (vorn_vdsp_length) n);
        } else {
            for (int64_t i = 0; i < n; i++) {
                *(float *) (y + i * dst->nb[0]) = *(const float *) (x + i * src0->nb[0]) * scale;
            }
        }
    });
}

} // extern "C"

// rms_norm(x) * w: the product straight from the norm's rows, the norm's
// own result never written.
static int rms_norm_mul_extent(const vorn_cgraph * cgraph, int i) {
    const vorn_tensor * node = cgraph->nodes[i];
    if (node->op != VORN_OP_RMS_NORM || !vorn_cpu_fusable_link(cgraph, i)) {
        return 0;
    }
    const vorn_tensor * mul = cgraph->nodes[i + 1];
    if (mul->op != VORN_OP_MUL || !vorn_are_same_shape(mul, node)) {
        return 0;
    }
    const vorn_tensor * other = mul->src[0] != node ? mul->src[0] : mul->src[1];
    return node->src[0]->type == VORN_TYPE_F32 && mul->type == VORN_TYPE_F32 && other->type == VORN_TYPE_F32 &&
           other->ne[0] == node->ne[0] && other->nb[0] == sizeof(float) ? 1 : 0;
}

static void rms_norm_mul_compute(const vorn_compute_params * params, vorn_tensor * const * nodes, int) {
    vorn_compute_forward_rms_norm_mul_fused(params, nodes[0], nodes[1]);
}

const vorn_cpu_fusion vorn_cpu_fusion_rms_norm_mul = {rms_norm_mul_extent, rms_norm_mul_compute, VORN_SLICES_APART};

// ---------------------------------------------------------------- operator records

VORN_CPU_OP(norm) = {vorn_compute_forward_norm, nullptr, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(rms_norm) = {vorn_compute_forward_rms_norm, nullptr, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(rms_norm_back) = {vorn_compute_forward_rms_norm_back, nullptr, nullptr, nullptr};
VORN_CPU_OP(group_norm) = {vorn_compute_forward_group_norm, nullptr, nullptr, nullptr};
VORN_CPU_OP(l2_norm) = {vorn_compute_forward_l2_norm, nullptr, nullptr, nullptr};

// norm(x) * w + b, the affine layer normalisation: the gain and bias applied
// to each row as the norm writes it, only the last node's result written.
namespace {

// The operand of node `step` other than prev, where it is an F32 row of the
// normalised rows' length repeated over them.
const vorn_tensor * affine_operand(const vorn_tensor * prev, const vorn_tensor * step) {
    if (step->type != VORN_TYPE_F32 || !vorn_are_same_shape(step, prev)) {
        return nullptr;
    }
    const vorn_tensor * o = step->src[0] == prev ? step->src[1] : step->src[0];
    const bool row = o->type == VORN_TYPE_F32 && o->nb[0] == sizeof(float) && o->ne[0] == step->ne[0] && vorn_can_repeat(o, step);
    return row ? o : nullptr;
}

bool same_rows(const vorn_tensor * a, const vorn_tensor * b) {
    return a->data == b->data && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] && a->nb[3] == b->nb[3];
}

int norm_affine_extent(const vorn_cgraph * cgraph, int i) {
    const vorn_tensor * norm = cgraph->nodes[i];
    if (norm->op != VORN_OP_NORM || norm->src[0]->type != VORN_TYPE_F32 || norm->src[0]->nb[0] != sizeof(float) ||
        !vorn_cpu_fusable_link(cgraph, i) || cgraph->nodes[i + 1]->op != VORN_OP_MUL) {
        return 0;
    }
    const vorn_tensor * x = norm->src[0];
    const vorn_tensor * mul = cgraph->nodes[i + 1];
    const vorn_tensor * w = affine_operand(norm, mul);
    if (w == nullptr) {
        return 0;
    }
    const vorn_tensor * add = vorn_cpu_fusable_link(cgraph, i + 1) && cgraph->nodes[i + 2]->op == VORN_OP_ADD
                                  ? cgraph->nodes[i + 2] : nullptr;
    const vorn_tensor * b = add ? affine_operand(mul, add) : nullptr;
    // The run writes its last node's rows from the norm's: they must be the
    // norm's own rows or lie apart from them, and apart from the gain and bias.
    for (int n = b ? 2 : 1; n >= 1; n--) {
        const vorn_tensor * res = n == 2 ? add : mul;
        if (res->nb[0] != sizeof(float) || vorn_cpu_tensors_overlap(res, w) || (n == 2 && vorn_cpu_tensors_overlap(res, b))) {
            continue;
        }
        if (same_rows(res, x) || !vorn_cpu_tensors_overlap(res, x)) {
            return n;
        }
    }
    return 0;
}

void norm_affine_compute(const vorn_compute_params * params, vorn_tensor * const * nodes, int n) {
    const vorn_tensor * norm = nodes[0];
    norm_affine aff;
    aff.w = affine_operand(norm, nodes[1]);
    aff.w_second = nodes[1]->src[0] != norm;
    if (n == 2) {
        aff.b = affine_operand(nodes[1], nodes[2]);
        aff.b_second = nodes[2]->src[0] != nodes[1];
    }
    norm_rows(params, norm->src[0], nodes[n], checked_eps(norm), aff);
}

} // namespace

const vorn_cpu_fusion vorn_cpu_fusion_norm_affine = {norm_affine_extent, norm_affine_compute, VORN_SLICES_APART};
