#pragma once

// The softmax row's passes written once for a register width V
// (lanes-avx2.h, lanes-avx512.h), for the file of each width to instantiate:
// softmax.cpp for AVX2, softmax-avx512.cpp inside its AVX-512 region. Each
// lane of the exponential runs the portable form's steps (the out-of-range
// handling is lane by lane, so which lanes share a register changes
// nothing), and each group of four is summed as (y0 + y1) + (y2 + y3) and
// added to the row's double sum in order: the results are the portable
// form's bit for bit at every width.

#include <math.h>

namespace {

// e^v: the degree-5 polynomial around the nearest power of two, the
// exponent range handled lane by lane only when some lane leaves it. With
// NonPositive, the caller's lanes are all <= 0 or NaN (a score less its
// row's maximum): their k is then <= 0, and k < -126 alone tells what
// |k| > 126 tells, one step fewer (a lane above 0 may come out wrong).
template <typename V, bool NonPositive = false>
inline typename V::F exp_lanes(typename V::F v) {
    using F = typename V::F;
    const F shift = V::bits(0x4b400000u);
    const F z = V::fmadd(v, V::bits(0x3fb8aa3bu), shift);
    const F k = V::sub(z, shift);
    F r = V::fmadd(k, V::bits(0xbf317200u), v);
    r = V::fmadd(k, V::bits(0xb5bfbe8eu), r);
    const typename V::I e = V::shl23(V::as_int(z));
    const F scale = V::as_float(V::add_i(e, V::set1_i(0x3f800000u)));

    const F u = V::mul(r, r);
    const F p = V::mul(V::bits(0x3f7ffff6u), r);
    F q = V::fmadd(V::bits(0x3e2aaf33u), r, V::bits(0x3efffedbu));
    const F w = V::fmadd(V::bits(0x3c072010u), r, V::bits(0x3d2b9f17u));
    q = V::fmadd(u, w, q);
    const F j = V::fmadd(u, q, p);

    const F in_range = V::fmadd(scale, j, scale);
    if (NonPositive && !V::any(V::gt(V::set1(-126.0f), k))) {
        return in_range;
    }
    const F ak = V::abs(k);
    const typename V::M out_of_range = V::gt(ak, V::set1(126.0f));
    if (!NonPositive && !V::any(out_of_range)) {
        return in_range;
    }
    const typename V::I d = V::keep_i(V::le(k, V::zero()), V::set1_i(0x82000000u));
    const F s1 = V::as_float(V::add_i(d, V::set1_i(0x7f000000u)));
    const F s2 = V::as_float(V::sub_i(e, d));
    const F near = V::mul(V::fmadd(s2, j, s2), s1);
    return V::select(V::gt(ak, V::set1(192.0f)), V::select(out_of_range, in_range, near), V::mul(s1, s1));
}

// K rows in step, each with its own sum: the chains of double additions of
// different rows overlap. Each row's chain continues from sums[r].
// Reads x[r], writes y[r] (the same row or another).
template <typename V, int K>
void soft_max_rows(int n, float * const * ys, const float * const * xs, const float * max, double * sums) {
    constexpr int L = V::lanes;
    float * y[K];
    const float * x[K];
    typename V::F vmax[K];
    double sum[K];
    for (int r = 0; r < K; r++) {
        y[r] = ys[r];
        x[r] = xs[r];
        vmax[r] = V::set1(max[r]);
        sum[r] = sums[r];
    }
    int i = 0;
    for (; i + L <= n; i += L) {
#pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            const typename V::F v = exp_lanes<V>(V::sub(V::load(x[r] + i), vmax[r]));
            V::store(y[r] + i, v);
            V::add_groups(sum[r], v);
        }
    }
    // The whole groups of four left through a part of a register (the other
    // lanes' exponentials are computed and dropped), then expf one by one.
    const int groups = (n - i) / 4;
    for (int r = 0; r < K; r++) {
        int j = i;
        if (groups > 0) {
            const typename V::F v = exp_lanes<V>(V::sub(V::load_groups(x[r] + j, groups), vmax[r]));
            V::store_groups(y[r] + j, groups, v);
            V::add_first_groups(sum[r], v, groups);
            j += 4 * groups;
        }
        for (; j < n; j++) {
            const float v = expf(x[r][j] - max[r]);
            y[r][j] = v;
            sum[r] += (double) v;
        }
        sums[r] = sum[r];
    }
}

template <typename V>
double soft_max(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    soft_max_rows<V, 1>(n, &y, &x, &max, &sum);
    return sum;
}

template <typename V>
float soft_max_prep(int64_t n, float * d, const float * x, float scale, const void * mask, bool mask_f16, float slope) {
    constexpr int L = V::lanes;
    const typename V::F vs = V::set1(scale), vslope = V::set1(slope);
    const float * mf = (const float *) mask;
    const vorn_fp16_t * mh = (const vorn_fp16_t *) mask;
    typename V::F mx = V::set1(-INFINITY);
    int64_t i = 0;
    for (; i + L <= n; i += L) {
        typename V::F v = V::mul(V::load(x + i), vs);
        if (mask != nullptr) {
            v = V::fmadd(vslope, mask_f16 ? V::load_half(mh + i) : V::load(mf + i), v);
        }
        V::store(d + i, v);
        // v where v > mx, else mx: NaNs are passed over
        mx = V::max(v, mx);
    }
    float l[L];
    V::store(l, mx);
    float m = -INFINITY;
    for (float v : l) {
        m = v > m ? v : m;
    }
    for (; i < n; i++) {
        float v = x[i] * scale;
        if (mask != nullptr) {
            v = fmaf(slope, mask_f16 ? vorn_cpu_f16_to_f32(mh[i]) : mf[i], v);
        }
        d[i] = v;
        m = v > m ? v : m;
    }
    return m;
}

template <typename V>
void scale_row(int64_t n, float * y, const float * x, float s) {
    const typename V::F vs = V::set1(s);
    int64_t i = 0;
    for (; i + V::lanes <= n; i += V::lanes) {
        V::store(y + i, V::mul(V::load(x + i), vs));
    }
    for (; i < n; i++) {
        y[i] = x[i] * s;
    }
}

} // namespace
