// Token choice: the temperature ladder, timestamp statistics, arg-max and
// the weighted draw, sequence entropy and score, beam ordering and
// assignment, and the task per decoder on the state's workers.

#include "decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

std::vector<float> olvex_temperature_ladder(float temperature, float temperature_inc) {
    std::vector<float> ladder;
    if (temperature_inc > 0.0f) {
        const float bound = 1.0f + 1e-6f;
        for (float t = temperature; t < bound;) {
            ladder.push_back(t);
            const float next = t + temperature_inc;
            // An increment below half an ulp of t no longer moves the sum.
            if (!(next > t)) {
                break;
            }
            t = next;
        }
    }
    if (ladder.empty()) {
        ladder.push_back(temperature);
    }
    return ladder;
}

olvex_ts_stats olvex_timestamp_stats(const float * probs, int32_t n_vocab, int32_t beg) {
    olvex_ts_stats st;
    st.tid = beg;
    for (int32_t i = beg; i < n_vocab; ++i) {
        const float p = probs[i];
        if (p == -std::numeric_limits<float>::infinity()) {
            continue;
        }
        st.sum_ts += p;
        if (p > st.max_ts) {
            st.max_ts = p;
            st.tid    = i;
        }
    }
    return st;
}

olvex_token_data olvex_make_token(int32_t id, const float * probs, const float * logprobs,
                                  int32_t beg, const olvex_ts_stats & st) {
    olvex_token_data tok{};
    tok.id              = id;
    tok.p               = probs[id];
    tok.log_p           = logprobs[id];
    tok.timestamp_p_sum = (float) st.sum_ts;
    tok.t0              = -1;
    tok.t1              = -1;
    tok.t_dtw           = -1;
    tok.voice_len       = 0.0f;
    if (id < beg) {
        tok.timestamp_id = st.tid;
        tok.timestamp_p  = (float) (st.max_ts / (st.sum_ts + 1e-10));
    } else {
        tok.timestamp_id = id;
        tok.timestamp_p  = tok.p;
    }
    return tok;
}

float olvex_row_max(const float * x, int64_t n, float init) {
    // eight running maxima side by side, which the compiler keeps in one
    // register; each lane has std::max's rule
    float lane[8];
    for (float & l : lane) {
        l = init;
    }
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) {
            lane[l] = lane[l] < x[i + l] ? x[i + l] : lane[l];
        }
    }
    float m = init;
    for (const float l : lane) {
        m = std::max(m, l);
    }
    for (; i < n; ++i) {
        m = std::max(m, x[i]);
    }
    if (m == 0.0f) {
        m = init;
        for (int64_t j = 0; j < n; ++j) {
            m = std::max(m, x[j]);
        }
    }
    return m;
}

int32_t olvex_argmax_probs(const float * probs, int32_t n) {
    // the first id holding the largest value above 0
    const float best_p = olvex_row_max(probs, n, 0.0f);
    if (!(best_p > 0.0f)) {
        return 0;
    }
    int32_t i = 0;
    while (probs[i] != best_p) {
        ++i;
    }
    return i;
}

namespace {

// total_r = Σ w_r[i] in double, in index order, for K rows at once.
template <int K>
void totals_side_by_side(const float * const * w, int32_t n, double * totals) {
    double t[K] = {};
    for (int32_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
        for (int r = 0; r < K; ++r) {
            t[r] += (double) w[r][i];
        }
    }
    for (int r = 0; r < K; ++r) {
        totals[r] = t[r];
    }
}

// c_r[i] = Σ_{j ≤ i} q_r[j], in place over the quotients q, for K rows.
template <int K>
void prefix_side_by_side(double * const * c, int32_t n) {
    double acc[K] = {};
    for (int32_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
        for (int r = 0; r < K; ++r) {
            acc[r] += c[r][i];
            c[r][i] = acc[r];
        }
    }
}

template <int K>
void table_rows(const float * const * w, double * const * c, int32_t n) {
    double totals[K];
    totals_side_by_side<K>(w, n, totals);
    // Each quotient is rounded to double before it is added, as it was
    // when one loop divided and added; apart, the divisions run in vectors.
    for (int r = 0; r < K; ++r) {
        const float * wr = w[r];
        double *      cr = c[r];
        const double  tr = totals[r];
        int32_t       i  = 0;
        for (; i + 8 <= n - 1; i += 8) {
#pragma GCC unroll 8
            for (int u = 0; u < 8; ++u) {
                cr[i + u] = (double) wr[i + u] / tr;
            }
        }
        for (; i < n - 1; ++i) {
            cr[i] = (double) wr[i] / tr;
        }
    }
    prefix_side_by_side<K>(c, n - 1);
}

}  // namespace

void olvex_weighted_draw::reset(const float * weights, int32_t n) {
    olvex_weighted_draw * self = this;
    reset_rows(&self, &weights, 1, n);
}

void olvex_weighted_draw::reset_rows(olvex_weighted_draw * const * tables, const float * const * weights,
                                     int32_t n_rows, int32_t n) {
    if (n <= 1) {
        for (int32_t r = 0; r < n_rows; ++r) {
            tables[r]->cum_.clear();
        }
        return;
    }
    for (int32_t first = 0; first < n_rows; first += k_side_rows) {
        const int32_t k = std::min(k_side_rows, n_rows - first);
        double *      c[k_side_rows];
        for (int32_t r = 0; r < k; ++r) {
            // every entry is written below: a table of the same size is
            // reused as it is, not cleared first
            std::vector<double> & cum = tables[first + r]->cum_;
            cum.resize((size_t) n - 1);
            c[r] = cum.data();
        }
        olvex_with_side_rows(k, [&](auto rows) { table_rows<rows()>(weights + first, c, n); });
    }
}

int32_t olvex_weighted_draw::draw(std::mt19937 & rng) const {
    const uint32_t a = (uint32_t) rng();
    const uint32_t b = (uint32_t) rng();
    const double   u = ((double) a + (double) b * 4294967296.0) * 0x1p-64;
    // The table is non-decreasing, so counting the entries ≤ u is a search.
    return (int32_t) (std::upper_bound(cum_.begin(), cum_.end(), u) - cum_.begin());
}

double olvex_sequence_entropy(const std::vector<olvex_token_data> & tokens, int32_t result_len) {
    const int32_t n = std::min<int32_t>(32, std::min<int32_t>(result_len, (int32_t) tokens.size()));
    if (n <= 0) {
        return 0.0;
    }
    std::map<int32_t, int32_t> counts;
    for (int32_t i = result_len - n; i < result_len; ++i) {
        counts[tokens[(size_t) i].id]++;
    }
    double entropy = 0.0;
    for (const auto & [id, c] : counts) {
        const double p = (double) c / n;
        entropy -= p * std::log(p);
    }
    return entropy;
}

double olvex_sequence_score(double sum_logprobs, int32_t result_len, float length_penalty) {
    if (result_len <= 0) {
        return -std::numeric_limits<double>::infinity();
    }
    if (length_penalty > 0.0f) {
        const double penalty = std::pow(((double) result_len + 5.0) / 6.0, (double) length_penalty);
        return sum_logprobs / penalty;
    }
    return sum_logprobs / result_len;
}

void olvex_beam_sort(std::vector<olvex_beam_candidate> & merged) {
    std::sort(merged.begin(), merged.end(), [](const olvex_beam_candidate & a, const olvex_beam_candidate & b) {
        if (a.sequence.sum_logprobs_all != b.sequence.sum_logprobs_all) {
            return a.sequence.sum_logprobs_all > b.sequence.sum_logprobs_all;
        }
        return a.decoder_idx < b.decoder_idx;
    });
}

static bool olvex_same_token_ids(const olvex_sequence & a, const olvex_sequence & b) {
    if (a.tokens.size() != b.tokens.size()) {
        return false;
    }
    for (size_t i = 0; i < a.tokens.size(); ++i) {
        if (a.tokens[i].id != b.tokens[i].id) {
            return false;
        }
    }
    return true;
}

std::vector<int32_t> olvex_beam_assign(const std::vector<olvex_beam_candidate> & merged,
                                       const std::vector<bool> & active, int32_t step) {
    std::vector<int32_t> taken(active.size(), -1);
    if (merged.empty()) {
        return taken;
    }
    size_t cur = 0;
    for (size_t j = 0; j < active.size(); ++j) {
        if (!active[j]) {
            continue;
        }
        if (cur >= merged.size()) {
            cur = 0;
        }
        const size_t pick = cur++;
        taken[j]          = (int32_t) pick;
        if (step > 0) {
            while (cur < merged.size() && olvex_same_token_ids(merged[cur].sequence, merged[pick].sequence)) {
                ++cur;
            }
        }
    }
    return taken;
}

void olvex_for_each_decoder_run(olvex_parallel * par, int32_t n_items, int32_t n_threads,
                                const std::function<void(int32_t, int32_t)> & fn) {
    if (n_items <= 0) {
        return;
    }
    if (n_items == 1 || par == nullptr) {
        fn(0, n_items);
        return;
    }
    // All of the state's threads, so that its pool keeps its size; those
    // beyond the items get an empty run.
    par->run(n_threads, [&](int ith, int nth) {
        const int32_t first = (int32_t) ((int64_t) n_items * ith / nth);
        const int32_t last  = (int32_t) ((int64_t) n_items * (ith + 1) / nth);
        if (last > first) {
            fn(first, last - first);
        }
    });
}
