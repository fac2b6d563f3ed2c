// Alignment heads: the preset lists, the heads chosen per text layer, and
// the per-layer selection masks token timing multiplies the cross-attention
// weights with.

#include "olvex-impl.h"

namespace {

// Layer and head numbers are zero-based. The order of a list matters only in that it becomes the
// order of the rows in each layer's mask.
struct preset_heads {
    olvex_alignment_heads_preset preset;
    std::vector<olvex_ahead>     heads;
};

const std::vector<preset_heads> & presets() {
    // Built on the first call and kept for the life of the process, so callers can hold the
    // reference. The none, top-most and custom settings have no entry because their heads do not
    // come from a table.
    static const std::vector<preset_heads> table = {
        { OLVEX_AHEADS_TINY_EN,  { {1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4} } },
        { OLVEX_AHEADS_TINY,     { {2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5} } },
        { OLVEX_AHEADS_BASE_EN,  { {3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7} } },
        { OLVEX_AHEADS_BASE,     { {3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6} } },
        { OLVEX_AHEADS_SMALL_EN, { {6, 6}, {7, 0}, {7, 3}, {7, 8}, {8, 2}, {8, 5}, {8, 7}, {9, 0}, {9, 4}, {9, 8},
                                   {9, 10}, {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 6}, {10, 11}, {11, 2}, {11, 4} } },
        { OLVEX_AHEADS_SMALL,    { {5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5} } },
        { OLVEX_AHEADS_MEDIUM_EN, { {11, 4}, {14, 1}, {14, 12}, {14, 14}, {15, 4}, {16, 0}, {16, 4}, {16, 9}, {17, 12},
                                    {17, 14}, {18, 7}, {18, 10}, {18, 15}, {20, 0}, {20, 3}, {20, 9}, {20, 14}, {21, 12} } },
        { OLVEX_AHEADS_MEDIUM,   { {13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4} } },
        { OLVEX_AHEADS_LARGE_V1, { {9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15} } },
        { OLVEX_AHEADS_LARGE_V2, { {10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
                                   {18, 11}, {18, 19}, {19, 11}, {21, 2}, {21, 3}, {22, 3}, {22, 9}, {22, 12},
                                   {23, 5}, {23, 7}, {23, 13}, {25, 5}, {26, 1}, {26, 12}, {27, 15} } },
        { OLVEX_AHEADS_LARGE_V3, { {7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4},
                                   {24, 1}, {25, 6} } },
        { OLVEX_AHEADS_LARGE_V3_TURBO, { {2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14} } },
    };
    return table;
}

// The list of a preset or of the custom setting; empty for the others.
std::vector<olvex_ahead> listed_heads(const olvex_context_params & cparams) {
    // The caller's array is copied, so it must hold n_heads readable entries at the time of the
    // call. A null array gives an empty list.
    if (cparams.dtw_aheads_preset == OLVEX_AHEADS_CUSTOM) {
        if (cparams.dtw_aheads.heads == nullptr) {
            return {};
        }
        return std::vector<olvex_ahead>(cparams.dtw_aheads.heads, cparams.dtw_aheads.heads + cparams.dtw_aheads.n_heads);
    }
    for (const auto & p : presets()) {
        if (p.preset == cparams.dtw_aheads_preset) {
            return p.heads;
        }
    }
    // Reached for a preset without a table entry. aheads_masks_init reports the empty list as an
    // unknown preset.
    return {};
}

} // namespace

// Returns the heads of layer il in list order, or nothing when the layer takes no part. Range
// checks are left to aheads_masks_init, which makes them before it calls this. A pair listed twice
// is returned twice and so gets two mask rows.
std::vector<uint32_t> get_alignment_heads_by_layer(const olvex_context_params & cparams, int il, int n_text_layer, int n_head) {
    std::vector<uint32_t> ret;
    if (cparams.dtw_aheads_preset == OLVEX_AHEADS_NONE) {
        return ret;
    }
    if (cparams.dtw_aheads_preset == OLVEX_AHEADS_N_TOP_MOST) {
        // Takes every head of the last dtw_n_top layers: with 4 layers and dtw_n_top 2, layers 2
        // and 3 qualify and layers 0 and 1 return empty.
        if (il >= n_text_layer - cparams.dtw_n_top) {
            for (int32_t i = 0; i < n_head; ++i) {
                ret.push_back(i);
            }
        }
        return ret;
    }
    for (const auto & h : listed_heads(cparams)) {
        if (h.text_layer == il) {
            // The head number becomes unsigned here, so a negative one would turn into a huge
            // index; aheads_masks_init has refused those by then.
            ret.push_back(h.head);
        }
    }
    return ret;
}

// Works in a fixed order: check the settings, create one tensor record per layer that has heads,
// allocate backend memory for all of them at once, then upload the contents. The masks must be
// empty on entry, since ctx and buffer are overwritten without being released. After a failure
// past the checks, masks may still own a context, which aheads_masks_free releases.
bool aheads_masks_init(const olvex_context_params & cparams, const olvex_hparams & hparams,
                       olvex_aheads_masks & masks, vorn_backend_t backend) {
    const int32_t n_text_layer = hparams.n_text_layer;
    const int32_t n_head       = hparams.n_text_head;

    switch (cparams.dtw_aheads_preset) {
        case OLVEX_AHEADS_NONE:
            OLVEX_LOG_ERROR("%s: dtw_aheads_preset should be != DTW_AHEADS_NONE\n", __func__);
            return false;
        case OLVEX_AHEADS_N_TOP_MOST:
            // A value above n_text_layer would make the layer comparison true for all layers, and
            // zero or less would select none, so both are refused.
            if (cparams.dtw_n_top > n_text_layer || cparams.dtw_n_top <= 0) {
                OLVEX_LOG_ERROR("%s: dtw_n_top must be between %d and %d for this model.\n", __func__, 1, n_text_layer);
                return false;
            }
            break;
        case OLVEX_AHEADS_CUSTOM:
            if (cparams.dtw_aheads.n_heads == 0) {
                OLVEX_LOG_ERROR("%s: dtw_aheads.n_heads should be > 0\n", __func__);
                return false;
            }
            if (cparams.dtw_aheads.heads == nullptr) {
                OLVEX_LOG_ERROR("%s: dtw_aheads.heads unset\n", __func__);
                return false;
            }
            break;
        default:
            break;
    }

    // The top-most setting has no list to check: its layers and heads are computed from the
    // model's own sizes.
    if (cparams.dtw_aheads_preset != OLVEX_AHEADS_N_TOP_MOST) {
        const auto heads = listed_heads(cparams);
        if (heads.empty()) {
            OLVEX_LOG_ERROR("%s: unknown dtw_aheads_preset %d\n", __func__, (int) cparams.dtw_aheads_preset);
            return false;
        }
        for (const auto & h : heads) {
            // Catches a preset meant for a larger model. Indices are zero-based but the message
            // counts from one: layer 6 on a 6-layer model is reported as layer 7 of 6.
            if (h.text_layer >= n_text_layer) {
                OLVEX_LOG_ERROR("%s: tried to set alignment head on text layer %d, but model only has %d text layers\n",
                                __func__, h.text_layer + 1, n_text_layer);
                return false;
            }
            if (h.text_layer < 0) {
                OLVEX_LOG_ERROR("%s: tried to set alignment head on text layer < 0\n", __func__);
                return false;
            }
            // Together with the test for negative heads below, this keeps the index used to fill
            // mask_data inside its row.
            if (h.head >= n_head) {
                OLVEX_LOG_ERROR("%s: tried to set alignment head on head %d, but model only has %d heads\n",
                                __func__, h.head + 1, n_head);
                return false;
            }
            if (h.head < 0) {
                OLVEX_LOG_ERROR("%s: tried to set alignment head on head < 0\n", __func__);
                return false;
            }
        }
    }

    // The context holds only tensor records, at most one per text layer, which is what mem_size
    // allows for. With no_alloc set, the weights themselves go into the backend buffer allocated
    // further down.
    vorn_init_params params = {
        /*.mem_size   =*/ (size_t) n_text_layer * vorn_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    masks.ctx = vorn_init(params);
    if (masks.ctx == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for the aheads_masks context\n", __func__);
        return false;
    }

    // Kept until the upload loop, which needs the same lists that set the tensor shapes.
    std::vector<std::vector<uint32_t>> layer_heads(n_text_layer);
    masks.m.clear();
    // masks.m gets one entry per text layer, so it can be indexed by layer number; a null entry
    // marks a layer without alignment heads.
    for (int64_t il = 0; il < n_text_layer; ++il) {
        layer_heads[il] = get_alignment_heads_by_layer(cparams, (int) il, n_text_layer, n_head);
        if (layer_heads[il].empty()) {
            masks.m.push_back(nullptr);
        } else {
            // One row per selected head and n_head columns, with the columns contiguous in memory.
            masks.m.push_back(vorn_new_tensor_2d(masks.ctx, VORN_TYPE_F32, n_head, (int64_t) layer_heads[il].size()));
        }
    }

    // The tensors have no storage before this call, which is why filling them takes a second loop.
    masks.buffer = vorn_backend_alloc_ctx_tensors(masks.ctx, backend);
    if (masks.buffer == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to allocate memory for aheads_masks\n", __func__);
        return false;
    }

    std::vector<float> mask_data;
    for (int64_t il = 0; il < n_text_layer; ++il) {
        if (masks.m[il] == nullptr) {
            continue;
        }
        const auto & heads = layer_heads[il];
        // assign resizes and zeroes in one step, so no ones remain from the previous layer.
        mask_data.assign((size_t) n_head * heads.size(), 0.0f);
        for (size_t r = 0; r < heads.size(); ++r) {
            // Row r has a single one, in the column of its head. With n_head 8 and heads 1, 5 and
            // 7, the ones land at 0 + 1 = 1, 8 + 5 = 13 and 16 + 7 = 23 of 24 values, so a product
            // with the mask picks out those heads.
            mask_data[r * n_head + heads[r]] = 1.0f;
        }
        vorn_backend_tensor_set(masks.m[il], mask_data.data(), 0, mask_data.size() * sizeof(float));
    }
    return true;
}

// Also accepts masks that were never filled or only partly set up. The pointers are reset, so a
// second call does nothing.
void aheads_masks_free(olvex_aheads_masks & masks) {
    if (masks.ctx != nullptr) {
        vorn_free(masks.ctx);
        masks.ctx = nullptr;
    }
    if (masks.buffer != nullptr) {
        vorn_backend_buffer_free(masks.buffer);
        masks.buffer = nullptr;
    }
    // The tensor pointers belonged to the context released above, so they must not outlive it.
    masks.m.clear();
}

// Counts tensor data only, not the context's records: an F32 mask of 3 heads in a model with 8
// heads adds 3 * 8 * 4 = 96 bytes.
size_t aheads_masks_nbytes(const olvex_aheads_masks & masks) {
    size_t size = 0;
    for (const vorn_tensor * m : masks.m) {
        if (m != nullptr) {
            size += vorn_nbytes(m);
        }
    }
    return size;
}
