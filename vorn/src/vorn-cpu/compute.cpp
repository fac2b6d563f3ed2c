// Graph computation: the one-time tables, the per-thread node loop with its
// dispatch and the normalisation-multiply fusion, and the entry points that
// run a planned graph on a pool.

#include "kernels.h"
#include "threadpool.h"

#include <stdlib.h>

// ---------------------------------------------------------------- one-time initialisation

float       vorn_table_f32_f16[1 << 16];
vorn_fp16_t vorn_table_gelu_f16[1 << 16];
vorn_fp16_t vorn_table_gelu_quick_f16[1 << 16];
float       vorn_table_f32_e8m0_half[1 << 8];
float       vorn_table_f32_ue4m3[1 << 8];

static bool vorn_cpu_fusion_disabled = false;
static std::atomic<bool> vorn_cpu_initialized{false};

static float vorn_gelu_f32(float x) {
    const float inner = fmaf(x, 0.044715f * x, 1.0f);
    return 0.5f * x * (1.0f + tanhf(0.7978846f * x * inner));
}

static float vorn_gelu_quick_f32(float x) {
    return x / (1.0f + expf(-1.702f * x));
}

// Bit 7 is not read: only the byte values 0 and 0x7F are zero by rule.
static float vorn_ue4m3_half(int i) {
    if (i == 0 || i == 0x7f) {
        return 0.0f;
    }
    const int e = (i >> 3) & 0xf;
    const int m = i & 0x7;
    const float v = e == 0 ? ldexpf((float) m, -9) : ldexpf(1.0f + (float) m / 8.0f, e - 7);
    return v / 2.0f;
}

void vorn_cpu_init(void) {
    if (vorn_cpu_initialized.load(std::memory_order_acquire)) {
        return;
    }
    // A context's first creation takes the critical section itself.
    {
        struct vorn_init_params params = { 0, NULL, false };
        vorn_context * ctx = vorn_init(params);
        vorn_free(ctx);
    }

    vorn_critical_section_start();
    if (!vorn_cpu_initialized.load(std::memory_order_relaxed)) {
        for (int h = 0; h < (1 << 16); h++) {
            const float x = vorn_fp16_to_fp32((vorn_fp16_t) h);
            vorn_table_f32_f16[h]        = x;
            vorn_table_gelu_f16[h]       = vorn_fp32_to_fp16(vorn_gelu_f32(x));
            vorn_table_gelu_quick_f16[h] = vorn_fp32_to_fp16(vorn_gelu_quick_f32(x));
        }
        for (int i = 0; i < 256; i++) {
            vorn_table_f32_e8m0_half[i] = ldexpf(1.0f, i - 128);
            vorn_table_f32_ue4m3[i]     = vorn_ue4m3_half(i);
        }
        const char * env = getenv("VORN_CPU_DISABLE_FUSION");
        if (env != NULL) {
            char * end = NULL;
            const long v = strtol(env, &end, 10);
            vorn_cpu_fusion_disabled = end != env && v == 1;
        }
        vorn_cpu_initialized.store(true, std::memory_order_release);
    }
    vorn_critical_section_end();
}

// ---------------------------------------------------------------- node loop

static bool vorn_can_fuse_rms_norm_mul(const struct vorn_cgraph * cgraph, int i, bool use_ref) {
    if (vorn_cpu_fusion_disabled || use_ref) {
        return false;
    }
    struct vorn_tensor * node = cgraph->nodes[i];
    if (node->op != VORN_OP_RMS_NORM || i + 1 >= cgraph->n_nodes) {
        return false;
    }
    if (vorn_graph_use_count(cgraph, node) != 1) {
        return false;
    }
    if ((node->flags & VORN_TENSOR_FLAG_OUTPUT) || node->view_src != NULL) {
        return false;
    }
    const struct vorn_tensor * mul = cgraph->nodes[i + 1];
    if (mul->op != VORN_OP_MUL || !(mul->flags & VORN_TENSOR_FLAG_COMPUTE)) {
        return false;
    }
    if (mul->src[0] != node && mul->src[1] != node) {
        return false;
    }
    if (!vorn_are_same_shape(mul, node)) {
        return false;
    }
    const struct vorn_tensor * other = mul->src[0] != node ? mul->src[0] : mul->src[1];
    return node->src[0]->type == VORN_TYPE_F32 && mul->type == VORN_TYPE_F32 && other->type == VORN_TYPE_F32 &&
           other->ne[0] == node->ne[0] && other->nb[0] == sizeof(float);
}

static void vorn_compute_forward(struct vorn_compute_params * params, struct vorn_tensor * node) {
    if (vorn_cpu_extra_compute_forward(params, node)) {
        return;
    }
    if ((int) node->op < 0 || node->op >= VORN_OP_COUNT) {
        VORN_ABORT("fatal error");
    }
    const struct vorn_cpu_op * op = vorn_cpu_op_of(node->op);
    if (op->compute != NULL) {
        op->compute(params, node);
    }
}

// Whether thread 0 computes the node alone (its record's rule). Runs of
// such nodes go without barriers between them.
static bool vorn_node_solo(const struct vorn_tensor * node) {
    const struct vorn_cpu_op * op = vorn_cpu_op_of(node->op);
    return op->solo && op->solo(node);
}

static bool vorn_node_skipped(const struct vorn_tensor * node) {
    return vorn_op_computes_nothing(node->op) || !(node->flags & VORN_TENSOR_FLAG_COMPUTE);
}

// The index of the first node after i that is computed, or n_nodes.
static int vorn_next_computed(const struct vorn_cgraph * cgraph, int i) {
    int j = i + 1;
    while (j < cgraph->n_nodes && vorn_node_skipped(cgraph->nodes[j])) {
        j++;
    }
    return j;
}

// Whether thread 0 computes node i (with the node fused to it) alone.
static bool vorn_step_alone(const struct vorn_cgraph * cgraph, int i, bool use_ref, bool shared) {
    if (!shared || !vorn_node_solo(cgraph->nodes[i])) {
        return false;
    }
    return !vorn_can_fuse_rms_norm_mul(cgraph, i, use_ref) || vorn_node_solo(cgraph->nodes[i + 1]);
}

// Every thread walks every node and passes the same barriers, so that an
// abort (a node index from which nothing more is computed, set by thread 0
// and seen by the others at the next barrier) cannot leave them waiting at
// different ones. A barrier follows each node but one that thread 0
// computes alone and whose next computed node it computes alone too.
void * vorn_graph_compute_thread(void * data) {
    struct vorn_compute_state * state = (struct vorn_compute_state *) data;
    struct vorn_threadpool *    tp    = state->threadpool;

    const struct vorn_cgraph * cgraph = tp->cgraph;
    const struct vorn_cplan *  cplan  = tp->cplan;

    struct vorn_compute_params params;
    params.ith        = state->ith;
    params.nth        = vorn_threadpool_n_active(tp);
    params.wsize      = cplan->work_size;
    params.wdata      = cplan->work_data;
    params.threadpool = tp;
    params.use_ref    = cplan->use_ref;

    struct vorn_compute_params solo = params;
    solo.ith        = 0;
    solo.nth        = 1;
    solo.threadpool = tp->solo;
    const bool shared = params.nth > 1;

    for (int i = vorn_next_computed(cgraph, -1); i < cgraph->n_nodes;) {
        struct vorn_tensor * node = cgraph->nodes[i];
        const bool fused = vorn_can_fuse_rms_norm_mul(cgraph, i, cplan->use_ref);
        const int last = fused ? i + 1 : i;
        const bool alone = vorn_step_alone(cgraph, i, cplan->use_ref, shared);
        const int32_t abort_at = tp->abort_index.load(std::memory_order_relaxed);
        const bool aborted = abort_at >= 0 && i >= abort_at;

        if (!aborted && (!alone || state->ith == 0)) {
            struct vorn_compute_params * p = alone ? &solo : &params;
            if (fused) {
                vorn_compute_forward_rms_norm_mul_fused(p, node, cgraph->nodes[last]);
            } else if (!vorn_is_empty(node)) {
                vorn_compute_forward(p, node);
            }
        }

        if (!aborted && state->ith == 0 && cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data)) {
            tp->abort_index.store(last + 1, std::memory_order_relaxed);
            tp->status.store(VORN_STATUS_ABORTED, std::memory_order_relaxed);
        }

        const int next = vorn_next_computed(cgraph, last);
        if (next < cgraph->n_nodes) {
            if (!(alone && vorn_step_alone(cgraph, next, cplan->use_ref, shared))) {
                vorn_barrier_inline(tp);
            }
        }
        i = next;
    }

    vorn_barrier_inline(tp);
    return nullptr;
}

// ---------------------------------------------------------------- entry points

enum vorn_status vorn_graph_compute(struct vorn_cgraph * cgraph, struct vorn_cplan * cplan) {
    vorn_cpu_init();

    VORN_ASSERT(cplan);
    VORN_ASSERT(cplan->n_threads > 0);
    VORN_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    struct vorn_threadpool * tp = cplan->threadpool;
    const bool disposable = tp == NULL;
    if (disposable) {
        struct vorn_threadpool_params tpp = vorn_threadpool_params_default(cplan->n_threads);
        tp = vorn_threadpool_new_impl(&tpp, cgraph, cplan);
    } else {
        tp->cgraph = cgraph;
        tp->cplan  = cplan;
        tp->chunk_counter.store(0, std::memory_order_relaxed);
        tp->abort_index.store(-1, std::memory_order_relaxed);
        tp->status.store(VORN_STATUS_SUCCESS, std::memory_order_relaxed);
    }

    vorn_threadpool_kickoff(tp, cplan->n_threads);

    const enum vorn_status status = (enum vorn_status) tp->status.load(std::memory_order_relaxed);
    if (disposable) {
        vorn_threadpool_free(tp);
    }
    return status;
}

enum vorn_status vorn_graph_compute_with_ctx(struct vorn_context * ctx, struct vorn_cgraph * cgraph, int n_threads) {
    struct vorn_cplan cplan = vorn_graph_plan(cgraph, n_threads, NULL);
    if (cplan.work_size > 0) {
        cplan.work_data = (uint8_t *) vorn_new_buffer(ctx, cplan.work_size);
    }
    return vorn_graph_compute(cgraph, &cplan);
}
