#pragma once

// Weight placement, shared by the model loader: tensor kinds with their
// operators and file names, the buffer-type list, and the registry that
// creates each weight in the metadata context of its chosen buffer type.

#include "olvex-impl.h"

#include <map>
#include <utility>
#include <vector>

enum asr_system {
    ASR_SYSTEM_ENCODER = 0,
    ASR_SYSTEM_DECODER = 1,
    ASR_SYSTEM_CROSS   = 2,
};

enum asr_tensor {
    ASR_TENSOR_ENC_POS_EMBD,
    ASR_TENSOR_DEC_POS_EMBD,
    ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT,
    ASR_TENSOR_LN_WEIGHT,
    ASR_TENSOR_LN_BIAS,
    ASR_TENSOR_CONV1_WEIGHT,
    ASR_TENSOR_CONV1_BIAS,
    ASR_TENSOR_CONV2_WEIGHT,
    ASR_TENSOR_CONV2_BIAS,
    ASR_TENSOR_LN_POST_WEIGHT,
    ASR_TENSOR_LN_POST_BIAS,
    ASR_TENSOR_MLP_LN_WEIGHT,
    ASR_TENSOR_MLP_LN_BIAS,
    ASR_TENSOR_MLP_0_WEIGHT,
    ASR_TENSOR_MLP_0_BIAS,
    ASR_TENSOR_MLP_2_WEIGHT,
    ASR_TENSOR_MLP_2_BIAS,
    ASR_TENSOR_ATTN_LN_WEIGHT,
    ASR_TENSOR_ATTN_LN_BIAS,
    ASR_TENSOR_ATTN_QUERY_WEIGHT,
    ASR_TENSOR_ATTN_QUERY_BIAS,
    ASR_TENSOR_ATTN_KEY_WEIGHT,
    ASR_TENSOR_ATTN_VALUE_WEIGHT,
    ASR_TENSOR_ATTN_VALUE_BIAS,
    ASR_TENSOR_ATTN_OUT_WEIGHT,
    ASR_TENSOR_ATTN_OUT_BIAS,
    ASR_TENSOR_COUNT,
};

// File name pattern (with %d for the block) of a kind in a group; null when none.
const char * asr_tensor_name_pattern(asr_tensor kind, asr_system system);
// The operator that reads a weight of this kind.
vorn_op asr_tensor_op(asr_tensor kind);

using buft_list_t = std::vector<std::pair<vorn_backend_dev_t, vorn_backend_buffer_type_t>>;

// [chosen GPU], the CPU device's extra buffer types, the plain CPU buffer type.
buft_list_t make_buft_list(const olvex_context_params & params);

// The first entry of the list that can hold w for op; null when none can.
vorn_backend_buffer_type_t select_weight_buft(const olvex_hparams & hparams, vorn_tensor * w, vorn_op op,
                                              const buft_list_t & buft_list);

// Creates weights in per-buffer-type metadata contexts (owned by the model
// from creation on) and records them under their file names. Throws
// std::runtime_error when a context cannot be made or no buffer type fits.
class weight_registry {
public:
    weight_registry(olvex_model & model, const olvex_hparams & hparams, buft_list_t buft_list, size_t n_tensors);

    vorn_tensor * add(asr_tensor kind, asr_system system, vorn_tensor * meta, int il = 0);

    // Buffer types that received tensors, in the order they first did.
    std::vector<std::pair<vorn_backend_buffer_type_t, vorn_context *>> contexts() const;

private:
    olvex_model &         model_;
    const olvex_hparams & hparams_;
    buft_list_t           buft_list_;
    size_t                n_tensors_;

    std::map<vorn_backend_buffer_type_t, vorn_context *> ctx_map_;
    std::vector<vorn_backend_buffer_type_t>              order_;
};
