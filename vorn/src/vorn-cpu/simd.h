#pragma once

// 128-bit NEON vectors for the CPU kernels: the real intrinsics on 64-bit
// Arm, their SIMDe translation elsewhere. The only file that chooses between
// the two.

#include "platform/isa.h"

#if VORN_ISA_ARM_NEON
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
// No MMX registers for the 64-bit vectors: SIMDe leaves them without the
// EMMS that hands the registers back to the x87 unit, so that (built with
// clang) the nvfp4 dot product left the x87 stack full and every later long
// double operation in the process gave NaN; a test's random normal numbers
// among them.
#define SIMDE_X86_MMX_NO_NATIVE
#include <simde/arm/neon.h>

// Lane-wise IEEE division, which this SIMDe release does not translate.
static inline float32x4_t vorn_simde_vdivq_f32(float32x4_t a, float32x4_t b) {
    simde_float32x4_private r, x = simde_float32x4_to_private(a), y = simde_float32x4_to_private(b);
    for (int i = 0; i < 4; i++) {
        r.values[i] = x.values[i] / y.values[i];
    }
    return simde_float32x4_from_private(r);
}
#define vdivq_f32(a, b) vorn_simde_vdivq_f32((a), (b))

// The signed 8-bit matrix multiply, which this SIMDe release lacks: a holds
// two rows of 8, b two columns of 8; lanes r0c0, r0c1, r1c0, r1c1 are added.
static inline int32x4_t vorn_simde_vmmlaq_s32(int32x4_t acc, int8x16_t a, int8x16_t b) {
    simde_int32x4_private r = simde_int32x4_to_private(acc);
    simde_int8x16_private x = simde_int8x16_to_private(a), y = simde_int8x16_to_private(b);
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            int32_t sum = 0;
            for (int k = 0; k < 8; k++) {
                sum += (int32_t) x.values[8 * i + k] * (int32_t) y.values[8 * j + k];
            }
            r.values[2 * i + j] += sum;
        }
    }
    return simde_int32x4_from_private(r);
}
#define vmmlaq_s32(acc, a, b) vorn_simde_vmmlaq_s32((acc), (a), (b))
#endif
