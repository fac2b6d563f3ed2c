// General utilities of the front end: the file-existence test the program
// uses, and a small library for text-generation and audio examples (a
// parameter parser, a JSON vocabulary with a greedy tokenizer, two samplers,
// string helpers, an energy-based end-of-speech test, a string similarity).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

// True when the file opens as an input stream.
bool is_file_exist(const std::string & path);

// ---------------------------------------------------------------- parameters

struct gpt_params {
    int32_t seed = -1; // negative: the caller picks one from the clock
    int32_t n_threads = std::max(1, (int32_t) std::min(4u, std::thread::hardware_concurrency()));
    int32_t n_predict = 200;
    int32_t n_parallel = 1;
    int32_t n_batch = 32;
    int32_t n_ctx = 2048;
    int32_t n_gpu_layers = 0;

    bool ignore_eos = false;

    int32_t top_k = 40;
    float top_p = 0.9f;
    float temp = 0.9f;
    int32_t repeat_last_n = 64;
    float repeat_penalty = 1.00f;

    std::string model = "models/model.bin";
    std::string prompt = "";
    std::string token_test = "";

    bool interactive = false;
    int32_t interactive_port = -1;
};

// Fills params from argv[1..]. Unknown options, a missing or malformed value
// print "error: ..." and the usage and end the process with status 1; -h and
// --help print the usage and end it with status 0. Returns false when the
// file of -f cannot be read (after an error line), true otherwise.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params);

// The usage text with the current values, to standard error.
void gpt_print_usage(int argc, char ** argv, const gpt_params & params);

// One of ten opening words, picked by one draw of rng.
std::string gpt_random_prompt(std::mt19937 & rng);

// ---------------------------------------------------------------- strings

// s without leading and trailing white space.
std::string trim(const std::string & s);

// s with every occurrence of from replaced by to, left to right; s as it is
// when from is empty.
std::string replace(const std::string & s, const std::string & from, const std::string & to);

// 1 - (edit distance of the byte strings) / (the longer length); 1 for two
// empty strings.
float similarity(const std::string & s0, const std::string & s1);

// ---------------------------------------------------------------- vocabulary

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> token_to_id;
    std::map<id, token> id_to_token;
    std::vector<std::string> special_tokens;

    void add_special_token(const std::string & token);
};

// The "key": integer pairs of the one flat JSON object in text. Keys keep
// their escapes, except \u0120 (a blank), \u010a (a line feed) and \" (a
// double quote); a pair whose value is not a 32-bit integer is dropped.
// False, with a message naming the byte offset in error, for text that is
// not one JSON object.
bool json_parse_text(const std::string & text, std::map<std::string, int32_t> & result, std::string & error);

// The pairs of the file at path. A file that cannot be opened prints
// "Failed to open <path>" and ends the process with status 1; malformed
// JSON prints an error line and gives an empty map.
std::map<std::string, int32_t> json_parse(const std::string & path);

// Fills the vocabulary from the JSON file at path; false (after an error
// line) when the file is not a JSON object. A file that cannot be opened
// ends the process with status 1, as json_parse does.
bool gpt_vocab_init(const std::string & path, gpt_vocab & vocab);

// Appends the pieces of text (contractions, letter runs, digit runs, other
// symbols, white space) to words.
void gpt_split_words(std::string str, std::vector<std::string> & words);

// Greedy longest-match token ids of text; special tokens stand as one word
// each. Bytes with no token are reported and skipped.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);

// Checks the tokenizer against a file of "text => id id ..." lines and
// reports the failures and a summary to standard error.
void test_gpt_tokenizer(gpt_vocab & vocab, const std::string & fpath_test);

// ---------------------------------------------------------------- sampling

// Samples an id of vocab.id_to_token from the first n_vocab logits, where
// n_vocab is the size of id_to_token (logits must hold that many): the top_k
// highest (clamped to [1, n_vocab]) scaled by 1/temp, softmax, cut at the
// cumulative top_p, one draw of rng. temp <= 0 takes the first maximum.
// Returns 0 for an empty vocabulary.
gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab & vocab, const float * logits, int top_k, double top_p,
                                     double temp, std::mt19937 & rng);

// The same with a repeat penalty on the ids among the last repeat_last_n of
// the n_last tokens in last_n_tokens.
gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab & vocab, const float * logits,
                                            const int32_t * last_n_tokens_data, size_t last_n_tokens_data_size,
                                            int top_k, double top_p, double temp, int repeat_last_n,
                                            float repeat_penalty, std::mt19937 & rng);

// ---------------------------------------------------------------- audio

// First-order high-pass filter in place, from the second sample on.
void high_pass_filter(std::vector<float> & data, float cutoff, float sample_rate);

// True when the last last_ms of the samples are quiet: their mean magnitude
// at most vad_thold times that of the whole buffer (high-pass filtered in
// place first when freq_thold > 0). False when the window is empty or not
// shorter than the buffer.
bool vad_simple(std::vector<float> & pcmf32, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose);
