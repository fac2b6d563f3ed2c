// Token timing by dynamic time warping through the program: `-dtw` with a
// preset whose heads the model has puts a time on every text token of the
// full JSON output; with flash attention on, or with a preset naming heads
// the model lacks, the program ends with a usage error that says what to pass. The presets
// name heads of the usual model sizes, which the demo model does not have,
// so the model here is generated with the "tiny" layout of heads (4 text
// layers of 6 heads) and random weights: its words are gibberish, but it
// writes text tokens whose times can be checked.
#include "cli-test-support.h"

#include "../olvex/json-reader.h"
#include "olvex-model-writer.h"

using namespace cli_test;

namespace {

fs::path write_tiny_heads_model(const scratch_dir & dir) {
    olvex_tools::model_spec s = olvex_tools::spec_unit();
    s.n_audio_ctx   = 1500;
    s.n_mels        = 80;
    s.n_audio_state = 48;
    s.n_audio_head  = 6;
    s.n_audio_layer = 1;
    s.n_text_ctx    = 128;
    s.n_text_state  = 48;
    s.n_text_head   = 6;
    s.n_text_layer  = 4;
    const std::vector<uint8_t> bytes = olvex_tools::model_bytes(s);
    const fs::path             path  = dir / "tiny-heads.bin";
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

test_json::value read_json(const fs::path & path) {
    return test_json::parse(read_file(path));
}

constexpr int k_eot = 50256;

} // namespace

TEST(ProgramDtw, TokenTimesInTheFullJsonOutput) {
    scratch_dir    dir;
    const fs::path model = write_tiny_heads_model(dir);
    const fs::path clip  = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);

    // Timing on: every text token is timed inside its segment, in order;
    // special and timestamp tokens are not.
    run_output r = run_cli({"-m", model.string(), "-nfa", "-dtw", "tiny", "-bs", "1", "-nf", "-t", "1", "-ojf", "-of",
                            (dir / "on").string(), clip.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("no DTW token times"), std::string::npos) << r.err;
    const test_json::value on = read_json(dir / "on.json");
    const auto &           segs = on["transcription"];
    ASSERT_EQ(segs.kind, test_json::value::array);
    int timed = 0;
    for (const auto & seg : segs.items) {
        // Offsets are in milliseconds, t_dtw in centiseconds.
        const double t0 = seg["offsets"]["from"].n / 10.0, t1 = seg["offsets"]["to"].n / 10.0;
        double       prev = t0;
        for (const auto & tok : seg["tokens"].items) {
            const double t = tok["t_dtw"].n;
            if (tok["id"].n >= k_eot) {
                EXPECT_EQ(t, -1.0) << tok["text"].s;
                continue;
            }
            EXPECT_GE(t, prev) << tok["text"].s;
            EXPECT_LE(t, t1) << tok["text"].s;
            prev = t;
            ++timed;
        }
    }
    EXPECT_GT(timed, 0) << read_file(dir / "on.json");

    // Flash attention is the program's default and excludes the timing: a
    // user asking for token times is told what to pass before anything loads.
    r = run_cli({"-m", model.string(), "-dtw", "tiny", "-bs", "1", "-nf", "-t", "1", "-ojf", "-of",
                 (dir / "flash").string(), clip.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("error: -dtw needs flash attention off: add -nfa\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("olvex_init"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "flash.json"));

    // The "base" heads lie on text layers 3 to 5: this model has four. The
    // library says which head is missing, the program what to pass instead.
    r = run_cli({"-m", model.string(), "-nfa", "-dtw", "base", "-t", "1", clip.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tried to set alignment head on text layer 5, but model only has 4 text layers"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("error: -dtw base names alignment heads that this model (4 text layers of 6 heads) does not "
                         "have: pass the -dtw preset of the model's own size, or leave out -dtw\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}
