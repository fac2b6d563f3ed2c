// Repacked weights, the data side: which layout a weight gets, the group
// records byte for byte (round trip and worked positions), and the
// activation interleavers against the row quantisers.

#include "vorn-cpu/repack/repack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vorn::cpu::repack;

namespace {

// LAYOUT_COUNT stands for "no layout" and is caught before layout_of would be called with it, so a
// refusal compares as a plain string in the tables below.
std::string name_of(layout_id id) { return id == LAYOUT_COUNT ? "none" : layout_of(id).name; }

// The initialisers are positional, six flags and then a number. A field added to or moved within
// features changes what these sets mean, and neighbouring flags can swap without a compile error.
const features arm_mm = {true, true, true, false, false, false, 0};   // the Arm target
const features arm_dot = {true, true, false, false, false, false, 0}; // dot product only
const features arm_plain = {true, false, false, false, false, false, 0};
const features x86_avx2 = {false, false, false, true, false, false, 0};
const features x86_avx512 = {false, false, false, true, true, false, 0};
const features sve256 = {false, false, true, false, false, true, 32};
const features none = {};

TEST(RepackChoice, TableOfTypesFeaturesAndRowCounts) {
    struct row { vorn_type type; const features * f; int64_t ne1; const char * want; };
    // Row counts are picked around the group size. 6 leaves a remainder with groups of four, so it
    // gives "none"; 12 divides by four but not by eight, so AVX2 Q4_0 gets "none" rather than a
    // narrower layout. Q4_0 with 8 rows on arm_mm still takes the four-row layout.
    const row cases[] = {
        {VORN_TYPE_Q4_0, &arm_mm, 8, "q4_0_4x8"},     {VORN_TYPE_Q4_0, &arm_mm, 6, "none"},
        {VORN_TYPE_Q4_0, &arm_mm, 4, "q4_0_4x8"},     {VORN_TYPE_Q4_0, &arm_dot, 4, "q4_0_4x4"},
        {VORN_TYPE_Q4_0, &arm_plain, 4, "none"},      {VORN_TYPE_Q4_0, &x86_avx2, 16, "q4_0_8x8"},
        {VORN_TYPE_Q4_0, &x86_avx2, 12, "none"},      {VORN_TYPE_Q4_0, &sve256, 8, "q4_0_8x8"},
        {VORN_TYPE_Q8_0, &arm_mm, 4, "q8_0_4x8"},     {VORN_TYPE_Q8_0, &arm_dot, 4, "q8_0_4x4"},
        {VORN_TYPE_Q8_0, &x86_avx2, 8, "none"},       {VORN_TYPE_Q8_0, &arm_mm, 1, "none"},
        {VORN_TYPE_Q4_K, &arm_mm, 8, "q4_K_8x8"},     {VORN_TYPE_Q4_K, &arm_mm, 12, "none"},
        {VORN_TYPE_Q4_K, &arm_dot, 8, "q4_K_8x4"},    {VORN_TYPE_Q4_K, &x86_avx2, 8, "q4_K_8x8"},
        {VORN_TYPE_Q5_K, &arm_mm, 16, "q5_K_8x8"},    {VORN_TYPE_Q5_K, &arm_dot, 8, "q5_K_8x4"},
        {VORN_TYPE_Q5_K, &x86_avx2, 8, "none"},       {VORN_TYPE_Q6_K, &arm_mm, 8, "q6_K_8x8"},
        {VORN_TYPE_Q6_K, &arm_dot, 8, "q6_K_8x4"},    {VORN_TYPE_Q6_K, &arm_mm, 4, "none"},
        {VORN_TYPE_Q2_K, &arm_mm, 8, "none"},         {VORN_TYPE_Q2_K, &x86_avx512, 8, "q2_K_8x8"},
        {VORN_TYPE_IQ4_NL, &arm_mm, 4, "iq4_nl_4x4"}, {VORN_TYPE_IQ4_NL, &x86_avx2, 8, "iq4_nl_8x8"},
        {VORN_TYPE_IQ4_NL, &x86_avx2, 4, "none"},     {VORN_TYPE_MXFP4, &arm_dot, 4, "mxfp4_4x4"},
        {VORN_TYPE_MXFP4, &x86_avx2, 8, "mxfp4_8x8"}, {VORN_TYPE_F16, &arm_mm, 8, "none"},
        {VORN_TYPE_F32, &x86_avx512, 8, "none"},      {VORN_TYPE_Q5_0, &arm_mm, 8, "none"},
        {VORN_TYPE_Q4_0, &none, 8, "none"},
    };
    for (const row & c : cases) {
        EXPECT_EQ(name_of(choose_layout(c.type, c.ne1, *c.f)), c.want) << vorn_type_name(c.type) << " ne1 " << c.ne1;
    }
}

// A layout is offered only with kernels of its own for the processor the
// build runs on: a picked layout whose driver would run the portable group
// kernels (q4_K 8x8 on x86, 8x slower than the plain product) is refused,
// unless the tests ask for the Arm target's choice. The Arm build has the
// 8-bit dot-product and matrix-multiply kernels.
TEST(RepackChoice, OffersOnlyLayoutsWithKernelsForThisProcessor) {
#if defined(__aarch64__)
    const bool arm = true;
#else
    const bool arm = false;
#endif
    struct row { layout_id id; bool as_arm_target; bool want; };
    // With as_arm_target set, the wanted value is the same on every build; without it, the Arm
    // layouts follow the build. Q4_0_8x8 is refused even as the Arm target, so the flag does not
    // simply let everything through.
    const row cases[] = {
        {Q4_K_8x8, false, arm},   {Q4_K_8x8, true, true},    {Q4_0_4x8, false, arm},  {Q8_0_4x8, false, arm},
        {Q6_K_8x4, false, arm},   {Q4_0_8x8, false, false},  {Q4_0_8x8, true, false}, {Q2_K_8x8, true, false},
        {IQ4_NL_8x8, false, false}, {MXFP4_8x8, true, false},
    };
    for (const row & c : cases) {
        EXPECT_EQ(layout_offered(layout_of(c.id), c.as_arm_target), c.want)
            << layout_of(c.id).name << (c.as_arm_target ? " as the Arm target" : "");
    }
    // through the buffer's own question, with this processor's choice
    vorn_tensor t = {};
    t.type = VORN_TYPE_Q4_K;
    // Eight rows fill one group of eight, so the extents give no ground for refusal and the answer
    // depends on the kernels alone.
    t.ne[0] = 256; t.ne[1] = 8; t.ne[2] = t.ne[3] = 1;
    // (off Arm, whether the program chose as the Arm target before; on Arm
    // the setting changes nothing)
    const bool before = vorn_repack_get_optimal_repack_type(&t) != nullptr;
    // The setting is global to the program and is changed from here on, so the probe into before
    // has to come first.
    vorn_repack_choose_as_arm_target(false);
    const bool offered = vorn_repack_get_optimal_repack_type(&t) != nullptr;
    vorn_repack_choose_as_arm_target(true);
    const bool offered_as_arm = vorn_repack_get_optimal_repack_type(&t) != nullptr;
    // Put back before the checks, so later tests in this process see the choice they started with.
    vorn_repack_choose_as_arm_target(before);
    EXPECT_EQ(offered, arm);
    EXPECT_TRUE(offered_as_arm);
}

// Random plain blocks of a layout's type (any bytes: the converters copy).
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto & b : v) b = (uint8_t) rng();
    return v;
}

// A tensor header with its bytes held beside it: t.data stays null, and the tests pass bytes to
// the packers separately.
struct plain_weight {
    vorn_tensor t;
    std::vector<uint8_t> bytes;
    plain_weight(vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2, uint32_t seed) : t() {
        t.type = type;
        t.ne[0] = ne0; t.ne[1] = ne1; t.ne[2] = ne2; t.ne[3] = 1;
        // Strides are contiguous, with no padding. For Q4_0 at 64 x 8, a block is 18 bytes, a row
        // 36 and a plane 288. They are filled in before vorn_nbytes is asked for the size.
        t.nb[0] = vorn_type_size(type);
        t.nb[1] = vorn_row_size(type, ne0);
        t.nb[2] = t.nb[1] * ne1;
        t.nb[3] = t.nb[2] * ne2;
        bytes = random_bytes(vorn_nbytes(&t), seed);
    }
};

TEST(RepackLayouts, EveryLayoutUnpacksToTheOriginalBlocks) {
    for (int i = 0; i < LAYOUT_COUNT; i++) {
        const layout & L = layout_of((layout_id) i);
        for (int64_t ne2 : {1, 2}) {
            // Three blocks across and two groups down, so a wrong column or group step shows up; a
            // single block or group would hide it. Q4_0_4x8 gets 96 x 8 here.
            plain_weight w(L.type, 3 * L.block_elems, 2 * L.R, ne2, 7 + i);
            // The two fills differ from each other, so bytes that either direction leaves
            // unwritten are very likely to show in the final comparison. The packed form takes
            // exactly as many bytes as the plain one.
            std::vector<uint8_t> packed(w.bytes.size(), 0xEE), back(w.bytes.size(), 0x11);
            ASSERT_EQ(pack_tensor(L, &w.t, packed.data(), w.bytes.data(), w.bytes.size()), 0) << L.name;
            // Two plain copies would also pass the round trip; this check rules them out.
            EXPECT_NE(packed, w.bytes) << L.name << ": the layout reorders";
            unpack_tensor(L, &w.t, packed.data(), back.data());
            EXPECT_EQ(back, w.bytes) << L.name << " planes " << ne2;
        }
    }
}

TEST(RepackLayouts, Q4_0_4x8PositionsAndTheSignFlip) {
    const layout & L = layout_of(Q4_0_4x8);
    plain_weight w(VORN_TYPE_Q4_0, 64, 8, 1, 3);
    std::vector<uint8_t> packed(w.bytes.size());
    ASSERT_EQ(pack_tensor(L, &w.t, packed.data(), w.bytes.data(), w.bytes.size()), 0);
    // record 1 (group 0, column 1) starts at byte 72 and holds column 1 of rows 0..3
    const block_q4_0 * plain = (const block_q4_0 *) w.bytes.data();
    // A record is four 2-byte scales followed by 4 x 16 level bytes, 72 in all.
    const block_q4_0_group4 * g = (const block_q4_0_group4 *) (packed.data() + 72);
    for (int r = 0; r < 4; r++) {
        // Plain blocks run row by row, two to a row at 64 elements, so column 1 of row 3 is block
        // 7.
        const block_q4_0 & b = plain[r * 2 + 1];
        EXPECT_EQ(g->d[r], b.d);
        for (int i = 0; i < 8; i++) {
            // Each row's 16 level bytes are split into halves of eight, the second half 32 bytes
            // after the first: row 2, i = 3 lands at 19 and 51. The XOR flips the top bit of both
            // nibbles, turning levels stored with an offset of 8 into signed four-bit values.
            EXPECT_EQ(g->qs[8 * r + i], b.qs[i] ^ 0x88);
            EXPECT_EQ(g->qs[32 + 8 * r + i], b.qs[8 + i] ^ 0x88);
        }
    }
    // plain byte 0x08 (levels 0 - 8 and 8 - 8) is stored as 0x80
    w.bytes[2] = 0x08;
    ASSERT_EQ(pack_tensor(L, &w.t, packed.data(), w.bytes.data(), w.bytes.size()), 0);
    // Byte 2 is the first level byte after block 0's scale, and byte 8 the first after the
    // record's four scales: 0x08 ^ 0x88 = 0x80.
    EXPECT_EQ(packed[8], 0x80);
}

TEST(RepackLayouts, Q4_4x4AndQ4_KScaleSets) {
    plain_weight w(VORN_TYPE_Q4_0, 32, 4, 1, 5);
    std::vector<uint8_t> packed(w.bytes.size());
    ASSERT_EQ(pack_tensor(layout_of(Q4_0_4x4), &w.t, packed.data(), w.bytes.data(), w.bytes.size()), 0);
    const block_q4_0 * plain = (const block_q4_0 *) w.bytes.data();
    const block_q4_0_group4 * g = (const block_q4_0_group4 *) packed.data();
    EXPECT_EQ(g->qs[4 * 1 + 2], plain[1].qs[2] ^ 0x88);  // bytes 4..7: row 1's qs[0..3]
    EXPECT_EQ(g->qs[16 + 4 * 3], plain[3].qs[4] ^ 0x88); // bytes 16..: qs[4..7] of rows 0..3

    // q4_K: row 5 with every scale byte 0xFF has scale and min 63 in every set
    plain_weight k(VORN_TYPE_Q4_K, 256, 8, 1, 9);
    // Each row is one block here, so block 5 is row 5. All bits set makes every packed six-bit
    // field 63, whatever order the fields come in.
    memset(k.bytes.data() + 5 * sizeof(block_q4_K) + offsetof(block_q4_K, scales), 0xFF, 12);
    std::vector<uint8_t> kp(k.bytes.size());
    ASSERT_EQ(pack_tensor(layout_of(Q4_K_8x8), &k.t, kp.data(), k.bytes.data(), k.bytes.size()), 0);
    const block_q4_K_group8 * kg = (const block_q4_K_group8 *) kp.data();
    for (int set = 0; set < 8; set++) {
        // Row 5's two six-bit values are split: the top two bits of each sit in bytes 1 and 5, and
        // the low four bits of both share byte 9. 63 splits into 3 and 15, hence 3, 3 and 0xFF.
        // The remaining bits of bytes 1 and 5 are random data from other rows, so they are shifted
        // out.
        const uint8_t * q = kg->scales + 12 * set;
        EXPECT_EQ(q[1] >> 6, 3);
        EXPECT_EQ(q[5] >> 6, 3);
        EXPECT_EQ(q[9], 0xFF);
    }
}

TEST(RepackLayouts, ExtentsThatDoNotFitTheGroupWriteNothing) {
    // three planes of two rows: six rows, but ne1 = 2 is not a multiple of 4
    plain_weight w(VORN_TYPE_Q4_0, 64, 2, 2, 1);
    // Two planes of two rows hold four rows in total, which would divide by four; a group may not
    // span planes, so ne1 itself must fit. The fill makes any stray write visible.
    std::vector<uint8_t> packed(w.bytes.size(), 0xAB);
    EXPECT_EQ(pack_tensor(layout_of(Q4_0_4x8), &w.t, packed.data(), w.bytes.data(), w.bytes.size()), -1);
    EXPECT_EQ(packed, std::vector<uint8_t>(w.bytes.size(), 0xAB));
    // Same width and plane count with four rows per plane succeeds, so the refusal above is due to
    // ne1.
    plain_weight ok(VORN_TYPE_Q4_0, 64, 4, 2, 1);
    std::vector<uint8_t> p2(ok.bytes.size());
    EXPECT_EQ(pack_tensor(layout_of(Q4_0_4x8), &ok.t, p2.data(), ok.bytes.data(), ok.bytes.size()), 0);
}

TEST(RepackLayoutsDeath, ShortDataStopsBeforeWriting) {
    plain_weight w(VORN_TYPE_Q4_0, 64, 4, 1, 1);
    std::vector<uint8_t> packed(w.bytes.size());
    // The extents fit, so only the size is wrong: 143 bytes instead of 144. The pattern is a
    // regular expression, hence the escaped asterisk.
    EXPECT_DEATH(pack_tensor(layout_of(Q4_0_4x8), &w.t, packed.data(), w.bytes.data(), w.bytes.size() - 1),
                 "data_size == nrow \\* nblocks");
}

// ---------------------------------------------------------------- activation interleavers

TEST(RepackInterleavers, EachRowGetsItsOwnRowQuantiserBytes) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    // 512 elements make 16 blocks of 32 and two of 256, so both formats are checked beyond their
    // first block.
    const int k = 512;
    std::vector<float> x(4 * k);
    for (auto & v : x) v = u(rng);
    x[5] = 0.0f;
    for (int j = 32; j < 64; j++) x[k + j] = 0.0f; // an all-zero block
    // -127 is the largest magnitude in row 2's first block of 32, which makes the scale exactly 1
    // and leaves 2.5 halfway between 2 and 3.
    x[2 * k + 7] = 2.5f; x[2 * k + 8] = -127.0f; // a tie: 2.5 x 127/127

    struct q8_0_case { const char * name; vorn_repack_quantize_mat_t fn; int I; };
    for (const q8_0_case & c : {q8_0_case{"q8_0 4x4", vorn_quantize_mat_q8_0_4x4, 4},
                                q8_0_case{"q8_0 4x8", vorn_quantize_mat_q8_0_4x8, 8}}) {
        std::vector<block_q8_0_group4> g(k / 32);
        c.fn(x.data(), g.data(), k);
        for (int r = 0; r < 4; r++) {
            std::vector<block_q8_0> row(k / 32);
            vorn_get_type_traits_cpu(VORN_TYPE_Q8_0)->from_float(x.data() + r * k, row.data(), k);
            for (int b = 0; b < k / 32; b++) {
                EXPECT_EQ(g[b].d[r], row[b].d) << c.name;
                for (int v = 0; v < 32; v++) {
                    ASSERT_EQ(g[b].qs[4 * c.I * (v / c.I) + c.I * r + v % c.I], row[b].qs[v]) << c.name << " row " << r << " v " << v;
                }
            }
        }
        EXPECT_EQ(g[0].qs[4 * c.I * (7 / c.I) + c.I * 2 + 7 % c.I], 2) << "ties go to even";
    }

    struct q8_K_case { const char * name; vorn_repack_quantize_mat_t fn; int I; };
    for (const q8_K_case & c : {q8_K_case{"q8_K 4x4", vorn_quantize_mat_q8_K_4x4, 4},
                                q8_K_case{"q8_K 4x8", vorn_quantize_mat_q8_K_4x8, 8}}) {
        std::vector<block_q8_K_group4> g(k / 256);
        c.fn(x.data(), g.data(), k);
        for (int r = 0; r < 4; r++) {
            std::vector<block_q8_K> row(k / 256);
            quantize_row_q8_K(x.data() + r * k, row.data(), k);
            for (int b = 0; b < k / 256; b++) {
                // Compared exactly, without a tolerance: the interleaver must arrive at the very
                // scale the row quantiser does.
                EXPECT_EQ(g[b].d[r], row[b].d) << c.name;
                for (int v = 0; v < 256; v++) {
                    ASSERT_EQ(g[b].qs[4 * c.I * (v / c.I) + c.I * r + v % c.I], row[b].qs[v]) << c.name;
                }
                for (int s = 0; s < 16; s++) {
                    int sum = 0;
                    for (int v = 16 * s; v < 16 * s + 16; v++) sum += row[b].qs[v];
                    // The sums are recomputed from the row's levels and lie four per row in turn:
                    // row 2, s = 6 is at 16 + 8 + 2 = 26.
                    EXPECT_EQ(g[b].bsums[16 * (s / 4) + 4 * r + s % 4], sum) << c.name;
                }
            }
        }
    }
}

TEST(RepackInterleavers, ShortRowsWriteNothing) {
    // 31 elements are less than one block of either format, so the block count rounds down to
    // zero. The buffer is sized for the larger q8_K group and serves both calls.
    std::vector<float> x(4 * 31, 1.0f);
    std::vector<uint8_t> out(sizeof(block_q8_K_group4), 0x5A);
    vorn_quantize_mat_q8_0_4x8(x.data(), out.data(), 31);
    vorn_quantize_mat_q8_K_4x8(x.data(), out.data(), 31);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));
}

} // namespace
