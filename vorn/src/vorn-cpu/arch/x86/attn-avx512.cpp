// The half-precision accumulator's fused run in 512-bit registers, chosen at
// run time on processors that have them: sixteen lanes a step with the
// AVX2 form's arithmetic (round-to-odd in single precision, then one
// rounding to half), so the same bits.

#include "../forms.h"

#if VORN_ISA_X86_AVX2
#include <immintrin.h>

#include <algorithm>

#include "avx512-begin.h"

void vorn_half_fma_avx512(vorn_fp16_t * y, const vorn_fp16_t * x, vorn_fp16_t w, int64_t n) {
    const __m512 vw = _mm512_set1_ps(vorn_cpu_f16_to_f32(w));
    const __m512i one = _mm512_set1_epi32(1);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // (masked forms with every lane set throughout: the plain ones trip
        // this compiler's uninitialised-value warning inside its own header)
        const __m512 c = _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff,
                                              _mm256_loadu_si256((const __m256i *) (y + i)));
        const __m512 xf = _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff,
                                               _mm256_loadu_si256((const __m256i *) (x + i)));
        const __m512 p = _mm512_mul_ps(xf, vw);
        const __m512 s = _mm512_add_ps(p, c);
        const __m512 bb = _mm512_sub_ps(s, p);
        const __m512 e = _mm512_add_ps(_mm512_sub_ps(p, _mm512_sub_ps(s, bb)), _mm512_sub_ps(c, bb));
        const __m512i sw = _mm512_castps_si512(s);
        // An infinite or NaN s (only from an infinite or NaN operand: the
        // products and sums of halves stay far from the float limits) makes
        // e NaN, so the ordered compare leaves it as it is.
        const __mmask16 inexact = _mm512_cmp_ps_mask(e, _mm512_setzero_ps(), _CMP_NEQ_OQ);
        const __mmask16 even = _mm512_testn_epi32_mask(sw, one);
        // +1 when e and s share a sign (away from zero), -1 otherwise.
        const __m512i toward = _mm512_or_si512(_mm512_maskz_srai_epi32((__mmask16) 0xffff, _mm512_xor_si512(sw, _mm512_castps_si512(e)), 31), one);
        const __m512 odd = _mm512_castsi512_ps(_mm512_mask_add_epi32(sw, inexact & even, sw, toward));
        if (_mm512_cmp_ps_mask(odd, odd, _CMP_UNORD_Q) != 0) {
            // a NaN keeps the portable narrowing's payload rule
            float t[16];
            _mm512_storeu_ps(t, odd);
            for (int k = 0; k < 16; k++) {
                y[i + k] = vorn_cpu_f32_to_f16(t[k]);
            }
            continue;
        }
        _mm256_storeu_si256((__m256i *) (y + i), _mm512_maskz_cvtps_ph((__mmask16) 0xffff, odd, _MM_FROUND_TO_NEAREST_INT));
    }
    if (i < n) {
        vorn_half_fma_avx2(y + i, x + i, w, n - i);
    }
}

namespace {

// A float or half-precision value rounded to half and widened back: F16C
// rounds to nearest even as the portable narrowing does (NaNs aside).
inline float to_half_and_back(float v) {
    return _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}

inline __m512 round_to_half(__m512 v) {
    return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff,
                                _mm512_maskz_cvtps_ph((__mmask16) 0xffff, v, _MM_FROUND_TO_NEAREST_INT));
}

// V vectors of sixteen lanes through every step, kept as floats that hold
// halves. The fused step's sum is moved to round-to-odd (the sum rounded
// toward zero, its last bit set where the sum was inexact, which the
// downward and upward sums tell) before its one rounding to half, as in
// half_fma. False, with y untouched, where a lane ends as NaN: the portable
// narrowing then decides its bits, a step at a time.
template <int V>
bool steps_block(vorn_fp16_t * y, int64_t off, const vorn_half_step * steps, int64_t nk) {
    constexpr int RZ = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    constexpr int RD = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    constexpr int RU = _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
    const __m512i one = _mm512_set1_epi32(1);
    __m512 a[V];
    #pragma GCC unroll 4
    for (int v = 0; v < V; v++) {
        a[v] = _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff,
                                    _mm256_loadu_si256((const __m256i *) (y + off + 16 * v)));
    }
    for (int64_t k = 0; k < nk; k++) {
        const vorn_half_step & st = steps[k];
        if (st.rescale) {
            // a product of two halves is exact in single precision
            const __m512 s = _mm512_set1_ps(to_half_and_back(st.scale));
            #pragma GCC unroll 4
            for (int v = 0; v < V; v++) a[v] = round_to_half(_mm512_mul_ps(a[v], s));
        }
        const __m512 w = _mm512_set1_ps(to_half_and_back(st.w));
        const vorn_fp16_t * x = st.x + off;
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) {
            const __m512 xf = _mm512_mask_cvtph_ps(_mm512_setzero_ps(), (__mmask16) 0xffff,
                                                   _mm256_loadu_si256((const __m256i *) (x + 16 * v)));
            const __m512 p = _mm512_mul_ps(xf, w);
            const __m512 sz = _mm512_maskz_add_round_ps((__mmask16) 0xffff, p, a[v], RZ);
            const __mmask16 inexact =
                _mm512_cmp_ps_mask(_mm512_maskz_add_round_ps((__mmask16) 0xffff, p, a[v], RD), _mm512_maskz_add_round_ps((__mmask16) 0xffff, p, a[v], RU), _CMP_NEQ_OQ);
            const __m512 odd = _mm512_castsi512_ps(_mm512_mask_or_epi32(_mm512_castps_si512(sz), inexact,
                                                                        _mm512_castps_si512(sz), one));
            a[v] = round_to_half(odd);
        }
    }
    __mmask16 nan = 0;
    #pragma GCC unroll 4
    for (int v = 0; v < V; v++) nan |= _mm512_cmp_ps_mask(a[v], a[v], _CMP_UNORD_Q);
    if (nan != 0) {
        return false;
    }
    #pragma GCC unroll 4
    for (int v = 0; v < V; v++) {
        _mm256_storeu_si256((__m256i *) (y + off + 16 * v), _mm512_maskz_cvtps_ph((__mmask16) 0xffff, a[v], _MM_FROUND_TO_NEAREST_INT));
    }
    return true;
}

} // namespace

namespace {

// Where the rows' steps come from: records (any step may rescale), or a
// plain block (every step adds; row r's half rows stride bytes apart).
struct step_records {
    const vorn_half_step * const * steps;
    const vorn_fp16_t * x(int r, int64_t k) const { return steps[r][k].x; }
    float w(int r, int64_t k) const { return steps[r][k].w; }
    bool rescale(int r, int64_t k) const { return steps[r][k].rescale; }
    float scale(int r, int64_t k) const { return steps[r][k].scale; }
};

struct plain_steps {
    const char * const * x0;
    size_t stride;
    const float * const * ws;
    const vorn_fp16_t * x(int r, int64_t k) const { return (const vorn_fp16_t *) (x0[r] + (size_t) k * stride); }
    float w(int r, int64_t k) const { return ws[r][k]; }
    static constexpr bool rescale(int, int64_t) { return false; }
    static constexpr float scale(int, int64_t) { return 1.0f; }
};

// A block where some keys raise a row's maximum (rise[r][k] 1; rise[r]
// null where the row only adds): those rescale by their weight and add x
// whole.
struct rising_steps {
    plain_steps plain;
    const uint8_t * const * rise;
    bool rescale(int r, int64_t k) const { return rise[r] != nullptr && rise[r][k] != 0; }
    const vorn_fp16_t * x(int r, int64_t k) const { return plain.x(r, k); }
    float w(int r, int64_t k) const { return rescale(r, k) ? 1.0f : plain.ws[r][k]; }
    float scale(int r, int64_t k) const { return plain.ws[r][k]; }
};

// K rows' runs over the same V vectors of lanes, the first nk steps of
// each, a step of every row in turn: K*V independent chains in flight.
// Shared: every row's step k reads the same halves (the queries of one
// head), widened once for all of them.
// sums, unless null: each row's running sum through the same steps.
template <int K, int V, bool Shared, typename Steps>
void acc_rows_block(float * const * acc, int64_t off, const Steps & src, int64_t nk, float * const * sums) {
    __m512 a[K][V];
    float s[K] = {};
    #pragma GCC unroll 4
    for (int r = 0; r < K; r++) {
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) a[r][v] = _mm512_loadu_ps(acc[r] + off + 16 * v);
        if (sums) s[r] = *sums[r];
    }
    for (int64_t k = 0; k < nk; k++) {
        __m512 xs[V];
        if constexpr (Shared) {
            if (k + vorn_acc_steps_ahead < nk) {
                vorn_prefetch_lanes(src.x(0, k + vorn_acc_steps_ahead) + off, 16 * V);
            }
            const vorn_fp16_t * x = src.x(0, k) + off;
            #pragma GCC unroll 4
            for (int v = 0; v < V; v++) {
                xs[v] = _mm512_maskz_cvtph_ps((__mmask16) 0xffff, _mm256_loadu_si256((const __m256i *) (x + 16 * v)));
            }
        }
        #pragma GCC unroll 4
        for (int r = 0; r < K; r++) {
            if (!Shared && k + vorn_acc_steps_ahead < nk) {
                vorn_prefetch_lanes(src.x(r, k + vorn_acc_steps_ahead) + off, 16 * V);
            }
            const bool up = src.rescale(r, k);
            if (sums) s[r] = vorn_running_sum_step(s[r], up ? src.scale(r, k) : src.w(r, k), up);
            if (up) {
                const __m512 m = _mm512_set1_ps(src.scale(r, k));
                #pragma GCC unroll 4
                for (int v = 0; v < V; v++) a[r][v] = _mm512_mul_ps(a[r][v], m);
            }
            const __m512 w = _mm512_set1_ps(src.w(r, k));
            const vorn_fp16_t * x = src.x(r, k) + off;
            #pragma GCC unroll 4
            for (int v = 0; v < V; v++) {
                const __m512 xv = Shared ? xs[v] : _mm512_maskz_cvtph_ps((__mmask16) 0xffff, _mm256_loadu_si256((const __m256i *) (x + 16 * v)));
                a[r][v] = _mm512_fmadd_ps(w, xv, a[r][v]);
            }
        }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < K; r++) {
        #pragma GCC unroll 4
        for (int v = 0; v < V; v++) _mm512_storeu_ps(acc[r] + off + 16 * v, a[r][v]);
        if (sums) *sums[r] = s[r];
    }
}

// The lanes past the last sixteen, one at a time: the same steps per lane.
template <typename Steps>
void acc_rows_tail(float * acc, int r, int64_t i, int64_t n, const Steps & src, int64_t nk) {
    for (; i < n; i++) {
        for (int64_t k = 0; k < nk; k++) {
            if (src.rescale(r, k)) acc[i] = acc[i] * src.scale(r, k);
            acc[i] = fmaf(src.w(r, k), vorn_cpu_f16_to_f32(src.x(r, k)[i]), acc[i]);
        }
    }
}

// (the sums go with the first block of lanes, or alone where there is none)
template <int K, bool Shared = false, typename Steps>
void acc_rows(float * const * acc, int64_t n, const Steps & src, int64_t nk, float * const * sums = nullptr) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64, sums = nullptr) acc_rows_block<K, 4, Shared>(acc, i, src, nk, sums);
    for (; i + 16 <= n; i += 16, sums = nullptr) acc_rows_block<K, 1, Shared>(acc, i, src, nk, sums);
    if (i < n) {
        for (int r = 0; r < K; r++) acc_rows_tail(acc[r], r, i, n, src, nk);
    }
    for (int r = 0; r < K && sums; r++) {
        for (int64_t k = 0; k < nk; k++) {
            const bool up = src.rescale(r, k);
            *sums[r] = vorn_running_sum_step(*sums[r], up ? src.scale(r, k) : src.w(r, k), up);
        }
    }
}

// (five or six rows only where they share their values: 24 accumulators
// and the four widened vectors fill the registers)
template <bool Shared = false, typename Steps>
void acc_rows_k(int k, float * const * acc, int64_t n, const Steps & src, int64_t nk, float * const * sums = nullptr) {
    switch (k) {
        case 6: if constexpr (Shared) { acc_rows<6, Shared>(acc, n, src, nk, sums); } break;
        case 5: if constexpr (Shared) { acc_rows<5, Shared>(acc, n, src, nk, sums); } break;
        case 4: acc_rows<4, Shared>(acc, n, src, nk, sums); break;
        case 3: acc_rows<3, Shared>(acc, n, src, nk, sums); break;
        case 2: acc_rows<2, Shared>(acc, n, src, nk, sums); break;
        case 1: acc_rows<1, Shared>(acc, n, src, nk, sums); break;
        default: break;
    }
}

} // namespace

// The steps every row has, side by side; then each row's remaining steps
// alone (each lane still takes its row's steps in order).
void vorn_acc_steps_rows_avx512(int k, float * const * acc, int64_t n, const vorn_half_step * const * steps, const int64_t * nk) {
    int64_t common = k > 0 ? nk[0] : 0;
    for (int r = 1; r < k; r++) common = std::min(common, nk[r]);
    acc_rows_k(k, acc, n, step_records{steps}, common);
    for (int r = 0; r < k; r++) {
        if (nk[r] > common) vorn_acc_steps_avx512(acc[r], n, steps[r] + common, nk[r] - common);
    }
}

void vorn_acc_steps_avx512(float * acc, int64_t n, const vorn_half_step * steps, int64_t nk) {
    acc_rows<1>(&acc, n, step_records{&steps}, nk);
}

void vorn_acc_rows_plain_avx512(int k, float * const * acc, int64_t n, const char * const * x, size_t stride,
                                const float * const * w, int64_t nk, const uint8_t * const * rises, float * const * sums) {
    bool shared = true;
    for (int r = 1; r < k; r++) shared = shared && x[r] == x[0];
    if (!shared && k > 4) {
        // rows of their own go four at a time
        const int first = k / 2;
        vorn_acc_rows_plain_avx512(first, acc, n, x, stride, w, nk, rises, sums);
        vorn_acc_rows_plain_avx512(k - first, acc + first, n, x + first, stride, w + first, nk,
                                   rises ? rises + first : nullptr, sums ? sums + first : nullptr);
        return;
    }
    const plain_steps plain{x, stride, w};
    bool rising = false;
    for (int r = 0; r < k && rises; r++) rising = rising || rises[r] != nullptr;
    if (rising) {
        const rising_steps src{plain, rises};
        shared ? acc_rows_k<true>(k, acc, n, src, nk, sums) : acc_rows_k(k, acc, n, src, nk, sums);
        return;
    }
    shared ? acc_rows_k<true>(k, acc, n, plain, nk, sums) : acc_rows_k(k, acc, n, plain, nk, sums);
}

void vorn_half_steps_avx512(vorn_fp16_t * y, int64_t n, const vorn_half_step * steps, int64_t nk) {
    for (int64_t i = 0; i < n;) {
        const int64_t width = n - i >= 64 ? 64 : 32;
        const bool done = width == 64 ? steps_block<4>(y, i, steps, nk) : steps_block<2>(y, i, steps, nk);
        if (!done) {
            vorn_half_steps_each(y, i, width, steps, nk, vorn_half_fma_avx512);
        }
        i += width;
    }
}

#include "avx512-end.h"
#endif
