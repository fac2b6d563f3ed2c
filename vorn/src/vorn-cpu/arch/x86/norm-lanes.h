#pragma once

// The normalisations' row passes written once for a register width V
// (lanes-avx2.h, lanes-avx512.h), for the file of each width to instantiate:
// norm.cpp for AVX2, norm-avx512.cpp inside its AVX-512 region.
//
// Layer normalisation's sums: each row's sum is eight lanes, as the
// portable form's two four-lane accumulators (elements i..i+3 and i+4..i+7),
// reduced by adding the halves, then the pairs. A register holds V::rows8
// rows' eight lanes (two in 512 bits: one addition serves both rows), so
// every lane sees the same additions in the same order at every width: the
// sums are the portable form's bit for bit.
//
// RMS normalisation's sums of squares: each row's sum is a chain of double
// additions in element order, so the work is spread across rows instead:
// V::rows_d rows share one register of doubles, lane r holding row r's sum,
// and G such registers run side by side so that no addition waits on the
// one before. Every lane sees the portable form's additions in its order.

#include "sum-sq-rest.h"

namespace {

// One step of a register's rows: a, shifted by vb (and stored) where asked,
// squared where asked.
template <typename W, bool shift, bool square, bool store>
inline typename W::F addend(typename W::F a, typename W::F vb, float * const * y, int64_t i) {
    if constexpr (shift) {
        a = W::add(a, vb);
        if constexpr (store) {
            W::store_rows8(y, i, a);
        }
    }
    if constexpr (square) {
        return W::mul(a, a);
    } else {
        return a;
    }
}

// K rows' sums of x + b (shift; else of x), or of the squares of x + b
// (square), x + b stored to y where store.
template <typename V, int K, bool shift, bool square, bool store>
void rows_sums8(const float * const * xs, const float * b, float * const * ys, int64_t n, float * out) {
    using N = typename V::row8;  // the row left over when a register holds two
    constexpr int P = V::rows8, G = K / P;
    constexpr bool left = K % P != 0;
    const float * x[K];
    float * y[K];
    for (int r = 0; r < K; r++) {
        x[r] = xs[r];
        y[r] = store ? ys[r] : nullptr;
    }
    typename V::F s[G > 0 ? G : 1], vb[G > 0 ? G : 1];
    for (int g = 0; g < G; g++) {
        s[g] = V::zero();
        vb[g] = shift ? V::splat_rows8(b + P * g) : V::zero();
    }
    typename N::F s_left = N::zero();
    const typename N::F vb_left = shift ? N::set1(b[K - 1]) : N::zero();
    const int64_t nv = n > 0 ? n & ~(int64_t) 7 : 0;
    for (int64_t i = 0; i < nv; i += 8) {
#pragma GCC unroll 4
        for (int g = 0; g < G; g++) {
            s[g] = V::add(s[g], addend<V, shift, square, store>(V::load_rows8(x + P * g, i), vb[g], y + P * g, i));
        }
        if constexpr (left) {
            s_left = N::add(s_left, addend<N, shift, square, store>(N::load_rows8(x + K - 1, i), vb_left, y + K - 1, i));
        }
    }
    for (int r = 0; r < K; r++) {
        float t = 0.0f;
        if (nv > 0) {
            t = r < G * P ? V::reduce_row8(s[r / P], r % P) : N::reduce_row8(s_left, 0);
        }
        for (int64_t i = nv; i < n; i++) {
            float v = x[r][i];
            if constexpr (shift) {
                v = v + b[r];
                if constexpr (store) {
                    y[r][i] = v;
                }
            }
            t += square ? v * v : v;
        }
        out[r] = t;
    }
}

template <typename V, int K>
void rows_sum(const float * const * x, int64_t n, float * out) {
    rows_sums8<V, K, false, false, false>(x, nullptr, nullptr, n, out);
}

template <typename V, int K, bool store>
void rows_shift_sq(const float * const * x, const float * b, float * const * y, int64_t n, float * out) {
    rows_sums8<V, K, true, true, store>(x, b, y, n, out);
}

// G groups of V::rows_d rows: every square formed in single precision, the
// rows_d squares of a row transposed so that one register holds element i
// of every row of the group, widened and added, element by element in
// order. The groups' additions interleave: independent chains.
template <typename V, int G>
void rows_sum_sq(const float * const * xs, int64_t n, double * out) {
    constexpr int D = V::rows_d;
    const float * x[D * G];
    typename V::D s[G];
    for (int r = 0; r < D * G; r++) {
        x[r] = xs[r];
    }
    for (int g = 0; g < G; g++) {
        s[g] = V::zero_d();
    }
    int64_t i = 0;
    for (; i + D <= n; i += D) {
        typename V::Q a[G][D];
#pragma GCC unroll 4
        for (int g = 0; g < G; g++) {
#pragma GCC unroll 8
            for (int r = 0; r < D; r++) {
                const typename V::Q v = V::load_q(x[D * g + r] + i);
                a[g][r] = V::mul_q(v, v);
            }
            V::transpose_d(a[g]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < D; j++) {
#pragma GCC unroll 4
            for (int g = 0; g < G; g++) {
                s[g] = V::add_widened(s[g], a[g][j]);
            }
        }
    }
    for (int g = 0; g < G; g++) {
        V::store_d(out + D * g, s[g]);
    }
    vorn_sum_sq_rest(D * G, i, n, x, out);
}

// k rows through groups of 2 * V::rows_d rows, then of V::rows_d; the rows
// left (fewer than rows_d) through rest.
template <typename V>
void rows_sum_sq_groups(int k, int64_t n, const float * const * x, double * out, vorn_form_rows_sum_sq_t rest) {
    constexpr int D = V::rows_d;
    int r = 0;
    for (; k - r >= 2 * D; r += 2 * D) {
        rows_sum_sq<V, 2>(x + r, n, out + r);
    }
    if (k - r >= D) {
        rows_sum_sq<V, 1>(x + r, n, out + r);
        r += D;
    }
    if (r < k) {
        rest(k - r, n, x + r, out + r);
    }
}

// Layer normalisation's last pass: y = (x + b)*s, the sum rounded first.
template <typename V>
void shift_scale(int64_t n, float * y, const float * x, float b, float s) {
    const typename V::F vb = V::set1(b), vs = V::set1(s);
    int64_t i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        V::store(y + i, V::mul(V::add(V::load(x + i), vb), vs));
    }
    for (; i < n; i++) {
        const float v = x[i] + b;
        y[i] = v * s;
    }
}

} // namespace
