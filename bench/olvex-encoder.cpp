// Encoder per 30-s window at 1, 2, 4 and 8 threads beside the time OpenBLAS
// cblas_sgemm needs for every matrix product the window computes (same
// shapes, same thread count): the two convolutions as im2col products, the
// four attention projections and the two MLP products of each block, the
// attention scores (q k^T) and weighted sums (p v) of every head, and the
// cross-attention keys and values of each decoder layer. Nothing else
// counts: the norms, GELU, softmax and copies are ours to hide. The bound is
// OpenBLAS on its AVX-512 kernel: measured in this process when it runs that
// kernel, else in a second run with OPENBLAS_CORETYPE=SkylakeX after each
// round (so ours runs in the environment a user has, with the products
// where the library puts them there). With the split between the
// convolution stem, the transformer blocks and the cross-attention
// projection, and where the window's time goes, operator by operator, at
// one thread beside the bound of each product shape and at the others.

#include "olvex-models.h"

#include "bench-figures.h"
#include "vorn-blas.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

namespace {

using olvex_bench::model_source;

struct product {
    int k, m, n, count;
};

// Every matrix product of one encode (y = x w^T with k inner, m weight rows,
// n columns): convolutions as im2col products, projections, attention scores
// and sums, and the cross-attention keys and values of each decoder layer.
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

std::string shape_name(int k, int m, int n) {
    return std::to_string(k) + "x" + std::to_string(m) + " n=" + std::to_string(n);
}

std::string run_key(const std::string & src, bool flash, int threads) {
    return src + (flash ? " flash" : " plain") + " t=" + std::to_string(threads);
}

// Where the products run in this process: OpenBLAS's kernel name, and
// whether it is one of the AVX-512 kernels the bound is taken from.
const char * blas_core() {
#if defined(VORN_BENCH_OPENBLAS)
    const char * c = openblas_get_corename();
    return c ? c : "?";
#else
    return "none";
#endif
}

bool blas_core_avx512() {
    for (const char * name : {"skylakex", "cooperlake", "sapphirerapids"}) {
        if (strcasecmp(blas_core(), name) == 0) return true;
    }
    return false;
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

// ---------------------------------------------------------------- operator by operator

// What an operator node is called in the breakdown: products by their shape
// (as encoder_products names them), fused attention by its two products.
std::string node_label(const vorn_tensor * t) {
    if (t->op == VORN_OP_MUL_MAT) {
        const vorn_tensor * w = t->src[0];
        const vorn_tensor * x = t->src[1];
        std::string l = "mul_mat " + shape_name((int) w->ne[0], (int) w->ne[1], (int) x->ne[1]);
        if (x->ne[2] * x->ne[3] > 1) l += " x" + std::to_string(x->ne[2] * x->ne[3]);
        return l + " " + vorn_type_name(w->type);
    }
    if (t->op == VORN_OP_FLASH_ATTN_EXT) {
        return "flash_attn d=" + std::to_string(t->src[1]->ne[0]) + " q=" + std::to_string(t->src[0]->ne[1]) +
               " kv=" + std::to_string(t->src[1]->ne[1]) + " x" + std::to_string(t->src[0]->ne[2]);
    }
    return vorn_op_desc(t);
}

struct node_timer {
    std::map<std::string, std::pair<int, double>> by_label;  // label -> (nodes, seconds)
    std::chrono::steady_clock::time_point last;
    bool asked = false;

    static bool callback(vorn_tensor * t, bool ask, void * user) {
        node_timer & nt = *static_cast<node_timer *>(user);
        if (ask) {
            // every node on its own: asked for, computed, then reported
            if (!nt.asked) {
                nt.last = std::chrono::steady_clock::now();
                nt.asked = true;
            }
            return true;
        }
        nt.asked = false;
        const auto now = std::chrono::steady_clock::now();
        const bool nothing = t->op == VORN_OP_NONE || t->op == VORN_OP_VIEW || t->op == VORN_OP_RESHAPE ||
                             t->op == VORN_OP_PERMUTE || t->op == VORN_OP_TRANSPOSE;
        if (!nothing) {
            auto & e = nt.by_label[node_label(t)];
            e.first++;
            e.second += std::chrono::duration<double>(now - nt.last).count();
        }
        nt.last = std::chrono::steady_clock::now();
        return true;
    }
};

std::map<std::string, std::map<std::string, std::pair<int, double>>> & breakdowns() {
    static std::map<std::string, std::map<std::string, std::pair<int, double>>> b;
    return b;
}

// The three graphs node by node (each one computed on its own, so the
// figures carry a little scheduling each), summed by label; the nodes of the
// convolution stem and of the cross-attention projection marked so.
void time_nodes(olvex_context & ctx, const std::string & key, int threads) {
    olvex_state & st = *ctx.state;
    std::map<std::string, std::pair<int, double>> all;
    const int reps = 2;
    double building = 0;
    for (int phase = 0; phase < 3; phase++) {
        olvex_sched & sched = phase == 0 ? st.sched_conv : phase == 1 ? st.sched_encode : st.sched_cross;
        node_timer nt;
        for (int r = 0; r < reps; r++) {
            const auto t0 = std::chrono::steady_clock::now();
            vorn_cgraph * gf = phase == 0 ? olvex_build_graph_conv(ctx, st)
                             : phase == 1 ? olvex_build_graph_encoder(ctx, st)
                                          : olvex_build_graph_cross(ctx, st);
            if (!gf || !vorn_backend_sched_alloc_graph(sched.sched, gf)) return;
            building += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (phase == 0) {
                vorn_tensor * mel = vorn_graph_get_tensor(gf, "mel");
                std::vector<float> quarter(vorn_nelements(mel), 0.25f);
                vorn_backend_tensor_set(mel, quarter.data(), 0, vorn_nbytes(mel));
            }
            vorn_backend_sched_set_eval_callback(sched.sched, node_timer::callback, &nt);
            vorn_graph_compute_helper(sched.sched, gf, threads);
            vorn_backend_sched_set_eval_callback(sched.sched, nullptr, nullptr);
        }
        for (const auto & [l, e] : nt.by_label) {
            auto & a = all[phase == 0 ? l + " (conv)" : phase == 2 ? l + " (cross)" : l];
            a.first += e.first / reps;
            a.second += e.second / reps;
        }
    }
    all["(graph building and placement)"] = {3, building / reps};
    breakdowns()[key] = all;
}

// ---------------------------------------------------------------- benchmarks

void BM_encode(benchmark::State & state, model_source src, bool flash, int threads) {
    olvex_bench::ctx_ptr ctx = olvex_bench::load(src, flash);
    if (!ctx) {
        state.SkipWithError("model did not load");
        return;
    }
    const std::vector<float> audio = olvex_bench::test_audio();
    olvex_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), threads);
    const double s = bench::measure(state, threads, [&] { olvex_encode(ctx.get(), 0, threads); });
    const std::string key = run_key(src.name, flash, threads);
    bench::record(key + " encode", s / state.iterations() * 1e3, 0);
    state.counters["ms"] = s / state.iterations() * 1e3;

    // Where the time goes, graph by graph.
    for (int phase = 0; phase < 3; phase++) {
        bench::stopwatch sw;
        sw.start();
        const int reps = 2;
        for (int r = 0; r < reps; r++) run_phase(*ctx, *ctx->state, phase, threads);
        sw.stop();
        static const char * names[] = {" conv", " blocks", " cross"};
        bench::record(key + names[phase], (threads == 1 ? sw.cpu : sw.wall) / reps * 1e3, 0);
    }
    time_nodes(*ctx, key, threads);
}

// The bound: every product of the window through cblas_sgemm on as many
// threads, each shape timed on its own (at one thread also kept per shape,
// for the breakdown), into the figure "openblas encode <src> t=N" in ms.
void BM_bound(benchmark::State & state, model_source src, int threads) {
#if defined(VORN_BENCH_OPENBLAS)
    olvex_hparams hp;
    {
        olvex_bench::ctx_ptr ctx = olvex_bench::load(src, true);
        if (!ctx) {
            state.SkipWithError("model did not load");
            return;
        }
        hp = ctx->model.hparams;
    }
    openblas_set_num_threads(threads);
    double bound = 0.0;
    for (auto _ : state) {
        bound = 0.0;
        for (const product & p : encoder_products(hp)) {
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
            const double one = (threads == 1 ? sw.cpu : sw.wall) / reps;
            bound += one * p.count;
            if (threads == 1) {
                bench::record("openblas encode " + src.name + " " + shape_name(p.k, p.m, p.n) + " t=1", one * 1e3, 0);
            }
        }
    }
    bench::openblas_quiesce(threads);
    bench::record("openblas encode " + src.name + " t=" + std::to_string(threads), bound * 1e3, 0);
    state.counters["sgemm ms"] = bound * 1e3;
#else
    (void) src;
    (void) threads;
    state.SkipWithError("built without OpenBLAS");
#endif
}

std::vector<int> thread_counts() {
    std::vector<int> t;
    for (int n : {1, 2, 4, 8}) {
        if (n <= bench::n_all) t.push_back(n);
    }
    return t;
}

void register_all() {
    for (const model_source & src : olvex_bench::sources()) {
        for (bool flash : {true, false}) {
            const std::string base = src.name + (flash ? "/flash" : "/plain");
            for (int threads : thread_counts()) {
                const std::string t = "/t" + std::to_string(threads);
                // ours and its bound one after the other, under the same load
                const std::string name = "encode/" + base + t;
                if (!bench::wanted("openblas/" + name)) continue;
                if (getenv("VORN_BENCH_FIGURES_ONLY") == nullptr) {
                    benchmark::RegisterBenchmark(name.c_str(), BM_encode, src, flash, threads)
                        ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
                }
                benchmark::RegisterBenchmark(("openblas/" + name).c_str(), BM_bound, src, threads)
                    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
            }
        }
    }
}

double figure(const std::string & k) {
    const auto it = bench::figures().find(k);
    return it == bench::figures().end() ? 0.0 : it->second;
}

// The OpenBLAS bound of a figure: its AVX-512 kernel's, from this process
// when it ran that kernel, else from the second run; on a CPU without
// AVX-512, OpenBLAS on the kernel it picks here.
double blas_bound(const std::string & k) {
    const double second = figure(bench::skylake_key(k));
    return second > 0 ? second : blas_core_avx512() || !bench::cpu_has_avx512() ? figure(k) : 0.0;
}

// What the bound is, for the tables' headings.
const char * bound_kernel() {
    return bench::cpu_has_avx512() ? "OpenBLAS's AVX-512 sgemm" : "OpenBLAS's sgemm on its kernel here (this CPU has no AVX-512)";
}

void print_summary() {
    std::printf("\nproducts of F32/F16 weights run on %s (OpenBLAS kernel here: %s); the bound is %s\n"
                "of every product the window computes (convolutions, projections, MLP, attention q k^T and p v, cross k/v)\n",
                vorn_blas_offers_products() ? "OpenBLAS" : "the CPU backend's kernels", blas_core(), bound_kernel());
    std::printf("\n%-28s %9s %9s %6s %8s %9s %9s %8s %8s %8s\n", "encoder per 30-s window", "ours ms", "bound ms", "ratio",
                "vs t=1", "sgemm ms", "(kernel)", "conv ms", "blocks", "cross");
    for (const model_source & src : olvex_bench::sources()) {
        for (bool flash : {true, false}) {
            const double one = figure(run_key(src.name, flash, 1) + " encode");
            for (int threads : thread_counts()) {
                const std::string key = run_key(src.name, flash, threads);
                const double ours = figure(key + " encode");
                if (ours == 0) continue;
                const std::string bk = "openblas encode " + src.name + " t=" + std::to_string(threads);
                const double bound = blas_bound(bk), here = figure(bk);
                std::printf("%-28s %9.1f %9.1f %6.2f %8.2f %9.1f %9s %8.1f %8.1f %8.1f\n", key.c_str(), ours, bound,
                            bound > 0 ? ours / bound : 0.0, one > 0 ? ours / one : 0.0, here, blas_core(),
                            figure(key + " conv"), figure(key + " blocks"), figure(key + " cross"));
            }
        }
    }
    for (const auto & [key, rows] : breakdowns()) {
        if (key.size() < 4 || key.compare(key.size() - 4, 4, " t=1") != 0) continue;
        const std::string src = key.substr(0, key.find(' '));
        const std::string stem = key.substr(0, key.size() - 1);
        std::printf("\n%s, the window's graphs node by node (ms per window; bound: the products' time in %s)\n", key.c_str(),
                    bound_kernel());
        std::printf("  %-44s %6s %9s %9s %6s", "operator", "nodes", "ours ms", "bound ms", "ratio");
        std::vector<int> more;
        for (int t : thread_counts()) {
            if (t > 1 && breakdowns().count(stem + std::to_string(t))) {
                more.push_back(t);
                std::printf(" %7s", ("t=" + std::to_string(t) + " ms").c_str());
            }
        }
        std::printf("\n");
        double total = 0;
        for (const auto & [label, e] : rows) total += e.second;
        std::vector<std::pair<double, std::string>> order;
        for (const auto & [label, e] : rows) order.push_back({-e.second, label});
        std::sort(order.begin(), order.end());
        for (const auto & [neg, label] : order) {
            const auto & e = rows.at(label);
            double bound = 0;
            int k, m, n, b = 1, d, q, kv, h;
            char type[16];
            if (std::sscanf(label.c_str(), "mul_mat %dx%d n=%d x%d %15s", &k, &m, &n, &b, type) == 5 ||
                std::sscanf(label.c_str(), "mul_mat %dx%d n=%d %15s", &k, &m, &n, type) == 4) {
                // (the convolutions' products take the patch rows first: the
                // same product with the two sides swapped)
                const double one = blas_bound("openblas encode " + src + " " + shape_name(k, m, n) + " t=1");
                bound = (one > 0 ? one : blas_bound("openblas encode " + src + " " + shape_name(k, n, m) + " t=1")) * b * e.first;
            } else if (std::sscanf(label.c_str(), "flash_attn d=%d q=%d kv=%d x%d", &d, &q, &kv, &h) == 4) {
                bound = (blas_bound("openblas encode " + src + " " + shape_name(d, kv, q) + " t=1") +
                         blas_bound("openblas encode " + src + " " + shape_name(kv, d, q) + " t=1")) * h * e.first;
            }
            std::printf("  %-44s %6d %9.2f %9.2f %6.2f", label.c_str(), e.first, e.second * 1e3, bound,
                        bound > 0 ? e.second * 1e3 / bound : 0.0);
            for (int t : more) {
                const auto & other = breakdowns()[stem + std::to_string(t)];
                const auto it = other.find(label);
                std::printf(" %7.2f", it == other.end() ? 0.0 : it->second.second * 1e3);
            }
            std::printf("\n");
        }
        std::printf("  %-44s %6s %9.2f %9s %6s", "all", "", total * 1e3, "", "");
        for (int t : more) {
            double all = 0;
            for (const auto & [label, e] : breakdowns()[stem + std::to_string(t)]) all += e.second;
            std::printf(" %7.2f", all * 1e3);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char ** argv) {
    olvex_log_set([](vorn_log_level level, const char * text, void *) {
        if (level >= VORN_LOG_LEVEL_WARN) fputs(text, stderr);
    }, nullptr);
    return bench::main(argc, argv, register_all, print_summary);
}
