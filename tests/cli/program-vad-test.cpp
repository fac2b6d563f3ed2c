// The program with the voice-activity pre-filter on a long recording: the
// reference clips (the two shortest under the sanitizers, as for every
// whole-model test) separated by 20 s of silence and noise. It logs the speech
// segments the library finds in that file, and its transcript is that of
// the glued speech (the pre-filter's output, transcribed without --vad),
// every time mapped back onto the recording through the mapping table.

#include "cli-test-support.h"

#include "olvex.h"
#include "vad-impl.h"
#include "whole-model-clips.h"

#include <cmath>
#include <cstring>
#include <random>

using namespace cli_test;

namespace {

fs::path vad_model() { return fs::path(CLI_SOURCE_DIR) / "models" / "vad-model.bin"; }

// Mono 16-bit PCM WAV samples scaled by 1/32768.
std::vector<float> read_wav(const fs::path & path) {
    const std::string w = read_file(path);
    std::vector<float> s;
    for (size_t p = 12; p + 8 <= w.size();) {
        uint32_t size;
        std::memcpy(&size, &w[p + 4], 4);
        if (std::memcmp(&w[p], "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, w.size() - p - 8) / 2;
            s.resize(n);
            for (size_t i = 0; i < n; i++) {
                int16_t v;
                std::memcpy(&v, &w[p + 8 + 2 * i], 2);
                s[i] = v / 32768.0f;
            }
            break;
        }
        p += 8 + size + (size & 1);
    }
    return s;
}

// The clips, each after the first after 20 s of silence and faint noise (10 s of each).
std::vector<float> long_recording() {
    std::vector<float> out;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    const std::vector<std::string> clips = test_clips::whole_model_clips();
    for (size_t i = 0; i < clips.size(); ++i) {
        if (i > 0) {
            out.insert(out.end(), 16000 * 10, 0.0f);
            for (int k = 0; k < 16000 * 10; ++k) {
                out.push_back(std::lrint(noise(rng) * 32768.0f) / 32768.0f);
            }
        }
        const std::vector<float> clip = read_wav(samples_dir() / clips[i]);
        out.insert(out.end(), clip.begin(), clip.end());
    }
    return out;
}

struct row {
    int64_t     t0, t1;  // centiseconds
    std::string text;
};

std::vector<row> csv_rows(const std::string & csv) {
    std::vector<row> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const size_t a = line.find(','), b = line.find(',', a + 1);
        rows.push_back({ std::stoll(line.substr(0, a)) / 10, std::stoll(line.substr(a + 1, b - a - 1)) / 10,
                         line.substr(b + 1) });
    }
    return rows;
}

// The table's piecewise-linear map, as the result accessors apply it.
int64_t map_time(const std::vector<olvex_state::vad_time_mapping> & table, int64_t t) {
    if (t <= table.front().processed_time) return table.front().input_time;
    if (t >= table.back().processed_time) return table.back().input_time;
    for (size_t i = 1; i < table.size(); ++i) {
        const auto & p = table[i - 1];
        const auto & e = table[i];
        if (t == e.processed_time) return e.input_time;
        if (t < e.processed_time) {
            return p.input_time + (e.input_time - p.input_time) * (t - p.processed_time) / (e.processed_time - p.processed_time);
        }
    }
    return t;
}

} // namespace

TEST(ProgramVad, LongRecordingTranscribesItsSpeechWithTimesMappedBack) {
    CLI_REQUIRE_FILE(demo_model());
    CLI_REQUIRE_FILE(vad_model());
    scratch_dir dir;
    const std::vector<float> recording = long_recording();
    const fs::path long_wav = dir / "long.wav";
    write_wav(long_wav, recording);

    // The library's own segmentation and glued speech of this file.
    olvex_vad_context_params cp = olvex_vad_default_context_params();
    cp.n_threads = 1;
    olvex_vad_context * vctx = olvex_vad_init_from_file_with_params(vad_model().string().c_str(), cp);
    ASSERT_NE(vctx, nullptr);
    olvex_vad_segments * segs =
        olvex_vad_segments_from_samples(vctx, olvex_vad_default_params(), recording.data(), (int) recording.size());
    ASSERT_NE(segs, nullptr);
    std::vector<olvex_vad_segment> speech = segs->data;
    olvex_vad_free_segments(segs);
    olvex_vad_free(vctx);
    ASSERT_GE(speech.size(), test_clips::whole_model_clips().size()) << "every clip holds speech";

    std::vector<float> glued;
    std::vector<olvex_state::vad_segment_info> infos;
    std::vector<olvex_state::vad_time_mapping> table;
    ASSERT_TRUE(vad_glue(speech, recording.data(), (int) recording.size(), 0.1f, glued, infos, table));
    const fs::path glued_wav = dir / "glued.wav";
    write_wav(glued_wav, glued);

    const std::vector<std::string> common = { "-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-ocsv" };
    std::vector<std::string> with_vad = common;
    for (const char * a : { "--vad", "-vm" }) with_vad.push_back(a);
    with_vad.push_back(vad_model().string());
    with_vad.push_back(long_wav.string());
    run_output filtered = run_cli(with_vad);
    ASSERT_EQ(filtered.status, 0) << filtered.err;

    std::vector<std::string> plain = common;
    plain.push_back(glued_wav.string());
    run_output direct = run_cli(plain);
    ASSERT_EQ(direct.status, 0) << direct.err;

    // The segments it logs are the library's for this file.
    for (size_t i = 0; i < speech.size(); ++i) {
        char line[160];
        std::snprintf(line, sizeof(line), "olvex_vad_segments_from_probs: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n",
                      (int) i, speech[i].start / 100.0, speech[i].end / 100.0, (speech[i].end - speech[i].start) / 100.0);
        EXPECT_NE(filtered.err.find(line), std::string::npos) << line;
    }
    EXPECT_NE(filtered.err.find("olvex_vad: detected " + std::to_string(speech.size()) + " speech segments\n"),
              std::string::npos);

    const std::vector<row> got  = csv_rows(read_file(long_wav.string() + ".csv"));
    const std::vector<row> ref  = csv_rows(read_file(glued_wav.string() + ".csv"));
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text, ref[i].text);
        const int64_t t0 = map_time(table, ref[i].t0);
        int64_t t1 = map_time(table, ref[i].t1);
        if (t1 - t0 < 10) {
            t1 = t0 + 10;  // a mapped segment lasts at least a tenth of a second
        }
        EXPECT_EQ(got[i].t0, t0);
        EXPECT_EQ(got[i].t1, t1);
    }
    // Every transcript time lies on the recording.
    EXPECT_LE(got.back().t1, (int64_t) recording.size() / 160);
}

// Each detection option reaches the library: the segments the program logs
// for clip 3 are the library's for the same settings, and -vo lengthens
// every segment but the last by its overlap.
TEST(ProgramVad, DetectionOptionsReachTheLibrary) {
    CLI_REQUIRE_FILE(demo_model());
    CLI_REQUIRE_FILE(vad_model());
    const fs::path clip = samples_dir() / "clip03.wav";
    CLI_REQUIRE_FILE(clip);
    const std::vector<float> samples = read_wav(clip);

    olvex_vad_context_params cp = olvex_vad_default_context_params();
    cp.n_threads = 1;
    olvex_vad_context * vctx = olvex_vad_init_from_file_with_params(vad_model().string().c_str(), cp);
    ASSERT_NE(vctx, nullptr);
    const olvex_vad_params defaults = olvex_vad_default_params();
    auto lines_for = [&](const olvex_vad_params & p) {
        olvex_vad_segments * segs = olvex_vad_segments_from_samples(vctx, p, samples.data(), (int) samples.size());
        EXPECT_NE(segs, nullptr);
        std::vector<std::string> lines;
        const int n = segs ? (int) segs->data.size() : 0;
        for (int i = 0; i < n; ++i) {
            const olvex_vad_segment & s = segs->data[(size_t) i];
            char line[200];
            std::snprintf(line, sizeof(line),
                          "olvex_vad_segments_from_probs: VAD segment %d: start = %.2f, end = %.2f (duration: %.2f)\n", i,
                          s.start / 100.0, s.end / 100.0, (s.end - s.start) / 100.0);
            lines.push_back(line);
            if (i + 1 < n) {
                std::snprintf(line, sizeof(line), "olvex_vad: Including segment %d: %.2f - %.2f (duration: %.2f)\n", i,
                              s.start / 100.0, s.end / 100.0 + p.samples_overlap,
                              (s.end - s.start) / 100.0 + p.samples_overlap);
                lines.push_back(line);
            }
        }
        olvex_vad_free_segments(segs);
        return lines;
    };
    const std::vector<std::string> default_lines = lines_for(defaults);
    ASSERT_GE(default_lines.size(), 3u) << "clip 3 holds more than one stretch of speech";

    const struct {
        std::vector<std::string> args;
        olvex_vad_params params;
    } cases[] = {
        {{"-vt", "0.2"}, [&] { auto p = defaults; p.threshold = 0.2f; return p; }()},
        {{"-vspd", "900"}, [&] { auto p = defaults; p.min_speech_duration_ms = 900; return p; }()},
        {{"-vsd", "1000"}, [&] { auto p = defaults; p.min_silence_duration_ms = 1000; return p; }()},
        {{"-vmsd", "1"}, [&] { auto p = defaults; p.max_speech_duration_s = 1.0f; return p; }()},
        {{"-vp", "200"}, [&] { auto p = defaults; p.speech_pad_ms = 200; return p; }()},
        {{"-vo", "0.5"}, [&] { auto p = defaults; p.samples_overlap = 0.5f; return p; }()},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args[0]);
        const std::vector<std::string> expected = lines_for(c.params);
        EXPECT_NE(expected, default_lines) << "the option makes a difference here";
        std::vector<std::string> args = {"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf",
                                         "--vad", "-vm", vad_model().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip.string());
        const run_output r = run_cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string & line : expected) {
            EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
        }
    }
    olvex_vad_free(vctx);
}

// Token times in the result files are times of the input, as the segments'
// are: every text token of the full JSON document lies within its segment
// (a special token's end may lie a centisecond after it, the least a
// mapped token lasts), and the karaoke script highlights each token at
// those times.
TEST(ProgramVad, TokenTimesInTheResultFilesLieOnTheInput) {
    CLI_REQUIRE_FILE(demo_model());
    CLI_REQUIRE_FILE(vad_model());
    scratch_dir dir;
    CLI_REQUIRE_FILE(samples_dir() / "clip03.wav");
    const auto [clip, font] = clip_and_font_in(dir, "clip03.wav");
    const run_output r = run_cli({"-m", demo_model().string(), "-t", "1", "-bs", "1", "-nf", "-np", "--vad", "-vm",
                                  vad_model().string(), "-ojf", "-owts", "-fp", font, clip.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const run_output py = run_command(
        {"python3", "-c",
         "import json,re,sys\n"
         "segs=json.load(open(sys.argv[1]))['transcription']\n"
         "inside=all(s['offsets']['from']<=t['offsets']['from']<=t['offsets']['to']<=s['offsets']['to']"
         " for s in segs for t in s['tokens'] if 'offsets' in t and not t['text'].startswith('[_'))\n"
         "timed=sum('offsets' in t for s in segs for t in s['tokens'])\n"
         "span=lambda a,b:'between(t,%g,%g)'%(a/1000,b/1000)\n"
         "spans=set(span(t['offsets']['from'],t['offsets']['to']) for s in segs for t in s['tokens'] if 'offsets' in t)\n"
         "for s in segs: spans|={span(s['offsets']['from'],s['offsets']['from']),"
         " span(s['offsets']['from'],s['offsets']['to'])}\n"
         "shown=set(re.findall(r'between\\(t,[0-9.]+,[0-9.]+\\)', open(sys.argv[2]).read()))\n"
         "print(len(segs)>1, timed>len(segs), inside, len(shown)>2*len(segs) and shown<=spans)",
         clip.string() + ".json", clip.string() + ".wts"});
    EXPECT_EQ(py.out, "True True True True\n") << py.err << read_file(clip.string() + ".json");
}
