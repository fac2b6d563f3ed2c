// FILL and TRI: every element from a rule, half-precision rounding of the
// constant, the four triangles and their bad inputs.

#include "kernel-test.h"

using namespace kernel_test;

namespace {

// Steps by nb[0] alone, so i is a flat element index that fits only a tensor without gaps between
// its rows.
uint16_t half_bits(const vorn_tensor * t, int64_t i) {
    uint16_t h;
    memcpy(&h, (const char *) t->data + i * t->nb[0], 2);
    return h;
}

} // namespace

TEST(FillKernel, EveryElementTakesTheConstantInItsType) {
    // Expected results are bit patterns because a comparison of values would take -0 for +0 and
    // could never match a NaN. Half-precision patterns sit in the low 16 bits. The tie 0x1p-25
    // lies midway between 0 and the smallest half, 0x1p-24.
    const struct { vorn_type type; float c; uint32_t want_bits; } cases[] = {
        {VORN_TYPE_F32, 1.5f, 0x3FC00000u},
        {VORN_TYPE_F32, -0.0f, 0x80000000u},
        {VORN_TYPE_F16, 1.5f, 0x3E00u},
        {VORN_TYPE_F16, 65520.0f, 0x7C00u},         // halfway past the largest half: infinity
        {VORN_TYPE_F16, 65519.996f, 0x7BFFu},       // just below it: the largest half
        {VORN_TYPE_F16, -NAN, 0xFE00u},
        {VORN_TYPE_F16, 0x1p-25f, 0x0000u},          // a tie rounds to even
    };
    for (const auto & c : cases) {
        for (bool inplace : {false, true}) {
            // std::to_string prints six decimals, so the 0x1p-25 case shows as 0.000000 in the
            // trace.
            SCOPED_TRACE(std::string(vorn_type_name(c.type)) + " " + std::to_string(c.c) + (inplace ? " in place" : ""));
            run([&](vorn_context * ctx) {
                // The tensor holds other numbers beforehand, so in place an element that the
                // kernel skipped would show up.
                vorn_tensor * a = fill(tensor(ctx, c.type, 7, 5, 3, 2), 1);  // odd sizes, more rows than threads
                return inplace ? vorn_fill_inplace(ctx, a, c.c) : vorn_fill(ctx, a, c.c);
            }, [&](const vorn_tensor * out) {
                for (int64_t i = 0; i < vorn_nelements(out); i++) {
                    uint32_t bits;
                    if (c.type == VORN_TYPE_F32) {
                        memcpy(&bits, (const char *) out->data + 4 * i, 4);
                    } else {
                        bits = half_bits(out, i);
                    }
                    ASSERT_EQ(bits, c.want_bits) << "element " << i;
                }
            });
        }
    }
}

// The expected elements are worked out inside the graph builder, from the same input tensor the
// kernel reads. Size 1 has only a diagonal: kinds 0 and 2 keep it, kinds 1 and 3 clear it.
TEST(TriKernel, EachKindKeepsItsTriangle) {
    for (int kind = 0; kind < 4; kind++) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        for (int64_t n : {1, 3, 8, 13}) {
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, n, n, 3, 2), 5);
                set(a, NAN, 0, n - 1);  // a NaN below the diagonal (or on it when n == 1)
                // Starts afresh on each call of the builder, otherwise a repeated call would
                // append a second set of expected elements.
                want.clear();
                for_each(a, [&](int64_t c, int64_t r, int64_t i2, int64_t i3) {
                    // c is the column and r the row. For n = 3, kinds 0 and 2 keep six elements of
                    // each matrix, kinds 1 and 3 keep three.
                    const bool keep = kind == 0 ? c >= r : kind == 1 ? c > r : kind == 2 ? c <= r : c < r;
                    want.push_back(keep ? get(a, c, r, i2, i3) : 0.0);
                });
                return vorn_tri(ctx, a, (vorn_tri_type) kind);
            });
            // Zero tolerance: kept elements are copied, not computed. A discarded NaN must become
            // 0, which multiplying by a 0/1 mask would not give.
            expect_near(got, want, 0.0);
            for (size_t i = 0; i < got.size(); i++) {
                // The comparison above cannot tell -0 from +0, so the sign is checked here. A kept
                // NaN is not equal to 0.0 and is passed over.
                if (want[i] == 0.0) {
                    ASSERT_FALSE(std::signbit(got[i])) << "discarded places are +0";
                }
            }
        }
    }
    // The documented 3x3 cases: kind 0 keeps the upper triangle, kind 3 only (1,0), (2,0), (2,1).
    EXPECT_EQ(run([](vorn_context * ctx) {
        // The last argument is the row length, so 1, 2, 3 form row 0. The matrix is not symmetric,
        // so swapping rows and columns would change the result.
        return vorn_tri(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3), VORN_TRI_TYPE_UPPER_DIAG);
    }), (std::vector<double>{1, 2, 3, 0, 5, 6, 0, 0, 9}));
    EXPECT_EQ(run([](vorn_context * ctx) {
        return vorn_tri(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3), VORN_TRI_TYPE_LOWER);
    }), (std::vector<double>{0, 0, 0, 4, 0, 0, 7, 8, 0}));
}

// The nodes are put together by hand with node, which places type, shape, sources and parameters
// directly, so that the bad input is met when the graph is computed.
TEST(FillTriKernelDeathTest, BadInputStops) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_BF16, 4);
        return node(ctx, VORN_OP_FILL, VORN_TYPE_BF16, {4}, {a}, {fbits(1.0f)});
    }), "unsupported type for vorn_compute_forward_fill: bf16");
    // The nearest values outside the valid kinds 0 to 3, one on each side.
    for (int32_t kind : {4, -1}) {
        EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
            vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 3, 3);
            return node(ctx, VORN_OP_TRI, VORN_TYPE_F32, {3, 3}, {a}, {kind});
        }), "invalid tri type");
    }
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F16, 3, 3);
        return node(ctx, VORN_OP_TRI, VORN_TYPE_F32, {3, 3}, {a}, {0});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Transposing a square matrix keeps its shape but swaps its strides, so contiguity is the
        // only condition this node breaks.
        vorn_tensor * a = vorn_transpose(ctx, tensor(ctx, VORN_TYPE_F32, 3, 3));
        return node(ctx, VORN_OP_TRI, VORN_TYPE_F32, {3, 3}, {a}, {0});
    }), assert_re("vorn_is_contiguous(src0)"));
}
