#pragma once

// Eight halves widened to floats (exact), for the AVX2 files.
//
// The load is kept apart from the conversion. Left to itself the compiler
// folds the load into the conversion's memory form, which on Zen 1 class
// cores (where a 256-bit conversion already takes about six cycles) runs
// about a quarter slower than a plain load and the register form: an F16
// matrix-vector product over rows in the first-level cache went from 5.0
// to 6.6 GB/s with nothing else changed. Elsewhere the two forms decode to
// the same operations.

#include <immintrin.h>

inline __m256 vorn_widen8_avx2(const vorn_fp16_t * p) {
    __m128i h = _mm_loadu_si128((const __m128i *) p);
    __asm__("" : "+x"(h)); // keeps the load out of the conversion
    return _mm256_cvtph_ps(h);
}
