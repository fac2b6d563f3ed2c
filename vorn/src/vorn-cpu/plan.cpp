// Graph planning: the thread count a computation can use and the size of the
// one scratch buffer all its nodes share.

#include "cpu-impl.h"
#include "threadpool.h"

static int vorn_get_n_tasks(const struct vorn_tensor * node, int n_threads) {
    if (vorn_is_empty(node)) {
        return 1;
    }
    switch (node->op) {
        case VORN_OP_NONE:
        case VORN_OP_SUB:
        case VORN_OP_SQR:
        case VORN_OP_SQRT:
        case VORN_OP_LOG:
        case VORN_OP_SIN:
        case VORN_OP_COS:
        case VORN_OP_SUM:
        case VORN_OP_SUM_ROWS:
        case VORN_OP_MEAN:
        case VORN_OP_ARGMAX:
        case VORN_OP_REPEAT:
        case VORN_OP_REPEAT_BACK:
        case VORN_OP_SCALE:
        case VORN_OP_SET:
        case VORN_OP_RESHAPE:
        case VORN_OP_VIEW:
        case VORN_OP_PERMUTE:
        case VORN_OP_TRANSPOSE:
        case VORN_OP_GET_ROWS:
        case VORN_OP_GET_ROWS_BACK:
        case VORN_OP_SET_ROWS:
        case VORN_OP_DIAG:
        case VORN_OP_CLAMP:
        case VORN_OP_POOL_1D:
        case VORN_OP_POOL_2D:
        case VORN_OP_POOL_2D_BACK:
        case VORN_OP_LEAKY_RELU:
        case VORN_OP_WIN_PART:
        case VORN_OP_WIN_UNPART:
        case VORN_OP_GET_REL_POS:
            return 1;
        case VORN_OP_SOFT_MAX: {
            const int64_t rows = vorn_nrows(node->src[0]);
            return rows < n_threads ? (int) rows : n_threads;
        }
        case VORN_OP_RWKV_WKV6:
        case VORN_OP_GATED_LINEAR_ATTN:
        case VORN_OP_RWKV_WKV7: {
            const int64_t t = node->src[1]->ne[1];
            return t < n_threads ? (int) t : n_threads;
        }
        case VORN_OP_UNARY:
            switch (vorn_get_unary_op(node)) {
                case VORN_UNARY_OP_ABS:
                case VORN_UNARY_OP_SGN:
                case VORN_UNARY_OP_NEG:
                case VORN_UNARY_OP_STEP:
                case VORN_UNARY_OP_TANH:
                case VORN_UNARY_OP_ELU:
                case VORN_UNARY_OP_RELU:
                case VORN_UNARY_OP_SIGMOID:
                case VORN_UNARY_OP_HARDSWISH:
                case VORN_UNARY_OP_HARDSIGMOID:
                case VORN_UNARY_OP_EXP:
                case VORN_UNARY_OP_EXPM1:
                case VORN_UNARY_OP_SOFTPLUS:
                case VORN_UNARY_OP_FLOOR:
                case VORN_UNARY_OP_CEIL:
                case VORN_UNARY_OP_ROUND:
                case VORN_UNARY_OP_TRUNC:
                    return 1;
                case VORN_UNARY_OP_GELU:
                case VORN_UNARY_OP_GELU_QUICK:
                case VORN_UNARY_OP_SILU:
                case VORN_UNARY_OP_GELU_ERF:
                case VORN_UNARY_OP_XIELU:
                    return n_threads;
                default:
                    VORN_ABORT("fatal error");
            }
        case VORN_OP_GLU: {
            const int g = (int) vorn_get_glu_op(node);
            if (g < 0 || g >= VORN_GLU_OP_COUNT) {
                VORN_ABORT("fatal error");
            }
            return n_threads;
        }
        case VORN_OP_MAP_CUSTOM1:
        case VORN_OP_MAP_CUSTOM2:
        case VORN_OP_MAP_CUSTOM3:
        case VORN_OP_CUSTOM: {
            const int32_t t = node->op_params[2];
            if (t == -1) {
                return n_threads;
            }
            return t < n_threads ? t : n_threads;
        }
        case VORN_OP_COUNT:
            VORN_ABORT("fatal error");
        default:
            if ((int) node->op < 0 || (int) node->op > VORN_OP_COUNT) {
                fprintf(stderr, "%s: op not implemented: ", "vorn_get_n_tasks");
                fprintf(stderr, "%d\n", (int) node->op);
                VORN_ABORT("fatal error");
            }
            return n_threads;
    }
}

static size_t vorn_node_work_size(const struct vorn_tensor * node, int n_tasks, int n_threads) {
    const struct vorn_tensor * s0 = node->src[0];
    const struct vorn_tensor * s1 = node->src[1];
    const size_t t = (size_t) n_tasks;
    const size_t f32 = sizeof(float);

    switch (node->op) {
        case VORN_OP_DUP:
        case VORN_OP_CPY: {
            // The copy's scratch rows hold source rows, which may be longer
            // than the destination's; F16 and BF16 into I32 go through them too.
            const size_t row = (size_t) (s0->ne[0] > node->ne[0] ? s0->ne[0] : node->ne[0]);
            if (vorn_is_quantized(node->type)) {
                return f32 * t * row;
            }
            if (node->type == VORN_TYPE_I32 && (s0->type == VORN_TYPE_F16 || s0->type == VORN_TYPE_BF16)) {
                return f32 * t * row;
            }
            if (s1 != NULL) {
                const vorn_type a = s0->type, b = s1->type;
                if ((a == VORN_TYPE_F32 && b == VORN_TYPE_I32) || (a == VORN_TYPE_F16 && b == VORN_TYPE_BF16) ||
                    (a == VORN_TYPE_I32 && b == VORN_TYPE_F32) || (a == VORN_TYPE_BF16 && b == VORN_TYPE_F16)) {
                    return f32 * t * row;
                }
            }
            return 0;
        }
        case VORN_OP_ADD:
        case VORN_OP_ADD_ID:
        case VORN_OP_ADD1:
            return vorn_is_quantized(s0->type) ? f32 * t * (size_t) s0->ne[0] : 0;
        case VORN_OP_ACC:
            return vorn_is_quantized(s0->type) ? f32 * t * (size_t) s1->ne[0] : 0;
        case VORN_OP_COUNT_EQUAL:
            return vorn_type_size(node->type) * t;
        case VORN_OP_MUL_MAT: {
            const vorn_type vdt = vorn_get_type_traits_cpu(s0->type)->vec_dot_type;
            return s1->type != vdt ? vorn_row_size(vdt, vorn_nelements(s1)) : 0;
        }
        case VORN_OP_MUL_MAT_ID: {
            const vorn_type vdt = vorn_get_type_traits_cpu(s0->type)->vec_dot_type;
            const struct vorn_tensor * ids = node->src[2];
            const size_t n_as = (size_t) s0->ne[2];
            size_t cur = 0;
            if (s1->type != vdt) {
                cur += vorn_row_size(vdt, vorn_nelements(s1)) + 8;
            }
            cur += 8 * n_as;
            cur += 8 * n_as * (size_t) ids->ne[0] * (size_t) ids->ne[1];
            cur += 64 * n_as + 80;
            return cur;
        }
        case VORN_OP_OUT_PROD:
            return (vorn_is_quantized(s0->type) || s0->type == VORN_TYPE_F16) ? f32 * t * (size_t) s0->ne[0] : 0;
        case VORN_OP_SET_ROWS:
            // Every thread of the computation converts rows in its own scratch
            // row, whatever the node's own task count.
            return (s0->type == VORN_TYPE_F16 && node->type != VORN_TYPE_F16) ? f32 * (size_t) n_threads * (size_t) s0->ne[0] : 0;
        case VORN_OP_SOFT_MAX:
        case VORN_OP_ROPE:
        case VORN_OP_ROPE_BACK:
            return f32 * t * (size_t) node->ne[0];
        case VORN_OP_CONV_TRANSPOSE_1D: {
            VORN_ASSERT(node->src[0]->ne[3] == 1);
            VORN_ASSERT(node->src[1]->ne[2] == 1);
            VORN_ASSERT(node->src[1]->ne[3] == 1);
            const size_t nk = (size_t) (s0->ne[0] * s0->ne[1] * s0->ne[2]);
            const size_t ni = (size_t) (s1->ne[0] * s1->ne[1]);
            if (s1->type != VORN_TYPE_F32) {
                VORN_ABORT("fatal error");
            }
            switch (s0->type) {
                case VORN_TYPE_F32:  return (nk + ni) * 4;
                case VORN_TYPE_F16:
                case VORN_TYPE_BF16: return (nk + ni) * 2;
                default: VORN_ABORT("fatal error");
            }
        }
        case VORN_OP_CONV_2D:
        case VORN_OP_CONV_3D:
            return 16u * 1024u * 1024u;
        case VORN_OP_CONV_TRANSPOSE_2D: {
            VORN_ASSERT(node->src[0]->type == VORN_TYPE_F16 || node->src[0]->type == VORN_TYPE_F32);
            VORN_ASSERT(node->src[1]->type == VORN_TYPE_F32);
            const size_t nk = (size_t) (s0->ne[0] * s0->ne[1] * s0->ne[2] * s0->ne[3]);
            const size_t ni = (size_t) (s1->ne[0] * s1->ne[1] * s1->ne[2]);
            return (nk + ni) * vorn_type_size(s0->type);
        }
        case VORN_OP_TOP_K:
            return f32 * t * (size_t) s0->ne[0];
        case VORN_OP_FLASH_ATTN_EXT: {
            const size_t dk = (size_t) node->src[1]->ne[0];
            const size_t dv = (size_t) node->src[2]->ne[0];
            const size_t h  = (size_t) node->src[0]->ne[2];
            const size_t a = f32 * t * (dk + 2 * dv + h * (dv + 2));
            const size_t b = f32 * t * (128 * (dk + dv) + 8192);
            return a > b ? a : b;
        }
        case VORN_OP_FLASH_ATTN_BACK: {
            const int64_t d  = s0->ne[0];
            const int64_t kv = (s1->ne[1] + 3) & ~(int64_t) 3;
            const size_t m = (size_t) (d > kv ? d : kv);
            if (s1->type == VORN_TYPE_F32 || s1->type == VORN_TYPE_F16 || s1->type == VORN_TYPE_BF16) {
                return 16 * t * m;
            }
            return 0;
        }
        case VORN_OP_GATED_DELTA_NET: {
            const size_t s = (size_t) node->src[2]->ne[0];
            const int32_t k = node->op_params[0];
            return f32 * t * (k > 1 ? s + s * s : s);
        }
        case VORN_OP_LIGHTNING_INDEXER:
            return f32 * t * (size_t) s1->ne[0];
        case VORN_OP_CROSS_ENTROPY_LOSS:
            return vorn_type_size(node->type) * t * (size_t) (1 + s0->ne[0]);
        case VORN_OP_COUNT:
            VORN_ABORT("fatal error");
        default:
            return 0;
    }
}

struct vorn_cplan vorn_graph_plan(const struct vorn_cgraph * cgraph, int n_threads, struct vorn_threadpool * threadpool) {
    if (n_threads <= 0) {
        n_threads = threadpool ? threadpool->n_threads : 4;
    }

    int    max_tasks = 1;
    size_t max_work  = 0;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct vorn_tensor * node = cgraph->nodes[i];
        const int n_tasks = vorn_get_n_tasks(node, n_threads);
        max_tasks = n_tasks > max_tasks ? n_tasks : max_tasks;

        size_t work = 0;
        if (!vorn_cpu_extra_work_size(n_threads, node, &work)) {
            work = vorn_node_work_size(node, vorn_is_empty(node) ? 1 : n_tasks, n_threads);
        }
        max_work = work > max_work ? work : max_work;
    }

    struct vorn_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));
    cplan.work_size  = max_work == 0 ? 0 : max_work + 64 * (size_t) n_threads;
    cplan.n_threads  = max_tasks < n_threads ? max_tasks : n_threads;
    cplan.threadpool = threadpool;
    return cplan;
}
