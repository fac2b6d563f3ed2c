#pragma once

// 128-bit NEON vectors for the CPU kernels: the real intrinsics on Arm, their
// SIMDe translation elsewhere. The only file that chooses between the two.

#if defined(__ARM_NEON)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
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
#endif
