#pragma once

// The processor's hint inside a spin-wait loop: the pause instruction on
// x86, yield on 64-bit Arm, nothing elsewhere. A hint only: it changes no
// value.

#include "platform/isa.h"

#if VORN_ISA_X86
#include <immintrin.h>
#endif

static inline void vorn_cpu_relax(void) {
#if VORN_ISA_X86
    _mm_pause();
#elif VORN_ISA_AARCH64
    __asm__ __volatile__("yield" ::: "memory");
#endif
}
