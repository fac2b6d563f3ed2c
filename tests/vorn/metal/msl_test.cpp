// The shading-language stand-in header: half and bfloat rounding against a
// double-precision model, and the vector constructors, swizzles and
// operators the shader text uses.

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>

#include "platform/metal/msl.h"

using namespace metal;

namespace {

// x rounded to nearest even with `bits` significand bits (hidden bit
// included), exponents below `emin` as subnormals, overflow past `emax` to
// infinity: the plain definition, in double.
double round_model(double x, int bits, int emin, int emax) {
    // ilogb has no usable exponent for these inputs, so they leave unrounded; a zero also keeps
    // its sign this way.
    if (x == 0 || isnan(x) || isinf(x)) return x;
    const double ax = fabs(x);
    int e = ilogb(ax);
    // Below the normal range the exponent stops at emin, which fixes the step: for half it stays
    // 2^-24 however small x gets.
    if (e < emin) e = emin;
    // The distance between neighbouring values at this exponent. For half at 1.0, e is 0 and the
    // step is 2^-10.
    const double ulp = ldexp(1.0, e - (bits - 1));
    double q = ax / ulp;
    const double fl = floor(q), rest = q - fl;
    // Dividing by a power of two loses nothing here, so a remainder of exactly 0.5 is a true tie.
    // 1 + 3 * 2^-11 in half gives q = 1025.5; 1025 is odd, so it goes up to 1026, which is 1 +
    // 2^-9.
    q = rest > 0.5 ? fl + 1 : rest < 0.5 ? fl : (fmod(fl, 2.0) == 0 ? fl : fl + 1);
    double r = q * ulp;
    // All significand bits set at the top exponent: for half, (2 - 2^-10) * 2^15 = 65504.
    const double max_finite = ldexp(2.0 - ldexp(1.0, 1 - bits), emax);
    // Overflow is judged after rounding, not before. 65519 is 2047.47 steps of 32 and comes back
    // to 65504, while 65520 is 2047.5 steps, ties up to 65536 and becomes infinity.
    if (r > max_finite) r = INFINITY;
    // The rounding worked on the magnitude, so both signs round alike and a negative value that
    // underflows ends as -0.
    return copysign(r, x);
}
double half_model(double x) { return round_model(x, 11, -14, 15); }
double bf16_model(double x) { return round_model(x, 8, -126, 127); }

// Each row holds a result written by hand and checks both the header and the model against it, so
// the random tests below can lean on the model.
TEST(MslHalf, RoundsToNearestEvenWithSubnormalsAndOverflow) {
    const struct { double in, out; } cases[] = {
        {1.0, 1.0},
        {1.0 + ldexp(1, -11), 1.0},                                 // tie, even below
        {1.0 + 3 * ldexp(1, -11), 1.0 + ldexp(1, -9)},              // tie, even above
        {1.0 + ldexp(1, -11) + ldexp(1, -20), 1.0 + ldexp(1, -10)}, // just above a tie
        {65504.0, 65504.0},
        {65519.0, 65504.0},
        {65520.0, INFINITY},                                        // rounds past the largest
        {-70000.0, -INFINITY},
        {ldexp(1, -14), ldexp(1, -14)},                             // smallest normal
        {ldexp(1, -24), ldexp(1, -24)},                             // smallest subnormal
        {ldexp(1, -25), 0.0},                                       // tie to zero
        {3 * ldexp(1, -26), ldexp(1, -24)},
        {3 * ldexp(1, -25), 2 * ldexp(1, -24)},                     // subnormal tie, to even
        {ldexp(1, -26), 0.0},
        {-ldexp(1, -24), -ldexp(1, -24)},
        {0.1, 0.0999755859375},
    };
    for (const auto & c : cases) {
        const float got = half(static_cast<float>(c.in));
        EXPECT_EQ(static_cast<double>(got), c.out) << "input " << c.in;
        EXPECT_EQ(half_model(c.in), c.out) << "model at " << c.in;
    }
    // The table cannot see the sign of a zero, since -0.0 == 0.0, nor match a NaN, which equals
    // nothing; both need their own checks.
    const float neg_zero = half(-0.0f);
    EXPECT_TRUE(signbit(neg_zero));
    const float nan = half(NAN);
    EXPECT_TRUE(isnan(nan));
    EXPECT_EQ(half(INFINITY).bits, 0x7c00);
}

TEST(MslHalf, ConversionAndArithmeticMatchTheModelOverManyValues) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    // The exponents run past both ends of half: values near 2^-27 round to zero and those from
    // 2^16 up become infinite.
    std::uniform_int_distribution<int> expo(-27, 17);
    for (int i = 0; i < 20000; ++i) {
        const float a = ldexpf(mant(rng), expo(rng)) * (i & 1 ? -1.0f : 1.0f);
        // Integer division narrows the exponent to -13..8, so b stays positive, finite and a
        // normal half. The quotient and root are then defined, and even an infinite or zero ha
        // yields no NaN, which ASSERT_EQ would reject.
        const float b = ldexpf(mant(rng), expo(rng) / 2);
        ASSERT_EQ(static_cast<double>(float(half(a))), half_model(a)) << a;
        const half ha = a, hb = b;
        // The model starts from the operands as already rounded to half, so only the rounding of
        // the result is compared. Double holds their sums and products exactly, and has bits
        // enough that rounding a quotient or root twice does not change the half.
        const double da = float(ha), db = float(hb);
        ASSERT_EQ(static_cast<double>(float(ha + hb)), half_model(da + db)) << a << " + " << b;
        ASSERT_EQ(static_cast<double>(float(ha * hb)), half_model(da * db)) << a << " * " << b;
        ASSERT_EQ(static_cast<double>(float(ha / hb)), half_model(da / db)) << a << " / " << b;
        ASSERT_EQ(static_cast<double>(float(half(metal::sqrt(hb)))), half_model(sqrt(db))) << b;
    }
    // Every half converts to float and back unchanged.
    for (uint32_t b = 0; b < 0x10000; ++b) {
        const half h = half::from_bits(static_cast<uint16_t>(b));
        const float f = h;
        if (isnan(f)) continue;
        // Comparing bits rather than values keeps 0x8000 (-0) apart from 0x0000, which a float
        // comparison would treat as equal.
        ASSERT_EQ(half(f).bits, b);
    }
}

TEST(MslHalf, MixedOperandsPromoteToFloat) {
    const half h = 1.0f;
    const float third = 1.0f / 3.0f;
    auto sum = h + third;  // float + half is float: no rounding to half
    static_assert(std::is_same_v<decltype(sum), float>);
    // The value shows the promotion as well: a sum rounded to half would be 1.3330078125, not the
    // float nearest 4/3.
    EXPECT_EQ(sum, 1.0f + third);
    auto twice = h * 2;    // an int operand converts to half
    static_assert(std::is_same_v<decltype(twice), half>);
    EXPECT_EQ(float(twice), 2.0f);
}

// With 8 significand bits the step above 1.0 is 2^-7, so 2^-8 is the tie. As for half, the
// hand-written rows come first and the random comparison with the model follows.
TEST(MslBfloat, RoundsToNearestEven) {
    const struct { double in, out; } cases[] = {
        {1.0, 1.0},
        {1.0 + ldexp(1, -8), 1.0},                      // tie, even below
        {1.0 + 3 * ldexp(1, -8), 1.0 + ldexp(1, -6)},   // tie, even above
        {1.0 + ldexp(1, -8) + ldexp(1, -20), 1.0 + ldexp(1, -7)},
        {3.4e38, INFINITY},                              // past the largest finite and a half step
        {ldexp(1, -130), ldexp(1, -130)},               // float subnormals stay
    };
    for (const auto & c : cases) {
        EXPECT_EQ(static_cast<double>(float(bfloat(static_cast<float>(c.in)))), c.out) << c.in;
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    // Exponents below -126 give float subnormals. ldexpf may drop low bits there, but the model
    // receives the same a, so the comparison still holds.
    std::uniform_int_distribution<int> expo(-130, 127);
    for (int i = 0; i < 20000; ++i) {
        const float a = ldexpf(mant(rng), expo(rng));
        ASSERT_EQ(static_cast<double>(float(bfloat(a))), bf16_model(a)) << a;
    }
    EXPECT_TRUE(isnan(float(bfloat(NAN))));
}

// Brings vectors of any element type to one comparable form. The integers used in these tests are
// small enough for float to hold exactly.
template <typename V> std::vector<float> elems(const V & v) {
    std::vector<float> r;
    for (int i = 0; i < V::size; ++i) r.push_back(static_cast<float>(v[i]));
    return r;
}

TEST(MslVector, ConstructorForms) {
    // Every element across the four sources is different, so a swapped, repeated or dropped one
    // shows up in the result.
    const float4 a(1, 2, 3, 4), b(5, 6, 7, 8);
    const float3 c(9, 10, 11);
    const float2 d(12, 13);
    const struct { std::vector<float> got, want; const char * form; } cases[] = {
        {elems(float4(a.xy, b.xy)), {1, 2, 5, 6}, "float4(a.xy, b.xy)"},
        {elems(float4(a.zw, b.yx)), {3, 4, 6, 5}, "float4(a.zw, b.yx)"},
        {elems(float4(2.5f)), {2.5f, 2.5f, 2.5f, 2.5f}, "float4(scalar)"},
        {elems(float4(c, 1.0f)), {9, 10, 11, 1}, "float4(float3, w)"},
        {elems(float4(0.0f, d, 1.0f)), {0, 12, 13, 1}, "float4(x, float2, w)"},
        {elems(float4(d, d)), {12, 13, 12, 13}, "float4(float2, float2)"},
        {elems(float3(a.xyz)), {1, 2, 3}, "float3(a.xyz)"},
        {elems(float3(a.yzw)), {2, 3, 4}, "float3(a.yzw)"},
        {elems(float4(a.wzyx)), {4, 3, 2, 1}, "a.wzyx"},
        {elems(float2(a.zw)), {3, 4}, "float2(a.zw)"},
        {elems(float2(a.xx)), {1, 1}, "float2(a.xx)"},
        {elems(float3(c.zyx)), {11, 10, 9}, "c.zyx"},
        {elems(float3(d, 7.0f)), {12, 13, 7}, "float3(float2, z)"},
        {elems(float4(half4(a))), {1, 2, 3, 4}, "float4(half4)"},
        {elems(float4(int4(-1, 2, -3, 4))), {-1, 2, -3, 4}, "float4(int4)"},
        {elems(float4(packed_float4(a))), {1, 2, 3, 4}, "float4(packed_float4)"},
        {elems(float2(c.xz)), {9, 11}, "c.xz"},
    };
    // Comparing std::vector values checks the number of elements along with their order.
    for (const auto & t : cases) EXPECT_EQ(t.got, t.want) << t.form;

    // Conversion to a narrower element type rounds each element.
    const half4 h = half4(float4(1.0f + 1.0f / 4096, 0.1f, 65520.0f, -2.0f));
    // 1 + 2^-12 is a quarter of a half step above 1.0 and drops back to it; 65520 is the tie that
    // goes to infinity.
    EXPECT_EQ(elems(h), (std::vector<float>{1.0f, 0.0999755859375f, INFINITY, -2.0f}));
}

TEST(MslVector, SwizzleAssignmentAndOperators) {
    // Each statement changes the a left by the one before, so the expected values depend on this
    // order.
    float4 a(1, 2, 3, 4);
    a.xy = float2(10, 20);
    EXPECT_EQ(elems(a), (std::vector<float>{10, 20, 3, 4}));
    // Elements pair up in the order the swizzle names them: w takes x (10) and z takes y (20).
    a.wz = a.xy;
    EXPECT_EQ(elems(a), (std::vector<float>{10, 20, 20, 10}));
    a.zw += 1.0f;
    EXPECT_EQ(elems(a), (std::vector<float>{10, 20, 21, 11}));
    a.x = 0;
    a[1] = -1;
    EXPECT_EQ(elems(a), (std::vector<float>{0, -1, 21, 11}));

    const float4 b(1, 2, 4, 8);
    EXPECT_EQ(elems(b * 2.0f), (std::vector<float>{2, 4, 8, 16}));
    EXPECT_EQ(elems(1.0f / b), (std::vector<float>{1, 0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(elems(b.xy + b.zw), (std::vector<float>{5, 10}));
    EXPECT_EQ(elems(-b), (std::vector<float>{-1, -2, -4, -8}));
    float4 c = b;
    c *= b;
    // The scalar applies to every element: the squares 1, 4, 16, 64 become 0, 3, 15, 63.
    c -= 1;
    EXPECT_EQ(elems(c), (std::vector<float>{0, 3, 15, 63}));

    const int4 i(7, -8, 9, 10);
    EXPECT_EQ(elems(i % 4), (std::vector<float>{3, 0, 1, 2}));
    EXPECT_EQ(elems(uint4(16, 32, 64, 128) >> 4), (std::vector<float>{1, 2, 4, 8}));
    // The negative element is masked in two's complement: the low two bits of -8 are clear, giving
    // 0.
    EXPECT_EQ(elems(i & 3), (std::vector<float>{3, 0, 1, 2}));

    const bool4 lt = b < 3.0f;
    EXPECT_TRUE(lt.x && lt.y && !lt.z && !lt.w);
    EXPECT_TRUE(any(lt));
    EXPECT_FALSE(all(lt));
    EXPECT_TRUE(all(b == b));
    // The condition comes last, and a true lane takes the second argument, the reverse of ?:
    // order. Lanes 1 and 2 are below 3, so they become zero.
    EXPECT_EQ(elems(select(b, float4(0.0f), lt)), (std::vector<float>{0, 0, 4, 8}));

    EXPECT_EQ(dot(b, b), 85.0f);
    EXPECT_EQ(elems(max(b, 3.0f)), (std::vector<float>{3, 3, 4, 8}));
    EXPECT_EQ(elems(clamp(b, 2.0f, 4.0f)), (std::vector<float>{2, 2, 4, 4}));
    EXPECT_EQ(elems(metal::sqrt(float4(1, 4, 9, 16))), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(as_type<uint>(1.0f), 0x3f800000u);
    EXPECT_EQ(as_type<float>(0x40000000u), 2.0f);
    // The first element lands in the low 16 bits: 0x3c00 is 1.0 and 0x4000 above it is 2.0.
    EXPECT_EQ(as_type<uint>(half2(1.0f, 2.0f)), 0x40003c00u);
}

// A plain three-element vector takes the room and alignment of four, while a packed one has no
// padding and aligns only as its element does. Data laid out with these types shifts if either
// rule changes.
TEST(MslVector, LayoutOfPlainAndPackedTypes) {
    const struct { size_t size, align, want_size, want_align; const char * name; } cases[] = {
        {sizeof(float2), alignof(float2), 8, 8, "float2"},
        {sizeof(float3), alignof(float3), 16, 16, "float3"},
        {sizeof(float4), alignof(float4), 16, 16, "float4"},
        {sizeof(packed_float3), alignof(packed_float3), 12, 4, "packed_float3"},
        {sizeof(packed_float4), alignof(packed_float4), 16, 4, "packed_float4"},
        {sizeof(half4), alignof(half4), 8, 8, "half4"},
        {sizeof(half3), alignof(half3), 8, 8, "half3"},
        {sizeof(packed_half3), alignof(packed_half3), 6, 2, "packed_half3"},
        {sizeof(uchar4), alignof(uchar4), 4, 4, "uchar4"},
        {sizeof(half), alignof(half), 2, 2, "half"},
        {sizeof(bfloat4), alignof(bfloat4), 8, 8, "bfloat4"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(c.size, c.want_size) << c.name;
        EXPECT_EQ(c.align, c.want_align) << c.name;
    }
    // A packed vector over a byte buffer reads the elements in order.
    const float raw[3] = {1, 2, 3};
    packed_float3 p;
    // The copy relies on the packed size of 12 bytes, the same as raw; the 16 bytes of a float3
    // would read past the array.
    memcpy(static_cast<void *>(&p), raw, sizeof p);
    const float3 q = p;
    EXPECT_EQ(elems(q), (std::vector<float>{1, 2, 3}));
}

} // namespace
