// Loading voice-activity models: the project's model through both entry
// points with the info lines, and damaged files (the seeds of the loader's
// fuzz target), each rejected with an error line and a null context.

#include "address-limit.h"
#include "log-capture.h"
#include "model-fixtures.h"
#include "vad-fixtures.h"

#include <unistd.h>

using namespace olvex_test;

namespace {

// Compares whole entries, so the function prefix and the final newline must match as well; a line
// that merely contains the text does not count.
bool has_line(const log_capture & log, const std::string & line) {
    for (const auto & l : log.lines()) {
        if (l.text == line) {
            return true;
        }
    }
    return false;
}

} // namespace

// Each block has its own log capture, so the lines of one load cannot satisfy the checks of the
// other.
TEST(OlvexVadLoad, ProjectModelThroughBothEntryPoints) {
    const std::string path = vad_model_path();
    {
        log_capture log;
        vad_ptr ctx(olvex_vad_init_from_file_with_params(path.c_str(), vad_one_thread()));
        ASSERT_NE(ctx, nullptr) << log.text();
        EXPECT_EQ(ctx->path_model, path);
        EXPECT_EQ(ctx->n_window, 512);
        EXPECT_EQ(ctx->n_context, 64);
        // The same 15 that the missing-record case below gets as its expected count when one
        // record is left out.
        EXPECT_EQ(ctx->model.n_loaded, 15);
        EXPECT_TRUE(log.errors().empty()) << log.text();
        const char * P = "olvex_vad_init_with_params: ";
        for (const std::string & line : {
                 "olvex_vad_init_from_file_with_params: loading VAD model from '" + path + "'\n",
                 std::string(P) + "model type: stft-cnn-lstm-vad\n",
                 std::string(P) + "model version: 1.0.0\n",
                 std::string(P) + "n_encoder_layers = 4\n",
                 std::string(P) + "encoder_in_channels[0] = 129\n",
                 std::string(P) + "encoder_in_channels[3] = 64\n",
                 std::string(P) + "encoder_out_channels[1] = 64\n",
                 std::string(P) + "encoder_out_channels[3] = 128\n",
                 std::string(P) + "lstm_input_size = 128\n",
                 std::string(P) + "lstm_hidden_size = 128\n",
                 std::string(P) + "final_conv_in = 128\n",
                 std::string(P) + "final_conv_out = 1\n",
                 std::string(P) + "model size    =    0.88 MB\n",
             }) {
            EXPECT_TRUE(has_line(log, line)) << line << "---\n" << log.text();
        }
        // Only the start of the line is compared, because the buffer size follows it.
        EXPECT_TRUE(log.contains("olvex_vad_init_context: compute buffer (VAD)   = ")) << log.text();
    }
    {
        // Through a caller's reader: same model, and the reader stays the caller's to close.
        const std::vector<uint8_t> bytes = vad_model_bytes();
        // Starts at -1, so that the 0 expected below can only come from the helper having stored
        // the reader's count.
        int closes = -1;
        log_capture log;
        vad_ptr ctx = vad_load_bytes(bytes, &closes);
        ASSERT_NE(ctx, nullptr) << log.text();
        EXPECT_EQ(closes, 0);
        // The reader entry point is given no file name, so the path stays empty.
        EXPECT_TRUE(ctx->path_model.empty());
        EXPECT_EQ(ctx->model.n_loaded, 15);
    }
}

TEST(OlvexVadLoad, MissingFileAndMissingPath) {
    // The cast gives the null the same type as the string literals; a bare nullptr would keep the
    // list's element type from being deduced.
    for (const char * path : { "/nonexistent/vad.bin", "", static_cast<const char *>(nullptr) }) {
        log_capture log;
        EXPECT_EQ(olvex_vad_init_from_file_with_params(path, vad_one_thread()), nullptr);
        const std::string shown = path ? path : "(null)";
        // Comparing the whole list also requires that the failed open gives one error line and no
        // more.
        EXPECT_EQ(log.errors(), std::vector<std::string>{
                                    "olvex_vad_init_from_file_with_params: failed to open VAD model '" + shown + "'\n"});
    }
    log_capture log;
    EXPECT_EQ(olvex_vad_init_with_params(nullptr, vad_one_thread()), nullptr);
    EXPECT_EQ(log.errors().size(), 1u);
    // Freeing a null context must do nothing; the test passes this point only if it does not
    // crash.
    olvex_vad_free(nullptr);
}

// Every variant of the fuzz corpus, replayed: the "ok-" ones load, the
// others give an error line and a null context without a crash or a leak.
TEST(OlvexVadLoad, SeedCorpusReplays) {
    // Two bases go through the same variants: a generated model and the project's own, parsed into
    // the writer's structure. The lambda uses EXPECT because it returns a value, which ASSERT does
    // not allow.
    for (const auto & base : { olvex_tools::vad_random(1), [] {
             olvex_tools::vad_file f;
             EXPECT_TRUE(olvex_tools::vad_parse(vad_model_bytes(), f));
             return f;
         }() }) {
        for (const auto & [name, bytes] : olvex_tools::vad_variants(base)) {
            SCOPED_TRACE(name);
            log_capture log;
            int closes = -1;
            vad_ptr ctx = vad_load_bytes(bytes, &closes);
            // Checked before the outcome is looked at, so a load rejected halfway must leave the
            // reader open just as a successful one does.
            EXPECT_EQ(closes, 0);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (name.rfind("ok-", 0) == 0) {
                ASSERT_NE(ctx, nullptr) << log.text();
                EXPECT_TRUE(log.errors().empty()) << log.text();
                // Whatever loaded also detects.
                std::vector<float> tone(1500, 0.1f);
                // With a window of 512 samples, 1500 samples make two full windows and a last one
                // of 476, so the filling of a short window runs too.
                EXPECT_TRUE(olvex_vad_detect_speech(ctx.get(), tone.data(), (int) tone.size()));
            } else {
                // EXPECT here lets the remaining variants run after a mismatch, while the ASSERT
                // above stops the test before a null context is used.
                EXPECT_EQ(ctx, nullptr);
                EXPECT_FALSE(log.errors().empty()) << log.text();
            }
        }
    }
}

TEST(OlvexVadLoad, EachDamageHasItsOwnLine) {
    const auto variants = olvex_tools::vad_variants(olvex_tools::vad_random(1));
    // Looks a variant up by name and returns a copy of its bytes. A name missing from the corpus
    // is recorded as a failure, so a renamed variant cannot drop out of the table unnoticed.
    auto bytes_of = [&](const std::string & name) {
        for (const auto & v : variants) {
            if (v.first == name) {
                return v.second;
            }
        }
        ADD_FAILURE() << "no variant " << name;
        return std::vector<uint8_t>();
    };
    const std::string P = "olvex_vad_init_with_params: ";
    // Names must match those of the variants, and messages are compared in full. Two of the
    // numbers can be worked out: the name length 34 in the n-dims-5 row is that of a name such as
    // '_model.encoder.0.reparam_conv.bias', and in the f32-for-f16 row n is 129 x 128 x 3 = 49536
    // values, giving 99072 bytes at two each and 198144 at four.
    struct {
        const char * name;
        std::string  error;
    } cases[] = {
        { "bad-magic", P + "invalid model data (bad magic)\n" },
        { "type-len-huge", P + "invalid model data (bad type length)\n" },
        { "layers-three", P + "invalid model data (the network needs 4 encoder layers)\n" },
        { "layers-huge", P + "invalid model data (the network needs 4 encoder layers)\n" },
        { "trunc-version", P + "invalid model data (truncated header)\n" },
        { "trunc-sizes", P + "invalid model data (truncated header)\n" },
        { "window-zero", P + "invalid model data (window too short for four STFT frames)\n" },
        { "window-300", P + "invalid model data (window too short for four STFT frames)\n" },
        { "hop-zero", P + "invalid model data (window too short for four STFT frames)\n" },
        { "channels-do-not-chain", P + "invalid model data (encoder channels do not chain as 129-128-64-64-128)\n" },
        { "lstm-64", P + "invalid model data (LSTM width is not 128)\n" },
        { "kernel-too-wide", P + "invalid model data (kernel size leaves no output position)\n" },
        { "n-dims-5", P + "invalid tensor record (n_dims = 5, name_len = 34)\n" },
        { "name-len-huge", P + "invalid tensor record (n_dims = 1, name_len = 2147483647)\n" },
        { "extent-negative", P + "invalid tensor record (extent 0 = -128)\n" },
        { "unknown-name", P + "unknown tensor '_model.encoder.9.reparam_conv.bias' in model file\n" },
        { "wrong-shape", P + "tensor '_model.decoder.rnn.weight_ih' has wrong shape in model file: got [128, 512, 1], "
                             "expected [512, 128, 1]\n" },
        // F32 data where F16 is expected: the tensor's 2n bytes against 4n.
        { "f32-for-f16", P + "tensor '_model.encoder.0.reparam_conv.weight' has wrong size in model file: "
                             "got 99072, expected 198144\n" },
        { "bf16-for-f16", P + "tensor '_model.encoder.0.reparam_conv.weight' has wrong type in model file: "
                              "got bf16, expected f16\n" },
        { "duplicate-record", P + "tensor '_model.encoder.1.reparam_conv.weight' appears twice in model file\n" },
        { "missing-record", P + "ERROR not all tensors loaded from model file - expected 15, got 14\n" },
        { "only-records-of-a-fifth-layer", P + "unknown tensor '_model.encoder.4.reparam_conv.bias' in model file\n" },
        { "trunc-data", P + "invalid model data (truncated tensor data)\n" },
        // a header without records: its weights would be whatever the buffers held
        { "header-only", P + "model file holds no weights (no tensor records after the header)\n" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        EXPECT_EQ(vad_load_bytes(bytes_of(c.name)), nullptr);
        // Must stop the case here, because the next line indexes the first error.
        ASSERT_FALSE(log.errors().empty());
        // Only the first line has to name the damage; further error lines may follow it.
        EXPECT_EQ(log.errors()[0], c.error);
    }
}

// When the weights cannot get memory the load fails with a null context,
// never a write through a tensor that has none. Memory is made scarce by a
// limit on the address space, in a child process.
TEST(OlvexVadLoad, WeightsWithoutMemoryFailTheLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__) || defined(__APPLE__)
    // The address and thread sanitizers reserve very large ranges of address space for themselves,
    // which does not go together with a tight limit on it.
    GTEST_SKIP() << "needs an enforced address-space limit on a native, unsanitized build";
#else
    const std::vector<uint8_t> bytes = vad_model_bytes();
    // Runs in the child, where a failed gtest check would not reach the parent, so the result is
    // an exit code: 0 when the load fails as it must, 10 when the warm-up load fails, 11 when the
    // limit cannot be set, 12 when the load succeeds in spite of the limit.
    auto child = [&]() -> int {
        // Drops every log line, so the expected failure prints nothing. The callback is set in the
        // child process and leaves the parent's logging as it was.
        olvex_log_set([](vorn_log_level, const char *, void *) {}, nullptr);
        // Warm up: a first load makes every lasting allocation of the process.
        if (vad_load_bytes(bytes) == nullptr) {
            return 10;
        }
        // The warm-up context is a temporary, already freed here, so the next load has to get its
        // buffers again. The value is 262144, set against about 0.88 MB of weights.
        if (!cap_address_space(256u << 10)) {
            return 11;
        }
        return vad_load_bytes(bytes) == nullptr ? 0 : 12;
    };
    // In the fast style the child is forked at the statement and runs it directly, so it already
    // has the model bytes read above and opens no file under the limit.
    GTEST_FLAG_SET(death_test_style, "fast");
    // _exit ends the child without running exit handlers or static destructors, which belong to
    // the parent's test run. The empty pattern accepts whatever the child writes to stderr, so the
    // exit code alone decides.
    EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
#endif
}
