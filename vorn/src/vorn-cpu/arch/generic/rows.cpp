// Portable row groups of the matrix-product driver: one dot product a row.

#include "../forms.h"

void vorn_mul_mat_rows_f32_generic(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    for (int64_t r = 0; r < nrows; r++) {
        vorn_vec_dot_f32_generic(n, s + r, 0, x + r * bx, 0, y, 0, 1);
    }
}

void vorn_mul_mat_rows_f16_generic(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    for (int64_t r = 0; r < nrows; r++) {
        vorn_vec_dot_f16_generic(n, s + r, 0, x + r * bx, 0, y, 0, 1);
    }
}
