// Attention of the speech model on the CPU: the fused kernel against the
// separate matrix products and softmax, at the encoder's shape (1500
// positions, 6 heads of 64) and the decoder's (one query over 1500 keys),
// keys and values in half precision as the caches hold them. One thread and
// every CPU the process may use; the closing table gives the medians of five
// rounds that alternate the two forms, and their ratio.

#include "bench-figures.h"
#include "graph-run.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t D = 64, H = 6, KV = 1500;

void fill(vorn_tensor * t) {
    const int64_t n = vorn_nelements(t);
    uint64_t s = 12345;
    for (int64_t i = 0; i < n; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const float v = (float) ((double) (s >> 40) / 16777216.0 * 2.0 - 1.0);
        if (t->type == VORN_TYPE_F32) ((float *) t->data)[i] = v;
        else ((vorn_fp16_t *) t->data)[i] = vorn_fp32_to_fp16(v);
    }
}

// Attention of n_query rows per head over KV keys, fused or as the separate
// products and softmax of the unfused caches.
vorn_tensor * build(vorn_context * ctx, int64_t n_query, bool fused) {
    vorn_tensor * q = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, D, n_query, H);
    vorn_tensor * k = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, D, KV, H);
    fill(q);
    fill(k);
    const float scale = 1.0f / std::sqrt((float) D);
    if (fused) {
        vorn_tensor * v = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, D, KV, H);
        fill(v);
        return vorn_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    }
    // the unfused caches hold the values transposed, positions innermost
    vorn_tensor * vt = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, KV, D, H);
    fill(vt);
    vorn_tensor * kq = vorn_mul_mat(ctx, k, q);
    vorn_tensor * s = vorn_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    return vorn_cont(ctx, vorn_permute(ctx, vorn_mul_mat(ctx, vt, s), 0, 2, 1, 3));
}

const char * shape_name(int64_t n_query) {
    return n_query == 1 ? "decoder" : "encoder";
}

std::string figure_key(int64_t n_query, bool fused, int threads) {
    return std::string(shape_name(n_query)) + (fused ? " fused" : " unfused") + " t=" + std::to_string(threads);
}

void attention(benchmark::State & state, int64_t n_query, bool fused, int threads) {
    graph_run run(256u << 20);
    run.ready(build(run.ctx, n_query, fused), threads);
    const double seconds = bench::measure(state, threads, [&] { run.compute(); });
    // multiply-adds of the two products: scores and weighted values
    const double flops = 2.0 * 2.0 * (double) (D * KV * n_query * H);
    state.counters["GFLOP/s"] = flops * (double) state.iterations() / seconds * 1e-9;
    bench::record(figure_key(n_query, fused, threads), seconds / (double) state.iterations() * 1e6);
}

std::vector<int> thread_counts() {
    return bench::n_all > 1 ? std::vector<int>{1, bench::n_all} : std::vector<int>{1};
}

void register_all() {
    for (int threads : thread_counts()) {
        for (int64_t n_query : {KV, (int64_t) 1}) {
            for (bool fused : {true, false}) {
                const std::string name = std::string(shape_name(n_query)) + (fused ? "/fused" : "/unfused") + "/t" +
                                         std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), attention, n_query, fused, threads)
                    ->Unit(n_query == 1 ? benchmark::kMicrosecond : benchmark::kMillisecond)
                    ->MinTime(0.2);
            }
        }
    }
}

void print_summary() {
    printf("\n(one thread: CPU time of the calling thread; all threads: wall time;\n"
           " ratio: unfused / fused, above 1 where the fused form is faster)\n");
    printf("%-24s %12s %12s %8s\n", "attention", "fused us", "unfused us", "ratio");
    auto & f = bench::figures();
    for (int threads : thread_counts()) {
        for (int64_t n_query : {KV, (int64_t) 1}) {
            const std::string kf = figure_key(n_query, true, threads), ku = figure_key(n_query, false, threads);
            if (!f.count(kf) || !f.count(ku)) continue;
            printf("%-24s %12.1f %12.1f %8.2f\n",
                   (std::string(shape_name(n_query)) + " t=" + std::to_string(threads)).c_str(), f[kf], f[ku], f[ku] / f[kf]);
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    return bench::main(argc, argv, register_all, print_summary, 5);
}
