// Image-to-column and the convolutions built on it: IM2COL (1-D and 2-D),
// IM2COL_BACK, IM2COL_3D, COL2IM_1D, and CONV_2D / CONV_3D, which expand
// batches of patches into the scratch buffer and multiply them with the
// kernel through the matrix-product kernel.

#include "common.h"

#include <algorithm>

using namespace vorn::ops;

namespace {

template <typename T> inline T f32_to(float v) { return from_f32<T>(v); }

// Output positions a thread writes together: their patch rows (all the
// channels of a position side by side) stay in the cache while every
// channel adds its few taps to each. Each channel's span is converted in
// one call per block, so a block of 16 spent more on those calls than on
// its taps; at 64 the speech stem's two took 0.50 -> 0.35 ms (80 channels,
// rows of 240) and 1.2 -> 0.6 ms (256 channels, step two, rows of 768) at
// one thread, alternated in one process, though rows of 768 halves no
// longer fit the first-level cache.
constexpr int64_t im2col_block_rows = 64;
// Input elements a block's taps of one input row may span and still go
// through one converted run (longer spans, from large strides or
// dilations, convert each tap alone).
constexpr int64_t im2col_span_max = 512;

// Patch rows [row0, row1) (row = (n * OH + oh) * OW + ow), every channel.
// A thread writes whole rows of its own: split by channels, every thread
// wrote a few bytes into every row, and the threads took the same cache
// lines from one another at every position. A block's positions lie on one
// output line, so each input row they read is one span, converted once as
// a run (the same bits as each element alone) instead of once per tap.
template <typename D, typename S>
void im2col_rows(const vorn_tensor * src1, vorn_tensor * dst, int64_t row0, int64_t row1, bool is_2d,
                 int32_t s0, int32_t s1, int32_t p0, int32_t p1, int32_t d0, int32_t d1,
                 int64_t KW, int64_t KH, int64_t IW, int64_t IH, int64_t OW, int64_t OH, int64_t IC) {
    // A 1-D input is laid out as [IW, IC, N] and a 2-D input as [IW, IH, IC, N], so the channel
    // and batch strides sit one dimension apart.
    const size_t ofs_c = is_2d ? src1->nb[2] : src1->nb[1];
    const size_t ofs_n = is_2d ? src1->nb[3] : src1->nb[2];
    const int64_t row_len = IC * KH * KW;
    // A stack buffer, so each thread has its own. It is filled only when the clipped span fits,
    // which the run flag below guarantees.
    D span[im2col_span_max];
    for (int64_t b0 = row0, b1; b0 < row1; b0 = b1) {
        // Takes the flat row number apart into image, output line and column; a thread's range may
        // begin in the middle of a line.
        const int64_t in = b0 / (OH * OW);
        const int64_t oh = (b0 - in * OH * OW) / OW;
        // With OW = 100 and a range starting at 0, the first block covers columns 0..63 and the
        // second stops at 99, because b0 - ow0 + OW is the first row of the next line.
        const int64_t ow0 = b0 - in * OH * OW - oh * OW;
        // the block ends with its output line
        b1 = std::min({b0 + im2col_block_rows, row1, b0 - ow0 + OW});
        const int64_t nb = b1 - b0;
        // the input columns the block's taps read, within the row
        const int64_t lo = ow0 * s0 - p0, hi = (ow0 + nb - 1) * s0 + (KW - 1) * d0 - p0 + 1;
        // Clipping can leave clo >= chi when the block lies wholly in the padding. Nothing is
        // converted then, and the checked loop writes zeros, since no tap of the block falls
        // inside the row.
        const int64_t clo = std::max<int64_t>(lo, 0), chi = std::min<int64_t>(hi, IW);
        const bool run = chi - clo <= im2col_span_max;
        // every tap of the block inside the row: no bounds to check
        const bool inner = run && lo >= 0 && hi <= IW;
        for (int64_t ic = 0; ic < IC; ic++) {
            const char * xc = (const char *) src1->data + in * ofs_n + ic * ofs_c;
            for (int64_t kh = 0; kh < KH; kh++) {
                const int64_t ih = oh * s1 + kh * d1 - p1;
                const bool outside = ih < 0 || ih >= IH;
                // Rows of one channel are taken to follow each other without gaps, IW elements
                // apart; only channels and images are reached through the strides.
                const S * xr = outside ? nullptr : (const S *) xc + ih * IW;
                if (!outside && run && clo < chi) {
                    // Runs once per block, channel and kernel row. Both loops below then copy
                    // finished values, however many patches share an input element.
                    convert_run<S, D>(xr + clo, span, chi - clo);
                }
                if (!outside && inner) {
                    D * yk = (D *) dst->data + b0 * row_len + (ic * KH + kh) * KW;
                    // On this path lo is not negative, so clo equals lo and sk starts at span[0],
                    // the first tap of the block's first patch.
                    const D * sk = span + (ow0 * s0 - p0 - clo);
                    // Writes the common width of three undilated taps as fixed copies; the general
                    // loop below would give the same values.
                    if (KW == 3 && d0 == 1) {
                        for (int64_t row = b0; row < b1; row++, yk += row_len, sk += s0) {
                            yk[0] = sk[0];
                            yk[1] = sk[1];
                            yk[2] = sk[2];
                        }
                    } else {
                        // Moving down one patch advances the output by a whole patch row and the
                        // input by one stride, so no position has to be recomputed.
                        for (int64_t row = b0; row < b1; row++, yk += row_len, sk += s0) {
                            for (int64_t kw = 0; kw < KW; kw++) {
                                yk[kw] = sk[kw * d0];
                            }
                        }
                    }
                    continue;
                }
                // The checked path, for blocks that touch the padding, input rows outside the
                // image and spans too long for the buffer.
                for (int64_t row = b0; row < b1; row++) {
                    const int64_t ow = ow0 + (row - b0);
                    D * yk = (D *) dst->data + row * row_len + (ic * KH + kh) * KW;
                    for (int64_t kw = 0; kw < KW; kw++) {
                        const int64_t iw = ow * s0 + kw * d0 - p0;
                        if (outside || iw < 0 || iw >= IW) {
                            yk[kw] = f32_to<D>(0.0f);
                        } else {
                            // The buffer starts at input column clo, hence the shifted index.
                            // Without a run the element is converted straight from the input row.
                            yk[kw] = run ? span[iw - clo] : convert<S, D>(xr[iw]);
                        }
                    }
                }
            }
        }
    }
}

// Fills the part of each patch row that belongs to channel ic, for all images and output
// positions. Calls for different channels write disjoint parts, so threads can work on them at the
// same time. Images and channels share the input's fourth dimension.
template <typename D>
void im2col_3d_channel(const vorn_tensor * src1, vorn_tensor * dst, int64_t ic, const int32_t * p,
                       int64_t KW, int64_t KH, int64_t KD, int64_t IW, int64_t IH, int64_t ID,
                       int64_t OW, int64_t OH, int64_t OD, int64_t N, int64_t IC) {
    // The order of the nine values, strides then paddings then dilations, must match how
    // vorn_compute_forward_im2col_3d fills the array.
    const int32_t s0 = p[0], s1 = p[1], s2 = p[2], p0 = p[3], p1 = p[4], p2 = p[5], d0 = p[6], d1 = p[7], d2 = p[8];
    const int64_t row_len = IC * KD * KH * KW;
    for (int64_t in = 0; in < N; in++) {
        const char * xc = (const char *) src1->data + (in * IC + ic) * src1->nb[3];
        for (int64_t od = 0; od < OD; od++) {
            for (int64_t oh = 0; oh < OH; oh++) {
                for (int64_t ow = 0; ow < OW; ow++) {
                    const int64_t row = ((in * OD + od) * OH + oh) * OW + ow;
                    D * y = (D *) dst->data + row * row_len + ic * KD * KH * KW;
                    for (int64_t kd = 0; kd < KD; kd++) {
                        const int64_t id = od * s2 + kd * d2 - p2;
                        D * yd = y + kd * KH * KW;
                        // A depth slice in the padding is zeroed as one run of KH * KW values,
                        // since its taps are adjacent in the patch row.
                        if (id < 0 || id >= ID) {
                            for (int64_t k = 0; k < KH * KW; k++) {
                                yd[k] = f32_to<D>(0.0f);
                            }
                            continue;
                        }
                        for (int64_t kh = 0; kh < KH; kh++) {
                            const int64_t ih = oh * s1 + kh * d1 - p1;
                            D * yk = yd + kh * KW;
                            if (ih < 0 || ih >= IH) {
                                for (int64_t kw = 0; kw < KW; kw++) {
                                    yk[kw] = f32_to<D>(0.0f);
                                }
                                continue;
                            }
                            const float * xr = (const float *) (xc + id * src1->nb[2] + ih * src1->nb[1]);
                            for (int64_t kw = 0; kw < KW; kw++) {
                                const int64_t iw = ow * s0 + kw * d0 - p0;
                                yk[kw] = (iw < 0 || iw >= IW) ? f32_to<D>(0.0f) : f32_to<D>(xr[iw]);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Overlap-add written as a gather: each output element sums the columns that cover it, so threads
// can split the output length without sharing a write. A source column holds K values for each of
// the OC channels.
template <typename T>
void col2im_1d_impl(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src = dst->src[0];
    const vorn_col2im_1d_params prm = vorn_op_params_get<vorn_col2im_1d_params>(dst);
    const int32_t s0 = prm.s0;
    const int64_t OC = prm.oc;
    const int32_t p0 = prm.p0;
    const int64_t K = src->ne[0] / OC;
    const int64_t T_cols = src->ne[1];
    const int64_t OL = dst->ne[0];
    const T * x = (const T *) src->data;
    T * y = (T *) dst->data;

    const range r = split_even(OL, params->ith, params->nth);
    for (int64_t oc = 0; oc < OC; oc++) {
        for (int64_t i = r.begin; i < r.end; i++) {
            // p0 elements are cropped from the front of the result, so c is the position in the
            // uncropped signal.
            const int64_t c = i + p0;
            // The first column whose K values still reach c, that is (c - K + 1) / s0 rounded up.
            // With K = 4, s0 = 2 and c = 5, t0 is 3 / 2 = 1 and t1 is 2, which read k = 3 and k =
            // 1.
            const int64_t t0 = std::max<int64_t>(0, (c + s0 - K) / s0);
            const int64_t t1 = std::min<int64_t>(c / s0, T_cols - 1);
            float sum = 0.0f;
            for (int64_t t = t0; t <= t1; t++) {
                const int64_t k = c - t * s0;
                if (k >= 0 && k < K) {
                    sum += to_f32<T>(x[t * src->ne[0] + oc * K + k]);
                }
            }
            // The sum is kept in float and rounded once here, so half-precision types do not lose
            // bits at each addition.
            y[oc * OL + i] = from_f32<T>(sum);
        }
    }
}

// A plain F32/F16 matrix record on the stack for the matrix-product kernel.
vorn_tensor matrix_record(vorn_type type, int64_t ne0, int64_t ne1, void * data) {
    vorn_tensor t;
    // Zeroing first leaves the op, the sources and the other fields not set below at zero instead
    // of stack garbage. The record only borrows data, so the buffer must outlive it.
    memset(&t, 0, sizeof(t));
    t.type = type;
    t.ne[0] = ne0; t.ne[1] = ne1; t.ne[2] = 1; t.ne[3] = 1;
    t.nb[0] = vorn_type_size(type);
    t.nb[1] = t.nb[0] * (size_t) ne0;
    t.nb[2] = t.nb[1] * (size_t) ne1;
    t.nb[3] = t.nb[2];
    t.data = data;
    return t;
}

// The geometry of a direct convolution: taps per channel along each axis,
// the output grid, and the strides, paddings and dilations.
struct conv_geom {
    // The 2-D case sets KD, ID and OD to 1, so one set of loops serves both kinds. is_3d only
    // selects how channels and images are addressed.
    int64_t KW, KH, KD, IC, OC, N;
    int64_t IW, IH, ID, OW, OH, OD;
    int32_t s[3], p[3], d[3];
    bool is_3d;
};

// Expands patch p into a row of the kernel's type (0 outside the input).
template <typename T>
void expand_patch(const vorn_tensor * src1, const conv_geom & g, int64_t p, T * row) {
    const int64_t ow = p % g.OW;
    const int64_t oh = (p / g.OW) % g.OH;
    const int64_t od = (p / (g.OW * g.OH)) % g.OD;
    const int64_t n = p / (g.OW * g.OH * g.OD);
    for (int64_t ic = 0; ic < g.IC; ic++) {
        // A 3-D tensor has no dimension left for the channels, so channel and image share the
        // fourth as n * IC + ic; a 2-D tensor keeps them apart.
        const char * xc = g.is_3d ? (const char *) src1->data + (n * g.IC + ic) * src1->nb[3]
                                  : (const char *) src1->data + ic * src1->nb[2] + n * src1->nb[3];
        for (int64_t kd = 0; kd < g.KD; kd++) {
            const int64_t id = od * g.s[2] + kd * g.d[2] - g.p[2];
            for (int64_t kh = 0; kh < g.KH; kh++) {
                const int64_t ih = oh * g.s[1] + kh * g.d[1] - g.p[1];
                // The order [IC][KD][KH][KW] matches the packed kernel, so a patch row and a
                // kernel row line up value by value in the matrix product.
                T * y = row + ((ic * g.KD + kd) * g.KH + kh) * g.KW;
                for (int64_t kw = 0; kw < g.KW; kw++) {
                    const int64_t iw = ow * g.s[0] + kw * g.d[0] - g.p[0];
                    float v = 0.0f;
                    if (iw >= 0 && iw < g.IW && ih >= 0 && ih < g.IH && id >= 0 && id < g.ID) {
                        v = *(const float *) (xc + iw * src1->nb[0] + ih * src1->nb[1] + (g.is_3d ? id * src1->nb[2] : 0));
                    }
                    y[kw] = from_f32<T>(v);
                }
            }
        }
    }
}

// The direct convolutions take a packed F16 or F32 kernel.
void check_conv_kernel(const vorn_tensor * kernel) {
    const vorn_type kernel_type = kernel->type;
    // conv_direct reads the kernel's data as OC packed rows of patch_len values, so gaps or
    // permuted strides would pair taps with the wrong weights.
    VORN_ASSERT(vorn_is_contiguous(kernel));
    VORN_ASSERT(kernel_type == VORN_TYPE_F16 || kernel_type == VORN_TYPE_F32);
    VORN_ASSERT(kernel->type == kernel_type);
}

// Every thread runs the same tile loop in step: expand its share of patches, wait, join the matrix
// product, wait, then store its share of the results. The scratch is shared, with the patch rows
// at the front and the products behind them.
void conv_direct(const vorn_compute_params * params, vorn_tensor * dst, const conv_geom & g) {
    const vorn_tensor * kernel = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_type ktype = kernel->type;
    const int ith = params->ith, nth = params->nth;

    const int64_t patch_len = g.KW * g.KH * g.KD * g.IC;
    const size_t es = vorn_type_size(ktype);
    // Each patch needs its expanded row plus one float per output channel for its products.
    const size_t bytes_per_patch = (size_t) patch_len * es + sizeof(float) * (size_t) g.OC;
    // For an F32 kernel of 3x3 with 64 input and 128 output channels a patch takes 576 * 4 + 512 =
    // 2816 bytes. A scratch of 16 MiB holds 5957 of them, rounded down to 5952, a multiple of 8.
    const int64_t batch_size = (int64_t) (params->wsize / bytes_per_patch);
    const int64_t patches_per_batch = batch_size > 8 ? (batch_size / 8) * 8 : batch_size;
    // If the scratch cannot hold a single patch the tile size is 0 and the loop below would never
    // advance, so this stops first.
    VORN_ASSERT(patches_per_batch > 0 && batch_size >= 1);

    const int64_t n_patches = g.OW * g.OH * g.OD * g.N;
    char * tmp = (char *) params->wdata;
    // Half-precision patch rows may end on a 2-byte boundary; the products behind them are floats.
    const size_t patch_bytes = ((size_t) patches_per_batch * (size_t) patch_len * es + sizeof(float) - 1) & ~(sizeof(float) - 1);
    // The offset comes from the full tile size, so the products start at the same place even for a
    // shorter last tile.
    float * gemm_output = (float *) (tmp + patch_bytes);

    for (int64_t start = 0; start < n_patches; start += patches_per_batch) {
        const int64_t end = std::min(start + patches_per_batch, n_patches);
        const int64_t patch_n = end - start;
        // The share is rounded up: 10 patches over 4 threads give 3, 3, 3 and 1. With 5 patches
        // the share is 2, and the fourth thread gets p0 = 6 and p1 = 5, an empty loop; it still
        // has to reach both barriers.
        const int64_t q = (patch_n + nth - 1) / nth;
        const int64_t p0 = start + ith * q, p1 = std::min(end, start + (ith + 1) * q);

        for (int64_t p = p0; p < p1; p++) {
            char * row = tmp + (size_t) (p - start) * (size_t) patch_len * es;
            if (ktype == VORN_TYPE_F16) {
                expand_patch(src1, g, p, (vorn_fp16_t *) row);
            } else {
                expand_patch(src1, g, p, (float *) row);
            }
        }
        // The product reads the patch rows of all threads, so the whole tile must be expanded
        // first.
        vorn_barrier(params->threadpool);

        if (!g.is_3d) {
            VORN_ASSERT_AS((char *) (gemm_output + patch_n * g.OC) <= tmp + params->wsize,
                           "gemm_output + patch_n * c_out <= (float*)tmp + params->wsize");
        }
        // Each thread builds its own records on its stack, but they describe the same kernel,
        // patches and products. Both operands have rows of patch_len, and the result has OC values
        // per patch.
        vorn_tensor a = matrix_record(ktype, patch_len, g.OC, kernel->data);
        vorn_tensor b = matrix_record(ktype, patch_len, patch_n, tmp);
        vorn_tensor c = matrix_record(VORN_TYPE_F32, g.OC, patch_n, gemm_output);
        c.op = VORN_OP_MUL_MAT;
        c.src[0] = &a;
        c.src[1] = &b;
        vorn_compute_forward_mul_mat(params, &c);
        // A thread's patches may have had their products computed by another thread, so all must
        // finish before any are stored. No barrier is needed after the storing loop: the next
        // expansion touches only patch rows, and the products are overwritten only after the
        // barrier that follows it.
        vorn_barrier(params->threadpool);

        for (int64_t p = p0; p < p1; p++) {
            const int64_t ow = p % g.OW;
            const int64_t oh = (p / g.OW) % g.OH;
            const int64_t od = (p / (g.OW * g.OH)) % g.OD;
            const int64_t n = p / (g.OW * g.OH * g.OD);
            const float * out = gemm_output + (p - start) * g.OC;
            for (int64_t oc = 0; oc < g.OC; oc++) {
                // In 3-D the output channel and image are merged into the fourth dimension,
                // mirroring the input; in 2-D each has its own stride.
                char * y = g.is_3d
                    ? (char *) dst->data + ow * dst->nb[0] + oh * dst->nb[1] + od * dst->nb[2] + (n * g.OC + oc) * dst->nb[3]
                    : (char *) dst->data + ow * dst->nb[0] + oh * dst->nb[1] + oc * dst->nb[2] + n * dst->nb[3];
                *(float *) y = out[oc];
            }
        }
    }
}

} // namespace

extern "C" {

// The kernel src0 supplies only its extents; the values come from src1. The result holds one patch
// row per output position, which im2col_rows fills for this thread's range.
void vorn_compute_forward_im2col(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    const vorn_im2col_params prm = vorn_op_params_get<vorn_im2col_params>(dst);
    const int32_t s0 = prm.g.s[0], s1 = prm.g.s[1], p0 = prm.g.p[0], p1 = prm.g.p[1];
    const int32_t d0 = prm.g.d[0], d1 = prm.g.d[1];
    const bool is_2d = prm.is_2d == 1;

    const int64_t N  = is_2d ? src1->ne[3] : src1->ne[2];
    const int64_t IC = is_2d ? src1->ne[2] : src1->ne[1];
    const int64_t IH = is_2d ? src1->ne[1] : 1;
    const int64_t IW = src1->ne[0];
    const int64_t KH = is_2d ? src0->ne[1] : 1;
    const int64_t KW = src0->ne[0];
    const int64_t OH = is_2d ? dst->ne[2] : 1;
    const int64_t OW = dst->ne[1];

    if (dst->type == VORN_TYPE_F32) {
        VORN_ASSERT(src1->type == VORN_TYPE_F32);
        VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    } else if (dst->type == VORN_TYPE_F16) {
        VORN_ASSERT(src1->type == VORN_TYPE_F16 || src1->type == VORN_TYPE_F32);
        VORN_ASSERT_AS(src1->nb[0] == vorn_type_size(src1->type), "nb10 == vorn_type_size(src1->type)");
    } else {
        VORN_FATAL();
    }

    const int64_t rows = N * OH * OW;
    // Neighbouring threads compute the same boundary, so the ranges neither overlap nor leave
    // gaps: 10 rows over 4 threads split at 0, 2, 5, 7 and 10.
    const int64_t row0 = rows * params->ith / params->nth;
    const int64_t row1 = rows * (params->ith + 1) / params->nth;
    // Three type pairs can occur: an F32 result takes F32 input only, while an F16 result takes
    // F32 or F16. The checks above have already excluded the rest.
    if (dst->type == VORN_TYPE_F32) {
        im2col_rows<float, float>(src1, dst, row0, row1, is_2d, s0, s1, p0, p1, d0, d1, KW, KH, IW, IH, OW, OH, IC);
    } else if (src1->type == VORN_TYPE_F32) {
        im2col_rows<vorn_fp16_t, float>(src1, dst, row0, row1, is_2d, s0, s1, p0, p1, d0, d1, KW, KH, IW, IH, OW, OH, IC);
    } else {
        im2col_rows<vorn_fp16_t, vorn_fp16_t>(src1, dst, row0, row1, is_2d, s0, s1, p0, p1, d0, d1, KW, KH, IW, IH, OW, OH, IC);
    }
}

// The adjoint of im2col, written as a gather: for each input element it finds the patches that
// read it and sums their gradients. Each element is computed whole and stored once, so dst needs
// no clearing. Threads take every nth channel.
void vorn_compute_forward_im2col_back_f32(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0]; // gradient of the patch rows
    const vorn_tensor * src1 = dst->src[1]; // the kernel, for its extents
    VORN_ASSERT(src0->type == VORN_TYPE_F32);
    VORN_ASSERT(src1->type == VORN_TYPE_F32 || src1->type == VORN_TYPE_F16);
    VORN_ASSERT(dst->type == VORN_TYPE_F32);
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");

    const vorn_im2col_params prm = vorn_op_params_get<vorn_im2col_params>(dst);
    const int32_t s0 = prm.g.s[0], s1 = prm.g.s[1], p0 = prm.g.p[0], p1 = prm.g.p[1];
    const int32_t d0 = prm.g.d[0], d1 = prm.g.d[1];
    const bool is_2d = prm.is_2d == 1;

    const int64_t N  = is_2d ? dst->ne[3] : dst->ne[2];
    const int64_t IC = is_2d ? dst->ne[2] : dst->ne[1];
    const int64_t IH = is_2d ? dst->ne[1] : 1;
    const int64_t IW = dst->ne[0];
    const int64_t KH = is_2d ? src1->ne[1] : 1;
    const int64_t KW = src1->ne[0];
    const int64_t OH = is_2d ? src0->ne[2] : 1;
    const int64_t OW = src0->ne[1];
    const int64_t row_len = IC * KH * KW;
    const float * g = (const float *) src0->data;
    const size_t ofs_c = is_2d ? dst->nb[2] : dst->nb[1];
    const size_t ofs_n = is_2d ? dst->nb[3] : dst->nb[2];

    for (int64_t ic = params->ith; ic < IC; ic += params->nth) {
        for (int64_t in = 0; in < N; in++) {
            float * yc = (float *) ((char *) dst->data + in * ofs_n + ic * ofs_c);
            for (int64_t ih = 0; ih < IH; ih++) {
                for (int64_t iw = 0; iw < IW; iw++) {
                    float sum = 0.0f;
                    for (int64_t kh = 0; kh < KH; kh++) {
                        // Solves ih = oh * s1 + kh * d1 - p1 for oh. With s1 = 2, p1 = 1, d1 = 1
                        // and ih = 2, kh = 0 and kh = 2 give the odd values 3 and 1 and are
                        // skipped, while kh = 1 gives 2, so oh = 1.
                        const int64_t th = ih + p1 - kh * d1;
                        if (th % s1 != 0) {
                            continue;
                        }
                        const int64_t oh = th / s1;
                        // A negative multiple of the stride passes the remainder test, for example
                        // th = -2 with s1 = 2, and is dropped here as oh = -1.
                        if (oh < 0 || oh >= OH) {
                            continue;
                        }
                        for (int64_t kw = 0; kw < KW; kw++) {
                            const int64_t tw = iw + p0 - kw * d0;
                            if (tw % s0 != 0) {
                                continue;
                            }
                            const int64_t ow = tw / s0;
                            if (ow < 0 || ow >= OW) {
                                continue;
                            }
                            // Finds the patch row by image, line and column, then the tap within
                            // it by channel, kernel row and kernel column, the layout that
                            // im2col_rows writes.
                            sum += g[((in * OH + oh) * OW + ow) * row_len + ic * KH * KW + kh * KW + kw];
                        }
                    }
                    yc[ih * IW + iw] = sum;
                }
            }
        }
    }
}

// Only the extents of src0 are used. Each thread takes channels ith, ith + nth and so on; with
// fewer channels than threads some have nothing to do.
void vorn_compute_forward_im2col_3d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_im2col_3d_params prm = vorn_op_params_get<vorn_im2col_3d_params>(dst);
    int32_t p[9];
    for (int i = 0; i < 3; i++) {
        p[i] = prm.g.s[i];
        p[3 + i] = prm.g.p[i];
        p[6 + i] = prm.g.d[i];
    }
    const int64_t IC = prm.ic;
    if (dst->type != VORN_TYPE_F32 && dst->type != VORN_TYPE_F16) {
        VORN_FATAL();
    }
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    VORN_ASSERT_AS(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const int64_t KW = src0->ne[0], KH = src0->ne[1], KD = src0->ne[2];
    const int64_t IW = src1->ne[0], IH = src1->ne[1], ID = src1->ne[2];
    // The fourth dimension of src1 is N * IC and that of dst is N * OD, so the channel count from
    // the parameters is needed to separate them.
    const int64_t N = src1->ne[3] / IC;
    const int64_t OW = dst->ne[1], OH = dst->ne[2], OD = dst->ne[3] / N;

    for (int64_t ic = params->ith; ic < IC; ic += params->nth) {
        if (dst->type == VORN_TYPE_F32) {
            im2col_3d_channel<float>(src1, dst, ic, p, KW, KH, KD, IW, IH, ID, OW, OH, OD, N, IC);
        } else {
            im2col_3d_channel<vorn_fp16_t>(src1, dst, ic, p, KW, KH, KD, IW, IH, ID, OW, OH, OD, N, IC);
        }
    }
}

void vorn_compute_forward_col2im_1d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src = dst->src[0];
    const vorn_type type = src->type;
    if (type != VORN_TYPE_F32 && type != VORN_TYPE_F16 && type != VORN_TYPE_BF16) {
        VORN_ABORT("col2im_1d: unsupported type %d", (int) type);
    }
    // The implementation indexes both tensors as flat arrays and ignores their strides, so they
    // must be packed.
    VORN_ASSERT(vorn_is_contiguous(src));
    VORN_ASSERT(vorn_is_contiguous(dst));
    switch (type) {
        case VORN_TYPE_F32: col2im_1d_impl<float>(params, dst); break;
        case VORN_TYPE_F16: col2im_1d_impl<vorn_fp16_t>(params, dst); break;
        // Only BF16 can arrive here, since the type check above has rejected everything but the
        // three supported types.
        default:            col2im_1d_impl<vorn_bf16_t>(params, dst); break;
    }
}

void vorn_compute_forward_conv_2d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * kernel = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    check_conv_kernel(kernel);
    const int64_t c_in = src1->ne[2];
    VORN_ASSERT(c_in == kernel->ne[2]);

    conv_geom g = {};
    g.KW = kernel->ne[0]; g.KH = kernel->ne[1]; g.KD = 1; g.IC = c_in; g.OC = kernel->ne[3]; g.N = src1->ne[3];
    g.IW = src1->ne[0]; g.IH = src1->ne[1]; g.ID = 1;
    g.OW = dst->ne[0]; g.OH = dst->ne[1]; g.OD = 1;
    const vorn_conv_2d_params prm = vorn_op_params_get<vorn_conv_2d_params>(dst);
    for (int i = 0; i < 2; i++) {
        g.s[i] = prm.g.s[i];
        g.p[i] = prm.g.p[i];
        g.d[i] = prm.g.d[i];
    }
    // Neutral values for the missing depth axis: with one depth tap and one output plane,
    // expand_patch always computes depth index 0, which is inside ID = 1.
    g.s[2] = 1;
    g.p[2] = 0;
    g.d[2] = 1;
    g.is_3d = false;
    conv_direct(params, dst, g);
}

void vorn_compute_forward_conv_3d(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * kernel = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    check_conv_kernel(kernel);

    conv_geom g = {};
    const vorn_conv_3d_params prm = vorn_op_params_get<vorn_conv_3d_params>(dst);
    // These three cannot be read from the shapes, because the fourth dimension of the input, the
    // kernel and the result each merges two counts.
    g.IC = prm.c; g.N = prm.n; g.OC = prm.oc;
    g.KW = kernel->ne[0]; g.KH = kernel->ne[1]; g.KD = kernel->ne[2];
    g.IW = src1->ne[0]; g.IH = src1->ne[1]; g.ID = src1->ne[2];
    g.OW = dst->ne[0]; g.OH = dst->ne[1]; g.OD = dst->ne[2];
    for (int i = 0; i < 3; i++) {
        g.s[i] = prm.g.s[i];
        g.p[i] = prm.g.p[i];
        g.d[i] = prm.g.d[i];
    }
    g.is_3d = true;
    conv_direct(params, dst, g);
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// The direct convolutions carve their tiles out of a fixed scratch.
static size_t conv_direct_work_size(const vorn_tensor *, int, int) {
    // The size does not depend on the shapes or the thread count. conv_direct fits its tiles to
    // it, so larger patches mean fewer per tile and more passes.
    return 16u * 1024u * 1024u;
}

// The same contiguity rule that check_conv_kernel asserts, stated here so that a node can be
// turned down before the kernel runs.
static bool conv_2d_supports(const vorn_tensor * node) {
    return vorn_is_contiguous(node->src[0]);
}

// Mirrors the type assertions on the two sources in vorn_compute_forward_im2col_back_f32; the two
// must be changed together.
static bool im2col_back_supports(const vorn_tensor * node) {
    return node->src[0]->type == VORN_TYPE_F32 && (node->src[1]->type == VORN_TYPE_F32 || node->src[1]->type == VORN_TYPE_F16);
}

VORN_CPU_OP(im2col) = {vorn_compute_forward_im2col, nullptr, nullptr, nullptr, nullptr, VORN_SLICES_APART};
VORN_CPU_OP(im2col_back) = {vorn_compute_forward_im2col_back_f32, nullptr, nullptr, im2col_back_supports};
VORN_CPU_OP(im2col_3d) = {vorn_compute_forward_im2col_3d, nullptr, nullptr, nullptr};
VORN_CPU_OP(col2im_1d) = {vorn_compute_forward_col2im_1d, nullptr, nullptr, nullptr};
// Both direct convolutions register the scratch size function, because conv_direct has no other
// place for its tiles.
VORN_CPU_OP(conv_2d) = {vorn_compute_forward_conv_2d, nullptr, conv_direct_work_size, conv_2d_supports};
VORN_CPU_OP(conv_3d) = {vorn_compute_forward_conv_3d, nullptr, conv_direct_work_size, nullptr};
