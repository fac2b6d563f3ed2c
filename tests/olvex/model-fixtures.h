#pragma once

// Model files for the speech-library tests: the project's demo model, the
// large F32 reference beside the repository, and generated ones.

#include "olvex.h"
#include "olvex-impl.h"
#include "olvex-model-writer.h"
#include "test-paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace olvex_test {

inline std::string demo_model_path() {
    return path_in(OLVEX_SOURCE_DIR, {"/models/demo.en-f16.bin"});
}

inline std::string refmodel_f32_path() {
    return path_in(OLVEX_REFMODEL_DIR, {"/model-f32.bin"});
}

inline bool file_exists(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return f.good();
}

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(f ? (size_t) f.tellg() : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char *>(bytes.data()), (std::streamsize) bytes.size());
    return bytes;
}

// Loading settings that work on any machine: flash attention on, DTW off.
inline olvex_context_params cpu_params() {
    olvex_context_params p = olvex_context_default_params();
    p.use_gpu = false;
    return p;
}

struct ctx_deleter {
    void operator()(olvex_context * ctx) const { olvex_free(ctx); }
};
struct state_deleter {
    void operator()(olvex_state * state) const { olvex_free_state(state); }
};
using ctx_ptr   = std::unique_ptr<olvex_context, ctx_deleter>;
using state_ptr = std::unique_ptr<olvex_state, state_deleter>;

inline ctx_ptr load_bytes(std::vector<uint8_t> & bytes, olvex_context_params params = cpu_params(), bool with_state = false) {
    return ctx_ptr(with_state ? olvex_init_from_buffer_with_params(bytes.data(), bytes.size(), params)
                              : olvex_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params));
}

// A spec without tensors loads the test way (allow_no_weights).
inline ctx_ptr load_spec(const olvex_tools::model_spec & spec, olvex_context_params params = cpu_params(), bool with_state = false) {
    params.allow_no_weights = params.allow_no_weights || !spec.write_tensors;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec);
    return load_bytes(bytes, params, with_state);
}

// A temporary file removed when the object goes.
class temp_file {
public:
    explicit temp_file(const std::string & stem) {
        char tmpl[] = "/tmp/olvex-test-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) {
            close(fd);
        }
        path_ = std::string(tmpl) + "-" + stem;
        std::rename(tmpl, path_.c_str());
    }
    ~temp_file() { std::remove(path_.c_str()); }
    const std::string & path() const { return path_; }

private:
    std::string path_;
};

} // namespace olvex_test
