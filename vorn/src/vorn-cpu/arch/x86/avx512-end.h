// Ends the AVX-512 region that "avx512-begin.h" opened.

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
