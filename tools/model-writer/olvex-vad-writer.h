#pragma once

// Voice-activity model files for tests, benchmarks and the fuzz corpus: a
// file read into its parts, written back byte for byte, and the named
// damaged variants the loader must reject (or, for a few, accept).

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace olvex_tools {

struct vad_record {
    int32_t              ttype = 0;
    std::vector<int32_t> ne;      // n_dims extents, ne0 first
    std::string          name;
    std::vector<uint8_t> data;
};

struct vad_file {
    uint32_t    magic = 0x766F726E;
    std::string type  = "stft-cnn-lstm-vad";
    int32_t     version[3] = { 1, 0, 0 };
    int32_t     n_window  = 512;
    int32_t     n_context = 64;
    std::vector<std::array<int32_t, 3>> layers = { { 129, 128, 3 }, { 128, 64, 3 }, { 64, 64, 3 }, { 64, 128, 3 } };
    int32_t     lstm_input_size  = 128;
    int32_t     lstm_hidden_size = 128;
    int32_t     final_conv_in    = 128;
    int32_t     final_conv_out   = 1;
    std::vector<vad_record> records;
};

// The file's bytes, exactly as the format lays them out.
std::vector<uint8_t> vad_bytes(const vad_file & f);

// Reads a well-formed file; false when the bytes are not one.
bool vad_parse(const std::vector<uint8_t> & bytes, vad_file & out);

// A model of the detection graph's shape with reproducible random weights.
vad_file vad_random(uint32_t seed);

// Named variants of base: "ok-..." ones load, every other one is rejected.
std::vector<std::pair<std::string, std::vector<uint8_t>>> vad_variants(const vad_file & base);

} // namespace olvex_tools
