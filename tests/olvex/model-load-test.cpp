// Loading model files through every entry point: the demo model, the F32
// reference, generated shapes, and the vocabulary naming of missing tokens.

#include "log-capture.h"
#include "model-fixtures.h"

#include <cstring>
#include <functional>

using namespace olvex_test;
using olvex_tools::model_spec;

namespace {

// Every info line the loader prints for the demo model, in order.
const char * k_demo_lines[] = {
    "olvex_model_load: loading model\n",
    "olvex_model_load: n_vocab       = 51864\n",
    "olvex_model_load: n_audio_ctx   = 1500\n",
    "olvex_model_load: n_audio_state = 256\n",
    "olvex_model_load: n_audio_head  = 4\n",
    "olvex_model_load: n_audio_layer = 3\n",
    "olvex_model_load: n_text_ctx    = 448\n",
    "olvex_model_load: n_text_state  = 256\n",
    "olvex_model_load: n_text_head   = 4\n",
    "olvex_model_load: n_text_layer  = 3\n",
    "olvex_model_load: n_mels        = 80\n",
    "olvex_model_load: ftype         = 1\n",
    "olvex_model_load: qntvr         = 0\n",
    "olvex_model_load: type          = 0 (unknown)\n",
    "olvex_model_load: adding 1608 extra tokens\n",
    "olvex_model_load: n_langs       = 99\n",
};

// The index of each wanted line in the log, in order; fails when one is missing.
void expect_lines_in_order(const log_capture & log, const std::vector<std::string> & wanted) {
    const auto lines = log.lines();
    // The cursor only moves forward, so lines the caller did not ask for may stand between two
    // wanted ones, but a wanted line found before its predecessor does not count. A text wanted
    // twice must also be logged twice.
    size_t at = 0;
    for (const auto & w : wanted) {
        while (at < lines.size() && lines[at].text != w) {
            ++at;
        }
        // A fatal assertion leaves only this helper, which must therefore return void. The calling
        // test carries on with its later checks.
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << w;
        ++at;
    }
}

} // namespace

// Loads the demo model without a state, then checks the same load three ways: the log text, the
// public getters, and the fields of the context itself.
TEST(OlvexModelLoad, DemoModelLogsItsFiguresAndPlacesEveryWeight) {
    // Declared before the context, so the capture is in place when loading starts and is destroyed
    // after the context is freed.
    log_capture log;
    ctx_ptr ctx(olvex_init_from_file_with_params_no_state(demo_model_path().c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr) << log.text();

    // The lines of the init functions come before those of the model loader, so the five here are
    // followed by the sixteen of k_demo_lines. The first is built at run time because the model
    // path depends on the source directory.
    std::vector<std::string> wanted = {
        "olvex_init_from_file_with_params_no_state: loading model from '" + demo_model_path() + "'\n",
        "olvex_init_with_params_no_state: use gpu    = 0\n",
        "olvex_init_with_params_no_state: flash attn = 1\n",
        "olvex_init_with_params_no_state: gpu_device = 0\n",
        "olvex_init_with_params_no_state: dtw        = 0\n",
    };
    for (const char * l : k_demo_lines) {
        wanted.push_back(l);
    }
    expect_lines_in_order(log, wanted);
    // The two size lines are searched for on their own, so their place in the log is not checked.
    // The padding is part of the expected text.
    EXPECT_TRUE(log.contains("olvex_model_load:          CPU total size =    40.17 MB\n")) << log.text();
    EXPECT_TRUE(log.contains("olvex_model_load: model size    =   40.17 MB\n")) << log.text();
    EXPECT_TRUE(log.errors().empty()) << log.text();

    olvex_context * c = ctx.get();
    EXPECT_EQ(olvex_model_n_vocab(c), 51864);
    EXPECT_EQ(olvex_model_n_audio_ctx(c), 1500);
    EXPECT_EQ(olvex_model_n_audio_state(c), 256);
    EXPECT_EQ(olvex_model_n_audio_head(c), 4);
    EXPECT_EQ(olvex_model_n_audio_layer(c), 3);
    EXPECT_EQ(olvex_model_n_text_ctx(c), 448);
    EXPECT_EQ(olvex_model_n_text_state(c), 256);
    EXPECT_EQ(olvex_model_n_text_head(c), 4);
    EXPECT_EQ(olvex_model_n_text_layer(c), 3);
    EXPECT_EQ(olvex_model_n_mels(c), 80);
    EXPECT_EQ(olvex_model_ftype(c), 1);
    // Three audio layers give type 0 here. The large v3 test below reaches type 5 with 32 audio
    // layers and a vocabulary of 51866.
    EXPECT_EQ(olvex_model_type(c), 0);
    EXPECT_STREQ(olvex_model_type_readable(c), "unknown");
    EXPECT_EQ(olvex_n_vocab(c), 51864);
    EXPECT_EQ(olvex_n_text_ctx(c), 448);
    EXPECT_EQ(olvex_n_audio_ctx(c), 1500);
    // A vocabulary of 51864 counts as English only; one more token, 51865, makes
    // olvex_is_multilingual return 1 in the multilingual test below.
    EXPECT_EQ(olvex_is_multilingual(c), 0);
    EXPECT_EQ(c->path_model, demo_model_path());
    EXPECT_EQ(c->state, nullptr);

    // The number of tensors read equals the number the model registered, so none was left without
    // data.
    EXPECT_EQ(c->model.n_loaded, 128);
    EXPECT_EQ(c->model.tensors.size(), 128u);
    EXPECT_EQ(c->model.filters.n_mel, 80);
    EXPECT_EQ(c->model.filters.n_fft, 201);
    // The type of the context is that of the weights, not of every tensor: the convolution bias
    // stays F32 beside its F16 kernel.
    EXPECT_EQ(c->wtype, VORN_TYPE_F16);
    EXPECT_EQ(c->model.e_conv_1_w->type, VORN_TYPE_F16);
    EXPECT_EQ(c->model.e_conv_1_b->type, VORN_TYPE_F32);
    EXPECT_EQ(c->model.d_te->type, VORN_TYPE_F16);

    // The English vocabulary keeps the default special ids and names the 1608 it lacks.
    const olvex_vocab & v = c->vocab;
    // Stored entries fill ids 0 to 50255, so the first special id is 50256 and 51864 - 50256 =
    // 1608 names have to be made up.
    EXPECT_EQ(v.token_eot, 50256);
    EXPECT_EQ(v.token_beg, 50363);
    EXPECT_EQ(v.id_to_token.size(), 51864u);
    EXPECT_EQ(v.id_to_token.at(50255), "<c44f>") << "last stored entry";
    EXPECT_EQ(v.id_to_token.at(50256), "[_EOT_]");
    EXPECT_EQ(v.id_to_token.at(50257), "[_SOT_]");
    // Languages start right after [_SOT_] at 50257: the 99 of them take 50258 to 50356, and
    // [_TRANSLATE_] follows at 50357.
    EXPECT_EQ(v.id_to_token.at(50258), "[_LANG_en]");
    EXPECT_EQ(v.id_to_token.at(50356), "[_LANG_su]");
    EXPECT_EQ(v.id_to_token.at(50357), "[_TRANSLATE_]");
    EXPECT_EQ(v.id_to_token.at(50362), "[_NOT_]");
    EXPECT_EQ(v.id_to_token.at(50363), "[_BEG_]");
    // Timestamp names count from token_beg: 50363 + 1 is [_TT_1] and 50363 + 1500 = 51863 is
    // [_TT_1500], the last id of the vocabulary.
    EXPECT_EQ(v.id_to_token.at(50364), "[_TT_1]");
    EXPECT_EQ(v.id_to_token.at(51863), "[_TT_1500]");
    // The reverse map is checked with a stored word; its leading space belongs to the token.
    EXPECT_EQ(v.token_to_id.at(" wide"), 862);

    // Matrices go to an extra CPU buffer type when the CPU device takes the
    // probe there; this CPU device offers none, so every weight is plain CPU memory.
    for (const auto & [name, t] : c->model.tensors) {
        // Fatal, because the next two checks read through the buffer pointer.
        ASSERT_NE(t->buffer, nullptr) << name;
        EXPECT_EQ(vorn_backend_buffer_get_type(t->buffer), vorn_backend_cpu_buffer_type()) << name;
        EXPECT_EQ(vorn_backend_buffer_get_usage(t->buffer), VORN_BACKEND_BUFFER_USAGE_WEIGHTS) << name;
    }
}

TEST(OlvexModelLoad, DemoModelWeightsMatchTheFileBytes) {
    const std::vector<uint8_t> bytes = read_file(demo_model_path());
    // Pins the exact demo file. read_file gives an empty vector for a missing file, so this also
    // stops the test before any offset into the bytes is used.
    ASSERT_EQ(bytes.size(), 40738864u);
    ctx_ptr ctx(olvex_init_from_file_with_params_no_state(demo_model_path().c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);

    // The last tensor's data are the file's last bytes; the first filter value follows the header.
    vorn_tensor * last = ctx->model.layers_decoder.back().cross_attn_ln_1_b;
    // Sized by the tensor's own byte count, which is then also the length of the file tail it is
    // compared with.
    std::vector<uint8_t> data(vorn_nbytes(last));
    vorn_backend_tensor_get(last, data.data(), 0, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.end() - data.size()));

    // Offset 56 is the 4-byte magic, eleven 4-byte header fields and the two 4-byte extents of the
    // filter bank: 4 + 44 + 8.
    float f0 = 0;
    memcpy(&f0, bytes.data() + 56, 4);
    // Exact comparison is right here, since the filter values are stored as floats and need no
    // conversion.
    EXPECT_EQ(ctx->model.filters.data[0], f0);
}

// The same 128 tensors as the demo model, stored as F32. The size is a little under twice the
// demo's 40.17 MB because tensors such as the biases are F32 in both.
TEST(OlvexModelLoad, ReferenceF32ModelLoads) {
    const std::string path = refmodel_f32_path();
    // The reference lies outside the repository, so a machine without it skips the test instead of
    // failing it.
    if (!file_exists(path)) {
        GTEST_SKIP() << "the F32 reference model is not at " << path;
    }
    log_capture log;
    ctx_ptr ctx(olvex_init_from_file_with_params_no_state(path.c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(olvex_model_ftype(ctx.get()), 0);
    EXPECT_EQ(ctx->wtype, VORN_TYPE_F32);
    EXPECT_EQ(ctx->model.e_conv_1_w->type, VORN_TYPE_F32);
    EXPECT_EQ(ctx->model.n_loaded, 128);
    EXPECT_TRUE(log.contains("olvex_model_load: model size    =   78.25 MB\n")) << log.text();
}

namespace {

// A caller's reader over a byte vector that counts its close calls.
struct counting_reader {
    // Borrowed, not owned: the vector must outlive the reader and keep its size while a load is
    // running.
    const std::vector<uint8_t> * bytes;
    size_t pos = 0;
    int closes = 0;

    // Copies at most what is left and returns that count. With 10 bytes, pos 8 and n 4 it returns
    // 2. As pos never passes the size, the subtraction cannot wrap.
    static size_t read(void * ctx, void * out, size_t n) {
        auto * r = static_cast<counting_reader *>(ctx);
        const size_t k = std::min(n, r->bytes->size() - r->pos);
        memcpy(out, r->bytes->data() + r->pos, k);
        r->pos += k;
        return k;
    }
    // True as soon as the last byte has been handed out, without a failed read first, which is
    // where it differs from feof.
    static bool eof(void * ctx) {
        auto * r = static_cast<counting_reader *>(ctx);
        return r->pos >= r->bytes->size();
    }
    static void close(void * ctx) { static_cast<counting_reader *>(ctx)->closes++; }

    // The loader carries a pointer to this object, so the reader must stay alive and in place
    // until loading ends. Static members are used because the loader takes plain function
    // pointers.
    olvex_model_loader loader() { return { this, &read, &eof, &close }; }
};

} // namespace

// Runs twelve init functions over the same generated model, as a reader, a file or a buffer, and
// holds them to one table of expectations.
TEST(OlvexModelLoad, EveryEntryPointLoadsWithOrWithoutState) {
    model_spec spec = olvex_tools::spec_unit();
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec);
    temp_file file("unit.bin");
    ASSERT_TRUE(olvex_tools::write_model_file(spec, file.path()));
    // Points into the string held by `file`, so it is valid as long as that object lives.
    const char * path = file.path().c_str();
    const olvex_context_params p = cpu_params();

    struct entry {
        const char * name;
        bool has_state;
        bool uses_reader;
        // The file and buffer variants ignore the loader they are given; the shared signature lets
        // one loop drive them all.
        std::function<olvex_context *(olvex_model_loader *)> load;
    };
    // The lambdas capture by reference and run only inside this test, while bytes, path and p
    // still exist. Entries without \"params\" in their name take no settings from the test.
    const entry entries[] = {
        { "init_with_params_no_state",             false, true,  [&](olvex_model_loader * l) { return olvex_init_with_params_no_state(l, p); } },
        { "init_from_file_with_params_no_state",   false, false, [&](olvex_model_loader *) { return olvex_init_from_file_with_params_no_state(path, p); } },
        { "init_from_buffer_with_params_no_state", false, false, [&](olvex_model_loader *) { return olvex_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), p); } },
        { "init_with_params",                      true,  true,  [&](olvex_model_loader * l) { return olvex_init_with_params(l, p); } },
        { "init_from_file_with_params",            true,  false, [&](olvex_model_loader *) { return olvex_init_from_file_with_params(path, p); } },
        { "init_from_buffer_with_params",          true,  false, [&](olvex_model_loader *) { return olvex_init_from_buffer_with_params(bytes.data(), bytes.size(), p); } },
        { "init",                                  true,  true,  [&](olvex_model_loader * l) { return olvex_init(l); } },
        { "init_from_file",                        true,  false, [&](olvex_model_loader *) { return olvex_init_from_file(path); } },
        { "init_from_buffer",                      true,  false, [&](olvex_model_loader *) { return olvex_init_from_buffer(bytes.data(), bytes.size()); } },
        { "init_no_state",                         false, true,  [&](olvex_model_loader * l) { return olvex_init_no_state(l); } },
        { "init_from_file_no_state",               false, false, [&](olvex_model_loader *) { return olvex_init_from_file_no_state(path); } },
        { "init_from_buffer_no_state",             false, false, [&](olvex_model_loader *) { return olvex_init_from_buffer_no_state(bytes.data(), bytes.size()); } },
    };

    for (const auto & e : entries) {
        SCOPED_TRACE(e.name);
        log_capture log;
        // A fresh reader per entry, so position and close count start from zero each time.
        counting_reader reader{&bytes};
        olvex_model_loader loader = reader.loader();
        ctx_ptr ctx(e.load(&loader));
        ASSERT_NE(ctx, nullptr) << log.text();
        EXPECT_EQ(ctx->state != nullptr, e.has_state);
        // Loading through a caller's reader must close it exactly once; the file and buffer
        // variants never see this one and leave the count at 0.
        EXPECT_EQ(reader.closes, e.uses_reader ? 1 : 0);
        EXPECT_EQ(ctx->model.n_loaded, (int) ctx->model.tensors.size());
        EXPECT_EQ(olvex_model_n_text_state(ctx.get()), 32);
        EXPECT_TRUE(log.errors().empty()) << log.text();
        // The expected path follows from the entry's name: only the file variants record one, the
        // others leave path_model empty.
        const bool from_file = std::string(e.name).find("file") != std::string::npos;
        EXPECT_EQ(ctx->path_model, from_file ? file.path() : std::string());
        // All four buffer variants must log the name of the same innermost function, which shows
        // that they share one loading path.
        if (std::string(e.name).find("buffer") != std::string::npos) {
            EXPECT_TRUE(log.contains("olvex_init_from_buffer_with_params_no_state: loading model from buffer\n"));
        }
    }
}

TEST(OlvexModelLoad, GeneratedShapesLoadInBothWeightTypes) {
    for (int ftype : {0, 1}) {
        model_spec spec = olvex_tools::spec_unit();
        spec.ftype = ftype;
        spec.fill = olvex_tools::fill_kind::constant;
        // 0.5 is a power of two and so exact in half precision, which allows an exact comparison
        // after the F16 round trip.
        spec.value = 0.5f;
        ctx_ptr ctx = load_spec(spec);
        ASSERT_NE(ctx, nullptr) << ftype;
        EXPECT_EQ(ctx->wtype, ftype == 0 ? VORN_TYPE_F32 : VORN_TYPE_F16);
        EXPECT_EQ(ctx->model.layers_encoder[1].mlp_0_w->type, ctx->wtype);
        EXPECT_EQ(ctx->model.e_conv_2_w->type, ctx->wtype);
        // d_pe stays F32 whichever weight type the file uses.
        EXPECT_EQ(ctx->model.d_pe->type, VORN_TYPE_F32);
        // A constant fill arrives in the weights, as F32 or through F16.
        vorn_tensor * w = ctx->model.layers_decoder[0].cross_attn_k_w;
        EXPECT_EQ(w->ne[0], 32);
        EXPECT_EQ(w->ne[1], 32);
        std::vector<uint8_t> data(vorn_nbytes(w));
        vorn_backend_tensor_get(w, data.data(), 0, data.size());
        const float first = ftype == 0 ? *(const float *) data.data() : vorn_fp16_to_fp32(*(const uint16_t *) data.data());
        EXPECT_EQ(first, 0.5f);
    }
}

// Every file type code the loader knows names the weight type it then reads
// (widths a whole block of that type): the codes the quantiser writes load.
TEST(OlvexModelLoad, EveryFileTypeCodeLoads) {
    // Counts finished loads, so that the closing check fails if the loop covers fewer codes than
    // intended.
    int loaded = 0;
    for (int code = 0; code <= 28; code++) {
        if (code >= 4 && code <= 6) {
            continue;
        }
        SCOPED_TRACE(code);
        const vorn_type type = vorn_ftype_to_vorn_type(code);
        model_spec spec = olvex_tools::spec_unit();
        spec.ftype = code;
        // Rows must hold whole blocks: a type with blocks of up to 32 values keeps the width 32,
        // and one with blocks of 256 widens the model to 256. Encoder and decoder widths change
        // together.
        spec.n_audio_state = spec.n_text_state = std::max<int32_t>(32, (int32_t) vorn_blck_size(type));
        ctx_ptr ctx = load_spec(spec);
        ASSERT_NE(ctx, nullptr) << vorn_type_name(type);
        EXPECT_EQ(ctx->wtype, type);
        EXPECT_EQ(ctx->model.layers_decoder[1].mlp_1_w->type, type);
        loaded++;
    }
    // Codes 0 to 28 are 29 values, less the three skipped.
    EXPECT_EQ(loaded, 26);
}

TEST(OlvexModelLoad, MultilingualVocabularyNamesItsMissingTokens) {
    model_spec spec = olvex_tools::spec_unit();
    // One token more than the English vocabulary, with one more stored word, so the number of
    // names to add is again 51865 - 50257 = 1608.
    spec.n_vocab = 51865;
    spec.n_words = 50257;
    log_capture log;
    ctx_ptr ctx = load_spec(spec);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_TRUE(log.contains("olvex_model_load: adding 1608 extra tokens\n"));
    EXPECT_TRUE(log.contains("olvex_model_load: n_langs       = 99\n"));

    const olvex_vocab & v = ctx->vocab;
    EXPECT_EQ(olvex_is_multilingual(ctx.get()), 1);
    // Each special id checked here lies one above its English counterpart: [_EOT_] moves from
    // 50256 to 50257 and [_BEG_] from 50363 to 50364.
    EXPECT_EQ(v.token_eot, 50257);
    EXPECT_EQ(v.token_sot, 50258);
    EXPECT_EQ(v.token_translate, 50358);
    EXPECT_EQ(v.token_beg, 50364);
    EXPECT_EQ(v.id_to_token.at(50257), "[_EOT_]");
    EXPECT_EQ(v.id_to_token.at(50258), "[_SOT_]");
    EXPECT_EQ(v.id_to_token.at(50259), "[_LANG_en]");
    EXPECT_EQ(v.id_to_token.at(50260), "[_LANG_zh]");
    EXPECT_EQ(v.id_to_token.at(50357), "[_LANG_su]");
    EXPECT_EQ(v.id_to_token.at(50358), "[_TRANSLATE_]");
    EXPECT_EQ(v.id_to_token.at(50363), "[_NOT_]");
    EXPECT_EQ(v.id_to_token.at(50364), "[_BEG_]");
    EXPECT_EQ(v.id_to_token.at(50365), "[_TT_1]");
    EXPECT_EQ(v.id_to_token.at(51864), "[_TT_1500]");
    EXPECT_EQ(v.token_to_id.at("[_TT_1500]"), 51864);
}

TEST(OlvexModelLoad, LargeV3HeaderNamesItsClassAndHundredLanguages) {
    model_spec spec = olvex_tools::spec_unit();
    // One more token than 51865 means one more language, 100 instead of 99.
    spec.n_vocab = 51866;
    spec.n_audio_layer = 32;
    // Leaves out the weights of a 32-layer encoder; load_spec then allows a model without them.
    // The header and vocabulary are all this test needs.
    spec.write_tensors = false;
    log_capture log;
    ctx_ptr ctx = load_spec(spec);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_TRUE(log.contains("olvex_model_load: type          = 5 (large v3)\n")) << log.text();
    EXPECT_TRUE(log.contains("olvex_model_load: n_langs       = 100\n"));
    // Language ids start at token_sot + 1, so the hundredth is token_sot + 100.
    EXPECT_EQ(ctx->vocab.id_to_token.at(ctx->vocab.token_sot + 100), "[_LANG_yue]");
    // The readable name is coarser than the logged one, \"large\" against \"large v3\".
    EXPECT_STREQ(olvex_model_type_readable(ctx.get()), "large");
}

TEST(OlvexModelLoad, LanguageIdsBeyondTheTableGetGenericNames) {
    // 51,900 tokens: 134 language slots, the table names 100 of them.
    model_spec spec = olvex_tools::spec_unit();
    spec.n_vocab = 51900;
    // Fewer stored words than the first special id, so the special ids are named by the loader and
    // not by the file.
    spec.n_words = 50000;
    spec.write_tensors = false;
    ctx_ptr ctx = load_spec(spec);
    ASSERT_NE(ctx, nullptr);
    const olvex_vocab & v = ctx->vocab;
    EXPECT_EQ(v.num_languages(), 134);
    EXPECT_EQ(v.id_to_token.at(v.token_sot + 100), "[_LANG_yue]");
    // The first slot past the table is named after its own id: with token_sot at 50258 it is
    // [_extra_token_50359].
    EXPECT_EQ(v.id_to_token.at(v.token_sot + 101), "[_extra_token_" + std::to_string(v.token_sot + 101) + "]");
    // [_TRANSLATE_] comes after the language slots and must keep its name although unnamed slots
    // lie before it.
    EXPECT_EQ(v.id_to_token.at(v.token_translate), "[_TRANSLATE_]");
}

TEST(OlvexModelLoad, EmptyTensorSectionLoadsWithAWarning) {
    model_spec spec = olvex_tools::spec_unit();
    spec.write_tensors = false;
    log_capture log;
    ctx_ptr ctx = load_spec(spec);
    ASSERT_NE(ctx, nullptr);
    // Loading succeeds with nothing read, because load_spec sets allow_no_weights for a spec
    // without tensors.
    EXPECT_EQ(ctx->model.n_loaded, 0);
    EXPECT_TRUE(log.contains("olvex_model_load: WARN no tensors loaded from model file - assuming empty model for testing\n"));
}

TEST(OlvexModelLoad, FlashAttentionSwitchesTokenTimingOff) {
    olvex_context_params p = cpu_params();
    p.flash_attn = true;
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = OLVEX_AHEADS_N_TOP_MOST;
    p.dtw_n_top = 1;
    log_capture log;
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), p);
    ASSERT_NE(ctx, nullptr);
    // The setting is changed in the context's own parameters; p was passed by value and still asks
    // for timing.
    EXPECT_FALSE(ctx->params.dtw_token_timestamps);
    EXPECT_TRUE(log.contains("olvex_init_with_params_no_state: dtw_token_timestamps is not supported with flash_attn - disabling\n"));
    EXPECT_TRUE(log.contains("olvex_init_with_params_no_state: dtw        = 0\n"));
}

TEST(OlvexModelLoad, ContextKeepsItsOwnCopyOfTheCustomHeadList) {
    olvex_context_params p = cpu_params();
    // Flash attention would switch token timing off, as the test above shows, and the head list
    // would then go unused.
    p.flash_attn = false;
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = OLVEX_AHEADS_CUSTOM;
    // Held on the heap so that the test can free it while the context lives on.
    auto heads = std::make_unique<olvex_ahead[]>(2);
    heads[0] = {0, 1};
    heads[1] = {1, 0};
    p.dtw_aheads = {2, heads.get()};

    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->params.dtw_aheads.heads, heads.get());
    heads.reset(); // the caller's list is gone; a later state must not read it

    // The masks are built here, from the context's copy, after the caller's list was freed.
    // Declared after ctx, the state is also freed before it.
    state_ptr state(olvex_init_state(ctx.get()));
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->aheads_masks.m.size(), 2u);
    ASSERT_NE(state->aheads_masks.m[0], nullptr);
    // The list pairs layer 0 with head 1, so the mask of the first layer is 0 for head 0 and 1 for
    // head 1.
    std::vector<float> mask(2);
    vorn_backend_tensor_get(state->aheads_masks.m[0], mask.data(), 0, sizeof(float) * 2);
    EXPECT_EQ(mask, (std::vector<float>{0.0f, 1.0f}));
}

TEST(OlvexModelLoad, FileThatCannotBeOpenedFailsWithoutAContext) {
    log_capture log;
    EXPECT_EQ(olvex_init_from_file_with_params("/nonexistent/model.bin", cpu_params()), nullptr);
    // Comparing the whole list demands exactly one error. It names the no-state function, which
    // the function called here goes through to open the file.
    EXPECT_EQ(log.errors(), std::vector<std::string>{
        "olvex_init_from_file_with_params_no_state: failed to open '/nonexistent/model.bin'\n"});
}
