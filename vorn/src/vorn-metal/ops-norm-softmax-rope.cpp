// Encoders and pipeline getters of the L2 and group normalisations, the
// row softmax and the rotary position embeddings. (NORM and RMS_NORM with
// their fused gain and bias share the element-wise family's encoder.)

#include "op-table.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace {

// ALiBi: the base slopes of the first 2^floor(log2(n_head)) heads and of the rest.
void alibi(int64_t n_head, float max_bias, int32_t * n_head_log2, float * m0, float * m1) {
    // Rounds the head count down to a power of two; it must be at least 1, since the logarithm of
    // 0 has no usable floor. With 12 heads and max_bias 8, n is 8, m0 is 2^(-8/8) = 0.5 and m1 is
    // 2^(-4/8), about 0.707.
    const uint32_t n = 1u << (uint32_t) floorf(log2f((float) n_head));
    *n_head_log2 = (int32_t) n;
    *m0 = powf(2.0f, -max_bias / (float) n);
    *m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n);
}

} // namespace

// ---------------------------------------------------------------- getters

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_l2_norm(vorn_metal_library_t lib, const vorn_tensor * op) {
    // Rows whose length divides by 4 take the kernel that works on 4-vectors. The choice goes back
    // in res.c4 because the encoder must then count row lengths in vectors; the name suffix and
    // the flag have to agree.
    const bool c4 = op->src[0]->ne[0] % 4 == 0;
    char base[128];
    snprintf(base, sizeof base, "kernel_l2_norm_%s_%s%s", vorn_type_name(op->src[0]->type), vorn_type_name(op->type), c4 ? "_4" : "");
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    res.c4 = c4;
    res.smem = 128;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_group_norm(vorn_metal_library_t lib, const vorn_tensor * op) {
    // The encoder hands the kernel one dispatch per group over the whole tensor, and this kernel
    // comes in F32 alone, so no type enters the name.
    VORN_ASSERT(vorn_is_contiguous(op->src[0]));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, "kernel_group_norm_f32");
    res.smem = 128;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_soft_max(vorn_metal_library_t lib, const vorn_tensor * op) {
    const vorn_tensor * m = op->src[1];
    VORN_ASSERT(!op->src[1] || op->src[1]->type == VORN_TYPE_F16 || op->src[1]->type == VORN_TYPE_F32);
    const bool c4 = op->src[0]->ne[0] % 4 == 0;
    char base[128];
    // Without a mask the name falls back to the F32 mask variant, so there is no separate unmasked
    // kernel; the encoder fills the mask slot with the source buffer in that case.
    snprintf(base, sizeof base, "kernel_soft_max_%s%s", m ? vorn_type_name(m->type) : "f32", c4 ? "_4" : "");
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    res.c4 = c4;
    res.smem = 128;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_rope(vorn_metal_library_t lib, const vorn_tensor * op) {
    const int mode = vorn_op_params_get<vorn_rope_params>(op).mode;
    const char * kind;
    // The order of the tests decides: the NEOX bit wins first, VISION has to match the whole mode
    // value, and the MULTI bit is looked at last. A VISION mode that also carries the MULTI bit
    // therefore still gets the vision kernel.
    if (mode & VORN_ROPE_TYPE_NEOX) {
        kind = "neox";
    } else if (mode == VORN_ROPE_TYPE_VISION) {
        kind = "vision";
    } else if (mode & VORN_ROPE_TYPE_MULTI) {
        kind = "multi";
    } else {
        kind = "norm";
    }
    if (mode & VORN_ROPE_TYPE_MULTI) VORN_ASSERT(op->src[1]->ne[0] * 4 >= op->src[0]->ne[2]);
    // The IMROPE layout and the backward rotation are not part of the kernel name. They are
    // function constants, so one kernel source is specialised into the variants, and ROPE and
    // ROPE_BACK can share this getter.
    const bool is_imrope = mode == VORN_ROPE_TYPE_IMROPE;
    const bool is_back = op->op == VORN_OP_ROPE_BACK;
    char base[128];
    snprintf(base, sizeof base, "kernel_rope_%s_%s", kind, vorn_type_name(op->src[0]->type));
    return vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_bool("imrope", FC_ROPE + 0, is_imrope),
        vorn_metal_constant_bool("is_back", FC_ROPE + 1, is_back),
    });
}

// ---------------------------------------------------------------- encoders

static int encode_l2_norm(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    VORN_ASSERT(vorn_is_contiguous_rows(op->node(idx)->src[0]));
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_l2_norm(op->lib, node);

    vorn_metal_kargs_l2_norm args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    args.dst = vorn_metal_shape32_of(node);
    args.eps = vorn_op_params_get<vorn_norm_params>(node).eps;
    // Just the row lengths turn into 4-vector counts; the strides stay as they were. The dispatch
    // below reads the row counts from the tensor itself and is not affected.
    if (p.c4) {
        args.src0.ne[0] /= 4;
        args.dst.ne[0] /= 4;
    }
    const int max = vorn_metal_threads_max(p);
    // Doubles from 32 until the row is covered or the limit is reached, then clamps, because the
    // last doubling may overshoot either bound. A row of 100 values with a limit of 1024 goes 32,
    // 64, 128 and ends at 100 threads; an empty row still gets 1.
    int nth = 32;
    while (nth < args.src0.ne[0] && nth < max) nth *= 2;
    nth = std::max(1, std::min(nth, std::min(max, args.src0.ne[0])));

    vorn_metal_encoder_bind(op->enc, p, args, {s0, node});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    // One threadgroup per row, its threads sharing the elements of that row.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);
    return 1;
}

static int encode_group_norm(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_group_norm(op->lib, node);

    vorn_metal_kargs_group_norm args = {};
    args.src0 = vorn_metal_shape64_of(s0);
    const vorn_group_norm_params gp = vorn_op_params_get<vorn_group_norm_params>(node);
    args.ngrp = gp.n_groups;
    args.eps = gp.eps;

    vorn_metal_encoder_bind(op->enc, p, args, {s0, node});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    // One threadgroup per channel group, so n_groups must be positive for any work to be
    // dispatched; group_norm_supported checks that beforehand.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, args.ngrp, 1, 1, 32, 1, 1);
    return 1;
}

static int encode_soft_max(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * m = node->src[1];
    const vorn_tensor * sinks = node->src[2];
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_soft_max(op->lib, node);

    vorn_metal_kargs_soft_max args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    // Without a mask src1 stays zeroed, as the shape of a missing tensor cannot be read.
    if (m) args.src1 = vorn_metal_shape32_of(m);
    args.dst = vorn_metal_shape32_of(node);
    const vorn_softmax_params sp = vorn_op_params_get<vorn_softmax_params>(node);
    args.scale = sp.scale;
    args.max_bias = sp.max_bias;
    // The third dimension serves as the head count for the slopes. With max_bias 0 both slopes
    // come out as 1.
    alibi(s0->ne[2], args.max_bias, &args.n_head_log2, &args.m0, &args.m1);

    // More threads for a row only when there are few rows; each doubling
    // stops at the row length (in 4-vectors for the 4-vector kernel).
    const int64_t len = p.c4 ? s0->ne[0] / 4 : s0->ne[0];
    // With 2 rows of 1000 values the scalar kernel goes 32, 64, 128 and stops there, since 2 * 128
    // is no longer below 256; a single row reaches 256 if the pipeline allows it.
    const int64_t nrows = s0->ne[1] * s0->ne[2] * s0->ne[3];
    const int max = vorn_metal_threads_max(p);
    int nth = 32;
    if (len > 32) {
        while (nrows * nth < 256 && nth < len && 2 * nth <= max) nth *= 2;
    }
    // The starting value of 32 was never compared with the limit, so a pipeline allowing fewer
    // threads is caught here.
    nth = std::min(nth, max);
    if (p.c4) {
        args.src0.ne[0] /= 4;
        args.dst.ne[0] /= 4;
    }

    // The source buffer fills the slot of a missing mask or missing sinks, which keeps the
    // argument positions fixed and the result in the last one.
    const vorn_metal_buffer_id id0 = vorn_metal_tensor_id(s0);
    vorn_metal_encoder_bind(op->enc, p, args, {id0, m ? vorn_metal_tensor_id(m) : id0, sinks ? vorn_metal_tensor_id(sinks) : id0,
                            vorn_metal_tensor_id(node)});
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);
    return 1;
}

static int encode_rope(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const vorn_tensor * s2 = node->src[2];
    const int64_t ne10 = s1->ne[0], ne02 = s0->ne[2];
    // The positions must come as a whole multiple of the third dimension. A count of 0 would pass
    // the remainder test, so the next check rules it out.
    VORN_ASSERT(ne10 % ne02 == 0);
    VORN_ASSERT(ne10 >= ne02);
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_rope(op->lib, node);

    vorn_metal_kargs_rope args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    args.dst = vorn_metal_shape32_of(node);
    const vorn_rope_params rp = vorn_op_params_get<vorn_rope_params>(node);
    args.n_past = rp.n_past;
    args.n_dims = rp.n_dims;
    args.n_ctx_orig = rp.n_ctx_orig;
    args.freq_base = rp.freq_base;
    args.freq_scale = rp.freq_scale;
    args.ext_factor = rp.ext_factor;
    args.attn_factor = rp.attn_factor;
    args.beta_fast = rp.beta_fast;
    args.beta_slow = rp.beta_slow;
    args.sect_0 = rp.sections[0];
    args.sect_1 = rp.sections[1];
    args.sect_2 = rp.sections[2];
    args.sect_3 = rp.sections[3];
    // Tells the kernel whether the third buffer really holds frequency factors, because the source
    // is bound there when they are absent.
    args.src2 = s2 != nullptr;

    // bounded by the pipeline too: the kernel strides by the thread count
    const int nth = std::max(1, (int) std::min<int64_t>(s0->ne[0], std::min(1024, vorn_metal_threads_max(p))));
    const vorn_metal_buffer_id id0 = vorn_metal_tensor_id(s0);
    vorn_metal_encoder_bind(op->enc, p, args, {id0, vorn_metal_tensor_id(s1), s2 ? vorn_metal_tensor_id(s2) : id0,
                            vorn_metal_tensor_id(node)});
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

// F32 kernels only, rows read and written through their strides
bool l2_norm_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // The 32-bit check matters because the encoder keeps the shape in 32-bit fields and casts the
    // row counts to int for the dispatch.
    return dev->props.has_simdgroup_reduction && vorn_metal_f32_rows(op) && vorn_metal_fits_i32(op);
}

// one image per dispatch: later images are left to the CPU, which
// normalises each of them
bool group_norm_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    // Both tensors must be contiguous: the arguments carry the source's shape alone, so the kernel
    // is told no strides for the result.
    return dev->props.has_simdgroup_reduction && vorn_metal_f32_rows(op) && vorn_is_contiguous(s0) && vorn_is_contiguous(op) &&
           s0->ne[3] == 1 && vorn_op_params_get<vorn_group_norm_params>(op).n_groups > 0 && vorn_metal_fits_i32(op);
}

bool soft_max_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const vorn_tensor * sinks = op->src[2];
    if (!dev->props.has_simdgroup_reduction || !vorn_metal_f32_rows(op) || !vorn_metal_fits_i32(op)) return false;
    // The mask must match the row length exactly but may have more rows than the source; its type
    // has to be one the pipeline getter accepts, or the assertion there fires.
    if (s1 && ((s1->type != VORN_TYPE_F16 && s1->type != VORN_TYPE_F32) || !vorn_is_contiguous_rows(s1) ||
               s1->ne[0] != s0->ne[0] || s1->ne[1] < s0->ne[1])) {
        return false;
    }
    // Sinks are optional; when present there must be at least one packed value per index of the
    // third dimension, the one used as the head count.
    return !sinks || (sinks->type == VORN_TYPE_F32 && sinks->ne[0] >= s0->ne[2] && vorn_is_contiguous(sinks));
}

// f32 and f16 kernels; the positions are read packed
bool rope_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    if (!vorn_metal_fits_i32(op)) return false;
    if ((s0->type != VORN_TYPE_F32 && s0->type != VORN_TYPE_F16) || op->type != s0->type) return false;
    // Values are rotated in pairs, so the row length has to be even, and elements must be packed
    // within a row. Rows themselves may be strided.
    if (!vorn_are_same_shape(s0, op) || s0->ne[0] % 2 != 0 || s0->nb[0] != vorn_type_size(s0->type) ||
        op->nb[0] != vorn_type_size(op->type)) {
        return false;
    }
    if (!s1 || s1->type != VORN_TYPE_I32 || !vorn_is_contiguous(s1)) return false;
    const vorn_rope_params rp = vorn_op_params_get<vorn_rope_params>(op);
    // The vision mode rotates twice n_dims values: with n_dims 16 the row needs at least 32 of
    // them.
    const int n_rot = rp.mode == VORN_ROPE_TYPE_VISION ? 2 * rp.n_dims : rp.n_dims;
    if (rp.n_dims <= 0 || rp.n_dims % 2 != 0 || n_rot > s0->ne[0]) return false;
    // The multi modes need four positions per index of the third dimension, 40 for an extent of
    // 10, and sections that are not negative and do not all equal zero.
    if (rp.mode & VORN_ROPE_TYPE_MULTI) {
        int32_t sect = 0;
        for (int32_t n : rp.sections) {
            if (n < 0) return false;
            sect += n;
        }
        if (sect <= 0 || s1->ne[0] < 4 * s0->ne[2]) return false;
    } else if (s1->ne[0] < s0->ne[2]) {
        return false;
    }
    const vorn_tensor * s2 = op->src[2];
    // The optional factors hold one value per rotated pair, so 32 rotated values need at least 16.
    return !s2 || (s2->type == VORN_TYPE_F32 && vorn_is_contiguous(s2) && s2->ne[0] >= n_rot / 2);
}

} // namespace

VORN_METAL_OP(l2_norm)    = {.supports = l2_norm_supported, .encode = encode_l2_norm, .movable = true};
VORN_METAL_OP(group_norm) = {.supports = group_norm_supported, .encode = encode_group_norm, .movable = true};
VORN_METAL_OP(soft_max)   = {.supports = soft_max_supported, .encode = encode_soft_max};
VORN_METAL_OP(rope)       = {.supports = rope_supported, .encode = encode_rope, .movable = true};
// Shares the check and the encoder with ROPE; the getter tells them apart by the node's op and
// sets the is_back constant.
VORN_METAL_OP(rope_back)  = {.supports = rope_supported, .encode = encode_rope};
