// Window pooling (POOL_1D, POOL_2D: maximum or average), the gradient of
// 2-D pooling (POOL_2D_BACK) and resampling (UPSCALE: nearest, bilinear with
// optional antialiasing, bicubic). Every tensor is walked through its own
// strides, so views of any layout pool correctly.

#include "common.h"

#include <float.h>

using namespace vorn::ops;

namespace {

// pool_1d and pool_2d stop on POOL_REJECTED. Any other value besides maximum and average makes
// them write 0, whereas pool_2d_back asserts.
enum : int32_t { POOL_MAX = 0, POOL_AVG = 1, POOL_REJECTED = 2 };

// Element (i0, i1, i2, i3) of an F32 or F16 tensor, widened.
inline float load(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    // The type is tested per element, which lets the backward pass read an F32 or F16 forward
    // input through one call.
    return t->type == VORN_TYPE_F16 ? vorn_cpu_f16_to_f32(*(const vorn_fp16_t *) p) : *(const float *) p;
}

// Does not check the type, so callers must have established that the tensor is F32. The pointer is
// writable even though the tensor is passed as const.
inline float * at_f32(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (float *) ((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Dimensions 0 and 1 are not compared because pooling may shrink them; the pool_1d kernel adds its
// own check that dimension 1 is unchanged.
void check_pool_source(const vorn_tensor * src, const vorn_tensor * dst) {
    VORN_ASSERT(src->type == VORN_TYPE_F32 || src->type == VORN_TYPE_F16);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->ne[2] == src->ne[2] && dst->ne[3] == src->ne[3]);
}

// The taps of window o: input positions o*s - p + t for t < k, clipped to [0, n).
struct taps {
    // Half-open. A window lying wholly in the padding gives begin >= end, so loops over it run
    // zero times.
    int64_t begin, end;
};

inline taps window_taps(int64_t o, int32_t k, int32_t s, int32_t p, int64_t n) {
    // With k = 3, s = 2, p = 1 and n = 5, window 0 starts at -1 and is clipped to [0, 2), while
    // window 2 starts at 3 and is clipped to [3, 5).
    const int64_t first = o * s - p;
    return {std::max<int64_t>(0, first), std::min<int64_t>(n, first + k)};
}

template <typename T>
void pool_1d(vorn_tensor * dst, const vorn_pool_1d_params & p) {
    const vorn_tensor * src = dst->src[0];
    const int64_t IW = src->ne[0], OW = dst->ne[0];
    const size_t nb0 = src->nb[0];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                const char * x = row_ptr(src, i1, i2, i3);
                for (int64_t ow = 0; ow < OW; ow++) {
                    float r = 0.0f;
                    // A window without extent gives the same values as one that lies entirely in
                    // the padding: -FLT_MAX for the maximum and 0 for the average.
                    if (p.k0 < 1) {
                        r = p.op == POOL_MAX ? -FLT_MAX : 0.0f;
                    } else if (p.op == POOL_MAX || p.op == POOL_AVG) {
                        const taps t = window_taps(ow, p.k0, p.s0, p.p0, IW);
                        // A NaN never compares greater, so the maximum skips it while the sum
                        // carries it on. A window holding only negative infinity or NaN leaves the
                        // maximum at -FLT_MAX.
                        float m = -FLT_MAX, sum = 0.0f;
                        for (int64_t i = t.begin; i < t.end; i++) {
                            const float v = to_f32<T>(*(const T *) (x + i * nb0));
                            m = v > m ? v : m;
                            sum += v;
                        }
                        // Only taps inside the input count: with k0 = 3 and one tap in the
                        // padding, values 4 and 6 average to 5. pool_2d divides by the full window
                        // instead.
                        const int64_t n = t.end > t.begin ? t.end - t.begin : 0;
                        r = p.op == POOL_MAX ? m : (n > 0 ? sum / (float) n : 0.0f);
                    }
                    *at_f32(dst, ow, i1, i2, i3) = r;
                }
            }
        }
    }
}

template <typename T>
void pool_2d(vorn_tensor * dst, const vorn_pool_2d_params & p) {
    const vorn_tensor * src = dst->src[0];
    const int64_t IW = src->ne[0], IH = src->ne[1], OW = dst->ne[0], OH = dst->ne[1];
    const size_t nb0 = src->nb[0], nb1 = src->nb[1];
    // Widened before multiplying so that large window sizes do not overflow 32 bits. With a 3x3
    // window, a corner position covering four ones gives 4 / 9, not 1.
    const float window = (float) ((int64_t) p.k0 * p.k1);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            const char * plane = (const char *) src->data + i2 * src->nb[2] + i3 * src->nb[3];
            for (int64_t oy = 0; oy < OH; oy++) {
                float * out = at_f32(dst, 0, oy, i2, i3);
                // The vertical range depends on oy alone, so it is computed once for the output
                // row.
                const taps ty = window_taps(oy, p.k1, p.s1, p.p1, IH);
                for (int64_t ox = 0; ox < OW; ox++) {
                    float r = 0.0f;
                    // Also keeps a zero window size away from the division by window below.
                    if (p.k0 < 1 || p.k1 < 1) {
                        r = p.op == POOL_MAX ? -FLT_MAX : 0.0f;
                    } else if (p.op == POOL_MAX || p.op == POOL_AVG) {
                        const taps tx = window_taps(ox, p.k0, p.s0, p.p0, IW);
                        float m = -FLT_MAX, sum = 0.0f;
                        for (int64_t y = ty.begin; y < ty.end; y++) {
                            const char * row = plane + y * nb1;
                            for (int64_t x = tx.begin; x < tx.end; x++) {
                                const float v = to_f32<T>(*(const T *) (row + x * nb0));
                                m = v > m ? v : m;
                                sum += v;
                            }
                        }
                        // padding counts as zeros: the whole window divides
                        r = p.op == POOL_MAX ? m : sum / window;
                    }
                    *(float *) ((char *) out + ox * dst->nb[0]) = r;
                }
            }
        }
    }
}

// Adds g to one element of dst. The running total lives in dst itself, so for F16 it is rounded to
// half precision after every addition.
template <typename T>
void add_at(vorn_tensor * dst, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float g) {
    T * d = (T *) ((char *) dst->data + i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
    *d = from_f32<T>(to_f32<T>(*d) + g);
}

template <typename T>
void pool_2d_back(vorn_tensor * dst) {
    const vorn_tensor * grad = dst->src[0];
    const vorn_tensor * fwd = dst->src[1];
    const vorn_pool_2d_params p = vorn_op_params_get<vorn_pool_2d_params>(dst);
    VORN_ASSERT(grad->type == VORN_TYPE_F32);
    // The window loops use one pair of coordinates to read fwd and to write dst, so their shapes
    // must agree.
    VORN_ASSERT(fwd->type == dst->type && vorn_are_same_shape(fwd, dst));
    VORN_ASSERT(grad->ne[2] == dst->ne[2] && grad->ne[3] == dst->ne[3]);
    // Clears dst before any gradient is added, since add_at accumulates where windows overlap.
    // Going element by element respects the strides and leaves gaps in a view untouched.
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    T * d = (T *) ((char *) dst->data + i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                    *d = from_f32<T>(0.0f);
                }
            }
        }
    }
    if (p.op != POOL_MAX && p.op != POOL_AVG) {
        VORN_ASSERT(false);
    }
    const int64_t W = dst->ne[0], H = dst->ne[1];
    // The same divisor that pool_2d uses, so the averaging gradient matches its forward pass.
    const float share = (float) ((int64_t) p.k0 * p.k1);
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t oy = 0; oy < grad->ne[1]; oy++) {
                for (int64_t ox = 0; ox < grad->ne[0]; ox++) {
                    const float g = *at_f32(grad, ox, oy, i2, i3);
                    // First tap of the window, as in window_taps; the loops below do the clipping.
                    // With s0 = 2 and p0 = 1, output 1 starts at x0 = 1.
                    const int64_t y0 = oy * p.s1 - p.p1, x0 = ox * p.s0 - p.p0;
                    if (p.op == POOL_MAX) {
                        float m = -FLT_MAX;
                        int64_t by = -1, bx = -1;
                        for (int64_t y = std::max<int64_t>(0, y0); y < std::min<int64_t>(H, y0 + p.k1); y++) {
                            for (int64_t x = std::max<int64_t>(0, x0); x < std::min<int64_t>(W, x0 + p.k0); x++) {
                                const float v = load(fwd, x, y, i2, i3);
                                // The comparison is strict, so among equal maxima the first in row
                                // order takes the whole gradient: for 3, 7, 7 it goes to the first
                                // 7.
                                if (v > m) {
                                    m = v;
                                    by = y;
                                    bx = x;
                                }
                            }
                        }
                        // by stays -1 if the window has no tap inside the input or no value above
                        // -FLT_MAX; the gradient is then dropped instead of being written at index
                        // -1.
                        if (by >= 0) {
                            add_at<T>(dst, bx, by, i2, i3, g);
                        }
                    } else {
                        // Each tap gets an equal share, and shares that fall in the padding are
                        // lost. With g = 9 and a 3x3 window, a corner covering four elements
                        // passes on 4 in total.
                        const float gs = g / share;
                        for (int64_t y = std::max<int64_t>(0, y0); y < std::min<int64_t>(H, y0 + p.k1); y++) {
                            for (int64_t x = std::max<int64_t>(0, x0); x < std::min<int64_t>(W, x0 + p.k0); x++) {
                                add_at<T>(dst, x, y, i2, i3, gs);
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- upscale

inline int64_t clamp_index(int64_t i, int64_t n) {
    // n must be at least 1, or there is no valid index to return. The upscale kernel ensures this
    // by returning early for an empty source.
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// The source index of a nearest-neighbour or plane lookup: trunc(i / sf),
// kept inside the source against rounding at the last place.
inline int64_t scaled_index(int64_t i, float sf, int64_t n) {
    return clamp_index((int64_t) ((float) i / sf), n);
}

// Cubic convolution weight with a = -0.75 for distances 0 to 1: 1 at distance 0 and 0 at distance
// 1.
inline float cubic_near(float z) { return ((1.25f * z - 2.25f) * z) * z + 1.0f; }
// The outer piece of the same weight, for distances 1 to 2. It is 0 at both ends, so it joins
// cubic_near without a jump, and negative in between.
inline float cubic_far(float z) { return ((-0.75f * z + 3.75f) * z - 6.0f) * z + 3.0f; }

// Values that stay constant for a whole upscale call and are only read by the per-pixel functions.
struct upscale_call {
    const vorn_tensor * src;
    // sf0 and sf1 are dst size over src size, so dividing by them maps a dst position back to the
    // source. offset is 0.5 when positions refer to pixel centres and 0 when corners are aligned.
    float sf0, sf1, offset;
    int64_t ne00, ne01;
};

inline float src_at(const upscale_call & u, int64_t x, int64_t y, int64_t i02, int64_t i03) {
    return *at_f32(u.src, x, y, i02, i03);
}

float bilinear(const upscale_call & u, int64_t i0, int64_t i1, int64_t i02, int64_t i03) {
    // Maps the centre of the dst pixel into source coordinates. With sf1 = 2 and offset 0.5, rows
    // 0 and 1 map to -0.25 and 0.25.
    const float y = ((float) i1 + u.offset) / u.sf1 - u.offset;
    const float x = ((float) i0 + u.offset) / u.sf0 - u.offset;
    const int64_t fy = (int64_t) floorf(y), fx = (int64_t) floorf(x);
    const int64_t y0 = clamp_index(fy, u.ne01), y1 = clamp_index(fy + 1, u.ne01);
    const int64_t x0 = clamp_index(fx, u.ne00), x1 = clamp_index(fx + 1, u.ne00);
    // Measured from the clamped index and limited to [0, 1], so positions outside the source
    // repeat the border. For y = -0.25 both rows clamp to 0 and dy is 0.
    const float dy = std::min(1.0f, std::max(0.0f, y - (float) y0));
    const float dx = std::min(1.0f, std::max(0.0f, x - (float) x0));
    const float a = src_at(u, x0, y0, i02, i03), b = src_at(u, x1, y0, i02, i03);
    const float c = src_at(u, x0, y1, i02, i03), d = src_at(u, x1, y1, i02, i03);
    return (1.0f - dy) * ((1.0f - dx) * a + dx * b) + dy * ((1.0f - dx) * c + dx * d);
}

float bilinear_antialias(const upscale_call & u, int64_t i0, int64_t i1, int64_t i02, int64_t i03) {
    // Half-width of the triangle filter in source pixels. It widens when shrinking (sf1 = 0.25
    // gives 4) so that every source pixel contributes, and stays at 1 when enlarging.
    const float support1 = std::max(1.0f / u.sf1, 1.0f), inv1 = 1.0f / support1;
    const float support0 = std::max(1.0f / u.sf0, 1.0f), inv0 = 1.0f / support0;
    // offset is not subtracted here as it is in bilinear; the weights add it to the source index
    // instead, so the distance is still taken between centres.
    const float cy = ((float) i1 + u.offset) / u.sf1;
    const float cx = ((float) i0 + u.offset) / u.sf0;
    // With sf1 = 0.5, offset 0.5 and i1 = 1, cy is 3 and the support 2, so the range is [1, 5) in
    // a source of at least five rows. The weights of rows 1 to 4 are 0.25, 0.75, 0.75 and 0.25.
    const int64_t ya = std::max<int64_t>(0, (int64_t) (cy - support1 + u.offset));
    const int64_t yb = std::min<int64_t>(u.ne01, (int64_t) (cy + support1 + u.offset));
    const int64_t xa = std::max<int64_t>(0, (int64_t) (cx - support0 + u.offset));
    const int64_t xb = std::min<int64_t>(u.ne00, (int64_t) (cx + support0 + u.offset));
    float sum = 0.0f, wsum = 0.0f;
    for (int64_t y = ya; y < yb; y++) {
        const float wy = std::max(0.0f, 1.0f - fabsf(inv1 * ((float) y - cy + u.offset)));
        for (int64_t x = xa; x < xb; x++) {
            const float wx = std::max(0.0f, 1.0f - fabsf(inv0 * ((float) x - cx + u.offset)));
            const float w = wy * wx;
            if (w > 0.0f) {
                sum += w * src_at(u, x, y, i02, i03);
                wsum += w;
            }
        }
    }
    // The weights do not add up to 1 (in that example they sum to 2), and the border cuts some
    // off, so the sum is normalised. If no tap had weight, sum is 0 and is returned without
    // dividing.
    return wsum > 0.0f ? sum / wsum : sum;
}

float bicubic(const upscale_call & u, int64_t i0, int64_t i1, int64_t i02, int64_t i03) {
    const float y = ((float) i1 + u.offset) / u.sf1 - u.offset;
    const float x = ((float) i0 + u.offset) / u.sf0 - u.offset;
    // Rounding down rather than towards zero keeps the fractions in [0, 1) for negative positions
    // too: y = -0.25 gives fy = -1 and ty = 0.75.
    const float fy = floorf(y), fx = floorf(x);
    const float ty = y - fy, tx = x - fx;
    // Weights for rows by - 1 to by + 2, whose distances are ty + 1, ty, 1 - ty and 2 - ty. ty =
    // 0.5 gives -0.09375, 0.59375, 0.59375 and -0.09375; they sum to 1, so no normalising follows.
    const float wy[4] = {cubic_far(ty + 1.0f), cubic_near(ty), cubic_near(1.0f - ty), cubic_far(2.0f - ty)};
    const float wx[4] = {cubic_far(tx + 1.0f), cubic_near(tx), cubic_near(1.0f - tx), cubic_far(2.0f - tx)};
    const int64_t by = (int64_t) fy, bx = (int64_t) fx;
    float sum = 0.0f;
    for (int j = 0; j < 4; j++) {
        // Rows outside the source repeat the border row, so all sixteen taps keep their weight.
        // Because some weights are negative, a result can go beyond the range of the source
        // values.
        const int64_t yy = clamp_index(by - 1 + j, u.ne01);
        for (int i = 0; i < 4; i++) {
            const int64_t xx = clamp_index(bx - 1 + i, u.ne00);
            sum += (wy[j] * wx[i]) * src_at(u, xx, yy, i02, i03);
        }
    }
    return sum;
}

} // namespace

extern "C" {

VORN_CPU_KERNEL(pool_1d) {
    // All the work is done by thread 0, in line with the one-task limit in this kernel's record.
    if (params->ith != 0) {
        return;
    }
    const vorn_tensor * src = dst->src[0];
    const vorn_pool_1d_params p = vorn_op_params_get<vorn_pool_1d_params>(dst);
    if (p.op == POOL_REJECTED) {
        VORN_FATAL();
    }
    check_pool_source(src, dst);
    VORN_ASSERT(dst->ne[1] == src->ne[1]);
    if (src->type == VORN_TYPE_F16) {
        pool_1d<vorn_fp16_t>(dst, p);
    } else {
        pool_1d<float>(dst, p);
    }
}

VORN_CPU_KERNEL(pool_2d) {
    if (params->ith != 0) {
        return;
    }
    const vorn_tensor * src = dst->src[0];
    const vorn_pool_2d_params p = vorn_op_params_get<vorn_pool_2d_params>(dst);
    if (p.op == POOL_REJECTED) {
        VORN_FATAL();
    }
    check_pool_source(src, dst);
    // The element type is settled once here, so the inner loops run without a type test.
    if (src->type == VORN_TYPE_F16) {
        pool_2d<vorn_fp16_t>(dst, p);
    } else {
        pool_2d<float>(dst, p);
    }
}

VORN_CPU_KERNEL(pool_2d_back) {
    if (params->ith != 0) {
        return;
    }
    // dst's type selects the instantiation; pool_2d_back then asserts that the forward input has
    // the same type.
    switch (dst->type) {
        case VORN_TYPE_F32: pool_2d_back<float>(dst); break;
        case VORN_TYPE_F16: pool_2d_back<vorn_fp16_t>(dst); break;
        default: VORN_FATAL();
    }
}

VORN_CPU_KERNEL(upscale) {
    const vorn_tensor * src = dst->src[0];
    if (src->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    const int32_t mode_word = vorn_op_params_get<vorn_upscale_params>(dst).mode;
    // The low eight bits hold the mode. The flags are tested on the full mode_word further down.
    const int32_t mode = mode_word & 0xFF;
    if (mode > VORN_SCALE_MODE_BICUBIC) {
        VORN_ABORT("unsupported upscale mode");
    }
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src->ne[0], ne01 = src->ne[1], ne02 = src->ne[2], ne03 = src->ne[3];
    // Must come before the scale factors, which divide by the source sizes, and before
    // clamp_index, which needs at least one element.
    if (vorn_is_empty(src)) {
        // nothing to resample from; an empty source gives an empty result
        VORN_ASSERT(vorn_is_empty(dst));
        return;
    }
    upscale_call u;
    u.src = src;
    u.ne00 = ne00;
    u.ne01 = ne01;
    u.sf0 = (float) ne0 / (float) ne00;
    u.sf1 = (float) ne1 / (float) ne01;
    // Planes use the plain size ratio and a nearest lookup in every mode; aligned corners affect
    // only dimensions 0 and 1.
    const float sf2 = (float) ne2 / (float) ne02, sf3 = (float) ne3 / (float) ne03;
    u.offset = 0.5f;
    if (mode_word & VORN_SCALE_FLAG_ALIGN_CORNERS) {
        u.offset = 0.0f;
        // Maps the last dst pixel exactly onto the last source pixel: ne00 = 3 and ne0 = 5 give a
        // factor of 2, so i0 = 4 reads position 2. A size of 1 on either side keeps the plain
        // ratio, since it would make the divisor or the factor zero.
        if (ne0 >= 2 && ne00 >= 2) {
            u.sf0 = (float) (ne0 - 1) / (float) (ne00 - 1);
        }
        if (ne1 >= 2 && ne01 >= 2) {
            u.sf1 = (float) (ne1 - 1) / (float) (ne01 - 1);
        }
    }
    const bool antialias = (mode_word & VORN_SCALE_FLAG_ANTIALIAS) != 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        const int64_t i03 = scaled_index(i3, sf3, ne03);
        // Threads interleave over i2, so when ne2 is 1 thread 0 does all the work.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = scaled_index(i2, sf2, ne02);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    float r;
                    switch (mode) {
                        case VORN_SCALE_MODE_NEAREST:
                            r = src_at(u, scaled_index(i0, u.sf0, ne00), scaled_index(i1, u.sf1, ne01), i02, i03);
                            break;
                        case VORN_SCALE_MODE_BILINEAR:
                            // The antialias flag takes effect only here; nearest and bicubic
                            // ignore it.
                            r = antialias ? bilinear_antialias(u, i0, i1, i02, i03) : bilinear(u, i0, i1, i02, i03);
                            break;
                        default:
                            r = bicubic(u, i0, i1, i02, i03);
                            break;
                    }
                    *at_f32(dst, i0, i1, i2, i3) = r;
                }
            }
        }
    }
}

} // extern "C"
