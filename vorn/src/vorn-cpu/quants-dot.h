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
// float products and sums are grouped. n is a multiple of the weight block
// size; a row shorter than one block gives 0. The Arm forms of q4_0, q4_1,
// q8_0, q4_K and q6_K called with nrc 2 compute a 2x2 tile: weight rows vx and
// vx + bx bytes against activation rows vy and vy + by bytes, written to
// s[0] (x0.y0), s[1] (x1.y0), s[bs] (x0.y1) and s[bs + 1] (x1.y1).
//
// All routines are pure: no allocation, no shared state, no reports.

#include "vorn-quants/quants.h"
#include "vorn-quants/iq-tables.h"
#include "arch/isa.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- activation quantisers

// q8_0 / q8_1 rows with halves rounded to even, a NaN product to 0 (the
// activation rule). The Arm form is vectorised; the _even form is its scalar
// twin, bit for bit, for builds without the Arm form.
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);
void quantize_row_q8_0_even(const float * x, void * y, int64_t k);
void quantize_row_q8_1_even(const float * x, void * y, int64_t k);
#if VORN_ISA_X86_AVX2
// The _even forms' bytes on AVX2 (arch/x86/qact.cpp).
void quantize_row_q8_0_avx2(const float * x, void * y, int64_t k);
void quantize_row_q8_1_avx2(const float * x, void * y, int64_t k);
#endif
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

#define VORN_QDOT(name)                                                                                      \
    void vorn_vec_dot_##name(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,       \
                             size_t by, int nrc);                                                            \
    void vorn_vec_dot_##name##_generic(int n, float * s, size_t bs, const void * vx, size_t bx,             \
                                       const void * vy, size_t by, int nrc);

VORN_QDOT(q4_0_q8_0)
VORN_QDOT(q4_1_q8_1)
VORN_QDOT(q5_0_q8_0)
VORN_QDOT(q5_1_q8_1)
VORN_QDOT(q8_0_q8_0)
VORN_QDOT(mxfp4_q8_0)
VORN_QDOT(nvfp4_q8_0)
VORN_QDOT(q1_0_q8_0)
VORN_QDOT(q2_0_q8_0)
VORN_QDOT(q2_K_q8_K)
VORN_QDOT(q3_K_q8_K)
VORN_QDOT(q4_K_q8_K)
VORN_QDOT(q5_K_q8_K)
VORN_QDOT(q6_K_q8_K)
VORN_QDOT(tq1_0_q8_K)
VORN_QDOT(tq2_0_q8_K)
VORN_QDOT(iq4_nl_q8_0)
VORN_QDOT(iq4_xs_q8_K)
VORN_QDOT(iq2_xxs_q8_K)
VORN_QDOT(iq2_xs_q8_K)
VORN_QDOT(iq2_s_q8_K)
VORN_QDOT(iq3_xxs_q8_K)
VORN_QDOT(iq3_s_q8_K)
VORN_QDOT(iq1_s_q8_K)
VORN_QDOT(iq1_m_q8_K)

#undef VORN_QDOT

#ifdef __cplusplus
}
#endif
