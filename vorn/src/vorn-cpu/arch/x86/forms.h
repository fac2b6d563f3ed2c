#pragma once

// The x86 forms: the AVX2 record's, with 256-bit fused multiply-add and half
// conversions (dot.cpp, rows.cpp, convert.cpp, attn.cpp, softmax.cpp,
// norm.cpp, expf.cpp, qtile-avx2.cpp), and the AVX-512 record's, which
// extends it with forms in 512-bit registers (the files ending in -avx512;
// they compile for AVX-512 inside an AVX2 build, and the record runs where
// the processor has it). Included by ../forms.h only.

void vorn_vec_dot_f32_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_vec_dot_f16_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_mul_mat_rows_f32_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_mul_mat_rows_f16_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_mul_mat_tile_f32_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// F16 columns one at a time through the row groups.
void vorn_mul_mat_tile_f16_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// AVX-512 tiles: the same sums (F16: a single column through its row groups).
void vorn_mul_mat_tile_f32_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo);
void vorn_mul_mat_tile_f16_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// F16 products with the rows across the lanes (lanes-f16-avx512.cpp), for
// processors that have AVX-512.
extern const vorn_lanes_f16_forms vorn_lanes_f16_avx512;
// F16 row groups against one column, the column widened once per call.
void vorn_mul_mat_rows_f16_avx512(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
// Whether the processor (and the system) runs AVX-512 Foundation: the
// AVX-512 record's test.
bool vorn_x86_avx512_usable(void);
void vorn_cpu_fp32_to_fp16_avx2(const float * x, vorn_fp16_t * y, int64_t n);
void vorn_cpu_fp16_to_fp32_avx2(const vorn_fp16_t * x, float * y, int64_t n);
void vorn_half_fma_avx2(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n);
// The same bits sixteen lanes a step, for processors that have AVX-512.
void vorn_half_fma_avx512(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n);
// The accumulator through a run of steps in 512-bit registers.
void vorn_half_steps_avx512(vorn_fp16_t * y, int64_t n, const vorn_half_step * steps, int64_t nk);
// The single-precision accumulator's steps, 64 lanes at a time in registers.
void vorn_acc_steps_avx2(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk);
// Lanes [i, n) alone, for a wider form's remainder.
void vorn_acc_steps_avx2_from(float * acc, int64_t i, int64_t n, const vorn_half_step * steps, int64_t nk);
// Sixteen lanes a vector, for processors that have AVX-512.
void vorn_acc_steps_avx512(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk);
// The rows one after another in the AVX2 form; interleaved in 512-bit
// registers.
void vorn_acc_steps_rows_avx2(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk);
void vorn_acc_steps_rows_avx512(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk);
void vorn_acc_rows_plain_avx2(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                              const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums);
void vorn_acc_rows_plain_avx512(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                                const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums);

// How many steps ahead the accumulator runs fetch a step's row: the rows
// come from keys far past the caches, and the steps are too short for the
// load to hide behind them otherwise.
inline constexpr int64_t vorn_acc_steps_ahead = 8;
// A hint, no value changes: the cache lines of n halves at x.
inline void vorn_prefetch_lanes(const vorn_fp16_t * x, int64_t n) {
    const char * p = (const char *) x;
    const int64_t bytes = n * (int64_t) sizeof(vorn_fp16_t);
    for (int64_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o);
    __builtin_prefetch(p + bytes - 1);
}
// Lanes [off, off + n) of the accumulator through the steps one at a time:
// the portable half_scale and the given half_fma form.
void vorn_half_steps_each(vorn_fp16_t * y, int64_t off, int64_t n, const vorn_half_step * steps, int64_t nk,
                          vorn_form_half_fma_t fma);
void vorn_attn_gemm_avx2(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                         int64_t rows, int64_t n, int64_t kd, bool accumulate);
// The same sums sixteen columns a register (attn-gemm-avx512.cpp).
void vorn_attn_gemm_avx512(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                           int64_t rows, int64_t n, int64_t kd, bool accumulate);
// The attention tile's steps fused four rows at a time (attn-tile-avx512.cpp).
void vorn_attn_tile_avx512(const vorn_attn_tile & t);
double vorn_soft_max_avx2(int n, float * y, const float * x, float max);
void vorn_adamw_avx2(int64_t n, float * w, const float * g, float * m, float * v, const vorn_adamw_step & c);
void vorn_soft_max_rows_avx2(int k, int n, float * const * y, const float * max, double * sums, const float * const * ahead, int n_ahead);
float vorn_soft_max_prep_avx2(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope);
void vorn_scale_avx2(int64_t n, float * y, const float * x, float s);
// The same bits sixteen lanes a step, for processors that have AVX-512.
double vorn_soft_max_avx512(int n, float * y, const float * x, float max);
void vorn_soft_max_rows_avx512(int k, int n, float * const * y, const float * max, double * sums, const float * const * ahead, int n_ahead);
float vorn_soft_max_prep_avx512(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope);
void vorn_scale_avx512(int64_t n, float * y, const float * x, float s);
void vorn_rows_sum_avx2(int k, int64_t n, const float * const * x, float * out);
void vorn_rows_shift_sq_avx2(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out);
void vorn_rows_sum_sq_avx2(int k, int64_t n, const float * const * x, double * out);
// Two rows a 512-bit register (norm-avx512.cpp).
void vorn_rows_sum_avx512(int k, int64_t n, const float * const * x, float * out);
void vorn_rows_shift_sq_avx512(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out);
// Sixteen rows side by side in 512-bit registers (norm-avx512.cpp).
void vorn_rows_sum_sq_avx512(int k, int64_t n, const float * const * x, double * out);
void vorn_shift_scale_avx2(int64_t n, float * y, const float * x, float b, float s);
void vorn_shift_scale_avx512(int64_t n, float * y, const float * x, float b, float s);
// The platform's expf on eight lanes (expf.cpp) and sixteen (expf-avx512.cpp).
void vorn_expf_rows_avx2(int64_t n, float * y, const float * x);
void vorn_expf_rows_avx512(int64_t n, float * y, const float * x);
// The table's halves sixteen at a time through gathers (table-avx512.cpp).
void vorn_table_rows_avx512(const vorn_fp16_t * table, int64_t n, float * y, const float * x, bool cut_off);

// Tiles of the quantised formats: the 32-value ones (q8_0, q4_0, q4_1, q5_0,
// q5_1, iq4_nl, and iq4_xs as eight of them a super-block) with eight rows
// across the lanes, q4_K, q5_K and q6_K a row at a time (qtile-avx2.cpp, whose
// q8_0 against one column reads each row's blocks whole, qtile-row-avx2.h; with
// the 8-bit dot-product instruction: qtile-vnni.cpp, whose q4_K, q5_K and q6_K
// against up to eight columns unpack into 512-bit registers, qtile-k512.h, and
// whose q8_0, q4_0, q5_0 and iq4_nl against two to six columns put sixteen
// rows across 512-bit registers, qtile-z.h),
// null for other types. The dot-product forms are the AVX-512 VNNI record's,
// whose test is vorn_x86_vnni_usable.
vorn_form_tile_t vorn_qtile_avx2(enum vorn_type type);
vorn_form_tile_t vorn_qtile_vnni(enum vorn_type type);
bool vorn_x86_vnni_usable(void);

// The quantised dot products (qdot.cpp): q4_0's own form, the forms over a
// sum code (quants-dot-forms.h) with the x86 sum code, the others the
// portable ones.
void vorn_vec_dot_q4_0_q8_0_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
vorn_form_qdot vorn_qdot_avx2(enum vorn_type type);
// The activation quantisers' bytes on AVX2 (qact.cpp).
extern "C" {
void quantize_row_q8_0_avx2(const float * x, void * y, int64_t k);
void quantize_row_q8_1_avx2(const float * x, void * y, int64_t k);
void quantize_row_q8_K_avx2(const float * x, void * y, int64_t k);
// ... and q8_0, q8_1 in 512-bit registers, the same bytes (qact-avx512.cpp).
void quantize_row_q8_0_avx512(const float * x, void * y, int64_t k);
void quantize_row_q8_1_avx512(const float * x, void * y, int64_t k);
}

template <bool built>
constexpr vorn_cpu_forms vorn_forms_avx2_make() {
    vorn_cpu_forms f = vorn_forms_generic;
    f.name = "AVX2";
    f.built = built;
    if constexpr (built) {
        f.dot_f32 = vorn_vec_dot_f32_avx2;
        f.dot_f16 = vorn_vec_dot_f16_avx2;
        f.rows_f32 = vorn_mul_mat_rows_f32_avx2;
        f.rows_f16 = vorn_mul_mat_rows_f16_avx2;
        f.tile_f32 = vorn_mul_mat_tile_f32_avx2;
        f.tile_f16 = vorn_mul_mat_tile_f16_avx2;
        f.fp32_to_fp16 = vorn_cpu_fp32_to_fp16_avx2;
        f.fp16_to_fp32 = vorn_cpu_fp16_to_fp32_avx2;
        f.half_fma = vorn_half_fma_avx2;
        f.acc_steps_rows = vorn_acc_steps_rows_avx2;
        f.acc_rows_plain = vorn_acc_rows_plain_avx2;
        f.attn_gemm = vorn_attn_gemm_avx2;
        f.adamw = vorn_adamw_avx2;
        f.soft_max = vorn_soft_max_avx2;
        f.soft_max_prep = vorn_soft_max_prep_avx2;
        f.soft_max_rows = vorn_soft_max_rows_avx2;
        f.scale = vorn_scale_avx2;
        f.rows_sum = vorn_rows_sum_avx2;
        f.rows_shift_sq = vorn_rows_shift_sq_avx2;
        f.rows_sum_sq = vorn_rows_sum_sq_avx2;
        f.shift_scale = vorn_shift_scale_avx2;
        f.expf_rows = vorn_expf_rows_checked<vorn_expf_rows_avx2>;
        f.qtile = vorn_qtile_avx2;
        f.qdot = vorn_qdot_avx2;
        f.quantize_q8_0 = quantize_row_q8_0_avx2;
        f.quantize_q8_1 = quantize_row_q8_1_avx2;
        f.quantize_q8_K = quantize_row_q8_K_avx2;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_avx2 = vorn_forms_avx2_make<VORN_ISA_X86_AVX2>();

// Extends the AVX2 record; built with it, run where the processor has
// AVX-512. The entries it keeps from AVX2 have no 512-bit form yet.
template <bool built>
constexpr vorn_cpu_forms vorn_forms_avx512_make() {
    vorn_cpu_forms f = vorn_forms_avx2;
    f.name = "AVX-512";
    f.built = built;
    if constexpr (built) {
        f.usable = vorn_x86_avx512_usable;
        f.rows_f16 = vorn_mul_mat_rows_f16_avx512;
        f.tile_f32 = vorn_mul_mat_tile_f32_avx512;
        f.tile_f16 = vorn_mul_mat_tile_f16_avx512;
        f.lanes_f16 = &vorn_lanes_f16_avx512;
        f.half_fma = vorn_half_fma_avx512;
        f.half_steps = vorn_half_steps_avx512;
        f.acc_steps_rows = vorn_acc_steps_rows_avx512;
        f.acc_rows_plain = vorn_acc_rows_plain_avx512;
        f.attn_gemm = vorn_attn_gemm_avx512;
        f.attn_tile = vorn_attn_tile_avx512;
        f.soft_max = vorn_soft_max_avx512;
        f.soft_max_prep = vorn_soft_max_prep_avx512;
        f.soft_max_rows = vorn_soft_max_rows_avx512;
        f.scale = vorn_scale_avx512;
        f.rows_sum = vorn_rows_sum_avx512;
        f.rows_shift_sq = vorn_rows_shift_sq_avx512;
        f.rows_sum_sq = vorn_rows_sum_sq_avx512;
        f.shift_scale = vorn_shift_scale_avx512;
        f.expf_rows = vorn_expf_rows_checked<vorn_expf_rows_avx512>;
        f.table_rows = vorn_table_rows_avx512;
        f.quantize_q8_0 = quantize_row_q8_0_avx512;
        f.quantize_q8_1 = quantize_row_q8_1_avx512;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_avx512 = vorn_forms_avx512_make<VORN_ISA_X86_AVX2>();

// Extends the AVX-512 record with the quantised tiles on the 8-bit
// dot-product instruction; run where the processor has it (with the byte
// and word, vector-length and byte-permute sets those tiles use).
template <bool built>
constexpr vorn_cpu_forms vorn_forms_avx512_vnni_make() {
    vorn_cpu_forms f = vorn_forms_avx512;
    f.name = "AVX-512 VNNI";
    f.built = built;
    if constexpr (built) {
        f.usable = vorn_x86_vnni_usable;
        f.qtile = vorn_qtile_vnni;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_avx512_vnni = vorn_forms_avx512_vnni_make<VORN_ISA_X86_AVX2>();
