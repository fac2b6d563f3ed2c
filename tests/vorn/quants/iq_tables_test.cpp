// The codebook tables against the rules that define them: the generated sign
// and mask tables, each compressed codebook expanded through its level map,
// the ordering every search depends on, and the fixed rows.

#include "vorn-quants/iq-tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Ties one compressed code table to its expanded grid. Each of the n codes holds coords fields of
// bits bits, coordinate 0 lowest, and each field indexes levels to give one byte of the grid
// entry.
struct grid_case {
    const char * name;
    const uint16_t * codes;
    int n;
    int bits;        // per coordinate in the compressed code
    int coords;
    // The 2-bit codebooks list three levels, so a field value of 3 is not a legal code there.
    std::vector<int> levels;
    // Untyped because entries are 64-bit or 32-bit words; width has to match the real element
    // type, since entry() picks its cast from it.
    const void * grid;
    int width;       // bytes per grid entry
    std::vector<uint16_t> head, tail;          // fixed leading and trailing codes
    std::vector<uint64_t> grid_head, grid_tail;  // fixed leading and trailing entries
};

const std::vector<grid_case> & grids() {
    static const std::vector<grid_case> rows = {
        {"iq2xxs", kgrid_2bit_256, 256, 2, 8, {8, 25, 43}, iq2xxs_grid, 8, {0, 2, 5, 8}, {43088, 43268},
         {0x0808080808080808ull, 0x080808080808082bull, 0x0808080808081919ull},
         {0x2b2b2b0819190808ull, 0x2b2b2b1908081908ull}},
        {"iq2xs", kgrid_2bit_512, 512, 2, 8, {8, 25, 43}, iq2xs_grid, 8, {0, 2, 5, 8}, {43665, 43690},
         {0x0808080808080808ull, 0x080808080808082bull, 0x0808080808081919ull}, {0x2b2b2b2b2b2b2b2bull}},
        {"iq2s", kgrid_2bit_1024, 1024, 2, 8, {8, 25, 43}, iq2s_grid, 8, {0}, {43656, 43690},
         {0x0808080808080808ull, 0x080808080808082bull, 0x0808080808081919ull}, {0x2b2b2b2b2b2b2b2bull}},
        {"iq1s", kgrid_1bit_2048, 2048, 2, 8, {-1, 0, 1}, iq1s_grid, 8, {0}, {43688, 43690},
         {0xffffffffffffffffull, 0xffffffffffffff01ull, 0xffffffffffff0000ull},
         {0x01010101010101ffull, 0x0101010101010101ull}},
        {"iq3xxs", kgrid_256, 256, 3, 4, {4, 12, 20, 28, 36, 44, 52, 62}, iq3xxs_grid, 4, {0, 2, 4, 9}, {3924, 3992},
         {0x04040404, 0x04040414, 0x04040424}, {0x3e2c1424, 0x3e341c04}},
        {"iq3s", kgrid_512, 512, 3, 4, {1, 3, 5, 7, 9, 11, 13, 15}, iq3s_grid, 4, {0, 1, 2, 5}, {3993, 4032},
         {0x01010101, 0x01010103, 0x01010105}, {0x0f0d0703, 0x0f0f0101}},
    };
    return rows;
}

// Four-coordinate entries are widened with zero upper bytes, so both widths compare against a
// 64-bit value.
uint64_t entry(const grid_case & g, int k) {
    return g.width == 8 ? ((const uint64_t *) g.grid)[k] : ((const uint32_t *) g.grid)[k];
}

// Strict ascent from code 0 also rules out duplicates. The assertions end the whole test at the
// first bad entry, so later codebooks are not reached after a failure.
TEST(IqTables, CompressedCodebooksAreAscendingValidCodesThatExpandToTheirGrids) {
    for (const auto & g : grids()) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.codes[0], 0);
        const int mask = (1 << g.bits) - 1;
        for (int k = 0; k < g.n; k++) {
            if (k > 0) {
                ASSERT_LT(g.codes[k - 1], g.codes[k]) << "entry " << k;
            }
            // No bits may lie above the last coordinate: four 3-bit fields leave codes below 4096,
            // while eight 2-bit fields fill all 16 bits.
            ASSERT_EQ(g.codes[k] >> (g.bits * g.coords), 0) << "entry " << k;
            uint64_t want = 0;
            for (int i = 0; i < g.coords; i++) {
                const int lv = (g.codes[k] >> (g.bits * i)) & mask;
                // Must come before the lookup below, which would otherwise index past levels.
                ASSERT_LT(lv, (int) g.levels.size()) << "entry " << k << " coordinate " << i;
                // Going through the 8-bit types keeps a level of -1 as 0xff in its own byte
                // instead of sign-extending over the higher ones. Code 5 in iq2xxs has fields 1,
                // 1, 0 and so on, giving 0x0808080808081919.
                want |= (uint64_t) (uint8_t) (int8_t) g.levels[lv] << (8 * i);
            }
            ASSERT_EQ(entry(g, k), want) << "entry " << k;
        }
    }
}

TEST(IqTables, FixedRowsHold) {
    for (const auto & g : grids()) {
        SCOPED_TRACE(g.name);
        for (size_t i = 0; i < g.head.size(); i++) EXPECT_EQ(g.codes[i], g.head[i]);
        // Tails are aligned to the end: with 256 codes and two tail values, the first is compared
        // with entry 254.
        for (size_t i = 0; i < g.tail.size(); i++) EXPECT_EQ(g.codes[g.n - g.tail.size() + i], g.tail[i]);
        for (size_t i = 0; i < g.grid_head.size(); i++) EXPECT_EQ(entry(g, (int) i), g.grid_head[i]);
        for (size_t i = 0; i < g.grid_tail.size(); i++)
            EXPECT_EQ(entry(g, g.n - (int) g.grid_tail.size() + (int) i), g.grid_tail[i]);
    }
    // The rows for these two tables pin only code 0 at the front, so the next two codes are
    // checked here.
    EXPECT_EQ(kgrid_2bit_1024[1], 2);
    EXPECT_EQ(kgrid_2bit_1024[2], 5);
    EXPECT_EQ(kgrid_1bit_2048[1], 2);
    EXPECT_EQ(kgrid_1bit_2048[2], 5);
}

TEST(IqTables, SignAndMaskTablesFollowTheirRules) {
    for (int i = 0; i < 8; i++) EXPECT_EQ(kmask_iq2xs[i], 1 << i);
    for (int i = 0; i < 128; i++) {
        SCOPED_TRACE(i);
        const int s = ksigns_iq2xs[i];
        // Bit 7 is the parity of the low seven, so the eight bits together hold an even number of
        // ones.
        EXPECT_EQ(__builtin_popcount(s) % 2, 0);
        EXPECT_EQ(s & 127, i);
        EXPECT_EQ(s >> 7, __builtin_popcount(i) & 1);
        for (int b = 0; b < 8; b++) {
            const bool neg = (s >> b) & 1;
            // One byte per sign bit: a mask of all ones or zero here, and the factor -1 or +1 in
            // the table below.
            EXPECT_EQ((ksigns64[i] >> (8 * b)) & 0xff, neg ? 0xffu : 0x00u);
            EXPECT_EQ((keven_signs_q2xs[i] >> (8 * b)) & 0xff, neg ? 0xffu : 0x01u);
        }
    }
    EXPECT_EQ(ksigns_iq2xs[0], 0);
    EXPECT_EQ(ksigns_iq2xs[1], 129);
    EXPECT_EQ(ksigns_iq2xs[3], 3);
    EXPECT_EQ(ksigns_iq2xs[127], 255);
}

// The packed form stores each ternary value plus one in a nibble: coordinates 0 to 3 in the low
// nibbles of the four bytes, 4 to 7 in the high ones. No nibble exceeds 2, so the additions never
// carry.
TEST(IqTables, GpuTernaryGridReencodesTheCpuOne) {
    for (int k = 0; k < NGRID_IQ1S; k++) {
        uint32_t want = 0;
        for (int i = 0; i < 4; i++) {
            const int c = (int8_t) (iq1s_grid[k] >> (8 * i));
            const int c4 = (int8_t) (iq1s_grid[k] >> (8 * (i + 4)));
            want += (uint32_t) (c + 1) << (8 * i);
            want += (uint32_t) (c4 + 1) << (8 * i + 4);
        }
        ASSERT_EQ(iq1s_grid_gpu[k], want) << "entry " << k;
    }
    EXPECT_EQ(iq1s_grid_gpu[0], 0u);
    // The last entry is +1 in all eight coordinates, hence 2 in every nibble.
    EXPECT_EQ(iq1s_grid_gpu[NGRID_IQ1S - 1], 0x22222222u);
}

// The levels are uneven and not symmetric, and none of them is zero: -10 is followed by 1.
TEST(IqTables, NonLinearLevels) {
    const int8_t want[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
    for (int i = 0; i < 16; i++) EXPECT_EQ(kvalues_iq4nl[i], want[i]);
}

}  // namespace
