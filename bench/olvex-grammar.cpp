// Grammar-constrained decoding per decoder step on the demo model's
// vocabulary: the suppression pass (every text token decoded and tested
// against the grammar) at the start of a command grammar and inside a word,
// and accepting one token; with the vocabulary decoded once beforehand (as
// a run does) and without (after a token that ends inside a character).
// Beside them, what the unprepared pass cannot avoid: one walk over the
// vocabulary's texts decoding them. The decoder's own step for comparison
// is in bench-olvex-decoder.

#include "olvex-models.h"

#include "grammar.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using E = olvex_grammar_element;

// root ::= cmd ("," cmd)*   cmd ::= " turn" (" on" | " off") " the" (" lamp" | " fan" | " heater")
struct command_grammar {
    std::vector<std::vector<E>> rules;
    std::vector<const E *>      ptrs;

    static void lit(std::vector<E> & r, const char * s) {
        for (; *s; ++s) r.push_back({OLVEX_GRETYPE_CHAR, (uint32_t) (unsigned char) *s});
    }
    command_grammar() {
        rules.resize(5);
        rules[0] = {{OLVEX_GRETYPE_RULE_REF, 1}, {OLVEX_GRETYPE_RULE_REF, 2}, {OLVEX_GRETYPE_END, 0}};
        lit(rules[1], " turn");
        rules[1].push_back({OLVEX_GRETYPE_RULE_REF, 3});
        lit(rules[1], " the");
        rules[1].push_back({OLVEX_GRETYPE_RULE_REF, 4});
        rules[1].push_back({OLVEX_GRETYPE_END, 0});
        lit(rules[2], ",");
        rules[2].insert(rules[2].end(), {{OLVEX_GRETYPE_RULE_REF, 1}, {OLVEX_GRETYPE_RULE_REF, 2}, {OLVEX_GRETYPE_ALT, 0},
                                         {OLVEX_GRETYPE_END, 0}});
        lit(rules[3], " on");
        rules[3].push_back({OLVEX_GRETYPE_ALT, 0});
        lit(rules[3], " off");
        rules[3].push_back({OLVEX_GRETYPE_END, 0});
        lit(rules[4], " lamp");
        rules[4].push_back({OLVEX_GRETYPE_ALT, 0});
        lit(rules[4], " fan");
        rules[4].push_back({OLVEX_GRETYPE_ALT, 0});
        lit(rules[4], " heater");
        rules[4].push_back({OLVEX_GRETYPE_END, 0});
        for (const auto & r : rules) ptrs.push_back(r.data());
    }
};

olvex_bench::ctx_ptr & demo() {
    static olvex_bench::ctx_ptr ctx = [] {
        for (const auto & src : olvex_bench::sources()) {
            if (src.name == std::string("demo-f16")) return olvex_bench::load(src, true);
        }
        return olvex_bench::ctx_ptr();
    }();
    return ctx;
}

void BM_suppress(benchmark::State & state, const char * prefix, bool prepared) {
    if (!demo()) {
        state.SkipWithError("demo model missing");
        return;
    }
    if (prepared) {
        olvex_grammar_prepare_vocab(demo()->vocab);
    } else {
        demo()->vocab.grammar_texts.reset();
    }
    const olvex_vocab &   vocab = demo()->vocab;
    const command_grammar cg;
    olvex_grammar         g = olvex_grammar_init(cg.ptrs.data(), cg.ptrs.size(), 0);
    olvex_grammar_accept_text(g, prefix);
    std::vector<float> logits((size_t) vocab.n_vocab, 0.0f);
    for (auto _ : state) {
        olvex_grammar_suppress(vocab, 100.0f, logits, g);
        benchmark::DoNotOptimize(logits.data());
    }
    state.counters["stacks"] = (double) g.stacks.size();
}

void BM_decode_vocab(benchmark::State & state) {
    if (!demo()) {
        state.SkipWithError("demo model missing");
        return;
    }
    const olvex_vocab &   vocab = demo()->vocab;
    std::vector<uint32_t> cps;
    for (auto _ : state) {
        cps.clear();
        for (auto it = vocab.id_to_token.lower_bound(0); it != vocab.id_to_token.end() && it->first < vocab.token_eot; ++it) {
            olvex_grammar_decode_utf8(it->second, {0, 0}, cps);
        }
        benchmark::DoNotOptimize(cps.data());
    }
}

void BM_accept(benchmark::State & state) {
    const command_grammar cg;
    const olvex_grammar   g0 = olvex_grammar_init(cg.ptrs.data(), cg.ptrs.size(), 0);
    for (auto _ : state) {
        olvex_grammar g = g0;
        olvex_grammar_accept_text(g, " turn");
        benchmark::DoNotOptimize(g.stacks.data());
    }
}

BENCHMARK_CAPTURE(BM_suppress, start, "", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_suppress, after_turn_o, " turn o", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_suppress, after_command, " turn on the fan", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_suppress, after_turn_o_unprepared, " turn o", false)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_vocab)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_accept)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
