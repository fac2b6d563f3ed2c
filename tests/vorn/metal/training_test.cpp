// A small network trained through the scheduler with the GPU device first:
// the nodes the GPU takes (the optimiser steps among them) run on the
// stand-in, the rest on the CPU, and the loss curve follows the CPU-only
// run within rounding.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_training_tests {

namespace {

struct run_result {
    std::vector<float> loss;
    std::set<std::string> gpu_ops, cpu_ops;
};

void set_f32(vorn_tensor * t, const std::vector<float> & v) {
    ASSERT_EQ((int64_t) v.size(), vorn_nelements(t));
    vorn_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

std::vector<float> seeded(size_t n, uint64_t seed, float range) {
    cpu_test::lcg g(seed);
    std::vector<float> v(n);
    for (float & x : v) x = g.next(range);
    return v;
}

// A two-layer network (2 inputs, 8 hidden SiLU units, 2 logits) learning
// XOR with the cross-entropy loss and AdamW. The parameters, moments, data
// and the loss's gradient seed live in a buffer of the first backend; the
// scheduler places every computed node.
run_result train_xor(std::vector<vorn_backend_t> backends, int steps) {
    run_result res;
    vorn_context * cs = vorn_init({1 << 20, nullptr, true});
    vorn_context * cc = vorn_init({8 << 20, nullptr, true});
    const int H = 8;
    vorn_tensor * x = vorn_new_tensor_2d(cs, VORN_TYPE_F32, 2, 4);
    vorn_tensor * y = vorn_new_tensor_2d(cs, VORN_TYPE_F32, 2, 4);
    vorn_tensor * w1 = vorn_new_tensor_2d(cs, VORN_TYPE_F32, 2, H);
    vorn_tensor * b1 = vorn_new_tensor_1d(cs, VORN_TYPE_F32, H);
    vorn_tensor * w2 = vorn_new_tensor_2d(cs, VORN_TYPE_F32, H, 2);
    vorn_tensor * b2 = vorn_new_tensor_1d(cs, VORN_TYPE_F32, 2);
    vorn_tensor * params[] = {w1, b1, w2, b2};
    vorn_tensor * moments[8];
    for (int i = 0; i < 4; ++i) {
        vorn_set_param(params[i]);
        moments[2 * i] = vorn_new_tensor(cs, VORN_TYPE_F32, 4, params[i]->ne);
        moments[2 * i + 1] = vorn_new_tensor(cs, VORN_TYPE_F32, 4, params[i]->ne);
    }
    vorn_tensor * hp = vorn_new_tensor_1d(cs, VORN_TYPE_F32, 7);
    vorn_tensor * seed = vorn_new_tensor_1d(cs, VORN_TYPE_F32, 1);

    vorn_tensor * h = vorn_silu(cc, vorn_add(cc, vorn_mul_mat(cc, w1, x), b1));
    vorn_tensor * logits = vorn_add(cc, vorn_mul_mat(cc, w2, h), b2);
    vorn_tensor * loss = vorn_cross_entropy_loss(cc, logits, y);
    vorn_set_loss(loss);

    vorn_cgraph * g = vorn_new_graph_custom(cc, 512, true);
    vorn_build_forward_expand(g, loss);
    std::vector<vorn_tensor *> accs(g->n_nodes, nullptr);
    for (int i = 0; i < g->n_nodes; ++i) {
        if (g->nodes[i] == loss) accs[i] = seed;
    }
    vorn_build_backward_expand(cc, g, accs.data());
    for (int i = 0; i < 4; ++i) {
        vorn_build_forward_expand(g, vorn_opt_step_adamw(cc, params[i], vorn_graph_get_grad(g, params[i]), moments[2 * i],
                                                         moments[2 * i + 1], hp));
    }

    vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors(cs, backends[0]);
    EXPECT_NE(buf, nullptr);
    set_f32(x, {0, 0, 0, 1, 1, 0, 1, 1});
    set_f32(y, {1, 0, 0, 1, 0, 1, 1, 0});
    set_f32(w1, seeded(2 * H, 11, 1.0f));
    set_f32(b1, seeded(H, 12, 0.1f));
    set_f32(w2, seeded(H * 2, 13, 0.5f));
    set_f32(b2, seeded(2, 14, 0.1f));
    vorn_graph_reset(g);

    vorn_backend_sched_t sched = vorn_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 1024, false, false);
    const float alpha = 0.05f, beta1 = 0.9f, beta2 = 0.999f;
    for (int t = 1; t <= steps; ++t) {
        set_f32(hp, {alpha, beta1, beta2, 1e-8f, 0.0f, 1.0f / (1.0f - powf(beta1, (float) t)), 1.0f / (1.0f - powf(beta2, (float) t))});
        EXPECT_EQ(vorn_backend_sched_graph_compute(sched, g), VORN_STATUS_SUCCESS);
        float l = 0;
        vorn_backend_tensor_get(loss, &l, 0, sizeof l);
        res.loss.push_back(l);
    }
    for (int i = 0; i < g->n_nodes; ++i) {
        vorn_tensor * n = g->nodes[i];
        vorn_backend_t be = vorn_backend_sched_get_tensor_backend(sched, n);
        if (!be || n->op == VORN_OP_NONE || n->op == VORN_OP_VIEW || n->op == VORN_OP_RESHAPE || n->op == VORN_OP_PERMUTE ||
            n->op == VORN_OP_TRANSPOSE) {
            continue;
        }
        (be == backends.back() && backends.size() > 1 ? res.cpu_ops : res.gpu_ops).insert(vorn_op_desc(n));
    }
    vorn_backend_sched_free(sched);
    vorn_backend_buffer_free(buf);
    vorn_free(cc);
    vorn_free(cs);
    return res;
}

TEST(MetalTraining, XorOnTheGpuFollowsTheCpuLossCurve) {
    standin on;
    vorn_backend_t gpu = vorn_backend_metal_init();
    vorn_backend_t cpu = vorn_backend_cpu_init();
    ASSERT_NE(gpu, nullptr);
    const int steps = 60;
    const run_result want = train_xor({cpu}, steps);
    const run_result got = train_xor({gpu, cpu}, steps);
    ASSERT_EQ(got.loss.size(), want.loss.size());
    EXPECT_LT(want.loss.back(), want.loss.front() * 0.2f) << "the network learns";
    // The GPU's activations and sums round differently from the CPU's (a
    // few units in the last place): the curves part by rounding that adds
    // up step by step, 1e-5 relative per step at most (8e-6 over all 60
    // steps on the host).
    double worst = 0;
    for (int t = 0; t < steps; ++t) {
        EXPECT_NEAR(got.loss[t], want.loss[t], 1e-5 * (t + 1) * fabsf(want.loss[t]) + 1e-7f) << "step " << t + 1;
        worst = std::max(worst, fabs((double) got.loss[t] - want.loss[t]) / fabs((double) want.loss[t]));
    }
    printf("largest relative difference of the loss: %.3g\n", worst);
    EXPECT_TRUE(got.gpu_ops.count("OPT_STEP_ADAMW")) << "the optimiser steps run on the GPU";
    std::string cpu_ops;
    for (const std::string & s : got.cpu_ops) cpu_ops += " " + s;
    std::string gpu_ops;
    for (const std::string & s : got.gpu_ops) gpu_ops += " " + s;
    printf("GPU:%s\nCPU:%s\n", gpu_ops.c_str(), cpu_ops.c_str());
    vorn_backend_free(gpu);
    vorn_backend_free(cpu);
}

} // namespace

} // namespace metal_training_tests
