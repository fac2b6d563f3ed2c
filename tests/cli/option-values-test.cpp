// Option values against what they mean: a value with no meaning is a usage
// error naming the option and what it takes; the floors the library defines
// for -bo and -bs are kept and said; the response file has a size cap.
#include "cli-test-support.h"

#include "options.h"

#include <cmath>
#include <cstring>

using namespace cli_test;

namespace {

struct parse_result {
    int status;
    olvex_params params;
    std::string err;
};

parse_result parse_args(std::vector<std::string> args) {
    args.insert(args.begin(), "olvex-cli");
    std::vector<char *> argv;
    for (std::string & a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    parse_result p;
    testing::internal::CaptureStderr();
    p.status = olvex_params_try_parse(static_cast<int>(args.size()), argv.data(), p.params);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

} // namespace

TEST(OptionValues, ValuesWithoutMeaningAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char * first_line;
    } cases[] = {
        // Text after the digits is no number, whatever the digits say.
        {{"-t", "2x"}, "error: invalid value '2x' for argument -t (a whole number of at least 1)\n"},
        {{"-ml", "12ms"}, "error: invalid value '12ms' for argument -ml (a whole number of at least 0)\n"},
        {{"-tp", "0.5.1"}, "error: invalid value '0.5.1' for argument -tp (a number from 0 to 1)\n"},
        // Out of range.
        {{"-ml", "-5"}, "error: invalid value '-5' for argument -ml (a whole number of at least 0)\n"},
        {{"-ot", "-1000"}, "error: invalid value '-1000' for argument -ot (a whole number of at least 0)\n"},
        {{"--duration", "-1000"},
         "error: invalid value '-1000' for argument --duration (a whole number of at least 0)\n"},
        {{"-ac", "-1"}, "error: invalid value '-1' for argument -ac (a whole number of at least 0)\n"},
        {{"-dev", "-1"}, "error: invalid value '-1' for argument -dev (a whole number of at least 0)\n"},
        {{"-bs", "9"}, "error: invalid value '9' for argument -bs (a whole number of at most 8)\n"},
        {{"-bo", "100"}, "error: invalid value '100' for argument -bo (a whole number of at most 8)\n"},
        {{"-tp", "-1"}, "error: invalid value '-1' for argument -tp (a number from 0 to 1)\n"},
        {{"-tpi", "1.5"}, "error: invalid value '1.5' for argument -tpi (a number from 0 to 1)\n"},
        {{"-wt", "2"}, "error: invalid value '2' for argument -wt (a number from 0 to 1)\n"},
        {{"-vt", "-0.1"}, "error: invalid value '-0.1' for argument -vt (a number from 0 to 1)\n"},
        {{"-vspd", "-1"}, "error: invalid value '-1' for argument -vspd (a whole number of at least 0)\n"},
        {{"-vsd", "-1"}, "error: invalid value '-1' for argument -vsd (a whole number of at least 0)\n"},
        {{"-vp", "-1"}, "error: invalid value '-1' for argument -vp (a whole number of at least 0)\n"},
        {{"-nth", "1.5"}, "error: invalid value '1.5' for argument -nth (a number from 0 to 1)\n"},
        {{"-vo", "-0.5"}, "error: invalid value '-0.5' for argument -vo (a number of at least 0)\n"},
        {{"--grammar-penalty", "-1"},
         "error: invalid value '-1' for argument --grammar-penalty (a number of at least 0)\n"},
        // NaN is no value of anything.
        {{"-tp", "nan"}, "error: invalid value 'nan' for argument -tp (a number from 0 to 1)\n"},
        {{"-et", "NaN"}, "error: invalid value 'NaN' for argument -et (a number)\n"},
        {{"-vmsd", "nan"}, "error: invalid value 'nan' for argument -vmsd (a number of at least 0)\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const parse_result p = parse_args(c.args);
        EXPECT_EQ(p.status, CLI_EXIT_USAGE);
        EXPECT_EQ(p.err.substr(0, std::strlen(c.first_line)), c.first_line) << p.err;
        EXPECT_NE(p.err.find("usage: "), std::string::npos);
    }
}

// The edges of each range, blanks around a number (a response-file line
// keeps them) and the infinities that mean "no limit" are taken.
TEST(OptionValues, EdgesOfTheRangesAreTaken) {
    const parse_result p = parse_args({"-ml", "0", "-ot", "0", "-bs", "8", "-bo", "8", "-tp", "1", "-tpi", "0", "-wt",
                                       "1", "-t", " 3 ", "-vmsd", "inf", "-lpt", "-inf", "-dev", "0", "-nth", ".5"});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.params.beam_size, 8);
    EXPECT_EQ(p.params.best_of, 8);
    EXPECT_EQ(p.params.n_threads, 3);
    EXPECT_FLOAT_EQ(p.params.temperature, 1.0f);
    EXPECT_TRUE(std::isinf(p.params.vad_max_speech_duration_s));
    EXPECT_TRUE(std::isinf(p.params.logprob_thold) && p.params.logprob_thold < 0);
    EXPECT_EQ(p.params.no_speech_thold, 0.5f);  // a number may start with its point
    EXPECT_TRUE(p.err.empty()) << p.err;
}

// Fewer than one candidate is one and a beam below one is greedy decoding,
// as the library takes them: the value used is said, once per option.
TEST(OptionValues, FloorsOfBestOfAndBeamSizeAreSaid) {
    const parse_result p = parse_args({"-bo", "-1", "-bs", "0"});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.params.best_of, 1);
    EXPECT_EQ(p.params.beam_size, 1);
    EXPECT_EQ(p.err, "main: warning: -bo -1 is below 1: using 1 (one candidate)\n"
                     "main: warning: -bs 0 is below 1: using 1 (greedy decoding)\n");
    // With a grammar rule beam search is chosen whatever the size: no floor then.
    const parse_result g = parse_args({"--grammar", "root ::= \"a\"", "--grammar-rule", "root", "-bs", "-3"});
    EXPECT_EQ(g.status, CLI_EXIT_USAGE);
    EXPECT_EQ(g.err.rfind("error: invalid value '-3' for argument --beam-size (a whole number from 1 to 8 with "
                          "--grammar-rule)\n",
                          0),
              0u)
        << g.err;
}

// A start rule without a grammar is used by nothing: the run goes on
// without a grammar, and says so.
TEST(OptionValues, GrammarRuleWithoutAGrammarIsSaid) {
    const parse_result p = parse_args({"--grammar-rule", "root"});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.err, "main: warning: --grammar-rule 'root' without --grammar - no grammar is used\n");
    EXPECT_TRUE(parse_args({"--grammar", "root ::= \"a\"", "--grammar-rule", "root"}).err.empty());
}

TEST(OptionValues, DeviceFromTheEnvironmentIsCheckedToo) {
    setenv("OLVEX_ARG_DEVICE", "-2", 1);
    const parse_result p = parse_args({});
    unsetenv("OLVEX_ARG_DEVICE");
    EXPECT_EQ(p.status, CLI_EXIT_USAGE);
    EXPECT_EQ(p.err.rfind("error: invalid value '-2' for argument OLVEX_ARG_DEVICE (a whole number of at least 0)\n", 0),
              0u)
        << p.err;
}

// A response file is read up to its cap and no further: a larger file and
// an endless one are refused with one line, and nothing is taken from them.
TEST(OptionValues, ResponseFileSizeCap) {
    scratch_dir dir;
    std::string at_cap(k_response_file_max_bytes - 3, 'a');
    at_cap += "\n-t";
    write_file(dir / "at-cap.txt", at_cap);
    std::vector<std::string> args = {"prog", "@" + (dir / "at-cap.txt").string()};
    ASSERT_TRUE(expand_response_file(args));
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[2], "-t");

    write_file(dir / "over.txt", at_cap + "x");
    for (const std::string & path : {(dir / "over.txt").string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        args = {"prog", "@" + path};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(expand_response_file(args));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "error: response file '" + path + "' is larger than " + std::to_string(k_response_file_max_bytes) +
                      " bytes\n");
        EXPECT_EQ(args.size(), 2u) << "the command line is left as it was";
    }
}
