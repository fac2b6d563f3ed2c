// Encoder per 30-s window beside the time OpenBLAS cblas_sgemm needs for the
// same matrix products (same shapes, same thread count, same run), with the
// split between the convolution stem, the transformer blocks and the
// cross-attention projection from the library's own graphs.

#include "olvex-models.h"

#include "bench-figures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using olvex_bench::model_source;

struct product {
    int k, m, n, count;
};

// Every matrix product of one encode: convolutions as im2col products,
// projections, attention scores and sums, and the cross-attention keys and
// values of each decoder layer.
std::vector<product> encoder_products(const olvex_hparams & hp) {
    const int S = hp.n_audio_state, H = hp.n_audio_head, d = S / H, n = hp.n_audio_ctx;
    return {
        {3 * hp.n_mels, S, 2 * n, 1},
        {3 * S, S, n, 1},
        {S, S, n, 4 * hp.n_audio_layer},
        {S, 4 * S, n, hp.n_audio_layer},
        {4 * S, S, n, hp.n_audio_layer},
        {d, n, n, H * hp.n_audio_layer},
        {n, d, n, H * hp.n_audio_layer},
        {S, S, n, 2 * hp.n_text_layer},
    };
}

std::map<std::string, double> & seconds() {
    static std::map<std::string, double> s;
    return s;
}

// Runs one of the encoder's three graphs as the encode step does.
bool run_phase(olvex_context & ctx, olvex_state & st, int phase, int threads) {
    olvex_sched & sched = phase == 0 ? st.sched_conv : phase == 1 ? st.sched_encode : st.sched_cross;
    vorn_cgraph * gf = phase == 0 ? olvex_build_graph_conv(ctx, st)
                     : phase == 1 ? olvex_build_graph_encoder(ctx, st)
                                  : olvex_build_graph_cross(ctx, st);
    if (!gf || !vorn_backend_sched_alloc_graph(sched.sched, gf)) return false;
    if (phase == 0) {
        vorn_tensor * mel = vorn_graph_get_tensor(gf, "mel");
        std::vector<float> zero(vorn_nelements(mel), 0.25f);
        vorn_backend_tensor_set(mel, zero.data(), 0, vorn_nbytes(mel));
    }
    return vorn_graph_compute_helper(sched.sched, gf, threads);
}

void BM_encode(benchmark::State & state, model_source src, bool flash, int threads) {
#if defined(VORN_BENCH_OPENBLAS)
    openblas_set_num_threads(threads);
#endif
    olvex_bench::ctx_ptr ctx = olvex_bench::load(src, flash);
    if (!ctx) {
        state.SkipWithError("model did not load");
        return;
    }
    const std::vector<float> audio = olvex_bench::test_audio();
    olvex_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), threads);
    const double s = bench::measure(state, threads, [&] { olvex_encode(ctx.get(), 0, threads); });
    const std::string key = src.name + (flash ? " flash" : " plain") + " t=" + std::to_string(threads);
    seconds()[key + " encode"] = s / state.iterations();
    state.counters["ms"] = s / state.iterations() * 1e3;

    // Where the time goes, graph by graph.
    for (int phase = 0; phase < 3; phase++) {
        bench::stopwatch sw;
        sw.start();
        const int reps = 2;
        for (int r = 0; r < reps; r++) run_phase(*ctx, *ctx->state, phase, threads);
        sw.stop();
        static const char * names[] = {" conv", " blocks", " cross"};
        seconds()[key + names[phase]] = (threads == 1 ? sw.cpu : sw.wall) / reps;
    }

#if defined(VORN_BENCH_OPENBLAS)
    // The bound: the same products through cblas_sgemm, on as many threads
    // (a BLAS backend that computed above has set OpenBLAS to one).
    openblas_set_num_threads(threads);
    double bound = 0.0;
    for (const product & p : encoder_products(ctx->model.hparams)) {
        std::vector<float> w((size_t) p.k * p.m), x((size_t) p.k * p.n), y((size_t) p.m * p.n);
        bench::fill(w.data(), w.size(), 1);
        bench::fill(x.data(), x.size(), 2);
        auto run = [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, p.n, p.m, p.k, 1.0f, x.data(), p.k, w.data(), p.k,
                        0.0f, y.data(), p.m);
        };
        run();
        bench::stopwatch sw;
        const int reps = 3;
        sw.start();
        for (int r = 0; r < reps; r++) run();
        sw.stop();
        bound += (threads == 1 ? sw.cpu : sw.wall) / reps * p.count;
    }
    seconds()[key + " sgemm"] = bound;
    state.counters["sgemm ms"] = bound * 1e3;
#endif
}

void register_all() {
    for (const model_source & src : olvex_bench::sources()) {
        for (bool flash : {true, false}) {
            for (int threads : {1, bench::n_all}) {
                const std::string name = "encode/" + src.name + (flash ? "/flash" : "/plain") + "/t" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), BM_encode, src, flash, threads)
                    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
            }
        }
    }
}

void print_summary() {
    std::printf("\n%-36s %10s %10s %7s %9s %9s %9s\n", "encoder per 30-s window", "ours ms", "sgemm ms", "ratio",
                "conv ms", "blocks ms", "cross ms");
    for (const auto & [k, v] : seconds()) {
        const std::string suffix = " encode";
        if (k.size() < suffix.size() || k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        const std::string base = k.substr(0, k.size() - suffix.size());
        const double sg = seconds().count(base + " sgemm") ? seconds()[base + " sgemm"] : 0.0;
        std::printf("%-36s %10.1f %10.1f %7.2f %9.1f %9.1f %9.1f\n", base.c_str(), v * 1e3, sg * 1e3,
                    sg > 0 ? v / sg : 0.0, seconds()[base + " conv"] * 1e3, seconds()[base + " blocks"] * 1e3,
                    seconds()[base + " cross"] * 1e3);
    }
}

}  // namespace

int main(int argc, char ** argv) {
    olvex_log_set([](vorn_log_level level, const char * text, void *) {
        if (level >= VORN_LOG_LEVEL_WARN) fputs(text, stderr);
    }, nullptr);
    return bench::main(argc, argv, register_all, print_summary);
}
