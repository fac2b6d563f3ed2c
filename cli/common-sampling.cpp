// Top-k / top-p sampling over a vocabulary's logits, with and without a
// repeat penalty.

#include "common.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

using scored = std::pair<double, gpt_vocab::id>;

gpt_vocab::id first_max(const float * logits, int n) {
    int best = 0;
    for (int i = 1; i < n; i++) {
        if (logits[i] > logits[best]) {
            best = i;
        }
    }
    return best;
}

// A number in [0, 1) from two 32-bit draws, low half first, with the 53
// bits of a double; the same recipe on every platform, so a seed gives the
// same token everywhere.
double canonical(std::mt19937 & rng) {
    const double lo = (double) rng();
    const double hi = (double) rng();
    const double u = (lo + hi * 4294967296.0) / 18446744073709551616.0;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

// Steps 2 to 5 on the scores of every id: the top_k best, softmax, the
// top_p cut, one draw.
gpt_vocab::id sample_scored(std::vector<scored> & logits_id, int top_k, double top_p, std::mt19937 & rng) {
    const size_t n = logits_id.size();
    const size_t k = (size_t) std::clamp<long long>(top_k, 1, (long long) n);
    // NaN scores count as the lowest; equal scores keep the lower id first,
    // so the order does not depend on the library's partial sort.
    for (scored & s : logits_id) {
        if (std::isnan(s.first)) {
            s.first = -std::numeric_limits<double>::infinity();
        }
    }
    std::partial_sort(logits_id.begin(), logits_id.begin() + (std::ptrdiff_t) k, logits_id.end(),
                      [](const scored & a, const scored & b) {
                          return a.first > b.first || (a.first == b.first && a.second < b.second);
                      });
    logits_id.resize(k);

    const double maxl = logits_id[0].first;
    if (!std::isfinite(maxl)) {
        return logits_id[0].second; // all -inf, or some +inf: no distribution to draw from
    }
    std::vector<double> probs(k);
    double sum = 0.0;
    for (size_t i = 0; i < k; i++) {
        probs[i] = std::exp(logits_id[i].first - maxl);
        sum += probs[i];
    }
    for (double & p : probs) {
        p /= sum;
    }

    if (top_p < 1.0) {
        double cumsum = 0.0;
        for (size_t i = 0; i < k; i++) {
            cumsum += probs[i];
            if (cumsum >= top_p) {
                probs.resize(i + 1);
                break;
            }
        }
        for (double & p : probs) {
            p /= cumsum;
        }
    }

    // The first entry whose cumulative share exceeds the draw.
    double total = 0.0;
    for (double p : probs) {
        total += p;
    }
    const double u = canonical(rng);
    double cum = 0.0;
    for (size_t i = 0; i + 1 < probs.size(); i++) {
        cum += probs[i] / total;
        if (u < cum) {
            return logits_id[i].second;
        }
    }
    return logits_id[probs.size() - 1].second;
}

} // namespace

gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab & vocab, const float * logits, int top_k, double top_p,
                                     double temp, std::mt19937 & rng) {
    const int n_logits = (int) vocab.id_to_token.size();
    if (n_logits == 0) {
        return 0;
    }
    // A temperature of zero would make every score infinite.
    if (!(temp > 0.0)) {
        return first_max(logits, n_logits);
    }
    const double scale = 1.0 / temp;
    std::vector<scored> logits_id;
    logits_id.reserve((size_t) n_logits);
    for (int i = 0; i < n_logits; i++) {
        logits_id.emplace_back((double) logits[i] * scale, i);
    }
    return sample_scored(logits_id, top_k, top_p, rng);
}

gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab & vocab, const float * logits,
                                            const int32_t * last_n_tokens_data, size_t last_n_tokens_data_size,
                                            int top_k, double top_p, double temp, int repeat_last_n,
                                            float repeat_penalty, std::mt19937 & rng) {
    const int n_logits = (int) vocab.id_to_token.size();
    if (n_logits == 0) {
        return 0;
    }
    if (!(temp > 0.0)) {
        return first_max(logits, n_logits);
    }

    // The ids among the last repeat_last_n tokens.
    std::vector<bool> recent((size_t) n_logits, false);
    const size_t window = std::min(last_n_tokens_data_size, (size_t) std::max(repeat_last_n, 0));
    for (size_t i = last_n_tokens_data_size - window; i < last_n_tokens_data_size; i++) {
        const int32_t id = last_n_tokens_data[i];
        if (id >= 0 && id < n_logits) {
            recent[(size_t) id] = true;
        }
    }

    const double scale = 1.0 / temp;
    std::vector<scored> logits_id;
    logits_id.reserve((size_t) n_logits);
    for (int i = 0; i < n_logits; i++) {
        double score = (double) logits[i] * scale;
        if (recent[(size_t) i]) {
            score = logits[i] < 0.0f ? score * repeat_penalty : score / repeat_penalty;
        }
        logits_id.emplace_back(score, i);
    }
    return sample_scored(logits_id, top_k, top_p, rng);
}
