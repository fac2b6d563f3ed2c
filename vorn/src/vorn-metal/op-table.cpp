// The table of GPU operator records by operator code, the records of the
// operators that only relabel memory and of those the GPU leaves to the
// CPU, and the device's support query that reads them.

#include "op-table.h"

static const struct vorn_metal_op_record * const vorn_metal_ops[VORN_OP_COUNT] = {
#define VORN_X(NAME, stem, symbol) &vorn_metal_op_rec_##stem,
    VORN_OP_LIST(VORN_X)
#undef VORN_X
};

const struct vorn_metal_op_record * vorn_metal_op_of(enum vorn_op op) {
    VORN_ASSERT((int) op >= 0 && op < VORN_OP_COUNT);
    return vorn_metal_ops[op];
}

static bool layout_supported(vorn_metal_device_t dev, const vorn_tensor * node) {
    VORN_UNUSED(dev);
    VORN_UNUSED(node);
    return true;
}

// Reshapes, views, permutations and transpositions share their source's
// memory: the device takes them and encodes nothing.
static constexpr struct vorn_metal_op_record vorn_metal_op_layout = {.supports = layout_supported, .movable = true};

VORN_METAL_OP(none)      = vorn_metal_op_layout;
VORN_METAL_OP(reshape)   = vorn_metal_op_layout;
VORN_METAL_OP(view)      = vorn_metal_op_layout;
VORN_METAL_OP(permute)   = vorn_metal_op_layout;
VORN_METAL_OP(transpose) = vorn_metal_op_layout;

bool vorn_metal_op_is_layout(enum vorn_op op) { return vorn_metal_op_of(op)->supports == layout_supported; }

// Operators without a GPU kernel: the scheduler gives their nodes to the CPU.
static constexpr struct vorn_metal_op_record vorn_metal_op_cpu_only = {};

VORN_METAL_OP(add1)                    = vorn_metal_op_cpu_only;
VORN_METAL_OP(repeat_back)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(rms_norm_back)           = vorn_metal_op_cpu_only;
VORN_METAL_OP(out_prod)                = vorn_metal_op_cpu_only;
VORN_METAL_OP(get_rows_back)           = vorn_metal_op_cpu_only;
VORN_METAL_OP(diag_mask_inf)           = vorn_metal_op_cpu_only;
VORN_METAL_OP(diag_mask_zero)          = vorn_metal_op_cpu_only;
VORN_METAL_OP(soft_max_back)           = vorn_metal_op_cpu_only;
VORN_METAL_OP(im2col_back)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(im2col_3d)               = vorn_metal_op_cpu_only;
VORN_METAL_OP(pool_2d_back)            = vorn_metal_op_cpu_only;
VORN_METAL_OP(flash_attn_back)         = vorn_metal_op_cpu_only;
VORN_METAL_OP(win_part)                = vorn_metal_op_cpu_only;
VORN_METAL_OP(win_unpart)              = vorn_metal_op_cpu_only;
VORN_METAL_OP(get_rel_pos)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(add_rel_pos)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(gated_linear_attn)       = vorn_metal_op_cpu_only;
VORN_METAL_OP(map_custom1)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(map_custom2)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(map_custom3)             = vorn_metal_op_cpu_only;
VORN_METAL_OP(custom)                  = vorn_metal_op_cpu_only;
VORN_METAL_OP(cross_entropy_loss)      = vorn_metal_op_cpu_only;
VORN_METAL_OP(cross_entropy_loss_back) = vorn_metal_op_cpu_only;

bool vorn_metal_device_supports_op(vorn_metal_device_t dev, const vorn_tensor * node) {
    if (!dev->props.has_bfloat) {
        if (node->type == VORN_TYPE_BF16) return false;
        for (int i = 0; i < 3; ++i) {
            if (node->src[i] && node->src[i]->type == VORN_TYPE_BF16) return false;
        }
    }
    const vorn_metal_op_record * rec = vorn_metal_op_of(node->op);
    return rec->supports && rec->supports(dev, node);
}
