// Codebook search sets: equal to the rule that defines them, freed and
// rebuilt; the neighbour searches against brute force. Building them from
// several threads at once is in iq_search_threads_test.cpp.

#include "vorn-quants/iq-search.h"
#include "vorn-quants/iq-tables.h"
#include "vorn-quants/quants.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One codebook under test. The slot indexes iq3_data when three_bit is set and iq2_data otherwise,
// so slot 0 stands for two different sets. The codes pointer borrows a static table of points
// entries; depth is how many distinct distances a neighbour list keeps, not how many points.
struct set_row {
    const char * name;
    vorn_type type;
    bool three_bit;
    int slot, points, depth;
    const uint16_t * codes;
};

// Built on the first call and shared by reference. The order of the rows matters: the fingerprint
// test pairs them with its expected values by position, so a new row needs its hash in the same
// place.
const std::vector<set_row> & sets() {
    static const std::vector<set_row> rows = {
        {"iq2_xxs", VORN_TYPE_IQ2_XXS, false, 0, 256, 2, kgrid_2bit_256},
        {"iq2_xs", VORN_TYPE_IQ2_XS, false, 1, 512, 2, kgrid_2bit_512},
        {"iq1_s", VORN_TYPE_IQ1_S, false, 2, 2048, 3, kgrid_1bit_2048},
        {"iq2_s", VORN_TYPE_IQ2_S, false, 3, 1024, 1, kgrid_2bit_1024},
        {"iq3_xxs", VORN_TYPE_IQ3_XXS, true, 0, 256, 2, kgrid_256},
        {"iq3_s", VORN_TYPE_IQ3_S, true, 1, 512, 3, kgrid_512},
    };
    return rows;
}

// Coordinates per point. With bits() this gives the width of a code: 8 coordinates of 2 bits make
// 16 bits, 4 of 3 bits make 12.
int nc(const set_row & s) { return s.three_bit ? 4 : 8; }
int bits(const set_row & s) { return s.three_bit ? 3 : 2; }
int map_size(const set_row & s) { return s.three_bit ? IQ3_MAP_SIZE : IQ2_MAP_SIZE; }
const int32_t * map_of(const set_row & s) { return s.three_bit ? iq3_data[s.slot].map : iq2_data[s.slot].map; }
const uint16_t * lists_of(const set_row & s) {
    return s.three_bit ? iq3_data[s.slot].neighbours : iq2_data[s.slot].neighbours;
}
const void * grid_of(const set_row & s) {
    return s.three_bit ? (const void *) iq3_data[s.slot].grid : (const void *) iq2_data[s.slot].grid;
}
// Search coordinate i of codebook point k, from the compressed table.
int search_coord(const set_row & s, int k, int i) {
    // Level l becomes the odd number 2l + 1, so 2-bit levels give 1, 3, 5, 7 and 3-bit levels give
    // 1 to 15. For the 2-bit code 0b1001, coordinate 0 is 3 and coordinate 1 is 5.
    return 2 * ((s.codes[k] >> (bits(s) * i)) & ((1 << bits(s)) - 1)) + 1;
}

// The list of an off-codebook code by the defining rule: sort every
// (distance, index) pair, keep the points at the depth smallest distances.
std::vector<int> rule_list(const set_row & s, int code) {
    // Works from the compressed table alone, without the library's grid, map or lists, so an error
    // there cannot leak into the expected result.
    std::vector<std::pair<int, int>> d;
    for (int k = 0; k < s.points; k++) {
        int d2 = 0;
        for (int i = 0; i < nc(s); i++) {
            const int p = 2 * ((code >> (bits(s) * i)) & ((1 << bits(s)) - 1)) + 1;
            d2 += (search_coord(s, k, i) - p) * (search_coord(s, k, i) - p);
        }
        d.push_back({d2, k});
    }
    std::sort(d.begin(), d.end());
    std::vector<int> out;
    // The smallest distance already counts as the first one seen. With depth 2 and sorted
    // distances 4, 4, 8, 12, both 4s and the 8 are kept and the loop stops at 12; every point tied
    // at a kept distance stays in.
    int seen = 1, cur = d[0].first;
    for (const auto & e : d) {
        if (e.first > cur) {
            if (seen == s.depth) break;
            cur = e.first;
            seen++;
        }
        out.push_back(e.second);
    }
    return out;
}

// A negative map entry m encodes the offset -m - 1 into the shared neighbour array: -1 is offset
// 0, -5 is offset 4. The element there is the count and the point indices follow it. The check
// does not stop the function, so a caller must first make sure that the code is off the codebook.
std::vector<int> lib_list(const set_row & s, int code) {
    const int32_t m = map_of(s)[code];
    EXPECT_LT(m, 0);
    const uint16_t * l = lists_of(s) - m - 1;
    return std::vector<int>(l + 1, l + 1 + l[0]);
}

// Each test that reads a set builds it first, so it can run alone or after the test that frees
// everything.
void init(const set_row & s) { vorn_quantize_init(s.type); }

TEST(IqSearchSets, MapsAndListsFollowTheRule) {
    std::mt19937 rng(3);
    for (const auto & s : sets()) {
        SCOPED_TRACE(s.name);
        init(s);
        const int32_t * map = map_of(s);
        std::vector<bool> on(map_size(s), false);
        for (int k = 0; k < s.points; k++) {
            // This also proves the codes distinct: one map entry cannot equal two values of k.
            ASSERT_EQ(map[s.codes[k]], k);
            on[s.codes[k]] = true;
            uint64_t g = 0;
            // One byte per coordinate, coordinate 0 lowest. Eight coordinates fill the 64-bit grid
            // entry; four fit in 32 bits, so the cast below loses nothing.
            for (int i = 0; i < nc(s); i++) g |= (uint64_t) search_coord(s, k, i) << (8 * i);
            if (s.three_bit) {
                ASSERT_EQ(iq3_data[s.slot].grid[k], (uint32_t) g);
            } else {
                ASSERT_EQ(iq2_data[s.slot].grid[k], g);
            }
        }
        // every code of the 3-bit sets; a sample of the 2-bit ones, with the
        // codes that hold a level 3 among them
        std::vector<int> codes;
        if (s.three_bit) {
            for (int c = 0; c < map_size(s); c++) codes.push_back(c);
        } else {
            for (int t = 0; t < 300; t++) codes.push_back((int) (rng() % IQ2_MAP_SIZE));
            codes.push_back(3);
            codes.push_back(IQ2_MAP_SIZE - 1);
            codes.push_back(0xFFFF & 0xAAAB);  // 43691, a level 3 in coordinate 0
        }
        for (int c : codes) {
            if (on[c]) continue;
            // Must come before lib_list, which would form a wrong pointer from an entry that is
            // not negative.
            ASSERT_LT(map[c], 0) << c;
            // The comparison covers order as well as membership: nearest first, then lowest index.
            // The searches keep the earliest of equal scores, so a reordered list could change
            // their answer.
            ASSERT_EQ(lib_list(s, c), rule_list(s, c)) << "code " << c;
        }
    }
}

// Every quantised row depends on these sets, and the test above samples the
// 2-bit codes: a fingerprint of every grid point, map entry and list entry
// pins each set whole, so a faster build cannot change one list unseen.
TEST(IqSearchSets, WholeSetsAreUnchanged) {
    const std::pair<const char *, uint64_t> want[] = {
        {"iq2_xxs", 0x5325209d4c0ae744ull}, {"iq2_xs", 0x65b3e2ca83e9374bull},
        {"iq1_s", 0x028a067dbb3dbbbaull},   {"iq2_s", 0xaf942fa3a52e7adbull},
        {"iq3_xxs", 0x70a3bb6fc6811d8bull}, {"iq3_s", 0x4a809dd0408bd39full},
    };
    for (size_t n = 0; n < sets().size(); n++) {
        const set_row & s = sets()[n];
        SCOPED_TRACE(s.name);
        init(s);
        uint64_t h = 1469598103934665603ull;  // FNV-1a over the values, byte order aside
        // Every value goes in as eight bytes, lowest first by shifting, so neither its stored
        // width nor the machine's byte order affects the hash.
        auto mix = [&h](uint64_t v) {
            for (int b = 0; b < 8; b++) {
                h ^= (v >> (8 * b)) & 0xff;
                h *= 1099511628211ull;
            }
        };
        for (int k = 0; k < s.points; k++) {
            mix(s.three_bit ? iq3_data[s.slot].grid[k] : iq2_data[s.slot].grid[k]);
        }
        size_t end = 0;
        for (int c = 0; c < map_size(s); c++) {
            const int32_t m = map_of(s)[c];
            mix((uint64_t) (int64_t) m);
            // The used length of the list array is the furthest end of any list. For m = -5 and a
            // count of 3, the list starts at 4 and ends at 4 + 1 + 3 = 8.
            if (m < 0) end = std::max(end, (size_t) (-m - 1) + 1 + lists_of(s)[-m - 1]);
        }
        for (size_t i = 0; i < end; i++) mix(lists_of(s)[i]);
        // Guards the pairing by position: a row moved in only one of the two tables shows up as a
        // wrong name, not just as a wrong hash.
        EXPECT_STREQ(want[n].first, s.name);
        EXPECT_EQ(h, want[n].second) << std::hex << "0x" << h;
    }
}

TEST(IqSearchSets, NeighbourSearchFindsTheTrueNearestPoint) {
    std::mt19937 rng(5);
    for (const auto & s : sets()) {
        SCOPED_TRACE(s.name);
        init(s);
        for (int t = 0; t < 300; t++) {
            int code;
            // Only codes off the codebook have a list to search, so draw until one turns up.
            do code = (int) (rng() % (uint32_t) map_size(s)); while (map_of(s)[code] >= 0);
            // a query on the code's lattice point, unit weights and scale: the
            // answer is the nearest codebook point overall, lowest index on a tie
            float mag[8], w[8];
            for (int i = 0; i < nc(s); i++) {
                mag[i] = (float) (2 * ((code >> (bits(s) * i)) & ((1 << bits(s)) - 1)) + 1);
                w[i] = 1.0f;
            }
            // The start value is above any possible distance: at most 8 * 6 * 6 = 288 for the
            // 2-bit sets and 4 * 14 * 14 = 784 for the 3-bit ones.
            int best = -1, bestd = 1 << 30;
            for (int k = 0; k < s.points; k++) {
                int d2 = 0;
                for (int i = 0; i < nc(s); i++) d2 += (search_coord(s, k, i) - (int) mag[i]) * (search_coord(s, k, i) - (int) mag[i]);
                if (d2 < bestd) { bestd = d2; best = k; }
            }
            const uint16_t * list = lists_of(s) - map_of(s)[code] - 1;
            int8_t L[8];
            const int got = s.three_bit ? iq3_nearest_neighbour(list, iq3_data[s.slot].grid, mag, w, 1.0f, L)
                                        : iq2_find_best_neighbour(list, iq2_data[s.slot].grid, mag, w, 1.0f, L);
            ASSERT_EQ(got, best) << "code " << code;
            // L holds levels, not coordinates, hence the 2 * L + 1 before comparing.
            for (int i = 0; i < nc(s); i++) ASSERT_EQ(2 * L[i] + 1, search_coord(s, got, i));

            // random weights and scale: the best-scoring listed point, the earliest on a tie
            std::uniform_real_distribution<float> u(0.0f, 2.0f);
            for (int i = 0; i < nc(s); i++) { mag[i] = u(rng) * 10.0f; w[i] = u(rng); }
            const float scale = 0.5f + u(rng);
            float bs = 3.4e38f;
            int want = -1;
            // Starts at 1 because list[0] is the count. The strict comparison below keeps the
            // earlier entry on a tie.
            for (int j = 1; j <= list[0]; j++) {
                float sc = 0;
                for (int i = 0; i < nc(s); i++) {
                    const float diff = scale * (float) search_coord(s, list[j], i) - mag[i];
                    sc += w[i] * diff * diff;
                }
                if (sc < bs) { bs = sc; want = list[j]; }
            }
            const int got2 = s.three_bit ? iq3_nearest_neighbour(list, iq3_data[s.slot].grid, mag, w, scale, L)
                                         : iq2_find_best_neighbour(list, iq2_data[s.slot].grid, mag, w, scale, L);
            ASSERT_EQ(got2, want);
        }
    }
}

TEST(IqSearchSets, OneBitSearchUsesTheValueTableAndFallsBackToTheWholeGrid) {
    vorn_quantize_init(VORN_TYPE_IQ1_S);
    const vorn_iq2_set & set = iq2_data[2];
    // Indexed by level: grid coordinates 1, 3 and 5 select entries 0, 1 and 2. The table has no
    // entry for a coordinate of 7.
    const float up[3] = {-0.875f, 0.125f, 1.125f};
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    for (int t = 0; t < 200; t++) {
        int code;
        do code = (int) (rng() % IQ2_MAP_SIZE); while (set.map[code] >= 0);
        const uint16_t * list = set.neighbours - set.map[code] - 1;
        float x[8], w[8];
        for (int i = 0; i < 8; i++) { x[i] = g(rng); w[i] = std::fabs(g(rng)); }
        int want = -1;
        float bs = 3.4e38f;
        for (int j = 1; j <= list[0]; j++) {
            float sc = 0;
            for (int i = 0; i < 8; i++) {
                const float diff = 1.3f * up[(((set.grid[list[j]] >> (8 * i)) & 0xff) - 1) / 2] - x[i];
                sc += w[i] * diff * diff;
            }
            if (sc < bs) { bs = sc; want = list[j]; }
        }
        int8_t L[8];
        ASSERT_EQ(iq1_find_best_neighbour2(list, set.grid, x, w, 1.3f, up, L, NGRID_IQ1S), want);
    }
    // only the all-middle point (every value 0.125) scores finite at this
    // scale and weight: a list without it falls back to the whole grid
    const int middle = set.map[0x5555];
    ASSERT_GE(middle, 0);
    float x[8], w[8];
    // At scale 1e5 the middle value costs 12500 squared times 1e29, about 1.6e37 per coordinate
    // and 1.25e38 over eight, which a float can hold. A single -0.875 costs about 7.7e38 and
    // overflows to infinity, and 1.125 costs more still.
    for (int i = 0; i < 8; i++) { x[i] = 0.0f; w[i] = 1e29f; }
    int code = 0;
    for (;; code++) {
        // Bounds the scan, so the test fails instead of reading past the map if every list holds
        // the middle point.
        ASSERT_LT(code, IQ2_MAP_SIZE);
        if (set.map[code] >= 0) continue;
        const uint16_t * l = set.neighbours - set.map[code] - 1;
        if (std::find(l + 1, l + 1 + l[0], middle) == l + 1 + l[0]) break;
    }
    const uint16_t * list = set.neighbours - set.map[code] - 1;
    int8_t L[8];
    EXPECT_EQ(iq1_find_best_neighbour2(list, set.grid, x, w, 1e5f, up, L, NGRID_IQ1S), middle);
    for (int i = 0; i < 8; i++) EXPECT_EQ(L[i], 1);
    // nothing finite anywhere: the diagnostic and the abort
    for (int i = 0; i < 8; i++) w[i] = 1e30f;
    EXPECT_DEATH(iq1_find_best_neighbour2(list, set.grid, x, w, 1e5f, up, L, NGRID_IQ1S), "grid_index >= 0");
}

TEST(IqSearchSets, FreedInOrderAndRebuiltTheSame) {
    for (const auto & s : sets()) init(s);
    std::vector<std::vector<uint16_t>> before;
    for (const auto & s : sets()) {
        // Counts elements, one for each list's length plus its entries, so lists of 2 and 3 points
        // add 3 + 4 = 7. The lists are copied out here because freeing clears the pointers to
        // them.
        int total = 0;
        for (int c = 0; c < map_size(s); c++) {
            if (map_of(s)[c] < 0) total += 1 + lists_of(s)[-map_of(s)[c] - 1];
        }
        before.emplace_back(lists_of(s), lists_of(s) + total);
    }
    vorn_quantize_free();
    for (const auto & s : sets()) {
        EXPECT_EQ(grid_of(s), nullptr);
        EXPECT_EQ(map_of(s), nullptr);
        EXPECT_EQ(lists_of(s), nullptr);
    }
    vorn_quantize_free();  // twice is harmless
    vorn_quantize_init(VORN_TYPE_IQ1_S);
    const void * g = iq2_data[2].grid;
    vorn_quantize_init(VORN_TYPE_IQ1_M);  // the shared set is not built again
    EXPECT_EQ(iq2_data[2].grid, g);
    for (size_t i = 0; i < sets().size(); i++) {
        init(sets()[i]);
        // The size is doubled because memcmp counts bytes and each element is a uint16_t.
        EXPECT_EQ(memcmp(lists_of(sets()[i]), before[i].data(), before[i].size() * 2), 0) << sets()[i].name;
    }
    vorn_quantize_init(VORN_TYPE_Q4_0);  // no set: nothing happens
}

TEST(IqSearchSets, ComparatorsBreakTiesByIndex) {
    // Pairs of distance and index. a and b tie at 5, so the index decides; c comes first on its
    // smaller distance despite the larger index. With ties settled this way, the order does not
    // depend on whether the sort is stable.
    const int32_t a[2] = {5, 1}, b[2] = {5, 2}, c[2] = {4, 9};
    EXPECT_EQ(iq2_compare_func(a, b), -1);
    EXPECT_EQ(iq2_compare_func(b, a), 1);
    EXPECT_EQ(iq3_compare_func(c, a), -1);
    EXPECT_EQ(iq2_compare_func(a, a), 0);
    // Here the key is a float followed by an int32_t index; r sorts before p on its lower value
    // although its index is higher.
    struct { float v; int32_t i; } p = {1.0f, 3}, q = {1.0f, 4}, r = {-2.0f, 7};
    EXPECT_EQ(iq1_sort_helper(&p, &q), -1);
    EXPECT_EQ(iq1_sort_helper(&q, &p), 1);
    EXPECT_EQ(iq1_sort_helper(&p, &r), 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others. Each call runs in a child
// process, so the abort does not end the test run.
TEST(IqSearchSetsDeathTest, OtherTypesAndSizesAreRefused) {
    // The bars are escaped because the expected message is a regular expression, where a plain one
    // would mean "or".
    EXPECT_DEATH(iq2xs_init_impl(VORN_TYPE_Q4_0), "type == VORN_TYPE_IQ2_XXS \\|\\| type == VORN_TYPE_IQ2_XS");
    EXPECT_DEATH(iq2xs_free_impl(VORN_TYPE_IQ3_S), "type == VORN_TYPE_IQ2_XXS");
    EXPECT_DEATH(iq3xs_init_impl(300), "grid_size == 256 \\|\\| grid_size == 512");
    EXPECT_DEATH(iq3xs_free_impl(0), "grid_size == 256 \\|\\| grid_size == 512");
}

}  // namespace
