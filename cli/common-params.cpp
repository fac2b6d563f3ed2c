// The option parser of the text-generation parameter record.

#include "common.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Ends the process after a bad command line: a failure never exits with 0.
[[noreturn]] void usage_error(int argc, char ** argv, const gpt_params & params) {
    gpt_print_usage(argc, argv, params);
    std::exit(1);
}

// The option's value: the next argument, unless there is none or it looks
// like an option itself.
const char * get_next_arg(int & i, int argc, char ** argv, const char * flag, gpt_params & params) {
    // The bounds test must come first, since it keeps argv[i + 1] from being read past the last
    // argument. An empty argument passes as a value, because its first character is the terminator
    // and not a dash.
    if (i + 1 < argc && argv[i + 1][0] != '-') {
        // Moves the caller's index onto the value, so the parse loop's own i++ then lands on the
        // next option. With "-n 5 -t 2", i goes from 1 to 2 here and the loop goes on at 3.
        return argv[++i];
    }
    std::fprintf(stderr, "error: %s requires one argument.\n", flag);
    usage_error(argc, argv, params);
}

// Does not return, so int_value and float_value can use their number after the check without an
// error path of their own.
[[noreturn]] void invalid_value(const char * value, const char * flag, int argc, char ** argv,
                                const gpt_params & params) {
    std::fprintf(stderr, "error: invalid value '%s' for argument %s\n", value, flag);
    usage_error(argc, argv, params);
}

// The whole text must be one base-10 integer within 32 bits.
int32_t int_value(int & i, int argc, char ** argv, const char * flag, gpt_params & params) {
    const char * text = get_next_arg(i, argc, argv, flag, params);
    char * end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE from an
    // earlier call would reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // An empty text leaves end at text, and "12x" leaves it at the x. 3000000000 fits in a long
    // long, so it comes through strtoll unharmed and fails the 32-bit range test instead of
    // wrapping in the cast below.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        invalid_value(text, flag, argc, argv, params);
    }
    return (int32_t) v;
}

// The whole text must be one finite number.
float float_value(int & i, int argc, char ** argv, const char * flag, gpt_params & params) {
    const char * text = get_next_arg(i, argc, argv, flag, params);
    char * end = nullptr;
    errno = 0;
    const float v = std::strtof(text, &end);
    // strtof reads "inf" and "nan" as complete numbers, so the end test alone would let them
    // through; isfinite turns them away.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        invalid_value(text, flag, argc, argv, params);
    }
    return v;
}

// The alternatives b and c may be null when an option has fewer spellings. They are tested before
// the comparison because comparing a std::string with a null pointer is undefined.
bool is(const std::string & arg, const char * a, const char * b = nullptr, const char * c = nullptr) {
    return arg == a || (b != nullptr && arg == b) || (c != nullptr && arg == c);
}

} // namespace

// Walks the arguments from left to right and writes each value straight into params, so a repeated
// option keeps its last value: "-n 5 -n 7" leaves 7. False comes back for a prompt file failure,
// with the options read so far already stored; a bad option or value ends the process instead.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const char * flag = argv[i];

        if (is(arg, "-s", "--seed")) {
            params.seed = int_value(i, argc, argv, flag, params);
        } else if (is(arg, "-t", "--threads")) {
            params.n_threads = int_value(i, argc, argv, flag, params);
        } else if (is(arg, "-p", "--prompt")) {
            // Replaces the prompt, whereas --file appends to it, so their order matters: "-p A -f
            // x" gives A followed by the text of x, while "-f x -p A" leaves just A.
            params.prompt = get_next_arg(i, argc, argv, flag, params);
        } else if (is(arg, "-f", "--file")) {
            const char * path = get_next_arg(i, argc, argv, flag, params);
            // Binary mode keeps the bytes as they are in the file, without line-end translation on
            // platforms that do it.
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "error: failed to open file '%s'\n", path);
                return false;
            }
            params.prompt.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            if (file.bad()) {
                std::fprintf(stderr, "error: failed to read file '%s'\n", path);
                return false;
            }
            // Takes off one newline, the one that editors put at the end of a file. A text ending
            // in two newlines keeps the first of them.
            if (!params.prompt.empty() && params.prompt.back() == '\n') {
                params.prompt.pop_back();
            }
        } else if (is(arg, "-tt", "--token_test")) {
            params.token_test = get_next_arg(i, argc, argv, flag, params);
        } else if (is(arg, "-n", "--n_predict")) {
            params.n_predict = int_value(i, argc, argv, flag, params);
        } else if (is(arg, "-np", "--n_parallel")) {
            params.n_parallel = int_value(i, argc, argv, flag, params);
        } else if (arg == "--top_k") {
            params.top_k = int_value(i, argc, argv, flag, params);
        } else if (arg == "--top_p") {
            params.top_p = float_value(i, argc, argv, flag, params);
        } else if (arg == "--temp") {
            params.temp = float_value(i, argc, argv, flag, params);
        } else if (arg == "--repeat-last-n") {
            params.repeat_last_n = int_value(i, argc, argv, flag, params);
        } else if (arg == "--repeat-penalty") {
            params.repeat_penalty = float_value(i, argc, argv, flag, params);
        } else if (is(arg, "-b", "--batch_size")) {
            params.n_batch = int_value(i, argc, argv, flag, params);
        } else if (is(arg, "-c", "--context")) {
            params.n_ctx = int_value(i, argc, argv, flag, params);
        } else if (is(arg, "-ngl", "--gpu-layers", "--n-gpu-layers")) {
            params.n_gpu_layers = int_value(i, argc, argv, flag, params);
        } else if (arg == "--ignore-eos") {
            params.ignore_eos = true;
        } else if (is(arg, "-m", "--model")) {
            params.model = get_next_arg(i, argc, argv, flag, params);
        } else if (is(arg, "-i", "--interactive")) {
            params.interactive = true;
        } else if (is(arg, "-ip", "--interactive-port")) {
            // Giving a port turns interactive mode on by itself, so -i is not needed beside it.
            params.interactive = true;
            params.interactive_port = int_value(i, argc, argv, flag, params);
        } else if (is(arg, "-h", "--help")) {
            // The help shows params as they stand at this point, so "-t 8 -h" prints 8 as the
            // default number of threads. Asking for help is no error, hence the exit code 0.
            gpt_print_usage(argc, argv, params);
            std::exit(0);
        } else {
            // A stray word that follows no option ends up here too, as there are no positional
            // arguments.
            std::fprintf(stderr, "error: unknown argument: %s\n", flag);
            usage_error(argc, argv, params);
        }
    }
    return true;
}

// The defaults shown are the current fields of params, not constants, so a caller that wants the
// real defaults must pass a record that has not been parsed into.
void gpt_print_usage(int argc, char ** argv, const gpt_params & params) {
    // argc may be 0 and argv[0] null, and a null pointer must not reach %s; the tests run in this
    // order so that argv[0] is read last.
    const char * program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "program";
    std::fprintf(stderr, "usage: %s [options]\n", program);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "options:\n");
    std::fprintf(stderr, "  -h, --help            show this help message and exit\n");
    std::fprintf(stderr, "  -s SEED, --seed SEED  RNG seed (default: %d, negative: from the clock)\n", params.seed);
    std::fprintf(stderr, "  -t N, --threads N     threads for the computation (default: %d)\n", params.n_threads);
    std::fprintf(stderr, "  -p PROMPT, --prompt PROMPT\n");
    std::fprintf(stderr, "                        prompt to start the generation with (default: random)\n");
    std::fprintf(stderr, "  -f FNAME, --file FNAME\n");
    std::fprintf(stderr, "                        append the file's text to the prompt\n");
    std::fprintf(stderr, "  -tt TOKEN_TEST, --token_test TOKEN_TEST\n");
    std::fprintf(stderr, "                        file of tokenizer tests (default: '%s')\n", params.token_test.c_str());
    std::fprintf(stderr, "  -n N, --n_predict N   tokens to predict (default: %d)\n", params.n_predict);
    std::fprintf(stderr, "  --top_k N             top-k sampling (default: %d)\n", params.top_k);
    std::fprintf(stderr, "  --top_p N             top-p sampling (default: %.2f)\n", params.top_p);
    std::fprintf(stderr, "  --temp N              temperature (default: %.2f)\n", params.temp);
    std::fprintf(stderr, "  --repeat-last-n N     last tokens the repeat penalty looks at (default: %d, 0 = off)\n",
                 params.repeat_last_n);
    std::fprintf(stderr, "  --repeat-penalty N    penalty of repeated tokens (default: %.2f, 1.0 = off)\n",
                 params.repeat_penalty);
    std::fprintf(stderr, "  -b N, --batch_size N  batch size for the prompt (default: %d)\n", params.n_batch);
    std::fprintf(stderr, "  -c N, --context N     context size (default: %d)\n", params.n_ctx);
    std::fprintf(stderr, "  --ignore-eos          go on past the end-of-sequence token\n");
    std::fprintf(stderr, "  -ngl N, --gpu-layers N, --n-gpu-layers N\n");
    std::fprintf(stderr, "                        layers to run on the GPU (default: %d)\n", params.n_gpu_layers);
    std::fprintf(stderr, "  -m FNAME, --model FNAME\n");
    std::fprintf(stderr, "                        model path (default: %s)\n", params.model.c_str());
    std::fprintf(stderr, "\n");
}
