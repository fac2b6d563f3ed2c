#pragma once

// The 64-bit Arm forms: NEON single precision (dot.cpp, rows.cpp,
// convert.cpp, attn.cpp); with half-precision vector arithmetic, the
// half-precision ones (dot-fp16.cpp, rows-fp16.cpp, attn-fp16.cpp); with the
// signed 8-bit dot-product and matrix-multiply instructions, the quantised
// dot products and activation quantisers (quants-dot.cpp) and the repacked
// layouts' kernels (repack.cpp, repack-k.cpp). Included by
// ../forms.h only.

void vorn_vec_dot_f32_neon(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_mul_mat_rows_f32_neon(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_cpu_fp32_to_fp16_neon(const float * x, vorn_fp16_t * y, int64_t n);
void vorn_cpu_fp16_to_fp32_neon(const vorn_fp16_t * x, float * y, int64_t n);
void vorn_attn_gemm_neon(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                         int64_t rows, int64_t n, int64_t kd, bool accumulate);
void vorn_adamw_neon(int64_t n, float * w, const float * g, float * m, float * v, const vorn_adamw_step & c);

void vorn_vec_dot_f16_neon(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_mul_mat_rows_f16_neon(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_half_fma_neon(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n);
void vorn_half_scale_neon(vorn_fp16_t * y, vorn_fp16_t s, int64_t n);

template <bool built>
constexpr vorn_cpu_forms vorn_forms_neon_make() {
    vorn_cpu_forms f = vorn_forms_generic;
    f.name = "NEON";
    f.built = built;
    if constexpr (built) {
        f.dot_f32 = vorn_vec_dot_f32_neon;
        f.rows_f32 = vorn_mul_mat_rows_f32_neon;
        f.fp32_to_fp16 = vorn_cpu_fp32_to_fp16_neon;
        f.fp16_to_fp32 = vorn_cpu_fp16_to_fp32_neon;
        f.attn_gemm = vorn_attn_gemm_neon;
        f.adamw = vorn_adamw_neon;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_neon = vorn_forms_neon_make<VORN_ISA_ARM_NEON>();

// Extends the NEON record.
template <bool built>
constexpr vorn_cpu_forms vorn_forms_neon_fp16_make() {
    vorn_cpu_forms f = vorn_forms_neon;
    f.name = "NEON FP16";
    f.built = built;
    if constexpr (built) {
        f.dot_f16 = vorn_vec_dot_f16_neon;
        f.rows_f16 = vorn_mul_mat_rows_f16_neon;
        f.half_fma = vorn_half_fma_neon;
        f.half_scale = vorn_half_scale_neon;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_neon_fp16 = vorn_forms_neon_fp16_make<VORN_ISA_ARM_FP16>();

// The quantised dot products (vorn_vec_dot_<name>, quants-dot.h) and the
// rows each takes a call.
vorn_form_qdot vorn_qdot_arm(enum vorn_type type);
// The repacked layouts' kernels on the 8-bit dot-product and matrix-multiply
// instructions (repack.cpp, repack-k.cpp).
vorn_form_repack vorn_repack_arm(enum vorn_type type, int R, int I);
extern "C" {
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);
}

// Extends the half-precision record where the build has it, else the NEON one.
template <bool built>
constexpr vorn_cpu_forms vorn_forms_neon_qdot_make() {
    vorn_cpu_forms f = vorn_forms_neon_fp16.built ? vorn_forms_neon_fp16 : vorn_forms_neon;
    f.name = "NEON 8-bit dot product";
    f.built = built;
    if constexpr (built) {
        f.qdot = vorn_qdot_arm;
        f.quantize_q8_0 = quantize_row_q8_0;
        f.quantize_q8_1 = quantize_row_q8_1;
        f.repack = vorn_repack_arm;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_neon_qdot = vorn_forms_neon_qdot_make<VORN_ISA_ARM_QDOT>();
