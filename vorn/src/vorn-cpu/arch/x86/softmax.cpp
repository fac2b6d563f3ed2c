// AVX2 forms of the softmax row's passes: softmax-lanes.h on eight lanes.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "lanes-avx2.h"
#include "softmax-lanes.h"

double vorn_soft_max_avx2(int n, float * y, const float * x, float max) {
    return soft_max<lanes_avx2>(n, y, x, max);
}

// Four rows a call of the template: a row's sum does not depend on the
// others beside it.
void vorn_soft_max_rows_avx2(int k, int n, float * const * y, const float * max, double * sums, const float * const *, int) {
    for (int r = 0; r < k; r++) {
        sums[r] = 0.0;
    }
    vorn_rows_in_fours(k, [&](auto rows, int r) {
        soft_max_rows<lanes_avx2, decltype(rows)::value>(n, y + r, y + r, max + r, sums + r);
    });
}

float vorn_soft_max_prep_avx2(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope) {
    return soft_max_prep<lanes_avx2>(n, d, x, scale, mask, mask_f16, slope);
}

void vorn_scale_avx2(int64_t n, float * y, const float * x, float s) {
    scale_row<lanes_avx2>(n, y, x, s);
}

#endif
