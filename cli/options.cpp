/*
 * Fills an olvex_params record from the command line, using a static table that ties option names
 * to members of the record, so a plain option needs one row and no code of its own. The parser
 * reads the device variable from the environment first, then walks the arguments from left to
 * right: a later value replaces an earlier one, while the file lists grow. Rules that involve
 * several options are checked after the last argument. Response-file expansion works on a separate
 * argument list and has to run before parsing for its lines to count. The usage text prints the
 * record as it stands at that moment.
 */
#include "options.h"

#include "olvex.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <strings.h>
#include <thread>

// hardware_concurrency() may return 0 when the number is unknown, and the outer max turns that
// into 1. A machine with 2 hardware threads gets 2, one with 16 gets 4.
int32_t default_n_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int32_t>(std::max(1u, std::min(4u, hw)));
}

// Changes the string in place and touches only the letters A to Z, so the result does not depend
// on the locale and the bytes of UTF-8 characters stay as they are.
void olvex_param_turn_lowercase(std::string & text) {
    for (char & c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

namespace {

// Selects which member pointer of an option_spec is used. The kinds set, clear and json_full take
// no value and are handled before the parser looks for one; the others consume the next argument.
enum class kind { i32, f32, text, list, set, clear, json_full };

// The most decoders a transcription may ask for (best-of candidates or
// beams); the library refuses more once the model is loaded.
constexpr double k_max_decoders = 8;

// One row of the option table. The builders below set the kind together with the one member
// pointer that belongs to it; the parser follows that pointer without a null test, so the two must
// agree.
struct option_spec {
    const char * short_name; // null when the option has only the long form
    // Must not be null: find_option compares it without a check.
    const char * long_name;
    kind what;
    // Pointers to members name a field of the type and not an address in one record, so the one
    // static table serves whichever record is being filled.
    int32_t olvex_params::*i32 = nullptr;
    float olvex_params::*f32 = nullptr;
    std::string olvex_params::*text = nullptr;
    std::vector<std::string> olvex_params::*list = nullptr;
    // Shared by set and clear; the kind tells which value is stored.
    bool olvex_params::*flag = nullptr;
    // The values that mean something, bounds included; a value outside them
    // is a usage error naming the option.
    double min_value = -HUGE_VAL;
    // HUGE_VAL is infinity, so an untouched bound excludes nothing. A double holds each 32-bit
    // integer and each float exactly, so one pair of bounds serves both number kinds.
    double max_value = HUGE_VAL;
};

// The limits are inclusive, and leaving one out means no limit on that side. A row with only a
// minimum of 0 accepts 0 and refuses -1.
option_spec opt_i32(const char * s, const char * l, int32_t olvex_params::*f, double min = -HUGE_VAL,
                    double max = HUGE_VAL) {
    option_spec o{s, l, kind::i32};
    o.i32 = f;
    o.min_value = min;
    o.max_value = max;
    return o;
}
option_spec opt_f32(const char * s, const char * l, float olvex_params::*f, double min = -HUGE_VAL,
                    double max = HUGE_VAL) {
    option_spec o{s, l, kind::f32};
    o.f32 = f;
    o.min_value = min;
    o.max_value = max;
    return o;
}
option_spec opt_text(const char * s, const char * l, std::string olvex_params::*f) {
    option_spec o{s, l, kind::text};
    o.text = f;
    return o;
}
option_spec opt_list(const char * s, const char * l, std::vector<std::string> olvex_params::*f) {
    option_spec o{s, l, kind::list};
    o.list = f;
    return o;
}
// With value false the option switches its field off. This lets a negative name such as --no-gpu
// act on a field that is stored in its positive sense.
option_spec opt_flag(const char * s, const char * l, bool olvex_params::*f, bool value = true) {
    option_spec o{s, l, value ? kind::set : kind::clear};
    o.flag = f;
    return o;
}

const std::vector<option_spec> & option_table() {
    using p = olvex_params;
    // Created on first use and kept until the program ends, so the row pointers that find_option
    // returns stay valid. Two rows may share a field: --flash-attn and --no-flash-attn both write
    // flash_attn, and the one given last decides.
    static const std::vector<option_spec> table = {
        // Beam search and best-of keep their own floor (fewer than one decoder
        // is one, a beam of one is greedy decoding); their ceiling is the
        // library's decoder limit.
        opt_i32("-t", "--threads", &p::n_threads, 1),
        opt_i32("-p", "--processors", &p::n_processors, 1),
        opt_i32("-ot", "--offset-t", &p::offset_t_ms, 0),
        opt_i32("-on", "--offset-n", &p::offset_n),
        opt_i32("-d", "--duration", &p::duration_ms, 0),
        opt_i32("-mc", "--max-context", &p::max_context),
        opt_i32("-ml", "--max-len", &p::max_len, 0),
        opt_i32("-bo", "--best-of", &p::best_of, -HUGE_VAL, k_max_decoders),
        opt_i32("-bs", "--beam-size", &p::beam_size, -HUGE_VAL, k_max_decoders),
        opt_i32("-ac", "--audio-ctx", &p::audio_ctx, 0),
        opt_f32("-wt", "--word-thold", &p::word_thold, 0, 1),
        opt_f32("-et", "--entropy-thold", &p::entropy_thold),
        opt_f32("-lpt", "--logprob-thold", &p::logprob_thold),
        opt_f32("-nth", "--no-speech-thold", &p::no_speech_thold, 0, 1),
        // Subtracted from the logits of the tokens a grammar rejects: a
        // negative penalty would favour exactly those tokens.
        opt_f32(nullptr, "--grammar-penalty", &p::grammar_penalty, 0),
        opt_f32("-tp", "--temperature", &p::temperature, 0, 1),
        opt_f32("-tpi", "--temperature-inc", &p::temperature_inc, 0, 1),
        opt_flag("-debug", "--debug-mode", &p::debug_mode),
        opt_flag("-tr", "--translate", &p::translate),
        opt_flag("-dl", "--detect-language", &p::detect_language),
        opt_flag("-di", "--diarize", &p::diarize),
        opt_flag("-tdrz", "--tinydiarize", &p::tinydiarize),
        opt_flag("-sow", "--split-on-word", &p::split_on_word),
        opt_flag("-nf", "--no-fallback", &p::no_fallback),
        opt_flag("-otxt", "--output-txt", &p::output_txt),
        opt_flag("-ovtt", "--output-vtt", &p::output_vtt),
        opt_flag("-osrt", "--output-srt", &p::output_srt),
        opt_flag("-owts", "--output-words", &p::output_wts),
        opt_flag("-ocsv", "--output-csv", &p::output_csv),
        opt_flag("-oj", "--output-json", &p::output_json),
        option_spec{"-ojf", "--output-json-full", kind::json_full},
        opt_flag("-olrc", "--output-lrc", &p::output_lrc),
        opt_flag("-np", "--no-prints", &p::no_prints),
        opt_flag("-ps", "--print-special", &p::print_special),
        opt_flag("-pc", "--print-colors", &p::print_colors),
        opt_flag(nullptr, "--print-confidence", &p::print_confidence),
        opt_flag("-pp", "--print-progress", &p::print_progress),
        opt_flag("-nt", "--no-timestamps", &p::no_timestamps),
        opt_flag("-ls", "--log-score", &p::log_score),
        opt_flag("-ng", "--no-gpu", &p::use_gpu, false),
        opt_flag("-fa", "--flash-attn", &p::flash_attn),
        opt_flag("-nfa", "--no-flash-attn", &p::flash_attn, false),
        opt_i32("-dev", "--device", &p::gpu_device, 0),
        opt_flag("-sns", "--suppress-nst", &p::suppress_nst),
        opt_flag(nullptr, "--carry-initial-prompt", &p::carry_initial_prompt),
        opt_text("-l", "--language", &p::language),
        opt_text(nullptr, "--prompt", &p::prompt),
        opt_text("-fp", "--font-path", &p::font_path),
        opt_text("-m", "--model", &p::model),
        opt_text(nullptr, "--grammar", &p::grammar),
        opt_text(nullptr, "--grammar-rule", &p::grammar_rule),
        opt_text(nullptr, "--suppress-regex", &p::suppress_regex),
        opt_text("-oved", "--ov-e-device", &p::openvino_encode_device),
        opt_text("-dtw", "--dtw", &p::dtw),
        opt_list("-f", "--file", &p::fname_inp),
        opt_list("-of", "--output-file", &p::fname_out),
        opt_flag(nullptr, "--vad", &p::vad),
        opt_text("-vm", "--vad-model", &p::vad_model),
        opt_f32("-vt", "--vad-threshold", &p::vad_threshold, 0, 1),
        opt_i32("-vspd", "--vad-min-speech-duration-ms", &p::vad_min_speech_duration_ms, 0),
        opt_i32("-vsd", "--vad-min-silence-duration-ms", &p::vad_min_silence_duration_ms, 0),
        opt_f32("-vmsd", "--vad-max-speech-duration-s", &p::vad_max_speech_duration_s, 0),
        opt_i32("-vp", "--vad-speech-pad-ms", &p::vad_speech_pad_ms, 0),
        opt_f32("-vo", "--vad-samples-overlap", &p::vad_samples_overlap, 0),
    };
    return table;
}

// Matches the whole argument. Thus -tp and -tpi do not get in each other's way, a shortened long
// name is unknown, and so is the form --name=value.
const option_spec * find_option(const char * arg) {
    for (const option_spec & o : option_table()) {
        // The null test must come first, because strcmp may not be given a null pointer.
        if ((o.short_name && std::strcmp(arg, o.short_name) == 0) || std::strcmp(arg, o.long_name) == 0) {
            return &o;
        }
    }
    return nullptr;
}

// Where the number in text starts: after leading blanks and one sign.
const char * number_start(const char * text) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    // Together with the space these are the blanks strtoll and strtof skip in the C locale.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    // Only one sign is passed over. For "+-5" the result points at the minus, which is no digit,
    // so the integer parser refuses the text.
    if (*text == '+' || *text == '-') {
        ++text;
    }
    return text;
}

// A plain range test works for any char value, where the library's isdigit needs an argument that
// is not negative.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only blanks may follow a number: "2x" or "12ms" is no number of anything.
bool only_blanks(const char * text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    return *text == '\0';
}

// Reads a base-10 integer: leading and trailing blanks and a sign are
// accepted, anything else after the digits is not. False when no digit
// starts the text or the value does not fit. Whether a number is there is
// decided here, not from strtoll's end pointer alone, which some
// instrumented C libraries move past the blanks even when they read no digit.
bool parse_i32(const char * text, int32_t & out) {
    // An empty text, blanks alone or a lone sign end here, before any conversion.
    if (!is_digit(*number_start(text))) {
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look too large.
    errno = 0;
    char * end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // Two stages of overflow are caught: ERANGE for what does not fit 64 bits, and the comparison
    // for a value such as 3000000000, which fits long long but not int32_t.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX || !only_blanks(end)) {
        return false;
    }
    // Written only on success, so a refused text leaves the caller's value as it was.
    out = static_cast<int32_t>(v);
    return true;
}

// Reads a decimal or exponent-notation number the same way; an overflow to
// infinity is refused, the word "inf" is taken as written, and "nan" is no
// value of any option.
bool parse_f32(const char * text, float & out) {
    const char * start = number_start(text);
    // A number may start with its decimal point: ".5" is accepted, while "." alone is not.
    const bool digits = is_digit(start[0]) || (start[0] == '.' && is_digit(start[1]));
    // This looks at three letters only, ignoring case. A word like "info" gets past it, but strtof
    // stops after "inf" and the blank test below then refuses the remaining "o". The full word
    // "infinity" is read as a whole and accepted.
    if (!digits && strncasecmp(start, "inf", 3) != 0 && strncasecmp(start, "nan", 3) != 0) {
        return false;
    }
    errno = 0;
    char * end = nullptr;
    const float v = std::strtof(text, &end);
    // ERANGE alone is not enough to refuse, because strtof may also set it for values too small
    // for a float. "1e50" overflows and is refused; "1e-50" is accepted as zero or a tiny value.
    // The word "inf" gives infinity without ERANGE and passes. NaN has to go here because it would
    // slip through the later range comparisons, which are false for it.
    if ((errno == ERANGE && std::isinf(v)) || std::isnan(v) || !only_blanks(end)) {
        return false;
    }
    out = v;
    return true;
}

// What the option takes, for the message that refuses a value.
std::string accepted_values(const option_spec & o) {
    const char * what = o.what == kind::i32 ? "a whole number" : "a number";
    char text[96];
    // An infinite bound stands for no bound, so the message mentions only limits that were set.
    const bool low = o.min_value > -HUGE_VAL;
    const bool high = o.max_value < HUGE_VAL;
    if (low && high) {
        // %g drops needless decimals: bounds of 0 and 1 for a float option give "a number from 0
        // to 1". The best-of row has only an upper bound and gives "a whole number of at most 8".
        std::snprintf(text, sizeof text, "%s from %g to %g", what, o.min_value, o.max_value);
    } else if (low) {
        std::snprintf(text, sizeof text, "%s of at least %g", what, o.min_value);
    } else if (high) {
        std::snprintf(text, sizeof text, "%s of at most %g", what, o.max_value);
    } else {
        std::snprintf(text, sizeof text, "%s", what);
    }
    return text;
}

// Returns the usage status so that a caller can report and leave in one statement. The option is
// named as the user typed it, short or long, because the parser passes the argument itself.
int invalid_value(const char * value, const char * option, const std::string & accepted, int argc, char ** argv,
                  const olvex_params & params) {
    std::fprintf(stderr, "error: invalid value '%s' for argument %s (%s)\n", value, option, accepted.c_str());
    olvex_print_usage(argc, argv, params);
    return CLI_EXIT_USAGE;
}

// A value below 1 of -bo or -bs is taken as 1, as the library takes it;
// the user hears which value was used.
void raise_to_one(int32_t & value, const char * option, const char * meaning) {
    if (value < 1) {
        // The message comes before the assignment so that it shows the value the user gave.
        std::fprintf(stderr, "main: warning: %s %d is below 1: using 1 (%s)\n", option, value, meaning);
        value = 1;
    }
}

} // namespace

// A result of 0 or more is an exit status and means the program should end; -1 means go on. After
// an error the record keeps what was parsed before it, so it should not be used as a full set of
// options.
int olvex_params_try_parse(int argc, char ** argv, olvex_params & params) {
    // Read before the arguments, so a later --device overrides it. An unusable value in the
    // environment is an error even then, because it is refused before any argument is seen.
    if (const char * dev = std::getenv("OLVEX_ARG_DEVICE")) {
        if (!parse_i32(dev, params.gpu_device) || params.gpu_device < 0) {
            return invalid_value(dev, "OLVEX_ARG_DEVICE", "a whole number of at least 0", argc, argv, params);
        }
    }
    for (int i = 1; i < argc; ++i) {
        char * arg = argv[i];
        // An empty argument does not start with a dash and is therefore taken as an input name. A
        // lone "-" is one too, although it starts like an option.
        if (arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            params.fname_inp.emplace_back(arg);
            continue;
        }
        // Acts at once: an error in an earlier argument is still reported first, while arguments
        // after this one are never looked at.
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            olvex_print_usage(argc, argv, params);
            return CLI_EXIT_OK;
        }
        if (std::strcmp(arg, "--version") == 0) {
            // The version goes to stdout, unlike the usage text and the error messages, which go
            // to stderr.
            std::fprintf(stdout, "olvex version: %s\n", olvex_version());
            return CLI_EXIT_OK;
        }
        const option_spec * o = find_option(arg);
        if (!o) {
            std::fprintf(stderr, "error: unknown argument: %s\n", arg);
            olvex_print_usage(argc, argv, params);
            return CLI_EXIT_USAGE;
        }
        // Options without a value finish here. continue inside a switch applies to the surrounding
        // loop, so the next argument follows directly; the default case breaks out to the value
        // handling below.
        switch (o->what) {
            case kind::set:   params.*(o->flag) = true;  continue;
            case kind::clear: params.*(o->flag) = false; continue;
            case kind::json_full:
                // The full form also switches on plain JSON output, so -ojf works without -oj.
                params.output_json = true;
                params.output_json_full = true;
                continue;
            default:
                break;
        }
        // The last argument has nothing after it to take as a value. In this case only the short
        // message is printed, without the usage text.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "error: argument %s requires value\n", arg);
            return CLI_EXIT_USAGE;
        }
        // The next argument is taken whatever it looks like. This allows negative numbers as in
        // "-on -5", but it also means that "-m -t" takes "-t" as the model path.
        char * value = argv[++i];
        switch (o->what) {
            case kind::i32: {
                // Parsed into a local first, so a value outside the bounds never reaches the
                // record.
                int32_t v = 0;
                if (!parse_i32(value, v) || v < o->min_value || v > o->max_value) {
                    return invalid_value(value, arg, accepted_values(*o), argc, argv, params);
                }
                params.*(o->i32) = v;
                break;
            }
            case kind::f32: {
                float v = 0.0f;
                // An infinite value passes where the row sets no upper bound, since infinity is
                // not greater than HUGE_VAL. For an option limited to 0 to 1 it is refused.
                if (!parse_f32(value, v) || v < o->min_value || v > o->max_value) {
                    return invalid_value(value, arg, accepted_values(*o), argc, argv, params);
                }
                params.*(o->f32) = v;
                break;
            }
            case kind::text: {
                // Comparing member pointers singles out the language row, under either of its
                // names. "EN" becomes "en", while the other text options keep their case.
                if (o->text == &olvex_params::language) {
                    // The argument itself is lower-cased, as the stored value is.
                    for (char * c = value; *c; ++c) {
                        if (*c >= 'A' && *c <= 'Z') {
                            *c = static_cast<char>(*c - 'A' + 'a');
                        }
                    }
                }
                // Replaces the text, so the last of several occurrences counts.
                params.*(o->text) = value;
                break;
            }
            case kind::list:
                (params.*(o->list)).emplace_back(value);
                // Each occurrence adds one entry. Names given with -f and bare file names go into
                // the same list, in the order of the command line.
                break;
            default:
                break;
        }
    }
    // A grammar with a start rule selects beam search whatever the beam size,
    // and beam search needs at least one beam.
    if (!params.grammar.empty() && !params.grammar_rule.empty() && params.beam_size < 1) {
        // This check has to run before raise_to_one below, which would turn a beam size of 0 into
        // 1 and hide the conflict. The upper limit of 8 in the message repeats k_max_decoders as
        // text, so the two need to change together.
        const std::string v = std::to_string(params.beam_size);
        return invalid_value(v.c_str(), "--beam-size", "a whole number from 1 to 8 with --grammar-rule", argc, argv,
                             params);
    }
    // A start rule without a grammar steers nothing: the user hears so, as
    // of a grammar without a start rule.
    if (params.grammar.empty() && !params.grammar_rule.empty()) {
        // A warning only: parsing goes on and the start rule remains in the record.
        std::fprintf(stderr, "main: warning: --grammar-rule '%s' without --grammar - no grammar is used\n",
                     params.grammar_rule.c_str());
    }
    // Values above the limit were refused by the table, so after these two calls an explicit
    // best_of or beam_size lies between 1 and 8.
    raise_to_one(params.best_of, "-bo", "one candidate");
    raise_to_one(params.beam_size, "-bs", "greedy decoding");
    return -1;
}

// For callers with nothing to clean up: help, version and usage errors all end the process here.
// std::exit does not destroy the local objects of the calling functions; a caller that needs that
// should use olvex_params_try_parse and return the status.
void olvex_params_parse(int argc, char ** argv, olvex_params & params) {
    const int status = olvex_params_try_parse(argc, argv, params);
    if (status >= 0) {
        std::exit(status);
    }
}

// Acts only when the response file is the sole argument after the program name; any other list is
// left alone and counts as success. On failure the list is unchanged too, because it is not
// touched until the whole file has been read.
bool expand_response_file(std::vector<std::string> & args) {
    if (args.size() != 2 || args[1].empty() || args[1][0] != '@') {
        return true;
    }
    // "@run.txt" opens run.txt. A lone "@" leaves an empty path, which fails to open and is
    // reported as not found.
    const std::string path = args[1].substr(1);
    // Binary mode prevents line-end translation, so the size limit applies to the real bytes and
    // carriage returns are dealt with below on each platform.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        std::fprintf(stderr, "error: response file '%s' not found\n", path.c_str());
        return false;
    }
    // Read at most one byte past the cap, so that an endless file (a device,
    // a pipe that never closes its end) cannot fill the memory.
    std::string text(k_response_file_max_bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer is the normal case. gcount() gives the bytes that really
    // arrived, and the unused rest of the buffer is cut off.
    text.resize(static_cast<size_t>(in.gcount()));
    // The extra byte separates a file of exactly the permitted size, which is accepted, from a
    // larger one.
    if (text.size() > k_response_file_max_bytes) {
        std::fprintf(stderr, "error: response file '%s' is larger than %zu bytes\n", path.c_str(),
                     k_response_file_max_bytes);
        return false;
    }
    // Reaching the end early also sets the stream's fail bit, so testing that would refuse
    // ordinary files. bad() reports only a real read error.
    if (in.bad()) {
        std::fprintf(stderr, "error: response file '%s' cannot be read\n", path.c_str());
        return false;
    }
    // Keeps the program name and drops the "@" argument, which the lines of the file replace.
    args.resize(1);
    // Lines are taken unchanged; a final line feed only ends the last line.
    // A carriage return before a line feed ends the line with it (a file
    // saved with CR LF line ends), or "-m\r" would be an unknown option
    // that prints as "-m".
    size_t start = 0;
    // Each line becomes one argument, with its spaces and quotes kept: "-m\r\nmy model.bin\n"
    // gives "-m" and "my model.bin". An empty line becomes an empty argument, and an empty file
    // adds none. Lines that start with "@" are not expanded again.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // The last line may lack a line feed; it then runs to the end of the text.
            end = text.size();
        }
        // A carriage return is removed only when a line feed follows it. The test end > start
        // keeps an empty line from looking at the byte before it, which belongs to the previous
        // line or, at the very start, does not exist.
        const size_t cut = end < text.size() && end > start && text[end - 1] == '\r' ? end - 1 : end;
        args.push_back(text.substr(start, cut - start));
        start = end + 1;
    }
    return true;
}

// The brackets show the record's current values: defaults if nothing was parsed, otherwise
// including the options read before the help request or the error. The lines are written by hand
// and not derived from the option table, so a new option has to be added in both places.
void olvex_print_usage(int /*argc*/, char ** argv, const olvex_params & p) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    FILE * e = stderr;
    std::fprintf(e, "\n");
    std::fprintf(e, "usage: %s [options] file0 file1 ...\n", argv[0]);
    std::fprintf(e, "supported audio formats: flac, mp3, ogg, wav\n");
    std::fprintf(e, "\n");
    std::fprintf(e, "options:\n");
    std::fprintf(e, "  -h,        --help                 [default] show this help message and exit\n");
    std::fprintf(e, "             --version              show version information and exit\n");
    // The value is left-aligned in seven columns. That is a minimum width: a longer value is
    // printed in full and pushes the description to the right.
    std::fprintf(e, "  -t N,      --threads N            [%-7d] number of threads to use during computation\n", p.n_threads);
    std::fprintf(e, "  -p N,      --processors N         [%-7d] number of processors to use during computation\n", p.n_processors);
    std::fprintf(e, "  -ot N,     --offset-t N           [%-7d] time offset in milliseconds\n", p.offset_t_ms);
    std::fprintf(e, "  -on N,     --offset-n N           [%-7d] segment index offset\n", p.offset_n);
    std::fprintf(e, "  -d  N,     --duration N           [%-7d] duration of audio to process in milliseconds\n", p.duration_ms);
    std::fprintf(e, "  -mc N,     --max-context N        [%-7d] maximum number of text context tokens to store\n", p.max_context);
    std::fprintf(e, "  -ml N,     --max-len N            [%-7d] maximum segment length in characters\n", p.max_len);
    std::fprintf(e, "  -sow,      --split-on-word        [%-7s] split on word rather than on token\n", b(p.split_on_word));
    std::fprintf(e, "  -bo N,     --best-of N            [%-7d] number of best candidates to keep\n", p.best_of);
    std::fprintf(e, "  -bs N,     --beam-size N          [%-7d] beam size for beam search\n", p.beam_size);
    std::fprintf(e, "  -ac N,     --audio-ctx N          [%-7d] audio context size (0 - all)\n", p.audio_ctx);
    std::fprintf(e, "  -wt N,     --word-thold N         [%-7.2f] word timestamp probability threshold\n", p.word_thold);
    std::fprintf(e, "  -et N,     --entropy-thold N      [%-7.2f] entropy threshold for decoder fail\n", p.entropy_thold);
    std::fprintf(e, "  -lpt N,    --logprob-thold N      [%-7.2f] log probability threshold for decoder fail\n", p.logprob_thold);
    std::fprintf(e, "  -nth N,    --no-speech-thold N    [%-7.2f] no speech threshold\n", p.no_speech_thold);
    std::fprintf(e, "  -tp,       --temperature N        [%-7.2f] The sampling temperature, between 0 and 1\n", p.temperature);
    std::fprintf(e, "  -tpi,      --temperature-inc N    [%-7.2f] The increment of temperature, between 0 and 1\n", p.temperature_inc);
    std::fprintf(e, "  -debug,    --debug-mode           [%-7s] enable debug mode (eg. dump log_mel)\n", b(p.debug_mode));
    std::fprintf(e, "  -tr,       --translate            [%-7s] translate from source language to english\n", b(p.translate));
    std::fprintf(e, "  -di,       --diarize              [%-7s] stereo audio diarization\n", b(p.diarize));
    std::fprintf(e, "  -tdrz,     --tinydiarize          [%-7s] enable tinydiarize (requires a tdrz model)\n", b(p.tinydiarize));
    std::fprintf(e, "  -nf,       --no-fallback          [%-7s] do not use temperature fallback while decoding\n", b(p.no_fallback));
    std::fprintf(e, "  -otxt,     --output-txt           [%-7s] output result in a text file\n", b(p.output_txt));
    std::fprintf(e, "  -ovtt,     --output-vtt           [%-7s] output result in a vtt file\n", b(p.output_vtt));
    std::fprintf(e, "  -osrt,     --output-srt           [%-7s] output result in a srt file\n", b(p.output_srt));
    std::fprintf(e, "  -olrc,     --output-lrc           [%-7s] output result in a lrc file\n", b(p.output_lrc));
    std::fprintf(e, "  -owts,     --output-words         [%-7s] output script for generating karaoke video\n", b(p.output_wts));
    std::fprintf(e, "  -fp,       --font-path            [%-7s] path to a monospace font for karaoke video\n", p.font_path.c_str());
    std::fprintf(e, "  -ocsv,     --output-csv           [%-7s] output result in a CSV file\n", b(p.output_csv));
    std::fprintf(e, "  -oj,       --output-json          [%-7s] output result in a JSON file\n", b(p.output_json));
    std::fprintf(e, "  -ojf,      --output-json-full     [%-7s] include more information in the JSON file\n", b(p.output_json_full));
    // Output names form a list with no single value to show, so the brackets stay blank, as they
    // do for the input files below.
    std::fprintf(e, "  -of FNAME, --output-file FNAME    [%-7s] output file path (without file extension)\n", "");
    std::fprintf(e, "  -np,       --no-prints            [%-7s] do not print anything other than the results\n", b(p.no_prints));
    std::fprintf(e, "  -ps,       --print-special        [%-7s] print special tokens\n", b(p.print_special));
    std::fprintf(e, "  -pc,       --print-colors         [%-7s] print colors\n", b(p.print_colors));
    std::fprintf(e, "             --print-confidence     [%-7s] print confidence\n", b(p.print_confidence));
    std::fprintf(e, "  -pp,       --print-progress       [%-7s] print progress\n", b(p.print_progress));
    std::fprintf(e, "  -nt,       --no-timestamps        [%-7s] do not print timestamps\n", b(p.no_timestamps));
    std::fprintf(e, "  -l LANG,   --language LANG        [%-7s] spoken language ('auto' for auto-detect)\n", p.language.c_str());
    std::fprintf(e, "  -dl,       --detect-language      [%-7s] exit after automatically detecting language\n", b(p.detect_language));
    std::fprintf(e, "             --prompt PROMPT        [%-7s] initial prompt (max n_text_ctx/2 tokens)\n", p.prompt.c_str());
    std::fprintf(e, "             --carry-initial-prompt [%-7s] always prepend initial prompt\n", b(p.carry_initial_prompt));
    std::fprintf(e, "  -m FNAME,  --model FNAME          [%-7s] model path\n", p.model.c_str());
    std::fprintf(e, "  -f FNAME,  --file FNAME           [%-7s] input audio file path\n", "");
    std::fprintf(e, "  -oved D,   --ov-e-device DNAME    [%-7s] the OpenVINO device used for encode inference\n", p.openvino_encode_device.c_str());
    std::fprintf(e, "  -dtw MODEL --dtw MODEL            [%-7s] compute token-level timestamps\n", p.dtw.c_str());
    std::fprintf(e, "  -ls,       --log-score            [%-7s] log best decoder scores of tokens\n", b(p.log_score));
    // The field says whether the GPU is used, while the option switches it off, so the value is
    // inverted to show whether the option is in effect.
    std::fprintf(e, "  -ng,       --no-gpu               [%-7s] disable GPU\n", b(!p.use_gpu));
    std::fprintf(e, "  -dev N,    --device N             [%-7d] GPU device ID (default: 0)\n", p.gpu_device);
    std::fprintf(e, "  -fa,       --flash-attn           [%-7s] enable flash attention\n", b(p.flash_attn));
    // Reads the same field as the line above, inverted, so the two always show opposite values.
    std::fprintf(e, "  -nfa,      --no-flash-attn        [%-7s] disable flash attention\n", b(!p.flash_attn));
    std::fprintf(e, "  -sns,      --suppress-nst         [%-7s] suppress non-speech tokens\n", b(p.suppress_nst));
    std::fprintf(e, "  --suppress-regex REGEX            [%-7s] regular expression matching tokens to suppress\n", p.suppress_regex.c_str());
    std::fprintf(e, "  --grammar GRAMMAR                 [%-7s] VBNF grammar to guide decoding\n", p.grammar.c_str());
    std::fprintf(e, "  --grammar-rule RULE               [%-7s] top-level VBNF grammar rule name\n", p.grammar_rule.c_str());
    std::fprintf(e, "  --grammar-penalty N               [%-7.1f] scales down logits of nongrammar tokens\n", p.grammar_penalty);
    std::fprintf(e, "\nVoice Activity Detection (VAD) options:\n");
    std::fprintf(e, "             --vad                           [%-7s] enable Voice Activity Detection (VAD)\n", b(p.vad));
    std::fprintf(e, "  -vm FNAME, --vad-model FNAME               [%-7s] VAD model path\n", p.vad_model.c_str());
    std::fprintf(e, "  -vt N,     --vad-threshold N               [%-7.2f] VAD threshold for speech recognition\n", p.vad_threshold);
    std::fprintf(e, "  -vspd N,   --vad-min-speech-duration-ms  N [%-7d] VAD min speech duration (0.0-1.0)\n", p.vad_min_speech_duration_ms);
    std::fprintf(e, "  -vsd N,    --vad-min-silence-duration-ms N [%-7d] VAD min silence duration (to split segments)\n", p.vad_min_silence_duration_ms);
    // Room for the longest %f output: a float near FLT_MAX has 39 digits before the point and 6
    // after it, 46 characters in all.
    char max_speech[64];
    // Exact comparison works because it looks for the constant itself, which would otherwise print
    // as a row of 39 digits. Any other value is printed as a number, for example 30 as 30.000000.
    if (p.vad_max_speech_duration_s == FLT_MAX) {
        std::snprintf(max_speech, sizeof(max_speech), "FLT_MAX");
    } else {
        std::snprintf(max_speech, sizeof(max_speech), "%f", p.vad_max_speech_duration_s);
    }
    std::fprintf(e, "  -vmsd N,   --vad-max-speech-duration-s   N [%-7s] VAD max speech duration (auto-split longer)\n", max_speech);
    std::fprintf(e, "  -vp N,     --vad-speech-pad-ms           N [%-7d] VAD speech padding (extend segments)\n", p.vad_speech_pad_ms);
    std::fprintf(e, "  -vo N,     --vad-samples-overlap         N [%-7.2f] VAD samples overlap (seconds between segments)\n", p.vad_samples_overlap);
    std::fprintf(e, "\n");
}
