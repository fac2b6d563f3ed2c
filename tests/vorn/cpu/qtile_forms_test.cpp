// The quantised tiles of the instruction-set forms: every output of every
// form is the portable dot product's number bit for bit (or NaN where it is
// NaN), on awkward data: any quant bytes (q8_0's -128 and 127 against
// activations of -128; any recorded sums of q8_K activations), scales at the
// ends of the half range and its specials, activations quantised from values
// of extreme magnitude, rows an odd number of bytes apart, row and column
// counts that leave parts of the eight-row groups and of the four-column
// steps, rows longer than the span the tile unpacks at once, and rows
// shorter than a block.

#include "cpu-test.h"
#include "vorn-cpu/arch/forms.h"
#include "vorn-cpu/quants-dot.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

uint32_t qt_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Halves a block's scale may hold: the largest, the smallest subnormal,
// zeros, infinities and a NaN, among ordinary ones.
const uint16_t awkward_halves[] = {0x7BFF, 0x0001, 0x8001, 0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x0400, 0xFBFF};

uint16_t ordinary_half(lcg & g) { return vorn_fp32_to_fp16(0.001f + fabsf(g.next(0.05f))); }

// The scale for block i: an awkward half for every fifth block, else an ordinary one.
uint16_t scale_half(lcg & g, int i) {
    if (i % 5 == 3) return awkward_halves[(i / 5) % (sizeof awkward_halves / sizeof awkward_halves[0])];
    return ordinary_half(g);
}

struct qtile_type {
    vorn_type type;
    vorn_vec_dot_t generic;
    size_t d_offsets[2]; // the halves of a weight block (d, and m where it has one; else 0 twice)
};

} // namespace

TEST(CpuForms, QuantisedTilesAreThePortableNumbers) {
    std::vector<std::pair<std::string, vorn_form_qtile_t>> forms;
    if (vorn_form_present(vorn_forms().qtile)) forms.push_back({"selected", vorn_forms().qtile});
#if VORN_ISA_X86_AVX2
    forms.push_back({"avx2", vorn_qtile_avx2});
    if (vorn_x86_vnni_usable()) forms.push_back({"vnni", vorn_qtile_vnni});
#endif
    if (forms.empty()) GTEST_SKIP() << "no quantised tile in this build";

    const qtile_type types[] = {
        {VORN_TYPE_Q8_0, vorn_vec_dot_q8_0_q8_0_generic, {0, 0}},
        {VORN_TYPE_Q4_0, vorn_vec_dot_q4_0_q8_0_generic, {0, 0}},
        {VORN_TYPE_Q4_1, vorn_vec_dot_q4_1_q8_1_generic, {0, 2}},
        {VORN_TYPE_Q5_0, vorn_vec_dot_q5_0_q8_0_generic, {0, 0}},
        {VORN_TYPE_Q5_1, vorn_vec_dot_q5_1_q8_1_generic, {0, 2}},
        {VORN_TYPE_IQ4_NL, vorn_vec_dot_iq4_nl_q8_0_generic, {0, 0}},
        {VORN_TYPE_Q2_K, vorn_vec_dot_q2_K_q8_K_generic, {offsetof(block_q2_K, d), offsetof(block_q2_K, dmin)}},
        {VORN_TYPE_Q3_K, vorn_vec_dot_q3_K_q8_K_generic, {offsetof(block_q3_K, d), offsetof(block_q3_K, d)}},
        {VORN_TYPE_Q4_K, vorn_vec_dot_q4_K_q8_K_generic, {0, 2}},
        {VORN_TYPE_Q5_K, vorn_vec_dot_q5_K_q8_K_generic, {0, 2}},
        {VORN_TYPE_Q6_K, vorn_vec_dot_q6_K_q8_K_generic, {offsetof(block_q6_K, d), offsetof(block_q6_K, d)}},
        {VORN_TYPE_IQ4_XS, vorn_vec_dot_iq4_xs_q8_K_generic, {0, 0}},
    };
    // odd_first: columns from the odd kind; ordinary: no awkward scales
    // (rows past 38 blocks would all hold an infinity of either sign, and
    // every output would be NaN whatever the sums); quantised: every column
    // quantised, none of any bytes (whose recorded sums may add up past 16
    // bits, which sends a few columns of q4_K and q5_K another way); modest:
    // those columns quantised from values of one magnitude (the wide range's
    // scales overflow, and the outputs are infinities and NaN whatever the
    // sums)
    // extreme: every weight and every byte of the unquantised columns 0x80
    // (q8_0: every product (-128)^2, a block's sum 2^19, the largest)
    // edge: every block's quant bytes one value, the largest levels against
    // the largest quants, where sums held in 16 bits are nearest their bound
    // (1: columns of -128, 127 and -127 by turns; 2: of 127 and -127, which
    // the signed levels' way takes)
    struct shape { int n, nrows, ncols, odd_first = 0; bool ordinary = false, quantised = false, modest = false, extreme = false; int edge = 0; };
    const shape shapes32[] = {
        {32, 1, 1},    // one block, one row, one column
        {96, 7, 5},    // a part group; a four-column step and one column left
        {64, 9, 3},    // few columns: each block unpacked and used at once
        {1056, 13, 6}, // 33 blocks: past the span unpacked for many columns; a group and five rows
        {256, 17, 9},  // two groups and a row; two steps and a column
        {160, 8, 4},   // whole groups and steps
        {16, 3, 2},    // shorter than a block: zeros
        {224, 11, 2},  // two columns, each block unpacked a block ahead: an odd count leaves one
        {96, 35, 5},   // a decoder's five beams over sixteen rows a register: two groups and three rows
        {64, 16, 1},   // one column, one whole group of sixteen
        {1056, 33, 6}, // six columns over sixteen rows: two groups and a row, 33 blocks
        {160, 48, 2},  // two columns, three whole groups of sixteen
        {64, 20, 4},   // four columns: a group of sixteen and four rows
        {32, 16, 3},   // three columns, one block: none to unpack ahead
        {128, 32, 5},  // five columns, an even count of blocks: each pair ahead
        {2048, 35, 1, 0, true}, // one column, sixteen blocks of a row at once: four chunks, two groups and three rows
        {2560, 16, 1, 1, true}, // five chunks, one group; a column of any bytes
        {2048, 17, 3, 0, true}, // three columns over whole chunks: not the one column's way
        {4096, 21, 1, 0, true, true, true}, // one column of finite outputs: two groups of eight and five rows
        {64, 8, 1, 0, true, true, true},    // one group of two blocks
        {96, 8, 1, 0, true, true, true},    // one column, three blocks: two a turn and one alone
        {16416, 9, 1, 0, true, true, true}, // 513 blocks: one column's span of 512 and the sums so far carried past it
        {288, 70, 7, 0, true},  // many columns: a panel of 64 rows and six, a four-column step and three, a span of eight blocks and one
        {64, 5, 99, 1, true},   // past the 96 columns whose quants are widened at once
        {320, 19, 6, 1, true, false, false, true}, // the largest sums, against ten blocks of -128: one column's way, the few and the many
        {320, 17, 1, 1, true, false, false, true},
        {320, 9, 3, 1, true, false, false, true},
        {160, 16, 5, 0, true, true, true},  // a decoder's five beams over two groups of eight, finite outputs
        {96, 8, 3, 0, true, true, true},    // three columns, one group
        {256, 19, 4, 0, true, false, false, false, 1}, // extreme levels against quants of -128: 16-bit runs at their bound
        {256, 16, 5, 0, true, false, false, false, 2}, // ... against 127 and -127: the signed levels' pairs at theirs
        {64, 8, 1, 0, true, false, false, false, 2},   // one column, one group
        {256, 16, 1, 0, true, false, false, false, 1}, // one column against -128: iq4_nl's -127 levels by |y| = 128 at the pairs' bound
    };
    const shape shapes256[] = {
        {256, 1, 1},   // one super-block, one row, one column
        {2304, 3, 6},  // nine super-blocks: past the unpacked span; a four-column step and two left
        {512, 5, 4},   // whole steps
        {768, 2, 3},   // three columns alone
        {128, 2, 2},   // shorter than a super-block: zeros
        {512, 3, 7},   // more columns than are kept in registers: steps of four and three
        {1280, 3, 2},  // two columns, each super-block unpacked one ahead: an odd count leaves one
        {2304, 5, 9},  // many columns where a set works rows in pairs: two pairs and a row; steps of four and one
        {512, 5, 37},  // more columns than a pass takes: passes of sixteen, sixteen and five
        {2304, 11, 1}, // one column: eight rows closed together and three; the minimums of eight super-blocks and one
        {2048, 9, 5},  // a decoder's five beams in registers: eight super-blocks' minimums at once
        {768, 19, 3},  // three columns: each column's rows closed eight at a time, two groups and three rows
        {1536, 4, 8},  // eight columns in registers: four pairs sharing their float steps
        {2560, 3, 7},  // seven: three pairs and a column alone; ten super-blocks
        {256, 3, 5},   // five columns, one super-block: none to unpack ahead
        {2048, 9, 5, 0, false, true},  // a decoder's five beams, all quantised: the runs' sums added in 16 bits
        {256, 3, 2, 0, false, true},   // two columns, one super-block
        {2304, 4, 8, 0, false, true},  // eight columns, nine super-blocks: an odd one left after the pairs ahead
        {1280, 5, 3, 0, true, true},   // three columns, ordinary scales: no NaN to hide a wrong sum
        {4096, 3, 7, 0, true, true},   // seven columns over sixteen super-blocks
        {2304, 9, 1, 0, true, true},   // one quantised column (no -128): q3_K and q6_K by the sign trick, finite outputs
        {1280, 4, 1, 1, true},         // one column of any bytes, -128 among them: not the sign trick
    };
    for (const qtile_type & qt : types) {
        const vorn_type at = vorn_get_type_traits_cpu(qt.type)->vec_dot_type;
        const int bk = (int) vorn_blck_size(qt.type);
        for (const shape & s : bk == 32 ? std::vector<shape>(std::begin(shapes32), std::end(shapes32))
                                        : std::vector<shape>(std::begin(shapes256), std::end(shapes256))) {
            // Rows a few bytes more than their blocks apart, aligned as the
            // library's rows always are (its blocks hold halves: two bytes).
            const size_t row = vorn_row_size(qt.type, s.n - s.n % bk) + 2;
            const size_t arow = vorn_row_size(at, s.n - s.n % bk);
            const size_t bsize = vorn_type_size(qt.type), asize = vorn_type_size(at);
            const int nb = s.n / bk;
            lcg g(11 + s.n + qt.type);
            std::vector<uint8_t> wbuf(row * s.nrows + 2), abuf(arow * s.ncols + 1);
            uint8_t * w = wbuf.data() + 2;
            for (auto & b : wbuf) b = s.extreme ? 0x80 : (uint8_t) (g.next(128.0f) + 128.0f);
            if (s.edge) {
                // block i's bytes all one of: all levels largest (0xFF), q8_0's
                // -128, iq4_nl's -127 (0x00), q8_0's 127
                const uint8_t fill[] = {0xFF, 0x80, 0x00, 0x7F};
                for (int r = 0; r < s.nrows; r++) {
                    for (int i = 0; i < nb; i++) memset(w + r * row + i * bsize, fill[(i + r) % 4], bsize);
                }
            }
            for (int r = 0; r < s.nrows; r++) {
                for (int i = 0; i < nb; i++) {
                    for (size_t off : {qt.d_offsets[0], qt.d_offsets[1]}) {
                        const uint16_t h = s.ordinary ? ordinary_half(g) : scale_half(g, i + r);
                        memcpy(w + r * row + i * bsize + off, &h, 2);
                    }
                }
            }
            // even columns (odd ones where odd_first): quantised from values
            // over a wide range of magnitudes; odd ones: any bytes with
            // awkward scales
            std::vector<float> v(s.n);
            for (int c = 0; c < s.ncols; c++) {
                uint8_t * a = abuf.data() + c * arow;
                if (s.edge && nb > 0) {
                    for (int i = 0; i < nb; i++) {
                        const int8_t by_turns[] = {-128, 127, -127};
                        const int8_t q = s.edge == 1 ? by_turns[(c + i) % 3] : (int8_t) ((c + i) % 2 ? -127 : 127);
                        memset(a + i * asize, (uint8_t) q, asize);
                        const uint16_t h = ordinary_half(g);
                        memcpy(a + i * asize, &h, 2);
                        if (at == VORN_TYPE_Q8_1) memcpy(a + i * asize + 2, &h, 2);
                    }
                } else if ((s.quantised || (c + s.odd_first) % 2 == 0) && nb > 0) {
                    for (int e = 0; e < s.n; e++) v[e] = s.modest ? g.next(1.0f) : ldexpf(g.next(1.0f), (e / 32 * 37 + c) % 250 - 140);
                    if (bk == 256) for (int e = 0; e < s.n; e++) v[e] = ldexpf(g.next(1.0f), (e / 256 * 37 + c) % 60 - 30);
                    if (c == 2 && bk == 32) v[5] = INFINITY;
                    vorn_get_type_traits_cpu(at)->from_float(v.data(), a, (int64_t) nb * bk);
                } else {
                    for (size_t b = 0; b < arow; b++) a[b] = s.extreme ? 0x80 : (uint8_t) (g.next(128.0f) + 128.0f);
                    for (int i = 0; i < nb; i++) {
                        const uint16_t h = s.ordinary ? ordinary_half(g) : scale_half(g, i + c);
                        memcpy(a + i * asize, &h, 2);
                        if (s.ordinary && at == VORN_TYPE_Q8_K) {
                            // a whole float of one magnitude: half of one beside
                            // random bytes ranges so widely that the largest
                            // super-block hides a wrong sum in the others
                            const float d = vorn_fp16_to_fp32(h);
                            memcpy(a + i * asize, &d, sizeof d);
                        }
                    }
                }
            }
            std::vector<const char *> ys;
            for (int c = 0; c < s.ncols; c++) ys.push_back((const char *) abuf.data() + c * arow);
            for (const auto & [name, qtile] : forms) {
                SCOPED_TRACE(name + " " + vorn_type_name(qt.type) + " n=" + std::to_string(s.n) + " " +
                             std::to_string(s.nrows) + "x" + std::to_string(s.ncols));
                const vorn_form_tile_t tile = qtile(qt.type);
                ASSERT_NE(tile, nullptr);
                const int64_t ldo = s.nrows + 2;
                std::vector<float> out((size_t) ldo * s.ncols, -7.0f);
                tile(s.n, (const char *) w, row, s.nrows, ys.data(), s.ncols, out.data(), ldo);
                for (int c = 0; c < s.ncols; c++) {
                    for (int r = 0; r < ldo; r++) {
                        const float got = out[(size_t) c * ldo + r];
                        if (r >= s.nrows) {
                            ASSERT_EQ(got, -7.0f) << "wrote past its rows, c=" << c;
                            continue;
                        }
                        float want;
                        qt.generic(s.n, &want, 0, w + r * row, 0, ys[c], 0, 1);
                        if (std::isnan(want)) {
                            ASSERT_TRUE(std::isnan(got)) << "r=" << r << " c=" << c;
                        } else {
                            ASSERT_EQ(qt_bits(got), qt_bits(want)) << "r=" << r << " c=" << c << ": " << got << " vs " << want;
                        }
                    }
                }
            }
        }
    }
}
