// Compiles the functions that follow, up to "avx512-end.h", for AVX-512 in a
// build for AVX2: they run only where vorn_x86_avx512_usable() said yes.
// Include it after the standard and intrinsics headers (their inline
// functions keep their own targets) and close every one with the end header.
// clang ignores GCC's target pragma; its own form gives every function
// (lambdas included) the target attribute. prfchw lets a prefetch for
// writing be one instruction.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,prfchw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,prfchw")
#endif
