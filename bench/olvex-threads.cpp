// More threads than free cores: a decoder step and an encoder window of the
// demo model at 1, 2, 4 and 8 threads, whatever cores the process may use,
// and each count's time beside the 2-thread time of the same run (its
// bound: pinned to two cores, `taskset -c 2,3`, four or eight threads can
// only share those two, so a sound pool is at most a little slower than
// two). The counts alternate round by round in one process, so the
// machine's load weighs on all of them alike; medians are printed.
//
//   bench-olvex-threads [rounds] [decoder steps per round] [most threads]
//
// (most threads: only the counts up to it, for instruction counts of the
// one- and two-thread paths under callgrind)

#include "olvex-models.h"

#include "bench-figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int n_context = 50;
constexpr int thread_counts[] = {1, 2, 4, 8};
constexpr int n_counts = sizeof(thread_counts) / sizeof(thread_counts[0]);

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool decoder_step(olvex_context & ctx, int threads) {
    return olvex_bench::decoder_step(ctx, n_context, threads);
}

} // namespace

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const int steps = argc > 2 ? std::max(1, atoi(argv[2])) : 20;
    const int most = argc > 3 ? std::max(1, atoi(argv[3])) : thread_counts[n_counts - 1];
    olvex_log_set([](enum vorn_log_level, const char *, void *) {}, nullptr);

    const olvex_bench::model_source src = {"demo-f16", std::string(OLVEX_SOURCE_DIR) + "/models/demo.en-f16.bin", nullptr, 1};
    olvex_bench::ctx_ptr ctx = olvex_bench::load(src, true);
    if (!ctx) {
        fprintf(stderr, "bench-olvex-threads: %s did not load\n", src.path.c_str());
        return 1;
    }
    olvex_state & st = *ctx->state;
    const std::vector<float> audio = olvex_bench::test_audio();
    olvex_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), 1);
    if (!olvex_encode_internal(*ctx, st, 0, 1, nullptr, nullptr)) {
        fprintf(stderr, "bench-olvex-threads: the encoder failed\n");
        return 1;
    }
    std::vector<olvex_token> prompt(n_context);
    for (int i = 0; i < n_context; i++) prompt[i] = i == 0 ? olvex_token_sot(ctx.get()) : 256 + i;
    olvex_decode(ctx.get(), prompt.data(), n_context, 0, 1);

    const std::string load0 = bench::load_average();
    std::vector<double> enc[n_counts], dec[n_counts];
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < n_counts && thread_counts[k] <= most; k++) {
            const int t = thread_counts[k];
            decoder_step(*ctx, t);  // the pool at this size, warm
            double t0 = now_seconds();
            for (int s = 0; s < steps; s++) decoder_step(*ctx, t);
            dec[k].push_back((now_seconds() - t0) / steps);
            t0 = now_seconds();
            olvex_encode_internal(*ctx, st, 0, t, nullptr, nullptr);
            enc[k].push_back(now_seconds() - t0);
        }
    }

    printf("demo-f16, flash attention, on %d usable CPUs\n", bench::n_all);
    printf("%8s %16s %10s %18s %10s\n", "threads", "decoder step ms", "x 2-thr", "encoder window ms", "x 2-thr");
    const double dec2 = median(dec[1]), enc2 = median(enc[1]);
    for (int k = 0; k < n_counts && thread_counts[k] <= most; k++) {
        const double d = median(dec[k]), e = median(enc[k]);
        printf("%8d %16.3f %10.2f %18.1f %10.2f\n", thread_counts[k], d * 1e3, dec2 > 0 ? d / dec2 : 0.0, e * 1e3,
               enc2 > 0 ? e / enc2 : 0.0);
    }
    printf("\n(medians of %d rounds, %d decoder steps a round; load average %s at the start, %s at the end)\n",
           rounds, steps, load0.c_str(), bench::load_average().c_str());
    return 0;
}
