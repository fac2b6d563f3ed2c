// One training step of a small two-layer network (forward pass, gradients,
// AdamW on every weight) beside its bound: the same step's matrix products
// (two forward, three for the weight and hidden gradients) by OpenBLAS.

#include "bench-figures.h"

#include "vorn-cpu.h"
#include "vorn.h"

#include <cmath>

namespace {

// Times a graph that is built once and computed again for each iteration, next to five plain
// matrix products of the same sizes. step_graph puts the forward pass, the gradients and the
// weight updates into one graph, so a single compute is a whole step. vorn_step and
// openblas_products each store their milliseconds in bench::figures() under a name and thread
// count, and print_summary finds them by the same strings. The sizes below shape both sides, so
// the two stay comparable when one is changed.
constexpr int K = 256;  // inputs
constexpr int H = 256;  // hidden units
constexpr int C = 16;   // classes
constexpr int N = 64;   // batch

// Owns the context in which the graph and its tensors live, so freeing ctx releases them together.
// The constructor's order matters: mark the weights, build forward, build backward, then append
// the updates that read the gradients.
struct step_graph {
    vorn_context * ctx = nullptr;
    vorn_cgraph * g = nullptr;
    vorn_tensor * hp = nullptr;
    step_graph() {
        vorn_init_params ip = {64u << 20, nullptr, false};
        ctx = vorn_init(ip);
        // Makes a tensor of b rows of a values, filled from the seed and then scaled. It writes
        // straight away because this context allocates data along with the tensor. A scale of 0
        // clears the tensor, which the targets y rely on.
        auto t = [&](int64_t a, int64_t b, uint32_t seed, float scale) {
            vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, a, b);
            bench::fill((float *) x->data, (size_t) (a * b), seed);
            for (int64_t i = 0; i < a * b; i++) ((float *) x->data)[i] *= scale;
            return x;
        };
        vorn_tensor * x = t(K, N, 1, 1.0f);
        vorn_tensor * y = t(C, N, 2, 0.0f);
        // One-hot targets: row i has its 1 at class i % 16. Row 17 sets element 17 x 16 + 1 = 273,
        // and the 64 rows cover each class four times.
        for (int i = 0; i < N; i++) ((float *) y->data)[i * C + i % C] = 1.0f;
        vorn_tensor * w1 = t(K, H, 3, 0.1f);
        vorn_tensor * w2 = t(H, C, 4, 0.1f);
        vorn_set_param(w1);
        vorn_set_param(w2);
        vorn_tensor * h = vorn_relu(ctx, vorn_mul_mat(ctx, w1, x));
        vorn_tensor * loss = vorn_cross_entropy_loss(ctx, vorn_mul_mat(ctx, w2, h), y);
        vorn_set_loss(loss);
        // The true asks for gradient storage, which the backward build and vorn_graph_get_grad
        // need.
        g = vorn_new_graph_custom(ctx, 256, true);
        vorn_build_forward_expand(g, loss);
        vorn_build_backward_expand(ctx, g, nullptr);
        hp = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 7);
        const float hpv[7] = {1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, 1.0f, 1.0f};
        // Copies 28 bytes, so the tensor's length and the array's must change together.
        memcpy(hp->data, hpv, sizeof(hpv));
        // AdamW keeps two running averages for each weight, hence two tensors of the parameter's
        // own shape.
        for (vorn_tensor * p : {w1, w2}) {
            vorn_tensor * m = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, p->ne[0], p->ne[1]);
            vorn_tensor * v = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, p->ne[0], p->ne[1]);
            vorn_build_forward_expand(g, vorn_opt_step_adamw(ctx, p, vorn_graph_get_grad(g, p), m, v, hp));
        }
        // Done once, after the last node has been added, and not between steps.
        vorn_graph_reset(g);
    }
    ~step_graph() { vorn_free(ctx); }
};

// The graph is built before measure() starts, so its construction isn't timed. Iterations share
// the one graph, and each continues from the weights the previous one left.
void vorn_step(benchmark::State & state) {
    const int threads = (int) state.range(0);
    step_graph s;
    const double seconds = bench::measure(state, threads, [&] { vorn_graph_compute_with_ctx(s.ctx, s.g, threads); });
    const double ms = seconds / (double) state.iterations() * 1e3;
    state.counters["ms/step"] = ms;
    bench::figures()["vorn step t=" + std::to_string(threads)] = ms;
}

#if defined(VORN_BENCH_OPENBLAS)
// The arrays are row-major with the row count first, so w1 as H x K matches the graph's K x H
// tensor. No activation, loss or weight update is computed.
void openblas_products(benchmark::State & state) {
    const int threads = (int) state.range(0);
    openblas_set_num_threads(threads);
    std::vector<float> x((size_t) N * K), w1((size_t) H * K), h((size_t) N * H), w2((size_t) C * H), o((size_t) N * C),
        dw1((size_t) H * K), dw2((size_t) C * H), dh((size_t) N * H);
    bench::fill(x.data(), x.size(), 1);
    bench::fill(w1.data(), w1.size(), 2);
    bench::fill(w2.data(), w2.size(), 3);
    // The five products come to 18,350,080 operations: two of 8,388,608 that involve w1's shape
    // and three of 524,288 that involve w2's. A beta of 0 overwrites each result, so nothing
    // builds up over iterations.
    auto run = [&] {
        // forward: h = x·w1ᵀ, o = h·w2ᵀ
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N, H, K, 1.0f, x.data(), K, w1.data(), K, 0.0f, h.data(), H);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N, C, H, 1.0f, h.data(), H, w2.data(), H, 0.0f, o.data(), C);
        // backward: dw2 = oᵀ·h, dh = o·w2, dw1 = dhᵀ·x
        cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, C, H, N, 1.0f, o.data(), C, h.data(), H, 0.0f, dw2.data(), H);
        // o takes the place of the loss gradient, which has the same 64 x 16 shape and so costs
        // the same to multiply. dh must be ready before the next product reads it.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, N, H, C, 1.0f, o.data(), C, w2.data(), H, 0.0f, dh.data(), H);
        cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, H, K, N, 1.0f, dh.data(), H, x.data(), K, 0.0f, dw1.data(), K);
    };
    const double seconds = bench::measure(state, threads, run);
    const double ms = seconds / (double) state.iterations() * 1e3;
    state.counters["ms/step"] = ms;
    bench::figures()["openblas products t=" + std::to_string(threads)] = ms;
}
#endif

void register_all() {
    for (int t : {1, bench::n_all}) {
        benchmark::RegisterBenchmark("vorn_training_step", vorn_step)->Arg(t)->UseRealTime();
#if defined(VORN_BENCH_OPENBLAS)
        benchmark::RegisterBenchmark("openblas_step_products", openblas_products)->Arg(t)->UseRealTime();
#endif
        // With a single CPU both list entries are 1, and stopping here avoids registering the same
        // case twice.
        if (bench::n_all == 1) break;
    }
}

void print_summary() {
    printf("\ntraining step (%d inputs, %d hidden, %d classes, batch %d), ms per step:\n", K, H, C, N);
    for (int t : {1, bench::n_all}) {
        const auto & f = bench::figures();
        const auto ours = f.find("vorn step t=" + std::to_string(t));
        const auto bound = f.find("openblas products t=" + std::to_string(t));
        // A filter on the command line can leave a figure out: without the step's own time the row
        // is skipped, and without the bound it prints alone. The ratio is step over bound, so 3 ms
        // against 2 ms gives 1.50.
        if (ours == f.end()) continue;
        printf("  t=%-3d vorn %.3f", t, ours->second);
        if (bound != f.end()) printf("   bound (OpenBLAS, the step's products only) %.3f   ratio %.2f", bound->second, ours->second / bound->second);
        printf("\n");
        if (bench::n_all == 1) break;
    }
}

} // namespace

int main(int argc, char ** argv) {
    return bench::main(argc, argv, register_all, print_summary);
}
