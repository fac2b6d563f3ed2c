#pragma once

// Writes speech-model files of any shape for tests, benchmarks and the fuzz
// corpus: any hyper-parameters, F32 or F16 weights (any other file type
// gets bytes of the right size), random or constant values, and each kind
// of damage the loader must reject.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace olvex_tools {

enum class fill_kind {
    random,   // uniform in [-scale, scale], reproducible from seed
    constant, // every weight equals value
};

enum class corruption {
    none,
    bad_magic,          // magic word replaced
    truncate,           // the file ends after `offset` bytes
    n_dims,             // record `record` stores n_dims = `value`
    name_len_negative,  // record `record` stores name_len = -1
    name_len_huge,      // record `record` stores name_len = 0x7fffffff
    entry_len_negative, // vocabulary entry `record` stores length 0x80000000
    entry_len_huge,     // vocabulary entry `record` stores length 0x7ffffff0
    ttype,              // record `record` stores type `value`, data sized for that type
    extent_negative,    // record `record` stores its first extent negated
    duplicate_record,   // record `record` written twice
    missing_record,     // record `record` left out
    unknown_name,       // record `record` named "decoder.nonexistent"
    wrong_shape,        // record `record` stores its first two extents swapped
};

struct model_spec {
    // header, in file order (ftype is stored as given: add 1000 × version)
    int32_t n_vocab       = 51864;
    int32_t n_audio_ctx   = 1500;
    int32_t n_audio_state = 384;
    int32_t n_audio_head  = 6;
    int32_t n_audio_layer = 4;
    int32_t n_text_ctx    = 448;
    int32_t n_text_state  = 384;
    int32_t n_text_head   = 6;
    int32_t n_text_layer  = 4;
    int32_t n_mels        = 80;
    int32_t ftype         = 1;

    // filter bank: n_mel rows of n_fft; n_mel < 0 means n_mels
    int32_t n_mel = -1;
    int32_t n_fft = 201;

    // stored vocabulary entries; < 0 means n_vocab - 1608 (as an English file)
    int32_t n_words = -1;

    fill_kind fill  = fill_kind::random;
    float     value = 0.0f; // constant fill
    float     scale = 0.05f;
    uint32_t  seed  = 1;

    bool write_tensors = true;

    corruption damage = corruption::none;
    int        record = 0;  // which record or vocabulary entry the damage hits
    int32_t    value_i = 0; // n_dims or type for those kinds of damage
    size_t     offset = 0;  // truncation point
};

// Where things start in a written file (offsets in bytes).
struct model_layout {
    size_t filters = 0;       // n_mel field
    size_t vocab = 0;         // n_words field
    size_t tensors = 0;       // first tensor record
    size_t end = 0;           // total size
    std::vector<size_t> records;     // start of each record
    std::vector<size_t> record_data; // start of each record's data
    std::vector<std::string> names;  // name of each record
};

// One tensor of a model: name, extents (ne[0] first) and stored type.
struct tensor_desc {
    std::string          name;
    std::vector<int64_t> ne;
    int32_t              type;
};

// The tensors of a model in loader order (empty when the sizes cannot describe one).
std::vector<tensor_desc> model_tensors(const model_spec & spec);

// Streams the file to sink; the returned layout describes what was written.
model_layout write_model(const model_spec & spec, const std::function<void(const void *, size_t)> & sink);

// The whole file in memory.
std::vector<uint8_t> model_bytes(const model_spec & spec, model_layout * layout = nullptr);

// Writes the file; false when it cannot be written.
bool write_model_file(const model_spec & spec, const std::string & path, model_layout * layout = nullptr);

// Shapes used by tests and benchmarks.
model_spec spec_unit();   // a few thousand weights per matrix: fast unit tests
model_spec spec_tiny();   // 4 × 384
model_spec spec_base();   // 6 × 512
model_spec spec_small();  // 12 × 768

} // namespace olvex_tools
