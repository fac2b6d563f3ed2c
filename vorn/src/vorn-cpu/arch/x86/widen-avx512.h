#pragma once

// Sixteen halves widened to floats (exact), for the AVX-512 files, which
// include it inside their avx512f target region. (The masked form with
// every lane set: the plain one trips this compiler's uninitialised-value
// warning inside its own header.)

#include <immintrin.h>

inline __m512 vorn_widen16_avx512(const vorn_fp16_t * p) {
    return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff, _mm256_loadu_si256((const __m256i *) p));
}
