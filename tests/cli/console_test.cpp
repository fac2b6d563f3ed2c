// Console output: segment lines with times, speakers, colours and styles;
// progress lines; the colour tables; the shared time and text helpers.
#include "cli-test-support.h"

#include "common_olvex.h"
#include "console.h"

using namespace cli_test;

namespace {

// Times are in hundredths of a second: 150 prints as 00:00:01.500. Tokens may be left out because
// only the colour and confidence tests read them.
segment_result segment(int64_t t0, int64_t t1, const std::string & text, std::vector<token_result> tokens = {}) {
    segment_result s;
    s.t0 = t0;
    s.t1 = t1;
    s.text = text;
    s.tokens = std::move(tokens);
    return s;
}

token_result token(int32_t id, const std::string & text, float p) {
    token_result t;
    t.id = id;
    t.text = text;
    t.p = p;
    return t;
}

const std::vector<std::vector<float>> no_channels;

} // namespace

TEST(Console, SegmentLines) {
    olvex_params p;
    // The text keeps its own leading space, so the two spaces after the time range make three
    // before "Hello".
    const segment_result seg = segment(150, 300, " Hello world.");
    EXPECT_EQ(format_console_segment(seg, 50256, p, no_channels), "[00:00:01.500 --> 00:00:03.000]   Hello world.\n");

    // -nt: successive texts on one line, no line feed.
    p.no_timestamps = true;
    EXPECT_EQ(format_console_segment(seg, 50256, p, no_channels), " Hello world.");

    // -di with -nt: no times, but each segment ends its line; the label
    // comes from the louder channel.
    p.diarize = true;
    // Four seconds at 16000 samples per second. Times 150 to 300 are samples 24000 to 48000, just
    // the stretch made loud in channel 1, so the label is speaker 1.
    std::vector<std::vector<float>> ch(2, std::vector<float>(64000, 0.0f));
    for (int i = 24000; i < 48000; ++i) {
        ch[1][i] = 0.5f;
    }
    EXPECT_EQ(format_console_segment(seg, 50256, p, ch), "(speaker 1) Hello world.\n");

    // -tdrz marks a speaker turn.
    p = olvex_params();
    p.tinydiarize = true;
    segment_result turn = seg;
    turn.speaker_turn_next = true;
    EXPECT_EQ(format_console_segment(turn, 50256, p, no_channels),
              "[00:00:01.500 --> 00:00:03.000]   Hello world. [SPEAKER_TURN]\n");
}

TEST(Console, ColoursAndConfidenceStyles) {
    // The tokens go on to c, d and e while the text stops at b, so the expected strings show that
    // styled output is built from the tokens. Id 50363 lies above the 50256 passed to the
    // formatter, so that token is left out until print_special is set.
    const segment_result seg =
        segment(0, 100, " a b", {token(50363, "[_BEG_]", 1.0f), token(1, " a", 0.5f), token(2, " b", 0.9f),
                                 token(3, " c", 1.0f), token(4, " d", 0.33f), token(5, " e", 0.66f)});
    olvex_params p;
    p.no_timestamps = true;
    p.print_colors = true;
    // Palette index = floor(p^3 * 7), limited to 6: 0.5 -> 0, 0.9 -> 5, 1.0 -> 6, 0.33 -> 0, 0.66 -> 2.
    const std::string reset = "\033[0m";
    // Worked values: 0.9 cubed is 0.729, times 7 is 5.1, so index 5; 0.66 gives 2.01, so 2; 1.0
    // gives 7, which the limit turns into 6.
    EXPECT_EQ(format_console_segment(seg, 50256, p, no_channels),
              confidence_palette[0] + " a" + reset + confidence_palette[5] + " b" + reset + confidence_palette[6] +
                  " c" + reset + confidence_palette[0] + " d" + reset + confidence_palette[2] + " e" + reset);
    // -ps keeps the special token.
    p.print_special = true;
    // rfind with position 0 can match only at the start, so this is a prefix test: the special
    // token must come first.
    EXPECT_EQ(format_console_segment(seg, 50256, p, no_channels).rfind(confidence_palette[6] + "[_BEG_]" + reset, 0),
              0u);

    p = olvex_params();
    p.no_timestamps = true;
    p.print_confidence = true;
    // Styles: below 0.33 reverse, below 0.66 underline, else dim; 0.33 and
    // 0.66 as floats compare above the double thresholds.
    EXPECT_EQ(format_console_segment(seg, 50256, p, no_channels),
              "\033[4m a" + reset + "\033[2m b" + reset + "\033[2m c" + reset + "\033[4m d" + reset + "\033[2m e" +
                  reset);

    EXPECT_EQ(confidence_palette.size(), 7u);
    const char * indices[] = {"160", "166", "208", "215", "227", "114", "71"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(confidence_palette[i], std::string("\033[38;5;") + indices[i] + "m");
    }
    // 244 is step 12 of the ramp that starts at 232, and its level 8 + 10 * 12 is exactly 128. The
    // nearest cube levels are 95 and 135.
    EXPECT_EQ(set_xterm256_foreground(128, 128, 128), "\033[38;5;244m"); // grey ramp
    EXPECT_EQ(set_xterm256_foreground(255, 255, 255), "\033[38;5;231m"); // cube white beats grey 23
    EXPECT_EQ(set_xterm256_foreground(0, 0, 0), "\033[38;5;16m");
}

TEST(Console, ProgressInSteps) {
    // prev is read and updated by each call. It moves on by one step, not up to the progress
    // reached: 3 prints nothing, 5 sets it to 5, then 27, 28 and 29 each print and take it to 10,
    // 15 and 20.
    int prev = 0;
    std::string printed;
    for (int progress : {3, 5, 27, 28, 29}) {
        printed += progress_line(progress, prev, 5);
    }
    EXPECT_EQ(printed, "olvex_print_progress_callback: progress =   5%\n"
                       "olvex_print_progress_callback: progress =  27%\n"
                       "olvex_print_progress_callback: progress =  28%\n"
                       "olvex_print_progress_callback: progress =  29%\n");
    EXPECT_EQ(prev, 20);
    prev = 0;
    EXPECT_EQ(progress_line(100, prev, 5), "olvex_print_progress_callback: progress = 100%\n");
    EXPECT_EQ(prev, 5);
}

TEST(Console, SpeakerEstimate) {
    // Two seconds of audio, so times 0 to 200. The final true asks for the bare label instead of
    // the "(speaker ...)" form.
    std::vector<std::vector<float>> ch(2, std::vector<float>(32000, 0.25f));
    EXPECT_EQ(estimate_diarization_speaker(ch, 0, 100, true), "?");       // equal
    EXPECT_EQ(estimate_diarization_speaker(ch, 300, 400), "(speaker ?)"); // outside the audio
    EXPECT_EQ(estimate_diarization_speaker(ch, 50, 50, true), "?");       // empty range
    // Samples 0 to 15999 are times 0 to 100. The value is negative so that only a comparison of
    // magnitudes can find the left channel louder.
    for (int i = 0; i < 16000; ++i) {
        ch[0][i] = -0.3f; // |left| = 0.3 > 1.1 * 0.25
    }
    EXPECT_EQ(estimate_diarization_speaker(ch, 0, 100, true), "0");
    for (int i = 16000; i < 32000; ++i) {
        // 0.26 stays under 1.1 * 0.25 = 0.275, so neither side wins.
        ch[0][i] = 0.26f; // not 10 % louder
    }
    EXPECT_EQ(estimate_diarization_speaker(ch, 100, 200, true), "?");
    EXPECT_EQ(estimate_diarization_speaker(no_channels, 0, 100, true), "?");
}

TEST(Helpers, Timestamps) {
    EXPECT_EQ(to_timestamp(0), "00:00:00.000");
    // 123456 hundredths are 1234.56 s, or 20 min 34.56 s; the flag puts a comma before the
    // milliseconds.
    EXPECT_EQ(to_timestamp(123456, true), "00:20:34,560");
    EXPECT_EQ(to_timestamp(360000 * 101 + 1), "101:00:00.010");
    // 250 would be sample 40000, so the result is held to the last index, 999. With no samples at
    // all the answer is 0, not -1.
    EXPECT_EQ(timestamp_to_sample(250, 1000, 16000), 999);
    EXPECT_EQ(timestamp_to_sample(-5, 1000, 16000), 0);
    EXPECT_EQ(timestamp_to_sample(10, 0, 16000), 0);
    EXPECT_EQ(timestamp_to_sample(3, 100000, 16000), 480);
    // Multiplying this time by the rate would overflow 64 bits, yet the result must still be the
    // nearest valid index.
    EXPECT_EQ(timestamp_to_sample(INT64_MAX, 100000, 16000), 99999);
    EXPECT_EQ(timestamp_to_sample(INT64_MIN, 100000, 16000), 0);
}

TEST(Helpers, Utf8TrailingBytes) {
    EXPECT_EQ(utf8_trailing_bytes_needed(""), 0);
    EXPECT_EQ(utf8_trailing_bytes_needed("abc"), 0);
    // E2 opens a three-byte character and one of its two trailing bytes is here, so one is
    // missing. Bytes without a valid lead, as in the last two cases, ask for nothing.
    EXPECT_EQ(utf8_trailing_bytes_needed("a\xE2\x82"), 1);
    EXPECT_EQ(utf8_trailing_bytes_needed("a\xE2"), 2);
    EXPECT_EQ(utf8_trailing_bytes_needed("a\xE2\x82\xAC"), 0);
    EXPECT_EQ(utf8_trailing_bytes_needed("\xF0\x9F"), 2);
    EXPECT_EQ(utf8_trailing_bytes_needed("\x82\x82"), 0);
    EXPECT_EQ(utf8_trailing_bytes_needed("\xF8\x82"), 0);
}

// The speech helper quotes the path it hands to the shell.
TEST(Helpers, SpeakWithFileQuotesThePath) {
    CLI_REQUIRE_TOOL("sh");
    scratch_dir dir;
    const std::string path = (dir / "it's $(touch injected) a file.txt").string();
    const std::string copy = (dir / "copy.txt").string();
    // The command sees the voice id and the path as two words.
    const std::string command = "sh -c 'test \"$0\" = 3 && cp \"$1\" " + shell_quote(copy) + "'";
    testing::internal::CaptureStderr();
    // sh takes the first word after its script as $0 and the next as $1, so the copy is made only
    // if the voice id 3 and the whole path arrive as separate words.
    EXPECT_TRUE(speak_with_file(command, "hello", path, 3));
    EXPECT_FALSE(speak_with_file("false", "hello", path, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speak_with_file: failed to speak\n");
    EXPECT_EQ(read_file(copy), "hello");
    EXPECT_FALSE(fs::exists(dir / "injected"));
}
