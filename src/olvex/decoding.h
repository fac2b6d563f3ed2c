#pragma once

// Internal interfaces of the decoding half of the speech library: the
// temperature ladder, token choice and beam selection, the logits rules,
// token timestamps, segment wrapping and the per-step decoder pool.
// Everything here works on plain vectors and the records of olvex-impl.h,
// so each piece can be tested on synthetic data without a model.

#include "olvex-impl.h"
#include "parallel.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// ------------------------------------------------------------ temperatures

// The fallback ladder: `temperature` and then steps of `temperature_inc`
// (summed in f32) while below 1.000001. A non-positive step, or a ladder
// that would be empty, gives the single value `temperature`; a step too
// small to move the f32 sum ends the ladder instead of growing it forever.
std::vector<float> olvex_temperature_ladder(float temperature, float temperature_inc);

// ------------------------------------------------------------ token choice

// The largest number of decoders' rows whose chains of dependent additions
// (a log-softmax's sum, a draw table's sums) run side by side in registers.
constexpr int32_t k_side_rows = 8;

// Calls f(std::integral_constant<int, k>{}) for a row count k in
// 1 … k_side_rows, so that a template over the rows side by side is
// instantiated once per count and chosen at run time in one place.
template <typename F, int... I>
void olvex_with_side_rows_impl(int32_t k, F && f, std::integer_sequence<int, I...>) {
    (void) ((k == I + 1 ? (f(std::integral_constant<int, I + 1>{}), true) : false) || ...);
}

template <typename F>
void olvex_with_side_rows(int32_t k, F && f) {
    olvex_with_side_rows_impl(k, f, std::make_integer_sequence<int, k_side_rows>{});
}

// Statistics of the timestamp tokens beg … n_vocab − 1 of one distribution.
struct olvex_ts_stats {
    double  sum_ts = 0.0;  // summed probability (f64, −inf entries skipped)
    double  max_ts = 0.0;  // largest probability, 0 when all are 0
    int32_t tid    = 0;    // its id (beg when none is above 0)
};

olvex_ts_stats olvex_timestamp_stats(const float * probs, int32_t n_vocab, int32_t beg);

// The token record of a chosen id (times unset, voice length 0).
olvex_token_data olvex_make_token(int32_t id, const float * probs, const float * logprobs,
                                  int32_t beg, const olvex_ts_stats & st);

// Arg-max of probs: the lowest id wins ties, all zeros give id 0.
int32_t olvex_argmax_probs(const float * probs, int32_t n);

// The bits `for (i) m = std::max(m, x[i])` leaves, from m = init: NaNs pass
// over, and of two zeros the earlier stays (the one case taken in order,
// since any other largest value has one bit pattern).
float olvex_row_max(const float * x, int64_t n, float init);

// Entropy of the last min(32, result_len) token ids of a sequence.
double olvex_sequence_entropy(const std::vector<olvex_token_data> & tokens, int32_t result_len);

// Score of a finished sequence: a length-penalised sum when
// length_penalty > 0, else the mean log-probability.
double olvex_sequence_score(double sum_logprobs, int32_t result_len, float length_penalty);

// ------------------------------------------------------------ beam search

struct olvex_beam_candidate {
    int32_t        decoder_idx = 0;
    int32_t        seek_delta  = 0;
    bool           has_ts      = false;
    olvex_sequence sequence;
    olvex_grammar  grammar;
};

// Higher summed log-probability first, then lower proposing decoder.
void olvex_beam_sort(std::vector<olvex_beam_candidate> & merged);

// For each decoder j < active.size() with active[j], the index in the
// sorted merged list of the candidate it takes (−1 for inactive ones).
// From step 1 on, identical proposals after the taken one are skipped;
// the cursor wraps to the top when the list runs out. An empty list
// assigns nothing.
std::vector<int32_t> olvex_beam_assign(const std::vector<olvex_beam_candidate> & merged,
                                       const std::vector<bool> & active, int32_t step);

// ------------------------------------------------------------ per-step tasks

// Calls fn(first, count) for contiguous runs that together cover
// [0, n_items) once, at most one run per thread of the state's n_threads
// workers (the calling thread alone, one run, for one item or without
// par), so that a task can work on its decoders side by side. The runs'
// bounds depend on the thread count; a task's results must not.
void olvex_for_each_decoder_run(olvex_parallel * par, int32_t n_items, int32_t n_threads,
                                const std::function<void(int32_t first, int32_t count)> & fn);

// ------------------------------------------------------------ logits rules

// Everything the logits pipeline needs from the vocabulary and the run's
// parameters, resolved once per run: special ids and the lists of ids that
// the blank, regular-expression and non-speech rules suppress.
struct olvex_logits_rules {
    int32_t n_vocab     = 0;
    int32_t n_audio_ctx = 0;
    int32_t eot = 0, sot = 0, translate = 0, transcribe = 0, solm = 0;
    int32_t prev = 0, nosp = 0, not_ = 0, beg = 0;
    int32_t blank = -1;                 // id of " ", −1 when absent
    std::vector<int32_t> regex_ids;     // whole-text matches of suppress_regex
    std::vector<int32_t> nst_ids;       // non-speech texts present in the vocabulary
};

// Resolves the rules for a run. An invalid suppress_regex logs one error
// line and returns false.
bool olvex_logits_rules_init(const olvex_context & ctx, const olvex_full_params & params,
                             olvex_logits_rules & rules);

// The texts of the non-speech list, in their order (without the blank form).
const std::vector<std::string> & olvex_non_speech_texts();

// The whole pipeline for one decoder on one raw logits row. `tokens` are
// the decoder's tokens so far. Writes logits, logprobs and probs (resized
// to n_vocab). The filter callback of params, if any, gets ctx and state;
// the grammar (may be null) constrains text tokens when it is active.
void olvex_process_logits_row(const olvex_logits_rules & rules, const olvex_full_params & params, float t,
                              const float * raw, const std::vector<olvex_token_data> & tokens,
                              bool has_ts, int32_t seek_delta, const olvex_grammar * grammar,
                              olvex_context * ctx, olvex_state * state,
                              std::vector<float> & logits, std::vector<float> & logprobs,
                              std::vector<float> & probs);

// One decoder's row for olvex_process_logits_rows: what
// olvex_process_logits_row takes of it. Nothing is owned; tokens and the
// three result vectors must be given, grammar may be null.
struct olvex_logits_row {
    const float *                         raw        = nullptr;  // n_vocab raw logits
    const std::vector<olvex_token_data> * tokens     = nullptr;
    bool                                  has_ts     = false;
    int32_t                               seek_delta = 0;
    const olvex_grammar *                 grammar    = nullptr;
    std::vector<float> *                  logits     = nullptr;
    std::vector<float> *                  logprobs   = nullptr;
    std::vector<float> *                  probs      = nullptr;
};

// olvex_process_logits_row for n_rows decoders' rows, each with the bits it
// would have alone; their log-softmax sums, chains of dependent additions,
// run side by side.
void olvex_process_logits_rows(const olvex_logits_rules & rules, const olvex_full_params & params, float t,
                               olvex_context * ctx, olvex_state * state, const olvex_logits_row * rows,
                               int32_t n_rows);

// The probability of token nosp under the softmax of a raw logits row of
// n_vocab, summed in double in index order over the entries above −inf (0
// when the row's largest value or the token is −inf). The terms of the sum
// are taken on up to n_threads of par's workers (par may be null) into
// terms, a buffer the caller keeps; its size and contents on entry do not
// matter.
float olvex_no_speech_probability(olvex_parallel * par, int32_t n_threads, const float * row, int32_t n_vocab,
                                  int32_t nosp, std::vector<double> & terms);

// The pipeline on decoder `dec`, reading row dec.i_batch of state.logits,
// with rules resolved once for the run.
void olvex_process_logits(olvex_context & ctx, olvex_state & state, olvex_decoder & dec,
                          const olvex_full_params & params, const olvex_logits_rules & rules, float t);

// ------------------------------------------------------------ segments

// Per-sample voice energy: mean of |x| over a 65-sample window, the
// divisor 65 also at the edges.
void olvex_compute_energy(const float * samples, int32_t n_samples, std::vector<float> & energy);

// The same energy for samples [first, last) of a buffer of n_samples,
// written to out[0 .. last - first) (parts outside the buffer untouched);
// bit for bit the values above.
void olvex_energy_range(const float * samples, int64_t n_samples, int64_t first, int64_t last, float * out);

// How long a text takes to say, by code point weight.
float olvex_voice_length(const std::string & text);

// ------------------------------------------------------------ vocabulary

// Text of a token without changing the shared map: "" for an unknown id.
inline const std::string & olvex_token_text(const olvex_context & ctx, olvex_token id) {
    static const std::string empty;
    const auto it = ctx.vocab.id_to_token.find(id);
    return it == ctx.vocab.id_to_token.end() ? empty : it->second;
}
