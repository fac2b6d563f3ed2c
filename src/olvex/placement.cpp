// Where each weight lives: the ordered list of buffer types a load may use,
// the operator-based choice of one per weight (probing the CPU device's extra
// buffer types), and the registration of the weight in the metadata context
// of its buffer type under its file name.

#include "placement.h"

#include "vorn-cpu.h"

#include <stdexcept>

namespace {

// Decides which buffer type will hold each weight of a model, and creates the weight's tensor in a
// metadata context kept for that type. The table below gives, for a kind of weight, the operator
// that reads it and its names in the file. A load builds the ordered list of candidates first and
// hands it to a weight_registry. Each add then takes the first candidate whose device can run the
// operator on that weight. No weight data is allocated or read here; contexts() hands out the
// pairs of type and context needed for that step.
struct tensor_row {
    asr_tensor   kind;
    vorn_op      op;
    const char * name[3]; // encoder, decoder, cross-attention; null: none
};

// The operator that reads a weight of each kind, and the file name patterns.
const tensor_row k_tensor_table[] = {
    { ASR_TENSOR_ENC_POS_EMBD,          VORN_OP_ADD,      { "encoder.positional_embedding", nullptr, nullptr } },
    { ASR_TENSOR_DEC_POS_EMBD,          VORN_OP_GET_ROWS, { nullptr, "decoder.positional_embedding", nullptr } },
    { ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT, VORN_OP_GET_ROWS, { nullptr, "decoder.token_embedding.weight", nullptr } },
    { ASR_TENSOR_LN_WEIGHT,             VORN_OP_MUL,      { "encoder.ln_post.weight", "decoder.ln.weight", nullptr } },
    { ASR_TENSOR_LN_BIAS,               VORN_OP_ADD,      { nullptr, "decoder.ln.bias", nullptr } },
    { ASR_TENSOR_CONV1_WEIGHT,          VORN_OP_IM2COL,   { "encoder.conv1.weight", nullptr, nullptr } },
    { ASR_TENSOR_CONV1_BIAS,            VORN_OP_ADD,      { "encoder.conv1.bias", nullptr, nullptr } },
    { ASR_TENSOR_CONV2_WEIGHT,          VORN_OP_IM2COL,   { "encoder.conv2.weight", nullptr, nullptr } },
    { ASR_TENSOR_CONV2_BIAS,            VORN_OP_ADD,      { "encoder.conv2.bias", nullptr, nullptr } },
    { ASR_TENSOR_LN_POST_WEIGHT,        VORN_OP_MUL,      { nullptr, nullptr, nullptr } },
    { ASR_TENSOR_LN_POST_BIAS,          VORN_OP_ADD,      { "encoder.ln_post.bias", nullptr, nullptr } },
    { ASR_TENSOR_MLP_LN_WEIGHT,         VORN_OP_MUL,      { "encoder.blocks.%d.mlp_ln.weight", "decoder.blocks.%d.mlp_ln.weight", nullptr } },
    { ASR_TENSOR_MLP_LN_BIAS,           VORN_OP_ADD,      { "encoder.blocks.%d.mlp_ln.bias", "decoder.blocks.%d.mlp_ln.bias", nullptr } },
    { ASR_TENSOR_MLP_0_WEIGHT,          VORN_OP_MUL_MAT,  { "encoder.blocks.%d.mlp.0.weight", "decoder.blocks.%d.mlp.0.weight", nullptr } },
    { ASR_TENSOR_MLP_0_BIAS,            VORN_OP_ADD,      { "encoder.blocks.%d.mlp.0.bias", "decoder.blocks.%d.mlp.0.bias", nullptr } },
    { ASR_TENSOR_MLP_2_WEIGHT,          VORN_OP_MUL_MAT,  { "encoder.blocks.%d.mlp.2.weight", "decoder.blocks.%d.mlp.2.weight", nullptr } },
    { ASR_TENSOR_MLP_2_BIAS,            VORN_OP_ADD,      { "encoder.blocks.%d.mlp.2.bias", "decoder.blocks.%d.mlp.2.bias", nullptr } },
    { ASR_TENSOR_ATTN_LN_WEIGHT,        VORN_OP_MUL,      { "encoder.blocks.%d.attn_ln.weight", "decoder.blocks.%d.attn_ln.weight", "decoder.blocks.%d.cross_attn_ln.weight" } },
    { ASR_TENSOR_ATTN_LN_BIAS,          VORN_OP_ADD,      { "encoder.blocks.%d.attn_ln.bias", "decoder.blocks.%d.attn_ln.bias", "decoder.blocks.%d.cross_attn_ln.bias" } },
    { ASR_TENSOR_ATTN_QUERY_WEIGHT,     VORN_OP_MUL_MAT,  { "encoder.blocks.%d.attn.query.weight", "decoder.blocks.%d.attn.query.weight", "decoder.blocks.%d.cross_attn.query.weight" } },
    { ASR_TENSOR_ATTN_QUERY_BIAS,       VORN_OP_ADD,      { "encoder.blocks.%d.attn.query.bias", "decoder.blocks.%d.attn.query.bias", "decoder.blocks.%d.cross_attn.query.bias" } },
    { ASR_TENSOR_ATTN_KEY_WEIGHT,       VORN_OP_MUL_MAT,  { "encoder.blocks.%d.attn.key.weight", "decoder.blocks.%d.attn.key.weight", "decoder.blocks.%d.cross_attn.key.weight" } },
    { ASR_TENSOR_ATTN_VALUE_WEIGHT,     VORN_OP_MUL_MAT,  { "encoder.blocks.%d.attn.value.weight", "decoder.blocks.%d.attn.value.weight", "decoder.blocks.%d.cross_attn.value.weight" } },
    { ASR_TENSOR_ATTN_VALUE_BIAS,       VORN_OP_ADD,      { "encoder.blocks.%d.attn.value.bias", "decoder.blocks.%d.attn.value.bias", "decoder.blocks.%d.cross_attn.value.bias" } },
    { ASR_TENSOR_ATTN_OUT_WEIGHT,       VORN_OP_MUL_MAT,  { "encoder.blocks.%d.attn.out.weight", "decoder.blocks.%d.attn.out.weight", "decoder.blocks.%d.cross_attn.out.weight" } },
    { ASR_TENSOR_ATTN_OUT_BIAS,         VORN_OP_ADD,      { "encoder.blocks.%d.attn.out.bias", "decoder.blocks.%d.attn.out.bias", "decoder.blocks.%d.cross_attn.out.bias" } },
};

// Catches a missing or extra row, but not two rows in the wrong order; row_of checks that.
static_assert(sizeof(k_tensor_table) / sizeof(k_tensor_table[0]) == ASR_TENSOR_COUNT, "one row per tensor kind");

// Indexes the table directly by kind, so the rows must stand in the order of the enumeration. Two
// swapped rows would pass the count above and fail the assert here.
const tensor_row & row_of(asr_tensor kind) {
    VORN_ASSERT(kind >= 0 && kind < ASR_TENSOR_COUNT && k_tensor_table[kind].kind == kind);
    return k_tensor_table[kind];
}

bool is_gpu_device(vorn_backend_dev_t dev) {
    const auto type = vorn_backend_dev_type(dev);
    return type == VORN_BACKEND_DEVICE_TYPE_GPU || type == VORN_BACKEND_DEVICE_TYPE_IGPU;
}

// Whether dev can run op on weight w when w lives in buft. A zero-size buffer
// only records the buffer type, so the device sees where w would live
// without any memory being allocated.
bool weight_buft_supported(const olvex_hparams & hparams, vorn_tensor * w, vorn_op op,
                           vorn_backend_buffer_type_t buft, vorn_backend_dev_t dev) {
    // Accepted without a probe. As make_buft_list puts the GPU first, a GPU entry takes every
    // weight and the CPU entries after it are not tried.
    if (is_gpu_device(dev)) {
        return true;
    }
    // The plain CPU buffer takes a weight whatever its operator, which makes it the fallback at
    // the end of the list.
    if (vorn_backend_dev_type(dev) == VORN_BACKEND_DEVICE_TYPE_CPU && buft == vorn_backend_cpu_buffer_type()) {
        return true;
    }
    // What is left is mainly the CPU's extra buffer types, and they are probed for these two
    // operators only. A bias read by VORN_OP_ADD, for example, moves on to the next candidate.
    if (op != VORN_OP_MUL_MAT && op != VORN_OP_GET_ROWS) {
        return false;
    }

    // Room for two tensors: the second operand and the result. The weight itself lives in the
    // caller's context.
    vorn_init_params params = {
        /*.mem_size   =*/ 2 * vorn_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    vorn_context * ctx = vorn_init(params);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create vorn context");
    }

    vorn_tensor * probe = nullptr;
    if (op == VORN_OP_MUL_MAT) {
        // The first dimension is copied from w so that the two can be multiplied; n_audio_ctx
        // stands in as a realistic number of rows.
        vorn_tensor * b = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, w->ne[0], hparams.n_audio_ctx, w->ne[2], w->ne[3]);
        probe = vorn_mul_mat(ctx, w, b);
    } else {
        // The ids are never filled in: the operator is not run, only its types and shapes are
        // looked at.
        vorn_tensor * ids = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 8);
        probe = vorn_get_rows(ctx, w, ids);
    }

    // The weight's buffer field is borrowed for the probe, so it must be empty on entry; a buffer
    // already set would be lost.
    VORN_ASSERT(w->buffer == nullptr);
    w->buffer = vorn_backend_buft_alloc_buffer(buft, 0);
    // The probe has w as its source, so the device finds the candidate type through w->buffer. A
    // failed allocation counts as not supported.
    const bool supported = w->buffer != nullptr && vorn_backend_dev_supports_op(dev, probe);
    if (w->buffer != nullptr) {
        vorn_backend_buffer_free(w->buffer);
    }
    // Cleared so that w does not point at a freed buffer, and so that the assert above holds when
    // the next candidate is probed with the same weight.
    w->buffer = nullptr;

    vorn_free(ctx);
    return supported;
}

} // namespace

// Null when the system has no such weight, as for ASR_TENSOR_CONV1_WEIGHT in the decoder. Patterns
// of block weights still contain %d for the layer.
const char * asr_tensor_name_pattern(asr_tensor kind, asr_system system) {
    return row_of(kind).name[system];
}

vorn_op asr_tensor_op(asr_tensor kind) {
    return row_of(kind).op;
}

// The order is the order of preference: the chosen GPU if there is one, then the CPU's extra
// types, then the plain CPU buffer.
buft_list_t make_buft_list(const olvex_context_params & params) {
    buft_list_t list;

    if (params.use_gpu) {
        // Counts GPU devices only, so gpu_device is an index among GPUs. With devices CPU, GPU,
        // GPU and gpu_device 1, the CPU is skipped, the first GPU is number 0 and the second one
        // matches. An index past the last GPU adds no entry, and the weights go to the CPU.
        int cnt = 0;
        for (size_t i = 0; i < vorn_backend_dev_count(); ++i) {
            vorn_backend_dev_t dev = vorn_backend_dev_get(i);
            if (!is_gpu_device(dev)) {
                continue;
            }
            if (cnt == params.gpu_device) {
                if (vorn_backend_buffer_type_t buft = vorn_backend_dev_buffer_type(dev)) {
                    list.emplace_back(dev, buft);
                }
            }
            if (++cnt > params.gpu_device) {
                break;
            }
        }
    }

    vorn_backend_dev_t cpu_dev = vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev != nullptr) {
        vorn_backend_reg_t cpu_reg = vorn_backend_dev_backend_reg(cpu_dev);
        // The function is looked up by name and may be absent; the list then goes straight to the
        // plain buffer.
        auto get_extra_bufts = cpu_reg ? (vorn_backend_dev_get_extra_bufts_t)
            vorn_backend_reg_get_proc_address(cpu_reg, "vorn_backend_dev_get_extra_bufts") : nullptr;
        // The CPU's extra buffer types (CPU_REPACK) come before its plain one;
        // each takes only the weights it has kernels for on this processor
        // (a repacked layout is offered only with kernels of its own, never
        // the portable group kernels), so the others fall through to the
        // plain buffer.
        if (get_extra_bufts != nullptr) {
            // The array ends with a null entry, and the array pointer itself may be null.
            for (vorn_backend_buffer_type_t * extra = get_extra_bufts(cpu_dev); extra && *extra; ++extra) {
                list.emplace_back(cpu_dev, *extra);
            }
        }
    }

    // Added whatever the parameters say, so the list is never empty, as select_weight_buft
    // requires. It must stay last: it accepts every weight, and entries after it would not be
    // reached.
    list.emplace_back(cpu_dev, vorn_backend_cpu_buffer_type());
    return list;
}

// The first match wins, so the result depends on the list's order. Null means that no candidate
// fits, which add turns into an exception.
vorn_backend_buffer_type_t select_weight_buft(const olvex_hparams & hparams, vorn_tensor * w, vorn_op op,
                                              const buft_list_t & buft_list) {
    VORN_ASSERT(!buft_list.empty());
    for (const auto & [dev, buft] : buft_list) {
        if (weight_buft_supported(hparams, w, op, buft, dev)) {
            return buft;
        }
    }
    return nullptr;
}

weight_registry::weight_registry(olvex_model & model, const olvex_hparams & hparams, buft_list_t buft_list, size_t n_tensors)
    : model_(model), hparams_(hparams), buft_list_(std::move(buft_list)), n_tensors_(n_tensors) {}

// Registers one weight, with il as the layer number for patterns that contain %d. meta only
// describes the weight and must have no buffer yet, because the choice may probe with it. Each
// name should be added once: a second add replaces the map entry, while the first tensor stays in
// its context.
vorn_tensor * weight_registry::add(asr_tensor kind, asr_system system, vorn_tensor * meta, int il) {
    const char * pattern = asr_tensor_name_pattern(kind, system);
    VORN_ASSERT(pattern != nullptr);

    vorn_backend_buffer_type_t buft = select_weight_buft(hparams_, meta, asr_tensor_op(kind), buft_list_);
    if (buft == nullptr) {
        throw std::runtime_error(olvex_format("failed to find a compatible buffer type for tensor %s", pattern));
    }

    vorn_context * ctx = nullptr;
    auto it = ctx_map_.find(buft);
    if (it == ctx_map_.end()) {
        // How the weights will spread over the types is not known yet, so each context has room
        // for all n_tensors_ descriptions. More adds than that could overfill one.
        vorn_init_params params = {
            /*.mem_size   =*/ n_tensors_ * vorn_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        ctx = vorn_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create vorn context");
        }
        // The three records belong together: the map finds the context for later weights, order_
        // keeps the order of first use, and the model gets its own list of contexts.
        ctx_map_[buft] = ctx;
        order_.push_back(buft);
        model_.ctxs.push_back(ctx);
    } else {
        ctx = it->second;
    }

    vorn_tensor * tensor = vorn_dup_tensor(ctx, meta);
    // For example, "decoder.blocks.%d.attn.key.weight" with il 3 is stored as
    // "decoder.blocks.3.attn.key.weight".
    model_.tensors[olvex_format(pattern, il)] = tensor;
    return tensor;
}

// Follows order_ and not the map, so the pairs come in the order in which the types were first
// used. A type that no weight chose does not appear.
std::vector<std::pair<vorn_backend_buffer_type_t, vorn_context *>> weight_registry::contexts() const {
    std::vector<std::pair<vorn_backend_buffer_type_t, vorn_context *>> out;
    for (auto buft : order_) {
        out.emplace_back(buft, ctx_map_.at(buft));
    }
    return out;
}
