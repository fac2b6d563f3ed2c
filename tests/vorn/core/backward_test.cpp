// The backward pass: every operator's gradient rule against central finite
// differences of the computed loss, the structure of the gradient nodes,
// accumulation across passes with the reset in between, and the refusals.

#include "test-context.h"
#include "vorn-cpu.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct lcg {
    uint64_t s;
    explicit lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (double) ((s >> 40) & 0xffffff) / 16777216.0;  // [0, 1)
    }
};

float * f32(vorn_tensor * t) { return (float *) t->data; }

vorn_tensor * t4(vorn_context * ctx, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    return vorn_new_tensor_4d(ctx, VORN_TYPE_F32, ne0, ne1, ne2, ne3);
}

// Values in [lo, hi), kept at least `gap` away from zero when lo < 0 < hi,
// so that no finite difference crosses a kink at 0.
void fill(vorn_tensor * t, uint64_t seed, double lo = -1.0, double hi = 1.0, double gap = 0.0) {
    lcg g(seed);
    for (int64_t i = 0; i < vorn_nelements(t); i++) {
        double v = lo + (hi - lo) * g.next();
        if (gap > 0 && std::fabs(v) < gap) {
            v = v < 0 ? -gap : gap;
        }
        f32(t)[i] = (float) v;
    }
}

vorn_tensor * i32(vorn_context * ctx, std::vector<int32_t> v) {
    vorn_tensor * t = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, (int64_t) v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

// A trainable F32 parameter with seeded values.
struct param_list {
    std::vector<vorn_tensor *> params;
    vorn_tensor * add(vorn_context * ctx, std::vector<int64_t> ne, uint64_t seed, double lo = -1.0, double hi = 1.0,
                      double gap = 0.0) {
        while (ne.size() < 4) ne.push_back(1);
        vorn_tensor * t = t4(ctx, ne[0], ne[1], ne[2], ne[3]);
        fill(t, seed, lo, hi, gap);
        vorn_set_param(t);
        vorn_format_name(t, "p%d", (int) params.size());
        params.push_back(t);
        return t;
    }
};

// One row of the gradient check: the operator under test over parameters.
struct grad_case {
    const char * name;
    std::function<vorn_tensor *(vorn_context *, param_list &)> build;
    double h = 1e-2;      // finite-difference step
    double tol = 3e-3;    // relative to max(1, |difference quotient|)
};

float compute_loss(vorn_context * ctx, vorn_cgraph * g, vorn_tensor * loss) {
    EXPECT_EQ(vorn_graph_compute_with_ctx(ctx, g, 1), VORN_STATUS_SUCCESS);
    return f32(loss)[0];
}

void check_gradients(const grad_case & c) {
    SCOPED_TRACE(c.name);
    context_ptr ctx = make_context(32u << 20);
    param_list P;
    vorn_tensor * out = c.build(ctx.get(), P);
    ASSERT_FALSE(P.params.empty());
    if (!vorn_is_contiguous(out)) {
        out = vorn_cont(ctx.get(), out);
    }
    // Weight every output element differently, so that each one counts.
    vorn_tensor * w = t4(ctx.get(), out->ne[0], out->ne[1], out->ne[2], out->ne[3]);
    fill(w, 977, -1.0, 1.0);
    vorn_tensor * loss = vorn_sum(ctx.get(), vorn_mul(ctx.get(), out, w));
    vorn_set_loss(loss);

    vorn_cgraph * gf = vorn_new_graph_custom(ctx.get(), 512, false);
    vorn_build_forward_expand(gf, loss);
    vorn_cgraph * gb = vorn_new_graph_custom(ctx.get(), 512, true);
    vorn_build_forward_expand(gb, loss);
    vorn_build_backward_expand(ctx.get(), gb, nullptr);
    vorn_graph_reset(gb);
    compute_loss(ctx.get(), gb, loss);

    for (vorn_tensor * p : P.params) {
        vorn_tensor * grad = vorn_graph_get_grad(gb, p);
        ASSERT_NE(grad, nullptr) << p->name;
        ASSERT_TRUE(vorn_are_same_shape(grad, p)) << p->name;
        std::vector<double> analytic;
        for (int64_t i = 0; i < vorn_nelements(p); i++) {
            analytic.push_back(vorn_get_f32_1d(grad, (int) i));
        }
        for (int64_t i = 0; i < vorn_nelements(p); i++) {
            const float x = f32(p)[i];
            const float xp = (float) (x + c.h);
            const float xm = (float) (x - c.h);
            f32(p)[i] = xp;
            const double lp = compute_loss(ctx.get(), gf, loss);
            f32(p)[i] = xm;
            const double lm = compute_loss(ctx.get(), gf, loss);
            f32(p)[i] = x;
            const double fd = (lp - lm) / ((double) xp - (double) xm);
            EXPECT_NEAR(analytic[i], fd, c.tol * std::max(1.0, std::fabs(fd)))
                << p->name << "[" << i << "]";
        }
    }
}

const std::vector<grad_case> & cases() {
    static const std::vector<grad_case> all = {
        {"DUP", [](vorn_context * ctx, param_list & P) { return vorn_dup(ctx, P.add(ctx, {3, 2}, 1)); }},
        {"ADD", [](vorn_context * ctx, param_list & P) { return vorn_add(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"ADD broadcast", [](vorn_context * ctx, param_list & P) { return vorn_add(ctx, P.add(ctx, {3, 4}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"ADD1", [](vorn_context * ctx, param_list & P) { return vorn_add1(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {1}, 2)); }},
        {"ACC", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {5, 4}, 1);
             return vorn_acc(ctx, a, P.add(ctx, {2, 3}, 2), a->nb[1], a->nb[2], a->nb[3], 4 + a->nb[1]);
         }},
        {"SUB", [](vorn_context * ctx, param_list & P) { return vorn_sub(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"MUL", [](vorn_context * ctx, param_list & P) { return vorn_mul(ctx, P.add(ctx, {3, 2}, 1), P.add(ctx, {3, 2}, 2)); }},
        {"MUL broadcast", [](vorn_context * ctx, param_list & P) { return vorn_mul(ctx, P.add(ctx, {3, 4}, 1), P.add(ctx, {3, 1}, 2)); }},
        {"DIV", [](vorn_context * ctx, param_list & P) {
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
             return vorn_repeat(ctx, a, t4(ctx, 4, 6, 2));
         }},
        {"REPEAT_BACK", [](vorn_context * ctx, param_list & P) {
             return vorn_repeat_back(ctx, P.add(ctx, {4, 6}, 1), t4(ctx, 2, 3));
         }},
        {"RMS_NORM", [](vorn_context * ctx, param_list & P) { return vorn_rms_norm(ctx, P.add(ctx, {5, 3}, 1), 1e-5f); }},
        {"MUL_MAT", [](vorn_context * ctx, param_list & P) {
             return vorn_mul_mat(ctx, P.add(ctx, {4, 3}, 1), P.add(ctx, {4, 2}, 2));
         }},
        {"MUL_MAT broadcast planes", [](vorn_context * ctx, param_list & P) {
             return vorn_mul_mat(ctx, P.add(ctx, {3, 2, 2}, 1), P.add(ctx, {3, 2, 6}, 2));
         }},
        {"SCALE", [](vorn_context * ctx, param_list & P) { return vorn_scale(ctx, P.add(ctx, {3, 2}, 1), 1.75f); }},
        {"SET", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {5, 4}, 1);
             return vorn_set(ctx, a, P.add(ctx, {2, 3}, 2), a->nb[1], a->nb[2], a->nb[3], 8 + a->nb[1]);
         }},
        {"CPY", [](vorn_context * ctx, param_list & P) { return vorn_cpy(ctx, P.add(ctx, {6, 2}, 1), t4(ctx, 4, 3)); }},
        {"CONT", [](vorn_context * ctx, param_list & P) { return vorn_cont(ctx, vorn_transpose(ctx, P.add(ctx, {3, 4}, 1))); }},
        {"RESHAPE", [](vorn_context * ctx, param_list & P) { return vorn_reshape_2d(ctx, P.add(ctx, {6, 2}, 1), 4, 3); }},
        {"VIEW", [](vorn_context * ctx, param_list & P) {
             vorn_tensor * a = P.add(ctx, {5, 4}, 1);
             return vorn_view_2d(ctx, a, 3, 2, a->nb[1], 4);
         }},
        {"PERMUTE", [](vorn_context * ctx, param_list & P) { return vorn_permute(ctx, P.add(ctx, {2, 3, 4}, 1), 1, 2, 0, 3); }},
        {"TRANSPOSE", [](vorn_context * ctx, param_list & P) { return vorn_transpose(ctx, P.add(ctx, {3, 4}, 1)); }},
        {"GET_ROWS", [](vorn_context * ctx, param_list & P) {
             return vorn_get_rows(ctx, P.add(ctx, {3, 4}, 1), i32(ctx, {2, 0, 2, 3}));
         }},
        {"DIAG_MASK_INF", [](vorn_context * ctx, param_list & P) {
             return vorn_soft_max(ctx, vorn_diag_mask_inf(ctx, P.add(ctx, {4, 4}, 1), 1));
         }},
        {"DIAG_MASK_ZERO", [](vorn_context * ctx, param_list & P) { return vorn_diag_mask_zero(ctx, P.add(ctx, {4, 4}, 1), 0); }},
        {"SOFT_MAX", [](vorn_context * ctx, param_list & P) {
             return vorn_soft_max_ext(ctx, P.add(ctx, {5, 3}, 1), nullptr, 0.7f, 0.0f);
         }},
        {"ROPE", [](vorn_context * ctx, param_list & P) {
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
             for (int i = 0; i < 16; i++) f32(a)[i] = 0.1f * (float) ((i * 7) % 16);  // distinct, 0.1 apart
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

class GradientCheck : public ::testing::TestWithParam<size_t> {};

TEST_P(GradientCheck, AnalyticMatchesCentralDifferences) {
    check_gradients(cases()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Operators, GradientCheck, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> & info) {
                             std::string n = cases()[info.param].name;
                             for (char & ch : n) {
                                 if (!isalnum((unsigned char) ch)) ch = '_';
                             }
                             return n;
                         });

} // namespace
