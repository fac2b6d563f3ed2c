// Convolutions computed directly: the transposed 1-D and 2-D convolutions
// (kernel and input repacked with the input channel innermost, so that each
// contribution is one dot product over the channels) and the depthwise 2-D
// convolution in the plain and the channels-innermost layouts.

#include "common.h"

using namespace vorn::ops;

namespace {

// Indices count elements and the strides count bytes, so this reads a value from a permuted or
// padded tensor as well as from a packed one.
template <typename T>
inline T elem(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *(const T *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Same address as elem, but returned as a reference so that dw_channels can take its address and
// load four neighbouring floats from it. That load is valid only where the channels lie next to
// each other in memory.
template <typename T>
inline const T & elem_ref(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *(const T *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Clears the packed result row by row through its strides.
void clear_f32(vorn_tensor * dst) {
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                memset(row_ptr(dst, i1, i2, i3), 0, (size_t) dst->ne[0] * sizeof(float));
            }
        }
    }
}

// Both operands must be of the type the flag selects. That is why pack_input converts the input to
// the kernel's type instead of leaving it as floats.
inline float dot(bool f16, int64_t n, const void * a, const void * b) {
    float s = 0.0f;
    if (f16) {
        vorn_vec_dot_f16((int) n, &s, 0, a, 0, b, 0, 1);
    } else {
        vorn_vec_dot_f32((int) n, &s, 0, a, 0, b, 0, 1);
    }
    return s;
}

// Writes the input's channel vectors [positions][IC] after the kernel in the
// scratch, in the kernel's type.
template <typename T>
void pack_input(const vorn_tensor * src1, T * w, int64_t IW, int64_t IH, int64_t IC, bool is_2d) {
    // The 1-D input keeps its channels in dimension 1 and the 2-D input in dimension 2; in both
    // cases only index 0 of the dimensions after that is read. With IW = 5 and IC = 3, channel 1
    // at x = 2, h = 1 lands at (1 * 5 + 2) * 3 + 1 = 22.
    for (int64_t h = 0; h < IH; h++) {
        for (int64_t x = 0; x < IW; x++) {
            for (int64_t ic = 0; ic < IC; ic++) {
                const float v = is_2d ? elem<float>(src1, x, h, ic, 0) : elem<float>(src1, x, ic, 0, 0);
                w[(h * IW + x) * IC + ic] = from_f32<T>(v);
            }
        }
    }
}

// Thread 0 repacks both operands into the shared scratch and clears the result; after the barrier
// each thread accumulates into its own output channels. The kernel arrives as [K, OC, IC] and the
// input as [IL, IC].
template <typename T>
void conv_transpose_1d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    if constexpr (std::is_same_v<T, float>) {
        VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    } else {
        VORN_ASSERT_AS(src0->nb[0] == sizeof(vorn_fp16_t), "nb00 == sizeof(vorn_fp16_t)");
    }
    VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    const int64_t K = src0->ne[0], OC = src0->ne[1], IC = src0->ne[2];
    const int64_t IL = src1->ne[0];
    const int32_t s0 = vorn_op_params_get<vorn_conv_transpose_1d_params>(dst).g.s[0];
    // Every contribution must land inside dst and every read inside the operands.
    VORN_ASSERT(s0 >= 0);
    // The last input position writes up to (IL - 1) * s0 + K - 1. With IL = 4, s0 = 2 and K = 3
    // the result needs at least 9 elements per row; a longer row keeps zeros in its tail.
    VORN_ASSERT(src1->ne[1] == IC && dst->ne[1] == OC && dst->ne[0] >= (IL - 1) * s0 + K);
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    const size_t need = (size_t) (K * OC * IC + IL * IC) * sizeof(T);
    VORN_ASSERT_AS(params->wdata != nullptr && params->wsize >= need, "params->wsize >= (K*OC*IC + IL*IC)*sizeof(T)");

    T * wk = (T *) params->wdata;
    // The scratch holds the kernel first and the input right behind it, both in type T, which is
    // the sum that need adds up.
    T * wi = wk + K * OC * IC;
    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t oc = 0; oc < OC; oc++) {
            for (int64_t k = 0; k < K; k++) {
                for (int64_t ic = 0; ic < IC; ic++) {
                    // Moves the channel from the outermost kernel dimension to the innermost, so
                    // the IC weights of one (oc, k) pair are contiguous and one dot call can
                    // consume them.
                    wk[(oc * K + k) * IC + ic] = elem<T>(src0, k, oc, ic, 0);
                }
            }
        }
        pack_input<T>(src1, wi, IL, 1, IC, false);
        // The main loop only adds to the result, so it has to start from zero.
        clear_f32(dst);
    }
    // No thread may read the packed operands or add to dst before thread 0 has finished both
    // packing and clearing.
    vorn_barrier(params->threadpool);

    // Neighbouring input positions write overlapping output elements, so a split along the length
    // would make threads add to the same floats. Split by output channel, each row of dst has a
    // single writer.
    const range r = split_even(OC, params->ith, params->nth);
    for (int64_t oc = r.begin; oc < r.end; oc++) {
        float * y = (float *) row_ptr(dst, oc, 0, 0);
        for (int64_t l = 0; l < IL; l++) {
            for (int64_t k = 0; k < K; k++) {
                // With s0 = 2 and K = 3, input 0 adds to outputs 0..2 and input 1 to outputs 2..4,
                // so output 2 collects a contribution from both.
                y[l * s0 + k] += dot(std::is_same_v<T, vorn_fp16_t>, IC, wi + l * IC, wk + (oc * K + k) * IC);
            }
        }
    }
}

// The 2-D form of the same scheme: thread 0 packs and clears, all wait, then output channels are
// shared out. The kernel arrives as [KW, KH, OC, IC], and one stride serves both axes.
template <typename T>
void conv_transpose_2d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT_AS(src0->nb[0] == sizeof(T), "nb00 == vorn_type_size(src0->type)");
    VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    // Only one image is computed: a batch would be left as zeros.
    if (src1->ne[3] > 1) {
        VORN_NOT_IMPLEMENTED();
    }
    const int64_t KW = src0->ne[0], KH = src0->ne[1], OC = src0->ne[2], IC = src0->ne[3];
    const int64_t IW = src1->ne[0], IH = src1->ne[1];
    const int32_t s0 = vorn_op_params_get<vorn_conv_transpose_2d_params>(dst).stride;
    VORN_ASSERT(s0 >= 0);
    VORN_ASSERT(src1->ne[2] == IC && dst->ne[2] == OC);
    // The same bound as in 1-D, applied to each axis. IW = 3, s0 = 2 and KW = 4 need a width of at
    // least 2 * 2 + 4 = 8.
    VORN_ASSERT(dst->ne[0] >= (IW - 1) * s0 + KW && dst->ne[1] >= (IH - 1) * s0 + KH);
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    const size_t need = (size_t) (KW * KH * OC * IC + IW * IH * IC) * sizeof(T);
    VORN_ASSERT_AS(params->wdata != nullptr && params->wsize >= need, "params->wsize >= (KW*KH*OC*IC + IW*IH*IC)*sizeof(T)");

    T * wk = (T *) params->wdata;
    T * wi = wk + KW * KH * OC * IC;
    if (params->ith == 0) {
        memset(params->wdata, 0, params->wsize);
        for (int64_t oc = 0; oc < OC; oc++) {
            for (int64_t kh = 0; kh < KH; kh++) {
                for (int64_t kw = 0; kw < KW; kw++) {
                    for (int64_t ic = 0; ic < IC; ic++) {
                        // The packed order is [OC][KH][KW][IC], so the weights of one output
                        // channel form one block and each tap is a run of IC values. The index in
                        // the dot call below must follow the same order.
                        wk[((oc * KH + kh) * KW + kw) * IC + ic] = elem<T>(src0, kw, kh, oc, ic);
                    }
                }
            }
        }
        pack_input<T>(src1, wi, IW, IH, IC, true);
        clear_f32(dst);
    }
    vorn_barrier(params->threadpool);

    // A thread owns whole output planes, so the overlapping windows of neighbouring pixels are
    // summed without locks.
    const range r = split_even(OC, params->ith, params->nth);
    for (int64_t oc = r.begin; oc < r.end; oc++) {
        for (int64_t h = 0; h < IH; h++) {
            for (int64_t w = 0; w < IW; w++) {
                const T * in = wi + (h * IW + w) * IC;
                for (int64_t kh = 0; kh < KH; kh++) {
                    // Rows are found through the strides of dst, so only the elements within a row
                    // need to be adjacent.
                    float * y = (float *) row_ptr(dst, h * s0 + kh, oc, 0);
                    for (int64_t kw = 0; kw < KW; kw++) {
                        y[w * s0 + kw] += dot(std::is_same_v<T, vorn_fp16_t>, IC, in, wk + ((oc * KH + kh) * KW + kw) * IC);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- depthwise

struct dw_call {
    // The kernel has one filter per channel, shaped [KW, KH, 1, CH]; src and dst are indexed as
    // [width, height, channel, batch] whatever their memory order. The pointers are borrowed for
    // the duration of the call.
    const vorn_tensor * kernel;
    const vorn_tensor * src;
    vorn_tensor * dst;
    // Index 0 of the strides, paddings and dilations belongs to the width, index 1 to the height.
    vorn_conv_geometry<2> p;
    int64_t KW, KH, IW, IH, OW, OH, CH, N;
};

template <typename K>
inline float kernel_at(const dw_call & c, int64_t kx, int64_t ky, int64_t ch) {
    return to_f32<K>(elem<K>(c.kernel, kx, ky, 0, ch));
}

// One output value of channel plane (ch, n): the taps in row-major order,
// each a fused multiply-add; taps outside the input add nothing.
template <typename K>
float dw_point(const dw_call & c, int64_t ch, int64_t n, int64_t oy, int64_t ox) {
    float sum = 0.0f;
    for (int64_t ky = 0; ky < c.KH; ky++) {
        // With padding 1, stride 1 and dilation 1, output row 0 and tap 0 give y = -1, which lies
        // in the padding; the whole kernel row is then skipped at once.
        const int64_t y = oy * c.p.s[1] + ky * c.p.d[1] - c.p.p[1];
        if (y < 0 || y >= c.IH) {
            continue;
        }
        for (int64_t kx = 0; kx < c.KW; kx++) {
            const int64_t x = ox * c.p.s[0] + kx * c.p.d[0] - c.p.p[0];
            if (x < 0 || x >= c.IW) {
                continue;
            }
            // The product and sum are rounded once, as in the vector loop of dw_channels, so a
            // channel gets the same arithmetic whether it falls in the vector part or in the
            // remainder.
            sum = fmaf(kernel_at<K>(c, kx, ky, ch), elem<float>(c.src, x, y, ch, n), sum);
        }
    }
    return sum;
}

template <typename K>
void dw_plain(const vorn_compute_params * params, const dw_call & c) {
    // The unit of work is one channel plane of one image, numbered n * CH + ch. With CH = 3, plane
    // 7 is channel 1 of image 2.
    const range r = split_even(c.CH * c.N, params->ith, params->nth);
    for (int64_t pl = r.begin; pl < r.end; pl++) {
        const int64_t ch = pl % c.CH, n = pl / c.CH;
        for (int64_t oy = 0; oy < c.OH; oy++) {
            for (int64_t ox = 0; ox < c.OW; ox++) {
                *(float *) ((char *) c.dst->data + ox * c.dst->nb[0] + oy * c.dst->nb[1] + ch * c.dst->nb[2] + n * c.dst->nb[3]) =
                    dw_point<K>(c, ch, n, oy, ox);
            }
        }
    }
}

// Channels innermost: the CH values of one output pixel together, four
// channels per vector step when kernel, input and result keep their
// channels adjacent; the same fused taps in the same order as dw_plain.
template <typename K>
void dw_channels(const vorn_compute_params * params, const dw_call & c) {
    // The vector step loads and stores four channels at consecutive addresses, so the channel
    // stride of all three tensors must be one float. An F16 kernel does not qualify, because its
    // weights must be widened first.
    const bool packed = std::is_same_v<K, float> && c.kernel->nb[3] == sizeof(float) && c.src->nb[2] == sizeof(float) &&
                        c.dst->nb[2] == sizeof(float);
    // Rounds the channel count down to a multiple of four: CH = 10 gives 8 vector channels and 2
    // scalar ones. A value of 0 sends all the channels through dw_point.
    const int64_t nv = packed ? c.CH & ~(int64_t) 3 : 0;
    // Work is split by output line instead of by channel, since the channels of a pixel are
    // adjacent and splitting them would have threads writing into the same cache lines.
    const range r = split_even(c.N * c.OH, params->ith, params->nth);
    for (int64_t row = r.begin; row < r.end; row++) {
        const int64_t n = row / c.OH, oy = row % c.OH;
        for (int64_t ox = 0; ox < c.OW; ox++) {
            float * out = (float *) ((char *) c.dst->data + ox * c.dst->nb[0] + oy * c.dst->nb[1] + n * c.dst->nb[3]);
            for (int64_t ch = 0; ch < nv; ch += 4) {
                float32x4_t acc = vdupq_n_f32(0.0f);
                for (int64_t ky = 0; ky < c.KH; ky++) {
                    const int64_t y = oy * c.p.s[1] + ky * c.p.d[1] - c.p.p[1];
                    if (y < 0 || y >= c.IH) {
                        continue;
                    }
                    for (int64_t kx = 0; kx < c.KW; kx++) {
                        const int64_t x = ox * c.p.s[0] + kx * c.p.d[0] - c.p.p[0];
                        if (x < 0 || x >= c.IW) {
                            continue;
                        }
                        const float * kv = &elem_ref<float>(c.kernel, kx, ky, 0, ch);
                        const float * iv = &elem_ref<float>(c.src, x, y, ch, n);
                        acc = vfmaq_f32(acc, vld1q_f32(kv), vld1q_f32(iv));
                    }
                }
                // Plain float indexing is valid here because this loop runs only when the channels
                // of dst are adjacent; the scalar loop below steps by the byte stride instead.
                vst1q_f32(out + ch, acc);
            }
            for (int64_t ch = nv; ch < c.CH; ch++) {
                *(float *) ((char *) out + ch * c.dst->nb[2]) = dw_point<K>(c, ch, n, oy, ox);
            }
        }
    }
}

} // namespace

extern "C" {

// The kernel's type alone selects the instance, and the F32 input is converted to match it during
// packing. Types other than F32 and F16 end in VORN_FATAL.
VORN_CPU_KERNEL(conv_transpose_1d) {
    switch (dst->src[0]->type) {
        case VORN_TYPE_F32: conv_transpose_1d<float>(params, dst); break;
        case VORN_TYPE_F16: conv_transpose_1d<vorn_fp16_t>(params, dst); break;
        default: VORN_FATAL();
    }
}

VORN_CPU_KERNEL(conv_transpose_2d) {
    switch (dst->src[0]->type) {
        case VORN_TYPE_F32: conv_transpose_2d<float>(params, dst); break;
        case VORN_TYPE_F16: conv_transpose_2d<vorn_fp16_t>(params, dst); break;
        default: VORN_FATAL();
    }
}

// Gathers shapes and geometry into a dw_call, checks them, then picks the loop order from the
// memory layout of src. Both paths compute the same sums; they differ in how the work is divided
// and in whether four channels go at once.
VORN_CPU_KERNEL(conv_2d_dw) {
    const vorn_tensor * kernel = dst->src[0];
    const vorn_tensor * src = dst->src[1];
    dw_call c;
    c.kernel = kernel;
    c.src = src;
    c.dst = dst;
    c.p = vorn_op_params_get<vorn_conv_2d_params>(dst).g;
    c.KW = kernel->ne[0];
    c.KH = kernel->ne[1];
    c.IW = src->ne[0];
    c.IH = src->ne[1];
    c.CH = src->ne[2];
    c.N = src->ne[3];
    c.OW = dst->ne[0];
    c.OH = dst->ne[1];
    VORN_ASSERT(kernel->type == VORN_TYPE_F32 || kernel->type == VORN_TYPE_F16);
    VORN_ASSERT_AS(kernel->ne[3] == c.CH, "kernel->ne[3] == p.channels");
    VORN_ASSERT_AS(dst->ne[3] == c.N, "dst->ne[3] == p.batch");
    VORN_ASSERT(src->type == VORN_TYPE_F32 && dst->type == VORN_TYPE_F32);
    // Depthwise means that each input channel yields exactly one output channel, hence a kernel
    // with a single input channel and a result with as many channels as the source.
    VORN_ASSERT(dst->ne[2] == c.CH && kernel->ne[2] == 1);
    if (vorn_is_contiguous(src)) {
        if (kernel->type == VORN_TYPE_F32) {
            dw_plain<float>(params, c);
        } else {
            dw_plain<vorn_fp16_t>(params, c);
        }
        return;
    }
    if (!vorn_is_contiguous_channels(src)) {
        VORN_ABORT("non-contiguous memory layout not supported");
    }
    // This checks only the order of the kernel's strides. Whether its channels are adjacent is
    // decided in dw_channels, which falls back to the scalar path when they are not.
    VORN_ASSERT(kernel->nb[0] >= kernel->nb[2] && kernel->nb[1] >= kernel->nb[0]);
    if (kernel->type == VORN_TYPE_F32) {
        dw_channels<float>(params, c);
    } else {
        dw_channels<vorn_fp16_t>(params, c);
    }
}

} // extern "C"
