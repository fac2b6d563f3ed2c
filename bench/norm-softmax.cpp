// Softmax, layer normalisation (alone, and with the gain and bias of every
// transformer layer's norm, computed as one run and as three nodes apart)
// and RMS normalisation throughput at the encoder's shapes, beside a memcpy
// of the bytes the run must move; one thread (argument
// 0) and every CPU this process may run on (argument 1). Five rounds by
// default (--rounds=N), each running ours and the bounds in turn, so that
// every ratio in the closing table is a median of figures taken under the
// same load.

#include "bench-figures.h"
#include "graph-run.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int64_t N_CTX = 1500, N_HEAD = 6, N_STATE = 384;

enum class row_op { softmax, layer_norm, rms_norm, norm_affine, norm_affine_apart };

const char * const OP_NAMES[] = {"softmax", "layer norm", "rms norm", "norm*w+b", "norm*w+b apart"};

// Softmax over the encoder's attention scores, or a normalisation of its
// activations; returns the node and the bytes it reads and writes.
vorn_tensor * build(vorn_context * ctx, row_op op, size_t & bytes) {
    const bool softmax = op == row_op::softmax;
    vorn_tensor * x = softmax ? vorn_new_tensor_3d(ctx, VORN_TYPE_F32, N_CTX, N_CTX, N_HEAD)
                              : vorn_new_tensor_2d(ctx, VORN_TYPE_F32, N_STATE, N_CTX);
    float * p = (float *) x->data;
    for (int64_t i = 0; i < vorn_nelements(x); i++) {
        p[i] = (float) ((i * 7919) % 1000) / 250.0f - 2.0f;
    }
    bytes = 2 * vorn_nbytes(x);
    if (softmax) {
        return vorn_soft_max_ext(ctx, x, nullptr, 0.125f, 0.0f);
    }
    if (op == row_op::layer_norm || op == row_op::rms_norm) {
        return op == row_op::layer_norm ? vorn_norm(ctx, x, 1e-5f) : vorn_rms_norm(ctx, x, 1e-5f);
    }
    vorn_tensor * w = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, N_STATE);
    vorn_tensor * b = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, N_STATE);
    for (int64_t i = 0; i < N_STATE; i++) {
        ((float *) w->data)[i] = 1.0f + (float) (i % 7) / 8.0f;
        ((float *) b->data)[i] = (float) (i % 5) / 4.0f;
    }
    vorn_tensor * norm = vorn_norm(ctx, x, 1e-5f);
    vorn_tensor * scaled = vorn_mul(ctx, norm, w);
    if (op == row_op::norm_affine_apart) {
        // results someone reads: the node loop computes each node on its own
        vorn_set_output(norm);
        vorn_set_output(scaled);
    }
    return vorn_add(ctx, scaled, b);
}

// Seconds per call of fn over the benchmark's iterations, fn run once first:
// the calling thread's CPU time for one thread (the figure the load does not
// change), wall time for more. The clocks are read around the whole loop, not
// per call, so that reading them costs these short calls nothing.
template <typename F>
double seconds_per_call(benchmark::State & state, int threads, F && fn) {
    fn();
    bench::stopwatch sw;
    sw.start();
    for (auto _ : state) {
        fn();
    }
    sw.stop();
    return (threads == 1 ? sw.cpu : sw.wall) / (double) state.iterations();
}

std::string figure_key(const char * what, int threads) {
    return std::string(what) + " t=" + std::to_string(threads);
}

void kernel(benchmark::State & state, row_op op, int n_threads) {
    graph_run run(256u << 20);
    size_t bytes = 0;
    state.counters["threads"] = n_threads;
    run.ready(build(run.ctx, op, bytes), n_threads);
    const double gbs = (double) bytes / seconds_per_call(state, n_threads, [&] { run.compute(); }) * 1e-9;
    state.counters["GB/s"] = gbs;
    bench::record(figure_key(OP_NAMES[(int) op], n_threads), gbs, state);
}

// memcpy of the bytes a row operation moves, half read and half written.
void bound(benchmark::State & state, const char * what, size_t bytes) {
    std::vector<uint8_t> a(bytes / 2, 1), b(bytes / 2, 0);
    const double gbs = (double) bytes / seconds_per_call(state, 1, [&] {
        memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }) * 1e-9;
    state.counters["GB/s"] = gbs;
    bench::record(figure_key(what, 1), gbs, state);
}

constexpr size_t SOFTMAX_BYTES = 2 * sizeof(float) * N_CTX * N_CTX * N_HEAD;
constexpr size_t NORM_BYTES = 2 * sizeof(float) * N_STATE * N_CTX;

// The bound runs between the two thread counts, so that each figure has one
// from the same moment of the run.
void register_all() {
    const int all = bench::n_all;
    benchmark::RegisterBenchmark("BM_softmax/0", [](benchmark::State & s) { kernel(s, row_op::softmax, 1); })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_softmax_memcpy", [](benchmark::State & s) { bound(s, "softmax memcpy", SOFTMAX_BYTES); })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_softmax/1", [all](benchmark::State & s) { kernel(s, row_op::softmax, all); })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_layer_norm/0", [](benchmark::State & s) { kernel(s, row_op::layer_norm, 1); })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_rms_norm/0", [](benchmark::State & s) { kernel(s, row_op::rms_norm, 1); })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_layer_norm_memcpy", [](benchmark::State & s) { bound(s, "norm memcpy", NORM_BYTES); })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_layer_norm/1", [all](benchmark::State & s) { kernel(s, row_op::layer_norm, all); })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_rms_norm/1", [all](benchmark::State & s) { kernel(s, row_op::rms_norm, all); })->Unit(benchmark::kMicrosecond);
    for (int t : {1, all}) {
        const std::string a = "/" + std::to_string(t == 1 ? 0 : 1);
        benchmark::RegisterBenchmark(("BM_norm_affine" + a).c_str(), [t](benchmark::State & s) { kernel(s, row_op::norm_affine, t); })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_norm_affine_apart" + a).c_str(), [t](benchmark::State & s) { kernel(s, row_op::norm_affine_apart, t); })->Unit(benchmark::kMicrosecond);
    }
}

// Each operation at each thread count beside the memcpy bound of its bytes.
void print_summary() {
    printf("\n%-16s %8s %12s %12s %8s\n", "operation", "threads", "ours GB/s", "memcpy GB/s", "ratio");
    const char * bounds[] = {"softmax memcpy", "norm memcpy", "norm memcpy", "norm memcpy", "norm memcpy"};
    for (int op = 0; op < 5; op++) {
        const double m = bench::figures().count(figure_key(bounds[op], 1)) ? bench::figures()[figure_key(bounds[op], 1)] : 0.0;
        for (int t : {1, bench::n_all}) {
            const std::string k = figure_key(OP_NAMES[op], t);
            if (!bench::figures().count(k)) continue;
            const double g = bench::figures()[k];
            printf("%-16s %8d %12.1f %12.1f %8.2f\n", OP_NAMES[op], t, g, m, m > 0 ? g / m : 0.0);
            if (t == bench::n_all) break;
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    return bench::main(argc, argv, register_all, print_summary, 5);
}
