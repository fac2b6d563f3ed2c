// A greedy decoder step of the demo model with its matrices quantised
// (q8_0, q4_0) beside the same step in F16, its bound: a quantised step
// reads fewer bytes and must be faster on every thread count. Each model
// is loaded and its window encoded once; then, round by round, every
// thread count and every model takes its steps in turn, so the machine's
// load weighs on all of them alike. Medians of the rounds are printed,
// with each count's time beside the F16 time at that count and beside its
// own one-thread time.
//
//   bench-olvex-decoder-forms [rounds] [steps per round] [most threads] [model names...]
//
// (model names as the decoder benchmark calls them, the first the bound:
// demo-f16 demo-q8_0 demo-q4_0 by default; base-f16 alone, with a long
// run, is a profile of the larger model's step)

#include "olvex-models.h"

#include "bench-figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int n_context = 50;
constexpr int thread_counts[] = {1, 2, 4};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool decoder_step(olvex_context & ctx, int threads) {
    return olvex_bench::decoder_step(ctx, n_context, threads);
}

// A model loaded, its window encoded and a prompt decoded, ready to step.
olvex_bench::ctx_ptr prepared(const olvex_bench::model_source & src) {
    olvex_bench::ctx_ptr ctx = olvex_bench::load(src, true);
    if (!ctx) return ctx;
    const std::vector<float> audio = olvex_bench::test_audio();
    olvex_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), 1);
    if (!olvex_encode_internal(*ctx, *ctx->state, 0, 1, nullptr, nullptr)) return nullptr;
    std::vector<olvex_token> prompt(n_context);
    for (int i = 0; i < n_context; i++) prompt[i] = i == 0 ? olvex_token_sot(ctx.get()) : 256 + i;
    if (olvex_decode(ctx.get(), prompt.data(), n_context, 0, 1) != 0) return nullptr;
    return ctx;
}

} // namespace

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    const int steps = argc > 2 ? std::max(1, atoi(argv[2])) : 20;
    const int most = argc > 3 ? std::max(1, atoi(argv[3])) : bench::n_all;
    std::vector<std::string> names;
    for (int i = 4; i < argc; i++) names.push_back(argv[i]);
    if (names.empty()) names = {"demo-f16", "demo-q8_0", "demo-q4_0"};
    olvex_log_set([](enum vorn_log_level, const char *, void *) {}, nullptr);

    std::vector<olvex_bench::ctx_ptr> models;
    for (const std::string & name : names) {
        const std::vector<olvex_bench::model_source> all = olvex_bench::sources();
        const auto src = std::find_if(all.begin(), all.end(), [&](const auto & s) { return s.name == name; });
        if (src == all.end()) {
            fprintf(stderr, "bench-olvex-decoder-forms: no model called %s\n", name.c_str());
            return 1;
        }
        models.push_back(prepared(*src));
        if (!models.back()) {
            fprintf(stderr, "bench-olvex-decoder-forms: %s did not load or encode\n", name.c_str());
            return 1;
        }
    }
    std::vector<int> counts;
    for (int t : thread_counts) {
        if (t <= most) counts.push_back(t);
    }

    const std::string load0 = bench::load_average();
    // seconds[model][count]: one sample a round
    std::vector<std::vector<std::vector<double>>> seconds(models.size(), std::vector<std::vector<double>>(counts.size()));
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < counts.size(); k++) {
            for (size_t m = 0; m < models.size(); m++) {
                decoder_step(*models[m], counts[k]);  // the pool at this size, warm
                const double t0 = now_seconds();
                for (int s = 0; s < steps; s++) decoder_step(*models[m], counts[k]);
                seconds[m][k].push_back((now_seconds() - t0) / steps);
            }
        }
    }

    printf("decoder step (context %d), flash attention; bound: %s at the same threads\n", n_context, names[0].c_str());
    printf("%-12s %8s %10s %10s %10s\n", "model", "threads", "ms", "x bound", "x 1-thr");
    for (size_t m = 0; m < models.size(); m++) {
        for (size_t k = 0; k < counts.size(); k++) {
            const double s = bench::median(seconds[m][k]), b = bench::median(seconds[0][k]);
            const double one = bench::median(seconds[m][0]);
            printf("%-12s %8d %10.3f %10.2f %10.2f\n", names[m].c_str(), counts[k], s * 1e3, b > 0 ? s / b : 0.0,
                   one > 0 ? s / one : 0.0);
        }
    }
    printf("\n(medians of %d rounds, %d steps a round; load average %s at the start, %s at the end, on %d usable CPUs)\n",
           rounds, steps, load0.c_str(), bench::load_average().c_str(), bench::n_all);
    return 0;
}
