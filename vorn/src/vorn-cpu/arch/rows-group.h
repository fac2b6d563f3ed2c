#pragma once

// The loop that hands the row-group forms their rows: groups of G rows, then
// single rows, each against the same activation column.

#include <stddef.h>
#include <stdint.h>

namespace vorn::arch {

template <typename T, int G, void (*group)(int, float *, const T * const *, const T *), void (*one)(int, float *, const T * const *, const T *)>
void rows_in_groups(int n, float * s, int64_t nrows, const char * x, size_t bx, const char * y) {
    const T * yy = (const T *) y;
    int64_t r = 0;
    for (; r + G <= nrows; r += G) {
        const T * xs[G];
        for (int k = 0; k < G; k++) {
            xs[k] = (const T *) (x + (r + k) * bx);
        }
        group(n, s + r, xs, yy);
    }
    for (; r < nrows; r++) {
        const T * xs[1] = { (const T *) (x + r * bx) };
        one(n, s + r, xs, yy);
    }
}

} // namespace vorn::arch
