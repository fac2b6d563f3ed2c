// Quantisation and dequantisation throughput of every block format at one
// thread, beside memcpy over the same float bytes, all measured in the same
// run; and what the slowest quantiser would take for a 100-million-weight
// model.

#include "bench-figures.h"
#include "gaussian-rows.h"
#include "vorn.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

using bench::figures;

using bench::N;
using bench::N_PER_ROW;
using bench::N_ROWS;

// Shared input of the quantise, dequantise and memcpy runs, so their figures compare over the same
// floats. It must hold at least N values, since the memcpy run reads that many from its copy.
const std::vector<float> & weights() { return bench::gaussian_rows(); }

// One positive weight per column, N_PER_ROW in all, not one per element: the same pointer is
// handed over for all N_ROWS rows. Built on the first call and kept; the fixed seed makes it
// repeat from run to run.
const std::vector<float> & importance() {
    static const std::vector<float> w = [] {
        std::vector<float> v(N_PER_ROW);
        std::mt19937 rng(2);
        std::lognormal_distribution<float> g(0.0f, 1.0f);
        for (auto & x : v) x = g(rng);
        return v;
    }();
    return w;
}

// Drives both registration and the summary table, so a type added here gets its runs and its row;
// a weighted run also needs a case in uses_importance.
const vorn_type bench_types[] = {
    VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0, VORN_TYPE_Q2_K,
    VORN_TYPE_Q3_K, VORN_TYPE_Q4_K, VORN_TYPE_Q5_K, VORN_TYPE_Q6_K, VORN_TYPE_TQ1_0, VORN_TYPE_TQ2_0,
    VORN_TYPE_MXFP4, VORN_TYPE_NVFP4, VORN_TYPE_Q1_0, VORN_TYPE_Q2_0,
};

// Decides whether a weighted run is registered. A type left out has no "qimp" figure and shows nan
// in the weighted column.
bool uses_importance(vorn_type t) {
    switch (t) {
        case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q2_K:
        case VORN_TYPE_Q3_K: case VORN_TYPE_Q4_K: case VORN_TYPE_Q5_K: case VORN_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// MB of input floats per second through vorn_quantize_chunk.
void BM_quantize(benchmark::State & state, vorn_type type, bool with_importance) {
    std::vector<uint8_t> out(vorn_row_size(type, N_PER_ROW) * N_ROWS);
    // Fetched before timing starts, so generating the weights on first use is not measured.
    const float * qw = with_importance ? importance().data() : nullptr;
    const double s = bench::measure(state, 1, [&] {
        vorn_quantize_chunk(type, weights().data(), out.data(), 0, N_ROWS, N_PER_ROW, qw);
        benchmark::DoNotOptimize(out.data());
    });
    // Four bytes per float, over all iterations: with N = 1048576, 10 iterations in 0.5 s give
    // 83.9 MB/s.
    const double mbs = 4.0 * N * state.iterations() / s * 1e-6;
    state.counters["MB/s"] = mbs;
    // print_summary rebuilds these keys from the same prefix and type name, so both places must
    // change together.
    figures()[std::string(with_importance ? "qimp " : "qref ") + vorn_type_name(type)] = mbs;
}

// GB of output floats per second through the type's to_float.
void BM_dequantize(benchmark::State & state, vorn_type type) {
    std::vector<uint8_t> q(vorn_row_size(type, N_PER_ROW) * N_ROWS);
    // Quantised once, outside the timed part, and without importance.
    vorn_quantize_chunk(type, weights().data(), q.data(), 0, N_ROWS, N_PER_ROW, nullptr);
    std::vector<float> y(N);
    const vorn_to_float_t to_float = vorn_get_type_traits(type)->to_float;
    const double s = bench::measure(state, 1, [&] {
        // One call decodes all rows as a single run of N elements, which relies on the rows lying
        // back to back in q.
        to_float(q.data(), y.data(), N);
        benchmark::DoNotOptimize(y.data());
    });
    const double gbs = 4.0 * N * state.iterations() / s * 1e-9;
    state.counters["GB/s"] = gbs;
    figures()[std::string("deq ") + vorn_type_name(type)] = gbs;
}

// The bound of a dequantiser: copying the same 4 MiB of floats.
void BM_memcpy_floats(benchmark::State & state) {
    // Both vectors are filled here, so their pages are already touched when the timed copy begins.
    std::vector<float> src = weights(), dst(N);
    const double s = bench::measure(state, 1, [&] {
        memcpy(dst.data(), src.data(), N * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
    });
    const double gbs = 4.0 * N * state.iterations() / s * 1e-9;
    state.counters["GB/s"] = gbs;
    figures()["memcpy"] = gbs;
}

void register_all() {
    benchmark::RegisterBenchmark("memcpy/4MiB", BM_memcpy_floats)->Unit(benchmark::kMillisecond);
    for (vorn_type t : bench_types) {
        const std::string name = vorn_type_name(t);
        benchmark::RegisterBenchmark(("quantize/" + name).c_str(), BM_quantize, t, false)->Unit(benchmark::kMillisecond);
        if (uses_importance(t)) {
            benchmark::RegisterBenchmark(("quantize-importance/" + name).c_str(), BM_quantize, t, true)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("dequantize/" + name).c_str(), BM_dequantize, t)->Unit(benchmark::kMillisecond);
    }
}

void print_summary() {
    auto & f = figures();
    // A benchmark that did not run leaves no figure; count is asked first because operator[] would
    // insert a zero.
    const double mc = f.count("memcpy") ? f["memcpy"] : NAN;
    printf("\n%-7s %14s %14s %14s %10s\n", "type", "quant MB/s", "weighted MB/s", "dequant GB/s", "of memcpy");
    double slowest = INFINITY;
    std::string slowest_name;
    for (vorn_type t : bench_types) {
        const std::string n = vorn_type_name(t);
        const double qr = f.count("qref " + n) ? f["qref " + n] : NAN;
        const double qi = f.count("qimp " + n) ? f["qimp " + n] : NAN;
        const double dq = f.count("deq " + n) ? f["deq " + n] : NAN;
        // For example, 12 GB/s against a memcpy of 16 GB/s prints 75%.
        printf("%-7s %14.1f %14.1f %14.2f %9.0f%%\n", n.c_str(), qr, qi, dq, 100.0 * dq / mc);
        for (double v : {qr, qi}) {
            // False for NaN, so missing figures never become the slowest.
            if (v < slowest) {
                slowest = v;
                slowest_name = n + (v == qi ? " (weighted)" : "");
            }
        }
    }
    printf("memcpy of the same floats: %.2f GB/s\n", mc);
    // Still infinite if no quantiser ran, and then there is nothing to project.
    if (std::isfinite(slowest)) {
        // 100 million floats are 4e8 bytes, so 200 MB/s gives 2 s.
        printf("slowest quantiser %s: %.1f MB/s, %.0f s for a 100-million-weight model at one thread\n",
               slowest_name.c_str(), slowest, 4e8 / (slowest * 1e6));
    }
}

}  // namespace

// print_summary reads what the benchmarks stored in figures(), so it has to come after them.
int main(int argc, char ** argv) { return bench::main(argc, argv, register_all, print_summary); }
