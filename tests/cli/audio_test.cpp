// The audio reader on files made at test time by real encoders (sox, flac,
// lame, oggenc): formats, sample sizes, rates and channel counts, the exact
// frame counts, the decoded content against the source clip, standard input,
// and files that are broken in every way a user's files can be.
#include "cli-test-support.h"

#include "common_olvex.h"

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

using namespace cli_test;

namespace {

const char * const clip_names[] = {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};

// The clip as the reference defines its samples: int16 / 32768, read here
// with libsndfile's integer interface so that no float path of ours is used.
std::vector<float> reference_samples(const fs::path & wav) {
    SF_INFO info{};
    SNDFILE * f = sf_open(wav.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    std::vector<short> raw(static_cast<size_t>(info.frames));
    sf_readf_short(f, raw.data(), info.frames);
    sf_close(f);
    std::vector<float> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        out[i] = raw[i] / 32768.0f;
    }
    return out;
}

// Frame count of an encoded file as sox reports it (an independent reader).
uint64_t soxi_frames(const fs::path & file) {
    run_output r = run_command({"soxi", "-s", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::strtoull(r.out.c_str(), nullptr, 10);
}

// In-place radix-2 transform of a power-of-two length; inverse when sign > 0
// (unscaled).
void fft(std::vector<std::complex<double>> & x, int sign) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(x[i], x[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = sign * 2.0 * M_PI / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, ang * static_cast<double>(k));
                const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
}

// Best normalised cross-correlation of a against b within +-max_lag samples:
// at each lag, the products of the overlapping samples over the square root of
// the two overlaps' energies. The products for every lag come from one
// transform (a direct sum per lag takes seconds on a clip), the energies from
// prefix sums.
double best_correlation(const std::vector<float> & a, const std::vector<float> & b, int max_lag) {
    size_t n = 1;
    while (n < a.size() + b.size()) {
        n <<= 1;
    }
    std::vector<std::complex<double>> fa(n), fb(n);
    for (size_t i = 0; i < a.size(); ++i) {
        fa[i] = a[i];
    }
    for (size_t i = 0; i < b.size(); ++i) {
        fb[i] = b[i];
    }
    fft(fa, -1);
    fft(fb, -1);
    for (size_t i = 0; i < n; ++i) {
        fa[i] = std::conj(fa[i]) * fb[i];
    }
    fft(fa, +1); // fa[lag mod n] = sum over i of a[i] b[i + lag], times n
    auto prefix = [](const std::vector<float> & v) {
        std::vector<double> p(v.size() + 1, 0.0);
        for (size_t i = 0; i < v.size(); ++i) {
            p[i + 1] = p[i] + double(v[i]) * v[i];
        }
        return p;
    };
    const std::vector<double> pa = prefix(a), pb = prefix(b);
    const long na = static_cast<long>(a.size()), nb = static_cast<long>(b.size());
    double best = -1.0;
    for (long lag = -max_lag; lag <= max_lag; ++lag) {
        // i in [i0, i1) keeps both a[i] and b[i + lag] inside their signals
        const long i0 = std::max(0L, -lag), i1 = std::min(na, nb - lag);
        if (i1 <= i0) {
            continue;
        }
        const double aa = pa[i1] - pa[i0], bb = pb[i1 + lag] - pb[i0 + lag];
        const double ab = fa[static_cast<size_t>((lag + static_cast<long>(n)) % static_cast<long>(n))].real() /
                          static_cast<double>(n);
        if (aa > 0 && bb > 0) {
            best = std::max(best, ab / std::sqrt(aa * bb));
        }
    }
    return best;
}

bool read_quietly(const std::string & path, std::vector<float> & mono, std::vector<std::vector<float>> & channels,
                  bool stereo, std::string * messages = nullptr) {
    testing::internal::CaptureStderr();
    const bool ok = read_audio_data(path, mono, channels, stereo);
    const std::string err = testing::internal::GetCapturedStderr();
    if (messages) {
        *messages = err;
    }
    return ok;
}

struct encoding {
    const char * name;
    const char * tool;        // encoder the case needs
    const char * extension;
    const char * sox_options; // sample format for the intermediate WAV
    bool exact_length;        // lossless container length
    double min_correlation;   // against the source clip
};

// sox makes a WAV at the rate; flac, lame and oggenc encode that WAV.
const encoding encodings[] = {
    {"wav-s16", "sox", ".wav", "-b 16 -e signed-integer", true, 0.0},
    {"wav-s24", "sox", ".wav", "-b 24 -e signed-integer", true, 0.0},
    {"wav-f32", "sox", ".wav", "-b 32 -e floating-point", true, 0.0},
    {"flac", "flac", ".flac", "-b 16 -e signed-integer", true, 0.0},
    {"mp3", "lame", ".mp3", "-b 16 -e signed-integer", false, 0.0},
    {"ogg", "oggenc", ".ogg", "-b 16 -e signed-integer", true, 0.0},
};

fs::path encode(const scratch_dir & dir, const fs::path & clip, const encoding & e, int rate, int channels) {
    const std::string stem = clip.stem().string() + "-" + e.name + "-" + std::to_string(rate) + "-" +
                             std::to_string(channels);
    const fs::path wav = dir / (stem + "-src.wav");
    std::vector<std::string> sox = {"sox", clip.string()};
    std::istringstream opts(e.sox_options);
    for (std::string o; opts >> o;) {
        sox.push_back(o);
    }
    sox.insert(sox.end(), {wav.string(), "rate", "-v", std::to_string(rate), "channels", std::to_string(channels)});
    run_output r = run_command(sox);
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path out = dir / (stem + e.extension);
    const std::string tool = e.tool;
    if (tool == "sox") {
        fs::rename(wav, out);
    } else if (tool == "flac") {
        r = run_command({"flac", "-s", "-f", "-o", out.string(), wav.string()});
    } else if (tool == "lame") {
        r = run_command({"lame", "--quiet", wav.string(), out.string()});
    } else if (tool == "oggenc") {
        r = run_command({"oggenc", "-Q", "-o", out.string(), wav.string()});
    }
    EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
    return out;
}

// The clip encoded by the flac tool as `flac`, read back as bytes; empty
// (with a failed expectation) when the tool fails.
std::string flac_bytes(const fs::path & clip, const fs::path & flac) {
    const run_output r = run_command({"flac", "-s", "-f", "-o", flac.string(), clip.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? read_file(flac) : std::string();
}

class AudioFormats : public testing::TestWithParam<std::tuple<int, int>> {};

} // namespace

// Every format at every rate and channel count decodes to the 16 kHz frame
// count that the encoded length converts to, with the content of the clip.
TEST_P(AudioFormats, DecodesToDocumentedLengthAndContent) {
    CLI_REQUIRE_TOOL("sox");
    CLI_REQUIRE_TOOL("soxi");
    const auto [rate, channels] = GetParam();
    const fs::path clip = samples_dir() / "clip01.wav";
    CLI_REQUIRE_FILE(clip);
    const std::vector<float> ref = reference_samples(clip);
    scratch_dir dir;
    for (const encoding & e : encodings) {
        SCOPED_TRACE(e.name);
        if (!have_tool(e.tool)) {
            std::printf("skipping %s: '%s' is not installed\n", e.name, e.tool);
            continue;
        }
        if (std::string(e.tool) == "lame" && rate != 8000 && rate != 16000 && rate != 44100 && rate != 48000) {
            continue;
        }
        const fs::path file = encode(dir, clip, e, rate, channels);
        std::vector<float> mono;
        std::vector<std::vector<float>> split;
        ASSERT_TRUE(read_quietly(file.string(), mono, split, false));
        EXPECT_TRUE(split.empty());

        const uint64_t encoded = soxi_frames(file);
        const uint64_t expected = (encoded * 16000 + rate - 1) / rate;
        if (e.exact_length) {
            EXPECT_EQ(mono.size(), expected);
        } else {
            // An MP3 holds whole frames of 1152 (576 below 32 kHz) samples
            // plus the codec's delay of 1105 samples; where the file's tag
            // does not let the decoder trim them (below 32 kHz) they come
            // out as silence: at most the delay and two frames.
            const double slack = (1105.0 + 2 * 1152.0) * 16000 / rate;
            EXPECT_GE(static_cast<double>(mono.size()), static_cast<double>(ref.size()) - 1.0);
            EXPECT_LE(static_cast<double>(mono.size()), static_cast<double>(ref.size()) + slack);
        }
        // The source clip comes back: sample for sample for lossless 16 kHz
        // mono, otherwise through the resampler's and codec's filtering.
        if (rate == 16000 && e.exact_length && std::string(e.tool) != "oggenc") {
            ASSERT_EQ(mono.size(), ref.size());
            double max_diff = 0.0;
            for (size_t i = 0; i < ref.size(); ++i) {
                max_diff = std::max(max_diff, std::fabs(double(mono[i]) - ref[i]));
            }
            EXPECT_LE(max_diff, 1.0 / 32768) << "lossless 16 kHz must decode exactly (up to the sample size)";
        } else {
            const double min_corr = rate == 8000 ? 0.80 : 0.95;
            EXPECT_GE(best_correlation(mono, ref, 2400), min_corr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, AudioFormats,
                         testing::Combine(testing::Values(8000, 16000, 44100, 48000), testing::Values(1, 2)),
                         [](const auto & info) {
                             return std::to_string(std::get<0>(info.param)) + "Hz_" +
                                    std::to_string(std::get<1>(info.param)) + "ch";
                         });

// All five shipped clips decode exactly as 16-bit PCM and as FLAC.
TEST(AudioClips, AllFiveClipsDecodeExactlyFromWavAndFlac) {
    CLI_REQUIRE_TOOL("flac");
    scratch_dir dir;
    for (const char * name : clip_names) {
        SCOPED_TRACE(name);
        const fs::path clip = samples_dir() / name;
        CLI_REQUIRE_FILE(clip);
        const std::vector<float> ref = reference_samples(clip);
        const fs::path flac = dir / (std::string(name) + ".flac");
        ASSERT_EQ(run_command({"flac", "-s", "-f", "-o", flac.string(), clip.string()}).status, 0);
        for (const fs::path & file : {clip, flac}) {
            std::vector<float> mono;
            std::vector<std::vector<float>> split;
            ASSERT_TRUE(read_quietly(file.string(), mono, split, false));
            EXPECT_EQ(mono, ref) << file;
        }
    }
}

// WAV's variants are read as WAV: Sony Wave64 (made by sox) and RF64 (by
// ffmpeg) give the plain file's samples exactly. Other containers that the
// decoding library knows, such as AIFF and Sun audio, are refused like any
// file of no supported format.
TEST(AudioInput, WavVariantsAreReadAndOtherContainersRefused) {
    CLI_REQUIRE_TOOL("sox");
    CLI_REQUIRE_TOOL("ffmpeg");
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    const std::vector<float> ref = reference_samples(clip);
    scratch_dir dir;
    const struct {
        const char * name;
        bool read;
    } cases[] = {{"clip.w64", true}, {"clip-rf64.wav", true}, {"clip.aiff", false}, {"clip.au", false}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        const run_output r = std::string(c.name) == "clip-rf64.wav"
                                 ? run_command({"ffmpeg", "-v", "error", "-y", "-i", clip.string(), "-c:a",
                                                "pcm_s16le", "-rf64", "always", file.string()})
                                 : run_command({"sox", clip.string(), file.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<float> mono;
        std::vector<std::vector<float>> split;
        std::string messages;
        EXPECT_EQ(read_quietly(file.string(), mono, split, false, &messages), c.read) << messages;
        if (c.read) {
            EXPECT_EQ(mono, ref);
        } else {
            EXPECT_TRUE(mono.empty());
            EXPECT_NE(messages.find("read_audio_data: failed to read audio data\n"), std::string::npos) << messages;
        }
    }
}

// Stereo: mono mode mixes to the mean; stereo mode gives both channels apart
// and their plain sum; a mono file in stereo mode gets its channel twice.
TEST(AudioChannels, StereoMixingAndSplitting) {
    CLI_REQUIRE_TOOL("sox");
    const fs::path clip = samples_dir() / "clip02.wav";
    CLI_REQUIRE_FILE(clip);
    scratch_dir dir;
    // Left: the clip; right: the clip at a quarter of the level, as float
    // samples so that no rounding enters the comparison.
    const fs::path stereo = dir / "stereo.wav";
    ASSERT_EQ(run_command({"sox", clip.string(), "-e", "floating-point", "-b", "32", stereo.string(), "remix", "1",
                           "1v0.25"})
                  .status,
              0);
    const std::vector<float> ref = reference_samples(clip);

    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    ASSERT_TRUE(read_quietly(stereo.string(), mono, split, false));
    ASSERT_EQ(mono.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i += 97) {
        EXPECT_NEAR(mono[i], (ref[i] + ref[i] * 0.25f) / 2, 1e-6) << i;
    }

    ASSERT_TRUE(read_quietly(stereo.string(), mono, split, true));
    ASSERT_EQ(split.size(), 2u);
    ASSERT_EQ(split[0].size(), ref.size());
    ASSERT_EQ(split[1].size(), ref.size());
    ASSERT_EQ(mono.size(), ref.size());
    for (size_t i = 0; i < ref.size(); i += 97) {
        EXPECT_NEAR(split[0][i], ref[i], 1e-6);
        EXPECT_NEAR(split[1][i], ref[i] * 0.25f, 1e-6);
        EXPECT_EQ(mono[i], split[0][i] + split[1][i]);
    }

    // A mono file in stereo mode: two equal channels, the sum twice the signal.
    ASSERT_TRUE(read_quietly(clip.string(), mono, split, true));
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], ref);
    EXPECT_EQ(split[1], ref);
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(mono[i], 2 * ref[i]);
    }
}

// More than two channels: mono is the mean of all of them; stereo keeps
// channel 0 left and channel 1 right and mixes every further channel
// equally into both, each side divided by the channels it holds. The file
// is written here as float samples at 16 kHz, so no resampling or rounding
// enters the comparison; each channel has its own level.
TEST(AudioChannels, MoreThanTwoChannelsMixIntoMonoAndStereo) {
    scratch_dir dir;
    const int   frames = 1000;
    for (int channels : {3, 4, 6}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        auto sample = [](int c, int i) { return 0.01f * static_cast<float>(c + 1) * static_cast<float>(i % 7 - 3); };
        std::vector<float> interleaved(static_cast<size_t>(frames * channels));
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) {
                interleaved[static_cast<size_t>(i * channels + c)] = sample(c, i);
            }
        }
        const fs::path file = dir / ("channels" + std::to_string(channels) + ".wav");
        SF_INFO        info{};
        info.samplerate = 16000;
        info.channels   = channels;
        info.format     = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE * f     = sf_open(file.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_writef_float(f, interleaved.data(), frames), frames);
        sf_close(f);

        std::vector<float>              mono_only, mono;
        std::vector<std::vector<float>> split;
        ASSERT_TRUE(read_quietly(file.string(), mono_only, split, false));
        ASSERT_EQ(mono_only.size(), static_cast<size_t>(frames));
        ASSERT_TRUE(read_quietly(file.string(), mono, split, true));
        ASSERT_EQ(split.size(), 2u);
        ASSERT_EQ(split[0].size(), static_cast<size_t>(frames));
        ASSERT_EQ(split[1].size(), static_cast<size_t>(frames));
        for (int i = 0; i < frames; ++i) {
            double all = 0.0, further = 0.0;
            for (int c = 0; c < channels; ++c) {
                all += sample(c, i);
                further += c >= 2 ? sample(c, i) : 0.0f;
            }
            const double left  = (sample(0, i) + further) / (channels - 1);
            const double right = (sample(1, i) + further) / (channels - 1);
            ASSERT_NEAR(mono_only[static_cast<size_t>(i)], all / channels, 1e-6) << i;
            ASSERT_NEAR(split[0][static_cast<size_t>(i)], left, 1e-6) << i;
            ASSERT_NEAR(split[1][static_cast<size_t>(i)], right, 1e-6) << i;
            ASSERT_EQ(mono[static_cast<size_t>(i)], split[0][static_cast<size_t>(i)] + split[1][static_cast<size_t>(i)]);
        }
    }
}

// Standard input ("-") decodes like the file; empty input fails in the
// opening with the standard-input message.
TEST(AudioInput, StandardInput) {
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    const std::vector<float> ref = reference_samples(clip);
    for (const std::string & input : {clip.string(), std::string("/dev/null")}) {
        SCOPED_TRACE(input);
        FILE * saved = std::freopen(input.c_str(), "rb", stdin);
        ASSERT_NE(saved, nullptr);
        std::vector<float> mono;
        std::vector<std::vector<float>> split;
        std::string err;
        const bool ok = read_quietly("-", mono, split, false, &err);
        if (input == "/dev/null") {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.rfind("read_audio_data: failed to open audio data from stdin (", 0), 0u) << err;
        } else {
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(mono, ref);
            EXPECT_NE(err.find("read_audio_data: read " + std::to_string(fs::file_size(clip)) + " bytes from stdin\n"),
                      std::string::npos)
                << err;
        }
    }
    // In stereo mode standard input gives both channels as a file does: the
    // mono clip twice, and their sum.
    ASSERT_NE(std::freopen(clip.c_str(), "rb", stdin), nullptr);
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    ASSERT_TRUE(read_quietly("-", mono, split, true));
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], ref);
    EXPECT_EQ(split[1], ref);
    ASSERT_EQ(mono.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(mono[i], 2 * ref[i]) << i;
    }
}

// A pipe named by a path (a FIFO; a shell's <(...) and /dev/stdin on a pipe
// are the same) is read whole, as standard input is: opened once to tell the
// format and again to decode, it lost its first bytes and was refused.
TEST(AudioInput, PipeNamedByAPath) {
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    const std::vector<float> ref = reference_samples(clip);
    const std::string bytes = read_file(clip);
    scratch_dir dir;
    const fs::path fifo = dir / "audio.pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer sees a reader that leaves early as an error, not a signal.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    // The bytes are written once; then every reader that opens the pipe
    // again finds it empty and ended instead of waiting for a writer.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
            close(fd);
        }
        while (!done) {
            const int again = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (again >= 0) {
                close(again);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    std::string err;
    const bool ok = read_quietly(fifo.string(), mono, split, false, &err);
    done = true;
    writer.join();
    sigaction(SIGPIPE, &saved, nullptr);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(mono, ref);
    EXPECT_NE(err.find("read_audio_data: read " + std::to_string(bytes.size()) + " bytes from '" + fifo.string() +
                       "'\n"),
              std::string::npos)
        << err;
}

// OLVEX_COMMON_MINIAUDIO_SKIP: "0" or empty decodes; anything else makes every
// file fail with the skip message, while standard input still decodes.
TEST(AudioInput, SkipSwitch) {
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    struct {
        const char * value;
        bool decodes;
    } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"00", false}, {"1", false}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("OLVEX_COMMON_MINIAUDIO_SKIP", c.value, 1);
        } else {
            unsetenv("OLVEX_COMMON_MINIAUDIO_SKIP");
        }
        std::vector<float> mono;
        std::vector<std::vector<float>> split;
        std::string err;
        EXPECT_EQ(read_quietly(clip.string(), mono, split, false, &err), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(err, "read_audio_data: reading audio data from '" + clip.string() +
                               "' ...\nread_audio_data: skipping miniaudio\nread_audio_data: failed to read audio data\n");
        }
        ASSERT_NE(std::freopen(clip.c_str(), "rb", stdin), nullptr);
        EXPECT_TRUE(read_quietly("-", mono, split, false));
    }
    unsetenv("OLVEX_COMMON_MINIAUDIO_SKIP");
}

// Broken files are refused with the reader's message and no samples: empty,
// random bytes, a text file, a header without data, a directory, a missing
// file, and files cut inside their header.
TEST(AudioInput, BrokenFilesAreRefused) {
    const fs::path clip = samples_dir() / "clip01.wav";
    CLI_REQUIRE_FILE(clip);
    scratch_dir dir;
    const std::string wav = read_file(clip);
    std::mt19937 rng(7);
    std::string noise(20000, '\0');
    for (char & c : noise) {
        c = static_cast<char>(rng());
    }
    const std::map<std::string, std::string> files = {
        {"empty.wav", ""},
        {"random.wav", noise},
        {"random.mp3", noise},
        {"text.flac", "this is not audio\n"},
        {"header-only.wav", wav.substr(0, 44)},
        {"cut-header.wav", wav.substr(0, 20)},
        {"ogg-magic.ogg", "OggS" + noise},
        {"riff-random.wav", "RIFF" + noise},
    };
    for (const auto & [name, bytes] : files) {
        SCOPED_TRACE(name);
        write_file(dir / name, bytes);
        std::vector<float> mono{1.0f};
        std::vector<std::vector<float>> split{{1.0f}};
        std::string err;
        EXPECT_FALSE(read_quietly((dir / name).string(), mono, split, false, &err));
        EXPECT_TRUE(mono.empty());
        EXPECT_TRUE(split.empty());
        EXPECT_TRUE(err.find("read_audio_data: failed to read audio data\n") != std::string::npos ||
                    err.find("error: failed to read the frames of the audio data (") != std::string::npos)
            << err;
    }
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    EXPECT_FALSE(read_quietly(dir.path().string(), mono, split, false));
    EXPECT_FALSE(read_quietly((dir / "absent.wav").string(), mono, split, false));
}

// A FLAC file whose frames are damaged from the first one has intact
// headers but no audio: it is refused as invalid data, not as a file that
// simply ended.
TEST(AudioInput, FramesDamagedFromTheFirstAreInvalidData) {
    CLI_REQUIRE_TOOL("flac");
    const fs::path clip = samples_dir() / "clip04.wav";
    CLI_REQUIRE_FILE(clip);
    scratch_dir dir;
    std::string bytes = flac_bytes(clip, dir / "clip.flac");
    ASSERT_FALSE(bytes.empty());
    // The metadata blocks after "fLaC": a flag byte (the last one's high bit
    // set) and a 24-bit length each; the frames follow.
    size_t pos = 4;
    for (bool last = false; !last;) {
        ASSERT_LT(pos + 4, bytes.size());
        last = (static_cast<unsigned char>(bytes[pos]) & 0x80) != 0;
        pos += 4 + (static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 16 |
                    static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 2])) << 8 |
                    static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 3])));
    }
    ASSERT_LT(pos, bytes.size());
    std::mt19937 rng(11);
    for (size_t i = pos; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(rng());
    }
    write_file(dir / "damaged.flac", bytes);
    std::vector<float> mono{1.0f};
    std::vector<std::vector<float>> split;
    std::string err;
    EXPECT_FALSE(read_quietly((dir / "damaged.flac").string(), mono, split, false, &err));
    EXPECT_TRUE(mono.empty());
    EXPECT_NE(err.find("error: failed to read the frames of the audio data (Invalid data)\n"), std::string::npos)
        << err;
}

// A file cut short keeps the frames that are really there: no silence is
// padded up to the length its header still declares.
TEST(AudioInput, TruncatedFilesKeepOnlyTheirFrames) {
    CLI_REQUIRE_TOOL("flac");
    const fs::path clip = samples_dir() / "clip03.wav";
    CLI_REQUIRE_FILE(clip);
    scratch_dir dir;
    const std::vector<float> ref = reference_samples(clip);
    const std::string wav = read_file(clip);
    // 44-byte header, then 16-bit frames: keep 20000 of them.
    write_file(dir / "cut.wav", wav.substr(0, 44 + 2 * 20000));
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    ASSERT_TRUE(read_quietly((dir / "cut.wav").string(), mono, split, false));
    ASSERT_EQ(mono.size(), 20000u);
    EXPECT_TRUE(std::equal(mono.begin(), mono.end(), ref.begin()));

    const std::string bytes = flac_bytes(clip, dir / "whole.flac");
    ASSERT_FALSE(bytes.empty());
    write_file(dir / "cut.flac", bytes.substr(0, bytes.size() / 2));
    std::string err;
    ASSERT_TRUE(read_quietly((dir / "cut.flac").string(), mono, split, false, &err)) << err;
    EXPECT_GT(mono.size(), ref.size() / 4);
    EXPECT_LT(mono.size(), ref.size());
    // What was decoded is the clip, not silence at the end.
    EXPECT_TRUE(std::equal(mono.begin(), mono.end(), ref.begin()));
}

// A header that promises far more audio than the file holds: beyond the
// 32-bit sample count the file is refused; below it, only the frames that
// are really there are read (and no buffer of the promised size is made).
TEST(AudioInput, HeaderLengthIsNotTrusted) {
    CLI_REQUIRE_TOOL("flac");
    const fs::path clip = samples_dir() / "clip02.wav";
    CLI_REQUIRE_FILE(clip);
    scratch_dir dir;
    const std::string bytes = flac_bytes(clip, dir / "clip.flac");
    ASSERT_FALSE(bytes.empty());
    // STREAMINFO follows "fLaC" and its block header: 36 bits of total
    // samples end at byte 26.
    auto with_total = [&](uint64_t total) {
        std::string b = bytes;
        b[21] = static_cast<char>((b[21] & 0xF0) | ((total >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) {
            b[22 + i] = static_cast<char>((total >> (24 - 8 * i)) & 0xFF);
        }
        return b;
    };
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    std::string err;
    write_file(dir / "huge.flac", with_total(uint64_t(1) << 35));
    EXPECT_FALSE(read_quietly((dir / "huge.flac").string(), mono, split, false, &err));
    EXPECT_NE(err.find("error: failed to read the frames of the audio data (Too big)\n"), std::string::npos) << err;

    write_file(dir / "long.flac", with_total(2000000000));
    ASSERT_TRUE(read_quietly((dir / "long.flac").string(), mono, split, true, &err)) << err;
    EXPECT_EQ(mono.size(), 51819u);
    EXPECT_LE(mono.capacity(), 51819u);
}

namespace {

// A 16-bit mono PCM WAV of n frames of a slow ramp at the given rate.
std::string pcm16_wav(uint32_t rate, uint32_t n) {
    std::string b;
    auto u32 = [&b](uint32_t v) { for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [&b](uint16_t v) { b += static_cast<char>(v & 0xFF); b += static_cast<char>(v >> 8); };
    b += "RIFF";
    u32(36 + 2 * n);
    b += "WAVEfmt ";
    u32(16);
    u16(1);        // PCM
    u16(1);        // mono
    u32(rate);
    u32(2 * rate); // bytes per second
    u16(2);        // bytes per frame
    u16(16);
    b += "data";
    u32(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
        u16(static_cast<uint16_t>(i % 2000));
    }
    return b;
}

} // namespace

// Source rates outside 4 kHz to 384 kHz are refused with the rate named,
// before anything is resampled (a 1 Hz file once became hours of audio);
// the ends of the range are read at the length they convert to.
TEST(AudioInput, SampleRatesOutsideTheRangeAreRefusedByName) {
    scratch_dir dir;
    struct { uint32_t rate; uint32_t frames; bool read; } cases[] = {
        {3999, 400, false}, {384001, 3840, false}, {1, 200, false}, {8, 200, false},
        {4000, 400, true}, {8000, 800, true}, {384000, 3840, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.rate);
        const fs::path path = dir / ("rate-" + std::to_string(c.rate) + ".wav");
        write_file(path, pcm16_wav(c.rate, c.frames));
        std::vector<float> mono;
        std::vector<std::vector<float>> split;
        std::string err;
        EXPECT_EQ(read_quietly(path.string(), mono, split, false, &err), c.read) << err;
        if (c.read) {
            EXPECT_EQ(mono.size(), ma_calculate_frame_count_after_resampling(16000, c.rate, c.frames));
        } else {
            EXPECT_TRUE(mono.empty());
            EXPECT_NE(err.find("error: the audio's sample rate of " + std::to_string(c.rate) +
                               " Hz is outside the range read (4000 to 384000 Hz)\n"),
                      std::string::npos)
                << err;
        }
    }
}

// At the end of the input the resampler's own tail comes out a few frames
// short of what the input's length converts to (it was never seen to run
// over); the reader ends on that length exactly, whatever the rate and
// wherever the input ends against the reader's chunks of 16,384 frames, in
// mono and in both channels of a stereo read.
TEST(AudioInput, ResampledLengthIsExactAtTheEndOfTheInput) {
    const uint32_t rates[] = {4000, 8000, 11025, 44100, 48000, 384000};
    const uint32_t lengths[] = {1, 2, 3, 101, 16383, 16384, 16385};
    for (uint32_t rate : rates) {
        for (uint32_t n : lengths) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(n) + " frames");
            const std::string wav = pcm16_wav(rate, n);
            const uint64_t want = ma_calculate_frame_count_after_resampling(16000, rate, n);
            std::vector<float> mono;
            std::vector<std::vector<float>> split;
            testing::internal::CaptureStderr();
            const bool ok = read_audio_data(wav.data(), wav.size(), mono, split, true);
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(mono.size(), want);
            ASSERT_EQ(split.size(), 2u);
            EXPECT_EQ(split[0].size(), want);
            EXPECT_EQ(split[1].size(), want);
            for (float x : mono) {
                ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 1.0f) << x;
            }
        }
    }
}

// The in-memory reader: same samples as the file, its own failure message.
TEST(AudioInput, MemoryBuffer) {
    const fs::path clip = samples_dir() / "clip05.wav";
    CLI_REQUIRE_FILE(clip);
    const std::string bytes = read_file(clip);
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_audio_data(bytes.data(), bytes.size(), mono, split, false));
    EXPECT_EQ(mono, reference_samples(clip));
    EXPECT_FALSE(read_audio_data("garbage", 7, mono, split, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed to decode audio data from memory buffer\n");

    // Chunks the reader does not know (a tag list, a large padding chunk)
    // before the samples are skipped by seeking from where the reader is,
    // as standard input's buffer is read: the samples stay the clip's.
    ASSERT_EQ(bytes.compare(36, 4, "data"), 0);
    std::string tagged = bytes.substr(0, 36);
    auto chunk = [&tagged](const char * id, uint32_t size, char fill) {
        tagged += id;
        for (int i = 0; i < 4; ++i) {
            tagged += static_cast<char>((size >> (8 * i)) & 0xFF);
        }
        tagged.append(size, fill);
    };
    chunk("LIST", 26, 'x');
    chunk("junk", 200000, '\0');
    tagged += bytes.substr(36);
    const uint32_t riff = static_cast<uint32_t>(tagged.size() - 8);
    for (int i = 0; i < 4; ++i) {
        tagged[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
    }
    std::vector<float> tagged_mono;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_audio_data(tagged.data(), tagged.size(), tagged_mono, split, false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tagged_mono, reference_samples(clip));
}

// A longer file through the resampler and mixer in many chunks: the count
// and the level survive, and the decoder's own count agrees with its length.
TEST(AudioInput, LongResampledStereoFile) {
    CLI_REQUIRE_TOOL("sox");
    scratch_dir dir;
    const fs::path file = dir / "tone.wav";
    // 95 s of a 440 Hz tone at 44.1 kHz, stereo, amplitude 0.5.
    ASSERT_EQ(run_command({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", file.string(), "synth", "95", "sine",
                           "440", "vol", "0.5"})
                  .status,
              0);
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    ASSERT_TRUE(read_quietly(file.string(), mono, split, false));
    const uint64_t frames = 95ull * 44100;
    EXPECT_EQ(mono.size(), (frames * 16000 + 44099) / 44100);
    double sum_sq = 0.0;
    for (size_t i = 16000; i + 16000 < mono.size(); ++i) {
        sum_sq += double(mono[i]) * mono[i];
    }
    const double rms = std::sqrt(sum_sq / double(mono.size() - 32000));
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.01);
}

TEST(AudioLayer, FrameCountAfterResampling) {
    EXPECT_EQ(ma_calculate_frame_count_after_resampling(16000, 16000, 69492), 69492u);
    EXPECT_EQ(ma_calculate_frame_count_after_resampling(16000, 8000, 34746), 69492u);
    EXPECT_EQ(ma_calculate_frame_count_after_resampling(16000, 44100, 191538), 69493u); // rounded up
    EXPECT_EQ(ma_calculate_frame_count_after_resampling(16000, 48000, 3), 1u);
    EXPECT_EQ(ma_calculate_frame_count_after_resampling(16000, 0, 100), 0u);
    // No overflow for counts near the 64-bit limit.
    EXPECT_EQ(ma_calculate_frame_count_after_resampling(16000, 48000, UINT64_MAX / 2), UINT64_MAX / 6 + 1);
    EXPECT_STREQ(ma_result_description(static_cast<ma_result>(-12345)), "Unknown error");
    ma_decoder d;
    ma_decoder_config c = ma_decoder_config_init(ma_format_f32, 3, 16000);
    EXPECT_EQ(ma_decoder_init_memory("x", 1, &c, &d), MA_INVALID_ARGS);
    EXPECT_EQ(d.impl, nullptr);
    EXPECT_EQ(ma_decoder_uninit(&d), MA_SUCCESS);
}

// Inputs the fuzz target found crashing or leaking in a dependency: each is
// refused (or read) without harm.
TEST(AudioInput, FuzzRegressions) {
    const fs::path dir = fs::path(CLI_SOURCE_DIR) / "tests" / "cli" / "fuzz" / "regressions";
    for (const auto & entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = read_file(entry.path());
        std::vector<float> mono;
        std::vector<std::vector<float>> split;
        testing::internal::CaptureStderr();
        const bool ok = read_audio_data(bytes.data(), bytes.size(), mono, split, true);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, !mono.empty());
    }
}

// An Ogg stream whose pages are damaged is refused; one cut inside a page
// keeps its intact pages.
TEST(AudioInput, DamagedOggPages) {
    CLI_REQUIRE_TOOL("oggenc");
    const fs::path clip = samples_dir() / "clip01.wav";
    CLI_REQUIRE_FILE(clip);
    scratch_dir dir;
    const fs::path ogg = dir / "clip.ogg";
    ASSERT_EQ(run_command({"oggenc", "-Q", "-o", ogg.string(), clip.string()}).status, 0);
    std::string bytes = read_file(ogg);
    std::vector<float> whole, mono;
    std::vector<std::vector<float>> split;
    ASSERT_TRUE(read_quietly(ogg.string(), whole, split, false));
    EXPECT_EQ(whole.size(), 69492u);

    write_file(dir / "cut.ogg", bytes.substr(0, bytes.size() * 2 / 3));
    ASSERT_TRUE(read_quietly((dir / "cut.ogg").string(), mono, split, false));
    EXPECT_GT(mono.size(), 69492u / 3);
    EXPECT_LT(mono.size(), 69492u);
    EXPECT_TRUE(std::equal(mono.begin(), mono.end(), whole.begin()));

    bytes[40] = static_cast<char>(bytes[40] ^ 0x55); // inside the identification header
    write_file(dir / "damaged.ogg", bytes);
    EXPECT_FALSE(read_quietly((dir / "damaged.ogg").string(), mono, split, false));
}

// Real synthetic speech at espeak-ng's own rate (22.05 kHz), as a user's
// recording would arrive: it decodes to the converted length and keeps its
// level through the resampler.
TEST(AudioInput, SynthesisedSpeechAtItsOwnRate) {
    CLI_REQUIRE_TOOL("espeak-ng");
    CLI_REQUIRE_TOOL("soxi");
    scratch_dir dir;
    const fs::path wav = dir / "speech.wav";
    ASSERT_EQ(run_command({"espeak-ng", "-w", wav.string(), "develop purple stay provide"}).status, 0);
    const uint64_t frames = soxi_frames(wav);
    run_output rate = run_command({"soxi", "-r", wav.string()});
    const uint64_t sr = std::strtoull(rate.out.c_str(), nullptr, 10);
    ASSERT_GT(sr, 0u);
    std::vector<float> mono;
    std::vector<std::vector<float>> split;
    ASSERT_TRUE(read_quietly(wav.string(), mono, split, false));
    EXPECT_EQ(mono.size(), (frames * 16000 + sr - 1) / sr);
    SF_INFO info{};
    SNDFILE * f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> source(static_cast<size_t>(info.frames));
    sf_readf_float(f, source.data(), info.frames);
    sf_close(f);
    auto rms = [](const std::vector<float> & v) {
        double s = 0.0;
        for (float x : v) {
            s += double(x) * x;
        }
        return std::sqrt(s / double(v.size()));
    };
    EXPECT_NEAR(rms(mono), rms(source), 0.05 * rms(source));
}
