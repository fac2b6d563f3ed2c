// The portable forms of the normalisation row passes, four lanes at a
// time through the NEON forms (native on Arm). Rows are taken up to four at
// a time, so that the sums of different rows, each a chain in a fixed
// order, run side by side instead of one waiting on its own additions.

#include "../forms.h"
#include "../../vec-neon.h"

namespace {

template <int K>
void rows_sum(const float * const * xs, int64_t n, float * out) {
    // Local copies: the vector stores may alias anything, the copies nothing.
    const float * x[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
    }
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    float32x4_t s0[K], s1[K];
    for (int r = 0; r < K; r++) {
        s0[r] = vdupq_n_f32(0.0f);
        s1[r] = s0[r];
    }
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            s0[r] = vaddq_f32(s0[r], vld1q_f32(x[r] + i));
            s1[r] = vaddq_f32(s1[r], vld1q_f32(x[r] + i + 4));
        }
    }
    for (int r = 0; r < K; r++) {
        float s = 0.0f;
        if (nv > 0) {
            float l[4];
            vst1q_f32(l, vaddq_f32(s0[r], s1[r]));
            s = (l[0] + l[1]) + (l[2] + l[3]);
        }
        for (int64_t i = nv; i < n; i++) {
            s += x[r][i];
        }
        out[r] = s;
    }
}

template <int K, bool store>
void rows_shift_sq(const float * const * xs, const float * b, float * const * ys, int64_t n, float * out) {
    const float * x[K];
    float * y[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
        y[r] = store ? ys[r] : nullptr;
    }
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    float32x4_t s0[K], s1[K], vb[K];
    for (int r = 0; r < K; r++) {
        s0[r] = vdupq_n_f32(0.0f);
        s1[r] = s0[r];
        vb[r] = vdupq_n_f32(b[r]);
    }
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            const float32x4_t a = vaddq_f32(vld1q_f32(x[r] + i), vb[r]);
            const float32x4_t c = vaddq_f32(vld1q_f32(x[r] + i + 4), vb[r]);
            if (store) {
                vst1q_f32(y[r] + i, a);
                vst1q_f32(y[r] + i + 4, c);
            }
            s0[r] = vaddq_f32(s0[r], vmulq_f32(a, a));
            s1[r] = vaddq_f32(s1[r], vmulq_f32(c, c));
        }
    }
    for (int r = 0; r < K; r++) {
        float s = 0.0f;
        if (nv > 0) {
            float l[4];
            vst1q_f32(l, vaddq_f32(s0[r], s1[r]));
            s = (l[0] + l[1]) + (l[2] + l[3]);
        }
        for (int64_t i = nv; i < n; i++) {
            const float v = x[r][i] + b[r];
            if (store) {
                y[r][i] = v;
            }
            s += v * v;
        }
        out[r] = s;
    }
}

// K squares chains side by side.
template <int K>
void rows_sum_sq(const float * const * x, int64_t n, double * out) {
    double s[K];
    for (int r = 0; r < K; r++) {
        s[r] = 0.0;
    }
    for (int64_t i = 0; i < n; i++) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            s[r] += (double) (x[r][i] * x[r][i]);
        }
    }
    for (int r = 0; r < K; r++) {
        out[r] = s[r];
    }
}

template <bool store>
void rows_shift_sq_k(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) {
        rows_shift_sq<decltype(rows)::value, store>(x + r, b + r, store ? y + r : nullptr, n, out + r);
    });
}

} // namespace

// Four rows a call of the templates: a row's sum does not depend on the
// others beside it.
void vorn_rows_sum_generic(int k, int64_t n, const float * const * x, float * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) { rows_sum<decltype(rows)::value>(x + r, n, out + r); });
}

void vorn_rows_shift_sq_generic(int k, int64_t n, const float * const * x, const float * b, float * const * y, float * out) {
    (y != nullptr ? rows_shift_sq_k<true> : rows_shift_sq_k<false>)(k, n, x, b, y, out);
}

void vorn_shift_scale_generic(int64_t n, float * y, const float * x, float b, float s) {
    for (int64_t i = 0; i < n; i++) {
        const float v = x[i] + b;
        y[i] = v * s;
    }
}

void vorn_rows_sum_sq_generic(int k, int64_t n, const float * const * x, double * out) {
    vorn_rows_in_fours(k, [&](auto rows, int r) { rows_sum_sq<decltype(rows)::value>(x + r, n, out + r); });
}
