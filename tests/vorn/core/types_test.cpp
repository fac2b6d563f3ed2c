/*
 * Checks the table of tensor types and the conversions between singles and the two 16-bit float
 * formats. The table is compared with a literal copy, including which types have row conversions,
 * and these can only be registered before the table is first read. Half conversions are compared
 * with slow references written in double arithmetic, so that a mistake in the bit handling is not
 * repeated in the expected value. Where the input has 16 bits all 65,536 patterns are run; singles
 * are sampled or placed on and beside the rounding ties. Last, the row routines must match the
 * scalar functions element by element.
 */
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// `blck` is the number of elements in a block and `bytes` the size of that block. Both are 0 for
// retired codes, which keep a name but cannot hold data.
struct type_row { vorn_type type; const char * name; int64_t blck; size_t bytes; bool quantized; };

// One row for each type code. Adding a type means adding its row, or the count check in
// TableRowsAsListed fails. Codes 4 and 5 are written as casts and share one name.
const type_row type_rows[] = {
    {VORN_TYPE_F32, "f32", 1, 4, false},       {VORN_TYPE_F16, "f16", 1, 2, false},
    {VORN_TYPE_Q4_0, "q4_0", 32, 18, true},    {VORN_TYPE_Q4_1, "q4_1", 32, 20, true},
    {(vorn_type) 4, "DEPRECATED", 0, 0, false}, {(vorn_type) 5, "DEPRECATED", 0, 0, false},
    {VORN_TYPE_Q5_0, "q5_0", 32, 22, true},    {VORN_TYPE_Q5_1, "q5_1", 32, 24, true},
    {VORN_TYPE_Q8_0, "q8_0", 32, 34, true},    {VORN_TYPE_Q8_1, "q8_1", 32, 36, true},
    {VORN_TYPE_Q2_K, "q2_K", 256, 84, true},   {VORN_TYPE_Q3_K, "q3_K", 256, 110, true},
    {VORN_TYPE_Q4_K, "q4_K", 256, 144, true},  {VORN_TYPE_Q5_K, "q5_K", 256, 176, true},
    {VORN_TYPE_Q6_K, "q6_K", 256, 210, true},  {VORN_TYPE_Q8_K, "q8_K", 256, 292, true},
    {VORN_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true}, {VORN_TYPE_IQ2_XS, "iq2_xs", 256, 74, true},
    {VORN_TYPE_IQ3_XXS, "iq3_xxs", 256, 98, true}, {VORN_TYPE_IQ1_S, "iq1_s", 256, 50, true},
    {VORN_TYPE_IQ4_NL, "iq4_nl", 32, 18, true},  {VORN_TYPE_IQ3_S, "iq3_s", 256, 110, true},
    {VORN_TYPE_IQ2_S, "iq2_s", 256, 82, true},   {VORN_TYPE_IQ4_XS, "iq4_xs", 256, 136, true},
    {VORN_TYPE_I8, "i8", 1, 1, false},   {VORN_TYPE_I16, "i16", 1, 2, false},
    {VORN_TYPE_I32, "i32", 1, 4, false}, {VORN_TYPE_I64, "i64", 1, 8, false},
    {VORN_TYPE_F64, "f64", 1, 8, false}, {VORN_TYPE_IQ1_M, "iq1_m", 256, 56, true},
    {VORN_TYPE_BF16, "bf16", 1, 2, false},
    {VORN_TYPE_Q4_0_4_4, "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {VORN_TYPE_Q4_0_4_8, "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {VORN_TYPE_Q4_0_8_8, "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, false},
    {VORN_TYPE_TQ1_0, "tq1_0", 256, 54, true}, {VORN_TYPE_TQ2_0, "tq2_0", 256, 66, true},
    {VORN_TYPE_IQ4_NL_4_4, "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {VORN_TYPE_IQ4_NL_4_8, "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {VORN_TYPE_IQ4_NL_8_8, "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, false},
    {VORN_TYPE_MXFP4, "mxfp4", 32, 17, true}, {VORN_TYPE_NVFP4, "nvfp4", 64, 36, true},
    {VORN_TYPE_Q1_0, "q1_0", 128, 18, true},  {VORN_TYPE_Q2_0, "q2_0", 64, 18, true},
};

// Reference conversions in double precision, independent of the bit tricks.
double half_value(uint16_t h) {
    // One sign bit, five exponent bits with a bias of 15, ten fraction bits.
    const int sign = h >> 15, exp = (h >> 10) & 31, frac = h & 1023;
    double mag;
    // Subnormals have no implied leading 1: frac / 1024 * 2^-14 is frac * 2^-24, so pattern 1 is
    // 2^-24.
    if (exp == 0) mag = std::ldexp((double) frac, -24);
    else if (exp == 31) mag = frac ? NAN : INFINITY;
    else mag = std::ldexp(1.0 + frac / 1024.0, exp - 15);
    // Negating also turns 0.0 into -0.0, so pattern 0x8000 keeps its sign.
    return sign ? -mag : mag;
}

// Round to nearest half, ties to even, by search over the finite halves.
uint16_t half_nearest(double x) {
    // signbit sees the sign of -0.0, which x < 0 would miss. x must not be NaN, since the
    // comparisons below would all be false.
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(x);
    // 65520 lies midway between the largest half, 65504, and 65536, the next step if the exponent
    // could go on. The pattern of 65504 is odd, so the tie goes up to infinity.
    if (a >= 65520.0) return sign | 0x7C00;
    // Without the sign, patterns rise in the same order as their values, so a binary search over
    // the patterns works. half_value(lo) <= a holds throughout, starting from pattern 0.
    uint32_t lo = 0, hi = 0x7BFF;  // largest m with half_value(m) <= a
    while (lo < hi) {
        // Rounded up: with hi = lo + 1 a mid rounded down would equal lo, and the loop would never
        // end.
        const uint32_t mid = (lo + hi + 1) / 2;
        if (half_value((uint16_t) mid) <= a) lo = mid; else hi = mid - 1;
    }
    // Here a lies from 65504 up to but not including 65520, so it rounds down; the next pattern is
    // infinity, not a neighbour to measure against.
    if (lo == 0x7BFF) return sign | 0x7BFF;
    const double below = a - half_value((uint16_t) lo), above = half_value((uint16_t) (lo + 1)) - a;
    // On a tie the pattern with its last bit clear wins, which is `lo` or the one above it.
    if (below < above || (below == above && (lo & 1) == 0)) return sign | (uint16_t) lo;
    return sign | (uint16_t) (lo + 1);
}

// memcpy takes the bits as they are, without the undefined behaviour of a pointer cast, so NaN
// patterns can be compared exactly.
uint32_t bits_of(float f) { uint32_t w; std::memcpy(&w, &f, 4); return w; }
float float_of(uint32_t w) { float f; std::memcpy(&f, &w, 4); return f; }

} // namespace

TEST(Types, TableRowsAsListed) {
    ASSERT_EQ(std::size(type_rows), (size_t) VORN_TYPE_COUNT);
    for (const auto & row : type_rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(vorn_type_name(row.type), row.name);
        EXPECT_EQ(vorn_blck_size(row.type), row.blck);
        EXPECT_EQ(vorn_type_size(row.type), row.bytes);
        EXPECT_EQ(vorn_is_quantized(row.type), row.quantized);
        // Compares the pointers, not the text: both must hand out the same string.
        EXPECT_EQ(vorn_get_type_traits(row.type)->type_name, vorn_type_name(row.type));
        if (row.blck == 0) {
            // With a block size of 0 there is nothing to divide by, so a retired type has to
            // answer 0.
            EXPECT_EQ(vorn_row_size(row.type, 256), 0u);
        }
    }
    EXPECT_NE(vorn_get_type_traits(VORN_TYPE_F16)->to_float, nullptr);
    EXPECT_NE(vorn_get_type_traits(VORN_TYPE_BF16)->from_float_ref, nullptr);
    // F32 needs no conversion and has a null entry, so code using to_float must expect null.
    EXPECT_EQ(vorn_get_type_traits(VORN_TYPE_F32)->to_float, nullptr);
}

// The quantised formats' row conversions come from the quantisation library's
// registration: every type gets exactly the ones its format has, and they
// are the format's own (a q8_0 block written and read back).
TEST(Types, RowConversionsArriveFromTheirFormatLibrary) {
    // Formats that can be read back to floats but have no reference writer.
    const vorn_type to_only[] = {VORN_TYPE_IQ2_XXS, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ1_S, VORN_TYPE_IQ1_M};
    for (const auto & row : type_rows) {
        SCOPED_TRACE(row.name);
        const bool plain_float = row.type == VORN_TYPE_F16 || row.type == VORN_TYPE_BF16;
        const bool dequant_only = std::find(std::begin(to_only), std::end(to_only), row.type) != std::end(to_only);
        // What is left out falls into two groups: Q8_1 can only be written, as the second check
        // below says, while Q8_K, F32, F64, the integers and the retired codes have neither
        // direction.
        const bool both = plain_float || (row.quantized && !dequant_only && row.type != VORN_TYPE_Q8_1 && row.type != VORN_TYPE_Q8_K);
        const vorn_type_traits * t = vorn_get_type_traits(row.type);
        EXPECT_EQ(t->to_float != nullptr, both || dequant_only);
        EXPECT_EQ(t->from_float_ref != nullptr, both || row.type == VORN_TYPE_Q8_1);
    }

    std::vector<float> x(32), y(32);
    for (int i = 0; i < 32; i++) x[i] = (float) (i - 16);  // exact in q8_0: scale 16/127 rounds each back
    std::vector<uint8_t> block(vorn_type_size(VORN_TYPE_Q8_0));
    vorn_get_type_traits(VORN_TYPE_Q8_0)->from_float_ref(x.data(), block.data(), 32);
    vorn_get_type_traits(VORN_TYPE_Q8_0)->to_float(block.data(), y.data(), 32);
    // The largest magnitude is 16, so one step is 16/127, about 0.126, and rounding is off by at
    // most half a step, 0.063.
    for (int i = 0; i < 32; i++) EXPECT_NEAR(y[i], x[i], 0.07f) << i;
}

// The conversions are fixed once the table has been read: kernels hold them.
TEST(TypesDeathTest, LateRegistrationIsFatal) {
    (void) vorn_get_type_traits(VORN_TYPE_Q4_0);
    // The read just above closes registration, so the result does not depend on which tests ran
    // before.
    EXPECT_DEATH(vorn_type_register_rows(VORN_TYPE_Q4_0, nullptr, nullptr),
                 "type q4_0: row conversions registered after the type table was first read");
}

TEST(Types, RowSizes) {
    // 64 elements are two blocks of 18 bytes.
    EXPECT_EQ(vorn_row_size(VORN_TYPE_Q4_0, 64), 36u);
    EXPECT_EQ(vorn_row_size(VORN_TYPE_Q2_K, 256), 84u);
    EXPECT_EQ(vorn_row_size(VORN_TYPE_F16, 3), 6u);
    // Bytes per element: 34 / 32 here and 18 / 32 for Q4_0.
    EXPECT_DOUBLE_EQ(vorn_type_sizef(VORN_TYPE_Q8_0), 1.0625);
    EXPECT_DOUBLE_EQ(vorn_type_sizef(VORN_TYPE_Q4_0), 0.5625);
}

TEST(Types, FileTypeCodes) {
    // File codes are numbered apart from vorn_type: 29 is already unknown here, while type codes
    // run up to 42. A code must therefore be mapped, not cast.
    const std::pair<int, vorn_type> codes[] = {
        {0, VORN_TYPE_F32}, {1, VORN_TYPE_F16}, {2, VORN_TYPE_Q4_0}, {3, VORN_TYPE_Q4_1},
        {7, VORN_TYPE_Q8_0}, {8, VORN_TYPE_Q5_0}, {9, VORN_TYPE_Q5_1}, {10, VORN_TYPE_Q2_K},
        {14, VORN_TYPE_Q6_K}, {15, VORN_TYPE_IQ2_XXS}, {18, VORN_TYPE_IQ1_S}, {19, VORN_TYPE_IQ4_NL},
        {22, VORN_TYPE_IQ4_XS}, {23, VORN_TYPE_IQ1_M}, {24, VORN_TYPE_BF16}, {25, VORN_TYPE_MXFP4},
        {26, VORN_TYPE_NVFP4}, {27, VORN_TYPE_Q1_0}, {28, VORN_TYPE_Q2_0},
    };
    for (auto [code, type] : codes) EXPECT_EQ(vorn_ftype_to_vorn_type(code), type) << code;
}

TEST(TypesDeathTest, UnknownFileTypeCodesStop) {
    // Three gaps in the numbering, the first code past the end, and a negative one.
    for (int code : {4, 5, 6, 29, -1}) {
        EXPECT_DEATH(vorn_ftype_to_vorn_type(code), "VORN_ASSERT\\(wtype != VORN_TYPE_COUNT\\) failed") << code;
    }
}

TEST(TypesDeathTest, OutOfRangeTypeCodeIsFatalNotARead) {
    // 43 is the number of types, so it is the first index past the table; the check has to come
    // before the lookup.
    EXPECT_DEATH(vorn_type_size((vorn_type) 43), "type >= 0 && type < VORN_TYPE_COUNT");
    EXPECT_DEATH(vorn_type_name((vorn_type) -1), "type >= 0 && type < VORN_TYPE_COUNT");
    EXPECT_DEATH(vorn_row_size((vorn_type) 1000, 32), "type >= 0 && type < VORN_TYPE_COUNT");
}

TEST(Half, EveryPatternWidensExactly) {
    for (uint32_t h = 0; h < 65536; h++) {
        const float f = vorn_fp16_to_fp32((vorn_fp16_t) h);
        const double expect = half_value((uint16_t) h);
        if (std::isnan(expect)) {
            // NaN equals nothing, itself included, so only its being NaN and its sign can be
            // compared.
            ASSERT_TRUE(std::isnan(f)) << h;
            ASSERT_EQ(bits_of(f) >> 31, h >> 15) << h;
        } else {
            ASSERT_EQ((double) f, expect) << h;
            // The comparison above takes -0.0 and 0.0 as equal, so the sign needs its own check.
            ASSERT_EQ(std::signbit(f), (h >> 15) != 0) << h;
        }
    }
}

TEST(Half, EveryPatternRoundTripsAndMidpointsRoundToEven) {
    for (uint32_t h = 0; h < 65536; h++) {
        const uint16_t hh = (uint16_t) h;
        const bool is_nan = (hh & 0x7C00) == 0x7C00 && (hh & 0x3FF);
        if (is_nan) {
            // The payload of a NaN is dropped and only the sign kept: 0x7C01 comes back as 0x7E00.
            ASSERT_EQ(vorn_fp32_to_fp16(vorn_fp16_to_fp32(hh)), (hh & 0x8000) | 0x7E00) << h;
            continue;
        }
        ASSERT_EQ(vorn_fp32_to_fp16(vorn_fp16_to_fp32(hh)), hh) << h;
        // the midpoint to the next half up rounds to the even one of the two
        if ((hh & 0x7FFF) < 0x7BFF) {
            // For negative patterns hh + 1 is the neighbour further from zero, so one formula
            // serves both signs. From 0x3C01 the tie goes up to 0x3C02; from 0x3C00 it stays. The
            // largest finite half is left out because its neighbour is infinity.
            const double lo = half_value(hh), hi = half_value((uint16_t) (hh + 1));
            const double mid = (lo + hi) / 2;
            const float fmid = (float) mid;  // exact: halves have 11 significant bits
            const uint16_t even = (hh & 1) == 0 ? hh : (uint16_t) (hh + 1);
            ASSERT_EQ(vorn_fp32_to_fp16(fmid), even) << h;
            // just either side of the midpoint rounds to the nearer neighbour
            ASSERT_EQ(vorn_fp32_to_fp16(std::nextafter(fmid, (float) lo)), hh) << h;
            ASSERT_EQ(vorn_fp32_to_fp16(std::nextafter(fmid, (float) hi)), (uint16_t) (hh + 1)) << h;
        }
    }
}

TEST(Half, EdgeCases) {
    EXPECT_EQ(vorn_fp32_to_fp16(65504.0f), 0x7BFF);
    // Just under the tie at 65520, so it still rounds down to 65504.
    EXPECT_EQ(vorn_fp32_to_fp16(65519.99f), 0x7BFF);
    EXPECT_EQ(vorn_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(vorn_fp32_to_fp16(-0.0f), 0x8000);
    // 2^-25 is half the smallest half, a tie between patterns 0 and 1 that goes to the even 0. One
    // and a half times as much is nearer to 1.
    EXPECT_EQ(vorn_fp32_to_fp16(std::ldexp(1.0f, -25)), 0x0000);
    EXPECT_EQ(vorn_fp32_to_fp16(1.5f * std::ldexp(1.0f, -25)), 0x0001);
    EXPECT_EQ(vorn_fp32_to_fp16(INFINITY), 0x7C00);
    EXPECT_EQ(vorn_fp32_to_fp16(-1e30f), 0xFC00);
    EXPECT_EQ(vorn_fp32_to_fp16(float_of(0x7F800001)), 0x7E00);
    EXPECT_EQ(vorn_fp32_to_fp16(float_of(0xFFC12345)), 0xFE00);
    EXPECT_EQ(vorn_fp32_to_fp16(float_of(0x00000001)), 0x0000);  // subnormal single
    EXPECT_EQ(vorn_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(vorn_fp16_to_fp32(0x7C00), INFINITY);
    EXPECT_EQ(vorn_fp16_to_fp32(0x3C00), 1.0f);
}

TEST(Half, SampledSinglesRoundToNearestEven) {
    // a spread of singles across the half range, checked against a search
    uint32_t state = 12345;
    for (int i = 0; i < 20000; i++) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits give a fraction from 0 up to but not including 1, which a single holds
        // exactly. The exponent runs from -28 to 15, so the samples reach below the smallest half
        // but stay under 32768; overflow is left to EdgeCases. The lowest bit picks the sign.
        const float f = std::ldexp((float) (state >> 8) / (float) (1u << 24), (int) (state % 44) - 28) * ((state & 1) ? -1 : 1);
        ASSERT_EQ(vorn_fp32_to_fp16(f), half_nearest(f)) << f;
    }
}

TEST(BFloat16, EveryPatternWidensAndRoundTrips) {
    for (uint32_t b = 0; b < 65536; b++) {
        vorn_bf16_t v{(uint16_t) b};
        const float f = vorn_bf16_to_fp32(v);
        // A bf16 is the upper half of a single, so widening is only a shift.
        ASSERT_EQ(bits_of(f), b << 16) << b;
        const uint16_t back = vorn_fp32_to_bf16(f).bits;
        const bool is_nan = (b & 0x7F80) == 0x7F80 && (b & 0x7F);
        // A NaN keeps its payload and gains the quiet bit, so 0x7F81 becomes 0x7FC1; the half
        // conversion drops the payload instead.
        ASSERT_EQ(back, is_nan ? (uint16_t) (b | 0x40) : (uint16_t) b) << b;
    }
}

TEST(BFloat16, EveryTieAndNeighbourRoundsToNearestEven) {
    for (uint32_t b = 0; b < 65536; b++) {
        if ((b & 0x7F80) == 0x7F80) continue;  // inf/NaN
        const uint32_t w = b << 16;
        // The carry may run into the exponent: above 0x7F7F, the largest finite value, comes
        // 0x7F80, which is infinity.
        const uint16_t up = (uint16_t) (b + 1);
        const uint16_t even = (b & 1) ? up : (uint16_t) b;
        // The low 16 bits are what rounding removes, and 0x8000 is exactly half of the last kept
        // place.
        ASSERT_EQ(vorn_fp32_to_bf16(float_of(w | 0x8000)).bits, even) << b;   // tie
        ASSERT_EQ(vorn_fp32_to_bf16(float_of(w | 0x7FFF)).bits, (uint16_t) b) << b;  // below
        ASSERT_EQ(vorn_fp32_to_bf16(float_of(w | 0x8001)).bits, up) << b;     // above
    }
}

TEST(BFloat16, EdgeCases) {
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x3F808000)).bits, 0x3F80);
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x3F818000)).bits, 0x3F82);
    // The largest finite single is above the last tie, so it rounds up to infinity.
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x7F7FFFFF)).bits, 0x7F80);
    // Its only payload bit is in the half that is cut off. Plain truncation would give 0x7F80,
    // infinity, so the quiet bit has to be set.
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x7F800001)).bits, 0x7FC0);
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x00000001)).bits, 0x0000);  // subnormals are kept, not flushed
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x00008000)).bits, 0x0000);
    // A tie between the subnormals 1 and 2, which goes to the even 2.
    EXPECT_EQ(vorn_fp32_to_bf16(float_of(0x00018000)).bits, 0x0002);
}

TEST(Rows, RowRoutinesEqualTheScalarRuleAndCountZeroTouchesNothing) {
    std::vector<float> src;
    // The factor moves most values off the half grid so that rounding has work to do. With the NaN
    // added there are 9,364 values, not a multiple of 8, so a loop taking eight at a time would
    // have four left over.
    for (uint32_t h = 0; h < 65536; h += 7) src.push_back(vorn_fp16_to_fp32((vorn_fp16_t) h) * 1.0001f);
    src.push_back(NAN);
    const int64_t n = (int64_t) src.size();
    std::vector<vorn_fp16_t> h(n);
    std::vector<vorn_bf16_t> b(n), b2(n);
    std::vector<float> back(n);
    vorn_fp32_to_fp16_row(src.data(), h.data(), n);
    vorn_fp32_to_bf16_row_ref(src.data(), b.data(), n);
    vorn_fp32_to_bf16_row(src.data(), b2.data(), n);
    for (int64_t i = 0; i < n; i++) {
        ASSERT_EQ(h[i], vorn_fp32_to_fp16(src[i]));
        ASSERT_EQ(b[i].bits, vorn_fp32_to_bf16(src[i]).bits);
        // The plain routine must give the same bits as the reference one.
        ASSERT_EQ(b2[i].bits, b[i].bits);
    }
    vorn_fp16_to_fp32_row(h.data(), back.data(), n);
    // Compared as bits because the input holds NaNs, which would never be equal as floats.
    for (int64_t i = 0; i < n; i++) ASSERT_EQ(bits_of(back[i]), bits_of(vorn_fp16_to_fp32(h[i])));
    vorn_bf16_to_fp32_row(b.data(), back.data(), n);
    for (int64_t i = 0; i < n; i++) ASSERT_EQ(bits_of(back[i]), bits_of(vorn_bf16_to_fp32(b[i])));

    // null pointers prove that a count of 0 or less touches neither buffer
    vorn_fp16_to_fp32_row(nullptr, nullptr, 0);
    vorn_fp32_to_fp16_row(nullptr, nullptr, -3);
    vorn_bf16_to_fp32_row(nullptr, nullptr, 0);
    vorn_fp32_to_bf16_row_ref(nullptr, nullptr, 0);
    vorn_fp32_to_bf16_row(nullptr, nullptr, 0);
}
