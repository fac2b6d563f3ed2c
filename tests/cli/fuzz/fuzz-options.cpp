// libFuzzer target: mutated command lines (one argument per line, as in a
// response file) through the option parser and the usage text.
#include "options.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<std::string> args = {"olvex-cli"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) {
        args.push_back(current);
    }
    std::vector<char *> argv;
    for (std::string & a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    olvex_params params;
    const int status = olvex_params_try_parse(static_cast<int>(args.size()), argv.data(), params);
    if (status >= 0 && status != 0 && status != CLI_EXIT_USAGE) {
        __builtin_trap();
    }
    if (status < 0 && (params.n_threads < 1 || params.n_processors < 1)) {
        __builtin_trap();
    }
    olvex_print_usage(static_cast<int>(args.size()), argv.data(), params);
    return 0;
}

// The parser prints the library's version for --version; the harness runs
// without the library.
extern "C" const char * olvex_version(void) { return "fuzz"; }
