// Quantised matrix products on the CPU: matrix-vector products (1 and 5
// columns) over weights of 64 MiB and more, as GB/s of weights read beside
// a vectorised read loop over as many bytes, the two alternating pass by
// pass, at one thread; and matrix-matrix products at the encoder's shapes (1500 columns;
// 384 and 1536 wide for the 32-value formats, 1024 and 1536 for the K
// formats) as GFLOP/s beside the F16 product of the same shape, all in the
// same run.

#include "vorn-cpu.h"
#include "vorn.h"

#include "bench-figures.h"
#include "read-bound.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::figures;
using bench::measure;

const vorn_type types[] = {VORN_TYPE_F16,  VORN_TYPE_Q8_0, VORN_TYPE_Q4_0, VORN_TYPE_Q5_0,  VORN_TYPE_IQ4_NL,
                           VORN_TYPE_Q2_K, VORN_TYPE_Q3_K, VORN_TYPE_Q4_K, VORN_TYPE_Q5_K, VORN_TYPE_Q6_K, VORN_TYPE_IQ4_XS};

bool k_format(vorn_type t) { return vorn_blck_size(t) == 256; }

std::string fig(const char * what, vorn_type t, int k, int m, int n, int threads) {
    return std::string(what) + " " + vorn_type_name(t) + " " + std::to_string(k) + "x" + std::to_string(m) + " n=" +
           std::to_string(n) + " t=" + std::to_string(threads);
}

// The widest product timed against the read loop: a matrix-vector product
// reads its weights once per call and is bound by memory.
constexpr int max_mv_columns = 5;

// A matrix-vector product on one thread against its bound, a vectorised read
// loop over as many bytes from a buffer of its own (both far beyond the
// caches, or both within them for the in-cache figures), alternating every iteration: each iteration is a round of one
// product and one read pass, each on the calling thread's CPU clock, so that
// a change of load between them moves both. The figures are the medians of
// the rounds, the ratio the median of the rounds' ratios. A round of a few
// microseconds is `reps` passes of each, so that reading the clocks costs
// nothing beside them.
template <typename F>
void mv_against_read(benchmark::State & state, vorn_type type, int k, int m, int n, size_t wbytes, int reps, F && product) {
    const size_t rbytes = (wbytes + 127) / 128 * 128;
    bench::huge_buffer buf(rbytes);
    for (size_t i = 0; i < rbytes; i++) buf.data()[i] = (uint8_t) (i * 131 + 7);
    auto read = [&] {
        for (int r = 0; r < reps; r++) benchmark::DoNotOptimize(bench::read_all(buf.data(), rbytes));
    };
    auto product_reps = [&] {
        for (int r = 0; r < reps; r++) product();
    };
    product();
    read();
    std::vector<double> ours, bound, ratio;
    for (auto _ : state) {
        bench::stopwatch a, b;
        a.start();
        product_reps();
        a.stop();
        b.start();
        read();
        b.stop();
        if (a.cpu <= 0 || b.cpu <= 0) continue;
        ours.push_back((double) wbytes * reps / a.cpu * 1e-9);
        bound.push_back((double) rbytes * reps / b.cpu * 1e-9);
        ratio.push_back(ours.back() / bound.back());
    }
    const double gbs = bench::median(ours), rgbs = bench::median(bound);
    state.counters["weights GB/s"] = gbs;
    state.counters["read GB/s"] = rgbs;
    state.counters["rounds"] = (double) ratio.size();
    bench::record(fig("bw", type, k, m, n, 1), gbs, state);
    bench::record(fig("read", type, k, m, n, 1), rgbs, state);
    bench::record(fig("ratio", type, k, m, n, 1), bench::median(ratio), state);
    bench::record(fig("rounds", type, k, m, n, 1), (double) ratio.size(), state);
}

// Weights k x m of type t from Gaussian values, activations k x n.
void BM_product(benchmark::State & state, vorn_type type, int k, int m, int n, int threads) {
    const size_t wbytes = vorn_row_size(type, k) * (size_t) m;
    vorn_init_params ip = {wbytes + (size_t) k * n * 4 + (size_t) m * n * 4 + 4 * 1024 * 1024, nullptr, false};
    vorn_context * ctx = vorn_init(ip);
    vorn_tensor * w = vorn_new_tensor_2d(ctx, type, k, m);
    vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, k, n);
    {
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 0.05f);
        std::vector<float> row(k);
        // 61 distinct rows, repeated: the importance-searching quantisers
        // would take minutes over 64 MiB, and the speed does not depend on
        // which rows repeat
        const int distinct = 61;
        for (int r = 0; r < m; r++) {
            char * dst = (char *) w->data + r * w->nb[1];
            if (r >= distinct) {
                memcpy(dst, (const char *) w->data + (r % distinct) * w->nb[1], w->nb[1]);
                continue;
            }
            for (auto & v : row) v = g(rng);
            if (type == VORN_TYPE_F16) {
                vorn_cpu_fp32_to_fp16(row.data(), (vorn_fp16_t *) dst, k);
            } else {
                vorn_quantize_chunk(type, row.data(), dst, 0, 1, k, nullptr);
            }
        }
        bench::fill((float *) x->data, (size_t) k * n, 2);
    }
    vorn_tensor * y = vorn_mul_mat(ctx, w, x);
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, y);
    vorn_threadpool_params tpp = vorn_threadpool_params_default(threads);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    vorn_cplan plan = vorn_graph_plan(g, threads, tp);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    if (n <= max_mv_columns) {
        const int reps = wbytes < (4u << 20) ? 16 : 1;
        mv_against_read(state, type, k, m, n, wbytes, reps, [&] { vorn_graph_compute(g, &plan); });
        vorn_threadpool_free(tp);
        vorn_free(ctx);
        return;
    }
    const double seconds = measure(state, threads, [&] { vorn_graph_compute(g, &plan); });
    const double gflops = 2.0 * k * m * n * state.iterations() / seconds * 1e-9;
    const double gbs = (double) wbytes * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    state.counters["weights GB/s"] = gbs;
    bench::record(fig("flops", type, k, m, n, threads), gflops, state);
    bench::record(fig("bw", type, k, m, n, threads), gbs, state);
    vorn_threadpool_free(tp);
    vorn_free(ctx);
}

constexpr int K_MV = 4096;

// Rows that make at least 64 MiB of weights of type t at K_MV values per row.
int mv_rows(vorn_type t) {
    const size_t row = vorn_row_size(t, K_MV);
    return (int) (((64u << 20) + row - 1) / row + 255) / 256 * 256;
}

// Rows that make about 256 KiB of weights: with the read loop's buffer as
// large, both stay in a core's second-level cache, which shows the
// product's own speed apart from the memory's.
int mv_cached_rows(vorn_type t) {
    const size_t row = vorn_row_size(t, K_MV);
    return (int) (((256u << 10) / row + 15) / 16 * 16);
}

struct shape { int k, m; };
// the encoder's products: 32-value formats at the demo model's widths (256,
// MLP 1024) and the next size's (384, MLP 1536), K formats at widths of
// whole super-blocks
const shape enc32[] = {{256, 256}, {256, 1024}, {1024, 256}, {384, 384}, {384, 1536}, {1536, 384}};
constexpr int n_enc32 = sizeof enc32 / sizeof enc32[0];

// one thread, and every usable CPU when there are more
std::vector<int> thread_counts() {
    return bench::n_all > 1 ? std::vector<int>{1, bench::n_all} : std::vector<int>{1};
}
const shape enc256[] = {{1024, 1024}, {1536, 1536}};

void register_all() {
    for (vorn_type t : types) {
        for (int n : {1, 5}) {
            const std::string name = std::string("mv/") + vorn_type_name(t) + "/" + std::to_string(K_MV) + "x" +
                                     std::to_string(mv_rows(t)) + "/n" + std::to_string(n) + "/t1";
            benchmark::RegisterBenchmark(name.c_str(), BM_product, t, K_MV, mv_rows(t), n, 1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
            const std::string cname = std::string("mv-cached/") + vorn_type_name(t) + "/" + std::to_string(K_MV) + "x" +
                                      std::to_string(mv_cached_rows(t)) + "/n" + std::to_string(n) + "/t1";
            benchmark::RegisterBenchmark(cname.c_str(), BM_product, t, K_MV, mv_cached_rows(t), n, 1)->Unit(benchmark::kMillisecond)->MinTime(0.3);
        }
    }
    for (int threads : thread_counts()) {
        for (vorn_type t : types) {
            for (const shape & s : enc32) {
                if (k_format(t)) continue;
                const std::string name = std::string("mm/") + vorn_type_name(t) + "/" + std::to_string(s.k) + "x" +
                                         std::to_string(s.m) + "/n1500/t" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), BM_product, t, s.k, s.m, 1500, threads)->Unit(benchmark::kMillisecond)->MinTime(0.3);
            }
            for (const shape & s : enc256) {
                if (!k_format(t) && t != VORN_TYPE_F16) continue;
                const std::string name = std::string("mm/") + vorn_type_name(t) + "/" + std::to_string(s.k) + "x" +
                                         std::to_string(s.m) + "/n1500/t" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), BM_product, t, s.k, s.m, 1500, threads)->Unit(benchmark::kMillisecond)->MinTime(0.3);
            }
        }
    }
}

void print_summary() {
    auto & f = figures();
    printf("\n(one thread: per CPU second of the calling thread; all threads: per wall second)\n");
    printf("(matrix-vector: product and read loop alternate pass by pass; GB/s and read loop are the medians of\n"
           " the rounds, ratio the median of the rounds' ratios)\n");
    printf("%-36s %10s %10s %8s %7s\n", "matrix-vector, weights read", "GB/s", "read loop", "ratio", "rounds");
    for (int (*rows)(vorn_type) : {mv_rows, mv_cached_rows}) {
        if (rows == mv_cached_rows) printf("(in cache: weights and read loop of %u KiB each)\n", 256u);
        for (vorn_type t : types) {
            for (int n : {1, 5}) {
                const std::string k = fig("bw", t, K_MV, rows(t), n, 1);
                if (!f.count(k)) continue;
                auto at = [&](const char * what) {
                    const std::string kw = fig(what, t, K_MV, rows(t), n, 1);
                    return f.count(kw) ? f[kw] : 0.0;
                };
                printf("%-36s %10.2f %10.2f %8.2f %7.0f\n", k.c_str() + 3, f[k], at("read"), at("ratio"), at("rounds"));
            }
        }
    }
    printf("\n%-36s %10s %10s %8s\n", "matrix-matrix, 1500 columns", "GFLOP/s", "f16", "ratio");
    for (int threads : thread_counts()) {
        for (const shape * set : {enc32, enc256}) {
            const int count = set == enc32 ? n_enc32 : 2;
            for (int i = 0; i < count; i++) {
                const shape & s = set[i];
                const std::string kf = fig("flops", VORN_TYPE_F16, s.k, s.m, 1500, threads);
                const double base = f.count(kf) ? f[kf] : 0;
                for (vorn_type t : types) {
                    const std::string k = fig("flops", t, s.k, s.m, 1500, threads);
                    if (f.count(k)) printf("%-36s %10.2f %10.2f %8.2f\n", k.c_str() + 6, f[k], base, base > 0 ? f[k] / base : 0.0);
                }
            }
        }
    }
    printf("load average: %s\n", bench::load_average().c_str());
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    return bench::main(argc, argv, register_all, print_summary);
}
