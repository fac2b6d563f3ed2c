// The demo model through the program on its shortest clips: a lone "-"
// reads standard input and prints the transcript, -nt ends the file's line,
// and -ml cuts segments that follow one another in time.
#include "cli-test-support.h"

#include <regex>
#include <sstream>

using namespace cli_test;

namespace {

const std::map<std::string, std::string> clean_env = {{"OLVEX_COMMON_MINIAUDIO_SKIP", ""}};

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
