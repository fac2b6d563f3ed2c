// Grammars steering whole transcriptions on a generated model whose every
// token is chosen by a script: greedy and beam search follow the grammar,
// a penalty of 0 changes nothing, a rejected token that is taken all the
// same frees the decoder, and an unusable grammar is dropped with one error.

#include "grammar.h"
#include "log-capture.h"
#include "scripted-decoding.h"
#include "transcribe-fixtures.h"

#include <cmath>

using namespace olvex_test;

namespace {

class GrammarDecoding : public scripted_model_test {
protected:
    // The likelier first word (0.6) leads to a coin toss, the other (0.4)
    // to a certain second word; every token text is " w" and the id.
    decoding_script::rule two_paths() {
        const int b = beg, e = eot;
        return [b, e](const decoding_script::step & st) -> std::vector<std::pair<int32_t, float>> {
            switch (st.n_tokens) {
                case 0: return {{b + 5, 0.0f}};
                case 1: return {{300, std::log(0.6f)}, {301, std::log(0.4f)}};
                case 2:
                    if (st.tokens[1].id == 300) {
                        return {{302, std::log(0.5f)}, {303, std::log(0.5f)}};
                    }
                    return {{304, 0.0f}};
                case 3: return {{b + 100, 0.0f}};
                default: return {{e, 0.0f}};
            }
        };
    }

    // One run with the script; the text and token ids of its only segment.
    std::pair<std::string, std::vector<int32_t>> run(olvex_full_params p, int threads = 1) {
        decoding_script script(two_paths());
        script.install(p);
        p.n_threads = threads;
        p.audio_ctx = k_driver_audio_ctx;
        const auto pcm = noise_seconds(5.0);
        EXPECT_EQ(olvex_full(ctx_.get(), p, pcm.data(), (int) pcm.size()), 0);
        EXPECT_EQ(olvex_full_n_segments(ctx_.get()), 1);
        if (olvex_full_n_segments(ctx_.get()) != 1) {
            return {};
        }
        std::vector<int32_t> ids;
        for (int j = 0; j < olvex_full_n_tokens(ctx_.get(), 0); ++j) {
            ids.push_back(olvex_full_get_token_id(ctx_.get(), 0, j));
        }
        return {olvex_full_get_segment_text(ctx_.get(), 0), ids};
    }

    static olvex_full_params beam(int size) {
        olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_BEAM_SEARCH);
        p.beam_size         = size;
        p.temperature_inc   = 0.0f;
        return p;
    }

};

using E = olvex_grammar_element;

// root ::= " w300 w303" | " w301 w304", as element arrays.
struct sentences {
    std::vector<E>   rule;
    const E *        ptrs[1];
    explicit sentences(std::initializer_list<const char *> texts) {
        for (const char * t : texts) {
            if (!rule.empty()) {
                rule.push_back({OLVEX_GRETYPE_ALT, 0});
            }
            for (const char * c = t; *c; ++c) {
                rule.push_back({OLVEX_GRETYPE_CHAR, (uint32_t) (unsigned char) *c});
            }
        }
        rule.push_back({OLVEX_GRETYPE_END, 0});
        ptrs[0] = rule.data();
    }
    void apply(olvex_full_params & p, float penalty) {
        p.grammar_rules    = ptrs;
        p.n_grammar_rules  = 1;
        p.start_rule_index = 0;
        p.grammar_penalty  = penalty;
    }
};

}  // namespace

// The grammar overrides what the scores prefer, in greedy decoding and in
// beam search, where several decoders take the same candidate with its state.
TEST_F(GrammarDecoding, GrammarSteersGreedyAndBeamSearch) {
    // Without a grammar greedy decoding writes " w300 w302" and beam
    // search " w301 w304".
    sentences second({" w301 w304"});
    olvex_full_params g = greedy_no_fallback();
    second.apply(g, 100.0f);
    EXPECT_EQ(run(g).first, " w301 w304");

    sentences first({" w300 w303"});
    // Decoders' logits processed on several threads at once.
    {
        olvex_full_params p = beam(5);
        first.apply(p, 100.0f);
        EXPECT_EQ(run(p, 4).first, " w300 w303");
    }
    // With both sentences allowed the scores choose again, on the
    // renormalised probabilities: after w300 only w303 is left, so the
    // likelier first word now leads to a certain second one.
    sentences both({" w300 w303", " w301 w304"});
    olvex_full_params p = beam(5);
    both.apply(p, 100.0f);
    EXPECT_EQ(run(p).first, " w300 w303");
}

// A penalty of 0 leaves tokens and probabilities as they are without a grammar.
TEST_F(GrammarDecoding, ZeroPenaltyChangesNothing) {
    for (bool use_beam : {false, true}) {
        olvex_full_params plain = use_beam ? beam(5) : greedy_no_fallback();
        const auto        want  = run(plain);
        const float       p0    = olvex_full_get_token_p(ctx_.get(), 0, 1);
        sentences         first({" w300 w303"});
        olvex_full_params p = plain;
        first.apply(p, 0.0f);
        EXPECT_EQ(run(p), want) << use_beam;
        EXPECT_EQ(olvex_full_get_token_p(ctx_.get(), 0, 1), p0);
    }
}

// A penalty too weak to keep a rejected token out: the decoder takes it,
// its grammar has no path left and the later steps are unconstrained.
TEST_F(GrammarDecoding, TakenRejectedTokenEndsTheConstraint) {
    sentences second({" w301 w303"});
    olvex_full_params g = greedy_no_fallback();
    second.apply(g, 0.1f);  // log 0.6 - 0.1 still beats log 0.4
    // w303 would have gained nothing over w302 had the constraint gone on:
    // both would be rejected alike. The coin toss keeps its first pick.
    EXPECT_EQ(run(g).first, " w300 w302");

    // The penalty is a push, not a ban: where the script leaves only a token
    // the grammar rejects (w304 after w301), that token is still taken.
    second.apply(g, 100.0f);
    EXPECT_EQ(run(g).first, " w301 w304");
}

// Grammars that cannot be decoded with are dropped with one error line per
// run; the transcript is the plain one.
TEST_F(GrammarDecoding, UnusableGrammarIsDroppedWithOneError) {
    const auto want = run(beam(5));
    // root ::= root " w300"
    std::vector<E> left = {{OLVEX_GRETYPE_RULE_REF, 0}, {OLVEX_GRETYPE_CHAR, ' '}, {OLVEX_GRETYPE_END, 0}};
    const E *      ptrs[] = {left.data()};
    const E *      null_rule[] = {nullptr};
    struct {
        const E ** rules;
        size_t     n, start;
        float      penalty;
    } cases[] = {{ptrs, 1, 0, 100.0f}, {null_rule, 1, 0, 100.0f}, {ptrs, 1, 3, 100.0f}, {ptrs, 0, 0, 100.0f}};
    for (const auto & c : cases) {
        olvex_full_params p = beam(5);
        p.grammar_rules     = c.rules;
        p.n_grammar_rules   = c.n;
        p.start_rule_index  = c.start;
        p.grammar_penalty   = c.penalty;
        log_capture log;
        EXPECT_EQ(run(p), want);
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u) << log.text();
        EXPECT_NE(errors[0].find("unusable grammar"), std::string::npos) << errors[0];
    }
}

// Two chunks transcribed at once on two states of one context, each steered.
TEST_F(GrammarDecoding, ParallelRunsShareThePreparedVocabulary) {
    ctx_->vocab.grammar_texts.reset();
    decoding_script   script(two_paths());
    olvex_full_params p = beam(3);
    p.audio_ctx         = k_driver_audio_ctx;
    script.install(p);
    sentences first({" w300 w303"});
    first.apply(p, 100.0f);
    const auto pcm = noise_seconds(8.0);
    ASSERT_EQ(olvex_full_parallel(ctx_.get(), p, pcm.data(), (int) pcm.size(), 2), 0);
    ASSERT_EQ(olvex_full_n_segments(ctx_.get()), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(olvex_full_get_segment_text(ctx_.get(), i), " w300 w303");
    }
    EXPECT_NE(ctx_->vocab.grammar_texts, nullptr);
}

// A model file may name its special tokens as it likes (here " w50256" and
// on, as its words): the timestamps between the words are still no text of
// the grammar's, which would otherwise end the constraint at the first one.
TEST_F(GrammarDecoding, SpecialTokensNamedLikeWordsAreNoText) {
    olvex_tools::model_spec spec = scripted_model_spec();
    spec.n_words                 = spec.n_vocab;
    std::vector<uint8_t> bytes   = olvex_tools::model_bytes(spec);
    ctx_                         = load_bytes(bytes, cpu_params(), true);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(olvex_token_beg(ctx_.get()), beg);
    ASSERT_EQ(olvex_token_to_str(ctx_.get(), beg + 5), " w" + std::to_string(beg + 5));
    sentences         second({" w301 w304"});
    olvex_full_params g = greedy_no_fallback();
    second.apply(g, 100.0f);
    EXPECT_EQ(run(g).first, " w301 w304");
}
