// The program's exit status over several inputs, and the option checks made
// before and right after the model loads. The model is generated (random
// weights, a few thousand per matrix): what it transcribes is gibberish, but
// it loads and runs in a blink.
#include "cli-test-support.h"

#include "olvex-model-writer.h"

using namespace cli_test;

namespace {

const std::map<std::string, std::string> clean_env = {{"OLVEX_COMMON_MINIAUDIO_SKIP", ""},
                                                      {"VORN_METAL_STANDIN", ""}, {"OLVEX_ARG_DEVICE", ""}};

fs::path write_small_model(const scratch_dir & dir) {
    olvex_tools::model_spec s = olvex_tools::spec_unit();
    s.n_audio_ctx  = 1500;
    s.n_mels       = 80;
    s.n_text_ctx   = 32;
    s.n_text_layer = 1;
    const fs::path path = dir / "small.bin";
    EXPECT_TRUE(olvex_tools::write_model_file(s, path.string()));
    return path;
}

size_t count(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// A missing or undecodable input is reported and the others are still
// transcribed; the status is that of the first failed input in the order
// of the command line.
TEST(ProgramInputs, EveryFailedInputSetsTheStatus) {
    scratch_dir dir;
    const fs::path model = write_small_model(dir);
    const std::string clip = (samples_dir() / "clip04.wav").string();
    CLI_REQUIRE_FILE(fs::path(clip));
    const std::string missing = (dir / "missing.wav").string();
    const std::string noise = (dir / "noise.wav").string();
    write_file(noise, std::string(4096, '\x5a'));
    const struct {
        std::vector<std::string> inputs;
        int status;
        size_t transcribed;
    } cases[] = {
        {{clip, missing, clip}, 2, 2},
        {{noise, clip}, 6, 1},
        {{clip, noise, missing}, 6, 1}, // the missing file is found first, but stands later
        {{clip}, 0, 1},
    };
    for (const auto & c : cases) {
        std::vector<std::string> args = {"-m", model.string(), "-t", "1", "-bs", "1", "-nf"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        SCOPED_TRACE(c.status);
        const run_output r = run_cli(args, "", clean_env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count(r.err, "main: processing '" + clip + "'"), c.transcribed) << r.err;
        EXPECT_NE(r.err.find("olvex_print_timings:"), std::string::npos) << "the run went to its end";
    }
}

// What can be known without the model is refused before it loads (the
// model here does not exist, so a load would end with status 3).
TEST(ProgramInputs, ChecksBeforeTheModelLoads) {
    scratch_dir dir;
    const std::string clip = (samples_dir() / "clip04.wav").string();
    CLI_REQUIRE_FILE(fs::path(clip));
    const std::string absent = (dir / "absent.bin").string();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-dev", "5"}, "error: invalid value '5' for argument -dev (there is no GPU device: leave out -dev or pass -ng)\n"},
        {{"-dtw", "tiny"}, "error: -dtw needs flash attention off: add -nfa\n"},
        {{"-ot", "-1000"}, "error: invalid value '-1000' for argument -ot (a whole number of at least 0)\n"},
        // Not refused by the first transcription, after the model loaded.
        {{"--suppress-regex", "[0-9"}, "error: invalid value '[0-9' for argument --suppress-regex ("},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"-m", absent};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip);
        const run_output r = run_cli(args, "", clean_env);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("failed to initialize"), std::string::npos) << r.err;
    }
    // -dev names no GPU when the GPU is not used: nothing to refuse.
    run_output r = run_cli({"-m", absent, "-ng", "-dev", "5", clip}, "", clean_env);
    EXPECT_EQ(r.status, 3) << r.err;
    // With one GPU (the stand-in) -dev counts it: 1 is past the last.
    std::map<std::string, std::string> one_gpu = clean_env;
    one_gpu["VORN_METAL_STANDIN"] = "1";
    r = run_cli({"-m", absent, "-dev", "1", clip}, "", one_gpu);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("error: invalid value '1' for argument -dev (a GPU device from 0 to 0)\n"), std::string::npos)
        << r.err;
    // A valid expression goes on to the model.
    r = run_cli({"-m", absent, "--suppress-regex", "[0-9]+", clip}, "", clean_env);
    EXPECT_EQ(r.status, 3) << r.err;

    // Output names pair with inputs by their order, not by where they stand;
    // a count that differs is pointed out.
    r = run_cli({"-m", absent, "-f", clip, "-of", "a", clip, "-f", clip, "-of", "c"}, "", clean_env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("main: warning: 2 output names (-of) for 3 inputs: the n-th name is the n-th input's, "
                         "wherever it stands; the inputs without one are named after themselves\n"),
              std::string::npos)
        << r.err;
}

// What only the model can tell: the audio context's size, the chunks worth
// a processor of their own, and the one language of an English-only model.
TEST(ProgramInputs, ChecksAgainstTheLoadedModel) {
    scratch_dir dir;
    const fs::path model = write_small_model(dir);
    const std::string clip = (samples_dir() / "clip04.wav").string();
    CLI_REQUIRE_FILE(fs::path(clip));

    run_output r = run_cli({"-m", model.string(), "-t", "1", "-ac", "100000", clip, clip}, "", clean_env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("error: invalid value '100000' for argument -ac (a whole number from 0 to 1500 for this "
                         "model)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("main: processing"), std::string::npos) << "no input is read";

    r = run_cli({"-m", model.string(), "-t", "1", "-bs", "1", "-nf", "-p", "4", clip}, "", clean_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("main: warning: -p 4 is more than the 1 30-second window of '" + clip + "': using 1\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 threads, 1 processors"), std::string::npos) << r.err;

    // The largest audio context the model has is a valid one.
    r = run_cli({"-m", model.string(), "-t", "1", "-bs", "1", "-nf", "-ac", "1500", clip}, "", clean_env);
    EXPECT_EQ(r.status, 0) << r.err;

    // Nothing after the offset is said in so many words, not as an input of
    // a negative length; a short rest is too short.
    const struct {
        const char * offset;
        std::string line;
    } offsets[] = {
        {"99999", "olvex_full_with_state: the offset of 99999 ms lies at or past the end of the input (1200 ms): "
                  "nothing to transcribe\n"},
        {"1200", "olvex_full_with_state: the offset of 1200 ms lies at or past the end of the input (1200 ms): "
                 "nothing to transcribe\n"},
        {"1150", "olvex_full_with_state: input is too short - 50 ms < 100 ms. consider padding the input audio with "
                 "silence\n"},
    };
    for (const auto & o : offsets) {
        SCOPED_TRACE(o.offset);
        r = run_cli({"-m", model.string(), "-t", "1", "-bs", "1", "-nf", "-otxt", "-of", (dir / "late").string(), "-ot",
                     o.offset, clip},
                    "", clean_env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(o.line), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / "late.txt"), "");
    }

    // An English-only model transcribes, whatever -l and -tr ask for.
    r = run_cli({"-m", model.string(), "-t", "1", "-bs", "1", "-nf", "-l", "de", "-tr", clip}, "", clean_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("main: WARNING: model is not multilingual, ignoring language and translation options\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lang = en, task = transcribe,"), std::string::npos) << r.err;

    r = run_cli({"-m", model.string(), "-t", "1", "-dl", clip}, "", clean_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("main: the model is English-only: the language is en\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("auto-detected language"), std::string::npos) << r.err;
}

// A processor per 30-second window that is transcribed, counting a window
// begun as a whole one and leaving out the audio before the offset (-ot) and
// after the duration (-d).
TEST(ProgramInputs, ProcessorsAreCappedAtTheWindowsTranscribed) {
    scratch_dir dir;
    const fs::path model = write_small_model(dir);
    const std::string quiet = (dir / "quiet.wav").string();
    write_wav(quiet, std::vector<float>(16000 * 61, 0.0f));
    const struct {
        std::vector<std::string> options;
        int used;  // 0: as asked, without a warning
    } cases[] = {
        {{"-p", "3"}, 0},
        {{"-p", "4"}, 3},
        {{"-p", "4", "-ot", "40000"}, 1},
        {{"-p", "4", "-ot", "20000"}, 2},
        {{"-p", "4", "-d", "30000"}, 1},
        {{"-p", "4", "-ot", "10000", "-d", "30001"}, 2},
    };
    for (const auto & c : cases) {
        std::vector<std::string> args = {"-m", model.string(), "-t", "1", "-bs", "1", "-nf", "-np"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(quiet);
        const run_output r = run_cli(args, "", clean_env);
        SCOPED_TRACE(testing::PrintToString(c.options));
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.used == 0) {
            EXPECT_EQ(r.err.find("main: warning: -p"), std::string::npos) << r.err;
        } else {
            const std::string windows = std::to_string(c.used) + (c.used == 1 ? " 30-second window" : " 30-second windows");
            EXPECT_NE(r.err.find("main: warning: -p 4 is more than the " + windows + " of '" + quiet + "': using " +
                                 std::to_string(c.used) + "\n"),
                      std::string::npos)
                << r.err;
        }
    }
}

// An empty output name (-of "") is no name: the results go beside the input.
TEST(ProgramInputs, EmptyOutputNameNamesTheResultsAfterTheInput) {
    scratch_dir dir;
    const fs::path model = write_small_model(dir);
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    const fs::path input = dir / "input.wav";
    fs::copy_file(clip, input);
    const run_output r = run_cli({"-m", model.string(), "-t", "1", "-bs", "1", "-nf", "-np", "-otxt", "-of", "",
                                  input.string()},
                                 "", clean_env, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "input.wav.txt"));
    EXPECT_FALSE(fs::exists(dir / ".txt"));
}
