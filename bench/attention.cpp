// Attention of the speech model on the CPU: the fused kernel against the
// separate matrix products and softmax, at the encoder's shape (1500
// positions, 6 heads of 64) and the decoder's (one query over 1500 keys),
// keys and values in half precision as the caches hold them. One thread and
// every CPU the process may use; the closing table gives the medians of five
// rounds that alternate the two forms, and their ratio.

#include "bench-figures.h"
#include "graph-run.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

// How the attention is computed: fused with single-precision accumulators
// (what the speech model asks for), fused with the default half-precision
// accumulator, or as the separate products and softmax.
enum class form { fused, fused_half, unfused };

const char * form_name(form f) {
    return f == form::fused ? "fused" : f == form::fused_half ? "fused-half" : "unfused";
}

// A cache as the speech model keeps it: one row of every head's D values
// per position, viewed as D x KV x H (a head's rows D*H halves apart).
vorn_tensor * by_heads(vorn_context * ctx) {
    vorn_tensor * all = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, D * H, KV);
    fill(all);
    const size_t es = sizeof(vorn_fp16_t);
    return vorn_view_3d(ctx, all, D, KV, H, (size_t) (D * H) * es, (size_t) D * es, 0);
}

// Attention of n_query rows per head over KV keys.
vorn_tensor * build(vorn_context * ctx, int64_t n_query, form f) {
    vorn_tensor * q = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, D, n_query, H);
    vorn_tensor * k = by_heads(ctx);
    fill(q);
    const float scale = 1.0f / std::sqrt((float) D);
    if (f != form::unfused) {
        vorn_tensor * v = by_heads(ctx);
        vorn_tensor * out = vorn_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        if (f == form::fused) {
            vorn_flash_attn_ext_set_prec(out, VORN_PREC_F32);
        }
        return out;
    }
    // the unfused caches hold the values transposed, positions innermost
    vorn_tensor * vt = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, KV, D, H);
    fill(vt);
    vorn_tensor * kq = vorn_mul_mat(ctx, k, q);
    vorn_tensor * sm = vorn_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    return vorn_cont(ctx, vorn_permute(ctx, vorn_mul_mat(ctx, vt, sm), 0, 2, 1, 3));
}

// The encoder's self-attention, the decoder's cross-attention for one
// sequence and for five beams.
const int64_t query_counts[] = {KV, 1, 5};

std::string shape_name(int64_t n_query) {
    return n_query == KV ? "encoder" : n_query == 1 ? "decoder" : "decoder x" + std::to_string(n_query);
}

std::string figure_key(int64_t n_query, form f, int threads) {
    return shape_name(n_query) + " " + form_name(f) + " t=" + std::to_string(threads);
}

void attention(benchmark::State & state, int64_t n_query, form f, int threads) {
    graph_run run(256u << 20);
    run.ready(build(run.ctx, n_query, f), threads);
    const double seconds = bench::measure(state, threads, [&] { run.compute(); });
    // multiply-adds of the two products: scores and weighted values
    const double flops = 2.0 * 2.0 * (double) (D * KV * n_query * H);
    state.counters["GFLOP/s"] = flops * (double) state.iterations() / seconds * 1e-9;
    bench::record(figure_key(n_query, f, threads), seconds / (double) state.iterations() * 1e6, state);
}

std::vector<int> thread_counts() {
    return bench::n_all > 1 ? std::vector<int>{1, bench::n_all} : std::vector<int>{1};
}

void register_all() {
    for (int threads : thread_counts()) {
        for (int64_t n_query : query_counts) {
            for (form f : {form::fused, form::fused_half, form::unfused}) {
                std::string name = shape_name(n_query) + "/" + form_name(f) + "/t" + std::to_string(threads);
                std::replace(name.begin(), name.end(), ' ', '-');
                benchmark::RegisterBenchmark(name.c_str(), attention, n_query, f, threads)
                    ->Unit(n_query == KV ? benchmark::kMillisecond : benchmark::kMicrosecond)
                    ->MinTime(0.2);
            }
        }
    }
}

void print_summary() {
    printf("\n(one thread: CPU time of the calling thread; all threads: wall time; fused: single-precision\n"
           " accumulators, as the speech model asks; fused-half: the default half-precision accumulator;\n"
           " ratio: unfused / fused, above 1 where the fused form is faster)\n");
    printf("%-24s %12s %12s %12s %8s\n", "attention (us)", "fused", "fused-half", "unfused", "ratio");
    auto & fig = bench::figures();
    for (int threads : thread_counts()) {
        for (int64_t n_query : query_counts) {
            const std::string kf = figure_key(n_query, form::fused, threads);
            const std::string kh = figure_key(n_query, form::fused_half, threads);
            const std::string ku = figure_key(n_query, form::unfused, threads);
            if (!fig.count(kf) || !fig.count(ku)) continue;
            printf("%-24s %12.1f %12.1f %12.1f %8.2f\n", (shape_name(n_query) + " t=" + std::to_string(threads)).c_str(),
                   fig[kf], fig.count(kh) ? fig[kh] : 0.0, fig[ku], fig[ku] / fig[kf]);
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    return bench::main(argc, argv, register_all, print_summary, 5);
}
