// Graph computation: the one-time tables, the per-thread node loop with its
// dispatch and the normalisation-multiply fusion, and the entry points that
// run a planned graph on a pool.

#include "ops.h"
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

static bool vorn_node_is_layout(const struct vorn_tensor * node) {
    switch (node->op) {
        case VORN_OP_NONE:
        case VORN_OP_RESHAPE:
        case VORN_OP_VIEW:
        case VORN_OP_PERMUTE:
        case VORN_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// Use count of a node in the graph; -1 when the graph has not visited it.
static int32_t vorn_graph_use_count(const struct vorn_cgraph * cgraph, struct vorn_tensor * node) {
    const struct vorn_hash_set * hs = &cgraph->visited_hash_set;
    if (hs->size == 0 || hs->keys == NULL) {
        return -1;
    }
    const size_t slot = vorn_hash_find(hs, node);
    if (slot == VORN_HASHSET_FULL || !vorn_bitset_get(hs->used, slot) || hs->keys[slot] != node) {
        return -1;
    }
    return cgraph->use_counts[slot];
}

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
    switch (node->op) {
        case VORN_OP_DUP:                vorn_compute_forward_dup(params, node); break;
        case VORN_OP_ADD:                vorn_compute_forward_add(params, node); break;
        case VORN_OP_ADD_ID:             vorn_compute_forward_add_id(params, node); break;
        case VORN_OP_ADD1:               vorn_compute_forward_add1(params, node); break;
        case VORN_OP_ACC:                vorn_compute_forward_acc(params, node); break;
        case VORN_OP_SUB:                vorn_compute_forward_sub(params, node); break;
        case VORN_OP_MUL:                vorn_compute_forward_mul(params, node); break;
        case VORN_OP_DIV:                vorn_compute_forward_div(params, node); break;
        case VORN_OP_SQR:                vorn_compute_forward_sqr(params, node); break;
        case VORN_OP_SQRT:               vorn_compute_forward_sqrt(params, node); break;
        case VORN_OP_LOG:                vorn_compute_forward_log(params, node); break;
        case VORN_OP_SIN:                vorn_compute_forward_sin(params, node); break;
        case VORN_OP_COS:                vorn_compute_forward_cos(params, node); break;
        case VORN_OP_SUM:                vorn_compute_forward_sum(params, node); break;
        case VORN_OP_SUM_ROWS:           vorn_compute_forward_sum_rows(params, node); break;
        case VORN_OP_CUMSUM:             vorn_compute_forward_cumsum(params, node); break;
        case VORN_OP_MEAN:               vorn_compute_forward_mean(params, node); break;
        case VORN_OP_ARGMAX:             vorn_compute_forward_argmax(params, node); break;
        case VORN_OP_COUNT_EQUAL:        vorn_compute_forward_count_equal(params, node); break;
        case VORN_OP_REPEAT:             vorn_compute_forward_repeat(params, node); break;
        case VORN_OP_REPEAT_BACK:        vorn_compute_forward_repeat_back(params, node); break;
        case VORN_OP_CONCAT:             vorn_compute_forward_concat(params, node); break;
        case VORN_OP_SILU_BACK:          vorn_compute_forward_silu_back(params, node); break;
        case VORN_OP_NORM:               vorn_compute_forward_norm(params, node); break;
        case VORN_OP_RMS_NORM:           vorn_compute_forward_rms_norm(params, node); break;
        case VORN_OP_RMS_NORM_BACK:      vorn_compute_forward_rms_norm_back(params, node); break;
        case VORN_OP_GROUP_NORM:         vorn_compute_forward_group_norm(params, node); break;
        case VORN_OP_L2_NORM:            vorn_compute_forward_l2_norm(params, node); break;
        case VORN_OP_MUL_MAT:            vorn_compute_forward_mul_mat(params, node); break;
        case VORN_OP_MUL_MAT_ID:         vorn_compute_forward_mul_mat_id(params, node); break;
        case VORN_OP_OUT_PROD:           vorn_compute_forward_out_prod(params, node); break;
        case VORN_OP_SCALE:              vorn_compute_forward_scale(params, node); break;
        case VORN_OP_SET:                vorn_compute_forward_set(params, node); break;
        case VORN_OP_CPY:                vorn_compute_forward_cpy(params, node); break;
        case VORN_OP_CONT:               vorn_compute_forward_cont(params, node); break;
        case VORN_OP_GET_ROWS:           vorn_compute_forward_get_rows(params, node); break;
        case VORN_OP_GET_ROWS_BACK:      vorn_compute_forward_get_rows_back(params, node); break;
        case VORN_OP_SET_ROWS:           vorn_compute_forward_set_rows(params, node); break;
        case VORN_OP_DIAG:               vorn_compute_forward_diag(params, node); break;
        case VORN_OP_DIAG_MASK_INF:      vorn_compute_forward_diag_mask_inf(params, node); break;
        case VORN_OP_DIAG_MASK_ZERO:     vorn_compute_forward_diag_mask_zero(params, node); break;
        case VORN_OP_SOFT_MAX:           vorn_compute_forward_soft_max(params, node); break;
        case VORN_OP_SOFT_MAX_BACK:      vorn_compute_forward_soft_max_ext_back(params, node); break;
        case VORN_OP_ROPE:               vorn_compute_forward_rope(params, node); break;
        case VORN_OP_ROPE_BACK:          vorn_compute_forward_rope_back(params, node); break;
        case VORN_OP_CLAMP:              vorn_compute_forward_clamp(params, node); break;
        case VORN_OP_CONV_TRANSPOSE_1D:  vorn_compute_forward_conv_transpose_1d(params, node); break;
        case VORN_OP_IM2COL:             vorn_compute_forward_im2col(params, node); break;
        case VORN_OP_IM2COL_BACK:        vorn_compute_forward_im2col_back_f32(params, node); break;
        case VORN_OP_IM2COL_3D:          vorn_compute_forward_im2col_3d(params, node); break;
        case VORN_OP_COL2IM_1D:          vorn_compute_forward_col2im_1d(params, node); break;
        case VORN_OP_CONV_2D:            vorn_compute_forward_conv_2d(params, node); break;
        case VORN_OP_CONV_3D:            vorn_compute_forward_conv_3d(params, node); break;
        case VORN_OP_CONV_2D_DW:         vorn_compute_forward_conv_2d_dw(params, node); break;
        case VORN_OP_CONV_TRANSPOSE_2D:  vorn_compute_forward_conv_transpose_2d(params, node); break;
        case VORN_OP_POOL_1D:            vorn_compute_forward_pool_1d(params, node); break;
        case VORN_OP_POOL_2D:            vorn_compute_forward_pool_2d(params, node); break;
        case VORN_OP_POOL_2D_BACK:       vorn_compute_forward_pool_2d_back(params, node); break;
        case VORN_OP_UPSCALE:            vorn_compute_forward_upscale(params, node); break;
        case VORN_OP_PAD:                vorn_compute_forward_pad(params, node); break;
        case VORN_OP_PAD_REFLECT_1D:     vorn_compute_forward_pad_reflect_1d(params, node); break;
        case VORN_OP_ROLL:               vorn_compute_forward_roll(params, node); break;
        case VORN_OP_ARANGE:             vorn_compute_forward_arange(params, node); break;
        case VORN_OP_TIMESTEP_EMBEDDING: vorn_compute_forward_timestep_embedding(params, node); break;
        case VORN_OP_ARGSORT:            vorn_compute_forward_argsort(params, node); break;
        case VORN_OP_TOP_K:              vorn_compute_forward_top_k(params, node); break;
        case VORN_OP_LEAKY_RELU:         vorn_compute_forward_leaky_relu(params, node); break;
        case VORN_OP_TRI:                vorn_compute_forward_tri(params, node); break;
        case VORN_OP_FILL:               vorn_compute_forward_fill(params, node); break;
        case VORN_OP_FLASH_ATTN_EXT:     vorn_compute_forward_flash_attn_ext(params, node); break;
        case VORN_OP_FLASH_ATTN_BACK: {
            const int32_t t = vorn_get_op_params_i32(node, 0);
            VORN_ASSERT(t == 0 || t == 1);
            vorn_compute_forward_flash_attn_back(params, t != 0, node);
            break;
        }
        case VORN_OP_SSM_CONV:           vorn_compute_forward_ssm_conv(params, node); break;
        case VORN_OP_SSM_SCAN:           vorn_compute_forward_ssm_scan(params, node); break;
        case VORN_OP_WIN_PART:           vorn_compute_forward_win_part(params, node); break;
        case VORN_OP_WIN_UNPART:         vorn_compute_forward_win_unpart(params, node); break;
        case VORN_OP_GET_REL_POS:        vorn_compute_forward_get_rel_pos(params, node); break;
        case VORN_OP_ADD_REL_POS:        vorn_compute_forward_add_rel_pos(params, node); break;
        case VORN_OP_RWKV_WKV6:          vorn_compute_forward_rwkv_wkv6(params, node); break;
        case VORN_OP_GATED_LINEAR_ATTN:  vorn_compute_forward_gla(params, node); break;
        case VORN_OP_RWKV_WKV7:          vorn_compute_forward_rwkv_wkv7(params, node); break;
        case VORN_OP_SOLVE_TRI:          vorn_compute_forward_solve_tri(params, node); break;
        case VORN_OP_GATED_DELTA_NET:    vorn_compute_forward_gated_delta_net(params, node); break;
        case VORN_OP_LIGHTNING_INDEXER:  vorn_compute_forward_lightning_indexer(params, node); break;
        case VORN_OP_DSV4_HC_COMB:       vorn_compute_forward_dsv4_hc_comb(params, node); break;
        case VORN_OP_DSV4_HC_PRE:        vorn_compute_forward_dsv4_hc_pre(params, node); break;
        case VORN_OP_DSV4_HC_POST:       vorn_compute_forward_dsv4_hc_post(params, node); break;
        case VORN_OP_UNARY:              vorn_compute_forward_unary(params, node); break;
        case VORN_OP_MAP_CUSTOM1:        vorn_compute_forward_map_custom1(params, node); break;
        case VORN_OP_MAP_CUSTOM2:        vorn_compute_forward_map_custom2(params, node); break;
        case VORN_OP_MAP_CUSTOM3:        vorn_compute_forward_map_custom3(params, node); break;
        case VORN_OP_CUSTOM:             vorn_compute_forward_custom(params, node); break;
        case VORN_OP_CROSS_ENTROPY_LOSS: vorn_compute_forward_cross_entropy_loss(params, node); break;
        case VORN_OP_CROSS_ENTROPY_LOSS_BACK: vorn_compute_forward_cross_entropy_loss_back(params, node); break;
        case VORN_OP_OPT_STEP_ADAMW:     vorn_compute_forward_opt_step_adamw(params, node); break;
        case VORN_OP_OPT_STEP_SGD:       vorn_compute_forward_opt_step_sgd(params, node); break;
        case VORN_OP_GLU:                vorn_compute_forward_glu(params, node); break;
        case VORN_OP_NONE:
        case VORN_OP_RESHAPE:
        case VORN_OP_VIEW:
        case VORN_OP_PERMUTE:
        case VORN_OP_TRANSPOSE:
            break;
        default:
            VORN_ABORT("fatal error");
    }
}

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

    for (int i = 0; i < cgraph->n_nodes && i != tp->abort_index.load(std::memory_order_relaxed); i++) {
        struct vorn_tensor * node = cgraph->nodes[i];

        if (vorn_node_is_layout(node) || !(node->flags & VORN_TENSOR_FLAG_COMPUTE)) {
            continue;
        }

        if (vorn_can_fuse_rms_norm_mul(cgraph, i, cplan->use_ref)) {
            vorn_compute_forward_rms_norm_mul_fused(&params, node, cgraph->nodes[i + 1]);
            i++;
        } else if (!vorn_is_empty(node)) {
            vorn_compute_forward(&params, node);
        }

        if (state->ith == 0 && cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data)) {
            tp->abort_index.store(i + 1, std::memory_order_relaxed);
            tp->status.store(VORN_STATUS_ABORTED, std::memory_order_relaxed);
        }

        if (i + 1 < cgraph->n_nodes) {
            vorn_barrier_inline(tp);
        }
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
