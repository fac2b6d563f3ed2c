// The exponential rows: seconds per element of each form this processor
// runs beside the platform's expf a call at a time (the portable form), on
// rows of the attention worker's block (32 keys) and of a whole decoder row
// (1500 keys), over the arguments it sees there (differences to the row's
// maximum, <= 0, a few -inf for masked keys); and, as the bound, a memcpy
// of the row's bytes.

#include "vorn-cpu/arch/forms.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<float> arguments(int64_t n) {
    std::vector<float> x((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        x[(size_t) i] = i % 97 == 13 ? -INFINITY : -(float) ((i * 7919) % 3001) / 100.0f;
    }
    return x;
}

void per_element(benchmark::State & state, int64_t n) {
    state.counters["s/elem"] = benchmark::Counter((double) n, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

void form(benchmark::State & state, vorn_form_expf_rows_t f) {
    const int64_t n = state.range(0);
    const std::vector<float> x = arguments(n);
    std::vector<float> y((size_t) n);
    for (auto _ : state) {
        f(n, y.data(), x.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    per_element(state, n);
}

void bound(benchmark::State & state) {
    const int64_t n = state.range(0);
    const std::vector<float> x = arguments(n);
    std::vector<float> y((size_t) n);
    for (auto _ : state) {
        memcpy(y.data(), x.data(), (size_t) n * sizeof(float));
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    per_element(state, n);
}

} // namespace

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::pair<const char *, vorn_form_expf_rows_t>> forms = {{"libm_expf", vorn_expf_rows_generic}};
#if VORN_ISA_X86_AVX2
    forms.push_back({"avx2", vorn_expf_rows_avx2});
    if (vorn_x86_avx512_usable()) forms.push_back({"avx512", vorn_expf_rows_avx512});
#endif
    forms.push_back({"chosen", vorn_forms().expf_rows});
    for (const auto & [name, f] : forms) {
        benchmark::RegisterBenchmark((std::string("expf_rows/") + name).c_str(), form, f)->Arg(32)->Arg(1500);
    }
    benchmark::RegisterBenchmark("memcpy_bound", bound)->Arg(32)->Arg(1500);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
