#pragma once

// The x86 forms with 256-bit fused multiply-add and half conversions (dot.cpp,
// rows.cpp, convert.cpp, attn.cpp, softmax.cpp, norm.cpp), and the F32 tile in 512-bit registers
// where the processor has them (rows-avx512.cpp; softmax-avx512.cpp for the
// softmax passes). Included by ../forms.h only.

void vorn_vec_dot_f32_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_vec_dot_f16_avx2(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_mul_mat_rows_f32_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_mul_mat_rows_f16_avx2(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_mul_mat_tile_f32_avx2(int n, const char * x, size_t bx, int64_t nrows,
                                const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// AVX-512 tile: the same sums, for processors that have it (asked at run time).
void vorn_mul_mat_tile_f32_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo);
void vorn_mul_mat_tile_f16_avx512(int n, const char * x, size_t bx, int64_t nrows,
                                  const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// F16 products with the rows across the lanes (lanes-f16-avx512.cpp), for
// processors that have AVX-512.
extern const vorn_lanes_f16_forms vorn_lanes_f16_avx512;
// F16 row groups against one column, the column widened once per call.
void vorn_mul_mat_rows_f16_avx512(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
// That form where the processor has AVX-512, else the AVX2 row groups.
void vorn_mul_mat_rows_f16_x86(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
bool vorn_x86_avx512_usable(void);
// The AVX-512 tile where the processor has it, else the AVX2 one.
void vorn_mul_mat_tile_f32_x86(int n, const char * x, size_t bx, int64_t nrows,
                               const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// F16: the AVX-512 tile where the processor has it (its row groups for a
// single column), else row groups a column.
void vorn_mul_mat_tile_f16_x86(int n, const char * x, size_t bx, int64_t nrows,
                               const char * const * ys, int64_t ncols, float * out, int64_t ldo);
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
// The rows' runs interleaved in 512-bit registers where the processor has
// them, else one row after another in the AVX2 form.
void vorn_acc_steps_rows_avx512(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk);
void vorn_acc_steps_rows_x86(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk);
void vorn_acc_rows_plain_avx2(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                              const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums);
void vorn_acc_rows_plain_avx512(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                                const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums);
void vorn_acc_rows_plain_x86(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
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
// That form where the processor has AVX-512, else a step at a time.
void vorn_half_steps_x86(vorn_fp16_t * y, int64_t n, const vorn_half_step * steps, int64_t nk);
// The AVX-512 form where the processor has it, else the AVX2 one.
void vorn_half_fma_x86(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n);
void vorn_attn_gemm_avx2(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                         int64_t rows, int64_t n, int64_t kd, bool accumulate);
// The same sums sixteen columns a register (attn-gemm-avx512.cpp), and the
// choice of that form where the processor has AVX-512, else the AVX2 one.
void vorn_attn_gemm_avx512(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                           int64_t rows, int64_t n, int64_t kd, bool accumulate);
void vorn_attn_gemm_x86(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                        int64_t rows, int64_t n, int64_t kd, bool accumulate);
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
// The AVX-512 forms where the processor has them, else the AVX2 ones.
double vorn_soft_max_x86(int n, float * y, const float * x, float max);
void vorn_soft_max_rows_x86(int k, int n, float * const * y, const float * max, double * sums, const float * const * ahead, int n_ahead);
float vorn_soft_max_prep_x86(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope);
void vorn_scale_x86(int64_t n, float * y, const float * x, float s);
void vorn_rows_sum_avx2(int k, int64_t n, const float * const * x, float * out);
void vorn_rows_shift_sq_avx2(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out);
void vorn_rows_sum_sq_avx2(int k, int64_t n, const float * const * x, double * out);
// Two rows a 512-bit register (norm-avx512.cpp), and the choice of those
// forms where the processor has AVX-512, else the AVX2 ones.
void vorn_rows_sum_avx512(int k, int64_t n, const float * const * x, float * out);
void vorn_rows_shift_sq_avx512(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out);
void vorn_rows_sum_x86(int k, int64_t n, const float * const * x, float * out);
void vorn_rows_shift_sq_x86(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out);
// Sixteen rows side by side in 512-bit registers (norm-avx512.cpp), and the
// choice of that form where the processor has AVX-512, else the AVX2 one.
void vorn_rows_sum_sq_avx512(int k, int64_t n, const float * const * x, double * out);
void vorn_rows_sum_sq_x86(int k, int64_t n, const float * const * x, double * out);
void vorn_shift_scale_avx2(int64_t n, float * y, const float * x, float b, float s);
void vorn_shift_scale_avx512(int64_t n, float * y, const float * x, float b, float s);
void vorn_shift_scale_x86(int64_t n, float * y, const float * x, float b, float s);
// The platform's expf on eight lanes (expf.cpp) and sixteen (expf-avx512.cpp).
void vorn_expf_rows_avx2(int64_t n, float * y, const float * x);
void vorn_expf_rows_avx512(int64_t n, float * y, const float * x);
// The AVX-512 form where the processor has it, else the AVX2 one, provided
// it agrees with ref on the probe (vorn_expf_form_agrees); else the portable
// loop, with a warning.
vorn_form_expf_rows_t vorn_expf_rows_choose(float (*ref)(float));
// The form chosen against this process's expf, chosen once.
void vorn_expf_rows_x86(int64_t n, float * y, const float * x);

// Tiles of the quantised formats: the 32-value ones (q8_0, q4_0, q4_1, q5_0,
// q5_1, iq4_nl, and iq4_xs as eight of them a super-block) with eight rows
// across the lanes, q4_K, q5_K and q6_K a row at a time (qtile-avx2.cpp; with
// the 8-bit dot-product instruction: qtile-vnni.cpp), null for other types; the _x86
// choice takes the dot-product form where the processor has it.
vorn_form_tile_t vorn_qtile_avx2(enum vorn_type type);
vorn_form_tile_t vorn_qtile_vnni(enum vorn_type type);
vorn_form_tile_t vorn_qtile_x86(enum vorn_type type);
bool vorn_x86_vnni_usable(void);

template <bool built>
constexpr vorn_cpu_forms vorn_forms_avx2_make() {
    vorn_cpu_forms f = vorn_forms_generic;
    f.name = "AVX2";
    f.built = built;
    if constexpr (built) {
        f.dot_f32 = vorn_vec_dot_f32_avx2;
        f.dot_f16 = vorn_vec_dot_f16_avx2;
        f.rows_f32 = vorn_mul_mat_rows_f32_avx2;
        f.rows_f16 = vorn_mul_mat_rows_f16_x86;
        f.tile_f32 = vorn_mul_mat_tile_f32_x86;
        f.tile_f16 = vorn_mul_mat_tile_f16_x86;
        f.lanes_f16 = &vorn_lanes_f16_avx512;
        f.fp32_to_fp16 = vorn_cpu_fp32_to_fp16_avx2;
        f.fp16_to_fp32 = vorn_cpu_fp16_to_fp32_avx2;
        f.half_fma = vorn_half_fma_x86;
        f.half_steps = vorn_half_steps_x86;
        f.acc_steps_rows = vorn_acc_steps_rows_x86;
        f.acc_rows_plain = vorn_acc_rows_plain_x86;
        f.attn_gemm = vorn_attn_gemm_x86;
        f.soft_max = vorn_soft_max_avx2;
        f.adamw = vorn_adamw_avx2;
        f.soft_max = vorn_soft_max_x86;
        f.soft_max_prep = vorn_soft_max_prep_x86;
        f.soft_max_rows = vorn_soft_max_rows_x86;
        f.scale = vorn_scale_x86;
        f.rows_sum = vorn_rows_sum_x86;
        f.rows_shift_sq = vorn_rows_shift_sq_x86;
        f.rows_sum_sq = vorn_rows_sum_sq_x86;
        f.shift_scale = vorn_shift_scale_x86;
        f.expf_rows = vorn_expf_rows_x86;
        f.qtile = vorn_qtile_x86;
    }
    return f;
}

inline constexpr vorn_cpu_forms vorn_forms_avx2 = vorn_forms_avx2_make<VORN_ISA_X86_AVX2>();
