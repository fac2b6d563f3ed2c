/*
 * Reads voice-activity material from under OLVEX_SOURCE_DIR into vectors and builds detection
 * contexts that free themselves. Bytes reach the library through a small in-memory reader whose
 * static functions fill the loader's callback table and get the reader back as their context
 * pointer. The resulting context goes to the detection helper, which copies the probabilities out.
 */
#pragma once

// Voice-activity test material: the project's model and clips, the
// probabilities of an independent computation of the detection graph, and
// loading from bytes.

#include "olvex.h"
#include "vad-impl.h"
#include "olvex-vad-writer.h"
#include "transcribe-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace olvex_test {

inline std::string vad_model_path() {
    return path_in(OLVEX_SOURCE_DIR, {"/models/vad-model.bin"});
}

inline std::vector<float> vad_clip(const std::string & name) {
    return read_wav_pcm16(path_in(OLVEX_SOURCE_DIR, {"/samples/vad/", name, ".wav"}));
}

// The file is raw 32-bit floats in the machine's own byte order, with no header. A file that
// cannot be opened gives an empty vector, not an error, so callers should check the size.
inline std::vector<float> vad_reference_probs(const std::string & name) {
    std::ifstream f(path_in(OLVEX_SOURCE_DIR, {"/tests/data/vad/probs-", name, ".f32"}), std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> p(raw.size() / 4);
    std::memcpy(p.data(), raw.data(), p.size() * 4);
    return p;
}

inline std::vector<uint8_t> vad_model_bytes() {
    std::ifstream f(vad_model_path(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct vad_deleter {
    void operator()(olvex_vad_context * c) const { olvex_vad_free(c); }
};
using vad_ptr = std::unique_ptr<olvex_vad_context, vad_deleter>;

// A reader over bytes that counts the calls of close (which the loader must not make).
struct vad_memory_reader {
    // Borrowed, so the vector must outlive the reader.
    const std::vector<uint8_t> * bytes;
    size_t offset = 0;
    int    closes = 0;

    static size_t read(void * ctx, void * out, size_t n) {
        auto * self = static_cast<vad_memory_reader *>(ctx);
        // With 10 bytes left, a request for 16 gives 10. The offset never passes the size, so the
        // subtraction cannot wrap.
        n = std::min(n, self->bytes->size() - self->offset);
        if (n > 0) {
            std::memcpy(out, self->bytes->data() + self->offset, n);
        }
        self->offset += n;
        return n;
    }
    static bool eof(void * ctx) {
        auto * self = static_cast<vad_memory_reader *>(ctx);
        return self->offset >= self->bytes->size();
    }
    static void close(void * ctx) { static_cast<vad_memory_reader *>(ctx)->closes++; }
};

inline olvex_vad_context_params vad_one_thread() {
    olvex_vad_context_params p = olvex_vad_default_context_params();
    p.n_threads = 1;
    return p;
}

inline vad_ptr vad_load_bytes(const std::vector<uint8_t> & bytes, int * closes = nullptr,
                              olvex_vad_context_params params = vad_one_thread()) {
    // The loader points at this local reader, so neither may be used after the return.
    vad_memory_reader r{ &bytes };
    olvex_model_loader loader = { &r, &vad_memory_reader::read, &vad_memory_reader::eof, &vad_memory_reader::close };
    vad_ptr ctx(olvex_vad_init_with_params(&loader, params));
    // Written for a failed load too, so tests can check the count whatever the outcome.
    if (closes != nullptr) {
        *closes = r.closes;
    }
    return ctx;
}

inline std::vector<float> vad_detect(olvex_vad_context * ctx, const std::vector<float> & samples) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // code below still runs.
    EXPECT_TRUE(olvex_vad_detect_speech(ctx, samples.data(), (int) samples.size()));
    const float * p = olvex_vad_probs(ctx);
    return std::vector<float>(p, p + olvex_vad_n_probs(ctx));
}

} // namespace olvex_test
