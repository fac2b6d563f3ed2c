#pragma once

// The platform's single-precision vector routines, with their argument
// order and strides: results are the plain IEEE element operations.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long          vDSP_Stride;
typedef unsigned long vDSP_Length;

// C = A + B, C = B - A, C = A * B, C = B / A (the first vector is subtracted
// from and divides the second).
void vDSP_vadd(const float * A, vDSP_Stride IA, const float * B, vDSP_Stride IB, float * C, vDSP_Stride IC, vDSP_Length N);
void vDSP_vsub(const float * A, vDSP_Stride IA, const float * B, vDSP_Stride IB, float * C, vDSP_Stride IC, vDSP_Length N);
void vDSP_vmul(const float * A, vDSP_Stride IA, const float * B, vDSP_Stride IB, float * C, vDSP_Stride IC, vDSP_Length N);
void vDSP_vdiv(const float * A, vDSP_Stride IA, const float * B, vDSP_Stride IB, float * C, vDSP_Stride IC, vDSP_Length N);

// C = A + *B and C = A * *B for a scalar B.
void vDSP_vsadd(const float * A, vDSP_Stride IA, const float * B, float * C, vDSP_Stride IC, vDSP_Length N);
void vDSP_vsmul(const float * A, vDSP_Stride IA, const float * B, float * C, vDSP_Stride IC, vDSP_Length N);

// *C = the largest element, the sum, the mean of the squares of A
// (-infinity, 0 and 0 for N = 0).
void vDSP_maxv  (const float * A, vDSP_Stride IA, float * C, vDSP_Length N);
void vDSP_sve   (const float * A, vDSP_Stride IA, float * C, vDSP_Length N);
void vDSP_measqv(const float * A, vDSP_Stride IA, float * C, vDSP_Length N);

#ifdef __cplusplus
}
#endif
