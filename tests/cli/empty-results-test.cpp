// A transcript without any segment (silence, or speech the model does not
// know) still makes result files their readers accept: ffmpeg reads the
// SubRip file, and the karaoke script makes its (blank) video and says so
// only when it did.
#include "cli-test-support.h"

#include "writers/writers.h"

using namespace cli_test;

TEST(EmptyResults, SubRipAndKaraokeScriptWork) {
    CLI_REQUIRE_TOOL("ffmpeg");
    CLI_REQUIRE_TOOL("bash");
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    CLI_REQUIRE_FILE(font);
    scratch_dir dir;
    run_result run;
    run.token_eot = 50256;
    olvex_params params;
    params.font_path = font.string();
    const std::vector<std::vector<float>> none;
    const writer_input in{run, params, none};

    std::ostringstream srt;
    output_srt(srt, in);
    write_file(dir / "silence.srt", srt.str());
    run_output r = run_command({"ffmpeg", "-v", "error", "-y", "-i", (dir / "silence.srt").string(),
                                (dir / "silence.ass").string()});
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string input = (dir / "silence.wav").string();
    ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0.5",
                           input})
                  .status,
              0);
    std::ostringstream wts;
    ASSERT_TRUE(output_wts(wts, in, input, 8000));
    write_file(dir / "silence.wts", wts.str());
    r = run_command({"bash", (dir / "silence.wts").string()}, "", {}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Your video has been saved to " + input + ".mp4"), std::string::npos) << r.out;
    EXPECT_GT(fs::file_size(input + ".mp4"), 0u);
}
