// The voice-activity model file and its loader: header, weights placed in
// backend buffers, the LSTM state, and the scheduler reserved for the
// detection graph; and the release of all of it.
//
// The file is untrusted input. Every read is checked for its byte count, the
// header is checked against the one network shape the detection graph can
// build before anything is sized from it, and every failure ends in one
// error line, a released context and a null result.

#include "vad-impl.h"
#include "placement.h"
#include "tensor-records.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

// Compared with the first four bytes of the stream, read straight into a uint32_t, so the match
// depends on the host's byte order.
constexpr uint32_t VAD_FILE_MAGIC = 0x766F726E;

// Log prefixes. The helpers below report under these fixed names rather than their own.
const char * const LOAD = "olvex_vad_init_with_params";
const char * const INIT = "olvex_vad_init_context";

// Caps on header values that size allocations: far above any real model.
constexpr int32_t MAX_TYPE_LEN       = 1024;
// Bounds the three per-layer vectors in read_header and the tensor count in create_weights: 64
// layers give 2 * 64 + 7 = 135 tensor descriptions at most.
constexpr int32_t MAX_ENCODER_LAYERS = 64;
// Also keeps the sum n_window + 2 * STFT_PAD in read_header far from the int32_t limit.
constexpr int32_t MAX_WINDOW         = 1 << 20;

// The network the detection graph builds: these widths and no others.
constexpr int32_t ENC_IN[4]  = { 129, 128, 64, 64 };
// Each width has to equal the next layer's entry in ENC_IN, and the last one has to equal LSTM_H.
// The 129 that starts ENC_IN is STFT_TAPS / 2 + 1.
constexpr int32_t ENC_OUT[4] = { 128, 64, 64, 128 };
constexpr int32_t LSTM_H     = 128;
constexpr int32_t STFT_TAPS  = 256;
constexpr int32_t STFT_PAD   = 64;
constexpr int32_t STFT_POSITIONS = 4;

// Ties a weight to its name in the model file and to the operation that consumes it. The operation
// steers the choice of buffer type.
struct vad_tensor_row {
    vad_tensor   kind;
    const char * name;
    vorn_op      op;
};

// Indexed directly by the enum value, and kind is not consulted, so the rows must stay in enum
// order. The encoder rows must also keep alternating weight and bias, because create_weights
// reaches them by adding 2 * i to the layer 0 entries.
const vad_tensor_row k_vad_tensors[VAD_TENSOR_COUNT] = {
    { VAD_TENSOR_STFT_BASIS,        "_model.stft.forward_basis_buffer",     VORN_OP_IM2COL  },
    { VAD_TENSOR_ENC_0_WEIGHT,      "_model.encoder.0.reparam_conv.weight", VORN_OP_IM2COL  },
    { VAD_TENSOR_ENC_0_BIAS,        "_model.encoder.0.reparam_conv.bias",   VORN_OP_ADD     },
    { VAD_TENSOR_ENC_1_WEIGHT,      "_model.encoder.1.reparam_conv.weight", VORN_OP_IM2COL  },
    { VAD_TENSOR_ENC_1_BIAS,        "_model.encoder.1.reparam_conv.bias",   VORN_OP_ADD     },
    { VAD_TENSOR_ENC_2_WEIGHT,      "_model.encoder.2.reparam_conv.weight", VORN_OP_IM2COL  },
    { VAD_TENSOR_ENC_2_BIAS,        "_model.encoder.2.reparam_conv.bias",   VORN_OP_ADD     },
    { VAD_TENSOR_ENC_3_WEIGHT,      "_model.encoder.3.reparam_conv.weight", VORN_OP_IM2COL  },
    { VAD_TENSOR_ENC_3_BIAS,        "_model.encoder.3.reparam_conv.bias",   VORN_OP_ADD     },
    { VAD_TENSOR_LSTM_WEIGHT_IH,    "_model.decoder.rnn.weight_ih",         VORN_OP_MUL_MAT },
    { VAD_TENSOR_LSTM_WEIGHT_HH,    "_model.decoder.rnn.weight_hh",         VORN_OP_MUL_MAT },
    { VAD_TENSOR_LSTM_BIAS_IH,      "_model.decoder.rnn.bias_ih",           VORN_OP_ADD     },
    { VAD_TENSOR_LSTM_BIAS_HH,      "_model.decoder.rnn.bias_hh",           VORN_OP_ADD     },
    { VAD_TENSOR_FINAL_CONV_WEIGHT, "_model.decoder.decoder.2.weight",      VORN_OP_IM2COL  },
    { VAD_TENSOR_FINAL_CONV_BIAS,   "_model.decoder.decoder.2.bias",        VORN_OP_ADD     },
};

// The result is false in every case, so a check can log and fail in one return statement.
bool invalid(const char * reason) {
    OLVEX_LOG_ERROR("%s: invalid model data (%s)\n", LOAD, reason);
    return false;
}

// Reads through the caller's reader, insisting on complete reads.
class vad_reader {
public:
    explicit vad_reader(olvex_model_loader & loader) : loader_(loader) {}

    // A size of zero succeeds without calling the reader, which is what an empty type string in
    // the header needs.
    bool read_bytes(void * dst, size_t size) {
        const size_t got = size ? loader_.read(loader_.context, dst, size) : 0;
        return got == size;
    }
    // Fills the object's own bytes, so T must be a plain type laid out as in the file. An array
    // works too: int32_t[3] takes 12 bytes in one read.
    template <typename T>
    bool read(T & value) {
        return read_bytes(&value, sizeof(value));
    }
    // Unlike read_bytes, a short count is passed back to the caller instead of being turned into a
    // failure.
    size_t read_some(void * dst, size_t size) { return loader_.read(loader_.context, dst, size); }
    bool eof() { return loader_.eof(loader_.context); }
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // while invalid() logs it.
    bool truncated(const char * what) { return invalid((std::string("truncated ") + what).c_str()); }

private:
    // Held by reference, so the loader must outlive this object.
    olvex_model_loader & loader_;
};


// The header after the magic. Every value the graph or an allocation is
// built from is checked before it is used.
bool read_header(vad_reader & r, olvex_vad_context & vctx) {
    olvex_vad_model & model = vctx.model;
    olvex_vad_hparams & hp  = model.hparams;

    int32_t type_len = 0;
    if (!r.read(type_len)) {
        return invalid("truncated header");
    }
    // Must come before the cast to size_t: a length of -1 would turn into the largest size_t and
    // reach resize().
    if (type_len < 0 || type_len > MAX_TYPE_LEN) {
        return invalid("bad type length");
    }
    model.type.resize((size_t) type_len);
    // Writes into the string's own storage, which the resize above has already made type_len bytes
    // long.
    if (!r.read_bytes(model.type.data(), (size_t) type_len)) {
        return invalid("truncated header");
    }
    OLVEX_LOG_INFO("%s: model type: %s\n", LOAD, model.type.c_str());

    // The three numbers are not compared with anything. They are kept as text, so 5, 1, 2 becomes
    // "5.1.2".
    int32_t version[3] = {};
    if (!r.read(version)) {
        return invalid("truncated header");
    }
    model.version = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
    OLVEX_LOG_INFO("%s: model version: %s\n", LOAD, model.version.c_str());

    int32_t n_window = 0, n_context = 0;
    // The || chain runs left to right, so the order of the calls is the order of the fields in the
    // file.
    if (!r.read(n_window) || !r.read(n_context) || !r.read(hp.n_encoder_layers)) {
        return invalid("truncated header");
    }
    // Counts from 5 to 64 pass as well. The triples of the extra layers are still read, to keep
    // the file position right, but the shape check and create_weights use the first four.
    if (hp.n_encoder_layers < 4 || hp.n_encoder_layers > MAX_ENCODER_LAYERS) {
        return invalid("the network needs 4 encoder layers");
    }
    vctx.n_window  = n_window;
    vctx.n_context = n_context;

    const size_t n = (size_t) hp.n_encoder_layers;
    hp.encoder_in_channels.resize(n);
    hp.encoder_out_channels.resize(n);
    hp.kernel_sizes.resize(n);
    // The file interleaves the values as input channels, output channels and kernel size per
    // layer, so the three vectors have to be filled in one loop.
    for (size_t i = 0; i < n; ++i) {
        if (!r.read(hp.encoder_in_channels[i]) || !r.read(hp.encoder_out_channels[i]) || !r.read(hp.kernel_sizes[i])) {
            return invalid("truncated header");
        }
    }
    if (!r.read(hp.lstm_input_size) || !r.read(hp.lstm_hidden_size) || !r.read(hp.final_conv_in) ||
        !r.read(hp.final_conv_out)) {
        return invalid("truncated header");
    }

    // Logged before the shape checks, so a file rejected below still shows the values that caused
    // it.
    OLVEX_LOG_INFO("%s: n_encoder_layers = %d\n", LOAD, hp.n_encoder_layers);
    for (size_t i = 0; i < n; ++i) {
        OLVEX_LOG_INFO("%s: encoder_in_channels[%d] = %d\n", LOAD, (int) i, hp.encoder_in_channels[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        OLVEX_LOG_INFO("%s: encoder_out_channels[%d] = %d\n", LOAD, (int) i, hp.encoder_out_channels[i]);
    }
    OLVEX_LOG_INFO("%s: lstm_input_size = %d\n", LOAD, hp.lstm_input_size);
    OLVEX_LOG_INFO("%s: lstm_hidden_size = %d\n", LOAD, hp.lstm_hidden_size);
    OLVEX_LOG_INFO("%s: final_conv_in = %d\n", LOAD, hp.final_conv_in);
    OLVEX_LOG_INFO("%s: final_conv_out = %d\n", LOAD, hp.final_conv_out);

    // The shape the detection graph is built for.
    for (int i = 0; i < 4; ++i) {
        if (hp.encoder_in_channels[i] != ENC_IN[i] || hp.encoder_out_channels[i] != ENC_OUT[i]) {
            return invalid("encoder channels do not chain as 129-128-64-64-128");
        }
    }
    // The last encoder layer delivers 128 channels and the final convolution takes the LSTM's
    // output, so both widths must agree with LSTM_H.
    if (hp.lstm_hidden_size != LSTM_H || hp.final_conv_in != LSTM_H) {
        return invalid("LSTM width is not 128");
    }
    // lstm_input_size serves as the step between STFT frames here, and testing it for < 1 first
    // keeps the division from dividing by zero. With a window of 512 and a step of 128, (512 + 128
    // - 256) / 128 + 1 = 4 passes; a window of 511 gives 383 / 128 + 1 = 3 and is refused.
    if (n_window <= STFT_PAD || n_window > MAX_WINDOW || hp.lstm_input_size < 1 ||
        (n_window + 2 * STFT_PAD - STFT_TAPS) / hp.lstm_input_size + 1 < STFT_POSITIONS) {
        return invalid("window too short for four STFT frames");
    }
    // Lengths through the encoder: 4 positions, then strides 1, 2, 2, 1 with padding 1.
    const int strides[4] = { 1, 2, 2, 1 };
    // With four kernels of size 3 the length goes 4, then (4 + 2 - 3) / 1 + 1 = 4, then 3 / 2 + 1
    // = 2, then 1 / 2 + 1 = 1, then 0 / 1 + 1 = 1.
    int64_t len = STFT_POSITIONS;
    for (int i = 0; i < 4; ++i) {
        const int32_t k = hp.kernel_sizes[i];
        // A kernel may be as wide as the padded input, len + 2, but no wider. That keeps the
        // numerator below at zero or more, so each new length is at least 1.
        if (k < 1 || k > len + 2) {
            return invalid("kernel size leaves no output position");
        }
        len = (len + 2 - k) / strides[i] + 1;
    }
    return true;
}

// Placement of the 15 weights, in creation order 0-8, 9, 11, 10, 12, 13, 14.
void create_weights(olvex_vad_context & vctx, const buft_list_t & buft_list) {
    olvex_vad_model & model = vctx.model;
    const olvex_vad_hparams & hp = model.hparams;
    // A weight and a bias per encoder layer, plus seven others: the STFT basis, four LSTM tensors
    // and two for the final convolution. Four layers give 15; more layers only leave spare room.
    const size_t n_tensors = (size_t) (2 * hp.n_encoder_layers + 7);
    const int64_t H = hp.lstm_hidden_size;

    // A scratch context sized for tensor descriptions. Tensors made here serve to ask which buffer
    // type fits; the model keeps duplicates, and the scratch goes away on return or throw.
    vorn_init_params ip = { n_tensors * vorn_tensor_overhead(), nullptr, true };
    std::unique_ptr<vorn_context, decltype(&vorn_free)> tmp(vorn_init(ip), &vorn_free);
    if (!tmp) {
        throw std::runtime_error("failed to create vorn context");
    }

    // The MUL_MAT probe multiplies with H columns, the width the graph uses.
    olvex_hparams probe;
    probe.n_audio_ctx = (int32_t) H;

    // One context per buffer type, since each context is later allocated as a whole from one type.
    // The map is keyed by pointer, so order separately remembers first use and keeps the
    // allocation sequence predictable.
    std::map<vorn_backend_buffer_type_t, vorn_context *> ctx_of;
    std::vector<vorn_backend_buffer_type_t> order;

    // Describes the tensor in the scratch context, picks a buffer type for it, then duplicates it
    // into that type's context and registers it by name. Failures throw, and
    // olvex_vad_init_with_params turns them into a log line and a null result.
    auto make = [&](vad_tensor kind, vorn_type type, std::initializer_list<int64_t> ne) {
        const vad_tensor_row & row = k_vad_tensors[kind];
        vorn_tensor * meta = vorn_new_tensor(tmp.get(), type, (int) ne.size(), ne.begin());
        // Only the LSTM products (MUL_MAT) are probed for an extra CPU buffer type.
        vorn_backend_buffer_type_t buft = select_weight_buft(probe, meta, row.op, buft_list);
        if (buft == nullptr) {
            throw std::runtime_error(olvex_format("failed to find a compatible buffer type for tensor %s", row.name));
        }
        // A reference into the map: the first use of a type inserts a null slot, and the
        // assignment below fills that same slot.
        vorn_context *& c = ctx_of[buft];
        if (c == nullptr) {
            // Sized for all the tensors, because how many will land in this buffer type is not
            // known yet.
            vorn_init_params bp = { n_tensors * vorn_tensor_overhead(), nullptr, true };
            c = vorn_init(bp);
            if (c == nullptr) {
                throw std::runtime_error("failed to create vorn context");
            }
            // From here the model owns the context, so olvex_vad_free releases it if a later
            // tensor throws.
            model.ctxs.push_back(c);
            order.push_back(buft);
        }
        vorn_tensor * t = vorn_dup_tensor(c, meta);
        vorn_set_name(t, row.name);
        // This map is what load hands to read_tensor_records, so a tensor left out of it cannot be
        // found by name there.
        model.tensors[row.name] = t;
        return t;
    };

    const auto F16 = VORN_TYPE_F16;
    const auto F32 = VORN_TYPE_F32;
    // The last dimension is 2 * 129 = 258, two outputs for each of the 129 channels entering the
    // first encoder layer.
    model.stft_forward_basis = make(VAD_TENSOR_STFT_BASIS, F16, { STFT_TAPS, 1, 2 * (STFT_TAPS / 2 + 1) });
    for (int i = 0; i < 4; ++i) {
        // Weight and bias kinds alternate, so layer 2 uses VAD_TENSOR_ENC_0_WEIGHT + 4, which is
        // the layer 2 weight row.
        model.encoder_w[i] = make((vad_tensor) (VAD_TENSOR_ENC_0_WEIGHT + 2 * i), F16,
                                  { hp.kernel_sizes[i], hp.encoder_in_channels[i], hp.encoder_out_channels[i] });
        model.encoder_b[i] = make((vad_tensor) (VAD_TENSOR_ENC_0_BIAS + 2 * i), F32, { hp.encoder_out_channels[i] });
    }
    // An LSTM computes four gate vectors per step, stacked here in one matrix: 4 * 128 = 512
    // outputs, matched by the 512 biases.
    model.lstm_ih_weight    = make(VAD_TENSOR_LSTM_WEIGHT_IH, F32, { H, 4 * H });
    model.lstm_ih_bias      = make(VAD_TENSOR_LSTM_BIAS_IH, F32, { 4 * H });
    model.lstm_hh_weight    = make(VAD_TENSOR_LSTM_WEIGHT_HH, F32, { H, 4 * H });
    model.lstm_hh_bias      = make(VAD_TENSOR_LSTM_BIAS_HH, F32, { 4 * H });
    model.final_conv_weight = make(VAD_TENSOR_FINAL_CONV_WEIGHT, F16, { hp.final_conv_in, 1 });
    model.final_conv_bias   = make(VAD_TENSOR_FINAL_CONV_BIAS, F32, { 1 });

    // Runs after the last make call, because a buffer is sized from the tensors its context holds
    // at that moment.
    for (vorn_backend_buffer_type_t buft : order) {
        vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors_from_buft(ctx_of[buft], buft);
        if (buf == nullptr) {
            // Tensors without memory cannot take their data: the load fails here.
            throw std::runtime_error(olvex_format("failed to allocate weight buffer (%s)", vorn_backend_buft_name(buft)));
        }
        // Recorded at once, so a failure on the next buffer type still releases this one through
        // olvex_vad_free.
        model.buffers.push_back(buf);
        OLVEX_LOG_INFO("%s: %12s total size = %8.2f MB\n", LOAD, vorn_backend_buffer_name(buf),
                       vorn_backend_buffer_get_size(buf) / 1e6);
    }
}

// Backends, LSTM state and the reserved scheduler.
bool init_compute(olvex_vad_context & vctx) {
    olvex_context_params cp = olvex_context_default_params();
    // Must agree with the settings load uses to place the weights, or the graph could run on
    // backends that cannot read them.
    cp.use_gpu    = false;
    cp.flash_attn = true;
    cp.gpu_device = vctx.params.gpu_device;
    vctx.backends = olvex_backend_init(cp);
    if (vctx.backends.empty()) {
        OLVEX_LOG_ERROR("%s: olvex_backend_init() failed\n", INIT);
        return false;
    }

    // Room for exactly two tensor descriptions, h_state and c_state. A third state tensor needs a
    // larger count here.
    vorn_init_params ip = { 2 * vorn_tensor_overhead(), nullptr, true };
    vctx.state_ctx = vorn_init(ip);
    if (vctx.state_ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to init LSTM state vorn context\n", INIT);
        return false;
    }
    const int64_t H = vctx.model.hparams.lstm_hidden_size;
    vctx.h_state = vorn_new_tensor_1d(vctx.state_ctx, VORN_TYPE_F32, H);
    vorn_set_name(vctx.h_state, "h_state");
    vctx.c_state = vorn_new_tensor_1d(vctx.state_ctx, VORN_TYPE_F32, H);
    vorn_set_name(vctx.c_state, "c_state");

    // The state gets a buffer of its own, apart from the one the scheduler reserves for computing.
    vctx.buffer = vorn_backend_alloc_ctx_tensors(vctx.state_ctx, vctx.backends[0]);
    if (vctx.buffer == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for the VAD state\n", INIT);
        return false;
    }
    // A fresh context starts from a cleared state even on the no-reset path.
    vorn_backend_buffer_clear(vctx.buffer, 0);

    // The callback builds the detection graph from vctx, so weights, state tensors and backends
    // must all exist first. That is why this step comes last.
    if (!olvex_sched_graph_init(vctx.sched, vctx.backends, [&vctx]() { return olvex_vad_build_graph(vctx); })) {
        OLVEX_LOG_ERROR("%s: failed to init VAD allocator\n", INIT);
        return false;
    }
    OLVEX_LOG_INFO("%s: compute buffer (VAD)   = %7.2f MB\n", INIT, olvex_sched_size(vctx.sched) / 1e6);
    return true;
}

olvex_vad_context * load(olvex_model_loader & loader, const olvex_vad_context_params & params) {
    vad_reader r(loader);
    uint32_t magic = 0;
    // Checked before a context is allocated, so a wrong kind of file costs one four-byte read.
    if (!r.read(magic) || magic != VAD_FILE_MAGIC) {
        OLVEX_LOG_ERROR("%s: invalid model data (bad magic)\n", LOAD);
        return nullptr;
    }

    // olvex_vad_free is the deleter, so each early return and each exception below releases
    // whatever has been built so far, down to a context with nothing in it.
    std::unique_ptr<olvex_vad_context, decltype(&olvex_vad_free)> vctx(new olvex_vad_context, &olvex_vad_free);
    vctx->n_threads = olvex_usable_threads(params.n_threads);
    vctx->params    = params;

    if (!read_header(r, *vctx)) {
        return nullptr;
    }
    // The graph runs on CPU and accelerator backends only, so the weights stay
    // in memory those backends read, whatever use_gpu asks.
    olvex_context_params cp = olvex_context_default_params();
    cp.use_gpu    = false;
    cp.flash_attn = true;
    cp.gpu_device = params.gpu_device;
    create_weights(*vctx, make_buft_list(cp));

    // The records follow the header in the file, and the weights need memory before data can go
    // into them, so this stays between read_header and init_compute's use of the model.
    if (!olvex_records::read_tensor_records(r, LOAD, vctx->model.tensors, vctx->model.n_loaded)) {
        return nullptr;
    }
    if (!init_compute(*vctx)) {
        return nullptr;
    }
    // Ownership passes to the caller, who ends it with olvex_vad_free.
    return vctx.release();
}

// Reader over a FILE the caller closes.
struct file_reader {
    FILE * file;
    static size_t read(void * ctx, void * output, size_t size) {
        // An element size of 1 makes fread return a byte count, which is what read_bytes compares
        // with the size it asked for.
        return fread(output, 1, size, static_cast<file_reader *>(ctx)->file);
    }
    // feof turns true after a read has run into the end, not when the last byte has just been
    // consumed.
    static bool eof(void * ctx) { return feof(static_cast<file_reader *>(ctx)->file) != 0; }
    // Fills the loader's close slot. vad_reader never calls it, and the from-file function closes
    // the FILE itself, so calling this as well would close it twice.
    static void close(void * ctx) { fclose(static_cast<file_reader *>(ctx)->file); }
};

} // namespace

struct olvex_vad_context_params olvex_vad_default_context_params(void) {
    olvex_vad_context_params p = {};
    p.n_threads  = 4;
    p.use_gpu    = false;
    p.gpu_device = 0;
    return p;
}

olvex_vad_context * olvex_vad_init_with_params(olvex_model_loader * loader, struct olvex_vad_context_params params) {
    // Tested here because load takes the loader by reference.
    if (loader == nullptr) {
        OLVEX_LOG_ERROR("%s: no model reader\n", LOAD);
        return nullptr;
    }
    // Header strings, vectors and create_weights can all throw. Everything is caught here, so
    // callers see a null pointer and never an exception.
    try {
        return load(*loader, params);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", LOAD, e.what());
    } catch (...) {
        OLVEX_LOG_ERROR("%s: unknown error\n", LOAD);
    }
    return nullptr;
}

olvex_vad_context * olvex_vad_init_from_file_with_params(const char * path_model,
                                                         struct olvex_vad_context_params params) {
    static const char * fn = "olvex_vad_init_from_file_with_params";
    // Passing a null pointer to %s is undefined, so the log lines use this text instead.
    const char * shown = path_model ? path_model : "(null)";
    OLVEX_LOG_INFO("%s: loading VAD model from '%s'\n", fn, shown);
    // A null path takes the same exit as a file that cannot be opened.
    FILE * file = path_model ? std::fopen(path_model, "rb") : nullptr;
    if (file == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to open VAD model '%s'\n", fn, shown);
        return nullptr;
    }
    // Both structs live on this stack frame, which suffices because loading finishes before the
    // function returns.
    file_reader fr = { file };
    olvex_model_loader loader = { &fr, &file_reader::read, &file_reader::eof, &file_reader::close };
    olvex_vad_context * vctx = olvex_vad_init_with_params(&loader, params);
    // Closed whether or not the load succeeded.
    std::fclose(file);
    if (vctx != nullptr) {
        try {
            // olvex_vad compares this path to decide whether a cached context still fits. The
            // assignment may allocate and throw, and then the finished context has to be released
            // here.
            vctx->path_model = path_model;
        } catch (...) {
            olvex_vad_free(vctx);
            return nullptr;
        }
    }
    return vctx;
}

// Accepts null and half-built contexts, since load uses it as its cleanup. The backends go last,
// after the buffers and the scheduler that were made with them.
void olvex_vad_free(olvex_vad_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->buffer != nullptr) {
        vorn_backend_buffer_free(ctx->buffer);
    }
    if (ctx->state_ctx != nullptr) {
        vorn_free(ctx->state_ctx);
    }
    for (vorn_context * c : ctx->model.ctxs) {
        vorn_free(c);
    }
    for (vorn_backend_buffer_t b : ctx->model.buffers) {
        vorn_backend_buffer_free(b);
    }
    // Also reached when loading failed before the scheduler was set up, so olvex_sched_free has to
    // accept one in its initial state.
    olvex_sched_free(ctx->sched);
    for (vorn_backend_t b : ctx->backends) {
        vorn_backend_free(b);
    }
    delete ctx;
}
