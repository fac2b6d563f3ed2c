// Damaged model files: each fails with its own error line followed by
// "failed to load model", returns null, closes the reader once and leaks
// nothing (the ASan build checks the last part).

#include "log-capture.h"
#include "model-fixtures.h"

#include <cstring>
#include <stdexcept>

using namespace olvex_test;
using olvex_tools::corruption;
using olvex_tools::model_layout;
using olvex_tools::model_spec;

namespace {

const std::string k_failed = "olvex_init_with_params_no_state: failed to load model\n";

// A smaller model than the unit shape, so the many truncation points stay quick.
model_spec small_spec() {
    model_spec s = olvex_tools::spec_unit();
    s.n_audio_layer = 1;
    s.n_text_layer = 1;
    return s;
}

// Loads bytes and expects the failure: null, exactly the given first error
// line (when not empty), then "failed to load model" as the last error.
void expect_rejected(std::vector<uint8_t> bytes, const std::string & first_error, const std::string & what,
                     olvex_context_params params = cpu_params()) {
    SCOPED_TRACE(what);
    log_capture log;
    ctx_ptr ctx = load_bytes(bytes, params, /*with_state=*/true);
    EXPECT_EQ(ctx, nullptr);
    const auto errors = log.errors();
    ASSERT_GE(errors.size(), 2u) << log.text();
    if (!first_error.empty()) {
        EXPECT_EQ(errors[0], first_error);
    }
    EXPECT_EQ(errors.back(), k_failed);
}

std::vector<uint8_t> damaged(corruption d, int record = 0, int32_t value_i = 0, size_t offset = 0) {
    model_spec s = small_spec();
    s.damage = d;
    s.record = record;
    s.value_i = value_i;
    s.offset = offset;
    return olvex_tools::model_bytes(s);
}

} // namespace

TEST(OlvexModelDamage, EachDamagedRecordFailsWithItsOwnLine) {
    model_layout layout;
    olvex_tools::model_bytes(small_spec(), &layout);
    const std::string conv1 = layout.names[1]; // encoder.conv1.weight, F16 {3, 8, 32}
    ASSERT_EQ(conv1, "encoder.conv1.weight");

    struct { const char * what; std::vector<uint8_t> bytes; std::string error; } cases[] = {
        { "bad magic", damaged(corruption::bad_magic),
          "olvex_model_load: invalid model data (bad magic)\n" },
        { "n_dims 0", damaged(corruption::n_dims, 2, 0),
          "olvex_model_load: invalid tensor record (n_dims = 0, name_len = 18)\n" },
        { "n_dims 5", damaged(corruption::n_dims, 2, 5),
          "olvex_model_load: invalid tensor record (n_dims = 5, name_len = 18)\n" },
        { "negative name length", damaged(corruption::name_len_negative, 1),
          "olvex_model_load: invalid tensor record (n_dims = 3, name_len = -1)\n" },
        { "huge name length", damaged(corruption::name_len_huge, 1),
          "olvex_model_load: invalid tensor record (n_dims = 3, name_len = 2147483647)\n" },
        { "negative extent", damaged(corruption::extent_negative, 2),
          "olvex_model_load: invalid tensor record (extent 0 = -1)\n" },
        { "unknown name", damaged(corruption::unknown_name, 4),
          "olvex_model_load: unknown tensor 'decoder.nonexistent' in model file\n" },
        { "wrong shape", damaged(corruption::wrong_shape, 0),
          "olvex_model_load: tensor 'encoder.positional_embedding' has wrong shape in model file: got [32, 24, 1], expected [24, 32, 1]\n" },
        // F32 data where F16 is expected: the tensor's 2n bytes against 4n.
        { "F32 stored for F16", damaged(corruption::ttype, 1, 0),
          "olvex_model_load: tensor 'encoder.conv1.weight' has wrong size in model file: got 1536, expected 3072\n" },
        // Same size, other type: only the type comparison catches it.
        { "BF16 stored for F16", damaged(corruption::ttype, 1, VORN_TYPE_BF16),
          "olvex_model_load: tensor 'encoder.conv1.weight' has wrong type in model file: got bf16, expected f16\n" },
        { "type out of range", damaged(corruption::ttype, 2, 99),
          "olvex_model_load: tensor 'encoder.conv1.bias' has invalid type 99 in model file\n" },
        { "retired type", damaged(corruption::ttype, 2, 4),
          "olvex_model_load: tensor 'encoder.conv1.bias' has invalid type 4 in model file\n" },
        { "duplicate record", damaged(corruption::duplicate_record, 4),
          "olvex_model_load: tensor 'encoder.conv2.bias' appears twice in model file\n" },
        { "missing record", damaged(corruption::missing_record, 4),
          "olvex_model_load: ERROR not all tensors loaded from model file - expected 50, got 49\n" },
        { "negative vocabulary entry length", damaged(corruption::entry_len_negative, 300),
          "olvex_model_load: invalid vocabulary entry 300 (length -2147483648)\n" },
        { "huge vocabulary entry length", damaged(corruption::entry_len_huge, 300),
          "olvex_model_load: unexpected end of model file\n" },
    };
    for (auto & c : cases) {
        expect_rejected(c.bytes, c.error, c.what);
    }
}

TEST(OlvexModelDamage, WrongElementCountPrintsBothShapes) {
    // A record with an extra extent of 2 holds twice the elements.
    model_spec s = small_spec();
    s.damage = corruption::n_dims;
    s.record = 5; // encoder.ln_post.weight {32}: a second extent of 1 keeps the count
    s.value_i = 2;
    std::vector<uint8_t> ok_bytes = olvex_tools::model_bytes(s);
    log_capture log;
    EXPECT_NE(load_bytes(ok_bytes), nullptr) << "a trailing extent of 1 changes nothing";

    model_layout layout;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(small_spec(), &layout);
    // encoder.conv1.bias is stored as {1, 32}: make it {2, 32}.
    const size_t at = layout.records[2] + 12;
    int32_t two = 2;
    memcpy(&bytes[at], &two, 4);
    log.clear();
    ctx_ptr ctx = load_bytes(bytes);
    EXPECT_EQ(ctx, nullptr);
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 3u) << log.text();
    EXPECT_EQ(errors[0], "olvex_model_load: tensor 'encoder.conv1.bias' has wrong size in model file\n");
    EXPECT_EQ(errors[1], "olvex_model_load: shape: [2, 32, 1], expected: [1, 32, 1]\n");
    EXPECT_EQ(errors[2], k_failed);
}

TEST(OlvexModelDamage, TruncationAnywhereFails) {
    model_layout layout;
    const std::vector<uint8_t> full = olvex_tools::model_bytes(small_spec(), &layout);

    // Every byte of the header and the filter bank's head, both sides of each
    // section boundary, every byte of the first record's header, inside each
    // record's data, and the last bytes of the file.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < 72; ++i) cuts.push_back(i);
    for (size_t b : {layout.filters, layout.vocab, layout.tensors}) {
        for (size_t d = 0; d < 8; ++d) {
            cuts.push_back(b - 4 + d);
        }
    }
    cuts.push_back(layout.vocab + 4 + 4000);
    for (size_t i = layout.records[0]; i < layout.record_data[0]; ++i) cuts.push_back(i + 1);
    for (size_t r = 0; r < layout.records.size(); r += 7) {
        cuts.push_back(layout.records[r] + 5);
        cuts.push_back(layout.record_data[r] + 1);
    }
    for (size_t d = 1; d <= 5; ++d) cuts.push_back(full.size() - d);

    for (size_t cut : cuts) {
        if (cut == 0 || cut >= full.size()) {
            continue; // an empty file is tested below
        }
        std::vector<uint8_t> bytes(full.begin(), full.begin() + cut);
        expect_rejected(bytes, "", "cut at " + std::to_string(cut));
    }
}

TEST(OlvexModelDamage, EmptyFileAndCutRightAfterARecordHeaderFail) {
    expect_rejected({}, "olvex_model_load: unexpected end of model file\n", "empty");

    model_layout layout;
    const std::vector<uint8_t> full = olvex_tools::model_bytes(small_spec(), &layout);
    // Nothing of the first record but its three header fields: not an empty
    // model (read the test way, so that the file's length does not stop it first).
    std::vector<uint8_t> bytes(full.begin(), full.begin() + layout.records[0] + 12);
    olvex_context_params params = cpu_params();
    params.allow_no_weights = true;
    expect_rejected(bytes, "olvex_model_load: unexpected end of model file\n", "header only", params);
}

// A header whose sizes the file cannot hold fails before anything is sized
// from it, naming the field with the largest share; a file without weights
// fails unless loaded the test way.
TEST(OlvexModelDamage, HeaderSizesBeyondTheFileAndFilesWithoutWeightsFail) {
    const std::string beyond = "olvex_model_load: invalid hyper-parameter ";
    struct { const char * what; std::function<void(model_spec &)> edit; std::string error; } cases[] = {
        // a vocabulary of 2^20 tokens, a state of 2048 and 8 layers, and no tensor data
        { "vocabulary and state without data", [](model_spec & s) {
              s.n_vocab = 1 << 20; s.n_audio_state = s.n_text_state = 2048; s.n_audio_head = s.n_text_head = 8;
              s.n_audio_layer = s.n_text_layer = 8; s.n_words = 100; s.write_tensors = false; },
          beyond + "n_vocab = 1048576: the header implies at least " },
        { "many encoder layers", [](model_spec & s) { s.n_audio_layer = 1024; s.write_tensors = false; },
          beyond + "n_audio_layer = 1024: the header implies at least " },
        { "long audio context", [](model_spec & s) { s.n_audio_ctx = 65536; s.write_tensors = false; },
          beyond + "n_audio_ctx = 65536: the header implies at least " },
        { "cut where the weights start", [](model_spec & s) { s.write_tensors = false; },
          beyond + "n_vocab = 51864: the header implies at least " },
        // a header whose weights are no larger than its vocabulary
        { "no tensor records", [](model_spec & s) {
              s.n_audio_state = s.n_text_state = 1; s.n_audio_head = s.n_text_head = 1; s.n_audio_ctx = 1;
              s.n_text_ctx = 1; s.n_mels = 1; s.write_tensors = false; },
          "olvex_model_load: model file holds no weights (no tensor records after the header)\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        model_spec s = small_spec();
        c.edit(s);
        std::vector<uint8_t> bytes = olvex_tools::model_bytes(s);
        for (bool from_file : {false, true}) {
            log_capture log;
            ctx_ptr ctx;
            if (from_file) {
                temp_file file("header.bin");
                FILE * f = fopen(file.path().c_str(), "wb");
                ASSERT_NE(f, nullptr);
                fwrite(bytes.data(), 1, bytes.size(), f);
                fclose(f);
                ctx.reset(olvex_init_from_file_with_params(file.path().c_str(), cpu_params()));
            } else {
                ctx = load_bytes(bytes, cpu_params(), /*with_state=*/true);
            }
            EXPECT_EQ(ctx, nullptr);
            const auto errors = log.errors();
            ASSERT_EQ(errors.size(), 2u) << log.text();
            EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error) << errors[0];
            EXPECT_EQ(errors[1], k_failed);
        }
        // the test way loads it (unless the weights cannot be had)
        if (s.n_vocab < (1 << 20) && s.n_audio_layer < 1024) {
            olvex_context_params params = cpu_params();
            params.allow_no_weights = true;
            EXPECT_NE(load_bytes(bytes, params), nullptr);
        }
    }
}

TEST(OlvexModelDamage, TruncatedFileThroughTheFileReaderFails) {
    // The file reader must report the bytes it really read: a file that ends
    // inside the last tensor's data is not a complete model.
    model_layout layout;
    std::vector<uint8_t> full = olvex_tools::model_bytes(small_spec(), &layout);
    temp_file file("cut.bin");
    {
        FILE * f = fopen(file.path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(full.data(), 1, full.size() - 3, f);
        fclose(f);
    }
    log_capture log;
    ctx_ptr ctx(olvex_init_from_file_with_params(file.path().c_str(), cpu_params()));
    EXPECT_EQ(ctx, nullptr);
    const auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u) << log.text();
    EXPECT_EQ(errors[0], "olvex_model_load: unexpected end of model file\n");
    EXPECT_EQ(errors[1], k_failed);
}

TEST(OlvexModelDamage, InsaneHyperParametersFailBeforeAnyAllocation) {
    struct { const char * what; std::function<void(model_spec &)> edit; std::string error; } cases[] = {
        { "zero audio heads", [](model_spec & s) { s.n_audio_head = 0; },
          "olvex_model_load: invalid hyper-parameter n_audio_head = 0 (expected 1 to 65536)\n" },
        { "negative text context", [](model_spec & s) { s.n_text_ctx = -5; },
          "olvex_model_load: invalid hyper-parameter n_text_ctx = -5 (expected 1 to 65536)\n" },
        { "zero layers", [](model_spec & s) { s.n_text_layer = 0; },
          "olvex_model_load: invalid hyper-parameter n_text_layer = 0 (expected 1 to 1024)\n" },
        { "absurd vocabulary", [](model_spec & s) { s.n_vocab = 0x7fffffff; s.n_words = 10; },
          "olvex_model_load: invalid hyper-parameter n_vocab = 2147483647 (expected 1 to 1048576)\n" },
        { "absurd state", [](model_spec & s) { s.n_audio_state = s.n_text_state = 1 << 30; },
          "olvex_model_load: invalid hyper-parameter n_audio_state = 1073741824 (expected 1 to 65536)\n" },
        { "heads not dividing the state", [](model_spec & s) { s.n_text_head = 3; },
          "olvex_model_load: invalid hyper-parameters: state 32 / 2 heads (audio), 32 / 3 heads (text)\n" },
        { "audio and text widths differ", [](model_spec & s) { s.n_text_state = 64; },
          "olvex_model_load: invalid hyper-parameters: n_audio_state 32 differs from n_text_state 64\n" },
        { "no room for special tokens", [](model_spec & s) { s.n_vocab = 50000; s.n_words = 100; },
          "olvex_model_load: invalid hyper-parameters: n_vocab 50000 leaves no room for the special tokens (beg = 50363)\n" },
        { "vocabulary ending at the first timestamp", [](model_spec & s) { s.n_vocab = 50363; s.n_words = 100; },
          "olvex_model_load: invalid hyper-parameters: n_vocab 50363 leaves no room for the special tokens (beg = 50363)\n" },
        { "filter bank disagrees with n_mels", [](model_spec & s) { s.n_mel = 9; },
          "olvex_model_load: invalid mel filter bank 9 x 201 (expected 8 bands of at most 400 bins)\n" },
        { "filter bank too wide", [](model_spec & s) { s.n_fft = 401; },
          "olvex_model_load: invalid mel filter bank 8 x 401 (expected 8 bands of at most 400 bins)\n" },
        { "negative filter width", [](model_spec & s) { s.n_fft = -1; },
          "olvex_model_load: invalid mel filter bank 8 x -1 (expected 8 bands of at most 400 bins)\n" },
        { "more words than n_vocab", [](model_spec & s) { s.n_words = s.n_vocab + 1; s.write_tensors = false; },
          "olvex_model_load: invalid vocabulary size 51865 (n_vocab = 51864)\n" },
        { "negative word count", [](model_spec & s) { s.n_words = 0; },
          "" }, // replaced below
        { "unknown file type", [](model_spec & s) { s.ftype = 5; },
          "olvex_model_load: invalid model (bad ftype value 5)\n" },
        { "negative file type", [](model_spec & s) { s.ftype = -1; },
          "olvex_model_load: invalid model (bad ftype value -1)\n" },
        { "quantised rows not whole blocks", [](model_spec & s) { s.ftype = 12; s.write_tensors = false; },
          "olvex_model_load: invalid hyper-parameters: widths 32, 32 are not multiples of the q4_K block size 256\n" },
    };
    for (auto & c : cases) {
        if (c.error.empty()) {
            continue;
        }
        model_spec s = small_spec();
        c.edit(s);
        // a file without weights reaches the later checks only the test way
        olvex_context_params params = cpu_params();
        params.allow_no_weights = !s.write_tensors;
        expect_rejected(olvex_tools::model_bytes(s), c.error, c.what, params);
    }

    // A negative word count, patched into an otherwise sound file.
    model_layout layout;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(small_spec(), &layout);
    const int32_t minus = -7;
    memcpy(&bytes[layout.vocab], &minus, 4);
    expect_rejected(bytes, "olvex_model_load: invalid vocabulary size -7 (n_vocab = 51864)\n", "negative word count");
}

TEST(OlvexModelDamage, WeightBufferThatCannotBeAllocatedFails) {
    // Sane-looking sizes whose weights need about 100 TB.
    model_spec s = small_spec();
    s.n_audio_state = s.n_text_state = 65536;
    s.n_audio_head = s.n_text_head = 64;
    s.n_audio_layer = 1024;
    s.write_tensors = false;
    log_capture log;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(s);
    // the test way, or the file's length would stop it first
    olvex_context_params params = cpu_params();
    params.allow_no_weights = true;
    ctx_ptr ctx = load_bytes(bytes, params);
    EXPECT_EQ(ctx, nullptr);
    const auto errors = log.errors();
    ASSERT_GE(errors.size(), 2u) << log.text();
    EXPECT_EQ(errors[errors.size() - 2], "olvex_init_with_params_no_state: failed to allocate weight buffer (CPU)\n");
    EXPECT_EQ(errors.back(), k_failed);
}

namespace {

// A reader that throws, as a C++ caller's reader might.
struct throwing_reader {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t throw_at = 0;
    int closes = 0;

    static size_t read(void * ctx, void * out, size_t n) {
        auto * r = static_cast<throwing_reader *>(ctx);
        if (r->pos + n > r->throw_at) {
            throw std::runtime_error("disk on fire");
        }
        memcpy(out, r->bytes.data() + r->pos, n);
        r->pos += n;
        return n;
    }
    static bool eof(void * ctx) {
        auto * r = static_cast<throwing_reader *>(ctx);
        return r->pos >= r->bytes.size();
    }
    static void close(void * ctx) { static_cast<throwing_reader *>(ctx)->closes++; }
};

} // namespace

TEST(OlvexModelDamage, ExceptionFromTheReaderIsCaughtAtTheBoundary) {
    model_layout layout;
    throwing_reader r;
    r.bytes = olvex_tools::model_bytes(small_spec(), &layout);
    for (size_t at : {size_t(10), layout.vocab + 100, layout.record_data[3] + 2}) {
        r.pos = 0;
        r.throw_at = at;
        r.closes = 0;
        olvex_model_loader loader = { &r, &throwing_reader::read, &throwing_reader::eof, &throwing_reader::close };
        log_capture log;
        EXPECT_EQ(olvex_init_with_params(&loader, cpu_params()), nullptr);
        EXPECT_EQ(r.closes, 1);
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 2u) << log.text();
        EXPECT_EQ(errors[0], "olvex_init_with_params_no_state: disk on fire\n");
        EXPECT_EQ(errors[1], k_failed);
    }
}

TEST(OlvexModelDamage, NullReaderAndNullBufferFail) {
    log_capture log;
    EXPECT_EQ(olvex_init_with_params(nullptr, cpu_params()), nullptr);
    EXPECT_EQ(olvex_init_from_buffer_with_params(nullptr, 100, cpu_params()), nullptr);
    EXPECT_EQ(log.errors().size(), 2u) << log.text();
}
