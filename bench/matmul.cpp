// Matrix products at the speech model's shapes: our CPU engine beside
// OpenBLAS cblas_sgemm on the same shapes, and matrix-vector products beside
// a vectorised read loop over a buffer far larger than the caches, all
// measured in the same run.

#include "vorn-alloc.h"
#include "vorn-backend.h"
#include "vorn-cpu.h"
#include "vorn.h"

#include "bench-figures.h"
#include "read-bound.h"

#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::figures;
using bench::fill;
using bench::key;
using bench::measure;
using bench::n_all;

// Weights k x m (m rows of k), activations k x n; C = W^T-rows times columns.
// The operands live in a CPU backend buffer, where a model's weights and its
// graph's activations live, not in context memory.
void BM_ours(benchmark::State & state, vorn_type type, int k, int m, int n, int threads) {
    vorn_init_params tp_params = {2 * vorn_tensor_overhead(), nullptr, true};
    vorn_context * tctx = vorn_init(tp_params);
    vorn_tensor * w = vorn_new_tensor_2d(tctx, type, k, m);
    vorn_tensor * x = vorn_new_tensor_2d(tctx, VORN_TYPE_F32, k, n);
    vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors_from_buft(tctx, vorn_backend_cpu_buffer_type());
    const size_t mem = (size_t) m * n * 4 + 4 * 1024 * 1024;
    vorn_init_params ip = {mem, nullptr, false};
    vorn_context * ctx = vorn_init(ip);
    std::vector<float> tmp((size_t) k * m);
    fill(tmp.data(), tmp.size(), 1);
    if (type == VORN_TYPE_F16) {
        vorn_cpu_fp32_to_fp16(tmp.data(), (vorn_fp16_t *) w->data, (int64_t) tmp.size());
    } else {
        memcpy(w->data, tmp.data(), tmp.size() * 4);
    }
    fill((float *) x->data, (size_t) k * n, 2);
    vorn_tensor * y = vorn_mul_mat(ctx, w, x);
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, y);

    vorn_threadpool_params tpp = vorn_threadpool_params_default(threads);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    vorn_cplan plan = vorn_graph_plan(g, threads, tp);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    const double seconds = measure(state, threads, [&] { vorn_graph_compute(g, &plan); });
    const double flops = 2.0 * k * m * n;
    const double gflops = flops * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    const double gbs = (double) vorn_nbytes(w) * state.iterations() / seconds * 1e-9;
    state.counters["weights GB/s"] = gbs;
    bench::record(key(type == VORN_TYPE_F16 ? "ours f16" : "ours f32", k, m, n, threads), gflops, state);
    bench::record(key(type == VORN_TYPE_F16 ? "bw f16" : "bw f32", k, m, n, threads), gbs, state);

    vorn_threadpool_free(tp);
    vorn_free(ctx);
    vorn_backend_buffer_free(buf);
    vorn_free(tctx);
}

// Bytes a vectorised read loop takes per second over a buffer far larger
// than the caches (on 2 MiB pages, as the weights are), split over the
// threads: the bound of a product that only reads its weights.
void BM_read(benchmark::State & state, int threads) {
    bench::read_loop loop(256.0 * 1024 * 1024, threads);
    double seconds = 0;
    for (auto _ : state) {
        const double s = loop.pass();
        state.SetIterationTime(s);
        seconds += s;
    }
    const double gbs = 256.0 * 1024 * 1024 * state.iterations() / seconds * 1e-9;
    state.counters["GB/s"] = gbs;
    bench::record("read t=" + std::to_string(threads), gbs, state);
}

#if defined(__x86_64__)
// The most a core can do: 24 independent chains of 512-bit fused
// multiply-adds and nothing else. Every product's figure is to be read
// against this, OpenBLAS's included.
__attribute__((target("avx512f"))) double fma_peak_seconds(long reps) {
    __m512 a[24];
    for (int i = 0; i < 24; i++) a[i] = _mm512_setzero_ps();
    __m512 x = _mm512_set1_ps(1.0000001f);
    const __m512 y = _mm512_set1_ps(0.9999999f);
    bench::stopwatch sw;
    sw.start();
    for (long k = 0; k < reps; k++) {
        #pragma GCC unroll 24
        for (int i = 0; i < 24; i++) a[i] = _mm512_fmadd_ps(x, y, a[i]);
        __asm__ volatile("" : "+v"(x));
    }
    sw.stop();
    for (int i = 0; i < 24; i++) benchmark::DoNotOptimize(a[i]);
    return sw.cpu;
}

void BM_fma_peak(benchmark::State & state) {
    if (!__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    const long reps = 1000000;
    double seconds = 0;
    for (auto _ : state) seconds += fma_peak_seconds(reps);
    const double gflops = 24.0 * 32.0 * (double) reps * (double) state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    bench::record("fma peak", gflops, state);
}
#endif

// One thread, and every CPU the process may use when that is more than one.
std::vector<int> thread_counts() {
    return n_all > 1 ? std::vector<int>{1, n_all} : std::vector<int>{1};
}

struct shape { int k, m; };
// encoder weights (k inputs x m outputs)
const shape enc[] = {{384, 384}, {384, 1536}, {1536, 384}, {1024, 1024}};

void register_all() {
#if defined(__x86_64__)
    benchmark::RegisterBenchmark("fma-peak/t1", BM_fma_peak)->Unit(benchmark::kMillisecond)->MinTime(0.2);
#endif
    for (int threads : thread_counts()) {
        for (const shape & s : enc) {
            for (int n : {1500, 1, 5, 2, 8}) {
                for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
                    const std::string name = std::string("ours/") + vorn_type_name(type) + "/" + std::to_string(s.k) + "x" +
                                             std::to_string(s.m) + "/n" + std::to_string(n) + "/t" + std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(), BM_ours, type, s.k, s.m, n, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
                }
#if defined(VORN_BENCH_OPENBLAS)
                if (n == 1) {
                    const std::string gv = std::string("sgemv/") + std::to_string(s.k) + "x" + std::to_string(s.m) + "/t" + std::to_string(threads);
                    if (bench::wanted(gv)) benchmark::RegisterBenchmark(gv.c_str(), bench::openblas_sgemv, s.k, s.m, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
                }
                const std::string name = std::string("openblas/sgemm/") + std::to_string(s.k) + "x" + std::to_string(s.m) + "/n" +
                                         std::to_string(n) + "/t" + std::to_string(threads);
                if (bench::wanted(name)) benchmark::RegisterBenchmark(name.c_str(), bench::openblas_sgemm, s.k, s.m, n, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
#endif
            }
        }
        // a matrix-vector product whose weights (64 MiB of F16) do not fit in the caches
        const std::string big = "ours/f16/4096x8192/n1/t" + std::to_string(threads);
        benchmark::RegisterBenchmark(big.c_str(), BM_ours, VORN_TYPE_F16, 4096, 8192, 1, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
        // five beams through the larger models' longest rows (a feed-forward
        // down projection, 5,120 halves)
        const std::string beams = "ours/f16/5120x1280/n5/t" + std::to_string(threads);
        benchmark::RegisterBenchmark(beams.c_str(), BM_ours, VORN_TYPE_F16, 5120, 1280, 5, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
        // and its F32 form (128 MiB)
        const std::string big32 = "ours/f32/4096x8192/n1/t" + std::to_string(threads);
        benchmark::RegisterBenchmark(big32.c_str(), BM_ours, VORN_TYPE_F32, 4096, 8192, 1, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
#if defined(VORN_BENCH_OPENBLAS)
        const std::string gv = "sgemv/4096x8192/t" + std::to_string(threads);
        if (bench::wanted(gv)) benchmark::RegisterBenchmark(gv.c_str(), bench::openblas_sgemv, 4096, 8192, threads)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
#endif
        const std::string rd = "read/256MiB/t" + std::to_string(threads);
        benchmark::RegisterBenchmark(rd.c_str(), BM_read, threads)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
    }
}

double figure(const std::string & k) {
    auto & f = figures();
    return f.count(k) ? f[k] : 0.0;
}

void print_summary() {
    printf("\n(one thread: per CPU second of the calling thread; all threads: per wall second)\n");
    printf("(openblas: its kernel as this environment configures it; avx512: OPENBLAS_CORETYPE=SkylakeX; ratio: ours / the faster)\n");
    if (figures().count("fma peak")) {
        printf("(one core's peak: 24 chains of 512-bit fused multiply-adds alone, %.1f GFLOP/s)\n", figure("fma peak"));
    }
    printf("%-34s %10s %10s %10s %8s\n", "shape (k x m, columns, threads)", "ours", "openblas", "avx512", "ratio");
    for (int threads : thread_counts()) {
        for (const shape & s : enc) {
            for (int n : {1500, 1, 5, 2, 8}) {
                const double blas = figure(key("openblas", s.k, s.m, n, threads));
                const double blas512 = figure(key("openblas-avx512", s.k, s.m, n, threads));
                const double best = blas > blas512 ? blas : blas512;
                for (const char * t : {"ours f32", "ours f16"}) {
                    const std::string k = key(t, s.k, s.m, n, threads);
                    if (!figures().count(k)) continue;
                    printf("%-34s %10.1f %10.1f %10.1f %8.2f  GFLOP/s %s\n", k.c_str() + 5, figure(k), blas, blas512,
                           best > 0 ? figure(k) / best : 0.0, t + 5);
                }
            }
        }
    }
    printf("\n(matrix-vector: weight bytes read per second; read loop: the bytes a vectorised read loop reads per second,\n"
           " over a buffer far larger than the caches; sgemv: OpenBLAS on the F32 weights of the shape)\n");
    printf("%-34s %10s %10s %10s %10s %8s\n", "matrix-vector weights read", "GB/s", "read loop", "sgemv", "sgemv512", "/read");
    for (int threads : thread_counts()) {
        const double m = figure("read t=" + std::to_string(threads));
        for (const shape & s : {shape{384, 384}, shape{384, 1536}, shape{1536, 384}, shape{1024, 1024}, shape{4096, 8192}}) {
            for (const char * t : {"bw f32", "bw f16"}) {
                const std::string k = key(t, s.k, s.m, 1, threads);
                if (!figures().count(k)) continue;
                printf("%-34s %10.1f %10.1f %10.1f %10.1f %8.2f  %s\n", k.c_str() + 7, figure(k), m,
                       figure(key("sgemv bw", s.k, s.m, 1, threads)), figure(key("sgemv-avx512 bw", s.k, s.m, 1, threads)),
                       m > 0 ? figure(k) / m : 0.0, t + 3);
            }
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    // five rounds: each figure in the table the median of five runs
    // alternating with its bounds'
    return bench::main(argc, argv, register_all, print_summary, 5);
}
