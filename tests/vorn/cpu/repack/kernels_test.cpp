// Repacked kernels, portable and Arm forms, against a double-precision dot
// product of the dequantised rows and against the CPU's plain dot product of
// the same weights and activation quants.

#include "vorn-cpu/repack/repack.h"
#include "platform/isa.h"
#include "vorn-cpu/arch/forms.h"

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
    // The Arm record's forms, whichever form the driver runs on this processor.
    const vorn_form_repack arm = vorn_repack_arm(L.type, L.R, L.I);
    if (arm.gemv != nullptr) {
        k.push_back({std::string(L.name) + " Arm", arm.gemv, arm.gemm});
    }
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
        const int n = 3 * L.block_elems, nc = 2 * L.R, nr = 20; // 16-row passes and a group after them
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
            // however many rows one call takes (passes of 16, then groups of
            // four), each output gets the same float steps: bit for bit
            // what a call on its group of four alone gives
            std::vector<float> all((size_t) nr * nc);
            k.gemm(n, all.data(), nc, packed.data(), groups.data(), nr, nc);
            for (int y = 0; y < nr / 4; y++) {
                std::vector<float> one((size_t) 4 * nc);
                k.gemm(n, one.data(), nc, packed.data(), groups.data() + 4 * arow * y, 4, nc);
                ASSERT_EQ(memcmp(all.data() + (size_t) 4 * y * nc, one.data(), one.size() * sizeof(float)), 0)
                    << "activation group " << y;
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

// The q4_0 8x8 layout has no processor form of its own: the names a caller
// would pick for one are the portable code, not empty stubs.
TEST(RepackKernels, Q4_0_8x8PlainNamesAreThePortableForms) {
    std::mt19937 rng(5);
    auto bytes = [&rng](size_t n) {
        std::vector<uint8_t> b(n);
        for (auto & v : b) v = (uint8_t) (rng() & 0x3F);  // small scales: finite sums
        return b;
    };
    const int n = 64, nc = 8, nr = 4;
    const std::vector<uint8_t> w = bytes(2 * 8 * sizeof(block_q4_0));
    const std::vector<uint8_t> a1 = bytes(2 * sizeof(block_q8_0)), a4 = bytes(2 * sizeof(block_q8_0_group4));
    std::vector<float> plain(nr * nc, 7.0f), port(nr * nc, 7.0f);
    vorn_gemv_q4_0_8x8_q8_0(n, plain.data(), 0, w.data(), a1.data(), 1, nc);
    vorn_gemv_q4_0_8x8_q8_0_generic(n, port.data(), 0, w.data(), a1.data(), 1, nc);
    EXPECT_EQ(plain, port);
    EXPECT_NE(port[0], 7.0f);
    vorn_gemm_q4_0_8x8_q8_0(n, plain.data(), nc, w.data(), a4.data(), nr, nc);
    vorn_gemm_q4_0_8x8_q8_0_generic(n, port.data(), nc, w.data(), a4.data(), nr, nc);
    EXPECT_EQ(plain, port);
    EXPECT_NE(port[nc * (nr - 1)], 7.0f);
}

// The driver runs the running forms record's kernels where it has them,
// else the portable ones; the Arm record has kernels for exactly the layouts
// marked as having Arm forms.
TEST(RepackKernels, DriverRunsTheRecordsKernels) {
    const vorn_form_repacks_t rec = vorn_forms().repack;
    for (int i = 0; i < LAYOUT_COUNT; i++) {
        const layout & L = layout_of((layout_id) i);
        const vorn_form_repack k = rec ? rec(L.type, L.R, L.I) : vorn_form_repack{nullptr, nullptr};
        EXPECT_EQ(L.gemv, k.gemv ? k.gemv : L.gemv_generic) << L.name;
        EXPECT_EQ(L.gemm, k.gemm ? k.gemm : L.gemm_generic) << L.name;
#if VORN_QDOT_ARM_FORMS
        EXPECT_EQ(vorn_repack_arm(L.type, L.R, L.I).gemv != nullptr, L.arm_forms) << L.name;
#endif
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

// Super-block edge cases with unit scales, against activations of all 1 or
// of alternating +1/-1 (whose 16-value sums are 0): exact sums.
TEST(RepackKernels, SuperBlockMinimumsOffsetsAndFifthBits) {
    const uint16_t one = 0x3C00, zero = 0;
    // q4_K/q5_K scale bytes giving every sub-block scale 1 and min m (< 16)
    auto k_scales = [](uint8_t * q, int m) {
        for (int j = 0; j < 4; j++) {
            q[j] = 1;
            q[j + 4] = (uint8_t) m;
            q[j + 8] = (uint8_t) (1 | (m << 4));
        }
    };
    struct k_case {
        const char * what;
        vorn_type type;
        int min; uint16_t dmin; uint8_t qs, qh; int8_t sc; // qs: q4_K/q5_K qs or q6_K ql byte
        bool alternate;
        float want;
    };
    const k_case cases[] = {
        // nibbles 5 and 3 over 128 values each: 1024
        {"q4_K every min 0", VORN_TYPE_Q4_K, 0, one, 0x35, 0, 0, false, 1024.0f},
        {"q4_K min 2", VORN_TYPE_Q4_K, 2, one, 0x35, 0, 0, false, 1024.0f - 2 * 256},
        {"q4_K dmin 0", VORN_TYPE_Q4_K, 2, zero, 0x35, 0, 0, false, 1024.0f},
        {"q5_K fifth bits", VORN_TYPE_Q5_K, 2, one, 0x35, 0xFF, 0, false, 128 * 21 + 128 * 19 - 2 * 256},
        {"q5_K fifth bits, odd only", VORN_TYPE_Q5_K, 0, one, 0x35, 0xAA, 0, false, 128 * 5 + 128 * 19},
        {"q6_K level 32", VORN_TYPE_Q6_K, 0, 0, 0x00, 0xAA, 3, false, 0.0f},
        {"q6_K level 0", VORN_TYPE_Q6_K, 0, 0, 0x00, 0x00, 3, false, -32 * 3 * 256},
        {"q6_K level 0, zero sums", VORN_TYPE_Q6_K, 0, 0, 0x00, 0x00, 3, true, 0.0f},
        {"q6_K level 63", VORN_TYPE_Q6_K, 0, 0, 0xFF, 0xFF, -2, false, -2 * 31 * 256},
    };
    for (const k_case & c : cases) {
        std::vector<uint8_t> plain;
        for (int r = 0; r < 8; r++) {
            if (c.type == VORN_TYPE_Q6_K) {
                block_q6_K b;
                memset(b.ql, c.qs, sizeof b.ql);
                memset(b.qh, c.qh, sizeof b.qh);
                memset(b.scales, (uint8_t) c.sc, sizeof b.scales);
                b.d = one;
                plain.insert(plain.end(), (uint8_t *) &b, (uint8_t *) &b + sizeof b);
            } else if (c.type == VORN_TYPE_Q5_K) {
                block_q5_K b;
                b.d = one; b.dmin = c.dmin;
                k_scales(b.scales, c.min);
                memset(b.qh, c.qh, sizeof b.qh);
                memset(b.qs, c.qs, sizeof b.qs);
                plain.insert(plain.end(), (uint8_t *) &b, (uint8_t *) &b + sizeof b);
            } else {
                block_q4_K b;
                b.d = one; b.dmin = c.dmin;
                k_scales(b.scales, c.min);
                memset(b.qs, c.qs, sizeof b.qs);
                plain.insert(plain.end(), (uint8_t *) &b, (uint8_t *) &b + sizeof b);
            }
        }
        // value v's activation: +1, or -1 for odd v when alternating; in a
        // group record with either interleave byte j holds a value of j's parity
        block_q8_K a = {};
        a.d = 1.0f;
        block_q8_K_group4 ag = {};
        for (int v = 0; v < QK_K; v++) a.qs[v] = (int8_t) (c.alternate && v % 2 ? -1 : 1);
        for (int s = 0; s < QK_K / 16; s++) a.bsums[s] = c.alternate ? 0 : 16;
        for (int m = 0; m < 4; m++) ag.d[m] = 1.0f;
        for (int j = 0; j < 1024; j++) ag.qs[j] = (int8_t) (c.alternate && j % 2 ? -1 : 1);
        for (int i = 0; i < 64; i++) ag.bsums[i] = c.alternate ? 0 : 16;

        vorn_tensor t = {};
        t.type = c.type;
        t.ne[0] = QK_K; t.ne[1] = 8; t.ne[2] = t.ne[3] = 1;
        for (int li = 0; li < LAYOUT_COUNT; li++) {
            const layout & L = layout_of((layout_id) li);
            if (L.type != c.type) continue;
            std::vector<uint8_t> packed(plain.size());
            ASSERT_EQ(pack_tensor(L, &t, packed.data(), plain.data(), plain.size()), 0);
            for (const kernel_pair & k : forms_of(L)) {
                std::vector<float> s(8, NAN), sm(4 * 8, NAN);
                k.gemv(QK_K, s.data(), 0, packed.data(), &a, 1, 8);
                k.gemm(QK_K, sm.data(), 8, packed.data(), &ag, 4, 8);
                for (int j = 0; j < 8; j++) {
                    EXPECT_EQ(s[j], c.want) << k.name << ": " << c.what << " gemv row " << j;
                    for (int m = 0; m < 4; m++) EXPECT_EQ(sm[8 * m + j], c.want) << k.name << ": " << c.what << " gemm";
                }
            }
        }
    }
}

} // namespace
