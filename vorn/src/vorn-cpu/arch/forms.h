#pragma once

// The kernels that have a form per instruction set, and the one table that
// picks among those forms. Each instruction set declares its forms and its
// record in a header of its own (arm/forms.h, x86/forms.h). A record starts
// from the record it extends (the portable `_generic` forms, which every
// build has, or another instruction set's) and replaces the entries it has
// forms for; a record of an instruction set this build was not compiled for
// is marked not built. A record whose forms the build compiles for a wider
// instruction set than its own (AVX-512 in a build for AVX2) also names the
// run-time test of that set. The process runs the first record in order of
// preference that is built and whose test, if it has one, passes
// (vorn_forms(), chosen once).
//
// Every form of an entry computes the numbers of the portable form bit for
// bit, except where an instruction set's own arithmetic is the recipe (the
// half-precision accumulators of the Arm F16 dot products).

#include "../cpu-impl.h"
#include <math.h>
#include <type_traits>
#include "platform/isa.h"

// Dot products with the per-type signature of vorn_type_traits_cpu::vec_dot.
typedef void (*vorn_form_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
// s[r] = dot(row x + r * bx, y) for r < nrows, each the type's dot product.
typedef void (*vorn_form_rows_t)(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
// out[c * ldo + r] = dot(row x + r * bx, column ys[c]): a block of rows by columns.
typedef void (*vorn_form_tile_t)(int n, const char * x, size_t bx, int64_t nrows,
                                 const char * const * ys, int64_t ncols, float * out, int64_t ldo);
// The tile of a quantised weight type against its activation type's rows
// (ys in the type's vec_dot_type), or null where the record has none for it.
typedef vorn_form_tile_t (*vorn_form_qtile_t)(enum vorn_type type);
// A quantised weight type's dot product against rows of its activation type
// (vorn_type_traits_cpu::vec_dot) and the rows it takes a call (nrows: 1, or
// 2 where it also computes the 2x2 tile, quants-dot.h); dot null for a type
// without one.
struct vorn_form_qdot {
    vorn_form_dot_t dot;
    int             nrows;
};
typedef vorn_form_qdot (*vorn_form_qdots_t)(enum vorn_type type);
// A repacked group layout's kernels, with the contract of repack/repack.h's
// vorn_gemv_<layout> and vorn_gemm_<layout>.
typedef void (*vorn_form_repack_kernel_t)(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);
struct vorn_form_repack {
    vorn_form_repack_kernel_t gemv;
    vorn_form_repack_kernel_t gemm;
};
// The kernels of the layout of weight type `type` in groups of R rows with
// an interleave of I bytes; both null where the record has none of its own
// for it (the layout's portable kernels run).
typedef vorn_form_repack (*vorn_form_repacks_t)(enum vorn_type type, int R, int I);
// Activation rows into q8_0 or q8_1 blocks: halves to even, a NaN to 0
// (quantize_row_q8_0_even's bytes on every record).
typedef void (*vorn_form_quantize_t)(const float * x, void * y, int64_t k);
typedef void (*vorn_form_to_f16_t)(const float * x, vorn_fp16_t * y, int64_t n);
typedef void (*vorn_form_from_f16_t)(const vorn_fp16_t * x, float * y, int64_t n);
// y[i] = y[i] + x[i]*w rounded once to half, n a multiple of 8.
typedef void (*vorn_form_half_fma_t)(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n);
// y[i] = y[i]*s rounded once to half, n a multiple of 8.
typedef void (*vorn_form_half_scale_t)(vorn_fp16_t * y, vorn_fp16_t s, int64_t n);
// One key's work on a half-precision accumulator: where rescale, y = y*scale
// as half_scale does it (scale first rounded to half); then y = y + x*w as
// half_fma does it (w first rounded to half).
struct vorn_half_step {
    const vorn_fp16_t * x;
    float               w;
    float               scale;
    bool                rescale;
};
// The steps in order on y, n a multiple of 32: half_scale's and half_fma's
// bits step by step, with the accumulator held in registers between steps.
typedef void (*vorn_form_half_steps_t)(vorn_fp16_t * y, int64_t n, const vorn_half_step * steps, int64_t nk);
// The same steps on a single-precision accumulator of half values: where
// rescale, acc = acc*scale; then acc = fmaf(w, x widened, acc); any n.
typedef void (*vorn_form_acc_steps_t)(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk);
// acc_steps on k <= 4 rows, each with steps of its own (row r: nk[r] steps
// at steps[r]); the rows' chains are independent, so they run side by side.
typedef void (*vorn_form_acc_steps_rows_t)(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps,
                                           const int64_t * nk);
// acc_steps_rows for k <= 6 rows whose steps skip no key: row r's step j
// is acc = fmaf(w[r][j], x widened, acc) with x the halves at x[r] + j*stride
// bytes, except where rises[r][j] is 1: there acc = acc*w[r][j], then
// acc = fmaf(1, x widened, acc) (a key that raises the maximum). rises or
// rises[r] null: every step of the row only adds. nk steps a row, no step
// records to build. sums, unless null: *sums[r] goes through the row's
// steps in order as its running sum, S = S + w[r][j], or S = S*w[r][j] + 1
// where the step rises (worked out beside the accumulators, where its
// waits are hidden).
// One key's step on a row's running sum for acc_rows_plain: S*w + 1 where
// the key raises the maximum (w its rescale), else S + w.
inline float vorn_running_sum_step(float s, float w, bool rises) {
    return rises ? s * w + 1.0f : s + w;
}
typedef void (*vorn_form_acc_rows_plain_t)(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                                           const float * const * w, int64_t nk, const uint8_t * const * rises,
                                           float * const * sums);
// C[rows x n] (+)= A[rows x kd] * B[kd x n] for rows and n multiples of 4:
// every element one chain of fused multiply-adds in the order of kd.
typedef void (*vorn_form_gemm_t)(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                                 int64_t rows, int64_t n, int64_t kd, bool accumulate);

// Keys in one tile of the tiled attention.
constexpr int64_t vorn_attn_tile_keys = 64;
// One tile of keys of the tiled attention (softmax(scale * q k^T + mask) v
// with a running maximum and sum a query row) for rows query rows, a
// multiple of four. Row r's step, as the tiled path of the fused attention
// kernel takes it:
//   scores: attn_gemm's chains over dk from zero, then times scale; with a
//     soft cap c, c * tanhf(score); the columns from keys on -INF; with a
//     mask, score + mask[r][j];
//   mx: the largest score by '>' from -INF (NaNs passed over); mx = -INF
//     (a dead row): the row's weights are all zero and m, s stay;
//   else mn = fmaxf(m, mx); where mn > m, o's row and s times expf(m - mn);
//     m = mn; weights exp(score - mn) as soft_max_rows makes them, and
//     s = (float) ((double) s + the weights' sum in its order);
//   o's row: attn_gemm's accumulating chains over the 64 keys in order.
struct vorn_attn_tile {
    const float * q;     // rows x dk queries, ldq floats apart
    int64_t       ldq;
    const float * k;     // dk rows of the tile's keys, key j in column j, ldk floats apart
    int64_t       ldk;
    const float * v;     // 64 rows of dv values, one a key (+0 past keys)
    const float * mask;  // rows x 64 terms added to the scores, or null
    int64_t       rows, dk, dv;  // dv a multiple of four
    int64_t       keys;  // live keys, 1 to 64
    float         scale;
    float         softcap;  // 0: none
    float *       m;     // rows' running maxima and sums, updated
    float *       s;
    float *       o;     // rows x dv accumulators, ldo floats apart, updated
    int64_t       ldo;
    float *       p;     // rows x 64 floats of scratch
};
typedef void (*vorn_form_attn_tile_t)(const vorn_attn_tile & t);

// y[i] = exp(x[i] - max) (y may be x); returns the sum of y: each group of four as
// (y0 + y1) + (y2 + y3) in single precision, the groups and then the
// remaining elements added in order to a double.
typedef double (*vorn_form_soft_max_t)(int n, float * y, const float * x, float max);
// The softmax row's first pass: d[i] = x[i]*scale, then with a mask
// d[i] = fmaf(slope, m[i], d[i]) (m F32, or F16 widened exactly); returns the
// largest d[i] by '>' from -INF, NaNs passed over. d may be x.
typedef float (*vorn_form_soft_max_prep_t)(int64_t n, float * d, const float * x, float scale,
                                           const void * mask, bool mask_f16, float slope);
// The soft_max form on k <= 8 rows in place: y[r][i] = exp(y[r][i] - max[r]),
// sums[r] the row's sum in the soft_max form's order. The rows' sums are
// independent chains, so they run side by side. ahead: n_ahead rows of n
// floats (null entries skipped) that the caller works next, fetched toward
// the cache while these are worked: a hint that changes no value.
typedef void (*vorn_form_soft_max_rows_t)(int k, int n, float * const * y, const float * max, double * sums,
                                          const float * const * ahead, int n_ahead);
// y[i] = x[i]*s; y may be x.
typedef void (*vorn_form_scale_t)(int64_t n, float * y, const float * x, float s);
// For k <= 8 rows: out[r] = the sum of x[r][i] in eight lanes (lanes 0-3
// and 4-7 accumulated apart, then added lane by lane), then
// (l0 + l1) + (l2 + l3); the n mod 8 remaining elements added in order.
typedef void (*vorn_form_rows_sum_t)(int k, int64_t n, const float * const * x, float * out);
// For k <= 8 rows: y[r][i] = x[r][i] + b[r], and out[r] = the squares of the
// y[r][i] summed as rows_sum sums them. y[r] may be x[r]; y null: the sums
// alone, nothing stored.
typedef void (*vorn_form_rows_shift_sq_t)(int k, int64_t n, const float * const * x, const float * b,
                                          float * const * y, float * out);
// y[i] = (x[i] + b)*s, the sum rounded before the product; y may be x.
typedef void (*vorn_form_shift_scale_t)(int64_t n, float * y, const float * x, float b, float s);
// For k <= 16 rows: out[r] = the double sum of squares of x[r]: each square
// formed in single precision, widened and added in element order. The rows'
// chains are independent, so they run side by side.
typedef void (*vorn_form_rows_sum_sq_t)(int k, int64_t n, const float * const * x, double * out);
// y[i] = expf(x[i]) with the platform's bits, NaNs included; y may be x.
typedef void (*vorn_form_expf_rows_t)(int64_t n, float * y, const float * x);
// y[i] = table[h], widened, where h is x[i] rounded to half (a NaN: 0x7E00
// with its sign); with cut_off, 0 where x[i] <= -10 and x[i] where
// x[i] >= 10 instead. table: the 65536 halves of a function at every half;
// y may be x.
typedef void (*vorn_form_table_rows_t)(const vorn_fp16_t * table, int64_t n, float * y, const float * x, bool cut_off);

// The constants of one AdamW step, from the step's seven parameters.
struct vorn_adamw_step {
    float alpha, beta1, beta2, eps, beta1h, beta2h;
    float keep;            // fmaf(-alpha, wd, 1)
    float one_minus_beta1; // 1 - beta1
    float one_minus_beta2; // 1 - beta2
};
// One AdamW step over n elements of a row, in place on w, m and v. Element i:
//   m = fmaf(m, beta1, one_minus_beta1 * g)
//   v = fmaf(v, beta2, one_minus_beta2 * (g * g))
//   w = fmaf(w, keep, (alpha * (m * -beta1h)) / (sqrtf(v * beta2h) + eps))
typedef void (*vorn_form_adamw_t)(int64_t n, float * w, const float * g, float * m, float * v,
                                  const vorn_adamw_step & c);

// F16 products with the weight rows across the register lanes: the rows
// packed once per product, the columns a chunk at a time (widened, or on
// long rows packed), then tiles over them. Each output is the F16 dot
// product's recipe bit for bit. steps = n / 32.
struct vorn_lanes_f16_forms {
    // Rows [0, nrows) of x (n halves each, bx bytes apart; nrows <= 64) into
    // one panel at dst (64-byte aligned) of nrows rounded up to sixteen rows,
    // 32 * steps floats a row (the halves widened, exactly); the rows past
    // nrows zero. Only the panel's groups of sixteen rows [first, last) are
    // written (a panel may be shared among threads), the others left as
    // they are.
    void (*pack_rows)(int n, const char * x, size_t bx, int64_t nrows, int64_t first, int64_t last, float * dst);
    // Columns ys[0, ncols) (n halves each, or with rounds n floats each,
    // rounded as round_cols rounds them; ncols <= 6) into one column pack at
    // dst (64-byte aligned) of vorn_lanes_pack_floats(n) floats.
    void (*pack_cols)(int n, const char * const * ys, bool rounds, int ncols, float * dst);
    // n floats of y (a whole number of 16) into dst as the tile reads a
    // widened column: rounded to halves as the F16 activations are, then
    // widened.
    void (*round_cols)(int n, const float * y, float * dst);
    // out[c * ldo + r] = dot(row r, column c) for r < nrows, c < ncols: the
    // rows' panels one after another from prows (64 rows each but the last);
    // the columns' whole 32s from cols, in column packs of six one after
    // another where packed, else widened to floats (vorn_lanes_col_stride(n)
    // apart); the rows x and columns ys as they are, for the elements past
    // the whole 32s. Where bias is given (only where n is a whole number of
    // 32s: the tails are added after the tiles' sums are stored),
    // out[c * ldo + r] is bias[r] plus the dot product, as
    // vorn_vdsp_vadd(bias, ...) adds them.
    void (*tile)(int n, const float * prows, int64_t nrows, const float * cols, bool packed, int64_t ncols,
                 const char * x, size_t bx, const char * const * ys, float * out, int64_t ldo, const float * bias);
    // Rows [0, nrows) of x (n halves each, bx bytes apart; n and nrows whole
    // sixteens) widened exactly into the columns of dst: dst[d * ldd + r] =
    // x[r][d] (attention keys laid out for the tile, key by column).
    void (*widen_cols)(int n, const char * x, size_t bx, int64_t nrows, float * dst, int64_t ldd);
};

// Floats between the widened columns the lanes' tile reads: the whole 32s
// of their n elements and a line, so that the columns a tile broadcasts
// from fall in different sets of the first-level cache.
inline size_t vorn_lanes_col_stride(int n) {
    return (size_t) (n & ~31) + 16;
}
// Columns a column pack holds, and a tile takes at once.
constexpr int vorn_lanes_pack_cols = 6;
// Floats between the lanes of a column pack: the steps of its columns,
// rounded up to lines.
inline size_t vorn_lanes_pack_lane_stride(int n) {
    return ((size_t) (n / 32) * vorn_lanes_pack_cols + 15) & ~(size_t) 15;
}
// Floats a column pack takes: its 32 lanes.
inline size_t vorn_lanes_pack_floats(int n) {
    return 32 * vorn_lanes_pack_lane_stride(n);
}

struct vorn_cpu_forms {
    const char * name;
    bool         built;                 // compiled into this build
    bool (*usable)(void);               // whether this processor runs it; null: wherever the build runs
    vorn_form_dot_t        dot_f32;
    vorn_form_dot_t        dot_f16;
    vorn_form_rows_t       rows_f32;
    vorn_form_rows_t       rows_f16;
    vorn_form_tile_t       tile_f32;    // null in the portable record: no tile form
    vorn_form_tile_t       tile_f16;    // likewise
    vorn_form_to_f16_t     fp32_to_fp16;
    vorn_form_from_f16_t   fp16_to_fp32;
    vorn_form_half_fma_t   half_fma;
    vorn_form_half_scale_t half_scale;
    vorn_form_half_steps_t half_steps;  // null in the portable record: a step at a time
    vorn_form_gemm_t       attn_gemm;
    vorn_form_attn_tile_t  attn_tile;
    vorn_form_soft_max_t   soft_max;
    vorn_form_adamw_t      adamw;
    vorn_form_soft_max_prep_t soft_max_prep;
    vorn_form_soft_max_rows_t soft_max_rows;
    vorn_form_scale_t         scale;
    vorn_form_rows_sum_t      rows_sum;
    vorn_form_rows_shift_sq_t rows_shift_sq;
    vorn_form_rows_sum_sq_t   rows_sum_sq;
    vorn_form_shift_scale_t   shift_scale;
    vorn_form_acc_steps_rows_t acc_steps_rows;
    vorn_form_expf_rows_t     expf_rows;
    vorn_form_acc_rows_plain_t acc_rows_plain;
    vorn_form_table_rows_t    table_rows;
    const vorn_lanes_f16_forms * lanes_f16; // null where the build has none
    vorn_form_qtile_t qtile;             // null in the portable record: no quantised tiles
    vorn_form_qdots_t qdot;              // the quantised types' dot products (vorn_type_traits_cpu)
    vorn_form_quantize_t quantize_q8_0;  // the activation quantisers (from_float of q8_0, q8_1)
    vorn_form_quantize_t quantize_q8_1;
    vorn_form_quantize_t quantize_q8_K;  // from_float of q8_K (the K formats' activations)
    vorn_form_repacks_t repack;          // null in the portable record: the layouts' portable kernels
};

// Rows [0, k) in groups of up to four: f(rows, r) for rows [r, r + rows),
// rows a compile-time constant (std::integral_constant), so that each group
// runs the template of its width.
template <typename F>
inline void vorn_rows_in_fours(int k, F && f) {
    for (int r = 0; r < k; r += 4) {
        switch (k - r) {
            case 1: f(std::integral_constant<int, 1>{}, r); break;
            case 2: f(std::integral_constant<int, 2>{}, r); break;
            case 3: f(std::integral_constant<int, 3>{}, r); break;
            default: f(std::integral_constant<int, 4>{}, r); break;
        }
    }
}

// ---------------------------------------------------------------- the portable forms

void vorn_vec_dot_f32_generic(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_vec_dot_f16_generic(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_mul_mat_rows_f32_generic(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_mul_mat_rows_f16_generic(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y);
void vorn_cpu_fp32_to_fp16_generic(const float * x, vorn_fp16_t * y, int64_t n);
void vorn_cpu_fp16_to_fp32_generic(const vorn_fp16_t * x, float * y, int64_t n);
void vorn_half_fma_generic(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n);
void vorn_half_scale_generic(vorn_fp16_t * y, vorn_fp16_t s, int64_t n);
void vorn_acc_steps_generic(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk);
void vorn_acc_steps_rows_generic(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk);
void vorn_acc_rows_plain_generic(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                                 const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums);
void vorn_attn_gemm_generic(float * C, int64_t ldc, const float * A, int64_t lda, const float * B, int64_t ldb,
                            int64_t rows, int64_t n, int64_t kd, bool accumulate);
// The attention tile step by step through the running record's own forms of
// the steps (attn_gemm, soft_max_rows), which give the portable numbers.
void vorn_attn_tile_generic(const vorn_attn_tile & t);
double vorn_soft_max_generic(int n, float * y, const float * x, float max);
void vorn_adamw_generic(int64_t n, float * w, const float * g, float * m, float * v, const vorn_adamw_step & c);
float vorn_soft_max_prep_generic(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope);
void vorn_soft_max_rows_generic(int k, int n, float * const * y, const float * max, double * sums, const float * const * ahead, int n_ahead);
void vorn_scale_generic(int64_t n, float * y, const float * x, float s);
void vorn_rows_sum_generic(int k, int64_t n, const float * const * x, float * out);
void vorn_rows_shift_sq_generic(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out);
void vorn_rows_sum_sq_generic(int k, int64_t n, const float * const * x, double * out);
void vorn_shift_scale_generic(int64_t n, float * y, const float * x, float b, float s);
void vorn_expf_rows_generic(int64_t n, float * y, const float * x);
void vorn_table_rows_generic(const vorn_fp16_t * table, int64_t n, float * y, const float * x, bool cut_off);
// The portable quantised dot products (quants-dot.cpp), a row a call.
vorn_form_qdot vorn_qdot_generic(enum vorn_type type);
extern "C" {
void quantize_row_q8_0_even(const float * x, void * y, int64_t k);
void quantize_row_q8_1_even(const float * x, void * y, int64_t k);
void quantize_row_q8_K(const float * x, void * y, int64_t k);
}
// Whether form gives ref's bits on a probe of inputs that tell exponentials
// apart (specials, range thresholds, the results where computing methods
// differ). A vector form stands in for the platform's expf only where this
// holds with ref = expf.
bool vorn_expf_form_agrees(vorn_form_expf_rows_t form, float (*ref)(float));
// form where it agrees with ref on that probe, else the portable loop (with a
// warning).
vorn_form_expf_rows_t vorn_expf_rows_choose(vorn_form_expf_rows_t form, float (*ref)(float));
// A vector form as a record's entry: the choice above against this process's
// expf, made on the first call.
template <vorn_form_expf_rows_t form>
void vorn_expf_rows_checked(int64_t n, float * y, const float * x) {
    static const vorn_form_expf_rows_t chosen = vorn_expf_rows_choose(form, expf);
    chosen(n, y, x);
}

inline constexpr vorn_cpu_forms vorn_forms_generic = {
    "generic",
    true,
    nullptr,
    vorn_vec_dot_f32_generic,
    vorn_vec_dot_f16_generic,
    vorn_mul_mat_rows_f32_generic,
    vorn_mul_mat_rows_f16_generic,
    nullptr,
    nullptr,
    vorn_cpu_fp32_to_fp16_generic,
    vorn_cpu_fp16_to_fp32_generic,
    vorn_half_fma_generic,
    vorn_half_scale_generic,
    nullptr,
    vorn_attn_gemm_generic,
    vorn_attn_tile_generic,
    vorn_soft_max_generic,
    vorn_adamw_generic,
    vorn_soft_max_prep_generic,
    vorn_soft_max_rows_generic,
    vorn_scale_generic,
    vorn_rows_sum_generic,
    vorn_rows_shift_sq_generic,
    vorn_rows_sum_sq_generic,
    vorn_shift_scale_generic,
    vorn_acc_steps_rows_generic,
    vorn_expf_rows_generic,
    vorn_acc_rows_plain_generic,
    vorn_table_rows_generic,
    nullptr,
    nullptr,
    vorn_qdot_generic,
    quantize_row_q8_0_even,
    quantize_row_q8_1_even,
    quantize_row_q8_K,
    nullptr,
};

#include "arm/forms.h"
#include "x86/forms.h"

// ---------------------------------------------------------------- selection

// Whether a record has an entry (a function argument, so that a known
// function's address is not reported as never null).
template <typename F>
constexpr bool vorn_form_present(F f) {
    return f != nullptr;
}

// Every record, most preferred first; the portable one last.
inline constexpr const vorn_cpu_forms * vorn_forms_all[] = {
    &vorn_forms_neon_qdot,
    &vorn_forms_neon_fp16,
    &vorn_forms_neon,
    &vorn_forms_avx512_vnni,
    &vorn_forms_avx512,
    &vorn_forms_avx2,
    &vorn_forms_generic,
};

// Whether this process can run a record: built, and its run-time test (if
// any) passes.
inline bool vorn_forms_run_here(const vorn_cpu_forms & f) {
    return f.built && (f.usable == nullptr || f.usable());
}

// The forms this process runs: the first record of vorn_forms_all it can
// run (the portable one always can), chosen on the first call.
inline const vorn_cpu_forms & vorn_forms() {
    static const vorn_cpu_forms & chosen = *[] {
        size_t i = 0;
        while (!vorn_forms_run_here(*vorn_forms_all[i])) i++;
        return vorn_forms_all[i];
    }();
    return chosen;
}
