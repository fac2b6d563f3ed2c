#pragma once

// Stand-ins for the platform's single-precision vector routines, under our
// own names, with the platform's argument order and strides: results are
// the plain IEEE element operations.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long          vorn_vdsp_stride;
typedef unsigned long vorn_vdsp_length;

// C = A + B, C = B - A, C = A * B, C = B / A (the first vector is subtracted
// from and divides the second).
void vorn_vdsp_vadd(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N);
void vorn_vdsp_vsub(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N);
void vorn_vdsp_vmul(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N);
void vorn_vdsp_vdiv(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N);

// C = A + *B and C = A * *B for a scalar B.
void vorn_vdsp_vsadd(const float * A, vorn_vdsp_stride IA, const float * B, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N);
void vorn_vdsp_vsmul(const float * A, vorn_vdsp_stride IA, const float * B, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N);

// *C = the largest element, the sum, the mean of the squares of A
// (-infinity, 0 and 0 for N = 0).
void vorn_vdsp_maxv  (const float * A, vorn_vdsp_stride IA, float * C, vorn_vdsp_length N);
void vorn_vdsp_sve   (const float * A, vorn_vdsp_stride IA, float * C, vorn_vdsp_length N);
void vorn_vdsp_measqv(const float * A, vorn_vdsp_stride IA, float * C, vorn_vdsp_length N);

#ifdef __cplusplus
}
#endif
