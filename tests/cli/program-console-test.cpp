// The demo model through the program on its shortest clips: a lone "-"
// reads standard input and prints the transcript, -nt ends the file's line,
// -ml cuts segments that follow one another in time, and the options that
// only the library acts on (fallback, silence thresholds, token timing for
// the formats that need it, cuts at words) reach it.
#include "cli-test-support.h"

#include <regex>
#include <sstream>

using namespace cli_test;

namespace {

const std::map<std::string, std::string> clean_env = {{"OLVEX_COMMON_MINIAUDIO_SKIP", ""}};

// A clip through the demo model on one thread, greedy, without fallback and
// progress lines, once per case with the case's options: each case's
// standard output.
struct console_case {
    std::vector<std::string> args;
    std::string out;
};
void expect_console_outputs(const std::string & clip, const std::vector<console_case> & cases) {
    for (const console_case & c : cases) {
        std::string options;
        for (const std::string & a : c.args) options += a + " ";
        SCOPED_TRACE(options);
        std::vector<std::string> args = {"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip);
        const run_output r = run_cli(args, "", clean_env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

} // namespace

TEST(ProgramConsole, StandardInputAndLinesWithoutTimes) {
    CLI_REQUIRE_FILE(demo_model());
    const std::string clip = (samples_dir() / "clip04.wav").string();
    CLI_REQUIRE_FILE(fs::path(clip));
    const std::vector<std::string> common = {"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np"};
    const struct {
        std::vector<std::string> args;
        std::string stdin_file;
        std::string out;
    } cases[] = {
        {{"-"}, clip, "\n[00:00:00.240 --> 00:00:01.000]   after north.\n"},
        // -np silences the library's log from the start, its note of a
        // clamped thread count included: only the reader speaks.
        {{"-t", "1000", "-f", "-"}, clip, "\n[00:00:00.240 --> 00:00:01.000]   after north.\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_output r = run_cli(args, c.stdin_file, clean_env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.find("warning: '--output-file -'"), std::string::npos) << r.err;
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) {
            EXPECT_EQ(line.rfind("read_audio_data: ", 0), 0u) << r.err;
        }
    }
    // Without times a file's segments run on in one line, which its end
    // closes: each file's transcript is a line of its own.
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-nt", clip, clip});
    const run_output r = run_cli(args, "", clean_env);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t half = r.out.size() / 2;
    EXPECT_EQ(r.out.substr(0, half), r.out.substr(half)) << r.out;
    const std::string line = r.out.substr(0, half);
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line.front(), '\n');
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n', 1), line.size() - 1) << line;
}

// Every piece of a wrapped segment starts where the one before it ends and
// never ends before it starts, in the SubRip file as on the console.
TEST(ProgramConsole, WrappedSegmentsFollowOneAnother) {
    CLI_REQUIRE_FILE(demo_model());
    scratch_dir dir;
    const fs::path clip = dir / "clip03.wav";
    CLI_REQUIRE_FILE(samples_dir() / "clip03.wav");
    fs::copy_file(samples_dir() / "clip03.wav", clip);
    const run_output r = run_cli({"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np", "-ml", "1", "-osrt",
                                  clip.string()},
                                 "", clean_env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string srt = read_file(clip.string() + ".srt");
    const std::regex cue(R"((\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d))");
    auto ms = [](const std::smatch & m, int i) {
        return ((std::stoll(m[i]) * 60 + std::stoll(m[i + 1])) * 60 + std::stoll(m[i + 2])) * 1000 + std::stoll(m[i + 3]);
    };
    long long prev_end = -1;
    int cues = 0;
    for (auto it = std::sregex_iterator(srt.begin(), srt.end(), cue); it != std::sregex_iterator(); ++it, ++cues) {
        const long long t0 = ms(*it, 1), t1 = ms(*it, 5);
        EXPECT_LE(t0, t1) << it->str();
        EXPECT_GE(t0, prev_end) << it->str();
        prev_end = t1;
    }
    EXPECT_GE(cues, 8) << srt;
}

// The karaoke script shows a segment on one line: with -owts and no -ml the
// segments are cut at 60 characters, in every result file. Clip 3 without
// times is one segment of about 115.
TEST(ProgramConsole, KaraokeScriptCutsSegmentsAtSixtyCharacters) {
    CLI_REQUIRE_FILE(demo_model());
    scratch_dir dir;
    CLI_REQUIRE_FILE(samples_dir() / "clip03.wav");
    const auto [clip, font] = clip_and_font_in(dir, "clip03.wav");
    const std::vector<std::string> common = {"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np", "-nt",
                                             "-otxt", "-fp", font};
    const struct {
        std::vector<std::string> args;
        size_t lines;
    } cases[] = {
        {{}, 1},
        {{"-owts"}, 2},
        {{"-owts", "-ml", "200"}, 1},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args.empty() ? "-otxt" : c.args.back());
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip.string());
        const run_output r = run_cli(args, "", clean_env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream txt(read_file(clip.string() + ".txt"));
        size_t lines = 0, longest = 0;
        for (std::string line; std::getline(txt, line); ++lines) {
            longest = std::max(longest, line.size());
        }
        EXPECT_EQ(lines, c.lines) << read_file(clip.string() + ".txt");
        EXPECT_GT(longest, 40u);
        if (c.lines > 1) {
            EXPECT_LE(longest, 61u);
        }
    }
}

// -ojf lists every token with its times, so it turns token timing on.
TEST(ProgramConsole, FullJsonTimesEveryToken) {
    CLI_REQUIRE_FILE(demo_model());
    scratch_dir dir;
    const std::string base = (dir / "out").string();
    const run_output r = run_cli({"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np", "-ojf", "-of", base,
                                  (samples_dir() / "clip04.wav").string()},
                                 "", clean_env);
    ASSERT_EQ(r.status, 0) << r.err;
    const run_output py = run_command(
        {"python3", "-c",
         "import json,sys\n"
         "segs=json.load(open(sys.argv[1]))['transcription']\n"
         "toks=[t for s in segs for t in s['tokens']]\n"
         "print(len(toks), all(s['offsets']['from']<=t['offsets']['from']<=t['offsets']['to']<=s['offsets']['to']"
         " for s in segs for t in s['tokens']))",
         base + ".json"});
    EXPECT_EQ(py.out, "4 True\n") << py.err << read_file(base + ".json");
}

// Clip 4 without times fails its first decoding (its mean log probability
// is below -1) and falls back to a higher temperature once; -nf keeps the
// first decoding.
TEST(ProgramConsole, NoFallbackKeepsTheFirstDecoding) {
    CLI_REQUIRE_FILE(demo_model());
    const std::string clip = (samples_dir() / "clip04.wav").string();
    const struct {
        std::vector<std::string> args;
        const char * fallbacks;
    } cases[] = {
        {{}, "fallbacks =   1 p /   0 h"},
        {{"-nf"}, "fallbacks =   0 p /   0 h"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.fallbacks);
        std::vector<std::string> args = {"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip);
        const run_output r = run_cli(args, "", clean_env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.fallbacks), std::string::npos) << r.err;
    }
}

// A window counts as silence when its no-speech probability is above -nth
// and its mean log probability below -lpt: both thresholds reach the library.
TEST(ProgramConsole, SilenceThresholdsReachTheLibrary) {
    CLI_REQUIRE_FILE(demo_model());
    const std::string clip = (samples_dir() / "clip04.wav").string();
    const std::string words = "\n[00:00:00.240 --> 00:00:01.000]   after north.\n";
    expect_console_outputs(clip, {
                                     {{"-nth", "0", "-lpt", "0"}, ""},
                                     {{"-nth", "1", "-lpt", "0"}, words},
                                     {{"-nth", "0", "-lpt", "-1"}, words},
                                 });
}

// -ml cuts at tokens; with -sow only before a token that starts a word, so
// the full stop stays with its word.
TEST(ProgramConsole, SplitOnWordKeepsPunctuationWithItsWord) {
    CLI_REQUIRE_FILE(demo_model());
    const std::string clip = (samples_dir() / "clip04.wav").string();
    expect_console_outputs(
        clip, {
                  {{"-ml", "1"},
                   "\n[00:00:00.240 --> 00:00:00.500]   after\n[00:00:00.500 --> 00:00:00.760]   north\n"
                   "[00:00:00.760 --> 00:00:01.000]  .\n"},
                  {{"-ml", "1", "-sow"}, "\n[00:00:00.240 --> 00:00:00.500]   after\n[00:00:00.500 --> 00:00:01.000]   north.\n"},
              });
}

// -ps puts the special tokens' texts into the segments' texts.
TEST(ProgramConsole, PrintSpecialShowsTimestampTokens) {
    CLI_REQUIRE_FILE(demo_model());
    const run_output r = run_cli({"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np", "-ps",
                                  (samples_dir() / "clip04.wav").string()},
                                 "", clean_env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n[00:00:00.240 --> 00:00:00.240]  [_TT_12]\n"
                     "[00:00:00.240 --> 00:00:01.000]   after north.[_TT_50]\n");
}
