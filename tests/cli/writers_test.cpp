// The result writers on a fixed result list: golden files for every format
// (plain and with speakers), and the real readers of those formats: Python's
// json module, ffmpeg for SubRip and WebVTT, bash and ffmpeg for the karaoke
// script. Set CLI_UPDATE_GOLDEN=1 to rewrite the golden files after a
// deliberate format change (then review the diff).
#include "cli-test-support.h"

#include "writers/writers.h"

#include <sys/stat.h>

#include <cmath>

using namespace cli_test;

namespace {

constexpr int32_t EOT = 50256;

token_result tok(int32_t id, const std::string & text, float p, int64_t t0, int64_t t1, int64_t t_dtw = -1) {
    token_result t;
    t.id = id;
    t.text = text;
    t.p = p;
    t.t0 = t0;
    t.t1 = t1;
    t.t_dtw = t_dtw;
    return t;
}

// Three segments that exercise every escaping and formatting rule: quotes,
// backslashes, control bytes, a character split over two tokens, shell and
// filter metacharacters, special tokens, times past a minute.
run_result fixed_run() {
    run_result run;
    run.token_eot = EOT;
    run.language = "en";
    segment_result a;
    a.t0 = 0;
    a.t1 = 150;
    a.text = " Hello \"world\" \\ back, slash";
    a.tokens = {tok(50363, "[_BEG_]", 0.9f, 0, 0), tok(400, " Hello", 0.5f, 0, 60, 12),
                tok(401, " \"world\"", 0.25f, 60, 100, 1234567), tok(402, " \\ back,", 0.125f, 100, 120),
                tok(403, " slash", 1.0f, 120, 150), tok(50438, "[_TT_75]", 0.75f, 150, 150)};
    segment_result b;
    b.t0 = 150;
    b.t1 = 300;
    b.text = " line\nbreak\ttab\x01 \xE2\x82\xAC it's 50%: $HOME `id`";
    b.speaker_turn_next = true;
    b.tokens = {tok(410, " line\nbreak\ttab\x01", 0.33f, 150, 200), tok(411, " \xE2\x82", 0.66f, 200, 210),
                tok(412, "\xAC", 0.7f, -1, 230), tok(413, " it's", 0.8f, 230, 250),
                tok(414, " 50%:", 0.9f, 250, 270), tok(415, " $HOME", 0.95f, 270, 290),
                tok(416, " `id`", 0.99f, 290, 300)};
    segment_result c;
    c.t0 = 6000;
    c.t1 = 12345;
    c.text = " \t end.";
    c.tokens = {tok(420, " end", 0.6f, 6000, 12000), tok(46, ".", 0.61f, 12000, 12345)};
    run.segments = {a, b, c};
    return run;
}

model_info fixed_model() {
    model_info m;
    m.system_info = "CPU = 1 | \"quoted\" | tab\there";
    m.type = "unknown";
    m.multilingual = false;
    m.n_vocab = 51864;
    m.audio_ctx = 1500;
    m.audio_state = 256;
    m.audio_head = 4;
    m.audio_layer = 3;
    m.text_ctx = 448;
    m.text_state = 256;
    m.text_head = 4;
    m.text_layer = 3;
    m.n_mels = 80;
    m.ftype = 1;
    return m;
}

// Two channels, 4 s: the left louder in segment one, the right in segment
// two, both equal elsewhere.
std::vector<std::vector<float>> fixed_channels() {
    std::vector<std::vector<float>> ch(2, std::vector<float>(64000, 0.1f));
    for (int i = 0; i < 24000; ++i) {
        ch[0][i] = 0.5f;
    }
    for (int i = 24000; i < 48000; ++i) {
        ch[1][i] = -0.5f;
    }
    return ch;
}

const char * const FONT_MARK = "@FONT@";

struct variant {
    const char * name;
    bool speakers;
    bool json_full;
    bool tinydiarize;
};

const variant variants[] = {
    {"plain", false, false, false},
    {"speakers", true, true, false},
    {"tdrz", false, true, true},
};

std::string render(const std::string & format, const variant & v, const std::string & font,
                   const std::string & input_path = "input dir/it's a \"clip\".wav") {
    const run_result run = fixed_run();
    olvex_params params;
    params.diarize = v.speakers;
    params.tinydiarize = v.tinydiarize;
    params.output_json_full = v.json_full;
    params.offset_n = 10;
    params.model = "models/demo.en-f16.bin";
    // As -l auto leaves it: the document gives the option and, apart, the
    // language the run found.
    params.language = "auto";
    params.font_path = font;
    const std::vector<std::vector<float>> channels = v.speakers ? fixed_channels() : std::vector<std::vector<float>>{};
    const writer_input in{run, params, channels};
    std::ostringstream out;
    if (format == "txt") output_txt(out, in);
    else if (format == "vtt") output_vtt(out, in);
    else if (format == "srt") output_srt(out, in);
    else if (format == "csv") output_csv(out, in);
    else if (format == "lrc") output_lrc(out, in);
    else if (format == "score.txt") output_score(out, in);
    else if (format == "json") output_json(out, in, fixed_model());
    else if (format == "wts") {
        EXPECT_TRUE(output_wts(out, in, input_path, 64000));
    }
    return out.str();
}

std::string replace_all(std::string s, const std::string & from, const std::string & to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

const char * const formats[] = {"txt", "vtt", "srt", "csv", "lrc", "score.txt", "json", "wts"};

} // namespace

TEST(Writers, MatchGoldenFiles) {
    scratch_dir dir;
    const std::string font = (dir / "font.ttf").string();
    write_file(font, "not really a font");
    const bool update = std::getenv("CLI_UPDATE_GOLDEN") != nullptr;
    for (const variant & v : variants) {
        for (const char * format : formats) {
            const fs::path golden = fs::path(CLI_GOLDEN_DIR) / (std::string(v.name) + "." + format);
            SCOPED_TRACE(golden.string());
            const std::string text = replace_all(render(format, v, font), font, FONT_MARK);
            if (update) {
                write_file(golden, text);
            }
            EXPECT_EQ(text, read_file(golden));
        }
    }
}

// Formats without segments: only their headers; SubRip, which has none,
// one empty cue (its readers refuse a file without any).
TEST(Writers, EmptyRun) {
    run_result run;
    run.token_eot = EOT;
    olvex_params params;
    params.offset_n = 4;
    const std::vector<std::vector<float>> none;
    const writer_input in{run, params, none};
    std::ostringstream txt, vtt, srt, csv, lrc, score, json;
    output_txt(txt, in);
    output_vtt(vtt, in);
    output_srt(srt, in);
    output_csv(csv, in);
    output_lrc(lrc, in);
    output_score(score, in);
    output_json(json, in, fixed_model());
    EXPECT_EQ(txt.str(), "");
    EXPECT_EQ(vtt.str(), "WEBVTT\n\n");
    EXPECT_EQ(srt.str(), "5\n00:00:00,000 --> 00:00:00,000\n\n") << "numbered from -on as any first cue";
    EXPECT_EQ(csv.str(), "start,end,text\n");
    EXPECT_EQ(lrc.str(), "[by:olvex]\n");
    EXPECT_EQ(score.str(), "");
    EXPECT_NE(json.str().find("\t\"transcription\": [\n\t]\n}\n"), std::string::npos) << json.str();
}

// Text that is not valid UTF-8 and numbers JSON cannot hold still make a
// document that parses.
TEST(Writers, JsonStaysValidForAnyText) {
    CLI_REQUIRE_TOOL("python3");
    run_result run = fixed_run();
    run.segments[0].text = " cut \xE2\x82 and \xFF lone \x80 surrogate \xED\xA0\x80 del \x7F overlong \xC0\xAF "
                           "\xE0\x80\xAF big \xF4\x90\x80\x80";
    run.segments[0].tokens[1].p = std::nanf("");
    // A character cut at the segment's last token: nothing follows to
    // complete it, and the entry ends with the tokens.
    run.segments[0].tokens.push_back(tok(499, " \xE2\x82", 0.5f, 150, 150));
    olvex_params params;
    params.output_json_full = true;
    const std::vector<std::vector<float>> none;
    std::ostringstream out;
    output_json(out, writer_input{run, params, none}, fixed_model());
    scratch_dir dir;
    write_file(dir / "odd.json", out.str());
    run_output r = run_command({"python3", "-c",
                                "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                                "t=d['transcription'][0]; print(t['text']); print(t['tokens'][1]['p']); "
                                "print(len(t['tokens']), repr(t['tokens'][-1]['text']), t['tokens'][-1]['id'])",
                                (dir / "odd.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, " cut \xEF\xBF\xBD\xEF\xBF\xBD and \xEF\xBF\xBD lone \xEF\xBF\xBD surrogate "
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD del \x7F overlong \xEF\xBF\xBD\xEF\xBF\xBD "
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD big \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\nNone\n"
                     "7 ' \xEF\xBF\xBD\xEF\xBF\xBD' 499\n");
}

// Tokens the run left untimed (token times off, or a time not known) carry
// no times in the full JSON, rather than times before the start: a token
// whose start is not known, one whose end is not known, and a character
// split over two tokens whose first part is untimed.
TEST(Writers, JsonUntimedTokensCarryNoTimes) {
    run_result run;
    run.token_eot = EOT;
    segment_result seg;
    seg.t0 = 100;
    seg.t1 = 300;
    seg.text = " Hello world \xE2\x82\xAC";
    seg.tokens = {tok(400, " Hello", 0.5f, -1, -1), tok(401, " world", 0.5f, 150, -1),
                  tok(411, " \xE2\x82", 0.6f, -1, -1), tok(412, "\xAC", 0.7f, -1, 230)};
    run.segments = {seg};
    olvex_params params;
    params.output_json_full = true;
    const std::vector<std::vector<float>> none;
    std::ostringstream out;
    output_json(out, writer_input{run, params, none}, fixed_model());
    const std::string doc = out.str();
    // Only the segment's own times.
    size_t n = 0;
    for (size_t pos = 0; (pos = doc.find("\"offsets\"", pos)) != std::string::npos; ++pos) {
        ++n;
    }
    EXPECT_EQ(n, 1u) << doc;
    EXPECT_EQ(doc.find("\"from\": -"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"text\": \" \xE2\x82\xAC\""), std::string::npos) << doc;
}

// The JSON documents parse with Python's json module and carry the texts
// back unchanged (control bytes included).
TEST(Writers, JsonParsesWithPython) {
    CLI_REQUIRE_TOOL("python3");
    scratch_dir dir;
    for (const variant & v : variants) {
        SCOPED_TRACE(v.name);
        const fs::path file = dir / (std::string(v.name) + ".json");
        write_file(file, render("json", v, ""));
        const std::string check =
            "import json,sys\n"
            "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
            "t=d['transcription']\n"
            "assert t[0]['text']==' Hello \"world\" \\\\ back, slash', t[0]['text']\n"
            "assert t[1]['text']==' line\\nbreak\\ttab\\x01 \\u20ac it\\'s 50%: $HOME `id`', repr(t[1]['text'])\n"
            "assert t[2]['offsets']=={'from':60000,'to':123450}\n"
            "assert d['model']['audio']['layer']==3 and d['params']['translate'] is False\n"
            "if 'tokens' in t[1]:\n"
            "    toks=t[1]['tokens']\n"
            "    assert toks[1]['text']==' \\u20ac' and toks[1]['id']==411, toks[1]\n"
            "    assert toks[1]['offsets']=={'from':2000,'to':2300}, toks[1]\n"
            "    assert t[0]['tokens'][2]['t_dtw']==1.23457e+06\n"
            "print('ok')\n";
        write_file(dir / "check.py", check);
        run_output r = run_command({"python3", (dir / "check.py").string(), file.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n");
    }
}

// ffmpeg reads the SubRip and WebVTT files and converts them.
TEST(Writers, SubtitlesReadByFfmpeg) {
    CLI_REQUIRE_TOOL("ffmpeg");
    scratch_dir dir;
    for (const variant & v : variants) {
        for (const char * format : {"srt", "vtt"}) {
            SCOPED_TRACE(std::string(v.name) + "." + format);
            const fs::path file = dir / (std::string(v.name) + "." + format);
            write_file(file, render(format, v, ""));
            const fs::path ass = dir / (std::string(v.name) + "-" + format + ".ass");
            run_output r = run_command({"ffmpeg", "-v", "error", "-y", "-i", file.string(), ass.string()});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string converted = read_file(ass);
            EXPECT_NE(converted.find("0:00:00.00,0:00:01.50"), std::string::npos) << converted;
            EXPECT_NE(converted.find("0:01:00.00,0:02:03.45"), std::string::npos) << converted;
            EXPECT_NE(converted.find("end."), std::string::npos);
        }
    }
}

// The karaoke script runs with bash and ffmpeg and makes a video. The input
// path, the font's path and the token texts are hostile: nothing in them may
// run, and the font is found through its path's ':' (the filter options'
// separator), quote and backslash.
TEST(Writers, KaraokeScriptMakesVideoAndRunsNothingElse) {
    CLI_REQUIRE_TOOL("ffmpeg");
    CLI_REQUIRE_TOOL("bash");
    const fs::path system_font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    if (!fs::exists(system_font)) {
        GTEST_SKIP() << system_font << " is missing (fonts-dejavu-core)";
    }
    scratch_dir dir;
    const fs::path font = dir / "mono: it's \\ $(touch injected-font).ttf";
    fs::copy_file(system_font, font);
    const std::string input = (dir / "it's $(touch injected-path) `touch backquoted`.wav").string();
    ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-ar",
                           "16000", input})
                  .status,
              0);
    for (const variant & v : variants) {
        SCOPED_TRACE(v.name);
        const fs::path script = dir / (std::string(v.name) + ".wts");
        write_file(script, render("wts", v, font.string(), input));
        run_output r = run_command({"bash", script.string()}, "", {}, dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Your video has been saved to " + input + ".mp4"), std::string::npos) << r.out;
        // The transcript held $HOME and `id`; the path $(touch ...) and `touch ...`.
        EXPECT_FALSE(fs::exists(dir / "injected-path"));
        EXPECT_FALSE(fs::exists(dir / "backquoted"));
        EXPECT_FALSE(fs::exists(dir / "injected-font"));
        run_output probe = run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                        "-of", "csv=p=0", input + ".mp4"});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_NE(probe.out.find("h264,1200,120"), std::string::npos) << probe.out;
        fs::remove(input + ".mp4");
    }
}

// The script's drawtext texts reach ffmpeg as the transcript's own
// characters: a frame drawn by the script equals one drawn from the same
// text read literally from a file.
TEST(Writers, KaraokeTextReachesDrawtextUnchanged) {
    CLI_REQUIRE_TOOL("ffmpeg");
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    if (!fs::exists(font)) {
        GTEST_SKIP() << font << " is missing (fonts-dejavu-core)";
    }
    scratch_dir dir;
    // One segment, one token, shown from 0 to 1 s.
    run_result run;
    run.token_eot = EOT;
    segment_result seg;
    seg.t0 = 0;
    seg.t1 = 100;
    const std::string text = " a:b\\c%{pts}d'e\"f$g`h,i;j[k]l";
    seg.text = text;
    seg.tokens = {tok(1, text, 1.0f, 0, 100)};
    run.segments = {seg};
    olvex_params params;
    params.font_path = font.string();
    const std::vector<std::vector<float>> none;
    std::ostringstream script;
    const fs::path wav = dir / "in.wav";
    ASSERT_TRUE(output_wts(script, writer_input{run, params, none}, wav.string(), 16000));
    // Keep the filter list but draw one frame into an image instead of a video.
    std::string s = script.str();
    const size_t vf = s.find("-vf \"");
    const size_t end = s.find("\" -c:v");
    ASSERT_NE(vf, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string filters = s.substr(vf + 5, end - vf - 5);
    // Only the background line (the first drawtext with text) is compared.
    const size_t bg = filters.find(",drawtext=");
    const size_t bg_end = filters.find(",drawtext=", bg + 1);
    const std::string background = filters.substr(bg + 1, bg_end - bg - 1);
    write_file(dir / "draw.sh", "ffmpeg -v error -y -f lavfi -i color=size=1200x120:duration=1:rate=25:color=black "
                                "-vf \"" + background + "\" -frames:v 1 '" + (dir / "script.png").string() + "'\n");
    run_output r = run_command({"bash", (dir / "draw.sh").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same text, with the apostrophe as the script shows it, drawn from a file without expansion.
    write_file(dir / "text.txt", "> " + replace_all(text, "'", "\xE2\x80\x99"));
    r = run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "color=size=1200x120:duration=1:rate=25:color=black", "-vf",
                     "drawtext=fontfile=" + font.string() + ":fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:"
                     "expansion=none:textfile=" + (dir / "text.txt").string(),
                     "-frames:v", "1", (dir / "file.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "script.png"), read_file(dir / "file.png"));
}

// Without the font the script is not written, with the message.
TEST(Writers, KaraokeNeedsTheFont) {
    run_result run = fixed_run();
    olvex_params params;
    params.font_path = "/nonexistent/font.ttf";
    const std::vector<std::vector<float>> none;
    std::ostringstream out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(output_wts(out, writer_input{run, params, none}, "in.wav", 16000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "output_wts: font not found at '/nonexistent/font.ttf', please specify a monospace font with -fp\n");
    EXPECT_EQ(out.str(), "");
}

// Result files are written beside the base; a failed write leaves the
// earlier file in place and is reported; standard output takes one format.
TEST(OutputFiles, WriteRenameAndFailures) {
    scratch_dir dir;
    const std::string base = (dir / "song.wav").string();
    {
        fout_factory f(base);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.open(".txt", "output_txt"));
        f.stream() << "first\n";
        EXPECT_TRUE(f.commit());
        ASSERT_TRUE(f.open(".srt", "output_srt"));
        f.stream() << "second\n";
        EXPECT_TRUE(f.commit());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "output_txt: saving output to '" + base + ".txt'\noutput_srt: saving output to '" + base + ".srt'\n");
    }
    EXPECT_EQ(read_file(base + ".txt"), "first\n");
    EXPECT_EQ(read_file(base + ".srt"), "second\n");
    // Nothing but the two results is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A format that is abandoned half-way never replaces the earlier file.
    {
        fout_factory f(base);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.open(".txt", "output_txt"));
        f.stream() << "half of a new result";
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(read_file(base + ".txt"), "first\n");

    // A writer that gives up half-way (the karaoke script without its font)
    // with another format after it: opening the next one drops the abandoned
    // one instead of moving it over the earlier file, and leaves no litter.
    {
        fout_factory f(base);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.open(".txt", "output_txt"));
        f.stream() << "half of a new result";
        ASSERT_TRUE(f.open(".srt", "output_srt"));
        f.stream() << "third\n";
        EXPECT_TRUE(f.commit());
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(read_file(base + ".txt"), "first\n");
    EXPECT_EQ(read_file(base + ".srt"), "third\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    // A result name that is a symbolic link stays one: the file it points
    // to (in another folder) takes the result, and no litter is left.
    {
        fs::create_directory(dir / "kept");
        write_file(dir / "kept" / "song.vtt", "old\n");
        fs::create_symlink(dir / "kept" / "song.vtt", base + ".vtt");
        fout_factory f(base);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.open(".vtt", "output_vtt"));
        f.stream() << "through the link\n";
        EXPECT_TRUE(f.commit());
        testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(fs::is_symlink(base + ".vtt"));
    EXPECT_EQ(read_file(dir / "kept" / "song.vtt"), "through the link\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kept"), fs::directory_iterator()), 1);
    fs::remove(base + ".vtt");
    fs::remove_all(dir / "kept");

    // A full disk: the write fails, is reported, and the old file stays.
    if (fs::exists("/dev/full")) {
        fout_factory f(base);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.open(".txt", "output_txt"));
        // Swap the stream's file for /dev/full, as if the disk filled up.
        ASSERT_TRUE(static_cast<std::ofstream &>(f.stream()).is_open());
        static_cast<std::ofstream &>(f.stream()).close();
        static_cast<std::ofstream &>(f.stream()).open("/dev/full");
        f.stream() << std::string(1 << 16, 'x');
        EXPECT_FALSE(f.commit());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("output_txt: failed to write '" + base + ".txt'"), std::string::npos) << err;
        EXPECT_EQ(read_file(base + ".txt"), "first\n");
    }

    // An unwritable folder: the open fails with the message.
    if (geteuid() != 0) {
        fs::create_directory(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        fout_factory f((dir / "locked" / "a.wav").string());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.open(".txt", "output_txt"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "open: failed to open '" + (dir / "locked" / "a.wav.txt").string() + "' for writing\n");
    }
    {
        fout_factory f((dir / "no such folder" / "a.wav").string());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.open(".txt", "output_txt"));
        testing::internal::GetCapturedStderr();
    }

    // Standard output: one format, a warning for the next.
    {
        fout_factory f("-");
        EXPECT_TRUE(f.is_stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(f.open(".txt", "output_txt"));
        f.stream() << "to stdout\n";
        EXPECT_TRUE(f.commit());
        EXPECT_FALSE(f.open(".vtt", "output_vtt"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Not appending multiple file formats to stdout\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    }
}

// A replaced result keeps the permissions of the file it replaces.
TEST(OutputFiles, ReplacementKeepsPermissions) {
    scratch_dir dir;
    const std::string base = (dir / "a.wav").string();
    write_file(base + ".txt", "old\n");
    fs::permissions(base + ".txt", fs::perms::owner_read | fs::perms::owner_write);
    fout_factory f(base);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.open(".txt", "output_txt"));
    f.stream() << "new\n";
    ASSERT_TRUE(f.commit());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(base + ".txt"), "new\n");
    EXPECT_EQ(fs::status(base + ".txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
