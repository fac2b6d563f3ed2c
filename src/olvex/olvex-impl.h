#pragma once

// Internal records of the speech library, shared by its sources: the model
// (hyper-parameters, filter bank, vocabulary, weights), the context and the
// state with its caches, batch, schedulers, decoders and results, and the
// internal operations one source offers another.

#include "olvex.h"

#include "vorn.h"
#include "vorn-alloc.h"
#include "vorn-backend.h"
#include "parallel.h"
#include "weighted-draw.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- logging, assertion

void olvex_log_internal(vorn_log_level level, const char * format, ...) VORN_PRINTF(2, 3);
// The installed pair, handed to the tensor library by every state creation.
void olvex_log_get(vorn_log_callback * callback, void ** user_data);

#define OLVEX_LOG_ERROR(...) olvex_log_internal(VORN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define OLVEX_LOG_WARN(...)  olvex_log_internal(VORN_LOG_LEVEL_WARN , __VA_ARGS__)
#define OLVEX_LOG_INFO(...)  olvex_log_internal(VORN_LOG_LEVEL_INFO , __VA_ARGS__)
#define OLVEX_LOG_DEBUG(...) olvex_log_internal(VORN_LOG_LEVEL_DEBUG, __VA_ARGS__)

// Logs "OLVEX_ASSERT: file:line: condition" at error level and aborts.
VORN_NORETURN void olvex_assert_fail(const char * file, int line, const char * condition);
#define OLVEX_ASSERT(x) do { if (!(x)) olvex_assert_fail(__FILE__, __LINE__, #x); } while (0)

// What a public function that only reads a handle returns for a null one,
// after the line "<fn>: null context" (or "state"): a caller's slip is
// reported like any other failure instead of ending the process.
template <typename T>
T olvex_null_handle(const char * fn, const char * what, T failure) {
    olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: null %s\n", fn, what);
    return failure;
}

// printf into a new string; fatal on a formatting error.
std::string olvex_format(const char * fmt, ...) VORN_PRINTF(1, 2);

// ---------------------------------------------------------------- model

// Size class, chosen from the encoder's layer count.
enum e_model {
    MODEL_UNKNOWN = 0,
    MODEL_TINY    = 1,
    MODEL_BASE    = 2,
    MODEL_SMALL   = 3,
    MODEL_MEDIUM  = 4,
    MODEL_LARGE   = 5,
};

const char * olvex_model_type_name(e_model type);

struct olvex_hparams {
    int32_t n_vocab       = 51864;
    int32_t n_audio_ctx   = 1500;
    int32_t n_audio_state = 384;
    int32_t n_audio_head  = 6;
    int32_t n_audio_layer = 4;
    int32_t n_text_ctx    = 448;
    int32_t n_text_state  = 384;
    int32_t n_text_head   = 6;
    int32_t n_text_layer  = 4;
    int32_t n_mels        = 80;
    int32_t ftype         = 1;
    float   eps           = 1e-5f;
};

struct olvex_filters {
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> data; // n_mel rows of n_fft
};

struct olvex_layer_encoder {
    // self-attention
    vorn_tensor * attn_ln_0_w = nullptr;
    vorn_tensor * attn_ln_0_b = nullptr;
    vorn_tensor * attn_ln_1_w = nullptr; // output projection
    vorn_tensor * attn_ln_1_b = nullptr;
    vorn_tensor * attn_q_w    = nullptr;
    vorn_tensor * attn_q_b    = nullptr;
    vorn_tensor * attn_k_w    = nullptr;
    vorn_tensor * attn_v_w    = nullptr;
    vorn_tensor * attn_v_b    = nullptr;
    // MLP
    vorn_tensor * mlp_ln_w    = nullptr;
    vorn_tensor * mlp_ln_b    = nullptr;
    vorn_tensor * mlp_0_w     = nullptr;
    vorn_tensor * mlp_0_b     = nullptr;
    vorn_tensor * mlp_1_w     = nullptr;
    vorn_tensor * mlp_1_b     = nullptr;
};

struct olvex_layer_decoder {
    // self-attention
    vorn_tensor * attn_ln_0_w = nullptr;
    vorn_tensor * attn_ln_0_b = nullptr;
    vorn_tensor * attn_ln_1_w = nullptr;
    vorn_tensor * attn_ln_1_b = nullptr;
    vorn_tensor * attn_q_w    = nullptr;
    vorn_tensor * attn_q_b    = nullptr;
    vorn_tensor * attn_k_w    = nullptr;
    vorn_tensor * attn_v_w    = nullptr;
    vorn_tensor * attn_v_b    = nullptr;
    // cross-attention
    vorn_tensor * cross_attn_ln_0_w = nullptr;
    vorn_tensor * cross_attn_ln_0_b = nullptr;
    vorn_tensor * cross_attn_ln_1_w = nullptr;
    vorn_tensor * cross_attn_ln_1_b = nullptr;
    vorn_tensor * cross_attn_q_w    = nullptr;
    vorn_tensor * cross_attn_q_b    = nullptr;
    vorn_tensor * cross_attn_k_w    = nullptr;
    vorn_tensor * cross_attn_v_w    = nullptr;
    vorn_tensor * cross_attn_v_b    = nullptr;
    // MLP
    vorn_tensor * mlp_ln_w = nullptr;
    vorn_tensor * mlp_ln_b = nullptr;
    vorn_tensor * mlp_0_w  = nullptr;
    vorn_tensor * mlp_0_b  = nullptr;
    vorn_tensor * mlp_1_w  = nullptr;
    vorn_tensor * mlp_1_b  = nullptr;
};

struct olvex_model {
    e_model type = MODEL_UNKNOWN;

    olvex_hparams hparams;
    olvex_filters filters;

    // encoder
    vorn_tensor * e_pe       = nullptr;
    vorn_tensor * e_conv_1_w = nullptr;
    vorn_tensor * e_conv_1_b = nullptr;
    vorn_tensor * e_conv_2_w = nullptr;
    vorn_tensor * e_conv_2_b = nullptr;
    vorn_tensor * e_ln_w     = nullptr;
    vorn_tensor * e_ln_b     = nullptr;

    // decoder
    vorn_tensor * d_pe   = nullptr;
    vorn_tensor * d_te   = nullptr;
    vorn_tensor * d_ln_w = nullptr;
    vorn_tensor * d_ln_b = nullptr;

    std::vector<olvex_layer_encoder> layers_encoder;
    std::vector<olvex_layer_decoder> layers_decoder;

    std::vector<vorn_context *>         ctxs;    // weight metadata, one per buffer type
    std::vector<vorn_backend_buffer_t>  buffers; // weight data, one per buffer type

    int n_loaded = 0;
    std::map<std::string, vorn_tensor *> tensors;
};

// ---------------------------------------------------------------- vocabulary

struct olvex_vocab {
    using id    = int32_t;
    using token = std::string;

    int n_vocab = 51864;

    std::map<token, id> token_to_id;
    std::map<id, token> id_to_token;

    id token_eot        = 50256;
    id token_sot        = 50257;
    id token_translate  = 50357;
    id token_transcribe = 50358;
    id token_solm       = 50359;
    id token_prev       = 50360;
    id token_nosp       = 50361;
    id token_not        = 50362;
    id token_beg        = 50363;

    // The text tokens decoded for grammar matching, made once on first need
    // (grammar.cpp) and read-only after that.
    std::shared_ptr<const struct olvex_grammar_vocab> grammar_texts;

    bool is_multilingual() const { return n_vocab > 51864; }
    // 99 or 100 language tokens follow token_sot.
    int num_languages() const { return n_vocab - 51765 - (is_multilingual() ? 1 : 0); }
};

// The vocabulary of the newest multilingual models, with 100 languages: it
// tells them from the older models of the same shapes.
constexpr int32_t k_olvex_n_vocab_100_languages = 51866;

// ---------------------------------------------------------------- caches, batch, masks, schedulers

struct olvex_kv_cell {
    olvex_pos pos = -1;
    std::set<olvex_seq_id> seq_id;

    bool has_seq_id(olvex_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
};

struct olvex_kv_cache {
    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t n    = 0; // cells the next decoder graph attends to

    std::vector<olvex_kv_cell> cells;

    vorn_tensor * k = nullptr;
    vorn_tensor * v = nullptr;

    vorn_backend_buffer_t buffer = nullptr;

    std::vector<uint8_t> ctx_buf; // metadata of k and v

    // Advanced by every init: the records of k and v may come back at the
    // same addresses, so graphs that point into the cache tell its
    // allocations apart by this.
    uint32_t generation = 0;
};

struct olvex_batch {
    int32_t n_tokens = 0;

    olvex_token *   token    = nullptr;
    olvex_pos *     pos      = nullptr;
    int32_t *       n_seq_id = nullptr;
    olvex_seq_id ** seq_id   = nullptr; // n_tokens + 1 entries, the last null
    int8_t *        logits   = nullptr; // nonzero: produce logits for this token
};

struct olvex_aheads_masks {
    std::vector<vorn_tensor *> m;   // per text layer, null without selected heads
    vorn_context *             ctx    = nullptr;
    vorn_backend_buffer_t      buffer = nullptr;
};

struct olvex_sched {
    vorn_backend_sched_t sched = nullptr;
    std::vector<uint8_t> meta; // each graph of this scheduler is built in a no-alloc context on it
};

// ---------------------------------------------------------------- spectrogram, decoders, results

struct olvex_mel {
    int32_t n_len     = 0; // frames, padding included
    int32_t n_len_org = 0; // frames of real audio
    int32_t n_mel     = 0;
    std::vector<float> data; // band-major: band j, frame i at j * n_len + i
};

struct olvex_partial_utf8 {
    uint32_t value    = 0;
    int32_t  n_remain = 0; // continuation bytes missing; -1: not valid UTF-8
};

struct olvex_grammar {
    std::vector<std::vector<olvex_grammar_element>>        rules;
    std::vector<std::vector<const olvex_grammar_element *>> stacks; // entries point into some state's rules
    olvex_partial_utf8 partial_utf8;

    olvex_grammar() = default;
    olvex_grammar(const olvex_grammar &) = default;
    olvex_grammar(olvex_grammar &&) noexcept = default;
    // Replacing a state wholesale (a new attempt): the moved rule buffers
    // keep their addresses, so the taken stacks stay valid.
    olvex_grammar & operator=(olvex_grammar &&) noexcept = default;
    // Taking another state of the same attempt (beam search): copies the
    // stacks and the carry and keeps this state's rule storage, which other
    // states' stacks may point into; the rules are copied only if they differ.
    olvex_grammar & operator=(const olvex_grammar & other);
};

struct olvex_grammar_candidate {
    olvex_token        id;
    const uint32_t *   code_points;
    olvex_partial_utf8 partial_utf8;
};

struct olvex_sequence {
    std::vector<olvex_token_data> tokens;

    int    result_len       = 0;
    double sum_logprobs_all = 0.0;
    double sum_logprobs     = 0.0;
    double avg_logprobs     = 0.0;
    double entropy          = 0.0;
    double score            = 0.0;
};

struct olvex_decoder {
    olvex_sequence sequence;
    olvex_grammar  grammar;

    int  i_batch    = 0;
    int  seek_delta = 0;
    bool failed     = false;
    bool completed  = false;
    bool has_ts     = false;

    std::vector<float> probs;
    std::vector<float> logits;
    std::vector<float> logprobs;

    // (logit, id) pairs of the vocabulary, filled by language detection
    std::vector<std::pair<double, olvex_token>> logits_id;

    std::mt19937 rng; // default seed 5489

    // the table its draws take (beam search, sampling at a temperature),
    // rebuilt at each step in the memory of the last
    olvex_weighted_draw draw_table;
};

struct olvex_segment {
    int64_t t0 = 0;
    int64_t t1 = 0;

    std::string text;
    float       no_speech_prob = 0.0f;

    std::vector<olvex_token_data> tokens;

    bool speaker_turn_next = false;
};

// ---------------------------------------------------------------- state and context

// An allocator whose resize leaves new elements unwritten. A vector of
// vocabulary-sized rows of which a decode writes only a few (the logits of
// a prompt are read for its last token) then makes resident only the pages
// of the rows written, not n_tokens × n_vocab floats of zeros per prompt.
template <typename T> struct olvex_unset_allocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = olvex_unset_allocator<U>;
    };
    olvex_unset_allocator() = default;
    template <typename U> olvex_unset_allocator(const olvex_unset_allocator<U> &) noexcept {}
    template <typename U, typename... A> void construct(U * p, A &&... args) {
        if constexpr (sizeof...(A) == 0) {
            ::new ((void *) p) U;
        } else {
            ::new ((void *) p) U(std::forward<A>(args)...);
        }
    }
};

// Per-sample voice energy of the samples a run holds, computed on demand
// into a few window-sized blocks: a long recording costs no buffer of its
// own length, only one float per block, the least energy of each block
// computed so far, which lets a walk over loud audio skip what it has seen.
// The samples are borrowed and must outlive every read; the driver attaches
// them for the length of one run and detaches them after.
class olvex_energy {
  public:
    static constexpr int64_t k_block     = 4096;  // samples per cached block
    static constexpr int     k_n_blocks  = 2;     // the two ends a snapping walk may alternate between

    // Borrows n samples (none when samples is null or n <= 0); drops the cache.
    void attach(const float * samples, int64_t n);
    // Forgets the samples: size() becomes 0.
    void clear() { attach(nullptr, 0); }

    int64_t size() const { return n_; }
    // Energy at sample i, 0 <= i < size(); bit for bit what
    // olvex_compute_energy gives for the whole buffer.
    float operator[](int64_t i);

    // The walks of token-time snapping over audio louder than thold, bit
    // for bit `while (k > stop && e[k] > thold) --k` and
    // `while (k < stop && e[k] > thold) ++k` with 0 <= k, stop < size(),
    // but a block whose every value is known to lie above thold is passed
    // without being read again: each block is computed about once per run,
    // however many walks cross it.
    int64_t down_while_above(int64_t k, int64_t stop, float thold);
    int64_t up_while_above(int64_t k, int64_t stop, float thold);

    // Blocks computed since attach, each 65 reads per sample.
    int64_t blocks_computed() const { return n_computed_; }

    // Bytes held by the cache and the blocks' least values (the only
    // storage this keeps).
    size_t cache_bytes() const;

  private:
    struct block {
        int64_t            base = -1;  // first sample covered, -1 when empty
        uint64_t           used = 0;   // last use, for eviction
        std::vector<float> values;
    };
    const float * samples_ = nullptr;
    int64_t       n_       = 0;
    uint64_t      tick_    = 0;
    block         blocks_[k_n_blocks];
    // Per block of the samples, its least energy once computed; NaN before,
    // and when a value is NaN, so that the test `least > thold` never skips
    // a block that could stop a walk.
    std::vector<float> least_;
    int64_t            n_computed_ = 0;
};

// A decoder graph kept from step to step. Consecutive steps of a batch shape
// differ only in the number of cells they attend to and in the cells their
// keys and values are written to, so the graph is built and placed once, at
// the cache's full length, and each step only sets those lengths and
// offsets (decoder.cpp).
struct olvex_decoder_graph {
    vorn_cgraph * gf = nullptr; // null: none kept; the scheduler holds it placed otherwise

    // what it was built for
    int32_t  n_tokens = 0;
    int32_t  n_logit_rows = 0; // the last tokens whose logits it makes
    int32_t  n_ctx    = 0;
    uint32_t kv_self_generation  = 0;
    uint32_t kv_cross_generation = 0;

    // a dimension that holds the number of attended cells
    struct length_dim {
        vorn_tensor * t;
        int dim;
    };
    std::vector<length_dim> lengths;

    // a view the step's keys or values are written through: its offset is
    // offs0 + per_cell x the first cell of the batch
    struct write_view {
        vorn_tensor * t;
        size_t offs0;
        size_t per_cell;
    };
    std::vector<write_view> writes;
};

struct olvex_state {
    int64_t t_sample_us = 0;
    int64_t t_encode_us = 0;
    int64_t t_decode_us = 0; // one-token decodes
    int64_t t_batchd_us = 0; // decodes of 2 to 15 tokens
    int64_t t_prompt_us = 0; // decodes of 16 or more tokens
    int64_t t_mel_us    = 0;
    int64_t t_dtw_us    = 0; // token timing by alignment, decode included

    int32_t n_sample = 0;
    int32_t n_encode = 0;
    int32_t n_decode = 0;
    int32_t n_batchd = 0; // tokens
    int32_t n_prompt = 0; // tokens
    int32_t n_fail_p = 0; // fallbacks on log-probability
    int32_t n_fail_h = 0; // fallbacks on entropy
    int32_t n_dtw    = 0; // windows given token timing by alignment

    int32_t kv_self_n_decoders = 0;

    olvex_kv_cache kv_self;
    olvex_kv_cache kv_cross;
    olvex_kv_cache kv_pad;

    olvex_mel mel;

    olvex_batch batch;

    olvex_decoder decoders[8];

    std::vector<vorn_backend_t> backends;
    // the step's non-graph passes on the CPU backend's workers
    olvex_parallel parallel;

    olvex_sched sched_conv;
    olvex_sched sched_encode;
    olvex_sched sched_cross;
    olvex_sched sched_decode;
    olvex_decoder_graph decoder_graph; // on sched_decode
    bool keep_decoder_graph = true;    // false: each step builds its own (tests compare the two)

    // outputs of the last convolution and encoder graphs
    vorn_tensor * embd_conv = nullptr;
    vorn_tensor * embd_enc  = nullptr;

    std::vector<float> inp_mel;
    std::vector<float> inp_mask;

    // n_tokens × n_vocab of the last decode; rows without a logits flag keep
    // whatever they held
    std::vector<float, olvex_unset_allocator<float>> logits;

    std::vector<olvex_segment> result_all;
    std::vector<olvex_token>   carried_prompt;
    std::vector<olvex_token>   past_prompt;

    int lang_id = 0;

    // cursors of token-level timestamps
    int64_t t_beg    = 0;
    int64_t t_last   = 0;
    olvex_token tid_last = 0;

    olvex_energy energy; // per-sample signal energy of the run's samples, computed on demand

    float no_speech_prob = 0.0f;
    // the terms of the no-speech probability's sum, one per vocabulary
    // entry (kept from window to window)
    std::vector<double> no_speech_terms;

    olvex_aheads_masks aheads_masks;
    vorn_tensor *      aheads_cross_QKs = nullptr;
    std::vector<float> aheads_cross_QKs_data;

    int32_t exp_n_audio_ctx = 0; // encoder positions used; 0: the model's

    // window of the previous encode (0: none), so a smaller one clears stale padding
    int32_t n_audio_ctx_prev = 0;

    // voice activity
    olvex_vad_context * vad_context = nullptr;
    void (*vad_context_free)(olvex_vad_context *) = nullptr; // set by whoever made vad_context

    struct vad_segment_info {
        int64_t orig_start;
        int64_t orig_end;
        int64_t vad_start;
        int64_t vad_end;
    };
    std::vector<vad_segment_info> vad_segments;
    bool has_vad_segments = false;

    struct vad_time_mapping {
        int64_t processed_time;
        int64_t input_time;
    };
    std::vector<vad_time_mapping> vad_mapping_table;
};

struct olvex_context {
    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    vorn_type wtype = VORN_TYPE_F16; // weight matrices
    vorn_type itype = VORN_TYPE_F16; // caches and cast attention operands

    olvex_context_params params;
    std::vector<olvex_ahead> dtw_aheads_storage; // owned copy behind params.dtw_aheads

    olvex_model model;
    olvex_vocab vocab;

    olvex_state * state = nullptr;

    std::string path_model;

    // F32 copies of weights that every state's BLAS backend would otherwise
    // widen for itself (the token embedding): one for all states. An opaque
    // vorn_blas_shared_t; null without a BLAS backend.
    void * blas_shared = nullptr;
};

// ================================================================ internal operations

// Caches (kv-cache.cpp). The tensors are 1-D of n_state × n_layer × n_ctx elements of type.
bool olvex_kv_cache_init(olvex_kv_cache & cache, vorn_backend_t backend, vorn_type type,
                         int64_t n_state, int64_t n_layer, int n_ctx);
void olvex_kv_cache_free(olvex_kv_cache & cache);
// Every cell free, head 0, buffer zeroed.
void olvex_kv_cache_clear(olvex_kv_cache & cache);
// Removes seq_id (all sequences when < 0) from cells with positions in [p0, p1); negative bounds are open.
void olvex_kv_cache_seq_rm(olvex_kv_cache & cache, olvex_seq_id seq_id, olvex_pos p0, olvex_pos p1);
// Adds seq_dst to every cell of seq_src with a position in [p0, p1); head goes to 0.
void olvex_kv_cache_seq_cp(olvex_kv_cache & cache, olvex_seq_id seq_src, olvex_seq_id seq_dst, olvex_pos p0, olvex_pos p1);
// Finds n_tokens free consecutive cells for the batch and fills them; false when there are none.
bool olvex_kv_cache_find_slot(olvex_kv_cache & cache, const olvex_batch & batch);
// 1 + index of the last used cell (at least 1).
int32_t olvex_kv_cache_cell_max(const olvex_kv_cache & cache);

// PAD(x) of the caches: the next multiple of 256.
constexpr int64_t olvex_pad_ctx(int64_t x) { return (x + 255) & ~int64_t(255); }

olvex_batch olvex_batch_init(int32_t n_tokens, int32_t n_seq_max);
void        olvex_batch_free(olvex_batch & batch);
// Prompt batch: token i at position n_past + i, sequence 0, logits for the last one.
void        olvex_batch_prep_legacy(olvex_batch & batch, const olvex_token * tokens, int n_tokens, int n_past, int seq_id);

// Alignment heads (aheads.cpp).
std::vector<uint32_t> get_alignment_heads_by_layer(const olvex_context_params & cparams, int il, int n_text_layer, int n_head);
bool   aheads_masks_init(const olvex_context_params & cparams, const olvex_hparams & hparams,
                         olvex_aheads_masks & masks, vorn_backend_t backend);
void   aheads_masks_free(olvex_aheads_masks & masks);
size_t aheads_masks_nbytes(const olvex_aheads_masks & masks);

// Schedulers (sched.cpp). graph_init creates the scheduler over backends and
// reserves it with the builder's worst-case graph.
bool   olvex_sched_graph_init(olvex_sched & allocr, std::vector<vorn_backend_t> backends,
                              std::function<vorn_cgraph *()> && get_graph);
void   olvex_sched_free(olvex_sched & allocr);
size_t olvex_sched_size(const olvex_sched & allocr);
// A no-allocation context laid on the scheduler's meta buffer (the caller vorn_free()s it).
vorn_context * olvex_sched_graph_context(olvex_sched & allocr);
// The library's one way to run a scheduled graph: threads, compute, reset. True on success.
bool vorn_graph_compute_helper(vorn_backend_sched_t sched, vorn_cgraph * graph, int n_threads, bool reset = true);

// requested, or 1 / usable when it lies outside [1, usable] (threads.cpp);
// olvex_usable_threads applies it with the process's count and logs.
int olvex_threads_clamp(int requested, int usable);

// Backends of a state in priority order: chosen GPU, accelerators, CPU. Empty on failure.
std::vector<vorn_backend_t> olvex_backend_init(const olvex_context_params & params);
// The context's store of shared F32 weight copies, made after the load (a
// failure only costs the sharing), attached to a state's backends, released.
void olvex_blas_shared_init(olvex_context & ctx);
void olvex_blas_shared_attach(const olvex_context & ctx, const std::vector<vorn_backend_t> & backends);
void olvex_blas_shared_release(olvex_context & ctx);

// Graphs (encoder.cpp, decoder.cpp), built on their scheduler's meta buffer.
vorn_cgraph * olvex_build_graph_conv(olvex_context & ctx, olvex_state & state);
vorn_cgraph * olvex_build_graph_encoder(olvex_context & ctx, olvex_state & state);
vorn_cgraph * olvex_build_graph_cross(olvex_context & ctx, olvex_state & state);
// The decoder graph of a batch; with `keep`, built at the cache's full length
// and recorded there for olvex_decoder_graph_fit (worst_case is then false).
// A graph built without `keep` takes the scheduler from the kept one.
// How many of the batch's last tokens the decoder makes logits for: from
// the first token that asks for them to the end (at least the last token).
int olvex_decoder_logit_rows(const olvex_batch & batch);

vorn_cgraph * olvex_build_graph_decoder(olvex_context & ctx, olvex_state & state, const olvex_batch & batch,
                                        bool save_aheads_QKs, bool worst_case, olvex_decoder_graph * keep = nullptr);
// Sets a kept graph to attend to n_kv cells and to write its batch's keys and
// values from cell `head` on.
void olvex_decoder_graph_fit(olvex_decoder_graph & g, int64_t n_kv, int64_t head);

bool olvex_encode_internal(olvex_context & ctx, olvex_state & state, int mel_offset, int n_threads,
                           olvex_abort_callback abort_callback, void * abort_callback_data);
bool olvex_decode_internal(olvex_context & ctx, olvex_state & state, const olvex_batch & batch, int n_threads,
                           bool save_aheads_QKs, olvex_abort_callback abort_callback, void * abort_callback_data);

// Languages (lang.cpp): code -> (id, full name), ordered by code.
const std::map<std::string, std::pair<int, std::string>> & olvex_lang_table();

// Decoding steps (logits.cpp, segments.cpp, grammar.cpp).
void olvex_process_logits(olvex_context & ctx, olvex_state & state, olvex_decoder & decoder,
                          const olvex_full_params params, float temperature);
void olvex_exp_compute_token_level_timestamps(olvex_context & ctx, olvex_state & state, int i_segment,
                                              float thold_pt, float thold_ptsum);
int  olvex_wrap_segment(olvex_context & ctx, olvex_state & state, int max_len, bool split_on_word);
std::string to_timestamp(int64_t t, bool comma = false);

olvex_grammar olvex_grammar_init(const olvex_grammar_element * const * rules, size_t n_rules, size_t start_rule_index);
void olvex_grammar_accept_token(olvex_context & ctx, olvex_grammar & grammar, olvex_token token);
void olvex_suppress_invalid_grammar(olvex_context & ctx, const olvex_full_params & params,
                                    std::vector<float> & logits, const olvex_grammar & grammar);

// Voice-activity pre-filter: speech-only samples into filtered (empty: no speech).
bool olvex_vad(olvex_context * ctx, olvex_state * state, olvex_full_params params,
               const float * samples, int n_samples, std::vector<float> & filtered);
