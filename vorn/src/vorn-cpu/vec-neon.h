#pragma once

// Four-lane helpers for kernels written with NEON vectors.

#include "simd.h"

#include <stdint.h>

// e^v for four lanes: a degree-5 polynomial around the nearest power of two,
// with the exponent range handled lane by lane only when some lane leaves
// it. The constants are fixed by their bit patterns.
static inline float32x4_t vorn_v_expf(float32x4_t v) {
    const float32x4_t log2e  = vreinterpretq_f32_u32(vdupq_n_u32(0x3fb8aa3bu));
    const float32x4_t shift  = vreinterpretq_f32_u32(vdupq_n_u32(0x4b400000u));
    const float32x4_t ln2_hi = vreinterpretq_f32_u32(vdupq_n_u32(0xbf317200u));
    const float32x4_t ln2_lo = vreinterpretq_f32_u32(vdupq_n_u32(0xb5bfbe8eu));
    const float32x4_t c0     = vreinterpretq_f32_u32(vdupq_n_u32(0x3f7ffff6u));
    const float32x4_t c1     = vreinterpretq_f32_u32(vdupq_n_u32(0x3efffedbu));
    const float32x4_t c2     = vreinterpretq_f32_u32(vdupq_n_u32(0x3e2aaf33u));
    const float32x4_t c3     = vreinterpretq_f32_u32(vdupq_n_u32(0x3d2b9f17u));
    const float32x4_t c4     = vreinterpretq_f32_u32(vdupq_n_u32(0x3c072010u));

    const float32x4_t z = vfmaq_f32(shift, v, log2e);
    const float32x4_t k = vsubq_f32(z, shift);
    float32x4_t r = vfmaq_f32(v, k, ln2_hi);
    r = vfmaq_f32(r, k, ln2_lo);
    const uint32x4_t e = vshlq_n_u32(vreinterpretq_u32_f32(z), 23);
    const float32x4_t scale = vreinterpretq_f32_u32(vaddq_u32(e, vdupq_n_u32(0x3f800000u)));

    const float32x4_t u = vmulq_f32(r, r);
    const float32x4_t p = vmulq_f32(c0, r);
    float32x4_t q = vfmaq_f32(c1, c2, r);
    const float32x4_t w = vfmaq_f32(c3, c4, r);
    q = vfmaq_f32(q, u, w);
    const float32x4_t j = vfmaq_f32(p, u, q);

    const uint32x4_t out_of_range = vcagtq_f32(k, vdupq_n_f32(126.0f));
    if (vmaxvq_u32(out_of_range) == 0) {
        return vfmaq_f32(scale, scale, j);
    }
    const uint32x4_t d = vandq_u32(vclezq_f32(k), vdupq_n_u32(0x82000000u));
    const float32x4_t s1 = vreinterpretq_f32_u32(vaddq_u32(d, vdupq_n_u32(0x7f000000u)));
    const float32x4_t s2 = vreinterpretq_f32_u32(vsubq_u32(e, d));
    const uint32x4_t far = vcagtq_f32(k, vdupq_n_f32(192.0f));
    return vbslq_f32(far, vmulq_f32(s1, s1),
                     vbslq_f32(out_of_range, vmulq_f32(vfmaq_f32(s2, s2, j), s1), vfmaq_f32(scale, scale, j)));
}

// x / (e^-x + 1) for four lanes.
static inline float32x4_t vorn_v_silu(float32x4_t x) {
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t e = vorn_v_expf(vnegq_f32(x));
    return vdivq_f32(x, vaddq_f32(e, one));
}
