/*
 * Converts between the 16-bit storage type and float through the compiler's __fp16 casts, copying
 * the bits with memcpy, and offers both directions as one record, empty where the type is absent.
 */
#pragma once

// 64-bit Arm's scalar half type. Included by ../half.h only.

#if VORN_ISA_ARM_HALF
inline float vorn_half_to_f32_arm(vorn_fp16_t h) {
    __fp16 v;
    memcpy(&v, &h, sizeof(v));
    return (float) v;
}

inline vorn_fp16_t vorn_half_to_f16_arm(float f) {
    __fp16 v = (__fp16) f;
    vorn_fp16_t h;
    memcpy(&h, &v, sizeof(h));
    return h;
}

inline constexpr vorn_half_forms vorn_half_arm = { true, vorn_half_to_f32_arm, vorn_half_to_f16_arm };
#else
inline constexpr vorn_half_forms vorn_half_arm = {};
#endif
