// Repacked against plain quantised weights on the CPU: matrix-vector (1
// column) and matrix-matrix (1500 columns) products at the demo model's and
// the base model's matrix shapes, one thread and all threads, as GFLOP/s and
// GB/s of weights read (1 column) beside a vectorised read loop over as many
// bytes on as many threads, run right after each product. Every type the repack buffer may take is placed there: where the
// layout choice offers no layout for this processor (no kernels of its own
// here) the weight stays plain in it, and the row says so. The portable
// group kernels are also timed alone (a layout forced on), for what they
// would cost.

#include "vorn-cpu.h"
#include "vorn.h"
#include "vorn-alloc.h"
#include "vorn-backend.h"
#include "vorn-cpu/repack/repack.h"

#include "bench-figures.h"
#include "read-bound.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::figures;
using bench::measure;

const vorn_type types[] = {VORN_TYPE_F16,  VORN_TYPE_Q8_0, VORN_TYPE_Q4_0, VORN_TYPE_Q4_K,
                           VORN_TYPE_Q5_K, VORN_TYPE_Q6_K, VORN_TYPE_IQ4_NL};

// one thread, and every usable CPU when there are more
std::vector<int> thread_counts() {
    return bench::n_all > 1 ? std::vector<int>{1, bench::n_all} : std::vector<int>{1};
}

struct shape { int k, m; };
// demo model (state 256, MLP 1024) and base model (state 512, MLP 2048)
const shape shapes[] = {{256, 256}, {256, 1024}, {1024, 256}, {512, 512}, {512, 2048}, {2048, 512}};

std::string fig(const char * what, bool repacked, vorn_type t, const shape & s, int n, int threads) {
    return std::string(what) + (repacked ? " repack " : " plain  ") + vorn_type_name(t) + " " + std::to_string(s.k) + "x" +
           std::to_string(s.m) + " n=" + std::to_string(n) + " t=" + std::to_string(threads);
}

// The layout each repacked case's weight took, by its "bw" figure's key.
std::map<std::string, std::string> & layout_names() {
    static std::map<std::string, std::string> m;
    return m;
}

std::vector<uint8_t> weights(vorn_type type, int k, int m) {
    std::vector<uint8_t> w(vorn_row_size(type, k) * (size_t) m);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> row(k);
    for (int r = 0; r < m; r++) {
        for (auto & v : row) v = g(rng);
        vorn_quantize_chunk(type, row.data(), w.data() + r * vorn_row_size(type, k), 0, 1, k, nullptr);
    }
    return w;
}

void BM_product(benchmark::State & state, bool repacked, vorn_type type, shape s, int n, int threads) {
    vorn_init_params wp = {4 * vorn_tensor_overhead(), nullptr, true};
    vorn_context * wctx = vorn_init(wp);
    vorn_tensor * w = vorn_new_tensor_2d(wctx, type, s.k, s.m);
    vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors_from_buft(
        wctx, repacked ? vorn_backend_cpu_repack_buffer_type() : vorn_backend_cpu_buffer_type());
    const std::vector<uint8_t> bytes = weights(type, s.k, s.m);
    vorn_backend_tensor_set(w, bytes.data(), 0, bytes.size());
    if (repacked) {
        // the layout the buffer gave the weight ("plain": none offered here)
        const vorn::cpu::repack::layout * L = w->extra ? vorn_repack_layout_of_traits((vorn::cpu::tensor_traits *) w->extra) : nullptr;
        layout_names()[fig("bw", true, type, s, n, threads)] = L ? L->name : "plain";
    }

    vorn_init_params ip = {(size_t) s.k * n * 4 + (size_t) s.m * n * 4 + 4 * 1024 * 1024, nullptr, false};
    vorn_context * ctx = vorn_init(ip);
    vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, s.k, n);
    bench::fill((float *) x->data, (size_t) s.k * n, 2);
    vorn_tensor * y = vorn_mul_mat(ctx, w, x);
    vorn_cgraph * g = vorn_new_graph(ctx);
    vorn_build_forward_expand(g, y);
    vorn_threadpool_params tpp = vorn_threadpool_params_default(threads);
    vorn_threadpool * tp = vorn_threadpool_new(&tpp);
    vorn_cplan plan = vorn_graph_plan(g, threads, tp);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    const double seconds = measure(state, threads, [&] { vorn_graph_compute(g, &plan); });
    const double gflops = 2.0 * s.k * s.m * n * state.iterations() / seconds * 1e-9;
    const double gbs = (double) bytes.size() * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    state.counters["weights GB/s"] = gbs;
    bench::record(fig("flops", repacked, type, s, n, threads), gflops, state);
    bench::record(fig("bw", repacked, type, s, n, threads), gbs, state);
    if (n == 1) {
        // the bound of a matrix-vector product: a read loop over its weights'
        // bytes on as many threads, right after it, from whatever caches
        // hold them as they hold the weights
        const double rs = bench::read_pass_seconds((double) bytes.size(), threads);
        bench::record(fig("read", false, type, s, n, threads), rs > 0 ? (double) bytes.size() / rs * 1e-9 : 0.0, state);
    }
    vorn_threadpool_free(tp);
    vorn_free(ctx);
    vorn_backend_buffer_free(buf);
    vorn_free(wctx);
}

// The portable gemm of a layout alone, one thread, 1500 activation rows.
void BM_portable_gemm(benchmark::State & state, vorn::cpu::repack::layout_id id, shape s) {
    using namespace vorn::cpu::repack;
    const layout & L = layout_of(id);
    const int n = 1500 / 4 * 4;
    const std::vector<uint8_t> plain = weights(L.type, s.k, s.m);
    vorn_tensor t = {};
    t.type = L.type;
    t.ne[0] = s.k; t.ne[1] = s.m; t.ne[2] = t.ne[3] = 1;
    std::vector<uint8_t> packed(plain.size());
    pack_tensor(L, &t, packed.data(), plain.data(), plain.size());
    std::vector<float> x((size_t) s.k * n);
    bench::fill(x.data(), x.size(), 3);
    const size_t arow = vorn_row_size(L.act, s.k);
    std::vector<uint8_t> act(arow * n);
    for (int y = 0; y < n / 4; y++) L.quantize_mat(x.data() + (size_t) 4 * y * s.k, act.data() + 4 * arow * y, s.k);
    std::vector<float> out((size_t) n * s.m);
    const double seconds = measure(state, 1, [&] { L.gemm_generic(s.k, out.data(), s.m, packed.data(), act.data(), n, s.m); });
    const double gflops = 2.0 * s.k * s.m * n * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    bench::record(std::string("portable gemm ") + L.name + " " + std::to_string(s.k) + "x" + std::to_string(s.m), gflops, state);
}

void register_all() {
    for (int threads : thread_counts()) {
        for (vorn_type t : types) {
            for (const shape & s : shapes) {
                for (int n : {1, 1500}) {
                    for (bool rp : {false, true}) {
                        if (rp && t == VORN_TYPE_F16) continue; // no group layout: the plain product is it
                        const std::string name = std::string(rp ? "repack/" : "plain/") + vorn_type_name(t) + "/" +
                                                 std::to_string(s.k) + "x" + std::to_string(s.m) + "/n" +
                                                 std::to_string(n) + "/t" + std::to_string(threads);
                        benchmark::RegisterBenchmark(name.c_str(), BM_product, rp, t, s, n, threads)
                            ->Unit(benchmark::kMillisecond)->MinTime(n == 1 ? 0.2 : 0.3);
                    }
                }
            }
        }
    }
    using namespace vorn::cpu::repack;
    for (layout_id id : {Q4_0_4x8, Q8_0_4x8, Q4_K_8x8}) {
        benchmark::RegisterBenchmark((std::string("portable-gemm/") + layout_of(id).name + "/512x2048").c_str(),
                                     BM_portable_gemm, id, shape{512, 2048})->Unit(benchmark::kMillisecond)->MinTime(0.3);
    }
}

void print_summary() {
    auto & f = figures();
    printf("\n(one thread: per CPU second of the calling thread; all threads: per wall second)\n");
    for (int threads : thread_counts()) {
        printf("\nthreads %d\n", threads);
        printf("%-30s %9s %9s %9s %-10s %9s %9s %9s\n", "product", "plain", "repack", "ratio", "layout", "GB/s rp", "read", "/read");
        for (vorn_type t : types) {
            for (const shape & s : shapes) {
                for (int n : {1, 1500}) {
                    const char * what = n == 1 ? "bw" : "flops";
                    const std::string kp = fig(what, false, t, s, n, threads), kr = fig(what, true, t, s, n, threads);
                    const std::string kb = fig("bw", true, t, s, n, threads);
                    if (!f.count(kp)) continue;
                    const double p = f[kp];
                    if (!f.count(kr)) {
                        // F16: no layout exists, the plain product is the only one
                        printf("%-30s %9.2f %9s %9s %-10s\n", kp.c_str() + strlen(what) + 8, p, "-", "-", "none");
                        continue;
                    }
                    const std::string kd = fig("read", false, t, s, n, threads);
                    const double r = f[kr], b = f.count(kb) ? f[kb] : 0, rd = n == 1 && f.count(kd) ? f[kd] : 0;
                    const std::string & L = layout_names()[kb];
                    printf("%-30s %9.2f %9.2f %9.2f %-10s %9.2f", kp.c_str() + strlen(what) + 8, p, r, p > 0 ? r / p : 0.0,
                           L.c_str(), b);
                    if (rd > 0) {
                        printf(" %9.2f %9.2f\n", rd, b / rd);
                    } else {
                        printf(" %9s %9s\n", "-", "-"); // a product of many columns: its bound is no read
                    }
                }
            }
        }
    }
    printf("\n(n=1 rows: weights GB/s, read: the read loop over their bytes; n=1500 rows: GFLOP/s; layout \"plain\": the buffer offered none here)\n");
    for (const auto & [k, v] : f) {
        if (k.rfind("portable gemm", 0) == 0) printf("%-40s %9.2f GFLOP/s (one thread)\n", k.c_str(), v);
    }
    printf("load average: %s\n", bench::load_average().c_str());
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    return bench::main(argc, argv, register_all, print_summary);
}
