// libFuzzer target: mutated model files through the loader that also makes
// the default state. Any crash, leak, hang or sanitizer report is a bug;
// a rejected file is the expected outcome for most inputs.

#include "olvex.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void quiet(vorn_log_level, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool once = [] {
        olvex_log_set(quiet, nullptr);
        return true;
    }();
    (void) once;

    olvex_context_params params = olvex_context_default_params();
    params.use_gpu = false;

    // The loader takes a mutable pointer; give it a copy of exactly size bytes.
    std::vector<uint8_t> copy(data, data + size);
    olvex_context * ctx = olvex_init_from_buffer_with_params(copy.data(), copy.size(), params);
    olvex_free(ctx);
    return 0;
}
