// The text-generation option parser: every option, the error paths and the
// usage text.

#include "common.h"

#include "scratch-dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Exercises the text-generation option parser with command lines written as lists of strings.
// parse wraps a list in an argv_list, which adds the program name and the char pointers, and
// passes it to gpt_params_parse. Tests then read the filled gpt_params, the captured stderr or,
// where the process ends, the exit code and stderr of a child process. The usage printer and the
// random prompt are called directly. Each pointer aims into the strings that argv_list owns, so it
// is valid only while that object lives unchanged.
struct argv_list {
    std::vector<std::string> args;
    std::vector<char *> ptrs;
    explicit argv_list(std::vector<std::string> a) : args(std::move(a)) {
        // Must come before any pointer is taken: inserting at the front moves or reallocates the
        // strings, and earlier pointers would dangle.
        args.insert(args.begin(), "prog");
        for (std::string & s : args) {
            ptrs.push_back(s.data());
        }
        // By the argv convention a null pointer ends the list. argc counts args and not ptrs, so
        // {"-s", "42"} gives argc 3 and four pointers.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int) args.size(); }
    char ** argv() { return ptrs.data(); }
};

bool parse(std::vector<std::string> args, gpt_params & params) {
    // The strings behind argv end with this call, so nothing in params may point into them once a
    // test reads it.
    argv_list a(std::move(args));
    return gpt_params_parse(a.argc(), a.argv(), params);
}

std::string temp_file(const std::string & name, const std::string & content) {
    // Constructed on the first call and shared by later ones, so a second file of the same name
    // replaces the first.
    static const test_support::scratch_dir dir;
    const std::string path = (dir / name).string();
    // The temporary stream closes at the end of the statement, so the content is complete before
    // the path is used. Binary mode keeps line feeds as they are, which the tests on the final
    // line feed depend on.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

} // namespace

TEST(GptParams, EveryOptionFillsItsField) {
    gpt_params p;
    ASSERT_TRUE(parse({"-s", "42", "-t", "3", "-p", "hello", "-tt", "tests.txt", "-n", "7", "-np", "2", "--top_k", "5",
                       "--top_p", "0.5", "--temp", "0.25", "--repeat-last-n", "16", "--repeat-penalty", "1.5", "-b", "9",
                       "-c", "512", "-ngl", "4", "--ignore-eos", "-m", "model.bin"},
                      p));
    EXPECT_EQ(p.seed, 42);
    EXPECT_EQ(p.n_threads, 3);
    EXPECT_EQ(p.prompt, "hello");
    EXPECT_EQ(p.token_test, "tests.txt");
    EXPECT_EQ(p.n_predict, 7);
    EXPECT_EQ(p.n_parallel, 2);
    EXPECT_EQ(p.top_k, 5);
    // 0.5, 0.25 and 1.5 have exact binary forms, so plain equality works for these float fields.
    EXPECT_EQ(p.top_p, 0.5f);
    EXPECT_EQ(p.temp, 0.25f);
    EXPECT_EQ(p.repeat_last_n, 16);
    EXPECT_EQ(p.repeat_penalty, 1.5f);
    EXPECT_EQ(p.n_batch, 9);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_gpu_layers, 4);
    EXPECT_TRUE(p.ignore_eos);
    EXPECT_EQ(p.model, "model.bin");
    EXPECT_FALSE(p.interactive);
}

TEST(GptParams, LongNamesAndTheInteractiveFlags) {
    struct row {
        std::vector<std::string> args;
        int gpu_layers, port;
        bool interactive;
    };
    // A port of -1 is what a command line without a port option must leave. Both port options also
    // turn interactive on.
    const row rows[] = {
        {{"--gpu-layers", "2"}, 2, -1, false},
        {{"--n-gpu-layers", "3"}, 3, -1, false},
        {{"-i"}, 0, -1, true},
        {{"--interactive"}, 0, -1, true},
        {{"-ip", "8080"}, 0, 8080, true},
        {{"--interactive-port", "9"}, 0, 9, true},
    };
    for (const row & r : rows) {
        // A fresh object for each row, so that a flag set by one row cannot satisfy the next.
        gpt_params p;
        ASSERT_TRUE(parse(r.args, p)) << r.args[0];
        EXPECT_EQ(p.n_gpu_layers, r.gpu_layers) << r.args[0];
        EXPECT_EQ(p.interactive_port, r.port) << r.args[0];
        EXPECT_EQ(p.interactive, r.interactive) << r.args[0];
    }
    gpt_params p;
    ASSERT_TRUE(parse({"--seed", "1", "--threads", "2", "--prompt", "x", "--n_predict", "3", "--n_parallel", "4",
                       "--batch_size", "5", "--context", "6", "--model", "m", "--token_test", "t"},
                      p));
    EXPECT_EQ(std::vector<int>({p.seed, p.n_threads, p.n_predict, p.n_parallel, p.n_batch, p.n_ctx}),
              std::vector<int>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p.prompt + p.model + p.token_test, "xmt");
}

TEST(GptParams, FileIsAppendedToThePromptWithoutOneFinalLineFeed) {
    struct row {
        std::string content, prompt_before, expected;
    };
    const row rows[] = {
        {"line one\nline two\n", "", "line one\nline two"},
        {"ends twice\n\n", "", "ends twice\n"},
        {"no line feed", "Say: ", "Say: no line feed"},
        {"", "kept", "kept"},
    };
    int i = 0;
    for (const row & r : rows) {
        const std::string path = temp_file("prompt" + std::to_string(i++) + ".txt", r.content);
        gpt_params p;
        // -p has to stand before -f, because the file is appended to the prompt set so far: "Say:
        // " plus the file gives "Say: no line feed". An empty file leaves "kept" alone, and of two
        // final line feeds one stays.
        ASSERT_TRUE(parse({"-p", r.prompt_before, "-f", path}, p));
        EXPECT_EQ(p.prompt, r.expected);
    }
}

TEST(GptParams, UnreadablePromptFileIsAFailure) {
    gpt_params p;
    testing::internal::CaptureStderr();
    // Unlike a bad option, an unreadable file makes the parser return false and leaves the process
    // running, so captured stderr is enough here.
    const bool ok = parse({"-f", ::testing::TempDir() + "no/such/file.txt", "-n", "5"}, p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "error: failed to open file '" + ::testing::TempDir() + "no/such/file.txt'\n");
}

TEST(GptParams, BadCommandLinesEndTheProcessWithAnErrorAndTheUsage) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // An argument that starts with a dash does not count as a value, so "--temp -1" reports a
    // missing argument. The numbers fail for different reasons: "12abc" has a tail, 99999999999
    // does not fit in 32 bits, and 1e99 is beyond the range of float.
    const row rows[] = {
        {{"--bogus"}, "error: unknown argument: --bogus\n"},
        {{"-s"}, "error: -s requires one argument.\n"},
        {{"--temp", "-1"}, "error: --temp requires one argument.\n"},
        {{"-m", "--ignore-eos"}, "error: -m requires one argument.\n"},
        {{"-t", "four"}, "error: invalid value 'four' for argument -t\n"},
        {{"-n", "12abc"}, "error: invalid value '12abc' for argument -n\n"},
        {{"--top_k", "99999999999"}, "error: invalid value '99999999999' for argument --top_k\n"},
        {{"--top_p", "nan"}, "error: invalid value 'nan' for argument --top_p\n"},
        {{"--repeat-penalty", "1e99"}, "error: invalid value '1e99' for argument --repeat-penalty\n"},
        {{"-ip", ""}, "error: invalid value '' for argument -ip\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.args[0]);
        // The block runs in a child process. Its std::exit(0) is reached only if parse returns,
        // and then the expected code 1 does not match. The "^" demands that the message be the
        // first thing on stderr, with the usage right after it.
        EXPECT_EXIT(
            {
                gpt_params p;
                parse(r.args, p);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "^" + r.message + "usage: prog \\[options\\]\n\noptions:\n");
    }
}

TEST(GptParams, HelpPrintsTheUsageAndSucceeds) {
    for (const char * flag : {"-h", "--help"}) {
        // -t 6 comes before the flag, so the 6 in the text shows that earlier options are already
        // applied when the usage is printed. Exit code 3 would mean that parse returned.
        EXPECT_EXIT(
            {
                gpt_params p;
                parse({"-t", "6", flag}, p);
                std::exit(3);
            },
            ::testing::ExitedWithCode(0), "threads for the computation \\(default: 6\\)");
    }
}

TEST(GptParams, UsageListsTheOptionsWithTheirCurrentValues) {
    gpt_params p;
    p.seed = 17;
    p.top_k = 23;
    p.model = "some/model.bin";
    argv_list a({});
    testing::internal::CaptureStderr();
    gpt_print_usage(a.argc(), a.argv(), p);
    const std::string usage = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(usage.rfind("usage: prog [options]\n\noptions:\n", 0), 0u);
    // "--gpu-layers" is not a substring of "--n-gpu-layers", so the two names are checked
    // independently.
    for (const char * option : {"--seed", "--threads", "--prompt", "--file", "--token_test", "--n_predict", "--top_k",
                                "--top_p", "--temp", "--repeat-last-n", "--repeat-penalty", "--batch_size", "--context",
                                "--ignore-eos", "--gpu-layers", "--n-gpu-layers", "--model", "--help"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // The search covers the whole text, so these strings may not turn up inside a longer word or a
    // default value either.
    for (const char * hidden : {"-np", "--n_parallel", "-ip", "--interactive"}) {
        EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_NE(usage.find("(default: 17"), std::string::npos);
    EXPECT_NE(usage.find("(default: 23)"), std::string::npos);
    EXPECT_NE(usage.find("(default: some/model.bin)"), std::string::npos);
}

TEST(GptParams, RandomPromptFollowsOneDrawModuloTen) {
    const char * words[10] = {"So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They"};
    // Both generators start from the same seed and ref advances once per round. If a prompt took
    // more or fewer draws than one, the two sequences would drift apart and later words would
    // differ.
    std::mt19937 rng(1234), ref(1234);
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(gpt_random_prompt(rng), words[ref() % 10]);
    }
}
