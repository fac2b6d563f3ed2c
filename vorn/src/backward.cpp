// Reverse-mode differentiation as graph construction: the gradient nodes of
// a forward graph that ends in a loss are appended to the same graph, one
// rule per operator; nothing is computed here.

#include "vorn-impl.h"
#include "op-params.h"

#include <memory>

namespace {

struct marks_deleter {
    void operator()(bool * p) const { free(p); }
};

// The slot of t in the graph's hash set, VORN_HASHSET_FULL when it is not there.
size_t slot_of(const vorn_cgraph * cgraph, const vorn_tensor * t) {
    if (t == nullptr) {
        return VORN_HASHSET_FULL;
    }
    const size_t i = vorn_hash_find(&cgraph->visited_hash_set, t);
    if (i == VORN_HASHSET_FULL || !vorn_bitset_get(cgraph->visited_hash_set.used, i)) {
        return VORN_HASHSET_FULL;
    }
    return i;
}

// A 32-bit operator word widened with its sign.
size_t word_sz(const vorn_tensor * t, int i) {
    return (size_t) (int64_t) vorn_get_op_params_i32(t, (uint32_t) i);
}

struct walker {
    vorn_context * ctx;
    vorn_cgraph  * cgraph;

    bool has_acc(size_t s) const { return cgraph->grad_accs[s] != nullptr; }

    // The new gradient of slot s takes its source's name and joins the graph.
    void publish(size_t s) {
        vorn_tensor * x = cgraph->visited_hash_set.keys[s];
        vorn_format_name(cgraph->grads[s], "grad for %s", x->name);
        vorn_build_forward_expand(cgraph, cgraph->grads[s]);
    }

    void add(size_t s, vorn_tensor * t) {
        const vorn_tensor * src = cgraph->visited_hash_set.keys[s];
        VORN_ASSERT(src);
        vorn_tensor *& g = cgraph->grads[s];
        if (g) {
            g = has_acc(s) ? vorn_add_inplace(ctx, g, t) : vorn_add(ctx, g, t);
        } else {
            g = t;
        }
        publish(s);
    }

    void sub(size_t s, vorn_tensor * t) {
        const vorn_tensor * src = cgraph->visited_hash_set.keys[s];
        VORN_ASSERT(src);
        vorn_tensor *& g = cgraph->grads[s];
        if (g) {
            g = has_acc(s) ? vorn_sub_inplace(ctx, g, t) : vorn_sub(ctx, g, t);
        } else {
            g = vorn_neg(ctx, t);
        }
        publish(s);
    }

    void add1(size_t s, vorn_tensor * t) {
        const vorn_tensor * src = cgraph->visited_hash_set.keys[s];
        VORN_ASSERT(src);
        vorn_tensor *& g = cgraph->grads[s];
        if (g) {
            g = has_acc(s) ? vorn_add1_inplace(ctx, g, t) : vorn_add1(ctx, g, t);
        } else {
            g = vorn_repeat(ctx, t, cgraph->visited_hash_set.keys[s]);
        }
        publish(s);
    }

    // g placed into the window of the node's source: the gradient of a view.
    void view_window(vorn_tensor * node, vorn_tensor * g, vorn_tensor * src0, size_t s) {
        const vorn_view_params vp = vorn_op_params_get<vorn_view_params>(node);
        size_t offset = (size_t) (((uint64_t) (uint32_t) vp.offset_hi << 32) | (uint32_t) vp.offset_lo);
        size_t nb1 = node->nb[1];
        size_t nb2 = node->nb[2];
        size_t nb3 = node->nb[3];
        vorn_tensor *& grad = cgraph->grads[s];
        if (grad && grad->type != src0->type) {
            const size_t n0 = vorn_type_size(src0->type);
            const size_t n1 = vorn_type_size(grad->type);
            VORN_ASSERT(offset % n0 == 0);
            VORN_ASSERT(nb1 % n0 == 0);
            VORN_ASSERT(nb2 % n0 == 0);
            VORN_ASSERT(nb3 % n0 == 0);
            offset = (offset / n0) * n1;
            nb1 = (nb1 / n0) * n1;
            nb2 = (nb2 / n0) * n1;
            nb3 = (nb3 / n0) * n1;
        }
        const vorn_tensor * src = cgraph->visited_hash_set.keys[s];
        VORN_ASSERT(src);
        if (grad) {
            grad = has_acc(s) ? vorn_acc_inplace(ctx, grad, g, nb1, nb2, nb3, offset)
                              : vorn_acc(ctx, grad, g, nb1, nb2, nb3, offset);
        } else {
            // Exact zeros around the window, whatever src0 holds: scaling
            // src0 by 0 would carry its infinities over as NaN.
            vorn_tensor * zeros = vorn_new_tensor(ctx, src0->type, 4, src0->ne);
            grad = vorn_acc(ctx, vorn_fill_inplace(ctx, zeros, 0.0f), g, nb1, nb2, nb3, offset);
        }
        publish(s);
    }

    void unsupported(vorn_tensor * node) {
        vorn_abort(__FILE__, __LINE__, "%s: unsupported vorn op for backward pass: %s\n", "vorn_compute_backward",
                   vorn_op_name(node->op));
    }

    void compute_backward(vorn_tensor * node, const bool * marks);
};

void walker::compute_backward(vorn_tensor * node, const bool * marks) {
    const size_t inode = slot_of(cgraph, node);
    if (inode == VORN_HASHSET_FULL) {
        return;
    }
    vorn_tensor * grad = cgraph->grads[inode];
    if (grad == nullptr) {
        return;
    }

    vorn_tensor * src0 = node->src[0];
    vorn_tensor * src1 = node->src[1];
    vorn_tensor * src2 = node->src[2];
    const size_t isrc0 = slot_of(cgraph, src0);
    const size_t isrc1 = slot_of(cgraph, src1);
    const size_t isrc2 = slot_of(cgraph, src2);
    const bool src0_needs_grads = isrc0 != VORN_HASHSET_FULL && marks[isrc0];
    const bool src1_needs_grads = isrc1 != VORN_HASHSET_FULL && marks[isrc1];
    const bool src2_needs_grads = isrc2 != VORN_HASHSET_FULL && marks[isrc2];
    vorn_tensor * tensor = node;

    switch (node->op) {
        case VORN_OP_NONE:
            break;
        case VORN_OP_DUP:
            if (src0_needs_grads) {
                add(isrc0, grad);
            }
            break;
        case VORN_OP_ADD:
            if (src0_needs_grads) {
                add(isrc0, grad);
            }
            if (src1_needs_grads) {
                add(isrc1, vorn_are_same_shape(src0, src1) ? grad : vorn_repeat_back(ctx, grad, src1));
            }
            break;
        case VORN_OP_ADD1:
            if (src0_needs_grads) {
                add(isrc0, grad);
            }
            if (src1_needs_grads) {
                // a broadcast scalar collects the sum of everything it fed
                add(isrc1, vorn_sum(ctx, grad));
            }
            break;
        case VORN_OP_ACC:
            if (src0_needs_grads) {
                add(isrc0, grad);
            }
            if (src1_needs_grads) {
                vorn_tensor * w = vorn_view_4d(ctx, grad, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3],
                                               word_sz(node, 0), word_sz(node, 1), word_sz(node, 2), word_sz(node, 3));
                add(isrc1, vorn_reshape(ctx, vorn_cont(ctx, w), src1));
            }
            break;
        case VORN_OP_SUB:
            if (src0_needs_grads) {
                add(isrc0, grad);
            }
            if (src1_needs_grads) {
                sub(isrc1, grad);
            }
            break;
        case VORN_OP_MUL:
            if (src0_needs_grads) {
                add(isrc0, vorn_mul(ctx, grad, src1));
            }
            if (src1_needs_grads) {
                vorn_tensor * t = vorn_mul(ctx, src0, grad);
                if (!vorn_are_same_shape(src0, src1)) {
                    t = vorn_repeat_back(ctx, t, src1);
                }
                add(isrc1, t);
            }
            break;
        case VORN_OP_DIV:
            if (src0_needs_grads) {
                add(isrc0, vorn_div(ctx, grad, src1));
            }
            if (src1_needs_grads) {
                sub(isrc1, vorn_mul(ctx, grad, vorn_div(ctx, tensor, src1)));
            }
            break;
        case VORN_OP_SQR:
            if (src0_needs_grads) {
                add(isrc0, vorn_scale(ctx, vorn_mul(ctx, src0, grad), 2.0f));
            }
            break;
        case VORN_OP_SQRT:
            if (src0_needs_grads) {
                add(isrc0, vorn_scale(ctx, vorn_div(ctx, grad, tensor), 0.5f));
            }
            break;
        case VORN_OP_LOG:
            if (src0_needs_grads) {
                add(isrc0, vorn_div(ctx, grad, src0));
            }
            break;
        case VORN_OP_SIN:
            if (src0_needs_grads) {
                add(isrc0, vorn_mul(ctx, grad, vorn_cos(ctx, src0)));
            }
            break;
        case VORN_OP_COS:
            if (src0_needs_grads) {
                sub(isrc0, vorn_mul(ctx, grad, vorn_sin(ctx, src0)));
            }
            break;
        case VORN_OP_SUM:
            if (src0_needs_grads) {
                add1(isrc0, grad);
            }
            break;
        case VORN_OP_SUM_ROWS:
        case VORN_OP_REPEAT_BACK:
            if (src0_needs_grads) {
                add(isrc0, vorn_repeat(ctx, grad, src0));
            }
            break;
        case VORN_OP_MEAN:
            if (src0_needs_grads) {
                // spread each row's gradient over its row, whether or not the
                // source already has a gradient to add it to
                const float n = (float) src0->ne[0];
                add(isrc0, vorn_repeat(ctx, vorn_scale(ctx, grad, 1.0f / n), src0));
            }
            break;
        case VORN_OP_REPEAT:
            if (src0_needs_grads) {
                add(isrc0, vorn_repeat_back(ctx, grad, src0));
            }
            break;
        case VORN_OP_RMS_NORM:
            if (src0_needs_grads) {
                add(isrc0, vorn_rms_norm_back(ctx, grad, src0, vorn_get_op_params_f32(tensor, 0)));
            }
            break;
        case VORN_OP_MUL_MAT:
            if (src0_needs_grads) {
                VORN_ASSERT(grad->ne[2] == src1->ne[2]);
                VORN_ASSERT(grad->ne[3] == src1->ne[3]);
                vorn_tensor * tmp = vorn_out_prod(ctx, src1, grad);
                VORN_ASSERT(tmp->ne[0] == src0->ne[0]);
                VORN_ASSERT(tmp->ne[1] == src0->ne[1]);
                if (tmp->ne[2] != src0->ne[2] || tmp->ne[3] != src0->ne[3]) {
                    // src0 was broadcast over groups of src1's planes: sum each group
                    VORN_ASSERT(tmp->ne[3] == 1);
                    const int64_t r = tmp->ne[2] / src0->ne[2];
                    vorn_tensor * v = vorn_view_4d(ctx, tmp, src0->ne[0], src0->ne[1], src0->ne[2], r,
                                                   tmp->nb[1], tmp->nb[2] * (size_t) r, tmp->nb[2], 0);
                    tmp = vorn_repeat_back(ctx, v, src0);
                }
                add(isrc0, tmp);
            }
            if (src1_needs_grads) {
                add(isrc1, vorn_out_prod(ctx, src0, vorn_transpose(ctx, grad)));
            }
            break;
        case VORN_OP_SCALE:
            if (src0_needs_grads) {
                add(isrc0, vorn_scale(ctx, grad, vorn_get_op_params_f32(tensor, 0)));
            }
            break;
        case VORN_OP_SET: {
            const size_t nb1 = word_sz(tensor, 0);
            const size_t nb2 = word_sz(tensor, 1);
            const size_t nb3 = word_sz(tensor, 2);
            const size_t offset = word_sz(tensor, 3);
            vorn_tensor * w = nullptr;
            if (src0_needs_grads || src1_needs_grads) {
                VORN_ASSERT(src0->type == tensor->type);
                VORN_ASSERT(!cgraph->grads[isrc0] || cgraph->grads[isrc0]->type == grad->type);
                VORN_ASSERT(!cgraph->grads[isrc1] || !src1_needs_grads || cgraph->grads[isrc1]->type == grad->type);
                w = vorn_view_4d(ctx, grad, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3], nb1, nb2, nb3, offset);
            }
            if (src0_needs_grads) {
                add(isrc0, vorn_acc(ctx, grad, vorn_neg(ctx, w), nb1, nb2, nb3, offset));
            }
            if (src1_needs_grads) {
                add(isrc1, vorn_reshape(ctx, vorn_cont(ctx, w), src1));
            }
            break;
        }
        case VORN_OP_CPY:
            if (src0_needs_grads) {
                add(isrc0, vorn_reshape(ctx, grad, src0));
            }
            break;
        case VORN_OP_CONT:
            if (src0_needs_grads) {
                VORN_ASSERT(!cgraph->grads[isrc0] || vorn_is_contiguous(cgraph->grads[isrc0]));
                VORN_ASSERT(vorn_is_contiguous(grad));
                VORN_ASSERT(vorn_nelements(tensor) == vorn_nelements(src0));
                add(isrc0, vorn_are_same_shape(tensor, src0) ? grad : vorn_reshape(ctx, grad, src0));
            }
            break;
        case VORN_OP_RESHAPE:
            if (src0_needs_grads) {
                vorn_tensor * c = vorn_is_contiguous(grad) ? grad : vorn_cont(ctx, grad);
                add(isrc0, vorn_reshape(ctx, c, src0));
            }
            break;
        case VORN_OP_VIEW:
            if (src0_needs_grads) {
                view_window(tensor, grad, src0, isrc0);
            }
            break;
        case VORN_OP_PERMUTE:
            if (src0_needs_grads) {
                int b[4] = {0, 0, 0, 0};
                const int a1 = vorn_get_op_params_i32(tensor, 1) & 3;
                const int a2 = vorn_get_op_params_i32(tensor, 2) & 3;
                const int a3 = vorn_get_op_params_i32(tensor, 3) & 3;
                b[a1] = 1;
                b[a2] = 2;
                b[a3] = 3;
                add(isrc0, vorn_permute(ctx, grad, b[0], b[1], b[2], b[3]));
            }
            break;
        case VORN_OP_TRANSPOSE:
            if (src0_needs_grads) {
                add(isrc0, vorn_transpose(ctx, grad));
            }
            break;
        case VORN_OP_GET_ROWS:
            if (src0_needs_grads) {
                add(isrc0, vorn_get_rows_back(ctx, grad, src1, src0));
            }
            break;
        case VORN_OP_DIAG_MASK_INF:
        case VORN_OP_DIAG_MASK_ZERO:
            if (src0_needs_grads) {
                add(isrc0, vorn_diag_mask_zero(ctx, grad, vorn_get_op_params_i32(tensor, 0)));
            }
            break;
        case VORN_OP_SOFT_MAX:
            if (src0_needs_grads) {
                add(isrc0, vorn_soft_max_ext_back(ctx, grad, tensor, vorn_get_op_params_f32(tensor, 0),
                                                  vorn_get_op_params_f32(tensor, 1)));
            }
            VORN_ASSERT((!src1 || !src1_needs_grads) && "backward pass for softmax mask not implemented");
            break;
        case VORN_OP_ROPE:
            if (src0_needs_grads) {
                const vorn_rope_params rp = vorn_op_params_get<vorn_rope_params>(tensor);
                if (grad->ne[2] == src1->ne[0]) {
                    add(isrc0, vorn_rope_ext_back(ctx, grad, src1, src2, rp.n_dims, rp.mode, rp.n_ctx_orig,
                                                  rp.freq_base, rp.freq_scale, rp.ext_factor, rp.attn_factor,
                                                  rp.beta_fast, rp.beta_slow));
                } else {
                    add(isrc0, vorn_rope_multi_back(ctx, grad, src1, src2, rp.n_dims, rp.sections, rp.mode,
                                                    rp.n_ctx_orig, rp.freq_base, rp.freq_scale, rp.ext_factor,
                                                    rp.attn_factor, rp.beta_fast, rp.beta_slow));
                }
            }
            VORN_ASSERT((!src2 || !src2_needs_grads) && "gradients for freq factors not implemented");
            break;
        case VORN_OP_IM2COL:
            if (src1_needs_grads) {
                const vorn_im2col_params ip = vorn_op_params_get<vorn_im2col_params>(tensor);
                add(isrc1, vorn_im2col_back(ctx, grad, src0, src1->ne, ip.s0, ip.s1, ip.p0, ip.p1, ip.d0, ip.d1,
                                            ip.is_2d == 1));
            }
            break;
        case VORN_OP_POOL_2D:
            if (src0_needs_grads) {
                const vorn_pool_2d_params pp = vorn_op_params_get<vorn_pool_2d_params>(tensor);
                add(isrc0, vorn_pool_2d_back(ctx, grad, src0, (enum vorn_op_pool) pp.op, pp.k0, pp.k1, pp.s0, pp.s1,
                                             (float) pp.p0, (float) pp.p1));
            }
            break;
        case VORN_OP_WIN_PART:
        case VORN_OP_WIN_UNPART:
        case VORN_OP_UNARY:
            VORN_ASSERT(tensor->op == VORN_OP_UNARY);
            switch (vorn_get_unary_op(tensor)) {
                case VORN_UNARY_OP_ABS:
                    if (src0_needs_grads) {
                        add(isrc0, vorn_mul(ctx, vorn_sgn(ctx, src0), grad));
                    }
                    break;
                case VORN_UNARY_OP_SGN:
                case VORN_UNARY_OP_STEP:
                    break;
                case VORN_UNARY_OP_NEG:
                    if (src0_needs_grads) {
                        sub(isrc0, grad);
                    }
                    break;
                case VORN_UNARY_OP_RELU:
                    if (src0_needs_grads) {
                        add(isrc0, vorn_mul(ctx, vorn_step(ctx, src0), grad));
                    }
                    break;
                case VORN_UNARY_OP_SILU:
                    if (src0_needs_grads) {
                        add(isrc0, vorn_silu_back(ctx, grad, src0));
                    }
                    break;
                case VORN_UNARY_OP_EXP:
                    if (src0_needs_grads) {
                        add(isrc0, vorn_mul(ctx, tensor, grad));
                    }
                    break;
                case VORN_UNARY_OP_EXPM1:
                    if (src0_needs_grads) {
                        add(isrc0, vorn_mul(ctx, grad, vorn_exp(ctx, src0)));
                    }
                    break;
                case VORN_UNARY_OP_SOFTPLUS:
                    if (src0_needs_grads) {
                        add(isrc0, vorn_mul(ctx, grad, vorn_sigmoid(ctx, src0)));
                    }
                    break;
                default:
                    fprintf(stderr, "%s: unsupported unary op for backward pass: %s\n", "vorn_compute_backward",
                            vorn_unary_op_name(vorn_get_unary_op(tensor)));
                    VORN_ABORT("fatal error");
            }
            break;
        case VORN_OP_CROSS_ENTROPY_LOSS:
            if (src0_needs_grads) {
                add(isrc0, vorn_cross_entropy_loss_back(ctx, grad, src0, src1));
            }
            VORN_ASSERT(!src1_needs_grads && "backward pass for labels not implemented");
            break;
        case VORN_OP_GLU:
            switch (vorn_get_glu_op(tensor)) {
                case VORN_GLU_OP_SWIGLU:
                    if (src0_needs_grads) {
                        VORN_ASSERT(src1 && "backward pass only implemented for split swiglu");
                        add(isrc0, vorn_silu_back(ctx, vorn_mul(ctx, grad, src1), src0));
                    }
                    if (src1_needs_grads) {
                        add(isrc1, vorn_mul(ctx, vorn_silu(ctx, src0), grad));
                    }
                    break;
                default:
                    VORN_ABORT("unsupported glu op for backward pass: %s", vorn_glu_op_name(vorn_get_glu_op(tensor)));
            }
            break;
        default:
            unsupported(node);
    }

    // A source a rule passes over (CPY's target, GET_ROWS' indices, the
    // source of SGN and STEP, ...) may need a gradient for a reason of its
    // own and still have none: there is nothing to compare then.
    VORN_ASSERT(!src0_needs_grads || !cgraph->grads[isrc0] || vorn_are_same_shape(src0, cgraph->grads[isrc0]));
    VORN_ASSERT(!src1_needs_grads || !cgraph->grads[isrc1] || vorn_are_same_shape(src1, cgraph->grads[isrc1]));
    VORN_ASSERT(!src2_needs_grads || !cgraph->grads[isrc2] || vorn_are_same_shape(src2, cgraph->grads[isrc2]));
}

// Sources through which no gradient flows, whatever they are.
bool ignored_source(const vorn_tensor * node, int j) {
    switch (node->op) {
        case VORN_OP_CPY:
        case VORN_OP_GET_ROWS:
        case VORN_OP_GET_ROWS_BACK:
        case VORN_OP_ROPE:
            return j == 1;
        case VORN_OP_IM2COL:
        case VORN_OP_IM2COL_BACK:
            return j == 0;
        case VORN_OP_UNARY: {
            const enum vorn_unary_op uop = vorn_get_unary_op(node);
            return j == 0 && (uop == VORN_UNARY_OP_SGN || uop == VORN_UNARY_OP_STEP);
        }
        default:
            return false;
    }
}

} // namespace

extern "C" void vorn_build_backward_expand(vorn_context * ctx, vorn_cgraph * cgraph, vorn_tensor ** grad_accs) {
    VORN_ASSERT(cgraph->n_nodes > 0);
    VORN_ASSERT(cgraph->grads);
    VORN_ASSERT(cgraph->grad_accs);

    const int n_nodes_f = cgraph->n_nodes;
    const size_t hash_size = cgraph->visited_hash_set.size;

    memset(cgraph->grads, 0, hash_size * sizeof(vorn_tensor *));
    memset(cgraph->grad_accs, 0, hash_size * sizeof(vorn_tensor *));
    std::unique_ptr<bool, marks_deleter> marks_owner((bool *) vorn_calloc(hash_size, sizeof(bool)));
    bool * marks = marks_owner.get();

    {
        bool any_params = false;
        bool any_loss = false;
        for (int i = 0; i < n_nodes_f; ++i) {
            vorn_tensor * node = cgraph->nodes[i];
            any_params = any_params || (node->flags & VORN_TENSOR_FLAG_PARAM);
            any_loss = any_loss || (node->flags & VORN_TENSOR_FLAG_LOSS);
        }
        VORN_ASSERT(any_params && "no trainable parameters found, did you forget to call vorn_set_param?");
        VORN_ASSERT(any_loss && "no training loss found, did you forget to call vorn_set_loss?");
    }

    for (int i = 0; i < n_nodes_f; ++i) {
        vorn_tensor * node = cgraph->nodes[i];
        if (node->type == VORN_TYPE_I32) {
            continue;
        }

        bool node_needs_grad = (node->flags & VORN_TENSOR_FLAG_PARAM) || (node->flags & VORN_TENSOR_FLAG_LOSS);
        for (int j = 0; j < VORN_MAX_SRC && !node_needs_grad; ++j) {
            if (node->src[j] == nullptr || ignored_source(node, j)) {
                continue;
            }
            const size_t s = slot_of(cgraph, node->src[j]);
            if (s == VORN_HASHSET_FULL || !marks[s]) {
                continue;
            }
            VORN_ASSERT(node->src[j]->type == VORN_TYPE_F32 || node->src[j]->type == VORN_TYPE_F16);
            node_needs_grad = true;
        }
        if (!node_needs_grad) {
            continue;
        }

        // results computed in place into another tensor cannot be differentiated
        VORN_ASSERT(!node->view_src || node->op == VORN_OP_CPY || node->op == VORN_OP_VIEW ||
                    node->op == VORN_OP_RESHAPE || node->op == VORN_OP_PERMUTE || node->op == VORN_OP_TRANSPOSE);

        const size_t ihash = vorn_hash_find(&cgraph->visited_hash_set, node);
        VORN_ASSERT(ihash != VORN_HASHSET_FULL);
        VORN_ASSERT(vorn_bitset_get(cgraph->visited_hash_set.used, ihash));
        if (grad_accs && grad_accs[i]) {
            cgraph->grad_accs[ihash] = grad_accs[i];
            cgraph->grads[ihash] = cgraph->grad_accs[ihash];
        } else if (node->flags & VORN_TENSOR_FLAG_LOSS) {
            // the loss's gradient is set to 1 by vorn_graph_reset before a run
            cgraph->grad_accs[ihash] = vorn_new_tensor(ctx, VORN_TYPE_F32, 4, node->ne);
            cgraph->grads[ihash] = cgraph->grad_accs[ihash];
        }
        marks[ihash] = true;
    }

    walker w{ctx, cgraph};
    for (int i = n_nodes_f - 1; i >= 0; --i) {
        w.compute_backward(cgraph->nodes[i], marks);
    }
}
