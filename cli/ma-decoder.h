// Audio decoding layer: opens an encoded audio file or byte buffer (WAV,
// FLAC, MP3 through libsndfile; Ogg Vorbis through stb_vorbis) and yields
// interleaved 32-bit float frames converted to the channel count and sample
// rate the caller asks for (channel mixing here, resampling by libsoxr).
//
// The front end reaches audio only through these calls, so another decoding
// back end can replace this file without touching the callers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t ma_uint32;
typedef uint64_t ma_uint64;

// Result codes: 0 is success, every failure is negative.
typedef enum {
    MA_SUCCESS        =   0,
    MA_ERROR          =  -1, // unspecified failure
    MA_INVALID_ARGS   =  -2, // null pointer or unsupported configuration
    MA_OUT_OF_MEMORY  =  -4,
    MA_DOES_NOT_EXIST =  -7, // the file cannot be opened
    MA_INVALID_FILE   = -10, // no supported format recognised, or a broken header
    MA_TOO_BIG        = -11, // the audio is longer than the front end can hold
    MA_AT_END         = -17, // no more frames
    MA_INVALID_DATA   = -33, // the stream is corrupt past its header
    MA_NOT_IMPLEMENTED = -29, // the source cannot tell its length
} ma_result;

typedef enum {
    ma_format_unknown = 0,
    ma_format_f32     = 5,
} ma_format;

// What the caller wants out of a decoder. Only 32-bit float output exists;
// channels is 1 or 2; sample_rate is any rate above 0.
typedef struct {
    ma_format format;
    ma_uint32 channels;
    ma_uint32 sample_rate;
} ma_decoder_config;

// An open decoder. The caller owns the record; the layer owns `impl`, which
// ma_decoder_uninit releases. The source fields describe the encoded audio.
typedef struct {
    ma_format output_format;
    ma_uint32 output_channels;
    ma_uint32 output_sample_rate;
    ma_uint32 source_channels;
    ma_uint32 source_sample_rate;
    void * impl;
} ma_decoder;

ma_decoder_config ma_decoder_config_init(ma_format format, ma_uint32 channels, ma_uint32 sample_rate);

// Opens a decoder on a file. On failure the record holds no resources.
ma_result ma_decoder_init_file(const char * path, const ma_decoder_config * config, ma_decoder * decoder);

// Opens a decoder on encoded bytes. The bytes are not copied: they must stay
// valid until ma_decoder_uninit.
ma_result ma_decoder_init_memory(const void * data, size_t size, const ma_decoder_config * config, ma_decoder * decoder);

// The length of the source in frames at the source's own sample rate, as its
// header declares it (or as counted for sources without one). A source whose
// data ends early yields fewer frames than this.
ma_result ma_decoder_get_length_in_pcm_frames(ma_decoder * decoder, ma_uint64 * length);

// Frames at output_rate that frame_count frames at input_rate become:
// frame_count * output_rate / input_rate, rounded up. The decoder delivers
// exactly this many output frames for the source frames it decoded.
ma_uint64 ma_calculate_frame_count_after_resampling(ma_uint32 output_rate, ma_uint32 input_rate, ma_uint64 frame_count);

// Reads up to frame_count interleaved output frames into out. frames_read
// (optional) gets the count delivered. MA_SUCCESS when at least one frame was
// delivered, MA_AT_END when the source is exhausted, a negative code when
// decoding failed before any frame of this call.
ma_result ma_decoder_read_pcm_frames(ma_decoder * decoder, void * out, ma_uint64 frame_count, ma_uint64 * frames_read);

// Releases the decoder's resources; safe on a record that failed to open.
ma_result ma_decoder_uninit(ma_decoder * decoder);

// A short English text for a result code; never null.
const char * ma_result_description(ma_result result);
