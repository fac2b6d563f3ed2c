// The running maximum of a float row, shared by the kernels and the
// softmax row forms.
#pragma once

#include "vec-neon.h"

#include <math.h>
#include <stdint.h>

// The running maximum of a float row with '>' from -INF (NaN elements are
// passed over). Lanes keep their own maxima, so only the sign of a zero
// maximum can depend on the order, which no caller can see.
inline float row_max(const float * x, int64_t n) {
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    float m = -INFINITY;
    if (nv > 0) {
        float32x4_t m0 = vdupq_n_f32(-INFINITY), m1 = m0;
        for (int64_t i = 0; i < nv; i += 8) {
            const float32x4_t a = vld1q_f32(x + i), b = vld1q_f32(x + i + 4);
            m0 = vbslq_f32(vcgtq_f32(a, m0), a, m0);
            m1 = vbslq_f32(vcgtq_f32(b, m1), b, m1);
        }
        m0 = vbslq_f32(vcgtq_f32(m1, m0), m1, m0);
        float l[4];
        vst1q_f32(l, m0);
        for (float v : l) {
            m = v > m ? v : m;
        }
    }
    for (int64_t i = nv; i < n; i++) {
        m = x[i] > m ? x[i] : m;
    }
    return m;
}
