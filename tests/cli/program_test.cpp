// The program end to end: exit statuses of every kind of failure, the five
// shipped clips against the reference transcripts, the same clip from WAV,
// FLAC and standard input, result files beside the input and on standard
// output, response files.
#include "cli-test-support.h"
#include "whole-model-clips.h"

using namespace cli_test;

namespace {

const std::map<std::string, std::string> clean_env = {{"OLVEX_COMMON_MINIAUDIO_SKIP", ""}};

std::string model_arg() { return demo_model().string(); }

#define CLI_REQUIRE_MODEL() CLI_REQUIRE_FILE(demo_model())

// Whole-model runs use one compute thread: the test runner already runs
// tests side by side, and the results do not depend on the thread count.

// The reference segments of the F16 model, as console lines.
std::string reference_lines(const std::string & clip) {
    const fs::path ref = fs::path(CLI_SOURCE_DIR) / "tests" / "data" / "refmodel" / "reference-transcripts.json";
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))[sys.argv[2]]['model-f16.bin']['segments']\n"
        "def ts(t):\n"
        "    ms=t*10\n"
        "    return '%02d:%02d:%02d.%03d'%(ms//3600000,ms//60000%60,ms//1000%60,ms%1000)\n"
        "for s in d: sys.stdout.write('[%s --> %s]  %s\\n'%(ts(s['t0']),ts(s['t1']),s['text']))\n";
    run_output r = run_command({"python3", "-c", script, ref.string(), clip});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

} // namespace

// Failures before any transcription: usage errors are status 2 (with the
// usage text where the message alone does not say what is wrong), a model
// that does not load or an unknown preset 3, a response file that is missing 1.
TEST(Program, StatusesOfBadInvocations) {
    scratch_dir dir;
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{}, 2, "error: no input files specified\n"},
        {{(dir / "missing.wav").string()}, 2, "error: input file not found '" + (dir / "missing.wav").string() + "'\n"},
        {{"--bogus", clip.string()}, 2, "error: unknown argument: --bogus\n"},
        {{clip.string(), "-t"}, 2, "error: argument -t requires value\n"},
        {{"-t", "0", clip.string()}, 2, "error: invalid value '0' for argument -t (a whole number of at least 1)\n"},
        {{"-p", "zero", clip.string()}, 2, "error: invalid value 'zero' for argument -p (a whole number of at least 1)\n"},
        {{"-l", "Klingon", clip.string()}, 2, "error: unknown language 'klingon'\n"},
        {{"-di", "-tdrz", clip.string()}, 2, "error: cannot use both --diarize and --tinydiarize\n"},
        {{"--vad", clip.string()}, 2, "error: --vad requires a VAD model file (-vm)\n"},
        {{"--vad", "-vm", "", clip.string()}, 2, "error: --vad requires a VAD model file (-vm)\n"},
        {{"-m", (dir / "no-model.bin").string(), clip.string()}, 3, "error: failed to initialize olvex context\n"},
        {{"-dtw", "Large.v3", clip.string()}, 3, "error: unknown DTW preset 'Large.v3'\n"},
        {{"@" + (dir / "absent-args.txt").string()}, 1,
         "error: response file '" + (dir / "absent-args.txt").string() + "' not found\n"},
        {{"-h"}, 0, "\nusage: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        run_output r = run_cli(c.args, "", clean_env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // A model file that is not a model at all.
    write_file(dir / "fake.bin", "not a model");
    run_output r = run_cli({"-m", (dir / "fake.bin").string(), clip.string()});
    EXPECT_EQ(r.status, 3) << r.err;
}

// Inputs that exist but cannot be decoded are skipped with the reader's
// message; when none is left the status says that nothing was transcribed.
TEST(Program, UndecodableInputsEndWithStatus6) {
    CLI_REQUIRE_MODEL();
    scratch_dir dir;
    write_file(dir / "noise.wav", std::string(4096, '\x5a'));
    write_file(dir / "empty.mp3", "");
    run_output r = run_cli({"-m", model_arg(), "-t", "1", "-np", (dir / "noise.wav").string(), (dir / "empty.mp3").string()});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("error: failed to read audio file '" + (dir / "noise.wav").string() + "'\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("error: failed to read audio file '" + (dir / "empty.mp3").string() + "'\n"),
              std::string::npos);
    EXPECT_TRUE(r.out.empty());
}

// The README's command: greedy decoding without fallback prints the reference
// segments of all five clips, model loaded once.
TEST(Program, FiveClipsGiveTheReferenceTranscripts) {
    CLI_REQUIRE_MODEL();
    CLI_REQUIRE_TOOL("python3");
    // The README's command as users type it: default thread count.
    std::vector<std::string> args = {"-m", model_arg(), "-bs", "1", "-nf"};
    std::string expected;
    for (const std::string & name : test_clips::whole_model_clips()) {
        args.push_back("-f");
        args.push_back((samples_dir() / name).string());
        expected += "\n" + reference_lines(name);
    }
    run_output r = run_cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.err.find("olvex_print_timings:"), std::string::npos);
}

// One clip from 16-bit WAV, from FLAC and from standard input gives one
// transcript; each file's results land beside it (or under its -of base),
// the JSON parses, and -np prints nothing but the transcript and the
// reader's and writers' lines.
TEST(Program, SameTranscriptFromWavFlacAndStdinWithResultFiles) {
    CLI_REQUIRE_MODEL();
    CLI_REQUIRE_TOOL("flac");
    scratch_dir dir;
    const fs::path wav = dir / "clip04 copy.wav";
    fs::copy_file(samples_dir() / "clip04.wav", wav);
    const fs::path flac = dir / "clip04.flac";
    ASSERT_EQ(run_command({"flac", "-s", "-f", "-o", flac.string(), wav.string()}).status, 0);
    // An earlier result that must be replaced, not appended to.
    write_file(dir / "clip04.flac.txt", "stale result\n");
    // The missing first input is dropped, but the bases keep their
    // positions: the WAV's results go under the second base, not the first.
    run_output r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-otxt", "-osrt", "-ovtt", "-ocsv", "-oj",
                            "-olrc", "-ls", "-of", (dir / "not-this").string(), "-of", (dir / "first").string(),
                            "-f", (dir / "missing.wav").string(), "-f", wav.string(), "-f", flac.string(), "-"},
                           flac.string());
    // The missing input sets the status (a usage error); the others are
    // transcribed all the same.
    ASSERT_EQ(r.status, 2) << r.err;
    // The third input's base is "-" (standard input has no name of its own):
    // its text result goes to standard output instead of the live transcript.
    const std::string one = "\n" + reference_lines("clip04.wav");
    EXPECT_EQ(r.out, one + one + "after north.\n");
    EXPECT_EQ(r.err.find("system_info"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("olvex_print_timings"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("read_audio_data: read " + std::to_string(fs::file_size(flac)) + " bytes from stdin"),
              std::string::npos);
    for (const std::string & base : {(dir / "first").string(), flac.string(), std::string("-")}) {
        SCOPED_TRACE(base);
        if (base == "-") {
            continue; // standard input has no folder: its base "-" selects standard output
        }
        EXPECT_EQ(read_file(base + ".txt"), "after north.\n");
        EXPECT_EQ(read_file(base + ".srt"), "1\n00:00:00,240 --> 00:00:01,000\n after north.\n\n");
        EXPECT_EQ(read_file(base + ".csv"), "start,end,text\n240,1000,\" after north.\"\n");
        EXPECT_EQ(read_file(base + ".lrc"), "[by:olvex]\n[00:00.24] after north.\n");
        EXPECT_EQ(read_file(base + ".vtt"), "WEBVTT\n\n00:00:00.240 --> 00:00:01.000\n after north.\n\n");
        EXPECT_NE(read_file(base + ".score.txt").find(" north\t"), std::string::npos);
        run_output py = run_command({"python3", "-c",
                                     "import json,sys; d=json.load(open(sys.argv[1])); "
                                     "print(d['transcription'][0]['text'], d['result']['language']); "
                                     "m=d['model']; print(m['type'], m['multilingual'], m['vocab'], m['ftype'], "
                                     "m['audio'], m['text'], m['mels'])",
                                     base + ".json"});
        // The model record is the loaded model's: English-only, F16.
        EXPECT_EQ(py.out, " after north. en\nunknown False 51864 1 {'ctx': 1500, 'state': 256, 'head': 4, "
                          "'layer': 3} {'ctx': 448, 'state': 256, 'head': 4, 'layer': 3} 80\n")
            << py.err;
    }
    EXPECT_FALSE(fs::exists(wav.string() + ".txt")) << "the WAV's results go under its -of base";
    EXPECT_FALSE(fs::exists(dir / "not-this.txt"));
    EXPECT_NE(r.err.find("error: input file not found '" + (dir / "missing.wav").string() + "'\n"), std::string::npos);
}

// Base "-": one format on standard output, a warning for the others; write
// failures are reported and end with status 5.
TEST(Program, StandardOutputAndWriteFailures) {
    CLI_REQUIRE_MODEL();
    scratch_dir dir;
    const std::string clip = (samples_dir() / "clip04.wav").string();
    // Two inputs to standard output (here a file): the second result is
    // appended after the first, never written over it.
    run_output r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-of", "-", "-of", "-", "-otxt", "-ocsv",
                            clip, clip});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "after north.\nafter north.\n");
    EXPECT_NE(r.err.find("warning: Not appending multiple file formats to stdout\n"), std::string::npos);

    r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-of", "-", clip});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: '--output-file -' used without any other '--output-*'"), std::string::npos);

    // Progress asked for is shown beside a result written to a file, and
    // left out when the result takes standard output.
    r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-pp", "-otxt", "-of", (dir / "progress").string(), clip});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("progress = 100%"), std::string::npos) << r.err;
    r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-pp", "-otxt", "-of", "-", clip});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "after north.\n");
    EXPECT_EQ(r.err.find("progress ="), std::string::npos) << r.err;

    // A folder that does not exist, and a karaoke script without its font.
    r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-otxt", "-owts", "-fp", (dir / "no-font.ttf").string(),
                 "-of", (dir / "no such folder" / "out").string(), clip});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("open: failed to open '" + (dir / "no such folder" / "out.txt").string() + "' for writing\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("after north."), std::string::npos);
}

// Standard input has no name to put results under: any one result format
// asked for alone goes to standard output, and nothing is written beside
// the working folder's files.
TEST(Program, StandardInputSendsAnyOneFormatToStandardOutput) {
    CLI_REQUIRE_MODEL();
    const std::string clip = (samples_dir() / "clip04.wav").string();
    const struct {
        const char * flag;
        const char * starts;
    } cases[] = {
        {"-otxt", "after north.\n"},  {"-ovtt", "WEBVTT\n"},   {"-osrt", "1\n00:00:00,240 --> "},
        {"-ocsv", "start,end,text\n"}, {"-oj", "{\n"},         {"-olrc", "[by:olvex]\n"},
        {"-ls", " after\t"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.flag);
        scratch_dir dir;
        run_output r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", c.flag, "-f", "-"}, clip, {},
                               dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_TRUE(fs::is_empty(dir.path())) << "a result written as a file";
    }
}

// A response file stands for the command line, line by line.
TEST(Program, ResponseFile) {
    CLI_REQUIRE_MODEL();
    scratch_dir dir;
    write_file(dir / "args.txt", "-m\n" + model_arg() + "\n-t\n1\n-bs\n1\n-nf\n-np\n" +
                                     (samples_dir() / "clip04.wav").string() + "\n");
    run_output r = run_cli({"@" + (dir / "args.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n" + reference_lines("clip04.wav"));
}

// A stereo file with the voice on the left: -di labels the console lines
// and the JSON segments with speaker 0; the karaoke script of the same run
// renders its video with bash and ffmpeg.
TEST(Program, DiarizedStereoAndKaraokeVideo) {
    CLI_REQUIRE_MODEL();
    CLI_REQUIRE_TOOL("sox");
    CLI_REQUIRE_TOOL("ffmpeg");
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    CLI_REQUIRE_FILE(font);
    scratch_dir dir;
    const fs::path stereo = dir / "left voice.wav";
    ASSERT_EQ(run_command({"sox", (samples_dir() / "clip04.wav").string(), stereo.string(), "remix", "1", "1v0.2"})
                  .status,
              0);
    run_output r = run_cli({"-m", model_arg(), "-t", "1", "-bs", "1", "-nf", "-np", "-di", "-ojf", "-owts", "-fp",
                            font.string(), stereo.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("]  (speaker 0) after north.\n"), std::string::npos) << r.out;
    run_output py = run_command({"python3", "-c",
                                 "import json,sys; t=json.load(open(sys.argv[1]))['transcription'][0]; "
                                 "print(t['speaker'], len(t['tokens']) > 0)",
                                 stereo.string() + ".json"});
    EXPECT_EQ(py.out, "0 True\n") << py.err;
    EXPECT_NE(r.err.find("# output_wts: run 'source " + stereo.string() + ".wts' to generate karaoke video\n"),
              std::string::npos)
        << r.err;
    run_output video = run_command({"bash", stereo.string() + ".wts"}, "", {}, dir.path().string());
    ASSERT_EQ(video.status, 0) << video.err;
    EXPECT_GT(fs::file_size(stereo.string() + ".mp4"), 1000u);
}
