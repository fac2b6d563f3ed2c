// AVX2 forms of the normalisation row passes: norm-lanes.h on eight lanes.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include "lanes-avx2.h"
#include "norm-lanes.h"

namespace {

using V = lanes_avx2;

template <bool store>
void rows_shift_sq_k(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) {
        rows_shift_sq<V, decltype(rows)::value, store>(x + r, b + r, store ? y + r : nullptr, n, out + r);
    });
}

} // namespace

// Four rows a call of the templates: a row's sum does not depend on the
// others beside it.
void vorn_rows_sum_avx2(int k, int64_t n, const float * const * x, float * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) { rows_sum<V, decltype(rows)::value>(x + r, n, out + r); });
}

void vorn_rows_shift_sq_avx2(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    (y != nullptr ? rows_shift_sq_k<true> : rows_shift_sq_k<false>)(k, n, x, b, y, out);
}

void vorn_shift_scale_avx2(int64_t n, float * y, const float * x, float b, float s) {
    shift_scale<V>(n, y, x, b, s);
}

// Groups of eight rows, then of four; the rows left the portable way.
void vorn_rows_sum_sq_avx2(int k, int64_t n, const float * const * x, double * out) {
    rows_sum_sq_groups<V>(k, n, x, out, vorn_rows_sum_sq_generic);
}
#endif
