// The training kernels (cross-entropy loss and its gradient, AdamW and SGD
// steps) against double-precision references, small networks trained end to
// end with them, and their refusals.

#include "death-style.h"
#include "kernel-test.h"
#include "vorn-cpu/kernels.h"

using namespace kernel_test;

namespace training_test {

// Gives the raw storage and ignores strides, so indexing it is right only for contiguous F32
// tensors.
float * f32(vorn_tensor * t) { return (float *) t->data; }

// Callers give the row length and values is handed the row count: 8 numbers with ne0 = 2 make 4
// rows. ne0 has to divide the number of values, as the division drops a remainder.
vorn_tensor * f32t(vorn_context * ctx, std::vector<double> v, int64_t ne0) {
    return values(ctx, VORN_TYPE_F32, v, (int64_t) v.size() / ne0);
}

// ---------------------------------------------------------------- cross-entropy

double ce_reference(const std::vector<double> & s, const std::vector<double> & y, int64_t nc) {
    const int64_t nr = (int64_t) s.size() / nc;
    double total = 0;
    for (int64_t r = 0; r < nr; r++) {
        // Subtracting the row's maximum leaves the softmax unchanged, because the common factor
        // cancels, and keeps every exponent at or below zero, so exp cannot overflow.
        double mx = -INFINITY;
        for (int64_t j = 0; j < nc; j++) mx = std::max(mx, s[r * nc + j]);
        double z = 0;
        for (int64_t j = 0; j < nc; j++) z += std::exp(s[r * nc + j] - mx);
        // This is log-softmax times target. For logits {80, -80, 0} with the target on column 1 it
        // gives -80 - 80 - 0, hence a loss of 160.
        for (int64_t j = 0; j < nc; j++) total += (s[r * nc + j] - mx - std::log(z)) * y[r * nc + j];
    }
    // The loss is the mean over rows, which is why the gradient further down is divided by the
    // number of rows.
    return -total / (double) nr;
}

struct ce_case {
    const char * what;
    std::vector<double> logits, targets;
    int64_t nc;
    double want;  // NaN: the reference decides
};

TEST(CrossEntropyLoss, MatchesReference) {
    lcg g(3);
    std::vector<double> rl, rt;
    for (int i = 0; i < 4 * 7; i++) {
        rl.push_back(g.next(4.0));
        // These targets are not scaled to sum to one. The loss is only a weighted sum of
        // log-softmax values, so the reference holds for such weights as well.
        rt.push_back((g.next() + 1.0) / 2.0);
    }
    // With equal logits both log-softmax values are -log 2, so the first two targets, each summing
    // to one, give the same loss.
    const std::vector<ce_case> cases = {
        {"uniform target", {0, 0}, {0.5, 0.5}, 2, std::log(2.0)},
        {"one-hot target", {0, 0}, {1, 0}, 2, std::log(2.0)},
        {"four rows of seven", rl, rt, 7, NAN},
        {"large logits", {80, -80, 0}, {0, 1, 0}, 3, 160.0},
    };
    for (const ce_case & c : cases) {
        SCOPED_TRACE(c.what);
        const double want = std::isnan(c.want) ? ce_reference(c.logits, c.targets, c.nc) : c.want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            return vorn_cross_entropy_loss(ctx, f32t(ctx, c.logits, c.nc), f32t(ctx, c.targets, c.nc));
        });
        ASSERT_EQ(got.size(), 1u);
        // The bound is relative for losses above 1 and absolute below: a loss of 160 may be off by
        // 1.6e-3.
        EXPECT_NEAR(got[0], want, 1e-5 * std::max(1.0, std::fabs(want)));
    }
}

// Rows are addressed through every stride: in a view whose rows lie
// further apart than its planes (nb1 > nb2) each row is still its own. With
// uniform targets the loss does not depend on the order of the rows.
TEST(CrossEntropyLoss, ReadsViewsByTheirStrides) {
    lcg g(9);
    std::vector<double> l, y(12, 1.0 / 3.0);
    for (int i = 0; i < 12; i++) l.push_back(g.next(2.0));
    const std::vector<double> got = run([&](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 3, 2, 2);
        // Filled in storage order, the same order in which ce_reference later reads l. The view
        // only lists these four rows in another sequence.
        for (int i = 0; i < 12; i++) f32(a)[i] = (float) l[i];
        vorn_tensor * view = vorn_permute(ctx, a, 0, 2, 1, 3);
        // Makes sure the view really has the layout under test: here rows are 24 bytes apart and
        // planes 12.
        EXPECT_GT(view->nb[1], view->nb[2]);
        vorn_tensor * targets = tensor(ctx, VORN_TYPE_F32, 3, 2, 2);
        for (int i = 0; i < 12; i++) f32(targets)[i] = (float) y[i];
        return vorn_cross_entropy_loss(ctx, view, targets);
    });
    EXPECT_NEAR(got[0], ce_reference(l, y, 3), 1e-5);
}

TEST(CrossEntropyLossBack, MatchesReference) {
    {
        // The softmax of {0, 0} is {0.5, 0.5}; less the target {1, 0} that leaves {-0.5, 0.5},
        // with one row and an incoming gradient of 1.
        const std::vector<double> got = run([](vorn_context * ctx) {
            vorn_tensor * grad = f32t(ctx, {1.0}, 1);
            return vorn_cross_entropy_loss_back(ctx, grad, f32t(ctx, {0, 0}, 2), f32t(ctx, {1, 0}, 2));
        });
        expect_near(got, {-0.5, 0.5}, 1e-7, "one row");
    }
    lcg g(4);
    std::vector<double> l, y;
    for (int i = 0; i < 3 * 5; i++) {
        l.push_back(g.next(3.0));
        y.push_back((g.next() + 1.0) / 2.0);
    }
    // An incoming gradient other than 1 shows whether the kernel multiplies by it.
    const double gin = 0.75;
    std::vector<double> want;
    for (int r = 0; r < 3; r++) {
        double mx = -INFINITY, z = 0;
        for (int j = 0; j < 5; j++) mx = std::max(mx, l[r * 5 + j]);
        for (int j = 0; j < 5; j++) z += std::exp(l[r * 5 + j] - mx);
        // Softmax minus target, times the incoming gradient, divided by the three rows of the
        // mean.
        for (int j = 0; j < 5; j++) want.push_back((std::exp(l[r * 5 + j] - mx) / z - y[r * 5 + j]) * gin / 3.0);
    }
    const std::vector<double> got = run([&](vorn_context * ctx) {
        return vorn_cross_entropy_loss_back(ctx, f32t(ctx, {gin}, 1), f32t(ctx, l, 5), f32t(ctx, y, 5));
    });
    expect_near(got, want, 1e-6, "three rows");
}

// ---------------------------------------------------------------- optimiser steps

struct adamw_hp {
    // The order matches the seven values written into the parameter tensor. beta1h and beta2h are
    // the ready-made bias corrections that multiply the two moments.
    double alpha, beta1, beta2, eps, wd, beta1h, beta2h;
};

TEST(OptStepAdamW, MatchesReference) {
    // The second case uses the corrections of step two, 1 / (1 - 0.81) being about 5.26. The third
    // takes a large eps and large rates, so that each term visibly affects the result.
    const std::vector<adamw_hp> cases = {
        {1e-3, 0.9, 0.999, 1e-8, 0.0, 1.0, 1.0},
        {1e-2, 0.9, 0.999, 1e-8, 0.1, 1.0 / (1 - 0.9 * 0.9), 1.0 / (1 - 0.999 * 0.999)},
        {0.5, 0.5, 0.75, 1e-3, 0.01, 2.0, 3.0},
    };
    for (const adamw_hp & hp : cases) {
        SCOPED_TRACE(hp.alpha);
        context_ptr ctx = make_context();
        vorn_tensor * w = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 3), 1);
        vorn_tensor * gr = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 3), 2);
        vorn_tensor * m = fill(tensor(ctx.get(), VORN_TYPE_F32, 5, 3), 3, 0.1);
        vorn_tensor * v = tensor(ctx.get(), VORN_TYPE_F32, 5, 3);
        lcg gv(4);
        // The second moment goes under a square root, so its starting values are shifted to keep
        // them from being negative.
        for (int i = 0; i < 15; i++) f32(v)[i] = (float) ((gv.next() + 1.0) * 0.01);
        vorn_tensor * p = f32t(ctx.get(), {hp.alpha, hp.beta1, hp.beta2, hp.eps, hp.wd, hp.beta1h, hp.beta2h}, 7);
        std::vector<double> ww, wm, wv;
        // The reference has to be worked out before compute runs, since the step overwrites w, m
        // and v in place.
        for (int i = 0; i < 15; i++) {
            const double g = f32(gr)[i];
            const double mi = f32(m)[i] * hp.beta1 + (1 - hp.beta1) * g;
            const double vi = f32(v)[i] * hp.beta2 + (1 - hp.beta2) * g * g;
            wm.push_back(mi);
            wv.push_back(vi);
            // Uses the moments just updated, not the old ones. Weight decay shrinks the weight
            // directly and does not pass through the moments.
            ww.push_back(f32(w)[i] * (1 - hp.alpha * hp.wd) - hp.alpha * mi * hp.beta1h / (std::sqrt(vi * hp.beta2h) + hp.eps));
        }
        vorn_set_param(w);
        vorn_tensor * step = vorn_opt_step_adamw(ctx.get(), w, gr, m, v, p);
        ASSERT_EQ(compute(ctx.get(), step, 3), VORN_STATUS_SUCCESS);
        // Reads w itself and not the step's result, which confirms that the update was made in
        // place; m and v are checked the same way.
        expect_near(elements(w), ww, 2e-6, "w");
        expect_near(elements(m), wm, 1e-6, "m");
        expect_near(elements(v), wv, 1e-6, "v");
    }
}

TEST(OptStepAdamW, FirstStepExample) {
    context_ptr ctx = make_context();
    vorn_tensor * w = f32t(ctx.get(), {1.0}, 1);
    vorn_tensor * m = f32t(ctx.get(), {0.0}, 1);
    vorn_tensor * v = f32t(ctx.get(), {0.0}, 1);
    const double alpha = 0.01;
    vorn_set_param(w);
    vorn_tensor * step = vorn_opt_step_adamw(ctx.get(), w, f32t(ctx.get(), {1.0}, 1), m, v,
                                             f32t(ctx.get(), {alpha, 0.9, 0.999, 1e-8, 0.0, 1.0, 1.0}, 7));
    ASSERT_EQ(compute(ctx.get(), step, 1), VORN_STATUS_SUCCESS);
    EXPECT_NEAR(f32(m)[0], 0.1, 1e-7);
    EXPECT_NEAR(f32(v)[0], 0.001, 2e-8);  // 1 - 0.999 rounded to single precision
    // With both corrections at 1 the move is 0.01 * 0.1 / 0.0316, about 0.0316, so w ends near
    // 0.9684.
    EXPECT_NEAR(f32(w)[0], 1.0 - alpha * 0.1 / (std::sqrt(0.001) + 1e-8), 1e-6);
}

TEST(OptStepSgd, MatchesReference) {
    context_ptr ctx = make_context();
    vorn_tensor * w = f32t(ctx.get(), {1.0, -2.0, 0.5, 3.0}, 2);
    vorn_tensor * g = f32t(ctx.get(), {2.0, 0.25, -1.0, 0.0}, 2);
    vorn_set_param(w);
    // The parameters are alpha = 0.1 and decay 0.5, so each weight is first scaled by 0.95: 0.95 -
    // 0.2 = 0.75. The last weight has a zero gradient and still shrinks, from 3 to 2.85.
    vorn_tensor * step = vorn_opt_step_sgd(ctx.get(), w, g, f32t(ctx.get(), {0.1, 0.5}, 2));
    ASSERT_EQ(compute(ctx.get(), step, 3), VORN_STATUS_SUCCESS);
    // w·(1 - alpha·wd) - alpha·g; the first is the documented 0.75
    expect_near(elements(w), {0.75, -1.925, 0.575, 2.85}, 1e-7);
}

// Calls the kernel directly with hand-made parameters, so that the scratch size is the caller's
// choice and not the graph planner's.
void loss_with_scratch(size_t n_floats) {
    context_ptr ctx = make_context();
    vorn_tensor * a = f32t(ctx.get(), {0, 0, 0, 0}, 4);
    vorn_tensor * loss = vorn_cross_entropy_loss(ctx.get(), a, a);
    std::vector<float> scratch(n_floats);
    vorn_compute_params params{};
    params.ith = 0;
    params.nth = 1;
    // One thread and four classes need 1 + 1 * 4 = 5 floats, 20 bytes. A call with n_floats = 4
    // offers 16 and falls short by one float.
    params.wsize = n_floats * sizeof(float);
    params.wdata = scratch.data();
    vorn_cpu_op_cross_entropy_loss.compute(&params, loss);
}

TEST(TrainingKernels, Refusals) {
    death_style_reexec_where_possible();
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // The shapes agree and the parameters are F32; only the F16 tensors give cause to refuse.
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F16, 4);
        vorn_set_param(w);
        return vorn_opt_step_sgd(ctx, w, tensor(ctx, VORN_TYPE_F16, 4), f32t(ctx, {0.1, 0.0}, 2));
    }), "fatal error - sgd is F32 only");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F16, 4);
        vorn_set_param(w);
        return vorn_opt_step_adamw(ctx, w, tensor(ctx, VORN_TYPE_F16, 4), tensor(ctx, VORN_TYPE_F16, 4),
                                   tensor(ctx, VORN_TYPE_F16, 4), f32t(ctx, {0, 0, 0, 0, 0, 0, 0}, 7));
    }), "fatal error");
    // a scratch buffer too small for the partial sums and rows
    EXPECT_DEATH(loss_with_scratch(4), assert_re("params->wsize >= sizeof(float) * (nth + nth * nc)"));
}

// ---------------------------------------------------------------- training end to end

// Computes one graph again and again on one pool of threads, planned once.
struct stepper {
    vorn_threadpool * tp = nullptr;
    vorn_cplan plan{};
    // Backs plan.work_data, so it must not be resized once the constructor has stored its pointer.
    std::vector<uint8_t> work;
    // Not owned: the context that holds the graph must outlive the stepper. Both trainers declare
    // the context first, so it is destroyed last.
    vorn_cgraph * g;
    stepper(vorn_cgraph * graph, int n_threads) : g(graph) {
        vorn_threadpool_params tpp = vorn_threadpool_params_default(n_threads);
        tp = vorn_threadpool_new(&tpp);
        // The pool must exist before planning, and the plan before the buffer, whose size it
        // gives.
        plan = vorn_graph_plan(g, n_threads, tp);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~stepper() { vorn_threadpool_free(tp); }
    // Runs every node of the graph once. Input data may change between calls, but the plan stays
    // fixed to the graph and thread count given at construction.
    vorn_status step() { return vorn_graph_compute(g, &plan); }
};

// A two-layer network (2 inputs, 8 hidden SiLU units, 2 logits) learns XOR
// with the cross-entropy loss and AdamW; the run is returned as the loss of
// every step followed by the final weights, for comparing thread counts.
std::vector<float> train_xor(int n_threads, int steps, float * final_loss) {
    context_ptr ctx = make_context(16u << 20);
    vorn_context * c = ctx.get();
    const int H = 8;
    vorn_tensor * x = f32t(c, {0, 0, 0, 1, 1, 0, 1, 1}, 2);
    // One-hot rows: column 0 stands for XOR = 0 and column 1 for XOR = 1, giving 0, 1, 1, 0 for
    // the four inputs.
    vorn_tensor * y = f32t(c, {1, 0, 0, 1, 0, 1, 1, 0}, 2);
    // Fixed seeds give every call the same starting weights, without which runs on different
    // thread counts could not be compared.
    vorn_tensor * w1 = fill(tensor(c, VORN_TYPE_F32, 2, H), 11, 1.0);
    vorn_tensor * b1 = fill(tensor(c, VORN_TYPE_F32, H), 12, 0.1);
    vorn_tensor * w2 = fill(tensor(c, VORN_TYPE_F32, H, 2), 13, 0.5);
    vorn_tensor * b2 = fill(tensor(c, VORN_TYPE_F32, 2), 14, 0.1);
    vorn_tensor * params[] = {w1, b1, w2, b2};
    // Parameters are marked before the graph is built, so that the backward pass gives them
    // gradients.
    for (vorn_tensor * p : params) vorn_set_param(p);

    vorn_tensor * h = vorn_silu(c, vorn_add(c, vorn_mul_mat(c, w1, x), b1));
    vorn_tensor * logits = vorn_add(c, vorn_mul_mat(c, w2, h), b2);
    vorn_tensor * loss = vorn_cross_entropy_loss(c, logits, y);
    vorn_set_loss(loss);

    vorn_cgraph * g = vorn_new_graph_custom(c, 256, true);
    vorn_build_forward_expand(g, loss);
    vorn_build_backward_expand(c, g, nullptr);
    // One tensor serves all four optimiser steps and is refilled before each pass.
    vorn_tensor * hp = tensor(c, VORN_TYPE_F32, 7);
    for (vorn_tensor * p : params) {
        // Each parameter keeps its own pair of moments in its own shape, and they carry over from
        // step to step.
        vorn_tensor * m = tensor(c, VORN_TYPE_F32, p->ne[0], p->ne[1]);
        vorn_tensor * v = tensor(c, VORN_TYPE_F32, p->ne[0], p->ne[1]);
        // The update nodes come after the backward pass is built, because only then is there a
        // gradient to fetch. They join the same graph, so one compute does forward, backward and
        // update.
        vorn_build_forward_expand(g, vorn_opt_step_adamw(c, p, vorn_graph_get_grad(g, p), m, v, hp));
    }
    // Done once, when the last node is in place and before the first step.
    vorn_graph_reset(g);

    const float alpha = 0.05f, beta1 = 0.9f, beta2 = 0.999f;
    stepper st(g, n_threads);
    std::vector<float> run;
    // Counting starts at 1, since t = 0 would make both corrections divide by zero. At t = 1 they
    // are about 10 and 1000, and both fall towards 1.
    for (int t = 1; t <= steps; t++) {
        const float hpv[7] = {alpha, beta1, beta2, 1e-8f, 0.0f,
                              1.0f / (1.0f - std::pow(beta1, (float) t)), 1.0f / (1.0f - std::pow(beta2, (float) t))};
        // Written into the existing storage, because the update nodes already refer to this
        // tensor.
        memcpy(hp->data, hpv, sizeof(hpv));
        EXPECT_EQ(st.step(), VORN_STATUS_SUCCESS);
        run.push_back(f32(loss)[0]);
    }
    *final_loss = run.back();
    // Appends 16 + 8 + 16 + 2 = 42 weights after the losses, so a run of 100 steps returns 142
    // floats.
    for (vorn_tensor * p : params)
        for (int64_t i = 0; i < vorn_nelements(p); i++) run.push_back(f32(p)[i]);
    return run;
}

TEST(Training, TwoLayerNetworkLearnsXor) {
    float loss1 = 0, loss4 = 0;
    const std::vector<float> one = train_xor(1, 100, &loss1);
    EXPECT_LT(loss1, 0.01f) << "loss after 100 steps";
    // Entries 0 to 99 are the losses, so this compares the last step with the first.
    EXPECT_LT(one[99], one[0] * 0.1f);
    const std::vector<float> four = train_xor(4, 100, &loss4);
    // Must hold before memcmp, which reads one.size() floats from both vectors.
    ASSERT_EQ(one.size(), four.size());
    // Equality is bit for bit, over every loss and every final weight, with no tolerance for a
    // different order of summation.
    EXPECT_EQ(0, memcmp(one.data(), four.data(), one.size() * sizeof(float)))
        << "training differs between 1 and 4 threads";
}

// y = 2x - 1 learned by a linear model under squared error and plain SGD.
TEST(Training, LinearRegressionWithSgd) {
    auto train = [](int n_threads) {
        context_ptr ctx = make_context(8u << 20);
        vorn_context * c = ctx.get();
        vorn_tensor * x = f32t(c, {-1, -0.5, 0, 0.5, 1, 1.5}, 1);
        vorn_tensor * y = f32t(c, {-3, -2, -1, 0, 1, 2}, 1);
        x = vorn_reshape_2d(c, x, 1, 6);
        y = vorn_reshape_2d(c, y, 1, 6);
        vorn_tensor * w = f32t(c, {0.3}, 1);
        vorn_tensor * b = f32t(c, {0.0}, 1);
        vorn_set_param(w);
        vorn_set_param(b);
        // The single weight is repeated to the shape of x before multiplying, and the scalar bias
        // is then added to every element.
        vorn_tensor * pred = vorn_add1(c, vorn_mul(c, x, vorn_repeat(c, w, x)), b);
        // The six squared errors are laid out as one row so that their mean is a single number.
        vorn_tensor * loss = vorn_mean(c, vorn_reshape_1d(c, vorn_sqr(c, vorn_sub(c, pred, y)), 6));
        vorn_set_loss(loss);
        vorn_cgraph * g = vorn_new_graph_custom(c, 128, true);
        vorn_build_forward_expand(g, loss);
        vorn_build_backward_expand(c, g, nullptr);
        // Rate 0.2 and no decay, which would pull w away from 2. Nothing here depends on the step,
        // so the tensor is filled once.
        vorn_tensor * hp = f32t(c, {0.2, 0.0}, 2);
        vorn_build_forward_expand(g, vorn_opt_step_sgd(c, w, vorn_graph_get_grad(g, w), hp));
        vorn_build_forward_expand(g, vorn_opt_step_sgd(c, b, vorn_graph_get_grad(g, b), hp));
        vorn_graph_reset(g);
        stepper st(g, n_threads);
        std::vector<float> run;
        // The first pass starts at w = 0.3, b = 0 with a loss of about 2.44 and gradients of about
        // -2.19 and 1.15, which moves w to about 0.74 and b to -0.23.
        for (int t = 0; t < 60; t++) {
            EXPECT_EQ(st.step(), VORN_STATUS_SUCCESS);
            run.push_back(f32(loss)[0]);
        }
        // The weight and the bias follow the 60 losses, at indices 60 and 61, where the checks
        // below look for them.
        run.push_back(f32(w)[0]);
        run.push_back(f32(b)[0]);
        return run;
    };
    const std::vector<float> one = train(1);
    EXPECT_LT(one[59], 1e-4f);
    EXPECT_NEAR(one[60], 2.0, 1e-2);
    EXPECT_NEAR(one[61], -1.0, 1e-2);
    const std::vector<float> four = train(4);
    EXPECT_EQ(0, memcmp(one.data(), four.data(), one.size() * sizeof(float)));
}

} // namespace training_test
