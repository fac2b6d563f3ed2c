#pragma once

// Locates the reference model, clip and oracle arrays for the numeric tests:
// the project's own copies first, then the shared kit beside the repository.
// Reads 16-bit PCM clips and raw float arrays.

#include "model-fixtures.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace refdata {

inline bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// First existing path of the candidates, or "" when none exists.
inline std::string find(std::initializer_list<std::string> candidates) {
    for (const auto & c : candidates) {
        if (exists(c)) return c;
    }
    return "";
}

inline std::string model_f16() {
    return find({olvex_test::path_in(OLVEX_SOURCE_DIR, {"/models/demo.en-f16.bin"}),
                 olvex_test::path_in(OLVEX_REFMODEL_DIR, {"/model-f16.bin"})});
}
inline std::string model_f32() { return find({olvex_test::path_in(OLVEX_REFMODEL_DIR, {"/model-f32.bin"})}); }
inline std::string clip01() {
    return find({olvex_test::path_in(OLVEX_SOURCE_DIR, {"/samples/clip01.wav"}),
                 olvex_test::path_in(OLVEX_REFMODEL_DIR, {"/clips/clip01.wav"})});
}
inline std::string oracle(const std::string & name) {
    return find({olvex_test::path_in(OLVEX_SOURCE_DIR, {"/tests/data/refmodel/", name}),
                 olvex_test::path_in(OLVEX_SOURCE_DIR, {"/tests/data/refmodel/oracle/", name}),
                 olvex_test::path_in(OLVEX_REFMODEL_DIR, {"/oracle/", name})});
}

inline std::vector<char> slurp(const std::string & path) {
    std::vector<char> bytes;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    fseek(f, 0, SEEK_END);
    bytes.resize((size_t) ftell(f));
    fseek(f, 0, SEEK_SET);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    fclose(f);
    return bytes;
}

inline std::vector<float> floats(const std::string & path) {
    const std::vector<char> bytes = slurp(path);
    std::vector<float> v(bytes.size() / 4);
    if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Mono 16-bit PCM WAV samples scaled by 1/32768; empty when unreadable.
inline std::vector<float> wav_pcm16(const std::string & path) {
    const std::vector<char> w = slurp(path);
    std::vector<float> s;
    size_t p = 12;
    while (p + 8 <= w.size()) {
        uint32_t size;
        memcpy(&size, &w[p + 4], 4);
        if (memcmp(&w[p], "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, w.size() - p - 8) / 2;
            s.resize(n);
            for (size_t i = 0; i < n; i++) {
                int16_t v;
                memcpy(&v, &w[p + 8 + 2 * i], 2);
                s[i] = v / 32768.0f;
            }
            break;
        }
        p += 8 + size + (size & 1);
    }
    return s;
}

// Tests that encode a whole window skip under an emulator, where one encode
// takes minutes.
#if defined(OLVEX_TEST_EMULATED)
#define OLVEX_SKIP_ENCODING_UNDER_EMULATION() GTEST_SKIP() << "encoding is too slow under the emulator"
#else
#define OLVEX_SKIP_ENCODING_UNDER_EMULATION() (void) 0
#endif

// A model loaded for the CPU with its default state; null when the path is
// empty or the load fails.
inline olvex_test::ctx_ptr load(const std::string & path, bool flash = true) {
    if (path.empty()) return nullptr;
    olvex_context_params cp = olvex_test::cpu_params();
    cp.flash_attn = flash;
    return olvex_test::ctx_ptr(olvex_init_from_file_with_params(path.c_str(), cp));
}

}  // namespace refdata
