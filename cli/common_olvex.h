// Audio input and the small formatting helpers that the console and the
// result writers share.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ma-decoder.h"

// Sample rate of everything handed to the speech library.
constexpr int COMMON_SAMPLE_RATE = 16000;

// The source rates read, in Hz: below 4 kHz no speech band is left, and the
// lower bound keeps the resampled length within 4 times the file's own
// sample count (a 1 Hz file became hours of audio). Other rates are refused
// with a message naming the rate.
constexpr uint32_t COMMON_MIN_SOURCE_RATE = 4000;
constexpr uint32_t COMMON_MAX_SOURCE_RATE = 384000;

// The most samples one input yields (the library counts samples in 32-bit
// integers): 2^31 - 1 at 16 kHz, 37 hours 16 minutes. A longer input is
// refused.
constexpr size_t COMMON_MAX_SAMPLES = INT32_MAX;

// Reads an audio file ("-": standard input; a pipe named by a path is read
// whole first, as standard input is) into 16 kHz mono samples and,
// with stereo, also the left and right channels apart (pcmf32 then holds
// their sum). Prints progress and failure messages to standard error and
// returns false when no samples could be read; the outputs are then empty.
bool read_audio_data(const std::string & path, std::vector<float> & pcmf32,
                     std::vector<std::vector<float>> & pcmf32s, bool stereo);

// The same from an encoded file already held in memory.
bool read_audio_data(const void * bytes, size_t size, std::vector<float> & pcmf32,
                     std::vector<std::vector<float>> & pcmf32s, bool stereo);

// Reads everything an open decoder yields. Frames the source declares but
// does not deliver (a truncated file) are left out, not padded.
bool read_audio_from_decoder(ma_decoder & decoder, std::vector<float> & pcmf32,
                             std::vector<std::vector<float>> & pcmf32s, bool stereo);

// The speech library keeps helpers of the same names for itself; an inline
// namespace gives ours their own link names while callers use them as usual.
inline namespace front_end {

// Centiseconds as "HH:MM:SS.mmm" (with "," before the milliseconds when comma).
std::string to_timestamp(int64_t t, bool comma = false);

// Sample index of a time in centiseconds, within [0, n_samples - 1] (0 when empty).
int timestamp_to_sample(int64_t t, int n_samples, int sample_rate);

// How many continuation bytes the last UTF-8 sequence of text still lacks.
int utf8_trailing_bytes_needed(const std::string & text);

} // namespace front_end

// Quotes text for the POSIX shell: single quotes, each ' written as '\''.
std::string shell_quote(const std::string & text);

// Writes text to path and runs "command voice_id path" through the shell
// (the path quoted). False, with a message, when the file cannot be written
// or the command fails.
bool speak_with_file(const std::string & command, const std::string & text, const std::string & path, int voice_id);
