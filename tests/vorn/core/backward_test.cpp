// The backward pass: every operator's gradient rule against central finite
// differences of the computed loss, the structure of the gradient nodes,
// accumulation across passes with the reset in between, and the refusals.

#include "death-style.h"
#include "op-params.h"
#include "test-context.h"
#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace backward_test {

// Linear congruential generator on 64-bit unsigned arithmetic, whose overflow wraps by definition,
// so a given seed yields the same sequence on every run. The constructor already takes one step,
// so seed 0 does not start from state 0.
struct lcg {
    uint64_t s;
    explicit lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top 24 bits of the state, because the low bits of a power-of-two generator
        // repeat with short periods. Dividing by 2^24 gives at most 16777215/16777216, so 1.0 is
        // never returned.
        return (double) ((s >> 40) & 0xffffff) / 16777216.0;  // [0, 1)
    }
};

// Unchecked cast: the caller must know that the tensor is F32, and an index into the result
// follows memory order, which matches element order only when the tensor is contiguous.
float * f32(vorn_tensor * t) { return (float *) t->data; }

// Writes no values itself. Callers fill the result, or pass it where only its shape matters, as
// the REPEAT and REPEAT_BACK rows do.
vorn_tensor * t4(vorn_context * ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return vorn_new_tensor_4d(ctx, VORN_TYPE_F32, ne0, ne1, ne2, ne3);
}

// Values in [lo, hi), kept at least `gap` away from zero when lo < 0 < hi,
// so that no finite difference crosses a kink at 0.
void fill(vorn_tensor * t, uint64_t seed, double lo = -1.0, double hi = 1.0, double gap = 0.0) {
    lcg g(seed);
    for (int64_t i = 0; i < vorn_nelements(t); i++) {
        // With the default range, a draw of 0.25 gives -1 + 2 * 0.25 = -0.5.
        double v = lo + (hi - lo) * g.next();
        // Pushes small values outward and keeps their sign: with gap 0.1, 0.03 becomes 0.1 and
        // -0.03 becomes -0.1, while an exact 0 goes to +0.1. The gap has to exceed the
        // finite-difference step, or x - h and x + h could still lie on both sides of the kink.
        if (gap > 0 && std::fabs(v) < gap) {
            v = v < 0 ? -gap : gap;
        }
        f32(t)[i] = (float) v;
    }
}

// Copies the values into the tensor while the graph is being built, so the by-value vector may go
// away on return.
vorn_tensor * i32(vorn_context * ctx, std::vector<int32_t> v) {
    vorn_tensor * t = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, (int64_t) v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

// A trainable F32 parameter with seeded values.
struct param_list {
    // The tensors belong to the context passed to add; this list only borrows them and must not be
    // used after that context is gone.
    std::vector<vorn_tensor *> params;
    // Missing dimensions become 1, so {3, 2} is built as 3x2x1x1. Where two add calls are
    // arguments of one operator call, C++ leaves their order open, so p0 may be either operand;
    // the values do not depend on that order because each call passes its own seed.
    vorn_tensor * add(vorn_context * ctx, std::vector<int64_t> ne, uint64_t seed, double lo = -1.0, double hi = 1.0,
                      double gap = 0.0) {
        while (ne.size() < 4) ne.push_back(1);
        vorn_tensor * t = t4(ctx, ne[0], ne[1], ne[2], ne[3]);
        fill(t, seed, lo, hi, gap);
        vorn_set_param(t);
        // The number is the list size before the push, so the first parameter is p0 and the second
        // p1. Failure messages identify parameters by this name.
        vorn_format_name(t, "p%d", (int) params.size());
        params.push_back(t);
        return t;
    }
};

// One row of the gradient check: the operator under test over parameters.
// The kernels compute in single precision, so the loss is differenced in
// F32: with step h the quotient is off by the truncation h^2 f'''/6 (about
// 2e-5 here) plus the loss's rounding over 2h (about 1e-5 |loss|), both well
// inside the tolerance; a wrong rule (a sign, a factor, a missing term)
// misses by far more.
struct grad_case {
    // Also becomes the test's name once characters other than letters and digits turn into
    // underscores, so names must still differ after that replacement.
    const char * name;
    // Must add at least one parameter to the list. The result may have any shape and may be
    // non-contiguous, since check_gradients reduces it to a scalar itself.
    std::function<vorn_tensor *(vorn_context *, param_list &)> build;
    // Must stay small enough that x - h and x + h remain on the same side of a kink or of a change
    // of maximum.
    double h = 1e-2;      // finite-difference step
    // A quotient of 5 allows an error of 5 * 3e-3 = 0.015; a quotient of 0.1 still allows 3e-3, so
    // values near zero are not held to a tiny relative bound.
    double tol = 3e-3;    // relative to max(1, |difference quotient|)
};

// Recomputes the graph from whatever the parameters hold now, which is how a nudged element
// reaches the loss. It uses EXPECT because gtest's ASSERT macros need a function returning void;
// after a failed compute it still returns the content of the loss tensor.
float compute_loss(vorn_context * ctx, vorn_cgraph * g, vorn_tensor * loss) {
    EXPECT_EQ(vorn_graph_compute_with_ctx(ctx, g, 1), VORN_STATUS_SUCCESS);
    return f32(loss)[0];
}

// Builds the operator's output, reduces it to a weighted scalar loss, takes all analytic gradients
// from one run of the backward graph, then compares each parameter element with a quotient from
// two runs of the forward graph. It returns void so that the ASSERT macros can leave early.
void check_gradients(const grad_case & c) {
    SCOPED_TRACE(c.name);
    context_ptr ctx = make_context(32u << 20);
    param_list P;
    vorn_tensor * out = c.build(ctx.get(), P);
    ASSERT_FALSE(P.params.empty());
    // Outputs such as a transpose are views with reordered strides. Copying them gives the loss a
    // dense operand, and the gradient then also passes through the CONT rule.
    if (!vorn_is_contiguous(out)) {
        out = vorn_cont(ctx.get(), out);
    }
    // Weight every output element differently, so that each one counts.
    vorn_tensor * w = t4(ctx.get(), out->ne[0], out->ne[1], out->ne[2], out->ne[3]);
    fill(w, 977, -1.0, 1.0);
    // The gradient arriving at output element i is w[i]. A plain sum would hide mistakes: each
    // SOFT_MAX row adds up to 1 whatever its input, so its true gradient would be 0 and a rule
    // returning zeros would pass. w is not a parameter, so it is not checked.
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_mul(ctx.get(), out, w));
    vorn_set_loss(loss);

    // Both graphs share the same tensors, so either one leaves its result in loss. gf holds the
    // forward nodes alone, which keeps the many difference runs from recomputing gradients; gb is
    // created with gradient slots, which the backward build requires.
    vorn_cgraph * gf = vorn_new_graph_custom(ctx.get(), 512, false);
    vorn_build_forward_expand(gf, loss);
    vorn_cgraph * gb = vorn_new_graph_custom(ctx.get(), 512, true);
    vorn_build_forward_expand(gb, loss);
    vorn_build_backward_expand(ctx.get(), gb, nullptr);
    // Has to come after the backward build, which creates the loss's accumulator, and before the
    // compute, because it sets that accumulator to 1, the value from which the other gradients are
    // derived.
    vorn_graph_reset(gb);
    compute_loss(ctx.get(), gb, loss);

    for (vorn_tensor * p : P.params) {
        vorn_tensor * grad = vorn_graph_get_grad(gb, p);
        ASSERT_NE(grad, nullptr) << p->name;
        ASSERT_TRUE(vorn_are_same_shape(grad, p)) << p->name;
        // Gradients are read by element index through the accessor instead of f32, because a
        // gradient can itself be a PERMUTE node whose memory order differs from its element order.
        std::vector<double> analytic;
        for (int64_t i = 0; i < vorn_nelements(p); i++) {
            analytic.push_back(vorn_get_f32_1d(grad, (int) i));
        }
        for (int64_t i = 0; i < vorn_nelements(p); i++) {
            const float x = f32(p)[i];
            // Rounding to float means the step actually taken is not exactly h, so the division
            // below uses the distance between the two stored values instead of 2h.
            const float xp = (float) (x + c.h);
            const float xm = (float) (x - c.h);
            f32(p)[i] = xp;
            const double lp = compute_loss(ctx.get(), gf, loss);
            f32(p)[i] = xm;
            const double lm = compute_loss(ctx.get(), gf, loss);
            // Puts the saved value back before the next element is nudged; otherwise later
            // quotients would be taken at a different point than the analytic gradients.
            f32(p)[i] = x;
            // For a squared element x = 0.5 with weight 1 and h = 0.01, this is (0.2601 - 0.2401)
            // / 0.02 = 1.0, matching the rule 2x.
            const double fd = (lp - lm) / ((double) xp - (double) xm);
            EXPECT_NEAR(analytic[i], fd, c.tol * std::max(1.0, std::fabs(fd)))
                << p->name << "[" << i << "]";
        }
    }
}

// A static inside a function is built on the first call, so the table is ready when the suite
// registration below asks for its size during static initialisation. The builders themselves run
// only inside check_gradients. Rows that give no step or tolerance take the defaults of grad_case.
const std::vector<grad_case> & cases() {
    static const std::vector<grad_case> all = {
        {"DUP", [](vorn_context * ctx, param_list & P) { return vorn_dup(ctx, P.add(ctx, {3, 2}, 1)); }},
        {"ADD", [](vorn_context * ctx, param_list & P) { return vorn_add(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"ADD broadcast", [](vorn_context * ctx, param_list & P) { return vorn_add(ctx, P.add(ctx, {3, 4}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"ADD1", [](vorn_context * ctx, param_list & P) { return vorn_add1(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {1}, 2)); }},
        {"ACC", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {5, 4}, 1);
             // Offsets are in bytes. A row of a is 5 * 4 = 20 bytes, so 4 + 20 starts at column 1
             // of row 1, and the 2x3 block is added to columns 1 to 2 of rows 1 to 3. Elements of
             // a inside and outside the block are both checked.
             return vorn_acc(ctx, a, P.add(ctx, {2, 3}, 2), a->nb[1], a->nb[2], a->nb[3], 4 + a->nb[1]);
         }},
        {"SUB", [](vorn_context * ctx, param_list & P) { return vorn_sub(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"MUL", [](vorn_context * ctx, param_list & P) { return vorn_mul(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"MUL broadcast", [](vorn_context * ctx, param_list & P) { return vorn_mul(ctx, P.add(ctx, {3, 4}, 1), P.add(ctx, {3, 1}, 2)); }},
        {"DIV", [](vorn_context * ctx, param_list & P) {
             // The divisor stays in [0.5, 2), away from zero, where the quotient and its
             // derivatives would grow too large for the step.
             return vorn_div(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2, 0.5, 2.0));
         }},
        {"SQR", [](vorn_context * ctx, param_list & P) { return vorn_sqr(ctx, P.add(ctx, {4, 2}, 1)); }},
        {"SQRT", [](vorn_context * ctx, param_list & P) { return vorn_sqrt(ctx, P.add(ctx, {4, 2}, 1, 0.5, 2.0)); }},
        {"LOG", [](vorn_context * ctx, param_list & P) { return vorn_log(ctx, P.add(ctx, {4, 2}, 1, 0.5, 2.0)); }},
        {"SIN", [](vorn_context * ctx, param_list & P) { return vorn_sin(ctx, P.add(ctx, {4, 2}, 1, -3.0, 3.0)); }},
        {"COS", [](vorn_context * ctx, param_list & P) { return vorn_cos(ctx, P.add(ctx, {4, 2}, 1, -3.0, 3.0)); }},
        {"SUM", [](vorn_context * ctx, param_list & P) { return vorn_sum(ctx, P.add(ctx, {4, 3}, 1)); }},
        {"SUM_ROWS", [](vorn_context * ctx, param_list & P) { return vorn_sum_rows(ctx, P.add(ctx, {4, 3, 2}, 1)); }},
        {"MEAN", [](vorn_context * ctx, param_list & P) { return vorn_mean(ctx, P.add(ctx, {4, 3}, 1)); }},
        {"REPEAT", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {2, 3}, 1);
             // Each element of a appears 2 * 2 * 2 = 8 times in the 4x6x2 result, so its gradient
             // has to add up eight weights.
             return vorn_repeat(ctx, a, t4(ctx, 4, 6, 2));
         }},
        {"REPEAT_BACK", [](vorn_context * ctx, param_list & P) {
             // The reverse of REPEAT: each element of the 2x3 result sums 2 * 2 = 4 source
             // elements, and each of those four receives the same gradient.
             return vorn_repeat_back(ctx, P.add(ctx, {4, 6}, 1), t4(ctx, 2, 3));
         }},
        {"RMS_NORM", [](vorn_context * ctx, param_list & P) { return vorn_rms_norm(ctx, P.add(ctx, {5, 3}, 1), 1e-5f); }},
        {"MUL_MAT", [](vorn_context * ctx, param_list & P) {
             return vorn_mul_mat(ctx, P.add(ctx, {4, 3}, 1), P.add(ctx, {4, 2}, 2));
         }},
        {"MUL_MAT broadcast planes", [](vorn_context * ctx, param_list & P) {
             // Two planes meet six, so each plane of the first operand is used three times and its
             // gradient must sum over all three uses.
             return vorn_mul_mat(ctx, P.add(ctx, {3, 2, 2}, 1), P.add(ctx, {3, 2, 6}, 2));
         }},
        {"SCALE", [](vorn_context * ctx, param_list & P) { return vorn_scale(ctx, P.add(ctx, {3, 2}, 1), 1.75f); }},
        {"SET", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {5, 4}, 1);
             // The offset 8 + 20 selects column 2 of row 1, so columns 2 to 3 of rows 1 to 3 are
             // overwritten. The replaced elements of a no longer affect the loss and must get
             // gradient 0, unlike in the ACC row.
             return vorn_set(ctx, a, P.add(ctx, {2, 3}, 2), a->nb[1], a->nb[2], a->nb[3], 8 + a->nb[1]);
         }},
        {"CPY", [](vorn_context * ctx, param_list & P) { return vorn_cpy(ctx, P.add(ctx, {6, 2}, 1), t4(ctx, 4, 3)); }},
        {"CONT", [](vorn_context * ctx, param_list & P) { return vorn_cont(ctx, vorn_transpose(ctx, P.add(ctx, {3, 4}, 1))); }},
        {"RESHAPE", [](vorn_context * ctx, param_list & P) { return vorn_reshape_2d(ctx, P.add(ctx, {6, 2}, 1), 4, 3); }},
        {"VIEW", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {5, 4}, 1);
             // The 4-byte offset skips one float, so the window covers columns 1 to 3 of the first
             // two rows. The other 14 of the 20 elements must get gradient 0.
             return vorn_view_2d(ctx, a, 3, 2, a->nb[1], 4);
         }},
        {"PERMUTE", [](vorn_context * ctx, param_list & P) { return vorn_permute(ctx, P.add(ctx, {2, 3, 4}, 1), 1, 2, 0, 3); }},
        {"TRANSPOSE", [](vorn_context * ctx, param_list & P) { return vorn_transpose(ctx, P.add(ctx, {3, 4}, 1)); }},
        {"GET_ROWS", [](vorn_context * ctx, param_list & P) {
             // Row 2 is picked twice, so its gradient must add both uses, and row 1 is never
             // picked, so its gradient must be 0.
             return vorn_get_rows(ctx, P.add(ctx, {3, 4}, 1), i32(ctx, {2, 0, 2, 3}));
         }},
        {"DIAG_MASK_INF", [](vorn_context * ctx, param_list & P) {
             // The mask writes minus infinity, which would make the weighted sum infinite and the
             // differences meaningless. The soft max turns the masked entries into 0 and keeps the
             // loss finite.
             return vorn_soft_max(ctx, vorn_diag_mask_inf(ctx, P.add(ctx, {4, 4}, 1), 1));
         }},
        {"DIAG_MASK_ZERO", [](vorn_context * ctx, param_list & P) { return vorn_diag_mask_zero(ctx, P.add(ctx, {4, 4}, 1), 0); }},
        {"SOFT_MAX", [](vorn_context * ctx, param_list & P) {
             // The scale 0.7 differs from 1 so that a rule which dropped the factor would miss the
             // difference quotient.
             return vorn_soft_max_ext(ctx, P.add(ctx, {5, 3}, 1), nullptr, 0.7f, 0.0f);
         }},
        {"ROPE", [](vorn_context * ctx, param_list & P) {
             // One position for each of the three entries along the third dimension. Position 0
             // rotates by nothing, while 3 and 7 give real rotations whose direction the gradient
             // must undo.
             return vorn_rope(ctx, P.add(ctx, {4, 2, 3}, 1), i32(ctx, {0, 3, 7}), 4, 0);
         }},
        {"IM2COL", [](vorn_context * ctx, param_list & P) {
             return vorn_im2col(ctx, t4(ctx, 2, 2, 1), P.add(ctx, {4, 3, 1}, 1), 1, 1, 0, 0, 1, 1, true, VORN_TYPE_F32);
         }},
        {"POOL_2D avg", [](vorn_context * ctx, param_list & P) {
             return vorn_pool_2d(ctx, P.add(ctx, {4, 4, 1}, 1), VORN_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
         }},
        {"POOL_2D max", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {4, 4, 1}, 1);
             // Multiplying by 7 modulo 16 visits each of 0 to 15 once, because 7 and 16 share no
             // factor. The first window holds 0, 0.7, 1.2 and 0.3, so only the 1.2 receives a
             // gradient, and a step of 1e-3 cannot change the winner.
             for (int i = 0; i < 16; i++) f32(a)[i] = 0.1f * (float) ((i * 7) % 16);  // distinct, 0.1 apart
             // The tolerance of this row is wider because its step is ten times smaller than the
             // default, which makes the loss's rounding error in the quotient about ten times
             // larger.
             return vorn_pool_2d(ctx, a, VORN_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
         }, 1e-3, 5e-3},
        {"ABS", [](vorn_context * ctx, param_list & P) { return vorn_abs(ctx, P.add(ctx, {4, 2}, 1, -1.0, 1.0, 0.1)); }},
        {"NEG", [](vorn_context * ctx, param_list & P) { return vorn_neg(ctx, P.add(ctx, {4, 2}, 1)); }},
        {"RELU", [](vorn_context * ctx, param_list & P) { return vorn_relu(ctx, P.add(ctx, {4, 2}, 1, -1.0, 1.0, 0.1)); }},
        {"SILU", [](vorn_context * ctx, param_list & P) { return vorn_silu(ctx, P.add(ctx, {4, 2}, 1, -3.0, 3.0)); }},
        {"EXP", [](vorn_context * ctx, param_list & P) { return vorn_exp(ctx, P.add(ctx, {4, 2}, 1)); }},
        {"EXPM1", [](vorn_context * ctx, param_list & P) { return vorn_expm1(ctx, P.add(ctx, {4, 2}, 1)); }},
        {"SOFTPLUS", [](vorn_context * ctx, param_list & P) { return vorn_softplus(ctx, P.add(ctx, {4, 2}, 1, -3.0, 3.0)); }},
        {"CROSS_ENTROPY_LOSS", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * logits = P.add(ctx, {4, 3}, 1, -2.0, 2.0);
             vorn_tensor * y = t4(ctx, 4, 3);
             for (int r = 0; r < 3; r++)
                 for (int j = 0; j < 4; j++) f32(y)[r * 4 + j] = (float) (j + r + 1) / (float) (10 + 4 * r);
             return vorn_cross_entropy_loss(ctx, logits, y);
         }},
        {"GLU SWIGLU split", [](vorn_context * ctx, param_list & P) {
             return vorn_swiglu_split(ctx, P.add(ctx, {4, 2}, 1, -2.0, 2.0), P.add(ctx, {4, 2}, 2));
         }},
    };
    return all;
}

// The test parameter is an index into cases(), not the row itself.
class GradientCheck : public ::testing::TestWithParam<size_t> {};

TEST_P(GradientCheck, AnalyticMatchesCentralDifferences) {
    check_gradients(cases()[GetParam()]);
}

// The range excludes its end, giving one test for each row, so a new row in the table is picked up
// without further registration.
INSTANTIATE_TEST_SUITE_P(Operators, GradientCheck, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> & info) {
                             // gtest does not accept spaces in a parameter name, so "ADD
                             // broadcast" is registered as ADD_broadcast.
                             std::string n = cases()[info.param].name;
                             for (char & ch : n) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char may hold.
                                 if (!isalnum((unsigned char) ch)) ch = '_';
                             }
                             return n;
                         });

} // namespace backward_test

namespace backward_test {

// Turns the literal text of an assertion into a pattern for EXPECT_DEATH, which matches a regular
// expression. For example vorn_is_scalar(tensor) becomes VORN_ASSERT\(vorn_is_scalar\(tensor\)\)
// failed; unescaped, the parentheses would form a group and match nothing in the message.
std::string assert_re(const std::string & text) {
    std::string re = "VORN_ASSERT\\(";
    for (char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c)) re += '\\';
        re += c;
    }
    return re + "\\) failed";
}

// Finds a tensor by identity and returns -1 if the graph does not list it. The tests use the
// result directly as an index into the accumulator array, so they pass only tensors that are in
// the graph; flagged parameters count as nodes there.
int node_index(const vorn_cgraph * g, const vorn_tensor * t) {
    for (int i = 0; i < vorn_graph_n_nodes(g); i++) {
        if (vorn_graph_node(g, i) == t) return i;
    }
    return -1;
}

// loss = SUM(SQR(p)) for a four-element parameter p, with its graph.
struct square_sum {
    // Holds the memory behind the pointers below, so they are valid only as long as this object
    // lives.
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * p = nullptr;
    vorn_tensor * sqr = nullptr;
    vorn_tensor * loss = nullptr;
    vorn_cgraph * g = nullptr;
    // p becomes 0.5, 1, 1.5, 2. Construction stops after the forward expansion, so each test can
    // choose the accumulators it hands to the backward build.
    square_sum() {
        p = t4(ctx.get(), 4);
        for (int i = 0; i < 4; i++) f32(p)[i] = (float) (i + 1) * 0.5f;
        vorn_set_param(p);
        vorn_set_name(p, "p");
        sqr = vorn_sqr(ctx.get(), p);
        vorn_set_name(sqr, "sq");
        loss = vorn_sum(ctx.get(), sqr);
        vorn_set_loss(loss);
        g = vorn_new_graph_custom(ctx.get(), 64, true);
        vorn_build_forward_expand(g, loss);
    }
};

// Pins the exact shape of the gradient graph: the loss's gradient is its own accumulator, SUM
// spreads it with a REPEAT, and SQR turns that into 2 * (p * gradient).
TEST(BackwardStructure, SquareSumBuildsTheDocumentedNodes) {
    square_sum s;
    vorn_build_backward_expand(s.ctx.get(), s.g, nullptr);
    vorn_tensor * acc = vorn_graph_get_grad_acc(s.g, s.loss);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->type, VORN_TYPE_F32);
    EXPECT_EQ(vorn_nelements(acc), 1);
    EXPECT_EQ(vorn_graph_get_grad(s.g, s.loss), acc);

    vorn_tensor * gsq = vorn_graph_get_grad(s.g, s.sqr);
    ASSERT_NE(gsq, nullptr);
    EXPECT_EQ(gsq->op, VORN_OP_REPEAT);
    EXPECT_STREQ(gsq->name, "grad for sq");

    vorn_tensor * gp = vorn_graph_get_grad(s.g, s.p);
    ASSERT_NE(gp, nullptr);
    EXPECT_EQ(gp->op, VORN_OP_SCALE);
    EXPECT_EQ(vorn_op_params_get<vorn_scale_params>(gp).s, 2.0f);
    EXPECT_EQ(gp->src[0]->op, VORN_OP_MUL);
    EXPECT_EQ(gp->src[0]->src[0], s.p);
    EXPECT_EQ(gp->src[0]->src[1], gsq);
    EXPECT_STREQ(gp->name, "grad for p");
    // With no accumulator array given, the loss still gets one but p does not, so p's gradient is
    // computed afresh in each pass instead of adding up.
    EXPECT_EQ(vorn_graph_get_grad_acc(s.g, s.p), nullptr);
    // the gradient nodes follow the forward nodes, p's gradient last
    EXPECT_EQ(vorn_graph_node(s.g, -1), gp);
}

TEST(BackwardStructure, AccumulatorTakesContributionsInPlace) {
    square_sum s;
    vorn_tensor * acc = t4(s.ctx.get(), 4);
    // One slot per node, sized before the backward build appends gradient nodes. A null slot asks
    // for no accumulator.
    std::vector<vorn_tensor *> accs(vorn_graph_n_nodes(s.g), nullptr);
    accs[node_index(s.g, s.p)] = acc;
    vorn_build_backward_expand(s.ctx.get(), s.g, accs.data());
    vorn_tensor * gp = vorn_graph_get_grad(s.g, s.p);
    EXPECT_EQ(vorn_graph_get_grad_acc(s.g, s.p), acc);
    EXPECT_EQ(gp->op, VORN_OP_ADD);
    // The ADD is a view of acc, so its result is written into acc itself; this is what makes
    // repeated computations add up.
    EXPECT_EQ(gp->view_src, acc);
}

TEST(BackwardStructure, AddOfOneTensorTwiceDoublesTheGradient) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * a = t4(ctx.get(), 3);
    vorn_set_param(a);
    vorn_tensor * sum = vorn_add(ctx.get(), a, a);
    vorn_tensor * loss = vorn_sum(ctx.get(), sum);
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
    vorn_tensor * ga = vorn_graph_get_grad(g, a);
    vorn_tensor * gs = vorn_graph_get_grad(g, sum);
    ASSERT_NE(ga, nullptr);
    // Both operands are the same tensor, so two contributions reach it. They must be added, as a
    // second one replacing the first would give 1 instead of 2.
    EXPECT_EQ(ga->op, VORN_OP_ADD);
    EXPECT_EQ(ga->src[0], gs);
    EXPECT_EQ(ga->src[1], gs);
}

TEST(BackwardStructure, PermuteGetsTheInversePermutation) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * a = t4(ctx.get(), 2, 3, 4);
    vorn_set_param(a);
    vorn_tensor * perm = vorn_permute(ctx.get(), a, 1, 2, 0, 3);
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_cont(ctx.get(), perm));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
    vorn_tensor * ga = vorn_graph_get_grad(g, a);
    ASSERT_NE(ga, nullptr);
    ASSERT_EQ(ga->op, VORN_OP_PERMUTE);
    // The forward call moves axis 0 to 1, 1 to 2 and 2 to 0, turning 2x3x4 into 4x2x3. Undoing it
    // sends 0 to 2, 1 to 0 and 2 to 1, which restores 2x3x4.
    const int want[4] = {2, 0, 1, 3};
    const vorn_permute_params pp = vorn_op_params_get<vorn_permute_params>(ga);
    for (int i = 0; i < 4; i++) EXPECT_EQ(pp.axis[i], want[i]) << i;
    EXPECT_TRUE(vorn_are_same_shape(ga, a));
}

// A source a rule passes over may still want a gradient (here CPY's
// destination, flagged as a parameter): it keeps none, and the build goes on.
TEST(BackwardStructure, PassedOverSourceKeepsNoGradient) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * a = t4(ctx.get(), 4);
    vorn_tensor * b = t4(ctx.get(), 2, 2);
    vorn_set_param(a);
    vorn_set_param(b);
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_cpy(ctx.get(), a, b));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
    EXPECT_NE(vorn_graph_get_grad(g, a), nullptr);
    EXPECT_EQ(vorn_graph_get_grad(g, b), nullptr);
}

TEST(BackwardStructure, IntegerNodesNeverGetGradients) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * p = t4(ctx.get(), 3, 4);
    vorn_set_param(p);
    vorn_tensor * rows = vorn_new_tensor_1d(ctx.get(), VORN_TYPE_I32, 2);
    // The row indices are flagged as a parameter on purpose, to show that the flag alone does not
    // give an integer tensor a gradient.
    vorn_set_param(rows);
    ((int32_t *) rows->data)[0] = 1;
    ((int32_t *) rows->data)[1] = 3;
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_get_rows(ctx.get(), p, rows));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
    EXPECT_EQ(vorn_graph_get_grad(g, rows), nullptr);
    EXPECT_NE(vorn_graph_get_grad(g, p), nullptr);
}

// ---------------------------------------------------------------- computed gradients

// Gradients of a view are exact zeros outside the window, whatever the
// source holds there (an infinity must not turn into NaN).
TEST(BackwardCompute, ViewBackgroundIsExactZeros) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * p = t4(ctx.get(), 4);
    // The infinity and the NaN lie outside the two-element window. Had the zero background been
    // made by multiplying the source by 0, both would come out as NaN and fail the exact
    // comparison.
    const float vals[4] = {1.0f, 2.0f, INFINITY, NAN};
    memcpy(p->data, vals, sizeof(vals));
    vorn_set_param(p);
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_view_1d(ctx.get(), p, 2, 0));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
    vorn_graph_reset(g);
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), g, 1), VORN_STATUS_SUCCESS);
    vorn_tensor * gp = vorn_graph_get_grad(g, p);
    const float want[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(f32(gp)[i], want[i]) << i;
    }
}

// Two computations add into the accumulators; the reset gives them their
// starting values (loss gradient 1, the others 0). MEAN over several rows
// into an accumulator spreads each row's gradient over its row.
TEST(BackwardCompute, AccumulatesAcrossPassesAndResets) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * p = t4(ctx.get(), 3, 2);
    fill(p, 5);
    vorn_set_param(p);
    vorn_tensor * q = t4(ctx.get(), 3, 2);
    fill(q, 6);
    vorn_set_param(q);
    // loss = sum(p²) + sum(mean of each row of q)
    vorn_tensor * loss = vorn_add(ctx.get(), vorn_sum(ctx.get(), vorn_sqr(ctx.get(), p)),
                                  vorn_sum(ctx.get(), vorn_mean(ctx.get(), q)));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 128, true);
    vorn_build_forward_expand(g, loss);
    vorn_tensor * acc_p = t4(ctx.get(), 3, 2);
    vorn_tensor * acc_q = t4(ctx.get(), 3, 2);
    fill(acc_p, 7, 50.0, 60.0);  // stale values the reset must clear
    fill(acc_q, 8, 50.0, 60.0);
    std::vector<vorn_tensor *> accs(vorn_graph_n_nodes(g), nullptr);
    accs[node_index(g, p)] = acc_p;
    accs[node_index(g, q)] = acc_q;
    vorn_build_backward_expand(ctx.get(), g, accs.data());
    vorn_tensor * loss_acc = vorn_graph_get_grad_acc(g, loss);
    ASSERT_NE(loss_acc, nullptr);

    // Expected accumulators after the given number of passes since the reset: the gradient of p²
    // is 2p, and each element of a three-element row contributes 1/3 to its mean. For p = 0.5 that
    // is 1 after one pass and 3 after three.
    auto expect_grads = [&](double times) {
        for (int i = 0; i < 6; i++) {
            EXPECT_FLOAT_EQ(f32(acc_p)[i], (float) (times * 2.0 * f32(p)[i])) << "p " << i;
            EXPECT_FLOAT_EQ(f32(acc_q)[i], (float) (times / 3.0)) << "q " << i;
        }
    };
    vorn_graph_reset(g);
    EXPECT_EQ(f32(loss_acc)[0], 1.0f);
    for (int i = 0; i < 6; i++) EXPECT_EQ(f32(acc_p)[i], 0.0f);
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), g, 1), VORN_STATUS_SUCCESS);
    expect_grads(1);
    // Two more passes without a reset, making three in total. The factor is exactly 3 only if the
    // loss's own accumulator stays at 1 between passes.
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), g, 1), VORN_STATUS_SUCCESS);
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), g, 1), VORN_STATUS_SUCCESS);
    expect_grads(3);
    // A reset after use must bring the result back to that of a single pass, not a fourth
    // contribution on top of three.
    vorn_graph_reset(g);
    ASSERT_EQ(vorn_graph_compute_with_ctx(ctx.get(), g, 1), VORN_STATUS_SUCCESS);
    expect_grads(1);
}

// ---------------------------------------------------------------- refusals

// loss = SUM(f(p)) built with f, then the backward pass.
void backward_of(const std::function<vorn_tensor *(vorn_context *, vorn_tensor *)> & f, bool flag_param = true) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * p = t4(ctx.get(), 4, 2);
    if (flag_param) vorn_set_param(p);
    // The sum reduces whatever f returns to one element, because vorn_set_loss asserts a scalar.
    // The graph is only built, never computed, so p needs no values.
    vorn_tensor * loss = vorn_sum(ctx.get(), f(ctx.get(), p));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
}

TEST(BackwardRefusal, Messages) {
    death_style_reexec_where_possible();
    // EXPECT_DEATH runs its statement in a child process and searches the child's error output for
    // the pattern, so the abort does not end this test.
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) { return vorn_norm(c, p, 1e-5f); }),
                 "vorn_compute_backward: unsupported vorn op for backward pass: NORM");
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) { return vorn_tanh(c, p); }),
                 "vorn_compute_backward: unsupported unary op for backward pass: TANH");
    // the refusal does not depend on a source needing the gradient
    EXPECT_DEATH({
        // the loss itself is the TANH node; the parameter q sits elsewhere
        context_ptr ctx = make_context(8u << 20);
        vorn_tensor * q = t4(ctx.get(), 2);
        vorn_set_param(q);
        vorn_tensor * loss = vorn_tanh(ctx.get(), vorn_sum(ctx.get(), t4(ctx.get(), 3)));
        vorn_set_loss(loss);
        vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
        vorn_build_forward_expand(g, vorn_sqr(ctx.get(), q));
        vorn_build_forward_expand(g, loss);
        vorn_build_backward_expand(ctx.get(), g, nullptr);
    }, "unsupported unary op for backward pass: TANH");
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) { return vorn_geglu_split(c, p, p); }),
                 "unsupported glu op for backward pass: ");
    // Here p stands in the label position and the logits are a plain tensor, so the only path from
    // the loss to a parameter goes through the labels.
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) {
                     return vorn_cross_entropy_loss(c, t4(c, 4, 2), p);
                 }),
                 "no gradient through the labels of CROSS_ENTROPY_LOSS");
    // Likewise p is the mask and the input is a plain tensor, so the gradient would have to pass
    // through the mask.
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) {
                     return vorn_soft_max_ext(c, t4(c, 4, 2), p, 1.0f, 0.0f);
                 }),
                 "no gradient through the mask of SOFT_MAX");
    // a result computed in place into another tensor
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) { return vorn_add_inplace(c, vorn_dup(c, p), p); }),
                 "VORN_ASSERT\\(!node->view_src \\|\\| node->op == VORN_OP_CPY \\|\\| node->op == VORN_OP_VIEW");
}

// The refusals come before any gradient node is added: here the walk would
// reach the gate without its second half (whose rule stops the walk) before
// the node refused.
TEST(BackwardRefusal, RefusedBeforeTheWalk) {
    death_style_reexec_where_possible();
    const struct {
        vorn_tensor * (*refused)(vorn_context *, vorn_tensor *);
        const char * message;
    } cases[] = {
        {[](vorn_context * c, vorn_tensor * p) {
             vorn_tensor * normed = vorn_norm(c, p, 1e-5f);
             // The name lets the pattern verify that the message points to the refused node
             // itself.
             vorn_set_name(normed, "normed");
             return normed;
         },
         "unsupported vorn op for backward pass: NORM \\(node 'normed'\\)"},
        {[](vorn_context * c, vorn_tensor * p) { return vorn_soft_max_ext(c, t4(c, 4, 2), p, 1.0f, 0.0f); },
         "no gradient through the mask of SOFT_MAX"},
    };
    for (const auto & k : cases) {
        // A local copy of the function pointer, captured by value in the lambda below.
        auto refused = k.refused;
        EXPECT_DEATH(backward_of([refused](vorn_context * c, vorn_tensor * p) {
                         // Both branches are summed to scalars so that they can be added. If the
                         // walk began before the refusal, the message would come from the SWIGLU
                         // branch and the pattern would not match.
                         return vorn_add(c, vorn_sum(c, refused(c, p)), vorn_sum(c, vorn_swiglu(c, p)));
                     }),
                     k.message);
    }
}

// A node that needs no gradient for the loss is not refused for lacking a
// rule: only the nodes the loss's gradient reaches are.
TEST(BackwardRefusal, NodesTheLossDoesNotReachNeedNoRule) {
    context_ptr ctx = make_context(8u << 20);
    vorn_tensor * p = t4(ctx.get(), 4, 2);
    vorn_set_param(p);
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_sqr(ctx.get(), p));
    vorn_set_loss(loss);
    vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
    // TANH has no gradient rule and does use p, but the loss does not depend on its result.
    // Refusing it merely for being in the graph would abort here.
    vorn_build_forward_expand(g, vorn_tanh(ctx.get(), p));
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(ctx.get(), g, nullptr);
    EXPECT_NE(vorn_graph_get_grad(g, p), nullptr);
}

TEST(BackwardRefusal, GraphWithoutParameterLossOrSlots) {
    death_style_reexec_where_possible();
    // The false leaves p unflagged, so the graph has a loss but no parameter.
    EXPECT_DEATH(backward_of([](vorn_context * c, vorn_tensor * p) { return vorn_sqr(c, p); }, false),
                 assert_re("any_params && \"no trainable parameters found, did you forget to call vorn_set_param?\""));
    EXPECT_DEATH({
        context_ptr ctx = make_context(8u << 20);
        vorn_tensor * p = t4(ctx.get(), 4);
        vorn_set_param(p);
        vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, true);
        vorn_build_forward_expand(g, vorn_sum(ctx.get(), vorn_sqr(ctx.get(), p)));
        vorn_build_backward_expand(ctx.get(), g, nullptr);
    }, assert_re("any_loss && \"no training loss found, did you forget to call vorn_set_loss?\""));
    // Four elements are not a scalar, so the refusal comes from vorn_set_loss itself, before there
    // is a graph.
    EXPECT_DEATH({
        context_ptr ctx = make_context(8u << 20);
        vorn_set_loss(vorn_sqr(ctx.get(), t4(ctx.get(), 4)));
    }, assert_re("vorn_is_scalar(tensor)"));
    // An empty graph also lacks a parameter and a loss, so the expected message shows that the
    // node count is checked before those.
    EXPECT_DEATH({
        context_ptr ctx = make_context(8u << 20);
        vorn_build_backward_expand(ctx.get(), vorn_new_graph_custom(ctx.get(), 64, true), nullptr);
    }, assert_re("cgraph->n_nodes > 0"));
    // The graph is created without gradient slots. Its loss is not flagged either, so the slot
    // check has to come before the loss check for this message to appear.
    EXPECT_DEATH({
        context_ptr ctx = make_context(8u << 20);
        vorn_tensor * p = t4(ctx.get(), 1);
        vorn_set_param(p);
        vorn_cgraph * g = vorn_new_graph_custom(ctx.get(), 64, false);
        vorn_build_forward_expand(g, vorn_sqr(ctx.get(), p));
        vorn_build_backward_expand(ctx.get(), g, nullptr);
    }, assert_re("cgraph->grads"));
}

} // namespace backward_test
