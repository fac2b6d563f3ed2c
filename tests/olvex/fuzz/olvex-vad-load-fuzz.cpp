// libFuzzer target: mutated voice-activity model files through the loader,
// and a short detection on every file it accepts. Any crash, leak, hang or
// sanitizer report is a bug; a rejected file is the expected outcome for
// most inputs.

#include "olvex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void quiet(vorn_log_level, const char *, void *) {}

struct memory_reader {
    const uint8_t * data;
    size_t          size;
    size_t          offset;

    static size_t read(void * ctx, void * out, size_t n) {
        auto * self = static_cast<memory_reader *>(ctx);
        n = std::min(n, self->size - self->offset);
        if (n > 0) {
            std::memcpy(out, self->data + self->offset, n);
        }
        self->offset += n;
        return n;
    }
    static bool eof(void * ctx) {
        auto * self = static_cast<memory_reader *>(ctx);
        return self->offset >= self->size;
    }
    static void close(void *) {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool once = [] {
        olvex_log_set(quiet, nullptr);
        return true;
    }();
    (void) once;

    memory_reader mr = { data, size, 0 };
    olvex_model_loader loader = { &mr, &memory_reader::read, &memory_reader::eof, &memory_reader::close };
    olvex_vad_context_params params = olvex_vad_default_context_params();
    params.n_threads = 1;
    olvex_vad_context * vctx = olvex_vad_init_with_params(&loader, params);
    if (vctx != nullptr) {
        std::vector<float> tone(1200);
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = 0.3f * std::sin(0.05f * (float) i);
        }
        if (olvex_vad_detect_speech(vctx, tone.data(), (int) tone.size())) {
            olvex_vad_free_segments(olvex_vad_segments_from_probs(vctx, olvex_vad_default_params()));
        }
    }
    olvex_vad_free(vctx);
    return 0;
}
