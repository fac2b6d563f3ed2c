// Per-type CPU routines (row producers, dot products and their partner
// types) and the plain row conversions.

#include "cpu-impl.h"
#include "simd.h"
#include "vec.h"
#include "arch/forms.h"
#include "quants-dot.h"

// ---------------------------------------------------------------- row conversions

void vorn_cpu_fp32_to_fp32(const float * x, float * y, int64_t n) {
    if (n > 0) {
        memcpy(y, x, (size_t) n * sizeof(float));
    }
}

void vorn_cpu_fp32_to_i32(const float * x, int32_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_f32_to_i32_sat(x[i]);
    }
}

// The half conversions have a form per instruction set (arch/forms.h).
void vorn_cpu_fp32_to_fp16(const float * x, vorn_fp16_t * y, int64_t n) {
    vorn_forms().fp32_to_fp16(x, y, n);
}

void vorn_cpu_fp16_to_fp32(const vorn_fp16_t * x, float * y, int64_t n) {
    vorn_forms().fp16_to_fp32(x, y, n);
}

// The attention kernels' exponential form, chosen at its first call to be
// one that gives this system's expf bits (else expf itself).
void vorn_cpu_expf(const float * x, float * y, int64_t n) {
    if (n > 0) {
        vorn_forms().expf_rows(n, y, x);
    }
}

void vorn_cpu_fp32_to_bf16(const float * x, vorn_bf16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32x4_t w = vreinterpretq_u32_f32(vld1q_f32(x + i));
        const uint32x4_t odd = vandq_u32(vshrq_n_u32(w, 16), vdupq_n_u32(1));
        const uint32x4_t rounded = vshrq_n_u32(vaddq_u32(vaddq_u32(w, vdupq_n_u32(0x7fff)), odd), 16);
        const uint32x4_t quiet = vorrq_u32(vshrq_n_u32(w, 16), vdupq_n_u32(0x40));
        const uint32x4_t nan = vcgtq_u32(vandq_u32(w, vdupq_n_u32(0x7fffffffu)), vdupq_n_u32(0x7f800000u));
        vst1_u16((uint16_t *) (y + i), vmovn_u32(vbslq_u32(nan, quiet, rounded)));
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_f32_to_bf16(x[i]);
    }
}

void vorn_cpu_bf16_to_fp32(const vorn_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // (widened, then shifted: the one-instruction widening shift by the
        // full width is refused by clang's NEON stand-ins on x86)
        vst1q_f32(y + i, vreinterpretq_f32_u32(vshlq_n_u32(vmovl_u16(vld1_u16((const uint16_t *) (x + i))), 16)));
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_bf16_to_f32(x[i]);
    }
}

// ---------------------------------------------------------------- type traits

static void vorn_from_float_fp16(const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_fp16(x, (vorn_fp16_t *) y, n); }
static void vorn_from_float_bf16(const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_bf16(x, (vorn_bf16_t *) y, n); }
static void vorn_from_float_fp32(const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_fp32(x, (float *) y, n); }
static void vorn_from_float_i32 (const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_i32(x, (int32_t *) y, n); }

// The types' routines apart from the instruction-set forms: a quantised
// type's dot product and its rows a call, and the q8_0 and q8_1 activation
// quantisers, come from the record this process runs (arch/forms.h), where
// the table below leaves them null. The codebook rows (iq1, iq2, iq3) have
// no from_float: no operator converts rows into them on the CPU.
static const struct vorn_type_traits_cpu type_traits_base[VORN_TYPE_COUNT] = {
    /* F32     */ { vorn_from_float_fp32, vorn_vec_dot_f32, VORN_TYPE_F32, 1 },
    /* F16     */ { vorn_from_float_fp16, vorn_vec_dot_f16, VORN_TYPE_F16, 1 },
    /* Q4_0    */ { quantize_row_q4_0, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q4_1    */ { quantize_row_q4_1, nullptr, VORN_TYPE_Q8_1, 1 },
    /* 4       */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 5       */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* Q5_0    */ { quantize_row_q5_0, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q5_1    */ { quantize_row_q5_1, nullptr, VORN_TYPE_Q8_1, 1 },
    /* Q8_0    */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q8_1    */ { nullptr, nullptr, VORN_TYPE_Q8_1, 1 },
    /* Q2_K    */ { quantize_row_q2_K, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q3_K    */ { quantize_row_q3_K, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q4_K    */ { quantize_row_q4_K, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q5_K    */ { quantize_row_q5_K, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q6_K    */ { quantize_row_q6_K, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q8_K    */ { quantize_row_q8_K, nullptr, VORN_TYPE_F32, 0 },
    /* IQ2_XXS */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ2_XS  */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ3_XXS */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ1_S   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ4_NL  */ { quantize_row_iq4_nl, nullptr, VORN_TYPE_Q8_0, 1 },
    /* IQ3_S   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ2_S   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ4_XS  */ { quantize_row_iq4_xs, nullptr, VORN_TYPE_Q8_K, 1 },
    /* I8      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* I16     */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* I32     */ { vorn_from_float_i32, nullptr, VORN_TYPE_F32, 0 },
    /* I64     */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* F64     */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* IQ1_M   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* BF16    */ { vorn_from_float_bf16, vorn_vec_dot_bf16, VORN_TYPE_BF16, 1 },
    /* 31      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 32      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 33      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* TQ1_0   */ { quantize_row_tq1_0, nullptr, VORN_TYPE_Q8_K, 1 },
    /* TQ2_0   */ { quantize_row_tq2_0, nullptr, VORN_TYPE_Q8_K, 1 },
    /* 36      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 37      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 38      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* MXFP4   */ { quantize_row_mxfp4, nullptr, VORN_TYPE_Q8_0, 1 },
    /* NVFP4   */ { quantize_row_nvfp4, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q1_0    */ { quantize_row_q1_0, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q2_0    */ { quantize_row_q2_0, nullptr, VORN_TYPE_Q8_0, 1 },
};

namespace {

struct type_traits_table {
    vorn_type_traits_cpu t[VORN_TYPE_COUNT];
};

type_traits_table with_forms(const vorn_cpu_forms & f) {
    type_traits_table table;
    for (int i = 0; i < VORN_TYPE_COUNT; i++) {
        table.t[i] = type_traits_base[i];
        const vorn_form_qdot q = f.qdot((enum vorn_type) i);
        if (q.dot != nullptr) {
            table.t[i].vec_dot = q.dot;
            table.t[i].nrows = q.nrows;
        }
    }
    table.t[VORN_TYPE_Q8_0].from_float = f.quantize_q8_0;
    table.t[VORN_TYPE_Q8_1].from_float = f.quantize_q8_1;
    table.t[VORN_TYPE_Q8_K].from_float = f.quantize_q8_K;
    return table;
}

} // namespace

const struct vorn_type_traits_cpu * vorn_get_type_traits_cpu(enum vorn_type type) {
    static const type_traits_table table = with_forms(vorn_forms());
    return &table.t[type];
}
