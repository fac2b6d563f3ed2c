// Decoder per token at a context of ~50 tokens, for one sequence and for five
// (a beam), beside the time a vectorised read loop takes over as many bytes
// as one step must read, the two alternated step by step and their medians
// compared, on as many threads: the decoder
// weights a step uses (the output projection over the whole vocabulary
// included; not the cross-attention key and value weights, which only the
// encoder's cross graph reads), the cross-attention cache and the
// self-attention cells it attends to; and a beam's step against one
// sequence's. Also the peak resident memory of a whole encode and 100
// decoder steps, measured in a child process.

#include "olvex-models.h"

#include "bench-figures.h"
#include "read-bound.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

using olvex_bench::model_source;

constexpr int n_context = 50;

// Samples of a step and of its read loop, alternated, over every run and
// round of a benchmark.
struct figure {
    std::vector<double> step, read;
    double bytes = 0;
};
std::map<std::string, figure> & figures() {
    static std::map<std::string, figure> f;
    return f;
}

// Bytes of the decoder weights a step reads: every tensor whose name starts
// "decoder." but the positional table (one row is read) and the
// cross-attention keys' and values' projections (read once per window).
double decoder_weight_bytes(const olvex_context & ctx) {
    std::set<const vorn_tensor *> unread;
    for (const olvex_layer_decoder & l : ctx.model.layers_decoder) {
        unread.insert({l.cross_attn_k_w, l.cross_attn_v_w, l.cross_attn_v_b});
    }
    double bytes = 0;
    for (const auto & [name, t] : ctx.model.tensors) {
        if (name.rfind("decoder.", 0) == 0 && name != "decoder.positional_embedding" && !unread.count(t)) {
            bytes += (double) vorn_nbytes(t);
        }
    }
    return bytes;
}


void BM_decode(benchmark::State & state, model_source src, bool flash, int n_seq, int threads) {
    olvex_bench::ctx_ptr ctx = olvex_bench::load(src, flash);
    if (!ctx) {
        state.SkipWithError("model did not load");
        return;
    }
    olvex_state & st = *ctx->state;
    const std::vector<float> audio = olvex_bench::test_audio();
    olvex_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), threads);
    olvex_encode(ctx.get(), 0, threads);

    std::vector<olvex_token> prompt(n_context);
    for (int i = 0; i < n_context; i++) prompt[i] = i == 0 ? olvex_token_sot(ctx.get()) : 256 + i;
    olvex_decode(ctx.get(), prompt.data(), n_context, 0, threads);
    for (int s = 1; s < n_seq; s++) olvex_kv_cache_seq_cp(st.kv_self, 0, s, -1, -1);

    auto step = [&] {
        for (int s = 0; s < n_seq; s++) olvex_kv_cache_seq_rm(st.kv_self, s, n_context, -1);
        olvex_batch & b = st.batch;
        b.n_tokens = n_seq;
        for (int s = 0; s < n_seq; s++) {
            b.token[s] = 300 + s;
            b.pos[s] = n_context;
            b.n_seq_id[s] = 1;
            b.seq_id[s][0] = s;
            b.logits[s] = 1;
        }
        olvex_decode_internal(*ctx, st, b, threads, false, nullptr, nullptr);
    };
    const olvex_hparams & hp = ctx->model.hparams;
    const double es = 2.0;  // F16 caches
    const double cross = 2.0 * hp.n_text_layer * hp.n_audio_ctx * hp.n_text_state * es;
    const double self = 2.0 * hp.n_text_layer * (double) st.kv_self.n * hp.n_text_state * es;
    const std::string key = src.name + (flash ? " flash" : " plain") + " seq=" + std::to_string(n_seq) +
                            " t=" + std::to_string(threads);
    const double bytes = decoder_weight_bytes(*ctx) + cross + self;

    // The step and a read pass over as many bytes, one after the other in
    // every iteration: each finds what the other left in the caches, and
    // both see the same load.
    bench::read_loop bound(bytes, threads);
    step();
    bound.pass();
    figure & f = figures()[key];
    f.bytes = bytes;
    bench::stopwatch sw;
    for (auto _ : state) {
        sw = {};
        sw.start();
        step();
        sw.stop();
        f.step.push_back(threads == 1 ? sw.cpu : sw.wall);
        f.read.push_back(bound.pass());
    }
    state.counters["ms/token"] = bench::median(f.step) * 1e3;
}


void register_all() {
    for (const model_source & src : olvex_bench::sources()) {
        for (bool flash : {true, false}) {
            for (int n_seq : {1, 5}) {
                for (int threads : {1, 4, bench::n_all}) {
                    const std::string name = "decode/" + src.name + (flash ? "/flash" : "/plain") + "/seq" +
                                             std::to_string(n_seq) + "/t" + std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(), BM_decode, src, flash, n_seq, threads)
                        ->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
                }
            }
        }
    }
}

// Peak resident memory of loading the demo model, one encode and 100
// single-token decoder steps, in a child process forked before anything else
// runs, so that nothing the benchmarks touch counts; printed with the summary.
std::string & peak_memory_line() {
    static std::string line;
    return line;
}

void peak_memory() {
    const std::vector<model_source> srcs = olvex_bench::sources();
    int fd[2];
    if (srcs.empty() || pipe(fd) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        olvex_bench::ctx_ptr ctx = olvex_bench::load(srcs[0], true);
        const std::vector<float> audio = olvex_bench::test_audio();
        olvex_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), 4);
        olvex_encode(ctx.get(), 0, 4);
        for (int i = 0; i < 100; i++) {
            const olvex_token t = i == 0 ? olvex_token_sot(ctx.get()) : 256 + i;
            olvex_decode(ctx.get(), &t, 1, i, 4);
        }
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        long kb = ru.ru_maxrss;
        if (write(fd[1], &kb, sizeof kb) != sizeof kb) _exit(1);
        _exit(0);
    }
    close(fd[1]);
    long kb = 0;
    if (read(fd[0], &kb, sizeof kb) == sizeof kb) {
        char line[160];
        std::snprintf(line, sizeof line, "peak resident memory, %s: load + encode + 100 decoder steps: %.1f MB\n",
                      srcs[0].name.c_str(), kb / 1024.0);
        peak_memory_line() = line;
    }
    close(fd[0]);
    waitpid(pid, nullptr, 0);
}

void print_summary() {
    std::printf("\n%-34s %10s %12s %12s %7s\n", "decoder per token (context 50)", "ours ms", "bytes MB",
                "read ms", "ratio");
    for (const auto & [k, f] : figures()) {
        const double ours = bench::median(f.step), bound = bench::median(f.read);
        std::printf("%-34s %10.3f %12.2f %12.3f %7.2f\n", k.c_str(), ours * 1e3, f.bytes / 1e6, bound * 1e3,
                    bound > 0 ? ours / bound : 0.0);
    }
    // five sequences (a beam) against one, same model, form and threads;
    // the bound is two
    std::printf("\n%-34s %10s %7s\n", "five sequences against one", "ratio", "bound");
    for (const auto & [k, f] : figures()) {
        const size_t at = k.find(" seq=5 ");
        if (at == std::string::npos) continue;
        const auto one = figures().find(k.substr(0, at) + " seq=1 " + k.substr(at + 7));
        if (one == figures().end() || one->second.step.empty()) continue;
        std::printf("%-34s %10.2f %7.2f\n", (k.substr(0, at) + " " + k.substr(at + 7)).c_str(),
                    bench::median(f.step) / bench::median(one->second.step), 2.0);
    }
    std::fputs(peak_memory_line().c_str(), stdout);
}

}  // namespace

int main(int argc, char ** argv) {
    olvex_log_set([](vorn_log_level level, const char * text, void *) {
        if (level >= VORN_LOG_LEVEL_WARN) fputs(text, stderr);
    }, nullptr);
#if defined(VORN_BENCH_OPENBLAS)
    openblas_set_num_threads(1);
#endif
    peak_memory();
    return bench::main(argc, argv, register_all, print_summary);
}
