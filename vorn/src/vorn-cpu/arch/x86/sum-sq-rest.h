#pragma once

// The elements [i, n) that a sum-of-squares form's vector steps leave, added
// to each of rows' sums in element order as the portable form adds them.

#include <cstdint>

inline void vorn_sum_sq_rest(int rows, int64_t i, int64_t n, const float * const * x, double * out) {
    for (int r = 0; r < rows; r++) {
        double t = out[r];
        for (int64_t j = i; j < n; j++) {
            t += (double) (x[r][j] * x[r][j]);
        }
        out[r] = t;
    }
}
