// The table of CPU operator records by operator code, and the records of
// the operators that only relabel memory.

#include "op-table.h"

static const struct vorn_cpu_op * const vorn_cpu_ops[VORN_OP_COUNT] = {
#define VORN_X(NAME, stem, symbol) &vorn_cpu_op_##stem,
    VORN_OP_LIST(VORN_X)
#undef VORN_X
};

const struct vorn_cpu_op * vorn_cpu_op_of(enum vorn_op op) {
    VORN_ASSERT((int) op >= 0 && op < VORN_OP_COUNT);
    return vorn_cpu_ops[op];
}

int vorn_cpu_one_task(const struct vorn_tensor * node, int n_threads) {
    VORN_UNUSED(node);
    VORN_UNUSED(n_threads);
    return 1;
}

bool vorn_cpu_solo_when_small(const struct vorn_tensor * node) {
    return vorn_nelements(node) <= VORN_SOLO_MAX_ELEMENTS;
}

// Reshapes, views, permutations and transpositions share their source's
// memory; the node loop passes them by.
static constexpr struct vorn_cpu_op vorn_cpu_op_layout = {
    nullptr, vorn_cpu_one_task, nullptr, nullptr,
};

VORN_CPU_OP(none)      = vorn_cpu_op_layout;
VORN_CPU_OP(reshape)   = vorn_cpu_op_layout;
VORN_CPU_OP(view)      = vorn_cpu_op_layout;
VORN_CPU_OP(permute)   = vorn_cpu_op_layout;
VORN_CPU_OP(transpose) = vorn_cpu_op_layout;

// Types without a conversion from single precision cannot be written to.
bool vorn_cpu_type_writable(enum vorn_type type) {
    switch (type) {
        case VORN_TYPE_IQ2_XXS:
        case VORN_TYPE_IQ2_XS:
        case VORN_TYPE_IQ3_XXS:
        case VORN_TYPE_IQ1_S:
        case VORN_TYPE_IQ3_S:
        case VORN_TYPE_IQ2_S:
        case VORN_TYPE_IQ1_M:
            return false;
        default:
            return true;
    }
}
