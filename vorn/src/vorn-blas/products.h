#pragma once

// Which matrix products the BLAS device takes, as a pure rule of the
// weights' type, the products setting (vorn-blas.h) and the OpenBLAS kernel.

#include "vorn-blas.h"
#include "vorn.h"

// True when a product of `weight` weights goes to BLAS: ALWAYS, every type
// (the caller still checks that the type widens to F32); NEVER, none; AUTO,
// F32 and F16 weights where OpenBLAS runs an AVX-512 kernel (avx512_kernel).
// Quantised weights stay on the CPU under AUTO: its quantised tiles match or
// beat OpenBLAS's AVX-512 sgemm on their F32 widening, which would also keep
// an F32 copy of every weight, four to eight times the quantised bytes.
bool vorn_blas_takes_product(enum vorn_type weight, enum vorn_blas_products setting, bool avx512_kernel);
