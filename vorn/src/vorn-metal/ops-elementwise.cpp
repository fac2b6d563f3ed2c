// Encoders and pipeline getters of the element-wise family: binary
// arithmetic with fused addition chains, the unary functions, and the
// RMS normalisation with its fused gain and bias.

#include "op-table.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// The unary kernel's code of each function of the UNARY operator.
int16_t unary_function_code(enum vorn_unary_op fn) {
            // An explicit table, since the kernel's codes also cover operators outside UNARY, such
            // as SQR or SCALE, and the two enumerations need not run in step. A new function needs
            // a line here, or encoding it aborts.
            switch (fn) {
                case VORN_UNARY_OP_ABS:         return OP_UNARY_NUM_ABS;
                case VORN_UNARY_OP_SGN:         return OP_UNARY_NUM_SGN;
                case VORN_UNARY_OP_NEG:         return OP_UNARY_NUM_NEG;
                case VORN_UNARY_OP_STEP:        return OP_UNARY_NUM_STEP;
                case VORN_UNARY_OP_TANH:        return OP_UNARY_NUM_TANH;
                case VORN_UNARY_OP_ELU:         return OP_UNARY_NUM_ELU;
                case VORN_UNARY_OP_RELU:        return OP_UNARY_NUM_RELU;
                case VORN_UNARY_OP_SIGMOID:     return OP_UNARY_NUM_SIGMOID;
                case VORN_UNARY_OP_GELU:        return OP_UNARY_NUM_GELU;
                case VORN_UNARY_OP_GELU_QUICK:  return OP_UNARY_NUM_GELU_QUICK;
                case VORN_UNARY_OP_SILU:        return OP_UNARY_NUM_SILU;
                case VORN_UNARY_OP_HARDSWISH:   return OP_UNARY_NUM_HARDSWISH;
                case VORN_UNARY_OP_HARDSIGMOID: return OP_UNARY_NUM_HARDSIGMOID;
                case VORN_UNARY_OP_EXP:         return OP_UNARY_NUM_EXP;
                case VORN_UNARY_OP_EXPM1:       return OP_UNARY_NUM_EXPM1;
                case VORN_UNARY_OP_SOFTPLUS:    return OP_UNARY_NUM_SOFTPLUS;
                case VORN_UNARY_OP_GELU_ERF:    return OP_UNARY_NUM_GELU_ERF;
                case VORN_UNARY_OP_XIELU:       return OP_UNARY_NUM_XIELU;
                case VORN_UNARY_OP_FLOOR:       return OP_UNARY_NUM_FLOOR;
                case VORN_UNARY_OP_CEIL:        return OP_UNARY_NUM_CEIL;
                case VORN_UNARY_OP_ROUND:       return OP_UNARY_NUM_ROUND;
                case VORN_UNARY_OP_TRUNC:       return OP_UNARY_NUM_TRUNC;
                default: VORN_ABORT("fatal error");
            }
}

// Before a fused dispatch: the later nodes of the run must not conflict
// with work in flight; at the first that does, a barrier.
void fence_fused(vorn_metal_op_t op, int idx, int n) {
    // The check returns false on a conflict. One barrier orders everything encoded so far, so the
    // remaining nodes need no check after it; the reset empties the tracker to match.
    for (int i = 1; i < n; ++i) {
        if (!vorn_mem_ranges_check(op->mem_ranges, op->node(idx + i))) {
            vorn_metal_encoder_memory_barrier(op->enc);
            vorn_mem_ranges_reset(op->mem_ranges);
            break;
        }
    }
}

// The operands of a snake chain y = x + sin(a*x)^2 * b starting at idx,
// when the five nodes have that form and the kernel's layout.
struct snake_operands {
    // x may be F32, F16 or BF16; a and b are F32 with one value for each row of x. The pointers
    // refer to graph tensors and own nothing.
    const vorn_tensor * x = nullptr;
    const vorn_tensor * a = nullptr;
    const vorn_tensor * b = nullptr;
};

bool flat_2d(const vorn_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1 && vorn_is_contiguous(t); }

// Runs twice for a fused chain: encode_bin calls it to decide, encode_snake to fetch the operands.
// On false, s may be partly filled and must not be used.
bool match_snake(vorn_metal_op_t op, int idx, snake_operands & s) {
    static const enum vorn_op chain[5] = {VORN_OP_MUL, VORN_OP_SIN, VORN_OP_SQR, VORN_OP_MUL, VORN_OP_ADD};
    if (!op->can_fuse(idx, chain, 5)) return false;
    const vorn_tensor * n0 = op->node(idx);
    const vorn_tensor * n2 = op->node(idx + 2);
    const vorn_tensor * n3 = op->node(idx + 3);
    const vorn_tensor * n4 = op->node(idx + 4);
    if (!n0->src[0] || !n0->src[1] || !n3->src[0] || !n3->src[1] || !n4->src[0] || !n4->src[1]) return false;
    // The operand with the product's shape is x, the other is a. For x of 1000 x 64 and a of 1 x
    // 64 this finds x on either side. If rows have one element, both operands match and the first
    // is taken as x; when that is the wrong one, the test of y below fails and the nodes are
    // encoded without this fusion.
    const int xi = vorn_are_same_shape(n0->src[0], n0) ? 0 : vorn_are_same_shape(n0->src[1], n0) ? 1 : -1;
    if (xi < 0) return false;
    s.x = n0->src[xi];
    s.a = n0->src[1 - xi];
    // The last product and the sum may have their operands in either order, so each line picks the
    // one that is not the chain's own result. The sum must add the very tensor x, compared by
    // pointer, not one of equal shape.
    s.b = n3->src[0] == n2 ? n3->src[1] : n3->src[0];
    const vorn_tensor * y = n4->src[0] == n3 ? n4->src[1] : n4->src[0];
    if (y != s.x) return false;
    const enum vorn_type t = s.x->type;
    if (t != VORN_TYPE_F32 && t != VORN_TYPE_F16 && t != VORN_TYPE_BF16) return false;
    for (int i = 0; i < 5; ++i) {
        if (op->node(idx + i)->type != t) return false;
    }
    // a and b stay F32 even when x is F16 or BF16, and hold one value per row: x of 1000 x 64
    // needs both to be 1 x 64.
    if (s.a->type != VORN_TYPE_F32 || s.b->type != VORN_TYPE_F32 || !vorn_are_same_shape(s.a, s.b)) return false;
    if (s.a->ne[0] != 1 || s.a->ne[1] != s.x->ne[1]) return false;
    return flat_2d(s.x) && flat_2d(n4) && flat_2d(s.a) && flat_2d(s.b);
}

} // namespace

// ---------------------------------------------------------------- getters

// code: the kernel's OP_BIN_* or OP_UNARY_NUM_* code; kind: "norm" or
// "rms_norm"; n_fuse: the nodes the dispatch covers.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_bin(vorn_metal_library_t lib, const vorn_tensor * op, int16_t code,
                                                                      int32_t n_fuse) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    // Row lengths that both divide by 4 select the kernel that works on four elements at a time. A
    // second source of one element per row fails the test, since 1 % 4 is 1, so 4096 against 1
    // takes the scalar kernel.
    const bool c4 = s0->ne[0] % 4 == 0 && s1->ne[0] % 4 == 0;
    // rb picks the form with one thread per item, where one packed row of s1 is applied to every
    // row of s0. A result of 65536 elements or more falls back to one group per row. The flag is
    // handed on as cnt, because encode_bin must lay out its grid for the very kernel chosen here.
    const bool rb = vorn_is_contiguous(s0) && vorn_is_contiguous(s1) && vorn_nrows(s1) == 1 && vorn_nelements(op) < 65536;
    const bool cb = s0->ne[0] != s1->ne[0];
    char base[256];
    snprintf(base, sizeof base, "kernel_bin_fuse_%s_%s_%s%s", vorn_type_name(s0->type), vorn_type_name(s1->type),
             vorn_type_name(op->type), c4 ? "_4" : "");
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("op", FC_BIN + 0, code),
        vorn_metal_constant_int16("nf", FC_BIN + 1, n_fuse),
        vorn_metal_constant_bool("rb", FC_BIN + 2, rb),
        vorn_metal_constant_bool("cb", FC_BIN + 3, cb),
    });
    res.c4 = c4;
    res.cnt = rb;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_unary(vorn_metal_library_t lib, const vorn_tensor * op, int16_t code) {
    const vorn_tensor * s0 = op->src[0];
    const bool c4 = s0->ne[0] % 4 == 0;
    // The test looks at the source alone; unary_supported makes sure that a packed source comes
    // with a packed destination. Larger or gapped sources are handled row by row.
    const bool cnt = vorn_is_contiguous(s0) && vorn_nelements(op) < 32768;
    char base[256];
    snprintf(base, sizeof base, "kernel_unary_%s_%s%s", vorn_type_name(s0->type), vorn_type_name(op->type), c4 ? "_4" : "");
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("op", FC_UNARY + 0, code),
        vorn_metal_constant_bool("cnt", FC_UNARY + 1, cnt),
    });
    res.c4 = c4;
    res.cnt = cnt;
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_norm(vorn_metal_library_t lib, const vorn_tensor * op, const char * kind,
                                                                       int32_t n_fuse) {
    VORN_ASSERT(vorn_is_contiguous_rows(op->src[0]));
    // The name carries the fused nodes: a norm with gain and bias and a row length divisible by 4
    // becomes kernel_norm_mul_add_f32_4. encode_norm repeats the test on 4 to set nk0, and the two
    // have to agree.
    const char * fuse = nullptr;
    switch (n_fuse) {
        case 1: fuse = ""; break;
        case 2: fuse = "_mul"; break;
        case 3: fuse = "_mul_add"; break;
        default: VORN_ABORT("fatal error");
    }
    char base[256];
    snprintf(base, sizeof base, "kernel_%s%s_f32%s", kind, fuse, op->ne[0] % 4 == 0 ? "_4" : "");
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    res.smem = 128;
    return res;
}

// ---------------------------------------------------------------- encoders

static int encode_snake(vorn_metal_op_t op, int idx);

// One binary operation (code OP_BIN_*), with the additions that follow it
// fused into one dispatch, or a snake chain from a product.
static int encode_bin(vorn_metal_op_t op, int idx, int16_t code) {
    vorn_tensor * node = op->node(idx);
    // Only a product can open a snake chain. The test comes first because a match consumes five
    // nodes at once, so nothing may have been encoded for this one yet.
    if (op->use_fusion && code == OP_BIN_MUL) {
        snake_operands sn;
        if (match_snake(op, idx, sn)) return encode_snake(op, idx);
    }
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    VORN_ASSERT(vorn_is_contiguous_rows(s0));
    VORN_ASSERT(vorn_is_contiguous_rows(s1));

    vorn_metal_kargs_bin args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    args.src1 = vorn_metal_shape32_of(s1);
    args.dst = vorn_metal_shape32_of(node);
    args.offs = 0;

    const vorn_metal_buffer_id id_src0 = vorn_metal_tensor_id(s0);
    vorn_metal_buffer_id id_src1 = vorn_metal_tensor_id(s1);
    // The buffer of s1 is bound at 0 and its offset goes into o1, so that all fused addends can be
    // reached through a single binding, each by its own entry.
    args.o1[0] = id_src1.offs;

    int k = 1;
    if (op->use_fusion && code == OP_BIN_ADD) {
        static const enum vorn_op add_add[2] = {VORN_OP_ADD, VORN_OP_ADD};
        // Each round joins one more addition: j = 0 makes k = 2, and j = 6 makes k = 8 and fills
        // o1[7]. What is left of a longer chain starts a new dispatch.
        for (int j = 0; j < 7; ++j) {
            if (!op->can_fuse(idx + j, add_add, 2)) break;
            const vorn_tensor * f0 = op->node(idx + j);
            const vorn_tensor * f1 = op->node(idx + j + 1);
            // The running sum must be the first operand; b + sum ends the chain although its value
            // would be the same.
            if (f1->src[0] != f0) break;
            // The kernel receives one shape and one set of strides for all addends, taken from s1,
            // so only the offsets may vary.
            if (!vorn_are_same_layout(f0->src[1], f1->src[1])) break;
            // Views are traced to the tensor that owns the storage before the buffers are
            // compared. The Metal handle is compared as well, since the addends share the binding
            // of s1 and an offset has meaning only within that object.
            const vorn_tensor * b = f1->src[1]->view_src ? f1->src[1]->view_src : f1->src[1];
            const vorn_tensor * b0 = s1->view_src ? s1->view_src : s1;
            if (!b->buffer || b->buffer != b0->buffer) break;
            const vorn_metal_buffer_id id = vorn_metal_tensor_id(f1->src[1]);
            if (id.metal != id_src1.metal) break;
            args.o1[j + 1] = id.offs;
            k = j + 2;
        }
        if (op->debug_fusion > 1 && k > 1) VORN_LOG_DEBUG("%s: fuse: ADD x %d\n", "encode_bin", k);
    }

    // Only the last node's memory is bound for writing. The sums in between exist just inside the
    // kernel, so no other node may need them, and can_fuse has to agree to each join.
    const vorn_tensor * dst = op->node(idx + k - 1);
    if (k > 1) fence_fused(op, idx, k);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_bin(op->lib, node, code, k);
    // Only the lengths change to units of four elements, 4096 becoming 1024; the strides are left
    // as they are.
    if (p.c4) {
        args.src0.ne[0] /= 4;
        args.src1.ne[0] /= 4;
        args.dst.ne[0] /= 4;
    }
    vorn_metal_encoder_bind(op->enc, p, args, {id_src0, {id_src1.metal, 0}, vorn_metal_tensor_id(dst)});
    if (p.cnt) {
        vorn_metal_encoder_dispatch_threadgroups(op->enc, args.dst.ne[0], (int) vorn_nrows(dst), 1, 1, 1, 1);
    } else {
        const int max = vorn_metal_threads_max(p);
        // Here a row is one group, with a power of two of threads below its length, capped at 256:
        // 1024 items would give 512 and end at 256. bin_supported gives s0 and the result the same
        // shape, so the extents of either would serve for the grid.
        int m = 1;
        while (2 * m < args.dst.ne[0]) m *= 2;
        m = std::min(m, std::min(256, max));
        vorn_metal_encoder_dispatch_threadgroups(op->enc, args.src0.ne[1], args.src0.ne[2], args.src0.ne[3], m, 1, 1);
    }
    return k;
}

// One unary function (code OP_UNARY_NUM_*) with its parameters in args;
// the shape fields are filled here.
static int encode_unary(vorn_metal_op_t op, int idx, int16_t code, vorn_metal_kargs_unary args) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    VORN_ASSERT(vorn_is_contiguous_rows(s0));

    args.src0 = vorn_metal_shape32_of(s0);
    args.dst = vorn_metal_shape32_of(node);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_unary(op->lib, node, code);
    if (p.c4) {
        args.src0.ne[0] /= 4;
        args.dst.ne[0] /= 4;
    }
    vorn_metal_encoder_bind(op->enc, p, args, {s0, node});
    if (p.cnt) {
        // A packed tensor is one run of items, so its shape is ignored: 100 x 8 elements in fours
        // are 200 groups of one thread. The division is exact because c4 means that each row is a
        // multiple of 4.
        const int64_t n = vorn_nelements(node) / (p.c4 ? 4 : 1);
        vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) n, 1, 1, 1, 1, 1);
    } else {
        const int max = vorn_metal_threads_max(p);
        // nk0 is here the number of groups a row is split into, not its length. A row of 5000
        // elements in fours is 1250 items; at 256 threads it takes 5 groups, 1280 threads, the
        // last ones past the end. The lower bound of 1 keeps an empty row from dividing by zero.
        const int nth = std::max(1, std::min(args.src0.ne[0], std::min(256, max)));
        const int nk0 = (args.src0.ne[0] + nth - 1) / nth;
        vorn_metal_encoder_dispatch_threadgroups(op->enc, nk0 * args.src0.ne[1], args.src0.ne[2], args.src0.ne[3], nth, 1, 1);
    }
    return 1;
}

// NORM or RMS_NORM (kernel `kind`), with a following product and sum fused.
static int encode_norm(vorn_metal_op_t op, int idx, const char * kind) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];

    const vorn_tensor * fused[3] = {s0, s0, s0};
    int n = 1;
    if (op->use_fusion) {
        const enum vorn_op norm_mul[2] = {node->op, VORN_OP_MUL};
        static const enum vorn_op mul_add[2] = {VORN_OP_MUL, VORN_OP_ADD};
        // A factor or addend fits when the earlier result is the first operand and the other is
        // F32 with a full row of s0's length. A single value spread along the row is refused,
        // while fewer rows are fine, since the kernel wraps its row index.
        auto fits = [&](const vorn_tensor * f, const vorn_tensor * prev) {
            const vorn_tensor * other = f->src[1];
            return f->src[0] == prev && other && other->ne[0] == s0->ne[0] && vorn_is_contiguous_rows(other) &&
                   other->type == VORN_TYPE_F32 && f->type == VORN_TYPE_F32;
        };
        if (op->can_fuse(idx, norm_mul, 2) && fits(op->node(idx + 1), node)) {
            fused[1] = op->node(idx + 1)->src[1];
            n = 2;
            // The sum is looked for only behind a fused product. A norm followed directly by an
            // addition is therefore encoded as two dispatches.
            if (op->can_fuse(idx + 1, mul_add, 2) && fits(op->node(idx + 2), op->node(idx + 1))) {
                fused[2] = op->node(idx + 2)->src[1];
                n = 3;
            }
        }
        if (op->debug_fusion > 1 && n > 1) {
            VORN_LOG_DEBUG(n == 2 ? "%s: fuse: %s + MUL\n" : "%s: fuse: %s + MUL + ADD\n", "encode_norm", vorn_op_name(node->op));
        }
    }
    const vorn_tensor * dst = op->node(idx + n - 1);
    if (n > 1) fence_fused(op, idx, n);
    // Slots not fused take the source's own shape: the kernel forms its row
    // offsets for all three by modulo, and a zero extent would divide by 0.
    vorn_metal_kargs_norm args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    args.src1 = vorn_metal_shape32_of(fused[1]);
    args.src2 = vorn_metal_shape32_of(fused[2]);
    args.dst = vorn_metal_shape32_of(dst);
    args.nk0 = s0->ne[0] % 4 == 0 ? args.src0.ne[0] / 4 : args.src0.ne[0];
    args.eps = vorn_op_params_get<vorn_norm_params>(node).eps;

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_norm(op->lib, node, kind, n);
    const int max = vorn_metal_threads_max(p, 32);
    // Doubling stops at the first size that reaches the row or the limit, and the result is then
    // cut to both: nk0 = 100 goes 32, 64, 128 and ends at 100, while nk0 = 8 ends at 8. Threads
    // beyond the items of a row would have nothing to do.
    int nth = 32;
    while (nth < args.nk0 && nth < max) nth *= 2;
    nth = std::min(nth, std::min(max, args.nk0));

    vorn_metal_encoder_set_pipeline(op->enc, p);
    vorn_metal_encoder_set_bytes(op->enc, &args, sizeof args, 0);
    const vorn_metal_buffer_id id0 = vorn_metal_tensor_id(s0);
    vorn_metal_encoder_set_buffer(op->enc, id0, 1);
    vorn_metal_encoder_set_buffer(op->enc, n > 1 ? vorn_metal_tensor_id(fused[1]) : id0, 2);
    vorn_metal_encoder_set_buffer(op->enc, n > 2 ? vorn_metal_tensor_id(fused[2]) : id0, 3);
    vorn_metal_encoder_set_buffer(op->enc, vorn_metal_tensor_id(dst), 4);
    // Index 0 here counts threadgroup memory, which Metal numbers apart from buffers, so it does
    // not clash with the arguments at 0.
    vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    // One group per row whatever its length, because a norm needs a sum over the whole row and
    // threads can share threadgroup memory only within a group.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], (int) s0->ne[3], nth, 1, 1);
    return n;
}

// ---------------------------------------------------------------- gated, indexed, gradient, snake

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_glu(vorn_metal_library_t lib, const vorn_tensor * op) {
    VORN_ASSERT(vorn_is_contiguous_1(op->src[0]));
    if (op->op != VORN_OP_GLU) VORN_ABORT("fatal error");
    const char * name = nullptr;
    switch (vorn_get_glu_op(op)) {
        case VORN_GLU_OP_REGLU:       name = "reglu"; break;
        case VORN_GLU_OP_GEGLU:       name = "geglu"; break;
        case VORN_GLU_OP_SWIGLU:      name = "swiglu"; break;
        case VORN_GLU_OP_SWIGLU_OAI:  name = "swiglu_oai"; break;
        case VORN_GLU_OP_GEGLU_ERF:   name = "geglu_erf"; break;
        case VORN_GLU_OP_GEGLU_QUICK: name = "geglu_quick"; break;
        default: VORN_ABORT("fatal error");
    }
    char base[256];
    snprintf(base, sizeof base, "kernel_%s_%s", name, vorn_type_name(op->src[0]->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_add_id(vorn_metal_library_t lib, const vorn_tensor * op) {
    (void) op;
    return vorn_metal_library_kernel(lib, "kernel_add_id");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_silu_back(vorn_metal_library_t lib, const vorn_tensor * op) {
    (void) op;
    return vorn_metal_library_kernel(lib, "kernel_silu_back_f32");
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_snake(vorn_metal_library_t lib, const vorn_tensor * op) {
    char base[64];
    snprintf(base, sizeof base, "kernel_snake_%s", vorn_type_name(op->type));
    return vorn_metal_library_kernel(lib, base);
}

static int encode_glu(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_glu_params gp = vorn_op_params_get<vorn_glu_params>(node);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    if (s1) VORN_ASSERT(vorn_are_same_shape(op->node(idx)->src[0], op->node(idx)->src[1]));
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_glu(op->lib, node);

    vorn_metal_kargs_glu args = {};
    args.src0 = vorn_metal_shape32_of(s0);
    args.src1 = vorn_metal_shape32_of(s1 ? s1 : s0);
    args.dst = vorn_metal_shape32_of(node);
    if (!s1) {
        // gate and value are the two halves of each row
        const bool swapped = gp.swapped != 0;
        // Start positions in elements within a row, needed because both operands read the same
        // tensor. A source row of 8 gives a result row of 4: i00 = 0 and i10 = 4, or the reverse
        // when swapped. With two sources both stay 0.
        args.i00 = swapped ? args.dst.ne[0] : 0;
        args.i10 = swapped ? 0 : args.dst.ne[0];
    }
    args.alpha = gp.alpha;
    args.limit = gp.limit;

    // At least one thread: with two sources a row of one element would
    // otherwise dispatch none and leave the destination unwritten.
    const int nth = std::max(1, std::min(args.src0.ne[0] / 2, vorn_metal_threads_max(p)));
    vorn_metal_encoder_set_pipeline(op->enc, p);
    vorn_metal_encoder_set_bytes(op->enc, &args, sizeof args, 0);
    const vorn_metal_buffer_id id0 = vorn_metal_tensor_id(s0);
    vorn_metal_encoder_set_buffer(op->enc, id0, 1);
    vorn_metal_encoder_set_buffer(op->enc, s1 ? vorn_metal_tensor_id(s1) : id0, 2);
    vorn_metal_encoder_set_buffer(op->enc, vorn_metal_tensor_id(node), 3);
    // One group per row, all rows counted along x. With one source, half its row is the result row
    // and sets the thread count. With two, the result row has the full length, so a row of 8 gets
    // 4 threads that share 8 elements.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) vorn_nrows(s0), 1, 1, nth, 1, 1);
    return 1;
}

static int encode_add_id(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    VORN_ASSERT(op->node(idx)->src[0]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->node(idx)->src[1]->type == VORN_TYPE_F32);
    VORN_ASSERT(op->node(idx)->src[2]->type == VORN_TYPE_I32);
    VORN_ASSERT(op->node(idx)->type == VORN_TYPE_F32);
    VORN_ASSERT(vorn_is_contiguous_rows(op->node(idx)->src[0]));
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const vorn_tensor * s2 = node->src[2];

    const vorn_metal_kargs_add_id args = {vorn_metal_shape64_of(s0), vorn_metal_shape64_of(s1), vorn_metal_shape64_of(s2),
                                          vorn_metal_shape64_of(node)};

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_add_id(op->lib, node);
    const int nth = std::max(1, (int) std::min<int64_t>(s0->ne[0], vorn_metal_threads_max(p)));
    vorn_metal_encoder_bind(op->enc, p, args, {s0, s1, s2, node});
    // One group per row of the first source, over two dimensions. The depth is fixed at 1 because
    // add_id_supported refuses a fourth extent other than 1.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) s0->ne[1], (int) s0->ne[2], 1, nth, 1, 1);
    return 1;
}

static int encode_silu_back(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    vorn_metal_kargs_silu_back args = {};
    // The kernel gets this count and no shape or strides, so silu_back_supported has to insist on
    // packed tensors of one shape. The groups round up, 10000 elements on 1024 threads taking 10
    // groups or 10240 threads, and ne is what marks the end.
    args.ne = (int32_t) vorn_nelements(node);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_silu_back(op->lib, node);
    const int nth = std::max(1, std::min(args.ne, vorn_metal_threads_max(p)));
    vorn_metal_encoder_bind(op->enc, p, args, {node->src[0], node->src[1], node});
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (args.ne + nth - 1) / nth, 1, 1, nth, 1, 1);
    return 1;
}

static int encode_snake(vorn_metal_op_t op, int idx) {
    snake_operands sn;
    // encode_bin calls this only after a match, so failing here means that a caller broke that
    // condition.
    if (!match_snake(op, idx, sn)) VORN_ABORT("fatal error");
    const vorn_tensor * dst = op->node(idx + 4);
    if (op->debug_fusion > 1) VORN_LOG_DEBUG("%s: fuse: SNAKE\n", "encode_bin");

    vorn_metal_kargs_snake args = {};
    args.T = (int32_t) sn.x->ne[0];
    args.C = (int32_t) sn.x->ne[1];
    fence_fused(op, idx, 5);

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_snake(op->lib, dst);
    // Five nodes become one dispatch that reads x, a and b and writes only the last node; the
    // products, the sine and the square never reach memory of their own.
    vorn_metal_encoder_bind(op->enc, p, args, {sn.x, sn.a, sn.b, dst});
    // Multiplied in 64 bits and rounded up to groups of 256: 1000 x 3 elements make 3000, which
    // takes 12 groups or 3072 threads.
    const int64_t n = (int64_t) args.T * args.C;
    vorn_metal_encoder_dispatch_threadgroups(op->enc, (int) ((n + 255) / 256), 1, 1, 256, 1, 1);
    // The caller must step over all five nodes; a smaller count would encode the tail again from
    // results that were never written.
    return 5;
}

// ---------------------------------------------------------------- records

namespace {

// instances: f32/f32/f32 and f16/f16/f16; rows written contiguously
bool bin_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    // The result has the first source's shape, so only the second source can be spread. Fusion is
    // not considered here: the test judges a single node, and encode_bin decides which of the
    // following nodes to join.
    return vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) && vorn_metal_is_float(s0->type) &&
           s1->type == s0->type && op->type == s0->type && vorn_is_contiguous_rows(op) && vorn_are_same_shape(op, s0) &&
           vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

template <int16_t code>
int encode_bin_op(vorn_metal_op_t op, int idx) {
    return encode_bin(op, idx, code);
}

// instances f32_f32 and f16_f16; the one-element-per-group form takes the
// destination as contiguous as the source
bool unary_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    return vorn_is_contiguous_rows(s0) && vorn_metal_is_float(s0->type) && op->type == s0->type &&
           vorn_is_contiguous_rows(op) && vorn_are_same_shape(op, s0) && (!vorn_is_contiguous(s0) || vorn_is_contiguous(op)) &&
           vorn_metal_fits_i32(op);
}

bool unary_function_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // Tested for range before anything relies on it, as unary_function_code aborts on a value it
    // does not know.
    const int fn = vorn_get_unary_op(op);
    return fn >= 0 && fn < VORN_UNARY_OP_COUNT && unary_supported(dev, op);
}

// The functions without parameters.
template <int16_t code>
int encode_unary_plain(vorn_metal_op_t op, int idx) {
    return encode_unary(op, idx, code, {});
}

// How a function's parameter record fills the kernel's arguments.
void fill_args(vorn_metal_kargs_unary & a, const vorn_scale_params & p) { a.scale = p.s; a.bias = p.b; }
// The overload is chosen by the record type P in encode_unary_with, so a new parameter record
// needs its own fill_args to compile. The fields are shared between functions, and those that one
// leaves unset stay zero.
void fill_args(vorn_metal_kargs_unary & a, const vorn_clamp_params & p) { a.min = p.min; a.max = p.max; }
void fill_args(vorn_metal_kargs_unary & a, const vorn_leaky_relu_params & p) { a.slope = p.negative_slope; }
void fill_args(vorn_metal_kargs_unary & a, const vorn_fill_params & p) { a.val = p.c; }

// The operators with a parameter record P.
template <typename P, int16_t code>
int encode_unary_with(vorn_metal_op_t op, int idx) {
    vorn_metal_kargs_unary args = {};
    fill_args(args, vorn_op_params_get<P>(op->node(idx)));
    return encode_unary(op, idx, code, args);
}

int encode_unary_function(vorn_metal_op_t op, int idx) {
    const vorn_unary_params p = vorn_op_params_get<vorn_unary_params>(op->node(idx));
    vorn_metal_kargs_unary args = {};
    // XIELU is the only function here that passes parameters, and its four are laid into the
    // general fields, with eps in val. The kernel must read them back from the same places.
    if (p.op == VORN_UNARY_OP_XIELU) {
        args.slope = p.xielu_slope;
        args.scale = p.xielu_scale;
        args.bias = p.xielu_bias;
        args.val = p.xielu_eps;
    }
    return encode_unary(op, idx, unary_function_code((enum vorn_unary_op) p.op), args);
}

// instances f32 and f16 of the six gate functions; rows read and written
// through their row strides, elements packed
bool glu_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    if (vorn_get_glu_op(op) < 0 || vorn_get_glu_op(op) >= VORN_GLU_OP_COUNT) return false;
    return vorn_is_contiguous_1(s0) && vorn_metal_is_float(s0->type) && op->type == s0->type &&
           (!s1 || (vorn_are_same_shape(s0, s1) && s1->type == s0->type && vorn_is_contiguous_1(s1))) &&
           vorn_is_contiguous_1(op) && vorn_is_contiguous_rows(op) && vorn_is_contiguous_rows(s0) &&
           (!s1 || vorn_is_contiguous_rows(s1)) && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s0);
}

// rows of the first source by its strides; the destination packed
bool add_id_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->src[2]->type == VORN_TYPE_I32 &&
           op->type == VORN_TYPE_F32 && vorn_is_contiguous_rows(s0) && vorn_is_contiguous_rows(s1) && vorn_is_contiguous(op) &&
           s0->ne[3] == 1 && s1->ne[2] == 1 && s1->ne[3] == 1 && vorn_is_contiguous_rows(op->src[2]) &&
           s1->ne[0] == op->ne[0] && vorn_metal_fits_i32(op) && vorn_metal_fits_i32(s1);
}

// one F32 kernel over packed elements
bool silu_back_supported(vorn_metal_device_t, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    return s0->type == VORN_TYPE_F32 && s1->type == VORN_TYPE_F32 && op->type == VORN_TYPE_F32 && vorn_is_contiguous(s0) &&
           vorn_is_contiguous(s1) && vorn_is_contiguous(op) && vorn_are_same_shape(s0, s1) && vorn_are_same_shape(op, s0) &&
           vorn_metal_fits_i32(op);
}

// F32 kernels only, rows read and written through their strides
bool norm_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    // Both norms depend on the device's simdgroup reductions. A following product or sum is judged
    // in encode_norm, not here.
    return dev->props.has_simdgroup_reduction && vorn_metal_f32_rows(op) && vorn_metal_fits_i32(op);
}

int encode_norm_plain(vorn_metal_op_t op, int idx) { return encode_norm(op, idx, "norm"); }
int encode_rms_norm(vorn_metal_op_t op, int idx) { return encode_norm(op, idx, "rms_norm"); }

} // namespace

// All four share encode_bin, but chains of additions start only from add and a snake only from
// mul; sub and div take one node each.
VORN_METAL_OP(add) = {.supports = bin_supported, .encode = encode_bin_op<OP_BIN_ADD>, .movable = true};
VORN_METAL_OP(sub) = {.supports = bin_supported, .encode = encode_bin_op<OP_BIN_SUB>, .movable = true};
VORN_METAL_OP(mul) = {.supports = bin_supported, .encode = encode_bin_op<OP_BIN_MUL>, .movable = true};
VORN_METAL_OP(div) = {.supports = bin_supported, .encode = encode_bin_op<OP_BIN_DIV>, .movable = true};

// sqr and sin are also links of the snake chain; when match_snake refuses the chain, they are
// encoded on their own through these records.
VORN_METAL_OP(sqr)        = {.supports = unary_supported, .encode = encode_unary_plain<OP_UNARY_NUM_SQR>};
VORN_METAL_OP(sqrt)       = {.supports = unary_supported, .encode = encode_unary_plain<OP_UNARY_NUM_SQRT>};
VORN_METAL_OP(log)        = {.supports = unary_supported, .encode = encode_unary_plain<OP_UNARY_NUM_LOG>};
VORN_METAL_OP(sin)        = {.supports = unary_supported, .encode = encode_unary_plain<OP_UNARY_NUM_SIN>};
VORN_METAL_OP(cos)        = {.supports = unary_supported, .encode = encode_unary_plain<OP_UNARY_NUM_COS>};
VORN_METAL_OP(scale)      = {.supports = unary_supported, .encode = encode_unary_with<vorn_scale_params, OP_UNARY_NUM_SCALE>, .movable = true};
VORN_METAL_OP(clamp)      = {.supports = unary_supported, .encode = encode_unary_with<vorn_clamp_params, OP_UNARY_NUM_CLAMP>, .movable = true};
VORN_METAL_OP(leaky_relu) = {.supports = unary_supported, .encode = encode_unary_with<vorn_leaky_relu_params, OP_UNARY_NUM_LEAKY_RELU>};
VORN_METAL_OP(fill)       = {.supports = unary_supported, .encode = encode_unary_with<vorn_fill_params, OP_UNARY_NUM_FILL>};
// One record for the whole UNARY operator: the function is read from the node's parameters at
// encoding time, while the records above fix theirs at compile time.
VORN_METAL_OP(unary)      = {.supports = unary_function_supported, .encode = encode_unary_function, .movable = true};

VORN_METAL_OP(glu)       = {.supports = glu_supported, .encode = encode_glu, .movable = true};
VORN_METAL_OP(add_id)    = {.supports = add_id_supported, .encode = encode_add_id};
VORN_METAL_OP(silu_back) = {.supports = silu_back_supported, .encode = encode_silu_back};
VORN_METAL_OP(norm)      = {.supports = norm_supported, .encode = encode_norm_plain, .movable = true};
VORN_METAL_OP(rms_norm)  = {.supports = norm_supported, .encode = encode_rms_norm, .movable = true};
