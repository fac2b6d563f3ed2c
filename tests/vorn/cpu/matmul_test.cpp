// Matrix products: weights of F32, F16 and BF16 against F32 activations,
// broadcast planes, views, thread counts, and the expert-routed product.

#include "cpu-test.h"
#include "vorn-backend.h"
#include "vorn-cpu/kernels/matmul.h"
#include "vorn-cpu/arch/forms.h"

#include <memory>

using namespace cpu_test;

namespace {

// The activations as the kernel sees them: rounded to the weight type's
// partner type first.
double activation(const vorn_tensor * b, vorn_type vdt, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const float v = (float) get(b, i0, i1, i2, i3);
    switch (vdt) {
        case VORN_TYPE_F16:  return vorn_fp16_to_fp32(vorn_fp32_to_fp16(v));
        case VORN_TYPE_BF16: return vorn_bf16_to_fp32(vorn_fp32_to_bf16(v));
        default:             return v;
    }
}

struct mm_shape { int64_t k, m, n, a2, a3, b2, b3; };

const mm_shape mm_shapes[] = {
    {64, 10, 7, 1, 1, 3, 2},     // weights broadcast over 6 planes
    {67, 33, 5, 2, 1, 4, 1},     // odd inner length, planes pair up 1:2
    {16, 100, 1, 1, 1, 1, 1},    // matrix-vector: slabs per thread
    {384, 130, 1, 1, 1, 1, 1},
    {96, 48, 40, 1, 1, 1, 1},    // several 16 x 16 blocks and chunks
    {33, 2, 65, 1, 2, 1, 2},
    {32, 4, 300, 1, 1, 1, 1},    // slabs of columns wider than a tiled chunk
};

// Plain double dot products of a's rows with b's columns, planes broadcast.
void check_product(const vorn_tensor * a, const vorn_tensor * b, const vorn_tensor * d, vorn_type vdt, double tol_per_k) {
    const int64_t k = a->ne[0];
    const int64_t r2 = b->ne[2] / a->ne[2], r3 = b->ne[3] / a->ne[3];
    const std::vector<float> av = values(a), dv = values(d);
    std::vector<double> bv;
    for (int64_t i3 = 0; i3 < b->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < b->ne[2]; i2++)
            for (int64_t j = 0; j < b->ne[1]; j++)
                for (int64_t kk = 0; kk < k; kk++) bv.push_back(activation(b, vdt, kk, j, i2, i3));
    size_t o = 0;
    for (int64_t i3 = 0; i3 < d->ne[3]; i3++)
    for (int64_t i2 = 0; i2 < d->ne[2]; i2++)
    for (int64_t j = 0; j < d->ne[1]; j++)
    for (int64_t i = 0; i < d->ne[0]; i++, o++) {
        const float * ar = &av[(((i3 / r3) * a->ne[2] + i2 / r2) * a->ne[1] + i) * k];
        const double * bc = &bv[((i3 * b->ne[2] + i2) * b->ne[1] + j) * k];
        double want = 0, mag = 0;
        for (int64_t kk = 0; kk < k; kk++) {
            want += ar[kk] * bc[kk];
            mag += fabs(ar[kk] * bc[kk]);
        }
        ASSERT_NEAR(dv[o], want, tol_per_k * mag + 1e-6) << i << "," << j << "," << i2 << "," << i3;
    }
}

// Weights a (first plane) with a NaN in row 1, an infinity at the end of
// row 2, and tiny(i) at every third element i of the last row.
template <typename Tiny>
void put_specials(vorn_tensor * a, Tiny tiny) {
    const int64_t k = a->ne[0], m = a->ne[1];
    vorn_set_f32_nd(a, 3, 1, 0, 0, NAN);
    vorn_set_f32_nd(a, (int) k - 1, 2, 0, 0, INFINITY);
    for (int64_t i = 0; i < k; i += 3) {
        vorn_set_f32_nd(a, (int) i, (int) m - 1, 0, 0, tiny(i));
    }
}

// got is want bit for bit, or a NaN where want is one (whose payload the
// order of the additions may choose).
::testing::AssertionResult same_bits_or_nan(float got, float want) {
    if (std::isnan(want) ? std::isnan(got) : bits(got) == bits(want)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

} // namespace

TEST(MulMat, WeightTypesShapesAndThreadCountsAgree) {
    struct type_case { vorn_type type; double tol; };
    const type_case types[] = {{VORN_TYPE_F32, 1e-6}, {VORN_TYPE_F16, 1e-3}, {VORN_TYPE_BF16, 1e-6}};
    int seed = 0;
    for (const type_case & tc : types) {
        for (const mm_shape & s : mm_shapes) {
            SCOPED_TRACE(std::string(vorn_type_name(tc.type)) + " shape " + std::to_string(&s - mm_shapes));
            context_ptr ctx = make_context(64 * 1024 * 1024);
            vorn_tensor * a = tensor(ctx.get(), tc.type, s.k, s.m, s.a2, s.a3);
            vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, s.k, s.n, s.b2, s.b3);
            fill(a, ++seed);
            fill(b, ++seed);
            vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
            vorn_cgraph * g = vorn_new_graph(ctx.get());
            vorn_build_forward_expand(g, d);

            std::vector<float> first;
            for (int nth : {1, 2, 3, 8}) {
                memset(d->data, 0xff, vorn_nbytes(d));
                vorn_cplan plan = vorn_graph_plan(g, nth, nullptr);
                std::vector<uint8_t> work(plan.work_size);
                plan.work_data = work.data();
                ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
                const std::vector<float> got = values(d);
                if (first.empty()) {
                    first = got;
                    check_product(a, b, d, tc.type, tc.tol);
                } else {
                    ASSERT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << nth << " threads";
                }
            }
        }
    }
}

TEST(MulMat, EveryOutputIsTheTypesDotProduct) {
    // Blocks, tiles and row groups only share loads: each output equals the
    // type's own dot product of its row and its converted column, bit for bit.
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        context_ptr ctx = make_context(16 * 1024 * 1024);
        const int64_t k = 77, m = 37, n = 45;
        vorn_tensor * a = tensor(ctx.get(), type, k, m, 2);
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, k, n, 2);
        fill(a, 61);
        fill(b, 62);
        vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
        ASSERT_EQ(compute(ctx.get(), d, 3), VORN_STATUS_SUCCESS);
        const vorn_type_traits_cpu * tr = vorn_get_type_traits_cpu(type);
        std::vector<uint8_t> col(vorn_row_size(type, k));
        for (int64_t p = 0; p < 2; p++)
        for (int64_t j = 0; j < n; j++) {
            vorn_get_type_traits_cpu(tr->vec_dot_type)->from_float((const float *) ((const char *) b->data + j * b->nb[1] + p * b->nb[2]), col.data(), k);
            for (int64_t i = 0; i < m; i++) {
                float want;
                tr->vec_dot((int) k, &want, 0, (const char *) a->data + i * a->nb[1] + p * a->nb[2], 0, col.data(), 0, 1);
                ASSERT_EQ(bits((float) get(d, i, j, p)), bits(want)) << vorn_type_name(type) << " " << i << "," << j;
            }
        }
    }
}

// F32 weights whose rows lie a multiple of 4096 bytes apart are copied once
// per product by the threads into the scratch, rows moved off that stride:
// every output stays the type's own dot product of its row and converted
// column, bit for bit, at every thread count; the planner reserves the copy
// from the shape alone, the same for every thread count, never for halves
// and never past its cap.
TEST(MulMat, WeightsCopiedOncePerProductGiveTheTypesDotProducts) {
    struct copy_case { vorn_type type; int64_t k, m, n, wplanes, planes; bool specials; };
    const copy_case cases[] = {
        {VORN_TYPE_F32, 1024, 70, 50, 1, 1, true},  // rows 4096 bytes apart: copied; rows not a multiple of 4
        {VORN_TYPE_F32, 2048, 5, 26, 2, 2, false},  // 8192 apart, a weight plane each: 52 columns
        {VORN_TYPE_F32, 1024, 6, 24, 1, 2, false},  // two activation planes on one weight plane: 48 columns
        {VORN_TYPE_F32, 1024, 12, 47, 1, 1, false}, // too few columns to repay the copy
        {VORN_TYPE_F32, 1040, 13, 50, 1, 1, true},  // rows that do not alias: read where they are
        {VORN_TYPE_F32, 512, 33, 50, 1, 1, false},  // 2048 bytes apart: read where they are
        {VORN_TYPE_F16, 2048, 9, 49, 1, 1, true},   // halves 4096 bytes apart: read where they are
    };
    for (const copy_case & cc : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(cc.type)) + " k=" + std::to_string(cc.k) + " m=" + std::to_string(cc.m) +
                     " n=" + std::to_string(cc.n) + " planes=" + std::to_string(cc.wplanes) + "/" + std::to_string(cc.planes));
        context_ptr ctx = make_context(32 * 1024 * 1024);
        vorn_tensor * a = tensor(ctx.get(), cc.type, cc.k, cc.m, cc.wplanes);
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, cc.k, cc.n, cc.planes);
        fill(a, 91 + cc.k);
        fill(b, 92 + cc.n);
        if (cc.specials) {
            // tiny values subnormal as halves, some as floats too
            put_specials(a, [](int64_t i) { return i % 2 ? 3e-6f * (float) (i % 7) - 1e-5f : 1e-39f * (float) (i % 5); });
        }
        vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
        vorn_cgraph * g = vorn_new_graph(ctx.get());
        vorn_build_forward_expand(g, d);

        const int64_t ncols = cc.n * cc.planes;
        const size_t row = (size_t) cc.k * sizeof(float);
        const bool copied = cc.type == VORN_TYPE_F32 && ncols >= 48 && row % 4096 == 0 && vorn_mul_mat_has_tile(cc.type, ncols);
        const size_t stride = (row + 63) / 64 * 64 + (row % 4096 == 0 ? 64 : 0);
        const size_t act = cc.type == VORN_TYPE_F16 ? (size_t) (cc.k * ncols) * sizeof(vorn_fp16_t) : 0;
        for (int nth : {1, 3, 8}) {
            memset(d->data, 0xff, vorn_nbytes(d));
            vorn_cplan plan = vorn_graph_plan(g, nth, nullptr);
            const size_t reserved = act + (copied ? 63 + stride * (size_t) (cc.m * cc.wplanes) : 0);
            // (the planner adds a line a thread to a scratch it makes)
            EXPECT_EQ(plan.work_size, reserved > 0 ? reserved + 64 * (size_t) nth : 0) << nth << " threads";
            // exactly the reservation on the heap: a byte used past it is an error the sanitizer build reports
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
            if (!cc.specials) {
                // and near the plain double sums
                check_product(a, b, d, cc.type, cc.type == VORN_TYPE_F16 ? 1e-3 : 1e-6);
            }
            const vorn_type_traits_cpu * tr = vorn_get_type_traits_cpu(cc.type);
            std::vector<uint8_t> col(vorn_row_size(tr->vec_dot_type, cc.k));
            for (int64_t p = 0; p < cc.planes; p++)
            for (int64_t j = 0; j < cc.n; j++) {
                const float * bj = (const float *) ((const char *) b->data + j * b->nb[1] + p * b->nb[2]);
                if (cc.type == VORN_TYPE_F32) {
                    memcpy(col.data(), bj, col.size());
                } else {
                    vorn_get_type_traits_cpu(tr->vec_dot_type)->from_float(bj, col.data(), cc.k);
                }
                for (int64_t i = 0; i < cc.m; i++) {
                    float want;
                    const int64_t wp = p / (cc.planes / cc.wplanes);
                    tr->vec_dot((int) cc.k, &want, 0, (const char *) a->data + i * a->nb[1] + wp * a->nb[2], 0, col.data(), 0, 1);
                    const float got = (float) get(d, i, j, p);
                    ASSERT_TRUE(same_bits_or_nan(got, want)) << i << "," << j << "," << p << " " << nth << " threads";
                }
            }
        }
    }

    // Past the cap (32 MiB): rows read where they are, nothing reserved.
    context_ptr ctx = make_context(48 * 1024 * 1024);
    vorn_tensor * big = tensor(ctx.get(), VORN_TYPE_F32, 1024, 8200);
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 1024, 64);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, vorn_mul_mat(ctx.get(), big, x));
    EXPECT_EQ(vorn_graph_plan(g, 8, nullptr).work_size, 0u);
}

// F16 products of many columns go through packs of both operands (where
// the processor has the forms for them): every output is still the F16 dot
// product of its row and converted column, bit for bit, whatever the
// panels, groups of six columns, planes, remainders past the last 32
// elements, layouts of the columns and specials (in the columns too, where
// the conversion to half rounds, overflows and quietens), and whatever the
// thread count and the chunks each thread claims. The planner reserves the
// weight rows' packs and a block of columns for each thread where the packs
// are taken.
TEST(MulMat, F16ProductsThroughLanePacksGiveTheTypesDotProducts) {
    enum cols_kind { floats, halves, transposed, padded };
    // (packs_only: a case for the packs' chunks alone, which on a processor
    // without them repeats the general path of the cases before it at many
    // times their cost: a tenth of a second here, ten seconds under the Arm
    // emulator)
    struct lanes_case { int64_t k, m, n, wplanes, planes; cols_kind cols; bool specials; bool packs_only = false; };
    const lanes_case cases[] = {
        {384, 70, 100, 1, 1, floats, true},      // two row panels, the second short; a group of four columns
        {100, 130, 97, 1, 2, floats, false},     // a remainder of four; two planes on one weight plane, groups cut
                                                 // by them and chunks that start inside a group
        {64, 16, 96, 2, 2, floats, true},        // a weight plane each; one group of rows
        {96, 70, 96, 2, 2, floats, false},       // a weight plane each, its second panel one group: the
                                                 // threads' runs of groups cross panels and planes
        {160, 40, 98, 1, 1, halves, false},      // F16 activations packed where they are
        {120, 36, 99, 1, 1, floats, true},       // a remainder of 24: its elements past the first sixteen
        {96, 20, 100, 1, 1, transposed, false},  // transposed activations, packed once the threads gathered them
        {128, 40, 100, 1, 2, padded, true},      // columns and planes apart, converted through the strides
        {1040, 130, 101, 1, 1, floats, true},    // long rows with a remainder; three panels; on three threads a
                                                 // chunk of 64 rows each, 96 and 5 columns in turn in the block
        {1024, 40, 150, 1, 2, floats, true},     // long rows on three threads: a chunk of every row each, the
                                                 // floats of two planes rounded into the column packs as taken
        {1056, 24, 60, 1, 2, halves, false},     // long rows of halves in column packs, two planes, a pack cut by them
        {384, 520, 400, 1, 1, floats, false, true},  // short rows on three threads: nine chunks of three
                                                     // panels or fewer, eighteen of one, claimed in any order
        {384, 64, 95, 1, 1, floats, false},      // one column too few: the row tiles
    };
    const bool has_packs = vorn_form_present(vorn_forms().lanes_f16);
    for (const lanes_case & lc : cases) {
        if (lc.packs_only && !has_packs) {
            continue;
        }
        SCOPED_TRACE("k=" + std::to_string(lc.k) + " m=" + std::to_string(lc.m) + " n=" + std::to_string(lc.n) +
                     " planes=" + std::to_string(lc.wplanes) + "/" + std::to_string(lc.planes));
        context_ptr ctx = make_context(64 * 1024 * 1024);
        vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F16, lc.k, lc.m, lc.wplanes);
        vorn_tensor * b = nullptr;
        if (lc.cols == transposed) {
            vorn_tensor * bt = tensor(ctx.get(), VORN_TYPE_F32, lc.n, lc.k, lc.planes);
            fill(bt, 93 + lc.k);
            b = vorn_transpose(ctx.get(), bt);
        } else if (lc.cols == padded) {
            vorn_tensor * wide = tensor(ctx.get(), VORN_TYPE_F32, lc.k + 40, lc.n + 1, lc.planes);
            fill(wide, 94 + lc.k);
            b = vorn_view_3d(ctx.get(), wide, lc.k, lc.n, lc.planes, wide->nb[1], wide->nb[2], 8 * sizeof(float));
        } else {
            b = tensor(ctx.get(), lc.cols == halves ? VORN_TYPE_F16 : VORN_TYPE_F32, lc.k, lc.n, lc.planes);
            fill(b, 92 + lc.n);
        }
        fill(a, 91 + lc.k);
        if (lc.specials) {
            put_specials(a, [](int64_t i) { return 1e-7f * (float) (i % 5) - 2e-7f; });
            // and in the columns: a NaN with a payload, values that round to
            // half subnormals, to zeros of either sign, past the largest half
            // (to infinity) and just under it
            vorn_set_f32_nd(b, 5, 2, 0, 0, float_of_bits(0xffa5a5a5u));
            const float col_specials[] = {3e-6f, -7e-8f, 2e-8f, -1e-9f, 70000.0f, -65519.0f, 6.1e-5f, -2.98e-8f};
            for (int64_t i = 0; i < lc.k; i += 5) {
                vorn_set_f32_nd(b, (int) i, (int) lc.n - 2, 0, 0, col_specials[(i / 5) % 8] * (i % 2 ? 1.0f : 0.5f));
            }
        }
        vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
        vorn_cgraph * g = vorn_new_graph(ctx.get());
        vorn_build_forward_expand(g, d);

        // the packs: rows widened to floats in whole groups of sixteen; the thread's
        // block of a chunk's 96 columns: on short rows widened to floats,
        // each the whole 32s of its elements and a line; on rows of 1024 or
        // more sixteen packs of six columns as floats, each lane on whole
        // lines
        const int64_t ncols = lc.n * lc.planes;
        const int64_t np = lc.k / 32 * 32;
        const bool lanes = has_packs && ncols >= 96;
        const size_t act = lc.cols == halves ? 0 : (size_t) (lc.k * ncols) * sizeof(vorn_fp16_t);
        const size_t block = (lc.k >= 1024 ? 16 * 32 * (size_t) ((np / 32 * 6 + 15) / 16 * 16) : (size_t) (np + 16) * 96) *
                             sizeof(float);
        const size_t packs = (size_t) (np * ((lc.m + 15) / 16 * 16) * lc.wplanes) * sizeof(float) + block;

        // The type's dot products, once for both thread counts (under the
        // Arm emulator each costs as much as the product itself).
        const vorn_type_traits_cpu * tr = vorn_get_type_traits_cpu(VORN_TYPE_F16);
        std::vector<float> want((size_t) (lc.m * lc.n * lc.planes));
        std::vector<vorn_fp16_t> col(lc.k);
        for (int64_t p = 0; p < lc.planes; p++)
        for (int64_t j = 0; j < lc.n; j++) {
            for (int64_t kk = 0; kk < lc.k; kk++) {
                col[kk] = lc.cols == halves ? ((const vorn_fp16_t *) ((const char *) b->data + j * b->nb[1] + p * b->nb[2]))[kk]
                                      : vorn_fp32_to_fp16((float) get(b, kk, j, p));
            }
            for (int64_t i = 0; i < lc.m; i++) {
                const int64_t wp = p / (lc.planes / lc.wplanes);
                tr->vec_dot((int) lc.k, &want[(size_t) ((p * lc.n + j) * lc.m + i)], 0,
                            (const char *) a->data + i * a->nb[1] + wp * a->nb[2], 0, col.data(), 0, 1);
            }
        }
        for (int nth : {1, 3}) {
            memset(d->data, 0xff, vorn_nbytes(d));
            vorn_cplan plan = vorn_graph_plan(g, nth, nullptr);
            const size_t reserved = act + (lanes ? 63 + packs + (size_t) (nth - 1) * block : 0);
            EXPECT_EQ(plan.work_size, reserved > 0 ? reserved + 64 * (size_t) nth : 0) << nth << " threads";
            // exactly the reservation on the heap: a byte used past it is an error the sanitizer build reports
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
            if (!lc.specials && nth == 1) {
                // (the other thread count must then give the same bits)
                check_product(a, b, d, VORN_TYPE_F16, 1e-3);
            }
            for (int64_t p = 0; p < lc.planes; p++)
            for (int64_t j = 0; j < lc.n; j++)
            for (int64_t i = 0; i < lc.m; i++) {
                const float got = (float) get(d, i, j, p);
                ASSERT_TRUE(same_bits_or_nan(got, want[(size_t) ((p * lc.n + j) * lc.m + i)]))
                    << i << "," << j << "," << p << " " << nth << " threads";
            }
        }
    }
}

TEST(MulMat, ActivationsOfThePartnerTypeAreReadInPlace) {
    context_ptr ctx = make_context(16 * 1024 * 1024);
    // F32 weights with F32 activations in padded rows: no conversion, no scratch.
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 24, 9);
    vorn_tensor * wide = tensor(ctx.get(), VORN_TYPE_F32, 30, 11);
    fill(a, 5);
    fill(wide, 6);
    vorn_tensor * b = vorn_view_2d(ctx.get(), wide, 24, 11, wide->nb[1], 0);
    vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, d);
    vorn_cplan plan = vorn_graph_plan(g, 3, nullptr);
    EXPECT_EQ(plan.work_size, 0u);
    ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
    check_product(a, b, d, VORN_TYPE_F32, 1e-6);

    // F16 weights with F16 activations: also read in place.
    vorn_tensor * a16 = tensor(ctx.get(), VORN_TYPE_F16, 40, 6);
    vorn_tensor * b16 = tensor(ctx.get(), VORN_TYPE_F16, 40, 5);
    fill(a16, 7);
    fill(b16, 8);
    vorn_tensor * d16 = vorn_mul_mat(ctx.get(), a16, b16);
    vorn_cgraph * g16 = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g16, d16);
    vorn_cplan plan16 = vorn_graph_plan(g16, 2, nullptr);
    EXPECT_EQ(plan16.work_size, 0u);
    ASSERT_EQ(vorn_graph_compute(g16, &plan16), VORN_STATUS_SUCCESS);
    check_product(a16, b16, d16, VORN_TYPE_F16, 1e-3);
}

// Activations whose elements lie apart (a transposed view) are gathered into
// the scratch: the CPU backend accepts such a product and computes exactly
// what it computes for the same activations packed.
TEST(MulMat, TransposedActivationsAreGathered) {
    std::unique_ptr<vorn_backend, decltype(&vorn_backend_free)> cpu(vorn_backend_cpu_init(), vorn_backend_free);
    for (vorn_type wt : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16}) {
        for (vorn_type at : {VORN_TYPE_F32, wt}) {
            SCOPED_TRACE(std::string(vorn_type_name(wt)) + " weights, " + vorn_type_name(at) + " activations");
            const int64_t k = 37, m = 21, n = 19;
            std::vector<float> first;
            for (int nth : {1, 3, 8}) {
                context_ptr ctx = make_context(16 * 1024 * 1024);
                vorn_tensor * a = tensor(ctx.get(), wt, k, m, 2);
                vorn_tensor * bt = tensor(ctx.get(), at, n, k, 2);
                fill(a, 71);
                fill(bt, 72);
                vorn_tensor * b = vorn_transpose(ctx.get(), bt);  // {k, n, 2}, elements n apart
                vorn_tensor * d = vorn_mul_mat(ctx.get(), a, b);
                vorn_tensor * packed = vorn_mul_mat(ctx.get(), a, vorn_cont(ctx.get(), b));
                EXPECT_TRUE(vorn_backend_supports_op(cpu.get(), d));
                ASSERT_EQ(compute(ctx.get(), vorn_add(ctx.get(), d, packed), nth), VORN_STATUS_SUCCESS);
                const std::vector<float> got = values(d);
                const std::vector<float> want = values(packed);
                ASSERT_EQ(0, memcmp(got.data(), want.data(), got.size() * sizeof(float))) << nth << " threads";
                if (first.empty()) {
                    first = got;
                    check_product(a, b, d, wt, wt == VORN_TYPE_F16 ? 1e-3 : 1e-6);
                } else {
                    ASSERT_EQ(0, memcmp(first.data(), got.data(), got.size() * sizeof(float))) << nth << " threads";
                }
            }
        }
    }
}

TEST(MulMat, ExpertRoutedProduct) {
    context_ptr ctx = make_context(16 * 1024 * 1024);
    const int64_t k = 40, m = 20, n_as = 4, n_used = 2, n_tok = 5;
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        vorn_tensor * as = tensor(ctx.get(), type, k, m, n_as);
        vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, k, 1, n_tok);  // one input shared by the slots
        vorn_tensor * ids = tensor(ctx.get(), VORN_TYPE_I32, n_used, n_tok);
        fill(as, 21);
        fill(b, 22);
        // expert 2 is never chosen; expert 3 by one token only
        const int32_t route[5][2] = {{0, 1}, {1, 0}, {0, 3}, {1, 1}, {0, 0}};
        for (int t = 0; t < n_tok; t++)
            for (int s = 0; s < n_used; s++)
                vorn_set_i32_nd(ids, s, t, 0, 0, route[t][s]);
        vorn_tensor * d = vorn_mul_mat_id(ctx.get(), as, b, ids);
        std::vector<float> first;
        for (int nth : {1, 3, 8}) {
            ASSERT_EQ(compute(ctx.get(), d, nth), VORN_STATUS_SUCCESS);
            for (int t = 0; t < n_tok; t++)
            for (int s = 0; s < n_used; s++)
            for (int i = 0; i < m; i++) {
                double want = 0, mag = 0;
                for (int kk = 0; kk < k; kk++) {
                    const double p = get(as, kk, i, route[t][s]) * activation(b, type, kk, 0, t, 0);
                    want += p;
                    mag += fabs(p);
                }
                ASSERT_NEAR(get(d, i, s, t), want, (type == VORN_TYPE_F16 ? 1e-3 : 1e-6) * mag + 1e-6);
            }
            const std::vector<float> got = values(d);
            if (first.empty()) first = got;
            ASSERT_EQ(first, got) << nth << " threads";
        }
    }
}

TEST(MulMatDeath, UnusableWeightsAndRoutes) {
    context_ptr ctx = make_context(16 * 1024 * 1024);
    // a weight type without a dot product stops before any call through it
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_I32, 8, 4);
    vorn_tensor * b = tensor(ctx.get(), VORN_TYPE_F32, 8, 2);
    vorn_tensor * d = node(ctx.get(), VORN_OP_MUL_MAT, VORN_TYPE_F32, tensor(ctx.get(), VORN_TYPE_F32, 4, 2), a, b);
    EXPECT_DEATH(compute(ctx.get(), d, 1), "vec_dot != NULL");

    // an expert index outside the weights
    vorn_tensor * as = tensor(ctx.get(), VORN_TYPE_F32, 8, 4, 2);
    vorn_tensor * x = tensor(ctx.get(), VORN_TYPE_F32, 8, 1, 3);
    vorn_tensor * ids = tensor(ctx.get(), VORN_TYPE_I32, 1, 3);
    vorn_set_i32(ids, 0);
    vorn_set_i32_1d(ids, 1, 2);
    vorn_tensor * e = vorn_mul_mat_id(ctx.get(), as, x, ids);
    EXPECT_DEATH(compute(ctx.get(), e, 2), "e >= 0 && e < n_as");

    // shapes that do not pair up
    vorn_tensor * bad = node(ctx.get(), VORN_OP_MUL_MAT, VORN_TYPE_F32, tensor(ctx.get(), VORN_TYPE_F32, 5, 2),
                             tensor(ctx.get(), VORN_TYPE_F32, 8, 4), b);
    EXPECT_DEATH(compute(ctx.get(), bad, 1), "ne0 == ne01");
}
