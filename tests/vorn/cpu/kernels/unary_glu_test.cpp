// UNARY (the four computed here, a forwarded one) and the six gated units.

#include "kernel-test.h"
#include "vorn-cpu/cpu-impl.h"

using namespace kernel_test;

namespace {

// Runs each activation kernel on small tensors and compares every output with a reference worked
// out in double precision. The helpers below hold the reference formulas; unary_ref and the switch
// in the gated test pick among them for each element. Operations read from a table have their
// input rounded to half first, through f16r, and carry a bound of their own for each element from
// table_bound, while the rest share a fixed tolerance. Each callback given to run builds the
// inputs and, where the reference is computed, refills the expected values in the same element
// order as the result. The last test checks that unsupported nodes abort.
double f16r(double v) { return vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v)); }

// The tanh approximation of GELU. For negative x the factor 1 + tanh nears zero, so single
// precision loses digits there that this double version keeps.
double gelu_tanh(double x) {
    return 0.5 * x * (1 + std::tanh(0.7978845608028654 * x * (1 + 0.044715 * x * x)));
}
// x times a logistic of slope 1.702; silu below is the same shape with slope 1.
double gelu_quick(double x) { return x / (1 + std::exp(-1.702 * x)); }
double gelu_erf(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1 + std::exp(-x)); }

// The tabulated activations are the formula at the half-precision input,
// computed in single precision and rounded to half precision: half a step
// of the result, plus the single-precision error where 1 + tanh cancels
// (a tanh near -1 off by a unit of 2^-24, times x / 2), plus a few units of
// single-precision rounding.
double gelu_at_half(double x) { return gelu_tanh(f16r(x)); }
// Rounding the input comes before the formula, because a table indexed by half codes can't tell
// apart two floats that round to the same half.
double gelu_quick_at_half(double x) { return gelu_quick(f16r(x)); }
double half_step(double v) { return type_step(VORN_TYPE_F16, v); }
// For x = -3 the exact value is about -0.00364, where halves lie 2^-19 apart. The terms are then
// about 9.5e-7 for the rounding, 1.8e-7 for the cancelled tanh and 1.7e-9 for the remaining
// arithmetic.
double table_bound(double x, double exact) {
    return 0.5 * half_step(exact) + std::ldexp(std::fabs(f16r(x)), -24) + std::ldexp(std::fabs(exact), -21);
}

// Expected unary result of an F32 input (tabulated forms unrounded).
double unary_ref(vorn_unary_op op, double x) {
    switch (op) {
        // Both ends belong to the cut-off, and x is returned unrounded from 10 up. F16 inputs can
        // share this branch, since at such magnitudes 1 + tanh is already 0 or 2 in double
        // precision. A NaN fails both comparisons and reaches the formula.
        case VORN_UNARY_OP_GELU: return x <= -10 ? 0 : x >= 10 ? x : gelu_at_half(x);
        // There is no cut-off here: at -10 the quick form is still about -4.1e-7, not zero.
        case VORN_UNARY_OP_GELU_QUICK: return gelu_quick_at_half(x);
        case VORN_UNARY_OP_SILU: return silu(x);
        case VORN_UNARY_OP_GELU_ERF: return gelu_erf(x);
        case VORN_UNARY_OP_TANH: return std::tanh(x);
        default: return NAN;
    }
}

} // namespace

// The inputs include exactly -10 and 10, so the ends of GELU's cut-off are tested along with
// ordinary values.
TEST(UnaryKernel, ComputedOperationsOnF32AndF16) {
    for (vorn_unary_op op : {VORN_UNARY_OP_GELU, VORN_UNARY_OP_GELU_QUICK, VORN_UNARY_OP_SILU, VORN_UNARY_OP_GELU_ERF, VORN_UNARY_OP_TANH}) {
        for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
            SCOPED_TRACE(std::string(vorn_unary_op_name(op)) + " " + vorn_type_name(type));
            std::vector<double> want, bound;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                // a permuted view with packed rows: rows found through all strides
                vorn_tensor * base = fill(tensor(ctx, type, 37, 4, 3), 8, 12);
                set(base, -10.0, 0, 0, 0);
                set(base, 10.0, 1, 0, 0);
                // Axes 1 and 2 trade places, giving 37 x 3 x 4. Each row stays contiguous, but the
                // next row of the view is no longer the next one in memory.
                vorn_tensor * a = vorn_permute(ctx, base, 0, 2, 1, 3);
                const bool tabled = op == VORN_UNARY_OP_GELU || op == VORN_UNARY_OP_GELU_QUICK;
                // Cleared inside the callback, so building the graph again would not append a
                // second set of expectations.
                want.clear();
                bound.clear();
                for (double x : elements(a)) {
                    const double r = unary_ref(op, x);
                    // Computed results are stored as halves for F16, so their reference is rounded
                    // as well. Tabulated ones stay unrounded because table_bound already allows
                    // for half a step of rounding.
                    want.push_back(type == VORN_TYPE_F16 && !tabled ? f16r(r) : r);
                    bound.push_back(table_bound(x, r));
                }
                return vorn_unary(ctx, a, op);
            });
            // the tabulated forms carry half precision; the others the platform's maths
            const bool tabled = op == VORN_UNARY_OP_GELU || op == VORN_UNARY_OP_GELU_QUICK;
            if (tabled) {
                // The bound is looked up by position, which relies on elements(a) and the result
                // listing elements in the same order.
                expect_within(got, want, [&](size_t i, double) { return bound[i]; });
            } else {
                // Neighbouring normal halves differ by at most 2^-10 of their value, about 9.8e-4,
                // so 1e-3 leaves room for a result one code away from the rounded reference.
                expect_near(got, want, type == VORN_TYPE_F16 ? 1e-3 : 2e-6);
            }
        }
    }
}

TEST(UnaryKernel, GeluCutOffsAndTableIdentity) {
    context_ptr ctx = make_context();
    // 70000 lies above 65504, the largest finite half, so it shows whether an operation sends its
    // input through half precision.
    vorn_tensor * a = values(ctx.get(), VORN_TYPE_F32, {-10, 10, 70000, -11, NAN});
    vorn_tensor * g = vorn_gelu(ctx.get(), a);
    vorn_tensor * q = vorn_gelu_quick(ctx.get(), a);
    vorn_tensor * h = fill(tensor(ctx.get(), VORN_TYPE_F16, 64), 3, 8);
    vorn_tensor * gh = vorn_gelu(ctx.get(), h);
    vorn_cgraph * gr = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(gr, g);
    vorn_build_forward_expand(gr, q);
    vorn_build_forward_expand(gr, gh);
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), gr, 2), VORN_STATUS_SUCCESS);
    EXPECT_EQ(get(g, 0), 0.0);
    EXPECT_EQ(get(g, 1), 10.0);
    // Exact only because the cut-off passes the float through; a table lookup would have turned it
    // into infinity.
    EXPECT_EQ(get(g, 2), 70000.0);
    EXPECT_EQ(get(g, 3), 0.0);
    // With no cut-off, 70000 becomes infinity as a half, and infinity / (1 + 0) stays infinite.
    EXPECT_EQ(get(q, 2), INFINITY);
    for (int i = 0; i < 64; i++) {
        const vorn_fp16_t x = ((const vorn_fp16_t *) h->data)[i];
        // The bits of the half are themselves the table index. Comparing codes rather than values
        // makes this an exact identity, signs of zero included.
        EXPECT_EQ(((const vorn_fp16_t *) gh->data)[i], vorn_table_gelu_f16[x]) << i;
        // and the table is GELU to half precision
        const double exact = gelu_tanh(vorn_fp16_to_fp32(x));
        EXPECT_NEAR(get(gh, i), exact, table_bound(vorn_fp16_to_fp32(x), exact)) << i;
    }
}

TEST(GluKernel, EveryUnitSplitSwappedAndSeparate) {
    const vorn_glu_op ops[] = {VORN_GLU_OP_REGLU, VORN_GLU_OP_GEGLU, VORN_GLU_OP_SWIGLU, VORN_GLU_OP_SWIGLU_OAI,
                               VORN_GLU_OP_GEGLU_ERF, VORN_GLU_OP_GEGLU_QUICK};
    for (vorn_glu_op op : ops) {
        for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
            // This unit is tested on F32 only; the death test below expects its F16 form to abort.
            if (op == VORN_GLU_OP_SWIGLU_OAI && type == VORN_TYPE_F16) continue;
            for (int form = 0; form < 3; form++) {  // halves, swapped halves, separate gate
                if (op == VORN_GLU_OP_SWIGLU_OAI && form == 1) continue;  // its constructor has no swapped form
                SCOPED_TRACE(std::string(vorn_glu_op_name(op)) + " " + vorn_type_name(type) + " form " + std::to_string(form));
                const float alpha = 1.702f, limit = 7.0f;
                std::vector<double> want, bound;
                const std::vector<double> got = run([&](vorn_context * ctx) {
                    const int64_t nc = 21;
                    // With two halves in one tensor the width is 2 * 21 + 1 = 43. The odd element
                    // 42 belongs to neither half, and the second half must still start at 21.
                    vorn_tensor * a = fill(tensor(ctx, type, form == 2 ? nc : 2 * nc + 1, 5, 2), 4, 12);
                    vorn_tensor * b = form == 2 ? fill(tensor(ctx, type, nc, 5, 2), 5, 12) : nullptr;
                    want.clear();
                    bound.clear();
                    // r runs over the 5 x 2 rows as one sequence: r = 7 is row 2 of plane 1.
                    for (int64_t r = 0; r < 10; r++) {
                        for (int64_t i = 0; i < nc; i++) {
                            // x is the half that goes through the activation and g the one that
                            // multiplies it; swapping only changes which half is which.
                            double x, g;
                            if (form == 2) { x = get(a, i, r % 5, r / 5); g = get(b, i, r % 5, r / 5); }
                            else if (form == 0) { x = get(a, i, r % 5, r / 5); g = get(a, i + nc, r % 5, r / 5); }
                            else { x = get(a, i + nc, r % 5, r / 5); g = get(a, i, r % 5, r / 5); }
                            double y, act = NAN;
                            switch (op) {
                                case VORN_GLU_OP_REGLU: y = x > 0 ? x * g : 0; break;
                                case VORN_GLU_OP_GEGLU:
                                    // The cut-off applies to F32 alone; F16 inputs take the table
                                    // at every value.
                                    if (type == VORN_TYPE_F32 && (x <= -10 || x >= 10)) {
                                        y = x <= -10 ? 0 : x * g;
                                    } else {
                                        act = gelu_at_half(x);
                                        y = act * g;
                                    }
                                    break;
                                case VORN_GLU_OP_SWIGLU: y = silu(x) * g; break;
                                case VORN_GLU_OP_SWIGLU_OAI: {
                                    // x is limited from above only, the gate on both sides. With a
                                    // limit of 7, x = 12 becomes 7 and g = -9 becomes -7, which
                                    // multiplies by -6 after the 1 is added.
                                    const double xc = std::min(x, (double) limit), gc = std::max(-(double) limit, std::min((double) limit, g));
                                    y = xc / (1 + std::exp(-alpha * xc)) * (gc + 1);
                                    break;
                                }
                                case VORN_GLU_OP_GEGLU_ERF: y = gelu_erf(x) * g; break;
                                default: act = gelu_quick_at_half(x); y = act * g; break;
                            }
                            // act is set only where a table was used, so NaN marks the computed
                            // cases, GELU beyond its cut-off among them.
                            if (!std::isnan(act)) {
                                // the table's step times the gate, then the product's own rounding
                                want.push_back(y);
                                // An error in the tabulated activation is scaled by the gate's
                                // magnitude, hence the factor |g|.
                                bound.push_back(table_bound(x, act) * std::fabs(g) +
                                                (type == VORN_TYPE_F16 ? 0.5 * half_step(y) : type_step(VORN_TYPE_F32, y)));
                            } else {
                                want.push_back(type == VORN_TYPE_F16 ? f16r(y) : y);
                                // NaN tells the comparison below to use the general tolerance for
                                // this element.
                                bound.push_back(NAN);
                            }
                        }
                    }
                    if (op == VORN_GLU_OP_SWIGLU_OAI) return vorn_swiglu_oai(ctx, a, b, alpha, limit);
                    return form == 2 ? vorn_glu_split(ctx, a, b, op) : vorn_glu(ctx, a, op, form == 1);
                });
                const double tol = type == VORN_TYPE_F16 ? 4e-3 : 3e-6;
                expect_within(got, want, [&](size_t i, double w) {
                    // Absolute up to magnitude 1 and relative beyond it: an expected 50 in F16 may
                    // be off by 0.2.
                    return std::isnan(bound[i]) ? tol * std::max(1.0, std::fabs(w)) : bound[i];
                });
            }
        }
    }
}

// NaN > 0 is false, so a unit written as a comparison gives 0, where multiplying by the gate would
// spread the NaN.
TEST(GluKernel, ReluUnitOfNaNIsZeroLikeRelu) {
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        SCOPED_TRACE(vorn_type_name(type));
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = values(ctx, type, {NAN, -1, 0, 2});
            vorn_tensor * g = values(ctx, type, {3, 3, 3, 3});
            return vorn_glu_split(ctx, a, g, VORN_GLU_OP_REGLU);
        });
        expect_near(got, {0, 0, 0, 6}, 0.0);
    }
}

TEST(UnaryGluKernelDeathTest, UnsupportedTypesAndShapesStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) { return vorn_gelu(ctx, tensor(ctx, VORN_TYPE_BF16, 4)); }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_swiglu_oai(ctx, tensor(ctx, VORN_TYPE_F16, 4), tensor(ctx, VORN_TYPE_F16, 4), 1.0f, 7.0f);
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 8);
        // A single source of 8 splits into halves of 4, so a destination 3 wide breaks the width
        // check.
        return node(ctx, VORN_OP_GLU, VORN_TYPE_F32, {3}, {a}, {VORN_GLU_OP_REGLU});
    }), assert_re("dst->ne[0] == nc"));
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 8);
        return node(ctx, VORN_OP_UNARY, VORN_TYPE_F32, {8}, {a}, {22});
    }), "fatal error");
}
