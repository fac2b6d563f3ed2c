// The operator catalogue: names and symbols of every operator code, from
// the one operator list.

#include "vorn-impl.h"
#include "op-list.h"
#include "op-params.h"

#include <array>

static const char * const VORN_OP_NAME[VORN_OP_COUNT] = {
#define VORN_X(NAME, stem, symbol) #NAME,
    VORN_OP_LIST(VORN_X)
#undef VORN_X
};

static const char * const VORN_OP_SYMBOL[VORN_OP_COUNT] = {
#define VORN_X(NAME, stem, symbol) symbol,
    VORN_OP_LIST(VORN_X)
#undef VORN_X
};

// The list runs in enum order: entry i is operator code i.
static constexpr enum vorn_op VORN_OP_LIST_ORDER[] = {
#define VORN_X(NAME, stem, symbol) VORN_OP_##NAME,
    VORN_OP_LIST(VORN_X)
#undef VORN_X
};

static constexpr bool vorn_op_list_in_order() {
    for (int i = 0; i < (int) (sizeof(VORN_OP_LIST_ORDER) / sizeof(VORN_OP_LIST_ORDER[0])); i++) {
        if ((int) VORN_OP_LIST_ORDER[i] != i) {
            return false;
        }
    }
    return sizeof(VORN_OP_LIST_ORDER) / sizeof(VORN_OP_LIST_ORDER[0]) == VORN_OP_COUNT;
}
static_assert(vorn_op_list_in_order(), "the operator list follows enum vorn_op");

static const char * const VORN_UNARY_OP_NAME[VORN_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK",
    "SILU", "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL",
    "ROUND", "TRUNC",
};

static_assert(VORN_UNARY_OP_COUNT == 22, "22 unary functions");

static const char * const VORN_GLU_OP_NAME[VORN_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
};

static_assert(VORN_GLU_OP_COUNT == 6, "6 gated linear units");

// What the generic code asks of an operator beyond its name, one record per
// operator, made from the short lists below (most operators are on none).
struct vorn_op_props {
    bool inplace;            // a node may take over a source's memory
    bool placed_by_weights;  // a source among the weights decides its backend
};

// The operators whose nodes may take over a source's memory.
static constexpr enum vorn_op VORN_OP_INPLACE[] = {
    VORN_OP_ADD,           VORN_OP_ADD_ID,         VORN_OP_ADD1,      VORN_OP_SUB,       VORN_OP_MUL,
    VORN_OP_DIV,           VORN_OP_SQR,            VORN_OP_SQRT,      VORN_OP_LOG,       VORN_OP_SILU_BACK,
    VORN_OP_RMS_NORM,      VORN_OP_RMS_NORM_BACK,  VORN_OP_SCALE,     VORN_OP_DIAG_MASK_INF,
    VORN_OP_DIAG_MASK_ZERO, VORN_OP_SOFT_MAX,      VORN_OP_SOFT_MAX_BACK, VORN_OP_ROPE, VORN_OP_ROPE_BACK,
    VORN_OP_FILL,          VORN_OP_UNARY,
};

// The operators whose sources in weight buffers are side tables (rotation
// frequencies, attention masks and sinks), not the operands that make the
// work: such a node is placed by its neighbours, not sent after its table.
static constexpr enum vorn_op VORN_OP_PLACED_BY_NEIGHBOURS[] = {
    VORN_OP_ROPE, VORN_OP_FLASH_ATTN_EXT,
};

static constexpr std::array<vorn_op_props, VORN_OP_COUNT> vorn_op_props_table() {
    std::array<vorn_op_props, VORN_OP_COUNT> t{};
    for (vorn_op_props & p : t) {
        p.placed_by_weights = true;
    }
    for (enum vorn_op op : VORN_OP_INPLACE) {
        t[op].inplace = true;
    }
    for (enum vorn_op op : VORN_OP_PLACED_BY_NEIGHBOURS) {
        t[op].placed_by_weights = false;
    }
    return t;
}

static constexpr std::array<vorn_op_props, VORN_OP_COUNT> VORN_OP_PROPS = vorn_op_props_table();

bool vorn_op_can_inplace(enum vorn_op op) {
    return op >= 0 && op < VORN_OP_COUNT && VORN_OP_PROPS[op].inplace;
}

bool vorn_op_placed_by_weights(enum vorn_op op) {
    VORN_ASSERT(op >= 0 && op < VORN_OP_COUNT);
    return VORN_OP_PROPS[op].placed_by_weights;
}

const char * vorn_op_name(enum vorn_op op) {
    VORN_ASSERT(op >= 0 && op < VORN_OP_COUNT);
    return VORN_OP_NAME[op];
}

const char * vorn_op_symbol(enum vorn_op op) {
    VORN_ASSERT(op >= 0 && op < VORN_OP_COUNT);
    return VORN_OP_SYMBOL[op];
}

const char * vorn_unary_op_name(enum vorn_unary_op op) {
    VORN_ASSERT(op >= 0 && op < VORN_UNARY_OP_COUNT);
    return VORN_UNARY_OP_NAME[op];
}

const char * vorn_glu_op_name(enum vorn_glu_op op) {
    VORN_ASSERT(op >= 0 && op < VORN_GLU_OP_COUNT);
    return VORN_GLU_OP_NAME[op];
}

const char * vorn_op_desc(const vorn_tensor * t) {
    if (t->op == VORN_OP_UNARY) {
        return vorn_unary_op_name(vorn_get_unary_op(t));
    }
    if (t->op == VORN_OP_GLU) {
        return vorn_glu_op_name(vorn_get_glu_op(t));
    }
    return vorn_op_name(t->op);
}

enum vorn_unary_op vorn_get_unary_op(const vorn_tensor * tensor) {
    VORN_ASSERT(tensor->op == VORN_OP_UNARY);
    return (enum vorn_unary_op) vorn_op_params_get<vorn_unary_params>(tensor).op;
}

enum vorn_glu_op vorn_get_glu_op(const vorn_tensor * tensor) {
    VORN_ASSERT(tensor->op == VORN_OP_GLU);
    return (enum vorn_glu_op) vorn_op_params_get<vorn_glu_params>(tensor).op;
}
