#pragma once

// Vector routines shared by the CPU kernels. Their accumulator widths and
// summation orders are part of every model's results: change none of them
// without meaning to change the numbers.

#include "cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Dot products with the per-type signature of vorn_type_traits_cpu::vec_dot;
// one row per call (bs, bx, by and nrc are not read).
// x and y point to float, vorn_fp16_t and vorn_bf16_t arrays respectively.
void vorn_vec_dot_f32 (int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_vec_dot_f16 (int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void vorn_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

// The F16 dot product's remainder: elements np..n-1 added to sum as widened
// products in double; sum itself when np == n.
float vorn_vec_dot_f16_tail(int np, int n, float sum, const vorn_fp16_t * x, const vorn_fp16_t * y);

// y[i] = x[i] / (1 + exp(-x[i]))
void vorn_vec_silu_f32(int n, float * y, const float * x);
// y[i] = g[i] * (x[i] / (1 + exp(-x[i])))
void vorn_vec_swiglu_f32(int n, float * y, const float * x, const float * g);
// y[i] = x[i] - mean; returns the mean of the squared deviations.
double vorn_vec_cvar_f32(int n, float * y, const float * x, float mean);
// y[i] = exp(x[i] - max) (y may be x); returns the sum of y.
double vorn_vec_soft_max_f32(int n, float * y, const float * x, float max);
// y[i] = x[i] - max; returns log of the sum of exp(y[i]).
double vorn_vec_log_soft_max_f32(int n, float * y, const float * x, float max);

// Scalar forms of the activations, for the tails of rows.
static inline float vorn_silu_f32(float x) {
    return x / (expf(-x) + 1.0f);
}

#ifdef __cplusplus
}
#endif
