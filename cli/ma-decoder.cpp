// Decoding layer over libsndfile, stb_vorbis and libsoxr (see ma-decoder.h).
#include "ma-decoder.h"

#include <sndfile.h>
#include <soxr.h>
#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// One encoded stream: its own channel count and rate, read as interleaved
// float frames. read() returns the frames delivered (0 at the end) or -1
// when the data is corrupt.
class audio_source {
public:
    // The pipeline owns its source through a pointer to this base, so the destructor has to be
    // virtual for the library handle of the derived class to be closed.
    virtual ~audio_source() = default;
    // count is in frames, so the buffer must hold count * channels floats. A result below count is
    // not yet the end; the caller goes on until it gets 0 or -1.
    virtual int64_t read(float * frames, int64_t count) = 0;
    // A successful open() sets these three fields. Both open() methods refuse a channel count or
    // rate below 1, because later code divides by them.
    int channels = 0;
    uint32_t sample_rate = 0;
    // Frames at the source's own rate, as the library reports them on opening. Decoding does not
    // rely on it: the pipeline stops when read() returns 0.
    uint64_t length = 0;
};

// With fewer than four bytes the length test fails first and nothing is compared, so a very short
// input goes to libsndfile.
bool starts_with_ogg(const unsigned char * head, size_t n) {
    return n >= 4 && std::memcmp(head, "OggS", 4) == 0;
}

// --- libsndfile: WAV (with its WAVEX, RF64 and W64 variants), FLAC, MP3 ---

struct memory_stream {
    // Borrowed bytes: whoever fills this record keeps them alive for as long as libsndfile may
    // read.
    const unsigned char * data;
    sf_count_t size;
    // Stays within 0 to size: mem_seek refuses targets outside that range and mem_read never
    // advances past the end.
    sf_count_t pos;
};

sf_count_t mem_get_filelen(void * user) { return static_cast<memory_stream *>(user)->size; }

// With size 100, an offset of -10 from the end moves to 90, and offset 0 from the end moves to
// 100, which is allowed. An offset of 1 from the end would give 101: the call returns -1 and the
// position stays as it was.
sf_count_t mem_seek(sf_count_t offset, int whence, void * user) {
    auto * m = static_cast<memory_stream *>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
    sf_count_t target = base + offset;
    if (target < 0 || target > m->size) {
        return -1;
    }
    m->pos = target;
    return m->pos;
}

// Delivers what is left when less than count remains: at position 90 of 100, a request for 20
// bytes copies 10. At the end it copies nothing and returns 0.
sf_count_t mem_read(void * ptr, sf_count_t count, void * user) {
    auto * m = static_cast<memory_stream *>(user);
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->size - m->pos));
    std::memcpy(ptr, m->data + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}

// libsndfile's callback table has a slot for writing, but the stream is opened with SFM_READ, so
// this reports that no bytes were written.
sf_count_t mem_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t mem_tell(void * user) { return static_cast<memory_stream *>(user)->pos; }

// The mask keeps only the container type, so the sample encoding and byte order do not matter
// here. libsndfile can open more containers than these; open() turns the others away after the
// library has accepted them.
bool supported_sndfile_format(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_FLAC:
        case SF_FORMAT_MPEG:
            return true;
        default:
            return false;
    }
}

// libsndfile keeps the address of mem_ and passes it to the callbacks on each access, so the
// object must stay where it is while the file is open. try_open creates it on the heap, and moving
// the unique_ptr does not move the object.
class sndfile_source : public audio_source {
public:
    // Also covers an open() that fails after libsndfile has accepted the file, which is why the
    // error returns there do not close it.
    ~sndfile_source() override {
        if (file_) {
            sf_close(file_);
        }
    }

    // Opens from a path, or from memory when data is not null.
    ma_result open(const char * path, const unsigned char * data, size_t size) {
        // libsndfile expects the format field to be zero when it opens a file for reading, hence
        // the empty braces.
        SF_INFO info{};
        if (data) {
            // sf_count_t is a signed 64-bit type; a larger size would turn negative in the
            // conversion below.
            if (size > static_cast<size_t>(INT64_MAX)) {
                return MA_TOO_BIG;
            }
            mem_ = {data, static_cast<sf_count_t>(size), 0};
            SF_VIRTUAL_IO io{mem_get_filelen, mem_seek, mem_read, mem_write, mem_tell};
            file_ = sf_open_virtual(&io, SFM_READ, &info, &mem_);
        } else {
            file_ = sf_open(path, SFM_READ, &info);
        }
        if (!file_) {
            return MA_INVALID_FILE;
        }
        // Besides the container, this checks the values the pipeline calculates with: the rate is
        // a divisor in the resampling ratio, and the channel count sizes its buffers.
        if (!supported_sndfile_format(info.format) || info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
            return MA_INVALID_FILE;
        }
        channels = info.channels;
        sample_rate = static_cast<uint32_t>(info.samplerate);
        length = static_cast<uint64_t>(info.frames);
        return MA_SUCCESS;
    }

    int64_t read(float * frames, int64_t count) override {
        // The "readf" call counts frames, where its "read" sibling counts single samples, so no
        // conversion by the channel count is needed.
        sf_count_t n = sf_readf_float(file_, frames, count);
        if (n < 0) {
            return -1;
        }
        // Zero frames can mean the end or a failure, and only the error state tells them apart. A
        // read that delivered some frames is passed on even if it was cut short, so those frames
        // are not lost.
        if (n == 0 && sf_error(file_) != SF_ERR_NO_ERROR) {
            return -1;
        }
        return n;
    }

private:
    SNDFILE * file_ = nullptr;
    memory_stream mem_{};
};

// --- stb_vorbis: Ogg Vorbis ---

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, no reflection, initial 0.
uint32_t ogg_crc(const unsigned char * data, size_t n) {
    // Built on the first call and shared by later ones; C++ initialises a local static once even
    // when several threads arrive together.
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) {
                // One step of the division per bit. For i = 1, r starts as 0x01000000, seven
                // shifts bring it to 0x80000000, and the eighth shifts the top bit out and leaves
                // the polynomial, so t[1] is 0x04C11DB7.
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            }
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The top byte of the running value combined with the next data byte selects the table
        // entry, which handles eight bits at once.
        crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

// Length of the run of whole Ogg pages with correct checksums at the start
// of data. stb_vorbis is not hardened against damaged streams, so it only
// ever sees pages that arrived intact; a stream cut short loses only its
// incomplete last page.
size_t ogg_intact_prefix(const unsigned char * data, size_t size) {
    // Moves only past a page that has passed every check, so the result is a page boundary and
    // size - pos cannot wrap below zero.
    size_t pos = 0;
    std::vector<unsigned char> page;
    // 27 bytes is the fixed part of an Ogg page header: the version is at byte 4, the checksum at
    // bytes 22 to 25 and the number of segments at byte 26.
    while (size - pos >= 27) {
        const unsigned char * p = data + pos;
        if (std::memcmp(p, "OggS", 4) != 0 || p[4] != 0) {
            break;
        }
        const size_t n_segments = p[26];
        // The segment table follows the fixed header and must be present in full before its
        // entries are added up.
        if (size - pos < 27 + n_segments) {
            break;
        }
        size_t body = 0;
        for (size_t i = 0; i < n_segments; ++i) {
            // Each entry is the size of one segment, at most 255. Three entries of 255, 255 and 10
            // give a body of 520 bytes and a page of 27 + 3 + 520 = 550. The largest possible page
            // is 65307 bytes, so the sum cannot overflow.
            body += p[27 + i];
        }
        const size_t page_size = 27 + n_segments + body;
        if (size - pos < page_size) {
            break;
        }
        // The checksum is defined over the page with its own field set to zero. The input is
        // const, so the field is cleared in a copy.
        page.assign(p, p + page_size);
        const uint32_t stored = uint32_t(p[22]) | uint32_t(p[23]) << 8 | uint32_t(p[24]) << 16 | uint32_t(p[25]) << 24;
        std::memset(page.data() + 22, 0, 4);
        // The first mismatch ends the run, and later pages are left out even if they are intact,
        // since the result is one contiguous prefix.
        if (ogg_crc(page.data(), page.size()) != stored) {
            break;
        }
        pos += page_size;
    }
    return pos;
}

// The decoder works directly on the encoded bytes and inside arena_, so both must stay in place
// until it is closed. The destructor body runs before the vectors are destroyed, which gives the
// right order.
class vorbis_source : public audio_source {
public:
    ~vorbis_source() override {
        if (vorbis_) {
            stb_vorbis_close(vorbis_);
        }
    }

    ma_result open(const char * path, const unsigned char * data, size_t size) {
        if (!data) {
            // Read the file: its pages are checked before decoding.
            FILE * f = std::fopen(path, "rb");
            if (!f) {
                return MA_DOES_NOT_EXIST;
            }
            unsigned char chunk[65536];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
                file_bytes_.insert(file_bytes_.end(), chunk, chunk + n);
            }
            std::fclose(f);
            // From here on both inputs take the same route. file_bytes_ is not changed again, so
            // this pointer stays valid for the decoder.
            data = file_bytes_.data();
            size = file_bytes_.size();
        }
        size = ogg_intact_prefix(data, size);
        if (size == 0) {
            return MA_INVALID_FILE;
        }
        // stb_vorbis takes the length as an int. The test follows the page check, so only the
        // bytes that will be decoded count towards the limit.
        if (size > static_cast<size_t>(INT_MAX)) {
            return MA_TOO_BIG;
        }
        // The decoder works in memory of ours: stb_vorbis then allocates
        // nothing itself, and a stream it rejects half-way through its
        // headers cannot leak what it had set up. A stream that needs more
        // gets a larger arena.
        for (size_t arena_size = size_t(1) << 18; arena_size <= (size_t(1) << 26); arena_size *= 4) {
            arena_.assign(arena_size, 0);
            stb_vorbis_alloc alloc{arena_.data(), static_cast<int>(arena_.size())};
            int error = 0;
            vorbis_ = stb_vorbis_open_memory(data, static_cast<int>(size), &error, &alloc);
            // Only a lack of memory is worth another round; for any other error a larger arena
            // would change nothing.
            if (vorbis_ || error != VORBIS_outofmem) {
                break;
            }
        }
        if (!vorbis_) {
            return MA_INVALID_FILE;
        }
        stb_vorbis_info info = stb_vorbis_get_info(vorbis_);
        if (info.channels < 1 || info.sample_rate < 1) {
            return MA_INVALID_FILE;
        }
        channels = info.channels;
        sample_rate = info.sample_rate;
        length = stb_vorbis_stream_length_in_samples(vorbis_);
        return MA_SUCCESS;
    }

    int64_t read(float * frames, int64_t count) override {
        int64_t total = 0;
        while (total < count) {
            // stb_vorbis counts floats in an int, so the frames asked for at once are capped. With
            // two channels that is 1073741823 frames, or 2147483646 floats, which just fits.
            int64_t want = std::min<int64_t>(count - total, INT_MAX / channels);
            int got = stb_vorbis_get_samples_float_interleaved(vorbis_, channels, frames + total * channels,
                                                               static_cast<int>(want * channels));
            // Ends the read with what has been gathered. This source never returns -1; a stream
            // that stops early looks like one that has ended.
            if (got <= 0) {
                break;
            }
            total += got;
        }
        return total;
    }

private:
    std::vector<unsigned char> file_bytes_;
    std::vector<char> arena_;
    stb_vorbis * vorbis_ = nullptr;
};

// Mixes interleaved frames of `in_ch` channels into `out_ch` (1 or 2).
// Mono output is the mean of all channels; stereo output from mono repeats
// the channel; stereo output from more channels puts channel 0 left and
// channel 1 right, with every further channel mixed equally into both.
void mix_channels(const float * in, int in_ch, float * out, int out_ch, int64_t frames) {
    // With equal counts the samples are already in place, and a plain copy avoids the mixing loop.
    if (in_ch == out_ch) {
        std::memcpy(out, in, sizeof(float) * static_cast<size_t>(frames * in_ch));
        return;
    }
    for (int64_t f = 0; f < frames; ++f) {
        const float * src = in + f * in_ch;
        if (out_ch == 1) {
            float sum = 0.0f;
            for (int c = 0; c < in_ch; ++c) {
                sum += src[c];
            }
            out[f] = sum / static_cast<float>(in_ch);
        } else if (in_ch == 1) {
            out[2 * f] = src[0];
            out[2 * f + 1] = src[0];
        } else {
            float extra = 0.0f;
            for (int c = 2; c < in_ch; ++c) {
                extra += src[c];
            }
            // Each side is the mean of its own channel and the shared ones. With three channels of
            // 0.6, 0.2 and 0.4, extra is 0.4 and share is 2, giving 0.5 left and 0.3 right.
            // Dividing keeps input within -1 to 1 inside that range.
            const float share = static_cast<float>(in_ch - 1);
            out[2 * f] = (src[0] + extra) / share;
            out[2 * f + 1] = (src[1] + extra) / share;
        }
    }
}

// The decoder: pulls source frames, mixes them to the output channels,
// resamples them, and hands out exactly the output frame count that the
// source frames decoded so far correspond to.
class pipeline {
public:
    // Source frames decoded per pull. This bounds the working buffers whatever the length of the
    // stream.
    static constexpr int64_t chunk_frames = 16384;

    // Takes over the source and must succeed before read() is called. Equal rates leave resampler_
    // null, which pull() takes as the sign to pass mixed frames straight on.
    ma_result init(std::unique_ptr<audio_source> src, ma_uint32 out_channels, ma_uint32 out_rate) {
        source_ = std::move(src);
        out_channels_ = static_cast<int>(out_channels);
        out_rate_ = out_rate;
        if (source_->sample_rate != out_rate) {
            soxr_error_t err = nullptr;
            soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
            // The resampler gets the output channel count because mixing comes first: a
            // six-channel source with mono output resamples one channel, not six.
            resampler_ = soxr_create(source_->sample_rate, out_rate, out_channels, &err, &io, &q, nullptr);
            if (!resampler_ || err) {
                return MA_ERROR;
            }
        }
        return MA_SUCCESS;
    }

    ~pipeline() {
        if (resampler_) {
            soxr_delete(resampler_);
        }
    }

    const audio_source & source() const { return *source_; }

    // Serves from pending_ and pulls more only when that is too short. A request for 1000 frames
    // may decode a whole chunk; the surplus waits for the next call.
    ma_result read(float * out, uint64_t count, uint64_t * delivered) {
        *delivered = 0;
        while (static_cast<uint64_t>(available()) < count && !finished_) {
            ma_result r = pull();
            if (r != MA_SUCCESS) {
                // Frames decoded before the failure are handed out first; the error is returned
                // only when there are none.
                if (available() == 0) {
                    return r;
                }
                break;
            }
        }
        uint64_t n = std::min<uint64_t>(count, static_cast<uint64_t>(available()));
        if (n == 0) {
            // nothing decoded (a stream damaged from its first frame): the
            // buffer may have no storage at all, and there is nothing to copy
            return MA_AT_END;
        }
        // offset_ counts frames and pending_ holds floats, hence the factor of the channel count.
        std::memcpy(out, pending_.data() + offset_ * out_channels_, sizeof(float) * n * out_channels_);
        offset_ += static_cast<int64_t>(n);
        *delivered = n;
        // The front is dropped once at least half of the buffer has been handed out. The part
        // moved down is then no larger than the part delivered, so the total cost of moving stays
        // in proportion to the output.
        if (offset_ > 0 && offset_ * 2 >= static_cast<int64_t>(pending_.size() / out_channels_)) {
            pending_.erase(pending_.begin(), pending_.begin() + offset_ * out_channels_);
            offset_ = 0;
        }
        return n > 0 ? MA_SUCCESS : MA_AT_END;
    }

private:
    int64_t available() const { return static_cast<int64_t>(pending_.size()) / out_channels_ - offset_; }

    void append(const float * frames, size_t n) {
        pending_.insert(pending_.end(), frames, frames + n * out_channels_);
        // Counts from the start of the stream and is not reduced when pending_ is compacted, since
        // pull() compares it with the total for the whole source.
        produced_ += n;
    }

    // Decodes one chunk of the source and appends its output frames; at the
    // end of the source it drains the resampler and settles the count.
    ma_result pull() {
        const int in_ch = source_->channels;
        in_.resize(static_cast<size_t>(chunk_frames * in_ch));
        int64_t got = source_->read(in_.data(), chunk_frames);
        if (got < 0) {
            // Corrupt data: keep what came before it, as for a short file.
            corrupt_ = true;
            // Treating the failure as the end lets the code below drain the resampler and settle
            // the count as usual.
            got = 0;
        }
        if (got > 0) {
            consumed_ += static_cast<uint64_t>(got);
            mixed_.resize(static_cast<size_t>(got * out_channels_));
            mix_channels(in_.data(), in_ch, mixed_.data(), out_channels_, got);
            if (!resampler_) {
                append(mixed_.data(), static_cast<size_t>(got));
                return MA_SUCCESS;
            }
            return resample(mixed_.data(), static_cast<size_t>(got));
        }
        if (resampler_) {
            // A null input tells the resampler that no more is coming. This must happen before the
            // count is settled, because the tail adds to produced_.
            ma_result r = resample(nullptr, 0);
            if (r != MA_SUCCESS) {
                return r;
            }
        }
        // Settle on the exact count for the frames decoded: the resampler's
        // own tail may be a frame short or long of it.
        uint64_t target = ma_calculate_frame_count_after_resampling(out_rate_, source_->sample_rate, consumed_);
        // 1000 frames from 44100 to 16000 Hz make 362.8, so the target is 363. If the resampler
        // made 364, one is removed; if it made 361, two silent frames are added. Without a
        // resampler the rates are equal and neither branch applies.
        if (produced_ > target) {
            // Only frames still waiting can be taken back, so the cut is limited to what is
            // available.
            uint64_t extra = std::min<uint64_t>(produced_ - target, static_cast<uint64_t>(available()));
            pending_.resize(pending_.size() - extra * out_channels_);
            produced_ -= extra;
        } else if (produced_ < target) {
            pending_.resize(pending_.size() + (target - produced_) * out_channels_, 0.0f);
            produced_ = target;
        }
        finished_ = true;
        // Damage after at least one decoded frame counts as a shorter stream; only a stream with
        // no usable frame reports corrupt data.
        return corrupt_ && consumed_ == 0 ? MA_INVALID_DATA : MA_SUCCESS;
    }

    // Feeds n frames (none: drain) through the resampler.
    ma_result resample(const float * frames, size_t n) {
        const double ratio = static_cast<double>(out_rate_) / source_->sample_rate;
        // Expected output plus some slack. 16384 frames from 44100 to 16000 Hz give 5944 + 256 =
        // 6200. While draining n is 0, so each round takes up to 256 frames.
        size_t room = static_cast<size_t>(static_cast<double>(n) * ratio) + 256;
        out_.resize(room * out_channels_);
        size_t fed = 0;
        for (;;) {
            size_t idone = 0, odone = 0;
            soxr_error_t err = soxr_process(resampler_, frames ? frames + fed * out_channels_ : nullptr, n - fed,
                                            frames ? &idone : nullptr, out_.data(), room, &odone);
            if (err) {
                return MA_ERROR;
            }
            append(out_.data(), odone);
            fed += idone;
            // When feeding, a completely filled out_ may mean that more output is waiting, so the
            // loop goes on even if all input has been taken. When draining, the first round
            // without output is the end.
            if (frames ? (fed >= n && odone < room) : odone == 0) {
                return MA_SUCCESS;
            }
        }
    }

    std::unique_ptr<audio_source> source_;
    soxr_t resampler_ = nullptr;
    int out_channels_ = 1;
    uint32_t out_rate_ = 0;
    // In order of use: source frames as decoded, the same frames in the output channels, resampled
    // frames, and finished frames waiting for the caller. The first three are overwritten on each
    // pull.
    std::vector<float> in_, mixed_, out_, pending_;
    int64_t offset_ = 0;     // frames of pending_ already handed out
    uint64_t consumed_ = 0;  // source frames decoded
    uint64_t produced_ = 0;  // output frames made
    bool finished_ = false;
    bool corrupt_ = false;
};

// out is set only on success. After a failure src is destroyed on return, which closes whatever
// the source had opened.
template <typename Source>
ma_result try_open(const char * path, const unsigned char * data, size_t size, std::unique_ptr<audio_source> & out) {
    auto src = std::make_unique<Source>();
    ma_result r = src->open(path, data, size);
    if (r == MA_SUCCESS) {
        out = std::move(src);
    }
    return r;
}

ma_result init_decoder(const char * path, const unsigned char * data, size_t size, const ma_decoder_config * config,
                       ma_decoder * decoder) {
    if (!decoder) {
        return MA_INVALID_ARGS;
    }
    *decoder = ma_decoder{};
    if (!config || config->format != ma_format_f32 || config->channels < 1 || config->channels > 2 ||
        config->sample_rate < 1 || (!path && !data)) {
        return MA_INVALID_ARGS;
    }
    try {
        unsigned char head[4] = {0, 0, 0, 0};
        size_t head_n = 0;
        if (data) {
            head_n = std::min<size_t>(size, 4);
            std::memcpy(head, data, head_n);
        } else {
            FILE * f = std::fopen(path, "rb");
            // Opening the file here first tells a path that cannot be opened from a file of the
            // wrong format, whichever source would read it.
            if (!f) {
                return MA_DOES_NOT_EXIST;
            }
            head_n = std::fread(head, 1, 4, f);
            std::fclose(f);
        }
        std::unique_ptr<audio_source> src;
        // The content decides, not the file extension: an Ogg file named .wav still goes to
        // stb_vorbis.
        ma_result r = starts_with_ogg(head, head_n) ? try_open<vorbis_source>(path, data, size, src)
                                                    : try_open<sndfile_source>(path, data, size, src);
        if (r != MA_SUCCESS) {
            return r;
        }
        auto pipe = std::make_unique<pipeline>();
        r = pipe->init(std::move(src), config->channels, config->sample_rate);
        if (r != MA_SUCCESS) {
            return r;
        }
        decoder->output_format = config->format;
        decoder->output_channels = config->channels;
        decoder->output_sample_rate = config->sample_rate;
        decoder->source_channels = static_cast<ma_uint32>(pipe->source().channels);
        decoder->source_sample_rate = pipe->source().sample_rate;
        // The record owns the pipeline from here until ma_decoder_uninit. Release comes last, so
        // an earlier failure still frees everything through the unique_ptr.
        decoder->impl = pipe.release();
        return MA_SUCCESS;
    } catch (const std::bad_alloc &) {
        return MA_OUT_OF_MEMORY;
    } catch (...) {
        return MA_ERROR;
    }
}

} // namespace

ma_decoder_config ma_decoder_config_init(ma_format format, ma_uint32 channels, ma_uint32 sample_rate) {
    return ma_decoder_config{format, channels, sample_rate};
}

ma_result ma_decoder_init_file(const char * path, const ma_decoder_config * config, ma_decoder * decoder) {
    if (!path) {
        return MA_INVALID_ARGS;
    }
    return init_decoder(path, nullptr, 0, config, decoder);
}

ma_result ma_decoder_init_memory(const void * data, size_t size, const ma_decoder_config * config,
                                 ma_decoder * decoder) {
    if (!data || size == 0) {
        // init_decoder is not reached on this path, so the record is cleared here to leave impl
        // null for a later uninit.
        if (decoder) {
            *decoder = ma_decoder{};
        }
        return data ? MA_INVALID_FILE : MA_INVALID_ARGS;
    }
    return init_decoder(nullptr, static_cast<const unsigned char *>(data), size, config, decoder);
}

ma_result ma_decoder_get_length_in_pcm_frames(ma_decoder * decoder, ma_uint64 * length) {
    if (!decoder || !decoder->impl || !length) {
        return MA_INVALID_ARGS;
    }
    *length = static_cast<pipeline *>(decoder->impl)->source().length;
    return MA_SUCCESS;
}

ma_uint64 ma_calculate_frame_count_after_resampling(ma_uint32 output_rate, ma_uint32 input_rate,
                                                   ma_uint64 frame_count) {
    if (output_rate == 0 || input_rate == 0) {
        return 0;
    }
    // 128-bit product: a 64-bit count times a 32-bit rate can overflow.
    unsigned __int128 scaled = static_cast<unsigned __int128>(frame_count) * output_rate;
    // Adding input_rate - 1 rounds up. For 44101 frames from 44100 to 16000 Hz, (705616000 +
    // 44099) / 44100 gives 16001.
    unsigned __int128 count = (scaled + input_rate - 1) / input_rate;
    return count > UINT64_MAX ? UINT64_MAX : static_cast<ma_uint64>(count);
}

ma_result ma_decoder_read_pcm_frames(ma_decoder * decoder, void * out, ma_uint64 frame_count,
                                     ma_uint64 * frames_read) {
    if (frames_read) {
        *frames_read = 0;
    }
    // A null buffer is accepted only for a request of zero frames, which then succeeds without
    // decoding.
    if (!decoder || !decoder->impl || (!out && frame_count > 0)) {
        return MA_INVALID_ARGS;
    }
    auto * pipe = static_cast<pipeline *>(decoder->impl);
    uint64_t total = 0;
    ma_result result = MA_SUCCESS;
    try {
        float * dst = static_cast<float *>(out);
        // Read in bounded steps so that one huge request does not make the
        // pipeline buffer the whole stream twice.
        while (total < frame_count) {
            uint64_t step = std::min<uint64_t>(frame_count - total, 1u << 20);
            uint64_t got = 0;
            result = pipe->read(dst + total * decoder->output_channels, step, &got);
            total += got;
            if (result != MA_SUCCESS || got < step) {
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        result = MA_OUT_OF_MEMORY;
    }
    if (frames_read) {
        *frames_read = total;
    }
    // Delivered frames outrank an error, so a caller that needs to know the outcome must read
    // again until nothing comes.
    if (total > 0) {
        return MA_SUCCESS;
    }
    return frame_count == 0 ? MA_SUCCESS : result == MA_SUCCESS ? MA_AT_END : result;
}

ma_result ma_decoder_uninit(ma_decoder * decoder) {
    if (!decoder) {
        return MA_INVALID_ARGS;
    }
    // Deleting null does nothing and impl is cleared afterwards, so a second call on the same
    // record is harmless.
    delete static_cast<pipeline *>(decoder->impl);
    decoder->impl = nullptr;
    return MA_SUCCESS;
}

const char * ma_result_description(ma_result result) {
    switch (result) {
        case MA_SUCCESS:         return "No error";
        case MA_ERROR:           return "Unknown error";
        case MA_INVALID_ARGS:    return "Invalid argument";
        case MA_OUT_OF_MEMORY:   return "Out of memory";
        case MA_DOES_NOT_EXIST:  return "Does not exist";
        case MA_INVALID_FILE:    return "Invalid file";
        case MA_TOO_BIG:         return "Too big";
        case MA_AT_END:          return "At end";
        case MA_INVALID_DATA:    return "Invalid data";
        case MA_NOT_IMPLEMENTED: return "Not implemented";
    }
    // Reached by a value that is none of the enumerators, such as an integer cast to the type.
    return "Unknown error";
}
