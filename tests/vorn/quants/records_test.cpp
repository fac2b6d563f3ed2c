// Block records: sizes against the type table, and every field at its place,
// checked by writing a record's bytes by hand and reading the fields back.

#include "vorn-quants/quants.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One member of a record, with its type erased so that one loop can walk records of different
// types. The offset and width come from the compiler, and addr turns the start of a record into
// the address of the member.
struct field { const char * name; size_t offset; size_t width; const void * (*addr)(const void *); };

struct record_row {
    const char * name;
    vorn_type type;
    // Written out as a number, not taken from sizeof, so a change to a record's layout shows up as
    // a failure instead of moving the expectation along with it.
    size_t size;
    std::vector<field> fields;  // in order, covering the whole record
};

// The sizeof operand is never evaluated, so the null pointer is not read. The lambda captures
// nothing, which is what lets it convert to the plain function pointer in field.
#define F(rec, f) field{#f, offsetof(rec, f), sizeof(((rec *) nullptr)->f), \
                        [](const void * r) -> const void * { return &((const rec *) r)->f; }}

const std::vector<record_row> & records() {
    // Built on the first call and kept until the program ends, so the tests can hold references
    // into it.
    static const std::vector<record_row> rows = {
        {"q4_0", VORN_TYPE_Q4_0, 18, {F(block_q4_0, d), F(block_q4_0, qs)}},
        {"q4_1", VORN_TYPE_Q4_1, 20, {F(block_q4_1, d), F(block_q4_1, m), F(block_q4_1, qs)}},
        {"q5_0", VORN_TYPE_Q5_0, 22, {F(block_q5_0, d), F(block_q5_0, qh), F(block_q5_0, qs)}},
        {"q5_1", VORN_TYPE_Q5_1, 24, {F(block_q5_1, d), F(block_q5_1, m), F(block_q5_1, qh), F(block_q5_1, qs)}},
        {"q8_0", VORN_TYPE_Q8_0, 34, {F(block_q8_0, d), F(block_q8_0, qs)}},
        {"q8_1", VORN_TYPE_Q8_1, 36, {F(block_q8_1, d), F(block_q8_1, s), F(block_q8_1, qs)}},
        {"q2_K", VORN_TYPE_Q2_K, 84, {F(block_q2_K, scales), F(block_q2_K, qs), F(block_q2_K, d), F(block_q2_K, dmin)}},
        {"q3_K", VORN_TYPE_Q3_K, 110, {F(block_q3_K, hmask), F(block_q3_K, qs), F(block_q3_K, scales), F(block_q3_K, d)}},
        {"q4_K", VORN_TYPE_Q4_K, 144, {F(block_q4_K, d), F(block_q4_K, dmin), F(block_q4_K, scales), F(block_q4_K, qs)}},
        {"q5_K", VORN_TYPE_Q5_K, 176,
         {F(block_q5_K, d), F(block_q5_K, dmin), F(block_q5_K, scales), F(block_q5_K, qh), F(block_q5_K, qs)}},
        {"q6_K", VORN_TYPE_Q6_K, 210, {F(block_q6_K, ql), F(block_q6_K, qh), F(block_q6_K, scales), F(block_q6_K, d)}},
        {"q8_K", VORN_TYPE_Q8_K, 292, {F(block_q8_K, d), F(block_q8_K, qs), F(block_q8_K, bsums)}},
        {"iq2_xxs", VORN_TYPE_IQ2_XXS, 66, {F(block_iq2_xxs, d), F(block_iq2_xxs, qs)}},
        {"iq2_xs", VORN_TYPE_IQ2_XS, 74, {F(block_iq2_xs, d), F(block_iq2_xs, qs), F(block_iq2_xs, scales)}},
        {"iq3_xxs", VORN_TYPE_IQ3_XXS, 98, {F(block_iq3_xxs, d), F(block_iq3_xxs, qs)}},
        {"iq1_s", VORN_TYPE_IQ1_S, 50, {F(block_iq1_s, d), F(block_iq1_s, qs), F(block_iq1_s, qh)}},
        {"iq4_nl", VORN_TYPE_IQ4_NL, 18, {F(block_iq4_nl, d), F(block_iq4_nl, qs)}},
        {"iq3_s", VORN_TYPE_IQ3_S, 110,
         {F(block_iq3_s, d), F(block_iq3_s, qs), F(block_iq3_s, qh), F(block_iq3_s, signs), F(block_iq3_s, scales)}},
        {"iq2_s", VORN_TYPE_IQ2_S, 82, {F(block_iq2_s, d), F(block_iq2_s, qs), F(block_iq2_s, qh), F(block_iq2_s, scales)}},
        {"iq4_xs", VORN_TYPE_IQ4_XS, 136,
         {F(block_iq4_xs, d), F(block_iq4_xs, scales_h), F(block_iq4_xs, scales_l), F(block_iq4_xs, qs)}},
        {"iq1_m", VORN_TYPE_IQ1_M, 56, {F(block_iq1_m, qs), F(block_iq1_m, qh), F(block_iq1_m, scales)}},
        {"tq1_0", VORN_TYPE_TQ1_0, 54, {F(block_tq1_0, qs), F(block_tq1_0, qh), F(block_tq1_0, d)}},
        {"tq2_0", VORN_TYPE_TQ2_0, 66, {F(block_tq2_0, qs), F(block_tq2_0, d)}},
        {"mxfp4", VORN_TYPE_MXFP4, 17, {F(block_mxfp4, e), F(block_mxfp4, qs)}},
        {"nvfp4", VORN_TYPE_NVFP4, 36, {F(block_nvfp4, d), F(block_nvfp4, qs)}},
        {"q1_0", VORN_TYPE_Q1_0, 18, {F(block_q1_0, d), F(block_q1_0, qs)}},
        {"q2_0", VORN_TYPE_Q2_0, 18, {F(block_q2_0, d), F(block_q2_0, qs)}},
    };
    return rows;
}

#undef F

TEST(QuantRecords, SizesMatchTheTypeTable) {
    for (const auto & r : records()) {
        SCOPED_TRACE(r.name);
        // The type table, the literal size and the name have to agree; the name doubles as the
        // expected result of vorn_type_name.
        EXPECT_EQ(vorn_type_size(r.type), r.size);
        EXPECT_STREQ(vorn_type_name(r.type), r.name);
        EXPECT_TRUE(vorn_is_quantized(r.type));
    }
    // These type numbers have no storage: both the block size and the byte size are 0, so code
    // that divides by either has to rule them out first.
    for (vorn_type t : {vorn_type(4), vorn_type(5), VORN_TYPE_Q4_0_4_4, VORN_TYPE_IQ4_NL_8_8}) {
        EXPECT_EQ(vorn_blck_size(t), 0);
        EXPECT_EQ(vorn_type_size(t), 0u);
    }
}

TEST(QuantRecords, FieldsFollowEachOtherWithoutPadding) {
    for (const auto & r : records()) {
        SCOPED_TRACE(r.name);
        // Running end of the fields seen so far. For q4_1, d covers bytes 0 to 1, m covers 2 to 3
        // and qs starts at 4 and covers 16, which ends at 20. A gap or a swapped pair breaks the
        // offset check.
        size_t at = 0;
        for (const auto & f : r.fields) {
            EXPECT_EQ(f.offset, at) << f.name;
            at += f.width;
        }
        // Catches padding at the tail and a field left out at the end of a row, which the offsets
        // alone would not show.
        EXPECT_EQ(at, r.size);
    }
}

TEST(QuantRecords, HandWrittenBytesReadBackThroughEachField) {
    for (const auto & r : records()) {
        SCOPED_TRACE(r.name);
        // two records back to back, each byte its own position: the second
        // record starts right after the first (mxfp4 at an odd offset)
        std::vector<uint8_t> raw(2 * r.size + 8);
        // Seven is odd, so 256 consecutive bytes all differ: byte 0 is 3, byte 1 is 10, byte 36 is
        // 255 and byte 37 wraps to 6. A field read one byte off therefore cannot match.
        for (size_t i = 0; i < raw.size(); i++) raw[i] = (uint8_t) (i * 7 + 3);
        for (int rec = 0; rec < 2; rec++) {
            // The second record may start at an address that does not suit its type, so it is
            // copied to an aligned buffer before addr treats it as a record. The buffer must hold
            // the largest record, now 292 bytes.
            alignas(8) uint8_t copy[512];
            memcpy(copy, raw.data() + rec * r.size, r.size);
            for (const auto & f : r.fields) {
                const uint8_t * p = (const uint8_t *) f.addr(copy);
                for (size_t b = 0; b < f.width; b++) {
                    EXPECT_EQ(p[b], raw[rec * r.size + f.offset + b]) << f.name << " byte " << b;
                }
            }
        }
    }
}

TEST(QuantRecords, MultiByteFieldsAreLittleEndian) {
    // The low byte comes first: 00 3C reads as 0x3C00, which is 1.0 as a half, and 00 C0 as
    // 0xC000, which is -2.0.
    const uint8_t bytes[20] = {0x00, 0x3C, 0x00, 0xC0};  // d = 1.0, m = -2.0
    block_q4_1 b;
    memcpy(&b, bytes, sizeof b);
    EXPECT_EQ(vorn_fp16_to_fp32(b.d), 1.0f);
    EXPECT_EQ(vorn_fp16_to_fp32(b.m), -2.0f);
    // q5_0: the four qh bytes are one little-endian word, bit j for element j
    block_q5_0 q = {};
    q.qh[3] = 0x80;  // bit 31: the fifth bit of element 31
    float y[32];
    // A scale of 1 makes the decoded values equal to the integer codes.
    q.d = vorn_fp32_to_fp16(1.0f);
    dequantize_row_q5_0(&q, y, 32);
    // All low nibbles are zero. Element 31 has its fifth bit set, so it decodes to 16 - 16 = 0,
    // while element 30 has it clear and gives 0 - 16 = -16.
    EXPECT_EQ(y[31], 0.0f);
    EXPECT_EQ(y[30], -16.0f);
    // q8_K: float scale first, then the 16 sums as int16
    uint8_t k[292] = {};
    const float d = 0.5f;
    memcpy(k, &d, 4);
    // The sums start after the 4 bytes of scale and 256 values, at byte 260. Low byte 0x34 and
    // high byte 0x12 make 0x1234, and 16 sums of two bytes end the record at 292.
    k[260] = 0x34;
    k[261] = 0x12;
    block_q8_K q8;
    memcpy(&q8, k, sizeof q8);
    EXPECT_EQ(q8.d, 0.5f);
    EXPECT_EQ(q8.bsums[0], 0x1234);
}

}  // namespace
