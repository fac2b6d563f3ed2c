// The public quantisation entry point: every type, row ranges that start in
// the middle, the plain conversions, and the preconditions that are fatal.

#include "quant-cases.h"

#include "vorn-quants/quants.h"
#include "vorn.h"

namespace {

// The types listed must work with and without importance values, as the test below runs both.
// IQ2_XXS is absent because it aborts without them.
const vorn_type chunk_types[] = {
    VORN_TYPE_F32,  VORN_TYPE_F16,  VORN_TYPE_BF16, VORN_TYPE_Q4_0,  VORN_TYPE_Q4_1,  VORN_TYPE_Q5_0,
    VORN_TYPE_Q5_1, VORN_TYPE_Q8_0, VORN_TYPE_Q2_K, VORN_TYPE_Q3_K,  VORN_TYPE_Q4_K,  VORN_TYPE_Q5_K,
    VORN_TYPE_Q6_K, VORN_TYPE_TQ1_0, VORN_TYPE_TQ2_0, VORN_TYPE_MXFP4, VORN_TYPE_NVFP4, VORN_TYPE_Q1_0,
    VORN_TYPE_Q2_0,
};

TEST(QuantChunk, RowRangesGiveTheSameBytesAsOneWholeCall) {
    const int64_t nrows = 6, n = 512;
    const std::vector<float> src = qcases::gaussian((int) (nrows * n), 1.0f, 21);
    std::vector<float> imatrix(n);
    for (int64_t i = 0; i < n; i++) imatrix[i] = 0.5f + (float) (i % 7);
    for (const float * im : {(const float *) nullptr, (const float *) imatrix.data()}) {
        for (vorn_type t : chunk_types) {
            SCOPED_TRACE(std::string(vorn_type_name(t)) + (im ? " with importance" : ""));
            const size_t row = vorn_row_size(t, n);
            // The extra byte at the end is a guard: it must still be 0xA5 after the whole call,
            // and the byte comparison covers it in parts too.
            std::vector<uint8_t> whole(nrows * row + 1, 0xA5), parts(nrows * row + 1, 0xA5);
            EXPECT_EQ(vorn_quantize_chunk(t, src.data(), whole.data(), 0, nrows, n, im), nrows * row);
            EXPECT_EQ(vorn_quantize_chunk(t, src.data(), parts.data(), 0, 1, n, im), row);
            // The start is counted in elements, not rows, and dst stays the base of the whole
            // buffer. The calls cover rows 0, 1 to 3 and 4 to 5, together all 6.
            EXPECT_EQ(vorn_quantize_chunk(t, src.data(), parts.data(), 1 * n, 3, n, im), 3 * row);
            EXPECT_EQ(vorn_quantize_chunk(t, src.data(), parts.data(), 4 * n, 2, n, im), 2 * row);
            EXPECT_TRUE(qcases::same_bytes(parts.data(), whole.data(), whole.size()));
            EXPECT_EQ(whole.back(), 0xA5);
        }
    }
}

TEST(QuantChunk, PlainConversions) {
    const float src[4] = {1.0f, -2.5f, std::numeric_limits<float>::quiet_NaN(), 65520.0f};
    uint16_t h[4];
    EXPECT_EQ(vorn_quantize_chunk(VORN_TYPE_F16, src, h, 0, 1, 4, nullptr), 8u);
    EXPECT_EQ(h[0], 0x3C00);
    EXPECT_EQ(h[1], 0xC100);
    EXPECT_EQ(h[2], 0x7E00);
    // The largest finite half is 65504 and the next step would be 65536. 65520 lies exactly
    // between them, and the tie goes to infinity.
    EXPECT_EQ(h[3], 0x7C00);
    const uint32_t bits[3] = {0x3F808000u, 0x3F818000u, 0xFFC12345u};
    float fb[3];
    memcpy(fb, bits, sizeof fb);
    uint16_t b[3];
    EXPECT_EQ(vorn_quantize_chunk(VORN_TYPE_BF16, fb, b, 0, 3, 1, nullptr), 6u);
    // The dropped lower half is 0x8000 in the first two inputs, an exact tie, so rounding goes to
    // the even code: 0x3F80 stays and 0x3F81 becomes 0x3F82. The NaN keeps its sign and upper
    // payload bits, with the quiet bit set.
    EXPECT_EQ(b[0], 0x3F80);
    EXPECT_EQ(b[1], 0x3F82);
    EXPECT_EQ(b[2], 0xFFC1 | 0x40);
    // start counts elements of src and of dst alike for the plain types
    float out[8] = {};
    const float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(vorn_quantize_chunk(VORN_TYPE_F32, in, out, 4, 1, 4, nullptr), 16u);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 5.0f);
    EXPECT_EQ(out[7], 8.0f);
}

TEST(QuantChunk, StartRowLandsAtItsRow) {
    const int64_t n = 4096;
    const std::vector<float> src = qcases::gaussian((int) (4 * n), 1.0f, 2);
    // A Q4_0 block packs 32 values into 18 bytes, so a row of 4096 takes 128 * 18 = 2304 bytes and
    // row 3 starts at byte 6912.
    std::vector<uint8_t> dst(4 * 2304, 0);
    EXPECT_EQ(vorn_quantize_chunk(VORN_TYPE_Q4_0, src.data(), dst.data(), 3 * n, 1, n, nullptr), 2304u);
    for (size_t i = 0; i < 3 * 2304; i++) ASSERT_EQ(dst[i], 0) << i;
    std::vector<uint8_t> one(2304);
    quantize_row_q4_0_ref(src.data() + 3 * n, (block_q4_0 *) one.data(), n);
    EXPECT_EQ(memcmp(one.data(), dst.data() + 3 * 2304, 2304), 0);
    // Zero rows are valid and write nothing, unlike a negative count, which is fatal.
    EXPECT_EQ(vorn_quantize_chunk(VORN_TYPE_Q4_0, src.data(), dst.data(), 0, 0, n, nullptr), 0u);
}

TEST(QuantChunk, ImportanceMatrixTypes) {
    EXPECT_TRUE(vorn_quantize_requires_imatrix(VORN_TYPE_IQ2_XXS));
    EXPECT_TRUE(vorn_quantize_requires_imatrix(VORN_TYPE_IQ2_XS));
    EXPECT_TRUE(vorn_quantize_requires_imatrix(VORN_TYPE_IQ1_S));
    EXPECT_FALSE(vorn_quantize_requires_imatrix(VORN_TYPE_IQ2_S));
    EXPECT_FALSE(vorn_quantize_requires_imatrix(VORN_TYPE_IQ1_M));
    EXPECT_FALSE(vorn_quantize_requires_imatrix(VORN_TYPE_Q4_K));
    vorn_quantize_init(VORN_TYPE_Q4_K);  // no search set: nothing to build
    vorn_quantize_free();
}

TEST(QuantChunkDeathTest, BrokenPreconditionsAreFatal) {
    std::vector<float> src(1024, 1.0f);
    std::vector<uint8_t> dst(4096);
    const float * x = src.data();
    void * y = dst.data();
    // The texts are regular expressions, so parentheses, brackets and stars of the assertion are
    // escaped.
    const std::string fail = "VORN_ASSERT\\(";
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_IQ2_XXS, x, y, 0, 1, 256, nullptr), fail + "imatrix != NULL\\) failed");
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0, x, y, 16, 1, 32, nullptr),
                 fail + "start % type_traits\\[type\\].blck_size == 0\\) failed");
    // Element 32 starts a block but lies in the middle of a 64-element row, so the row check has
    // to catch what the block check lets through.
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0, x, y, 32, 1, 64, nullptr), fail + "start % n_per_row == 0\\) failed");
    // Q8_1 gets past the argument checks and is stopped by the comparison of the size at the end.
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q8_1, x, y, 0, 1, 32, nullptr),
                 fail + "result == nrows \\* row_size\\) failed");
    // refused before anything divides by the block size or writes across a row end
    EXPECT_DEATH(vorn_quantize_chunk(vorn_type(4), x, y, 0, 1, 32, nullptr), fail + "blck > 0\\) failed");
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0_4_8, x, y, 0, 1, 32, nullptr), fail + "blck > 0\\) failed");
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_COUNT, x, y, 0, 1, 32, nullptr), fail + "type >= 0");
    EXPECT_DEATH(vorn_quantize_chunk((vorn_type) -3, x, y, 0, 1, 32, nullptr), fail + "type >= 0");
    // 4 * 40 = 160 elements would make 5 whole blocks, but 40 % 32 = 8 means blocks would straddle
    // rows. The row length is therefore checked, not the total.
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0, x, y, 0, 4, 40, nullptr), fail + "n_per_row > 0 && n_per_row % blck");
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0, x, y, 0, 1, 0, nullptr), fail + "n_per_row > 0 && n_per_row % blck");
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0, x, y, 0, -1, 32, nullptr), fail + "nrows >= 0\\) failed");
    // -32 is a multiple of both the block and the row length, so the remainder checks alone would
    // accept it.
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_Q4_0, x, y, -32, 1, 32, nullptr), fail + "start >= 0\\) failed");
}

}  // namespace
