// The option parser: values, flags, lists, the environment, the usage text
// byte for byte, the exit statuses of bad command lines, response files.
#include "cli-test-support.h"

#include "options.h"

using namespace cli_test;

namespace {

// Parses a command line; returns the parser's status (-1: go on) and what
// it printed.
struct parsed {
    // 0 after help or version, CLI_EXIT_USAGE after a bad command line; in both cases the program
    // is meant to stop.
    int status;
    olvex_params params;
    std::vector<std::string> args; // after parsing (the parser may change them)
    std::string out;
    std::string err;
};

// Builds a C-style argv over its own copy of the arguments, runs the parser with both output
// streams captured, then copies the results out before that copy goes away.
parsed parse(std::vector<std::string> args) {
    // The program name takes index 0, so the first argument a test passes is args[1] in the
    // result.
    args.insert(args.begin(), "olvex-cli");
    // These pointers lead into the strings of args, so args must not grow or shrink from here on.
    // They are not const because the parser may write through them.
    std::vector<char *> argv;
    for (std::string & a : args) {
        argv.push_back(a.data());
    }
    // argv ends with a null pointer as in main, but the count passed below is args.size(), which
    // leaves it out.
    argv.push_back(nullptr);
    parsed p;
    // Each stream can have only one capture open at a time, so both are fetched again below before
    // anything else is parsed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.status = olvex_params_try_parse(static_cast<int>(args.size()), argv.data(), p.params);
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    // Read back through the pointers the parser was given, so its edits in place show. The closing
    // null has to be skipped, as a string cannot be built from it.
    for (char * a : argv) {
        if (a) {
            p.args.emplace_back(a);
        }
    }
    return p;
}

std::string usage_of(const olvex_params & params) {
    // A writable array, since a string literal cannot stand behind a plain char pointer.
    char name[] = "olvex-cli";
    char * argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    olvex_print_usage(1, argv, params);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(Options, DefaultsAndUsageTextAreExact) {
    olvex_params defaults;
    // The default depends on the machine, so only its range from 1 to 4 can be checked.
    EXPECT_GE(defaults.n_threads, 1);
    EXPECT_LE(defaults.n_threads, 4);
    defaults.n_threads = 4; // the golden file was written on a machine with 4 or more threads
    EXPECT_EQ(usage_of(defaults), read_file(fs::path(CLI_GOLDEN_DIR) / "usage.txt"));
}

TEST(Options, UsageShowsCurrentValues) {
    // 0.125 and 7.25 are exact in binary and lie halfway between two printed values; the expected
    // 0.12 and 7.2 show the tie going to the even digit. -of and -f are given values too, yet
    // their brackets are expected to stay empty.
    parsed p = parse({"-t", "3", "-wt", "0.125", "-l", "DE", "-ng", "-nfa", "-vmsd", "2.5", "--grammar-penalty",
                      "7.25", "-m", "a.bin", "-of", "x", "-f", "in.wav"});
    ASSERT_EQ(p.status, -1) << p.err;
    const std::string usage = usage_of(p.params);
    // Each line is looked up by itself, so neither the order of the lines nor the rest of the text
    // matters here.
    for (const char * line : {
             "  -t N,      --threads N            [3      ] number of threads to use during computation\n",
             "  -wt N,     --word-thold N         [0.12   ] word timestamp probability threshold\n",
             "  -l LANG,   --language LANG        [de     ] spoken language ('auto' for auto-detect)\n",
             "  -ng,       --no-gpu               [true   ] disable GPU\n",
             "  -fa,       --flash-attn           [false  ] enable flash attention\n",
             "  -nfa,      --no-flash-attn        [true   ] disable flash attention\n",
             "  -vmsd N,   --vad-max-speech-duration-s   N [2.500000] VAD max speech duration (auto-split longer)\n",
             "  --grammar-penalty N               [7.2    ] scales down logits of nongrammar tokens\n",
             "  -m FNAME,  --model FNAME          [a.bin  ] model path\n",
             "  -of FNAME, --output-file FNAME    [       ] output file path (without file extension)\n",
             "  -f FNAME,  --file FNAME           [       ] input audio file path\n",
         }) {
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
}

TEST(Options, ValuesFlagsAndLists) {
    parsed p = parse({"-t", "-5x", "-f", "a.wav", "b.wav", "-f", "c.wav", "-of", "x", "-of", "y", "-", "", "-ojf",
                      "-nfa", "-fa", "-ml", "12ms", "-et", "1e-1", "-tp", " +0.5", "--prompt", "-not-an-option",
                      "-l", "EN", "-m", "first.bin", "-m", "second.bin", "@not-a-response-file"});
    // -t takes "-5x" as its value and refuses it (it is no number).
    EXPECT_EQ(p.status, CLI_EXIT_USAGE);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The usage text that follows the error line is left unchecked.
    EXPECT_EQ(p.err.rfind("error: invalid value '-5x' for argument -t (a whole number of at least 1)\n", 0), 0u) << p.err;

    // The same line without -t, and with a blank after the 12 where the first had letters:
    // surrounding blanks are accepted, trailing text is not.
    p = parse({"-f", "a.wav", "b.wav", "-f", "c.wav", "-of", "x", "-of", "y", "-", "", "-ojf", "-nfa", "-fa", "-ml",
               "12 ", "-et", "1e-1", "-tp", " +0.5", "--prompt", "-not-an-option", "-l", "EN", "-m", "first.bin",
               "-m", "second.bin", "@not-a-response-file"});
    ASSERT_EQ(p.status, -1) << p.err;
    // -f takes one value, so b.wav comes in as a bare argument, yet both kinds share one list in
    // command-line order. A lone dash, an empty string and an @ word are file names to the parser;
    // only expand_response_file gives @ a meaning.
    EXPECT_EQ(p.params.fname_inp,
              (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "-", "", "@not-a-response-file"}));
    EXPECT_EQ(p.params.fname_out, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(p.params.output_json);
    // -ojf alone turns on both JSON flags.
    EXPECT_TRUE(p.params.output_json_full);
    // -nfa came first and -fa after it: the later flag wins.
    EXPECT_TRUE(p.params.flash_attn);
    EXPECT_EQ(p.params.max_len, 12);
    EXPECT_FLOAT_EQ(p.params.entropy_thold, 0.1f);
    EXPECT_FLOAT_EQ(p.params.temperature, 0.5f);
    EXPECT_EQ(p.params.prompt, "-not-an-option");
    EXPECT_EQ(p.params.language, "en");
    // Index 24 counts the program name as 0, which puts -l at 23 and its value at 24. Adding or
    // removing an argument before -l moves it.
    EXPECT_EQ(p.args[24], "en") << "the argument itself is lower-cased";
    // A repeated -m replaces the earlier value, while repeated -f and -of add to their lists.
    EXPECT_EQ(p.params.model, "second.bin");

    p = parse({"-nfa"});
    EXPECT_FALSE(p.params.flash_attn);
    p = parse({"--no-gpu", "--output-words", "--print-confidence", "--carry-initial-prompt", "--vad", "-vm", "v.bin",
               "-vspd", "10", "-vsd", "20", "-vp", "5", "-vo", "0.5", "-vt", "0.25", "--suppress-regex", "[0-9]",
               "-dtw", "base.en", "-oved", "GPU", "-on", "3", "-ot", "100", "-d", "200", "-mc", "0", "-bo", "2",
               "-bs", "1", "-ac", "768", "-lpt", "-2", "-nth", "0.5", "-tpi", "0.3", "-p", "2", "-dev", "1"});
    ASSERT_EQ(p.status, -1) << p.err;
    // A reference into p, so p must not be parsed into again while q is in use.
    const olvex_params & q = p.params;
    EXPECT_FALSE(q.use_gpu);
    EXPECT_TRUE(q.output_wts && q.print_confidence && q.carry_initial_prompt && q.vad);
    EXPECT_EQ(q.vad_model, "v.bin");
    EXPECT_EQ(q.vad_min_speech_duration_ms, 10);
    EXPECT_EQ(q.vad_min_silence_duration_ms, 20);
    EXPECT_EQ(q.vad_speech_pad_ms, 5);
    EXPECT_FLOAT_EQ(q.vad_samples_overlap, 0.5f);
    EXPECT_FLOAT_EQ(q.vad_threshold, 0.25f);
    EXPECT_EQ(q.suppress_regex, "[0-9]");
    EXPECT_EQ(q.dtw, "base.en");
    EXPECT_EQ(q.openvino_encode_device, "GPU");
    EXPECT_EQ(q.offset_n, 3);
    EXPECT_EQ(q.offset_t_ms, 100);
    EXPECT_EQ(q.duration_ms, 200);
    EXPECT_EQ(q.max_context, 0);
    EXPECT_EQ(q.best_of, 2);
    EXPECT_EQ(q.beam_size, 1);
    EXPECT_EQ(q.audio_ctx, 768);
    EXPECT_FLOAT_EQ(q.logprob_thold, -2.0f);
    EXPECT_FLOAT_EQ(q.no_speech_thold, 0.5f);
    EXPECT_FLOAT_EQ(q.temperature_inc, 0.3f);
    EXPECT_EQ(q.n_processors, 2);
    EXPECT_EQ(q.gpu_device, 1);
}

TEST(Options, HelpAndVersionEndWithStatusZero) {
    // Help ends the parsing where it stands: the unknown --bogus after it is never reported and
    // the status stays 0.
    parsed p = parse({"-f", "a.wav", "--help", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err.rfind("\nusage: olvex-cli [options] file0 file1 ...\n", 0), 0u);
    p = parse({"--version"});
    EXPECT_EQ(p.status, 0);
    // The version goes to standard output, the help text above to standard error.
    EXPECT_EQ(p.out.rfind("olvex version: ", 0), 0u);
    EXPECT_TRUE(p.err.empty());
}

// Bad command lines end with status 2 and say why: an unknown option (with
// the usage text), a missing value (without), a value that is not a number
// or does not fit, no threads or processors, a bad OLVEX_ARG_DEVICE.
TEST(Options, BadCommandLinesAreUsageErrors) {
    struct {
        std::vector<std::string> args;
        std::string first_line;
        // Whether the usage text must follow the error line.
        bool usage;
    } cases[] = {
        {{"--bogus"}, "error: unknown argument: --bogus\n", true},
        {{"-x", "a.wav"}, "error: unknown argument: -x\n", true},
        {{"-m"}, "error: argument -m requires value\n", false},
        {{"-f", "a.wav", "--threads"}, "error: argument --threads requires value\n", false},
        {{"-t", "four"}, "error: invalid value 'four' for argument -t (a whole number of at least 1)\n", true},
        {{"-t", "0"}, "error: invalid value '0' for argument -t (a whole number of at least 1)\n", true},
        {{"-p", "0"}, "error: invalid value '0' for argument -p (a whole number of at least 1)\n", true},
        {{"--processors", "-1"}, "error: invalid value '-1' for argument --processors (a whole number of at least 1)\n",
         true},
        {{"-ml", ""}, "error: invalid value '' for argument -ml (a whole number of at least 0)\n", true},
        {{"-on", "99999999999"}, "error: invalid value '99999999999' for argument -on (a whole number)\n", true},
        {{"-wt", "x0.5"}, "error: invalid value 'x0.5' for argument -wt (a number from 0 to 1)\n", true},
        {{"-et", "1e99"}, "error: invalid value '1e99' for argument -et (a number)\n", true},
        {{"--grammar", "root ::= \"a\"", "--grammar-rule", "root", "-bs", "0"},
         "error: invalid value '0' for argument --beam-size (a whole number from 1 to 8 with --grammar-rule)\n", true},
    };
    // Among the values that do not fit, 99999999999 is beyond a 32-bit int (2147483647 at most)
    // and 1e99 beyond a float (about 3.4e38). With a grammar rule the error names --beam-size even
    // though -bs was typed.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args[0]);
        parsed p = parse(c.args);
        EXPECT_EQ(p.status, CLI_EXIT_USAGE);
        EXPECT_EQ(p.err.substr(0, c.first_line.size()), c.first_line);
        // Compared with the flag both ways, so usage text where none belongs fails as well.
        EXPECT_EQ(p.err.find("usage: ") != std::string::npos, c.usage) << p.err;
    }
    // -bs 0 without a grammar rule is greedy decoding: fine.
    EXPECT_EQ(parse({"-bs", "0"}).status, -1);
}

TEST(Options, DeviceFromEnvironment) {
    // The last argument of 1 overwrites a value the variable may already have.
    setenv("OLVEX_ARG_DEVICE", "2", 1);
    EXPECT_EQ(parse({}).params.gpu_device, 2);
    // The command line wins over the environment.
    EXPECT_EQ(parse({"-dev", "1"}).params.gpu_device, 1);
    setenv("OLVEX_ARG_DEVICE", "gpu", 1);
    parsed p = parse({});
    // EXPECT rather than ASSERT lets the test run on to the unsetenv below; a value left behind
    // would make later parses in this process fail.
    EXPECT_EQ(p.status, CLI_EXIT_USAGE);
    EXPECT_EQ(p.err.rfind("error: invalid value 'gpu' for argument OLVEX_ARG_DEVICE (a whole number of at least 0)\n", 0),
              0u);
    unsetenv("OLVEX_ARG_DEVICE");
}

TEST(Options, ResponseFile) {
    scratch_dir dir;
    write_file(dir / "args.txt", "-m\nmodel.bin\n in.wav \n\n-nt\n");
    std::vector<std::string> args = {"prog", "@" + (dir / "args.txt").string()};
    ASSERT_TRUE(expand_response_file(args));
    // Lines are kept as they are (blanks and empty lines included); the final
    // line feed only ends the last line.
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "-m", "model.bin", " in.wav ", "", "-nt"}));

    // With another argument beside it the @ word is not expanded: the call succeeds and the three
    // entries stay, where expansion would have given seven.
    args = {"prog", "@" + (dir / "args.txt").string(), "extra"};
    ASSERT_TRUE(expand_response_file(args));
    EXPECT_EQ(args.size(), 3u);

    // CR LF ends a line as LF does; a carriage return elsewhere stays.
    write_file(dir / "crlf.txt", "-m\r\nmodel.bin\r\n\r\na\rb\r\n-nt\r");
    args = {"prog", "@" + (dir / "crlf.txt").string()};
    ASSERT_TRUE(expand_response_file(args));
    // The last line has no line feed, so its carriage return is not part of a line ending and
    // stays in the argument.
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "-m", "model.bin", "", "a\rb", "-nt\r"}));

    // A folder opens but cannot be read: an error, not an empty command line.
    args = {"prog", "@" + dir.path().string()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(expand_response_file(args));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: response file '" + dir.path().string() + "' cannot be read\n");

    // A missing file has its own message, distinct from one that opens but cannot be read.
    args = {"prog", "@" + (dir / "absent.txt").string()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(expand_response_file(args));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: response file '" + (dir / "absent.txt").string() + "' not found\n");
}

TEST(Options, Lowercase) {
    // The two bytes at the end are a capital A with diaeresis in UTF-8. They must come through
    // unchanged: only ASCII letters are lowered, in place.
    std::string s = "EnGLiSH \xC3\x84";
    olvex_param_turn_lowercase(s);
    EXPECT_EQ(s, "english \xC3\x84");
}
