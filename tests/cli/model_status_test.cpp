// Model files that cannot serve end the program with status 3 before any
// input is read, the voice-activity model's as the main model's: a file
// without weights, and files cut short.
#include "cli-test-support.h"

#include "olvex-model-writer.h"

using namespace cli_test;

TEST(ProgramModelStatus, ModelsWithoutWeightsOrCutShortAreStatus3) {
    const fs::path clip = samples_dir() / "clip04.wav";
    const fs::path vad = fs::path(CLI_SOURCE_DIR) / "models" / "vad-model.bin";
    CLI_REQUIRE_FILE(clip);
    CLI_REQUIRE_FILE(vad);
    scratch_dir dir;

    // the header and vocabulary of a small model, no tensor records
    olvex_tools::model_spec spec = olvex_tools::spec_unit();
    spec.write_tensors = false;
    const std::vector<uint8_t> header_only = olvex_tools::model_bytes(spec);
    write_file(dir / "no-weights.bin", std::string(header_only.begin(), header_only.end()));
    const std::string vad_bytes = read_file(vad);
    write_file(dir / "vad-113.bin", vad_bytes.substr(0, 113));
    write_file(dir / "vad-cut.bin", vad_bytes.substr(0, vad_bytes.size() - 1));

    struct {
        const char * what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"main model without weights", {"-m", (dir / "no-weights.bin").string()},
         "error: failed to initialize olvex context\n"},
        {"VAD model of 113 bytes", {"--vad", "-vm", (dir / "vad-113.bin").string()},
         "error: failed to load the VAD model '" + (dir / "vad-113.bin").string() + "'\n"},
        {"VAD model short of its last byte", {"--vad", "-vm", (dir / "vad-cut.bin").string()},
         "error: failed to load the VAD model '" + (dir / "vad-cut.bin").string() + "'\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.push_back(clip.string());
        const run_output r = run_cli(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}
