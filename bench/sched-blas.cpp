// The encoder's matrix products run through the scheduler as the speech
// library runs them (reset, allocate, compute), once with
// the BLAS backend before the CPU and once with the CPU alone, beside raw
// OpenBLAS cblas_sgemm on the same shapes in the same run.

#include "vorn-alloc.h"
#include "vorn-backend.h"
#include "vorn-cpu.h"
#include "vorn.h"
#ifdef VORN_USE_BLAS
#include "vorn-blas.h"
#endif

#include "bench-figures.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::figures;
using bench::fill;
using bench::key;
using bench::measure;
using bench::n_all;

// OpenBLAS keeps its thread count for the whole process, so a benchmark has to set its own or it
// inherits the previous one's. In a build without OpenBLAS this does nothing, and the cast keeps
// the unused parameter from raising a warning.
void set_threads(int threads) {
#if defined(VORN_BENCH_OPENBLAS)
    openblas_set_num_threads(threads);
#endif
    (void) threads;
}

// Weights k x m (m rows of k) in a host weights buffer, activations k x n.
void BM_sched(benchmark::State & state, bool with_blas, vorn_type type, int k, int m, int n, int threads) {
    set_threads(threads);
    std::vector<vorn_backend_t> backends;
#ifdef VORN_USE_BLAS
    // The comparison wants the products on BLAS wherever it can take them.
    vorn_blas_set_products(with_blas ? VORN_BLAS_PRODUCTS_ALWAYS : VORN_BLAS_PRODUCTS_AUTO);
    if (with_blas) {
        backends.push_back(vorn_backend_blas_init());
        vorn_backend_blas_set_n_threads(backends.back(), threads);
    }
#else
    // Returning here leaks nothing, since no backend, context or buffer exists yet. The benchmark
    // stays in the list and reports the error as its result.
    if (with_blas) {
        state.SkipWithError("built without BLAS");
        return;
    }
#endif
    // The CPU goes in last in both variants, so it stands behind BLAS when that is present and the
    // list is never empty.
    backends.push_back(vorn_backend_cpu_init());
    vorn_backend_cpu_set_n_threads(backends.back(), threads);
    vorn_backend_sched_t sched = vorn_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 64, false, true);

    // The final true makes a context that holds tensor descriptions without data. The memory for w
    // comes from wbuf, which is allocated for the tensors already in wctx, so w must be created
    // first.
    vorn_init_params wp = {4 * vorn_tensor_overhead(), nullptr, true};
    vorn_context * wctx = vorn_init(wp);
    vorn_tensor * w = vorn_new_tensor_2d(wctx, type, k, m);
    vorn_backend_buffer_t wbuf = vorn_backend_alloc_ctx_tensors_from_buft(wctx, vorn_backend_cpu_buffer_type());
    vorn_backend_buffer_set_usage(wbuf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> tmp((size_t) k * m);
    fill(tmp.data(), tmp.size(), 1);
    // Both types start from the same generated floats, so the F16 weights differ from the F32 ones
    // only by rounding. The else branch copies raw floats and therefore fits F32 alone;
    // register_all passes no other type.
    if (type == VORN_TYPE_F16) {
        std::vector<vorn_fp16_t> h(tmp.size());
        vorn_fp32_to_fp16_row(tmp.data(), h.data(), (int64_t) h.size());
        vorn_backend_tensor_set(w, h.data(), 0, h.size() * sizeof(vorn_fp16_t));
    } else {
        vorn_backend_tensor_set(w, tmp.data(), 0, tmp.size() * sizeof(float));
    }

    vorn_init_params gp = {16 * vorn_tensor_overhead() + vorn_graph_overhead(), nullptr, true};
    vorn_context * gctx = vorn_init(gp);
    vorn_tensor * x = vorn_new_tensor_2d(gctx, VORN_TYPE_F32, k, n);
    vorn_set_input(x);
    // The shared dimension k is summed away: k x m weights times k x n activations give an m x n
    // result.
    vorn_tensor * y = vorn_mul_mat(gctx, w, x);
    vorn_set_output(y);
    vorn_cgraph * g = vorn_new_graph(gctx);
    vorn_build_forward_expand(g, y);
    std::vector<float> xs((size_t) k * n);
    fill(xs.data(), xs.size(), 2);

    // The input is written once: each allocation of the same graph places it
    // at the same address, so the loop measures the scheduler and the product,
    // not the caller's upload.
    bool ok = vorn_backend_sched_alloc_graph(sched, g);
    // x has no memory until the graph has been allocated, so the upload can't come earlier.
    vorn_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
    void * x_data = x->data;
    // One timed pass. After a failure ok stays false and the later passes skip allocation and
    // compute. The address check guards the single upload: if x moved, the product would read
    // memory that was never filled, so the run counts as failed.
    auto run = [&] {
        vorn_backend_sched_reset(sched);
        ok = ok && vorn_backend_sched_alloc_graph(sched, g) && x->data == x_data;
        ok = ok && vorn_backend_sched_graph_compute(sched, g) == VORN_STATUS_SUCCESS;
    };
    const double seconds = measure(state, threads, run);
    // There is no return here, so the releases at the end still happen.
    if (!ok) {
        state.SkipWithError("the scheduler failed");
    }
    // Each of the m x n results takes k multiplications and k additions. For 256 x 1024 with 1500
    // columns that is 786,432,000 operations a pass, or 78.6 GFLOP/s at 10 ms. The leading 2.0
    // keeps the product in double; as int, 2 x 1024 x 1024 x 1500 would overflow.
    const double gflops = 2.0 * k * m * n * state.iterations() / seconds * 1e-9;
    state.counters["GFLOP/s"] = gflops;
    // print_summary looks the figures up by these exact words, so a change here must be made there
    // too.
    const char * what = with_blas ? (type == VORN_TYPE_F16 ? "blas f16" : "blas f32") : (type == VORN_TYPE_F16 ? "cpu f16" : "cpu f32");
    figures()[key(what, k, m, n, threads)] = gflops;
    // Shows which backend really took the product, which the benchmark's name alone can't tell. It
    // has to be read while the scheduler still exists.
    state.SetLabel(vorn_backend_name(vorn_backend_sched_get_tensor_backend(sched, y)));

    // The scheduler goes before the backends it was built on, and the weights buffer before the
    // context that describes its tensor.
    vorn_backend_sched_free(sched);
    vorn_free(gctx);
    vorn_backend_buffer_free(wbuf);
    vorn_free(wctx);
    for (vorn_backend_t b : backends) vorn_backend_free(b);
}

struct shape { int k, m; };
const shape enc[] = {{256, 256}, {256, 1024}, {1024, 256}, {384, 384}, {384, 1536}, {1536, 384}, {1024, 1024}};
const int n_cols = 1500;

// Registers the raw product and the four scheduled variants of one shape and thread count next to
// each other, so that the figures to be compared are measured close together.
void register_all() {
    for (int threads : {1, 4, n_all}) {
        for (const shape & s : enc) {
            const std::string tail = std::to_string(s.k) + "x" + std::to_string(s.m) + "/n" + std::to_string(n_cols) +
                                     "/t" + std::to_string(threads);
#if defined(VORN_BENCH_OPENBLAS)
            benchmark::RegisterBenchmark(("openblas/sgemm/" + tail).c_str(), bench::openblas_sgemm, s.k, s.m, n_cols, threads)
                ->Unit(benchmark::kMillisecond)->MinTime(0.3);
#endif
            for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
                const std::string t = vorn_type_name(type);
                benchmark::RegisterBenchmark(("sched/blas+cpu/" + t + "/" + tail).c_str(), BM_sched, true, type, s.k, s.m,
                                             n_cols, threads)->Unit(benchmark::kMillisecond)->MinTime(0.3);
                benchmark::RegisterBenchmark(("sched/cpu/" + t + "/" + tail).c_str(), BM_sched, false, type, s.k, s.m,
                                             n_cols, threads)->Unit(benchmark::kMillisecond)->MinTime(0.3);
            }
        }
    }
}

void print_summary() {
    auto & f = figures();
    // Checking count first keeps operator[] from adding empty entries. A case that was filtered
    // out or not built shows as 0.0.
    auto get = [&](const std::string & k) { return f.count(k) ? f[k] : 0.0; };
    printf("\nGFLOP/s through the scheduler beside raw cblas_sgemm (one thread: per CPU second; all: per wall second)\n");
    printf("%-30s %9s %9s %9s %9s %9s %9s %9s\n", "shape (k x m, n, threads)", "sgemm", "blas f32", "ratio", "cpu f32",
           "ratio", "blas f16", "cpu f16");
    for (int threads : {1, 4, n_all}) {
        for (const shape & s : enc) {
            const double raw = get(key("openblas", s.k, s.m, n_cols, threads));
            const double b32 = get(key("blas f32", s.k, s.m, n_cols, threads));
            const double c32 = get(key("cpu f32", s.k, s.m, n_cols, threads));
            const std::string label = key("", s.k, s.m, n_cols, threads);
            // The label is a key with an empty name, and + 1 drops its first character. Without a
            // raw figure the ratios print as 0.00 instead of dividing by zero.
            printf("%-30s %9.1f %9.1f %9.2f %9.1f %9.2f %9.1f %9.1f\n", label.c_str() + 1, raw, b32, raw > 0 ? b32 / raw : 0.0,
                   c32, raw > 0 ? c32 / raw : 0.0, get(key("blas f16", s.k, s.m, n_cols, threads)),
                   get(key("cpu f16", s.k, s.m, n_cols, threads)));
        }
    }
}

} // namespace

int main(int argc, char ** argv) {
    vorn_cpu_init();
    return bench::main(argc, argv, register_all, print_summary);
}
