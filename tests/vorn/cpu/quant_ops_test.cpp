// Operators over quantised tensors on the CPU: matrix products with every
// quantised weight type against the F32 product of the dequantised weights,
// row gathers, copies to and from the block types, and additions into them.

#include "cpu-test.h"
#include "vorn-cpu/cpu-impl.h"
#include "platform/isa.h"
#include "vorn-backend.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

using namespace cpu_test;

namespace {

// The weight types the CPU multiplies, with the partner quantiser's rounding.
const vorn_type weight_types[] = {
    VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0, VORN_TYPE_MXFP4,
    VORN_TYPE_NVFP4, VORN_TYPE_Q1_0, VORN_TYPE_Q2_0, VORN_TYPE_Q2_K, VORN_TYPE_Q3_K, VORN_TYPE_Q4_K,
    VORN_TYPE_Q5_K, VORN_TYPE_Q6_K, VORN_TYPE_TQ1_0, VORN_TYPE_TQ2_0, VORN_TYPE_IQ4_NL, VORN_TYPE_IQ4_XS,
};

// The codebook types: read (multiplied, gathered, copied out) but never written on the CPU.
const vorn_type codebook_types[] = {
    VORN_TYPE_IQ2_XXS, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ2_S, VORN_TYPE_IQ3_XXS, VORN_TYPE_IQ3_S, VORN_TYPE_IQ1_S, VORN_TYPE_IQ1_M,
};

std::vector<vorn_type> read_types() {
    std::vector<vorn_type> t(std::begin(weight_types), std::end(weight_types));
    t.insert(t.end(), std::begin(codebook_types), std::end(codebook_types));
    return t;
}

// Gaussian floats quantised into t's data by the reference quantiser.
void fill_quantised(vorn_tensor * t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const int64_t k = t->ne[0];
    std::vector<float> row(k);
    if (std::find(std::begin(codebook_types), std::end(codebook_types), t->type) != std::end(codebook_types)) {
        // Every bit pattern is a valid codebook block (all indices are in
        // range), so random records with a modest scale stand in for the
        // slow grid search, which would dominate the test under emulation.
        const size_t bsz = vorn_type_size(t->type);
        const uint16_t d = vorn_fp32_to_fp16(0.03f);
        uint8_t * p = (uint8_t *) t->data;
        for (size_t b = 0; b < vorn_nbytes(t) / bsz; b++, p += bsz) {
            for (size_t i = 0; i < bsz; i++) p[i] = (uint8_t) rng();
            if (t->type == VORN_TYPE_IQ1_M) {
                for (int i = 0; i < 4; i++) {
                    p[48 + 2 * i + 1] = (uint8_t) ((p[48 + 2 * i + 1] & 0x0F) | (((d >> (4 * i)) & 15) << 4));
                }
            } else {
                memcpy(p, &d, 2);
            }
        }
        return;
    }
    for (int64_t r = 0; r < vorn_nrows(t); r++) {
        for (auto & v : row) v = g(rng);
        vorn_get_type_traits(t->type)->from_float_ref(row.data(), (char *) t->data + r * t->nb[1], k);
    }
}

std::vector<float> dequantised_row(const vorn_tensor * t, int64_t r) {
    std::vector<float> out(t->ne[0]);
    vorn_get_type_traits(t->type)->to_float((const char *) t->data + r * t->nb[1], out.data(), t->ne[0]);
    return out;
}

// The offset part of a weight row with a minimum (its quants cleared), else 0.
std::vector<float> offset_row(const vorn_tensor * t, int64_t r) {
    std::vector<float> out(t->ne[0], 0.0f);
    size_t off = 0, len = 0;
    switch (t->type) {
        case VORN_TYPE_Q4_1: off = 4;  len = 16;  break;
        case VORN_TYPE_Q5_1: off = 4;  len = 20;  break;
        case VORN_TYPE_Q2_K: off = 16; len = 64;  break;
        case VORN_TYPE_Q4_K: off = 16; len = 128; break;
        case VORN_TYPE_Q5_K: off = 16; len = 160; break;
        default: return out;
    }
    std::vector<uint8_t> rec((const uint8_t *) t->data + r * t->nb[1], (const uint8_t *) t->data + (r + 1) * t->nb[1]);
    const size_t bsz = vorn_type_size(t->type);
    for (size_t b = 0; b < rec.size() / bsz; b++) memset(rec.data() + b * bsz + off, 0, len);
    vorn_get_type_traits(t->type)->to_float(rec.data(), out.data(), t->ne[0]);
    return out;
}

// Each activation value is off by at most half its block's step (largest
// |x| / 127 / 2) plus the half rounding of the step; the float sums add a
// few roundings per block.
void check_quant_product(const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * d) {
    const int64_t k = a->ne[0];
    const int64_t qa = vorn_blck_size(vorn_get_type_traits_cpu(a->type)->vec_dot_type);
    std::vector<std::vector<float>> w, o;
    for (int64_t i = 0; i < a->ne[1]; i++) {
        w.push_back(dequantised_row(a, i));
        o.push_back(offset_row(a, i));
    }
    for (int64_t j = 0; j < b->ne[1]; j++) {
        const float * x = (const float *) ((const char *) b->data + j * b->nb[1]);
        std::vector<double> step(k);
        for (int64_t blk = 0; blk < k / qa; blk++) {
            double amax = 0;
            for (int64_t e = 0; e < qa; e++) amax = std::max(amax, (double) std::fabs(x[blk * qa + e]));
            for (int64_t e = 0; e < qa; e++) step[blk * qa + e] = amax / 127.0 * 0.5 + std::fabs(x[blk * qa + e]) / 1024.0;
        }
        for (int64_t i = 0; i < a->ne[1]; i++) {
            double want = 0, mag = 0, tol = 0;
            for (int64_t e = 0; e < k; e++) {
                want += (double) w[i][e] * x[e];
                mag += std::fabs((double) w[i][e] * x[e]) + 2 * std::fabs((double) o[i][e] * x[e]);
                tol += (std::fabs((double) w[i][e]) + 2 * std::fabs((double) o[i][e])) * step[e];
            }
            tol = 1.01 * tol + 1e-5 * mag;
            const double got = get(d, i, j);
            ASSERT_NEAR(got, want, tol) << vorn_type_name(a->type) << " row " << i << " column " << j;
        }
    }
}

} // namespace

TEST(QuantMulMat, EveryWeightTypeColumnsAndThreadCounts) {
    struct shape { int64_t k, m, n; };
    // 1 column, the two-column tile, an odd count, the encoder's 1500; odd and even rows;
    // chunks along both sides (three by five on three threads, claimed columns first)
    const shape shapes[] = {{512, 37, 1}, {512, 38, 2}, {256, 38, 5}, {512, 9, 2}, {256, 5, 1500}, {256, 130, 400}};
    uint32_t seed = 1;
    for (vorn_type type : read_types()) {
        for (const shape & s : shapes) {
            if (s.n > 16 && std::find(std::begin(codebook_types), std::end(codebook_types), type) != std::end(codebook_types)) {
                continue;  // their single-row products take no other path with many columns; light under emulation
            }
            if (s.m > 64 && type != VORN_TYPE_Q8_0 && type != VORN_TYPE_Q4_K) {
                continue;  // the chunks' order is the driver's, the same for every type
            }
            SCOPED_TRACE(std::string(vorn_type_name(type)) + " " + std::to_string(s.k) + "x" + std::to_string(s.m) + "x" + std::to_string(s.n));
            context_ptr ctx = make_context(8 * 1024 * 1024);
            vorn_tensor * a = tensor(ctx.get(), type, s.k, s.m);
            vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, s.k, s.n);
            fill_quantised(a, ++seed);
            fill(b, ++seed);
            vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
            vorn_cgraph * g = vorn_new_graph(ctx.get());
            vorn_build_forward_expand(g, d);
            std::vector<float> first;
            for (int nth : {1, 3, 8}) {
                memset(d->data, 0xff, vorn_nbytes(d));
                vorn_cplan plan = vorn_graph_plan(g, nth, nullptr);
                std::vector<uint8_t> work(plan.work_size);
                plan.work_data = work.data();
                ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
                const std::vector<float> got = values(d);
                // every type gives the same bits at any thread count: the Arm
                // two-row tiles (which group their float sums otherwise than
                // the single product) are taken by the product's shape alone
                if (first.empty()) {
                    check_quant_product(a, b, d);
                    if (first.empty()) first = got;
                } else {
                    ASSERT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << nth << " threads";
                }
            }
        }
    }
}

TEST(QuantMulMat, EachOutputIsTheTablesDotProduct) {
    // odd rows and columns: every output is one single dot product of its row
    // and its converted column, bit for bit
    for (vorn_type type : read_types()) {
        context_ptr ctx = make_context(16 * 1024 * 1024);
        const int64_t k = 256, m = 7, n = 3;
        vorn_tensor * a = tensor(ctx.get(), type, k, m);
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, k, n);
        fill_quantised(a, 77);
        fill(b, 78);
        vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
        ASSERT_EQ(compute(ctx.get(), d, 3), VORN_STATUS_SUCCESS);
        const vorn_type_traits_cpu * tr = vorn_get_type_traits_cpu(type);
        std::vector<uint8_t> col(vorn_row_size(tr->vec_dot_type, k));
        for (int64_t j = 0; j < n; j++) {
            vorn_get_type_traits_cpu(tr->vec_dot_type)->from_float((const float *) ((const char *) b->data + j * b->nb[1]), col.data(), k);
            for (int64_t i = 0; i < m; i++) {
                float want;
                tr->vec_dot((int) k, &want, 0, (const char *) a->data + i * a->nb[1], 0, col.data(), 0, 1);
                ASSERT_EQ(bits((float) get(d, i, j)), bits(want)) << vorn_type_name(type) << " " << i << "," << j;
            }
        }
    }
}

// Types whose rows the CPU can write (a from_float) as well as read.
bool writable(vorn_type t) { return vorn_get_type_traits_cpu(t)->from_float != nullptr; }

TEST(QuantRows, GetRowsDequantisesThePickedRows) {
    for (vorn_type type : read_types()) {
        context_ptr ctx = make_context(16 * 1024 * 1024);
        vorn_tensor * a = tensor(ctx.get(), type, 512, 6);
        fill_quantised(a, 5);
        vorn_tensor * idx = tensor(ctx.get(), VORN_TYPE_I32, 4);
        const int32_t picks[4] = {5, 0, 5, 2};
        memcpy(idx->data, picks, sizeof picks);
        vorn_tensor * r = vorn_get_rows(ctx.get(), a, idx);
        ASSERT_EQ(compute(ctx.get(), r, 3), VORN_STATUS_SUCCESS);
        for (int i = 0; i < 4; i++) {
            const std::vector<float> want = dequantised_row(a, picks[i]);
            ASSERT_EQ(0, memcmp(want.data(), (const char *) r->data + i * r->nb[1], want.size() * sizeof(float)))
                << vorn_type_name(type) << " row " << i;
        }
    }
}

TEST(QuantRows, CopiesToAndFromBlockTypes) {
    for (vorn_type type : weight_types) {
        SCOPED_TRACE(vorn_type_name(type));
        ASSERT_TRUE(writable(type));
        context_ptr ctx = make_context(16 * 1024 * 1024);
        const int64_t k = 512, rows = 5;
        vorn_tensor * f = tensor(ctx.get(), VORN_TYPE_F32, k, rows);
        fill(f, 21, 2.0f);
        // F32 into the block type: each row as the reference quantiser writes it
        vorn_tensor * q = tensor(ctx.get(), type, k, rows);
        vorn_tensor * c = vorn_cpy(ctx.get(), f, q);
        ASSERT_EQ(compute(ctx.get(), c, 3), VORN_STATUS_SUCCESS);
        std::vector<uint8_t> want(vorn_row_size(type, k));
        for (int64_t r = 0; r < rows; r++) {
            vorn_get_type_traits(type)->from_float_ref((const float *) ((const char *) f->data + r * f->nb[1]), want.data(), k);
            EXPECT_EQ(0, memcmp(want.data(), (const char *) q->data + r * q->nb[1], want.size())) << "row " << r;
        }
        // and back: the dequantised rows
        vorn_tensor * back = tensor(ctx.get(), VORN_TYPE_F32, k, rows);
        vorn_tensor * c2 = vorn_cpy(ctx.get(), q, back);
        ASSERT_EQ(compute(ctx.get(), c2, 3), VORN_STATUS_SUCCESS);
        for (int64_t r = 0; r < rows; r++) {
            const std::vector<float> deq = dequantised_row(q, r);
            EXPECT_EQ(0, memcmp(deq.data(), (const char *) back->data + r * back->nb[1], deq.size() * sizeof(float)));
        }
    }
}

// A copy keeps the elements' flat order, so a float source whose rows are
// longer or shorter than the block tensor's, or whose elements are apart (a
// transposed view), fills the block rows in turn: each destination row is
// what the quantiser makes of the destination row's own values.
TEST(QuantRows, CopiesIntoBlockRowsOfAnotherLength) {
    struct shape { int64_t src0, src1, dst0, dst1; bool transposed; };
    for (vorn_type type : weight_types) {
        SCOPED_TRACE(vorn_type_name(type));
        const int64_t b = vorn_blck_size(type);
        for (const shape & s : {shape{4 * b, 2, 8 * b, 1, false}, shape{8 * b, 1, 2 * b, 4, false},
                                shape{3 * b / 2, 4, 2 * b, 3, false}, shape{2 * b, 3, 3 * b, 2, true}}) {
            SCOPED_TRACE(std::to_string(s.src0) + "x" + std::to_string(s.src1) + (s.transposed ? " transposed" : "") +
                         " into " + std::to_string(s.dst0) + "x" + std::to_string(s.dst1));
            context_ptr ctx = make_context(16 * 1024 * 1024);
            vorn_tensor * base = s.transposed ? tensor(ctx.get(), VORN_TYPE_F32, s.src1, s.src0)
                                              : tensor(ctx.get(), VORN_TYPE_F32, s.src0, s.src1);
            fill(base, 23, 2.0f);
            vorn_tensor * f = s.transposed ? vorn_transpose(ctx.get(), base) : base;
            std::vector<float> flat;
            for (int64_t i1 = 0; i1 < s.src1; i1++) {
                for (int64_t i0 = 0; i0 < s.src0; i0++) {
                    flat.push_back(*(const float *) ((const char *) f->data + i0 * f->nb[0] + i1 * f->nb[1]));
                }
            }
            vorn_tensor * q = tensor(ctx.get(), type, s.dst0, s.dst1);
            vorn_tensor * c = vorn_cpy(ctx.get(), f, q);
            ASSERT_EQ(compute(ctx.get(), c, 3), VORN_STATUS_SUCCESS);
            std::vector<uint8_t> want(vorn_row_size(type, s.dst0));
            for (int64_t r = 0; r < s.dst1; r++) {
                vorn_get_type_traits(type)->from_float_ref(flat.data() + r * s.dst0, want.data(), s.dst0);
                EXPECT_EQ(0, memcmp(want.data(), (const char *) q->data + r * q->nb[1], want.size())) << "row " << r;
            }
        }
    }
}

TEST(QuantRows, AddIntoAQuantisedTensorRequantisesTheSum) {
    for (vorn_type type : weight_types) {
        SCOPED_TRACE(vorn_type_name(type));
        context_ptr ctx = make_context(16 * 1024 * 1024);
        const int64_t k = 256, rows = 3;
        vorn_tensor * a = tensor(ctx.get(), type, k, rows);
        fill_quantised(a, 31);
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, k, rows);
        fill(b, 32, 0.5f);
        vorn_tensor * s = vorn_add(ctx.get(), a, b);
        ASSERT_EQ(s->type, type);
        ASSERT_EQ(compute(ctx.get(), s, 3), VORN_STATUS_SUCCESS);
        std::vector<uint8_t> want(vorn_row_size(type, k));
        for (int64_t r = 0; r < rows; r++) {
            std::vector<float> sum = dequantised_row(a, r);
            for (int64_t e = 0; e < k; e++) sum[e] += ((const float *) ((const char *) b->data + r * b->nb[1]))[e];
            vorn_get_type_traits_cpu(type)->from_float(sum.data(), want.data(), k);
            EXPECT_EQ(0, memcmp(want.data(), (const char *) s->data + r * s->nb[1], want.size())) << "row " << r;
        }
    }
}

TEST(QuantRows, CodebookTypesCopyOutAndAreNeverWritten) {
    for (vorn_type type : codebook_types) {
        SCOPED_TRACE(vorn_type_name(type));
        ASSERT_FALSE(writable(type));
        context_ptr ctx = make_context(16 * 1024 * 1024);
        const int64_t k = 256, rows = 3;
        vorn_tensor * q = tensor(ctx.get(), type, k, rows);
        fill_quantised(q, 41);
        vorn_tensor * back = tensor(ctx.get(), VORN_TYPE_F32, k, rows);
        vorn_tensor * c = vorn_cpy(ctx.get(), q, back);
        ASSERT_EQ(compute(ctx.get(), c, 3), VORN_STATUS_SUCCESS);
        for (int64_t r = 0; r < rows; r++) {
            const std::vector<float> deq = dequantised_row(q, r);
            EXPECT_EQ(0, memcmp(deq.data(), (const char *) back->data + r * back->nb[1], deq.size() * sizeof(float)));
        }
    }
}

// A quantised copy operand must hold whole blocks along its rows: a transposed
// view of a block tensor is refused by the backend's support test and, if run
// anyway, by the kernel with a message, whichever way its strides happen to
// look (a 64 x 32 q8_0 transposed passes the packed-strides test).
TEST(QuantCopyDeathTest, TransposedBlockOperandsAreRefused) {
    std::unique_ptr<vorn_backend, decltype(&vorn_backend_free)> cpu(vorn_backend_cpu_init(), vorn_backend_free);
    ASSERT_TRUE(cpu);
    struct shape { int64_t ne0, ne1; };
    for (const shape & s : {shape{64, 32}, shape{32, 64}}) {
        SCOPED_TRACE(std::to_string(s.ne0) + "x" + std::to_string(s.ne1));
        context_ptr ctx = make_context(1024 * 1024);
        vorn_tensor * q = tensor(ctx.get(), VORN_TYPE_Q8_0, s.ne0, s.ne1);
        vorn_tensor * qt = vorn_transpose(ctx.get(), q);
        vorn_tensor * f = tensor(ctx.get(), VORN_TYPE_F32, qt->ne[0], qt->ne[1]);
        fill(f, 3);
        vorn_tensor * into = vorn_cpy(ctx.get(), f, qt);
        EXPECT_FALSE(vorn_backend_supports_op(cpu.get(), into));
        vorn_tensor * same = vorn_cpy(ctx.get(), vorn_cont(ctx.get(), qt), qt);
        EXPECT_FALSE(vorn_backend_supports_op(cpu.get(), same));
        // the untransposed destination is the control
        vorn_tensor * plain = vorn_cpy(ctx.get(), tensor(ctx.get(), VORN_TYPE_F32, s.ne0, s.ne1), q);
        EXPECT_TRUE(vorn_backend_supports_op(cpu.get(), plain));
        EXPECT_DEATH(compute(ctx.get(), into, 1), "blocks apart");
    }
}
