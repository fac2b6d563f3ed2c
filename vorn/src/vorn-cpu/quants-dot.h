#pragma once

// The CPU's quantised row routines: activation quantisers (from_float) and
// dot products between a weight row and an activation row (vec_dot).
//
// Every dot product has two forms with the vec_dot signature
//   (n, s, bs, vx, bx, vy, by, nrc):
//   vorn_vec_dot_<t>_<a>_generic  plain scalar loops; defines the result, reads
//                                  n, vx, vy and writes s[0] only;
//   vorn_vec_dot_<t>_<a>          the 64-bit Arm form (NEON, 8-bit dot product,
//                                  8-bit matrix multiply); compiled through the
//                                  NEON translation layer elsewhere.
// Both forms form the same exact integer sums and differ only in how the
// float products and sums are grouped. (The x86 record's forms are the
// portable ones with its own integer sums, quants-dot-forms.h: the portable
// bits.) n is a multiple of the weight block
// size; a row shorter than one block gives 0. The Arm forms of q4_0, q4_1,
// q8_0, q4_K and q6_K called with nrc 2 compute a 2x2 tile: weight rows vx and
// vx + bx bytes against activation rows vy and vy + by bytes, written to
// s[0] (x0.y0), s[1] (x1.y0), s[bs] (x0.y1) and s[bs + 1] (x1.y1).
//
// All routines are pure: no allocation, no shared state, no reports.

#include "vorn-quants/quants.h"
#include "vorn-quants/iq-tables.h"
#include "platform/isa.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- activation quantisers

// q8_0 / q8_1 rows with halves rounded to even, a NaN product to 0 (the
// activation rule). The Arm form is vectorised; the _even form is its scalar
// twin, bit for bit (the portable record's; the AVX2 record has its own,
// arch/x86/qact.cpp).
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);
void quantize_row_q8_0_even(const float * x, void * y, int64_t k);
void quantize_row_q8_1_even(const float * x, void * y, int64_t k);
// Hand on to the reference quantisers (halves away from zero).
void quantize_row_q8_0_generic(const float * x, void * y, int64_t k);
void quantize_row_q8_1_generic(const float * x, void * y, int64_t k);
void quantize_row_q8_K_generic(const float * x, void * y, int64_t k);
void quantize_row_q8_K(const float * x, void * y, int64_t k);

// Weight rows: the reference quantisers, unchanged.
void quantize_row_q4_0(const float * x, void * y, int64_t k);
void quantize_row_q4_1(const float * x, void * y, int64_t k);
void quantize_row_q5_0(const float * x, void * y, int64_t k);
void quantize_row_q5_1(const float * x, void * y, int64_t k);
void quantize_row_q1_0(const float * x, void * y, int64_t k);
void quantize_row_q2_0(const float * x, void * y, int64_t k);
void quantize_row_mxfp4(const float * x, void * y, int64_t k);
void quantize_row_nvfp4(const float * x, void * y, int64_t k);
void quantize_row_q2_K(const float * x, void * y, int64_t k);
void quantize_row_q3_K(const float * x, void * y, int64_t k);
void quantize_row_q4_K(const float * x, void * y, int64_t k);
void quantize_row_q5_K(const float * x, void * y, int64_t k);
void quantize_row_q6_K(const float * x, void * y, int64_t k);
void quantize_row_tq1_0(const float * x, void * y, int64_t k);
void quantize_row_tq2_0(const float * x, void * y, int64_t k);
void quantize_row_iq4_nl(const float * x, void * y, int64_t k);
// The importance-weighted quantiser without weights, one row of k values.
void quantize_row_iq4_xs(const float * x, void * y, int64_t k);

// ---------------------------------------------------------------- dot products

// Every quantised weight type with a dot product: X(type, name, rows) with
// VORN_TYPE_<type>, the routines vorn_vec_dot_<name>(_generic), and the rows
// the Arm form takes a call (2: the 2x2 tile).
#define VORN_QDOT_TYPES(X)                                                                                   \
    X(Q4_0, q4_0_q8_0, 2) X(Q4_1, q4_1_q8_1, 2) X(Q5_0, q5_0_q8_0, 1) X(Q5_1, q5_1_q8_1, 1)                 \
    X(Q8_0, q8_0_q8_0, 2) X(MXFP4, mxfp4_q8_0, 1) X(NVFP4, nvfp4_q8_0, 1) X(Q1_0, q1_0_q8_0, 1)              \
    X(Q2_0, q2_0_q8_0, 1) X(Q2_K, q2_K_q8_K, 1) X(Q3_K, q3_K_q8_K, 1) X(Q4_K, q4_K_q8_K, 2)                 \
    X(Q5_K, q5_K_q8_K, 1) X(Q6_K, q6_K_q8_K, 2) X(TQ1_0, tq1_0_q8_K, 1) X(TQ2_0, tq2_0_q8_K, 1)             \
    X(IQ4_NL, iq4_nl_q8_0, 1) X(IQ4_XS, iq4_xs_q8_K, 1) X(IQ2_XXS, iq2_xxs_q8_K, 1)                         \
    X(IQ2_XS, iq2_xs_q8_K, 1) X(IQ2_S, iq2_s_q8_K, 1) X(IQ3_XXS, iq3_xxs_q8_K, 1) X(IQ3_S, iq3_s_q8_K, 1)   \
    X(IQ1_S, iq1_s_q8_K, 1) X(IQ1_M, iq1_m_q8_K, 1)

#define VORN_QDOT(type, name, rows)                                                                          \
    void vorn_vec_dot_##name(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,       \
                             size_t by, int nrc);                                                            \
    void vorn_vec_dot_##name##_generic(int n, float * s, size_t bs, const void * vx, size_t bx,             \
                                       const void * vy, size_t by, int nrc);

VORN_QDOT_TYPES(VORN_QDOT)

#undef VORN_QDOT

#ifdef __cplusplus
}
#endif
