// Instruction-set forms: the build selects the forms of the instruction set
// it was compiled for, and every form of every record built here computes
// the portable form's numbers bit for bit (the Arm half-precision dot
// products excepted: their half accumulators are their recipe, checked in
// vec_test.cpp, so here they only have to agree with themselves row by row).

#include "cpu-test.h"
#include "vorn-cpu/arch/forms.h"
#include "vorn-cpu/quants-dot.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using namespace cpu_test;

namespace forms_test {

uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

std::vector<float> values(size_t n, uint64_t seed, float range) {
    lcg g(seed);
    std::vector<float> v(n);
    for (auto & x : v) x = g.next(range);
    return v;
}

std::vector<vorn_fp16_t> halves(size_t n, uint64_t seed, float range) {
    std::vector<vorn_fp16_t> h(n);
    const auto v = values(n, seed, range);
    for (size_t i = 0; i < n; i++) h[i] = vorn_fp32_to_fp16(v[i]);
    return h;
}

// Values whose sums lose bits in every order: wide exponents, cancellation.
std::vector<float> spread(size_t n, uint64_t seed) {
    auto v = values(n, seed, 1.0f);
    for (size_t i = 0; i < n; i++) v[i] = ldexpf(v[i], (int) (i * 7 % 41) - 20);
    return v;
}

// The records this build has and this processor runs, besides the portable one.
std::vector<const vorn_cpu_forms *> built() {
    std::vector<const vorn_cpu_forms *> out;
    for (const vorn_cpu_forms * f : vorn_forms_all) {
        if (vorn_forms_run_here(*f) && f != &vorn_forms_generic) out.push_back(f);
    }
    return out;
}

// Records with the Arm half-precision dot products (the FP16 record and
// those that extend it).
bool half_arithmetic(const vorn_cpu_forms * f) {
    return vorn_forms_neon_fp16.built && f->dot_f16 == vorn_forms_neon_fp16.dot_f16;
}

} // namespace forms_test

using namespace forms_test;

TEST(CpuForms, BuildSelectsItsInstructionSet) {
    EXPECT_STREQ(vorn_forms_generic.name, "generic");
#if VORN_ISA_X86_AVX2
    // AVX-512 is a run-time choice inside the AVX2 build: its record is
    // built, extends the AVX2 one, and runs exactly where the processor has it.
    ASSERT_TRUE(vorn_forms_avx512.built);
    EXPECT_EQ(vorn_forms_avx2.usable, nullptr);
    EXPECT_STREQ(vorn_forms().name,
                 vorn_x86_vnni_usable() ? "AVX-512 VNNI" : vorn_x86_avx512_usable() ? "AVX-512" : "AVX2");
    EXPECT_EQ(vorn_forms_avx2.qtile, &vorn_qtile_avx2);
    EXPECT_EQ(vorn_forms_avx512.qtile, &vorn_qtile_avx2);
    EXPECT_EQ(vorn_forms_avx512_vnni.qtile, &vorn_qtile_vnni);
    EXPECT_EQ(vorn_forms().dot_f32, &vorn_vec_dot_f32_avx2);     // no 512-bit form: the AVX2 one
    EXPECT_EQ(vorn_forms().half_scale, &vorn_half_scale_generic); // no form of its own
    EXPECT_EQ(vorn_forms_avx2.rows_f16, &vorn_mul_mat_rows_f16_avx2);
    EXPECT_EQ(vorn_forms_avx2.tile_f32, &vorn_mul_mat_tile_f32_avx2);
    EXPECT_EQ(vorn_forms_avx2.attn_gemm, &vorn_attn_gemm_avx2);
    EXPECT_EQ(vorn_forms_avx2.lanes_f16, nullptr);
    EXPECT_EQ(vorn_forms_avx512.rows_f16, &vorn_mul_mat_rows_f16_avx512);
    EXPECT_EQ(vorn_forms_avx512.tile_f32, &vorn_mul_mat_tile_f32_avx512);
    EXPECT_EQ(vorn_forms_avx512.attn_gemm, &vorn_attn_gemm_avx512);
    EXPECT_EQ(vorn_forms_avx512.attn_tile, &vorn_attn_tile_avx512);
    EXPECT_EQ(vorn_forms_avx512.table_rows, &vorn_table_rows_avx512);
    EXPECT_EQ(vorn_forms_avx2.attn_tile, &vorn_attn_tile_generic);   // the steps one by one
    EXPECT_EQ(vorn_forms_avx512.soft_max_rows, &vorn_soft_max_rows_avx512);
    EXPECT_EQ(vorn_forms_avx512.rows_sum_sq, &vorn_rows_sum_sq_avx512);
#else
    EXPECT_FALSE(vorn_forms_avx512.built);
#endif
#if VORN_ISA_ARM_NEON
    EXPECT_EQ(vorn_forms().dot_f32, &vorn_vec_dot_f32_neon);
    EXPECT_EQ(vorn_forms().fp32_to_fp16, &vorn_cpu_fp32_to_fp16_neon);
    EXPECT_EQ(vorn_forms().tile_f32, nullptr);
#endif
#if VORN_ISA_ARM_FP16
    EXPECT_STREQ(vorn_forms().name, VORN_ISA_ARM_QDOT ? "NEON 8-bit dot product" : "NEON FP16");
    EXPECT_EQ(vorn_forms().dot_f16, &vorn_vec_dot_f16_neon);
    EXPECT_EQ(vorn_forms().half_fma, &vorn_half_fma_neon);
#endif
    // The quantised dot products and activation quantisers are the record's
    // too: the Arm forms (two rows a call where they tile) where the build
    // has the 8-bit dot-product instructions, else the portable ones.
#if VORN_ISA_ARM_QDOT
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_0).dot, &vorn_vec_dot_q4_0_q8_0);
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_0).nrows, 2);
    EXPECT_EQ(vorn_forms().quantize_q8_0, &quantize_row_q8_0);
#elif VORN_ISA_X86_AVX2
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_0).dot, &vorn_vec_dot_q4_0_q8_0_avx2);
    // the forms over a sum code with the x86 one; the others portable
    EXPECT_NE(vorn_forms().qdot(VORN_TYPE_Q4_1).dot, &vorn_vec_dot_q4_1_q8_1_generic);
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_K).dot, &vorn_vec_dot_q4_K_q8_K_generic);
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_0).nrows, 1);
    EXPECT_EQ(vorn_forms_avx2.quantize_q8_1, &quantize_row_q8_1_avx2);
    EXPECT_EQ(vorn_forms_avx512.quantize_q8_0, &quantize_row_q8_0_avx512);
    EXPECT_EQ(vorn_forms_avx512.quantize_q8_1, &quantize_row_q8_1_avx512);
    EXPECT_EQ(vorn_forms().quantize_q8_1, vorn_x86_avx512_usable() ? &quantize_row_q8_1_avx512 : &quantize_row_q8_1_avx2);
#else
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_0).dot, &vorn_vec_dot_q4_0_q8_0_generic);
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q4_0).nrows, 1);
#endif
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_F32).dot, nullptr);  // not a quantised type
    EXPECT_EQ(vorn_forms().qdot(VORN_TYPE_Q8_1).dot, nullptr); // an activation type only
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_FALSE(built().empty()) << "a 64-bit build without its instruction-set forms";
#endif
    // Every entry of the selection is filled.
    EXPECT_NE(vorn_forms().dot_f16, nullptr);
    EXPECT_NE(vorn_forms().rows_f32, nullptr);
    EXPECT_NE(vorn_forms().fp16_to_fp32, nullptr);
    EXPECT_NE(vorn_forms().half_scale, nullptr);
}

// A record's own quantised dot products that keep the portable float order
// (all but the Arm ones, whose grouping is their recipe): the portable
// numbers on any quant bytes, over whole groups of blocks and the blocks
// left after them.
TEST(CpuForms, QuantisedDotProductsAreThePortableNumbers) {
    int checked = 0;
    for (const vorn_cpu_forms * f : built()) {
        const vorn_form_qdot q = f->qdot(VORN_TYPE_Q4_0);
        if (q.dot == vorn_qdot_generic(VORN_TYPE_Q4_0).dot || VORN_ISA_ARM_QDOT) continue;
        SCOPED_TRACE(f->name);
        for (int nb : {1, 3, 4, 5, 8, 11, 64}) {
            lcg g(17 + nb);
            std::vector<block_q4_0> x(nb);
            std::vector<block_q8_0> y(nb);
            for (int i = 0; i < nb; i++) {
                x[i].d = vorn_fp32_to_fp16(0.01f + fabsf(g.next(0.5f)));
                y[i].d = vorn_fp32_to_fp16(0.01f + fabsf(g.next(0.5f)));
                for (auto & b : x[i].qs) b = (uint8_t) (g.next(128.0f) + 128.0f);
                for (auto & b : y[i].qs) b = (int8_t) g.next(127.0f);
            }
            float want = -1.0f, got = -2.0f;
            vorn_vec_dot_q4_0_q8_0_generic(nb * QK8_0, &want, 0, x.data(), 0, y.data(), 0, 1);
            q.dot(nb * QK8_0, &got, 0, x.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(fbits(got), fbits(want)) << "blocks=" << nb;
            checked++;
        }
    }
#if VORN_ISA_X86_AVX2
    EXPECT_GT(checked, 0);
#endif
}

TEST(CpuForms, DotProductsAndRowsAreThePortableNumbers) {
    for (const vorn_cpu_forms * f : built()) {
        SCOPED_TRACE(f->name);
        for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 385, 1001}) {
            for (int kind = 0; kind < 2; kind++) {
                const auto x = kind ? spread(n, 3 + n) : values(n, 1 + n, 3.0f);
                const auto y = kind ? spread(n, 5 + n) : values(n, 900 + n, 3.0f);
                float want = -1.0f, got = -2.0f;
                vorn_vec_dot_f32_generic(n, &want, 0, x.data(), 0, y.data(), 0, 1);
                if (f->dot_f32) {
                    f->dot_f32(n, &got, 0, x.data(), 0, y.data(), 0, 1);
                    EXPECT_EQ(fbits(got), fbits(want)) << "f32 n=" << n << " kind=" << kind;
                }
                const auto hx = halves(n, 11 + n + kind, kind ? 60.0f : 2.0f);
                const auto hy = halves(n, 77 + n + kind, kind ? 60.0f : 2.0f);
                vorn_vec_dot_f16_generic(n, &want, 0, hx.data(), 0, hy.data(), 0, 1);
                if (f->dot_f16 && !half_arithmetic(f)) {
                    f->dot_f16(n, &got, 0, hx.data(), 0, hy.data(), 0, 1);
                    EXPECT_EQ(fbits(got), fbits(want)) << "f16 n=" << n << " kind=" << kind;
                }
            }
        }

        // Row groups against one column: each row the record's own dot
        // product, and so the portable one where that is its recipe.
        // (sixteen rows and more go through the groups of sixteen where the
        // rows are whole steps; 544 is past the stack's widened column)
        for (int n : {15, 33, 64, 130, 256, 544}) {
            for (int nrows : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 35}) {
                const auto x = values((size_t) n * nrows, 31 + n, 2.0f), y = values(n, 37 + n, 2.0f);
                const auto hx = halves((size_t) n * nrows, 41 + n, 2.0f), hy = halves(n, 43 + n, 2.0f);
                std::vector<float> got(nrows + 1, -7.0f);
                if (f->rows_f32) {
                    f->rows_f32(n, got.data(), nrows, (const char *) x.data(), n * sizeof(float), (const char *) y.data());
                    for (int r = 0; r < nrows; r++) {
                        float want;
                        vorn_vec_dot_f32_generic(n, &want, 0, x.data() + (size_t) r * n, 0, y.data(), 0, 1);
                        EXPECT_EQ(fbits(got[r]), fbits(want)) << "rows f32 n=" << n << " nrows=" << nrows << " r=" << r;
                    }
                    EXPECT_EQ(got[nrows], -7.0f) << "wrote past its rows";
                }
                // the record's F16 row groups, and on x86 each width
                std::vector<vorn_form_rows_t> rows16;
                if (f->rows_f16) rows16.push_back(f->rows_f16);
#if VORN_ISA_X86_AVX2
                if (f == &vorn_forms_avx2) {
                    rows16.push_back(vorn_mul_mat_rows_f16_avx2);
                    if (vorn_x86_avx512_usable()) rows16.push_back(vorn_mul_mat_rows_f16_avx512);
                }
#endif
                for (vorn_form_rows_t rows : rows16) {
                    std::fill(got.begin(), got.end(), -7.0f);
                    rows(n, got.data(), nrows, (const char *) hx.data(), n * sizeof(vorn_fp16_t), (const char *) hy.data());
                    for (int r = 0; r < nrows; r++) {
                        float want;
                        const vorn_form_dot_t dot = half_arithmetic(f) ? f->dot_f16 : vorn_vec_dot_f16_generic;
                        dot(n, &want, 0, hx.data() + (size_t) r * n, 0, hy.data(), 0, 1);
                        EXPECT_EQ(fbits(got[r]), fbits(want)) << "rows f16 n=" << n << " nrows=" << nrows << " r=" << r;
                    }
                    EXPECT_EQ(got[nrows], -7.0f) << "wrote past its rows";
                }
            }
        }

        // A head's key rows among the other heads' (a stride five rows
        // wide, as the attention reads a cache), against one query: row 1
        // all negative zeros against a positive query sums to +0, as the
        // recipe adds every product to an accumulator that starts at +0
        // (the first products taken alone would leave -0).
        {
            std::vector<vorn_form_rows_t> rows16;
            if (f->rows_f16) rows16.push_back(f->rows_f16);
#if VORN_ISA_X86_AVX2
            if (f == &vorn_forms_avx2) rows16.push_back(vorn_mul_mat_rows_f16_avx2);
#endif
            const int n = 64, stride = 5 * n;
            for (int nrows : {2, 4, 5, 8, 11}) {
                auto hx = halves((size_t) stride * nrows, 97 + nrows, 2.0f);
                std::fill(hx.begin() + stride, hx.begin() + stride + n, (vorn_fp16_t) 0x8000);
                std::vector<vorn_fp16_t> hy(n);
                for (int i = 0; i < n; i++) hy[i] = vorn_fp32_to_fp16(0.5f + (float) i / 64.0f);
                for (vorn_form_rows_t rows : rows16) {
                    std::vector<float> got(nrows + 1, -7.0f);
                    rows(n, got.data(), nrows, (const char *) hx.data(), stride * sizeof(vorn_fp16_t),
                         (const char *) hy.data());
                    for (int r = 0; r < nrows; r++) {
                        float want;
                        const vorn_form_dot_t dot = half_arithmetic(f) ? f->dot_f16 : vorn_vec_dot_f16_generic;
                        dot(n, &want, 0, hx.data() + (size_t) r * stride, 0, hy.data(), 0, 1);
                        EXPECT_EQ(fbits(got[r]), fbits(want)) << "head rows nrows=" << nrows << " r=" << r;
                    }
                    EXPECT_EQ(fbits(got[1]), fbits(0.0f)) << "head rows nrows=" << nrows;
                    EXPECT_EQ(got[nrows], -7.0f) << "wrote past its rows";
                }
            }
        }

        // Tiles of rows by columns: the record's, and on x86 each width.
        struct tile_case { vorn_form_tile_t tile; bool f16; };
        std::vector<tile_case> tiles;
        if (f->tile_f32) tiles.push_back({f->tile_f32, false});
        if (f->tile_f16) tiles.push_back({f->tile_f16, true});
#if VORN_ISA_X86_AVX2
        if (f == &vorn_forms_avx2) {
            tiles.push_back({vorn_mul_mat_tile_f32_avx2, false});
            if (vorn_x86_avx512_usable()) {
                tiles.push_back({vorn_mul_mat_tile_f32_avx512, false});
                tiles.push_back({vorn_mul_mat_tile_f16_avx512, true});
            }
        }
#endif
        for (const tile_case & t : tiles) {
            for (int n : {15, 47, 64, 100}) {
                for (int nrows = 1; nrows <= 9; nrows++) {
                    for (int ncols = 1; ncols <= 13; ncols++) {
                        const auto xf = spread((size_t) n * nrows, 51 + nrows);
                        std::vector<vorn_fp16_t> xh(xf.size());
                        // spread over the half range without overflowing it:
                        // an infinite product would hide which column it met
                        for (size_t i = 0; i < xf.size(); i++) xh[i] = vorn_fp32_to_fp16(xf[i] * 0.015625f);
                        std::vector<std::vector<float>> cols;
                        std::vector<std::vector<vorn_fp16_t>> hcols;
                        std::vector<const char *> ys;
                        for (int c = 0; c < ncols; c++) {
                            cols.push_back(values(n, 60 + c, 2.0f));
                            hcols.push_back(halves(n, 70 + c, 2.0f));
                        }
                        for (int c = 0; c < ncols; c++) ys.push_back(t.f16 ? (const char *) hcols[c].data() : (const char *) cols[c].data());
                        const char * x = t.f16 ? (const char *) xh.data() : (const char *) xf.data();
                        const size_t bx = n * (t.f16 ? sizeof(vorn_fp16_t) : sizeof(float));
                        const int64_t ldo = nrows + 2;
                        std::vector<float> out((size_t) ldo * ncols, -7.0f);
                        t.tile(n, x, bx, nrows, ys.data(), ncols, out.data(), ldo);
                        for (int c = 0; c < ncols; c++) {
                            for (int r = 0; r < ldo; r++) {
                                float want = -7.0f;
                                if (r < nrows) {
                                    (t.f16 ? vorn_vec_dot_f16_generic : vorn_vec_dot_f32_generic)(n, &want, 0, x + r * bx, 0, ys[c], 0, 1);
                                }
                                EXPECT_EQ(fbits(out[(size_t) c * ldo + r]), fbits(want))
                                    << (t.f16 ? "f16" : "f32") << " n=" << n << " " << nrows << "x" << ncols << " r=" << r << " c=" << c;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuForms, LongAndMisalignedTilesAreThePortableNumbers) {
    // Rows long enough to go through the inner dimension in blocks (the
    // accumulators kept between blocks), rows and columns off a cache-line
    // boundary (copied to one before the tile reads them), column counts
    // that do and do not repay the copy of the rows, half columns widened
    // once or on every load; each output the portable dot product bit for
    // bit and near a double sum.
    struct tile_shape { int n, nrows, ncols, xoff, yoff; };
    const tile_shape shapes[] = {
        {1536, 9, 30, 1, 3},  // three blocks, rows and columns off a line, rows copied
        {1300, 13, 7, 4, 0},  // two blocks, the last one longer; too few columns to copy the rows
        {1024, 11, 14, 0, 3}, // the longest row taken whole; its columns copied whole
        {784, 13, 7, 4, 0},   // one block; too few columns to copy the rows
        {768, 64, 25, 0, 4},  // a whole panel; columns copied per block, rows aligned
        {400, 6, 24, 2, 2},   // one block; rows copied; a row group and two rows left over
        {1040, 5, 13, 0, 0},  // two blocks, aligned; a whole steps count with no tail
        {1545, 7, 26, 1, 1},  // a tail: the whole-row tile
        {2100, 5, 4, 1, 0},   // half rows longer than the widened columns on the stack, a few columns
        {2100, 3, 9, 0, 1},   // the same rows against too many columns to widen: one column at a time
    };
    struct tile_case { vorn_form_tile_t tile; bool f16; };
    std::vector<tile_case> tiles;
    if (vorn_form_present(vorn_forms().tile_f32)) tiles.push_back({vorn_forms().tile_f32, false});
    if (vorn_form_present(vorn_forms().tile_f16)) tiles.push_back({vorn_forms().tile_f16, true});
#if VORN_ISA_X86_AVX2
    tiles.push_back({vorn_mul_mat_tile_f32_avx2, false});
    if (vorn_x86_avx512_usable()) {
        tiles.push_back({vorn_mul_mat_tile_f32_avx512, false});
        tiles.push_back({vorn_mul_mat_tile_f16_avx512, true});
    }
#endif
    for (const tile_case & t : tiles) {
        for (const tile_shape & s : shapes) {
            SCOPED_TRACE(std::string(t.f16 ? "f16" : "f32") + " n=" + std::to_string(s.n) + " " + std::to_string(s.nrows) + "x" +
                         std::to_string(s.ncols));
            // buffers 64-byte aligned, then moved off by the shape's offsets (in elements)
            const size_t es = t.f16 ? sizeof(vorn_fp16_t) : sizeof(float);
            const size_t row = (size_t) s.n + 32;
            std::vector<char> xbuf(row * s.nrows * es + 256), ybuf(row * s.ncols * es + 256);
            char * x0 = xbuf.data() + (64 - (uintptr_t) xbuf.data() % 64) % 64 + s.xoff * es;
            char * y0 = ybuf.data() + (64 - (uintptr_t) ybuf.data() % 64) % 64 + s.yoff * es;
            // (halves keep to their range: spread values would overflow them)
            const auto xv = t.f16 ? values(row * s.nrows, 7 + s.n, 4.0f) : spread(row * s.nrows, 7 + s.n);
            const auto yv = values(row * s.ncols, 9 + s.n, 2.0f);
            for (size_t i = 0; i < xv.size(); i++) {
                if (t.f16) {
                    const vorn_fp16_t h = vorn_fp32_to_fp16(xv[i]);
                    memcpy(x0 + i * es, &h, es);
                } else {
                    memcpy(x0 + i * es, &xv[i], es);
                }
            }
            for (size_t i = 0; i < yv.size(); i++) {
                if (t.f16) {
                    const vorn_fp16_t h = vorn_fp32_to_fp16(yv[i]);
                    memcpy(y0 + i * es, &h, es);
                } else {
                    memcpy(y0 + i * es, &yv[i], es);
                }
            }
            auto value = [&](const char * p, int i) {
                if (!t.f16) {
                    float f;
                    memcpy(&f, p + i * es, es);
                    return (double) f;
                }
                vorn_fp16_t h;
                memcpy(&h, p + i * es, es);
                return (double) vorn_fp16_to_fp32(h);
            };
            std::vector<const char *> ys;
            for (int c = 0; c < s.ncols; c++) ys.push_back(y0 + c * row * es);
            const int64_t ldo = s.nrows + 3;
            std::vector<float> out((size_t) ldo * s.ncols, -7.0f);
            t.tile(s.n, x0, row * es, s.nrows, ys.data(), s.ncols, out.data(), ldo);
            for (int c = 0; c < s.ncols; c++) {
                for (int r = 0; r < ldo; r++) {
                    const float got = out[(size_t) c * ldo + r];
                    if (r >= s.nrows) {
                        ASSERT_EQ(got, -7.0f) << "wrote past its rows, c=" << c;
                        continue;
                    }
                    const char * xr = x0 + r * row * es;
                    const char * yc = ys[c];
                    float want;
                    (t.f16 ? vorn_vec_dot_f16_generic : vorn_vec_dot_f32_generic)(s.n, &want, 0, xr, 0, yc, 0, 1);
                    ASSERT_EQ(fbits(got), fbits(want)) << "r=" << r << " c=" << c;
                    double sum = 0, mag = 0;
                    for (int i = 0; i < s.n; i++) {
                        sum += value(xr, i) * value(yc, i);
                        mag += fabs(value(xr, i) * value(yc, i));
                    }
                    ASSERT_NEAR(got, sum, 1e-6 * mag) << "r=" << r << " c=" << c;
                }
            }
        }
    }
}

TEST(CpuForms, HalfConversionsAreThePortableBits) {
    // NaNs with payloads and signs, infinities, half overflow and its
    // boundary, ties to even, subnormal halves and values below them.
    std::vector<float> special = {
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        65504.0f, 65519.99f, 65520.0f, -1e6f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048,
        5.96e-8f, 2.98e-8f, 2.99e-8f, -6.1e-5f, 3.0e-5f, 0.0f, -0.0f, 1e-40f,
    };
    uint32_t payload = 0x7fa00001u;  // a signalling NaN with a low payload
    float snan;
    memcpy(&snan, &payload, 4);
    special.push_back(snan);
    for (const vorn_cpu_forms * f : built()) {
        SCOPED_TRACE(f->name);
        for (size_t n = 0; n <= special.size(); n++) {
            std::vector<float> x(special.begin(), special.begin() + n);
            const auto extra = values(n, 99 + n, 70000.0f);
            x.insert(x.end(), extra.begin(), extra.end());  // every lane holds a special somewhere
            std::vector<vorn_fp16_t> want(x.size() + 1, 0x1234), got(x.size() + 1, 0x1234);
            vorn_cpu_fp32_to_fp16_generic(x.data(), want.data(), (int64_t) x.size());
            if (f->fp32_to_fp16) {
                f->fp32_to_fp16(x.data(), got.data(), (int64_t) x.size());
                for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << "n=" << n << " i=" << i;
            }
        }
        if (vorn_form_present(f->lanes_f16)) {
            // the lanes' tile reads float columns rounded through halves: the
            // conversion's bits, widened, and nothing written past them
            std::vector<float> x(special);
            const auto extra = values(64 - x.size(), 98, 70000.0f);
            x.insert(x.end(), extra.begin(), extra.end());
            std::vector<vorn_fp16_t> h(x.size());
            vorn_cpu_fp32_to_fp16_generic(x.data(), h.data(), (int64_t) x.size());
            std::vector<float> want(x.size() + 16, -7.0f), got(x.size() + 16, -7.0f);
            vorn_cpu_fp16_to_fp32_generic(h.data(), want.data(), (int64_t) x.size());
            f->lanes_f16->round_cols((int) x.size(), x.data(), got.data());
            for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(fbits(got[i]), fbits(want[i])) << "lanes i=" << i;
            // and so does a column pack taken from the floats: the pack of
            // their halves, for every column and the zero ones past them
            const int n = (int) x.size();
            std::vector<float> cols;
            for (int c = 0; c < 5; c++) {  // the specials at other steps and lanes in each column
                cols.insert(cols.end(), x.begin() + 7 * c, x.end());
                cols.insert(cols.end(), x.begin(), x.begin() + 7 * c);
            }
            std::vector<vorn_fp16_t> hcols(cols.size());
            vorn_cpu_fp32_to_fp16_generic(cols.data(), hcols.data(), (int64_t) cols.size());
            const size_t pack = vorn_lanes_pack_floats(n);
            std::vector<float> buf(2 * pack + 16);
            float * from_halves = buf.data() + (64 - (uintptr_t) buf.data() % 64) % 64 / sizeof(float);
            float * from_floats = from_halves + pack;
            for (int ncols : {1, 5}) {
                std::vector<const char *> hs, fs;
                for (int c = 0; c < ncols; c++) {
                    hs.push_back((const char *) (hcols.data() + c * n));
                    fs.push_back((const char *) (cols.data() + c * n));
                }
                std::fill(buf.begin(), buf.end(), -7.0f);
                f->lanes_f16->pack_cols(n, hs.data(), false, ncols, from_halves);
                f->lanes_f16->pack_cols(n, fs.data(), true, ncols, from_floats);
                for (size_t i = 0; i < pack; i++) {
                    ASSERT_EQ(fbits(from_floats[i]), fbits(from_halves[i])) << "pack of " << ncols << " i=" << i;
                }
            }
        }
        if (vorn_form_present(f->lanes_f16)) {
            // attention keys widened into columns: every half (NaNs, infinities,
            // subnormals) at some row and element, the columns past the rows untouched
            const int n = 48, rows = 32;
            const int64_t ldd = rows + 8;
            std::vector<vorn_fp16_t> keys((size_t) (rows * n));
            for (size_t i = 0; i < keys.size(); i++) keys[i] = (vorn_fp16_t) ((i * 4099 + 31744) % 65536);
            std::vector<float> got((size_t) (n * ldd), -7.0f);
            f->lanes_f16->widen_cols(n, (const char *) keys.data(), n * sizeof(vorn_fp16_t), rows, got.data(), ldd);
            for (int d = 0; d < n; d++) {
                for (int64_t r = 0; r < ldd; r++) {
                    float want = -7.0f;
                    if (r < rows) vorn_cpu_fp16_to_fp32_generic(&keys[(size_t) (r * n + d)], &want, 1);
                    ASSERT_EQ(fbits(got[(size_t) (d * ldd + r)]), fbits(want)) << "widened key " << r << " element " << d;
                }
            }
        }
        std::vector<vorn_fp16_t> h(65536);
        for (size_t i = 0; i < h.size(); i++) h[i] = (vorn_fp16_t) i;
        for (size_t n : {(size_t) 0, (size_t) 3, (size_t) 13, h.size()}) {
            std::vector<float> want(n + 1, -7.0f), got(n + 1, -7.0f);
            vorn_cpu_fp16_to_fp32_generic(h.data(), want.data(), (int64_t) n);
            if (f->fp16_to_fp32) {
                f->fp16_to_fp32(h.data(), got.data(), (int64_t) n);
                for (size_t i = 0; i <= n; i++) EXPECT_EQ(fbits(got[i]), fbits(want[i])) << "n=" << n << " i=" << i;
            }
        }
    }
}

TEST(CpuForms, AttentionStepsAreThePortableBits) {
    for (const vorn_cpu_forms * f : built()) {
        SCOPED_TRACE(f->name);
        // The half accumulator: ordinary values, values near overflow (their
        // sums reach infinity), and tiny ones (subnormal sums).
        // The record's run, and on x86 each width (sixteen lanes and a rest of eight).
        std::vector<vorn_form_half_fma_t> fmas;
        if (f->half_fma) fmas.push_back(f->half_fma);
#if VORN_ISA_X86_AVX2
        if (f == &vorn_forms_avx2) {
            fmas.push_back(vorn_half_fma_avx2);
            if (vorn_x86_avx512_usable()) fmas.push_back(vorn_half_fma_avx512);
        }
#endif
        // Infinities and NaNs among the operands (range 0: ordinary values
        // with a few of them planted) leave the sum as it is, never nudged.
        for (float range : {2.0f, 40000.0f, 1e-4f, 0.0f}) {
            for (int64_t n : {8, 24, 32, 64}) {
                auto x = halves(n, 7 + n, range == 0.0f ? 2.0f : range), y0 = halves(n, 9 + n, range == 0.0f ? 2.0f : range);
                if (range == 0.0f) {
                    const vorn_fp16_t special[] = {0x7c00, 0xfc00, 0x7e00, 0x7bff, 0xfbff};
                    for (int64_t i = 0; i < n; i += 3) (i % 2 ? x : y0)[(size_t) i] = special[(size_t) (i / 3) % 5];
                }
                for (float w : {0.75f, -1.5f, 1.0f / 3.0f, 1e-3f}) {
                    std::vector<vorn_fp16_t> want = y0, got = y0;
                    vorn_half_fma_generic(want.data(), x.data(), vorn_fp32_to_fp16(w), n);
                    for (vorn_form_half_fma_t fma : fmas) {
                        got = y0;
                        fma(got.data(), x.data(), vorn_fp32_to_fp16(w), n);
                        for (int64_t i = 0; i < n; i++) EXPECT_EQ(got[i], want[i]) << "fma range=" << range << " w=" << w << " i=" << i;
                    }
                    want = y0;
                    got = y0;
                    vorn_half_scale_generic(want.data(), vorn_fp32_to_fp16(w), n);
                    if (f->half_scale) {
                        f->half_scale(got.data(), vorn_fp32_to_fp16(w), n);
                        for (int64_t i = 0; i < n; i++) EXPECT_EQ(got[i], want[i]) << "scale range=" << range << " w=" << w << " i=" << i;
                    }
                }
            }
        }

        // The tiled path's product, fresh and accumulating, with column
        // counts that leave blocks of 16 and of 4 after the wide blocks;
        // on x86 each width.
        std::vector<vorn_form_gemm_t> gemms;
        if (f->attn_gemm) gemms.push_back(f->attn_gemm);
#if VORN_ISA_X86_AVX2
        if (f == &vorn_forms_avx2) {
            gemms.push_back(vorn_attn_gemm_avx2);
            if (vorn_x86_avx512_usable()) gemms.push_back(vorn_attn_gemm_avx512);
        }
#endif
        for (vorn_form_gemm_t gemm : gemms) {
            for (int64_t rows : {4, 8}) {
                for (int64_t n : {4, 16, 20, 36, 64, 84, 148}) {
                    for (int64_t kd : {1, 7, 64}) {
                        const int64_t lda = kd + 3, ldb = n + 5, ldc = n + 2;
                        const auto A = spread((size_t) (rows * lda), 3 + kd), B = values((size_t) (kd * ldb), 5 + n, 2.0f);
                        const auto C0 = values((size_t) (rows * ldc), 17, 4.0f);
                        for (bool acc : {false, true}) {
                            std::vector<float> want = C0, got = C0;
                            vorn_attn_gemm_generic(want.data(), ldc, A.data(), lda, B.data(), ldb, rows, n, kd, acc);
                            gemm(got.data(), ldc, A.data(), lda, B.data(), ldb, rows, n, kd, acc);
                            for (size_t i = 0; i < got.size(); i++)
                                EXPECT_EQ(fbits(got[i]), fbits(want[i])) << rows << "x" << n << "x" << kd << " acc=" << acc << " i=" << i;
                        }
                    }
                }
            }
        }
    }
}

// A run of keys on the half accumulator gives, step for step, the bits of
// the portable scale and fused step: ordinary runs, rescales among them,
// sums that cancel to zero exactly (+0, not -0), sums that overflow, tiny
// (subnormal) ones, sums a hair past a half-way point that single precision
// cannot hold (1 + 2^-11 + 78 * 2^-32: rounded to single first they tie and
// go to the even neighbour), and infinities and NaNs with payloads planted
// in the values, which send the run the slow way.
TEST(CpuForms, HalfAccumulatorRunsAreThePortableSteps) {
    std::vector<std::pair<const char *, vorn_form_half_steps_t>> runs;
    for (const vorn_cpu_forms * f : built()) {
        if (f->half_steps) runs.emplace_back(f->name, f->half_steps);
    }
#if VORN_ISA_X86_AVX2
    if (vorn_x86_avx512_usable()) runs.emplace_back("avx512", vorn_half_steps_avx512);
#endif
    if (runs.empty()) GTEST_SKIP() << "no run form in this build";

    enum kind { ordinary, cancelling, overflowing, tiny, past_half_way, special };
    for (kind k : {ordinary, cancelling, overflowing, tiny, past_half_way, special}) {
        for (int64_t n : {32, 64, 96}) {
            for (int64_t nk : {0, 1, 5, 33}) {
                SCOPED_TRACE(testing::Message() << "kind " << k << " n " << n << " keys " << nk);
                const float range = k == overflowing ? 30000.0f : k == tiny ? 1e-6f : 2.0f;
                auto y0 = halves((size_t) n, 5 + n + k, range);
                if (k == past_half_way) {
                    for (int64_t i = 0; i < n; i++) y0[(size_t) i] = i % 2 ? 0xbc00 : 0x3c00;  // -1, 1
                }
                std::vector<std::vector<vorn_fp16_t>> xs;
                std::vector<vorn_half_step> steps;
                for (int64_t j = 0; j < nk; j++) {
                    xs.push_back(halves((size_t) n, 100 + j * 7 + k, range));
                }
                for (int64_t j = 0; j < nk; j++) {
                    const bool rescale = j % 4 == 2;
                    float w = j % 3 == 0 ? 0.75f : j % 3 == 1 ? 1.0f / 3.0f : 1.5f;
                    if (k == cancelling && j == 0) {
                        // y + x*(-1) with x = y: every lane exactly zero
                        xs[0] = y0;
                        w = -1.0f;
                    }
                    if (k == past_half_way && j == 0) {
                        // 1046/1024 * 2005 * 2^-22 = 2^-11 + 78 * 2^-32
                        for (int64_t i = 0; i < n; i++) xs[0][(size_t) i] = i % 2 ? 0xbc16 : 0x3c16;
                        w = 2005.0f * 0x1p-22f;
                    }
                    if (k == special && j == nk / 2) {
                        const vorn_fp16_t planted[] = {0x7c00, 0x7d23, 0xfc00, 0xfe01, 0x7e00};
                        for (int64_t i = j % 3; i < n; i += 7) xs[(size_t) j][(size_t) i] = planted[(size_t) i % 5];
                    }
                    steps.push_back({xs[(size_t) j].data(), w, rescale ? 0.5f + 0.01f * (float) j : 1.0f, rescale});
                }
                std::vector<vorn_fp16_t> want = y0;
                for (const vorn_half_step & st : steps) {
                    if (st.rescale) vorn_half_scale_generic(want.data(), vorn_fp32_to_fp16(st.scale), n);
                    vorn_half_fma_generic(want.data(), st.x, vorn_fp32_to_fp16(st.w), n);
                }
                // the cases are what they say
                if (k == cancelling && nk == 1) {
                    for (int64_t i = 0; i < n; i++) ASSERT_EQ(want[(size_t) i], 0u);
                }
                if (k == past_half_way && nk == 1) {
                    for (int64_t i = 0; i < n; i++) ASSERT_EQ(want[(size_t) i], i % 2 ? 0xbc01 : 0x3c01);
                }
                for (const auto & [name, run] : runs) {
                    std::vector<vorn_fp16_t> got = y0;
                    got.push_back(0x1234);  // a lane past the end stays untouched
                    run(got.data(), n, steps.data(), (int64_t) steps.size());
                    EXPECT_EQ(got.back(), 0x1234) << name;
                    for (int64_t i = 0; i < n; i++) {
                        EXPECT_EQ(got[(size_t) i], want[(size_t) i]) << name << " lane " << i;
                    }
                }
            }
        }
    }
}

// The single-precision accumulator's runs: the portable steps' bits for
// widths on and off the forms' blocks, rescales among the steps, and
// infinities, NaNs and subnormal halves among the values.
TEST(CpuForms, SinglePrecisionAccumulatorRunsAreThePortableSteps) {
    // the instruction-set forms the rows' runs are made of
    std::vector<std::pair<std::string, vorn_form_acc_steps_t>> forms;
#if VORN_ISA_X86_AVX2
    forms.emplace_back("AVX2 alone", vorn_acc_steps_avx2);
    if (vorn_x86_avx512_usable()) forms.emplace_back("AVX-512", vorn_acc_steps_avx512);
#endif
    if (forms.empty()) {
        GTEST_SKIP() << "no instruction-set form of the runs in this build";
    }
    for (const auto & [name, acc_steps] : forms) {
        SCOPED_TRACE(name);
        for (int64_t n : {0, 1, 7, 8, 16, 24, 40, 64, 72, 100, 128}) {
            for (int64_t nk : {0, 1, 9, 32}) {
                std::vector<std::vector<vorn_fp16_t>> xs;
                std::vector<vorn_half_step> steps;
                for (int64_t j = 0; j < nk; j++) {
                    xs.push_back(halves((size_t) n + 1, 300 + j, j % 5 == 4 ? 1e-6f : 3.0f));
                    if (j == 3 && n > 5) {
                        xs.back()[1] = 0x7c00;
                        xs.back()[4] = 0x7d23;
                        xs.back()[5] = 0x0001;
                    }
                }
                for (int64_t j = 0; j < nk; j++) {
                    steps.push_back({xs[(size_t) j].data(), 0.3f + 0.07f * (float) j, 0.61f - 0.01f * (float) j, j % 4 == 1});
                }
                const auto acc0 = values((size_t) n + 1, 17 + n, 5.0f);
                std::vector<float> want = acc0, got = acc0;
                vorn_acc_steps_generic(want.data(), n, steps.data(), nk);
                acc_steps(got.data(), n, steps.data(), nk);
                for (int64_t i = 0; i <= n; i++) {
                    EXPECT_EQ(fbits(got[(size_t) i]), fbits(want[(size_t) i])) << "n=" << n << " keys=" << nk << " i=" << i;
                }
            }
        }
    }
}

// Several rows' runs side by side: each row's bits are its own run's in the
// portable steps, whatever the other rows' step counts (the shortest first,
// none at all) and widths on and off the blocks.
TEST(CpuForms, AccumulatorRunsOfSeveralRowsAreEachRowsPortableSteps) {
    std::vector<std::pair<std::string, vorn_form_acc_steps_rows_t>> forms;
    for (const vorn_cpu_forms * f : built()) forms.emplace_back(f->name, f->acc_steps_rows);
#if VORN_ISA_X86_AVX2
    if (vorn_x86_avx512_usable()) forms.emplace_back("AVX-512", vorn_acc_steps_rows_avx512);
#endif
    const int64_t counts[][4] = {{32, 32, 32, 32}, {32, 9, 0, 17}, {1, 0, 12, 12}, {9, 32, 31, 2}};
    for (const auto & [name, acc_steps_rows] : forms) {
        SCOPED_TRACE(name);
        for (int64_t n : {0, 1, 16, 24, 64, 72, 100}) {
            for (int k = 1; k <= 4; k++) {
                for (const auto & nk : counts) {
                    // row r's steps: its own rows of halves, rescales among them
                    std::vector<std::vector<vorn_fp16_t>> xs;
                    std::vector<std::vector<vorn_half_step>> steps((size_t) k);
                    for (int r = 0; r < k; r++) {
                        for (int64_t j = 0; j < nk[r]; j++) {
                            xs.push_back(halves((size_t) n + 1, 700 + 40 * r + j, j % 5 == 4 ? 1e-6f : 3.0f));
                            if (j == 3 && n > 5) xs.back()[4] = 0x7d23;
                        }
                    }
                    size_t next = 0;
                    for (int r = 0; r < k; r++) {
                        for (int64_t j = 0; j < nk[r]; j++) {
                            steps[(size_t) r].push_back({xs[next++].data(), 0.3f + 0.07f * (float) (j + r),
                                                          0.61f - 0.01f * (float) j, (j + r) % 4 == 1});
                        }
                    }
                    std::vector<std::vector<float>> want, got;
                    float * accs[4];
                    const vorn_half_step * runs[4];
                    for (int r = 0; r < k; r++) {
                        want.push_back(values((size_t) n + 1, 31 + r + n, 5.0f));
                        got.push_back(want.back());
                        vorn_acc_steps_generic(want.back().data(), n, steps[(size_t) r].data(), nk[r]);
                    }
                    for (int r = 0; r < k; r++) {
                        accs[r] = got[(size_t) r].data();
                        runs[r] = steps[(size_t) r].data();
                    }
                    acc_steps_rows(k, accs, n, runs, nk);
                    for (int r = 0; r < k; r++) {
                        for (int64_t i = 0; i <= n; i++) {
                            ASSERT_EQ(fbits(got[(size_t) r][(size_t) i]), fbits(want[(size_t) r][(size_t) i]))
                                << "n=" << n << " k=" << k << " row " << r << " keys=" << nk[r] << " i=" << i;
                        }
                    }
                }
            }
        }
    }
}

// Rows whose steps only add, read straight from strided half rows (rows of
// their own, or all the same rows as a head's queries share them), and rows
// where some keys raise the maximum (told by flags, beside rows without):
// each row's bits are those of the same steps as records in the portable run.
TEST(CpuForms, PlainAccumulatorRunsAreThePortableSteps) {
    std::vector<std::pair<std::string, vorn_form_acc_rows_plain_t>> forms;
    for (const vorn_cpu_forms * f : built()) forms.emplace_back(f->name, f->acc_rows_plain);
    forms.emplace_back("portable", vorn_forms_generic.acc_rows_plain);
#if VORN_ISA_X86_AVX2
    forms.emplace_back("AVX2 records", vorn_acc_rows_plain_avx2);
    if (vorn_x86_avx512_usable()) forms.emplace_back("AVX-512", vorn_acc_rows_plain_avx512);
#endif
    for (const auto & [name, acc_rows_plain] : forms) {
        SCOPED_TRACE(name);
        for (int64_t n : {0, 1, 16, 24, 64, 72, 100}) {
            for (int k = 1; k <= 6; k++) {
                for (int64_t nk : {0, 1, 9, 64, 70}) {
                    for (int sharing = 0; sharing < 8; sharing++) {
                        const bool shared = sharing & 1, rising = sharing & 2, summing = sharing & 4;
                        // every row's halves in one buffer, a row's steps a stride
                        // apart with a gap between (as a cache's heads lie)
                        const size_t stride = (size_t) (n + 8) * sizeof(vorn_fp16_t);
                        std::vector<std::vector<vorn_fp16_t>> buf;
                        std::vector<std::vector<float>> w((size_t) k);
                        for (int r = 0; r < k; r++) {
                            buf.push_back(halves((size_t) (n + 8) * (size_t) (nk + 1), 900 + 13 * r + n, r == 2 ? 1e-6f : 3.0f));
                            if (nk > 3 && n > 5) buf.back()[(size_t) (n + 8) * 3 + 4] = 0x7d23;  // a NaN lane
                            for (int64_t j = 0; j < nk; j++) w[(size_t) r].push_back(0.3f + 0.07f * (float) (j % 11) - 0.05f * (float) r);
                        }
                        // rising: the even rows raise the maximum at a few keys
                        // (the first among them), the odd rows only add
                        std::vector<std::vector<uint8_t>> rise((size_t) k);
                        const uint8_t * rises[6] = {};
                        for (int r = 0; r < k && rising; r++) {
                            if (r % 2 == 0) {
                                for (int64_t j = 0; j < nk; j++) rise[(size_t) r].push_back(j == 0 || j % 7 == 3 + r);
                                rises[r] = rise[(size_t) r].data();
                            }
                        }
                        std::vector<std::vector<float>> want, got;
                        float * accs[6];
                        const char * xs[6];
                        const float * ws[6];
                        for (int r = 0; r < k; r++) {
                            std::vector<vorn_half_step> steps;
                            for (int64_t j = 0; j < nk; j++) {
                                const vorn_fp16_t * rows = buf[shared ? 0 : (size_t) r].data();
                                const float wj = w[(size_t) r][(size_t) j];
                                const bool up = rises[r] != nullptr && rises[r][j] != 0;
                                steps.push_back({rows + (size_t) j * (size_t) (n + 8), up ? 1.0f : wj, up ? wj : 0.5f, up});
                            }
                            want.push_back(values((size_t) n + 1, 77 + r + n, 5.0f));
                            got.push_back(want.back());
                            vorn_acc_steps_generic(want.back().data(), n, steps.data(), nk);
                        }
                        // the running sums: S + w a step, S*w + 1 where it
                        // rises, in float and in order
                        float sums_want[6], sums_got[6];
                        float * sums[6];
                        for (int r = 0; r < k; r++) {
                            accs[r] = got[(size_t) r].data();
                            xs[r] = (const char *) buf[shared ? 0 : (size_t) r].data();
                            ws[r] = w[(size_t) r].data();
                            sums_got[r] = sums_want[r] = 0.25f + 1.5f * (float) r;
                            sums[r] = &sums_got[r];
                            for (int64_t j = 0; j < nk; j++) {
                                const float wj = w[(size_t) r][(size_t) j];
                                const float s = sums_want[r];
                                sums_want[r] = rises[r] != nullptr && rises[r][j] != 0 ? s * wj + 1.0f : s + wj;
                            }
                        }
                        acc_rows_plain(k, accs, n, xs, stride, ws, nk, rising ? rises : nullptr, summing ? sums : nullptr);
                        for (int r = 0; r < k; r++) {
                            ASSERT_EQ(fbits(sums_got[r]), fbits(summing ? sums_want[r] : 0.25f + 1.5f * (float) r))
                                << "n=" << n << " k=" << k << " row " << r << " keys=" << nk << " shared=" << shared
                                << " rising=" << rising << " summing=" << summing;
                            for (int64_t i = 0; i <= n; i++) {
                                ASSERT_EQ(fbits(got[(size_t) r][(size_t) i]), fbits(want[(size_t) r][(size_t) i]))
                                    << "n=" << n << " k=" << k << " row " << r << " keys=" << nk << " i=" << i
                                    << " shared=" << shared << " rising=" << rising << " summing=" << summing;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuForms, SoftmaxRowIsThePortableBits) {
    for (const vorn_cpu_forms * f : built()) {
        SCOPED_TRACE(f->name);
        // Ranges: ordinary scores; differences past the exponent range (results
        // subnormal or zero) with single lanes out of range among ordinary ones.
        for (float range : {4.0f, 100.0f, 400.0f}) {
            for (int n : {0, 1, 3, 4, 5, 7, 8, 12, 15, 16, 33, 1500}) {
                auto x = values((size_t) n, 11 + n, range);
                if (n > 6) {
                    x[2] = -std::numeric_limits<float>::infinity();
                    x[5] = -150.0f;
                    x[(size_t) n - 1] = std::numeric_limits<float>::quiet_NaN();
                }
                float max = -std::numeric_limits<float>::infinity();
                for (float v : x) max = v > max ? v : max;
                std::vector<float> want(x.size()), got(x.size());
                const double ws = vorn_soft_max_generic(n, want.data(), x.data(), max);
                const double gs = f->soft_max(n, got.data(), x.data(), max);
                EXPECT_EQ(memcmp(&ws, &gs, sizeof ws), 0) << "range=" << range << " n=" << n << " " << ws << " " << gs;
                for (int i = 0; i < n; i++) EXPECT_EQ(fbits(got[i]), fbits(want[i])) << "range=" << range << " n=" << n << " i=" << i;
            }
        }
    }
}

namespace forms_test {

// The row-pass forms under test: every built record's, and on x86 both
// instruction-set forms behind the run-time choice (the record holds only
// the one this processor takes).
struct row_forms {
    std::string name;
    vorn_form_soft_max_t soft_max;
    vorn_form_soft_max_prep_t prep;
    vorn_form_soft_max_rows_t rows;
    vorn_form_scale_t scale;
    vorn_form_rows_sum_t rows_sum;
    vorn_form_rows_shift_sq_t rows_shift_sq;
    vorn_form_rows_sum_sq_t rows_sum_sq;
    vorn_form_shift_scale_t shift_scale;
};

std::vector<row_forms> row_forms_built() {
    std::vector<row_forms> out;
    for (const vorn_cpu_forms * f : built()) {
        out.push_back({f->name, f->soft_max, f->soft_max_prep, f->soft_max_rows, f->scale, f->rows_sum, f->rows_shift_sq, f->rows_sum_sq, f->shift_scale});
    }
#if VORN_ISA_X86_AVX2
    out.push_back({"AVX2 alone", vorn_soft_max_avx2, vorn_soft_max_prep_avx2, vorn_soft_max_rows_avx2, vorn_scale_avx2,
                   vorn_rows_sum_avx2, vorn_rows_shift_sq_avx2, vorn_rows_sum_sq_avx2, vorn_shift_scale_avx2});
    if (vorn_x86_avx512_usable()) {
        out.push_back({"AVX-512", vorn_soft_max_avx512, vorn_soft_max_prep_avx512, vorn_soft_max_rows_avx512, vorn_scale_avx512,
                       vorn_rows_sum_avx512, vorn_rows_shift_sq_avx512, vorn_rows_sum_sq_avx512, vorn_shift_scale_avx512});
    }
#endif
    return out;
}

// Row lengths around every vector width and its groups of four.
const int ROW_LENGTHS[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 28, 31, 32, 33, 47, 67, 1500};

void expect_same_bits(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (fbits(got[i]) != fbits(want[i])) {
            ADD_FAILURE() << what << " i=" << i << " got " << got[i] << " want " << want[i];
            return;
        }
    }
}

} // namespace forms_test

// The fused attention tile gives the bits of its steps one by one: fresh
// rows and rows part-way through their keys (maxima above and below the
// tile's scores, so some rows rescale), live keys from one to the whole
// tile (50: every register of keys, the last one in part), value widths of whole and part registers, masks that leave some
// rows dead, scores out of the exponential's range, and a NaN query and an
// infinite key (rows whose scores are all NaN are dead as well), and a soft
// cap.
TEST(CpuForms, AttentionTileIsItsStepsBitForBit) {
    std::vector<std::pair<std::string, vorn_form_attn_tile_t>> forms;
    for (const vorn_cpu_forms * f : built()) {
        if (f->attn_tile != vorn_attn_tile_generic) forms.push_back({f->name, f->attn_tile});
    }
#if VORN_ISA_X86_AVX2
    if (vorn_x86_avx512_usable()) forms.push_back({"AVX-512 alone", vorn_attn_tile_avx512});
#endif
    if (forms.empty()) GTEST_SKIP() << "no form of the tile beside its steps in this build";
    constexpr int64_t KT = vorn_attn_tile_keys;
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto & [name, form] : forms) {
        SCOPED_TRACE(name);
        for (int64_t rows : {4, 12}) {
            for (int64_t dk : {1, 7, 64}) {
                for (int64_t dv : {4, 20, 64, 132}) {
                    for (int64_t keys : {KT, (int64_t) 50, (int64_t) 28, (int64_t) 1}) {
                        for (int kind = 0; kind < 5; kind++) {
                            // kind 0 fresh, 1 part-way, 2 masked and part-way, 3 specials and
                            // wide scores, 4 wide scores under a soft cap
                            const int64_t ldq = dk + 3, ldk = KT + 9, ldo = dv + 5;
                            const uint64_t seed = (uint64_t) (rows * 1000003 + dk * 1009 + dv * 31 + keys * 7 + kind);
                            auto q = values((size_t) (rows * ldq), seed, kind >= 3 ? 12.0f : 2.0f);
                            auto k = values((size_t) (dk * ldk), seed + 1, 2.0f);
                            std::vector<float> v = values((size_t) (KT * dv), seed + 2, 3.0f);
                            for (int64_t j = keys; j < KT; j++) std::fill(v.begin() + j * dv, v.begin() + (j + 1) * dv, 0.0f);
                            std::vector<float> mask;
                            if (kind == 2) {
                                mask = values((size_t) (rows * KT), seed + 3, 4.0f);
                                for (size_t i = 0; i < mask.size(); i += 5) mask[i] = -inf;
                                std::fill(mask.begin() + KT, mask.begin() + 2 * KT, -inf);  // row 1 dead
                                mask[(size_t) (3 * KT - 1)] = inf;  // row 2: a NaN score past the live keys
                            }
                            if (kind == 3) {
                                q[(size_t) (2 * ldq)] = std::numeric_limits<float>::quiet_NaN();  // row 2 all NaN
                                k[3] = inf;                                                   // key 3 infinite
                            }
                            std::vector<float> m0((size_t) rows, -inf), s0((size_t) rows, 0.0f);
                            std::vector<float> o0((size_t) (rows * ldo), 0.0f);
                            if (kind == 1 || kind == 2) {
                                const auto mm = values((size_t) rows, seed + 4, 6.0f);
                                for (int64_t r = 0; r < rows; r++) {
                                    m0[(size_t) r] = r % 3 == 0 ? -inf : mm[(size_t) r];
                                    s0[(size_t) r] = r % 3 == 0 ? 0.0f : 1.0f + (float) r;
                                }
                                o0 = values(o0.size(), seed + 5, 5.0f);
                            }
                            if (kind == 1) {
                                // an accumulator that stays -0 through the live keys (their
                                // values -0): the keys past them, weighing +0, make it +0
                                for (int64_t j = 0; j < keys; j++) v[(size_t) (j * dv)] = -0.0f;
                                o0[(size_t) ldo] = -0.0f;
                            }
                            struct state {
                                std::vector<float> m, s, o, p;
                            } want{m0, s0, o0, std::vector<float>((size_t) (rows * KT))}, got = want;
                            auto run = [&](vorn_form_attn_tile_t f, state & st) {
                                vorn_attn_tile t;
                                t.q = q.data();
                                t.ldq = ldq;
                                t.k = k.data();
                                t.ldk = ldk;
                                t.v = v.data();
                                t.mask = mask.empty() ? nullptr : mask.data();
                                t.rows = rows;
                                t.dk = dk;
                                t.dv = dv;
                                t.keys = keys;
                                t.scale = 0.125f;
                                t.softcap = kind == 4 ? 5.0f : 0.0f;
                                t.m = st.m.data();
                                t.s = st.s.data();
                                t.o = st.o.data();
                                t.ldo = ldo;
                                t.p = st.p.data();
                                f(t);
                            };
                            run(vorn_attn_tile_generic, want);
                            run(form, got);
                            const std::string what = std::to_string(rows) + "x" + std::to_string(dk) + "x" + std::to_string(dv) +
                                                     " keys=" + std::to_string(keys) + " kind=" + std::to_string(kind);
                            expect_same_bits(got.m, want.m, what + " maxima");
                            expect_same_bits(got.s, want.s, what + " sums");
                            expect_same_bits(got.o, want.o, what + " accumulators");
                        }
                    }
                }
            }
        }
    }
}

// A row through a table of halves gives the portable bits: every half
// value (NaNs with payloads, infinities, subnormals), floats between halves
// (ties among them), the cut-off's borders and the NaNs of single precision
// whose payloads a half cannot keep; rows of every length around sixteen
// and sixty-four (the registers that go four at a time),
// in place and not, with the cut-off and without.
TEST(CpuForms, TableRowsAreThePortableBits) {
    std::vector<std::pair<std::string, vorn_form_table_rows_t>> forms;
    for (const vorn_cpu_forms * f : built()) {
        if (f->table_rows != vorn_table_rows_generic) forms.push_back({f->name, f->table_rows});
    }
#if VORN_ISA_X86_AVX2
    if (vorn_x86_avx512_usable()) forms.push_back({"AVX-512 alone", vorn_table_rows_avx512});
#endif
    if (forms.empty()) GTEST_SKIP() << "no instruction-set form of the table rows in this build";
    // every entry different, NaN and infinite halves among them
    std::vector<vorn_fp16_t> table(1 << 16);
    for (size_t i = 0; i < table.size(); i++) table[i] = (vorn_fp16_t) ((i * 40503u + 12345u) & 0xffff);
    std::vector<float> x;
    for (uint32_t h = 0; h < (1u << 16); h++) x.push_back(vorn_fp16_to_fp32((vorn_fp16_t) h));
    const auto between = values(4096, 77, 70000.0f);
    x.insert(x.end(), between.begin(), between.end());
    for (float b : {10.0f, -10.0f, 9.99999f, 10.00001f, -9.99999f, -10.00001f, 65520.0f, 1e30f, -1e30f}) x.push_back(b);
    for (uint32_t bits : {0x7f800001u, 0xffc00001u, 0x7fbfffffu, 0xff800100u, 0x7fc02000u}) {
        float f;
        memcpy(&f, &bits, 4);
        x.push_back(f);
    }
    for (const auto & [name, form] : forms) {
        SCOPED_TRACE(name);
        for (bool cut_off : {true, false}) {
            for (size_t n : {(size_t) 0, (size_t) 1, (size_t) 15, (size_t) 16, (size_t) 17, (size_t) 64, (size_t) 100, x.size()}) {
                for (size_t off : {(size_t) 0, (size_t) 3}) {
                    if (off + n > x.size()) continue;
                    std::vector<float> want(n), got(n), in_place(x.begin() + (long) off, x.begin() + (long) (off + n));
                    vorn_table_rows_generic(table.data(), (int64_t) n, want.data(), x.data() + off, cut_off);
                    form(table.data(), (int64_t) n, got.data(), x.data() + off, cut_off);
                    form(table.data(), (int64_t) n, in_place.data(), in_place.data(), cut_off);
                    const std::string what = "n=" + std::to_string(n) + " off=" + std::to_string(off) + " cut_off=" + std::to_string(cut_off);
                    expect_same_bits(got, want, what);
                    expect_same_bits(in_place, want, what + " in place");
                }
            }
        }
    }
}

TEST(CpuForms, SoftmaxPassesAreThePortableBits) {
    for (const row_forms & f : row_forms_built()) {
        SCOPED_TRACE(f.name);
        for (int n : ROW_LENGTHS) {
            // Scale, mask (none, F32, F16; slope 1 and not), maximum: in place and not.
            const auto x = values((size_t) n, 3 + n, 30.0f);
            auto mf = values((size_t) n, 5 + n, 8.0f);
            if (n > 3) mf[3] = -std::numeric_limits<float>::infinity();
            const auto mh = halves((size_t) n, 7 + n, 8.0f);
            for (int mask = 0; mask < 3; mask++) {
                for (float slope : {1.0f, 0.353553385f}) {
                    const void * m = mask == 0 ? nullptr : mask == 1 ? (const void *) mf.data() : (const void *) mh.data();
                    std::vector<float> want(x.size()), got(x.size()), inplace = x;
                    const float wm = vorn_soft_max_prep_generic(n, want.data(), x.data(), 0.125f, m, mask == 2, slope);
                    const float gm = f.prep(n, got.data(), x.data(), 0.125f, m, mask == 2, slope);
                    const float im = f.prep(n, inplace.data(), inplace.data(), 0.125f, m, mask == 2, slope);
                    const std::string what = "prep n=" + std::to_string(n) + " mask=" + std::to_string(mask);
                    EXPECT_EQ(gm, wm) << what;
                    EXPECT_EQ(im, wm) << what;
                    expect_same_bits(got, want, what);
                    expect_same_bits(inplace, want, what + " in place");
                }
            }
            // NaNs are passed over by the maximum; a row of NaNs has -INF.
            if (n > 0) {
                std::vector<float> nan((size_t) n, std::numeric_limits<float>::quiet_NaN()), d((size_t) n);
                EXPECT_EQ(f.prep(n, d.data(), nan.data(), 1.0f, nullptr, false, 1.0f), -std::numeric_limits<float>::infinity());
                auto y = x;
                y[(size_t) n / 2] = std::numeric_limits<float>::quiet_NaN();
                EXPECT_EQ(f.prep(n, d.data(), y.data(), 1.0f, nullptr, false, 1.0f),
                          vorn_soft_max_prep_generic(n, d.data(), y.data(), 1.0f, nullptr, false, 1.0f));
            }

            // Exponentials and sums of one to eight rows side by side, each
            // row its own maximum and lanes out of range among ordinary ones.
            for (int k = 1; k <= 8; k++) {
                std::vector<std::vector<float>> want(k), got(k);
                float max[8];
                float * gp[8];
                for (int r = 0; r < k; r++) {
                    want[r] = values((size_t) n, 100 + 7 * n + r, r % 4 == 3 ? 400.0f : 20.0f);
                    if (n > 6) {
                        want[r][2] = -std::numeric_limits<float>::infinity();
                        want[r][5] = -150.0f;
                        // a NaN in one row only, so that the others' sums still show
                        if (r == 1) want[r][(size_t) n - 1] = std::numeric_limits<float>::quiet_NaN();
                    }
                    max[r] = r % 4 == 2 ? 3.0f : 0.5f - 0.25f * (float) r;
                    got[r] = want[r];
                    gp[r] = got[r].data();
                }
                double gs[8];
                // rows to fetch ahead (a hint) given for odd k: the same numbers
                const float * ahead[8];
                for (int r = 0; r < k; r++) ahead[r] = want[r].data();
                f.rows(k, n, gp, max, gs, k % 2 == 1 ? ahead : nullptr, k % 2 == 1 ? k : 0);
                for (int r = 0; r < k; r++) {
                    const double ws = vorn_soft_max_generic(n, want[r].data(), want[r].data(), max[r]);
                    const std::string what = "rows k=" + std::to_string(k) + " r=" + std::to_string(r) + " n=" + std::to_string(n);
                    EXPECT_EQ(memcmp(&ws, &gs[r], sizeof ws), 0) << what << " " << ws << " " << gs[r];
                    expect_same_bits(got[r], want[r], what);
                }
            }
            // The single-row form, out of place.
            {
                std::vector<float> want(x.size()), got(x.size());
                const double ws = vorn_soft_max_generic(n, want.data(), x.data(), 2.0f);
                const double gs = f.soft_max(n, got.data(), x.data(), 2.0f);
                EXPECT_EQ(memcmp(&ws, &gs, sizeof ws), 0) << "n=" << n;
                expect_same_bits(got, want, "soft_max n=" + std::to_string(n));
            }
            // The final scale, in place and out of place.
            {
                auto want = x, got = x;
                vorn_scale_generic(n, want.data(), want.data(), 0.0123f);
                f.scale(n, got.data(), got.data(), 0.0123f);
                expect_same_bits(got, want, "scale n=" + std::to_string(n));
                std::vector<float> out((size_t) n, -1.0f);
                f.scale(n, out.data(), x.data(), 0.0123f);
                expect_same_bits(out, want, "scale out of place n=" + std::to_string(n));
                for (int i = 0; i < n; i++) {
                    const double ref = (double) x[(size_t) i] * 0.0123f;
                    EXPECT_NEAR(out[(size_t) i], ref, 1e-6 * fabs(ref) + 1e-30) << "n=" << n << " i=" << i;
                }
            }
        }
    }
}

// Every input the exponential can see: a sweep over all 2^32 bit patterns
// (every pattern with VORN_FORMS_EXHAUSTIVE=1, a few seconds; a stride of a
// prime otherwise), through the four-row form with maxima of zero, so each
// lane computes exp of its input exactly.
TEST(CpuForms, ExponentialOverTheFloatRange) {
    const char * env = getenv("VORN_FORMS_EXHAUSTIVE");
    const uint64_t stride = env != nullptr && strcmp(env, "1") == 0 ? 1 : 4093;
    constexpr int N = 4096;
    for (const row_forms & f : row_forms_built()) {
        SCOPED_TRACE(f.name);
        std::vector<float> want(4 * N), got(4 * N);
        uint64_t bad = 0;
        for (uint64_t start = 0; start < (1ull << 32) && bad < 5; start += stride * 4 * N) {
            for (int i = 0; i < 4 * N; i++) {
                const uint32_t u = (uint32_t) (start + (uint64_t) i * stride);
                memcpy(&want[(size_t) i], &u, 4);
            }
            got = want;
            float * gp[4] = {got.data(), got.data() + N, got.data() + 2 * N, got.data() + 3 * N};
            const float max[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            double gs[4];
            f.rows(4, N, gp, max, gs, nullptr, 0);
            for (int r = 0; r < 4; r++) {
                const double ws = vorn_soft_max_generic(N, want.data() + r * N, want.data() + r * N, 0.0f);
                if (memcmp(&ws, &gs[r], sizeof ws) != 0 && !(std::isnan(ws) && std::isnan(gs[r]))) {
                    ADD_FAILURE() << "sum from pattern " << start + (uint64_t) r * N * stride;
                    bad++;
                }
            }
            for (int i = 0; i < 4 * N && bad < 5; i++) {
                if (fbits(got[(size_t) i]) != fbits(want[(size_t) i])) {
                    ADD_FAILURE() << "exp of pattern 0x" << std::hex << (uint32_t) (start + (uint64_t) i * stride) << std::dec
                                  << " got " << got[(size_t) i] << " want " << want[(size_t) i];
                    bad++;
                }
            }
        }
    }
}

TEST(CpuForms, LayerNormPassesAreThePortableBits) {
    for (const row_forms & f : row_forms_built()) {
        SCOPED_TRACE(f.name);
        for (int n : ROW_LENGTHS) {
            for (int k = 1; k <= 8; k++) {
                std::vector<std::vector<float>> x(k), wy(k), gy(k);
                const float * xp[8];
                float * wp[8], * gp[8];
                float b[8];
                for (int r = 0; r < k; r++) {
                    x[r] = spread((size_t) n, 40 + 5 * n + r);
                    wy[r].assign((size_t) n, 0.0f);
                    gy[r].assign((size_t) n, 0.0f);
                    xp[r] = x[r].data();
                    wp[r] = wy[r].data();
                    gp[r] = gy[r].data();
                    b[r] = -0.3f * (float) (r + 1);
                }
                float ws[8], gs[8];
                const std::string what = "k=" + std::to_string(k) + " n=" + std::to_string(n);
                vorn_rows_sum_generic(k, n, xp, ws);
                f.rows_sum(k, n, xp, gs);
                for (int r = 0; r < k; r++) EXPECT_EQ(fbits(gs[r]), fbits(ws[r])) << "sum " << what << " r=" << r;
                vorn_rows_shift_sq_generic(k, n, xp, b, wp, ws);
                f.rows_shift_sq(k, n, xp, b, gp, gs);
                for (int r = 0; r < k; r++) {
                    EXPECT_EQ(fbits(gs[r]), fbits(ws[r])) << "squares " << what << " r=" << r;
                    expect_same_bits(gy[r], wy[r], "shifted " + what);
                }
                // The sums alone: nothing stored, the same sums.
                float ns[8];
                f.rows_shift_sq(k, n, xp, b, nullptr, ns);
                for (int r = 0; r < k; r++) EXPECT_EQ(fbits(ns[r]), fbits(ws[r])) << "sums alone " << what << " r=" << r;
                // The last pass: the shift formed again and scaled, against
                // the shifted row times the scale and a double reference.
                for (int r = 0; r < k; r++) {
                    const float sc = 1.0f / (1.5f + (float) r);
                    std::vector<float> want((size_t) n), got((size_t) n, -1.0f);
                    for (int i = 0; i < n; i++) want[(size_t) i] = wy[r][(size_t) i] * sc;
                    f.shift_scale(n, got.data(), xp[r], b[r], sc);
                    expect_same_bits(got, want, "shift and scale " + what);
                    std::vector<float> portable((size_t) n, -1.0f);
                    vorn_shift_scale_generic(n, portable.data(), xp[r], b[r], sc);
                    expect_same_bits(portable, want, "portable shift and scale " + what);
                    for (int i = 0; i < n; i++) {
                        const double ref = ((double) xp[r][i] + b[r]) * sc;
                        EXPECT_NEAR(got[(size_t) i], ref, 1e-6 * (fabs(xp[r][i]) + fabs(b[r]))) << what << " i=" << i;
                    }
                    auto inplace = x[r];
                    f.shift_scale(n, inplace.data(), inplace.data(), b[r], sc);
                    expect_same_bits(inplace, want, "shift and scale in place " + what);
                }
                // In place: the shifted row over its source.
                for (int r = 0; r < k; r++) gp[r] = x[r].data();
                f.rows_shift_sq(k, n, xp, b, gp, gs);
                for (int r = 0; r < k; r++) expect_same_bits(x[r], wy[r], "in place " + what);
            }
        }
    }
}

// The double sums of squares of RMS_NORM: one to sixteen rows side by side,
// each its own chain in element order.
TEST(CpuForms, SumsOfSquaresAreThePortableBits) {
    for (const row_forms & f : row_forms_built()) {
        SCOPED_TRACE(f.name);
        for (int n : ROW_LENGTHS) {
            for (int k = 1; k <= 16; k++) {
                std::vector<std::vector<float>> x(k);
                const float * xp[16];
                for (int r = 0; r < k; r++) {
                    x[r] = spread((size_t) n, 60 + 3 * n + r);
                    xp[r] = x[r].data();
                }
                double ws[16], gs[16];
                vorn_rows_sum_sq_generic(k, n, xp, ws);
                f.rows_sum_sq(k, n, xp, gs);
                for (int r = 0; r < k; r++) {
                    // the portable form against a plain loop, and the form against it
                    double plain = 0.0;
                    for (int i = 0; i < n; i++) plain += (double) (x[r][(size_t) i] * x[r][(size_t) i]);
                    EXPECT_EQ(memcmp(&ws[r], &plain, sizeof plain), 0) << "portable k=" << k << " n=" << n << " r=" << r;
                    EXPECT_EQ(memcmp(&gs[r], &ws[r], sizeof plain), 0) << "k=" << k << " n=" << n << " r=" << r;
                }
            }
        }
    }
}

namespace forms_test {

// Layer normalisation's sum as the recipe states it: eight lanes, each
// summing its elements in order; lanes j and j + 4 added; (l0 + l1) + (l2 + l3);
// the n mod 8 elements after the last eight added in order.
float recipe_sum(const float * x, int n) {
    const int nv = n - n % 8;
    if (nv == 0) {
        float t = 0.0f;
        for (int i = 0; i < n; i++) t += x[i];
        return t;
    }
    float lane[8] = {};
    for (int i = 0; i < nv; i++) lane[i % 8] += x[i];
    float l[4];
    for (int j = 0; j < 4; j++) l[j] = lane[j] + lane[j + 4];
    float t = (l[0] + l[1]) + (l[2] + l[3]);
    for (int i = nv; i < n; i++) t += x[i];
    return t;
}

bool same_float(float a, float b) {
    return fbits(a) == fbits(b) || (std::isnan(a) && std::isnan(b));
}

} // namespace forms_test

// Up to eight rows at every length to 40 and the encoder's widths, each row
// starting off a vector boundary by its own amount, specials placed in some
// rows (zeros of both signs, subnormals, sums that overflow, infinities,
// NaN): every form's sums and shifted rows against the recipe written out
// plainly above, and the plain rows' sums against a double reference.
TEST(CpuForms, LayerNormPassesOfMisalignedRowsWithSpecials) {
    std::vector<int> lengths;
    for (int n = 0; n <= 40; n++) lengths.push_back(n);
    lengths.push_back(384);
    lengths.push_back(1500);
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-45f, 3e38f, -1e30f, INFINITY, NAN};
    std::vector<row_forms> forms = row_forms_built();
    forms.insert(forms.begin(), {"portable", nullptr, nullptr, nullptr, nullptr, vorn_rows_sum_generic,
                                 vorn_rows_shift_sq_generic, nullptr, nullptr});
    for (const row_forms & f : forms) {
        SCOPED_TRACE(f.name);
        for (int n : lengths) {
            for (int k = 1; k <= 8; k++) {
                std::vector<std::vector<float>> x(k), y(k);
                const float * xp[8];
                float * yp[8];
                float b[8];
                for (int r = 0; r < k; r++) {
                    const size_t off = (size_t) ((r * 3 + k) % 8);
                    x[r].assign(off, 99.0f);
                    const auto v = spread((size_t) n, 700 + 11 * n + 13 * k + r);
                    x[r].insert(x[r].end(), v.begin(), v.end());
                    if (n > 0 && r % 3 == 1) {
                        x[r][off + (size_t) ((r * 5 + k) % n)] = specials[(r + k) % 8];
                        x[r][off + (size_t) ((r * 11 + 3) % n)] = specials[(r + k + 3) % 8];
                    }
                    xp[r] = x[r].data() + off;
                    y[r].assign(x[r].size(), -7.0f);
                    yp[r] = y[r].data() + off;
                    b[r] = r % 2 ? -0.75f : 1e-39f;  // a subnormal shift among ordinary ones
                }
                float sums[8], sq[8];
                f.rows_sum(k, n, xp, sums);
                f.rows_shift_sq(k, n, xp, b, yp, sq);
                for (int r = 0; r < k; r++) {
                    const std::string what = "k=" + std::to_string(k) + " n=" + std::to_string(n) + " r=" + std::to_string(r);
                    EXPECT_TRUE(same_float(sums[r], recipe_sum(xp[r], n))) << "sum " << what << " got " << sums[r];
                    std::vector<float> shifted((size_t) n), squares((size_t) n);
                    for (int i = 0; i < n; i++) {
                        shifted[(size_t) i] = xp[r][i] + b[r];
                        squares[(size_t) i] = shifted[(size_t) i] * shifted[(size_t) i];
                    }
                    EXPECT_TRUE(same_float(sq[r], recipe_sum(squares.data(), n))) << "squares " << what << " got " << sq[r];
                    for (int i = 0; i < n; i++) {
                        if (!same_float(yp[r][i], shifted[(size_t) i])) {
                            ADD_FAILURE() << "shifted " << what << " i=" << i;
                            break;
                        }
                    }
                    // nothing written before the row or after it
                    for (float * p = y[r].data(); p < yp[r]; p++) EXPECT_EQ(*p, -7.0f) << what;
                    if (r % 3 != 1) {
                        double ref = 0.0, mag = 0.0;
                        for (int i = 0; i < n; i++) {
                            ref += xp[r][i];
                            mag += fabs(xp[r][i]);
                        }
                        EXPECT_NEAR(sums[r], ref, 1e-6 * n * mag + 1e-30) << "against double " << what;
                    }
                }
            }
        }
    }
}

// Sixteen rows at every length to 100 and the encoder's widths, each row
// starting off a vector boundary by its own amount, with specials placed in
// some rows: zeros of both signs, subnormals, squares that overflow single
// precision, infinities and NaN. Each row's sum is checked against a plain
// loop over the row, so a form that mixes rows or lanes up shows.
TEST(CpuForms, SumsOfSquaresOfMisalignedRowsWithSpecials) {
    std::vector<int> lengths;
    for (int n = 0; n <= 100; n++) lengths.push_back(n);
    lengths.push_back(384);
    lengths.push_back(1500);
    const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-45f, 3e19f, -1e30f, INFINITY, NAN};
    for (const row_forms & f : row_forms_built()) {
        SCOPED_TRACE(f.name);
        for (int n : lengths) {
            std::vector<std::vector<float>> x(16);
            const float * xp[16];
            for (int r = 0; r < 16; r++) {
                const size_t off = (size_t) (r % 8);
                x[r].assign(off, 99.0f);
                const auto v = spread((size_t) n, 500 + 7 * n + r);
                x[r].insert(x[r].end(), v.begin(), v.end());
                if (n > 0 && r % 3 == 1) {
                    // two specials a row, at places that move with the row
                    x[r][off + (size_t) ((r * 5) % n)] = specials[(r / 3) % 8];
                    x[r][off + (size_t) ((r * 11 + 3) % n)] = specials[(r / 3 + 4) % 8];
                }
                xp[r] = x[r].data() + off;
            }
            double want[16], got[16];
            f.rows_sum_sq(16, n, xp, got);
            for (int r = 0; r < 16; r++) {
                double plain = 0.0;
                for (int i = 0; i < n; i++) plain += (double) (xp[r][i] * xp[r][i]);
                want[r] = plain;
                EXPECT_EQ(memcmp(&got[r], &want[r], sizeof plain), 0)
                    << "n=" << n << " r=" << r << " got " << got[r] << " want " << want[r];
            }
        }
    }
}

// The AdamW step as written: every instruction-set form must give these very
// bits, fused exactly where the step fuses, through the vector lanes and the
// elements after the last full vector.
TEST(CpuForms, AdamWStepIsThePortableBits) {
    struct hp { float alpha, beta1, beta2, eps, wd, beta1h, beta2h; };
    const hp cases[] = {
        {1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 1.0f, 1.0f},
        {1e-2f, 0.9f, 0.999f, 1e-8f, 0.1f, 5.2631578f, 500.25f},
        {0.5f, 0.5f, 0.75f, 1e-3f, 0.01f, 2.0f, 3.0f},
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const hp & h : cases) {
        const vorn_adamw_step c = {h.alpha, h.beta1, h.beta2, h.eps, h.beta1h, h.beta2h,
                                   fmaf(-h.alpha, h.wd, 1.0f), 1.0f - h.beta1, 1.0f - h.beta2};
        for (int n : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 100}) {
            for (int offset : {0, 1}) {
                SCOPED_TRACE("alpha=" + std::to_string(h.alpha) + " n=" + std::to_string(n) + " offset=" + std::to_string(offset));
                const size_t len = (size_t) (offset + n + 1);
                auto w = values(len, 3 + n, 2.0f), g = values(len, 5 + n, 1.0f), m = values(len, 7 + n, 0.3f);
                auto v = values(len, 9 + n, 0.1f);
                for (auto & x : v) x = fabsf(x);
                if (n > 8) {
                    // a zero gradient and moment, subnormal moments, a square that overflows
                    g[offset + 1] = 0.0f;
                    m[offset + 1] = 0.0f;
                    v[offset + 1] = 0.0f;
                    m[offset + 2] = 1e-40f;
                    v[offset + 3] = 1e-41f;
                    g[offset + 5] = 3e19f;
                    w[offset + 6] = -inf;
                }
                // The recipe, element by element.
                auto ww = w, wm = m, wv = v;
                for (int i = offset; i < offset + n; i++) {
                    wm[i] = fmaf(wm[i], c.beta1, c.one_minus_beta1 * g[i]);
                    wv[i] = fmaf(wv[i], c.beta2, c.one_minus_beta2 * (g[i] * g[i]));
                    ww[i] = fmaf(ww[i], c.keep, (c.alpha * (wm[i] * -c.beta1h)) / (sqrtf(wv[i] * c.beta2h) + c.eps));
                }
                std::vector<const vorn_cpu_forms *> forms = built();
                forms.push_back(&vorn_forms_generic);
                for (const vorn_cpu_forms * f : forms) {
                    SCOPED_TRACE(f->name);
                    auto gw = w, gm = m, gv = v;
                    f->adamw(n, gw.data() + offset, g.data() + offset, gm.data() + offset, gv.data() + offset, c);
                    for (size_t i = 0; i < len; i++) {
                        EXPECT_EQ(fbits(gw[i]), fbits(ww[i])) << "w " << i;
                        EXPECT_EQ(fbits(gm[i]), fbits(wm[i])) << "m " << i;
                        EXPECT_EQ(fbits(gv[i]), fbits(wv[i])) << "v " << i;
                    }
                }
            }
        }
    }
}
