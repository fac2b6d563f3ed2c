// Row validation: every row the quantisers write passes; every corrupted
// scale, value and size is refused with its message on standard error.

#include "quant-cases.h"

#include "vorn-quants/quants.h"
#include "vorn.h"

namespace {

// The return value of one validation together with everything it wrote to standard error.
struct verdict { bool ok; std::string message; };

// GoogleTest allows one capture of standard error at a time, so each capture is closed here before
// the next call can begin. The messages are compared whole, so other output to standard error
// during the call would fail a test too.
verdict validate(vorn_type type, const void * data, size_t nbytes) {
    testing::internal::CaptureStderr();
    const bool ok = vorn_validate_row_data(type, data, nbytes);
    return {ok, testing::internal::GetCapturedStderr()};
}

// The formats driven through from_float_ref on the shared inputs. q8_K has a quantiser call of its
// own further down.
const vorn_type written_types[] = {
    VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0, VORN_TYPE_Q2_K,
    VORN_TYPE_Q3_K, VORN_TYPE_Q4_K, VORN_TYPE_Q5_K, VORN_TYPE_Q6_K, VORN_TYPE_TQ1_0, VORN_TYPE_TQ2_0,
    VORN_TYPE_MXFP4, VORN_TYPE_NVFP4, VORN_TYPE_Q1_0, VORN_TYPE_Q2_0,
};

TEST(QuantValidate, AcceptsEveryRowTheQuantisersWrite) {
    for (vorn_type t : written_types) {
        for (const auto & c : qcases::cases()) {
            // These rows can give a scale that is not finite, which validation has to refuse.
            // rfind with position 0 is a prefix test. The match is by name, so renaming one of
            // these cases in cases() would bring it back into the loop.
            if (c.name == "NaN" || c.name == "infinity" || c.name.rfind("huge", 0) == 0) continue;
            SCOPED_TRACE(std::string(vorn_type_name(t)) + " on " + c.name);
            std::vector<uint8_t> row(vorn_row_size(t, qcases::N));
            vorn_get_type_traits(t)->from_float_ref(c.x.data(), row.data(), qcases::N);
            const verdict v = validate(t, row.data(), row.size());
            EXPECT_TRUE(v.ok) << v.message;
            // A row that passes must also leave standard error empty.
            EXPECT_EQ(v.message, "");
        }
    }
    // q8_K rows through its own quantiser
    std::vector<float> x = qcases::gaussian(512, 1.0f, 1);
    // 512 values make two records of 256.
    block_q8_K k[2];
    quantize_row_q8_K_ref(x.data(), k, 512);
    EXPECT_TRUE(validate(VORN_TYPE_Q8_K, k, sizeof k).ok);
}

// Overwrites two bytes at byte offset at, which need not be aligned for a half. The caller keeps
// at + 2 within the row.
void put_half(std::vector<uint8_t> & row, size_t at, uint16_t h) { memcpy(row.data() + at, &h, 2); }

TEST(QuantValidate, RejectsEveryCorruptedScale) {
    struct row {
        vorn_type type;
        size_t offset;  // of the corrupted half within the record
    };
    // The offsets repeat the record layouts: the scale of q3_K is the last two bytes of 110, hence
    // 108. q4_1 appears twice, for d at 0 and m at 2, and so does q2_K, for 80 and 82.
    const row rows[] = {
        {VORN_TYPE_Q4_0, 0},  {VORN_TYPE_Q5_0, 0},   {VORN_TYPE_Q8_0, 0},   {VORN_TYPE_Q1_0, 0},
        {VORN_TYPE_Q2_0, 0},  {VORN_TYPE_Q3_K, 108}, {VORN_TYPE_Q6_K, 208}, {VORN_TYPE_TQ1_0, 52},
        {VORN_TYPE_TQ2_0, 64}, {VORN_TYPE_Q4_1, 0},  {VORN_TYPE_Q4_1, 2},   {VORN_TYPE_Q5_1, 2},
        {VORN_TYPE_Q2_K, 80}, {VORN_TYPE_Q2_K, 82},  {VORN_TYPE_Q4_K, 2},   {VORN_TYPE_Q5_K, 0},
        {VORN_TYPE_IQ2_XXS, 0}, {VORN_TYPE_IQ2_XS, 0}, {VORN_TYPE_IQ2_S, 0}, {VORN_TYPE_IQ3_XXS, 0},
        {VORN_TYPE_IQ3_S, 0}, {VORN_TYPE_IQ1_S, 0},  {VORN_TYPE_IQ4_NL, 0}, {VORN_TYPE_IQ4_XS, 0},
    };
    // A half with all exponent bits set (0x7C00) is infinite when its fraction is zero and NaN
    // otherwise, whatever the sign. 0x7C01 has the smallest fraction that makes a NaN.
    const struct { uint16_t bits; const char * what; } bad[] = {
        {0x7C00, "inf"}, {0xFC00, "inf"}, {0x7E00, "nan"}, {0x7C01, "nan"}, {0xFFFF, "nan"},
    };
    for (const auto & r : rows) {
        const size_t s = vorn_type_size(r.type);
        for (const auto & b : bad) {
            SCOPED_TRACE(std::string(vorn_type_name(r.type)) + " at " + std::to_string(r.offset));
            std::vector<uint8_t> data(3 * s, 0);  // zero scales are fine
            // The third of three records is damaged, so the check has to walk the whole row and
            // report block 2. For q4_0 that is byte 2 * 18 + 0 = 36.
            put_half(data, 2 * s + r.offset, b.bits);
            const verdict v = validate(r.type, data.data(), data.size());
            EXPECT_FALSE(v.ok);
            EXPECT_EQ(v.message, std::string("vorn_validate_row_data: found ") + b.what + " value at block 2\n");
        }
    }
    // q4_1: a finite d and a NaN m is a NaN at that block
    std::vector<uint8_t> q41(20, 0);
    put_half(q41, 2, 0x7E00);
    EXPECT_EQ(validate(VORN_TYPE_Q4_1, q41.data(), 20).message, "vorn_validate_row_data: found nan value at block 0\n");
    // iq1_m: the scale is rebuilt from the top nibbles of the four scale words
    std::vector<uint8_t> m(56, 0);
    // The first word gives the lowest nibble: 0, 0, C and 7 make 0x7C00. The words are the last 8
    // of the 56 bytes.
    const uint16_t words[4] = {0x0000, 0x0000, 0xC000, 0x7000};  // bits 0x7C00: infinity
    memcpy(m.data() + 48, words, 8);
    EXPECT_EQ(validate(VORN_TYPE_IQ1_M, m.data(), 56).message, "vorn_validate_row_data: found inf value at block 0\n");
    // q8_K: a float scale
    std::vector<uint8_t> k(292, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    memcpy(k.data(), &nan, 4);
    EXPECT_EQ(validate(VORN_TYPE_Q8_K, k.data(), 292).message, "vorn_validate_row_data: found nan value at block 0\n");
    // mxfp4: exponent byte 255 is invalid, 254 is fine
    std::vector<uint8_t> mx(3 * 17, 0);
    // Records are 17 bytes long, so this is the exponent of block 1. It stays at 254 for the
    // second call, whose message must pass over it and name block 2.
    mx[17] = 254;
    EXPECT_TRUE(validate(VORN_TYPE_MXFP4, mx.data(), mx.size()).ok);
    mx[34] = 255;
    EXPECT_EQ(validate(VORN_TYPE_MXFP4, mx.data(), mx.size()).message,
              "vorn_validate_row_data: found invalid e value 255 at block 2\n");
    // nvfp4 has no invalid byte
    std::vector<uint8_t> nv(36, 0xFF);
    EXPECT_TRUE(validate(VORN_TYPE_NVFP4, nv.data(), 36).ok);
}

TEST(QuantValidate, PlainTypes) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> f(10, 1.0f);
    // With one value per block, the block number in the message is the element index. The NaN at 3
    // hides the infinity at 7 until it is cleared, as the check reports the first bad value.
    f[3] = nan;
    f[7] = inf;
    EXPECT_EQ(validate(VORN_TYPE_F32, f.data(), 40).message, "vorn_validate_row_data: found nan value at block 3\n");
    f[3] = 0;
    EXPECT_EQ(validate(VORN_TYPE_F32, f.data(), 40).message, "vorn_validate_row_data: found inf value at block 7\n");
    // 0x0001 is the smallest subnormal half and counts as valid, so the first bad value is at
    // index 2.
    const uint16_t h[3] = {0x3C00, 0x0001, 0xFC00};
    EXPECT_EQ(validate(VORN_TYPE_F16, h, 6).message, "vorn_validate_row_data: found inf value at block 2\n");
    // 1e300 is far beyond the range of float yet finite as a double. A length of 8 bytes stops
    // before the infinity that follows.
    const double d[2] = {1e300, -HUGE_VAL};
    EXPECT_TRUE(validate(VORN_TYPE_F64, d, 8).ok);
    EXPECT_EQ(validate(VORN_TYPE_F64, d, 16).message, "vorn_validate_row_data: found inf value at block 1\n");
    // An infinity, two NaNs and 1.0. BF16 rows are reported by count, not by position: over all
    // four values the message gives the 2 NaNs, and over the first value alone the 1 infinity.
    const uint16_t b[4] = {0x7F80, 0x7FC0, 0xFFC1, 0x3F80};
    EXPECT_EQ(validate(VORN_TYPE_BF16, b, 8).message, "vorn_validate_row_data: found 2 NaNs in row of 4 BF16 values\n");
    EXPECT_EQ(validate(VORN_TYPE_BF16, b, 2).message,
              "vorn_validate_row_data: found 1 infinities in row of 1 BF16 values\n");
    // The second value has the bit pattern of an infinite float, but integer rows have no invalid
    // values.
    const int32_t ints[2] = {-1, 0x7F800000};
    EXPECT_TRUE(validate(VORN_TYPE_I32, ints, 8).ok);
}

TEST(QuantValidate, TypesAndSizes) {
    const uint8_t data[64] = {};
    // The type is an int so that numbers outside the enum can be listed and cast at the call.
    struct row { int type; size_t nbytes; const char * message; };
    // The size is judged before a retired type is refused: type 4 with 18 bytes fails on its size,
    // and with 0 bytes on its type. The last two rows are 17 bytes, one short of a q4_0 record,
    // and 6 bytes, one and a half floats.
    const row rows[] = {
        {-1, 0, "vorn_validate_row_data: invalid type -1\n"},
        {43, 0, "vorn_validate_row_data: invalid type 43\n"},
        {4, 0, "vorn_validate_row_data: invalid type 4\n"},  // a retired type with nothing to divide by
        {38, 0, "vorn_validate_row_data: invalid type 38\n"},
        {4, 18, "vorn_validate_row_data: invalid size 18 for type DEPRECATED (type size = 0)\n"},
        {9, 36, "vorn_validate_row_data: invalid type 9\n"},
        {2, 17, "vorn_validate_row_data: invalid size 17 for type q4_0 (type size = 18)\n"},
        {0, 6, "vorn_validate_row_data: invalid size 6 for type f32 (type size = 4)\n"},
    };
    for (const auto & r : rows) {
        const verdict v = validate((vorn_type) r.type, data, r.nbytes);
        EXPECT_FALSE(v.ok) << r.type;
        EXPECT_EQ(v.message, r.message);
    }
    // nothing at all passes for every accepted type, and may point nowhere
    for (int t = 0; t < VORN_TYPE_COUNT; t++) {
        // The size test drops the retired numbers. Q8_1 does have a size but is not an accepted
        // type, so it is left out by name.
        if (vorn_type_size((vorn_type) t) == 0 || t == VORN_TYPE_Q8_1) continue;
        EXPECT_TRUE(validate((vorn_type) t, nullptr, 0).ok) << t;
    }
}

}  // namespace
