// Every block format's reference quantiser and dequantiser against the plain
// second implementation, bit for bit, on inputs that reach the edge cases;
// the importance-weighted quantisers likewise; and the format facts that
// are easier to state as bytes.

#include "plain-kquants.h"
#include "quant-cases.h"

#include "vorn-quants/quants.h"
#include "vorn.h"

#include <functional>

namespace {

using plain_quant = std::function<plain::bytes(const float *, int64_t)>;
using plain_dequant = std::function<std::vector<float>(const uint8_t *, int64_t)>;
using lib_quant = std::function<void(const float *, void *, int64_t)>;
using lib_dequant = std::function<void(const void *, float *, int64_t)>;

// One format under test. The library's side is not stored here: library_quant and library_dequant
// find it from type. Calling an empty std::function throws, so each test checks pdq before it uses
// it.
struct format_row {
    const char * name;
    vorn_type type;
    plain_quant pq;
    plain_dequant pdq;  // empty: no dequantiser
};

// Fits a K-format quantiser taking (values, rows, row length, weights) to the two-argument shape
// of plain_quant: the whole run becomes one row of k values with null weights, which is the
// reference case. q4_K and q5_K need their own lambdas because plain::q45_K takes a fifth
// argument.
plain_quant kq(plain::bytes (*f)(const float *, int64_t, int64_t, const float *)) {
    return [f](const float * x, int64_t k) { return f(x, 1, k, nullptr); };
}

const std::vector<format_row> & formats() {
    static const std::vector<format_row> rows = {
        {"q4_0", VORN_TYPE_Q4_0, plain::q4_0, plain::dq_q4_0},
        {"q4_1", VORN_TYPE_Q4_1, [](const float * x, int64_t k) { return plain::q_1(x, k, false); },
         [](const uint8_t * p, int64_t k) { return plain::dq_q_1(p, k, false); }},
        {"q5_0", VORN_TYPE_Q5_0, plain::q5_0, plain::dq_q5_0},
        {"q5_1", VORN_TYPE_Q5_1, [](const float * x, int64_t k) { return plain::q_1(x, k, true); },
         [](const uint8_t * p, int64_t k) { return plain::dq_q_1(p, k, true); }},
        {"q8_0", VORN_TYPE_Q8_0, [](const float * x, int64_t k) { return plain::q8(x, k, false); }, plain::dq_q8_0},
        {"q8_1", VORN_TYPE_Q8_1, [](const float * x, int64_t k) { return plain::q8(x, k, true); }, {}},
        {"q1_0", VORN_TYPE_Q1_0, plain::q1_0, plain::dq_q1_0},
        {"q2_0", VORN_TYPE_Q2_0, plain::q2_0, plain::dq_q2_0},
        {"mxfp4", VORN_TYPE_MXFP4, plain::mxfp4, plain::dq_mxfp4},
        {"nvfp4", VORN_TYPE_NVFP4, plain::nvfp4, plain::dq_nvfp4},
        {"tq1_0", VORN_TYPE_TQ1_0, plain::tq1_0, plain::dq_tq1_0},
        {"tq2_0", VORN_TYPE_TQ2_0, plain::tq2_0, plain::dq_tq2_0},
        {"q8_K", VORN_TYPE_Q8_K, plain::q8_K, {}},
        {"q2_K", VORN_TYPE_Q2_K, kq(plain::q2_K), plain::dq_q2_K},
        {"q3_K", VORN_TYPE_Q3_K, kq(plain::q3_K), plain::dq_q3_K},
        {"q4_K", VORN_TYPE_Q4_K,
         [](const float * x, int64_t k) { return plain::q45_K(x, 1, k, nullptr, false); },
         [](const uint8_t * p, int64_t k) { return plain::dq_q45_K(p, k, false); }},
        {"q5_K", VORN_TYPE_Q5_K,
         [](const float * x, int64_t k) { return plain::q45_K(x, 1, k, nullptr, true); },
         [](const uint8_t * p, int64_t k) { return plain::dq_q45_K(p, k, true); }},
        {"q6_K", VORN_TYPE_Q6_K, kq(plain::q6_K), plain::dq_q6_K},
    };
    return rows;
}

// The library's routines: the type table's slots, except for q8_K whose
// conversions the table leaves empty.
lib_quant library_quant(vorn_type type) {
    if (type == VORN_TYPE_Q8_K) {
        return [](const float * x, void * y, int64_t k) { quantize_row_q8_K_ref(x, (block_q8_K *) y, k); };
    }
    // A null slot turns into an empty std::function here, which throws when called, so a type
    // without a table entry needs a branch like the one above.
    return vorn_get_type_traits(type)->from_float_ref;
}

lib_dequant library_dequant(vorn_type type) {
    if (type == VORN_TYPE_Q8_K) {
        return [](const void * x, float * y, int64_t k) { dequantize_row_q8_K((const block_q8_K *) x, y, k); };
    }
    return vorn_get_type_traits(type)->to_float;
}

TEST(QuantFormats, ReferenceQuantisersMatchThePlainImplementation) {
    // Both dequantisers decode the bytes the library wrote, not the plain ones, so a quantiser
    // mismatch does not also show up as a dequantiser mismatch.
    for (const auto & f : formats()) {
        for (const auto & c : qcases::cases()) {
            SCOPED_TRACE(std::string(f.name) + " on " + c.name);
            const size_t bytes = vorn_row_size(f.type, qcases::N);
            // spare bytes each side (8 before, keeping the records aligned):
            // nothing may be written outside the row
            std::vector<uint8_t> out(bytes + 9, 0xA5);
            // The buffer is 8 guard bytes, the row, then 1 guard byte. The checks below look at
            // the two direct neighbours: out[7] just before the row and out.back(), index bytes +
            // 8, just after it.
            uint8_t * row = out.data() + 8;
            library_quant(f.type)(c.x.data(), row, qcases::N);
            EXPECT_EQ(out[7], 0xA5);
            EXPECT_EQ(out.back(), 0xA5);
            const plain::bytes want = f.pq(c.x.data(), qcases::N);
            // This has to be fatal: the comparison below reads bytes bytes from want and would run
            // past a shorter result.
            ASSERT_EQ(want.size(), bytes);
            EXPECT_TRUE(qcases::same_bytes(row, want.data(), bytes));

            if (f.pdq) {
                // One float more than the row, as a guard against a dequantiser that writes too
                // far.
                std::vector<float> got(qcases::N + 1, 7.0f);
                library_dequant(f.type)(row, got.data(), qcases::N);
                EXPECT_EQ(got.back(), 7.0f);
                const std::vector<float> ref = f.pdq(row, qcases::N);
                EXPECT_TRUE(qcases::same_floats(got.data(), ref.data(), qcases::N));
            }
        }
    }
}

TEST(QuantFormats, DequantisersMatchThePlainImplementationOnArbitraryBytes) {
    std::mt19937 rng(42);
    for (const auto & f : formats()) {
        if (!f.pdq) continue;
        SCOPED_TRACE(f.name);
        const size_t bytes = vorn_row_size(f.type, qcases::N);
        for (int trial = 0; trial < 20; trial++) {
            std::vector<uint8_t> blocks(bytes);
            // The cast keeps the low eight bits of each draw. Arbitrary bytes also reach codes and
            // scales that a quantiser might not produce from real input; the fixed seed makes a
            // failing trial repeatable.
            for (auto & b : blocks) b = (uint8_t) rng();
            std::vector<float> got(qcases::N);
            library_dequant(f.type)(blocks.data(), got.data(), qcases::N);
            EXPECT_TRUE(qcases::same_floats(got.data(), f.pdq(blocks.data(), qcases::N).data(), qcases::N));
        }
    }
}

TEST(QuantFormats, ARemainderIsNeitherReadNorWritten) {
    for (const auto & f : formats()) {
        SCOPED_TRACE(f.name);
        const int64_t blck = vorn_blck_size(f.type);
        // For a block of 32 this is 64 + 16 + 1 = 81, for a block of 256 it is 512 + 128 + 1 =
        // 641. The block count has to be rounded down, since the buffers below hold two blocks and
        // nothing for the tail.
        const int64_t k = 2 * blck + blck / 2 + 1;  // two whole blocks and a tail
        // exact-size heap buffers: the sanitizer build catches any access past them
        std::vector<float> x(2 * blck), y(2 * blck, 7.0f);
        // The values cycle through -6 to 6, so the 7.0 that fills y lies outside the input range.
        // If the last float of the second block still holds 7.0 after decoding, that block was
        // skipped.
        for (int64_t i = 0; i < 2 * blck; i++) x[i] = (float) (i % 13) - 6.0f;
        std::vector<uint8_t> q(2 * vorn_type_size(f.type));
        library_quant(f.type)(x.data(), q.data(), k);
        if (f.pdq) {
            library_dequant(f.type)(q.data(), y.data(), k);
            EXPECT_NE(y[2 * blck - 1], 7.0f);
        }
    }
}

TEST(QuantFormats, TypeTableHoldsTheRowConversions) {
    for (const auto & f : formats()) {
        SCOPED_TRACE(f.name);
        const vorn_type_traits * t = vorn_get_type_traits(f.type);
        // library_quant and library_dequant special-case q8_K because of the empty slots checked
        // here. If the table gains or loses a conversion, those two functions and the empty pdq
        // entries in formats() must change with it.
        const bool activation_only = f.type == VORN_TYPE_Q8_1 || f.type == VORN_TYPE_Q8_K;
        EXPECT_EQ(t->to_float != nullptr, !activation_only);
        EXPECT_EQ(t->from_float_ref != nullptr, f.type != VORN_TYPE_Q8_K);
    }
}

// ---------------------------------------------------------------- importance-weighted quantisers

plain::bytes plain_weighted_scalar(vorn_type type, const float * src, int64_t nrows, int64_t n, const float * qw) {
    // Handles the four 32-value formats. The two with a minimum store a scale and a minimum; the
    // others store one signed scale. nmax is therefore the top code (15 or 31) for the first pair
    // and half the code range (8 or 16) for the second.
    const bool with_min = type == VORN_TYPE_Q4_1 || type == VORN_TYPE_Q5_1;
    const bool five = type == VORN_TYPE_Q5_0 || type == VORN_TYPE_Q5_1;
    const int nmax = type == VORN_TYPE_Q4_0 ? 8 : type == VORN_TYPE_Q5_0 ? 16 : type == VORN_TYPE_Q4_1 ? 15 : 31;
    const int size = (int) vorn_type_size(type);
    plain::bytes out;
    for (int64_t r = 0; r < nrows; r++) {
        const float * row = src + r * n;
        // The mean square is taken over the whole row, not over one block, so a loud value
        // anywhere in the row changes the weights of every block in it.
        const float sigma2 = plain::sumsq(row, (int) n) / (float) n;
        for (int64_t b = 0; b < n / 32; b++) {
            const float * x = row + 32 * b;
            float w[32];
            // Importance is given per column, so the index into qw starts again at each row. With
            // qw = 2, x = 3 and sigma2 = 16 the weight is 2 * sqrt(9 + 16) = 10. The fused
            // multiply-add rounds once; a separate product and sum could differ in the last bit
            // and break the byte comparison.
            for (int j = 0; j < 32; j++) w[j] = qw[32 * b + j] * std::sqrt(std::fmaf(x[j], x[j], sigma2));
            plain::bytes blk(size, 0);
            const plain::fit f = with_min ? plain::scale_min(x, w, 32, nmax, -0.9f, 0.05f, 36, true)
                                          : plain::signed_scale(x, w, 32, nmax);
            plain::put16(blk, 0, plain::half_of(f.scale));
            // The fit returns its offset with the opposite sign to the stored minimum, hence the
            // negation.
            if (with_min) plain::put16(blk, 2, plain::half_of(-f.offset));
            const int qh_at = with_min ? 4 : 2;
            // Layout of a record: scale (2 bytes), minimum if there is one (2), the fifth bits if
            // there are any (4), then 16 bytes of nibbles. This gives 18 bytes for q4_0, 20 for
            // q4_1, 22 for q5_0 and 24 for q5_1.
            const int qs_at = qh_at + (five ? 4 : 0);
            for (int j = 0; j < 32; j++) {
                plain::set_nibble32(&blk[qs_at], j, f.L[j]);
                // The nibble holds the low four bits and the fifth goes to bit j % 8 of byte j /
                // 8. Code 21 at j = 10 stores nibble 5 and sets bit 2 of the second high-bit byte.
                if (five && (f.L[j] & 16)) blk[qh_at + j / 8] |= (uint8_t) (1 << (j % 8));
            }
            out.insert(out.end(), blk.begin(), blk.end());
        }
    }
    return out;
}

using quantize_fn = size_t (*)(const float *, void *, int64_t, int64_t, const float *);

// One entry point that takes rows and weights. An empty plain member changes what the test
// expects: the weighted output must then equal the reference bytes.
struct weighted_row {
    const char * name;
    vorn_type type;
    quantize_fn fn;
    std::function<plain::bytes(const float *, int64_t, int64_t, const float *)> plain;  // empty: ignores weights
};

// q8_1 and q8_K have no row here; the type-table test above treats them as activation-only.
const std::vector<weighted_row> & weighted() {
    static const std::vector<weighted_row> rows = {
        {"q4_0", VORN_TYPE_Q4_0, quantize_q4_0,
         [](const float * x, int64_t r, int64_t n, const float * w) { return plain_weighted_scalar(VORN_TYPE_Q4_0, x, r, n, w); }},
        {"q4_1", VORN_TYPE_Q4_1, quantize_q4_1,
         [](const float * x, int64_t r, int64_t n, const float * w) { return plain_weighted_scalar(VORN_TYPE_Q4_1, x, r, n, w); }},
        {"q5_0", VORN_TYPE_Q5_0, quantize_q5_0,
         [](const float * x, int64_t r, int64_t n, const float * w) { return plain_weighted_scalar(VORN_TYPE_Q5_0, x, r, n, w); }},
        {"q5_1", VORN_TYPE_Q5_1, quantize_q5_1,
         [](const float * x, int64_t r, int64_t n, const float * w) { return plain_weighted_scalar(VORN_TYPE_Q5_1, x, r, n, w); }},
        {"q8_0", VORN_TYPE_Q8_0, quantize_q8_0, {}},
        {"q1_0", VORN_TYPE_Q1_0, quantize_q1_0, {}},
        {"q2_0", VORN_TYPE_Q2_0, quantize_q2_0, {}},
        {"mxfp4", VORN_TYPE_MXFP4, quantize_mxfp4, {}},
        {"nvfp4", VORN_TYPE_NVFP4, quantize_nvfp4, {}},
        {"tq1_0", VORN_TYPE_TQ1_0, quantize_tq1_0, {}},
        {"tq2_0", VORN_TYPE_TQ2_0, quantize_tq2_0, {}},
        {"q2_K", VORN_TYPE_Q2_K, quantize_q2_K, plain::q2_K},
        {"q3_K", VORN_TYPE_Q3_K, quantize_q3_K, plain::q3_K},
        {"q4_K", VORN_TYPE_Q4_K, quantize_q4_K,
         [](const float * x, int64_t r, int64_t n, const float * w) { return plain::q45_K(x, r, n, w, false); }},
        {"q5_K", VORN_TYPE_Q5_K, quantize_q5_K,
         [](const float * x, int64_t r, int64_t n, const float * w) { return plain::q45_K(x, r, n, w, true); }},
        {"q6_K", VORN_TYPE_Q6_K, quantize_q6_K, plain::q6_K},
    };
    return rows;
}

TEST(QuantFormats, WeightedQuantisersMatchThePlainImplementation) {
    // Three rows show that the weights restart at each row, and 512 values give the 256-value
    // formats two super-blocks per row, so the second one must use weights 256 to 511.
    const int64_t nrows = 3, n = 512;
    std::vector<float> src = qcases::gaussian((int) (nrows * n), 1.0f, 77);
    src[40] = 9.0f;  // one loud value pulls sigma2 and the first block's scale
    std::vector<float> qw(n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 4.0f);
    for (auto & w : qw) w = u(rng);
    // Columns 64 to 79 are half of one 32-value block and a whole 16-value sub-block of q6_K, so
    // both a partly and a fully weightless group are searched.
    for (int i = 0; i < 16; i++) qw[64 + i] = 0.0f;  // columns that do not matter at all

    for (const auto & f : weighted()) {
        SCOPED_TRACE(f.name);
        const size_t row = vorn_row_size(f.type, n);
        std::vector<uint8_t> with(nrows * row + 1, 0xA5), without(nrows * row, 0), ref(nrows * row, 0);
        EXPECT_EQ(f.fn(src.data(), with.data(), nrows, n, qw.data()), nrows * row);
        EXPECT_EQ(with.back(), 0xA5);
        EXPECT_EQ(f.fn(src.data(), without.data(), nrows, n, nullptr), nrows * row);
        // The reference converts all three rows as one run. This gives the same bytes as row by
        // row because 512 is a whole number of blocks in each of these formats.
        vorn_get_type_traits(f.type)->from_float_ref(src.data(), ref.data(), nrows * n);
        EXPECT_TRUE(qcases::same_bytes(without.data(), ref.data(), ref.size())) << "null weights: reference bytes";
        if (f.plain) {
            const plain::bytes want = f.plain(src.data(), nrows, n, qw.data());
            EXPECT_TRUE(qcases::same_bytes(with.data(), want.data(), want.size()));
        } else {
            EXPECT_TRUE(qcases::same_bytes(with.data(), ref.data(), ref.size())) << "weights are ignored";
        }
    }
}

TEST(QuantFormats, WeightedQuantiserEdgeCases) {
    const int64_t n = 256;
    std::vector<float> x = qcases::gaussian(n, 1.0f, 3);
    const std::vector<float> zeros(n, 0.0f);
    // all weights zero: the signed search returns scale 0, so the block decodes to zeros
    std::vector<block_q4_0> q(n / 32);
    quantize_q4_0(x.data(), q.data(), 1, n, zeros.data());
    // The mask drops the sign bit, so +0 and -0 both pass as a zero scale.
    for (const auto & b : q) EXPECT_EQ(b.d & 0x7FFF, 0);
    // all positive values: the fitted minimum is 0, where the reference stores the true minimum
    std::vector<float> pos(n);
    // Each block of 32 runs from 1.0 to 4.1, so the true minimum of the first block is 1.0.
    for (int i = 0; i < n; i++) pos[i] = 1.0f + (float) (i % 32) * 0.1f;
    const std::vector<float> ones(n, 1.0f);
    block_q4_1 w1[8], r1[8];
    quantize_q4_1(pos.data(), w1, 1, n, ones.data());
    quantize_row_q4_1_ref(pos.data(), r1, n);
    EXPECT_EQ(w1[0].m, 0);
    EXPECT_EQ(r1[0].m, vorn_fp32_to_fp16(1.0f));
    // rows shorter than a block: nothing written, the full count returned
    uint8_t untouched[64];
    memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(quantize_q5_1(x.data(), untouched, 0, 32, ones.data()), 0u);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0x5A);
    // identical rows under the same weights give identical records
    std::vector<float> two(2 * n);
    std::copy(x.begin(), x.end(), two.begin());
    std::copy(x.begin(), x.end(), two.begin() + n);
    std::vector<block_q2_K> k(2);
    // Each row is one 256-value record. Equal records show that nothing is carried over from the
    // first row to the second.
    quantize_q2_K(two.data(), k.data(), 2, n, ones.data());
    EXPECT_EQ(memcmp(&k[0], &k[1], sizeof(block_q2_K)), 0);
}

// ---------------------------------------------------------------- format facts as bytes

template <typename Block>
Block quantize_one(vorn_type type, const std::vector<float> & x) {
    // x must hold exactly one block of the given type, and Block must be that type's record: more
    // values would write past b. The 0xEE fill makes a byte the quantiser leaves unwritten visible
    // to the checks. It goes through from_float_ref, so it cannot serve q8_K, whose slot is empty.
    Block b;
    memset(&b, 0xEE, sizeof b);
    vorn_get_type_traits(type)->from_float_ref(x.data(), &b, (int64_t) x.size());
    return b;
}

TEST(QuantFormats, AllZeroBlocks) {
    const std::vector<float> z(256, 0.0f);
    const auto q40 = quantize_one<block_q4_0>(VORN_TYPE_Q4_0, {z.begin(), z.begin() + 32});
    EXPECT_EQ(q40.d, 0x8000);  // 0 * -0.125 is -0
    // Zero is code 8, the middle of 0 to 15, and two such nibbles make 0x88.
    for (uint8_t b : q40.qs) EXPECT_EQ(b, 0x88);
    const auto q50 = quantize_one<block_q5_0>(VORN_TYPE_Q5_0, {z.begin(), z.begin() + 32});
    EXPECT_EQ(q50.d, 0x8000);
    // Zero is code 16 here: the fifth bit is set for each value and the low nibble is 0, hence
    // 0xFF in qh and 0x00 in qs.
    for (uint8_t b : q50.qh) EXPECT_EQ(b, 0xFF);
    for (uint8_t b : q50.qs) EXPECT_EQ(b, 0x00);
    const auto q10 = quantize_one<block_q1_0>(VORN_TYPE_Q1_0, {z.begin(), z.begin() + 128});
    EXPECT_EQ(q10.d, 0);
    for (uint8_t b : q10.qs) EXPECT_EQ(b, 0xFF);
    const auto q20 = quantize_one<block_q2_0>(VORN_TYPE_Q2_0, {z.begin(), z.begin() + 64});
    // Zero is code 1, and four two-bit codes of 1 are binary 01010101.
    for (uint8_t b : q20.qs) EXPECT_EQ(b, 0x55);
    const auto t1 = quantize_one<block_tq1_0>(VORN_TYPE_TQ1_0, z);
    // Zero is digit 1. Five of them give 81 + 27 + 9 + 3 + 1 = 121, stored as (121 * 256 + 242) /
    // 243 = 128. The bytes of qh carry four values with the last digit left 0, so 120 is stored as
    // 127.
    for (uint8_t b : t1.qs) EXPECT_EQ(b, 128);
    for (uint8_t b : t1.qh) EXPECT_EQ(b, 127);
    const auto t2 = quantize_one<block_tq2_0>(VORN_TYPE_TQ2_0, z);
    for (uint8_t b : t2.qs) EXPECT_EQ(b, 0x55);
    const auto mx = quantize_one<block_mxfp4>(VORN_TYPE_MXFP4, {z.begin(), z.begin() + 32});
    EXPECT_EQ(mx.e, 0);
    // the K formats write all-zero records
    for (vorn_type t : {VORN_TYPE_Q2_K, VORN_TYPE_Q4_K, VORN_TYPE_Q5_K, VORN_TYPE_Q6_K}) {
        std::vector<uint8_t> rec(vorn_type_size(t), 0xEE);
        vorn_get_type_traits(t)->from_float_ref(z.data(), rec.data(), 256);
        for (uint8_t b : rec) EXPECT_EQ(b, 0) << vorn_type_name(t);
    }
    // q3_K: every level stored 0 means scale -32 and level -4, times d = 0
    std::vector<uint8_t> q3(110, 0xEE);
    vorn_get_type_traits(VORN_TYPE_Q3_K)->from_float_ref(z.data(), q3.data(), 256);
    for (uint8_t b : q3) EXPECT_EQ(b, 0);
    std::vector<float> back(256, 1.0f);
    vorn_get_type_traits(VORN_TYPE_Q3_K)->to_float(q3.data(), back.data(), 256);
    for (float v : back) EXPECT_EQ(v, 0.0f);
}

TEST(QuantFormats, SignOfTheScaleFollowsTheFirstLargestValue) {
    std::vector<float> x(32, 0.0f);
    x[2] = 4.0f;
    x[7] = -4.0f;
    const auto a = quantize_one<block_q4_0>(VORN_TYPE_Q4_0, x);
    // The scale is the first value of largest magnitude divided by -8, so 4 gives -0.5. Value 2
    // then becomes 4 / -0.5 + 8 = 0 and value 7 becomes 16 before the limit. After the swap -4
    // comes first and the scale turns positive.
    EXPECT_EQ(a.d, vorn_fp32_to_fp16(-0.5f));
    EXPECT_EQ(a.qs[2] & 15, 0);   // the value equal to max gets 0
    EXPECT_EQ(a.qs[7] & 15, 15);  // -max would be 16, limited to 15
    std::swap(x[2], x[7]);
    EXPECT_EQ(quantize_one<block_q4_0>(VORN_TYPE_Q4_0, x).d, vorn_fp32_to_fp16(0.5f));
}

TEST(QuantFormats, HalvesRoundAsEachFormatSays) {
    // q8_0: x * id = +-2.5 rounds away from zero
    std::vector<float> x(32, 0.0f);
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    // With 127 as the largest magnitude the scale is 1, so the codes are the rounded values
    // themselves.
    const auto q8 = quantize_one<block_q8_0>(VORN_TYPE_Q8_0, x);
    EXPECT_EQ(q8.qs[1], 3);
    EXPECT_EQ(q8.qs[2], -3);
    // q2_0: half the maximum gives code 2, minus half code 0
    std::vector<float> y(64, 0.0f);
    y[0] = 2.0f;
    y[1] = 1.0f;
    y[2] = -1.0f;
    const auto q2 = quantize_one<block_q2_0>(VORN_TYPE_Q2_0, y);
    // Value i occupies bits 2i and 2i + 1 of the byte; the mask keeps the first three values.
    EXPECT_EQ(q2.qs[0] & 0x3F, 2 | 2 << 2 | 0 << 4);
    // mxfp4: amax 6 gives e = 127 (h = 0.5) and code 7; 2.5h between levels 2 and 3 takes 2
    std::vector<float> m(32, 0.0f);
    m[0] = 6.0f;
    m[1] = 1.25f;
    m[2] = -1.25f;
    const auto mx = quantize_one<block_mxfp4>(VORN_TYPE_MXFP4, m);
    EXPECT_EQ(mx.e, 127);
    EXPECT_EQ(mx.qs[0] & 15, 7);
    EXPECT_EQ(mx.qs[1] & 15, 2);
    // Bit 3 of the code is the sign, so -1.25 is 8 + 2.
    EXPECT_EQ(mx.qs[2] & 15, 10);
    // q8_K: ties to even (iscale * x = 2.5 gives 2, -2.5 gives -2, 3.5 gives 4)
    std::vector<float> k(256, 0.0f);
    k[0] = -127.0f;
    k[1] = 2.5f;
    k[2] = -2.5f;
    k[3] = 3.5f;
    block_q8_K q8k;
    quantize_row_q8_K_ref(k.data(), &q8k, 256);
    EXPECT_EQ(q8k.qs[0], -127);  // the largest magnitude maps to -127 and d carries the sign
    EXPECT_EQ(q8k.qs[1], 2);
    EXPECT_EQ(q8k.qs[2], -2);
    EXPECT_EQ(q8k.qs[3], 4);
    // A bsums entry adds up 16 consecutive codes; the other twelve in this group are 0.
    EXPECT_EQ(q8k.bsums[0], -127 + 2 - 2 + 4);
    EXPECT_EQ(q8k.d, 1.0f);
}

TEST(QuantFormats, Nvfp4ScaleBytes) {
    struct row { float c; uint8_t byte; };
    const row rows[] = {
        {1.0f, 0x38}, {240.0f, 0x77}, {248.0f, 0x78}, {300.0f, 0x79}, {448.0f, 0x7E}, {1000.0f, 0x7E},
        {15.0f / 1024, 0x07}, {0.5f / 1024, 0x00},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.c);
        std::vector<float> x(64, 0.0f);
        // The scale is the largest magnitude over 6, so the stored byte encodes c itself. It has
        // four exponent and three mantissa bits: 0x77 is 1.875 * 128 = 240 and 0x78 is 256, which
        // the midpoint 248 takes. 300 goes to 288, and values above 448 stop at 0x7E because 0x7F
        // decodes to zero. At the low end the step is 1/512: 15/1024 is 7.5 steps and stores 7.
        x[0] = 6.0f * r.c;
        block_nvfp4 b = quantize_one<block_nvfp4>(VORN_TYPE_NVFP4, x);
        EXPECT_EQ(b.d[0], r.byte);
        EXPECT_EQ(b.d[1], 0);
    }
    // decoding: 0x00 and 0x7F are zero, bit 7 is not masked first (0x80 is 0, 0xFF is 480)
    const struct { uint8_t b; float half; } dec[] = {
        {0x00, 0.0f}, {0x7F, 0.0f}, {0x80, 0.0f}, {0xFF, 240.0f}, {0x08, 0x1.0p-7f},
        {0x07, 7 * 0x1.0p-10f}, {0x38, 0.5f}, {0x7E, 224.0f},
    };
    // The function returns half the scale. 0xFF differs from 0x7F and so escapes the zero case;
    // its low seven bits then read as 1.875 * 256 = 480, half of which is 240.
    for (const auto & d : dec) EXPECT_EQ(vorn_ue4m3_to_fp32_half(d.b), d.half) << (int) d.b;
}

TEST(QuantFormats, TernaryBase3BytesRoundTrip) {
    // every five-digit number survives encoding and per-digit decoding
    for (int q = 0; q < 243; q++) {
        // This is q * 256 / 243 rounded up, which the decoding depends on. For q = 5 it gives 6,
        // and digit 4 reads ((6 * 81) & 255) * 3 >> 8 = 690 >> 8 = 2, as it should. Rounded down,
        // the byte would be 5 and the same digit would read 1. The largest number, 242, gives 255
        // and still fits.
        const int byte = (q * 256 + 242) / 243;
        int rest = q;
        for (int n = 4; n >= 0; n--) {
            // The remainder yields the least significant digit first, so the loop runs from digit
            // 4 down to digit 0.
            const int want = rest % 3;
            rest /= 3;
            static const int pow3[5] = {1, 3, 9, 27, 81};
            EXPECT_EQ((((byte * pow3[n]) & 255) * 3) >> 8, want) << q << " digit " << n;
        }
    }
}

TEST(QuantFormats, KFormatPackingOrder) {
    // q4_K scale bytes for ls 63 and lm 0 everywhere
    std::vector<float> x(256);
    for (int i = 0; i < 256; i++) x[i] = (float) (i % 16);  // each sub-block fits 0..15 exactly, min 0
    block_q4_K k4 = quantize_one<block_q4_K>(VORN_TYPE_Q4_K, x);
    // Eight scales of 63 and eight minimums of 0 are packed in six bits each. The first four bytes
    // hold a scale plus the top two bits of a later one, 63 | 3 << 6 = 0xFF. The next four do the
    // same for the minimums. The last four hold the low four bits of the later scales, 0x0F, with
    // those of the minimums above them.
    const uint8_t want[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x0F, 0x0F, 0x0F, 0x0F};
    EXPECT_EQ(memcmp(k4.scales, want, 12), 0);
    // q6_K: the sub-block scale of largest magnitude stores -128, the opposite one 127
    std::vector<float> y(256, 0.0f);
    for (int i = 0; i < 16; i++) y[i] = (float) (i + 1);
    for (int i = 0; i < 16; i++) y[16 + i] = -(float) (i + 1);
    block_q6_K k6 = quantize_one<block_q6_K>(VORN_TYPE_Q6_K, y);
    // Both sub-blocks reach magnitude 16, and the first one sets the -128 end. The second has the
    // opposite scale and would need +128, which does not fit a signed byte and is limited to 127.
    EXPECT_EQ(k6.scales[0], -128);
    EXPECT_EQ(k6.scales[1], 127);
    EXPECT_EQ(k6.scales[2], 0);  // a silent sub-block keeps scale 0
    std::vector<float> back(256);
    dequantize_row_q6_K(&k6, back.data(), 256);
    for (int i = 32; i < 256; i++) EXPECT_EQ(back[i], 0.0f);
    // values above the group threshold whose sub-block scales fall below it: a zero record
    std::vector<float> tiny(256, 1e-14f);
    block_q6_K t6 = quantize_one<block_q6_K>(VORN_TYPE_Q6_K, tiny);
    for (size_t i = 0; i < sizeof t6; i++) EXPECT_EQ(((uint8_t *) &t6)[i], 0);
}

// ---------------------------------------------------------------- non-finite input and very long runs

TEST(QuantRobustness, Q8QuantsStayInRangeAfterANaN) {
    // the running maximum ends at 1 after the NaN, so 100 * 127 must be limited, not wrapped
    std::vector<float> x(32, 1.0f);
    x[0] = 100.0f;
    x[1] = std::numeric_limits<float>::quiet_NaN();
    const auto q8 = quantize_one<block_q8_0>(VORN_TYPE_Q8_0, x);
    // The maximum of 1 gives a factor of 127, so the product is 12700. Cut to its low byte that
    // would be -100, a large positive value turned negative, which the check on back[0] below also
    // catches.
    EXPECT_EQ(q8.qs[0], 127);
    EXPECT_EQ(q8.qs[1], 0);
    float back[32];
    dequantize_row_q8_0(&q8, back, 32);
    EXPECT_GT(back[0], 0.0f);
    block_q8_1 q81;
    quantize_row_q8_1_ref(x.data(), &q81, 32);
    EXPECT_EQ(q81.qs[0], 127);
    EXPECT_EQ(q81.qs[1], 0);
    for (int j = 0; j < 32; j++) EXPECT_GE(q81.qs[j], -127);
}

TEST(QuantRobustness, TernaryDigitsStayInRangeAfterANaN) {
    // 10, NaN, 3: the maximum ends at 3 and 10 / 3 would round to 3
    std::vector<float> x(256, 0.0f);
    x[0] = 10.0f;
    x[1] = std::numeric_limits<float>::quiet_NaN();
    x[2] = 3.0f;
    std::vector<float> back(256);
    // Values 0, 32, 64 and 96 share one byte. An unlimited code for value 0 would be 3 + 1 = 4,
    // which spills out of its two bits and raises the code of value 32. Limited to 2, it decodes
    // to 1 * 3 = 3.
    const auto t2 = quantize_one<block_tq2_0>(VORN_TYPE_TQ2_0, x);
    dequantize_row_tq2_0(&t2, back.data(), 256);
    EXPECT_EQ(back[0], 3.0f);
    for (int v : {32, 64, 96}) EXPECT_EQ(back[v], 0.0f) << "neighbour " << v << " in the same byte";
    const auto t1 = quantize_one<block_tq1_0>(VORN_TYPE_TQ1_0, x);
    dequantize_row_tq1_0(&t1, back.data(), 256);
    EXPECT_EQ(back[0], 3.0f);
    // In tq1_0 five values share a byte as base-3 digits, so value 128 is a neighbour too, and a
    // digit above 2 would carry into the others.
    for (int v : {32, 64, 96, 128}) EXPECT_EQ(back[v], 0.0f) << "neighbour " << v << " in the same byte";
}

TEST(QuantRobustness, NonFiniteValuesGiveTheSameBytesOnEveryProcessor) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // mxfp4: an infinity saturates the exponent to 255, which validation rejects
    std::vector<float> m(32, 1.0f);
    m[4] = std::numeric_limits<float>::infinity();
    const auto mx = quantize_one<block_mxfp4>(VORN_TYPE_MXFP4, m);
    EXPECT_EQ(mx.e, 255);
    // The validator's message for the rejected row is caught so that it does not clutter the test
    // output; the capture must be ended by the call after the check.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vorn_validate_row_data(VORN_TYPE_MXFP4, &mx, sizeof mx));
    testing::internal::GetCapturedStderr();
    // mxfp4 with a maximum below 2^-125: byte 0 and the half scale 2^-128
    std::vector<float> t(32, 0.0f);
    t[0] = 0x1.0p-126f;
    t[1] = 0x1.0p-128f;
    const auto mt = quantize_one<block_mxfp4>(VORN_TYPE_MXFP4, t);
    EXPECT_EQ(mt.e, 0);
    EXPECT_EQ(mt.qs[0] & 15, 4);  // 2^-126 = 4 * 2^-128
    EXPECT_EQ(mt.qs[1] & 15, 1);
    // q2_0: a NaN gets code 1 and the largest finite magnitude is the scale
    std::vector<float> q(64, 0.5f);
    q[0] = 2.0f;
    q[3] = nan;
    const auto q2 = quantize_one<block_q2_0>(VORN_TYPE_Q2_0, q);
    EXPECT_EQ(q2.d, vorn_fp32_to_fp16(2.0f));
    // Value 3 occupies the top two bits of the first byte. Code 1 is the code of zero.
    EXPECT_EQ((q2.qs[0] >> 6) & 3, 1);
    // q1_0: a NaN makes the mean a NaN, stored as 0x7E00
    std::vector<float> s(128, 1.0f);
    s[9] = nan;
    // The sign of a NaN can differ between processors, so it is masked off before the comparison.
    EXPECT_EQ(quantize_one<block_q1_0>(VORN_TYPE_Q1_0, s).d & 0x7FFF, 0x7E00);
    // q4_0: a NaN value stores nibble 0 (NaN converts to 0, then +8.5 is not reached)
    std::vector<float> z(32, 1.0f);
    z[0] = -8.0f;
    z[5] = nan;
    EXPECT_EQ(quantize_one<block_q4_0>(VORN_TYPE_Q4_0, z).qs[5] & 15, 0);
}

TEST(QuantRobustness, BlockCountsAreSixtyFourBit) {
    // a run of more than 2^31 blocks, as the whole-matrix quantisers pass it
    EXPECT_EQ(vorn_quant_blocks((INT64_C(1) << 36) + 32, QK4_0), (INT64_C(1) << 31) + 1);
    // The tail of 255 values is dropped. The remaining 2^32 blocks would become 0 in a 32-bit
    // count.
    EXPECT_EQ(vorn_quant_blocks((INT64_C(1) << 40) + 255, QK_K), INT64_C(1) << 32);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the same bytes on every build

uint64_t fnv1a(const uint8_t * p, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    // The order is fixed: exclusive-or first, then the multiplication, which wraps modulo 2^64.
    // Passing an earlier result as h continues a digest over several buffers, and with n = 0 the
    // pointer is not read and h comes back unchanged.
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Digest of a format's bytes (reference and importance-weighted) and of its
// dequantised floats over every edge-case input.
uint64_t format_digest(vorn_type type) {
    uint64_t h = fnv1a(nullptr, 0);
    std::vector<float> qw(qcases::N);
    for (int i = 0; i < qcases::N; i++) qw[i] = 0.25f + (float) (i % 11);
    for (const auto & c : qcases::cases()) {
        std::vector<uint8_t> q(vorn_row_size(type, qcases::N));
        library_quant(type)(c.x.data(), q.data(), qcases::N);
        h = fnv1a(q.data(), q.size(), h);
        // These two have no to_float slot in the type table, so their digest covers the reference
        // bytes alone.
        if (type != VORN_TYPE_Q8_1 && type != VORN_TYPE_Q8_K) {
            std::vector<float> y(qcases::N);
            library_dequant(type)(q.data(), y.data(), qcases::N);
            // Sign and payload of a NaN may vary between processors, and the digest sees raw
            // bytes, so each NaN is replaced by one pattern first. Signed zeros are left alone and
            // do count.
            for (float & v : y) if (v != v) v = std::numeric_limits<float>::quiet_NaN();  // one NaN pattern
            h = fnv1a((const uint8_t *) y.data(), y.size() * sizeof(float), h);
            // The weighted bytes overwrite q, which is possible because its reference bytes are
            // already in the digest and decoded.
            vorn_quantize_chunk(type, c.x.data(), q.data(), 0, 1, qcases::N, qw.data());
            h = fnv1a(q.data(), q.size(), h);
        }
    }
    return h;
}

TEST(QuantFormats, BytesAreTheSameOnEveryBuild) {
    // Recorded once; an x86-64 and an Arm build must both reproduce them.
    const struct { vorn_type type; uint64_t digest; } rows[] = {
        {VORN_TYPE_Q4_0, 0x9963a1a26532b42aull},
        {VORN_TYPE_Q4_1, 0xf7ea318df72cac07ull},
        {VORN_TYPE_Q5_0, 0xe6e27a68fee181b0ull},
        {VORN_TYPE_Q5_1, 0x9967c5766276136full},
        {VORN_TYPE_Q8_0, 0x346a82c620a5e6bcull},
        {VORN_TYPE_Q8_1, 0xa5f5f9c456d89d76ull},
        {VORN_TYPE_Q1_0, 0xed13712a7c36122dull},
        {VORN_TYPE_Q2_0, 0x0ddda9cb444bc163ull},
        {VORN_TYPE_MXFP4, 0x6356bf6e480176d2ull},
        {VORN_TYPE_NVFP4, 0xa3a9bb92e3e58745ull},
        {VORN_TYPE_TQ1_0, 0x92257bd7e20ea52eull},
        {VORN_TYPE_TQ2_0, 0xa622a88878b11ad2ull},
        {VORN_TYPE_Q8_K, 0xbabb07248c7e759cull},
        {VORN_TYPE_Q2_K, 0x95084cb8bf7c44ddull},
        {VORN_TYPE_Q3_K, 0x3c09a47101b60bf3ull},
        {VORN_TYPE_Q4_K, 0x8c900d4e5506c9f9ull},
        {VORN_TYPE_Q5_K, 0xe11a731485df07f3ull},
        {VORN_TYPE_Q6_K, 0x4f70775ab90e3ecdull},
    };
    for (const auto & r : rows) {
        // A digest depends on the list of cases, their order, qcases::N, the weights and the order
        // of the hashing steps, so changing one of these means recording the table again. The
        // check is not fatal, so one run reports each type that differs.
        EXPECT_EQ(format_digest(r.type), r.digest) << vorn_type_name(r.type);
    }
}

}  // namespace
