/*
 * Turns encoded audio from a path, standard input, a pipe or a memory block into float samples at
 * COMMON_SAMPLE_RATE, next to a few independent helpers for times, UTF-8 and shell commands.
 * Whatever the source, a decoder is opened for 32-bit float output with one or two channels, put
 * under a guard and passed to read_audio_from_decoder, which checks rate and length and fills the
 * outputs. Pipes and standard input are first gathered into memory. Nothing is kept between calls;
 * the outputs are cleared at the start of a read, so a failure leaves them empty.
 */
#include "common_olvex.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include <sys/stat.h>

namespace {

const char * const READER = "read_audio_data";

// Owns an open decoder and releases it on every path out of a read.
class decoder_guard {
public:
    // Create it only after the decoder has opened successfully. It holds a reference, so the
    // decoder must be declared before it; copying is deleted because two guards would release one
    // decoder twice.
    explicit decoder_guard(ma_decoder & d) : d_(d) {}
    ~decoder_guard() { ma_decoder_uninit(&d_); }
    decoder_guard(const decoder_guard &) = delete;
    decoder_guard & operator=(const decoder_guard &) = delete;

private:
    ma_decoder & d_;
};

// Any non-empty value other than exactly "0" counts as yes, so "false" or "00" also skips
// decoding.
bool decoding_skipped() {
    const char * v = std::getenv("OLVEX_COMMON_MINIAUDIO_SKIP");
    return v && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// Returns false in every case, so a caller can report and fail in one return statement.
bool read_frames_failed(ma_result r) {
    std::fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n", ma_result_description(r));
    return false;
}

// Reads a whole stream, then decodes its bytes; `what` names it in the
// messages ("stdin", or a quoted path).
bool read_from_stream(FILE * in, const std::string & what, std::vector<float> & pcmf32,
                      std::vector<std::vector<float>> & pcmf32s, bool stereo) {
    // Declared ahead of the guard, so the bytes are still alive when the decoder reading from them
    // is released.
    std::vector<unsigned char> bytes;
    try {
        unsigned char chunk[1024];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), in)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: failed to open audio data from %s (%s)\n", READER, what.c_str(),
                     ma_result_description(MA_OUT_OF_MEMORY));
        return false;
    }
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, stereo ? 2 : 1, COMMON_SAMPLE_RATE);
    ma_decoder decoder;
    ma_result r = ma_decoder_init_memory(bytes.data(), bytes.size(), &config, &decoder);
    if (r != MA_SUCCESS) {
        std::fprintf(stderr, "%s: failed to open audio data from %s (%s)\n", READER, what.c_str(),
                     ma_result_description(r));
        return false;
    }
    decoder_guard guard(decoder);
    std::fprintf(stderr, "%s: read %zu bytes from %s\n", READER, bytes.size(), what.c_str());
    return read_audio_from_decoder(decoder, pcmf32, pcmf32s, stereo);
}

// A pipe named by a path (a FIFO, /dev/stdin on a pipe, a shell's <(...))
// can be read only once and not sought: the decoding layer, which opens a
// path once to tell the format and again to decode it, would lose its first
// bytes. Its bytes are read whole, as standard input's are.
bool is_pipe(const std::string & path) {
    // stat follows symbolic links, so a link to a pipe is recognised. A path that cannot be
    // examined counts as no pipe and goes on to the ordinary file decoder, whose failure is then
    // reported.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

// The stereo flag must match the channel count the decoder was opened with, since the buffer sizes
// and the interleaving below are worked out from it alone.
bool read_audio_from_decoder(ma_decoder & decoder, std::vector<float> & pcmf32,
                             std::vector<std::vector<float>> & pcmf32s, bool stereo) {
    pcmf32.clear();
    pcmf32s.clear();
    if (decoder.source_sample_rate < COMMON_MIN_SOURCE_RATE || decoder.source_sample_rate > COMMON_MAX_SOURCE_RATE) {
        std::fprintf(stderr, "error: the audio's sample rate of %u Hz is outside the range read (%u to %u Hz)\n",
                     decoder.source_sample_rate, COMMON_MIN_SOURCE_RATE, COMMON_MAX_SOURCE_RATE);
        return false;
    }
    ma_uint64 length = 0;
    ma_result r = ma_decoder_get_length_in_pcm_frames(&decoder, &length);
    if (r != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n",
                     ma_result_description(r));
        return false;
    }
    // The length is converted to output frames before it is compared with the limit or used for
    // sizing: 441000 frames at 44100 Hz become about 160000 at 16000 Hz.
    if (decoder.source_sample_rate != decoder.output_sample_rate) {
        length = ma_calculate_frame_count_after_resampling(decoder.output_sample_rate, decoder.source_sample_rate,
                                                           length);
    }
    if (length > static_cast<ma_uint64>(COMMON_MAX_SAMPLES)) {
        return read_frames_failed(MA_TOO_BIG);
    }
    const size_t channels = stereo ? 2 : 1;
    std::vector<float> frames;
    try {
        // The buffer is sized from the declared length, but a header is not
        // trusted with more than the data can back: beyond a first block the
        // buffer grows only as frames really arrive.
        const size_t first_block = size_t(1) << 24;
        const size_t declared = static_cast<size_t>(length);
        frames.resize(std::min(declared, first_block) * channels);
        size_t filled = 0;
        // Here filled counts frames, while frames.size() counts floats. With 20000000 frames
        // declared, the buffer starts at 16777216 and, once full, grows to 20000000 rather than
        // double. The growth step leaves room for at least one frame before each read.
        while (filled < declared) {
            if (filled == frames.size() / channels) {
                frames.resize(std::min(declared, filled * 2) * channels);
            }
            ma_uint64 got = 0;
            r = ma_decoder_read_pcm_frames(&decoder, frames.data() + filled * channels,
                                           frames.size() / channels - filled, &got);
            // Counted before the result is tested, because a read that ends the stream may still
            // have delivered frames.
            filled += static_cast<size_t>(got);
            if (r != MA_SUCCESS || got == 0) {
                break;
            }
        }
        // A declared length of zero never enters the loop and leaves r at MA_SUCCESS, so the
        // end-of-data code is reported instead.
        if (filled == 0) {
            return read_frames_failed(r == MA_SUCCESS ? MA_AT_END : r);
        }
        frames.resize(filled * channels);
        frames.shrink_to_fit();
        if (!stereo) {
            pcmf32 = std::move(frames);
            return true;
        }
        pcmf32.resize(filled);
        pcmf32s.assign(2, std::vector<float>(filled));
        // Frames are interleaved left, right: the pair 0.25, 0.5 gives 0.75 in pcmf32 and the two
        // values apart in pcmf32s.
        for (size_t i = 0; i < filled; ++i) {
            const float left = frames[2 * i];
            const float right = frames[2 * i + 1];
            pcmf32[i] = left + right;
            pcmf32s[0][i] = left;
            pcmf32s[1][i] = right;
        }
        return true;
    } catch (const std::bad_alloc &) {
        // Memory can run out after pcmf32 has been resized, so both outputs are emptied again.
        pcmf32.clear();
        pcmf32s.clear();
        return read_frames_failed(MA_OUT_OF_MEMORY);
    }
}

bool read_audio_data(const std::string & path, std::vector<float> & pcmf32,
                     std::vector<std::vector<float>> & pcmf32s, bool stereo) {
    pcmf32.clear();
    pcmf32s.clear();
    // Handled before the skip switch, which therefore affects named paths only.
    if (path == "-") {
        return read_from_stream(stdin, "stdin", pcmf32, pcmf32s, stereo);
    }
    std::fprintf(stderr, "%s: reading audio data from '%s' ...\n", READER, path.c_str());
    if (decoding_skipped()) {
        std::fprintf(stderr, "%s: skipping miniaudio\n", READER);
        std::fprintf(stderr, "%s: failed to read audio data\n", READER);
        return false;
    }
    if (is_pipe(path)) {
        FILE * in = std::fopen(path.c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "%s: failed to read audio data\n", READER);
            return false;
        }
        const bool ok = read_from_stream(in, "'" + path + "'", pcmf32, pcmf32s, stereo);
        std::fclose(in);
        return ok;
    }
    std::fprintf(stderr, "%s: trying to decode with miniaudio\n", READER);
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, stereo ? 2 : 1, COMMON_SAMPLE_RATE);
    ma_decoder decoder;
    if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) {
        std::fprintf(stderr, "%s: failed to read audio data\n", READER);
        return false;
    }
    decoder_guard guard(decoder);
    return read_audio_from_decoder(decoder, pcmf32, pcmf32s, stereo);
}

// The bytes need to stay valid only during the call, as the guard releases the decoder before it
// returns.
bool read_audio_data(const void * bytes, size_t size, std::vector<float> & pcmf32,
                     std::vector<std::vector<float>> & pcmf32s, bool stereo) {
    pcmf32.clear();
    pcmf32s.clear();
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, stereo ? 2 : 1, COMMON_SAMPLE_RATE);
    ma_decoder decoder;
    if (ma_decoder_init_memory(bytes, size, &config, &decoder) != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to decode audio data from memory buffer\n");
        return false;
    }
    decoder_guard guard(decoder);
    return read_audio_from_decoder(decoder, pcmf32, pcmf32s, stereo);
}

inline namespace front_end {

std::string to_timestamp(int64_t t, bool comma) {
    // An hour is 360000 centiseconds; the remainder is split in milliseconds. For 366125: 1 hour,
    // 61250 ms left, then 1 minute, 1 second and 250 ms, giving "01:01:01.250".
    int64_t hr = t / 360000;
    int64_t msec = (t % 360000) * 10;
    int64_t min = msec / 60000;
    msec -= min * 60000;
    int64_t sec = msec / 1000;
    msec -= sec * 1000;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld%s%03lld", static_cast<long long>(hr),
                  static_cast<long long>(min), static_cast<long long>(sec), comma ? "," : ".",
                  static_cast<long long>(msec));
    return buf;
}

int timestamp_to_sample(int64_t t, int n_samples, int sample_rate) {
    // Far-off times are clamped first so that neither the product nor the
    // narrowing can wrap.
    t = std::clamp<int64_t>(t, -(int64_t(1) << 40), int64_t(1) << 40);
    int64_t s = t * sample_rate / 100;
    // The upper bound goes first: with no samples it yields -1, which the lower bound then lifts
    // to 0. At 16000 Hz, time 150 is sample 24000, or 19999 when there are only 20000 samples.
    s = std::min<int64_t>(s, static_cast<int64_t>(n_samples) - 1);
    return static_cast<int>(std::max<int64_t>(s, 0));
}

// Walks back to the last lead byte, with k counting the bytes from there to the end. For E2 82, k
// is 2 and the lead announces 3, so 1 is missing. Empty text, continuation bytes alone or an
// invalid lead give 0.
int utf8_trailing_bytes_needed(const std::string & text) {
    int k = 0;
    for (size_t i = text.size(); i > 0; --i) {
        const unsigned char c = static_cast<unsigned char>(text[i - 1]);
        ++k;
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        int len;
        if ((c & 0x80) == 0) {
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        } else {
            return 0;
        }
        // Surplus continuation bytes make k exceed len; the maximum keeps the result at 0 instead
        // of negative.
        return std::max(len, k) - k;
    }
    return 0;
}

} // namespace front_end

std::string shell_quote(const std::string & text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

bool speak_with_file(const std::string & command, const std::string & text, const std::string & path, int voice_id) {
    {
        // The inner scope closes the stream, flushing the text to disk before the command reads
        // the file.
        std::ofstream out(path);
        if (!out.is_open()) {
            std::fprintf(stderr, "%s: failed to open speak_file\n", "speak_with_file");
            return false;
        }
        out << text;
    }
    // The command is not quoted, so it may carry its own arguments; voice 2 and out.txt append 2
    // 'out.txt'.
    const std::string line = command + " " + std::to_string(voice_id) + " " + shell_quote(path);
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "%s: failed to speak\n", "speak_with_file");
        return false;
    }
    return true;
}
