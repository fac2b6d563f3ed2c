// Decoder per token at a context of ~50 tokens, for one sequence and for five
// (a beam), beside the time a vectorised read loop needs for the bytes one
// step must read, at the read bandwidth measured in the same run and at the
// same thread count: the decoder weights a step uses (the output projection
// over the whole vocabulary included; not the cross-attention key and value
// weights, which only the encoder's cross graph reads), the cross-attention
// cache and the self-attention cells it attends to. Also the peak resident
// memory of a whole encode and 100 decoder steps, measured in a child process.

#include "olvex-models.h"

#include "bench-figures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using olvex_bench::model_source;

constexpr int n_context = 50;

struct figure {
    double seconds = 0, bytes = 0;
};
std::map<std::string, figure> & figures() {
    static std::map<std::string, figure> f;
    return f;
}
double & read_bytes_per_s(int threads) {
    static std::map<int, double> bw;
    return bw[threads];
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

// Sums a buffer's floats with eight independent vector accumulators: a read
// that the loads, not the additions, limit.
float read_all(const float * p, size_t n) {
    typedef float v8 __attribute__((vector_size(32)));
    v8 acc[8] = {};
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int j = 0; j < 8; j++) {
            v8 v;
            memcpy(&v, p + i + 8 * j, sizeof v);
            acc[j] += v;
        }
    }
    float s = 0;
    for (int j = 0; j < 8; j++) {
        for (int l = 0; l < 8; l++) s += acc[j][l];
    }
    for (; i < n; i++) s += p[i];
    return s;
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
    const double s = bench::measure(state, threads, step);

    const olvex_hparams & hp = ctx->model.hparams;
    const double es = 2.0;  // F16 caches
    const double cross = 2.0 * hp.n_text_layer * hp.n_audio_ctx * hp.n_text_state * es;
    const double self = 2.0 * hp.n_text_layer * (double) st.kv_self.n * hp.n_text_state * es;
    const std::string key = src.name + (flash ? " flash" : " plain") + " seq=" + std::to_string(n_seq) +
                            " t=" + std::to_string(threads);
    figures()[key] = {s / state.iterations(), decoder_weight_bytes(*ctx) + cross + self};
    state.counters["ms/token"] = s / state.iterations() * 1e3;
}

void BM_read(benchmark::State & state, int threads) {
    const size_t n = (256u << 20) / sizeof(float);
    std::vector<float> src(n, 1.0f);
    std::vector<float> sums((size_t) threads);
    auto run = [&] {
        std::vector<std::thread> ts;
        const size_t part = n / threads;
        for (int t = 1; t < threads; t++) ts.emplace_back([&, t] { sums[t] = read_all(src.data() + t * part, part); });
        sums[0] = read_all(src.data(), part);
        for (auto & t : ts) t.join();
        benchmark::DoNotOptimize(sums.data());
    };
    const double s = bench::measure(state, threads, run);
    read_bytes_per_s(threads) = (double) n * sizeof(float) * state.iterations() / s;
}

void register_all() {
    for (int threads : {1, 4, bench::n_all}) {
        benchmark::RegisterBenchmark(("read/t" + std::to_string(threads)).c_str(), BM_read, threads)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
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
// single-token decoder steps, in a fresh process so nothing else counts.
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
        std::printf("peak resident memory, %s: load + encode + 100 decoder steps: %.1f MB\n", srcs[0].name.c_str(),
                    kb / 1024.0);
    }
    close(fd[0]);
    waitpid(pid, nullptr, 0);
}

void print_summary() {
    std::printf("\n%-34s %10s %12s %12s %7s\n", "decoder per token (context 50)", "ours ms", "bytes MB",
                "read ms", "ratio");
    for (const auto & [k, f] : figures()) {
        const int threads = std::stoi(k.substr(k.rfind("t=") + 2));
        const double bw = read_bytes_per_s(threads);
        const double bound = bw > 0 ? f.bytes / bw : 0.0;
        std::printf("%-34s %10.3f %12.2f %12.3f %7.2f\n", k.c_str(), f.seconds * 1e3, f.bytes / 1e6, bound * 1e3,
                    bound > 0 ? f.seconds / bound : 0.0);
    }
    peak_memory();
}

}  // namespace

int main(int argc, char ** argv) {
    olvex_log_set([](vorn_log_level level, const char * text, void *) {
        if (level >= VORN_LOG_LEVEL_WARN) fputs(text, stderr);
    }, nullptr);
#if defined(VORN_BENCH_OPENBLAS)
    openblas_set_num_threads(1);
#endif
    return bench::main(argc, argv, register_all, print_summary);
}
