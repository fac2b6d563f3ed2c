#pragma once

// Several dot products against one activation column at once, each with
// exactly the arithmetic of the type's vec_dot: the results are the same
// numbers, only the loads are shared and the accumulator chains interleaved.

#include "../cpu-impl.h"

// s[r] = dot(row x + r * bx, y) for r < nrows; false when the type has no
// such routine here (the caller then uses vec_dot row by row).
bool vorn_mul_mat_rows(enum vorn_type type, int n, float * s, int64_t nrows,
                       const char * x, size_t bx, const char * y);

// A block of nrows weight rows by ncols activation columns (pointers ys):
// out[c * ldo + r] = dot(row r, column c). False when the type has no tile
// routine here.
bool vorn_mul_mat_tile(enum vorn_type type, int n, const char * x, size_t bx, int64_t nrows,
                       const char * const * ys, int64_t ncols, float * out, int64_t ldo);

// Whether vorn_mul_mat_tile takes this type with ncols columns (a product
// whose columns number ncols in all).
bool vorn_mul_mat_has_tile(enum vorn_type type, int64_t ncols);
