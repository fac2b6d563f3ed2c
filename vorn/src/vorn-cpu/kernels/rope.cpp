// ROPE and ROPE_BACK: pairs of row elements rotated by angles that grow with
// the position and fall geometrically with the pair, with optional YaRN
// scaling and per-pair frequency factors, in the norm, neox, multi-section,
// vision and interleaved multi-section layouts. The cosines and sines of one
// position are built once per thread and reused for every head.

#include "common.h"

using namespace vorn::ops;

namespace {

enum : int32_t { MODE_NORM = 0, MODE_NEOX = 2, MODE_MULTI = 8, MODE_VISION = 24, MODE_IMROPE = 40 };

struct rope_call {
    vorn_rope_params p;
    float theta_scale;
    float corr_dims[2];
    float yarn_mscale;
    float sin_sign;
    const float * freq_factors; // null: every factor 1
    int64_t n_factors;          // pairs whose factor is read; the rest use 1
};

// The angle and magnitude of one pair, with YaRN's mix of interpolated and
// extrapolated frequencies when ext_factor is set.
inline void rope_yarn(const rope_call & c, float theta_extrap, int64_t p, float * cache) {
    const float theta_interp = c.p.freq_scale * theta_extrap;
    float theta = theta_interp;
    float mscale = c.p.attn_factor;
    if (c.p.ext_factor != 0.0f) {
        const float y = ((float) p - c.corr_dims[0]) / std::max(0.001f, c.corr_dims[1] - c.corr_dims[0]);
        const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, y));
        const float ramp_mix = ramp * c.p.ext_factor;
        theta = fmaf(theta_interp, 1.0f - ramp_mix, theta_extrap * ramp_mix);
        mscale = c.yarn_mscale;
    }
    cache[0] = cosf(theta) * mscale;
    cache[1] = c.sin_sign * (sinf(theta) * mscale);
}

inline float factor(const rope_call & c, int64_t p) {
    return c.freq_factors != nullptr && p < c.n_factors ? c.freq_factors[p] : 1.0f;
}

void build_cache(const rope_call & c, const int32_t * pos, int64_t i2, int64_t ne2, int64_t ne0, float * cache) {
    const int64_t n_pairs = ne0 / 2;
    if (!(c.p.mode & MODE_MULTI)) {
        float theta = (float) pos[i2];
        for (int64_t p = 0; p < n_pairs; p++) {
            rope_yarn(c, theta / factor(c, p), p, cache + 2 * p);
            theta *= c.theta_scale;
        }
        return;
    }
    const int32_t * s = c.p.sections;
    const int64_t sect_dims = (int64_t) s[0] + s[1] + s[2] + s[3];
    VORN_ASSERT(sect_dims <= ne0);
    const float pt = (float) pos[i2], ph = (float) pos[i2 + ne2], pw = (float) pos[i2 + 2 * ne2], pe = (float) pos[i2 + 3 * ne2];
    float tt = pt, th = ph, tw = pw, te = pe;
    const int64_t b1 = s[0], b2 = (int64_t) s[0] + s[1], b3 = (int64_t) s[0] + s[1] + s[2];
    const bool vision = c.p.mode == MODE_VISION, imrope = c.p.mode == MODE_IMROPE;
    for (int64_t p = 0; p < n_pairs; p++) {
        const int64_t sector = p % sect_dims;
        float theta;
        if (imrope) {
            const int64_t m = sector % 3;
            if (m == 1 && sector < 3 * (int64_t) s[1]) {
                theta = th;
            } else if (m == 2 && sector < 3 * (int64_t) s[2]) {
                theta = tw;
            } else if (m == 0 && sector < 3 * (int64_t) s[0]) {
                theta = tt;
            } else {
                theta = te;
            }
        } else {
            if (vision) {
                // each section's progression restarts at its position
                if (sector == 0) tt = pt;
                if (sector == b1) th = ph;
                if (sector == b2) tw = pw;
                if (sector == b3) te = pe;
            }
            theta = sector < b1 ? tt : sector < b2 ? th : sector < b3 ? tw : te;
        }
        rope_yarn(c, theta / factor(c, p), p, cache + 2 * p);
        tt *= c.theta_scale;
        th *= c.theta_scale;
        tw *= c.theta_scale;
        te *= c.theta_scale;
    }
}

// Rotates n pairs: the first elements at x + i*stride, their partners h
// elements further (interleaved pairs: stride 2, h 1; split pairs: stride 1).
template <typename T>
void rotate(const T * x, T * y, const float * cache, int64_t n, int64_t stride, int64_t h) {
    for (int64_t p = 0; p < n; p++) {
        const float cs = cache[2 * p], sn = cache[2 * p + 1];
        const float x0 = to_f32<T>(x[p * stride]), x1 = to_f32<T>(x[p * stride + h]);
        y[p * stride] = from_f32<T>(fmaf(x0, cs, -(x1 * sn)));
        y[p * stride + h] = from_f32<T>(fmaf(x0, sn, x1 * cs));
    }
}

// The F32 forms four pairs at a time: the same fused products, lane by lane.
template <>
void rotate<float>(const float * x, float * y, const float * cache, int64_t n, int64_t stride, int64_t h) {
    int64_t p = 0;
    if (stride == 2) {
        for (; p + 4 <= n; p += 4) {
            const float32x4x2_t cs = vld2q_f32(cache + 2 * p);
            const float32x4x2_t v = vld2q_f32(x + 2 * p);
            float32x4x2_t r;
            r.val[0] = vfmaq_f32(vnegq_f32(vmulq_f32(v.val[1], cs.val[1])), v.val[0], cs.val[0]);
            r.val[1] = vfmaq_f32(vmulq_f32(v.val[1], cs.val[0]), v.val[0], cs.val[1]);
            vst2q_f32(y + 2 * p, r);
        }
    } else {
        for (; p + 4 <= n; p += 4) {
            const float32x4x2_t cs = vld2q_f32(cache + 2 * p);
            const float32x4_t x0 = vld1q_f32(x + p), x1 = vld1q_f32(x + p + h);
            vst1q_f32(y + p, vfmaq_f32(vnegq_f32(vmulq_f32(x1, cs.val[1])), x0, cs.val[0]));
            vst1q_f32(y + p + h, vfmaq_f32(vmulq_f32(x1, cs.val[0]), x0, cs.val[1]));
        }
    }
    for (; p < n; p++) {
        const float cs = cache[2 * p], sn = cache[2 * p + 1];
        const float x0 = x[p * stride], x1 = x[p * stride + h];
        y[p * stride] = fmaf(x0, cs, -(x1 * sn));
        y[p * stride + h] = fmaf(x0, sn, x1 * cs);
    }
}

template <typename T>
void rope_flt(const vorn_compute_params * params, vorn_tensor * dst, bool forward) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_tensor * src2 = dst->src[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    rope_call c;
    c.p = vorn_op_params_get<vorn_rope_params>(dst);
    const int32_t n_dims = c.p.n_dims, mode = c.p.mode;
    VORN_ASSERT(src1->type == VORN_TYPE_I32);
    VORN_ASSERT_AS(dst->nb[0] == src0->nb[0], "nb0 == nb00");
    VORN_ASSERT_AS(dst->nb[0] == sizeof(T), "nb0 == sizeof(T)");
    // The rotation reads and writes dst through its own strides: it must
    // have the source's shape.
    VORN_ASSERT(vorn_are_same_shape(src0, dst));
    VORN_ASSERT(n_dims <= ne0);
    VORN_ASSERT(n_dims % 2 == 0);
    if (mode & MODE_MULTI) {
        const int32_t * sections = c.p.sections;
        VORN_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0);
        // a negative section would make the sectors (and the modulo) meaningless
        VORN_ASSERT(sections[0] >= 0 && sections[1] >= 0 && sections[2] >= 0 && sections[3] >= 0);
    }
    if (mode == MODE_VISION) {
        VORN_ASSERT_AS(n_dims == ne0 / 2, "n_dims == ne0/2");
    }
    // Position streams: one per plane, four for the multi-section modes.
    const int64_t n_pos = (mode & MODE_MULTI) ? 4 * ne2 : ne2;
    VORN_ASSERT(vorn_is_contiguous(src1) && vorn_nelements(src1) >= n_pos);
    c.freq_factors = nullptr;
    c.n_factors = 0;
    if (src2 != nullptr) {
        VORN_ASSERT(src2->type == VORN_TYPE_F32);
        VORN_ASSERT(src2->ne[0] >= n_dims / 2);
        // Vision rotates n_dims pairs, each with its own factor.
        c.n_factors = mode == MODE_VISION ? n_dims : n_dims / 2;
        if (mode == MODE_VISION) {
            VORN_ASSERT(src2->ne[0] >= n_dims);
        }
        VORN_ASSERT(vorn_is_contiguous_rows(src2));
        c.freq_factors = (const float *) src2->data;
    }
    if (ne3 < 1 || ne2 < 1 || ne1 < 1) {
        return;
    }

    c.theta_scale = powf(c.p.freq_base, -2.0f / (float) n_dims);
    vorn_rope_yarn_corr_dims(n_dims, c.p.n_ctx_orig, c.p.freq_base, c.p.beta_fast, c.p.beta_slow, c.corr_dims);
    c.yarn_mscale = c.p.attn_factor * fmaf(logf(1.0f / c.p.freq_scale), 0.1f, 1.0f);
    c.sin_sign = forward ? 1.0f : -1.0f;

    const range r = split_even(ne1 * ne2 * ne3, params->ith, params->nth);
    if (r.empty()) {
        return;
    }
    float * cache = scratch_row(params, ne0);
    const int32_t * pos = (const int32_t *) src1->data;
    int64_t cached = -1;
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ri = unflatten_row(ir, ne1, ne2);
        if (ri.i2 != cached) {
            build_cache(c, pos, ri.i2, ne2, ne0, cache);
            cached = ri.i2;
        }
        const T * x = (const T *) ((const char *) src0->data + ri.i1 * src0->nb[1] + ri.i2 * src0->nb[2] + ri.i3 * src0->nb[3]);
        T * y = (T *) row_ptr(dst, ri.i1, ri.i2, ri.i3);
        int64_t rotated;
        switch (mode) {
            case MODE_NORM:
                rotate<T>(x, y, cache, n_dims / 2, 2, 1);
                rotated = n_dims;
                break;
            case MODE_NEOX:
            case MODE_MULTI:
            case MODE_IMROPE:
                rotate<T>(x, y, cache, n_dims / 2, 1, n_dims / 2);
                rotated = n_dims;
                break;
            case MODE_VISION:
                rotate<T>(x, y, cache, ne0 / 2, 1, n_dims);
                rotated = ne0;
                break;
            default:
                VORN_ABORT("rope type not supported");
        }
        if (rotated < ne0) {
            copy_bytes(y + rotated, x + rotated, (size_t) (ne0 - rotated) * sizeof(T));
        }
    }
}

void rope_dispatch(const vorn_compute_params * params, vorn_tensor * dst, bool forward) {
    switch (dst->src[0]->type) {
        case VORN_TYPE_F32: rope_flt<float>(params, dst, forward); break;
        case VORN_TYPE_F16: rope_flt<vorn_fp16_t>(params, dst, forward); break;
        default: VORN_FATAL();
    }
}

} // namespace

extern "C" {

VORN_CPU_KERNEL(rope) { rope_dispatch(params, dst, true); }
VORN_CPU_KERNEL(rope_back) { rope_dispatch(params, dst, false); }

} // extern "C"
