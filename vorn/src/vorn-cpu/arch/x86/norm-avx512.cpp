// AVX-512 forms of the normalisations, the AVX-512 record's: norm-lanes.h
// on sixteen lanes (layer normalisation's sums two rows a register, RMS
// normalisation's sums of squares eight rows a register of doubles).

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#include "avx512-begin.h"

#include "lanes-avx512.h"
#include "norm-lanes.h"

namespace {

using V = lanes_avx512;

template <bool store>
void rows_shift_sq_k(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    switch (k) {
        case 8: rows_shift_sq<V, 8, store>(x, b, y, n, out); break;
        case 7: rows_shift_sq<V, 7, store>(x, b, y, n, out); break;
        case 6: rows_shift_sq<V, 6, store>(x, b, y, n, out); break;
        case 5: rows_shift_sq<V, 5, store>(x, b, y, n, out); break;
        case 4: rows_shift_sq<V, 4, store>(x, b, y, n, out); break;
        case 3: rows_shift_sq<V, 3, store>(x, b, y, n, out); break;
        case 2: rows_shift_sq<V, 2, store>(x, b, y, n, out); break;
        default: rows_shift_sq<V, 1, store>(x, b, y, n, out); break;
    }
}

} // namespace

void vorn_rows_sum_avx512(int k, int64_t n, const float * const * x, float * out) {
    switch (k) {
        case 8: rows_sum<V, 8>(x, n, out); break;
        case 7: rows_sum<V, 7>(x, n, out); break;
        case 6: rows_sum<V, 6>(x, n, out); break;
        case 5: rows_sum<V, 5>(x, n, out); break;
        case 4: rows_sum<V, 4>(x, n, out); break;
        case 3: rows_sum<V, 3>(x, n, out); break;
        case 2: rows_sum<V, 2>(x, n, out); break;
        default: rows_sum<V, 1>(x, n, out); break;
    }
}

void vorn_rows_shift_sq_avx512(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    (y != nullptr ? rows_shift_sq_k<true> : rows_shift_sq_k<false>)(k, n, x, b, y, out);
}

// Groups of sixteen rows, then of eight; the rows left through the AVX2 form.
void vorn_rows_sum_sq_avx512(int k, int64_t n, const float * const * x, double * out) {
    rows_sum_sq_groups<V>(k, n, x, out, vorn_rows_sum_sq_avx2);
}

void vorn_shift_scale_avx512(int64_t n, float * y, const float * x, float b, float s) {
    shift_scale<V>(n, y, x, b, s);
}

#include "avx512-end.h"

#endif
