// Arm forms of the quantised row routines: the vectorised q8_0 / q8_1
// activation quantisers and the dot products over NEON, the signed 8-bit
// dot-product instruction and the signed 8-bit matrix multiply (2x2 tiles).
// The integer sums equal the portable forms'; only the float grouping
// differs, as each routine states.

#include "platform/isa.h"

#if VORN_QDOT_ARM_FORMS
#include "../../quants-dot.h"
#include "../forms.h"
#include "../../cpu-impl.h"
#include "../../simd.h"

#include <math.h>
#include <string.h>

namespace {

inline float h2f(vorn_half h) { return vorn_cpu_f16_to_f32(h); }

// Round to nearest, ties to even; NaN to 0, saturating.
inline int32x4_t cvt_even(float32x4_t v) {
#if VORN_ISA_ARM_NEON
    return vcvtnq_s32_f32(v);
#else
    // vcvtq_s32_f32 truncates toward zero, so the value is rounded to a whole float first: 2.5
    // becomes 2 and 3.5 becomes 4.
    return vcvtq_s32_f32(vrndnq_f32(v));
#endif
}

// Float addition is not associative, so this pairing is part of the result: adding the lanes left
// to right could change the last bits.
inline float lanes_pairs(float32x4_t v) {
    return (vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) + (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3));
}

// Integer lanes, so unlike lanes_pairs the order of the additions has no effect on the result.
inline int32_t lanes_int(int32x4_t v) {
    return vgetq_lane_s32(v, 0) + vgetq_lane_s32(v, 1) + vgetq_lane_s32(v, 2) + vgetq_lane_s32(v, 3);
}

// Each 32-bit lane gains four neighbouring byte products: lane 0 takes bytes 0 to 3, lane 1 bytes
// 4 to 7. The products are widened before they are added, so none is cut to 8 bits.
inline int32x4_t dot16(int32x4_t acc, int8x16_t a, int8x16_t b) { return vdotq_s32(acc, a, b); }

// One byte of fifth bits (or signs) spread to eight bytes: 0x10 where bit k is
// set (b2b_0) or clear (b2b_1).
struct b2b_tables {
    // The two tables complement each other byte by byte. For index 5 (bits 0 and 2), set holds
    // 0x0000000000100010 and clear holds 0x1010101010001000.
    uint64_t set[256];
    uint64_t clear[256];
    constexpr b2b_tables() : set(), clear() {
        for (int i = 0; i < 256; i++) {
            uint64_t s = 0, c = 0;
            for (int k = 0; k < 8; k++) {
                if ((i >> k) & 1) {
                    // Bit k lands in byte k counted from the low end, which becomes vector lane k
                    // once the word is loaded.
                    s |= (uint64_t) 0x10 << (8 * k);
                } else {
                    c |= (uint64_t) 0x10 << (8 * k);
                }
            }
            set[i] = s;
            clear[i] = c;
        }
    }
};
// Built at compile time, so the tables depend on no start-up order.
constexpr b2b_tables b2b;

// Expands 16 packed bits to 16 lanes: bit k of b0 goes to lane k and bit k of b1 to lane 8 + k.
inline uint8x16_t b2b_pair(const uint64_t * table, uint8_t b0, uint8_t b1) {
    return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(table[b0]), vcreate_u64(table[b1])));
}

// ---------------------------------------------------------------- q8 activation quantisers

// Largest |x| of 32 values, NaN when any is NaN (vmaxq propagates NaN).
inline float block_amax(const float32x4_t * v) {
    // Three levels of vmaxq reduce eight vectors to one, and the four lanes left are then compared
    // as scalars.
    float32x4_t m = vmaxq_f32(vmaxq_f32(vmaxq_f32(vabsq_f32(v[0]), vabsq_f32(v[1])), vmaxq_f32(vabsq_f32(v[2]), vabsq_f32(v[3]))),
                              vmaxq_f32(vmaxq_f32(vabsq_f32(v[4]), vabsq_f32(v[5])), vmaxq_f32(vabsq_f32(v[6]), vabsq_f32(v[7]))));
    const float a = vgetq_lane_f32(m, 0), b = vgetq_lane_f32(m, 1), c = vgetq_lane_f32(m, 2), d = vgetq_lane_f32(m, 3);
    // A value differs from itself only when it is NaN. The test has to come before the scalar
    // maximum, because a > b ? a : b with a NaN in a would return b and lose it.
    if (a != a || b != b || c != c || d != d) {
        return NAN;
    }
    const float ab = a > b ? a : b, cd = c > d ? c : d;
    return ab > cd ? ab : cd;
}

// Gives a NaN scale one fixed bit pattern whatever its sign and payload. Other values take the
// ordinary half conversion.
inline vorn_half half_of(float d) { return d != d ? (vorn_half) 0x7E00 : vorn_cpu_f32_to_f16(d); }

// Quantises 32 values with id; returns the exact sum of the quants.
inline int block_quants(const float32x4_t * v, float id, int8_t * qs) {
    // Two vectors of four are narrowed from 32 to 16 to 8 bits and stored together, so j = 2
    // writes qs[8] to qs[15].
    for (int j = 0; j < 8; j += 2) {
        const int32x4_t a = cvt_even(vmulq_n_f32(v[j], id));
        const int32x4_t b = cvt_even(vmulq_n_f32(v[j + 1], id));
        // vmovn keeps the low bits and does not saturate. The callers' id maps the largest
        // magnitude to about 127, which keeps finite input within a signed byte.
        const int16x8_t ab = vcombine_s16(vmovn_s32(a), vmovn_s32(b));
        vst1_s8(qs + 4 * j, vmovn_s16(ab));
    }
    // The stored quants are the low 8 bits; their sum is what q8_1 records.
    int s = 0;
    for (int j = 0; j < 32; j++) {
        s += qs[j];
    }
    return s;
}

} // namespace

void quantize_row_q8_0(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    // Counts whole blocks only: values past the last full block are not quantised.
    const int32_t nb = (int32_t) (k / QK8_0);
    for (int32_t i = 0; i < nb; i++, x += QK8_0) {
        float32x4_t v[8];
        for (int j = 0; j < 8; j++) {
            v[j] = vld1q_f32(x + 4 * j);
        }
        // The largest magnitude maps to 127. With a largest value of 254, d = 2 and id = 0.5, so
        // 254 is stored as 127, 5 as 2 (2.5 goes to even) and -3 as -2.
        const float d = block_amax(v) / 127.0f;
        // An all-zero block would divide by zero, so it gets id 0 and stores zeros. A NaN passes
        // the test and makes id NaN, which the conversion turns into zero quants beside a NaN
        // scale.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = half_of(d);
        block_quants(v, id, y[i].qs);
    }
}

// Quantises as quantize_row_q8_0 does and also records the scaled sum of the quants, which the
// formats with a minimum multiply by that minimum instead of visiting the activations again.
void quantize_row_q8_1(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int32_t nb = (int32_t) (k / QK8_1);
    for (int32_t i = 0; i < nb; i++, x += QK8_1) {
        float32x4_t v[8];
        for (int j = 0; j < 8; j++) {
            v[j] = vld1q_f32(x + 4 * j);
        }
        const float d = block_amax(v) / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        const int sum = block_quants(v, id, y[i].qs);
        y[i].d = half_of(d);
        // Uses the single-precision d, not the half just stored in y[i].d, so the product is
        // rounded to half only once. The sum itself is a small integer that float holds exactly.
        y[i].s = half_of(d * (float) sum);
    }
}

// ---------------------------------------------------------------- 32-value formats

namespace {

// A block decoded to two runs of 16 signed levels (elements 0..15, 16..31).
struct lv { int8x16_t lo, hi; };

// Low nibbles are elements 0 to 15 and high nibbles 16 to 31, each less 8, giving -8 to 7. A first
// byte of 0x3F decodes to 7 for element 0 and -5 for element 16.
inline lv dec(const block_q4_0 & b) {
    const uint8x16_t q = vld1q_u8(b.qs);
    const int8x16_t m8 = vdupq_n_s8(8);
    return { vsubq_s8(vreinterpretq_s8_u8(vandq_u8(q, vdupq_n_u8(15))), m8), vsubq_s8(vreinterpretq_s8_u8(vshrq_n_u8(q, 4)), m8) };
}
// Levels stay at 0 to 15 with nothing subtracted. The block's offset is its minimum m, which the
// callers add through the activation sum.
inline lv dec(const block_q4_1 & b) {
    const uint8x16_t q = vld1q_u8(b.qs);
    return { vreinterpretq_s8_u8(vandq_u8(q, vdupq_n_u8(15))), vreinterpretq_s8_u8(vshrq_n_u8(q, 4)) };
}
// Subtracting 16 where the fifth bit is clear equals adding 16 where it is set and then
// subtracting 16 everywhere. Nibble 5 gives 5 with the bit set and -11 with it clear, so the range
// is -16 to 15.
inline lv dec(const block_q5_0 & b) {
    const uint8x16_t q = vld1q_u8(b.qs);
    const uint8x16_t h0 = b2b_pair(b2b.clear, b.qh[0], b.qh[1]), h1 = b2b_pair(b2b.clear, b.qh[2], b.qh[3]);
    return { vsubq_s8(vreinterpretq_s8_u8(vandq_u8(q, vdupq_n_u8(15))), vreinterpretq_s8_u8(h0)),
             vsubq_s8(vreinterpretq_s8_u8(vshrq_n_u8(q, 4)), vreinterpretq_s8_u8(h1)) };
}
// The fifth bit is ORed in as 16, giving levels 0 to 31. As with q4_1, the offset is left to the
// minimum.
inline lv dec(const block_q5_1 & b) {
    const uint8x16_t q = vld1q_u8(b.qs);
    const uint8x16_t h0 = b2b_pair(b2b.set, b.qh[0], b.qh[1]), h1 = b2b_pair(b2b.set, b.qh[2], b.qh[3]);
    return { vreinterpretq_s8_u8(vorrq_u8(vandq_u8(q, vdupq_n_u8(15)), h0)), vreinterpretq_s8_u8(vorrq_u8(vshrq_n_u8(q, 4), h1)) };
}
inline lv dec(const block_q8_0 & b) { return { vld1q_s8(b.qs), vld1q_s8(b.qs + 16) }; }
// The templates call dec on the weight side and act on the activation side. block_q8_0 can stand
// on either side, so it has both.
inline lv act(const block_q8_0 & b) { return { vld1q_s8(b.qs), vld1q_s8(b.qs + 16) }; }
inline lv act(const block_q8_1 & b) { return { vld1q_s8(b.qs), vld1q_s8(b.qs + 16) }; }

// Leaves four partial sums: lane j covers elements 4j to 4j + 3 and 16 + 4j to 19 + 4j. Their
// total is the exact block sum.
inline int32x4_t lanes(const lv & w, const lv & a) { return dot16(dot16(vdupq_n_s32(0), w.lo, a.lo), w.hi, a.hi); }

// These overloads win over the template below for the two formats that store a minimum. Another
// block type resolves to the template and gets 0.
inline float min_of(const block_q4_1 & b) { return h2f(b.m); }
inline float min_of(const block_q5_1 & b) { return h2f(b.m); }
template <typename X> inline float min_of(const X &) { return 0.0f; }

// 0: no minimum; 1: q4_1's one sum per pair; 2: q5_1's two sums.
template <typename X, typename Y, int MINS>
float paired_lanes(int n, const void * vx, const void * vy, float (*leftover)(const X &, const Y &, float)) {
    const X * x = (const X *) vx;
    const Y * y = (const Y *) vy;
    // Every format that comes through here has 32 values per block on both sides.
    const int nb = n / 32;
    // Even blocks accumulate in A and odd blocks in B. The two chains are joined only after the
    // loop, and this split decides how the floats round.
    float32x4_t A = vdupq_n_f32(0.0f), B = A;
    float M = 0.0f, M0 = 0.0f, M1 = 0.0f;
    int i = 0;
    // Takes full pairs only: with nb = 5 it handles blocks 0 to 3 and stops at i = 4, which leaves
    // one block for the leftover function.
    for (; i + 1 < nb; i += 2) {
        const float s0 = h2f(x[i].d) * h2f(y[i].d);
        const float s1 = h2f(x[i + 1].d) * h2f(y[i + 1].d);
        A = vfmaq_f32(A, vcvtq_f32_s32(lanes(dec(x[i]), act(y[i]))), vdupq_n_f32(s0));
        B = vfmaq_f32(B, vcvtq_f32_s32(lanes(dec(x[i + 1]), act(y[i + 1]))), vdupq_n_f32(s1));
        if constexpr (MINS == 1) {
            // The second product is rounded, the first is fused onto it, and the pair is then
            // added to M with a rounding of its own.
            M = M + fmaf(min_of(x[i]), h2f(y[i].s), min_of(x[i + 1]) * h2f(y[i + 1].s));
        } else if constexpr (MINS == 2) {
            // Here even and odd blocks each keep their own fused chain, so the minimums round
            // differently from the one-sum case above.
            M0 = fmaf(min_of(x[i]), h2f(y[i].s), M0);
            M1 = fmaf(min_of(x[i + 1]), h2f(y[i + 1].s), M1);
        }
    }
    // The vector sums are reduced first and the minimum terms join afterwards, in a fixed order
    // that the final bits depend on.
    float R = lanes_pairs(A) + lanes_pairs(B);
    if constexpr (MINS == 1) {
        R = M + R;
    } else if constexpr (MINS == 2) {
        R = M1 + (M0 + R);
    }
    // The leftover function receives the finished total, because its last step works on that total
    // and not on a separate sum.
    if (i < nb) {
        R = leftover(x[i], y[i], R);
    }
    return R;
}

// The magnitude is at most 32 × 128 × 128 = 524288, below 2^24, so the callers' casts to float are
// exact.
inline int block_sum(const lv & w, const lv & a) { return lanes_int(lanes(w, a)); }

// Rounds sum × weight scale first and fuses with the activation scale. left_q8_0 and left_q5_0
// round the product of the two scales instead. The groupings can differ in the last bit, so they
// are not interchangeable.
float left_q4_0(const block_q4_0 & x, const block_q8_0 & y, float r) {
    return fmaf((float) block_sum(dec(x), act(y)) * h2f(x.d), h2f(y.d), r);
}
float left_q8_0(const block_q8_0 & x, const block_q8_0 & y, float r) {
    return fmaf((float) block_sum(dec(x), act(y)), h2f(x.d) * h2f(y.d), r);
}
float left_q5_0(const block_q5_0 & x, const block_q8_0 & y, float r) {
    return fmaf(h2f(x.d) * h2f(y.d), (float) block_sum(dec(x), act(y)), r);
}
template <typename X>
float left_min(const X & x, const block_q8_1 & y, float r) {
    // The level and minimum parts are fused together first, and r is added in a separate rounding.
    return r + fmaf(h2f(x.d) * h2f(y.d), (float) block_sum(dec(x), act(y)), h2f(x.m) * h2f(y.s));
}

// 2x2 tile: four exact block sums per block by the matrix multiply.
template <typename X, typename Y, bool MIN>
void tile(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by) {
    // bx and by are byte strides, hence the char casts, while bs, used when the results are
    // stored, counts floats.
    const X * x0 = (const X *) vx;
    const X * x1 = (const X *) ((const char *) vx + bx);
    const Y * y0 = (const Y *) vy;
    const Y * y1 = (const Y *) ((const char *) vy + by);
    const int nb = n / 32;
    float32x4_t acc = vdupq_n_f32(0.0f), mins = acc;
    for (int i = 0; i < nb; i++) {
        const lv w0 = dec(x0[i]), w1 = dec(x1[i]), a0 = act(y0[i]), a1 = act(y1[i]);
        // The lanes of S are x0·y0, x0·y1, x1·y0 and x1·y1. The scales and minimums below have to
        // follow the same order.
        int32x4_t S = vdupq_n_s32(0);
        // vmmlaq_s32 reads each operand as two rows of eight bytes and adds all four row products.
        // Rows p and q therefore have to sit in one vector: the first zip joins their low halves
        // and the second their high halves, so two calls cover 16 elements.
        auto two = [&](int8x16_t p, int8x16_t q, int8x16_t u, int8x16_t v) {
            const int64x2_t P = vreinterpretq_s64_s8(p), Q = vreinterpretq_s64_s8(q);
            const int64x2_t U = vreinterpretq_s64_s8(u), V = vreinterpretq_s64_s8(v);
            S = vmmlaq_s32(S, vreinterpretq_s8_s64(vzip1q_s64(P, Q)), vreinterpretq_s8_s64(vzip1q_s64(U, V)));
            S = vmmlaq_s32(S, vreinterpretq_s8_s64(vzip2q_s64(P, Q)), vreinterpretq_s8_s64(vzip2q_s64(U, V)));
        };
        two(w0.lo, w1.lo, a0.lo, a1.lo);
        two(w0.hi, w1.hi, a0.hi, a1.hi);
        const float dx0 = h2f(x0[i].d), dx1 = h2f(x1[i].d), dy0 = h2f(y0[i].d), dy1 = h2f(y1[i].d);
        const float sc[4] = {dx0 * dy0, dx0 * dy1, dx1 * dy0, dx1 * dy1};
        acc = vfmaq_f32(acc, vcvtq_f32_s32(S), vld1q_f32(sc));
        if constexpr (MIN) {
            // The minimum's share needs no levels: it is the weight block's minimum times the
            // activation block's stored sum, once for each of the four pairings.
            const float mx0 = min_of(x0[i]), mx1 = min_of(x1[i]), sy0 = h2f(y0[i].s), sy1 = h2f(y1[i].s);
            const float m[4] = {mx0 * sy0, mx0 * sy1, mx1 * sy0, mx1 * sy1};
            mins = vaddq_f32(mins, vld1q_f32(m));
        }
    }
    if constexpr (MIN) {
        // The minimums gather in their own accumulator over the whole row and join the level sums
        // once, here.
        acc = vaddq_f32(mins, acc);
    }
    // Weight rows are neighbours in s and activation rows lie bs floats apart. Lane 2 (x1·y0)
    // therefore goes to s[1] and lane 1 (x0·y1) to s[bs].
    s[0] = vgetq_lane_f32(acc, 0);
    s[1] = vgetq_lane_f32(acc, 2);
    s[bs] = vgetq_lane_f32(acc, 1);
    s[bs + 1] = vgetq_lane_f32(acc, 3);
}

} // namespace

void vorn_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    // Two rows by two columns are computed only for nrc == 2, the one case that uses bs, bx and
    // by. Another value gives the single product in s[0].
    if (nrc == 2) {
        tile<block_q4_0, block_q8_0, false>(n, s, bs, vx, bx, vy, by);
        return;
    }
    s[0] = paired_lanes<block_q4_0, block_q8_0, 0>(n, vx, vy, left_q4_0);
}

void vorn_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    if (nrc == 2) {
        tile<block_q4_1, block_q8_1, true>(n, s, bs, vx, bx, vy, by);
        return;
    }
    s[0] = paired_lanes<block_q4_1, block_q8_1, 1>(n, vx, vy, left_min<block_q4_1>);
}

void vorn_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    if (nrc == 2) {
        tile<block_q8_0, block_q8_0, false>(n, s, bs, vx, bx, vy, by);
        return;
    }
    s[0] = paired_lanes<block_q8_0, block_q8_0, 0>(n, vx, vy, left_q8_0);
}

void vorn_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    // There is no tile here: one call gives one product, and the strides are ignored.
    s[0] = paired_lanes<block_q5_0, block_q8_0, 0>(n, vx, vy, left_q5_0);
}

void vorn_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    s[0] = paired_lanes<block_q5_1, block_q8_1, 2>(n, vx, vy, left_min<block_q5_1>);
}

// ---------------------------------------------------------------- FP4 and low-bit

namespace {

// Codes have to be 0 to 15, as the callers' masks and shifts ensure. The table instruction returns
// 0 for an index outside the table.
inline int8x16_t fp4_lookup(uint8x16_t codes) {
    return vqtbl1q_s8(vld1q_s8(kvalues_fp4), codes);
}

// Low nibbles are elements 0 to 15 and high nibbles 16 to 31, the order block_sum expects.
inline int mxfp4_sum(const block_mxfp4 & x, const block_q8_0 & y) {
    const uint8x16_t q = vld1q_u8(x.qs);
    const lv w = { fp4_lookup(vandq_u8(q, vdupq_n_u8(15))), fp4_lookup(vshrq_n_u8(q, 4)) };
    return block_sum(w, act(y));
}

inline float e8m0_half(uint8_t e) {
    // Builds 2^(e - 128) straight from float bits. From e = 2 up, e - 1 is the exponent field, so
    // e = 128 gives 127 << 23, which is 1.0. For e = 0 and 1 the result is below the normal range,
    // so a single mantissa bit is set: 2^-128 and 2^-127.
    const uint32_t bits = e < 2 ? (uint32_t) 0x00200000u << e : (uint32_t) (e - 1) << 23;
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// Blocks in pairs, each block's sum whole; a last odd block by the portable rule.
void vorn_vec_dot_mxfp4_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    const block_q8_0 *  y = (const block_q8_0 *) vy;
    const int nb = n / QK_MXFP4;
    float sumf = 0.0f;
    int i = 0;
    for (; i + 1 < nb; i += 2) {
        const float D0 = h2f(y[i].d) * e8m0_half(x[i].e);
        const float D1 = h2f(y[i + 1].d) * e8m0_half(x[i + 1].e);
        // The odd block's product is rounded, the even block's is fused onto it, and the pair is
        // added to the total. Fusing each block into sumf in turn would round differently.
        sumf = sumf + fmaf(D0, (float) mxfp4_sum(x[i], y[i]), D1 * (float) mxfp4_sum(x[i + 1], y[i + 1]));
    }
    if (i < nb) {
        // With no partner, the last block is fused straight into the total.
        sumf = fmaf(h2f(y[i].d) * e8m0_half(x[i].e), (float) mxfp4_sum(x[i], y[i]), sumf);
    }
    s[0] = sumf;
}

// Lane g is group g of every block.
void vorn_vec_dot_nvfp4_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const block_q8_0 *  y = (const block_q8_0 *) vy;
    const int nb = n / QK_NVFP4;
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int i = 0; i < nb; i++) {
        // One weight block holds 64 codes in 32 bytes and spans two activation blocks.
        const uint8x16_t q01 = vld1q_u8(x[i].qs), q23 = vld1q_u8(x[i].qs + 16);
        // Each group of 16 values uses eight bytes: their low nibbles are values 0 to 7 and their
        // high nibbles 8 to 15. This differs from mxfp4, where the low nibbles of 16 bytes come
        // first.
        const int8x16_t w[4] = {
            fp4_lookup(vcombine_u8(vand_u8(vget_low_u8(q01), vdup_n_u8(15)), vshr_n_u8(vget_low_u8(q01), 4))),
            fp4_lookup(vcombine_u8(vand_u8(vget_high_u8(q01), vdup_n_u8(15)), vshr_n_u8(vget_high_u8(q01), 4))),
            fp4_lookup(vcombine_u8(vand_u8(vget_low_u8(q23), vdup_n_u8(15)), vshr_n_u8(vget_low_u8(q23), 4))),
            fp4_lookup(vcombine_u8(vand_u8(vget_high_u8(q23), vdup_n_u8(15)), vshr_n_u8(vget_high_u8(q23), 4))),
        };
        const block_q8_0 & ya = y[2 * i], & yb = y[2 * i + 1];
        const int32x4_t z = vdupq_n_s32(0);
        // Groups 0 and 1 pair with the first activation block and groups 2 and 3 with the second.
        const int32x4_t p0 = dot16(z, w[0], vld1q_s8(ya.qs)), p1 = dot16(z, w[1], vld1q_s8(ya.qs + 16));
        const int32x4_t p2 = dot16(z, w[2], vld1q_s8(yb.qs)), p3 = dot16(z, w[3], vld1q_s8(yb.qs + 16));
        // Two rounds of pairwise addition reduce each group's four partial sums to one lane,
        // leaving the totals of p0, p1, p2 and p3 in lanes 0 to 3.
        const int32x4_t S = vpaddq_s32(vpaddq_s32(p0, p1), vpaddq_s32(p2, p3));
        const float dya = h2f(ya.d), dyb = h2f(yb.d);
        // Each group has its own scale byte, looked up in the table and multiplied by the scale of
        // the activation block that holds the group.
        const float sc[4] = {vorn_table_f32_ue4m3[x[i].d[0]] * dya, vorn_table_f32_ue4m3[x[i].d[1]] * dya,
                             vorn_table_f32_ue4m3[x[i].d[2]] * dyb, vorn_table_f32_ue4m3[x[i].d[3]] * dyb};
        acc = vfmaq_f32(acc, vcvtq_f32_s32(S), vld1q_f32(sc));
    }
    s[0] = (vgetq_lane_f32(acc, 0) + vgetq_lane_f32(acc, 1)) + (vgetq_lane_f32(acc, 2) + vgetq_lane_f32(acc, 3));
}

void vorn_vec_dot_q1_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK1_0;
    float32x4_t acc = vdupq_n_f32(0.0f);
    const int8x16_t one = vdupq_n_s8(1);
    for (int i = 0; i < nb; i++) {
        const float dx = h2f(x[i].d);
        // One weight block of 128 sign bits spans four activation blocks, so k picks four sign
        // bytes and the activation block that goes with them.
        for (int k = 0; k < 4; k++) {
            const uint8_t * sg = x[i].qs + 4 * k;
            // The table gives 0x10 for a set bit. Shifted right by 3 that is 2, and less one it is
            // +1, while a clear bit gives 0 - 1 = -1.
            const lv w = { vsubq_s8(vreinterpretq_s8_u8(vshrq_n_u8(b2b_pair(b2b.set, sg[0], sg[1]), 3)), one),
                           vsubq_s8(vreinterpretq_s8_u8(vshrq_n_u8(b2b_pair(b2b.set, sg[2], sg[3]), 3)), one) };
            const block_q8_0 & yk = y[4 * i + k];
            acc = vfmaq_f32(acc, vcvtq_f32_s32(lanes(w, act(yk))), vdupq_n_f32(dx * h2f(yk.d)));
        }
    }
    s[0] = (vgetq_lane_f32(acc, 0) + vgetq_lane_f32(acc, 1)) + (vgetq_lane_f32(acc, 2) + vgetq_lane_f32(acc, 3));
}

void vorn_vec_dot_q2_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK2_0;
    float32x4_t acc = vdupq_n_f32(0.0f);
    // Each of four bytes is copied to four lanes, and each lane then shifts its copy by 0, 2, 4 or
    // 6 bits. The counts are negative because vshlq_u8 shifts right for those.
    static const uint8_t spread[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    static const int8_t  shifts[16] = {0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6};
    const uint8x16_t idx = vld1q_u8(spread);
    const int8x16_t  sh = vld1q_s8(shifts);
    // Unpacks four bytes to 16 levels, lowest field first, as field - 1. The byte 0xE4 holds
    // fields 0, 1, 2 and 3 and becomes -1, 0, 1, 2.
    auto codes = [&](const uint8_t * b) {
        const uint8x16_t v = vqtbl1q_u8(vcombine_u8(vld1_u8(b), vdup_n_u8(0)), idx);
        return vsubq_s8(vreinterpretq_s8_u8(vandq_u8(vshlq_u8(v, sh), vdupq_n_u8(3))), vdupq_n_s8(1));
    };
    for (int i = 0; i < nb; i++) {
        const float dx = h2f(x[i].d);
        for (int k = 0; k < 2; k++) {
            const uint8_t * b = x[i].qs + 8 * k;
            // The load in codes takes eight bytes, though only the first four are indexed. Padded
            // copies keep it within its source for both halves.
            uint8_t lo4[8] = {b[0], b[1], b[2], b[3], 0, 0, 0, 0}, hi4[8] = {b[4], b[5], b[6], b[7], 0, 0, 0, 0};
            const lv w = { codes(lo4), codes(hi4) };
            // One weight block spans two activation blocks, eight weight bytes for each.
            const block_q8_0 & yk = y[2 * i + k];
            acc = vfmaq_f32(acc, vcvtq_f32_s32(lanes(w, act(yk))), vdupq_n_f32(dx * h2f(yk.d)));
        }
    }
    s[0] = (vgetq_lane_f32(acc, 0) + vgetq_lane_f32(acc, 1)) + (vgetq_lane_f32(acc, 2) + vgetq_lane_f32(acc, 3));
}

// ---------------------------------------------------------------- K formats

namespace {

// Super-block levels as 256 signed bytes in element order. The 2-bit fields
// of q2_K, q3_K and tq2_0: element 128h + 32s + b in bits 2s of qs[32h + b].
void lev_2bit(const uint8_t * qs, int8_t * L) {
    // For example h = 1, s = 2, b = 3 is element 195, taken from bits 4 and 5 of qs[35].
    for (int h = 0; h < 2; h++) {
        const uint8x16_t q0 = vld1q_u8(qs + 32 * h), q1 = vld1q_u8(qs + 32 * h + 16);
        for (int s = 0; s < 4; s++) {
            // A negative count makes vshlq_u8 shift right, which lets the distance vary with s.
            const int8x16_t sh = vdupq_n_s8((int8_t) (-2 * s));
            vst1q_u8((uint8_t *) L + 128 * h + 32 * s, vandq_u8(vshlq_u8(q0, sh), vdupq_n_u8(3)));
            vst1q_u8((uint8_t *) L + 128 * h + 32 * s + 16, vandq_u8(vshlq_u8(q1, sh), vdupq_n_u8(3)));
        }
    }
}

void lev_q3_K(const block_q3_K & b, int8_t * L) {
    // The two low bits have to be written first, because the loop below adjusts L in place.
    lev_2bit(b.qs, L);
    const uint8x16_t m0 = vld1q_u8(b.hmask), m1 = vld1q_u8(b.hmask + 16);
    for (int h = 0; h < 2; h++) {
        for (int s = 0; s < 4; s++) {
            // Bit 4h + s of the mask bytes holds the third bit of the 32 elements written at p.
            const uint8x16_t bit = vdupq_n_u8((uint8_t) (1u << (4 * h + s))), four = vdupq_n_u8(4);
            uint8_t * p = (uint8_t *) L + 128 * h + 32 * s;
            // Subtracts 4 where the mask bit is clear, giving levels -4 to 3. The byte arithmetic
            // wraps as needed: 1 - 4 is 253 unsigned, which reads back as -3.
            vst1q_u8(p, vsubq_u8(vld1q_u8(p), vbicq_u8(four, vtstq_u8(m0, bit))));
            vst1q_u8(p + 16, vsubq_u8(vld1q_u8(p + 16), vbicq_u8(four, vtstq_u8(m1, bit))));
        }
    }
}

// Each 32 bytes hold 64 elements: the low nibbles are the first 32 and the high nibbles the next
// 32. Element 64c + 32 + b is thus the high nibble of qs[32c + b].
void lev_q4_K(const uint8_t * qs, int8_t * L) {
    for (int c = 0; c < 4; c++) {
        for (int t = 0; t < 2; t++) {
            const uint8x16_t q = vld1q_u8(qs + 32 * c + 16 * t);
            vst1q_u8((uint8_t *) L + 64 * c + 16 * t, vandq_u8(q, vdupq_n_u8(15)));
            vst1q_u8((uint8_t *) L + 64 * c + 32 + 16 * t, vshrq_n_u8(q, 4));
        }
    }
}

void lev_q5_K(const block_q5_K & b, int8_t * L) {
    // Fills in the low four bits, onto which the loop then ORs the fifth, so this call has to come
    // first.
    lev_q4_K(b.qs, L);
    for (int c = 0; c < 4; c++) {
        for (int hi = 0; hi < 2; hi++) {
            // Bit 2c + hi of the 32 qh bytes is the fifth bit of elements 64c + 32hi onward. For c
            // = 1, hi = 1 that is bit 3 and elements 96 to 127.
            const uint8x16_t bit = vdupq_n_u8((uint8_t) (1u << (2 * c + hi))), sixteen = vdupq_n_u8(16);
            for (int t = 0; t < 2; t++) {
                uint8_t * p = (uint8_t *) L + 64 * c + 32 * hi + 16 * t;
                vst1q_u8(p, vorrq_u8(vld1q_u8(p), vandq_u8(vtstq_u8(vld1q_u8(b.qh + 16 * t), bit), sixteen)));
            }
        }
    }
}

// Joins four low bits from ql with two high bits from qh and subtracts 32, for levels -32 to 31.
// Each qh byte serves four elements 32 apart. Low nibble 5 with high bits 2 is 5 + 32 = 37, stored
// as 5.
void lev_q6_K(const block_q6_K & b, int8_t * L) {
    for (int h = 0; h < 2; h++) {
        for (int half = 0; half < 2; half++) {
            const uint8x16_t l0 = vld1q_u8(b.ql + 64 * h + 16 * half);
            const uint8x16_t l1 = vld1q_u8(b.ql + 64 * h + 32 + 16 * half);
            const uint8x16_t qh = vld1q_u8(b.qh + 32 * h + 16 * half);
            const uint8x16_t m4 = vdupq_n_u8(15), m2 = vdupq_n_u8(3);
            const uint8x16_t v[4] = {
                vorrq_u8(vandq_u8(l0, m4), vshlq_n_u8(vandq_u8(qh, m2), 4)),
                vorrq_u8(vandq_u8(l1, m4), vshlq_n_u8(vandq_u8(vshrq_n_u8(qh, 2), m2), 4)),
                vorrq_u8(vshrq_n_u8(l0, 4), vshlq_n_u8(vandq_u8(vshrq_n_u8(qh, 4), m2), 4)),
                vorrq_u8(vshrq_n_u8(l1, 4), vshlq_n_u8(vshrq_n_u8(qh, 6), 4)),
            };
            // v[t] belongs to the run 32t into this half of the super-block, and half selects its
            // first or second 16 elements.
            for (int t = 0; t < 4; t++) {
                vst1q_s8(L + 128 * h + 32 * t + 16 * half, vsubq_s8(vreinterpretq_s8_u8(v[t]), vdupq_n_s8(32)));
            }
        }
    }
}

// The eight 6-bit scales (bytes 0..7) and minimums (bytes 8..15) of q4_K and
// q5_K, unpacked four at a time on 32-bit words.
void k4_scales(const uint8_t * sb, uint8_t * out) {
    // Twelve bytes are read and sixteen written. u[3] starts unset and is filled from the other
    // words.
    uint32_t u[4];
    memcpy(u, sb, 12);
    // The order matters because the words are reused: u[3] needs the packed u[1] and u[2], u[1]
    // needs the top bits of u[0], and u[0] is masked last. With sb[0] = 0xC5 and sb[8] = 0x27,
    // scale 0 is 5 and scale 4 is 7 + 3 × 16 = 55.
    u[3] = ((u[2] >> 4) & 0x0f0f0f0fu) | (((u[1] >> 6) & 0x03030303u) << 4);
    // Saved aside because u[1] is overwritten by the next statement while u[2] is still needed
    // there.
    const uint32_t mins_lo = u[1] & 0x3f3f3f3fu;
    u[1] = (u[2] & 0x0f0f0f0fu) | (((u[0] >> 6) & 0x03030303u) << 4);
    u[2] = mins_lo;
    u[0] &= 0x3f3f3f3fu;
    memcpy(out, u, 16);
}

// Σ over the 16 runs of 16 levels: scale[r] × (levels · activations).
inline int32_t isum16(const int8_t * L, const int8_t * a, const int * scale) {
    int32x4_t acc = vdupq_n_s32(0);
    for (int r = 0; r < 16; r++) {
        // Weighting the four partial lanes before they are reduced gives the same integer. With
        // levels up to 32 and scales up to 128 in magnitude the total is at most 256 × 32 × 128 ×
        // 128 = 134217728, which fits 32 bits.
        acc = vmlaq_n_s32(acc, dot16(vdupq_n_s32(0), vld1q_s8(L + 16 * r), vld1q_s8(a + 16 * r)), scale[r]);
    }
    return lanes_int(acc);
}

// The 2x2 tile of the same sums: lanes r0c0, r0c1, r1c0, r1c1.
inline int32x4_t isum16_tile(const int8_t * L0, const int8_t * L1, const int8_t * a0, const int8_t * a1,
                             const int * sc0, const int * sc1) {
    int32x4_t acc = vdupq_n_s32(0);
    for (int r = 0; r < 16; r++) {
        const int64x2_t P = vreinterpretq_s64_s8(vld1q_s8(L0 + 16 * r)), Q = vreinterpretq_s64_s8(vld1q_s8(L1 + 16 * r));
        const int64x2_t U = vreinterpretq_s64_s8(vld1q_s8(a0 + 16 * r)), V = vreinterpretq_s64_s8(vld1q_s8(a1 + 16 * r));
        // Interleaving the two rows' 8-byte halves gives the matrix multiply its two-row operands,
        // as in tile. Together the two steps cover one run of 16.
        int32x4_t S = vmmlaq_s32(vdupq_n_s32(0), vreinterpretq_s8_s64(vzip1q_s64(P, Q)), vreinterpretq_s8_s64(vzip1q_s64(U, V)));
        S = vmmlaq_s32(S, vreinterpretq_s8_s64(vzip2q_s64(P, Q)), vreinterpretq_s8_s64(vzip2q_s64(U, V)));
        // Lanes 0 and 1 belong to the first weight row and lanes 2 and 3 to the second, so each
        // row's scale appears twice.
        const int32_t w[4] = {sc0[r], sc0[r], sc1[r], sc1[r]};
        acc = vmlaq_s32(acc, S, vld1q_s32(w));
    }
    return acc;
}

// The ternary formats subtract this total once in place of taking 1 from each digit or field.
inline int32_t bsums_total(const block_q8_K & y) {
    int32_t t = 0;
    for (int k = 0; k < 16; k++) {
        t += y.bsums[k];
    }
    return t;
}

// Σ_j m_j × (bsums[2j] + bsums[2j + 1]) with one 16-lane multiply-add.
inline int32_t k4_summs(const uint8_t * mins, const block_q8_K & y) {
    // A minimum covers 32 elements but a bsum only 16, so neighbours are added first. A pair is at
    // most 32 × 128 = 4096 in magnitude and fits 16 bits.
    const int16x8_t pairs = vpaddq_s16(vld1q_s16(y.bsums), vld1q_s16(y.bsums + 8));
    const int16x8_t m = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(mins)));
    const int32x4_t p = vmlal_s16(vmull_s16(vget_low_s16(pairs), vget_low_s16(m)), vget_high_s16(pairs), vget_high_s16(m));
    return lanes_int(p);
}

void k4_run_scales(const uint8_t * sm, int * sc) {
    for (int r = 0; r < 16; r++) {
        // Each of the eight scales covers 32 elements, that is two runs of 16: runs 0 and 1 take
        // sm[0], runs 2 and 3 take sm[1].
        sc[r] = sm[r / 2];
    }
}

} // namespace

void vorn_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int sc[16], summs = 0;
        for (int j = 0; j < 16; j++) {
            // One byte serves each run of 16: its low nibble is the level scale and its high
            // nibble the minimum, which is weighted by the run's activation sum.
            sc[j] = x[i].scales[j] & 15;
            summs += (x[i].scales[j] >> 4) * y[i].bsums[j];
        }
        lev_2bit(x[i].qs, L);
        const int isum = isum16(L, y[i].qs, sc);
        const float dy = y[i].d;
        // The minimum's part is subtracted before the levels' part is added, each in a fused step.
        // Swapping the two could change the last bits.
        sumf = fmaf(-(dy * h2f(x[i].dmin)), (float) summs, sumf);
        sumf = fmaf(dy * h2f(x[i].d), (float) isum, sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int sc[16];
        const uint8_t * sb = x[i].scales;
        for (int k = 0; k < 4; k++) {
            // Each 6-bit scale takes its low four bits from a nibble of sb[0..7] and its top two
            // from sb[8..11], less 32, for -32 to 31. With sb[0] = 0x4A and sb[8] = 0x02, sc[0] is
            // 10 + 32 - 32 = 10 and sc[8] is 4 - 32 = -28.
            sc[k]      = ((sb[k] & 15) | ((sb[8 + k] & 3) << 4)) - 32;
            sc[4 + k]  = ((sb[4 + k] & 15) | (((sb[8 + k] >> 2) & 3) << 4)) - 32;
            sc[8 + k]  = ((sb[k] >> 4) | (((sb[8 + k] >> 4) & 3) << 4)) - 32;
            sc[12 + k] = ((sb[4 + k] >> 4) | (((sb[8 + k] >> 6) & 3) << 4)) - 32;
        }
        lev_q3_K(x[i], L);
        // The levels are already signed, so there is no minimum term and a super-block takes a
        // single fused step.
        sumf = fmaf(y[i].d * h2f(x[i].d), (float) isum16(L, y[i].qs, sc), sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const int nb = n / QK_K;
    if (nrc == 2) {
        const block_q4_K * x0 = (const block_q4_K *) vx;
        // The second rows lie bx and by bytes further on.
        const block_q4_K * x1 = (const block_q4_K *) ((const char *) vx + bx);
        const block_q8_K * y0 = (const block_q8_K *) vy;
        const block_q8_K * y1 = (const block_q8_K *) ((const char *) vy + by);
        float32x4_t acc = vdupq_n_f32(0.0f);
        int8_t L0[QK_K], L1[QK_K];
        for (int i = 0; i < nb; i++) {
            uint8_t sm0[16], sm1[16];
            k4_scales(x0[i].scales, sm0);
            k4_scales(x1[i].scales, sm1);
            int sc0[16], sc1[16];
            k4_run_scales(sm0, sc0);
            k4_run_scales(sm1, sc1);
            lev_q4_K(x0[i].qs, L0);
            lev_q4_K(x1[i].qs, L1);
            const int32x4_t isum = isum16_tile(L0, L1, y0[i].qs, y1[i].qs, sc0, sc1);
            // sm + 8 is where k4_scales leaves the minimums. The order x0·y0, x0·y1, x1·y0, x1·y1
            // matches the lanes of isum.
            const int32_t summs[4] = {k4_summs(sm0 + 8, y0[i]), k4_summs(sm0 + 8, y1[i]), k4_summs(sm1 + 8, y0[i]), k4_summs(sm1 + 8, y1[i])};
            const float d0 = h2f(x0[i].d), d1 = h2f(x1[i].d), m0 = h2f(x0[i].dmin), m1 = h2f(x1[i].dmin);
            const float dy0 = y0[i].d, dy1 = y1[i].d;
            const float dm[4] = {-(m0 * dy0), -(m0 * dy1), -(m1 * dy0), -(m1 * dy1)};
            const float dd[4] = {d0 * dy0, d0 * dy1, d1 * dy0, d1 * dy1};
            // Minimums first, then levels, as in the single-row path below.
            acc = vfmaq_f32(acc, vcvtq_f32_s32(vld1q_s32(summs)), vld1q_f32(dm));
            acc = vfmaq_f32(acc, vcvtq_f32_s32(isum), vld1q_f32(dd));
        }
        // The lanes are placed as in tile: lane 2 is the second weight row and goes to s[1], lane
        // 1 is the second activation row and goes to s[bs].
        s[0] = vgetq_lane_f32(acc, 0);
        s[1] = vgetq_lane_f32(acc, 2);
        s[bs] = vgetq_lane_f32(acc, 1);
        s[bs + 1] = vgetq_lane_f32(acc, 3);
        return;
    }
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        uint8_t sm[16];
        k4_scales(x[i].scales, sm);
        int sc[16];
        k4_run_scales(sm, sc);
        lev_q4_K(x[i].qs, L);
        // Scales and minimums are applied in integers, so rounding starts only with the two fused
        // steps that follow.
        const int isum = isum16(L, y[i].qs, sc);
        const int summs = k4_summs(sm + 8, y[i]);
        const float dy = y[i].d;
        sumf = fmaf(-(h2f(x[i].dmin) * dy), (float) summs, sumf);
        sumf = fmaf(dy * h2f(x[i].d), (float) isum, sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        uint8_t sm[16];
        k4_scales(x[i].scales, sm);
        int sc[16];
        k4_run_scales(sm, sc);
        lev_q5_K(x[i], L);
        const int isum = isum16(L, y[i].qs, sc);
        const int summs = k4_summs(sm + 8, y[i]);
        const float dy = y[i].d;
        // Unlike q4_K, the minimum product is rounded on its own, the level product is fused onto
        // it, and the difference is then added to the total.
        sumf = sumf + fmaf(dy * h2f(x[i].d), (float) isum, -((float) summs * (dy * h2f(x[i].dmin))));
    }
    s[0] = sumf;
}

void vorn_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const int nb = n / QK_K;
    if (nrc == 2) {
        const block_q6_K * x0 = (const block_q6_K *) vx;
        const block_q6_K * x1 = (const block_q6_K *) ((const char *) vx + bx);
        const block_q8_K * y0 = (const block_q8_K *) vy;
        const block_q8_K * y1 = (const block_q8_K *) ((const char *) vy + by);
        float32x4_t acc = vdupq_n_f32(0.0f);
        int8_t L0[QK_K], L1[QK_K];
        for (int i = 0; i < nb; i++) {
            int sc0[16], sc1[16];
            // The scales are stored one per run of 16, so they are only widened to int for the
            // shared integer sum.
            for (int r = 0; r < 16; r++) {
                sc0[r] = x0[i].scales[r];
                sc1[r] = x1[i].scales[r];
            }
            lev_q6_K(x0[i], L0);
            lev_q6_K(x1[i], L1);
            const int32x4_t isum = isum16_tile(L0, L1, y0[i].qs, y1[i].qs, sc0, sc1);
            const float d0 = h2f(x0[i].d), d1 = h2f(x1[i].d), dy0 = y0[i].d, dy1 = y1[i].d;
            // The lanes follow isum16_tile: both activation rows for the first weight row, then
            // both for the second. The format has no minimum, so one fused step per super-block is
            // enough.
            const float dd[4] = {dy0 * d0, dy1 * d0, dy0 * d1, dy1 * d1};
            acc = vfmaq_f32(acc, vcvtq_f32_s32(isum), vld1q_f32(dd));
        }
        s[0] = vgetq_lane_f32(acc, 0);
        s[1] = vgetq_lane_f32(acc, 2);
        s[bs] = vgetq_lane_f32(acc, 1);
        s[bs + 1] = vgetq_lane_f32(acc, 3);
        return;
    }
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        int sc[16];
        for (int r = 0; r < 16; r++) {
            sc[r] = x[i].scales[r];
        }
        lev_q6_K(x[i], L);
        // The same single fused step as one lane of the tile above.
        sumf = fmaf(y[i].d * h2f(x[i].d), (float) isum16(L, y[i].qs, sc), sumf);
    }
    s[0] = sumf;
}

// ---------------------------------------------------------------- ternary

// Digits (0..2) times activations, less Σ bsums once: equals Σ (digit - 1) × a.
void vorn_vec_dot_tq1_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K *  y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    static const uint8_t pow3[5] = {1, 3, 9, 27, 81};
    static const uint8_t qh_mul[16] = {1, 1, 1, 1, 3, 3, 3, 3, 9, 9, 9, 9, 27, 27, 27, 27};
    static const uint8_t qh_idx[16] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
    // Reads one base-3 digit from each byte. The wrapping multiply by 3^k drops the earlier
    // digits, and the high byte of a further × 3 is the digit. For byte 200, k = 0 gives 600 >> 8
    // = 2, and k = 1 gives 600 mod 256 = 88, then 264 >> 8 = 1.
    auto digits = [](uint8x16_t q, uint8x16_t mul) {
        const uint8x16_t v = vmulq_u8(q, mul);
        const uint8x8_t lo = vshrn_n_u16(vmull_u8(vget_low_u8(v), vdup_n_u8(3)), 8);
        const uint8x8_t hi = vshrn_n_u16(vmull_u8(vget_high_u8(v), vdup_n_u8(3)), 8);
        return vreinterpretq_s8_u8(vcombine_u8(lo, hi));
    };
    for (int i = 0; i < nb; i++) {
        const int8_t * a = y[i].qs;
        int32x4_t acc = vdupq_n_s32(0);
        // These 48 bytes carry five digits each, 240 values in all, and the four qh bytes supply
        // the last 16.
        const uint8x16_t q0 = vld1q_u8(x[i].qs), q1 = vld1q_u8(x[i].qs + 16), q2 = vld1q_u8(x[i].qs + 32);
        for (int k = 0; k < 5; k++) {
            const uint8x16_t m = vdupq_n_u8(pow3[k]);
            // Digit k of the first 32 bytes covers elements 32k to 32k + 31. The remaining 16
            // bytes start at element 160 and advance by 16 per digit.
            acc = dot16(acc, digits(q0, m), vld1q_s8(a + 32 * k));
            acc = dot16(acc, digits(q1, m), vld1q_s8(a + 32 * k + 16));
            acc = dot16(acc, digits(q2, m), vld1q_s8(a + 160 + 16 * k));
        }
        // The four bytes are repeated across the vector and multiplied by 1, 3, 9 and 27 in turn,
        // which yields four digits each for elements 240 to 255.
        uint8_t qh16[16] = {x[i].qh[0], x[i].qh[1], x[i].qh[2], x[i].qh[3]};
        const uint8x16_t qh = vqtbl1q_u8(vld1q_u8(qh16), vld1q_u8(qh_idx));
        acc = dot16(acc, digits(qh, vld1q_u8(qh_mul)), vld1q_s8(a + 240));
        // The subtraction is done in integers, so it is exact, and each super-block is rounded
        // only in the cast and the fused step.
        const int32_t B = lanes_int(acc) - bsums_total(y[i]);
        sumf = fmaf(y[i].d * h2f(x[i].d), (float) B, sumf);
    }
    s[0] = sumf;
}

void vorn_vec_dot_tq2_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K *  y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    int8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        lev_2bit(x[i].qs, L);
        int32x4_t acc = vdupq_n_s32(0);
        for (int r = 0; r < 16; r++) {
            acc = dot16(acc, vld1q_s8(L + 16 * r), vld1q_s8(y[i].qs + 16 * r));
        }
        // The fields are used as 0 to 3, and subtracting the activation total once turns each into
        // field - 1: Σ (L - 1) × a = Σ L × a - Σ a.
        const int32_t B = lanes_int(acc) - bsums_total(y[i]);
        sumf = fmaf(y[i].d * h2f(x[i].d), (float) B, sumf);
    }
    s[0] = sumf;
}

// ---------------------------------------------------------------- non-linear four-bit

namespace {

// Each nibble is an index into a 16-entry table of signed levels, with low nibbles for elements 0
// to 15 and high nibbles for 16 to 31.
inline lv iq4_levels(const uint8_t * qs) {
    const uint8x16_t q = vld1q_u8(qs);
    const int8x16_t t = vld1q_s8(kvalues_iq4nl);
    return { vqtbl1q_s8(t, vandq_u8(q, vdupq_n_u8(15))), vqtbl1q_s8(t, vshrq_n_u8(q, 4)) };
}

} // namespace

// Blocks in pairs, each block's sum whole; a last odd block by the portable rule.
void vorn_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0 *   y = (const block_q8_0 *) vy;
    const int nb = n / QK4_NL;
    float sumf = 0.0f;
    int i = 0;
    for (; i + 1 < nb; i += 2) {
        const float D0 = h2f(x[i].d) * h2f(y[i].d), D1 = h2f(x[i + 1].d) * h2f(y[i + 1].d);
        const int S0 = block_sum(iq4_levels(x[i].qs), act(y[i])), S1 = block_sum(iq4_levels(x[i + 1].qs), act(y[i + 1]));
        // The grouping is that of the mxfp4 product: the odd block is rounded first, the even one
        // fused onto it, then the total.
        sumf = sumf + fmaf(D0, (float) S0, D1 * (float) S1);
    }
    if (i < nb) {
        sumf = fmaf(h2f(x[i].d) * h2f(y[i].d), (float) block_sum(iq4_levels(x[i].qs), act(y[i])), sumf);
    }
    s[0] = sumf;
}

// The eight group sums weighted in integers, one rounding per super-block.
void vorn_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K *   y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        int32x4_t acc = vdupq_n_s32(0);
        for (int g = 0; g < 8; g++) {
            // The group's 6-bit scale has its low four bits in a nibble of scales_l and its top
            // two in scales_h. Group 3 reads the high nibble of scales_l[1] and bits 6 and 7 of
            // scales_h. The 32 taken off below makes it signed.
            const int ls = ((x[i].scales_l[g / 2] >> (4 * (g % 2))) & 15) | (((x[i].scales_h >> (2 * g)) & 3) << 4);
            const lv a = { vld1q_s8(y[i].qs + 32 * g), vld1q_s8(y[i].qs + 32 * g + 16) };
            acc = vmlaq_n_s32(acc, lanes(iq4_levels(x[i].qs + 16 * g), a), ls - 32);
        }
        sumf = fmaf(y[i].d * h2f(x[i].d), (float) lanes_int(acc), sumf);
    }
    s[0] = sumf;
}

// ---------------------------------------------------------------- codebooks

namespace {

// Two 8-value grid points in one vector, the first in the low half.
inline int8x16_t grid_pair(uint64_t g0, uint64_t g1) {
    return vcombine_s8(vcreate_s8(g0), vcreate_s8(g1));
}

// Four 4-value grid points in one vector.
inline int8x16_t grid_quad(uint32_t g0, uint32_t g1, uint32_t g2, uint32_t g3) {
    const uint32_t g[4] = {g0, g1, g2, g3};
    return vreinterpretq_s8_u32(vld1q_u32(g));
}

// The +1 / -1 bytes of two sign indices (keven_signs_q2xs), multiplied in.
inline int8x16_t signed_pair(int8x16_t q, uint32_t s0, uint32_t s1) {
    // The callers pass 7-bit indices. One index covers the eight signs of one half of the vector.
    return vmulq_s8(q, grid_pair(keven_signs_q2xs[s0], keven_signs_q2xs[s1]));
}

// Two explicit sign bytes, each spread over eight lanes: lane i negative where
// bit i mod 8 of its byte is set.
inline int8x16_t signed_bytes(int8x16_t q, uint8_t s0, uint8_t s1) {
    static const uint8_t bit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t m = vtstq_u8(vcombine_u8(vdup_n_u8(s0), vdup_n_u8(s1)), vld1q_u8(bit));
    const int8x16_t ms = vreinterpretq_s8_u8(m);
    // Where ms is -1, the exclusive or flips the bits and the subtraction adds 1, which negates:
    // 25 becomes -26, then -25. Where ms is 0 the value is unchanged.
    return vsubq_s8(veorq_s8(q, ms), ms);
}

inline int32x4_t dot_pair(int8x16_t w0, const int8_t * a0, int8x16_t w1, const int8_t * a1) {
    return dot16(dot16(vdupq_n_s32(0), w0, vld1q_s8(a0)), w1, vld1q_s8(a1));
}

// The walk of every codebook format: one fused step per super-block on the
// format's float term, then its constant factor.
template <typename F>
float codebook_dot(int n, const void * vx, const void * vy) {
    // F supplies the block type, the scale, the term of one super-block and the constant factor.
    // The walk itself knows nothing of the layout.
    const typename F::block * x = (const typename F::block *) vx;
    const block_q8_K *        y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int i = 0; i < nb; i++) {
        sumf = fmaf(y[i].d * F::scale(x[i]), F::term(x[i], y[i]), sumf);
    }
    // The factor is applied once to the finished sum. A factor of 1 skips the multiplication at
    // compile time.
    if constexpr (F::factor == 1.0f) {
        return sumf;
    } else {
        return F::factor * sumf;
    }
}

// The xxs formats: group sums rounded into two float lanes at half their
// integer weight (ls + 0.5), even and odd groups apart. F::group(b, g, w0,
// w1) gives the levels of group g (values 0-15, 16-31) and its 4 weight bits.
template <typename F>
float xxs_term(const typename F::block & b, const block_q8_K & y) {
    const int8_t * a = y.qs;
    float F1 = 0.0f, F2 = 0.0f;
    for (int g = 0; g < 8; g += 2) {
        int32_t P[2];
        float ls[2];
        for (int k = 0; k < 2; k++) {
            int8x16_t w0, w1;
            const uint32_t bits = F::group(b, g + k, w0, w1);
            P[k] = lanes_int(dot_pair(w0, a + 32 * (g + k), w1, a + 32 * (g + k) + 16));
            // Bits + 0.5 is half of the odd weight 2 × bits + 1, and the format's factor is larger
            // to match. With bits = 3 and a factor of 1/4, 3.5 / 4 = 0.875, the same as 7 / 8.
            ls[k] = (float) bits + 0.5f;
        }
        // Group g and group g + 1 feed separate chains that meet only at the return, so the order
        // of rounding is fixed.
        F1 = fmaf((float) P[0], ls[0], F1);
        F2 = fmaf((float) P[1], ls[1], F2);
    }
    return F2 + F1;
}

// The formats whose weighted sums stay in integers: F::run(b, r, acc, a)
// adds run r's weighted sums (F::runs runs) to acc.
template <typename F>
float int_term(const typename F::block & b, const block_q8_K & y) {
    int32x4_t acc = vdupq_n_s32(0);
    for (int r = 0; r < F::runs; r++) {
        // Each run returns the updated accumulator. The lanes are added once after the last run,
        // so the cast is the term's first rounding.
        acc = F::run(b, r, acc, y.qs);
    }
    return (float) lanes_int(acc);
}

// The factor is 1 / Inverse, a power of two (so exact); an integer argument,
// since not every compiler takes a float one.
template <typename B, int Inverse>
struct codebook {
    using block = B;
    static constexpr float factor = 1.0f / Inverse;
    static float scale(const B & b) { return h2f(b.d); }
};

struct iq2_xxs_fmt : codebook<block_iq2_xxs, 4> {
    static uint32_t group(const block_iq2_xxs & b, int g, int8x16_t & w0, int8x16_t & w1) {
        uint32_t aux[2];
        // Each group is read as two 32-bit words: four 8-bit grid indices, then four 7-bit sign
        // indices with the 4-bit weight on top (4 × 7 + 4 = 32). memcpy avoids an alignment demand
        // on the block.
        memcpy(aux, b.qs + 4 * g, sizeof aux);
        const int8x16_t q0 = grid_pair(iq2xxs_grid[aux[0] & 0xff], iq2xxs_grid[(aux[0] >> 8) & 0xff]);
        const int8x16_t q1 = grid_pair(iq2xxs_grid[(aux[0] >> 16) & 0xff], iq2xxs_grid[aux[0] >> 24]);
        w0 = signed_pair(q0, aux[1] & 127, (aux[1] >> 7) & 127);
        w1 = signed_pair(q1, (aux[1] >> 14) & 127, (aux[1] >> 21) & 127);
        return aux[1] >> 28;
    }
    static float term(const block_iq2_xxs & b, const block_q8_K & y) { return xxs_term<iq2_xxs_fmt>(b, y); }
};

struct iq3_xxs_fmt : codebook<block_iq3_xxs, 2> {
    static uint32_t group(const block_iq3_xxs & b, int g, int8x16_t & w0, int8x16_t & w1) {
        uint32_t w;
        // The 64 grid-index bytes come first, eight per group. One 32-bit word per group follows,
        // packed like the second word of iq2_xxs.
        memcpy(&w, b.qs + QK_K / 4 + 4 * g, sizeof w);
        const uint8_t * r = b.qs + 8 * g;
        // A grid point here covers four values, so a group of 32 needs eight indices but still
        // only four sign indices of eight values each.
        const int8x16_t q0 = grid_quad(iq3xxs_grid[r[0]], iq3xxs_grid[r[1]], iq3xxs_grid[r[2]], iq3xxs_grid[r[3]]);
        const int8x16_t q1 = grid_quad(iq3xxs_grid[r[4]], iq3xxs_grid[r[5]], iq3xxs_grid[r[6]], iq3xxs_grid[r[7]]);
        w0 = signed_pair(q0, w & 127, (w >> 7) & 127);
        w1 = signed_pair(q1, (w >> 14) & 127, (w >> 21) & 127);
        return w >> 28;
    }
    static float term(const block_iq3_xxs & b, const block_q8_K & y) { return xxs_term<iq3_xxs_fmt>(b, y); }
};

// iq2_xs and iq2_s: 16 runs of 16 values, a 4-bit weight each.
inline int half_weight(const uint8_t * scales, int h) { return 2 * ((scales[h / 2] >> (4 * (h % 2))) & 15) + 1; }

struct iq2_xs_fmt : codebook<block_iq2_xs, 8> {
    static constexpr int runs = 16;
    static int32x4_t run(const block_iq2_xs & b, int h, int32x4_t acc, const int8_t * a) {
        const uint16_t * q = b.qs;
        // A 16-bit entry is a 9-bit grid index with a 7-bit sign index above it: 0x0403 is grid
        // point 3 with sign index 2.
        const int8x16_t w = signed_pair(grid_pair(iq2xs_grid[q[2 * h] & 511], iq2xs_grid[q[2 * h + 1] & 511]),
                                        q[2 * h] >> 9, q[2 * h + 1] >> 9);
        return vmlaq_n_s32(acc, dot16(vdupq_n_s32(0), w, vld1q_s8(a + 16 * h)), half_weight(b.scales, h));
    }
    static float term(const block_iq2_xs & b, const block_q8_K & y) { return int_term<iq2_xs_fmt>(b, y); }
};

struct iq2_s_fmt : codebook<block_iq2_s, 8> {
    static constexpr int runs = 16;
    static int32x4_t run(const block_iq2_s & b, int h, int32x4_t acc, const int8_t * a) {
        const uint8_t * qs = b.qs;
        // The sign bytes follow the 32 index bytes, one sign byte for each grid point of eight
        // values.
        const uint8_t * sg = b.qs + QK_K / 8;
        const int r = 2 * h;
        // Two bits from qh extend the index byte to 10 bits. r is even, so r and r + 1 share one
        // qh byte: for h = 3, r = 6 and both read qh[1], from bits 4-5 and 6-7.
        const int i0 = qs[r] | (((b.qh[r / 4] >> (2 * (r % 4))) & 3) << 8);
        const int i1 = qs[r + 1] | (((b.qh[r / 4] >> (2 * ((r + 1) % 4))) & 3) << 8);
        const int8x16_t w = signed_bytes(grid_pair(iq2s_grid[i0], iq2s_grid[i1]), sg[r], sg[r + 1]);
        return vmlaq_n_s32(acc, dot16(vdupq_n_s32(0), w, vld1q_s8(a + 16 * h)), half_weight(b.scales, h));
    }
    static float term(const block_iq2_s & b, const block_q8_K & y) { return int_term<iq2_s_fmt>(b, y); }
};

struct iq3_s_fmt : codebook<block_iq3_s, 1> {
    static constexpr int runs = 8;
    static int32x4_t run(const block_iq3_s & b, int g, int32x4_t acc, const int8_t * a) {
        const uint8_t * qs = b.qs;
        int idx[8];
        for (int p = 0; p < 8; p++) {
            // Bit p of the group's qh byte is the ninth bit of index p.
            idx[p] = qs[8 * g + p] | (((b.qh[g] >> p) & 1) << 8);
        }
        // Four sign bytes per group, each covering the eight values of two neighbouring grid
        // points.
        const uint8_t * sg = b.signs + 4 * g;
        const int8x16_t w0 = signed_bytes(grid_quad(iq3s_grid[idx[0]], iq3s_grid[idx[1]], iq3s_grid[idx[2]], iq3s_grid[idx[3]]), sg[0], sg[1]);
        const int8x16_t w1 = signed_bytes(grid_quad(iq3s_grid[idx[4]], iq3s_grid[idx[5]], iq3s_grid[idx[6]], iq3s_grid[idx[7]]), sg[2], sg[3]);
        // The 4-bit weight becomes an odd integer from 1 to 31: even groups use the low nibble of
        // a shared byte and odd groups the high one.
        const int ls = 2 * ((b.scales[g / 2] >> (4 * (g % 2))) & 15) + 1;
        return vmlaq_n_s32(acc, dot_pair(w0, a + 32 * g, w1, a + 32 * g + 16), ls);
    }
    static float term(const block_iq3_s & b, const block_q8_K & y) { return int_term<iq3_s_fmt>(b, y); }
};

// The shift terms from the activation's 16-value sums.
struct iq1_s_fmt : codebook<block_iq1_s, 1> {
    static float term(const block_iq1_s & b, const block_q8_K & y) {
        const int8_t * a = y.qs;
        const uint8_t * qs = b.qs;
        int32x4_t acc = vdupq_n_s32(0);
        int32_t B1 = 0;
        for (int g = 0; g < 8; g++) {
            // The word packs four 3-bit index extensions, a 3-bit weight and a shift sign in bit
            // 15. For 0x9005 the first index gains 0x500, the weight is 2 × 1 + 1 = 3 and the
            // shift is negative.
            const uint16_t qh = b.qh[g];
            const int8x16_t w0 = grid_pair(iq1s_grid[qs[4 * g] | ((qh & 7) << 8)], iq1s_grid[qs[4 * g + 1] | (((qh >> 3) & 7) << 8)]);
            const int8x16_t w1 = grid_pair(iq1s_grid[qs[4 * g + 2] | (((qh >> 6) & 7) << 8)], iq1s_grid[qs[4 * g + 3] | (((qh >> 9) & 7) << 8)]);
            const int ls = 2 * ((qh >> 12) & 7) + 1;
            acc = vmlaq_n_s32(acc, dot_pair(w0, a + 32 * g, w1, a + 32 * g + 16), ls);
            const int32_t bsum = y.bsums[2 * g] + y.bsums[2 * g + 1];
            // Every level of the group is shifted by the same signed eighth, so the shift's share
            // is just the weighted activation sum. It stays an integer until the return.
            B1 += ls * (qh & 0x8000 ? -bsum : bsum);
        }
        // The factor 0.125 turns the collected sums into the shift's share, fused onto the level
        // sum in one rounding.
        return fmaf((float) B1, 0.125f, (float) lanes_int(acc));
    }
};

// The shift signs of two runs select one of four +1 / -1 patterns, dotted
// with the activations beside the levels.
struct iq1_m_fmt {
    using block = block_iq1_m;
    // Declares its own members in place of deriving from codebook, because its scale is scattered
    // over other fields and not kept in a d of its own.
    static constexpr float factor = 1.0f;
    static float scale(const block_iq1_m & b) {
        uint16_t sc[4];
        memcpy(sc, b.scales, sizeof sc);
        // The top nibbles of the four scale words form one half-precision value, lowest nibble
        // first. Nibbles 0, 0, 0xC and 3 give 0x3C00, which is 1.0.
        const uint16_t dh = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
        return h2f((vorn_half) dh);
    }
    static float term(const block_iq1_m & b, const block_q8_K & y) {
        // Eight bytes of +1 or eight of -1, picked by a shift bit.
        static const uint64_t shift_half[2] = {0x0101010101010101ull, 0xffffffffffffffffull};
        const int8_t * a = y.qs;
        const uint8_t * qs = b.qs;
        uint16_t sc[4];
        memcpy(sc, b.scales, sizeof sc);
        int32x4_t acc = vdupq_n_s32(0), acc1 = vdupq_n_s32(0);
        for (int h = 0; h < 16; h++) {
            const uint8_t qh = b.qh[h];
            // Each nibble of qh serves eight values: three bits extend the grid index and the
            // fourth is the shift sign. The two halves of a run can therefore shift in opposite
            // directions, which a single 16-value sum could not express.
            const int8x16_t w = grid_pair(iq1s_grid[qs[2 * h] | ((qh & 7) << 8)], iq1s_grid[qs[2 * h + 1] | (((qh >> 4) & 7) << 8)]);
            const int8x16_t sg = grid_pair(shift_half[(qh >> 3) & 1], shift_half[(qh >> 7) & 1]);
            const int8x16_t av = vld1q_s8(a + 16 * h);
            // Four 3-bit weights fill the low 12 bits of each scale word, leaving the top nibble
            // to scale(). Run 5 reads bits 3 to 5 of sc[1].
            const int ls = 2 * ((sc[h / 4] >> (3 * (h % 4))) & 7) + 1;
            acc = vmlaq_n_s32(acc, dot16(vdupq_n_s32(0), w, av), ls);
            // Levels and shifts use the same weight but separate accumulators, since only the
            // shifts are multiplied by 0.125.
            acc1 = vmlaq_n_s32(acc1, dot16(vdupq_n_s32(0), sg, av), ls);
        }
        return fmaf((float) lanes_int(acc1), 0.125f, (float) lanes_int(acc));
    }
};

} // namespace

// Gives each codebook format an entry point with the common dot-product signature. These compute
// one product per call and ignore the strides.
#define VORN_ARM_CODEBOOK(name, F)                                                                             \
    void vorn_vec_dot_##name##_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,  \
                                    size_t by, int nrc) {                                                     \
        VORN_UNUSED(bs); VORN_UNUSED(bx); VORN_UNUSED(by); VORN_UNUSED(nrc);                                   \
        s[0] = codebook_dot<F>(n, vx, vy);                                                                     \
    }

VORN_ARM_CODEBOOK(iq2_xxs, iq2_xxs_fmt)
VORN_ARM_CODEBOOK(iq2_xs, iq2_xs_fmt)
VORN_ARM_CODEBOOK(iq2_s, iq2_s_fmt)
VORN_ARM_CODEBOOK(iq3_xxs, iq3_xxs_fmt)
VORN_ARM_CODEBOOK(iq3_s, iq3_s_fmt)
VORN_ARM_CODEBOOK(iq1_s, iq1_s_fmt)
VORN_ARM_CODEBOOK(iq1_m, iq1_m_fmt)

vorn_form_qdot vorn_qdot_arm(enum vorn_type type) {
    switch (type) {
// Expands the shared type list to one case per format, pairing its routine with the number of rows
// it takes per call. A type outside the list falls to the default and gets a null routine with 0
// rows.
#define VORN_QDOT_ENTRY(t, name, rows) \
    case VORN_TYPE_##t: return {vorn_vec_dot_##name, rows};
        VORN_QDOT_TYPES(VORN_QDOT_ENTRY)
#undef VORN_QDOT_ENTRY
        default: return {nullptr, 0};
    }
}

#endif
