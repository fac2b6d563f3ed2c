// Instruction-set forms: the build selects the forms of the instruction set
// it was compiled for, and every form of every record built here computes
// the portable form's numbers bit for bit (the Arm half-precision dot
// products excepted: their half accumulators are their recipe, checked in
// vec_test.cpp, so here they only have to agree with themselves row by row).

#include "cpu-test.h"
#include "vorn-cpu/arch/forms.h"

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

// The records this build has, besides the portable one.
std::vector<const vorn_cpu_forms *> built() {
    std::vector<const vorn_cpu_forms *> out;
    for (const vorn_cpu_forms * f : vorn_forms_all) {
        if (f->built && f != &vorn_forms_generic) out.push_back(f);
    }
    return out;
}

bool half_arithmetic(const vorn_cpu_forms * f) {
    return f == &vorn_forms_neon_fp16;
}

} // namespace forms_test

using namespace forms_test;

TEST(CpuForms, BuildSelectsItsInstructionSet) {
    EXPECT_STREQ(vorn_forms_generic.name, "generic");
#if VORN_ISA_X86_AVX2
    EXPECT_STREQ(vorn_forms.name, "AVX2");
    EXPECT_EQ(vorn_forms.dot_f32, &vorn_vec_dot_f32_avx2);
    EXPECT_EQ(vorn_forms.rows_f16, &vorn_mul_mat_rows_f16_x86);
    EXPECT_EQ(vorn_forms.tile_f32, &vorn_mul_mat_tile_f32_x86);
    EXPECT_EQ(vorn_forms.attn_gemm, &vorn_attn_gemm_avx2);
    EXPECT_EQ(vorn_forms.half_scale, &vorn_half_scale_generic);  // no form of its own
#endif
#if VORN_ISA_ARM_NEON
    EXPECT_EQ(vorn_forms.dot_f32, &vorn_vec_dot_f32_neon);
    EXPECT_EQ(vorn_forms.fp32_to_fp16, &vorn_cpu_fp32_to_fp16_neon);
    EXPECT_EQ(vorn_forms.tile_f32, nullptr);
#endif
#if VORN_ISA_ARM_FP16
    EXPECT_STREQ(vorn_forms.name, "NEON FP16");
    EXPECT_EQ(vorn_forms.dot_f16, &vorn_vec_dot_f16_neon);
    EXPECT_EQ(vorn_forms.half_fma, &vorn_half_fma_neon);
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_FALSE(built().empty()) << "a 64-bit build without its instruction-set forms";
#endif
    // Every entry of the selection is filled.
    EXPECT_NE(vorn_forms.dot_f16, nullptr);
    EXPECT_NE(vorn_forms.rows_f32, nullptr);
    EXPECT_NE(vorn_forms.fp16_to_fp32, nullptr);
    EXPECT_NE(vorn_forms.half_scale, nullptr);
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
        for (int n : {15, 33, 64, 130, 256}) {
            for (int nrows = 1; nrows <= 9; nrows++) {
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
        // counts that leave blocks of 4 after the wide blocks.
        if (f->attn_gemm) {
            for (int64_t rows : {4, 8}) {
                for (int64_t n : {4, 16, 20, 36, 64}) {
                    for (int64_t kd : {1, 7, 64}) {
                        const int64_t lda = kd + 3, ldb = n + 5, ldc = n + 2;
                        const auto A = spread((size_t) (rows * lda), 3 + kd), B = values((size_t) (kd * ldb), 5 + n, 2.0f);
                        const auto C0 = values((size_t) (rows * ldc), 17, 4.0f);
                        for (bool acc : {false, true}) {
                            std::vector<float> want = C0, got = C0;
                            vorn_attn_gemm_generic(want.data(), ldc, A.data(), lda, B.data(), ldb, rows, n, kd, acc);
                            f->attn_gemm(got.data(), ldc, A.data(), lda, B.data(), ldb, rows, n, kd, acc);
                            for (size_t i = 0; i < got.size(); i++)
                                EXPECT_EQ(fbits(got[i]), fbits(want[i])) << rows << "x" << n << "x" << kd << " acc=" << acc << " i=" << i;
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
