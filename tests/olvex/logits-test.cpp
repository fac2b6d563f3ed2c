// The logits pipeline on synthetic rows: suppressions, timestamp pairing,
// the initial-timestamp limit, the filter callback, the regular-expression
// and non-speech rules, the timestamp preference and the normalisation,
// checked against a double-precision log-softmax written here.

#include "decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

constexpr float k_inf = std::numeric_limits<float>::infinity();

// A small vocabulary laid out like the real one: text 0 … 199, eot 200,
// sot 201, 100 language tokens, the task and special tokens, then 92
// timestamp tokens from beg = 308.
olvex_logits_rules synthetic_rules() {
    olvex_logits_rules r;
    r.n_vocab     = 400;
    r.n_audio_ctx = 1500;
    r.eot         = 200;
    r.sot         = 201;
    r.translate   = 302;
    r.transcribe  = 303;
    r.solm        = 304;
    r.prev        = 305;
    r.nosp        = 306;
    r.not_        = 307;
    r.beg         = 308;
    r.blank       = 220 - 200;  // id 20 is " "
    return r;
}

std::vector<float> random_row(int n, uint32_t seed) {
    std::mt19937                          g(seed);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float>                    v((size_t) n);
    for (float & x : v) {
        x = d(g);
    }
    return v;
}

std::vector<olvex_token_data> tokens_of(std::initializer_list<int32_t> ids) {
    std::vector<olvex_token_data> v;
    for (int32_t id : ids) {
        olvex_token_data t{};
        t.id = id;
        v.push_back(t);
    }
    return v;
}

struct Out {
    std::vector<float> logits, logprobs, probs;
};

Out run(const olvex_logits_rules & r, const olvex_full_params & p, float t, const std::vector<float> & raw,
        const std::vector<olvex_token_data> & tokens, bool has_ts = false, int seek_delta = 3000) {
    Out o;
    olvex_process_logits_row(r, p, t, raw.data(), tokens, has_ts, seek_delta, nullptr, nullptr, nullptr, o.logits,
                             o.logprobs, o.probs);
    return o;
}

olvex_full_params defaults() { return olvex_full_default_params(OLVEX_SAMPLING_GREEDY); }

// Ids whose logit is −inf.
std::vector<int32_t> suppressed(const Out & o) {
    std::vector<int32_t> v;
    for (size_t i = 0; i < o.logits.size(); ++i) {
        if (o.logits[i] == -k_inf) {
            v.push_back((int32_t) i);
        }
    }
    return v;
}

std::vector<int32_t> ids_range(int32_t a, int32_t b_excl) {
    std::vector<int32_t> v;
    for (int32_t i = a; i < b_excl; ++i) {
        v.push_back(i);
    }
    return v;
}

}  // namespace

TEST(Logits, FirstStepWithDefaults) {
    const auto r   = synthetic_rules();
    auto       raw = random_row(r.n_vocab, 1);
    // Keep the timestamps from winning as a group, so only the fixed rules show.
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = -8.0f;
    }
    const Out o = run(r, defaults(), 0.0f, raw, {});

    std::vector<int32_t> expect = {r.blank};
    for (int32_t id : {r.eot, r.sot}) {
        expect.push_back(id);
    }
    for (int32_t id : ids_range(r.sot + 1, r.sot + 101)) {
        expect.push_back(id);
    }
    for (int32_t id : {r.translate, r.transcribe, r.solm, r.prev, r.nosp, r.not_}) {
        expect.push_back(id);
    }
    for (int32_t id : ids_range(r.beg + 51, r.n_vocab)) {  // 1.0 s at 20 ms per step
        expect.push_back(id);
    }
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(suppressed(o), expect);
    EXPECT_GT(o.probs[(size_t) r.beg + 50], 0.0f);
}

TEST(Logits, NormalisationMatchesDoubleReference) {
    const auto r   = synthetic_rules();
    auto       raw = random_row(r.n_vocab, 2);
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = -8.0f;
    }
    for (float t : {0.0f, 0.5f, 1.3f}) {
        const Out o = run(r, defaults(), t, raw, tokens_of({5}));
        // Reference: scaled logits, −inf where suppressed, log-softmax in double.
        double m = -INFINITY;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (o.logits[i] != -k_inf) {
                const double x = t > 0 ? (double) (raw[i] / t) : raw[i];
                EXPECT_EQ((float) x, o.logits[i]) << "t " << t << " id " << i;  // a division by t, nothing else
                m = std::max(m, x);
            }
        }
        double s = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (o.logits[i] != -k_inf) {
                s += std::exp((double) o.logits[i] - m);
            }
        }
        double psum = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (o.logits[i] == -k_inf) {
                EXPECT_EQ(o.logprobs[i], -k_inf);
                EXPECT_EQ(o.probs[i], 0.0f);
                continue;
            }
            const double lp = (double) o.logits[i] - m - std::log(s);
            EXPECT_NEAR(o.logprobs[i], lp, 2e-6) << "t " << t << " id " << i;
            EXPECT_NEAR(o.probs[i], std::exp(lp), 1e-6);
            psum += o.probs[i];
        }
        EXPECT_NEAR(psum, 1.0, 1e-5);
    }
}

// The log-probabilities bit for bit as the recipe takes them: the largest
// logit m, expf(x − m) in float, their sum in double in index order, then
// (float) (x − (m + log(sum))) in double; −inf stays −inf. A row of 403
// (not a whole number of vectors) with suppressed ids among the rest, and
// one with a +inf logit, whose sum is NaN while suppressed ids stay −inf.
TEST(Logits, LogProbabilitiesHaveTheRecipesBits) {
    olvex_logits_rules r = synthetic_rules();
    r.n_vocab            = 403;
    auto raw             = random_row(r.n_vocab, 3);
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = -8.0f + (float) (i % 7);  // the timestamps do not outweigh the text
    }
    for (float t : {0.0f, 0.7f, -1.0f}) {
        if (t < 0.0f) {
            t            = 0.0f;
            raw[10]      = k_inf;
        }
        const Out o = run(r, defaults(), t, raw, tokens_of({5}));
        float     m = -k_inf;
        for (const float x : o.logits) {
            m = std::max(m, x);
        }
        double s = 0.0;
        for (const float x : o.logits) {
            if (x != -k_inf) {
                s += (double) expf(x - m);
            }
        }
        const double lse = (double) m + std::log(s);
        int          n_suppressed = 0;
        for (size_t i = 0; i < o.logits.size(); ++i) {
            const float x    = o.logits[i];
            const float want = x == -k_inf ? -k_inf : (float) ((double) x - lse);
            n_suppressed += x == -k_inf;
            EXPECT_EQ(std::memcmp(&o.logprobs[i], &want, sizeof want), 0)
                << "t " << t << " id " << i << ": " << o.logprobs[i] << " against " << want;
        }
        EXPECT_GT(n_suppressed, 100);
        EXPECT_NE(o.logits[(size_t) r.n_vocab - 1], -k_inf);  // the row's tail is live
    }
}

// The timestamps' rule decides as the whole sum does (its largest
// timestamp plus the log of its summed exponentials against the most
// probable text token), also where bounds on the sum settle it without the
// sum: timestamps spread out, all alike (the sum near its most) and one
// above the rest (the sum near 1) are swept in small steps from far below
// the text, through the band where only the sum tells, to above it.
TEST(Logits, TimestampRuleDecidesAsTheWholeSum) {
    const olvex_logits_rules r      = synthetic_rules();
    const auto               raw    = random_row(r.n_vocab, 4);
    const auto               tokens = tokens_of({5});
    // the ids the fixed rules suppress, from a row whose timestamps lose
    std::vector<float> low = raw;
    for (int32_t i = r.beg; i < r.n_vocab; ++i) low[(size_t) i] = -100.0f;
    const std::vector<int32_t> fixed = suppressed(run(r, defaults(), 0.0f, low, tokens));
    enum shape { spread, alike, one_above };
    for (const shape sh : {spread, alike, one_above}) {
        int n_won = 0, n_lost = 0, n_band_won = 0, n_band_lost = 0;
        for (int step = -2000; step <= 500; ++step) {
            const float        shift = 0.01f * (float) step;
            std::vector<float> row   = raw;
            for (int32_t i = r.beg; i < r.n_vocab; ++i) {
                const float ts = sh == spread ? raw[(size_t) i] - 4.0f
                               : sh == alike  ? 0.001f * raw[(size_t) i]
                                              : (i == r.beg + 7 ? 0.0f : -30.0f);
                row[(size_t) i] = ts + shift;
            }
            const Out o = run(r, defaults(), 0.0f, row, tokens);

            std::vector<float> l = row;
            for (const int32_t id : fixed) l[(size_t) id] = -k_inf;
            float m = -k_inf;
            for (const float x : l) m = std::max(m, x);
            double sum = 0.0;
            for (const float x : l) sum += x != -k_inf ? (double) expf(x - m) : 0.0;
            const double lse      = (double) m + std::log(sum);
            float        ts_max   = -k_inf;
            float        text_max = -k_inf;
            std::vector<float> lp(l.size());
            for (size_t i = 0; i < l.size(); ++i) {
                lp[i] = l[i] == -k_inf ? -k_inf : (float) ((double) l[i] - lse);
                float & mx = (int32_t) i < r.beg ? text_max : ts_max;
                mx         = std::max(mx, lp[i]);
            }
            double s = 0.0;
            for (int32_t i = r.beg; i < r.n_vocab; ++i) {
                if (lp[(size_t) i] != -k_inf) s += std::exp((double) lp[(size_t) i] - (double) ts_max);
            }
            const bool want = (double) ts_max + std::log(s) > (double) text_max;
            const bool got  = o.logprobs[0] == -k_inf && l[0] != -k_inf;
            ASSERT_EQ(got, want) << "shape " << sh << ", timestamps shifted by " << shift;
            (want ? n_won : n_lost)++;
            // the band where neither the largest timestamp alone nor the
            // number of timestamps settles it
            const bool in_band =
                ts_max <= text_max && (double) ts_max + std::log((double) (r.n_vocab - r.beg)) >= text_max;
            n_band_won += in_band && want;
            n_band_lost += in_band && !want;
        }
        EXPECT_GT(n_won, 100) << "shape " << sh;
        EXPECT_GT(n_lost, 100) << "shape " << sh;
        EXPECT_GT(n_band_won + n_band_lost, 100) << "shape " << sh;
    }
}

// Timestamps are forced only when together they are more probable than the
// best text token, not when as probable: one live timestamp tied with it
// leaves the text, two such timestamps outweigh it.
TEST(Logits, TimestampsTiedWithTheTextDoNotForceATimestamp) {
    const olvex_logits_rules r = synthetic_rules();
    const struct {
        const char *         what;
        std::vector<int32_t> live;  // timestamps at the text's logit, the others −inf
        float                above;  // added to the first of them
        bool                 forced;
    } cases[] = {
        {"one tied", {3}, 0.0f, false},
        {"two tied", {3, 9}, 0.0f, true},
        {"one above", {3}, 0.01f, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> row(r.n_vocab, -1.0f);
        row[5] = 2.0f;
        for (int32_t i = r.beg; i < r.n_vocab; ++i) row[(size_t) i] = -k_inf;
        for (const int32_t k : c.live) row[(size_t) (r.beg + k)] = 2.0f;
        row[(size_t) (r.beg + c.live[0])] += c.above;
        const Out o = run(r, defaults(), 0.0f, row, tokens_of({5}));
        EXPECT_EQ(o.logprobs[5] == -k_inf, c.forced);
        EXPECT_EQ(o.logprobs[(size_t) (r.beg + c.live[0])] == -k_inf, false);
    }
}

TEST(Logits, TimestampPairingAndMonotonicTimestamps) {
    const auto r   = synthetic_rules();
    auto       raw = random_row(r.n_vocab, 3);
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = -8.0f;
    }
    const int32_t b = r.beg;

    // [beg+10, text]: text or a timestamp ≥ beg+10 may follow.
    Out o = run(r, defaults(), 0.0f, raw, tokens_of({b + 10, 7}), true, 20);
    for (int32_t id = b; id < b + 10; ++id) {
        EXPECT_EQ(o.logits[(size_t) id], -k_inf) << id;
    }
    EXPECT_NE(o.logits[(size_t) b + 10], -k_inf);
    EXPECT_NE(o.logits[7], -k_inf);

    // [beg+10, text, beg+40]: only timestamps ≥ beg+40 and end-of-text.
    o = run(r, defaults(), 0.0f, raw, tokens_of({b + 10, 7, b + 40}), true, 80);
    for (int32_t id = 0; id < r.eot; ++id) {
        ASSERT_EQ(o.logits[(size_t) id], -k_inf) << id;
    }
    for (int32_t id = b; id < b + 40; ++id) {
        ASSERT_EQ(o.logits[(size_t) id], -k_inf) << id;
    }
    EXPECT_NE(o.logits[(size_t) b + 40], -k_inf);
    EXPECT_NE(o.logits[(size_t) r.eot], -k_inf);

    // [..., beg+40, beg+40]: no timestamp at all.
    o = run(r, defaults(), 0.0f, raw, tokens_of({b + 10, 7, b + 40, b + 40}), true, 80);
    for (int32_t id = b; id < r.n_vocab; ++id) {
        ASSERT_EQ(o.logits[(size_t) id], -k_inf) << id;
    }
    EXPECT_NE(o.logits[7], -k_inf);
    // A single leading timestamp: the next token is text.
    o = run(r, defaults(), 0.0f, raw, tokens_of({b + 3}), true, 6);
    for (int32_t id = b; id < r.n_vocab; ++id) {
        ASSERT_EQ(o.logits[(size_t) id], -k_inf) << id;
    }
}

TEST(Logits, NoTimestampsMaxTokensAndInitialLimit) {
    const auto r   = synthetic_rules();
    auto       raw = random_row(r.n_vocab, 4);
    // Timestamps together would win the preference if they were allowed.
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = 3.0f;
    }

    olvex_full_params p = defaults();
    p.no_timestamps     = true;
    Out o               = run(r, p, 0.0f, raw, {});
    for (int32_t id = r.beg; id < r.n_vocab; ++id) {
        ASSERT_EQ(o.probs[(size_t) id], 0.0f);
    }
    EXPECT_GT(o.probs[5], 0.0f);  // the preference never fires

    // With timestamps the same row forces a timestamp.
    o = run(r, defaults(), 0.0f, raw, tokens_of({5}));
    for (int32_t id = 0; id < r.beg; ++id) {
        ASSERT_EQ(o.logits[(size_t) id], -k_inf);
        ASSERT_EQ(o.logprobs[(size_t) id], -k_inf);
    }

    p            = defaults();
    p.max_tokens = 2;
    auto low     = raw;
    for (int i = r.beg; i < r.n_vocab; ++i) {
        low[(size_t) i] = -8.0f;
    }
    o = run(r, p, 0.0f, low, tokens_of({4, 5}));  // two tokens taken: text is over
    for (int32_t id = 0; id < r.eot; ++id) {
        ASSERT_EQ(o.logits[(size_t) id], -k_inf);
    }
    EXPECT_NE(o.logits[(size_t) r.beg + 70], -k_inf);
    o = run(r, p, 0.0f, low, tokens_of({4}));
    EXPECT_NE(o.logits[4], -k_inf);
    p.single_segment = true;
    o                = run(r, p, 0.0f, low, tokens_of({4, 5}));
    EXPECT_NE(o.logits[4], -k_inf);

    struct Case {
        float   max_initial_ts;
        int32_t last_allowed;  // offset from beg; −1: no limit
    };
    const Case cases[] = {{1.0f, 50}, {0.5f, 25}, {0.03f, 2}, {0.01f, 1}, {0.0f, -1}, {1e30f, -1}, {-1.0f, -1}};
    for (const Case & c : cases) {
        p                = defaults();
        p.max_initial_ts = c.max_initial_ts;
        o                = run(r, p, 0.0f, low, {});
        const int32_t last = c.last_allowed < 0 ? r.n_vocab - 1 - r.beg : c.last_allowed;
        for (int32_t k = 0; k < r.n_vocab - r.beg; ++k) {
            ASSERT_EQ(o.logits[(size_t) r.beg + k] == -k_inf, k > last) << c.max_initial_ts << " step " << k;
        }
    }
}

TEST(Logits, FilterCallbackSeesTheTokensBeforeRegexAndNonSpeechRules) {
    auto r      = synthetic_rules();
    r.regex_ids = {30, 31};
    r.nst_ids   = {40};
    auto raw    = random_row(r.n_vocab, 5);
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = -8.0f;
    }

    struct Seen {
        int   calls = 0;
        int   n_tokens = -1;
        int   first_id = -1;
        float l30 = 0, l_not = 0;
    } seen;
    olvex_full_params p              = defaults();
    p.logits_filter_callback_user_data = &seen;
    p.logits_filter_callback = [](olvex_context *, olvex_state *, const olvex_token_data * tokens, int n_tokens,
                                  float * logits, void * ud) {
        auto * s     = (Seen *) ud;
        s->calls++;
        s->n_tokens = n_tokens;
        s->first_id = n_tokens > 0 ? tokens[0].id : -1;
        s->l30      = logits[30];   // regex rule not applied yet
        s->l_not    = logits[307];  // fixed rules applied already
        logits[12]  = -k_inf;       // the script forbids a token
        logits[13]  = 50.0f;        // and pushes another
    };
    const Out o = run(r, p, 0.0f, raw, tokens_of({9, 10}));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.n_tokens, 2);
    EXPECT_EQ(seen.first_id, 9);
    EXPECT_EQ(seen.l30, raw[30]);
    EXPECT_EQ(seen.l_not, -k_inf);
    EXPECT_EQ(o.probs[12], 0.0f);
    EXPECT_EQ(o.logits[30], -k_inf);
    EXPECT_EQ(o.logits[31], -k_inf);
    EXPECT_EQ(o.logits[40], -k_inf);
    EXPECT_GT(o.probs[13], 0.99f);
}

TEST(Logits, SpeakerTurnTokenAllowedOnlyWithDiarization) {
    const auto r   = synthetic_rules();
    auto       raw = random_row(r.n_vocab, 6);
    for (int i = r.beg; i < r.n_vocab; ++i) {
        raw[(size_t) i] = -8.0f;
    }
    olvex_full_params p = defaults();
    EXPECT_EQ(run(r, p, 0.0f, raw, tokens_of({3})).logits[(size_t) r.solm], -k_inf);
    p.tinydiarize = true;
    EXPECT_NE(run(r, p, 0.0f, raw, tokens_of({3})).logits[(size_t) r.solm], -k_inf);
    // suppress_blank only concerns the first token.
    p = defaults();
    EXPECT_NE(run(r, p, 0.0f, raw, tokens_of({3})).logits[(size_t) r.eot], -k_inf);
    p.suppress_blank = false;
    EXPECT_NE(run(r, p, 0.0f, raw, {}).logits[(size_t) r.eot], -k_inf);
}

TEST(Logits, RulesFromVocabulary) {
    olvex_context ctx{};
    auto & v = ctx.vocab;
    v.n_vocab = 51864;
    auto add = [&](int32_t id, const std::string & text) {
        v.id_to_token[id]   = text;
        v.token_to_id[text] = id;
    };
    add(0, " ");
    add(1, "12");
    add(2, " 12");
    add(3, "7");
    add(4, "a1");
    add(5, "#");
    add(6, " #");
    add(7, "\u266A\u266A");
    add(8, " -");
    add(9, " '");
    add(10, "-");
    ctx.model.hparams.n_audio_ctx = 1500;

    olvex_full_params p = defaults();
    p.suppress_regex    = "[0-9]+";
    p.suppress_nst      = true;
    olvex_logits_rules r;
    ASSERT_TRUE(olvex_logits_rules_init(ctx, p, r));
    EXPECT_EQ(r.blank, 0);
    std::sort(r.regex_ids.begin(), r.regex_ids.end());
    EXPECT_EQ(r.regex_ids, (std::vector<int32_t>{1, 3}));  // whole-text matches only
    std::sort(r.nst_ids.begin(), r.nst_ids.end());
    EXPECT_EQ(r.nst_ids, (std::vector<int32_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(r.beg, v.token_beg);
    EXPECT_EQ(olvex_non_speech_texts().size(), 54u);

    p.suppress_regex = "([0-9";
    EXPECT_FALSE(olvex_logits_rules_init(ctx, p, r));  // an invalid pattern is an error, not a throw

    // A vocabulary without the blank skips that rule.
    v.token_to_id.erase(" ");
    p.suppress_regex = nullptr;
    ASSERT_TRUE(olvex_logits_rules_init(ctx, p, r));
    EXPECT_EQ(r.blank, -1);
}

// Decoders' rows processed side by side have the bits each has alone: rows
// of different histories (first step, after a timestamp pair, after text
// then a timestamp, a timestamp floor), one whose every logit is −inf,
// one whose timestamps outweigh the text, at every row count up to the
// eight decoders and past them, with and without a temperature.
TEST(Logits, RowsSideBySideHaveEachRowsBits) {
    const olvex_logits_rules r = synthetic_rules();
    struct Row {
        std::vector<float>            raw;
        std::vector<olvex_token_data> tokens;
        bool                          has_ts;
        int                           seek_delta;
    };
    std::vector<Row> kinds;
    for (uint32_t seed = 0; seed < 11; ++seed) {
        std::vector<float> raw = random_row(r.n_vocab, 100 + seed);
        for (float & x : raw) x *= (float) (1 + seed * 7);  // spreads of 4 to 300
        Row row{raw, {}, false, 3000};
        switch (seed % 5) {
            case 1: row.tokens = tokens_of({5, r.beg + 3, r.beg + 3}); break;
            case 2: row.tokens = tokens_of({r.beg, 17, r.beg + 9}); row.has_ts = true; row.seek_delta = 30; break;
            case 3: for (int32_t i = r.beg; i < r.n_vocab; ++i) row.raw[(size_t) i] += 40.0f; break;
            case 4: row.tokens = tokens_of({9, 10}); break;
            default: break;
        }
        kinds.push_back(row);
    }
    kinds[7].raw.assign((size_t) r.n_vocab, -k_inf);
    for (float t : {0.0f, 0.6f}) {
        const olvex_full_params p = defaults();
        for (int32_t n_rows = 1; n_rows <= (int32_t) kinds.size(); ++n_rows) {
            std::vector<Out>              side((size_t) n_rows);
            std::vector<olvex_logits_row> rows((size_t) n_rows);
            for (int32_t q = 0; q < n_rows; ++q) {
                const Row & k    = kinds[(size_t) q];
                rows[q].raw        = k.raw.data();
                rows[q].tokens     = &k.tokens;
                rows[q].has_ts     = k.has_ts;
                rows[q].seek_delta = k.seek_delta;
                rows[q].logits     = &side[(size_t) q].logits;
                rows[q].logprobs   = &side[(size_t) q].logprobs;
                rows[q].probs      = &side[(size_t) q].probs;
            }
            olvex_process_logits_rows(r, p, t, nullptr, nullptr, rows.data(), n_rows);
            for (int32_t q = 0; q < n_rows; ++q) {
                const Row & k     = kinds[(size_t) q];
                const Out   alone = run(r, p, t, k.raw, k.tokens, k.has_ts, k.seek_delta);
                const Out & s     = side[(size_t) q];
                auto same = [](const std::vector<float> & a, const std::vector<float> & b) {
                    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
                };
                EXPECT_TRUE(same(s.logits, alone.logits)) << n_rows << " rows, row " << q << ", t " << t;
                EXPECT_TRUE(same(s.logprobs, alone.logprobs)) << n_rows << " rows, row " << q << ", t " << t;
                EXPECT_TRUE(same(s.probs, alone.probs)) << n_rows << " rows, row " << q << ", t " << t;
            }
        }
    }
}
