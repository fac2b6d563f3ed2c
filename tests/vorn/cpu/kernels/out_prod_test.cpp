// OUT_PROD: sums of outer products against a double reference, for F32,
// F16 and quantised left operands, broadcast planes, strided right operands
// and summation lengths around the 32-wide blocking.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// The left operand's values as the kernel sees them (quantised rows decoded
// by the type's own decoder), as doubles.
std::vector<double> left_values(const vorn_tensor * a) {
    // Quantised types have no separately readable elements, so they are decoded a row at a time.
    // Both branches give the same flat order, with ne[0] values per row.
    if (!vorn_is_quantized(a->type)) {
        return elements(a);
    }
    std::vector<double> out;
    std::vector<float> row(a->ne[0]);
    for (int64_t r = 0; r < vorn_nrows(a); r++) {
        // The row offset r * nb[1] runs straight across planes, which holds only for a tensor
        // whose planes are packed, as quantised_left builds it.
        vorn_get_type_traits(a->type)->to_float((const char *) a->data + r * a->nb[1], row.data(), a->ne[0]);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Floats are drawn first and then quantised as ne1 * ne2 rows of ne0 values. Rows are encoded in
// blocks, so ne0 must be a whole number of blocks for the type; the cases use 64 and 256.
vorn_tensor * quantised_left(vorn_context * ctx, vorn_type type, int64_t ne0, int64_t ne1, int64_t ne2, uint64_t seed) {
    vorn_tensor * a = tensor(ctx, type, ne0, ne1, ne2);
    std::vector<float> src((size_t) (ne0 * ne1 * ne2));
    lcg g(seed);
    for (float & v : src) v = (float) g.next(2.0);
    vorn_quantize_chunk(type, src.data(), a->data, 0, ne1 * ne2, ne0, nullptr);
    return a;
}

} // namespace

// Each result element is the sum over k of a[i0, k] * b[i1, k]. The reference forms it in double,
// together with an error limit for that one element.
TEST(OutProdKernel, SumsOfOuterProductsAgainstDouble) {
    // k is the summation length and the second extent of both operands; ne00 and ne10 become the
    // first two extents of the result. ne12 and ne13 are the planes of b.
    struct shape { vorn_type type; int64_t ne00, k, ne02, ne10, ne12, ne13; bool strided_b; };
    const shape cases[] = {
        {VORN_TYPE_F32, 5, 3, 1, 7, 1, 1, false},
        {VORN_TYPE_F32, 19, 33, 2, 5, 4, 1, false},   // one full block of 32 and a single step; broadcast planes
        {VORN_TYPE_F32, 16, 70, 1, 37, 3, 2, true},   // more than 16 rows per block, strided b
        {VORN_TYPE_F32, 1, 1, 1, 1, 1, 1, false},
        {VORN_TYPE_F16, 13, 33, 2, 9, 2, 1, true},
        {VORN_TYPE_Q8_0, 64, 5, 1, 6, 1, 1, false},
        {VORN_TYPE_Q4_K, 256, 3, 2, 3, 2, 1, true},
    };
    for (const shape & s : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(s.type)) + " ne00=" + std::to_string(s.ne00) + " k=" + std::to_string(s.k));
        std::vector<double> want, bound;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = vorn_is_quantized(s.type) ? quantised_left(ctx, s.type, s.ne00, s.k, s.ne02, 1)
                                                        : fill(tensor(ctx, s.type, s.ne00, s.k, s.ne02), 1, 2.0);
            // Both forms have the shape {ne10, k, ne12, ne13}. The strided one is filled with k
            // first and then transposed, so neighbours along i1 lie k floats apart.
            vorn_tensor * b = s.strided_b
                ? vorn_transpose(ctx, fill(tensor(ctx, VORN_TYPE_F32, s.k, s.ne10, s.ne12, s.ne13), 2, 2.0))
                : fill(tensor(ctx, VORN_TYPE_F32, s.ne10, s.k, s.ne12, s.ne13), 2, 2.0);
            vorn_tensor * out = vorn_out_prod(ctx, a, b);
            // The left values are read back after quantising, so the loss from quantisation is
            // part of the reference and only the kernel's arithmetic is judged.
            const std::vector<double> av = left_values(a);
            want.clear();
            bound.clear();
            for_each(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // each left plane serves ne2/ne02 consecutive result planes
                const int64_t i02 = i2 / (out->ne[2] / a->ne[2]);
                // With 2 left planes and 4 result planes the divisor above is 2, so result planes
                // 0 and 1 use left plane 0, and 2 and 3 use left plane 1.
                double sum = 0, mag = 0;
                for (int64_t k = 0; k < s.k; k++) {
                    const double p = av[(size_t) ((i02 * s.k + k) * s.ne00 + i0)] * get(b, i1, k, i2, i3);
                    sum += p;
                    // Rounding error follows the size of the terms and not of their sum: when
                    // terms cancel, sum can be near zero while the error is not. The limit is
                    // therefore built from the sum of absolute values.
                    mag += std::fabs(p);
                }
                want.push_back(sum);
                // The small constant keeps the limit above zero when all the products are zero.
                bound.push_back(f32_sum_error((size_t) s.k + 1, mag) + 1e-30);
            });
            return out;
        });
        expect_within(got, want, [&](size_t i, double) { return bound[i]; });
    }
}

TEST(OutProdKernel, DocumentedCaseAndNothingLeftFromBefore) {
    context_ptr ctx = make_context(1 << 20);
    // The trailing 3 is the second extent, so a has the rows (1, 2), (3, 4), (5, 6) and b is a
    // column of three ones. The result is {1 + 3 + 5, 2 + 4 + 6} = {9, 12}.
    vorn_tensor * a = values(ctx.get(), VORN_TYPE_F32, {1, 2, 3, 4, 5, 6}, 3);
    vorn_tensor * b = values(ctx.get(), VORN_TYPE_F32, {1, 1, 1}, 3);
    vorn_tensor * out = vorn_out_prod(ctx.get(), a, b);
    // The first element is spoiled before each pass, and on the second pass the other still holds
    // 12 from the first. A kernel that added to old contents would then give 24 instead of 12.
    for (int pass = 0; pass < 2; pass++) {
        set(out, 1e9, 0);
        ASSERT_EQ(compute(ctx.get(), out, 3), VORN_STATUS_SUCCESS);
        EXPECT_EQ(elements(out), (std::vector<double>{9, 12})) << "pass " << pass;
    }
}

TEST(OutProdKernelDeathTest, BadInputStops) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The half-precision left operand has one plane and b has two. Planes are broadcast for
        // F32, as the second case above shows, but must match here.
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F16, 4, 3, 1);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 2, 3, 2);
        return node(ctx, VORN_OP_OUT_PROD, VORN_TYPE_F32, {4, 2, 2}, {a, b});
    }), assert_re("ne02 == ne12"));
    // These left types have no path in the kernel, so the run must end instead of treating their
    // bytes as another type.
    for (vorn_type t : {VORN_TYPE_Q8_1, VORN_TYPE_BF16, VORN_TYPE_I32}) {
        EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
            vorn_tensor * a = tensor(ctx, t, 32, 3);
            vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 2, 3);
            return node(ctx, VORN_OP_OUT_PROD, VORN_TYPE_F32, {32, 2}, {a, b});
        }), "fatal error") << vorn_type_name(t);
    }
    // A quantised left operand with a half-precision right operand would be misread.
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_Q8_0, 32, 3);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F16, 2, 3);
        return node(ctx, VORN_OP_OUT_PROD, VORN_TYPE_F32, {32, 2}, {a, b});
    }), assert_re("src1->type == VORN_TYPE_F32"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4, 3);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 2, 3);
        // The result claims rows of 5 while the left operand has rows of 4, so a fifth column
        // would have no source.
        return node(ctx, VORN_OP_OUT_PROD, VORN_TYPE_F32, {5, 2}, {a, b});
    }), assert_re("ne0 == ne00"));
    // a right operand with fewer columns of k than the left
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The sum over k takes its length from a, which is 3; b has only rows 0 and 1, so the last
        // step would read beyond it.
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4, 3);
        vorn_tensor * b = tensor(ctx, VORN_TYPE_F32, 2, 2);
        return node(ctx, VORN_OP_OUT_PROD, VORN_TYPE_F32, {4, 2}, {a, b});
    }), assert_re("src1->ne[1] == ne01"));
}
