// Repacked kernels, portable and Arm forms, against a double-precision dot
// product of the dequantised rows and against the CPU's plain dot product of
// the same weights and activation quants.

#include "vorn-cpu/repack/repack.h"
#include "vorn-cpu/arch/isa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vorn::cpu::repack;

namespace {

struct kernel_pair {
    std::string name;
    vorn_repack_kernel_t gemv, gemm;
};

std::vector<kernel_pair> forms_of(const layout & L) {
    std::vector<kernel_pair> k = {{std::string(L.name) + " portable", L.gemv_generic, L.gemm_generic}};
    if (L.gemv != L.gemv_generic) {
        k.push_back({std::string(L.name) + " driver's", L.gemv, L.gemm});
    }
#if VORN_QDOT_ARM_FORMS
    if (&L == &layout_of(Q4_0_4x8)) k.push_back({"q4_0_4x8 Arm", vorn_gemv_q4_0_4x8_q8_0, vorn_gemm_q4_0_4x8_q8_0});
    if (&L == &layout_of(Q8_0_4x8)) k.push_back({"q8_0_4x8 Arm", vorn_gemv_q8_0_4x8_q8_0, vorn_gemm_q8_0_4x8_q8_0});
    if (&L == &layout_of(Q4_0_4x4)) k.push_back({"q4_0_4x4 Arm", vorn_gemv_q4_0_4x4_q8_0, vorn_gemm_q4_0_4x4_q8_0});
    if (&L == &layout_of(IQ4_NL_4x4)) k.push_back({"iq4_nl_4x4 Arm", vorn_gemv_iq4_nl_4x4_q8_0, vorn_gemm_iq4_nl_4x4_q8_0});
    if (&L == &layout_of(MXFP4_4x4)) k.push_back({"mxfp4_4x4 Arm", vorn_gemv_mxfp4_4x4_q8_0, vorn_gemm_mxfp4_4x4_q8_0});
    if (&L == &layout_of(Q8_0_4x4)) k.push_back({"q8_0_4x4 Arm", vorn_gemv_q8_0_4x4_q8_0, vorn_gemm_q8_0_4x4_q8_0});
#endif
    return k;
}

// nrow plain weight rows of n values, quantised from random floats so that
// every scale field is one the format's quantiser writes.
std::vector<uint8_t> weight_rows(vorn_type type, int n, int nrow, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x((size_t) n * nrow);
    for (auto & v : x) v = u(rng);
    std::vector<uint8_t> w(vorn_row_size(type, n) * nrow);
    for (int r = 0; r < nrow; r++) {
        vorn_get_type_traits_cpu(type)->from_float(x.data() + (size_t) r * n, w.data() + vorn_row_size(type, n) * r, n);
    }
    return w;
}

std::vector<double> dequantised(vorn_type type, const void * row, int n) {
    std::vector<double> out;
    if (type == VORN_TYPE_Q8_K) {
        // an activation-only type: d times each quant, in double
        for (int b = 0; b < n / QK_K; b++) {
            const block_q8_K & k = ((const block_q8_K *) row)[b];
            for (int i = 0; i < QK_K; i++) out.push_back((double) k.d * k.qs[i]);
        }
        return out;
    }
    std::vector<float> f(n);
    vorn_get_type_traits(type)->to_float(row, f.data(), n);
    return std::vector<double>(f.begin(), f.end());
}

TEST(RepackKernels, EveryLayoutAgreesWithThePlainDotProduct) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int li = 0; li < LAYOUT_COUNT; li++) {
        const layout & L = layout_of((layout_id) li);
        const int n = 3 * L.block_elems, nc = 2 * L.R, nr = 8;
        const size_t wrow = vorn_row_size(L.type, n), arow = vorn_row_size(L.act, n);
        const std::vector<uint8_t> w = weight_rows(L.type, n, nc, rng);
        vorn_tensor t = {};
        t.type = L.type;
        t.ne[0] = n; t.ne[1] = nc; t.ne[2] = t.ne[3] = 1;
        std::vector<uint8_t> packed(w.size());
        ASSERT_EQ(pack_tensor(L, &t, packed.data(), w.data(), w.size()), 0);

        std::vector<float> x((size_t) nr * n);
        for (auto & v : x) v = u(rng);
        std::vector<uint8_t> single(arow * nr), groups(arow * nr);
        for (int m = 0; m < nr; m++) {
            vorn_get_type_traits_cpu(L.act)->from_float(x.data() + (size_t) m * n, single.data() + arow * m, n);
        }
        for (int y = 0; y < nr / 4; y++) {
            L.quantize_mat(x.data() + (size_t) 4 * y * n, groups.data() + 4 * arow * y, n);
        }

        // want[m][j]: the plain dot product and its double reference
        const vorn_vec_dot_t dot = vorn_get_type_traits_cpu(L.type)->vec_dot;
        std::vector<float> plain(nr * nc);
        std::vector<double> ref(nr * nc), mag(nr * nc);
        for (int m = 0; m < nr; m++) {
            const std::vector<double> a = dequantised(L.act, single.data() + arow * m, n);
            for (int j = 0; j < nc; j++) {
                dot(n, &plain[m * nc + j], 0, w.data() + wrow * j, 0, single.data() + arow * m, 0, 1);
                const std::vector<double> wv = dequantised(L.type, w.data() + wrow * j, n);
                for (int i = 0; i < n; i++) {
                    ref[m * nc + j] += wv[i] * a[i];
                    mag[m * nc + j] += fabs(wv[i] * a[i]);
                }
            }
        }

        for (const kernel_pair & k : forms_of(L)) {
            SCOPED_TRACE(k.name);
            for (int m = 0; m < nr; m++) {
                std::vector<float> s(nc, NAN);
                k.gemv(n, s.data(), 0, packed.data(), single.data() + arow * m, 1, nc);
                for (int j = 0; j < nc; j++) {
                    ASSERT_NEAR(s[j], plain[m * nc + j], 1e-5 * mag[m * nc + j] + 1e-6) << "gemv " << m << "," << j;
                    ASSERT_NEAR(s[j], ref[m * nc + j], 1e-5 * mag[m * nc + j] + 1e-6) << "gemv " << m << "," << j;
                }
            }
            // output rows bs = nc + 3 floats apart; nothing is written between
            const size_t bs = nc + 3;
            std::vector<float> s(bs * nr, 12345.0f);
            k.gemm(n, s.data(), bs, packed.data(), groups.data(), nr, nc);
            for (int m = 0; m < nr; m++) {
                for (int j = 0; j < nc; j++) {
                    ASSERT_NEAR(s[m * bs + j], plain[m * nc + j], 1e-5 * mag[m * nc + j] + 1e-6) << "gemm " << m << "," << j;
                }
                for (size_t j = nc; j < bs; j++) ASSERT_EQ(s[m * bs + j], 12345.0f);
            }
        }
    }
}

TEST(RepackKernels, RowsShorterThanABlockGiveZeroAndEmptyCallsWriteNothing) {
    for (int li = 0; li < LAYOUT_COUNT; li++) {
        const layout & L = layout_of((layout_id) li);
        for (const kernel_pair & k : forms_of(L)) {
            std::vector<float> s(8 + 4 * 8, 7.0f);
            const uint8_t junk[16] = {};
            k.gemv(L.block_elems - 1, s.data(), 0, junk, junk, 1, L.R);
            k.gemm(L.block_elems - 1, s.data() + 8, 8, junk, junk, 4, L.R);
            for (int j = 0; j < L.R; j++) {
                EXPECT_EQ(s[j], 0.0f) << k.name;
                for (int m = 0; m < 4; m++) EXPECT_EQ(s[8 + 8 * m + j], 0.0f) << k.name;
            }
            std::vector<float> t(8, 7.0f);
            k.gemv(L.block_elems, t.data(), 0, junk, junk, 1, 0);
            k.gemm(L.block_elems, t.data(), 8, junk, junk, 0, L.R);
            EXPECT_EQ(t, std::vector<float>(8, 7.0f)) << k.name;
        }
    }
}

// Levels at the ends of the tables, with every scale 1: exact sums.
TEST(RepackKernels, TableEndsAndSignFlip) {
    struct end_case { layout_id id; uint8_t byte; int want_lo, want_hi; };
    // nibble pairs: low/high of one repeated byte against activations of 1
    const end_case cases[] = {
        {Q4_0_4x8, 0x80, -8, 0},      // plain nibbles 0 and 8: levels -8 and 0
        {Q4_0_4x8, 0xF0, -8, 7},
        {Q4_0_4x4, 0x0F, 7, -8},
        {IQ4_NL_4x4, 0x0F, 113, -127},
        {IQ4_NL_4x4, 0xF0, -127, 113},
        {MXFP4_4x4, 0x80, 0, 0},      // codes 0 and 8 are both zero
        {MXFP4_4x4, 0x7F, -12, 12},
    };
    for (const end_case & c : cases) {
        const layout & L = layout_of(c.id);
        std::vector<uint8_t> plain(L.block_size * L.R, 0);
        for (int r = 0; r < L.R; r++) {
            uint8_t * b = plain.data() + L.block_size * r;
            if (L.type == VORN_TYPE_MXFP4) {
                b[0] = 128; // 2^(128-128) = 1 for the doubled table
                memset(b + 1, c.byte, 16);
            } else {
                const uint16_t one = 0x3C00;
                memcpy(b, &one, 2);
                memset(b + 2, c.byte, 16);
            }
        }
        vorn_tensor t = {};
        t.type = L.type;
        t.ne[0] = 32; t.ne[1] = L.R; t.ne[2] = t.ne[3] = 1;
        std::vector<uint8_t> packed(plain.size());
        ASSERT_EQ(pack_tensor(L, &t, packed.data(), plain.data(), plain.size()), 0);
        block_q8_0 a;
        a.d = 0x3C00;
        for (int i = 0; i < 32; i++) a.qs[i] = (int8_t) (i < 16 ? 1 : 2); // low values x1, high x2
        for (const kernel_pair & k : forms_of(L)) {
            std::vector<float> s(L.R);
            k.gemv(32, s.data(), 0, packed.data(), &a, 1, L.R);
            for (int j = 0; j < L.R; j++) {
                EXPECT_EQ(s[j], (float) (16 * c.want_lo + 32 * c.want_hi)) << k.name << " byte " << (int) c.byte;
            }
        }
    }
}

} // namespace
