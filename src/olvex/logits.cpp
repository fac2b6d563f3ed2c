// Logits processing: from a raw decoder row to the processed logits,
// log-probabilities and probabilities of one decoder. The vocabulary
// look-ups (blank, regular expression, non-speech texts) are resolved once
// per run by olvex_logits_rules_init; the per-step work only writes ranges.

#include "decoding.h"
#include "vorn-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>

namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// Language tokens follow the start-of-transcript token; the suppression
// covers the full table whatever the model's own count.
constexpr int32_t k_n_lang_tokens = 100;

void suppress_range(std::vector<float> & logits, int64_t first, int64_t last_excl) {
    first     = std::max<int64_t>(first, 0);
    last_excl = std::min<int64_t>(last_excl, (int64_t) logits.size());
    for (int64_t i = first; i < last_excl; ++i) {
        logits[(size_t) i] = k_neg_inf;
    }
}

void suppress_id(std::vector<float> & logits, int64_t id) {
    if (id >= 0 && id < (int64_t) logits.size()) {
        logits[(size_t) id] = k_neg_inf;
    }
}

typedef float   f32x4 __attribute__((vector_size(16)));
typedef double  f64x4 __attribute__((vector_size(32)));
typedef int32_t i32x4 __attribute__((vector_size(16)));

// y[i] = x[i] − m for the n values, four at a time.
void minus_max(const float * x, float * y, int64_t n, float m) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        f32x4 v;
        std::memcpy(&v, x + i, sizeof v);
        v = v - m;
        std::memcpy(y + i, &v, sizeof v);
    }
    for (; i < n; ++i) {
        y[i] = x[i] - m;
    }
}

// y[i] = x[i] == −inf ? −inf : (float) ((double) x[i] − lse) for the n
// values, four at a time: the same conversions and subtraction, without
// the branch per value that the loop of one value at a time kept.
void log_probs_of(const float * x, float * y, int64_t n, double lse) {
    const i32x4 neg_inf_bits = {(int32_t) 0xff800000u, (int32_t) 0xff800000u, (int32_t) 0xff800000u,
                                (int32_t) 0xff800000u};
    int64_t     i = 0;
    for (; i + 4 <= n; i += 4) {
        f32x4 v;
        std::memcpy(&v, x + i, sizeof v);
        const f32x4 r      = __builtin_convertvector(__builtin_convertvector(v, f64x4) - lse, f32x4);
        const i32x4 is_inf = (i32x4) (v == k_neg_inf);
        const i32x4 out    = ((i32x4) r & ~is_inf) | (neg_inf_bits & is_inf);
        std::memcpy(y + i, &out, sizeof out);
    }
    for (; i < n; ++i) {
        y[i] = x[i] == k_neg_inf ? k_neg_inf : (float) ((double) x[i] - lse);
    }
}

// s_r = Σ e_r[i] over the i whose logit is not −inf, in double, in index
// order, for K rows at once: each row's additions wait on the one before,
// the rows' do not wait on each other. (Adding 0.0 in place of a skipped
// term leaves a sum of non-negative terms as it was.)
template <int K>
void exp_sums_side_by_side(const float * const * logits, const float * const * e, int64_t n, double * sums) {
    double s[K] = {};
    for (int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
        for (int r = 0; r < K; ++r) {
            s[r] += logits[r][i] != k_neg_inf ? (double) e[r][i] : 0.0;
        }
    }
    for (int r = 0; r < K; ++r) {
        sums[r] = s[r];
    }
}

// logprobs_r = log-softmax(logits_r) for n_rows rows of n; −inf stays −inf.
void log_softmax_rows(const std::vector<float> * const * logits, std::vector<float> * const * logprobs,
                      int32_t n_rows, size_t n) {
    for (int32_t first = 0; first < n_rows; first += k_side_rows) {
        const int32_t k = std::min(k_side_rows, n_rows - first);
        float         m[k_side_rows];
        const float * l[k_side_rows];
        const float * e[k_side_rows];
        int32_t       live[k_side_rows];
        int32_t       n_live = 0;
        for (int32_t r = first; r < first + k; ++r) {
            const std::vector<float> & lr = *logits[r];
            std::vector<float> &       pr = *logprobs[r];
            const float                mr = olvex_row_max(lr.data(), (int64_t) n, k_neg_inf);
            if (mr == k_neg_inf) {
                std::fill(pr.begin(), pr.end(), k_neg_inf);
                continue;
            }
            // The exponentials go through logprobs, which the last loop
            // overwrites: the vector form has expf's bits.
            float * er = pr.data();
            minus_max(lr.data(), er, (int64_t) n, mr);
            vorn_cpu_expf(er, er, (int64_t) n);
            m[n_live]    = mr;
            l[n_live]    = lr.data();
            e[n_live]    = er;
            live[n_live] = r;
            ++n_live;
        }
        if (n_live == 0) {
            continue;
        }
        double sums[k_side_rows];
        olvex_with_side_rows(n_live, [&](auto rows) { exp_sums_side_by_side<rows()>(l, e, (int64_t) n, sums); });
        for (int32_t q = 0; q < n_live; ++q) {
            const std::vector<float> & lr  = *logits[live[q]];
            std::vector<float> &       pr  = *logprobs[live[q]];
            const double               lse = (double) m[q] + std::log(sums[q]);
            log_probs_of(lr.data(), pr.data(), (int64_t) n, lse);
        }
    }
}

void log_softmax(const std::vector<float> & logits, std::vector<float> & logprobs) {
    const std::vector<float> * l = &logits;
    std::vector<float> *       p = &logprobs;
    log_softmax_rows(&l, &p, 1, logits.size());
}

bool is_timestamp(const olvex_logits_rules & r, int32_t id) { return id >= r.beg; }

}  // namespace

const std::vector<std::string> & olvex_non_speech_texts() {
    static const std::vector<std::string> texts = {
        "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{", "|",
        "}", "~",
        "\u300C", "\u300D", "\u300E", "\u300F",
        "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]",
        "{{", "}}",
        "\u266A\u266A", "\u266A\u266A\u266A", "\u2669", "\u266A", "\u266B", "\u266C", "\u266D", "\u266E", "\u266F",
    };
    return texts;
}

bool olvex_logits_rules_init(const olvex_context & ctx, const olvex_full_params & params, olvex_logits_rules & r) {
    const olvex_vocab & vocab = ctx.vocab;
    r             = olvex_logits_rules{};
    r.n_vocab     = vocab.n_vocab;
    r.n_audio_ctx = ctx.model.hparams.n_audio_ctx;
    r.eot         = vocab.token_eot;
    r.sot         = vocab.token_sot;
    r.translate   = vocab.token_translate;
    r.transcribe  = vocab.token_transcribe;
    r.solm        = vocab.token_solm;
    r.prev        = vocab.token_prev;
    r.nosp        = vocab.token_nosp;
    r.not_        = vocab.token_not;
    r.beg         = vocab.token_beg;

    auto lookup = [&](const std::string & text) -> int32_t {
        const auto it = vocab.token_to_id.find(text);
        return it == vocab.token_to_id.end() ? -1 : it->second;
    };
    r.blank = lookup(" ");

    if (params.suppress_regex != nullptr) {
        try {
            const std::regex re(params.suppress_regex);
            for (const auto & [text, id] : vocab.token_to_id) {
                if (std::regex_match(text, re)) {
                    r.regex_ids.push_back(id);
                }
            }
        } catch (const std::regex_error & e) {
            olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: invalid suppress_regex '%s': %s\n", __func__,
                               params.suppress_regex, e.what());
            return false;
        }
    }

    if (params.suppress_nst) {
        for (const std::string & s : olvex_non_speech_texts()) {
            for (const std::string & text : { s, " " + s }) {
                const int32_t id = lookup(text);
                if (id >= 0) {
                    r.nst_ids.push_back(id);
                }
            }
        }
        for (const char * text : { " -", " '" }) {
            const int32_t id = lookup(text);
            if (id >= 0) {
                r.nst_ids.push_back(id);
            }
        }
    }
    return true;
}

namespace {

// A row's logits after the temperature and every suppression rule, ready
// for the log-softmax.
void suppress_row(const olvex_logits_rules & r, const olvex_full_params & params, float t, const olvex_logits_row & row,
                  olvex_context * ctx, olvex_state * state) {
    const float *                         raw    = row.raw;
    const std::vector<olvex_token_data> & tokens = *row.tokens;
    const bool                            has_ts = row.has_ts;
    const int32_t                         seek_delta = row.seek_delta;
    std::vector<float> &                  logits   = *row.logits;
    std::vector<float> &                  logprobs = *row.logprobs;
    std::vector<float> &                  probs    = *row.probs;
    const int32_t n = r.n_vocab;
    if ((int32_t) logits.size() != n)   logits.resize((size_t) n);
    if ((int32_t) logprobs.size() != n) logprobs.resize((size_t) n);
    if ((int32_t) probs.size() != n)    probs.resize((size_t) n);

    std::copy(raw, raw + n, logits.begin());
    if (t > 0.0f) {
        for (float & l : logits) {
            l /= t;
        }
    }

    if (params.suppress_blank && tokens.empty()) {
        suppress_id(logits, r.eot);
        suppress_id(logits, r.blank);
    }
    suppress_id(logits, r.not_);

    if (params.no_timestamps) {
        suppress_range(logits, r.beg, n);
    } else if (!params.single_segment && params.max_tokens > 0 && (int64_t) tokens.size() >= params.max_tokens) {
        suppress_range(logits, 0, r.eot);
    }

    suppress_id(logits, r.sot);
    suppress_id(logits, r.nosp);
    if (!params.tinydiarize) {
        suppress_id(logits, r.solm);
    }
    suppress_id(logits, r.translate);
    suppress_id(logits, r.transcribe);
    suppress_id(logits, r.prev);
    suppress_range(logits, (int64_t) r.sot + 1, (int64_t) r.sot + 1 + k_n_lang_tokens);

    if (params.logits_filter_callback != nullptr) {
        params.logits_filter_callback(ctx, state, tokens.data(), (int) tokens.size(), logits.data(),
                                      params.logits_filter_callback_user_data);
    }

    for (const int32_t id : r.regex_ids) {
        suppress_id(logits, id);
    }
    for (const int32_t id : r.nst_ids) {
        suppress_id(logits, id);
    }

    if (!tokens.empty()) {
        const bool last_ts = is_timestamp(r, tokens.back().id);
        const bool prev_ts = tokens.size() < 2 || is_timestamp(r, tokens[tokens.size() - 2].id);
        if (last_ts) {
            if (prev_ts) {
                suppress_range(logits, r.beg, n);
            } else {
                suppress_range(logits, 0, r.eot);
            }
        }
    }

    if (tokens.empty() && params.max_initial_ts > 0.0f) {
        const float  precision = 30.0f / (float) r.n_audio_ctx;
        const double q         = std::round((double) (params.max_initial_ts / precision));
        const double room      = (double) n - (double) r.beg;
        const int64_t k        = q >= room ? (int64_t) room : (int64_t) q;
        suppress_range(logits, (int64_t) r.beg + k + 1, n);
    }

    if (has_ts && seek_delta >= 2) {
        suppress_range(logits, r.beg, (int64_t) r.beg + std::max(1, seek_delta / 2));
    }

}

// Whether the timestamps' summed probability, ts_max + log Σ exp(lp −
// ts_max) over the n_ts live ones in double, is above text_max, the most
// probable text token's. Only the answer is used, so where the sum's bounds
// settle it, its exponentials are not taken: the largest term is exp(0) = 1
// and none is above it, so the sum lies in [1, n_ts] up to its roundings.
// (A row's log-probabilities are either all NaN, where ts_max is −inf, or
// none is.)
bool timestamps_outweigh(const float * ts_logprobs, int32_t n_ts, float ts_max, float text_max) {
    if (ts_max == k_neg_inf) {
        return false;
    }
    if (ts_max > text_max) {
        return true;
    }
    // log of the largest sum, with room for its roundings and log's
    const double log_most = std::log((double) n_ts) + 1e-9;
    if ((double) ts_max + log_most < (double) text_max) {
        return false;
    }
    double s = 0.0;
    for (int32_t i = 0; i < n_ts; ++i) {
        if (ts_logprobs[i] != k_neg_inf) {
            s += std::exp((double) ts_logprobs[i] - (double) ts_max);
        }
    }
    return s > 0.0 && (double) ts_max + std::log(s) > (double) text_max;
}

// After the log-softmax: the timestamps' rule, the grammar, the
// probabilities.
void finish_row(const olvex_logits_rules & r, const olvex_full_params & params, const olvex_logits_row & row,
                olvex_context * ctx) {
    const int32_t         n        = r.n_vocab;
    const olvex_grammar * grammar  = row.grammar;
    std::vector<float> &  logits   = *row.logits;
    std::vector<float> &  logprobs = *row.logprobs;
    std::vector<float> &  probs    = *row.probs;

    // When the timestamps together outweigh every text token, the next
    // token must be a timestamp.
    {
        float ts_max = k_neg_inf;
        for (int32_t i = r.beg; i < n; ++i) {
            ts_max = std::max(ts_max, logprobs[(size_t) i]);
        }
        const float text_max = olvex_row_max(logprobs.data(), std::min(r.beg, n), k_neg_inf);
        if (timestamps_outweigh(logprobs.data() + r.beg, n - r.beg, ts_max, text_max)) {
            for (int32_t i = 0; i < std::min(r.beg, n); ++i) {
                logits[(size_t) i]   = k_neg_inf;
                logprobs[(size_t) i] = k_neg_inf;
            }
        } else if (params.grammar_rules != nullptr && params.n_grammar_rules > 0) {
            if (ctx != nullptr && grammar != nullptr && !grammar->rules.empty() && !grammar->stacks.empty()) {
                olvex_suppress_invalid_grammar(*ctx, params, logits, *grammar);
            }
            log_softmax(logits, logprobs);
        }
    }

    // a suppressed token's log-probability is −inf, whose exponential is 0
    vorn_cpu_expf(logprobs.data(), probs.data(), n);
}

}  // namespace

void olvex_process_logits_rows(const olvex_logits_rules & r, const olvex_full_params & params, float t,
                               olvex_context * ctx, olvex_state * state, const olvex_logits_row * rows,
                               int32_t n_rows) {
    const std::vector<float> * logits[k_side_rows];
    std::vector<float> *       logprobs[k_side_rows];
    for (int32_t first = 0; first < n_rows; first += k_side_rows) {
        const int32_t k = std::min(k_side_rows, n_rows - first);
        for (int32_t q = 0; q < k; ++q) {
            suppress_row(r, params, t, rows[first + q], ctx, state);
            logits[q]   = rows[first + q].logits;
            logprobs[q] = rows[first + q].logprobs;
        }
        log_softmax_rows(logits, logprobs, k, (size_t) r.n_vocab);
        for (int32_t q = 0; q < k; ++q) {
            finish_row(r, params, rows[first + q], ctx);
        }
    }
}

void olvex_process_logits_row(const olvex_logits_rules & r, const olvex_full_params & params, float t,
                              const float * raw, const std::vector<olvex_token_data> & tokens,
                              bool has_ts, int32_t seek_delta, const olvex_grammar * grammar,
                              olvex_context * ctx, olvex_state * state,
                              std::vector<float> & logits, std::vector<float> & logprobs,
                              std::vector<float> & probs) {
    olvex_logits_row row;
    row.raw        = raw;
    row.tokens     = &tokens;
    row.has_ts     = has_ts;
    row.seek_delta = seek_delta;
    row.grammar    = grammar;
    row.logits     = &logits;
    row.logprobs   = &logprobs;
    row.probs      = &probs;
    olvex_process_logits_rows(r, params, t, ctx, state, &row, 1);
}

float olvex_no_speech_probability(olvex_parallel * par, int32_t n_threads, const float * row, int32_t n_vocab,
                                  int32_t nosp, std::vector<double> & terms) {
    const float m = olvex_row_max(row, n_vocab, k_neg_inf);
    if (m == k_neg_inf || row[nosp] == k_neg_inf) {
        return 0.0f;
    }
    terms.resize((size_t) n_vocab);
    double *   t    = terms.data();
    const auto fill = [&](int ith, int nth) {
        const int32_t first = (int32_t) ((int64_t) n_vocab * ith / nth);
        const int32_t last  = (int32_t) ((int64_t) n_vocab * (ith + 1) / nth);
        for (int32_t i = first; i < last; ++i) {
            t[i] = row[i] != k_neg_inf ? std::exp((double) row[i] - (double) m) : 0.0;
        }
    };
    if (par != nullptr) {
        par->run(n_threads, fill);
    } else {
        fill(0, 1);
    }
    // (a skipped entry's 0.0 leaves a sum of non-negative terms as it was)
    double s = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        s += t[i];
    }
    return (float) std::exp((double) row[nosp] - (double) m - std::log(s));
}

void olvex_process_logits(olvex_context & ctx, olvex_state & state, olvex_decoder & dec,
                          const olvex_full_params & params, const olvex_logits_rules & rules, float t) {
    const float * raw = state.logits.data() + (size_t) dec.i_batch * (size_t) rules.n_vocab;
    olvex_process_logits_row(rules, params, t, raw, dec.sequence.tokens, dec.has_ts, dec.seek_delta, &dec.grammar, &ctx,
                             &state,
                             dec.logits, dec.logprobs, dec.probs);
}

void olvex_process_logits(olvex_context & ctx, olvex_state & state, olvex_decoder & decoder,
                          const olvex_full_params params, float temperature) {
    // Resolving the rules walks the vocabulary; the driver does it once per
    // run and calls the form above. This form serves single calls.
    olvex_logits_rules rules;
    if (!olvex_logits_rules_init(ctx, params, rules)) {
        olvex_full_params without_regex = params;
        without_regex.suppress_regex    = nullptr;
        olvex_logits_rules_init(ctx, without_regex, rules);
    }
    olvex_process_logits(ctx, state, decoder, params, rules, temperature);
}
