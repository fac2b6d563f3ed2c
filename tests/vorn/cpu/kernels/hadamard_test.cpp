// The Walsh-Hadamard transform behind the product hint, and the lightning
// indexer's key scores.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Each pass clears the lowest set bit, so the loop runs once per bit: 6 (110) becomes 4, then 0,
// giving 2. Callers pass the AND of two non-negative indices.
int popcount(int64_t v) {
    int n = 0;
    for (; v; v &= v - 1) n++;
    return n;
}

// The product node that takes the transform of each row of b.
vorn_tensor * hadamard(vorn_context * ctx, vorn_tensor * b, int64_t rows_of_a = -1) {
    const int64_t n = b->ne[0];
    // The operand holds seeded noise, not a Hadamard matrix, so results can match the reference
    // only if the hinted path ignores its contents. A negative rows_of_a means a square n by n
    // operand; the death test passes 4 to break that shape.
    vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, n, rows_of_a < 0 ? n : rows_of_a), 99);
    vorn_tensor * out = vorn_mul_mat(ctx, a, b);
    vorn_mul_mat_set_hint(out, VORN_MUL_MAT_HINT_FWHT);
    return out;
}

} // namespace

TEST(HadamardKernel, RowsAgainstTheScaledSylvesterMatrix) {
    // Lengths are powers of two, starting at 1, where the transform is the identity. Layout picks
    // how b lies in memory, while its logical shape stays {n, ne1, ne2, ne3}.
    const struct { int64_t n, ne1, ne2, ne3; int layout; } cases[] = {
        {1, 3, 1, 1, 0}, {2, 1, 1, 1, 0}, {4, 5, 2, 1, 0}, {8, 3, 2, 2, 1}, {16, 7, 1, 1, 2},
        {64, 4, 3, 1, 1}, {256, 9, 1, 2, 0}, {1024, 2, 1, 1, 2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " layout=" + std::to_string(c.layout));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * b;
            if (c.layout == 0) {
                b = fill(tensor(ctx, VORN_TYPE_F32, c.n, c.ne1, c.ne2, c.ne3), 1);
            } else if (c.layout == 1) {
                // rows of planes swapped in memory
                b = vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.n, c.ne2, c.ne1, c.ne3), 1), 0, 2, 1, 3);
            } else {
                // values of a row a whole row apart
                b = vorn_transpose(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.ne1, c.n, c.ne2, c.ne3), 1));
            }
            // run calls this builder once per thread count. Without the clear, want would hold
            // three copies and fail the size check in expect_near.
            want.clear();
            // This factor makes the matrix orthonormal, which is why applying it twice gives the
            // input back. For n = 4 it is 0.5.
            const double scale = 1.0 / std::sqrt((double) c.n);
            for (int64_t i3 = 0; i3 < c.ne3; i3++)
                for (int64_t i2 = 0; i2 < c.ne2; i2++)
                    for (int64_t i1 = 0; i1 < c.ne1; i1++)
                        for (int64_t r = 0; r < c.n; r++) {
                            // The matrix entry at (r, col) is -1 when r & col has an odd number of
                            // set bits, else +1. Row 3, column 1 shares one bit and gives -1; row
                            // 3, column 3 shares two and gives +1.
                            double s = 0;
                            for (int64_t col = 0; col < c.n; col++)
                                s += (popcount(r & col) & 1 ? -1.0 : 1.0) * get(b, col, i1, i2, i3);
                            // r runs fastest, then i1, i2, i3, the same order in which elements()
                            // reads the result.
                            want.push_back(s * scale);
                        }
            return hadamard(ctx, b);
        });
        // each output is log2(n) additions of scaled inputs
        expect_near(got, want, 4e-7 * (1 + std::log2((double) c.n)));
    }
    // A unit impulse picks out column 0, which is all +1, so each output is 1 * 0.5. These values
    // are exact in binary, so equality is tested without a tolerance.
    EXPECT_EQ(run([](vorn_context * ctx) { return hadamard(ctx, values(ctx, VORN_TYPE_F32, {1, 0, 0, 0})); }),
              (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
    // A constant row adds up only in output 0, 4 * 0.5 = 2; in the other rows the signs cancel to
    // exactly 0.
    EXPECT_EQ(run([](vorn_context * ctx) { return hadamard(ctx, values(ctx, VORN_TYPE_F32, {1, 1, 1, 1})); }),
              (std::vector<double>{2, 0, 0, 0}));
}

TEST(HadamardKernel, TwiceIsTheIdentity) {
    for (int64_t n : {1, 2, 4, 32, 512}) {
        SCOPED_TRACE(n);
        std::vector<double> input;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * b = fill(tensor(ctx, VORN_TYPE_F32, n, 3, 2), 2, 4.0);
            // Assignment replaces the values of the previous builder call, so no clear is needed
            // here. They are copied before the graph is computed.
            input = elements(b);
            return hadamard(ctx, hadamard(ctx, b));
        });
        // The tolerance grows with the number of butterfly stages: n = 512 allows 1e-6 * (1 + 9) =
        // 1e-5.
        expect_near(got, input, 1e-6 * (1 + std::log2((double) n)));
    }
}

TEST(HadamardKernel, ReferencePathTakesTheOrdinaryProduct) {
    context_ptr ctx = make_context(4u << 20);
    vorn_tensor * a = fill(tensor(ctx.get(), VORN_TYPE_F32, 8, 8), 3);
    vorn_tensor * b = fill(tensor(ctx.get(), VORN_TYPE_F32, 8, 3), 4);
    vorn_tensor * out = vorn_mul_mat(ctx.get(), a, b);
    vorn_mul_mat_set_hint(out, VORN_MUL_MAT_HINT_FWHT);
    vorn_cgraph * g = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(g, out);
    vorn_cplan plan = vorn_graph_plan(g, 3, nullptr);
    // The caller owns the scratch memory: it must be sized from the plan, attached before the
    // compute call and stay alive until that returns.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    // With this flag the hint must have no effect, so the expected values below come from the
    // actual contents of a.
    plan.use_ref = true;
    ASSERT_EQ(vorn_graph_compute(g, &plan), VORN_STATUS_SUCCESS);
    for (int64_t j = 0; j < 3; j++)
        for (int64_t i = 0; i < 8; i++) {
            double s = 0;
            // Output (i, j) is row i of a dotted with row j of b.
            for (int64_t k = 0; k < 8; k++) s += get(a, k, i) * get(b, k, j);
            EXPECT_NEAR(get(out, i, j), s, 1e-5);
        }
}

namespace {

// Shape of one scoring problem: n_head query vectors of length D per token, one key vector per
// n_kv entry, and n_seq independent sets of these. nm3 is the mask's outermost size and may be
// smaller than n_seq.
struct indexer_case {
    int64_t D, n_head, n_tokens, n_kv, n_seq, nm3;
};

// Scores by the documented recipe, in double.
std::vector<double> indexer_reference(const vorn_tensor * q, const vorn_tensor * k, const vorn_tensor * w,
                                      const vorn_tensor * m, const indexer_case & c) {
    // Filled with the key index fastest, then token, then sequence, to match the element order of
    // the output.
    std::vector<double> want;
    for (int64_t i3 = 0; i3 < c.n_seq; i3++)
        for (int64_t t = 0; t < c.n_tokens; t++)
            for (int64_t s = 0; s < c.n_kv; s++) {
                double score = 0;
                for (int64_t h = 0; h < c.n_head; h++) {
                    double dot = 0;
                    for (int64_t d = 0; d < c.D; d++) dot += get(q, d, h, t, i3) * get(k, d, 0, s, i3);
                    // Each head's dot product is clipped at zero before it is weighted. Dots of 2
                    // and -3 with weights 0.5 and 4 give 2 * 0.5 + 0 * 4 = 1.
                    score += std::max(dot, 0.0) * get(w, h, t, 0, i3);
                }
                // The mask repeats over sequences: with n_seq = 4 and nm3 = 2, sequence 3 uses
                // mask 1.
                want.push_back(score + get(m, s, t, 0, i3 % c.nm3));
            }
    return want;
}

vorn_tensor * indexer_inputs(vorn_context * ctx, const indexer_case & c, vorn_type ktype, std::vector<double> & want,
                             bool negative_dots = false) {
    vorn_tensor * q = fill(tensor(ctx, VORN_TYPE_F32, c.D, c.n_head, c.n_tokens, c.n_seq), 21);
    vorn_tensor * k32 = fill(tensor(ctx, VORN_TYPE_F32, c.D, 1, c.n_kv, c.n_seq), 22);
    // Queries become at least 0.25 and keys at most -0.25, so each product is at most -0.0625 and
    // no dot product can be positive. This has to happen before the keys are narrowed below.
    if (negative_dots) {
        for_each(q, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(q, 0.25 + std::fabs(get(q, a, b, d, e)), a, b, d, e); });
        for_each(k32, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(k32, -0.25 - std::fabs(get(k32, a, b, d, e)), a, b, d, e); });
    }
    vorn_tensor * k = k32;
    if (ktype != VORN_TYPE_F32) {
        // the same values in the narrower type, and the F32 reference of those
        k = tensor(ctx, ktype, c.D, 1, c.n_kv, c.n_seq);
        // The first pass rounds the keys into the narrow type, the second copies the rounded
        // values back. The reference then sees exactly what the kernel reads, and conversion error
        // does not count against the tolerance.
        for_each(k32, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(k, get(k32, a, b, d, e), a, b, d, e); });
        for_each(k32, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(k32, get(k, a, b, d, e), a, b, d, e); });
    }
    vorn_tensor * w = fill(tensor(ctx, VORN_TYPE_F32, c.n_head, c.n_tokens, 1, c.n_seq), 23);
    vorn_tensor * m = fill(tensor(ctx, VORN_TYPE_F16, c.n_kv, c.n_tokens, 1, c.nm3), 24, 2.0);
    want = indexer_reference(q, k32, w, m, c);
    return vorn_lightning_indexer(ctx, q, k, w, m);
}

} // namespace

TEST(LightningIndexerKernel, ScoresAgainstDouble) {
    // The cases include an odd vector length (33), an odd key count above 16, and masks that are
    // shared, repeated, or separate for each sequence.
    const indexer_case cases[] = {
        {4, 1, 1, 1, 1, 1}, {16, 3, 5, 7, 2, 1}, {33, 4, 3, 9, 4, 2}, {8, 2, 2, 17, 3, 3},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("D=" + std::to_string(c.D) + " n_kv=" + std::to_string(c.n_kv));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) { return indexer_inputs(ctx, c, VORN_TYPE_F32, want); });
        expect_near(got, want, 2e-6 * (double) c.D);
    }
}

TEST(LightningIndexerKernel, NegativeDotsLeaveTheMaskAndNarrowKeysScoreAlike) {
    const indexer_case c = {16, 3, 4, 6, 2, 1};
    std::vector<double> want;
    const std::vector<double> got = run([&](vorn_context * ctx) { return indexer_inputs(ctx, c, VORN_TYPE_F32, want, true); });
    // Every clipped dot adds zero, and the F16 mask values are exact in both F32 and double, so no
    // rounding separates the two sides.
    EXPECT_EQ(got, want);  // the mask values alone, exactly
    std::vector<double> f32, want16;
    // Builds the F16 problem only to borrow its operands, then scores the same keys widened to
    // F32. The returned node reads those operands directly and does not depend on the first
    // scoring node.
    f32 = run([&](vorn_context * ctx) {
        vorn_tensor * out = indexer_inputs(ctx, c, VORN_TYPE_F16, want16);
        // the same values as F32 keys
        vorn_tensor * k = out->src[1];
        vorn_tensor * k32 = tensor(ctx, VORN_TYPE_F32, k->ne[0], k->ne[1], k->ne[2], k->ne[3]);
        for_each(k, [&](int64_t a, int64_t b, int64_t d, int64_t e) { set(k32, get(k, a, b, d, e), a, b, d, e); });
        return vorn_lightning_indexer(ctx, out->src[0], k32, out->src[2], out->src[3]);
    });
    for (vorn_type kt : {VORN_TYPE_F16, VORN_TYPE_BF16}) {
        SCOPED_TRACE(vorn_type_name(kt));
        std::vector<double> w2;
        const std::vector<double> narrow = run([&](vorn_context * ctx) { return indexer_inputs(ctx, c, kt, w2); });
        expect_near(narrow, w2, 3e-5);
        // The F32 run was made from keys rounded to F16, so only the F16 result can be required to
        // equal it exactly. BF16 rounds the keys to other values and is held to the tolerance
        // alone.
        if (kt == VORN_TYPE_F16) {
            EXPECT_EQ(narrow, f32);
        }
    }
}

TEST(HadamardKernelDeathTest, BadNodesStopWithTheirCheck) {
    // 12 is not a power of two: 12 & 11 = 8, which is not zero.
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return hadamard(ctx, tensor(ctx, VORN_TYPE_F32, 12, 2)); }),
                 assert_re("(n & (n - 1)) == 0"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return hadamard(ctx, tensor(ctx, VORN_TYPE_F16, 8, 2)); }),
                 "fatal error - fwht is F32 only");
    // a Hadamard operand of 4 rows for rows of 8: each row would run past dst's
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return hadamard(ctx, tensor(ctx, VORN_TYPE_F32, 8, 2), 4); }),
                 assert_re("dst->ne[0] == n"));
    // Integer keys in otherwise matching shapes, so the key type is the only thing to reject.
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * q = tensor(ctx, VORN_TYPE_F32, 4, 2, 3);
        vorn_tensor * k = tensor(ctx, VORN_TYPE_I32, 4, 1, 5);
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 2, 3);
        vorn_tensor * m = tensor(ctx, VORN_TYPE_F16, 5, 3);
        return vorn_lightning_indexer(ctx, q, k, w, m);
    }), "lightning indexer: unsupported K-type");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * q = tensor(ctx, VORN_TYPE_F32, 4, 2, 3);
        vorn_tensor * k = tensor(ctx, VORN_TYPE_F32, 4, 1, 5);
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 2, 3);
        vorn_tensor * m = tensor(ctx, VORN_TYPE_F32, 5, 3);
        // The node is assembled by hand, which bypasses vorn_lightning_indexer. The shapes agree
        // and only the mask type, F32, is wrong.
        return node(ctx, VORN_OP_LIGHTNING_INDEXER, VORN_TYPE_F32, {5, 3}, {q, k, w, m});
    }), assert_re("m->type == VORN_TYPE_F16"));
    // a mask narrower than the keys would be read past its rows
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * q = tensor(ctx, VORN_TYPE_F32, 4, 2, 3);
        vorn_tensor * k = tensor(ctx, VORN_TYPE_F32, 4, 1, 5);
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 2, 3);
        vorn_tensor * m = tensor(ctx, VORN_TYPE_F16, 4, 3);
        // The output claims 5 keys per token while the mask has 4 entries per row.
        return node(ctx, VORN_OP_LIGHTNING_INDEXER, VORN_TYPE_F32, {5, 3}, {q, k, w, m});
    }), "operand shapes agree");
}
