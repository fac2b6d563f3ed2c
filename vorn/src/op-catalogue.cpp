// The operator catalogue: names and symbols of every operator code, from
// the one operator list.

#include "vorn-impl.h"
#include "op-list.h"
#include "op-params.h"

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
