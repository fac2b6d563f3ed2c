#pragma once

// The speech library: loads an encoder-decoder speech transformer from a
// model file and turns 16 kHz mono float audio into timed text.
//
// Handles are opaque: an olvex_context is one loaded model (read-only once
// loaded, shareable between threads), an olvex_state the working memory of
// one transcription (one per thread). Whoever makes an object frees it with
// its matching free function. Failures come back as null handles or negative
// codes after one log line; no C++ exception ever leaves these functions.
// A null handle given to any function but the result accessors below is
// such a failure ("<function>: null context" or "state"): -1 from the
// figure and token-id queries, 0 from olvex_n_len and
// olvex_is_multilingual, null or the empty text from the pointer queries.
// Times of results are centiseconds; measured durations are microseconds.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OLVEX_SAMPLE_RATE 16000
#define OLVEX_N_FFT       400
#define OLVEX_HOP_LENGTH  160
#define OLVEX_CHUNK_SIZE  30

typedef struct olvex_context olvex_context;
typedef struct olvex_state   olvex_state;

typedef int32_t olvex_pos;
typedef int32_t olvex_token;
typedef int32_t olvex_seq_id;

// ---------------------------------------------------------------- loading settings

// Which cross-attention heads token timing by dynamic time warping reads.
enum olvex_alignment_heads_preset {
    OLVEX_AHEADS_NONE              = 0,
    OLVEX_AHEADS_N_TOP_MOST        = 1, // every head of the top dtw_n_top text layers
    OLVEX_AHEADS_CUSTOM            = 2, // the caller's dtw_aheads list
    OLVEX_AHEADS_TINY_EN           = 3,
    OLVEX_AHEADS_TINY              = 4,
    OLVEX_AHEADS_BASE_EN           = 5,
    OLVEX_AHEADS_BASE              = 6,
    OLVEX_AHEADS_SMALL_EN          = 7,
    OLVEX_AHEADS_SMALL             = 8,
    OLVEX_AHEADS_MEDIUM_EN         = 9,
    OLVEX_AHEADS_MEDIUM            = 10,
    OLVEX_AHEADS_LARGE_V1          = 11,
    OLVEX_AHEADS_LARGE_V2          = 12,
    OLVEX_AHEADS_LARGE_V3          = 13,
    OLVEX_AHEADS_LARGE_V3_TURBO    = 14,
};

// One alignment head: a text layer (0 ... the model's text layers - 1) and
// a head of it (0 ... its heads - 1). Outside those ranges the state that
// would use it is not made (null after an error line).
typedef struct olvex_ahead {
    int text_layer;
    int head;
} olvex_ahead;

// A caller's list of alignment heads: n_heads of them at heads (borrowed;
// with OLVEX_AHEADS_CUSTOM, 0 heads or a null list is an error).
typedef struct olvex_aheads {
    size_t              n_heads;
    const olvex_ahead * heads;
} olvex_aheads;

// Passed by value; start from olvex_context_default_params(). The loader
// copies it, custom head list included, so the caller may release
// dtw_aheads.heads once the load returns.
typedef struct olvex_context_params {
    // Place the weights on a GPU when one is present (default true); the
    // CPU computes whatever the GPU does not take. No GPU: the CPU alone.
    bool    use_gpu;
    // Fused attention kernels (default true): the same results by another
    // order of summation; false keeps the separate product and softmax.
    bool    flash_attn;
    // Index among the GPU and integrated-GPU devices (default 0); with no
    // device of that index the CPU computes everything.
    int     gpu_device;

    // Token times by dynamic time warping over cross-attention (default
    // false); the new-segment callback is then not called during the run.
    bool    dtw_token_timestamps;
    // Which heads the warping reads (default OLVEX_AHEADS_NONE: no warping
    // even when asked for).
    enum olvex_alignment_heads_preset dtw_aheads_preset;
    // With OLVEX_AHEADS_N_TOP_MOST: how many top text layers (default -1;
    // 1 ... the model's text layers).
    int     dtw_n_top;
    // With OLVEX_AHEADS_CUSTOM: the heads, borrowed for the load only.
    olvex_aheads dtw_aheads;
    // Bytes of the token-timing computation's memory (default 128 MiB).
    size_t  dtw_mem_size;

    // For tests of the loader and the graphs only: a file that ends right
    // after its vocabulary (no tensor records) loads with its weights left
    // unset, and the header's sizes are not checked against the file's
    // length. Default false: such a file fails to load.
    bool    allow_no_weights;
} olvex_context_params;

// A reader every model load goes through; all three functions are required.
// close is called exactly once by the olvex_init_* loaders, on success and
// on failure (the voice-activity loader leaves it to the caller).
typedef struct olvex_model_loader {
    // The caller's, passed back as ctx to each function.
    void * context;
    // Copies up to read_size next bytes to output and returns how many it
    // really delivered; fewer than asked is a truncated file.
    size_t (*read)(void * ctx, void * output, size_t read_size);
    // True when no byte is left: the weights end there.
    bool   (*eof)(void * ctx);
    void   (*close)(void * ctx);
} olvex_model_loader;

// ---------------------------------------------------------------- results

// One decoded token of a segment, as the accessors return it by value.
typedef struct olvex_token_data {
    olvex_token id;            // the token (0 ... olvex_n_vocab() - 1)
    olvex_token timestamp_id;  // most probable timestamp token of this step; id for a timestamp token

    float p;                   // probability of id at its step, after the step's logit filters (0 ... 1)
    float log_p;               // its natural logarithm (0 or below)
    float timestamp_p;         // probability of timestamp_id among the timestamp tokens
    float timestamp_p_sum;     // summed probability of all timestamp tokens

    int64_t t0;                // start, centiseconds on the input's time line; -1 until
                               // computed (token_timestamps)
    int64_t t1;                // end, likewise
    int64_t t_dtw;             // time by dynamic time warping, centiseconds; -1 until computed

    float voice_len;           // weight of the token's text for time sharing, 0 until computed
} olvex_token_data;

// Averages of one state's runs since its timings were last reset, in
// milliseconds; olvex_get_timings malloc()s it, the caller free()s it.
typedef struct olvex_timings {
    float sample_ms;  // choosing tokens: per beam's step in beam search; greedy runs
                      // count no steps, so there it is their whole time
    float encode_ms;  // per encoded window
    float decode_ms;  // per decoder computation of one token
    float batchd_ms;  // per token of a computation of 2 ... 15 tokens (the beams' steps)
    float prompt_ms;  // per token of a computation of 16 or more (the prompts)
} olvex_timings;

// ---------------------------------------------------------------- grammars

enum olvex_gretype {
    OLVEX_GRETYPE_END            = 0, // end of the rule
    OLVEX_GRETYPE_ALT            = 1, // start of the next alternative
    OLVEX_GRETYPE_RULE_REF       = 2, // value: rule id
    OLVEX_GRETYPE_CHAR           = 3, // value: first code point of a positive group
    OLVEX_GRETYPE_CHAR_NOT       = 4, // value: first code point of a negated group
    OLVEX_GRETYPE_CHAR_RNG_UPPER = 5, // value: inclusive upper end of a range
    OLVEX_GRETYPE_CHAR_ALT       = 6, // value: another code point of the group
};

typedef struct olvex_grammar_element {
    enum olvex_gretype type;
    uint32_t           value;
} olvex_grammar_element;

// ---------------------------------------------------------------- voice activity

// How speech segments are cut from the window probabilities; start from
// olvex_vad_default_params(). No value is an error: a negative length counts
// as 0, and lengths are clamped to what 32-bit sample counts hold.
typedef struct olvex_vad_params {
    // Probability at or above which a window is speech (default 0.5); speech
    // ends where it falls below this - 0.15 (at least 0.01).
    float threshold;
    // Shorter speech is dropped, milliseconds (default 250).
    int   min_speech_duration_ms;
    // Shorter silence does not end the speech, milliseconds (default 100).
    int   min_silence_duration_ms;
    // Longer speech is split, seconds, whole seconds counted (default
    // FLT_MAX; infinite, NaN, negative, above 100000 or too short for one
    // window and its padding: no limit).
    float max_speech_duration_s;
    // Added before and after each segment, milliseconds (default 30).
    int   speech_pad_ms;
    // Seconds of audio kept after each segment but the last when the
    // speech is glued together (default 0.1; 0, negative or NaN: none).
    float samples_overlap;
} olvex_vad_params;

// How a voice-activity model is loaded; start from
// olvex_vad_default_context_params().
typedef struct olvex_vad_context_params {
    // Compute threads (default 4), adjusted by olvex_usable_threads().
    int  n_threads;
    // Not read: the voice-activity model always runs on the CPU (default false).
    bool use_gpu;
    // Not read, like use_gpu (default 0).
    int  gpu_device;
} olvex_vad_context_params;

typedef struct olvex_vad_context  olvex_vad_context;
typedef struct olvex_vad_segments olvex_vad_segments;

// ---------------------------------------------------------------- transcription settings

enum olvex_sampling_strategy {
    OLVEX_SAMPLING_GREEDY      = 0,
    OLVEX_SAMPLING_BEAM_SEARCH = 1,
};

// Called after n_new segments were appended to the state's list.
typedef void (*olvex_new_segment_callback)(olvex_context * ctx, olvex_state * state, int n_new, void * user_data);
// Called before each 30-second window with the progress in percent.
typedef void (*olvex_progress_callback)(olvex_context * ctx, olvex_state * state, int progress, void * user_data);
// Called before each window's encoding; false ends the run (result 0).
typedef bool (*olvex_encoder_begin_callback)(olvex_context * ctx, olvex_state * state, void * user_data);
// Asked after each encoder and decoder computation; true fails that step.
typedef bool (*olvex_abort_callback)(void * user_data);
// May change the logits of one decoder step (one float per vocabulary entry).
// Can run on a worker thread of the step.
typedef void (*olvex_logits_filter_callback)(olvex_context * ctx, olvex_state * state,
                                             const olvex_token_data * tokens, int n_tokens,
                                             float * logits, void * user_data);

// Passed by value; start from olvex_full_default_params(strategy). Text,
// token, grammar and path fields are borrowed: the caller's, and they must
// outlive the call. A value out of range fails the run before any work
// (OLVEX_FULL_INVALID_PARAMS after an error line) unless its line says otherwise.
typedef struct olvex_full_params {
    // Greedy or beam-search decoding at temperature 0; any other value is an error.
    enum olvex_sampling_strategy strategy;

    // Compute threads (default: the processors, at most 4); below 1 counts as 1.
    int n_threads;
    // Most tokens of earlier text given as the prompt of the next window
    // (default 16384; at most half the model's text context is used; 0: none).
    int n_max_text_ctx;
    // Start of the audio to transcribe, milliseconds from the beginning
    // (default 0; negative is an error).
    int offset_ms;
    // Length to transcribe from offset_ms, milliseconds (default 0: to the
    // end; negative is an error).
    int duration_ms;

    // Translate into English instead of transcribing (default false;
    // multilingual models only).
    bool translate;
    // Each window without the text of the ones before as its prompt (default true).
    bool no_context;
    // No timestamp tokens: one segment per window (default false; forced
    // on for models whose text decoder cannot give them).
    bool no_timestamps;
    // One segment per window even with timestamps (default false).
    bool single_segment;
    // Special tokens written into the segment texts (default false).
    bool print_special;
    // For the front end: whether to print the progress (default true; the
    // library itself prints nothing for it, see progress_callback).
    bool print_progress;
    // The library prints each new segment on standard output as it is
    // made (default false): on the calling thread, before the segment's
    // token times and its new-segment callback; "[start --> end]  text" and a
    // line end with print_timestamps, else the text alone, flushed. This is
    // the library's only write to standard output. A caller that prints in
    // a format of its own leaves it off and prints from new_segment_callback
    // (the command-line program does). olvex_full_parallel, when it splits
    // the input into chunks, prints none of them.
    bool print_realtime;
    // With print_realtime: each segment behind its [start --> end] times
    // (hh:mm:ss.mmm; default true). Not read otherwise.
    bool print_timestamps;

    // Start and end times for every token (default false).
    bool  token_timestamps;
    // With token_timestamps: the least probability of a token's timestamp
    // for it to be taken (default 0.01, 0 ... 1).
    float word_thold;
    // ... and of the sum of all timestamp probabilities (default 0.01, 0 ... 1).
    float word_sum_thold;
    // With token_timestamps: segments cut to at most this many characters
    // (default 0: not cut).
    int   max_len;
    // With max_len: cut only between words (default false).
    bool  split_on_word;
    // Most text tokens per segment (default 0: no limit).
    int   max_tokens;

    // For the front end's own diagnostics; not read by the library (default false).
    bool debug_mode;
    // Audio frames the encoder reads per window (default 0: the model's
    // whole context; larger than the model's is OLVEX_FULL_AUDIO_CTX_TOO_LARGE).
    int  audio_ctx;

    // Speaker turns marked (models trained for it; default false); read
    // them with olvex_full_get_segment_speaker_turn_next.
    bool tinydiarize;

    // Tokens whose text matches this regular expression are never chosen
    // (default null: none); an invalid expression is an error.
    const char * suppress_regex;

    // Text given as the prompt of the first window (default null); ignored
    // when prompt_tokens is set.
    const char *        initial_prompt;
    // Keep the initial prompt in front of every window's prompt (default false).
    bool                carry_initial_prompt;
    // The prompt as tokens (default null); each must be a token of the
    // model, and null with a count above 0 is an error.
    const olvex_token * prompt_tokens;
    // How many prompt_tokens there are (default 0; 0 or below: none).
    int                 prompt_n_tokens;

    // Spoken language, a code or full name (default "en"); null, "" or
    // "auto" detects it; a language the model does not know is an error.
    const char * language;
    // Only detect the language and return (default false; result 0, read
    // it with olvex_full_lang_id).
    bool         detect_language;

    // No blank or end-of-text as the first token of a segment (default true).
    bool suppress_blank;
    // No non-speech tokens (symbols, sound descriptions; default false).
    bool suppress_nst;

    // Sampling temperature of the first attempt (default 0: the most
    // probable token, or beam search).
    float temperature;
    // Latest time of the first timestamp of a window, seconds (default 1.0; 0: no limit).
    float max_initial_ts;
    // Length normalisation of sequence scores: 0 or below (default -1)
    // divides by the length, above 0 by ((5 + length) / 6) ^ length_penalty.
    float length_penalty;

    // Temperature added for each further attempt when a window's text
    // fails a check below (default 0.2; 0 or less: no further attempts).
    float temperature_inc;
    // A window is decoded again when its text's token entropy is below
    // this (repetitive text; default 2.4).
    float entropy_thold;
    // ... or its average log probability below this (default -1.0).
    float logprob_thold;
    // A window counts as silent when the no-speech probability is above
    // this and the average log probability below logprob_thold (default 0.6).
    float no_speech_thold;

    // Decoders sampled at temperatures above 0 (default 5 for greedy, -1 for beam search).
    int   best_of;
    // Beams at temperature 0 with beam search (default 5; below 1 counts as 1).
    int   beam_size;
    // Not read by the library: beams end with the search (default -1).
    float beam_patience;

    // Called from the transcribing thread; null: not called. Each user_data
    // is passed back as it is.
    olvex_new_segment_callback new_segment_callback;
    void *                     new_segment_callback_user_data;

    olvex_progress_callback progress_callback;
    void *                  progress_callback_user_data;

    olvex_encoder_begin_callback encoder_begin_callback;
    void *                       encoder_begin_callback_user_data;

    olvex_abort_callback abort_callback;
    void *               abort_callback_user_data;

    olvex_logits_filter_callback logits_filter_callback;
    void *                       logits_filter_callback_user_data;

    // A grammar the text must follow (default none): n_grammar_rules rules
    // of elements, each rule ending in OLVEX_GRETYPE_END, decoding from
    // rule start_rule_index; an invalid grammar is an error.
    const olvex_grammar_element ** grammar_rules;
    size_t                         n_grammar_rules;
    size_t                         start_rule_index;
    // Subtracted from the logit of every token the grammar does not allow
    // (default 100; negative is an error).
    float                          grammar_penalty;

    // Transcribe only the speech a voice-activity model finds (default
    // false); times stay on the input's own time line.
    bool             vad;
    // The voice-activity model file (required with vad; default null).
    const char *     vad_model_path;
    // Its thresholds (defaults: olvex_vad_default_params()).
    olvex_vad_params vad_params;
} olvex_full_params;

// ================================================================ context and model loading

// Every loader returns a new context owned by the caller (olvex_free), or
// null after an error line ("failed to load model" for a bad file).
// The _no_state forms make no default state; the functions that work on
// the default state then fail (or return null / 0).
olvex_context * olvex_init_with_params_no_state(olvex_model_loader * loader, struct olvex_context_params params);
olvex_context * olvex_init_from_file_with_params_no_state(const char * path_model, struct olvex_context_params params);
olvex_context * olvex_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size, struct olvex_context_params params);
olvex_context * olvex_init_with_params(olvex_model_loader * loader, struct olvex_context_params params);
olvex_context * olvex_init_from_file_with_params(const char * path_model, struct olvex_context_params params);
olvex_context * olvex_init_from_buffer_with_params(void * buffer, size_t buffer_size, struct olvex_context_params params);
olvex_context * olvex_init(olvex_model_loader * loader);
olvex_context * olvex_init_from_file(const char * path_model);
olvex_context * olvex_init_from_buffer(void * buffer, size_t buffer_size);
olvex_context * olvex_init_no_state(olvex_model_loader * loader);
olvex_context * olvex_init_from_file_no_state(const char * path_model);
olvex_context * olvex_init_from_buffer_no_state(void * buffer, size_t buffer_size);

// A new state for ctx (backends, caches, schedulers), owned by the caller
// (olvex_free_state); null after an error line.
olvex_state * olvex_init_state(olvex_context * ctx);

// Release a context with its weights and default state / a state. Null is ignored.
void olvex_free(olvex_context * ctx);
void olvex_free_state(olvex_state * state);

// The defaults every loading starts from (see olvex_context_params).
struct olvex_context_params   olvex_context_default_params(void);
// Heap copies of the defaults; release with the matching free (null ignored).
// Null when memory runs out.
struct olvex_context_params * olvex_context_default_params_by_ref(void);
void                          olvex_free_context_params(struct olvex_context_params * params);

// The defaults of a transcription with that strategy (see
// olvex_full_params); an unknown strategy is copied as it is and fails the run.
struct olvex_full_params   olvex_full_default_params(enum olvex_sampling_strategy strategy);
struct olvex_full_params * olvex_full_default_params_by_ref(enum olvex_sampling_strategy strategy);
void                       olvex_free_params(struct olvex_full_params * params);

// Installs the log callback of this library and of the tensor library
// (null installs the default: debug dropped, the rest to standard error).
void olvex_log_set(vorn_log_callback log_callback, void * user_data);

// The library version text, static.
const char * olvex_version(void);

// The thread count a computation asked for n_threads really uses: at least 1
// and at most the CPUs this process may run on (its affinity mask, capped by
// its cgroup's CPU quota): more threads than that would only wait for each
// other's cores. A count that has to change is logged once (one warning line
// naming both counts) until another count needs changing. Every entry point
// that takes a thread count applies it; a caller may apply it first to print
// the count really used.
int olvex_usable_threads(int n_threads);

// ================================================================ spectrogram, encoder, decoder

// Log-mel spectrogram of n_samples 16 kHz samples into the state. 0, or -1
// when the default state is missing or the input is unusable.
int olvex_pcm_to_mel_with_state(olvex_context * ctx, olvex_state * state, const float * samples, int n_samples, int n_threads);
int olvex_pcm_to_mel(olvex_context * ctx, const float * samples, int n_samples, int n_threads);

// Installs a caller's spectrogram (band-major, n_len frames × n_mel bands). 0 or -1.
int olvex_set_mel_with_state(olvex_context * ctx, olvex_state * state, const float * data, int n_len, int n_mel);
int olvex_set_mel(olvex_context * ctx, const float * data, int n_len, int n_mel);

// Encodes the window starting at spectrogram frame offset. 0 or -1.
int olvex_encode_with_state(olvex_context * ctx, olvex_state * state, int offset, int n_threads);
int olvex_encode(olvex_context * ctx, int offset, int n_threads);

// Decodes n_tokens tokens at positions n_past...; the logits stay in the
// state. 0 on success, 1 on a failed or invalid call; olvex_decode returns
// -1 without a default state.
int olvex_decode_with_state(olvex_context * ctx, olvex_state * state, const olvex_token * tokens, int n_tokens, int n_past, int n_threads);
int olvex_decode(olvex_context * ctx, const olvex_token * tokens, int n_tokens, int n_past, int n_threads);

// ================================================================ vocabulary

// Tokenizes text into at most n_max_tokens ids: the count, or minus the
// count (nothing written) when it does not fit.
int olvex_tokenize(olvex_context * ctx, const char * text, olvex_token * tokens, int n_max_tokens);
// How many tokens text takes (negative after an error line).
int olvex_token_count(olvex_context * ctx, const char * text);

// Text of a token, owned by the context; "" (with an error line) for an unknown id.
const char * olvex_token_to_str(olvex_context * ctx, olvex_token token);

// The model's special tokens: end of text, start of transcript, start of
// language model, previous text, no speech, no timestamps, the first
// timestamp, the language token of lang_id, the task tokens.
olvex_token olvex_token_eot(olvex_context * ctx);
olvex_token olvex_token_sot(olvex_context * ctx);
olvex_token olvex_token_solm(olvex_context * ctx);
olvex_token olvex_token_prev(olvex_context * ctx);
olvex_token olvex_token_nosp(olvex_context * ctx);
olvex_token olvex_token_not(olvex_context * ctx);
olvex_token olvex_token_beg(olvex_context * ctx);
olvex_token olvex_token_lang(olvex_context * ctx, int lang_id);
olvex_token olvex_token_translate(olvex_context * ctx);
olvex_token olvex_token_transcribe(olvex_context * ctx);

// ================================================================ languages

// The largest language id (ids run from 0).
int olvex_lang_max_id(void);
// Id of a language code or full name; -1 with an error line when unknown.
int olvex_lang_id(const char * lang);
// Code / full name of an id (static text); null with an error line when unknown.
const char * olvex_lang_str(int id);
const char * olvex_lang_str_full(int id);

// Detects the language of the window at offset_ms. Returns the language id,
// or -1 (a null context or state, or offset_ms before the start of the
// audio), -2 (offset_ms past its end), -6 (the encoder failed) or -7 (the
// decoder failed, or the model has no language tokens), each with a log
// line; lang_probs, when not null, gets olvex_lang_max_id() + 1
// probabilities. Of languages with the same score the lowest id wins.
int olvex_lang_auto_detect_with_state(olvex_context * ctx, olvex_state * state, int offset_ms, int n_threads, float * lang_probs);
int olvex_lang_auto_detect(olvex_context * ctx, int offset_ms, int n_threads, float * lang_probs);

// ================================================================ model information

int olvex_n_len_from_state(olvex_state * state); // frames of real audio in the spectrogram
int olvex_n_len(olvex_context * ctx);            // 0 without a default state
// The loaded vocabulary's size, the text and audio context lengths in
// tokens and frames, and 1 for a multilingual model (else 0).
int olvex_n_vocab(olvex_context * ctx);
int olvex_n_text_ctx(olvex_context * ctx);
int olvex_n_audio_ctx(olvex_context * ctx);
int olvex_is_multilingual(olvex_context * ctx);

// The model file's hyperparameters as stored: vocabulary, audio and text
// context, widths, heads, layers, mel bands, the weights' file type, and the
// size class (0 unknown, 1 tiny ... 5 large) with its name.
int olvex_model_n_vocab(olvex_context * ctx);
int olvex_model_n_audio_ctx(olvex_context * ctx);
int olvex_model_n_audio_state(olvex_context * ctx);
int olvex_model_n_audio_head(olvex_context * ctx);
int olvex_model_n_audio_layer(olvex_context * ctx);
int olvex_model_n_text_ctx(olvex_context * ctx);
int olvex_model_n_text_state(olvex_context * ctx);
int olvex_model_n_text_head(olvex_context * ctx);
int olvex_model_n_text_layer(olvex_context * ctx);
int olvex_model_n_mels(olvex_context * ctx);
int olvex_model_ftype(olvex_context * ctx);
int olvex_model_type(olvex_context * ctx);
const char * olvex_model_type_readable(olvex_context * ctx);

// Logits of the last decode (n_tokens × n_vocab floats), owned by the state;
// olvex_get_logits returns null without a default state.
float * olvex_get_logits(olvex_context * ctx);
float * olvex_get_logits_from_state(olvex_state * state);

// ================================================================ timings, system information

// A new record (free() it), or null without a default state.
struct olvex_timings * olvex_get_timings(olvex_context * ctx);
// Logs the default state's timings (info level) / sets them to zero;
// without a default state only the load time is logged, and reset does nothing.
void olvex_print_timings(olvex_context * ctx);
void olvex_reset_timings(olvex_context * ctx);

// Build and backend features as text; the pointer stays the same between
// calls and holds the text of the latest call.
const char * olvex_print_system_info(void);

// Accelerator encoders are not available in this build: always 1.
int olvex_ctx_init_openvino_encoder_with_state(olvex_context * ctx, olvex_state * state, const char * model_path,
                                               const char * device, const char * cache_dir);
int olvex_ctx_init_openvino_encoder(olvex_context * ctx, const char * model_path, const char * device, const char * cache_dir);

// ================================================================ transcription

// What a transcription returns: OLVEX_FULL_OK, or one of the negative codes
// after an error line; the segments of the run so far stay on the state.
enum olvex_full_result {
    OLVEX_FULL_OK                   = 0,   // done, ended by encoder_begin_callback, or the language detected
    OLVEX_FULL_FAILED               = -1,  // no default state, a failed pre-filter, or an unexpected failure
    OLVEX_FULL_LANGUAGE_FAILED      = -3,  // the language could not be detected
    OLVEX_FULL_TOO_MANY_DECODERS    = -4,  // best_of or beam_size above 8
    OLVEX_FULL_AUDIO_CTX_TOO_LARGE  = -5,  // audio_ctx above the model's audio context
    OLVEX_FULL_ENCODE_FAILED        = -6,  // a window's encoding failed or was aborted
    OLVEX_FULL_CACHE_FAILED         = -7,  // no memory for the decoders' self-attention cache
    OLVEX_FULL_PROMPT_FAILED        = -8,  // a window's prompt could not be decoded or was aborted
    OLVEX_FULL_DECODE_FAILED        = -9,  // a decoding step failed or was aborted
    OLVEX_FULL_INVALID_PARAMS       = -10, // a null context or state, or a setting out of range
};

// Runs the whole transcription of n_samples 16 kHz mono samples (borrowed
// for the call) on a state; an olvex_full_result.
int olvex_full_with_state(olvex_context * ctx, olvex_state * state, struct olvex_full_params params,
                          const float * samples, int n_samples);
// The same on the default state.
int olvex_full(olvex_context * ctx, struct olvex_full_params params, const float * samples, int n_samples);
// Splits the input into n_processors chunks (below 1 counts as 1) run on
// threads of their own, and joins their segments on the default state; the
// first chunk's failure is the result.
int olvex_full_parallel(olvex_context * ctx, struct olvex_full_params params, const float * samples, int n_samples,
                        int n_processors);

// Result accessors of the last run on a state (or the default state): the
// segment count, the language id, each segment's times (centiseconds on the
// input's time line), speaker turn, text, no-speech probability and tokens,
// and the voice-activity segments the run kept. Texts are owned by the
// state and valid until its next run. Indices must lie within the counts;
// an index outside them, a null state, or a form without a state on a
// context without its default state is a broken precondition and stops the
// process with the library's assertion line.
int   olvex_full_n_segments(olvex_context * ctx);
int   olvex_full_n_segments_from_state(olvex_state * state);
int   olvex_full_lang_id(olvex_context * ctx);
int   olvex_full_lang_id_from_state(olvex_state * state);
int64_t olvex_full_get_segment_t0(olvex_context * ctx, int i_segment);
int64_t olvex_full_get_segment_t0_from_state(olvex_state * state, int i_segment);
int64_t olvex_full_get_segment_t1(olvex_context * ctx, int i_segment);
int64_t olvex_full_get_segment_t1_from_state(olvex_state * state, int i_segment);
bool  olvex_full_get_segment_speaker_turn_next(olvex_context * ctx, int i_segment);
bool  olvex_full_get_segment_speaker_turn_next_from_state(olvex_state * state, int i_segment);
const char * olvex_full_get_segment_text(olvex_context * ctx, int i_segment);
const char * olvex_full_get_segment_text_from_state(olvex_state * state, int i_segment);
float olvex_full_get_segment_no_speech_prob(olvex_context * ctx, int i_segment);
float olvex_full_get_segment_no_speech_prob_from_state(olvex_state * state, int i_segment);
int   olvex_full_n_tokens(olvex_context * ctx, int i_segment);
int   olvex_full_n_tokens_from_state(olvex_state * state, int i_segment);
const char * olvex_full_get_token_text(olvex_context * ctx, int i_segment, int i_token);
const char * olvex_full_get_token_text_from_state(olvex_context * ctx, olvex_state * state, int i_segment, int i_token);
olvex_token olvex_full_get_token_id(olvex_context * ctx, int i_segment, int i_token);
olvex_token olvex_full_get_token_id_from_state(olvex_state * state, int i_segment, int i_token);
olvex_token_data olvex_full_get_token_data(olvex_context * ctx, int i_segment, int i_token);
olvex_token_data olvex_full_get_token_data_from_state(olvex_state * state, int i_segment, int i_token);
int64_t olvex_full_get_token_t0(olvex_context * ctx, int i_segment, int i_token);
int64_t olvex_full_get_token_t0_from_state(olvex_state * state, int i_segment, int i_token);
int64_t olvex_full_get_token_t1(olvex_context * ctx, int i_segment, int i_token);
int64_t olvex_full_get_token_t1_from_state(olvex_state * state, int i_segment, int i_token);
float olvex_full_get_token_p(olvex_context * ctx, int i_segment, int i_token);
float olvex_full_get_token_p_from_state(olvex_state * state, int i_segment, int i_token);
int   olvex_full_n_vad_segments(olvex_context * ctx);
int   olvex_full_n_vad_segments_from_state(olvex_state * state);
int64_t olvex_full_get_vad_segment_t0(olvex_context * ctx, int i_segment);
int64_t olvex_full_get_vad_segment_t0_from_state(olvex_state * state, int i_segment);
int64_t olvex_full_get_vad_segment_t1(olvex_context * ctx, int i_segment);
int64_t olvex_full_get_vad_segment_t1_from_state(olvex_state * state, int i_segment);

// ================================================================ voice activity

// Defaults: threshold 0.5, speech at least 250 ms, silence at least 100 ms,
// no longest speech, 30 ms padding, 0.1 s overlap; four threads, no GPU, device 0.
struct olvex_vad_params         olvex_vad_default_params(void);
struct olvex_vad_context_params olvex_vad_default_context_params(void);

// A voice-activity model from a file / a caller's reader (whose close is not
// called); null after an error line. Release with olvex_vad_free (null ignored).
olvex_vad_context * olvex_vad_init_from_file_with_params(const char * path_model, struct olvex_vad_context_params params);
olvex_vad_context * olvex_vad_init_with_params(olvex_model_loader * loader, struct olvex_vad_context_params params);
void                olvex_vad_free(olvex_vad_context * ctx);

// Speech probabilities per window of the 16 kHz samples; true when they are
// valid (false after an error line). The plain form starts from a fresh
// recurrent state, the _no_reset form continues the last one.
bool    olvex_vad_detect_speech(olvex_vad_context * ctx, const float * samples, int n_samples);
bool    olvex_vad_detect_speech_no_reset(olvex_vad_context * ctx, const float * samples, int n_samples);
void    olvex_vad_reset_state(olvex_vad_context * ctx);
// The count and the probabilities of the last detection (owned by ctx).
int     olvex_vad_n_probs(olvex_vad_context * ctx);
float * olvex_vad_probs(olvex_vad_context * ctx); // valid until the next detection

// Speech segments of the last detection / of samples detected now (heap
// object, release with olvex_vad_free_segments; null after an error line),
// in centiseconds, none ending past the detected samples.
olvex_vad_segments * olvex_vad_segments_from_probs(olvex_vad_context * ctx, struct olvex_vad_params params);
olvex_vad_segments * olvex_vad_segments_from_samples(olvex_vad_context * ctx, struct olvex_vad_params params,
                                                     const float * samples, int n_samples);
int   olvex_vad_segments_n_segments(olvex_vad_segments * segments);
float olvex_vad_segments_get_segment_t0(olvex_vad_segments * segments, int i_segment); // centiseconds
float olvex_vad_segments_get_segment_t1(olvex_vad_segments * segments, int i_segment);
void  olvex_vad_free_segments(olvex_vad_segments * segments);

// ================================================================ benchmarks

// Each fills a process-wide report of its own and returns it (valid until the
// next call of the same function; not for two threads at once); the plain
// forms print it to standard error and return 0, or -1 when the benchmark
// could not run to its end (the report's last line says why: a failed
// allocation or thread start). Both run on the CPU and need no model.
// n_threads below 1 counts as 1. The matrix report has
// three lines per size; a weight type the CPU cannot multiply in this build
// shows 0.0 GFLOPS from 0 runs.
int          olvex_bench_memcpy(int n_threads);
const char * olvex_bench_memcpy_str(int n_threads);
int          olvex_bench_vorn_mul_mat(int n_threads);
const char * olvex_bench_vorn_mul_mat_str(int n_threads);

#ifdef __cplusplus
}
#endif
