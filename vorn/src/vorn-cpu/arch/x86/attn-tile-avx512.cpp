// The tiled attention's tile in 512-bit registers, its steps fused: four
// query rows at a time go from their scores through their maxima and
// weights to their value sums, so the scores are written and read once
// instead of in five passes over the whole tile, and the tile's keys and
// values stay in the first-level cache between the rows. Every number is
// the step-by-step form's: the score and value chains are attn_gemm's (one
// chain of fused steps a result, in order), the weights and their sums
// soft_max_rows' (softmax-lanes.h), each rescale one product. Rows with a
// soft cap go step by step.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "avx512-begin.h"

#include "lanes-avx512.h"
#include "softmax-lanes.h"

namespace {

using V = lanes_avx512;
constexpr int64_t KT = vorn_attn_tile_keys;
constexpr __mmask16 all16 = 0xffff;
static_assert(KT == 64, "a tile's keys are four registers");

// The largest lane of a register without NaNs.
inline float largest(__m512 m) {
    const __m256 h = _mm256_max_ps(V::half(m, 0), V::half(m, 1));
    __m128 q = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    q = _mm_max_ps(q, _mm_movehl_ps(q, q));
    q = _mm_max_ss(q, _mm_movehdup_ps(q));
    return _mm_cvtss_f32(q);
}

// Rows r..r+3: scores into p (times scale, the columns from t.keys -INF,
// plus the mask), each row's largest by '>' from -INF into mx. The chains
// of the first NK registers of keys only: past them every key is -INF.
template <int NK, bool Full = false>
inline void scores4(const vorn_attn_tile & t, int64_t r, float * mx) {
    __m512 x[4][4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) x[i][c] = _mm512_setzero_ps();
    }
    const float * q = t.q + r * t.ldq;
    const float * k = t.k;
    for (int64_t d = 0; d < t.dk; d++, k += t.ldk) {
        __m512 b[NK];
#pragma GCC unroll 4
        for (int c = 0; c < NK; c++) b[c] = _mm512_loadu_ps(k + 16 * c);
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            const __m512 a = _mm512_set1_ps(q[i * t.ldq + d]);
#pragma GCC unroll 4
            for (int c = 0; c < NK; c++) x[i][c] = _mm512_fmadd_ps(a, b[c], x[i][c]);
        }
    }
    const __m512 sc = _mm512_set1_ps(t.scale), ninf = _mm512_set1_ps(-INFINITY);
    __mmask16 live[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) {
        const int64_t n = t.keys - 16 * c;
        live[c] = n >= 16 ? (__mmask16) 0xffff : n <= 0 ? (__mmask16) 0 : (__mmask16) ((1u << n) - 1);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        float * p = t.p + (r + i) * KT;
        const float * mrow = t.mask ? t.mask + (r + i) * KT : nullptr;
        __m512 m = ninf;
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) {
            __m512 v = _mm512_mul_ps(x[i][c], sc);
            if (!Full) v = _mm512_mask_mov_ps(ninf, live[c], v);
            if (mrow) {
                v = _mm512_add_ps(v, _mm512_loadu_ps(mrow + 16 * c));
            }
            _mm512_storeu_ps(p + 16 * c, v);
            // v where v > m, else m: NaNs are passed over
            m = _mm512_maskz_max_ps((__mmask16) 0xffff, v, m);
        }
        mx[i] = largest(m);
    }
}

// Rows r..r+3's weights in place in p and their running maxima and sums;
// whether each row's accumulators are rescaled, and by what. The rows go
// side by side: their sums' chains of double additions, one a row, advance
// together in the lanes of one register (lane i row i's), the group sums of
// each register of weights transposed to one register a group.
inline void weights4(const vorn_attn_tile & t, int64_t r, const float * mx, bool * rescale, float * ms) {
    __m512 vm[4];
    bool dead[4];
    for (int i = 0; i < 4; i++) {
        float & m = t.m[r + i];
        rescale[i] = false;
        ms[i] = 1.0f;
        // a dead row takes no weight from this tile, and nothing else changes
        dead[i] = mx[i] == -INFINITY;
        if (!dead[i]) {
            const float mn = fmaxf(m, mx[i]);
            if (mn > m) {
                rescale[i] = true;
                ms[i] = expf(m - mn);
                t.s[r + i] = t.s[r + i] * ms[i];
            }
            m = mn;
        }
        vm[i] = _mm512_set1_ps(m);
    }
    __m256d sum = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) {
        __m512 y[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            float * p = t.p + (r + i) * KT + 16 * c;
            y[i] = exp_lanes<V, true>(_mm512_sub_ps(_mm512_loadu_ps(p), vm[i]));
            _mm512_storeu_ps(p, dead[i] ? _mm512_setzero_ps() : y[i]);
        }
        // each 128-bit lane: y0 + y1 and y2 + y3 of rows 0 and 1, then of
        // rows 2 and 3; then w, lane j: the four rows' group j,
        // (y0 + y1) + (y2 + y3)
        const __m512 h01 = _mm512_add_ps(_mm512_maskz_shuffle_ps(all16, y[0], y[1], 0x88),
                                         _mm512_maskz_shuffle_ps(all16, y[0], y[1], 0xdd));
        const __m512 h23 = _mm512_add_ps(_mm512_maskz_shuffle_ps(all16, y[2], y[3], 0x88),
                                         _mm512_maskz_shuffle_ps(all16, y[2], y[3], 0xdd));
        const __m512 w = _mm512_add_ps(_mm512_maskz_shuffle_ps(all16, h01, h23, 0x88),
                                       _mm512_maskz_shuffle_ps(all16, h01, h23, 0xdd));
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            const __m512d d = _mm512_maskz_cvtps_pd((__mmask8) 0xff, V::half(w, h));
            sum = _mm256_add_pd(sum, _mm512_maskz_extractf64x4_pd((__mmask8) 0xff, d, 0));
            sum = _mm256_add_pd(sum, _mm512_maskz_extractf64x4_pd((__mmask8) 0xff, d, 1));
        }
    }
    double part[4];
    _mm256_storeu_pd(part, sum);
    for (int i = 0; i < 4; i++) {
        if (!dead[i]) t.s[r + i] = (float) ((double) t.s[r + i] + part[i]);
    }
}

// Rows r..r+3 of o, columns [c0, c0 + 16 * NV) (the last register's lanes
// as tail says): rescaled where asked, then the chains over the 64 keys.
// Where the keys from nk on all weigh +0 (their values are +0), each of
// their steps adds +0 and one addition stands for them all.
template <int NV>
inline void values4(const vorn_attn_tile & t, int64_t r, int64_t c0, __mmask16 tail, const bool * rescale, const float * ms,
                    int64_t nk) {
    __m512 acc[4][NV];
    __mmask16 lanes[NV];
#pragma GCC unroll 4
    for (int c = 0; c < NV; c++) lanes[c] = c == NV - 1 ? tail : (__mmask16) 0xffff;
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const float * o = t.o + (r + i) * t.ldo + c0;
#pragma GCC unroll 4
        for (int c = 0; c < NV; c++) {
            acc[i][c] = _mm512_maskz_loadu_ps(lanes[c], o + 16 * c);
            if (rescale[i]) acc[i][c] = _mm512_mul_ps(acc[i][c], _mm512_set1_ps(ms[i]));
        }
    }
    const float * p = t.p + r * KT;
    const float * v = t.v + c0;
    for (int64_t j = 0; j < nk; j++, v += t.dv) {
        __m512 b[NV];
#pragma GCC unroll 4
        for (int c = 0; c < NV; c++) b[c] = _mm512_maskz_loadu_ps(lanes[c], v + 16 * c);
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            const __m512 a = _mm512_set1_ps(p[i * KT + j]);
#pragma GCC unroll 4
            for (int c = 0; c < NV; c++) acc[i][c] = _mm512_fmadd_ps(a, b[c], acc[i][c]);
        }
    }
    if (nk < KT) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
#pragma GCC unroll 4
            for (int c = 0; c < NV; c++) acc[i][c] = _mm512_add_ps(acc[i][c], _mm512_setzero_ps());
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        float * o = t.o + (r + i) * t.ldo + c0;
#pragma GCC unroll 4
        for (int c = 0; c < NV; c++) _mm512_mask_storeu_ps(o + 16 * c, lanes[c], acc[i][c]);
    }
}

} // namespace

void vorn_attn_tile_avx512(const vorn_attn_tile & t) {
    if (t.softcap != 0.0f) {
        vorn_attn_tile_generic(t);
        return;
    }
    const int nkr = (int) ((t.keys + 15) / 16);
    for (int64_t r = 0; r < t.rows; r += 4) {
        float mx[4], ms[4];
        bool rescale[4];
        switch (nkr) {
            case 1: scores4<1>(t, r, mx); break;
            case 2: scores4<2>(t, r, mx); break;
            case 3: scores4<3>(t, r, mx); break;
            default:
                if (t.keys >= KT) {
                    scores4<4, true>(t, r, mx);
                } else {
                    scores4<4>(t, r, mx);
                }
                break;
        }
        weights4(t, r, mx, rescale, ms);
        // the value steps of the keys from t.keys on, where all weigh +0
        int64_t nk = KT;
        if (t.keys < KT) {
            bool zero = true;
            for (int i = 0; i < 4 && zero; i++) {
                const float * w = t.p + (r + i) * KT;
                for (int64_t j = t.keys; j < KT; j++) {
                    uint32_t bits;
                    memcpy(&bits, w + j, sizeof bits);
                    zero = zero && bits == 0;
                }
            }
            nk = zero ? t.keys : KT;
        }
        for (int64_t c0 = 0; c0 < t.dv; c0 += 64) {
            const int64_t n = t.dv - c0 < 64 ? t.dv - c0 : 64;
            const int nv = (int) ((n + 15) / 16);
            const __mmask16 tail = (__mmask16) ((1u << (n - 16 * (nv - 1))) - 1);
            switch (nv) {
                case 4: values4<4>(t, r, c0, tail, rescale, ms, nk); break;
                case 3: values4<3>(t, r, c0, tail, rescale, ms, nk); break;
                case 2: values4<2>(t, r, c0, tail, rescale, ms, nk); break;
                default: values4<1>(t, r, c0, tail, rescale, ms, nk); break;
            }
        }
    }
}

#include "avx512-end.h"

#endif
