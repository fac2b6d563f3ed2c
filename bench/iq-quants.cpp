// The codebook formats: their error beside the K formats at nearby bits per
// weight (on Gaussian rows and on the demo model's weight matrices, plain
// and importance-weighted), and their quantisation time per million
// weights at one thread with what it projects to for a 100-million-weight
// model. memcpy of the same floats runs in the same program as the floor of
// any pass over the weights.

#include "bench-figures.h"
#include "gaussian-rows.h"
#include "vorn.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "../tests/vorn/quants/model-rows.h"

namespace {

using bench::figures;

using bench::N;
using bench::N_PER_ROW;
using bench::N_ROWS;

// Benchmarks time the quantiser and leave seconds in the shared figures() map, under keys such as
// "memcpy", "sets" or "q " plus a type name; print_summary later looks up the same keys, so writer
// and reader must agree on the spelling. Errors bypass the map: print_error_table quantises,
// decodes and compares on the spot. table_types drives both halves, and both draw column weights
// from importance().
const std::vector<float> & weights() { return bench::gaussian_rows(); }

// Importance of each column: log-normal, as activation energies are.
std::vector<float> importance(int64_t n) {
    std::vector<float> v(n);
    // The fixed seed makes every call with the same n return the same weights, so the timed runs
    // and the Gaussian error columns use identical importances.
    std::mt19937 rng(2);
    std::lognormal_distribution<float> g(0.0f, 1.0f);
    for (auto & x : v) x = g(rng);
    return v;
}

// Rows with codebook set are timed and listed in the speed summary; the others appear in the error
// table only.
struct row {
    vorn_type type;
    bool codebook;
};

const row table_types[] = {
    {VORN_TYPE_IQ1_S, true},   {VORN_TYPE_IQ1_M, true},   {VORN_TYPE_IQ2_XXS, true}, {VORN_TYPE_IQ2_XS, true},
    {VORN_TYPE_IQ2_S, true},   {VORN_TYPE_Q2_K, false},   {VORN_TYPE_IQ3_XXS, true}, {VORN_TYPE_IQ3_S, true},
    {VORN_TYPE_Q3_K, false},   {VORN_TYPE_IQ4_XS, true},  {VORN_TYPE_IQ4_NL, true},  {VORN_TYPE_Q4_K, false},
};

// Bytes per block times 8, over the weights in a block: 80 bytes for 256 weights would give 2.5.
double bpw(vorn_type t) { return 8.0 * (double) vorn_type_size(t) / (double) vorn_blck_size(t); }

// Relative RMS error, weighted by the columns' importance when given (the
// quantiser then gets the same importance).
double rel_error(vorn_type t, const std::vector<float> & x, int64_t n_per_row, const std::vector<float> * qw) {
    // x must hold whole rows: a partial last row would not be quantised, yet the decode and the
    // error sum below run over all of x.
    const int64_t nrows = (int64_t) x.size() / n_per_row;
    std::vector<float> flat(n_per_row, 1.0f);
    // Types that cannot quantise without importances get all ones here, which favours no column,
    // so they can still fill the unweighted columns.
    const float * im = qw ? qw->data() : (vorn_quantize_requires_imatrix(t) ? flat.data() : nullptr);
    std::vector<uint8_t> q(vorn_row_size(t, n_per_row) * nrows);
    vorn_quantize_chunk(t, x.data(), q.data(), 0, nrows, n_per_row, im);
    std::vector<float> y(x.size());
    vorn_get_type_traits(t)->to_float(q.data(), y.data(), (int64_t) x.size());
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        // i % n_per_row is the column, so one importance vector serves every row.
        const double w = qw ? (*qw)[i % n_per_row] : 1.0;
        e += w * ((double) x[i] - y[i]) * ((double) x[i] - y[i]);
        s += w * (double) x[i] * x[i];
    }
    // Dividing by the signal's own energy makes the scale of the weights cancel: 0 is a perfect
    // round trip, and decoding everything to zero would give 1.
    return std::sqrt(e / s);
}

void print_error_table() {
    const std::vector<float> gauss(weights().begin(), weights().begin() + 64 * N_PER_ROW);
    const std::vector<float> gw = importance(N_PER_ROW);
    std::vector<float> model;
    int64_t model_n = 0;
    for (const auto & m : model_rows::read({"encoder.blocks.0.mlp.0.weight", "encoder.blocks.1.attn.query.weight",
                                            "decoder.blocks.2.attn.value.weight",
                                            "decoder.blocks.0.cross_attn.out.weight", "encoder.blocks.2.mlp.2.weight",
                                            "decoder.blocks.1.mlp.0.weight"},
                                           256)) {
        // The first matrix read fixes the row length and matrices of another length are skipped,
        // because the joined rows share one n_per_row and one importance vector.
        if (model_n == 0) model_n = m.ne0;
        if (m.ne0 != model_n || m.ne0 % 256) continue;
        model.insert(model.end(), m.values.begin(), m.values.end());
    }
    const std::vector<float> mw = model_n ? importance(model_n) : std::vector<float>();
    printf("\nrelative RMS error (weighted: importance-weighted quantiser and error)\n");
    printf("%-8s %6s %10s %10s %10s %10s\n", "type", "bpw", "gauss", "gauss-w", "model", "model-w");
    for (const row & r : table_types) {
        const double g = rel_error(r.type, gauss, N_PER_ROW, nullptr);
        const double gwe = rel_error(r.type, gauss, N_PER_ROW, &gw);
        // With no model, model_n is 0 and rel_error would divide by it, so NAN stands in.
        const double m = model_n ? rel_error(r.type, model, model_n, nullptr) : NAN;
        const double mwe = model_n ? rel_error(r.type, model, model_n, &mw) : NAN;
        printf("%-8s %6.3f %10.4f %10.4f %10.4f %10.4f\n", vorn_type_name(r.type), bpw(r.type), g, gwe, m, mwe);
    }
    if (!model_n) printf("(no model file: model columns empty)\n");
    else printf("model: %zu weights in rows of %lld\n", model.size(), (long long) model_n);
}

// Seconds per million weights through vorn_quantize_chunk at one thread.
void BM_quantize(benchmark::State & state, vorn_type type) {
    std::vector<uint8_t> out(vorn_row_size(type, N_PER_ROW) * N_ROWS);
    const std::vector<float> qw = importance(N_PER_ROW);
    // Done ahead of the measured lambda, so preparing the type does not count towards the time per
    // weight.
    vorn_quantize_init(type);
    const double s = bench::measure(state, 1, [&] {
        vorn_quantize_chunk(type, weights().data(), out.data(), 0, N_ROWS, N_PER_ROW, qw.data());
        benchmark::DoNotOptimize(out.data());
    });
    // Seconds per pass over millions of weights per pass: with N = 2^20, a pass of 1.048576 s
    // gives 1.0.
    const double per_million = s / state.iterations() / ((double) N * 1e-6);
    state.counters["s/Mweights"] = per_million;
    figures()[std::string("q ") + vorn_type_name(type)] = per_million;
}

// The floor: one pass over the same floats.
void BM_memcpy_floats(benchmark::State & state) {
    std::vector<float> src = weights(), dst(N);
    const double s = bench::measure(state, 1, [&] {
        memcpy(dst.data(), src.data(), N * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
    });
    const double per_million = s / state.iterations() / ((double) N * 1e-6);
    state.counters["s/Mweights"] = per_million;
    figures()["memcpy"] = per_million;
}

// Building the largest search set, the one-off cost before the first row.
void BM_build_sets(benchmark::State & state) {
    const double s = bench::measure(state, 1, [&] {
        // Freed inside the measured body so that each iteration builds again instead of finding
        // the sets left by the one before.
        vorn_quantize_free();
        for (vorn_type t : {VORN_TYPE_IQ2_XXS, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ2_S, VORN_TYPE_IQ1_S, VORN_TYPE_IQ3_XXS,
                            VORN_TYPE_IQ3_S}) {
            vorn_quantize_init(t);
        }
    });
    figures()["sets"] = s / state.iterations();
}

void register_all() {
    benchmark::RegisterBenchmark("memcpy/1Mi-floats", BM_memcpy_floats)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("build-search-sets", BM_build_sets)->Unit(benchmark::kMillisecond)->Iterations(2);
    for (const row & r : table_types) {
        if (!r.codebook) continue;
        benchmark::RegisterBenchmark((std::string("quantize/") + vorn_type_name(r.type)).c_str(), BM_quantize, r.type)
            ->Unit(benchmark::kMillisecond);
    }
}

void print_summary() {
    auto & f = figures();
    printf("\nquantisation at one thread, importance-weighted\n");
    printf("%-8s %14s %16s %10s\n", "type", "s/Mweights", "100M weights, s", "x memcpy");
    // NAN when the memcpy benchmark did not run, for instance when filtered out; the ratio column
    // then shows no number.
    const double mc = f.count("memcpy") ? f["memcpy"] : NAN;
    for (const row & r : table_types) {
        if (!r.codebook) continue;
        const std::string k = std::string("q ") + vorn_type_name(r.type);
        // Checked with count first, since operator[] would insert a zero for a benchmark that did
        // not run.
        if (!f.count(k)) continue;
        // The stored figure is per million weights, so 0.35 projects to 35.0 s for 100 million.
        printf("%-8s %14.4f %16.1f %10.0f\n", vorn_type_name(r.type), f[k], 100.0 * f[k], f[k] / mc);
    }
    printf("memcpy of the same floats: %.5f s/Mweights\n", mc);
    if (f.count("sets")) printf("building all six search sets: %.2f s\n", f["sets"]);
    print_error_table();
}

}  // namespace

int main(int argc, char ** argv) { return bench::main(argc, argv, register_all, print_summary); }
