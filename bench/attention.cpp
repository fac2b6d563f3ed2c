// Attention of the speech model on the CPU: the fused kernel against the
// separate matrix products and softmax, at the encoder's shape (1500
// positions, 6 heads of 64) and the decoder's (one query over 1500 keys),
// keys and values in half precision as the caches hold them.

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

void attention(benchmark::State & state, int64_t n_query, bool fused) {
    graph_run run(256u << 20);
    run.ready(build(run.ctx, n_query, fused), (int) state.range(0));
    for (auto _ : state) {
        run.compute();
    }
    // multiply-adds of the two products: scores and weighted values
    const double flops = 2.0 * 2.0 * (double) (D * KV * n_query * H);
    state.counters["GFLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_encoder_fused(benchmark::State & s)   { attention(s, KV, true); }
void BM_encoder_unfused(benchmark::State & s) { attention(s, KV, false); }
void BM_decoder_fused(benchmark::State & s)   { attention(s, 1, true); }
void BM_decoder_unfused(benchmark::State & s) { attention(s, 1, false); }

} // namespace

BENCHMARK(BM_encoder_fused)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_encoder_unfused)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decoder_fused)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_decoder_unfused)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
